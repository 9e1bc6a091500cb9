// How provisioned state leaves the computer: the user's disconnect of one extension or all,
// the administrator's revocation of one session, the local removal every path shares, the full
// removal, the factory wipe, and the alert and relaunch that follow it.
#include "provisioning/provisioningmanager.hpp"

#include "provisioning/pendingcode.hpp"

#include "calls/commandhooks.hpp"
#include "calls/ringtones.hpp"
#include "calls/sipmanager.hpp"
#include "pbx/labelmapping.hpp"
#include "settings/log.hpp"
#include "settings/store/files.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>

#include <unistd.h>

namespace {
using tvplog::log;

// The pending link token the application's link intake keeps (PendingProvisionToken).
QString pendingTokenPath() { return appfiles::applicationFolder() + QStringLiteral("/pending_provision.token"); }
}  // namespace

// ---- The user's disconnects

void ProvisioningManager::deprovision(const QString& sipExtension, const QString& reason, std::function<void()> done) {
    // The session is copied out before anything is sent, so the request can use its token whatever
    // happens to the stored config. An extension with no stored session still reports done, which
    // lets deprovisionAll step past it.
    const std::optional<ProvisionedSession> session = storedSession(sipExtension);
    if (!session) {
        if (done) done();
        return;
    }
    // The answer may arrive after the manager is gone. The guard then skips the local removal, but
    // done still runs.
    QPointer<ProvisioningManager> self(this);
    // Shared by both services below. Neither looks at the reply, so the local removal goes ahead
    // even when the service refuses or can't be reached, and an offline user can still disconnect.
    const auto finish = [self, sipExtension, done] {
        if (self) self->deprovisionSessionLocally(sipExtension);
        if (done) done();
    };
    if (session->talvanePbx) {
        talvanePbxCall(*session, QStringLiteral("POST"), QStringLiteral("/session/deprovision"),
                       QJsonObject{{QStringLiteral("reason"), reason}}, [finish](std::optional<TalvanePbxReply>) { finish(); });
        return;
    }
    const QVariantMap body{{QStringLiteral("machine_id"), machineId()},
                           {QStringLiteral("session_token"), session->sessionToken.toString()},
                           {QStringLiteral("reason"), reason}};
    apiRequest(QStringLiteral("/deprovision"), body, [finish](ApiResult) { finish(); });
}

// Disconnects one extension after another: each step starts the next from its done callback, so no
// two removals from this chain overlap. A failed request doesn't stop the chain, because
// deprovision calls done either way.
void ProvisioningManager::deprovisionAll(const QString& reason, std::function<void()> done) {
    if (!currentConfig_ || currentConfig_->sessions.isEmpty()) {
        if (done) done();
        return;
    }
    // The names are copied first because each finished removal shrinks the session list. Walking
    // the live list by index would skip entries: after removing 0 of three, index 1 would be the
    // former third.
    QStringList extensions;
    for (const ProvisionedSession& s : currentConfig_->sessions) extensions.push_back(s.sipExtension);
    QPointer<ProvisioningManager> self(this);
    // Kept alive by the removal under way, never by itself (see attemptStatusRecovery).
    auto step = std::make_shared<std::function<void(int)>>();
    *step = [self, extensions, reason, weak = std::weak_ptr(step), done = std::move(done)](int index) {
        // Ends the chain after the last extension, or early when the manager is gone; done is
        // called in both cases. With two extensions the steps run for index 0 and 1, and index 2
        // reports done.
        if (!self || index >= extensions.size()) {
            if (done) done();
            return;
        }
        // The lock succeeds because whoever is calling this step holds a strong reference. The
        // callback takes that reference over until the removal finishes. Capturing the strong
        // pointer in the function itself would form a cycle that never frees.
        self->deprovision(extensions.at(index), reason, [step = weak.lock(), index] { (*step)(index + 1); });
    };
    (*step)(0);
}

// ---- Local removal

