// Locating a dialog's next hop: when the endpoint asks the host, and how the
// host's answer moves the dialog's flow.
#include <gtest/gtest.h>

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
// to B verified for proxy.example.com.
class Resolve : public ::testing::Test {
protected:
    static constexpr const char* kB = "203.0.113.2";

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
        ASSERT_TRUE(ep.receive(TransportInput::Bound{id, p, at("192.0.2.10", 5060), remote, verified}, Instant{1, 0}));
    }

    DialogId add_dialog(std::string_view target, std::vector<std::string_view> routes = {}, bool secure = false) {
        auto uri = [](std::string_view t) {
            auto u = Uri::parse(t);
            EXPECT_TRUE(u.has_value()) << t;
            return u ? *u : Uri::anonymous();
        };
        auto route_set = std::make_shared<std::vector<Uri>>();
        for (auto r : routes) route_set->push_back(uri(r));
        Dialog d{
            .key = DialogKey{CallId("call-" + std::to_string(++calls_)), Tag("local"), Tag("remote")},
            .local_seq = 1,
            .remote_seq = 1,
            .local_uri = uri("sip:alice@example.org"),
            .remote_uri = uri("sip:bob@example.com"),
            .remote_target = uri(target),
            .route_set = std::move(route_set),
            .secure = secure,
            .state = DialogState::Confirmed,
        };
        auto id = ep.dialogs().insert_own(std::move(d));
        EXPECT_TRUE(id.has_value());
        return id.value_or(DialogId{});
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
};

// ---------------------------------------------------------------------------------------
// Asking

struct AskCase {
    const char* name;
    const char* target;
    std::vector<std::string_view> routes;
    SocketAddr destination;
    TransportProtocol protocol;
    std::optional<std::string> expected;  // the ResolveNeeded raised, if any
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
         "Ip(10.0.0.6) port 5062 no protocol"},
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
         TransportProtocol::Wss, R"(Name("secure.example") no port Wss)"},
        {"transport token in any case", "sip:bob@host.example;transport=WS", {}, ten, TransportProtocol::Ws,
         R"(Name("host.example") no port Ws)"},
        {"unknown transport", "sip:bob@host.example;transport=sctp", {}, ten, TransportProtocol::Udp,
         R"(Name("host.example") no port no protocol)"},
        {"IPv6 literal at the flow's destination", "sip:bob@[2001:db8::1]:5070", {}, at("2001:db8::1", 5070),
         TransportProtocol::Udp, std::nullopt},
        {"a tel URI cannot be located", "tel:+15551234567", {}, ten, TransportProtocol::Udp, std::nullopt},
    };
    for (const AskCase& c : cases) {
        SCOPED_TRACE(c.name);
        DialogId d = add_dialog(c.target, c.routes);
        ep.set_dialog_flow(d, Flow{c.destination, std::nullopt, kUdp, c.protocol});
        ep.ask_to_resolve(d);
        auto raised = asked();
        if (c.expected) {
            EXPECT_EQ(raised, std::vector<std::string>{*c.expected});
        } else {
            EXPECT_TRUE(raised.empty()) << raised.front();
        }
    }
}

TEST_F(Resolve, ResolveNeededNamesTheDialog) {
    add_dialog("sip:bob@a.example");
    DialogId d = add_dialog("sip:bob@b.example");
    ep.set_dialog_flow(d, Flow{at("10.0.0.5", 5060), std::nullopt, kUdp, TransportProtocol::Udp});
    ep.ask_to_resolve(d);
    auto e = ep.poll_event();
    ASSERT_TRUE(e.has_value());
    auto* r = e->get_if<Event::ResolveNeeded>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->dialog, d);
}

TEST_F(Resolve, StaleAndFlowlessDialogsAreNotAsked) {
    DialogId no_flow = add_dialog("sip:bob@host.example");
    ep.ask_to_resolve(no_flow);
    EXPECT_TRUE(asked().empty());

    DialogId gone = add_dialog("sip:bob@host.example");
    ep.set_dialog_flow(gone, Flow{at("10.0.0.5", 5060), std::nullopt, kUdp, TransportProtocol::Udp});
    ASSERT_TRUE(ep.dialogs().remove(gone));
    ep.ask_to_resolve(gone);
    EXPECT_TRUE(asked().empty());
    EXPECT_FALSE(ep.dialog_flow(gone).has_value());

    // The freed slot's next dialog starts without the old dialog's flow.
    DialogId next = add_dialog("sip:bob@host.example");
    EXPECT_EQ(next.raw.slot, gone.raw.slot);
    EXPECT_FALSE(ep.dialog_flow(next).has_value());
    ep.set_dialog_flow(gone, Flow{at("10.0.0.5", 5060), std::nullopt, kUdp, TransportProtocol::Udp});
    EXPECT_FALSE(ep.dialog_flow(next).has_value());
}

