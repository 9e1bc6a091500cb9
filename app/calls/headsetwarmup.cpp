/*
 * Keeps a silent output stream open while a call is being set up, so that the device is awake
 * before the call's sound starts. Signals from the observed SIPManager lead to callsChanged, which
 * reduces the calls to a list of states and passes it to update only when that list differs from
 * the last. update then starts the stream, schedules its end after a delay once a call is
 * connected or held, or stops it at once when no call is left.
 */
#include "calls/headsetwarmup.hpp"

#include "settings/log.hpp"

#include <algorithm>

namespace {

bool settingUp(CallState s) {
    return s == CallState::dialing || s == CallState::ringing || s == CallState::earlyMedia ||
           s == CallState::connecting || s == CallState::incoming;
}
bool settled(CallState s) { return s == CallState::connected || s == CallState::held; }

// The stream's callback: it leaves the sample buffer untouched.
bool silence(void*, std::int16_t*, std::uint32_t) { return false; }

}  // namespace

HeadsetWarmup::HeadsetWarmup(std::shared_ptr<KelvorScheduler> scheduler, QObject* parent)
    : QObject(parent), scheduler_(std::move(scheduler)) {}

// Cancelling alone may come too late for a task that has already begun; the cleared flag makes
// such a task return before it touches this object.
HeadsetWarmup::~HeadsetWarmup() {
    alive_->store(false);
    if (stopTask_) stopTask_->cancel();
}

HeadsetWarmup& HeadsetWarmup::shared() {
    // Created on first use and never deleted, so its destructor does not run at program exit.
    static HeadsetWarmup* warmup = new HeadsetWarmup();
    return *warmup;
}

void HeadsetWarmup::observeCalls(SIPManager* manager) {
    for (const auto& c : watch_) disconnect(c);
    watch_.clear();
    // Forgetting the last states makes the callsChanged below act even if the new manager's calls
    // have the same states as the old one's.
    last_.reset();
    manager_ = manager;
    if (!manager) return;
    watch_ << connect(manager, &SIPManager::activeCallsChanged, this, &HeadsetWarmup::callsChanged)
           << connect(manager, &SIPManager::incomingCallChanged, this, &HeadsetWarmup::callsChanged);
    callsChanged();
}

void HeadsetWarmup::callsChanged() {
    if (!manager_) return;
    QList<CallState> states;
    for (const auto& call : manager_->activeCalls()) states << call.state;
    if (const auto incoming = manager_->incomingCall()) states << incoming->state;
    // The signals may also fire for changes that leave the states alone. The output device is read
    // only past this point, so choosing another one does not reach update by itself.
    if (last_ && *last_ == states) return;
    last_ = states;
    update(states, manager_->selectedOutputDevice());
}

void HeadsetWarmup::update(const QList<CallState>& states, const QString& outputName) {
    // Tested first, so a new call ringing beside a connected one keeps the stream open and calls
    // off a stop already scheduled.
    if (std::any_of(states.begin(), states.end(), settingUp)) {
        if (stopTask_) stopTask_->cancel();
        stopTask_.reset();
        stopPending_ = false;
        if (engine_) return;
        // A name no device has leaves the stream on the system output.
        auto started = AudioOutput::start(outputDeviceId(outputName), 48000.0, &silence, nullptr);
        const QString shown = outputName.isEmpty() ? QStringLiteral("system output") : outputName;
        // engine_ stays empty after a failure, so the next change of state during setup, such as
        // dialing to ringing, tries again.
        if (!started) {
            tvplog::line(QStringLiteral("[Audio] Could not wake the output device '") + escapedForLog(outputName) +
                         QStringLiteral("': ") + started.error());
            return;
        }
        engine_ = std::move(*started);
        tvplog::line(QStringLiteral("[Audio] Waking the output device before the call's sound starts: '") +
                     escapedForLog(shown) + u'\'');
        return;
    }
    if (std::any_of(states.begin(), states.end(), settled)) {
        // A pending stop is not scheduled again: the delay runs from the first settled state, and
        // putting the call on hold meanwhile does not extend it.
        if (!engine_ || stopPending_) return;
        stopPending_ = true;
        std::weak_ptr<std::atomic<bool>> alive = alive_;
        stopTask_ = scheduler_->after(settleDelay, [this, alive] {
            // The flag is checked through a weak pointer before any member is used, since the
            // object may be gone when the delay ends.
            if (auto token = alive.lock(); !token || !token->load()) return;
            stopPending_ = false;
            stop();
        });
        return;
    }
    if (stopTask_) stopTask_->cancel();
    stopTask_.reset();
    stopPending_ = false;
    stop();
}

void HeadsetWarmup::stop() {
    if (!engine_) return;
    engine_.reset();
    tvplog::line(QStringLiteral("[Audio] Output device wake-up ended"));
}

#include "moc_headsetwarmup.cpp"
