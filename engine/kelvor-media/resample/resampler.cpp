#include "kelvor-media/resample/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>

namespace kelvor::resample {
namespace {

constexpr std::size_t line_room = 512;  // input samples taken per pass
constexpr std::uint64_t most_coefficients = 65536;
// Each phase is stored padded with zero taps to a whole number of blocks, so the
// dot product runs in fixed-length blocks of eight independent sums.
constexpr std::size_t stride_unit = 16;
constexpr std::size_t lanes = 8;

// The filter's shape, over 32 samples of the lower rate each side: a Kaiser
// window (beta 5) times a low-pass whose edge is not one step but a weighed sum
// of low-passes cut off across the transition band, from 0.855 of the lower
// rate's Nyquist frequency to the Nyquist frequency itself. The weights were
// fitted once, minimax, for a passband flat to within 0.0002 (0.002 dB) up to
// 0.855 and everything from the Nyquist frequency on 100 dB down, with nulls at
// the multiples of the lower rate (so the phases already sum alike and their
// normalising leaves no images). The fit ends at about 3.5 times those bounds,
// and as sampled for each rate pair: up to 0.85 of the Nyquist frequency the
// passband is flat to within 0.008 dB, and from the Nyquist frequency on every
// alias (down) and image (up) stays at least 85 dB down, even a few hertz from it. A single windowed cut-off of the
// same length trades those two against each other (a Kaiser window at 0.925
// reaches 77 dB). The taps are 32-bit floating point, whose rounding stays far
// below that stopband.
constexpr double kaiser_beta = 5;
constexpr double pass_edge = 0.855;
constexpr int cutoffs = 13;
constexpr double weights[cutoffs] = {
    8.8426233988787128,  -28.544913874665916, 75.533102273745655, -171.35701942435801, 290.82638918505182,
    -374.32678236150269, 372.64806171484878,  -286.39240580295507, 169.19454220950348, -74.514227834229672,
    23.272547052345075,  -4.6235406990701264, 0.44185319028815012,
};

// Cut-off k of the weighed sum, as a fraction of the lower rate's Nyquist
// frequency: the passband's edge, then twelve evenly across the transition band.
constexpr double cutoff(int k) { return k == 0 ? pass_edge : pass_edge + (1 - pass_edge) * (k - 0.5) / (cutoffs - 1); }

typedef float lane4 __attribute__((vector_size(4 * sizeof(float))));
typedef float lane8 __attribute__((vector_size(8 * sizeof(float))));

// sum += c * x, a vector's width of taps; the line is read at any offset.
template <class V>
[[gnu::always_inline]] inline void mac(V& sum, const float* c, const float* x) {
    V a, b;
    std::memcpy(&a, c, sizeof a);
    std::memcpy(&b, x, sizeof b);
    sum += a * b;
}

// One output sample is the taps times the line in eight sums, sum j taking taps
// j, j + 8, j + 16... in that order, joined as ((s0 + s4) + (s1 + s5)) + ((s2 + s6)
// + (s3 + s7)), then rounded half away from zero and held to the 16-bit range.
// Each sum is one chain of adds, each waiting on the one before; four outputs
// worked out side by side keep the arithmetic busy without changing any sum's
// order, so the samples are the same one at a time or four.
[[gnu::always_inline]] inline std::int16_t finish(lane4 low, lane4 high) {
    const lane4 h = low + high;
    const lane4 q = h + __builtin_shufflevector(h, h, 1, 0, 3, 2);
    const float v = q[0] + q[2];
    // Without a branch on the sign, which a signal crossing zero would mispredict.
    const float held = std::min(std::max(v, -32768.0f), 32767.0f);
    return static_cast<std::int16_t>(held + std::copysign(0.5f, held));
}

// The eight sums as one vector: one register with AVX2.
struct Wide {
    [[gnu::always_inline]] static std::int16_t one(const float* c, const float* x, std::size_t stride) {
        lane8 a = {};
        for (std::size_t b = 0; b < stride; b += lanes) mac(a, c + b, x + b);
        return finish(__builtin_shufflevector(a, a, 0, 1, 2, 3), __builtin_shufflevector(a, a, 4, 5, 6, 7));
    }
    [[gnu::always_inline]] static void four(const float* c0, const float* c1, const float* c2, const float* c3,
                                            const float* x0, const float* x1, const float* x2, const float* x3,
                                            std::size_t stride, std::int16_t* out) {
        lane8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (std::size_t b = 0; b < stride; b += lanes) {
            mac(a0, c0 + b, x0 + b);
            mac(a1, c1 + b, x1 + b);
            mac(a2, c2 + b, x2 + b);
            mac(a3, c3 + b, x3 + b);
        }
        out[0] = finish(__builtin_shufflevector(a0, a0, 0, 1, 2, 3), __builtin_shufflevector(a0, a0, 4, 5, 6, 7));
        out[1] = finish(__builtin_shufflevector(a1, a1, 0, 1, 2, 3), __builtin_shufflevector(a1, a1, 4, 5, 6, 7));
        out[2] = finish(__builtin_shufflevector(a2, a2, 0, 1, 2, 3), __builtin_shufflevector(a2, a2, 4, 5, 6, 7));
        out[3] = finish(__builtin_shufflevector(a3, a3, 0, 1, 2, 3), __builtin_shufflevector(a3, a3, 4, 5, 6, 7));
    }
};

// The eight sums as two SSE vectors of four, each named: the compiler keeps
// vectors of eight made of SSE halves in memory.
struct Halves {
    [[gnu::always_inline]] static std::int16_t one(const float* c, const float* x, std::size_t stride) {
        lane4 l = {}, h = {};
        for (std::size_t b = 0; b < stride; b += lanes) {
            mac(l, c + b, x + b);
            mac(h, c + b + 4, x + b + 4);
        }
        return finish(l, h);
    }
    [[gnu::always_inline]] static void four(const float* c0, const float* c1, const float* c2, const float* c3,
                                            const float* x0, const float* x1, const float* x2, const float* x3,
                                            std::size_t stride, std::int16_t* out) {
        lane4 l0 = {}, h0 = {}, l1 = {}, h1 = {}, l2 = {}, h2 = {}, l3 = {}, h3 = {};
        for (std::size_t b = 0; b < stride; b += lanes) {
            mac(l0, c0 + b, x0 + b);
            mac(h0, c0 + b + 4, x0 + b + 4);
            mac(l1, c1 + b, x1 + b);
            mac(h1, c1 + b + 4, x1 + b + 4);
            mac(l2, c2 + b, x2 + b);
            mac(h2, c2 + b + 4, x2 + b + 4);
            mac(l3, c3 + b, x3 + b);
            mac(h3, c3 + b + 4, x3 + b + 4);
        }
        out[0] = finish(l0, h0);
        out[1] = finish(l1, h1);
        out[2] = finish(l2, h2);
        out[3] = finish(l3, h3);
    }
};

// The outputs of one pass over the line: from its front while a whole window
// is held and the output has room. Returns how far the read position moved.
struct Pass {
    const float* kernel;
    const float* line;
    std::size_t stride, taps, held;
    std::uint32_t whole, part, up;

