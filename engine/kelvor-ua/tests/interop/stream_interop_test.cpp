// Registration and calls of a user agent through Kamailio on 127.0.0.1 over
// connections the test host opens when the agent asks: TCP, TLS (checked against
// the run's certificate, or pinned to it), and SIP over WebSocket, plain and over TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kelvor-ua/agent.hpp"
#include "peer_driver.hpp"
#include "stream_host.hpp"

namespace kelvor::ua {
namespace {

using namespace std::chrono_literals;
using interop::UdpSocket;
using interop_host::StreamHost;

SocketAddr loopback(std::uint16_t port) {
    SocketAddr a;
    a.ip = IpAddr::v4(127, 0, 0, 1);
    a.port = port;
    return a;
}

// One way to reach the registrar: the protocol, Kamailio's socket for it, the name
// Kamailio gives that socket in its location table, and whether the account pins
// the run's certificate (else the host checks the certificate's chain and address).
struct Way {
    const char* name;
    TransportProtocol protocol;
    std::uint16_t port;
    const char* registrar;
    const char* socket;
    bool pinned = false;
};

const Way kTcp{"tcp", TransportProtocol::Tcp, 25060, "sip:127.0.0.1:25060;transport=tcp", "tcp:127.0.0.1:25060"};
const Way kTls{"tls", TransportProtocol::Tls, 25061, "sip:127.0.0.1:25061;transport=tls", "tls:127.0.0.1:25061"};
const Way kWs{"ws", TransportProtocol::Ws, 25080, "sip:127.0.0.1:25080;transport=ws", "tcp:127.0.0.1:25080"};
const Way kWss{"wss", TransportProtocol::Wss, 25443, "sip:127.0.0.1:25443;transport=wss", "tls:127.0.0.1:25443",
               true};

bool websocket(const Way& way) {
    return way.protocol == TransportProtocol::Ws || way.protocol == TransportProtocol::Wss;
}

// The Contact field's value in a message.
std::string contact_of(const std::string& m) {
    const auto at = m.find("\r\nContact: ");
    return at == std::string::npos ? std::string() : m.substr(at + 11, m.find("\r\n", at + 11) - at - 11);
}

class UaStreams : public ::testing::Test {
protected:
    void SetUp() override {
        const char* run = std::getenv("KELVOR_PEERS_RUN");
        if (!run) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        run_ = run;
        certificate_ = run_ + "/tls/server.crt";
        if (!StreamHost::fingerprint(certificate_))
            GTEST_SKIP() << "no test certificate at " << certificate_ << ": the peers fixture did not start Kamailio";
        std::string error;
        auto s = UdpSocket::bind(0, error);
        ASSERT_TRUE(s.has_value()) << error;
        host_ = std::make_unique<StreamHost>(std::move(*s), certificate_);
    }
    void TearDown() override {
        if (!host_) return;
        // A binding a failed test left behind would be seen by the next one.
        for (AccountId id : host_->ua().accounts())
            if (host_->ua().registration_state(id) == RegistrationState::Registered) {
                (void)host_->ua().unregister(id, host_->now());
                host_->run_until([&] { return count<event::Unregistered>() > 0; }, 3s);
            }
    }

