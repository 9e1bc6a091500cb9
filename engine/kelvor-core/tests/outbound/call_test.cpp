// Calls this end places: the INVITE, its responses, forks, the ACK for a 2xx and BYE.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace kelvor::outbound_test {
namespace {

using V = std::vector<std::string>;

class Call : public ::testing::Test {
protected:
    explicit Call(EndpointConfig config = Harness::quiet()) : h(config), peer(h) {}

    InviteClientId place() {
        auto id = h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(h.now_ms));
        EXPECT_TRUE(id) << id.error().message();
        auto sent = peer.sent();
        EXPECT_EQ(sent.size(), 1u);
        invite = sent.at(0);
        return *id;
    }
    DialogId dialog_of(const Event& e) {
        if (auto* p = e.get_if<Event::Provisional>()) return *p->dialog;
        return e.get_if<Event::Established>()->dialog;
    }
    void advance_to(std::uint64_t ms) {
        h.now_ms = ms;
        h.ep.handle_timeout(at_ms(ms));
    }

    Harness h;
    Peer peer;
    OwnedMessage invite;
};

TEST_F(Call, PlacedAnsweredAcknowledgedAndHungUp) {
    const InviteClientId id = place();
    EXPECT_EQ(header(invite, "Supported"), "100rel");

    peer.reply(invite, 100);
    peer.reply(invite, 180);
    auto ev = h.events();
    ASSERT_EQ(describe(ev), (V{"Provisional 100", "Provisional 180 dialog#0.0"}));
    const DialogId dialog = dialog_of(ev[1]);
    EXPECT_EQ(h.ep.ack_2xx(dialog, std::nullopt, at_ms(0)).error().kind, AckError::Kind::NotAnswered);
    EXPECT_EQ(h.decisions(header(invite, "Call-ID")),
              (V{"transport.selected", "request.sent", "dialog.created"}));

    peer.reply(invite, 200);
    ev = h.events();
    ASSERT_EQ(describe(ev), V{"Established 200 dialog#0.0"});
    EXPECT_EQ(ev[0].get_if<Event::Established>()->invite, id);
    auto snap = h.ep.dialog(dialog);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, DialogState::Confirmed);
    EXPECT_EQ(snap->remote_tag->as_str(), "b1");
    EXPECT_TRUE(h.transmits().empty());  // the endpoint never acknowledges a 2xx by itself

    // A copy of the 200 before the user agent acknowledged it is reported again.
    peer.reply(invite, 200);
    EXPECT_EQ(describe(h.events()), V{"Established 200 dialog#0.0"});

    ASSERT_TRUE(h.ep.ack_2xx(dialog, SharedBytes("v=0\r\n"), at_ms(0)));
    auto acks = peer.sent();
    ASSERT_EQ(acks.size(), 1u);
    const OwnedMessage& ack = acks[0];
    EXPECT_TRUE(ack.bytes().starts_with("ACK sip:bob@198.51.100.7:5060 SIP/2.0\r\n"));
    EXPECT_EQ(header(ack, "CSeq"), "1 ACK");
    EXPECT_EQ(header(ack, "To"), "<sip:bob@example.com>;tag=b1");
    EXPECT_EQ(header(ack, "Content-Type"), "application/sdp");
    EXPECT_NE(branch_of(ack), branch_of(invite));
    EXPECT_EQ(h.ep.ack_2xx(dialog, std::nullopt, at_ms(0)).error().message(), "already acknowledged");

    // Every later copy of the 200 is answered with the kept ACK, byte for byte.
    peer.reply(invite, 200);
    auto again = peer.sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].bytes(), ack.bytes());
    EXPECT_TRUE(h.events().empty());
    EXPECT_EQ(h.ep.counters().requests_retransmitted, 1u);

    auto bye = h.ep.bye_with(dialog, OutgoingInDialogRequest(Method::Known::Bye), at_ms(0));
    ASSERT_TRUE(bye);
    EXPECT_EQ(describe(h.events()), V{"DialogTerminated dialog#0.0 LocalBye"});
    auto byes = peer.sent();
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(header(byes[0], "CSeq"), "2 BYE");
    EXPECT_TRUE(byes[0].bytes().starts_with("BYE sip:bob@198.51.100.7:5060 SIP/2.0\r\n"));
    EXPECT_EQ(h.ep.bye_with(dialog, OutgoingInDialogRequest(Method::Known::Bye), at_ms(0)).error().kind,
              SendError::Kind::NoSuchDialog);

    peer.reply(byes[0], 200);
    EXPECT_EQ(describe(h.events()), V{"Response 200"});
    // Timer K ends the BYE after T4, timer M the INVITE after 64·T1.
    advance_to(5'000);
    EXPECT_EQ(describe(h.events()), V{"TransactionTerminated NonInviteClient Completed"});
    advance_to(32'000);
    EXPECT_EQ(describe(h.events()), V{"TransactionTerminated InviteClient Completed"});
    EXPECT_EQ(h.ep.transactions().len(TransactionKind::InviteClient), 0u);
    EXPECT_EQ(h.ep.dialogs().len(), 0u);
    EXPECT_EQ(h.ep.dialogs().sets_len(), 0u);
}

TEST_F(Call, TwoBranchesOneConfirmedTheOtherAbandoned) {
    place();
    peer.reply(invite, 100);
    peer.reply(invite, 180, "a");
    peer.reply(invite, 180, "b");
    auto ev = h.events();
    ASSERT_EQ(describe(ev), (V{"Provisional 100", "Provisional 180 dialog#0.0", "Provisional 180 dialog#1.0"}));
    const DialogId a = dialog_of(ev[1]);
    const DialogId b = dialog_of(ev[2]);
    EXPECT_EQ(h.decisions(header(invite, "Call-ID")),
              (V{"transport.selected", "request.sent", "dialog.created", "dialog.created"}));

    peer.reply(invite, 200, "a");
    EXPECT_EQ(describe(h.events()), V{"Established 200 dialog#0.0"});
    ASSERT_TRUE(h.ep.ack_2xx(a, std::nullopt, at_ms(0)));
    EXPECT_EQ(h.ep.ack_2xx(b, std::nullopt, at_ms(0)).error().kind, AckError::Kind::NotAnswered);
    peer.sent();

    // The INVITE retires: the early branch ends with it, the confirmed one is a call.
    advance_to(32'000);
    EXPECT_EQ(describe(h.events()),
              (V{"DialogTerminated dialog#1.0 Abandoned", "TransactionTerminated InviteClient Completed"}));
    EXPECT_TRUE(h.ep.dialog(a));
    EXPECT_FALSE(h.ep.dialog(b));
    EXPECT_TRUE(h.ep.bye_with(a, OutgoingInDialogRequest(Method::Known::Bye), at_ms(32'000)));
}

TEST_F(Call, BothBranchesAnsweredBothEstablished) {
    place();
    peer.reply(invite, 200, "a");
    peer.reply(invite, 200, "b");
    EXPECT_EQ(describe(h.events()), (V{"Established 200 dialog#0.0", "Established 200 dialog#1.0"}));
}

// Where the INVITE went in compact form, the ACK of its refusal goes in compact form
// too, the first time and for every copy of the refusal.
TEST(CompactCall, RefusalIsAcknowledgedInTheFormOfTheInvite) {
    EndpointConfig config = Harness::quiet();
    config.compact_forms = 2;
    Harness h(config);
    Peer peer(h);
    ASSERT_TRUE(h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0)));
    auto sent = peer.sent();
    ASSERT_EQ(sent.size(), 1u);
    const OwnedMessage invite = sent[0];
    ASSERT_NE(header(invite, "v"), "<none>");
    for (int copy = 0; copy < 2; ++copy) {
        peer.reply(invite, 486, "a");
        auto acks = peer.sent();
        ASSERT_EQ(acks.size(), 1u) << copy;
        EXPECT_EQ(status_or_method(acks[0]), "ACK");
        EXPECT_EQ(header(acks[0], "Via"), "<none>") << copy;
        EXPECT_EQ(header(acks[0], "v"), header(invite, "v")) << copy;
        EXPECT_EQ(header(acks[0], "i"), header(invite, "i")) << copy;
    }
}

TEST_F(Call, RefusalEndsEarlyBranchesAndIsAcknowledged) {
    place();
    peer.reply(invite, 180, "a");
    peer.reply(invite, 180, "b");
    h.events();
    peer.reply(invite, 486, "a");
    EXPECT_EQ(describe(h.events()), (V{"DialogTerminated dialog#0.0 Refused", "DialogTerminated dialog#1.0 Refused",
                                       "Failed 486 Refused"}));
    auto acks = peer.sent();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(header(acks[0], "CSeq"), "1 ACK");
    EXPECT_EQ(header(acks[0], "To"), "<sip:bob@example.com>;tag=a");
    EXPECT_EQ(branch_of(acks[0]), branch_of(invite));
    // A copy of the 486 gets the same ACK and nothing else.
    peer.reply(invite, 486, "a");
    auto again = peer.sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].bytes(), acks[0].bytes());
    EXPECT_TRUE(h.events().empty());
    EXPECT_EQ(h.ep.dialogs().calls(0), 0u);
}

TEST_F(Call, RefusalOverAStreamEndsTheTransactionAtOnce) {
    auto id = h.ep.send_invite(h.request(Method::Known::Invite, Harness::kTcp), nullptr, at_ms(0));
    ASSERT_TRUE(id);
    invite = peer.sent().at(0);
    peer.deliver(Peer::answer(invite, 603, "x"), Harness::kTcp, TransportProtocol::Tcp);
    EXPECT_EQ(describe(h.events()), (V{"Failed 603 Refused", "TransactionTerminated InviteClient Completed"}));
}

// A signalling connection cut after the 2xx takes nothing of the call with it: the INVITE
// only waited for copies of its answer, and the BYE leaves by the connection that replaced it.
TEST_F(Call, AnAnsweredCallOutlivesItsStreamAndItsByeLeavesByTheNewOne) {
    const InviteClientId id = *h.ep.send_invite(h.request(Method::Known::Invite, Harness::kTcp), nullptr, at_ms(0));
    invite = peer.sent().at(0);
    peer.deliver(Peer::answer(invite, 200, "b1"), Harness::kTcp, TransportProtocol::Tcp);
    auto ev = h.events();
    ASSERT_EQ(describe(ev), V{"Established 200 dialog#0.0"});
    const DialogId dialog = dialog_of(ev[0]);
    ASSERT_TRUE(h.ep.ack_2xx(dialog, std::nullopt, at_ms(0)));
    (void)peer.sent();

    ASSERT_TRUE(h.ep.receive(TransportInput::Closed{Harness::kTcp}, at_ms(80)));
    EXPECT_EQ(describe(h.events()), V{"TransactionTerminated InviteClient Completed"});
    EXPECT_FALSE(h.ep.transactions().is_live(AnyTransactionId(id)));
    ASSERT_TRUE(h.ep.dialog(dialog));
    EXPECT_EQ(h.ep.dialog(dialog)->state, DialogState::Confirmed);

    h.bind(Harness::kTcp, TransportProtocol::Tcp, Harness::peer());
    ASSERT_TRUE(h.ep.bye_with(dialog, OutgoingInDialogRequest(Method::Known::Bye), at_ms(1100)));
    EXPECT_EQ(describe(h.events()), V{"DialogTerminated dialog#0.0 LocalBye"});
    const auto byes = peer.sent();
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(peer.last_transport, Harness::kTcp);
    EXPECT_EQ(header(byes[0], "CSeq"), "2 BYE");

    // An INVITE still unanswered fails with its connection, as before.
    (void)h.ep.send_invite(h.request(Method::Known::Invite, Harness::kTcp), nullptr, at_ms(1200));
    (void)peer.sent();
    ASSERT_TRUE(h.ep.receive(TransportInput::Closed{Harness::kTcp}, at_ms(1300)));
    const auto failed = describe(h.events());
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.front(), "Failed - TransportFailed");
}

