// The in-call control of KelvorManager (kelvorincall.hpp). Everything runs on the main thread
// and calls into the engine directly; the static calls on a replacement dialog retry while the
// engine answers busy.
#include "calls/kelvorincall.hpp"

#include "binding/calls/call.hpp"
#include "binding/statics/call_statics.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "calls/dialing.hpp"
#include "calls/enginecall.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

namespace {

// Given by engineCall() to operations that need the call object itself, such as both transfers.
// Those that control() can also run on a bare handle go on working.
const QString replacedDialogText = QStringLiteral(
    "This call was taken over by another dialog (Replaces); only hold, resume, DTMF and hangup work on it");

QString incallText(const std::exception& error) { return QString::fromStdString(EngineCall::describe(error)); }

}  // namespace

// ---- a call's engine objects

std::shared_ptr<Kelvor::Call> KelvorInCall::engineCall(const ActiveCall& call, SIPError& error) const {
    // On failure the result is null and error says why; on success error is left untouched.
    // Callers therefore test the pointer, not the error.
    const auto record = face.record(call.id);
    if (!record) {
        error = SIPError::noActiveCall();
        return nullptr;
    }
    // The replacement and the call object are read under one lock, so they belong to the same
    // moment. The returned shared pointer keeps the object alive after the lock is released.
    std::lock_guard guard(record->lock);
    // Tested before the call object, because a replacement decides the matter even if the record
    // still has one.
    if (record->replacement) {
        error = SIPError::callFailed(replacedDialogText);
        return nullptr;
    }
    if (!record->call) error = SIPError::noActiveCall();
    return record->call;
}

// Gives null without a reason when the call is unknown, was replaced or has no engine object, so
// callers must test the result.
std::shared_ptr<Kelvor::Media> KelvorInCall::media(const QString& callId) const {
    const auto record = face.record(callId);
    if (!record) return nullptr;
    std::shared_ptr<Kelvor::Call> call;
    {
        std::lock_guard guard(record->lock);
        if (record->replacement) return nullptr;
        // Copied out so that media() is asked for after the lock is released.
        call = record->call;
    }
    return call ? call->media() : nullptr;
}

// Runs one action on whichever dialog the call now has: operation on the call object, or raw on
// the replacement's handle. An error is returned only when there is nothing to act on. A refusal
// by the engine arrives as an exception, which passes through here and is caught by hold(),
// resume() and sendDTMF().
SIPResult<> KelvorInCall::control(const ActiveCall& call, const std::function<void(Kelvor::Call&)>& operation,
                                  const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>& raw) const {
    const std::shared_ptr<EngineCall> record = face.record(call.id);
    if (!record) return std::unexpected(SIPError::noActiveCall());
    std::optional<std::uint64_t> replacement;
    std::shared_ptr<Kelvor::Call> engineCall;
    {
        // Only the copying is done under the lock; the engine is called without it, and the copied
        // pointer keeps the object alive meanwhile.
        std::lock_guard guard(record->lock);
        replacement = record->replacement;
        engineCall = record->call;
    }
    if (!replacement) {
        if (!engineCall) return std::unexpected(SIPError::noActiveCall());
        operation(*engineCall);  // the call object retries a busy engine itself
        return {};
    }
    const std::uint64_t stackHandle = record->stack->handle();
    // The time is read inside the retried function, so each attempt passes the current time, not
    // that of the first one.
    record->stack->waking(
        [&] { Kelvor::retryingStackBusy([&] { raw(stackHandle, *replacement, record->stack->nowMs()); }); });
    return {};
}

// Publishes a hold or resume the engine has already accepted. It edits its own copy of the list,
// so nothing is visible until showCalls(). An id that is no longer in the list changes nothing.
void KelvorInCall::setHold(const QString& callId, bool held) {
    auto list = face.calls();
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].id != callId) continue;
        list[i].state = held ? CallState::held : CallState::connected;
        // The list is shown twice: first with the new state and the old isHeld, then with both
        // changed. Code that reacts to the first showing must not expect the two to agree yet.
        face.showCalls(list);
        list[i].isHeld = held;
        // The held call's far end hears nothing of this end from now on, not only once its
        // re-offer is answered; a resumed call's sound comes back with it.
        if (face.holdAudio) face.holdAudio(callId, held);
        face.showCalls(list);
        const ActiveCall updated = list[i];
        const auto current = face.current();
        // The current call is replaced only if it is this one, as a call in the background can be
        // held too. stateChanged() comes last, so its listeners find the list and the current call
        // already updated.
        if (current && current->id == callId) face.showCurrent(updated);
        face.stateChanged(updated);
        return;
    }
}

// ---- hold, resume, mute, digits

