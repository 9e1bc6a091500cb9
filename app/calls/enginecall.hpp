#pragma once
// The adapter's record of one call's engine side. Every blocking engine operation of the
// call runs on the record's own serial queue, in the order it was queued, off the main
// thread; the lock guards what the main thread and that queue share.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "binding/events/event.hpp"
#include "dispatch/dispatch.hpp"

class KelvorStack;
namespace Kelvor {
class Call;
}

struct EngineCall {
    // `handle` is 0 for an outgoing call not placed yet; `incomingEvent` is the incomingCall
    // event of an incoming call, kept so it can be refused before it has been taken.
    EngineCall(std::shared_ptr<KelvorStack> stack, std::uint64_t handle, std::optional<KelvorEvent> incomingEvent);
    ~EngineCall();
    EngineCall(const EngineCall&) = delete;
    EngineCall& operator=(const EngineCall&) = delete;

    const std::shared_ptr<KelvorStack> stack;
    const std::optional<KelvorEvent> incomingEvent;
    dispatch::SerialQueue queue;

    // Guards the fields below; each access takes it on its own.
    std::mutex lock;
    std::uint64_t handle = 0;
    std::shared_ptr<Kelvor::Call> call;
    bool hangupRequested = false;
    std::optional<std::uint64_t> replacement;
    // An incoming call the engine could not take: it was refused and ended, and its error
    // was shown; nothing later (an answer) reports it again.
    bool takeFailed = false;

    // Ends the engine side at the user's request: marks hangupRequested and queues the end
    // behind everything queued before (the placing or taking step above all). Without a code
    // the call is hung up (its replacement dialog when one took over); with a code a taken
    // call is refused with it, an announced one is refused through the stack. Failures are
    // logged. Returns at once.
    static void endEngineCall(const std::shared_ptr<EngineCall>& record, std::optional<std::uint32_t> rejectCode);

    // Queues the close of the engine call behind everything queued before (hangs up when not
    // ended, closes media, gives back the socket), then lets the record go off its own queue.
    static void closeOnQueue(std::shared_ptr<EngineCall> record);

    // What a step queued on a record does with a refusal it cannot act on: its log line.
    static std::string describe(const std::exception& error);

    // The final status the call ended with, from its end event, waiting at most `limit` for
    // the event (an ended call keeps it for late readers); 0 when it did not end in time or
    // ended without one. Blocks: for the call's queue only.
    static std::uint32_t endStatus(Kelvor::Call& call, std::chrono::milliseconds limit);
};

// "com.talvane.phone.kelvor.call." followed by the handle in decimal.
std::string engineCallQueueLabel(std::uint64_t handle);
