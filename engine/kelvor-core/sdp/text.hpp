#pragma once
// Small text readers shared by the session-description code. Internal to the module.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvor::sdp::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) noexcept;

// Length in bytes of the Unicode white-space character starting at `i`, or 0.
// The input is assumed to be valid UTF-8.
std::size_t white_space_at(std::string_view s, std::size_t i) noexcept;

// Unicode white space removed from both ends.
std::string_view trim_unicode(std::string_view s) noexcept;

// Space, tab, LF, form feed and CR: the separators of the fixed-field lines.
constexpr bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Yields the fields of `s` separated by runs of ASCII white space.
class Fields {
public:
    explicit Fields(std::string_view s) noexcept : rest_(s) {}
    std::optional<std::string_view> next() noexcept;

private:
    std::string_view rest_;
};

// A decimal of at most `max`: one leading "+" tolerated, then one or more digits only.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) noexcept;

// Equal ignoring ASCII case.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// The RFC 4566 token-char set.
bool is_token(std::string_view s) noexcept;

}  // namespace kelvor::sdp::text