TEST_F(Call, TimeoutWithoutAnswer) {
    place();
    advance_to(32'000);
    EXPECT_EQ(describe(h.events()), (V{"Failed - Timeout", "TransactionTerminated InviteClient TimedOut"}));
    EXPECT_EQ(h.ep.dialogs().sets_len(), 0u);
    EXPECT_EQ(h.ep.calls_held(), 0u);
}

class ForkLimit : public Call {
protected:
    static EndpointConfig one() {
        EndpointConfig c = Harness::quiet();
        c.max_dialogs = 1;
        return c;
    }
    ForkLimit() : Call(one()) {}
};

TEST_F(ForkLimit, DroppedBranchIsAcknowledgedAndHungUp) {
    place();
    peer.reply(invite, 200, "a");
    EXPECT_EQ(describe(h.events()), V{"Established 200 dialog#0.0"});
    peer.sent();

    peer.reply(invite, 200, "c");
    EXPECT_TRUE(h.events().empty());
    EXPECT_EQ(h.decisions(header(invite, "Call-ID")).back(), "request.sent");
    auto sent = peer.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(status_or_method(sent[0]), "ACK");
    EXPECT_EQ(header(sent[0], "To"), "<sip:bob@example.com>;tag=c");
    EXPECT_EQ(header(sent[0], "CSeq"), "1 ACK");
    EXPECT_EQ(status_or_method(sent[1]), "BYE");
    EXPECT_EQ(header(sent[1], "To"), "<sip:bob@example.com>;tag=c");
    EXPECT_EQ(header(sent[1], "CSeq"), "2 BYE");
    EXPECT_EQ(header(sent[1], "Call-ID"), header(invite, "Call-ID"));
    auto decisions = h.decisions(header(invite, "Call-ID"));
    EXPECT_NE(std::find(decisions.begin(), decisions.end(), "dialog.fork.dropped"), decisions.end());

    // A copy of that 200 gets the same ACK again and no second BYE.
    peer.reply(invite, 200, "c");
    auto again = peer.sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].bytes(), sent[0].bytes());
    // The BYE's answer concerns nobody but the endpoint.
    peer.reply(sent[1], 200, "c");
    EXPECT_TRUE(h.events().empty());
    EXPECT_EQ(h.ep.dialogs().len(), 1u);
}

