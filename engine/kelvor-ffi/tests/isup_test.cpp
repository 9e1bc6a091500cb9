// ISUP bodies through the C interface: the summary record from each message kind, the
// numbers as text, the record's sizes and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An IAM: category 10 (ordinary subscriber), called 201 (national, odd); optional part: an
// international calling number 123 (network provided), a generic number of qualifier 1 and
// then one of qualifier 6 (additional calling party, 44).
const Bytes kIam = {0x01, 0x00, 0x00, 0x00, 0x0A, 0x03,   // type, fixed part
                    0x02, 0x06,                           // pointers: called, optional part
                    0x04, 0x83, 0x10, 0x02, 0x01,         // called party number
                    0x0A, 0x04, 0x84, 0x13, 0x21, 0x03,   // calling party number
                    0xC0, 0x04, 0x01, 0x03, 0x10, 0x99,   // generic number, qualifier 1
                    0xC0, 0x04, 0x06, 0x03, 0x10, 0x44,   // generic number, qualifier 6
                    0x00};

kelvor_isup_t read(const Bytes& body) {
    kelvor_isup_t out{};
    out.size = sizeof out;
    EXPECT_EQ(kelvor_isup_read(body.data(), body.size(), &out), KELVOR_STATUS_OK) << last_error();
    return out;
}

std::string number(const Bytes& body, std::uint32_t which) {
    std::array<char, 64> buffer{};
    std::size_t needed = 0;
    EXPECT_EQ(kelvor_isup_number(body.data(), body.size(), which, buffer.data(), buffer.size(), &needed),
              KELVOR_STATUS_OK)
        << last_error();
    EXPECT_EQ(needed, std::strlen(buffer.data()) + 1);
    return buffer.data();
}

TEST(FfiIsup, EachMessageKindGivesWhatItCarries) {
    struct Row {
        const char* what;
        Bytes body;
        kelvor_isup_t expected;
    };
    auto record = [](std::uint32_t type) {
        kelvor_isup_t r{};
        r.size = sizeof r;
        r.message_type = type;
        return r;
    };
    std::vector<Row> rows;
    rows.push_back({"RLC with no optional part", {0x10}, record(16)});
    rows.push_back({"a type this reader does not know", {0x05, 0x0A, 0x04, 0x84, 0x13, 0x21, 0x03}, record(5)});
    {
        auto r = record(12);
        r.has_cause = 1;
        r.cause_value = 16;
        rows.push_back({"REL, normal clearing by the user", {0x0C, 0x02, 0x00, 0x02, 0x80, 0x90}, r});
    }
    {
        auto r = record(12);
        r.has_cause = 1;
        r.cause_value = 17;
        r.cause_location = 4;
        r.cause_coding = 2;
        rows.push_back({"REL with the recommendation octet", {0x0C, 0x02, 0x00, 0x03, 0x44, 0x00, 0x91}, r});
    }
    rows.push_back({"cause ending before its value", {0x0C, 0x02, 0x00, 0x02, 0x00, 0x90}, record(12)});
    {
        auto r = record(6);
        r.called_status = 1;
        rows.push_back({"ACM, subscriber free", {0x06, 0x04, 0x00, 0x00}, r});
    }
    {
        auto r = record(9);
        r.called_status = 1;
        rows.push_back({"ANM with optional backward call indicators",
                        {0x09, 0x01, 0x11, 0x02, 0x04, 0x00, 0x00}, r});
    }
    {
        auto r = record(44);
        r.event = 1;
        rows.push_back({"CPG alerting, presentation restricted", {0x2C, 0x81, 0x00}, r});
    }
    {
        auto r = record(6);
        r.has_redirection = 1;
        r.redirecting_indicator = 3;
        r.original_redirecting_reason = 4;
        rows.push_back({"redirection information of one octet",
                        {0x06, 0x00, 0x00, 0x01, 0x13, 0x01, 0x43, 0x00}, r});
    }
    {
        auto r = record(6);
        r.has_redirection = 1;
        r.redirecting_indicator = 4;
        r.original_redirecting_reason = 1;
        r.redirection_counter = 2;
        r.redirecting_reason = 3;
        rows.push_back({"redirection information of two octets",
                        {0x06, 0x00, 0x00, 0x01, 0x13, 0x02, 0x14, 0x32, 0x00}, r});
    }
    rows.push_back({"a one-octet calling number hides a later one",
                    {0x09, 0x01, 0x0A, 0x01, 0x83, 0x0A, 0x03, 0x84, 0x13, 0x21, 0x00}, record(9)});
    {
        auto r = record(1);
        r.has_calling = 1;
        r.calling_nature = 4;
        r.calling_screening = 3;
        r.calling_category = 10;
        rows.push_back({"IAM", kIam, r});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const kelvor_isup_t got = read(row.body);
        EXPECT_EQ(std::memcmp(&got, &row.expected, sizeof got), 0)
            << "type " << got.message_type << " cause " << got.has_cause << "/" << got.cause_value << "/"
            << got.cause_location << "/" << got.cause_coding << " event " << got.event << " status "
            << got.called_status << " calling " << got.has_calling << "/" << got.calling_nature << "/"
            << got.calling_presentation << "/" << got.calling_screening << " redirection " << got.has_redirection
            << "/" << got.redirecting_indicator << "/" << got.redirection_counter << "/" << got.redirecting_reason
            << "/" << got.original_redirecting_reason << " category " << got.calling_category;
    }
}

