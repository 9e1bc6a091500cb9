// The engine's pre-made TURN relays of media sockets on a fake clock: allocation,
// keep-alive, lending and taking back, release while allocating, stream bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kelvor-nat/relay/relays.hpp"
#include "turn_support.hpp"

namespace kelvor::relay {
namespace {

namespace test = nat::test;
using test::addr;
using test::at_s;
using EK = RelayEvent::Kind;

const SocketAddr kServer = addr("192.0.2.10", 3478);
const SocketAddr kSocket = addr("10.0.0.2", 40000);
const SocketAddr kRelayed = addr("192.0.2.10", 50000);
// The address the server sees the socket at, returned as XOR-MAPPED-ADDRESS. It differs from
// kSocket and kRelayed, so a test notices when two of them are swapped.
const SocketAddr kMapped = addr("203.0.113.9", 40001);

// Fixed bytes in place of random ones, so that a run can be repeated.
std::array<std::uint8_t, 32> seed() {
    std::array<std::uint8_t, 32> s{};
    s.fill(3);
    return s;
}

// Drives one Relays by hand: a test passes the time in, takes out what is to be sent, and plays
// the server with answer().
struct Harness {
    Relays r;
    std::vector<RelayDatagram> sent;
    // Collects over the whole test and is not cleared, so later checks count from the first event
    // or look at back().
    std::vector<RelayEvent> events;
    explicit Harness(Transport t = Transport::Udp, SocketAddr server = kServer)
        : r(server, t, test::bytes("user"), test::bytes("pass"), seed()) {}

    // Empties both queues, datagrams first. Events reach `events` through here alone, so a test
    // has to call it after a step before it looks at them.
    std::vector<RelayDatagram> drain() {
        std::vector<RelayDatagram> out;
        while (auto d = r.poll_transmit()) {
            // The copy has to be taken before the next line moves the datagram away.
            sent.push_back(*d);
            out.push_back(std::move(*d));
        }
        while (auto e = r.poll_event()) events.push_back(std::move(*e));
        return out;
    }
    // The server's answer to a request the relays sent.
    static std::vector<std::uint8_t> answer(const RelayDatagram& d, stun::Class cls,
                                            const std::function<void(stun::MessageBuilder&)>& fill) {
        auto req = stun::Message::parse(d.bytes);
        EXPECT_TRUE(req.has_value());
        // Method and transaction id come from the request, which is how the client matches an
        // answer to what it sent.
        stun::MessageBuilder b(cls, req->method(), req->transaction_id());
        // The attributes go in before the fingerprint, which closes the message.
        fill(b);
        (void)b.add_fingerprint();
        return b.take();
    }
    static void allocated(stun::MessageBuilder& b) {
        (void)b.add_xor_address(stun::attr::XorRelayedAddress, kRelayed);
        (void)b.add_xor_address(stun::attr::XorMappedAddress, kMapped);
    }
    static std::uint16_t method(const RelayDatagram& d) { return stun::Message::parse(d.bytes)->method(); }
    // TURN has no message of its own for giving up an allocation: it is a Refresh with a LIFETIME
    // of 0. A Refresh that asks for 600 seconds (0x0258) ends in 0x58 and is not taken for one.
    static bool is_delete(const RelayDatagram& d) {
        auto m = stun::Message::parse(d.bytes);
        auto l = m->locate(stun::attr::Lifetime);
        return m->method() == stun::method::Refresh && l && l->value.size() == 4 && l->value[3] == 0;
    }
    // Allocates kSocket over UDP.
    void allocate(Instant now) {
        // The server answers with success right away, without the 401 round. On return the relay
        // is pooled and its Allocated event is already in `events`.
        r.allocate(kSocket, now);
        auto d = drain();
        ASSERT_EQ(d.size(), 1u);
        ASSERT_TRUE(r.receive(kSocket, kServer, answer(d[0], stun::Class::Success, allocated), now));
        drain();
    }
};

TEST(Relays, AnAllocationIsSentAtOnceAndReportsItsAddresses) {
    Harness h;
    h.r.allocate(kSocket, at_s(0));
    auto d = h.drain();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(Harness::method(d[0]), stun::method::Allocate);
    EXPECT_EQ(d[0].socket, kSocket);
    EXPECT_EQ(d[0].server, kServer);
    EXPECT_TRUE(h.r.pending(kSocket));
    // take() hands out finished relays. A refused take changes nothing, and the socket still
    // counts as held.
    EXPECT_FALSE(h.r.take(kSocket));  // not lent while under way
    EXPECT_TRUE(h.r.holds(kSocket));
    ASSERT_TRUE(h.r.receive(kSocket, kServer, Harness::answer(d[0], stun::Class::Success, Harness::allocated), at_s(0)));
    h.drain();
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].kind, EK::Allocated);
    EXPECT_EQ(h.events[0].relayed, kRelayed);
    EXPECT_EQ(h.events[0].mapped, kMapped);
    EXPECT_FALSE(h.r.pending(kSocket));
    auto relay = h.r.take(kSocket);
    ASSERT_TRUE(relay);
    // Lending moves the relay out of the pool, so the borrower has its client and the socket is
    // free for a new allocation.
    EXPECT_FALSE(h.r.holds(kSocket));
    EXPECT_EQ(relay->client.relayed_addresses()[0], kRelayed);
}

