// The datagram size rule: compaction, keeping on UDP, promotion to a stream.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace kelvor::outbound_test {
namespace {

using K = HeaderName::Known;

// An OPTIONS of exactly `total` bytes as first written (padded with an extension
// field), with an optional Allow field of `allow` bytes.
OutgoingRequest padded(std::size_t total, TransportId transport, std::size_t allow = 0) {
    auto make = [&](std::size_t pad) {
        OutgoingRequest r(Method::Known::Options, Harness::uri("sip:bob@example.com"), transport, Harness::peer());
        r.with_to("<sip:bob@example.com>")
            .with_from("<sip:alice@example.com>")
            .with_contact("<sip:alice@192.0.2.10:5060>");
        if (allow > 0) r.with_header(K::Allow, std::string(allow, 'A'));
        r.with_header(HeaderName::extension("X-Pad"), std::string(pad, 'x'));
        return r;
    };
    EndpointConfig c = Harness::quiet();
    c.compact_forms = 0;
    c.unknown_mtu_datagram_bytes = 1'000'000;
    Harness measure(c);
    const std::size_t base = measure.ep.build_request(make(100))->message.bytes().size();
    EXPECT_GE(total + 100, base);
    return make(total + 100 - base);
}

std::size_t compacted_size(const OwnedMessage& m, bool without_allow) {
    static constexpr std::array<HeaderName, 1> kAllow{K::Allow};
    if (without_allow) return compact_request(m.raw(), kAllow)->bytes().size();
    return compact_request(m.raw(), {})->bytes().size();
}

std::vector<const diag::Decision*> sized(const Harness& h, std::string_view call_id) {
    std::vector<const diag::Decision*> out;
    if (const auto* r = h.ep.call_record(call_id))
        for (const auto& d : r->decisions())
            if (d.size) out.push_back(&d);
    return out;
}

TEST(DatagramLimit, FromConfiguration) {
    struct Case {
        std::optional<std::uint32_t> mtu;
        std::uint32_t margin;
        std::size_t size;
        bool fits;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 200, 1300, true}, {std::nullopt, 200, 1301, false}, {1500, 200, 1299, true},
        {1500, 200, 1300, false},        {200, 200, 1, false},             {100, 200, 1, false},
    };
    for (const auto& c : cases) {
        EndpointConfig config = Harness::quiet();
        config.path_mtu = c.mtu;
        config.mtu_margin_bytes = c.margin;
        Endpoint e = *Endpoint::create(config, entropy());
        EXPECT_EQ(e.fits_datagram(c.size), c.fits) << c.size;
    }
}

TEST(DatagramSize, CompactedToFitAndRecorded) {
    Harness h;
    auto r = h.ep.build_request(padded(1310, Harness::kUdp));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->destination.protocol, TransportProtocol::Udp);
    EXPECT_LE(r->message.bytes().size(), 1300u);
    EXPECT_EQ(header(r->message, "Via"), "<none>");  // written as v
    const std::string call_id = header(r->message, "i");
    auto s = sized(h, call_id);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]->reason, diag::Reason::TransportCompactedSize);
    EXPECT_EQ(s[0]->size->size, r->message.bytes().size());
    EXPECT_EQ(s[0]->size->limit, 1300u);

    // At the limit nothing is rewritten.
    auto exact = h.ep.build_request(padded(1300, Harness::kUdp));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->message.bytes().size(), 1300u);
    EXPECT_NE(header(exact->message, "Via"), "<none>");
}

TEST(DatagramSize, AllowLeftOutWhenCompactionIsNotEnough) {
    Harness h;
    // Long names save well under 200 bytes, so a 200-byte Allow decides.
    OutgoingRequest big = padded(1400, Harness::kUdp, 200);
    EndpointConfig c = Harness::quiet();
    c.compact_forms = 0;
    c.unknown_mtu_datagram_bytes = 1'000'000;
    Harness measure(c);
    const OwnedMessage plain = measure.ep.build_request(big)->message;
    ASSERT_GT(compacted_size(plain, false), 1300u);
    ASSERT_LE(compacted_size(plain, true), 1300u);
    auto r = h.ep.build_request(big);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->destination.protocol, TransportProtocol::Udp);
    EXPECT_TRUE(headers(r->message, "Allow").empty());
    EXPECT_EQ(r->message.bytes().size(), compacted_size(plain, true));
}

