// KelvorManager: construction, engine start, stack records, stack installation with its
// event pump, and the dispatch of engine events to the adapter's handlers.
#include "calls/kelvormanager.hpp"

#include <QPointer>

#include <QCoreApplication>
#include <QDateTime>

#include <sys/random.h>

#include <stdexcept>

#include "binding/calls/account.hpp"
#include "binding/statics/call_statics.hpp"
#include "binding/media/platform_audio_device.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "calls/enginecall.hpp"
#include "calls/registeredcontacts.hpp"
#include "settings/log.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"

namespace {

using namespace std::chrono_literals;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Work on the main thread, posted through the application object so that a post outlives
// nothing it points at: `work` runs only while `alive` does.
void postToMain(const std::weak_ptr<std::atomic<bool>>& alive, std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [alive, work = std::move(work)] {
            if (auto token = alive.lock(); token && token->load()) work();
        },
        Qt::QueuedConnection);
}

// A fixed public address, only to ask the routing table which interface faces the world.
constexpr const char* routeProbeAddress = "9.9.9.9";
const QString saltItem = QStringLiteral("kelvor_pseudonym_salt");
constexpr std::size_t saltBytes = 16;

// The installation's pseudonym salt: the stored one, or 16 new random bytes that are used
// only once the secure store kept them, so every run with a salt uses the same one.
std::optional<std::vector<std::uint8_t>> storedPseudonymSalt() {
    auto& store = KeychainManager::shared();
    if (auto stored = store.decryptData(saltItem); stored && static_cast<std::size_t>(stored->size()) >= saltBytes)
        return std::vector<std::uint8_t>(stored->begin(), stored->end());
    std::vector<std::uint8_t> fresh(saltBytes);
    if (getrandom(fresh.data(), fresh.size(), 0) != static_cast<ssize_t>(fresh.size())) return std::nullopt;
    const QByteArray bytes(reinterpret_cast<const char*>(fresh.data()), static_cast<qsizetype>(fresh.size()));
    if (!store.encryptAndSave(bytes, saltItem)) return std::nullopt;
    return fresh;
}

KelvorEnvironment withScheduler(KelvorEnvironment environment) {
    if (!environment.scheduler) environment.scheduler = KelvorScheduler::system();
    return environment;
}

}  // namespace

KelvorEnvironment KelvorEnvironment::system() {
    KelvorEnvironment e;
    e.scheduler = KelvorScheduler::system();
    e.resolveHostIPv4 = &KelvorManager::resolveHostIPv4;
    e.localIPv4 = &KelvorManager::localIPv4;
    e.createStack = &KelvorManager::createStack;
    e.pseudonymSalt = &storedPseudonymSalt;
    e.callAudioDevice = [](int input, int output) {
        return std::make_shared<Kelvor::PlatformAudioDevice>(static_cast<std::uint32_t>(input),
                                                             static_cast<std::uint32_t>(output));
    };
    // Both run off the loop: the command's wake sends the refusal now.
    e.refuseSessionOffer = [](KelvorStack& stack, std::uint64_t call, std::uint32_t status) {
        stack.command([&] { Kelvor::callRejectSession(stack.handle(), call, status, stack.nowMs()); });
    };
    e.refuseTransfer = [](KelvorStack& stack, std::uint64_t call, std::uint32_t status) {
        stack.command([&] { Kelvor::callRejectTransfer(stack.handle(), call, status, stack.nowMs()); });
    };
    e.registeredContactsFile = RegisteredContacts::defaultFile();
    return e;
}

KelvorManager::KelvorManager(SettingsManager* settings, KelvorEnvironment environment, QObject* parent)
    : SIPManager(parent),
      environment(withScheduler(std::move(environment))) {
    this->settings = settings;
    connect(this, &SIPManager::rejectNewCallsChanged, this, [this] { arrivals.updateRinging(); });
}

