// Gathering for the full agent on a fake clock: which host addresses are used,
// the time-out gathering requests run with, server-reflexive requests against a
// STUN server simulated with the message writer, and how mapped addresses become
// candidates (duplicates, redundant ones, upgrades).
#include <gtest/gtest.h>

#include <deque>

#include "kelvor-nat/ice/gather.hpp"
#include "kelvor-nat/stun/message.hpp"
#include "support.hpp"

namespace kelvor::nat::ice::full::gather {
namespace {

using test::addr;

// Times are counted from a default-made `Instant`, so tests can state deadlines as exact
// milliseconds without reading a real clock.
Instant at_ms(std::uint64_t ms) { return Instant{}.plus(Duration::from_millis(ms)); }

// Repeats one byte through the whole id, so different `n` give different ids and an expected id
// can be rebuilt from its number.
stun::TransactionId tid(std::uint8_t n) {
    stun::TransactionId id{};
    id.fill(n);
    return id;
}

// The STUN server's success answer to `request`, naming `mapped`.
std::vector<std::uint8_t> mapped_answer(stun::Bytes request, const SocketAddr& mapped) {
    // The answer takes its transaction id from the request, so it counts only for that request.
    // Tests use this to make a mismatched answer by passing another gatherer's request.
    auto m = stun::Message::parse(request);
    EXPECT_TRUE(m);
    stun::MessageBuilder b(stun::Class::Success, stun::method::Binding, m->transaction_id());
    EXPECT_TRUE(b.add_xor_address(stun::attr::XorMappedAddress, mapped));
    EXPECT_TRUE(b.add_fingerprint());
    return b.take();
}

TEST(GatherHosts, OnlyUsableHostAddresses) {
    struct Case {
        const char* ip;
        std::uint16_t port;
        bool usable;
    };
    const Case cases[] = {
        {"192.0.2.10", 4000, true},       {"192.0.2.10", 0, false},     {"127.0.0.1", 4000, false},
        {"127.255.0.9", 4000, false},     {"0.0.0.0", 4000, false},     {"255.255.255.255", 4000, false},
        {"224.0.0.1", 4000, false},       {"239.255.255.255", 4000, false}, {"223.255.255.255", 4000, true},
        {"240.0.0.1", 4000, true},        {"10.200.0.1", 4000, true},   {"2001:db8::1", 4000, true},
        {"fe80::1", 4000, true},          {"::1", 4000, false},         {"::", 4000, false},
        {"ff02::1", 4000, false},         {"fec0::1", 4000, false},     {"feff::1", 4000, false},
        {"::192.0.2.1", 4000, false},     {"::ffff:192.0.2.1", 4000, false}, {"::1:0:0:1", 4000, true},
        {"2001:db8::1", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ip << " port " << c.port);
        EXPECT_EQ(usable_host(addr(c.ip, c.port)), c.usable);
    }
}

TEST(GatherTimeout, PacingTimesServerRequestsAtLeastHalfASecond) {
    const std::vector<SocketAddr> stun = {addr("198.51.100.1", 3478), addr("198.51.100.2", 3478),
                                          addr("2001:db8::3", 3478)};
    const std::vector<SocketAddr> turn = {addr("198.51.100.4", 3478)};
    const std::vector<SocketAddr> one = {addr("192.0.2.1", 5000)};
    const std::vector<SocketAddr> six(6, addr("192.0.2.1", 5000));
    const std::vector<SocketAddr> v6 = {addr("2001:db8::9", 5000)};
    struct Case {
        const char* name;
        std::span<const SocketAddr> bases;
        std::uint64_t load;
        Duration pacing;
        Duration rto;
    };
    // The load adds up, for each base, one request per STUN server and two per TURN server of the
    // same family: 2 + 2 * 1 = 4 for one IPv4 base, 24 for six. Pacing times load gives the
    // time-out, but no less than 500 ms: 50 * 4 = 200 is raised to 500, and 50 * 24 = 1200 stands.
    // If the product overflows, the result is 500 ms.
    const Case cases[] = {
        {"OneBase", one, 4, Duration::from_millis(50), Duration::from_millis(500)},
        {"SixBases", six, 24, Duration::from_millis(50), Duration::from_millis(1200)},
        {"OtherFamilyCountsOnlyItsOwn", v6, 1, Duration::from_millis(50), Duration::from_millis(500)},
        {"SlowPacing", one, 4, Duration::from_millis(300), Duration::from_millis(1200)},
        {"Overflow", one, 4, Duration::max(), Duration::from_millis(500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t load = server_load(c.bases, stun, turn);
        EXPECT_EQ(load, c.load);
        EXPECT_EQ(retransmission_timeout(c.pacing, load), c.rto);
    }
    // With no server requests the product is zero, and the lower limit applies here too.
    EXPECT_EQ(retransmission_timeout(Duration::from_millis(50), 0), Duration::from_millis(500));
}

TEST(GatherIndication, BindingIndicationCarriesOnlyFingerprint) {
    auto bytes = binding_indication(tid(9));
    ASSERT_TRUE(bytes);
    auto m = stun::Message::parse(*bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message_class(), stun::Class::Indication);
    EXPECT_EQ(m->method(), stun::method::Binding);
    EXPECT_EQ(m->transaction_id(), tid(9));
    EXPECT_EQ(m->verify_fingerprint(), stun::Verification::Valid);
    // Counting matters because the check inside the loop would also pass for a message without
    // attributes.
    std::size_t n = 0;
    for (auto a : m->attributes()) {
        EXPECT_EQ(a.type, stun::attr::Fingerprint);
        ++n;
    }
    EXPECT_EQ(n, 1u);
}

// A candidate list as it stands when the first server answers: one host candidate and a foundation
// table that already knows its key. Each scope makes a fresh fixture, because the foundation
// numbers expected below depend on what was added before.
struct ReflexiveFixture {
    GatherBase base{addr("10.0.0.1", 5000), 0, 1, 65535};
    std::vector<LocalCandidate> list;
    FoundationTable foundations;

    ReflexiveFixture() {
        // The host candidate comes first, as the agent makes it.
        LocalCandidate host;
        // Looking up the host key first uses up foundation "1", so the first reflexive candidate
        // gets "2".
        host.candidate.foundation = foundations.foundation(FoundationKey::host(base.address.ip));
        host.candidate.priority = candidate_priority(CandidateType::Host, 65535, 1);
        host.candidate.address = base.address;
        host.base = base.address;
        host.source = base.address;
        host.local_preference = 65535;
        list.push_back(host);
    }
    // Describes an answer that `server` gave for the fixture's base. Callers change the returned
    // copy when they need another component, another base or no server.
    Reflexive from(const char* server, std::uint16_t local_preference, SocketAddr mapped) const {
        return Reflexive{base, mapped, IpAddr::parse(server), local_preference};
    }
};

TEST(GatherReflexive, DuplicatesRedundantAndUpgrades) {
    const SocketAddr mapped = addr("203.0.113.7", 40000);
    {
        SCOPED_TRACE("SameMappedAddressFromTwoServers");
        ReflexiveFixture f;
        EXPECT_TRUE(add_reflexive(f.list, f.foundations, f.from("198.51.100.1", 65534, mapped), false));
        // The return value says whether a candidate was added to the list. Here the base and
        // mapped address are already present with a higher preference, so the answer is dropped.
        EXPECT_FALSE(add_reflexive(f.list, f.foundations, f.from("198.51.100.2", 65533, mapped), false));
        ASSERT_EQ(f.list.size(), 2u);
        const LocalCandidate& c = f.list[1];
        EXPECT_EQ(c.candidate.kind, CandidateType::ServerReflexive);
        EXPECT_EQ(c.candidate.address, mapped);
        EXPECT_EQ(c.candidate.related, f.base.address);
        EXPECT_EQ(c.base, f.base.address);
        EXPECT_EQ(c.source, f.base.address);
        EXPECT_EQ(c.candidate.priority, candidate_priority(CandidateType::ServerReflexive, 65534, 1));
        EXPECT_EQ(c.candidate.foundation.text(), "2");
        EXPECT_EQ(c.local_preference, 65534);
    }
    {
        SCOPED_TRACE("MappedEqualsHost");
        ReflexiveFixture f;
        // A mapped address equal to the base means no address translation on the way. The host
        // candidate already covers it with a higher priority and must stay as it was.
        EXPECT_FALSE(add_reflexive(f.list, f.foundations, f.from("198.51.100.1", 65534, f.base.address), false));
        ASSERT_EQ(f.list.size(), 1u);
        EXPECT_EQ(f.list[0].candidate.kind, CandidateType::Host);
        EXPECT_EQ(f.list[0].candidate.priority, candidate_priority(CandidateType::Host, 65535, 1));
    }
    for (bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "SecondServerFirstWithTrickle" : "SecondServerFirstWithoutTrickle");
        ReflexiveFixture f;
        EXPECT_TRUE(add_reflexive(f.list, f.foundations, f.from("198.51.100.2", 65533, mapped), trickle));
        // This must be a copy, not a reference, since the next call may rewrite the entry in
        // place.
        const LocalCandidate made_first = f.list[1];
        EXPECT_FALSE(add_reflexive(f.list, f.foundations, f.from("198.51.100.1", 65534, mapped), trickle));
        ASSERT_EQ(f.list.size(), 2u);
        const LocalCandidate& c = f.list[1];
        if (trickle) {
            // With trickle the entry stays exactly as first made, although a better server has now
            // given the same address. The whole candidate is compared, so not even its foundation
            // may change.
            EXPECT_EQ(c, made_first);
        } else {
            EXPECT_EQ(c.candidate.priority, candidate_priority(CandidateType::ServerReflexive, 65534, 1));
            EXPECT_EQ(c.candidate.foundation.text(), "3");
            EXPECT_EQ(c.local_preference, 65534);
        }
        // A lower-priority duplicate never downgrades.
        const LocalCandidate now = f.list[1];
        EXPECT_FALSE(add_reflexive(f.list, f.foundations, f.from("198.51.100.3", 60000, mapped), trickle));
        EXPECT_EQ(f.list[1], now);
    }
    {
        SCOPED_TRACE("OtherComponentOrBaseIsAnotherCandidate");
        ReflexiveFixture f;
        EXPECT_TRUE(add_reflexive(f.list, f.foundations, f.from("198.51.100.1", 65534, mapped), false));
        // Only the component differs from the first answer. The same mapped address for another
        // component is a separate candidate, not a duplicate.
        Reflexive rtcp = f.from("198.51.100.1", 65534, mapped);
        rtcp.base.component = 2;
        EXPECT_TRUE(add_reflexive(f.list, f.foundations, rtcp, false));
        Reflexive other_base = f.from("198.51.100.1", 65534, mapped);
        other_base.base.address = addr("10.0.0.2", 5000);
        EXPECT_TRUE(add_reflexive(f.list, f.foundations, other_base, false));
        Reflexive no_server = f.from("198.51.100.1", 65000, addr("203.0.113.8", 1));
        no_server.server.reset();
        EXPECT_TRUE(add_reflexive(f.list, f.foundations, no_server, false));
        // The host and the four answers added above.
        ASSERT_EQ(f.list.size(), 5u);
        EXPECT_EQ(f.list[2].candidate.priority, candidate_priority(CandidateType::ServerReflexive, 65534, 2));
        // The component is not part of the foundation key, so these two share a foundation. The
        // two checks that follow show that another base address or a missing server does change
        // it.
        EXPECT_EQ(f.list[1].candidate.foundation, f.list[2].candidate.foundation);
        EXPECT_NE(f.list[1].candidate.foundation, f.list[3].candidate.foundation);
        EXPECT_NE(f.list[1].candidate.foundation, f.list[4].candidate.foundation);
    }
}

// One IPv4 and one IPv6 base with three STUN servers of mixed family. `plan` only queues the
// requests; nothing is sent until `start_next`. `step` collects the output of the calls made with
// it, so the tests check growing totals, not the result of the last call.
struct GatherersFixture {
    // The second base's 65531 is one step below 65535: three STUN servers and no TURN server give
    // a step of 4.
    const std::vector<GatherBase> bases = {{addr("10.0.0.1", 5000), 0, 1, 65535},
                                           {addr("2001:db8::1", 5002), 0, 1, 65531}};
    const std::vector<SocketAddr> stun = {addr("198.51.100.1", 3478), addr("2001:db8::53", 3478),
                                          addr("198.51.100.2", 3479)};
    Gatherers gatherers;
    GatherStep step;

    GatherersFixture() {
        gatherers.set_keepalive_interval(Duration{15, 0});
        gatherers.plan(bases, stun, LocalPreferences(stun.size(), 0), Duration::from_millis(500));
    }
};

TEST(GatherServerReflexive, OneRequestPerBaseAndServerOfItsFamily) {
    GatherersFixture f;
    auto list = f.gatherers.list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].base, 0u);
    EXPECT_EQ(list[0].server, f.stun[0]);
    EXPECT_EQ(list[0].local_preference, 65534);
    EXPECT_EQ(list[1].base, 0u);
    EXPECT_EQ(list[1].server, f.stun[2]);
    // The server's place is counted among those of the base's own family. The IPv6 server in
    // between is skipped, so this one is second and gets 65535 - 2 = 65533, not 65532.
    EXPECT_EQ(list[1].local_preference, 65533);
    EXPECT_EQ(list[2].base, 1u);
    EXPECT_EQ(list[2].server, f.stun[1]);
    EXPECT_EQ(list[2].local_preference, 65530);
    EXPECT_TRUE(f.gatherers.has_queued());
    // A queued request has no timer of its own; the caller's pacing decides when it starts.
    EXPECT_FALSE(f.gatherers.deadline(false));

