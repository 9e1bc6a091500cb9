#pragma once
// The application's clock and timer source. Everything that waits, retries or ticks (both
// engines' managers, provisioning, AMI, the CRM services, ringtones, the recording player,
// the headset warm-up) takes one of these, so tests drive time with a hand-fired clock
// (calls/tests/handclock.hpp). The system one runs `after`/`every` work on the main thread
// with QTimer and `offMain` work on a thread pool.
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

class KelvorScheduler {
public:
    class Task {
    public:
        virtual ~Task() = default;
        virtual void cancel() = 0;
    };
    using TaskPtr = std::shared_ptr<Task>;

    virtual ~KelvorScheduler() = default;
    // `work` once on the main thread after `delay`, unless cancelled first. The task is
    // cancelled too when the last handle to it goes, so a handle nobody keeps is a fault.
    [[nodiscard]] TaskPtr after(std::chrono::milliseconds delay, std::function<void()> work) {
        return startAfter(delay, std::move(work));
    }
    // `work` on the main thread every `interval` until cancelled, or its last handle goes.
    [[nodiscard]] TaskPtr every(std::chrono::milliseconds interval, std::function<void()> work) {
        return startEvery(interval, std::move(work));
    }
    // `work` on some other thread; it must bring its results back itself (`toMain`).
    virtual void offMain(std::function<void()> work) = 0;
    virtual std::chrono::steady_clock::time_point now() = 0;

    static std::shared_ptr<KelvorScheduler> system();

protected:
    // What `after` and `every` start; they stand apart so that the compiler names a dropped
    // handle (g++ says nothing of a discarded result of a virtual call).
    virtual TaskPtr startAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    virtual TaskPtr startEvery(std::chrono::milliseconds interval, std::function<void()> work) = 0;
};