TEST_F(Resolve, AsksAgainOnlyWhenTheRemoteTargetMoved) {
    DialogId d = add_dialog("sip:bob@10.0.0.5");
    ep.set_dialog_flow(d, Flow{at("10.0.0.5", 5060), std::nullopt, kUdp, TransportProtocol::Udp});

    // The text moved, but to where the flow already goes: nothing to look up.
    ep.resolve_if_target_moved(d, "sip:bob@other.example");
    EXPECT_TRUE(asked().empty());

    std::string before(ep.dialogs().get(d)->remote_target.text());
    ep.dialogs().get_mut(d)->remote_target = *Uri::parse("sip:bob@moved.example:5080");
    ep.resolve_if_target_moved(d, ep.dialogs().get(d)->remote_target.text());
    EXPECT_TRUE(asked().empty());
    ep.resolve_if_target_moved(d, before);
    EXPECT_EQ(asked(), std::vector<std::string>{R"(Name("moved.example") port 5080 no protocol)"});
}

// ---------------------------------------------------------------------------------------
// Answering

TEST_F(Resolve, MovesToTheFirstReachableAddressAndKeepsTheRest) {
    DialogId d = add_dialog("sip:bob@host.example;transport=tcp");
    const Flow old{at("198.51.100.1", 5060), at("192.0.2.10", 5060), kTcpToB, TransportProtocol::Tcp};
    ep.set_dialog_flow(d, old);

    const std::vector<SocketAddr> answer = {at("203.0.113.1", 5060), at(kB, 5060), at("203.0.113.3", 5060)};
    ep.resolved(d, answer, TransportProtocol::Tcp);

    auto flow = ep.dialog_flow(d);
    ASSERT_TRUE(flow.has_value());
    EXPECT_EQ(*flow, (Flow{at(kB, 5060), old.source, kTcpToB, TransportProtocol::Tcp}));
    EXPECT_EQ(remaining(d), std::vector<std::string>{"203.0.113.3:5060"});
}

TEST_F(Resolve, AnAbsentProtocolMeansTheFlowsOwn) {
    DialogId d = add_dialog("sip:bob@host.example");
    ep.set_dialog_flow(d, Flow{at("198.51.100.1", 5060), std::nullopt, kUdp, TransportProtocol::Udp});

    ep.resolved(d, std::vector<SocketAddr>{at("203.0.113.1", 5060), at(kB, 5060)}, std::nullopt);

    EXPECT_EQ(ep.dialog_flow(d), (Flow{at("203.0.113.1", 5060), std::nullopt, kUdp, TransportProtocol::Udp}));
    EXPECT_EQ(remaining(d), std::vector<std::string>{"203.0.113.2:5060"});
}

TEST_F(Resolve, AnAnswerWithoutAReachableAddressChangesNothing) {
    DialogId d = add_dialog("sip:bob@host.example");
    const Flow old{at("198.51.100.1", 5060), std::nullopt, kUdp, TransportProtocol::Udp};
    ep.set_dialog_flow(d, old);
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

TEST_F(Resolve, AnswersForStaleOrFlowlessDialogsAreIgnored) {
    const std::vector<SocketAddr> answer = {at("203.0.113.1", 5060)};

    DialogId no_flow = add_dialog("sip:bob@host.example");
    ep.resolved(no_flow, answer, TransportProtocol::Udp);
    EXPECT_FALSE(ep.dialog_flow(no_flow).has_value());
    EXPECT_TRUE(remaining(no_flow).empty());

    DialogId gone = add_dialog("sip:bob@host.example");
    ep.set_dialog_flow(gone, Flow{at("198.51.100.1", 5060), std::nullopt, kUdp, TransportProtocol::Udp});
    ASSERT_TRUE(ep.dialogs().remove(gone));
    ep.resolved(gone, answer, std::nullopt);
    DialogId next = add_dialog("sip:bob@host.example");  // takes the freed slot
    EXPECT_FALSE(ep.dialog_flow(gone).has_value());
    EXPECT_FALSE(ep.dialog_flow(next).has_value());
    EXPECT_TRUE(asked().empty());
}

struct SecureCase {
    const char* name;
    const char* target;
    std::vector<std::string_view> routes;
    bool secure;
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
    for (const SecureCase& c : cases) {
        SCOPED_TRACE(c.name);
        DialogId d = add_dialog(c.target, c.routes, c.secure);
        const Flow old{at("198.51.100.1", 5061), std::nullopt, kTlsToB, TransportProtocol::Tls};
        ep.set_dialog_flow(d, old);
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
    DialogId d = add_dialog("sips:bob@far.example", {"sips:proxy.example.com;lr"}, true);
    ep.set_dialog_flow(d, Flow{at("198.51.100.1", 5061), std::nullopt, kTlsToB, TransportProtocol::Tls});
    ep.resolved(d, std::vector<SocketAddr>{at("203.0.113.1", 5061), at(kB, 5061)}, std::nullopt);
    EXPECT_EQ(ep.dialog_flow(d), (Flow{at(kB, 5061), std::nullopt, kTlsToB, TransportProtocol::Tls}));
    EXPECT_TRUE(remaining(d).empty());
}

}  // namespace
}  // namespace kelvor
