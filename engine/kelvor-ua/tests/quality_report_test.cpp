// The call-term quality report body: its lines, number forms and time stamps.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-rtp/xr/rtcp_xr.hpp"
#include "kelvor-ua/event.hpp"
#include "kelvor-ua/quality_report.hpp"

namespace kelvor::ua::quality_report {
namespace {

using testing::v4;

// Bob is the From party and Alice the To party in both tests that use this. Which of them becomes
// LocalID depends on the second argument of body(): false makes Bob local, true makes Alice local,
// while OrigID stays with the From party.
CallIdentity identity(std::string call_id = "abc@host") {
    CallIdentity c;
    c.call_id = std::move(call_id);
    c.from_uri = "sip:bob@example.org";
    c.to_uri = "sip:alice@example.org";
    return c;
}

CallQuality measured() {
    CallQuality q;
    // One nanosecond short of the next second, yet the expected START ends in 20Z: the fraction is
    // dropped, not rounded.
    q.start = {1700000000, 999'999'999};
    q.stop = {1700000125, 0};
    q.local = v4(192, 0, 2, 10, 40000);
    q.remote = v4(198, 51, 100, 7, 50000);
    q.local_ssrc = 0x0000BEEF;
    q.remote_ssrc = 0x12345678;
    q.payload_type = 0;
    q.payload_description = "PCMU";
    q.sample_rate = 8000;
    ReportMetrics& m = q.local_metrics;
    m.jb_adaptivity = 3;
    m.jb_rate = 0;
    m.jb_nominal = 40;
    m.jb_maximum = 80;
    m.jb_abs_maximum = 200;
    // Rates and densities are fractions of 256, chosen here so the printed percentages show
    // truncation: 1 gives 0.39 and prints 0.3, 128 gives 50.0, 255 gives 99.6.
    m.loss_rate = 1;
    m.discard_rate = 128;
    m.burst_density = 255;
    m.gap_density = 0;
    m.burst_duration = 120;
    m.gap_duration = 5000;
    m.gmin = 16;
    m.round_trip_delay = 48;
    m.end_system_delay = 30;
    m.r_factor = 90;
    // MOS values are kept in tenths, so 41 prints as 4.1 and 40 as 4.0.
    m.mos_lq = 41;
    m.mos_cq = 40;
    // Set although the local side never measures them: the report leaves them out.
    m.signal_level = -20;
    m.ext_r_factor = 80;
    return q;
}

TEST(QualityReport, OutgoingCallWithoutRemoteMetrics) {
    const std::string body = quality_report::body(identity(), false, measured());
    // Comparing the whole body pins the order of the lines and their CRLF ends, and shows that no
    // RemoteMetrics section appears while remote_metrics is unset. The SSRC loses its leading
    // zeros: 0x0000BEEF prints as 0xbeef.
    EXPECT_EQ(body,
              "VQSessionReport: CallTerm\r\n"
              "CallID: abc@host\r\n"
              "LocalID: sip:bob@example.org\r\n"
              "RemoteID: sip:alice@example.org\r\n"
              "OrigID: sip:bob@example.org\r\n"
              "LocalAddr: IP=192.0.2.10 PORT=40000 SSRC=0xbeef\r\n"
              "RemoteAddr: IP=198.51.100.7 PORT=50000 SSRC=0x12345678\r\n"
              "LocalMetrics:\r\n"
              "Timestamps:START=2023-11-14T22:13:20Z STOP=2023-11-14T22:15:25Z\r\n"
              "SessionDesc:PT=0 PD=PCMU SR=8000\r\n"
              "JitterBuffer:JBA=3 JBR=0 JBN=40 JBM=80 JBX=200\r\n"
              "PacketLoss:NLR=0.3 JDR=50.0\r\n"
              "BurstGapLoss:BLD=99.6 BD=120 GLD=0.0 GD=5000 GMIN=16\r\n"
              "Delay:RTD=48 ESD=30\r\n"
              "QualityEst:RCQ=90 MOSLQ=4.1 MOSCQ=4.0\r\n");
}

TEST(QualityReport, IncomingCallWithRemoteMetricsFromTheFarEndsBlock) {
    auto q = measured();
    q.local.ip = IpAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    rtp::rtcp_xr::VoipMetricsBlock block;
    block.signal_level_dbm0 = -18;
    block.noise_level_dbm0 = -70;
    block.rerl_db = 127;  // unavailable
    // These 127s count as unavailable too, which leaves mos_cq as the one value for the QualityEst
    // line.
    block.r_factor = 127;
    block.ext_r_factor = 127;
    block.mos_lq = 127;
    block.mos_cq = 33;
    block.rx_config.jba = rtp::rtcp_xr::JitterBufferAdaptive::NonAdaptive;
    q.remote_metrics = ReportMetrics::from_block(block);
    const std::string body = quality_report::body(identity(std::string("id\xff\xfe@h")), true, q);
    // Each byte that is not valid UTF-8 becomes its own U+FFFD (EF BF BD), so two bad bytes give
    // two replacement characters.
    EXPECT_NE(body.find("CallID: id\xEF\xBF\xBD\xEF\xBF\xBD@h\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("LocalID: sip:alice@example.org\r\nRemoteID: sip:bob@example.org\r\n"
                        "OrigID: sip:bob@example.org\r\n"),
              std::string::npos);
    EXPECT_NE(body.find("LocalAddr: IP=2001:db8::1 PORT=40000"), std::string::npos) << body;
    const auto remote = body.find("RemoteMetrics:\r\n");
    ASSERT_NE(remote, std::string::npos);
    // Searching from the RemoteMetrics heading on keeps the local block's JitterBuffer and
    // QualityEst lines from satisfying these checks.
    const std::string tail = body.substr(remote);
    EXPECT_NE(tail.find("JitterBuffer:JBA=2 "), std::string::npos);
    // The CRLF right after NL=-70 shows that the unavailable RERL adds no field.
    EXPECT_NE(tail.find("Signal:SL=-18 NL=-70\r\n"), std::string::npos);
    EXPECT_NE(tail.find("QualityEst:MOSCQ=3.3\r\n"), std::string::npos);
    EXPECT_TRUE(tail.ends_with("QualityEst:MOSCQ=3.3\r\n"));
    // The local block keeps no levels and no external R factor.
    const std::string head = body.substr(0, remote);
    EXPECT_EQ(head.find("Signal:"), std::string::npos);
    EXPECT_EQ(head.find("EXTRI="), std::string::npos);
}

TEST(QualityReport, PercentagesTruncateToOneDecimal) {
    // Values where rounding would differ: 2 is 0.78 and must print 0.7, 26 is 10.16 and must print
    // 10.1.
    const std::pair<std::uint8_t, std::string_view> cases[] = {
        {0, "0.0"}, {1, "0.3"}, {2, "0.7"}, {26, "10.1"}, {128, "50.0"}, {255, "99.6"},
    };
    for (const auto& [v, text] : cases) {
        auto q = measured();
        q.local_metrics.loss_rate = v;
        std::string out;
        write_metrics(out, q, q.local_metrics);
        // The trailing space marks the end of the number, so a longer one such as 0.39 would not
        // match 0.3.
        EXPECT_NE(out.find("PacketLoss:NLR=" + std::string(text) + " "), std::string::npos) << int(v);
    }
}

TEST(QualityReport, TimeStamps) {
    // The edges covered are a time before 1970, which is held at the epoch, the leap day of a year
    // divisible by 400, a fraction that must not carry into the next year, and a year of five
    // digits.
    const std::pair<WallClock, std::string_view> cases[] = {
        {{1700000000, 0}, "2023-11-14T22:13:20Z"},
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {{-86400, 5}, "1970-01-01T00:00:00Z"},
        {{951782400, 0}, "2000-02-29T00:00:00Z"},
        {{4102444799, 999'999'999}, "2099-12-31T23:59:59Z"},
        {{253402300800, 0}, "10000-01-01T00:00:00Z"},
    };
    for (const auto& [at, text] : cases) EXPECT_EQ(rfc3339(at), text) << at.seconds;
}

TEST(QualityReport, MetricLinesLeftOutWhenEmpty) {
    auto q = measured();
    // The call data in q still holds full local metrics, so the missing lines show that the values
    // come from the third argument.
    ReportMetrics none;
    std::string out;
    write_metrics(out, q, none);
    EXPECT_EQ(out.find("Signal:"), std::string::npos);
    EXPECT_EQ(out.find("QualityEst:"), std::string::npos);
    // One value is enough to bring the Signal line back, and it then carries that value alone.
    none.rerl = 40;
    out.clear();
    write_metrics(out, q, none);
    EXPECT_NE(out.find("Signal:RERL=40\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvor::ua::quality_report
