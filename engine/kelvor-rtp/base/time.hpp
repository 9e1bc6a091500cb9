#pragma once
// RTP's view of the engine's Duration: an instant measured from the session's
// origin, or a span, in whole seconds plus nanoseconds.
#include <cstdint>

#include "kelvor-core/endpoint/timer_config.hpp"

namespace kelvor::rtp {

// The instant that never comes: the largest duration.
constexpr Duration never() noexcept { return Duration::max(); }

// value / rate seconds, exact to the nanosecond (rounded down); zero when the
// rate is zero.
constexpr Duration from_ratio(std::uint64_t value, std::uint32_t rate) noexcept {
    if (rate == 0) return {};
    const std::uint64_t whole = value / rate;
    const std::uint64_t rest = value % rate;
    return {whole, static_cast<std::uint32_t>(rest * 1'000'000'000ull / rate)};
}

// Seconds as a real number, for reports and benchmarks.
constexpr double as_seconds(const Duration& d) noexcept {
    return static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9;
}

}  // namespace kelvor::rtp
