#pragma once
// Loopback peers for the host's TLS tests: a listener, a certificate made in the test (names,
// addresses, dates) and a TLS server that greets each client completing its handshake with "hello".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tls_peer {

using namespace std::chrono_literals;

// A TCP socket bound to a port of the loopback the kernel picks; `listening` makes it a listener.
inline int boundLoopback(std::uint16_t& port, bool listening) {
    // Close-on-exec keeps the descriptor out of programs the test process starts, which could
    // otherwise hold the port open after it is closed here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0, which asks the kernel for a free port. The number is known only
    // after the bind, hence the getsockname below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The kernel completes up to about this many connections before anyone calls accept, so a
    // client can connect first and be accepted later.
    if (listening) ::listen(fd, 8);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

// A loopback port that refuses every connection while this lives: bound, never listening. A
// listener closed to free its port would let the kernel give that port to another test's
// peer on the shared loopback, which would then get this test's connection.
struct RefusingPort {
    // Must stay declared before fd: members are initialised in declaration order, and the
    // initialiser of fd writes the chosen port here. The other way round, the 0 would overwrite
    // it.
    std::uint16_t port = 0;
    int fd = boundLoopback(port, false);
    RefusingPort() = default;
    ~RefusingPort() { ::close(fd); }
    // A copy would close the same descriptor a second time, by when the number may belong to
    // another socket.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Holds a listening socket for its lifetime. As in RefusingPort, port comes before fd because
// opening the socket fills it in.
struct Listener {
    std::uint16_t port = 0;
    int fd = boundLoopback(port, true);
    ~Listener() { ::close(fd); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // One accepted connection, or -1 after `limit`.
    int accept(std::chrono::milliseconds limit = 5s) const {
        // Waiting in poll first puts a limit on the accept. A timeout (0) and an error (-1) both
        // come back as -1.
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return -1;
        const int c = ::accept(fd, nullptr, nullptr);
        // Reads on the accepted connection give up after 5 seconds without data, so a quiet peer
        // ends a read instead of hanging the test.
        timeval t{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        return c;
    }
};

// A self-signed P-256 certificate and its private key, both owned here and freed together.
struct Certificate {
    EVP_PKEY* key = nullptr;
    X509* x509 = nullptr;
    Certificate(const char* alternativeNames, long validFromSeconds, long validToSeconds) {
        key = EVP_EC_gen("P-256");
        x509 = X509_new();
        // The field counts from zero, so 2 means X.509 version 3, the version that allows the
        // extensions added below.
        X509_set_version(x509, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x509), 7);
        X509_gmtime_adj(X509_getm_notBefore(x509), validFromSeconds);
        X509_gmtime_adj(X509_getm_notAfter(x509), validToSeconds);
        X509_set_pubkey(x509, key);
        X509_NAME* name = X509_get_subject_name(x509);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
        // Issuer and subject are the same name, which together with signing by its own key makes
        // the certificate self-signed.
        X509_set_issuer_name(x509, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x509, x509, nullptr, nullptr, 0);
        // CA:TRUE marks the certificate as an authority, so a client can be given this one
        // certificate as its trust anchor.
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, alternativeNames},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(x509, e, -1);
            X509_EXTENSION_free(e);
        }
        // Signing comes last because the signature covers all the fields and extensions set above;
        // a later change would invalidate it.
        X509_sign(x509, key, EVP_sha256());
    }
    ~Certificate() {
        X509_free(x509);
        EVP_PKEY_free(key);
    }
    std::vector<std::uint8_t> der() const {
        // Given a null pointer, i2d_X509 allocates the buffer itself, and it has to be released
        // with OPENSSL_free after the copy.
        unsigned char* out = nullptr;
        const int n = i2d_X509(x509, &out);
        std::vector<std::uint8_t> bytes(out, out + n);
        OPENSSL_free(out);
        return bytes;
    }
    std::vector<std::uint8_t> pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, x509);
        char* data = nullptr;
        // data points into memory the BIO owns, so the bytes are copied before BIO_free.
        const long n = BIO_get_mem_data(bio, &data);
        std::vector<std::uint8_t> bytes(data, data + n);
        BIO_free(bio);
        return bytes;
    }
    // SHA-256 over the DER form, as 64 lowercase hex digits without separators. Each byte gives
    // its high half first: 0xA3 becomes "a3".
    std::string fingerprint() const {
        unsigned char digest[32];
        unsigned int n = 0;
        const auto bytes = der();
        EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < n; ++i) out += std::string{hex[digest[i] >> 4], hex[digest[i] & 15]};
        return out;
    }
};

// Serves TLS with one certificate; each connection that completes its handshake is sent "hello".
class TlsServer {
public:
    explicit TlsServer(const Certificate& certificate) {
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, certificate.x509);
        SSL_CTX_use_PrivateKey(context_, certificate.key);
        // Started last, as serve() uses the context at once. The context holds its own references
        // to certificate and key.
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        // The order matters: the thread must have ended before the context it uses is freed.
        // Joining takes up to 50 ms when idle, longer while a client holds a read open.
        stop_ = true;
        thread_.join();
        SSL_CTX_free(context_);
    }
    std::string address() const { return listener_.address(); }
    // Counted before the handshake, so accepted() at 1 with handshakes() at 0 means a client
    // connected but did not complete TLS.
    int accepted() const { return accepted_; }
    int handshakes() const { return handshakes_; }
    std::optional<std::string> serverName() {
        std::lock_guard lock(mutex_);
        return serverName_;
    }

private:
    void serve() {
        while (!stop_) {
            // The short limit brings the loop back to check stop_ even when no client comes.
            const int c = listener_.accept(50ms);
            if (c < 0) continue;
            ++accepted_;
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                ++handshakes_;
                // Null when the client sent no server name. The text belongs to the SSL object, so
                // it is copied before SSL_free.
                const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                {
                    std::lock_guard lock(mutex_);
                    serverName_ = name ? std::optional<std::string>(name) : std::nullopt;
                }
                SSL_write(ssl, "hello", 5);
                char buffer[256];
                // What the client sends is read and dropped. The connection stays open until the
                // client closes it, a read fails or times out, or the server stops, and the next
                // client waits until then.
                while (!stop_ && SSL_read(ssl, buffer, sizeof buffer) > 0) {
                }
            }
            SSL_free(ssl);
            ::close(c);
        }
    }

    Listener listener_;
    SSL_CTX* context_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};
    std::mutex mutex_;
    std::optional<std::string> serverName_;
    std::thread thread_;
};

}  // namespace tls_peer
