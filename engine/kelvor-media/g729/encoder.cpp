/*
 * Turns 16-bit speech into G.729 frames: 10 bytes for speech or, with silence handling on, a
 * 2-byte noise descriptor. Encoder::encode high-pass filters the input, fits a linear predictor
 * over a sliding 240-sample buffer, quantizes it as line spectral pairs, then in each of two
 * subframes picks a pitch lag, four pulses and a gain pair. Later searches work on what earlier
 * ones leave unexplained, so their order is fixed. Speech, excitation, filter memories and
 * predictor history carry over between frames, so one Encoder must see one stream in order. Plain
 * integer loops replace the saturating operators where a bound shows that no step can saturate.
 */
#include "kelvor-media/g729/encoder.hpp"

#include <algorithm>

#include "kelvor-media/g729/decoder.hpp"
#include "kelvor-media/g729/tables.hpp"

namespace kelvor::g729 {

using namespace arith;
namespace t = tables;

namespace {

constexpr int window_samples = 240;
// Lags needed when the voice activity detector runs; it reads the same correlations as the
// order-10 predictor, so this must not drop below order.
constexpr int vad_order = 12;
// 0.75 in Q15, the bandwidth factor handed to lpc::weight for the perceptual weighting filter.
constexpr W16 gamma1 = 24576;
// Pitch gains are Q14 here, so this is 15564 / 16384 = 0.95, the ceiling on the unquantized gain
// when taming is on.
constexpr W16 gpclip = 15564;
// The same kind of ceiling for the Q9 gain that gain::difference yields: 481 / 512 = 0.94.
constexpr W16 gpclip2 = 481;
// Just under 1.0 in Q14. While taming is on, the gain search skips codebook pairs whose pitch gain
// reaches it.
constexpr W16 gp0999 = 16383;
// Limit for the accumulated error in exc_err_, which is Q14: 60000 * 16384 = 983040000.
constexpr W32 thresh_err = 983040000;
constexpr W16 inv_coef = -17103;
// Five interleaved tracks of eight positions cover the 40 samples of a subframe; position p lies
// on track p % 5 at index p / 5. A pair of tracks therefore has 8 * 8 = 64 correlations.
constexpr int nb_pos = 8;
constexpr int msize = 64;

}  // namespace

namespace analysis {

// Windowed autocorrelation of the 240-sample analysis buffer, lags 0..m, in
// double precision; exp_r0 is the exponent of r[0].
void autocorrelate(const W16* x, int m, W16* r_h, W16* r_l, W16& exp_r0) {
    // The window is applied to a copy, because the scaling below destroys the samples while the
    // caller's speech buffer is still needed for later stages and frames.
    W16 y[window_samples];
    for (int i = 0; i < window_samples; ++i) y[i] = mult_r(x[i], t::hamwindow[i]);
    exp_r0 = 1;
    std::int64_t sum = 1;
    for (;;) {
        // Starting from 1 keeps the energy above zero, so silence can still be normalised. An
        // all-zero buffer gives sum 1, a shift of 30 and r[0] = 2^30.
        sum = 1;
        // The 64-bit sum cannot overflow: 240 terms of at most 2^31 each. That lets the test below
        // detect an energy beyond 32 bits, which a saturated sum would hide.
        for (int i = 0; i < window_samples; ++i) sum += 2 * std::int64_t{y[i]} * y[i];
        if (sum <= max_32) break;
        // Dividing the samples by 4 divides the energy by 16, hence the 4 added to the exponent.
        // The loop repeats until the energy fits.
        for (int i = 0; i < window_samples; ++i) y[i] = shr(y[i], 2);
        exp_r0 = add(exp_r0, 4);
    }
    // The shift found for lag 0 is reused for the other lags, so the ratios r[i] / r[0], which the
    // predictor depends on, are kept.
    const W16 norm = norm_l(static_cast<W32>(sum));
    Split s = Split::of(l_shl(static_cast<W32>(sum), norm));
    r_h[0] = s.hi;
    r_l[0] = s.lo;
    // With no downscaling and an energy of 2^20 the shift is 10, and the exponent ends as 1 - 10 =
    // -9.
    exp_r0 = sub(exp_r0, norm);
    for (int i = 1; i <= m; ++i) {
        W32 acc = 0;
        // The energy fits 32 bits after the scaling above, and no correlation
        // can exceed the energy: plain sums cannot saturate here.
        for (int j = 0; j < window_samples - i; ++j) acc += W32{y[j]} * y[j + i];
        acc *= 2;
        s = Split::of(l_shl(acc, norm));
        r_h[i] = s.hi;
        r_l[i] = s.lo;
    }
}

// Scales the correlations in place by a double-precision table. Lag 0 is left alone, so table
// entry i - 1 belongs to lag i. Code that needs the unwindowed values must copy them before this
// call, as encode does for update_cng.
void lag_window(int m, W16* r_h, W16* r_l) {
    for (int i = 1; i <= m; ++i) {
        const W32 x = Split{r_h[i], r_l[i]}.times(Split{t::lag_h[i - 1], t::lag_l[i - 1]});
        const Split s = Split::of(x);
        r_h[i] = s.hi;
        r_l[i] = s.lo;
    }
}

// F1 and F2 of A(z) in Q11, or Q10 when Q11 would saturate.
bool polynomials(const W16* a, W16* f1, W16* f2) {
    // The first pass assumes Q11 and lets the saturating operators report through this flag. A
    // single saturation anywhere spoils the recursion that follows it, so both polynomials are
    // then rebuilt from the start at half scale.
    bool overflow = false;
    f1[0] = 2048;
    f2[0] = 2048;
    // Each coefficient of the sum and difference polynomials has one known root divided out on the
    // fly, which is why f1 subtracts its previous value and f2 adds it. With a[1] = 4096 (1.0 in
    // Q12) and a[10] = 0, high(v) is 2048, so f1[1] = 0 and f2[1] = 4096.
    for (int i = 0; i < 5; ++i) {
        W32 v = l_mult(a[i + 1], 16384, overflow);
        v = l_mac(v, a[order - i], 16384, overflow);
        f1[i + 1] = sub(high(v), f1[i], overflow);
        v = l_mult(a[i + 1], 16384, overflow);
        v = l_msu(v, a[order - i], 16384, overflow);
        f2[i + 1] = add(high(v), f2[i], overflow);
    }
    if (!overflow) return true;
    // 1024 is 1.0 in Q10, and the factor 8192 below halves a once more to match. The returned
    // false tells chebyshev which scale it receives.
    f1[0] = 1024;
    f2[0] = 1024;
    for (int i = 0; i < 5; ++i) {
        W32 v = l_mult(a[i + 1], 8192);
        v = l_mac(v, a[order - i], 8192);
        f1[i + 1] = sub(high(v), f1[i]);
        v = l_mult(a[i + 1], 8192);
        v = l_msu(v, a[order - i], 8192);
        f2[i + 1] = add(high(v), f2[i]);
    }
    return false;
}

// The polynomial at x = cos(w) by the Chebyshev recursion (Q11 or Q10 input).
W16 chebyshev(W16 x, const W16* f, bool q11) {
    const W16 one = q11 ? 256 : 128;
    const W16 two_x = q11 ? 512 : 256;
    const W16 fscale = q11 ? 4096 : 8192;
    const W16 half = q11 ? 2048 : 4096;
    W16 b2_h = one;
    W16 b2_l = 0;
    W32 v = l_mult(x, two_x);
    v = l_mac(v, f[1], fscale);
    Split b1 = Split::of(v);
    // One step computes 2 * x * b1 - b2 + f[i]. A Split stands for hi * 65536 + lo * 2, so
    // multiplying b2_h by -32768 and subtracting b2_l times 1 through the doubling operators
    // removes exactly b2. b2 must take over b1 before b1 is replaced.
    for (int i = 2; i < 5; ++i) {
        v = b1.times(x);
        v = l_shl(v, 1);
        v = l_mac(v, b2_h, -32768);
        v = l_msu(v, b2_l, 1);
        v = l_mac(v, f[i], fscale);
        b2_h = b1.hi;
        b2_l = b1.lo;
        b1 = Split::of(v);
    }
    // The last step differs from the loop: it multiplies by x instead of 2x and weighs f[5] by
    // half.
    v = b1.times(x);
    v = l_mac(v, b2_h, -32768);
    v = l_msu(v, b2_l, 1);
    v = l_mac(v, f[5], half);
    v = l_shl(v, q11 ? 6 : 7);
    return high(v);
}

// LSPs of A(z) by root search on the standard's grid; keeps old_lsp when fewer
// than ten roots are found.
void to_lsp(const W16* a, W16* lsp, const W16* old_lsp) {
    W16 f1[6];
    W16 f2[6];
    // Both polynomials share one scale, so the flag stays valid when the search switches between
    // them.
    const bool q11 = polynomials(a, f1, f2);
    int nf = 0;
    int ip = 0;
    const W16* coef = f1;
    W16 xlow = t::grid[0];
    W16 ylow = chebyshev(xlow, coef, q11);
    int j = 0;
    // Walks the grid once, looking for a sign change between neighbouring points. The roots of the
    // two polynomials alternate, so one pass that swaps polynomial after each root finds all ten
    // in order.
    while (nf < order && j < 50) {
        ++j;
        W16 xhigh = xlow;
        W16 yhigh = ylow;
        xlow = t::grid[j];
        ylow = chebyshev(xlow, coef, q11);
        // A product of zero counts as a crossing, so a root lying exactly on a grid point is found
        // too.
        if (l_mult(ylow, yhigh) <= 0) {
            // Two halvings narrow the interval to a quarter of a grid step; the straight-line
            // interpolation after them supplies the rest. The midpoint halves each end before
            // adding, so the sum cannot overflow.
            for (int i = 0; i < 2; ++i) {
                const W16 xmid = add(shr(xlow, 1), shr(xhigh, 1));
                const W16 ymid = chebyshev(xmid, coef, q11);
                if (l_mult(ylow, ymid) <= 0) {
                    yhigh = ymid;
                    xhigh = xmid;
                } else {
                    ylow = ymid;
                    xlow = xmid;
                }
            }
            const W16 x = sub(xhigh, xlow);
            W16 y = sub(yhigh, ylow);
            W16 xint;
            // Equal values at both ends give no slope to divide by, so the end of the interval is
            // taken as the root.
            if (y == 0) {
                xint = xlow;
            } else {
                const W16 sign = y;
                // The division needs a positive, normalised divisor. The sign is put back after
                // it, and the shift of 20 - exp undoes the normalisation and leaves the slope x /
                // y in Q11, which the shift by 11 below removes again.
                y = abs_s(y);
                const W16 exp = norm_s(y);
                y = shl(y, exp);
                y = divide(16383, y);
                W32 v = l_mult(x, y);
                v = l_shr(v, sub(20, exp));
                y = low(v);
                if (sign < 0) y = negate(y);
                v = l_mult(ylow, y);
                v = l_shr(v, 11);
                xint = sub(xlow, low(v));
            }
            lsp[nf++] = xint;
            // The search resumes from the root itself with the other polynomial, not from the grid
            // point, since the next root may lie in the same grid step.
            xlow = xint;
            ip = 1 - ip;
            coef = ip == 0 ? f1 : f2;
            ylow = chebyshev(xlow, coef, q11);
        }
    }
    // A partial result is useless because the values would be out of place, so the roots already
    // written are overwritten as well.
    if (nf < order) std::copy_n(old_lsp, order, lsp);
}

}  // namespace analysis

namespace lsp {

// LSP to LSF through the first cosine table (Q15 frequency scale), for the
// voice activity detector.
void to_vad_frequencies(const W16* lsp, W16* lsf) {
    // The table index is carried from one value to the next and moves downwards. This relies on
    // lsp being in descending order, so that going from the last entry to the first visits rising
    // cosines.
    W16 ind = 63;
    for (int i = order - 1; i >= 0; --i) {
        while (t::table[ind] < lsp[i]) ind = sub(ind, 1);
        const W32 v = l_mult(sub(lsp[i], t::table[ind]), t::slope[ind]);
        const W16 tmp = round_h(l_shl(v, 3));
        // Each table step is worth 256, so the index supplies the coarse part and the slope term
        // the fraction. An lsp equal to table[32] gives 32 * 256 = 8192, a quarter in Q15.
        lsf[i] = add(tmp, shl(ind, 8));
    }
}

// Gives frequencies with close neighbours a larger weight, since errors there are easier to hear.
// Input is Q13; the result is normalised so that its largest weight fills 16 bits, which means
// weights are comparable within one vector but not between frames.
void weights(const W16* flsp, W16* wegt) {
    constexpr W16 pi04 = 1029;
    constexpr W16 pi92 = 23677;
    W16 buf[order];
    // The first and last frequencies have one neighbour each, so fixed edges at 0.04 pi and 0.92
    // pi in Q13 stand in for the missing ones.
    buf[0] = sub(flsp[1], pi04 + 8192);
    for (int i = 1; i < order - 1; ++i) buf[i] = sub(sub(flsp[i + 1], flsp[i - 1]), 8192);
    buf[order - 1] = sub(pi92 - 8192, flsp[order - 2]);
    for (int i = 0; i < order; ++i) {
        if (buf[i] > 0) {
            wegt[i] = 2048;
        } else {
            // Computes 1 + 10 * buf^2 in Q11. Neighbours 0.5 apart give buf = -4096, a square of
            // 2048 in Q13, then 5120, and a weight of 7168, which is 3.5.
            W32 acc = l_mult(buf[i], buf[i]);
            W16 tmp = high(l_shl(acc, 2));
            acc = l_mult(tmp, 20480);
            tmp = high(l_shl(acc, 2));
            wegt[i] = add(tmp, 2048);
        }
    }
    // The two middle weights are raised by a factor of 1.2 (19661 in Q14). This has to come before
    // the search for the maximum, as either may become the largest.
    wegt[4] = high(l_shl(l_mult(wegt[4], 19661), 1));
    wegt[5] = high(l_shl(l_mult(wegt[5], 19661), 1));
    W16 top = 0;
    for (int i = 0; i < order; ++i) {
        if (wegt[i] > top) top = wegt[i];
    }
    const W16 sft = norm_s(top);
    for (int i = 0; i < order; ++i) wegt[i] = shl(wegt[i], sft);
}

// Best second-stage entry for one half [from, to) of the first-stage residual.
W16 nearest_second(const W16* rbuf, const W16* first, const W16* wegt, int from, int to) {
    W16 buf[order];
    for (int j = from; j < to; ++j) buf[j] = sub(rbuf[j], first[j]);
    W16 index = 0;
    // The strict comparison keeps the first of equal entries. An entry whose distance saturates
    // cannot win, and if that holds for all 32 the index stays 0.
    W32 dmin = max_32;
    for (int k = 0; k < 32; ++k) {
        // Every term is a square times a positive weight: saturating once at the
        // end is the same as saturating at each step.
        std::int64_t sum = 0;
        for (int j = from; j < to; ++j) {
            const W16 tmp = sub(buf[j], t::lspcb2[k][j]);
            const W16 tmp2 = mult(wegt[j], tmp);
            sum += 2 * (std::int64_t{tmp2} * tmp);
        }
        const W32 dist = saturate(sum);
        if (l_sub(dist, dmin) < 0) {
            dmin = dist;
            index = static_cast<W16>(k);
        }
    }
    return index;
}

// Quantizes a frame's LSPs: two codes out, quantized LSPs written.
void quantize(Quantizer& q, const W16* lsp, W16* lsp_q, W16& code0, W16& code1) {
    W16 lsf[order];
    to_frequencies(lsp, lsf);
    W16 wegt[order];
    weights(lsf, wegt);
    W16 cand[2];
    W16 tindex1[2];
    W16 tindex2[2];
    W32 tdist[2];
    // Both predictors are tried in full, each with its own first-stage entry and two second-stage
    // halves; the choice between them waits until their reconstructed errors can be compared.
    for (int mode = 0; mode < 2; ++mode) {
        W16 rbuf[order];
        q.extract(lsf, rbuf, t::fg[mode], t::fg_sum_inv[mode]);
        W16 best = 0;
        W32 dmin = max_32;
        // The first-stage entries are not negative: with rbuf at -1 or more
        // no difference saturates.
        bool plain = true;
        // The limit is -1 because the largest entry is at most 32767: -1 - 32767 = -32768 still
        // fits 16 bits, and its square, 2^30, still fits 32.
        for (int j = 0; j < order; ++j) plain = plain && rbuf[j] >= -1;
        // Each column of the first stage spans a known range: when the largest
        // distance any entry can have fits 32 bits, so does every entry's.
        static const auto span = [] {
            std::array<std::array<W32, 2>, order> r{};
            for (int j = 0; j < order; ++j) r[j] = {max_16, min_16};
            for (int i = 0; i < 128; ++i) {
                for (int j = 0; j < order; ++j) {
                    r[j][0] = std::min<W32>(r[j][0], t::lspcb1[i][j]);
                    r[j][1] = std::max<W32>(r[j][1], t::lspcb1[i][j]);
                }
            }
            return r;
        }();
        std::int64_t widest = 0;
        for (int j = 0; j < order; ++j) {
            const std::int64_t d = std::max(std::abs(rbuf[j] - span[j][0]), std::abs(rbuf[j] - span[j][1]));
            widest += 2 * d * d;
        }
        // Taken when the bound covers every entry, so each sum can be doubled in 32 bits. The
        // paths below use a 64-bit sum and saturate at the end, and must select the same entry as
        // this one does.
        if (plain && widest <= max_32) {
            for (int i = 0; i < 128; ++i) {
                W32 sum = 0;
                for (int j = 0; j < order; ++j) {
                    const W32 tmp = W32{rbuf[j]} - t::lspcb1[i][j];
                    sum += tmp * tmp;
                }
                if (2 * sum < dmin) {
                    dmin = 2 * sum;
                    best = static_cast<W16>(i);
                }
            }
        } else {
            for (int i = 0; i < 128; ++i) {
                std::int64_t sum = 0;
                if (plain) {
                    for (int j = 0; j < order; ++j) {
                        const W32 tmp = W32{rbuf[j]} - t::lspcb1[i][j];
                        sum += tmp * tmp;
                    }
                    sum *= 2;
                } else {
                    for (int j = 0; j < order; ++j) {
                        const W32 tmp = sub(rbuf[j], t::lspcb1[i][j]);
                        sum += 2 * (std::int64_t{tmp} * tmp);
                    }
                }
                const W32 acc = saturate(sum);
                if (l_sub(acc, dmin) < 0) {
                    dmin = acc;
                    best = static_cast<W16>(i);
                }
            }
        }
        cand[mode] = best;
        // Each half of the second stage is searched separately against the same first-stage entry,
        // which costs 32 + 32 distances instead of 32 * 32.
        tindex1[mode] = nearest_second(rbuf, t::lspcb1[best], wegt, 0, order / 2);
        W16 buf[order];
        for (int j = 0; j < order / 2; ++j) buf[j] = add(t::lspcb1[best][j], t::lspcb2[tindex1[mode]][j]);
        // The frequencies are pushed apart before the error is measured, so that the comparison
        // between predictors sees vectors spaced as a reconstruction would be. The halves use a
        // gap of 10, and a final pass over the whole vector uses 5.
        space(buf, 10, 1, order / 2);
        tindex2[mode] = nearest_second(rbuf, t::lspcb1[best], wegt, order / 2, order);
        for (int j = order / 2; j < order; ++j) buf[j] = add(t::lspcb1[best][j], t::lspcb2[tindex2[mode]][j]);
        space(buf, 10, order / 2, order);
        space(buf, 5, 1, order);
        W32 dist = 0;
        for (int j = 0; j < order; ++j) {
            W16 tmp = sub(buf[j], rbuf[j]);
            // The error so far is that of the prediction residual. Scaling by fg_sum turns it into
            // an error in the frequencies themselves, without which the two predictors could not
            // be compared.
            tmp = mult(tmp, t::fg_sum[mode][j]);
            const W16 tmp2 = high(l_shl(l_mult(wegt[j], tmp), 4));
            dist = l_mac(dist, tmp2, tmp);
        }
        tdist[mode] = dist;
    }
    // On a tie predictor 0 is kept.
    const W16 mode = l_sub(tdist[1], tdist[0]) < 0 ? 1 : 0;
    // Predictor flag above seven bits of first-stage index: mode 1 with entry 5 gives 133. The
    // second code packs two five-bit indices, so 3 and 4 give 100.
    code0 = static_cast<W16>(shl(mode, 7) | cand[mode]);
    code1 = static_cast<W16>(shl(tindex1[mode], 5) | tindex2[mode]);
    W16 lsf_q[order];
    // Rebuilds the vector from the chosen indices and the state in q, so lsp_q is what these codes
    // produce and not the input. The later stages must use this version.
    q.decode(mode, cand[mode], tindex1[mode], tindex2[mode], lsf_q);
    to_cosines(lsf_q, lsp_q);
}

namespace {

// First stage of the descriptor quantizer: the best four (predictor, entry)
// pairs by plain squared error.
void noise_search_first(const W16* d_data, W16* new_d, W16* best_index, W16* ptr_back) {
    constexpr int j_in = 2;
    constexpr int mq = 32;
    constexpr int k = 4;
    W16 sum[j_in * mq];
    for (int p = 0; p < j_in; ++p) {
        for (int m = 0; m < mq; ++m) {
            W32 acc = 0;
            for (int l = 0; l < order; ++l) {
                const W16 tmp = sub(d_data[p * order + l], t::lspcb1[t::PtrTab_1[m]][l]);
                acc = l_mac(acc, tmp, tmp);
            }
            // Keeping the high word loses the low 16 bits of the error, so entries that differ by
            // less than that tie and the earlier one is taken.
            sum[p * mq + m] = high(acc);
        }
    }
    W16 min_p[k];
    W16 min_m[k];
    for (int q = 0; q < k; ++q) {
        W16 min = max_16;
        min_p[q] = 0;
        min_m[q] = 0;
        for (int p = 0; p < j_in; ++p) {
            for (int m = 0; m < mq; ++m) {
                if (sum[p * mq + m] < min) {
                    min = sum[p * mq + m];
                    min_p[q] = static_cast<W16>(p);
                    min_m[q] = static_cast<W16>(m);
                }
            }
        }
        // Marking the winner with the largest value takes it out of the running, so the next pass
        // finds the next best pair.
        sum[min_p[q] * mq + min_m[q]] = max_16;
    }
    for (int q = 0; q < k; ++q) {
        for (int l = 0; l < order; ++l) {
            new_d[q * order + l] = sub(d_data[min_p[q] * order + l], t::lspcb1[t::PtrTab_1[min_m[q]]][l]);
        }
        // Remembers which predictor the candidate came from; the second stage returns a candidate
        // number and needs this to get back to it.
        ptr_back[q] = min_p[q];
        best_index[q] = min_m[q];
    }
}

// Second stage: the best entry over the four candidates, weighted.
void noise_search_second(const W16* d_data, const W16* weight, const W16* ptr_prd, W16& best_index,
                         W16& ptr_back) {
    constexpr int j_in = 4;
    constexpr int mq = 16;
    W16 min = max_16;
    best_index = 0;
    ptr_back = 0;
    for (int p = 0; p < j_in; ++p) {
        for (int m = 0; m < mq; ++m) {
            W32 acc = 0;
            for (int l = 0; l < order; ++l) {
                // One index m covers the whole vector, but the two halves look it up in different
                // columns of PtrTab_2 and so may use different rows of the second-stage codebook.
                const W16 row = t::PtrTab_2[l < order / 2 ? 0 : 1][m];
                // The residual error is weighted by the square of the predictor's gain, because
                // the candidates can come from different predictors and their errors are not on
                // one scale otherwise.
                const W16 fs = t::noise_fg_sum[ptr_prd[p]][l];
                W16 tmp1 = high(l_shl(l_mult(fs, fs), 2));
                tmp1 = mult(tmp1, weight[l]);
                const W16 tmp2 = sub(d_data[p * order + l], t::lspcb2[row][l]);
                tmp1 = high(l_shl(l_mult(tmp1, tmp2), 3));
                acc = l_mac(acc, tmp1, tmp2);
            }
            const W16 s = high(acc);
            if (s < min) {
                min = s;
                best_index = static_cast<W16>(m);
                ptr_back = static_cast<W16>(p);
            }
        }
    }
}

}  // namespace

// Quantizes the noise LSPs of a silence descriptor with the noise predictors.
void quantize_noise(Quantizer& q, const W16* lsp_new, W16* lsp_q, W16* idx) {
    constexpr W16 l_limit = 40;
    constexpr W16 m_limit = 25681;
    constexpr W16 gap3 = 321;
    W16 lsf[order];
    to_frequencies(lsp_new, lsf);
    // Puts the frequencies in order and at least 642 apart before the search. Values of 1000 and
    // 1200 become 1000 and 1642. Raising one may push the next, so the loop has to run upwards.
    if (lsf[0] < l_limit) lsf[0] = l_limit;
    for (int i = 0; i < order - 1; ++i) {
        if (sub(lsf[i + 1], lsf[i]) < 2 * gap3) lsf[i + 1] = add(lsf[i], 2 * gap3);
    }
    // Capping the top value can leave it below its neighbour, so the neighbour is then moved under
    // it by 321.
    if (lsf[order - 1] > m_limit) lsf[order - 1] = m_limit;
    if (lsf[order - 1] < lsf[order - 2]) lsf[order - 2] = sub(lsf[order - 1], gap3);
    W16 weight[order];
    weights(lsf, weight);
    W16 errlsf[2 * order];
    // One residual per predictor, laid end to end; the first stage addresses them as p * order +
    // l.
    for (int i = 0; i < 2; ++i) q.extract(lsf, errlsf + i * order, t::noise_fg[i], t::noise_fg_sum_inv[i]);
    W16 d1[4 * order];
    W16 index1[4];
    W16 back1[4];
    noise_search_first(errlsf, d1, index1, back1);
    W16 index2;
    W16 back2;
    noise_search_second(d1, weight, back1, index2, back2);
    idx[2] = index2;
    // Traces the winner back: back2 names one of the four first-stage candidates, which in turn
    // gives its codebook index and predictor. With back2 = 2 the indices come from index1[2] and
    // back1[2].
    idx[1] = index1[back2];
    idx[0] = back1[back2];
    W16 tmpbuf[order];
    std::copy_n(t::lspcb1[t::PtrTab_1[idx[1]]], order, tmpbuf);
    for (int i = 0; i < order / 2; ++i) tmpbuf[i] = add(tmpbuf[i], t::lspcb2[t::PtrTab_2[0][idx[2]]][i]);
    for (int i = order / 2; i < order; ++i) tmpbuf[i] = add(tmpbuf[i], t::lspcb2[t::PtrTab_2[1][idx[2]]][i]);
    space(tmpbuf, 10, 1, order);
    W16 lsfq[order];
    // compose needs the history as it was before this frame, so shift_in has to follow it. What is
    // stored is the residual vector tmpbuf, not the finished frequencies.
    q.compose(tmpbuf, lsfq, t::noise_fg[idx[0]], t::noise_fg_sum[idx[0]]);
    q.shift_in(tmpbuf);
    stabilise(lsfq);
    to_cosines(lsfq, lsp_q);
}

}  // namespace lsp

namespace lpc {

// Correlation of the target with the impulse response, scaled to 13 bits.
void backward(const W16* h, const W16* x, W16* d) {
    W32 y32[subframe_samples];
    W32 max = 0;
    // |2 x h| <= x^2 + h^2: when both energies fit, no partial sum saturates.
    std::int64_t bound = 0;
    for (int i = 0; i < subframe_samples; ++i) bound += std::int64_t{x[i]} * x[i] + std::int64_t{h[i]} * h[i];
    const bool plain = bound <= max_32;
    for (int i = 0; i < subframe_samples; ++i) {
        W32 s = 0;
        // Here s holds the undoubled sum; the bound covers twice its size, so doubling once at the
        // end is enough.
        if (plain) {
            for (int j = i; j < subframe_samples; ++j) s += W32{x[j]} * h[j - i];
            s *= 2;
        } else {
            s = mac_dot(s, x + i, h, subframe_samples - i);
        }
        y32[i] = s;
        s = l_abs(s);
        if (l_sub(s, max) > 0) max = s;
    }
    // The shift comes from the largest magnitude and is shared by all values, so their proportions
    // stay. A peak of 2^30 has no headroom and is shifted by 18 to 4096. The cap of 16 leaves a
    // shift of at least 2, so a quiet target is not blown up to full size.
    W16 j = norm_l(max);
    if (j > 16) j = 16;
    j = sub(18, j);
    for (int i = 0; i < subframe_samples; ++i) d[i] = low(l_shr(y32[i], j));
}

}  // namespace lpc

namespace {

W32 dot(const W16* x, const W16* y, int n) {
    return mac_dot(0, x, y, n);
}

// Estimates the pitch lag of a whole frame from weighted speech. The best lag is found in each of
// three ranges, 20 to 39, 40 to 79 and 80 to 143, and the normalised peaks are then compared with
// a bias towards shorter lags. The signal must have pitch_max valid samples before its start.
W16 open_loop_pitch(const W16* signal) {
    W16 scaled[frame_samples + pitch_max];
    W16* scal = scaled + pitch_max;
    std::int64_t energy = 0;
    for (int i = -pitch_max; i < frame_samples; i += 2) energy += 2 * std::int64_t{signal[i]} * signal[i];
    // Loud signals are divided by 8 and quiet ones multiplied by 8, so the correlations keep
    // precision without saturating more than needed. The decision uses every second sample, as the
    // correlations do.
    if (energy > max_32) {
        for (int i = -pitch_max; i < frame_samples; ++i) scal[i] = shr(signal[i], 3);
    } else if (energy < 1048576) {
        for (int i = -pitch_max; i < frame_samples; ++i) scal[i] = shl(signal[i], 3);
    } else {
        for (int i = -pitch_max; i < frame_samples; ++i) scal[i] = signal[i];
    }
    // |2 x y| <= x^2 + y^2: when twice the whole window's energy fits 32 bits
    // no correlation's partial sum can saturate.
    std::int64_t window_energy = 0;
    for (int i = -pitch_max; i < frame_samples; ++i) window_energy += 2 * (std::int64_t{scal[i]} * scal[i]);
    const bool plain = window_energy <= max_32;
    auto corr = [&](int lag) {
        if (!plain) return mac_dot(0, scal, scal - lag, frame_samples, 2);
        W32 s = 0;
        for (int j = 0; j < frame_samples; j += 2) s += W32{scal[j]} * scal[j - lag];
        return 2 * s;
    };
    auto normalised = [&](W32 max, int lag) {
        // The energy starts at 1, so a silent stretch does not lead to the inverse root of zero.
        // Dividing by the root of the energy makes peaks from different ranges comparable.
        W32 s = mac_squares(1, scal - lag, frame_samples, 2);
        s = inverse_sqrt(s);
        return low(Split::of(max).times(Split::of(s)));
    };
    W32 max = min_32;
    W16 t1 = 20;
    for (int i = 20; i < 40; ++i) {
        const W32 s = corr(i);
        if (l_sub(s, max) > 0) {
            max = s;
            t1 = static_cast<W16>(i);
        }
    }
    W16 max1 = normalised(max, t1);
    max = min_32;
    W16 t2 = 40;
    for (int i = 40; i < 80; ++i) {
        const W32 s = corr(i);
        if (l_sub(s, max) > 0) {
            max = s;
            t2 = static_cast<W16>(i);
        }
    }
    W16 max2 = normalised(max, t2);
    max = min_32;
    W16 t3 = 80;
    // In the long range every second lag is tried first, then the two odd neighbours of the
    // winner. The neighbours are taken around centre and not around t3, which the first test may
    // already have moved.
    for (int i = 80; i < 143; i += 2) {
        const W32 s = corr(i);
        if (l_sub(s, max) > 0) {
            max = s;
            t3 = static_cast<W16>(i);
        }
    }
    const W16 centre = t3;
    W32 s = corr(centre + 1);
    if (l_sub(s, max) > 0) {
        max = s;
        t3 = static_cast<W16>(centre + 1);
    }
    s = corr(centre - 1);
    if (l_sub(s, max) > 0) {
        max = s;
        t3 = static_cast<W16>(centre - 1);
    }
    const W16 max3 = normalised(max, t3);

    // A peak at two or three times a shorter lag is probably a multiple of the true pitch, so it
    // strengthens the shorter one. With t2 = 40 and t3 = 120, 2 * 40 - 120 = -40 fails the first
    // test, but adding 40 gives 0 and max2 gains a quarter of max3.
    W16 i = sub(shl(t2, 1), t3);
    if (sub(abs_s(i), 5) < 0) max2 = add(max2, shr(max3, 2));
    i = add(i, t2);
    if (sub(abs_s(i), 7) < 0) max2 = add(max2, shr(max3, 2));
    i = sub(shl(t1, 1), t2);
    // The same for the first two ranges, with a share of 0.2 (6554 in Q15). It uses max2 after its
    // own increase, so the order of the two blocks matters.
    if (sub(abs_s(i), 5) < 0) max1 = add(max1, mult(max2, 6554));
    i = add(i, t1);
    if (sub(abs_s(i), 7) < 0) max1 = add(max1, mult(max2, 6554));
    // Strict comparisons let the shorter lag win a tie.
    if (max1 < max2) {
        max1 = max2;
        t1 = t2;
    }
    if (max1 < max3) t1 = t3;
    return t1;
}

// Finds the lag within t0_min to t0_max whose past excitation best matches the target, then
// refines it by thirds of a sample. On return exc holds the adaptive codebook vector of the chosen
// lag, so whatever the caller had there is gone.
W16 closed_loop_pitch(W16* exc, const W16* xn, const W16* h, W16 t0_min, W16 t0_max, int subframe, W16& frac) {
    W16 dn[subframe_samples];
    // Filtering the target backwards once lets every lag be scored by a plain dot product with
    // unfiltered excitation, instead of filtering each candidate.
    lpc::backward(h, xn, dn);
    W32 max = min_32;
    W16 t0 = t0_min;
    for (W16 tt = t0_min; tt <= t0_max; ++tt) {
        // A lag shorter than the subframe reads into exc itself, which must therefore already hold
        // the residual that encode put there.
        const W32 c = dot(dn, exc - tt, subframe_samples);
        if (l_sub(c, max) > 0) {
            max = c;
            t0 = tt;
        }
    }
    pitch::interpolate(exc, t0, 0, subframe_samples);
    max = dot(dn, exc, subframe_samples);
    frac = 0;
    // Lags above 84 have no fractional codes in the first subframe, see encode_lag, so the integer
    // result stands.
    if (subframe == 0 && t0 > 84) return t0;
    W16 saved[subframe_samples];
    // interpolate writes into exc, so the best vector so far is set aside before the next fraction
    // is tried, and put back if the last one loses.
    std::copy_n(exc, subframe_samples, saved);
    pitch::interpolate(exc, t0, -1, subframe_samples);
    W32 c = dot(dn, exc, subframe_samples);
    if (l_sub(c, max) > 0) {
        max = c;
        frac = -1;
        std::copy_n(exc, subframe_samples, saved);
    }
    pitch::interpolate(exc, t0, 1, subframe_samples);
    c = dot(dn, exc, subframe_samples);
    if (l_sub(c, max) > 0) {
        frac = 1;
    } else {
        std::copy_n(saved, subframe_samples, exc);
    }
    return t0;
}

W16 encode_lag(W16 t0, W16 frac, W16& t0_min, W16& t0_max, int subframe) {
    W16 index;
    if (subframe == 0) {
        // Lags up to 85 take three codes each, longer ones one. Lag 85 gives 255 - 58 = 197 and
        // lag 86 gives 86 + 112 = 198, so the ranges join without a gap, and lag 143 ends at 255,
        // the top of eight bits.
        if (t0 <= 85) {
            index = add(sub(add(add(t0, t0), t0), 58), frac);
        } else {
            index = add(t0, 112);
        }
        // Sets the ten-lag range for the second subframe around this lag. If it runs over an end
        // it is moved, not shortened, so the relative code keeps its meaning.
        t0_min = sub(t0, 5);
        if (t0_min < pitch_min) t0_min = pitch_min;
        t0_max = add(t0_min, 9);
        if (t0_max > pitch_max) {
            t0_max = pitch_max;
            t0_min = sub(t0_max, 9);
        }
    } else {
        // The second lag is coded relative to t0_min, which must still be the value left by the
        // first call. Offsets 0 to 9 with fractions -1 to 1 give codes 1 to 30, within five bits.
        W16 i = sub(t0, t0_min);
        i = add(add(i, i), i);
        index = add(add(i, 2), frac);
    }
    return index;
}

// Returns the gain <xn, y1> / <y1, y1> in Q14, limited to 1.2, and leaves both products with their
// exponents in g_coeff for the joint gain search.
W16 pitch_gain(const W16* xn, const W16* y1, W16* g_coeff) {
    W16 scaled[subframe_samples];
    for (int i = 0; i < subframe_samples; ++i) scaled[i] = shr(y1[i], 2);
    std::int64_t e = 1;
    for (int i = 0; i < subframe_samples; ++i) e += 2 * std::int64_t{y1[i]} * y1[i];
    W16 exp_yy;
    W16 yy;
    if (e <= max_32) {
        const W32 s = static_cast<W32>(e);
        exp_yy = norm_l(s);
        yy = round_h(l_shl(s, exp_yy));
    } else {
        // An energy beyond 32 bits is recomputed from samples divided by 4. That makes it 16 times
        // smaller, so 4 comes off the exponent; the cross product below has one scaled factor and
        // so loses 2.
        W32 s = 1;
        for (int i = 0; i < subframe_samples; ++i) s = l_mac(s, scaled[i], scaled[i]);
        exp_yy = norm_l(s);
        yy = round_h(l_shl(s, exp_yy));
        exp_yy = sub(exp_yy, 4);
    }
    bool overflow = false;
    W32 s = 0;
    for (int i = 0; i < subframe_samples; ++i) s = l_mac(s, xn[i], y1[i], overflow);
    W16 exp_xy;
    W16 xy;
    if (!overflow) {
        exp_xy = norm_l(s);
        xy = round_h(l_shl(s, exp_xy));
    } else {
        s = 0;
        for (int i = 0; i < subframe_samples; ++i) s = l_mac(s, xn[i], scaled[i]);
        exp_xy = norm_l(s);
        xy = round_h(l_shl(s, exp_xy));
        exp_xy = sub(exp_xy, 2);
    }
    g_coeff[0] = yy;
    g_coeff[1] = sub(15, exp_yy);
    g_coeff[2] = xy;
    g_coeff[3] = sub(15, exp_xy);
    // A zero or negative correlation means the pitch vector does not help, so the gain is zero. It
    // also keeps a negative numerator out of divide.
    if (xy <= 0) {
        g_coeff[3] = -15;
        return 0;
    }
    // yy is normalised to at least 16384, so halving xy keeps the numerator from exceeding it, as
    // divide requires. The halving also turns the Q15 quotient into Q14: when xn equals y1 the
    // result is 16384, or 1.0.
    xy = shr(xy, 1);
    W16 gain = divide(xy, yy);
    gain = shr(gain, sub(exp_xy, exp_yy));
    if (gain > 19661) gain = 19661;
    return gain;
}

namespace acelp {

// The track pairs of the cross-correlation tables, in their order.
constexpr int pairs[9][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}};

// Correlations of the impulse response between every pair of pulse
// positions, laid out by track pair as the search reads them.
struct Correlations {
    W16 diag[5][nb_pos];
    // [0]=0-1 [1]=0-2 [2]=0-3 [3]=0-4 [4]=1-2 [5]=1-3 [6]=1-4 [7]=2-3 [8]=2-4
    W16 cross[9][msize];
};

void correlate(const W16* hin, Correlations& rr) {
    W16 h[subframe_samples];
    W32 cor = 0;
    for (int i = 0; i < subframe_samples; ++i) cor = l_mac(cor, hin[i], hin[i]);
    if (high(cor) > 32000) {
        for (int i = 0; i < subframe_samples; ++i) h[i] = shr(hin[i], 1);
    } else {
        // Scaling h by 2^k scales the energy by 2^(2k), so half of the headroom is used: a
        // headroom of 5 gives k = 2 and an energy 16 times larger, which still fits.
        const W16 k = shr(norm_l(cor), 1);
        for (int i = 0; i < subframe_samples; ++i) h[i] = shl(hin[i], k);
    }
    // Running sums from the start of h: the correlation of two positions is the
    // sum over the samples both pulses' responses cover.
    // The sums run in 64 bits: a full-scale h[n] squared and doubled is 2^31.
    // The energy only grows, so saturating each stored sum is saturating each step.
    W32 energy[subframe_samples + 1];
    energy[0] = 0;
    std::int64_t running = 0;
    for (int n = 0; n < subframe_samples; ++n) {
        running += 2 * (std::int64_t{h[n]} * h[n]);
        energy[n + 1] = saturate(running);
    }
    for (int track = 0; track < 5; ++track) {
        for (int k = 0; k < nb_pos; ++k) {
            const int pos = 5 * k + track;
            // A pulse at pos leaves 40 - pos samples of its response inside the subframe. For pos
            // 39 that is one sample, so energy[1] is used.
            rr.diag[track][k] = high(energy[subframe_samples - pos]);
        }
    }
    // lagged[m][d]: the sum of 2 h[n] h[n + d] over the first m values of n. Each
    // step of m adds one term to every lag at once, so the lags go side by side
    // (and vectorise) instead of one running sum after another.
    W32 lagged[subframe_samples + 1][subframe_samples];
    std::fill_n(lagged[0], subframe_samples, W32{0});
    // 2|h[n] h[n+d]| <= h[n]^2 + h[n+d]^2, so while the whole energy fits in 32
    // bits so does every partial sum of a lag, and none saturates.
    if (running <= max_32) {
        for (int m = 0; m + 1 < subframe_samples; ++m) {
            const W32 hm = 2 * W32{h[m]};
            const W32* from = lagged[m];
            W32* to = lagged[m + 1];
            for (int d = 1; m + d < subframe_samples; ++d) to[d] = from[d] + hm * h[m + d];
        }
    } else {
        std::int64_t sums[subframe_samples] = {};
        for (int m = 0; m + 1 < subframe_samples; ++m) {
            const std::int64_t hm = 2 * std::int64_t{h[m]};
            W32* to = lagged[m + 1];
            for (int d = 1; m + d < subframe_samples; ++d) {
                sums[d] += hm * h[m + d];
                to[d] = saturate(sums[d]);
            }
        }
    }
    // Where in `lagged` each pair's correlation sits, worked out once.
    static constexpr auto where = [] {
        std::array<std::array<std::uint16_t, msize>, 9> at{};
        for (int p = 0; p < 9; ++p) {
            for (int ka = 0; ka < nb_pos; ++ka) {
                for (int kb = 0; kb < nb_pos; ++kb) {
                    const int pa = 5 * ka + pairs[p][0];
                    const int pb = 5 * kb + pairs[p][1];
                    const int d = pa > pb ? pa - pb : pb - pa;
                    const int top = pa > pb ? pa : pb;
                    // The row is the number of samples both responses cover, the column their
                    // distance. For tracks 0 and 1 with ka = 1 and kb = 2 the positions are 5 and
                    // 11, so the row is 29, the column 6 and the entry 29 * 40 + 6 = 1166.
                    at[p][ka * nb_pos + kb] = static_cast<std::uint16_t>((subframe_samples - top) * subframe_samples + d);
                }
            }
        }
        return at;
    }();
    const W32* flat = &lagged[0][0];
    for (int p = 0; p < 9; ++p) {
        for (int k = 0; k < msize; ++k) rr.cross[p][k] = high(flat[where[p][k]]);
    }
}

// Whether sq2 / alp2 beats sq / alp. The sign of alp * sq2 - sq * alp2 is
// what the saturating form decides on, and saturation keeps the sign.
bool better(W16 alp, W16 sq2, W16 sq, W16 alp2) {
    return std::int64_t{alp} * sq2 - std::int64_t{sq} * alp2 > 0;
}

// The searches below accumulate correlations scaled by 1/2 .. 1/16; with
// 16-bit correlations these sums stay inside 32 bits by construction, so
// plain integer arithmetic gives what the saturating operators give.
W16 search(W16* dn, Correlations& rr, const W16* h, W16* cod, W16* y, W16& sign_out) {
    // Each pulse takes the sign of dn at its position. With the signs moved into the correlations,
    // the search can treat all pulses as positive and add plain magnitudes. Both dn and rr are
    // altered in the process and cannot be used for another search.
    W16 sign_dn[subframe_samples];
    for (int i = 0; i < subframe_samples; ++i) {
        if (dn[i] >= 0) {
            sign_dn[i] = max_16;
        } else {
            sign_dn[i] = min_16;
            dn[i] = negate(dn[i]);
        }
    }
    W16* rri0i0 = rr.diag[0];
    W16* rri1i1 = rr.diag[1];
    W16* rri2i2 = rr.diag[2];
    W16* rri3i3 = rr.diag[3];
    W16* rri4i4 = rr.diag[4];
    W16* rri0i1 = rr.cross[0];
    W16* rri0i2 = rr.cross[1];
    W16* rri0i3 = rr.cross[2];
    W16* rri0i4 = rr.cross[3];
    W16* rri1i2 = rr.cross[4];
    W16* rri1i3 = rr.cross[5];
    W16* rri1i4 = rr.cross[6];
    W16* rri2i3 = rr.cross[7];
    W16* rri2i4 = rr.cross[8];

    // Fold the signs of dn into the correlations: the standard multiplies by
    // 32767 or -32768, which takes 1 off a positive value or negates, the
    // latter where the two positions' signs differ. Both outcomes are formed and
    // one picked, a row of eight at a time: the signs follow the speech, and a
    // branch on them mispredicts about every other time.
    W16 negative[5][nb_pos];
    for (int track = 0; track < 5; ++track) {
        for (int k = 0; k < nb_pos; ++k) negative[track][k] = sign_dn[5 * k + track] < 0 ? W16{-1} : W16{0};
    }
    for (int p = 0; p < 9; ++p) {
        const W16* row_negative = negative[pairs[p][0]];
        const W16* column_negative = negative[pairs[p][1]];
        for (int ka = 0; ka < nb_pos; ++ka) {
            W16* row = rr.cross[p] + ka * nb_pos;
            const W16 flip = row_negative[ka];
            for (int kb = 0; kb < nb_pos; ++kb) {
                const W16 x = row[kb];
                const W16 kept = static_cast<W16>(x - (x > 0));
                const W16 negated = x == min_16 ? max_16 : static_cast<W16>(-x);
                row[kb] = (column_negative[kb] ^ flip) != 0 ? negated : kept;
            }
        }
    }

    constexpr W16 q1_2 = 16384;
    constexpr W16 q1_4 = 8192;
    constexpr W16 q1_8 = 4096;
    constexpr W16 q1_16 = 2048;
    // Best ratio of squared correlation to energy over all searches. Starting at -1 over 1 lets
    // the first candidate with any correlation or energy win, without a special case. ratios are
    // compared by cross-multiplying, so no division is needed.
    W16 psk = -1;
    W16 alpk = 1;
    W16* ptr_rri0i3_i4 = rri0i3;
    W16* ptr_rri1i3_i4 = rri1i3;
    W16* ptr_rri2i3_i4 = rri2i3;
    W16* ptr_rri3i3_i4 = rri3i3;
    W16 ip0 = 0, ip1 = 1, ip2 = 2, ip3 = 3, ix = 0, iy = 0, ps = 0;
    // For each position of the inner track, holds the part of the energy that does not depend on
    // the outer track, so it is summed once instead of eight times.
    W16 tmp_vect[nb_pos];

    // Two searches run per pass, and each fixes a pair of pulses first and then adds the other
    // pair. The first pass places the fourth pulse on track 3, the second on track 4, after the
    // pointers are switched at the end.
    for (int track = 3; track < 5; ++track) {
        // Search 3, phase A: track 2 and track 3/4.
        W16 sq = -1;
        W16 alp = 1;
        W16 prev_i0 = -1;
        W16 i0 = 0;
        // Instead of all eight positions, the two largest of dn on this track are tried; prev_i0
        // keeps the second round from taking the same one again.
        for (int i = 0; i < 2; ++i) {
            W16 max = -1;
            for (W16 j = 2; j < subframe_samples; j += 5) {
                if (dn[j] > max && prev_i0 != j) {
                    max = dn[j];
                    i0 = j;
                }
            }
            prev_i0 = i0;
            // 6554 is just over a fifth in Q15, so this divides by 5 and drops the rest: 37 * 6554
            // / 32768 is 7.4, giving index 7.
            const W16 j = mult(i0, 6554);
            const W16 ps1 = dn[i0];
            const W32 alp1 = 2 * (W32{rri2i2[j]} * q1_4);
            const W16* p0 = ptr_rri2i3_i4 + shl(j, 3);
            const W16* p1 = ptr_rri3i3_i4;
            for (W16 i1 = static_cast<W16>(track); i1 < subframe_samples; i1 += 5) {
                const W16 ps2 = add(ps1, dn[i1]);
                // Energies are held at a quarter here: a quarter of each pulse's own term plus
                // half of the cross term, which counts twice in the full energy. The numerator
                // needs no matching scale, as candidates within a phase share it.
                W32 alp2 = alp1 + 2 * (W32{*p0++} * q1_2);
                alp2 = alp2 + 2 * (W32{*p1++} * q1_4);
                const W16 sq2 = mult(ps2, ps2);
                const W16 alp_16 = static_cast<W16>((alp2 + 0x8000) >> 16);
                const bool s = better(alp, sq2, sq, alp_16);
                if (s) {
                    sq = sq2;
                    ps = ps2;
                    alp = alp_16;
                    ix = i0;
                    iy = i1;
                }
            }
        }
        i0 = ix;
        W16 i1 = iy;
        // Search 3, phase B: tracks 0 and 1.
        W16 ps0 = ps;
        // The pair's energy is already at a quarter, and another quarter brings it to 1/16, the
        // scale for four pulses. The terms added in this phase follow suit, with 1/16 for own
        // energies and 1/8 for cross terms.
        W32 alp0 = 2 * (W32{alp} * q1_4);
        sq = -1;
        alp = 1;
        {
            // The tables are laid out with the lower track as rows. The fixed pulse is on the
            // higher track here, so p0 and p1 start at its column and step a whole row of eight.
            const W16* p0 = rri1i2 + mult(i0, 6554);
            const W16* p1 = ptr_rri1i3_i4 + mult(i1, 6554);
            const W16* p2 = rri1i1;
            W16* p3 = tmp_vect;
            for (int i3 = 1; i3 < subframe_samples; i3 += 5) {
                W32 s = 2 * (W32{*p0} * q1_4);
                p0 += nb_pos;
                s += 2 * (W32{*p1} * q1_4);
                p1 += nb_pos;
                s += 2 * (W32{*p2++} * q1_8);
                *p3++ = static_cast<W16>((s + 0x8000) >> 16);
            }
            p0 = rri0i2 + mult(i0, 6554);
            p1 = ptr_rri0i3_i4 + mult(i1, 6554);
            p2 = rri0i0;
            const W16* p3r = rri0i1;
            for (W16 i2 = 0; i2 < subframe_samples; i2 += 5) {
                const W16 ps1 = add(ps0, dn[i2]);
                W32 alp1 = alp0 + 2 * (W32{*p0} * q1_8);
                p0 += nb_pos;
                alp1 = alp1 + 2 * (W32{*p1} * q1_8);
                p1 += nb_pos;
                alp1 = alp1 + 2 * (W32{*p2++} * q1_16);
                const W16* p4 = tmp_vect;
                for (W16 i3 = 1; i3 < subframe_samples; i3 += 5) {
                    const W16 ps2 = add(ps1, dn[i3]);
                    W32 alp2 = alp1 + 2 * (W32{*p3r++} * q1_8);
                    // tmp_vect is stored at twice the common scale to keep a bit of precision, and
                    // the factor of one half brings it down.
                    alp2 = alp2 + 2 * (W32{*p4++} * q1_2);
                    const W16 sq2 = mult(ps2, ps2);
                    const W16 alp_16 = static_cast<W16>((alp2 + 0x8000) >> 16);
                    const bool s = better(alp, sq2, sq, alp_16);
                    if (s) {
                        sq = sq2;
                        alp = alp_16;
                        ix = i2;
                        iy = i3;
                    }
                }
            }
        }
        // Both sides come from a phase over four pulses and so share the 1/16 scale; energies from
        // a first phase, which are at a quarter, must not be compared here.
        bool s = better(alpk, sq, psk, alp);
        if (s) {
            psk = sq;
            alpk = alp;
            ip2 = i0;
            ip3 = i1;
            ip0 = ix;
            ip1 = iy;
        }

        // Search 4, phase A: track 3/4 and track 0.
        sq = -1;
        alp = 1;
        prev_i0 = -1;
        for (int i = 0; i < 2; ++i) {
            W16 max = -1;
            for (W16 j = static_cast<W16>(track); j < subframe_samples; j += 5) {
                if (dn[j] > max && prev_i0 != j) {
                    max = dn[j];
                    i0 = j;
                }
            }
            prev_i0 = i0;
            const W16 j = mult(i0, 6554);
            const W16 ps1 = dn[i0];
            const W32 alp1 = 2 * (W32{ptr_rri3i3_i4[j]} * q1_4);
            const W16* p0 = ptr_rri0i3_i4 + j;
            const W16* p1 = rri0i0;
            for (W16 i1b = 0; i1b < subframe_samples; i1b += 5) {
                const W16 ps2 = add(ps1, dn[i1b]);
                W32 alp2 = alp1 + 2 * (W32{*p0} * q1_2);
                p0 += nb_pos;
                alp2 = alp2 + 2 * (W32{*p1++} * q1_4);
                const W16 sq2 = mult(ps2, ps2);
                const W16 alp_16 = static_cast<W16>((alp2 + 0x8000) >> 16);
                const bool s2 = better(alp, sq2, sq, alp_16);
                if (s2) {
                    sq = sq2;
                    ps = ps2;
                    alp = alp_16;
                    ix = i0;
                    iy = i1b;
                }
            }
        }
        // The winning pair is fixed as i0 on track 3 or 4 and i1 on track 0. ix and iy are then
        // free for the second phase, which reuses them for tracks 1 and 2.
        i0 = ix;
        i1 = iy;
        // Track 0 is the row index in its tables, so its fixed pulse selects a row start, and p1
        // then moves by one instead of eight.
        const W16 i1_offset = shl(mult(i1, 6554), 3);
        // Search 4, phase B: tracks 1 and 2.
        ps0 = ps;
        alp0 = 2 * (W32{alp} * q1_4);
        sq = -1;
        alp = 1;
        {
            const W16* p0 = ptr_rri2i3_i4 + mult(i0, 6554);
            const W16* p1 = rri0i2 + i1_offset;
            const W16* p2 = rri2i2;
            W16* p3 = tmp_vect;
            for (int i3 = 2; i3 < subframe_samples; i3 += 5) {
                W32 s2 = 2 * (W32{*p0} * q1_4);
                p0 += nb_pos;
                s2 += 2 * (W32{*p1++} * q1_4);
                s2 += 2 * (W32{*p2++} * q1_8);
                *p3++ = static_cast<W16>((s2 + 0x8000) >> 16);
            }
            p0 = ptr_rri1i3_i4 + mult(i0, 6554);
            p1 = rri0i1 + i1_offset;
            p2 = rri1i1;
            const W16* p3r = rri1i2;
            for (W16 i2 = 1; i2 < subframe_samples; i2 += 5) {
                const W16 ps1 = add(ps0, dn[i2]);
                W32 alp1 = alp0 + 2 * (W32{*p0} * q1_8);
                p0 += nb_pos;
                alp1 = alp1 + 2 * (W32{*p1++} * q1_8);
                alp1 = alp1 + 2 * (W32{*p2++} * q1_16);
                const W16* p4 = tmp_vect;
                for (W16 i3 = 2; i3 < subframe_samples; i3 += 5) {
                    const W16 ps2 = add(ps1, dn[i3]);
                    W32 alp2 = alp1 + 2 * (W32{*p3r++} * q1_8);
                    alp2 = alp2 + 2 * (W32{*p4++} * q1_2);
                    const W16 sq2 = mult(ps2, ps2);
                    const W16 alp_16 = static_cast<W16>((alp2 + 0x8000) >> 16);
                    const bool s2 = better(alp, sq2, sq, alp_16);
                    if (s2) {
                        sq = sq2;
                        alp = alp_16;
                        ix = i2;
                        iy = i3;
                    }
                }
            }
        }
        s = better(alpk, sq, psk, alp);
        if (s) {
            psk = sq;
            alpk = alp;
            // The roles differ from the first search: here i0 is the pulse on track 3 or 4 and i1
            // the one on track 0.
            ip3 = i0;
            ip0 = i1;
            ip1 = ix;
            ip2 = iy;
        }
        ptr_rri0i3_i4 = rri0i4;
        ptr_rri1i3_i4 = rri1i4;
        ptr_rri2i3_i4 = rri2i4;
        ptr_rri3i3_i4 = rri4i4;
    }

    const W16 s0 = sign_dn[ip0];
    const W16 s1 = sign_dn[ip1];
    const W16 s2 = sign_dn[ip2];
    const W16 s3 = sign_dn[ip3];
    std::fill_n(cod, subframe_samples, W16{0});
    // A quarter of full scale makes the pulses 8191 or -8192, about 1.0 in Q13.
    cod[ip0] = shr(s0, 2);
    cod[ip1] = shr(s1, 2);
    cod[ip2] = shr(s2, 2);
    cod[ip3] = shr(s3, 2);
    std::fill_n(y, subframe_samples, W16{0});
    // The filtered codevector is the sum of four shifted, signed copies of h, so no filter has to
    // be run. The first copy assigns and the others add to it.
    for (int i = ip0, j = 0; i < subframe_samples; ++i, ++j) y[i] = s0 > 0 ? h[j] : negate(h[j]);
    const W16 pulses[3] = {ip1, ip2, ip3};
    const W16 signs[3] = {s1, s2, s3};
    for (int k = 0; k < 3; ++k) {
        for (int i = pulses[k], j = 0; i < subframe_samples; ++i, ++j) {
            y[i] = signs[k] > 0 ? add(y[i], h[j]) : sub(y[i], h[j]);
        }
    }
    W16 i = 0;
    // One bit per pulse, set when it is positive, with ip0 in the lowest bit.
    if (s0 > 0) i = add(i, 1);
    if (s1 > 0) i = add(i, 2);
    if (s2 > 0) i = add(i, 4);
    if (s3 > 0) i = add(i, 8);
    sign_out = i;
    const W16 q0 = mult(ip0, 6554);
    const W16 q1 = mult(ip1, 6554);
    const W16 q2 = mult(ip2, 6554);
    i = mult(ip3, 6554);
    // The fourth pulse needs four bits: j becomes 0 on track 3 and 1 on track 4. Position 39 gives
    // i = 7 and 39 - 38 = 1, so q3 = 15.
    W16 j = add(i, shl(i, 2));
    j = sub(ip3, add(j, 3));
    const W16 q3 = add(shl(i, 1), j);
    // Packs three, three, three and four bits. Positions 5, 11, 22 and 39 give 1 + 2 * 8 + 4 * 64
    // + 15 * 512 = 7953.
    i = add(q0, shl(q1, 3));
    i = add(i, shl(q2, 6));
    i = add(i, shl(q3, 9));
    return i;
}

// The 17-bit algebraic codebook search with pitch sharpening.
W16 code(const W16* x, W16* h, W16 t0, W16 pitch_sharp, W16* code, W16* y, W16& sign) {
    // From Q14 to the Q15 factor that mult expects.
    const W16 sharp = shl(pitch_sharp, 1);
    if (t0 < subframe_samples) {
        // For lags shorter than the subframe the pulses are repeated at the pitch interval.
        // Building this into h lets the search account for it. The update runs in place, so later
        // repeats build on earlier ones, and the caller's h stays changed.
        for (int i = t0; i < subframe_samples; ++i) h[i] = add(h[i], mult(h[i - t0], sharp));
    }
    Correlations rr;
    correlate(h, rr);
    W16 dn[subframe_samples];
    lpc::backward(h, x, dn);
    const W16 index = search(dn, rr, h, code, y, sign);
    if (t0 < subframe_samples) {
        // y was built from the sharpened h and already contains the repeats; the codevector itself
        // still has bare pulses and needs the same treatment.
        for (int i = t0; i < subframe_samples; ++i) code[i] = add(code[i], mult(code[i - t0], sharp));
    }
    return index;
}

}  // namespace acelp

// Fills entries 2 to 4 of the error polynomial: the energy of y2, -2 times <xn, y2> and 2 times
// <y1, y2>. Entries 0 and 1 must come from the pitch gain step.
void correlations_xy2(const W16* xn, const W16* y1, const W16* y2, W16* g_coeff, W16* exp_g_coeff) {
    W16 scaled[subframe_samples];
    for (int i = 0; i < subframe_samples; ++i) scaled[i] = shr(y2[i], 3);
    // Starting each sum at 1 keeps it from being zero when a vector is silent, so there is a value
    // to normalise.
    W32 acc = 1;
    for (int i = 0; i < subframe_samples; ++i) acc = l_mac(acc, scaled[i], scaled[i]);
    W16 exp = norm_l(acc);
    g_coeff[2] = round_h(l_shl(acc, exp));
    exp_g_coeff[2] = add(exp, 19 - 16);
    acc = 1;
    for (int i = 0; i < subframe_samples; ++i) acc = l_mac(acc, xn[i], scaled[i]);
    exp = norm_l(acc);
    g_coeff[3] = negate(round_h(l_shl(acc, exp)));
    // Taking one off the exponent doubles the value, which supplies the factor 2 of the cross
    // terms without touching the mantissa.
    exp_g_coeff[3] = sub(add(exp, 10 - 16), 1);
    acc = 1;
    for (int i = 0; i < subframe_samples; ++i) acc = l_mac(acc, y1[i], scaled[i]);
    exp = norm_l(acc);
    g_coeff[4] = round_h(l_shl(acc, exp));
    exp_g_coeff[4] = sub(add(exp, 10 - 16), 1);
}

// Narrows the two gain codebooks to a window of four entries out of eight and eight out of
// sixteen. The unquantized gains are mapped to two coordinates, one per codebook, and each is
// compared with thresholds in turn until one is not passed.
void gain_preselect(const W16* best_gain, W16& cand1, W16& cand2, W16 gcode0) {
    const W32 cfbg = l_mult(t::coef[0][0], best_gain[0]);
    W32 acc = l_shr(t::L_coef[1][1], 15);
    acc = l_add(cfbg, acc);
    W16 acc_h = high(acc);
    W32 preg = l_mult(acc_h, gcode0);
    acc = l_shl(W32{best_gain[1]}, 7);
    acc = l_sub(acc, preg);
    acc_h = high(l_shl(acc, 2));
    const W32 tmp_x = l_mult(acc_h, inv_coef);

    acc = l_shr(t::L_coef[0][1], 10);
    acc = l_sub(cfbg, acc);
    acc_h = high(acc);
    acc_h = mult(acc_h, gcode0);
    const W32 tmp = l_mult(acc_h, t::coef[1][0]);
    preg = l_mult(t::coef[0][0], best_gain[1]);
    acc = l_sub(tmp, l_shr(preg, 3));
    acc_h = high(l_shl(acc, 2));
    const W32 tmp_y = l_mult(acc_h, inv_coef);

    constexpr W16 sft_y = (14 + 4 + 1) - 16;
    constexpr W16 sft_x = (15 + 4 + 1) - 15;
    cand1 = 0;
    cand2 = 0;
    if (gcode0 > 0) {
        do {
            if (l_sub(tmp_y, l_shr(l_mult(t::thr1[cand1], gcode0), sft_y)) > 0) {
                cand1 = add(cand1, 1);
            } else {
                break;
            }
        } while (cand1 < 8 - 4);
        do {
            if (l_sub(tmp_x, l_shr(l_mult(t::thr2[cand2], gcode0), sft_x)) > 0) {
                cand2 = add(cand2, 1);
            } else {
                break;
            }
        } while (cand2 < 16 - 8);
    } else {
        // The thresholds are multiplied by gcode0, so a value that is not positive turns their
        // order round and the comparisons with it.
        do {
            if (l_sub(tmp_y, l_shr(l_mult(t::thr1[cand1], gcode0), sft_y)) < 0) {
                cand1 = add(cand1, 1);
            } else {
                break;
            }
        } while (cand1 != 8 - 4);
        do {
            if (l_sub(tmp_x, l_shr(l_mult(t::thr2[cand2], gcode0), sft_x)) < 0) {
                cand2 = add(cand2, 1);
            } else {
                break;
            }
        } while (cand2 != 16 - 8);
    }
}

}  // namespace

