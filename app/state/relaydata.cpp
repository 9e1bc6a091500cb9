#include "state/relaydata.hpp"

#include "calls/sipmanager.hpp"
#include "settings/log.hpp"
#include "settings/models/json.hpp"
#include "state/answeredelsewhere.hpp"
#include "state/crmcoordinator.hpp"
#include "settings/models/networktext.hpp"
#include "state/numbercaches.hpp"

#include <QJsonDocument>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

QString modeName(PBXConnectionMode mode) {
    switch (mode) {
    case PBXConnectionMode::disabled: return QStringLiteral("Disabled");
    case PBXConnectionMode::ami: return QStringLiteral("AMI Direct");
    case PBXConnectionMode::agent: return QStringLiteral("Agent");
    }
    return {};
}

// A text member, plain and bounded; absent when missing or of another type.
std::optional<QString> text(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString()) return std::nullopt;
    return networktext::plain(v.toString());
}

// A whole-number member that fits an int; absent otherwise.
std::optional<int> whole(const QJsonObject& o, const char* key) {
    const auto n = json::integerValue(o.value(QLatin1String(key)));
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*n);
}

QString orNil(const std::optional<QString>& v) { return v ? *v : QStringLiteral("nil"); }
QString orNil(const std::optional<int>& v) { return v ? QString::number(*v) : QStringLiteral("nil"); }

template <class T>
std::optional<T> firstOf(const std::optional<T>& a, const std::optional<T>& b) {
    return a ? a : b;
}

// Each text of the IVR path made plain and bounded, like every other relay text.
std::optional<QList<IvrStep>> plainSteps(std::optional<QList<IvrStep>> steps) {
    if (!steps) return steps;
    for (IvrStep& s : *steps) {
        s.context = networktext::plain(s.context);
        s.selection = networktext::plain(s.selection);
        if (s.name) s.name = networktext::plain(*s.name);
    }
    return steps;
}

bool isRinging(const ActiveCall& call) {
    return call.direction == CallDirection::incoming &&
           (call.state == CallState::incoming || call.state == CallState::ringing || call.state == CallState::earlyMedia);
}

}  // namespace

RelayData::RelayData(NumberCaches& caches, AnsweredElsewhere& answered, CRMCoordinator& crm, Seams seams)
    : caches_(caches), answered_(answered), crm_(crm), seams_(std::move(seams)) {
    if (!seams_.now) seams_.now = [] { return QDateTime::currentDateTimeUtc(); };
}

void RelayData::line(const QString& text) const {
    if (seams_.isLogging && seams_.isLogging()) tvplog::line(text);
}

