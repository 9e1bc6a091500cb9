// Bound transports, flows, Via sent-by, keep-alives and losing a transport.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace kelvor {
namespace {

using testing::at_ms;
using testing::EndpointHarness;
using testing::Sip;
using testing::v4;

// As the host reports a bound transport.
void bind(Endpoint& e, TransportId id, TransportProtocol p, SocketAddr local,
          std::optional<SocketAddr> remote = std::nullopt, std::optional<std::string_view> verified = std::nullopt) {
    ASSERT_TRUE(e.receive(TransportInput::Bound{id, p, local, remote, verified}, at_ms(0)));
}

Endpoint quiet() { return *Endpoint::create(EndpointHarness::quiet(), testing::entropy()); }

TEST(Transports, ChoosingATransportForADestination) {
    Endpoint e = quiet();
    const SocketAddr local = v4(192, 0, 2, 10, 5060);
    const SocketAddr far = v4(192, 0, 2, 1, 5060);
    bind(e, TransportId{7}, TransportProtocol::Udp, local);
    bind(e, TransportId{3}, TransportProtocol::Udp, local);
    bind(e, TransportId{9}, TransportProtocol::Tcp, local, far);
    EXPECT_EQ(e.transport_to(TransportProtocol::Udp, v4(203, 0, 113, 9, 9)), TransportId{3});
    EXPECT_EQ(e.transport_to(TransportProtocol::Tcp, far), TransportId{9});
    EXPECT_FALSE(e.transport_to(TransportProtocol::Tcp, v4(192, 0, 2, 1, 5061)));
    EXPECT_EQ(e.any_bound_address(), local);
    EXPECT_EQ(e.bound_transport(TransportId{9})->second, TransportProtocol::Tcp);
    EXPECT_FALSE(e.bound_transport(TransportId{4}));
}

TEST(Transports, TlsStreamServesOnlyTheNameItWasVerifiedFor) {
    Endpoint e = quiet();
    const SocketAddr local = v4(192, 0, 2, 10, 5061);
    const SocketAddr far = v4(192, 0, 2, 1, 5061);
    bind(e, TransportId{1}, TransportProtocol::Tls, local, far, "sip.example.com");
    bind(e, TransportId{2}, TransportProtocol::Tls, local, far);  // never verified
    EXPECT_EQ(e.transport_to(TransportProtocol::Tls, far, "SIP.Example.com"), TransportId{1});
    // Another domain hosted at the same address gets a stream of its own.
    EXPECT_FALSE(e.transport_to(TransportProtocol::Tls, far, "other.example.net"));
    // By address alone nothing is reused.
    EXPECT_FALSE(e.transport_to(TransportProtocol::Tls, far));
    bind(e, TransportId{3}, TransportProtocol::Wss, local, far, "ws.example.com");
    EXPECT_FALSE(e.transport_to(TransportProtocol::Wss, far, "sip.example.com"));
    EXPECT_EQ(e.transport_to(TransportProtocol::Wss, far, "ws.example.com"), TransportId{3});

    // The host's own report of a bound stream carries the name as well.
    ASSERT_TRUE(e.receive(TransportInput::Bound{TransportId{4}, TransportProtocol::Tls, local,
                                                v4(192, 0, 2, 2, 5061), "pbx.example.org"},
                          at_ms(0)));
    EXPECT_EQ(e.transport_to(TransportProtocol::Tls, v4(192, 0, 2, 2, 5061), "pbx.example.org"), TransportId{4});
}

TEST(Transports, AdvertisedNameAndVia) {
    Endpoint e = quiet();
    const SocketAddr local = v4(192, 0, 2, 10, 5060);
    bind(e, TransportId{1}, TransportProtocol::Tcp, local);
    EXPECT_EQ(e.via_on(TransportId{1}, TransportProtocol::Tcp, local, "z9hG4bKabc"),
              "SIP/2.0/TCP 192.0.2.10:5060;branch=z9hG4bKabc;rport");
    for (std::string bad : {std::string(), std::string(254, 'a'), std::string("a_b"), std::string("a b")})
        EXPECT_FALSE(e.advertise_name(TransportId{1}, bad)) << bad.size();
    EXPECT_FALSE(e.advertise_name(TransportId{8}, "example.com"));
    EXPECT_TRUE(e.advertise_name(TransportId{1}, std::string(253, 'a')));
    EXPECT_TRUE(e.advertise_name(TransportId{1}, "Edge.Example.com"));
    EXPECT_EQ(e.via_on(TransportId{1}, TransportProtocol::Tcp, local, "z9hG4bKabc"),
              "SIP/2.0/TCP Edge.Example.com;branch=z9hG4bKabc;rport");

    EndpointConfig no_rport = EndpointHarness::quiet();
    no_rport.add_rport = false;
    Endpoint f = *Endpoint::create(no_rport, testing::entropy());
    SocketAddr v6;
    v6.ip = *IpAddr::parse("2001:db8::1");
    v6.port = 5060;
    v6.scope_id = 4;  // a zone id means nothing to the peer and is never written
    EXPECT_EQ(f.via_on(TransportId{2}, TransportProtocol::Udp, v6, "z9hG4bKx"),
              "SIP/2.0/UDP [2001:db8::1]:5060;branch=z9hG4bKx");
}

TEST(Keepalives, JitterKeepsPingsBetweenEightyAndHundredPercent) {
    EXPECT_EQ(keepalive_delay_for(Duration{25, 0}, 0xFFFFFFFFu), (Duration{20, 0}));
    EXPECT_EQ(keepalive_delay_for(Duration{25, 0}, 0), (Duration{25, 0}));
    const Duration mid = keepalive_delay_for(Duration{25, 0}, 0x80000000u);
    EXPECT_GT(mid, (Duration{20, 0}));
    EXPECT_LT(mid, (Duration{25, 0}));
    EXPECT_EQ(keepalive_delay_for(Duration::max(), 0xFFFFFFFFu).seconds, (UINT64_MAX - UINT64_MAX / 5) / 1'000'000'000);
}

TEST(Keepalives, PingsOnStreamsOnlyAndSuccessivePingsStayInWindow) {
    Endpoint e = *Endpoint::create(EndpointConfig{}, testing::entropy());  // 25 s pings
    const SocketAddr local = v4(192, 0, 2, 10, 5060);
    const SocketAddr far = v4(192, 0, 2, 1, 5060);
    bind(e, TransportId{1}, TransportProtocol::Udp, local);
    bind(e, TransportId{2}, TransportProtocol::Ws, local, far);
    bind(e, TransportId{3}, TransportProtocol::Wss, local, far);
    EXPECT_TRUE(e.timers().empty());
    bind(e, TransportId{4}, TransportProtocol::Tcp, local, far);
    ASSERT_EQ(e.timers().size(), 1u);

    Instant last = at_ms(0);
    for (int i = 0; i < 5; ++i) {
        auto next = e.poll_timeout();
        ASSERT_TRUE(next);
        const Duration gap = next->since(last);
        EXPECT_GE(gap, (Duration{20, 0}));
        EXPECT_LE(gap, (Duration{25, 0}));
        e.handle_timeout(*next);
        auto t = e.poll_transmit();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->payload.bytes(), "\r\n\r\n");
        EXPECT_EQ(t->destination, far);
        EXPECT_FALSE(t->source);
        EXPECT_EQ(t->transport, TransportId{4});
        EXPECT_EQ(t->protocol, TransportProtocol::Tcp);
        last = *next;
    }
    // A flow that never answered a ping is never dropped for missing pongs.
    EXPECT_FALSE(e.poll_event());
    EXPECT_TRUE(e.transports().get(TransportId{4}));
}

TEST(Keepalives, MissedPongDropsAFlowThatAnsweredBefore) {
    Endpoint e = *Endpoint::create(EndpointConfig{}, testing::entropy());
    const SocketAddr far = v4(192, 0, 2, 1, 5060);
    bind(e, TransportId{4}, TransportProtocol::Tcp, v4(192, 0, 2, 10, 5060), far);
    const Instant first = *e.poll_timeout();
    e.handle_timeout(first);
    // A lone CRLF on the stream is the far end's pong.
    ASSERT_TRUE(e.receive(TransportInput::Stream{TransportId{4}, "\r\n"}, first));
    const Instant second = *e.poll_timeout();
    e.handle_timeout(second);  // this ping waits for its pong
    EXPECT_EQ(e.poll_timeout(), second.plus(Duration{10, 0}));
    ASSERT_TRUE(e.receive(TransportInput::Stream{TransportId{4}, "\r\n"}, second));  // in time: the wait goes
    const Instant third = *e.poll_timeout();
    EXPECT_GT(third, second.plus(Duration{10, 0}));
    e.handle_timeout(third);
    while (e.poll_transmit()) {
    }
    e.handle_timeout(third.plus(Duration{10, 0}));
    auto ev = e.poll_event();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->get_if<Event::FlowFailed>()->transport, TransportId{4});
    EXPECT_FALSE(e.transports().get(TransportId{4}));
    EXPECT_TRUE(e.timers().empty());
    const auto& anon = e.records().anonymous().decisions();
    ASSERT_GE(anon.size(), 2u);
    EXPECT_EQ(anon[anon.size() - 2].reason, diag::Reason::TransportFlowDead);
    EXPECT_EQ(anon.back().reason, diag::Reason::TransportLost);
}