namespace gain {

// The unquantized gain pair (pitch Q9, code Q2) that minimises the error.
void difference(const W16* g_coeff, const W16* exp_coeff, W16 tameflag, W16* best_gain) {
    // Setting both derivatives of the error to zero gives the common denominator 4 * g0 * g2 -
    // g4^2. The factor 4 is the -2 in the exponent, and the +1 stands for the doubling in l_mult.
    // For g = {1, -2, 1, -4, 0} the denominator is 4 and the gains come out as 1 and 2.
    W32 tmp1 = l_mult(g_coeff[0], g_coeff[2]);
    W16 exp1 = add(add(exp_coeff[0], exp_coeff[2]), 1 - 2);
    W32 tmp2 = l_mult(g_coeff[4], g_coeff[4]);
    W16 exp2 = add(add(exp_coeff[4], exp_coeff[4]), 1);
    W32 v;
    W16 exp;
    // Values with different exponents can be subtracted only after the one with the larger
    // exponent is shifted down to the smaller.
    if (exp1 > exp2) {
        v = l_sub(l_shr(tmp1, sub(exp1, exp2)), tmp2);
        exp = exp2;
    } else {
        v = l_sub(tmp1, l_shr(tmp2, sub(exp2, exp1)));
        exp = exp1;
    }
    W16 sft = norm_l(v);
    const W16 denom = high(l_shl(v, sft));
    const W16 exp_denom = sub(add(exp, sft), 16);
    // The minus sign of both solutions is folded into the reciprocal here, so the numerators can
    // be used as they are.
    const W16 inv_denom = negate(divide(16384, denom));
    const W16 exp_inv_denom = sub(14 + 15, exp_denom);

    // Computes 2 * a * b - c * g4 with its exponent; the factor 2 and the doubling in l_mult
    // cancel in e1. Both products are halved before the subtraction so it cannot overflow, which
    // costs one in the exponent.
    auto numerator = [&](W16 a, W16 ea, W16 b, W16 c, W16 ebc, W16& exp_nume) {
        const W32 t1 = l_mult(a, b);
        const W16 e1 = ea;
        const W32 t2 = l_mult(c, g_coeff[4]);
        const W16 e2 = add(ebc, 1);
        W32 r;
        W16 e;
        if (e1 > e2) {
            r = l_sub(l_shr(t1, add(sub(e1, e2), 1)), l_shr(t2, 1));
            e = sub(e2, 1);
        } else {
            r = l_sub(l_shr(t1, 1), l_shr(t2, add(sub(e2, e1), 1)));
            e = sub(e1, 1);
        }
        const W16 s = norm_l(r);
        exp_nume = sub(add(e, s), 16);
        return high(l_shl(r, s));
    };
    W16 exp_nume;
    W16 nume = numerator(g_coeff[2], add(exp_coeff[2], exp_coeff[1]), g_coeff[1], g_coeff[3],
                         add(exp_coeff[3], exp_coeff[4]), exp_nume);
    sft = sub(add(exp_nume, exp_inv_denom), 9 + 16 - 1);
    best_gain[0] = high(l_shr(l_mult(nume, inv_denom), sft));
    if (tameflag == 1 && best_gain[0] > gpclip2) best_gain[0] = gpclip2;
    nume = numerator(g_coeff[0], add(exp_coeff[0], exp_coeff[3]), g_coeff[3], g_coeff[1],
                     add(exp_coeff[1], exp_coeff[4]), exp_nume);
    sft = sub(add(exp_nume, exp_inv_denom), 2 + 16 - 1);
    best_gain[1] = high(l_shr(l_mult(nume, inv_denom), sft));
}

}  // namespace gain

