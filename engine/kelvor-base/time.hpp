#pragma once
// The engine's one clock rule: no engine library reads a clock. Every instant it
// holds was handed in by its caller, as an `Instant` of the caller's monotonic
// clock; spans between instants are `Duration`s.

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


struct Instant {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;  // below 1,000,000,000

    static constexpr Instant max() noexcept { return Instant{std::numeric_limits<std::uint64_t>::max(), 999'999'999}; }

    // This instant plus `d`; the largest instant when the sum does not fit.
    constexpr Instant plus(Duration d) const noexcept {
        std::uint64_t n = std::uint64_t{nanos} + d.nanos;
        std::uint64_t carry = n / 1'000'000'000;
        n %= 1'000'000'000;
        if (d.seconds > std::numeric_limits<std::uint64_t>::max() - seconds) return max();
        std::uint64_t s = seconds + d.seconds;
        if (carry > std::numeric_limits<std::uint64_t>::max() - s) return max();
        return Instant{s + carry, static_cast<std::uint32_t>(n)};
    }
    // This instant plus whole nanoseconds.
    constexpr Instant plus_nanos(std::uint64_t ns) const noexcept {
        return plus(Duration{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)});
    }
    // The time from `earlier` to this instant; zero when `earlier` is later.
    constexpr Duration since(Instant earlier) const noexcept {
        if (*this <= earlier) return Duration{};
        std::uint64_t s = seconds - earlier.seconds;
        std::uint32_t n;
        if (nanos >= earlier.nanos) {
            n = nanos - earlier.nanos;
        } else {
            --s;
            n = nanos + 1'000'000'000 - earlier.nanos;
        }
        return Duration{s, n};
    }

    friend constexpr bool operator==(const Instant&, const Instant&) = default;
    friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
};

// A duration in whole nanoseconds, saturating at 2^64 - 1.
constexpr std::uint64_t whole_nanos(Duration d) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (d.seconds > kMax / 1'000'000'000) return kMax;
    const std::uint64_t s = d.seconds * 1'000'000'000;
    if (s > kMax - d.nanos) return kMax;
    return s + d.nanos;
}

// min(a, b) and a·2^k for timer back-off; the largest duration when it does not fit.
constexpr Duration min_duration(Duration a, Duration b) noexcept { return a < b ? a : b; }
constexpr Duration times(Duration d, std::uint64_t factor) noexcept {
    if (factor == 0) return Duration{};
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const unsigned __int128 n = static_cast<unsigned __int128>(d.nanos) * factor;
    const unsigned __int128 s = static_cast<unsigned __int128>(d.seconds) * factor + n / 1'000'000'000;
    if (s > kMax) return Duration::max();
    return Duration{static_cast<std::uint64_t>(s), static_cast<std::uint32_t>(n % 1'000'000'000)};
}

// 2^count, held at 2^32 - 1 from count 32 on: the factor of a doubling
// retransmission interval.
constexpr std::uint64_t backoff_factor(std::uint32_t count) noexcept {
    return count > 31 ? 4'294'967'295u : (std::uint64_t{1} << count);
}
// base·2^count, saturating: the interval after `count` doublings.
constexpr Duration backoff(Duration base, std::uint32_t count) noexcept { return times(base, backoff_factor(count)); }

}  // namespace kelvor
