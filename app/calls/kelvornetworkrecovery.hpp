#pragma once
// Network loss and recovery of KelvorManager. This part owns the pause that refuses new calls
// while the network is away, and the one wait a recovery runs at a time (for the first
// confirmed registration, or between the steps of an engine started again). It tells the
// stacks of the loss and of the machine's new position, hands the accounts their rebind and
// starts the whole engine again when a stack cannot take the change. The stacks and what
// they were last told, the accounts, the lamps and the engine's start and close it reaches
// only through its Face.
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "calls/kelvorstackconfig.hpp"
#include "calls/sipmanager.hpp"
#include "clock/scheduler.hpp"

class KelvorStack;
class SettingsManager;

class KelvorNetworkRecovery {
public:
    // Recovery looks for a first confirmed registration this often, this many times (12 s).
    static constexpr std::chrono::milliseconds confirmationPoll{250};
    static constexpr int confirmationPolls = 48;

    // What the recovery needs from the rest of the adapter.
    struct Face {
        std::function<bool()> initialized;
        std::function<SettingsManager*()> settings;
        // The engine's generation now: a verdict that comes under a later one is dropped.
        std::function<int()> generation;
        // Every installed stack with its key, in key order.
        std::function<std::vector<std::pair<QString, std::shared_ptr<KelvorStack>>>()> stacks;
        // What a stack was last told of its network, and the record of a new telling.
        std::function<std::optional<KelvorNetwork>(const QString& key)> network;
        std::function<void(const QString& key, const KelvorNetwork& network)> setNetwork;
        // The machine's position toward a dotted IPv4 address; its link is down without a route.
        std::function<KelvorNetwork(const std::string& toward)> positionToward;
        // The accounts: counting confirmations from now on with the waiting retries run now,
        // the server the accounts on a stack talk to, whether one confirmed since the count
        // began, and the rebind once the stacks took the change (kelvorregistrations.hpp).
        std::function<void()> restartRegistrations;
        std::function<std::optional<QString>(const QString& stackKey)> serverToward;
        std::function<bool()> anyConfirmed;
        std::function<void(const std::set<QString>& rebuiltStacks)> rebind;
        // The lamps: their own pause, their lamps shown as unknown, read again, subscribed anew.
        std::function<void(bool paused)> pauseLamps;
        std::function<bool()> lampsPaused;
        std::function<void()> darkenLamps;
        std::function<void()> refreshLamps;
        std::function<void()> resubscribeLamps;
        // The engine's close and start, and an account's registration (SIPManager's).
        std::function<void(double unregisterTimeout, std::function<void()> finished)> closeEngine;
        std::function<SIPResult<>()> initialize;
        std::function<SIPResult<>(const SIPAccount& account)> registerAccount;
        std::shared_ptr<KelvorScheduler> scheduler;
        std::weak_ptr<std::atomic<bool>> alive;
        // Posts work to the main thread from any thread; it runs only while `alive` does.
        void (*postWhileAlive)(const std::weak_ptr<std::atomic<bool>>& alive, std::function<void()> work) = nullptr;
    };

    explicit KelvorNetworkRecovery(Face face) : face(std::move(face)) {}

    // Tells every stack its link is down, shows the lamps as unknown and refuses new calls.
    void pause();
    // Points every stack at the machine's new position and rebinds the accounts, then lifts
    // the pause once a registration is confirmed or the wait ran out; `finished` runs at the end.
    void recover(std::function<void()> finished);
    // New calls are refused while paused.
    bool paused() const { return isPaused; }
    // Moves `stack` to `to` (its socket binds the new address) and answers the engine's
    // verdict in a word; throws when the stack cannot take the change.
    static QString moveStack(KelvorStack& stack, const KelvorNetwork& to);

private:
    void setPause(bool paused);
    void awaitConfirmation(int sleeps, std::function<void()> done);
    // Closes the engine, starts it again and registers every enabled account.
    void reinitializeEngine(std::function<void()> done);

    Face face;
    bool isPaused = false;
    KelvorScheduler::TaskPtr wait;
};
