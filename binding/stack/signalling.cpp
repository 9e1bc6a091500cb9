/*
 * Opens, uses and ends one TCP or TLS link for signalling. Failures are turned into a
 * SignallingRefusal: an error class, a TLS failure class and a one-line text. The blocking open
 * call settles trust and identity, resolves, connects and handshakes, then returns a connection
 * whose Channel is shared with background tasks. After open, start attaches the callbacks and runs
 * the receive loop; send writes whole messages, and close ends the link silently. Whichever of a
 * read failure, a write failure or close sets the finished flag first decides what the owner
 * hears.
 */
#include "binding/stack/signalling.hpp"

#include "binding/stack/client_identity.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/udp_socket.hpp"
#include "binding/c/utf8_text.hpp"
#include "dispatch/dispatch.hpp"

using Clock = std::chrono::steady_clock;

// ---- sentences and pins

std::string SignallingRefusal::sentence(std::string_view text) {
    // The walk below takes character widths from lead bytes alone, which needs valid UTF-8, so the
    // text is repaired first.
    const std::string repaired = kelvor_repaired_utf8(text.data(), text.size());
    std::string out;
    out.reserve(repaired.size());
    for (std::size_t i = 0; i < repaired.size();) {
        const auto c = static_cast<unsigned char>(repaired[i]);
        // The lead byte gives the width: 0x41 is one byte, 0xC3 two, 0xE2 three, 0xF0 four. The
        // min on the next line keeps the last character within the string.
        const std::size_t width = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const std::string_view ch(repaired.data() + i, std::min(width, repaired.size() - i));
        i += ch.size();
        if (ch.size() == 1 && (c < 32 || c == 127)) {
            // CR LF is one line break, so one blank.
            if (c == '\r' && i < repaired.size() && repaired[i] == '\n') ++i;
            out += ' ';
        } else if (ch == "\xC2\x85" || ch == "\xE2\x80\xA8" || ch == "\xE2\x80\xA9") {
            // These byte sequences are U+0085, U+2028 and U+2029, line breaks that the control
            // character test above cannot see because they take more than one byte.
            out += ' ';
        } else {
            out += ch;
        }
    }
    // Whole characters are dropped from the end until the text fits. The inner loop steps back
    // over continuation bytes (10xxxxxx): if the text ends in C3 A9, cut moves from A9 to C3 and
    // both bytes go, so half a character never remains.
    while (out.size() > detailLimit) {
        std::size_t cut = out.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

// Reduces the accepted spellings to bare lower-case hex and decodes it to 32 bytes; anything else
// throws invalidArgument. "SHA256 Fingerprint=AB:CD:..." loses its prefix and colons, and the
// first byte becomes 0xAB.
std::array<std::uint8_t, 32> TLSTrust::pinDigest(std::string_view text) {
    auto refuse = [] {
        return KelvorError(KelvorStatus::invalidArgument,
                           "a certificate pin is a SHA-256 fingerprint: 64 hexadecimal digits, optionally after "
                           "sha-256, SHA256= or SHA256 Fingerprint=");
    };
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    std::string lower(text);
    // Only A to Z are folded, by arithmetic, so the result does not depend on the process locale.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // At most one prefix is removed. A second one would stay in the text and fail the length or
    // digit check below.
    for (std::string_view prefix : {"sha256 fingerprint=", "sha-256 ", "sha256="}) {
        if (lower.starts_with(prefix)) {
            lower.erase(0, prefix.size());
            break;
        }
    }
    std::string digits;
    // Blanks and colons may stand anywhere between digits. Other characters are kept here, so they
    // spoil the count or are refused by nibble.
    for (char c : lower) {
        if (c != ' ' && c != ':') digits += c;
    }
    // The length is checked before decoding, so the indexes 2 * i and 2 * i + 1 below, at most 63,
    // stay inside the string.
    if (digits.size() != 64) throw refuse();
    std::array<std::uint8_t, 32> out{};
    auto nibble = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw refuse();
    };
    for (std::size_t i = 0; i < 32; ++i) {
        // The first digit of a pair is the high half: "3f" gives 3 << 4 | 15, which is 63.
        out[i] = static_cast<std::uint8_t>(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
    }
    return out;
}

TLSTrust TLSTrust::pinned(std::string_view text) {
    const auto digest = pinDigest(text);
    return {Kind::pinnedCertificate, std::vector<std::uint8_t>(digest.begin(), digest.end())};
}

namespace Kelvor {
namespace {

bool ipLiteral(const std::string& host) {
    in6_addr buffer{};
    // inet_pton takes no brackets, so a caller with "[::1]" has to pass it through unbracketed
    // first.
    return ::inet_pton(AF_INET, host.c_str(), &buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

std::string unbracketed(std::string host) {
    // Both brackets must be there: "[::1]" becomes "::1", while "[::1" is returned unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// The system's error table onto the engine's transport errors.
SignallingRefusal posixRefusal(int error) {
    // Codes without a case below stay "other"; the system's own text still tells them apart.
    KelvorTransportError kind = KelvorTransportError::other;
    switch (error) {
        case EPIPE:
        case ECONNABORTED:
        case ECONNRESET: kind = KelvorTransportError::connectionReset; break;
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH: kind = KelvorTransportError::unreachable; break;
        case ETIMEDOUT: kind = KelvorTransportError::timedOut; break;
        case ECONNREFUSED: kind = KelvorTransportError::connectionRefused; break;
        default: break;
    }
    return {kind, KelvorTlsFailure::none, SignallingRefusal::sentence(std::strerror(error))};
}

// The newest OpenSSL error as one line; the queue is emptied.
std::string openSslText(std::string_view fallback) {
    unsigned long code = 0;
    // ERR_get_error returns the oldest entry first and removes it, so the last non-zero code is
    // the newest. An empty queue gives the fallback text.
    unsigned long last = 0;
    while ((code = ::ERR_get_error()) != 0) last = code;
    if (last == 0) return std::string(fallback);
    char buffer[256];
    ::ERR_error_string_n(last, buffer, sizeof buffer);
    return SignallingRefusal::sentence(buffer);
}

// Encodes a certificate as DER bytes. A null certificate or a failed encoding gives an empty
// vector rather than an error.
std::vector<std::uint8_t> der(X509* certificate) {
    if (certificate == nullptr) return {};
    // A null output pointer makes i2d_X509 allocate the buffer itself, which is why it is released
    // with OPENSSL_free after the copy.
    unsigned char* out = nullptr;
    const int n = ::i2d_X509(certificate, &out);
    if (n <= 0) return {};
    std::vector<std::uint8_t> bytes(out, out + n);
    ::OPENSSL_free(out);
    return bytes;
}

// Every certificate in `bytes`: one DER certificate, or one or more PEM blocks.
std::vector<X509*> certificatesIn(std::span<const std::uint8_t> bytes) {
    // The caller owns each returned X509 and must free it. Empty or unreadable input gives an
    // empty list.
    std::vector<X509*> out;
    if (bytes.empty()) return out;
    // d2i_X509 moves p past what it read. The input counts as a single DER certificate only if p
    // lands exactly on the end; with trailing bytes the parsed certificate is freed and the input
    // is tried as PEM.
    const unsigned char* p = bytes.data();
    if (X509* one = ::d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
        one != nullptr && p == bytes.data() + bytes.size()) {
        out.push_back(one);
        return out;
    } else if (one != nullptr) {
        ::X509_free(one);
    }
    // The PEM loop ends when no further block reads, which leaves an error in OpenSSL's queue, as
    // does the failed DER attempt. The queue is cleared so that a later openSslText does not
    // report it.
    BIO* bio = ::BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (bio == nullptr) return out;
    while (X509* certificate = ::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(certificate);
    ::BIO_free(bio);
    ::ERR_clear_error();
    return out;
}

}  // namespace

// What the verification hook needs; lives as long as the TLS context it is registered with.
// Outside the unnamed namespace: the connection's channel, which has linkage, holds one.
struct ChainVerdict {
    // Guards the refusal alone. The other fields are filled in by open before the handshake and
    // only read afterwards.
    std::mutex lock;
    std::optional<SignallingRefusal> refusal;
    TLSTrust::Kind kind = TLSTrust::Kind::platform;
    std::vector<std::uint8_t> pin;
    std::string serverName;
    KelvorDomainRules rules = KelvorDomainRules::platform;
    // Set when the caller supplied authorities: a certificate in the store may then end the chain
    // even if it is not self-signed.
    bool partialChain = false;

    // Keeps the first refusal and ignores later ones, so the root cause is what open throws. It
    // returns 0, OpenSSL's value for a rejected chain, so callers can return its result directly.
    int refuse(SignallingRefusal r) {
        std::lock_guard guard(lock);
        if (!refusal) refusal = std::move(r);
        return 0;
    }
    std::optional<SignallingRefusal> stored() {
        std::lock_guard guard(lock);
        return refusal;
    }
};

namespace {

// The engine judges the certificate's SIP domain; only its verdict counts.
int domainCheck(ChainVerdict& v, X509* leaf, STACK_OF(X509) * chain, bool platformMatched) {
    const auto leafBytes = der(leaf);
    std::vector<std::uint8_t> issuers;
    const int n = chain ? sk_X509_num(chain) : 0;
    // Index 0 of the chain is the leaf, which is passed on its own, so the issuers start at 1.
    // Their DER encodings are joined end to end without separators. A null chain leaves the
    // issuers empty.
    for (int i = 1; i < n; ++i) {
        const auto one = der(sk_X509_value(chain, i));
        issuers.insert(issuers.end(), one.begin(), one.end());
    }
    // The engine reports a refusal by throwing. Both handlers turn that into a stored name
    // mismatch and a 0, so the result here is 1 or 0 like that of any verification step.
    try {
        std::uint32_t identity = 0;
        // The second to last input tells the engine whether OpenSSL's own name check already
        // succeeded: 1 after a full match, 0 when only the chain was accepted.
        Kelvor::call(kelvor_certificate_check_domain_in_chain, leafBytes.data(), leafBytes.size(), issuers.data(),
                     issuers.size(), v.serverName.data(), v.serverName.size(), static_cast<std::uint32_t>(v.rules),
                     platformMatched ? 1u : 0u, &identity);
        return 1;
    } catch (const KelvorError& e) {
        return v.refuse({KelvorTransportError::connectionReset, KelvorTlsFailure::nameMismatch,
                         SignallingRefusal::sentence(e.message().empty() ? e.description() : e.message())});
    } catch (const std::exception& e) {
        return v.refuse(
            {KelvorTransportError::connectionReset, KelvorTlsFailure::nameMismatch, SignallingRefusal::sentence(e.what())});
    }
}

SignallingRefusal chainRefusal(int error) {
    // Verification errors count as untrusted unless they concern the validity dates or the name. A
    // certificate that is not yet valid is classed as expired too.
    KelvorTlsFailure tls = KelvorTlsFailure::untrusted;
    if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) tls = KelvorTlsFailure::expired;
    if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        tls = KelvorTlsFailure::nameMismatch;
    }
    const char* text = ::X509_verify_cert_error_string(error);
    return {KelvorTransportError::connectionReset, tls,
            SignallingRefusal::sentence(text ? text : "the certificate was refused")};
}

// The whole judgement of the server's chain. OpenSSL calls it in place of its own chain
// check; the store context carries the name (or address) the SSL object was given.
int judge(X509_STORE_CTX* ctx, void* arg) {
    // arg is the ChainVerdict that open registered with the context.
    auto& v = *static_cast<ChainVerdict*>(arg);
    try {
        X509* leaf = ::X509_STORE_CTX_get0_cert(ctx);
        if (v.kind == TLSTrust::Kind::pinnedCertificate) {
            // Nothing else is checked for a pinned certificate: not the chain, the name or the dates.
            if (SignallingConnection::digestMatches(v.pin, der(leaf))) {
                ::X509_STORE_CTX_set_error(ctx, X509_V_OK);
                return 1;
            }
            return v.refuse({KelvorTransportError::connectionReset, KelvorTlsFailure::untrusted,
                             "the server's certificate is not the pinned one"});
        }
        // This pass covers chain and name together, because open puts the host or address into the
        // SSL object's parameters. Under the platform rules that is the final word; under other
        // rules the engine must also agree.
        if (::X509_verify_cert(ctx) == 1) {
            if (v.rules == KelvorDomainRules::platform) return 1;
            return domainCheck(v, leaf, ::X509_STORE_CTX_get0_chain(ctx), true);
        }
        // Only a name mismatch earns a second pass. Every other error, such as an unknown issuer
        // or a date, refuses at once.
        const int first = ::X509_STORE_CTX_get_error(ctx);
        if (first != X509_V_ERR_HOSTNAME_MISMATCH && first != X509_V_ERR_IP_ADDRESS_MISMATCH) {
            return v.refuse(chainRefusal(first));
        }
        // The name did not match: the chain alone is judged again, and the engine decides the name.
        X509_STORE_CTX* again = ::X509_STORE_CTX_new();
        if (again == nullptr) return v.refuse(chainRefusal(first));
        // The new context gets the same store, leaf and untrusted certificates but no expected
        // name, so this pass cannot fail on the name. It is needed because the first pass ended in
        // an error and cannot vouch for the chain.
        int accepted = 0;
        if (::X509_STORE_CTX_init(again, ::X509_STORE_CTX_get0_store(ctx), leaf, ::X509_STORE_CTX_get0_untrusted(ctx)) ==
            1) {
            ::X509_STORE_CTX_set_default(again, "ssl_server");
            // The flag set on the SSL object does not carry over to a fresh context, so it is
            // repeated. Without it a chain that ends at a supplied intermediate would fail here.
            if (v.partialChain) ::X509_VERIFY_PARAM_set_flags(::X509_STORE_CTX_get0_param(again), X509_V_FLAG_PARTIAL_CHAIN);
            if (::X509_verify_cert(again) == 1) {
                accepted = domainCheck(v, leaf, ::X509_STORE_CTX_get0_chain(again), false);
            } else {
                // The first error is reported even though the second pass failed, so the caller
                // reads about the name mismatch and not about the later cause.
                accepted = v.refuse(chainRefusal(first));
            }
        } else {
            accepted = v.refuse(chainRefusal(first));
        }
        ::X509_STORE_CTX_free(again);
        ::ERR_clear_error();
        return accepted;
    } catch (...) {
        // OpenSSL calls this function from C, and an exception must not unwind through its frames.
        // It becomes a refusal instead.
        return v.refuse({KelvorTransportError::connectionReset, KelvorTlsFailure::untrusted,
                         "the certificate was refused"});
    }
}

void ignoreBrokenPipes() {
    // A write to a connection the peer reset must fail with EPIPE, not end the process.
    static std::once_flag once;
    // The signal disposition belongs to the whole process, so it is set once however many
    // connections are opened.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::chrono::milliseconds left(Clock::time_point until) {
    // Clamped at zero because poll takes a negative timeout as "wait for ever". A passed deadline
    // thus gives a poll that returns immediately.
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
}

}  // namespace

// The socket, its TLS objects and the callbacks, held by shared pointer. The connection and each
// dispatched task keep a reference, so the descriptor is closed only when the last of them lets go
// and its number cannot be reused under a running read or write.
struct SignallingConnection::Channel {
    int fd = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    // The TLS context holds a plain pointer to this object. Members are destroyed after the
    // destructor's body has run, so the verdict outlives the SSL and context freed there.
    std::unique_ptr<ChainVerdict> verdict;
    std::mutex io;  // the SSL object and whole writes
    // Guards finished, bytes, lost and unheardEnd. Callbacks are taken out under it but called
    // after it is released, so they may call send or close without deadlock.
    std::mutex state;
    // Goes from false to true once and is never reset.
    bool finished = false;
    Bytes bytes;
    Lost lost;
    // An end that came before `start` attached the callbacks.
    std::optional<std::optional<SignallingRefusal>> unheardEnd;

    ~Channel() {
        if (ssl) ::SSL_free(ssl);
        if (context) ::SSL_CTX_free(context);
        if (fd >= 0) ::close(fd);
    }

    bool isFinished() {
        std::lock_guard guard(state);
        return finished;
    }

    // Ends the link and reports it at most once. The receive loop and a failed send may both get
    // here; the first sets finished and takes the callback, the second returns early. After close
    // it reports nothing.
    void finish(std::optional<SignallingRefusal> refusal) {
        Lost taken;
        bool was = false;
        {
            std::lock_guard guard(state);
            was = finished;
            // With no callback attached yet, the end is kept for start to deliver.
            if (!finished && !lost) unheardEnd = refusal;
            taken = std::move(lost);
            lost = nullptr;
            // Dropping the callbacks also releases whatever they captured, which could otherwise
            // keep their owner alive.
            bytes = nullptr;
            finished = true;
        }
        if (was) return;
        // Shutting the socket wakes a poll in the receive loop. The descriptor itself stays open
        // until the destructor runs.
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (taken) taken(std::move(refusal));
    }

    // One read: bytes, nothing yet (wait for `events`), the end, or a failure.
    struct Read {
        std::size_t count = 0;
        short events = 0;  // non-zero: wait for these
        bool end = false;
        std::optional<SignallingRefusal> refusal;
    };
    // Fills in one of the four outcomes. Interrupted and would-block reads are not failures: they
    // come back as events to wait for.
    Read readOnce(std::vector<std::uint8_t>& buffer) {
        Read r;
        if (ssl == nullptr) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n > 0) r.count = static_cast<std::size_t>(n);
            else if (n == 0) r.end = true;
            else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) r.events = POLLIN;
            else r.refusal = posixRefusal(errno);
            return r;
        }
        // An SSL object must not be used by two threads at once, so reads share this lock with
        // send. The plain socket above needs no such lock for reading.
        std::lock_guard guard(io);
        ::ERR_clear_error();
        // Cleared so that, after SSL_ERROR_SYSCALL, a zero means the stream simply ended and not
        // that an older error was left behind.
        errno = 0;
        const int n = ::SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n > 0) {
            r.count = static_cast<std::size_t>(n);
            return r;
        }
        switch (::SSL_get_error(ssl, n)) {
            case SSL_ERROR_WANT_READ: r.events = POLLIN; break;
            // A TLS read may need to write first, so the loop must wait for the direction named
            // here and not always for input.
            case SSL_ERROR_WANT_WRITE: r.events = POLLOUT; break;
            case SSL_ERROR_ZERO_RETURN: r.end = true; break;
            case SSL_ERROR_SYSCALL:
                if (errno == 0) r.end = true;  // closed without a TLS goodbye
                else r.refusal = posixRefusal(errno);
                break;
            default:
                r.refusal = SignallingRefusal{KelvorTransportError::connectionReset, KelvorTlsFailure::handshakeRefused,
                                              openSslText("the TLS session failed")};
        }
        return r;
    }

    // Runs on a dispatched thread until the link is finished. It exits quietly if someone else
    // finished it, and otherwise reports the end through finish.
    void receiveLoop() {
        std::vector<std::uint8_t> buffer(receiveBytes);
        short events = POLLIN;
        // Cleared after each successful read: OpenSSL may hold decrypted bytes that poll cannot
        // see, so reading goes on until it asks to wait again.
        bool wait = true;
        for (;;) {
            if (isFinished()) return;
            if (wait) {
                pollfd entry{fd, events, 0};
                // Bounded, so a close that could not shut the socket is still seen.
                if (::poll(&entry, 1, 1000) == 0) continue;
            }
            const Read r = readOnce(buffer);
            if (r.count > 0) {
                Bytes deliver;
                {
                    std::lock_guard guard(state);
                    if (!finished) deliver = bytes;
                }
                if (deliver) deliver(std::span<const std::uint8_t>(buffer.data(), r.count));
                wait = false;
            } else if (r.events != 0) {
                events = r.events;
                wait = true;
            } else {
                // An orderly end is passed on as an empty optional, a failure as its refusal.
                finish(r.end ? std::nullopt : r.refusal);
                return;
            }
        }
    }
};

// Hashes the DER certificate with SHA-256 and compares it with the pin. A failed hash or a pin
// that is not 32 bytes long counts as no match.
bool SignallingConnection::digestMatches(std::span<const std::uint8_t> pin, std::span<const std::uint8_t> certificate) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (::EVP_Digest(certificate.data(), certificate.size(), digest.data(), &length, ::EVP_sha256(), nullptr) != 1) {
        return false;
    }
    if (pin.size() != length) return false;
    std::uint8_t difference = 0;
    // Differences are gathered over all bytes instead of stopping at the first, so the running
    // time does not show how many leading bytes agreed.
    for (std::size_t i = 0; i < pin.size(); ++i) difference |= static_cast<std::uint8_t>(pin[i] ^ digest[i]);
    return difference == 0;
}

