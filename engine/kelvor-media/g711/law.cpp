#include "kelvor-media/g711/law.hpp"

#include <algorithm>
#include <array>

namespace kelvor::g711 {
namespace {

// Both encoders are written without branches or per-sample shift counts: the
// segment is a count of thresholds passed and the mantissa shift a multiply by a
// power of two built from the same comparisons, so a fixed-length block of them
// becomes packed 16-bit compares and a high-half multiply at the default
// optimisation level.

// Everything below fits 16 bits, and is written in 16-bit types so that the
// vectoriser packs eight samples per register.
using u16 = std::uint16_t;

// Halves `scale` once when `value` passes `threshold`, as a masked subtraction.
constexpr u16 halve_past(u16 scale, u16 value, u16 threshold) {
    return static_cast<u16>(scale - ((scale >> 1) & -static_cast<u16>(value > threshold)));
}

// The high half of a × b: a >> k when b is 2^(16 - k).
constexpr u16 high_half(u16 a, u16 b) { return static_cast<u16>((std::uint32_t{a} * b) >> 16); }

constexpr u16 magnitude_of(std::int16_t x) {
    return static_cast<u16>(x < 0 ? -static_cast<u16>(x) : static_cast<u16>(x));
}

constexpr u16 segment_of(u16 v) {
    return static_cast<u16>((v > 255) + (v > 511) + (v > 1023) + (v > 2047) + (v > 4095) + (v > 8191) + (v > 16383));
}

constexpr std::uint8_t encode_mu(std::int16_t sample) {
    // -32768 has no positive twin; the clamp at 32635 covers it.
    const u16 biased = static_cast<u16>(std::min<u16>(magnitude_of(sample), 32635) + 132);
    const u16 segment = segment_of(biased);
    // 2^(13 - segment): the high half of biased × scale is biased >> (segment + 3).
    u16 scale = 8192;
    scale = halve_past(scale, biased, 255);
    scale = halve_past(scale, biased, 511);
    scale = halve_past(scale, biased, 1023);
    scale = halve_past(scale, biased, 2047);
    scale = halve_past(scale, biased, 4095);
    scale = halve_past(scale, biased, 8191);
    scale = halve_past(scale, biased, 16383);
    const u16 mantissa = high_half(biased, scale) & 0x0F;
    const u16 sign = sample < 0 ? 0x80 : 0;
    return static_cast<std::uint8_t>(~(sign | segment << 4 | mantissa));
}

constexpr std::uint8_t encode_a(std::int16_t sample) {
    // Two's-complement magnitude: -16 sits on the same step as +16. -32768 takes
    // the top step's largest mantissa, as 32767 does.
    const u16 magnitude = std::min<u16>(magnitude_of(sample), 32767);
    const u16 segment = segment_of(magnitude);
    // Shift 4 in the first two segments, segment + 3 above: 2^(12 - shift) as scale.
    u16 scale = 4096;
    scale = halve_past(scale, magnitude, 511);
    scale = halve_past(scale, magnitude, 1023);
    scale = halve_past(scale, magnitude, 2047);
    scale = halve_past(scale, magnitude, 4095);
    scale = halve_past(scale, magnitude, 8191);
    scale = halve_past(scale, magnitude, 16383);
    const u16 mantissa = high_half(magnitude, scale) & 0x0F;
    const u16 sign = sample >= 0 ? 0x80 : 0;
    return static_cast<std::uint8_t>((sign | segment << 4 | mantissa) ^ 0x55);
}

// Encodes whole blocks of a fixed length (the form the vectoriser accepts without
// its costlier loop versions), then the rest one by one.
template <std::uint8_t (*Encode)(std::int16_t)>
void encode_all(const std::int16_t* __restrict in, std::uint8_t* __restrict out, std::size_t n) {
    constexpr std::size_t block = 16;
    std::size_t i = 0;
    for (; i + block <= n; i += block)
        for (std::size_t j = 0; j < block; ++j) out[i + j] = Encode(in[i + j]);
    for (; i < n; ++i) out[i] = Encode(in[i]);
}

constexpr std::int16_t decode_mu(std::uint8_t code) {
    const int u = static_cast<std::uint8_t>(~code);
    const int t = (((u & 0x0F) << 3) + 0x84) << ((u >> 4) & 7);
    return static_cast<std::int16_t>((code & 0x80) ? t - 0x84 : 0x84 - t);
}

constexpr std::int16_t decode_a(std::uint8_t code) {
    const int a = code ^ 0x55;
    const int t = (a & 0x0F) << 4;
    const int segment = (a >> 4) & 7;
    const int magnitude = segment == 0 ? t + 8 : (t + 0x108) << (segment - 1);
    return static_cast<std::int16_t>((code & 0x80) ? magnitude : -magnitude);
}

template <std::int16_t (*F)(std::uint8_t)>
constexpr std::array<std::int16_t, 256> decode_table() {
    std::array<std::int16_t, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = F(static_cast<std::uint8_t>(i));
    return table;
}

constexpr auto mu_table = decode_table<decode_mu>();
constexpr auto a_table = decode_table<decode_a>();

}  // namespace

std::uint8_t Law::encode(std::int16_t sample) const {
    return value == Mu ? encode_mu(sample) : encode_a(sample);
}

std::int16_t Law::decode(std::uint8_t code) const {
    return value == Mu ? mu_table[code] : a_table[code];
}

std::size_t Law::encode_into(std::span<const std::int16_t> samples, std::span<std::uint8_t> out) const {
    const std::size_t n = std::min(samples.size(), out.size());
    if (value == Mu) encode_all<encode_mu>(samples.data(), out.data(), n);
    else encode_all<encode_a>(samples.data(), out.data(), n);
    return n;
}

std::size_t Law::decode_into(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) const {
    const std::size_t n = std::min(payload.size(), out.size());
    const auto& table = value == Mu ? mu_table : a_table;
    for (std::size_t i = 0; i < n; ++i) out[i] = table[payload[i]];
    return n;
}

}  // namespace kelvor::g711
