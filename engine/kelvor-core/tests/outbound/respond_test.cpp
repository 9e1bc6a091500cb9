// Answers to requests the peer sent: respond, respond_invite and the dialogs they open.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace kelvor::outbound_test {
namespace {

using V = std::vector<std::string>;

std::string invite_text(std::string_view extra = "") {
    return std::string("INVITE sip:alice@192.0.2.10 SIP/2.0\n"
                       "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKin1;rport\n"
                       "Record-Route: <sip:p1.example.com;lr>\n"
                       "From: <sip:bob@example.com>;tag=peer\n"
                       "To: <sip:alice@example.com>\n"
                       "Call-ID: uas-call-1\n"
                       "CSeq: 5 INVITE\n"
                       "Contact: <sip:bob@198.51.100.7:5060>\n"
                       "Max-Forwards: 70\n") +
           std::string(extra) + "Content-Length: 0\n\n";
}

class Answer : public ::testing::Test {
protected:
    Answer() : peer(h) {}

    InviteServerId incoming(std::string_view extra = "") {
        peer.deliver_text(invite_text(extra));
        auto ev = h.events();
        EXPECT_EQ(ev.size(), 1u);
        const auto* in = ev.at(0).get_if<Event::IncomingInvite>();
        EXPECT_NE(in, nullptr);
        EXPECT_EQ(status_or_method(peer.sent().at(0)), "100");
        return in->transaction;
    }

