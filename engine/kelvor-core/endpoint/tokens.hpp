#pragma once
// The endpoint's minter of random texts: tags, Call-ID tokens and branches.

#include <span>
#include <string>

#include "kelvor-core/auth/key_source.hpp"

namespace kelvor {

class Tokens {
public:
    static constexpr std::string_view kMagicCookie = "z9hG4bK";

    explicit Tokens(std::span<const std::uint8_t, 32> seed) : source_(seed) {}

    // The first 16 bytes of one block as 32 lowercase hexadecimal digits.
    std::string token();
    // "z9hG4bK" and one token: 39 characters.
    std::string branch();
    // One whole block, for keep-alive jitter.
    KeySource::Block block() { return source_.block(); }
    void rekey(std::span<const std::uint8_t, 32> key) { source_.rekey(key); }

private:
    KeySource source_;
};

}  // namespace kelvor
