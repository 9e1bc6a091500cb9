// One handle_timeout runs everything due, in order; keep-alives keep their jitter.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-core/replay/recording.hpp"

namespace kelvor::ua {
namespace {

using testing::SipRequest;
using testing::UaHarness;

// A trunk on UDP with its own keep-alive interval.
AccountId trunk_with_keepalive(UaHarness& h, std::uint64_t seconds) {
    auto acc = UaHarness::account("trunk", false).with_keepalive(seconds, 0);
    EXPECT_TRUE(acc.has_value());
    const AccountId id = h.ua.add_account(std::move(*acc));
    h.advance(Duration{});  // the plan is drawn at the end of the next drain
    return id;
}

TEST(TimerDispatch, KeepalivesFallBetweenEightyAndAHundredPercent) {
    UaHarness h;
    trunk_with_keepalive(h, 10);
    Instant last = h.now;
    for (int i = 0; i < 60; ++i) {
        auto next = h.ua.poll_timeout();
        ASSERT_TRUE(next.has_value());
        const Duration gap = next->since(last);
        EXPECT_GE(gap, (Duration{8, 0})) << i;
        EXPECT_LE(gap, (Duration{10, 0})) << i;
        // A second early: nothing goes out.
        h.ua.handle_timeout(Instant{next->seconds - 1, next->nanos});
        EXPECT_TRUE(h.sent().empty()) << i;
        h.now = *next;
        h.ua.handle_timeout(h.now);
        auto sent = h.sent();
        ASSERT_EQ(sent.size(), 1u) << i;
        EXPECT_EQ(sent[0].payload.bytes(), "\r\n\r\n");
        EXPECT_EQ(sent[0].destination, UaHarness::peer());
        EXPECT_EQ(sent[0].transport, UaHarness::kUdp);
        last = *next;
    }
}

TEST(TimerDispatch, RemovedAccountGetsNoMoreKeepalives) {
    UaHarness h;
    const AccountId id = trunk_with_keepalive(h, 10);
    h.ua.remove_account(id);
    h.run_until(h.now.plus(Duration{60, 0}));
    EXPECT_TRUE(h.sent().empty());
    EXPECT_FALSE(h.ua.poll_timeout().has_value());
}

// A keep-alive and a transaction time-out due together: one call records the
// wake-up, sends the keep-alive and takes the ended transaction, which is the stack's
// own business and never reaches the application.
TEST(TimerDispatch, OneCallRunsEveryDueStep) {
    UaHarness h;
    trunk_with_keepalive(h, 120);
    SipRequest options;
    options.method = "OPTIONS";
    ASSERT_TRUE(h.from_peer(options).has_value());
    EXPECT_EQ(h.statuses(), std::vector<std::uint16_t>{200});
    h.ua.start_recording();
    h.now = h.now.plus(Duration{200, 0});
    h.ua.handle_timeout(h.now);
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.bytes(), "\r\n\r\n");
    EXPECT_TRUE(h.events().empty());
    auto recording = h.ua.stop_recording();
    ASSERT_TRUE(recording && recording->has_value());
    ASSERT_EQ((*recording)->frames.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<replay::recording::step::Wake>((*recording)->frames[0].step));
    // The next keep-alive is planned from now, not from the instant that was missed.
    auto next = h.ua.poll_timeout();
    ASSERT_TRUE(next.has_value());
    EXPECT_GE(next->since(h.now), (Duration{96, 0}));
}

TEST(TimerDispatch, NothingDueChangesNothing) {
    UaHarness h;
    trunk_with_keepalive(h, 30);
    const auto before = h.ua.poll_timeout();
    h.ua.handle_timeout(h.now);
    h.ua.handle_timeout(h.now.plus(Duration{1, 0}));
    EXPECT_EQ(h.ua.poll_timeout(), before);
    EXPECT_TRUE(h.sent().empty());
    EXPECT_TRUE(h.events().empty());
}

}  // namespace
}  // namespace kelvor::ua

namespace kelvor::ua {
namespace {

// Keep-alives due together go out in account order, whatever order the accounts'
// plans were drawn in, so a recorded run replays the same.
TEST(TimerDispatch, KeepalivesDueTogetherGoOutInAccountOrder) {
    UaHarness h;
    std::vector<SocketAddr> servers;
    for (std::uint8_t i = 0; i < 6; ++i) {
        auto acc = UaHarness::account("trunk" + std::to_string(i), false).with_keepalive(5 + i, 0);
        acc->registrar_address = testing::v4(198, 51, 100, static_cast<std::uint8_t>(20 + i), 5060);
        servers.push_back(acc->registrar_address);
        h.ua.add_account(std::move(*acc));
    }
    h.advance(Duration{});
    h.advance(Duration{30, 0});
    std::vector<SocketAddr> order;
    for (const auto& t : h.sent()) order.push_back(t.destination);
    EXPECT_EQ(order, servers);
}

// Work due at one wake-up runs in the dispatch's fixed order: an undecided referral
// lapses before the recovery ladder takes its next rung.
TEST(TimerDispatch, DueWorkRunsInItsFixedOrder) {
    UaHarness h;
    h.add_account("alice");
    h.ua.set_referrals(true);
    SipRequest refer;
    refer.method = "REFER";
    refer.to = "<sip:alice@example.org>";
    refer.header("Contact", "<sip:pbx@198.51.100.7>").header("Refer-To", "<sip:carol@example.org>");
    ASSERT_TRUE(h.from_peer(refer).has_value());
    ASSERT_EQ(testing::of<event::ReferralRequested>(h.events()).size(), 1u);
    h.ua.resumed(h.now);  // waits for a transport, at most 32 s
    (void)h.events();
    h.advance(Duration{40, 0});
    const auto events = h.events();
    std::vector<std::string> order;
    for (const auto& e : events) {
        if (e.is<event::ReferralLapsed>()) order.push_back("lapsed");
        else if (e.is<event::Lifecycle>()) order.push_back("rung");
        else if (e.is<event::RecoveryGaveUp>()) order.push_back("gave up");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"lapsed", "rung", "gave up"}));
}

}  // namespace
}  // namespace kelvor::ua
