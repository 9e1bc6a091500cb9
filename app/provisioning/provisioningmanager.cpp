#include "provisioning/provisioningmanager.hpp"

#include "calls/sipmanager.hpp"
#include "settings/log.hpp"
#include "settings/models/integration.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QSysInfo>
#include <QThread>
#include <QUrl>

namespace {
using tvplog::log;

// This build's services. The relay's domains: the relay host itself and hosts under these.
constexpr const char* kServerBase = "https://provisioning.talvane.com";
constexpr const char* kRedemptionBase = "https://api.talvane.com";
constexpr const char* kRelayHost = "relay.talvane.com";
constexpr const char* kPortalBase = "https://portal.talvane.com";
constexpr const char* kRelaySuffixes[] = {".talvane.com", ".talvane.net", ".talvane.io"};
}  // namespace

ProvisioningManager::Endpoints ProvisioningManager::defaultEndpoints() {
    Endpoints e;
    e.serverBaseURL = QString::fromLatin1(kServerBase);
    e.redemptionBaseURL = QString::fromLatin1(kRedemptionBase);
    e.relayHost = QString::fromLatin1(kRelayHost);
    e.portalBaseURL = QString::fromLatin1(kPortalBase);
    for (const char* suffix : kRelaySuffixes) e.trustedRelaySuffixes.push_back(QString::fromLatin1(suffix));
    return e;
}

namespace {
std::optional<ProvisioningManager::Endpoints>& launchEndpoints() {
    static std::optional<ProvisioningManager::Endpoints> endpoints;
    return endpoints;
}
}  // namespace

void ProvisioningManager::setLaunchEndpoints(Endpoints endpoints) { launchEndpoints() = std::move(endpoints); }

ProvisioningManager& ProvisioningManager::shared() {
    static ProvisioningManager* instance = [] {
        auto* manager = new ProvisioningManager(launchEndpoints().value_or(defaultEndpoints()));
        if (auto* app = QCoreApplication::instance(); app && QThread::currentThread() != app->thread())
            manager->moveToThread(app->thread());
        return manager;
    }();
    return *instance;
}

ProvisioningManager::ProvisioningManager(Endpoints endpoints, KeychainManager* secureStore, QObject* parent)
    : QObject(parent), endpoints_(std::move(endpoints)), secure_(secureStore ? secureStore : &KeychainManager::shared()),
      network_(new QNetworkAccessManager(this)) {
    initRelaySocket();
    // The key of a keyring that answers later: the stored sessions are read once it is in, and
    // a start-up that found them waiting runs then.
    connect(secure_, &KeychainManager::keyReturned, this, [this] {
        if (!configWaitsForKey_ || currentConfig_) return;
        loadFromStorage();
        if (!currentConfig_ || !startupWaitsForKey_) return;
        startupWaitsForKey_ = false;
        startupCheck();
    });
    loadFromStorage();
}

ProvisioningManager::~ProvisioningManager() {
    // The timers run on a scheduler that may outlive this manager.
    if (heartbeatTimer_) heartbeatTimer_->cancel();
    if (sessionRecoveryTimer_) sessionRecoveryTimer_->cancel();
}

void ProvisioningManager::setSettingsManager(SettingsManager* settings) { settingsManager_ = settings; }

void ProvisioningManager::setSipManager(SIPManager* sip) { sipManager_ = sip; }

QDateTime ProvisioningManager::now() const {
    return endpoints_.now ? endpoints_.now() : QDateTime::currentDateTimeUtc();
}

QSslConfiguration ProvisioningManager::tls() const {
    return endpoints_.tls ? *endpoints_.tls : QSslConfiguration::defaultConfiguration();
}

QString ProvisioningManager::machineId() const {
    if (!endpoints_.machineId.isEmpty()) return endpoints_.machineId;
    // The system's own identifier, never sent as it stands: a hash of it under this product's name.
    static const QString id = [] {
        QByteArray seed = QSysInfo::machineUniqueId();
        if (seed.isEmpty()) seed = QSysInfo::machineHostName().toUtf8();
        return QString::fromLatin1(
            QCryptographicHash::hash("TalvanePhone machine " + seed, QCryptographicHash::Sha256).toHex());
    }();
    return id;
}

QString ProvisioningManager::machineName() const {
    if (!endpoints_.machineName.isEmpty()) return endpoints_.machineName;
    return QSysInfo::machineHostName();
}

