// The calling side of RFC 3262: reliable provisionals taken in RSeq order and the
// PRACK this end owes each.
#include <gtest/gtest.h>

#include "../outbound/harness.hpp"

namespace kelvor::outbound_test {
namespace {

class Uac : public ::testing::Test {
protected:
    Uac() : peer(h) {
        auto id = h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0));
        EXPECT_TRUE(id);
        invite_id = *id;
        invite = peer.sent().at(0);
    }
    // A reliable provisional from the peer's branch `tag`.
    void reliable(std::uint16_t code, std::uint32_t rseq, std::string_view tag = "b1") {
        ResponseBuilder b = ResponseBuilder::for_request(invite.raw(), StatusCode(code));
        b.to_tag(tag);
        b.add(HeaderName::Known::Contact, Value::text("<sip:bob@198.51.100.7:5060>"));
        b.add(HeaderName::Known::Require, Value::text("100rel"));
        b.add(HeaderName::Known::RSeq, Value::text(std::to_string(rseq)));
        auto built = b.build();
        ASSERT_TRUE(built);
        peer.deliver(*built);
    }
    std::vector<Event::ReliableProvisional> reliables() {
        std::vector<Event::ReliableProvisional> out;
        for (Event& e : h.events())
            if (auto* r = e.get_if<Event::ReliableProvisional>()) out.push_back(*r);
        return out;
    }

    Harness h;
    Peer peer;
    InviteClientId invite_id{Raw{}};
    OwnedMessage invite;
};

TEST_F(Uac, PrackCarriesTheRAckOfItsProvisionalOnce) {
    reliable(183, 77);
    auto got = reliables();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].invite, invite_id);
    EXPECT_EQ(got[0].status.code, 183);
    EXPECT_EQ(got[0].provisional.rseq, 77u);

    auto sent = h.ep.prack(got[0].provisional, std::nullopt, at_ms(10));
    ASSERT_TRUE(sent) << sent.error().message();
    auto out = peer.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(status_or_method(out[0]), "PRACK");
    EXPECT_EQ(header(out[0], "RAck"), "77 1 INVITE");
    EXPECT_EQ(header(out[0], "CSeq"), "2 PRACK");
    EXPECT_NE(header(out[0], "To").find("tag=b1"), std::string::npos);

    auto again = h.ep.prack(got[0].provisional, std::nullopt, at_ms(20));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, AckError::Kind::NoSuchDialog);
}

TEST_F(Uac, ReliableProvisionalsAreTakenInRSeqOrderPerDialog) {
    std::vector<std::uint32_t> kept;
    for (std::uint32_t rseq : {10u, 11u, 11u, 13u}) {
        reliable(180, rseq);
        for (const auto& r : reliables()) kept.push_back(r.provisional.rseq);
    }
    EXPECT_EQ(kept, (std::vector<std::uint32_t>{10, 11}));
    // A forked branch has its own sequence.
    reliable(180, 500, "b2");
    auto fork = reliables();
    ASSERT_EQ(fork.size(), 1u);
    EXPECT_EQ(fork[0].provisional.rseq, 500u);
}

// A peer flooding reliable provisionals without waiting for PRACKs fills no
// table: past the cap per INVITE they are not kept, across its branches too,
// and a PRACK makes room again.
TEST_F(Uac, ReceivedReliableProvisionalsAreCappedPerInvite) {
    std::vector<Event::ReliableProvisional> kept;
    for (std::uint32_t n = 0; n < 3 * Reliables::kReceivedPerInvite; ++n) {
        reliable(180, 1 + n / 2, n % 2 ? "b2" : "b1");
        for (auto& r : reliables()) kept.push_back(r);
    }
    ASSERT_EQ(kept.size(), Reliables::kReceivedPerInvite);
    EXPECT_EQ(h.ep.reliables().size(), Reliables::kReceivedPerInvite);
    ASSERT_TRUE(h.ep.prack(kept[0].provisional, std::nullopt, at_ms(10)));
    peer.sent();
    reliable(183, 1000, "b3");
    EXPECT_EQ(reliables().size(), 1u);
}

TEST_F(Uac, ThePeersPrackForAProvisionalThisEndReceivedIsAnswered481) {
    reliable(183, 10);
    ASSERT_EQ(reliables().size(), 1u);
    const std::string from = header(invite, "From");
    const std::string our_tag = from.substr(from.find("tag=") + 4);
    std::string text = "PRACK sip:alice@192.0.2.10:5060 SIP/2.0\n";
    text += "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK-theirs\n";
    text += "Max-Forwards: 70\n";
    text += "From: <sip:bob@example.com>;tag=b1\n";
    text += "To: " + from.substr(0, from.find(";tag=")) + ";tag=" + our_tag + "\n";
    text += "Call-ID: " + header(invite, "Call-ID") + "\n";
    text += "CSeq: 5 PRACK\n";
    text += "RAck: 10 1 INVITE\n";
    text += "Content-Length: 0\n\n";
    const std::string bytes = crlf(text);
    ASSERT_TRUE(h.ep.receive(TransportInput::Datagram{Harness::peer(), Harness::local(), bytes, Harness::kUdp},
                             at_ms(50)));
    auto out = peer.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(status_or_method(out[0]), "481");
    for (Event& e : h.events()) EXPECT_FALSE(e.is<Event::IncomingPrack>());
}

}  // namespace
}  // namespace kelvor::outbound_test
