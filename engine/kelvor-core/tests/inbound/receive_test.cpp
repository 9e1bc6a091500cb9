// The receive path: transports checked, streams framed, keep-alives answered,
// the message hook and the stream tap, the tag memory and the reply flow.
#include <gtest/gtest.h>

#include "peer.hpp"

namespace kelvor::inbound_test {
namespace {

std::string options(std::string_view branch, std::string_view transport = "TCP") {
    return crlf(request("OPTIONS", branch, "rx-" + std::string(branch), 1, "", "", transport));
}

std::size_t count_out_of_dialog(std::vector<Event> events) {
    std::size_t n = 0;
    for (const Event& e : events) n += e.is<Event::IncomingOutOfDialog>();
    return n;
}

TEST(Receive, TransportsAreChecked) {
    Peer p;
    auto unknown = p.ep.receive(TransportInput::Datagram{Peer::far(), Peer::local(), "x", TransportId{99}}, at_ms(1));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "no such transport");
    auto stream_on_udp = p.ep.receive(TransportInput::Stream{Peer::kUdp, "x"}, at_ms(1));
    ASSERT_FALSE(stream_on_udp);
    EXPECT_EQ(stream_on_udp.error().message(), "wrong kind of transport");
    auto datagram_on_tcp =
        p.ep.receive(TransportInput::Datagram{Peer::far(), Peer::local(), "x", Peer::kTcp}, at_ms(1));
    EXPECT_EQ(datagram_on_tcp.error().kind, ReceiveError::Kind::WrongTransportKind);
    // Closed: the stream is gone.
    ASSERT_TRUE(p.ep.receive(TransportInput::Closed{Peer::kTcp}, at_ms(2)));
    EXPECT_EQ(p.tcp(options("z9hG4bK-1")).error().kind, ReceiveError::Kind::UnknownTransport);
}

TEST(Receive, StreamsAreCutAnywhereAndHandledInOrder) {
    Peer p;
    const std::string one = options("z9hG4bK-a");
    const std::string two = options("z9hG4bK-b");
    ASSERT_TRUE(p.tcp(one.substr(0, 40)));
    EXPECT_TRUE(p.events().empty());
    ASSERT_TRUE(p.tcp(one.substr(40) + two));
    auto events = p.events();
    ASSERT_EQ(events.size(), 2u);
    auto* a = events[0].get_if<Event::IncomingOutOfDialog>();
    auto* b = events[1].get_if<Event::IncomingOutOfDialog>();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(kelvor::call_id(a->request.raw()).value(), "rx-z9hG4bK-a");
    EXPECT_EQ(kelvor::call_id(b->request.raw()).value(), "rx-z9hG4bK-b");
    // The reply flow of a stream is the connection itself.
    EXPECT_EQ(p.ep.transactions().non_invite_server(b->transaction)->flow.transport, Peer::kTcp);
    EXPECT_EQ(p.ep.transactions().non_invite_server(b->transaction)->flow.destination, Peer::far());
}

TEST(Receive, PingsGetOneTransmitOfPongsAndPongsMarkTheFlow) {
    EndpointConfig c = Peer::quiet();
    c.keepalive_interval = Duration{10, 0};
    Peer p(c);
    ASSERT_TRUE(p.tcp("\r\n\r\n\r\n\r\n\r\n\r\n", 1));
    auto sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->bytes, "\r\n\r\n\r\n");
    EXPECT_EQ(sent[0]->transport, Peer::kTcp);
    EXPECT_FALSE(p.ep.transports().get(Peer::kTcp)->answers_pings);

