// PJSIPManager: the pause for sleep or network loss, the recovery after it (new transports,
// forced re-INVITEs, re-registration, lamps again), and the full re-initialisation when the
// engine no longer runs. Every wait is a step on the scheduler; the main thread never sleeps.
#include "pjsipmanager.hpp"

#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QPointer>

// Calls and engine accounts are left alone; just the lamps go. The flags are raised before the
// lamps are dropped and stay up until handleNetworkRecovery or reinitializeEngine lowers them.
void PJSIPManager::pauseForNetworkLoss() {
    blfPaused = true;
    isPausedForNetwork = true;
    pjsip_bridge_unsubscribe_all_blf();
    blfSubscriptions.clear();
    setBlfStatuses({});
    tvplog::line(QStringLiteral(" [SIP] All operations paused + BLF buddies removed (sleep/network loss)"));
}

void PJSIPManager::handleNetworkRecovery(std::function<void()> finished) {
    // An empty callback becomes a no-op, so the later steps can call finished() without testing
    // it.
    if (!finished) finished = [] {};
    if (!blfPaused && !isPausedForNetwork)
        tvplog::line(QStringLiteral(" [SIP] handleNetworkRecovery called but not paused, running anyway"));
    // Without an initialised engine there is nothing to recover, but the pause still ends and the
    // caller still hears back, here before the method returns.
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] handleNetworkRecovery: not initialized"));
        isPausedForNetwork = false;
        blfPaused = false;
        finished();
        return;
    }
    tvplog::line(QStringLiteral("[SIP] Starting network recovery..."));
    // An engine that stopped running cannot be refreshed in place. The reinit path lowers the
    // pause flags itself, so they are left up here.
    if (pjsip_bridge_is_running() != 1) {
        tvplog::line(QStringLiteral("[SIP] PJSIP not in running state, attempting reinit..."));
        reinitializeEngine(std::move(finished));
        return;
    }
    // The result picks just the log line; the hold and resume, the re-registration and the lamps
    // follow in both cases.
    if (pjsip_bridge_handle_ip_change() == 0)
        tvplog::line(QStringLiteral("[SIP] handle_ip_change OK — transports restarted, re-INVITEs queued by PJSIP"));
    else
        tvplog::line(QStringLiteral(" [SIP] handle_ip_change failed — falling back to plain re-register + forced hold/resume"));
    // The engine indexes are copied because the steps below spread over several scheduler waits,
    // during which callIdMap can change.
    std::vector<int> calls;
    for (const auto& [index, id] : callIdMap) calls.push_back(index);
    if (!calls.empty())
        tvplog::line(QStringLiteral("[SIP] Forcing re-INVITE on %1 active call(s) via hold+resume").arg(calls.size()));
    // The steps hold a QPointer, not this: it turns null when the manager is destroyed, and the
    // chain then ends without calling finished.
    QPointer<PJSIPManager> self(this);
    forceReinvites(std::move(calls), 0, [self, finished] {
        if (!self) return;
        self->reregisterAccounts();
        self->awaitRegistration(0, [self, finished] {
            if (!self) return;
            // Both flags go down before the lamps are subscribed again, and after the wait for
            // registration has ended.
            self->isPausedForNetwork = false;
            self->blfPaused = false;
            self->resubscribeAfterRecovery(finished);
        });
    });
}

// Works through the calls one at a time by scheduling itself with next + 1. With calls {0, 2}:
// hold 0, gap, resume 0, hold 2, gap, resume 2, then(). An empty list runs then() at once, inside
// the caller.
void PJSIPManager::forceReinvites(std::vector<int> calls, std::size_t next, std::function<void()> then) {
    if (next >= calls.size()) {
        then();
        return;
    }
    // The index is read before calls is moved into the step below; afterwards the vector can no
    // longer be relied on.
    const int index = calls[next];
    pjsip_bridge_hold_call(index);
    QPointer<PJSIPManager> self(this);
    recoveryStep = environment.scheduler->after(recoveryReinviteGap, [self, calls = std::move(calls), next, index, then = std::move(then)] {
        if (!self) return;
        pjsip_bridge_resume_call(index);
        tvplog::line(QStringLiteral("[SIP] Re-INVITE forced on call id=%1").arg(index));
        self->forceReinvites(calls, next + 1, then);
    });
}

