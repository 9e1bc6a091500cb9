// The in-call operations of KelvorManager: reaching a call's engine objects (also after
// another dialog replaced the call's own), hold and resume, the process-wide mute, digits
// and the two transfers. All run on the main thread and call into the engine directly; the
// static calls on a replacement dialog retry while the engine answers busy.
#include "calls/kelvormanager.hpp"

#include "binding/calls/call.hpp"
#include "binding/statics/call_statics.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "calls/enginecall.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

namespace {

// kelvorCall's answer for operations that need the call object itself, which here are the two
// transfers; hold, resume and digits go through controlCall instead.
const QString replacedDialogText = QStringLiteral(
    "This call was taken over by another dialog (Replaces); only hold, resume, DTMF and hangup work on it");

QString incallText(const std::exception& error) { return QString::fromStdString(EngineCall::describe(error)); }

}  // namespace

// ---- a call's engine objects

std::shared_ptr<Kelvor::Call> KelvorManager::kelvorCall(const ActiveCall& call, SIPError& error) const {
    // On success the error argument is left untouched, so callers read it only after a null
    // result. The returned shared pointer keeps the call object alive after the lock is released.
    const auto record = callRecords.find(call.id);
    if (!record) {
        error = SIPError::noActiveCall();
        return nullptr;
    }
    // The record's fields are also written elsewhere: the record's own queue stores the call once
    // it is taken, and a Replaces event stores the replacement. Both do so under this lock.
    std::lock_guard guard(record->lock);
    if (record->replacement) {
        error = SIPError::callFailed(replacedDialogText);
        return nullptr;
    }
    // The call is still empty while an incoming call waits to be taken on its queue, and stays
    // empty when taking it failed.
    if (!record->call) error = SIPError::noActiveCall();
    return record->call;
}

// Gives null for an unknown call, one without a call object yet, and one continued on another
// dialog. The pointer is copied under the lock and media() is asked after it, so the lock is not
// held during a call into the engine.
std::shared_ptr<Kelvor::Media> KelvorManager::engineMedia(const QString& callId) const {
    const auto record = callRecords.find(callId);
    if (!record) return nullptr;
    std::shared_ptr<Kelvor::Call> call;
    {
        std::lock_guard guard(record->lock);
        if (record->replacement) return nullptr;
        call = record->call;
    }
    return call ? call->media() : nullptr;
}

// Runs one action on whichever dialog now carries the call. With no replacement, operation gets
// the call object; otherwise raw gets the stack handle, the replacing dialog's handle and the
// current time. If dialog 7 was replaced by dialog 9, raw receives 9. Exceptions from either pass
// through to the caller, which turns them into its own error text.
SIPResult<> KelvorManager::controlCall(const ActiveCall& call, const std::function<void(Kelvor::Call&)>& operation,
                                       const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>& raw) {
    const std::shared_ptr<EngineCall> record = callRecords.find(call.id);
    if (!record) return std::unexpected(SIPError::noActiveCall());
    std::optional<std::uint64_t> replacement;
    std::shared_ptr<Kelvor::Call> engineCall;
    {
        std::lock_guard guard(record->lock);
        // Both fields are read under one lock so they belong to the same moment; the engine is
        // then called without holding it.
        replacement = record->replacement;
        engineCall = record->call;
    }
    if (!replacement) {
        if (!engineCall) return std::unexpected(SIPError::noActiveCall());
        operation(*engineCall);  // the call object retries a busy engine itself
        return {};
    }
    const std::uint64_t stackHandle = record->stack->handle();
    // The stack's loop may be asleep until a later deadline, so the request is made inside waking.
    // The time is read inside the retried lambda, giving each attempt a fresh value rather than
    // that of the first try.
    record->stack->waking(
        [&] { Kelvor::retryingStackBusy([&] { raw(stackHandle, *replacement, record->stack->nowMs()); }); });
    return {};
}

