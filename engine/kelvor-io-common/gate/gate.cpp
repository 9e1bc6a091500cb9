/*
 * Counts callers in and out and turns new ones away once closed; teardown calls close() first and
 * then drained(), which polls the count.
 */
#include "kelvor-io-common/gate/gate.hpp"

#include <thread>

namespace kelvor::gate {

bool Gate::try_enter() {
    // Counts in before testing `open_` and takes it back on refusal, so a caller that got false
    // must not call leave().
    inside_.fetch_add(1, std::memory_order_acq_rel);
    if (open_.load(std::memory_order_acquire)) return true;
    inside_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
}

std::optional<Gate::Guard> Gate::enter() {
    if (!try_enter()) return std::nullopt;
    return std::optional<Guard>(std::in_place, *this);
}

bool Gate::drained(std::chrono::nanoseconds timeout) const {
    if (inside() == 0) return true;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (inside() == 0) return true;
        if (std::chrono::steady_clock::now() - start >= timeout) return false;
        // Resumes after a signal for the time remaining.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace kelvor::gate
