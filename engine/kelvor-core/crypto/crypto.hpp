// The engine's cryptographic primitives. Engine code names what it needs here
// (a digest, an HMAC, random bytes, a wipe) and never includes OpenSSL itself,
// so the provider stays a detail of this one module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::crypto {

using Bytes = std::span<const std::uint8_t>;

// Views text as bytes without copying.
inline Bytes as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class Hash : std::uint8_t { Md5, Sha1, Sha256, Sha512_256, Sha512 };

inline constexpr std::size_t kMaxDigestSize = 64;

// Output length of a hash in bytes.
constexpr std::size_t digest_size(Hash h) {
    switch (h) {
        case Hash::Md5: return 16;
        case Hash::Sha1: return 20;
        case Hash::Sha256: return 32;
        case Hash::Sha512_256: return 32;
        case Hash::Sha512: return 64;
    }
    return 0;
}

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

// Writes the digest of `data` into `out`, which must hold exactly digest_size(h)
// bytes. Hashing cannot fail for well-formed arguments; a provider that cannot
// hash at all is treated like exhausted memory and ends the process.
void hash(Hash h, Bytes data, std::span<std::uint8_t> out);
// The same over the pieces one after the other, without joining them first.
void hash(Hash h, std::initializer_list<Bytes> pieces, std::span<std::uint8_t> out);

Md5Digest md5(Bytes data);
Sha1Digest sha1(Bytes data);
Sha256Digest sha256(Bytes data);
Sha256Digest sha512_256(Bytes data);  // SHA-512/256, FIPS 180-4 initial values
Sha512Digest sha512(Bytes data);

Sha1Digest hmac_sha1(Bytes key, Bytes data);
Sha256Digest hmac_sha256(Bytes key, Bytes data);

struct CryptoError {
    enum class Kind : std::uint8_t { RandomUnavailable };
    Kind kind = Kind::RandomUnavailable;
    std::string message() const;
};

// Fills `out` from the operating system's cryptographic generator.
std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out);

// Compares in time that depends only on the lengths; unequal lengths are unequal.
bool constant_time_equal(Bytes a, Bytes b);

// Overwrites memory with zeros in a way the optimiser cannot drop.
void secure_wipe(void* data, std::size_t size);

template <class T, std::size_t N>
void secure_wipe(std::array<T, N>& a) {
    secure_wipe(a.data(), sizeof(T) * N);
}

// Allocator whose storage is wiped before it goes back to the heap, so a growing
// container leaves no stale copy of its contents behind either.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Owned bytes that are wiped when released (destroyed, cleared, reassigned or
// regrown). Holds keys, passwords, tokens and the texts that carry them.
class SecureBuffer {
public:
    SecureBuffer() = default;
    explicit SecureBuffer(Bytes bytes) : bytes_(bytes.begin(), bytes.end()) {}
    explicit SecureBuffer(std::string_view text) : SecureBuffer(as_bytes(text)) {}
    SecureBuffer(const SecureBuffer&) = default;
    SecureBuffer(SecureBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecureBuffer& operator=(const SecureBuffer& other) {
        if (this != &other) {
            clear();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecureBuffer& operator=(SecureBuffer&& other) noexcept {
        if (this != &other) {
            clear();
            bytes_.swap(other.bytes_);
        }
        return *this;
    }
    ~SecureBuffer() { clear(); }

    void reserve(std::size_t n) { bytes_.reserve(n); }
    // Within the reserved storage a plain copy; beyond it the vector regrows,
    // and the allocator wipes the storage it leaves.
    void append(Bytes bytes) {
        if (bytes.empty()) return;
        const std::size_t at = bytes_.size();
        if (bytes_.capacity() - at < bytes.size()) {
            bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
            return;
        }
        bytes_.resize(at + bytes.size());
        std::memcpy(bytes_.data() + at, bytes.data(), bytes.size());
    }
    void append(std::string_view text) { append(as_bytes(text)); }
    // Grows by `n` zero bytes and gives where they start, for writing in place.
    std::uint8_t* extend(std::size_t n) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + n);
        return bytes_.data() + at;
    }
    void push_back(std::uint8_t b) { bytes_.push_back(b); }
    // Wipes the contents and keeps the (wiped) storage for reuse.
    void clear() noexcept {
        secure_wipe(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    Bytes bytes() const noexcept { return {bytes_.data(), bytes_.size()}; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    friend bool operator==(const SecureBuffer& a, const SecureBuffer& b) {
        return constant_time_equal(a.bytes(), b.bytes());
    }

private:
    std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes_;
};

}  // namespace kelvor::crypto
