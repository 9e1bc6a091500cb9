// Both ends of a call, each an endpoint, on one clock over an in-memory link.
#include <gtest/gtest.h>

#include "../common/endpoint_pair.hpp"

namespace kelvor {
namespace {

using test_support::EndpointPair;

// The caller (a) invites the callee (b); b answers 200. Gives the two dialogs.
struct Call {
    DialogId caller;
    DialogId callee;
};

std::optional<Call> place_and_answer(EndpointPair& p) {
    OutgoingRequest invite(Method::Known::Invite, *Uri::parse("sip:bob@198.51.100.7"), EndpointPair::kUdp,
                           p.b.address);
    invite.with_to("<sip:bob@example.com>").with_from("<sip:alice@example.org>").with_contact("<sip:alice@192.0.2.10>");
    EXPECT_TRUE(p.a.ep.invite(invite, p.now()));
    p.pump();
    auto incoming = p.b.take<Event::IncomingInvite>();
    if (incoming.size() != 1) return std::nullopt;
    OutgoingResponse ok(StatusCode(200));
    ok.with_contact("<sip:bob@198.51.100.7>");
    auto callee = p.b.ep.respond_invite(incoming[0].transaction, ok, p.now());
    if (!callee || !*callee) return std::nullopt;
    p.pump();
    auto established = p.a.take<Event::Established>();
    if (established.size() != 1) return std::nullopt;
    return Call{established[0].dialog, **callee};
}

TEST(EndpointPair, CallSetUpAndClearedLeavesNothingBehind) {
    EndpointPair p;
    auto call = place_and_answer(p);
    ASSERT_TRUE(call);
    ASSERT_TRUE(p.a.ep.ack_2xx(call->caller, std::nullopt, p.now()));
    p.pump();
    EXPECT_EQ(p.b.take<Event::IncomingAck>().size(), 1u);

    p.advance_to(1000);
    ASSERT_TRUE(p.a.ep.bye_with(call->caller, OutgoingInDialogRequest(Method(Method::Known::Bye)), p.now()));
    p.pump();
    auto bye = p.b.take<Event::IncomingBye>();
    ASSERT_EQ(bye.size(), 1u);
    ASSERT_TRUE(p.b.ep.respond(bye[0].transaction, OutgoingResponse(StatusCode(200)), p.now()));
    p.advance_to(60'000);
    for (EndpointPair::Side* s : {&p.a, &p.b}) {
        EXPECT_EQ(s->ep.dialogs().len(), 0u);
        EXPECT_EQ(s->ep.transactions().server_count(), 0u);
        EXPECT_EQ(s->ep.transactions().len(TransactionKind::InviteClient), 0u);
        EXPECT_EQ(s->ep.transactions().len(TransactionKind::NonInviteClient), 0u);
        EXPECT_EQ(s->ep.counters().transactions_timed_out, 0u);
    }
}

// Every ACK is lost: the callee stops repeating its 200 at 64*T1, ends the dialog
// with a BYE of its own, and the caller's side of the call ends on that BYE.
TEST(EndpointPair, LostAcksEndTheCallAtBothEnds) {
    EndpointPair p;
    p.loss = [](bool from_a, std::string_view bytes) { return from_a && bytes.starts_with("ACK "); };
    auto call = place_and_answer(p);
    ASSERT_TRUE(call);
    ASSERT_TRUE(p.a.ep.ack_2xx(call->caller, std::nullopt, p.now()));
    p.advance_to(40'000);
    EXPECT_TRUE(p.b.take<Event::IncomingAck>().empty());
    auto ended_b = p.b.take<Event::DialogTerminated>();
    ASSERT_EQ(ended_b.size(), 1u);
    EXPECT_EQ(ended_b[0].dialog, call->callee);
    EXPECT_EQ(ended_b[0].reason, DialogEndReason::Failed);
    auto bye = p.a.take<Event::IncomingBye>();
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(bye[0].dialog, call->caller);
    ASSERT_TRUE(p.a.ep.respond(bye[0].transaction, OutgoingResponse(StatusCode(200)), p.now()));
    p.advance_to(80'000);
    EXPECT_EQ(p.a.ep.dialogs().len(), 0u);
    EXPECT_EQ(p.b.ep.dialogs().len(), 0u);
}

}  // namespace
}  // namespace kelvor

namespace kelvor {
namespace {

// 100 calls a second for a minute, each cleared at once: answered transactions
// that only absorb repeats do not hold the server ceiling, so none is refused,
// and what they leave behind stays within its bound.
TEST(EndpointPair, SustainedCallRateIsNeverRefused) {
    test_support::EndpointPair p;
    std::size_t answered = 0;
    for (std::uint64_t i = 0; i < 6000; ++i) {
        p.advance_to(i * 10);
        auto call = place_and_answer(p);
        ASSERT_TRUE(call) << "call " << i;
        ++answered;
        ASSERT_TRUE(p.a.ep.ack_2xx(call->caller, std::nullopt, p.now()));
        ASSERT_TRUE(p.a.ep.bye_with(call->caller, OutgoingInDialogRequest(Method(Method::Known::Bye)), p.now()));
        p.pump();
        auto bye = p.b.take<Event::IncomingBye>();
        ASSERT_EQ(bye.size(), 1u);
        ASSERT_TRUE(p.b.ep.respond(bye[0].transaction, OutgoingResponse(StatusCode(200)), p.now()));
        p.pump();
        p.a.events.clear();
        p.b.events.clear();
        ASSERT_LE(p.b.ep.transactions().server_count(),
                  (Transactions::kAbsorbingPerLimit + 1) * p.b.ep.config().max_server_transactions);
    }
    EXPECT_EQ(answered, 6000u);
    EXPECT_EQ(p.b.ep.counters().requests_refused_at_limit, 0u);
    EXPECT_EQ(p.b.ep.counters().transactions_timed_out, 0u);
}

}  // namespace
}  // namespace kelvor
