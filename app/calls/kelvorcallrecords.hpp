#pragma once
// The call records of KelvorManager. This part owns each call's engine record (EngineCall) by
// call id, the map from the engine's call handles (a call's own, a forked leg's, a replacing
// dialog's) to the call id, the calls the far end holds, the calls the user declined, the
// pending removal of each ended call from the list, and the timers of a connected call (its
// duration's tick and its level poll). What a tick and a level reading do it reaches only
// through its Face.
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "clock/scheduler.hpp"

class KelvorStack;
struct EngineCall;

class KelvorCallRecords {
public:
    // What the timers of a connected call do.
    struct Face {
        // Each second a call is connected: the duration counts on and the quality is polled.
        std::function<void()> tick;
        // The call duration back to 0.
        std::function<void()> resetDuration;
        // One reading of the levels, while a view shows them.
        std::function<void()> readLevels;
        // The levels back to 0.
        std::function<void()> silenceLevels;
        std::shared_ptr<KelvorScheduler> scheduler;
        // The timers' work runs only while `alive` does.
        std::weak_ptr<std::atomic<bool>> alive;
    };

    explicit KelvorCallRecords(Face face) : face(std::move(face)) {}
    KelvorCallRecords(const KelvorCallRecords&) = delete;
    KelvorCallRecords& operator=(const KelvorCallRecords&) = delete;

    // ---- the records and their handles
    // The call's record; none when the call has no engine side.
    std::shared_ptr<EngineCall> find(const QString& callId) const;
    bool knows(const QString& callId) const { return records.contains(callId); }
    void add(const QString& callId, std::shared_ptr<EngineCall> record);
    // Every record by call id.
    const std::map<QString, std::shared_ptr<EngineCall>>& all() const { return records; }
    // Whether any call runs on `stack`.
    bool onStack(const std::shared_ptr<KelvorStack>& stack) const;
    // Events of the engine's `handle` belong to `callId` from now on.
    void bind(std::uint64_t handle, const QString& callId) { callIdByHandle[handle] = callId; }
    void unbind(std::uint64_t handle) { callIdByHandle.erase(handle); }
    // The call the engine's `handle` belongs to; none when it is unknown.
    std::optional<QString> callOf(std::uint64_t handle) const;
    // Takes the call's record out with its handles and its far end's hold mark; none when the
    // call has no record (its mark still goes).
    std::shared_ptr<EngineCall> take(const QString& callId);
    // Forgets every record, handle and hold mark (the engine is gone).
    void forget();

    // ---- marks
    // Whether the far end holds the call, as its last session change said.
    bool heldByFarEnd(const QString& callId) const { return farEndHolds.contains(callId); }
    void setHeldByFarEnd(const QString& callId, bool held);
    // The user declined the call; taking the mark says whether it was there.
    void markDeclined(const QString& callId) { declined.insert(callId); }
    bool takeDeclined(const QString& callId) { return declined.erase(callId) > 0; }

    // ---- timers
    // `remove` runs after `delay`, while the record of the pending removal is kept.
    void removeLater(const QString& callId, std::chrono::milliseconds delay, std::function<void()> remove);
    // The pending removal of the call is done (or no longer wanted).
    void removalDone(const QString& callId) { removals.erase(callId); }
    // The duration's tick and the level poll from now, the duration from 0.
    void startTimers();
    // Both timers stopped, the duration and the levels back to 0.
    void stopTimers();
    // Both timers cancelled, nothing published (the adapter goes).
    void cancelTimers();

private:
    Face face;
    std::map<QString, std::shared_ptr<EngineCall>> records;
    std::map<std::uint64_t, QString> callIdByHandle;
    std::set<QString> farEndHolds;
    std::set<QString> declined;
    // The pending removal of each ended call from the list (a task runs only while held).
    std::map<QString, KelvorScheduler::TaskPtr> removals;
    KelvorScheduler::TaskPtr callTimer;
    KelvorScheduler::TaskPtr levelTimer;
};
