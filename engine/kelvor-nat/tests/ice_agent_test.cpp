// The full ICE agent: its configuration and bounds, the check list it forms,
// its checks and their retransmissions, nomination, arrival, restart and
// consent, driven through its public calls and, for whole exchanges, two agents
// on the in-memory network of ice_support.hpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ice_support.hpp"
#include "kelvor-nat/ice/agent.hpp"

namespace kelvor::nat::ice {
namespace {

using test::addr;
using test::CheckFields;
using test::creds;
using test::host_candidate;
using test::kPwdA;
using test::kPwdB;
using test::make_check;
using test::Network;
using test::remote_ice;
using test::secs;
using Kind = IceEvent::Kind;

constexpr Duration ms(std::uint64_t n) { return Duration::from_millis(n); }
constexpr Instant at(std::uint64_t s) { return Instant{s, 0}; }

IceAgent make_agent(IceConfig config, std::string_view ufrag, std::string_view pwd, IceRole role,
                    std::uint64_t tie_breaker) {
    return *IceAgent::create(std::move(config), *Credentials::create(ufrag, pwd), role, tie_breaker);
}

std::vector<PairReport> outcomes(const IceAgent& a, report::Outcome o) {
    std::vector<PairReport> out;
    for (const PairReport& r : a.pair_report(7))
        if (r.outcome == o) out.push_back(r);
    return out;
}

// ---- configuration, credentials, queues ----

TEST(IceAgentConfig, ClampsAndServerLimits) {
    struct Case {
        Duration pacing;
        Duration keepalive;
        Duration want_pacing;
        Duration want_keepalive;
    };
    const Case cases[] = {
        {ms(1), ms(5000), ms(5), secs(15)},
        {secs(20), secs(20), secs(10), secs(20)},
        {ms(5), secs(15), ms(5), secs(15)},
        {secs(10), Duration{14, 999'999'999}, secs(10), secs(15)},
        {ms(50), secs(15), ms(50), secs(15)},
    };
    for (const Case& c : cases) {
        IceConfig config;
        config.pacing = c.pacing;
        config.keepalive_interval = c.keepalive;
        IceAgent a = make_agent(config, "ufrag", kPwdA, IceRole::Controlling, 1);
        EXPECT_EQ(a.config().pacing, c.want_pacing);
        EXPECT_EQ(a.effective_pacing(), c.want_pacing);
        EXPECT_EQ(a.config().keepalive_interval, c.want_keepalive);
    }
    IceConfig eight;
    eight.stun_servers.assign(8, addr("192.0.2.9", 3478));
    eight.turn_servers.resize(8);
    EXPECT_TRUE(IceAgent::create(eight, *Credentials::create("ufrag", kPwdA), IceRole::Controlling, 1));
    IceConfig nine_stun = eight;
    nine_stun.stun_servers.push_back(addr("192.0.2.9", 3478));
    EXPECT_EQ(IceAgent::create(nine_stun, *Credentials::create("ufrag", kPwdA), IceRole::Controlling, 1).error(),
              IceError::TooMany);
    IceConfig nine_turn = eight;
    nine_turn.turn_servers.resize(9);
    EXPECT_EQ(IceAgent::create(std::move(nine_turn), *Credentials::create("ufrag", kPwdA), IceRole::Controlling, 1)
                  .error(),
              IceError::TooMany);
}

TEST(IceAgentConfig, CredentialShapes) {
    struct Case {
        std::string ufrag;
        std::string pwd;
        std::size_t longest;
        bool ok;
    };
    const std::string p22(22, 'p');
    const Case cases[] = {
        {"abc", p22, 32, false},
        {"abcd", p22, 32, true},
        {std::string(32, 'u'), p22, 32, true},
        {std::string(33, 'u'), p22, 32, false},
        {std::string(33, 'u'), p22, 256, true},
        {"abcd", std::string(21, 'p'), 32, false},
        {"abcd", std::string(256, 'p'), 32, true},
        {"abcd", std::string(257, 'p'), 32, false},
        {"ab+/", "AZaz09+/" + std::string(14, 'x'), 32, true},
        {"ab-c", p22, 32, false},
        {"ab=c", p22, 32, false},
        {"ab c", p22, 32, false},
        {"abcd", std::string(21, 'p') + "-", 32, false},
        {"abcd", std::string(21, 'p') + " ", 32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ufrag + " / " + c.pwd);
        EXPECT_EQ(Credentials::checked(c.ufrag, c.pwd, c.longest).has_value(), c.ok);
        if (c.longest == 32) {
            EXPECT_EQ(Credentials::create(c.ufrag, c.pwd).has_value(), c.ok);
        }
    }
}

TEST(IceAgentConfig, ErrorTexts) {
    const std::pair<IceError, const char*> cases[] = {
        {IceError::InvalidCredentials, "credentials outside the shape RFC 8839 gives them"},
        {IceError::SameCredentials, "a restart has to change the fragment and the password"},
        {IceError::RestartRequired, "the peer's credentials changed without a restart"},
        {IceError::UnknownStream, "no such stream"},
        {IceError::AlreadyStarted, "gathering has already started"},
        {IceError::TooMany, "more streams, addresses or servers than the agent handles"},
        {IceError::NoUsableHost, "no host address the agent may use"},
        {IceError::UnknownBase, "not a host candidate of that stream and component"},
        {IceError::AlreadyPaired, "the stream's candidates have already been paired"},
        {IceError::NotAllocated, "the TURN client holds no allocation for that base"},
        {IceError::TrickleOver, "this session has stopped trickling candidates"},
        {IceError::NotDescribed, "the peer has not described that stream yet"},
        {IceError::OtherGeneration, "candidates of another ICE generation"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(message(error), text);
}

TEST(IceAgentQueues, TransactionIdPoolHoldsThirtyTwo) {
    IceAgent a = make_agent({}, "ufrag", kPwdA, IceRole::Controlling, 1);
    test::IdSource ids(9);
    EXPECT_EQ(a.transaction_ids_wanted(), 32u);
    for (int i = 0; i < 33; ++i) a.supply_transaction_id(ids.next());
    EXPECT_EQ(a.transaction_ids_wanted(), 0u);
    EXPECT_FALSE(a.poll_event());
    EXPECT_FALSE(a.poll_transmit());
    EXPECT_FALSE(a.deadline());
}

// A peer flooding checks at an agent whose host never drains the queue: the
// 257th answer is dropped and counted, the first 256 leave in order.
TEST(IceAgentQueues, TransmitQueueFloodIsBoundedAndCounted) {
    IceAgent a = make_agent({}, "ufrag", kPwdA, IceRole::Controlled, 1);
    ASSERT_TRUE(a.add_stream({{1, addr("192.0.2.1", 5000)}}));
    ASSERT_TRUE(a.gather(at(1)));
    (void)a.poll_event();
    test::IdSource ids(7);
    for (std::uint16_t i = 0; i < 300; ++i) {
        auto check = make_check(ids.next(), CheckFields{"ufrag:peer", kPwdA, 1000, 5, {}, false});
        a.handle_datagram(addr("192.0.2.1", 5000), addr("192.0.2.50", static_cast<std::uint16_t>(1000 + i)), check,
                          at(1));
    }
    EXPECT_EQ(a.queued_transmits(), 256u);
    EXPECT_EQ(a.dropped_transmits(), 44u);
    for (std::uint16_t i = 0; i < 256; ++i) {
        auto t = a.poll_transmit();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->destination, addr("192.0.2.50", static_cast<std::uint16_t>(1000 + i)));
    }
    EXPECT_FALSE(a.poll_transmit());
    // Every early check past the 32nd was answered but forgotten.
    EXPECT_EQ(a.early_checks(), 32u);
}

// ---- forming the check list ----

struct Pairing : ::testing::Test {
    IceAgent agent(IceRole role, IceConfig config = {}) {
        IceAgent a = make_agent(std::move(config), "local", kPwdA, role, 1);
        return a;
    }
};

TEST_F(Pairing, PairPriorityFollowsTheRole) {
    // Local host priority 2130706431 (65535 preference); remote priority 100.
    const std::uint64_t l = 2130706431, r = 100;
    struct Case {
        IceRole role;
        std::uint64_t want;
    };
    const Case cases[] = {
        {IceRole::Controlling, (std::uint64_t{1} << 32) * r + 2 * l + 1},
        {IceRole::Controlled, (std::uint64_t{1} << 32) * r + 2 * l + 0},
    };
    for (const Case& c : cases) {
        IceAgent a = agent(c.role);
        ASSERT_TRUE(a.add_stream({{1, addr("192.0.2.1", 5000)}}));
        ASSERT_TRUE(a.gather(at(1)));
        ASSERT_TRUE(a.set_remote(0, remote_ice("peer", kPwdB, {host_candidate("192.0.2.2", 6000, 100)}), at(1)));
        ASSERT_EQ(a.pairs().size(), 1u);
        EXPECT_EQ(a.pairs()[0].priority, c.want);
    }
    // A priority above 2^31 - 1 counts as 2^31 - 1: the cap makes both sides equal.
    IceAgent a = agent(IceRole::Controlling);
    ASSERT_TRUE(a.add_stream({{1, addr("192.0.2.1", 5000)}}));
    ASSERT_TRUE(a.gather(at(1)));
    // A remote priority above the cap is skipped as a candidate, so show the cap on
    // the local side of a controlled agent through an equal remote.
    ASSERT_TRUE(a.set_remote(0, remote_ice("peer", kPwdB, {host_candidate("192.0.2.2", 6000, 2130706431)}),
                             at(1)));
    EXPECT_EQ(a.pairs()[0].priority, (std::uint64_t{2130706431} << 32) + 2 * std::uint64_t{2130706431});
}

TEST_F(Pairing, FamiliesAndLinkLocalPairOnlyWithTheirOwn) {
    IceAgent a = agent(IceRole::Controlling);
    ASSERT_TRUE(a.add_stream({{1, addr("192.0.2.1", 5000)}, {1, addr("fe80::1", 5000)}, {1, addr("2001:db8::1", 5000)}}));
    ASSERT_TRUE(a.gather(at(1)));
    ASSERT_TRUE(a.set_remote(0,
                             remote_ice("peer", kPwdB,
                                        {host_candidate("192.0.2.2", 6000, 100, "1"),
                                         host_candidate("fe80::2", 6000, 100, "2"),
                                         host_candidate("2001:db8::2", 6000, 100, "3")}),
                             at(1)));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : a.pairs())
        got.emplace_back(a.local_candidate_list()[p.local].candidate.address.ip.to_string(),
                         a.remote_candidates()[p.remote].candidate.address.ip.to_string());
    std::sort(got.begin(), got.end());
    const std::vector<std::pair<std::string, std::string>> want = {
        {"192.0.2.1", "192.0.2.2"}, {"2001:db8::1", "2001:db8::2"}, {"fe80::1", "fe80::2"}};
    EXPECT_EQ(got, want);
}

TEST_F(Pairing, FormingTwiceAddsNothingButMovesThePatienceDeadline) {
    IceAgent a = agent(IceRole::Controlling);
    ASSERT_TRUE(a.add_stream({{1, addr("192.0.2.1", 5000)}}));
    ASSERT_TRUE(a.gather(at(1)));
    const auto desc = remote_ice("peer", kPwdB, {host_candidate("192.0.2.2", 6000, 100)});
    ASSERT_TRUE(a.set_remote(0, desc, at(1)));
    EXPECT_EQ(a.stream(0)->deadline, at(1).plus(ms(39'500)));
    ASSERT_TRUE(a.set_remote(0, desc, at(3)));
    EXPECT_EQ(a.pairs().size(), 1u);
    EXPECT_EQ(a.stream(0)->deadline, at(3).plus(ms(39'500)));
}

// Two streams of 80 and 40 candidate pairs under a limit of 100: quotas 60 and
// 40, the 20 lowest pairs of the first stream go with `Dropped`.
TEST_F(Pairing, PairLimitSharesQuotasAndRecordsDropped) {
    IceConfig config;
    config.remote_candidate_limit = 64;
    IceAgent a = agent(IceRole::Controlling, config);
    ASSERT_TRUE(a.add_stream({{1, addr("192.0.2.1", 5000)}, {1, addr("192.0.2.3", 5000)}}));
    ASSERT_TRUE(a.add_stream({{1, addr("192.0.2.1", 5002)}}));
    ASSERT_TRUE(a.gather(at(1)));
    std::vector<Candidate> many;
    for (std::uint16_t i = 0; i < 40; ++i)
        many.push_back(host_candidate("198.51.100.1", static_cast<std::uint16_t>(7000 + i), 1000 + i,
                                      std::to_string(i + 1)));
    ASSERT_TRUE(a.set_remote(0, remote_ice("peer", kPwdB, many), at(1)));
    ASSERT_EQ(a.pairs().size(), 80u);
    ASSERT_TRUE(a.set_remote(1, remote_ice("peer", kPwdB, many), at(1)));
    std::size_t first = 0, second = 0;
    std::uint64_t lowest_kept = ~std::uint64_t{0};
    for (const auto& p : a.pairs()) {
        (p.stream == 0 ? first : second)++;
        if (p.stream == 0) lowest_kept = std::min(lowest_kept, p.priority);
    }
    EXPECT_EQ(first, 60u);
    EXPECT_EQ(second, 40u);
    auto dropped = outcomes(a, report::Outcome::Dropped);
    ASSERT_EQ(dropped.size(), 20u);
    for (const auto& d : dropped) {
        EXPECT_LE(d.priority, lowest_kept);
        EXPECT_EQ(d.tag, 7u);
    }
}


// A server-reflexive candidate pairs through its base: with the host candidate it
// was learnt from and one remote candidate there is one pair, from the host
// candidate, and the pruned duplicate is never formed.
TEST_F(Pairing, ServerReflexivePairsThroughItsBase) {
    IceAgent a = agent(IceRole::Controlling);
    ASSERT_TRUE(a.add_stream({{1, addr("192.0.2.1", 5000)}}));
    ASSERT_TRUE(a.gather(at(1)));
    ASSERT_TRUE(a.add_server_reflexive(0, 1, addr("192.0.2.1", 5000), addr("203.0.113.5", 41000), std::nullopt));
    ASSERT_EQ(a.local_candidate_list().size(), 2u);
    ASSERT_TRUE(a.set_remote(0, remote_ice("peer", kPwdB, {host_candidate("192.0.2.2", 6000, 100)}), at(1)));
    ASSERT_EQ(a.pairs().size(), 1u);
    const auto& local = a.local_candidate_list()[a.pairs()[0].local];
    EXPECT_EQ(local.candidate.kind, CandidateType::Host);
    EXPECT_EQ(local.candidate.address, addr("192.0.2.1", 5000));
    EXPECT_EQ(a.tried().size(), 1u);
}

// ---- checks and retransmissions ----

// One pair towards a peer that never answers: 7 sends at 0, 0.5, 1.5, 3.5, 7.5,
// 15.5 and 31.5 s, then `TimedOut` at 39.5 s and the stream fails.
TEST(IceChecks, SevenSendsThenTimedOut) {
    IceAgent a = make_agent({}, "local", kPwdA, IceRole::Controlling, 1);
    Network net;
    const std::size_t ai = net.add(a, {addr("192.0.2.1", 5000)});
    ASSERT_TRUE(a.add_stream({{1, addr("192.0.2.1", 5000)}}));
    ASSERT_TRUE(a.gather(net.now));
    const Instant start = net.now;
    ASSERT_TRUE(a.set_remote(0, remote_ice("peer", kPwdB, {host_candidate("192.0.2.99", 6000, 100)}), net.now));
    std::vector<Duration> sends;
    net.filter = [&](Transmit& t) {
        if (t.destination == addr("192.0.2.99", 6000)) sends.push_back(net.now.since(start));
        return true;
    };
    net.run_until([&] { return net.has_event(ai, Kind::ChecklistFailed); }, secs(60));
    const std::vector<Duration> want = {ms(0), ms(500), ms(1500), ms(3500), ms(7500), ms(15500), ms(31500)};
    EXPECT_EQ(sends, want);
    EXPECT_EQ(net.now.since(start), ms(39'500));
    auto timed_out = outcomes(a, report::Outcome::TimedOut);
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].remote, addr("192.0.2.99", 6000));
    EXPECT_TRUE(net.has_event(ai, Kind::Failed));
    EXPECT_EQ(a.outstanding_checks(), 0u);
}

// The retransmission time-out grows with the pairs waiting or in progress and is
// held between 500 ms and 5 s.
TEST(IceChecks, RetransmissionTimeoutScalesWithBusyPairs) {
    struct Case {
        std::uint64_t pacing_ms;
        std::uint16_t pairs;
        Duration want;
    };
    const Case cases[] = {{10, 20, ms(500)}, {100, 80, secs(5)}, {50, 12, ms(600)}};
    for (const Case& c : cases) {
        IceConfig config;
        config.pacing = ms(c.pacing_ms);
        config.remote_candidate_limit = 100;
        IceAgent a = make_agent(config, "local", kPwdA, IceRole::Controlling, 1);
        Network net;
        net.add(a, {addr("192.0.2.1", 5000)});
        ASSERT_TRUE(a.add_stream({{1, addr("192.0.2.1", 5000)}}));
        ASSERT_TRUE(a.gather(net.now));
        std::vector<Candidate> remotes;
        // Distinct foundations: every pair starts `Waiting`.
        for (std::uint16_t i = 0; i < c.pairs; ++i)
            remotes.push_back(host_candidate("198.51.100.1", static_cast<std::uint16_t>(7000 + i), 5000 - i,
                                             std::to_string(i + 1)));
        RemoteIce desc = remote_ice("peer", kPwdB, remotes);
        desc.pacing = ms(c.pacing_ms);  // the peer's pacing would otherwise raise this end's
        ASSERT_TRUE(a.set_remote(0, desc, net.now));
        const Instant start = net.now;
        std::vector<Instant> to_first;
        net.filter = [&](Transmit& t) {
            if (t.destination == addr("198.51.100.1", 7000)) to_first.push_back(net.now);
            return true;
        };
        net.run_until([&] { return to_first.size() >= 2; }, secs(10));
        ASSERT_EQ(to_first.size(), 2u) << c.pacing_ms;
        EXPECT_EQ(to_first[0], start);
        EXPECT_EQ(to_first[1].since(to_first[0]), c.want) << c.pacing_ms << " ms pacing, " << c.pairs << " pairs";
    }
}

// ---- two agents ----

struct TwoAgents : ::testing::Test {
    IceConfig config_a;
    IceConfig config_b;
    std::optional<IceAgent> a;
    std::optional<IceAgent> b;
    Network net;
    std::size_t ai = 0, bi = 0;
    SocketAddr host_a = addr("192.0.2.1", 5000);
    SocketAddr host_b = addr("192.0.2.2", 6000);

    void start(std::uint64_t tie_a = 20, std::uint64_t tie_b = 10, IceRole role_a = IceRole::Controlling,
               IceRole role_b = IceRole::Controlled) {
        a.emplace(make_agent(config_a, "alice", kPwdA, role_a, tie_a));
        b.emplace(make_agent(config_b, "bobby", kPwdB, role_b, tie_b));
        ai = net.add(*a, {host_a});
        bi = net.add(*b, {host_b});
        ASSERT_TRUE(a->add_stream({{1, host_a}}));
        ASSERT_TRUE(b->add_stream({{1, host_b}}));
        ASSERT_TRUE(a->gather(net.now));
        ASSERT_TRUE(b->gather(net.now));
    }
    RemoteIce describe(const IceAgent& x, std::size_t stream = 0) {
        RemoteIce r = remote_ice(x.local_credentials().ufrag(), x.local_credentials().pwd(), x.local_candidates(stream));
        return r;
    }
    void exchange() {
        ASSERT_TRUE(a->set_remote(0, describe(*b), net.now));
        ASSERT_TRUE(b->set_remote(0, describe(*a), net.now));
    }
    // An agent whose deadline is still due right after its timer ran would make
    // its host spin.
    void TearDown() override { EXPECT_EQ(net.stalls, 0u); }

    bool both_selected() {
        return net.has_event(ai, Kind::Completed) && net.has_event(bi, Kind::Completed);
    }
};

TEST_F(TwoAgents, SelectHostToHost) {
    start();
    exchange();
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, secs(10)));
    auto pa = a->selected_pair(0, 1);
    auto pb = b->selected_pair(0, 1);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->local, host_a);
    EXPECT_EQ(pa->remote, host_b);
    EXPECT_EQ(pb->local, host_b);
    EXPECT_EQ(pb->remote, host_a);
    EXPECT_EQ(pa->local_type, CandidateType::Host);
    EXPECT_EQ(pb->remote_type, CandidateType::Host);
    EXPECT_EQ(net.count_events(ai, Kind::Selected), 1u);
    EXPECT_EQ(net.count_events(bi, Kind::Selected), 1u);
    auto selected = outcomes(*a, report::Outcome::Selected);
    ASSERT_EQ(selected.size(), 1u);
    // Media flows both ways on the selected route.
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> rtp = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1};
    auto path = a->send(0, 1, rtp, out, net.now);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->source, host_a);
    EXPECT_EQ(path->destination, host_b);
    auto arrival = b->handle_datagram(host_b, host_a, out, net.now);
    EXPECT_EQ(arrival.kind, Arrival::Kind::Media);
    EXPECT_EQ(arrival.component, 1);
}

// Without trickle the controlling agent nominates as soon as no better pair is
// pending; with trickle it waits for both ends' end-of-candidates or for the
// nomination delay after the first valid pair.
TEST_F(TwoAgents, NominationWithAndWithoutTrickle) {
    struct Case {
        bool trickle;
        bool end_of_candidates;
        bool waits;
    };
    const Case cases[] = {{false, false, false}, {true, false, true}, {true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trickle * 10 + c.end_of_candidates);
        Network fresh;
        net = std::move(fresh);
        config_a.trickle = config_b.trickle = c.trickle;
        start();
        RemoteIce da = describe(*a), db = describe(*b);
        da.trickle = db.trickle = c.trickle;
        da.complete = db.complete = c.end_of_candidates || !c.trickle;
        if (c.end_of_candidates) {
            a->set_end_of_candidates();
            b->set_end_of_candidates();
        }
        const Instant start_at = net.now;
        ASSERT_TRUE(a->set_remote(0, db, net.now));
        ASSERT_TRUE(b->set_remote(0, da, net.now));
        ASSERT_TRUE(net.run_until([&] { return both_selected(); }, secs(10)));
        const Duration took = net.now.since(start_at);
        if (c.waits) {
            EXPECT_GE(took, secs(1));
        } else {
            EXPECT_LT(took, secs(1));
        }
        a.reset();
        b.reset();
    }
}

// Both sides start controlling: the 487 or the tie-breakers settle one role each,
// and the call ends with one selected pair on each side, the same one.
TEST_F(TwoAgents, RoleConflictSettlesOnOneController) {
    start(5, 9, IceRole::Controlling, IceRole::Controlling);
    exchange();
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, secs(10)));
    EXPECT_NE(a->role(), b->role());
    EXPECT_EQ(a->role(), IceRole::Controlled);  // the smaller tie-breaker yields
    EXPECT_EQ(net.count_events(ai, Kind::RoleChanged) + net.count_events(bi, Kind::RoleChanged), 1u);
    auto pa = a->selected_pair(0, 1);
    auto pb = b->selected_pair(0, 1);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->remote, pb->local);
    EXPECT_EQ(pb->remote, pa->local);
}

