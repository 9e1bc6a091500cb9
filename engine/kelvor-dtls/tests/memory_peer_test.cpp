// OpenSSL's DTLS 1.2 in memory (a BIO pair) against our connection: RSA and
// P-256 certificates, missing certificates, and a far end that can send
// application data, so the event queue's bound can be flooded.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "kelvor-dtls/record.hpp"
#include "support.hpp"

namespace kelvor::dtls::test {
namespace {

// The defaults give a client with a P-256 key that presents its certificate. Each certificate flag
// counts for one role: a server loads its certificate whatever `send_certificate` says, and a
// client turns verification on whatever `ask_certificate` says.
struct PeerOptions {
    bool server = false;
    unsigned rsa_bits = 0;      // 0: a P-256 key
    bool ask_certificate = true;  // server: send a CertificateRequest
    bool send_certificate = true;  // client: have a certificate to send
};

// OpenSSL's DTLS 1.2 end in memory; `network` is the side our connection talks to.
struct OpensslPeer {
    // The three OpenSSL objects that the constructor body fills in are created first, in
    // declaration order: key, certificate, context. The destructor frees all of them.
    EVP_PKEY* key;
    X509* cert = X509_new();
    SSL_CTX* ctx;
    SSL* ssl = nullptr;
    BIO* network = nullptr;

