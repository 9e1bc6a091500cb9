// What both engine classes do alike around their engines: command hooks and ringing, and
// the reading, screening and publishing of an arriving call.
#include "calls/sipmanager.hpp"

#include "calls/callertext.hpp"
#include "calls/commandhooks.hpp"
#include "calls/dialing.hpp"
#include "calls/ringtones.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QPointer>

// ---- hooks and ringing

void SIPManager::setCommandHooks(CommandHookManager* hooks) {
    commandHooks_ = hooks;
    commandHooksChosen_ = true;
}

void SIPManager::setRingtones(RingtoneManager* ringer) {
    ringtones_ = ringer;
    ringtonesChosen_ = true;
}

void SIPManager::runCommandHook(CallHookEvent event, const ActiveCall& call, int duration) {
    if (!commandHooksChosen_) {
        commandHooksChosen_ = true;
        if (!commandHooks_) commandHooks_ = &CommandHookManager::shared();
    }
    if (!commandHooks_) return;
    commandHooks_->setSettingsStore(settings);
    commandHooks_->executeHook(event, call, duration);
}

void SIPManager::ring(bool on) {
    if (!ringtonesChosen_) {
        ringtonesChosen_ = true;
        if (!ringtones_) ringtones_ = &RingtoneManager::shared();
    }
    if (!ringtones_) return;
    if (!on) {
        ringtones_->stopRingtone();
        return;
    }
    QPointer<SIPManager> self(this);
    ringtones_->outputName = [self] { return self ? self->selectedOutputDevice() : QString(); };
    ringtones_->playRingtone();
}

// ---- placed calls

SIPResult<QString> SIPManager::dialledForCall(const QString& to, bool pausedForNetwork) const {
    tvplog::line(QStringLiteral("[SIPManager] makeCall called: destination=") + escapedForLog(to));
    if (!isInitialized()) {
        tvplog::line(QStringLiteral("[SIPManager] Not initialized"));
        return std::unexpected(SIPError::notInitialized());
    }
    if (pausedForNetwork) {
        tvplog::line(QStringLiteral("[SIPManager] Paused for network recovery"));
        return std::unexpected(SIPError::callFailed(QStringLiteral("Network recovering, please wait...")));
    }
    const auto rules = [this](const QString& number) { return settings ? settings->applyDialRules(number) : number; };
    const auto dialled = dialledNumber(to, rules);
    if (!dialled) {
        // Nothing is created and nothing reaches the engine: no INVITE to "sip:@domain".
        tvplog::line(QStringLiteral("[SIPManager] makeCall refused: ") + escapedForLog(dialled.error()));
        return std::unexpected(SIPError::callFailed(dialled.error()));
    }
    tvplog::line(QStringLiteral("[SIPManager] After dial rules: '") + escapedForLog(to) + QStringLiteral("' → '") +
                 escapedForLog(*dialled) + u'\'');
    return *dialled;
}

SIPResult<SIPAccount> SIPManager::accountForCall(const std::optional<SIPAccount>& account,
                                                 const std::function<bool(const SIPAccount&)>& registered) const {
    if (account) {
        tvplog::line(QStringLiteral("[SIPManager] Using specified account: ") + account->username);
        return *account;
    }
    const auto fallback = settings ? settings->defaultAccount() : std::nullopt;
    if (fallback && registered(*fallback)) {
        tvplog::line(QStringLiteral("[SIPManager] Using default account: ") + fallback->username);
        return *fallback;
    }
    if (settings) {
        for (const auto& a : settings->accounts()) {
            if (registered(a)) {
                tvplog::line(QStringLiteral("[SIPManager] Default unavailable, using first registered account: ") +
                             a.username);
                return a;
            }
        }
    }
    tvplog::line(QStringLiteral("[SIPManager] No registered account found"));
    return std::unexpected(SIPError::registrationFailed(QStringLiteral("No registered account")));
}

SIPResult<> SIPManager::requireCallAudio() {
    const auto inputs = inputDevices();
    const auto outputs = outputDevices();
    if (!inputs.isEmpty() && !outputs.isEmpty()) return {};
    const QString kind = inputs.isEmpty() && outputs.isEmpty() ? QStringLiteral("audio input AND output")
                         : inputs.isEmpty()                   ? QStringLiteral("microphone (audio input)")
                                                              : QStringLiteral("speakers (audio output)");
    const int total = static_cast<int>(audioDevices().size());
    tvplog::line(QStringLiteral("[SIPManager] makeCall aborted — no usable audio devices (input=%1 output=%2, total=%3)")
                     .arg(inputs.size())
                     .arg(outputs.size())
                     .arg(total));
    const QString message = QStringLiteral("Cannot place call: no usable ") + kind +
                            QStringLiteral(" on this computer.\n\nPlug in / enable a working microphone and speakers, "
                                           "then try again.\n\nTotal audio devices reported by the system: ") +
                            QString::number(total) + QStringLiteral(" (after filtering dead drivers).");
    setCurrentError(message);
    presentNoAudioAlert(message);
    return std::unexpected(SIPError::callFailed(QStringLiteral("No usable ") + kind + QStringLiteral(" device")));
}

