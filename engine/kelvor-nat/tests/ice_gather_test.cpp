// Gathering by the full agent, driven through its public calls with this test
// playing the STUN servers: the host addresses it uses, its server-reflexive
// requests and their time-out, candidates learnt or handed in, trickle events,
// and the end of gathering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ice_support.hpp"
#include "kelvor-nat/ice/agent.hpp"

namespace kelvor::nat::ice {
namespace {

using test::addr;
using test::creds;
using test::kPwdA;
using test::kPwdB;
using Kind = IceEvent::Kind;

const SocketAddr kStun1 = addr("198.51.100.1", 3478);
const SocketAddr kStun2 = addr("198.51.100.2", 3478);
const SocketAddr kTurn = addr("198.51.100.9", 3478);
// The base is the host address in most tests. kMapped differs from it, so an answer carrying
// kMapped yields a new candidate, while an answer carrying kBase itself adds none.
const SocketAddr kBase = addr("10.0.0.1", 5000);
const SocketAddr kMapped = addr("203.0.113.7", 40000);

// Plays the server: builds the success response to one captured Binding request. The request's
// transaction id is copied because STUN pairs a response with its request by that id, so the bytes
// passed in must come from the agent under test.
std::vector<std::uint8_t> mapped_answer(stun::Bytes request, const SocketAddr& mapped) {
    auto m = stun::Message::parse(request);
    EXPECT_TRUE(m);
    stun::MessageBuilder b(stun::Class::Success, stun::method::Binding, m->transaction_id());
    EXPECT_TRUE(b.add_xor_address(stun::attr::XorMappedAddress, mapped));
    EXPECT_TRUE(b.add_fingerprint());
    return b.take();
}

// Drives one agent on a hand-moved clock. `now` changes only when a test or run_until() moves it,
// so send times can be compared exactly. The agent sits in an optional so that one test can call
// make() several times; `now` and `ids` carry over from one agent to the next, which is why times
// are measured from a saved start.
struct Gathering : ::testing::Test {
    Instant now{1000, 0};
    std::optional<IceAgent> a;
    test::IdSource ids{1};

