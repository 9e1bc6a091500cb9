// RTP port pairs from a range, their claims by calls, and the advertised address.
#include <gtest/gtest.h>

#include "kelvor/engine/media_engine.hpp"
#include "kelvor/ports/ports.hpp"

namespace kelvor {
namespace {

using ports::RtpPortsError;

// Each row is checked twice: check_range must accept it or refuse it with the given kind, and
// pair_count must give the number of usable pairs. A pair is an even port and the odd port above
// it, both inside the range, so 10000..10010 holds five pairs: 10010 would need 10011.
TEST(PortRange, PairsAndRefusedRanges) {
    struct Case {
        std::uint16_t min, max;
        std::uint32_t pairs;
        std::optional<RtpPortsError::Kind> refusal;
    };
    using K = RtpPortsError::Kind;
    const Case cases[] = {
        {10000, 10011, 6, std::nullopt}, {10000, 10010, 5, std::nullopt}, {10001, 10003, 1, std::nullopt},
        {10000, 10000, 0, K::NoPair},    {20000, 10000, 0, K::EndsBeforeStart}, {0, 5, 2, K::StartsAtZero},
        {65535, 65535, 0, K::NoPair},    {65534, 65535, 1, std::nullopt},       {65533, 65535, 1, std::nullopt},
        {1, 3, 1, std::nullopt},         {1, 2, 0, K::NoPair},
    };
    for (const auto& c : cases) {
        auto checked = ports::check_range(c.min, c.max);
        EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error().kind), c.refusal) << c.min << ".." << c.max;
        // The pair count of a range refused for its start or its order is not compared, so the 2
        // in the row for 0..5 is never checked.
        if (!c.refusal || *c.refusal == K::NoPair) {
            EXPECT_EQ(ports::pair_count(c.min, c.max), c.pairs);
        }
    }
    // Both ends zero passes the check, although 0..5 is refused for starting at zero.
    EXPECT_TRUE(ports::check_range(0, 0).has_value());
    EXPECT_EQ(RtpPortsError({K::StartsAtZero, 0, 5}).message(), "an RTP port range cannot start at port 0");
    EXPECT_EQ(RtpPortsError({K::EndsBeforeStart, 20000, 10000}).message(),
              "the RTP port range 20000..10000 ends before it starts");
    EXPECT_EQ(RtpPortsError({K::NoPair, 65535, 65535}).message(),
              "the RTP port range 65535..65535 holds no even port with the odd port above it for RTCP, so it holds no "
              "call");
}

// The search goes on from the last port handed out instead of starting over, so 10000, released
// early, comes back only after the walk has passed 10010 and wrapped.
TEST(PortRange, ReservationsWalkTheRangeAndSkipPortsInUse) {
    ports::PortRange r(10000, 10011);
    std::vector<std::uint16_t> none;
    EXPECT_EQ(r.reserve(none), 10000);
    EXPECT_EQ(r.reserve(none), 10002);
    EXPECT_EQ(r.reserve(none), 10004);
    EXPECT_TRUE(r.release(10000));
    // A second release of the same port reports false, since the first already gave it up.
    EXPECT_FALSE(r.release(10000));
    // 10006 is free but a call uses 10007, the RTCP port of that pair.
    std::vector<std::uint16_t> in_use{10007, 10008};
    // Both ports of a pair must be unused: 10007 rules out 10006, and 10008 rules out itself,
    // which leaves 10010. The skipped pairs are not reserved by this, and the calls below still
    // get them.
    EXPECT_EQ(r.reserve(in_use), 10010);
    EXPECT_EQ(r.reserve(none), 10000);
    // 10002 and 10004 are still held from the start, so the walk steps from 10000 to 10006.
    EXPECT_EQ(r.reserve(none), 10006);
    EXPECT_EQ(r.reserve(none), 10008);
    auto full = r.reserve(none);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "every one of the 6 RTP port pairs in 10000..10011 is in use");
    EXPECT_TRUE(r.release(10004));
    // With the other five pairs held, the search has to find the single free one wherever it last
    // stopped.
    EXPECT_EQ(r.reserve(none), 10004);

    // The highest pair there is: the port after 65535 does not fit in 16 bits, so a walk past the
    // end must come out as a refusal and not as a low port.
    ports::PortRange top(65534, 65535);
    EXPECT_EQ(top.reserve(none), 65534);
    EXPECT_FALSE(top.reserve(none));
}

