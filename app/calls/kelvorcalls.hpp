#pragma once
// Placing and ending the calls of KelvorManager: an outgoing call is placed on its account's
// stack, a call's engine events become published state, every call ends once through
// `end`, and the user answers, declines and hangs up. This part owns the call events whose
// handle has no call id yet (KelvorEarlyEvents); the call records, the stacks, the accounts,
// the devices, the ringback, the call audio, the quality and everything it publishes it
// reaches only through its Face. All runs on the main thread; blocking engine work goes to
// the call's own queue (EngineCall) and comes back through the Face's post.
#include <QList>
#include <QString>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calls/kelvorearlyevents.hpp"
#include "calls/sipmanager.hpp"

class KelvorStack;
struct EngineCall;
struct KelvorEvent;
namespace Kelvor {
class Account;
}

class KelvorCalls {
public:
    // How far a call has come, as the engine's progress reports it.
    enum class Transition { dialing, ringing, confirmed };

    // The engine's account a call goes out on, and the key of its stack.
    struct EngineAccount {
        std::shared_ptr<Kelvor::Account> account;
        QString stackKey;
    };

    struct Face {
        // Whether the engine runs; answer, decline and hang-up do nothing before.
        std::function<bool()> initialized;
        // The number `to` dials, or why none (logs each step).
        std::function<SIPResult<QString>(const QString& to)> dialled;
        // The account a call goes out on, given `registered`.
        std::function<SIPResult<SIPAccount>(const std::optional<SIPAccount>& account,
                                            const std::function<bool(const SIPAccount&)>& registered)>
            account;
        // The keys of the accounts the engine holds, and the engine account under a key.
        std::function<QStringList()> registeredKeys;
        std::function<std::optional<EngineAccount>(const QString& key)> engineAccount;
        // The stack under `key`; none once it is gone.
        std::function<std::shared_ptr<KelvorStack>(const QString& key)> stack;
        // The host part of an address, as the media is offered on.
        std::function<std::string(const std::string& address)> hostPart;
        // The NAT settings in force, as logged.
        std::function<QString()> natInForce;
        // The codec order in force; none for the engine's.
        std::function<std::optional<std::string>()> codecs;
        // Refreshes the devices, reapplies the saved ones and refuses a call without
        // microphone or speaker.
        std::function<SIPResult<>()> prepareAudio;
        // Publishes a placed call as the current one (its record made now) and raises its
        // hook; the published record.
        std::function<ActiveCall(const QString& callId, const QString& to, const QString& dialled, const QUuid& account,
                                 CallSupervisionMode supervision, const std::optional<QString>& supervisionTarget)>
            announceOutgoing;

        // The published calls, the current and the incoming call, and their publishing.
        std::function<QList<ActiveCall>()> calls;
        std::function<std::optional<ActiveCall>()> current;
        std::function<std::optional<ActiveCall>()> incoming;
        std::function<void(const QList<ActiveCall>&)> showCalls;
        std::function<void(const std::optional<ActiveCall>&)> showCurrent;
        std::function<void(const std::optional<ActiveCall>&)> showIncoming;
        std::function<void(const QString&)> showError;
        // A call's state changed (the application's hook).
        std::function<void(const ActiveCall&)> stateChanged;
        // Raises a call event's hook; rings or stops ringing.
        std::function<void(CallHookEvent event, const ActiveCall& call, int duration)> hook;
        std::function<void(bool on)> ring;

        // The call records: add, find, take, bind and unbind a handle, the declined calls,
        // the far end's hold mark, the pending removal and the call timers.
        std::function<void(const QString& callId, std::shared_ptr<EngineCall> record)> addRecord;
        std::function<std::shared_ptr<EngineCall>(const QString& callId)> record;
        std::function<std::shared_ptr<EngineCall>(const QString& callId)> takeRecord;
        std::function<void(std::uint64_t handle, const QString& callId)> bind;
        std::function<void(std::uint64_t handle)> unbind;
        std::function<void(const QString& callId)> markDeclined;
        std::function<bool(const QString& callId)> takeDeclined;
        std::function<void(const QString& callId, bool held)> setHeldByFarEnd;
        std::function<void(const QString& callId, std::chrono::milliseconds after, std::function<void()> remove)>
            removeLater;
        std::function<void(const QString& callId)> removalDone;
        std::function<void()> startTimers;
        std::function<void()> stopTimers;

