#pragma once
// The records of the shared missed-calls board: one missed caller (an observable object whose
// fields notify one by one), the scope a board belongs to, its statistics, who holds an entry
// and why the board is off; how each is read from the relay's JSON, and the display texts.
// Everything here lives on the main thread.
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

// A JSON number as an integer: its integer part, or none for a member that is absent, of
// another type, not finite, or too large to be an exact integer (beyond 2^53 in size).
std::optional<qint64> smcJsonInteger(const QJsonValue& value);
// The same within the range of int; a number beyond it counts as absent.
std::optional<int> smcJsonInt(const QJsonValue& value);
std::optional<QString> smcJsonString(const QJsonValue& value);
std::optional<QJsonObject> smcJsonObject(const QJsonValue& value);

struct SMCScope {
    std::optional<qint64> clientId;
    std::optional<qint64> serverId;
    QString serverName;
    QString extension_;

    // "c<client>", else "s<server>", else empty: names a board.
    QString key() const;
    // The server name, else "PBX <server>", else "Client <client>", else empty.
    QString displayName() const;
    // none for no object and for one that names neither id.
    static std::optional<SMCScope> init(const std::optional<QJsonObject>& object);
    bool operator==(const SMCScope&) const = default;
};

enum class SMCHoldState { open, heldByMe, heldByOther, awaitingConfirmation, unknown };
// No text: open; a wire text: its case; anything else unknown (logged unless empty).
SMCHoldState parseSMCHoldState(const std::optional<QString>& text);
QString smcHoldStateWireText(SMCHoldState state);

struct SMCStats {
    int missedToday = 0;
    int stillOpen = 0;
    int resolutionRate = 0;  // -1 in the combined figures when no single rate applies
    // none unless all three members are numbers.
    static std::optional<SMCStats> init(const std::optional<QJsonObject>& object);
    bool operator==(const SMCStats&) const = default;
};

struct SMCDisabledReason {
    enum class Kind { notActive, suspended, noClient, unknown };
    Kind kind = Kind::unknown;
    QString text;  // unknown only: the server's text, or "unknown"
    static SMCDisabledReason parse(const std::optional<QString>& text);
    bool operator==(const SMCDisabledReason&) const = default;
};

// One missed caller. The object stands for its id while the entry stays on the board; updates
// are copied into it (apply), and every property notifies on its own signal, only on change.
class SMCEntry : public QObject, public std::enable_shared_from_this<SMCEntry> {
    Q_OBJECT
    Q_PROPERTY(qint64 entryId READ id CONSTANT)
    Q_PROPERTY(QString callerNumber READ callerNumber NOTIFY callerNumberChanged)
    Q_PROPERTY(QString dialNumber READ dialNumberText NOTIFY dialNumberChanged)
    Q_PROPERTY(bool hasDialNumber READ hasDialNumber NOTIFY dialNumberChanged)
    Q_PROPERTY(QString callerName READ callerName NOTIFY callerNameChanged)
    Q_PROPERTY(QString resolvedName READ resolvedNameText NOTIFY resolvedNameChanged)
    Q_PROPERTY(QString did READ did NOTIFY didChanged)
    Q_PROPERTY(QString routeLabel READ routeLabel NOTIFY routeLabelChanged)
    Q_PROPERTY(QString lastQueue READ lastQueue NOTIFY lastQueueChanged)
    Q_PROPERTY(int missedCount READ missedCount NOTIFY missedCountChanged)
    Q_PROPERTY(int holdState READ holdStateValue NOTIFY holdStateChanged)
    Q_PROPERTY(bool isHighlighted READ isHighlighted NOTIFY isHighlightedChanged)
    Q_PROPERTY(int sectionOpenCount READ sectionOpenCount NOTIFY sectionOpenCountChanged)
    Q_PROPERTY(QString displayTitle READ displayTitle NOTIFY displayTitleChanged)
    Q_PROPERTY(QString waitedText READ waitedTextValue NOTIFY maxWaitSecondsChanged)
    Q_PROPERTY(QString shortStamp READ shortStampValue NOTIFY lastMissedAtChanged)

public:
    explicit SMCEntry(qint64 id, QObject* parent = nullptr);

    // none when "id" is missing or not a usable number.
    static std::unique_ptr<SMCEntry> init(const QJsonObject& object);
    // none for no text, an empty one, or one not in the internet date-time form.
    static std::optional<QDateTime> parseTimestamp(const std::optional<QString>& text);

