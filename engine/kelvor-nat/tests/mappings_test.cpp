// The engine's STUN mappings on a fake clock: refresh, fail-over to the next
// server, the growing skip of a failed server, and the events reported once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kelvor-nat/nat/mappings.hpp"
#include "kelvor-nat/stun/address.hpp"
#include "turn_support.hpp"

namespace kelvor::nat {
namespace {

using test::addr;
using test::at_s;
using EK = MappingEvent::Kind;

const SocketAddr kPrimary = addr("192.0.2.1", 3478);
const SocketAddr kFallback = addr("192.0.2.2", 3478);
const SocketAddr kSocket = addr("10.0.0.2", 5060);
const SocketAddr kPublic = addr("203.0.113.5", 61000);

// A constant seed gives every Mappings in these tests the same starting input from one run to the
// next.
std::array<std::uint8_t, 32> seed() {
    std::array<std::uint8_t, 32> s{};
    s.fill(7);
    return s;
}

// Drives a Mappings object without sockets or a real clock. sent and events collect everything
// polled over the whole test, so tests can look back at earlier requests and compare the full
// event order.
struct Harness {
    Mappings m{kPrimary, seed()};
    std::vector<StunDatagram> sent;
    std::vector<MappingEvent> events;

    // Empties both queues and returns just the datagrams taken by this call. The copy into sent
    // must come before the move into the result, since the move may leave the datagram without its
    // bytes.
    std::vector<StunDatagram> drain() {
        std::vector<StunDatagram> out;
        while (auto d = m.poll_transmit()) {
            sent.push_back(*d);
            out.push_back(std::move(*d));
        }
        while (auto e = m.poll_event()) events.push_back(std::move(*e));
        return out;
    }
    // The server's success answer to a request.
    static std::vector<std::uint8_t> success(const StunDatagram& d, const SocketAddr& mapped) {
        auto req = stun::Message::parse(d.bytes);
        // Reuses the transaction ID of the request, which is how a STUN client recognizes an
        // answer. A test must therefore pass the request that is still pending, often sent.back().
        stun::MessageBuilder b(stun::Class::Success, stun::method::Binding, req->transaction_id());
        (void)b.add_xor_address(stun::attr::XorMappedAddress, mapped);
        (void)b.add_fingerprint();
        return b.take();
    }
    // Runs the timers up to `t`, draining after each step.
    void run_until(Instant t) {
        drain();
        // Bounds the loop so that a timer which fails to move forward ends the test instead of
        // hanging it.
        for (int guard = 0; guard < 1000; ++guard) {
            auto d = m.poll_timeout();
            // A deadline equal to t is still run, so run_until(at_s(6.5)) includes a failure due
            // at exactly 6.5 s.
            if (!d || *d > t) break;
            // The clock jumps to each deadline itself, not to t, so follow-up timers are computed
            // from the instant they were due.
            m.handle_timeout(*d);
            drain();
        }
    }
    std::vector<EK> kinds() const {
        std::vector<EK> out;
        for (const auto& e : events) out.push_back(e.kind);
        return out;
    }
};

// Records the instant of every datagram sent, by server.
struct Timed : Harness {
    std::vector<std::pair<double, SocketAddr>> log;
    // Unlike run_until, this does not drain before the first timer. Datagrams already waiting
    // would be logged with that timer's time, so a test that needs exact times drains first.
    void step_until(double t) {
        for (int guard = 0; guard < 1000; ++guard) {
            auto d = m.poll_timeout();
            if (!d || *d > at_s(t)) break;
            m.handle_timeout(*d);
            // The tests compare these times with ==. That works because the expected instants fall
            // on half seconds, which a double holds exactly.
            for (auto& x : drain()) log.emplace_back(d->seconds + d->nanos / 1e9, x.server);
        }
    }
};

TEST(Mappings, ASilentOnlyServerIsReportedOnceAndSkippedLongerEachTime) {
    Timed h;
    h.m.map(kSocket, false, at_s(0));
    for (auto& x : h.drain()) h.log.emplace_back(0, x.server);
    h.step_until(5.5);
    std::vector<double> times;
    for (auto& [t, s] : h.log) times.push_back(t);
    // The waits between the sends double: 0.5 s, 1 s, 2 s. The last request gets 2 s more, and the
    // try is given up at 5.5 s.
    EXPECT_EQ(times, (std::vector<double>{0, 0.5, 1.5, 3.5}));
    // The server-wide event comes before the one for the socket, and the two indexes below depend
    // on that order.
    ASSERT_EQ(h.kinds(), (std::vector<EK>{EK::AllFailed, EK::Unanswered}));
    EXPECT_EQ(h.events[0].server, kPrimary);
    EXPECT_EQ(h.events[1].socket, kSocket);
    EXPECT_EQ(h.events[1].failure.kind, stun::BindingFailure::Kind::NoResponse);
    EXPECT_EQ(h.m.state(kSocket)->kind, MappingState::Kind::Unanswered);
    // Asked again at 30.5 s, the only server although it is skipped until 35.5 s.
    EXPECT_EQ(h.m.poll_timeout(), at_s(30.5));
    h.log.clear();
    h.step_until(36);
    ASSERT_FALSE(h.log.empty());
    EXPECT_EQ(h.log.front().first, 30.5);
    EXPECT_EQ(h.log.front().second, kPrimary);
    // That try fails at 36 s, after the skip ran out: the next skip is 60 s. Nothing new is reported.
    EXPECT_EQ(h.events.size(), 2u);
    h.m.add(kFallback);
    // The second skip runs from 36 s to 96 s, so 70 s lies inside it and the newly added server
    // gets the request.
    h.m.ask_again(kSocket, at_s(70));
    auto d = h.drain();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].server, kFallback);  // the primary is skipped until 96 s
    // Asks exactly when the skip ends, which shows that the end instant no longer counts as
    // skipped.
    h.m.ask_again(kSocket, at_s(96));
    d = h.drain();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].server, kPrimary);
    // Once it answers, its next failure skips it 30 s again (from 101.5 s to 131.5 s).
    ASSERT_TRUE(h.m.receive(kSocket, kPrimary, Harness::success(d[0], kPublic), at_s(96)));
    // This request is left unanswered, so the primary fails again 5.5 s later, at 101.5 s. The
    // answer just before must have reset the skip, or it would not be back to 30 s.
    h.m.ask_again(kSocket, at_s(96));
    h.log.clear();
    h.step_until(101.5);
    EXPECT_EQ(h.log.back(), std::make_pair(101.5, kFallback));
    h.m.ask_again(kSocket, at_s(131.5));
    d = h.drain();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].server, kPrimary);
}

