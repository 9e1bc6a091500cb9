#pragma once
// The strict line parser for session descriptions, bounded by explicit limits.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "kelvor-core/sdp/description.hpp"
#include "kelvor-core/sdp/error.hpp"

namespace kelvor::sdp {

struct SdpLimits {
    std::uint32_t max_body_bytes = 16384;
    // One line without its LF and its trailing CR.
    std::uint32_t max_line_bytes = 2048;
    std::uint16_t max_media = 16;
    std::uint16_t max_attributes = 256;
    // The session part counts as a section; each m= line opens the next.
    std::uint16_t max_attributes_per_section = 64;
    std::uint16_t max_formats = 64;

    bool operator==(const SdpLimits&) const = default;
};

// The attribute of one "a=" line, given the text after "a=": the name is the text up
// to the first colon and the value the text after it (no colon: no value). Other
// readers of attribute lines (trickle-ICE fragments) read them through this too.
Attribute read_attribute(std::string_view text);

// The body is borrowed; the description owns copies of every text. A failed parse
// returns only the error.
std::expected<SessionDescription, SdpError> parse_with_limits(std::string_view body, const SdpLimits& limits);
std::expected<SessionDescription, SdpError> parse_with_limits(std::span<const std::uint8_t> body,
                                                              const SdpLimits& limits);
std::expected<SessionDescription, SdpError> parse(std::string_view body);
std::expected<SessionDescription, SdpError> parse(std::span<const std::uint8_t> body);

}  // namespace kelvor::sdp
