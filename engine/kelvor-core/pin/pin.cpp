#include "kelvor-core/pin/pin.hpp"

#include "kelvor-base/text.hpp"

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/pin/der.hpp"

namespace kelvor {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
    }
    return true;
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The certificate's notBefore and notAfter, or nothing when the walk to them
// fails or either cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> validity(std::span<const std::uint8_t> der) noexcept {
    auto outer = pin::element(der);
    if (!outer || outer->tag != 0x30) return std::nullopt;
    auto tbs = pin::element(outer->value);
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    auto item = pin::element(tbs->value);
    if (!item) return std::nullopt;
    if (item->tag == 0xA0) item = pin::element(item->rest);  // the version
    // The serial number, the signature algorithm and the issuer.
    for (int i = 0; i < 3; ++i) {
        if (!item) return std::nullopt;
        item = pin::element(item->rest);
    }
    if (!item || item->tag != 0x30) return std::nullopt;
    auto not_before = pin::element(item->value);
    if (!not_before) return std::nullopt;
    auto not_after = pin::element(not_before->rest);
    if (!not_after) return std::nullopt;
    auto from = pin::time(not_before->tag, not_before->value);
    auto to = pin::time(not_after->tag, not_after->value);
    if (!from || !to) return std::nullopt;
    return std::pair{*from, *to};
}

}  // namespace

std::string_view PinError::sentence() const noexcept {
    switch (kind) {
        case NotHex: return "a certificate pin is 32 bytes of hexadecimal, colons between them or not";
        case OtherHash: return "a certificate pin is a SHA-256 fingerprint";
    }
    return "a certificate pin is 32 bytes of hexadecimal, colons between them or not";
}

std::expected<CertificatePin, PinError> CertificatePin::parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    std::string_view rest = trimmed;
    for (std::string_view prefix : {std::string_view("sha256 fingerprint="), std::string_view("sha-256 "),
                                    std::string_view("sha256=")}) {
        if (starts_with_ignoring_case(rest, prefix)) {
            rest.remove_prefix(prefix.size());
            break;
        }
    }

    const auto failed = [&] {
        return std::unexpected(pin::other_hash(trimmed) ? PinError::OtherHash : PinError::NotHex);
    };

    std::array<std::uint8_t, 32> bytes{};
    std::size_t count = 0;
    int high = -1;  // the first digit of a byte, while its second is awaited
    std::size_t i = 0;
    for (; i < rest.size() && count < bytes.size(); ++i) {
        const char c = rest[i];
        if (c == ':' || c == ' ') continue;
        const int v = hex_value(c);
        if (v < 0) return failed();
        if (high < 0) {
            high = v;
        } else {
            bytes[count++] = static_cast<std::uint8_t>(high << 4 | v);
            high = -1;
        }
    }
    if (count < bytes.size()) return failed();
    for (; i < rest.size(); ++i) {
        if (rest[i] != ':' && rest[i] != ' ') return std::unexpected(PinError::NotHex);
    }
    return CertificatePin(bytes);
}

bool CertificatePin::matches(std::span<const std::uint8_t> der) const noexcept {
    const auto digest = crypto::sha256(der);
    return crypto::constant_time_equal(digest, bytes_);
}

PinCheck CertificatePin::check(std::span<const std::uint8_t> der, std::uint64_t now) const noexcept {
    PinCheck result;
    if (!matches(der)) return result;
    result.kind = PinCheck::Match;
    if (auto dates = validity(der)) {
        result.not_before = dates->first;
        result.not_after = dates->second;
        result.expired = now > dates->second;
        result.not_yet_valid = now < dates->first;
    }
    return result;
}

std::string CertificatePin::to_string() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(95);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i > 0) out += ':';
        out += kHex[bytes_[i] >> 4];
        out += kHex[bytes_[i] & 0x0F];
    }
    return out;
}

namespace pin {

bool other_hash(std::string_view text) {
    const std::size_t end = text.find_first_of("= ");
    if (end == std::string_view::npos) return false;
    std::string name;
    for (char c : text.substr(0, end)) {
        if (c != '-' && c != '_') name += ascii_lower(c);
    }
    if (!name.starts_with("sha") && !name.starts_with("md")) return false;
    for (char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return name != "sha256";
}

}  // namespace pin

}  // namespace kelvor
