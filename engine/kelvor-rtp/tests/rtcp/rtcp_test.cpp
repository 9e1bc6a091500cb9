#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../addr.hpp"
#include "kelvor-rtp/endpoint/rtp_session.hpp"
#include "kelvor-rtp/rtcp/builder.hpp"
#include "kelvor-rtp/rtcp/packet.hpp"
#include "kelvor-rtp/xr/emodel.hpp"

using namespace kelvor::rtp;
using kelvor::Duration;
using kelvor::Instant;
using kelvor::SocketAddr;
using kelvor::rtp::test::socket_v4;
using rtcp::RtcpParseError;
using PE = RtcpParseError::Kind;
using Bytes = std::vector<std::uint8_t>;
using Outcome = endpoint::RtcpOutcome::Kind;
namespace srtp = kelvor::srtp;

namespace {

constexpr std::uint32_t far_ssrc = 0xCAFE0001;
constexpr std::uint32_t our_ssrc = 0x5EED0001;
const SocketAddr far_rtp = socket_v4(192, 0, 2, 10, 4000);
const SocketAddr far_rtcp = socket_v4(192, 0, 2, 10, 4001);
const std::uint8_t cname_bytes[] = {'p', 'e', 'e', 'r'};

RtpConfig config() {
    RtpConfig c;
    c.remote = far_rtp;
    c.accepted_payload_types.insert(0);
    c.cname = {'k', 'v', '1'};
    c.rtcp_bandwidth = 500.0;
    c.ssrc = our_ssrc;
    c.jitter_buffer = {160, 100, 1, 2, 25};
    return c;
}

// NTP time of `seconds` and `frac` / 65536 s.
constexpr std::uint64_t ntp(std::uint64_t seconds, std::uint32_t frac16 = 0) {
    return seconds << 32 | std::uint64_t{frac16} << 16;
}

// A far-end compound: SR or RR with the given blocks, its CNAME, then extras.
Bytes far_compound(std::span<const rtcp::ReportBlock> blocks, std::optional<rtcp::SenderInfo> sender = {},
                   std::optional<rtcp::GoodbyeBuilder> bye = {}, std::optional<rtcp_xr::XrPacketBuilder> xr = {}) {
    const rtcp::SdesItem items[] = {{rtcp::cname_item, cname_bytes}};
    const rtcp::SdesChunk chunks[] = {{far_ssrc, items}};
    rtcp::CompoundBuilder b;
    b.ssrc = far_ssrc;
    b.sender = sender;
    b.report_blocks = blocks;
    b.sdes = chunks;
    b.bye = bye;
    b.xr = xr;
    Bytes out(b.encoded_len());
    EXPECT_TRUE(b.write(out).has_value());
    return out;
}

Bytes rtp_packet(std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc = far_ssrc) {
    const Bytes payload(160, 0xFF);
    PacketBuilder b;
    b.payload = payload;
    b.sequence = seq;
    b.timestamp = ts;
    b.ssrc = ssrc;
    Bytes out(b.encoded_len());
    b.write(out);
    return out;
}

Instant at_ms(std::uint64_t ms) { return Instant{}.plus_nanos(ms * 1'000'000); }

}  // namespace

// ---- reading ----

