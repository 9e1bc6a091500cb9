#pragma once
// The hub's three bounded caches of what the exchange and the CRM systems said about calls:
// the exchange's call information per phone number, the CRM answers per phone number, and
// what each call's pop-up shows per call id. Each entry carries the instant it was stored;
// a store that pushes a cache above its cap drops the oldest entries. Time is read from the
// clock given, so the rules can be driven by a test's hand.
#include "settings/models/callmodels.hpp"
#include "state/integrationdata.hpp"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class NumberCaches {
public:
    static constexpr qsizetype kCallDataCap = 64;
    static constexpr qsizetype kPopupCap = 32;
    static constexpr qsizetype kCRMCap = 200;
    static constexpr qint64 kCRMExpirySeconds = 1800;      // also the freshness with lead matches
    static constexpr qint64 kCRMFreshSeconds = 120;        // freshness without lead matches

    struct Seams {
        std::function<QDateTime()> now;
        // Whether the eviction and release lines are printed (log capture running).
        std::function<bool()> isLogging;
        // The live calls, to keep a number's data while another call still uses it.
        std::function<QList<ActiveCall>()> liveCalls;
    };
    explicit NumberCaches(Seams seams);

    // The cache key of a number or address: the numeric characters before the first "@",
    // the last 9 of them. Empty when there are none.
    static QString normalizePhoneKey(const QString& raw);

    // Stores, renewing the entry's stamp, then drops the oldest beyond the cap. Nothing is
    // ever stored under the empty key: an address without digits belongs to no number.
    void setCallData(const CallInfo& info, const QString& key);
    void removeCallData(const QString& key);
    void setActiveCallPopup(const CallInfo& info, const QString& callId);
    void setCRMData(const CRMAnswers& answers, const QString& key);

    // A call has ended: its pop-up entry goes, the number's call data goes unless another
    // live call has the number, and CRM answers past their expiry go.
    void releaseCallCaches(const QString& callId, const QString& phone);
    // Whether a live call (any state but ended) has this key; never for the empty key.
    bool activeCalls(const QString& matchingKey) const;
    void pruneExpiredCRM();
    bool hasFreshCRMData(const QString& key) const;

    std::optional<CallInfo> getCachedCallInfo(const QString& phone) const;
    std::optional<CRMAnswers> getCachedCRMData(const QString& phone) const;

    // Direct reads by key, for the hub's handlers and views.
    std::optional<CallInfo> callData(const QString& key) const;
    std::optional<CallInfo> activeCallPopup(const QString& callId) const;
    // Keys of the call-data entries whose unique id equals `uniqueId`.
    QStringList callDataKeysWithUniqueId(const QString& uniqueId) const;
    qsizetype callDataCount() const { return callDataByPhone_.size(); }
    qsizetype popupCount() const { return activeCallPopups_.size(); }
    qsizetype crmCount() const { return crmDataByPhone_.size(); }

    // Called with the call id of every pop-up entry stored or removed.
    std::function<void(const QString& callId)> onPopupChanged;

private:
    // Drops the entries beyond `max`, oldest stamp first; gives the keys it dropped.
    template <class V>
    QStringList evictOldest(QHash<QString, V>& cache, QHash<QString, QDateTime>& stamps, qsizetype max, const char* label);
    bool logging() const { return seams_.isLogging && seams_.isLogging(); }

    Seams seams_;
    QHash<QString, CallInfo> callDataByPhone_;
    QHash<QString, QDateTime> callDataStoredAt_;
    QHash<QString, CallInfo> activeCallPopups_;
    QHash<QString, QDateTime> activePopupStoredAt_;
    QHash<QString, CRMAnswers> crmDataByPhone_;
    QHash<QString, QDateTime> crmStoredAt_;
};
