#pragma once
// Lets the code tearing a device down learn that no platform callback is still
// running before it frees what the callbacks use.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kelvor::gate {

class Gate {
public:
    class Guard {
    public:
        explicit Guard(Gate& gate) : gate_(&gate) {}
        Guard(Guard&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (gate_) gate_->leave();
        }

    private:
        Gate* gate_;
    };

    std::optional<Guard> enter();
    // The inline form the platform callbacks use: count in and test; leave() after.
    bool try_enter();
    void leave() { inside_.fetch_sub(1, std::memory_order_acq_rel); }

    void close() { open_.store(false, std::memory_order_release); }
    bool is_open() const { return open_.load(std::memory_order_acquire); }
    std::int64_t inside() const { return inside_.load(std::memory_order_acquire); }

    // Waits, sleeping 1 ms at a time, until nobody is inside or the time-out passed.
    bool drained(std::chrono::nanoseconds timeout) const;

    static constexpr std::chrono::milliseconds teardown_timeout{2000};

private:
    std::atomic<std::int64_t> inside_{0};
    std::atomic<bool> open_{true};
};

}  // namespace kelvor::gate
