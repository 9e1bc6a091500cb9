#include "kelvor-media/g729/decoder.hpp"

#include <algorithm>

#include "kelvor-media/g729/tables.hpp"

namespace kelvor::g729 {

using namespace arith;
namespace t = tables;

namespace {

constexpr W16 gamma2_pst = 18022;
constexpr W16 gamma1_pst = 22938;
constexpr W16 mu = 26214;
constexpr W16 agc_fac = 29491;
constexpr W16 agc_fac1 = 3276;
constexpr W16 inv_gammap = 21845;
constexpr W16 gammap_2 = 10923;
constexpr W16 gammap = 16384;
constexpr int impulse_length = 22;

// Reads bits most significant first; bits past the end read as zero.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    W16 take(int count) {
        W16 v = 0;
        for (int i = 0; i < count; ++i, ++at_) {
            const std::size_t byte = at_ / 8;
            const int bit = byte < bytes_.size() ? (bytes_[byte] >> (7 - at_ % 8)) & 1 : 0;
            v = static_cast<W16>((v << 1) | bit);
        }
        return v;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The first sub-frame delay: integer part and fraction in thirds.
void delay_first(W16 index, W16& t0, W16& frac) {
    if (index < 197) {
        t0 = add(mult(add(index, 2), 10923), 19);
        const W16 i = add(add(t0, t0), t0);
        frac = add(sub(index, i), 58);
    } else {
        t0 = sub(index, 112);
        frac = 0;
    }
}

// The second sub-frame delay, relative to the first one's integer part.
void delay_second(W16 index, W16& t0, W16& frac) {
    W16 t0_min = sub(t0, 5);
    if (t0_min < pitch_min) t0_min = pitch_min;
    W16 t0_max = add(t0_min, 9);
    if (t0_max > pitch_max) {
        t0_max = pitch_max;
        t0_min = sub(t0_max, 9);
    }
    W16 i = sub(mult(add(index, 2), 10923), 1);
    t0 = add(i, t0_min);
    i = add(add(i, i), i);
    frac = sub(sub(index, 2), i);
}

// Four pulses of +-1 (Q13) from 13 position bits and 4 sign bits.
void fixed_codebook(W16 sign, W16 index, W16* code) {
    W16 pos[4];
    W16 i = static_cast<W16>(index & 7);
    pos[0] = add(i, shl(i, 2));
    index = shr(index, 3);
    i = static_cast<W16>(index & 7);
    pos[1] = add(add(i, shl(i, 2)), 1);
    index = shr(index, 3);
    i = static_cast<W16>(index & 7);
    pos[2] = add(add(i, shl(i, 2)), 2);
    index = shr(index, 3);
    const W16 j = static_cast<W16>(index & 1);
    index = shr(index, 1);
    i = static_cast<W16>(index & 7);
    pos[3] = add(add(add(i, shl(i, 2)), 3), j);
    std::fill_n(code, subframe_samples, W16{0});
    for (int k = 0; k < 4; ++k) {
        code[pos[k]] = (sign & 1) != 0 ? 8191 : -8192;
        sign = shr(sign, 1);
    }
}

W16 parity_error(W16 index, W16 parity_bit) {
    W16 tmp = shr(index, 1);
    W16 sum = 1;
    for (int i = 0; i <= 5; ++i) {
        tmp = shr(tmp, 1);
        sum = add(sum, static_cast<W16>(tmp & 1));
    }
    sum = add(sum, parity_bit);
    return static_cast<W16>(sum & 1);
}

}  // namespace

W16 parity(W16 delay_index) {
    W16 tmp = shr(delay_index, 1);
    W16 sum = 1;
    for (int i = 0; i <= 5; ++i) {
        tmp = shr(tmp, 1);
        sum = add(sum, static_cast<W16>(tmp & 1));
    }
    return static_cast<W16>(sum & 1);
}

Parameters Parameters::unpack(std::span<const std::uint8_t> frame) {
    Parameters p;
    BitReader reader(frame.first(std::min(frame.size(), speech_frame_bytes)));
    for (std::size_t i = 0; i < p.values.size(); ++i) p.values[i] = reader.take(t::bitsno[i]);
    return p;
}

std::array<std::uint8_t, speech_frame_bytes> Parameters::pack() const {
    std::array<std::uint8_t, speech_frame_bytes> out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (int b = t::bitsno[i] - 1; b >= 0; --b, ++at) {
            if ((values[i] >> b) & 1) out[at / 8] |= static_cast<std::uint8_t>(0x80 >> (at % 8));
        }
    }
    return out;
}

