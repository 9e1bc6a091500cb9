/*
 * Seals and opens records with AES-128-GCM on one OpenSSL context that serves both directions.
 * Both operations start in prepare, which loads the key when the direction changes and otherwise
 * sets just the nonce. Each call alters the context and mode_, so two threads must not use one
 * object at the same time. A provider failure in prepare or seal ends the process, while open
 * reports a rejected record as false. The caller must not seal twice with the same nonce under one
 * key.
 */
#include "kelvor-core/crypto/aead.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::crypto {
namespace {

[[noreturn]] void gcm_failed(const char* what) {
    std::fprintf(stderr, "kelvor: the crypto provider failed: %s\n", what);
    std::abort();
}

EVP_CIPHER_CTX* ctx_of(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

}  // namespace

// The key is kept beside the context because every change of direction has to load it again.
Aes128Gcm::Aes128Gcm(std::span<const std::uint8_t, 16> key) {
    std::copy(key.begin(), key.end(), key_.begin());
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) gcm_failed("no cipher context");
}

Aes128Gcm::~Aes128Gcm() {
    EVP_CIPHER_CTX_free(ctx_of(ctx_));
    secure_wipe(key_);
}

// mode_ travels with the context, since it tells which direction that context is keyed for.
Aes128Gcm::Aes128Gcm(Aes128Gcm&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), key_(other.key_), mode_(std::exchange(other.mode_, -1)) {
    secure_wipe(other.key_);
}

Aes128Gcm& Aes128Gcm::operator=(Aes128Gcm&& other) noexcept {
    if (this != &other) {
        EVP_CIPHER_CTX_free(ctx_of(ctx_));
        ctx_ = std::exchange(other.ctx_, nullptr);
        key_ = other.key_;
        secure_wipe(other.key_);
        mode_ = std::exchange(other.mode_, -1);
    }
    return *this;
}

// Starting from mode_ -1, the calls seal, seal, open load the key for the first, set just the
// nonce for the second, and load the key again for the third.
void Aes128Gcm::prepare(bool encrypt, std::span<const std::uint8_t, 12> nonce) {
    EVP_CIPHER_CTX* c = ctx_of(ctx_);
    const int want = encrypt ? 1 : 0;
    // The key schedule is computed once per direction of use; later records only set the nonce.
    if (mode_ != want) {
        if (EVP_CipherInit_ex(c, EVP_aes_128_gcm(), nullptr, key_.data(), nullptr, want) != 1)
            gcm_failed("AES-128-GCM key");
        mode_ = want;
    }
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), want) != 1) gcm_failed("AES-128-GCM nonce");
}

void Aes128Gcm::seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> plain, std::uint8_t* out, std::span<std::uint8_t, 16> tag) {
    prepare(true, nonce);
    EVP_CIPHER_CTX* c = ctx_of(ctx_);
    int len = 0;
    // A null output pointer tells OpenSSL that this is authenticated data, which must go in before
    // the plaintext.
    if (EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        gcm_failed("AES-128-GCM aad");
    if (!plain.empty() && EVP_EncryptUpdate(c, out, &len, plain.data(), static_cast<int>(plain.size())) != 1)
        gcm_failed("AES-128-GCM encrypt");
    // GCM adds no padding, so this writes no further bytes; it completes the tag, which can be
    // read only afterwards.
    if (EVP_EncryptFinal_ex(c, out + plain.size(), &len) != 1) gcm_failed("AES-128-GCM final");
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) gcm_failed("AES-128-GCM tag");
}

bool Aes128Gcm::open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> cipher, std::span<const std::uint8_t, 16> tag, std::uint8_t* out) {
    prepare(false, nonce);
    EVP_CIPHER_CTX* c = ctx_of(ctx_);
    int len = 0;
    if (EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
    if (!cipher.empty() && EVP_DecryptUpdate(c, out, &len, cipher.data(), static_cast<int>(cipher.size())) != 1)
        return false;
    // The expected tag has to be set before the final call, which does the comparison. The cast is
    // there because the control call takes a non-const pointer.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) != 1) return false;
    return EVP_DecryptFinal_ex(c, out + cipher.size(), &len) == 1;
}

}  // namespace kelvor::crypto
