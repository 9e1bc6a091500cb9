// Placing and ending calls (kelvorcalls.hpp): placing outgoing calls, turning a call's
// engine events into published state, the single end of every call, and the user's answer,
// decline and hang-up. Everything here runs on the main thread; blocking engine work goes
// to the call's own queue (EngineCall) and comes back through the Face's post.
#include "calls/kelvorcalls.hpp"

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/c/ccall.hpp"
#include "binding/statics/stack_statics.hpp"
#include "calls/kelvorregistrations.hpp"
#include "calls/callertext.hpp"
#include "calls/dialing.hpp"
#include "calls/enginecall.hpp"
#include "settings/log.hpp"

#include <QDateTime>
#include <QStringList>
#include <QUuid>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

QString callsText(const std::string& text) { return QString::fromStdString(text); }
// For text the far end may have chosen, such as media failure reasons: it is escaped before it
// reaches a log line or an error message. The explicit size carries the whole string across, a
// zero byte in the middle included.
QString callsPeerText(const std::string& text) { return escapedForLog(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))); }

// A hang-up cause that says another phone took the call.
bool isAnsweredElsewhereCause(const QString& cause) {
    // Trimming and lower-casing let " Answered Elsewhere " match. The phrases may stand anywhere
    // in the cause, but the bare number must be the whole text: "26" matches and "126" does not.
    const QString c = cause.trimmed().toLower();
    return c.contains(QStringLiteral("answered elsewhere")) || c.contains(QStringLiteral("call completed elsewhere")) ||
           c == QStringLiteral("26");
}

// These names go into the ended line of the log, and into the call's reason when neither a cause
// text nor a reason phrase came with the end event. The switch has no default, so a value outside
// the enum falls through to "unknown".
QString endReasonName(KelvorCallEndReason reason) {
    switch (reason) {
    case KelvorCallEndReason::none: return QStringLiteral("none");
    case KelvorCallEndReason::localHangup: return QStringLiteral("localHangup");
    case KelvorCallEndReason::remoteHangup: return QStringLiteral("remoteHangup");
    case KelvorCallEndReason::refused: return QStringLiteral("refused");
    case KelvorCallEndReason::cancelled: return QStringLiteral("cancelled");
    case KelvorCallEndReason::unreachable: return QStringLiteral("unreachable");
    case KelvorCallEndReason::forkLost: return QStringLiteral("forkLost");
    case KelvorCallEndReason::abandoned: return QStringLiteral("abandoned");
    case KelvorCallEndReason::expired: return QStringLiteral("expired");
    }
    return QStringLiteral("unknown");
}

QString callStateName(CallState state) { return rawValue(state); }

// The index is good only for the list that was searched. Callers take their own copy from the
// Face, change the entry there and publish the copy with showCalls; until then nothing outside
// sees the change.
std::optional<qsizetype> indexOfCall(const QList<ActiveCall>& calls, const QString& id) {
    for (qsizetype i = 0; i < calls.size(); ++i)
        if (calls[i].id == id) return i;
    return std::nullopt;
}

}  // namespace

// ---- outgoing calls

