// Network loss and recovery: the pause tells every stack its link is down and refuses new
// calls; recovery points each stack at the machine's new address, re-registers, waits a
// bounded while for a first confirmation and lifts the pause. A stack that cannot take the
// change makes the whole engine close and start again.
#include "calls/kelvormanager.hpp"

#include "binding/calls/account.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "calls/enginecall.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

using namespace std::chrono_literals;

namespace {

// Where a stack with no account is pointed to find its route; nothing is sent there.
constexpr const char* recoveryRouteProbe = "9.9.9.9";

QString recoveryText(const std::string& text) { return QString::fromStdString(text); }

// Link names for the log only. A value outside the listed cases falls through the switch to
// "unknown".
QString linkCaseName(KelvorLink link) {
    switch (link) {
    case KelvorLink::down: return QStringLiteral("down");
    case KelvorLink::wired: return QStringLiteral("wired");
    case KelvorLink::wifi: return QStringLiteral("wifi");
    case KelvorLink::cellular: return QStringLiteral("cellular");
    case KelvorLink::tunnel: return QStringLiteral("tunnel");
    }
    return QStringLiteral("unknown");
}

QString verdictCaseName(KelvorRecovery verdict) {
    switch (verdict) {
    case KelvorRecovery::unknown: return QStringLiteral("unknown");
    case KelvorRecovery::nothing: return QStringLiteral("nothing");
    case KelvorRecovery::reregister: return QStringLiteral("reregister");
    case KelvorRecovery::reprove: return QStringLiteral("reprove");
    case KelvorRecovery::rebuild: return QStringLiteral("rebuild");
    case KelvorRecovery::resolve: return QStringLiteral("resolve");
    case KelvorRecovery::detach: return QStringLiteral("detach");
    }
    return QStringLiteral("unknown");
}

// Copies the stored form of a network position into the form networkChanged takes. Both the pause
// and the recovery pass through here, so a new field has to be added in this one place.
KelvorStack::Network stackNetwork(const KelvorNetwork& n) {
    KelvorStack::Network out;
    out.link = n.link;
    out.address = n.address;
    out.interface = n.interfaceName;
    out.resolves = n.resolves;
    return out;
}

}  // namespace

// The manager's own flag and the lamp watcher's flag are changed together. handleNetworkRecovery
// looks at both to tell whether a pause is on.
void KelvorManager::setNetworkPause(bool paused) {
    isPausedForNetwork = paused;
    blf.setPaused(paused);
}

// The flag goes up before the stacks are told. Each stack is handled on its own, so one that
// refuses the notice does not keep the others from getting it.
void KelvorManager::pauseForNetworkLoss() {
    setNetworkPause(true);
    for (const auto& [key, stack] : stacks) {
        if (!stack) continue;
        KelvorNetwork down;
        down.link = KelvorLink::down;
        // The last known address, interface and resolver state are carried over, so that for a
        // known stack only the link differs from what was stored before.
        if (const auto known = stackNetworks.find(key); known != stackNetworks.end()) {
            down.address = known->second.address;
            down.interfaceName = known->second.interfaceName;
            down.resolves = known->second.resolves;
        }
        try {
            stack->networkChanged(stackNetwork(down));
            // Stored only after the stack took the notice; a stack that threw keeps its earlier
            // entry.
            stackNetworks[key] = down;
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("[SIP] Stack '") + key + QStringLiteral("' refused the link-down notice: ") +
                         recoveryText(EngineCall::describe(error)));
        }
    }
    // The lamps can no longer be trusted while the link is down, so all of them go to unknown in
    // one publication; the recovery reads them again at its end.
    auto lamps = blfStatuses();
    for (auto it = lamps.begin(); it != lamps.end(); ++it) it.value() = BLFStatus::unknown;
    setBlfStatuses(lamps);
    tvplog::line(QStringLiteral(" [SIP] All operations paused (sleep/network loss)"));
}

