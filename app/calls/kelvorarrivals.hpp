#pragma once
// The screening and ringing of arriving calls for KelvorManager. This part owns the INVITE
// screen every stack asks before anything rings (the access list it works from, the token of
// its newest look-up and the addresses each server name had at its last successful look-up),
// and what the stacks' loops ring an arriving call by (a copy of what the main thread's
// refusals read), with whether each follows the settings yet. The settings, the accounts the
// engine holds and whether new calls are refused it reaches only through its Face.
#include <QString>
#include <QUuid>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calls/invitescreen.hpp"
#include "clock/scheduler.hpp"

class ArrivalRinging;
class KelvorStack;
class SettingsManager;
struct KelvorEvent;
struct kelvor_screen_request_t;

class KelvorArrivals {
public:
    struct Face {
        std::function<SettingsManager*()> settings;
        // Runs `changed` from now on whenever the configured accounts change.
        std::function<void(std::function<void()> changed)> followAccounts;
        // ... whenever the accounts on do-not-disturb or the blocked numbers change.
        std::function<void(std::function<void()> changed)> followRefusals;
        // Whether new calls are refused (a forced update is pending).
        std::function<bool()> refusesAll;
        // Each account the engine holds: its id and the engine's handle of it.
        std::function<std::vector<std::pair<QUuid, std::uint64_t>>()> heldAccounts;
        // The caller's number as the main thread's refusals read it; any thread.
        QString (*callerNumber)(const QString& uri, const QString& pai) = nullptr;
        // Blocking; called off the main thread.
        std::function<std::vector<std::string>(const std::string& host)> resolveHostIPv4;
        std::shared_ptr<KelvorScheduler> scheduler;
        std::weak_ptr<std::atomic<bool>> alive;
        // Posts work to the main thread from any thread; it runs only while `alive` does.
        void (*postWhileAlive)(const std::weak_ptr<std::atomic<bool>>& alive, std::function<void()> work) = nullptr;
    };

    explicit KelvorArrivals(Face face);

    // Installs the INVITE screen and the ringing of arriving calls on a new stack.
    void install(KelvorStack& stack);
    // Rebuilds the INVITE screen's lists after accounts change.
    void updateAccessList();
    // Writes anew the copy the loops ring by, after what the refusals read changed.
    void updateRinging();
    // What the INVITE screen admits now.
    InviteAccessList accessList() const { return screen.current(); }
    // The copy the stacks' loops ring arriving calls by.
    const ArrivalRinging& ringing() const { return *ringingCopy; }

private:
    void installScreen(KelvorStack& stack);
    void installRinging(KelvorStack& stack);
    static std::uint32_t screenCallback(const kelvor_screen_request_t* request, void* policy);
    // On the stack's loop as the engine reports the call: rings it (180 without early media)
    // unless the main thread may refuse it; whether it rang (or tried to, and logged why not).
    static bool ringOnArrival(const ArrivalRinging& ringing, QString (*callerNumber)(const QString&, const QString&),
                              KelvorStack& stack, const KelvorEvent& arrival);

    Face face;
    // Read by the engine's screening callback on the stacks' poll threads; every stack is
    // closed before it goes.
    InviteScreenPolicy screen;
    int lookupToken = 0;
    bool screenFollowsAccounts = false;
    // The addresses each configured server name had at its last successful look-up; a name
    // that stops resolving keeps these until it resolves again or leaves the accounts.
    std::map<std::string, std::vector<std::string>> lastAddresses;
    std::shared_ptr<ArrivalRinging> ringingCopy;
    bool ringingFollowsSettings = false;
};
