// Handshakes between our connection and OpenSSL's s_server / s_client on
// 127.0.0.1, through a relay of ours that can drop datagrams. Every wait is
// bounded; the OpenSSL process is stopped by its PID.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "../support.hpp"
#include "peer_process.hpp"
#include "sipp_process.hpp"

namespace kelvor::dtls::interop {
namespace {

using Clock = std::chrono::steady_clock;
using test::Random;

// A loopback UDP socket on a port the kernel picks. It is non-blocking, so receive() returns at
// once and the loops that drain it end; port stays 0 if any setup step failed.
struct Socket {
    int fd = -1;
    std::uint16_t port = 0;
    Socket() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // sin_port is still zero here, which asks the kernel for a free port; getsockname then
        // writes the chosen one back into the same struct.
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    void send_to(std::uint16_t to, View d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One datagram and its source port, or nothing waiting.
    std::optional<std::pair<Bytes, std::uint16_t>> receive() const {
        // Larger than any UDP payload over IPv4, so a datagram is not cut short.
        Bytes buf(65536);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
        // Any error counts as nothing waiting, not just an empty queue. A datagram of zero length
        // gives n == 0 and comes back as empty Bytes, not as nullopt.
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return std::pair{std::move(buf), ntohs(a.sin_port)};
    }
};

// A port for s_server to bind: picked where no socket bound to port 0 can take it meanwhile
// (0 when none is free, and s_server then fails to start).
std::uint16_t free_port() { return ::kelvor::interop::free_udp_port().value_or(0); }

// Sits between our socket and OpenSSL's; learns OpenSSL's port from its first datagram
// when OpenSSL is the client.
struct Relay {
    Socket sock;
    std::uint16_t ours = 0;
    std::uint16_t theirs = 0;  // 0 until known
    // Datagrams still to be swallowed in each direction. They count down from the first one seen,
    // so 1 loses just the opening datagram and lets its resend through.
    int drop_from_us = 0, drop_from_them = 0;

    // Drains the socket and forwards by source port: what comes from `ours` goes to `theirs`, and
    // any other sender is taken for OpenSSL. It does not wait, so drive() has to call it again and
    // again.
    void pump() {
        while (auto d = sock.receive()) {
            if (d->second == ours) {
                if (drop_from_us > 0) {
                    --drop_from_us;
                    continue;
                }
                // With OpenSSL's port still unknown there is nowhere to forward to, and our
                // datagram is discarded. A test where we speak first must therefore set `theirs`
                // beforehand.
                if (theirs != 0) sock.send_to(theirs, d->first);
            } else {
                // Learned before the drop check, so even a first datagram that gets dropped tells
                // us the port.
                if (theirs == 0) theirs = d->second;
                if (drop_from_them > 0) {
                    --drop_from_them;
                    continue;
                }
                sock.send_to(ours, d->first);
            }
        }
    }
};

// Maps the DTLS-SRTP profile number to the name that OpenSSL's -use_srtp option takes; an unlisted
// number gives an empty string.
const char* profile_name(std::uint16_t p) {
    switch (p) {
        case 1: return "SRTP_AES128_CM_SHA1_80";
        case 2: return "SRTP_AES128_CM_SHA1_32";
        case 7: return "SRTP_AEAD_AES_128_GCM";
        case 8: return "SRTP_AEAD_AES_256_GCM";
    }
    return "";
}

// Bytes to export: a key and a salt for each direction. Profile 1 has 16-byte keys and 14-byte
// salts, so 2 * 16 + 2 * 14 = 60; profile 8 gives 2 * 32 + 2 * 12 = 88. The lookup result is used
// unchecked, so p must be a profile that profile_lengths knows.
std::size_t export_length(std::uint16_t p) {
    auto l = profile_lengths(p);
    return 2 * l->key + 2 * l->salt;
}

// Two upper-case digits per byte, high half first (0x5E gives "5E"), the same form that
// keying_material() returns, so both can be compared as strings.
std::string hex(View v) {
    static constexpr char k[] = "0123456789ABCDEF";
    std::string s;
    for (auto b : v) {
        s += k[b >> 4];
        s += k[b & 15];
    }
    return s;
}

// Finds the exported secret in OpenSSL's log, or gives nullopt while that line has not been
// printed. drive() polls with this, and the tests then compare the value.
std::optional<std::string> keying_material(const std::string& log) {
    const auto at = log.find("Keying material: ");
    if (at == std::string::npos) return std::nullopt;
    // 17 is the length of the search text, so reading starts at the first digit and stops at the
    // first character that is not a hex digit, such as the line end.
    std::string h;
    for (std::size_t i = at + 17; i < log.size() && std::isxdigit(static_cast<unsigned char>(log[i])); ++i)
        h += static_cast<char>(std::toupper(static_cast<unsigned char>(log[i])));
    return h;
}

class OpensslPeer : public ::testing::Test {
protected:
    // Shared by the whole suite, so the certificate is made once. `ready` turns true only after
    // every setup step has succeeded.
    static inline std::string dir;
    static inline Bytes peer_der;
    static inline bool ready = false;