// A branch whose early dialog ended with the INVITE's failure keeps its place in the fork
// set; when it answers 200 after another branch took the last room, it is a fork past the
// limit like any other, not a dialog that slips past it.
TEST_F(ForkLimit, AnEndedEarlyBranchThatAnswersWithoutRoomIsDroppedNotAdded) {
    place();
    peer.reply(invite, 183, "a");
    ASSERT_EQ(describe(h.events()), V{"Provisional 183 dialog#0.0"});
    peer.reply(invite, 603, "b");
    (void)h.events();
    EXPECT_EQ(h.ep.dialogs().len(), 0u);
    peer.reply(invite, 200, "c");
    const auto answered = describe(h.events());
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].rfind("Established 200", 0), 0u) << answered[0];
    (void)peer.sent();

    peer.reply(invite, 200, "a");
    EXPECT_TRUE(h.events().empty());
    EXPECT_EQ(h.ep.dialogs().len(), 1u) << "the limit is one dialog";
    const auto sent = peer.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(status_or_method(sent[0]), "ACK");
    EXPECT_EQ(header(sent[0], "To"), "<sip:bob@example.com>;tag=a");
    EXPECT_EQ(status_or_method(sent[1]), "BYE");
    auto decisions = h.decisions(header(invite, "Call-ID"));
    EXPECT_NE(std::find(decisions.begin(), decisions.end(), "dialog.fork.dropped"), decisions.end());
}

