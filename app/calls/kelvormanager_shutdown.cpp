// Leaving the network cleanly: every call gets its BYE (or a refusal), every account its
// un-REGISTER, and every stack stops. `shutdown` and `closeEngine` tear the adapter down
// and close the stacks once the farewells had their bounded chance to leave; `emergencyStop`
// sends them and waits without tearing anything down (the process is about to exit).
#include "calls/kelvormanager.hpp"

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/statics/call_statics.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "calls/enginecall.hpp"
#include "settings/log.hpp"

#include <QDateTime>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A call the engine no longer knows, or cannot say about, has ended too.
bool callHasEnded(Kelvor::Call& call) {
    try {
        const auto state = call.state();
        return !state || *state == KelvorCallState::terminated || *state == KelvorCallState::unknown;
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

// ---- the call-end wait

bool KelvorManager::waitForCallsEnded(const std::vector<std::shared_ptr<Kelvor::Call>>& calls,
                                      std::chrono::steady_clock::time_point deadline) {
    const auto late = [] {
        tvplog::line(QStringLiteral("[SIP] Not every call confirmed its end before exit"));
        return false;
    };
    if (std::chrono::steady_clock::now() >= deadline) return late();
    for (;;) {
        const bool complete =
            std::all_of(calls.begin(), calls.end(), [](const auto& call) { return !call || callHasEnded(*call); });
        if (complete) return true;
        std::this_thread::sleep_for(20ms);
        if (std::chrono::steady_clock::now() >= deadline) return late();
    }
}

// ---- tearing down

SIPResult<> KelvorManager::hangupAll() {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] hangupAll ignored — KELVOR not initialized"));
        return {};
    }
    const QList<ActiveCall> up = activeCalls();
    for (const ActiveCall& call : up) (void)hangup(call);
    // Each call ends here, as this end hung it up: once the list is emptied (and, in a
    // teardown, the stacks' events are no longer read) its end event would find no call to
    // end and its history would be lost. A call already ended keeps the end it had, and
    // an end event read later changes nothing.
    for (const ActiveCall& call : up) endCall(call.id, 0, QStringLiteral("localHangup"));
    setActiveCalls({});
    setCurrentCall(std::nullopt);
    setIncomingCall(std::nullopt);
    stopCallTimer();
    setMosScore(0);
    return {};
}

KelvorManager::Teardown KelvorManager::tearDownEngine() {
    Teardown result;
    // The records go with the ends hangupAll gives the calls: they are kept for the drain,
    // with each record's engine call as its queue holds it ahead of the hang-up.
    if (isInitialized())
        for (const auto& [id, record] : callRecords.all()) {
            auto held = std::make_shared<std::shared_ptr<Kelvor::Call>>();
            record->queue.async([record, held] {
                std::lock_guard guard(record->lock);
                *held = record->call;
            });
            result.calls.push_back(record);
            result.engineCalls.push_back(std::move(held));
        }
    (void)hangupAll();
    stopCallTimer();
    setMosScore(0);
    registrations.stopRetries();
    registrations.endUnbindings();
    if (!isInitialized()) {
        result.watch = std::make_shared<UnregisterWatch>();
        result.calls.clear();
        result.engineCalls.clear();
        return result;
    }
    ++engineGeneration;
    const std::vector<std::shared_ptr<Kelvor::Account>> engineAccounts = registrations.engineAccounts();
    std::vector<std::shared_ptr<KelvorStack>> engineStacks;
    for (const auto& [key, stack] : stacks.all()) engineStacks.push_back(stack);
    result.watch = watchUnregistration(engineAccounts, engineStacks);
    for (const auto& account : engineAccounts) {
        bool sent = true;
        try {
            account->unregister();
        } catch (const std::exception& error) {
            sent = false;
            tvplog::line(QStringLiteral("[SIP] Un-REGISTER could not be sent: ") +
                         QString::fromStdString(EngineCall::describe(error)));
        }
        result.watch->sent(account, sent);
    }
    for (const auto& [key, stack] : stacks.all())
        if (stack) result.stacks.push_back(stack);
    for (const auto& [id, record] : callRecords.all())
        if (std::find(result.calls.begin(), result.calls.end(), record) == result.calls.end())
            result.calls.push_back(record);
    stacks.stopPumps();
    stacks.forget();
    registrations.forgetWaiting();
    setIsInitialized(false);
    registrations.forgetAccounts();
    callRecords.forget();
    calls.forgetEarly();
    blf.forget();
    quality.forgetAll();
    setActiveCalls({});
    setCurrentCall(std::nullopt);
    setIncomingCall(std::nullopt);
    return result;
}

void KelvorManager::drainFarewells(const Teardown& teardown, std::chrono::steady_clock::time_point deadline) {
    // The end steps hangupAll queued run on each call's own queue: once a marker queued
    // behind them has run, the BYE or refusal is in the engine's hands.
    std::vector<std::shared_ptr<Kelvor::Call>> engineCallObjects;
    for (std::size_t i = 0; i < teardown.calls.size(); ++i) {
        const auto& record = teardown.calls[i];
        auto passed = std::make_shared<dispatch::Semaphore>(0);
        record->queue.async([passed] { passed->signal(); });
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !passed->wait(left)) break;
        std::lock_guard guard(record->lock);
        // A call ended in the teardown has its engine call closed on its queue by now; the
        // one its queue held ahead of the hang-up is the one to see end.
        if (record->call) engineCallObjects.push_back(record->call);
        else if (i < teardown.engineCalls.size() && *teardown.engineCalls[i])
            engineCallObjects.push_back(*teardown.engineCalls[i]);
    }
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (teardown.watch && !teardown.watch->accounts.empty())
        waitForUnregistration(*teardown.watch, std::max(left, 0.0), 0.0);
    if (!engineCallObjects.empty()) waitForCallsEnded(engineCallObjects, deadline);
}