// Blocks until the link is ready or throws the reason it is not. The channel owns what has been
// created so far, so a throw after the connect also closes the socket and frees the TLS objects.
std::shared_ptr<SignallingConnection> SignallingConnection::open(const Settings& s) {
    ignoreBrokenPipes();
    const auto started = Clock::now();
    const bool tls = s.transport == KelvorTransport::tls;
    const auto split = UDPSocket::parse(s.server);
    // A server text with no colon and no parsed port is taken whole as the host; otherwise the
    // parsed host is used. Brackets are removed because getaddrinfo expects a bare IPv6 address.
    const std::string host = unbracketed(split.port == 0 && s.server.find(':') == std::string::npos ? s.server : split.host);
    const std::uint16_t port = split.port != 0 ? split.port : (tls ? 5061 : 5060);
    const std::uint32_t patience = s.patienceMs;
    // One deadline covers the connection attempts on all addresses, in whole seconds and at least
    // one; the handshake has until the full patience plus a second. A patience of 4500 ms gives
    // 4000 ms for connecting and 5500 ms for the handshake, both counted from the start.
    const auto connectBy = started + std::chrono::milliseconds(std::max<std::uint32_t>(1000, patience / 1000 * 1000));
    const auto readyBy = started + std::chrono::milliseconds(patience) + std::chrono::milliseconds(1000);
    const SignallingRefusal late{KelvorTransportError::timedOut, KelvorTlsFailure::none,
                                 "no connection to " + s.server + " in " + std::to_string(patience / 1000) + " seconds"};

    auto channel = std::make_shared<Channel>();

    // The trust is settled before any byte leaves: what does not read refuses the link.
    if (tls) {
        auto v = std::make_unique<ChainVerdict>();
        v->kind = s.trust.kind;
        v->rules = s.domainRules;
        // The name to verify may differ from the host that is dialled; the host serves when none
        // is given.
        v->serverName = s.serverName.empty() ? host : s.serverName;
        // The store belongs to this function until the context takes it over, so each throw before
        // that point frees it first.
        X509_STORE* store = ::X509_STORE_new();
        if (store == nullptr) throw SignallingRefusal{KelvorTransportError::other, KelvorTlsFailure::none, "no memory for TLS"};
        switch (s.trust.kind) {
            case TLSTrust::Kind::pinnedCertificate:
                if (s.trust.bytes.size() != 32) {
                    ::X509_STORE_free(store);
                    throw SignallingRefusal{KelvorTransportError::connectionReset, KelvorTlsFailure::untrusted,
                                            "the certificate pin is not a SHA-256 digest"};
                }
                v->pin = s.trust.bytes;
                break;
            case TLSTrust::Kind::privateAuthority:
            case TLSTrust::Kind::onlyAuthority: {
                // Adding a certificate gives the store its own reference, so the ones returned
                // here are freed right after being added.
                const auto authorities = certificatesIn(s.trust.bytes);
                if (authorities.empty()) {
                    ::X509_STORE_free(store);
                    throw SignallingRefusal{KelvorTransportError::connectionReset, KelvorTlsFailure::untrusted,
                                            "the authority certificate does not read as a certificate"};
                }
                for (X509* a : authorities) {
                    ::X509_STORE_add_cert(store, a);
                    ::X509_free(a);
                }
                // A private authority is trusted in addition to the system's roots; with
                // onlyAuthority the system's roots are left out.
                if (s.trust.kind == TLSTrust::Kind::privateAuthority) ::X509_STORE_set_default_paths(store);
                v->partialChain = true;
                break;
            }
            case TLSTrust::Kind::platform: ::X509_STORE_set_default_paths(store); break;
        }
        channel->context = ::SSL_CTX_new(::TLS_client_method());
        if (channel->context == nullptr) {
            ::X509_STORE_free(store);
            throw SignallingRefusal{KelvorTransportError::other, KelvorTlsFailure::none, openSslText("no TLS context")};
        }
        ::SSL_CTX_set_min_proto_version(channel->context, TLS1_2_VERSION);
        ::SSL_CTX_set_cert_store(channel->context, store);
        ::SSL_CTX_set_cert_verify_callback(channel->context, &judge, v.get());
        ::SSL_CTX_set_mode(channel->context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // Moving the unique pointer does not move the object, so the address registered with the
        // context above stays valid.
        channel->verdict = std::move(v);
    }

    // A client identity that cannot be presented now refuses the link before anything is sent.
    std::optional<ClientIdentity::Presentable> identity;
    if (tls && s.clientIdentity) {
        std::int64_t now = s.unixSeconds;
        // Zero means that the caller supplied no time, and the wall clock is read instead.
        if (now == 0) {
            timespec wall{};
            ::clock_gettime(CLOCK_REALTIME, &wall);
            now = wall.tv_sec;
        }
        auto presentable = s.clientIdentity->presentable(now);
        if (!presentable) throw presentable.error();
        identity.emplace(std::move(*presentable));
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0 || found == nullptr) {
        if (found) ::freeaddrinfo(found);
        throw SignallingRefusal{KelvorTransportError::other, KelvorTlsFailure::none,
                                SignallingRefusal::sentence("no address for " + host + ": " + ::gai_strerror(rc))};
    }
    std::optional<sockaddr_storage> bindAddress;
    socklen_t bindLength = 0;
    if (s.bindHost) {
        addrinfo* local = nullptr;
        addrinfo localHints{};
        localHints.ai_family = AF_UNSPEC;
        localHints.ai_socktype = SOCK_STREAM;
        localHints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
        const std::string bindHost = unbracketed(*s.bindHost);
        if (::getaddrinfo(bindHost.c_str(), "0", &localHints, &local) == 0 && local != nullptr) {
            bindAddress.emplace();
            std::memcpy(&*bindAddress, local->ai_addr, local->ai_addrlen);
            bindLength = local->ai_addrlen;
        }
        if (local) ::freeaddrinfo(local);
    }

    // This text survives if no address is even tried, for example when the bind address is IPv4
    // and the host has only IPv6 addresses. Otherwise the last failed attempt replaces it.
    SignallingRefusal last{KelvorTransportError::unreachable, KelvorTlsFailure::none,
                           "no address of " + host + " can be reached from " + s.bindHost.value_or("here")};
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        // A socket cannot be bound to an address of another family, so such candidates are
        // skipped.
        if (bindAddress && bindAddress->ss_family != a->ai_family) continue;
        const int candidate = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (candidate < 0) {
            last = posixRefusal(errno);
            continue;
        }
        const int on = 1;
        ::setsockopt(candidate, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (bindAddress && ::bind(candidate, reinterpret_cast<sockaddr*>(&*bindAddress), bindLength) != 0) {
            last = posixRefusal(errno);
            ::close(candidate);
            continue;
        }
        int error = 0;
        if (::connect(candidate, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            // A non-blocking connect normally ends here. The socket becomes writable when the
            // attempt is over, whether it worked or not, and SO_ERROR then tells which: it
            // overwrites EINPROGRESS with 0 on success or with the real error.
            if (error == EINPROGRESS) {
                pollfd entry{candidate, POLLOUT, 0};
                const int ready = ::poll(&entry, 1, static_cast<int>(left(connectBy).count()));
                if (ready <= 0) {
                    error = ETIMEDOUT;
                } else {
                    socklen_t length = sizeof error;
                    ::getsockopt(candidate, SOL_SOCKET, SO_ERROR, &error, &length);
                }
            }
        }
        if (error != 0) {
            last = error == ETIMEDOUT ? late : posixRefusal(error);
            // A reset while connecting is a refusal.
            if (last.error == KelvorTransportError::connectionReset) last.error = KelvorTransportError::connectionRefused;
            ::close(candidate);
            continue;
        }
        fd = candidate;
    }
    ::freeaddrinfo(found);
    if (fd < 0) throw last;
    // From here on the channel closes the socket. Until now each failed candidate had to be closed
    // by hand.
    channel->fd = fd;

    if (tls) {
        SSL* ssl = ::SSL_new(channel->context);
        if (ssl == nullptr) throw SignallingRefusal{KelvorTransportError::other, KelvorTlsFailure::none, openSslText("no TLS session")};
        channel->ssl = ssl;
        ::SSL_set_fd(ssl, fd);
        // The name is set on the SSL object before the handshake because judge relies on it being
        // there when OpenSSL verifies the chain.
        const std::string name = channel->verdict->serverName;
        X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
        if (ipLiteral(unbracketed(name))) {
            // An address is checked as an address and never sent as a server name.
            ::X509_VERIFY_PARAM_set1_ip_asc(param, unbracketed(name).c_str());
        } else {
            ::SSL_set_tlsext_host_name(ssl, name.c_str());
            ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ::X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
        }
        if (channel->verdict->partialChain) ::X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
        ::SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        if (identity) {
            ::SSL_use_certificate(ssl, identity->certificate);
            ::SSL_use_PrivateKey(ssl, identity->key);
            // add1 takes a reference of its own, so the chain can still be released together with
            // the local identity.
            for (X509* c : identity->chain) ::SSL_add1_chain_cert(ssl, c);
        }
        // Whether the server asked for a client certificate, for the refusal's class.
        static constexpr auto noteAsked = [](SSL*, void* asked) {
            *static_cast<bool*>(asked) = true;
            // Returning 1 lets the handshake go on with whatever certificate was set above, or
            // with none.
            return 1;
        };
        bool asked = false;
        ::SSL_set_cert_cb(ssl, noteAsked, &asked);
        const auto clientRefusal = [&](const std::string& text) -> std::optional<SignallingRefusal> {
            // The error is only peeked at, so that openSslText can still read it below.
            const unsigned long e = ::ERR_peek_last_error();
            const int reason = ERR_GET_REASON(e);
            // OpenSSL reports an alert from the peer as its number plus an offset of 1000: reason
            // 1042 is alert 42. Other reasons give -1, meaning no alert.
            const int alert = reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256
                                  ? reason - SSL_AD_REASON_OFFSET
                                  : -1;
            const auto kind = ClientIdentity::refusal(alert, identity.has_value(), asked);
            if (!kind) return std::nullopt;
            return SignallingRefusal{KelvorTransportError::connectionReset, *kind, openSslText(text)};
        };
        // The socket is non-blocking, so SSL_connect is called again each time the socket becomes
        // ready for what it asked. readyBy limits the whole handshake, not each wait.
        for (;;) {
            ::ERR_clear_error();
            errno = 0;
            const int rc = ::SSL_connect(ssl);
            if (rc == 1) break;
            const int why = ::SSL_get_error(ssl, rc);
            short events = 0;
            if (why == SSL_ERROR_WANT_READ) events = POLLIN;
            if (why == SSL_ERROR_WANT_WRITE) events = POLLOUT;
            if (events != 0) {
                pollfd entry{fd, events, 0};
                if (::poll(&entry, 1, static_cast<int>(left(readyBy).count())) <= 0) throw late;
                continue;
            }
            // Asked first: when judge refused the chain, OpenSSL itself reports only a general
            // verification failure, while the stored refusal has the real reason.
            if (auto refused = channel->verdict->stored()) throw *refused;
            if (why == SSL_ERROR_SYSCALL) {
                if (errno != 0) {
                    auto r = posixRefusal(errno);
                    // As with the connect, a reset before the link is made is reported as a
                    // refused connection.
                    if (r.error == KelvorTransportError::connectionReset) r.error = KelvorTransportError::connectionRefused;
                    throw r;
                }
                throw SignallingRefusal{KelvorTransportError::connectionRefused, KelvorTlsFailure::none,
                                        s.server + " closed the connection during the TLS handshake"};
            }
            if (auto refused = clientRefusal("the TLS handshake failed")) throw *refused;
            throw SignallingRefusal{KelvorTransportError::connectionReset, KelvorTlsFailure::handshakeRefused,
                                    openSslText("the TLS handshake failed")};
        }
        // In TLS 1.3 the server judges a client certificate after our handshake ended: a refusal
        // arrives as its first record, so it is awaited briefly before the link counts as made.
        if (asked && ::SSL_version(ssl) >= TLS1_3_VERSION) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(clientVerdictMs);
            for (;;) {
                char probe = 0;
                ::ERR_clear_error();
                // Peeking leaves any early application data in place for the receive loop.
                const int n = ::SSL_peek(ssl, &probe, 1);
                if (n > 0) break;
                const int why = ::SSL_get_error(ssl, n);
                if (why == SSL_ERROR_WANT_READ) {
                    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now());
                    // Silence until the deadline counts as acceptance. A record without
                    // application data, such as a session ticket, leads back to
                    // SSL_ERROR_WANT_READ, so the remaining time is worked out anew on each round.
                    if (wait.count() <= 0) break;
                    pollfd entry{fd, POLLIN, 0};
                    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) break;
                    continue;
                }
                if (why == SSL_ERROR_WANT_WRITE) break;
                if (auto refused = clientRefusal("the server refused the client certificate")) throw *refused;
                throw SignallingRefusal{KelvorTransportError::closed, KelvorTlsFailure::none,
                                        s.server + " closed the connection after the TLS handshake"};
            }
        }
    }

    sockaddr_storage address{};
    socklen_t length = sizeof address;
    std::shared_ptr<SignallingConnection> connection(new SignallingConnection());
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw SignallingRefusal{KelvorTransportError::other, KelvorTlsFailure::none,
                                "the connection to " + s.server + " never named its local address"};
    }
    connection->local_ = UDPSocket::text(&address);
    // getsockname stored the actual length here, so the full capacity is restored before the next
    // call.
    length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw SignallingRefusal{KelvorTransportError::closed, KelvorTlsFailure::none,
                                s.server + " closed the connection as it was made"};
    }
    connection->remote_ = UDPSocket::text(&address);
    connection->channel_ = std::move(channel);
    return connection;
}

