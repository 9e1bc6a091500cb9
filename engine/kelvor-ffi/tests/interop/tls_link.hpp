#pragma once
// A TLS connection a host opens to the peers fixture's Kamailio and carries for its stack:
// the server's certificate checked against the run's own test certificate and the
// address 127.0.0.1, the connection bound to the stack as a TLS transport, and its bytes
// moved by the host's turns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>

#include "call_host.hpp"

namespace kelvor::ffi::test {

class TlsLink {
public:
    TlsLink() = default;
    ~TlsLink() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    // Connects to 127.0.0.1:`port` trusting only `certificate` (a PEM file), finishes the
    // handshake (bounded by a five-second poll per step), binds the connection to the
    // host's stack as transport `number` and lets the host carry it. Empty on success,
    // else why not.
    std::string open(call_host::Host& host, std::uint16_t port, const std::string& certificate, std::uint32_t number) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, certificate.c_str(), nullptr) != 1) {
            return "the certificate " + certificate + " could not be loaded";
        }
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            return "no TCP connection to 127.0.0.1:" + std::to_string(port);
        }
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        for (int step = 0; step < 50; ++step) {
            const int r = SSL_connect(ssl_);
            if (r == 1) break;
            const int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                return "the TLS handshake failed: " + std::string(ERR_error_string(ERR_get_error(), nullptr));
            }
            pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            if (::poll(&p, 1, 5000) <= 0) return "the TLS handshake took longer than five seconds";
        }
        if (!SSL_is_init_finished(ssl_)) return "the TLS handshake did not finish";
        if (SSL_get_verify_result(ssl_) != X509_V_OK) return "the server's certificate was not verified";

        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        local_port = ntohs(local.sin_port);
        const std::string here = "127.0.0.1:" + std::to_string(local_port);
        const std::string there = "127.0.0.1:" + std::to_string(port);
        std::uint32_t bound = 0;
        if (kelvor_stack_transport_bind(host.h(), number, KELVOR_TRANSPORT_TLS, here.data(), here.size(), there.data(),
                                        there.size(), host.now_ms(), &bound) != KELVOR_STATUS_OK) {
            return "the stack refused the connection: " + last_error();
        }
        transport = bound;
        host.carry(bound, {[this](std::string_view bytes) { return write(bytes); }, [this] { return read(); }});
        return {};
    }

    std::uint32_t transport = 0;
    std::uint16_t local_port = 0;

private:
    bool write(std::string_view bytes) {
        std::size_t done = 0;
        for (int tries = 0; done < bytes.size() && tries < 100; ++tries) {
            const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            pollfd p{fd_, POLLOUT | POLLIN, 0};
            ::poll(&p, 1, 50);
        }
        return done == bytes.size();
    }
    std::string read() {
        std::string out;
        char buffer[16384];
        for (int n; (n = SSL_read(ssl_, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

}  // namespace kelvor::ffi::test
