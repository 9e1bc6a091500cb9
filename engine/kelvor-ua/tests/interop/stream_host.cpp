/*
 * Drives a user agent over real sockets: UDP through one socket, and TCP, TLS and WebSocket
 * through connections opened when the agent asks for them. StreamHost runs the loop: read_streams
 * feeds arriving bytes in, flush drains transmits and events, and StreamLinks opens, writes, reads
 * and drops connections by TransportId. Both record what happens in the same StreamJournal. The
 * agent only queues its answers, so input has to be followed by a flush before they reach the
 * wire. Time is the steady clock plus the seconds skipped by jump, and the links read it through
 * the host.
 */
#include "stream_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "loopback_driver.hpp"

namespace kelvor::ua::interop_host {

using namespace std::chrono_literals;

namespace {

// Every wait on a connection is bounded by this much.
constexpr int kConnectMs = 3000;

bool secure(TransportProtocol p) { return p == TransportProtocol::Tls || p == TransportProtocol::Wss; }
// Matters for the journal only: the agent builds the upgrade request and the frames itself, and
// write sends the bytes unchanged.
bool websocket(TransportProtocol p) { return p == TransportProtocol::Ws || p == TransportProtocol::Wss; }

// ERR_get_error removes what it returns, so this empties the queue and a later failure does not
// report old errors. Some failures, such as a timeout, may queue nothing, hence the fallback text.
std::string ssl_errors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "no OpenSSL error queued" : out;
}

UserAgent make_agent() {
    // Fresh for each agent: two runs with the same draws would send the same Call-IDs
    // and branches, and the proxy would take the second run's INVITE for a
    // retransmission of the first's.
    std::array<std::uint8_t, 32> entropy{};
    std::random_device device;
    for (auto& b : entropy) b = static_cast<std::uint8_t>(device());
    EndpointConfig c;
    c.keepalive_interval.reset();
    auto made = UserAgent::create(c, entropy);
    // A host cannot exist without its agent and there is no caller to report to, so the run ends
    // here.
    if (!made) std::abort();
    return std::move(*made);
}

// Reads one client frame back: RFC 6455 section 5.2.
std::optional<SentFrame> read_frame(std::string_view f) {
    if (f.size() < 2) return std::nullopt;
    SentFrame out;
    // Only the low four bits are the opcode; the FIN and reserved bits above them are dropped.
    out.opcode = static_cast<std::uint8_t>(f[0]) & 0x0f;
    out.masked = (static_cast<std::uint8_t>(f[1]) & 0x80) != 0;
    // Lengths up to 125 are stored directly. 126 means that two big-endian bytes follow, and 127
    // means eight.
    std::uint64_t len = static_cast<std::uint8_t>(f[1]) & 0x7f;
    std::size_t at = 2;
    if (len == 126) {
        if (f.size() < 4) return std::nullopt;
        // With f[2] = 0x01 and f[3] = 0x2C this gives 256 + 44 = 300, and the mask or payload
        // starts at byte 4.
        len = static_cast<std::uint64_t>(static_cast<std::uint8_t>(f[2])) << 8 | static_cast<std::uint8_t>(f[3]);
        at = 4;
    } else if (len == 127) {
        if (f.size() < 10) return std::nullopt;
        len = 0;
        for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<std::uint8_t>(f[static_cast<std::size_t>(i)]);
        at = 10;
    }
    std::string_view mask;
    if (out.masked) {
        if (f.size() < at + 4) return std::nullopt;
        mask = f.substr(at, 4);
        at += 4;
    }
    // The bytes must be exactly one frame: a short payload and trailing data are both refused. The
    // size checks above ensure at <= f.size(), so the subtraction cannot wrap.
    if (f.size() - at != len) return std::nullopt;
    out.payload.assign(f.substr(at));
    if (out.masked)
        for (std::size_t i = 0; i < out.payload.size(); ++i) out.payload[i] = static_cast<char>(out.payload[i] ^ mask[i % 4]);
    return out;
}

}  // namespace

