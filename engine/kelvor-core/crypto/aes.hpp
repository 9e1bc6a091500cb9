// The AES block cipher in the three shapes the media protocols use: a raw block for
// modes the engine writes itself, a 128-bit big-endian counter mode, and AES-GCM.
// Each keeps its expanded key between packets, so a packet costs no key schedule.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace kelvor::crypto {

namespace detail {
struct CipherContextFree {
    void operator()(void* ctx) const noexcept;
};
using CipherContext = std::unique_ptr<void, CipherContextFree>;
}  // namespace detail

// One AES block at a time (AES-128 or AES-256 by the key's length).
class AesBlock {
public:
    // None for a key that is not 16 or 32 bytes.
    static std::optional<AesBlock> create(std::span<const std::uint8_t> key);
    void encrypt(const std::uint8_t in[16], std::uint8_t out[16]) const;

private:
    detail::CipherContext ctx_;
};

// Counter mode with the whole 16-byte block as a big-endian counter.
class AesCtr {
public:
    static std::optional<AesCtr> create(std::span<const std::uint8_t> key);
    // XORs the keystream that starts at counter block `iv` into `data`, in place.
    void apply(const std::uint8_t iv[16], std::uint8_t* data, std::size_t size) const;

private:
    detail::CipherContext ctx_;
};

// Additional authenticated data in up to three pieces, taken in order: SRTCP's is the
// header, maybe the clear payload, and the index word, and gluing them together would
// cost a copy (and an allocation) per packet.
struct GcmAad {
    std::array<std::span<const std::uint8_t>, 3> parts{};

    template <class Bytes>
        requires std::convertible_to<const Bytes&, std::span<const std::uint8_t>>
    GcmAad(const Bytes& one) : parts{std::span<const std::uint8_t>(one)} {}
    GcmAad(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::span<const std::uint8_t> c)
        : parts{a, b, c} {}
    std::size_t size() const { return parts[0].size() + parts[1].size() + parts[2].size(); }
};

// AES-GCM with a 12-byte nonce and a 16-byte tag.
class AesGcm {
public:
    static std::optional<AesGcm> create(std::span<const std::uint8_t> key);
    // Encrypts `data` in place and writes the tag.
    bool seal(const std::uint8_t nonce[12], const GcmAad& aad, std::uint8_t* data, std::size_t size,
              std::uint8_t tag[16]) const;
    // Verifies `tag` and decrypts `data` in place; false (data unusable) when it does not verify.
    bool open(const std::uint8_t nonce[12], const GcmAad& aad, std::uint8_t* data, std::size_t size,
              const std::uint8_t tag[16]) const;

private:
    detail::CipherContext enc_;
    detail::CipherContext dec_;
};

}  // namespace kelvor::crypto
