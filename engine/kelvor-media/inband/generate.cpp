/*
 * Synthesises keypad digits and repeating tone patterns as 16-bit samples. Both generators add up
 * Rotator sines and pass the sum through clamp_sample(). DtmfGenerator plays one key and its
 * trailing silence per start(), while ToneGenerator walks its stretches in a circle. Positions and
 * phases persist between fill() calls, so a signal may be drawn in blocks of differing sizes
 * without a seam.
 */
#include "kelvor-media/inband/generate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "kelvor-media/inband/analysis.hpp"

namespace kelvor::inband::generate {
namespace {

std::int16_t clamp_sample(double v) {
    // std::clamp lets NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(v)) return 0;
    return static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
}

}  // namespace

// Restarts the phase at zero, so the first value from next() is 0 and a tone begins without a
// jump.
void Rotator::set(double frequency, std::uint32_t rate, double a) {
    const double theta = 2 * std::numbers::pi * frequency / (rate < 2 ? 1.0 : static_cast<double>(rate));
    re = 1;
    im = 0;
    step_re = std::cos(theta);
    step_im = std::sin(theta);
    amplitude = a;
}

double Rotator::next() {
    const double out = amplitude * im;
    const double r = re * step_re - im * step_im;
    const double i = re * step_im + im * step_re;
    // First-order renormalisation keeps the length at one without a root;
    // halving each square first keeps their sum finite for absurd values.
    constexpr double big = 8.988465674311579e307;
    const double rr = r * r;
    const double ii = i * i;
    // Near length one, 1.5 - x / 2 approximates 1 / sqrt(x): a squared length of 1.0002 gives
    // 0.9999, which pulls the phasor back before rounding errors build up.
    const double k = rr > big || ii > big ? 1.5 - (rr / 2 + ii / 2) : 1.5 - (rr + ii) / 2;
    re = r * k;
    im = i * k;
    return out;
}

// position_ starts at the end, so finished() holds and fill() writes nothing until start() is
// called.
DtmfGenerator::DtmfGenerator(std::uint32_t rate, double low_dbm0, double high_dbm0, std::uint64_t tone_samples,
                             std::uint64_t total_samples)
    : low_dbm0_(low_dbm0),
      high_dbm0_(high_dbm0),
      tone_(tone_samples),
      total_(total_samples),
      position_(total_samples),
      rate_(rate) {}

// position_ is left alone, so new lengths act at once on a key already playing.
void DtmfGenerator::set_lengths(std::uint64_t tone_samples, std::uint64_t total_samples) {
    tone_ = tone_samples;
    total_ = total_samples;
}

void DtmfGenerator::start(dtmf::Digit key) {
    low_.set(key.low_hz(), rate_, analysis::level_amplitude(low_dbm0_));
    high_.set(key.high_hz(), rate_, analysis::level_amplitude(high_dbm0_));
    position_ = 0;
}

std::size_t DtmfGenerator::fill(std::span<std::int16_t> out) {
    // set_lengths() may have put the total below the position, where a plain subtraction would
    // wrap.
    const std::uint64_t left = total_ > position_ ? total_ - position_ : 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
    for (std::size_t i = 0; i < n; ++i, ++position_) {
        // With tone 800, total 1200 and blocks of 160, five calls give tone, two give silence, the
        // eighth returns 80 and the ninth 0.
        if (position_ < tone_) {
            const double l = low_.next();
            const double h = high_.next();
            out[i] = clamp_sample(l + h);
        } else {
            out[i] = 0;
        }
    }
    return n;
}

ToneGenerator ToneGenerator::from_stretches(std::uint32_t rate, std::vector<Stretch> stretches, double dbm0) {
    ToneGenerator g;
    g.rate_ = rate;
    g.amplitude_ = analysis::level_amplitude(dbm0);
    g.stretches_ = std::move(stretches);
    std::size_t widest = 0;
    for (const auto& s : g.stretches_) widest = std::max(widest, s.frequencies.size());
    // One slot for each tone of the widest stretch, so enter() never has to resize.
    g.slots_.resize(widest);
    if (!g.stretches_.empty()) {
        const auto& first = g.stretches_[0].frequencies;
        for (std::size_t k = 0; k < widest; ++k) {
            if (k < first.size()) g.slots_[k].set(first[k], rate, g.amplitude_);
            else g.slots_[k].amplitude = 0;
        }
    }
    return g;
}

ToneGenerator ToneGenerator::beeps(std::uint32_t rate, std::uint32_t on_ms, std::uint32_t off_ms, double frequency,
                                   double dbm0) {
    // Whole samples per millisecond, held in 64 bits so that long durations do not overflow: at
    // rate 8000, 200 ms becomes 1600.
    const std::uint64_t per_ms = rate / 1000;
    return from_stretches(rate, {Stretch{{frequency}, on_ms * per_ms, off_ms * per_ms}}, dbm0);
}

void ToneGenerator::enter(std::size_t index) {
    current_ = index;
    position_ = 0;
    const auto& freqs = stretches_[index].frequencies;
    for (std::size_t k = 0; k < slots_.size(); ++k) {
        Rotator& slot = slots_[k];
        if (k >= freqs.size()) {
            slot.amplitude = 0;
            continue;
        }
        Rotator fresh;
        fresh.set(freqs[k], rate_, amplitude_);
        // An unchanged frequency in the same slot keeps its phase, since a restart would click.
        // Going from {440, 480} to {440, 620}, slot 0 runs on and slot 1 starts afresh. A slot
        // silent in the previous stretch has amplitude 0 and always starts afresh.
        const bool same = slot.amplitude > 0 && std::fabs(slot.step_re - fresh.step_re) <= 1e-12 &&
                          std::fabs(slot.step_im - fresh.step_im) <= 1e-12;
        if (same) slot.amplitude = amplitude_;
        else slot = fresh;
    }
}

void ToneGenerator::fill(std::span<std::int16_t> out) {
    if (stretches_.empty()) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
        return;
    }
    for (auto& sample : out) {
        const Stretch& s = stretches_[current_];
        if (position_ < s.on) {
            double sum = 0;
            const std::size_t live = std::min(s.frequencies.size(), slots_.size());
            for (std::size_t k = 0; k < live; ++k) sum += slots_[k].next();
            sample = clamp_sample(sum);
        } else {
            sample = 0;
        }
        ++position_;
        // The sum saturates, because a wrapped one would cut a practically endless stretch short.
        const std::uint64_t length =
            s.on > std::numeric_limits<std::uint64_t>::max() - s.off ? std::numeric_limits<std::uint64_t>::max()
                                                                       : s.on + s.off;
        if (position_ >= length) enter((current_ + 1) % stretches_.size());
    }
}

}  // namespace kelvor::inband::generate
