// Stacks through the C interface: creation and its refusals, settings read back, handles,
// the stack lock and the clock rule, and the poll with its outbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// One row of the refusal table: `change` alters a fresh configuration that is otherwise accepted,
// and the rest says how creation must then answer. Since the row's change is the only difference,
// the refusal can be put down to it.
struct Refused {
    const char* label;
    std::function<void(Config&)> change;
    std::uint32_t status;
    std::string sentence;  // the whole sentence, or its beginning when `prefix`
    bool prefix = false;
};

TEST(FfiStackCreate, RefusesEachBadFieldWithItsSentence) {
    // Static storage lets the lambdas below name these values without capturing them, and keeps
    // the bytes in place while a configuration points at them.
    static const std::string salt(8, 's');
    static const std::array<std::uint8_t, 31> short_seed{};
    // The tab follows seven letters, which is the offset 7 that the expected sentence names.
    static const std::string control = "Talvane\t1";
    // Sentences are written out in full unless a row is marked as a prefix, so a change of wording
    // in the library has to be made here too.
    const std::vector<Refused> rows{
        {"no callback", [](Config& c) { c.c.event_callback = nullptr; }, 1, "a stack needs an event callback"},
        {"no transport", [](Config& c) { c.c.transport = 0; }, 1, "a stack has to be told which transport it is speaking"},
        {"transport 6", [](Config& c) { c.c.transport = 6; }, 1, "6 is not a transport this library speaks"},
        {"no bind address", [](Config& c) { c.bind.clear(); }, 1, "bind_address is required and was not given"},
        {"host name", [](Config& c) { c.bind = "example.com:5060"; }, 1,
         "bind_address is \"example.com:5060\", which is not an address and a port"},
        {"no port", [](Config& c) { c.bind = "127.0.0.1"; }, 1,
         "bind_address is \"127.0.0.1\", which is not an address and a port"},
        {"port 65536", [](Config& c) { c.bind = "127.0.0.1:65536"; }, 1,
         "bind_address is \"127.0.0.1:65536\", which is not an address and a port"},
        {"quote in address", [](Config& c) { c.bind = "a\"b\\c:1"; }, 1,
         "bind_address is \"a\\\"b\\\\c:1\", which is not an address and a port"},
        {"user agent with a tab",
         [](Config& c) {
             c.c.user_agent = control.data();
             c.c.user_agent_len = control.size();
         },
         1,
         "user_agent carries a control byte at offset 7, and a header field written from it would not be the field "
         "the caller meant"},
        {"31 bytes of entropy",
         [](Config& c) {
             // One byte short of the exact length, so a check that only looked for a missing or
             // empty seed would let it through.
             c.c.entropy = short_seed.data();
             c.c.entropy_len = short_seed.size();
         },
         1, "entropy is 31 bytes and a stack needs exactly 32, from the platform's own generator"},
        {"no media seed",
         [](Config& c) {
             c.c.media_seed = nullptr;
             c.c.media_seed_len = 0;
         },
         1, "media_seed is 0 bytes and a stack needs exactly 32, from the platform's own generator"},
        {"equal seeds", [](Config& c) { c.media_seed = c.entropy; }, 1,
         "media_seed is the same as entropy; they must be two independent draws, because what is drawn from entropy "
         "goes on the wire in clear and must not permit deriving a key"},
        {"T1 above the default T2", [](Config& c) { c.c.timer_t1_ms = 5000; }, 1,
         "timer_t2_ms is 4000 and timer_t1_ms is 5000, and T2 caps the interval T1 doubles from, so a T2 below it is "
         "a T1 nothing would ever use"},
        {"T4 on TCP",
         [](Config& c) {
             // The interval is refused because of the transport it is paired with: TCP does not
             // retransmit, so the setting would have no effect.
             c.c.transport = KELVOR_TRANSPORT_TCP;
             c.c.timer_t4_ms = 3000;
         },
         1,
         "timer_t4_ms is 3000 and this stack speaks TCP, which retransmits nothing, so the timer it paces is never "
         "armed"},
        {"stall threshold without watchdog",
         [](Config& c) {
             // A setting that would have no effect is refused rather than ignored, so the caller
             // learns of the contradiction at creation.
             c.c.media_stall_watchdog = KELVOR_TOGGLE_OFF;
             c.c.media_stall_ms = 5;
         },
         1, "media_stall_ms is 5 and media_stall_watchdog is off, so the threshold it sets is one nothing reads"},
        {"held audio 3", [](Config& c) { c.c.held_audio = 3; }, 1,
         "held_audio is 3, and what a held party is sent is 0 or 1 for silence, or 2 for the application's frames"},
        {"DTMF detection 3", [](Config& c) { c.c.dtmf_detection = 3; }, 1,
         "dtmf_detection is 3; it is 0 for auto, 1 for off or 2 for always"},
        {"range without odd port",
         [](Config& c) {
             // Port 10000 is even, but its partner 10001 lies outside the range, so there is no
             // pair to use.
             c.c.rtp_port_min = 10000;
             c.c.rtp_port_max = 10000;
         },
         1, "the RTP port range 10000..10000 holds no even port with the odd port above it for RTCP, so it holds no call"},
        {"range rounding up past its end",
         [](Config& c) {
             // The range holds two ports and still no pair: the first even port is 10002, and
             // 10003 above it is past the end. Counting ports alone would accept this.
             c.c.rtp_port_min = 10001;
             c.c.rtp_port_max = 10002;
         },
         1, "the RTP port range 10001..10002 holds no even port with the odd port above it for RTCP, so it holds no call"},
        {"range with one end", [](Config& c) { c.c.rtp_port_min = 10000; }, 1,
         "rtp_port_min is 10000 and rtp_port_max is 0: a range needs both ends, or neither for none"},
        {"range beyond ports",
         [](Config& c) {
             // The members are wider than a port, so values above 65535 can be given and have to
             // be refused by name rather than cut down.
             c.c.rtp_port_min = 70000;
             c.c.rtp_port_max = 70002;
         },
         1, "rtp_port_min is 70000, and a port is at most 65535"},
        {"range backwards",
         [](Config& c) {
             c.c.rtp_port_min = 20000;
             c.c.rtp_port_max = 10000;
         },
         1, "the RTP port range 20000..10000 ends before it starts"},
        {"path MTU 575", [](Config& c) { c.c.path_mtu = 575; }, 1,
         "path_mtu is 575, and no IPv4 path carries less than 576 bytes (RFC 791)"},
        {"datagram of 65508", [](Config& c) { c.c.datagram_without_stream_bytes = 65508; }, 1,
         "datagram_without_stream_bytes is 65508, and one UDP datagram carries at most 65507"},
        {"toggle 3", [](Config& c) { c.c.offer_dtmf = 3; }, 1,
         "offer_dtmf is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
        {"SRTP policy 8", [](Config& c) { c.c.srtp = 8; }, 1, "srtp is 8, and srtp is 0 to leave it unspecified", true},
        {"ICE 5", [](Config& c) { c.c.ice = 5; }, 1, "ice is 5, and ice is 0 to leave it unspecified", true},
        {"trickle 4", [](Config& c) { c.c.ice_trickle = 4; }, 1,
         "ice_trickle is 4, and ice_trickle is 0 to leave it unspecified, 1 for off, 2 for half or 3 for full"},
        {"keep-alive interval while off",
         [](Config& c) {
             // The interval of 30000 ms is refused only because keep-alive is off; compare the
             // next row, where the interval itself is at fault.
             c.c.registrar_keepalive = KELVOR_TOGGLE_OFF;
             c.c.registrar_keepalive_ms = 30000;
         },
         1, "registrar_keepalive_ms is 30000 and registrar_keepalive is off, so the interval it sets is one nothing reads"},
        {"keep-alive every 500 ms", [](Config& c) { c.c.registrar_keepalive_ms = 500; }, 1, "registrar_keepalive_ms: ",
         true},
        {"short salt",
         [](Config& c) {
             // Leaving the salt out is allowed, but one that is given has to be at least 16 bytes,
             // and this one has 8.
             c.c.pseudonym_salt = reinterpret_cast<const std::uint8_t*>(salt.data());
             c.c.pseudonym_salt_len = salt.size();
         },
         1, "pseudonym_salt: a pseudonym salt of 8 bytes is under the 16 a salt needs"},
        {"config of 367 bytes", [](Config& c) { c.c.size = 367; }, 4,
         "kelvor_stack_config says it is 367 bytes and this build needs at least 368"},
        {"config of 70000 bytes", [](Config& c) { c.c.size = 70000; }, 4,
         "kelvor_stack_config says it is 70000 bytes, which is not a size any version of it has"},
    };
    for (const Refused& r : rows) {
        SCOPED_TRACE(r.label);
        // A new configuration for each row keeps one row's change from being what the next is
        // refused for.
        Config config;
        r.change(config);
        // An arbitrary nonzero mark: a refused creation must leave it alone, which zero could not
        // show if the library cleared the handle.
        std::uint64_t handle = 77;
        EXPECT_EQ(kelvor_stack_create(config.get(), &handle), r.status);
        if (r.prefix) {
            EXPECT_TRUE(last_error().starts_with(r.sentence)) << last_error();
        } else {
            EXPECT_EQ(last_error(), r.sentence);
        }
        EXPECT_EQ(handle, 77u) << "a refused creation writes no handle";
    }
}

TEST(FfiStackCreate, ListReadersRefuseStrayCommasRepeatsAndUnknownNames) {
    struct Row {
        const char* codecs;
        const char* suites;
        std::uint32_t status;
        std::string sentence;
    };
    // The common ending of the unknown-suite sentences. It includes the list of supported names,
    // so adding or reordering a suite changes the expected text.
    const std::string suites =
        ", which is not one of the seven SRTP suites this library runs: AEAD_AES_256_GCM, AEAD_AES_128_GCM, "
        "AES_256_CM_HMAC_SHA1_80, AES_256_CM_HMAC_SHA1_32, AES_CM_128_HMAC_SHA1_80, AES_CM_128_HMAC_SHA1_32, "
        "F8_128_HMAC_SHA1_80";
    // Positions count from zero, so in "PCMU, ,PCMA" the gap is at position 1. Codec names are
    // compared without regard to case, making "pcmu,PCMU" a repeat, while a suite in lower case is
    // unknown. A well-formed codec name that is not supported gets 11 rather than 1.
    const std::vector<Row> rows{
        {"PCMU, ,PCMA", "", 1, "codecs names nothing at position 1, so the list has a stray comma"},
        {"PCMU,", "", 1, "codecs names nothing at position 1, so the list has a stray comma"},
        {",PCMU", "", 1, "codecs names nothing at position 0, so the list has a stray comma"},
        {"pcmu,PCMU", "", 1, "codecs names PCMU twice, and an offer lists each format once"},
        {"PCMU,iLBC", "", 11, ""},
        {"", "AEAD_AES_128_GCM,aead_aes_256_gcm", 1, "srtp_suites names \"aead_aes_256_gcm\"" + suites},
        {"", "AEAD_AES_128_GCM,", 1, "srtp_suites names \"\"" + suites},
        {"", "AEAD_AES_128_GCM, AEAD_AES_128_GCM", 1, "srtp_suites names AEAD_AES_128_GCM twice"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.codecs) + " / " + r.suites);
        Config config;
        config.c.codecs = r.codecs;
        // The text is passed with an explicit length, so the count has to be set together with the
        // pointer for each list.
        config.c.codecs_len = std::strlen(r.codecs);
        config.c.srtp_suites = r.suites;
        config.c.srtp_suites_len = std::strlen(r.suites);
        std::uint64_t handle = 0;
        EXPECT_EQ(kelvor_stack_create(config.get(), &handle), r.status);
        if (!r.sentence.empty()) {
            EXPECT_EQ(last_error(), r.sentence);
        }
        // A refusal leaves the handle at zero. If a row is accepted against expectation, its stack
        // is destroyed here so that it does not go on holding one of the process's tags.
        if (handle) kelvor_stack_destroy(handle);
    }
}