TEST(Relays, WrongFamilyAndForeignDatagramsAreRefused) {
    Harness h;
    // An IPv6 socket with an IPv4 server is turned down before anything is sent. The failure
    // arrives as an event, like one reported by the server.
    h.r.allocate(addr("2001:db8::2", 40000), at_s(0));
    EXPECT_TRUE(h.drain().empty());
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].kind, EK::Failed);
    EXPECT_EQ(h.events[0].error.message(), "the server does not relay that family");

    h.r.allocate(kSocket, at_s(0));
    auto d = h.drain();
    const auto answer = Harness::answer(d[0], stun::Class::Success, Harness::allocated);
    // The answer itself is right and only the source differs. False tells the caller that the
    // datagram was not for the relays.
    EXPECT_FALSE(h.r.receive(kSocket, addr("192.0.2.11", 3478), answer, at_s(0)));  // another source
    // A Binding answer from the TURN server belongs to the mappings.
    stun::MessageBuilder binding(stun::Class::Success, stun::method::Binding, stun::TransactionId{1});
    (void)binding.add_xor_address(stun::attr::XorMappedAddress, kMapped);
    EXPECT_FALSE(h.r.receive(kSocket, kServer, binding.take(), at_s(0)));
    // Neither refused datagram ended the allocation; the real answer could still complete it.
    EXPECT_TRUE(h.r.pending(kSocket));
}

TEST(Relays, APooledRelaySendsABindingIndicationEvery25SecondsUntilLent) {
    Harness h;
    h.allocate(at_s(0));
    std::vector<double> keepalives;
    // The clock jumps from one timeout to the next, so the exact moments are seen. The guard ends
    // the loop should the timeouts stop advancing.
    for (int guard = 0; guard < 20; ++guard) {
        auto t = h.r.poll_timeout();
        ASSERT_TRUE(t);
        if (*t > at_s(80)) break;
        h.r.handle_timeout(*t);
        for (const auto& d : h.drain()) {
            auto m = stun::Message::parse(d.bytes);
            ASSERT_TRUE(m);
            // Requests, such as a Refresh of the allocation, may fall due in the same period and
            // are not keep-alives.
            if (m->message_class() != stun::Class::Indication) continue;
            // 20 bytes of header and 8 of FINGERPRINT: the indication carries no other attribute.
            EXPECT_EQ(d.bytes.size(), 28u);
            EXPECT_EQ(m->method(), stun::method::Binding);
            EXPECT_EQ(m->verify_fingerprint(), stun::Verification::Valid);
            keepalives.push_back(t->seconds + t->nanos / 1e9);
        }
    }
    EXPECT_EQ(keepalives, (std::vector<double>{25, 50, 75}));
    auto relay = h.r.take(kSocket);
    ASSERT_TRUE(relay);
    // The next keep-alive would have been due at 100 seconds. A lent relay gets none from the
    // pool.
    h.r.handle_timeout(at_s(100));
    EXPECT_TRUE(h.drain().empty());
}

