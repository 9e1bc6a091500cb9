/*
 * Checks both directions of telephone key events over RTP. On the receiving side, datagrams are
 * parsed and passed to an EventReceiver, which folds the many packets of one key press into a
 * single Completed outcome, or hands a press whose end never came to flush. Recorded captures, a
 * synthetic two-press stream with chosen losses, and hand-made odd packets drive that path. On the
 * sending side, RtpSession writes event packets into a caller's buffer, and the tests follow the
 * sequence number, marker, counters and audio clock it shares with ordinary audio.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kelvor-rtp/endpoint/rtp_session.hpp"
#include "kelvor-rtp/events/dtmf.hpp"

using namespace kelvor::rtp;
using dtmf::EventOutcome;
using dtmf::EventPacket;
using dtmf::EventReceiver;
using dtmf::KeyPress;
using Kind = EventOutcome::Kind;

namespace {

// Payload type the receivers here are built with. The audio packet in the receiver test uses 0
// instead, so it must come back as NoEvent.
constexpr std::uint8_t event_pt = 101;

// The sequence number stays at 1 unless a caller overrides it, and none here does. What the
// receiver reports for these packets therefore rests on timestamps and payloads, not on sequence
// order.
std::vector<std::uint8_t> rtp(std::uint32_t timestamp, std::vector<std::uint8_t> payload,
                              std::uint8_t pt = event_pt, std::uint16_t sequence = 1) {
    PacketBuilder b;
    b.payload = payload;
    b.timestamp = timestamp;
    b.sequence = sequence;
    b.ssrc = 0xD7F0;
    b.payload_type = pt;
    std::vector<std::uint8_t> out(b.encoded_len());
    EXPECT_TRUE(b.write(out).has_value());
    return out;
}

// The start goes in twice, as the event's start and as the RTP timestamp, because packets of one
// press share that timestamp while their duration grows. The receiver tells presses apart by it.
std::vector<std::uint8_t> event(std::uint32_t start, std::uint8_t code, std::uint16_t duration, bool end,
                                std::uint8_t volume = 10) {
    std::vector<std::uint8_t> payload(4);
    dtmf::write_payload({start, duration, code, volume, end, false}, std::span<std::uint8_t, 4>(payload));
    return rtp(start, payload);
}

EventOutcome feed(EventReceiver& r, const std::vector<std::uint8_t>& datagram) {
    auto parsed = RtpPacket::parse(datagram);
    EXPECT_TRUE(parsed.has_value());
    return r.receive(*parsed);
}

// ---- SIPp's recorded key presses ----

// The UDP payloads of a little-endian Ethernet/IPv4 capture: 24-byte global
// header, 16-byte record headers, then Ethernet 14 + IPv4 20 + UDP 8.
std::vector<std::vector<std::uint8_t>> udp_payloads(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    // Reads four bytes from the given offset, so callers must first check that they lie inside the
    // file. Each byte is widened to 32 unsigned bits before shifting; a top byte of 0x80 or more
    // would otherwise shift into the sign of an int.
    auto le32 = [&](std::size_t at) {
        return std::uint32_t{file[at]} | std::uint32_t{file[at + 1]} << 8 | std::uint32_t{file[at + 2]} << 16 |
               std::uint32_t{file[at + 3]} << 24;
    };
    std::vector<std::vector<std::uint8_t>> out;
    EXPECT_GE(file.size(), 24u);
    // ASSERT macros cannot be used in a function that returns a value, so the check above only
    // records the failure and this return keeps the header reads below in range.
    if (file.size() < 24) return out;
    EXPECT_EQ(le32(0), 0xA1B2C3D4u);  // microsecond capture, little-endian
    EXPECT_EQ(le32(20), 1u);          // Ethernet
    constexpr std::size_t headers = 14 + 20 + 8;
    std::size_t at = 24;
    // At the top of each round the offset stands on a record header. A tail shorter than 16 bytes
    // ends the loop.
    while (at + 16 <= file.size()) {
        const std::size_t captured = le32(at + 8);
        at += 16;
        EXPECT_LE(at + captured, file.size());
        // A record cut off by the end of the file would put the iterators below past the buffer.
        if (at + captured > file.size()) break;
        // 0x45 is version 4 with a header of 5 words, or 20 bytes. The fixed 42 bytes of headers
        // skipped below hold only for that length.
        EXPECT_EQ(file[at + 14], 0x45);  // IPv4 without options
        // A frame with nothing after its headers is left out, so callers see only datagrams with
        // content.
        if (captured > headers) out.emplace_back(file.begin() + at + headers, file.begin() + at + captured);
        at += captured;
    }
    return out;
}

// The name completes the capture's file name and also becomes the test's suffix, where punctuation
// is not allowed; hence "star" and "pound" beside the real key characters.
struct Recording {
    const char* name;
    char key;
};

// A case prints as its name, so the test's listed name stays the same from build to build.
void PrintTo(const Recording& r, std::ostream* os) { *os << r.name; }

class SippRecording : public testing::TestWithParam<Recording> {};

TEST_P(SippRecording, ReplayGivesTheDigitExactlyOnce) {
    const std::filesystem::path path = std::string("/usr/share/sip-tester/dtmf_2833_") + GetParam().name + ".pcap";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " absent (package sip-tester)";
    const auto datagrams = udp_payloads(path);
    ASSERT_FALSE(datagrams.empty());

    EventReceiver receiver(event_pt);
    std::vector<KeyPress> presses;
    int in_progress = 0;
    for (const auto& d : datagrams) {
        const EventOutcome o = feed(receiver, d);
        // The end packet is repeated on the wire, but only the first one completes the press, so
        // more than one entry here would mean a digit reported twice.
        if (o.kind == Kind::Completed) presses.push_back(o.key_press);
        if (o.kind == Kind::InProgress) ++in_progress;
        ASSERT_NE(o.kind, Kind::TooShort);
    }
    // Nothing may be left open, since the end packet has already closed the press.
    EXPECT_FALSE(receiver.flush().has_value());
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].key, GetParam().key);
    EXPECT_EQ(presses[0].duration, 2240);  // the end packets' duration, 280 ms
    EXPECT_EQ(presses[0].volume, 10);
    EXPECT_EQ(in_progress, 7);
}

INSTANTIATE_TEST_SUITE_P(AllKeys, SippRecording,
                         testing::Values(Recording{"0", '0'}, Recording{"1", '1'}, Recording{"2", '2'},
                                         Recording{"3", '3'}, Recording{"4", '4'}, Recording{"5", '5'},
                                         Recording{"6", '6'}, Recording{"7", '7'}, Recording{"8", '8'},
                                         Recording{"9", '9'}, Recording{"star", '*'},
                                         Recording{"pound", '#'}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- loss ----

// Two presses, "5" then "#", each a start packet, two continuing packets and
// three end packets; a case drops some of the twelve and lists what the
// receiver reports for the rest, then what flush gives.
struct LossCase {
    const char* name;
    // 0 to 2 are the first press's start and continuing packets and 3 to 5 its end packets; 6 to 8
    // and 9 to 11 are the same for the second.
    std::vector<int> dropped;  // indexes 0..11
    // One entry for each packet that is not dropped, so this list and the dropped one add up to
    // twelve.
    std::vector<Kind> outcomes;
    std::vector<KeyPress> presses;
    std::optional<KeyPress> flushed;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint32_t first_start = 0xFFFFFE00;  // the second press starts after the timestamp wraps
// Wraps to 1088, since the first start is 512 below 2^32. The later press thus has the smaller
// number, and a plain comparison would take it for an old event.
constexpr std::uint32_t second_start = first_start + 1600;

std::vector<std::vector<std::uint8_t>> two_presses() {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto [start, code] : {std::pair{first_start, std::uint8_t{5}}, std::pair{second_start, std::uint8_t{11}}}) {
        out.push_back(event(start, code, 0, false));
        out.push_back(event(start, code, 160, false));
        out.push_back(event(start, code, 320, false));
        for (int i = 0; i < 3; ++i) out.push_back(event(start, code, 480, true));
    }
    return out;
}

const KeyPress five{'5', first_start, 480, 5, 10};
const KeyPress pound{'#', second_start, 480, 11, 10};
// With the end packets gone, the longest duration seen is the 320 of the last continuing packet,
// so that is what gets reported.
const KeyPress five_cut{'5', first_start, 320, 5, 10};
const KeyPress pound_cut{'#', second_start, 320, 11, 10};

// One packet yields one outcome, even when it ends one press and opens another. In
// first_end_packets_lost, packet 6 has a newer start, so it reports Completed for "5" while
// silently opening "#". Only packets 7 and 8 then report InProgress, and packet 9 completes "#".
const LossCase loss_cases[] = {
    {"nothing_lost",
     {},
     {Kind::InProgress, Kind::InProgress, Kind::InProgress, Kind::Completed, Kind::NoEvent, Kind::NoEvent,
      Kind::InProgress, Kind::InProgress, Kind::InProgress, Kind::Completed, Kind::NoEvent, Kind::NoEvent},
     {five, pound},
     std::nullopt},
    {"first_start_packet_lost",
     {0},
     {Kind::InProgress, Kind::InProgress, Kind::Completed, Kind::NoEvent, Kind::NoEvent, Kind::InProgress,
      Kind::InProgress, Kind::InProgress, Kind::Completed, Kind::NoEvent, Kind::NoEvent},
     {five, pound},
     std::nullopt},
    {"all_but_end_packets_lost",
     {0, 1, 2, 6, 7, 8},
     {Kind::Completed, Kind::NoEvent, Kind::NoEvent, Kind::Completed, Kind::NoEvent, Kind::NoEvent},
     {five, pound},
     std::nullopt},
    {"first_end_packets_lost",
     {3, 4, 5},
     {Kind::InProgress, Kind::InProgress, Kind::InProgress, Kind::Completed, Kind::InProgress, Kind::InProgress,
      Kind::Completed, Kind::NoEvent, Kind::NoEvent},
     {five_cut, pound},
     std::nullopt},
    {"both_end_packets_lost",
     {3, 4, 5, 9, 10, 11},
     {Kind::InProgress, Kind::InProgress, Kind::InProgress, Kind::Completed, Kind::InProgress, Kind::InProgress},
     {five_cut},
     pound_cut},
    {"two_of_three_end_packets_lost",
     {3, 4, 10, 11},
     {Kind::InProgress, Kind::InProgress, Kind::InProgress, Kind::Completed, Kind::InProgress, Kind::InProgress,
      Kind::InProgress, Kind::Completed},
     {five, pound},
     std::nullopt},
    {"second_press_only_end_packets",
     {3, 4, 5, 6, 7, 8},
     // The first press ends when the second's end packet opens it; a repeat closes that.
     {Kind::InProgress, Kind::InProgress, Kind::InProgress, Kind::Completed, Kind::Completed, Kind::NoEvent},
     {five_cut, pound},
     std::nullopt},
};

class EventLoss : public testing::TestWithParam<LossCase> {};

TEST_P(EventLoss, EachPressReportedOnce) {
    const LossCase& c = GetParam();
    const auto packets = two_presses();
    EventReceiver receiver(event_pt);
    std::vector<Kind> outcomes;
    std::vector<KeyPress> presses;
    for (int i = 0; i < static_cast<int>(packets.size()); ++i) {
        if (std::find(c.dropped.begin(), c.dropped.end(), i) != c.dropped.end()) continue;
        const EventOutcome o = feed(receiver, packets[i]);
        outcomes.push_back(o.kind);
        if (o.kind == Kind::Completed) presses.push_back(o.key_press);
    }
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_EQ(presses, c.presses);
    EXPECT_EQ(receiver.flush(), c.flushed);
    // The first flush gives up the open press, so a second call must find nothing, even in the
    // case where the first returned one.
    EXPECT_FALSE(receiver.flush().has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, EventLoss, testing::ValuesIn(loss_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what is not a new press ----

TEST(EventReceiver, RefusesWhatIsNotANewPress) {
    // The steps below share this receiver, and each relies on the state left by the one before.
    EventReceiver r(event_pt);
    // Audio and short payloads.
    EXPECT_EQ(feed(r, rtp(100, std::vector<std::uint8_t>(160, 0xFF), 0)).kind, Kind::NoEvent);
    // Three bytes, one short of an event payload. The outcome carries the length found.
    const EventOutcome short_one = feed(r, rtp(100, {1, 0x0A, 0}));
    EXPECT_EQ(short_one.kind, Kind::TooShort);
    EXPECT_EQ(short_one.length, 3u);
    EXPECT_FALSE(r.open().has_value());

    EXPECT_EQ(feed(r, event(8000, 1, 160, false)).kind, Kind::InProgress);
    // A shorter duration never shortens the press; a packet of an older event is ignored.
    EXPECT_EQ(feed(r, event(8000, 1, 80, false)).kind, Kind::InProgress);
    // Even with its end bit set, an event that started before the open press neither closes nor
    // replaces it.
    EXPECT_EQ(feed(r, event(7000, 2, 400, true)).kind, Kind::NoEvent);
    // The end packet brings duration 0 and volume 20. The press keeps the longest duration seen,
    // 160, but takes the volume of this last packet instead of the earlier 10.
    const EventOutcome done = feed(r, event(8000, 1, 0, true, 20));
    ASSERT_EQ(done.kind, Kind::Completed);
    EXPECT_EQ(done.key_press, (KeyPress{'1', 8000, 160, 1, 20}));
    // After a close, anything not later than it is old, end bit or not.
    EXPECT_EQ(feed(r, event(7999, 3, 160, true)).kind, Kind::NoEvent);
    EXPECT_EQ(feed(r, event(7000, 3, 160, false)).kind, Kind::NoEvent);
    EXPECT_FALSE(r.open().has_value());
}

TEST(EventReceiver, KeysOfEveryCode) {
    // A key's position is its event code: 10 is '*', 11 is '#', and 12 to 15 are A to D.
    const char* keys = "0123456789*#ABCD";
    for (std::uint8_t code = 0; code < 16; ++code) EXPECT_EQ(dtmf::key_of(code), keys[code]) << int(code);
    for (int code : {16, 63, 255}) EXPECT_EQ(dtmf::key_of(static_cast<std::uint8_t>(code)), std::nullopt);

    EventReceiver r(event_pt);
    // A code without a key is still a press: it completes with an empty key and its raw code, 16.
    // A lone end packet is enough to open and close it.
    const EventOutcome o = feed(r, event(400, 16, 800, true));
    ASSERT_EQ(o.kind, Kind::Completed);
    EXPECT_EQ(o.key_press, (KeyPress{std::nullopt, 400, 800, 16, 10}));
}

// ---- sending ----

RtpConfig stream_config() {
    RtpConfig c;
    c.ssrc = 0x11223344;
    c.clock_rate = 8000;
    c.initial_timestamp = 16000;
    // The highest sequence number, so the second packet sent has to wrap to 0.
    c.initial_sequence = 0xFFFF;
    c.marker_on_start = true;
    c.payload_type = 0;
    c.cname = {'k'};
    return c;
}

TEST(SendEvent, WritesThePacketAndMovesAudioPastTheEvent) {
    RtpSession s(stream_config(), 0.5);
    const std::vector<std::uint8_t> audio(160, 0xFF);
    std::vector<std::uint8_t> buf(200);
    ASSERT_TRUE(s.send(audio, 160, buf).has_value());  // audio now at 16160, marker taken
    // Makes sure the audio packet used up the starting marker, so that a pending marker seen later
    // can only come from the event.
    ASSERT_FALSE(s.marker_pending());

    // Start packet, then the end packet reaching beyond the audio clock.
    auto n = s.send_event({16160, 0, 9, 10, false, true}, event_pt, buf);
    ASSERT_TRUE(n.has_value());
    // A 12-byte RTP header plus the 4-byte event payload.
    EXPECT_EQ(*n, 16u);
    auto p = RtpPacket::parse(std::span(buf).first(*n));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->payload_type, event_pt);
    EXPECT_TRUE(p->marker);
    EXPECT_EQ(p->sequence, 0);  // wrapped from 0xFFFF after the audio packet
    EXPECT_EQ(p->timestamp, 16160u);
    EXPECT_EQ(p->ssrc, 0x11223344u);
    EXPECT_EQ(std::vector<std::uint8_t>(p->payload.begin(), p->payload.end()),
              (std::vector<std::uint8_t>{9, 10, 0, 0}));
    EXPECT_EQ(s.timestamp(), 16160u);  // zero duration: the audio clock stays
    // Sending the start of the event arms the marker again.
    EXPECT_TRUE(s.marker_pending());

    n = s.send_event({16160, 1040, 9, 63, true, false}, event_pt, buf);
    ASSERT_TRUE(n.has_value());
    p = RtpPacket::parse(std::span(buf).first(*n));
    // The marker is still pending in the session, yet this packet goes out without it: an event
    // packet's marker follows the event's own last field.
    EXPECT_FALSE(p->marker);
    EXPECT_EQ(p->sequence, 1);
    // 63 is the largest volume that fits in the six bits below the end bit, 0x80. The duration is
    // big-endian: 1040 is 4 * 256 + 16, giving 0x04 and 0x10.
    EXPECT_EQ(std::vector<std::uint8_t>(p->payload.begin(), p->payload.end()),
              (std::vector<std::uint8_t>{9, 0x80 | 63, 0x04, 0x10}));
    // The audio clock moves to the end of the event, 16160 + 1040.
    EXPECT_EQ(s.timestamp(), 17200u);
    EXPECT_EQ(s.packets_sent(), 3u);
    // Payload bytes only, headers left out: 160 of audio and 4 for each of the two events.
    EXPECT_EQ(s.octets_sent(), 168u);

    // An event behind the audio clock leaves it alone.
    ASSERT_TRUE(s.send_event({8000, 160, 9, 10, true, false}, event_pt, buf).has_value());
    // That event ended at 8160, and the clock never moves backwards.
    EXPECT_EQ(s.timestamp(), 17200u);
}

TEST(SendEvent, RefusalsChangeNothing) {
    RtpSession s(stream_config(), 0.5);
    std::vector<std::uint8_t> buf(200);
    // 64 is the first volume that no longer fits in six bits.
    EXPECT_EQ(s.send_event({0, 0, 1, 64, false, false}, event_pt, buf),
              std::unexpected(wire::RtpError::volume_too_large(64)));
    // One byte less than the 16 an event packet needs.
    std::vector<std::uint8_t> small(15);
    EXPECT_EQ(s.send_event({0, 0, 1, 10, false, false}, event_pt, small),
              std::unexpected(wire::RtpError::no_room(16, 15)));
    // A refused event uses up no sequence number, so the receiving end sees no gap.
    EXPECT_EQ(s.sequence(), 0xFFFF);
    EXPECT_EQ(s.packets_sent(), 0u);

    RtpSession awaiting = RtpSession::awaiting(stream_config(), {10, 0}, 0.5);
    // Awaiting keys wins over a bad volume.
    EXPECT_EQ(awaiting.send_event({0, 0, 1, 64, false, false}, event_pt, buf),
              std::unexpected(wire::RtpError::not_keyed()));
    EXPECT_EQ(awaiting.sequence(), 0xFFFF);
}

}  // namespace