TEST(RtcpReader, ParseErrors) {
    // RR + SDES(CNAME "ab") as the valid base, then broken variants.
    const Bytes good = {0x80, 201, 0, 1, 1, 2, 3, 4, 0x81, 202, 0, 3, 1, 2, 3, 4, 1, 2, 'a', 'b', 0, 0, 0, 0};
    ASSERT_TRUE(rtcp::CompoundPacket::parse(good).has_value());
    struct Case {
        const char* name;
        Bytes bytes;
        RtcpParseError error;
    };
    auto with = [&](std::initializer_list<std::pair<std::size_t, std::uint8_t>> edits) {
        Bytes b = good;
        for (auto [i, v] : edits) b[i] = v;
        return b;
    };
    const Case cases[] = {
        {"three bytes", {0x80, 201, 0}, {PE::RtcpTooShort, 3}},
        {"version 1", with({{0, 0x40}}), {PE::RtcpBadVersion, 1}},
        {"first length past the end", with({{3, 9}}), {PE::LengthOverrun, 40, 24}},
        {"SDES first", Bytes(good.begin() + 8, good.end()), {PE::NotReportFirst, 202}},
        {"RR claims a block it lacks", with({{0, 0x81}}), {PE::ReportBlocksOverrun, 28, 4}},
        {"SDES overrun", with({{17, 9}}), {PE::SdesChunksShort, 1}},
        {"SDES claims two chunks", with({{8, 0x82}}), {PE::SdesChunksShort, 2}},
        {"padding on the first of two", with({{0, 0xA0}}), {PE::PaddingNotLast}},
        {"no CNAME", with({{16, 2}}), {PE::MissingCname}},
        {"trailing bytes", [&] { Bytes b = good; b.insert(b.end(), {0x80, 203}); return b; }(),
         {PE::LengthMismatch, 26}},
        {"BYE sources overrun",
         [&] { Bytes b = good; b.insert(b.end(), {0x82, 203, 0, 1, 0, 0, 0, 1}); return b; }(),
         {PE::ByeSourcesOverrun, 8, 4}},
        {"BYE reason overrun",
         [&] { Bytes b = good; b.insert(b.end(), {0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'b', 'y', 'e'}); return b; }(),
         {PE::ByeReasonOverrun, 9, 3}},
        {"padding count beyond the body",
         [&] { Bytes b = good; b.insert(b.end(), {0xA1, 203, 0, 1, 0, 0, 0, 9}); return b; }(),
         {PE::BadPadding, 9, 4}},
        {"XR without its SSRC", [&] { Bytes b = good; b.insert(b.end(), {0x80, 207, 0, 0}); return b; }(),
         {PE::XrTooShort, 0}},
        {"XR block past the packet",
         [&] { Bytes b = good; b.insert(b.end(), {0x80, 207, 0, 2, 0, 0, 0, 1, 7, 0, 0, 8}); return b; }(),
         {PE::XrBlockOverrun, 36, 4}},
        {"XR trailing bytes",
         [&] { Bytes b = good; b.insert(b.end(), {0xA0, 207, 0, 2, 0, 0, 0, 1, 7, 0, 0, 1}); return b; }(),
         {PE::XrTrailingBytes, 3}},
    };
    for (const Case& c : cases) {
        const auto r = rtcp::CompoundPacket::parse(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().message();
    }
}

TEST(RtcpReader, ReducedSizeOnlyWhenAllowed) {
    // A lone Generic NACK: sender SSRC, media SSRC, PID 10 BLP 0b101.
    const Bytes nack = {0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 10, 0, 5};
    EXPECT_EQ(rsize::ReceivedRtcp::parse(nack, false).error().kind, PE::NotReportFirst);
    const auto r = rsize::ReceivedRtcp::parse(nack, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->reduced_size);
    const Bytes empty_fci = {0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
    EXPECT_FALSE(rsize::ReceivedRtcp::parse(empty_fci, true).has_value());
    const Bytes short_psfb = {0x81, 206, 0, 1, 0, 0, 0, 1};
    EXPECT_FALSE(rsize::ReceivedRtcp::parse(short_psfb, true).has_value());
    EXPECT_TRUE(rtcp::is_rtcp(nack));
    EXPECT_FALSE(rtcp::is_rtcp(rtp_packet(1, 2)));
}

// ---- writing ----

TEST(RtcpWriter, SmallestCompoundIsByteExact) {
    const std::uint8_t cname[] = {'a', 'b'};
    const rtcp::SdesItem items[] = {{rtcp::cname_item, cname}};
    const rtcp::SdesChunk chunks[] = {{0x01020304, items}};
    rtcp::CompoundBuilder b;
    b.ssrc = 0x01020304;
    b.sdes = chunks;
    Bytes out(b.encoded_len());
    ASSERT_EQ(b.write(out), 24u);
    const Bytes want = {0x80, 201, 0, 1, 1, 2, 3, 4, 0x81, 202, 0, 3, 1, 2, 3, 4, 1, 2, 'a', 'b', 0, 0, 0, 0};
    EXPECT_EQ(out, want);
}

TEST(RtcpWriter, EverythingWrittenReadsBack) {
    const rtcp::ReportBlock blocks[] = {{far_ssrc, -9'000'000, 70000, 33, 0x11223344, 0x55667788, 200},
                                        {7, 123, 1, 2, 3, 4, 5}};
    const std::uint32_t sources[] = {far_ssrc, 9};
    const std::uint8_t reason[] = {'d', 'o', 'n', 'e'};
    rtcp_xr::VoipMetricsBlock vm;
    vm.ssrc = 7;
    vm.end_system_delay_ms = 90;
    const Bytes bytes = far_compound(blocks, rtcp::SenderInfo{ntp(5, 1), 160, 3, 480},
                                     rtcp::GoodbyeBuilder{sources, reason}, rtcp_xr::XrPacketBuilder{far_ssrc, vm});
    ASSERT_TRUE(rtcp::CompoundPacket::parse(bytes).has_value());
    rtcp::PacketCursor cursor(bytes);
    auto sr = rtcp::RtcpPacket::parse(*cursor.next());
    ASSERT_TRUE(sr && std::holds_alternative<rtcp::SenderReport>(sr->body));
    const auto& s = std::get<rtcp::SenderReport>(sr->body);
    EXPECT_EQ(s.ntp, ntp(5, 1));
    EXPECT_EQ(s.octet_count, 480u);
    ASSERT_EQ(s.report_blocks.size(), 48u);
    rtcp::ReportBlock clamped = blocks[0];
    clamped.cumulative_lost = -8'388'608;
    EXPECT_EQ(rtcp::ReportBlock::read(s.report_blocks.data()), clamped);
    EXPECT_EQ(rtcp::ReportBlock::read(s.report_blocks.data() + 24), blocks[1]);
    EXPECT_TRUE(std::holds_alternative<rtcp::SourceDescription>(rtcp::RtcpPacket::parse(*cursor.next())->body));
    EXPECT_TRUE(std::holds_alternative<rtcp::ExtendedReport>(rtcp::RtcpPacket::parse(*cursor.next())->body));
    const auto bye = rtcp::RtcpPacket::parse(*cursor.next());
    const auto& g = std::get<rtcp::Goodbye>(bye->body);
    EXPECT_EQ(g.sources.size(), 8u);
    ASSERT_TRUE(g.reason);
    EXPECT_EQ(Bytes(g.reason->begin(), g.reason->end()), Bytes(reason, reason + 4));
    EXPECT_FALSE(cursor.next());
}

TEST(RtcpWriter, Refusals) {
    using K = wire::RtpError::Kind;
    const std::uint8_t cname[] = {'a'};
    const Bytes long_item(256, 'x');
    const rtcp::SdesItem items[] = {{rtcp::cname_item, cname}};
    const rtcp::SdesItem long_items[] = {{rtcp::cname_item, long_item}};
    const rtcp::SdesItem no_cname[] = {{2, cname}};
    const rtcp::SdesChunk chunks[] = {{1, items}};
    const rtcp::SdesChunk long_chunks[] = {{1, long_items}};
    const rtcp::SdesChunk no_cname_chunks[] = {{1, no_cname}};
    const std::vector<rtcp::ReportBlock> many_blocks(32);
    const std::vector<std::uint32_t> many_sources(32);
    struct Case {
        const char* name;
        rtcp::CompoundBuilder builder;
        std::size_t capacity;
        K kind;
    };
    const Case cases[] = {
        {"no CNAME", {1, {}, {}, no_cname_chunks, {}, {}}, 100, K::NoCname},
        {"32 report blocks", {1, {}, many_blocks, chunks, {}, {}}, 2000, K::TooManyReportBlocks},
        {"256-byte item", {1, {}, {}, long_chunks, {}, {}}, 2000, K::SdesItemTooLong},
        {"32 BYE sources", {1, {}, {}, chunks, {}, rtcp::GoodbyeBuilder{many_sources, {}}}, 2000, K::TooManyByeSources},
        {"256-byte reason", {1, {}, {}, chunks, {}, rtcp::GoodbyeBuilder{{}, long_item}}, 2000, K::ByeReasonTooLong},
        {"one byte short", {1, {}, {}, chunks, {}, {}}, 19, K::NoRoom},
    };
    for (const Case& c : cases) {
        Bytes out(c.capacity, 0xEE);
        const auto r = c.builder.write(out);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(out, Bytes(c.capacity, 0xEE)) << c.name;
    }
}

// ---- the schedule ----

TEST(RtcpInterval, Table) {
    struct Case {
        std::uint32_t members, senders;
        bool we_sent, initial, avpf;
        double average_size, random;
        double seconds;
    };
    const double c = 1.21828;
    const Case cases[] = {
        // Two members, minimum dominates: 2.5 s initially, 5 s later, scaled by (r + 0.5) / (e - 3/2).
        {2, 0, false, true, false, 60, 0.0, 2.5 * 0.5 / c},
        {2, 0, false, true, false, 60, 1.0, 2.5 * 1.5 / c},
        {2, 0, false, false, false, 60, 0.5, 5.0 / c},
        // 4 members, 1 sender that is this end: 1 × size over a quarter of 500.
        {4, 1, true, false, false, 1000, 0.5, 1000.0 / 125.0 / c},
        // 4 members, 1 sender elsewhere: 3 × size over three quarters.
        {4, 1, false, false, false, 1000, 0.5, 3000.0 / 375.0 / c},
        // 2 members, 1 sender (1 > 2/4): every member, the whole bandwidth.
        {2, 1, true, false, false, 2000, 0.5, 4000.0 / 500.0 / c},
        // AVPF: 1 s initially, no minimum after.
        {2, 0, false, true, true, 60, 0.5, 1.0 / c},
        {2, 0, false, false, true, 60, 0.5, 120.0 / 375.0 / c},
        // A random fraction that is not a number leaves the interval unscaled.
        {2, 0, false, false, false, 60, std::nan(""), 5.0},
        {2, 0, false, false, false, 60, 7.0, 5.0 * 1.5 / c},
    };
    for (const Case& k : cases) {
        rtcp_timer::IntervalTimer t(500.0, k.average_size, 0.5);
        t.members = k.members;
        t.senders = k.senders;
        t.we_sent = k.we_sent;
        t.initial = k.initial;
        t.avpf = k.avpf;
        EXPECT_NEAR(as_seconds(t.interval(k.random)), k.seconds, 1e-6) << k.members << "/" << k.senders;
    }
}

TEST(RtcpInterval, FirstReportThenRegularOnesWithReconsideration) {
    RtpSession s(config(), 0.0);
    // Due 2.5 s × 0.5 / 1.21828 ≈ 1.026 s after creation.
    EXPECT_NEAR(as_seconds(s.next_rtcp_deadline().since(Instant{})), 2.5 * 0.5 / 1.21828, 1e-6);
    const auto early = s.rtcp_due(at_ms(500), 0.0);
    EXPECT_FALSE(early.now);
    EXPECT_EQ(early.at, s.next_rtcp_deadline());
    ASSERT_TRUE(s.rtcp_due(at_ms(1100), 0.0).now);
    Bytes buf(200);
    const auto r = s.build_report(buf, at_ms(1100), ntp(100), {}, 1.0);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(s.timer().initial);
    EXPECT_NEAR(as_seconds(r->next_deadline.since(at_ms(1100))), 5.0 * 1.5 / 1.21828, 1e-6);
    // Reconsideration: a later check with a smaller draw brings the deadline in.
    const auto again = s.rtcp_due(at_ms(1200), 0.0);
    EXPECT_FALSE(again.now);
    EXPECT_NEAR(as_seconds(again.at.since(at_ms(1100))), 5.0 * 0.5 / 1.21828, 1e-6);
}

// ---- a stream's reports ----

struct Reporting : ::testing::Test {
    RtpSession session{config(), 0.5};
    std::uint16_t seq = 100;
    std::uint32_t ts = 1000;
    std::uint64_t ms = 0;
    Bytes buf = Bytes(300);

    void send_rtp(std::uint16_t count = 1) {
        for (std::uint16_t i = 0; i < count; ++i) {
            auto p = rtp_packet(seq++, ts);
            ts += 160;
            ms += 20;
            session.receive(p, far_rtp, at_ms(ms));
        }
    }
    endpoint::RtcpOutcome take(Bytes bytes, std::uint64_t now_ntp, const SocketAddr& from = far_rtcp) {
        return session.rtcp_receive(bytes, from, at_ms(ms), now_ntp);
    }
    std::vector<rtcp::RtcpPacket> report(std::uint64_t now_ntp) {
        const auto r = session.build_report(buf, at_ms(ms), now_ntp, {}, 0.5);
        EXPECT_TRUE(r.has_value());
        std::vector<rtcp::RtcpPacket> out;
        if (!r) return out;
        rtcp::PacketCursor cursor{std::span(buf).first(r->length)};
        EXPECT_TRUE(rtcp::CompoundPacket::parse(std::span(buf).first(r->length)).has_value());
        while (auto p = cursor.next()) out.push_back(*rtcp::RtcpPacket::parse(*p));
        return out;
    }
};

TEST_F(Reporting, RoundTripComputedByHand) {
    // We sent an SR at NTP 1000.0 s; the far end held it 0.25 s and its RR
    // arrives at 1000.5 s: 0.25 s of round trip.
    const rtcp::ReportBlock block{our_ssrc, 0, 0, 0, 1000u << 16, 0x4000, 12};
    EXPECT_EQ(take(far_compound(std::span(&block, 1)), ntp(1000, 0x8000)).kind, Outcome::Processed);
    EXPECT_EQ(session.inbound().round_trip, (Duration{0, 250'000'000}));
    EXPECT_EQ(session.inbound().reported_fraction_lost, 12);
    EXPECT_EQ(session.inbound().reports_received, 1u);
    EXPECT_EQ(session.rtcp_figures().round_trip, (Duration{0, 250'000'000}));
    // LSR 0: the far end has no SR of ours yet, so no round trip.
    const rtcp::ReportBlock none{our_ssrc, 0, 0, 0, 0, 0, 0};
    take(far_compound(std::span(&none, 1)), ntp(1001));
    EXPECT_FALSE(session.inbound().round_trip);
    EXPECT_EQ(session.inbound().reports_received, 2u);
}

TEST_F(Reporting, ARoundTripBelowZeroIsNoneOrIgnoredNeverAWrappedFigure) {
    // Our SR left at 1000.0 s and the far end held it 0.25 s.
    const rtcp::ReportBlock held{our_ssrc, 0, 0, 0, 1000u << 16, 0x4000, 0};
    // Arrivals before LSR + DLSR, each after a real round trip of 0.25 s. Within two
    // milliseconds and a few units the round trip is about nothing: the compact timestamps
    // truncate, and whole-millisecond clocks (baresip's DLSR, this end's time) make a call on
    // one machine come out one millisecond (65 or 66 units) below zero as often as at zero.
    // Further below, the last round trip stands.
    struct Below {
        std::uint32_t units;
        bool nothing;
    };
    for (const Below c : {Below{1, true}, Below{65, true}, Below{66, true}, Below{131, true}, Below{135, true},
                          Below{136, false}, Below{0x1000, false}}) {
        take(far_compound(std::span(&held, 1)), ntp(1000, 0x8000));
        take(far_compound(std::span(&held, 1)), ntp(1000, 0x4000 - c.units));
        EXPECT_EQ(session.inbound().round_trip, (c.nothing ? Duration{0, 0} : Duration{0, 250'000'000}))
            << c.units << " units below zero";
    }
    // A report whose delay puts it seconds in the future: the real one stands.
    take(far_compound(std::span(&held, 1)), ntp(1000, 0x8000));
    const rtcp::ReportBlock bogus{our_ssrc, 0, 0, 0, 1000u << 16, 5u << 16, 0};
    take(far_compound(std::span(&bogus, 1)), ntp(1000, 0x8000));
    EXPECT_EQ(session.inbound().round_trip, (Duration{0, 250'000'000}));
}

TEST_F(Reporting, ReceptionReportByHand) {
    send_rtp(2);  // 100 held through probation, then played with 101
    seq += 2;     // 102, 103 lost
    send_rtp(6);  // 104..109
    // Far-end SR at NTP 50.5 s, our report 2 s later.
    EXPECT_EQ(take(far_compound({}, rtcp::SenderInfo{ntp(50, 0x8000), 0, 1, 1}), ntp(50, 0x8000)).kind,
              Outcome::Processed);
    const auto packets = report(ntp(52, 0x8000));
    ASSERT_EQ(packets.size(), 2u);  // RR and SDES: VoIP metrics are off
    const auto& rr = std::get<rtcp::ReceiverReport>(packets[0].body);
    ASSERT_EQ(rr.report_blocks.size(), 24u);
    const auto b = rtcp::ReportBlock::read(rr.report_blocks.data());
    EXPECT_EQ(b.ssrc, far_ssrc);
    EXPECT_EQ(b.extended_highest, 109u);
    EXPECT_EQ(b.cumulative_lost, 2);            // 10 expected (100..109), 8 received
    EXPECT_EQ(b.fraction_lost, 2 * 256 / 10);   // 51
    EXPECT_EQ(b.lsr, (50u << 16) | 0x8000);
    EXPECT_EQ(b.dlsr, 2u << 16);
    // The next interval starts from the priors: no new loss.
    send_rtp(3);
    const auto next = report(ntp(53));
    const auto b2 = rtcp::ReportBlock::read(std::get<rtcp::ReceiverReport>(next[0].body).report_blocks.data());
    EXPECT_EQ(b2.fraction_lost, 0);
    EXPECT_EQ(b2.cumulative_lost, 2);
}

// The block about the far end's stream counts what arrived against the sequence numbers it
// spans, from the stream's first packet on: runs of packets from `first`, each run after a
// gap of `skip` numbers, read by the report that follows them.
TEST(ReportingTheFarEnd, TheBlockCountsEveryPacketThatArrived) {
    struct Run {
        std::uint16_t skip;
        std::uint16_t count;
    };
    struct Case {
        const char* name;
        std::uint16_t first;
        std::vector<Run> runs;
        std::uint32_t extended_highest;
        std::int32_t cumulative_lost;
        std::uint8_t fraction_lost;
    };
    const Case cases[] = {
        {"a clean stream", 100, {{0, 50}}, 149, 0, 0},
        {"a stream that starts at 0", 0, {{0, 50}}, 49, 0, 0},
        {"a gap of three", 100, {{0, 20}, {3, 20}}, 142, 3, 3 * 256 / 43},
        {"a clean stream across the wrap", 65'520, {{0, 40}}, 65'536 + 23, 0, 0},
        {"a gap across the wrap", 65'530, {{0, 10}, {2, 10}}, 65'536 + 15, 2, 2 * 256 / 22},
        {"a wrap that starts at the last number", 65'535, {{0, 10}}, 65'536 + 8, 0, 0},
    };
    for (const Case& c : cases) {
        RtpSession session{config(), 0.5};
        std::uint16_t seq = c.first;
        std::uint32_t ts = 1000;
        std::uint64_t ms = 0;
        for (const Run& r : c.runs) {
            seq = static_cast<std::uint16_t>(seq + r.skip);
            for (std::uint16_t i = 0; i < r.count; ++i) {
                auto p = rtp_packet(seq++, ts);
                ts += 160;
                ms += 20;
                session.receive(p, far_rtp, at_ms(ms));
            }
        }
        Bytes buf(300);
        const auto r = session.build_report(buf, at_ms(ms), ntp(60), {}, 0.5);
        ASSERT_TRUE(r.has_value()) << c.name;
        const auto packets = rtcp::CompoundPacket::parse(std::span(buf).first(r->length));
        ASSERT_TRUE(packets.has_value()) << c.name;
        rtcp::PacketCursor cursor{std::span(buf).first(r->length)};
        const auto rr = rtcp::RtcpPacket::parse(*cursor.next());
        ASSERT_TRUE(rr && std::holds_alternative<rtcp::ReceiverReport>(rr->body)) << c.name;
        const auto& blocks = std::get<rtcp::ReceiverReport>(rr->body).report_blocks;
        ASSERT_EQ(blocks.size(), 24u) << c.name;
        const auto b = rtcp::ReportBlock::read(blocks.data());
        EXPECT_EQ(b.ssrc, far_ssrc) << c.name;
        EXPECT_EQ(b.extended_highest, c.extended_highest) << c.name;
        EXPECT_EQ(b.cumulative_lost, c.cumulative_lost) << c.name;
        EXPECT_EQ(b.fraction_lost, c.fraction_lost) << c.name;
    }
}

// A report due while the far end's stream is still on probation (its first packet in, as when
// a report that fell due before the answer leaves as the far end starts sending) says nothing
// about that stream; it used to give the packet that opened the probation as lost, and all of
// the interval's packets with it.
TEST_F(Reporting, AStreamOnProbationIsNotReportedOn) {
    const auto blocks_about = [](const std::vector<rtcp::RtcpPacket>& packets) {
        std::vector<rtcp::ReportBlock> out;
        if (packets.empty() || !std::holds_alternative<rtcp::ReceiverReport>(packets[0].body)) return out;
        const auto& bytes = std::get<rtcp::ReceiverReport>(packets[0].body).report_blocks;
        for (std::size_t at = 0; at + 24 <= bytes.size(); at += 24) out.push_back(rtcp::ReportBlock::read(&bytes[at]));
        return out;
    };
    send_rtp(1);
    EXPECT_TRUE(blocks_about(report(ntp(51))).empty());
    send_rtp(1);
    auto blocks = blocks_about(report(ntp(52)));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].extended_highest, 101u);
    EXPECT_EQ(blocks[0].cumulative_lost, 0);
    EXPECT_EQ(blocks[0].fraction_lost, 0);

    // The far end changes its SSRC: the third packet of the new one is followed and opens its
    // probation, and again the report waits for the next one.
    constexpr std::uint32_t next_ssrc = 0xCAFE0002;
    for (std::uint16_t i = 0; i < 3; ++i) {
        auto p = rtp_packet(static_cast<std::uint16_t>(5000 + i), ts += 160, next_ssrc);
        session.receive(p, far_rtp, at_ms(ms += 20));
    }
    EXPECT_TRUE(blocks_about(report(ntp(53))).empty());
    auto p = rtp_packet(5003, ts += 160, next_ssrc);
    session.receive(p, far_rtp, at_ms(ms += 20));
    blocks = blocks_about(report(ntp(54)));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].ssrc, next_ssrc);
    EXPECT_EQ(blocks[0].extended_highest, 5003u);
    EXPECT_EQ(blocks[0].cumulative_lost, 0);
    EXPECT_EQ(blocks[0].fraction_lost, 0);
}

