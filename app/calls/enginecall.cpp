/*
 * Runs the blocking end of a call's life on the record's serial queue: hanging up or refusing,
 * waiting for the final status, and closing. The static functions take the record as a shared_ptr
 * and the queued steps hold it, so it outlives them. Each step copies the shared fields under the
 * lock and calls the engine after letting go of it, so a slow engine call does not block a thread
 * that needs the lock.
 */
#include "calls/enginecall.hpp"

#include "binding/calls/call.hpp"
#include "binding/statics/call_statics.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "settings/log.hpp"

#include <QString>

#include <algorithm>

std::string engineCallQueueLabel(std::uint64_t handle) {
    return "com.talvane.phone.kelvor.call." + std::to_string(handle);
}

EngineCall::EngineCall(std::shared_ptr<KelvorStack> stack_, std::uint64_t handle_,
                       std::optional<KelvorEvent> incomingEvent_)
    : stack(std::move(stack_)), incomingEvent(std::move(incomingEvent_)), queue(engineCallQueueLabel(handle_)),
      handle(handle_) {}

EngineCall::~EngineCall() = default;

std::string EngineCall::describe(const std::exception& error) {
    if (const auto* kelvor = dynamic_cast<const KelvorError*>(&error)) return kelvor->description();
    return error.what();
}

// Reads past events of other kinds until the end event, the end of the stream or the time limit.
std::uint32_t EngineCall::endStatus(Kelvor::Call& call, std::chrono::milliseconds limit) {
    auto events = call.events();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // With less than a millisecond left, the cast truncates to 0; waiting at least 1 ms keeps
        // the loop from spinning until the deadline.
        auto e = events.next(std::max(left, std::chrono::milliseconds(1)));
        if (e && e->kind == KelvorEventKind::callEnded) return e->callData ? e->callData->statusCode : 0;
        if (events.ended()) break;
    }
    return 0;
}

// The flag is set at once on the caller's thread, so steps still waiting in the queue can already
// see the request; the engine is reached only when the queued step runs.
void EngineCall::endEngineCall(const std::shared_ptr<EngineCall>& record, std::optional<std::uint32_t> rejectCode) {
    if (!record) return;
    {
        std::lock_guard guard(record->lock);
        record->hangupRequested = true;
    }
    record->queue.async([record, rejectCode] {
        std::shared_ptr<Kelvor::Call> call;
        std::optional<std::uint64_t> replacement;
        std::uint64_t handle = 0;
        {
            // Read when the step runs, not when it is queued, so a call or replacement set by an
            // earlier step is found.
            std::lock_guard guard(record->lock);
            call = record->call;
            replacement = record->replacement;
            handle = record->handle;
        }
        try {
            // A replacement dialog comes first and is hung up even when a reject code was given.
            // Otherwise the code decides between hanging up and refusing, and an incoming call
            // without a call object is refused through its stored event.
            if (replacement) {
                const auto stackHandle = record->stack->handle();
                record->stack->waking([&] {
                    Kelvor::retryingStackBusy(
                        [&] { Kelvor::callHangup(stackHandle, *replacement, record->stack->nowMs()); });
                });
            } else if (!rejectCode) {
                if (call) call->hangup();
            } else if (call) {
                call->reject(*rejectCode);
            } else if (record->incomingEvent) {
                record->stack->rejectCall(*record->incomingEvent, *rejectCode);
            }
        } catch (const std::exception& error) {
            // The exception stops here and does not leave the queued step; the log names the
            // handle that was being ended.
            tvplog::line(QStringLiteral("[SIP] Ending call handle %1 failed: %2")
                             .arg(replacement.value_or(handle))
                             .arg(QString::fromStdString(describe(error))));
        }
    });
}

void EngineCall::closeOnQueue(std::shared_ptr<EngineCall> record) {
    if (!record) return;
    // Taken before the capture below moves `record` and leaves it empty. The lambda is mutable so
    // that it can move the record on again at its end.
    EngineCall& self = *record;
    self.queue.async([record = std::move(record)]() mutable {
        std::shared_ptr<Kelvor::Call> call;
        {
            std::lock_guard guard(record->lock);
            call = record->call;
        }
        // The field is cleared only after the close has returned, so until then others still find
        // the call in the record.
        if (call) call->close();
        {
            std::lock_guard guard(record->lock);
            record->call.reset();
        }
        call.reset();
        // The record owns this queue: its last reference must not go on the queue's own
        // thread, which cannot wait for itself to finish.
        dispatch::global([record = std::move(record)] {});
    });
}