    // Replaces any earlier agent, including its queued sends and events. The results of both
    // create calls are dereferenced unchecked, so the configuration passed in must be a valid one.
    // Every TURN server gets the same address; only their number matters to the tests.
    void make(std::vector<SocketAddr> stun, bool trickle, std::size_t turn_servers = 0) {
        IceConfig config;
        config.stun_servers = std::move(stun);
        for (std::size_t i = 0; i < turn_servers; ++i) config.turn_servers.push_back(TurnServer{.address = kTurn, .username = {}, .password = {}});
        config.trickle = trickle;
        a.emplace(*IceAgent::create(std::move(config), *Credentials::create("ufra", kPwdA), IceRole::Controlling, 1));
        ids.fill(*a);
    }
    // Runs the timer at `now`.
    void tick() {
        // Ids are topped up before each timer run, since handle_timeout() may start new requests.
        ids.fill(*a);
        a->handle_timeout(now);
    }
    // Empties the agent's send queue, so each datagram is returned by one call only and a test
    // must keep the result if it needs the bytes later.
    std::vector<Transmit> sent() {
        std::vector<Transmit> out;
        while (auto t = a->poll_transmit()) out.push_back(std::move(*t));
        return out;
    }
    // Empties the event queue. Tests also call it with the result dropped, so that a later count
    // covers only what happened after that point.
    std::vector<IceEvent> events() {
        std::vector<IceEvent> out;
        while (auto e = a->poll_event()) out.push_back(*e);
        return out;
    }
    std::size_t count(const std::vector<IceEvent>& e, Kind kind) {
        return static_cast<std::size_t>(std::count_if(e.begin(), e.end(), [&](const IceEvent& x) { return x.kind == kind; }));
    }
    // Runs the timer at each deadline up to `until`, keeping what was sent.
    std::vector<std::pair<Instant, Transmit>> run_until(Instant until) {
        // Each pass jumps to the agent's next deadline and stamps what that timer run sent with
        // the time of the jump. A deadline equal to `until` is still run, so run_until(now)
        // performs just the work due at this moment.
        std::vector<std::pair<Instant, Transmit>> out;
        // The bound ends the loop even if the agent keeps reporting a deadline that has already
        // passed.
        for (int guard = 0; guard < 1000; ++guard) {
            auto d = a->deadline();
            if (!d || *d > until) break;
            // A deadline in the past runs at the current time; the clock never goes backwards.
            now = std::max(now, *d);
            tick();
            for (auto& t : sent()) out.emplace_back(now, std::move(t));
        }
        // The clock ends at `until` even when the last deadline came earlier or there was none, so
        // what follows happens at a known time.
        now = std::max(now, until);
        return out;
    }
};

// The rejected addresses are loopback, unspecified, multicast, port zero, IPv6 site-local and
// IPv4-mapped IPv6. A link-local IPv6 address is kept.
TEST_F(Gathering, OnlyUsableHostAddressesBecomeCandidates) {
    struct Case {
        const char* name;
        std::vector<std::pair<ComponentId, SocketAddr>> hosts;
        std::vector<SocketAddr> used;  // empty: NoUsableHost
    };
    const std::vector<Case> cases = {
        {"MixedIPv4",
         {{1, addr("127.0.0.1", 4000)},
          {1, addr("0.0.0.0", 4000)},
          {1, addr("224.0.0.1", 4000)},
          {1, addr("192.0.2.10", 0)},
          {1, addr("192.0.2.10", 4000)}},
         {addr("192.0.2.10", 4000)}},
        {"LoopbackOnly", {{1, addr("127.0.0.1", 4000)}, {2, addr("127.0.0.1", 4001)}}, {}},
        {"LoopbackAndSiteLocalIPv6", {{1, addr("::1", 4000)}, {1, addr("fec0::1", 4000)}}, {}},
        {"LinkLocalIPv6", {{1, addr("fe80::1", 4000)}, {1, addr("::ffff:10.0.0.1", 4000)}}, {addr("fe80::1", 4000)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make({}, false);
        auto stream = a->add_stream(c.hosts);
        if (c.used.empty()) {
            ASSERT_FALSE(stream);
            EXPECT_EQ(stream.error(), IceError::NoUsableHost);
            // A refused add_stream() leaves no empty stream behind.
            EXPECT_EQ(a->stream_count(), 0u);
            continue;
        }
        ASSERT_TRUE(stream);
        // With no servers configured the host candidates are complete as soon as gather() returns,
        // so no timer run is needed before reading them.
        ASSERT_TRUE(a->gather(now));
        std::vector<SocketAddr> used;
        for (const Candidate& cand : a->local_candidates(*stream)) used.push_back(cand.address);
        EXPECT_EQ(used, c.used);
    }
}

TEST_F(Gathering, NoServersCompletesAtOnce) {
    make({}, true);
    ASSERT_TRUE(a->add_stream({{1, kBase}}));
    // No tick() follows: completion must be reached inside gather() itself.
    ASSERT_TRUE(a->gather(now));
    EXPECT_EQ(a->gathering(), GatheringState::Complete);
    EXPECT_EQ(count(events(), Kind::GatheringComplete), 1u);
    EXPECT_TRUE(sent().empty());
    // Being complete does not make the agent startable again: a second gather() and a new stream
    // are both refused.
    EXPECT_EQ(a->gather(now).error(), IceError::AlreadyStarted);
    EXPECT_EQ(a->add_stream({{1, addr("10.0.0.2", 5000)}}).error(), IceError::AlreadyStarted);
}

TEST_F(Gathering, ServerReflexiveCandidateIsLearntTrickledAndRefreshed) {
    make({kStun1}, true);
    ASSERT_TRUE(a->add_stream({{1, kBase}}));
    ASSERT_TRUE(a->gather(now));
    EXPECT_EQ(a->gathering(), GatheringState::Gathering);
    // A deadline equal to `now` means the first request is due at once, but it goes out from
    // handle_timeout(), so the caller has to run the timer.
    EXPECT_EQ(a->deadline(), now);

    // The pacer sends the Binding request from the base to the server.
    tick();
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].source, kBase);
    EXPECT_EQ(out[0].destination, kStun1);
    auto request = stun::Message::parse(out[0].bytes);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->message_class(), stun::Class::Request);
    EXPECT_EQ(request->verify_fingerprint(), stun::Verification::Valid);
    EXPECT_EQ(a->claims(kBase, kStun1, out[0].bytes), Claim::Mine);

