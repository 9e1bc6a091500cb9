#pragma once
// Base64 of PASSporT segments (URL-safe alphabet, no padding) and the padded
// standard form PEM bodies are written in. Decoded bytes may be key material, so
// they come back in a buffer that is wiped when released.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::base64 {

using ValueOf = std::optional<std::uint8_t> (*)(char);

std::optional<std::uint8_t> url_value(char c);
std::optional<std::uint8_t> standard_value(char c);

std::string encode_url(std::span<const std::uint8_t> bytes);
// Unpadded groups of four; a final group of two or three with zero spare bits.
std::optional<crypto::SecureBuffer> decode(std::string_view text, ValueOf value);
// Padded standard base64 (PEM bodies).
std::optional<crypto::SecureBuffer> decode_standard(std::string_view text);

}  // namespace kelvor::base64