SIPResult<> KelvorInCall::hold(const std::optional<ActiveCall>& call) {
    // Before the engine runs, a hold is logged and reported as success, as are resume() and
    // sendDTMF(). The transfers return an error in the same case.
    if (!face.initialized()) {
        tvplog::line(QStringLiteral(" [SIP] hold ignored — KELVOR not initialized"));
        return {};
    }
    const auto target = call ? call : face.current();
    if (!target) return std::unexpected(SIPError::noActiveCall());
    try {
        const auto done = control(
            *target, [](Kelvor::Call& c) { c.hold(); },
            [](std::uint64_t stack, std::uint64_t handle, std::uint64_t nowMs) { Kelvor::callHold(stack, handle, nowMs); });
        // Returns before holdSent() and setHold(), so a call that could not be held is neither
        // waited for nor shown as held.
        if (!done) return done;
    } catch (const std::exception& error) {
        return std::unexpected(SIPError::callFailed(QStringLiteral("Could not put the call on hold: ") + incallText(error)));
    }
    // Comes after the engine has taken the hold, so a refused one leaves no wait behind, and
    // before setHold(), so code that reacts to the published state already finds the hold waiting.
    if (face.holdSent) face.holdSent(target->id);
    setHold(target->id, true);
    return {};
}

// Goes the same way as hold() but without holdSent(), because taking another call waits for holds,
// not for resumes.
SIPResult<> KelvorInCall::resume(const std::optional<ActiveCall>& call) {
    if (!face.initialized()) {
        tvplog::line(QStringLiteral(" [SIP] resume ignored — KELVOR not initialized"));
        return {};
    }
    const auto target = call ? call : face.current();
    if (!target) return std::unexpected(SIPError::noActiveCall());
    try {
        const auto done = control(
            *target, [](Kelvor::Call& c) { c.resume(); },
            [](std::uint64_t stack, std::uint64_t handle, std::uint64_t nowMs) {
                Kelvor::callResume(stack, handle, nowMs);
            });
        if (!done) return done;
    } catch (const std::exception& error) {
        return std::unexpected(
            SIPError::callFailed(QStringLiteral("Could not take the call off hold: ") + incallText(error)));
    }
    // Reached only when the engine took the resume; after a refusal the call is still shown as
    // held and its sound stays off.
    setHold(target->id, false);
    return {};
}

void KelvorInCall::toggleMute() {
    if (!face.initialized()) {
        tvplog::line(QStringLiteral(" [SIP] toggleMute ignored — KELVOR not initialized"));
        return;
    }
    const bool muted = !face.muted();
    // Shown before the stacks are told. A stack that fails is logged and the shown mute stays,
    // with the other stacks still told.
    face.showMuted(muted);
    // The mute is process-wide: every stack that carries the machine's audio itself is told;
    // in application audio the media pump reads the published mute.
    for (const auto& [key, stack] : face.stacks()) {
        if (!stack || stack->audioMode() != KelvorStackOptions::Audio::device || !deviceMute) continue;
        try {
            deviceMute(*stack, muted);
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("[Audio] Mute ") + (muted ? QStringLiteral("true") : QStringLiteral("false")) +
                         QStringLiteral(" failed on a stack: ") + incallText(error));
        }
    }
}

SIPResult<> KelvorInCall::sendDTMF(const QString& digits) {
    if (!face.initialized()) {
        tvplog::line(QStringLiteral(" [SIP] sendDTMF ignored — KELVOR not initialized"));
        return {};
    }
    const auto target = face.current();
    if (!target) return std::unexpected(SIPError::noActiveCall());
    // Any method other than sipInfo sends the digits in the audio stream.
    const bool info = face.dtmfMethod() == SIPManager::DTMFMethod::sipInfo;
    const KelvorDtmf via = info ? KelvorDtmf::infoRelay : KelvorDtmf::rtp;
    const std::string text = digits.toStdString();
    constexpr std::uint32_t digitMs = 100;
    try {
        // Both lambdas capture locals by reference, which works because control() runs one of them
        // before it returns and keeps neither.
        const auto done = control(
            *target, [&](Kelvor::Call& c) { c.sendDtmf(text, via, digitMs); },
            [&](std::uint64_t stack, std::uint64_t handle, std::uint64_t nowMs) {
                Kelvor::callSendDtmf(stack, handle, text, static_cast<std::uint32_t>(via), digitMs, nowMs);
            });
        if (!done) return done;
    } catch (const std::exception& error) {
        return std::unexpected(
            SIPError::callFailed(QStringLiteral("DTMF ") + digits + QStringLiteral(" not sent: ") + incallText(error)));
    }
    tvplog::line(QStringLiteral("DTMF (") + (info ? QStringLiteral("SIP INFO") : QStringLiteral("RFC 2833")) +
                 QStringLiteral("): ") + escapedForLog(digits));
    return {};
}

