// Server-side answers: responses through server transactions and what is recorded
// of them, the endpoint's own answers, UAS dialogs, and responses whose stream is gone.
#include <gtest/gtest.h>

#include "peer.hpp"

namespace kelvor::inbound_test {
namespace {

// Drives one endpoint through a Peer and checks both what it sends and which reasons it records
// per Call-ID. The inbound tests feed in a request, take the transaction id from the event it
// raises, and answer through that id at an explicit millisecond. Calls to sent() and events() hand
// over what has gathered since the previous call, so a bare call discards earlier output, such as
// the 100, before the step under test. The stream tests also bind and close transports by id, and
// the order of those steps against the answer decides the outcome.
std::vector<diag::Reason> reasons(const Endpoint& ep, std::string_view call_id) {
    std::vector<diag::Reason> out;
    // A Call-ID without a record gives an empty list, so a count of zero alone cannot tell a
    // missing record from a missing reason.
    if (const auto* r = ep.call_record(call_id))
        for (const auto& d : r->decisions()) out.push_back(d.reason);
    return out;
}

// std::count returns a signed difference; the cast keeps comparisons with literals such as 2u
// between unsigned types.
std::size_t count(const std::vector<diag::Reason>& rs, diag::Reason r) {
    return static_cast<std::size_t>(std::count(rs.begin(), rs.end(), r));
}

TEST(ServerAnswers, RetransmissionsAreRecordedAndCountedFirstSendsAreNot) {
    Peer p;
    ASSERT_TRUE(p.udp(invite()));
    auto inv = p.only_event<Event::IncomingInvite>();
    p.respond(inv->transaction, 486, 10);
    // The 486 left at 10 ms, so its first repeat is due T1 (500 ms) later at 510. The interval
    // then doubles to 1,000 ms, which puts the second at 1,510.
    p.advance(510);   // timer G
    p.advance(1510);  // and again
    EXPECT_EQ(statuses(p.sent()), (std::vector<std::uint16_t>{100, 486, 486, 486}));
    EXPECT_EQ(p.ep.counters().responses_retransmitted, 2u);
    EXPECT_EQ(p.ep.transactions().retransmissions(AnyTransactionId(inv->transaction)), 2u);
    const auto rs = reasons(p.ep, "call-1");
    EXPECT_EQ(count(rs, diag::Reason::ResponseSent), 2u);  // the 100 and the 486
    EXPECT_EQ(count(rs, diag::Reason::ResponseRetransmitted), 2u);
    // A 486 refuses the call, so no dialog may be recorded for it.
    EXPECT_EQ(count(rs, diag::Reason::DialogCreated), 0u);

    // Never acknowledged: timer H ends it as timed out.
    p.events();
    // Timer H runs 64*T1 = 32,000 ms from the 486 at 10 ms, not from its last repeat.
    p.advance(10 + 32'000);
    auto end = p.only_event<Event::TransactionTerminated>();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, TerminationReason::TimedOut);
}

TEST(ServerAnswers, TagsStayAndStaleIdsAreNothing) {
    Peer p;
    // The tag minted for the first answer is the one every later answer of the
    // transaction carries.
    ASSERT_TRUE(p.udp(invite("z9hG4bK-t", "tags-0", 1)));
    auto inv = p.only_event<Event::IncomingInvite>();
    ASSERT_TRUE(inv);
    // Without this the 100 would be the first of the answers below and the size check would see
    // three.
    p.sent();  // the 100
    p.respond(inv->transaction, 180, 1);
    p.respond(inv->transaction, 486, 2);
    auto answers = p.sent();
    ASSERT_EQ(answers.size(), 2u);
    const std::string tag = answers[0]->to_tag();
    EXPECT_EQ(tag.size(), 32u);
    EXPECT_EQ(answers[1]->to_tag(), tag);

    // A new branch and Call-ID make this a separate transaction, which must mint a tag of its own.
    ASSERT_TRUE(p.udp(request("OPTIONS", "z9hG4bK-o", "tags-1", 1), 3));
    auto options = p.only_event<Event::IncomingOutOfDialog>();
    ASSERT_TRUE(options);
    p.respond(options->transaction, 200, 4);
    auto sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->to_tag().size(), 32u);
    EXPECT_NE(sent[0]->to_tag(), tag);

