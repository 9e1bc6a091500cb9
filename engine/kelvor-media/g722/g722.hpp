#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvor::g722 {
namespace band {

// The ADPCM state of one sub-band, the same in encoder and decoder: both
// adapt from the 4-bit (lower) or 2-bit (higher) quantized difference only,
// so a decoder fed an encoder's codes tracks it exactly.
struct Band {
    std::int16_t s = 0;   // signal estimate
    std::int16_t sz = 0;  // zero-predictor part of s
    std::int16_t det = 32;
    std::int16_t nb = 0;
    std::int16_t a1 = 0, a2 = 0;
    std::array<std::int16_t, 6> b{};  // b1..b6
    std::int16_t p1 = 0, p2 = 0;      // p(n-1), p(n-2)
    std::int16_t r1 = 0, r2 = 0;      // r(n-1), r(n-2)
    std::array<std::int16_t, 6> d{};  // d(n-1)..d(n-6)
    bool higher = false;

    static constexpr Band lower_band() { return Band{}; }
    static constexpr Band higher_band() {
        Band band;
        band.det = 8;
        band.higher = true;
        return band;
    }

    // Quantizes one band sample (6-bit code in the lower band, 2-bit in the
    // higher) and adapts.
    std::uint8_t encode(std::int16_t x);
    // Reconstructs one band sample; `mode` 1, 2 or 3 picks the 6-, 5- or
    // 4-bit lower-band inverse quantizer (the higher band ignores it).
    std::int16_t decode(std::uint8_t code, std::uint8_t mode);
    // Scale factor and predictor update from the code and its quantized
    // difference.
    void adapt(std::uint8_t code, std::int16_t dq);

    friend bool operator==(const Band&, const Band&) = default;
};

}  // namespace band

// 64 kbit/s: each byte carries one pair of 16 kHz samples, the higher-band
// code in bits 7-6 and the lower-band code in bits 5-0.
class Encoder {
public:
    // Encodes min(out, samples / 2) pairs; a trailing odd sample is ignored.
    std::size_t encode_into(std::span<const std::int16_t> samples, std::span<std::uint8_t> out);

    const band::Band& lower() const { return lower_; }
    const band::Band& higher() const { return higher_; }

private:
    // The transmit QMF delay line of 24 samples, kept as the 12 first and the
    // 12 second samples of the last pairs. Each ring is stored twice over so
    // that the 12 from `at_ + 1` run oldest to newest without wrapping.
    std::array<std::int16_t, 24> first_{};
    std::array<std::int16_t, 24> second_{};
    std::size_t at_ = 0;
    band::Band lower_ = band::Band::lower_band();
    band::Band higher_ = band::Band::higher_band();
};

class Decoder {
public:
    // Mode 1 (6-bit lower band): the only mode the engine decodes.
    Decoder() = default;

    // Decodes min(payload, out / 2) bytes into two samples each.
    std::size_t decode_into(std::span<const std::uint8_t> payload, std::span<std::int16_t> out);

    const band::Band& lower() const { return lower_; }
    const band::Band& higher() const { return higher_; }
    std::uint8_t mode() const { return mode_; }

private:
    template <std::uint8_t Mode>
    std::size_t decode_frames(std::span<const std::uint8_t> payload, std::span<std::int16_t> out);

    // Receive QMF delay lines of rl - rh and rl + rh, as rings stored twice
    // over like the encoder's.
    std::array<std::int16_t, 24> difference_{};
    std::array<std::int16_t, 24> sum_{};
    std::size_t at_ = 0;
    band::Band lower_ = band::Band::lower_band();
    band::Band higher_ = band::Band::higher_band();
    std::uint8_t mode_ = 1;
};

}  // namespace kelvor::g722
