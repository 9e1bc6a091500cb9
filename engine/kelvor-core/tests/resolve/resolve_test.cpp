// Locating a dialog's next hop: when the endpoint asks the host, and how the
// host's answer moves the dialog's flow.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvor-core/endpoint/endpoint.hpp"

namespace kelvor {
namespace {

std::array<std::uint8_t, 32> entropy() {
    std::array<std::uint8_t, 32> e{};
    e.fill(3);
    return e;
}

SocketAddr at(std::string_view ip_text, std::uint16_t port) {
    SocketAddr s;
    auto ip = IpAddr::parse(ip_text);
    EXPECT_TRUE(ip.has_value()) << ip_text;
    if (ip) s.ip = *ip;
    s.port = port;
    return s;
}

std::string text(const SocketAddr& s) { return s.ip.to_string() + ":" + std::to_string(s.port); }

std::string text(const Event::ResolveNeeded& r) {
    std::string out = r.host.debug();
    out += r.port ? " port " + std::to_string(*r.port) : std::string(" no port");
    out += r.protocol ? " " + std::string(r.protocol->debug_name()) : std::string(" no protocol");
    return out;
}

constexpr TransportId kUdp{1};
constexpr TransportId kTcpToB{2};
constexpr TransportId kTlsToB{3};

// An endpoint with an unconnected UDP socket, a TCP stream to B and a TLS stream
// to B verified for proxy.example.com. Its dialogs are calls a far end placed and
// this end answered at once, so each stands on the flow its INVITE came in on.
class Resolve : public ::testing::Test {
protected:
    static constexpr const char* kB = "203.0.113.2";
    static SocketAddr local() { return at("192.0.2.10", 5060); }

    Resolve() : ep(*Endpoint::create(quiet(), entropy())) {
        bind(kUdp, TransportProtocol::Udp, std::nullopt, std::nullopt);
        bind(kTcpToB, TransportProtocol::Tcp, at(kB, 5060), std::nullopt);
        bind(kTlsToB, TransportProtocol::Tls, at(kB, 5061), "proxy.example.com");
        while (ep.poll_event()) {
        }
    }

    static EndpointConfig quiet() {
        EndpointConfig c;
        c.keepalive_interval.reset();
        return c;
    }

    void bind(TransportId id, TransportProtocol p, std::optional<SocketAddr> remote,
              std::optional<std::string> verified) {
        ASSERT_TRUE(ep.receive(TransportInput::Bound{id, p, local(), remote, verified}, Instant{1, 0}));
    }

    // A stream from `from`, bound on first use; the same one for the same far end.
    TransportId stream_from(const SocketAddr& from, TransportProtocol protocol,
                            std::optional<std::string> verified = std::nullopt) {
        for (const auto& [id, s] : streams_)
            if (s.first == from && s.second == protocol) return id;
        const TransportId id{static_cast<std::uint32_t>(10 + streams_.size())};
        bind(id, protocol, from, verified);
        streams_.emplace_back(id, std::make_pair(from, protocol));
        return id;
    }

