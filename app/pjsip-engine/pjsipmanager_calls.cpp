// PJSIPManager: calls. Placing, answering, declining and ending them; the engine's call
// states and the single end of every call; incoming calls with their refusals and caller
// identity; hold, mute, DTMF and transfers.
#include "pjsipmanager.hpp"

#include "calls/callertext.hpp"
#include "calls/dialing.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"
#include "state/answeredelsewhere.hpp"

#include <QPointer>

#include <algorithm>

namespace {

using namespace std::chrono_literals;

QString accountKey(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }
QString newCallId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

std::optional<qsizetype> indexOfCall(const QList<ActiveCall>& calls, const QString& id) {
    for (qsizetype i = 0; i < calls.size(); ++i)
        if (calls[i].id == id) return i;
    return std::nullopt;
}

QString mapText(const std::map<int, QString>& map) {
    QStringList entries;
    for (const auto& [index, id] : map) entries << QStringLiteral("%1: \"").arg(index) + id + u'"';
    return u'[' + entries.join(QStringLiteral(", ")) + u']';
}

}  // namespace

std::optional<int> PJSIPManager::engineCallOf(const QString& ourCallId) const {
    for (const auto& [index, id] : callIdMap)
        if (id == ourCallId) return index;
    return std::nullopt;
}

// ---- placing

SIPResult<ActiveCall> PJSIPManager::makeCall(const QString& to, const std::optional<SIPAccount>& account,
                                             CallSupervisionMode supervision,
                                             const std::optional<QString>& supervisionTarget) {
    const auto dialled = dialledForCall(to, isPausedForNetwork);
    if (!dialled) return std::unexpected(dialled.error());
    QStringList keys;
    for (const auto& [key, index] : accounts) keys << QStringLiteral("\"%1\": %2").arg(key).arg(index);
    tvplog::line(QStringLiteral("[SIPManager] Registered accounts: [") + keys.join(QStringLiteral(", ")) + u']');
    tvplog::line(QStringLiteral("[Network] In force for this call: ") + effectiveNatConfig);

    const auto chosen = accountForCall(account, [&](const SIPAccount& a) { return accounts.contains(accountKey(a.id)); });
    if (!chosen) return std::unexpected(chosen.error());
    const auto engineIndex = accounts.find(accountKey(chosen->id));
    if (engineIndex == accounts.end()) {
        tvplog::line(QStringLiteral("[SIPManager] Account not in map: ") + accountKey(chosen->id));
        return std::unexpected(SIPError::registrationFailed(QStringLiteral("Account not registered")));
    }
    tvplog::line(QStringLiteral("[SIPManager] PJSIP account ID: %1").arg(engineIndex->second));
    const auto target = callTargetUri(*dialled, chosen->domain, chosen->port);
    if (!target) {
        tvplog::line(QStringLiteral("[SIPManager] makeCall refused: ") + escapedForLog(target.error()));
        return std::unexpected(SIPError::callFailed(target.error()));
    }
    tvplog::line(QStringLiteral("[SIPManager] Calling SIP URI: ") + escapedForLog(*target));

    refreshAudioDevices();
    if (applySavedAudioDevices) applySavedAudioDevices();
    if (auto audio = requireCallAudio(); !audio) return std::unexpected(audio.error());

    const QByteArray uri = target->toUtf8();
    const int callIndex = pjsip_bridge_make_call(engineIndex->second, uri.constData());
    tvplog::line(QStringLiteral("[SIPManager] pjsip_bridge_make_call returned: %1").arg(callIndex));
    if (callIndex < 0) {
        const QString why = QString::fromUtf8(pjsip_bridge_get_error());
        setCurrentError(QStringLiteral("Failed to make call: ") + why);
        tvplog::line(QStringLiteral("[SIPManager] Failed to make call: ") + why);
        return std::unexpected(SIPError::callFailed(why));
    }
    const QString callId = newCallId();
    callIdMap[callIndex] = callId;

    const ActiveCall call =
        outgoingCallRecord(callId, to, *dialled, environment.now(), chosen->id, supervision, supervisionTarget);
    // The application state tells the custom API of a call's start ("call_outgoing", then
    // "call_answered") from the published calls, as for the other engine; the adapter tells
    // only of its end (finalizeEndedCall), so each event goes out once.
    announceOutgoingCall(call);
    tvplog::line(QStringLiteral("[SIPManager] Call initiated successfully, callId: %1, UUID: ").arg(callIndex) + callId);
    return call;
}

// ---- answer, decline, hang-up

