#pragma once
// The pjproject engine's SIPManager. It drives the engine through the flat bridge interface
// (pjsip_bridge.h) only; the bridge's events come on the engine's threads, are copied there
// and handled on the main thread, where every field of this class lives.
#include <QDateTime>
#include <QString>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calls/sipmanager.hpp"
#include "clock/scheduler.hpp"
#include "pjsip_bridge.h"

class SettingsManager;

// What the adapter needs from the machine, each replaceable in tests.
struct PJSIPEnvironment {
    // Timers on the main thread (the 1 s removal of an ended call, the call timer).
    std::shared_ptr<KelvorScheduler> scheduler;
    // The wall clock of call start, connect and end times.
    std::function<QDateTime()> now;
    // Blocking IPv4 look-up for the INVITE access list; dotted addresses.
    std::function<std::vector<std::string>(const std::string& host)> resolveHostIPv4;
    // The version the User-Agent names.
    QString version;

    static PJSIPEnvironment system();
};

class PJSIPManager : public SIPManager {
    Q_OBJECT
public:
    // The engine holds at most this many accounts, with the ids 0 to 7.
    static constexpr int maxAccounts = PJ_BRIDGE_MAX_ACCOUNTS;
    // An ended call stays on the list this long, then goes.
    static constexpr std::chrono::milliseconds endedCallRemoval{1000};
    // Polls without a new received packet before media counts as frozen, and the least time
    // between two renegotiations by the watchdog.
    static constexpr int mediaFrozenThreshold = 30;
    static constexpr std::chrono::seconds mediaRecoveryInterval{120};
    // Recovery: the pause between hold and resume of each call, the look for a confirmed
    // registration (every 250 ms, 48 times), and the re-initialisation's waits.
    static constexpr std::chrono::milliseconds recoveryReinviteGap{800};
    static constexpr std::chrono::milliseconds recoveryRegistrationPoll{250};
    static constexpr int recoveryRegistrationPolls = 48;
    static constexpr std::chrono::milliseconds reinitRestartDelay{500};
    static constexpr std::chrono::milliseconds reinitSettleDelay{2000};
    bool pausedForNetwork() const { return isPausedForNetwork; }
    // In agent mode an unanswered incoming call waits this long for the exchange's answered-elsewhere mark.
    static constexpr std::chrono::milliseconds agentEndDeferral{2000};

    explicit PJSIPManager(SettingsManager* settings, PJSIPEnvironment environment = PJSIPEnvironment::system(),
                          QObject* parent = nullptr);
    ~PJSIPManager() override;
    void setSettings(SettingsManager* store) { settings = store; }

    // ---- life cycle (pjsipmanager.cpp)
    SIPResult<> initialize() override;
    void shutdown() override;
    void setSipTrace(bool on) override;
    // The summary of the network settings in force.
    QString networkSummary() const { return effectiveNatConfig; }

    // ---- accounts (pjsipmanager_registration.cpp)
    SIPResult<> registerAccount(const SIPAccount& account) override;
    void unregisterAccount(const SIPAccount& account) override;
    // The engine's index of an account the engine holds.
    std::optional<int> engineAccount(const QUuid& accountId) const;

    // ---- calls (pjsipmanager_calls.cpp)
    SIPResult<ActiveCall> makeCall(const QString& to, const std::optional<SIPAccount>& account = std::nullopt,
                                   CallSupervisionMode supervision = CallSupervisionMode::none,
                                   const std::optional<QString>& supervisionTarget = std::nullopt) override;
    SIPResult<> answerCall(const std::optional<ActiveCall>& call = std::nullopt) override;
    SIPResult<> declineCall(const std::optional<ActiveCall>& call = std::nullopt) override;
    SIPResult<> hangup(const std::optional<ActiveCall>& call = std::nullopt) override;
    SIPResult<> hangupAll() override;
    SIPResult<> hold(const std::optional<ActiveCall>& call = std::nullopt) override;
    SIPResult<> resume(const std::optional<ActiveCall>& call = std::nullopt) override;
    void toggleMute() override;
    SIPResult<> sendDTMF(const QString& digits) override;
    SIPResult<> blindTransfer(const QString& to, const std::optional<ActiveCall>& call = std::nullopt) override;
    SIPResult<> attendedTransfer(const ActiveCall& to, const std::optional<ActiveCall>& from = std::nullopt) override;
    SIPResult<> startRecording(const QString& callId) override;
    SIPResult<> stopRecording(const QString& callId) override;
    void subscribeBLF(const QList<BLFEntry>& entries) override;
    void refreshBLF() override;
    bool isBLFPaused() const override { return blfPaused; }
    void pauseForNetworkLoss() override;
    void handleNetworkRecovery(std::function<void()> finished = {}) override;

