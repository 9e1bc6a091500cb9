// Two threads on one stack, under ThreadSanitizer: the stack lock is only ever tried, so
// when their calls overlap exactly one goes ahead and the other is told the stack is busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// A reusable two-thread barrier that spins, so both calls start as close together as can
// be; it stops waiting at its deadline, so a thread that never comes cannot hang the test.
class Gate {
public:
    explicit Gate(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
    bool arrive(std::uint64_t round) {
        arrived_.fetch_add(1);
        while (arrived_.load() < 2 * (round + 1)) {
            if (std::chrono::steady_clock::now() > deadline_) return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<std::uint64_t> arrived_{0};
};

TEST(FfiRace, OverlappingCallsOnOneStackGetExactlyOneBusy) {
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    const std::string options = request("OPTIONS", "race");

    constexpr std::uint64_t rounds = 1500;
    std::vector<std::uint32_t> a(rounds, KELVOR_STATUS_OK), b(rounds, KELVOR_STATUS_OK);
    Gate gate(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    std::atomic<std::uint64_t> now{1};
    std::thread other([&] {
        for (std::uint64_t r = 0; r < rounds; ++r) {
            if (!gate.arrive(r)) return;
            b[r] = hand_in(stack.handle, options, "127.0.0.1:5070", now.load());
            // Drain so that answers do not pile up; a busy refusal here is as good as a take.
            (void)take_transmit(stack.handle);
        }
    });
    for (std::uint64_t r = 0; r < rounds; ++r) {
        if (!gate.arrive(r)) break;
        a[r] = poll(stack.handle, now.fetch_add(1));
    }
    other.join();

    std::uint64_t overlaps = 0;
    for (std::uint64_t r = 0; r < rounds; ++r) {
        SCOPED_TRACE(r);
        ASSERT_TRUE(a[r] == KELVOR_STATUS_OK || a[r] == KELVOR_STATUS_BUSY) << a[r];
        ASSERT_TRUE(b[r] == KELVOR_STATUS_OK || b[r] == KELVOR_STATUS_BUSY) << b[r];
        ASSERT_FALSE(a[r] == KELVOR_STATUS_BUSY && b[r] == KELVOR_STATUS_BUSY) << "nobody held the lock";
        overlaps += (a[r] == KELVOR_STATUS_BUSY || b[r] == KELVOR_STATUS_BUSY) ? 1 : 0;
    }
    EXPECT_GT(overlaps, 0u) << "the two threads never met on the lock in " << rounds << " rounds";
    // Nothing is left holding the lock.
    EXPECT_EQ(poll(stack.handle, now.load()), KELVOR_STATUS_OK);
}

}  // namespace
}  // namespace kelvor::ffi::test