TEST(FfiStackCreate, UnknownNonzeroTailIsRefusedAndAZeroTailAccepted) {
    Config config;
    // Imitates a caller whose configuration record is 8 bytes longer than this build's. The extra
    // bytes start out as zero, which says that nothing unknown was asked for.
    std::vector<unsigned char> longer(sizeof(kelvor_stack_config_t) + 8, 0);
    std::memcpy(longer.data(), config.get(), sizeof(kelvor_stack_config_t));
    const std::size_t size = longer.size();
    // Overwrites the record's leading bytes with the longer size. This relies on the size being
    // its first member and of type size_t.
    std::memcpy(longer.data(), &size, sizeof size);
    std::uint64_t handle = 0;
    ASSERT_EQ(kelvor_stack_create(reinterpret_cast<const kelvor_stack_config_t*>(longer.data()), &handle),
              KELVOR_STATUS_OK)
        << last_error();
    kelvor_stack_destroy(handle);
    // A single nonzero byte at the very end is enough to be refused, so the whole tail has to be
    // examined and not just its beginning.
    longer.back() = 1;
    EXPECT_EQ(kelvor_stack_create(reinterpret_cast<const kelvor_stack_config_t*>(longer.data()), &handle),
              KELVOR_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(last_error(),
              "kelvor_stack_config carries 8 bytes this build does not know, and they are not zero, so something was "
              "set that nothing here reads");
}

TEST(FfiStackCreate, ShortestConfigReadsBackTheDefaults) {
    Config config;
    // 368 is the smallest size accepted; the refusal table above shows 367 being turned away.
    config.c.size = 368;
    // Fields past the declared size are never read, whatever they hold.
    config.c.held_audio = 99;
    // Both values would be refused if they were read: held_audio goes no higher than 2 and
    // path_mtu no lower than 576 when it is set. Creation succeeding shows that the declared size
    // is respected.
    config.c.path_mtu = 3;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();

    kelvor_stack_settings_t s{};
    // The size goes in as the room the caller has, and after the call it is checked as the size of
    // the record filled in.
    s.size = sizeof s;
    ASSERT_EQ(kelvor_stack_settings(stack.handle, &s), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(s.size, 136u);
    EXPECT_EQ(s.transport, KELVOR_TRANSPORT_UDP);
    // UDP can lose a message, so the stack repeats it. The TCP stack in the next test reads back 0
    // here.
    EXPECT_EQ(s.retransmits, 1u);
    EXPECT_EQ(s.timer_t1_ms, 500u);
    EXPECT_EQ(s.timer_t2_ms, 4000u);
    EXPECT_EQ(s.timer_t4_ms, 5000u);
    EXPECT_EQ(s.codec_count, 4u);
    EXPECT_EQ(s.frame_ms, 20u);
    EXPECT_EQ(s.offer_dtmf, KELVOR_TOGGLE_ON);
    EXPECT_EQ(s.offer_rtcp_mux, KELVOR_TOGGLE_OFF);
    EXPECT_EQ(s.media_stall_ms, 10000u);
    EXPECT_EQ(s.registrar_keepalive_ms, 25000u);
    EXPECT_EQ(s.max_dialogs, 128u);
    EXPECT_EQ(s.max_server_transactions, 256u);
    EXPECT_EQ(s.path_mtu, 0u);
    EXPECT_EQ(s.srtp_suite_count, 2u);
    EXPECT_EQ(s.pseudonym_salted, KELVOR_TOGGLE_OFF);
    EXPECT_EQ(s.diagnostic_trace, KELVOR_TOGGLE_OFF);
    EXPECT_EQ(s.system_echo_cancellation, KELVOR_TOGGLE_ON);

    std::size_t count = 0;
    // Asking with no room is how a caller learns the count: the call is refused as too small but
    // still writes 4, and a second call with that much room gets the list.
    EXPECT_EQ(kelvor_stack_codec_order(stack.handle, nullptr, 0, &count), KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(last_error(), "this stack offers 4 codecs and there is room for 0");
    std::array<std::uint32_t, 4> codecs{};
    ASSERT_EQ(kelvor_stack_codec_order(stack.handle, codecs.data(), codecs.size(), &count), KELVOR_STATUS_OK);
    // The comparison is by position, so it fixes the default order of the codecs as well as their
    // presence.
    EXPECT_EQ(codecs, (std::array<std::uint32_t, 4>{KELVOR_CODEC_OPUS, KELVOR_CODEC_G722, KELVOR_CODEC_PCMU,
                                                    KELVOR_CODEC_PCMA}));
    std::array<std::uint32_t, 2> suites{};
    ASSERT_EQ(kelvor_stack_srtp_suite_order(stack.handle, suites.data(), suites.size(), &count), KELVOR_STATUS_OK);
    EXPECT_EQ(suites, (std::array<std::uint32_t, 2>{KELVOR_SRTP_SUITE_AEAD_AES_256_GCM,
                                                    KELVOR_SRTP_SUITE_AES_CM_128_HMAC_SHA1_80}));

    // An older caller's shorter settings record gets only what it declared.
    std::array<unsigned char, 136> older{};
    // The fill value marks the bytes not written. After a call declaring 112 bytes, bytes 112 to
    // 135 must still hold it, because in an older caller they could belong to something else.
    older.fill(0xEE);
    const std::size_t declared = 112;
    // The size is written after the fill, since the fill would otherwise replace it with a
    // meaningless number.
    std::memcpy(older.data(), &declared, sizeof declared);
    ASSERT_EQ(kelvor_stack_settings(stack.handle, reinterpret_cast<kelvor_stack_settings_t*>(older.data())),
              KELVOR_STATUS_OK);
    for (std::size_t i = 112; i < older.size(); ++i) EXPECT_EQ(older[i], 0xEE) << i;
}

TEST(FfiStackCreate, ConfiguredListsAndSettingsReadBack) {
    Config config;
    // The uneven spaces are deliberate: blanks around a name are dropped and are not mistaken for
    // an empty entry. The strings outlive the stack's creation because the configuration only
    // points at them.
    const std::string codecs = " PCMU ,  PCMA ";
    const std::string suites = "AES_CM_128_HMAC_SHA1_32";
    // Sixteen bytes is the shortest salt accepted, so this is the other side of the 8-byte refusal
    // above.
    const std::string salt(16, 'k');
    config.c.codecs = codecs.data();
    config.c.codecs_len = codecs.size();
    config.c.srtp_suites = suites.data();
    config.c.srtp_suites_len = suites.size();
    config.c.pseudonym_salt = reinterpret_cast<const std::uint8_t*>(salt.data());
    config.c.pseudonym_salt_len = salt.size();
    // Turning the watchdog off without giving a threshold is allowed, and the threshold then reads
    // back as 0 instead of its default of 10000. The keep-alive below behaves the same way.
    config.c.media_stall_watchdog = KELVOR_TOGGLE_OFF;
    config.c.registrar_keepalive = KELVOR_TOGGLE_OFF;
    config.c.transport = KELVOR_TRANSPORT_TCP;
    // The smallest range that can serve a call: 10000 is even and 10001 above it is the odd port
    // for RTCP.
    config.c.rtp_port_min = 10000;
    config.c.rtp_port_max = 10001;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    kelvor_stack_settings_t s{};
    s.size = sizeof s;
    ASSERT_EQ(kelvor_stack_settings(stack.handle, &s), KELVOR_STATUS_OK);
    EXPECT_EQ(s.retransmits, 0u);
    EXPECT_EQ(s.media_stall_ms, 0u);
    EXPECT_EQ(s.registrar_keepalive_ms, 0u);
    EXPECT_EQ(s.pseudonym_salted, KELVOR_TOGGLE_ON);
    EXPECT_EQ(s.rtp_port_min, 10000u);
    EXPECT_EQ(s.codec_count, 2u);
    std::array<std::uint32_t, 2> order{};
    std::size_t count = 0;
    ASSERT_EQ(kelvor_stack_codec_order(stack.handle, order.data(), order.size(), &count), KELVOR_STATUS_OK);
    EXPECT_EQ(order, (std::array<std::uint32_t, 2>{KELVOR_CODEC_PCMU, KELVOR_CODEC_PCMA}));
    std::uint32_t suite = 0;
    ASSERT_EQ(kelvor_stack_srtp_suite_order(stack.handle, &suite, 1, &count), KELVOR_STATUS_OK);
    EXPECT_EQ(suite, KELVOR_SRTP_SUITE_AES_CM_128_HMAC_SHA1_32);
}

TEST(FfiHandles, RefusalsNameWhatIsWrongWithTheHandle) {
    Config config;
    Stack live(config);
    ASSERT_NE(live.handle, 0u);
    // Made and destroyed while the other stack is alive, so the two handles differ in their slot
    // or tag as well as in generation.
    std::uint64_t dead = 0;
    {
        Config other;
        ASSERT_EQ(kelvor_stack_create(other.get(), &dead), KELVOR_STATUS_OK);
        ASSERT_EQ(kelvor_stack_destroy(dead), KELVOR_STATUS_OK);
    }
    // A handle is read as four fields: the slot in the low 24 bits, the tag in bits 24 to 31, the
    // kind in bits 32 to 35 and the generation from bit 36 up. The mask covers the kind.
    const std::uint64_t kind_bits = std::uint64_t{0xF} << 32;
    struct Row {
        const char* label;
        std::uint64_t handle;
        std::uint32_t status;
        std::string sentence;
    };
    // Apart from the empty and the destroyed handle, each row takes the live handle and damages
    // one field. The mask below bit 36 clears the generation, the 2 placed at bit 32 makes it a
    // call, and flipping the tag's top bit points it at a different tag. Only the destroyed handle
    // gets 3, because it was once valid.
    const std::vector<Row> rows{
        {"none", KELVOR_HANDLE_NONE, 2, "not a handle from this library"},
        {"generation 0", live.handle & ((std::uint64_t{1} << 36) - 1), 2, "not a handle from this library"},
        {"kind 9", (live.handle & ~kind_bits) | (std::uint64_t{9} << 32), 2, "not a handle from this library"},
        {"a call's handle", (live.handle & ~kind_bits) | (std::uint64_t{2} << 32), 2,
         "this handle names a call, and that is not what was asked for here"},
        {"slot beyond the table", live.handle | 0xFFFF00, 2, "not a handle from this library"},
        {"another tag on the slot", live.handle ^ (std::uint64_t{0x80} << 24), 2, "not a handle from this library"},
        {"destroyed", dead, 3, "what the handle named is gone"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        kelvor_stack_settings_t s{};
        s.size = sizeof s;
        EXPECT_EQ(kelvor_stack_settings(r.handle, &s), r.status);
        EXPECT_EQ(last_error(), r.sentence);
        // The same handle is tried on three functions, which must agree on the status. That
        // includes destroy, which may not act on a handle that merely resembles a live one.
        EXPECT_EQ(kelvor_stack_poll(r.handle, 0, nullptr), r.status);
        EXPECT_EQ(kelvor_stack_destroy(r.handle), r.status);
    }
    // A new stack that takes the freed slot carries a newer generation; the old handle stays gone.
    Config again;
    // The number of slots is limited, so a freed one is used again. The generation is what keeps
    // the old handle from naming its new occupant.
    Stack reused(again);
    ASSERT_NE(reused.handle, 0u);
    EXPECT_NE(reused.handle, dead);
    EXPECT_EQ(kelvor_stack_poll(dead, 0, nullptr), KELVOR_STATUS_STALE_HANDLE);
    EXPECT_EQ(kelvor_stack_poll(reused.handle, 0, nullptr), KELVOR_STATUS_OK);
}

// A stack that takes the tag of a destroyed one names its objects with generations above
// every one the old stack handed out, so a handle kept from the old stack never names
// something of the new one.
TEST(FfiHandles, AStackOnAReusedTagNeverRepeatsAnOldStacksHandle) {
    // Makes a stack, hands in one INVITE and returns the handle of the call it announces, or 0 if
    // none came. The checks do not stop the test, since gtest's fatal assertions cannot be used in
    // a function that returns a value; callers test for 0 instead.
    auto first_call = [](Config& config, std::uint64_t& stack_handle) -> std::uint64_t {
        EXPECT_EQ(kelvor_stack_create(config.get(), &stack_handle), KELVOR_STATUS_OK) << last_error();
        EXPECT_EQ(hand_in(stack_handle, request("INVITE", "tagged"), "127.0.0.1:5070", 1), KELVOR_STATUS_OK);
        EXPECT_EQ(poll(stack_handle, 2), KELVOR_STATUS_OK);
        for (const Seen& s : config.events.seen) {
            if (s.kind == KELVOR_EVENT_KIND_INCOMING_CALL) return s.call;
        }
        return 0;
    };
    Config a;
    std::uint64_t stack_a = 0;
    const std::uint64_t call_a = first_call(a, stack_a);
    ASSERT_NE(call_a, 0u);
    // The fields are taken apart with the same layout as above: shifting by 32 gives the kind, by
    // 24 the tag.
    EXPECT_EQ((call_a >> 32) & 0xF, 2u) << "a call's kind";
    EXPECT_EQ((call_a >> 24) & 0xFF, (stack_a >> 24) & 0xFF) << "minted with the stack's tag";
    // The first stack has to be gone before the second is made, or its tag would still be taken
    // and the two calls could not be compared.
    ASSERT_EQ(kelvor_stack_destroy(stack_a), KELVOR_STATUS_OK);

    Config b;
    std::uint64_t stack_b = 0;
    const std::uint64_t call_b = first_call(b, stack_b);
    ASSERT_NE(call_b, 0u);
    // This stops the test on failure, because the comparisons that follow mean something only when
    // both handles carry the same tag.
    ASSERT_EQ((call_b >> 24) & 0xFF, (call_a >> 24) & 0xFF) << "the freed tag is taken again";
    EXPECT_EQ(call_b & 0xFFFFFF, call_a & 0xFFFFFF) << "the same first slot";
    // With tag, kind and slot equal, the generation is the only part that tells the two handles
    // apart.
    EXPECT_GT(call_b >> 36, call_a >> 36) << "a newer generation than any the old stack minted";
    // The old stack's handle is refused by the new one, not taken for its call.
    std::uint32_t state = 0;
    // The handle has this stack's tag but an older generation. It is refused as invalid and not as
    // stale, because this stack did not mint it.
    EXPECT_EQ(kelvor_call_state(stack_b, call_a, &state), KELVOR_STATUS_INVALID_HANDLE);
    EXPECT_EQ(last_error(),
              "the handle was minted by another stack, and a handle names something only on the stack that minted it");
    ASSERT_EQ(kelvor_call_state(stack_b, call_b, &state), KELVOR_STATUS_OK) << last_error();
    // A call handle where a stack is asked for is refused by its kind.
    EXPECT_EQ(poll(call_b, 3), KELVOR_STATUS_INVALID_HANDLE);
    EXPECT_EQ(last_error(), "this handle names a call, and that is not what was asked for here");
    // These stacks are plain handles without an owning object, so the test has to destroy the last
    // one itself.
    kelvor_stack_destroy(stack_b);
}

// A process that makes a stack per connection goes through stacks without end: a tag
// serves one stack after another, each naming what it holds, and a handle kept from an
// earlier stack on the tag is refused by the later ones instead of naming their objects.
TEST(FfiHandles, StacksComeAndGoWithoutEndAndOldHandlesStayRefused) {
    Config config;
    AccountRecord record;
    std::uint64_t old_stack = 0;
    std::uint64_t old_account = 0;
    // The count is far above the 256 tags a process has, so a tag that was not given back, or
    // could serve only a limited number of stacks, would make creation fail long before the end.
    for (int i = 0; i < 100000; ++i) {
        std::uint64_t stack = 0;
        ASSERT_EQ(kelvor_stack_create(config.get(), &stack), KELVOR_STATUS_OK) << i << ": " << last_error();
        std::uint64_t account = 0;
        ASSERT_EQ(kelvor_account_add(stack, record.get(), &account), KELVOR_STATUS_OK) << i << ": " << last_error();
        // The first round has no earlier handles to try.
        if (old_account != 0) {
            ASSERT_EQ((account >> 24) & 0xFF, (old_account >> 24) & 0xFF) << "the freed tag is taken again";
            // An equal handle here would let the old account's handle act on the new account
            // without being noticed.
            ASSERT_NE(account, old_account) << i;
            // The two old handles fail differently: the account's was minted by another stack and
            // is invalid on this one, while the stack's own handle is stale because what it named
            // is gone.
            ASSERT_EQ(kelvor_account_unregister(stack, old_account, 1), KELVOR_STATUS_INVALID_HANDLE) << i;
            ASSERT_EQ(kelvor_stack_poll(old_stack, 1, nullptr), KELVOR_STATUS_STALE_HANDLE) << i;
        }
        ASSERT_EQ(kelvor_stack_destroy(stack), KELVOR_STATUS_OK) << i;
        // Only the handles of the round just ended are carried over, so each round tests its
        // immediate predecessor, the one most likely to collide.
        old_stack = stack;
        old_account = account;
    }
    // The last call made was a successful destroy, and a success leaves no message behind from the
    // refusals before it.
    EXPECT_EQ(last_error(), "");
    std::uint64_t stack = 0;
    ASSERT_EQ(kelvor_stack_create(config.get(), &stack), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(kelvor_account_unregister(stack, old_account, 1), KELVOR_STATUS_INVALID_HANDLE);
    EXPECT_EQ(last_error(),
              "the handle was minted by another stack, and a handle names something only on the stack that minted it");
    EXPECT_EQ(kelvor_stack_destroy(stack), KELVOR_STATUS_OK);
}

TEST(FfiHandles, TheTwoHundredFiftySeventhStackFindsNoTagUntilOneIsDestroyed) {
    std::vector<std::uint64_t> handles;
    Config config;
    // All 256 tags must be free when this begins, so a stack left alive by an earlier test in the
    // same process would make it fail.
    for (int i = 0; i < 256; ++i) {
        std::uint64_t h = 0;
        ASSERT_EQ(kelvor_stack_create(config.get(), &h), KELVOR_STATUS_OK) << i << ": " << last_error();
        handles.push_back(h);
    }
    std::uint64_t extra = 0;
    EXPECT_EQ(kelvor_stack_create(config.get(), &extra), KELVOR_STATUS_EXHAUSTED);
    EXPECT_EQ(last_error(),
              "no stack tag is free: a process has 256, and a stack holds one from its creation until it is destroyed "
              "and no poll is still running on it");
    // Any one destroyed stack makes room again; an entry from the middle shows that it need not be
    // the newest or the oldest.
    ASSERT_EQ(kelvor_stack_destroy(handles[100]), KELVOR_STATUS_OK);
    EXPECT_EQ(kelvor_stack_create(config.get(), &extra), KELVOR_STATUS_OK) << last_error();
    // The new handle takes the destroyed one's place in the list, so the loop below destroys each
    // of the 256 live stacks exactly once.
    handles[100] = extra;
    for (std::uint64_t h : handles) EXPECT_EQ(kelvor_stack_destroy(h), KELVOR_STATUS_OK);
}

TEST(FfiClock, ReadingsMayStepBackFiftyMillisecondsAndNoMore) {
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u);
    struct Row {
        std::uint64_t now;
        std::uint32_t status;
    };
    // A reading may lag the latest one by 50 ms. After 1100, 1050 is exactly 50 behind and passes
    // without lowering the latest, so 1049 is still measured against 1100 and fails at 51 behind.
    for (const Row& r : std::vector<Row>{{0, 0}, {1000, 0}, {1100, 0}, {1050, 0}, {1049, 24}, {1100, 0}}) {
        SCOPED_TRACE(r.now);
        EXPECT_EQ(poll(stack.handle, r.now), r.status) << last_error();
    }
    // Repeats the refused reading outside the table to compare the sentence, which still names
    // 1100 as the latest.
    EXPECT_EQ(poll(stack.handle, 1049), KELVOR_STATUS_CLOCK_BEHIND);
    EXPECT_EQ(last_error(),
              "now_ms is 1049, more than 50 ms behind this stack's last reading of 1100; two threads reading one "
              "clock can disagree by a little, but not by that much");
    // A refused call that took a reading leaves the latest where it was.
    EXPECT_EQ(kelvor_stack_transport_bind(stack.handle, 9, 0, "127.0.0.1:6000", 14, nullptr, 0, 5000, nullptr),
              KELVOR_STATUS_INVALID_ARGUMENT);
    // The refused call carried the reading 5000. Had it been kept, 1051 would be thousands of
    // milliseconds behind; measured against 1100 it is 49 behind and passes.
    EXPECT_EQ(poll(stack.handle, 1051), KELVOR_STATUS_OK) << last_error();
    // A cold start follows the same clock rule as a poll: 1000 is 100 ms behind 1100 and is
    // refused, while 2000 moves the latest reading forward.
    EXPECT_EQ(kelvor_stack_cold_start(stack.handle, 1000), KELVOR_STATUS_CLOCK_BEHIND);
    EXPECT_EQ(kelvor_stack_cold_start(stack.handle, 2000), KELVOR_STATUS_OK);
    // 1949 is 51 ms behind 2000, so this refusal is possible only if the cold start's reading was
    // kept.
    EXPECT_EQ(poll(stack.handle, 1949), KELVOR_STATUS_CLOCK_BEHIND) << "cold start raised the latest reading";
}

TEST(FfiPoll, FirstPollStartsAndResultFollowsTheCallersSize) {
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u);
    // A result record larger than the one this build knows, as a caller with a newer header might
    // pass. It is filled with a mark so that bytes the library leaves alone can be seen.
    std::array<unsigned char, 64> bigger{};
    bigger.fill(0xEE);
    const std::size_t declared = bigger.size();
    std::memcpy(bigger.data(), &declared, sizeof declared);
    ASSERT_EQ(poll(stack.handle, 10, reinterpret_cast<kelvor_poll_result_t*>(bigger.data())), KELVOR_STATUS_OK);
    kelvor_poll_result_t r;
    std::memcpy(&r, bigger.data(), sizeof r);
    // The size written back is the part this build fills, 48 bytes, and not the 64 the caller
    // declared.
    EXPECT_EQ(r.size, 48u);
    EXPECT_EQ(r.events_delivered, 1u);
    // The rest of the declared space is cleared, so a newer caller reads zeros in members this
    // build does not know instead of its own leftovers.
    for (std::size_t i = 48; i < 64; ++i) EXPECT_EQ(bigger[i], 0) << i;
    ASSERT_EQ(config.events.seen.size(), 1u);
    EXPECT_EQ(config.events.seen[0].kind, KELVOR_EVENT_KIND_STARTED);
    EXPECT_EQ(config.events.seen[0].stack, stack.handle);
    const kelvor_event_payload_t zero{};
    // The started event has nothing to carry, so the whole payload is compared with an all-zero
    // one.
    EXPECT_EQ(std::memcmp(&config.events.seen[0].payload, &zero, sizeof zero), 0);

    // The result is optional: a null pointer is accepted and the poll still does its work.
    ASSERT_EQ(poll(stack.handle, 20, nullptr), KELVOR_STATUS_OK);
    EXPECT_EQ(config.events.seen.size(), 1u) << "started comes once";

    r = {};
    // Too small a size is refused instead of being filled in part, and 48 is the least accepted.
    r.size = 40;
    EXPECT_EQ(poll(stack.handle, 30, &r), KELVOR_STATUS_UNSUPPORTED_VERSION);
    EXPECT_EQ(last_error(), "kelvor_poll_result says it is 40 bytes and this build needs at least 48");
}

TEST(FfiPoll, APollFromInsideTheCallbackLeavesItsEventsForTheNextRound) {
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u);
    kelvor_poll_result_t inner{};
    // 99 is a value no successful poll gives, so the check below also catches a callback that was
    // not run.
    std::uint32_t inner_status = 99;
    config.events.during = [&](const kelvor_event_t& e) {
        // Only the started event runs the nested calls, so the events they cause do not set off
        // another round of them.
        if (e.kind != KELVOR_EVENT_KIND_STARTED) return;
        // The stack lock is free while the callback runs; this poll queues a message's event.
        const std::string options = request("OPTIONS", "inner");
        // Takes the stack lock from inside the callback. If the outer poll still held it, this and
        // the calls after it could not go through.
        hand_in(stack.handle, options, "127.0.0.1:5070", 5);
        kelvor_stack_transport_failed(stack.handle, KELVOR_TRANSPORT_MAIN, KELVOR_TRANSPORT_ERROR_UNREACHABLE, 5);
        inner.size = sizeof inner;
        inner_status = poll(stack.handle, 6, &inner);
    };
    kelvor_poll_result_t outer{};
    outer.size = sizeof outer;
    ASSERT_EQ(poll(stack.handle, 5, &outer), KELVOR_STATUS_OK);
    EXPECT_EQ(inner_status, KELVOR_STATUS_OK);
    EXPECT_EQ(inner.events_delivered, 0u) << "only one call delivers at a time";
    EXPECT_EQ(outer.has_deadline, 1u);
    // A wait of 0 tells the host to poll again at once. Without it, the events left by the inner
    // poll would sit until some later deadline.
    EXPECT_EQ(outer.next_poll_in_ms, 0u) << "the outer poll says the inner one left events";
    // Cleared so that the next poll delivers what was left without running the nested calls again.
    config.events.during = nullptr;
    ASSERT_EQ(poll(stack.handle, 7), KELVOR_STATUS_OK);
    // Exactly one is expected: the failure reported from inside the callback is neither lost nor
    // delivered twice.
    EXPECT_EQ(config.events.count(KELVOR_EVENT_KIND_TRANSPORT_FAILED), 1u);
}

TEST(FfiPoll, AThrowingCallbackIsContainedAndTheStackStaysRefused) {
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u);
    // An exception must not cross the C interface into a host that may have no means of handling
    // it, so the library turns it into a status and a message.
    config.events.during = [](const kelvor_event_t&) { throw std::runtime_error("host callback broke"); };
    EXPECT_EQ(poll(stack.handle, 1), KELVOR_STATUS_PANIC);
    EXPECT_EQ(last_error(), "panic: host callback broke");
    config.events.during = nullptr;
    // The fault is sticky: every later call on this stack answers with it, and does nothing.
    EXPECT_EQ(poll(stack.handle, 2), KELVOR_STATUS_PANIC);
    EXPECT_EQ(last_error(), "panic: host callback broke");
    kelvor_stack_settings_t s{};
    s.size = sizeof s;
    // Even a call that only reads settings is refused, so a host cannot go on using a stack whose
    // work was cut off midway.
    EXPECT_EQ(kelvor_stack_settings(stack.handle, &s), KELVOR_STATUS_PANIC);
    // The one event is the started event, recorded before the exception. The second poll delivered
    // nothing.
    EXPECT_EQ(config.events.seen.size(), 1u);
    // Other stacks are untouched, and the broken one can still be destroyed.
    Config fine;
    // The fault belongs to the one stack and not to the process, so a stack made afterwards has to
    // poll normally.
    Stack other(fine);
    EXPECT_EQ(poll(other.handle, 1), KELVOR_STATUS_OK);
    EXPECT_EQ(kelvor_stack_destroy(stack.handle), KELVOR_STATUS_OK);
    // The stack was destroyed by hand just above, so the object that owned the handle must no
    // longer hold it.
    stack.handle = 0;

    Config odd;
    Stack third(odd);
    // A thrown integer has no text to report, so the message says only that. It also shows that
    // exceptions outside the standard hierarchy are contained.
    odd.events.during = [](const kelvor_event_t&) { throw 42; };
    EXPECT_EQ(poll(third.handle, 1), KELVOR_STATUS_PANIC);
    EXPECT_EQ(last_error(), "panic with a payload that is not a string");
}

TEST(FfiPoll, DestroyDuringAnotherThreadsPollReturnsAtOnceAndThePollFinishes) {
    Config config;
    std::uint64_t handle = 0;
    ASSERT_EQ(kelvor_stack_create(config.get(), &handle), KELVOR_STATUS_OK);
    // The two promises fix the order between the threads: the first says that the callback is
    // running, the second that destroy has returned. The callback waits for the second, so destroy
    // has to complete while the poll is still under way.
    std::promise<void> inside;
    std::promise<void> destroyed;
    auto destroyed_future = destroyed.get_future();
    config.events.during = [&](const kelvor_event_t&) {
        // A promise can be fulfilled only once, which works because the first poll delivers a
        // single event, the started one.
        inside.set_value();
        // Bounded: the test fails rather than hangs if destroy waited for this poll.
        EXPECT_EQ(destroyed_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    };
    std::uint32_t polled = 99;
    // The thread writes the status and the test reads it only after the join, so no further
    // synchronisation is needed.
    std::thread poller([&] { polled = poll(handle, 1); });
    ASSERT_EQ(inside.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(kelvor_stack_destroy(handle), KELVOR_STATUS_OK);
    // Lets the callback return. It has to come after destroy and before the join, or the poller
    // would sit out its whole wait.
    destroyed.set_value();
    poller.join();
    // Destruction does not cut short a poll already running; the one after it finds the handle
    // stale.
    EXPECT_EQ(polled, KELVOR_STATUS_OK);
    EXPECT_EQ(poll(handle, 2), KELVOR_STATUS_STALE_HANDLE);
}

// A host that stops polling cannot grow the outbox past its ceiling, and what it drops is
// never a call or registration the host would then lose track of.
TEST(FfiOutbox, AFloodIsCappedButLifecycleEventsAllArrive) {
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u);
    const std::string local = "127.0.0.1:6000";
    const std::string remote = "127.0.0.1:7000";
    // Each round binds the same stream and closes it again, which queues one failure event.
    // Nothing polls in between, so the events pile up in the outbox.
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(kelvor_stack_transport_bind(stack.handle, 7, KELVOR_TRANSPORT_TCP, local.data(), local.size(),
                                              remote.data(), remote.size(), 1, nullptr),
                  KELVOR_STATUS_OK)
            << i << ": " << last_error();
        ASSERT_EQ(kelvor_stack_stream_closed(stack.handle, 7, 1), KELVOR_STATUS_OK) << i << ": " << last_error();
    }
    // The calls arrive when the outbox is already full, so they would be lost if the ceiling
    // applied to all events alike.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(hand_in(stack.handle, request("INVITE", "flood" + std::to_string(i)), "127.0.0.1:5070", 1),
                  KELVOR_STATUS_OK)
            << last_error();
    }
    kelvor_poll_result_t r{};
    r.size = sizeof r;
    ASSERT_EQ(poll(stack.handle, 2, &r), KELVOR_STATUS_OK);
    // Started and 5,000 failures: 4,096 fit, the 905 newest are dropped.
    EXPECT_EQ(config.events.count(KELVOR_EVENT_KIND_STARTED), 1u);
    EXPECT_EQ(config.events.count(KELVOR_EVENT_KIND_TRANSPORT_FAILED), 4095u);
    EXPECT_EQ(config.events.count(KELVOR_EVENT_KIND_INCOMING_CALL), 10u);
    // The total exceeds the ceiling by the ten calls, which are let in on top of it: 4096 + 10 =
    // 4106 events in one poll.
    EXPECT_EQ(r.events_delivered, 4096u + 10u);
    ASSERT_FALSE(config.events.seen.empty());
    // The oldest event is still first, so the overflow pushed out newer events and not the head of
    // the queue.
    EXPECT_EQ(config.events.seen.front().kind, KELVOR_EVENT_KIND_STARTED);
    std::vector<std::uint64_t> calls;
    for (const Seen& s : config.events.seen) {
        if (s.kind != KELVOR_EVENT_KIND_INCOMING_CALL) continue;
        calls.push_back(s.call);
        // The message behind each call has to arrive intact as well; a handle without its INVITE
        // would be of little use to the host.
        EXPECT_TRUE(s.message.starts_with("INVITE ")) << s.message;
        EXPECT_EQ(std::string(s.payload.call.call_id, s.payload.call.call_id_len).substr(0, 5), "flood");
    }
    // Sorting brings equal handles next to each other, the only duplicates that unique finds. If
    // it returns the end of the range, nothing was removed and all handles differ.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(std::unique(calls.begin(), calls.end()), calls.end()) << "each call has its own handle";
}

}  // namespace
}  // namespace kelvor::ffi::test
