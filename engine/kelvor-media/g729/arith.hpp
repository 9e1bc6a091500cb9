#pragma once
// The 16- and 32-bit saturating operators G.729 is defined with. Every result
// must match them bit for bit, saturation included, or frames drift from what
// other G.729 implementations produce and read.
#include <cstdint>

namespace kelvor::g729::arith {

using W16 = std::int16_t;
using W32 = std::int32_t;

inline constexpr W16 max_16 = 32767;
inline constexpr W16 min_16 = -32768;
inline constexpr W32 max_32 = 2147483647;
inline constexpr W32 min_32 = -2147483647 - 1;

constexpr W16 saturate(W32 v) { return v > max_16 ? max_16 : v < min_16 ? min_16 : static_cast<W16>(v); }
constexpr W32 saturate(std::int64_t v) {
    return v > max_32 ? max_32 : v < min_32 ? min_32 : static_cast<W32>(v);
}

constexpr W16 add(W16 a, W16 b) { return saturate(W32{a} + b); }
constexpr W16 sub(W16 a, W16 b) { return saturate(W32{a} - b); }
constexpr W16 abs_s(W16 a) { return a == min_16 ? max_16 : static_cast<W16>(a < 0 ? -a : a); }
constexpr W16 negate(W16 a) { return a == min_16 ? max_16 : static_cast<W16>(-a); }
constexpr W16 high(W32 v) { return static_cast<W16>(v >> 16); }
constexpr W16 low(W32 v) { return static_cast<W16>(v); }
constexpr W32 deposit_h(W16 a) { return static_cast<W32>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(a)) << 16); }

constexpr W16 mult(W16 a, W16 b) { return saturate((W32{a} * b) >> 15); }
constexpr W16 mult_r(W16 a, W16 b) { return saturate((W32{a} * b + 0x4000) >> 15); }

constexpr W16 shr(W16 a, W16 n);
constexpr W16 shl(W16 a, W16 n) {
    if (n < 0) return shr(a, static_cast<W16>(-n));
    if (n > 15) return a == 0 ? 0 : (a > 0 ? max_16 : min_16);
    return saturate(W32{a} * (W32{1} << n));
}
constexpr W16 shr(W16 a, W16 n) {
    if (n < 0) return shl(a, static_cast<W16>(-n));
    if (n >= 15) return a < 0 ? -1 : 0;
    return static_cast<W16>(a >> n);
}
constexpr W16 shr_r(W16 a, W16 n) {
    if (n > 15) return 0;
    W16 out = shr(a, n);
    if (n > 0 && (a & (1 << (n - 1))) != 0) ++out;
    return out;
}
constexpr W16 norm_s(W16 a) {
    if (a == 0) return 0;
    if (a == -1) return 15;
    W32 v = a < 0 ? ~W32{a} : W32{a};
    W16 n = 0;
    while (v < 0x4000) {
        v <<= 1;
        ++n;
    }
    return n;
}

constexpr W32 l_add(W32 a, W32 b) { return saturate(std::int64_t{a} + b); }
constexpr W32 l_sub(W32 a, W32 b) { return saturate(std::int64_t{a} - b); }
constexpr W32 l_mult(W16 a, W16 b) {
    const W32 p = W32{a} * b;
    return p == 0x40000000 ? max_32 : p * 2;
}
constexpr W32 l_mac(W32 acc, W16 a, W16 b) { return l_add(acc, l_mult(a, b)); }
constexpr W32 l_msu(W32 acc, W16 a, W16 b) { return l_sub(acc, l_mult(a, b)); }
constexpr W32 l_negate(W32 v) { return v == min_32 ? max_32 : -v; }
constexpr W32 l_abs(W32 v) { return v == min_32 ? max_32 : (v < 0 ? -v : v); }

constexpr W32 l_shr(W32 v, W16 n);
constexpr W32 l_shl(W32 v, W16 n) {
    if (n <= 0) return l_shr(v, static_cast<W16>(-n));
    if (n > 31) return v == 0 ? 0 : (v > 0 ? max_32 : min_32);
    return saturate(std::int64_t{v} * (std::int64_t{1} << n));
}
constexpr W32 l_shr(W32 v, W16 n) {
    if (n < 0) return l_shl(v, static_cast<W16>(-n));
    if (n >= 31) return v < 0 ? -1 : 0;
    return v >> n;
}
constexpr W32 l_shr_r(W32 v, W16 n) {
    if (n > 31) return 0;
    W32 out = l_shr(v, n);
    if (n > 0 && (v & (W32{1} << (n - 1))) != 0) ++out;
    return out;
}
constexpr W16 round_h(W32 v) { return high(l_add(v, 0x8000)); }
constexpr W16 mac_r(W32 acc, W16 a, W16 b) { return round_h(l_mac(acc, a, b)); }
constexpr W16 norm_l(W32 v) {
    if (v == 0) return 0;
    if (v == -1) return 31;
    std::int64_t x = v < 0 ? ~std::int64_t{v} : std::int64_t{v};
    W16 n = 0;
    while (x < 0x40000000) {
        x <<= 1;
        ++n;
    }
    return n;
}