    const auto answer = mapped_answer(out[0].bytes, kMapped);
    // This was the only request outstanding, so its answer both creates the candidate and ends
    // gathering. The candidate event must come first, or a listener would hear of the end before
    // the last candidate.
    EXPECT_EQ(a->handle_datagram(kBase, kStun1, answer, now).kind, Arrival::Kind::Consumed);
    auto e = events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].kind, Kind::LocalCandidates);
    EXPECT_EQ(e[0].stream, 0u);
    EXPECT_EQ(e[1].kind, Kind::GatheringComplete);

    auto cands = a->local_candidates(0);
    ASSERT_EQ(cands.size(), 2u);
    const Candidate& srflx = cands[1];
    EXPECT_EQ(srflx.kind, CandidateType::ServerReflexive);
    EXPECT_EQ(srflx.address, kMapped);
    EXPECT_EQ(srflx.related, kBase);
    // The local preference is 65535 less the server's position counted from one: 65534 for the
    // first STUN server, 65533 for the second.
    EXPECT_EQ(srflx.priority, candidate_priority(CandidateType::ServerReflexive, 65534, 1));
    EXPECT_EQ(srflx.foundation.text(), "2");

    // The binding is refreshed every keepalive interval.
    const Instant learnt = now;
    // run_until() includes its end point, so a refresh due exactly 15 s after the answer is
    // caught, and a size of one shows that nothing was sent before it.
    auto later = run_until(learnt.plus(Duration{15, 0}));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].first, learnt.plus(Duration{15, 0}));
    EXPECT_EQ(later[0].second.destination, kStun1);
    // A refresh is a new transaction, not a retransmission, which would repeat the old id.
    EXPECT_NE(stun::Message::parse(later[0].second.bytes)->transaction_id(), request->transaction_id());
}

// The waits between sends double: 0.5, 1, then 2 s. The next wait would be 4 s, to 7.5 s, but the
// request is given up at 5 s, and that last timer run sends nothing.
TEST_F(Gathering, TimeoutEndsASilentServerAndItsLateAnswerAddsNothing) {
    make({kStun1}, false);
    ASSERT_TRUE(a->add_stream({{1, kBase}}));
    const Instant start = now;
    ASSERT_TRUE(a->gather(now));
    auto out = run_until(start.plus(Duration{5, 0}));
    // 500 ms time-out: sends at 0, 0.5, 1.5 and 3.5 s, then gathering is over at 5 s.
    std::vector<Instant> times;
    for (const auto& [t, x] : out) times.push_back(t);
    EXPECT_EQ(times, (std::vector<Instant>{start, start.plus(Duration::from_millis(500)),
                                           start.plus(Duration::from_millis(1500)),
                                           start.plus(Duration::from_millis(3500))}));
    EXPECT_EQ(a->gathering(), GatheringState::Complete);
    EXPECT_EQ(count(events(), Kind::GatheringComplete), 1u);
    ASSERT_FALSE(out.empty());
    // The answer is built from the last retransmission and would match the request if it were
    // still open. Only the host candidate may remain.
    a->handle_datagram(kBase, kStun1, mapped_answer(out.back().second.bytes, kMapped), now);
    EXPECT_EQ(a->local_candidates(0).size(), 1u);
    // Nothing of the finished request is left to wait for.
    auto d = a->deadline();
    EXPECT_TRUE(!d || *d > start.plus(Duration{5, 0}));
}

