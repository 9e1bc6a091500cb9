#pragma once
// The Kelvor engine's SIPManager. It drives the engine through the binding only: one
// KelvorStack per transport and server key, each with an event pump that brings the
// stack's events to the main thread, where every field of this class lives.
// Most of its work is done by parts that own their state and reach the rest only through
// the face this class gives each of them (the *Face functions, kelvormanager.cpp): the
// stacks and their pumps (KelvorStacks), the accounts and their registration
// (KelvorRegistrations), network loss and recovery (KelvorNetworkRecovery), the busy lamps
// (KelvorBLF), call quality (KelvorQuality), audio devices (KelvorDevices), each call's
// sound card (KelvorCallAudio), the local ringback (KelvorRingback), the calls' engine
// records with their handles, marks and timers (KelvorCallRecords), the INVITE screen with
// the ringing of arriving calls (KelvorArrivals), the admitted incoming calls
// (KelvorIncoming), in-call control (KelvorInCall) and placing and ending calls with the
// early events of handles not yet placed (KelvorCalls, KelvorEarlyEvents).
// Recording and shutdown stay in this class itself, as the wiring of the parts, with the
// engine's generation the parts read.
#include <QObject>
#include <QString>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "binding/c/enums.hpp"
#include "binding/events/event.hpp"
#include "calls/audiodevices.hpp"
#include "calls/commandhooks.hpp"
#include "calls/invitescreen.hpp"
#include "calls/kelvorarrivals.hpp"
#include "calls/kelvorblf.hpp"
#include "calls/kelvorcallrecords.hpp"
#include "calls/kelvorcallaudio.hpp"
#include "calls/kelvorcalls.hpp"
#include "calls/kelvorcallwaiting.hpp"
#include "calls/kelvordevices.hpp"
#include "calls/kelvorearlyevents.hpp"
#include "calls/kelvorincall.hpp"
#include "calls/kelvorincoming.hpp"
#include "calls/kelvornetworkrecovery.hpp"
#include "calls/kelvorquality.hpp"
#include "calls/kelvorregistrations.hpp"
#include "calls/kelvorringback.hpp"
#include "calls/kelvorstackconfig.hpp"
#include "calls/kelvorstacks.hpp"
#include "calls/sipmanager.hpp"
#include "calls/unregisterwatch.hpp"
#include "clock/scheduler.hpp"
#include "settings/models/sipaccount.hpp"

class KelvorStack;
struct KelvorStackOptions;
class SettingsManager;
namespace Kelvor {
class Account;
class CallAudio;
class CallAudioDevice;
class Call;
class Media;
}
struct kelvor_stream_stats_t;
struct EngineCall;  // the calls half's per-call record (enginecall.hpp)
class ArrivalRinging;  // what the stacks' loops ring arriving calls by (arrivalringing.hpp)
class RingtoneManager;
struct NetworkSettings;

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
    // The sound card a connected call plays and captures through when the host carries the
    // call's audio, on the chosen microphone and speaker (platform device ids; 0 for the
    // system's default); none leaves such calls silent.
    std::function<std::shared_ptr<Kelvor::CallAudioDevice>(int inputDevice, int outputDevice)> callAudioDevice;

    // Where the Contact each account last registered is kept for the next run
    // (RegisteredContacts); empty keeps none.
    QString registeredContactsFile;

    // The machine's resolver and routes, the real engine.
    static KelvorEnvironment system();
};