    // Our ping goes out; the single CR LF that follows is the far end's pong.
    p.advance(10'000);
    sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->bytes, "\r\n\r\n");
    ASSERT_TRUE(p.tcp("\r\n", 10'001));
    EXPECT_TRUE(p.sent().empty());
    EXPECT_TRUE(p.ep.transports().get(Peer::kTcp)->answers_pings);

    // From now on each ping waits for its pong; a pong cancels the wait.
    p.advance(20'000);
    p.sent();
    ASSERT_TRUE(p.ep.transports().get(Peer::kTcp)->pong_wait);
    ASSERT_TRUE(p.tcp("\r\n", 20'002));
    EXPECT_FALSE(p.ep.transports().get(Peer::kTcp)->pong_wait);
    p.advance(30'500);
    for (const Event& e : p.events()) EXPECT_FALSE(e.is<Event::FlowFailed>());
}

TEST(Receive, LineEndsOnlyDatagramIsUnreadableAndNotShownToTheHook) {
    Peer p;
    int hooked = 0;
    p.ep.set_message_hook([&](const HookedMessage&) {
        ++hooked;
        return Verdict::keep();
    });
    auto r = p.raw_udp("\r\n\r\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().parse, ParseError::bad_start_line(0));
    EXPECT_EQ(hooked, 0);
    EXPECT_EQ(p.ep.counters().unreadable_messages, 1u);
}

TEST(Receive, HookVerdicts) {
    Peer p;
    std::vector<std::string> seen;
    Verdict next = Verdict::drop();
    p.ep.set_message_hook([&](const HookedMessage& m) {
        if (!m.incoming) return Verdict::keep();  // what leaves goes out as it is
        seen.emplace_back(m.message);
        return next;
    });
    ASSERT_TRUE(p.udp(request("OPTIONS", "z9hG4bK-h1", "h-1", 1)));
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(p.events().empty());
    EXPECT_TRUE(p.sent().empty());

    // Replace: the replacement is what is handled.
    next = Verdict::replace(crlf(request("OPTIONS", "z9hG4bK-h2", "h-replaced", 1)));
    ASSERT_TRUE(p.udp(request("OPTIONS", "z9hG4bK-h3", "h-3", 1)));
    auto got = p.only_event<Event::IncomingOutOfDialog>();
    EXPECT_EQ(kelvor::call_id(got->request.raw()).value(), "h-replaced");

    // On a stream, a replacement that does not parse is answered as unreadable and
    // the stream goes on.
    next = Verdict::replace(crlf("OPTIONS sip:b@x SIP/2.0\nVia: SIP/2.0/TCP 198.51.100.7;branch=z9hG4bK-r\n"
                                 "From: <sip:a@x>;tag=1\nTo: <sip:b@x>\nCall-ID: r\nCSeq: 1 OPTIONS\n"
                                 "Content-Length: 9\n\n"));
    ASSERT_TRUE(p.tcp(options("z9hG4bK-t1")));
    auto sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->reason(), "Content-Length Exceeds Message");
    next = Verdict::keep();
    ASSERT_TRUE(p.tcp(options("z9hG4bK-t2")));
    EXPECT_EQ(count_out_of_dialog(p.events()), 1u);
}

TEST(Receive, StreamTapKeepsTheLatestThousandTwentyFour) {
    Peer p;
    p.ep.tap_streams(true);
    std::string chunk;
    for (int i = 0; i < 1025; ++i)
        chunk += crlf("SIP/2.0 200 OK\nVia: SIP/2.0/TCP 192.0.2.10;branch=z9hG4bK-" + std::to_string(i) +
                      "\nContent-Length: 0\n\n");
    ASSERT_TRUE(p.tcp(chunk));
    auto tapped = p.ep.take_stream_messages();
    ASSERT_EQ(tapped.size(), 1024u);
    EXPECT_NE(tapped.front().bytes.find("branch=z9hG4bK-1\r\n"), std::string::npos);
    EXPECT_NE(tapped.back().bytes.find("branch=z9hG4bK-1024\r\n"), std::string::npos);
    EXPECT_EQ(tapped.back().transport, Peer::kTcp);
}

TEST(Receive, UnframeableStreamIsDroppedAndSkippableMessagesAnswered) {
    EndpointConfig c = Peer::quiet();
    c.message_limits.max_message_bytes = 300;
    Peer p(c);
    // A message the framer can skip whole is answered and the stream goes on.
    std::string bad = crlf("OPTIONS sip:b@192.0.2.10 SIP/2.0\nVia: SIP/2.0/TCP 198.51.100.7;branch=z9hG4bK-s\n"
                           "From: <sip:a@x>;tag=1\nTo: <sip:b@x>\nCall-ID: s-1\nCSeq: 1 OPTIONS\n"
                           "Broken line\nContent-Length: 0\n\n");
    ASSERT_TRUE(p.tcp(bad + options("z9hG4bK-ok")));
    auto sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->reason(), "Malformed Header Line");
    EXPECT_EQ(count_out_of_dialog(p.events()), 1u);

    // A head that outgrows the limit without ending cannot be framed: the stream
    // goes. The two pings before it are still answered.
    auto r = p.tcp("\r\n\r\n\r\n\r\nOPTIONS sip:b@x SIP/2.0\r\nSubject: " + std::string(400, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReceiveError::Kind::Parse);
    EXPECT_EQ(r.error().parse.kind, ParseError::Kind::MessageTooLarge);
    EXPECT_FALSE(p.ep.transports().get(Peer::kTcp));
    EXPECT_EQ(p.ep.counters().unreadable_messages, 2u);
    sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);  // the pings counted before the failure are answered
    EXPECT_EQ(sent[0]->bytes, "\r\n\r\n");
}

TEST(Receive, BindingAgainStartsAFreshFramer) {
    Peer p;
    const std::string one = options("z9hG4bK-f");
    ASSERT_TRUE(p.tcp(one.substr(0, 30)));
    ASSERT_TRUE(p.ep.receive(TransportInput::Bound{Peer::kTcp, TransportProtocol::Tcp, Peer::local(), Peer::far()},
                             at_ms(1)));
    ASSERT_TRUE(p.tcp(options("z9hG4bK-g")));
    auto got = p.only_event<Event::IncomingOutOfDialog>();
    EXPECT_EQ(kelvor::call_id(got->request.raw()).value(), "rx-z9hG4bK-g");
}

// The To tag chosen for a request is kept for its transaction: every answer, the
// copy's answer included, carries it, and it goes when the transaction ends.
TEST(TagMemory, EveryAnswerCarriesTheKeptTagUntilTheTransactionEnds) {
    Peer p;
    const std::string asked = request("OPTIONS", "z9hG4bK-t", "tags", 1);
    ASSERT_TRUE(p.udp(asked));
    auto got = p.only_event<Event::IncomingOutOfDialog>();
    ASSERT_TRUE(got);
    const AnyTransactionId id(got->transaction);
    ASSERT_TRUE(p.ep.tag_for(id));
    const std::string tag(*p.ep.tag_for(id));
    EXPECT_EQ(tag.size(), 32u);
    p.respond(got->transaction, 200, 10);
    ASSERT_TRUE(p.udp(asked, 20));
    auto sent = p.sent();
    ASSERT_EQ(statuses(sent), (std::vector<std::uint16_t>{200, 200}));
    EXPECT_EQ(sent[0]->to_tag(), tag);
    EXPECT_EQ(sent[1]->to_tag(), tag);
    p.advance(40'000);
    EXPECT_FALSE(p.ep.transactions().is_live(id));
    EXPECT_FALSE(p.ep.tag_for(id));
}

TEST(ReplyFlow, ViaRulesWithMaddrHonouredOnlyForTheSource) {
    Peer p;
    const SocketAddr source = v4(198, 51, 100, 7, 40000);
    struct Case {
        const char* name;
        const char* via;
        TransportProtocol protocol;
        SocketAddr expected;
    } cases[] = {
        {"rport: source address and port", "SIP/2.0/UDP 198.51.100.7:5070;branch=z9hG4bK-1;rport",
         TransportProtocol::Udp, source},
        {"rport with a value", "SIP/2.0/UDP 198.51.100.7:5070;branch=z9hG4bK-1;rport=1234", TransportProtocol::Udp,
         source},
        {"no rport: the Via port", "SIP/2.0/UDP 198.51.100.7:5070;branch=z9hG4bK-1", TransportProtocol::Udp,
         v4(198, 51, 100, 7, 5070)},
        {"no port: 5060", "SIP/2.0/UDP 198.51.100.7;branch=z9hG4bK-1", TransportProtocol::Udp,
         v4(198, 51, 100, 7, 5060)},
        {"bad rport counts as none", "SIP/2.0/UDP host.example;branch=z9hG4bK-1;rport=x", TransportProtocol::Udp,
         v4(198, 51, 100, 7, 5060)},
        {"maddr of the source", "SIP/2.0/UDP 198.51.100.7:5080;branch=z9hG4bK-1;maddr=198.51.100.7;rport",
         TransportProtocol::Udp, v4(198, 51, 100, 7, 5080)},
        {"maddr of a third party is not followed",
         "SIP/2.0/UDP 198.51.100.7:5080;branch=z9hG4bK-1;maddr=203.0.113.9", TransportProtocol::Udp, source},
        {"maddr host name", "SIP/2.0/UDP 198.51.100.7:5080;branch=z9hG4bK-1;maddr=relay.example",
         TransportProtocol::Udp, source},
        {"TCP: the connection", "SIP/2.0/TCP 198.51.100.7:5070;branch=z9hG4bK-1", TransportProtocol::Tcp, source},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string text = crlf("OPTIONS sip:b@x SIP/2.0\nVia: " + std::string(k.via) +
                                      "\nFrom: <sip:a@x>;tag=1\nTo: <sip:b@x>\nCall-ID: f\nCSeq: 1 OPTIONS\n"
                                      "Content-Length: 0\n\n");
        std::vector<HeaderSlot> slots;
        auto m = parse(text, slots, true);
        ASSERT_TRUE(m);
        const Flow f = p.ep.flow_for(*m, TransportId{5}, source, Peer::local(), k.protocol);
        EXPECT_EQ(f.destination, k.expected);
        EXPECT_EQ(f.source, Peer::local());
        EXPECT_EQ(f.transport, TransportId{5});
    }
}

TEST(ReplyFlow, MaddrOfAThirdPartyIsNotSentTo) {
    Peer p;
    ASSERT_TRUE(p.udp("OPTIONS sip:bob@192.0.2.10 SIP/2.0\n"
                      "Via: SIP/2.0/UDP 198.51.100.7:5070;branch=z9hG4bK-m;maddr=203.0.113.9\n"
                      "From: <sip:a@x>;tag=1\nTo: <sip:b@x>\nCall-ID: m\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n"));
    auto got = p.only_event<Event::IncomingOutOfDialog>();
    p.respond(got->transaction, 200, 1);
    auto sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->destination, Peer::far());
}

}  // namespace
}  // namespace kelvor::inbound_test