SIPResult<ActiveCall> KelvorCalls::place(const QString& to, const std::optional<SIPAccount>& account,
                                         CallSupervisionMode supervision,
                                         const std::optional<QString>& supervisionTarget) {
    // Every check that can refuse the call (number, account, stack, target, audio devices) comes
    // before the record is added and the call announced, so a refusal leaves nothing to undo.
    // After that, failures no longer come back as the result: they end the announced call through
    // end.
    const auto dialled = face.dialled(to);
    if (!dialled) return std::unexpected(dialled.error());
    QStringList keys;
    for (const QString& key : face.registeredKeys()) keys << u'"' + key + u'"';
    // Sorted so that the same set of accounts gives the same log line, whatever order the keys
    // came in.
    keys.sort();
    tvplog::line(QStringLiteral("[SIPManager] Registered accounts: [") + keys.join(QStringLiteral(", ")) + u']');
    tvplog::line(QStringLiteral("[Network] In force for this call: ") + face.natInForce());

    // Engine accounts are looked up by this exact form of the id, upper case and without braces:
    // {3f2a…} becomes 3F2A…. Another spelling of the same id would be a different string.
    const auto keyOf = [](const SIPAccount& a) { return a.id.toString(QUuid::WithoutBraces).toUpper(); };
    const auto chosen =
        face.account(account, [&](const SIPAccount& a) { return face.engineAccount(keyOf(a)).has_value(); });
    if (!chosen) return std::unexpected(chosen.error());
    const QString accountKey = keyOf(*chosen);
    // Looked up again because the predicate above only said whether an engine account exists. The
    // call needs the account object itself and the stack named by its key, and either one missing
    // refuses the call.
    const auto engineAccount = face.engineAccount(accountKey);
    const std::shared_ptr<KelvorStack> stack = engineAccount ? face.stack(engineAccount->stackKey) : nullptr;
    if (!engineAccount || !stack) {
        tvplog::line(QStringLiteral("[SIPManager] Account not in map: ") + accountKey);
        return std::unexpected(SIPError::registrationFailed(QStringLiteral("Account not registered")));
    }
    const auto target = callTargetUri(*dialled, chosen->domain, chosen->port);
    if (!target) {
        tvplog::line(QStringLiteral("[SIPManager] makeCall refused: ") + escapedForLog(target.error()));
        return std::unexpected(SIPError::callFailed(target.error()));
    }
    tvplog::line(QStringLiteral("[SIPManager] Calling SIP URI: ") + escapedForLog(*target));

    // Either way the call's sound goes through the machine's microphone and speaker (the
    // engine's devices, or the host's sound card): without them a call would connect silent.
    if (auto audio = face.prepareAudio(); !audio) return std::unexpected(audio.error());

    const QString callId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // Handle 0 means the engine has not given one yet. The record exists before the call is
    // announced, so a hang-up that comes before the INVITE finds it and does not take the call for
    // a stale entry.
    auto record = std::make_shared<EngineCall>(stack, 0, std::nullopt);
    face.addRecord(callId, record);

    const ActiveCall call = face.announceOutgoing(callId, to, *dialled, chosen->id, supervision, supervisionTarget);

    const std::string mediaHost = face.hostPart(stack->bindAddress());
    // The queued work holds its own copies of the life token and of the post function, so the part
    // that runs on the call's queue need not reach into the Face for them.
    std::weak_ptr<std::atomic<bool>> alive = face.alive;
    const auto post = face.postWhileAlive;
    auto engineAccountObject = engineAccount->account;
    KelvorStack::PlaceOptions options;
    options.target = target->toStdString();
    options.mediaHost = mediaHost;
    // The codecs are read now and travel with the step: a settings change while other calls are
    // still being held does not alter this offer.
    options.codecs = face.codecs();
    // The INVITE leaves once the calls in progress are held (their re-offers answered).
    const auto placeStep = [this, alive, post, record, engineAccountObject, options, callId] {
        bool hungUp = false;
        {
            // First of two looks at the hang-up request. One made while the step waited for the
            // holds is met here, before anything was sent, so the call can end with no engine
            // work. The lock is needed because the record is shared with the call's queue.
            std::lock_guard guard(record->lock);
            hungUp = record->hangupRequested;
        }
        if (hungUp) {
            tvplog::line(QStringLiteral("[SIPManager] ") + callId + QStringLiteral(" hung up before its INVITE left"));
            // Called directly, not posted: this part of the step still runs on the main thread,
            // and only the queued part below leaves it. Status 0 makes the log say "sip=none
            // (localHangup)".
            end(callId, 0, QStringLiteral("localHangup"));
            return;
        }
        // Placing the call blocks, so it runs on the call's own queue. The captured record keeps
        // the stack pointer and the queue's data alive until the work is done, even when the call
        // has been released meanwhile.
        record->queue.async([this, alive, post, record, engineAccountObject, options, callId] {
        std::shared_ptr<Kelvor::Call> placed;
        try {
            placed = record->stack->placeCall(engineAccountObject, options);
        } catch (const std::exception& error) {
            const QString text = callsText(EngineCall::describe(error));
            // Errors, published state and end belong to the main thread, so the failure is carried
            // there. The text also becomes the reason end gets, from which the failure text of
            // this never connected outgoing call is made.
            post(alive, [this, callId, text] {
                face.showError(QStringLiteral("Failed to make call: ") + text);
                tvplog::line(QStringLiteral("[SIPManager] Failed to make call: ") + text);
                end(callId, 0, text);
            });
            return;
        }
        if (!placed) return;
        bool hangUpNow = false;
        {
            std::lock_guard guard(record->lock);
            record->call = placed;
        }
        {
            std::lock_guard guard(record->lock);
            record->handle = placed->handle();
        }
        {
            std::lock_guard guard(record->lock);
            // Second look at the hang-up request, for one made while placeCall was running. The
            // order matters: the call is stored first and the flag read after it, so a request set
            // before the store is noticed here. Reading the flag earlier would leave a gap in
            // which the request is missed and the far end goes on ringing.
            hangUpNow = record->hangupRequested;
        }
        if (hangUpNow) {
            try {
                placed->hangup();
            } catch (const std::exception&) {
            }
        }
        const std::uint64_t handle = placed->handle();
        // Posted even when the call was just hung up, and even when that hang-up threw: without
        // the binding the engine's end event could not be matched to this call id.
        post(alive, [this, callId, handle] { this->placed(callId, handle); });
        });
    };
    // The call returned below is the copy made when it was announced. What happens after that, a
    // failure to send the INVITE included, shows only in the published list.
    face.takeAfterHolds(callId, placeStep);
    tvplog::line(QStringLiteral("[SIPManager] Call initiated, UUID: ") + callId);
    return call;
}