    Harness h;
    Peer peer;
};

TEST_F(Answer, RingingThenAnsweredAndASecondAnswerRefused) {
    const InviteServerId id = incoming();
    auto early = h.ep.respond_invite(id, OutgoingResponse(StatusCode(180)), at_ms(0));
    ASSERT_TRUE(early && *early);
    auto ringing = peer.sent().at(0);
    EXPECT_EQ(status_or_method(ringing), "180");
    EXPECT_EQ(header(ringing, "Record-Route"), "<sip:p1.example.com;lr>");
    const std::string to = header(ringing, "To");
    EXPECT_EQ(h.ep.dialog(**early)->state, DialogState::Early);
    // The dialog's first hop is the proxy's name: the host is asked to locate it.
    EXPECT_EQ(describe(h.events()), V{"ResolveNeeded " + early->value().debug() + R"( Name("p1.example.com"))"});
    // The host finds the proxy at the peer's address; the dialog's requests wait for that.
    const std::vector<SocketAddr> proxy{Harness::peer()};
    h.ep.resolved(**early, proxy, std::nullopt);

    auto answered = h.ep.respond_invite(
        id, OutgoingResponse(StatusCode(200)).with_contact("<sip:alice@192.0.2.10:5060>"), at_ms(0));
    ASSERT_TRUE(answered && *answered);
    EXPECT_EQ(**answered, **early);
    EXPECT_EQ(h.ep.dialog(**early)->state, DialogState::Confirmed);
    const OwnedMessage ok = peer.sent().at(0);
    EXPECT_EQ(header(ok, "To"), to);
    EXPECT_EQ(h.ep.calls_held(), 1u);

    // A second final answer is refused and changes nothing; timer G repeats the first.
    auto again = h.ep.respond_invite(id, OutgoingResponse(StatusCode(200)).with_reason("Other"), at_ms(0));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the transaction has already answered");
    EXPECT_TRUE(h.transmits().empty());
    h.now_ms = 500;
    h.ep.handle_timeout(at_ms(500));
    auto repeated = peer.sent();
    ASSERT_EQ(repeated.size(), 1u);
    EXPECT_EQ(repeated[0].bytes(), ok.bytes());

    // The ACK for the 2xx reaches the user agent; the 2xx is no longer repeated.
    peer.deliver_text("ACK sip:alice@192.0.2.10:5060 SIP/2.0\n"
                      "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKack1;rport\n"
                      "From: <sip:bob@example.com>;tag=peer\n" +
                      std::string("To: ") + to +
                      "\nCall-ID: uas-call-1\nCSeq: 5 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n");
    // Acknowledged, the INVITE's transaction goes; only its key stays, for copies.
    EXPECT_EQ(describe(h.events()), (V{"IncomingAck", "TransactionTerminated InviteServer Completed"}));
    h.now_ms = 1500;
    h.ep.handle_timeout(at_ms(1500));
    EXPECT_TRUE(h.transmits().empty());

    // This end answered the call: the ACK for a 2xx is not its to send.
    EXPECT_EQ(h.ep.ack_2xx(**early, std::nullopt, at_ms(1500)).error().kind, AckError::Kind::NotOurCall);
    // Its own requests in the dialog go back to the peer.
    auto bye = h.ep.bye_with(**early, OutgoingInDialogRequest(Method::Known::Bye), at_ms(1500));
    ASSERT_TRUE(bye) << bye.error().message();
    const OwnedMessage sent_bye = peer.sent().at(0);
    EXPECT_TRUE(sent_bye.bytes().starts_with("BYE sip:bob@198.51.100.7:5060 SIP/2.0\r\n"));
    EXPECT_EQ(header(sent_bye, "Route"), "<sip:p1.example.com;lr>");
}

TEST_F(Answer, UnreliableProvisionalRefusedWhen100relIsRequired) {
    const InviteServerId id = incoming("Require: 100rel\n");
    auto r = h.ep.respond_invite(id, OutgoingResponse(StatusCode(180)), at_ms(0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "this INVITE requires 100rel");
    EXPECT_EQ(h.ep.dialogs().len(), 0u);
    EXPECT_TRUE(h.transmits().empty());
    EXPECT_TRUE(h.ep.respond_invite(id, OutgoingResponse(StatusCode(100)), at_ms(0)));
}

TEST_F(Answer, RefusalAfterRingingEndsTheEarlyDialog) {
    const InviteServerId id = incoming();
    OutgoingResponse ringing(StatusCode(180));
    ringing.tag = "chosen";
    auto early = h.ep.respond_invite(id, ringing, at_ms(0));
    ASSERT_TRUE(early && *early);
    EXPECT_EQ(describe(h.events()), V{"ResolveNeeded dialog#0.0 Name(\"p1.example.com\")"});
    auto busy = h.ep.respond_invite(id, OutgoingResponse(StatusCode(486)), at_ms(0));
    ASSERT_TRUE(busy);
    EXPECT_FALSE(*busy);
    auto sent = peer.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(header(sent[1], "To"), "<sip:alice@example.com>;tag=chosen");
    EXPECT_EQ(describe(h.events()), V{"DialogTerminated dialog#0.0 Refused"});
    EXPECT_EQ(h.ep.calls_held(), 0u);
    EXPECT_EQ(h.ep.respond_invite(InviteServerId(Raw{7, 3}), OutgoingResponse(StatusCode(200)), at_ms(0))
                  .error()
                  .kind,
              RespondError::Kind::NoSuchTransaction);
}

TEST_F(Answer, NonInviteAnsweredOnce) {
    peer.deliver_text(
        "OPTIONS sip:alice@192.0.2.10 SIP/2.0\nVia: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKo1\n"
        "From: <sip:bob@example.com>;tag=p\nTo: <sip:alice@example.com>\nCall-ID: o-1\nCSeq: 1 OPTIONS\n"
        "Max-Forwards: 70\nContent-Length: 0\n\n");
    auto ev = h.events();
    ASSERT_EQ(ev.size(), 1u);
    const NonInviteServerId id = ev[0].get_if<Event::IncomingOutOfDialog>()->transaction;
    OutgoingResponse ok(StatusCode(200));
    ok.with_header(HeaderName::Known::Allow, "INVITE, ACK, BYE, CANCEL, OPTIONS");
    ASSERT_TRUE(h.ep.respond(id, ok, at_ms(0)));
    const OwnedMessage sent = peer.sent().at(0);
    EXPECT_EQ(header(sent, "Allow"), "INVITE, ACK, BYE, CANCEL, OPTIONS");
    EXPECT_NE(header(sent, "To").find(";tag="), std::string::npos);
    // Answered over UDP, the transaction went, leaving its answer for copies of the request.
    EXPECT_EQ(h.ep.respond(id, ok, at_ms(0)).error().kind, RespondError::Kind::NoSuchTransaction);
    EXPECT_EQ(h.ep.respond(NonInviteServerId(Raw{9, 9}), ok, at_ms(0)).error().kind,
              RespondError::Kind::NoSuchTransaction);
}

TEST_F(Answer, DialogsOpenedByOtherRequests) {
    auto receive = [&](std::string_view method, std::string_view to, std::string_view branch) {
        peer.deliver_text("" + std::string(method) + " sip:alice@192.0.2.10 SIP/2.0\nVia: SIP/2.0/UDP 198.51.100.7:5060;branch=" +
                          std::string(branch) + "\nFrom: <sip:bob@example.com>;tag=p\nTo: " + std::string(to) +
                          "\nCall-ID: n-" + std::string(branch) + "\nCSeq: 1 " + std::string(method) +
                          "\nContact: <sip:bob@198.51.100.7>\nEvent: refer\nRefer-To: <sip:c@example.com>\n"
                          "Subscription-State: active\nMax-Forwards: 70\nContent-Length: 0\n\n");
        for (const Event& e : h.events()) {
            if (auto* o = e.get_if<Event::IncomingOutOfDialog>()) return o->transaction;
        }
        ADD_FAILURE() << "no request event";
        return NonInviteServerId{};
    };
    const NonInviteServerId notify = receive("NOTIFY", "<sip:alice@example.com>;tag=mine", "z9hG4bKn1");
    EXPECT_FALSE(h.ep.open_dialog_answering(notify));
    auto d = h.ep.open_dialog(notify, true, 41);
    ASSERT_TRUE(d);
    EXPECT_EQ(h.ep.dialog(*d)->local_tag.as_str(), "mine");
    EXPECT_EQ(h.ep.dialog(*d)->local_seq, 41u);

    const NonInviteServerId refer = receive("REFER", "<sip:alice@example.com>", "z9hG4bKr1");
    EXPECT_FALSE(h.ep.open_dialog(refer, false, 0));
    auto r = h.ep.open_dialog_answering(refer);
    ASSERT_TRUE(r);
    ASSERT_TRUE(h.ep.respond(refer, OutgoingResponse(StatusCode(202)), at_ms(0)));
    const OwnedMessage accepted = peer.sent().at(0);
    EXPECT_EQ(header(accepted, "To"),
              "<sip:alice@example.com>;tag=" + std::string(h.ep.dialog(*r)->local_tag.as_str()));
}

}  // namespace
}  // namespace kelvor::outbound_test
