// The functions that need no stack, and the readers every function shares.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// One loop serves three lookups because each row carries its own function pointer. The rows sit at
// the edges of the numbering: status 26 has a name and 27 has none, codec 7 has one and 8 has
// none. Status 17 and event kind 16 are gaps inside the range. Zero is a real status, but neither
// an event kind nor a codec.
TEST(FfiConventions, NamesOfStatusesEventKindsAndCodecs) {
    struct Row {
        const char* (*name)(uint32_t);
        std::uint32_t number;
        const char* expected;  // null: no name
    };
    const std::vector<Row> rows{
        {kelvor_status_name, 0, "ok"},
        {kelvor_status_name, 11, "not supported in this build"},
        {kelvor_status_name, 17, nullptr},
        {kelvor_status_name, 26, "unreachable address"},
        {kelvor_status_name, 27, nullptr},
        {kelvor_event_kind_name, 0, nullptr},
        {kelvor_event_kind_name, 1, "started"},
        {kelvor_event_kind_name, 16, nullptr},
        {kelvor_event_kind_name, 43, "audio devices changed"},
        {kelvor_event_kind_name, 44, nullptr},
        {kelvor_event_kind_name, 60, "network test"},
        {kelvor_event_kind_name, 61, nullptr},
        {kelvor_codec_name, 0, nullptr},
        {kelvor_codec_name, 4, "opus"},
        {kelvor_codec_name, 6, "L16/8000"},
        {kelvor_codec_name, 7, "L16/16000"},
        {kelvor_codec_name, 8, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.number);
        const char* got = r.name(r.number);
        if (r.expected == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            // ASSERT_NE leaves the whole test, so a name missing here also skips the rows after
            // it.
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, r.expected);
        }
    }
}

TEST(FfiConventions, LastErrorIsPerThreadReadAgainAndSizedFirst) {
    std::size_t needed = 99;
    // A passing call comes first, so the thread holds an empty sentence when its length is asked
    // for.
    ASSERT_EQ(kelvor_abi_check(1, 12), KELVOR_STATUS_OK);
    // A null buffer of size 0 asks for the length. The answer is "too small" even for an empty
    // sentence, because the terminator needs a byte: needed goes from 99 to 1.
    EXPECT_EQ(kelvor_last_error_message(nullptr, 0, &needed), KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 1u);

    // Minor 13 is one past what the library provides, so this failure leaves a known sentence for
    // the reads below.
    ASSERT_EQ(kelvor_abi_check(1, 13), KELVOR_STATUS_UNSUPPORTED_VERSION);
    const std::string sentence = "this library provides ABI 1.12 and the caller was built against 1.13";
    EXPECT_EQ(kelvor_last_error_message(nullptr, 0, &needed), KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, sentence.size() + 1);
    // A null buffer with room is refused and leaves both the sentence and the length alone.
    needed = 7;
    EXPECT_EQ(kelvor_last_error_message(nullptr, 4, &needed), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(needed, 7u);
    // The sentence is still the one from kelvor_abi_check: neither the length query nor the
    // refused read put one of its own in its place.
    EXPECT_EQ(last_error(), sentence);
    EXPECT_EQ(last_error(), sentence) << "reading the sentence does not clear it";

    std::string other;
    // The join has to come before other is read, as the thread writes it by reference. This thread
    // still holds its sentence, so an empty result there shows that the two are separate.
    std::thread([&] { other = last_error(); }).join();
    EXPECT_EQ(other, "") << "a sentence is never seen on another thread";
}

// The major must match exactly and the minor may be at most 12. So 0.12 is refused as firmly as
// 2.0, although its major is lower.
TEST(FfiConventions, AbiCheckAcceptsOnlyOlderMinorsOfMajorOne) {
    struct Row {
        std::uint32_t major, minor, status;
        const char* ending;
    };
    for (const Row& r : std::vector<Row>{{1, 0, 0, ""}, {1, 12, 0, ""}, {1, 13, 4, "1.13"}, {2, 0, 4, "2.0"},
                                         {0, 12, 4, "0.12"}}) {
        SCOPED_TRACE(std::to_string(r.major) + "." + std::to_string(r.minor));
        EXPECT_EQ(kelvor_abi_check(r.major, r.minor), r.status);
        EXPECT_TRUE(last_error().ends_with(r.ending)) << last_error();
    }
    kelvor_abi_version_t v{};
    // The size goes in before the call, since the library reads it to learn how large the caller's
    // record is.
    v.size = sizeof v;
    ASSERT_EQ(kelvor_abi_version(&v), KELVOR_STATUS_OK);
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 12u);
    EXPECT_EQ(v.size, 24u);
}

// Rows using sizeof check that the library agrees with the header compiled here. Rows with a
// literal number also pin the layout, so a change made to header and library together still fails.
TEST(FfiConventions, StructSizesByNameMatchTheHeader) {
    struct Row {
        const char* name;
        std::size_t size;
    };
    for (const Row& r : std::vector<Row>{
             {"kelvor_abi_version_t", sizeof(kelvor_abi_version_t)},
             {"kelvor_capabilities_t", sizeof(kelvor_capabilities_t)},
             {"kelvor_codec_info_t", sizeof(kelvor_codec_info_t)},
             {"kelvor_stack_config_t", 440},
             {"kelvor_stack_settings_t", sizeof(kelvor_stack_settings_t)},
             {"kelvor_poll_result_t", sizeof(kelvor_poll_result_t)},
             {"kelvor_event_t", 384},
             {"kelvor_event_payload_t", 328},
             {"kelvor_call_event_t", sizeof(kelvor_call_event_t)},
             {"kelvor_transmit_t", sizeof(kelvor_transmit_t)},
             {"kelvor_stream_opening_t", sizeof(kelvor_stream_opening_t)},
             {"kelvor_network_config_t", 216},
         }) {
        SCOPED_TRACE(r.name);
        std::size_t got = 0;
        ASSERT_EQ(kelvor_abi_struct_size(r.name, std::strlen(r.name), &got), KELVOR_STATUS_OK) << last_error();
        EXPECT_EQ(got, r.size);
    }
    std::size_t count = 0;
    ASSERT_EQ(kelvor_abi_versioned_count(&count), KELVOR_STATUS_OK);
    // The total is pinned too, so a change in the number of versioned structs has to be matched
    // here.
    EXPECT_EQ(count, 45u);
}

