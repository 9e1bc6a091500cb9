#include "kelvor-stir/sign.hpp"

#include <algorithm>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/crypto/ec.hpp"
#include "kelvor-dtls/keys.hpp"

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

bool is_absolute_uri(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0])) return false;
    for (char c : text.substr(1, colon - 1)) {
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    constexpr std::string_view banned = "<>\"{}|\\^`";
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return c >= 0x21 && c <= 0x7E && banned.find(c) == std::string_view::npos;
    });
}

Signer::Signer(std::span<const std::uint8_t, 32> scalar, std::string url) : url_(std::move(url)) {
    std::copy(scalar.begin(), scalar.end(), scalar_.begin());
}
Signer::Signer(const Signer& other) = default;
Signer& Signer::operator=(const Signer& other) = default;
Signer::~Signer() { crypto::secure_wipe(scalar_); }

std::expected<Signer, SignError> Signer::create(std::span<const std::uint8_t, 32> scalar,
                                                std::string_view certificate_url) {
    if (!crypto::p256::valid_scalar(scalar)) return std::unexpected(SignError{SignError::NotP256Key});
    if (!is_absolute_uri(certificate_url)) return std::unexpected(SignError{SignError::CertificateUri});
    return Signer(scalar, std::string(certificate_url));
}

std::expected<Segments, SignError> Signer::segments(const passport::Claims& claims) const {
    if (claims.dest.empty()) return std::unexpected(SignError{SignError::NoDestination});
    const bool shaken = claims.attest.has_value();
    auto as_bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    Segments out;
    out.header = passport::encode_url(as_bytes(passport::header_canonical(url_, shaken)));
    out.claims = passport::encode_url(as_bytes(claims.canonical(shaken)));
    std::string input = out.header + "." + out.claims;
    const auto digest = crypto::sha256(as_bytes(input));
    // A nonce giving r or s zero is passed over for the next one (RFC 6979 section 3.2 h.3).
    for (unsigned attempt = 0; attempt < 8; ++attempt) {
        auto k = dtls::rfc6979_nonce(scalar_, digest, attempt);
        auto rs = crypto::p256::sign_with_nonce(scalar_, k, digest);
        crypto::secure_wipe(k);
        if (rs) {
            out.signature = passport::encode_url(*rs);
            return out;
        }
    }
    return std::unexpected(SignError{SignError::SigningFailed});
}

std::expected<std::string, SignError> Signer::header_field(const Segments& segments,
                                                           const passport::Claims& claims) const {
    std::string out = segments.header + "." + segments.claims + "." + segments.signature;
    out += ";info=<";
    out += url_;
    out += ">;alg=ES256";
    if (claims.attest) out += ";ppt=shaken";
    if (out.size() > kMaxIdentityField) return std::unexpected(SignError{SignError::FieldTooLong});
    return out;
}

std::expected<std::string, SignError> Signer::identity(const passport::Claims& claims) const {
    auto parts = segments(claims);
    if (!parts) return std::unexpected(parts.error());
    return header_field(*parts, claims);
}

}  // namespace kelvor::sign
