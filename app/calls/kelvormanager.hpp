#pragma once
// The Kelvor engine's SIPManager. It drives the engine through the binding only: one
// KelvorStack per transport and server key, each with an event pump that brings the
// stack's events to the main thread, where every field of this class lives.
#include <QObject>
#include <QString>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binding/enums.hpp"
#include "binding/event.hpp"
#include "calls/audiodevices.hpp"
#include "calls/commandhooks.hpp"
#include "calls/invitescreen.hpp"
#include "calls/sipmanager.hpp"
#include "settings/models/sipaccount.hpp"

class KelvorStack;
struct KelvorStackOptions;
class SettingsManager;
namespace Kelvor {
class Account;
}
struct kelvor_screen_request_t;
struct EngineCall;  // the calls half's per-call record (enginecall.hpp)
class RingtoneManager;

// Time and work scheduling, a seam so tests drive retries with a hand-fired clock. The
// system one runs `after`/`every` work on the main thread with QTimer and `offMain` work
// on a thread pool.
class KelvorScheduler {
public:
    class Task {
    public:
        virtual ~Task() = default;
        virtual void cancel() = 0;
    };
    using TaskPtr = std::shared_ptr<Task>;

    virtual ~KelvorScheduler() = default;
    // `work` once on the main thread after `delay`, unless cancelled first.
    virtual TaskPtr after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    // `work` on the main thread every `interval` until cancelled.
    virtual TaskPtr every(std::chrono::milliseconds interval, std::function<void()> work) = 0;
    // `work` on some other thread; it must bring its results back itself (`toMain`).
    virtual void offMain(std::function<void()> work) = 0;
    virtual std::chrono::steady_clock::time_point now() = 0;

    static std::shared_ptr<KelvorScheduler> system();
};

// The link and address facts a stack is created with.
struct KelvorNetwork {
    KelvorLink link = KelvorLink::wired;
    std::optional<std::string> address;
    std::optional<std::string> interfaceName;
    bool resolves = true;
    friend bool operator==(const KelvorNetwork&, const KelvorNetwork&) = default;
};

// Everything a new stack is made from; built from the settings by KelvorManager::stackConfig.
struct StackConfig {
    std::uint16_t bindPort = 0;
    std::string userAgent;
    std::optional<std::string> codecs;
    KelvorSrtp srtp = KelvorSrtp::bestEffort;
    KelvorIce ice = KelvorIce::off;
    std::optional<std::string> stunServer;
    std::uint64_t keepaliveMs = 30000;
    std::uint16_t rtpPortMin = 0;
    std::uint16_t rtpPortMax = 0;
    KelvorTransport transport = KelvorTransport::udp;
    std::optional<std::string> server;
    KelvorNetwork network;
    std::optional<std::vector<std::uint8_t>> pseudonymSalt;
    bool diagnosticTrace = false;
};

// What the adapter needs from the machine and the engine, each replaceable in tests.
struct KelvorEnvironment {
    std::shared_ptr<KelvorScheduler> scheduler;
    // Blocking; called off the main thread. Dotted IPv4 addresses, first-seen order.
    std::function<std::vector<std::string>(const std::string& host)> resolveHostIPv4;
    // The local IPv4 address the system would use toward a dotted IPv4 address.
    std::function<std::optional<std::string>(const std::string& toward)> localIPv4;
    // Creates and starts one engine stack; throws the binding's errors.
    std::function<std::shared_ptr<KelvorStack>(const StackConfig&)> createStack;
    // Refuses a session offer the adapter never asked for (status 488); may block briefly.
    std::function<void(KelvorStack&, std::uint64_t call, std::uint32_t status)> refuseSessionOffer;
    // Refuses a transfer the far end asked for (status 603); none when the engine has no way.
    std::function<void(KelvorStack&, std::uint64_t call, std::uint32_t status)> refuseTransfer;
    // The installation's pseudonym salt for the engine's diagnostics; none runs without.
    std::function<std::optional<std::vector<std::uint8_t>>()> pseudonymSalt;

    // The machine's resolver and routes, the real engine.
    static KelvorEnvironment system();
};