    // The pacer starts them one at a time, in order.
    for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(f.gatherers.start_next(tid(i + 1), at_ms(20 * i), f.step));
    // An empty queue gives false and adds no transmit, which the count below confirms.
    EXPECT_FALSE(f.gatherers.start_next(tid(9), at_ms(60), f.step));
    EXPECT_FALSE(f.gatherers.has_queued());
    ASSERT_EQ(f.step.transmits.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& t = f.step.transmits[i];
        EXPECT_EQ(t.base, list[i].base);
        EXPECT_EQ(t.server, list[i].server);
        auto m = stun::Message::parse(t.bytes);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->message_class(), stun::Class::Request);
        EXPECT_EQ(m->transaction_id(), tid(static_cast<std::uint8_t>(i + 1)));
        EXPECT_EQ(m->verify_fingerprint(), stun::Verification::Valid);
        EXPECT_FALSE(m->locate(stun::attr::Software));
        // A plain STUN server gets a request without credentials, so its answers are matched by
        // transaction id and not by a message integrity check.
        EXPECT_FALSE(m->username());
    }

    // Answers are routed by base and server; each first answer teaches a candidate.
    const SocketAddr mapped = addr("203.0.113.7", 40000);
    // An IPv4 server was never paired with the IPv6 base, so no gatherer waits for such a
    // datagram.
    EXPECT_FALSE(f.gatherers.waiting_for(f.bases[1].address, f.stun[0]));
    auto g = f.gatherers.waiting_for(f.bases[0].address, f.stun[2]);
    // The result is the gatherer's index in `list()`, and `on_datagram` takes the same index to
    // deliver the answer.
    ASSERT_EQ(g, 1u);
    f.gatherers.on_datagram(*g, mapped_answer(f.step.transmits[1].bytes, mapped), at_ms(100), f.step);
    ASSERT_EQ(f.step.learnt.size(), 1u);
    EXPECT_EQ(f.step.learnt[0].mapped, mapped);
    EXPECT_EQ(f.step.learnt[0].base.address, f.bases[0].address);
    // Only the server's IP is kept, without the port, and this is the form the foundation key is
    // made from.
    EXPECT_EQ(f.step.learnt[0].server, f.stun[2].ip);
    EXPECT_EQ(f.step.learnt[0].local_preference, 65533);
    EXPECT_EQ(f.gatherers.list()[1].state, GathererState::Over);
    // One gatherer is over, but the other two have been sent and not answered. Gathering is
    // settled only when none is still waiting.
    EXPECT_FALSE(f.gatherers.settled());