// The endpoint's own BYE for a dropped branch is nobody else's business even when
// it fails: no RequestFailed for a transaction the user agent never started, and
// nothing kept for it to send elsewhere.
TEST_F(ForkLimit, OwnByeThatTimesOutRaisesNothing) {
    place();
    peer.reply(invite, 200, "a");
    h.events();
    peer.sent();
    peer.reply(invite, 200, "c");
    ASSERT_EQ(peer.sent().size(), 2u);  // ACK and BYE
    for (std::uint64_t ms = 500; ms <= 40'000; ms += 500) advance_to(ms);
    for (const std::string& e : describe(h.events())) {
        EXPECT_EQ(e.find("RequestFailed"), std::string::npos) << e;
        EXPECT_EQ(e.find("NonInviteClient"), std::string::npos) << e;
    }
    for (std::uint32_t slot = 0; slot < 4; ++slot)
        EXPECT_FALSE(h.ep.unreached(AnyTransactionId(NonInviteClientId(Raw{slot, 0}))));
}

// A flood of 2xx from ever new branches: each of the first few gets its ACK and
// BYE, repeats of a known branch only their ACK again, and past the cap nothing
// is sent, kept or started.
TEST_F(ForkLimit, DroppedBranchesAreCappedPerInvite) {
    place();
    peer.reply(invite, 200, "a");
    h.events();
    peer.sent();
    const std::size_t cap = Endpoint::kDroppedBranchesPerInvite;
    std::size_t acks = 0, byes = 0;
    for (std::size_t n = 0; n < 3 * cap; ++n) {
        peer.reply(invite, 200, "x" + std::to_string(n));
        for (const auto& m : peer.sent()) {
            acks += status_or_method(m) == "ACK";
            byes += status_or_method(m) == "BYE";
        }
    }
    EXPECT_EQ(acks, cap);
    EXPECT_EQ(byes, cap);
    // A known branch, in another case, still gets its ACK.
    peer.reply(invite, 200, "X0");
    auto again = peer.sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(status_or_method(again[0]), "ACK");
    EXPECT_TRUE(h.events().empty());
}

TEST_F(ForkLimit, InviteRefusedAtTheLimitWhileOtherRequestsGo) {
    place();
    peer.reply(invite, 200, "a");
    h.events();
    auto refused = h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "this end is at its limit on calls held at once (1)");
    EXPECT_TRUE(h.ep.send_request(h.request(Method::Known::Options), nullptr, at_ms(0)));
}

