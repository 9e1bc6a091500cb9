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