// The second half of place, back on the main thread. Events that arrived before this moment had no
// call id and were kept by event; they are replayed here in the order the store gives them.
// Binding comes first, so that events from now on go straight to the call.
void KelvorCalls::placed(const QString& callId, std::uint64_t handle) {
    face.bind(handle, callId);
    tvplog::line(QStringLiteral("[SIPManager] placeCall returned handle %1 for ").arg(handle) + callId);
    const std::vector<KelvorEvent> events = earlyEvents.take(handle);
    // The parameter named handle hides the method of the same name, hence the explicit this.
    for (const auto& event : events) this->handle(event, callId);
}

// ---- call events

void KelvorCalls::state(const QString& callId, Transition transition, std::uint32_t status) {
    auto list = face.calls();
    const auto index = indexOfCall(list, callId);
    if (!index) return;
    ActiveCall& call = list[*index];
    // Read before the switch, which sets the connect time itself. Taken afterwards it would be
    // true for each confirmed call, and the answered hook below would not run.
    const bool connectedBefore = call.connectTime.has_value();
    switch (transition) {
    case Transition::dialing: call.state = CallState::dialing; break;
    case Transition::ringing: call.state = CallState::ringing; break;
    case Transition::confirmed:
        call.state = CallState::connected;
        // The first connect time stands. A call answered here already has one from answer, and a
        // repeated confirmation must not shorten the duration that end works out from it.
        if (!call.connectTime) call.connectTime = QDateTime::currentDateTime();
        break;
    }
    tvplog::line(QStringLiteral("[CallState] ") + callId + QStringLiteral(" → ") + callStateName(call.state) +
                 (status ? QStringLiteral(" sip=%1").arg(status) : QString()));
    // One copy of the changed entry serves the current call, the state notice and the hook, so all
    // three tell the same state. The list is published first, so whoever reacts to the notice and
    // reads the list finds the new state there.
    const ActiveCall updated = call;
    face.showCalls(list);
    if (transition == Transition::confirmed) face.startTimers();
    if (face.current() && face.current()->id == callId) face.showCurrent(updated);
    face.stateChanged(updated);
    // Runs once per call: for an outgoing call on its first confirmation. A call the user answered
    // here has its connect time already, and answer ran the hook for it.
    if (transition == Transition::confirmed && !connectedBefore) face.hook(CallHookEvent::answered, updated, 0);
}

// Publishes the hold on this side and pauses or resumes the call's sound with it. Session changes
// that leave the hold as it was stop at the comparison, so they neither touch the sound nor send a
// notice.
void KelvorCalls::setHeldHere(const QString& callId, bool held) {
    auto list = face.calls();
    const auto index = indexOfCall(list, callId);
    if (!index || list[*index].isHeld == held) return;
    list[*index].isHeld = held;
    face.holdAudio(callId, held);
    const ActiveCall updated = list[*index];
    face.showCalls(list);
    if (face.current() && face.current()->id == callId) face.showCurrent(updated);
    face.stateChanged(updated);
}

// Keeps the transfer's final status on the call. An unchanged status publishes nothing.
void KelvorCalls::setTransferStatus(const QString& callId, std::uint32_t status) {
    auto list = face.calls();
    const auto index = indexOfCall(list, callId);
    if (!index || list[*index].transferStatus == status) return;
    list[*index].transferStatus = status;
    const ActiveCall updated = list[*index];
    face.showCalls(list);
    if (face.current() && face.current()->id == callId) face.showCurrent(updated);
}

// An event with no call id has a handle that is not bound yet. This happens to outgoing calls:
// placeCall runs on the call's queue, and the engine may report on the new call before placed has
// bound its handle. Such events are kept, not dropped, until placed takes them.
void KelvorCalls::event(const KelvorEvent& event, const std::optional<QString>& callId) {
    if (callId) handle(event, *callId);
    else earlyEvents.keep(event);
}