// Stream 0 reaches the peer, stream 1's peer never answers: stream 1 fails on its
// own, the agent concludes without `Completed` or `Failed`.
TEST_F(TwoAgents, TwoStreamsOneFailed) {
    a.emplace(make_agent(config_a, "alice", kPwdA, IceRole::Controlling, 2));
    b.emplace(make_agent(config_b, "bobby", kPwdB, IceRole::Controlled, 1));
    ai = net.add(*a, {host_a, addr("192.0.2.1", 5002)});
    bi = net.add(*b, {host_b});
    ASSERT_TRUE(a->add_stream({{1, host_a}}));
    ASSERT_TRUE(a->add_stream({{1, addr("192.0.2.1", 5002)}}));
    ASSERT_TRUE(b->add_stream({{1, host_b}}));
    ASSERT_TRUE(a->gather(net.now));
    ASSERT_TRUE(b->gather(net.now));
    ASSERT_TRUE(a->set_remote(0, describe(*b), net.now));
    ASSERT_TRUE(a->set_remote(1, remote_ice("deaf", kPwdB, {host_candidate("192.0.2.77", 6000, 100)}), net.now));
    ASSERT_TRUE(b->set_remote(0, describe(*a), net.now));
    ASSERT_TRUE(net.run_until([&] { return a->concluded_at().has_value(); }, secs(60)));
    EXPECT_EQ(a->stream(0)->state, StreamState::Completed);
    EXPECT_EQ(a->stream(1)->state, StreamState::Failed);
    EXPECT_EQ(net.count_events(ai, Kind::ChecklistFailed), 1u);
    EXPECT_EQ(net.events(ai).back().stream, 1u);
    EXPECT_FALSE(net.has_event(ai, Kind::Completed));
    EXPECT_FALSE(net.has_event(ai, Kind::Failed));
    EXPECT_TRUE(a->route(0, 1));
    EXPECT_EQ(a->route(1, 1).error(), RouteError::NoRoute);
}