KelvorRegistrations::Face KelvorManager::registrationsFace() {
    KelvorRegistrations::Face face;
    face.initialized = [this] { return isInitialized(); };
    face.settings = [this] { return settings; };
    face.generation = [this] { return engineGeneration; };
    face.stack = [this](const QString& key) { return stacks.find(key); };
    face.primaryKey = [this] { return stacks.primaryKey(); };
    face.primaryHost = [this] {
        const auto primary = stacks.find(stacks.primaryKey());
        return hostPart(primary ? primary->bindAddress() : std::string("127.0.0.1"));
    };
    face.udpStackAt = [this](const std::string& host) { return stacks.udpAt(host); };
    face.stackConfig = [this](KelvorTransport transport, std::optional<std::string> server,
                              std::optional<std::string> towardHost) {
        return stackConfig(transport, std::move(server), std::move(towardHost));
    };
    face.trust = [this] {
        StackConfig trust;
        if (settings) addTrust(settings->networkSettings(), trust);
        return trust;
    };
    face.installStack = [this](std::shared_ptr<KelvorStack> stack, const QString& key, const KelvorNetwork& network) {
        stacks.install(std::move(stack), key, network);
    };
    face.positionToward = [this](const std::string& toward) { return positionToward(toward); };
    face.moveStack = [this](const QString& key, const KelvorNetwork& to) {
        const auto stack = stacks.find(key);
        if (!stack) throw std::runtime_error("no such stack");
        const QString verdict = KelvorNetworkRecovery::moveStack(*stack, to);
        stacks.setNetwork(key, to);
        return verdict;
    };
    face.takeUnusedStreamStack = [this](const QString& key) { return stacks.takeUnusedStream(key); };
    face.showStatus = [this](const QUuid& accountId, const AccountStatus& status) { setAccountStatus(accountId, status); };
    face.statuses = [this] { return accountStatuses(); };
    face.showStatuses = [this](const QHash<QUuid, AccountStatus>& statuses) { setAccountStatuses(statuses); };
    face.showOverall = [this](const QString& state) { setOverallRegistrationState(state); };
    face.showError = [this](const QString& error) { setCurrentError(error); };
    face.updateInviteACL = [this] { arrivals.updateAccessList(); };
    face.accountsChanged = [this] { arrivals.updateRinging(); };
    face.subscribeLamps = [this] { subscribeMissingBLF(); };
    face.resolveHostIPv4 = environment.resolveHostIPv4;
    face.localIPv4 = environment.localIPv4;
    face.createStack = environment.createStack;
    face.srtpPolicy = &KelvorManager::srtpPolicy;
    face.scheduler = environment.scheduler;
    face.alive = alive_;
    face.postWhileAlive = &KelvorManager::toMainWhileAlive;
    return face;
}

KelvorNetworkRecovery::Face KelvorManager::recoveryFace() {
    KelvorNetworkRecovery::Face face;
    face.initialized = [this] { return isInitialized(); };
    face.settings = [this] { return settings; };
    face.generation = [this] { return engineGeneration; };
    face.stacks = [this] {
        return std::vector<std::pair<QString, std::shared_ptr<KelvorStack>>>(stacks.all().begin(), stacks.all().end());
    };
    face.network = [this](const QString& key) { return stacks.network(key); };
    face.setNetwork = [this](const QString& key, const KelvorNetwork& network) { stacks.setNetwork(key, network); };
    face.positionToward = [this](const std::string& toward) { return positionToward(toward); };
    face.restartRegistrations = [this] {
        registrations.countConfirmations();
        registrations.retryNow();
    };
    face.serverToward = [this](const QString& stackKey) { return registrations.serverToward(stackKey); };
    face.anyConfirmed = [this] { return registrations.anyConfirmed(); };
    face.rebind = [this](const std::set<QString>& rebuiltStacks) { registrations.rebind(rebuiltStacks); };
    face.pauseLamps = [this](bool paused) { blf.setPaused(paused); };
    face.lampsPaused = [this] { return blf.paused(); };
    face.darkenLamps = [this] {
        auto lamps = blfStatuses();
        for (auto it = lamps.begin(); it != lamps.end(); ++it) it.value() = BLFStatus::unknown;
        setBlfStatuses(lamps);
    };
    face.refreshLamps = [this] { refreshBLF(); };
    face.resubscribeLamps = [this] {
        if (settings) subscribeBLF(settings->blfEntries());
    };
    face.closeEngine = [this](double unregisterTimeout, std::function<void()> finished) {
        closeEngine(unregisterTimeout, std::move(finished));
    };
    face.initialize = [this] { return initialize(); };
    face.registerAccount = [this](const SIPAccount& account) { return registerAccount(account); };
    face.scheduler = environment.scheduler;
    face.alive = alive_;
    face.postWhileAlive = &KelvorManager::toMainWhileAlive;
    return face;
}

KelvorNetwork KelvorManager::positionToward(const std::string& toward) const {
    KelvorNetwork n;
    n.address = environment.localIPv4(toward);
    if (n.address) n.interfaceName = interfaceName(*n.address);
    n.link = !n.address ? KelvorLink::down : n.interfaceName ? linkKind(*n.interfaceName) : KelvorLink::wired;
    n.resolves = true;
    return n;
}

SIPResult<> KelvorManager::registerAccount(const SIPAccount& account) { return registrations.add(account); }
void KelvorManager::unregisterAccount(const SIPAccount& account) { registrations.remove(account); }

KelvorBLF::Face KelvorManager::blfFace() {
    KelvorBLF::Face face;
    face.initialized = [this] { return isInitialized(); };
    face.settings = [this] { return settings; };
    face.heldAccount = [this](const QString& accountId) -> std::optional<KelvorBLF::HeldAccount> {
        const auto account = registrations.held(accountId);
        if (!account) return std::nullopt;
        return KelvorBLF::HeldAccount{account->account, account->domain};
    };
    face.stackOf = [this](const QString& accountId) -> KelvorStack* {
        const auto account = registrations.held(accountId);
        if (!account) return nullptr;
        return stacks.find(account->stackKey).get();
    };
    face.shownLamps = [this] { return blfStatuses(); };
    face.showLamp = [this](const QString& extension, BLFStatus lamp) { setBlfStatus(extension, lamp); };
    face.lampChanged = [this](const QString& extension, BLFStatus lamp) {
        if (onBLFStateChanged) onBLFStateChanged(extension, lamp);
    };
    face.scheduler = environment.scheduler;
    face.alive = alive_;
    return face;
}

