// Fail-over: requests kept when they got a 503, no answer or lost their
// transport, sent elsewhere when the user agent asks; dialogs moved to the next
// target their last look-up gave.
#include <gtest/gtest.h>

#include "../outbound/harness.hpp"
#include "kelvor-core/msg/access.hpp"

namespace kelvor::outbound_test {
namespace {

using V = std::vector<std::string>;
using K = HeaderName::Known;

SocketAddr elsewhere() { return v4(203, 0, 113, 9, 5060); }

std::uint32_t cseq_number(const OwnedMessage& m) { return kelvor::cseq(m.raw())->number; }

OwnedMessage parsed(std::string_view text) { return reparse(crlf(text)); }

class Failover : public ::testing::Test {
protected:
    Instant now() const { return at_ms(h.now_ms); }
    void advance_to(std::uint64_t ms) {
        h.now_ms = ms;
        h.ep.handle_timeout(now());
    }
    OutgoingRequest register_request(TransportId t = Harness::kUdp) {
        return OutgoingRequest(Method::Known::Register, Harness::uri("sip:example.com"), t, Harness::peer())
            .with_to("<sip:alice@example.com>")
            .with_from("<sip:alice@example.com>")
            .with_contact("<sip:alice@192.0.2.10:5060>");
    }
    // A call this end placed, answered and acknowledged; its flow is the INVITE's.
    DialogId establish() {
        EXPECT_TRUE(h.ep.send_invite(h.request(Method::Known::Invite), nullptr, now()));
        const OwnedMessage invite = peer.sent().at(0);
        peer.reply(invite, 200, "b");
        auto ev = h.events();
        const auto* established = ev.at(0).get_if<Event::Established>();
        EXPECT_NE(established, nullptr);
        const DialogId d = established->dialog;
        EXPECT_TRUE(h.ep.ack_2xx(d, std::nullopt, now()));
        peer.sent();
        return d;
    }

