/*
 * Finds one short, steady tone in received audio and reports it once the tone has stopped.
 * process() gathers samples into 10 ms frames, frame() decides whether a frame is a single sine in
 * range, and end_run() judges the length of the run of such frames that has just broken off.
 * Buffer, tail and run counters carry over between calls, so the audio must arrive in order.
 */
#include "kelvor-media/inband/beep.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kelvor-media/inband/analysis.hpp"

namespace kelvor::inband::beep {

BeepDetector::BeepDetector(bool wideband, const BeepConfig& config)
    : config_(config),
      rate_(wideband ? 16000 : 8000),
      frame_len_(wideband ? 160 : 80),
      lag_(wideband ? 4 : 2),
      min_power_(analysis::level_power(config.min_level_dbm0)),
      tonality_(std::pow(10.0, config.tonality_db / 10)) {}

std::optional<Beep> BeepDetector::process(std::span<const std::int16_t> samples) {
    for (std::size_t i = 0; i < samples.size() && !found_;) {
        const std::size_t take = std::min<std::size_t>(frame_len_ - fill_, samples.size() - i);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(i), take, buffer_.begin() + fill_);
        fill_ += static_cast<std::uint32_t>(take);
        i += take;
        if (fill_ == frame_len_) {
            fill_ = 0;
            // The rest of this block stays unread after a find, and later calls return nothing
            // because found_ is set.
            if (auto b = frame()) return b;
        }
    }
    return std::nullopt;
}

std::optional<Beep> BeepDetector::frame() {
    // A single sine obeys x[n] + x[n-2d] = 2 cos(w d) x[n-d]: what that
    // prediction misses is everything that is not the tone.
    const std::uint32_t history = 2 * lag_;
    // 168 is the longest frame, 160, plus 8 samples of history at lag 4, so s[n - 2d] stays inside
    // x from n = 0.
    std::array<std::int16_t, 168> x{};
    std::copy_n(tail_.begin(), history, x.begin());
    std::copy_n(buffer_.begin(), frame_len_, x.begin() + history);
    const std::int16_t* s = x.data() + history;

    struct Lag {
        double p = 0, c = 0, q = 0;
    };
    const std::uint32_t lags[2] = {1, lag_};
    Lag sums[2];
    double e = 0;
    for (std::uint32_t n = 0; n < frame_len_; ++n) {
        const double v = s[n];
        e += v * v;
        for (int k = 0; k < 2; ++k) {
            const int d = static_cast<int>(lags[k]);
            const double mid = s[static_cast<int>(n) - d];
            const double outer = v + s[static_cast<int>(n) - 2 * d];
            sums[k].p += mid * mid;
            sums[k].c += mid * outer;
            sums[k].q += outer * outer;
        }
    }
    std::copy_n(x.begin() + frame_len_, history, tail_.begin());
    const std::uint64_t index = frames_++;

    tonal_.reset();
    // Both p sums are divisors below, so a frame of zeros has to drop out here.
    bool tonal = e / frame_len_ >= min_power_ && sums[0].p > 0 && sums[1].p > 0;
    for (int k = 0; k < 2 && tonal; ++k) {
        // What is left of outer after the best least-squares multiple of mid is removed; rounding
        // could take it just below zero.
        const double miss = std::max(sums[k].q - sums[k].c * sums[k].c / sums[k].p, 0.0);
        tonal = e >= tonality_ * miss;
    }
    if (tonal) {
        // c / p at lag 1 estimates 2 cos w. At rate 8000 a 1000 Hz tone gives 1.414, half of it
        // 0.707, whose arc cosine 0.785 maps back to 1000.
        const double hz =
            std::acos(std::clamp(sums[0].c / sums[0].p / 2, -1.0, 1.0)) * rate_ / (2 * std::numbers::pi);
        if (hz >= config_.min_hz && hz <= config_.max_hz) tonal_ = hz;
    }

    if (!tonal_) return end_run();
    const double hz = *tonal_;
    // Measured against the run's first frame, not the last one, so a slow glide cannot creep
    // along: from 1000 Hz with stability 0.02 the run holds between 980 and 1020.
    if (run_frames_ > 0 && std::fabs(hz - run_first_hz_) <= config_.stability * run_first_hz_) {
        ++run_frames_;
        run_sum_hz_ += hz;
        return std::nullopt;
    }
    auto beep = end_run();
    if (beep) return beep;
    run_frames_ = 1;
    run_first_frame_ = index;
    run_first_hz_ = hz;
    run_sum_hz_ = hz;
    return std::nullopt;
}

std::optional<Beep> BeepDetector::end_run() {
    const std::uint64_t frames = run_frames_;
    run_frames_ = 0;
    if (frames == 0) return std::nullopt;
    // A frame lasts 10 ms at both rates, so the default limits accept runs of 12 to 300 frames.
    const std::uint64_t ms = frames * 10;
    if (ms < config_.beep_min_ms || ms > config_.beep_max_ms) return std::nullopt;
    found_ = true;
    return Beep{run_first_frame_ * frame_len_, frames * frame_len_, run_sum_hz_ / static_cast<double>(frames)};
}

}  // namespace kelvor::inband::beep