    // A stale id is nothing: refused, and nothing goes out.
    EXPECT_FALSE(p.ep.respond(NonInviteServerId(Raw{40, 0}), OutgoingResponse{StatusCode(200)}, at_ms(5)));
    // The id was valid until the 200 above: over UDP a non-INVITE server transaction ends with its
    // final answer, so a second answer finds nothing.
    EXPECT_FALSE(p.ep.respond(options->transaction, OutgoingResponse{StatusCode(200)}, at_ms(5)));
    EXPECT_TRUE(p.sent().empty());
}

TEST(ServerAnswers, UasDialogsAreSecureOnlyOverTlsWithSips) {
    Peer p;
    const TransportId tls{3};
    // The transport has to be bound as TLS before bytes arrive on it.
    ASSERT_TRUE(p.ep.receive(TransportInput::Bound{tls, TransportProtocol::Tls, Peer::local(), Peer::far()}, at_ms(0)));
    std::string text = invite("z9hG4bK-s", "sec", 1, "Contact: <sips:a@198.51.100.7>\n", "", "TLS");
    // Swaps the 11 characters "INVITE sip:" at the start for the sips form, which relies on the
    // text beginning with exactly that.
    text.replace(0, std::string("INVITE sip:").size(), "INVITE sips:");
    ASSERT_TRUE(p.tcp(crlf(text), 0, tls));
    auto over_tls = p.only_event<Event::IncomingInvite>();
    // A 180 is enough to create the early dialog whose secure flag is read next.
    auto d1 = p.respond(over_tls->transaction, 180, 1);
    ASSERT_TRUE(d1);
    EXPECT_TRUE(p.ep.dialog(*d1)->secure);
    const auto rs = reasons(p.ep, "sec");
    EXPECT_EQ(count(rs, diag::Reason::DialogCreated), 1u);

    // Same sips Request-URI and Contact as before, with only the transport changed, so the false
    // flag below can come only from the missing TLS.
    std::string plain = invite("z9hG4bK-p", "plain", 1, "Contact: <sips:a@198.51.100.7>\n", "", "TCP");
    plain.replace(0, std::string("INVITE sip:").size(), "INVITE sips:");
    ASSERT_TRUE(p.tcp(crlf(plain), 2));
    auto over_tcp = p.only_event<Event::IncomingInvite>();
    auto d2 = p.respond(over_tcp->transaction, 180, 3);
    ASSERT_TRUE(d2);
    EXPECT_FALSE(p.ep.dialog(*d2)->secure);
}

// (A client transaction started without a first copy sends nothing; no public
// request can be started that way.)
TEST(ServerAnswers, FirstCopyOfAClientRequestIsRecordedAndQueued) {
    Peer p;
    const Flow flow = Peer::flow_stub();
    OutgoingRequest options(Method::Known::Options, *Uri::parse("sip:bob@198.51.100.7"), flow.transport,
                            flow.destination);
    options.with_to("<sip:bob@example.com>").with_from("<sip:alice@example.org>");
    auto id = p.ep.request(options, at_ms(5));
    ASSERT_TRUE(id) << id.error().message();
    auto sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->destination, flow.destination);
    EXPECT_EQ(sent[0]->transport, flow.transport);
    EXPECT_TRUE(sent[0]->bytes.starts_with("OPTIONS sip:bob@198.51.100.7 SIP/2.0\r\n"));
    // The request was built without a Call-ID, so the one the endpoint chose is read back from the
    // wire to look up its record.
    const std::string call = sent[0]->header(HeaderName(HeaderName::Known::CallId));
    ASSERT_FALSE(call.empty());
    // The choice of transport, then the first copy: once, not as a retransmission.
    EXPECT_EQ(reasons(p.ep, call),
              (std::vector<diag::Reason>{diag::Reason::TransportSelected, diag::Reason::RequestSent}));
}