// Owns the descriptor and the TLS state, so dropping the map entry closes the connection. ssl
// stays null for plain protocols, and write and read choose their path by that. protocol has no
// default; open_for sets it before calling connect.
struct StreamLinks::Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    TransportProtocol protocol;
    SocketAddr remote;
    ~Connection() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
};

StreamLinks::StreamLinks(UserAgent& ua, std::string trust, std::function<Instant()> clock, StreamJournal& journal)
    : ua_(ua), trust_(std::move(trust)), clock_(std::move(clock)), journal_(journal) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // A trust file that does not load is not fatal here: pinned connections do not need it,
        // and unpinned ones fail in their handshake. Clearing the queue keeps this error out of
        // later messages from ssl_errors.
        if (!trust_.empty() && SSL_CTX_load_verify_locations(ctx, trust_.c_str(), nullptr) != 1) ERR_clear_error();
    }
    tls_ = ctx;
}

StreamLinks::~StreamLinks() {
    // Each connection's SSL object goes before the context it was made from.
    connections_.clear();
    if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

// The UDP socket is reported as bound at once under kUdp, so it needs no TransportWanted. The
// clock lambda captures this, so the host must stay at its address for as long as links_ lives.
StreamHost::StreamHost(interop::UdpSocket udp, std::string trust)
    : udp_(std::move(udp)), ua_(make_agent()), links_(ua_, std::move(trust), [this] { return now(); }, *this) {
    (void)ua_.receive(NetworkInput::Bound{kUdp, udp_.local(), TransportProtocol{TransportProtocol::Udp}, std::nullopt},
                      now());
}

StreamHost::~StreamHost() = default;

Instant StreamHost::now() const {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // Skipped time is added in whole seconds, which leaves the nanosecond part as the clock gave
    // it and needs no carry.
    return Instant{static_cast<std::uint64_t>(ns) / 1'000'000'000 + skipped_,
                   static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) % 1'000'000'000)};
}

// Moves the clock to the next timer without waiting. At 100.4 s with a timer due at 132.2 s the
// gap has 31 whole seconds; the extra one makes the skip 32, so the clock reads 132.4 and the
// timer is due. With no future timer nothing is skipped.
void StreamHost::jump() {
    auto next = ua_.poll_timeout();
    const Instant n = now();
    if (next && *next > n) skipped_ += next->since(n).seconds + 1;
    ua_.handle_timeout(now());
    flush();
}

// Progress is judged by the journal's sent list, so a timer that sends nothing leads to another
// jump. limit stops an agent that stays silent.
void StreamHost::jump_until_sent(int limit) {
    const std::size_t before = sent.size();
    for (int i = 0; i < limit && sent.size() == before; ++i) jump();
}

// limit is measured on the real clock, so jump does not shorten it. The flush comes before done,
// so the predicate sees the newest events, and the check after the loop catches what the last
// round brought in, even with a limit of zero.
bool StreamHost::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        flush();
        if (done()) return true;
        read_streams(20ms);
        if (auto next = ua_.poll_timeout(); next && *next <= now()) ua_.handle_timeout(now());
    }
    flush();
    return done();
}

// SHA-256 over the DER form of the first certificate in the PEM file, the same digest connect
// computes from the peer's certificate, so the result can serve as an identity's pin.
std::optional<std::array<std::uint8_t, 32>> StreamHost::fingerprint(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return std::nullopt;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    unsigned int n = 0;
    const bool ok = X509_digest(cert, EVP_sha256(), out.data(), &n) == 1 && n == out.size();
    X509_free(cert);
    if (!ok) return std::nullopt;
    return out;
}