void ProvisioningManager::resetAgentModeIfNeeded() {
    // Only agent mode is undone. Any other connection mode is left as it stands and nothing is
    // saved.
    SettingsManager* settings = settingsManager_.data();
    if (!settings || settings->pbxConnectionMode() != PBXConnectionMode::agent) return;
    settings->setPbxConnectionMode(PBXConnectionMode::disabled);
    settings->saveSettings();
    log(QStringLiteral("[Prov] Reset PBX connection mode to disabled"));
}

// Cancels each timer before dropping it and leaves both pointers null, so a second call does
// nothing. The last single removal and the full removal both use it.
void ProvisioningManager::stopTimers() {
    if (heartbeatTimer_) heartbeatTimer_->cancel();
    heartbeatTimer_.reset();
    if (sessionRecoveryTimer_) sessionRecoveryTimer_->cancel();
    sessionRecoveryTimer_.reset();
}

// Removes one extension without contacting the service. While other sessions remain, the timers,
// the socket and the stored entry are kept; removing the last one takes all of them down, as the
// full removal does.
void ProvisioningManager::deprovisionSessionLocally(const QString& sipExtension) {
    if (!currentConfig_) return;
    // The account goes first, while the session that names it is still in the config. The edit
    // below works on a copy, which replaces the current config only through publishConfig.
    if (const std::optional<ProvisionedSession> first = storedSession(sipExtension)) removeProvisionedAccount(*first);
    ProvisioningConfig config = *currentConfig_;
    config.sessions.removeIf([&](const ProvisionedSession& s) { return s.sipExtension == sipExtension; });
    if (!config.sessions.isEmpty()) {
        // Both values are read before the config is moved into publishConfig. Remaining sessions
        // may all be inactive, in which case the phone counts as not provisioned although its
        // sessions stay stored.
        const bool anyActive = std::any_of(config.sessions.begin(), config.sessions.end(),
                                           [](const ProvisionedSession& s) { return s.isActive; });
        const qsizetype remaining = config.sessions.size();
        publishConfig(std::move(config));
        setProvisioned(anyActive);
        saveToStorage();
        log(QStringLiteral("[Prov] Removed ext. ") + sipExtension + QStringLiteral(" (") + QString::number(remaining) +
            QStringLiteral(" remaining)"));
        return;
    }
    publishConfig(std::nullopt);
    setProvisioned(false);
    stopTimers();
    disconnectWebSocket();
    // With no session left, the stored entry is deleted rather than saved empty, so the next
    // launch finds nothing to load.
    secure_->deleteData(storageKey);
    resetAgentModeIfNeeded();
    log(QStringLiteral("[Prov] All sessions removed — fully deprovisioned"));
}

// Returns true only when one session was removed and others were there to keep. False means
// nothing was changed: the token was missing or unknown, or fewer than two sessions exist, so the
// caller has to handle the revocation another way.
bool ProvisioningManager::revokeSingleSession(const std::optional<SecretText>& sessionToken, const QString& reason) {
    if (hooks_.revokeSingleSession) return hooks_.revokeSingleSession(sessionToken.value_or(SecretText()), reason);
    if (!sessionToken || sessionToken->isEmpty() || !currentConfig_ || currentConfig_->sessions.size() < 2) return false;
    const auto& sessions = currentConfig_->sessions;
    const auto found = std::find_if(sessions.begin(), sessions.end(),
                                    [&](const ProvisionedSession& s) { return s.sessionToken == *sessionToken; });
    if (found == sessions.end()) return false;
    // Copied because found points into the current config, which the local removal replaces.
    const QString extension = found->sipExtension;
    log(QStringLiteral("[Prov] Admin revoked ext. ") + extension + QStringLiteral(" only (reason=") + reason +
        QStringLiteral(") — ") + QString::number(sessions.size() - 1) + QStringLiteral(" other session(s) stay"));
    // The order matters: the socket is connected again only after the revoked session has left the
    // config and the boards are discarded, so the reconnect starts from the reduced session list.
    deprovisionSessionLocally(extension);
    discardSmcBoards();
    connectWebSocket();
    return true;
}