class KelvorManager : public SIPManager {
    Q_OBJECT
public:
    // At most this many unknown call handles keep their early events.
    static constexpr std::size_t earlyEventHandles = 32;
    // ... and each of them at most this many (its newest).
    static constexpr std::size_t earlyEventsPerHandle = 256;
    // The pump of a stack waits while this many of its events still wait for the main thread.
    static constexpr int pumpInFlightLimit = 256;
    // Registration retries before the engine holds the account: 5 s doubling up to 120 s.
    static constexpr std::chrono::seconds firstRetryDelay{5};
    static constexpr std::chrono::seconds longestRetryDelay{120};

    explicit KelvorManager(SettingsManager* settings, KelvorEnvironment environment = KelvorEnvironment::system(),
                           QObject* parent = nullptr);
    // The settings store, when the store is made after the engine class (the launch makes
    // the hub, and with it the store, after the call control).
    void setSettings(SettingsManager* store) { settings = store; }
    ~KelvorManager() override;

    // ---- engine start, stacks, trace (kelvormanager.cpp)
    SIPResult<> initialize() override;
    void setSipTrace(bool enabled) override;
    StackConfig stackConfig(KelvorTransport transport, std::optional<std::string> server,
                            std::optional<std::string> towardHost);
    void installStack(std::shared_ptr<KelvorStack> stack, const QString& key, const KelvorNetwork& network);
    // One event of the stack under `key`, on the main thread; the pumps call it, and so may tests.
    void handleEngineEvent(const KelvorEvent& event, const QString& key);

    // ---- registration (kelvormanager_registration.cpp)
    SIPResult<> registerAccount(const SIPAccount& account) override;
    void unregisterAccount(const SIPAccount& account) override;
    QUuid accountUUID(std::uint64_t engineAccount);
    void handleRegistrationEvent(const KelvorEvent& event);
    static std::optional<QString> reasonPhrase(const std::optional<KelvorBytes>& message);

    // ---- the machine's network position and the stack record (kelvormanager_stack.cpp);
    // none keeps state, all may run on any thread
    static std::vector<std::string> resolveHostIPv4(const std::string& host);
    static std::optional<std::string> localIPv4(const std::string& toward);
    static std::optional<std::string> interfaceName(const std::string& address);
    static KelvorLink linkKind(const std::string& interfaceName);
    static std::string hostPart(const std::string& text);
    static KelvorSrtp srtpPolicy(SRTPMode mode);
    // The binding's creation options for a stack record; `deviceAudio` when the engine
    // carries the audio itself.
    static KelvorStackOptions stackOptions(const StackConfig& config, bool deviceAudio);
    static std::shared_ptr<KelvorStack> createStack(const StackConfig& config);

    // ---- operations of the call half (kelvormanager_calls.cpp)
    SIPResult<ActiveCall> makeCall(const QString& to, const std::optional<SIPAccount>& account = std::nullopt,
                                   CallSupervisionMode supervision = CallSupervisionMode::none,
                                   const std::optional<QString>& supervisionTarget = std::nullopt) override;
    SIPResult<> answerCall(const std::optional<ActiveCall>& call = std::nullopt) override;
    SIPResult<> declineCall(const std::optional<ActiveCall>& call = std::nullopt) override;
    SIPResult<> hangup(const std::optional<ActiveCall>& call = std::nullopt) override;

    // ---- operations of later work (kelvormanager_later.cpp): until then they refuse
    // with notInitialized or do nothing
    void shutdown() override;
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
    bool isBLFPaused() const override;
    void pauseForNetworkLoss() override;
    void handleNetworkRecovery(std::function<void()> finished = {}) override;
    void refreshAudioDevices() override;
    void setAudioDevices(int input, int output) override;
    void setInputVolume(int percent) override;
    void setOutputVolume(int percent) override;
    QStringList availableCodecs() const override;
    void applyCodecPriorities(const QStringList& codecs) override;