    // ---- devices and codecs (pjsipmanager.cpp)
    void refreshAudioDevices() override;
    void setAudioDevices(int input, int output) override;
    void setInputVolume(int percent) override;
    void setOutputVolume(int percent) override;
    void setEchoCancellation(bool on) override;
    bool echoCancellationRuns() const override { return echoCancellation; }
    QStringList availableCodecs() const override;
    void applyCodecPriorities(const QStringList& codecs) override;
    // The priority a codec gets from the preference list: 254 minus the position of the
    // first entry that is a prefix of it or it of the entry (case ignored), at least 1;
    // 0 (off) when no entry matches.
    static int codecPriority(const QString& codecId, const QStringList& preferred);

    // The hooks call events run, and the ringer; the launch's unless chosen (none: off).
    using SIPManager::setCommandHooks;
    using SIPManager::setRingtones;
    // A change of the system's devices (list, default input or output): one reaction 1.5 s
    // after the last of a burst; with calls up the live sound port is left alone until the
    // last call has gone.
    static constexpr std::chrono::milliseconds audioHotplugDebounce{1500};
    void handleAudioDeviceChange();
    bool audioHotplugRefreshPending() const { return pendingAudioHotplugRefresh; }
    // Re-applies the devices saved in the settings; the application state sets it.
    std::function<void()> applySavedAudioDevices;

    // ---- handlers of the bridge's events, on the main thread (the callbacks post here)
    void handleRegistrationState(int accountId, int code, const QString& reason);
    void handleCallState(int callId, int state, const QString& stateText, int lastStatus, const QString& lastReason);
    void handleIncomingCall(int callId, int accountId, const QString& callerUri, const QString& callerName,
                            const QString& paiUri, const QString& paiName, const QString& diversionUri);
    void handleBLFState(const QString& buddyUri, int state);

private:
    // The bridge's callbacks: copy on the calling thread, then post to the instance.
    static void bridgeRegistration(int32_t accountId, int32_t code, const char* reason);
    static void bridgeCallState(int32_t callId, int32_t state, const char* stateText, int32_t lastStatus,
                            const char* lastReason);
    static void bridgeIncomingCall(int32_t callId, int32_t accountId, const char* uri, const char* name, const char* paiUri,
                               const char* paiName, const char* diversion);
    static void bridgeBLF(const char* buddyUri, int32_t state);

    QUuid accountUUID(int engineAccountIndex) const;
    // The system's device watcher: a change of the device list or of a default device
    // reaches handleAudioDeviceChange on the main thread.
    void installAudioDeviceListeners();
    void removeAudioDeviceListeners();
    void updateInviteACL();
    void startCallTimer();
    void stopCallTimer();
    void pollMosScore();
    void pollSignalLevel();
    // Network recovery, one step after another on the scheduler (pjsipmanager_recovery.cpp).
    void forceReinvites(std::vector<int> calls, std::size_t next, std::function<void()> then);
    void reregisterAccounts();
    void awaitRegistration(int waits, std::function<void()> then);
    void resubscribeAfterRecovery(std::function<void()> finished);
    void reinitializeEngine(std::function<void()> finished);
    void endOfCall(const QString& ourCallId, int callId, const QString& lastReason);
    void removeEndedCall(const QString& ourCallId, int callId);
    std::optional<int> engineCallOf(const QString& ourCallId) const;

    PJSIPEnvironment environment;

    std::map<QString, int> accounts;     // account UUID text (upper case) -> engine account index
    std::map<int, QString> callIdMap;    // engine call index -> application call id
    std::set<QString> rejectedCallIds;
    std::map<QString, QString> blfSubscriptions;
    KelvorScheduler::TaskPtr callTimer;
    KelvorScheduler::TaskPtr vuTimer;
    KelvorScheduler::TaskPtr audioHotplugDebounceTask;
    // The waits the clock runs for this manager; a task nobody holds is cancelled. An ended
    // call's wait for the exchange's word and its removal, by application call id; the next
    // step of a recovery or re-initialisation; the resume after a frozen call's hold.
    std::map<QString, KelvorScheduler::TaskPtr> endDeferrals;
    std::map<QString, KelvorScheduler::TaskPtr> endedCallRemovals;
    KelvorScheduler::TaskPtr recoveryStep;
    KelvorScheduler::TaskPtr mediaRecoveryStep;
    std::vector<std::uint32_t> audioListenerRegistrations;  // the selectors watched
    bool audioDeviceListenerInstalled = false;
    std::uint32_t prevRxPkt = 0;
    std::uint32_t prevRxLoss = 0;
    int mediaFrozenPollCount = 0;
    std::optional<std::chrono::steady_clock::time_point> lastMediaRecoveryAt;
    QString effectiveNatConfig = QStringLiteral("not configured yet");
    bool blfPaused = false;
    bool isPausedForNetwork = false;
    bool pendingAudioHotplugRefresh = false;
    bool echoCancellation = true;
    std::optional<PJStreamStat> lastStreamStat;
    QString lastCallCodec;
};
