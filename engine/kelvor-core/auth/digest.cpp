#include "kelvor-core/auth/digest.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <initializer_list>
#include <span>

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

typedef unsigned char bytes16 __attribute__((vector_size(16)));

// Two lower-case hexadecimal digits per byte of `in`, into `out`: sixteen bytes
// at a time, the rest one by one.
void write_hex(const std::uint8_t* __restrict in, std::size_t n, char* __restrict out) {
    const auto digits = [](bytes16 v) { return v + '0' + (reinterpret_cast<bytes16>(v > 9) & ('a' - '0' - 10)); };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        bytes16 b;
        std::memcpy(&b, in + i, sizeof b);
        const bytes16 high = digits(b >> 4);
        const bytes16 low = digits(b & 0x0f);
        const bytes16 first = __builtin_shufflevector(high, low, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const bytes16 second =
            __builtin_shufflevector(high, low, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        std::memcpy(out + 2 * i, &first, sizeof first);
        std::memcpy(out + 2 * i + 16, &second, sizeof second);
    }
    constexpr char digit[] = "0123456789abcdef";
    for (; i < n; ++i) {
        out[2 * i] = digit[in[i] >> 4];
        out[2 * i + 1] = digit[in[i] & 0x0f];
    }
}

// Whether any of the sixteen bytes at `p` is a double quote or a backslash.
bool any_special(const char* p) {
    bytes16 b;
    std::memcpy(&b, p, sizeof b);
    const auto hit = (b == '"') | (b == '\\');
    std::uint64_t words[2];
    std::memcpy(words, &hit, sizeof words);
    return (words[0] | words[1]) != 0;
}

// How many of the bytes are a double quote or a backslash. Values rarely hold
// any: sixteen bytes are tested at once (the last sixteen for the rest of a
// longer value) and counted one by one only on a hit.
std::size_t escapes_in(std::string_view v) {
    const auto count = [](const char* from, const char* to) {
        std::size_t n = 0;
        for (; from < to; ++from) n += static_cast<std::size_t>(*from == '"') + (*from == '\\');
        return n;
    };
    const char* const p = v.data();
    const std::size_t size = v.size();
    if (size < 16) return count(p, p + size);
    std::size_t n = 0;
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16)
        if (any_special(p + i)) n += count(p + i, p + i + 16);
    if (i < size && any_special(p + size - 16)) n += count(p + i, p + size);
    return n;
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
    const crypto::Bytes colon = as_bytes(":");

    // The raw digest and the three hexadecimal ones share one buffer on the
    // stack, laid out for this hash's length and wiped in one go on the way out;
    // the pieces are hashed where they are, without a joined copy.
    const std::size_t len = algorithm.hash_len();
    struct Scratch {
        explicit Scratch(std::size_t n) : used(n) {}
        ~Scratch() { crypto::secure_wipe(bytes.data(), used); }
        std::array<std::uint8_t, 7 * crypto::kMaxDigestSize> bytes;  // each part written before it is read
        std::size_t used;
    } scratch(7 * len);
    std::uint8_t* const raw = scratch.bytes.data();
    char* const hex1 = reinterpret_cast<char*>(raw + len);
    char* const hex2 = hex1 + 2 * len;
    char* const hex3 = hex2 + 2 * len;
    const crypto::Hash h = algorithm.hash();
    const auto hex_of = [h, raw, len](char* out, std::initializer_list<crypto::Bytes> pieces) {
        crypto::hash(h, pieces, std::span(raw, len));
        write_hex(raw, len, out);
        return crypto::Bytes(reinterpret_cast<const std::uint8_t*>(out), 2 * len);
    };

    crypto::Bytes ha1 = hex_of(hex1, {as_bytes(user), colon, as_bytes(*realm), colon, credentials.password->bytes()});
    if (algorithm.is_sess()) {
        // Hashed before its hex is written: the first HA1 may be overwritten by its own.
        ha1 = hex_of(hex1, {ha1, colon, as_bytes(*nonce), colon, as_bytes(cnonce)});
    }
    const crypto::Bytes ha2 = hex_of(hex2, {as_bytes(method), colon, as_bytes(request_uri)});
    const crypto::Bytes response =
        qop_auth ? hex_of(hex3, {ha1, colon, as_bytes(*nonce), colon, as_bytes(nc), colon, as_bytes(cnonce), colon,
                                 as_bytes(std::string_view("auth")), colon, ha2})
                 : hex_of(hex3, {ha1, colon, as_bytes(*nonce), colon, ha2});
    const std::string_view response_text(reinterpret_cast<const char*>(response.data()), response.size());

    // Written in place into one buffer of the exact length.
    struct Field {
        std::string_view before;  // separator and name
        std::string_view value;
        bool quote;
        bool present = true;
        bool hex = false;  // digits written here, with nothing to escape
    };
    const Field fields[] = {
        {"Digest username", user, true},
        {", realm", *realm, true},
        {", nonce", *nonce, true},
        {", uri", request_uri, true},
        {", response", response_text, true, true, true},
        {", algorithm", algorithm.name(), false},
        {", qop", "auth", false, qop_auth},
        {", nc", nc, false, qop_auth},
        {", cnonce", cnonce, true, qop_auth},
        {", opaque", opaque ? std::string_view(**opaque) : std::string_view(), true, opaque.has_value()},
    };
    std::size_t escaped[std::size(fields)] = {};
    std::size_t total = 0;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        const Field& f = fields[i];
        if (!f.present) continue;
        if (f.quote && !f.hex) escaped[i] = escapes_in(f.value);
        total += f.before.size() + 1 + f.value.size() + (f.quote ? 2 + escaped[i] : 0);
    }
    Secret value;
    char* out = value.extend(total);
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        const Field& f = fields[i];
        if (!f.present) continue;
        out = std::copy(f.before.begin(), f.before.end(), out);
        *out++ = '=';
        if (f.quote) *out++ = '"';
        if (escaped[i] == 0) {
            out = std::copy(f.value.begin(), f.value.end(), out);
        } else {
            for (const char ch : f.value) {
                if (ch == '"' || ch == '\\') *out++ = '\\';
                *out++ = ch;
            }
        }
        if (f.quote) *out++ = '"';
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