    // ---- busy lamps from subscription and presence events (kelvormanager_blf_events.cpp)
    // The lamp a watched presence shows: ringing when the note mentions ringing, busy when it
    // mentions a phone, busy or a call or the activity says so, else by the basic state.
    static BLFStatus presenceLamp(const std::optional<std::string>& note, std::optional<KelvorActivity> activity,
                                  std::optional<KelvorBasic> basic);
    // Whether a subscription that ended for `reason` is worth subscribing again.
    static bool resubscribesAfter(std::optional<KelvorSubscriptionEnd> reason);

    // Read-only views for the application and its tests.
    const std::map<QString, std::shared_ptr<KelvorStack>>& installedStacks() const { return stacks; }
    std::size_t bufferedEarlyHandles() const { return earlyCallEventOrder.size(); }
    std::size_t bufferedEarlyEvents(std::uint64_t handle) const;
    // The engine's handle of an account the engine holds.
    std::optional<std::uint64_t> engineAccountHandle(const QUuid& accountId) const;

    // The adapter's stored state; the calls half reaches it from its own files.
protected:
    struct EngineAccount {
        std::shared_ptr<Kelvor::Account> account;
        QString stackKey;
        QString domain;
        int port = 0;
        QString serverIP;
    };
    struct PendingAccount {
        SIPAccount account;
        int port = 0;
        QString registrarAddress;
        QString serverIP;
        std::vector<std::string> peers;
        int token = 0;
    };
    struct AccountRoute {
        TransportType transport = TransportType::udp;
        int port = 0;
        QString serverHost;
        int serverPort = 0;
        std::optional<QString> serverIP;
        std::vector<std::string> peers;
    };
    // One stack's pump: a thread that reads the stack's events and posts each to the main thread.
    struct EventPump {
        std::atomic<bool> stop{false};
        std::atomic<int> inFlight{0};
        std::thread thread;
    };

    SettingsManager* settings;
    KelvorEnvironment environment;

    // stacks and their pumps
    std::map<QString, std::shared_ptr<KelvorStack>> stacks;
    std::map<QString, std::shared_ptr<EventPump>> eventLoops;
    QString primaryStackKey;
    std::map<QString, KelvorNetwork> stackNetworks;
    std::map<QString, std::vector<PendingAccount>> pendingStacks;
    int engineGeneration = 0;
    // accounts
    std::map<QString, EngineAccount> accounts;
    // calls: the calls half fills these (handleCallEvent, callPlaced)
    std::map<QString, std::shared_ptr<EngineCall>> engineCalls;
    std::map<std::uint64_t, QString> callIdByHandle;
    std::map<std::uint64_t, std::vector<KelvorEvent>> earlyCallEvents;
    std::deque<std::uint64_t> earlyCallEventOrder;
    std::set<QString> rejectedCallIds;
    std::set<QString> heldByFarEnd;
    // busy lamps: one presence subscription per watched extension, keyed by the lamp's key
    struct BLFSubscription {
        std::uint64_t subscription = 0;  // the engine's subscription handle
        QString accountId;
        std::optional<BLFStatus> presence;
    };
    std::map<QString, BLFSubscription> blfSubscriptions;
    // timers (KelvorScheduler tasks)
    KelvorScheduler::TaskPtr callTimer;
    KelvorScheduler::TaskPtr vuTimer;
    // settings in force
    std::optional<std::string> codecOrder;
    bool sipTraceEnabled = false;
    QString effectiveNatConfig = QStringLiteral("not configured yet");
    // registration
    std::map<QUuid, int> registrationTokens;
    std::map<QUuid, KelvorScheduler::TaskPtr> registrationRetries;
    std::map<QUuid, int> registrationAttempts;
    std::set<QUuid> confirmedSinceRecovery;

    // A call event whose handle has no call id yet is kept until callPlaced claims it.
    void bufferEarlyCallEvent(const KelvorEvent& event);
    // Runs on the main thread later; dropped when the adapter is gone by then.
    void toMain(std::function<void()> work);
    // The same from another thread, which may outlive the adapter: `alive` is its token.
    static void toMainWhileAlive(const std::weak_ptr<std::atomic<bool>>& alive, std::function<void()> work);

