// The host's signalling connection over the fake engine: pins and sentences, plain TCP
// against a loopback listener, and the TLS trust decisions against an in-process TLS server
// whose certificate the test makes (names, addresses, dates), so each refusal class is seen.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "binding/c/error.hpp"
#include "binding/stack/signalling.hpp"
#include "binding/tests/fake_kelvor.hpp"
#include "binding/tests/tls_peer.hpp"
#include "binding/stack/udp_socket.hpp"

namespace signalling_test {

using namespace std::chrono_literals;
using Kelvor::SignallingConnection;

// ---- pins and sentences

TEST(SignallingPin, EveryWrittenFormOfOneFingerprintGivesTheSameBytesAndOthersAreRefused) {
    // 64 digits for 32 bytes. The first byte is 00 and the last is ff, so a reading that is
    // shifted or reversed shows at either end.
    const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string colons;
    // A colon goes before every pair but the first, giving 00:11:22 and so on: 64 digits and 31
    // colons.
    for (std::size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : colons) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto expected = TLSTrust::pinDigest(hex);
    EXPECT_EQ(expected[0], 0x00);
    EXPECT_EQ(expected[31], 0xff);
    // The forms differ in letter case, separators, the spelling of the hash name and surrounding
    // blanks, none of which may change the bytes read.
    for (const std::string& same : {colons, "SHA256 Fingerprint=" + colons, "sha-256 " + hex, "SHA256=" + hex,
                                    "  " + hex + "\n"}) {
        EXPECT_EQ(TLSTrust::pinDigest(same), expected) << same;
    }
    // Among these are 63 digits, 64 characters with one that is not hexadecimal, 66 digits, and a
    // fingerprint of the right length under another hash's name. The last shows that the label is
    // read and not just skipped.
    for (const std::string& bad : {hex.substr(1), hex.substr(0, 63) + "g", "SHA1=" + hex, std::string(), hex + "00"}) {
        try {
            TLSTrust::pinDigest(bad);
            ADD_FAILURE() << "read " << bad;
        } catch (const KelvorError& e) {
            EXPECT_EQ(e.status(), KelvorStatus::invalidArgument);
            EXPECT_TRUE(e.message().starts_with("a certificate pin is a SHA-256 fingerprint")) << e.message();
        }
    }
}

TEST(SignallingSentence, LineBreaksAndControlsBecomeBlanksAndALongTextIsCutOnAWholeCharacter) {
    // Carriage return and line feed together give one blank. C2 85 and E2 80 A8 are the UTF-8
    // forms of the next-line control and the line separator, which also break lines. The literal
    // is split after \x7f and \x85 because a hex escape would swallow the following e or f as
    // another digit.
    EXPECT_EQ(SignallingRefusal::sentence("a\r\nb\nc\td\x7f" "e\xC2\x85" "f\xE2\x80\xA8g"), "a b c d e f g");
    std::string long_;
    for (int i = 0; i < 2000; ++i) long_ += "\xC3\xA9";  // é, two bytes each
    long_ += "\n";
    // The leading one-byte "x" moves the two-byte characters to odd offsets, so a cut at any even
    // byte count would split one of them.
    const std::string cut = SignallingRefusal::sentence("x" + long_);
    EXPECT_EQ(cut.size(), 1023u);  // "x" and 511 whole characters; a half character is not left
    EXPECT_EQ(cut.find('\n'), std::string::npos);
}

using tls_peer::Certificate;
using tls_peer::Listener;
using tls_peer::RefusingPort;
using tls_peer::TlsServer;

// What a started connection delivered.
struct Seen {
    // Guards the three results below. The callbacks signal the condition variable after each
    // change, so a waiting test wakes without polling.
    std::mutex mutex;
    std::condition_variable changed;
    std::string bytes;
    // A count and not a flag, so that a loss reported twice can be seen.
    int lost = 0;
    std::optional<SignallingRefusal> refusal;

    void start(SignallingConnection& c) {
        c.start(
            [this](std::span<const std::uint8_t> b) {
                std::lock_guard lock(mutex);
                bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
                changed.notify_all();
            },
            [this](std::optional<SignallingRefusal> r) {
                std::lock_guard lock(mutex);
                ++lost;
                refusal = std::move(r);
                changed.notify_all();
            });
    }
    // The condition is evaluated with the mutex held, so it may read the fields directly but must
    // not lock the mutex itself. On a timeout the result is the condition's last value, which lets
    // a test also wait for something that should not happen.
    bool await(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
};

class Signalling : public ::testing::Test {
protected:
    void SetUp() override { fake_kelvor::reset(); }
    void TearDown() override { fake_kelvor::reset(); }

