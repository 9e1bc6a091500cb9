/*
 * Carries out hashing, HMAC, random bytes, comparison and wiping on top of OpenSSL. Digest
 * algorithms are fetched once for the process and shared, while each thread hashes with a context
 * of its own, so hash needs no lock of its own. The fixed-size helpers pass through hash or hmac,
 * which end the process on a provider failure; random_bytes instead returns its failure for the
 * caller to handle.
 */
#include "kelvor-core/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kelvor::crypto {
namespace {

[[noreturn]] void provider_failed(const char* what) {
    std::fprintf(stderr, "kelvor: the crypto provider failed: %s\n", what);
    std::abort();
}

const char* provider_name(Hash h) {
    switch (h) {
        case Hash::Md5: return "MD5";
        case Hash::Sha1: return "SHA1";
        case Hash::Sha256: return "SHA256";
        case Hash::Sha512_256: return "SHA512-256";
        case Hash::Sha512: return "SHA512";
    }
    return "";
}

// Fetched once: an implicit fetch on every call costs a name lookup in the
// provider store, which dominates hashing a few dozen bytes.
struct Digests {
    // Indexed by the numeric value of Hash. A new enumerator needs a larger array and loop bound,
    // plus a case in provider_name and in digest_size.
    EVP_MD* md[5] = {};
    Digests() {
        for (int i = 0; i < 5; ++i) {
            md[i] = EVP_MD_fetch(nullptr, provider_name(static_cast<Hash>(i)), nullptr);
            if (md[i] == nullptr) provider_failed(provider_name(static_cast<Hash>(i)));
        }
    }
    ~Digests() {
        for (EVP_MD* m : md) EVP_MD_free(m);
    }
};

const EVP_MD* digest_of(Hash h) {
    // Built on first use; the language guarantees that threads arriving together wait for a single
    // construction.
    static const Digests digests;
    return digests.md[static_cast<int>(h)];
}

// One digest context per thread, reused for every hash. The provider's state is
// released (and wiped) right after each digest so no intermediate value of a
// secret input lingers in it between calls.
struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

// N must equal digest_size(h), or the size check in hash ends the process.
template <std::size_t N>
std::array<std::uint8_t, N> hash_to_array(Hash h, Bytes data) {
    std::array<std::uint8_t, N> out{};
    hash(h, data, out);
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hmac(Hash h, Bytes key, Bytes data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    // An empty span may hold a null pointer; this byte gives OpenSSL a valid address to go with
    // the zero length.
    static const std::uint8_t empty = 0;
    const std::uint8_t* k = key.empty() ? &empty : key.data();
    const std::uint8_t* d = data.empty() ? &empty : data.data();
    if (HMAC(digest_of(h), k, static_cast<int>(key.size()), d, data.size(), out.data(), &len) == nullptr ||
        len != N)
        provider_failed("HMAC");
    return out;
}

Context& thread_context() {
    thread_local Context context;
    // Allocation can fail when a thread hashes for the first time, so the context is checked
    // before it is handed out.
    if (context.ctx == nullptr) provider_failed("no digest context");
    return context;
}

}  // namespace

void hash(Hash h, Bytes data, std::span<std::uint8_t> out) {
    // Checked before hashing because the final call writes the digest's full length whatever the
    // span holds.
    if (out.size() != digest_size(h)) provider_failed("digest output of the wrong size");
    Context& context = thread_context();
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(context.ctx, digest_of(h), nullptr) != 1 ||
        EVP_DigestUpdate(context.ctx, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context.ctx, out.data(), &len) != 1 || len != out.size())
        provider_failed(provider_name(h));
    EVP_MD_CTX_reset(context.ctx);
}

// Piece boundaries leave no trace in the digest: "ab", "c" and "a", "bc" hash alike. Callers that
// must tell them apart need fixed lengths or separators.
void hash(Hash h, std::initializer_list<Bytes> pieces, std::span<std::uint8_t> out) {
    if (out.size() != digest_size(h)) provider_failed("digest output of the wrong size");
    Context& context = thread_context();
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(context.ctx, digest_of(h), nullptr) != 1) provider_failed(provider_name(h));
    for (const Bytes& piece : pieces)
        if (!piece.empty() && EVP_DigestUpdate(context.ctx, piece.data(), piece.size()) != 1)
            provider_failed(provider_name(h));
    if (EVP_DigestFinal_ex(context.ctx, out.data(), &len) != 1 || len != out.size()) provider_failed(provider_name(h));
    EVP_MD_CTX_reset(context.ctx);
}

Md5Digest md5(Bytes data) { return hash_to_array<16>(Hash::Md5, data); }
Sha1Digest sha1(Bytes data) { return hash_to_array<20>(Hash::Sha1, data); }
Sha256Digest sha256(Bytes data) { return hash_to_array<32>(Hash::Sha256, data); }
Sha256Digest sha512_256(Bytes data) { return hash_to_array<32>(Hash::Sha512_256, data); }
Sha512Digest sha512(Bytes data) { return hash_to_array<64>(Hash::Sha512, data); }

Sha1Digest hmac_sha1(Bytes key, Bytes data) { return hmac<20>(Hash::Sha1, key, data); }
Sha256Digest hmac_sha256(Bytes key, Bytes data) { return hmac<32>(Hash::Sha256, key, data); }

std::string CryptoError::message() const {
    switch (kind) {
        case Kind::RandomUnavailable: return "the system random generator gave no bytes";
    }
    return "crypto error";
}

// On failure, earlier pieces may already be filled, so the caller must discard all of `out`. An
// empty span succeeds without asking the generator.
std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int count; large requests go in pieces.
    constexpr std::size_t kChunk = 1u << 30;
    std::size_t done = 0;
    while (done < out.size()) {
        // A request of 2^30 + 10 bytes takes two rounds, of 2^30 and 10, which keeps every count
        // within an int.
        const std::size_t n = std::min(kChunk, out.size() - done);
        if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1)
            return std::unexpected(CryptoError{CryptoError::Kind::RandomUnavailable});
        done += n;
    }
    return {};
}

bool constant_time_equal(Bytes a, Bytes b) {
    // Returning early here reveals just that the lengths differ; with equal lengths, the
    // comparison does not stop at the first differing byte.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_wipe(void* data, std::size_t size) {
    // Null or zero-length input is a no-op, so an empty SecureBuffer can be cleared without a
    // check of its own. A plain memset before a release could be optimised away.
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace kelvor::crypto