    Harness h;
    Peer peer{h};
};

// ---------------------------------------------------------------------------------------
// The unreached list

TEST_F(Failover, ARegisterThatTimesOutIsSentElsewhereWithANewBranchAndWithoutCredentials) {
    auto first = h.ep.request(register_request(), now());
    ASSERT_TRUE(first);
    const OwnedMessage original = peer.sent().at(0);
    ResponseBuilder challenge = ResponseBuilder::for_request(original.raw(), StatusCode(401));
    challenge.to_tag("reg1");
    challenge.add(K::WWWAuthenticate, Value::text("Digest realm=\"example.com\", nonce=\"n-1\", algorithm=MD5"));
    peer.deliver(*challenge.build());
    h.events();
    auto retry = h.ep.retry_with_credentials(AnyTransactionId(*first), Credentials("alice", "secret"), now());
    ASSERT_TRUE(retry) << retry.error().message();
    const OwnedMessage with_auth = peer.sent().at(0);
    ASSERT_NE(header(with_auth, "Authorization"), "<none>");
    EXPECT_FALSE(h.ep.unreached(*retry));

    advance_to(5'000);  // the challenged transaction ends
    h.drain();
    advance_to(32'000);  // timer F
    EXPECT_EQ(describe(h.events()), (V{"RequestFailed", "TransactionTerminated NonInviteClient TimedOut"}));
    EXPECT_EQ(h.ep.unreached(*retry), (UnreachedRequest{Harness::peer(), Harness::kUdp, true, false}));
    peer.sent();  // the retransmissions

    auto moved = h.ep.send_elsewhere(*retry, elsewhere(), now());
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->kind, TransactionKind::NonInviteClient);
    EXPECT_NE(*moved, *retry);
    const auto sent = h.transmits();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, elsewhere());
    EXPECT_EQ(sent[0].transport, Harness::kUdp);
    const OwnedMessage again = reparse(sent[0].payload.bytes());
    EXPECT_EQ(status_or_method(again), "REGISTER");
    EXPECT_EQ(cseq_number(again), cseq_number(with_auth));
    EXPECT_NE(branch_of(again), branch_of(with_auth));
    EXPECT_NE(branch_of(again), branch_of(original));
    EXPECT_EQ(header(again, "Call-ID"), header(with_auth, "Call-ID"));
    EXPECT_EQ(header(again, "Authorization"), "<none>");
    EXPECT_EQ(header(again, "Contact"), header(with_auth, "Contact"));
    EXPECT_TRUE(header(again, "Via").starts_with("SIP/2.0/UDP 192.0.2.10:5060;branch="));

    // The entry went with the call; the new transaction is an ordinary one.
    EXPECT_FALSE(h.ep.unreached(*retry));
    auto twice = h.ep.send_elsewhere(*retry, elsewhere(), now());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "no such transport");
    peer.reply(again, 200, "reg1");
    auto ev = h.events();
    ASSERT_FALSE(ev.empty());
    const auto* response = ev[0].get_if<Event::Response>();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(AnyTransactionId(response->transaction), *moved);
}

TEST_F(Failover, AnInviteWithoutAnswerIsKeptWhenTimerBFires) {
    auto invite = h.ep.send_invite(h.request(Method::Known::Invite), nullptr, now());
    ASSERT_TRUE(invite);
    advance_to(32'000);
    EXPECT_EQ(describe(h.events()), (V{"Failed - Timeout", "TransactionTerminated InviteClient TimedOut"}));
    EXPECT_EQ(h.ep.unreached(*invite), (UnreachedRequest{Harness::peer(), Harness::kUdp, false, true}));
}

struct Kept503Case {
    const char* name;
    enum { Invite, Options, InDialogBye, Reinvite } request;
    std::uint16_t status;
    bool kept;
};

TEST(FailoverResponses, OnlyA503ToARequestOutsideADialogIsKept) {
    const std::vector<Kept503Case> cases = {
        {"INVITE outside a dialog", Kept503Case::Invite, 503, true},
        {"OPTIONS outside a dialog", Kept503Case::Options, 503, true},
        {"INVITE refused otherwise", Kept503Case::Invite, 500, false},
        {"OPTIONS refused otherwise", Kept503Case::Options, 486, false},
        {"BYE inside a dialog", Kept503Case::InDialogBye, 503, false},
        {"re-INVITE", Kept503Case::Reinvite, 503, false},
    };
    for (const Kept503Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Peer peer(h);
        std::optional<AnyTransactionId> id;
        if (c.request == Kept503Case::InDialogBye || c.request == Kept503Case::Reinvite) {
            ASSERT_TRUE(h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0)));
            peer.reply(peer.sent().at(0), 200, "b");
            const DialogId d = h.events().at(0).get_if<Event::Established>()->dialog;
            ASSERT_TRUE(h.ep.ack_2xx(d, std::nullopt, at_ms(0)));
            if (c.request == Kept503Case::InDialogBye) {
                auto bye = h.ep.bye_with(d, OutgoingInDialogRequest(Method::Known::Bye), at_ms(0));
                ASSERT_TRUE(bye);
                id = *bye;
            } else {
                auto re = h.ep.reinvite(
                    d, OutgoingInDialogRequest(Method::Known::Invite).with_contact("<sip:alice@192.0.2.10>"),
                    at_ms(0));
                ASSERT_TRUE(re);
                id = *re;
            }
        } else if (c.request == Kept503Case::Invite) {
            auto invite = h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0));
            ASSERT_TRUE(invite);
            id = *invite;
        } else {
            auto options = h.ep.request(h.request(Method::Known::Options), at_ms(0));
            ASSERT_TRUE(options);
            id = *options;
        }
        auto sent = peer.sent();
        peer.reply(sent.back(), c.status, "b");
        EXPECT_EQ(h.ep.unreached(*id).has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(h.ep.unreached(*id)->is_invite, c.request == Kept503Case::Invite);
            EXPECT_FALSE(h.ep.unreached(*id)->is_register);
        }
    }
}

