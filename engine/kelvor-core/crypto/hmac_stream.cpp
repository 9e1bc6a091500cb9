// The low-level digest states are plain values held inside the object, so an
// HMAC costs no provider context and no allocation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "kelvor-core/crypto/hmac_stream.hpp"

#include <openssl/sha.h>

#include <cstring>

#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::crypto {

// init, add and end reinterpret 128-byte buffers as these library states, so both have to fit.
static_assert(sizeof(SHA_CTX) <= 128 && sizeof(SHA256_CTX) <= 128);

namespace {
void init(HmacStream::Hash h, unsigned char* state) {
    std::memset(state, 0, 128);
    if (h == HmacStream::Hash::Sha1)
        SHA1_Init(reinterpret_cast<SHA_CTX*>(state));
    else
        SHA256_Init(reinterpret_cast<SHA256_CTX*>(state));
}
// An empty span may carry a null pointer, so it stops here and does not reach the library.
void add(HmacStream::Hash h, unsigned char* state, const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    if (h == HmacStream::Hash::Sha1)
        SHA1_Update(reinterpret_cast<SHA_CTX*>(state), data, n);
    else
        SHA256_Update(reinterpret_cast<SHA256_CTX*>(state), data, n);
}
void end(HmacStream::Hash h, unsigned char* state, std::uint8_t* out) {
    if (h == HmacStream::Hash::Sha1)
        SHA1_Final(out, reinterpret_cast<SHA_CTX*>(state));
    else
        SHA256_Final(out, reinterpret_cast<SHA256_CTX*>(state));
}
}  // namespace

// Pads the key with zeros to one 64-byte block and feeds each state that block XORed with its own
// constant. After that the key is no longer needed. A 64-byte key is used as it is; a 65-byte key
// under SHA-1 becomes 20 digest bytes and 44 zeros.
HmacStream::HmacStream(Hash hash, std::span<const std::uint8_t> key) : hash_(hash) {
    std::array<std::uint8_t, 64> block{};
    if (key.size() > block.size()) {
        unsigned char state[128];
        init(hash_, state);
        add(hash_, state, key.data(), key.size());
        end(hash_, state, block.data());
        secure_wipe(state, sizeof state);
    } else if (!key.empty()) {
        std::memcpy(block.data(), key.data(), key.size());
    }
    std::array<std::uint8_t, 64> pad{};
    for (std::size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    init(hash_, inner_);
    add(hash_, inner_, pad.data(), pad.size());
    for (std::size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5C;
    init(hash_, outer_);
    add(hash_, outer_, pad.data(), pad.size());
    secure_wipe(pad);
    secure_wipe(block);
}

// Both states are derived from the key, so they are wiped like key material.
HmacStream::~HmacStream() {
    secure_wipe(inner_, sizeof inner_);
    secure_wipe(outer_, sizeof outer_);
}

void HmacStream::update(std::span<const std::uint8_t> data) { add(hash_, inner_, data.data(), data.size()); }

std::array<std::uint8_t, 32> HmacStream::finish() {
    std::array<std::uint8_t, 32> inner{};
    end(hash_, inner_, inner.data());
    // Only size() bytes of the inner digest go in. For SHA-1 that is 20; hashing the 12 unused
    // zero bytes as well would give a different MAC.
    add(hash_, outer_, inner.data(), size());
    std::array<std::uint8_t, 32> out{};
    end(hash_, outer_, out.data());
    secure_wipe(inner);
    return out;
}

}  // namespace kelvor::crypto
