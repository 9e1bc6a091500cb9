#include "kelvor-core/sdp/text.hpp"

namespace kelvor::sdp::text {

bool is_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

std::size_t white_space_at(std::string_view s, std::size_t i) noexcept {
    if (i >= s.size()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const std::size_t left = s.size() - i;
    unsigned char c = p[0];
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
    if (c == 0xC2 && left >= 2) return (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;  // U+0085, U+00A0
    if (left < 3) return 0;
    if (c == 0xE1) return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xE2 && p[1] == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        return ((p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF) ? 3 : 0;
    }
    if (c == 0xE2 && p[1] == 0x81) return p[2] == 0x9F ? 3 : 0;  // U+205F
    if (c == 0xE3) return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;  // U+3000
    return 0;
}

std::string_view trim_unicode(std::string_view s) noexcept {
    std::size_t start = 0;
    while (std::size_t w = white_space_at(s, start)) start += w;
    s.remove_prefix(start);
    // Every white-space character is 1 to 3 bytes and begins with a lead byte, so a
    // match ending at the end of valid UTF-8 is a whole character.
    for (;;) {
        std::size_t n = s.size();
        if (n >= 1 && static_cast<unsigned char>(s[n - 1]) < 0x80 && white_space_at(s, n - 1) == 1) {
            s.remove_suffix(1);
        } else if (n >= 2 && white_space_at(s, n - 2) == 2) {
            s.remove_suffix(2);
        } else if (n >= 3 && white_space_at(s, n - 3) == 3) {
            s.remove_suffix(3);
        } else {
            return s;
        }
    }
}

std::optional<std::string_view> Fields::next() noexcept {
    std::size_t i = 0;
    while (i < rest_.size() && is_ascii_space(rest_[i])) ++i;
    if (i == rest_.size()) {
        rest_ = {};
        return std::nullopt;
    }
    std::size_t j = i;
    while (j < rest_.size() && !is_ascii_space(rest_[j])) ++j;
    std::string_view field = rest_.substr(i, j - i);
    rest_.remove_prefix(j);
    return field;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (d > max || v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_token(std::string_view s) noexcept {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        bool ok = c == 0x21 || (c >= 0x23 && c <= 0x27) || c == 0x2A || c == 0x2B || c == 0x2D || c == 0x2E ||
                  (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5A) || (c >= 0x5E && c <= 0x7E);
        if (!ok) return false;
    }
    return true;
}

}  // namespace kelvor::sdp::text