// Brings the published call data in line after the engine took a hold or resume. An id that is not
// in the list changes nothing and triggers no callback.
void KelvorManager::setCallHold(const QString& callId, bool held) {
    auto list = activeCalls();
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].id != callId) continue;
        list[i].state = held ? CallState::held : CallState::connected;
        // The list is published twice, first with the new state and then with isHeld, so an
        // observer of the first update still sees the old isHeld.
        setActiveCalls(list);
        list[i].isHeld = held;
        setActiveCalls(list);
        const ActiveCall updated = list[i];
        if (currentCall() && currentCall()->id == callId) setCurrentCall(updated);
        // The callback comes last, when the list and the current call already carry the new
        // values.
        if (onCallStateChange) onCallStateChange(updated);
        return;
    }
}

// ---- hold, resume, mute, digits

SIPResult<> KelvorManager::hold(const std::optional<ActiveCall>& call) {
    // Without an initialized engine the request is logged and reported as success, unlike the
    // transfers, which return notInitialized.
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] hold ignored — KELVOR not initialized"));
        return {};
    }
    const auto target = call ? call : currentCall();
    if (!target) return std::unexpected(SIPError::noActiveCall());
    try {
        const auto done = controlCall(
            *target, [](Kelvor::Call& c) { c.hold(); },
            [](std::uint64_t stack, std::uint64_t handle, std::uint64_t nowMs) { Kelvor::callHold(stack, handle, nowMs); });
        // controlCall returns an error when there is no call to act on, while engine failures
        // arrive as exceptions. Either way the function leaves before setCallHold, so the shown
        // state changes only after the engine call returned.
        if (!done) return done;
    } catch (const std::exception& error) {
        return std::unexpected(SIPError::callFailed(QStringLiteral("Could not put the call on hold: ") + incallText(error)));
    }
    setCallHold(target->id, true);
    return {};
}

SIPResult<> KelvorManager::resume(const std::optional<ActiveCall>& call) {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] resume ignored — KELVOR not initialized"));
        return {};
    }
    const auto target = call ? call : currentCall();
    if (!target) return std::unexpected(SIPError::noActiveCall());
    try {
        const auto done = controlCall(
            *target, [](Kelvor::Call& c) { c.resume(); },
            [](std::uint64_t stack, std::uint64_t handle, std::uint64_t nowMs) {
                Kelvor::callResume(stack, handle, nowMs);
            });
        if (!done) return done;
    } catch (const std::exception& error) {
        return std::unexpected(
            SIPError::callFailed(QStringLiteral("Could not take the call off hold: ") + incallText(error)));
    }
    // Resuming sets the state to connected and clears isHeld, again only once the engine call has
    // returned.
    setCallHold(target->id, false);
    return {};
}

void KelvorManager::toggleMute() {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] toggleMute ignored — KELVOR not initialized"));
        return;
    }
    const bool muted = !isMuted();
    // The flag is set before the stacks are told, and a stack that fails does not turn it back.
    setIsMuted(muted);
    // The mute is process-wide: every stack that carries the machine's audio itself is told;
    // in application audio the media pump reads isMuted.
    for (const auto& [key, stack] : stacks.all()) {
        if (!stack || stack->audioMode() != KelvorStackOptions::Audio::device || !muteDeviceAudio) continue;
        // Each stack has its own try block, so a failure on one is logged and the remaining stacks
        // are still told.
        try {
            muteDeviceAudio(*stack, muted);
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("[Audio] Mute ") + (muted ? QStringLiteral("true") : QStringLiteral("false")) +
                         QStringLiteral(" failed on a stack: ") + incallText(error));
        }
    }
}