TEST(Relays, ARelayFromAnotherServerOrReplacedMeanwhileIsDeallocatedOnReturn) {
    Harness h;
    h.allocate(at_s(0));
    auto relay = h.r.take(kSocket);
    ASSERT_TRUE(relay);
    h.allocate(at_s(1));  // the socket got a new relay meanwhile
    // The socket's place is taken by the relay made at second 1. The returned one is given up on
    // the server, since dropping it silently would leave its allocation there until it expires.
    h.r.put_back(std::move(*relay), at_s(2));
    auto d = h.drain();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(Harness::is_delete(d[0]));
    EXPECT_TRUE(h.r.holds(kSocket));  // the newer one stays

    auto newer = h.r.take(kSocket);
    ASSERT_TRUE(newer);
    newer->server = addr("192.0.2.99", 3478);  // made on the previous server
    h.r.put_back(std::move(*newer), at_s(3));
    d = h.drain();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(Harness::is_delete(d[0]));
    // The deletion goes to the server that holds the allocation, not to the one the pool uses now.
    EXPECT_EQ(d[0].server, addr("192.0.2.99", 3478));
    EXPECT_FALSE(h.r.holds(kSocket));

    // A relay coming back to its own server is pooled again with its keep-alive.
    h.allocate(at_s(4));
    auto again = h.r.take(kSocket);
    h.r.put_back(std::move(*again), at_s(5));
    EXPECT_TRUE(h.drain().empty());
    // The keep-alive interval starts again at the return: 5 + 25 = 30.
    EXPECT_EQ(h.r.poll_timeout(), at_s(30));
}

TEST(Relays, ReleasingDeallocatesOnceOrLetsTheAllocationFinishFirst) {
    Harness h;
    h.allocate(at_s(0));
    h.r.release(kSocket, at_s(1));
    auto d = h.drain();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(Harness::is_delete(d[0]));
    EXPECT_FALSE(h.r.holds(kSocket));

    // Released while allocating: it waits in `leaving`, and its success is deallocated at once.
    h.r.allocate(kSocket, at_s(2));
    auto alloc = h.drain();
    h.r.release(kSocket, at_s(2));
    // A client that waits in `leaving` counts as held but not as pending. It has to stay because
    // the server may already have made the allocation, and it cannot be deleted before the answer
    // names it.
    EXPECT_TRUE(h.r.holds(kSocket));
    EXPECT_FALSE(h.r.pending(kSocket));
    ASSERT_TRUE(h.r.receive(kSocket, kServer, Harness::answer(alloc[0], stun::Class::Success, Harness::allocated),
                            at_s(3)));
    d = h.drain();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(Harness::is_delete(d[0]));
    EXPECT_FALSE(h.r.holds(kSocket));

    // Allocating again while leaving takes the client back without a new request.
    h.r.allocate(kSocket, at_s(4));
    alloc = h.drain();
    h.r.release(kSocket, at_s(4));
    // The request is still under way, so the client moves back from `leaving` and its old
    // transaction goes on. That is why the answer to the first request is accepted below.
    h.r.allocate(kSocket, at_s(4));
    EXPECT_TRUE(h.drain().empty());
    EXPECT_TRUE(h.r.pending(kSocket));
    ASSERT_TRUE(h.r.receive(kSocket, kServer, Harness::answer(alloc[0], stun::Class::Success, Harness::allocated),
                            at_s(5)));
    h.drain();
    // back() is needed here, as the earlier allocations in this test left events of their own.
    EXPECT_EQ(h.events.back().kind, EK::Allocated);
}

// A relay a call let go of, allocated through a 401 as a TURN server has it.
Relay signed_relay(test::TurnHarness& server, Instant now) {
    // The allocation runs inside the TURN harness, which keeps the credentials and can sign
    // answers later. Its datagrams and events are cleared, so they do not mix with those of the
    // relays.
    server.allocate(now);
    server.drain();
    (void)server.events();
    // The client is copied, and the harness keeps its own.
    return Relay{server.client, kSocket, kServer, Transport::Udp};
}