// Alice sits behind a NAT: her host address is unreachable and her checks reach
// Bob from a public address. Bob hears her check before her description: he
// answers it, keeps it, and once described turns it into a triggered check of a
// pair with a peer-reflexive remote candidate numbered 1.
TEST_F(TwoAgents, EarlyCheckBecomesPeerReflexivePair) {
    host_a = addr("10.0.0.1", 5000);
    const SocketAddr public_a = addr("203.0.113.1", 40000);
    net.filter = [&](Transmit& t) {
        if (t.source == host_a) t.source = public_a;
        return !(t.destination == host_a);  // nothing reaches the private address directly
    };
    net.forwards.emplace_back(public_a, host_a);
    start();
    ASSERT_TRUE(a->set_remote(0, describe(*b), net.now));
    ASSERT_TRUE(net.run_until([&] { return b->early_checks() > 0; }, secs(2)));
    // Answered although Bob knows nothing of Alice yet.
    const auto answered = std::count_if(net.log.begin(), net.log.end(), [&](const test::Delivered& d) {
        return d.to == ai && d.source == host_b;
    });
    EXPECT_GE(answered, 1);
    ASSERT_TRUE(b->set_remote(0, describe(*a), net.now));
    ASSERT_EQ(b->early_checks(), 0u);
    ASSERT_EQ(b->remote_candidates().size(), 2u);
    const auto& prflx = b->remote_candidates()[1];
    EXPECT_EQ(prflx.candidate.kind, CandidateType::PeerReflexive);
    EXPECT_EQ(prflx.candidate.address, public_a);
    EXPECT_EQ(prflx.learnt, 1u);
    EXPECT_EQ(b->stream(0)->triggered.size(), 1u);
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, secs(10)));
    auto pb = b->selected_pair(0, 1);
    ASSERT_TRUE(pb);
    EXPECT_EQ(pb->remote, public_a);
    EXPECT_EQ(pb->remote_type, CandidateType::PeerReflexive);
    auto pa = a->selected_pair(0, 1);
    ASSERT_TRUE(pa);
    EXPECT_EQ(pa->local, public_a);
    EXPECT_EQ(pa->local_type, CandidateType::PeerReflexive);
}

