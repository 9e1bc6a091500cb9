#pragma once
// Signs an outgoing call's claims into a whole Identity header value (RFC 8224,
// RFC 8225, RFC 8588; ES256 of RFC 7518).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kelvor-stir/passport.hpp"

namespace kelvor::sign {

struct SignError {
    enum Kind : std::uint8_t { NotP256Key, CertificateUri, NoDestination, FieldTooLong, SigningFailed };
    Kind kind;

    std::string_view sentence() const noexcept;
    std::string message() const { return std::string(sentence()); }
    friend bool operator==(SignError, SignError) = default;
};

// The longest Identity header value a verifier accepts.
inline constexpr std::size_t kMaxIdentityField = 8192;

struct Segments {
    std::string header;
    std::string claims;
    std::string signature;
};

// A P-256 signing key and the certificate URL (x5u) its PASSporTs name. Immutable;
// the scalar is wiped when the signer goes.
class Signer {
public:
    // A 32-byte big-endian private scalar; the key is checked before the URL.
    static std::expected<Signer, SignError> create(std::span<const std::uint8_t, 32> scalar,
                                                   std::string_view certificate_url);
    // Key bytes: a raw 32-byte scalar, SEC1 or PKCS#8 DER, or PEM holding either.
    static std::expected<Signer, SignError> from_key(std::span<const std::uint8_t> key,
                                                     std::string_view certificate_url);
    Signer(const Signer& other);
    Signer& operator=(const Signer& other);
    ~Signer();

    // The whole Identity header value: `segments` then `header_field`.
    std::expected<std::string, SignError> identity(const passport::Claims& claims) const;
    std::expected<Segments, SignError> segments(const passport::Claims& claims) const;
    // ES256 over `input` (r then s): SHA-256, a deterministic nonce (RFC 6979).
    std::expected<std::array<std::uint8_t, 64>, SignError> signature_over(std::string_view input) const;
    std::expected<std::string, SignError> header_field(const Segments& segments,
                                                       const passport::Claims& claims) const;

    std::string_view certificate_url() const noexcept { return url_; }

private:
    Signer(std::span<const std::uint8_t, 32> scalar, std::string url);
    std::array<std::uint8_t, 32> scalar_{};
    std::array<std::uint8_t, 65> public_{};  // every signature is checked against it before use
    std::string url_;
};

}  // namespace kelvor::sign