SIPResult<> PJSIPManager::answerCall(const std::optional<ActiveCall>& given) {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] answerCall ignored — PJSIP not initialized"));
        return {};
    }
    const std::optional<ActiveCall> call = given ? given : incomingCall();
    if (!call) return std::unexpected(SIPError::noActiveCall());
    ring(false);
    const auto index = engineCallOf(call->id);
    if (!index) return std::unexpected(SIPError::noActiveCall());
    if (pjsip_bridge_answer_call(*index, 200) != 0)
        return std::unexpected(SIPError::callFailed(QString::fromUtf8(pjsip_bridge_get_error())));
    auto list = activeCalls();
    if (const auto at = indexOfCall(list, call->id)) {
        list[*at].state = CallState::connected;
        list[*at].connectTime = environment.now();
        setActiveCalls(list);
        setCurrentCall(list[*at]);
        if (onCallStateChange) onCallStateChange(list[*at]);
    }
    setIncomingCall(std::nullopt);
    startCallTimer();
    return {};
}

SIPResult<> PJSIPManager::declineCall(const std::optional<ActiveCall>& given) {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] declineCall ignored — PJSIP not initialized"));
        return {};
    }
    const std::optional<ActiveCall> call = given ? given : incomingCall();
    if (!call) {
        tvplog::line(QStringLiteral(" [SIP] declineCall: no call to decline"));
        return std::unexpected(SIPError::noActiveCall());
    }
    tvplog::line(QStringLiteral("[SIP] Declining call: ") + call->id);
    rejectedCallIds.insert(call->id);
    ring(false);
    if (const auto index = engineCallOf(call->id)) {
        pjsip_bridge_hangup_call(*index);
        tvplog::line(QStringLiteral("[SIP] Sent hangup for pjCallId=%1").arg(*index));
    } else {
        tvplog::line(QStringLiteral(" [SIP] No pjCallId found for call ") + call->id);
    }
    if (incomingCall() && incomingCall()->id == call->id) setIncomingCall(std::nullopt);
    return {};
}

SIPResult<> PJSIPManager::hangup(const std::optional<ActiveCall>& given) {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] hangup ignored — PJSIP not initialized"));
        return {};
    }
    std::optional<ActiveCall> call = given ? given : currentCall();
    if (!call) call = incomingCall();
    if (!call) {
        tvplog::line(QStringLiteral(" [SIP] hangup: no call to hangup"));
        return std::unexpected(SIPError::noActiveCall());
    }
    tvplog::line(QStringLiteral("[SIP] Hanging up call: ") + call->id + QStringLiteral(" state=") + rawValue(call->state));
    ring(false);
    if (const auto index = engineCallOf(call->id)) {
        pjsip_bridge_hangup_call(*index);
        tvplog::line(QStringLiteral("[SIP] Sent hangup for pjCallId=%1").arg(*index));
    } else {
        tvplog::line(QStringLiteral(" [SIP] No pjCallId found for call ") + call->id + QStringLiteral(", checking all calls..."));
        const auto all = callIdMap;
        for (const auto& [index, id] : all) {
            tvplog::line(QStringLiteral("[SIP] Hanging up pjCallId=%1").arg(index));
            pjsip_bridge_hangup_call(index);
        }
        callIdMap.clear();
        setActiveCalls({});
    }
    if (incomingCall() && incomingCall()->id == call->id) setIncomingCall(std::nullopt);
    return {};
}

SIPResult<> PJSIPManager::hangupAll() {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] hangupAll ignored — PJSIP not initialized"));
        return {};
    }
    ring(false);
    for (const auto& call : activeCalls()) (void)hangup(call);
    setActiveCalls({});
    callIdMap.clear();
    setCurrentCall(std::nullopt);
    setIncomingCall(std::nullopt);
    stopCallTimer();
    return {};
}

// ---- the engine's call states