void StreamJournal::log_sip(std::string_view b, TransportId id) {
    std::string line(interop::first_line(b));
    if (auto at = b.find("\r\nCSeq:"); at != std::string_view::npos) {
        // 7 is the length of "\r\nCSeq:". If no line end follows, find returns npos and substr
        // takes the rest.
        const std::string_view rest = b.substr(at + 7);
        line.append(" | CSeq:").append(rest.substr(0, rest.find("\r\n")));
    }
    line.append(" | t").append(std::to_string(id.value));
    sent.push_back(std::move(line));
    messages.emplace_back(b);
}

void StreamHost::flush() {
    // Opening a connection feeds the agent, which may queue more: go round until quiet.
    for (int round = 0; round < 1000; ++round) {
        bool any = false;
        while (auto t = ua_.poll_transmit()) {
            any = true;
            if (t->transport == kUdp) {
                log_sip(t->payload.bytes(), kUdp);
                (void)interop::send_datagram(udp_.fd(), kUdp, *t);
                if (on_udp_sent) on_udp_sent(*t);
            } else {
                links_.write(*t);
            }
        }
        // Requests are collected while the queue is drained and opened afterwards, because
        // open_for calls back into the agent and can add to the queues being emptied.
        std::vector<event::TransportWanted> wanted;
        while (auto e = ua_.poll_event()) {
            any = true;
            // w points into the event, so it is copied before the event is moved into events.
            if (auto* w = e->get_if<event::TransportWanted>()) wanted.push_back(*w);
            events.push_back(std::move(*e));
        }
        for (const auto& w : wanted) links_.open_for(w);
        // Ends only after a round in which the agent had nothing to say, since the connections
        // opened in one round yield transmits in the next.
        if (!any && wanted.empty()) return;
    }
}

void StreamLinks::open_for(const event::TransportWanted& wanted) {
    auto identities = ua_.stream_identities_wanted(wanted.protocol, wanted.destination);
    // An account that asked for no identity still needs a connection.
    if (identities.empty()) identities.emplace_back();
    for (const StreamIdentity& identity : identities) {
        // A number is used up even if the attempt fails, so a "t" label in the journal never
        // stands for two connections.
        const TransportId id{next_transport_++};
        // The agent learns the id before the attempt, and then hears the outcome under it:
        // flow_unavailable_on after a failure, Bound after success.
        ua_.stream_opening(id, wanted.protocol, wanted.destination, identity);
        auto c = std::make_unique<Connection>();
        c->protocol = wanted.protocol;
        c->remote = wanted.destination;
        if (auto why = connect(*c, wanted.destination, identity)) {
            journal_.refused.push_back("t" + std::to_string(id.value) + ": " + *why);
            ua_.flow_unavailable_on(id, clock_());
            // c goes out of scope here, and its destructor closes whatever connect had already
            // opened. The other identities still get their turn.
            continue;
        }
        // The kernel picks the local port during connect, so the address can only be read now.
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &len);
        ++journal_.connections_opened;
        // Stored before Bound is reported, so that a transmit the agent queues in answer finds its
        // connection in write.
        connections_.insert_or_assign(id, std::move(c));
        (void)ua_.receive(NetworkInput::Bound{id, interop::from_sockaddr(local), wanted.protocol, wanted.destination},
                          clock_());
    }
}

