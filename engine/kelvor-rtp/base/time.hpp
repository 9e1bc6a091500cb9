#pragma once
// RTP's use of the engine's time: spans, and the instants packets arrive at read
// in media clock units.
#include <cstdint>

#include "kelvor-base/time.hpp"

namespace kelvor::rtp {

// The instant that never comes.
constexpr Instant never() noexcept { return Instant::max(); }

// value / rate seconds, exact to the nanosecond (rounded down); zero when the
// rate is zero.
constexpr Duration from_ratio(std::uint64_t value, std::uint32_t rate) noexcept {
    if (rate == 0) return {};
    const std::uint64_t whole = value / rate;
    const std::uint64_t rest = value % rate;
    return {whole, static_cast<std::uint32_t>(rest * 1'000'000'000ull / rate)};
}

// The instant in units of a `clock_rate` Hz media clock, modulo 2^32, as RTP
// timestamps count.
constexpr std::uint32_t clock_units(Instant at, std::uint32_t clock_rate) noexcept {
    const unsigned __int128 ns = static_cast<unsigned __int128>(at.seconds) * 1'000'000'000u + at.nanos;
    return static_cast<std::uint32_t>(ns * clock_rate / 1'000'000'000u);
}

// Seconds as a real number, for reports and benchmarks.
constexpr double as_seconds(const Duration& d) noexcept {
    return static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9;
}

}  // namespace kelvor::rtp