// Drops every session at once without telling the service. An installed hook replaces the whole
// method, wipe included. showBanner only sets the reprovision banner; nuclear adds the wipe of
// state that provisioning did not create.
void ProvisioningManager::deprovisionAllLocally(const QString& reason, bool showBanner, bool nuclear) {
    if (hooks_.deprovisionAllLocally) return hooks_.deprovisionAllLocally(reason, showBanner, nuclear);
    log(QStringLiteral("[Prov] Deprovision all locally (reason=") + reason + QStringLiteral(", nuclear=") +
        (nuclear ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(")"));
    // Must come before the config is published as empty, since the sessions are the only record of
    // which accounts provisioning owns.
    if (currentConfig_)
        for (const ProvisionedSession& s : currentConfig_->sessions) removeProvisionedAccount(s);
    stopTimers();
    disconnectWebSocket();
    publishConfig(std::nullopt);
    setProvisioned(false);
    setShowReprovisionBanner(showBanner);
    secure_->deleteData(storageKey);
    resetSmcBoardState();
    resetAgentModeIfNeeded();
    // Runs last, once the timers and the socket are stopped and the session accounts are already
    // gone.
    if (nuclear) nuclearWipeAdditionalState();
}

// Deletes the SIP account a session created, looking it up by stored id first and by name second.
// An account the user had made and the session merely reused is kept.
void ProvisioningManager::removeProvisionedAccount(const ProvisionedSession& session) {
    SettingsManager* settings = settingsManager_.data();
    if (!settings) return;
    const QString& extension = session.sipExtension;
    if (!session.ownsProvisionedAccount) {
        log(QStringLiteral("[Prov] Keeping reused manual SIP account for ext. ") + extension);
        return;
    }
    // Unregisters before deleting, while the account's details are still at hand for the SIP
    // manager.
    const auto remove = [&](const SIPAccount& account) {
        if (sipManager_) sipManager_->unregisterAccount(account);
        settings->deleteAccount(account);
    };
    if (session.provisionedAccountId)
        for (const SIPAccount& a : settings->accounts())
            if (a.id == *session.provisionedAccountId) {
                // Copied because deleting changes the account list this element belongs to. The
                // return that follows ends the loop before it could step through the changed list.
                const SIPAccount account = a;
                remove(account);
                log(QStringLiteral("[Prov] Removed SIP account for ext. ") + extension);
                return;
            }
    // Reached when the session holds no id or no account has that id any more. Extension 204 is
    // then looked up as "Provisioned (204)", so this text must match the name given when the
    // account was created.
    const QString name = QStringLiteral("Provisioned (") + extension + QStringLiteral(")");
    for (const SIPAccount& a : settings->accounts())
        if (a.name == name) {
            const SIPAccount account = a;
            remove(account);
            log(QStringLiteral("[Prov] Removed SIP account by name for ext. ") + extension);
            return;
        }
}

// ---- The factory wipe

void ProvisioningManager::nuclearWipeAdditionalState() {
    log(QStringLiteral("[Prov] Nuclear wipe — clearing all external-communication state"));
    SettingsManager* settings = settingsManager_.data();
    if (settings) {
        // Covers every account, including the manual ones removeProvisionedAccount keeps. The copy
        // outlives setAccounts, so the log can still give the count.
        const QList<SIPAccount> accounts = settings->accounts();
        for (const SIPAccount& a : accounts)
            if (sipManager_) sipManager_->unregisterAccount(a);
        settings->setAccounts({});
        settings->saveAccounts();
        log(QStringLiteral("[Prov] Nuclear: removed ") + QString::number(accounts.size()) + QStringLiteral(" SIP account(s)"));
        const qsizetype integrations = settings->integrations().size();
        settings->setIntegrations({});
        settings->saveIntegrations();
        log(QStringLiteral("[Prov] Nuclear: removed ") + QString::number(integrations) + QStringLiteral(" integration(s)"));
        settings->setAmiSettings(AMISettings{});
        settings->setDialRules({});
        settings->setFeatureCodes(FeatureCodes{});
        settings->setBlfEntries({});
        settings->saveSettings();
        settings->saveBLFEntries();
        log(QStringLiteral("[Prov] Nuclear: cleared AMI, dial rules, feature codes, BLF"));
    }
    // From here on the wipe reaches state kept outside the settings manager, so it runs even when
    // there is no settings manager.
    CommandHookManager& hooks = CommandHookManager::shared();
    hooks.setSettings(CommandHookSettings{});
    hooks.saveSettings();
    log(QStringLiteral("[Prov] Nuclear: cleared command hooks"));
    LabelMappingManager& labels = LabelMappingManager::shared();
    labels.ivrLabels().clear();
    labels.queueLabels().clear();
    labels.didLabels().clear();
    labels.saveMappings();
    log(QStringLiteral("[Prov] Nuclear: cleared label mappings"));
    call(hooks_.clearRemotePhonebook, "Remote phonebook");
    log(QStringLiteral("[Prov] Nuclear: cleared remote phonebook config"));
    if (settings) {
        settings->setMesvaniSettings(MesvaniSettings{});
        settings->saveMesvaniSettings();
        // The messaging side is handed the blank settings after they are saved, so it stops using
        // the old ones without waiting for the restart.
        if (hooks_.configureMessaging) hooks_.configureMessaging(settings->mesvaniSettings());
        log(QStringLiteral("[Prov] Nuclear: cleared Mesvani messaging"));
    }
    call(hooks_.resetAdminPolicy, "Administrator policy");
    call(hooks_.resetBranding, "Company branding");
    // The links and codes not yet redeemed would provision the computer again at the next launch.
    appfiles::removeFile(pendingTokenPath());
    PendingProvisionCode::remove();
    if (settings) settings->resetAllSettings();
    // The ringtone choice and volume are kept by their own manager, so they are set back and saved
    // separately.
    RingtoneManager& ringtones = RingtoneManager::shared();
    ringtones.setSelectedRingtone(RingtoneType::system);
    ringtones.setVolume(0.8f);
    ringtones.saveSettings();
    log(QStringLiteral("[Prov] Nuclear: every setting reset to its default"));
}

// Tests only for sessions and SIP accounts; a single manual account is enough for false. Without a
// settings manager the accounts can't be read and count as none.
bool ProvisioningManager::isMachineClean() const {
    if (currentConfig_ && !currentConfig_->sessions.isEmpty()) return false;
    if (!settingsManager_) return true;
    return settingsManager_->accounts().isEmpty();
}

void ProvisioningManager::presentNuclearWipeAlertAndRestart() {
    if (hooks_.presentNuclearWipeAlertAndRestart) return hooks_.presentNuclearWipeAlertAndRestart();
    QPointer<ProvisioningManager> self(this);
    const auto relaunchNow = [self] {
        if (self) self->relaunch();
    };
    const QString title = QStringLiteral("Access revoked");
    const QString text = QStringLiteral("Your administrator has revoked access for this device. All provisioning data, SIP accounts, ") +
                         QStringLiteral("integrations and PBX settings have been removed. The app will now restart.");
    // The restart waits for the alert's callback so the user can read why access ended. With no
    // alert hook it happens at once.
    if (hooks_.showAlert)
        hooks_.showAlert(title, text, relaunchNow);
    else
        relaunchNow();
}

void ProvisioningManager::relaunch() {
    const QString program =
        endpoints_.relaunchProgram.isEmpty() ? QCoreApplication::applicationFilePath() : endpoints_.relaunchProgram;
    // Started directly: the new launch waits for this process to end before it takes the
    // single-instance lock.
    const QStringList arguments{QStringLiteral("--relaunch-after"), QString::number(::getpid())};
    qint64 pid = 0;
    // The new process is started before this one quits. If it can't start, the method returns
    // without quitting, so the user keeps a running app and is asked to restart it by hand.
    if (!QProcess::startDetached(program, arguments, QString(), &pid)) {
        log(QStringLiteral("[App] Could not start the relaunch helper: ") + program);
        if (hooks_.showAlert)
            hooks_.showAlert(QStringLiteral("Talvane Phone could not restart itself"),
                             QStringLiteral("Quit Talvane Phone and open it again to finish the change."), [] {});
        return;
    }
    log(QStringLiteral("[App] Relaunching ") + program);
    if (hooks_.quitApplication)
        hooks_.quitApplication();
    else
        QCoreApplication::quit();
}
