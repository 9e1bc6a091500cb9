// SHA-1 and the truncated HMAC-SHA1 tag of SRTP. The engine carries its own SHA-1 so
// the per-packet tag streams its ranges (packet, then rollover counter) without joining
// them and without a provider call per packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace kelvor::srtp {

namespace sha1 {
// One 64-byte block into the five state words.
void compress(std::array<std::uint32_t, 5>& state, const std::uint8_t* block);
}  // namespace sha1

class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = default;
    Sha1& operator=(const Sha1&) = default;

    void update(std::span<const std::uint8_t> data);
    // The digest; the state and buffer are wiped afterwards.
    std::array<std::uint8_t, 20> finish();

private:
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t total_ = 0;
    std::array<std::uint32_t, 5> state_{};
};

// HMAC-SHA1 keyed once: the states after the inner and outer pad blocks are kept, so
// each tag costs the message blocks and one outer block.
class HmacSha1 {
public:
    HmacSha1() = default;
    explicit HmacSha1(std::span<const std::uint8_t> key);  // at most 64 bytes (SRTP uses 20)
    // The first `n` (at most 20) bytes of the HMAC over the ranges, in order.
    void tag(std::initializer_list<std::span<const std::uint8_t>> ranges, std::size_t n,
             std::uint8_t* out) const;

private:
    Sha1 inner_;
    Sha1 outer_;
};

}  // namespace kelvor::srtp