std::string nonce_of(const RelayDatagram& d) {
    auto m = stun::Message::parse(d.bytes);
    auto n = m ? m->locate(stun::attr::Nonce) : std::nullopt;
    // Copied into a string because the value is a view into the datagram. Without a nonce, or when
    // the bytes do not parse, the result is empty.
    return n ? std::string(n->value.begin(), n->value.end()) : std::string();
}

// The deletion leaves from the relay's own socket, a stale nonce is answered with the
// nonce that answer brought, and the server's confirmation ends it.
TEST(Relays, ARetiredRelayIsDeletedFromItsSocketAndAStaleNonceIsAnsweredWithTheNewOne) {
    Harness h;
    test::TurnHarness server;
    h.r.retire(signed_relay(server, at_s(0)), at_s(1));
    auto d = h.drain();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(Harness::is_delete(d[0]));
    EXPECT_EQ(d[0].socket, kSocket);
    EXPECT_EQ(d[0].server, kServer);
    EXPECT_EQ(nonce_of(d[0]), "nonce-1");
    EXPECT_TRUE(h.r.releasing(kSocket));
    // A relay being deleted is tracked apart from the pool, so the socket is free while the
    // deletion waits for its answer.
    EXPECT_FALSE(h.r.holds(kSocket));

    // 438 means that the nonce has expired. The answer brings a new one, and the deletion is
    // repeated at once with it rather than given up.
    ASSERT_TRUE(h.r.receive(kSocket, kServer, server.answer(*stun::Message::parse(d[0].bytes), stun::Class::Error,
                                                            test::TurnHarness::challenge(438, "nonce-2")),
                            at_s(2)));
    d = h.drain();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(Harness::is_delete(d[0]));
    EXPECT_EQ(d[0].socket, kSocket);
    EXPECT_EQ(nonce_of(d[0]), "nonce-2");
    EXPECT_TRUE(h.r.releasing(kSocket));

    ASSERT_TRUE(h.r.receive(kSocket, kServer, server.answer(*stun::Message::parse(d[0].bytes), stun::Class::Success),
                            at_s(2)));
    EXPECT_FALSE(h.r.releasing(kSocket));
    // With the confirmation the last timer goes too. A timer left behind would wake the caller for
    // nothing.
    EXPECT_FALSE(h.r.poll_timeout());
    h.r.handle_timeout(at_s(60));
    EXPECT_TRUE(h.drain().empty());
    // Deleting a retired relay is silent: no event, since nobody waits for its outcome.
    EXPECT_TRUE(h.events.empty());
}

// Unanswered, or answered stale twice with the same nonce, a deletion is given up: at the
// end of its usual retransmissions, or at once.
TEST(Relays, ADeletionIsGivenUpAfterItsRetransmissionsOrASecondStaleNonceAlike) {
    Harness h;
    test::TurnHarness server;
    h.r.retire(signed_relay(server, at_s(0)), at_s(0));
    // The first entry stands for the send that retire() makes at second 0; the drain below removes
    // it from the queue.
    std::vector<double> sends{0};
    h.drain();
    for (int guard = 0; guard < 20 && h.r.releasing(kSocket); ++guard) {
        auto t = h.r.poll_timeout();
        ASSERT_TRUE(t);
        h.r.handle_timeout(*t);
        for (const auto& d : h.drain()) {
            EXPECT_TRUE(Harness::is_delete(d));
            EXPECT_EQ(d.socket, kSocket);
            sends.push_back(t->seconds + t->nanos / 1e9);
        }
        if (!h.r.releasing(kSocket)) {
            // The last send is at 31.5, and the client waits 16 times the first interval of 0.5
            // seconds, 8 seconds, before it gives up: 31.5 + 8 = 39.5.
            EXPECT_EQ(t->seconds + t->nanos / 1e9, 39.5);
        }
    }
    // The gaps double from half a second: 0.5, 1, 2, 4, 8, 16, seven sends in total. These values
    // are exact in binary, so the doubles can be compared directly.
    EXPECT_EQ(sends, (std::vector<double>{0, 0.5, 1.5, 3.5, 7.5, 15.5, 31.5}));
    EXPECT_FALSE(h.r.releasing(kSocket));
    EXPECT_FALSE(h.r.poll_timeout());

    test::TurnHarness other;
    h.r.retire(signed_relay(other, at_s(40)), at_s(40));
    // The first 438 replaces nonce-1 by nonce-2 and earns a second try. The second 438 brings
    // nonce-2 again, so another try would fail alike and the deletion ends without waiting for a
    // timer.
    for (int round = 0; round < 2; ++round) {
        auto d = h.drain();
        ASSERT_EQ(d.size(), 1u) << "round " << round;
        ASSERT_TRUE(h.r.receive(kSocket, kServer, other.answer(*stun::Message::parse(d[0].bytes), stun::Class::Error,
                                                               test::TurnHarness::challenge(438, "nonce-2")),
                                at_s(41)));
    }
    EXPECT_TRUE(h.drain().empty());
    EXPECT_FALSE(h.r.releasing(kSocket));
}

