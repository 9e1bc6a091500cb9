#pragma once
// Base64 as the engine reads it: the URL-safe alphabet with no padding (PASSporT segments)
// and the standard one, padded (PEM bodies) or not (SDES keys, whose reader drops the "="
// itself). Decoded bytes may be key material, so they come back in a buffer that is wiped
// when released.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::base64 {

// Each character's six bits, or kOutside for a character the alphabet lacks.
struct Alphabet {
    static constexpr std::uint8_t kOutside = 0xFF;
    std::array<std::uint8_t, 256> value;
};
extern const Alphabet url_alphabet;       // A-Z a-z 0-9 - _
extern const Alphabet standard_alphabet;  // A-Z a-z 0-9 + /

std::string encode_url(std::span<const std::uint8_t> bytes);
// Unpadded groups of four; a final group of two or three with zero spare bits. Anything else
// fails: a group of one, or a character outside the alphabet ("=" and white space too).
std::optional<crypto::SecureBuffer> decode(std::string_view text, const Alphabet& alphabet);
// Padded standard base64 (PEM bodies): a multiple of four, with at most two "=" at the end.
std::optional<crypto::SecureBuffer> decode_standard(std::string_view text);

}  // namespace kelvor::base64
