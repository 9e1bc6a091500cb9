#include "kelvor-stir/sign.hpp"

#include <algorithm>

#include "kelvor-core/crypto/base64.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/crypto/ec.hpp"
#include "kelvor-dtls/keys.hpp"
#include "kelvor-stir/identity.hpp"
#include "kelvor-stir/key.hpp"

namespace kelvor::sign {

std::string_view SignError::sentence() const noexcept {
    switch (kind) {
        case NotP256Key: return "not a P-256 private key";
        case CertificateUri: return "the certificate URI is not an absolute URI";
        case NoDestination: return "no destination";
        case FieldTooLong: return "the Identity header field would be too long";
        case SigningFailed: return "signing failed";
    }
    return "signing failed";
}

Signer::Signer(std::span<const std::uint8_t, 32> scalar, std::string url) : url_(std::move(url)) {
    std::copy(scalar.begin(), scalar.end(), scalar_.begin());
    if (auto point = crypto::p256::public_key(scalar)) public_ = *point;
}
Signer::Signer(const Signer& other) = default;
Signer& Signer::operator=(const Signer& other) = default;
Signer::~Signer() { crypto::secure_wipe(scalar_); }

std::expected<Signer, SignError> Signer::create(std::span<const std::uint8_t, 32> scalar,
                                                std::string_view certificate_url) {
    if (!crypto::p256::valid_scalar(scalar)) return std::unexpected(SignError{SignError::NotP256Key});
    if (!identity::is_absolute_uri(certificate_url)) return std::unexpected(SignError{SignError::CertificateUri});
    return Signer(scalar, std::string(certificate_url));
}

std::expected<Signer, SignError> Signer::from_key(std::span<const std::uint8_t> key,
                                                  std::string_view certificate_url) {
    std::optional<key::Scalar> scalar;
    if (key.size() == 32) {
        scalar = key::Scalar(key);
    } else if (!key.empty() && key[0] == 0x30) {
        scalar = key::from_der(key);
    } else {
        scalar = key::pem(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    }
    if (!scalar) return std::unexpected(SignError{SignError::NotP256Key});
    return create(std::span<const std::uint8_t, 32>(scalar->data(), 32), certificate_url);
}

std::expected<Segments, SignError> Signer::segments(const passport::Claims& claims) const {
    if (claims.dest.empty()) return std::unexpected(SignError{SignError::NoDestination});
    const bool shaken = claims.attest.has_value();
    auto as_bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    Segments out;
    out.header = base64::encode_url(as_bytes(passport::header_value(url_, shaken).canonical()));
    out.claims = base64::encode_url(as_bytes(claims.canonical(shaken)));
    auto signature = signature_over(out.header + "." + out.claims);
    if (!signature) return std::unexpected(signature.error());
    out.signature = base64::encode_url(*signature);
    return out;
}

std::expected<std::array<std::uint8_t, 64>, SignError> Signer::signature_over(std::string_view input) const {
    const auto digest = crypto::sha256(crypto::as_bytes(input));
    // A nonce giving r or s zero is passed over for the next one (RFC 6979 section 3.2 h.3).
    for (unsigned attempt = 0; attempt < 8; ++attempt) {
        auto k = dtls::rfc6979_nonce(scalar_, digest, attempt);
        auto rs = crypto::p256::sign_with_nonce(scalar_, k, digest);
        crypto::secure_wipe(k);
        if (!rs) continue;
        // A signature that does not verify under our own public key (a fault in the
        // arithmetic or the key) never leaves the signer.
        if (!crypto::p256::verify(public_, digest, std::span(*rs).first(32), std::span(*rs).subspan(32))) break;
        return *rs;
    }
    return std::unexpected(SignError{SignError::SigningFailed});
}

std::expected<std::string, SignError> Signer::header_field(const Segments& segments,
                                                           const passport::Claims& claims) const {
    identity::Identity field;
    field.token = identity::Token{false, segments.header, segments.claims, segments.signature};
    field.info = url_;
    field.alg = "ES256";
    if (claims.attest) field.ppt = "shaken";
    std::string out = field.to_string();
    if (out.size() > kMaxIdentityField) return std::unexpected(SignError{SignError::FieldTooLong});
    return out;
}

std::expected<std::string, SignError> Signer::identity(const passport::Claims& claims) const {
    auto parts = segments(claims);
    if (!parts) return std::unexpected(parts.error());
    return header_field(*parts, claims);
}

}  // namespace kelvor::sign
