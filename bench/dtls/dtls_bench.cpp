// One full DTLS-SRTP handshake in memory, both ends in this process: ours
// (client and server connections handing datagrams to each other) beside
// OpenSSL's DTLS 1.2 over a BIO pair. Equal work on both sides: ECDHE P-256,
// ECDSA P-256 certificates on both ends (mutual authentication), AES-128-GCM,
// extended master secret, use_srtp, the SRTP keying material exported at the
// end, no cookie exchange, certificates made once outside the loop.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-dtls/connection.hpp"
#include "kelvor-dtls/source.hpp"

namespace {

using namespace kelvor::dtls;

// Repeats n through the whole seed, which keeps runs repeatable. The callers use 1, 2 and 3 to
// keep the two identities and the connections apart.
std::array<std::uint8_t, 32> seed(std::uint8_t n) {
    std::array<std::uint8_t, 32> s{};
    s.fill(n);
    return s;
}

x509::Certificate::Identity make_identity(std::uint8_t n) {
    kelvor::KeySource keys(seed(n));
    Source source(keys);
    return *x509::Certificate::self_signed(source, 1'800'000'000);
}

void BM_FullHandshake_Ours(benchmark::State& state) {
    const auto client_id = make_identity(1), server_id = make_identity(2);
    kelvor::KeySource keys(seed(3));
    Source source(keys);
    std::size_t exported = 0;
    for (auto _ : state) {
        // Configs are rebuilt in each pass because from_config consumes them. Each end is given
        // the other's certificate fingerprint, so swapping the two would break authentication.
        Config cc(Role::Client, client_id.key, client_id.certificate.der, {server_id.certificate.fingerprint()});
        Config sc(Role::Server, server_id.key, server_id.certificate.der, {client_id.certificate.fingerprint()});
        cc.cookie_exchange = sc.cookie_exchange = false;
        auto client = *Connection::client(*Settings::from_config(std::move(cc)), source);
        auto server = *Connection::server(*Settings::from_config(std::move(sc)), source);
        static constexpr std::array<std::uint8_t, 1> kFrom{1};
        // The clock never advances during a handshake, so no elapsed time is ever reported to
        // either end.
        const kelvor::Instant now{};
        // The client has to speak first; the server acts on the datagrams it is handed.
        client.start(now);
        // Each round empties the client's queue into the server, then the server's into the
        // client. Replies the client makes are picked up in the next round. The loop ends once
        // both queues are empty, and the cap of 16 stops a handshake that never settles.
        for (int round = 0; round < 16; ++round) {
            bool moved = false;
            while (auto d = client.poll_transmit()) server.handle_datagram(*d, kFrom, now), moved = true;
            while (auto d = server.poll_transmit()) client.handle_datagram(*d, kFrom, now), moved = true;
            if (!moved) break;
        }
        for (auto* c : {&client, &server})
            while (auto e = c->poll_event())
                if (auto* k = std::get_if<event::Connected>(&*e)) exported += k->keying.local_master_key().size();
    }
    // Both ends must report Connected with a 32-byte key, so 1000 passes must add up to 64000.
    if (exported != 2 * 32 * static_cast<std::size_t>(state.iterations())) state.SkipWithError("a handshake did not complete");
}

struct OpensslIdentity {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    OpensslIdentity() {
        // X.509 counts versions from zero, so 2 means v3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour before now until an hour after.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
        // Issuer equal to subject makes the certificate self-signed.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        // Signing comes last because the signature covers all the fields set above.
        X509_sign(cert, key, EVP_sha256());
    }
    // The certificate and the contexts hold their own references to what they use, so both objects
    // are released here.
    ~OpensslIdentity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

SSL_CTX* make_ctx(const OpensslIdentity& id) {
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    // Equal minimum and maximum pin the version to DTLS 1.2.
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, id.cert);
    SSL_CTX_use_PrivateKey(ctx, id.key);
    SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
    SSL_CTX_set1_groups_list(ctx, "P-256");
    // Both ends list the same profiles, strongest first, so AES-256-GCM is agreed on.
    SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_256_GCM:SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
    // Accept the self-signed peer as a fingerprint check would.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
    // Together with SSL_OP_NO_TICKET below, this rules out resumption, so each pass does the full
    // key exchange.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // NO_QUERY_MTU makes OpenSSL use the link MTU set on each connection instead of asking the BIO
    // for one.
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    return ctx;
}

void BM_FullHandshake_Openssl(benchmark::State& state) {
    const OpensslIdentity client_id, server_id;
    SSL_CTX* cctx = make_ctx(client_id);
    SSL_CTX* sctx = make_ctx(server_id);
    std::size_t done = 0;
    for (auto _ : state) {
        SSL* c = SSL_new(cctx);
        SSL* s = SSL_new(sctx);
        BIO *bc = nullptr, *bs = nullptr;
        // What one BIO is given can be read from the other, with 64 KiB of room in each direction.
        BIO_new_bio_pair(&bc, 1 << 16, &bs, 1 << 16);
        // The SSL takes ownership of the BIO, so SSL_free later releases it too.
        SSL_set_bio(c, bc, bc);
        SSL_set_bio(s, bs, bs);
        DTLS_set_link_mtu(c, 1200);
        DTLS_set_link_mtu(s, 1200);
        SSL_set_connect_state(c);
        SSL_set_accept_state(s);
        int rc = 0, rs = 0;
        // SSL_do_handshake returns 1 when finished and otherwise stops when it needs the peer's
        // next flight, so the ends take turns. A finished end isn't called again.
        for (int round = 0; round < 32 && (rc != 1 || rs != 1); ++round) {
            if (rc != 1) rc = SSL_do_handshake(c);
            if (rs != 1) rs = SSL_do_handshake(s);
        }
        if (rc == 1 && rs == 1) {
            // Two 32-byte keys and two 12-byte salts, one pair per direction, make 88.
            std::array<unsigned char, 88> a{}, b{};
            static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
            // The label length leaves out the terminating zero, which would change the exported
            // bytes.
            SSL_export_keying_material(c, a.data(), a.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0);
            SSL_export_keying_material(s, b.data(), b.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0);
            // A pass counts when both ends derived identical material, not merely when both
            // finished.
            done += a == b;
        }
        SSL_free(c);
        SSL_free(s);
    }
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
    if (done != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a handshake did not complete");
}

BENCHMARK(BM_FullHandshake_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullHandshake_Openssl)->Unit(benchmark::kMicrosecond);

}  // namespace