    static void SetUpTestSuite() {
        if (::access("/usr/bin/openssl", X_OK) != 0) return;
        char pattern[] = "/tmp/kelvor-dtls-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        dir = pattern;
        const auto ms = std::chrono::milliseconds(20000);
        // The && chain stops at the first failure, so the DER conversion runs only once the
        // certificate exists.
        ready = run_tool({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "/peer.key", "-out",
                          dir + "/peer.crt", "-subj", "/CN=openssl-peer", "-days", "2"},
                         dir + "/req.log", ms) &&
                run_tool({"/usr/bin/openssl", "x509", "-in", dir + "/peer.crt", "-outform", "DER", "-out",
                          dir + "/peer.der"},
                         dir + "/x509.log", ms);
        const std::string der = read_file(dir + "/peer.der");
        // Kept in DER form because a certificate fingerprint is a digest over exactly these bytes;
        // make() computes it from here.
        peer_der.assign(der.begin(), der.end());
        ready = ready && !peer_der.empty() && ::mkfifo((dir + "/stdin.fifo").c_str(), 0600) == 0;
    }
    static void TearDownTestSuite() {
        // dir is empty when setup returned before creating it, and then nothing may be removed.
        // The error_code overload keeps a failed removal from throwing.
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running, so the tests can rely on
        // the files in dir.
        if (!ready) GTEST_SKIP() << "openssl is not available to make a peer certificate";
    }

    // Both keys and failure stay empty when our end did not settle within the limit.
    struct Outcome {
        std::optional<SrtpKeying> keys;
        std::optional<Failure> failure;
        std::string peer_log;
    };

    // Runs our connection against the started OpenSSL process until our end settles
    // and OpenSSL has printed its keying material (or exited), within `limit`.
    static Outcome drive(Connection& conn, Socket& us, Relay& relay, PeerProcess& peer, bool expect_keys,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
        Outcome out;
        const auto start = Clock::now();
        const auto stop_at = start + limit;
        // Connection time is the time elapsed since drive() began, counted from Instant{}. The
        // client tests call conn.start(Instant{}) just before, so timers set there are on the same
        // scale.
        auto now_instant = [&] {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            return Instant{}.plus_nanos(static_cast<std::uint64_t>(ns));
        };
        // Four address bytes, then the port with its high byte first: port 40000 (0x9C40) ends in
        // 156, 64. It names the relay, since that is where our datagrams come from.
        const std::array<std::uint8_t, 6> source{127, 0, 0, 1, static_cast<std::uint8_t>(relay.sock.port >> 8),
                                                 static_cast<std::uint8_t>(relay.sock.port)};
        bool settled = false;
        while (Clock::now() < stop_at) {
            while (auto d = conn.poll_transmit()) us.send_to(relay.sock.port, *d);
            while (auto e = conn.poll_event()) {
                if (auto* c = std::get_if<event::Connected>(&*e)) out.keys = std::move(c->keying), settled = true;
                if (auto* f = std::get_if<event::Failed>(&*e)) out.failure = f->failure, settled = true;
            }
            out.peer_log = peer.output();
            // Our end may finish before OpenSSL has written its log, so a settled connection is
            // not enough when keys are expected: the loop goes on until the material shows up or
            // the process has exited.
            if (settled && (!expect_keys || keying_material(out.peer_log) || peer.poll_exit())) {
                if (!expect_keys) {
                    // Give OpenSSL a moment to read our alert and log it.
                    for (int i = 0; i < 50 && out.peer_log.find("alert") == std::string::npos; ++i) {
                        // Whatever we had to send went to the relay at the top of this pass and
                        // still waits in its socket, so the alert reaches OpenSSL only if the
                        // relay is pumped here. The wait is at most 50 * 20 ms, one second.
                        relay.pump();
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        out.peer_log = peer.output();
                    }
                }
                break;
            }
            // Wakes early when a datagram arrives; otherwise 20 ms passes at most, so timers and
            // OpenSSL's log are still looked at on a quiet line.
            pollfd fds[2] = {{us.fd, POLLIN, 0}, {relay.sock.fd, POLLIN, 0}};
            (void)::poll(fds, 2, 20);
            relay.pump();
            while (auto d = us.receive()) conn.handle_datagram(d->first, source, now_instant());
            // Without this step a lost flight of ours would not be resent, and the tests that drop
            // one would run into the limit.
            if (auto t = conn.poll_timeout(); t && now_instant() >= *t) conn.handle_timeout(now_instant());
        }
        return out;
    }