TEST(FfiIsup, NumbersAsText) {
    EXPECT_EQ(number(kIam, KELVOR_ISUP_NUMBER_CALLING), "+123");
    EXPECT_EQ(number(kIam, KELVOR_ISUP_NUMBER_CALLED), "201");
    EXPECT_EQ(number(kIam, KELVOR_ISUP_NUMBER_ADDITIONAL_CALLING), "44");
    EXPECT_EQ(number(kIam, KELVOR_ISUP_NUMBER_CONNECTED), "");
    // An ACM has no called number; the answer is the empty text.
    const Bytes acm = {0x06, 0x04, 0x00, 0x01, 0x21, 0x04, 0x03, 0x10, 0xB1, 0x0C, 0x00};
    EXPECT_EQ(number(acm, KELVOR_ISUP_NUMBER_CALLED), "");
    // Signals 11 and 12 come out as B and C; an even count keeps both halves.
    EXPECT_EQ(number(acm, KELVOR_ISUP_NUMBER_CONNECTED), "1BC0");
    // Numbers of a message this reader does not know are absent.
    EXPECT_EQ(number({0x05, 0x0A, 0x04, 0x84, 0x13, 0x21, 0x03}, KELVOR_ISUP_NUMBER_CALLING), "");

    std::size_t needed = 0;
    EXPECT_EQ(kelvor_isup_number(kIam.data(), kIam.size(), KELVOR_ISUP_NUMBER_CALLING, nullptr, 0, &needed),
              KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 5u);
    std::array<char, 4> small{'x', 'x', 'x', 'x'};
    EXPECT_EQ(kelvor_isup_number(kIam.data(), kIam.size(), KELVOR_ISUP_NUMBER_CALLING, small.data(), small.size(),
                                 nullptr),
              KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small[0], 'x');
}

