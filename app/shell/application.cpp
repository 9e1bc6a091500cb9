#include "shell/application.hpp"

#include "audio/audio.hpp"
#include "calls/kelvormanager.hpp"
#include "calls/sipmanager.hpp"
#include "calls/recordingplayer.hpp"
#include "contacts/vcard.hpp"
#include "main-window/contactsmanager.hpp"
#include "main-window/historylist.hpp"
#include "main-window/historynames.hpp"
#include "main-window/mainviewmodel.hpp"
#include "maintenance/updatemanager.hpp"
#include "maintenance/presencemanager.hpp"
#include "maintenance/usagestatsmanager.hpp"
#include "messaging/mesvanimanager.hpp"
#include "pbx/amilaunch.hpp"
#include "pbx/amimanager.hpp"
#include "pbx/labelmapping.hpp"
#include "pbx-crm/crmlaunch.hpp"
#include "pbx-crm/integrationmanager.hpp"
#include "popups/popupcontroller.hpp"
#include "popups/popupdata.hpp"
#include "popups/recordingfiles.hpp"
#include "provisioning/adminpolicy.hpp"
#include "provisioning/branding.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "settings-window/generalpagemodel.hpp"
#include "settings/log.hpp"
#include "settings/store/files.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/appdelegate.hpp"
#include "shell/screenfit.hpp"
#include "shell/callcontrol.hpp"
#include "shell/provisionintake.hpp"
#include "shell/shellwindows.hpp"
#include "shell/singleinstance.hpp"
#include "state/appstate.hpp"
#include "ui/plainmessagebox.hpp"
#include "ui/readablepalette.hpp"

#include <QQuickWindow>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QFile>
#include <QFileInfo>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Talvane_PopupsPlugin)

