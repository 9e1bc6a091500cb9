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
    std::array<std::int16_t, 12> even{};  // h(0), h(2), ... h(22)
    std::array<std::int16_t, 12> odd{};   // h(1), h(3), ... h(23)
};
constexpr Taps make_taps() {
    Taps taps;
    for (std::size_t i = 0; i < 12; ++i) {
        taps.even[i] = static_cast<std::int16_t>(t::coef_qmf[2 * i] / 2);
        taps.odd[i] = static_cast<std::int16_t>(t::coef_qmf[2 * i + 1] / 2);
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

// Appends a sample to a twice-stored ring of 12 whose write position is `at`.
inline void push(std::array<std::int16_t, 24>& ring, std::size_t at, std::int16_t v) {
    ring[at] = v;
    ring[at + 12] = v;
}

// The 12 samples oldest to newest, dotted with 12 taps.
inline std::int32_t dot(const std::int16_t* window, const std::array<std::int16_t, 12>& taps) {
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < 12; ++i) sum += std::int32_t{window[i]} * taps[i];
    return sum;
}

// The lower-band interval of a difference magnitude: the first i from 1 to
// 29 whose decision level (q6[i] × 8 × det) >> 15 the magnitude is below, or
// 30. The levels rise with i, so this is the number of levels at or under
// the magnitude among q6[0] = 0, q6[1..29] and q6[30] (twice), capped at 30:
// a count with no branch, over 32 16-bit lanes. Each level is computed as
// ((q6 << 4) × det) >> 16, the same number: q6 << 4 is at most 51200 and det
// at most 16384.
constexpr std::array<std::uint16_t, 32> q6_row = [] {
    std::array<std::uint16_t, 32> row{};
    for (std::size_t k = 0; k < 31; ++k) row[k] = static_cast<std::uint16_t>(t::q6[k] << 4);
    row[31] = row[30];
    return row;
}();
static_assert(t::q6[0] == 0 && t::q6[30] << 4 <= 65535);

inline int lower_interval(std::int32_t magnitude, std::int32_t det) {
    const auto m = static_cast<std::uint16_t>(magnitude);
    const auto scale = static_cast<std::uint16_t>(det);
    std::uint16_t count = 0;  // q6[0] = 0 always counts: the 1 of "one more"
    for (std::size_t k = 0; k < 32; ++k)
        count += m >= static_cast<std::uint16_t>((std::uint32_t{q6_row[k]} * scale) >> 16);
    return std::min<int>(count, 30);
}

// Tables folded once from the standard's: the scale-factor weight by code
// (lower band by the code's top four bits) and det = 4 × (inverse log + 1),
// which never exceeds 16384.
constexpr std::array<std::int16_t, 16> lower_weight = [] {
    std::array<std::int16_t, 16> w{};
    for (std::size_t c = 0; c < 16; ++c) w[c] = t::wl[t::rl42[c]];
    return w;
}();
constexpr std::array<std::int16_t, 4> higher_weight = [] {
    std::array<std::int16_t, 4> w{};
    for (std::size_t c = 0; c < 4; ++c) w[c] = t::wh[t::rh2[c]];
    return w;
}();
constexpr std::array<std::int16_t, std::size(t::ila)> det_by_index = [] {
    std::array<std::int16_t, std::size(t::ila)> d{};
    for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<std::int16_t>((t::ila[k] + 1) << 2);
    return d;
}();
static_assert(det_by_index[64] == 32 && det_by_index[0] == 8);

// The band steps, written once per band so the per-sample work has no band
// test in it, and inlined into the frame loops.
template <bool Higher>
[[gnu::always_inline]] inline void adapt_band(band::Band& band, std::uint8_t code, std::int16_t dq) {
    // Logarithmic scale factor and its inverse logarithm.
    if constexpr (!Higher) {
        const std::int32_t n = ((band.nb * 127) >> 7) + lower_weight[(code >> 2) & 0x0f];
        band.nb = static_cast<std::int16_t>(std::clamp<std::int32_t>(n, 0, 18432));
        band.det = det_by_index[(band.nb >> 6) + 64];
    } else {
        const std::int32_t n = ((band.nb * 127) >> 7) + higher_weight[code & 0x03];
        band.nb = static_cast<std::int16_t>(std::clamp<std::int32_t>(n, 0, 22528));
        band.det = det_by_index[band.nb >> 6];
    }

    const std::int16_t r = sat16(std::int32_t{band.s} + dq);
    const std::int16_t p = sat16(std::int32_t{band.sz} + dq);

    // Zero predictor.
    const std::int32_t step = dq == 0 ? 0 : 128;
    for (std::size_t i = 0; i < 6; ++i)
        band.b[i] = sat16((same_sign(dq, band.d[i]) ? step : -step) + ((band.b[i] * 255) >> 8));

    // Pole predictor: a2 from the old a1, then a1 bounded by the new a2.
    std::int32_t wd = sat16(std::int32_t{band.a1} * 4);
    wd = same_sign(p, band.p1) ? -wd : wd;
    wd = std::min<std::int32_t>(wd, 32767);
    std::int32_t new_a2 = (wd >> 7) + (same_sign(p, band.p2) ? 128 : -128) + ((band.a2 * 127) >> 7);
    new_a2 = std::clamp<std::int32_t>(new_a2, -12288, 12288);
    std::int32_t new_a1 = sat16((same_sign(p, band.p1) ? 192 : -192) + ((band.a1 * 255) >> 8));
    const std::int32_t bound = sat16(15360 - new_a2);
    new_a1 = std::clamp(new_a1, -bound, bound);
    band.a1 = static_cast<std::int16_t>(new_a1);
    band.a2 = static_cast<std::int16_t>(new_a2);

    // Histories, then the next estimate.
    band.d[5] = band.d[4];
    band.d[4] = band.d[3];
    band.d[3] = band.d[2];
    band.d[2] = band.d[1];
    band.d[1] = band.d[0];
    band.d[0] = dq;
    band.r2 = band.r1;
    band.r1 = r;
    band.p2 = band.p1;
    band.p1 = p;

    // The zero part saturates after every term, from b6 × d(n-6) down to
    // b1 × d(n-1). That matters only when a partial sum can leave 16 bits,
    // which the sum of the terms' magnitudes bounds; otherwise one plain sum
    // is the same and much cheaper.
    const auto term = [&band](std::size_t i) {
        return (band.b[i] * std::int32_t{sat16(2 * std::int32_t{band.d[i]})}) >> 15;
    };
    std::int32_t total = 0;
    std::int32_t magnitude = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        const std::int32_t v = term(i);
        total += v;
        magnitude += v < 0 ? -v : v;
    }
    std::int16_t zero = static_cast<std::int16_t>(total);
    if (magnitude > 32767) [[unlikely]] {
        zero = 0;
        for (std::size_t i = 6; i-- > 0;) zero = sat16(zero + term(i));
    }
    band.sz = zero;
    const std::int16_t pole = sat16(((band.a1 * std::int32_t{sat16(2 * std::int32_t{band.r1})}) >> 15) +
                                    ((band.a2 * std::int32_t{sat16(2 * std::int32_t{band.r2})}) >> 15));
    band.s = sat16(std::int32_t{pole} + band.sz);
}

