/*
 * Turns session keys into one AES transform and applies it in place to a range of a packet.
 * Engine::create picks the variant alternative from the suite; each packet method then builds an
 * IV or nonce from packet fields and counters, and returns false if the variant holds a kind it
 * cannot use. Counter mode and f8 are their own inverse, so one method serves both directions,
 * while GCM has separate seal and open. An IV must not repeat under one key, so senders have to
 * bring a fresh index for each packet. Offsets and sizes are the caller's to check.
 */
#include "kelvor-rtp/srtp/cipher.hpp"

#include <array>
#include <cstring>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-rtp/srtp/bytes.hpp"
#include "kelvor-rtp/srtp/kdf.hpp"

namespace kelvor::srtp {

namespace {

// XORs v in big-endian order over what is already there, so the salt and an SSRC or index can
// share the same IV bytes.
void xor_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] ^= static_cast<std::uint8_t>(v >> 24);
    p[1] ^= static_cast<std::uint8_t>(v >> 16);
    p[2] ^= static_cast<std::uint8_t>(v >> 8);
    p[3] ^= static_cast<std::uint8_t>(v);
}

// A 12-byte AEAD nonce XORed with the first 12 salt bytes.
void salted(std::uint8_t nonce[12], const std::array<std::uint8_t, 14>& salt) {
    for (int i = 0; i < 12; ++i) nonce[i] ^= salt[i];
}

}  // namespace

std::uint32_t read_u32(std::span<const std::uint8_t> packet) {
    std::uint32_t v = 0;
    // Each missing byte still shifts in a zero: a 10-byte packet ending in 0x12 0x34 gives
    // 0x12340000.
    for (std::size_t i = 8; i < 12; ++i) v = (v << 8) | (i < packet.size() ? packet[i] : 0);
    return v;
}

std::optional<Counter> Counter::create(std::span<const std::uint8_t> key) {
    auto ctr = crypto::AesCtr::create(key);
    if (!ctr) return std::nullopt;
    Counter c;
    c.ctr_ = std::move(*ctr);
    return c;
}

bool Counter::apply(const std::uint8_t iv[16], std::span<std::uint8_t> data) const {
    // 2^20 bytes are 65536 blocks of 16, as many as a 16-bit counter can number. A longer run
    // would use some keystream block twice.
    if (data.size() > kMaxData) return false;
    // The provider counts over all 128 bits; SRTP's counter is the last 16 only, so a run
    // that would carry into byte 13 restarts at block counter zero instead.
    const std::size_t start = (std::size_t{iv[14]} << 8) | iv[15];
    // A partial block counts as a whole one: 33 bytes make 3 blocks.
    const std::size_t blocks = (data.size() + 15) / 16;
    if (start + blocks <= 65536) {
        ctr_.apply(iv, data.data(), data.size());
        return true;
    }
    // With start 65534 and 64 bytes, blocks is 4 and the sum 65538, so first is 32 bytes; the
    // other 32 use block counters 0 and 1.
    const std::size_t first = (65536 - start) * 16;
    ctr_.apply(iv, data.data(), first);
    std::array<std::uint8_t, 16> wrapped;
    std::memcpy(wrapped.data(), iv, 16);
    wrapped[14] = wrapped[15] = 0;
    ctr_.apply(wrapped.data(), data.data() + first, data.size() - first);
    return true;
}

std::optional<F8> F8::create(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) {
    // The mask is built in a 16-byte array, so other AES key lengths are refused here.
    if (key.size() != 16) return std::nullopt;
    std::array<std::uint8_t, 16> masked;
    for (std::size_t i = 0; i < 16; ++i) {
        // Past the salt's end the mask is 0x55: with a 14-byte salt, key bytes 14 and 15 are XORed
        // with 0x55.
        const std::uint8_t m = i < 14 && i < salt.size() ? salt[i] : 0x55;
        masked[i] = key[i] ^ m;
    }
    auto k = crypto::AesBlock::create(key);
    auto mk = crypto::AesBlock::create(masked);
    // Wiped before the check below, so the masked key is cleared on the failing path too.
    crypto::secure_wipe(masked);
    if (!k || !mk) return std::nullopt;
    F8 f;
    f.key_ = std::move(*k);
    f.masked_ = std::move(*mk);
    return f;
}