TEST(Relays, OverAStreamFramesWaitForTheirRestAndABrokenStreamFails) {
    Harness h(Transport::Tls);
    h.r.allocate(kSocket, at_s(0));
    auto d = h.drain();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].transport, Transport::Tls);
    const auto answer = Harness::answer(d[0], stun::Class::Success, Harness::allocated);
    EXPECT_FALSE(h.r.receive(kSocket, kServer, answer, at_s(0)));  // not a datagram stack
    // Seven bytes are less than a STUN header. The call succeeds and the bytes are kept, so the
    // allocation stays pending until the rest completes the frame.
    ASSERT_EQ(h.r.receive_stream(kSocket, stun::Bytes(answer).first(7), at_s(0)), true);
    EXPECT_TRUE(h.r.pending(kSocket));
    ASSERT_EQ(h.r.receive_stream(kSocket, stun::Bytes(answer).subspan(7), at_s(0)), true);
    h.drain();
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].kind, EK::Allocated);
    EXPECT_FALSE(h.events[0].mapped);  // never over TCP or TLS
    // The stream has lost its framing at a byte that opens no frame, and the next frame cannot be
    // found again. The caller gets the detailed error, while the event reports the connection as
    // closed and the relay is dropped.
    auto broken = h.r.receive_stream(kSocket, test::hex("17 03 03 00 10"), at_s(1));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "a frame starting with 0x17");
    h.drain();
    ASSERT_EQ(h.events.size(), 2u);
    EXPECT_EQ(h.events[1].kind, EK::Failed);
    EXPECT_EQ(h.events[1].error.message(), "the connection to the server closed");
    EXPECT_FALSE(h.r.holds(kSocket));
}

TEST(Relays, AClosedConnectionFailsAPooledRelay) {
    Harness h(Transport::Tcp);
    h.r.allocate(kSocket, at_s(0));
    auto d = h.drain();
    ASSERT_TRUE(h.r.receive_stream(kSocket, Harness::answer(d[0], stun::Class::Success, Harness::allocated), at_s(0)));
    // The allocation was reached through this connection, so the relay cannot be used without it.
    // The end looks the same as after a broken stream: Failed, and the socket is free.
    h.r.stream_closed(kSocket, at_s(1));
    h.drain();
    ASSERT_EQ(h.events.size(), 2u);
    EXPECT_EQ(h.events[1].kind, EK::Failed);
    EXPECT_EQ(h.events[1].error.message(), "the connection to the server closed");
    EXPECT_FALSE(h.r.holds(kSocket));
}

TEST(Relays, EventsKeepTheirCeilingWhenNobodyPolls) {
    Relays r(kServer, Transport::Udp, test::bytes("u"), test::bytes("p"), seed());
    // Each IPv6 socket fails at once against the IPv4 server and queues one event. The ports count
    // up from 1000, so an event shows which call it came from.
    for (int i = 0; i < 300; ++i) r.allocate(addr("2001:db8::2", static_cast<std::uint16_t>(1000 + i)), at_s(0));
    EXPECT_EQ(r.dropped_events(), 300u - Relays::kMaxEvents);
    // The oldest events make room for new ones. With 300 - kMaxEvents dropped, the first one left
    // belongs to the call with that index, hence its port.
    EXPECT_EQ(r.poll_event()->socket.port, 1000 + 300 - Relays::kMaxEvents);
}

}  // namespace
}  // namespace kelvor::relay
