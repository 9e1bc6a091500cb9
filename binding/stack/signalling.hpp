#pragma once
// The host's byte-stream transport for SIP: one TCP or TLS connection to one server, made in
// one blocking call that returns only once the connection is usable (connected, the server's
// certificate judged, the local address known) or throws the SignallingRefusal that says why
// not. The owner then attaches a bytes and a lost callback with `start`, writes with `send`
// and ends it with `close`. It never reconnects by itself.
//
// TLS trust is decided here, with OpenSSL and verification set explicitly: the peer is always
// verified, the name is checked against the given server name (or IP address), and the
// server-name indication is sent only for a name. An authority certificate or a pin that does
// not read refuses the connection before anything is sent; it never widens trust.
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/c/enums.hpp"

class ClientIdentity;

// Why a connection could not be made or was lost. `detail` is one line fit for a log.
struct SignallingRefusal : std::exception {
    KelvorTransportError error = KelvorTransportError::other;
    KelvorTlsFailure tls = KelvorTlsFailure::none;
    std::string detail;

    SignallingRefusal() = default;
    SignallingRefusal(KelvorTransportError e, KelvorTlsFailure t, std::string d)
        : error(e), tls(t), detail(std::move(d)) {}
    const char* what() const noexcept override { return detail.c_str(); }
    friend bool operator==(const SignallingRefusal& a, const SignallingRefusal& b) {
        return a.error == b.error && a.tls == b.tls && a.detail == b.detail;
    }

    // The longest detail the engine takes, in UTF-8 bytes.
    static constexpr std::size_t detailLimit = 1024;
    // Line breaks and other control characters become blanks; whole characters are cut from
    // the end until the text is at most detailLimit bytes.
    static std::string sentence(std::string_view text);
};

// How the server's certificate chain is trusted.
struct TLSTrust {
    enum class Kind { platform, privateAuthority, onlyAuthority, pinnedCertificate };
    Kind kind = Kind::platform;
    // The authority certificate (DER, or PEM) for the two authority kinds; the 32-byte SHA-256
    // digest of the one server certificate trusted for a pin.
    std::vector<std::uint8_t> bytes;

    static TLSTrust platform() { return {}; }
    // Trusted beside the platform's roots.
    static TLSTrust privateAuthority(std::vector<std::uint8_t> certificate) {
        return {Kind::privateAuthority, std::move(certificate)};
    }
    // The only trusted root.
    static TLSTrust onlyAuthority(std::vector<std::uint8_t> certificate) {
        return {Kind::onlyAuthority, std::move(certificate)};
    }
    // Throws KelvorError (invalidArgument) for a text that is not a SHA-256 fingerprint.
    static TLSTrust pinned(std::string_view text);
    // A fingerprint written by a person ("AB:CD:...", "sha-256 ...", "SHA256 Fingerprint=...")
    // as its 32 bytes; throws KelvorError (invalidArgument) otherwise.
    static std::array<std::uint8_t, 32> pinDigest(std::string_view text);

    friend bool operator==(const TLSTrust&, const TLSTrust&) = default;
};

namespace Kelvor {

class SignallingConnection {
public:
    using Bytes = std::function<void(std::span<const std::uint8_t>)>;
    using Lost = std::function<void(std::optional<SignallingRefusal>)>;

    struct Settings {
        // "host:port"; no port means 5060 for TCP and 5061 for TLS.
        std::string server;
        // The local host to bind (any port); none lets the system choose.
        std::optional<std::string> bindHost;
        // tls makes a TLS connection; every other value a plain TCP one.
        KelvorTransport transport = KelvorTransport::tcp;
        // What the certificate is checked against (TLS only).
        std::string serverName;
        TLSTrust trust;
        KelvorDomainRules domainRules = KelvorDomainRules::platform;
        // How long the set-up may take.
        std::uint32_t patienceMs = 5000;
        // Presented when the server asks for a client certificate (TLS only); checked before
        // the connection is tried, at `unixSeconds` (0: the wall clock's now).
        std::shared_ptr<const ClientIdentity> clientIdentity;
        std::int64_t unixSeconds = 0;
    };

    // Blocks until the connection is usable; throws SignallingRefusal.
    static std::shared_ptr<SignallingConnection> open(const Settings& settings);
    ~SignallingConnection();  // closes
    SignallingConnection(const SignallingConnection&) = delete;
    SignallingConnection& operator=(const SignallingConnection&) = delete;

    // Attaches the callbacks and begins receiving, on a thread of the connection's own.
    // `lost` is called at most once, when the connection ends by itself (none for a clean
    // close by the peer); never after `close`. Both are called outside every lock.
    void start(Bytes bytes, Lost lost);
    // Writes all of `bytes`, waiting for room at most sendPatienceMs; a failure ends the
    // connection (its `lost` follows, from another thread). False when not every byte left.
    bool send(std::span<const std::uint8_t> bytes);
    // Marks the connection finished and shuts it; `lost` is not called. Any thread, any count.
    void close();
    bool finished() const;

    const std::string& local() const { return local_; }
    const std::string& remote() const { return remote_; }

    static constexpr std::uint32_t sendPatienceMs = 2000;
    // How long a TLS 1.3 link to a server that asked for a client certificate waits for the
    // server's verdict on it before the link counts as made.
    static constexpr std::uint32_t clientVerdictMs = 300;
    // The most bytes one read takes and hands on in one `bytes` call.
    static constexpr std::size_t receiveBytes = 65536;

    // True when the SHA-256 digest of `certificate` equals `pin`, compared without early exit.
    static bool digestMatches(std::span<const std::uint8_t> pin, std::span<const std::uint8_t> certificate);

    struct Channel;

private:
    SignallingConnection() = default;
    std::shared_ptr<Channel> channel_;
    std::string local_;
    std::string remote_;
};

}  // namespace Kelvor
