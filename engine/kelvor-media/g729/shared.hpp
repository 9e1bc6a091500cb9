#pragma once
// Routines the G.729 encoder and decoder share, in the standard's fixed-point
// arithmetic and order of operations. Internal to the g729 module.
#include <cstdint>

#include "kelvor-media/g729/arith.hpp"

namespace kelvor::g729 {

using arith::W16;
using arith::W32;

inline constexpr int order = 10;                 // LP filter order
inline constexpr int coefficients = order + 1;   // a[0] .. a[10]
inline constexpr int frame_samples = 80;
inline constexpr int subframe_samples = 40;
inline constexpr int pitch_min = 20;
inline constexpr int pitch_max = 143;
inline constexpr int interpolation = 11;         // taps of the fractional delay filter, one side + 1
inline constexpr int history = pitch_max + interpolation;  // 154 past excitation samples
inline constexpr W16 sharp_min = 3277;           // 0.2 in Q14
inline constexpr W16 sharp_max = 13017;          // 0.8 in Q14
inline constexpr W16 noise_seed = 11111;

// The standard's 16-bit generator: seed = seed * 31821 + 13849.
W16 random(W16& seed);

namespace lsp {

inline constexpr int predictor_order = 4;

// The four past quantized LSF error vectors the moving-average predictor reads.
struct Quantizer {
    W16 memory[predictor_order][order];

    Quantizer();

    // LSF vector (Q13) of a speech frame from its codes; updates the memory.
    void decode(W16 mode, W16 first, W16 second_low, W16 second_high, W16* lsf);
    // LSP vector (cosines, Q15) of a silence descriptor from its three codes.
    void decode_sid(W16 mode, W16 first, W16 second, W16* lsp);
    // Shifts in the error vector that would have produced lsf with the given
    // predictor, as if it had been received (erasures, and the encoder).
    void unpredict_with(const W16* lsf, W16 mode);

    // The reconstruction from an error vector: lsf = fg_sum * err + sum fg * memory.
    void compose(const W16* error, W16* lsf, const W16 (*fg)[order], const W16* fg_sum) const;
    // The inverse: err = (lsf - sum fg * memory) / fg_sum.
    void extract(const W16* lsf, W16* error, const W16 (*fg)[order], const W16* fg_sum_inv) const;
    void shift_in(const W16* error);
};

void to_cosines(const W16* lsf, W16* lsp);       // LSF (Q13) to LSP (Q15)
void to_frequencies(const W16* lsp, W16* lsf);   // LSP (Q15) to LSF (Q13)
void polynomial(const W16* lsp, W32* f);         // F1 or F2 from every second LSP
void to_coefficients(const W16* lsp, W16* a);    // LSP to A(z), Q12
// Pulls neighbours at least gap apart over [from, to).
void space(W16* buf, W16 gap, int from, int to);
// Orders the LSFs and keeps them inside the standard's limits and spacing.
void stabilise(W16* buf);
// A(z) of both sub-frames: the first from the mean of old and new LSPs.
void interpolate(const W16* old_lsp, const W16* new_lsp, W16* a_both);

}  // namespace lsp

namespace lpc {

// 1/A(z) over n samples with memory; answers whether any operation saturated.
bool synthesise(const W16* a, const W16* x, W16* y, int n, W16* mem, bool update);
// A(z) over n samples; x[-10] .. x[-1] must be readable.
void residual(const W16* a, const W16* x, W16* y, int n);
// A(z / gamma).
void weight(const W16* a, W16 gamma, W16* out);

}  // namespace lpc

namespace pitch {

// Adaptive-codebook excitation at delay t0 + frac/3 written over exc[0..n).
void interpolate(W16* exc, W16 t0, W16 frac, int n);

}  // namespace pitch

namespace gain {

// The MA predictor of the fixed-codebook gain and its energy memory.
struct Gains {
    W16 past[4] = {-14336, -14336, -14336, -14336};

    // Predicted gain of the code vector as mantissa and exponent.
    void predict(const W16* code, W16& gcode0, W16& exp_gcode0) const;
    // Quantized pitch and code gains from a 7-bit index; updates the memory.
    void decode(W16 index, const W16* code, W16& gain_pitch, W16& gain_code);
    // Memory update for a lost sub-frame.
    void erase();
    // Memory update from the chosen codebook sum (Q13).
    void update(W32 gbk12);
    // Code gain (Q1) from the codebook sum and the prediction.
    static W16 code_gain(W32 gbk12, W16 gcode0, W16 exp_gcode0);
};

}  // namespace gain

namespace sid {

// Index (0..31) of the silence descriptor energy; enerq gets its level in dB.
W16 quantize(const W16* ener, const W16* sh_ener, W16 nb_ener, W16& enerq);

}  // namespace sid

namespace comfort {

// What one comfort-noise sub-frame used, for the encoder's taming memory.
struct SubframeTrace {
    W16 pitch_gain;
    W16 delay;
};

// The comfort-noise excitation of one frame (80 samples) at the given gain.
void excite(W16 gain, W16* exc, W16& seed, SubframeTrace trace[2]);

}  // namespace comfort

// Encoder only.
namespace analysis {
void autocorrelate(const W16* x, int m, W16* r_h, W16* r_l, W16& exp_r0);
void lag_window(int m, W16* r_h, W16* r_l);
bool polynomials(const W16* a, W16* f1, W16* f2);
W16 chebyshev(W16 x, const W16* f, bool q11);
// LSPs of A(z); old_lsp is kept when fewer than ten roots are found.
void to_lsp(const W16* a, W16* lsp, const W16* old_lsp);
}  // namespace analysis

namespace lsp {
void to_vad_frequencies(const W16* lsp, W16* lsf);
void weights(const W16* flsp, W16* wegt);
W16 nearest_second(const W16* rbuf, const W16* first, const W16* wegt, int from, int to);
void quantize(Quantizer& q, const W16* lsp, W16* lsp_q, W16& code0, W16& code1);
void quantize_noise(Quantizer& q, const W16* lsp_new, W16* lsp_q, W16* idx);
}  // namespace lsp

namespace lpc {
void backward(const W16* h, const W16* x, W16* d);
}  // namespace lpc

namespace gain {
void difference(const W16* g_coeff, const W16* exp_coeff, W16 tameflag, W16* best_gain);
}  // namespace gain

}  // namespace kelvor::g729