class KelvorManager : public SIPManager {
    Q_OBJECT
public:
    // At most this many unknown call handles keep their early events, each at most this many
    // (its newest): the KelvorEarlyEvents part (kelvorearlyevents.hpp).
    static constexpr std::size_t earlyEventHandles = KelvorEarlyEvents::handleLimit;
    static constexpr std::size_t earlyEventsPerHandle = KelvorEarlyEvents::eventsPerHandle;
    // The pump of a stack waits while this many of its events still wait for the main thread
    // (the KelvorStacks part, kelvorstacks.hpp).
    static constexpr int pumpInFlightLimit = KelvorStacks::pumpInFlightLimit;
    // Registration retries before the engine holds the account: 5 s doubling up to 120 s (the
    // KelvorRegistrations part, kelvorregistrations.hpp).
    static constexpr std::chrono::seconds firstRetryDelay = KelvorRegistrations::firstRetryDelay;
    static constexpr std::chrono::seconds longestRetryDelay = KelvorRegistrations::longestRetryDelay;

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
    void installStack(std::shared_ptr<KelvorStack> stack, const QString& key, const KelvorNetwork& network) {
        stacks.install(std::move(stack), key, network);
    }
    // The handler every stack's engine log goes to: one line of the application's log per
    // engine line. Any thread.
    static void engineLog(KelvorLogLevel level, const std::string& target, const std::string& message,
                          std::uint64_t suppressed) {
        KelvorStacks::engineLog(level, target, message, suppressed);
    }
    // One event of the stack under `key`, on the main thread; the pumps call it, and so may tests.
    void handleEngineEvent(const KelvorEvent& event, const QString& key);

    // ---- registration: the KelvorRegistrations part (kelvorregistrations.hpp), wired in
    // kelvormanager.cpp
    SIPResult<> registerAccount(const SIPAccount& account) override;
    void unregisterAccount(const SIPAccount& account) override;
    QUuid accountUUID(std::uint64_t engineAccount) { return registrations.accountOf(engineAccount); }
    void handleRegistrationEvent(const KelvorEvent& event) { registrations.registrationEvent(event); }
    // Why the TLS link of the account's stack was refused, as the account's status says it;
    // none while the link is up or was refused for no TLS reason.
    std::optional<QString> linkRefusalText(const QUuid& id) { return registrations.linkRefusalText(id); }
    static std::optional<QString> reasonPhrase(const std::optional<KelvorBytes>& message) {
        return KelvorRegistrations::reasonPhrase(message);
    }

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
    // The user's added TLS trust from the stored network record into a stack record, and from
    // the record into the binding's options (kelvormanager_trust.cpp). A pin that does not read
    // as a fingerprint is dropped with a log line: the platform's roots still apply.
    static void addTrust(const NetworkSettings& network, StackConfig& config);
    static void addTrust(const StackConfig& config, KelvorStackOptions& options);
    // From the engine's start on, a change of the network page's TLS trust reaches the TLS
    // accounts at once: each whose link was made with other trust registers again with it.
    void followTrust();
    QMetaObject::Connection trustWatch;

    // ---- placing and ending calls: the KelvorCalls part (kelvorcalls.hpp), wired in
    // kelvormanager.cpp
    SIPResult<ActiveCall> makeCall(const QString& to, const std::optional<SIPAccount>& account = std::nullopt,
                                   CallSupervisionMode supervision = CallSupervisionMode::none,
                                   const std::optional<QString>& supervisionTarget = std::nullopt) override;
    SIPResult<> answerCall(const std::optional<ActiveCall>& call = std::nullopt) override;
    SIPResult<> declineCall(const std::optional<ActiveCall>& call = std::nullopt) override;
    SIPResult<> hangup(const std::optional<ActiveCall>& call = std::nullopt) override;

    // ---- the other operations: the parts' forwards (kelvormanager.cpp) and later work
    // (kelvormanager_later.cpp), which until then refuses with notInitialized or does nothing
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
    // Call audio runs through the host's own streams, which have an echo canceller only where
    // the host says so.
    bool echoCancellationRuns() const override;
    QStringList availableCodecs() const override;
    void applyCodecPriorities(const QStringList& codecs) override;

    // ---- busy lamps (the KelvorBLF part, kelvorblf.hpp)
    static BLFStatus presenceLamp(const std::optional<std::string>& note, std::optional<KelvorActivity> activity,
                                  std::optional<KelvorBasic> basic) {
        return KelvorBLF::presenceLamp(note, activity, basic);
    }
    static bool resubscribesAfter(std::optional<KelvorSubscriptionEnd> reason) {
        return KelvorBLF::resubscribesAfter(reason);
    }

    // Read-only views for the application and its tests.
    const std::map<QString, std::shared_ptr<KelvorStack>>& installedStacks() const { return stacks.all(); }
    std::size_t bufferedEarlyHandles() const { return calls.earlyHandles(); }
    std::size_t bufferedEarlyEvents(std::uint64_t handle) const { return calls.earlyEventsOf(handle); }
    // The engine's handle of an account the engine holds.
    std::optional<std::uint64_t> engineAccountHandle(const QUuid& accountId) const {
        return registrations.handleOf(accountId);
    }