KelvorQuality::Face KelvorManager::qualityFace() {
    KelvorQuality::Face face;
    face.currentCallId = [this]() -> std::optional<QString> {
        const auto call = currentCall();
        if (!isInitialized() || !call) return std::nullopt;
        return call->id;
    };
    face.media = [this](const QString& callId) { return engineMedia(callId); };
    face.held = [this](const QString& callId) {
        bool held = callRecords.heldByFarEnd(callId);
        for (const ActiveCall& c : activeCalls())
            if (c.id == callId) held = held || c.isHeld || c.state == CallState::held;
        return held;
    };
    face.engineCall = [this](const QString& callId) { return callRecords.find(callId); };
    face.callDuration = [this] { return callDuration(); };
    face.mosScore = [this] { return mosScore(); };
    face.setMosScore = [this](double score) { setMosScore(score); };
    face.frozen = [this] { return mediaFrozenDetected(); };
    face.setFrozen = [this](bool frozen) { setMediaFrozenDetected(frozen); };
    face.countCallQuality = [this](double mos, double jitterAvgMs, double lossPct) {
        if (neighbours().countCallQuality) neighbours().countCallQuality(mos, jitterAvgMs, lossPct);
    };
    face.scheduler = environment.scheduler;
    return face;
}

KelvorDevices::Face KelvorManager::devicesFace() {
    KelvorDevices::Face face;
    face.initialized = [this] { return isInitialized(); };
    face.published = [this] { return audioDevices(); };
    face.inputs = [this] { return inputDevices(); };
    face.outputs = [this] { return outputDevices(); };
    face.publish = [this](const QList<AudioDevice>& list) { setAudioDeviceList(list); };
    face.showInput = [this](const QString& name) { setSelectedInputDevice(name); };
    face.showOutput = [this](const QString& name) { setSelectedOutputDevice(name); };
    face.stacks = [this] {
        std::vector<KelvorStack*> all;
        for (const auto& [key, stack] : stacks.all())
            if (stack) all.push_back(stack.get());
        return all;
    };
    face.reopenCallAudio = [this] { callAudios.reopen(); };
    face.anyCallLive = [this] {
        for (const auto& call : activeCalls())
            if (call.state != CallState::ended) return true;
        return false;
    };
    face.applySaved = [this] {
        if (!applySavedAudioDevices) return false;
        applySavedAudioDevices();
        return true;
    };
    face.scheduler = environment.scheduler;
    face.alive = alive_;
    face.postWhileAlive = &KelvorManager::toMainWhileAlive;
    return face;
}

KelvorCallAudio::Face KelvorManager::callAudioFace() {
    KelvorCallAudio::Face face;
    face.device = environment.callAudioDevice;
    face.engineCall = [this](const QString& callId) { return callRecords.find(callId); };
    face.chosenInput = [this] { return devices.chosenInput(); };
    face.chosenOutput = [this] { return devices.chosenOutput(); };
    face.muted = [this] { return isMuted(); };
    face.followMute = [this](std::function<void()> changed) {
        connect(this, &SIPManager::isMutedChanged, this, std::move(changed));
    };
    face.listedHeld = [this](const QString& callId) {
        for (const auto& active : activeCalls())
            if (active.id == callId && active.isHeld) return true;
        return false;
    };
    face.currentCallId = [this]() -> std::optional<QString> {
        const auto call = currentCall();
        if (!isInitialized() || !call) return std::nullopt;
        return call->id;
    };
    face.showLevels = [this](double microphone, double speaker) {
        setMicLevel(microphone);
        setSpeakerLevel(speaker);
    };
    face.scheduler = environment.scheduler;
    face.alive = alive_;
    return face;
}

KelvorCallRecords::Face KelvorManager::callRecordsFace() {
    KelvorCallRecords::Face face;
    face.tick = [this] {
        setCallDuration(callDuration() + 1);
        pollMosScore();
    };
    face.resetDuration = [this] { setCallDuration(0); };
    face.readLevels = [this] { callAudios.pollLevels(); };
    face.silenceLevels = [this] {
        setMicLevel(0);
        setSpeakerLevel(0);
    };
    face.scheduler = environment.scheduler;
    face.alive = alive_;
    return face;
}

KelvorArrivals::Face KelvorManager::arrivalsFace() {
    KelvorArrivals::Face face;
    face.settings = [this] { return settings; };
    face.followAccounts = [this](std::function<void()> changed) {
        connect(settings, &SettingsManager::accountsChanged, this, std::move(changed));
    };
    face.followRefusals = [this](std::function<void()> changed) {
        connect(settings, &SettingsManager::dndAccountsChanged, this, changed);
        connect(settings, &SettingsManager::blockedNumbersChanged, this, std::move(changed));
    };
    face.refusesAll = [this] { return rejectNewCalls(); };
    face.heldAccounts = [this] {
        std::vector<std::pair<QUuid, std::uint64_t>> held;
        for (const QString& key : registrations.heldKeys()) {
            const QUuid id(key);
            const auto entry = registrations.held(key);
            if (!entry || !entry->account || id.isNull()) continue;
            held.emplace_back(id, entry->account->handle());
        }
        return held;
    };
    face.callerNumber = &KelvorManager::callerNumber;
    face.resolveHostIPv4 = environment.resolveHostIPv4;
    face.scheduler = environment.scheduler;
    face.alive = alive_;
    face.postWhileAlive = &KelvorManager::toMainWhileAlive;
    return face;
}

