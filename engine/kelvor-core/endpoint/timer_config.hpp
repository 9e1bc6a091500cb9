#pragma once
// The RFC 3261 timer values and the duration they are written in.

#include <compare>
#include <cstdint>
#include <limits>

namespace kelvor {

// Whole seconds plus nanoseconds below 1,000,000,000.
struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    static constexpr Duration from_millis(std::uint64_t ms) noexcept {
        return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
    }
    static constexpr Duration max() noexcept { return Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}; }

    friend constexpr bool operator==(const Duration&, const Duration&) = default;
    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// T1 (round-trip estimate), T2 (longest retransmit interval for non-INVITE
// requests and INVITE responses) and T4 (how long a message may stay in the
// network). Every transaction machine keeps its own copy.
struct TimerConfig {
    Duration t1 = Duration::from_millis(500);
    Duration t2 = Duration{4, 0};
    Duration t4 = Duration{5, 0};

    // 64·T1, the life of a transaction (timers B, F, H and J); the largest
    // duration when it does not fit.
    constexpr Duration sixty_four_t1() const noexcept {
        if (t1.seconds >= (std::uint64_t{1} << 58)) return Duration::max();
        const std::uint64_t nanos = std::uint64_t{t1.nanos} * 64;
        const std::uint64_t seconds = t1.seconds * 64;
        const std::uint64_t carry = nanos / 1'000'000'000;
        if (seconds > std::numeric_limits<std::uint64_t>::max() - carry) return Duration::max();
        return Duration{seconds + carry, static_cast<std::uint32_t>(nanos % 1'000'000'000)};
    }

    friend constexpr bool operator==(const TimerConfig&, const TimerConfig&) = default;
};

}  // namespace kelvor
