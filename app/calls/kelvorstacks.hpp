#pragma once
// The engine stacks of KelvorManager. This part owns every running stack (one per transport
// and server key; the first UDP one is the primary), the pump of each, a thread that brings
// the stack's events to the main thread, what each stack was last told of its network, and
// whether the stacks log at trace. Whether an account or a call still uses a stack, the
// INVITE screen a new stack takes and the handling of the events it reaches only through its
// Face.
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "binding/c/enums.hpp"
#include "binding/events/event.hpp"
#include "calls/kelvorstackconfig.hpp"

class KelvorStack;

class KelvorStacks {
public:
    // The pump of a stack waits while this many of its events still wait for the main thread.
    static constexpr int pumpInFlightLimit = 256;

    // What the stacks need from the rest of the adapter.
    struct Face {
        // Installs the INVITE screen and the ringing of arriving calls on a new stack.
        std::function<void(KelvorStack& stack)> screen;
        // One event of the stack under `key`, on the main thread.
        std::function<void(const KelvorEvent& event, const QString& key)> handle;
        // Whether an account or a call still uses the stack under `key`.
        std::function<bool(const QString& key, const std::shared_ptr<KelvorStack>& stack)> inUse;
        std::weak_ptr<std::atomic<bool>> alive;
        // Posts work to the main thread from any thread; it runs only while `alive` does.
        void (*postWhileAlive)(const std::weak_ptr<std::atomic<bool>>& alive, std::function<void()> work) = nullptr;
    };

    explicit KelvorStacks(Face face) : face(std::move(face)) {}

    // Puts a started stack under `key` (the pump of one there before stops) and starts its pump.
    void install(std::shared_ptr<KelvorStack> stack, const QString& key, const KelvorNetwork& network);
    // Every installed stack by key.
    const std::map<QString, std::shared_ptr<KelvorStack>>& all() const { return stacks; }
    // The stack under `key`; none when there is none.
    std::shared_ptr<KelvorStack> find(const QString& key) const;
    // The first UDP stack, in key order, bound to `host`, with its key.
    std::optional<std::pair<QString, std::shared_ptr<KelvorStack>>> udpAt(const std::string& host) const;
    const QString& primaryKey() const { return primary; }
    void setPrimary(const QString& key) { primary = key; }
    // What the stack under `key` was last told of its network, and the record of a new telling.
    std::optional<KelvorNetwork> network(const QString& key) const;
    void setNetwork(const QString& key, const KelvorNetwork& network) { networks[key] = network; }
    // Takes out a TCP or TLS stack that no account and no call uses any more (its pump
    // stopped), for the caller to close; none when the stack is still in use.
    std::shared_ptr<KelvorStack> takeUnusedStream(const QString& key);

    // The engine log of every stack, and of those made from now on, at trace while on.
    void setTrace(bool enabled);
    bool trace() const { return traceOn; }
    // The handler every stack's engine log goes to: one line of the application's log per
    // engine line. Any thread.
    static void engineLog(KelvorLogLevel level, const std::string& target, const std::string& message,
                          std::uint64_t suppressed);

    // Stops every pump and waits for its thread.
    void stopPumps();
    // Forgets every stack, its pump and its network, and the primary (the engine is gone).
    void forget();

private:
    // One stack's pump: a thread that reads the stack's events and posts each to the main thread.
    struct EventPump {
        std::atomic<bool> stop{false};
        std::atomic<int> inFlight{0};
        std::thread thread;
        std::function<void()> wake;  // ends the thread's wait for the next event
        // The thread ends at once, not at its wait's next limit.
        void halt() {
            stop = true;
            if (wake) wake();
        }
    };
    void startPump(const QString& key, KelvorStack& stack);
    // The engine log of `stack` into the application's log, at trace while the SIP trace is on.
    void applyLogLevel(KelvorStack& stack);

    Face face;
    std::map<QString, std::shared_ptr<KelvorStack>> stacks;
    std::map<QString, std::shared_ptr<EventPump>> pumps;
    QString primary;
    std::map<QString, KelvorNetwork> networks;
    bool traceOn = false;
};
