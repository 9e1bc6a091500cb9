// Network loss and recovery: the pause tells every stack its link is down and refuses new
// calls; recovery points each stack at the machine's new address, re-registers, waits a
// bounded while for a first confirmation and lifts the pause. A stack that cannot take the
// change makes the whole engine close and start again.
#include "calls/kelvornetworkrecovery.hpp"

#include "binding/stack/stack.hpp"
#include "calls/enginecall.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

using namespace std::chrono_literals;

namespace {

// Where a stack with no account is pointed to find its route; nothing is sent there.
constexpr const char* recoveryRouteProbe = "9.9.9.9";

QString recoveryText(const std::string& text) { return QString::fromStdString(text); }

QString linkCaseName(KelvorLink link) {
    switch (link) {
    case KelvorLink::down: return QStringLiteral("down");
    case KelvorLink::wired: return QStringLiteral("wired");
    case KelvorLink::wifi: return QStringLiteral("wifi");
    case KelvorLink::cellular: return QStringLiteral("cellular");
    case KelvorLink::tunnel: return QStringLiteral("tunnel");
    }
    // The switch has no default, so this line answers only for a value outside the named cases,
    // such as one cast from a number.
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

// Copies the adapter's own record field by field into the form networkChanged takes; both the loss
// notice and the recovery go through it, so a field added to one type has to be added here as
// well.
KelvorStack::Network stackNetwork(const KelvorNetwork& n) {
    KelvorStack::Network out;
    out.link = n.link;
    out.address = n.address;
    out.interface = n.interfaceName;
    out.resolves = n.resolves;
    return out;
}

}  // namespace

// The pause lives in two places, the flag here that paused() answers from and the lamps' own pause
// behind the face. Every change goes through this method so the two cannot drift apart.
void KelvorNetworkRecovery::setPause(bool paused) {
    isPaused = paused;
    face.pauseLamps(paused);
}

// The pause is set before the stacks are told, so paused() already answers true while the notices
// go out. A stack that throws is logged and passed over, and the remaining ones still get their
// notice.
void KelvorNetworkRecovery::pause() {
    setPause(true);
    for (const auto& [key, stack] : face.stacks()) {
        if (!stack) continue;
        KelvorNetwork down;
        down.link = KelvorLink::down;
        if (const auto known = face.network(key)) {
            down.address = known->address;
            down.interfaceName = known->interfaceName;
            down.resolves = known->resolves;
        }
        try {
            stack->networkChanged(stackNetwork(down));
            // Recorded only after the stack took the notice, so the record keeps meaning "what
            // this stack was last told" when networkChanged throws.
            face.setNetwork(key, down);
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("[SIP] Stack '") + key + QStringLiteral("' refused the link-down notice: ") +
                         recoveryText(EngineCall::describe(error)));
        }
    }
    face.darkenLamps();
    tvplog::line(QStringLiteral(" [SIP] All operations paused (sleep/network loss)"));
}

// Runs in three steps: the new positions are gathered here, the stacks take them off the main
// thread, and the verdicts come back to the main thread, where they lead either to a rebind and a
// wait or to a full restart. `finished` may be empty, which is why each path ends through the
// wrapper.
void KelvorNetworkRecovery::recover(std::function<void()> finished) {
    const auto done = [finished] {
        if (finished) finished();
    };
    if (!isPaused && !face.lampsPaused())
        tvplog::line(QStringLiteral(" [SIP] handleNetworkRecovery called but not paused, running anyway"));
    // Without a running engine there is nothing to move, but the pause still has to be lifted and
    // the caller still hears the end.
    if (!face.initialized()) {
        tvplog::line(QStringLiteral(" [SIP] handleNetworkRecovery: not initialized"));
        setPause(false);
        done();
        return;
    }
    tvplog::line(QStringLiteral("[SIP] Starting network recovery..."));
    // A stack that rebuilds itself registers on its own while it takes the change, and its
    // confirmation may reach this thread before its verdict does: the watch counts every
    // confirmation from here on, not only those after the verdict.
    face.restartRegistrations();

    // The new position of every stack, toward the server its accounts talk to.
    const std::vector<std::pair<QString, std::shared_ptr<KelvorStack>>> targets = face.stacks();
    std::vector<std::pair<QString, KelvorNetwork>> wanted;
    for (const auto& [key, stack] : targets) {
        const std::optional<QString> target = face.serverToward(key);
        // One entry per target in the same order, because the worker pairs targets[i] with
        // wanted[i] by index. Skipping an entry here would hand a stack its neighbour's address.
        wanted.emplace_back(key, face.positionToward(target ? target->toStdString() : std::string(recoveryRouteProbe)));
    }

    // The verdict doubles as the success mark: it stays empty when networkChanged threw, and then
    // `error` holds the reason.
    struct Outcome {
        QString key;
        KelvorNetwork network;
        std::optional<KelvorRecovery> verdict;
        QString error;
    };
    // Filled by the worker and read on the main thread without a lock. That holds because the
    // reading work is posted only after the loop has added its last entry.
    auto outcomes = std::make_shared<std::vector<Outcome>>();
    const int generation = face.generation();
    std::weak_ptr<std::atomic<bool>> alive = face.alive;
    // The worker only passes `this` on and never uses it itself; `post` is copied out of the face
    // for that reason. The object is touched again only inside the posted work, which runs while
    // `alive` does. The copied `targets` keep the stacks alive until the worker is through.
    face.scheduler->offMain([this, alive, post = face.postWhileAlive, outcomes, targets, wanted, generation, done] {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            Outcome o{wanted[i].first, wanted[i].second, std::nullopt, {}};
            try {
                o.verdict = targets[i].second->networkChanged(stackNetwork(o.network));
            } catch (const std::exception& error) {
                o.error = recoveryText(EngineCall::describe(error));
            }
            outcomes->push_back(std::move(o));
        }
        post(alive, [this, outcomes, generation, done] {
            // The engine was started or closed again while the worker ran, so these verdicts speak
            // of stacks that are no longer current. Recording them could overwrite what the newer
            // stacks were told.
            if (face.generation() != generation) {
                done();
                return;
            }
            std::set<QString> rebuilt;
            bool failed = false;
            for (const Outcome& o : *outcomes) {
                if (o.verdict) {
                    face.setNetwork(o.key, o.network);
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
                    // The loop goes on after a failure, so the other stacks are still recorded and
                    // logged. One failure is enough to choose the restart in place of the rebind.
                    failed = true;
                }
            }
            if (failed) {
                tvplog::line(QStringLiteral("[SIP] A stack is in a bad state — rebuilding the engine"));
                reinitializeEngine(done);
                return;
            }
            // Stacks that rebuilt themselves are named to the rebind so it can treat their
            // accounts apart. The wait starts after it, at count 0, and may end at once if a
            // confirmation has already been counted.
            face.rebind(rebuilt);
            awaitConfirmation(0, done);
        });
    });
}