    // erin at Kamailio over `way`, pinned to the run's certificate when the way says
    // so, or to `pin`.
    AccountId add(const Way& way, std::string_view password,
                  std::optional<std::array<std::uint8_t, 32>> pin = std::nullopt) {
        // Over WebSocket the link writes the Contact's host and transport itself.
        const std::string contact =
            websocket(way) ? "sip:erin@127.0.0.1:5060" : std::string("sip:erin@127.0.0.1:5060;transport=") + way.name;
        Account a(Uri::parse("sip:erin@127.0.0.1").value(), Uri::parse(way.registrar).value(),
                  Uri::parse(contact).value(), loopback(way.port), StreamHost::kUdp);
        a.stream_protocol = way.protocol;
        a.expires = Duration{60, 0};
        if (pin) a.tls_pin_sha256 = pin;
        else if (way.pinned) a.tls_pin_sha256 = StreamHost::fingerprint(certificate_);
        return host_->ua().add_account(std::move(a).with_credentials(Credentials("erin", password)));
    }
    // Kamailio's bindings of erin, as `kamcmd ul.lookup` prints them; empty when none.
    std::string bindings() {
        std::string error;
        auto out = interop::run_and_capture(
            {"/usr/sbin/kamcmd", "-s", interop::kamailio_control(run_), "ul.lookup", "location", "erin@127.0.0.1"}, 5s,
            error);
        return out.value_or("");
    }
    static std::size_t occurrences(const std::string& text, std::string_view what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    template <class T>
    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& e : host_->events) n += e.is<T>() ? 1 : 0;
        return n;
    }
    std::vector<std::string> registers() const {
        std::vector<std::string> out;
        for (const auto& l : host_->sent)
            if (l.starts_with("REGISTER ")) out.push_back(l);
        return out;
    }
    std::string journal() const {
        std::string s;
        for (const auto& l : host_->sent) s += "-> " + l + "\n";
        for (const auto& l : host_->refused) s += "refused: " + l + "\n";
        for (const auto& e : host_->events) {
            s += "event " + std::string(debug_name(e));
            if (auto* p = e.get_if<event::CallProgress>()) s += " " + std::to_string(p->status.code);
            if (auto* c = e.get_if<event::CallEnded>()) {
                s += " reason " + std::to_string(static_cast<int>(c->reason));
                if (c->status) s += " status " + std::to_string(c->status->code);
            }
            if (auto* u = e.get_if<event::Unclaimed>()) s += " " + std::to_string(u->event.index());
            if (auto* f = e.get_if<event::RegistrationFailed>(); f && f->status) s += " " + std::to_string(f->status->code);
            s += "\n";
        }
        return s;
    }

