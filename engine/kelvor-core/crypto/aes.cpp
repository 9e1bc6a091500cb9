/*
 * Runs AES through OpenSSL contexts that are keyed once at creation and then reused for every
 * packet. Each create picks the cipher from the key's length and returns nothing if the length or
 * the provider fails it; later calls set at most a new counter block or nonce. The methods are
 * const yet change the context behind the pointer, so one object must not be used by two threads
 * at once. AesGcm holds a context per direction, and its open also borrows the encrypting one to
 * undo a failed decryption.
 */
#include "kelvor-core/crypto/aes.hpp"

#include <limits>

#include <openssl/evp.h>

namespace kelvor::crypto {

namespace detail {
// The header holds the context as void* and so needs no OpenSSL types; the cast back happens here.
void CipherContextFree::operator()(void* ctx) const noexcept {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx));  // wipes the key schedule
}
}  // namespace detail

namespace {

EVP_CIPHER_CTX* raw(const detail::CipherContext& c) { return static_cast<EVP_CIPHER_CTX*>(c.get()); }

// A context keyed once; `encrypt` chooses the direction for GCM.
detail::CipherContext keyed(const EVP_CIPHER* cipher, std::span<const std::uint8_t> key, bool encrypt) {
    // Owned from the start, so an early return below frees it.
    detail::CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return {};
    auto* c = raw(ctx);
    if (EVP_CipherInit_ex(c, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) return {};
    EVP_CIPHER_CTX_set_padding(c, 0);
    return ctx;
}

// A 24-byte key gets null as well: AES-192 is not offered.
const EVP_CIPHER* by_size(std::size_t size, const EVP_CIPHER* (*k128)(), const EVP_CIPHER* (*k256)()) {
    if (size == 16) return k128();
    if (size == 32) return k256();
    return nullptr;
}

// OpenSSL takes int lengths; the callers' buffers are far below that.
int length(std::size_t n) { return static_cast<int>(n); }

}  // namespace

std::optional<AesBlock> AesBlock::create(std::span<const std::uint8_t> key) {
    const EVP_CIPHER* cipher = by_size(key.size(), EVP_aes_128_ecb, EVP_aes_256_ecb);
    if (cipher == nullptr) return std::nullopt;
    AesBlock b;
    b.ctx_ = keyed(cipher, key, true);
    if (!b.ctx_) return std::nullopt;
    return b;
}

void AesBlock::encrypt(const std::uint8_t in[16], std::uint8_t out[16]) const {
    int n = 0;
    // One full block in gives one full block out at once, so no final call is needed and the
    // context is ready for the next block.
    EVP_EncryptUpdate(raw(ctx_), out, &n, in, 16);
}

std::optional<AesCtr> AesCtr::create(std::span<const std::uint8_t> key) {
    const EVP_CIPHER* cipher = by_size(key.size(), EVP_aes_128_ctr, EVP_aes_256_ctr);
    if (cipher == nullptr) return std::nullopt;
    AesCtr c;
    c.ctx_ = keyed(cipher, key, true);
    if (!c.ctx_) return std::nullopt;
    return c;
}

void AesCtr::apply(const std::uint8_t iv[16], std::uint8_t* data, std::size_t size) const {
    auto* c = raw(ctx_);
    // Null cipher and key keep the expanded key; the new counter block restarts the keystream, so
    // calls do not depend on each other.
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv);
    while (size > 0) {
        // Each chunk length must fit an int. The context carries the counter on, so 2^30 + 5 bytes
        // go as 2^30 and then 5 with one unbroken keystream.
        const std::size_t chunk = size < (1u << 30) ? size : (1u << 30);
        int n = 0;
        EVP_EncryptUpdate(c, data, &n, data, length(chunk));
        data += chunk;
        size -= chunk;
    }
}

std::optional<AesGcm> AesGcm::create(std::span<const std::uint8_t> key) {
    const EVP_CIPHER* cipher = by_size(key.size(), EVP_aes_128_gcm, EVP_aes_256_gcm);
    if (cipher == nullptr) return std::nullopt;
    AesGcm g;
    g.enc_ = keyed(cipher, key, true);
    g.dec_ = keyed(cipher, key, false);
    if (!g.enc_ || !g.dec_) return std::nullopt;
    return g;
}

bool AesGcm::seal(const std::uint8_t nonce[12], const GcmAad& aad, std::uint8_t* data, std::size_t size,
                  std::uint8_t tag[16]) const {
    // Checked before anything is written, so the int conversions below cannot overflow and an
    // oversized request leaves data untouched.
    if (size > (std::size_t{1} << 30) || aad.size() > (std::size_t{1} << 30)) return false;
    auto* c = raw(enc_);
    int n = 0;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
    // The pieces are authenticated as one run of bytes: where one ends and the next begins does
    // not affect the tag.
    for (const auto& part : aad.parts)
        if (!part.empty() && EVP_EncryptUpdate(c, nullptr, &n, part.data(), length(part.size())) != 1) return false;
    if (size > 0 && EVP_EncryptUpdate(c, data, &n, data, length(size)) != 1) return false;
    if (EVP_EncryptFinal_ex(c, data + size, &n) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
}

bool AesGcm::open(const std::uint8_t nonce[12], const GcmAad& aad, std::uint8_t* data, std::size_t size,
                  const std::uint8_t tag[16]) const {
    if (size > (std::size_t{1} << 30) || aad.size() > (std::size_t{1} << 30)) return false;
    auto* c = raw(dec_);
    int n = 0;
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
    for (const auto& part : aad.parts)
        if (!part.empty() && EVP_DecryptUpdate(c, nullptr, &n, part.data(), length(part.size())) != 1) return false;
    if (size > 0 && EVP_DecryptUpdate(c, data, &n, data, length(size)) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag)) == 1 &&
        EVP_DecryptFinal_ex(c, data + size, &n) == 1) {
        return true;
    }
    // OpenSSL decrypts before it verifies. Put the ciphertext back (the same keystream
    // again) so a caller can try the packet under another key.
    auto* e = raw(enc_);
    // GCM encrypts by XOR: a ciphertext byte 0x5A under keystream 0x0F became 0x55, and XOR with
    // 0x0F gives 0x5A again. No tag is taken here, and the next seal sets its own nonce, so enc_
    // is left usable.
    if (size > 0 && EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, nonce) == 1) {
        EVP_EncryptUpdate(e, data, &n, data, length(size));
    }
    return false;
}

}  // namespace kelvor::crypto