QString ProvisioningManager::appVersion() const {
    if (!endpoints_.appVersion.isEmpty()) return endpoints_.appVersion;
    const QString v = QCoreApplication::applicationVersion();
    return v.isEmpty() ? QStringLiteral("1.0.0") : v;
}

void ProvisioningManager::call(const std::function<void()>& hook, const char* what) const {
    if (hook)
        hook();
    else
        log(QStringLiteral("[Prov] ") + QLatin1String(what) + QStringLiteral(" is not part of this build — skipped"));
}

// ---- Published state

void ProvisioningManager::setProvisioned(bool provisioned) {
    if (isProvisioned_ == provisioned) return;
    isProvisioned_ = provisioned;
    emit isProvisionedChanged();
}

void ProvisioningManager::publishConfig(std::optional<ProvisioningConfig> config) {
    currentConfig_ = std::move(config);
    emit currentConfigChanged();
}

void ProvisioningManager::setWsStatus(ProvisioningWSStatus status) {
    if (wsStatus_ == status) return;
    wsStatus_ = status;
    emit wsStatusChanged();
}

void ProvisioningManager::setAgentOnline(bool online) {
    if (agentOnline_ == online) return;
    agentOnline_ = online;
    emit agentOnlineChanged();
}

void ProvisioningManager::setShowReprovisionBanner(bool show) {
    if (showReprovisionBanner_ == show) return;
    showReprovisionBanner_ = show;
    emit showReprovisionBannerChanged();
}

void ProvisioningManager::setNetworkSettingsChangedRestartRequired(bool required) {
    if (restartRequired_ == required) return;
    restartRequired_ = required;
    emit networkSettingsChangedRestartRequiredChanged();
}

void ProvisioningManager::setClosedSessionNotice(std::optional<QString> notice) {
    if (closedSessionNotice_ == notice) return;
    closedSessionNotice_ = std::move(notice);
    emit closedSessionNoticeChanged();
}

// ---- Storage

void ProvisioningManager::loadFromStorage() {
    std::optional<ProvisioningConfig> stored = secure_->loadSecureCodable<ProvisioningConfig>(storageKey);
    configWaitsForKey_ = !stored && secure_->waitsForKey(storageKey);
    if (configWaitsForKey_) log(QStringLiteral("[Prov] The stored sessions wait for the secure store's key"));
    if (!stored) return;
    QStringList extensions;
    for (const ProvisionedSession& s : stored->sessions) extensions.push_back(s.sipExtension);
    const bool any = !stored->sessions.isEmpty();
    publishConfig(std::move(stored));
    setProvisioned(any);
    log(QStringLiteral("[Prov] Loaded ") + QString::number(extensions.size()) + QStringLiteral(" session(s): ") +
        extensions.join(QStringLiteral(", ")));
}

void ProvisioningManager::saveToStorage() {
    if (currentConfig_) secure_->saveSecureCodable(*currentConfig_, storageKey);
}

bool ProvisioningManager::persistedSessionExists(const QString& extension, const SecretText& sessionToken) const {
    if (sessionToken.isEmpty()) return false;
    const std::optional<ProvisioningConfig> stored = secure_->loadSecureCodable<ProvisioningConfig>(storageKey);
    if (!stored) return false;
    for (const ProvisionedSession& s : stored->sessions)
        if (s.sipExtension == extension && s.sessionToken == sessionToken) return true;
    return false;
}

// ---- Start-up

void ProvisioningManager::startupCheck() {
    if (!currentConfig_ && configWaitsForKey_) {
        log(QStringLiteral("[Prov] Startup: the stored sessions wait for the secure store's key — checking once it is in"));
        startupWaitsForKey_ = true;
        return;
    }
    if (!currentConfig_ || currentConfig_->sessions.isEmpty()) {
        log(QStringLiteral("[Prov] No stored sessions — skipping startup check"));
        return;
    }
    log(QStringLiteral("[Prov] Startup: using ") + QString::number(currentConfig_->sessions.size()) +
        QStringLiteral(" stored session(s) — WS is independent of server provisioning state"));
    ProvisioningConfig config = *currentConfig_;
    for (ProvisionedSession& s : config.sessions) s.isActive = true;
    publishConfig(config);
    setProvisioned(true);
    saveToStorage();
    startHeartbeatTimer();
    for (const ProvisionedSession& s : config.sessions) {
        if (!s.talvanePbx) continue;
        QPointer<ProvisioningManager> self(this);
        QMetaObject::invokeMethod(
            this,
            [self, s] {
                if (self) self->refreshTalvanePbxConfig(s);
            },
            Qt::QueuedConnection);
    }
    if (config.suspended) {
        log(QStringLiteral("[Prov] Startup: provisioning is suspended by the administrator — not connecting, probing /status"));
        setShowReprovisionBanner(true);
        startSessionRecoveryTimer();
    } else {
        connectWebSocket();
    }
    if (SettingsManager* settings = settingsManager_.data(); settings && settings->pbxConnectionMode() != PBXConnectionMode::agent) {
        log(QStringLiteral("[Prov] Fixing pbxConnectionMode: was '") + rawValue(settings->pbxConnectionMode()) +
            QStringLiteral("' → setting to 'agent' (device is provisioned)"));
        settings->setPbxConnectionMode(PBXConnectionMode::agent);
        settings->saveSettings();
    }
}