TEST_F(Reporting, SenderReportTimestampAfterDaysDoesNotWrap) {
    // A 48 kHz stream anchored at the origin, reporting ten days on: the
    // nanosecond product passes 2^64 there.
    RtpFormat f;
    f.remote = far_rtp;
    f.clock_rate = 48000;
    f.jitter_buffer = {960, 100, 1, 2, 25};
    session.reformat(f);
    session.set_anchor(Instant{}, 5);
    const Bytes payload(10);
    ASSERT_TRUE(session.send(payload, 960, buf).has_value());
    ms = 10ull * 86'400'000 + 250;
    const auto packets = report(ntp(7));
    const auto& sr = std::get<rtcp::SenderReport>(packets[0].body);
    const std::uint64_t units = 10ull * 86'400 * 48000 + 12000;
    EXPECT_EQ(sr.rtp_timestamp, static_cast<std::uint32_t>(5 + units));
    EXPECT_EQ(sr.packet_count, 1u);
    EXPECT_EQ(sr.octet_count, 10u);
    // No RTP since: the next one is a receiver report.
    EXPECT_TRUE(std::holds_alternative<rtcp::ReceiverReport>(report(ntp(8))[0].body));
}

TEST_F(Reporting, ShortBufferChangesNothing) {
    send_rtp(3);
    Bytes small(20);
    const auto before = session.timer().next_due;
    const auto r = session.build_report(small, at_ms(ms), ntp(1), {}, 0.5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, wire::RtpError::Kind::NoRoom);
    EXPECT_EQ(session.timer().next_due, before);
    EXPECT_EQ(session.inbound().expected_prior, 0u);
}