    // Implemented by the calls half (kelvormanager_calls.cpp).
    void handleIncomingCallEvent(const KelvorEvent& event, const QString& stackKey);
    void handleCallEvent(const KelvorEvent& event, const QString& callId);
    void handleCallReplaced(const KelvorEvent& event);
    void callPlaced(const QString& callId, std::uint64_t handle);
    // Rebuilds the INVITE screen's lists after accounts change.
    void updateInviteACL();
    // Turns the stored presence of the subscription's lamps into blfStatuses (BLF work).
    void refreshBLFLamps(std::uint64_t subscription);
    void scheduleBLFResubscribe();
    void handleBLFSubscriptionEvent(const KelvorEvent& event);
    void handleBLFPresenceEvent(const KelvorEvent& event);

private:
    void continueRegistration(const SIPAccount& account, const AccountRoute& route, int token, int generation);
    void stackConnected(std::shared_ptr<KelvorStack> stack, std::optional<QString> error, const QString& key,
                        const KelvorNetwork& network, int generation);
    void addEngineAccount(const SIPAccount& account, const QString& stackKey, const std::shared_ptr<KelvorStack>& stack,
                          int port, const QString& registrarAddress, const QString& serverIP,
                          const std::vector<std::string>& peers);
    void removeEngineAccount(const EngineAccount& account);
    void scheduleRegistrationRetry(const SIPAccount& account, const QString& reason);
    void retryRegistration(const QUuid& accountId);
    void cancelRegistrationRetry(const QUuid& accountId);
    void publishStatus(const QUuid& accountId, RegistrationState state, std::optional<QString> error);
    void startPump(const QString& key, KelvorStack& stack);
    void stopPumps();

    // Owned by the pumps' posts: lets a post that outlives the adapter do nothing.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

    // ---- calls: placing, call events and ends, incoming calls and the INVITE screen
    // (kelvormanager_calls.cpp, kelvormanager_incoming.cpp)
public:
    // How far a call has come, as the engine's progress reports it.
    enum class CallTransition { dialing, ringing, confirmed };
    // The single end of every call: marks it ended once, writes its history, releases the
    // engine side and takes it off the list one second later.
    void endCall(const QString& callId, std::uint32_t lastStatus, const QString& lastReason);
    // What the INVITE screen admits now.
    InviteAccessList inviteAccessList() const { return inviteScreen.current(); }

protected:
    void handleCallState(const QString& callId, CallTransition transition, std::uint32_t status);
    // The call's hold mark as this end set it, published when it changed.
    void setHeldHere(const QString& callId, bool held);
    void startCallTimer();
    void stopCallTimer();
    void releaseEngineCall(const QString& callId);
    void removeEndedCall(const QString& callId);
    // Installs the screening callback with inviteScreen on a new stack.
    void installInviteScreen(KelvorStack& stack);
    static std::uint32_t inviteScreenCallback(const kelvor_screen_request_t* request, void* policy);

    // Read by the engine's screening callback on the stacks' poll threads; every stack is
    // closed before it goes.
    InviteScreenPolicy inviteScreen;
    int aclToken = 0;
    bool inviteACLFollowsAccounts = false;
    // The pending removal of each ended call from the list (a task runs only while held).
    std::map<QString, KelvorScheduler::TaskPtr> endedCallRemovals;

    // ---- the access list's memory of its servers (kelvormanager_incoming.cpp)
    // The addresses each configured server name had at its last successful look-up; a name
    // that stops resolving keeps these until it resolves again or leaves the accounts.
    std::map<std::string, std::vector<std::string>> aclLastAddresses;

    // ---- command hooks (kelvormanager_hooks.cpp)
public:
    // The hooks the adapter raises its call events on; the launch's by default, none for none.
    void setCommandHooks(CommandHookManager* hooks) {
        commandHooks = hooks;
        commandHooksChosen = true;
    }
    // The ringer incoming calls ring on; the launch's by default, none for silence.
    void setRingtones(RingtoneManager* ringer) {
        ringtones = ringer;
        ringtonesChosen = true;
    }

protected:
    // Raises a call event's hook with the accounts of this adapter's settings store.
    void runCommandHook(CallHookEvent event, const ActiveCall& call, int duration);
    CommandHookManager* commandHooks = nullptr;
    bool commandHooksChosen = false;
    // Starts ringing (the ringer follows the chosen output device) or stops it.
    void ring(bool on);
    RingtoneManager* ringtones = nullptr;
    bool ringtonesChosen = false;

