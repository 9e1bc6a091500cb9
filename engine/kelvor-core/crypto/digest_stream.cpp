// The low-level SHA-256 state is a plain value, so a copy of it is a fork of
// the running hash: no provider context per read.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "kelvor-core/crypto/digest_stream.hpp"

#include <openssl/sha.h>

#include <cstring>

#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::crypto {

static_assert(sizeof(SHA256_CTX) <= 128);

Sha256Stream::Sha256Stream() { reset(); }

Sha256Stream::~Sha256Stream() { secure_wipe(state_, sizeof state_); }

void Sha256Stream::reset() {
    std::memset(state_, 0, sizeof state_);
    SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_));
}

void Sha256Stream::update(std::span<const std::uint8_t> data) {
    if (!data.empty()) SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), data.data(), data.size());
}

std::array<std::uint8_t, 32> Sha256Stream::peek() const {
    SHA256_CTX copy;
    std::memcpy(&copy, state_, sizeof copy);
    std::array<std::uint8_t, 32> out{};
    SHA256_Final(out.data(), &copy);
    secure_wipe(&copy, sizeof copy);
    return out;
}

std::array<std::uint8_t, 48> sha384(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 48> out{};
    SHA384(data.data(), data.size(), out.data());
    return out;
}

}  // namespace kelvor::crypto