TEST_F(Reporting, VoipMetricsTakeTheFarEndsBlockAndTheRoundTrip) {
    RtpConfig c = config();
    c.voip_metrics = true;
    RtpSession s(c, 0.5);
    for (std::uint16_t i = 0; i < 3; ++i) {
        auto p = rtp_packet(static_cast<std::uint16_t>(200 + i), 160u * i);
        s.receive(p, far_rtp, at_ms(20 * i));
    }
    rtcp_xr::VoipMetricsBlock far;
    far.ssrc = our_ssrc;
    far.end_system_delay_ms = 70;
    const rtcp::ReportBlock block{our_ssrc, 0, 0, 0, 1000u << 16, 0, 0};
    auto bytes = far_compound(std::span(&block, 1), {}, {}, rtcp_xr::XrPacketBuilder{far_ssrc, far});
    ASSERT_EQ(s.rtcp_receive(bytes, far_rtcp, at_ms(60), ntp(1000, 0x199A)).kind, Outcome::Processed);
    EXPECT_EQ(s.rtcp_figures().far_end_system_delay_ms, 70);
    emodel::EmodelInput g711;
    g711.codec_figures = true;
    g711.bpl = 25.1;
    const auto r = s.build_report(buf, at_ms(60), ntp(1001), g711, 0.5);
    ASSERT_TRUE(r.has_value());
    rtcp::PacketCursor cursor{std::span(buf).first(r->length)};
    cursor.next();
    cursor.next();
    const auto xr = std::get<rtcp::ExtendedReport>(rtcp::RtcpPacket::parse(*cursor.next())->body);
    const auto ours = rtcp_xr::XrPacket{xr.ssrc, xr.blocks}.voip_metrics();
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->round_trip_delay_ms, 100);  // 0x199A / 65536 s
    EXPECT_NE(ours->r_factor, 127);
}