// Refreshes the accounts the engine still holds and adds the others again from the settings, if
// they are still configured and enabled.
void PJSIPManager::reregisterAccounts() {
    // Statuses go back to progress first. An ok left from before the loss would otherwise let
    // awaitRegistration go ahead at its first look.
    for (const auto& [key, index] : accounts)
        if (const QUuid id(key); !id.isNull())
            setAccountStatus(id, AccountStatus{id, RegistrationState::progress, std::nullopt, std::nullopt});
    // The loop runs over a copy because erase and registerAccount change accounts while it is
    // going.
    const auto held = accounts;
    for (const auto& [key, index] : held) {
        if (pjsip_bridge_is_account_valid(index) == 1) {
            pjsip_bridge_refresh_registration(index);
            tvplog::line(QStringLiteral("[SIP] Re-registering account %1").arg(index));
            continue;
        }
        tvplog::line(QStringLiteral(" [SIP] Account %1 is invalid, will re-add").arg(index));
        // Erased before registerAccount, which would otherwise find the old entry and ask the
        // engine to remove an account it has just called invalid.
        accounts.erase(key);
        const QUuid id(key);
        if (id.isNull() || !settings) continue;
        for (const auto& a : settings->accounts())
            if (a.id == id && a.enabled) {
                (void)registerAccount(a);
                break;
            }
    }
}

// One registered account is enough to go on. The state is checked before each wait, so a limit of
// 3 would mean four checks and three waits; after that then() runs anyway.
void PJSIPManager::awaitRegistration(int waits, std::function<void()> then) {
    for (const auto& status : accountStatuses())
        if (status.state == RegistrationState::ok) {
            tvplog::line(QStringLiteral("[SIP] Registration confirmed — proceeding with BLF re-subscribe"));
            then();
            return;
        }
    if (waits >= recoveryRegistrationPolls) {
        tvplog::line(QStringLiteral("\uFE0F [SIP] Registration not confirmed within 12s — deferring BLF (C gate retries once registered)"));
        then();
        return;
    }
    QPointer<PJSIPManager> self(this);
    recoveryStep = environment.scheduler->after(recoveryRegistrationPoll, [self, waits, then = std::move(then)] {
        if (self) self->awaitRegistration(waits + 1, then);
    });
}

// Last step of the recovery. With no lamps configured it finishes at once; otherwise finished runs
// after the refresh one second later, not after the subscribe.
void PJSIPManager::resubscribeAfterRecovery(std::function<void()> finished) {
    const QList<BLFEntry> entries = settings ? settings->blfEntries() : QList<BLFEntry>();
    if (entries.isEmpty()) {
        tvplog::line(QStringLiteral("[SIP] Network recovery complete"));
        finished();
        return;
    }
    tvplog::line(QStringLiteral("[SIP] Re-subscribing BLF (%1 of %1 entries)").arg(entries.size()));
    subscribeBLF(entries);
    QPointer<PJSIPManager> self(this);
    recoveryStep = environment.scheduler->after(std::chrono::seconds(1), [self, finished = std::move(finished)] {
        if (!self) return;
        self->refreshBLF();
        tvplog::line(QStringLiteral("[SIP] Network recovery complete"));
        finished();
    });
}

// Drops what refers to the old engine, shuts it down, then starts and fills a new one in two
// delayed steps. The finished callback runs on success and on failure alike, so it tells the
// caller that the attempt is over, not how it went.
void PJSIPManager::reinitializeEngine(std::function<void()> finished) {
    tvplog::line(QStringLiteral("[SIP] Full PJSIP reinitialization..."));
    // Old indexes mean nothing to the new engine. Were they kept, registerAccount would find them
    // and remove accounts by those numbers.
    accounts.clear();
    callIdMap.clear();
    blfSubscriptions.clear();
    setBlfStatuses({});
    setActiveCalls({});
    setCurrentCall(std::nullopt);
    setIncomingCall(std::nullopt);
    stopCallTimer();
    pjsip_bridge_shutdown();
    setIsInitialized(false);
    QPointer<PJSIPManager> self(this);
    const auto fail = [self, finished](const SIPError& error) {
        if (!self) return;
        tvplog::line(QStringLiteral("[SIP] Reinitialization failed: ") + error.errorDescription());
        self->isPausedForNetwork = false;
        self->blfPaused = false;
        finished();
    };
    // The restart waits for reinitRestartDelay after the shutdown instead of following it
    // directly.
    recoveryStep = environment.scheduler->after(reinitRestartDelay, [self, finished, fail] {
        if (!self) return;
        if (const auto started = self->initialize(); !started) return fail(started.error());
        if (self->settings)
            for (const auto& a : self->settings->accounts())
                if (a.enabled)
                    if (const auto added = self->registerAccount(a); !added) return fail(added.error());
        // Lamps come after a second wait, once the accounts have been handed over, and the pause
        // flags are lowered just before.
        self->recoveryStep = self->environment.scheduler->after(reinitSettleDelay, [self, finished] {
            if (!self) return;
            self->isPausedForNetwork = false;
            self->blfPaused = false;
            self->subscribeBLF(self->settings ? self->settings->blfEntries() : QList<BLFEntry>());
            tvplog::line(QStringLiteral("[SIP] Full reinitialization complete"));
            finished();
        });
    });
}