// ---- Queries

QList<ProvisionedSession> ProvisioningManager::activeSessions(const ProvisioningConfig& config) {
    QList<ProvisionedSession> out;
    for (const ProvisionedSession& s : config.sessions)
        if (s.isActive) out.push_back(s);
    return out;
}

std::optional<QString> ProvisioningManager::activeExtension() const {
    const ProvisionedSession* best = authenticatingSession();
    if (!best) return std::nullopt;
    return best->sipExtension;
}

bool ProvisioningManager::hasWSConfig() const {
    if (!currentConfig_ || currentConfig_->wsUrl.isEmpty()) return false;
    for (const ProvisionedSession& s : currentConfig_->sessions)
        if (s.isActive && !s.talvanePbx) return true;
    return false;
}

bool ProvisioningManager::hasTalvanePbxSessions() const {
    if (!currentConfig_) return false;
    for (const ProvisionedSession& s : currentConfig_->sessions)
        if (s.talvanePbx) return true;
    return false;
}

std::optional<SIPAccount> ProvisioningManager::duplicateAccount(const QString& username, const QString& domain, int port,
                                                                TransportType transport) const {
    if (!settingsManager_) return std::nullopt;
    for (const SIPAccount& a : settingsManager_->accounts())
        if (a.username == username && a.domain.compare(domain, Qt::CaseInsensitive) == 0 && a.port == port &&
            a.transport == transport)
            return a;
    return std::nullopt;
}

std::optional<ProvisionedSession> ProvisioningManager::storedSession(const QString& extension) const {
    if (!currentConfig_) return std::nullopt;
    for (const ProvisionedSession& s : currentConfig_->sessions)
        if (s.sipExtension == extension) return s;
    return std::nullopt;
}

std::optional<IntegrationConfig> ProvisioningManager::managedOdooIntegration() const {
    if (!settingsManager_) return std::nullopt;
    for (const IntegrationConfig& c : settingsManager_->integrations())
        if (c.type == IntegrationType::odoo && (c.managedByProvisioning || c.name == managedOdooName)) return c;
    return std::nullopt;
}

bool ProvisioningManager::isTrustedAgentWsUrl(const QString& address) const {
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) != 0) return false;
    const QString host = url.host().toLower();
    if (host.isEmpty()) return false;
    if (host == endpoints_.relayHost.toLower()) return true;
    for (const QString& suffix : endpoints_.trustedRelaySuffixes)
        if (suffix.startsWith(QLatin1Char('.')) && host.endsWith(suffix.toLower())) return true;
    return false;
}

QString ProvisioningManager::defaultAgentWsUrl() const {
    return QStringLiteral("wss://") + endpoints_.relayHost + QStringLiteral("/ws/phone");
}

// ---- Outcomes

bool ProvisioningManager::ConsumeOutcome::dropsPending() const {
    switch (kind) {
    case Kind::networkError:
    case Kind::serverError:
    case Kind::rateLimited:
        return false;
    default:
        return true;
    }
}

QString ProvisioningManager::ConsumeOutcome::userMessage() const {
    switch (kind) {
    case Kind::success:
        return extension ? QStringLiteral("Provisioned extension ") + *extension + QStringLiteral(".")
                         : QStringLiteral("Provisioning complete.");
    case Kind::tokenExpired:
        return QStringLiteral("This provisioning link has expired. Ask your administrator for a new one.");
    case Kind::tokenAlreadyUsed:
        return QStringLiteral("This provisioning link has already been used.");
    case Kind::tokenInvalid:
        return QStringLiteral("This provisioning link is not valid.");
    case Kind::rateLimited:
        return QStringLiteral("Too many attempts. The app will retry on next launch.");
    default:
        return text;
    }
}

#include "moc_provisioningmanager.cpp"
