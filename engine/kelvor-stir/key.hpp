#pragma once
// Reading an account's P-256 private key: a raw 32-byte scalar, SEC1 or PKCS#8
// DER, or either of those in PEM. Every intermediate copy is wiped.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::key {

// A 32-byte private scalar, in the engine's wiping buffer.
using Scalar = crypto::SecureBuffer;

// A whole DER private key (SEC1 or PKCS#8) for prime256v1.
std::optional<Scalar> from_der(std::span<const std::uint8_t> der);
// The SEC1 ECPrivateKey content after its version.
std::optional<Scalar> ec_private_key(std::span<const std::uint8_t> after_version);
// The first PEM block labelled as a private key, read with `from_der`.
std::optional<Scalar> pem(std::string_view text);

}  // namespace kelvor::key