KelvorIncoming::Face KelvorManager::incomingFace() {
    KelvorIncoming::Face face;
    face.stack = [this](const QString& key) { return stacks.find(key); };
    face.logArrival = [](const QString& account, const KelvorIncoming::Arrival& a) {
        logRawIncoming(account, a.uri, a.name, a.pai, a.paiName, a.diversion);
    };
    face.refusesAll = [this] { return rejectNewCalls(); };
    face.caller = [](const KelvorIncoming::Arrival& a) {
        const Caller caller = incomingCaller(a.uri, a.name, a.pai, a.paiName);
        return KelvorIncoming::Caller{caller.number, caller.name};
    };
    face.accountOf = [this](std::uint64_t engineAccount) { return accountUUID(engineAccount); };
    face.refuses = [this](const QString& number, const QUuid& account) { return refusesIncoming(number, account); };
    face.addRecord = [this](const QString& callId, std::shared_ptr<EngineCall> record) {
        callRecords.add(callId, std::move(record));
    };
    face.record = [this](const QString& callId) { return callRecords.find(callId); };
    face.callOf = [this](std::uint64_t handle) { return callRecords.callOf(handle); };
    face.bind = [this](std::uint64_t handle, const QString& callId) { callRecords.bind(handle, callId); };
    face.hostPart = &KelvorManager::hostPart;
    face.announce = [this](const QString& callId, const KelvorIncoming::Caller& caller, const QUuid& account,
                           const KelvorIncoming::Arrival& a) {
        announceIncomingCall(incomingCallRecord(callId, Caller{caller.number, caller.name},
                                                QDateTime::currentDateTime(),
                                                account.isNull() ? std::nullopt : std::optional<QUuid>(account), a.pai,
                                                a.paiName, a.diversion));
    };
    face.notTaken = [this](const QString& callId, std::uint32_t sent, const QString& error) {
        setCurrentError(QStringLiteral("Could not take the call: ") + error);
        endCall(callId, sent, QStringLiteral("Could not take the call: ") + error);
    };
    face.alive = alive_;
    face.postWhileAlive = &KelvorManager::toMainWhileAlive;
    return face;
}

