#pragma once
// G.729 Annex A decoder with Annex B comfort noise and lost-frame concealment.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kelvor-media/g729/shared.hpp"

namespace kelvor::g729 {

inline constexpr std::size_t speech_frame_bytes = 10;
inline constexpr std::size_t sid_frame_bytes = 2;
inline constexpr std::size_t frame_samples_count = 80;

using Block = std::array<std::int16_t, frame_samples_count>;

// The 15 values of a speech frame grouped as the bitstream carries them:
// L0L1, L2L3, P1, P0, C1, S1, GA1GB1, P2, C2, S2, GA2GB2.
struct Parameters {
    std::array<W16, 11> values{};

    static Parameters unpack(std::span<const std::uint8_t> frame);
    std::array<std::uint8_t, speech_frame_bytes> pack() const;
};

// P0 for a first sub-frame delay index: 1 xor the parity of its six high bits.
W16 parity(W16 delay_index);

class Decoder {
public:
    Decoder();

    // A 10-byte speech frame (bytes past the span read as zero).
    Block decode(std::span<const std::uint8_t> frame);
    // Comfort noise: a 2-byte silence descriptor, or none to continue the noise.
    Block noise(std::optional<std::array<std::uint8_t, sid_frame_bytes>> sid);
    Block untransmitted() { return noise(std::nullopt); }
    // A lost frame: concealed speech after speech, otherwise more comfort noise.
    Block conceal();

    // Decodes a payload of speech frames with at most one descriptor last into
    // consecutive 80-sample blocks of out; answers the samples written. Samples
    // of out past that are zeroed so no earlier audio is left behind.
    std::size_t decode_into(std::span<const std::uint8_t> payload, std::span<std::int16_t> out);

    bool last_was_speech() const { return last_speech_; }

private:
    // The two stages of every frame: synthesis, then post-processing.
    void speech(const Parameters& parameters, bool erased, W16* synth);
    void comfort(const std::uint8_t* sid, bool erased, W16* synth);
    Block finish(W16* synth, bool long_term);
    void synthesise_frame(const W16* a_both, W16* synth);
    void postfilter(W16* synth, bool long_term);
    void output_filter(W16* synth);

    // Excitation: 154 past samples then the current frame.
    W16 old_exc_[history + frame_samples]{};
    W16 mem_syn_[order]{};
    W16 lsp_old_[order];
    lsp::Quantizer quantizer_;
    W16 prev_lsf_[order];
    W16 prev_mode_ = 0;
    gain::Gains gains_;
    W16 old_t0_ = 60;
    W16 gain_pitch_ = 0;
    W16 gain_code_ = 0;
    W16 sharp_ = sharp_min;
    W16 seed_fer_ = 21845;

    // Per-frame values the post-filter reads.
    W16 a_t_[2 * coefficients]{};
    W16 t2_[2]{};

    // Post-filter: the unfiltered synthesis history, residual histories,
    // filter memories and the gain control.
    W16 synth_hist_[order]{};
    W16 res2_[pitch_max + subframe_samples]{};
    W16 scal_res2_[pitch_max + subframe_samples]{};
    W16 mem_syn_pst_[order]{};
    W16 mem_pre_ = 0;
    W16 past_gain_ = 4096;

    // Output high-pass filter.
    W16 y2_hi_ = 0, y2_lo_ = 0, y1_hi_ = 0, y1_lo_ = 0, x0_ = 0, x1_ = 0;

    // Annex B.
    bool last_speech_ = true;
    W16 sid_sav_ = 0;
    W16 sh_sid_sav_ = 1;
    W16 lsp_sid_[order];
    W16 sid_gain_;
    W16 cur_gain_ = 0;
    W16 seed_ = noise_seed;
};

}  // namespace kelvor::g729