TEST_F(Reporting, OriginIsTheMediaPeersAddress) {
    const SocketAddr stranger = socket_v4(203, 0, 113, 66, 4001);
    const SocketAddr other_port = socket_v4(192, 0, 2, 10, 5555);
    const rtcp::ReportBlock block{our_ssrc, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(take(far_compound(std::span(&block, 1)), ntp(9), stranger).kind, Outcome::WrongOrigin);
    EXPECT_FALSE(session.inbound().report_seen);
    EXPECT_FALSE(session.inbound().rtcp_origin);
    // The peer's address on another port: learned, then held to exactly.
    EXPECT_EQ(take(far_compound({}), ntp(9), other_port).kind, Outcome::Processed);
    EXPECT_EQ(session.inbound().rtcp_origin, other_port);
    EXPECT_EQ(take(far_compound({}), ntp(9), far_rtcp).kind, Outcome::WrongOrigin);
    // Malformed RTCP teaches nothing.
    session.relocate(far_rtp);
    Bytes junk = far_compound({});
    junk[0] = 0x40;
    EXPECT_EQ(take(junk, ntp(9), far_rtcp).kind, Outcome::Malformed);
    EXPECT_FALSE(session.inbound().rtcp_origin);
}

TEST_F(Reporting, ByeCountsOnceAndReconsidersBackwards) {
    send_rtp(2);
    ASSERT_EQ(session.timer().members, 2u);
    ASSERT_EQ(session.timer().senders, 1u);
    const auto due = session.rtcp_due(at_ms(ms), 0.5);  // previous members = 2
    ASSERT_FALSE(due.now);
    const Instant now = at_ms(ms);
    const Duration left = session.timer().next_due.since(now);
    const std::uint32_t twice[] = {far_ssrc, far_ssrc};
    const std::uint8_t reason[] = {'b', 'y', 'e'};
    // The outcome's reason is a view into the datagram, which is kept while it is read.
    Bytes compound = far_compound({}, {}, rtcp::GoodbyeBuilder{twice, reason});
    const auto out = session.rtcp_receive(compound, far_rtcp, at_ms(ms), ntp(3));
    EXPECT_EQ(out.kind, Outcome::Goodbye);
    ASSERT_TRUE(out.reason);
    EXPECT_EQ(Bytes(out.reason->begin(), out.reason->end()), Bytes(reason, reason + 3));
    EXPECT_EQ(session.timer().members, 1u);
    EXPECT_EQ(session.timer().senders, 0u);
    // Half the members: half the time left.
    EXPECT_NEAR(as_seconds(session.timer().next_due.since(now)), as_seconds(left) / 2, 1e-6);
    // A second BYE is still a goodbye but counts nothing.
    EXPECT_EQ(take(far_compound({}, {}, rtcp::GoodbyeBuilder{twice, {}}), ntp(3)).kind, Outcome::Goodbye);
    EXPECT_EQ(session.timer().members, 1u);
}

TEST_F(Reporting, LoneByeWithoutAReportIsAGoodbye) {
    send_rtp(2);
    // A BYE alone, and a BYE followed by the SDES: no report ahead of either.
    const std::uint8_t bye[] = {0x81, 203, 0, 2, 0xCA, 0xFE, 0x00, 0x01, 3, 'b', 'y', 'e'};
    const std::uint8_t sdes[] = {0x81, 202, 0, 2, 0xCA, 0xFE, 0x00, 0x01, 1, 2, 'p', 'e'};
    Bytes alone(std::begin(bye), std::end(bye));
    Bytes with_sdes = alone;
    with_sdes.insert(with_sdes.end(), std::begin(sdes), std::end(sdes));
    for (const Bytes& datagram : {alone, with_sdes}) {
        Bytes copy = datagram;  // the reason is a view into it
        const auto out = session.rtcp_receive(copy, far_rtcp, at_ms(ms), ntp(3));
        EXPECT_EQ(out.kind, Outcome::Goodbye) << datagram.size();
        ASSERT_TRUE(out.reason);
        EXPECT_EQ(std::string(out.reason->begin(), out.reason->end()), "bye");
    }
    EXPECT_EQ(session.timer().members, 1u);
    // Another source's BYE is read and ends nothing.
    Bytes other = alone;
    other[7] = 0x02;
    EXPECT_EQ(take(other, ntp(4)).kind, Outcome::Processed);
}

TEST_F(Reporting, ByeReasonLengthCountingItsNulIsReadWithTheReport) {
    send_rtp(2);
    const rtcp::ReportBlock block{our_ssrc, 0, 0, 0, 0, 0, 9};
    // "Goodbye" is 7 bytes; a length of 8 counts a NUL. Written without it the
    // reason fills its words exactly and the NUL is missing; written with the
    // packet padded, the NUL lies in the padding.
    auto with_bye = [&](std::initializer_list<std::uint8_t> bye) {
        Bytes b = far_compound(std::span(&block, 1));
        b.insert(b.end(), bye);
        return b;
    };
    struct Case {
        const char* name;
        Bytes datagram;
        Outcome kind;
    };
    const Case cases[] = {
        {"NUL counted, not sent",
         with_bye({0x81, 203, 0, 3, 0xCA, 0xFE, 0x00, 0x01, 8, 'G', 'o', 'o', 'd', 'b', 'y', 'e'}), Outcome::Goodbye},
        {"NUL counted, in the padding",
         with_bye({0xA1, 203, 0, 4, 0xCA, 0xFE, 0x00, 0x01, 8, 'G', 'o', 'o', 'd', 'b', 'y', 'e', 0, 0, 0, 4}),
         Outcome::Goodbye},
        {"NUL counted and sent",
         with_bye({0x81, 203, 0, 4, 0xCA, 0xFE, 0x00, 0x01, 8, 'G', 'o', 'o', 'd', 'b', 'y', 'e', 0, 0, 0, 0}),
         Outcome::Goodbye},
        {"two bytes past the packet",
         with_bye({0x81, 203, 0, 3, 0xCA, 0xFE, 0x00, 0x01, 9, 'G', 'o', 'o', 'd', 'b', 'y', 'e'}), Outcome::Malformed},
    };
    for (const Case& c : cases) {
        Bytes copy = c.datagram;  // the reason is a view into it
        const std::uint32_t reports = session.inbound().reports_received;
        const auto out = session.rtcp_receive(copy, far_rtcp, at_ms(ms), ntp(3));
        EXPECT_EQ(out.kind, c.kind) << c.name;
        if (c.kind != Outcome::Goodbye) {
            EXPECT_EQ(out.error.kind, PE::ByeReasonOverrun) << c.name;
            continue;
        }
        ASSERT_TRUE(out.reason) << c.name;
        EXPECT_EQ(std::string(out.reason->begin(), out.reason->end()), "Goodbye") << c.name;
        EXPECT_EQ(session.inbound().reports_received, reports + 1) << c.name;  // the report was read too
        EXPECT_EQ(session.inbound().reported_fraction_lost, 9) << c.name;
    }
}

TEST_F(Reporting, SendByeLeavesAndCountsLaterByesUp) {
    send_rtp(2);
    const std::uint8_t reason[] = {'h', 'u', 'n', 'g', ' ', 'u', 'p'};
    const auto n = session.send_bye(buf, at_ms(ms), reason, 0.5);
    ASSERT_TRUE(n.has_value());
    const auto parsed = rtcp::CompoundPacket::parse(std::span(buf).first(*n));
    ASSERT_TRUE(parsed.has_value());
    rtcp::PacketCursor cursor(parsed->bytes);
    cursor.next();
    cursor.next();
    const auto bye = std::get<rtcp::Goodbye>(rtcp::RtcpPacket::parse(*cursor.next())->body);
    EXPECT_EQ(rtcp::get32(bye.sources.data()), our_ssrc);
    EXPECT_TRUE(session.timer().leaving);
    const std::uint32_t theirs[] = {far_ssrc};
    take(far_compound({}, {}, rtcp::GoodbyeBuilder{theirs, {}}), ntp(3));
    EXPECT_EQ(session.timer().members, 3u);
}

TEST(RtcpAwaitingKeys, OriginFirstThenNotKeyed) {
    RtpSession s = RtpSession::awaiting(config(), endpoint::PendingSrtp{10, 0}, 0.5);
    Bytes bytes = far_compound({});
    EXPECT_EQ(s.rtcp_receive(bytes, socket_v4(203, 0, 113, 1, 1), Instant{}, 0).kind, Outcome::WrongOrigin);
    EXPECT_EQ(s.rtcp_receive(bytes, far_rtcp, Instant{}, 0).kind, Outcome::NotKeyed);
    Bytes buf(200);
    EXPECT_EQ(s.build_report(buf, Instant{}, 0, {}, 0.5).error().kind, wire::RtpError::Kind::NotKeyed);
    EXPECT_EQ(s.send_bye(buf, Instant{}, {}, 0.5).error().kind, wire::RtpError::Kind::NotKeyed);
}

// ---- a real peer ----

namespace {
Bytes data_file(const char* name) {
    Bytes out;
    std::string path = TEST_DATA_DIR;
    path.append("/rtcp/data/").append(name);
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::uint8_t chunk[512];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return out;
}
}  // namespace

// RTCP captured from baresip 1.0 answering a PCMU call: this end (SSRC
// 0x5EED0001) sent it sequence numbers 1000..1023 with 1007 missing.
TEST(RtcpFromBaresip, SenderReportIsTakenAndItsReducedSizeByeEndsTheStream) {
    constexpr std::uint32_t baresip_ssrc = 0x286205D2;
    const SocketAddr baresip = socket_v4(127, 0, 0, 1, 20418);
    RtpConfig c = config();
    c.remote = baresip;
    RtpSession s(c, 0.5);
    for (std::uint16_t i = 0; i < 2; ++i) {  // its RTP, so its SSRC is the remote one
        Bytes p = rtp_packet(i, 160u * i);
        p[8] = 0x28, p[9] = 0x62, p[10] = 0x05, p[11] = 0xD2;
        ASSERT_NE(s.receive(p, baresip, at_ms(20 * i)).kind, ReceiveOutcome::Kind::Malformed);
    }
    ASSERT_EQ(s.inbound().remote_ssrc, baresip_ssrc);

    Bytes sr = data_file("baresip_sr.bin");
    ASSERT_EQ(sr.size(), 80u);
    EXPECT_EQ(s.rtcp_receive(sr, socket_v4(127, 0, 0, 1, 20419), at_ms(5000), ntp(200)).kind, Outcome::Processed);
    EXPECT_EQ(s.inbound().rtcp_sender_ssrc, baresip_ssrc);
    EXPECT_TRUE(s.inbound().report_seen);
    EXPECT_EQ(s.inbound().reported_fraction_lost, 10);  // 1 of 24, × 256
    EXPECT_FALSE(s.inbound().round_trip);                // we had sent no SR: LSR 0
    EXPECT_TRUE(s.inbound().sender_report_seen);
    EXPECT_EQ(s.inbound().sender_report_ntp, 0xEECA7B979E371540ull);
    // Our next report answers its SR.
    Bytes buf(300);
    const auto r = s.build_report(buf, at_ms(5000), ntp(201), {}, 0.5);
    ASSERT_TRUE(r.has_value());
    const auto rr = std::get<rtcp::ReceiverReport>(rtcp::RtcpPacket::parse(std::span(buf).first(32))->body);
    const auto block = rtcp::ReportBlock::read(rr.report_blocks.data());
    EXPECT_EQ(block.ssrc, baresip_ssrc);
    EXPECT_EQ(block.lsr, 0x7B979E37u);
    EXPECT_EQ(block.dlsr, 1u << 16);

    // Its NAT ping (a lone APP packet) and its BYE (sent without a report
    // ahead of it) are reduced-size RTCP (RFC 5506), not compounds under
    // RFC 3550 A.2: both are read, and the BYE ends the stream.
    const SocketAddr baresip_rtcp = socket_v4(127, 0, 0, 1, 20419);
    Bytes ping = data_file("baresip_app_ping.bin");
    EXPECT_EQ(s.rtcp_receive(ping, baresip_rtcp, at_ms(5000), 0).kind, Outcome::Processed);
    EXPECT_EQ(s.timer().members, 2u);
    Bytes bye = data_file("baresip_bye.bin");
    const auto out = s.rtcp_receive(bye, baresip_rtcp, at_ms(6000), 0);
    EXPECT_EQ(out.kind, Outcome::Goodbye);
    ASSERT_TRUE(out.reason);
    EXPECT_EQ(std::string(out.reason->begin(), out.reason->end()), "Adjo");
    EXPECT_EQ(s.timer().members, 1u);
}

// ---- keyed streams ----

struct KeyedPair : ::testing::Test {
    static srtp::Security security(std::uint8_t local, std::uint8_t remote, srtp::Suite suite) {
        srtp::ProtectionParams p;
        p.suite = suite;
        const std::uint8_t key_l[16] = {local, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        const std::uint8_t key_r[16] = {remote, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        const std::uint8_t salt[14] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        return srtp::Security(p, srtp::Master(key_l, salt), p, srtp::Master(key_r, salt));
    }
    static RtpConfig side(std::uint32_t ssrc, const SocketAddr& remote) {
        RtpConfig c = config();
        c.ssrc = ssrc;
        c.remote = remote;
        return c;
    }
    const SocketAddr nat = socket_v4(198, 51, 100, 7, 61000);
    RtpSession us = RtpSession::protected_by(side(our_ssrc, far_rtp), security(0xA, 0xB, srtp::Suite::AesCm80), 0.5);
    RtpSession them = RtpSession::protected_by(side(far_ssrc, far_rtp), security(0xB, 0xA, srtp::Suite::AesCm80), 0.5);
    Bytes buf = Bytes(400);

    Bytes sealed_rtp() {
        const Bytes payload(160, 0xFF);
        const auto n = us.send(payload, 160, buf);
        EXPECT_TRUE(n.has_value());
        return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)));
    }
};