// The same operators, also reporting saturation: the standard consults its
// overflow flag after some loops (synthesis, energies) and redoes the work
// scaled down when it was raised.
constexpr W16 add(W16 a, W16 b, bool& overflow) {
    const W32 s = W32{a} + b;
    if (s > max_16 || s < min_16) overflow = true;
    return saturate(s);
}
constexpr W16 sub(W16 a, W16 b, bool& overflow) {
    const W32 s = W32{a} - b;
    if (s > max_16 || s < min_16) overflow = true;
    return saturate(s);
}
constexpr W32 l_add(W32 a, W32 b, bool& overflow) {
    const std::int64_t s = std::int64_t{a} + b;
    if (s > max_32 || s < min_32) overflow = true;
    return saturate(s);
}
constexpr W32 l_mult(W16 a, W16 b, bool& overflow) {
    const W32 p = W32{a} * b;
    if (p == 0x40000000) {
        overflow = true;
        return max_32;
    }
    return p * 2;
}
constexpr W32 l_mac(W32 acc, W16 a, W16 b, bool& overflow) { return l_add(acc, l_mult(a, b, overflow), overflow); }
constexpr W32 l_msu(W32 acc, W16 a, W16 b, bool& overflow) {
    const W32 p = l_mult(a, b, overflow);
    const std::int64_t s = std::int64_t{acc} - p;
    if (s > max_32 || s < min_32) overflow = true;
    return saturate(s);
}
constexpr W32 l_shl(W32 v, W16 n, bool& overflow) {
    if (n <= 0) return l_shr(v, static_cast<W16>(-n));
    const W32 r = l_shl(v, n);
    if (v != 0 && (n > 31 || std::int64_t{v} * (std::int64_t{1} << n) != r)) overflow = true;
    return r;
}

// acc + sum of 2 * x[i] * y[i] over every step-th i < n, with the
// multiply-accumulate's saturation. When the operands are too small for any
// partial sum to leave 32 bits, plain integer arithmetic gives the same result.
inline W32 mac_dot(W32 acc, const W16* x, const W16* y, int n, int step = 1) {
    int mx = 0;
    int my = 0;
    for (int i = 0; i < n; i += step) {
        const int ax = x[i] < 0 ? -x[i] : x[i];
        const int ay = y[i] < 0 ? -y[i] : y[i];
        mx = ax > mx ? ax : mx;
        my = ay > my ? ay : my;
    }
    const std::int64_t terms = (n + step - 1) / step;
    const std::int64_t start = acc < 0 ? -std::int64_t{acc} : acc;
    if (std::int64_t{mx} * my * 2 * terms + start <= max_32) {
        W32 s = 0;
        for (int i = 0; i < n; i += step) s += W32{x[i]} * y[i];
        return acc + 2 * s;
    }
    for (int i = 0; i < n; i += step) acc = l_mac(acc, x[i], y[i]);
    return acc;
}

// acc + sum of 2 * x[i]^2: every term is positive, so saturating at the end
// gives what saturating at each step gives.
inline W32 mac_squares(W32 acc, const W16* x, int n, int step = 1) {
    std::int64_t s = acc;
    for (int i = 0; i < n; i += step) s += 2 * (std::int64_t{x[i]} * x[i]);
    return saturate(s);
}

// The 32-bit left shift (right for negative counts) with its saturation reported.
struct Shifted {
    W32 value;
    bool saturated;
};
constexpr Shifted long_shift_left_checked(W32 v, W16 n) {
    bool saturated = false;
    const W32 r = l_shl(v, n, saturated);
    return {r, saturated};
}

// The 15-bit fractional division: num <= den, both positive; equal operands give
// 32767. Operands outside that domain give 0 instead of stopping.
constexpr W16 divide(W16 num, W16 den) {
    if (num < 0 || den <= 0 || num > den) return 0;
    if (num == 0) return 0;
    if (num == den) return max_16;
    W32 n = num;
    const W32 d = den;
    W16 out = 0;
    for (int i = 0; i < 15; ++i) {
        out = static_cast<W16>(out << 1);
        n <<= 1;
        if (n >= d) {
            n -= d;
            out = static_cast<W16>(out + 1);
        }
    }
    return out;
}

// A 32-bit value as hi and lo halves (value = hi << 16 + lo << 1), the
// double-precision form the standard computes filters and gains in.
struct Split {
    W16 hi = 0;
    W16 lo = 0;

    static constexpr Split of(W32 v) {
        const W16 h = high(v);
        return {h, low(l_msu(l_shr(v, 1), h, 16384))};
    }
    constexpr W32 value() const { return l_mac(deposit_h(hi), lo, 1); }
    constexpr W32 times(W16 n) const { return l_mac(l_mult(hi, n), mult(lo, n), 1); }
    constexpr W32 times(Split o) const {
        W32 v = l_mult(hi, o.hi);
        v = l_mac(v, mult(hi, o.lo), 1);
        return l_mac(v, mult(lo, o.hi), 1);
    }
};

// num / den in Q31 for 0 < num < den, den normalised (the standard's Div_32).
W32 divide_32(W32 num, Split den);
// log2 of a positive value as exponent and Q15 fraction (Log2).
void log2(W32 v, W16& exponent, W16& fraction);
// 2^(exponent + fraction) (Pow2).
W32 pow2(W16 exponent, W16 fraction);
// 1 / sqrt(v) in Q30 (Inv_sqrt).
W32 inverse_sqrt(W32 v);

}  // namespace kelvor::g729::arith