// ---- transfers

std::expected<QString, QString> KelvorInCall::transferTargetUri(const QString& to, const QString& domain) {
    // The leading :: picks the free function; without it the method would call itself without end.
    return ::transferTargetUri(to, domain);
}

// The request goes out on the call's own stack. The account looked up below supplies only the
// domain that completes the typed target.
SIPResult<> KelvorInCall::blindTransfer(const QString& to, const std::optional<ActiveCall>& call) {
    if (!face.initialized()) return std::unexpected(SIPError::notInitialized());
    const auto target = call ? call : face.current();
    if (!target) return std::unexpected(SIPError::noActiveCall());
    SIPError refused;
    const auto engineCall = this->engineCall(*target, refused);
    if (!engineCall) return std::unexpected(refused);
    // Not tested for null: engineCall() succeeded, and it does so only when this id has a record.
    const auto record = face.record(target->id);

    std::optional<SIPAccount> routing;
    if (SettingsManager* const settings = face.settings()) {
        const auto all = settings->accounts();
        for (const auto& a : all)
            if (target->accountId && a.id == *target->accountId) {
                routing = a;
                break;
            }
        // The call's own account comes first, then the default, then the first in the list. If the
        // call's account was deleted, no default is set and accounts B and C remain, B's domain is
        // used.
        if (!routing) routing = settings->defaultAccount();
        if (!routing && !all.isEmpty()) routing = all.first();
    }
    if (!routing)
        return std::unexpected(SIPError::transferFailed(QStringLiteral("No SIP account available to route the transfer")));
    // The target is checked and completed before the engine is asked, so a bad one is refused with
    // its own reason and no request is sent.
    const auto readTarget = transferTargetUri(to, routing->domain);
    if (!readTarget) {
        tvplog::line(QStringLiteral("[Transfer] Target refused: ") + escapedForLog(readTarget.error()));
        return std::unexpected(SIPError::transferFailed(readTarget.error()));
    }
    const std::string uri = readTarget->toStdString();
    try {
        const std::uint64_t stackHandle = record->stack->handle();
        const std::uint64_t handle = engineCall->handle();
        record->stack->waking([&] {
            Kelvor::retryingStackBusy([&] { Kelvor::callTransfer(stackHandle, handle, uri, record->stack->nowMs()); });
        });
    } catch (const std::exception& error) {
        return std::unexpected(SIPError::transferFailed(incallText(error)));
    }
    tvplog::line(QStringLiteral("Blind transfer to: ") + escapedForLog(to));
    // Reported only once the engine has taken the request, so a refused transfer is not followed
    // up. This says that the transfer was asked for, not that the far end accepted it.
    face.transferAsked(target->id);
    return {};
}

SIPResult<> KelvorInCall::attendedTransfer(const ActiveCall& to, const std::optional<ActiveCall>& from) {
    if (!face.initialized()) return std::unexpected(SIPError::notInitialized());
    const auto source = from ? from : face.current();
    if (!source) return std::unexpected(SIPError::noActiveCall());
    SIPError refused;
    // Both calls need their own engine object, so a dialog taken over through Replaces on either
    // side ends the transfer here with that reason.
    const auto fromCall = engineCall(*source, refused);
    if (!fromCall) return std::unexpected(refused);
    const auto toCall = engineCall(to, refused);
    if (!toCall) return std::unexpected(refused);
    const auto fromStack = face.record(source->id)->stack;
    const auto toStack = face.record(to.id)->stack;
    // A dialog can only be replaced by one its own stack holds: the engine of another stack
    // (another server or transport) never saw it.
    if (fromStack != toStack)
        return std::unexpected(SIPError::transferFailed(QStringLiteral(
            "The two calls are on different connections (another PBX or transport). Use a blind transfer instead.")));
    try {
        // Past the check above both calls share one stack, so its handle and its clock serve for
        // the two of them.
        const std::uint64_t stackHandle = fromStack->handle();
        fromStack->waking([&] {
            Kelvor::retryingStackBusy(
                [&] { Kelvor::callTransferTo(stackHandle, fromCall->handle(), toCall->handle(), fromStack->nowMs()); });
        });
    } catch (const std::exception& error) {
        return std::unexpected(SIPError::transferFailed(incallText(error)));
    }
    tvplog::line(QStringLiteral("Attended transfer: call ") + source->id + QStringLiteral(" → call ") + to.id);
    // Only the call being transferred is reported; the call it is sent to is not.
    face.transferAsked(source->id);
    return {};
}