TEST_F(KeyedPair, ForgedPlainRunNeverLatchesAndAnAuthenticPacketLatchesAtOnce) {
    using RK = ReceiveOutcome::Kind;
    // A forger with no keys sends an in-sequence run from its own address.
    const SocketAddr attacker = socket_v4(203, 0, 113, 66, 5004);
    for (std::uint16_t i = 0; i < 5; ++i) {
        Bytes forged = rtp_packet(static_cast<std::uint16_t>(500 + i), 160u * i);
        forged.resize(forged.size() + 10);  // room for a tag it cannot compute
        EXPECT_EQ(them.receive(forged, attacker, at_ms(20 * i)).kind, RK::Unprotect) << i;
    }
    EXPECT_FALSE(them.expected_source());
    // The real peer behind NAT: its first authentic packet latches.
    Bytes first = sealed_rtp();
    EXPECT_EQ(them.receive(first, nat, at_ms(100)).kind, RK::Probation);
    ASSERT_TRUE(them.expected_source());
    EXPECT_EQ(*them.expected_source(), nat);
    Bytes second = sealed_rtp();
    EXPECT_EQ(them.receive(second, nat, at_ms(120)).kind, RK::Accepted);
    // A replay of an authentic packet from elsewhere changes nothing.
    Bytes replay = second;
    EXPECT_EQ(them.receive(replay, attacker, at_ms(130)).kind, RK::WrongSource);
}