void F8::apply(const std::uint8_t iv[16], std::span<std::uint8_t> data) const {
    std::array<std::uint8_t, 16> ivp, s{}, block;
    masked_.encrypt(iv, ivp.data());
    std::uint32_t j = 0;
    for (std::size_t off = 0; off < data.size(); off += 16, ++j) {
        // Each keystream block encrypts ivp XOR the previous keystream block XOR j. s starts at
        // zero, so block 0 encrypts ivp itself. The chain means blocks can only be produced in
        // order from the start of the range.
        for (int i = 0; i < 16; ++i) block[i] = ivp[i] ^ s[i];
        xor_u32(block.data() + 12, j);
        key_.encrypt(block.data(), s.data());
        // The last block may be short: 20 bytes give n = 16, then 4, and the rest of the keystream
        // is dropped.
        const std::size_t n = data.size() - off < 16 ? data.size() - off : 16;
        for (std::size_t i = 0; i < n; ++i) data[off + i] ^= s[i];
    }
    crypto::secure_wipe(s);
    crypto::secure_wipe(block);
    crypto::secure_wipe(ivp);
}

std::optional<Engine> Engine::create(Suite suite, const kdf::Session& keys) {
    const SuiteInfo& si = info(suite);
    Engine e;
    if (si.aead) {
        auto g = crypto::AesGcm::create(keys.key);
        if (!g) return std::nullopt;
        e.cipher_ = std::move(*g);
    } else if (suite == Suite::AesF8) {
        auto f = F8::create(keys.key, keys.salt);
        if (!f) return std::nullopt;
        e.cipher_ = std::move(*f);
    } else {
        auto c = Counter::create(keys.key);
        if (!c) return std::nullopt;
        e.cipher_ = std::move(*c);
    }
    // AEAD suites bring no auth key and leave mac_ as default-constructed, so tag() has a keyed
    // result only for the MAC suites.
    if (!keys.auth.empty()) e.mac_ = HmacSha1(keys.auth);
    // A 12-byte salt leaves the last two bytes of salt_ at zero; a longer one is cut to 14.
    std::memcpy(e.salt_.data(), keys.salt.data(), keys.salt.size() < 14 ? keys.salt.size() : 14);
    return e;
}

// Moving an array copies it, so a moved-from Engine still holds the salt until its own destructor
// clears it here.
Engine::~Engine() { crypto::secure_wipe(salt_); }

void Engine::tag(std::initializer_list<std::span<const std::uint8_t>> ranges, std::size_t n,
                 std::uint8_t* out) const {
    mac_.tag(ranges, n, out);
}

bool Engine::encrypt_rtp(std::span<std::uint8_t> packet, std::uint32_t ssrc, std::uint64_t index,
                         std::uint32_t roc, std::size_t offset, std::size_t size) const {
    std::array<std::uint8_t, 16> iv{};
    const auto data = packet.subspan(offset, size);
    if (const auto* f8 = std::get_if<F8>(&cipher_)) {
        // Byte 0 stays zero, then come header bytes 1 to 11: marker and payload type, sequence
        // number, timestamp and SSRC. The header must therefore be final before encryption and
        // reach the receiver unchanged.
        std::memcpy(iv.data() + 1, packet.data() + 1, 11);
        put_u32(iv.data() + 12, roc);
        f8->apply(iv.data(), data);
        return true;
    }
    const auto* counter = std::get_if<Counter>(&cipher_);
    if (counter == nullptr) return false;
    // The salt fills bytes 0 to 13, the SSRC goes over bytes 4 to 7 and the 48-bit index over 8 to
    // 13. Index 0x10002 changes byte 11 by 1 and byte 13 by 2. Bytes 14 and 15 stay zero as the
    // starting block counter.
    std::memcpy(iv.data(), salt_.data(), 14);
    xor_u32(iv.data() + 4, ssrc);
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<std::uint8_t>(index >> (40 - 8 * i));
    return counter->apply(iv.data(), data);
}

bool Engine::encrypt_rtcp(std::span<std::uint8_t> packet, std::uint32_t ssrc, std::uint32_t index,
                          std::uint32_t e_index, std::size_t offset, std::size_t size) const {
    std::array<std::uint8_t, 16> iv{};
    const auto data = packet.subspan(offset, size);
    if (const auto* f8 = std::get_if<F8>(&cipher_)) {
        // Bytes 0 to 3 stay zero. e_index carries the E flag in its top bit, and the first 8
        // packet bytes are used as they stand, so the encrypted range must start after them.
        put_u32(iv.data() + 4, e_index);
        std::memcpy(iv.data() + 8, packet.data(), 8);
        f8->apply(iv.data(), data);
        return true;
    }
    const auto* counter = std::get_if<Counter>(&cipher_);
    if (counter == nullptr) return false;
    std::memcpy(iv.data(), salt_.data(), 14);
    xor_u32(iv.data() + 4, ssrc);
    // The mask drops the E flag, leaving the 31-bit index in bytes 10 to 13, clear of the block
    // counter.
    xor_u32(iv.data() + 10, index & 0x7fffffffu);
    return counter->apply(iv.data(), data);
}