TEST(FfiIsup, RecordSizesAndRefusals) {
    // An older caller's record: 72 bytes written, the cause coding not among them.
    std::array<std::uint8_t, 96> raw{};
    raw.fill(0xEE);
    std::size_t size = 72;
    std::memcpy(raw.data(), &size, sizeof size);
    const Bytes rel = {0x0C, 0x02, 0x00, 0x02, 0xC0, 0x90};  // coding 2
    ASSERT_EQ(kelvor_isup_read(rel.data(), rel.size(), reinterpret_cast<kelvor_isup_t*>(raw.data())),
              KELVOR_STATUS_OK);
    std::memcpy(&size, raw.data(), sizeof size);
    EXPECT_EQ(size, 72u);
    EXPECT_EQ(raw[72], 0xEE);
    // A newer caller's: 80 bytes written, the rest zeroed, the size says 80.
    raw.fill(0xEE);
    size = 96;
    std::memcpy(raw.data(), &size, sizeof size);
    ASSERT_EQ(kelvor_isup_read(rel.data(), rel.size(), reinterpret_cast<kelvor_isup_t*>(raw.data())),
              KELVOR_STATUS_OK);
    std::memcpy(&size, raw.data(), sizeof size);
    EXPECT_EQ(size, 80u);
    std::uint32_t coding = 0;
    std::memcpy(&coding, raw.data() + offsetof(kelvor_isup_t, cause_coding), sizeof coding);
    EXPECT_EQ(coding, 2u);
    for (std::size_t i = 80; i < raw.size(); ++i) EXPECT_EQ(raw[i], 0) << i;

    struct Refusal {
        const char* what;
        std::uint32_t status;
        std::string sentence;
        std::uint32_t (*call)();
    };
    static const Bytes bare_iam = {0x01};
    static const Bytes lost_pointer = {0x0C, 0x09, 0x00};
    static const Bytes cut_parameter = {0x09, 0x01, 0x12, 0x02, 0x82, 0x9F, 0x0A, 0x09, 0x84};
    const Refusal refusals[] = {
        {"no record", KELVOR_STATUS_INVALID_ARGUMENT, "kelvor_isup is null",
         [] { return kelvor_isup_read(kIam.data(), kIam.size(), nullptr); }},
        {"a record too small", KELVOR_STATUS_UNSUPPORTED_VERSION, "kelvor_isup says it is 64 bytes and this build needs at least 72",
         [] {
             kelvor_isup_t r{};
             r.size = 64;
             return kelvor_isup_read(kIam.data(), kIam.size(), &r);
         }},
        {"no body", KELVOR_STATUS_INVALID_ARGUMENT, "body is required and was not given",
         [] {
             kelvor_isup_t r{};
             r.size = sizeof r;
             return kelvor_isup_read(kIam.data(), 0, &r);
         }},
        {"an IAM with nothing after its type", KELVOR_STATUS_INVALID_ARGUMENT,
         "body is not an ISUP message: the ISUP message ends inside its mandatory fixed part",
         [] {
             kelvor_isup_t r{};
             r.size = sizeof r;
             return kelvor_isup_read(bare_iam.data(), bare_iam.size(), &r);
         }},
        {"a pointer past the end", KELVOR_STATUS_INVALID_ARGUMENT,
         "body is not an ISUP message: the ISUP pointer to its mandatory variable part points nowhere",
         [] {
             kelvor_isup_t r{};
             r.size = sizeof r;
             return kelvor_isup_read(lost_pointer.data(), lost_pointer.size(), &r);
         }},
        {"a parameter running past the end", KELVOR_STATUS_INVALID_ARGUMENT,
         "body is not an ISUP message: the ISUP message ends inside its optional part",
         [] {
             kelvor_isup_t r{};
             r.size = sizeof r;
             return kelvor_isup_read(cut_parameter.data(), cut_parameter.size(), &r);
         }},
        {"number 0", KELVOR_STATUS_INVALID_ARGUMENT, "0 is not a KELVOR_ISUP_NUMBER this library names",
         [] { return kelvor_isup_number(kIam.data(), kIam.size(), 0, nullptr, 0, nullptr); }},
        {"number 8", KELVOR_STATUS_INVALID_ARGUMENT, "8 is not a KELVOR_ISUP_NUMBER this library names",
         [] { return kelvor_isup_number(kIam.data(), kIam.size(), 8, nullptr, 0, nullptr); }},
        {"the body is refused before the number is looked at", KELVOR_STATUS_INVALID_ARGUMENT,
         "body is not an ISUP message: the ISUP message ends inside its mandatory fixed part",
         [] { return kelvor_isup_number(bare_iam.data(), bare_iam.size(), 9, nullptr, 0, nullptr); }},
        {"a null buffer with room", KELVOR_STATUS_INVALID_ARGUMENT, "buffer is null and capacity is not zero",
         [] { return kelvor_isup_number(kIam.data(), kIam.size(), 1, nullptr, 8, nullptr); }},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.call(), r.status);
        EXPECT_EQ(last_error(), r.sentence);
    }
}

}  // namespace
}  // namespace kelvor::ffi::test