TEST(LostStream, TcpResponseAsksForANewConnectionAndGoesOutOnIt) {
    Peer p;
    ASSERT_TRUE(p.tcp(crlf(invite("z9hG4bK-l", "lost", 1, "Contact: <sip:a@198.51.100.7>\n", "", "TCP"))));
    auto inv = p.only_event<Event::IncomingInvite>();
    p.sent();
    ASSERT_TRUE(p.ep.receive(TransportInput::Closed{Peer::kTcp}, at_ms(10)));
    p.events();

    // The answer is accepted although its connection has closed; it is held while a new one is
    // asked for.
    p.respond(inv->transaction, 200, 20);
    EXPECT_TRUE(p.sent().empty());  // never onto the transport that is gone
    auto wanted = p.only_event<Event::TransportWanted>();
    ASSERT_TRUE(wanted);
    EXPECT_EQ(wanted->protocol, TransportProtocol::Tcp);
    EXPECT_EQ(wanted->destination, v4(198, 51, 100, 7, 5070));  // the source address, the Via's port
    // The transaction has to outlive the wait, as the pending 200 belongs to it.
    EXPECT_TRUE(p.ep.transactions().is_live(AnyTransactionId(inv->transaction)));

    const TransportId fresh{7};
    // Binding a TCP transport to the wanted destination is what releases the 200; no second
    // respond call is made.
    ASSERT_TRUE(p.ep.receive(TransportInput::Bound{fresh, TransportProtocol::Tcp, Peer::local(),
                                                   v4(198, 51, 100, 7, 5070)},
                             at_ms(30)));
    auto sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->status(), 200);
    EXPECT_EQ(sent[0]->transport, fresh);
}

TEST(LostStream, AStreamTheFarEndOpenedAgainTakesTheResponse) {
    Peer p;
    ASSERT_TRUE(p.tcp(crlf(request("OPTIONS", "z9hG4bK-o", "again", 1, "", "", "TCP"))));
    auto got = p.only_event<Event::IncomingOutOfDialog>();
    ASSERT_TRUE(p.ep.receive(TransportInput::Closed{Peer::kTcp}, at_ms(1)));
    const TransportId back{8};
    // The new connection has another id but the same far address, and it is up before the answer
    // is given, so no connection needs to be requested.
    ASSERT_TRUE(p.ep.receive(TransportInput::Bound{back, TransportProtocol::Tcp, Peer::local(), Peer::far()},
                             at_ms(2)));
    p.events();
    p.respond(got->transaction, 200, 3);
    auto sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->transport, back);
    EXPECT_TRUE(p.events().size() <= 1u);  // at most its own end, no TransportWanted
}

TEST(LostStream, TlsResponseFailsTheTransactionAtOnce) {
    Peer p;
    const TransportId tls{3};
    ASSERT_TRUE(p.ep.receive(TransportInput::Bound{tls, TransportProtocol::Tls, Peer::local(), Peer::far()}, at_ms(0)));
    ASSERT_TRUE(p.tcp(crlf(invite("z9hG4bK-t", "tls", 1, "Contact: <sip:a@198.51.100.7>\n", "", "TLS")), 0, tls));
    auto inv = p.only_event<Event::IncomingInvite>();
    p.sent();
    ASSERT_TRUE(p.ep.receive(TransportInput::Closed{tls}, at_ms(1)));
    p.events();
    // Unlike the TCP case, no connection is asked for: the INVITE transaction ends with
    // TransportFailed in the same step and the 200 is never sent.
    p.respond(inv->transaction, 200, 2);
    EXPECT_TRUE(p.sent().empty());
    auto end = p.only_event<Event::TransactionTerminated>();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, TerminationReason::TransportFailed);
    EXPECT_FALSE(p.ep.transactions().is_live(AnyTransactionId(inv->transaction)));
}

}  // namespace
}  // namespace kelvor::inbound_test