template <bool Higher>
[[gnu::always_inline]] inline std::uint8_t encode_sample(band::Band& band, std::int16_t x) {
    const std::int16_t e = sat16(std::int32_t{x} - band.s);
    const std::int32_t magnitude = e >= 0 ? e : ~std::int32_t{e};
    std::uint8_t code;
    std::int16_t dq;
    if constexpr (!Higher) {
        const int i = lower_interval(magnitude, band.det);
        code = static_cast<std::uint8_t>(e < 0 ? t::iln[i] : t::ilp[i]);
        dq = static_cast<std::int16_t>((band.det * t::qm4[code >> 2]) >> 15);
    } else {
        const int i = magnitude >= ((4512 * band.det) >> 15) ? 2 : 1;
        code = static_cast<std::uint8_t>(e < 0 ? t::ihn[i] : t::ihp[i]);
        dq = static_cast<std::int16_t>((band.det * t::qm2[code]) >> 15);
    }
    adapt_band<Higher>(band, code, dq);
    return code;
}

template <bool Higher, std::uint8_t Mode>
[[gnu::always_inline]] inline std::int16_t decode_sample(band::Band& band, std::uint8_t code) {
    std::int32_t out;
    std::int16_t dq;
    if constexpr (!Higher) {
        code &= 0x3f;
        std::int32_t level;
        if constexpr (Mode == 1)
            level = t::qm6[code];
        else if constexpr (Mode == 2)
            level = t::qm5[code >> 1];
        else
            level = t::qm4[code >> 2];
        out = (band.det * level) >> 15;
        dq = static_cast<std::int16_t>((band.det * t::qm4[code >> 2]) >> 15);
    } else {
        code &= 0x03;
        dq = static_cast<std::int16_t>((band.det * t::qm2[code]) >> 15);
        out = dq;
    }
    const std::int16_t sample = band_limit(std::int32_t{band.s} + out);
    adapt_band<Higher>(band, code, dq);
    return sample;
}

}  // namespace