    static SignallingConnection::Settings tls(const std::string& server, const std::string& name, TLSTrust trust) {
        SignallingConnection::Settings s;
        s.server = server;
        s.transport = KelvorTransport::tls;
        s.serverName = name;
        s.trust = std::move(trust);
        return s;
    }
    // Returns nothing when the connection opens, and that connection is dropped at once. Other
    // exception types pass through and fail the test.
    static std::optional<SignallingRefusal> refusalOf(const SignallingConnection::Settings& s) {
        try {
            SignallingConnection::open(s);
        } catch (const SignallingRefusal& r) {
            return r;
        }
        return std::nullopt;
    }
};

// ---- plain TCP

TEST_F(Signalling, TcpCarriesBytesBothWaysAndAPeersCloseIsLostOnceWithoutARefusal) {
    Listener listener;
    SignallingConnection::Settings s;
    s.server = listener.address();
    s.bindHost = "127.0.0.1";
    auto connection = SignallingConnection::open(s);
    const int peer = listener.accept(2s);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(connection->remote(), listener.address());
    // The local address follows from the bindHost set above; the port is the system's choice, so
    // just the prefix is compared.
    EXPECT_TRUE(connection->local().starts_with("127.0.0.1:"));

    // Bytes the peer sent before `start` are kept for it.
    ASSERT_EQ(::send(peer, "OPTIONS", 7, 0), 7);
    Seen seen;
    seen.start(*connection);
    EXPECT_TRUE(seen.await([&] { return seen.bytes == "OPTIONS"; }));
    const std::string reply = "SIP/2.0 200 OK";
    ASSERT_TRUE(connection->send({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}));
    char buffer[64] = {};
    EXPECT_EQ(::recv(peer, buffer, sizeof buffer, 0), static_cast<ssize_t>(reply.size()));

    ::close(peer);
    EXPECT_TRUE(seen.await([&] { return seen.lost > 0; }));
    // The first report has already come. This pause gives a second one time to arrive before the
    // count is read.
    std::this_thread::sleep_for(100ms);
    // Taken by hand because the fields are read here outside await.
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.lost, 1);
    // An orderly close by the peer is a loss without a reason, so the optional stays empty.
    EXPECT_FALSE(seen.refusal);
}

TEST_F(Signalling, AfterCloseThePeersResetIsNeverReportedAndARefusedPortIsConnectionRefused) {
    Listener listener;
    SignallingConnection::Settings s;
    s.server = listener.address();
    auto connection = SignallingConnection::open(s);
    const int peer = listener.accept(2s);
    Seen seen;
    seen.start(*connection);
    connection->close();
    // A second close must change nothing.
    connection->close();
    // Lingering with a time of zero makes the peer's close send a reset instead of an orderly end,
    // the harsher of the two ways a connection can be lost.
    linger hard{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(peer);
    // Expected to run the full 300 ms and come back false, as no loss may be reported after the
    // host itself closed.
    EXPECT_FALSE(seen.await([&] { return seen.lost > 0; }, 300ms));
    EXPECT_TRUE(connection->finished());
    EXPECT_FALSE(connection->send({reinterpret_cast<const std::uint8_t*>("x"), 1}));

    const RefusingPort gone;
    const std::string closedPort = gone.address();
    s.server = closedPort;
    const auto refusal = refusalOf(s);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->error, KelvorTransportError::connectionRefused);
    // The connection failed before any TLS could take place, so the TLS reason stays none and the
    // transport error alone tells the cause.
    EXPECT_EQ(refusal->tls, KelvorTlsFailure::none);
    EXPECT_FALSE(refusal->detail.empty());
}

// ---- TLS trust

TEST_F(Signalling, TlsTrustDecidesEachCaseAndARefusalSendsNothingPastTheHandshake) {
    // The two numbers bound the validity in seconds relative to now: this one runs for a day from
    // now, while the expired one ran from two days ago to one day ago.
    const Certificate good("DNS:localhost,IP:127.0.0.1", 0, 86400);
    const Certificate expired("DNS:localhost,IP:127.0.0.1", -2 * 86400, -86400);
    // Never served by either server. It supplies an authority and a fingerprint that are well
    // formed but belong to a different certificate.
    const Certificate other("DNS:localhost", 0, 86400);
    TlsServer server(good);
    TlsServer expiredServer(expired);

    // The engine's domain check refuses every name but "localhost".
    fake_kelvor::on("kelvor_certificate_check_domain_in_chain", [](const fake_kelvor::Call& call) {
        if (call.args[2].bytes == "localhost") return 0u;
        return fake_kelvor::refuse(25, "the certificate names no such domain");
    });

    struct Case {
        const char* label;
        std::string server;
        std::string name;
        TLSTrust trust;
        std::optional<KelvorTlsFailure> refused;  // none: it connects
        std::optional<std::string> sni;           // what the server saw, when it connects
    };
    // The refused rows change one thing from a working row where they can, so the failure class
    // points to its cause: the name, the authority, the pin or the dates. Their last field is not
    // looked at. In a row that connects, an empty last field means that the server must have seen
    // no name at all.
    const std::vector<Case> cases = {
        {"authority and its name", server.address(), "localhost", TLSTrust::onlyAuthority(good.pem()), {}, "localhost"},
        {"authority as DER beside the roots", server.address(), "localhost", TLSTrust::privateAuthority(good.der()), {},
         "localhost"},
        {"an address is checked as an address, never sent as a name", server.address(), "127.0.0.1",
         TLSTrust::onlyAuthority(good.der()), {}, std::nullopt},
        {"another name", server.address(), "wrong.example", TLSTrust::onlyAuthority(good.pem()),
         KelvorTlsFailure::nameMismatch, {}},
        {"another authority", server.address(), "localhost", TLSTrust::onlyAuthority(other.pem()),
         KelvorTlsFailure::untrusted, {}},
        {"the platform's roots", server.address(), "localhost", TLSTrust::platform(), KelvorTlsFailure::untrusted, {}},
        {"the right pin", server.address(), "wrong.example", TLSTrust::pinned(good.fingerprint()), {}, "wrong.example"},
        {"a wrong pin", server.address(), "localhost", TLSTrust::pinned(other.fingerprint()),
         KelvorTlsFailure::untrusted, {}},
        {"out of date", expiredServer.address(), "localhost", TLSTrust::onlyAuthority(expired.pem()),
         KelvorTlsFailure::expired, {}},
        {"a pin ignores the dates", expiredServer.address(), "localhost", TLSTrust::pinned(expired.fingerprint()), {},
         "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Summed over both servers, so the comparison after a refusal need not know which one the
        // row used.
        const int handshakesBefore = server.handshakes() + expiredServer.handshakes();
        if (!c.refused) {
            std::shared_ptr<SignallingConnection> connection;
            // Caught here so that an unexpected refusal fails this row and the remaining ones
            // still run.
            try {
                connection = SignallingConnection::open(tls(c.server, c.name, c.trust));
            } catch (const SignallingRefusal& r) {
                ADD_FAILURE() << "refused: " << r.detail;
                continue;
            }
            Seen seen;
            seen.start(*connection);
            // Waiting for the server's greeting shows that data flows after the handshake, and
            // also that the server has got far enough for the name it saw to be read.
            EXPECT_TRUE(seen.await([&] { return seen.bytes == "hello"; }));
            const auto& sniOf = c.server == server.address() ? server : expiredServer;
            EXPECT_EQ(const_cast<TlsServer&>(sniOf).serverName(), c.sni);
            connection->close();
            continue;
        }
        const auto refusal = refusalOf(tls(c.server, c.name, c.trust));
        ASSERT_TRUE(refusal);
        // A trust refusal appears to the host as a reset connection; the exact reason is carried
        // in the tls field.
        EXPECT_EQ(refusal->error, KelvorTransportError::connectionReset);
        EXPECT_EQ(refusal->tls, *c.refused) << refusal->detail;
        EXPECT_FALSE(refusal->detail.empty());
        // The server never completed a handshake with a client that refused it.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server.handshakes() + expiredServer.handshakes(), handshakesBefore);
    }
}

TEST_F(Signalling, AMismatchedNameIsJudgedByTheEngineWithoutThePlatformsMatch) {
    const Certificate good("DNS:localhost", 0, 86400);
    TlsServer server(good);
    fake_kelvor::on("kelvor_certificate_check_domain_in_chain", [](const fake_kelvor::Call&) {
        return fake_kelvor::refuse(25, "no SIP domain\nsip.example in the certificate");
    });
    // The authority is the right one, so the name is the one thing left to refuse.
    auto s = tls(server.address(), "sip.example", TLSTrust::onlyAuthority(good.der()));
    const auto refusal = refusalOf(s);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->tls, KelvorTlsFailure::nameMismatch);
    // The engine's sentence reaches the host with its line break turned into a blank.
    EXPECT_EQ(refusal->detail, "no SIP domain sip.example in the certificate");
    ASSERT_EQ(fake_kelvor::count("kelvor_certificate_check_domain_in_chain"), 1u);
    for (const auto& call : fake_kelvor::made()) {
        if (call.name != "kelvor_certificate_check_domain_in_chain") continue;
        // The engine is given the server's own certificate in DER form, compared here byte for
        // byte.
        const auto leaf = good.der();
        EXPECT_EQ(call.args[0].bytes, std::string(leaf.begin(), leaf.end()));
        EXPECT_EQ(call.args[2].bytes, "sip.example");
        EXPECT_EQ(call.args[3].number, 0u);  // platform rules
        EXPECT_EQ(call.args[4].number, 0u);  // the platform did not match the name
    }

    // Under RFC 5922 rules a chain the platform matched still goes to the engine, which accepts it.
    fake_kelvor::reset();
    // The reset also removed the refusing handler, so the fake now gives its unscripted answer,
    // which the connection takes as acceptance.
    s.serverName = "localhost";
    s.domainRules = KelvorDomainRules::rfc5922;
    EXPECT_NO_THROW(SignallingConnection::open(s));
    ASSERT_EQ(fake_kelvor::count("kelvor_certificate_check_domain_in_chain"), 1u);
    const auto calls = fake_kelvor::made();
    const auto check = std::find_if(calls.begin(), calls.end(), [](const fake_kelvor::Call& c) {
        return c.name == "kelvor_certificate_check_domain_in_chain";
    });
    // Both flags are now 1: the stricter rules are asked for, and the platform did match
    // "localhost". The iterator can be used without an end check because the count above was
    // asserted to be 1.
    EXPECT_EQ(check->args[3].number, 1u);
    EXPECT_EQ(check->args[4].number, 1u);
}

// Only the engine's 0 accepts a name: any other status, one this build has no name for
// included, and a sentence or none, refuses the connection before anything is sent.
TEST_F(Signalling, EveryStatusButZeroFromTheDomainCheckRefusesTheConnection) {
    const Certificate good("DNS:localhost", 0, 86400);
    TlsServer server(good);
    for (const std::uint32_t status : {1u, 6u, 8u, 25u, 9999u}) {
        SCOPED_TRACE(status);
        // Clears the record of calls as well as the handler, so the count of 1 below holds for
        // this status alone.
        fake_kelvor::reset();
        fake_kelvor::on("kelvor_certificate_check_domain_in_chain",
                        [status](const fake_kelvor::Call&) { return fake_kelvor::refuse(status, ""); });
        const int handshakesBefore = server.handshakes();
        const auto refusal = refusalOf(tls(server.address(), "sip.example", TLSTrust::onlyAuthority(good.der())));
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->error, KelvorTransportError::connectionReset);
        // The engine's status is not passed on: whatever its number, the host sees a name
        // mismatch.
        EXPECT_EQ(refusal->tls, KelvorTlsFailure::nameMismatch);
        EXPECT_EQ(fake_kelvor::count("kelvor_certificate_check_domain_in_chain"), 1u);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server.handshakes(), handshakesBefore);
    }
}

TEST_F(Signalling, AnAuthorityOrPinThatDoesNotReadRefusesBeforeAnyConnection) {
    Listener listener;
    const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'};
    // Both kinds of authority are tried with bytes that are no certificate and with none. The last
    // entry builds the pin directly with 3 bytes, where a SHA-256 digest has 32, and so goes
    // around the parsing in pinDigest.
    for (const TLSTrust& trust : {TLSTrust::onlyAuthority(garbage), TLSTrust::privateAuthority(garbage),
                                  TLSTrust::onlyAuthority({}), TLSTrust::privateAuthority({}),
                                  TLSTrust{TLSTrust::Kind::pinnedCertificate, {1, 2, 3}}}) {
        const auto refusal = refusalOf(tls(listener.address(), "localhost", trust));
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->tls, KelvorTlsFailure::untrusted);
        EXPECT_FALSE(refusal->detail.empty());
    }
    // Checked once after the loop: a connection made by any of the five attempts would still be
    // queued on the listener and be returned here instead of -1.
    EXPECT_EQ(listener.accept(100ms), -1);
}

}  // namespace signalling_test