Decoder::Decoder() {
    std::copy_n(t::lsp_old, order, lsp_old_);
    std::copy_n(t::freq_prev_reset, order, prev_lsf_);
    std::copy_n(t::lspSid, order, lsp_sid_);
    sid_gain_ = t::tab_Sidgain[0];
}

void Decoder::synthesise_frame(const W16* a_both, W16* synth) {
    W16* exc = old_exc_ + history;
    for (int sf = 0; sf < 2; ++sf) {
        const int at = sf * subframe_samples;
        const W16* a = a_both + sf * coefficients;
        if (lpc::synthesise(a, exc + at, synth + at, subframe_samples, mem_syn_, false)) {
            // Saturated: the whole excitation history is scaled down and the
            // sub-frame synthesised again from it.
            for (auto& v : old_exc_) v = shr(v, 2);
            lpc::synthesise(a, exc + at, synth + at, subframe_samples, mem_syn_, true);
        } else {
            std::copy_n(synth + at + subframe_samples - order, order, mem_syn_);
        }
    }
}

void Decoder::speech(const Parameters& parameters, bool erased, W16* synth) {
    const auto& p = parameters.values;
    W16 lsf[order];
    if (!erased) {
        const W16 mode = static_cast<W16>(shr(p[0], 7) & 1);
        quantizer_.decode(mode, static_cast<W16>(p[0] & 127), static_cast<W16>(shr(p[1], 5) & 31),
                          static_cast<W16>(p[1] & 31), lsf);
        std::copy_n(lsf, order, prev_lsf_);
        prev_mode_ = mode;
    } else {
        std::copy_n(prev_lsf_, order, lsf);
        quantizer_.unpredict_with(prev_lsf_, prev_mode_);
    }
    W16 lsp_new[order];
    lsp::to_cosines(lsf, lsp_new);
    seed_ = noise_seed;
    lsp::interpolate(lsp_old_, lsp_new, a_t_);
    std::copy_n(lsp_new, order, lsp_old_);

    W16* exc = old_exc_ + history;
    W16 t0 = 0;
    W16 frac = 0;
    for (int sf = 0; sf < 2; ++sf) {
        const int at = sf * subframe_samples;
        const W16 index = sf == 0 ? p[2] : p[7];
        const bool bad = erased || (sf == 0 && parity_error(p[2], p[3]) != 0);
        if (!bad) {
            if (sf == 0) {
                delay_first(index, t0, frac);
            } else {
                delay_second(index, t0, frac);
            }
            old_t0_ = t0;
        } else {
            t0 = old_t0_;
            frac = 0;
            old_t0_ = add(old_t0_, 1);
            if (old_t0_ > pitch_max) old_t0_ = pitch_max;
        }
        t2_[sf] = t0;

        pitch::interpolate(exc + at, t0, frac, subframe_samples);

        W16 positions = sf == 0 ? p[4] : p[8];
        W16 signs = sf == 0 ? p[5] : p[9];
        if (erased) {
            positions = static_cast<W16>(random(seed_fer_) & 0x1fff);
            signs = static_cast<W16>(random(seed_fer_) & 0x000f);
        }
        W16 code[subframe_samples];
        fixed_codebook(signs, positions, code);
        const W16 sharp = shl(sharp_, 1);
        if (t0 < subframe_samples) {
            for (int i = t0; i < subframe_samples; ++i) code[i] = add(code[i], mult(code[i - t0], sharp));
        }

        if (erased) {
            gain_pitch_ = mult(gain_pitch_, 29491);
            if (gain_pitch_ > 29491) gain_pitch_ = 29491;
            gain_code_ = mult(gain_code_, 32111);
            gains_.erase();
        } else {
            gains_.decode(sf == 0 ? p[6] : p[10], code, gain_pitch_, gain_code_);
        }

        sharp_ = gain_pitch_;
        if (sharp_ > sharp_max) sharp_ = sharp_max;
        if (sharp_ < sharp_min) sharp_ = sharp_min;

        for (int i = 0; i < subframe_samples; ++i) {
            W32 v = l_mult(exc[at + i], gain_pitch_);
            v = l_mac(v, code[i], gain_code_);
            exc[at + i] = round_h(l_shl(v, 1));
        }
        const W16* a = a_t_ + sf * coefficients;
        if (lpc::synthesise(a, exc + at, synth + at, subframe_samples, mem_syn_, false)) {
            for (auto& v : old_exc_) v = shr(v, 2);
            lpc::synthesise(a, exc + at, synth + at, subframe_samples, mem_syn_, true);
        } else {
            std::copy_n(synth + at + subframe_samples - order, order, mem_syn_);
        }
    }
    if (!erased) {
        const W32 energy = mac_squares(0, exc, frame_samples);
        const W16 sh = norm_l(energy);
        sid_sav_ = round_h(l_shl(energy, sh));
        sh_sid_sav_ = sub(16, sh);
    }
    last_speech_ = true;
    std::copy(old_exc_ + frame_samples, old_exc_ + frame_samples + history, old_exc_);
}

