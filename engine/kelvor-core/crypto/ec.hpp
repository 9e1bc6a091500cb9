// P-256 arithmetic: key checks, public keys, ECDH and ECDSA with a nonce the
// caller computed (the engine derives it deterministically).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kelvor::crypto::p256 {

using Scalar = std::array<std::uint8_t, 32>;
using Point = std::array<std::uint8_t, 65>;  // 4 || X || Y

// The group order n, big-endian.
const Scalar& order();

// Whether 32 big-endian bytes are a usable private scalar: 0 < d < n.
bool valid_scalar(std::span<const std::uint8_t, 32> d);
// d·G as an uncompressed point; none when d is not a valid scalar.
std::optional<Point> public_key(std::span<const std::uint8_t, 32> d);
// Whether `point` is 65 bytes, starts with 4 and lies on the curve.
bool on_curve(std::span<const std::uint8_t> point);
// A SEC1 point, compressed (33 bytes) or uncompressed (65), as an uncompressed
// point; none when it is not a point of the curve.
std::optional<Point> decode_point(std::span<const std::uint8_t> sec1);
// The X coordinate of d·P; none when P is not a valid uncompressed point.
std::optional<Scalar> ecdh(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t> peer);
// ECDSA (r || s) over a 32-byte digest with the nonce k; none when k is not a
// valid scalar or r or s comes out zero (the caller then takes the next nonce).
std::optional<std::array<std::uint8_t, 64>> sign_with_nonce(std::span<const std::uint8_t, 32> d,
                                                            std::span<const std::uint8_t, 32> k,
                                                            std::span<const std::uint8_t, 32> digest);
// ECDSA check of (r, s), each big-endian of any length, against `point`.
bool verify(std::span<const std::uint8_t> point, std::span<const std::uint8_t> digest,
            std::span<const std::uint8_t> r, std::span<const std::uint8_t> s);

}  // namespace kelvor::crypto::p256

namespace kelvor::crypto::rsa {

// Bits of a big-endian unsigned number, leading zeros ignored.
std::size_t significant_bits(std::span<const std::uint8_t> n);
// Whether (n, e) forms a usable RSA public key (odd n, 1 < e < n, e odd).
bool valid_public_key(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e);
// RSASSA-PKCS1-v1_5 with a SHA-256 DigestInfo over `digest`.
bool verify_pkcs1_sha256(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e,
                         std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature);

}  // namespace kelvor::crypto::rsa
