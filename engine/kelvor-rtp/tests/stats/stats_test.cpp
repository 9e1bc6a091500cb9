/*
 * Checks the figures a session reports about a call, plus two small helpers. One test fills a
 * statistics object by hand and scores it; another drives a session with three packets each way
 * and reads its snapshots at a chosen instant. The last two compare the random CNAME and the media
 * clock conversion with values worked out beforehand. Time is always passed in, so no result
 * depends on the real clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../addr.hpp"
#include "kelvor-rtp/endpoint/cname.hpp"
#include "kelvor-rtp/endpoint/rtp_session.hpp"
#include "kelvor-rtp/stats/stream_statistics.hpp"

using namespace kelvor::rtp;
using kelvor::Duration;
using kelvor::Instant;
using kelvor::rtp::test::socket_v4;
using stats::StreamStatistics;

TEST(StreamScore, Table) {
    struct Case {
        float loss_rate;
        std::optional<Duration> round_trip;
        Duration delay;
        float score;
    };
    // The rows fit a score set by its worst term, not by a sum: 100 ms of delay alone gives 80,
    // yet adding a 400 ms round trip gives 50. An absent round trip costs nothing, as the 100 row
    // shows.
    const Case cases[] = {
        {0.10f, std::nullopt, Duration::from_millis(60), 50.0f},
        {0.0f, Duration::from_millis(400), Duration::from_millis(100), 50.0f},
        {0.0f, Duration{1, 0}, Duration::from_millis(100), 0.0f},
        {0.0f, std::nullopt, Duration::from_millis(250), 50.0f},
        {0.0f, std::nullopt, Duration{}, 100.0f},
        {0.5f, std::nullopt, Duration{}, 0.0f},
        {std::nanf(""), std::nullopt, Duration::from_millis(100), 80.0f},  // a term that is not a number is passed over
    };
    for (const Case& c : cases) {
        StreamStatistics s;
        s.quality.loss_rate = c.loss_rate;
        s.round_trip = c.round_trip;
        s.quality.delay = c.delay;
        EXPECT_NEAR(s.score(), c.score, 1e-3) << c.loss_rate;
    }
}

TEST(StreamStatisticsGathering, CountsSilenceFeedbackAndScoresOnlyG711) {
    RtpConfig c;
    c.remote = socket_v4(192, 0, 2, 10, 4000);
    c.accepted_payload_types.insert(0);
    c.cname = {'k'};
    c.rtcp_bandwidth = 500.0;
    c.ssrc = 1;
    c.jitter_buffer = {160, 100, 1, 2, 25};
    RtpSession s(c, 0.5);
    const std::vector<std::uint8_t> payload(160, 0xFF);
    std::vector<std::uint8_t> buf(300);
    for (std::uint16_t i = 0; i < 3; ++i) {
        PacketBuilder b;
        b.payload = payload;
        b.sequence = static_cast<std::uint16_t>(50 + i);
        // 160 units per packet match the 20 ms arrival spacing at 8000 Hz.
        b.timestamp = 160u * i;
        b.ssrc = 9;
        std::vector<std::uint8_t> p(b.encoded_len());
        b.write(p);
        s.receive(p, c.remote, Instant{}.plus_nanos(20'000'000ull * i));
        ASSERT_TRUE(s.send(payload, 160, buf).has_value());
    }
    // The last packet arrived at 40 ms, so this instant leaves exactly 3 s of silence.
    const Instant later{3, 40'000'000};
    const StreamStatistics g711 = s.statistics(later, stats::g711_figures);
    EXPECT_EQ(g711.silent_for, (Duration{3, 0}));
    EXPECT_EQ(g711.packets_sent, 3u);
    // Three payloads of 160 bytes; the RTP headers are not counted.
    EXPECT_EQ(g711.octets_sent, 480u);
    EXPECT_EQ(g711.quality.received, s.quality().received);
    EXPECT_FALSE(g711.feedback);
    ASSERT_TRUE(g711.voip_metrics);
    EXPECT_NE(g711.voip_metrics->r_factor, 127);
    EXPECT_NE(g711.voip_metrics->mos_lq, 127);
    // A default input carries no codec figures, so the ratings read 127, the RTCP XR value for
    // unavailable.
    const StreamStatistics other = s.statistics(later, emodel::EmodelInput{});
    ASSERT_TRUE(other.voip_metrics);
    EXPECT_EQ(other.voip_metrics->r_factor, 127);
    EXPECT_EQ(other.voip_metrics->mos_cq, 127);

    s.use_feedback({true, Duration::from_millis(100), false}, later, 0.5);
    const StreamStatistics fb = s.statistics(later, stats::g711_figures);
    EXPECT_EQ(fb.feedback, (avpf::Negotiated{true, Duration::from_millis(100), false}));
}

TEST(CallCname, DrawnAfreshAndNamingNoHost) {
    const std::uint8_t a[12] = {0xFB, 0xEF, 0xBE, 0, 0, 0, 1, 2, 3, 0x49, 0x96, 0x02};
    std::uint8_t b[12] = {};
    b[11] = 1;
    const auto first = endpoint::random_cname(std::span<const std::uint8_t, 12>(a));
    // This is plain base64: 12 bytes are 96 bits, hence 16 characters and no padding. FB EF BE
    // splits into four sixes of 62, each '+'.
    EXPECT_EQ(std::string(first.begin(), first.end()), "++++AAAAAQIDSZYC");
    const auto second = endpoint::random_cname(std::span<const std::uint8_t, 12>(b));
    EXPECT_EQ(second.size(), 16u);
    EXPECT_NE(first, second);
    EXPECT_EQ(std::find(second.begin(), second.end(), '@'), second.end());
}

TEST(MediaClock, DaysLongCallsDoNotWrap) {
    // Nanoseconds times a 48 kHz clock pass 2^64 after about four days.
    const Instant ten_days{10ull * 86'400, 500'000'000};
    // The half second adds 24000 units. Only the final count is reduced to 32 bits, as RTP
    // timestamps are; the steps before it must keep full precision.
    EXPECT_EQ(clock_units(ten_days, 48000), static_cast<std::uint32_t>(10ull * 86'400 * 48000 + 24000));
}
