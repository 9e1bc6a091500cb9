/*
 * Shows and switches the source of PBX events, and reports the agent relay's state from the
 * provisioning service. Unlike a page with a working copy, it reads the mode from the store each
 * time. setMode() only writes to the store; the store's change signal, connected in
 * servicesReady(), then leads to handleModeChange(), which starts or stops the services. Changes
 * made elsewhere take the same path.
 */
#include "settings-window/pbxpagemodel.hpp"

#include "pbx/amimanager.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QTimer>

PBXPageModel::PBXPageModel(QObject* parent) : PageModel(parent) {}

AMIManager* PBXPageModel::ami() const { return ami_.data(); }
void PBXPageModel::setAmi(AMIManager* ami) {
    ami_ = ami;
    emit changed();
}
QObject* PBXPageModel::amiObject() const { return ami(); }
void PBXPageModel::setAmiObject(QObject* o) { setAmi(qobject_cast<AMIManager*>(o)); }

ProvisioningManager* PBXPageModel::provisioning() const { return provisioning_.data(); }
void PBXPageModel::setProvisioning(ProvisioningManager* provisioning) {
    // Dropping the old connections first also keeps signals from being doubled when the same
    // object is set again.
    if (provisioning_) disconnect(provisioning_, nullptr, this, nullptr);
    provisioning_ = provisioning;
    if (provisioning_) {
        connect(provisioning_, &ProvisioningManager::isProvisionedChanged, this, &PBXPageModel::changed);
        connect(provisioning_, &ProvisioningManager::wsStatusChanged, this, &PBXPageModel::changed);
        connect(provisioning_, &ProvisioningManager::currentConfigChanged, this, &PBXPageModel::changed);
    }
    emit changed();
}
QObject* PBXPageModel::provisioningObject() const { return provisioning_; }
void PBXPageModel::setProvisioningObject(QObject* o) { setProvisioning(qobject_cast<ProvisioningManager*>(o)); }

void PBXPageModel::servicesReady() {
    // Also runs when the SIP manager changes, so the previous connection goes first; two of them
    // would apply each mode change twice.
    disconnect(modeConnection_);
    if (!settings()) return;
    // Whoever changes the stored mode while the page is shown, the services follow it.
    modeConnection_ = connect(settings(), &SettingsManager::pbxConnectionModeChanged, this, [this] {
        handleModeChange(settings()->pbxConnectionMode());
        emit changed();
    });
    emit changed();
}

int PBXPageModel::mode() const { return settings() ? static_cast<int>(settings()->pbxConnectionMode()) : 0; }

void PBXPageModel::setMode(int mode) {
    // Only 0 to 2 are cast to the enum, matching the three entries of modeLabels().
    if (!settings() || mode < 0 || mode > 2) return;
    settings()->setPbxConnectionMode(static_cast<PBXConnectionMode>(mode));
}

QStringList PBXPageModel::modeLabels() const {
    return {QStringLiteral("Disabled"), QStringLiteral("AMI Direct"), QStringLiteral("Agent")};
}

QString PBXPageModel::modeExplanation() const {
    switch (static_cast<PBXConnectionMode>(mode())) {
    case PBXConnectionMode::ami: return QStringLiteral("Direct TCP connection to Asterisk Manager Interface.");
    case PBXConnectionMode::agent: return QStringLiteral("Real-time events via Kestavon WebSocket relay.");
    case PBXConnectionMode::disabled: break;
    }
    return QStringLiteral("No PBX event source is active.");
}