// After an ICE restart media keeps going on the route selected before until the
// new checks select a pair again; no connectivity check of the old generation
// stays alive beside the new check list.
TEST_F(TwoAgents, RestartKeepsMediaUntilTheNewPairIsSelected) {
    start();
    exchange();
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, secs(10)));
    const auto before = a->route(0, 1);
    ASSERT_TRUE(before);
    ASSERT_TRUE(a->restart(*Credentials::create("alice2", "AAAAAAAAAAAAAAAAAAAAAA")));
    ASSERT_TRUE(b->restart(*Credentials::create("bobby2", "BBBBBBBBBBBBBBBBBBBBBB")));
    EXPECT_EQ(a->restart(*Credentials::create("alice2", "CCCCCCCCCCCCCCCCCCCCCC")).error(),
              IceError::SameCredentials);
    EXPECT_EQ(a->previous_routes(), 1u);
    EXPECT_EQ(a->pairs().size(), 0u);
    EXPECT_EQ(a->outstanding_checks(), 0u);  // no consent check was outstanding either
    EXPECT_FALSE(a->selected_pair(0, 1));
    // Media still flows on the old route, both ways.
    auto during = a->route(0, 1);
    ASSERT_TRUE(during);
    EXPECT_EQ(*during, *before);
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> rtp = {0x80, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_TRUE(b->send(0, 1, rtp, out, net.now));
    EXPECT_EQ(a->handle_datagram(host_a, host_b, out, net.now).kind, Arrival::Kind::Media);
    // Consent of the old route runs on: a minute later without new descriptions the
    // old route is still alive.
    net.run_for(secs(60));
    EXPECT_TRUE(a->route(0, 1));
    EXPECT_FALSE(net.has_event(ai, Kind::ConsentLost));
    const std::size_t selected_before = net.count_events(ai, Kind::Selected);
    exchange();
    ASSERT_TRUE(net.run_until([&] { return net.count_events(ai, Kind::Selected) > selected_before; }, secs(10)));
    EXPECT_EQ(a->previous_routes(), 0u);
    EXPECT_TRUE(a->selected_pair(0, 1));
}