    // ---- audio devices and roles (kelvormanager_devices.cpp)
public:
    // A burst of device changes leads to one refresh this long after the last.
    static constexpr std::chrono::milliseconds audioHotplugDebounce{1500};
    // The published devices with the system default first.
    QList<AudioDevice> inputDevices() const override;
    QList<AudioDevice> outputDevices() const override;
    // The devices the user chose, as the call audio should use them; none while no choice
    // was made or the chosen device is not in the list.
    std::optional<AudioDevice> chosenInputDevice() const;
    std::optional<AudioDevice> chosenOutputDevice() const;
    // Whether each role of the stack now uses the chosen device (microphone, speaker).
    std::pair<bool, bool> applyAudioRoles(KelvorStack& stack);
    // A change of the system's devices: one refresh after the burst, the live call's devices
    // left alone until the last call ends.
    void handleAudioDeviceChange();
    bool audioHotplugRefreshPending() const { return pendingAudioHotplugRefresh; }
    // Where the device list comes from: the audio layer unless replaced (tests).
    void setAudioDeviceSource(std::function<std::expected<std::vector<SystemAudioDevice>, QString>()> source);
    // Re-applies the devices saved in the settings after a change; the application state
    // sets it. Without it the chosen names stay where their devices remain.
    std::function<void()> applySavedAudioDevices;

protected:
    std::expected<std::vector<SystemAudioDevice>, QString> readAudioDevices() const;
    std::optional<AudioDevice> firstRealDevice(const QList<AudioDevice>& devices) const;
    void watchSystemAudioDevices();
    void setDirectionGain(KelvorAudioDirection direction, int percent);
    bool anyCallLive() const;
    void reapplySavedAudioDevices();
    // Runs the refresh a device change left for the end of the last call.
    void replayDeferredAudioRefresh();
    std::optional<QString> selectedInputName;
    std::optional<QString> selectedOutputName;
    std::optional<int> systemDefaultInputId;
    std::optional<int> systemDefaultOutputId;
    QStringList virtualDeviceNames;
    KelvorScheduler::TaskPtr audioHotplugDebounceTask;
    bool pendingAudioHotplugRefresh = false;
    bool audioDevicesWatched = false;
    std::function<std::expected<std::vector<SystemAudioDevice>, QString>()> audioDeviceSource;

    // ---- busy-lamp subscriptions (kelvormanager_blf.cpp)
public:
    // Ended lamps are subscribed again this long after the first of them ended.
    static constexpr std::chrono::seconds blfResubscribeDelay{30};
    // The engine's presence subscriptions, replaceable in tests: `watch` subscribes an
    // account to a target's presence and gives the handle (throws), `state` reads a
    // subscription's state (may throw), `end` ends one.
    struct BLFEngine {
        std::function<std::uint64_t(KelvorStack&, std::uint64_t account, const std::string& target)> watch;
        std::function<std::optional<KelvorSubscriptionState>(KelvorStack&, std::uint64_t subscription)> state;
        std::function<void(KelvorStack&, std::uint64_t subscription)> end;
        static BLFEngine system();
    };
    void setBLFEngine(BLFEngine engine);
    // The lamp a NOTIFY's presence document gives (basic status, person activity, note);
    // none when the message carries no presence document.
    static std::optional<BLFStatus> notifiedPresenceLamp(const KelvorBytes& message);
    // Subscribes the stored keys that have no subscription through the first held account.
    void subscribeMissingBLF();

protected:
    KelvorStack* blfStack(const QString& accountId) const;
    std::optional<QString> firstHeldAccount() const;
    void endBLFSubscription(const BLFSubscription& entry);
    void refreshBLFLampsOf(std::optional<std::uint64_t> only);
    BLFEngine blfEngine = BLFEngine::system();
    KelvorScheduler::TaskPtr blfResubscribeTask;
    bool blfPaused = false;
};