SignallingConnection::~SignallingConnection() { close(); }

// Attaches the callbacks and starts reading. Call it once, since each call on a live link
// dispatches another receive loop.
void SignallingConnection::start(Bytes bytes, Lost lost) {
    std::optional<std::optional<SignallingRefusal>> unheard;
    {
        std::lock_guard guard(channel_->state);
        if (channel_->finished) {
            // The link may have ended before this call, for instance through a failed send. Taking
            // the stored end out ensures that it is told only once.
            unheard = std::exchange(channel_->unheardEnd, std::nullopt);
            if (!unheard) return;  // closed by its owner
        } else {
            channel_->bytes = std::move(bytes);
            channel_->lost = lost;
        }
    }
    if (unheard) {
        // Delivered from another thread, as in the ordinary case, so the callback never runs
        // inside start.
        dispatch::global([lost = std::move(lost), refusal = *unheard] {
            if (lost) lost(refusal);
        });
        return;
    }
    // The task holds the channel and not the connection. The connection can therefore be destroyed
    // while the loop runs; its destructor shuts the socket and the loop then stops.
    dispatch::global([channel = channel_] { channel->receiveLoop(); });
}

// True means that all bytes were handed to the socket or the TLS session, not that the peer has
// them. On failure part of the message may already be out, so the link is ended rather than used
// again.
bool SignallingConnection::send(std::span<const std::uint8_t> bytes) {
    if (finished()) return false;
    std::optional<SignallingRefusal> failure;
    {
        // Held for the whole message, so that two senders cannot interleave their bytes on the
        // stream.
        std::lock_guard guard(channel_->io);
        // One deadline for the whole message; partial progress does not extend it.
        const auto until = Clock::now() + std::chrono::milliseconds(sendPatienceMs);
        std::size_t at = 0;
        while (at < bytes.size() && !failure) {
            short events = 0;
            if (channel_->ssl == nullptr) {
                const ssize_t n = ::send(channel_->fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n > 0) at += static_cast<std::size_t>(n);
                else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) events = POLLOUT;
                else if (n < 0 && errno == EINTR) continue;
                else failure = posixRefusal(n < 0 ? errno : EPIPE);
            } else {
                ::ERR_clear_error();
                errno = 0;
                // Partial writes are enabled on the context, so a positive result may cover only
                // part of the rest. After a request to wait, at is unchanged and the same bytes
                // are offered again, as OpenSSL requires.
                const int n = ::SSL_write(channel_->ssl, bytes.data() + at, static_cast<int>(bytes.size() - at));
                if (n > 0) {
                    at += static_cast<std::size_t>(n);
                } else {
                    switch (::SSL_get_error(channel_->ssl, n)) {
                        case SSL_ERROR_WANT_WRITE: events = POLLOUT; break;
                        // TLS may have to read a record before it can write, so the wait can be
                        // for input even while sending.
                        case SSL_ERROR_WANT_READ: events = POLLIN; break;
                        case SSL_ERROR_SYSCALL: failure = posixRefusal(errno != 0 ? errno : EPIPE); break;
                        default:
                            failure = SignallingRefusal{KelvorTransportError::connectionReset,
                                                        KelvorTlsFailure::handshakeRefused,
                                                        openSslText("the TLS session failed")};
                    }
                }
            }
            if (events != 0) {
                pollfd entry{channel_->fd, events, 0};
                if (::poll(&entry, 1, static_cast<int>(left(until).count())) <= 0) {
                    failure = SignallingRefusal{KelvorTransportError::timedOut, KelvorTlsFailure::none,
                                                "no room to send for " + std::to_string(sendPatienceMs / 1000) +
                                                    " seconds"};
                }
            }
        }
    }
    if (!failure) return true;
    // The loss is reported from another thread, never from inside the sender's call.
    dispatch::global([channel = channel_, refusal = *failure] { channel->finish(refusal); });
    return false;
}

void SignallingConnection::close() {
    // The channel is missing if open threw after creating the connection but before handing the
    // channel over; the destructor still comes through here.
    if (!channel_) return;
    bool was = false;
    {
        std::lock_guard guard(channel_->state);
        was = channel_->finished;
        channel_->finished = true;
        // Clearing the stored end and the callbacks makes this a silent end: the lost callback is
        // not called, and a later start returns without doing anything.
        channel_->unheardEnd.reset();
        channel_->bytes = nullptr;
        channel_->lost = nullptr;
    }
    // This wakes the receive loop, which sees finished and leaves. The descriptor is not closed
    // here because that thread may still be using it. A second close does nothing.
    if (!was && channel_->fd >= 0) ::shutdown(channel_->fd, SHUT_RDWR);
}

bool SignallingConnection::finished() const {
    std::lock_guard guard(channel_->state);
    return channel_->finished;
}

}  // namespace Kelvor