TEST(Mappings, AFailedPrimaryMovesTheSocketToTheFallbackAndBackAfterItsSkip) {
    Timed h;
    h.m.add(kFallback);
    h.m.map(kSocket, false, at_s(0));
    // The first request is taken out here and not logged, so the log starts with the resends.
    h.drain();
    h.step_until(5.5);
    ASSERT_FALSE(h.log.empty());
    // The fallback is asked at the very instant the primary is given up, with no pause in between.
    EXPECT_EQ(h.log.back().first, 5.5);
    EXPECT_EQ(h.log.back().second, kFallback);
    // Moving away is reported as soon as the fallback is asked, before it has answered. The return
    // to the primary further down is checked after its answer.
    ASSERT_EQ(h.kinds(), std::vector<EK>{EK::ServerChanged});
    EXPECT_EQ(h.events[0].previous, kPrimary);
    EXPECT_EQ(h.events[0].now, kFallback);
    // The fallback answers at 5.5 s: learned.
    EXPECT_TRUE(h.m.receive(kSocket, kFallback, Harness::success(h.sent.back(), kPublic), at_s(5.5)));
    h.drain();
    EXPECT_EQ(h.kinds().back(), EK::Learned);
    EXPECT_EQ(h.m.public_address(kSocket), kPublic);
    // The refresh at 30.5 s still goes to the fallback (the primary is skipped until 35.5 s).
    h.step_until(30.5);
    EXPECT_EQ(h.log.back(), std::make_pair(30.5, kFallback));
    EXPECT_TRUE(h.m.receive(kSocket, kFallback, Harness::success(h.sent.back(), kPublic), at_s(30.5)));
    // The one after goes back to the primary, whose answer reports the change back.
    h.step_until(55.5);
    EXPECT_EQ(h.log.back(), std::make_pair(55.5, kPrimary));
    EXPECT_TRUE(h.m.receive(kSocket, kPrimary, Harness::success(h.sent.back(), kPublic), at_s(55.5)));
    h.drain();
    ASSERT_EQ(h.kinds(), (std::vector<EK>{EK::ServerChanged, EK::Learned, EK::ServerChanged}));
    EXPECT_EQ(h.events[2].previous, kFallback);
    EXPECT_EQ(h.events[2].now, kPrimary);
}