    // Registers over `way` through the challenge, refreshes, checks Kamailio's table
    // after each, and removes the binding.
    void register_refresh_unregister(const Way& way) {
        const AccountId id = add(way, "erinpw");
        ASSERT_TRUE(host_->ua().register_account(id, host_->now()).has_value());
        ASSERT_TRUE(host_->run_until(
            [&] { return count<event::Registered>() == 1 || count<event::RegistrationFailed>() > 0; }, 10s))
            << journal();
        ASSERT_EQ(count<event::Registered>(), 1u) << journal();
        EXPECT_EQ(host_->connections_opened, 1u) << journal();
        // The challenged REGISTER and its answer, on the one connection, same Call-ID.
        const auto regs = registers();
        ASSERT_EQ(regs.size(), 2u) << journal();
        EXPECT_NE(regs[0].find("CSeq: 1 REGISTER | t10"), std::string::npos) << regs[0];
        EXPECT_NE(regs[1].find("CSeq: 2 REGISTER | t10"), std::string::npos) << regs[1];
        ASSERT_EQ(host_->messages.size(), 2u);
        auto call_id = [](const std::string& m) {
            const auto at = m.find("\r\nCall-ID: ");
            return at == std::string::npos ? std::string() : m.substr(at + 11, m.find("\r\n", at + 11) - at - 11);
        };
        EXPECT_EQ(call_id(host_->messages[0]), call_id(host_->messages[1]));
        EXPECT_NE(host_->messages[1].find("\r\nAuthorization: Digest "), std::string::npos);
        const std::string via = std::string("\r\nVia: SIP/2.0/") + std::string(way.protocol.token()) + " ";
        EXPECT_NE(host_->messages[1].find(via), std::string::npos) << host_->messages[1];

        std::string b = bindings();
        EXPECT_EQ(occurrences(b, "Address: "), 1u) << b;
        EXPECT_EQ(occurrences(b, std::string("Socket: ") + way.socket), 1u) << b;
        if (websocket(way)) {
            // The handshake first, then every message as one masked text frame; the
            // Contact names the link's invented host and the transport.
            ASSERT_FALSE(host_->sent.empty());
            EXPECT_TRUE(host_->sent[0].starts_with("GET /ws HTTP/1.1 | t10")) << journal();
            ASSERT_EQ(host_->http_in.size(), 1u);
            EXPECT_EQ(host_->http_in[0], "HTTP/1.1 101 Switching Protocols");
            ASSERT_EQ(host_->frames.size(), 2u);
            for (const auto& f : host_->frames) {
                EXPECT_EQ(f.opcode, 1);
                EXPECT_TRUE(f.masked);
            }
            const std::string contact = contact_of(host_->messages[1]);
            const std::string tail = std::string(".invalid;transport=") + way.name + ">";
            EXPECT_TRUE(contact.starts_with("<sip:erin@") && contact.ends_with(tail)) << contact;
            EXPECT_EQ(contact.size(), std::string_view("<sip:erin@").size() + 12 + tail.size()) << contact;
            EXPECT_EQ(contact_of(host_->messages[0]), contact);
            const std::string stored = contact.substr(1, contact.size() - 2);
            EXPECT_EQ(occurrences(b, "Address: " + stored), 1u) << b;
        }

        // The refresh at half the grant keeps the one binding on the same connection.
        host_->jump_until_sent();
        ASSERT_TRUE(host_->run_until([&] { return count<event::Registered>() == 2; }, 5s)) << journal();
        EXPECT_EQ(host_->connections_opened, 1u);
        EXPECT_NE(registers().back().find("CSeq: 3 REGISTER | t10"), std::string::npos) << journal();
        b = bindings();
        EXPECT_EQ(occurrences(b, "Address: "), 1u) << b;

        ASSERT_TRUE(host_->ua().unregister(id, host_->now()).has_value());
        ASSERT_TRUE(host_->run_until([&] { return count<event::Unregistered>() == 1; }, 5s)) << journal();
        EXPECT_EQ(occurrences(bindings(), "Address: "), 0u);
    }

    void call_over(const Way& way);

