#include "kelvor-media/resample/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>

namespace kelvor::resample {
namespace {

constexpr std::size_t line_room = 512;  // input samples taken per pass
constexpr std::uint64_t most_coefficients = 65536;
// Each phase is stored padded with zero taps to a whole number of blocks, so the
// dot product runs in fixed-length blocks the compiler turns into packed
// multiply-adds at the default optimisation level (a loop of unknown length is only
// vectorised at -O3).
constexpr std::size_t stride_unit = 16;

// One output sample: Q15 taps times the line, rounded half away from zero. A
// block's 32-bit sum is exact while the block's taps have an absolute sum below
// 65536; a whole phase exceeds that (about 2.3 × 32768), so blocks add in 64 bits.
template <std::size_t Block>
std::int16_t dot(const std::int16_t* __restrict c, const std::int16_t* __restrict x, std::size_t taps) {
    std::int64_t acc = 0;
    for (std::size_t b = 0; b < taps; b += Block, c += Block, x += Block) {
        std::int32_t part = 0;
        for (std::size_t i = 0; i < Block; ++i) part += std::int32_t{c[i]} * std::int32_t{x[i]};
        acc += part;
    }
    const std::int64_t v = acc >= 0 ? (acc + 16384) >> 15 : -((-acc + 16384) >> 15);
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

// Whether every aligned block of `block` taps sums, in absolute value, below 65536.
bool blocks_fit(const std::vector<std::int16_t>& kernel, std::size_t block) {
    for (std::size_t at = 0; at < kernel.size(); at += block) {
        long sum = 0;
        for (std::size_t i = at; i < at + block; ++i) sum += std::labs(kernel[i]);
        if (sum >= 65536) return false;
    }
    return true;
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

std::vector<std::int16_t> design(std::uint32_t up, std::uint32_t down, std::uint32_t taps) {
    std::vector<std::int16_t> table(std::size_t{up} * taps);
    const double u = std::max(up, down);
    const double half_width = 32.0 * u;
    const double pi = std::numbers::pi;
    std::vector<double> values(taps);
    for (std::uint32_t p = 0; p < up; ++p) {
        double sum = 0;
        for (std::uint32_t k = 0; k < taps; ++k) {
            // Position on the up-sampled axis relative to the output instant.
            const double x = double(up) * (double(k) + 1.0 - double(taps / 2)) - double(p);
            const double window =
                std::fabs(x) < half_width
                    ? 0.42 + 0.5 * std::cos(pi * x / half_width) + 0.08 * std::cos(2 * pi * x / half_width)
                    : 0.0;
            // Cut-off at 0.914 of the lower rate's Nyquist frequency.
            const double arg = 0.914 * pi * x / u;
            const double lowpass = x == 0 ? 1.0 : std::sin(arg) / arg;
            values[k] = window * lowpass;
            sum += values[k];
        }
        if (sum < std::numeric_limits<double>::epsilon()) sum = 1.0;
        // Taps are differences of rounded running sums, so each phase adds up
        // to exactly unity gain.
        double running = 0;
        long previous = 0;
        for (std::uint32_t k = 0; k < taps; ++k) {
            running += values[k];
            const long rounded = std::lround(32768.0 * (running / sum));
            const long tap = std::clamp<long>(rounded - previous, -32768, 32767);
            table[std::size_t{p} * taps + k] = static_cast<std::int16_t>(tap);
            previous = rounded;
        }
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
        // Sharp up-sampling filters put more than that into 16 central taps.
        r.wide_blocks_ = blocks_fit(r.kernel_, 16);
    }
    // The line holds taps - 1 + line_room samples, plus room past the last window
    // for the padding taps to read (they multiply by 0).
    r.line_.assign(r.taps_ - 1 + line_room + (r.stride_ - r.taps_), 0);
    r.held_ = (r.taps_ - 1) / 2;
    return r;
}

std::size_t Resampler::output_room(std::size_t input) const {
    if (from_ == to_) return input;
    return static_cast<std::size_t>(static_cast<unsigned __int128>(input) * up_ / down_) + 1;
}

void Resampler::reset() {
    std::fill(line_.begin(), line_.end(), std::int16_t{0});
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
        std::memcpy(line_.data() + held_, input.data() + pos, take * sizeof(std::int16_t));
        held_ += take;
        pos += take;
        if (take == 0) break;  // unreachable while the room check above holds

        // The line's front is always the read position of the next output.
        std::size_t read = 0;
        while (read + taps <= held_ && written < output.size()) {
            const std::int16_t* c = kernel_.data() + std::size_t{phase_} * stride_;
            output[written++] = wide_blocks_ ? dot<16>(c, line_.data() + read, stride_)
                                             : dot<8>(c, line_.data() + read, stride_);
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
            std::memmove(line_.data(), line_.data() + read, (held_ - read) * sizeof(std::int16_t));
            held_ -= read;
        }
    }
    return written;
}

}  // namespace kelvor::resample
