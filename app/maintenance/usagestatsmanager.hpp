#pragma once
// Daily usage counters (calls, talk time, messages, call quality, feature use), kept in the
// user defaults after every change and sent to the portal as one aggregate report per local
// day, at the first flush after that day has ended. The report names no call, number or
// person: counters, averages and the machine identifier only.
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QTimer;

struct UsageStatsSnapshot {
    QString reportDate;     // "yyyy-MM-dd", the local day the counters belong to
    QString lastFlushDate;  // the day of the last roll-over; stored, never sent
    qint64 callsInitiated = 0;
    qint64 callsReceived = 0;
    qint64 callsMissed = 0;
    qint64 talkSeconds = 0;
    qint64 smsSent = 0;
    qint64 smsReceived = 0;
    qint64 waSent = 0;
    qint64 waReceived = 0;
    qint64 qualitySamples = 0;
    double mosSum = 0;
    double worstMos = 0;
    double jitterSumMs = 0;
    double lossSumPct = 0;
    bool active = false;
    QMap<QString, qint64> featureUsage;

    bool hasActivity() const;
    // The stored form: every field under its own name.
    QJsonObject toJson() const;
    // None when a key is missing or of the wrong type.
    static std::optional<UsageStatsSnapshot> fromJson(const QJsonObject& o);
    bool operator==(const UsageStatsSnapshot&) const = default;
};

class UsageStatsManager : public QObject {
    Q_OBJECT
public:
    // What the manager uses of its surroundings; every member may be left empty.
    struct Seams {
        QUrl serverBaseURL;                        // empty: this build's portal
        QList<QSslCertificate> extraAuthorities;  // besides the system's
        // The current time in the current time zone (default: the system's local time).
        std::function<QDateTime()> now;
        // The user-defaults file; empty: the application's own.
        QString defaultsFile;
        // The machine identifier sent as "machine_id" (default: this machine's).
        std::function<QString()> machineId;
    };

    static UsageStatsManager& shared();
    explicit UsageStatsManager(Seams seams, QObject* parent = nullptr);
    ~UsageStatsManager() override;

    static inline const QString storageKey = QStringLiteral("tvp_usage_stats");
    static constexpr int flushIntervalMs = 3600 * 1000;
    static constexpr int firstFlushDelayMs = 30 * 1000;
    static constexpr int requestTimeoutMs = 20000;
    static constexpr int schemaVersion = 1;

    const UsageStatsSnapshot& data() const { return data_; }
    bool flushInFlight() const { return flushInFlight_; }

    // The hourly flush and a first one 30 s from now; a second start replaces both.
    void start();

    void recordCallInitiated();
    void recordCallReceived();
    void recordCallMissed();
    void recordTalkSeconds(qint64 seconds);
    void recordCallQuality(double mos, double jitterAvgMs, double lossPct);
    void recordSMSSent();
    void recordWhatsAppSent();
    void recordMessagesReceived(int sms, int whatsApp);

    void persist();
    // Sends the snapshot of a day that has ended; `done` runs when the flush is over (also
    // when nothing was sent).
    void maybeFlush(std::function<void()> done = {});
    // Today as "yyyy-MM-dd" in the current time zone.
    QString todayLocal() const;

    // The report body of a snapshot, as sent now.
    QJsonObject reportBody(const UsageStatsSnapshot& snapshot) const;
    // round(x × 100) / 100, halves away from zero.
    static double roundedToHundredth(double x);

private:
    void record(const std::function<void(UsageStatsSnapshot&)>& change);
    void postReport(const UsageStatsSnapshot& snapshot, std::function<void(bool accepted)> done);
    QDateTime now() const;

    Seams seams_;
    QNetworkAccessManager* network_ = nullptr;
    QTimer* flushTimer_ = nullptr;
    UsageStatsSnapshot data_;
    // What was recorded while a report was on its way: it starts the next day's snapshot when
    // the report is accepted (the sent snapshot already holds it otherwise).
    std::optional<UsageStatsSnapshot> carried_;
    bool flushInFlight_ = false;
};