// A selected route whose peer stops answering loses consent 30 s after the last
// answer; sends then fail with `ConsentLost`, and the event comes once.
TEST_F(TwoAgents, ConsentLostThirtySecondsAfterTheLastAnswer) {
    start();
    exchange();
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, secs(10)));
    net.run_for(secs(20));
    EXPECT_FALSE(net.has_event(ai, Kind::ConsentLost));
    // Bob falls silent: his answers no longer reach Alice.
    Instant last_answer = net.now;
    bool blocked = false;
    net.filter = [&](Transmit& t) {
        if (t.source == host_b) {
            if (!blocked) last_answer = net.now;
            return !blocked;
        }
        return true;
    };
    blocked = true;
    ASSERT_TRUE(net.run_until([&] { return net.has_event(ai, Kind::ConsentLost); }, secs(60)));
    const Duration silent = net.now.since(last_answer);
    EXPECT_LE(silent, secs(30));
    EXPECT_GE(silent, secs(24));  // the last answer came at most one check interval (6 s) before
    std::vector<std::uint8_t> out;
    EXPECT_EQ(a->send(0, 1, std::vector<std::uint8_t>{0x80, 0}, out, net.now).error(), RouteError::ConsentLost);
    EXPECT_TRUE(out.empty());
    net.run_for(secs(60));
    EXPECT_EQ(net.count_events(ai, Kind::ConsentLost), 1u);
}

// Once a pair is selected, media from any other address is counted and dropped;
// before that, media from a valid pair's peer is taken.
TEST_F(TwoAgents, MediaOnlyFromTheSelectedPeer) {
    start();
    const std::vector<std::uint8_t> rtp = {0x80, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1};
    const SocketAddr stranger = addr("198.51.100.66", 4444);
    EXPECT_EQ(a->handle_datagram(host_a, stranger, rtp, net.now).kind, Arrival::Kind::Media);
    exchange();
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, secs(10)));
    EXPECT_EQ(a->handle_datagram(host_a, stranger, rtp, net.now).kind, Arrival::Kind::Consumed);
    EXPECT_EQ(a->handle_datagram(host_a, stranger, rtp, net.now).kind, Arrival::Kind::Consumed);
    EXPECT_EQ(a->dropped_media(), 2u);
    auto ok = a->handle_datagram(host_a, host_b, rtp, net.now);
    EXPECT_EQ(ok.kind, Arrival::Kind::Media);
    EXPECT_EQ(ok.payload.size(), rtp.size());
    EXPECT_EQ(a->dropped_media(), 2u);
}


// ---- one agent, the peer played by hand ----

struct HandPeer : ::testing::Test {
    SocketAddr host = addr("192.0.2.1", 5000);
    SocketAddr peer = addr("192.0.2.2", 6000);
    test::IdSource ids{0x42};
    Instant now{100, 0};
    std::optional<IceAgent> a;

    void make(IceRole role, IceConfig config = {}, std::uint64_t tie_breaker = 100) {
        a.emplace(make_agent(std::move(config), "local", kPwdA, role, tie_breaker));
        ASSERT_TRUE(a->add_stream({{1, host}}));
        ASSERT_TRUE(a->gather(now));
        ids.fill(*a);
        while (a->poll_event()) {}
    }
    void describe(std::vector<Candidate> candidates = {}) {
        if (candidates.empty()) candidates.push_back(host_candidate("192.0.2.2", 6000, 1000));
        ASSERT_TRUE(a->set_remote(0, remote_ice("peer", kPwdB, candidates), now));
    }
    // Sends a check from `from` and answers what the agent sent back to it.
    std::vector<std::vector<std::uint8_t>> check(CheckFields fields, SocketAddr from) {
        a->handle_datagram(host, from, make_check(ids.next(), fields), now);
        return replies(from);
    }
    std::vector<std::vector<std::uint8_t>> replies(SocketAddr to) {
        std::vector<std::vector<std::uint8_t>> out;
        while (auto t = a->poll_transmit()) {
            if (t->destination == to) {
                auto m = stun::Message::parse(t->bytes);
                if (m && m->message_class() != stun::Class::Request) out.push_back(t->bytes);
            }
        }
        return out;
    }
    std::vector<IceEvent> events() {
        std::vector<IceEvent> out;
        while (auto e = a->poll_event()) out.push_back(*e);
        return out;
    }
};

