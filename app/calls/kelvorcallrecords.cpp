// The call records: each call's engine record, the engine handles that reach it, its marks,
// the pending removal of an ended call and the timers of a connected call.
#include "calls/kelvorcallrecords.hpp"

#include "calls/enginecall.hpp"
#include "calls/levelwatches.hpp"

#include <QObject>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

// A call's level poll: 15 readings a second (as often as an eye follows a meter) while a
// view shows the levels, none while nothing does, the levels then left at 0.
class CallLevelPoll final : public KelvorScheduler::Task {
public:
    CallLevelPoll(std::shared_ptr<KelvorScheduler> scheduler, std::function<void()> read, std::function<void()> silence)
        : scheduler_(std::move(scheduler)), read_(std::move(read)), silence_(std::move(silence)) {
        follow();
        followed_ = QObject::connect(&LevelWatches::shared(), &LevelWatches::watchedChanged, [this] { follow(); });
    }
    ~CallLevelPoll() override { cancel(); }
    void cancel() override {
        QObject::disconnect(followed_);
        if (timer_) timer_->cancel();
        timer_.reset();
    }

private:
    void follow() {
        const bool watched = LevelWatches::shared().watched();
        if (watched == bool(timer_)) return;
        if (!watched) {
            timer_->cancel();
            timer_.reset();
            silence_();
            return;
        }
        // The first reading at once: a meter that appears mid-call is not empty for a tick.
        read_();
        timer_ = scheduler_->every(std::chrono::milliseconds(1000 / 15), read_);
    }

    std::shared_ptr<KelvorScheduler> scheduler_;
    std::function<void()> read_, silence_;
    KelvorScheduler::TaskPtr timer_;
    QMetaObject::Connection followed_;
};

bool living(const std::weak_ptr<std::atomic<bool>>& alive) {
    const auto token = alive.lock();
    return token && token->load();
}

}  // namespace

// ---- the records and their handles

std::shared_ptr<EngineCall> KelvorCallRecords::find(const QString& callId) const {
    const auto it = records.find(callId);
    return it == records.end() ? nullptr : it->second;
}

void KelvorCallRecords::add(const QString& callId, std::shared_ptr<EngineCall> record) {
    records[callId] = std::move(record);
}

bool KelvorCallRecords::onStack(const std::shared_ptr<KelvorStack>& stack) const {
    return std::any_of(records.begin(), records.end(), [&](const auto& c) { return c.second && c.second->stack == stack; });
}

std::optional<QString> KelvorCallRecords::callOf(std::uint64_t handle) const {
    const auto it = callIdByHandle.find(handle);
    if (it == callIdByHandle.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<EngineCall> KelvorCallRecords::take(const QString& callId) {
    farEndHolds.erase(callId);
    const auto it = records.find(callId);
    if (it == records.end()) return nullptr;
    std::shared_ptr<EngineCall> record = std::move(it->second);
    records.erase(it);
    std::uint64_t handle = 0;
    std::optional<std::uint64_t> replacement;
    {
        std::lock_guard guard(record->lock);
        handle = record->handle;
        replacement = record->replacement;
    }
    if (handle != 0) callIdByHandle.erase(handle);
    if (replacement) callIdByHandle.erase(*replacement);
    return record;
}

void KelvorCallRecords::forget() {
    records.clear();
    farEndHolds.clear();
    callIdByHandle.clear();
}

// ---- marks

void KelvorCallRecords::setHeldByFarEnd(const QString& callId, bool held) {
    if (held) farEndHolds.insert(callId);
    else farEndHolds.erase(callId);
}

// ---- timers

void KelvorCallRecords::removeLater(const QString& callId, std::chrono::milliseconds delay,
                                    std::function<void()> remove) {
    removals[callId] = face.scheduler->after(delay, [alive = face.alive, remove = std::move(remove)] {
        if (living(alive)) remove();
    });
}

void KelvorCallRecords::startTimers() {
    stopTimers();
    face.resetDuration();
    callTimer = face.scheduler->every(1000ms, [this, alive = face.alive] {
        if (living(alive)) face.tick();
    });
    levelTimer = std::make_shared<CallLevelPoll>(
        face.scheduler,
        [this, alive = face.alive] {
            if (living(alive)) face.readLevels();
        },
        [this, alive = face.alive] {
            if (living(alive)) face.silenceLevels();
        });
}

void KelvorCallRecords::stopTimers() {
    cancelTimers();
    callTimer.reset();
    levelTimer.reset();
    face.resetDuration();
    face.silenceLevels();
}

void KelvorCallRecords::cancelTimers() {
    if (callTimer) callTimer->cancel();
    if (levelTimer) levelTimer->cancel();
}
