#pragma once
#include <compare>
#include <cstdint>
#include <limits>

namespace kelvor::rtp {

// A span of time, or an instant measured from the session's origin: whole
// seconds plus nanoseconds. The largest seconds value with 999,999,999
// nanoseconds stands for "never".
struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    static constexpr Duration never() noexcept {
        return {std::numeric_limits<std::uint64_t>::max(), 999'999'999u};
    }
    // value / rate seconds, exact to the nanosecond (rounded down).
    static constexpr Duration from_ratio(std::uint64_t value, std::uint32_t rate) noexcept {
        if (rate == 0) return {};
        const std::uint64_t whole = value / rate;
        const std::uint64_t rest = value % rate;
        return {whole, static_cast<std::uint32_t>(rest * 1'000'000'000ull / rate)};
    }
    // Seconds as a real number, for reports and benchmarks.
    constexpr double as_seconds() const noexcept {
        return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
    }
    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

}  // namespace kelvor::rtp