namespace encoder {

Encoder::Encoder() {
    // Before the first frame there is no previous spectrum, so both the root search fallback and
    // the interpolation start from the same table.
    std::copy_n(t::lsp_old, order, lsp_old_);
    std::copy_n(t::lsp_old, order, lsp_old_q_);
}

Encoder Encoder::with_dtx() {
    Encoder e;
    e.dtx_ = true;
    return e;
}

// Second-order recursive high-pass filter. The last two inputs and outputs live in the object, so
// the result does not depend on where frames are cut.
void Encoder::pre_process(const std::int16_t* in, W16* out) {
    for (int i = 0; i < frame_samples; ++i) {
        const W16 x2 = x1_;
        x1_ = x0_;
        x0_ = in[i];
        // The feedback uses the past outputs in double precision; rounding them to 16 bits would
        // feed the rounding error back into the filter.
        W32 v = Split{y1_hi_, y1_lo_}.times(t::a140[1]);
        v = l_add(v, Split{y2_hi_, y2_lo_}.times(t::a140[2]));
        v = l_mac(v, x0_, t::b140[0]);
        v = l_mac(v, x1_, t::b140[1]);
        v = l_mac(v, x2, t::b140[2]);
        v = l_shl(v, 3);
        out[i] = round_h(v);
        y2_hi_ = y1_hi_;
        y2_lo_ = y1_lo_;
        const Split s = Split::of(v);
        y1_hi_ = s.hi;
        y1_lo_ = s.lo;
    }
}

// Levinson-Durbin recursion: raises the predictor order one step at a time, each step adding a
// reflection coefficient and reducing the remaining error alp. Coefficients are kept in double
// precision Q27 and rounded to Q12 at the end.
void Encoder::Levinson::run(const W16* rh, const W16* rl, W16* a, W16* rc, W16* err) {
    W16 ah[coefficients];
    W16 al[coefficients];
    W16 anh[coefficients];
    W16 anl[coefficients];
    W32 t1 = Split{rh[1], rl[1]}.value();
    W32 t2 = l_abs(t1);
    W32 t0 = divide_32(t2, Split{rh[0], rl[0]});
    if (t1 > 0) t0 = l_negate(t0);
    Split k = Split::of(t0);
    rc[0] = k.hi;
    t0 = l_shr(t0, 4);
    Split s = Split::of(t0);
    ah[1] = s.hi;
    al[1] = s.lo;
    t0 = k.times(k);
    t0 = l_abs(t0);
    // The error left after a step is multiplied by 1 - k^2. It is normalised again each time, and
    // alp_exp adds up the shifts so that the next quotient can be scaled back.
    t0 = l_sub(max_32, t0);
    t0 = Split{rh[0], rl[0]}.times(Split::of(t0));
    W16 alp_exp = norm_l(t0);
    t0 = l_shl(t0, alp_exp);
    Split alp = Split::of(t0);
    for (int i = 2; i <= order; ++i) {
        t0 = 0;
        for (int j = 1; j < i; ++j) t0 = l_add(t0, Split{rh[j], rl[j]}.times(Split{ah[i - j], al[i - j]}));
        t0 = l_shl(t0, 4);
        t1 = Split{rh[i], rl[i]}.value();
        t0 = l_add(t0, t1);
        t1 = l_abs(t0);
        t2 = divide_32(t1, alp);
        if (t0 > 0) t2 = l_negate(t2);
        t2 = l_shl(t2, alp_exp);
        k = Split::of(t2);
        rc[i - 1] = k.hi;
        // A reflection coefficient this near to 1 (32750 / 32768) means an almost unstable filter.
        // The last good predictor is returned with its first two reflection coefficients, and the
        // saved state is left as it was. err is not written on this path.
        if (sub(abs_s(k.hi), 32750) > 0) {
            std::copy_n(old_a, coefficients, a);
            rc[0] = old_rc[0];
            rc[1] = old_rc[1];
            return;
        }
        // The new coefficients go to a second array, because entry j needs the old entry i - j,
        // which an update in place would already have replaced.
        for (int j = 1; j < i; ++j) {
            t0 = k.times(Split{ah[i - j], al[i - j]});
            t0 = l_add(t0, Split{ah[j], al[j]}.value());
            s = Split::of(t0);
            anh[j] = s.hi;
            anl[j] = s.lo;
        }
        t2 = l_shr(t2, 4);
        s = Split::of(t2);
        anh[i] = s.hi;
        anl[i] = s.lo;
        t0 = k.times(k);
        t0 = l_abs(t0);
        t0 = l_sub(max_32, t0);
        t0 = alp.times(Split::of(t0));
        const W16 j = norm_l(t0);
        t0 = l_shl(t0, j);
        alp = Split::of(t0);
        alp_exp = add(alp_exp, j);
        for (int jj = 1; jj <= i; ++jj) {
            ah[jj] = anh[jj];
            al[jj] = anl[jj];
        }
    }
    if (err != nullptr) *err = shr(alp.hi, alp_exp);
    a[0] = 4096;
    for (int i = 1; i <= order; ++i) {
        t0 = Split{ah[i], al[i]}.value();
        // Q27 shifted left by one is Q28, whose high word is Q12, matching a[0] = 4096. The copy
        // in old_a serves as the fallback for a later frame.
        a[i] = round_h(l_shl(t0, 1));
        old_a[i] = a[i];
    }
    old_rc[0] = rc[0];
    old_rc[1] = rc[1];
}

// Tells whether the past excitation that this lag reaches could carry too much accumulated error.
// The lag is turned into a range of zones of exc_err_, and one zone above the limit is enough to
// return 1.
W16 Encoder::taming_test(W16 t0, W16 t0_frac) const {
    const W16 t1 = t0_frac > 0 ? add(t0, 1) : t0;
    W16 i = sub(t1, subframe_samples + 10);
    if (i < 0) i = 0;
    const W16 zone1 = t::tab_zone[i];
    i = add(t1, 10 - 2);
    const W16 zone2 = t::tab_zone[i];
    W32 maxloc = -1;
    for (W16 z = zone2; z >= zone1; --z) {
        if (l_sub(exc_err_[z], maxloc) > 0) maxloc = exc_err_[z];
    }
    return l_sub(maxloc, thresh_err) > 0 ? 1 : 0;
}

void Encoder::taming_update(W16 gain_pit, W16 t0) {
    W32 worst = -1;
    const W16 n = sub(t0, subframe_samples);
    auto step = [&](W32 err) {
        // Worst-case error growth, 1 + gain * err in Q14. An error of 1.0 (16384) with a gain of
        // 1.0 becomes 32768, or 2.0.
        W32 v = Split::of(err).times(gain_pit);
        v = l_shl(v, 1);
        v = l_add(0x4000, v);
        if (l_sub(v, worst) > 0) worst = v;
        return v;
    };
    // A lag shorter than the subframe reuses samples made in this same subframe, so the growth is
    // applied a second time to its own result. In the example above the second step gives 3.0.
    if (n < 0) {
        const W32 v = step(exc_err_[0]);
        step(v);
    } else {
        const W16 zone1 = t::tab_zone[n];
        const W16 zone2 = t::tab_zone[sub(t0, 1)];
        for (W16 i = zone1; i <= zone2; ++i) step(exc_err_[i]);
    }
    // Entry 0 is the latest subframe. The shift has to follow the steps above, which read the
    // errors from before this subframe.
    for (int i = 3; i >= 1; --i) exc_err_[i] = exc_err_[i - 1];
    exc_err_[0] = worst;
}

W16 Encoder::quantize_gains(const W16* code, const W16* g_coeff, const W16* exp_coeff, W16& gain_pit,
                            W16& gain_cod, W16 tameflag) {
    W16 gcode0;
    W16 exp_gcode0;
    gains_.predict(code, gcode0, exp_gcode0);
    W16 best_gain[2];
    gain::difference(g_coeff, exp_coeff, tameflag, best_gain);
    W16 gcode0_org;
    // Brings the predicted gain to Q4 for the preselection, shifting either way. A gcode0 of 8000
    // with exponent 6 stands for 125 and becomes 2000; 100 with exponent 2 stands for 25 and
    // becomes 400.
    if (exp_gcode0 >= 4) {
        gcode0_org = shr(gcode0, sub(exp_gcode0, 4));
    } else {
        gcode0_org = high(l_shl(W32{gcode0}, sub(4 + 16, exp_gcode0)));
    }
    W16 cand1;
    W16 cand2;
    gain_preselect(best_gain, cand1, cand2, gcode0_org);

    W16 exp_min[5];
    exp_min[0] = add(exp_coeff[0], 13);
    exp_min[1] = add(exp_coeff[1], 14);
    exp_min[2] = add(exp_coeff[2], sub(shl(exp_gcode0, 1), 21));
    exp_min[3] = add(exp_coeff[3], sub(exp_gcode0, 3));
    exp_min[4] = add(exp_coeff[4], sub(exp_gcode0, 4));
    // All five terms are aligned to the smallest exponent, since the distances add them directly.
    // A term with exponent 20 against a minimum of 17 is shifted right by 3.
    W16 e_min = exp_min[0];
    for (int i = 1; i < 5; ++i) {
        if (exp_min[i] < e_min) e_min = exp_min[i];
    }
    Split coeff[5];
    for (int i = 0; i < 5; ++i) coeff[i] = Split::of(l_shr(deposit_h(g_coeff[i]), sub(exp_min[i], e_min)));

    W32 dist_min = max_32;
    // These stay in force if no pair beats the starting distance, which can happen when taming
    // rejects all 32.
    W16 index1 = cand1;
    W16 index2 = cand2;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) {
            const W16 g_pitch = add(t::gbk1[cand1 + i][0], t::gbk2[cand2 + j][0]);
            if (tameflag == 1 && g_pitch >= gp0999) continue;
            const W32 sum = l_add(t::gbk1[cand1 + i][1], t::gbk2[cand2 + j][1]);
            const W16 tmp = low(l_shr(sum, 1));
            const W16 g_code = mult(gcode0, tmp);
            const W16 g2_pitch = mult(g_pitch, g_pitch);
            const W16 g2_code = mult(g_code, g_code);
            const W16 g_pit_cod = mult(g_code, g_pitch);
            // Evaluates the error polynomial in both gains. The constant term, the energy of the
            // target, is left out because it is the same for each pair.
            W32 v = coeff[0].times(g2_pitch);
            v = l_add(v, coeff[1].times(g_pitch));
            v = l_add(v, coeff[2].times(g2_code));
            v = l_add(v, coeff[3].times(g_code));
            v = l_add(v, coeff[4].times(g_pit_cod));
            if (l_sub(v, dist_min) < 0) {
                dist_min = v;
                index1 = add(cand1, static_cast<W16>(i));
                index2 = add(cand2, static_cast<W16>(j));
            }
        }
    }
    gain_pit = add(t::gbk1[index1][0], t::gbk2[index2][0]);
    const W32 gbk12 = l_add(t::gbk1[index1][1], t::gbk2[index2][1]);
    gain_cod = gain::Gains::code_gain(gbk12, gcode0, exp_gcode0);
    // Must follow the predict call above: the history is updated with the gain just chosen and
    // serves the next subframe.
    gains_.update(gbk12);
    // The entries are remapped through tables before packing, so the transmitted index is not the
    // codebook position. The first goes into the bits above the low four.
    return add(static_cast<W16>(t::map1[index1] * 16), t::map2[index2]);
}