void Decoder::comfort(const std::uint8_t* sid, bool erased, W16* synth) {
    if (sid != nullptr) {
        BitReader reader(std::span<const std::uint8_t>(sid, sid_frame_bytes));
        const W16 mode = reader.take(1);
        const W16 first = reader.take(5);
        const W16 second = reader.take(4);
        const W16 energy = reader.take(5);
        sid_gain_ = t::tab_Sidgain[energy];
        quantizer_.decode_sid(mode, first, second, lsp_sid_);
    } else if (last_speech_) {
        // No descriptor after speech: the level comes from the last good
        // frame's excitation, through the descriptor energy quantizer.
        W16 enerq;
        const W16 index = sid::quantize(&sid_sav_, &sh_sid_sav_, 0, enerq);
        sid_gain_ = index <= 31 ? t::tab_Sidgain[index] : 0;
    }
    if (last_speech_) {
        cur_gain_ = sid_gain_;
    } else {
        cur_gain_ = mult_r(cur_gain_, 28672);
        cur_gain_ = add(cur_gain_, mult_r(sid_gain_, 4096));
    }
    W16* exc = old_exc_ + history;
    comfort::SubframeTrace trace[2];
    comfort::excite(cur_gain_, exc, seed_, trace);
    lsp::interpolate(lsp_old_, lsp_sid_, a_t_);
    std::copy_n(lsp_sid_, order, lsp_old_);
    synthesise_frame(a_t_, synth);
    t2_[0] = t2_[1] = old_t0_;
    sharp_ = sharp_min;
    if (!erased) {
        const W32 energy = mac_squares(0, exc, frame_samples);
        const W16 sh = norm_l(energy);
        sid_sav_ = round_h(l_shl(energy, sh));
        sh_sid_sav_ = sub(16, sh);
    }
    last_speech_ = false;
    std::copy(old_exc_ + frame_samples, old_exc_ + frame_samples + history, old_exc_);
}