KelvorCalls::Face KelvorManager::callsFace() {
    KelvorCalls::Face face;
    face.initialized = [this] { return isInitialized(); };
    face.dialled = [this](const QString& to) { return dialledForCall(to, recovery.paused()); };
    face.account = [this](const std::optional<SIPAccount>& account,
                          const std::function<bool(const SIPAccount&)>& registered) {
        return accountForCall(account, registered);
    };
    face.registeredKeys = [this] { return registrations.heldKeys(); };
    face.engineAccount = [this](const QString& key) -> std::optional<KelvorCalls::EngineAccount> {
        const auto held = registrations.held(key);
        if (!held) return std::nullopt;
        return KelvorCalls::EngineAccount{held->account, held->stackKey};
    };
    face.stack = [this](const QString& key) { return stacks.find(key); };
    face.hostPart = &KelvorManager::hostPart;
    face.natInForce = [this] { return effectiveNatConfig; };
    face.codecs = [this] { return codecOrder; };
    face.prepareAudio = [this]() -> SIPResult<> {
        refreshAudioDevices();
        devices.reapplySaved();
        return requireCallAudio();
    };
    face.announceOutgoing = [this](const QString& callId, const QString& to, const QString& dialled,
                                   const QUuid& account, CallSupervisionMode supervision,
                                   const std::optional<QString>& supervisionTarget) {
        const ActiveCall call = outgoingCallRecord(callId, to, dialled, QDateTime::currentDateTime(), account,
                                                   supervision, supervisionTarget);
        announceOutgoingCall(call);
        return call;
    };
    face.calls = [this] { return activeCalls(); };
    face.current = [this] { return currentCall(); };
    face.incoming = [this] { return incomingCall(); };
    face.showCalls = [this](const QList<ActiveCall>& list) { setActiveCalls(list); };
    face.showCurrent = [this](const std::optional<ActiveCall>& call) { setCurrentCall(call); };
    face.showIncoming = [this](const std::optional<ActiveCall>& call) { setIncomingCall(call); };
    face.showError = [this](const QString& error) { setCurrentError(error); };
    face.stateChanged = [this](const ActiveCall& call) {
        if (onCallStateChange) onCallStateChange(call);
    };
    face.hook = [this](CallHookEvent event, const ActiveCall& call, int duration) {
        runCommandHook(event, call, duration);
    };
    face.ring = [this](bool on) { ring(on); };
    face.addRecord = [this](const QString& callId, std::shared_ptr<EngineCall> record) {
        callRecords.add(callId, std::move(record));
    };
    face.record = [this](const QString& callId) { return callRecords.find(callId); };
    face.takeRecord = [this](const QString& callId) { return callRecords.take(callId); };
    face.bind = [this](std::uint64_t handle, const QString& callId) { callRecords.bind(handle, callId); };
    face.unbind = [this](std::uint64_t handle) { callRecords.unbind(handle); };
    face.markDeclined = [this](const QString& callId) { callRecords.markDeclined(callId); };
    face.takeDeclined = [this](const QString& callId) { return callRecords.takeDeclined(callId); };
    face.setHeldByFarEnd = [this](const QString& callId, bool held) { callRecords.setHeldByFarEnd(callId, held); };
    face.removeLater = [this](const QString& callId, std::chrono::milliseconds after, std::function<void()> remove) {
        callRecords.removeLater(callId, after, std::move(remove));
    };
    face.removalDone = [this](const QString& callId) {
        callRecords.removalDone(callId);
        // A stream stack its account left during the call is closed now the call is gone.
        registrations.retireLeftStacks();
    };
    face.startTimers = [this] { callRecords.startTimers(); };
    face.stopTimers = [this] { callRecords.stopTimers(); };
    face.startRingback = [this](const QString& callId) { ringback.start(callId); };
    face.stopRingback = [this](const QString& callId) { ringback.stop(callId); };
    face.startAudio = [this](const QString& callId) { callAudios.start(callId); };
    face.stopAudio = [this](const QString& callId) { callAudios.stop(callId); };
    face.holdAudio = [this](const QString& callId, bool held) { callAudios.hold(callId, held); };
    face.logQuality = [this](const QString& callId, double duration) { quality.logSummary(callId, duration); };
    face.forgetQuality = [this](const QString& callId) { quality.forget(callId); };
    face.recordingsFinished = [this](const QString& callId) { markRecordingsFinished(callId); };
    face.finalize = [this](const ActiveCall& ended, const QString& callId, double duration, bool wasConnected,
                           bool wasRejected, bool causeSaysElsewhere) {
        // The exchange's relay may know better than the hang-up cause that another phone
        // took an unanswered call; its mark is spent here either way.
        const auto& n = neighbours();
        const bool markedElsewhere =
            !wasConnected && n.consumeAnsweredElsewhere && n.consumeAnsweredElsewhere(ended.remoteAddress);
        const bool answeredElsewhere = causeSaysElsewhere || markedElsewhere;
        const std::optional<CallInfo> pbxInfo =
            n.cachedCallInfo ? n.cachedCallInfo(callId, ended.remoteAddress) : std::nullopt;
        finalizeEndedCall(ended, callId, duration, wasConnected, wasRejected, pbxInfo, answeredElsewhere);
    };
    face.replayDeviceRefresh = [this] { devices.replayDeferredRefresh(); };
    face.takeAfterHolds = [this](const QString& callId, std::function<void()> take) {
        callWaiting.holdOthersThen(callId, std::move(take));
    };
    face.holdSettled = [this](const QString& callId) { callWaiting.settled(callId); };
    face.alive = alive_;
    face.postWhileAlive = &KelvorManager::toMainWhileAlive;
    return face;
}

KelvorCallWaiting::Face KelvorManager::callWaitingFace() {
    KelvorCallWaiting::Face face;
    // A call being hung up is no longer talking: it is not held on its way out.
    face.calls = [this] {
        QList<ActiveCall> talking;
        for (const ActiveCall& c : activeCalls()) {
            const auto record = callRecords.find(c.id);
            bool ending = false;
            if (record) {
                std::lock_guard guard(record->lock);
                ending = record->hangupRequested;
            }
            if (!ending) talking.push_back(c);
        }
        return talking;
    };
    face.hold = [this](const ActiveCall& call) { return inCall.hold(call); };
    face.showError = [this](const QString& text) { setCurrentError(text); };
    face.scheduler = environment.scheduler;
    face.alive = alive_;
    return face;
}

SIPResult<ActiveCall> KelvorManager::makeCall(const QString& to, const std::optional<SIPAccount>& account,
                                              CallSupervisionMode supervision,
                                              const std::optional<QString>& supervisionTarget) {
    return calls.place(to, account, supervision, supervisionTarget);
}
SIPResult<> KelvorManager::answerCall(const std::optional<ActiveCall>& call) { return calls.answer(call); }
SIPResult<> KelvorManager::declineCall(const std::optional<ActiveCall>& call) { return calls.decline(call); }
SIPResult<> KelvorManager::hangup(const std::optional<ActiveCall>& call) { return calls.hangup(call); }