// Digits go to the current call only; there is no parameter for another one.
SIPResult<> KelvorManager::sendDTMF(const QString& digits) {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] sendDTMF ignored — KELVOR not initialized"));
        return {};
    }
    const auto target = currentCall();
    if (!target) return std::unexpected(SIPError::noActiveCall());
    const bool info = dtmfMethod() == DTMFMethod::sipInfo;
    const KelvorDtmf via = info ? KelvorDtmf::infoRelay : KelvorDtmf::rtp;
    const std::string text = digits.toStdString();
    constexpr std::uint32_t digitMs = 100;
    try {
        // Capturing by reference works because controlCall runs the chosen lambda before it
        // returns. Both paths send the same text, method and 100 ms per digit.
        const auto done = controlCall(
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

QString KelvorManager::transferTargetUri(const QString& to, const QString& domain) {
    // A target that already starts with sip:, in upper or lower case, is returned unchanged.
    // Otherwise 204 with the domain pbx becomes sip:204@pbx.
    if (to.toLower().startsWith(QStringLiteral("sip:"))) return to;
    return QStringLiteral("sip:") + to + u'@' + domain;
}

SIPResult<> KelvorManager::blindTransfer(const QString& to, const std::optional<ActiveCall>& call) {
    if (!isInitialized()) return std::unexpected(SIPError::notInitialized());
    const auto target = call ? call : currentCall();
    if (!target) return std::unexpected(SIPError::noActiveCall());
    SIPError refused;
    // A call continued on another dialog is turned down here, since kelvorCall has no call object
    // to give for it.
    const auto engineCall = kelvorCall(*target, refused);
    if (!engineCall) return std::unexpected(refused);
    const auto record = callRecords.find(target->id);

    // The account supplies the domain for a bare number. The call's own account comes first, then
    // the default account, then the first in the list; without settings or accounts the transfer
    // is refused.
    std::optional<SIPAccount> routing;
    if (settings) {
        const auto all = settings->accounts();
        for (const auto& a : all)
            if (target->accountId && a.id == *target->accountId) {
                routing = a;
                break;
            }
        if (!routing) routing = settings->defaultAccount();
        if (!routing && !all.isEmpty()) routing = all.first();
    }
    if (!routing)
        return std::unexpected(SIPError::transferFailed(QStringLiteral("No SIP account available to route the transfer")));
    const std::string uri = transferTargetUri(to, routing->domain).toStdString();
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
    // Reached only if callTransfer returned without an exception, so a failed request leaves the
    // earlier transfer status as it was.
    setTransferStatus(target->id, 0);
    return {};
}

SIPResult<> KelvorManager::attendedTransfer(const ActiveCall& to, const std::optional<ActiveCall>& from) {
    if (!isInitialized()) return std::unexpected(SIPError::notInitialized());
    const auto source = from ? from : currentCall();
    if (!source) return std::unexpected(SIPError::noActiveCall());
    SIPError refused;
    const auto fromCall = kelvorCall(*source, refused);
    if (!fromCall) return std::unexpected(refused);
    // Both calls need their own call object, so the transfer is refused if either is unknown, not
    // yet taken or continued on another dialog.
    const auto toCall = kelvorCall(to, refused);
    if (!toCall) return std::unexpected(refused);
    const auto fromStack = callRecords.find(source->id)->stack;
    const auto toStack = callRecords.find(to.id)->stack;
    // A dialog can only be replaced by one its own stack holds: the engine of another stack
    // (another server or transport) never saw it.
    if (fromStack != toStack)
        return std::unexpected(SIPError::transferFailed(QStringLiteral(
            "The two calls are on different connections (another PBX or transport). Use a blind transfer instead.")));
    try {
        // The request names both dialogs by handle on one stack, which is why the stacks were
        // compared first. The two shared pointers keep the call objects alive while their handles
        // are read in the lambda.
        const std::uint64_t stackHandle = fromStack->handle();
        fromStack->waking([&] {
            Kelvor::retryingStackBusy(
                [&] { Kelvor::callTransferTo(stackHandle, fromCall->handle(), toCall->handle(), fromStack->nowMs()); });
        });
    } catch (const std::exception& error) {
        return std::unexpected(SIPError::transferFailed(incallText(error)));
    }
    tvplog::line(QStringLiteral("Attended transfer: call ") + source->id + QStringLiteral(" → call ") + to.id);
    // Status is kept on the source call, the one being transferred, and not on the call it is
    // joined to.
    setTransferStatus(source->id, 0);
    return {};
}