    explicit OpensslPeer(PeerOptions o = {})
        : key(o.rsa_bits != 0 ? EVP_RSA_gen(o.rsa_bits) : EVP_EC_gen("P-256")),
          ctx(SSL_CTX_new(o.server ? DTLS_server_method() : DTLS_client_method())) {
        // X.509 versions are stored counting from zero, so 2 means v3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        // The certificate is valid from one hour before now to one hour after, so it does not
        // depend on a fixed date.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("peer"), -1, -1, 0);
        // Issuer equals subject and the signature is made with the certificate's own key, so it is
        // self-signed. Our end can accept it by fingerprint, without a chain.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
        // Level 0 lifts OpenSSL's own minimum key strength. Without it OpenSSL might reject the
        // 1024-bit RSA key itself, and the test could not show that our side refuses it.
        SSL_CTX_set_security_level(ctx, 0);
        if (o.server || o.send_certificate) {
            SSL_CTX_use_certificate(ctx, cert);
            SSL_CTX_use_PrivateKey(ctx, key);
        }
        // This is the one SRTP profile OpenSSL offers, so it is the one negotiated; the flood test
        // sees it as number 7.
        SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM");
        // On a server, SSL_VERIFY_PEER is also what makes OpenSSL send a CertificateRequest, so
        // leaving it out gives the peer that never asks. The callback returns 1 to accept our
        // certificate, which OpenSSL has no root for.
        if (!o.server || o.ask_certificate)
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        // A memory BIO has no path MTU to ask for, so the query is switched off and the link MTU
        // is set by hand below.
        SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
        ssl = SSL_new(ctx);
        BIO* inner = nullptr;
        // The pair holds 131072 bytes in each direction, so whole flights fit without a write
        // being cut short.
        BIO_new_bio_pair(&inner, 1 << 17, &network, 1 << 17);
        // The SSL takes ownership of `inner`, and SSL_free releases it. `network` stays ours and
        // is freed separately in the destructor.
        SSL_set_bio(ssl, inner, inner);
        DTLS_set_link_mtu(ssl, 1200);
        if (o.server) SSL_set_accept_state(ssl);
        else SSL_set_connect_state(ssl);
    }
    ~OpensslPeer() {
        SSL_free(ssl);
        BIO_free(network);
        SSL_CTX_free(ctx);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    Bytes der() const {
        unsigned char* p = nullptr;
        // With a null pointer, i2d_X509 allocates the output itself, so the bytes are copied out
        // and the buffer goes back through OPENSSL_free.
        const int n = i2d_X509(cert, &p);
        Bytes b(p, p + n);
        OPENSSL_free(p);
        return b;
    }
    // What OpenSSL wrote, as one datagram (records are self-delimiting).
    Bytes take() {
        // The buffer is as large as the pair's capacity, so one read empties it. When nothing is
        // waiting BIO_read returns a value that is not positive, and the result is an empty
        // datagram.
        Bytes b(1 << 17);
        const int n = BIO_read(network, b.data(), static_cast<int>(b.size()));
        b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return b;
    }
};

// Runs the handshake between OpenSSL and our connection until both rest.
void exchange(OpensslPeer& peer, Connection& ours, View from) {
    ours.start(at_ms(0));  // nothing for a server
    // Each round lets OpenSSL take a step, hands its output to our end, then feeds back all that
    // our end wants to send. The clock advances one millisecond per round, and 20 rounds is the
    // cap if the two never settle.
    for (int round = 0; round < 20; ++round) {
        (void)SSL_do_handshake(peer.ssl);
        bool moved = false;
        if (auto d = peer.take(); !d.empty()) {
            ours.handle_datagram(d, from, at_ms(round));
            moved = true;
        }
        while (auto d = ours.poll_transmit()) {
            BIO_write(peer.network, d->data(), static_cast<int>(d->size()));
            moved = true;
        }
        // An idle round ends the loop only from the fourth round on, so a quiet start is not taken
        // for the end.
        if (!moved && round > 2) break;
    }
}

// The expected fingerprint is computed from the peer's certificate, so the peer must be built
// first. It is configured even if the peer will not send that certificate.
Connection our_end(Role role, const OpensslPeer& peer, Random& random, const x509::Certificate::Identity& id) {
    Config cfg(role, id.key, id.certificate.der,
               {Fingerprint{HashFunction::Sha256, digest(HashFunction::Sha256, peer.der())}});
    return role == Role::Client ? *Connection::client(*Settings::from_config(std::move(cfg)), random.source)
                                : *Connection::server(*Settings::from_config(std::move(cfg)), random.source);
}

TEST(MemoryPeer, RsaCertificatesOfEitherEndAreVerified) {
    const auto id = identity(42);
    {
        OpensslPeer server({.server = true, .rsa_bits = 2048});
        Random random(43);
        auto ours = our_end(Role::Client, server, random, id);
        exchange(server, ours, addr("s"));
        EXPECT_EQ(ours.state(), ConnectionState::Established);
        EXPECT_TRUE(SSL_is_init_finished(server.ssl));
    }
    {
        OpensslPeer client({.rsa_bits = 2048});
        Random random(44);
        auto ours = our_end(Role::Server, client, random, id);
        exchange(client, ours, addr("c"));
        EXPECT_EQ(ours.state(), ConnectionState::Established);
    }
}

// OpenSSL is willing to use the short key, so the failure has to come from our check of the
// server's certificate. The handshake stops there, and OpenSSL does not finish either.
TEST(MemoryPeer, RsaKeyUnder2048BitsIsRefusedAsUnusable) {
    const auto id = identity(45);
    OpensslPeer server({.server = true, .rsa_bits = 1024});
    Random random(46);
    auto ours = our_end(Role::Client, server, random, id);
    exchange(server, ours, addr("s"));
    EXPECT_EQ(failure_of(ours), (Failure{FailureKind::CertificateUnusable, static_cast<std::uint8_t>(DtlsError::BadRsaKey)}));
    EXPECT_FALSE(SSL_is_init_finished(server.ssl));
}

// Both directions end in the same failure kind: a server that never requests our certificate, and
// a client that answers our request without one.
TEST(MemoryPeer, MissingCertificatesFailWithCertificateMissing) {
    const auto id = identity(47);
    {
        OpensslPeer server({.server = true, .ask_certificate = false});
        Random random(48);
        auto ours = our_end(Role::Client, server, random, id);
        exchange(server, ours, addr("s"));
        EXPECT_EQ(kind_of(ours), FailureKind::CertificateMissing);
    }
    {
        OpensslPeer client({.send_certificate = false});
        Random random(49);
        auto ours = our_end(Role::Server, client, random, id);
        exchange(client, ours, addr("c"));
        EXPECT_EQ(kind_of(ours), FailureKind::CertificateMissing);
    }
}

// Our server connected to the in-memory OpenSSL client.
struct Connected {
    // Members are built in this order, so peer, identity and random source exist before the
    // constructor body makes the connection. `conn` is optional because it is filled in there, and
    // being declared after `random` it is destroyed before it.
    OpensslPeer peer;
    x509::Certificate::Identity id = identity(40);
    Random random{41};
    std::optional<Connection> conn;
    const std::array<std::uint8_t, 6> from{127, 0, 0, 1, 0x13, 0x88};