namespace {

// What the pop-ups read beyond the call: the hub's application data (the exchange's and
// the CRM systems' answers per number and per call) and the contacts service's look-up.
class ShellPopupData : public PopupDataSource {
public:
    using PopupDataSource::PopupDataSource;
    std::optional<CallInfo> getCachedCallInfo(const QString& phone) const override { return hub().getCachedCallInfo(phone); }
    std::optional<CallInfo> activeCallPopup(const QString& callId) const override { return hub().activeCallPopup(callId); }
    std::optional<CRMData> getCachedCRMData(const QString& phone) const override { return hub().getCachedCRMData(phone); }
    QString normalizePhoneKey(const QString& phone) const override { return AppState::normalizePhoneKey(phone); }
    bool hasFreshCRMData(const QString& key) const override { return hub().getCachedCRMData(key).has_value(); }
    bool hasActiveIntegrations() const override {
        const IntegrationManager* crm = IntegrationManager::shared();
        return crm && !crm->activeIntegrations().isEmpty();
    }
    bool isCRMLookupRunning(const QString& phone) const override { return hub().isCRMLookupRunning(phone); }
    std::optional<QString> crmLookupFailure(const QString& phone) const override { return hub().crmLookupFailure(phone); }
    void ensureCRMLookup(const QString& phone) override {
        // The answer lands in the hub's cache; the pop-ups read it again when it does.
        QPointer<ShellPopupData> self(this);
        const auto changed = [self] {
            if (self) emit self->crmDataChanged();
        };
        hub().ensureCRMLookupAwaiting(phone, changed, changed);
    }
    void lookupContact(const QString& phone, std::function<void(std::optional<QString>)> done) override {
        if (!ContactsManager::shared()) {
            PopupDataSource::lookupContact(phone, std::move(done));
            return;
        }
        // The same cached look-up the history's rows use: one store search per number.
        HistoryContactNameCache::shared().resolveName(phone, std::move(done));
    }
    std::optional<QString> getDIDLabel(const QString& did) const override { return LabelMappingManager::shared().getDIDLabel(did); }
    std::optional<QString> getQueueLabel(const QString& queue) const override {
        return LabelMappingManager::shared().getQueueLabel(queue);
    }
    std::optional<QString> ivrDisplay(const std::optional<CallInfo>& info) const override {
        return LabelMappingManager::shared().ivrDisplay(info);
    }

private:
    // The hub is made by the launch task, after the pop-ups exist: it is asked for (and its
    // changes followed) only once a pop-up reads, which is after the launch.
    AppState& hub() const {
        AppState& state = AppState::shared();
        if (!following_) {
            following_ = true;
            connect(&state, &AppState::activeCallPopupChanged, this, &PopupDataSource::callDataChanged);
        }
        return state;
    }
    mutable bool following_ = false;
};

// The messaging gateway client of the launch, over the hub's store and the contacts: it
// follows the stored messaging settings and polls while they are enabled with a secret.
void startMessaging(SettingsManager* store, ContactsManager* contacts, QObject* parent) {
    MesvaniManager::Seams seams;
    seams.contactsGeneration = [contacts] {
        return qint64(contacts->allContactsCache().size()) + 1000003 * qint64(contacts->localContacts().size()) +
               7 * qint64(contacts->remoteContacts().size());
    };
    seams.lookupContact = [contacts](const QString& number, std::function<void(std::optional<QString>)> done) {
        contacts->lookupContact(number, [done = std::move(done)](std::optional<ContactResult> found) {
            done(found ? std::optional<QString>(found->displayName()) : std::nullopt);
        });
    };
    // The last-used choices a send writes go to the sealed item itself: the store's published
    // copy (and so polling) is left alone.
    seams.loadStoredSettings = [] {
        return KeychainManager::shared().loadSecureCodable<MesvaniSettings>(QStringLiteral("mesvaniSettings")).value_or(MesvaniSettings{});
    };
    seams.storeSettings = [](const MesvaniSettings& settings) {
        if (!KeychainManager::shared().saveSecureCodable(settings, QStringLiteral("mesvaniSettings")))
            tvplog::line(QStringLiteral("[Mesvani] Failed to save SMS settings"));
    };
    seams.countReceived = [](MessageChannel channel, int count) {
        if (channel == MessageChannel::sms) UsageStatsManager::shared().recordMessagesReceived(count, 0);
        else UsageStatsManager::shared().recordMessagesReceived(0, count);
    };
    seams.countSent = [](MessageChannel channel) {
        if (channel == MessageChannel::sms) UsageStatsManager::shared().recordSMSSent();
        else UsageStatsManager::shared().recordWhatsAppSent();
    };
    if (const auto build = MesvaniManager::buildGateway()) {
        seams.baseURL = build->baseURL;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(build->authorities);
        seams.tls = tls;
    }
    auto* messaging = new MesvaniManager(std::move(seams), parent);
    MesvaniManager::setShared(messaging);
    const auto apply = [store, messaging] { messaging->configure(store->mesvaniSettings()); };
    QObject::connect(store, &SettingsManager::mesvaniSettingsChanged, messaging, apply);
    apply();
    tvplog::line(QStringLiteral("[App] Messaging gateway client created"));
}

}  // namespace

