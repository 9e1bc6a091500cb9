// Requests inside a dialog this end opened: refusals, re-INVITE outcomes, closing.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace kelvor::outbound_test {
namespace {

using V = std::vector<std::string>;
using K = HeaderName::Known;

class InDialog : public ::testing::Test {
protected:
    InDialog() : peer(h) {
        EXPECT_TRUE(h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0)));
        invite = peer.sent().at(0);
        peer.reply(invite, 200, "b");
        auto ev = h.events();
        dialog = ev.at(0).get_if<Event::Established>()->dialog;
        EXPECT_TRUE(h.ep.ack_2xx(dialog, std::nullopt, at_ms(0)));
        peer.sent();
    }
    OutgoingInDialogRequest reinvite_request() {
        return OutgoingInDialogRequest(Method::Known::Invite).with_contact("<sip:alice@192.0.2.10:5060>");
    }

    Harness h;
    Peer peer;
    OwnedMessage invite;
    DialogId dialog;
};

TEST_F(InDialog, RequestsAndTheirRefusals) {
    auto info = h.ep.request_in_dialog(dialog, OutgoingInDialogRequest(Method::Known::Info), at_ms(0));
    ASSERT_TRUE(info);
    const OwnedMessage sent = peer.sent().at(0);
    EXPECT_EQ(header(sent, "CSeq"), "2 INFO");
    EXPECT_EQ(h.ep.dialog_of(AnyTransactionId(*info)), dialog);

    struct Case {
        Method method;
        SendError::Kind kind;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {Method::Known::Invite, SendError::Kind::WrongMethod, "that method does not go out on this call"},
        {Method::Known::Ack, SendError::Kind::Dialog, ""},
        {Method::Known::Cancel, SendError::Kind::Dialog, ""},
    };
    for (const auto& c : cases) {
        auto r = h.ep.request_in_dialog(dialog, OutgoingInDialogRequest(c.method), at_ms(0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        if (!c.sentence.empty()) {
            EXPECT_EQ(r.error().message(), c.sentence);
        }
    }
    // A refusal leaves the sequence alone.
    OutgoingInDialogRequest bad(Method::Known::Info);
    bad.headers.push_back(Extra{"Via", "x"});
    EXPECT_EQ(h.ep.request_in_dialog(dialog, bad, at_ms(0)).error().kind, SendError::Kind::Build);
    EXPECT_EQ(h.ep.dialog(dialog)->local_seq, 2u);
    EXPECT_EQ(h.ep.request_in_dialog(DialogId(Raw{5, 0}), OutgoingInDialogRequest(Method::Known::Info), at_ms(0))
                  .error()
                  .kind,
              SendError::Kind::NoSuchDialog);
    EXPECT_EQ(h.ep.bye_with(dialog, OutgoingInDialogRequest(Method::Known::Info), at_ms(0)).error().kind,
              SendError::Kind::WrongMethod);
    EXPECT_TRUE(peer.sent().empty());
}

TEST_F(InDialog, ReinviteAnsweredAndOneAtATime) {
    EXPECT_EQ(h.ep.reinvite(dialog, OutgoingInDialogRequest(Method::Known::Invite), at_ms(0)).error().message(),
              "no Contact");
    auto re = h.ep.reinvite(dialog, reinvite_request(), at_ms(0));
    ASSERT_TRUE(re);
    const OwnedMessage sent = peer.sent().at(0);
    EXPECT_EQ(header(sent, "CSeq"), "2 INVITE");
    EXPECT_EQ(header(sent, "Supported"), "<none>");
    EXPECT_EQ(h.ep.reinvite(dialog, reinvite_request(), at_ms(0)).error().kind, SendError::Kind::InviteInProgress);
    EXPECT_TRUE(h.ep.request_in_dialog(dialog, OutgoingInDialogRequest(Method::Known::Info), at_ms(0)));
    peer.sent();

    peer.reply(sent, 100, "b");
    peer.reply(sent, 183, "b");
    peer.reply(sent, 200, "b");
    peer.reply(sent, 200, "b");
    EXPECT_EQ(describe(h.events()), (V{"ReinviteProgress 183", "ReinviteAnswered 200"}));
    // Answered but not yet acknowledged: still in progress (RFC 3261 section 14.1).
    EXPECT_EQ(h.ep.reinvite(dialog, reinvite_request(), at_ms(0)).error().kind, SendError::Kind::InviteInProgress);
    ASSERT_TRUE(h.ep.ack_reinvite(*re, std::nullopt, at_ms(0)));
    EXPECT_TRUE(h.ep.reinvite(dialog, reinvite_request(), at_ms(0)));
}

TEST_F(InDialog, ReinviteGlareWaitsAsTheCallIdOwner) {
    for (int i = 0; i < 8; ++i) {
        auto re = h.ep.reinvite(dialog, reinvite_request(), at_ms(0));
        ASSERT_TRUE(re) << re.error().message();
        const OwnedMessage sent = peer.sent().at(0);
        peer.reply(sent, 491, "b");
        auto ev = h.events();
        ASSERT_EQ(describe(ev), V{"ReinviteGlare"});
        const Duration wait = ev[0].get_if<Event::ReinviteGlare>()->retry_in;
        EXPECT_GE(wait, (Duration{2, 100'000'000}));
        EXPECT_LE(wait, (Duration{4, 0}));
        EXPECT_EQ(wait.nanos % 10'000'000, 0u);
        peer.sent();  // the ACK for the 491
    }
}

TEST_F(InDialog, ReinviteRefusedWith481EndsTheDialog) {
    auto re = h.ep.reinvite(dialog, reinvite_request(), at_ms(0));
    ASSERT_TRUE(re);
    peer.reply(peer.sent().at(0), 481, "b");
    EXPECT_EQ(describe(h.events()), (V{"ReinviteFailed 481", "DialogTerminated dialog#0.0 Gone"}));
    EXPECT_FALSE(h.ep.dialog(dialog));
    // The far end holds no such dialog: the 481 is acknowledged and nothing else is sent.
    const auto sent = peer.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header(sent[0], "CSeq"), "2 ACK");
}

TEST_F(InDialog, ReinviteTimingOutEndsTheDialog) {
    ASSERT_TRUE(h.ep.reinvite(dialog, reinvite_request(), at_ms(0)));
    h.now_ms = 32'000;
    h.ep.handle_timeout(at_ms(32'000));
    // The first INVITE's timer M falls due at the same instant.
    EXPECT_EQ(describe(h.events()),
              (V{"TransactionTerminated InviteClient Completed", "ReinviteFailed -", "DialogTerminated dialog#0.0 Gone",
                 "TransactionTerminated InviteClient TimedOut"}));
    EXPECT_FALSE(h.ep.dialog(dialog));
}

// A re-INVITE that times out or is answered 408 ends its dialog, which the far end may
// still hold: the endpoint ends it there with a BYE of its own, to the remote target
// through the route set, with the dialog's Call-ID, tags and next CSeq; a 408 that comes
// twice sends it once. The BYE is bounded by its own timer F, answered or not; a challenge
// to it is not taken up; and the user agent hears of neither its answer nor its end: the
// events stay those of a dialog that is gone.
TEST(ReinviteEndingTheDialog, IsClosedWithOneByeOfTheEndpointsOwn) {
    struct Case {
        const char* name;
        std::optional<std::uint16_t> reinvite_answer;  // none: never answered
        std::optional<std::uint16_t> bye_answer;       // none: never answered
        V events;
    };
    const std::vector<Case> cases = {
        {"timeout, BYE answered 200", std::nullopt, 200,
         {"TransactionTerminated InviteClient Completed", "ReinviteFailed -", "DialogTerminated dialog#0.0 Gone",
          "TransactionTerminated InviteClient TimedOut"}},
        {"timeout, BYE answered 481", std::nullopt, 481,
         {"TransactionTerminated InviteClient Completed", "ReinviteFailed -", "DialogTerminated dialog#0.0 Gone",
          "TransactionTerminated InviteClient TimedOut"}},
        {"timeout, BYE never answered", std::nullopt, std::nullopt,
         {"TransactionTerminated InviteClient Completed", "ReinviteFailed -", "DialogTerminated dialog#0.0 Gone",
          "TransactionTerminated InviteClient TimedOut"}},
        {"408, BYE answered 200", 408, 200, {"ReinviteFailed 408", "DialogTerminated dialog#0.0 Gone"}},
        {"408, BYE never answered", 408, std::nullopt, {"ReinviteFailed 408", "DialogTerminated dialog#0.0 Gone"}},
        {"408, BYE challenged", 408, 407, {"ReinviteFailed 408", "DialogTerminated dialog#0.0 Gone"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Peer peer(h);
        ASSERT_TRUE(h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0)));
        const OwnedMessage invite = peer.sent().at(0);
        ResponseBuilder b = ResponseBuilder::for_request(invite.raw(), StatusCode(200));
        b.to_tag("b1");
        b.add(HeaderName::Known::RecordRoute, Value::text("<sip:198.51.100.7:5060;lr;ftag=p1>"));
        b.add(HeaderName::Known::Contact, Value::text("<sip:bob@198.51.100.7:5060;line=7>"));
        peer.deliver(*b.build());
        const DialogId dialog = h.events().at(0).get_if<Event::Established>()->dialog;
        ASSERT_TRUE(h.ep.ack_2xx(dialog, std::nullopt, at_ms(0)));
        peer.sent();

        auto re = h.ep.reinvite(
            dialog, OutgoingInDialogRequest(Method::Known::Invite).with_contact("<sip:alice@192.0.2.10:5060>"), at_ms(0));
        ASSERT_TRUE(re);
        const OwnedMessage reinvite = peer.sent().at(0);
        std::vector<OwnedMessage> sent;
        if (c.reinvite_answer) {
            // The answer comes twice: the second is acknowledged again and ends nothing more.
            peer.reply(reinvite, *c.reinvite_answer);
            peer.reply(reinvite, *c.reinvite_answer);
            sent = peer.sent();
            ASSERT_EQ(sent.size(), 3u);
            EXPECT_EQ(header(sent[0], "CSeq"), "2 ACK");
            EXPECT_EQ(header(sent[2], "CSeq"), "2 ACK");
            sent = {sent[1]};
        } else {
            // Timer A's resends meet nothing: then timer B, 64 T1 after the re-INVITE.
            for (std::uint64_t ms = 250; ms < 32'000; ms += 250) {
                h.now_ms = ms;
                h.ep.handle_timeout(at_ms(ms));
            }
            for (const OwnedMessage& m : peer.sent()) EXPECT_EQ(header(m, "CSeq"), "2 INVITE");
            h.now_ms = 32'000;
            h.ep.handle_timeout(at_ms(32'000));
            sent = peer.sent();
        }
        EXPECT_EQ(describe(h.events()), c.events);
        EXPECT_FALSE(h.ep.dialog(dialog));
        ASSERT_EQ(sent.size(), 1u);
        const OwnedMessage& bye = sent[0];
        EXPECT_TRUE(bye.bytes().starts_with("BYE sip:bob@198.51.100.7:5060;line=7 SIP/2.0\r\n"));
        EXPECT_EQ(headers(bye, "Route"), V{"<sip:198.51.100.7:5060;lr;ftag=p1>"});
        EXPECT_EQ(header(bye, "Call-ID"), header(reinvite, "Call-ID"));
        EXPECT_EQ(header(bye, "From"), header(reinvite, "From"));
        EXPECT_EQ(header(bye, "To"), header(reinvite, "To"));
        EXPECT_TRUE(header(bye, "To").ends_with(";tag=b1"));
        EXPECT_EQ(header(bye, "CSeq"), "3 BYE");

        const std::uint64_t bye_at = h.now_ms;
        if (c.bye_answer) peer.reply(bye, *c.bye_answer);
        // The BYE is resent only until its answer, and for 64 T1 at most.
        std::size_t resent = 0;
        for (std::uint64_t ms = bye_at + 500; ms <= bye_at + 40'000; ms += 500) {
            h.now_ms = ms;
            h.ep.handle_timeout(at_ms(ms));
            for (const OwnedMessage& m : peer.sent()) {
                EXPECT_EQ(header(m, "CSeq"), "3 BYE");
                EXPECT_LE(ms, bye_at + 32'000);
                ++resent;
            }
        }
        if (c.bye_answer) {
            EXPECT_EQ(resent, 0u);
        } else {
            EXPECT_GT(resent, 0u);
        }
        // Only the INVITEs' own transactions end meanwhile (timers D and M).
        V later = describe(h.events());
        std::erase(later, "TransactionTerminated InviteClient Completed");
        EXPECT_EQ(later, V{});
        EXPECT_EQ(h.ep.poll_timeout(), std::nullopt);
    }
}

// A re-INVITE answered 100 and then nothing is out of timer B's reach: 64 T1 after the
// 100 it is cancelled, and the session change having failed, the dialog ends as for a
// re-INVITE that timed out, with one BYE of the endpoint's own. Whatever the far end does
// with the CANCEL, nothing more reaches the user agent: a late 2xx is acknowledged, a
// 487 absorbed, and silence ends the transaction by the timer B the CANCEL armed.
TEST(ReinviteEndingTheDialog, AProvisionalThenSilenceIsCancelledAndClosedWithOneBye) {
    struct Case {
        const char* name;
        std::optional<std::uint16_t> late_answer;  // none: the far end stays silent
    };
    const std::vector<Case> cases = {{"silent", std::nullopt}, {"487", 487}, {"late 200", 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Peer peer(h);
        ASSERT_TRUE(h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0)));
        peer.reply(peer.sent().at(0), 200, "b1");
        const DialogId dialog = h.events().at(0).get_if<Event::Established>()->dialog;
        ASSERT_TRUE(h.ep.ack_2xx(dialog, std::nullopt, at_ms(0)));
        peer.sent();

        auto re = h.ep.reinvite(
            dialog, OutgoingInDialogRequest(Method::Known::Invite).with_contact("<sip:alice@192.0.2.10:5060>"), at_ms(0));
        ASSERT_TRUE(re);
        const OwnedMessage reinvite = peer.sent().at(0);
        h.now_ms = 100;
        peer.reply(reinvite, 100);
        // The 100 stopped timers A and B; nothing goes and nothing is heard until 64 T1.
        for (std::uint64_t ms = 250; ms < 32'100; ms += 250) {
            h.now_ms = ms;
            h.ep.handle_timeout(at_ms(ms));
        }
        EXPECT_EQ(peer.sent().size(), 0u);
        V early = describe(h.events());
        std::erase(early, "TransactionTerminated InviteClient Completed");  // the first INVITE's timer M
        EXPECT_EQ(early, V{});
        ASSERT_TRUE(h.ep.dialog(dialog));
        // The bound is 64 T1 after the 100, on the jumped clock.
        h.now_ms = 32'100;
        h.ep.handle_timeout(at_ms(32'100));
        std::vector<OwnedMessage> sent = peer.sent();
        ASSERT_EQ(sent.size(), 2u);
        const OwnedMessage cancel = sent[0];
        const OwnedMessage bye = sent[1];
        EXPECT_EQ(header(cancel, "CSeq"), "2 CANCEL");
        EXPECT_EQ(header(cancel, "Via"), header(reinvite, "Via"));
        EXPECT_EQ(header(bye, "CSeq"), "3 BYE");
        EXPECT_EQ(header(bye, "Call-ID"), header(reinvite, "Call-ID"));
        EXPECT_EQ(describe(h.events()), (V{"CancelSent", "ReinviteFailed -", "DialogTerminated dialog#0.0 Gone"}));
        EXPECT_FALSE(h.ep.dialog(dialog));
        // A second turn of the clock at the same instant sends nothing more.
        h.ep.handle_timeout(at_ms(32'100));
        EXPECT_EQ(peer.sent().size(), 0u);

        // The CANCEL's answer goes up as any CANCEL's does; the BYE's does not.
        peer.reply(cancel, 200);
        EXPECT_EQ(describe(h.events()), V{"Response 200"});
        peer.reply(bye, 200);
        if (c.late_answer) {
            // Twice: each copy gets its ACK, and neither reaches the user agent.
            peer.reply(reinvite, *c.late_answer);
            peer.reply(reinvite, *c.late_answer);
            sent = peer.sent();
            ASSERT_EQ(sent.size(), 2u);
            for (const OwnedMessage& m : sent) {
                EXPECT_EQ(header(m, "CSeq"), "2 ACK");
                EXPECT_EQ(header(m, "Call-ID"), header(reinvite, "Call-ID"));
            }
        }
        EXPECT_EQ(describe(h.events()), V{});
        // The CANCEL, the BYE and the re-INVITE each end by their own timers; nothing is
        // resent and the user agent hears of nothing but the transactions' ends.
        for (std::uint64_t ms = 32'500; ms <= 100'000; ms += 500) {
            h.now_ms = ms;
            h.ep.handle_timeout(at_ms(ms));
        }
        EXPECT_EQ(peer.sent().size(), 0u);
        for (const std::string& e : describe(h.events())) EXPECT_TRUE(e.starts_with("TransactionTerminated ")) << e;
        EXPECT_EQ(h.ep.poll_timeout(), std::nullopt);
    }
}

// The bound on a provisionally answered re-INVITE runs from its first provisional: more
// of them do not put it off. A re-INVITE whose dialog was closed meanwhile is only
// cancelled when its bound comes, which ends its transaction, and nobody hears of it. An
// unanswered CANCEL fails by its timer F as any CANCEL does.
TEST(ReinviteEndingTheDialog, AProvisionallyAnsweredReinviteIsCancelledAtItsBound) {
    struct Case {
        const char* name;
        bool ringing_again;  // a 180 every 5 s after the 100
        bool closed_first;   // the dialog is closed at 10 s
    };
    const std::vector<Case> cases = {{"provisionals again", true, false}, {"dialog closed first", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Peer peer(h);
        ASSERT_TRUE(h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0)));
        peer.reply(peer.sent().at(0), 200, "b1");
        const DialogId d = h.events().at(0).get_if<Event::Established>()->dialog;
        ASSERT_TRUE(h.ep.ack_2xx(d, std::nullopt, at_ms(0)));
        peer.sent();
        ASSERT_TRUE(h.ep.reinvite(
            d, OutgoingInDialogRequest(Method::Known::Invite).with_contact("<sip:alice@192.0.2.10:5060>"), at_ms(0)));
        const OwnedMessage reinvite = peer.sent().at(0);
        peer.reply(reinvite, 100);
        for (std::uint64_t ms = 250; ms < 32'000; ms += 250) {
            h.now_ms = ms;
            if (c.ringing_again && ms % 5'000 == 0) peer.reply(reinvite, 180);
            if (c.closed_first && ms == 10'000) h.ep.close_dialog(d);
            h.ep.handle_timeout(at_ms(ms));
        }
        EXPECT_EQ(peer.sent().size(), 0u);
        h.events();
        h.now_ms = 32'000;
        h.ep.handle_timeout(at_ms(32'000));
        const std::vector<OwnedMessage> sent = peer.sent();
        ASSERT_EQ(sent.size(), c.closed_first ? 1u : 2u);
        EXPECT_EQ(header(sent[0], "CSeq"), "2 CANCEL");
        V at_bound = describe(h.events());
        std::erase(at_bound, "TransactionTerminated InviteClient Completed");  // the first INVITE's timer M
        if (c.closed_first) {
            EXPECT_EQ(at_bound, V{"CancelSent"});
        } else {
            EXPECT_EQ(header(sent[1], "CSeq"), "3 BYE");
            EXPECT_EQ(at_bound, (V{"CancelSent", "ReinviteFailed -", "DialogTerminated dialog#0.0 Gone"}));
        }
        // Nothing answers: the CANCEL's timer F and the timer B it armed end it all, quietly.
        for (std::uint64_t ms = 32'500; ms <= 100'000; ms += 500) {
            h.now_ms = ms;
            h.ep.handle_timeout(at_ms(ms));
        }
        for (const OwnedMessage& m : peer.sent()) EXPECT_NE(header(m, "CSeq"), "2 INVITE");
        V later = describe(h.events());
        std::erase_if(later, [](const std::string& e) { return e.starts_with("TransactionTerminated "); });
        EXPECT_EQ(later, V{"RequestFailed"});
        EXPECT_EQ(h.ep.poll_timeout(), std::nullopt);
    }
}

TEST_F(InDialog, CloseForgetsOnceWithoutSending) {
    h.ep.close_dialog(dialog);
    h.ep.close_dialog(dialog);
    EXPECT_EQ(describe(h.events()), V{"DialogTerminated dialog#0.0 Closed"});
    EXPECT_TRUE(h.transmits().empty());
    EXPECT_EQ(h.ep.ack_2xx(dialog, std::nullopt, at_ms(0)).error().message(), "this end did not place the call");
    EXPECT_EQ(h.decisions(header(invite, "Call-ID")).back(), "dialog.destroyed");
}

TEST(SecureDialog, NeverMovesOffTls) {
    Harness h;
    Peer peer(h);
    const TransportId tls{7};
    h.bind(tls, TransportProtocol::Tls, Harness::peer());
    OutgoingRequest r(Method::Known::Invite, Harness::uri("sips:bob@example.com"), tls, Harness::peer());
    r.with_to("<sips:bob@example.com>").with_from("<sips:alice@example.com>").with_contact(
        "<sips:alice@192.0.2.10:5061>");
    ASSERT_TRUE(h.ep.send_invite(r, nullptr, at_ms(0)));
    const OwnedMessage invite = peer.sent().at(0);
    peer.deliver(Peer::answer(invite, 200, "b", "<sips:bob@198.51.100.7:5061>"), tls, TransportProtocol::Tls);
    auto ev = h.events();
    ASSERT_EQ(ev.size(), 2u);
    // The peer's Contact names port 5061, not the 5060 the INVITE went to.
    const DialogId dialog = ev[1].get_if<Event::Established>()->dialog;
    EXPECT_EQ(describe(ev),
              (V{"ResolveNeeded " + dialog.debug() + " Ip(198.51.100.7)", "Established 200 " + dialog.debug()}));
    ASSERT_TRUE(h.ep.dialog(dialog)->secure);
    // A look-up answer over UDP or TCP leaves it where it is.
    h.ep.resolved(dialog, std::vector<SocketAddr>{Harness::peer()}, TransportProtocol::Udp);
    h.ep.resolved(dialog, std::vector<SocketAddr>{Harness::peer()}, TransportProtocol::Tcp);
    EXPECT_EQ(h.ep.dialog_flow(dialog)->transport, tls);
    ASSERT_TRUE(h.ep.ack_2xx(dialog, std::nullopt, at_ms(0)));
    const auto t = h.transmits();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].transport, tls);
}

TEST(DialogOperations, AckOnUnknownDialog) {
    Harness h;
    EXPECT_EQ(h.ep.ack_2xx(DialogId(Raw{0, 0}), std::nullopt, at_ms(0)).error().kind, AckError::Kind::NotOurCall);
    h.ep.close_dialog(DialogId(Raw{0, 0}));
    EXPECT_TRUE(h.events().empty());
}

}  // namespace
}  // namespace kelvor::outbound_test