    // The loop stops once both ends are finished, or after 20 rounds without reporting anything.
    // Tests therefore assert the state themselves before relying on it.
    Connected() {
        Config cfg(Role::Server, id.key, id.certificate.der,
                   {Fingerprint{HashFunction::Sha256, digest(HashFunction::Sha256, peer.der())}});
        conn.emplace(*Connection::server(*Settings::from_config(std::move(cfg)), random.source));
        Connection& server = *conn;
        for (int round = 0;
             round < 20 && !(SSL_is_init_finished(peer.ssl) && server.state() == ConnectionState::Established); ++round) {
            (void)SSL_do_handshake(peer.ssl);
            if (auto d = peer.take(); !d.empty()) server.handle_datagram(d, from, at_ms(round));
            while (auto d = server.poll_transmit()) BIO_write(peer.network, d->data(), static_cast<int>(d->size()));
        }
    }
};

TEST(DtlsBounds, ApplicationDataFloodKeepsTheNewestEvents) {
    Connected c;
    OpensslPeer& peer = c.peer;
    Connection& server = *c.conn;
    const auto& from = c.from;
    ASSERT_EQ(server.state(), ConnectionState::Established);
    ASSERT_TRUE(SSL_is_init_finished(peer.ssl));
    // The Connected event is taken off first. Left in the queue, it would take up a place and
    // upset the count of dropped events below.
    auto connected = server.poll_event();
    ASSERT_TRUE(connected && std::holds_alternative<event::Connected>(*connected));
    EXPECT_EQ(std::get<event::Connected>(*connected).keying.profile, 7);

    constexpr int kSent = 100;
    // Each write is taken and delivered before the next, so 100 messages arrive as 100 datagrams
    // and raise one event each.
    for (int i = 0; i < kSent; ++i) {
        const std::string text = "message " + std::to_string(i);
        ASSERT_GT(SSL_write(peer.ssl, text.data(), static_cast<int>(text.size())), 0);
        server.handle_datagram(peer.take(), from, at_ms(100));
    }
    // The oldest events give way to new ones. With a bound of 64, for example, 36 would be dropped
    // and the first one kept would be "message 36".
    EXPECT_EQ(server.dropped_events(), kSent - Connection::kMaxQueuedEvents);
    std::vector<std::string> kept;
    while (auto e = server.poll_event()) {
        const auto& data = std::get<event::ApplicationData>(*e).data;
        kept.emplace_back(data.begin(), data.end());
    }
    ASSERT_EQ(kept.size(), Connection::kMaxQueuedEvents);
    EXPECT_EQ(kept.front(), "message " + std::to_string(kSent - Connection::kMaxQueuedEvents));
    EXPECT_EQ(kept.back(), "message " + std::to_string(kSent - 1));

    // A replayed record is dropped by the window.
    const std::string last = "again";
    // The queue was drained above, so any event counted from here on comes from this record.
    SSL_write(peer.ssl, last.data(), static_cast<int>(last.size()));
    const Bytes record = peer.take();
    server.handle_datagram(record, from, at_ms(200));
    server.handle_datagram(record, from, at_ms(201));
    int again = 0;
    while (server.poll_event()) ++again;
    EXPECT_EQ(again, 1);
}

TEST(DtlsEstablished, RenegotiatingClientHelloGetsAWarningAndChangesNothing) {
    Connected c;
    OpensslPeer& peer = c.peer;
    Connection& server = *c.conn;
    ASSERT_EQ(server.state(), ConnectionState::Established);
    // Events left from the handshake are drained, so the later check for no event speaks about the
    // renegotiation alone.
    while (server.poll_event()) {
    }
    const auto& from = c.from;
    // A renegotiating ClientHello at epoch 1 gets a warning no_renegotiation and changes nothing.
    ASSERT_EQ(SSL_renegotiate(peer.ssl), 1);
    (void)SSL_do_handshake(peer.ssl);
    server.handle_datagram(peer.take(), from, at_ms(300));
    auto reply = server.poll_transmit();
    ASSERT_TRUE(reply);
    const auto alert = Record::parse(*reply);
    ASSERT_TRUE(alert);
    // The alert body is encrypted, so the test checks what the header shows: type, epoch and
    // length. The length is 2 alert bytes plus 24 of GCM overhead, an 8-byte explicit nonce and a
    // 16-byte tag.
    EXPECT_EQ(alert->first.header.content_type, kAlert);
    EXPECT_EQ(alert->first.header.epoch, 1);
    EXPECT_EQ(alert->first.header.length, 2 + 24);
    EXPECT_FALSE(server.poll_transmit());
    EXPECT_FALSE(server.poll_event());
    EXPECT_EQ(server.state(), ConnectionState::Established);
}

}  // namespace
}  // namespace kelvor::dtls::test