    // A forged answer (wrong transaction) is ignored; the server's real one counts.
    f.gatherers.on_datagram(0, mapped_answer(f.step.transmits[2].bytes, mapped), at_ms(110), f.step);
    EXPECT_EQ(f.step.learnt.size(), 1u);
    f.gatherers.on_datagram(0, mapped_answer(f.step.transmits[0].bytes, mapped), at_ms(120), f.step);
    f.gatherers.on_datagram(2, mapped_answer(f.step.transmits[2].bytes, addr("2001:db8::7", 1)), at_ms(130), f.step);
    EXPECT_EQ(f.step.learnt.size(), 3u);
    EXPECT_TRUE(f.gatherers.settled());
    // A second answer to a finished request teaches nothing more.
    f.gatherers.on_datagram(0, mapped_answer(f.step.transmits[0].bytes, mapped), at_ms(140), f.step);
    EXPECT_EQ(f.step.learnt.size(), 3u);
}

TEST(GatherServerReflexive, SilentServerCostsSevenSendsAndTheLastWait) {
    Gatherers gatherers;
    const std::vector<GatherBase> bases = {{addr("10.0.0.1", 5000), 0, 1, 65535}};
    const std::vector<SocketAddr> stun = {addr("198.51.100.1", 3478)};
    gatherers.plan(bases, stun, LocalPreferences(1, 0), Duration::from_millis(500));
    GatherStep step;
    ASSERT_TRUE(gatherers.start_next(tid(1), at_ms(0), step));
    std::vector<std::uint64_t> sends = {0};
    // The guard bounds the loop, so a deadline that stops advancing makes the test fail instead of
    // hang.
    for (int guard = 0; guard < 20 && !gatherers.settled(); ++guard) {
        auto t = gatherers.deadline(false);
        ASSERT_TRUE(t);
        const std::size_t before = step.transmits.size();
        // The id source has nothing to give, and the request is still sent again: retransmissions
        // keep the first transaction id, so an answer to an earlier copy would still match.
        gatherers.handle_timeout(*t, false, [] { return std::optional<stun::TransactionId>(); }, step);
        if (step.transmits.size() > before) sends.push_back(t->seconds * 1000 + t->nanos / 1'000'000);
        else EXPECT_EQ(t->seconds * 1000 + t->nanos / 1'000'000, 39'500u);
    }
    // The waits double from 500 ms up to 16 s between the sixth and seventh sends. After the last
    // send the wait is 16 * 500 = 8000 ms, which puts the end at 31500 + 8000 = 39500, the one
    // timeout that sends nothing.
    EXPECT_EQ(sends, (std::vector<std::uint64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
    EXPECT_TRUE(gatherers.settled());
    EXPECT_TRUE(step.learnt.empty());
    // Never succeeded: no refresh either.
    EXPECT_FALSE(gatherers.deadline(false));
}

TEST(GatherServerReflexive, FinishedGatheringIgnoresLateAnswers) {
    GatherersFixture f;
    ASSERT_TRUE(f.gatherers.start_next(tid(1), at_ms(0), f.step));
    // One request is in flight and two are still queued. Finishing ends both kinds, so the checks
    // below cover the queue, the routing of datagrams and the timers.
    f.gatherers.finish();
    EXPECT_TRUE(f.gatherers.settled());
    EXPECT_FALSE(f.gatherers.has_queued());
    EXPECT_FALSE(f.gatherers.start_next(tid(2), at_ms(10), f.step));
    EXPECT_FALSE(f.gatherers.waiting_for(f.bases[0].address, f.stun[0]));
    // Even when the datagram is delivered by index, past the `waiting_for` check, a correct answer
    // to the request in flight is ignored.
    f.gatherers.on_datagram(0, mapped_answer(f.step.transmits[0].bytes, addr("203.0.113.7", 1)), at_ms(20), f.step);
    EXPECT_TRUE(f.step.learnt.empty());
    EXPECT_FALSE(f.gatherers.deadline(false));
}

TEST(GatherServerReflexive, BindingsThatSucceededAreRefreshedUntilTheAgentConcludes) {
    Gatherers gatherers;
    gatherers.set_keepalive_interval(Duration{20, 0});
    const std::vector<GatherBase> bases = {{addr("10.0.0.1", 5000), 0, 1, 65535}};
    const std::vector<SocketAddr> stun = {addr("198.51.100.1", 3478)};
    gatherers.plan(bases, stun, LocalPreferences(1, 0), Duration::from_millis(500));
    GatherStep step;
    ASSERT_TRUE(gatherers.start_next(tid(1), at_ms(0), step));
    gatherers.on_datagram(0, mapped_answer(step.transmits[0].bytes, addr("203.0.113.7", 1)), at_ms(100), step);
    ASSERT_EQ(step.learnt.size(), 1u);
    // The refresh is due one interval after the answer arrived, 100 + 20000, and not after the
    // request was sent. Passing true for a concluded agent removes the deadline.
    EXPECT_EQ(gatherers.deadline(false), at_ms(20'100));
    EXPECT_FALSE(gatherers.deadline(true));

    // Without a transaction id the refresh waits; with one it goes out.
    std::deque<stun::TransactionId> ids;
    // Hands out the queued ids in order and an empty optional once they run out, so each call
    // below decides whether a refresh can be sent.
    auto take = [&ids]() -> std::optional<stun::TransactionId> {
        if (ids.empty()) return std::nullopt;
        auto id = ids.front();
        ids.pop_front();
        return id;
    };
    gatherers.handle_timeout(at_ms(20'100), false, take, step);
    EXPECT_EQ(step.transmits.size(), 1u);
    ids.push_back(tid(2));
    gatherers.handle_timeout(at_ms(20'150), true, take, step);
    EXPECT_EQ(step.transmits.size(), 1u);  // concluded: no refresh
    gatherers.handle_timeout(at_ms(20'200), false, take, step);
    ASSERT_EQ(step.transmits.size(), 2u);
    // Seeing id 2 here also shows that the call made with the agent concluded did not take an id
    // from the queue; had it done so, this refresh would have had none.
    EXPECT_EQ(stun::Message::parse(step.transmits[1].bytes)->transaction_id(), tid(2));

    // The refresh's answer keeps the binding but adds no candidate; a failed
    // refresh is tried again one interval later.
    gatherers.on_datagram(0, mapped_answer(step.transmits[1].bytes, addr("203.0.113.9", 2)), at_ms(20'300), step);
    // The answer names a different mapped address, and still nothing is learnt: only the answer to
    // the first request produces a candidate.
    EXPECT_EQ(step.learnt.size(), 1u);
    // The interval starts again from the refresh's answer, 20300 + 20000.
    EXPECT_EQ(gatherers.deadline(false), at_ms(40'300));
    ids.push_back(tid(3));
    gatherers.handle_timeout(at_ms(40'300), false, take, step);
    ASSERT_EQ(step.transmits.size(), 3u);
    // Plays a refresh that is never answered. It runs through the same sends as a first request
    // and gives up 39500 ms after it began. The loop handles that last timeout too and stops at
    // the first deadline beyond it.
    for (int guard = 0; guard < 20; ++guard) {
        auto t = gatherers.deadline(false);
        ASSERT_TRUE(t);
        if (*t > at_ms(40'300 + 39'500)) break;
        gatherers.handle_timeout(*t, false, take, step);
    }
    // 40300 + 39500 = 79800 is when the refresh fails, and the next one is due 20000 later, at
    // 99800. A failure does not end the refreshing.
    EXPECT_EQ(gatherers.deadline(false), at_ms(40'300 + 39'500 + 20'000));
    EXPECT_EQ(step.learnt.size(), 1u);
}

}  // namespace
}  // namespace kelvor::nat::ice::full::gather
