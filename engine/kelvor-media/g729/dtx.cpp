// Annex B on the encoding side: the voice activity detector, and the choice
// between silence descriptors and untransmitted frames.
#include <algorithm>

#include "kelvor-media/g729/encoder.hpp"
#include "kelvor-media/g729/tables.hpp"

namespace kelvor::g729 {

using namespace arith;
namespace t = tables;

namespace dtx {

// Sum of nb autocorrelation sets of 11 values, each with its own exponent,
// normalised into sum with exponent sh_sum.
void sum(const W16* acf, const W16* sh_acf, W16* out, W16& sh_sum, int nb) {
    W16 sh0 = sh_acf[0];
    for (int i = 1; i < nb; ++i) {
        if (sh_acf[i] < sh0) sh0 = sh_acf[i];
    }
    sh0 = add(sh0, 14);
    W32 tab[coefficients]{};
    const W16* p = acf;
    for (int i = 0; i < nb; ++i) {
        const W16 shift = sub(sh0, sh_acf[i]);
        for (int j = 0; j < coefficients; ++j) tab[j] = l_add(tab[j], l_shl(W32{*p++}, shift));
    }
    const W16 norm = norm_l(tab[0]);
    for (int i = 0; i < coefficients; ++i) out[i] = high(l_shl(tab[i], norm));
    sh_sum = add(sh0, sub(norm, 16));
}

// Autocorrelation of a filter's coefficients, normalised.
void filter_correlation(const W16* coeff, W16* r, W16& sh) {
    W32 acc = 0;
    for (int j = 0; j < coefficients; ++j) acc = l_mac(acc, coeff[j], coeff[j]);
    sh = norm_l(acc);
    r[0] = round_h(l_shl(acc, sh));
    for (int i = 1; i < coefficients; ++i) {
        acc = 0;
        for (int j = 0; j < coefficients - i; ++j) acc = l_mac(acc, coeff[j], coeff[j + i]);
        r[i] = round_h(l_shl(acc, sh));
    }
}

// Whether the spectrum of acf departs from the reference filter by more than
// the threshold allows (the Itakura distance test).
bool differs(const W16* r_coeff, W16 sh_r_coeff, const W16* acf, W16 alpha, W16 threshold) {
    W16 sh[2] = {0, 0};
    int ind = 1;
    W32 t0;
    for (;;) {
        bool overflow = false;
        W16 a = shr(r_coeff[0], sh[0]);
        W16 b = shr(acf[0], sh[1]);
        t0 = l_shr(l_mult(a, b, overflow), 1);
        for (int i = 1; i <= order; ++i) {
            a = shr(r_coeff[i], sh[0]);
            b = shr(acf[i], sh[1]);
            t0 = l_mac(t0, a, b, overflow);
        }
        if (!overflow) break;
        sh[ind] = add(sh[ind], 1);
        ind = 1 - ind;
    }
    W16 a = mult_r(alpha, threshold);
    W32 t1 = l_add(W32{a}, W32{alpha});
    a = add(sh_r_coeff, 9);
    a = sub(a, add(sh[0], sh[1]));
    t1 = l_shl(t1, a);
    return l_sub(t0, t1) > 0;
}

}  // namespace dtx

namespace encoder {

// The detector of Annex B with the changes G.729 Appendix II makes for calls
// over IP: after the multi-boundary decision a noise decision is held as
// speech for up to six frames after speech; the background means are updated
// whatever the spectral distance; and when none of the first 32 frames is
// loud enough to learn from, the learning starts again. The last smoothing
// stage, which turns a frame within 3 dB of the background mean into noise,
// only acts on a frame that follows noise, rises less than 3 dB over it and
// has the background's spectrum, as Appendix III has it. Everywhere it
// acted, it cut the talker's quietest syllables out of continuous talk: there
// the background mean is reset to the quietest frame of the last 128, which
// is then speech. Straight after noise it still keeps a lone speech decision
// in steady noise from going out as a burst the hangover would stretch.
W16 Encoder::Vad::decide(W16 rc, const W16* lsf, const W16* r_h, const W16* r_l, W16 exp_r0, const W16* sigpp,
                         W16 prev_marker, W16 pprev_marker) {
    frames = frames == 32767 ? W16{256} : static_cast<W16>(frames + 1);
    const W16 frm_count = frames;
    constexpr W16 noise = 0;
    constexpr W16 voice = 1;
    constexpr W16 init_frame = 32;
    constexpr W16 init_count = 20;
    W16 exp;
    W16 frac;

    W32 acc = Split{r_h[0], r_l[0]}.value();
    log2(acc, exp, frac);
    acc = Split{exp, frac}.times(9864);
    W16 i = sub(sub(exp_r0, 1), 1);
    acc = l_mac(acc, 9864, i);
    acc = l_shl(acc, 11);
    const W16 energy = sub(high(acc), 4875);

    acc = 0;
    for (int k = 1; k <= 12; ++k) acc = l_mac(acc, r_h[k], t::lbf_corr[k]);
    acc = l_shl(acc, 1);
    acc = l_mac(acc, r_h[0], t::lbf_corr[0]);
    log2(acc, exp, frac);
    acc = Split{exp, frac}.times(9864);
    i = sub(sub(exp_r0, 1), 1);
    acc = l_mac(acc, 9864, i);
    acc = l_shl(acc, 11);
    const W16 energy_low = sub(high(acc), 4875);

    acc = 0;
    for (int k = 0; k < order; ++k) {
        const W16 d = sub(lsf[k], mean_lsf[k]);
        acc = l_mac(acc, d, d);
    }
    const W16 sd = high(acc);

    W16 zc = 0;
    for (int k = 121; k <= 200; ++k) {
        if (mult(sigpp[k - 1], sigpp[k]) < 0) zc = add(zc, 410);
    }

    if (frm_count < 129) {
        if (energy < min) {
            min = energy;
            prev_min = energy;
        }
        if ((frm_count & 7) == 0) {
            i = sub(shr(frm_count, 3), 1);
            min_buffer[i] = min;
            min = max_16;
        }
    }
    if ((frm_count & 7) == 0) {
        prev_min = min_buffer[0];
        for (int k = 1; k < 16; ++k) {
            if (min_buffer[k] < prev_min) prev_min = min_buffer[k];
        }
    }
    if (frm_count >= 129) {
        if ((frm_count & 7) == 1) {
            min = prev_min;
            next_min = max_16;
        }
        if (energy < min) min = energy;
        if (energy < next_min) next_min = energy;
        if ((frm_count & 7) == 0) {
            for (int k = 0; k < 15; ++k) min_buffer[k] = min_buffer[k + 1];
            min_buffer[15] = next_min;
            prev_min = min_buffer[0];
            for (int k = 1; k < 16; ++k) {
                if (min_buffer[k] < prev_min) prev_min = min_buffer[k];
            }
        }
    }

    W16 marker = voice;
    if (frm_count <= init_frame) {
        if (energy < 3072) {
            marker = noise;
            ++less_count;
        } else {
            marker = voice;
            mean_e = high(l_mac(deposit_h(mean_e), energy, 1024));
            mean_szc = high(l_mac(deposit_h(mean_szc), zc, 1024));
            for (int k = 0; k < order; ++k) mean_lsf[k] = high(l_mac(deposit_h(mean_lsf[k]), lsf[k], 1024));
        }
    }
    if (frm_count == init_frame && less_count == init_frame) {
        // Not one frame of the first 32 was loud enough to learn the
        // background from (digital silence before the talker): means learned
        // from nothing would hold every later frame as speech, so the learning
        // starts again with the frames that follow.
        frames = 0;
        less_count = 0;
        prev_energy = energy;
        return noise;
    }
    if (frm_count >= init_frame) {
        if (frm_count == init_frame) {
            const W16 factor = t::factor_fx[less_count];
            const W16 shift = t::shift_fx[less_count];
            mean_e = high(l_shl(l_mult(mean_e, factor), shift));
            mean_szc = high(l_shl(l_mult(mean_szc, factor), shift));
            for (int k = 0; k < order; ++k) mean_lsf[k] = high(l_shl(l_mult(mean_lsf[k], factor), shift));
            mean_se = sub(mean_e, 2048);
            mean_sle = sub(mean_e, 2458);
        }
        const W16 dse = sub(mean_se, energy);
        const W16 dsle = sub(mean_sle, energy_low);
        const W16 dszc = sub(mean_szc, zc);

        if (energy < 3072) {
            marker = noise;
        } else {
            // The fourteen decision boundaries, tested in order.
            auto boundaries = [&]() -> W16 {
                W32 a = l_mult(dszc, -14680);
                a = l_mac(a, 8192, -28521);
                a = l_shr(a, 8);
                a = l_add(a, deposit_h(sd));
                if (a > 0) return voice;
                a = l_mult(dszc, 19065);
                a = l_mac(a, 8192, -19446);
                a = l_shr(a, 7);
                a = l_add(a, deposit_h(sd));
                if (a > 0) return voice;
                a = l_mult(dszc, 20480);
                a = l_mac(a, 8192, 16384);
                a = l_shr(a, 2);
                a = l_add(a, deposit_h(dse));
                if (a < 0) return voice;
                a = l_mult(dszc, -16384);
                a = l_mac(a, 8192, 19660);
                a = l_shr(a, 2);
                a = l_add(a, deposit_h(dse));
                if (a < 0) return voice;
                a = l_mult(dse, 32767);
                a = l_mac(a, 1024, 30802);
                if (a < 0) return voice;
                a = l_mult(sd, -28160);
                a = l_mac(a, 64, 19988);
                a = l_mac(a, dse, 512);
                if (a < 0) return voice;
                a = l_mult(sd, 32767);
                a = l_mac(a, 32, -30199);
                if (a > 0) return voice;
                a = l_mult(dszc, -20480);
                a = l_mac(a, 8192, 22938);
                a = l_shr(a, 2);
                a = l_add(a, deposit_h(dse));
                if (a < 0) return voice;
                a = l_mult(dszc, 23831);
                a = l_mac(a, 4096, 31576);
                a = l_shr(a, 2);
                a = l_add(a, deposit_h(dse));
                if (a < 0) return voice;
                a = l_mult(dse, 32767);
                a = l_mac(a, 2048, 17367);
                if (a < 0) return voice;
                a = l_mult(sd, -22400);
                a = l_mac(a, 32, 25395);
                a = l_mac(a, dsle, 256);
                if (a < 0) return voice;
                a = l_mult(dse, -30427);
                a = l_mac(a, 256, -29959);
                a = l_add(a, deposit_h(dsle));
                if (a > 0) return voice;
                a = l_mult(dse, -23406);
                a = l_mac(a, 512, 28087);
                a = l_add(a, deposit_h(dsle));
                if (a < 0) return voice;
                a = l_mult(dse, 24576);
                a = l_mac(a, 1024, 29491);
                a = l_mac(a, dsle, 16384);
                if (a < 0) return voice;
                return noise;
            };
            marker = boundaries();
        }

        if (marker == voice) count_inert = 0;
        if (marker == noise && count_inert < 6) {
            ++count_inert;
            marker = voice;
        }
        if (prev_marker == voice && marker == noise && add(dse, 410) < 0 && energy > 3072) marker = voice;
        if (flag == 1) {
            if (pprev_marker == voice && prev_marker == voice && marker == noise &&
                abs_s(sub(prev_energy, energy)) <= 614) {
                ++count_ext;
                marker = voice;
                if (count_ext <= 4) {
                    flag = 1;
                } else {
                    count_ext = 0;
                    flag = 0;
                }
            }
        } else {
            flag = 1;
        }
        if (marker == noise) count_sil = static_cast<W16>(std::min<int>(count_sil + 1, max_16));
        if (marker == voice && count_sil > 10 && sub(energy, prev_energy) <= 614) {
            marker = noise;
            count_sil = 0;
            count_inert = 6;
        }
        if (marker == voice) count_sil = 0;
        if (sub(energy, 614) < mean_se && frm_count > 128 && rc < 19661 && prev_marker == noise &&
            sub(energy, prev_energy) < 614 && sd < 60) {
            marker = noise;
        }
        if (sub(energy, 614) < mean_se && rc < 24576) {
            count_update = static_cast<W16>(std::min<int>(count_update + 1, max_16));
            int row = 5;
            if (count_update < init_count) {
                row = 0;
            } else if (count_update < init_count + 10) {
                row = 1;
            } else if (count_update < init_count + 20) {
                row = 2;
            } else if (count_update < init_count + 30) {
                row = 3;
            } else if (count_update < init_count + 40) {
                row = 4;
            }
            const W16* c = t::vad_update_coef[row];
            mean_se = high(l_mac(l_mult(c[0], mean_se), c[1], energy));
            mean_sle = high(l_mac(l_mult(c[0], mean_sle), c[1], energy_low));
            mean_szc = high(l_mac(l_mult(c[2], mean_szc), c[3], zc));
            for (int k = 0; k < order; ++k) mean_lsf[k] = high(l_mac(l_mult(c[4], mean_lsf[k]), c[5], lsf[k]));
        }
        if (frm_count > 128 && ((mean_se < min && sd < 83) || sub(sub(mean_se, min), 2048) > 0)) {
            mean_se = min;
            count_update = 0;
        }
    }
    prev_energy = energy;
    return marker;
}

void Encoder::update_sum_acf() {
    auto& c = cng_;
    for (int i = 3 * coefficients - 1; i >= coefficients; --i) c.sum_acf[i] = c.sum_acf[i - coefficients];
    for (int i = 2; i >= 1; --i) c.sh_sum_acf[i] = c.sh_sum_acf[i - 1];
    dtx::sum(c.acf, c.sh_acf, c.sum_acf, c.sh_sum_acf[0], 2);
}

void Encoder::update_cng(const W16* r_h, W16 exp_r, W16 vad) {
    auto& c = cng_;
    for (int i = 2 * coefficients - 1; i >= coefficients; --i) c.acf[i] = c.acf[i - coefficients];
    c.sh_acf[1] = c.sh_acf[0];
    c.sh_acf[0] = negate(add(16, exp_r));
    std::copy_n(r_h, coefficients, c.acf);
    c.fr_cur = add(c.fr_cur, 1);
    if (c.fr_cur == 2) {
        c.fr_cur = 0;
        if (vad != 0) update_sum_acf();
    }
}

void Encoder::past_filter(W16* coeff) {
    auto& c = cng_;
    W16 s_sum[coefficients];
    W16 sh;
    dtx::sum(c.sum_acf, c.sh_sum_acf, s_sum, sh, 3);
    if (s_sum[0] == 0) {
        coeff[0] = 4096;
        std::fill_n(coeff + 1, order, W16{0});
        return;
    }
    const W16 zero[coefficients]{};
    W16 bid[order];
    W16 err;
    levinson_.run(s_sum, zero, coeff, bid, &err);
}

W16 Encoder::silence_frame(W16* a_q, std::array<W16, 4>& sid) {
    auto& c = cng_;
    c.ener[1] = c.ener[0];
    c.sh_ener[1] = c.sh_ener[0];
    W16 cur_acf[coefficients];
    dtx::sum(c.acf, c.sh_acf, cur_acf, c.sh_ener[0], 2);
    // The stored autocorrelations count r[0] at four times the window's energy,
    // while the descriptor's energy factors take it at twice (the doubling of
    // the multiply-accumulate): one more bit of exponent describes the noise at
    // its level instead of 3 dB under it, as decoders play the descriptor.
    c.sh_ener[0] = sub(c.sh_ener[0], 1);
    W16 cur_coeff[coefficients] = {4096};
    if (cur_acf[0] == 0) {
        c.ener[0] = 0;
    } else {
        const W16 zero[coefficients]{};
        W16 bid[order];
        levinson_.run(cur_acf, zero, cur_coeff, bid, &c.ener[0]);
    }
    W16 type;
    W16 energyq;
    W16 cur_igain;
    if (past_vad_ != 0) {
        // The first silent frame after speech always describes the noise.
        type = 2;
        c.count_fr0 = 0;
        c.nb_ener = 1;
        cur_igain = sid::quantize(c.ener, c.sh_ener, c.nb_ener, energyq);
    } else {
        c.nb_ener = add(c.nb_ener, 1);
        if (c.nb_ener > 2) c.nb_ener = 2;
        cur_igain = sid::quantize(c.ener, c.sh_ener, c.nb_ener, energyq);
        if (dtx::differs(c.r_coeff, c.sh_r_coeff, cur_acf, c.ener[0], 4855)) c.flag_chang = 1;
        if (sub(abs_s(sub(c.prev_energy, energyq)), 2) > 0) c.flag_chang = 1;
        c.count_fr0 = add(c.count_fr0, 1);
        if (c.count_fr0 < 3) {
            type = 0;
        } else {
            type = c.flag_chang != 0 ? 2 : 0;
            c.count_fr0 = 3;
        }
    }
    if (type == 2) {
        c.count_fr0 = 0;
        c.flag_chang = 0;
        past_filter(c.past_coeff);
        dtx::filter_correlation(c.past_coeff, c.r_coeff, c.sh_r_coeff);
        const W16* lpc_coeff = c.past_coeff;
        if (dtx::differs(c.r_coeff, c.sh_r_coeff, cur_acf, c.ener[0], 3161)) {
            lpc_coeff = cur_coeff;
            dtx::filter_correlation(cur_coeff, c.r_coeff, c.sh_r_coeff);
        }
        W16 lsp_new[order];
        analysis::to_lsp(lpc_coeff, lsp_new, lsp_old_q_);
        W16 idx[3];
        lsp::quantize_noise(quantizer_, lsp_new, c.lsp_sid_q, idx);
        c.prev_energy = energyq;
        sid = {idx[0], idx[1], idx[2], cur_igain};
        c.sid_gain = t::tab_Sidgain[cur_igain];
    }
    if (past_vad_ != 0) {
        c.cur_gain = c.sid_gain;
    } else {
        c.cur_gain = mult_r(c.cur_gain, 28672);
        c.cur_gain = add(c.cur_gain, mult_r(c.sid_gain, 4096));
    }
    comfort::SubframeTrace trace[2];
    comfort::excite(c.cur_gain, old_exc_ + history, seed_, trace);
    for (const auto& tr : trace) taming_update(tr.pitch_gain, tr.delay);
    lsp::interpolate(lsp_old_q_, c.lsp_sid_q, a_q);
    std::copy_n(c.lsp_sid_q, order, lsp_old_q_);
    if (c.fr_cur == 0) update_sum_acf();
    return type;
}

}  // namespace encoder

}  // namespace kelvor::g729
