// Serial queues run work in order and let a block re-enter its own queue; the global pool
// never leaves queued work behind a blocked item.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "dispatch/dispatch.hpp"

namespace dispatch_test {

using namespace std::chrono_literals;

TEST(Dispatch, ASerialQueueRunsInOrderAndASyncInsideItsOwnQueueRunsInPlace) {
    dispatch::SerialQueue queue("test");
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i) queue.async([&seen, i] { seen.push_back(i); });
    const int inner = queue.sync([&] { return queue.sync([&] { return static_cast<int>(seen.size()); }); });
    EXPECT_EQ(inner, 100);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("passed on"); }), std::runtime_error);
}

TEST(Dispatch, AQueueDestroyedFromItsOwnWorkStillRunsWhatWasQueuedAfter) {
    // The queue lives in storage the test scribbles over once it is destroyed, as a reused
    // allocation would: the queue's thread must not touch the queue after that.
    alignas(dispatch::SerialQueue) static unsigned char storage[sizeof(dispatch::SerialQueue)];
    auto* queue = new (storage) dispatch::SerialQueue("gone");
    dispatch::Semaphore later;
    dispatch::Semaphore hold;
    queue->async([&] { hold.wait(5s); });
    queue->async([queue] {
        queue->~SerialQueue();
        std::memset(storage, 0xA5, sizeof storage);
    });
    queue->async([&] { later.signal(); });
    hold.signal();
    EXPECT_TRUE(later.wait(5s));
}

TEST(Dispatch, TheGlobalPoolGrowsPastWorkThatBlocks) {
    // Each item waits for the next one to start: with a pool that did not grow, the first
    // would wait forever.
    constexpr int items = 8;
    std::vector<std::unique_ptr<dispatch::Semaphore>> started;
    for (int i = 0; i <= items; ++i) started.push_back(std::make_unique<dispatch::Semaphore>());
    dispatch::Semaphore done;
    std::atomic<int> finished = 0;
    for (int i = 0; i < items; ++i) {
        dispatch::global([&, i] {
            started[static_cast<std::size_t>(i)]->signal();
            if (i + 1 < items) started[static_cast<std::size_t>(i + 1)]->wait(5s), started[static_cast<std::size_t>(i + 1)]->signal();
            if (++finished == items) done.signal();
        });
    }
    EXPECT_TRUE(done.wait(10s));
}

}  // namespace dispatch_test
