// Re-INVITEs and UPDATEs inside a dialog: crossings answered 491, a second one
// before the first is answered 500 with Retry-After, and the ACK for the 2xx to
// this end's re-INVITE.
#include <gtest/gtest.h>

#include <set>

#include "../inbound/peer.hpp"

namespace kelvor::inbound_test {
namespace {

class Reinvite : public ::testing::Test {
protected:
    // A confirmed dialog the peer's INVITE opened and this end answered.
    void SetUp() override {
        ASSERT_TRUE(peer.udp(invite()));
        const InviteServerId first = peer.only_event<Event::IncomingInvite>()->transaction;
        auto d = peer.respond(first, 200, 0);
        ASSERT_TRUE(d);
        dialog = *d;
        auto sent = peer.sent();
        tag = sent.back()->to_tag();
        // This end's own requests in the dialog go back where the INVITE came from.
        ASSERT_EQ(peer.ep.dialog_flow(dialog), Peer::flow_stub());
        ASSERT_TRUE(peer.udp(request("ACK", "z9hG4bK-ack1", "call-1", 1, tag), 10));
        peer.sent();
        peer.events();
    }
    // The peer's in-dialog request; the statuses answered at once and the events raised.
    std::vector<std::uint16_t> deliver(std::string_view method, std::uint32_t cseq, std::uint64_t ms,
                                       std::vector<Event>* events = nullptr,
                                       std::vector<std::unique_ptr<Sent>>* kept = nullptr) {
        const std::string branch = "z9hG4bK-" + std::string(method) + std::to_string(cseq);
        const std::string text = method == "INVITE"
                                     ? invite(branch, "call-1", cseq, "Contact: <sip:alice@198.51.100.7:5070>\n", tag)
                                     : request(method, branch, "call-1", cseq, tag);
        EXPECT_TRUE(peer.udp(text, ms));
        auto sent = peer.sent();
        std::vector<std::uint16_t> out;
        for (const auto& s : sent)
            if (s->status() != 100) out.push_back(s->status());
        auto ev = peer.events();
        if (events) *events = std::move(ev);
        if (kept) *kept = std::move(sent);
        return out;
    }
    template <class T>
    static std::optional<T> find(std::vector<Event>& events) {
        for (Event& e : events)
            if (auto* v = e.get_if<T>()) return *v;
        return std::nullopt;
    }
    std::uint32_t retry_after_of_last_500(std::string_view method, std::uint32_t cseq, std::uint64_t ms) {
        std::vector<std::unique_ptr<Sent>> sent;
        EXPECT_EQ(deliver(method, cseq, ms, nullptr, &sent), std::vector<std::uint16_t>{500});
        for (const auto& s : sent)
            if (s->status() == 500) return static_cast<std::uint32_t>(std::stoul(s->header(HeaderName::Known::RetryAfter)));
        return 99;
    }

