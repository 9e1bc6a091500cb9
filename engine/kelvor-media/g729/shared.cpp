/*
 * Turns G.729 parameters into filters, gains and excitation using saturating 16-bit and 32-bit
 * arithmetic. Spectral codes become line spectral frequencies, then cosines, then prediction
 * coefficients for the synthesis and residual filters. Excitation comes from an interpolated
 * repeat of past samples or, for silence, from seeded noise that runs through the same
 * interpolator. The spectral and gain predictors each keep a history of four entries that is read
 * before the new entry is pushed, so frames and sub-frames must be processed in order. Filter
 * memory and the random seed belong to the caller and are updated through its arguments.
 */
#include "kelvor-media/g729/shared.hpp"

#include <algorithm>
#include <cstdlib>

#include "kelvor-media/g729/tables.hpp"

namespace kelvor::g729 {

using namespace arith;
namespace t = tables;

// l_mult doubles its product and the shift by one undoes that. Keeping the low 16 bits makes the
// sequence wrap instead of saturate: 11111 is followed by 10260.
W16 random(W16& seed) {
    seed = low(l_add(l_shr(l_mult(seed, 31821), 1), 13849));
    return seed;
}

namespace lsp {

namespace {
// Limits and gaps are Q13 radians: 40 is about 0.005, 25681 about 3.135 (just below pi) and 321
// about 0.039.
constexpr W16 l_limit = 40;
constexpr W16 m_limit = 25681;
constexpr W16 gap1 = 10;
constexpr W16 gap2 = 5;
constexpr W16 gap3 = 321;
}  // namespace

Quantizer::Quantizer() {
    for (auto& row : memory) std::copy_n(t::freq_prev_reset, order, row);
}

// A Q13 value times a Q15 weight, doubled by l_mult, leaves Q13 in the high half. The memory is
// only read here; callers push the new error themselves.
void Quantizer::compose(const W16* error, W16* lsf, const W16 (*fg)[order], const W16* fg_sum) const {
    for (int j = 0; j < order; ++j) {
        W32 acc = l_mult(error[j], fg_sum[j]);
        for (int k = 0; k < predictor_order; ++k) acc = l_mac(acc, memory[k][j], fg[k][j]);
        lsf[j] = high(acc);
    }
}

void Quantizer::extract(const W16* lsf, W16* error, const W16 (*fg)[order], const W16* fg_sum_inv) const {
    for (int j = 0; j < order; ++j) {
        W32 acc = deposit_h(lsf[j]);
        for (int k = 0; k < predictor_order; ++k) acc = l_msu(acc, memory[k][j], fg[k][j]);
        const W16 tmp = high(acc);
        // fg_sum_inv acts as a Q12 reciprocal: the doubling, the shift by 3 and the high half
        // together divide the product by 4096, so an entry of 8192 doubles tmp.
        acc = l_mult(tmp, fg_sum_inv[j]);
        error[j] = high(l_shl(acc, 3));
    }
}

void Quantizer::shift_in(const W16* error) {
    // Rows move from the oldest end, so each one is copied before it is overwritten.
    for (int k = predictor_order - 1; k > 0; --k) std::copy_n(memory[k - 1], order, memory[k]);
    std::copy_n(error, order, memory[0]);
}

void Quantizer::decode(W16 mode, W16 first, W16 second_low, W16 second_high, W16* lsf) {
    W16 buf[order];
    for (int j = 0; j < order / 2; ++j) buf[j] = add(t::lspcb1[first][j], t::lspcb2[second_low][j]);
    for (int j = order / 2; j < order; ++j) buf[j] = add(t::lspcb1[first][j], t::lspcb2[second_high][j]);
    // Correcting a pair lowers its left value, which can narrow the pair before it; the second
    // pass, with a smaller gap, evens out what the first disturbed.
    space(buf, gap1, 1, order);
    space(buf, gap2, 1, order);
    compose(buf, lsf, t::fg[mode], t::fg_sum[mode]);
    // This must follow compose, which predicts from the old rows. It stores the error rather than
    // lsf, so the limits stabilise applies do not enter later predictions.
    shift_in(buf);
    stabilise(lsf);
}

void Quantizer::decode_sid(W16 mode, W16 first, W16 second, W16* lsp) {
    W16 buf[order];
    std::copy_n(t::lspcb1[t::PtrTab_1[first]], order, buf);
    for (int i = 0; i < order / 2; ++i) buf[i] = add(buf[i], t::lspcb2[t::PtrTab_2[0][second]][i]);
    for (int i = order / 2; i < order; ++i) buf[i] = add(buf[i], t::lspcb2[t::PtrTab_2[1][second]][i]);
    // Same idea as space with a gap of 10, but the sum is formed in 32 bits and its high half is
    // half the shortfall. Neighbours 1000 and 1004 give k = 3 and become 997 and 1007.
    for (int j = 1; j < order; ++j) {
        W32 acc = l_mult(buf[j - 1], 16384);
        acc = l_mac(acc, buf[j], -16384);
        acc = l_mac(acc, 10, 16384);
        const W16 k = high(acc);
        if (k > 0) {
            buf[j - 1] = sub(buf[j - 1], k);
            buf[j] = add(buf[j], k);
        }
    }
    W16 lsf[order];
    compose(buf, lsf, t::noise_fg[mode], t::noise_fg_sum[mode]);
    shift_in(buf);
    stabilise(lsf);
    to_cosines(lsf, lsp);
}

void Quantizer::unpredict_with(const W16* lsf, W16 mode) {
    W16 buf[order];
    // The error depends on the rows present before the push, so extraction has to come first. The
    // speech predictor tables are used here, not the noise ones.
    extract(lsf, buf, t::fg[mode], t::fg_sum_inv[mode]);
    shift_in(buf);
}

void to_cosines(const W16* lsf, W16* lsp) {
    for (int i = 0; i < order; ++i) {
        // 20861 is 2/pi in Q15, so pi maps to 16384: the upper bits pick one of 64 table segments
        // and the low 8 bits the position inside it.
        const W16 freq = mult(lsf[i], 20861);
        W16 ind = shr(freq, 8);
        const W16 offset = static_cast<W16>(freq & 0x00ff);
        // A frequency of exactly pi would give segment 64, one past the last.
        if (ind > 63) ind = 63;
        const W32 v = l_mult(t::slope_cos[ind], offset);
        lsp[i] = add(t::table2[ind], low(l_shr(v, 13)));
    }
}

void to_frequencies(const W16* lsp, W16* lsf) {
    // The search index is not reset between coefficients. Going from the last cosine to the first,
    // values rise and the index only has to fall, which relies on lsp being in descending order.
    W16 ind = 63;
    for (int i = order - 1; i >= 0; --i) {
        while (t::table2[ind] < lsp[i]) {
            ind = sub(ind, 1);
            // Stopping at 0 keeps the loop from reading before the table.
            if (ind <= 0) break;
        }
        const W16 offset = sub(lsp[i], t::table2[ind]);
        const W32 v = l_mult(t::slope_acos[ind], offset);
        const W16 freq = add(shl(ind, 9), low(l_shr(v, 12)));
        // Here 32768 would stand for pi, at 512 per segment, and 25736 is pi in Q13. Segment 32
        // with no offset gives 16384, hence 12868, which is pi/2.
        lsf[i] = mult(freq, 25736);
    }
}

void polynomial(const W16* lsp, W32* f) {
    // Coefficients are Q24, so f[0] is 1.0 (2^24) and f[1] is minus twice the first cosine. Each
    // later round multiplies by 1 - 2x z^-1 + z^-2.
    f[0] = l_mult(4096, 2048);
    f[1] = l_msu(0, lsp[0], 512);
    for (int i = 2; i <= 5; ++i) {
        const W16 x = lsp[2 * (i - 1)];
        // The product so far is symmetric, so its next coefficient equals the one two places back;
        // that is why six values are enough.
        f[i] = f[i - 2];
        // Running j downwards keeps f[j - 1] and f[j - 2] at their values from the previous round.
        // f[1] is updated last because j = 2 still needs the old one.
        for (int j = i; j > 1; --j) {
            const W32 v = l_shl(Split::of(f[j - 1]).times(x), 1);
            f[j] = l_add(f[j], f[j - 2]);
            f[j] = l_sub(f[j], v);
        }
        f[1] = l_msu(f[1], x, 512);
    }
}

void to_coefficients(const W16* lsp, W16* a) {
    W32 f1[6];
    W32 f2[6];
    polynomial(lsp, f1);
    polynomial(lsp + 1, f2);
    // Multiplies f1 by 1 + z^-1 and f2 by 1 - z^-1 in place, from the top so that each step reads
    // an unmodified lower neighbour.
    for (int i = 5; i > 0; --i) {
        f1[i] = l_add(f1[i], f1[i - 1]);
        f2[i] = l_sub(f2[i], f2[i - 1]);
    }
    a[0] = 4096;
    // f1 is now symmetric and f2 antisymmetric, so their sum gives a[i] and their difference a[11
    // - i]. The shift of 13 is 12 for Q24 to Q12 plus one for halving.
    for (int i = 1, j = 10; i <= 5; ++i, --j) {
        a[i] = low(l_shr_r(l_add(f1[i], f2[i]), 13));
        a[j] = low(l_shr_r(l_sub(f1[i], f2[i]), 13));
    }
}

// Each side moves by half the shortfall, rounded down. With a gap of 10, the pair 1000, 1005
// becomes 998, 1007, one short because the shortfall was odd. from must be at least 1, as buf[j -
// 1] is read.
void space(W16* buf, W16 gap, int from, int to) {
    for (int j = from; j < to; ++j) {
        const W16 diff = sub(buf[j - 1], buf[j]);
        const W16 tmp = shr(add(diff, gap), 1);
        if (tmp > 0) {
            buf[j - 1] = sub(buf[j - 1], tmp);
            buf[j] = add(buf[j], tmp);
        }
    }
}

void stabilise(W16* buf) {
    // One pass of neighbour swaps, not a full sort; the spacing pass below then raises any value
    // still too low. Differences are taken in 32 bits so they cannot wrap.
    for (int j = 0; j < order - 1; ++j) {
        if (W32{buf[j + 1]} - buf[j] < 0) std::swap(buf[j], buf[j + 1]);
    }
    if (buf[0] < l_limit) buf[0] = l_limit;
    for (int j = 0; j < order - 1; ++j) {
        if (W32{buf[j + 1]} - buf[j] < gap3) buf[j + 1] = add(buf[j], gap3);
    }
    // The cap comes last and so takes precedence over spacing: after 25500, the last value is
    // raised to at least 25821 and then cut to 25681.
    if (buf[order - 1] > m_limit) buf[order - 1] = m_limit;
}

void interpolate(const W16* old_lsp, const W16* new_lsp, W16* a_both) {
    W16 mid[order];
    // Each term is halved before adding, so the sum cannot overflow 16 bits.
    for (int i = 0; i < order; ++i) mid[i] = add(shr(new_lsp[i], 1), shr(old_lsp[i], 1));
    to_coefficients(mid, a_both);
    to_coefficients(new_lsp, a_both + coefficients);
}

}  // namespace lsp

namespace lpc {

namespace {
// Leaves out a[0], which callers account for separately, and widens before negating so that -32768
// has a valid magnitude.
W32 sum_abs(const W16* a) {
    W32 s = 0;
    for (int j = 1; j <= order; ++j) s += a[j] < 0 ? -W32{a[j]} : W32{a[j]};
    return s;
}
}  // namespace

bool synthesise(const W16* a, const W16* x, W16* y, int n, W16* mem, bool update) {
    // The last ten outputs ride along in registers, newest first: each output feeds
    // the next sample, and reading it back through memory costs the round trip of a
    // store on every sample. y may be x, so the outputs gather in `out` first.
    W32 p[order];
    for (int k = 0; k < order; ++k) p[k] = mem[order - 1 - k];
    W32 t[coefficients];
    for (int k = 0; k < coefficients; ++k) t[k] = a[k];
    // This buffer limits n to two sub-frames, 80 samples.
    W16 out[2 * subframe_samples];
    bool overflow = false;
    // When the terms' magnitudes sum to at most half the 32-bit limit no partial
    // sum can saturate, and plain integer sums give the same result. The quick
    // bound uses the taps' total and the largest sample the filter has seen; the
    // budget it leaves for the input's term changes only when that sample grows.
    const std::int64_t taps = sum_abs(a);
    const std::int64_t a0 = a[0] < 0 ? -W32{a[0]} : W32{a[0]};
    int seen = 0;
    for (int j = 0; j < order; ++j) seen = std::max(seen, std::abs(int{mem[j]}));
    // A large filter or loud history can make this negative; the input term never is, so such
    // samples take the slower branch.
    std::int64_t budget = max_32 / 2 - taps * seen;
    std::int64_t input_term[2 * subframe_samples];
    for (int i = 0; i < n; ++i) input_term[i] = std::abs(W32{x[i]}) * a0;
    for (int i = 0; i < n; ++i) {
        const W32 xi = x[i];
        W16 v;
        if (input_term[i] <= budget) {
            // Every product and partial sum stays within 2^30. The newest output's
            // term comes last, so the older terms are summed while it is computed.
            const W32 older = ((t[10] * p[9] + t[9] * p[8]) + (t[8] * p[7] + t[7] * p[6])) +
                              ((t[6] * p[5] + t[5] * p[4]) + (t[4] * p[3] + t[3] * p[2])) + t[2] * p[1];
            const W32 u = xi * t[0] - older - t[1] * p[0];
            // The standard scales 2u by 8 with saturation, adds 0x8000 with
            // saturation and keeps the high half: the same as rounding u at bit 12
            // and clamping, with saturation where 16u leaves [min_32, max_32 - 0x8000].
            overflow |= u > (max_32 - 0x8000) / 16 || u < min_32 / 16;
            v = static_cast<W16>(std::clamp<W32>((u + 2048) >> 12, min_16, max_16));
        } else {
            std::int64_t sum = 0;
            std::int64_t magnitude = std::abs(std::int64_t{xi} * t[0]);
            for (int k = 0; k < order; ++k) {
                const std::int64_t term = std::int64_t{t[k + 1]} * p[k];
                sum += term;
                magnitude += term < 0 ? -term : term;
            }
            std::int64_t s;
            // The exact magnitudes of this sample's terms may fit even when the quick bound did
            // not. Only if they do not fit are the saturating operations replayed one by one,
            // because then the point of clipping affects the result.
            if (magnitude <= max_32 / 2) {
                s = 2 * (std::int64_t{xi} * t[0] - sum);
            } else {
                W32 acc = l_mult(x[i], a[0], overflow);
                for (int k = 0; k < order; ++k) acc = l_msu(acc, a[k + 1], static_cast<W16>(p[k]), overflow);
                s = acc;
            }
            s *= 8;
            if (s > max_32 || s < min_32) {
                overflow = true;
                s = s > max_32 ? max_32 : min_32;
            }
            s += 0x8000;
            if (s > max_32) {
                overflow = true;
                s = max_32;
            }
            v = static_cast<W16>(s >> 16);
        }
        out[i] = v;
#pragma GCC unroll 10
        // Ages the outputs from the oldest end, leaving p[0] free for the newest.
        for (int k = order - 1; k > 0; --k) p[k] = p[k - 1];
        p[0] = v;
        if (std::abs(int{v}) > seen) {
            seen = std::abs(int{v});
            budget = max_32 / 2 - taps * seen;
        }
    }
    std::copy_n(out, n, y);
    // Needs n of at least 10. Without update the memory stays as it was, so the same stretch can
    // be filtered again from the same state.
    if (update) std::copy_n(y + n - order, order, mem);
    return overflow;
}

void residual(const W16* a, const W16* x, W16* y, int n) {
    int mx = 0;
    // The scan starts ten samples back because the first outputs read that history.
    for (int i = -order; i < n; ++i) mx = std::max(mx, x[i] < 0 ? -int{x[i]} : int{x[i]});
    const std::int64_t a0 = a[0] < 0 ? -W32{a[0]} : W32{a[0]};
    if (2 * std::int64_t{mx} * (a0 + sum_abs(a)) <= max_32) {
        W16 reversed[coefficients];
        // Reversing the taps lets each output be a forward sum over x[i - 10] to x[i], with a[0]
        // meeting x[i]. Later outputs still read earlier inputs, so y must not overlap x.
        for (int k = 0; k < coefficients; ++k) reversed[k] = a[order - k];
        for (int i = 0; i < n; ++i) {
            const W16* w = x + i - order;
            W32 v = 0;
            for (int k = 0; k < coefficients; ++k) v += W32{w[k]} * reversed[k];
            // round_h(l_shl(2v, 3)) in one step, as in synthesise.
            y[i] = static_cast<W16>(std::clamp<W32>((v + 2048) >> 12, min_16, max_16));
        }
        return;
    }
    for (int i = 0; i < n; ++i) {
        W32 s = l_mult(x[i], a[0]);
        for (int j = 1; j <= order; ++j) s = l_mac(s, a[j], x[i - j]);
        y[i] = round_h(l_shl(s, 3));
    }
}

// Coefficient i is scaled by gamma to the power i, with the power rounded at each step. For gamma
// 24576 (0.75) the second factor is 18432 (0.5625). The last tap sits outside the loop, as no
// further power is needed.
void weight(const W16* a, W16 gamma, W16* out) {
    out[0] = a[0];
    W16 fac = gamma;
    for (int i = 1; i < order; ++i) {
        out[i] = round_h(l_mult(a[i], fac));
        fac = round_h(l_mult(fac, gamma));
    }
    out[order] = round_h(l_mult(a[order], fac));
}

}  // namespace lpc

namespace pitch {

void interpolate(W16* exc, W16 t0, W16 frac, int n) {
    constexpr int up = 3;
    constexpr int taps = 10;
    const W16* x0 = exc - t0;
    frac = negate(frac);
    // Turns a negative fraction into a positive one measured from one sample earlier: a delay of
    // t0 + 1/3 starts at t0 + 1 samples back and moves forward 2/3.
    if (frac < 0) {
        frac = add(frac, up);
        --x0;
    }
    const W16* c1 = &t::inter_3l[frac];
    const W16* c2 = &t::inter_3l[up - frac];
    // While every sample the filter reads is small enough no partial sum can
    // saturate and plain integer sums give the same. Short delays read samples
    // written by this call, so the bound follows the outputs too.
    int mx = 0;
    // Covers every sample the filter can touch, from x0[-9] to x0[n + 9]. With a delay of 143 and
    // frac 1 the earliest is exc[-153], inside the 154 samples of history.
    for (int i = -(taps - 1); i < n + taps; ++i) mx = std::max(mx, x0[i] < 0 ? -int{x0[i]} : int{x0[i]});
    std::int64_t weight = 0;
    for (int k = 0; k < taps * up; k += up) weight += std::abs(int{c1[k]}) + std::abs(int{c2[k]});
    // Both halves of the filter as one forward run of taps over x0[j-9 .. j+10].
    W16 forward[2 * taps];
    for (int i = 0; i < taps; ++i) {
        forward[taps - 1 - i] = c1[i * up];
        forward[taps + i] = c2[i * up];
    }
    for (int j = 0; j < n; ++j) {
        const W16* x1 = x0 + j;
        const W16* x2 = x1 + 1;
        W32 s = 0;
        // Tested per sample, since an output written below can raise mx and move the remaining
        // samples to the saturating sum.
        if (2 * mx * weight <= max_32) {
            const W16* w = x1 - (taps - 1);
            for (int k = 0; k < 2 * taps; ++k) s += W32{w[k]} * forward[k];
            s *= 2;
        } else {
            for (int i = 0, k = 0; i < taps; ++i, k += up) {
                s = l_mac(s, x1[-i], c1[k]);
                s = l_mac(s, x2[i], c2[k]);
            }
        }
        exc[j] = round_h(s);
        mx = std::max(mx, exc[j] < 0 ? -int{exc[j]} : int{exc[j]});
    }
}

}  // namespace pitch

namespace gain {

// Forms a predicted level in decibels from the code vector's energy and the four past entries,
// then converts it to a power of two. Reads the memory without changing it.
void Gains::predict(const W16* code, W16& gcode0, W16& exp_gcode0) const {
    W32 v = 0;
    v = mac_squares(v, code, subframe_samples);
    W16 exp;
    W16 frac;
    log2(v, exp, frac);
    v = Split{exp, frac}.times(-24660);
    v = l_mac(v, 32588, 32);
    v = l_shl(v, 10);
    for (int i = 0; i < 4; ++i) v = l_mac(v, t::pred[i], past[i]);
    gcode0 = high(v);
    v = l_mult(gcode0, 5439);
    v = l_shr(v, 8);
    const Split s = Split::of(v);
    // Splitting off the whole exponent keeps the mantissa at full precision; the value is gcode0 *
    // 2^-exp_gcode0. A whole part of 5 with no fraction gives 16384 and 9, which is 32.
    gcode0 = low(pow2(14, s.lo));
    exp_gcode0 = sub(14, s.hi);
}

// Halving makes the Q13 sum Q12 so that it fits 16 bits, and the shift cancels the prediction's
// exponent to leave Q1. A sum of 8192 (1.0) with 16384 and 9 gives 64, which is 32.0.
W16 Gains::code_gain(W32 gbk12, W16 gcode0, W16 exp_gcode0) {
    const W16 tmp = low(l_shr(gbk12, 1));
    W32 acc = l_mult(tmp, gcode0);
    acc = l_shl(acc, add(negate(exp_gcode0), -12 - 1 + 1 + 16));
    return high(acc);
}

void Gains::update(W32 gbk12) {
    for (int i = 3; i > 0; --i) past[i] = past[i - 1];
    W16 exp;
    W16 frac;
    log2(gbk12, exp, frac);
    const W32 acc = Split{sub(exp, 13), frac}.value();
    // Subtracting 13 above removed the Q13 scale, so tmp is a base-2 logarithm in Q13 and the
    // stored entry is decibels in Q10. A sum of 16384 (2.0) stores 6165, about 6.02 dB.
    const W16 tmp = high(l_shl(acc, 13));
    past[0] = mult(tmp, 24660);
}

void Gains::erase() {
    W32 sum = 0;
    for (int i = 0; i < 4; ++i) sum = l_add(sum, past[i]);
    // The replacement is the mean minus 4 dB, floored at -14 dB, so repeated losses pull the
    // prediction down. Four zero entries yield -4096, and a second loss yields -5120.
    W16 average = sub(low(l_shr(sum, 2)), 4096);
    if (average < -14336) average = -14336;
    for (int i = 3; i > 0; --i) past[i] = past[i - 1];
    past[0] = average;
}

void Gains::decode(W16 index, const W16* code, W16& gain_pitch, W16& gain_code) {
    const W16 index1 = t::imap1[shr(index, 4)];
    const W16 index2 = t::imap2[index & 15];
    gain_pitch = add(t::gbk1[index1][0], t::gbk2[index2][0]);
    W16 gcode0;
    W16 exp_gcode0;
    // Prediction must use the history from before this sub-frame, so update comes after it.
    predict(code, gcode0, exp_gcode0);
    const W32 gbk12 = l_add(t::gbk1[index1][1], t::gbk2[index2][1]);
    gain_code = code_gain(gbk12, gcode0, exp_gcode0);
    update(gbk12);
}

}  // namespace gain

namespace sid {

namespace {
// Works on a base-2 logarithm in Q10, with sh removing the scaling of x. Low levels use 4 dB steps
// and higher ones 2 dB steps: e = 0 gives index 2 and 0 dB, e = 10240 gives index 13 and 30 dB.
W16 quantize_energy(W32 x, W16 sh, W16& enerq) {
    W16 exp;
    W16 frac;
    log2(x, exp, frac);
    W16 e = shl(sub(exp, sh), 10);
    e = add(e, mult_r(frac, 1024));
    if (sub(e, -2721) <= 0) {
        enerq = -12;
        return 0;
    }
    if (sub(e, 22111) > 0) {
        enerq = 66;
        return 31;
    }
    if (sub(e, 4762) <= 0) {
        e = add(e, 3401);
        W16 index = mult(e, 24);
        // Index 0 is kept for the -12 dB floor returned above, so small values are lifted to 1.
        if (index < 1) index = 1;
        enerq = sub(shl(index, 2), 8);
        return index;
    }
    e = sub(e, 340);
    W16 index = sub(shr(mult(e, 193), 2), 1);
    if (index < 6) index = 6;
    enerq = add(shl(index, 1), 4);
    return index;
}
}  // namespace

W16 quantize(const W16* ener, const W16* sh_ener, W16 nb_ener, W16& enerq) {
    W32 x;
    W16 sh1;
    // With a count of zero, sh_ener[0] is a left shift still to be applied. Otherwise it is
    // scaling already present, which is aligned here and removed later in the logarithm.
    if (nb_ener == 0) {
        W32 acc = l_shl(W32{ener[0]}, sh_ener[0]);
        x = Split::of(acc).times(t::fact[0]);
        sh1 = 0;
    } else {
        sh1 = sh_ener[0];
        for (int i = 1; i < nb_ener; ++i) {
            if (sh_ener[i] < sh1) sh1 = sh_ener[i];
        }
        sh1 = add(sh1, static_cast<W16>(16 - t::marg[nb_ener]));
        x = 0;
        for (int i = 0; i < nb_ener; ++i) {
            const W16 shift = sub(sh1, sh_ener[i]);
            x = l_add(x, l_shl(W32{ener[i]}, shift));
        }
        x = Split::of(x).times(t::fact[nb_ener]);
    }
    return quantize_energy(x, sh1, enerq);
}

}  // namespace sid

namespace comfort {

namespace {

// Summing twelve uniform draws approximates a bell curve. Every call advances the seed twelve
// times, so changing the number or order of draws alters all later noise.
W16 gauss(W16& seed) {
    W32 acc = 0;
    for (int i = 0; i < 12; ++i) acc = l_add(acc, W32{random(seed)});
    return low(l_shr(acc, 7));
}

// Tries bits from 2^14 down to 2^1 against twice the square, so the result is the even-valued root
// of num / 2: 20000 gives 100. A negative num gives 0.
W16 square_root(W32 num) {
    W16 rez = 0;
    W16 exp = 0x4000;
    for (int i = 0; i < 14; ++i) {
        const W32 acc = l_mult(add(rez, exp), add(rez, exp));
        if (num >= acc) rez = add(rez, exp);
        exp = shr(exp, 1);
    }
    return rez;
}

constexpr W16 frac1 = 19043;
constexpr W16 k0 = 24576;
constexpr W16 g_max = 5000;

}  // namespace

void excite(W16 cur_gain, W16* exc, W16& seed, SubframeTrace trace[2]) {
    // Silence draws nothing, so the seed stays where it was.
    if (cur_gain == 0) {
        std::fill_n(exc, frame_samples, W16{0});
        trace[0] = trace[1] = {0, static_cast<W16>(subframe_samples + 1)};
        return;
    }
    for (int sf = 0; sf < 2; ++sf) {
        W16* cur = exc + sf * subframe_samples;
        W16 pos[4];
        W16 sign[4];
        // One draw supplies fraction, delay, two pulse positions and two signs. Fraction code 3
        // folds to 0, making 0 twice as likely as -1 or 1, and the delay lies in 40 to 103.
        W16 t1 = random(seed);
        W16 frac = sub(static_cast<W16>(t1 & 0x0003), 1);
        if (frac == 2) frac = 0;
        t1 = shr(t1, 2);
        const W16 t0 = add(static_cast<W16>(t1 & 0x003f), 40);
        t1 = shr(t1, 6);
        W16 t2 = static_cast<W16>(t1 & 0x0007);
        pos[0] = add(shl(t2, 2), t2);
        t1 = shr(t1, 3);
        sign[0] = static_cast<W16>(t1 & 0x0001);
        t1 = shr(t1, 1);
        t2 = static_cast<W16>(t1 & 0x0007);
        t2 = add(shl(t2, 2), t2);
        pos[1] = add(t2, 1);
        t1 = shr(t1, 3);
        sign[1] = static_cast<W16>(t1 & 0x0001);
        t1 = random(seed);
        t2 = static_cast<W16>(t1 & 0x0007);
        t2 = add(shl(t2, 2), t2);
        pos[2] = add(t2, 2);
        t1 = shr(t1, 3);
        sign[2] = static_cast<W16>(t1 & 0x0001);
        t1 = shr(t1, 1);
        t2 = static_cast<W16>(t1 & 0x000f);
        // The low bit picks offset 3 or 4 and the next three bits the group of five: 13 gives 4 +
        // 30 = 34. The four pulses have different remainders modulo 5, so they never coincide.
        pos[3] = add(static_cast<W16>(t2 & 1), 3);
        t2 = static_cast<W16>(shr(t2, 1) & 7);
        t2 = add(shl(t2, 2), t2);
        pos[3] = add(pos[3], t2);
        t1 = shr(t1, 4);
        sign[3] = static_cast<W16>(t1 & 0x0001);
        W16 gp = static_cast<W16>(random(seed) & 0x1fff);
        const W16 gp2 = shl(gp, 1);

        W16 excg[subframe_samples];
        W16 excs[subframe_samples];
        W32 acc = 0;
        for (int i = 0; i < subframe_samples; ++i) {
            const W16 g = gauss(seed);
            acc = l_mac(acc, g, g);
            excg[i] = g;
        }
        // Divides the noise by the root of its own energy, so its level follows cur_gain rather
        // than the draws.
        acc = inverse_sqrt(l_shr(acc, 1));
        const Split inv = Split::of(acc);
        W16 tmp = mult_r(cur_gain, frac1);
        tmp = add(cur_gain, tmp);
        acc = inv.times(tmp);
        W16 sh = norm_l(acc);
        tmp = high(l_shl(acc, sh));
        sh = sub(sh, 14);
        for (int i = 0; i < subframe_samples; ++i) excg[i] = shr_r(mult_r(excg[i], tmp), sh);

        pitch::interpolate(cur, t0, frac, subframe_samples);

        W16 max = 0;
        for (int i = 0; i < subframe_samples; ++i) {
            const W16 v = add(mult_r(cur[i], gp2), excg[i]);
            cur[i] = v;
            const W16 a = abs_s(v);
            if (a > max) max = a;
        }
        if (max == 0) {
            sh = 0;
        } else {
            // Leaves three spare bits so the sum of 40 doubled squares below cannot saturate: a
            // peak of 20000 is shifted by 3 to 2500.
            sh = sub(3, norm_s(max));
            if (sh <= 0) sh = 0;
        }
        for (int i = 0; i < subframe_samples; ++i) excs[i] = shr(cur[i], sh);

        W32 ener = 0;
        for (int i = 0; i < subframe_samples; ++i) ener = l_mac(ener, excs[i], excs[i]);
        W16 inter = 0;
        for (int i = 0; i < 4; ++i) {
            inter = sign[i] == 0 ? sub(inter, excs[pos[i]]) : add(inter, excs[pos[i]]);
        }
        // All pulses share one amplitude g, chosen to bring the sub-frame to a target energy: 4g^2
        // + 2g*inter + energy = target. acc becomes the discriminant of that equation, and the
        // shift by 1 + 2*sh matches the target to the scaled samples.
        acc = l_mult(cur_gain, subframe_samples);
        acc = l_shr(acc, 6);
        tmp = low(acc);
        const W32 k = l_mult(cur_gain, tmp);
        tmp = add(1, shl(sh, 1));
        acc = l_shr(k, tmp);
        acc = l_sub(acc, ener);
        inter = shr(inter, 1);
        acc = l_mac(acc, inter, inter);
        sh = add(sh, 1);
        // A negative discriminant means no amplitude reaches the target. The pitch part is then
        // dropped, and with only non-negative terms in the new acc a root exists.
        if (acc < 0) {
            std::copy_n(excg, subframe_samples, cur);
            W16 v1 = static_cast<W16>(abs_s(excg[pos[0]]) | abs_s(excg[pos[1]]));
            const W16 v2 = static_cast<W16>(abs_s(excg[pos[2]]) | abs_s(excg[pos[3]]));
            v1 = static_cast<W16>(v1 | v2);
            sh = (v1 & 0x4000) == 0 ? 1 : 2;
            inter = 0;
            for (int i = 0; i < 4; ++i) {
                const W16 v = shr(excg[pos[i]], sh);
                inter = sign[i] == 0 ? sub(inter, v) : add(inter, v);
            }
            acc = Split::of(k).times(k0);
            acc = l_shr(acc, sub(shl(sh, 1), 1));
            acc = l_mac(acc, inter, inter);
            gp = 0;
        }
        const W16 root = square_root(acc);
        // Of the two solutions the one nearer zero is kept: root 50 and inter 10 give 40 and -60,
        // so 40. The shift below halves it and undoes the sample scaling.
        W16 x1 = sub(root, inter);
        const W16 x2 = negate(add(inter, root));
        if (abs_s(x2) < abs_s(x1)) x1 = x2;
        W16 g = shr_r(x1, sub(2, sh));
        if (g >= 0) {
            if (g > g_max) g = g_max;
        } else {
            if (add(g, g_max) < 0) g = negate(g_max);
        }
        for (int i = 0; i < 4; ++i) {
            cur[pos[i]] = sign[i] != 0 ? add(cur[pos[i]], g) : sub(cur[pos[i]], g);
        }
        trace[sf] = {gp, t0};
    }
}

}  // namespace comfort

}  // namespace kelvor::g729
