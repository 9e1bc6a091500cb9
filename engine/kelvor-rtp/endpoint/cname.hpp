#pragma once
// The RTCP CNAME of a call (RFC 7022 §4.2): 96 bits drawn afresh for each
// call, in base64. Nothing in it names this host or its address, so reports
// cannot be tied to a machine or linked across calls.
#include <cstdint>
#include <span>
#include <vector>

namespace kelvor::rtp::endpoint {

inline constexpr std::size_t cname_random_bytes = 12;

// The 16-character CNAME made of `random` (the caller's random source).
std::vector<std::uint8_t> random_cname(std::span<const std::uint8_t, cname_random_bytes> random);

}  // namespace kelvor::rtp::endpoint
