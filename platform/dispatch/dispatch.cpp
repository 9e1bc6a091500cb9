#include "dispatch/dispatch.hpp"

#include <vector>

namespace dispatch {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()), thread_([state = state_] { loop(state); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the last owner let go from inside its own work
    } else {
        thread_.join();
    }
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->work.push_back(std::move(work));
    }
    state_->wake.notify_one();
}

bool SerialQueue::enterInPlace() {
    std::unique_lock lock(state_->mutex);
    if (!state_->work.empty()) return false;
    if (state_->busy) {
        // One item runs and nothing waits behind it: this work is the next, run here once
        // that item is done. Items queued meanwhile wait for it, as they would behind it in
        // the queue: the queue's thread takes none while a caller waits to run in place.
        ++state_->waiting;
        state_->idle.wait(lock, [&] { return !state_->busy; });
        --state_->waiting;
    }
    state_->busy = true;
    state_->inPlace.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void SerialQueue::leaveInPlace() {
    bool queued = false;
    bool waited = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->inPlace.store(std::thread::id(), std::memory_order_relaxed);
        state_->busy = false;
        queued = !state_->work.empty();
        waited = state_->waiting > 0;
    }
    // A caller waiting to run in place goes first; what was queued meanwhile is the queue's
    // thread's once no caller waits.
    if (waited) state_->idle.notify_one();
    else if (queued) state_->wake.notify_one();
}

void SerialQueue::loop(const std::shared_ptr<State>& state) {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] {
                return (state->stopping || !state->work.empty()) && !state->busy && state->waiting == 0;
            });
            if (state->work.empty()) return;
            next = std::move(state->work.front());
            state->work.pop_front();
            state->busy = true;
        }
        next();
        bool waited = false;
        {
            std::lock_guard lock(state->mutex);
            state->busy = false;
            waited = state->waiting > 0;
        }
        if (waited) state->idle.notify_one();
    }
}

void Semaphore::signal() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    cv_.notify_one();
}

bool Semaphore::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
}

namespace {

// Idle threads wait for work; when none is idle a new one is started. Threads live for
// the process, as a system pool's do.
struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    int idle = 0;

    void submit(std::function<void()> item) {
        bool grow = false;
        {
            std::lock_guard lock(mutex);
            work.push_back(std::move(item));
            grow = idle < static_cast<int>(work.size());
        }
        if (grow) {
            std::thread([this] { serve(); }).detach();
        } else {
            wake.notify_one();
        }
    }

    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (work.empty()) {
                ++idle;
                wake.wait(lock, [&] { return !work.empty(); });
                --idle;
            }
            auto item = std::move(work.front());
            work.pop_front();
            lock.unlock();
            item();
            lock.lock();
        }
    }
};

}  // namespace

void global(std::function<void()> work) {
    static Pool* pool = new Pool;  // never destroyed: detached threads may still use it
    pool->submit(std::move(work));
}

}  // namespace dispatch