TEST(PortRange, ClaimedReservationsGoWithTheirCall) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(1);
    auto engine = MediaEngine::create({}, {}, std::nullopt, seed);
    ASSERT_TRUE(engine);
    EXPECT_EQ(std::get<NoPortRange>(engine->reserve_rtp_port().error()).message(),
              "this stack was created without rtp_port_min and rtp_port_max, so it hands out no ports: the "
              "application chooses its own");
    // Room for exactly two pairs, 10000 and 10002, so the third reservation below must fail.
    engine->set_rtp_port_range(10000, 10003);
    const auto used = engine->reserve_rtp_port();
    const auto unused = engine->reserve_rtp_port();
    ASSERT_TRUE(used && unused);
    EXPECT_FALSE(engine->reserve_rtp_port());
    const CallHandle call{5};
    // The call claims its port through the local socket in its record; the second reservation is
    // named by no call.
    engine->prepare_record(call, {}).local_socket = SocketAddr{IpAddr::v4(127, 0, 0, 1), *used};

    // A user agent with no events, accounts or calls, so what the polls below change comes from
    // the engine's own records.
    struct NoUa : UserAgentPort {
        std::optional<UaEvent> take_event() override { return std::nullopt; }
        std::vector<AccountId> accounts() const override { return {}; }
        // The caller's vector is emptied, since handles left in it from an earlier use would read
        // as live calls.
        void calls(std::vector<CallHandle>& out) const override { out.clear(); }
        std::optional<std::string> address_of_record(AccountId) const override { return std::nullopt; }
        std::optional<RegistrationState> registration_state(AccountId) const override { return std::nullopt; }
        std::optional<CallState> call_state(CallHandle) const override { return std::nullopt; }
        std::vector<DiagnosticRecord> diagnostics() const override { return {}; }
    } ua;
    engine->poll_event(ua, {});
    engine->forget_call(call);
    // The port of the ended call is free at the next poll; the one no call took stays reserved.
    engine->poll_event(ua, {});
    // The other pair is still reserved, so this succeeds only if the ended call's port came free,
    // and it can return no other port.
    EXPECT_EQ(engine->reserve_rtp_port(), *used);
    // A true result shows that the unclaimed reservation outlived both polls.
    EXPECT_TRUE(engine->release_rtp_port(*unused));
}

TEST(Advertise, LoopbackOnlyTowardsLoopback) {
    const SocketAddr bound{IpAddr::v4(127, 0, 0, 1), 40000};
    auto refused = route::advertised_address(bound, SocketAddr{IpAddr::v4(192, 0, 2, 1), 5060});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "127.0.0.1 is a loopback address 192.0.2.1 cannot reach this end at: bind to the address of the interface "
              "that routes to it");
    EXPECT_EQ(route::advertised_address(bound, SocketAddr{IpAddr::v4(127, 0, 0, 2), 5060})->port, 40000);
    // The two ends need not share an address family: an IPv4 loopback bind is accepted towards the
    // IPv6 loopback.
    EXPECT_TRUE(route::advertised_address(bound, SocketAddr{*IpAddr::parse("::1"), 5060}));
    const SocketAddr mapped{*IpAddr::parse("::ffff:127.0.0.1"), 40000};
    EXPECT_FALSE(route::advertised_address(mapped, SocketAddr{IpAddr::v4(192, 0, 2, 1), 5060}));
    // An unspecified bind takes the route's source address; towards loopback that is loopback.
    auto routed = route::advertised_address(SocketAddr{IpAddr::v4(0, 0, 0, 0), 40000},
                                            SocketAddr{IpAddr::v4(127, 0, 0, 1), 5060});
    ASSERT_TRUE(routed) << routed.error().message();
    EXPECT_TRUE(route::is_loopback(routed->ip));
    EXPECT_EQ(routed->port, 40000);
    EXPECT_TRUE(route::is_loopback(*IpAddr::parse("127.255.0.9")));
    EXPECT_FALSE(route::is_loopback(*IpAddr::parse("::2")));
}

}  // namespace
}  // namespace kelvor
