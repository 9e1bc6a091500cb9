/*
 * Hashes byte ranges with SHA-1 as they arrive and derives a truncated HMAC tag from the digest.
 * Input is cut into 64-byte blocks for sha1::compress, and a short rest waits in buffer_ until
 * later input or the final padding completes it. HmacSha1 absorbs its two pad blocks at
 * construction, and tag() works on copies of those states, so one keyed object serves many tags.
 */
#include "kelvor-rtp/srtp/sha1.hpp"

#include <cstring>

#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::srtp {

namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr std::array<std::uint32_t, 5> kInitial = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

}  // namespace

namespace sha1 {

void compress(std::array<std::uint32_t, 5>& state, const std::uint8_t* block) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
        w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
               (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // The message schedule lives in a 16-word ring; round t reads w[t mod 16].
    auto schedule = [&w](int t) {
        // Modulo 16 the offsets 13, 8, 2 and 0 mean t-3, t-8, t-14 and t-16. Round 16 reads w[13],
        // w[8], w[2] and w[0], then overwrites w[0], which no later round needs.
        const std::uint32_t v = rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        w[t & 15] = v;
        return v;
    };
    for (int t = 0; t < 80; ++t) {
        const std::uint32_t wt = t < 16 ? w[t] : schedule(t);
        std::uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const std::uint32_t temp = rotl(a, 5) + f + e + k + wt;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    crypto::secure_wipe(w, sizeof w);
}

}  // namespace sha1

Sha1::Sha1() : state_(kInitial) {}

Sha1::~Sha1() {
    crypto::secure_wipe(buffer_);
    crypto::secure_wipe(state_);
}

void Sha1::update(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    total_ += n;
    if (buffered_ > 0) {
        // With 60 bytes held and 10 arriving, 4 complete the block and the other 6 end up at the
        // start of buffer_.
        const std::size_t take = n < 64 - buffered_ ? n : 64 - buffered_;
        std::memcpy(buffer_.data() + buffered_, p, take);
        buffered_ += take;
        p += take;
        n -= take;
        if (buffered_ < 64) return;
        sha1::compress(state_, buffer_.data());
        buffered_ = 0;
    }
    for (; n >= 64; p += 64, n -= 64) sha1::compress(state_, p);
    if (n > 0) {
        std::memcpy(buffer_.data(), p, n);
        buffered_ = n;
    }
}

std::array<std::uint8_t, 20> Sha1::finish() {
    // Padding goes straight into buffer_, not through update(), so total_ still counts message
    // bytes only.
    const std::uint64_t bits = total_ * 8;
    buffer_[buffered_++] = 0x80;
    // The last 8 bytes of the final block hold the bit length. After 55 leftover bytes the marker
    // makes 56 and the length still fits; after 56 it makes 57, so a further block is needed.
    if (buffered_ > 56) {
        std::memset(buffer_.data() + buffered_, 0, 64 - buffered_);
        sha1::compress(state_, buffer_.data());
        buffered_ = 0;
    }
    std::memset(buffer_.data() + buffered_, 0, 56 - buffered_);
    for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    sha1::compress(state_, buffer_.data());
    std::array<std::uint8_t, 20> out{};
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
    }
    crypto::secure_wipe(buffer_);
    crypto::secure_wipe(state_);
    // state_ is not set back to kInitial, so a finished object cannot start another message.
    buffered_ = 0;
    total_ = 0;
    return out;
}

HmacSha1::HmacSha1(std::span<const std::uint8_t> key) {
    std::array<std::uint8_t, 64> pad{};
    std::memcpy(pad.data(), key.data(), key.size() < 64 ? key.size() : 64);
    for (auto& b : pad) b ^= 0x36;
    inner_.update(pad);
    // One XOR removes the inner pad and applies the outer: key byte 0x01 is 0x37 here and becomes
    // 0x5d, which is 0x01 ^ 0x5c.
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    outer_.update(pad);
    crypto::secure_wipe(pad);
}

void HmacSha1::tag(std::initializer_list<std::span<const std::uint8_t>> ranges, std::size_t n,
                   std::uint8_t* out) const {
    // finish() wipes the state it runs on, so the keyed originals must be copied first.
    Sha1 inner = inner_;
    for (auto r : ranges) inner.update(r);
    std::array<std::uint8_t, 20> digest = inner.finish();
    Sha1 outer = outer_;
    outer.update(digest);
    digest = outer.finish();
    std::memcpy(out, digest.data(), n < 20 ? n : 20);
    crypto::secure_wipe(digest);
}

}  // namespace kelvor::srtp
