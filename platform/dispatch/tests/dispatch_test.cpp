// Serial queues run work in order and let a block re-enter its own queue; the global pool
// never leaves queued work behind a blocked item.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <thread>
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

TEST(Dispatch, ASyncThatFindsAnItemRunningRunsOnItsOwnThreadAfterIt) {
    // One caller's work holds the queue; another's sync waits for it and runs after it, on
    // the second caller's thread, never beside it.
    dispatch::SerialQueue queue("busy");
    dispatch::Semaphore inside;
    dispatch::Semaphore release;
    std::atomic<bool> firstDone = false;
    std::thread holder([&] {
        queue.sync([&] {
            inside.signal();
            (void)release.wait(5s);
            firstDone = true;
        });
    });
    ASSERT_TRUE(inside.wait(5s));
    std::thread::id ranOn;
    bool afterFirst = false;
    std::thread second([&] {
        queue.sync([&] {
            ranOn = std::this_thread::get_id();
            afterFirst = firstDone.load();
        });
    });
    const std::thread::id secondId = second.get_id();
    std::this_thread::sleep_for(20ms);  // the second sync is waiting by now, or soon will be
    release.signal();
    second.join();
    holder.join();
    EXPECT_EQ(ranOn, secondId);
    EXPECT_TRUE(afterFirst);
}

TEST(Dispatch, ASyncWaitingForTheItemRunningGoesBeforeWhatIsQueuedAfterIt) {
    // A sync that found the queue busy and nothing queued is the next item: work queued
    // while it waits runs after it, however much keeps coming.
    dispatch::SerialQueue queue("fair");
    dispatch::Semaphore inside;
    dispatch::Semaphore release;
    std::thread holder([&] {
        queue.sync([&] {
            inside.signal();
            (void)release.wait(5s);
        });
    });
    ASSERT_TRUE(inside.wait(5s));
    std::atomic<bool> calling = false;
    std::atomic<int> ranAfter = -1;
    std::atomic<int> queuedRan = 0;
    std::thread second([&] {
        calling = true;
        queue.sync([&] { ranAfter = queuedRan.load(); });
    });
    while (!calling) std::this_thread::yield();
    std::this_thread::sleep_for(100ms);  // the second sync waits for the holder by now
    // More work than the queue's thread can clear at once, and more coming while it runs.
    std::atomic<bool> feeding = true;
    std::atomic<int> queued = 0;
    std::thread feeder([&] {
        for (int i = 0; i < 2000 && feeding; ++i) {
            queue.async([&] {
                ++queuedRan;
                std::this_thread::sleep_for(50us);
            });
            ++queued;
        }
    });
    while (queued < 100) std::this_thread::yield();
    release.signal();
    second.join();
    feeding = false;
    feeder.join();
    holder.join();
    queue.sync([] {});  // what the feeder queued has run
    EXPECT_EQ(ranAfter.load(), 0) << "work queued after the waiting sync ran before it";
}

TEST(Dispatch, SyncsFromManyThreadsAndQueuedItemsNeverRunTogether) {
    dispatch::SerialQueue queue("shared");
    int inside = 0;
    int overlaps = 0;
    long count = 0;
    auto item = [&] {
        if (++inside != 1) ++overlaps;
        ++count;
        --inside;
    };
    constexpr int threads = 4;
    constexpr int each = 5000;
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                if ((i + t) % 7 == 0) queue.async(item);
                else queue.sync(item);
            }
        });
    }
    for (auto& c : callers) c.join();
    queue.sync([] {});  // behind every item queued
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(count, static_cast<long>(threads) * each);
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
