#include "kelvor-core/auth/digest.hpp"

#include <array>

namespace kelvor {
namespace {

// An unquoted parameter that is UTF-8, as shared text.
std::optional<SharedText> text_param(const ChallengeRef& field, std::string_view name) {
    const auto raw = field.param_raw(name);
    if (!raw) return std::nullopt;
    // A folded value reads as its unfolded form, which is both what is hashed and
    // what is sent back.
    const CowText unfolded = unfold(*raw);
    const CowText value = unquote(unfolded.view());
    return text(value.view());
}

// qop "auth" is offered when one item of the (possibly quoted) list is auth;
// a list offering only auth-int does not count.
bool offers_qop_auth(const ChallengeRef& field) {
    const auto raw = field.param_raw("qop");
    if (!raw) return false;
    std::string_view list = trim_lws(*raw);
    if (list.size() >= 2 && list.front() == '"' && list.back() == '"') list = list.substr(1, list.size() - 2);
    while (true) {
        const std::size_t comma = list.find(',');
        if (ascii_iequals(trim_lws(list.substr(0, comma)), "auth")) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

constexpr DigestAlgorithm::Value kAll[] = {DigestAlgorithm::Md5,        DigestAlgorithm::Md5Sess,
                                           DigestAlgorithm::Sha256,     DigestAlgorithm::Sha256Sess,
                                           DigestAlgorithm::Sha512_256, DigestAlgorithm::Sha512_256Sess};

// Eight lower-case hexadecimal digits with leading zeros.
std::array<char, 8> nonce_count_text(std::uint32_t nc) {
    constexpr char digits[] = "0123456789abcdef";
    std::array<char, 8> out{};
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = digits[nc & 0xf];
        nc >>= 4;
    }
    return out;
}

}  // namespace

std::optional<DigestAlgorithm> DigestAlgorithm::from_name(std::string_view name) {
    for (Value v : kAll)
        if (ascii_iequals(DigestAlgorithm(v).name(), name)) return DigestAlgorithm(v);
    return std::nullopt;
}

std::string_view DigestAlgorithm::name() const {
    switch (value_) {
        case Md5: return "MD5";
        case Md5Sess: return "MD5-sess";
        case Sha256: return "SHA-256";
        case Sha256Sess: return "SHA-256-sess";
        case Sha512_256: return "SHA-512-256";
        case Sha512_256Sess: return "SHA-512-256-sess";
    }
    return "MD5";
}

crypto::Hash DigestAlgorithm::hash() const {
    switch (value_) {
        case Md5:
        case Md5Sess: return crypto::Hash::Md5;
        case Sha256:
        case Sha256Sess: return crypto::Hash::Sha256;
        case Sha512_256:
        case Sha512_256Sess: return crypto::Hash::Sha512_256;
    }
    return crypto::Hash::Md5;
}

Secret DigestAlgorithm::secret_hash(crypto::Bytes bytes) const {
    std::array<std::uint8_t, crypto::kMaxDigestSize> raw{};
    const std::span<std::uint8_t> out(raw.data(), hash_len());
    crypto::hash(hash(), bytes, out);
    Secret h;
    hex_into(h, out);
    crypto::secure_wipe(raw);
    return h;
}

std::optional<Secret> Challenge::respond(const Credentials& credentials, std::string_view method,
                                         std::string_view request_uri, std::uint32_t nonce_count,
                                         std::string_view cnonce) const {
    if (!credentials.password) return std::nullopt;
    const auto nc_chars = nonce_count_text(nonce_count);
    const std::string_view nc(nc_chars.data(), nc_chars.size());
    const std::string_view user = *credentials.user;
    using crypto::as_bytes;

    Secret ha1;
    {
        const Secret a1 = Secret::joined({as_bytes(user), as_bytes(*realm), credentials.password->bytes()});
        ha1 = algorithm.secret_hash(a1.bytes());
    }
    if (algorithm.is_sess()) {
        const Secret sess = Secret::joined({ha1.bytes(), as_bytes(*nonce), as_bytes(cnonce)});
        ha1 = algorithm.secret_hash(sess.bytes());
    }
    const Secret a2 = Secret::joined({as_bytes(method), as_bytes(request_uri)});
    const Secret ha2 = algorithm.secret_hash(a2.bytes());
    Secret response;
    {
        const Secret joined =
            qop_auth ? Secret::joined({ha1.bytes(), as_bytes(*nonce), as_bytes(nc), as_bytes(cnonce),
                                       as_bytes(std::string_view("auth")), ha2.bytes()})
                     : Secret::joined({ha1.bytes(), as_bytes(*nonce), ha2.bytes()});
        response = algorithm.secret_hash(joined.bytes());
    }

    Secret value;
    value.reserve(128 + user.size() + realm->size() + nonce->size() + request_uri.size() + cnonce.size() +
                  (opaque ? (*opaque)->size() : 0) + response.size());
    value.append(std::string_view("Digest "));
    quoted(value, "username", user);
    value.append(std::string_view(", "));
    quoted(value, "realm", *realm);
    value.append(std::string_view(", "));
    quoted(value, "nonce", *nonce);
    value.append(std::string_view(", "));
    quoted(value, "uri", request_uri);
    value.append(std::string_view(", "));
    quoted(value, "response", response.view());
    value.append(std::string_view(", algorithm="));
    value.append(algorithm.name());
    if (qop_auth) {
        value.append(std::string_view(", qop=auth, nc="));
        value.append(nc);
        value.append(std::string_view(", "));
        quoted(value, "cnonce", cnonce);
    }
    if (opaque) {
        value.append(std::string_view(", "));
        quoted(value, "opaque", **opaque);
    }
    return value;
}

std::optional<Challenge> Challenge::read(const ChallengeRef& field, bool proxy) {
    if (!ascii_iequals(field.scheme, "Digest")) return std::nullopt;
    Challenge c;
    c.proxy = proxy;
    if (const auto raw = field.param_raw("algorithm")) {
        const CowText name = unquote(*raw);
        const auto algorithm = DigestAlgorithm::from_name(name.view());
        if (!algorithm) return std::nullopt;
        c.algorithm = *algorithm;
    }
    c.qop_auth = offers_qop_auth(field);
    // Only plain MD5 may be answered in the RFC 2069 form, without qop.
    if (c.algorithm != DigestAlgorithm::Md5 && !c.qop_auth) return std::nullopt;
    auto realm = text_param(field, "realm");
    auto nonce = text_param(field, "nonce");
    if (!realm || !nonce) return std::nullopt;
    c.realm = std::move(*realm);
    c.nonce = std::move(*nonce);
    if (const auto opaque = field.opaque()) c.opaque = text(opaque->view());
    const auto stale = field.stale();
    c.stale = stale.has_value() && stale->value_or(false);
    return c;
}

std::optional<BearerChallenge> BearerChallenge::read(const ChallengeRef& field, bool proxy) {
    if (!ascii_iequals(field.scheme, "Bearer")) return std::nullopt;
    BearerChallenge b;
    b.proxy = proxy;
    if (auto server = text_param(field, "authz_server"); server && (*server)->size() >= 8 &&
                                                          ascii_iequals(std::string_view(**server).substr(0, 8), "https://"))
        b.authz_server = std::move(*server);
    if (auto realm = text_param(field, "realm")) b.realm = std::move(*realm);
    if (auto scope = text_param(field, "scope"); scope && !(*scope)->empty()) b.scope = std::move(*scope);
    if (const auto error = text_param(field, "error")) b.error = BearerError::from_text(**error);
    return b;
}

BearerError BearerError::from_text(std::string_view text) {
    if (text == "invalid_request") return {Kind::InvalidRequest, {}};
    if (text == "invalid_token") return {Kind::InvalidToken, {}};
    if (text == "insufficient_scope") return {Kind::InsufficientScope, {}};
    if (text == "invalid_scope") return {Kind::InvalidScope, {}};
    return {Kind::Other, std::string(text)};
}

std::string_view BearerError::text() const {
    switch (kind) {
        case Kind::InvalidRequest: return "invalid_request";
        case Kind::InvalidToken: return "invalid_token";
        case Kind::InsufficientScope: return "insufficient_scope";
        case Kind::InvalidScope: return "invalid_scope";
        case Kind::Other: return other;
    }
    return other;
}

}  // namespace kelvor