KelvorInCall::Face KelvorManager::inCallFace() {
    KelvorInCall::Face face;
    face.initialized = [this] { return isInitialized(); };
    face.record = [this](const QString& callId) { return callRecords.find(callId); };
    face.calls = [this] { return activeCalls(); };
    face.current = [this] { return currentCall(); };
    face.showCalls = [this](const QList<ActiveCall>& calls) { setActiveCalls(calls); };
    face.showCurrent = [this](const ActiveCall& call) { setCurrentCall(call); };
    face.stateChanged = [this](const ActiveCall& call) {
        if (onCallStateChange) onCallStateChange(call);
    };
    face.muted = [this] { return isMuted(); };
    face.showMuted = [this](bool muted) { setIsMuted(muted); };
    face.stacks = [this]() -> const std::map<QString, std::shared_ptr<KelvorStack>>& { return stacks.all(); };
    face.dtmfMethod = [this] { return dtmfMethod(); };
    face.settings = [this] { return settings; };
    face.transferAsked = [this](const QString& callId) { calls.setTransferStatus(callId, 0); };
    face.holdSent = [this](const QString& callId) { callWaiting.holdSent(callId); };
    face.holdAudio = [this](const QString& callId, bool held) { callAudios.hold(callId, held); };
    return face;
}

SIPResult<> KelvorManager::hold(const std::optional<ActiveCall>& call) { return inCall.hold(call); }
// Taking a held call back holds the one that talks meanwhile, as answering or dialling does;
// the resumed call becomes the current one (the one the keypad's tones go to).
SIPResult<> KelvorManager::resume(const std::optional<ActiveCall>& call) {
    const std::optional<ActiveCall> target = call ? call : currentCall();
    if (!isInitialized() || !target) return inCall.resume(target);
    bool others = false;
    for (const ActiveCall& c : activeCalls())
        others = others || (c.id != target->id && c.state == CallState::connected && !c.isHeld);
    if (!others) return inCall.resume(target);
    QPointer<KelvorManager> self(this);
    callWaiting.holdOthersThen(target->id, [self, target] {
        if (!self) return;
        if (const auto resumed = self->inCall.resume(target); !resumed) {
            self->setCurrentError(resumed.error().errorDescription());
            return;
        }
        for (const ActiveCall& c : self->activeCalls())
            if (c.id == target->id) self->setCurrentCall(c);
    });
    return {};
}
void KelvorManager::toggleMute() { inCall.toggleMute(); }
SIPResult<> KelvorManager::sendDTMF(const QString& digits) { return inCall.sendDTMF(digits); }
SIPResult<> KelvorManager::blindTransfer(const QString& to, const std::optional<ActiveCall>& call) {
    return inCall.blindTransfer(to, call);
}
SIPResult<> KelvorManager::attendedTransfer(const ActiveCall& to, const std::optional<ActiveCall>& from) {
    return inCall.attendedTransfer(to, from);
}

KelvorRingback::Face KelvorManager::ringbackFace() {
    KelvorRingback::Face face;
    face.knowsCall = [this](const QString& callId) { return callRecords.knows(callId); };
    face.chosenOutput = [this] { return devices.chosenOutput(); };
    return face;
}

QList<AudioDevice> KelvorManager::inputDevices() const {
    return defaultFirst(SIPManager::inputDevices(), devices.defaultInputId());
}

QList<AudioDevice> KelvorManager::outputDevices() const {
    return defaultFirst(SIPManager::outputDevices(), devices.defaultOutputId());
}

void KelvorManager::refreshAudioDevices() { devices.refresh(); }
void KelvorManager::setAudioDevices(int input, int output) { devices.choose(input, output); }
void KelvorManager::setInputVolume(int percent) { devices.setGain(KelvorAudioDirection::input, percent); }
void KelvorManager::setOutputVolume(int percent) { devices.setGain(KelvorAudioDirection::output, percent); }

void KelvorManager::subscribeBLF(const QList<BLFEntry>& entries) { blf.subscribe(entries); }
void KelvorManager::refreshBLF() { blf.refresh(); }
bool KelvorManager::isBLFPaused() const { return blf.paused() || recovery.paused(); }
void KelvorManager::pauseForNetworkLoss() { recovery.pause(); }
void KelvorManager::handleNetworkRecovery(std::function<void()> finished) { recovery.recover(std::move(finished)); }

KelvorManager::~KelvorManager() {
    alive_->store(false);
    registrations.cancelRetryTimers();
    registrations.endUnbindings();
    callRecords.cancelTimers();
    stacks.stopPumps();
    for (const auto& [key, stack] : stacks.all())
        if (stack) stack->close();
    awaitClosing();
}

void KelvorManager::toMain(std::function<void()> work) { postToMain(alive_, std::move(work)); }
void KelvorManager::toMainWhileAlive(const std::weak_ptr<std::atomic<bool>>& alive, std::function<void()> work) {
    postToMain(alive, std::move(work));
}


// ---- engine start

