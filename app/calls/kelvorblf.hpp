#pragma once
// The busy lamps of KelvorManager. This part owns the presence subscriptions (one per watched
// extension, keyed by the lamp's key, through the first account the engine holds), the
// engine's presence calls, the pause that keeps the lamps still while the network is away,
// and the one timer that subscribes ended lamps again 30 s later. The rest of the adapter
// (accounts, stacks, settings, the published lamps) it reaches only through its Face.
#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "binding/c/enums.hpp"
#include "binding/events/event.hpp"
#include "settings/models/blfentry.hpp"
#include "settings/models/enums.hpp"
#include "clock/scheduler.hpp"

class KelvorStack;
class SettingsManager;
namespace Kelvor {
class Account;
}

class KelvorBLF {
public:
    // Ended lamps are subscribed again this long after the first of them ended.
    static constexpr std::chrono::seconds resubscribeDelay{30};
    // The engine's presence subscriptions, replaceable in tests: `watch` subscribes an
    // account to a target's presence and gives the handle (throws), `state` reads a
    // subscription's state (may throw), `end` ends one.
    struct Engine {
        std::function<std::uint64_t(KelvorStack&, std::uint64_t account, const std::string& target)> watch;
        std::function<std::optional<KelvorSubscriptionState>(KelvorStack&, std::uint64_t subscription)> state;
        std::function<void(KelvorStack&, std::uint64_t subscription)> end;
        static Engine system();
    };
    // An account the engine holds, as a subscription needs it.
    struct HeldAccount {
        std::shared_ptr<Kelvor::Account> account;
        QString domain;
    };
    // What the lamps need from the rest of the adapter.
    struct Face {
        std::function<bool()> initialized;
        std::function<SettingsManager*()> settings;
        // The engine's account under an account key; none when the engine does not hold it.
        std::function<std::optional<HeldAccount>(const QString& accountId)> heldAccount;
        // The stack the account is on; none when either is gone.
        std::function<KelvorStack*(const QString& accountId)> stackOf;
        std::function<QHash<QString, BLFStatus>()> shownLamps;
        std::function<void(const QString& extension, BLFStatus lamp)> showLamp;
        // Tells the application a lamp changed (SIPManager::onBLFStateChanged).
        std::function<void(const QString& extension, BLFStatus lamp)> lampChanged;
        std::shared_ptr<KelvorScheduler> scheduler;
        // The adapter's life: a timer that fires after it does nothing.
        std::weak_ptr<std::atomic<bool>> alive;
    };

    explicit KelvorBLF(Face face) : face(std::move(face)) {}

    void setEngine(Engine replacement) { engine = std::move(replacement); }
    void subscribe(const QList<BLFEntry>& entries);
    // Subscribes the stored keys that have no subscription through the first held account.
    void subscribeMissing();
    void refresh();
    // Lamps wait while paused (network loss).
    void setPaused(bool paused) { isPaused = paused; }
    bool paused() const { return isPaused; }
    // Drops every subscription without ending it: the engine that held them is gone.
    void forget() { subscriptions.clear(); }

    // The engine's subscription and presence events.
    void subscriptionEvent(const KelvorEvent& event);
    void presenceEvent(const KelvorEvent& event);

    // The lamp a watched presence shows: ringing when the note mentions ringing, busy when it
    // mentions a phone, busy or a call or the activity says so, else by the basic state.
    static BLFStatus presenceLamp(const std::optional<std::string>& note, std::optional<KelvorActivity> activity,
                                  std::optional<KelvorBasic> basic);
    // Whether a subscription that ended for `reason` is worth subscribing again.
    static bool resubscribesAfter(std::optional<KelvorSubscriptionEnd> reason);
    // The lamp a NOTIFY's presence document gives (basic status, person activity, note);
    // none when the message carries no presence document.
    static std::optional<BLFStatus> notifiedPresenceLamp(const KelvorBytes& message);

private:
    struct Subscription {
        std::uint64_t subscription = 0;  // the engine's subscription handle
        QString accountId;
        std::optional<BLFStatus> presence;
    };
    std::optional<QString> firstHeldAccount() const;
    void endSubscription(const Subscription& entry);
    // A key left without a subscription shows no lamp an earlier one gave.
    void clearLamp(const QString& extension);
    // Turns the stored presence of the subscription's lamps (all without `only`) into lamps.
    void refreshLamps(std::optional<std::uint64_t> only);
    void scheduleResubscribe();

    Face face;
    Engine engine = Engine::system();
    std::map<QString, Subscription> subscriptions;
    KelvorScheduler::TaskPtr resubscribeTask;
    bool isPaused = false;
};
