#include "kelvor-core/sdp/text.hpp"

namespace kelvor::sdp::text {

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
    // The same white space the body is trimmed of, so a line reads alike wherever
    // it stands in the body.
    std::size_t i = 0;
    while (std::size_t w = white_space_at(rest_, i)) i += w;
    if (i == rest_.size()) {
        rest_ = {};
        return std::nullopt;
    }
    std::size_t j = i;
    while (j < rest_.size() && white_space_at(rest_, j) == 0) ++j;
    std::string_view field = rest_.substr(i, j - i);
    rest_.remove_prefix(j);
    return field;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return read_decimal(s, max);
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
