#pragma once
// The SRTP readers the stack, account and call records share.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvor-ffi/status.hpp"
#include "kelvor-media/codec/codec.hpp"

namespace kelvor::ffi {

// 0 to 7 as the interface numbers SRTP policies; none for 0, which leaves it unspecified.
Checked<std::optional<codec::SrtpPolicy>> read_srtp_policy(std::uint32_t value);
// Comma-separated suite names, most preferred first, each exactly as its RFC spells it.
Checked<std::vector<codec::CryptoSuite>> read_srtp_suites(std::string_view text);

}  // namespace kelvor::ffi