TEST(Keepalives, OverridesAndCancelledPings) {
    Endpoint e = *Endpoint::create(EndpointConfig{}, testing::entropy());
    const SocketAddr far = v4(192, 0, 2, 1, 5060);
    bind(e, TransportId{4}, TransportProtocol::Tcp, v4(192, 0, 2, 10, 5060), far);
    EXPECT_EQ(e.keep_stream_alive(TransportId{4}, Duration{}, at_ms(0)).error().kind,
              TimerConfigError::Kind::ZeroKeepalive);
    ASSERT_TRUE(e.keep_stream_alive(TransportId{4}, Duration{100, 0}, at_ms(1000)));
    ASSERT_EQ(e.timers().size(), 1u);
    EXPECT_GE(*e.poll_timeout(), at_ms(81'000));
    // Back to the configured interval: the pending ping is replaced.
    ASSERT_TRUE(e.keep_stream_alive(TransportId{4}, std::nullopt, at_ms(2000)));
    ASSERT_EQ(e.timers().size(), 1u);
    EXPECT_LE(*e.poll_timeout(), at_ms(27'000));

    Endpoint q = quiet();
    bind(q, TransportId{4}, TransportProtocol::Tcp, v4(192, 0, 2, 10, 5060), far);
    ASSERT_TRUE(q.keep_stream_alive(TransportId{4}, std::nullopt, at_ms(0)));
    EXPECT_TRUE(q.timers().empty());
    // An override set before the transport is bound is kept for it.
    ASSERT_TRUE(q.keep_stream_alive(TransportId{5}, Duration{30, 0}, at_ms(0)));
    bind(q, TransportId{5}, TransportProtocol::Tls, v4(192, 0, 2, 10, 5061), far);
    EXPECT_EQ(q.timers().size(), 1u);
}

TEST(LosingTransports, ClientTransactionsFailAtOnce) {
    EndpointHarness h;
    auto outgoing = [](Method::Known method, TransportId on) {
        OutgoingRequest r(method, *Uri::parse("sip:example.com"), on, EndpointHarness::peer());
        r.with_to("<sip:alice@example.com>").with_from("<sip:alice@example.com>").with_contact("<sip:alice@192.0.2.10>");
        return r;
    };
    OutgoingRequest reg = outgoing(Method::Known::Register, EndpointHarness::kTcp);
    reg.with_call_id(SharedBytes("reg-1"));
    auto s = h.ep.request(reg, at_ms(0));
    ASSERT_TRUE(s);
    auto i = h.ep.invite(outgoing(Method::Known::Invite, EndpointHarness::kTcp), at_ms(0));
    ASSERT_TRUE(i);
    // A server transaction on the same transport keeps running.
    const std::string options = testing::crlf(
        "OPTIONS sip:a@x SIP/2.0\nVia: SIP/2.0/TCP 198.51.100.7;branch=z9hG4bKsrv\nTo: <sip:a@x>\n"
        "From: <sip:b@x>;tag=1\nCall-ID: s1\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n");
    ASSERT_TRUE(h.ep.receive(TransportInput::Stream{EndpointHarness::kTcp, options}, at_ms(0)));
    std::optional<NonInviteServerId> srv;
    while (auto e = h.ep.poll_event())
        if (auto* r = e->get_if<Event::IncomingOutOfDialog>()) srv = r->transaction;
    ASSERT_TRUE(srv);
    h.drain();

    ASSERT_TRUE(h.ep.receive(TransportInput::Closed{EndpointHarness::kTcp}, at_ms(100)));
    EXPECT_EQ(h.events(), (std::vector<std::string>{"Failed:TransportFailed", "Terminated:TransportFailed",
                                                    "RequestFailed:TransportFailed", "Terminated:TransportFailed"}));
    EXPECT_FALSE(h.ep.transactions().is_live(*s));
    EXPECT_TRUE(h.ep.transactions().is_live(*srv));
    EXPECT_FALSE(h.ep.transports().get(EndpointHarness::kTcp));
    ASSERT_NE(h.ep.call_record("reg-1"), nullptr);
    EXPECT_EQ(h.ep.call_record("reg-1")->decisions().back().reason, diag::Reason::FailureTransport);
    EXPECT_EQ(h.ep.records().anonymous().decisions().back().reason, diag::Reason::TransportLost);

    // An id never bound: nothing noted, nothing raised.
    const auto anon = h.ep.records().anonymous().decisions().size();
    ASSERT_TRUE(h.ep.receive(TransportInput::Closed{TransportId{42}}, at_ms(200)));
    EXPECT_TRUE(h.events().empty());
    EXPECT_EQ(h.ep.records().anonymous().decisions().size(), anon);
}

TEST(Streams, NoStreamComingAndTheTap) {
    EndpointConfig c = EndpointHarness::quiet();
    const SocketAddr a = v4(192, 0, 2, 1, 5060), b = v4(192, 0, 2, 2, 5060);
    // A request too big for a datagram, with no stream to take it: a stream is wanted.
    const TransportId udp{9};
    auto want_stream = [&](Endpoint& ep, const SocketAddr& to) {
        OutgoingRequest r(Method::Known::Options, *Uri::parse("sip:bob@example.com"), udp, to);
        r.with_to("<sip:bob@example.com>").with_from("<sip:alice@example.com>");
        r.with_header(HeaderName::extension("X-Pad"), std::string(3000, 'x'));
        auto built = ep.build_request(r);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind, SendError::Kind::NeedsStreamTransport);
        while (ep.poll_event()) {
        }
    };
    Endpoint without = *Endpoint::create(c, testing::entropy());
    bind(without, udp, TransportProtocol::Udp, v4(192, 0, 2, 10, 5060));
    EXPECT_FALSE(without.no_stream_coming());
    want_stream(without, a);
    EXPECT_FALSE(without.no_stream_coming());
    EXPECT_FALSE(without.no_stream_will_come(a));
    EXPECT_FALSE(without.no_stream_coming_to(std::vector<SocketAddr>{a}));  // forgotten already

    c.datagram_without_stream_bytes = 4000;
    Endpoint with = *Endpoint::create(c, testing::entropy());
    bind(with, udp, TransportProtocol::Udp, v4(192, 0, 2, 10, 5060));
    want_stream(with, a);
    want_stream(with, b);
    EXPECT_TRUE(with.no_stream_coming_to(std::vector<SocketAddr>{b}));
    EXPECT_FALSE(with.no_stream_coming_to(std::vector<SocketAddr>{}));
    EXPECT_TRUE(with.no_stream_will_come(b));
    EXPECT_FALSE(with.no_stream_will_come(a));
    EXPECT_TRUE(with.no_stream_coming());
    EXPECT_TRUE(with.no_stream_will_come(a));

    // The tap keeps what the stream framed: responses that match nothing will do.
    bind(with, TransportId{1}, TransportProtocol::Tcp, v4(192, 0, 2, 10, 5060), a);
    auto stray = [&](std::string_view call_id) {
        const std::string text = testing::crlf(
            "SIP/2.0 200 OK\nVia: SIP/2.0/TCP 192.0.2.10;branch=z9hG4bKstray\nTo: <sip:a@x>;tag=1\n"
            "From: <sip:b@x>;tag=2\nCall-ID: " + std::string(call_id) + "\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n");
        ASSERT_TRUE(with.receive(TransportInput::Stream{TransportId{1}, text}, at_ms(10)));
    };
    EXPECT_TRUE(with.take_stream_messages().empty());
    stray("ignored");
    with.tap_streams(true);
    for (int i = 0; i < 1100; ++i) stray(std::to_string(i));
    auto taken = with.take_stream_messages();
    ASSERT_EQ(taken.size(), Endpoint::kStreamTapLimit);
    EXPECT_NE(taken.front().bytes.find("Call-ID: 76\r\n"), std::string::npos);
    EXPECT_NE(taken.back().bytes.find("Call-ID: 1099\r\n"), std::string::npos);
    EXPECT_EQ(taken.back().remote, a);
    EXPECT_EQ(taken.back().transport, TransportId{1});
    EXPECT_TRUE(with.take_stream_messages().empty());
    stray("x");
    with.tap_streams(false);
    with.tap_streams(true);
    EXPECT_TRUE(with.take_stream_messages().empty());
}

}  // namespace
}  // namespace kelvor