TEST(Mappings, OnlySocketsAskingTheFailedServerMove) {
    Harness h;
    h.m.add(kFallback);
    const SocketAddr idle = addr("10.0.0.3", 5060);
    const SocketAddr second = addr("10.0.0.4", 5060);
    h.m.map(idle, false, at_s(0));
    auto first = h.drain();
    // Answering the idle socket at once leaves it with no request open when the primary fails for
    // the others.
    ASSERT_TRUE(h.m.receive(idle, kPrimary, Harness::success(first[0], kPublic), at_s(0)));
    h.m.map(kSocket, false, at_s(1));
    h.m.map(second, false, at_s(1));
    // Both sockets started at 1 s, so their tries run out at 6.5 s, well before the idle socket's
    // refresh.
    h.run_until(at_s(6.5));
    std::map<SocketAddr, SocketAddr, SocketAddrLess> last;
    // sent is in sending order, so later entries overwrite earlier ones and the map ends with the
    // server each socket asked last.
    for (const auto& d : h.sent) last[d.socket] = d.server;
    EXPECT_EQ(last[kSocket], kFallback);
    EXPECT_EQ(last[second], kFallback);
    EXPECT_EQ(last[idle], kPrimary);  // it waits for its refresh at 25 s
    EXPECT_EQ(h.m.state(idle)->kind, MappingState::Kind::Public);
    EXPECT_EQ(h.m.state(kSocket)->kind, MappingState::Kind::Asking);
}

TEST(Mappings, AnswersChangeThePublicAddressOrNothing) {
    Harness h;
    h.m.map(kSocket, false, at_s(0));
    ASSERT_TRUE(h.m.receive(kSocket, kPrimary, Harness::success(h.drain()[0], kPublic), at_s(0)));
    h.m.ask_again(kSocket, at_s(1));
    // The second answer repeats the known address and must add no event, which is why just Learned
    // and Moved are expected below.
    ASSERT_TRUE(h.m.receive(kSocket, kPrimary, Harness::success(h.drain()[0], kPublic), at_s(1)));
    h.m.ask_again(kSocket, at_s(2));
    // Just the port differs from kPublic, and that is enough to count as a move.
    const SocketAddr moved = addr("203.0.113.5", 62000);
    ASSERT_TRUE(h.m.receive(kSocket, kPrimary, Harness::success(h.drain()[0], moved), at_s(2)));
    h.drain();
    ASSERT_EQ(h.kinds(), (std::vector<EK>{EK::Learned, EK::Moved}));
    EXPECT_EQ(h.events[1].previous, kPublic);
    EXPECT_EQ(h.events[1].now, moved);
}

TEST(Mappings, ARedirectIsAFailureAndItsServerIsNotUsed) {
    Harness h;
    h.m.map(kSocket, false, at_s(0));
    auto req = stun::Message::parse(h.drain()[0].bytes);
    stun::MessageBuilder b(stun::Class::Error, stun::method::Binding, req->transaction_id());
    (void)b.add_error_code(300, "elsewhere");
    std::vector<std::uint8_t> alt;
    stun::address::encode(kFallback, alt);
    (void)b.add(stun::attr::AlternateServer, alt);
    ASSERT_TRUE(h.m.receive(kSocket, kPrimary, b.take(), at_s(0.2)));
    h.drain();
    ASSERT_EQ(h.kinds(), (std::vector<EK>{EK::AllFailed, EK::Unanswered}));
    // The redirect target is passed on in the failure. It was not added as a server here, and the
    // single sent datagram shows that it was not asked.
    EXPECT_EQ(h.events[1].failure.kind, stun::BindingFailure::Kind::Redirected);
    EXPECT_EQ(h.events[1].failure.address, kFallback);
    EXPECT_EQ(h.sent.size(), 1u);
}