namespace band {

std::uint8_t Band::encode(std::int16_t x) { return higher ? encode_sample<true>(*this, x) : encode_sample<false>(*this, x); }

std::int16_t Band::decode(std::uint8_t code, std::uint8_t mode) {
    if (higher) return decode_sample<true, 1>(*this, code);
    switch (mode) {
        case 1: return decode_sample<false, 1>(*this, code);
        case 2: return decode_sample<false, 2>(*this, code);
        default: return decode_sample<false, 3>(*this, code);
    }
}

void Band::adapt(std::uint8_t code, std::int16_t dq) {
    if (higher)
        adapt_band<true>(*this, code, dq);
    else
        adapt_band<false>(*this, code, dq);
}

}  // namespace band

std::size_t Encoder::encode_into(std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
    const std::size_t pairs = std::min(out.size(), samples.size() / 2);
    for (std::size_t n = 0; n < pairs; ++n) {
        push(first_, at_, samples[2 * n]);
        push(second_, at_, samples[2 * n + 1]);
        at_ = at_ == 11 ? 0 : at_ + 1;
        const std::int32_t even = dot(&first_[at_], taps.even);  // taps at even positions
        const std::int32_t odd = dot(&second_[at_], taps.odd);
        const std::int16_t xl = band_limit((odd + even) >> transmit_shift);
        const std::int16_t xh = band_limit((odd - even) >> transmit_shift);
        const std::uint8_t il = encode_sample<false>(lower_, xl);
        const std::uint8_t ih = encode_sample<true>(higher_, xh);
        out[n] = static_cast<std::uint8_t>(ih << 6 | il);
    }
    return pairs;
}

template <std::uint8_t Mode>
std::size_t Decoder::decode_frames(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) {
    const std::size_t bytes = std::min(payload.size(), out.size() / 2);
    // Local copies: the output stores cannot then alias the band state.
    band::Band lower = lower_;
    band::Band higher = higher_;
    for (std::size_t n = 0; n < bytes; ++n) {
        const std::uint8_t code = payload[n];
        const std::int16_t rl = decode_sample<false, Mode>(lower, code & 0x3f);
        const std::int16_t rh = decode_sample<true, Mode>(higher, code >> 6);
        push(difference_, at_, static_cast<std::int16_t>(rl - rh));
        push(sum_, at_, static_cast<std::int16_t>(rl + rh));
        at_ = at_ == 11 ? 0 : at_ + 1;
        const std::int32_t first = dot(&difference_[at_], taps.odd);
        const std::int32_t second = dot(&sum_[at_], taps.even);
        out[2 * n] = sat16(first >> receive_shift);
        out[2 * n + 1] = sat16(second >> receive_shift);
    }
    lower_ = lower;
    higher_ = higher;
    return 2 * bytes;
}

std::size_t Decoder::decode_into(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) {
    switch (mode_) {
        case 1: return decode_frames<1>(payload, out);
        case 2: return decode_frames<2>(payload, out);
        default: return decode_frames<3>(payload, out);
    }
}

}  // namespace kelvor::g722