// Encodes one frame. Missing samples are taken as zero and any beyond a frame are ignored, yet the
// state moves on by a full frame either way.
Frame Encoder::encode(std::span<const std::int16_t> samples) {
    std::int16_t input[frame_samples]{};
    std::copy_n(samples.begin(), std::min<std::size_t>(samples.size(), frame_samples), input);

    W16* new_speech = old_speech_ + 160;
    // The coded frame starts 40 samples before the newest input, so the analysis can look one
    // subframe ahead. The output lags the input by that much.
    W16* speech = old_speech_ + 120;
    W16* wsp = old_wsp_ + pitch_max;
    W16* exc = old_exc_ + history;
    pre_process(input, new_speech);

    W16 r_h[vad_order + 1];
    W16 r_l[vad_order + 1];
    W16 exp_r0;
    const int np = dtx_ ? vad_order : order;
    analysis::autocorrelate(old_speech_, np, r_h, r_l, exp_r0);
    W16 rh_nbe[coefficients];
    // update_cng takes the correlations from before lag windowing, and lag_window works in place.
    std::copy_n(r_h, coefficients, rh_nbe);
    analysis::lag_window(np, r_h, r_l);
    W16 a_t[coefficients];
    W16 rc[order];
    W16 err;
    levinson_.run(r_h, r_l, a_t, rc, &err);
    W16 lsp_new[order];
    analysis::to_lsp(a_t, lsp_new, lsp_old_);

    W16 aq_t[2 * coefficients];
    W16 ap_t[2 * coefficients];
    Frame out;
    if (dtx_) {
        W16 lsf_new[order];
        lsp::to_vad_frequencies(lsp_new, lsf_new);
        const W16 vad = vad_.decide(rc[1], lsf_new, r_h, r_l, exp_r0, old_speech_, past_vad_, ppast_vad_);
        update_cng(rh_nbe, exp_r0, vad);
        if (vad == 0) {
            std::array<W16, 4> sid{};
            const W16 type = silence_frame(aq_t, sid);
            // The two past decisions are moved up after decide has read them; the speech path does
            // the same below.
            ppast_vad_ = past_vad_;
            past_vad_ = vad;
            const W16* aq = aq_t;
            // No pitch or codebook search runs for silence, but the weighted speech and both
            // filter memories are still brought up to date, so that speech can resume without a
            // jump.
            for (int sf = 0; sf < frame_samples; sf += subframe_samples) {
                W16 xn[subframe_samples];
                lpc::residual(aq, speech + sf, xn, subframe_samples);
                W16 ap[2 * coefficients];
                lpc::weight(aq, gamma1, ap);
                W16* ap1 = ap + coefficients;
                ap1[0] = 4096;
                // Multiplies the weighting filter by 1 - 0.7 / z (22938 in Q15), which damps high
                // frequencies in the signal the open-loop pitch search uses.
                for (int i = 1; i <= order; ++i) ap1[i] = sub(ap[i], mult(ap[i - 1], 22938));
                lpc::synthesise(ap1, xn, wsp + sf, subframe_samples, mem_w_, true);
                // Filtering the difference between the true residual and the excitation, with the
                // memory update on, leaves in mem_w0_ what the next target needs.
                for (int i = 0; i < subframe_samples; ++i) xn[i] = sub(xn[i], exc[sf + i]);
                lpc::synthesise(ap, xn, xn, subframe_samples, mem_w0_, true);
                aq += coefficients;
            }
            sharp_ = sharp_min;
            std::copy(old_speech_ + frame_samples, old_speech_ + 240, old_speech_);
            std::copy(old_wsp_ + frame_samples, old_wsp_ + frame_samples + pitch_max, old_wsp_);
            std::copy(old_exc_ + frame_samples, old_exc_ + frame_samples + history, old_exc_);
            if (type == 2) {
                out.size = 2;
                // Fields of 1, 5, 4 and 5 bits, packed from the top with the lowest bit zero.
                // Values 1, 3, 2 and 5 give 0x8000 + 0xC00 + 0x80 + 0xA = 0x8C8A, sent high byte
                // first.
                const W16 v = static_cast<W16>((sid[0] << 15) | (sid[1] << 10) | (sid[2] << 6) | (sid[3] << 1));
                out.bytes[0] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
                out.bytes[1] = static_cast<std::uint8_t>(v & 0xff);
            }
            return out;
        }
        // Speech resets the seed, so a later pause starts from the same value whatever came
        // before.
        seed_ = noise_seed;
        ppast_vad_ = past_vad_;
        past_vad_ = vad;
    }

    Parameters prm;
    W16 lsp_new_q[order];
    lsp::quantize(quantizer_, lsp_new, lsp_new_q, prm.values[0], prm.values[1]);
    // The first subframe uses a blend with the previous frame's quantized spectrum, so lsp_old_q_
    // may be replaced only after this.
    lsp::interpolate(lsp_old_q_, lsp_new_q, aq_t);
    lpc::weight(aq_t, gamma1, ap_t);
    lpc::weight(aq_t + coefficients, gamma1, ap_t + coefficients);
    std::copy_n(lsp_new, order, lsp_old_);
    std::copy_n(lsp_new_q, order, lsp_old_q_);

    // The residual is placed in exc for three uses: the weighted speech, the target, and the
    // source for lags shorter than a subframe. Each subframe's search then overwrites its own
    // part.
    lpc::residual(aq_t, speech, exc, subframe_samples);
    lpc::residual(aq_t + coefficients, speech + subframe_samples, exc + subframe_samples, subframe_samples);
    {
        W16 ap1[coefficients];
        ap1[0] = 4096;
        for (int sf = 0; sf < 2; ++sf) {
            const W16* ap = ap_t + sf * coefficients;
            for (int i = 1; i <= order; ++i) ap1[i] = sub(ap[i], mult(ap[i - 1], 22938));
            lpc::synthesise(ap1, exc + sf * subframe_samples, wsp + sf * subframe_samples, subframe_samples, mem_w_,
                            true);
        }
    }
    const W16 t_op = open_loop_pitch(wsp);
    // Seven lags around the estimate: 60 gives 57 to 63. At either end the window is moved, so
    // that its width stays the same.
    W16 t0_min = sub(t_op, 3);
    if (t0_min < pitch_min) t0_min = pitch_min;
    W16 t0_max = add(t0_min, 6);
    if (t0_max > pitch_max) {
        t0_max = pitch_max;
        t0_min = sub(t0_max, 6);
    }

    for (int sf = 0; sf < 2; ++sf) {
        const int at = sf * subframe_samples;
        const W16* ap = ap_t + sf * coefficients;
        W16 h1[subframe_samples]{};
        // A pulse of 1.0 in Q12 through the weighted synthesis filter with empty memory gives the
        // impulse response.
        h1[0] = 4096;
        W16 zero_mem[order]{};
        lpc::synthesise(ap, h1, h1, subframe_samples, zero_mem, false);
        W16 xn[subframe_samples];
        // The memory is read but not updated, because its new contents depend on the excitation
        // still to be chosen; the end of this loop writes them.
        lpc::synthesise(ap, exc + at, xn, subframe_samples, mem_w0_, false);
        W16 t0_frac;
        const W16 t0 = closed_loop_pitch(exc + at, xn, h1, t0_min, t0_max, sf, t0_frac);
        const W16 index = encode_lag(t0, t0_frac, t0_min, t0_max, sf);
        if (sf == 0) {
            prm.values[2] = index;
            // Parity protects the lag of the first subframe, on which the relative lag of the
            // second also depends.
            prm.values[3] = parity(index);
        } else {
            prm.values[7] = index;
        }
        W16 y1[subframe_samples];
        W16 mem_zero[order]{};
        // closed_loop_pitch left the pitch vector in exc, so this filters that vector and no
        // longer the residual.
        lpc::synthesise(ap, exc + at, y1, subframe_samples, mem_zero, false);
        W16 g_coeff[4];
        W16 gain_pit = pitch_gain(xn, y1, g_coeff);
        const W16 tame = taming_test(t0, t0_frac);
        // Clipping before the target is reduced means the pulses can make up for the pitch
        // contribution that is held back.
        if (tame == 1 && gain_pit > gpclip) gain_pit = gpclip;
        W16 xn2[subframe_samples];
        for (int i = 0; i < subframe_samples; ++i) {
            const W32 v = l_shl(l_mult(y1[i], gain_pit), 1);
            xn2[i] = sub(xn[i], high(v));
        }
        W16 code[subframe_samples];
        W16 y2[subframe_samples];
        W16 sign;
        // Uses sharp_ from the previous subframe and alters h1, which has no further use after
        // this call.
        const W16 positions = acelp::code(xn2, h1, t0, sharp_, code, y2, sign);
        prm.values[sf == 0 ? 4 : 8] = positions;
        prm.values[sf == 0 ? 5 : 9] = sign;

        W16 g_cs[5];
        W16 exp_cs[5];
        g_cs[0] = g_coeff[0];
        // pitch_gain stores 15 minus the shift, so the sign is turned to get the exponents
        // quantize_gains works with. Entry 1 is -2 <xn, y1>: the mantissa takes the sign, the
        // exponent the factor 2.
        exp_cs[0] = negate(g_coeff[1]);
        g_cs[1] = negate(g_coeff[2]);
        exp_cs[1] = negate(add(g_coeff[3], 1));
        correlations_xy2(xn, y1, y2, g_cs, exp_cs);
        W16 gain_code;
        prm.values[sf == 0 ? 6 : 10] = quantize_gains(code, g_cs, exp_cs, gain_pit, gain_code, tame);

        // The quantized pitch gain, limited at both ends, becomes the sharpening factor of the
        // next subframe.
        sharp_ = gain_pit;
        if (sharp_ > sharp_max) sharp_ = sharp_max;
        if (sharp_ < sharp_min) sharp_ = sharp_min;

        // The final excitation replaces the pitch vector, since later lags must read what the
        // chosen codes produce. With exc = 1000, a pitch gain of 16384 (1.0), code = 8192 (1.0)
        // and gain_code = 2 (1.0 in Q1), the result is 1001.
        for (int i = 0; i < subframe_samples; ++i) {
            W32 v = l_mult(exc[at + i], gain_pit);
            v = l_mac(v, code[i], gain_code);
            exc[at + i] = round_h(l_shl(v, 1));
        }
        taming_update(gain_pit, t0);
        // The last ten samples of the target minus both scaled contributions are the filter's
        // remaining error, which becomes its memory without running the filter again.
        for (int i = subframe_samples - order, j = 0; i < subframe_samples; ++i, ++j) {
            const W16 a = high(l_shl(l_mult(y1[i], gain_pit), 1));
            const W16 b = high(l_shl(l_mult(y2[i], gain_code), 2));
            mem_w0_[j] = sub(xn[i], add(a, b));
        }
    }
    // Each buffer drops its oldest frame, keeping the history the next call reads in front of its
    // new samples. The pointers set at the top depend on this layout.
    std::copy(old_speech_ + frame_samples, old_speech_ + 240, old_speech_);
    std::copy(old_wsp_ + frame_samples, old_wsp_ + frame_samples + pitch_max, old_wsp_);
    std::copy(old_exc_ + frame_samples, old_exc_ + frame_samples + history, old_exc_);

    const auto bytes = prm.pack();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
    out.size = 10;
    return out;
}

std::size_t Encoder::encode_into(std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
    // Whole frames only: 200 samples give two and the last 40 are not read. Room is counted at the
    // size of a speech frame, so shorter silence frames leave part of the output unused.
    const std::size_t frames = std::min(samples.size() / frame_samples, out.size() / speech_frame_bytes);
    std::size_t written = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const Frame frame = encode(samples.subspan(f * frame_samples, frame_samples));
        // Frames are written back to back at their real size, so the position in the output
        // depends on the sizes so far and not on the frame number.
        std::copy_n(frame.bytes.begin(), frame.size, out.begin() + static_cast<std::ptrdiff_t>(written));
        written += frame.size;
    }
    return written;
}

}  // namespace encoder

}  // namespace kelvor::g729