// The time-out is the larger of 500 ms and 50 ms times the request count, where a TURN server
// counts twice: 2 + 2 * 1 = 4 per base. One base gives 200 ms, raised to 500; six bases give 24 *
// 50 = 1200 ms.
TEST_F(Gathering, RetransmissionTimeoutGrowsWithTheServerRequests) {
    struct Case {
        const char* name;
        std::size_t bases;
        Duration second_send;
    };
    // Two STUN servers and one TURN server: 4 requests a base at 50 ms pacing.
    const Case cases[] = {{"OneBase", 1, Duration::from_millis(500)}, {"SixBases", 6, Duration::from_millis(1200)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make({kStun1, kStun2}, false, 1);
        std::vector<std::pair<ComponentId, SocketAddr>> hosts;
        for (std::size_t i = 0; i < c.bases; ++i)
            hosts.push_back({1, addr(("10.0.0." + std::to_string(i + 1)).c_str(), 5000)});
        ASSERT_TRUE(a->add_stream(hosts));
        // The clock still stands where the previous case left it, so each case measures from its
        // own start.
        const Instant start = now;
        ASSERT_TRUE(a->gather(now));
        // Three seconds cover the slowest case: with six bases the first Allocate starts after 12
        // Binding requests, at 600 ms, and is sent again at 1800 ms.
        auto out = run_until(start.plus(Duration{3, 0}));
        ASSERT_FALSE(out.empty());
        const auto first = stun::Message::parse(out[0].second.bytes)->transaction_id();
        std::vector<Instant> resent;
        for (const auto& [t, x] : out)
            if (stun::Message::parse(x.bytes)->transaction_id() == first) resent.push_back(t);
        ASSERT_GE(resent.size(), 2u);
        EXPECT_EQ(resent[1], start.plus(c.second_send));
        // One request per base and server, started one per pacing interval: every
        // Binding request first, then the Allocate requests, whose retransmissions
        // keep the same time-out.
        std::vector<std::uint16_t> methods;
        std::optional<std::pair<stun::TransactionId, Instant>> allocate;
        bool allocate_resent = false;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto m = stun::Message::parse(out[i].second.bytes);
            bool seen = false;
            // A datagram whose transaction id appeared earlier in the list is a retransmission; it
            // is left out of the pacing check and of `methods`.
            for (std::size_t j = 0; j < i; ++j)
                seen = seen || stun::Message::parse(out[j].second.bytes)->transaction_id() == m->transaction_id();
            if (seen) {
                if (allocate && allocate->first == m->transaction_id())
                    allocate_resent = allocate_resent || out[i].first == allocate->second.plus(c.second_send);
                continue;
            }
            // `methods` holds the requests started so far, so its size is the index of this one:
            // the third new request is due at 100 ms. With six bases the last starts at 850 ms,
            // before the first retransmission at 1200 ms.
            EXPECT_EQ(out[i].first, start.plus(Duration::from_millis(50 * methods.size())));
            if (m->method() == stun::method::Allocate && !allocate) allocate.emplace(m->transaction_id(), out[i].first);
            methods.push_back(m->method());
        }
        // One Allocate per base is expected, although a TURN server counts twice in the time-out:
        // six bases give 12 Binding requests and 6 Allocates.
        std::vector<std::uint16_t> expected(2 * c.bases, stun::method::Binding);
        expected.insert(expected.end(), c.bases, stun::method::Allocate);
        EXPECT_EQ(methods, expected);
        EXPECT_TRUE(allocate_resent) << "the first Allocate was not sent again after the same time-out";
    }
}

TEST_F(Gathering, SameMappedAddressFromTwoServers) {
    for (bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "Trickle" : "NoTrickle");
        make({kStun1, kStun2}, trickle);
        ASSERT_TRUE(a->add_stream({{1, kBase}}));
        ASSERT_TRUE(a->gather(now));
        // The two requests start at 0 and 50 ms, so this window holds one for each server and no
        // retransmission.
        auto out = run_until(now.plus(Duration::from_millis(50)));
        ASSERT_EQ(out.size(), 2u);
        events();
        // The second server answers first, then the first reports the same address.
        a->handle_datagram(kBase, kStun2, mapped_answer(out[1].second.bytes, kMapped), now);
        // The address is already known from the second server, so the candidate count stays at
        // two. Which server's priority and foundation it carries depends on trickle.
        a->handle_datagram(kBase, kStun1, mapped_answer(out[0].second.bytes, kMapped), now);
        auto e = events();
        auto cands = a->local_candidates(0);
        ASSERT_EQ(cands.size(), 2u);
        if (trickle) {
            // The candidate made first may already be with the peer: it stays.
            EXPECT_EQ(count(e, Kind::LocalCandidates), 1u);
            EXPECT_EQ(cands[1].priority, candidate_priority(CandidateType::ServerReflexive, 65533, 1));
            EXPECT_EQ(cands[1].foundation.text(), "2");
        } else {
            EXPECT_EQ(count(e, Kind::LocalCandidates), 0u);
            // Without trickle the first server's candidate, with the higher priority, takes the
            // place of the one learnt earlier: 65534 instead of 65533, and a foundation of its
            // own.
            EXPECT_EQ(cands[1].priority, candidate_priority(CandidateType::ServerReflexive, 65534, 1));
            EXPECT_EQ(cands[1].foundation.text(), "3");
        }
        EXPECT_EQ(count(e, Kind::GatheringComplete), 1u);
        // A mapped address equal to the host address adds nothing.
        make({kStun1}, trickle);
        ASSERT_TRUE(a->add_stream({{1, kBase}}));
        ASSERT_TRUE(a->gather(now));
        auto one = run_until(now);
        ASSERT_EQ(one.size(), 1u);
        a->handle_datagram(kBase, kStun1, mapped_answer(one[0].second.bytes, kBase), now);
        EXPECT_EQ(a->local_candidates(0).size(), 1u);
        // The answer still finishes its request, so gathering ends although no candidate came of
        // it.
        EXPECT_EQ(a->gathering(), GatheringState::Complete);
    }
}

