/*
 * Pairs each call the system shows, known by a UUID, with the SIP call that arrives for it,
 * whichever comes first, the user's action or the INVITE. A reported UUID waits in waiting_ until
 * bind moves it to the bound calls; an answer or end given meanwhile is noted in its entry for
 * bind to act on. A background task per bound call passes its events to the provider and unbinds
 * it at the end. state_ guards the maps, the engine and the session flag, and is released before
 * completions, the provider or any audio object are called.
 */
#include "binding/bridges/callkit_bridge.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "binding/calls/call.hpp"
#include "binding/media/call_audio.hpp"
#include "dispatch/dispatch.hpp"

// Makes a random (version 4) UUID in upper-case text. Each thread has its own generator, so no
// lock is needed.
CallUuid newCallUuid() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::array<std::uint8_t, 16> b{};
    // Two 64-bit draws fill the 16 bytes, eight from each, lowest byte first.
    for (std::size_t i = 0; i < b.size(); i += 8) {
        auto r = random();
        for (std::size_t j = 0; j < 8; ++j, r >>= 8) b[i + j] = static_cast<std::uint8_t>(r);
    }
    // Only the upper four bits are replaced, by the version number: 0xA7 becomes 0x47. The next
    // line sets the top two bits to binary 10 for the variant, so 0xFF becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    // Room for 32 hex digits, 4 hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

