#include "state/appstate.hpp"

#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"
#include "state/appstatedata.hpp"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

namespace {
// Services of the hub that this build does not carry yet: each is named once in the log
// where the hub would take or start it, so a reader of a launch log sees what did not run.
void skipped(const char* what) {
    tvplog::line(QStringLiteral("[App] ") + QLatin1String(what) + QStringLiteral(" is not part of this build — skipped"));
}

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
}  // namespace

AppState& AppState::shared() {
    // A function-local static is built once even when several threads arrive together.
    static AppState* instance = [] {
        auto* state = new AppState();
        // Whoever came first, the hub and what it owns (the settings store and its secure
        // store among them) live on the main thread.
        if (auto* app = QCoreApplication::instance(); app && QThread::currentThread() != app->thread())
            state->moveToThread(app->thread());
        return state;
    }();
    return *instance;
}

namespace {
AppState::CallEngine& launchCallEngine() {
    static AppState::CallEngine engine;
    return engine;
}
}  // namespace

void AppState::setLaunchCallEngine(CallEngine engine) { launchCallEngine() = std::move(engine); }

namespace {
AppState::ContactsStart& launchContacts() {
    static AppState::ContactsStart start;
    return start;
}
}  // namespace

void AppState::setLaunchContacts(ContactsStart start) { launchContacts() = std::move(start); }

namespace {
AppState::AMIClient& launchAMI() {
    static AppState::AMIClient client;
    return client;
}
}  // namespace

void AppState::setLaunchAMI(AMIClient client) { launchAMI() = std::move(client); }

namespace {
AppState::ProvisioningStart& launchProvisioning() {
    static AppState::ProvisioningStart start;
    return start;
}
}  // namespace

namespace {
AppState::CRMStart& launchCRM() {
    static AppState::CRMStart start;
    return start;
}
}  // namespace

namespace {
std::function<void()>& launchMaintenance() {
    static std::function<void()> start;
    return start;
}
}  // namespace

void AppState::setLaunchMaintenance(std::function<void()> start) { launchMaintenance() = std::move(start); }
void AppState::setLaunchProvisioning(ProvisioningStart start) { launchProvisioning() = std::move(start); }
void AppState::setLaunchCRM(CRMStart start) { launchCRM() = std::move(start); }

AppState::AppState() : callEngine_(launchCallEngine()) {
    // Creation order: the shared managers first, then the hub's own settings store, the call
    // control, the PBX and CRM clients, contacts, and the bindings.
    if (!launchProvisioning()) skipped("Provisioning manager");
    if (!launchMaintenance()) skipped("Portal channel");
    settingsManager_ = new SettingsManager(nullptr, this);
    connect(settingsManager_, &SettingsManager::accountsLoadedLate, this, &AppState::registerAccounts);
    // The launch connected to AMI before the keyring gave the key, so without the stored login.
    connect(settingsManager_, &SettingsManager::amiLoginLoadedLate, this, [this] {
        if (!isInitialized_ || !launchAMI().connect) return;
        const AMISettings ami = settingsManager_->amiSettings();
        if (settingsManager_->pbxConnectionMode() != PBXConnectionMode::ami || !ami.enabled) return;
        tvplog::line(QStringLiteral("[App] AMI login read once the key came: connecting again"));
        launchAMI().connect(ami);
    });
    if (!launchAMI().create) skipped("AMI client");
    if (!launchCRM()) skipped("CRM integration registry");
    if (launchContacts())
        launchContacts()(*settingsManager_, this);
    else
        skipped("Contacts manager");
    if (callEngine_.observeCalls) callEngine_.observeCalls();
    data_ = std::make_unique<AppStateData>(*this);
    // The AMI client feeds the application data: it is made once that exists.
    if (launchAMI().create) launchAMI().create(*this);
    if (launchCRM()) launchCRM()(*this);
    tvplog::line(QStringLiteral("[App] Application state created"));
}

AppState::~AppState() = default;

QList<SIPAccount> AppState::accountsToRegister(const QList<SIPAccount>& stored) {
    QList<SIPAccount> list;
    for (const SIPAccount& a : stored)
        if (a.enabled) list.push_back(a);
    std::stable_sort(list.begin(), list.end(),
                     [](const SIPAccount& a, const SIPAccount& b) { return a.isProvisioned && !b.isProvisioned; });
    return list;
}

void AppState::runCallEngineBlock() {
    SettingsManager& s = *settingsManager_;
    if (!callEngine_.initialize) {
        tvplog::line(QStringLiteral("[App] Call control is not part of this build — skipped"));
        return;
    }
    if (auto ok = callEngine_.initialize(); !ok) {
        tvplog::line(QStringLiteral("SIP init failed: ") + ok.error());
        return;
    }
    callEngineStarted_ = true;
    if (callEngine_.applySavedAudioDevices) callEngine_.applySavedAudioDevices();
    for (const SIPAccount& account : accountsToRegister(s.accounts())) {
        if (!callEngine_.registerAccount) break;
        if (auto ok = callEngine_.registerAccount(account); !ok) {
            tvplog::line(QStringLiteral("SIP init failed: ") + ok.error());
            return;
        }
    }
    if (callEngine_.subscribeBLF) callEngine_.subscribeBLF(s.blfEntries());
}

void AppState::registerAccounts() {
    // The desktop's keyring answers the key's question after the launch has read the accounts
    // (as none): without this, a restarted application would stay unregistered.
    if (!callEngineStarted_ || !callEngine_.registerAccount) return;
    const QList<SIPAccount> accounts = accountsToRegister(settingsManager_->accounts());
    tvplog::line(QStringLiteral("[App] Accounts read once the key came: registering %1").arg(accounts.size()));
    for (const SIPAccount& account : accounts)
        if (auto ok = callEngine_.registerAccount(account); !ok)
            tvplog::line(QStringLiteral("SIP registration failed: ") + ok.error());
}

void AppState::initialize(std::function<void()> done) {
    // The store read everything when it was made with the hub; an item the keyring could not
    // give yet is read again when the key comes (SettingsManager::reloadSecureItems).
    SettingsManager& s = *settingsManager_;
    if (launchProvisioning()) {
        launchProvisioning()(s);
    } else {
        skipped("Administrator policy");
        skipped("Provisioning start-up check and heartbeat");
    }
    if (launchMaintenance()) {
        launchMaintenance()();
    } else {
        skipped("Usage statistics");
        skipped("Portal connection");
    }
    skipped("Contacts access");
    runCallEngineBlock();

    const PBXConnectionMode mode = s.pbxConnectionMode();
    tvplog::line(QStringLiteral("[PBX] Connection mode: ") + rawValue(mode));
    const AMISettings ami = s.amiSettings();
    tvplog::line(QStringLiteral("[AMI] Settings: enabled=") + flag(ami.enabled) + QStringLiteral(" host=") + ami.host +
                 QStringLiteral(" port=") + QString::number(ami.useTLS ? ami.tlsPort : ami.port) +
                 QStringLiteral(" tls=") + flag(ami.useTLS));
    if (mode == PBXConnectionMode::ami && ami.enabled) {
        if (launchAMI().connect)
            launchAMI().connect(ami);
        else
            skipped("AMI connection");
    }
    else if (mode == PBXConnectionMode::agent)
        tvplog::line(QStringLiteral("[PBX] Agent mode active — AMI direct skipped, WebSocket handled by ProvisioningManager"));
    else
        tvplog::line(QStringLiteral("[PBX] PBX connection disabled or AMI not configured — skipping AMI connection"));

    isInitialized_ = true;
    emit isInitializedChanged();
    if (done) done();
}

#include "moc_appstate.cpp"