void PJSIPManager::handleCallState(int callId, int state, const QString& stateText, int lastStatus,
                                   const QString& lastReason) {
    QString suffix;
    if (lastStatus >= 1)
        suffix = QStringLiteral(" sip=%1 ").arg(lastStatus) + escapedForLog(lastReason);
    else if (state == PJ_BRIDGE_INV_DISCONNECTED)
        suffix = QStringLiteral(" sip=none (no response — INVITE timed out)");
    tvplog::line(QStringLiteral("[CallState] callId=%1 state=%2 (").arg(callId).arg(state) + escapedForLog(stateText) +
                 u')' + suffix);
    const auto mapped = callIdMap.find(callId);
    if (mapped == callIdMap.end()) {
        tvplog::line(QStringLiteral(" [CallState] No mapping for callId %1 - callIdMap: ").arg(callId) + mapText(callIdMap));
        return;
    }
    const QString ourCallId = mapped->second;
    tvplog::line(QStringLiteral("[CallState] Mapped to ourCallId=") + ourCallId);
    auto list = activeCalls();
    const auto at = indexOfCall(list, ourCallId);
    if (!at) return;
    // A call ends once: a repeated disconnected state (or any state after it) finds it ended.
    if (list[*at].state == CallState::ended) return;

    switch (state) {
    case PJ_BRIDGE_INV_CALLING: list[*at].state = CallState::dialing; break;
    case PJ_BRIDGE_INV_INCOMING: list[*at].state = CallState::incoming; break;
    case PJ_BRIDGE_INV_EARLY:
    case PJ_BRIDGE_INV_CONNECTING: list[*at].state = CallState::ringing; break;
    case PJ_BRIDGE_INV_CONFIRMED:
        list[*at].state = CallState::connected;
        list[*at].connectTime = environment.now();
        break;
    case PJ_BRIDGE_INV_DISCONNECTED:
        list[*at].state = CallState::ended;
        if (list[*at].direction == CallDirection::outgoing && !list[*at].connectTime)
            list[*at].failureText = callFailureText(static_cast<std::uint32_t>(std::max(lastStatus, 0)), lastReason);
        break;
    default: break;
    }
    setActiveCalls(list);
    const ActiveCall now = list[*at];

    if (state == PJ_BRIDGE_INV_CONFIRMED) {
        startCallTimer();
        ring(false);
        runCommandHook(CallHookEvent::answered, now, 0);
    } else if (state == PJ_BRIDGE_INV_DISCONNECTED) {
        endOfCall(ourCallId, callId, lastReason);
    }
    if (currentCall() && currentCall()->id == ourCallId) setCurrentCall(now);
    if (onCallStateChange) onCallStateChange(now);
}

void PJSIPManager::endOfCall(const QString& ourCallId, int callId, const QString& lastReason) {
    const auto at = indexOfCall(activeCalls(), ourCallId);
    if (!at) return;
    const ActiveCall ended = activeCalls()[*at];
    const QDateTime endedAt = environment.now();
    const qint64 elapsedMs = ended.connectTime ? ended.connectTime->msecsTo(endedAt) : 0;
    runCommandHook(CallHookEvent::ended, ended, static_cast<int>(elapsedMs / 1000));
    const bool wasConnected = ended.connectTime.has_value();
    const bool wasRejected = rejectedCallIds.erase(ourCallId) > 0;
    markRecordingsFinished(ourCallId);
    ring(false);
    if (incomingCall() && incomingCall()->id == ourCallId) setIncomingCall(std::nullopt);
    const double duration = static_cast<double>(elapsedMs) / 1000.0;
    if (lastStreamStat) {
        const PJStreamStat& s = *lastStreamStat;
        const double total = static_cast<double>(s.rx_pkt) + static_cast<double>(s.rx_loss);
        const double loss = total > 0 ? static_cast<double>(s.rx_loss) * 100.0 / total : 0.0;
        tvplog::line(QStringLiteral("[Media] call ended codec=") + (lastCallCodec.isEmpty() ? QStringLiteral("?") : lastCallCodec) +
                     QStringLiteral(" rx jitter avg/max=%1/%2 ms loss=").arg(s.rx_jitter_avg_ms).arg(s.rx_jitter_max_ms) +
                     QString::asprintf("%.1f", loss) +
                     QStringLiteral("% discard=%1 pkts=%2 dur=%3s engine=pjsip")
                         .arg(s.rx_discard)
                         .arg(s.rx_pkt)
                         .arg(static_cast<qint64>(duration)));
        // The day's usage takes one quality sample of a call whose media was measured.
        if (mosScore() > 0 && neighbours().countCallQuality) neighbours().countCallQuality(mosScore(), s.rx_jitter_avg_ms, loss);
    }
    lastStreamStat.reset();
    lastCallCodec.clear();

    const QString phone = ended.remoteAddress.section(u'@', 0, 0);
    const auto& n = neighbours();
    const std::optional<CallInfo> pbxInfo = n.cachedCallInfo ? n.cachedCallInfo(ourCallId, phone) : std::nullopt;
    const bool causeSaysElsewhere = isAnsweredElsewhereCause(lastReason);
    std::optional<bool> answeredElsewhere;
    if (wasConnected || wasRejected || causeSaysElsewhere)
        answeredElsewhere = causeSaysElsewhere;
    else if (ended.direction != CallDirection::incoming)
        answeredElsewhere = false;
    else if (n.consumeAnsweredElsewhere && n.consumeAnsweredElsewhere(phone))
        answeredElsewhere = true;
    else if (!(settings && settings->pbxConnectionMode() == PBXConnectionMode::agent))
        answeredElsewhere = false;

    QPointer<PJSIPManager> self(this);
    if (answeredElsewhere) {
        finalizeEndedCall(ended, ourCallId, duration, wasConnected, wasRejected, pbxInfo, *answeredElsewhere);
    } else {
        // The exchange's agent connection may still say that another phone took the call.
        endDeferrals[ourCallId] = environment.scheduler->after(agentEndDeferral, [self, ended, ourCallId, duration, pbxInfo, phone] {
            if (!self) return;
            const auto kept = self->endDeferrals.extract(ourCallId);
            const auto& late = self->neighbours();
            const bool elsewhere = late.consumeAnsweredElsewhere && late.consumeAnsweredElsewhere(phone);
            self->finalizeEndedCall(ended, ourCallId, duration, false, false, pbxInfo, elsewhere);
        });
    }
    endedCallRemovals[ourCallId] = environment.scheduler->after(endedCallRemoval, [self, ourCallId, callId] {
        if (!self) return;
        const auto kept = self->endedCallRemovals.extract(ourCallId);
        self->removeEndedCall(ourCallId, callId);
    });
}

