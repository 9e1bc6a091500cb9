#include "kelvor-core/replay/recording.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "kelvor-core/replay/text.hpp"

namespace kelvor::replay::recording {
namespace {

std::array<std::uint8_t, 32> test_seed() {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0xa0 + i);
    return s;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return SocketAddr{IpAddr::v4(a, b, c, d), port, 0, 0};
}

SocketAddr fe80_1(std::uint16_t port, std::uint32_t scope) {
    std::array<std::uint8_t, 16> b{};
    b[0] = 0xfe;
    b[1] = 0x80;
    b[15] = 1;
    return SocketAddr{IpAddr::v6(b), port, 0, scope};
}

Instant at(std::uint64_t s, std::uint32_t ns = 0) { return Instant{s, ns}; }

std::string text_of(Recorder&& r) {
    auto rec = std::move(r).finish();
    EXPECT_TRUE(rec.has_value()) << (rec ? "" : rec.error().message());
    return rec ? rec->to_text() : std::string();
}

// A short run: a UDP transport bound, an OPTIONS arriving and answered, a timer
// pass, a TCP connection carrying a response cut in two, then its loss.
TEST(WireRecording, SmallExchangeIsWrittenInTheRecordingFormat) {
    const auto seed = test_seed();
    Recorder r(seed);
    r.about("lab run: OPTIONS ping");
    const SocketAddr local = v4(192, 0, 2, 10, 5060);
    const SocketAddr peer = v4(198, 51, 100, 7, 5062);
    r.arrived(arrival::Bound{TransportId{1}, TransportProtocol::Udp, local, std::nullopt}, at(100, 250));
    r.arrived(arrival::Datagram{peer, local, TransportId{1},
                                bytes("OPTIONS sip:alice@192.0.2.10 SIP/2.0\r\n"
                                      "Via: SIP/2.0/UDP 198.51.100.7:5062;branch=z9hG4bK1\r\n"
                                      "Content-Length: 0\r\n\r\n")},
              at(100, 500'000'250));
    r.woke(at(102, 255));
    r.arrived(arrival::Bound{TransportId{2}, TransportProtocol::Tls, fe80_1(40000, 3), fe80_1(5061, 3)},
              at(102, 300));
    r.arrived(arrival::Stream{TransportId{2}, bytes("SIP/2.0 200 OK\r\nC")}, at(103));
    r.arrived(arrival::Stream{TransportId{2}, bytes("ontent-Length: 0\r\n\r\n")}, at(103, 1));
    r.arrived(arrival::Failed{TransportId{2}, TransportErrorKind::TimedOut}, at(110));
    r.arrived(arrival::Closed{TransportId{1}}, at(111));

    const std::string expected =
        "kelvor-recording 3\n"
        "seed redacted\n"
        "note lab run: OPTIONS ping\n"
        "+0.000000000 bound 1 UDP 192.0.2.10:5060 -\n"
        "+0.500000000 datagram 1 198.51.100.7:5062 192.0.2.10:5060\n"
        "| OPTIONS sip:alice@192.0.2.10 SIP/2.0\\r\\n\n"
        "| Via: SIP/2.0/UDP 198.51.100.7:5062;branch=z9hG4bK1\\r\\n\n"
        "| Content-Length: 0\\r\\n\n"
        "| \\r\\n\n"
        "+2.000000005 wake\n"
        "+2.000000050 bound 2 TLS [fe80::1%3]:40000 [fe80::1%3]:5061\n"
        "+2.999999750 stream 2\n"
        "| SIP/2.0 200 OK\\r\\n\n"
        "| C\n"
        "+2.999999751 stream 2\n"
        "| ontent-Length: 0\\r\\n\n"
        "| \\r\\n\n"
        "+9.999999750 failed 2 timed-out\n"
        "+10.999999750 closed 1\n";
    EXPECT_EQ(text_of(std::move(r)), expected);
}

TEST(WireRecording, FramesTheRecorderNeverAddsAreWrittenToo) {
    Recording rec;
    rec.seed = Seed(test_seed());
    rec.frames.push_back(Frame{step::Resolved{DialogId(Raw{4, 1}), std::nullopt, {}}, 0, 0});
    rec.frames.push_back(Frame{step::Resolved{DialogId(Raw{7, 2}), TransportProtocol::Wss,
                                              {v4(203, 0, 113, 5, 443), fe80_1(5060, 0)}},
                               1, 7});
    rec.frames.push_back(Frame{step::Cue{"user pressed call"}, 2, 0});
    rec.frames.push_back(Frame{step::Failed{TransportId{9}, TransportErrorKind::Refused}, 3, 0});
    rec.frames.push_back(Frame{step::Failed{TransportId{9}, TransportErrorKind::Reset}, 3, 0});
    rec.frames.push_back(Frame{step::Failed{TransportId{9}, TransportErrorKind::Unreachable}, 3, 0});
    rec.frames.push_back(Frame{step::Failed{TransportId{9}, TransportErrorKind::Closed}, 3, 0});
    rec.frames.push_back(Frame{step::Failed{TransportId{9}, TransportErrorKind::Other}, 3, 0});
    EXPECT_EQ(rec.to_text(),
              "kelvor-recording 3\n"
              "seed redacted\n"
              "+0.000000000 resolved 4.1 -\n"
              "+1.000000007 resolved 7.2 WSS 203.0.113.5:443 [fe80::1]:5060\n"
              "+2.000000000 cue user pressed call\n"
              "+3.000000000 failed 9 refused\n"
              "+3.000000000 failed 9 reset\n"
              "+3.000000000 failed 9 unreachable\n"
              "+3.000000000 failed 9 closed\n"
              "+3.000000000 failed 9 other\n");
}

TEST(WireRecording, EmptyRecordingIsTheMagicAndSeedLines) {
    EXPECT_EQ(text_of(Recorder(test_seed())), "kelvor-recording 3\nseed redacted\n");
}

// The seed predicts every token the endpoint draws after the recording began:
// it stays in memory for a replay inside the process, never in the text.
TEST(WireRecording, SeedIsKeptInMemoryButNotWritten) {
    const auto seed = test_seed();
    Recorder r(seed);
    r.woke(at(5));
    auto rec = std::move(r).finish();
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->seed.bytes(), seed);
    const std::string text = rec->to_text();
    EXPECT_EQ(text.find("a0a1a2a3"), std::string::npos);
    EXPECT_EQ(text.find("bcbdbebf"), std::string::npos);
    EXPECT_EQ(text, "kelvor-recording 3\nseed redacted\n+0.000000000 wake\n");
}