void Decoder::postfilter(W16* syn, bool long_term) {
    W16 out[frame_samples];
    W16* res2 = res2_ + pitch_max;
    W16* scal_res2 = scal_res2_ + pitch_max;
    for (int sf = 0; sf < 2; ++sf) {
        const int at = sf * subframe_samples;
        const W16* az = a_t_ + sf * coefficients;
        W16 t0_min = sub(t2_[sf], 3);
        W16 t0_max = add(t0_min, 6);
        if (t0_max > pitch_max) {
            t0_max = pitch_max;
            t0_min = sub(t0_max, 6);
        }
        W16 ap3[coefficients];
        W16 ap4[coefficients];
        lpc::weight(az, gamma2_pst, ap3);
        lpc::weight(az, gamma1_pst, ap4);
        lpc::residual(ap3, syn + at, res2, subframe_samples);
        for (int j = 0; j < subframe_samples; ++j) scal_res2[j] = shr(res2[j], 2);

        W16 res2_pst[subframe_samples];
        bool filtered = false;
        if (long_term) {
            // The best integer delay around the decoded one, by correlation.
            W32 cor_max = min_32;
            W16 best = t0_min;
            // |2 x y| <= x^2 + y^2: when the window's energy fits, no
            // correlation's partial sum can saturate.
            std::int64_t window = 0;
            for (int j = -t0_max; j < subframe_samples; ++j) window += 2 * (std::int64_t{scal_res2[j]} * scal_res2[j]);
            const bool plain = window <= max_32;
            for (W16 i = t0_min; i <= t0_max; ++i) {
                W32 corr = 0;
                if (plain) {
                    for (int j = 0; j < subframe_samples; ++j) corr += W32{scal_res2[j]} * scal_res2[j - i];
                    corr *= 2;
                } else {
                    corr = mac_dot(0, scal_res2, scal_res2 - i, subframe_samples);
                }
                if (l_sub(corr, cor_max) > 0) {
                    cor_max = corr;
                    best = i;
                }
            }
            const W32 ener = mac_squares(1, scal_res2 - best, subframe_samples);
            const W32 ener0 = mac_squares(1, scal_res2, subframe_samples);
            if (cor_max < 0) cor_max = 0;
            W32 top = cor_max;
            if (ener > top) top = ener;
            if (ener0 > top) top = ener0;
            const W16 j = norm_l(top);
            W16 cmax = round_h(l_shl(cor_max, j));
            W16 en = round_h(l_shl(ener, j));
            const W16 en0 = round_h(l_shl(ener0, j));
            W32 test = l_mult(cmax, cmax);
            test = l_sub(test, l_shr(l_mult(en, en0), 1));
            if (test >= 0) {
                W16 g0;
                W16 gain;
                if (cmax > en) {
                    g0 = inv_gammap;
                    gain = gammap_2;
                } else {
                    cmax = shr(mult(cmax, gammap), 1);
                    en = shr(en, 1);
                    const W16 sum = add(cmax, en);
                    if (sum > 0) {
                        gain = divide(cmax, sum);
                        g0 = sub(32767, gain);
                    } else {
                        g0 = 32767;
                        gain = 0;
                    }
                }
                for (int i = 0; i < subframe_samples; ++i) {
                    res2_pst[i] = add(mult(g0, res2[i]), mult(gain, res2[i - best]));
                }
                filtered = true;
            }
        }
        if (!filtered) std::copy_n(res2, subframe_samples, res2_pst);

        // Tilt compensation from the impulse response of A(z/g2)/A(z/g1).
        W16 h[impulse_length];
        std::copy_n(ap3, coefficients, h);
        std::fill(h + coefficients, h + impulse_length, W16{0});
        lpc::synthesise(ap4, h, h, impulse_length, h + coefficients, false);
        W32 acc = mac_squares(0, h, impulse_length);
        const W16 r0 = high(acc);
        acc = l_mult(h[0], h[1]);
        for (int i = 1; i < impulse_length - 1; ++i) acc = l_mac(acc, h[i], h[i + 1]);
        W16 r1 = high(acc);
        if (r1 <= 0) {
            r1 = 0;
        } else {
            r1 = mult(r1, mu);
            r1 = divide(r1, r0);
        }
        const W16 last = res2_pst[subframe_samples - 1];
        for (int i = subframe_samples - 1; i > 0; --i) res2_pst[i] = sub(res2_pst[i], mult(r1, res2_pst[i - 1]));
        res2_pst[0] = sub(res2_pst[0], mult(r1, mem_pre_));
        mem_pre_ = last;

        lpc::synthesise(ap4, res2_pst, out + at, subframe_samples, mem_syn_pst_, true);

        // Gain control toward the energy of the unfiltered synthesis.
        W16* sig_out = out + at;
        const W16* sig_in = syn + at;
        // Sums of squares: saturating once at the end is saturating at each step.
        auto quarter_energy = [](const W16* sig) {
            std::int64_t e = 0;
            for (int i = 0; i < subframe_samples; ++i) {
                const W32 v = sig[i] >> 2;
                e += 2 * v * v;
            }
            return saturate(e);
        };
        W32 s = quarter_energy(sig_out);
        if (s == 0) {
            past_gain_ = 0;
        } else {
            W16 exp = sub(norm_l(s), 1);
            const W16 gain_out = round_h(l_shl(s, exp));
            s = quarter_energy(sig_in);
            W16 g0;
            if (s == 0) {
                g0 = 0;
            } else {
                const W16 i = norm_l(s);
                const W16 gain_in = round_h(l_shl(s, i));
                exp = sub(exp, i);
                s = W32{divide(gain_out, gain_in)};
                s = l_shl(s, 7);
                s = l_shr(s, exp);
                s = inverse_sqrt(s);
                g0 = mult(round_h(l_shl(s, 9)), agc_fac1);
            }
            W16 gain = past_gain_;
            for (int i = 0; i < subframe_samples; ++i) {
                gain = mult(gain, agc_fac);
                gain = add(gain, g0);
                sig_out[i] = high(l_shl(l_mult(sig_out[i], gain), 3));
            }
            past_gain_ = gain;
        }

        std::copy(res2 + subframe_samples - pitch_max, res2 + subframe_samples, res2 - pitch_max);
        std::copy(scal_res2 + subframe_samples - pitch_max, scal_res2 + subframe_samples, scal_res2 - pitch_max);
    }
    std::copy_n(syn + frame_samples - order, order, syn - order);
    std::copy_n(out, frame_samples, syn);
}