    qint64 id() const { return id_; }
    const std::optional<SMCScope>& scope() const { return scope_; }
    const std::optional<QString>& resolvedName() const { return resolvedName_; }
    int sectionOpenCount() const { return sectionOpenCount_; }
    const std::optional<QUrl>& sectionPortalURL() const { return sectionPortalURL_; }
    QString callerNumber() const { return callerNumber_; }
    const std::optional<QString>& dialNumber() const { return dialNumber_; }
    QString callerName() const { return callerName_; }
    QString did() const { return did_; }
    QString routeLabel() const { return routeLabel_; }
    QString lastQueue() const { return lastQueue_; }
    int missedCount() const { return missedCount_; }
    const std::optional<int>& maxWaitSeconds() const { return maxWaitSeconds_; }
    const std::optional<QDateTime>& lastMissedAt() const { return lastMissedAt_; }
    SMCHoldState holdState() const { return holdState_; }
    bool isHighlighted() const { return isHighlighted_; }

    void setScope(const std::optional<SMCScope>& v);
    void setResolvedName(const std::optional<QString>& v);
    void setSectionOpenCount(int v);
    void setSectionPortalURL(const std::optional<QUrl>& v);
    void setCallerNumber(const QString& v);
    void setDialNumber(const std::optional<QString>& v);
    void setCallerName(const QString& v);
    void setDid(const QString& v);
    void setRouteLabel(const QString& v);
    void setLastQueue(const QString& v);
    void setMissedCount(int v);
    void setMaxWaitSeconds(const std::optional<int>& v);
    void setLastMissedAt(const std::optional<QDateTime>& v);
    void setHoldState(SMCHoldState v);
    void setIsHighlighted(bool v);

    // Copies a fresh entry's fields in (never id, resolvedName, isHighlighted).
    void apply(const SMCEntry& other);

    QString displayTitle() const;
    std::optional<QString> waitedText() const;
    QString sectionOpenText() const;

signals:
    void scopeChanged();
    void resolvedNameChanged();
    void sectionOpenCountChanged();
    void sectionPortalURLChanged();
    void callerNumberChanged();
    void dialNumberChanged();
    void callerNameChanged();
    void didChanged();
    void routeLabelChanged();
    void lastQueueChanged();
    void missedCountChanged();
    void maxWaitSecondsChanged();
    void lastMissedAtChanged();
    void holdStateChanged();
    void isHighlightedChanged();
    void displayTitleChanged();

private:
    QString dialNumberText() const { return dialNumber_.value_or(QString()); }
    bool hasDialNumber() const { return dialNumber_.has_value(); }
    QString resolvedNameText() const { return resolvedName_.value_or(QString()); }
    int holdStateValue() const { return static_cast<int>(holdState_); }
    QString waitedTextValue() const { return waitedText().value_or(QString()); }
    QString shortStampValue() const;

    const qint64 id_;
    std::optional<SMCScope> scope_;
    std::optional<QString> resolvedName_;
    int sectionOpenCount_ = 0;
    std::optional<QUrl> sectionPortalURL_;
    QString callerNumber_;
    std::optional<QString> dialNumber_;
    QString callerName_;
    QString did_;
    QString routeLabel_;
    QString lastQueue_;
    int missedCount_ = 1;
    std::optional<int> maxWaitSeconds_;
    std::optional<QDateTime> lastMissedAt_;
    SMCHoldState holdState_ = SMCHoldState::open;
    bool isHighlighted_ = false;
};

// Texts of a time point: the day it lies in decides the form, by the local calendar.
namespace SMCFormat {
// "HH:mm" today, else "MM/dd HH:mm"; none without a time point.
std::optional<QString> shortStamp(const std::optional<QDateTime>& at, const QDateTime& now = QDateTime::currentDateTime());
// "Today HH:mm", "Yesterday HH:mm", else "MM/dd HH:mm"; "—" without a time point.
QString longStamp(const std::optional<QDateTime>& at, const QDateTime& now = QDateTime::currentDateTime());
}  // namespace SMCFormat

// Runs work once after a delay on the main thread; the handle it gives cancels it. The board,
// its claims and the detail sheet wait through one of these, so tests move time by hand.
using SMCCancel = std::function<void()>;
using SMCAfter = std::function<SMCCancel(int ms, std::function<void()> work)>;
// Single-shot timers owned by `context` (gone with it).
SMCAfter smcTimerAfter(QObject* context);