// The text reader, seen through the one stack-less function that reads a text.
TEST(FfiConventions, TextReaderRefusals) {
    struct Row {
        const char* label;
        const char* data;
        // The length is passed explicitly and need not match the terminator: one row points at a
        // valid name but gives 0.
        std::size_t length;
        // Every row expects status 1, so only the sentence tells which check refused the text.
        std::uint32_t status;
        std::string sentence;
    };
    const std::string huge(65537, 'a');
    // Offsets count from zero: "kelvor" fills bytes 0 to 5, so the delete byte after it is
    // reported at 6.
    const std::vector<Row> rows{
        {"capital first letter", "Kelvor_event_t", 14, 1, "this ABI has no struct called Kelvor_event_t"},
        {"empty with a pointer", "kelvor_event_t", 0, 1, "name is empty"},
        {"null and long", nullptr, 3, 1, "name is null and says it is 3 bytes long"},
        {"tab at offset 1", "k\tlvor_event_t", 14, 1,
         "name carries a control byte at offset 1, and a header field written from it would not be the field the "
         "caller meant"},
        {"delete byte", "kelvor\x7f", 7, 1,
         "name carries a control byte at offset 6, and a header field written from it would not be the field the "
         "caller meant"},
        {"not UTF-8", "kelvor\xff", 7, 1, "name is not UTF-8"},
        {"too long to read", huge.data(), huge.size(), 1,
         "name says it is 65537 bytes, which is longer than this ABI accepts"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        std::size_t size = 1234;
        EXPECT_EQ(kelvor_abi_struct_size(r.data, r.length, &size), r.status);
        EXPECT_EQ(last_error(), r.sentence);
        EXPECT_EQ(size, 1234u) << "a refusal writes nothing";
    }
    // The name is valid here, which leaves the null output pointer as the only reason to refuse.
    EXPECT_EQ(kelvor_abi_struct_size("kelvor_event_t", 14, nullptr), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_size is null");
}

// Output records are written up to the caller's size, whatever version it was built at.
TEST(FfiConventions, OutputRecordsFollowTheCallersSize) {
    struct Row {
        std::size_t index;
        std::size_t declared;
        std::uint32_t status;
        std::string sentence;
    };
    // Indexes run from 0 to 6, so 7 is the first one past the end. A declared size of 24 falls
    // short of the 32 bytes needed, while 40 stands for a caller with a larger record and is
    // accepted.
    const std::vector<Row> rows{
        {7, 32, 1, "there is no codec 7; this build has 7"},
        {7, 0, 1, "there is no codec 7; this build has 7"},  // the index before the record
        {0, 24, 4, "kelvor_codec_info says it is 24 bytes and this build needs at least 32"},
        {0, 70000, 4, "kelvor_codec_info says it is 70000 bytes, which is not a size any version of it has"},
        {0, 40, 0, ""},
        {1, 32, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.index) + " into " + std::to_string(r.declared));
        // Raw bytes let the declared size differ from the real struct. The buffer is 8 bytes
        // longer than the largest accepted size, and the 0xEE fill makes any stray write visible.
        std::vector<unsigned char> buffer(48, 0xEE);
        // The record begins with its size, so the declared value must be in place before the call.
        std::memcpy(buffer.data(), &r.declared, sizeof r.declared);
        EXPECT_EQ(kelvor_codec_at(r.index, reinterpret_cast<kelvor_codec_info_t*>(buffer.data())), r.status);
        EXPECT_EQ(last_error(), r.sentence);
        std::size_t size = 0;
        std::memcpy(&size, buffer.data(), sizeof size);
        if (r.status != 0) {
            EXPECT_EQ(size, r.declared) << "a refused record is not written";
            EXPECT_EQ(buffer[8], 0xEE);
            continue;
        }
        // The library replaces the declared size with the size it filled in, so a caller that
        // declared 40 reads back 32.
        EXPECT_EQ(size, 32u);
        kelvor_codec_info_t info;
        std::memcpy(&info, buffer.data(), sizeof info);
        EXPECT_EQ(info.codec, r.index == 0 ? KELVOR_CODEC_OPUS : KELVOR_CODEC_G722);
        // The two rates must stay separate: G.722 has an RTP clock of 8000 although its audio is
        // sampled at 16000.
        EXPECT_EQ(info.clock_rate, r.index == 0 ? 48000u : 8000u);
        EXPECT_EQ(info.sample_rate, r.index == 0 ? 48000u : 16000u);
        // A caller that declared 40 gets bytes 32 to 39 zeroed, so fields unknown to this build
        // read as zero. For one that declared 32 they lie outside the record and keep the fill.
        for (std::size_t i = 32; i < 40; ++i) EXPECT_EQ(buffer[i], r.declared > 32 ? 0 : 0xEE) << i;
        for (std::size_t i = 40; i < 48; ++i) EXPECT_EQ(buffer[i], 0xEE) << "past the caller's record, byte " << i;
    }
}

}  // namespace
}  // namespace kelvor::ffi::test
