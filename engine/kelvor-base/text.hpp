#pragma once
// Byte-level text checks and readers shared by the message, URI and session
// description parsers.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvor {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes) noexcept;

// One or more decimal digits and nothing else, of value at most `max`.
std::optional<std::uint64_t> read_decimal(std::string_view digits, std::uint64_t max) noexcept;
// The same, for a value that fits in 32 bits.
inline std::optional<std::uint32_t> read_u32(std::string_view digits) noexcept {
    auto v = read_decimal(digits, 0xFFFF'FFFFu);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// The decimal digits of `v`, as numbers are written in SIP and SDP.
inline std::string decimal_text(std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The ASCII lower-case form of `c`; any other byte as it is.
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A copy of `s` with ASCII letters in lower case.
inline std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Equal ignoring ASCII case. Inline: most callers compare with a short literal.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Appends the UTF-8 form of `c`, a Unicode scalar value the caller has checked, to any
// container of chars or bytes.
template <class Bytes>
void append_utf8(Bytes& out, char32_t c) {
    using B = typename Bytes::value_type;
    if (c < 0x80) {
        out.push_back(static_cast<B>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<B>(0xC0 | (c >> 6)));
        out.push_back(static_cast<B>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<B>(0xE0 | (c >> 12)));
        out.push_back(static_cast<B>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<B>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<B>(0xF0 | (c >> 18)));
        out.push_back(static_cast<B>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<B>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<B>(0x80 | (c & 0x3F)));
    }
}

// Appends UTF-8 `text` as a JSON string: quotes, backslashes and control characters
// escaped, nothing else (RFC 8259 section 7).
void append_json_string(std::string& out, std::string_view text);

// Appends `v` in decimal, without leading zeros, to any string type.
template <class Text>
void append_decimal(Text& out, std::uint32_t v) {
    char digits[10];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, static_cast<std::size_t>(r.ptr - digits));
}

}  // namespace kelvor