SIPResult<> KelvorManager::initialize() {
    if (isInitialized()) return {};
    // A stack an earlier shutdown is still closing may hold the port the new one binds.
    awaitClosing();
    const NetworkSettings network = settings ? settings->networkSettings() : NetworkSettings{};
    const bool stun = network.stunEnabled && !network.stunServer.isEmpty();
    effectiveNatConfig = QStringLiteral("ICE=%1 STUN=%2 rport=always localPort=%3 rtpRange=%4-%5")
                             .arg(network.iceEnabled ? QStringLiteral("true") : QStringLiteral("false"),
                                  stun ? network.stunServer : QStringLiteral("off"))
                             .arg(network.localSipPort)
                             .arg(network.rtpPortMin)
                             .arg(network.rtpPortMax);
    tvplog::line(QStringLiteral("[Network] Effective NAT config: ") + effectiveNatConfig);
    if (!network.enableRport)
        tvplog::line(QStringLiteral("[Network] rport is always on in KELVOR — the 'rport' setting is not applied"));

    if (settings) codecOrder = codecOrderString(settings->audioSettings().preferredCodecs, availableCodecNames());
    const StackConfig config = stackConfig(KelvorTransport::udp, std::nullopt, std::nullopt);
    std::shared_ptr<KelvorStack> stack;
    try {
        stack = environment.createStack(config);
    } catch (const std::exception& error) {
        const QString text = QStringLiteral("KELVOR init failed: ") + QString::fromUtf8(error.what());
        setCurrentError(text);
        tvplog::line(text);
        return std::unexpected(SIPError::notInitialized());
    }
    installStack(stack, QStringLiteral("udp"), config.network);
    stacks.setPrimary(QStringLiteral("udp"));
    setIsInitialized(true);
    followTrust();
    refreshAudioDevices();
    setSipTrace(settings && settings->uiSettings().logLevel == LogLevel::trace);

    QString abi = QStringLiteral("?");
    try {
        const auto v = Kelvor::abiVersion();
        abi = QStringLiteral("%1.%2.%3").arg(v.major).arg(v.minor).arg(v.patch);
    } catch (...) {
    }
    tvplog::line(QStringLiteral("KELVOR initialized (ABI ") + abi + QStringLiteral(") — bound ") + q(stack->bindAddress()));
    const QString built = QCoreApplication::instance()
                              ? QCoreApplication::instance()->property("TVPKelvorVersion").toString()
                              : QString();
    tvplog::line(QStringLiteral("[Engine] KELVOR ") + (built.isEmpty() ? QStringLiteral("?") : built) +
                 QStringLiteral(" ABI ") + abi);
    return {};
}

void KelvorManager::setSipTrace(bool enabled) {
    stacks.setTrace(enabled);
    tvplog::line(QStringLiteral("[KELVOR] SIP trace ") + (enabled ? QStringLiteral("on") : QStringLiteral("off")));
}

StackConfig KelvorManager::stackConfig(KelvorTransport transport, std::optional<std::string> server,
                                       std::optional<std::string> towardHost) {
    const NetworkSettings network = settings ? settings->networkSettings() : NetworkSettings{};
    StackConfig c;
    if (network.stunEnabled) {
        const QStringList parts = network.stunServer.split(QLatin1Char(':'), Qt::SkipEmptyParts).mid(0, 2);
        std::vector<std::string> found;
        if (!parts.isEmpty()) found = environment.resolveHostIPv4(parts[0].toStdString());
        if (!found.empty()) {
            bool numeric = false;
            const int port = parts.size() > 1 ? parts[1].toInt(&numeric) : 0;
            c.stunServer = found.front() + ":" + std::to_string(numeric ? port : 3478);
        } else {
            tvplog::line(QStringLiteral("[Network] STUN server '") + network.stunServer +
                         QStringLiteral("' did not resolve — starting without STUN"));
        }
    }
    c.keepaliveMs = static_cast<std::uint64_t>(std::clamp(network.keepAliveInterval, 1, 120)) * 1000;

    const auto local = environment.localIPv4(towardHost.value_or(routeProbeAddress));
    if (local) {
        c.network.address = *local;
        c.network.interfaceName = interfaceName(*local);
        c.network.link = c.network.interfaceName ? linkKind(*c.network.interfaceName) : KelvorLink::wired;
    } else {
        c.network.address = "127.0.0.1";
        c.network.link = KelvorLink::wired;
    }
    c.network.resolves = true;

    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) version = QStringLiteral("0.0.0");
    c.userAgent = "TalvanePhone/" + version.toStdString();
    c.srtp = srtpPolicy(network.srtpMode);
    c.ice = network.iceEnabled ? KelvorIce::offered : KelvorIce::off;
    const bool rangeValid =
        network.rtpPortMin >= 1 && network.rtpPortMin < network.rtpPortMax && network.rtpPortMax < 65536;
    c.rtpPortMin = rangeValid ? static_cast<std::uint16_t>(network.rtpPortMin) : 0;
    c.rtpPortMax = rangeValid ? static_cast<std::uint16_t>(network.rtpPortMax) : 0;
    if (environment.pseudonymSalt) c.pseudonymSalt = environment.pseudonymSalt();
    c.bindPort = transport == KelvorTransport::udp
                     ? static_cast<std::uint16_t>(std::clamp(network.localSipPort, 0, 65535))
                     : 0;
    c.diagnosticTrace = stacks.trace();
    addTrust(network, c);
    c.codecs = codecOrder;
    c.transport = transport;
    c.server = std::move(server);
    return c;
}

