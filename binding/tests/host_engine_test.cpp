// The engine host over the real engine on loopback: a request queued from another thread
// leaves on the loop's next turn, closing ends the loop at once, and a destination the
// socket cannot reach fails the call now rather than at its time-out; a TLS server whose
// certificate is refused fails the registration with a retry while the link backs off. A
// far end whose Contact names a host (served by the fake DNS) gets the call's ACK and BYE
// where that name leads, over the protocol its NAPTR names, a name that leads nowhere
// ends the call without sending anything to where the INVITE went, and a BYE or re-INVITE
// made while the name's answer is late leaves once when it comes.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/stack/dns.hpp"
#include "binding/stack/udp_socket.hpp"
#include "binding/tests/fake_dns.hpp"
#include "binding/tests/tls_peer.hpp"

namespace host_engine_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A datagram on `listener` within `limit`.
std::optional<Kelvor::UDPSocket::Datagram> awaitDatagram(Kelvor::UDPSocket& listener, std::chrono::milliseconds limit) {
    pollfd p{listener.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    return listener.receive(65536);
}

struct Loopback {
    Loopback() {
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        stack = KelvorStack::create(o);
        KelvorStack::AccountOptions a;
        a.aor = "sip:alice@127.0.0.1";
        a.registrar = "sip:" + listener.localAddress();
        a.registrarAddress = listener.localAddress();
        account = stack->addAccount(a);
    }
    ~Loopback() { stack->close(); }

    Kelvor::UDPSocket listener{"127.0.0.1", 0};
    std::shared_ptr<KelvorStack> stack;
    std::shared_ptr<Kelvor::Account> account;
};

TEST(HostLoop, ARegistrationQueuedOffTheLoopLeavesOnItsNextTurnAndCloseEndsTheLoop) {
    Loopback host;
    // The stack derives its Contact from the address it advertises toward the registrar.
    EXPECT_EQ(host.account->contact(), "sip:alice@" + host.stack->bindAddress());
    const auto asked = Clock::now();
    host.account->registerBinding();
    const auto request = awaitDatagram(host.listener, 2s);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->data.starts_with("REGISTER sip:127.0.0.1:")) << request->data;
    EXPECT_EQ(request->from, host.stack->bindAddress());
    RecordProperty("register_left_after_ms", static_cast<int>(waited.count()));
    // The command wakes the loop: it does not wait for a turn (a bound loose enough for a
    // loaded machine; the next test asks for the typical case).
    EXPECT_LT(waited, 400ms);

    const auto closing = Clock::now();
    host.stack->close();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closing);
    RecordProperty("close_took_ms", static_cast<int>(took.count()));
    EXPECT_LT(took, 1s);  // the loop ended within its turn, not at the 5 s give-up
    auto events = host.stack->events();
    EXPECT_FALSE(events.next(0ms));
    EXPECT_TRUE(events.ended());
    host.stack->close();  // a second close does nothing
}

// Real time, since what is measured is how long the loop sleeps: each INVITE placed from
// this thread leaves as soon as the engine has it, not at the loop's next turn; the median
// of nine stays far below a turn's 50 ms (it was about half of it).
TEST(HostLoop, InvitesPlacedOffTheLoopLeaveAtOnce) {
    Loopback host;
    std::vector<std::shared_ptr<Kelvor::Call>> calls;
    std::vector<std::chrono::microseconds> waits;
    for (int i = 0; i < 9; ++i) {
        KelvorStack::PlaceOptions p;
        p.target = "sip:bob" + std::to_string(i) + "@" + host.listener.localAddress();
        p.destination = host.listener.localAddress();
        const auto asked = Clock::now();
        calls.push_back(host.stack->placeCall(host.account, p));
        std::optional<Kelvor::UDPSocket::Datagram> invite;
        while (auto d = awaitDatagram(host.listener, 2s)) {
            if (d->data.starts_with("INVITE ")) {
                invite = d;
                break;
            }
        }
        ASSERT_TRUE(invite) << "INVITE " << i << " never left";
        waits.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked));
    }
    std::sort(waits.begin(), waits.end());
    RecordProperty("invite_left_after_us_p50", static_cast<int>(waits[4].count()));
    EXPECT_LT(waits[4], 10ms);
    for (auto& call : calls) call->close();
}