        // The local ringback, the call's sound card and its quality.
        std::function<void(const QString& callId)> startRingback;
        std::function<void(const QString& callId)> stopRingback;
        std::function<void(const QString& callId)> startAudio;
        std::function<void(const QString& callId)> stopAudio;
        std::function<void(const QString& callId, bool held)> holdAudio;
        std::function<void(const QString& callId, double duration)> logQuality;
        std::function<void(const QString& callId)> forgetQuality;
        // The call's recordings are finished.
        std::function<void(const QString& callId)> recordingsFinished;
        // Writes the ended call's history; `causeSaysElsewhere` when its hang-up cause says
        // another phone took it (the exchange's mark is spent and added here).
        std::function<void(const ActiveCall& ended, const QString& callId, double duration, bool wasConnected,
                           bool wasRejected, bool causeSaysElsewhere)>
            finalize;
        // Holds the other talking calls, then runs `take` once their holds are answered (or
        // after a bound); and the call's session change was answered or it ended.
        std::function<void(const QString& callId, std::function<void()> take)> takeAfterHolds;
        std::function<void(const QString& callId)> holdSettled;
        // A device refresh held back while a call ran now runs.
        std::function<void()> replayDeviceRefresh;

        std::weak_ptr<std::atomic<bool>> alive;
        // Posts work to the main thread from any thread; it runs only while `alive` does.
        void (*postWhileAlive)(const std::weak_ptr<std::atomic<bool>>& alive, std::function<void()> work) = nullptr;
    };

    explicit KelvorCalls(Face face) : face(std::move(face)) {}
    // The posts of the engine's queues may outlive the part: they reach it through `alive`.
    KelvorCalls(const KelvorCalls&) = delete;
    KelvorCalls& operator=(const KelvorCalls&) = delete;

    SIPResult<ActiveCall> place(const QString& to, const std::optional<SIPAccount>& account,
                                CallSupervisionMode supervision, const std::optional<QString>& supervisionTarget);
    SIPResult<> answer(const std::optional<ActiveCall>& call);
    SIPResult<> decline(const std::optional<ActiveCall>& call);
    SIPResult<> hangup(const std::optional<ActiveCall>& call);

    // A call event of the engine handle `event.call`: handled when the handle has a call,
    // kept until the call is placed otherwise.
    void event(const KelvorEvent& event, const std::optional<QString>& callId);
    // The single end of every call: marks it ended once, writes its history, releases the
    // engine side and takes it off the list one second later.
    void end(const QString& callId, std::uint32_t lastStatus, const QString& lastReason);
    // Publishes how the call's transfer stands: 0 once asked for, then the final status.
    void setTransferStatus(const QString& callId, std::uint32_t status);

    // The kept events of handles without a call: how many handles, how many of one, and
    // forgetting them all.
    std::size_t earlyHandles() const { return earlyEvents.handles(); }
    std::size_t earlyEventsOf(std::uint64_t handle) const { return earlyEvents.eventsOf(handle); }
    void forgetEarly() { earlyEvents.clear(); }

private:
    void placed(const QString& callId, std::uint64_t handle);
    void handle(const KelvorEvent& event, const QString& callId);
    void state(const QString& callId, Transition transition, std::uint32_t status);
    // The call's hold mark as this end set it, published when it changed.
    void setHeldHere(const QString& callId, bool held);
    void release(const QString& callId);
    void removeEnded(const QString& callId);

    Face face;
    // A call event whose handle has no call id yet is kept until the call is placed.
    KelvorEarlyEvents earlyEvents;
};