TEST_F(Failover, TheListKeepsTheLast32AndOneEntryPerTransaction) {
    std::vector<NonInviteClientId> ids;
    for (int i = 0; i < 33; ++i) {
        auto options = h.ep.request(h.request(Method::Known::Options), now());
        ASSERT_TRUE(options);
        ids.push_back(*options);
        peer.reply(peer.sent().at(0), 503, "b");
    }
    EXPECT_FALSE(h.ep.unreached(ids[0]));
    for (int i = 1; i < 33; ++i) EXPECT_TRUE(h.ep.unreached(ids[i])) << i;

    // An INVITE answered 503 is kept and waits for copies of that answer; losing
    // its transport then fails it again. Each later failure of a transaction
    // replaces its entry and pushes out nothing else.
    advance_to(6'000);  // the OPTIONS transactions end
    h.drain();
    auto invite = h.ep.send_invite(h.request(Method::Known::Invite), nullptr, now());
    ASSERT_TRUE(invite);
    peer.reply(peer.sent().at(0), 503, "b");
    EXPECT_FALSE(h.ep.unreached(ids[1]));
    ASSERT_TRUE(h.ep.unreached(*invite));
    h.drain();
    ASSERT_TRUE(h.ep.receive(TransportInput::Closed{Harness::kUdp}, now()));
    EXPECT_TRUE(h.ep.unreached(*invite));
    for (int i = 2; i < 33; ++i) EXPECT_TRUE(h.ep.unreached(ids[i])) << i;
    EXPECT_TRUE(h.ep.forget_unreached(ids[5]));
    EXPECT_FALSE(h.ep.forget_unreached(ids[5]));
    EXPECT_FALSE(h.ep.unreached(ids[5]));

    // A server transaction whose stream is lost leaves no request to send again.
    peer.deliver(parsed("OPTIONS sip:alice@192.0.2.10 SIP/2.0\nVia: SIP/2.0/TCP 198.51.100.7:5060;branch=z9hG4bKsrv\n"
                        "To: <sip:alice@example.com>\nFrom: <sip:bob@example.com>;tag=s\nCall-ID: srv-1\n"
                        "CSeq: 1 OPTIONS\nMax-Forwards: 70\nContent-Length: 0\n\n"),
                 Harness::kTcp, TransportProtocol::Tcp);
    std::optional<NonInviteServerId> srv;
    for (const Event& e : h.events())
        if (auto* r = e.get_if<Event::IncomingOutOfDialog>()) srv = r->transaction;
    ASSERT_TRUE(srv);
    ASSERT_TRUE(h.ep.receive(TransportInput::Closed{Harness::kTcp}, now()));
    EXPECT_FALSE(h.ep.unreached(AnyTransactionId(*srv)));
    EXPECT_TRUE(h.ep.unreached(ids[2]));
}

TEST_F(Failover, SendElsewhereRefusalsUseTheEntryUp) {
    // Nothing kept for the transaction.
    const AnyTransactionId unknown(NonInviteClientId(Raw{40, 1}));
    auto none = h.ep.send_elsewhere(unknown, elsewhere(), now());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no such transport");

    // The TCP stream reaches only the peer, and no other stream is bound.
    auto options = h.ep.request(h.request(Method::Known::Options, Harness::kTcp), now());
    ASSERT_TRUE(options);
    peer.deliver(Peer::answer(peer.sent().at(0), 503, "b"), Harness::kTcp, TransportProtocol::Tcp);
    h.drain();
    ASSERT_TRUE(h.ep.unreached(*options));
    auto r = h.ep.send_elsewhere(*options, elsewhere(), now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no such transport");
    EXPECT_FALSE(h.ep.unreached(*options));
    EXPECT_TRUE(h.transmits().empty());
}

TEST_F(Failover, AKeptStreamToTheSameAddressIsUsedAgain) {
    auto options = h.ep.request(h.request(Method::Known::Options, Harness::kTcp), now());
    ASSERT_TRUE(options);
    const OwnedMessage sent = peer.sent().at(0);
    peer.deliver(Peer::answer(sent, 503, "b"), Harness::kTcp, TransportProtocol::Tcp);
    auto moved = h.ep.send_elsewhere(*options, Harness::peer(), now());
    ASSERT_TRUE(moved) << moved.error().message();
    const auto t = h.transmits();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].transport, Harness::kTcp);
    EXPECT_TRUE(header(reparse(t[0].payload.bytes()), "Via").starts_with("SIP/2.0/TCP 192.0.2.10:5060;branch="));
}