ActiveCall SIPManager::outgoingCallRecord(const QString& callId, const QString& to, const QString& dialled,
                                          const QDateTime& startTime, const QUuid& account,
                                          CallSupervisionMode supervision,
                                          const std::optional<QString>& supervisionTarget) {
    ActiveCall call;
    call.id = callId;
    call.remoteAddress = dialled;
    call.displayName = to.isEmpty() ? dialled : to;
    call.state = CallState::dialing;
    call.direction = CallDirection::outgoing;
    call.startTime = startTime;
    call.accountId = account;
    call.supervisionMode = supervision;
    call.supervisionTarget = supervisionTarget;
    return call;
}

void SIPManager::announceOutgoingCall(const ActiveCall& call) {
    auto list = activeCalls();
    list.append(call);
    setActiveCalls(list);
    if (neighbours().countCallPlaced) neighbours().countCallPlaced();
    setCurrentCall(call);
    if (onCallStateChange) onCallStateChange(call);
    runCommandHook(CallHookEvent::outgoing, call, 0);
}

// ---- arriving calls

void SIPManager::logRawIncoming(const QString& account, const QString& uri, const QString& name, const QString& pai,
                                const QString& paiName, const QString& diversion) {
    tvplog::line(QStringLiteral("[SIPManager] Raw incoming: acc=") + account + QStringLiteral(" uri='") +
                 escapedForLog(uri) + QStringLiteral("' name='") + escapedForLog(name) + QStringLiteral("' pai='") +
                 escapedForLog(pai) + QStringLiteral("' paiName='") + escapedForLog(paiName) +
                 QStringLiteral("' diversion='") + escapedForLog(diversion) + u'\'');
}

SIPManager::Caller SIPManager::incomingCaller(const QString& uri, const QString& name, const QString& pai,
                                              const QString& paiName) {
    Caller caller{parseSIPUri(uri), cleanCallerInfo(name)};
    if (!pai.isEmpty()) {
        if (const QString asserted = parseSIPUri(pai); !asserted.isEmpty()) {
            tvplog::line(QStringLiteral("[SIPManager] PAI override: '") + escapedForLog(caller.number) +
                         QStringLiteral("' → '") + escapedForLog(asserted) + u'\'');
            caller.number = asserted;
        }
        const QString assertedName = cleanCallerInfo(paiName);
        if (!assertedName.isEmpty() && assertedName != QStringLiteral("Unknown") && assertedName != QStringLiteral("<unknown>"))
            caller.name = assertedName;
    }
    tvplog::line(QStringLiteral("[SIPManager] Parsed: number='") + escapedForLog(caller.number) +
                 QStringLiteral("' name='") + escapedForLog(caller.name) + u'\'');
    return caller;
}

QString SIPManager::callerNumber(const QString& uri, const QString& pai) {
    const QString asserted = pai.isEmpty() ? QString() : parseSIPUri(pai);
    return asserted.isEmpty() ? parseSIPUri(uri) : asserted;
}

bool SIPManager::refusesIncoming(const QString& number, const QUuid& account) const {
    if (!settings) return false;
    if (!account.isNull()) {
        bool known = false;
        for (const auto& a : settings->accounts()) known = known || a.id == account;
        if (known && settings->dndAccounts().contains(account)) {
            tvplog::line(QStringLiteral("[SIPManager] DND active — rejecting call from ") + escapedForLog(number) +
                         QStringLiteral(" with 486 Busy Here"));
            return true;
        }
    }
    for (const auto& blocked : settings->blockedNumbers()) {
        if (blocked.matches(number)) {
            tvplog::line(QStringLiteral("[SIPManager] Blocked number: ") + escapedForLog(number) +
                         QStringLiteral(" — rejecting with 486 Busy Here"));
            return true;
        }
    }
    return false;
}

ActiveCall SIPManager::incomingCallRecord(const QString& callId, const Caller& caller, const QDateTime& startTime,
                                          const std::optional<QUuid>& account, const QString& pai,
                                          const QString& paiName, const QString& diversion) {
    const QString lowered = caller.name.toLower();
    ActiveCall call;
    call.id = callId;
    call.remoteAddress = caller.number;
    call.displayName = caller.name.isEmpty() || lowered == QStringLiteral("unknown") || lowered == QStringLiteral("<unknown>")
                           ? caller.number
                           : caller.name;
    call.state = CallState::incoming;
    call.direction = CallDirection::incoming;
    call.startTime = startTime;
    call.accountId = account;
    if (!pai.isEmpty()) {
        call.paiUri = pai;
        call.paiName = paiName;
    }
    if (!diversion.isEmpty()) {
        call.diversionUri = diversion;
        if (const QString from = parseSIPUri(diversion); !from.isEmpty())
            tvplog::line(QStringLiteral("[SIPManager] Call redirected from: ") + escapedForLog(from));
    }
    return call;
}

void SIPManager::announceIncomingCall(const ActiveCall& call) {
    auto list = activeCalls();
    list.append(call);
    setActiveCalls(list);
    if (neighbours().countCallOffered) neighbours().countCallOffered();
    setIncomingCall(call);
    if (onIncomingCall) onIncomingCall(call);
    if (onCallStateChange) onCallStateChange(call);
    tvplog::line(QStringLiteral("[SIPManager] About to show popup for call ") + call.id);
    tvplog::line(QStringLiteral("[SIPManager] remoteAddress=") + escapedForLog(call.remoteAddress));
    tvplog::line(QStringLiteral("[SIPManager] displayName=") + escapedForLog(call.displayName));
    tvplog::line(QStringLiteral("Incoming call from ") + escapedForLog(call.remoteAddress));
    ring(true);
    runCommandHook(CallHookEvent::incoming, call, 0);
}
