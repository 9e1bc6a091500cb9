#pragma once
// G.729 Annex A encoder, optionally with Annex B voice activity detection,
// discontinuous transmission and silence descriptors.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kelvor-media/g729/shared.hpp"

namespace kelvor::g729::encoder {

// One coded frame: 10 bytes of speech, a 2-byte silence descriptor, or nothing.
struct Frame {
    std::array<std::uint8_t, 10> bytes{};
    std::uint8_t size = 0;

    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

class Encoder {
public:
    // Every frame coded as speech.
    Encoder();
    // With voice activity detection: silence becomes descriptors or nothing.
    static Encoder with_dtx();

    // Codes the first 80 samples (missing samples read as zero).
    Frame encode(std::span<const std::int16_t> samples);
    // Codes min(samples / 80, out / 10) frames back to back; answers the bytes written.
    std::size_t encode_into(std::span<const std::int16_t> samples, std::span<std::uint8_t> out);

    bool dtx() const { return dtx_; }

private:
    struct Vad {
        W16 mean_lsf[order]{};
        W16 min_buffer[16]{};
        W16 prev_min = 0, next_min = 0, min = arith::max_16;
        W16 mean_e = 0, mean_se = 0, mean_sle = 0, mean_szc = 0;
        W16 prev_energy = 0;
        W16 count_sil = 0, count_update = 0, count_ext = 0;
        W16 flag = 1, less_count = 0;
        // Noise decisions turned into speech since the last speech decision.
        W16 count_inert = 0;
        // Frames seen since the background was last learned from the start.
        W16 frames = 0;

        // The decision for this frame, given the two decisions before it.
        W16 decide(W16 rc, const W16* lsf, const W16* r_h, const W16* r_l, W16 exp_r0, const W16* sigpp,
                   W16 prev_marker, W16 pprev_marker);
    };

    struct Dtx {
        W16 lsp_sid_q[order]{};
        W16 past_coeff[coefficients]{};
        W16 r_coeff[coefficients]{};
        W16 sh_r_coeff = 0;
        W16 acf[2 * coefficients]{};
        W16 sh_acf[2] = {40, 40};
        W16 sum_acf[3 * coefficients]{};
        W16 sh_sum_acf[3] = {40, 40, 40};
        W16 ener[2]{};
        W16 sh_ener[2] = {40, 40};
        W16 fr_cur = 0;
        W16 cur_gain = 0;
        W16 nb_ener = 0;
        W16 sid_gain = 0;
        W16 flag_chang = 0;
        W16 prev_energy = 0;
        W16 count_fr0 = 0;
    };

    struct Levinson {
        W16 old_a[coefficients] = {4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        W16 old_rc[2] = {0, 0};

        // A(z) and reflection coefficients from autocorrelations; falls back to
        // the last stable filter when the recursion turns unstable.
        void run(const W16* r_h, const W16* r_l, W16* a, W16* rc, W16* err);
    };

    void pre_process(const std::int16_t* in, W16* out);
    void update_cng(const W16* r_h, W16 exp_r, W16 vad);
    void update_sum_acf();
    void past_filter(W16* coeff);
    W16 silence_frame(W16* a_q, std::array<W16, 4>& sid);
    void taming_update(W16 gain_pit, W16 t0);
    W16 taming_test(W16 t0, W16 t0_frac) const;
    W16 quantize_gains(const W16* code, const W16* g_coeff, const W16* exp_coeff, W16& gain_pit, W16& gain_cod,
                       W16 tameflag);

    bool dtx_ = false;
    W16 old_speech_[240]{};
    W16 old_wsp_[frame_samples + pitch_max]{};
    W16 old_exc_[frame_samples + history]{};
    W16 mem_w0_[order]{};
    W16 mem_w_[order]{};
    W16 lsp_old_[order];
    W16 lsp_old_q_[order];
    lsp::Quantizer quantizer_;
    Levinson levinson_;
    gain::Gains gains_;
    W16 sharp_ = sharp_min;
    W32 exc_err_[4] = {0x4000, 0x4000, 0x4000, 0x4000};
    W16 y2_hi_ = 0, y2_lo_ = 0, y1_hi_ = 0, y1_lo_ = 0, x0_ = 0, x1_ = 0;

    W16 past_vad_ = 1;
    W16 ppast_vad_ = 1;
    W16 seed_ = noise_seed;
    Vad vad_;
    Dtx cng_;
};

}  // namespace kelvor::g729::encoder
