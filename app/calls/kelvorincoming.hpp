#pragma once
// The admitted incoming calls of KelvorManager: a call that arrives once the INVITE screen
// admitted it and the stack's loop rang what it could (KelvorArrivals) is refused, or given
// its record, rung where the loop left it and taken off the main thread; a dialog that takes
// a call over through Replaces continues that call. This part keeps no state of its own: the
// stacks, the call records, the refusals and everything it publishes it reaches only
// through its Face.
#include <QString>
#include <QUuid>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class KelvorStack;
struct EngineCall;
struct KelvorEvent;

class KelvorIncoming {
public:
    // Who calls: the number and the cleaned display name the call is shown with.
    struct Caller {
        QString number;
        QString name;
    };
    // What the engine said of the caller, display names as they came.
    struct Arrival {
        QString uri;
        QString name;
        QString pai;
        QString paiName;
        QString diversion;
    };

    struct Face {
        // The stack under `key`; none once it is gone.
        std::function<std::shared_ptr<KelvorStack>(const QString& key)> stack;
        // The arriving call in one log line (`account` is the engine's account reference).
        std::function<void(const QString& account, const Arrival& arrival)> logArrival;
        // Whether new calls are refused (a forced update is pending).
        std::function<bool()> refusesAll;
        // Who calls, with its log lines; display names already kept plain and short.
        std::function<Caller(const Arrival& arrival)> caller;
        // The configured account of the engine's account handle; null when none.
        std::function<QUuid(std::uint64_t engineAccount)> accountOf;
        // Whether the caller is refused with 486 before it rings; logs the reason.
        std::function<bool(const QString& number, const QUuid& account)> refuses;
        // The call records: a new record, a record by call id, and the call of an engine
        // handle and its binding.
        std::function<void(const QString& callId, std::shared_ptr<EngineCall> record)> addRecord;
        std::function<std::shared_ptr<EngineCall>(const QString& callId)> record;
        std::function<std::optional<QString>(std::uint64_t handle)> callOf;
        std::function<void(std::uint64_t handle, const QString& callId)> bind;
        // The host part of an address, as the media is offered on.
        std::function<std::string(const std::string& address)> hostPart;
        // Publishes the arriving call (list, incoming call, callbacks), rings and raises its
        // hook; `account` is null when the call came on no configured account.
        std::function<void(const QString& callId, const Caller& caller, const QUuid& account, const Arrival& arrival)>
            announce;
        // On the main thread: the call could not be taken; `sent` is the status that reached
        // the caller (0 for none).
        std::function<void(const QString& callId, std::uint32_t sent, const QString& error)> notTaken;
        std::weak_ptr<std::atomic<bool>> alive;
        // Posts work to the main thread from any thread; it runs only while `alive` does.
        void (*postWhileAlive)(const std::weak_ptr<std::atomic<bool>>& alive, std::function<void()> work) = nullptr;
    };

    explicit KelvorIncoming(Face face) : face(std::move(face)) {}

    // The incomingCall event of the stack under `stackKey`, on the main thread.
    void arrived(const KelvorEvent& event, const QString& stackKey);
    // The callReplaced event: the new dialog's events reach the call it took over.
    void replaced(const KelvorEvent& event);

private:
    Face face;
};