// ---- stacks and their pumps

KelvorStacks::Face KelvorManager::stacksFace() {
    KelvorStacks::Face face;
    face.screen = [this](KelvorStack& stack) { arrivals.install(stack); };
    face.handle = [this](const KelvorEvent& event, const QString& key) { handleEngineEvent(event, key); };
    face.inUse = [this](const QString& key, const std::shared_ptr<KelvorStack>& stack) {
        if (registrations.anyOn(key)) return true;
        return callRecords.onStack(stack);
    };
    face.alive = alive_;
    face.postWhileAlive = &KelvorManager::toMainWhileAlive;
    return face;
}

// ---- dispatch

void KelvorManager::handleEngineEvent(const KelvorEvent& event, const QString& key) {
    if (!event.kind) return;
    using K = KelvorEventKind;
    switch (*event.kind) {
        case K::started:
            tvplog::line(QStringLiteral("[KELVOR] Stack '") + key + QStringLiteral("' started"));
            return;
        case K::registrationChanged: handleRegistrationEvent(event); return;
        case K::incomingCall: incoming.arrived(event, key); return;
        case K::callProgress:
        case K::callForked:
        case K::callConfirmed:
        case K::sessionChanged:
        case K::sessionChangeFailed:
        case K::transferProgress:
        case K::transferDone:
        case K::callEnded:
        case K::mediaStalled:
        case K::mediaStarted:
        case K::mediaChanged:
        case K::mediaResumed:
        case K::mediaFailed:
        case K::recordingStopped:
        case K::callAddressWanted: {
            if (event.call == 0) return;
            calls.event(event, callRecords.callOf(event.call));
            return;
        }
        case K::sessionOffered: {
            auto stack = stacks.find(key);
            if (!stack || !environment.refuseSessionOffer) return;
            const auto handle = event.call;
            auto refuse = environment.refuseSessionOffer;
            environment.scheduler->offMain([stack, handle, refuse] {
                try {
                    refuse(*stack, handle, 488);
                    tvplog::line(QStringLiteral("[CallState] call handle %1: unexpected session offer refused (488)")
                                     .arg(handle));
                } catch (const KelvorError& error) {
                    // The media engine answers the offers of a call with media itself (a hold
                    // or resume, the far end's re-INVITE before it follows a transfer): when
                    // the event arrives no offer is left waiting, and that is no failure.
                    if (error.status() == KelvorStatus::wrongState) {
                        tvplog::line(QStringLiteral("[CallState] call handle %1: session offer answered by the media engine")
                                         .arg(handle));
                    } else {
                        tvplog::line(QStringLiteral("[CallState] call handle %1: refusing the session offer failed: ")
                                         .arg(handle) +
                                     QString::fromUtf8(error.what()));
                    }
                } catch (const std::exception& error) {
                    tvplog::line(QStringLiteral("[CallState] call handle %1: refusing the session offer failed: ")
                                     .arg(handle) +
                                 QString::fromUtf8(error.what()));
                }
            });
            return;
        }
        case K::transferRequested: {
            auto stack = stacks.find(key);
            if (!stack) return;
            const QString target = event.transferData && event.transferData->target
                                       ? q(*event.transferData->target)
                                       : QStringLiteral("?");
            const auto handle = event.call;
            auto refuse = environment.refuseTransfer;
            environment.scheduler->offMain([stack, handle, refuse, target] {
                try {
                    if (!refuse) throw std::runtime_error("the engine offers no refusal of a transfer");
                    refuse(*stack, handle, 603);
                    tvplog::line(QStringLiteral("[Transfer] REFER to ") + escapedForLog(target) +
                                 QStringLiteral(" on call handle %1 refused (603)").arg(handle));
                } catch (const std::exception& error) {
                    tvplog::line(QStringLiteral("[Transfer] Refusing the REFER on call handle %1 failed: ").arg(handle) +
                                 QString::fromUtf8(error.what()));
                }
            });
            setCurrentError(QStringLiteral("The other party asked to transfer this call to ") + target +
                            QStringLiteral("; Talvane Phone does not follow such requests."));
            return;
        }
        case K::callReplaced: incoming.replaced(event); return;
        case K::subscriptionChanged:
        case K::notified: blf.subscriptionEvent(event); return;
        case K::presenceChanged: blf.presenceEvent(event); return;
        case K::transportFailed: {
            const QString detail = event.transportFailedData && event.transportFailedData->detail
                                       ? q(*event.transportFailedData->detail)
                                       : QStringLiteral("no detail");
            tvplog::line(QStringLiteral("[KELVOR] Stack '") + key + QStringLiteral("' transport failed: ") +
                         escapedForLog(detail));
            return;
        }
        case K::audioDevicesChanged:
            // The engine's own switches are its business; the system's changes are debounced here.
            if (event.audioData && event.audioData->origin == KelvorAudioOrigin::system) handleAudioDeviceChange();
            return;
        default: return;
    }
}

bool KelvorManager::echoCancellationRuns() const { return Kelvor::PlatformAudioDevice::systemEchoCanceller(); }

#include "moc_kelvormanager.cpp"
