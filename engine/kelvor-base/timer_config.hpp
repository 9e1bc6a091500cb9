#pragma once
// The RFC 3261 timer values.

#include "kelvor-base/time.hpp"

namespace kelvor {

// T1 (round-trip estimate), T2 (longest retransmit interval for non-INVITE
// requests and INVITE responses) and T4 (how long a message may stay in the
// network). Every transaction machine keeps its own copy.
struct TimerConfig {
    Duration t1 = Duration::from_millis(500);
    Duration t2 = Duration{4, 0};
    Duration t4 = Duration{5, 0};

    // 64·T1, the life of a transaction (timers B, F, H and J); the largest
    // duration when it does not fit.
    constexpr Duration sixty_four_t1() const noexcept { return times(t1, 64); }

    friend constexpr bool operator==(const TimerConfig&, const TimerConfig&) = default;
};

}  // namespace kelvor