// Runs in three steps: the new positions are worked out here, the stacks take them in a task off
// the main thread, and the verdicts are judged back on the main thread. The pause stays on until
// awaitRecoveryConfirmation or reinitializeEngine lifts it.
void KelvorManager::handleNetworkRecovery(std::function<void()> finished) {
    const auto done = [finished] {
        if (finished) finished();
    };
    if (!isPausedForNetwork && !blf.paused())
        tvplog::line(QStringLiteral(" [SIP] handleNetworkRecovery called but not paused, running anyway"));
    // With no engine there is no stack to move and no confirmation to wait for, so the pause is
    // lifted at once and the caller is told.
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] handleNetworkRecovery: not initialized"));
        setNetworkPause(false);
        done();
        return;
    }
    tvplog::line(QStringLiteral("[SIP] Starting network recovery..."));
    // A stack that rebuilds itself registers on its own while it takes the change, and its
    // confirmation may reach this thread before its verdict does: the watch counts every
    // confirmation from here on, not only those after the verdict.
    confirmedSinceRecovery.clear();

    // The ids are collected first because the second loop erases from registrationRetries, and so
    // does retryRegistration; doing that inside the first loop would invalidate its iterator.
    std::vector<QUuid> retrying;
    for (auto& [id, task] : registrationRetries) {
        if (task) task->cancel();
        retrying.push_back(id);
    }
    for (const QUuid& id : retrying) {
        // Clearing the attempt count as well lets the back-off start from its shortest delay
        // again, since the earlier failures belonged to the old network.
        registrationRetries.erase(id);
        registrationAttempts.erase(id);
        retryRegistration(id);
    }

    // The new position of every stack, toward the server its accounts talk to.
    std::vector<std::pair<QString, KelvorNetwork>> wanted;
    for (const auto& [key, stack] : stacks) {
        // The target is chosen in three stages: a server of an account on this stack, else a
        // server of some other account, else the fixed probe. The loops do not stop at a match, so
        // the last one found is used.
        std::optional<QString> target;
        for (const auto& [id, account] : accounts)
            if (account.stackKey == key && !account.serverIP.isEmpty()) target = account.serverIP;
        if (!target)
            for (const auto& [id, account] : accounts)
                if (!account.serverIP.isEmpty()) target = account.serverIP;
        KelvorNetwork n;
        n.address = environment.localIPv4(target ? target->toStdString() : std::string(recoveryRouteProbe));
        if (n.address) n.interfaceName = interfaceName(*n.address);
        // No local address means the link is down. An address whose interface has no known name
        // counts as wired; otherwise linkKind decides from the name.
        n.link = !n.address ? KelvorLink::down : n.interfaceName ? linkKind(*n.interfaceName) : KelvorLink::wired;
        n.resolves = true;
        wanted.emplace_back(key, n);
    }

    struct Outcome {
        QString key;
        KelvorNetwork network;
        std::optional<KelvorRecovery> verdict;
        QString error;
    };
    auto outcomes = std::make_shared<std::vector<Outcome>>();
    std::vector<std::pair<QString, std::shared_ptr<KelvorStack>>> targets;
    // The copied pointers keep the stacks alive while the task runs. Targets are added in the
    // order of wanted, so index i means the same stack in both.
    for (const auto& [key, network] : wanted) targets.emplace_back(key, stacks[key]);
    const int generation = engineGeneration;
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    // The task works on its copies alone and does not touch the manager's maps, which belong to
    // the main thread. The outcomes vector is shared because it is filled here and read in the
    // callback.
    environment.scheduler->offMain([this, alive, outcomes, targets, wanted, generation, done] {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            Outcome o{wanted[i].first, wanted[i].second, std::nullopt, {}};
            try {
                o.verdict = targets[i].second->networkChanged(stackNetwork(o.network));
            } catch (const std::exception& error) {
                o.error = recoveryText(EngineCall::describe(error));
            }
            outcomes->push_back(std::move(o));
        }
        toMainWhileAlive(alive, [this, outcomes, generation, done] {
            // The verdicts describe stacks of an earlier engine generation, so they are dropped;
            // done still runs, or the caller would wait for good.
            if (engineGeneration != generation) {
                done();
                return;
            }
            std::set<QString> rebuilt;
            bool failed = false;
            for (const Outcome& o : *outcomes) {
                if (o.verdict) {
                    stackNetworks[o.key] = o.network;
                    // These stacks register their accounts themselves, so reregisterAfterRecovery
                    // must know them and not send a second registration.
                    if (*o.verdict == KelvorRecovery::rebuild) rebuilt.insert(o.key);
                    tvplog::line(QStringLiteral("[SIP] Stack '") + o.key + QStringLiteral("' on ") +
                                 linkCaseName(o.network.link) + u' ' +
                                 (o.network.address ? recoveryText(*o.network.address) : QStringLiteral("-")) +
                                 QStringLiteral(" (") +
                                 (o.network.interfaceName ? recoveryText(*o.network.interfaceName) : QStringLiteral("-")) +
                                 QStringLiteral(") → ") + verdictCaseName(*o.verdict));
                } else {
                    tvplog::line(QStringLiteral("[SIP] Stack '") + o.key +
                                 QStringLiteral("' could not take the network change: ") + o.error);
                    // The loop goes on after a failure so that the log shows the outcome of each
                    // stack before the engine is rebuilt.
                    failed = true;
                }
            }
            if (failed) {
                tvplog::line(QStringLiteral("[SIP] A stack is in a bad state — rebuilding the engine"));
                // One failed stack is enough to restart everything. The callback is handed on, so
                // it runs once, at the end of the restart instead of at the end of the polling.
                reinitializeEngine(done);
                return;
            }
            reregisterAfterRecovery(rebuilt);
            awaitRecoveryConfirmation(0, done);
        });
    });
}

