// The network test's verdicts: NAT kind, the echo call's rating and the whole.
#include <gtest/gtest.h>

#include "kelvor/engine/network_test.hpp"

namespace kelvor::network_test {
namespace {

SocketAddr at(std::uint8_t last, std::uint16_t port) { return SocketAddr{IpAddr::v4(192, 0, 2, last), port}; }
Duration ms(std::uint64_t n) { return Duration::from_millis(n); }

// The verdict compares this end's own address with the one seen from outside. Equal means no
// translation, and without a mapped address nothing can be said.
TEST(NetworkTest, NatKindFromTheMappedAddress) {
    EXPECT_EQ(nat_kind_of(at(1, 5000), std::nullopt), NatKind::Unknown);
    EXPECT_EQ(nat_kind_of(at(1, 5000), at(1, 5000)), NatKind::Open);
    EXPECT_EQ(nat_kind_of(at(1, 5000), at(1, 5002)), NatKind::PortChanged);
    // The address differs but port 5000 survived, which sets this case apart from the changed port
    // above.
    EXPECT_EQ(nat_kind_of(at(1, 5000), at(9, 5000)), NatKind::PortPreserved);
}

TEST(NetworkTest, EchoRatingTakesTheWorstOfLossJitterRoundTripAndMos) {
    struct Case {
        const char* name;
        EchoMeasurement m;
        Verdict echo;
    };
    // Each poor case spoils a single figure, so an average would hide it. The loss case has 98
    // received and 2 lost, 2 % of 100.
    const Case cases[] = {
        {"clean", {ms(80), 100, 0, ms(10), ms(60)}, Verdict::Good},
        {"2 % loss, 30 ms jitter", {ms(80), 98, 2, ms(30), ms(60)}, Verdict::Acceptable},
        {"60 ms jitter", {ms(80), 100, 0, ms(60), ms(60)}, Verdict::Poor},
        {"700 ms round trip", {ms(700), 100, 0, ms(5), ms(40)}, Verdict::Poor},
        {"nothing received", {std::nullopt, 0, 0, ms(0), ms(40)}, Verdict::Poor},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.m.rate().echo, c.echo) << c.name;
    }
    const auto clean = cases[0].m.rate();
    EXPECT_EQ(clean.loss_percent, 0.0);
    // Half of the 80 ms round trip plus the 60 ms in the last field gives 100 ms.
    EXPECT_EQ(clean.one_way_delay, ms(100));
    EXPECT_GE(clean.mos, 4.0f);
    // No packets received and none lost counts as total loss, not as 0 divided by 0.
    EXPECT_EQ(cases[4].m.rate().loss_percent, 100.0);
    // An odd second of round trip gives half a second exactly.
    EXPECT_EQ((EchoMeasurement{Duration{3, 0}, 1, 0, ms(0), ms(0)}.rate().one_way_delay), (Duration{1, 500'000'000}));
}

TEST(NetworkTest, OverallVerdictIsTheWorstPart) {
    Findings nothing;
    EXPECT_EQ(nothing.verdict(), Verdict::Unknown);
    Findings server_only;
    server_only.server = Findings::Server::Answered;
    // Parts that were not tested do not pull the verdict down to Unknown.
    EXPECT_EQ(server_only.verdict(), Verdict::Good);
    Findings turn_failed{Probe::Succeeded, Probe::Failed, Findings::Server::Answered, ms(40),
                         EchoMeasurement{ms(80), 100, 0, ms(10), ms(60)}.rate()};
    // One failed probe costs a single step while the server still answers; the server timing out
    // makes the whole Poor.
    EXPECT_EQ(turn_failed.verdict(), Verdict::Acceptable);
    turn_failed.server = Findings::Server::TimedOut;
    EXPECT_EQ(turn_failed.verdict(), Verdict::Poor);
}

}  // namespace
}  // namespace kelvor::network_test
