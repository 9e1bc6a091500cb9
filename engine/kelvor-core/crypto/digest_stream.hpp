// A running SHA-256 whose value can be read without ending it, and the
// SHA-384 digest the SHA-256 family of crypto.hpp does not name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvor::crypto {

class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = default;
    Sha256Stream& operator=(const Sha256Stream&) = default;

    void update(std::span<const std::uint8_t> data);
    // The digest of everything added so far; the stream can go on afterwards.
    std::array<std::uint8_t, 32> peek() const;
    // Back to the empty message.
    void reset();

private:
    alignas(8) unsigned char state_[128];
};

std::array<std::uint8_t, 48> sha384(std::span<const std::uint8_t> data);

}  // namespace kelvor::crypto
