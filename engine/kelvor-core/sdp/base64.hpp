#pragma once
// Base64 with the standard alphabet (RFC 4648 section 4), for SDES key material: both
// directions write straight into wiping storage. Encoding wipes the scratch it uses;
// decoding is the engine's one base64 reader (kelvor-core/crypto/base64.hpp) with the
// SDES line's rule for "=".
#include <cstdint>
#include <span>
#include <string_view>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/sdp/secret_text.hpp"

namespace kelvor::sdp::base64 {

// Appends the padded encoding of `bytes`.
void encode_into(std::span<const std::uint8_t> bytes, plan::SecretText& out);

// Decodes `text` into `out` (replacing its contents). Trailing "=" are ignored; a
// length that leaves one character over a multiple of four, a character outside the
// alphabet, or left-over bits that are not zero fail, and leave `out` empty.
bool decode_into(std::string_view text, crypto::SecureBuffer& out);

}  // namespace kelvor::sdp::base64