// Turns one engine event into published state. Each kind returns from the switch when done, except
// callEnded, which breaks out to the code after it; a new case that forgets its return would
// therefore end the call.
void KelvorCalls::handle(const KelvorEvent& event, const QString& callId) {
    using K = KelvorEventKind;
    if (!event.kind) return;
    const auto& data = event.callData;
    const auto progress = [&] {
        if (!data || !data->state) return;
        switch (*data->state) {
        case KelvorCallState::calling: state(callId, Transition::dialing, data->statusCode); break;
        case KelvorCallState::ringing:
        case KelvorCallState::earlyMedia: {
            state(callId, Transition::ringing, data->statusCode);
            // A ringing answer that carries a session description counts as early media too: the
            // far end may then send its own tone or announcement, and a local ringback would sound
            // over it.
            const bool earlyMedia = *data->state == KelvorCallState::earlyMedia || (data->remoteSdp && !data->remoteSdp->empty());
            const auto list = face.calls();
            const auto index = indexOfCall(list, callId);
            // Only outgoing calls get a ringback. For an incoming call in the ringing state
            // neither branch starts a tone here.
            if (earlyMedia) face.stopRingback(callId);
            else if (index && list[*index].direction == CallDirection::outgoing) face.startRingback(callId);
            break;
        }
        default: break;
        }
    };
    switch (*event.kind) {
    case K::callProgress: progress(); return;
    case K::callForked:
        // The forked leg's handle leads to the same call id, so later events of that leg reach
        // this call. 0 means the event names no other leg.
        if (data && data->other != 0) face.bind(data->other, callId);
        progress();
        return;
    case K::callConfirmed:
        face.stopRingback(callId);
        // The 200 stands in when the event has no call data; state uses the number only for its
        // log line.
        state(callId, Transition::confirmed, data ? data->statusCode : 200);
        return;
    case K::sessionChanged: {
        const bool here = data && data->heldHere;
        const bool there = data && data->heldThere;
        tvplog::line(QStringLiteral("[CallState] ") + callId + QStringLiteral(" session changed — held here=") +
                     (here ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" there=") + (there ? QStringLiteral("true") : QStringLiteral("false")));
        // Without call data the event says nothing about the holds, so the marks stay as they
        // were; the two "false" in the log line are then defaults. The hold still counts as
        // settled below, so steps waiting on it are not left waiting.
        if (data) {
            setHeldHere(callId, here);
            face.setHeldByFarEnd(callId, there);
        }
        face.holdSettled(callId);
        return;
    }
    case K::sessionChangeFailed: {
        // The reason comes from the far end's answer, so it is escaped before it is shown and
        // logged. With no phrase to read, "refused" stands in.
        const QString reason = escapedForLog(KelvorRegistrations::reasonPhrase(event.message).value_or(QStringLiteral("refused")));
        face.showError(QStringLiteral("The call could not be changed (hold/resume): ") + reason);
        tvplog::line(QStringLiteral("[CallState] ") + callId + QStringLiteral(" session change failed: ") + reason);
        // The change did not happen, so the published hold goes back to what the engine reports,
        // and the sound with it.
        if (data) setHeldHere(callId, data->heldHere);
        // A refusal the engine answers with a retry of its own (491) still waits.
        if (!data || data->retryInMs == 0) face.holdSettled(callId);
        return;
    }
    case K::transferProgress:
    case K::transferDone: {
        const QString status = event.transferData ? QStringLiteral("SIP %1").arg(event.transferData->statusCode)
                                                  : QStringLiteral("no status");
        tvplog::line(QStringLiteral("[Transfer] ") + callsText(event.kindName) + QStringLiteral(" for ") + callId +
                     QStringLiteral(": ") + status);
        // Traced with three final events: status 486 shows the error and is kept on the call, 200
        // is kept without an error, and 180 does neither. Progress events are only logged,
        // whatever their status.
        if (*event.kind == K::transferDone && event.transferData && event.transferData->statusCode > 299)
            face.showError(QStringLiteral("Transfer failed: the PBX answered %1").arg(event.transferData->statusCode));
        // The call's pop-up tells how its transfer ended: the final status, on the call.
        if (*event.kind == K::transferDone && event.transferData && event.transferData->statusCode >= 200)
            setTransferStatus(callId, event.transferData->statusCode);
        return;
    }
    case K::callAddressWanted:
        // The call's media address is gone (a network change): offer the call's media again.
        if (const std::shared_ptr<EngineCall> record = face.record(callId)) {
            // Offering the media again is blocking engine work, so it goes to the call's queue.
            // The work captures the record and the id but not this object, so it needs no life
            // token; a failure is logged and the call goes on.
            record->queue.async([record, callId] {
                std::shared_ptr<Kelvor::Call> engineCall;
                {
                    std::lock_guard guard(record->lock);
                    // The pointer is copied under the lock and used after it is released, so the
                    // blocking call below does not hold up others who need the record.
                    engineCall = record->call;
                }
                // None as long as the INVITE has not been placed; there is no media to move then.
                if (!engineCall) return;
                try {
                    engineCall->moveMedia(std::nullopt, 0);
                } catch (const std::exception& error) {
                    tvplog::line(QStringLiteral("[Media] ") + callId + QStringLiteral(" media could not be offered again: ") +
                                 callsText(EngineCall::describe(error)));
                }
            });
        }
        return;
    // The one kind that breaks out of the switch: the end is handled below it.
    case K::callEnded: break;
    case K::mediaStalled:
        // A silent far end is only logged. It does not end the call, and mediaResumed may follow.
        tvplog::line(QStringLiteral("[Media] ") + callId + QStringLiteral(" no audio from the far end for %1 ms")
                                                              .arg(event.mediaData ? event.mediaData->silentForMs : 0));
        return;
    case K::mediaStarted:
    case K::mediaChanged:
        if (event.mediaData) {
            // The codec's name serves the log line alone. A failed lookup is swallowed so that the
            // sound below still starts.
            try {
                if (const auto name = Kelvor::codecName(event.mediaData->codec))
                    tvplog::line(QStringLiteral("[Media] ") + callId + u' ' + callsText(event.kindName) + QStringLiteral(" codec=") +
                                 callsText(*name));
            } catch (const std::exception&) {
            }
        }
        // Only the first start stops the ringback and opens the sound. A mediaChanged event, such
        // as another codec in mid-call, leaves both alone.
        if (event.kind == K::mediaStarted) {
            face.stopRingback(callId);
            face.startAudio(callId);
        }
        return;
    case K::mediaResumed:
        tvplog::line(QStringLiteral("[Media] ") + callId + QStringLiteral(" audio from the far end resumed"));
        return;
    case K::mediaFailed: {
        const QString reason = event.mediaData && event.mediaData->reason ? callsPeerText(*event.mediaData->reason)
                                                                          : QStringLiteral("unknown");
        face.showError(QStringLiteral("Call audio failed: ") + reason);
        tvplog::line(QStringLiteral("[Media] ") + callId + QStringLiteral(" media failed: ") + reason);
        return;
    }
    case K::recordingStopped:
        tvplog::line(QStringLiteral("[Recording] Engine stopped the recording of ") + callId + QStringLiteral(": ") +
                     (event.mediaData && event.mediaData->reason ? callsPeerText(*event.mediaData->reason)
                                                                 : QStringLiteral("no reason")));
        face.recordingsFinished(callId);
        return;
    default: return;
    }

    // The end of a call.
    if (const auto record = face.record(callId)) {
        // When another dialog replaced this one, the end of the old dialog is not the end of the
        // call. With replacement 9, an end event for 7 unbinds 7 and returns, and the call goes
        // on; an end event for 9 passes on to the code below. The replacement is read under the
        // lock because the record is shared.
        std::optional<std::uint64_t> replacement;
        {
            std::lock_guard guard(record->lock);
            replacement = record->replacement;
        }
        if (replacement && *replacement != event.call) {
            tvplog::line(QStringLiteral("[CallState] %1 replaced dialog %2 ended — the call continues on %3")
                             .arg(callId)
                             .arg(event.call)
                             .arg(*replacement));
            face.unbind(event.call);
            return;
        }
    }
    const std::uint32_t lastStatus = data ? data->statusCode : 0;
    QString lastReason;
    const auto phrase = KelvorRegistrations::reasonPhrase(event.message);
    // Picks the reason, most telling source first: a cause that means another phone took the call,
    // the cause's own text, the message's reason phrase, the engine's end reason. A cause of SIP
    // 200 or Q.850 26 whose text does not say so is given the standard wording, so that end
    // recognises it: SIP 200 with the text "OK" becomes "Call completed elsewhere".
    if (data && data->endCause && (data->endCause->sip == 200u || data->endCause->q850 == 26u) &&
        !isAnsweredElsewhereCause(callsText(data->endCause->text.value_or(std::string())))) {
        lastReason = QStringLiteral("Call completed elsewhere");
    } else if (data && data->endCause && data->endCause->text) {
        lastReason = QString::fromStdString(*data->endCause->text);
    } else if (phrase && !phrase->isEmpty()) {
        lastReason = *phrase;
    } else if (data && data->endReason) {
        lastReason = endReasonName(*data->endReason);
    }
    // With none of the four sources the reason stays empty, and with status 0 the log then reads
    // as an INVITE without response.
    end(callId, lastStatus, lastReason);
}