TEST_F(HandPeer, ErrorResponsesToChecks) {
    struct Case {
        const char* name;
        IceRole role;
        CheckFields fields;
        std::uint16_t code;  // 0: success
        const char* reason;
        bool signed_;
    };
    const std::uint32_t big = 0x8000'0000u;
    const Case cases[] = {
        {"good", IceRole::Controlled, {"local:peer", kPwdA, 1000, 5, {}, false}, 0, "", true},
        {"no priority", IceRole::Controlled, {"local:peer", kPwdA, std::nullopt, 5, {}, false}, 400, "missing priority", true},
        {"priority 0", IceRole::Controlled, {"local:peer", kPwdA, 0u, 5, {}, false}, 400, "missing priority", true},
        {"priority 2^31", IceRole::Controlled, {"local:peer", kPwdA, big, 5, {}, false}, 400, "missing priority", true},
        {"bad integrity", IceRole::Controlled, {"local:peer", kPwdB, 1000, 5, {}, false}, 401, "integrity check failed", false},
        {"unknown user", IceRole::Controlled, {"other:peer", kPwdA, 1000, 5, {}, false}, 401, "unknown username", false},
        // Both controlling, and this end's tie-breaker (100) is the larger.
        {"role conflict", IceRole::Controlling, {"local:peer", kPwdA, 1000, 50, {}, false}, 487, "role conflict", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.role);
        describe();
        auto got = check(c.fields, peer);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(test::error_of(got[0]).value_or(0), c.code);
        EXPECT_EQ(test::reason_of(got[0]), c.reason);
        auto m = stun::Message::parse(got[0]);
        EXPECT_EQ(m->verify_integrity(test::bytes(kPwdA)) == stun::Verification::Valid, c.signed_);
        if (c.code == 0) {
            EXPECT_EQ(m->xor_mapped_address(), peer);
        }
    }
}

// A controlled agent already holding `pair_limit` pairs refuses a nomination from
// an address that is no remote candidate: it could not follow it.
TEST_F(HandPeer, NominationItCannotFollowIsRefused) {
    IceConfig config;
    config.pair_limit = 1;
    make(IceRole::Controlled, config);
    describe();
    ASSERT_EQ(a->pairs().size(), 1u);
    auto got = check({"local:peer", kPwdA, 1000, 5, {}, true}, addr("192.0.2.3", 7000));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(test::error_of(got[0]), 400);
    EXPECT_EQ(test::reason_of(got[0]), "nomination not accepted");
    EXPECT_EQ(a->pairs().size(), 1u);
}

// Between `expect_restart` and `restart` a check to the new fragment is held
// unanswered; the timer after the restart answers it, unless it waited 39.5 s.
TEST_F(HandPeer, ChecksForTheAnnouncedCredentialsWaitForTheRestart) {
    struct Case {
        Duration wait;
        bool answered;
    };
    const Case cases[] = {{secs(1), true}, {ms(39'499), true}, {ms(39'500), false}};
    for (const Case& c : cases) {
        make(IceRole::Controlled);
        describe();
        a->expect_restart(*Credentials::create("next", "NNNNNNNNNNNNNNNNNNNNNN"));
        EXPECT_TRUE(check({"next:peer2", "NNNNNNNNNNNNNNNNNNNNNN", 1000, 5, {}, false}, peer).empty());
        EXPECT_EQ(a->held_checks(), 1u);
        now = now.plus(c.wait);
        ASSERT_TRUE(a->restart(*Credentials::create("next", "NNNNNNNNNNNNNNNNNNNNNN")));
        ASSERT_TRUE(a->deadline());
        EXPECT_LE(*a->deadline(), now);  // the held check is replayed at once
        a->handle_timeout(now);
        auto got = replies(peer);
        EXPECT_EQ(got.size(), c.answered ? 1u : 0u) << c.wait.seconds;
        if (!got.empty()) {
            EXPECT_FALSE(test::error_of(got[0]));
        }
        EXPECT_EQ(a->held_checks(), 0u);
    }
}

// ---- what a peer can grow ----

TEST_F(HandPeer, PeerGrownTablesAreBounded) {
    make(IceRole::Controlled);
    std::vector<Candidate> flood;
    for (std::uint16_t i = 0; i < 1000; ++i)
        flood.push_back(host_candidate("198.51.100.1", static_cast<std::uint16_t>(1 + i), 1000 + i, std::to_string(i % 32 + 1)));
    RemoteIce desc = remote_ice("peer", kPwdB, flood);
    desc.trickle = true;
    desc.complete = false;
    ASSERT_TRUE(a->set_remote(0, desc, now));
    EXPECT_EQ(a->remote_candidates().size(), 32u);
    ASSERT_TRUE(a->trickle_remote(0, test::creds("peer", kPwdB), flood, false, now));
    EXPECT_EQ(a->remote_candidates().size(), 32u);
    EXPECT_LE(a->pairs().size(), a->config().pair_limit);
    // Checks from a thousand unknown addresses: no more remote candidates, pairs
    // or triggered checks than the bounds, and every one still answered.
    for (std::uint16_t i = 0; i < 1000; ++i) {
        auto got = check({"local:peer", kPwdA, 1000, 5, {}, i % 2 == 0},
                         addr("203.0.113.9", static_cast<std::uint16_t>(1000 + i)));
        ASSERT_EQ(got.size(), 1u);
    }
    EXPECT_EQ(a->remote_candidates().size(), 32u);
    EXPECT_LE(a->pairs().size(), a->config().pair_limit);
    EXPECT_LE(a->stream(0)->triggered.size(), a->pairs().size());
    EXPECT_LE(a->tried().size(), IceAgent::kTried);
    // The pacer works through them; outstanding checks stay within their bound.
    for (int tick = 0; tick < 400; ++tick) {
        now = now.plus(ms(50));
        ids.fill(*a);
        a->handle_timeout(now);
        while (a->poll_transmit()) {}
    }
    EXPECT_LE(a->outstanding_checks(), std::max<std::size_t>(16, 2 * a->config().pair_limit));
    // Held restart checks: at most 32, the oldest go first.
    a->expect_restart(*Credentials::create("next", "NNNNNNNNNNNNNNNNNNNNNN"));
    for (std::uint16_t i = 0; i < 100; ++i)
        check({"next:peer2", "NNNNNNNNNNNNNNNNNNNNNN", 1000, 5, {}, false}, addr("203.0.113.10", 1000 + i));
    EXPECT_EQ(a->held_checks(), 32u);
}

// A flood of checks before the peer's description: every one is answered, only
// 32 are kept, and the description then makes at most the bounds of them.
TEST_F(HandPeer, EarlyChecksAreBounded) {
    make(IceRole::Controlled);
    for (std::uint16_t i = 0; i < 100; ++i)
        ASSERT_EQ(check({"local:peer", kPwdA, 1000, 5, {}, false}, addr("203.0.113.9", 1000 + i)).size(), 1u);
    EXPECT_EQ(a->early_checks(), 32u);
    describe();
    EXPECT_EQ(a->early_checks(), 0u);
    EXPECT_EQ(a->remote_candidates().size(), 32u);  // one signalled, 31 learnt
    EXPECT_EQ(a->remote_candidates()[1].learnt, 1u);
    EXPECT_EQ(a->remote_candidates()[31].learnt, 31u);
}