namespace {

using Reason = CallKitEndReason;

// An end event without call data or without a reason counts as unanswered. A refusal is shown as a
// remote hangup, and reasons not named here as a failure.
Reason reasonOf(const KelvorEvent& e) {
    if (!e.callData || !e.callData->endReason) return Reason::unanswered;
    switch (*e.callData->endReason) {
        case KelvorCallEndReason::none: return Reason::unanswered;
        case KelvorCallEndReason::localHangup: return Reason::localHangup;
        case KelvorCallEndReason::remoteHangup:
        case KelvorCallEndReason::refused: return Reason::remoteHangup;
        default: return Reason::failed;
    }
}

// Turns a throw into a value that can be handed to a completion; null means the work succeeded.
std::exception_ptr errorOf(const std::function<void()>& work) {
    try {
        work();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

void quietly(const std::function<void()>& work) { (void)errorOf(work); }

CallKitBridgeError unknown(const CallUuid& u) { return {CallKitBridgeError::Kind::unknownCall, u}; }
std::exception_ptr neverArrived(const CallUuid& u) {
    return std::make_exception_ptr(CallKitBridgeError(CallKitBridgeError::Kind::callNeverArrived, u));
}

}  // namespace

// Bridges are created here as shared pointers because the methods use weak_from_this, which only
// yields a usable pointer when a shared_ptr owns the object.
std::shared_ptr<CallKitBridge> CallKitBridge::create(std::shared_ptr<CallKitProviding> provider) {
    return std::shared_ptr<CallKitBridge>(new CallKitBridge(std::move(provider)));
}

// Only signals the watching tasks and does not wait for them. Each task owns its flag, reader and
// provider pointer and reaches the bridge through a weak pointer, so it may finish later.
CallKitBridge::~CallKitBridge() {
    for (auto& [uuid, cancelled] : watchTasks_) cancelled->store(true);
}

void CallKitBridge::reportIncomingCall(const std::string& callerId, const std::optional<std::string>& displayName,
                                       std::function<void(std::optional<CallUuid>, std::exception_ptr)> reported) {
    const CallUuid u = newCallUuid();
    {
        // The entry has to exist before the provider is told, since an answer, an end or the
        // INVITE may come in before the report completes.
        std::lock_guard lock(state_);
        waiting_[u] = Waiting{};
    }
    std::weak_ptr<CallKitBridge> weak = weak_from_this();
    provider_->reportIncomingCall(u, callerId, displayName, [weak, u, reported](std::exception_ptr error) {
        if (!error) {
            reported(u, nullptr);
            return;
        }
        // The system refused to show the call, so nothing more is expected under this UUID. The
        // lock ends with this block, before the caller's callback runs.
        if (auto bridge = weak.lock()) {
            std::lock_guard lock(bridge->state_);
            bridge->waiting_.erase(u);
        }
        reported(std::nullopt, error);
    });
}

// Joins an arrived call to its UUID. An entry marked as ended gets the call rejected; one with a
// kept answer gets it answered; with neither, or with no entry at all, the call is just registered
// and watched.
void CallKitBridge::bind(const CallUuid& u, const std::shared_ptr<Kelvor::Call>& call) {
    std::optional<Waiting> entry;
    {
        // Taking the entry out and registering the call happen under one lock, so handleAnswer
        // with a completion finds either the entry or the call, never a gap between them.
        std::lock_guard lock(state_);
        if (auto it = waiting_.find(u); it != waiting_.end()) {
            entry = std::move(it->second);
            waiting_.erase(it);
        }
        if (!entry || !entry->ended) {
            callsByUuid_[u] = call;
            uuidsByCallHandle_[call->handle()] = u;
        }
    }
    if (entry && entry->ended) {
        // The system call ended before its INVITE came: the caller is turned away.
        quietly([&] { call->reject(603); });
        return;
    }
    // Watching starts before the call is answered, so the reader already exists when answering
    // produces events.
    watch(u, call);
    if (entry && entry->answer) entry->answer(errorOf([&] { call->answer(); }));
}

void CallKitBridge::watch(const CallUuid& u, const std::shared_ptr<Kelvor::Call>& call) {
    // Shared by the map and the task: whoever unbinds or replaces the call sets it, and the task
    // looks at it around each wait.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto events = std::make_shared<Kelvor::Broadcast<KelvorEvent>::Reader>(call->events());
    {
        std::lock_guard lock(state_);
        // The call may have been unbound since bind released the lock; a task started now would
        // report for a call that is gone.
        if (!callsByUuid_.contains(u)) return;
        // Binding the same UUID again stops the earlier task, so two of them do not go on
        // reporting one call.
        if (auto old = watchTasks_.find(u); old != watchTasks_.end()) old->second->store(true);
        watchTasks_[u] = cancelled;
    }
    std::weak_ptr<CallKitBridge> weak = weak_from_this();
    auto provider = provider_;
    dispatch::global([weak, provider, u, cancelled, events] {
        while (!cancelled->load()) {
            // The short wait bounds how long a cancelled task can go without seeing its flag:
            // about 50 ms.
            auto e = events->next(std::chrono::milliseconds(50));
            if (cancelled->load()) return;
            // No event can mean a timeout or the end of the stream; only ended() tells them apart,
            // and after a timeout the loop waits again.
            if (!e) {
                if (!events->ended()) continue;
                // The call's events stopped without an end: it went with its stack.
                auto bridge = weak.lock();
                if (!bridge) return;
                provider->reportCallEnded(u, Reason::localHangup);
                bridge->unbind(u);
                return;
            }
            if (weak.expired()) return;
            if (e->kind == KelvorEventKind::callProgress) {
                provider->reportCallConnecting(u);
            } else if (e->kind == KelvorEventKind::callConfirmed || e->kind == KelvorEventKind::mediaStarted) {
                // Both kinds of event lead here, so the provider can be told more than once that
                // the same call is connected.
                provider->reportCallConnected(u);
            } else if (e->kind == KelvorEventKind::callEnded) {
                provider->reportCallEnded(u, reasonOf(*e));
                if (auto bridge = weak.lock()) bridge->unbind(u);
                return;
            }
        }
    });
}

// Each removal copes with a missing entry, so a second unbind does nothing. Entries in waiting_
// are not touched.
void CallKitBridge::unbind(const CallUuid& u) {
    std::lock_guard lock(state_);
    if (auto it = callsByUuid_.find(u); it != callsByUuid_.end()) {
        // The handle is read from the call, so this must come before the call's own entry is
        // erased.
        uuidsByCallHandle_.erase(it->second->handle());
        callsByUuid_.erase(it);
    }
    audiosByUuid_.erase(u);
    if (auto it = watchTasks_.find(u); it != watchTasks_.end()) {
        it->second->store(true);
        watchTasks_.erase(it);
    }
}

// Returns a shared pointer, so the call stays alive for the caller even if another thread unbinds
// it once the lock is released.
std::shared_ptr<Kelvor::Call> CallKitBridge::bound(const CallUuid& u) const {
    std::lock_guard lock(state_);
    const auto it = callsByUuid_.find(u);
    return it == callsByUuid_.end() ? nullptr : it->second;
}

std::shared_ptr<Kelvor::Call> CallKitBridge::call(const CallUuid& u) const { return bound(u); }

std::shared_ptr<Kelvor::CallAudio> CallKitBridge::audio(const CallUuid& u) const {
    std::lock_guard lock(state_);
    const auto it = audiosByUuid_.find(u);
    return it == audiosByUuid_.end() ? nullptr : it->second;
}

std::optional<CallUuid> CallKitBridge::uuid(std::uint64_t callHandle) const {
    std::lock_guard lock(state_);
    const auto it = uuidsByCallHandle_.find(callHandle);
    return it == uuidsByCallHandle_.end() ? std::nullopt : std::optional(it->second);
}

// Needs a bound call: one still waiting for its INVITE counts as unknown here. The overload with a
// completion is the one that can wait.
void CallKitBridge::handleAnswer(const CallUuid& u) {
    const auto c = bound(u);
    if (!c) throw unknown(u);
    c->answer();
}

void CallKitBridge::handleAnswer(const CallUuid& u, Completion completion) {
    std::shared_ptr<Kelvor::Call> c;
    {
        std::lock_guard lock(state_);
        if (auto it = callsByUuid_.find(u); it != callsByUuid_.end()) {
            // Still waiting for the INVITE: the completion is stored and runs when bind answers
            // the call, or with callNeverArrived if the call is ended or taken down first.
            c = it->second;
        } else if (auto w = waiting_.find(u); w != waiting_.end()) {
            // A second answer replaces the first, which is never called.
            w->second.answer = std::move(completion);
            return;
        }
    }
    if (!c) {
        completion(std::make_exception_ptr(unknown(u)));
        return;
    }
    completion(errorOf([&] { c->answer(); }));
}

// Hangs up a bound call. For one still waiting, the entry stays and is marked as ended, so that
// bind can turn the late INVITE away with 603. The provider is not told, unlike in endShown.
void CallKitBridge::handleEnd(const CallUuid& u) {
    if (const auto c = bound(u)) {
        c->hangup();
        return;
    }
    Completion kept;
    {
        std::lock_guard lock(state_);
        const auto w = waiting_.find(u);
        if (w == waiting_.end()) throw unknown(u);
        w->second.ended = true;
        // Moves the completion out and leaves null behind, so it can run only once, and does so
        // after the lock is released.
        kept = std::exchange(w->second.answer, nullptr);
    }
    if (kept) kept(neverArrived(u));
}

void CallKitBridge::handleHold(const CallUuid& u, bool onHold) {
    const auto c = bound(u);
    if (!c) throw unknown(u);
    const auto a = audio(u);
    if (onHold) {
        if (a) a->pause(Kelvor::CallAudioPause::held);
        c->hold();
    } else {
        if (a) a->resume(Kelvor::CallAudioPause::held);
        c->resume();
    }
}

void CallKitBridge::handleMute(const CallUuid& u, bool muted) {
    const auto c = bound(u);
    if (!c) throw unknown(u);
    // Muting reaches two places, the call's own audio path and the input of the session engine.
    // Either may be absent and is then skipped.
    if (const auto a = audio(u)) a->setMuted(muted);
    std::shared_ptr<CallAudioSessionEngine> engine;
    {
        std::lock_guard lock(state_);
        engine = engine_;
    }
    if (engine) engine->setMuted(muted, KelvorAudioDirection::input);
}

void CallKitBridge::handleDtmf(const CallUuid& u, const std::string& digits) {
    const auto c = bound(u);
    if (!c) throw unknown(u);
    c->sendDtmf(digits, KelvorDtmf::rtp, 100);
}

// Ends a call from the application's side, so the provider has to be told. A call still waiting
// keeps its entry, marked as ended, and its INVITE is rejected on arrival.
void CallKitBridge::endShown(const CallUuid& u, EndReason reason) {
    if (const auto c = bound(u)) {
        // Unbound first, so the watching task does not report the end a second time.
        unbind(u);
        quietly([&] { c->hangup(); });
        provider_->reportCallEnded(u, reason);
        return;
    }
    Completion kept;
    {
        std::lock_guard lock(state_);
        const auto w = waiting_.find(u);
        if (w == waiting_.end()) throw unknown(u);
        w->second.ended = true;
        kept = std::exchange(w->second.answer, nullptr);
    }
    if (kept) kept(neverArrived(u));
    provider_->reportCallEnded(u, reason);
}

// Drops the UUID altogether. In contrast to endShown the waiting entry is erased and a bound call
// is not hung up, only unbound; a later bind would treat the UUID as new.
void CallKitBridge::takeDown(const CallUuid& u, EndReason reason) {
    Completion kept;
    {
        std::lock_guard lock(state_);
        if (auto w = waiting_.find(u); w != waiting_.end()) {
            kept = std::move(w->second.answer);
            waiting_.erase(w);
        }
    }
    if (kept) kept(neverArrived(u));
    provider_->reportCallEnded(u, reason);
    unbind(u);
}

void CallKitBridge::answerTimedOut(const CallUuid& u) {
    {
        std::lock_guard lock(state_);
        const auto w = waiting_.find(u);
        // The call was bound, or removed, before the timeout, so there is nothing to give up.
        if (w == waiting_.end()) return;
        // The kept completion is discarded without being called. The entry itself stays, so that a
        // late INVITE is still rejected.
        w->second.answer = nullptr;
        w->second.ended = true;
    }
    provider_->reportCallEnded(u, EndReason::failed);
}

void CallKitBridge::attach(const std::shared_ptr<Kelvor::CallAudio>& a, const CallUuid& u) {
    bool active = false;
    {
        std::lock_guard lock(state_);
        audiosByUuid_[u] = a;
        // Read under the same lock that stores the audio: an activation on another thread either
        // finds this path in the map or has already set the flag seen here.
        active = sessionActive_;
    }
    // A freshly attached path stays closed until the system activates the session.
    if (active) {
        a->resume(Kelvor::CallAudioPause::sessionInactive);
    } else {
        a->pause(Kelvor::CallAudioPause::sessionInactive);
    }
}

void CallKitBridge::drive(const std::shared_ptr<CallAudioSessionEngine>& engine) {
    bool active = false;
    {
        std::lock_guard lock(state_);
        engine_ = engine;
        active = sessionActive_;
    }
    // Covers an engine handed over after the session became active. An exception from activate
    // reaches the caller here, while audioSessionActivated swallows it. A null engine is accepted
    // and removes the current one.
    if (active && engine) engine->activate();
}

void CallKitBridge::audioSessionActivated() {
    std::vector<std::shared_ptr<Kelvor::CallAudio>> audios;
    std::shared_ptr<CallAudioSessionEngine> engine;
    {
        std::lock_guard lock(state_);
        sessionActive_ = true;
        // The pointers are copied so that the audio paths can be resumed without holding the lock.
        for (const auto& [u, a] : audiosByUuid_) audios.push_back(a);
        engine = engine_;
    }
    for (const auto& a : audios) a->resume(Kelvor::CallAudioPause::sessionInactive);
    if (engine) quietly([&] { engine->activate(); });
}

void CallKitBridge::audioSessionDeactivated() {
    std::vector<std::shared_ptr<Kelvor::CallAudio>> audios;
    std::shared_ptr<CallAudioSessionEngine> engine;
    {
        std::lock_guard lock(state_);
        sessionActive_ = false;
        for (const auto& [u, a] : audiosByUuid_) audios.push_back(a);
        engine = engine_;
    }
    for (const auto& a : audios) a->pause(Kelvor::CallAudioPause::sessionInactive);
    if (engine) quietly([&] { engine->deactivate(); });
}

void CallKitBridge::providerDidReset() {
    std::vector<std::pair<CallUuid, Completion>> answers;
    std::vector<std::shared_ptr<Kelvor::Call>> calls;
    std::vector<std::shared_ptr<Kelvor::CallAudio>> audios;
    std::shared_ptr<CallAudioSessionEngine> engine;
    {
        std::lock_guard lock(state_);
        sessionActive_ = false;
        // Entries are kept and marked as ended, not erased, so an INVITE that arrives after the
        // reset is still turned away. Kept answers are moved out first, because the assignment
        // below would destroy them.
        for (auto& [u, w] : waiting_) {
            if (w.answer) answers.emplace_back(u, std::move(w.answer));
            w = Waiting{nullptr, true};
        }
        for (const auto& [u, c] : callsByUuid_) calls.push_back(c);
        for (const auto& [u, a] : audiosByUuid_) audios.push_back(a);
        engine = engine_;
    }
    // Settled only now, with the lock released, so a completion may call back into the bridge
    // without deadlock.
    for (auto& [u, answer] : answers) answer(neverArrived(u));
    for (const auto& a : audios) a->pause(Kelvor::CallAudioPause::sessionInactive);
    if (engine) quietly([&] { engine->deactivate(); });
    // Each call's watching task reports its end and unbinds it.
    for (const auto& c : calls) quietly([&] { c->hangup(); });
}