bool RelayData::nestsDeeperThan(const QByteArray& text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

bool RelayData::handleFrame(const QByteArray& frame) {
    if (frame.size() > kMaxFrameBytes || nestsDeeperThan(frame, kMaxDepth)) {
        tvplog::line(QStringLiteral("[WS] Relay frame dropped: beyond %1 bytes or %2 levels").arg(kMaxFrameBytes).arg(kMaxDepth));
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(frame);
    if (!doc.isObject()) return false;
    const QJsonObject message = doc.object();
    const QJsonValue type = message.value(QLatin1String("type"));
    if (!type.isString()) return false;
    const QString kind = type.toString();
    if (kind == QLatin1String("call_answered_elsewhere")) {
        answered_.handleCallAnsweredElsewhere(message);
        return true;
    }
    const bool isEnd = kind == QLatin1String("call_end");
    if (!isEnd && kind != QLatin1String("incoming_call") && kind != QLatin1String("call_update")) return false;
    const QJsonValue data = message.value(QLatin1String("data"));
    if (!data.isObject()) return false;
    handleWSCallData(data.toObject(), isEnd);
    return true;
}

void RelayData::handleWSCallData(const QJsonObject& data, bool isEnd) {
    const PBXConnectionMode mode = seams_.mode ? seams_.mode() : PBXConnectionMode::disabled;
    if (mode != PBXConnectionMode::agent) {
        line(QStringLiteral(" [WS] Ignoring WS call data — current mode is ") + modeName(mode) + QStringLiteral(", not Agent"));
        return;
    }
    const QString number = text(data, "caller_id_num").value_or(QString());
    QString key = NumberCaches::normalizePhoneKey(number);
    const QString uniqueId = text(data, "unique_id").value_or(QString());
    if (key.isEmpty() && !uniqueId.isEmpty()) {
        const QStringList known = caches_.callDataKeysWithUniqueId(uniqueId);
        if (!known.isEmpty()) {
            key = known.first();
            line(QStringLiteral(" [WS] Resolved phoneKey=") + key + QStringLiteral(" from unique_id=") + uniqueId);
        }
    }
    if (key.isEmpty()) {
        line(QStringLiteral(" [WS] No phoneKey found for event (caller_id_num='") + number + QStringLiteral("', unique_id='") +
             uniqueId + QStringLiteral("') — skipping"));
        return;
    }
    if (seams_.isLogging && seams_.isLogging()) {
        line(QStringLiteral(" [WS] handleWSCallData phoneKey=") + key + QStringLiteral(" uniqueId=") + uniqueId +
             QStringLiteral(" isEnd=") + (isEnd ? QStringLiteral("true") : QStringLiteral("false")));
        line(QStringLiteral(" [WS] === RAW DATA DUMP ==="));
        QStringList keys = data.keys();
        std::sort(keys.begin(), keys.end());
        for (const QString& k : keys) {
            const QJsonValue v = data.value(k);
            const QString shown = v.isString() ? v.toString()
                                               : QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
            line(QStringLiteral(" [WS]   ") + escapedForLog(k) + QStringLiteral(" = ") + escapedForLog(networktext::plain(shown, 256)));
        }
        line(QStringLiteral(" [WS] === END DUMP ==="));
    }
    if (isEnd) handleEnd(data, key, uniqueId);
    else handleUpdate(data, key, uniqueId);
}

void RelayData::handleEnd(const QJsonObject& data, const QString& key, const QString& uniqueId) {
    line(QStringLiteral(" [WS] Call ended for ") + key);
    const QStringList sameCall = caches_.callDataKeysWithUniqueId(uniqueId);
    const std::optional<QString> cause = text(data, "hangup_cause");
    if (isAnsweredElsewhereCause(cause)) {
        QStringList quoted;
        for (const QString& k : sameCall) quoted << QLatin1Char('"') + k + QLatin1Char('"');
        line(QStringLiteral(" [WS] Answered elsewhere: cause='") + escapedForLog(cause.value_or(QString())) +
             QStringLiteral("' keys=[") + quoted.join(QStringLiteral(", ")) + QLatin1Char(']'));
        answered_.noteAnsweredElsewhere(QStringList{key} + sameCall);
    } else if (cause && !cause->isEmpty()) {
        line(QStringLiteral(" [WS] Hangup cause for ") + key + QStringLiteral(": '") + escapedForLog(*cause) + QLatin1Char('\''));
    }
    caches_.removeCallData(key);
    for (const QString& k : sameCall) {
        line(QStringLiteral(" [WS] Also removing callDataByPhone[") + k + QStringLiteral("] (same uniqueId)"));
        caches_.removeCallData(k);
    }
}

void RelayData::handleUpdate(const QJsonObject& data, const QString& key, const QString& uniqueId) {
    std::optional<CallInfo> existing = caches_.callData(key);
    if (existing && existing->uniqueId != uniqueId) {
        line(QStringLiteral(" [WS] New call detected (different uniqueId), clearing old data for ") + key);
        caches_.removeCallData(key);
        existing.reset();
    }
    // Every field the message leaves out is taken from the entry of the same call, if any.
    const CallInfo old = existing.value_or(CallInfo{});

    const std::optional<QString> direction = text(data, "direction");
    const std::optional<int> totalWait = whole(data, "total_wait_time");
    const std::optional<QString> routeLabel = text(data, "route_label");
    const std::optional<QString> didDescription = firstOf(text(data, "did_description"), routeLabel);
    std::optional<QString> inboundRouteLabel = firstOf(text(data, "inbound_route_label"), routeLabel);
    const std::optional<QString> rawDid = text(data, "did");
    line(QStringLiteral(" [WS] PARSED: totalWait=") + orNil(totalWait) + QStringLiteral(", routeLabel=") + orNil(routeLabel) +
         QStringLiteral(", did=") + orNil(rawDid) + QStringLiteral(", Queue=") + orNil(text(data, "queue_name")));

    std::optional<QString> did = rawDid && *rawDid != QLatin1String("s") ? rawDid : text(data, "incoming_destination");
    if (!uniqueId.isEmpty() && seams_.amiCachedPBXData) {
        const AMICachedPBXData cached = seams_.amiCachedPBXData(uniqueId);
        if (!did && cached.did) {
            did = networktext::plain(*cached.did);
            line(QStringLiteral(" [WS] Enriched DID from AMI cache: ") + *did);
        }
        if (!inboundRouteLabel && cached.routeLabel) {
            inboundRouteLabel = networktext::plain(*cached.routeLabel);
            line(QStringLiteral(" [WS] Enriched inbound route from AMI cache: ") + *inboundRouteLabel);
        }
    }

    CallInfo info;
    info.id = key;
    info.callerNumber = !text(data, "caller_id_num").value_or(QString()).isEmpty() ? *text(data, "caller_id_num")
                                                                                   : old.callerNumber;
    info.callerName = text(data, "caller_id_name").value_or(old.callerName);
    info.direction = direction == QLatin1String("outgoing") ? CallDirection::outgoing : CallDirection::incoming;
    info.didNumber = firstOf(did, old.didNumber);
    info.didDescription = firstOf(didDescription, old.didDescription);
    info.inboundRouteLabel = firstOf(inboundRouteLabel, old.inboundRouteLabel);
    info.ivrSelection = firstOf(text(data, "ivr_selection"), old.ivrSelection);
    info.ivrName = firstOf(text(data, "ivr_name"), old.ivrName);
    info.ivrContext = firstOf(text(data, "ivr_context"), old.ivrContext);
    info.ivrSteps = firstOf(plainSteps(IvrStep::parse(data.value(QLatin1String("ivr_path")))), old.ivrSteps);
    info.queueName = firstOf(text(data, "queue_name"), old.queueName);
    info.queueDescription = firstOf(text(data, "queue_description"), old.queueDescription);
    info.waitTime = firstOf(whole(data, "queue_wait_time"), old.waitTime);
    info.totalWaitTime = firstOf(totalWait, old.totalWaitTime);
    if (info.waitTime || info.totalWaitTime) info.waitTimeReceivedAt = old.waitTimeReceivedAt.value_or(seams_.now());
    info.channel = firstOf(text(data, "channel"), old.channel);
    info.uniqueId = uniqueId;
    const QString linkedId = text(data, "linked_id").value_or(QString());
    info.linkedId = !linkedId.isEmpty() ? std::optional<QString>(linkedId) : old.linkedId;

    caches_.setCallData(info, key);
    line(QStringLiteral(" [WS] Stored callDataByPhone[") + key + QStringLiteral("]: DID=") + orNil(info.didNumber) +
         QStringLiteral(", Queue=") + orNil(info.queueName) + QStringLiteral(", totalWait=") + orNil(info.totalWaitTime));

    // The live calls this data belongs to: the caller's own number, or the extension the
    // exchange rings when it names one of our accounts.
    const QString extension = text(data, "destination_extension").value_or(QString());
    QList<ActiveCall> candidates;
    if (SIPManager* sip = seams_.calls ? seams_.calls() : nullptr) {
        candidates = sip->activeCalls();
        if (auto c = sip->incomingCall()) candidates.push_back(*c);
        if (auto c = sip->currentCall()) candidates.push_back(*c);
    }
    const QList<SIPAccount> accounts = seams_.accounts ? seams_.accounts() : QList<SIPAccount>{};
    for (const ActiveCall& call : candidates) {
        const QString callKey = NumberCaches::normalizePhoneKey(call.remoteAddress);
        bool matched = !callKey.isEmpty() && callKey == key;
        if (!matched && !extension.isEmpty() && call.accountId && isRinging(call)) {
            // Another caller's data never goes onto a call the exchange already described:
            // the extension rings this account, but only a ringing call with no exchange
            // data of its own is that caller's.
            const std::optional<CallInfo> popup = caches_.activeCallPopup(call.id);
            const std::optional<CallInfo> own = caches_.callData(callKey);
            const bool unmatched =
                (!popup || popup->uniqueId == info.uniqueId) && (!own || own->uniqueId == info.uniqueId);
            const auto account = std::find_if(accounts.cbegin(), accounts.cend(),
                                              [&call](const SIPAccount& a) { return a.id == *call.accountId; });
            if (unmatched && account != accounts.cend() && account->username == extension) {
                matched = true;
                line(QStringLiteral(" [WS] Matched by destination_extension=") + extension + QStringLiteral(" → account '") +
                     account->username + QStringLiteral("' for call ") + call.id);
            }
        }
        if (!matched) continue;
        CallInfo popup = info;
        popup.id = call.id;
        popup.callerNumber = call.remoteAddress;
        popup.callerName = !info.callerName.isEmpty() ? info.callerName : call.displayName;
        popup.integrationData.clear();
        caches_.setActiveCallPopup(popup, call.id);
        if (!callKey.isEmpty() && callKey != key) {
            caches_.setCallData(popup, callKey);
            line(QStringLiteral(" [WS] Also stored callDataByPhone[") + callKey + QStringLiteral("] (SIP remote key)"));
        }
        line(QStringLiteral(" [WS] Enriched popup for call ") + call.id);
    }

    if (!caches_.hasFreshCRMData(key)) {
        line(QStringLiteral(" [WS] Starting CRM lookup for ") + key);
        crm_.lookUp(info.callerNumber, key, [isLogging = seams_.isLogging, key](const CRMCoordinator::Outcome& stored) {
            if (!isLogging || !isLogging()) return;
            if (!stored)
                tvplog::line(QStringLiteral(" [WS] CRM lookup failed for ") + key + QStringLiteral(": ") + stored.error());
            else if (*stored > 0)
                tvplog::line(QStringLiteral(" [WS] CRM data cached for ") + key + QStringLiteral(": ") + QString::number(*stored) +
                     QStringLiteral(" results"));
        });
    }
}