    // The adapter's stored state; the calls half reaches it from its own files.
protected:
    KelvorEnvironment environment;

    // The engine's generation: each teardown counts it up, and a step begun under an earlier
    // one (in this class or a part) does nothing.
    int engineGeneration = 0;
    // settings in force
    std::optional<std::string> codecOrder;

public:
    // The engine's codec names in its order, each once; empty when the engine cannot say.
    static QStringList availableCodecNames();
    // The preferred names matched to engine names (either a prefix of the other, case
    // ignored), each once, joined by ","; none when nothing matched.
    static std::optional<std::string> codecOrderString(const QStringList& preferred, const QStringList& available);

protected:
    QString effectiveNatConfig = QStringLiteral("not configured yet");
    // Runs on the main thread later; dropped when the adapter is gone by then.
    void toMain(std::function<void()> work);
    // The same from another thread, which may outlive the adapter: `alive` is its token.
    static void toMainWhileAlive(const std::weak_ptr<std::atomic<bool>>& alive, std::function<void()> work);

private:
    // Owned by the pumps' posts: lets a post that outlives the adapter do nothing.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

    // The calls' engine records, their handles, marks and timers: the KelvorCallRecords part
    // (kelvorcallrecords.hpp), wired in kelvormanager.cpp.
    KelvorCallRecords::Face callRecordsFace();
    KelvorCallRecords callRecords{callRecordsFace()};

    // The INVITE screen and the ringing of arriving calls by the stacks' loops: the
    // KelvorArrivals part (kelvorarrivals.hpp), wired in kelvormanager.cpp.
    KelvorArrivals::Face arrivalsFace();
    KelvorArrivals arrivals{arrivalsFace()};

    // The admitted incoming calls: the KelvorIncoming part (kelvorincoming.hpp), wired in
    // kelvormanager.cpp.
    KelvorIncoming::Face incomingFace();
    KelvorIncoming incoming{incomingFace()};

    KelvorStacks::Face stacksFace();
    KelvorStacks stacks{stacksFace()};

    KelvorRegistrations::Face registrationsFace();
    // The machine's position toward a dotted IPv4 address; its link is down without a route.
    KelvorNetwork positionToward(const std::string& toward) const;
    KelvorRegistrations registrations{registrationsFace(), environment.registeredContactsFile};

    // Placing and ending calls: the KelvorCalls part (kelvorcalls.hpp), wired in
    // kelvormanager.cpp. It comes after alive_, whose token its face copies.
    KelvorCalls::Face callsFace();
    KelvorCalls calls{callsFace()};

    // Taking another call holds the talking ones first: the KelvorCallWaiting part
    // (kelvorcallwaiting.hpp), wired in kelvormanager.cpp.
    KelvorCallWaiting::Face callWaitingFace();
    KelvorCallWaiting callWaiting{callWaitingFace()};

public:
    // The single end of every call: marks it ended once, writes its history, releases the
    // engine side and takes it off the list one second later.
    void endCall(const QString& callId, std::uint32_t lastStatus, const QString& lastReason) {
        calls.end(callId, lastStatus, lastReason);
    }
    // What the INVITE screen admits now.
    InviteAccessList inviteAccessList() const { return arrivals.accessList(); }

protected:
    void stopCallTimer() { callRecords.stopTimers(); }
    // What the stacks' loops ring arriving calls by (the KelvorArrivals part).
    const ArrivalRinging& arrivalRinging() const { return arrivals.ringing(); }

