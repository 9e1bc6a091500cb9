#pragma once
// Serial queues on a thread of their own, a counting semaphore with a bounded wait, and a
// global pool for work that blocks (look-ups, connects, a stack's poll loop): the pool
// grows a thread whenever every thread it has is busy, so blocked work never starves
// what is queued behind it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <exception>
#include <string>
#include <thread>
#include <type_traits>

namespace dispatch {

// One thread runs the queue's work in order. `sync` from the queue's own thread runs the
// work in place, so a block that re-enters its queue cannot deadlock. A `sync` that finds
// nothing queued runs the work on the caller's thread with the queue marked busy, as a
// serial queue may, once the item running (on the queue's thread or in another caller's
// `sync`) is done: the work is still serial with every other item, and a short read of the
// queue's state costs no trip to another thread, only a wait for the one item before it.
// Items queued while it waits go after it. A `sync` that finds items queued goes behind
// them, through the queue's thread.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs what was queued, then joins. When the last owner lets go from inside the queue's
    // own work, the thread finishes what was queued on its own and ends.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(std::function<void()> work);
    // True inside the queue's work: on its thread, or in a `sync` it runs in place.
    bool onQueue() const {
        const auto self = std::this_thread::get_id();
        return self == thread_.get_id() || self == state_->inPlace.load(std::memory_order_relaxed);
    }

    template <class F>
    std::invoke_result_t<F&> sync(F&& work) {
        using R = std::invoke_result_t<F&>;
        if (onQueue()) return work();
        if (enterInPlace()) {
            struct Leave {
                SerialQueue& queue;
                ~Leave() { queue.leaveInPlace(); }
            } leave{*this};
            return work();
        }
        // The caller waits; the work runs on the queue's thread between other items.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr failure;
        if constexpr (std::is_void_v<R>) {
            async([&] {
                try { work(); } catch (...) { failure = std::current_exception(); }
                std::lock_guard lock(m);
                done = true;
                cv.notify_one();
            });
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return done; });
            if (failure) std::rethrow_exception(failure);
        } else {
            std::optional<R> result;
            async([&] {
                try { result.emplace(work()); } catch (...) { failure = std::current_exception(); }
                std::lock_guard lock(m);
                done = true;
                cv.notify_one();
            });
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return done; });
            if (failure) std::rethrow_exception(failure);
            return std::move(*result);
        }
    }

private:
    // Shared with the thread, so the thread can outlive a queue destroyed from its own work.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> work;
        bool stopping = false;
        // An item runs now, on the queue's thread or in place on `inPlace`'s.
        bool busy = false;
        std::atomic<std::thread::id> inPlace{};
        // `sync` callers waiting for the item running to end, to run theirs in place.
        std::condition_variable idle;
        int waiting = 0;
    };
    static void loop(const std::shared_ptr<State>& state);
    // Marks the queue busy for a `sync` run on this thread, after the item running ends;
    // false when items are queued, which the work then goes behind.
    bool enterInPlace();
    void leaveInPlace();

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

class Semaphore {
public:
    explicit Semaphore(int count = 0) : count_(count) {}
    void signal();
    // False when `limit` passed first.
    bool wait(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_;
};

// Runs `work` on a thread of the global pool.
void global(std::function<void()> work);

}  // namespace dispatch
