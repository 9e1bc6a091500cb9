#pragma once
// SDES security descriptions (RFC 4568): the a=crypto attribute as text fields
// (`Crypto`), and the understood line (`CryptoPolicy`) with its decoded keys.
// Key material is held in wiping storage and overwritten with zeros on release.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/sdp/description.hpp"
#include "kelvor-core/sdp/secret_text.hpp"

namespace kelvor {
class KeySource;
}

namespace kelvor::sdp::plan {

__extension__ typedef unsigned __int128 u128;

struct CryptoSuite {
    enum Value : std::uint8_t {
        AesCm128HmacSha1_80 = 0,
        AesCm128HmacSha1_32 = 1,
        F8_128HmacSha1_80 = 2,
        Aes256CmHmacSha1_80 = 3,
        Aes256CmHmacSha1_32 = 4,
        AeadAes128Gcm = 5,
        AeadAes256Gcm = 6,
    };
    Value value = AesCm128HmacSha1_80;

    constexpr CryptoSuite() = default;
    constexpr CryptoSuite(Value v) : value(v) {}  // NOLINT: lets `CryptoSuite::AeadAes256Gcm` stand as a value

    // One of the seven names, compared without regard to ASCII case.
    static std::optional<CryptoSuite> from_name(std::string_view name) noexcept;

    // The canonical name, for example "AES_CM_128_HMAC_SHA1_80".
    std::string_view name() const noexcept;
    std::size_t key_length() const noexcept;
    std::size_t salt_length() const noexcept;

    friend constexpr bool operator==(CryptoSuite a, CryptoSuite b) noexcept { return a.value == b.value; }
};

// A master key followed by its master salt, and how many leading bytes are key.
// The bytes are overwritten with zeros whenever a value is released.
class KeySalt {
public:
    KeySalt() = default;
    KeySalt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt);
    KeySalt(const KeySalt&) = default;
    KeySalt(KeySalt&& other) noexcept;
    KeySalt& operator=(const KeySalt& other);
    KeySalt& operator=(KeySalt&& other) noexcept;
    ~KeySalt();

    std::span<const std::uint8_t> bytes() const noexcept { return bytes_.bytes(); }
    std::span<const std::uint8_t> key() const noexcept { return bytes().first(key_length_); }
    std::span<const std::uint8_t> salt() const noexcept { return bytes().subspan(key_length_); }
    std::size_t key_length() const noexcept { return key_length_; }

    // Equal key lengths and equal bytes; every byte takes part before the answer.
    friend bool operator==(const KeySalt& a, const KeySalt& b);

private:
    void release() noexcept;

    crypto::SecureBuffer bytes_;
    std::size_t key_length_ = 0;
};

// A fresh master key and salt for `suite`, drawn as whole blocks of `source`.
KeySalt fresh_key_salt(CryptoSuite suite, KeySource& source);

struct Mki {
    u128 value = 0;
    // In bytes, 1 to 128.
    std::uint8_t length = 0;
    bool operator==(const Mki&) const = default;
};

// One "inline:" key parameter.
struct Inline {
    KeySalt key_salt;
    // In packets, at most 2^31.
    std::optional<std::uint64_t> lifetime;
    std::optional<Mki> mki;

    // Reads one key parameter for `suite`; absent when it is unreadable.
    static std::optional<Inline> parse(std::string_view text, CryptoSuite suite);
    // "inline:", padded base64, then "|" lifetime ("2^n" for a power of two) and
    // "|" MKI value ":" length, each when present.
    SecretText to_value() const;

    bool operator==(const Inline&) const = default;
};

struct SessionParams {
    std::optional<std::uint8_t> kdr;
    bool unencrypted_srtp = false;
    bool unencrypted_srtcp = false;
    bool unauthenticated_srtp = false;
    std::optional<std::uint32_t> wsh;

    // Every parameter must be understood (one starting with "-" is skipped); no
    // partial result.
    static std::optional<SessionParams> parse(std::span<const std::string> params);
    // KDR, UNENCRYPTED_SRTP, UNENCRYPTED_SRTCP, UNAUTHENTICATED_SRTP, WSH, as set.
    std::vector<std::string> to_values() const;

    bool operator==(const SessionParams&) const = default;
};

struct CryptoPolicy;

// The a=crypto value as text, read and written without judging it.
struct Crypto {
    std::uint32_t tag = 0;
    std::string suite;
    // One or more key parameters separated by ";": key material, hence wiped.
    SecretText key_params;
    std::vector<std::string> session_params;

    static std::optional<Crypto> parse(std::string_view value);
    // Tag, suite, key parameters, then each session parameter, separated by spaces.
    SecretText to_value() const;
    // The "crypto" attribute with `to_value` as its value.
    Attribute attribute() const;
    // The understood line, or absent when the suite, a key or a parameter is not.
    std::optional<CryptoPolicy> policy() const;

    bool operator==(const Crypto&) const = default;
};

struct CryptoPolicy {
    std::uint32_t tag = 0;
    CryptoSuite suite;
    // Never empty.
    std::vector<Inline> inlines;
    SessionParams session_params;

    CryptoPolicy() = default;
    // One inline key without lifetime or MKI, and no session parameter.
    CryptoPolicy(std::uint32_t tag, CryptoSuite suite, KeySalt key_salt);

    Crypto to_crypto() const;

    bool operator==(const CryptoPolicy&) const = default;
};

}  // namespace kelvor::sdp::plan