// Returns the reason for a failure, or nothing on success. TCP connect and TLS handshake run on a
// blocking socket with time limits; only a connection that passed every check is made non-blocking
// and handed back for use.
std::optional<std::string> StreamLinks::connect(Connection& c, const SocketAddr& to, const StreamIdentity& identity) {
    const auto addr = interop::to_sockaddr(to);
    if (!addr) return "not an IPv4 address: " + interop::text_of(to);
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return interop::errno_text("socket");
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{kConnectMs / 1000, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return interop::errno_text("connect to " + interop::text_of(to));
    if (secure(c.protocol)) {
        if (!tls_) return "no TLS context";
        c.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
        if (!c.ssl) return "SSL_new: " + ssl_errors();
        SSL_set_fd(c.ssl, c.fd);
        // Sends the server name in the handshake (SNI), with or without a pin. Without a pin the
        // same name must also match the certificate below.
        if (identity.server_name) SSL_set_tlsext_host_name(c.ssl, identity.server_name->c_str());
        if (!identity.pin) {
            // No pin: the chain must lead to the run's certificate and name the server.
            SSL_set_verify(c.ssl, SSL_VERIFY_PEER, nullptr);
            X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl);
            if (identity.server_name) {
                X509_VERIFY_PARAM_set1_host(param, identity.server_name->c_str(), 0);
            } else {
                char ip[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof ip);
                X509_VERIFY_PARAM_set1_ip_asc(param, ip);
            }
        }
        if (SSL_connect(c.ssl) != 1) return "TLS handshake: " + ssl_errors();
        // With a pin the handshake does not enforce the chain, so this comparison is what decides.
        // It runs before Bound is reported, hence before the agent's bytes go over the connection.
        if (identity.pin) {
            // get1 returns a reference of our own, which is why X509_free follows.
            X509* cert = SSL_get1_peer_certificate(c.ssl);
            if (!cert) return "TLS: the server sent no certificate";
            std::array<std::uint8_t, 32> got{};
            unsigned int n = 0;
            const bool ok = X509_digest(cert, EVP_sha256(), got.data(), &n) == 1 && n == got.size();
            X509_free(cert);
            if (!ok || got != *identity.pin) return "TLS: the server's certificate does not match the pin";
        }
    }
    // The host has no client certificates to offer, so an identity that names one is refused, even
    // when the connection itself succeeded.
    if (identity.client_tag) return "no client certificate for tag " + *identity.client_tag;
    // From here on read relies on "would block" to end its loop, and write waits with poll.
    const int flags = ::fcntl(c.fd, F_GETFL, 0);
    ::fcntl(c.fd, F_SETFL, flags | O_NONBLOCK);
    return std::nullopt;
}

void StreamLinks::write(const Transmit& t) {
    const TransportId id = t.transport;
    auto it = connections_.find(id);
    const std::string_view bytes = t.payload.bytes();
    // A transmit can still be queued for a connection that was lost meanwhile; it is recorded and
    // dropped.
    if (it == connections_.end()) {
        journal_.refused.push_back("transmit on t" + std::to_string(id.value) + ", which is not open");
        return;
    }
    Connection& c = *it->second;
    if (websocket(c.protocol)) {
        if (bytes.starts_with("GET ")) {
            journal_.sent.push_back(std::string(interop::first_line(bytes)) + " | t" + std::to_string(id.value));
        } else if (auto f = read_frame(bytes)) {
            // Opcode 1 is a text frame, logged as SIP. Other frames, such as ping or close, appear
            // in frames only.
            if (f->opcode == 1) journal_.log_sip(f->payload, id);
            journal_.frames.push_back(std::move(*f));
        } else {
            journal_.refused.push_back("t" + std::to_string(id.value) + ": a transmit that is not one whole frame");
        }
    } else {
        // A transmit that starts with a line break is sent but not logged, so it does not count as
        // a SIP message in sent.
        if (!bytes.starts_with("\r\n")) journal_.log_sip(bytes, id);
    }
    std::size_t done = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectMs);
    while (done < bytes.size() && std::chrono::steady_clock::now() < until) {
        ssize_t n;
        if (c.ssl) {
            // When OpenSSL asks for a retry, done has not moved, so the next call repeats the same
            // pointer and length, as SSL_write requires.
            const int w = SSL_write(c.ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (w <= 0) {
                const int e = SSL_get_error(c.ssl, w);
                if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                    // TLS may need to read before it can write, so poll waits for the direction
                    // OpenSSL named, 20 ms at a time, within the overall limit.
                    pollfd p{c.fd, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
                    ::poll(&p, 1, 20);
                    continue;
                }
                journal_.refused.push_back("t" + std::to_string(id.value) + ": SSL_write: " + ssl_errors());
                // lost destroys the connection that c refers to, so nothing may touch c
                // afterwards.
                return lost(id, false);
            }
            n = w;
        } else {
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE and could end the test process.
            n = ::send(c.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    pollfd p{c.fd, POLLOUT, 0};
                    ::poll(&p, 1, 20);
                    continue;
                }
                journal_.refused.push_back(interop::errno_text("send on t" + std::to_string(id.value)));
                return lost(id, false);
            }
        }
        done += static_cast<std::size_t>(n);
    }
}

