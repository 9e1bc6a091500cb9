// One STUN server's Binding exchange, sans-I/O: the caller passes `now` and the
// datagrams it receives, and sends the request bytes the client holds whenever
// it answers `Transmit`. Also the long-term credential pieces the TURN client
// shares: the password and key (held only in the engine's wiping buffer), the
// challenge, the nonce's security features and the authenticity test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-nat/stun/message.hpp"

namespace kelvor::nat::stun {

// The password bytes, wiped when dropped.
class Password {
public:
    Password() = default;
    explicit Password(Bytes bytes) : bytes_(bytes) {}
    Bytes bytes() const { return bytes_.bytes(); }

private:
    crypto::SecureBuffer bytes_;
};

struct LongTermCredentials {
    LongTermCredentials(Bytes user, Bytes password) : username(user.begin(), user.end()), password(password) {}
    std::vector<std::uint8_t> username;
    Password password;
};

enum class Algorithm : std::uint8_t { Md5, Sha256 };

// A long-term key: MD5 (16 bytes) or SHA-256 (32 bytes) of "user:realm:password".
class Key {
public:
    static Key derive(Algorithm algorithm, Bytes username, Bytes realm, const Password& password);
    Algorithm algorithm() const { return algorithm_; }
    Bytes bytes() const { return bytes_.bytes(); }

private:
    Algorithm algorithm_ = Algorithm::Md5;
    crypto::SecureBuffer bytes_;
};

// What a 401 or 438 answer taught.
struct Challenge {
    std::vector<std::uint8_t> realm;
    std::vector<std::uint8_t> nonce;
    std::optional<std::vector<std::uint8_t>> algorithms;  // PASSWORD-ALGORITHMS as received
    Algorithm chosen = Algorithm::Md5;
    std::optional<Key> key;
};

struct BindingConfig {
    std::optional<std::string> software;
    std::optional<LongTermCredentials> credentials;
    Duration rto = Duration::from_millis(500);
    std::uint32_t max_sends = 7;
    std::uint32_t last_wait = 16;
    bool fingerprint = true;
};

struct BindingFailure {
    enum class Kind : std::uint8_t {
        Redirected, NoResponse, Unauthentic, CredentialsRefused, UnknownAttribute, ErrorResponse, NoAddress,
        MissingAlgorithms, NoCommonAlgorithm, TooLarge,
    };
    Kind kind = Kind::NoResponse;
    SocketAddr address;     // Redirected
    std::uint16_t code = 0; // ErrorResponse
    friend bool operator==(const BindingFailure&, const BindingFailure&) = default;
};

struct BindingProgress {
    enum class Kind : std::uint8_t { Nothing, Transmit, Challenged, Mapped, Failed };
    Kind kind = Kind::Nothing;
    SocketAddr address;      // Mapped
    BindingFailure failure;  // Failed
};

namespace binding {

// The wait after the n-th transmission (n from 1): rto·2^(n−1), the exponent
// held at 16, below `max_sends`; rto·`last_wait` after the last one; never more
// than 600 s. `last` tells which.
struct Wait {
    Duration wait;
    bool last = false;
};
Wait retransmit_wait(Duration rto, std::uint32_t n, std::uint32_t max_sends, std::uint32_t last_wait);

// The 24-bit security feature set a nonce carries after the "obMatJos2" cookie, else 0.
std::uint32_t security_features(Bytes nonce);
inline constexpr std::uint32_t kPasswordAlgorithmsFeature = 0x800000;

// An answer verifies with the key: MESSAGE-INTEGRITY-SHA256 first, else MESSAGE-INTEGRITY.
bool response_is_authentic(const Message& message, const Key& key);
// An error 400 without either integrity attribute.
bool is_unsigned_bad_request(const Message& message);

}  // namespace binding

class BindingClient {
public:
    enum class State : std::uint8_t { Idle, Waiting, Challenged, Done };

    explicit BindingClient(BindingConfig config);

    BindingProgress start(const TransactionId& id, Instant now);
    BindingProgress send(const TransactionId& id, Instant now, std::optional<Challenge> challenge);
    BindingProgress on_timeout(Instant now);
    BindingProgress on_datagram(Bytes bytes);
    // While the first request is still waiting for its first retransmission, its waits
    // count from `now` instead, as if it had been sent then.
    void restart_waits(Instant now);

    Bytes datagram() const { return request_; }
    std::optional<Instant> deadline() const { return deadline_; }
    State state() const { return state_; }
    std::optional<SocketAddr> mapped() const { return mapped_; }
    // The challenge last accepted (its key stays with the client).
    const std::optional<Challenge>& challenge() const { return challenge_; }
    const BindingConfig& config() const { return config_; }

private:
    BindingProgress fail(BindingFailure::Kind kind, std::uint16_t code = 0);
    BindingProgress on_challenge(const Message& m, std::uint16_t code);
    void arm(Instant now);

    std::vector<std::uint8_t> request_;
    BindingConfig config_;
    std::optional<Challenge> challenge_;
    std::optional<Instant> deadline_;
    std::optional<SocketAddr> mapped_;
    std::uint32_t sends_ = 0;
    std::uint32_t challenges_ = 0;
    std::optional<TransactionId> id_;
    bool last_wait_ = false;
    bool integrity_failed_ = false;
    std::optional<Key> key_;
    State state_ = State::Idle;
};

}  // namespace kelvor::nat::stun