TEST(DatagramSize, PromotedToTheOpenStreamUncompacted) {
    Harness h;
    auto r = h.ep.build_request(padded(2000, Harness::kUdp));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->destination.protocol, TransportProtocol::Tcp);
    EXPECT_EQ(r->destination.transport, Harness::kTcp);
    EXPECT_EQ(r->message.bytes().size(), 2000u);
    EXPECT_TRUE(header(r->message, "Via").starts_with("SIP/2.0/TCP 192.0.2.10:5060;branch=z9hG4bK"));
    const std::string call_id = header(r->message, "Call-ID");
    EXPECT_EQ(h.decisions(call_id), (std::vector<std::string>{"transport.selected", "transport.compacted.size",
                                                              "transport.promoted.size"}));
    EXPECT_TRUE(h.events().empty());
}

TEST(DatagramSize, NoStreamMeansTransportWantedEveryTime) {
    Harness h(Harness::quiet(), false);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = h.ep.build_request(padded(2000, Harness::kUdp));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "too large for a datagram and no stream transport is open");
        auto ev = h.events();
        ASSERT_EQ(ev.size(), 1u);
        const auto* w = ev[0].get_if<Event::TransportWanted>();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->protocol, TransportProtocol::Tcp);
        EXPECT_EQ(w->destination, Harness::peer());
        EXPECT_GT(w->request_bytes, 1300u);
        EXPECT_LT(w->request_bytes, 2000u);  // measured after compaction
        EXPECT_EQ(w->limit_bytes, 1300u);
    }
    EXPECT_TRUE(h.transmits().empty());
}

TEST(DatagramSize, PathMtuWithinTheMarginRefusesEverything) {
    EndpointConfig c = Harness::quiet();
    c.path_mtu = 200;
    Harness h(c, false);
    auto r = h.ep.build_request(h.request(Method::Known::Options));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SendError::Kind::NeedsStreamTransport);
    auto ev = h.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].get_if<Event::TransportWanted>()->limit_bytes, 0u);
}

TEST(DatagramSize, CompactFormsSetting) {
    EndpointConfig never = Harness::quiet();
    never.compact_forms = 0;
    Harness h0(never);
    auto r0 = h0.ep.build_request(padded(1310, Harness::kUdp));
    ASSERT_TRUE(r0);
    EXPECT_EQ(r0->destination.protocol, TransportProtocol::Tcp);
    EXPECT_EQ(r0->message.bytes().size(), 1310u);

    EndpointConfig always = Harness::quiet();
    always.compact_forms = 2;
    Harness h2(always);
    auto r2 = h2.ep.build_request(h2.request(Method::Known::Options));
    ASSERT_TRUE(r2);
    EXPECT_EQ(header(r2->message, "Via"), "<none>");
    EXPECT_NE(header(r2->message, "v"), "<none>");
    EXPECT_EQ(h2.decisions(header(r2->message, "i")), std::vector<std::string>{"transport.selected"});
    // Streams are never compacted.
    auto tcp = h2.ep.build_request(h2.request(Method::Known::Options, Harness::kTcp));
    EXPECT_NE(header(tcp->message, "Via"), "<none>");
}

TEST(DatagramSize, KeptOnUdpWhereNoStreamWillCome) {
    EndpointConfig c = Harness::quiet();
    c.datagram_without_stream_bytes = 4000;
    Harness h(c, false);
    ASSERT_FALSE(h.ep.build_request(padded(3000, Harness::kUdp)));
    h.drain();
    ASSERT_TRUE(h.ep.no_stream_coming());

    auto kept = h.ep.build_request(padded(3000, Harness::kUdp));
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->destination.protocol, TransportProtocol::Udp);
    auto s = sized(h, header(kept->message, "i"));
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1]->reason, diag::Reason::TransportKeptDatagram);
    EXPECT_EQ(s[1]->size->limit, 4000u);
    EXPECT_TRUE(h.events().empty());

    EXPECT_EQ(h.ep.build_request(padded(5000, Harness::kUdp)).error().kind, SendError::Kind::NeedsStreamTransport);
    h.drain();

    h.bind(Harness::kTcp, TransportProtocol::Tcp, Harness::peer());
    auto moved = h.ep.build_request(padded(3000, Harness::kUdp));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->destination.transport, Harness::kTcp);
}

