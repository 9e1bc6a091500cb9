// Reliable provisional responses on the answering side: the answer deferred to the PRACK,
// PRACKs answered (with or without an offer), and a deferred answer that fails told.
#include <gtest/gtest.h>

#include "incall_messages.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-ua/incall/prack.hpp"

namespace kelvor::ua::reliable {
namespace {

using renegotiate::OfferIn;

// The address goes into both the o= and the c= line. Another address alone therefore moves the
// media, while another formats list changes the media itself, and the PRACK tests below rely on
// that difference.
std::string sdp_text(std::uint64_t version, const char* address, const char* formats = "0 8") {
    return "v=0\r\no=- 7 " + std::to_string(version) + " IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address +
           "\r\nt=0 0\r\nm=audio 4000 RTP/AVP " + formats + "\r\na=sendrecv\r\n";
}

// The number fills two fields of the id, so provisional(1) and provisional(2) differ while two
// calls with the same number give equal ids.
ProvisionalResponseId provisional(std::uint32_t rseq) { return ProvisionalResponseId{DialogId{}, rseq, 0, rseq}; }

const AnyTransactionId kPrack{TransactionKind::NonInviteServer, Raw{3, 0}};

OfferIn prack_body(OfferIn::Body kind, std::optional<std::string> text = std::nullopt) {
    OfferIn in;
    in.body = kind;
    in.transaction = kPrack;
    // The text must be valid SDP, because the parse result is dereferenced without a check.
    if (text) in.offer = *sdp::parse(*text);
    return in;
}

// An incoming call that sent a reliable 183 with its answer to the INVITE's offer.
struct Ringing {
    ProvisionalWatch watch;
    renegotiate::Renegotiation exchange{true};
    // with_sdp tells the watch whether the provisional carried a session description. This alone
    // decides whether a later answer has to wait for the PRACK.
    Ringing(bool with_sdp = true) {
        exchange.session.set_remote(*sdp::parse(sdp_text(1, "192.0.2.20")));
        exchange.session.set_local(*sdp::parse(sdp_text(1, "192.0.2.10")));
        watch.watch(provisional(1), with_sdp);
    }
};

TEST(ReliableProvisionals, AskedForBy100relInRequireOrSupported) {
    using incall_test::request;
    // The option tag is compared whole and without regard to case: 100REL counts, 100relx does
    // not, and it may stand anywhere in the list.
    for (auto [field, reliable] : {std::pair{"Supported: timer, 100rel", true}, std::pair{"Require: 100REL", true},
                                   std::pair{"Supported: timer", false}, std::pair{"Require: 100relx", false}}) {
        const auto invite = request("INVITE", {field});
        const RawMessage raw = invite.raw();
        EXPECT_EQ(reliably(&raw), reliable) << field;
    }
    // Without a message there is nothing that asks for reliability, so null gives false.
    EXPECT_FALSE(reliably(nullptr));
}

TEST(DeferredAnswer, WaitsForThePrackOfAnSdpProvisional) {
    Ringing call;
    EXPECT_EQ(call.watch.answer("v=0 answer"), ProvisionalWatch::Answer::Deferred);
    EXPECT_FALSE(call.watch.poll());
    // on_prack only works out the reply to the PRACK. The stored answer stays back until
    // acknowledged is called, which is why the poll after this step is still empty.
    const PrackStep step = call.watch.on_prack(provisional(1), prack_body(OfferIn::Body::None), call.exchange, 0);
    EXPECT_EQ(step.kind, PrackStep::Kind::Confirm);
    EXPECT_FALSE(step.body);
    EXPECT_TRUE(step.acknowledges);
    EXPECT_FALSE(call.watch.poll());  // nothing before the PRACK's 200 was tried
    call.watch.acknowledged(provisional(1));
    auto out = call.watch.poll();
    ASSERT_TRUE(out && std::holds_alternative<SendAnswer>(*out));
    EXPECT_EQ(std::get<SendAnswer>(*out).body, "v=0 answer");
    // Success ends the wait, and nothing is reported because the answer has done what it was asked
    // to.
    call.watch.answer_went({});
    EXPECT_FALSE(call.watch.poll());
    EXPECT_FALSE(call.watch.unacknowledged());
}

// Two cases give Now: a provisional sent without SDP, and no provisional at all. The caller sends
// the answer itself then, so the watch keeps no copy and acknowledged has nothing to release.
TEST(DeferredAnswer, GoesAtOnceWithoutAnOpenExchange) {
    Ringing ringing(false);
    EXPECT_EQ(ringing.watch.answer("x"), ProvisionalWatch::Answer::Now);
    ProvisionalWatch none;
    EXPECT_EQ(none.answer("x"), ProvisionalWatch::Answer::Now);
    // Acknowledged: nothing more to send.
    ringing.watch.acknowledged(provisional(1));
    EXPECT_FALSE(ringing.watch.poll());
}

TEST(DeferredAnswer, FailureWhenFinallySentIsReported) {
    Ringing call;
    ASSERT_EQ(call.watch.answer(""), ProvisionalWatch::Answer::Deferred);
    call.watch.acknowledged(provisional(1));
    auto send = call.watch.poll();
    ASSERT_TRUE(send);
    EXPECT_EQ(std::get<SendAnswer>(*send).body, std::nullopt);  // an empty answer goes without body
    // The caller of answer was told Deferred long ago, so a failure at this point can reach the
    // application only through poll, as an AnswerFailed with the same error in it.
    call.watch.answer_went(std::unexpected(UaError(UaError::WrongState{CallState::Terminated})));
    auto failed = call.watch.poll();
    ASSERT_TRUE(failed && std::holds_alternative<AnswerFailed>(*failed));
    ASSERT_TRUE(std::get<AnswerFailed>(*failed).error);
    EXPECT_TRUE(std::get<AnswerFailed>(*failed).error->is<UaError::WrongState>());
    // A result nobody waits for reports nothing.
    call.watch.answer_went(std::unexpected(UaError(UaError::NoSuchCall{})));
    EXPECT_FALSE(call.watch.poll());
}

TEST(DeferredAnswer, ReplacedWatchReportsTheAnswerItDrops) {
    Ringing call;
    ASSERT_EQ(call.watch.answer("a"), ProvisionalWatch::Answer::Deferred);
    call.watch.watch(provisional(2), true);
    auto out = call.watch.poll();
    ASSERT_TRUE(out && std::holds_alternative<AnswerFailed>(*out));
    // A dropped answer was never tried, so its AnswerFailed carries no error, unlike one whose
    // sending failed.
    EXPECT_FALSE(std::get<AnswerFailed>(*out).error);
    // The PRACK of the earlier provisional does not end the wait for the later one.
    ASSERT_EQ(call.watch.answer("b"), ProvisionalWatch::Answer::Deferred);
    call.watch.acknowledged(provisional(1));
    EXPECT_FALSE(call.watch.poll());
    call.watch.acknowledged(provisional(2));
    EXPECT_EQ(std::get<SendAnswer>(*call.watch.poll()).body, "b");
}

TEST(DeferredAnswer, OutputsStayBoundedWhenNobodyPolls) {
    Ringing call;
    // i runs from 2 to 999, so 998 deferred answers are dropped, each with a report. The output
    // queue keeps no more than kMostOutputs of them.
    for (std::uint32_t i = 2; i < 1000; ++i) {
        (void)call.watch.answer("a");
        call.watch.watch(provisional(i), true);
    }
    std::size_t n = 0;
    while (call.watch.poll()) ++n;
    EXPECT_EQ(n, ProvisionalWatch::kMostOutputs);
}

TEST(PrackAnswers, TableOfBodiesAndExchanges) {
    using K = PrackStep::Kind;
    struct Case {
        const char* what;
        std::optional<ProvisionalResponseId> acknowledges;
        OfferIn body;
        bool own_offer_in_flight;
        bool offer_waiting;
        K kind;
        std::uint16_t status;
        bool release;
    };
    // Against the remote description in Ringing, the first offer differs in address alone and
    // counts as the same media. The second keeps the address but drops format 0, which needs the
    // media engine.
    const auto same = prack_body(OfferIn::Body::Offer, sdp_text(2, "198.51.100.4"));
    const auto changed = prack_body(OfferIn::Body::Offer, sdp_text(2, "192.0.2.20", "8"));
    const Case cases[] = {
        {"no reliable provisional matches", std::nullopt, prack_body(OfferIn::Body::None), false, false, K::Refuse481,
         481, false},
        {"no body", provisional(1), prack_body(OfferIn::Body::None), false, false, K::Confirm, 200, false},
        {"same media", provisional(1), same, false, false, K::Confirm, 200, false},
        {"changed media", provisional(1), changed, false, false, K::HandOver, 200, false},
        {"unreadable", provisional(1), prack_body(OfferIn::Body::Unreadable), false, false, K::Refuse, 488, false},
        {"our offer in flight", provisional(1), same, true, false, K::Refuse, 491, true},
        {"an offer waits", provisional(1), same, false, true, K::Refuse, 500, true},
    };
    for (const auto& c : cases) {
        Ringing call;
        if (c.own_offer_in_flight) {
            // In early media a hold change can go by UPDATE alone, so without this flag
            // change_hold would return an error and no offer would be in flight.
            call.exchange.update_allowed = true;
            auto o = call.exchange.change_hold(true, CallState::EarlyMedia, true);
            ASSERT_TRUE(o && *o) << c.what;
            call.exchange.sent(**o, AnyTransactionId{TransactionKind::NonInviteClient, Raw{7, 0}});
        }
        if (c.offer_waiting) {
            // The changed offer is handed over and left unanswered, so the row's own offer is the
            // second one and meets the 500.
            ASSERT_EQ(call.watch.on_prack(provisional(1), changed, call.exchange, 0).kind, K::HandOver);
        }
        const PrackStep step = call.watch.on_prack(c.acknowledges, c.body, call.exchange, 7);
        EXPECT_EQ(step.kind, c.kind) << c.what;
        EXPECT_EQ(step.status, c.status) << c.what;
        // The 491 and 500 refusals release the provisional, the 488 does not.
        EXPECT_EQ(step.release_provisional, c.release) << c.what;
        // HandOver has status 200 but does not acknowledge yet, because that reply still waits for
        // the media engine's answer.
        EXPECT_EQ(step.acknowledges, c.kind == K::Confirm) << c.what;
        // The 7 given to on_prack comes back as Retry-After, on the 500 and on no other status.
        EXPECT_EQ(step.retry_after, c.status == 500 ? std::optional<std::uint32_t>(7) : std::nullopt) << c.what;
        EXPECT_EQ(step.warning, c.status == 488) << c.what;
    }
}

TEST(PrackAnswers, OfferAnsweredInThePracksOkOrByTheMediaEngine) {
    Ringing call;
    const auto same = prack_body(OfferIn::Body::Offer, sdp_text(2, "198.51.100.4"));
    const PrackStep step = call.watch.on_prack(provisional(1), same, call.exchange, 0);
    ASSERT_EQ(step.kind, PrackStep::Kind::Confirm);
    ASSERT_TRUE(step.body);
    EXPECT_TRUE(step.session_changed);
    // on_prack has already put both descriptions in force here. An offer in a re-INVITE differs:
    // there the session changes only after reply_went.
    EXPECT_EQ(call.exchange.session.remote(), same.offer);
    EXPECT_EQ(call.exchange.session.local(), step.body);

    const auto changed = prack_body(OfferIn::Body::Offer, sdp_text(3, "192.0.2.20", "8"));
    ASSERT_EQ(call.watch.on_prack(provisional(1), changed, call.exchange, 0).kind, PrackStep::Kind::HandOver);
    ASSERT_TRUE(call.exchange.waiting());
    // The waiting offer remembers the provisional and the PRACK's transaction, and accept returns
    // both, so the late answer goes out on the right PRACK.
    EXPECT_EQ(call.exchange.waiting()->prack, provisional(1));
    EXPECT_EQ(call.exchange.waiting()->transaction, kPrack);
    auto settle = call.exchange.accept(sdp_text(9, "192.0.2.10", "8"), sdp::SdpLimits{}, CallState::EarlyMedia);
    ASSERT_TRUE(settle);
    EXPECT_EQ(settle->prack, provisional(1));
    EXPECT_EQ(settle->transaction, kPrack);
}

TEST(PrackAnswers, AnswerToOurProvisionalOfferBecomesTheRemote) {
    ProvisionalWatch watch;
    renegotiate::Renegotiation exchange(true);
    // Only the local description is set. With no remote one, the SDP in the PRACK is the answer to
    // this end's offer, so it becomes the remote and the 200 needs no body, although its kind is
    // still Body::Offer.
    exchange.session.set_local(*sdp::parse(sdp_text(1, "192.0.2.10")));  // offered in the 183
    watch.watch(provisional(1), true);
    const auto answer = prack_body(OfferIn::Body::Offer, sdp_text(1, "192.0.2.20"));
    const PrackStep step = watch.on_prack(provisional(1), answer, exchange, 0);
    EXPECT_EQ(step.kind, PrackStep::Kind::Confirm);
    EXPECT_FALSE(step.body);
    EXPECT_TRUE(step.session_changed);
    EXPECT_EQ(exchange.session.remote(), answer.offer);
}

}  // namespace
}  // namespace kelvor::ua::reliable