void PJSIPManager::removeEndedCall(const QString& ourCallId, int callId) {
    auto list = activeCalls();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const ActiveCall& c) { return c.id == ourCallId; }), list.end());
    setActiveCalls(list);
    // The engine may have handed the index to a new call within the second.
    if (const auto it = callIdMap.find(callId); it != callIdMap.end() && it->second == ourCallId) callIdMap.erase(it);
    if (currentCall() && currentCall()->id == ourCallId)
        setCurrentCall(list.isEmpty() ? std::nullopt : std::optional<ActiveCall>(list.first()));
    if (list.isEmpty()) {
        stopCallTimer();
        if (pendingAudioHotplugRefresh) {
            pendingAudioHotplugRefresh = false;
            tvplog::line(QStringLiteral("[Audio] Last call ended — replaying deferred hotplug refresh"));
            refreshAudioDevices();
            if (applySavedAudioDevices) applySavedAudioDevices();
        }
    }
}

// ---- incoming calls

void PJSIPManager::handleIncomingCall(int callId, int accountId, const QString& callerUri, const QString& callerName,
                                      const QString& paiUri, const QString& paiName, const QString& diversionUri) {
    logRawIncoming(QString::number(accountId), callerUri, callerName, paiUri, paiName, diversionUri);
    if (rejectNewCalls()) {
        tvplog::line(QStringLiteral("[SIPManager] Rejecting incoming call — forced update/downgrade pending"));
        pjsip_bridge_hangup_call(callId);
        return;
    }
    const Caller caller = incomingCaller(callerUri, callerName, paiUri, paiName);
    const QString ourCallId = newCallId();
    callIdMap[callId] = ourCallId;
    const QUuid account = accountUUID(accountId);
    if (refusesIncoming(caller.number, account)) {
        pjsip_bridge_answer_call(callId, 486);
        return;
    }

    const ActiveCall call =
        incomingCallRecord(ourCallId, caller, environment.now(), account, paiUri, paiName, diversionUri);
    announceIncomingCall(call);  // "call_ringing" is the application state's to tell, as for placed calls
}

// ---- hold, mute, DTMF, transfers

SIPResult<> PJSIPManager::hold(const std::optional<ActiveCall>& given) {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] hold ignored — PJSIP not initialized"));
        return {};
    }
    const std::optional<ActiveCall> call = given ? given : currentCall();
    if (!call) return std::unexpected(SIPError::noActiveCall());
    const auto index = engineCallOf(call->id);
    if (!index) return std::unexpected(SIPError::noActiveCall());
    if (pjsip_bridge_hold_call(*index) != 0)
        return std::unexpected(SIPError::callFailed(QStringLiteral("Could not put the call on hold: ") +
                                                    QString::fromUtf8(pjsip_bridge_get_error())));
    auto list = activeCalls();
    const auto at = indexOfCall(list, call->id);
    if (!at) return {};
    list[*at].state = CallState::held;
    list[*at].isHeld = true;
    setActiveCalls(list);
    if (currentCall() && currentCall()->id == call->id) setCurrentCall(list[*at]);
    if (onCallStateChange) onCallStateChange(list[*at]);
    return {};
}

