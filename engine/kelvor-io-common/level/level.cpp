/*
 * Scales device samples in place by a fixed-point gain and keeps a peak meter over a window of
 * frames. The callback thread runs Channel::apply, which reads gain, mute and window from atomics
 * that other threads may set, and publishes the peak through two more. Controls reads the same
 * channel through a shared pointer.
 */
#include "kelvor-io-common/level/level.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvor::level {

std::uint16_t Gain::from_ratio(float ratio) {
    const float scaled = std::round(ratio * 256.0f);
    if (!(scaled > 0.0f)) return 0;  // negative, zero and NaN
    // Capped before the cast, since converting an out-of-range float to an integer is undefined;
    // infinity becomes 65535 here and then 1024.
    const float capped = std::min(scaled, 65535.0f);
    return std::min<std::uint16_t>(static_cast<std::uint16_t>(capped), max);
}

Channel::Channel(std::uint32_t window) : window_(std::max<std::uint32_t>(window, 1)) {}

void Channel::apply(std::span<std::int16_t> samples, std::uint64_t frames) {
    const std::int32_t gain = is_muted() ? 0 : gain_.load(std::memory_order_relaxed);
    std::uint64_t clipped = 0;
    std::uint32_t block_peak = 0;
    for (std::int16_t& s : samples) {
        // The shift rounds down: -3 at gain 128 is -384 >> 8 = -2. Even gain 65535 on a sample of
        // -32768 fits in 32 bits.
        const std::int32_t v = (static_cast<std::int32_t>(s) * gain) >> 8;
        const std::int32_t c = std::clamp<std::int32_t>(v, -32768, 32767);
        clipped += c != v;
        s = static_cast<std::int16_t>(c);
        block_peak = std::max<std::uint32_t>(block_peak, static_cast<std::uint32_t>(c < 0 ? -c : c));
    }
    if (clipped != 0) clipped_.fetch_add(clipped, std::memory_order_relaxed);

    constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    const std::uint32_t counted =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{counted_} + frames, u32_max));
    const auto peak = static_cast<std::uint16_t>(std::max<std::uint32_t>(peak_.load(std::memory_order_relaxed), block_peak));
    // The block that reaches the window closes it, and its overshoot is dropped.
    if (counted < window_.load(std::memory_order_relaxed) && frames <= u32_max) {
        peak_.store(peak, std::memory_order_relaxed);
        counted_ = counted;
    } else {
        level_.store(peak, std::memory_order_relaxed);
        peak_.store(0, std::memory_order_relaxed);
        counted_ = 0;
    }
}

std::uint16_t Channel::level() const {
    return std::max(peak_.load(std::memory_order_relaxed), level_.load(std::memory_order_relaxed));
}

// Resets `counted_`, which is not atomic, so this must not run while another thread is in apply().
void Channel::quiet() {
    peak_.store(0, std::memory_order_relaxed);
    level_.store(0, std::memory_order_relaxed);
    counted_ = 0;
}

void Channel::set_window(std::uint32_t frames) {
    window_.store(std::max<std::uint32_t>(frames, 1), std::memory_order_relaxed);
}

std::uint16_t Controls::level() const {
    return std::min<std::uint16_t>(channel_->level(), 32767);
}

}  // namespace kelvor::level
