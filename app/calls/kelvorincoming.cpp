// The admitted incoming calls of KelvorManager (kelvorincoming.hpp): the refusals, ringing
// what the loop left, taking the call, and the dialogs that take a call over.
#include "calls/kelvorincoming.hpp"

#include "binding/calls/call.hpp"
#include "binding/statics/call_statics.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"
#include "calls/enginecall.hpp"
#include "settings/models/networktext.hpp"
#include "settings/log.hpp"

#include <QUuid>

namespace {

QString incomingText(const std::string& text) { return QString::fromStdString(text); }
QString fromPeer(const std::optional<std::string>& text) {
    return text ? QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())) : QString();
}

}  // namespace

// ---- an admitted incoming call

void KelvorIncoming::arrived(const KelvorEvent& event, const QString& stackKey) {
    const std::shared_ptr<KelvorStack> stack = face.stack(stackKey);
    if (!stack) return;
    const CallEventData data = event.callData.value_or(CallEventData{});
    Arrival arrival{fromPeer(data.fromUri), fromPeer(data.fromDisplay), fromPeer(data.assertedUri),
                    fromPeer(data.assertedDisplay), fromPeer(data.divertedFrom)};
    face.logArrival(QString::number(event.account), arrival);
    // Display names are the caller's own choice: logged as they came, kept plain and short
    // from here on.
    arrival.name = networktext::name(arrival.name);
    arrival.paiName = networktext::name(arrival.paiName);

    const auto rejectIncoming = [&] {
        try {
            stack->rejectCall(event, 486);
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("[SIP] Rejecting call handle %1 with 486 failed: ").arg(event.call) +
                         incomingText(EngineCall::describe(error)));
        }
    };
    if (face.refusesAll()) {
        tvplog::line(QStringLiteral("[SIPManager] Rejecting incoming call — forced update/downgrade pending"));
        rejectIncoming();
        return;
    }
    const Caller caller = face.caller(arrival);
    const QUuid accountId = face.accountOf(event.account);
    if (face.refuses(caller.number, accountId)) {
        rejectIncoming();
        return;
    }

    const QString callId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    auto record = std::make_shared<EngineCall>(stack, event.call, event);
    face.addRecord(callId, record);
    face.bind(event.call, callId);
    const std::string mediaHost = face.hostPart(stack->bindAddress());
    // The queue may run after the adapter went: it reads nothing of this part but what it
    // copies here, and posts back only while `alive` does.
    const std::weak_ptr<std::atomic<bool>> alive = face.alive;
    const auto post = face.postWhileAlive;
    record->queue.async([this, alive, post, record, mediaHost, callId] {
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
            post(alive, [this, callId, text, sent] { face.notTaken(callId, sent, text); });
        }
    });

    face.announce(callId, caller, accountId, arrival);
}

void KelvorIncoming::replaced(const KelvorEvent& event) {
    // A dialog that takes a call over through Replaces: later events of the new dialog
    // reach the same call, and ending the call ends that dialog.
    if (!event.callData || event.callData->other == 0) return;
    const auto old = face.callOf(event.callData->other);
    if (!old) return;
    const QString callId = *old;
    face.bind(event.call, callId);
    if (const auto record = face.record(callId)) {
        std::lock_guard guard(record->lock);
        record->replacement = event.call;
    }
    tvplog::line(QStringLiteral("[CallState] %1 continues on dialog %2").arg(callId).arg(event.call));
}