// ---- the end of a call

void KelvorCalls::end(const QString& callId, std::uint32_t lastStatus, const QString& lastReason) {
    // The escaped form is for the log only. The failure text and the answered-elsewhere check
    // further down work on the reason as it came.
    const QString reason = escapedForLog(lastReason);
    // Status 486 with "Busy Here" logs " sip=486 Busy Here"; status 0 with "localHangup" logs "
    // sip=none (localHangup)".
    const QString detail = lastStatus != 0
                               ? QStringLiteral(" sip=%1 ").arg(lastStatus) + reason
                               : QStringLiteral(" sip=none (") +
                                     (reason.isEmpty() ? QStringLiteral("no response — INVITE timed out") : reason) + u')';
    tvplog::line(QStringLiteral("[CallState] ") + callId + QStringLiteral(" → ended") + detail);
    // The ringback and the hold wait are dealt with before the list is searched, so they are
    // cleared even for a call that is no longer listed.
    face.stopRingback(callId);
    face.holdSettled(callId);

    auto list = face.calls();
    const auto index = indexOfCall(list, callId);
    if (!index) {
        // No entry to publish, yet the call may still have sound and an engine record; those are
        // let go here.
        release(callId);
        return;
    }
    // An ended call stays listed for a second, and several paths can report the same end: a failed
    // answer and the engine's own event, for example. The second report stops here, so the
    // history, the hooks and the removal happen once.
    if (list[*index].state == CallState::ended) return;  // a call ends once
    const QDateTime endedAt = QDateTime::currentDateTime();
    list[*index].state = CallState::ended;
    list[*index].endTime = endedAt;
    // Only an outgoing call that never connected has a failure to explain. The connect time tells
    // that, not the state, which has just been overwritten.
    if (list[*index].direction == CallDirection::outgoing && !list[*index].connectTime)
        list[*index].failureText = callFailureText(lastStatus, lastReason);
    const ActiveCall ended = list[*index];
    face.showCalls(list);

    const bool wasConnected = ended.connectTime.has_value();
    // Taking the mark also removes it, so it is read once and kept for finalize below.
    const bool wasRejected = face.takeDeclined(callId);
    face.recordingsFinished(callId);
    if (face.incoming() && face.incoming()->id == callId) face.showIncoming(std::nullopt);
    // Counted from the connect time in seconds with fractions: 12345 ms gives 12.345. The hook
    // further down gets whole seconds, here 12. A call that never connected has 0.
    const double duration = ended.connectTime ? static_cast<double>(ended.connectTime->msecsTo(endedAt)) / 1000.0 : 0.0;
    face.logQuality(callId, duration);

    // The recordings are finished and the quality logged before this, while the call's record is
    // still in place; release takes it out.
    release(callId);

    face.finalize(ended, callId, duration, wasConnected, wasRejected, isAnsweredElsewhereCause(lastReason));

    // The entry stays for one second so that the ended state can be seen, then removeEnded drops
    // it. Until then the current call goes on showing the ended copy.
    face.removeLater(callId, 1000ms, [this, callId] { removeEnded(callId); });
    if (face.current() && face.current()->id == callId) face.showCurrent(ended);
    face.stateChanged(ended);
    face.ring(false);
    face.hook(CallHookEvent::ended, ended, static_cast<int>(duration));
    face.replayDeviceRefresh();
}