TEST_F(Gathering, CandidatesHandedInByTheHost) {
    const SocketAddr mapped = addr("203.0.113.9", 41000);
    // Before gathering, and for an address that is no base: UnknownBase.
    make({kStun1}, false, 1);
    ASSERT_TRUE(a->add_stream({{1, kBase}}));
    EXPECT_EQ(a->add_server_reflexive(0, 1, kBase, mapped, kStun1).error(), IceError::UnknownBase);
    ASSERT_TRUE(a->gather(now));
    EXPECT_EQ(a->add_server_reflexive(1, 1, kBase, mapped, kStun1).error(), IceError::UnknownStream);
    // The base must match by component as well as by address; this stream has only component 1.
    EXPECT_EQ(a->add_server_reflexive(0, 2, kBase, mapped, kStun1).error(), IceError::UnknownBase);
    EXPECT_EQ(a->add_server_reflexive(0, 1, addr("10.0.0.2", 5000), mapped, kStun1).error(), IceError::UnknownBase);
    // Accepted once, with local preference base - (S + 2T + 1), and no event.
    events();
    EXPECT_EQ(a->add_server_reflexive(0, 1, kBase, mapped, kStun1), true);
    // The same base and mapped address count as a duplicate even with no server named. That is
    // reported as false, not as an error.
    EXPECT_EQ(a->add_server_reflexive(0, 1, kBase, mapped, std::nullopt), false);
    EXPECT_EQ(count(events(), Kind::LocalCandidates), 0u);
    auto cands = a->local_candidates(0);
    ASSERT_EQ(cands.size(), 2u);
    // One STUN and one TURN server give 1 + 2 * 1 + 1 = 4, hence 65531, which ranks a handed-in
    // candidate below the 65534 of the configured STUN server.
    EXPECT_EQ(cands[1].priority, candidate_priority(CandidateType::ServerReflexive, 65535 - 4, 1));
    EXPECT_EQ(cands[1].related, kBase);

    // Without trickle, nothing once the peer described the stream.
    ASSERT_TRUE(a->set_remote(0, test::remote_ice("peer", kPwdB, {test::host_candidate("192.0.2.2", 6000, 10)}), now));
    // A mapped address not used before, so the refusal cannot be mistaken for the duplicate case
    // above.
    EXPECT_EQ(a->add_server_reflexive(0, 1, kBase, addr("203.0.113.10", 1), kStun1).error(), IceError::AlreadyPaired);

    // With trickle, until this end declared its last candidate.
    make({}, true);
    ASSERT_TRUE(a->add_stream({{1, kBase}}));
    ASSERT_TRUE(a->gather(now));
    auto trickling = test::remote_ice("peer", kPwdB, {});
    // The remote description must itself announce trickle; it carries no candidates yet.
    trickling.trickle = true;
    ASSERT_TRUE(a->set_remote(0, trickling, now));
    EXPECT_EQ(a->add_server_reflexive(0, 1, kBase, mapped, kStun1), true);
    a->set_end_of_candidates();
    EXPECT_FALSE(a->may_trickle(0));
    EXPECT_EQ(a->add_server_reflexive(0, 1, kBase, addr("203.0.113.10", 1), kStun1).error(), IceError::TrickleOver);
}

// Ending the candidates while a request is still open stops the announcements, not the gathering:
// the answer is still used and the candidate is kept locally.
TEST_F(Gathering, TrickledCandidateAfterEndOfCandidatesRaisesNothing) {
    make({kStun1}, true);
    ASSERT_TRUE(a->add_stream({{1, kBase}}));
    ASSERT_TRUE(a->gather(now));
    auto out = run_until(now);
    ASSERT_EQ(out.size(), 1u);
    a->set_end_of_candidates();
    // Drops what was queued so far, so the counts below cover only the effect of the answer.
    events();
    a->handle_datagram(kBase, kStun1, mapped_answer(out[0].second.bytes, kMapped), now);
    auto e = events();
    EXPECT_EQ(count(e, Kind::LocalCandidates), 0u);
    EXPECT_EQ(count(e, Kind::GatheringComplete), 1u);
    EXPECT_EQ(a->local_candidates(0).size(), 2u);
}

}  // namespace
}  // namespace kelvor::nat::ice
