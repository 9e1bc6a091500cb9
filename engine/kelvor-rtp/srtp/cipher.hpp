// The transforms SRTP applies to one packet kind of one direction: counter mode, f8 and
// AES-GCM with RFC 7714's nonces, and the truncated HMAC-SHA1 tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <variant>

#include "kelvor-core/crypto/aes.hpp"
#include "kelvor-rtp/srtp/sha1.hpp"
#include "kelvor-rtp/srtp/suite.hpp"

namespace kelvor::srtp {

namespace kdf {
struct Session;
}

// Counter mode with SRTP's 16-bit block counter in the IV's last two bytes.
class Counter {
public:
    static constexpr std::size_t kMaxData = std::size_t{1} << 20;
    static std::optional<Counter> create(std::span<const std::uint8_t> key);
    // False, data unchanged, above kMaxData bytes.
    bool apply(const std::uint8_t iv[16], std::span<std::uint8_t> data) const;

private:
    crypto::AesCtr ctr_;
};

// f8 mode: the session key and the key masked with the salt.
class F8 {
public:
    static std::optional<F8> create(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt);
    void apply(const std::uint8_t iv[16], std::span<std::uint8_t> data) const;

private:
    crypto::AesBlock key_;
    crypto::AesBlock masked_;
};

class Engine {
public:
    // None when a key has a length AES does not take.
    static std::optional<Engine> create(Suite suite, const kdf::Session& keys);
    ~Engine();
    Engine(Engine&&) noexcept = default;
    Engine& operator=(Engine&&) noexcept = default;

    // First n bytes of HMAC-SHA1 over the ranges.
    void tag(std::initializer_list<std::span<const std::uint8_t>> ranges, std::size_t n, std::uint8_t* out) const;

    // Keystream into `packet[offset, offset + size)`; the same call decrypts.
    bool encrypt_rtp(std::span<std::uint8_t> packet, std::uint32_t ssrc, std::uint64_t index, std::uint32_t roc,
                     std::size_t offset, std::size_t size) const;
    bool encrypt_rtcp(std::span<std::uint8_t> packet, std::uint32_t ssrc, std::uint32_t index,
                      std::uint32_t e_index, std::size_t offset, std::size_t size) const;

    // RFC 7714: seal writes the tag after the payload; open takes the last 16 bytes of the
    // range as the tag.
    bool aead_seal_rtp(std::span<std::uint8_t> packet, std::size_t header_length, std::uint32_t ssrc,
                       std::uint32_t roc, std::uint16_t seq, std::size_t offset, std::size_t size) const;
    bool aead_open_rtp(std::span<std::uint8_t> packet, std::size_t header_length, std::uint32_t ssrc,
                       std::uint32_t roc, std::uint16_t seq, std::size_t offset, std::size_t size) const;
    bool aead_seal_rtcp(std::span<std::uint8_t> packet, std::uint32_t ssrc, std::uint32_t index,
                        std::uint32_t e_index, bool e, std::size_t offset, std::size_t size) const;
    bool aead_open_rtcp(std::span<std::uint8_t> packet, std::uint32_t ssrc, std::uint32_t index,
                        std::uint32_t e_index, bool e, std::size_t offset, std::size_t size) const;

private:
    Engine() = default;
    std::variant<std::monostate, Counter, F8, crypto::AesGcm> cipher_;
    HmacSha1 mac_;
    std::array<std::uint8_t, 14> salt_{};
};

// Bytes 8–11 of a packet, big-endian, a missing byte read as zero.
std::uint32_t read_u32(std::span<const std::uint8_t> packet);

}  // namespace kelvor::srtp
