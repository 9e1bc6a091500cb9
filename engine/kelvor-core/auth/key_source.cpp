#include "kelvor-core/auth/key_source.hpp"

#include <cstdlib>
#include <cstring>

#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor {
namespace {

void put_be64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
}

}  // namespace

KeySource::KeySource(std::span<const std::uint8_t, 32> key, bool ratchet) : ratchet_(ratchet) {
    std::memcpy(key_.data(), key.data(), key_.size());
}

KeySource::~KeySource() { crypto::secure_wipe(key_); }

KeySource::KeySource(KeySource&& other) noexcept
    : key_(other.key_), counter_(other.counter_), ratchet_(other.ratchet_), keyed_(other.keyed_) {
    crypto::secure_wipe(other.key_);
    other.keyed_ = false;
}

KeySource& KeySource::operator=(KeySource&& other) noexcept {
    if (this != &other) {
        key_ = other.key_;
        counter_ = other.counter_;
        ratchet_ = other.ratchet_;
        keyed_ = other.keyed_;
        crypto::secure_wipe(other.key_);
        other.keyed_ = false;
    }
    return *this;
}

void KeySource::rekey(std::span<const std::uint8_t, 32> key) {
    std::memcpy(key_.data(), key.data(), key_.size());
    counter_ = 0;
    keyed_ = true;
}

KeySource::Block KeySource::block() {
    // Blocks drawn from the all-zero key of a moved-from source would be known
    // to anyone: no caller may go on with them.
    if (!keyed_) std::abort();
    const std::uint64_t n = counter_;
    counter_ = n + 1;
    Block out;
    if (!ratchet_) {
        // key || n (big-endian)
        std::uint8_t msg[40];
        std::memcpy(msg, key_.data(), 32);
        put_be64(msg + 32, n);
        crypto::hash(crypto::Hash::Sha256, msg, out);
        crypto::secure_wipe(msg, sizeof msg);
        return out;
    }
    // 0x00 || key || n gives the block; 0x01 || key || n the next key.
    std::uint8_t msg[41];
    msg[0] = 0x00;
    std::memcpy(msg + 1, key_.data(), 32);
    put_be64(msg + 33, n);
    crypto::hash(crypto::Hash::Sha256, msg, out);
    msg[0] = 0x01;
    crypto::hash(crypto::Hash::Sha256, msg, key_);
    crypto::secure_wipe(msg, sizeof msg);
    return out;
}

}  // namespace kelvor