// ---- the peer's description ----

TEST_F(HandPeer, DescriptionsAndTrickle) {
    make(IceRole::Controlling);
    EXPECT_EQ(a->trickle_remote(0, test::creds("peer", kPwdB), {}, false, now).error(), IceError::NotDescribed);
    EXPECT_EQ(a->set_remote(0, remote_ice("pe", kPwdB, {}), now).error(), IceError::InvalidCredentials);
    EXPECT_EQ(a->set_remote(3, remote_ice("peer", kPwdB, {}), now).error(), IceError::UnknownStream);
    // Priority 0, port 0 and the zero address are skipped.
    describe({host_candidate("192.0.2.2", 6000, 0), host_candidate("192.0.2.2", 0, 10),
              host_candidate("0.0.0.0", 6000, 10), host_candidate("192.0.2.2", 6000, 10)});
    ASSERT_EQ(a->remote_candidates().size(), 1u);
    EXPECT_TRUE(a->set_remote(0, remote_ice("peer", kPwdB, {}), now));
    EXPECT_EQ(a->set_remote(0, remote_ice("peer", "cccccccccccccccccccccc", {}), now).error(), IceError::RestartRequired);
    EXPECT_EQ(a->trickle_remote(0, test::creds("peer2", kPwdB), {}, false, now).error(), IceError::OtherGeneration);
    EXPECT_EQ(a->trickle_remote(9, test::creds("peer", kPwdB), {}, false, now).error(), IceError::UnknownStream);
    // The description was complete: trickled candidates are ignored.
    ASSERT_TRUE(a->trickle_remote(0, test::creds("peer", kPwdB), {host_candidate("192.0.2.5", 6000, 10)}, false, now));
    EXPECT_EQ(a->remote_candidates().size(), 1u);
}

TEST_F(HandPeer, PeerPacingOnlyRaisesTheEffectivePacing) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{100, 100}, {20, 50}, {1, 50}, {20'000, 10'000}};
    for (auto [peer_ms, want_ms] : cases) {
        make(IceRole::Controlling);
        RemoteIce desc = remote_ice("peer", kPwdB, {host_candidate("192.0.2.2", 6000, 10)});
        desc.pacing = ms(peer_ms);
        ASSERT_TRUE(a->set_remote(0, desc, now));
        EXPECT_EQ(a->effective_pacing(), ms(want_ms)) << peer_ms;
    }
}

TEST_F(HandPeer, ComponentsThePeerDoesNotListAreRemoved) {
    a.emplace(make_agent({}, "local", kPwdA, IceRole::Controlling, 1));
    ASSERT_TRUE(a->add_stream({{1, host}, {2, addr("192.0.2.1", 5001)}}));
    ASSERT_TRUE(a->gather(now));
    ASSERT_TRUE(a->set_remote(0, remote_ice("peer", kPwdB, {}), now));
    EXPECT_EQ(a->stream(0)->components.size(), 2u);  // no candidates: nothing removed
    a.emplace(make_agent({}, "local", kPwdA, IceRole::Controlling, 1));
    ASSERT_TRUE(a->add_stream({{1, host}, {2, addr("192.0.2.1", 5001)}}));
    ASSERT_TRUE(a->gather(now));
    ASSERT_TRUE(a->set_remote(0, remote_ice("peer", kPwdB, {host_candidate("192.0.2.2", 6000, 10)}), now));
    ASSERT_EQ(a->stream(0)->components.size(), 1u);
    EXPECT_EQ(a->route(0, 2).error(), RouteError::UnknownComponent);
    EXPECT_EQ(a->route(0, 1).error(), RouteError::NoRoute);
}

// A check from an unknown address teaches a peer-reflexive candidate; the host
// candidate the peer then trickles for that address takes it over.
TEST_F(HandPeer, SignalledHostCandidateReplacesALearntOne) {
    IceConfig config;
    config.trickle = true;
    make(IceRole::Controlled, config);
    RemoteIce desc = remote_ice("peer", kPwdB, {host_candidate("192.0.2.2", 6000, 10)});
    desc.trickle = true;
    desc.complete = false;
    ASSERT_TRUE(a->set_remote(0, desc, now));
    check({"local:peer", kPwdA, 1234, 5, {}, false}, addr("192.0.2.7", 7000));
    ASSERT_EQ(a->remote_candidates().size(), 2u);
    EXPECT_EQ(a->remote_candidates()[1].candidate.kind, CandidateType::PeerReflexive);
    EXPECT_EQ(a->remote_candidates()[1].candidate.priority, 1234u);
    ASSERT_TRUE(a->trickle_remote(0, test::creds("peer", kPwdB), {host_candidate("192.0.2.7", 7000, 99)}, true, now));
    ASSERT_EQ(a->remote_candidates().size(), 2u);
    EXPECT_EQ(a->remote_candidates()[1].candidate.kind, CandidateType::Host);
    EXPECT_EQ(a->remote_candidates()[1].candidate.priority, 99u);
}

TEST_F(HandPeer, ClaimsOfDatagrams) {
    make(IceRole::Controlled);
    describe();
    const std::vector<std::uint8_t> rtp = {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        const char* name;
        SocketAddr local;
        SocketAddr remote;
        std::vector<std::uint8_t> bytes;
        Claim want;
    };
    const Case cases[] = {
        {"media from a remote candidate", host, peer, rtp, Claim::Mine},
        {"media from a stranger", host, addr("192.0.2.99", 1), rtp, Claim::NotMine},
        {"not our socket", addr("192.0.2.100", 5000), peer, rtp, Claim::NotMine},
        {"check for us", host, addr("192.0.2.99", 1), make_check(ids.next(), {"local:peer", kPwdA, 1000, 5, {}, false}), Claim::Mine},
        {"check for another call", host, peer, make_check(ids.next(), {"other:peer", kPwdA, 1000, 5, {}, false}), Claim::NotMine},
        {"garbage STUN", host, peer, {0x00, 0x01, 0x00, 0x04, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, Claim::NotMine},
    };
    for (const Case& c : cases) EXPECT_EQ(a->claims(c.local, c.remote, c.bytes), c.want) << c.name;
}

// A 403 to a consent check ends consent at once: one `ConsentLost`, and media on
// that component is refused from then on.
TEST_F(TwoAgents, ConsentRefusedWithForbidden) {
    start();
    exchange();
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, secs(10)));
    std::optional<std::vector<std::uint8_t>> refused;
    net.filter = [&](Transmit& t) {
        auto m = stun::Message::parse(t.bytes);
        if (t.source == host_a && m && m->message_class() == stun::Class::Request && !refused) {
            refused = test::make_response(t.bytes, kPwdB, std::nullopt, 403);
            return false;
        }
        return true;
    };
    ASSERT_TRUE(net.run_until([&] { return refused.has_value(); }, secs(10)));
    EXPECT_EQ(a->handle_datagram(host_a, host_b, *refused, net.now).kind, Arrival::Kind::Consumed);
    net.pump();
    EXPECT_EQ(net.count_events(ai, Kind::ConsentLost), 1u);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(a->send(0, 1, std::vector<std::uint8_t>{0x80, 0}, out, net.now).error(), RouteError::ConsentLost);
    net.run_for(secs(60));
    EXPECT_EQ(net.count_events(ai, Kind::ConsentLost), 1u);
}

