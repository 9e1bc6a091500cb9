#pragma once
// The application-wide state hub: one per process, on the main thread. It owns the settings
// store, refers to the launch's call control, and brings the services up once per launch in a
// fixed order (initialize).
#include <QList>
#include <QObject>
#include <QString>

#include <expected>
#include <functional>

class SettingsManager;
struct SIPAccount;
struct BLFEntry;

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

    SettingsManager& settingsManager() { return *settingsManager_; }
    bool isInitialized() const { return isInitialized_; }

    // Brings the services up in order; done runs once isInitialized is true. Called once per
    // launch by the launch task.
    void initialize(std::function<void()> done = {});

    // The accounts to register, in order: enabled ones, provisioned before manual, stored
    // order within each group.
    static QList<SIPAccount> accountsToRegister(const QList<SIPAccount>& stored);

signals:
    void isInitializedChanged();

private:
    AppState();
    void runCallEngineBlock();
    void registerAccounts();

    SettingsManager* settingsManager_ = nullptr;
    CallEngine callEngine_;
    bool isInitialized_ = false;
    // The engine came up in the init sequence, so accounts read later are registered then.
    bool callEngineStarted_ = false;
};