void KelvorManager::closeStacks(const Teardown& teardown) {
    for (const auto& stack : teardown.stacks) {
        try {
            stack->close();
        } catch (const std::exception&) {
        }
    }
    // The call records close their engine calls on their own queues.
    for (const auto& record : teardown.calls) EngineCall::closeOnQueue(record);
}

namespace {

// The closes shutdown handed to threads of their own, process-wide: a later start waits
// for them (the new primary stack takes the same port), and so does the process's end.
struct Closing {
    std::thread thread;
    std::shared_future<void> done;
};
std::mutex closingLock;
std::vector<Closing> closings;

}  // namespace

void KelvorManager::awaitClosing(std::chrono::milliseconds limit) {
    std::vector<Closing> pending;
    {
        std::lock_guard guard(closingLock);
        pending.swap(closings);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<Closing> late;
    for (auto& closing : pending) {
        if (closing.done.wait_until(deadline) == std::future_status::ready) {
            closing.thread.join();
        } else {
            late.push_back(std::move(closing));
        }
    }
    if (late.empty()) return;
    tvplog::line(QStringLiteral("[SIPManager] %1 stack close(s) still running").arg(late.size()));
    std::lock_guard guard(closingLock);
    for (auto& closing : late) closings.push_back(std::move(closing));
}

void KelvorManager::shutdown() {
    tvplog::line(QStringLiteral("[SIPManager] Shutdown - hanging up all calls first"));
    Teardown teardown = tearDownEngine();
    if (teardown.stacks.empty() && teardown.calls.empty()) {
        tvplog::line(QStringLiteral("[SIPManager] Shutdown complete"));
        return;
    }
    // The waits run on a thread of their own, never on the caller's (the UI's): the
    // farewells get their bounded chance to leave and be answered, then the stacks close
    // (each close is bounded too).
    std::promise<void> finished;
    Closing closing;
    closing.done = finished.get_future().share();
    closing.thread = std::thread([teardown = std::move(teardown), finished = std::move(finished)]() mutable {
        if (!teardown.stacks.empty()) drainFarewells(teardown, std::chrono::steady_clock::now() + shutdownDrain);
        closeStacks(teardown);
        tvplog::line(QStringLiteral("[SIPManager] Shutdown complete"));
        finished.set_value();
    });
    std::lock_guard guard(closingLock);
    closings.push_back(std::move(closing));
}

void KelvorManager::closeEngine(double unregisterTimeout, std::function<void()> finished) {
    Teardown teardown = tearDownEngine();
    if (teardown.stacks.empty()) {
        if (finished) finished();
        return;
    }
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    std::thread([alive, teardown = std::move(teardown), unregisterTimeout, finished = std::move(finished)] {
        waitForUnregistration(*teardown.watch, unregisterTimeout, 0.15);
        drainFarewells(teardown, std::chrono::steady_clock::now() + shutdownDrain);
        closeStacks(teardown);
        toMainWhileAlive(alive, [finished] {
            tvplog::line(QStringLiteral("[SIPManager] Engine closed"));
            if (finished) finished();
        });
    }).detach();
}

void KelvorManager::emergencyStop(double timeout, std::function<void()> finished) {
    tvplog::line(QStringLiteral("[SIPManager] Emergency stop — BYE + un-REGISTER, no teardown"));
    const auto list = activeCalls();
    std::vector<std::shared_ptr<Kelvor::Call>> remembered;
    for (const auto& [callId, record] : callRecords.all()) {
        bool refuse = false;
        for (const auto& c : list)
            if (c.id == callId) refuse = c.direction == CallDirection::incoming && !c.connectTime;
        std::optional<std::uint64_t> replacement;
        std::shared_ptr<Kelvor::Call> call;
        {
            std::lock_guard guard(record->lock);
            replacement = record->replacement;
            call = record->call;
            if (!replacement && !call && !record->incomingEvent) record->hangupRequested = true;
        }
        try {
            if (replacement) {
                const auto stackHandle = record->stack->handle();
                record->stack->waking([&] {
                    Kelvor::retryingStackBusy(
                        [&] { Kelvor::callHangup(stackHandle, *replacement, record->stack->nowMs()); });
                });
            } else if (!call && record->incomingEvent) {
                record->stack->rejectCall(*record->incomingEvent, 603);
            } else if (call) {
                remembered.push_back(call);
                if (refuse) call->reject(603);
                else call->hangup();
            }
        } catch (const std::exception&) {
        }
    }
    const std::vector<std::shared_ptr<Kelvor::Account>> engineAccounts = registrations.engineAccounts();
    std::vector<std::shared_ptr<KelvorStack>> engineStacks;
    for (const auto& [key, stack] : stacks.all()) engineStacks.push_back(stack);
    auto watch = watchUnregistration(engineAccounts, engineStacks);
    for (const auto& account : engineAccounts) {
        bool sent = true;
        try {
            account->unregister();
        } catch (const std::exception&) {
            sent = false;
        }
        watch->sent(account, sent);
    }
    std::thread([watch, remembered = std::move(remembered), timeout, finished = std::move(finished)] {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(timeout));
        waitForUnregistration(*watch, timeout, 0.15);
        waitForCallsEnded(remembered, deadline);
        if (finished) finished();
    }).detach();
}