// The entry is erased before the agent is told, so the id is already closed when the agent reacts.
// Closed stands for an end by the peer, Lost with Reset for a failure.
void StreamLinks::lost(TransportId id, bool closed) {
    journal_.refused.push_back("t" + std::to_string(id.value) + (closed ? " closed by the peer" : " lost"));
    connections_.erase(id);
    if (closed) (void)ua_.receive(NetworkInput::Closed{id}, clock_());
    else (void)ua_.receive(NetworkInput::Lost{id, TransportFailure::Reset}, clock_());
}

// Returns a copy, so the map may change while read_streams works through the list.
std::vector<std::pair<int, TransportId>> StreamLinks::descriptors() const {
    std::vector<std::pair<int, TransportId>> out;
    for (const auto& [id, c] : connections_) out.emplace_back(c->fd, id);
    return out;
}

void StreamHost::read_streams(std::chrono::milliseconds wait) {
    // fds and ids run in parallel, with the UDP socket at index 0 and the connections from 1.
    std::vector<pollfd> fds{{udp_.fd(), POLLIN, 0}};
    std::vector<TransportId> ids{kUdp};
    for (const auto& [fd, id] : links_.descriptors()) {
        fds.push_back({fd, POLLIN, 0});
        ids.push_back(id);
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return;
    if (fds[0].revents & POLLIN) {
        while (auto d = udp_.receive()) {
            const std::string_view bytes(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
            (void)ua_.receive(NetworkInput::Datagram{d->from, udp_.local(), kUdp, bytes}, now());
            flush();
        }
    }
    // The flushes above may have dropped connections from this snapshot; read looks each id up
    // again and ignores missing ones. Any revents bit counts, so a hang-up or error is noticed by
    // reading too.
    for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents) links_.read(ids[i], [this] { flush(); });
}

void StreamLinks::read(TransportId id, const std::function<void()>& after) {
    // Bounded: a peer that never stops sending cannot hold the loop.
    for (int reads = 0; reads < 64; ++reads) {
        // Looked up anew on each pass, because after() runs a flush that can erase this
        // connection.
        auto it = connections_.find(id);
        if (it == connections_.end()) break;
        Connection& c = *it->second;
        char buf[16384];
        ssize_t n;
        if (c.ssl) {
            // OpenSSL may hold decrypted bytes that poll cannot see, so reading goes on until it
            // reports WANT_READ, within a cap of 64 * 16384 bytes = 1 MiB per call.
            const int r = SSL_read(c.ssl, buf, sizeof buf);
            if (r <= 0) {
                const int e = SSL_get_error(c.ssl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
                lost(id, e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL);
                break;
            }
            n = r;
        } else {
            n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Zero is an orderly close by the peer, a negative result an error; lost reports them
            // to the agent differently.
            if (n <= 0) {
                lost(id, n == 0);
                break;
            }
        }
        const std::string_view bytes(buf, static_cast<std::size_t>(n));
        // The upgrade response is only noted here; its bytes still go to the agent, which handles
        // the WebSocket handshake.
        if (websocket(c.protocol) && bytes.starts_with("HTTP/")) journal_.http_in.emplace_back(interop::first_line(bytes));
        (void)ua_.receive(NetworkInput::Stream{id, bytes}, clock_());
        after();
    }
}

}  // namespace kelvor::ua::interop_host
