#include "kelvor-media/g722/g722.hpp"

#include <algorithm>

#include "kelvor-media/g722/tables.hpp"

namespace kelvor::g722 {
namespace {

namespace t = tables;

constexpr std::int16_t sat16(std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -32768, 32767));
}
constexpr std::int16_t band_limit(std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -16384, 16383));
}
constexpr bool same_sign(std::int32_t a, std::int32_t b) { return (a ^ b) >= 0; }

// The 24 QMF taps h(0)..h(23); the table holds each tap doubled.
struct Taps {
    std::array<std::int32_t, 12> even{};  // h(0), h(2), ... h(22)
    std::array<std::int32_t, 12> odd{};   // h(1), h(3), ... h(23)
};
constexpr Taps make_taps() {
    Taps taps;
    for (std::size_t i = 0; i < 12; ++i) {
        taps.even[i] = t::coef_qmf[2 * i] / 2;
        taps.odd[i] = t::coef_qmf[2 * i + 1] / 2;
    }
    return taps;
}
constexpr Taps taps = make_taps();

// The bands carry half the 16-bit input scale, as the standard's 15-bit band
// signals and every other implementation on the wire do: each half of the
// filter sums to 4096, so >> 14 on the way in and >> 11 on the way out make a
// unity-gain round trip over the whole 16-bit range.
constexpr int transmit_shift = 14;
constexpr int receive_shift = 11;

// Decision levels (q6[i] × 8 × det) >> 15 for det, compared in rising order.
inline int lower_interval(std::int32_t magnitude, std::int32_t det) {
    int i = 1;
    while (i < 30 && magnitude >= ((t::q6[i] * det) >> 12)) ++i;
    return i;
}

}  // namespace

namespace band {

std::uint8_t Band::encode(std::int16_t x) {
    const std::int16_t e = sat16(std::int32_t{x} - s);
    const std::int32_t magnitude = e >= 0 ? e : ~std::int32_t{e};
    std::uint8_t code;
    std::int16_t dq;
    if (!higher) {
        const int i = lower_interval(magnitude, det);
        code = static_cast<std::uint8_t>(e < 0 ? t::iln[i] : t::ilp[i]);
        dq = static_cast<std::int16_t>((det * t::qm4[code >> 2]) >> 15);
    } else {
        const int i = magnitude >= ((4512 * det) >> 15) ? 2 : 1;
        code = static_cast<std::uint8_t>(e < 0 ? t::ihn[i] : t::ihp[i]);
        dq = static_cast<std::int16_t>((det * t::qm2[code]) >> 15);
    }
    adapt(code, dq);
    return code;
}

std::int16_t Band::decode(std::uint8_t code, std::uint8_t mode) {
    std::int32_t out;
    std::int16_t dq;
    if (!higher) {
        code &= 0x3f;
        std::int32_t level;
        switch (mode) {
            case 1: level = t::qm6[code]; break;
            case 2: level = t::qm5[code >> 1]; break;
            default: level = t::qm4[code >> 2]; break;
        }
        out = (det * level) >> 15;
        dq = static_cast<std::int16_t>((det * t::qm4[code >> 2]) >> 15);
    } else {
        code &= 0x03;
        dq = static_cast<std::int16_t>((det * t::qm2[code]) >> 15);
        out = dq;
    }
    const std::int16_t sample = band_limit(std::int32_t{s} + out);
    adapt(code, dq);
    return sample;
}

void Band::adapt(std::uint8_t code, std::int16_t dq) {
    // Logarithmic scale factor and its inverse logarithm.
    if (!higher) {
        const std::int32_t n = ((nb * 127) >> 7) + t::wl[t::rl42[(code >> 2) & 0x0f]];
        nb = static_cast<std::int16_t>(std::clamp<std::int32_t>(n, 0, 18432));
        det = sat16((t::ila[(nb >> 6) + 64] + 1) << 2);
    } else {
        const std::int32_t n = ((nb * 127) >> 7) + t::wh[t::rh2[code & 0x03]];
        nb = static_cast<std::int16_t>(std::clamp<std::int32_t>(n, 0, 22528));
        det = sat16((t::ila[nb >> 6] + 1) << 2);
    }

    const std::int16_t r = sat16(std::int32_t{s} + dq);
    const std::int16_t p = sat16(std::int32_t{sz} + dq);

    // Zero predictor.
    const std::int32_t step = dq == 0 ? 0 : 128;
    for (std::size_t i = 0; i < 6; ++i)
        b[i] = sat16((same_sign(dq, d[i]) ? step : -step) + ((b[i] * 255) >> 8));

    // Pole predictor: a2 from the old a1, then a1 bounded by the new a2.
    std::int32_t wd = sat16(std::int32_t{a1} * 4);
    wd = same_sign(p, p1) ? -wd : wd;
    wd = std::min<std::int32_t>(wd, 32767);
    std::int32_t new_a2 = (wd >> 7) + (same_sign(p, p2) ? 128 : -128) + ((a2 * 127) >> 7);
    new_a2 = std::clamp<std::int32_t>(new_a2, -12288, 12288);
    std::int32_t new_a1 = sat16((same_sign(p, p1) ? 192 : -192) + ((a1 * 255) >> 8));
    const std::int32_t bound = sat16(15360 - new_a2);
    new_a1 = std::clamp(new_a1, -bound, bound);
    a1 = static_cast<std::int16_t>(new_a1);
    a2 = static_cast<std::int16_t>(new_a2);

    // Histories, then the next estimate.
    for (std::size_t i = 5; i > 0; --i) d[i] = d[i - 1];
    d[0] = dq;
    r2 = r1;
    r1 = r;
    p2 = p1;
    p1 = p;

    std::int16_t zero = 0;
    for (std::size_t i = 0; i < 6; ++i)
        zero = sat16(zero + ((b[i] * std::int32_t{sat16(2 * std::int32_t{d[i]})}) >> 15));
    sz = zero;
    const std::int16_t pole = sat16(((a1 * std::int32_t{sat16(2 * std::int32_t{r1})}) >> 15) +
                                    ((a2 * std::int32_t{sat16(2 * std::int32_t{r2})}) >> 15));
    s = sat16(std::int32_t{pole} + sz);
}

}  // namespace band

