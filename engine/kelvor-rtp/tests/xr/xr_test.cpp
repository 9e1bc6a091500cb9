#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "../addr.hpp"
#include "kelvor-rtp/endpoint/rtp_session.hpp"
#include "kelvor-rtp/xr/emodel.hpp"
#include "kelvor-rtp/xr/rtcp_xr.hpp"

using namespace kelvor::rtp;
using kelvor::Duration;
using kelvor::Instant;
using kelvor::SocketAddr;
using emodel::EmodelInput;
using emodel::Scores;
using rtcp_xr::JitterBufferAdaptive;
using rtcp_xr::PacketLossConcealment;
using rtcp_xr::RtcpFigures;
using rtcp_xr::VoipMetricsBlock;
using rtcp_xr::XrPacket;
using rtcp_xr::XrPacketBuilder;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every field a different value, so a swapped or shifted field shows.
VoipMetricsBlock sample_block() {
    VoipMetricsBlock b;
    b.ssrc = 0xCAFE0001;
    b.loss_rate = 0x11;
    b.discard_rate = 0x22;
    b.burst_density = 0x33;
    b.gap_density = 0x44;
    b.burst_duration_ms = 0x0102;
    b.gap_duration_ms = 0x0304;
    b.round_trip_delay_ms = 0x0506;
    b.end_system_delay_ms = 0x0708;
    b.signal_level_dbm0 = -20;
    b.noise_level_dbm0 = -70;
    b.rerl_db = 127;
    b.gmin = 16;
    b.r_factor = 93;
    b.ext_r_factor = 127;
    b.mos_lq = 44;
    b.mos_cq = 43;
    b.rx_config = {PacketLossConcealment::Standard, JitterBufferAdaptive::NonAdaptive, 0x9};
    b.jb_nominal_ms = 0x0A0B;
    b.jb_maximum_ms = 0x0C0D;
    b.jb_abs_max_ms = 0x0E0F;
    return b;
}

// sample_block() in an XR packet from SSRC 0x5EED0001, laid out field by field
// as RFC 3611 section 4.7 draws it.
const Bytes sample_packet = {
    0x80, 207,  0x00, 0x0A,  // V=2, XR, length 10
    0x5E, 0xED, 0x00, 0x01,  // sender SSRC
    7,    0x00, 0x00, 0x08,  // BT=7, reserved, block length 8
    0xCA, 0xFE, 0x00, 0x01,  // SSRC of source
    0x11, 0x22, 0x33, 0x44,  // loss rate, discard rate, burst density, gap density
    0x01, 0x02, 0x03, 0x04,  // burst duration, gap duration
    0x05, 0x06, 0x07, 0x08,  // round trip delay, end system delay
    0xEC, 0xBA, 0x7F, 0x10,  // signal level -20, noise level -70, RERL, Gmin
    93,   127,  44,   43,    // R factor, ext. R factor, MOS-LQ, MOS-CQ
    0xE9, 0x00, 0x0A, 0x0B,  // RX config (PLC 3, JBA 2, rate 9), reserved, JB nominal
    0x0C, 0x0D, 0x0E, 0x0F,  // JB maximum, JB abs max
};

TEST(XrPacketBuilder, WritesTheVoipMetricsPacketByteForByte) {
    const XrPacketBuilder builder{0x5EED0001, sample_block()};
    Bytes out(60, 0xAA);
    const auto n = builder.write(out);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 44u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 44), sample_packet);
    EXPECT_EQ(out[44], 0xAA);

    // And the empty form: header only.
    Bytes empty(8);
    const XrPacketBuilder header_only{0x5EED0001, std::nullopt};
    EXPECT_EQ(header_only.write(empty).value_or(0), 8u);
    EXPECT_EQ(empty, (Bytes{0x80, 207, 0, 1, 0x5E, 0xED, 0, 1}));
}

TEST(XrPacketBuilder, ShortBufferWritesNothing) {
    for (const auto& [block, room] : {std::pair{std::optional(sample_block()), std::size_t{43}},
                                      std::pair{std::optional<VoipMetricsBlock>{}, std::size_t{7}}}) {
        Bytes out(room, 0xAA);
        const std::size_t needed = block ? 44 : 8;
        const XrPacketBuilder builder{1, block};
        EXPECT_EQ(builder.write(out), std::unexpected(wire::RtpError::no_room(needed, room)));
        EXPECT_EQ(out, Bytes(room, 0xAA));
    }
}

// ---- reading ----

Bytes block_bytes(std::uint8_t type, std::uint16_t words, std::uint8_t fill = 0) {
    Bytes b{type, 0, static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words)};
    b.resize(4 + std::size_t{words} * 4, fill);
    return b;
}