bool Engine::aead_seal_rtp(std::span<std::uint8_t> packet, std::size_t header_length, std::uint32_t ssrc,
                           std::uint32_t roc, std::uint16_t seq, std::size_t offset, std::size_t size) const {
    const auto* gcm = std::get_if<crypto::AesGcm>(&cipher_);
    if (gcm == nullptr) return false;
    std::uint8_t nonce[12] = {};
    // SSRC, rollover counter and sequence number fill bytes 2 to 11 behind two zero bytes.
    // aead_open_rtp has to build the same nonce or the tag will not match.
    put_u32(nonce + 2, ssrc);
    put_u32(nonce + 6, roc);
    nonce[10] = static_cast<std::uint8_t>(seq >> 8);
    nonce[11] = static_cast<std::uint8_t>(seq);
    salted(nonce, salt_);
    // The tag goes right behind the payload, so the packet span needs 16 spare bytes after offset
    // + size.
    return gcm->seal(nonce, packet.first(header_length), packet.data() + offset, size,
                     packet.data() + offset + size);
}

bool Engine::aead_open_rtp(std::span<std::uint8_t> packet, std::size_t header_length, std::uint32_t ssrc,
                           std::uint32_t roc, std::uint16_t seq, std::size_t offset, std::size_t size) const {
    const auto* gcm = std::get_if<crypto::AesGcm>(&cipher_);
    // size includes the tag; below 16, the subtraction further down would wrap round.
    if (gcm == nullptr || size < 16) return false;
    std::uint8_t nonce[12] = {};
    put_u32(nonce + 2, ssrc);
    put_u32(nonce + 6, roc);
    nonce[10] = static_cast<std::uint8_t>(seq >> 8);
    nonce[11] = static_cast<std::uint8_t>(seq);
    salted(nonce, salt_);
    return gcm->open(nonce, packet.first(header_length), packet.data() + offset, size - 16,
                     packet.data() + offset + size - 16);
}

namespace {

void rtcp_nonce(std::uint8_t nonce[12], std::uint32_t ssrc, std::uint32_t index,
                const std::array<std::uint8_t, 14>& salt) {
    // Callers pass an uninitialised array, and bytes 0, 1, 6 and 7 are not written again before
    // the salt is XORed in.
    std::memset(nonce, 0, 12);
    put_u32(nonce + 2, ssrc);
    put_u32(nonce + 8, index & 0x7fffffffu);
    salted(nonce, salt);
}

// First 8 bytes, the payload when it is not encrypted, then the E||index word.
crypto::GcmAad rtcp_aad(std::span<const std::uint8_t> packet, std::size_t offset, std::size_t payload, bool e,
                        const std::uint8_t (&word)[4]) {
    return {packet.first(8), e ? std::span<const std::uint8_t>{} : packet.subspan(offset, payload), word};
}

}  // namespace

bool Engine::aead_seal_rtcp(std::span<std::uint8_t> packet, std::uint32_t ssrc, std::uint32_t index,
                            std::uint32_t e_index, bool e, std::size_t offset, std::size_t size) const {
    const auto* gcm = std::get_if<crypto::AesGcm>(&cipher_);
    if (gcm == nullptr) return false;
    std::uint8_t nonce[12];
    rtcp_nonce(nonce, ssrc, index, salt_);
    std::uint8_t word[4];
    put_u32(word, e_index);
    // With e false GCM encrypts zero bytes and the payload is authenticated as associated data
    // instead. The tag is still written behind the payload, so the layout is the same in both
    // cases.
    return gcm->seal(nonce, rtcp_aad(packet, offset, size, e, word), packet.data() + offset, e ? size : 0, packet.data() + offset + size);
}

bool Engine::aead_open_rtcp(std::span<std::uint8_t> packet, std::uint32_t ssrc, std::uint32_t index,
                            std::uint32_t e_index, bool e, std::size_t offset, std::size_t size) const {
    const auto* gcm = std::get_if<crypto::AesGcm>(&cipher_);
    if (gcm == nullptr || size < 16) return false;
    const std::size_t payload = size - 16;
    std::uint8_t nonce[12];
    rtcp_nonce(nonce, ssrc, index, salt_);
    std::uint8_t word[4];
    put_u32(word, e_index);
    return gcm->open(nonce, rtcp_aad(packet, offset, payload, e, word), packet.data() + offset, e ? payload : 0, packet.data() + offset + payload);
}

}  // namespace kelvor::srtp