TEST(FailoverLimits, AnInviteAtTheCallLimitIsRefused) {
    EndpointConfig config = Harness::quiet();
    config.max_dialogs = 1;
    Harness h(config);
    Peer peer(h);
    auto first = h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0));
    ASSERT_TRUE(first);
    peer.reply(peer.sent().at(0), 503, "b");
    ASSERT_TRUE(h.ep.unreached(*first));
    // The refused call no longer counts; the next one does.
    ASSERT_TRUE(h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0)));
    peer.sent();

    auto r = h.ep.send_elsewhere(*first, elsewhere(), at_ms(0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SendError::limit_reached(1));
    EXPECT_EQ(r.error().message(), "this end is at its limit on calls held at once (1)");
    EXPECT_FALSE(h.ep.unreached(*first));
    EXPECT_TRUE(h.transmits().empty());
}

TEST_F(Failover, AnInviteSentElsewhereBecomesACall) {
    auto first = h.ep.send_invite(h.request(Method::Known::Invite), nullptr, now());
    ASSERT_TRUE(first);
    const OwnedMessage invite = peer.sent().at(0);
    peer.reply(invite, 503, "b");
    h.drain();

    auto moved = h.ep.send_elsewhere(*first, elsewhere(), now());
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->kind, TransactionKind::InviteClient);
    const auto t = h.transmits();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].destination, elsewhere());
    const OwnedMessage again = reparse(t[0].payload.bytes());
    EXPECT_EQ(header(again, "CSeq"), header(invite, "CSeq"));
    EXPECT_EQ(header(again, "From"), header(invite, "From"));
    EXPECT_NE(branch_of(again), branch_of(invite));

    // The answer's Contact is not where the INVITE went: the new dialog is located.
    peer.reply(again, 200, "c");
    auto ev = h.events();
    ASSERT_EQ(ev.size(), 2u);
    const auto* established = ev[1].get_if<Event::Established>();
    ASSERT_NE(established, nullptr);
    EXPECT_EQ(AnyTransactionId(established->invite), *moved);
    EXPECT_EQ(describe(ev[0]), "ResolveNeeded " + established->dialog.debug() + " Ip(198.51.100.7)");
}

TEST_F(Failover, ALostTransportKeepsTheRequestsInFlight) {
    auto invite = h.ep.send_invite(h.request(Method::Known::Invite, Harness::kTcp), nullptr, now());
    auto options = h.ep.request(h.request(Method::Known::Options, Harness::kTcp), now());
    ASSERT_TRUE(invite && options);
    h.drain();

    ASSERT_TRUE(h.ep.receive(TransportInput::Closed{Harness::kTcp}, now()));
    EXPECT_EQ(describe(h.events()),
              (V{"Failed - TransportFailed", "TransactionTerminated InviteClient TransportFailed", "RequestFailed",
                 "TransactionTerminated NonInviteClient TransportFailed"}));
    EXPECT_EQ(h.ep.unreached(*invite), (UnreachedRequest{Harness::peer(), Harness::kTcp, false, true}));
    EXPECT_EQ(h.ep.unreached(*options), (UnreachedRequest{Harness::peer(), Harness::kTcp, false, false}));

    // No stream reaches the peer any more; a new one to another address takes the request.
    EXPECT_EQ(h.ep.send_elsewhere(*invite, Harness::peer(), now()).error().kind, SendError::Kind::UnknownTransport);
    const TransportId other_stream{5};
    h.bind(other_stream, TransportProtocol::Tcp, elsewhere());
    auto moved = h.ep.send_elsewhere(*options, elsewhere(), now());
    ASSERT_TRUE(moved) << moved.error().message();
    const auto t = h.transmits();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].transport, other_stream);
    EXPECT_EQ(t[0].destination, elsewhere());
}

// ---------------------------------------------------------------------------------------
// Dialogs