    Peer peer;
    DialogId dialog{Raw{}};
    std::string tag;
};

TEST_F(Reinvite, SecondReinviteBeforeTheFirstIsAnsweredGets500WithRetryAfter) {
    std::vector<Event> ev;
    EXPECT_TRUE(deliver("INVITE", 2, 100, &ev).empty());
    auto first = find<Event::IncomingReinvite>(ev);
    ASSERT_TRUE(first);
    EXPECT_LE(retry_after_of_last_500("INVITE", 3, 200), 10u);
    // While the peer's re-INVITE is being answered this end may not start one.
    auto mine = peer.ep.reinvite(dialog, OutgoingInDialogRequest(Method::Known::Invite).with_contact("<sip:bob@192.0.2.10>"),
                                 at_ms(250));
    ASSERT_FALSE(mine);
    EXPECT_EQ(mine.error().kind, SendError::Kind::InviteInProgress);

    // Once answered, this end may start its own again.
    peer.respond(first->transaction, 200, 300);
    peer.sent();
    ASSERT_TRUE(peer.udp(request("ACK", "z9hG4bK-ack2", "call-1", 2, tag), 350));
    peer.advance(40'000);
    peer.sent();
    peer.events();
    EXPECT_TRUE(deliver("INVITE", 4, 40'000, &ev).empty());
    EXPECT_TRUE(find<Event::IncomingReinvite>(ev));
}

TEST_F(Reinvite, SecondUpdateBeforeTheFirstIsAnsweredGets500WithRetryAfter) {
    std::vector<Event> ev;
    EXPECT_TRUE(deliver("UPDATE", 2, 100, &ev).empty());
    auto first = find<Event::IncomingInDialog>(ev);
    ASSERT_TRUE(first);
    EXPECT_LE(retry_after_of_last_500("UPDATE", 3, 200), 10u);
    peer.respond(first->transaction, 200, 300);
    peer.sent();
    EXPECT_TRUE(deliver("UPDATE", 4, 400, &ev).empty());
    EXPECT_TRUE(find<Event::IncomingInDialog>(ev));
}

// The endpoint's own 408 to an UPDATE its user never answered is a final answer:
// the next UPDATE is taken, not refused while the 408's transaction lingers.
TEST_F(Reinvite, UpdateAnsweredByTheGuards408NoLongerBlocksTheNext) {
    std::vector<Event> ev;
    EXPECT_TRUE(deliver("UPDATE", 2, 100, &ev).empty());
    ASSERT_TRUE(find<Event::IncomingInDialog>(ev));
    peer.advance(32'200);
    std::vector<std::uint16_t> statuses;
    for (const auto& s : peer.sent())
        if (s->status() != 100) statuses.push_back(s->status());
    EXPECT_EQ(statuses, std::vector<std::uint16_t>{408});
    peer.events();
    EXPECT_TRUE(deliver("UPDATE", 3, 33'000, &ev).empty());
    EXPECT_TRUE(find<Event::IncomingInDialog>(ev));
}

TEST_F(Reinvite, RetryAfterTakesEveryValueFromZeroToTen) {
    std::vector<Event> ev;
    EXPECT_TRUE(deliver("INVITE", 2, 100, &ev).empty());
    ASSERT_TRUE(find<Event::IncomingReinvite>(ev));
    // Every further re-INVITE while the first is unanswered draws its own delay.
    std::set<std::uint32_t> seen;
    for (std::uint32_t i = 0; i < 200 && seen.size() < 11; ++i) seen.insert(retry_after_of_last_500("INVITE", 3 + i, 200 + i));
    EXPECT_EQ(seen.size(), 11u);
    for (std::uint32_t v : seen) EXPECT_LE(v, 10u);
}

TEST_F(Reinvite, CrossingReinviteIsAnswered491UntilThisEndsAckIsOut) {
    auto mine = peer.ep.reinvite(dialog, OutgoingInDialogRequest(Method::Known::Invite).with_contact("<sip:bob@192.0.2.10>"),
                                 at_ms(100));
    ASSERT_TRUE(mine) << mine.error().message();
    auto sent = peer.sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string reinvite_bytes = sent[0]->bytes;
    EXPECT_EQ(peer.ep.ack_reinvite(*mine, std::nullopt, at_ms(110)).error().kind, AckError::Kind::NotAnswered);

    EXPECT_EQ(deliver("INVITE", 2, 150), std::vector<std::uint16_t>{491});

    // The peer answers this end's re-INVITE 200: still crossing until the ACK.
    std::vector<HeaderSlot> slots;
    auto parsed = parse(reinvite_bytes, slots, false);
    ASSERT_TRUE(parsed);
    ResponseBuilder b = ResponseBuilder::for_request(*parsed, StatusCode(200));
    b.add(HeaderName::Known::Contact, Value::text("<sip:alice@198.51.100.7:5070>"));
    auto ok = b.build();
    ASSERT_TRUE(ok);
    ASSERT_TRUE(peer.ep.receive(TransportInput::Datagram{Peer::far(), Peer::local(), ok->bytes(), Peer::kUdp},
                                at_ms(200)));
    peer.events();
    EXPECT_EQ(deliver("INVITE", 3, 250), std::vector<std::uint16_t>{491});

    auto acked = peer.ep.ack_reinvite(*mine, std::nullopt, at_ms(300));
    ASSERT_TRUE(acked) << acked.error().message();
    auto acks = peer.sent();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]->header(HeaderName::Known::CSeq), sent[0]->header(HeaderName::Known::CSeq).substr(0, sent[0]->header(HeaderName::Known::CSeq).find(' ')) + " ACK");
    EXPECT_EQ(peer.ep.ack_reinvite(*mine, std::nullopt, at_ms(310)).error().kind, AckError::Kind::AlreadyAcknowledged);
    // A repeat of the 2xx is answered with the same ACK.
    ASSERT_TRUE(peer.ep.receive(TransportInput::Datagram{Peer::far(), Peer::local(), ok->bytes(), Peer::kUdp},
                                at_ms(320)));
    auto again = peer.sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->bytes, acks[0]->bytes);

    EXPECT_FALSE(peer.ep.invite_outstanding(dialog));
    // Once the refused INVITEs' transactions have ended (the endpoint holds only a
    // few per dialog), the peer's next re-INVITE is delivered.
    peer.advance(40'000);
    peer.sent();
    peer.events();
    std::vector<Event> ev;
    EXPECT_TRUE(deliver("INVITE", 4, 40'000, &ev).empty());
    EXPECT_TRUE(find<Event::IncomingReinvite>(ev));
}

TEST_F(Reinvite, AckReinviteForATransactionNeverWatched) {
    EXPECT_EQ(peer.ep.ack_reinvite(InviteClientId(Raw{7, 0}), std::nullopt, at_ms(100)).error().kind,
              AckError::Kind::NoSuchDialog);
}

}  // namespace
}  // namespace kelvor::inbound_test
