/*
 * Adapts the one SIPManager to three users: the delegate's call services, the hub's launch steps
 * and the menu bar. Commands pass straight through to the manager, and its typed errors become
 * plain text where the caller takes a result. State flows the other way, as a snapshot that
 * menuInput builds from the manager, the settings, the contact name cache and the AMI client.
 * Nothing here owns the manager: the closures hold a reference to it, so it must outlive them.
 */
#include "shell/callcontrol.hpp"

#include "calls/headsetwarmup.hpp"
#include "calls/recordingplayer.hpp"
#include "calls/sipmanager.hpp"
#include "main-window/contactsmanager.hpp"
#include "main-window/historynames.hpp"
#include "pbx/amimanager.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

// `done` runs exactly once, before this returns, with either the new call's id or the error text;
// it must be callable, as it isn't checked for empty.
void SIPManagerCalls::makeCall(const QString& number, std::function<void(std::expected<QString, QString>)> done) {
    const SIPResult<ActiveCall> call = sip_.makeCall(number);
    if (call) done(call->id);
    else done(std::unexpected(call.error().errorDescription()));
}

// True means a ringing call was found and an answer was tried, not that it succeeded. With calls
// connected, ringing A, ringing B, only A is answered.
bool SIPManagerCalls::answerFirstRinging() {
    for (const ActiveCall& call : sip_.activeCalls()) {
        if (call.state != CallState::ringing) continue;
        (void)sip_.answerCall(call);  // a refusal is the call control's to log
        return true;
    }
    return false;
}

void SIPManagerCalls::hangupAll() { (void)sip_.hangupAll(); }
void SIPManagerCalls::blindTransfer(const QString& number) { (void)sip_.blindTransfer(number); }

// Three outcomes: no value when no call is connected, otherwise the mute flag of the first
// connected one. A caller must not read "no value" as "not muted".
std::optional<bool> SIPManagerCalls::firstConnectedMuted() {
    for (const ActiveCall& call : sip_.activeCalls())
        if (call.state == CallState::connected) return call.isMuted;
    return std::nullopt;
}

void SIPManagerCalls::toggleMute() { sip_.toggleMute(); }
void SIPManagerCalls::closeEngine(double t, std::function<void()> done) { sip_.closeEngine(t, std::move(done)); }
void SIPManagerCalls::emergencyStop(double t, std::function<void()> done) { sip_.emergencyStop(t, std::move(done)); }
void SIPManagerCalls::shutdown() { sip_.shutdown(); }
void SIPManagerCalls::pauseForNetworkLoss() { sip_.pauseForNetworkLoss(); }
void SIPManagerCalls::handleNetworkRecovery(std::function<void()> done) { sip_.handleNetworkRecovery(std::move(done)); }

namespace callcontrol {

AppState::CallEngine engineSteps(SIPManager& sip) {
    AppState::CallEngine steps;
    // Application wraps this step so that the settings store reaches the manager before initialize
    // runs.
    steps.initialize = [&sip]() -> std::expected<void, QString> {
        if (auto ok = sip.initialize(); !ok) return std::unexpected(ok.error().errorDescription());
        return {};
    };
    steps.applySavedAudioDevices = [] { AppState::shared().applySavedAudioDevices(); };
    steps.registerAccount = [&sip](const SIPAccount& account) -> std::expected<void, QString> {
        if (auto ok = sip.registerAccount(account); !ok) return std::unexpected(ok.error().errorDescription());
        return {};
    };
    steps.subscribeBLF = [&sip](const QList<BLFEntry>& entries) { sip.subscribeBLF(entries); };
    steps.observeCalls = [&sip] {
        RecordingPlayer::shared().observeCalls(&sip);
        HeadsetWarmup::shared().observeCalls(&sip);
    };
    return steps;
}

// Copies everything by value, so the result does not follow later changes; call it again to
// refresh.
MenuBarInput menuInput(const SIPManager& sip, const SettingsManager& settings) {
    MenuBarInput in;
    for (const ActiveCall& call : sip.activeCalls()) {
        MenuBarCall c;
        c.state = call.state;
        c.incoming = call.direction == CallDirection::incoming;
        c.displayName = call.displayName;
        // A number in the address book shows the contact's name, as the pop-ups and the
        // history do (the same cached look-up).
        if (ContactsManager::shared())
            if (auto name = HistoryContactNameCache::shared().cachedName(call.remoteAddress)) c.displayName = *name;
        c.remoteAddress = call.remoteAddress;
        c.connectTime = call.connectTime;
        c.isMuted = call.isMuted;
        in.activeCalls << c;
    }
    const QHash<QUuid, AccountStatus> statuses = sip.accountStatuses();
    for (auto it = statuses.begin(); it != statuses.end(); ++it) in.accountStatuses.insert(it.key(), it->state);
    in.blfStatuses = sip.blfStatuses();
    in.accounts = settings.accounts();
    for (const BLFEntry& e : settings.blfEntries()) in.blfExtensions << e.extension_;
    in.amiEnabled = settings.amiSettings().enabled;
    // The AMI client may not exist, hence the null test before asking for its connection.
    in.amiConnected = AMIManager::shared() && AMIManager::shared()->isConnected();
    return in;
}

// Results are dropped here, so a refused action gives the menu no answer. Only these six actions
// are set; the others in `actions` stay as they were.
void addMenuActions(MenuBarActions& actions, SIPManager& sip) {
    actions.answer = [&sip] { (void)sip.answerCall(); };
    actions.hangup = [&sip] { (void)sip.hangup(); };
    actions.toggleMute = [&sip] { sip.toggleMute(); };
    actions.hold = [&sip] { (void)sip.hold(); };
    actions.resume = [&sip] { (void)sip.resume(); };
    actions.makeCall = [&sip](const QString& number) { (void)sip.makeCall(number); };
}

}  // namespace callcontrol