    // ---- each connected call's sound through the host's sound card, when the host carries
    // the call's audio: the KelvorCallAudio part (kelvorcallaudio.hpp), wired in kelvormanager.cpp
public:
    // The audio path of a call, while it has one.
    std::shared_ptr<Kelvor::CallAudio> callAudio(const QString& callId) const { return callAudios.of(callId); }

protected:
    // The local ringback of an outgoing call whose far end rings without early media: the
    // KelvorRingback part (kelvorringback.hpp), wired in kelvormanager.cpp.
    KelvorRingback::Face ringbackFace();
    KelvorRingback ringback{ringbackFace()};

private:
    KelvorCallAudio::Face callAudioFace();
    KelvorCallAudio callAudios{callAudioFace()};
    // ---- in-call control: a call's engine objects, hold, mute, digits, transfers, the
    // KelvorInCall part (kelvorincall.hpp), wired in kelvormanager.cpp
public:
    std::shared_ptr<Kelvor::Media> engineMedia(const QString& callId) const { return inCall.media(callId); }
    static std::expected<QString, QString> transferTargetUri(const QString& to, const QString& domain) {
        return KelvorInCall::transferTargetUri(to, domain);
    }
    void setMuteDeviceAudio(std::function<void(KelvorStack& stack, bool muted)> mute) {
        inCall.setDeviceMute(std::move(mute));
    }

private:
    KelvorInCall::Face inCallFace();
    KelvorInCall inCall{inCallFace()};

    // ---- leaving the network: teardown, the un-REGISTER watch and the bounded waits
    // (kelvormanager_shutdown.cpp)
public:
    // How long shutdown lets the un-REGISTERs and BYEs leave and be answered before it
    // closes the stacks.
    static constexpr std::chrono::milliseconds shutdownDrain{500};
    // How long a start, the adapter's end or the process's end waits for the closes that
    // earlier shutdowns left running.
    static constexpr std::chrono::milliseconds closingWait{8000};
    // Waits up to `limit` for every close an earlier shutdown started (process-wide); a
    // close still running after that is left to finish and logged.
    static void awaitClosing(std::chrono::milliseconds limit = closingWait);
    void closeEngine(double unregisterTimeout, std::function<void()> finished) override;
    void emergencyStop(double timeout, std::function<void()> finished) override;

    // The un-REGISTER watch (watchUnregistration, waitForUnregistration).
    using UnregisterWatch = ::UnregisterWatch;
    // Blocks until every call has ended or the deadline passed; true when all ended.
    static bool waitForCallsEnded(const std::vector<std::shared_ptr<Kelvor::Call>>& calls,
                                  std::chrono::steady_clock::time_point deadline);

protected:
    struct Teardown {
        std::vector<std::shared_ptr<KelvorStack>> stacks;
        std::shared_ptr<UnregisterWatch> watch;
        std::vector<std::shared_ptr<EngineCall>> calls;
        // The engine call of each of the first records of `calls`, as its queue held it
        // when the teardown began (set on that queue).
        std::vector<std::shared_ptr<std::shared_ptr<Kelvor::Call>>> engineCalls;
    };
    // Hangs up, unregisters and forgets everything; the stacks still run.
    Teardown tearDownEngine();
    // Waits, until the deadline, for the queued hang-ups to reach the engine and for the
    // un-REGISTERs and call ends to be confirmed.
    static void drainFarewells(const Teardown& teardown, std::chrono::steady_clock::time_point deadline);
    static void closeStacks(const Teardown& teardown);

    // ---- call quality: MOS estimate and the media watchdog, the KelvorQuality part
    // (kelvorquality.hpp), wired in kelvormanager.cpp
public:
    static constexpr int frozenPollLimit = KelvorQuality::frozenPollLimit;
    static constexpr std::chrono::seconds mediaRecoverySpacing = KelvorQuality::mediaRecoverySpacing;
    using StreamSnapshot = KelvorQuality::StreamSnapshot;
    static double meanOpinionScore(double rttMs, double jitterMs, double lossPercent) {
        return KelvorQuality::meanOpinionScore(rttMs, jitterMs, lossPercent);
    }
    void pollMosScore() { quality.poll(); }
    void qualitySample(const QString& callId, const kelvor_stream_stats_t& stats) { quality.sample(callId, stats); }
    std::optional<StreamSnapshot> lastStreamSnapshot(const QString& callId) const {
        return quality.lastSnapshot(callId);
    }
    void logQualitySummary(const QString& callId, double duration) { quality.logSummary(callId, duration); }
    // How many media renegotiations the watchdog started.
    int mediaRenegotiationCount() const { return quality.renegotiationCount(); }

private:
    KelvorQuality::Face qualityFace();
    KelvorQuality quality{qualityFace()};