    // The taps of a phase.
    const float* at(std::uint32_t phase) const { return kernel + std::size_t{phase} * stride; }
    // The read position and phase of the next output.
    void step(std::size_t& read, std::uint32_t& phase) const {
        read += whole;
        phase += part;
        if (phase >= up) {
            phase -= up;
            ++read;
        }
    }
};

template <class Sums>
[[gnu::always_inline]] inline std::size_t run_body(const Pass& p, std::uint32_t& phase, std::span<std::int16_t> output,
                                                   std::size_t& written) {
    std::size_t read = 0;
    std::uint32_t at = phase;
    std::size_t n = written;
    // Named, not in arrays: the compiler would keep arrays in memory.
    while (n + 4 <= output.size()) {
        std::size_t r1 = read;
        std::uint32_t a1 = at;
        p.step(r1, a1);
        std::size_t r2 = r1;
        std::uint32_t a2 = a1;
        p.step(r2, a2);
        std::size_t r3 = r2;
        std::uint32_t a3 = a2;
        p.step(r3, a3);
        if (r3 + p.taps > p.held) break;
        Sums::four(p.at(at), p.at(a1), p.at(a2), p.at(a3), p.line + read, p.line + r1, p.line + r2, p.line + r3,
                   p.stride, output.data() + n);
        n += 4;
        read = r3;
        at = a3;
        p.step(read, at);
    }
    while (read + p.taps <= p.held && n < output.size()) {
        output[n++] = Sums::one(p.at(at), p.line + read, p.stride);
        p.step(read, at);
    }
    phase = at;
    written = n;
    return read;
}

// The same loop for CPUs with AVX2 and for the rest. Neither fuses a multiply
// with its add, so both round alike and give the same samples. The CPU is asked
// once, at the first converter made, not by a resolver while the program is being
// loaded: such a resolver runs before any runtime is up, and one a sanitizer
// instrumented fails there.
__attribute__((target("avx2"))) std::size_t run_avx2(const Pass& p, std::uint32_t& phase,
                                                     std::span<std::int16_t> output, std::size_t& written) {
    return run_body<Wide>(p, phase, output, written);
}

std::size_t run_baseline(const Pass& p, std::uint32_t& phase, std::span<std::int16_t> output, std::size_t& written) {
    return run_body<Halves>(p, phase, output, written);
}

bool cpu_has_avx2() {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}

// The zeroth-order modified Bessel function of the first kind, by its series.
double bessel_i0(double x) {
    double sum = 1;
    double term = 1;
    const double q = x * x / 4;
    for (int k = 1; k < 200 && term > 1e-17 * sum; ++k) {
        term *= q / (double(k) * double(k));
        sum += term;
    }
    return sum;
}

}  // namespace

std::string ResampleError::message() const {
    switch (kind) {
        case Kind::ZeroRate:
            return "a sample rate of 0 Hz cannot be converted (from " + std::to_string(first) +
                   " Hz to " + std::to_string(second) + " Hz)";
        case Kind::TooFarDown:
            return "converting " + std::to_string(first) + " Hz to " + std::to_string(second) +
                   " Hz reduces the rate more than 8 times";
        case Kind::TableTooLarge:
            return "a filter of " + std::to_string(first) + " phases of " + std::to_string(second) +
                   " taps needs more than 65536 coefficients";
        case Kind::OutputTooShort:
            return "the output needs room for " + std::to_string(first) + " samples and has " +
                   std::to_string(second);
    }
    return {};
}

std::vector<float> design(std::uint32_t up, std::uint32_t down, std::uint32_t taps) {
    std::vector<float> table(std::size_t{up} * taps);
    const double u = std::max(up, down);
    const double half_width = 32.0 * u;
    const double pi = std::numbers::pi;
    const double window_scale = 1.0 / bessel_i0(kaiser_beta);
    std::vector<double> values(taps);
    for (std::uint32_t p = 0; p < up; ++p) {
        double sum = 0;
        for (std::uint32_t k = 0; k < taps; ++k) {
            // Position on the up-sampled axis relative to the output instant, and
            // in samples of the lower rate.
            const double x = double(up) * (double(k) + 1.0 - double(taps / 2)) - double(p);
            const double r = x / half_width;
            const double t = x / u;
            double value = 0;
            if (std::fabs(r) < 1) {
                double lowpass = 0;
                if (x == 0) {
                    for (int c = 0; c < cutoffs; ++c) lowpass += weights[c] * cutoff(c);
                } else {
                    // sin(pi c t) for the evenly spaced cut-offs by turning one phasor,
                    // rather than a sine each.
                    lowpass = weights[0] * std::sin(pi * cutoff(0) * t);
                    std::complex<double> at = std::polar(1.0, pi * cutoff(1) * t);
                    const std::complex<double> turn = std::polar(1.0, pi * (cutoff(2) - cutoff(1)) * t);
                    for (int c = 1; c < cutoffs; ++c, at *= turn) lowpass += weights[c] * at.imag();
                    lowpass /= pi * t;
                }
                value = bessel_i0(kaiser_beta * std::sqrt(1 - r * r)) * window_scale * lowpass;
            }
            values[k] = value;
            sum += values[k];
        }
        if (sum < std::numeric_limits<double>::epsilon()) sum = 1.0;
        // Each phase has unity gain at 0 Hz.
        for (std::uint32_t k = 0; k < taps; ++k) table[std::size_t{p} * taps + k] = static_cast<float>(values[k] / sum);
    }
    return table;
}

std::expected<Resampler, ResampleError> Resampler::create(std::uint32_t from, std::uint32_t to, Kernel kernel) {
    using Kind = ResampleError::Kind;
    if (from == 0 || to == 0) return std::unexpected(ResampleError{Kind::ZeroRate, from, to});
    if (std::uint64_t{to} * 8 < from) return std::unexpected(ResampleError{Kind::TooFarDown, from, to});
    const std::uint32_t g = std::gcd(from, to);
    Resampler r;
    r.from_ = from;
    r.to_ = to;
    r.kernel_kind_ = kernel != Kernel::Baseline && cpu_has_avx2() ? Kernel::Avx2 : Kernel::Baseline;
    r.up_ = to / g;
    r.down_ = from / g;
    if (from == to) {
        r.taps_ = 1;
    } else if (to > from) {
        r.taps_ = 64;
    } else {
        const std::uint64_t half = (32ULL * from + to - 1) / to;  // ceil(32 * from / to)
        r.taps_ = static_cast<std::uint32_t>(2 * half);
    }
    if (std::uint64_t{r.up_} * r.taps_ > most_coefficients)
        return std::unexpected(ResampleError{Kind::TableTooLarge, r.up_, r.taps_});
    r.stride_ = static_cast<std::uint32_t>((r.taps_ + stride_unit - 1) / stride_unit * stride_unit);
    if (from != to) {
        r.table_ = design(r.up_, r.down_, r.taps_);
        r.kernel_.assign(std::size_t{r.up_} * r.stride_, 0);
        for (std::uint32_t p = 0; p < r.up_; ++p)
            std::copy_n(r.table_.data() + std::size_t{p} * r.taps_, r.taps_, r.kernel_.data() + std::size_t{p} * r.stride_);
    }
    // The line holds taps - 1 + line_room samples, plus room past the last window
    // for the padding taps to read (they multiply by 0).
    r.line_.assign(r.taps_ - 1 + line_room + (r.stride_ - r.taps_), 0.0f);
    r.held_ = (r.taps_ - 1) / 2;
    return r;
}

std::size_t Resampler::output_room(std::size_t input) const {
    if (from_ == to_) return input;
    return static_cast<std::size_t>(static_cast<unsigned __int128>(input) * up_ / down_) + 1;
}

void Resampler::reset() {
    std::fill(line_.begin(), line_.end(), 0.0f);
    skip_ = 0;
    phase_ = 0;
    held_ = (taps_ - 1) / 2;
}

std::expected<std::size_t, ResampleError> Resampler::process(std::span<const std::int16_t> input,
                                                             std::span<std::int16_t> output) {
    const std::size_t need = output_room(input.size());
    if (output.size() < need)
        return std::unexpected(ResampleError{ResampleError::Kind::OutputTooShort, need, output.size()});
    if (from_ == to_) {
        std::copy(input.begin(), input.end(), output.begin());
        return input.size();
    }

    const std::size_t taps = taps_;
    const std::uint32_t whole = down_ / up_, part = down_ % up_;
    const std::size_t capacity = taps - 1 + line_room;
    std::size_t pos = 0;
    std::size_t written = 0;
    while (pos < input.size()) {
        if (skip_ > 0) {
            const std::size_t passed = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, input.size() - pos));
            pos += passed;
            skip_ -= passed;
            if (skip_ > 0) break;
            continue;
        }
        const std::size_t take = std::min(capacity - held_, input.size() - pos);
        std::copy_n(input.data() + pos, take, line_.data() + held_);
        held_ += take;
        pos += take;
        if (take == 0) break;  // unreachable while the room check above holds

        // The line's front is always the read position of the next output.
        const Pass pass{kernel_.data(), line_.data(), stride_, taps, held_, whole, part, up_};
        const std::size_t read = kernel_kind_ == Kernel::Avx2 ? run_avx2(pass, phase_, output, written)
                                                              : run_baseline(pass, phase_, output, written);
        if (read >= held_) {
            skip_ = read - held_;
            held_ = 0;
        } else {
            std::memmove(line_.data(), line_.data() + read, (held_ - read) * sizeof(float));
            held_ -= read;
        }
    }
    return written;
}

}  // namespace kelvor::resample