    std::string run_;
    std::string certificate_;
    std::unique_ptr<StreamHost> host_;
};

TEST_F(UaStreams, TcpRegistersRefreshesAndUnregisters) { register_refresh_unregister(kTcp); }

TEST_F(UaStreams, TlsRegistersRefreshesAndUnregisters) {
    register_refresh_unregister(kTls);
    EXPECT_TRUE(host_->refused.empty());
}

TEST_F(UaStreams, WebSocketRegistersRefreshesAndUnregisters) { register_refresh_unregister(kWs); }

TEST_F(UaStreams, SecureWebSocketRegistersRefreshesAndUnregisters) { register_refresh_unregister(kWss); }

// A call over the link to the baresip answerer through the proxy: its challenge
// answered, the call confirmed and ended by our BYE, every request on the one link.
TEST_F(UaStreams, WebSocketCallToBaresipEndsByOurBye) { call_over(kWs); }

TEST_F(UaStreams, SecureWebSocketCallToBaresipEndsByOurBye) { call_over(kWss); }

void UaStreams::call_over(const Way& way) {
    const AccountId id = add(way, "erinpw");
    ASSERT_TRUE(host_->ua().register_account(id, host_->now()).has_value());
    ASSERT_TRUE(host_->run_until([&] { return count<event::Registered>() > 0; }, 10s)) << journal();
    auto out = OutgoingCall::to("sip:bob@127.0.0.1:25060");
    ASSERT_TRUE(out.has_value());
    const std::string port = std::to_string(host_->local().port + 2);
    const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "m=audio " + port + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    auto placed = host_->ua().call(id, std::move(*out).with_offer(offer), host_->now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    const CallHandle call = *placed;
    ASSERT_TRUE(host_->run_until([&] { return count<event::CallConfirmed>() + count<event::CallEnded>() > 0; }, 12s))
        << journal();
    ASSERT_EQ(count<event::CallConfirmed>(), 1u) << journal();
    ASSERT_TRUE(host_->ua().hangup(call, host_->now()).has_value());
    ASSERT_TRUE(host_->run_until([&] { return count<event::CallEnded>() > 0; }, 12s)) << journal();
    for (const auto& e : host_->events)
        if (auto* ended = e.get_if<event::CallEnded>()) {
            EXPECT_EQ(ended->reason, CallEndReason::LocalHangup);
        }
    EXPECT_EQ(host_->connections_opened, 1u);
    std::size_t byes = 0;
    for (const auto& l : host_->sent) {
        EXPECT_NE(l.find(" | t10"), std::string::npos) << l;
        byes += l.starts_with("BYE ") ? 1 : 0;
    }
    EXPECT_EQ(byes, 1u) << journal();
    for (const auto& f : host_->frames) EXPECT_TRUE(f.masked);
}

// Kamailio stopped by its PID while a UDP account and a TCP account are registered and a
// call is up, then started again with an empty location table: the UDP account binds again
// at its refresh, the TCP account walks its recovery to Registered over a new connection, and
// the call, up across the restart, still ends by our BYE.
TEST_F(UaStreams, KamailioRestartedAccountsBindAgainAndACallAcrossItEndsByBye) {
    const std::string peers = std::string(KELVOR_PEERS_DIR) + "/peers.sh";
    auto peers_do = [&](const char* what) {
        std::string error;
        auto out = interop::run_and_capture({peers, what, run_}, 20s, error);
        EXPECT_TRUE(out.has_value()) << what << ": " << error;
        return out.has_value();
    };
    // The fixture is whole again however the test ends: the baresip answerer's bindings go
    // with the restart, and the later tests call it. Every later test of the run needs these
    // peers, so the restart is given the sum of the script's own bounded waits (stopping four
    // peers, Kamailio, coturn and baresip's registrations: about 75 s) rather than a guess a
    // busy machine exceeds, which would kill it half-way and fail everything after it.
    struct Restore {
        std::function<void()> again;
        ~Restore() { again(); }
    } restore{[&] {
        std::string error;
        (void)interop::run_and_capture({peers, "kamailio-start", run_}, 20s, error);  // when it is still stopped
        auto out = interop::run_and_capture({peers, "start", KELVOR_PEERS_DIR, run_}, 120s, error);
        EXPECT_TRUE(out.has_value()) << "the peers could not be started again: " << error;
    }};

    const AccountId stream = add(kTcp, "erinpw");
    const std::string port = std::to_string(host_->local().port);
    Account udp(Uri::parse("sip:alice@127.0.0.1:25060").value(), Uri::parse("sip:127.0.0.1:25060").value(),
                Uri::parse("sip:alice@127.0.0.1:" + port).value(), loopback(25060), StreamHost::kUdp);
    udp.expires = Duration{60, 0};
    const AccountId plain = host_->ua().add_account(std::move(udp).with_credentials(Credentials("alice", "alicepw")));
    auto registered = [&](AccountId id) {
        std::size_t n = 0;
        for (const auto& e : host_->events)
            if (auto* r = e.get_if<event::Registered>(); r && r->account == id) ++n;
        return n;
    };
    ASSERT_TRUE(host_->ua().register_account(stream, host_->now()).has_value());
    ASSERT_TRUE(host_->ua().register_account(plain, host_->now()).has_value());
    ASSERT_TRUE(host_->run_until([&] { return registered(stream) == 1 && registered(plain) == 1; }, 10s)) << journal();

    auto out = OutgoingCall::to("sip:bob@127.0.0.1:25060");
    ASSERT_TRUE(out.has_value());
    const std::string media = std::to_string(host_->local().port + 2);
    const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "m=audio " + media + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    auto placed = host_->ua().call(plain, std::move(*out).with_offer(offer), host_->now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    const CallHandle call = *placed;
    ASSERT_TRUE(host_->run_until([&] { return count<event::CallConfirmed>() + count<event::CallEnded>() > 0; }, 12s))
        << journal();
    ASSERT_EQ(count<event::CallConfirmed>(), 1u) << journal();

    ASSERT_TRUE(peers_do("kamailio-stop"));
    // The TCP connection is gone with it; the account notices and backs off.
    host_->run_until([] { return false; }, 1s);
    ASSERT_TRUE(peers_do("kamailio-start"));
    EXPECT_EQ(occurrences(bindings(), "Address: "), 0u) << "the restarted Kamailio kept its bindings";

    // From deadline to deadline: the UDP refresh, and the TCP account's retries.
    for (int i = 0; i < 20 && (registered(stream) < 2 || registered(plain) < 2); ++i) {
        host_->jump_until_sent();
        host_->run_until([&] { return registered(stream) >= 2 && registered(plain) >= 2; }, 2s);
    }
    // While the TCP account waits out its back-off the UDP account may refresh more than once.
    EXPECT_GE(registered(plain), 2u) << "the UDP account did not bind again at its refresh\n" << journal();
    // The last jump may have started another refresh of the UDP account: it ends registered.
    host_->run_until([&] { return host_->ua().registration_state(plain) == RegistrationState::Registered; }, 2s);
    EXPECT_EQ(host_->ua().registration_state(plain), RegistrationState::Registered);
    if (registered(stream) < 2 || host_->ua().registration_state(stream) != RegistrationState::Registered) {
        ADD_FAILURE() << "the TCP account did not walk its recovery back to Registered\n" << journal();
    } else {
        EXPECT_EQ(occurrences(bindings(), "Socket: tcp:127.0.0.1:25060"), 1u) << bindings();
        EXPECT_GE(host_->connections_opened, 2u) << "the recovery used no new connection";
    }

    ASSERT_TRUE(host_->ua().hangup(call, host_->now()).has_value());
    ASSERT_TRUE(host_->run_until([&] { return count<event::CallEnded>() > 0; }, 12s)) << journal();
    for (const auto& e : host_->events)
        if (auto* ended = e.get_if<event::CallEnded>()) {
            EXPECT_EQ(ended->reason, CallEndReason::LocalHangup) << journal();
            EXPECT_FALSE(ended->status.has_value() && ended->status->code >= 300) << journal();
        }
    std::size_t byes = 0;
    for (const auto& l : host_->sent) byes += l.starts_with("BYE ") ? 1 : 0;
    EXPECT_EQ(byes, 1u) << journal();
}

// A certificate other than the pinned one: the connection is refused before anything
// is written on it, and the registration waits out its back-off.
TEST_F(UaStreams, TlsWithAnotherCertificateSendsNothingAndIsUnreachable) {
    std::array<std::uint8_t, 32> other{};
    other.fill(0x5a);
    const AccountId id = add(kTls, "erinpw", other);
    ASSERT_TRUE(host_->ua().register_account(id, host_->now()).has_value());
    ASSERT_TRUE(host_->run_until([&] { return count<event::RegistrationFailed>() > 0; }, 5s)) << journal();
    EXPECT_TRUE(host_->sent.empty()) << journal();
    EXPECT_EQ(host_->connections_opened, 0u);
    ASSERT_EQ(host_->refused.size(), 1u) << journal();
    EXPECT_NE(host_->refused[0].find("does not match the pin"), std::string::npos) << host_->refused[0];
    for (const auto& e : host_->events)
        if (auto* f = e.get_if<event::RegistrationFailed>()) {
            EXPECT_EQ(f->reason, RegistrationFailure::Unreachable);
            EXPECT_TRUE(f->retry_in.has_value());
        }
    EXPECT_EQ(host_->ua().registration_state(id), RegistrationState::Retrying);
    EXPECT_EQ(occurrences(bindings(), "Address: "), 0u);
}

}  // namespace
}  // namespace kelvor::ua