    // ---- call recording control (kelvormanager_recording.cpp)
public:
    // A name and its "-2" ... suffixes tried before a recording gives up.
    static constexpr int maxRecordingSuffix = 100;
    // Creates `name` (a ".wav" name) in `folder`, or the first free "-N" variant of it, with
    // O_EXCL so no existing file is ever taken over; its path, or none with errno set.
    static std::optional<QString> reserveRecordingFile(const QString& folder, const QString& name);
    // The writer of a call's mixed audio (WAV, 16 kHz, both directions in one channel) into
    // the reserved file, and its stop. The engine's recorder by default
    // (kelvormanager_record.cpp); tests may put their own in. Without one, a recording is
    // refused.
    static void recordCallToFile(const QString& callId, Kelvor::Media& media, const QString& path);
    static void stopCallRecording(const QString& callId, Kelvor::Media& media);
    std::function<void(const QString& callId, Kelvor::Media& media, const QString& path)> recordMixedAudio =
        &KelvorManager::recordCallToFile;
    std::function<void(const QString& callId, Kelvor::Media& media)> stopMixedAudio =
        &KelvorManager::stopCallRecording;

    // ---- network loss and recovery: the KelvorNetworkRecovery part (kelvornetworkrecovery.hpp),
    // wired in kelvormanager.cpp
public:
    // Recovery looks for a first confirmed registration this often, this many times (12 s).
    static constexpr std::chrono::milliseconds recoveryConfirmationPoll = KelvorNetworkRecovery::confirmationPoll;
    static constexpr int recoveryConfirmationPolls = KelvorNetworkRecovery::confirmationPolls;
    // New calls are refused while set (and the lamps wait, in their part).
    bool pausedForNetwork() const { return recovery.paused(); }

private:
    KelvorNetworkRecovery::Face recoveryFace();
    KelvorNetworkRecovery recovery{recoveryFace()};

    // ---- command hooks and ringing (SIPManager's)
public:
    // The hooks the adapter raises its call events on; the launch's by default, none for none.
    using SIPManager::setCommandHooks;
    // The ringer incoming calls ring on; the launch's by default, none for silence.
    using SIPManager::setRingtones;

protected:

    // ---- audio devices and roles: the KelvorDevices part (kelvordevices.hpp), wired in
    // kelvormanager.cpp
public:
    static constexpr std::chrono::milliseconds audioHotplugDebounce = KelvorDevices::hotplugDebounce;
    // The published devices with the system default first.
    QList<AudioDevice> inputDevices() const override;
    QList<AudioDevice> outputDevices() const override;
    std::optional<AudioDevice> chosenInputDevice() const { return devices.chosenInput(); }
    std::optional<AudioDevice> chosenOutputDevice() const { return devices.chosenOutput(); }
    std::pair<bool, bool> applyAudioRoles(KelvorStack& stack) { return devices.applyRoles(stack); }
    void handleAudioDeviceChange() { devices.changed(); }
    bool audioHotplugRefreshPending() const { return devices.refreshPending(); }
    // Where the device list comes from: the audio layer unless replaced (tests).
    void setAudioDeviceSource(std::function<std::expected<std::vector<SystemAudioDevice>, QString>()> source) {
        devices.setSource(std::move(source));
    }
    // Re-applies the devices saved in the settings after a change; the application state
    // sets it. Without it the chosen names stay where their devices remain.
    std::function<void()> applySavedAudioDevices;

private:
    KelvorDevices::Face devicesFace();
    KelvorDevices devices{devicesFace()};

    // ---- busy-lamp subscriptions: the KelvorBLF part (kelvorblf.hpp), wired in kelvormanager.cpp
public:
    static constexpr std::chrono::seconds blfResubscribeDelay = KelvorBLF::resubscribeDelay;
    using BLFEngine = KelvorBLF::Engine;
    void setBLFEngine(BLFEngine engine) { blf.setEngine(std::move(engine)); }
    static std::optional<BLFStatus> notifiedPresenceLamp(const KelvorBytes& message) {
        return KelvorBLF::notifiedPresenceLamp(message);
    }
    void subscribeMissingBLF() { blf.subscribeMissing(); }

private:
    KelvorBLF::Face blfFace();
    KelvorBLF blf{blfFace()};
};