SIPResult<> PJSIPManager::resume(const std::optional<ActiveCall>& given) {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] resume ignored — PJSIP not initialized"));
        return {};
    }
    const std::optional<ActiveCall> call = given ? given : currentCall();
    if (!call) return std::unexpected(SIPError::noActiveCall());
    const auto index = engineCallOf(call->id);
    if (!index) return std::unexpected(SIPError::noActiveCall());
    if (pjsip_bridge_resume_call(*index) != 0)
        return std::unexpected(SIPError::callFailed(QStringLiteral("Could not take the call off hold: ") +
                                                    QString::fromUtf8(pjsip_bridge_get_error())));
    auto list = activeCalls();
    const auto at = indexOfCall(list, call->id);
    if (!at) return {};
    list[*at].state = CallState::connected;
    list[*at].isHeld = false;
    setActiveCalls(list);
    if (currentCall() && currentCall()->id == call->id) setCurrentCall(list[*at]);
    if (onCallStateChange) onCallStateChange(list[*at]);
    return {};
}

void PJSIPManager::toggleMute() {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] toggleMute ignored — PJSIP not initialized"));
        return;
    }
    setIsMuted(!isMuted());
    pjsip_bridge_set_mute(isMuted() ? 1 : 0);
}

SIPResult<> PJSIPManager::sendDTMF(const QString& digits) {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] sendDTMF ignored — PJSIP not initialized"));
        return {};
    }
    const auto call = currentCall();
    if (!call) return std::unexpected(SIPError::noActiveCall());
    const auto index = engineCallOf(call->id);
    if (!index) return std::unexpected(SIPError::noActiveCall());
    const QByteArray text = digits.toUtf8();
    if (dtmfMethod() == DTMFMethod::sipInfo) {
        pjsip_bridge_send_dtmf_info(*index, text.constData());
        tvplog::line(QStringLiteral("DTMF (SIP INFO): ") + escapedForLog(digits));
    } else {
        pjsip_bridge_send_dtmf(*index, text.constData());
        tvplog::line(QStringLiteral("DTMF (RFC2833): ") + escapedForLog(digits));
    }
    return {};
}

SIPResult<> PJSIPManager::blindTransfer(const QString& to, const std::optional<ActiveCall>& given) {
    if (!isInitialized()) return std::unexpected(SIPError::notInitialized());
    const std::optional<ActiveCall> call = given ? given : currentCall();
    if (!call) return std::unexpected(SIPError::noActiveCall());
    const auto index = engineCallOf(call->id);
    if (!index) return std::unexpected(SIPError::noActiveCall());
    std::optional<SIPAccount> routing;
    if (settings) {
        for (const auto& a : settings->accounts())
            if (call->accountId && a.id == *call->accountId) routing = a;
        if (!routing) routing = settings->defaultAccount();
        if (!routing && !settings->accounts().isEmpty()) routing = settings->accounts().first();
    }
    if (!routing)
        return std::unexpected(SIPError::transferFailed(QStringLiteral("No SIP account available to route the transfer")));
    QString uri;
    if (to.toLower().startsWith(QStringLiteral("sip:"))) {
        uri = to;
    } else {
        // The target goes into the REFER's Refer-To line: no line break may end it there.
        const auto built = sipUserUri(to, routing->domain);
        if (!built) return std::unexpected(SIPError::transferFailed(built.error()));
        uri = *built;
    }
    const QByteArray text = uri.toUtf8();
    if (pjsip_bridge_blind_transfer(*index, text.constData()) != 0)
        return std::unexpected(SIPError::transferFailed(QString::fromUtf8(pjsip_bridge_get_error())));
    tvplog::line(QStringLiteral("Blind transfer to: ") + escapedForLog(to));
    return {};
}

SIPResult<> PJSIPManager::attendedTransfer(const ActiveCall& to, const std::optional<ActiveCall>& from) {
    if (!isInitialized()) return std::unexpected(SIPError::notInitialized());
    const std::optional<ActiveCall> source = from ? from : currentCall();
    if (!source) return std::unexpected(SIPError::noActiveCall());
    const auto sourceIndex = engineCallOf(source->id);
    const auto targetIndex = engineCallOf(to.id);
    if (!sourceIndex || !targetIndex) return std::unexpected(SIPError::noActiveCall());
    if (pjsip_bridge_attended_transfer(*sourceIndex, *targetIndex) != 0)
        return std::unexpected(SIPError::transferFailed(QString::fromUtf8(pjsip_bridge_get_error())));
    tvplog::line(QStringLiteral("Attended transfer: call ") + source->id + QStringLiteral(" → call ") + to.id);
    return {};
}
