#include "kelvor-core/sdp/crypto.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-core/sdp/base64.hpp"
#include "kelvor-core/sdp/text.hpp"

namespace kelvor::sdp::plan {
namespace {

struct SuiteRow {
    std::string_view name;
    std::uint8_t key;
    std::uint8_t salt;
};

constexpr std::array<SuiteRow, 7> suites{{
    {"AES_CM_128_HMAC_SHA1_80", 16, 14},
    {"AES_CM_128_HMAC_SHA1_32", 16, 14},
    {"F8_128_HMAC_SHA1_80", 16, 14},
    {"AES_256_CM_HMAC_SHA1_80", 32, 14},
    {"AES_256_CM_HMAC_SHA1_32", 32, 14},
    {"AEAD_AES_128_GCM", 16, 12},
    {"AEAD_AES_256_GCM", 32, 12},
}};

constexpr std::uint64_t max_lifetime = std::uint64_t{1} << 31;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// One or more digits, no sign, no leading zero unless the number is the single digit 0.
bool plain_decimal_form(std::string_view s) noexcept { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Digits only (leading zeros allowed), at most `max`.
std::optional<std::uint64_t> digits_at_most(std::string_view s, std::uint64_t max) noexcept {
    if (!all_digits(s)) return std::nullopt;
    return text::parse_decimal(s, max);
}

std::optional<std::uint64_t> plain_decimal(std::string_view s, std::uint64_t max) noexcept {
    if (!plain_decimal_form(s)) return std::nullopt;
    return text::parse_decimal(s, max);
}

std::optional<u128> plain_decimal_u128(std::string_view s) noexcept {
    if (!plain_decimal_form(s)) return std::nullopt;
    constexpr u128 max = ~u128{0};
    u128 v = 0;
    for (char c : s) {
        const u128 d = static_cast<u128>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

void append_number(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_number(SecretText& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void append_number(SecretText& out, u128 v) {
    char buf[40];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    out.append(std::string_view(p, static_cast<std::size_t>(end - p)));
}

}  // namespace

// ---- CryptoSuite ----

std::optional<CryptoSuite> CryptoSuite::from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < suites.size(); ++i) {
        if (text::ascii_iequals(name, suites[i].name)) return CryptoSuite(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view CryptoSuite::name() const noexcept { return suites[value].name; }
std::size_t CryptoSuite::key_length() const noexcept { return suites[value].key; }
std::size_t CryptoSuite::salt_length() const noexcept { return suites[value].salt; }

// ---- KeySalt ----

KeySalt::KeySalt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) : key_length_(key.size()) {
    bytes_.reserve(key.size() + salt.size());
    bytes_.append(key);
    bytes_.append(salt);
}

KeySalt::KeySalt(KeySalt&& other) noexcept : bytes_(std::move(other.bytes_)), key_length_(other.key_length_) {
    other.key_length_ = 0;
}

KeySalt& KeySalt::operator=(const KeySalt& other) {
    if (this != &other) {
        release();
        bytes_ = other.bytes_;
        key_length_ = other.key_length_;
    }
    return *this;
}

KeySalt& KeySalt::operator=(KeySalt&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::move(other.bytes_);
        key_length_ = other.key_length_;
        other.key_length_ = 0;
    }
    return *this;
}

KeySalt::~KeySalt() { release(); }

void KeySalt::release() noexcept {
    detail::wipe_and_report({bytes_.data(), bytes_.size()});
    bytes_.clear();
}

bool operator==(const KeySalt& a, const KeySalt& b) {
    const bool same_bytes = crypto::constant_time_equal(a.bytes(), b.bytes());
    return (a.key_length_ == b.key_length_) & same_bytes;
}

KeySalt fresh_key_salt(CryptoSuite suite, KeySource& source) {
    const std::size_t key = suite.key_length();
    const std::size_t need = key + suite.salt_length();
    std::array<std::uint8_t, 64> drawn;
    for (std::size_t at = 0; at < need; at += 32) {
        KeySource::Block block = source.block();
        std::copy(block.begin(), block.end(), drawn.begin() + static_cast<std::ptrdiff_t>(at));
        crypto::secure_wipe(block);
    }
    std::span<const std::uint8_t> all(drawn.data(), need);
    KeySalt out(all.first(key), all.subspan(key));
    crypto::secure_wipe(drawn);
    return out;
}

// ---- Inline ----

std::optional<Inline> Inline::parse(std::string_view text, CryptoSuite suite) {
    constexpr std::string_view method = "inline:";
    if (!starts_with_ignoring_case(text, method)) return std::nullopt;
    text.remove_prefix(method.size());

    const std::size_t bar = text.find('|');
    crypto::SecureBuffer decoded;
    if (!base64::decode_into(text.substr(0, bar), decoded)) return std::nullopt;
    const std::size_t key = suite.key_length();
    if (decoded.size() != key + suite.salt_length()) return std::nullopt;

    Inline out;
    out.key_salt = KeySalt(decoded.bytes().first(key), decoded.bytes().subspan(key));
    if (bar == std::string_view::npos) return out;

    std::string_view rest = text.substr(bar + 1);
    for (;;) {
        const std::size_t next = rest.find('|');
        const std::string_view part = rest.substr(0, next);
        if (part.empty()) return std::nullopt;
        const std::size_t colon = part.find(':');
        if (colon == std::string_view::npos) {
            // The lifetime: once, and before the MKI.
            if (out.lifetime || out.mki) return std::nullopt;
            std::uint64_t lifetime = 0;
            if (part.starts_with("2^")) {
                auto exponent = plain_decimal(part.substr(2), 63);
                if (!exponent) return std::nullopt;
                lifetime = std::uint64_t{1} << *exponent;
            } else {
                auto n = plain_decimal(part, std::numeric_limits<std::uint64_t>::max());
                if (!n || *n == 0) return std::nullopt;
                lifetime = *n;
            }
            if (lifetime > max_lifetime) return std::nullopt;
            out.lifetime = lifetime;
        } else {
            if (out.mki) return std::nullopt;
            auto value = plain_decimal_u128(part.substr(0, colon));
            auto length = plain_decimal(part.substr(colon + 1), 128);
            if (!value || !length || *length == 0) return std::nullopt;
            // An identifier wider than the bytes it is sent in could not be sent.
            if (*length < 16 && (*value >> (8 * *length)) != 0) return std::nullopt;
            out.mki = Mki{*value, static_cast<std::uint8_t>(*length)};
        }
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
    }
    return out;
}

SecretText Inline::to_value() const {
    SecretText out;
    out.reserve(7 + (key_salt.bytes().size() + 2) / 3 * 4 + 64);
    out.append("inline:");
    base64::encode_into(key_salt.bytes(), out);
    if (lifetime) {
        out.push_back('|');
        const std::uint64_t l = *lifetime;
        if (l != 0 && (l & (l - 1)) == 0) {
            out.append("2^");
            append_number(out, static_cast<std::uint64_t>(__builtin_ctzll(l)));
        } else {
            append_number(out, l);
        }
    }
    if (mki) {
        out.push_back('|');
        append_number(out, mki->value);
        out.push_back(':');
        append_number(out, static_cast<std::uint64_t>(mki->length));
    }
    return out;
}

// ---- SessionParams ----

std::optional<SessionParams> SessionParams::parse(std::span<const std::string> params) {
    SessionParams out;
    for (const std::string& p : params) {
        std::string_view v = p;
        if (v.starts_with('-')) continue;
        if (text::ascii_iequals(v, "UNENCRYPTED_SRTP")) {
            out.unencrypted_srtp = true;
        } else if (text::ascii_iequals(v, "UNENCRYPTED_SRTCP")) {
            out.unencrypted_srtcp = true;
        } else if (text::ascii_iequals(v, "UNAUTHENTICATED_SRTP")) {
            out.unauthenticated_srtp = true;
        } else if (starts_with_ignoring_case(v, "KDR=")) {
            auto n = digits_at_most(v.substr(4), 24);
            if (!n) return std::nullopt;
            out.kdr = static_cast<std::uint8_t>(*n);
        } else if (starts_with_ignoring_case(v, "WSH=")) {
            auto n = digits_at_most(v.substr(4), std::numeric_limits<std::uint32_t>::max());
            if (!n || *n < 64) return std::nullopt;
            out.wsh = static_cast<std::uint32_t>(*n);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::vector<std::string> SessionParams::to_values() const {
    std::vector<std::string> out;
    if (kdr) {
        std::string s = "KDR=";
        append_number(s, *kdr);
        out.push_back(std::move(s));
    }
    if (unencrypted_srtp) out.emplace_back("UNENCRYPTED_SRTP");
    if (unencrypted_srtcp) out.emplace_back("UNENCRYPTED_SRTCP");
    if (unauthenticated_srtp) out.emplace_back("UNAUTHENTICATED_SRTP");
    if (wsh) {
        std::string s = "WSH=";
        append_number(s, *wsh);
        out.push_back(std::move(s));
    }
    return out;
}

// ---- Crypto ----

std::optional<Crypto> Crypto::parse(std::string_view value) {
    text::Fields fields(value);
    auto tag = fields.next();
    if (!tag || !plain_decimal_form(*tag)) return std::nullopt;
    auto tag_value = text::parse_decimal(*tag, std::numeric_limits<std::uint32_t>::max());
    if (!tag_value) return std::nullopt;
    auto suite = fields.next();
    if (!suite) return std::nullopt;
    auto key_params = fields.next();
    if (!key_params) return std::nullopt;

    Crypto out;
    out.tag = static_cast<std::uint32_t>(*tag_value);
    out.suite.assign(*suite);
    out.key_params = SecretText(*key_params);
    while (auto p = fields.next()) out.session_params.emplace_back(*p);
    return out;
}

SecretText Crypto::to_value() const {
    SecretText out;
    out.reserve(12 + suite.size() + key_params.size() + 32);
    append_number(out, std::uint64_t{tag});
    out.push_back(' ');
    out.append(suite);
    out.push_back(' ');
    out.append(key_params.view());
    for (const auto& p : session_params) {
        out.push_back(' ');
        out.append(p);
    }
    return out;
}

Attribute Crypto::attribute() const { return Attribute::with_value("crypto", to_value().view()); }

std::optional<CryptoPolicy> Crypto::policy() const {
    auto known = CryptoSuite::from_name(suite);
    if (!known) return std::nullopt;

    CryptoPolicy out;
    out.tag = tag;
    out.suite = *known;
    std::string_view rest = key_params.view();
    for (;;) {
        const std::size_t semi = rest.find(';');
        auto key = Inline::parse(rest.substr(0, semi), *known);
        if (!key) return std::nullopt;
        out.inlines.push_back(std::move(*key));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    // Several keys for one line are told apart only by their identifiers.
    if (out.inlines.size() > 1) {
        for (const auto& key : out.inlines) {
            if (!key.mki) return std::nullopt;
        }
    }
    auto params = SessionParams::parse(session_params);
    if (!params) return std::nullopt;
    out.session_params = *params;
    return out;
}

// ---- CryptoPolicy ----

CryptoPolicy::CryptoPolicy(std::uint32_t tag_, CryptoSuite suite_, KeySalt key_salt) : tag(tag_), suite(suite_) {
    Inline key;
    key.key_salt = std::move(key_salt);
    inlines.push_back(std::move(key));
}

Crypto CryptoPolicy::to_crypto() const {
    Crypto out;
    out.tag = tag;
    out.suite.assign(suite.name());
    for (std::size_t i = 0; i < inlines.size(); ++i) {
        if (i != 0) out.key_params.push_back(';');
        out.key_params.append(inlines[i].to_value().view());
    }
    out.session_params = session_params.to_values();
    return out;
}

}  // namespace kelvor::sdp::plan
