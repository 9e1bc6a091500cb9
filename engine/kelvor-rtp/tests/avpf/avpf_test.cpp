/*
 * Tests RTCP feedback from the inside out: NACK packing and writing, loss detection, early report
 * timing, the SDP attribute, and finally a whole RtpSession. Times and the random draw are passed
 * in as arguments, so results are exact and no test waits on a clock. The session tests depend on
 * step order, because each report changes what the next one may contain.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "../addr.hpp"
#include "kelvor-rtp/avpf/sdp.hpp"
#include "kelvor-rtp/avpf/session.hpp"
#include "kelvor-rtp/endpoint/rtp_session.hpp"
#include "kelvor-rtp/rtcp/builder.hpp"
#include "kelvor-rtp/xr/emodel.hpp"

using namespace kelvor::rtp;
using kelvor::Duration;
using kelvor::Instant;
using kelvor::SocketAddr;
using kelvor::rtp::test::socket_v4;
using avpf::NackEntry;
using Bytes = std::vector<std::uint8_t>;
using Outcome = endpoint::RtcpOutcome::Kind;

namespace {

// The raw NACK packets further down spell both values out byte by byte, so a change here has to be
// made there as well.
constexpr std::uint32_t far_ssrc = 0xCAFE0001;
constexpr std::uint32_t our_ssrc = 0x5EED0001;
const SocketAddr far_rtp = socket_v4(192, 0, 2, 10, 4000);

Instant at_ms(std::uint64_t ms) { return Instant{}.plus_nanos(ms * 1'000'000); }

// A state with generic NACK agreed, which arrivals need before they queue anything, and the first
// regular report set for 5 s.
avpf::FeedbackState nacking() {
    avpf::FeedbackState s;
    s.generic_nack = true;
    s.timer.t_rr = Duration{5, 0};
    s.timer.t_rr_next = Instant{5, 0};
    return s;
}

}  // namespace

// ---- NACK entries ----

TEST(GenericNack, PackingExampleAndBytes) {
    avpf::FeedbackState s = nacking();
    // The mask covers the 16 numbers after the base. From base 10, 11 is bit 0 and 13 is bit 2,
    // giving 0b101; 30 lies 20 past the base and so opens a second entry.
    for (std::uint16_t seq : {10, 11, 13, 30}) s.pending[s.pending_count++] = seq;
    s.pending[s.pending_count++] = 11;  // already covered
    const auto entries = s.take_nacks();
    ASSERT_EQ(entries.count, 2u);
    EXPECT_EQ(entries.items[0], (NackEntry{10, 0b101}));
    EXPECT_EQ(entries.items[1], (NackEntry{30, 0}));
    EXPECT_EQ(s.pending_count, 0u);
    s.sent(false, entries.view());
    // Two bases plus two mask bits make four packets; the repeated 11 adds nothing.
    EXPECT_EQ(s.counts.packets_nacked, 4u);
}

TEST(GenericNack, WriterBytesAndRefusals) {
    const NackEntry entries[] = {{10, 5}, {30, 0}};
    Bytes out(20);
    ASSERT_EQ(avpf::GenericNackBuilder({1, 2, entries}).write(out), 20u);
    // The length field counts 32-bit words minus one: 20 bytes are 5 words, hence 4. The two
    // source numbers follow, then a base and a mask for each entry.
    const Bytes want = {0x81, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 10, 0, 5, 0, 30, 0, 0};
    EXPECT_EQ(out, want);
    // One byte less than the packet needs.
    Bytes small(19);
    EXPECT_EQ(avpf::GenericNackBuilder({1, 2, entries}).write(small).error().kind, wire::RtpError::Kind::NoRoom);
    EXPECT_EQ(avpf::GenericNackBuilder({1, 2, {}}).write(out).error().kind, wire::RtpError::Kind::NoNackEntries);
}

TEST(FeedbackArrivals, GapsBecomeNacksWithinBounds) {
    struct Case {
        std::uint16_t first, second;
        std::size_t pending;
    };
    // A jump from 100 to 164 misses 63 packets and all are queued; a jump to 165 misses 64 and
    // none is. From 65535 to 1 only number 0 is missing, which checks the wrap.
    const Case cases[] = {{100, 102, 1}, {100, 164, 63}, {100, 165, 0}, {65535, 1, 1}, {100, 101, 0}};
    for (const Case& c : cases) {
        avpf::FeedbackState s = nacking();
        s.arrived(c.first, Instant{});
        s.arrived(c.second, Instant{});
        EXPECT_EQ(s.pending_count, c.pending) << c.first << "->" << c.second;
    }
    // Without generic NACK agreed nothing is asked for.
    avpf::FeedbackState off;
    off.arrived(1, Instant{});
    off.arrived(5, Instant{});
    EXPECT_EQ(off.pending_count, 0u);
}

TEST(FeedbackArrivals, PendingListIsBoundedAndLateArrivalsLeaveIt) {
    avpf::FeedbackState s = nacking();
    std::uint16_t seq = 0;
    s.arrived(seq, Instant{});
    for (int i = 0; i < 200; ++i) {  // a far end skipping every other packet
        seq = static_cast<std::uint16_t>(seq + 2);
        s.arrived(seq, Instant{});
        ASSERT_LE(s.pending_count, avpf::max_pending_nacks);
    }
    // The loop loses 200 odd numbers and 64 stay listed. 5 was the third one lost, so its removal
    // below also shows that newer losses do not push out the oldest entries.
    EXPECT_EQ(s.pending_count, 64u);
    s.arrived(5, Instant{});  // one of those pending, late
    EXPECT_EQ(s.pending_count, 63u);
    EXPECT_EQ(std::count(s.pending.begin(), s.pending.begin() + s.pending_count, 5), 0);
}

// ---- timing ----

TEST(AvpfTiming, EarlyReportOncePerRegularInterval) {
    // The last report was at 10 s and the next is due at 15 s. Sending early at 11 s uses up the
    // extra chance and moves the regular report to 20 s, so the average rate holds.
    avpf::AvpfTimer t;
    t.tp = Instant{10, 0};
    t.t_rr = Duration{5, 0};
    t.t_rr_next = Instant{15, 0};
    const auto first = t.feedback(Instant{11, 0}, std::nullopt, 0.0);
    EXPECT_EQ(first, (avpf::FeedbackVerdict{avpf::FeedbackVerdict::Kind::Early, Instant{11, 0}}));
    EXPECT_EQ(t.t_rr_next, (Instant{20, 0}));  // tp + 2 T_rr
    EXPECT_EQ(t.tp, (Instant{15, 0}));
    // Already scheduled: the same early time, or too late for a short deadline.
    EXPECT_EQ(t.feedback(Instant{10, 500'000'000}, std::nullopt, 0.0).at, (Instant{11, 0}));
    // The deadline ends at 10.6 s, before the early report already set for 11 s.
    EXPECT_EQ(t.feedback(Instant{10, 500'000'000}, Duration{0, 100'000'000}, 0.0).kind,
              avpf::FeedbackVerdict::Kind::TooLate);
    // Clearing t_ef ends the scheduled early report but does not give back the chance to send
    // another; regular() does that further down.
    t.t_ef.reset();
    // Spent: further feedback waits for the regular report.
    EXPECT_EQ(t.feedback(Instant{12, 0}, std::nullopt, 0.0),
              (avpf::FeedbackVerdict{avpf::FeedbackVerdict::Kind::AtRegular, Instant{20, 0}}));
    // Feedback that is useful only until 13 s cannot wait for the report at 20 s.
    EXPECT_EQ(t.feedback(Instant{12, 0}, Duration{1, 0}, 0.0).kind, avpf::FeedbackVerdict::Kind::TooLate);
    EXPECT_EQ(t.regular(false, Duration{5, 0}, 0.5), avpf::RegularVerdict::Send);
    EXPECT_TRUE(t.allow_early);
    EXPECT_EQ(t.t_rr_next, (Instant{25, 0}));
}

TEST(AvpfTiming, TrrIntervalSuppressesReportsTooSoon) {
    avpf::AvpfTimer t;
    t.trr_interval = Duration{4, 0};
    t.t_rr_next = Instant{1, 0};
    // r = 0.5: g = 4 s. Regular reports every 1 s: one in four goes out.
    std::vector<avpf::RegularVerdict> got;
    // The calls stand for reports at 1, 2, 3, 4 and 5 s. The third has feedback waiting, so it
    // goes out without metrics. It does not restart the 4 s interval: the one at 5 s is still
    // sent, 4 s after the first.
    for (int i = 0; i < 5; ++i) got.push_back(t.regular(i == 2, Duration{1, 0}, 0.5));
    using V = avpf::RegularVerdict;
    EXPECT_EQ(got, (std::vector<V>{V::Send, V::Suppress, V::SendWithoutMetrics, V::Suppress, V::Send}));
}

// ---- SDP words ----

TEST(RtcpFbAttribute, ParseTable) {
    using K = avpf::sdp::RtcpFb::Kind;
    struct Case {
        std::string_view value;
        bool ok;
        std::optional<std::uint8_t> pt;
        K kind;
        std::uint32_t ms;
    };
    // A wildcard parses to no payload type. 128 is beyond the seven-bit payload type range, and
    // 4294967296 is 2^32, one more than 32 bits can hold.
    const Case cases[] = {
        {"* nack", true, std::nullopt, K::Nack, 0},
        {"96 nack", true, 96, K::Nack, 0},
        {"96 trr-int 100", true, 96, K::TrrInt, 100},
        {"96 nack pli", false, {}, K::Nack, 0},
        {"96 ccm fir", false, {}, K::Nack, 0},
        {"128 nack", false, {}, K::Nack, 0},
        {"+9 nack", false, {}, K::Nack, 0},
        {" nack", false, {}, K::Nack, 0},
        {"96", false, {}, K::Nack, 0},
        {"* trr-int 4294967296", false, {}, K::Nack, 0},
        {"* trr-int", false, {}, K::Nack, 0},
    };
    for (const Case& c : cases) {
        const auto fb = avpf::sdp::RtcpFb::parse(c.value);
        ASSERT_EQ(fb.has_value(), c.ok) << c.value;
        if (!fb) continue;
        EXPECT_EQ(fb->payload.payload_type, c.pt) << c.value;
        EXPECT_EQ(fb->kind, c.kind) << c.value;
        EXPECT_EQ(fb->trr_ms, c.ms) << c.value;
        // Accepted values must also survive the way back to text unchanged.
        EXPECT_EQ(fb->to_attribute(), c.value);
    }
    EXPECT_EQ(avpf::sdp::profile_from_proto("rtp/savpf"), avpf::sdp::RtpProfile::Savpf);
    EXPECT_FALSE(avpf::sdp::profile_from_proto("UDP/TLS/RTP/SAVPF"));
}

TEST(RtcpFbAttribute, SpecificTrrIntBeatsTheWildcard) {
    // The words are merged by kind. 96 has its own interval, 0 falls back to the wildcard's 200
    // ms, and 97 combines that wildcard interval with its own nack.
    const std::string_view values[] = {"* trr-int 200", "96 trr-int 100", "97 nack"};
    EXPECT_EQ(avpf::sdp::Feedback::of(values, 96), (avpf::sdp::Feedback{Duration{0, 100'000'000}, false}));
    EXPECT_EQ(avpf::sdp::Feedback::of(values, 0), (avpf::sdp::Feedback{Duration{0, 200'000'000}, false}));
    EXPECT_EQ(avpf::sdp::Feedback::of(values, 97), (avpf::sdp::Feedback{Duration{0, 200'000'000}, true}));
}

// ---- on a stream ----

namespace {

RtpConfig config() {
    RtpConfig c;
    c.remote = far_rtp;
    c.accepted_payload_types.insert(0);
    c.cname = {'k', 'v', '1'};
    c.rtcp_bandwidth = 500.0;
    c.ssrc = our_ssrc;
    // This is why regular compounds below contain a packet of type 207.
    c.voip_metrics = true;
    c.jitter_buffer = {160, 100, 1, 2, 25};
    return c;
}

Bytes rtp_packet(std::uint16_t seq) {
    const Bytes payload(160, 0xFF);
    PacketBuilder b;
    b.payload = payload;
    b.sequence = seq;
    // The timestamp advances by the 160 payload bytes per sequence number, so a skipped packet
    // leaves a matching gap in media time.
    b.timestamp = 160u * seq;
    b.ssrc = far_ssrc;
    Bytes out(b.encoded_len());
    b.write(out);
    return out;
}

}  // namespace

// Drives one session by hand: arrive() plays the far end at a chosen millisecond, buf receives the
// reports the session writes, and types() walks such a report and collects the second byte of each
// packet's header.
struct Feedback : ::testing::Test {
    RtpSession session{config(), 0.5};
    Bytes buf = Bytes(400);
    emodel::EmodelInput g711{true, 0.0, 25.1};

    void arrive(std::uint16_t seq, std::uint64_t ms) {
        auto p = rtp_packet(seq);
        session.receive(p, far_rtp, at_ms(ms));
    }
    // The packet types of what went out.
    std::vector<std::uint8_t> types(std::size_t length) {
        std::vector<std::uint8_t> out;
        rtcp::PacketCursor c{std::span(buf).first(length)};
        while (auto p = c.next()) out.push_back((*p)[1]);
        return out;
    }
};

TEST_F(Feedback, LossSendsAnEarlyCompoundThenLoneNacks) {
    session.use_feedback({true, Duration{}, true}, at_ms(0), 0.5);
    EXPECT_TRUE(session.timer().avpf);
    arrive(10, 20);
    arrive(11, 40);  // validated
    arrive(14, 60);  // 12 and 13 lost
    ASSERT_EQ(session.feedback()->pending_count, 2u);
    const auto due = session.rtcp_due(at_ms(60), 0.5);
    ASSERT_TRUE(due.now);
    EXPECT_TRUE(due.early);
    // Expected are a receiver report (201), since this session has sent no media, then the source
    // description (202) and the NACK (205).
    auto r = session.build_report(buf, at_ms(60), 1ull << 40, g711, 0.5);
    ASSERT_TRUE(r.has_value());
    // No compound has gone out yet: the NACK rides on one, without VoIP Metrics.
    EXPECT_EQ(types(r->length), (std::vector<std::uint8_t>{201, 202, 205}));
    EXPECT_EQ(session.feedback()->counts.early_packets, 1u);
    EXPECT_EQ(session.feedback()->counts.packets_nacked, 2u);
    // A second early report must wait for the regular one.
    arrive(17, 80);
    // 15 and 16 are now missing, but the early chance was spent at 60 ms, so their NACK travels in
    // the regular compound.
    EXPECT_FALSE(session.rtcp_due(at_ms(80), 0.5).early);
    const Instant regular = session.feedback()->timer.t_rr_next;
    ASSERT_TRUE(session.rtcp_due(regular, 0.5).now);
    r = session.build_report(buf, regular, 1ull << 41, g711, 0.5);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(types(r->length), (std::vector<std::uint8_t>{201, 202, 207, 205}));
    // After a compound, reduced size agreed: a later early report is a lone NACK.
    arrive(20, 100);
    ASSERT_TRUE(session.rtcp_due(at_ms(100), 0.5).early);
    r = session.build_report(buf, at_ms(100), 1ull << 42, g711, 0.5);
    ASSERT_TRUE(r.has_value());
    // 12 bytes of header and source numbers plus one 4-byte entry: 18 and 19 fit in a single base
    // and mask.
    EXPECT_EQ(r->length, 16u);
    EXPECT_EQ(types(r->length), (std::vector<std::uint8_t>{205}));
    // Offset 8 holds the source the NACK is about, which is the far end's stream and not ours.
    EXPECT_EQ(rtcp::get32(buf.data() + 8), far_ssrc);
    EXPECT_EQ(session.feedback()->counts.reduced_size_packets, 1u);
    // One NACK each in the early compound, the regular compound and the lone packet.
    EXPECT_EQ(session.feedback()->counts.nacks_sent, 3u);
}

TEST_F(Feedback, ReceivedNacksAreCountedAndReducedSizeNeedsAgreement) {
    // Names our_ssrc as the media source and carries base 10 with mask 5, which asks for 10, 11
    // and 13. The second packet differs only in naming source 9.
    const Bytes nack = {0x81, 205, 0, 3, 0xCA, 0xFE, 0, 1, 0x5E, 0xED, 0, 1, 0, 10, 0, 5};
    const Bytes other_source = {0x81, 205, 0, 3, 0xCA, 0xFE, 0, 1, 0, 0, 0, 9, 0, 10, 0, 5};
    session.use_feedback({true, Duration{}, false}, at_ms(0), 0.5);
    Bytes copy = nack;
    // Read (a lone BYE must be), but its feedback is not taken without agreement.
    EXPECT_EQ(session.rtcp_receive(copy, far_rtp, at_ms(1), 0).kind, Outcome::Processed);
    EXPECT_EQ(session.feedback()->counts.nacks_received, 0u);
    session.use_feedback({true, Duration{}, true}, at_ms(0), 0.5);
    EXPECT_EQ(session.rtcp_receive(copy, far_rtp, at_ms(1), 0).kind, Outcome::FeedbackOnly);
    copy = other_source;
    EXPECT_EQ(session.rtcp_receive(copy, far_rtp, at_ms(1), 0).kind, Outcome::FeedbackOnly);
    // Both packets were accepted as feedback, but only the one about our own source is counted,
    // with its three sequence numbers.
    EXPECT_EQ(session.feedback()->counts.nacks_received, 1u);
    EXPECT_EQ(session.feedback()->counts.packets_asked_for, 3u);
    copy = nack;
    // The same bytes from another address are turned away before they can touch the counters.
    EXPECT_EQ(session.rtcp_receive(copy, socket_v4(203, 0, 113, 5, 4001), at_ms(1), 0).kind, Outcome::WrongOrigin);
    EXPECT_EQ(session.feedback()->counts.nacks_received, 1u);
}

TEST_F(Feedback, ShortBufferKeepsTheNacks) {
    session.use_feedback({true, Duration{}, false}, at_ms(0), 0.5);
    arrive(10, 20);
    arrive(11, 40);
    arrive(13, 60);
    ASSERT_TRUE(session.rtcp_due(at_ms(60), 0.5).early);
    Bytes small(30);
    ASSERT_FALSE(session.build_report(small, at_ms(60), 0, g711, 0.5).has_value());
    // A failed build must not consume anything: the request for 12 stays pending and the early
    // time stays set, so the retry with the larger buffer succeeds.
    EXPECT_EQ(session.feedback()->pending_count, 1u);
    EXPECT_TRUE(session.feedback()->timer.t_ef);
    ASSERT_TRUE(session.rtcp_due(at_ms(60), 0.5).early);
    EXPECT_TRUE(session.build_report(buf, at_ms(60), 0, g711, 0.5).has_value());
}