    // The far end at `from` calls over `protocol` with `target` as its Contact and
    // `routes` as its Record-Route; this end answers 200.
    DialogId call_from(const SocketAddr& from, TransportProtocol protocol, std::string_view target,
                       const std::vector<std::string_view>& routes = {}, bool sips = false,
                       std::optional<TransportId> on = std::nullopt) {
        const std::string via_host = from.ip.is_v4() ? from.ip.to_string() : "[" + from.ip.to_string() + "]";
        std::string text = std::string("INVITE ") + (sips ? "sips" : "sip") + ":alice@192.0.2.10 SIP/2.0\r\n";
        text += "Via: SIP/2.0/" + std::string(protocol.token()) + " " + via_host + ":" +
                std::to_string(from.port) + ";branch=z9hG4bK-" + std::to_string(++calls_) + ";rport\r\n";
        text += "From: <sip:bob@example.com>;tag=remote\r\nTo: <sip:alice@example.org>\r\n";
        text += "Call-ID: call-" + std::to_string(calls_) + "\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\n";
        for (auto r : routes) text += "Record-Route: <" + std::string(r) + ">\r\n";
        text += "Contact: <" + std::string(target) + ">\r\nContent-Length: 0\r\n\r\n";
        held_.push_back(std::move(text));
        const std::string& bytes = held_.back();
        if (protocol == TransportProtocol::Udp) {
            EXPECT_TRUE(ep.receive(TransportInput::Datagram{from, local(), bytes, kUdp}, Instant{2, 0}));
        } else {
            const TransportId stream = on ? *on : stream_from(from, protocol);
            EXPECT_TRUE(ep.receive(TransportInput::Stream{stream, bytes}, Instant{2, 0}));
        }
        std::optional<InviteServerId> invite;
        while (auto e = ep.poll_event())
            if (auto* in = e->get_if<Event::IncomingInvite>()) invite = in->transaction;
        EXPECT_TRUE(invite.has_value()) << target;
        if (!invite) return DialogId{};
        OutgoingResponse ok(StatusCode(200));
        ok.tag = "local";
        auto answered = ep.respond_invite(*invite, ok.with_contact("<sip:alice@192.0.2.10:5060>"), Instant{2, 0});
        EXPECT_TRUE(answered && *answered) << target;
        while (ep.poll_transmit()) {
        }
        return answered && *answered ? **answered : DialogId{};
    }

    // Every ResolveNeeded raised since the last call, as text.
    std::vector<std::string> asked() {
        std::vector<std::string> out;
        while (auto e = ep.poll_event()) {
            if (auto* r = e->get_if<Event::ResolveNeeded>()) out.push_back(text(*r));
            else out.push_back("other event #" + std::to_string(e->index()));
        }
        return out;
    }

    std::vector<std::string> remaining(DialogId d) const {
        std::vector<std::string> out;
        for (const SocketAddr& s : ep.remaining_targets(d)) out.push_back(text(s));
        return out;
    }