void PBXPageModel::handleModeChange(PBXConnectionMode mode) {
    SettingsManager* store = settings();
    if (!store) return;
    // The work below is deferred to the event loop, and either object may be destroyed before it
    // runs. The guarded pointers turn null in that case, and using the page as context drops the
    // call if the page itself is gone.
    QPointer<AMIManager> client(ami());
    QPointer<SettingsManager> storeRef(store);
    if (mode == PBXConnectionMode::ami) {
        store->saveSettings();
        const AMISettings ami = store->amiSettings();
        // Choosing AMI never turns AMI on by itself.
        if (ami.enabled && !ami.host.isEmpty())
            QTimer::singleShot(0, this, [client, storeRef] {
                // The settings are read again when the call runs, so it connects with what is
                // stored by then.
                if (client && storeRef) client->connectTo(storeRef->amiSettings());
            });
        return;
    }
    // From here on the mode is disabled or agent, and both leave AMI.
    if (client && client->isConnected())
        QTimer::singleShot(0, this, [client] {
            if (client) client->disconnect();
        });
    AMISettings ami = store->amiSettings();
    // The flag is cleared before saving, so the mode and the flag are written together. Returning
    // to AMI mode later finds it false and does not connect until AMI is enabled again.
    ami.enabled = false;
    store->setAmiSettings(ami);
    store->saveSettings();
    if (mode != PBXConnectionMode::agent) return;
    ProvisioningManager* relay = provisioning();
    // The relay is opened only from the disconnected state, so a link that is connecting,
    // connected or reconnecting is left alone.
    if (!relay || !relay->isProvisioned() || relay->wsStatus() != ProvisioningWSStatus::disconnected) return;
    // The hook may be empty, and calling an empty one would fail, so that case is only logged.
    if (relay->hooks().connectWebSocket)
        relay->hooks().connectWebSocket();
    else
        tvplog::line(QStringLiteral("[UI] The agent relay cannot be opened yet: no relay connection in this launch"));
}

bool PBXPageModel::isProvisioned() const { return provisioning() && provisioning()->isProvisioned(); }

QString PBXPageModel::wsStatusText() const {
    // Without a provisioning service the status reads as disconnected, here and in
    // wsStatusColor(). A new status needs a case in both, or it would show as "Disconnected" in
    // red.
    switch (provisioning() ? provisioning()->wsStatus() : ProvisioningWSStatus::disconnected) {
    case ProvisioningWSStatus::connecting: return QStringLiteral("Connecting...");
    case ProvisioningWSStatus::connected: return QStringLiteral("Connected");
    case ProvisioningWSStatus::reconnecting: return QStringLiteral("Reconnecting...");
    case ProvisioningWSStatus::disconnected: break;
    }
    return QStringLiteral("Disconnected");
}

QString PBXPageModel::wsStatusColor() const {
    switch (provisioning() ? provisioning()->wsStatus() : ProvisioningWSStatus::disconnected) {
    case ProvisioningWSStatus::connecting: return QStringLiteral("blue");
    case ProvisioningWSStatus::connected: return QStringLiteral("green");
    case ProvisioningWSStatus::reconnecting: return QStringLiteral("orange");
    case ProvisioningWSStatus::disconnected: break;
    }
    return QStringLiteral("red");
}

// The readers below check this before dereferencing the optional configuration, and return an
// empty string without one.
bool PBXPageModel::hasConfig() const { return provisioning() && provisioning()->currentConfig().has_value(); }

QString PBXPageModel::extensions() const {
    if (!hasConfig()) return {};
    QStringList out;
    // Only active sessions are listed, as in sessionsText(), so the two agree: two sessions give
    // "101, 102" and "2 active", none give an empty string and "0 active".
    for (const ProvisionedSession& s : ProvisioningManager::activeSessions(*provisioning()->currentConfig())) out << s.sipExtension;
    return out.join(QStringLiteral(", "));
}

bool PBXPageModel::hasServerName() const { return hasConfig() && provisioning()->currentConfig()->serverName.has_value(); }
// An absent name and an empty one both come back as an empty string; hasServerName() tells them
// apart.
QString PBXPageModel::serverName() const { return hasServerName() ? *provisioning()->currentConfig()->serverName : QString(); }

QString PBXPageModel::sessionsText() const {
    if (!hasConfig()) return {};
    return QString::number(ProvisioningManager::activeSessions(*provisioning()->currentConfig()).size()) + QStringLiteral(" active");
}

QString PBXPageModel::wsUrl() const { return hasConfig() ? provisioning()->currentConfig()->wsUrl : QString(); }

#include "moc_pbxpagemodel.cpp"
