#pragma once
// The application-wide state hub: one per process, on the main thread. It owns the settings
// store, refers to the launch's call control, and brings the services up once per launch in a
// fixed order (initialize).
#include <QList>
#include <QObject>
#include <QString>

#include <QDateTime>
#include <QJsonObject>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "settings/models/callmodels.hpp"
#include "state/integrationdata.hpp"

class SettingsManager;
class SIPManager;
struct SIPAccount;
struct BLFEntry;
struct AMICallInfo;
struct AMISettings;
struct AMICachedPBXData;
struct CustomApiEvent;
class AppStateData;

class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isInitialized READ isInitialized NOTIFY isInitializedChanged)

public:
    // The single hub: created on first use by whichever thread comes first (concurrent first
    // uses get the same one), then belonging to the application's main thread. Never destroyed.
    static AppState& shared();

    // What the initialisation sequence asks of the call control (SIPManager). Each is set by
    // the call-control layer when it starts; one left empty is skipped with a log line.
    struct CallEngine {
        std::function<std::expected<void, QString>()> initialize;
        std::function<void()> applySavedAudioDevices;
        std::function<std::expected<void, QString>(const SIPAccount&)> registerAccount;
        std::function<void(const QList<BLFEntry>&)> subscribeBLF;
        // Starts the launch's watchers of the calls (the recording player, the headset
        // warm-up); run once as the hub is made.
        std::function<void()> observeCalls;
    };
    void setCallEngine(CallEngine engine) { callEngine_ = std::move(engine); }
    // The call control of the launch, given before the hub exists: the hub is created by the
    // launch task, after the handlers are live, and takes it then.
    static void setLaunchCallEngine(CallEngine engine);
    // Makes the launch's contacts service over the hub's settings store (its folder), as the
    // hub is made; without one the service is skipped with a log line. `parent` is the hub.
    using ContactsStart = std::function<void(SettingsManager& store, QObject* parent)>;
    static void setLaunchContacts(ContactsStart start);
    // The launch's AMI client: made as the hub is made (after its settings store), and
    // connected by initialize when the PBX data source is AMI. Either left empty is skipped
    // with a log line.
    struct AMIClient {
        std::function<void(AppState& hub)> create;
        std::function<void(const AMISettings& settings)> connect;
    };
    static void setLaunchAMI(AMIClient client);
    // The provisioning start-up check of the launch, run once the accounts and settings are
    // loaded; without one it is skipped with a log line.
    using ProvisioningStart = std::function<void(SettingsManager& store)>;
    static void setLaunchProvisioning(ProvisioningStart start);
    // Makes the launch's CRM integration registry once the hub stands, and hands the hub its
    // caller look-up and custom HTTP event senders.
    using CRMStart = std::function<void(AppState& hub)>;
    static void setLaunchCRM(CRMStart start);
    // The maintenance services of the launch (usage statistics, then the portal channel),
    // started by initialize; without them they are skipped with a log line.
    static void setLaunchMaintenance(std::function<void()> start);

    SettingsManager& settingsManager() { return *settingsManager_; }
    bool isInitialized() const { return isInitialized_; }

    // Brings the services up in order; done runs once isInitialized is true. Called once per
    // launch by the launch task.
    void initialize(std::function<void()> done = {});

    // The accounts to register, in order: enabled ones, provisioned before manual, stored
    // order within each group.
    static QList<SIPAccount> accountsToRegister(const QList<SIPAccount>& stored);

    // ---- Application data: what the exchange, the CRM systems and the agent relay said about
    // calls, kept per number and per call, and the call events for custom HTTP integrations.

    // The call control of the launch: its live calls are matched against the exchange's
    // data, and its ended calls reach back here (names, answered elsewhere, events, release).
    void setCallControl(SIPManager* sip);
    // The clock the data's ages are measured with (tests drive it by hand).
    void setClock(std::function<QDateTime()> now);
    // Services this build does not carry are given from outside: the CRM integration
    // registry's look-up, the AMI client's channel cache, the active custom HTTP integrations.
    using LookupCaller = std::function<void(const QString& number, std::function<void(CRMLookupOutcome)> done)>;
    void setCRMLookup(LookupCaller lookup);
    // The same look-up telling the answers so far as integrations answer (the registry's);
    // it takes the place of the plain one.
    using PartialLookupCaller = std::function<void(const QString& number, std::function<void(const CRMAnswers&)> partial,
                                                   std::function<void(CRMLookupOutcome)> done)>;
    void setCRMLookupWithPartials(PartialLookupCaller lookup);
    void setAMICache(std::function<AMICachedPBXData(const QString& uniqueId)> cache);
    using CustomApiSender = std::function<void(const CustomApiEvent& event, std::function<void()> finished)>;
    void setCustomApiIntegrations(std::function<CustomApiSender(const QUuid& configId)> active);

    // The saved microphone, speaker and volumes put into effect on the call control.
    void applySavedAudioDevices();

    // The cache key of a number or address: the last 9 numeric characters before any "@".
    static QString normalizePhoneKey(const QString& raw);
    // What the exchange said about a number (none for a number without digits).
    std::optional<CallInfo> getCachedCallInfo(const QString& phone) const;
    // The CRM answers for a number while they are fresh.
    std::optional<CRMAnswers> getCachedCRMData(const QString& phone) const;
    // What a call's pop-up shows from the exchange; activeCallPopupChanged names the call
    // whenever it is stored or dropped.
    std::optional<CallInfo> activeCallPopup(const QString& callId) const;
    void releaseCallCaches(const QString& callId, const QString& phone);

    bool consumeAnsweredElsewhere(const QString& phone);
    void handleCallAnsweredElsewhere(const QJsonObject& fields);
    std::optional<QString> answeredBy(const std::optional<QString>& linkedId) const;

    void ensureCRMLookup(const QString& phone);
    // For a number a screen shows: before any background look-up; `each` runs whenever part of
    // the answer was stored before the rest came.
    void ensureCRMLookupAwaiting(const QString& phone, std::function<void()> done, std::function<void()> each = {});
    std::optional<QString> crmDisplayName(const QString& phone) const;
    // Whether a CRM look-up for the number is under way (or waiting its turn).
    bool isCRMLookupRunning(const QString& phone) const;
    // Why the number's last CRM look-up failed; nothing once one answered.
    std::optional<QString> crmLookupFailure(const QString& phone) const;

    // One text frame of the agent relay; the call data of its call messages.
    bool handleRelayFrame(const QByteArray& frame);
    void handleWSCallData(const QJsonObject& data, bool isEnd);
    void handleAMICallInfo(const AMICallInfo& info);

    void pushCustomApiEvent(const QString& event, const ActiveCall& call, std::optional<int> seconds = std::nullopt);
    static QVariantMap buildCustomApiEventExtras(const ActiveCall& call, const QList<SIPAccount>& accounts);

signals:
    void isInitializedChanged();
    void activeCallPopupChanged(const QString& callId);

private:
    AppState();
    ~AppState() override;
    void runCallEngineBlock();
    void registerAccounts();

    SettingsManager* settingsManager_ = nullptr;
    CallEngine callEngine_;
    bool isInitialized_ = false;
    // The engine came up in the init sequence, so accounts read later are registered then.
    bool callEngineStarted_ = false;

    // Application data (caches, answered elsewhere, CRM, relay, AMI, custom API events).
    std::unique_ptr<AppStateData> data_;
};