// A success that comes from another address than the check went to fails the
// pair as asymmetric.
TEST_F(HandPeer, AsymmetricSuccessFailsThePair) {
    make(IceRole::Controlling);
    describe();
    a->handle_timeout(now);
    std::optional<std::vector<std::uint8_t>> request;
    while (auto t = a->poll_transmit())
        if (t->destination == peer) request = t->bytes;
    ASSERT_TRUE(request);
    auto response = test::make_response(*request, kPwdB, host, std::nullopt);
    a->handle_datagram(host, addr("192.0.2.3", 6000), response, now);
    auto asym = outcomes(*a, report::Outcome::Asymmetric);
    ASSERT_EQ(asym.size(), 1u);
    EXPECT_EQ(a->pairs()[0].state, PairState::Failed);
}


// Without transaction ids nothing is sent, the pacer asks to run again at once,
// and the triggered check waiting at the head of its queue is the first to go
// once ids come.
TEST_F(HandPeer, EmptyIdPoolDelaysChecksWithoutLosingThem) {
    a.emplace(make_agent({}, "local", kPwdA, IceRole::Controlled, 1));
    ASSERT_TRUE(a->add_stream({{1, host}}));
    ASSERT_TRUE(a->gather(now));
    describe({host_candidate("192.0.2.2", 6000, 1000, "1"), host_candidate("192.0.2.8", 6000, 2000, "2")});
    // A check from the lower-priority candidate triggers its pair.
    a->handle_datagram(host, peer, make_check(ids.next(), {"local:peer", kPwdA, 1000, 5, {}, false}), now);
    while (a->poll_transmit()) {}
    a->handle_timeout(now);
    EXPECT_FALSE(a->poll_transmit());
    EXPECT_EQ(a->deadline(), now);
    a->supply_transaction_id(ids.next());
    a->handle_timeout(now);
    auto t = a->poll_transmit();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->destination, peer);  // the triggered pair, not the higher waiting one
    EXPECT_FALSE(a->poll_transmit());
}


// Media has no route before a pair is valid, takes the best valid pair before
// nomination, and names no component the stream lacks.
TEST_F(HandPeer, MediaRouteBeforeNomination) {
    make(IceRole::Controlling);
    describe();
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> rtp = {0x80, 0, 0, 1};
    EXPECT_EQ(a->send(0, 1, rtp, out, now).error(), RouteError::NoRoute);
    EXPECT_EQ(a->send(0, 2, rtp, out, now).error(), RouteError::UnknownComponent);
    EXPECT_EQ(a->send(1, 1, rtp, out, now).error(), RouteError::UnknownComponent);
    EXPECT_TRUE(out.empty());
    a->handle_timeout(now);
    std::optional<std::vector<std::uint8_t>> request;
    while (auto t = a->poll_transmit())
        if (t->destination == peer) request = t->bytes;
    ASSERT_TRUE(request);
    a->handle_datagram(host, peer, test::make_response(*request, kPwdB, host, std::nullopt), now);
    EXPECT_FALSE(a->selected_pair(0, 1));
    auto path = a->send(0, 1, rtp, out, now);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (Path{host, peer, RelayTransport::Udp}));
    EXPECT_EQ(out, rtp);
}

// A route that carries media every 20 ms never needs a keep-alive indication.
TEST_F(TwoAgents, MediaKeepsTheRouteAliveWithoutIndications) {
    config_a.consent_interval = secs(20);  // consent checks 16 to 24 s apart: longer than the keep-alive interval
    start();
    exchange();
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, secs(10)));
    std::size_t indications = 0;
    net.filter = [&](Transmit& t) {
        auto m = stun::Message::parse(t.bytes);
        if (t.source == host_a && m && m->message_class() == stun::Class::Indication) ++indications;
        return true;
    };
    const std::vector<std::uint8_t> rtp = {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    const Instant end = net.now.plus(secs(40));
    while (net.now < end) {
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(a->send(0, 1, rtp, out, net.now));
        net.run_for(ms(20));
    }
    EXPECT_EQ(indications, 0u);
    // Silent: a gap between consent checks is longer than the keep-alive interval.
    net.run_for(secs(40));
    EXPECT_GE(indications, 1u);
}


// A 487 answer makes the agent take the role the check asked it to take and
// check the pair again; one that comes after it already took that role only
// re-queues the pair.
TEST_F(HandPeer, RoleConflictAnswers) {
    for (bool already : {false, true}) {
        SCOPED_TRACE(already ? "already switched" : "switches");
        make(IceRole::Controlling);
        describe();
        a->handle_timeout(now);
        std::optional<std::vector<std::uint8_t>> request;
        while (auto t = a->poll_transmit())
            if (t->destination == peer) request = t->bytes;
        ASSERT_TRUE(request);
        if (already) {
            // The peer's own check wins the tie-break first (its tie-breaker is larger).
            check({"local:peer", kPwdA, 1000, 500, {}, false}, peer);
            EXPECT_EQ(a->role(), IceRole::Controlled);
            ASSERT_EQ(events().size(), 1u);
        }
        a->handle_datagram(host, peer, test::make_response(*request, kPwdB, std::nullopt, 487), now);
        EXPECT_EQ(a->role(), IceRole::Controlled);
        auto raised = events();
        EXPECT_EQ(raised.size(), already ? 0u : 1u);
        if (!raised.empty()) {
            EXPECT_EQ(raised[0].kind, Kind::RoleChanged);
            EXPECT_EQ(raised[0].role, IceRole::Controlled);
        }
        ASSERT_EQ(a->pairs().size(), 1u);
        EXPECT_EQ(a->pairs()[0].state, PairState::Waiting);
        EXPECT_TRUE(outcomes(*a, report::Outcome::Pending).size() == 1u);
        // The pair is checked again, now as the controlled side.
        now = now.plus(secs(1));
        a->handle_timeout(now);
        std::optional<std::vector<std::uint8_t>> again;
        while (auto t = a->poll_transmit())
            if (t->destination == peer) {
                auto m = stun::Message::parse(t->bytes);
                if (m && m->message_class() == stun::Class::Request) again = t->bytes;
            }
        ASSERT_TRUE(again);
        auto m = stun::Message::parse(*again);
        EXPECT_TRUE(m->ice_controlled());
        EXPECT_FALSE(m->ice_controlling());
    }
}

}  // namespace
}  // namespace kelvor::nat::ice