std::size_t Encoder::encode_into(std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
    const std::size_t pairs = std::min(out.size(), samples.size() / 2);
    for (std::size_t n = 0; n < pairs; ++n) {
        std::copy(x_.begin() + 2, x_.end(), x_.begin());
        x_[22] = samples[2 * n];
        x_[23] = samples[2 * n + 1];
        std::int32_t even = 0;  // taps at even positions
        std::int32_t odd = 0;
        for (std::size_t i = 0; i < 12; ++i) {
            even += x_[2 * i] * taps.even[i];
            odd += x_[2 * i + 1] * taps.odd[i];
        }
        const std::int16_t xl = band_limit((odd + even) >> transmit_shift);
        const std::int16_t xh = band_limit((odd - even) >> transmit_shift);
        const std::uint8_t il = lower_.encode(xl);
        const std::uint8_t ih = higher_.encode(xh);
        out[n] = static_cast<std::uint8_t>(ih << 6 | il);
    }
    return pairs;
}

std::size_t Decoder::decode_into(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) {
    const std::size_t bytes = std::min(payload.size(), out.size() / 2);
    for (std::size_t n = 0; n < bytes; ++n) {
        const std::uint8_t code = payload[n];
        const std::int16_t rl = lower_.decode(code & 0x3f, mode_);
        const std::int16_t rh = higher_.decode(code >> 6, mode_);
        std::copy(difference_.begin() + 1, difference_.end(), difference_.begin());
        std::copy(sum_.begin() + 1, sum_.end(), sum_.begin());
        difference_[11] = static_cast<std::int16_t>(rl - rh);
        sum_[11] = static_cast<std::int16_t>(rl + rh);
        std::int32_t first = 0;
        std::int32_t second = 0;
        for (std::size_t i = 0; i < 12; ++i) {
            first += difference_[i] * taps.odd[i];
            second += sum_[i] * taps.even[i];
        }
        out[2 * n] = sat16(first >> receive_shift);
        out[2 * n + 1] = sat16(second >> receive_shift);
    }
    return 2 * bytes;
}

}  // namespace kelvor::g722