TEST(DatagramSize, InDialogRequestsFollowTheSameRule) {
    Harness h;
    InDialogRequest info(Method::Known::Info, Harness::uri("sip:bob@198.51.100.7"), {}, "<sip:b@h>;tag=b",
                         "<sip:a@h>;tag=a", CallId("c-9"), 5);
    OutgoingInDialogRequest body(Method::Known::Info);
    body.with_body("application/x-big", SharedBytes(std::string(3000, 'z')));
    auto r = h.ep.build_in_dialog(info, Flow{Harness::peer(), std::nullopt, Harness::kUdp, TransportProtocol::Udp},
                                  &body, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->destination.transport, Harness::kTcp);
    const std::string via = header(r->message, "Via");
    EXPECT_TRUE(via.starts_with("SIP/2.0/TCP ")) << via;
}

// Every copy of a 2xx gets the kept ACK again: on the transport it went on while
// that is up, else where the INVITE went, moved to a stream when too big for it.
TEST(DatagramSize, WhereAKeptAckGoesAgain) {
    struct Call {
        Harness h;
        Peer peer{h};
        OwnedMessage invite;
        DialogId dialog;
        Call() {
            EXPECT_TRUE(h.ep.send_invite(h.request(Method::Known::Invite), nullptr, at_ms(0)));
            invite = peer.sent().at(0);
            peer.reply(invite, 200, "b");
            for (const Event& e : h.events())
                if (auto* est = e.get_if<Event::Established>()) dialog = est->dialog;
        }
        // Where the ACK went for the next copy of the 2xx, if anywhere.
        std::vector<TransportId> ack_again() {
            peer.reply(invite, 200, "b");
            std::vector<TransportId> out;
            for (const Transmit& t : h.EndpointDriver::transmits()) out.push_back(t.transport);
            return out;
        }
    };
    using Ids = std::vector<TransportId>;

    // A small ACK sent on the stream the dialog was located to.
    Call small;
    small.h.ep.resolved(small.dialog, std::vector<SocketAddr>{Harness::peer()}, TransportProtocol::Tcp);
    ASSERT_TRUE(small.h.ep.ack_2xx(small.dialog, std::nullopt, at_ms(0)));
    EXPECT_EQ(small.peer.sent().size(), 1u);
    EXPECT_EQ(small.peer.last_transport, Harness::kTcp);
    EXPECT_EQ(small.ack_again(), Ids{Harness::kTcp});
    ASSERT_TRUE(small.h.ep.receive(TransportInput::Closed{Harness::kTcp}, at_ms(0)));
    small.h.drain();
    EXPECT_EQ(small.ack_again(), Ids{Harness::kUdp});

    // A big ACK moved to the stream; with the stream gone no datagram takes it.
    Call big;
    ASSERT_TRUE(big.h.ep.ack_2xx(big.dialog, SharedBytes(std::string(2000, 'x')), at_ms(0)));
    EXPECT_EQ(big.peer.sent().size(), 1u);
    EXPECT_EQ(big.peer.last_transport, Harness::kTcp);
    ASSERT_TRUE(big.h.ep.receive(TransportInput::Closed{Harness::kTcp}, at_ms(0)));
    big.h.drain();
    EXPECT_EQ(big.ack_again(), Ids{});
    EXPECT_EQ(describe(big.h.EndpointDriver::events()), std::vector<std::string>{"TransportWanted"});
    const TransportId fresh{8};
    big.h.bind(fresh, TransportProtocol::Tcp, Harness::peer());
    big.h.drain();
    EXPECT_EQ(big.ack_again(), Ids{fresh});
}

}  // namespace
}  // namespace kelvor::outbound_test