TEST(RtcpKeyed, RekeyToAnotherSuiteResizesBothTrailers) {
    struct Case {
        srtp::Suite from;
        srtp::Suite to;
        std::size_t rtp_trailer;   // the new suite's tag
        std::size_t srtcp_room;    // index word and tag
    };
    const Case cases[] = {
        {srtp::Suite::AeadAes128Gcm, srtp::Suite::AesCm32, 4, 14},
        {srtp::Suite::AesCm80, srtp::Suite::AeadAes128Gcm, 16, 20},
    };
    auto master = [](srtp::Suite suite, std::uint8_t seed) {
        Bytes key(srtp::info(suite).key_length, seed);
        Bytes salt(srtp::info(suite).salt_length, static_cast<std::uint8_t>(seed + 1));
        return srtp::Master(key, salt);
    };
    auto params = [](srtp::Suite suite) {
        srtp::ProtectionParams p;
        p.suite = suite;
        return p;
    };
    for (const Case& c : cases) {
        RtpConfig ours = config();
        RtpConfig theirs = config();
        theirs.ssrc = far_ssrc;
        RtpSession us = RtpSession::protected_by(
            ours, srtp::Security(params(c.from), master(c.from, 1), params(c.from), master(c.from, 2)), 0.5);
        RtpSession them = RtpSession::protected_by(
            theirs, srtp::Security(params(c.from), master(c.from, 2), params(c.from), master(c.from, 1)), 0.5);
        us.rekey_local(params(c.to), master(c.to, 3), false);
        them.rekey_remote(params(c.to), master(c.to, 3), false);
        EXPECT_EQ(us.protection().trailer(), c.rtp_trailer);

        // RTP in a buffer of exactly the size the new suite needs.
        const Bytes payload(160, 0xFF);
        Bytes none;
        const auto rtp_needed = us.send(payload, 160, none);
        ASSERT_FALSE(rtp_needed.has_value());
        EXPECT_EQ(rtp_needed.error().first, 12 + payload.size() + c.rtp_trailer);
        Bytes rtp(rtp_needed.error().first);
        ASSERT_TRUE(us.send(payload, 160, rtp).has_value());
        EXPECT_NE(them.receive(rtp, far_rtp, at_ms(20)).kind, ReceiveOutcome::Kind::Unprotect);

        // SRTCP likewise: the room asked for is the new suite's, and it suffices.
        const auto rtcp_needed = us.build_report(none, at_ms(1000), ntp(10), {}, 0.5);
        ASSERT_FALSE(rtcp_needed.has_value());
        Bytes report(rtcp_needed.error().first);
        const auto written = us.build_report(report, at_ms(1000), ntp(10), {}, 0.5);
        ASSERT_TRUE(written.has_value()) << static_cast<int>(written.error().kind);
        EXPECT_EQ(written->length, report.size());
        // An SR with no block (28 bytes) and the SDES of a 3-byte CNAME (16), then the room.
        EXPECT_EQ(report.size(), 44u + c.srtcp_room);
        EXPECT_EQ(them.rtcp_receive(report, far_rtcp, at_ms(1001), ntp(10)).kind, Outcome::Processed);
    }
}

