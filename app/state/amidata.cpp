/*
 * Turns one AMI report into cached call data, in a fixed order. The connection mode and the
 * caller's key gate everything; then the cleaned CallInfo replaces the cached entry for that key,
 * a CRM lookup starts if the cached CRM data is not fresh, and a copy of the same CallInfo goes to
 * each live call with a matching key. The caches are shared state reached by reference, while
 * mode, calls and logging come in through optional seams.
 */
#include "state/amidata.hpp"

#include "calls/sipmanager.hpp"
#include "settings/log.hpp"
#include "state/crmcoordinator.hpp"
#include "settings/models/networktext.hpp"
#include "state/numbercaches.hpp"

#include <utility>

namespace {

QString amiModeName(PBXConnectionMode mode) {
    switch (mode) {
    case PBXConnectionMode::disabled: return QStringLiteral("Disabled");
    case PBXConnectionMode::ami: return QStringLiteral("AMI Direct");
    case PBXConnectionMode::agent: return QStringLiteral("Agent");
    }
    // Reached only by a value outside the enumerators, which then logs as empty text.
    return {};
}

QString amiOrNil(const std::optional<QString>& v) { return v ? *v : QStringLiteral("nil"); }

// Keeps an absent value absent instead of turning it into empty text, so the log can still print
// "nil" for it.
std::optional<QString> plain(const std::optional<QString>& v) {
    if (!v) return v;
    return networktext::plain(*v);
}

}  // namespace

// Both references are kept, not copied, so the caches and the coordinator must outlive this
// object.
AMIData::AMIData(NumberCaches& caches, CRMCoordinator& crm, Seams seams)
    : caches_(caches), crm_(crm), seams_(std::move(seams)) {}

void AMIData::line(const QString& text) const {
    if (seams_.isLogging && seams_.isLogging()) tvplog::line(text);
}

void AMIData::handleAMICallInfo(const AMICallInfo& ami) {
    // Without a mode seam the mode counts as disabled, so nothing is stored.
    const PBXConnectionMode mode = seams_.mode ? seams_.mode() : PBXConnectionMode::disabled;
    if (mode != PBXConnectionMode::ami) {
        line(QStringLiteral(" [AMI] Ignoring AMI call info — current mode is ") + amiModeName(mode) + QStringLiteral(", not AMI"));
        return;
    }
    const QString key = NumberCaches::normalizePhoneKey(ami.callerIdNum.value_or(QString()));
    line(QStringLiteral(" [AMI] handleAMICallInfo phoneKey=") + key + QStringLiteral(" DID=") + amiOrNil(ami.didNumber) +
         QStringLiteral(" Queue=") + amiOrNil(ami.queueName) + QStringLiteral(" uniqueId=") + ami.uniqueId);
    if (key.isEmpty()) return;

    // With "a1" stored under this key, a report for "a2" removes the entry first; a further report
    // for "a1" leaves it in place until setCallData below.
    if (const auto existing = caches_.callData(key); existing && existing->uniqueId != ami.uniqueId) {
        line(QStringLiteral(" [AMI] New call detected (different uniqueId), clearing old data for ") + key);
        caches_.removeCallData(key);
    }
    CallInfo info;
    info.id = key;
    info.callerNumber = networktext::plain(ami.callerIdNum.value_or(QString()));
    info.callerName = networktext::name(ami.callerIdName.value_or(QString()));
    info.direction = ami.direction;
    info.didNumber = plain(ami.didNumber);
    info.didDescription = plain(ami.didDescription);
    info.inboundRouteLabel = plain(ami.inboundRouteLabel);
    info.ivrSelection = plain(ami.ivrPath);
    info.ivrName = plain(ami.ivrName);
    info.queueName = plain(ami.queueName);
    info.queueDescription = plain(ami.queueDescription);
    info.waitTime = ami.queueWaitTime;
    info.channel = networktext::plain(ami.channel);
    info.uniqueId = networktext::plain(ami.uniqueId);
    caches_.setCallData(info, key);
    line(QStringLiteral(" [AMI] Stored callDataByPhone[") + key + QStringLiteral("]: DID=") + amiOrNil(info.didNumber) +
         QStringLiteral(", Queue=") + amiOrNil(info.queueName));

    if (!caches_.hasFreshCRMData(key)) {
        line(QStringLiteral(" [AMI] Starting CRM lookup for ") + key);
        // The callback captures copies of the logging seam and the key, not this object, so it
        // does not depend on AMIData still existing when the lookup answers. Logging is asked
        // again then, as it may have changed meanwhile.
        crm_.lookUp(ami.callerIdNum.value_or(QString()), key, [isLogging = seams_.isLogging, key](const CRMCoordinator::Outcome& stored) {
            if (!isLogging || !isLogging()) return;
            if (!stored)
                tvplog::line(QStringLiteral(" [AMI] CRM lookup failed for ") + key + QStringLiteral(": ") + stored.error());
            else if (*stored > 0)
                tvplog::line(QStringLiteral(" [AMI] CRM data cached for ") + key + QStringLiteral(": ") +
                             QString::number(*stored) + QStringLiteral(" results"));
            else
                tvplog::line(QStringLiteral(" [AMI] No CRM data found for ") + key);
        });
    }

    // The number's entry is already stored by now, so a missing call manager costs only the
    // pop-ups.
    SIPManager* sip = seams_.calls ? seams_.calls() : nullptr;
    if (!sip) return;
    QList<ActiveCall> candidates = sip->activeCalls();
    if (auto c = sip->incomingCall()) candidates.push_back(*c);
    for (const ActiveCall& call : candidates) {
        // Both sides go through the same normalization, so differently written forms that reduce
        // to one key match. Two live calls from one number both get this information.
        if (NumberCaches::normalizePhoneKey(call.remoteAddress) != key) continue;
        CallInfo popup = info;
        // The pop-up is identified by its call, not by the phone key, and shows the address the
        // call itself carries; the remaining fields stay as cleaned above.
        popup.id = call.id;
        popup.callerNumber = call.remoteAddress;
        caches_.setActiveCallPopup(popup, call.id);
    }
}
