// The answering side of RFC 3262: reliable provisionals sent, retransmitted until
// a PRACK comes, given up at 64·T1, and PRACKs matched or answered 481.
#include <gtest/gtest.h>

#include "../inbound/peer.hpp"

namespace kelvor::inbound_test {
namespace {

std::uint64_t ms_of(Instant t) { return t.seconds * 1000 + t.nanos / 1'000'000; }

std::string invite_100rel(std::string_view offer = "Supported: 100rel\n") {
    std::string extra = "Contact: <sip:alice@198.51.100.7:5070>\n";
    extra += offer;
    return invite("z9hG4bK-inv1", "call-1", 1, extra);
}

std::string prack_text(std::string_view branch, std::uint32_t cseq, std::string_view to_tag, std::string_view rack) {
    std::string t = "PRACK sip:bob@192.0.2.10 SIP/2.0\n";
    t += "Via: SIP/2.0/UDP 198.51.100.7:5070;branch=" + std::string(branch) + ";rport\n";
    t += "Max-Forwards: 70\n";
    t += "From: <sip:alice@example.net>;tag=a1\n";
    t += "To: <sip:bob@example.com>;tag=" + std::string(to_tag) + "\n";
    t += "Call-ID: call-1\n";
    t += "CSeq: " + std::to_string(cseq) + " PRACK\n";
    if (!rack.empty()) t += "RAck: " + std::string(rack) + "\n";
    t += "Content-Length: 0\n\n";
    return t;
}

OutgoingResponse ringing(std::uint16_t code = 180) {
    return OutgoingResponse(StatusCode(code)).with_contact("<sip:bob@192.0.2.10>");
}

class Uas : public ::testing::Test {
protected:
    // The peer's INVITE, taken by the endpoint; its 100 Trying drained.
    InviteServerId take_invite(std::string_view offer = "Supported: 100rel\n") {
        EXPECT_TRUE(peer.udp(invite_100rel(offer)));
        auto ev = peer.only_event<Event::IncomingInvite>();
        peer.sent();
        return ev->transaction;
    }
    // Sends a reliable 180 and returns its id, tag and RSeq as sent.
    ProvisionalResponseId send_180(InviteServerId invite, std::uint64_t ms = 0) {
        auto id = peer.ep.respond_reliable(invite, ringing(), at_ms(ms));
        EXPECT_TRUE(id) << (id ? "" : id.error().message());
        auto sent = peer.sent();
        EXPECT_EQ(statuses(sent), std::vector<std::uint16_t>{180});
        if (!sent.empty()) {
            tag = sent[0]->to_tag();
            EXPECT_EQ(sent[0]->header(HeaderName::Known::Require), "100rel");
            EXPECT_EQ(sent[0]->header(HeaderName::Known::RSeq), std::to_string(id->rseq));
        }
        return *id;
    }
    std::string rack(const ProvisionalResponseId& p, std::uint32_t cseq = 1, std::string_view method = "INVITE") {
        return std::to_string(p.rseq) + " " + std::to_string(cseq) + " " + std::string(method);
    }
    // Delivers a PRACK; gives the statuses the endpoint sent and whether it raised IncomingPrack.
    std::pair<std::vector<std::uint16_t>, std::optional<Event::IncomingPrack>> deliver_prack(
        std::string_view branch, std::uint32_t cseq, std::string_view rack_value, std::uint64_t ms) {
        EXPECT_TRUE(peer.udp(prack_text(branch, cseq, tag, rack_value), ms));
        std::optional<Event::IncomingPrack> got;
        for (Event& e : peer.events())
            if (auto* p = e.get_if<Event::IncomingPrack>()) got = *p;
        return {statuses(peer.sent()), got};
    }
    // Runs the clock to `until` ms, deadline by deadline; the times each status left.
    std::vector<std::pair<std::uint64_t, std::uint16_t>> run_until(std::uint64_t until) {
        std::vector<std::pair<std::uint64_t, std::uint16_t>> out;
        while (auto next = peer.ep.poll_timeout()) {
            const std::uint64_t t = ms_of(*next);
            if (t > until) break;
            peer.advance(t);
            for (const auto& s : peer.sent()) out.emplace_back(t, s->status());
        }
        return out;
    }

