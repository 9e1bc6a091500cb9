#include "state/numbercaches.hpp"

#include "settings/log.hpp"

#include <algorithm>
#include <utility>

NumberCaches::NumberCaches(Seams seams) : seams_(std::move(seams)) {
    if (!seams_.now) seams_.now = [] { return QDateTime::currentDateTimeUtc(); };
}

QString NumberCaches::normalizePhoneKey(const QString& raw) {
    const qsizetype at = raw.indexOf(QLatin1Char('@'));
    const QString user = at >= 0 ? raw.left(at) : raw;
    QString digits;
    for (const QChar c : user)
        if (c.isNumber()) digits.append(c);
    return digits.right(9);
}

void NumberCaches::setCallData(const CallInfo& info, const QString& key) {
    if (key.isEmpty()) return;
    callDataByPhone_.insert(key, info);
    callDataStoredAt_.insert(key, seams_.now());
    evictOldest(callDataByPhone_, callDataStoredAt_, kCallDataCap, "callDataByPhone");
}

void NumberCaches::removeCallData(const QString& key) {
    callDataByPhone_.remove(key);
    callDataStoredAt_.remove(key);
}

void NumberCaches::setActiveCallPopup(const CallInfo& info, const QString& callId) {
    if (callId.isEmpty()) return;
    activeCallPopups_.insert(callId, info);
    activePopupStoredAt_.insert(callId, seams_.now());
    const QStringList evicted = evictOldest(activeCallPopups_, activePopupStoredAt_, kPopupCap, "activeCallPopups");
    if (!onPopupChanged) return;
    onPopupChanged(callId);
    for (const QString& id : evicted) onPopupChanged(id);
}

void NumberCaches::setCRMData(const CRMAnswers& answers, const QString& key) {
    if (key.isEmpty()) return;
    crmDataByPhone_.insert(key, answers);
    crmStoredAt_.insert(key, seams_.now());
    evictOldest(crmDataByPhone_, crmStoredAt_, kCRMCap, "crmDataByPhone");
}

template <class V>
QStringList NumberCaches::evictOldest(QHash<QString, V>& cache, QHash<QString, QDateTime>& stamps, qsizetype max,
                                      const char* label) {
    if (cache.size() <= max) return {};
    QStringList keys = cache.keys();
    // A key without a stamp sorts before every stamped one.
    std::stable_sort(keys.begin(), keys.end(), [&stamps](const QString& a, const QString& b) {
        const auto sa = stamps.constFind(a);
        const auto sb = stamps.constFind(b);
        if (sb == stamps.cend()) return false;
        if (sa == stamps.cend()) return true;
        return *sa < *sb;
    });
    keys.resize(cache.size() - max);
    for (const QString& key : keys) {
        cache.remove(key);
        stamps.remove(key);
        if (logging())
            tvplog::line(QStringLiteral(" [Cache] Evicted oldest ") + QLatin1String(label) + QLatin1Char('[') + key +
                         QStringLiteral("] (cap ") + QString::number(max) + QLatin1Char(')'));
    }
    return keys;
}

void NumberCaches::releaseCallCaches(const QString& callId, const QString& phone) {
    if (activeCallPopups_.remove(callId)) {
        activePopupStoredAt_.remove(callId);
        if (logging()) tvplog::line(QStringLiteral(" [Cache] Released activeCallPopups[") + callId + QLatin1Char(']'));
        if (onPopupChanged) onPopupChanged(callId);
    }
    const QString key = normalizePhoneKey(phone);
    if (!key.isEmpty() && !activeCalls(key)) removeCallData(key);
    pruneExpiredCRM();
}

bool NumberCaches::activeCalls(const QString& matchingKey) const {
    if (matchingKey.isEmpty() || !seams_.liveCalls) return false;
    const QList<ActiveCall> calls = seams_.liveCalls();
    return std::any_of(calls.cbegin(), calls.cend(), [&](const ActiveCall& call) {
        return call.state != CallState::ended && normalizePhoneKey(call.remoteAddress) == matchingKey;
    });
}

void NumberCaches::pruneExpiredCRM() {
    const QDateTime cutoff = seams_.now().addSecs(-kCRMExpirySeconds);
    for (auto it = crmStoredAt_.begin(); it != crmStoredAt_.end();) {
        if (it.value() < cutoff) {
            crmDataByPhone_.remove(it.key());
            it = crmStoredAt_.erase(it);
        } else {
            ++it;
        }
    }
}

bool NumberCaches::hasFreshCRMData(const QString& key) const {
    const auto entry = crmDataByPhone_.constFind(key);
    const auto stamp = crmStoredAt_.constFind(key);
    if (entry == crmDataByPhone_.cend() || stamp == crmStoredAt_.cend()) return false;
    const bool hasLeads = std::any_of(entry->cbegin(), entry->cend(), [](const IntegrationData& d) { return !d.leads.isEmpty(); });
    const qint64 limitMs = (hasLeads ? kCRMExpirySeconds : kCRMFreshSeconds) * 1000;
    return stamp->msecsTo(seams_.now()) < limitMs;
}

std::optional<CallInfo> NumberCaches::getCachedCallInfo(const QString& phone) const {
    return callData(normalizePhoneKey(phone));
}

std::optional<CRMAnswers> NumberCaches::getCachedCRMData(const QString& phone) const {
    const QString key = normalizePhoneKey(phone);
    if (key.isEmpty() || !hasFreshCRMData(key)) return std::nullopt;
    return crmDataByPhone_.value(key);
}

std::optional<CallInfo> NumberCaches::callData(const QString& key) const {
    const auto it = callDataByPhone_.constFind(key);
    if (key.isEmpty() || it == callDataByPhone_.cend()) return std::nullopt;
    return *it;
}

std::optional<CallInfo> NumberCaches::activeCallPopup(const QString& callId) const {
    const auto it = activeCallPopups_.constFind(callId);
    if (it == activeCallPopups_.cend()) return std::nullopt;
    return *it;
}

QStringList NumberCaches::callDataKeysWithUniqueId(const QString& uniqueId) const {
    QStringList keys;
    for (auto it = callDataByPhone_.cbegin(); it != callDataByPhone_.cend(); ++it)
        if (it->uniqueId.value_or(QString()) == uniqueId && it->uniqueId) keys.push_back(it.key());
    return keys;
}