// Looks first and sleeps afterwards: up to 48 sleeps of 250 ms, so the last look comes with
// `sleeps` at 48, after 12 s, and a confirmation that arrives during the last sleep still counts.
// Running out of time ends the same way as success, so a silent server cannot keep the pause on.
void KelvorNetworkRecovery::awaitConfirmation(int sleeps, std::function<void()> done) {
    if (face.anyConfirmed()) {
        tvplog::line(QStringLiteral("[SIP] Registration confirmed — reading BLF lamps again"));
    } else if (sleeps < confirmationPolls) {
        std::weak_ptr<std::atomic<bool>> alive = face.alive;
        wait = face.scheduler->after(confirmationPoll, [this, alive, sleeps, done] {
            // The timer may fire after the owner is gone, so the token is checked before `this` is
            // used. In that case `done` is not run.
            if (auto token = alive.lock(); token && token->load()) awaitConfirmation(sleeps + 1, done);
        });
        return;
    } else {
        tvplog::line(QStringLiteral("\uFE0F [SIP] Registration not confirmed within 12s — KELVOR keeps retrying on its own"));
    }
    wait.reset();
    // Lifts the lamps' own pause too, so it comes before the lamps are read again.
    setPause(false);
    face.refreshLamps();
    tvplog::line(QStringLiteral("[SIP] Network recovery complete"));
    if (done) done();
}

// Being static, it has no face to record the new position with, so a caller that needs the record
// kept must do that itself. An exception from the stack passes straight through.
QString KelvorNetworkRecovery::moveStack(KelvorStack& stack, const KelvorNetwork& to) {
    return verdictCaseName(stack.networkChanged(stackNetwork(to)));
}

// A chain of delayed steps: close, 500 ms, start and register, 2000 ms, then the pause is lifted.
// The object may go away between any two of them, so each callback checks the token before it
// touches `this`.
void KelvorNetworkRecovery::reinitializeEngine(std::function<void()> done) {
    tvplog::line(QStringLiteral("[SIP] Full KELVOR reinitialization..."));
    std::weak_ptr<std::atomic<bool>> alive = face.alive;
    face.closeEngine(0.3, [this, alive, done] {
        if (auto token = alive.lock(); !token || !token->load()) return;
        wait = face.scheduler->after(500ms, [this, alive, done] {
            if (auto token = alive.lock(); !token || !token->load()) return;
            // Captures by reference, so it may be called only inside this callback and not from
            // the later timer. It lifts the pause and reports the end, so a failed restart does
            // not leave new calls refused for good.
            const auto failedWith = [&](const QString& why) {
                tvplog::line(QStringLiteral("[SIP] Reinitialization failed: ") + why);
                setPause(false);
                if (done) done();
            };
            if (const auto started = face.initialize(); !started) return failedWith(started.error().errorDescription());
            // With no settings no account is registered, and the chain still runs to its end.
            if (auto* settings = face.settings())
                for (const SIPAccount& stored : settings->accounts()) {
                    if (!stored.enabled) continue;
                    // The first account that fails ends the restart: the accounts after it are not
                    // tried and the lamps are not subscribed anew.
                    if (const auto registered = face.registerAccount(stored); !registered)
                        return failedWith(registered.error().errorDescription());
                }
            wait = face.scheduler->after(2000ms, [this, alive, done] {
                if (auto token = alive.lock(); !token || !token->load()) return;
                setPause(false);
                // The engine is a new one here, so the lamps are subscribed anew, where the
                // ordinary recovery only reads them again.
                face.resubscribeLamps();
                tvplog::line(QStringLiteral("[SIP] Full reinitialization complete"));
                if (done) done();
            });
        });
    });
}
