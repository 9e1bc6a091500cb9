#pragma once
// Reading an account's P-256 private key: a raw 32-byte scalar, SEC1 or PKCS#8
// DER, or either of those in PEM. Every intermediate copy is wiped.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::key {

// A scalar that is wiped when it goes.
class Scalar {
public:
    Scalar() = default;
    explicit Scalar(std::span<const std::uint8_t, 32> bytes);
    Scalar(const Scalar& other) : Scalar(std::span<const std::uint8_t, 32>(other.bytes_)) {}
    Scalar& operator=(const Scalar& other);
    ~Scalar() { crypto::secure_wipe(bytes_); }
    std::span<const std::uint8_t, 32> bytes() const { return bytes_; }

private:
    std::array<std::uint8_t, 32> bytes_{};
};

// A whole DER private key (SEC1 or PKCS#8) for prime256v1.
std::optional<Scalar> from_der(std::span<const std::uint8_t> der);
// The SEC1 ECPrivateKey content after its version.
std::optional<Scalar> ec_private_key(std::span<const std::uint8_t> after_version);
// The first PEM block labelled as a private key, read with `from_der`.
std::optional<Scalar> pem(std::string_view text);

}  // namespace kelvor::key
