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
// dot product runs in fixed-length blocks of independent lanes the compiler turns
// into packed multiply-adds.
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

// One output sample: the taps times the line, rounded half away from zero and
// held to the 16-bit range.
std::int16_t dot(const float* __restrict c, const float* __restrict x, std::size_t taps) {
    float lane[lanes] = {};
    for (std::size_t b = 0; b < taps; b += lanes, c += lanes, x += lanes)
        for (std::size_t i = 0; i < lanes; ++i) lane[i] += c[i] * x[i];
    const float v = ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
    const float held = std::clamp(v, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(held + (held >= 0 ? 0.5f : -0.5f));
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

std::expected<Resampler, ResampleError> Resampler::create(std::uint32_t from, std::uint32_t to) {
    using Kind = ResampleError::Kind;
    if (from == 0 || to == 0) return std::unexpected(ResampleError{Kind::ZeroRate, from, to});
    if (std::uint64_t{to} * 8 < from) return std::unexpected(ResampleError{Kind::TooFarDown, from, to});
    const std::uint32_t g = std::gcd(from, to);
    Resampler r;
    r.from_ = from;
    r.to_ = to;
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
        std::size_t read = 0;
        while (read + taps <= held_ && written < output.size()) {
            const float* c = kernel_.data() + std::size_t{phase_} * stride_;
            output[written++] = dot(c, line_.data() + read, stride_);
            read += whole;
            phase_ += part;
            if (phase_ >= up_) {
                phase_ -= up_;
                ++read;
            }
        }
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