// Lets go of the call's sound and engine side, the sound first. Ownership of the record moves to
// closeOnQueue, so the closing happens on the call's queue and not here. A second release finds no
// record and closes nothing.
void KelvorCalls::release(const QString& callId) {
    face.stopAudio(callId);
    std::shared_ptr<EngineCall> record = face.takeRecord(callId);
    if (record) EngineCall::closeOnQueue(std::move(record));
}

// Runs when the removal's delay is over. The pending removal and the quality data are dropped even
// when the entry has already left the list.
void KelvorCalls::removeEnded(const QString& callId) {
    face.removalDone(callId);
    face.forgetQuality(callId);
    auto list = face.calls();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const ActiveCall& c) { return c.id == callId; }), list.end());
    face.showCalls(list);
    // When the removed call was the current one, the first remaining call takes its place, or none
    // when the list is empty.
    if (face.current() && face.current()->id == callId)
        face.showCurrent(list.isEmpty() ? std::nullopt : std::optional<ActiveCall>(list.first()));
    // The timers are shared by all calls, so they stop only when the last entry is gone.
    if (list.isEmpty()) face.stopTimers();
}

// ---- answer, decline, hang-up

SIPResult<> KelvorCalls::answer(const std::optional<ActiveCall>& call) {
    // Before the engine runs, answering is ignored and still reported as a success. Afterwards the
    // call passed in wins over the incoming one, and a call without an engine record cannot be
    // answered.
    if (!face.initialized()) {
        tvplog::line(QStringLiteral(" [SIP] answerCall ignored — KELVOR not initialized"));
        return {};
    }
    const auto target = call ? call : face.incoming();
    if (!target) return std::unexpected(SIPError::noActiveCall());
    const std::shared_ptr<EngineCall> record = face.record(target->id);
    if (!record) return std::unexpected(SIPError::noActiveCall());
    const QString callId = target->id;
    std::weak_ptr<std::atomic<bool>> alive = face.alive;
    const auto post = face.postWhileAlive;
    // The answer leaves once the calls in progress are held (their re-offers answered); a
    // caller who gave up meanwhile is not answered.
    const auto answerStep = [this, alive, post, record, codecs = face.codecs(), callId] {
        // The list is read again when the step runs, because the caller may have given up while
        // the other calls were being held. A missing or ended entry stops the answer before any
        // engine work.
        const auto listed = face.calls();
        const auto at = indexOfCall(listed, callId);
        if (!at || listed[*at].state == CallState::ended) return;
        record->queue.async([this, alive, post, record, codecs, callId] {
        std::shared_ptr<Kelvor::Call> engineCall;
        bool takeFailed = false;
        {
            // The call and the failure flag are read under one lock, so they belong to the same
            // moment.
            std::lock_guard guard(record->lock);
            engineCall = record->call;
            takeFailed = record->takeFailed;
        }
        // A call the engine could not take was refused (480) and ended, and said so, then.
        if (takeFailed) return;
        QString text;
        if (engineCall) {
            try {
                engineCall->answer(codecs, false, false);
                // Success needs no post: answer has already published the call as connected, and
                // the engine's confirmation comes as an event.
                return;
            } catch (const std::exception& error) {
                text = callsText(EngineCall::describe(error));
            }
        } else {
            text = QStringLiteral("The caller hung up before the call could be answered");
        }
        {
            // Read again, since the call may have been stored after the first look. If so it is
            // still refused, because the failure is about to be published and the far end must not
            // be left waiting.
            std::lock_guard guard(record->lock);
            engineCall = record->call;
        }
        // What the caller was told: our 500, or, when the engine refused the call itself (an
        // offer it cannot meet gets its 488), the engine's own answer as its end event says.
        std::uint32_t sent = 0;
        if (engineCall) {
            try {
                engineCall->reject(500);
                sent = 500;
            } catch (const std::exception&) {
                // The 500 could not be sent, so the call is hung up and the engine asked how it
                // ended, with a wait of up to a second. That wait is one more reason for this to
                // run on the call's queue and not on the main thread.
                try {
                    engineCall->hangup();
                } catch (const std::exception&) {
                }
                sent = EngineCall::endStatus(*engineCall, 1000ms);
            }
        }
        post(alive, [this, callId, text, sent] {
            face.showError(QStringLiteral("Could not answer: ") + text);
            tvplog::line(QStringLiteral("[SIP] Answer failed for ") + callId + QStringLiteral(": ") + text);
            // The engine's end event may never come for a call it refused to answer: the
            // call ends here (once; a later end event changes nothing).
            end(callId, sent, QStringLiteral("Could not answer: ") + text);
        });
        });
    };
    // From here the call is published as connected without waiting for the engine, so the user
    // sees the answer at once. If the answer fails later, the posted end turns the entry into an
    // ended call.
    face.takeAfterHolds(callId, answerStep);
    auto list = face.calls();
    std::optional<ActiveCall> newlyConnected;
    if (const auto index = indexOfCall(list, callId)) {
        // Set only when the call had no connect time, so the hook below runs for a first answer
        // only. It is then replaced by the updated copy, so the hook sees the call as connected,
        // with its connect time.
        if (!list[*index].connectTime) newlyConnected = list[*index];
        list[*index].state = CallState::connected;
        list[*index].connectTime = QDateTime::currentDateTime();
        const ActiveCall answered = list[*index];
        if (newlyConnected) newlyConnected = answered;
        face.showCalls(list);
        face.showCurrent(answered);
        face.stateChanged(answered);
    }
    face.showIncoming(std::nullopt);
    face.startTimers();
    face.ring(false);
    if (newlyConnected) face.hook(CallHookEvent::answered, *newlyConnected, 0);
    return {};
}

