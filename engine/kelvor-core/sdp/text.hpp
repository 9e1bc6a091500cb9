#pragma once
// Small text readers shared by the session-description code. Internal to the module.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kelvor-base/text.hpp"

namespace kelvor::sdp::text {

using ::kelvor::ascii_iequals;
using ::kelvor::is_utf8;

// Length in bytes of the Unicode white-space character starting at `i`, or 0.
// The input is assumed to be valid UTF-8.
std::size_t white_space_at(std::string_view s, std::size_t i) noexcept;

// Unicode white space removed from both ends.
std::string_view trim_unicode(std::string_view s) noexcept;

// Yields the fields of `s` separated by runs of the white space `white_space_at`
// reads, which is also what the body is trimmed of. `s` must be valid UTF-8.
class Fields {
public:
    explicit Fields(std::string_view s) noexcept : rest_(s) {}
    std::optional<std::string_view> next() noexcept;

private:
    std::string_view rest_;
};

// A decimal of at most `max`: one leading "+" tolerated, then one or more digits only.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) noexcept;

// The RFC 4566 token-char set.
bool is_token(std::string_view s) noexcept;

}  // namespace kelvor::sdp::text