void Decoder::output_filter(W16* signal) {
    for (int i = 0; i < frame_samples; ++i) {
        const W16 x2 = x1_;
        x1_ = x0_;
        x0_ = signal[i];
        // The terms as the double-precision products form them; when their
        // magnitudes sum inside 32 bits no partial sum saturates.
        const W32 terms[7] = {
            2 * (W32{y1_hi_} * t::a100[1]), 2 * ((W32{y1_lo_} * t::a100[1]) >> 15),
            2 * (W32{y2_hi_} * t::a100[2]), 2 * ((W32{y2_lo_} * t::a100[2]) >> 15),
            2 * (W32{x0_} * t::b100[0]),    2 * (W32{x1_} * t::b100[1]),
            2 * (W32{x2} * t::b100[2]),
        };
        std::int64_t total = 0;
        std::int64_t magnitude = 0;
        for (W32 term : terms) {
            total += term;
            magnitude += term < 0 ? -std::int64_t{term} : term;
        }
        W32 v;
        if (magnitude <= max_32) {
            v = static_cast<W32>(total);
        } else {
            v = Split{y1_hi_, y1_lo_}.times(t::a100[1]);
            v = l_add(v, Split{y2_hi_, y2_lo_}.times(t::a100[2]));
            v = l_mac(v, x0_, t::b100[0]);
            v = l_mac(v, x1_, t::b100[1]);
            v = l_mac(v, x2, t::b100[2]);
        }
        v = l_shl(v, 2);
        signal[i] = round_h(l_shl(v, 1));
        y2_hi_ = y1_hi_;
        y2_lo_ = y1_lo_;
        const Split s = Split::of(v);
        y1_hi_ = s.hi;
        y1_lo_ = s.lo;
    }
}

Block Decoder::finish(W16* synth, bool long_term) {
    postfilter(synth, long_term);
    output_filter(synth);
    Block out;
    std::copy_n(synth, frame_samples, out.begin());
    return out;
}

Block Decoder::decode(std::span<const std::uint8_t> frame) {
    W16 buf[order + frame_samples];
    std::copy_n(synth_hist_, order, buf);
    speech(Parameters::unpack(frame), false, buf + order);
    Block out = finish(buf + order, true);
    std::copy_n(buf, order, synth_hist_);
    return out;
}

Block Decoder::noise(std::optional<std::array<std::uint8_t, sid_frame_bytes>> sid) {
    W16 buf[order + frame_samples];
    std::copy_n(synth_hist_, order, buf);
    comfort(sid ? sid->data() : nullptr, false, buf + order);
    Block out = finish(buf + order, false);
    std::copy_n(buf, order, synth_hist_);
    return out;
}

Block Decoder::conceal() {
    W16 buf[order + frame_samples];
    std::copy_n(synth_hist_, order, buf);
    bool long_term = false;
    if (last_speech_) {
        speech(Parameters{}, true, buf + order);
        long_term = true;
    } else {
        comfort(nullptr, true, buf + order);
    }
    Block out = finish(buf + order, long_term);
    std::copy_n(buf, order, synth_hist_);
    return out;
}

std::size_t Decoder::decode_into(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) {
    const std::size_t frames = std::min(out.size() / frame_samples, payload.size() / speech_frame_bytes);
    std::size_t written = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const Block block = decode(payload.subspan(f * speech_frame_bytes, speech_frame_bytes));
        std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(written));
        written += frame_samples;
    }
    const bool all_fitted = frames == payload.size() / speech_frame_bytes;
    if (payload.size() % speech_frame_bytes == sid_frame_bytes && all_fitted &&
        out.size() - written >= frame_samples) {
        std::array<std::uint8_t, sid_frame_bytes> sid{payload[payload.size() - 2], payload[payload.size() - 1]};
        const Block block = noise(sid);
        std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(written));
        written += frame_samples;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(written), out.end(), std::int16_t{0});
    return written;
}

}  // namespace kelvor::g729