SIPResult<> KelvorCalls::decline(const std::optional<ActiveCall>& call) {
    if (!face.initialized()) {
        tvplog::line(QStringLiteral(" [SIP] declineCall ignored — KELVOR not initialized"));
        return {};
    }
    const auto target = call ? call : face.incoming();
    if (!target) {
        tvplog::line(QStringLiteral(" [SIP] declineCall: no call to decline"));
        return std::unexpected(SIPError::noActiveCall());
    }
    tvplog::line(QStringLiteral("[SIP] Declining call: ") + target->id);
    // The mark must be there before the engine ends the call: end takes it to tell finalize that
    // the user rejected the call. The entry itself is not ended here; the engine's end event does
    // that.
    face.markDeclined(target->id);
    if (const auto record = face.record(target->id)) {
        EngineCall::endEngineCall(record, 603);
        // Read for the log line only. It is 0 when the record has no engine handle.
        std::uint64_t handle = 0;
        {
            std::lock_guard guard(record->lock);
            handle = record->handle;
        }
        tvplog::line(QStringLiteral("[SIP] Sent 603 Decline for call handle %1").arg(handle));
    } else {
        tvplog::line(QStringLiteral(" [SIP] No KELVOR call found for call ") + target->id);
    }
    // The incoming call leaves the screen at once, without waiting for the engine's end event.
    if (face.incoming() && face.incoming()->id == target->id) face.showIncoming(std::nullopt);
    return {};
}