// ---------------------------------------------------------------------------------------
// Responses that are not for this end

TEST_F(Call, ResponsesNotMeantForThisEndAreDropped) {
    place();
    struct Case {
        std::string from;
        std::string to;
    };
    const std::string via = header(invite, "Via");
    const std::vector<Case> cases = {
        {"SIP/2.0/UDP", "SIP/2.0/TCP"},             // another protocol
        {"192.0.2.10:5060", "192.0.2.11:5060"},     // another address
        {"192.0.2.10:5060", "192.0.2.10:5062"},     // another port
        {"192.0.2.10:5060", "host.example:5060"},   // a name where none is advertised
        {";branch=z9hG4bK", ";branch=z9hG4bKx"},    // no such transaction
    };
    for (const auto& c : cases) {
        std::string text(Peer::answer(invite, 180, "a").bytes());
        text.replace(text.find(c.from), c.from.size(), c.to);
        peer.deliver(reparse(text));
        EXPECT_TRUE(h.events().empty()) << c.to;
    }
    // A Via without a port stands for 5060.
    std::string text(Peer::answer(invite, 180, "a").bytes());
    text.replace(text.find("192.0.2.10:5060"), 15, "192.0.2.10");
    peer.deliver(reparse(text));
    EXPECT_EQ(h.events().size(), 1u);
}

TEST(CallVia, AdvertisedNameMustMatchWithoutPort) {
    Harness h;
    Peer peer(h);
    ASSERT_TRUE(h.ep.advertise_name(Harness::kUdp, "edge.example.com"));
    ASSERT_TRUE(h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0)));
    const OwnedMessage invite = peer.sent().at(0);
    std::string text(Peer::answer(invite, 180, "a").bytes());
    text.replace(text.find("edge.example.com"), 16, "EDGE.example.com:5060");
    peer.deliver(reparse(text));
    EXPECT_TRUE(h.events().empty());
    peer.reply(invite, 180, "a");
    EXPECT_EQ(h.events().size(), 1u);
}

TEST(CallRequests, NonInviteOverAStreamEndsWithItsAnswer) {
    Harness h;
    Peer peer(h);
    auto id = h.ep.send_request(h.request(Method::Known::Options, Harness::kTcp), nullptr, at_ms(0));
    ASSERT_TRUE(id);
    const OwnedMessage options = peer.sent().at(0);
    peer.deliver(Peer::answer(options, 200, "x"), Harness::kTcp, TransportProtocol::Tcp);
    EXPECT_EQ(describe(h.events()), (V{"Response 200", "TransactionTerminated NonInviteClient Completed"}));

    auto udp = h.ep.send_request(h.request(Method::Known::Options), nullptr, at_ms(0));
    ASSERT_TRUE(udp);
    const OwnedMessage over_udp = peer.sent().at(0);
    peer.reply(over_udp, 100);
    peer.reply(over_udp, 404);
    peer.reply(over_udp, 404);  // absorbed
    EXPECT_EQ(describe(h.events()), (V{"Response 100", "Response 404"}));
}

TEST(CallRequests, TooBigForTheDatagramStartsNothing) {
    Harness h(Harness::quiet(), false);
    OutgoingRequest r = h.request(Method::Known::Invite);
    r.with_header(HeaderName::extension("X-Pad"), std::string(2000, 'p'));
    auto refused = h.ep.send_invite(r, nullptr, at_ms(0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SendError::Kind::NeedsStreamTransport);
    EXPECT_EQ(describe(h.events()), V{"TransportWanted"});
    EXPECT_EQ(h.ep.transactions().len(TransactionKind::InviteClient), 0u);
    EXPECT_EQ(h.ep.dialogs().sets_len(), 0u);
    EXPECT_TRUE(h.transmits().empty());
    h.bind(Harness::kTcp, TransportProtocol::Tcp, Harness::peer());
    auto sent = h.ep.send_invite(r, nullptr, at_ms(0));
    ASSERT_TRUE(sent);
    auto t = h.transmits();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].transport, Harness::kTcp);
}

}  // namespace
}  // namespace kelvor::outbound_test