    Endpoint ep;

private:
    int calls_ = 0;
    std::vector<std::pair<TransportId, std::pair<SocketAddr, TransportProtocol>>> streams_;
    std::deque<std::string> held_;  // the endpoint's views may point into received bytes
};

// ---------------------------------------------------------------------------------------
// Asking

struct AskCase {
    const char* name;
    const char* target;
    std::vector<std::string_view> routes;
    SocketAddr from;  // where the call came from: the dialog's flow goes back there
    TransportProtocol protocol;
    std::optional<std::string> expected;  // the ResolveNeeded raised, if any
    // Where the dialog's requests go once it is asked: an address is taken at once when a
    // transport reaches it. None: where the call came from.
    std::optional<SocketAddr> goes_to = std::nullopt;
};

TEST_F(Resolve, AsksOnlyWhenTheNextHopIsNotTheFlowsDestination) {
    const SocketAddr ten = at("10.0.0.5", 5062);
    const std::vector<AskCase> cases = {
        {"address and port of the flow", "sip:bob@10.0.0.5:5062;transport=tcp", {}, ten, TransportProtocol::Tcp,
         std::nullopt},
        {"a name in place of the address", "sip:bob@host.example:5062;transport=tcp", {}, ten,
         TransportProtocol::Tcp, R"(Name("host.example") port 5062 Tcp)"},
        {"address without port: 5060", "sip:bob@10.0.0.5", {}, at("10.0.0.5", 5060), TransportProtocol::Udp,
         std::nullopt},
        {"address without port on TLS: 5061", "sip:bob@10.0.0.5", {}, at("10.0.0.5", 5061),
         TransportProtocol::Tls, std::nullopt},
        {"TLS default port differs", "sip:bob@10.0.0.5", {}, at("10.0.0.5", 5060), TransportProtocol::Tls,
         "Ip(10.0.0.5) no port no protocol"},
        {"another address", "sip:bob@10.0.0.6:5062", {}, ten, TransportProtocol::Udp,
         "Ip(10.0.0.6) port 5062 no protocol", at("10.0.0.6", 5062)},
        {"another address without port", "sip:bob@10.0.0.6", {}, ten, TransportProtocol::Udp,
         "Ip(10.0.0.6) no port no protocol", at("10.0.0.6", 5060)},
        {"a route at another address", "sip:bob@10.0.0.5:5062", {"sip:10.0.0.8:5070;lr"}, ten,
         TransportProtocol::Udp, "Ip(10.0.0.8) port 5070 no protocol", at("10.0.0.8", 5070)},
        {"another address over a stream not yet there", "sip:bob@10.0.0.7:5062;transport=tcp", {}, ten,
         TransportProtocol::Tcp, "Ip(10.0.0.7) port 5062 Tcp"},
        {"another address over the stream to it", "sip:bob@203.0.113.2:5060;transport=tcp", {}, ten,
         TransportProtocol::Tcp, "Ip(203.0.113.2) port 5060 Tcp", at(kB, 5060)},
        {"the first route goes before the target", "sip:bob@10.0.0.5:5062",
         {"sip:p1.example.com;lr", "sip:p2.example.com;lr"}, ten, TransportProtocol::Udp,
         R"(Name("p1.example.com") no port no protocol)"},
        {"a route at the flow's destination", "sip:bob@far.example", {"sip:10.0.0.5:5062;lr"}, ten,
         TransportProtocol::Udp, std::nullopt},
        {"a strict route is the hop too", "sip:bob@10.0.0.5:5062", {"sip:strict.example"}, ten,
         TransportProtocol::Udp, R"(Name("strict.example") no port no protocol)"},
        {"maddr names the host", "sip:bob@example.com;maddr=10.0.0.5", {}, at("10.0.0.5", 5060),
         TransportProtocol::Udp, std::nullopt},
        {"maddr name", "sip:bob@10.0.0.5;maddr=relay.example", {}, at("10.0.0.5", 5060), TransportProtocol::Udp,
         R"(Name("relay.example") no port no protocol)"},
        {"a name keeps its case", "sip:bob@Proxy.Example.COM", {}, ten, TransportProtocol::Udp,
         R"(Name("Proxy.Example.COM") no port no protocol)"},
        {"sips asks for TLS", "sips:bob@secure.example", {}, ten, TransportProtocol::Tls,
         R"(Name("secure.example") no port Tls)"},
        {"sips over tcp is TLS", "sips:bob@secure.example;transport=tcp", {}, ten, TransportProtocol::Tls,
         R"(Name("secure.example") no port Tls)"},
        {"sips over ws is secure WebSocket", "sips:bob@secure.example;transport=ws", {}, ten,
         TransportProtocol::Tls, R"(Name("secure.example") no port Wss)"},
        {"transport token in any case", "sip:bob@host.example;transport=WS", {}, ten, TransportProtocol::Tcp,
         R"(Name("host.example") no port Ws)"},
        {"unknown transport", "sip:bob@host.example;transport=sctp", {}, ten, TransportProtocol::Udp,
         R"(Name("host.example") no port no protocol)"},
        {"IPv6 literal at the flow's destination", "sip:bob@[2001:db8::1]:5070", {}, at("2001:db8::1", 5070),
         TransportProtocol::Udp, std::nullopt},
        {"a tel URI cannot be located", "tel:+15551234567", {}, ten, TransportProtocol::Udp, std::nullopt},
    };
    for (const AskCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DialogId d = call_from(c.from, c.protocol, c.target, c.routes);
        ASSERT_TRUE(ep.dialog_flow(d).has_value());
        EXPECT_EQ(text(ep.dialog_flow(d)->destination), text(c.goes_to.value_or(c.from)));
        // Only a name keeps the dialog's requests waiting for the host.
        EXPECT_EQ(ep.locating(d), c.expected && c.expected->starts_with("Name"));
        auto raised = asked();
        if (c.expected) {
            EXPECT_EQ(raised, std::vector<std::string>{*c.expected});
        } else {
            EXPECT_TRUE(raised.empty()) << raised.front();
        }
        // Calls from one address left unacknowledged would soon be refused.
        ep.close_dialog(d);
        asked();
    }
}

TEST_F(Resolve, ResolveNeededNamesTheDialog) {
    call_from(at("10.0.0.5", 5060), TransportProtocol::Udp, "sip:bob@a.example");
    asked();
    const DialogId d = call_from(at("10.0.0.5", 5060), TransportProtocol::Udp, "sip:bob@b.example");
    auto e = ep.poll_event();
    ASSERT_TRUE(e.has_value());
    auto* r = e->get_if<Event::ResolveNeeded>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->dialog, d);
}

// ---------------------------------------------------------------------------------------
// Answering

TEST_F(Resolve, MovesToTheFirstReachableAddressAndKeepsTheRest) {
    const DialogId d = call_from(at("198.51.100.1", 5060), TransportProtocol::Udp, "sip:bob@host.example;transport=tcp");
    const Flow old = *ep.dialog_flow(d);

    const std::vector<SocketAddr> answer = {at("203.0.113.1", 5060), at(kB, 5060), at("203.0.113.3", 5060)};
    ep.resolved(d, answer, TransportProtocol::Tcp);

    auto flow = ep.dialog_flow(d);
    ASSERT_TRUE(flow.has_value());
    EXPECT_EQ(*flow, (Flow{at(kB, 5060), old.source, kTcpToB, TransportProtocol::Tcp}));
    EXPECT_EQ(remaining(d), std::vector<std::string>{"203.0.113.3:5060"});
}

TEST_F(Resolve, AnAbsentProtocolMeansTheFlowsOwn) {
    const DialogId d = call_from(at("198.51.100.1", 5060), TransportProtocol::Udp, "sip:bob@host.example");
    const Flow old = *ep.dialog_flow(d);

    ep.resolved(d, std::vector<SocketAddr>{at("203.0.113.1", 5060), at(kB, 5060)}, std::nullopt);

    EXPECT_EQ(ep.dialog_flow(d), (Flow{at("203.0.113.1", 5060), old.source, kUdp, TransportProtocol::Udp}));
    EXPECT_EQ(remaining(d), std::vector<std::string>{"203.0.113.2:5060"});
}

TEST_F(Resolve, AnAnswerWithoutAReachableAddressChangesNothing) {
    const DialogId d = call_from(at("198.51.100.1", 5060), TransportProtocol::Udp, "sip:bob@host.example");
    ep.resolved(d, std::vector<SocketAddr>{at("198.51.100.1", 5060), at("198.51.100.2", 5060)}, std::nullopt);
    ASSERT_EQ(remaining(d), std::vector<std::string>{"198.51.100.2:5060"});
    const Flow kept = *ep.dialog_flow(d);

    // No TCP stream reaches these, and no address at all is no better.
    ep.resolved(d, std::vector<SocketAddr>{at("203.0.113.1", 5060), at("203.0.113.3", 5060)},
                TransportProtocol::Tcp);
    ep.resolved(d, {}, std::nullopt);
    EXPECT_EQ(ep.dialog_flow(d), kept);
    EXPECT_EQ(remaining(d), std::vector<std::string>{"198.51.100.2:5060"});

    // A later usable answer replaces the kept addresses.
    ep.resolved(d, std::vector<SocketAddr>{at("198.51.100.3", 5060)}, std::nullopt);
    EXPECT_EQ(ep.dialog_flow(d)->destination, at("198.51.100.3", 5060));
    EXPECT_TRUE(remaining(d).empty());
}

TEST_F(Resolve, AnswersForEndedDialogsAreIgnored) {
    const std::vector<SocketAddr> answer = {at("203.0.113.1", 5060)};
    const DialogId gone = call_from(at("198.51.100.1", 5060), TransportProtocol::Udp, "sip:bob@host.example");
    ep.close_dialog(gone);
    asked();
    ep.resolved(gone, answer, std::nullopt);
    EXPECT_FALSE(ep.dialog_flow(gone).has_value());
    EXPECT_TRUE(remaining(gone).empty());

    // The freed slot's next dialog keeps its own flow, whatever comes for the old one.
    const DialogId next = call_from(at("198.51.100.4", 5060), TransportProtocol::Udp, "sip:bob@198.51.100.4");
    EXPECT_EQ(next.raw.slot, gone.raw.slot);
    ep.resolved(gone, answer, std::nullopt);
    EXPECT_EQ(ep.dialog_flow(next)->destination, at("198.51.100.4", 5060));
    EXPECT_TRUE(remaining(next).empty());
    EXPECT_TRUE(asked().empty());
}

struct SecureCase {
    const char* name;
    const char* target;
    std::vector<std::string_view> routes;
    bool secure;  // called with a sips Request-URI over TLS
    std::optional<TransportProtocol> answered;
    bool moves;
};

TEST_F(Resolve, ASecureDialogNeverLeavesTls) {
    const std::vector<SecureCase> cases = {
        {"secure dialog, answer in TLS", "sips:bob@proxy.example.com", {}, true, TransportProtocol::Tls, true},
        {"secure dialog, flow's own TLS", "sips:bob@proxy.example.com", {}, true, std::nullopt, true},
        {"secure dialog, answer in TCP", "sips:bob@proxy.example.com", {}, true, TransportProtocol::Tcp, false},
        {"secure dialog, answer in UDP", "sips:bob@proxy.example.com", {}, true, TransportProtocol::Udp, false},
        {"sips route, answer in TCP", "sip:bob@host.example", {"sips:proxy.example.com;lr"}, false,
         TransportProtocol::Tcp, false},
        {"sip dialog may use TCP", "sip:bob@host.example", {}, false, TransportProtocol::Tcp, true},
        // The TLS stream to B was verified for proxy.example.com only.
        {"TLS stream verified for another name", "sips:bob@other.example", {}, true, TransportProtocol::Tls, false},
    };
    // Every call comes in over TLS from C; B is reached by every protocol.
    const SocketAddr c_at = at("198.51.100.1", 5061);
    const TransportId from_c = stream_from(c_at, TransportProtocol::Tls, "proxy.example.com");
    for (const SecureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DialogId d = call_from(c_at, TransportProtocol::Tls, c.target, c.routes, c.secure, from_c);
        ASSERT_EQ(ep.dialog(d)->secure, c.secure);
        const Flow old = *ep.dialog_flow(d);
        ASSERT_EQ(old.transport, from_c);
        ep.resolved(d, std::vector<SocketAddr>{at(kB, 5060), at(kB, 5061)}, c.answered);
        auto flow = ep.dialog_flow(d);
        ASSERT_TRUE(flow.has_value());
        if (c.moves) {
            EXPECT_NE(*flow, old);
            EXPECT_EQ(flow->protocol, c.answered.value_or(TransportProtocol::Tls));
        } else {
            EXPECT_EQ(*flow, old);
            EXPECT_TRUE(remaining(d).empty());
        }
    }
}

TEST_F(Resolve, ATlsAnswerReachesTheVerifiedStream) {
    const SocketAddr c_at = at("198.51.100.1", 5061);
    const TransportId from_c = stream_from(c_at, TransportProtocol::Tls, "proxy.example.com");
    const DialogId d =
        call_from(c_at, TransportProtocol::Tls, "sips:bob@far.example", {"sips:proxy.example.com;lr"}, true, from_c);
    const Flow old = *ep.dialog_flow(d);
    ep.resolved(d, std::vector<SocketAddr>{at("203.0.113.1", 5061), at(kB, 5061)}, std::nullopt);
    EXPECT_EQ(ep.dialog_flow(d), (Flow{at(kB, 5061), old.source, kTlsToB, TransportProtocol::Tls}));
    EXPECT_TRUE(remaining(d).empty());
}

}  // namespace
}  // namespace kelvor
