#include "clock/scheduler.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <condition_variable>
#include <exception>
#include <mutex>

#include "settings/log.hpp"

namespace {

class SystemScheduler final : public KelvorScheduler {
    class TimerTask final : public Task {
    public:
        explicit TimerTask(QTimer* timer) : timer_(timer) {}
        ~TimerTask() override { cancel(); }
        void cancel() override {
            if (timer_) {
                timer_->stop();
                timer_->deleteLater();
                timer_.clear();
            }
        }

    private:
        QPointer<QTimer> timer_;
    };

    TaskPtr start(std::chrono::milliseconds delay, bool repeat, std::function<void()> work) {
        auto* timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(!repeat);
        // A wait ends at its time, never before: Qt's default coarse timers may fire 5 % early,
        // which cut an 8 s bound at 7.6 s. A repeating timer (a poll, a meter) may keep the
        // coarse kind and its coalesced wake-ups.
        if (!repeat) timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(delay);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, repeat, work = std::move(work)] {
            if (!repeat) timer->deleteLater();
            work();
        });
        timer->start();
        return std::make_shared<TimerTask>(timer);
    }

public:
    TaskPtr startAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        return start(delay, false, std::move(work));
    }
    TaskPtr startEvery(std::chrono::milliseconds interval, std::function<void()> work) override {
        return start(interval, true, std::move(work));
    }
    void offMain(std::function<void()> work) override {
        {
            std::lock_guard lock(running_->mutex);
            ++running_->count;
        }
        QThreadPool::globalInstance()->start([running = running_, work = std::move(work)] {
            ownWork = running.get();
            // Work handed here reports its own failures; an escaped one must not end the process.
            try {
                work();
            } catch (const std::exception& error) {
                tvplog::line(QStringLiteral("[KELVOR] Background work failed: ") + QString::fromUtf8(error.what()));
            } catch (...) {
                tvplog::line(QStringLiteral("[KELVOR] Background work failed"));
            }
            ownWork = nullptr;
            std::lock_guard lock(running->mutex);
            if (--running->count == 0) running->idle.notify_all();
        });
    }
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

    // The owner goes only once the work it handed off has ended (each piece bounds its own
    // waits): an account's removal and its stack's close, left running, met the process's
    // end and the statics they use already gone. Work that drops the last hold on its own
    // scheduler does not wait for itself.
    ~SystemScheduler() override {
        std::unique_lock lock(running_->mutex);
        const int self = ownWork == running_.get() ? 1 : 0;
        if (!running_->idle.wait_for(lock, ownWorkWait, [&] { return running_->count <= self; }))
            tvplog::line(QStringLiteral("[KELVOR] %1 background task(s) still running").arg(running_->count - self));
    }

private:
    struct Running {
        std::mutex mutex;
        std::condition_variable idle;
        int count = 0;
    };
    static constexpr std::chrono::seconds ownWorkWait{8};
    static thread_local Running* ownWork;
    std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

thread_local SystemScheduler::Running* SystemScheduler::ownWork = nullptr;

}  // namespace

std::shared_ptr<KelvorScheduler> KelvorScheduler::system() { return std::make_shared<SystemScheduler>(); }
