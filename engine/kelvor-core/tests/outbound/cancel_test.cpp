// Cancelling an INVITE this end sent, before and after its answers.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace kelvor::outbound_test {
namespace {

using V = std::vector<std::string>;

class Cancel : public ::testing::Test {
protected:
    Cancel() : peer(h) {
        auto sent = h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0));
        EXPECT_TRUE(sent);
        id = *sent;
        invite = peer.sent().at(0);
    }
    std::vector<OwnedMessage> cancels() {
        std::vector<OwnedMessage> out;
        for (auto& m : peer.sent())
            if (status_or_method(m) == "CANCEL") out.push_back(m);
        return out;
    }

    Harness h;
    Peer peer;
    InviteClientId id;
    OwnedMessage invite;
};

TEST_F(Cancel, WaitsForTheFirstProvisionalResponse) {
    ASSERT_TRUE(h.ep.cancel(id, at_ms(0)));
    EXPECT_TRUE(h.transmits().empty());
    EXPECT_TRUE(h.events().empty());
    peer.reply(invite, 180, "a");
    auto ev = h.events();
    ASSERT_EQ(describe(ev), (V{"Provisional 180 dialog#0.0", "CancelSent"}));
    auto c = cancels();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].bytes().starts_with("CANCEL sip:bob@example.com SIP/2.0\r\n"));
    EXPECT_EQ(header(c[0], "CSeq"), "1 CANCEL");
    EXPECT_EQ(header(c[0], "Via"), header(invite, "Via"));
    EXPECT_EQ(header(c[0], "To"), "<sip:bob@example.com>");
    EXPECT_EQ(header(c[0], "Max-Forwards"), "70");
    EXPECT_EQ(header(c[0], "Reason"), "<none>");
    EXPECT_EQ(ev[1].get_if<Event::CancelSent>()->invite, id);
    EXPECT_TRUE(h.ep.was_cancelled(id));

    // The CANCEL's answer is its own transaction's; the INVITE ends with 487.
    peer.reply(c[0], 200, "a");
    peer.reply(invite, 487, "a");
    EXPECT_EQ(describe(h.events()), (V{"Response 200", "DialogTerminated dialog#0.0 Refused", "Cancelled"}));
    EXPECT_EQ(status_or_method(peer.sent().at(0)), "ACK");
}

TEST_F(Cancel, AFinalAnswerFirstMeansNoCancelAtAll) {
    ASSERT_TRUE(h.ep.cancel(id, at_ms(0)));
    peer.reply(invite, 200, "a");
    EXPECT_EQ(describe(h.events()), V{"Established 200 dialog#0.0"});
    EXPECT_TRUE(cancels().empty());
    auto late = h.ep.cancel(id, at_ms(0));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "the transaction has already answered");
    h.now_ms = 32'000;
    h.ep.handle_timeout(at_ms(32'000));
    h.events();
    EXPECT_EQ(h.ep.cancel(id, at_ms(32'000)).error().message(), "no such transaction");
}

TEST_F(Cancel, AfterARefusalItIsTooLate) {
    peer.reply(invite, 486, "a");
    EXPECT_EQ(h.ep.cancel(id, at_ms(0)).error().kind, RespondError::Kind::TooLate);
}

TEST_F(Cancel, OneCancelPerInvite) {
    peer.reply(invite, 180, "a");
    h.events();
    ASSERT_TRUE(h.ep.cancel(id, at_ms(0)));
    ASSERT_TRUE(h.ep.cancel(id, at_ms(0)));
    EXPECT_EQ(cancels().size(), 1u);
    EXPECT_EQ(describe(h.events()), V{"CancelSent"});
    EXPECT_EQ(h.ep.transactions().len(TransactionKind::NonInviteClient), 1u);
}

TEST(CancelOverStream, NotRecreatedAfterItsTransactionEnded) {
    Harness h;
    Peer peer(h);
    auto id = h.ep.send_invite(h.request(Method::Known::Invite, Harness::kTcp), nullptr, at_ms(0));
    ASSERT_TRUE(id);
    const OwnedMessage invite = peer.sent().at(0);
    peer.deliver(Peer::answer(invite, 180, "a"), Harness::kTcp, TransportProtocol::Tcp);
    ASSERT_TRUE(h.ep.cancel(*id, at_ms(0)));
    const OwnedMessage cancel = peer.sent().at(0);
    peer.deliver(Peer::answer(cancel, 200, "a"), Harness::kTcp, TransportProtocol::Tcp);
    EXPECT_EQ(describe(h.events()), (V{"Provisional 180 dialog#0.0", "CancelSent", "Response 200",
                                       "TransactionTerminated NonInviteClient Completed"}));
    // The INVITE is still live; asking again starts no second CANCEL.
    ASSERT_TRUE(h.ep.cancel(*id, at_ms(0)));
    EXPECT_TRUE(h.transmits().empty());
    EXPECT_TRUE(h.events().empty());
}

TEST_F(Cancel, CrossedByTheAnswer) {
    peer.reply(invite, 180, "a");
    ASSERT_TRUE(h.ep.cancel(id, at_ms(0)));
    h.events();
    peer.sent();
    peer.reply(invite, 200, "a");
    EXPECT_EQ(describe(h.events()), (V{"CancelLostRace dialog#0.0", "Established 200 dialog#0.0"}));
}

TEST_F(Cancel, FirstReasonStays) {
    ASSERT_TRUE(h.ep.cancel_with_reason(id, "SIP;cause=200;text=\"Call completed elsewhere\"", at_ms(0)));
    ASSERT_TRUE(h.ep.cancel_with_reason(id, "Q.850;cause=16", at_ms(0)));
    peer.reply(invite, 183, "a");
    auto c = cancels();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(header(c[0], "Reason"), "SIP;cause=200;text=\"Call completed elsewhere\"");
    EXPECT_EQ(h.ep.cancel_with_reason(InviteClientId(Raw{9, 9}), "x", at_ms(0)).error().kind,
              RespondError::Kind::NoSuchTransaction);
}

TEST_F(Cancel, TimeoutAfterAPendingCancelSendsNothing) {
    ASSERT_TRUE(h.ep.cancel(id, at_ms(0)));
    h.now_ms = 32'000;
    h.ep.handle_timeout(at_ms(32'000));
    EXPECT_TRUE(cancels().empty());
    EXPECT_EQ(describe(h.events()), (V{"Failed - Timeout", "TransactionTerminated InviteClient TimedOut"}));
}

TEST(CancelBuild, MaxForwardsAndRoutesCopied) {
    Harness h;
    Peer peer(h);
    OutgoingRequest r = h.request(Method::Known::Invite).with_route("<sip:p1.example.com;lr>").with_route(
        "<sip:p2.example.com;lr>");
    r.max_forwards = 12;
    auto id = h.ep.send_invite(r, nullptr, at_ms(0));
    ASSERT_TRUE(id);
    const OwnedMessage invite = peer.sent().at(0);
    peer.reply(invite, 180, "a");
    ASSERT_TRUE(h.ep.cancel(*id, at_ms(0)));
    const OwnedMessage cancel = peer.sent().at(0);
    EXPECT_EQ(header(cancel, "Max-Forwards"), "12");
    EXPECT_EQ(headers(cancel, "Route"), (std::vector<std::string>{"<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>"}));
}

}  // namespace
}  // namespace kelvor::outbound_test
