#pragma once
// A KelvorScheduler for tests: a clock that moves only when the test advances it, timers
// that fire as it passes them, and work meant for other threads either run at once or held
// until the test runs it.
#include "clock/scheduler.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace testsupport {

class HandClock final : public KelvorScheduler {
public:
    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::chrono::milliseconds interval{0};  // 0: once
        std::function<void()> work;
        bool cancelled = false;
        bool done = false;
    };
    class Handle final : public Task {
    public:
        explicit Handle(std::weak_ptr<Timer> timer) : timer_(std::move(timer)) {}
        // As with the system clock, a task nobody holds any more is cancelled.
        ~Handle() override { cancel(); }
        void cancel() override {
            if (auto t = timer_.lock()) t->cancelled = true;
        }

    private:
        std::weak_ptr<Timer> timer_;
    };

    // When true, offMain work waits in `held` until runHeld.
    bool holdOffMain = false;
    std::vector<std::function<void()>> held;

    TaskPtr startAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        timers.push_back(std::make_shared<Timer>(Timer{now_ + delay, std::chrono::milliseconds(0), std::move(work)}));
        return std::make_shared<Handle>(timers.back());
    }
    TaskPtr startEvery(std::chrono::milliseconds interval, std::function<void()> work) override {
        timers.push_back(std::make_shared<Timer>(Timer{now_ + interval, interval, std::move(work)}));
        return std::make_shared<Handle>(timers.back());
    }
    void offMain(std::function<void()> work) override {
        if (holdOffMain)
            held.push_back(std::move(work));
        else
            work();
    }
    std::chrono::steady_clock::time_point now() override { return now_; }

    // Runs the held work at `index` (0: the oldest still held).
    void runHeld(std::size_t index) {
        auto work = std::move(held.at(index));
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
        work();
    }
    void runAllHeld() {
        while (!held.empty()) runHeld(0);
    }

    // Moves the clock on, firing every timer it passes, in due order.
    void advance(std::chrono::milliseconds by) {
        const auto until = now_ + by;
        for (;;) {
            std::shared_ptr<Timer> next;
            for (const auto& t : timers)
                if (!t->cancelled && !t->done && t->due <= until && (!next || t->due < next->due)) next = t;
            if (!next) break;
            now_ = next->due;
            if (next->interval.count() > 0)
                next->due += next->interval;
            else
                next->done = true;
            next->work();
        }
        now_ = until;
    }

    // Timers still waiting to fire.
    std::size_t pending() const {
        return static_cast<std::size_t>(
            std::count_if(timers.begin(), timers.end(), [](const auto& t) { return !t->cancelled && !t->done; }));
    }

    std::vector<std::shared_ptr<Timer>> timers;

private:
    std::chrono::steady_clock::time_point now_{};
};

}  // namespace testsupport