TEST(WireRecording, TimesCountFromTheFirstFrameAndNeverGoNegative) {
    Recorder r(test_seed());
    r.woke(at(50, 999'999'999));
    r.woke(at(52, 999'999'999));  // +2 s exactly
    r.woke(at(53, 4));                                          // +2.000000005
    r.woke(at(10));                                             // before the origin
    EXPECT_EQ(text_of(std::move(r)),
              "kelvor-recording 3\nseed redacted\n"
              "+0.000000000 wake\n+2.000000000 wake\n+2.000000005 wake\n+0.000000000 wake\n");
}

TEST(WireRecording, PayloadLinesAreEscapedOnePhysicalLineEach) {
    struct Case {
        std::string_view payload;
        std::string_view lines;
    };
    const Case cases[] = {
        {"", ""},
        {"REGISTER sip:example.com SIP/2.0\r\n\r\n",
         "| REGISTER sip:example.com SIP/2.0\\r\\n\n| \\r\\n\n"},
        {"a\\b", "| a\\\\b\n"},
        {"tab\there", "| tab\\there\n"},
        {"one\ntwo", "| one\\n\n| two\n"},
        {"\n\n", "| \\n\n| \\n\n"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "| caf\xC3\xA9 \xE2\x82\xAC\n"},
        // Invalid UTF-8: one U+FFFD per maximal invalid subpart.
        {"a\xFF" "b\xE2\x82", "| a\xEF\xBF\xBD" "b\xEF\xBF\xBD\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        text::write_payload(out, c.payload);
        EXPECT_EQ(out, c.lines) << c.payload;
    }
}

// Undoing the escapes of the written lines gives the payload back, whatever
// its text: the lines carry the payload exactly.
TEST(WireRecording, PayloadLinesJoinBackToThePayload) {
    const std::string_view payloads[] = {
        "INVITE sip:b@example.com SIP/2.0\r\nSubject: back\\slash\\n not a newline\r\n\r\nv=0\r\n",
        "no line end at all", "\r\r\n\t\\\\\n", "\\r\\n"};
    for (std::string_view p : payloads) {
        std::string out;
        text::write_payload(out, p);
        std::string back;
        std::size_t i = 0;
        while (i < out.size()) {
            ASSERT_EQ(out.compare(i, 2, "| "), 0);
            i += 2;
            for (; out[i] != '\n'; ++i) {
                if (out[i] != '\\') {
                    back += out[i];
                    continue;
                }
                const char e = out[++i];
                back += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
            }
            ++i;
        }
        EXPECT_EQ(back, p);
    }
}

TEST(WireRecording, PayloadAcceptsOnlyText) {
    struct Case {
        std::string_view bytes;
        bool text;
    };
    const Case cases[] = {
        {std::string_view(""), true},
        {"SIP/2.0 200 OK\r\n\tfolded\n", true},
        {"\xC2\xA0 no-break space", true},
        {"\xF0\x9F\x93\x9E phone", true},
        {std::string_view("nul\0", 4), false},
        {"bell\a", false},
        {"escape\x1b[0m", false},
        {"delete\x7f", false},
        {"next line \xC2\x85", false},  // U+0085
        {"\xC2\x9F", false},             // U+009F
        {"overlong \xC0\x80", false},
        {"surrogate \xED\xA0\x80", false},
        {"cut \xE2\x82", false},
        {"above U+10FFFF \xF4\x90\x80\x80", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Payload::create(c.bytes).has_value(), c.text) << c.bytes;
}

TEST(WireRecording, BytesThatAreNotTextFailTheRecordingNamingTheFirstSuchFrame) {
    Recorder r(test_seed());
    const SocketAddr a = v4(192, 0, 2, 1, 5060);
    r.arrived(arrival::Bound{TransportId{1}, TransportProtocol::Udp, a, std::nullopt}, at(1));
    r.woke(at(2));
    r.arrived(arrival::Datagram{a, a, TransportId{1}, bytes("OPTIONS sip:x SIP/2.0\r\n\r\n")}, at(3));
    r.arrived(arrival::Datagram{a, a, TransportId{1}, bytes(std::string_view("bad\0byte", 8))}, at(4));
    r.arrived(arrival::Stream{TransportId{1}, bytes("\x80")}, at(5));
    // Later arrivals are still recorded; only the first error counts.
    r.woke(at(6));
    r.about("");
    EXPECT_EQ(r.frames().size(), 4u);
    ASSERT_TRUE(r.error().has_value());
    EXPECT_EQ(*r.error(), RecordError::not_text(3));
    auto rec = std::move(r).finish();
    ASSERT_FALSE(rec.has_value());
    EXPECT_EQ(rec.error().message(), "frame 3 is not text, and a recording is text");
}

TEST(WireRecording, NoteMustBeOneLineOfText) {
    Recorder r(test_seed());
    r.about("first note").about("second note, kept");
    EXPECT_EQ(r.note(), std::optional<std::string>("second note, kept"));
    for (std::string_view bad : {std::string_view("two\nlines"), std::string_view(""),
                                 std::string_view("tab\tinside"), std::string_view("c1 \xC2\x85"),
                                 std::string_view("broken \xE2\x82")}) {
        Recorder each(test_seed());
        each.about("before");
        each.about(bad);
        EXPECT_EQ(each.note(), std::optional<std::string>("before")) << bad;
        auto rec = std::move(each).finish();
        ASSERT_FALSE(rec.has_value()) << bad;
        EXPECT_EQ(rec.error(), RecordError::not_one_line());
        EXPECT_EQ(rec.error().message(), "a note and a cue label are one line of text");
    }
}

// A recording cannot grow without bound: past its limits one cue frame marks
// the cut, later inputs are only counted, and the text stays a valid recording.
TEST(WireRecording, SizeIsBoundedAndTheCutIsMarked) {
    const SocketAddr a = v4(192, 0, 2, 1, 5060);
    const std::string msg = "OPTIONS sip:x SIP/2.0\r\n\r\n";  // 25 bytes
    {
        Recorder r(test_seed(), RecordLimits{3, 1 << 20});
        for (int i = 0; i < 6; ++i) r.woke(at(static_cast<std::uint64_t>(i)));
        EXPECT_EQ(r.dropped(), 3u);
        EXPECT_EQ(text_of(std::move(r)),
                  "kelvor-recording 3\nseed redacted\n"
                  "+0.000000000 wake\n+1.000000000 wake\n+2.000000000 wake\n"
                  "+3.000000000 cue truncated: the recording reached its limit of 3 frames or 1048576 "
                  "payload bytes, and 3 later inputs were not recorded\n");
    }
    {
        Recorder r(test_seed(), RecordLimits{100, 60});
        for (int i = 0; i < 5; ++i)
            r.arrived(arrival::Datagram{a, a, TransportId{1}, bytes(msg)}, at(static_cast<std::uint64_t>(i)));
        // Wake-ups and transport changes after the cut are not recorded either,
        // so nothing after the marker pretends the recording went on.
        r.woke(at(9));
        r.arrived(arrival::Closed{TransportId{1}}, at(9));
        auto rec = std::move(r).finish();
        ASSERT_TRUE(rec.has_value());
        ASSERT_EQ(rec->frames.size(), 3u);
        const auto* cue = std::get_if<step::Cue>(&rec->frames[2].step);
        ASSERT_NE(cue, nullptr);
        EXPECT_EQ(cue->label,
                  "truncated: the recording reached its limit of 100 frames or 60 payload bytes, and 5 later "
                  "inputs were not recorded");
        EXPECT_TRUE(text::is_one_line(cue->label));
        EXPECT_EQ(rec->frames[2].seconds, 2u);
    }
    {
        // Not text after the cut is not recorded, so it cannot fail the recording.
        Recorder r(test_seed(), RecordLimits{1, 1 << 20});
        r.woke(at(0));
        r.woke(at(1));
        r.arrived(arrival::Stream{TransportId{1}, bytes(std::string_view("\0", 1))}, at(2));
        EXPECT_TRUE(std::move(r).finish().has_value());
    }
}

}  // namespace
}  // namespace kelvor::replay::recording