TEST(Mappings, WhatIsNotForTheMappingsIsNotTaken) {
    Harness h;
    h.m.add(kFallback);
    h.m.map(kSocket, false, at_s(0));
    auto d = h.drain();
    // One valid answer serves the whole test. It is offered with a wrong socket and a wrong server
    // first, so those refusals cannot be blamed on its content.
    const auto answer = Harness::success(d[0], kPublic);
    EXPECT_FALSE(h.m.receive(addr("10.0.0.9", 1), kPrimary, answer, at_s(0)));   // untracked socket
    EXPECT_FALSE(h.m.receive(kSocket, addr("192.0.2.99", 3478), answer, at_s(0)));  // not a server
    EXPECT_FALSE(h.m.receive(kSocket, kPrimary, test::hex("80 00 00 00"), at_s(0)));  // not STUN
    // The server is the socket's TURN server too: what it relays, and the answers to
    // the relay's own requests, stay for the relay.
    for (std::uint16_t method : {stun::method::Data, stun::method::Allocate, stun::method::CreatePermission}) {
        const bool indication = method == stun::method::Data;
        // The messages carry the transaction ID of the pending Binding request, so a match on the
        // ID alone would wrongly claim them; the method has to be looked at as well.
        stun::MessageBuilder b(indication ? stun::Class::Indication : stun::Class::Success, method,
                               stun::Message::parse(d[0].bytes)->transaction_id());
        (void)b.add_xor_address(stun::attr::XorPeerAddress, kPublic);
        (void)b.add_fingerprint();
        EXPECT_FALSE(h.m.receive(kSocket, kPrimary, b.take(), at_s(0))) << method;
    }
    // Taken means the caller need not pass it on, not that it was used: the socket is still asking
    // afterwards.
    EXPECT_TRUE(h.m.receive(kSocket, kFallback, answer, at_s(0)));  // a listed server it is not asking
    EXPECT_EQ(h.m.state(kSocket)->kind, MappingState::Kind::Asking);
    // The same bytes succeed from the server being asked, so none of the earlier calls used up the
    // open request.
    EXPECT_TRUE(h.m.receive(kSocket, kPrimary, answer, at_s(0)));
    EXPECT_EQ(h.m.public_address(kSocket), kPublic);
}

TEST(Mappings, AMediaSocketWithoutAServerOfItsFamilyIsUnansweredAtOnce) {
    // The one server is IPv6 and the socket IPv4, so map() itself has to report the failure, with
    // no request sent and no timer set.
    Mappings m(addr("2001:db8::1", 3478), seed());
    m.map(kSocket, true, at_s(0));
    auto e = m.poll_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, EK::Unanswered);
    EXPECT_EQ(e->failure.kind, stun::BindingFailure::Kind::NoResponse);
    EXPECT_EQ(m.state(kSocket)->kind, MappingState::Kind::Unanswered);
    EXPECT_FALSE(m.poll_timeout());
    EXPECT_FALSE(m.poll_transmit());
    EXPECT_FALSE(m.serves(kSocket));
}

TEST(Mappings, ForgetDropsWaitingDatagramsButKeepsEvents) {
    Harness h;
    const SocketAddr other = addr("10.0.0.3", 4000);
    h.m.map(kSocket, false, at_s(0));
    h.m.map(other, true, at_s(0));
    // Called before any drain, while the requests of both sockets are still queued. Just the
    // forgotten socket's request may disappear.
    h.m.forget(kSocket);
    auto d = h.drain();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].socket, other);
    EXPECT_FALSE(h.m.state(kSocket));
}

TEST(Mappings, QueuesKeepTheirCeilingWhenNobodyPolls) {
    Mappings m(addr("2001:db8::1", 3478), seed());
    // Without a server of the family, each new socket yields one event immediately. The count of
    // 300 has to exceed both ceilings for anything to be dropped in either half of the test.
    for (int i = 0; i < 300; ++i) m.map(addr("10.0.0.1", static_cast<std::uint16_t>(1000 + i)), true, at_s(0));
    EXPECT_EQ(m.dropped_events(), 300u - Mappings::kMaxEvents);
    auto first = m.poll_event();
    ASSERT_TRUE(first);
    // Ports count up from 1000 in mapping order, so with a ceiling of N the oldest event left
    // belongs to port 1300 - N.
    EXPECT_EQ(first->socket.port, 1000 + 300 - Mappings::kMaxEvents);  // the oldest went first

    // Here the server fits the sockets' family, so each map() queues a request and it is the
    // transmit queue that overflows.
    Mappings t(kPrimary, seed());
    for (int i = 0; i < 300; ++i) t.map(addr("10.0.0.1", static_cast<std::uint16_t>(1000 + i)), true, at_s(0));
    std::size_t queued = 0;
    while (t.poll_transmit()) ++queued;
    EXPECT_EQ(queued, Mappings::kMaxTransmits);
    EXPECT_EQ(t.dropped_transmits(), 300u - Mappings::kMaxTransmits);
}

}  // namespace
}  // namespace kelvor::nat