// A call located to A, B and C, with streams bound to A and B only.
class DialogFailover : public Failover {
protected:
    static SocketAddr a() { return v4(203, 0, 113, 1, 5060); }
    static SocketAddr b() { return v4(203, 0, 113, 2, 5060); }
    static SocketAddr c() { return v4(203, 0, 113, 3, 5060); }
    static constexpr TransportId kToA{5};
    static constexpr TransportId kToB{6};

    DialogFailover() {
        h.bind(kToA, TransportProtocol::Tcp, a());
        h.bind(kToB, TransportProtocol::Tcp, b());
        dialog = establish();
        advance_to(kStart);  // the INVITE's transaction ends
        h.drain();
    }
    static constexpr std::uint64_t kStart = 32'000;
    void locate(std::vector<SocketAddr> addresses) {
        h.ep.resolved(dialog, addresses, TransportProtocol::Tcp);
        ASSERT_EQ(h.ep.dialog_flow(dialog), (Flow{a(), std::nullopt, kToA, TransportProtocol::Tcp}));
    }
    NonInviteClientId send(Method m) {
        auto sent = h.ep.request_in_dialog(dialog, OutgoingInDialogRequest(m), now());
        EXPECT_TRUE(sent) << sent.error().message();
        h.transmits();
        return sent.value_or(NonInviteClientId{});
    }
    std::vector<SocketAddr> remaining() const {
        auto r = h.ep.remaining_targets(dialog);
        return {r.begin(), r.end()};
    }

    DialogId dialog;
};

TEST_F(DialogFailover, ATimedOutRequestMovesTheDialogToItsNextTarget) {
    locate({a(), b(), c()});
    const NonInviteClientId bye = send(Method::Known::Bye);
    h.now_ms = kStart + 1'000;
    send(Method::Known::Info);  // also on A

    advance_to(kStart + 32'000);
    EXPECT_EQ(describe(h.events()), (V{"RequestFailed", "TransactionTerminated NonInviteClient TimedOut"}));
    EXPECT_EQ(h.ep.dialog_flow(dialog), (Flow{b(), std::nullopt, kToB, TransportProtocol::Tcp}));
    EXPECT_EQ(remaining(), std::vector<SocketAddr>{c()});
    EXPECT_FALSE(h.ep.unreached(bye));  // the dialog's request is not sent again

    // The second request went out on A before the move: its time-out finds the
    // dialog elsewhere and changes nothing.
    advance_to(kStart + 33'000);
    EXPECT_EQ(describe(h.events()), (V{"RequestFailed", "TransactionTerminated NonInviteClient TimedOut"}));
    EXPECT_EQ(h.ep.dialog_flow(dialog), (Flow{b(), std::nullopt, kToB, TransportProtocol::Tcp}));
    EXPECT_EQ(remaining(), std::vector<SocketAddr>{c()});

    // Later requests go to B.
    ASSERT_TRUE(h.ep.request_in_dialog(dialog, OutgoingInDialogRequest(Method::Known::Info), now()));
    const auto t = h.transmits();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].transport, kToB);
    EXPECT_EQ(t[0].destination, b());
}