    Peer peer;
    std::string tag;
};

TEST_F(Uas, ReliableProvisionalIsResentFromT1DoublingAndGivesUpAt64T1) {
    const InviteServerId invite = take_invite();
    const ProvisionalResponseId p = send_180(invite);
    EXPECT_GE(p.rseq, 1u);
    EXPECT_LE(p.rseq, 2'147'483'647u);

    std::vector<std::uint64_t> resent;
    std::optional<std::uint64_t> refused_at;
    for (auto [t, status] : run_until(40'000)) {
        if (status == 180) resent.push_back(t);
        if (status == 500 && !refused_at) refused_at = t;
    }
    EXPECT_EQ(resent, (std::vector<std::uint64_t>{500, 1500, 3500, 7500, 15500, 31500}));
    // 64·T1 after the first sending, not at the next doubling (63.5 s).
    ASSERT_TRUE(refused_at);
    EXPECT_EQ(*refused_at, 32'000u);
    EXPECT_EQ(peer.ep.reliables().size(), 0u);
    EXPECT_EQ(peer.ep.counters().transactions_timed_out, 1u);
    bool ended = false;
    for (Event& e : peer.events())
        if (auto* d = e.get_if<Event::DialogTerminated>(); d && d->dialog == p.dialog) ended = d->reason == DialogEndReason::Refused;
    EXPECT_TRUE(ended);
}

TEST_F(Uas, MatchingPrackStopsRetransmissionAndTheNextReliableCountsOn) {
    const InviteServerId invite = take_invite();
    const ProvisionalResponseId p = send_180(invite);
    auto [answers, got] = deliver_prack("z9hG4bK-pr1", 2, rack(p), 200);
    EXPECT_TRUE(answers.empty());  // the user agent answers the PRACK
    ASSERT_TRUE(got);
    EXPECT_EQ(got->provisional, p);
    for (auto [t, s] : run_until(10'000)) EXPECT_NE(s, 180) << t;

    auto second = peer.ep.respond_reliable(invite, ringing(183), at_ms(10'000));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->rseq, p.rseq + 1);
    EXPECT_EQ(second->dialog, p.dialog);
}

TEST_F(Uas, PracksThatMatchNothingAreAnswered481) {
    const InviteServerId invite = take_invite();
    const ProvisionalResponseId p = send_180(invite);
    struct Case {
        const char* what;
        std::string rack;
    };
    const Case cases[] = {
        {"unsent RSeq", rack(ProvisionalResponseId{p.dialog, 0, 0, p.rseq + 1})},
        {"other CSeq number", rack(p, 7)},
        {"other method", rack(p, 1, "BYE")},
        {"unreadable RAck", "abc"},
        {"no RAck", ""},
    };
    std::uint32_t cseq = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [answers, got] = deliver_prack("z9hG4bK-bad" + std::to_string(cseq), cseq, c.rack, 100);
        EXPECT_EQ(answers, std::vector<std::uint16_t>{481});
        EXPECT_FALSE(got);
        ++cseq;
    }
    // The right one still matches once; a repeat of it is answered 481.
    auto first = deliver_prack("z9hG4bK-ok", cseq++, rack(p), 200);
    EXPECT_TRUE(first.second);
    auto again = deliver_prack("z9hG4bK-again", cseq++, rack(p), 300);
    EXPECT_EQ(again.first, std::vector<std::uint16_t>{481});
    EXPECT_FALSE(again.second);
}

TEST_F(Uas, NotOfferedWithout100rel) {
    const InviteServerId invite = take_invite("Supported: timer\n");
    auto r = peer.ep.respond_reliable(invite, ringing(), at_ms(0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the far end did not offer 100rel");
}

TEST_F(Uas, RespondReliableRefusals) {
    const InviteServerId invite = take_invite("Require: 100rel\n");
    for (std::uint16_t code : {100, 200}) {
        auto r = peer.ep.respond_reliable(invite, ringing(code), at_ms(0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "only 101 to 199 may be sent reliably");
    }
    send_180(invite);
    auto r = peer.ep.respond_reliable(invite, ringing(183), at_ms(10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the previous reliable response is unacknowledged");
}

TEST_F(Uas, AfterTheFinalAnswerNoRetransmissionButALatePrackStillMatches) {
    const InviteServerId invite = take_invite();
    const ProvisionalResponseId p = send_180(invite);
    peer.respond(invite, 200, 100);
    peer.sent();
    for (auto [t, s] : run_until(5'000)) EXPECT_NE(s, 180) << t;
    auto [answers, got] = deliver_prack("z9hG4bK-late", 2, rack(p), 5'000);
    EXPECT_TRUE(got);
}

// RFC 3262 section 3: an early dialog whose reliable provisional still waits for
// its PRACK outlives a CANCEL or a refusal until the PRACK comes or the wait ends.
TEST_F(Uas, CancelledEarlyDialogWaitsForThePrackOfItsReliableProvisional) {
    const InviteServerId invite = take_invite();
    const ProvisionalResponseId p = send_180(invite);
    auto ended = [&](std::vector<Event> events) {
        for (Event& e : events)
            if (auto* d = e.get_if<Event::DialogTerminated>(); d && d->dialog == p.dialog)
                return d->reason == DialogEndReason::Refused;
        return false;
    };
    ASSERT_TRUE(peer.udp(request("CANCEL", "z9hG4bK-inv1", "call-1", 1), 100));
    EXPECT_EQ(statuses(peer.sent()), (std::vector<std::uint16_t>{200, 487}));
    EXPECT_FALSE(ended(peer.events()));
    EXPECT_TRUE(peer.ep.dialog(p.dialog));

    ASSERT_TRUE(peer.udp(prack_text("z9hG4bK-pr1", 2, tag, rack(p)), 300));
    std::vector<Event> events = peer.events();
    bool pracked = false;
    for (Event& e : events) pracked = pracked || e.is<Event::IncomingPrack>();
    EXPECT_TRUE(pracked);
    EXPECT_TRUE(ended(std::move(events)));
    EXPECT_FALSE(peer.ep.dialog(p.dialog));
}

TEST_F(Uas, RefusedEarlyDialogEndsWhenItsReliableProvisionalGivesUp) {
    const InviteServerId invite = take_invite();
    const ProvisionalResponseId p = send_180(invite);
    peer.respond(invite, 486, 100);
    EXPECT_EQ(statuses(peer.sent()), std::vector<std::uint16_t>{486});
    run_until(31'000);
    for (Event& e : peer.events()) EXPECT_FALSE(e.is<Event::DialogTerminated>());
    EXPECT_TRUE(peer.ep.dialog(p.dialog));
    run_until(33'000);
    bool ended = false;
    for (Event& e : peer.events())
        if (auto* d = e.get_if<Event::DialogTerminated>(); d && d->dialog == p.dialog) ended = true;
    EXPECT_TRUE(ended);
    EXPECT_FALSE(peer.ep.dialog(p.dialog));
    EXPECT_EQ(peer.ep.reliables().size(), 0u);
}

TEST_F(Uas, RefusedPrackReopensTheProvisional) {
    const InviteServerId invite = take_invite();
    const ProvisionalResponseId p = send_180(invite);
    auto [answers, got] = deliver_prack("z9hG4bK-pr1", 2, rack(p), 100);
    ASSERT_TRUE(got);
    ASSERT_TRUE(peer.ep.refuse_prack(got->transaction, got->provisional, OutgoingResponse(StatusCode(488)), at_ms(100)));
    EXPECT_EQ(statuses(peer.sent()), std::vector<std::uint16_t>{488});
    // Re-armed from the refusal with the count so far (none): T1 later.
    auto resent = run_until(700);
    ASSERT_FALSE(resent.empty());
    EXPECT_EQ(resent[0], (std::pair<std::uint64_t, std::uint16_t>{600, 180}));
    auto second = deliver_prack("z9hG4bK-pr2", 3, rack(p), 800);
    EXPECT_TRUE(second.second);
}

}  // namespace
}  // namespace kelvor::inbound_test