    Connection make(Role role, std::uint16_t profile, Random& random, const x509::Certificate::Identity& id,
                    std::optional<Fingerprint> expected = {}) {
        // By default we expect OpenSSL's own certificate; a test passes another fingerprint to
        // provoke a mismatch.
        const Fingerprint fp = expected.value_or(Fingerprint{HashFunction::Sha256, digest(HashFunction::Sha256, peer_der)});
        Config c(role, id.key, id.certificate.der, {fp});
        // Offering a single profile leaves nothing to negotiate, so a completed handshake must
        // have used the one under test.
        c.srtp_profiles = {profile};
        auto s = Settings::from_config(std::move(c));
        return role == Role::Client ? *Connection::client(std::move(*s), random.source)
                                    : *Connection::server(std::move(*s), random.source);
    }

    // "-verify" makes s_server ask for our certificate, and "-naccept 1" ends it after one
    // connection. The exporter label and length ask for the same bytes that exported() rebuilds on
    // our side.
    std::unique_ptr<PeerProcess> start_server(std::uint16_t port, std::uint16_t profile) {
        std::string error;
        auto p = PeerProcess::start(
            {"/usr/bin/openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
             dir + "/peer.crt", "-key", dir + "/peer.key", "-verify", "1", "-use_srtp", profile_name(profile),
             "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", std::to_string(export_length(profile)),
             "-naccept", "1"},
            dir + "/stdin.fifo", dir + "/server.log", error);
        if (!p) return nullptr;
        // Waits up to 100 * 20 ms for the port to be bound, because a ClientHello sent earlier
        // would be lost. On nullptr the PeerProcess is destroyed, which stops the child.
        for (int i = 0; i < 100 && !udp_port_bound(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return udp_port_bound(port) ? std::move(p) : nullptr;
    }

    // s_client connects to the relay from a port of its own choosing, which the relay learns from
    // the first datagram. Its stdin is /dev/null, so it can exit soon after the handshake; drive()
    // accepts that as an end too.
    std::unique_ptr<PeerProcess> start_client(std::uint16_t relay_port, std::uint16_t profile) {
        std::string error;
        return PeerProcess::start(
            {"/usr/bin/openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(relay_port),
             "-bind", "127.0.0.1:0", "-cert", dir + "/peer.crt", "-key", dir + "/peer.key", "-use_srtp",
             profile_name(profile), "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen",
             std::to_string(export_length(profile))},
            "", dir + "/client.log", error);
    }

    // Joins client key, server key, client salt and server salt, the order in which DTLS-SRTP cuts
    // up the exporter output, so the result can be compared with OpenSSL's whole string.
    static std::string exported(const SrtpKeying& k) {
        return hex(k.keys.client_write_master_key.bytes()) + hex(k.keys.server_write_master_key.bytes()) +
               hex(k.keys.client_write_master_salt.bytes()) + hex(k.keys.server_write_master_salt.bytes());
    }

    void ours_client(std::uint16_t profile, int drop_first_from_us) {
        Random random(40 + profile);
        const auto id = test::identity(30);
        const std::uint16_t port = free_port();
        auto peer = start_server(port, profile);
        ASSERT_TRUE(peer) << "s_server did not start";
        Socket us;
        Relay relay;
        relay.ours = us.port;
        // Set up front because s_server stays silent until it has our ClientHello, so the relay
        // could not learn the port from it.
        relay.theirs = port;
        relay.drop_from_us = drop_first_from_us;
        auto conn = make(Role::Client, profile, random, id);
        conn.start(Instant{});
        auto out = drive(conn, us, relay, *peer, true);
        peer->stop();
        ASSERT_TRUE(out.keys) << out.peer_log;
        EXPECT_EQ(out.keys->profile, profile);
        EXPECT_FALSE(out.keys->is_server);
        const auto theirs = keying_material(out.peer_log);
        ASSERT_TRUE(theirs) << out.peer_log;
        EXPECT_EQ(*theirs, exported(*out.keys));
        EXPECT_NE(out.peer_log.find(std::string("profile=") + profile_name(profile)), std::string::npos);
    }

    // The mirror case: `theirs` stays 0 for the relay to learn, and there is no conn.start()
    // because a server waits for the ClientHello. Socket and relay exist before s_client starts,
    // so its first datagram waits in the relay until drive() pumps.
    void ours_server(std::uint16_t profile, int drop_first_from_us) {
        Random random(50 + profile);
        const auto id = test::identity(31);
        Socket us;
        Relay relay;
        relay.ours = us.port;
        relay.drop_from_us = drop_first_from_us;
        auto conn = make(Role::Server, profile, random, id);
        auto peer = start_client(relay.sock.port, profile);
        ASSERT_TRUE(peer) << "s_client did not start";
        auto out = drive(conn, us, relay, *peer, true);
        peer->stop();
        ASSERT_TRUE(out.keys) << out.peer_log;
        EXPECT_TRUE(out.keys->is_server);
        const auto theirs = keying_material(out.peer_log);
        ASSERT_TRUE(theirs) << out.peer_log;
        EXPECT_EQ(*theirs, exported(*out.keys));
    }
};

class OpensslProfiles : public OpensslPeer, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(OpensslProfiles, OurClientAgainstSServerExportsTheSameKeys) { ours_client(GetParam(), 0); }
TEST_P(OpensslProfiles, SClientAgainstOurServerExportsTheSameKeys) { ours_server(GetParam(), 0); }

INSTANTIATE_TEST_SUITE_P(Profiles, OpensslProfiles, ::testing::Values(1, 2, 7, 8),
                         [](const auto& info) { return "Profile" + std::to_string(info.param); });

// The first datagram from us is the ClientHello, so this passes only if our own timer resends it
// within the limit.
TEST_F(OpensslPeer, OurLostClientHelloIsResentAndTheHandshakeCompletes) { ours_client(7, 1); }
TEST_F(OpensslPeer, OurLostHelloVerifyRequestIsAnsweredAfterSClientResends) { ours_server(1, 1); }

TEST_F(OpensslPeer, WrongFingerprintFailsWithCertificateMismatchAndSServerLogsTheAlert) {
    Random random(60);
    const auto id = test::identity(32);
    const std::uint16_t port = free_port();
    auto peer = start_server(port, 1);
    ASSERT_TRUE(peer);
    Socket us;
    Relay relay;
    relay.ours = us.port;
    relay.theirs = port;
    // The fingerprint of an unrelated identity, so the certificate s_server presents cannot match
    // it.
    auto conn = make(Role::Client, 1, random, id, test::identity(33).certificate.fingerprint());
    conn.start(Instant{});
    // With expect_keys false, drive() waits for the alert in the log instead of for keying
    // material.
    auto out = drive(conn, us, relay, *peer, false);
    peer->stop();
    EXPECT_FALSE(out.keys);
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->kind, FailureKind::CertificateMismatch);
    EXPECT_NE(out.peer_log.find("bad certificate"), std::string::npos) << out.peer_log;
}

}  // namespace
}  // namespace kelvor::dtls::interop