void KelvorManager::reregisterAfterRecovery(const std::set<QString>& rebuiltStacks) {
    // An account whose stack already confirmed it since the recovery began stays shown as
    // registered: marking it in progress now would hold it there, as no other confirmation
    // comes until its next refresh.
    for (const auto& [key, account] : accounts) {
        const QUuid id(key);
        if (!id.isNull() && !confirmedSinceRecovery.contains(id)) publishStatus(id, RegistrationState::progress, std::nullopt);
    }
    // Keys are noted here and erased after the loop, because erasing from accounts while walking
    // it would invalidate the iterator.
    std::vector<QString> forgotten;
    for (const auto& [key, account] : accounts) {
        const std::uint64_t handle = account.account ? account.account->handle() : 0;
        // Stays empty both when there is no engine account and when asking it throws; either way
        // the account is added anew below.
        std::optional<KelvorRegistrationState> state;
        try {
            if (account.account) state = account.account->registrationState();
        } catch (const std::exception&) {
        }
        if (!state) {
            tvplog::line(QStringLiteral(" [SIP] Account %1 is invalid, will re-add").arg(handle));
            forgotten.push_back(key);
        } else if (rebuiltStacks.contains(account.stackKey)) {
            tvplog::line(QStringLiteral("[SIP] Account %1 re-registered by its stack (new address)").arg(handle));
        } else {
            try {
                account.account->registerBinding();
                tvplog::line(QStringLiteral("[SIP] Re-registering account %1").arg(handle));
            } catch (const std::exception& error) {
                tvplog::line(QStringLiteral("[SIP] Re-register of account %1 failed: %2")
                                 .arg(handle)
                                 .arg(recoveryText(EngineCall::describe(error))));
            }
        }
    }
    for (const QString& key : forgotten) {
        accounts.erase(key);
        updateArrivalRinging();
        // Re-adding works from the stored settings, so without them, or when the account was
        // deleted or disabled, the entry is simply gone. The result can be dropped because
        // registerAccount reports later failures through the account's status.
        if (!settings) continue;
        for (const SIPAccount& stored : settings->accounts())
            if (stored.id == QUuid(key) && stored.enabled) (void)registerAccount(stored);
    }
}

// Polls by scheduling itself again with a higher count instead of blocking the main thread. A
// confirmation of one account is enough to end the wait; with none, it ends after
// recoveryConfirmationPolls rounds.
void KelvorManager::awaitRecoveryConfirmation(int sleeps, std::function<void()> done) {
    if (!confirmedSinceRecovery.empty()) {
        tvplog::line(QStringLiteral("[SIP] Registration confirmed — reading BLF lamps again"));
    } else if (sleeps < recoveryConfirmationPolls) {
        std::weak_ptr<std::atomic<bool>> alive = alive_;
        recoveryWait = environment.scheduler->after(recoveryConfirmationPoll, [this, alive, sleeps, done] {
            if (auto token = alive.lock(); token && token->load()) awaitRecoveryConfirmation(sleeps + 1, done);
        });
        return;
    } else {
        tvplog::line(QStringLiteral("\uFE0F [SIP] Registration not confirmed within 12s — KELVOR keeps retrying on its own"));
    }
    // Reached by the confirmed and the timed-out case alike, so a silent registrar cannot keep the
    // pause on. The pause is lifted before the lamps are read.
    recoveryWait.reset();
    setNetworkPause(false);
    refreshBLF();
    tvplog::line(QStringLiteral("[SIP] Network recovery complete"));
    if (done) done();
}

// A chain of delayed steps: close, wait 500 ms, initialize and register the enabled accounts, wait
// 2 s, then lift the pause and subscribe the lamps. Each step checks the alive token before it
// touches the manager; once the manager is gone the chain ends there, without calling done.
void KelvorManager::reinitializeEngine(std::function<void()> done) {
    tvplog::line(QStringLiteral("[SIP] Full KELVOR reinitialization..."));
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    closeEngine(0.3, [this, alive, done] {
        if (auto token = alive.lock(); !token || !token->load()) return;
        recoveryWait = environment.scheduler->after(500ms, [this, alive, done] {
            if (auto token = alive.lock(); !token || !token->load()) return;
            // Each failing way out has to pass through here: it lifts the pause and calls done,
            // without which new calls would stay refused after a failed restart.
            const auto failedWith = [&](const QString& why) {
                tvplog::line(QStringLiteral("[SIP] Reinitialization failed: ") + why);
                setNetworkPause(false);
                if (done) done();
            };
            if (const auto started = initialize(); !started) return failedWith(started.error().errorDescription());
            if (settings)
                for (const SIPAccount& stored : settings->accounts()) {
                    if (!stored.enabled) continue;
                    // An error here means that the registration could not even be started.
                    // Resolving and connecting happen later and report through the account's
                    // status, not through this result.
                    if (const auto registered = registerAccount(stored); !registered)
                        return failedWith(registered.error().errorDescription());
                }
            recoveryWait = environment.scheduler->after(2000ms, [this, alive, done] {
                if (auto token = alive.lock(); !token || !token->load()) return;
                setNetworkPause(false);
                if (settings) subscribeBLF(settings->blfEntries());
                tvplog::line(QStringLiteral("[SIP] Full reinitialization complete"));
                if (done) done();
            });
        });
    });
}