// The dialog of a call this end answered keeps the local address the INVITE
// arrived on, while its own requests leave without one: they still fail over.
TEST_F(Failover, ACallThisEndAnsweredFailsOverToo) {
    const SocketAddr a = v4(203, 0, 113, 1, 5060);
    const SocketAddr b = v4(203, 0, 113, 2, 5060);
    h.bind(TransportId{5}, TransportProtocol::Tcp, a);
    h.bind(TransportId{6}, TransportProtocol::Tcp, b);
    const std::string dialog_fields =
        "From: <sip:bob@example.com>;tag=peer\nCall-ID: answered-1\nMax-Forwards: 70\nContent-Length: 0\n";
    peer.deliver_text("INVITE sip:alice@192.0.2.10 SIP/2.0\n"
                      "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKinv\n"
                      "To: <sip:alice@example.com>\nCSeq: 1 INVITE\nContact: <sip:bob@198.51.100.7:5060>\n" +
                      dialog_fields + "\n");
    const InviteServerId invite = h.events().at(0).get_if<Event::IncomingInvite>()->transaction;
    OutgoingResponse ok(StatusCode(200));
    ok.tag = "mine";
    auto answered = h.ep.respond_invite(invite, ok.with_contact("<sip:alice@192.0.2.10:5060>"), now());
    ASSERT_TRUE(answered && *answered);
    const DialogId dialog = **answered;
    peer.deliver_text("ACK sip:alice@192.0.2.10:5060 SIP/2.0\n"
                      "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKack\n"
                      "To: <sip:alice@example.com>;tag=mine\nCSeq: 1 ACK\n" +
                      dialog_fields + "\n");
    h.drain();

    h.ep.resolved(dialog, std::vector<SocketAddr>{a, b}, TransportProtocol::Tcp);
    ASSERT_EQ(h.ep.dialog_flow(dialog), (Flow{a, Harness::local(), TransportId{5}, TransportProtocol::Tcp}));
    ASSERT_TRUE(h.ep.request_in_dialog(dialog, OutgoingInDialogRequest(Method::Known::Info), now()));
    advance_to(32'000);
    EXPECT_EQ(h.ep.dialog_flow(dialog), (Flow{b, Harness::local(), TransportId{6}, TransportProtocol::Tcp}));
}

TEST_F(DialogFailover, TargetsWithoutATransportAreDroppedAndTheDialogStays) {
    const SocketAddr d = v4(203, 0, 113, 4, 5060);
    locate({a(), c(), d});
    send(Method::Known::Info);
    advance_to(kStart + 32'000);
    EXPECT_EQ(describe(h.events()), (V{"RequestFailed", "TransactionTerminated NonInviteClient TimedOut"}));
    EXPECT_EQ(h.ep.dialog_flow(dialog), (Flow{a(), std::nullopt, kToA, TransportProtocol::Tcp}));
    EXPECT_TRUE(remaining().empty());
}

TEST_F(DialogFailover, ALostTransportMovesTheDialogAfterTheFailure) {
    locate({a(), c(), b()});
    const NonInviteClientId info = send(Method::Known::Info);
    ASSERT_TRUE(h.ep.receive(TransportInput::Closed{kToA}, now()));
    EXPECT_EQ(describe(h.events()), (V{"RequestFailed", "TransactionTerminated NonInviteClient TransportFailed"}));
    EXPECT_EQ(h.ep.dialog_flow(dialog), (Flow{b(), std::nullopt, kToB, TransportProtocol::Tcp}));
    EXPECT_TRUE(remaining().empty());
    EXPECT_FALSE(h.ep.unreached(info));
}

TEST_F(DialogFailover, AFailedFlowOnlyMovesALiveDialogStandingOnIt) {
    locate({a(), b()});
    send(Method::Known::Info);  // on A
    // A later answer moves the dialog to B first: the request on A failing leaves it there.
    h.ep.resolved(dialog, std::vector<SocketAddr>{b(), a()}, TransportProtocol::Tcp);
    ASSERT_EQ(h.ep.dialog_flow(dialog), (Flow{b(), std::nullopt, kToB, TransportProtocol::Tcp}));
    advance_to(kStart + 32'000);
    EXPECT_EQ(describe(h.events()), (V{"RequestFailed", "TransactionTerminated NonInviteClient TimedOut"}));
    EXPECT_EQ(h.ep.dialog_flow(dialog), (Flow{b(), std::nullopt, kToB, TransportProtocol::Tcp}));
    EXPECT_EQ(remaining(), std::vector<SocketAddr>{a()});

    // A request outliving its dialog fails over nothing.
    send(Method::Known::Info);
    h.ep.close_dialog(dialog);
    h.drain();
    advance_to(kStart + 64'000);
    EXPECT_EQ(describe(h.events()), (V{"RequestFailed", "TransactionTerminated NonInviteClient TimedOut"}));
    EXPECT_FALSE(h.ep.dialog_flow(dialog));
    EXPECT_TRUE(remaining().empty());
}

}  // namespace
}  // namespace kelvor::outbound_test