void Application::nameProcess() {
    QApplication::setOrganizationName(QStringLiteral("Talvane"));
    QApplication::setApplicationName(QStringLiteral("TalvanePhone"));
    // No display name: the window system would add it to every title ("Talvane Phone v0.1.0
    // — Talvane Phone"); each window's title names the application itself.
    QApplication::setApplicationVersion(QStringLiteral(TALVANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("com.talvane.phone"));
    protectUserDefaults();
}

void Application::protectUserDefaults() {
    const QString files[] = {QSettings().fileName(),
                             QSettings(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone")).fileName()};
    for (const QString& path : files) {
        QString why;
        if (!appfiles::ensurePrivateFolder(QFileInfo(path).absolutePath(), &why)) {
            tvplog::line(QStringLiteral("[App] The user defaults' folder cannot be made private: ") + why);
            continue;
        }
        QFile file(path);
        if (!file.exists() && !file.open(QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            continue;
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

Application::Application(const QStringList& urls) {
    // Before any window is made: the desktop's palette with every text colour the controls
    // draw reading at 4.5:1 on what it is drawn on. The widget style is made first: made
    // later, it would put its own palette in place.
    QApplication::style();
    uipalette::applyReadablePalette();
    // The engine is built with the application, from the same tree: its build version is the
    // application's ("[Engine] KELVOR 0.1.0 ABI 1.12.0" in the log).
    QCoreApplication::instance()->setProperty("TVPKelvorVersion", QStringLiteral(TALVANE_VERSION));
    // Every window comes up wholly on its screen.
    screenFit_ = std::make_unique<ScreenFit>();
    QCoreApplication::instance()->installEventFilter(screenFit_.get());
    // Before any device is opened: without a sound card, calls still connect over a virtual
    // one, and the user is told once, when the window can say it.
    const bool virtualCard = platform::audio::use_virtual_card_if_none();
    if (virtualCard) tvplog::line(QStringLiteral("[Audio] ") + QLatin1String(kNoSoundCard));

    // Call control of the launch: the Kelvor engine's class, made on first use over the
    // hub's settings store (the pjproject engine is not part of this build).
    // The hub (and its settings store) is made later by the launch task, so the store reaches
    // the call control when the engine starts.
    SIPManager::setFactory(SIPEngine::kelvor, [] { return std::make_unique<KelvorManager>(nullptr); });
    SIPManager::setNoAudioAlert([](const QString& title, const QString& message) {
        // The title goes to the window's title bar; the message, which begins with it
        // ("Cannot place call: no usable ..."), is the box's only text.
        QMessageBox box(QMessageBox::Warning, title, {});
        plainbox::setTexts(box, message);
        box.setObjectName(QStringLiteral("noAudioAlert"));
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
    });
    sip_ = &SIPManager::shared();
    calls_ = std::make_unique<SIPManagerCalls>(*sip_);
    AppState::CallEngine steps = callcontrol::engineSteps(*sip_);
    steps.initialize = [start = std::move(steps.initialize), sip = sip_] {
        SettingsManager* store = &AppState::shared().settingsManager();
        if (auto* kelvor = dynamic_cast<KelvorManager*>(sip)) {
            kelvor->setSettings(store);
            // A device change, a new engine or an ended call puts the saved choice back.
            kelvor->applySavedAudioDevices = [] { AppState::shared().applySavedAudioDevices(); };
        }
        sip->neighbours().settings = store;
        // The day's usage counts what the calls did.
        SIPManager::Neighbours& n = sip->neighbours();
        n.countUsage = [](int talkSeconds, int missedCalls) {
            if (talkSeconds > 0) UsageStatsManager::shared().recordTalkSeconds(talkSeconds);
            if (missedCalls > 0) UsageStatsManager::shared().recordCallMissed();
        };
        n.countCallPlaced = [] { UsageStatsManager::shared().recordCallInitiated(); };
        n.countCallOffered = [] { UsageStatsManager::shared().recordCallReceived(); };
        n.countCallQuality = [](double mos, double jitterAvgMs, double lossPct) {
            UsageStatsManager::shared().recordCallQuality(mos, jitterAvgMs, lossPct);
        };
        AppState::shared().setCallControl(sip);
        return start();
    };
    AppState::setLaunchCallEngine(std::move(steps));
    // Usage statistics, then the portal's administrative channel, once the hub initialises.
    AppState::setLaunchMaintenance([] {
        UsageStatsManager::shared().start();
        PresenceManager::shared().start();
    });
    // The contacts service of the launch, over the settings store's folder: every view that
    // shows a number asks it for the name.
    AppState::setLaunchContacts([](SettingsManager& store, QObject* parent) {
        auto* contacts = new ContactsManager(store.appSupportURL(),
                                             QString::fromStdString(platform::contacts::defaultFolder().string()), parent);
        // A damaged address book kept aside is named by the same notice as the store's files.
        QObject::connect(contacts, &ContactsManager::fileKeptAside, &store, &SettingsManager::keptAsideFilesChanged);
        contacts->loadLocalContacts();
        contacts->loadRemotePhonebookSettings();
        ContactsManager::setShared(contacts);
        tvplog::line(QStringLiteral("[App] Contacts manager created: %1 local contacts").arg(contacts->localContacts().size()));
        startMessaging(&store, contacts, parent);
    });

    // The AMI client of the launch, made with the hub.
    AppState::setLaunchAMI(launchAMIClient());
    // Provisioning: its stored sessions come back once the settings are loaded.
    AppState::setLaunchProvisioning([sip = sip_](SettingsManager& store) {
        ProvisioningManager& provisioning = ProvisioningManager::shared();
        provisioning.setSettingsManager(&store);
        provisioning.setSipManager(sip);
        provisioning.hooks().configureMessaging = [](const MesvaniSettings& settings) {
            if (MesvaniManager* messaging = MesvaniManager::shared()) messaging->configure(settings);
        };
        // The relay's call events and answered-elsewhere notes go to the hub.
        QObject::connect(&provisioning, &ProvisioningManager::provisioningIncomingCall, &AppState::shared(),
                         [](const QJsonObject& data) { AppState::shared().handleWSCallData(data, false); });
        QObject::connect(&provisioning, &ProvisioningManager::provisioningCallUpdate, &AppState::shared(),
                         [](const QJsonObject& data) { AppState::shared().handleWSCallData(data, false); });
        QObject::connect(&provisioning, &ProvisioningManager::provisioningCallEnd, &AppState::shared(),
                         [](const QJsonObject& data) { AppState::shared().handleWSCallData(data, true); });
        QObject::connect(&provisioning, &ProvisioningManager::callAnsweredElsewhere, &AppState::shared(),
                         [](const QJsonObject& data) { AppState::shared().handleCallAnsweredElsewhere(data); });
        provisioning.hooks().clearRemotePhonebook = [] {
            if (ContactsManager* contacts = ContactsManager::shared()) {
                contacts->setRemotePhonebookURL(QString());
                contacts->setRemotePhonebookRefreshMinutes(60);
            }
        };
        // A provisioned CRM integration starts, and the one it replaces stops, in the running
        // registry (made with the hub; before that, its launch activates what the store holds).
        provisioning.hooks().initializeIntegration = [](const IntegrationConfig& config) {
            if (IntegrationManager* crm = IntegrationManager::shared()) crm->initializeIntegration(config);
        };
        provisioning.hooks().shutdownIntegration = [](const QUuid& id) {
            if (IntegrationManager* crm = IntegrationManager::shared()) crm->shutdownIntegration(id);
        };
        provisioning.hooks().showAlert = [](const QString& title, const QString& text, std::function<void()> done) {
            QMessageBox box(QMessageBox::Warning, title, {}, QMessageBox::Ok);
            plainbox::setTexts(box, text);
            box.exec();
            if (done) done();
        };
        // The administrator's policy: forced before the engine starts and before every save.
        AdminPolicyManager::Services& policyServices = AdminPolicyManager::shared().services();
        policyServices.autoUpdate = [] { return UpdateManager::shared().autoUpdate(); };
        policyServices.setAutoUpdate = [](bool on) { UpdateManager::shared().setAutoUpdate(on, true); };
        policyServices.channel = [] { return UpdateManager::shared().channel(); };
        policyServices.setChannel = [](UpdateChannel channel, bool byPolicy) {
            UpdateManager::shared().setChannel(channel, byPolicy);
        };
        AdminPolicyManager::shared().attachTo(&store);
        AdminPolicyManager::shared().enforce(false);
        provisioning.hooks().receiveAdminPolicy = [](const std::optional<QJsonValue>& policy) {
            AdminPolicyManager::shared().receive(policy);
        };
        provisioning.hooks().receiveBranding = [](const std::optional<QJsonValue>& branding, const std::optional<QString>& pin) {
            BrandingManager::shared().receive(branding, pin);
        };
        provisioning.hooks().resetAdminPolicy = [] { AdminPolicyManager::shared().reset(); };
        provisioning.hooks().resetBranding = [] { BrandingManager::shared().reset(); };
        provisioning.startupCheck();
        provisioning.sendHeartbeat();
    });
    // The CRM integrations, made with the hub.
    AppState::setLaunchCRM(launchCRMRegistry());

    windows_ = std::make_unique<ShellWindows>();
    ShellWindows* windows = windows_.get();
    windows->setCallControl(sip_);

    // A floating pop-up for every incoming and outgoing call. The settings store is asked
    // for when a call appears, by which time the launch task has made it.
    popups_ = std::make_unique<FloatingCallWindowController>(sip_, [] { return &AppState::shared().settingsManager(); });
    // The pop-ups' data, and recordings played and revealed from them.
    popups_->setDataSource(new ShellPopupData(popups_.get()));
    popups_->setRecordingPlayer(&RecordingPlayer::shared());
    RecordingPlayer::shared().reportMissing = [](const QUrl& location) { RecordingFiles::reportMissing(location); };
    // The pop-ups keep off the main window where the screen has room beside it.
    popups_->keepClearOf = [windows]() -> std::optional<QRect> {
        const QQuickWindow* main = windows->mainWindow();
        if (!main || !main->isVisible()) return std::nullopt;
        return main->frameGeometry();
    };
    popups_->watchCalls();
    AppDelegate::Services services;
    services.calls = calls_.get();
    services.dialAtOnce = [] { return QSettings().value(QStringLiteral("tvp_dialURLsAtOnce"), false).toBool(); };
    services.allowCommandApi = [] { return AppState::shared().settingsManager().uiSettings().allowCommandApi; };
    services.confirm = [windows](const QString& question, std::function<void(bool)> answer) {
        windows->confirm(question, std::move(answer));
    };
    services.confirmProvision = [windows](std::function<void(bool)> answer) { windows->confirmProvision(std::move(answer)); };
    services.showProvisionOutcome = [windows](const QString& outcome, std::function<void()> done) {
        windows->showProvisionOutcome(outcome, std::move(done));
    };
    services.redeemProvision = [](const SecretText& token, const QString& requestId, std::function<void(QString)> done) {
        ProvisioningManager::shared().redeemLink(token, requestId, [] { PendingProvisionToken::remove(); }, std::move(done));
    };
    services.afterFirstFrame = [windows](std::function<void()> launchTask) { windows->afterFirstFrame(std::move(launchTask)); };
    services.raiseWindow = [windows] { windows->raiseMain(); };
    services.hideWindow = [windows] { windows->hideMain(); };
    delegate_ = std::make_unique<AppDelegate>(services);

    instance_ = std::make_unique<SingleInstance>();
    QString error;
    if (!instance_->listen(&error)) tvplog::line(QStringLiteral("[App] Later launches cannot reach this one: ") + error);
    AppDelegate* delegate = delegate_.get();
    // After a wipe the application ends through the user's own quit path, then starts again.
    ProvisioningManager::shared().hooks().quitApplication = [delegate] { delegate->requestQuit(); };
    // The General page's engine switch: relaunch, then the usual quit.
    GeneralPageModel::relaunchHook() = [delegate] {
        if (!AppDelegate::relaunch()) return false;
        QMetaObject::invokeMethod(delegate, &AppDelegate::requestQuit, Qt::QueuedConnection);
        return true;
    };
    // The logging level's "call traffic capture" turns the engine's message trace on and off.
    SettingsManager::neighbours().setSipTrace = [sip = QPointer<SIPManager>(sip_)](bool on) {
        if (sip) sip->setSipTrace(on);
    };
    QObject::connect(instance_.get(), &SingleInstance::launched, delegate, [windows, delegate](const QStringList& given) {
        if (given.isEmpty()) windows->raiseMain();
        for (const QString& url : given) delegate->handleURL(url);
    });

    if (virtualCard) {
        SIPManager* sip = sip_;
        auto told = std::make_shared<QMetaObject::Connection>();
        *told = QObject::connect(sip, &SIPManager::isInitializedChanged, sip, [sip, told] {
            if (!sip->isInitialized()) return;
            QObject::disconnect(*told);
            sip->setCurrentError(QString::fromLatin1(kNoSoundCard));
        });
    }

    delegate->applicationDidFinishLaunching();
    windows->show(*delegate);
    // A history row opens its detail panel, plays and reveals its recordings.
    if (MainViewModel* main = windows->mainViewModel(); main && main->historyList()) {
        FloatingCallWindowController* popups = popups_.get();
        QObject::connect(main->historyList(), &HistoryListModel::detailsRequested, popups,
                         [popups](const CallHistoryEntry& entry) { popups->showHistoryPopup(entry); });
        QObject::connect(main->historyList(), &HistoryListModel::playRequested, popups,
                         [](const QString& path) { RecordingPlayer::shared().toggle(QUrl::fromLocalFile(path)); });
        QObject::connect(main->historyList(), &HistoryListModel::revealRequested, popups, [](const QStringList& paths) {
            QList<QUrl> files;
            for (const QString& p : paths) files.push_back(QUrl::fromLocalFile(p));
            RecordingFiles::reveal(files);
        });
    }
    for (const QString& url : urls) delegate->handleURL(url);
}

// The listener goes first (no later launch reaches a half-gone application), then the
// delegate, the pop-ups and the windows that hold it, then the calls over the call control.
Application::~Application() {
    // The event loop has ended: what a shutdown left closing may finish now.
    KelvorManager::awaitClosing();
    if (AMIManager* ami = AMIManager::shared()) ami->disconnect();
    instance_.reset();
    delegate_.reset();
    popups_.reset();
    windows_.reset();
    calls_.reset();
}
