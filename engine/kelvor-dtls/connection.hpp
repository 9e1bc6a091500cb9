// One DTLS 1.2 endpoint keying SRTP (DTLS-SRTP), client or server. It owns no
// socket and reads no clock: datagrams and the time are handed in, datagrams
// to send and events are handed out.
//
// Poll order after every call that can produce output (start, handle_datagram,
// handle_timeout, close): drain poll_transmit, then poll_event, then ask
// poll_timeout for the next deadline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "kelvor-dtls/certificate.hpp"
#include "kelvor-dtls/errors.hpp"
#include "kelvor-dtls/keys.hpp"
#include "kelvor-dtls/time.hpp"

namespace kelvor::dtls {

class Source;

struct Retransmission {
    Duration initial_timeout{1, 0};
    Duration maximum_timeout{60, 0};
    std::uint32_t maximum_retransmissions = 6;
};

enum class Role : std::uint8_t { Client, Server };

struct Config {
    Role role;
    Bytes certificate;
    std::vector<Fingerprint> fingerprints;
    EcdsaKey identity_key;
    std::vector<std::uint16_t> srtp_profiles{8, 7, 1, 2};
    Retransmission retransmission;
    std::size_t mtu = 1200;
    std::uint32_t max_message = 16384;
    std::size_t max_ranges = 32;
    std::size_t max_buffered = 32768;
    std::uint32_t max_ahead = 8;
    bool cookie_exchange = true;

    Config(Role r, EcdsaKey key, Bytes cert, std::vector<Fingerprint> expected)
        : role(r), certificate(std::move(cert)), fingerprints(std::move(expected)), identity_key(std::move(key)) {}
};

struct Settings {
    Config config;
    static Result<Settings> from_config(Config config);
};

enum class ConnectionState : std::uint8_t { Handshaking, Established, Failed, Closed };

enum class FailureKind : std::uint8_t {
    CertificateMismatch = 0,
    CertificateUnusable = 1,
    CertificateMissing = 2,
    HandshakeFailure = 3,
    NoSrtpProfile = 4,
    NoCommonAlgorithm = 5,
    ProtocolVersion = 6,
    IllegalParameter = 7,
    UnsupportedExtension = 8,
    RenegotiationRefused = 9,
    BadSignature = 10,
    BadFinished = 11,
    UnexpectedMessage = 12,
    Decode = 13,
    AlertReceived = 14,
    TimedOut = 15,
    Internal = 16,
};

// The fatal alert description a failure sends; none for AlertReceived and TimedOut.
std::optional<std::uint8_t> alert_for(FailureKind kind);

struct Failure {
    FailureKind kind = FailureKind::Internal;
    std::uint8_t detail = 0;
    friend bool operator==(const Failure&, const Failure&) = default;
};

namespace event {
struct Connected {
    SrtpKeying keying;
};
struct ApplicationData {
    Bytes data;
};
struct Failed {
    Failure failure;
};
struct Closed {};
}  // namespace event
using Event = std::variant<event::Connected, event::ApplicationData, event::Failed, event::Closed>;

class Connection {
public:
    // Bounds of the output queues; when full the oldest entry is dropped and counted.
    static constexpr std::size_t kMaxQueuedDatagrams = 64;
    static constexpr std::size_t kMaxQueuedEvents = 32;
    static constexpr std::size_t kMaxEarlyRecords = 8;

    static Result<Connection> client(Settings settings, Source& source);
    static Result<Connection> server(Settings settings, Source& source);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Client only: sends the first ClientHello.
    void start(Instant now);
    // `source` names the sender (address and port bytes); a server binds its cookie to it.
    void handle_datagram(View datagram, View source, Instant now);
    void handle_timeout(Instant now);
    void close();

    std::optional<Bytes> poll_transmit();
    std::optional<Instant> poll_timeout() const;
    std::optional<Event> poll_event();

    ConnectionState state() const;
    std::uint64_t dropped_datagrams() const;
    std::uint64_t dropped_events() const;

    struct Impl;

private:
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvor::dtls
