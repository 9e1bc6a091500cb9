// Taking another call (kelvorcallwaiting.hpp): the talking calls are held first, and the new
// call's step waits for the holds' answers, at most holdAnswerWait.
#include "calls/kelvorcallwaiting.hpp"

#include "settings/log.hpp"

#include <optional>

// A set keeps one entry per call, so two holds of one call are ended by a single settled().
void KelvorCallWaiting::holdSent(const QString& callId) { pending.insert(callId); }

void KelvorCallWaiting::settled(const QString& callId) {
    // An answer for a call with no hold waiting frees no step, so the steps are not scanned.
    if (pending.erase(callId) == 0) return;
    runReady();
}

void KelvorCallWaiting::holdOthersThen(const QString& callId, std::function<void()> take) {
    for (const ActiveCall& c : face.calls()) {
        if (c.id == callId || c.state != CallState::connected || c.isHeld) continue;
        tvplog::line(QStringLiteral("[CallState] ") + c.id + QStringLiteral(" held while ") + callId +
                     QStringLiteral(" is taken"));
        if (auto held = face.hold(c); !held) {
            tvplog::line(QStringLiteral("[CallState] ") + c.id + QStringLiteral(" could not be held: ") +
                         held.error().errorDescription());
            face.showError(held.error().errorDescription());
        }
    }
    // The pending set can also hold waits this method did not start, and the taken call's own hold
    // must not block it. With pending {A, B} and B being taken, the step waits for A alone.
    std::set<QString> others;
    for (const QString& id : pending)
        if (id != callId) others.insert(id);
    if (others.empty()) {
        take();
        return;
    }
    Step step;
    step.callId = callId;
    step.take = std::move(take);
    // The deadline finds its step by this number, because positions in the vector shift as other
    // steps are erased.
    step.id = nextStep++;
    const std::uint64_t id = step.id;
    step.deadline = face.scheduler->after(holdAnswerWait, [this, id, alive = face.alive] {
        if (auto token = alive.lock(); token && token->load()) runReady(id);
    });
    steps.push_back(std::move(step));
}

void KelvorCallWaiting::runReady(std::optional<std::uint64_t> expired) {
    // A step runs once; what it runs may start another call's wait, so the list is re-read.
    for (bool ran = true; ran;) {
        ran = false;
        for (auto it = steps.begin(); it != steps.end(); ++it) {
            bool waits = false;
            for (const QString& id : pending) waits = waits || id != it->callId;
            const bool late = expired && *expired == it->id;
            if (waits && !late) continue;
            if (late && waits)
                tvplog::line(QStringLiteral("[CallState] ") + it->callId + QStringLiteral(" taken after %1 ms without the hold's answer")
                                                                  .arg(holdAnswerWait.count()));
            // The step is moved out and erased before take() runs: take() may add steps, which
            // would invalidate the iterator. After it the scan starts again from the beginning,
            // and it ends with a pass that runs nothing.
            Step step = std::move(*it);
            steps.erase(it);
            // A step freed by its answers still has its timer running, so the timer is stopped
            // here.
            if (step.deadline) step.deadline->cancel();
            step.take();
            ran = true;
            break;
        }
    }
}
