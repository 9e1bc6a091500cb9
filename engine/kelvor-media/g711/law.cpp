#include "kelvor-media/g711/law.hpp"

#include <algorithm>
#include <array>

namespace kelvor::g711 {
namespace {

constexpr std::uint8_t encode_mu(std::int16_t sample) {
    // -32768 has no positive twin; it encodes as the largest magnitude.
    const int magnitude = sample < 0 ? (sample == -32768 ? 32767 : -sample) : sample;
    const int biased = std::min(magnitude, 32635) + 132;
    int segment = 0;
    if (biased & 0xC000) segment = 7;
    else if (biased & 0x2000) segment = 6;
    else if (biased > 4095) segment = 5;
    else if (biased > 2047) segment = 4;
    else if (biased > 1023) segment = 3;
    else if (biased > 511) segment = 2;
    else if (biased > 255) segment = 1;
    const int sign = sample < 0 ? 0x80 : 0;
    return static_cast<std::uint8_t>(~(sign | segment << 4 | ((biased >> (segment + 3)) & 0x0F)));
}

constexpr std::uint8_t encode_a(std::int16_t sample) {
    // Two's-complement magnitude: -16 sits on the same step as +16.
    const int magnitude = sample < 0 ? -int(sample) : int(sample);
    int segment = 0;
    if (magnitude & 0xC000) segment = 7;
    else if (magnitude & 0x2000) segment = 6;
    else if (magnitude > 4095) segment = 5;
    else if (magnitude >= 2048) segment = 4;
    else if (magnitude >= 1024) segment = 3;
    else if (magnitude >= 512) segment = 2;
    else if (magnitude >= 256) segment = 1;
    const int mantissa = segment == 0 ? (magnitude >> 4) & 0x0F
                                      : (std::min(magnitude, 32767) >> (segment + 3)) & 0x0F;
    const int sign = sample >= 0 ? 0x80 : 0;
    return static_cast<std::uint8_t>((sign | segment << 4 | mantissa) ^ 0x55);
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
    if (value == Mu) {
        for (std::size_t i = 0; i < n; ++i) out[i] = encode_mu(samples[i]);
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = encode_a(samples[i]);
    }
    return n;
}

std::size_t Law::decode_into(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) const {
    const std::size_t n = std::min(payload.size(), out.size());
    const auto& table = value == Mu ? mu_table : a_table;
    for (std::size_t i = 0; i < n; ++i) out[i] = table[payload[i]];
    return n;
}

}  // namespace kelvor::g711