Bytes sample_blocks() { return Bytes(sample_packet.begin() + 8, sample_packet.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct ReadCase {
    const char* name;
    Bytes blocks;
    bool found;
};

// A case prints as its name, so the test's listed name stays the same from build to build.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

const ReadCase read_cases[] = {
    {"alone", sample_blocks(), true},
    {"after_other_blocks", cat({block_bytes(4, 2), block_bytes(5, 0), sample_blocks()}), true},
    {"longer_than_eight_words", [] {
         Bytes b = sample_blocks();
         b[3] = 9;
         b.insert(b.end(), 4, 0);
         return b;
     }(), true},
    {"trailing_bytes_after", cat({sample_blocks(), Bytes{1, 2, 3}}), true},
    {"empty", {}, false},
    {"under_a_header", Bytes{7, 0, 0}, false},
    {"other_types_only", cat({block_bytes(4, 2), block_bytes(6, 3)}), false},
    {"earlier_block_runs_past", cat({Bytes{4, 0, 0, 200}, sample_blocks()}), false},
    {"own_length_runs_past", [] {
         Bytes b = sample_blocks();
         b.resize(b.size() - 4);
         return b;
     }(), false},
    {"first_one_too_short", cat({block_bytes(7, 7, 0x55), sample_blocks()}), false},
};

class XrRead : public testing::TestWithParam<ReadCase> {};

TEST_P(XrRead, FindsTheFirstVoipMetricsBlock) {
    const Bytes& blocks = GetParam().blocks;
    const auto got = XrPacket{0x5EED0001, blocks}.voip_metrics();
    if (GetParam().found) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, sample_block());
    } else {
        EXPECT_FALSE(got.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, XrRead, testing::ValuesIn(read_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- E-model ----

constexpr EmodelInput g711(double ppl, std::uint32_t ta_ms) { return {true, 0.0, 25.1, ppl, 1.0, ta_ms}; }

struct EmodelCase {
    const char* name;
    EmodelInput input;
    Scores expected;
};

// R and MOS worked through G.107's simplified formulas by hand.
const EmodelCase emodel_cases[] = {
    {"g711_clean", g711(0, 50), {93, 127, 44, 44}},
    {"g711_clean_at_100ms", g711(0, 100), {93, 127, 44, 44}},
    // X = log2 3, Idd = 14.76: only the conversational score drops.
    {"g711_300ms_delay", g711(0, 300), {78, 127, 44, 40}},
    // Ie,eff = 95 x 5 / (5 + 25.1) = 15.78.
    {"g711_5_percent_loss", g711(5, 0), {77, 127, 39, 39}},
    {"g711_loss_over_100_percent_is_100", g711(250, 0), {17, 127, 12, 12}},
    {"g711_hopeless", g711(100, 4000), {0, 127, 12, 10}},
    {"no_codec_figures", {false, 0.0, 25.1, 0, 1.0, 50}, {127, 127, 127, 127}},
};

TEST(Emodel, Table) {
    for (const EmodelCase& c : emodel_cases) EXPECT_EQ(emodel::evaluate(c.input), c.expected) << c.name;
}

}  // namespace

// ---- the stream's own block ----

namespace {

const SocketAddr far_end = kelvor::rtp::test::socket_v4(192, 0, 2, 10, 4000);

RtpConfig stream_config() {
    RtpConfig c;
    c.remote = far_end;
    c.accepted_payload_types.insert(0);
    c.cname = {'k'};
    c.rtcp_bandwidth = 500.0;
    c.ssrc = 0x5EED0001;
    c.clock_rate = 8000;
    c.jitter_buffer = {160, 100, 1, 2, 25};
    c.voip_metrics = true;
    return c;
}

constexpr EmodelInput g711_figures{true, 0.0, 25.1, 0.0, 1.0, 0};
constexpr EmodelInput opus_figures{};

// A far end sending 20 ms PCMU frames on time, played out one frame per
// 20 ms; the listed sequence offsets never arrive.
void run(RtpSession& s, int packets, std::initializer_list<int> dropped = {}) {
    const Bytes payload(160, 0xFF);
    for (int i = 0; i < packets; ++i) {
        const Instant at = Instant{}.plus_nanos(std::uint64_t(i) * 20'000'000);
        if (std::find(dropped.begin(), dropped.end(), i) == dropped.end()) {
            PacketBuilder b;
            b.payload = payload;
            b.sequence = static_cast<std::uint16_t>(1000 + i);
            b.timestamp = 5000 + 160u * i;
            b.ssrc = 0xCAFE0001;
            Bytes d(b.encoded_len());
            ASSERT_TRUE(b.write(d).has_value());
            s.receive(d, far_end, at);
        }
        s.pull(false);
    }
}

}  // namespace

TEST(VoipMetrics, NoneBeforeTheFarEndIsKnown) {
    const RtpSession s(stream_config(), 0.5);
    EXPECT_FALSE(s.voip_metrics(g711_figures, {}).has_value());
}

TEST(VoipMetrics, CleanG711CallScores93And44) {
    RtpSession s(stream_config(), 0.5);
    run(s, 200);
    const Duration target = s.quality().target_delay;
    const auto b = s.voip_metrics(g711_figures, {Duration{0, 40'000'000}, 60});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->ssrc, 0xCAFE0001u);
    EXPECT_EQ(b->loss_rate, 0);
    EXPECT_EQ(b->discard_rate, 0);
    EXPECT_EQ(b->burst_density, 0);
    EXPECT_EQ(b->gap_density, 0);
    EXPECT_EQ(b->burst_duration_ms, 0);
    EXPECT_EQ(b->round_trip_delay_ms, 40);
    EXPECT_EQ(b->end_system_delay_ms, b->jb_nominal_ms + 20);
    EXPECT_EQ(b->jb_abs_max_ms, 500);  // 25 frames of 20 ms
    EXPECT_EQ(b->gmin, 16);
    EXPECT_EQ((std::array{b->signal_level_dbm0, b->noise_level_dbm0}), (std::array<std::int8_t, 2>{127, 127}));
    EXPECT_EQ(b->rerl_db, 127);
    EXPECT_EQ(b->rx_config, (rtcp_xr::RxConfig{PacketLossConcealment::Unspecified, JitterBufferAdaptive::Adaptive, 0}));
    EXPECT_EQ((Scores{b->r_factor, b->ext_r_factor, b->mos_lq, b->mos_cq}), (Scores{93, 127, 44, 44}));
    // The buffer settled at one frame: 20 ms target, plus one frame of end-system delay.
    EXPECT_EQ(target, (Duration{0, 20'000'000}));
    EXPECT_EQ(b->jb_nominal_ms, 20);
    EXPECT_EQ(b->jb_maximum_ms, 20);
    EXPECT_EQ(b->end_system_delay_ms, 40);
    // No burst yet and the last loss state is a gap: the whole resolved period.
    EXPECT_EQ(b->gap_duration_ms, 20 * s.inbound().jitter_buffer.burst_gap().resolved);

    const auto other = s.voip_metrics(opus_figures, {});
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ((Scores{other->r_factor, other->ext_r_factor, other->mos_lq, other->mos_cq}),
              (Scores{127, 127, 127, 127}));
    EXPECT_EQ(other->round_trip_delay_ms, 0);
}

struct LossCase {
    const char* name;
    std::initializer_list<int> dropped;
    std::uint8_t loss_rate, burst_density, gap_density;
    std::uint16_t burst_duration_ms, gap_duration_ms;
    Scores scores;
};

// 200 frames of 20 ms; the block's figures worked out by hand from the
// RFC 3611 A.2 counters each pattern leaves.
const LossCase loss_cases[] = {
    // One loss in a long gap: no burst has ended, so the gap is the whole
    // resolved period (199 frames: the first one, held through probation,
    // plays too); 1/199 and 1/100 of 256.
    {"one_isolated_loss", {100}, 1, 0, 2, 0, 3980, {92, 127, 44, 44}},
    // c11 89, c13 1, c14 1, c22 6, c23 2, c33 3: p23 1/4, p32 1/3, gap
    // 20 x 91 ms, burst 20 x 105 ms minus the gap.
    // Losses close together near the end open a burst that has not ended
    // (c13 0, `lost` 3): burst and gap durations both 0.
    {"a_burst_still_open", {185, 186, 188}, 3, 0, 1, 0, 0, {89, 127, 43, 43}},
    // The buffer is back down to one frame well before the end, so all 200
    // frames are resolved: 7/200 of 256.
    {"a_burst_that_ended", {60, 61, 62, 70, 100, 101, 103}, 8, 109, 2, 280, 1820, {83, 127, 41, 41}},
};

TEST(VoipMetrics, LossShapesTheBlock) {
    for (const LossCase& c : loss_cases) {
        RtpSession s(stream_config(), 0.5);
        run(s, 200, c.dropped);
        const auto b = s.voip_metrics(g711_figures, {});
        ASSERT_TRUE(b.has_value()) << c.name;
        EXPECT_EQ(b->loss_rate, c.loss_rate) << c.name;
        EXPECT_EQ(b->discard_rate, 0) << c.name;
        EXPECT_EQ(b->burst_density, c.burst_density) << c.name;
        EXPECT_EQ(b->gap_density, c.gap_density) << c.name;
        EXPECT_EQ(b->burst_duration_ms, c.burst_duration_ms) << c.name;
        EXPECT_EQ(b->gap_duration_ms, c.gap_duration_ms) << c.name;
        EXPECT_EQ((Scores{b->r_factor, b->ext_r_factor, b->mos_lq, b->mos_cq}), c.scores) << c.name;
    }
}