SIPResult<> KelvorCalls::hangup(const std::optional<ActiveCall>& call) {
    if (!face.initialized()) {
        tvplog::line(QStringLiteral(" [SIP] hangup ignored — KELVOR not initialized"));
        return {};
    }
    // Without a call given, the current one is preferred and the incoming one is the fallback, so
    // hanging up during a conversation does not refuse a second caller.
    std::optional<ActiveCall> target = call ? call : face.current() ? face.current() : face.incoming();
    if (!target) {
        tvplog::line(QStringLiteral(" [SIP] hangup: no call to hangup"));
        return std::unexpected(SIPError::noActiveCall());
    }
    // The published copy knows the call's latest state.
    const auto list = face.calls();
    // A caller may hold an old copy. Whether the call has been answered decides below how it is
    // ended, so the listed entry is used when there is one.
    if (const auto index = indexOfCall(list, target->id)) target = list[*index];
    tvplog::line(QStringLiteral("[SIP] Hanging up call: ") + target->id + QStringLiteral(" state=") +
                 callStateName(target->state));
    // The user who hangs up has stopped listening to the far end ring: the call itself ends
    // only with the answer to its CANCEL, which a far end may hold back (32 s when it never
    // sends one).
    face.stopRingback(target->id);
    if (const auto record = face.record(target->id)) {
        // An incoming call without a connect time is refused with 603; others are ended with no
        // status given. Since answer sets the connect time at once, a hang-up right after
        // answering counts as the end of an answered call.
        const bool unanswered = target->direction == CallDirection::incoming && !target->connectTime;
        EngineCall::endEngineCall(record, unanswered ? std::optional<std::uint32_t>(603) : std::nullopt);
        std::uint64_t handle = 0;
        {
            std::lock_guard guard(record->lock);
            handle = record->handle;
        }
        tvplog::line(QStringLiteral("[SIP] Sent hangup for call handle %1").arg(handle));
    } else if (target->state == CallState::ended) {
        // The normal case in the second between end, which took the record, and removeEnded, which
        // drops the entry.
        tvplog::line(QStringLiteral("[SIP] Call ") + target->id + QStringLiteral(" already ended — nothing to hang up"));
    } else {
        tvplog::line(QStringLiteral(" [SIP] No KELVOR call found for call ") + target->id +
                     QStringLiteral(" — removing the stale entry"));
        // A listed call that has not ended but has no engine record gets no end event that would
        // remove it, so the entry is taken out here and the current call moves on as in
        // removeEnded.
        auto remaining = face.calls();
        remaining.erase(std::remove_if(remaining.begin(), remaining.end(),
                                       [&](const ActiveCall& c) { return c.id == target->id; }),
                        remaining.end());
        face.showCalls(remaining);
        if (face.current() && face.current()->id == target->id)
            face.showCurrent(remaining.isEmpty() ? std::nullopt : std::optional<ActiveCall>(remaining.first()));
    }
    if (face.incoming() && face.incoming()->id == target->id) face.showIncoming(std::nullopt);
    return {};
}
