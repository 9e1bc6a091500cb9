// SRTP key derivation (RFC 3711 §4.3): session keys of both packet kinds from one master
// key and salt, replaced as a key derivation rate asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-rtp/srtp/cipher.hpp"
#include "kelvor-rtp/srtp/suite.hpp"

namespace kelvor::srtp {

using KeyBytes = std::vector<std::uint8_t, crypto::WipingAllocator<std::uint8_t>>;

struct SrtpError;

class Master {
public:
    Master() = default;
    Master(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt);

    const KeyBytes& key() const { return key_; }
    const KeyBytes& salt() const { return salt_; }

    // Derived bytes for one label at r into `out`; false when the key is not an AES key.
    bool prf(std::uint8_t label, std::uint64_t r, std::size_t session_salt_length,
             std::span<std::uint8_t> out) const;

private:
    KeyBytes key_;
    KeyBytes salt_;
};

namespace kdf {

struct Session {
    KeyBytes key;
    KeyBytes salt;
    KeyBytes auth;  // empty for AEAD suites
};

struct Lengths {
    std::size_t key;
    std::size_t salt;
    std::size_t auth;  // 0: none wanted
};

struct Labels {
    std::uint8_t key;
    std::uint8_t auth;
    std::uint8_t salt;
};

inline constexpr Labels kRtp{0, 1, 2};
inline constexpr Labels kRtcp{3, 4, 5};

// r = index >> n with a rate, else 0 (the shift taken modulo 64).
std::uint64_t r_for(std::optional<std::uint8_t> rate, std::uint64_t index);

std::optional<Session> session(const Master& master, std::optional<std::uint8_t> rate, std::uint64_t index,
                               Lengths lengths, Labels labels);

}  // namespace kdf

// Session keys derived for one r, not yet in force.
struct Candidate {
    std::uint64_t r = 0;
    Engine engine;
};

class Derived {
public:
    Derived(Suite suite, std::optional<std::uint8_t> rate, const Master& master);

    bool has_keys() const { return rtp_.has_value() && rtcp_.has_value(); }
    Suite suite() const { return suite_; }
    const Master& master() const { return master_; }

    // Fresh keys when the rate calls for another r at this index; none keeps the current.
    std::expected<std::optional<Candidate>, SrtpError> rtp_candidate(std::uint64_t index) const;
    std::expected<std::optional<Candidate>, SrtpError> rtcp_candidate(std::uint64_t index) const;
    void commit_rtp(std::optional<Candidate> c);
    void commit_rtcp(std::optional<Candidate> c);

    // The sender's form: derive and commit at once, then the engine in force.
    std::expected<const Engine*, SrtpError> rtp(std::uint64_t index);
    std::expected<const Engine*, SrtpError> rtcp(std::uint64_t index);

    const Engine* rtp_engine() const { return rtp_ ? &*rtp_ : nullptr; }
    const Engine* rtcp_engine() const { return rtcp_ ? &*rtcp_ : nullptr; }

private:
    std::expected<std::optional<Candidate>, SrtpError> candidate(std::uint64_t index, std::uint64_t current,
                                                                 kdf::Labels labels) const;
    std::optional<Engine> rtp_;
    std::optional<Engine> rtcp_;
    std::uint64_t r_rtp_ = 0;
    std::uint64_t r_rtcp_ = 0;
    Master master_;
    std::optional<std::uint8_t> rate_;
    Suite suite_;
};

}  // namespace kelvor::srtp
