#pragma once
// What the pop-ups read about a caller beyond the live call: the exchange's call data and the
// CRM answers cached per number, the contacts look-up, the user's labels and the history.
// The pop-ups reach all of it through one small interface, `PopupDataSource`, which the
// application state implements; tests and a launch without the caches use the base class,
// which knows nothing and finds nothing.
//
// Also here: the CRM answer records the views show, read from the loose maps `CallInfo`
// carries, and the few pure rules the pop-up views share (wait times, clocks, safe links).
#include "settings/models/callhistory.hpp"
#include "settings/models/callmodels.hpp"
#include "state/integrationdata.hpp"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <QVariantMap>

#include <functional>
#include <optional>

using CRMData = CRMAnswers;

class PopupDataSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~PopupDataSource() override;

    // The exchange's data cached for a number (any form: the key is made here).
    virtual std::optional<CallInfo> getCachedCallInfo(const QString& phone) const;
    // The data a pop-up of `callId` was opened with.
    virtual std::optional<CallInfo> activeCallPopup(const QString& callId) const;
    // The fresh CRM answers for a number; none when nothing fresh is stored.
    virtual std::optional<CRMData> getCachedCRMData(const QString& phone) const;
    // The key per-number data is cached under: the text before the first "@", its digits
    // only, the last 9 of them.
    virtual QString normalizePhoneKey(const QString& phone) const;
    virtual bool hasFreshCRMData(const QString& key) const;
    // Whether the integration registry has any CRM integration connected.
    virtual bool hasActiveIntegrations() const;
    // Starts (without waiting) asking every active CRM integration about the number; the
    // answer lands in the cache and crmDataChanged follows.
    virtual void ensureCRMLookup(const QString& phone);
    // Whether a CRM look-up for the number is still under way.
    virtual bool isCRMLookupRunning(const QString& phone) const;
    // Why the number's last CRM look-up failed (nothing once one answered, or none failed).
    virtual std::optional<QString> crmLookupFailure(const QString& phone) const;
    // The display name of the contact with this number, if any; `done` runs later, on the
    // main thread.
    virtual void lookupContact(const QString& phone, std::function<void(std::optional<QString>)> done);
    // The user's labels.
    virtual std::optional<QString> getDIDLabel(const QString& did) const;
    virtual std::optional<QString> getQueueLabel(const QString& queue) const;
    virtual std::optional<QString> ivrDisplay(const std::optional<CallInfo>& info) const;
    virtual std::optional<CallHistoryEntry> historyEntry(const QUuid& id) const;

signals:
    void callDataChanged();
    void crmDataChanged();
};

namespace popupdata {

// A CRM answer read from the loose form a call's data carries (keys as the field names;
// "customFields" a map, "displayFields" and "leads" lists of maps). Unknown keys and wrong
// types are skipped; lists are cut at kMaxItems, texts at kMaxText characters.
inline constexpr int kMaxItems = 50;
inline constexpr int kMaxText = 4000;
IntegrationData integrationFromVariant(const QVariantMap& map);

// The live wait: the snapshot plus the whole seconds since it was received (a receipt in the
// future adds nothing). Clamped to the range of an int.
int liveWaitElapsed(int snapshotWait, const std::optional<QDateTime>& receivedAt, const QDateTime& now);
// 45 -> "45s", 125 -> "2m 5s" (no hours).
QString formatWaitTime(int seconds);
// The incoming-call view's form: 45 -> "45 seconds", 125 -> "2 min 5 sec".
QString formatWaitSentence(int seconds);
// A recording position: "m:ss" below an hour, "h:mm:ss" from then on; negatives as 0:00.
QString clock(double seconds);

// The address a link may open: only an absolute http or https URL with a host, parsed
// strictly. Anything else (file:, talvane:, javascript:, a bare word) is no link.
std::optional<QUrl> safeLink(const std::optional<QString>& text);

}  // namespace popupdata
