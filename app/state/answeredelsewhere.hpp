#pragma once
// What the hub learns about calls that another phone or agent answered, held briefly so the
// code that finishes a call here records it as answered elsewhere and names who took it:
// numbers marked from a hang-up cause (30 s), and agent labels by the exchange's linked call
// id (600 s). Both maps are bounded, whatever rate the relay sends at.
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Whether a hang-up cause says another phone answered: "answered elsewhere" or "call
// completed elsewhere" anywhere in it (any letter case), or the cause value 26 alone.
bool isAnsweredElsewhereCause(const std::optional<QString>& cause);

class AnsweredElsewhere {
public:
    static constexpr qint64 kMarkSeconds = 30;
    static constexpr qint64 kLabelSeconds = 600;
    // Most entries kept in each map; a new one beyond it pushes out the oldest.
    static constexpr qsizetype kMaxEntries = 256;

    struct Seams {
        std::function<QDateTime()> now;
        // Marks the history rows of a linked id as answered by `by`; gives how many changed.
        std::function<int(const QString& linkedId, const QString& by)> markHistory;
    };
    explicit AnsweredElsewhere(Seams seams);

    // Marks each non-empty phone key now, then drops marks older than 30 s.
    void noteAnsweredElsewhere(const QStringList& keys);
    // Takes the number's mark away; true when it was younger than 30 s.
    bool consumeAnsweredElsewhere(const QString& phone);
    // The relay's "call_answered_elsewhere" message: remembers who answered the linked call
    // and marks its history rows.
    void handleCallAnsweredElsewhere(const QJsonObject& fields);
    // The label of who answered a linked call, while it is younger than 600 s.
    std::optional<QString> answeredBy(const std::optional<QString>& linkedId) const;

    qsizetype markCount() const { return answeredElsewhereAt_.size(); }
    qsizetype labelCount() const { return answeredByLinkedId_.size(); }

private:
    // `serial` orders entries stored at the same instant, so the bound drops the oldest.
    struct Mark {
        QDateTime at;
        quint64 serial = 0;
    };
    struct Label {
        QString by;
        QDateTime at;
        quint64 serial = 0;
    };
    Seams seams_;
    quint64 serial_ = 0;
    QHash<QString, Mark> answeredElsewhereAt_;
    QHash<QString, Label> answeredByLinkedId_;
};
