// Digest (RFC 2617, RFC 7616) and Bearer (RFC 8898) challenges and the digest
// answer to a challenge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-core/auth/credentials.hpp"
#include "kelvor-core/auth/secret.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/msg/names.hpp"
#include "kelvor-core/msg/views.hpp"

namespace kelvor {

class DigestAlgorithm {
public:
    enum Value : std::uint8_t { Md5, Md5Sess, Sha256, Sha256Sess, Sha512_256, Sha512_256Sess };

    constexpr DigestAlgorithm(Value v = Md5) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // The variant whose wire name equals `name` without regard to ASCII case.
    static std::optional<DigestAlgorithm> from_name(std::string_view name);

    // "MD5", "MD5-sess", "SHA-256", "SHA-256-sess", "SHA-512-256", "SHA-512-256-sess".
    std::string_view name() const;
    bool is_sess() const { return value_ == Md5Sess || value_ == Sha256Sess || value_ == Sha512_256Sess; }
    crypto::Hash hash() const;
    std::size_t hash_len() const { return crypto::digest_size(hash()); }

    // `hex` of this algorithm's hash of the bytes, kept as a secret.
    Secret secret_hash(crypto::Bytes bytes) const;

private:
    Value value_;
};

// A Digest challenge as learned.
struct Challenge {
    SharedText realm = make_shared_text("");
    SharedText nonce = make_shared_text("");
    std::optional<SharedText> opaque;
    DigestAlgorithm algorithm = DigestAlgorithm::Md5;
    bool qop_auth = false;  // qop "auth" offered
    bool stale = false;
    bool proxy = false;  // came in Proxy-Authenticate

    // A Digest challenge field (`proxy` when it came in Proxy-Authenticate), or
    // nothing when it is not one this code can answer.
    static std::optional<Challenge> read(const ChallengeRef& field, bool proxy);

    // The Authorization (or Proxy-Authorization) value answering this challenge,
    // or nothing when the credentials hold no password. `method` is the
    // request's method as written on the wire.
    std::optional<Secret> respond(const Credentials& credentials, std::string_view method,
                                  std::string_view request_uri, std::uint32_t nonce_count,
                                  std::string_view cnonce) const;
    std::optional<Secret> respond(const Credentials& credentials, const Method& method,
                                  std::string_view request_uri, std::uint32_t nonce_count,
                                  std::string_view cnonce) const {
        return respond(credentials, method.as_str(), request_uri, nonce_count, cnonce);
    }
};

struct BearerError {
    enum class Kind : std::uint8_t { InvalidRequest, InvalidToken, InsufficientScope, InvalidScope, Other };
    Kind kind = Kind::Other;
    std::string other;  // the error text as given, for Other

    static BearerError from_text(std::string_view text);
    std::string_view text() const;
    friend bool operator==(const BearerError&, const BearerError&) = default;
};

struct BearerChallenge {
    std::optional<BearerError> error;
    SharedText realm = make_shared_text("");  // empty when the challenge has none
    std::optional<SharedText> scope;          // never empty
    std::optional<SharedText> authz_server;   // only ever an https URL
    bool proxy = false;

    static std::optional<BearerChallenge> read(const ChallengeRef& field, bool proxy);
};

}  // namespace kelvor
