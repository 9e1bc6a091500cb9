#pragma once
// Taking another call for KelvorManager, as a desk phone does: answering a waiting call or
// dialling during a call first holds every call that is talking, and the new call's answer
// (or INVITE) goes out only once each hold's re-offer has been answered, so the new call's
// sound never starts while an earlier caller still hears this end. This part owns the holds
// still waiting for their answer (every hold this end asked for, the user's and a transfer's
// too) and the steps waiting for them; the calls and the hold itself it reaches only through
// its Face. A call held here stays held until the user resumes it: ending or holding the new
// call resumes nothing. All runs on the main thread.
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "calls/sipmanager.hpp"
#include "clock/scheduler.hpp"

class KelvorCallWaiting {
public:
    // The longest a new call waits for the holds' answers; a far end that answers later (or
    // never) does not keep the new caller waiting longer. The held call's sound on this phone
    // is off from the moment its hold is asked for either way.
    static constexpr std::chrono::milliseconds holdAnswerWait{3000};

    struct Face {
        std::function<QList<ActiveCall>()> calls;
        // Holds the call (the in-call hold: its re-offer goes out, it is published held and
        // its sound on this phone stops); the engine's refusal.
        std::function<SIPResult<>(const ActiveCall& call)> hold;
        // Shows a refusal to the user.
        std::function<void(const QString& text)> showError;
        std::shared_ptr<KelvorScheduler> scheduler;
        std::weak_ptr<std::atomic<bool>> alive;
    };

    explicit KelvorCallWaiting(Face face) : face(std::move(face)) {}
    KelvorCallWaiting(const KelvorCallWaiting&) = delete;
    KelvorCallWaiting& operator=(const KelvorCallWaiting&) = delete;

    // Holds every call other than `callId` that is talking (connected and not held), then
    // runs `take` once no other call's hold waits for its answer, or after holdAnswerWait.
    // Runs `take` at once when nothing waits.
    void holdOthersThen(const QString& callId, std::function<void()> take);
    // The call's hold re-offer went out and waits for its answer.
    void holdSent(const QString& callId);
    // The call's session change was answered (accepted or finally refused), or the call ended:
    // its hold waits no more.
    void settled(const QString& callId);
    // Whether the call's hold still waits for its answer.
    bool waitsForHold(const QString& callId) const { return pending.contains(callId); }

private:
    struct Step {
        QString callId;
        std::function<void()> take;
        KelvorScheduler::TaskPtr deadline;
        std::uint64_t id = 0;
    };
    // Runs every step whose holds are all answered; with `expired`, that step regardless.
    void runReady(std::optional<std::uint64_t> expired = std::nullopt);

    Face face;
    std::set<QString> pending;
    std::vector<Step> steps;
    std::uint64_t nextStep = 1;
};
