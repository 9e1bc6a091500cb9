// AES-128-GCM with a key schedule kept between records.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kelvor::crypto {

class Aes128Gcm {
public:
    explicit Aes128Gcm(std::span<const std::uint8_t, 16> key);
    ~Aes128Gcm();
    Aes128Gcm(Aes128Gcm&& other) noexcept;
    Aes128Gcm& operator=(Aes128Gcm&& other) noexcept;
    Aes128Gcm(const Aes128Gcm&) = delete;
    Aes128Gcm& operator=(const Aes128Gcm&) = delete;

    // Encrypts `plain` into `out` (same size) and writes the 16-byte tag.
    void seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> plain, std::uint8_t* out, std::span<std::uint8_t, 16> tag);
    // Decrypts `cipher` into `out` (same size); false when the tag does not verify,
    // in which case `out` holds nothing the caller may use.
    bool open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> cipher, std::span<const std::uint8_t, 16> tag, std::uint8_t* out);

private:
    void prepare(bool encrypt, std::span<const std::uint8_t, 12> nonce);
    void* ctx_ = nullptr;
    std::array<std::uint8_t, 16> key_{};
    int mode_ = -1;  // -1 none yet, 1 encrypting, 0 decrypting
};

}  // namespace kelvor::crypto
