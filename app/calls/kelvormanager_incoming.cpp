// Calls that arrive, once the INVITE screen admitted them and the stack's loop rang what it
// could (KelvorArrivals): the refusals, ringing what the loop left, and taking the call.
#include "calls/kelvormanager.hpp"

#include "binding/calls/call.hpp"
#include "binding/statics/call_statics.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"
#include "calls/callertext.hpp"
#include "calls/enginecall.hpp"
#include "settings/models/networktext.hpp"
#include "settings/log.hpp"

#include <QDateTime>
#include <QUuid>

namespace {

QString incomingText(const std::string& text) { return QString::fromStdString(text); }
QString fromPeer(const std::optional<std::string>& text) {
    return text ? QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())) : QString();
}

}  // namespace

// ---- an admitted incoming call

void KelvorManager::handleIncomingCallEvent(const KelvorEvent& event, const QString& stackKey) {
    const std::shared_ptr<KelvorStack> stack = stacks.find(stackKey);
    if (!stack) return;
    const CallEventData data = event.callData.value_or(CallEventData{});
    const QString uri = fromPeer(data.fromUri);
    QString name = fromPeer(data.fromDisplay);
    const QString pai = fromPeer(data.assertedUri);
    QString paiName = fromPeer(data.assertedDisplay);
    const QString diversion = fromPeer(data.divertedFrom);
    logRawIncoming(QString::number(event.account), uri, name, pai, paiName, diversion);
    // Display names are the caller's own choice: logged as they came, kept plain and short
    // from here on.
    name = networktext::name(name);
    paiName = networktext::name(paiName);

    const auto rejectIncoming = [&] {
        try {
            stack->rejectCall(event, 486);
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("[SIP] Rejecting call handle %1 with 486 failed: ").arg(event.call) +
                         incomingText(EngineCall::describe(error)));
        }
    };
    if (rejectNewCalls()) {
        tvplog::line(QStringLiteral("[SIPManager] Rejecting incoming call — forced update/downgrade pending"));
        rejectIncoming();
        return;
    }
    const Caller caller = incomingCaller(uri, name, pai, paiName);
    const QUuid accountId = accountUUID(event.account);
    if (refusesIncoming(caller.number, accountId)) {
        rejectIncoming();
        return;
    }

    const QString callId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    auto record = std::make_shared<EngineCall>(stack, event.call, event);
    callRecords.add(callId, record);
    callRecords.bind(event.call, callId);
    const std::string mediaHost = hostPart(stack->bindAddress());
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    record->queue.async([this, alive, record, mediaHost, callId] {
        const KelvorEvent& incoming = *record->incomingEvent;
        const std::uint64_t handle = incoming.call;
        // The stack's loop rang the call as it arrived, unless it was one this thread might
        // have refused: only such a call is rung here.
        if (!incoming.rungOnArrival) {
            try {
                // The loop may sleep until a deadline seconds away: the wake sends the 180 now.
                record->stack->waking([&] {
                    Kelvor::retryingStackBusy([&] {
                        Kelvor::callRing(record->stack->handle(), handle, {}, record->stack->nowMs());
                    });
                });
            } catch (const std::exception& error) {
                tvplog::line(QStringLiteral("[SIP] 180 Ringing not sent for call handle %1: ").arg(handle) +
                             incomingText(EngineCall::describe(error)));
            }
        }
        try {
            auto taken = record->stack->takeIncomingCall(incoming, mediaHost, 0, false);
            std::lock_guard guard(record->lock);
            record->call = std::move(taken);
        } catch (const std::exception& error) {
            const QString text = incomingText(EngineCall::describe(error));
            tvplog::line(QStringLiteral("[SIP] Incoming call handle %1 could not be taken: ").arg(handle) + text);
            {
                std::lock_guard guard(record->lock);
                record->takeFailed = true;
            }
            // The call's end names the 480 only when it went to the caller.
            std::uint32_t sent = 0;
            try {
                record->stack->rejectCall(incoming, 480);
                sent = 480;
            } catch (const std::exception&) {
            }
            toMainWhileAlive(alive, [this, callId, text, sent] {
                setCurrentError(QStringLiteral("Could not take the call: ") + text);
                endCall(callId, sent, QStringLiteral("Could not take the call: ") + text);
            });
        }
    });

    const ActiveCall call =
        incomingCallRecord(callId, caller, QDateTime::currentDateTime(),
                           accountId.isNull() ? std::nullopt : std::optional<QUuid>(accountId), pai, paiName, diversion);
    announceIncomingCall(call);
}

void KelvorManager::handleCallReplaced(const KelvorEvent& event) {
    // A dialog that takes a call over through Replaces: later events of the new dialog
    // reach the same call, and ending the call ends that dialog.
    if (!event.callData || event.callData->other == 0) return;
    const auto old = callRecords.callOf(event.callData->other);
    if (!old) return;
    const QString callId = *old;
    callRecords.bind(event.call, callId);
    if (const auto record = callRecords.find(callId)) {
        std::lock_guard guard(record->lock);
        record->replacement = event.call;
    }
    tvplog::line(QStringLiteral("[CallState] %1 continues on dialog %2").arg(callId).arg(event.call));
}