TEST(HostLoop, AnIPv6DestinationOnAnIPv4SocketFailsTheCallAtOnce) {
    Loopback host;
    auto events = host.stack->events();
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@[::1]:5999";
    p.destination = "[::1]:5999";
    auto call = host.stack->placeCall(host.account, p);
    auto callEvents = call->events();
    std::optional<KelvorEvent> ended;
    const auto until = Clock::now() + 5s;
    while (!ended && Clock::now() < until) {
        if (auto e = callEvents.next(100ms); e && e->kind == KelvorEventKind::callEnded) ended = e;
    }
    ASSERT_TRUE(ended) << "the INVITE waited for its time-out";
    EXPECT_TRUE(call->ended());
    call->close();
    EXPECT_EQ(host.stack->callCount(), 0u);
}

// The main TLS link is refused by its trust: the stack keeps the refusal, the account's
// REGISTER fails at once with a retry (no REGISTER can have left: no handshake completed),
// and the link is tried again after 1 and 2 more seconds with no new registration event.
// Trust that holds leaves no refusal behind.
TEST(HostLoop, ARefusedTlsLinkFailsTheRegistrationAndKeepsWhyWhileItBacksOff) {
    const tls_peer::Certificate certificate("IP:127.0.0.1", 0, 86400);
    std::string wrongPin = certificate.fingerprint();
    wrongPin.back() = wrongPin.back() == '0' ? '1' : '0';
    const struct {
        const char* name;
        std::optional<std::string> serverName;
        TLSTrust trust;
        std::optional<KelvorTlsFailure> refused;
    } rows[] = {
        {"the platform's roots", std::nullopt, TLSTrust::platform(), KelvorTlsFailure::untrusted},
        {"the authority, for another name", "wrong.example", TLSTrust::onlyAuthority(certificate.der()),
         KelvorTlsFailure::nameMismatch},
        {"a wrong pin", std::nullopt, TLSTrust::pinned(wrongPin), KelvorTlsFailure::untrusted},
        {"the right pin", std::nullopt, TLSTrust::pinned(certificate.fingerprint()), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tls_peer::TlsServer server(certificate);
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.signalling = KelvorTransport::tls;
        o.signallingServer = server.address();
        o.tlsServerName = row.serverName;
        o.tlsTrust = row.trust;
        auto stack = KelvorStack::create(o);
        EXPECT_EQ(stack->connected(), !row.refused);
        const auto refusal = stack->linkRefusal();
        if (!row.refused) {
            EXPECT_FALSE(refusal) << refusal->detail;
            stack->close();
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->tls, *row.refused) << refusal->detail;
        EXPECT_FALSE(refusal->detail.empty());

        auto events = stack->events();
        KelvorStack::AccountOptions a;
        a.aor = "sip:alice@127.0.0.1";
        a.registrar = "sip:" + server.address();
        a.registrarAddress = server.address();
        auto account = stack->addAccount(a);
        const auto asked = Clock::now();
        account->registerBinding();
        // The first row watches the back-off too; the others only the failure.
        const bool watchBackOff = &row == &rows[0];
        std::vector<RegistrationEventData> registrations;
        std::optional<Clock::time_point> failedAt;
        while (Clock::now() < asked + (watchBackOff ? 3500ms : 1000ms)) {
            auto e = events.next(50ms);
            if (!e || e->kind != KelvorEventKind::registrationChanged || !e->registrationData) continue;
            registrations.push_back(*e->registrationData);
            if (!failedAt) failedAt = Clock::now();
        }
        ASSERT_EQ(registrations.size(), 1u);
        EXPECT_EQ(registrations[0].state, KelvorRegistrationState::retrying);
        EXPECT_EQ(registrations[0].failure, static_cast<std::uint32_t>(KelvorRegistrationFailure::unreachable));
        EXPECT_EQ(registrations[0].statusCode, 0u);
        EXPECT_GE(registrations[0].retryInMs, 30000u);
        EXPECT_LT(*failedAt - asked, 1s);
        EXPECT_EQ(account->registrationState(), KelvorRegistrationState::retrying);
        EXPECT_TRUE(account->wantsRegistration());
        // The first try at creation, then one a second later and one two seconds after that.
        if (watchBackOff) {
            EXPECT_GE(server.accepted(), 2);
            EXPECT_LE(server.accepted(), 3);
        }
        EXPECT_EQ(server.handshakes(), 0);
        EXPECT_EQ(stack->linkRefusal().value_or(SignallingRefusal{}).tls, *row.refused);
        stack->close();
    }
}

// ---- a far end whose Contact names a host

// The value of the first `name` field of a message, without the name; empty when none.
std::string fieldOf(const std::string& message, const std::string& name) {
    const auto at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 4;
    return message.substr(from, message.find("\r\n", from) - from);
}

// The far end's 200 to `request`; to an INVITE with `contact` and an answer to its offer.
std::string okTo(const std::string& request, const std::string& contact = {}) {
    const std::string to = fieldOf(request, "To");
    std::string ok = "SIP/2.0 200 OK\r\nVia: " + fieldOf(request, "Via") + "\r\nFrom: " + fieldOf(request, "From") +
                     "\r\nTo: " + to + (to.find(";tag=") == std::string::npos ? ";tag=far" : "") + "\r\nCall-ID: " +
                     fieldOf(request, "Call-ID") + "\r\nCSeq: " + fieldOf(request, "CSeq") + "\r\n";
    if (contact.empty()) return ok + "Content-Length: 0\r\n\r\n";
    const std::string sdp =
        "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 40100 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
    return ok + "Contact: " + contact + "\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string methodOf(const std::string& request) { return request.substr(0, request.find(' ')); }

// Each request that reaches `socket` within `limit`, a BYE answered 200 as it comes.
std::vector<std::string> requestsAt(Kelvor::UDPSocket& socket, std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        auto d = awaitDatagram(socket, std::max(left, 1ms));
        if (!d || d->data.starts_with("SIP/2.0 ")) continue;
        if (d->data.starts_with("BYE ")) socket.send(bytesOf(okTo(d->data)), d->from);
        out.push_back(methodOf(d->data));
    }
    return out;
}

// The methods of the requests on a stream, read until `count` came or `limit` passed; a BYE
// is answered 200 on the stream.
std::vector<std::string> requestsOn(int stream, std::size_t count, std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    std::string buffered;
    const auto until = Clock::now() + limit;
    while (out.size() < count && Clock::now() < until) {
        pollfd p{stream, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        char chunk[4096];
        const ssize_t n = ::recv(stream, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffered.append(chunk, static_cast<std::size_t>(n));
        // Each request here carries Content-Length: 0, so it ends at its blank line.
        for (auto end = buffered.find("\r\n\r\n"); end != std::string::npos; end = buffered.find("\r\n\r\n")) {
            const std::string request = buffered.substr(0, end + 4);
            buffered.erase(0, end + 4);
            if (request.starts_with("BYE ")) {
                const std::string ok = okTo(request);
                (void)::send(stream, ok.data(), ok.size(), MSG_NOSIGNAL);
            }
            out.push_back(methodOf(request));
        }
    }
    return out;
}

// A call placed to the far end's INVITE socket, answered 200 with `contact`.
struct NamedFarEnd {
    explicit NamedFarEnd(const fake_dns::Responder& dns) {
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.resolver = KelvorDns::servers(dns.address());
        stack = KelvorStack::create(o);
        KelvorStack::AccountOptions a;
        a.aor = "sip:alice@127.0.0.1";
        a.registrar = "sip:" + invited.localAddress();
        a.registrarAddress = invited.localAddress();
        account = stack->addAccount(a);
    }
    ~NamedFarEnd() { stack->close(); }

    // Places the call, answers it with `contact` and gives the time the 200 left.
    Clock::time_point answer(const std::string& contact) {
        KelvorStack::PlaceOptions p;
        p.target = "sip:bob@" + invited.localAddress();
        p.destination = invited.localAddress();
        call = stack->placeCall(account, p);
        std::optional<Kelvor::UDPSocket::Datagram> invite;
        while (auto d = awaitDatagram(invited, 3s)) {
            if (d->data.starts_with("INVITE ")) {
                invite = d;
                break;
            }
        }
        EXPECT_TRUE(invite) << "no INVITE came";
        if (!invite) return Clock::now();
        EXPECT_TRUE(invited.send(bytesOf(okTo(invite->data, contact)), invite->from));
        return Clock::now();
    }

    Kelvor::UDPSocket invited{"127.0.0.1", 0};
    std::shared_ptr<KelvorStack> stack;
    std::shared_ptr<Kelvor::Account> account;
    std::shared_ptr<Kelvor::Call> call;
};

TEST(HostLocating, TheCallsRequestsGoWhereTheContactsNameLeadsOverTheProtocolItsNaptrNames) {
    Kelvor::UDPSocket named{"127.0.0.1", 0};
    const tls_peer::Listener stream;
    const std::string port = std::to_string(named.port());
    fake_dns::Responder dns(KELVOR_FAKE_DNS,
                            {"A ok.example.test 127.0.0.1",
                             "NAPTR tcp.example.test 20 10 S SIP+D2U _sip._udp.udp.example.test",
                             "NAPTR tcp.example.test 10 10 S SIP+D2T _sip._tcp.tcp.example.test",
                             "SRV _sip._tcp.tcp.example.test 10 0 " + std::to_string(stream.port) + " ok.example.test",
                             "SRV _sip._udp.udp.example.test 10 0 " + port + " ok.example.test"});
    ASSERT_NE(dns.port(), 0) << "the fake DNS responder did not start";
    const struct {
        const char* name;
        std::string contact;
        bool overTcp;
    } rows[] = {
        {"a name with a port of its own", "<sip:bob@ok.example.test:" + port + ">", false},
        {"NAPTR first: its TCP record leads to a TCP SRV", "<sip:bob@tcp.example.test>", true},
        {"no NAPTR: UDP's SRV", "<sip:bob@udp.example.test>", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NamedFarEnd far(dns);
        const auto answered = far.answer(row.contact);
        std::vector<std::string> arrived;
        int linked = -1;
        if (row.overTcp) {
            linked = stream.accept(3s);
            ASSERT_GE(linked, 0) << "no TCP connection to where the NAPTR led";
            arrived = requestsOn(linked, 1, 3s);
        } else {
            arrived = requestsAt(named, 1s);
        }
        ASSERT_EQ(arrived, std::vector<std::string>{"ACK"});
        RecordProperty(std::string("ack_after_ms_") + (row.overTcp ? "tcp" : "udp"),
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - answered)
                                            .count()));
        far.call->hangup();
        EXPECT_EQ(row.overTcp ? requestsOn(linked, 1, 3s) : requestsAt(named, 1s), std::vector<std::string>{"BYE"});
        // Nothing of the call went back to where the INVITE went.
        EXPECT_EQ(requestsAt(far.invited, 300ms), std::vector<std::string>{});
        if (linked >= 0) ::close(linked);
    }
}

TEST(HostLocating, ANameThatLeadsNowhereEndsTheCallAndNothingGoesWhereTheInviteWent) {
    fake_dns::Responder dns(KELVOR_FAKE_DNS);
    ASSERT_NE(dns.port(), 0) << "the fake DNS responder did not start";
    NamedFarEnd far(dns);
    const auto answered = far.answer("<sip:bob@nowhere.example.test:5999>");
    ASSERT_TRUE(far.call);
    std::optional<KelvorEvent> ended;
    auto callEvents = far.call->events();
    while (!ended && Clock::now() < answered + 5s) {
        if (auto e = callEvents.next(50ms); e && e->kind == KelvorEventKind::callEnded) ended = e;
    }
    ASSERT_TRUE(ended) << "the call did not end";
    ASSERT_TRUE(ended->callData);
    EXPECT_EQ(ended->callData->endReason, KelvorCallEndReason::unreachable);
    EXPECT_LT(Clock::now() - answered, 2s);  // the NXDOMAIN ended it, not a time-out
    EXPECT_EQ(requestsAt(far.invited, 300ms), std::vector<std::string>{});
}

// The user hangs up, or holds, while the name the far end's Contact gives is still being
// looked up (its name server answers 1.5 s late, for A and for AAAA): the request waits for
// the answer and then leaves once, to where the name leads, and is answered at once. A
// retransmission would be the engine's, T1 (0.5 s) after the copy that left, and later on a
// loaded machine, never sooner: a copy within a quarter of that is one too many. The
// re-INVITE's 200 is acknowledged once.
TEST(HostLocating, ARequestMadeWhileTheContactsNameIsLookedUpLeavesOnceTheAnswerComes) {
    Kelvor::UDPSocket named{"127.0.0.1", 0};
    fake_dns::Responder dns(KELVOR_FAKE_DNS, {"A held.example.test 127.0.0.1", "HOLD held.example.test 1500"});
    ASSERT_NE(dns.port(), 0) << "the fake DNS responder did not start";
    const std::string contact = "<sip:bob@held.example.test:" + std::to_string(named.port()) + ">";
    const struct {
        const char* name;
        const char* method;
        bool hold;
    } rows[] = {{"a hang-up", "BYE", false}, {"a hold", "INVITE", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NamedFarEnd far(dns);
        far.answer(contact);
        ASSERT_TRUE(far.call);
        // The 200 is in once the call is up; the look-up it asked for is under way.
        auto callEvents = far.call->events();
        for (const auto until = Clock::now() + 5s;
             far.call->state() != std::optional(KelvorCallState::confirmed) && Clock::now() < until;)
            (void)callEvents.next(20ms);
        ASSERT_EQ(far.call->state(), std::optional(KelvorCallState::confirmed));
        if (row.hold) far.call->hold();
        else far.call->hangup();
        // What reaches the named socket until the request has been there for 1 s, each
        // request answered 200 as it comes (a re-INVITE with an answer to its offer).
        std::vector<Clock::time_point> copies;
        std::vector<std::string> acks;
        for (const auto until = Clock::now() + 15s;
             Clock::now() < until && (copies.empty() || Clock::now() < copies.front() + 1s);) {
            auto d = awaitDatagram(named, 50ms);
            if (!d || d->data.starts_with("SIP/2.0 ")) continue;
            const std::string method = methodOf(d->data);
            if (method == "ACK") acks.push_back(fieldOf(d->data, "CSeq"));
            if (method != row.method) continue;
            copies.push_back(Clock::now());
            named.send(bytesOf(okTo(d->data, row.hold ? contact : std::string())), d->from);
        }
        ASSERT_FALSE(copies.empty()) << "the " << row.method << " never left";
        RecordProperty(std::string("copies_") + row.method, static_cast<int>(copies.size()));
        for (std::size_t i = 1; i < copies.size(); ++i) {
            EXPECT_GE(copies[i] - copies.front(), 125ms)
                << "copy " << i + 1 << " of the " << row.method << " came "
                << std::chrono::duration_cast<std::chrono::microseconds>(copies[i] - copies.front()).count()
                << " us after the first";
        }
        // The call's own ACK, and for a hold the re-INVITE's, each once.
        const std::vector<std::string> once = row.hold ? std::vector<std::string>{"1 ACK", "2 ACK"}
                                                       : std::vector<std::string>{"1 ACK"};
        EXPECT_EQ(acks, once);
        // Nothing of the call went back to where the INVITE went.
        EXPECT_EQ(requestsAt(far.invited, 100ms), std::vector<std::string>{});
    }
}

}  // namespace host_engine_test