TEST_F(KeyedPair, ReportsTravelAsSrtcpAndAFlippedByteIsRefused) {
    Bytes rtp = sealed_rtp();
    them.receive(rtp, far_rtp, at_ms(20));
    const auto r = us.build_report(buf, at_ms(1000), ntp(10), {}, 0.5);
    ASSERT_TRUE(r.has_value());
    Bytes report(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->length));
    Bytes flipped = report;
    flipped[10] ^= 1;
    const auto bad = them.rtcp_receive(flipped, far_rtcp, at_ms(1001), ntp(10));
    EXPECT_EQ(bad.kind, Outcome::Unprotect);
    EXPECT_EQ(bad.srtp_error.kind, srtp::SrtpError::Kind::AuthenticationFailed);
    EXPECT_EQ(them.rtcp_receive(report, far_rtcp, at_ms(1001), ntp(10)).kind, Outcome::Processed);
    EXPECT_TRUE(them.inbound().sender_report_seen);
    // A BYE is sealed too; a buffer one byte short of the SRTCP trailer is refused.
    const auto needed = us.send_bye(buf, at_ms(1100), {}, 0.5);
    ASSERT_TRUE(needed.has_value());
    Bytes bye(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*needed));
    EXPECT_EQ(them.rtcp_receive(bye, far_rtcp, at_ms(1101), ntp(11)).kind, Outcome::Goodbye);
    Bytes small(*needed - 1);
    EXPECT_EQ(us.send_bye(small, at_ms(1200), {}, 0.5).error().kind, wire::RtpError::Kind::NoRoom);
}
