#pragma once
// The History tab: the stored call history, narrowed by the header's search text, a page of
// 50 at a time, with contact names for known numbers. One row per shown entry; each row's
// texts, colours and menu are decided here, the view only lays them out.
#include "settings/models/callhistory.hpp"

#include <QAbstractListModel>
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <utility>

class ColumnListModel;
class HistoryContactNameCache;
class SIPManager;
class SettingsManager;

// The row texts that depend only on the entry (and, for the date, on today).
namespace HistoryRowText {
// "HH:mm" within today, "Yesterday", else "MM/dd" (local time).
QString compactDate(const QDateTime& when, const QDateTime& now);
// Whole seconds as minutes:seconds; minutes are not capped at 59.
QString talkTime(double seconds);
struct Outcome {
    QString text;
    QString colour;  // "secondary", "orange" or "red"
    QString tooltip;
};
// The word the duration cell shows for a failed call's reason ("486 Busy Here" is "busy").
QString failureLabel(const QString& failure);
// What the duration cell says for a call without talk time.
Outcome outcome(const CallHistoryEntry& entry);
}  // namespace HistoryRowText

class HistoryListModel : public QAbstractListModel {
    Q_OBJECT
    Q_MOC_INCLUDE("main-window/columns.hpp")
    QML_ELEMENT
    QML_UNCREATABLE("made by the application with its managers")
    Q_PROPERTY(QString searchFilter READ searchFilter WRITE setSearchFilter NOTIFY searchFilterChanged)
    Q_PROPERTY(int pageSize READ pageSize NOTIFY shownChanged)
    Q_PROPERTY(int filteredCount READ filteredCount NOTIFY shownChanged)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY shownChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY shownChanged)
    Q_PROPERTY(bool canLoadMore READ canLoadMore NOTIFY shownChanged)
    Q_PROPERTY(QString loadMoreText READ loadMoreText NOTIFY shownChanged)
    Q_PROPERTY(ColumnListModel* columns READ columns CONSTANT)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        NameIsPlaceholderRole,
        NumberRole,
        IncomingRole,
        HasTalkTimeRole,
        DurationTextRole,
        DurationColourRole,
        DurationTooltipRole,
        RecordedRole,
        WhenRole,
    };
    static constexpr int kPage = 50;

    HistoryListModel(SIPManager* sip, SettingsManager* settings, HistoryContactNameCache* names,
                     QObject* parent = nullptr);
    ~HistoryListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString searchFilter() const { return searchFilter_; }
    void setSearchFilter(const QString& text);
    int pageSize() const { return pageSize_; }
    int filteredCount() const { return int(matches_ ? matches_->size() : all_.size()); }
    // Nothing to list; not while a long history is still being read.
    bool isEmpty() const { return filteredCount() == 0 && !loading_; }
    QString emptyText() const;
    bool canLoadMore() const { return pageSize_ < filteredCount(); }
    QString loadMoreText() const;
    ColumnListModel* columns() const { return columns_; }

    // The entries the search leaves, in stored order (newest first).
    QList<CallHistoryEntry> filteredHistory() const;
    // The row's name: a contact's, else the stored display name, else the number.
    QString displayName(int row) const;
    // Tests fix "now" for the compact date.
    void setClock(std::function<QDateTime()> now);

    Q_INVOKABLE void loadMore();
    Q_INVOKABLE void callBack(int row, bool doubleClick = false);
    Q_INVOKABLE void copyNumber(int row);
    Q_INVOKABLE void message(int row);
    Q_INVOKABLE void openDetails(int row);
    Q_INVOKABLE void playRecording(int row, int recording);
    Q_INVOKABLE void revealRecordings(int row);
    // The context menu, in order: {text, action, icon, enabled, destructive, separator}; the
    // actions are "copy", "call", "message", "details", "play:<n>", "reveal", "block",
    // "unblock", or "" for an item that only informs.
    Q_INVOKABLE QVariantList contextMenu(int row) const;
    Q_INVOKABLE void trigger(int row, const QString& action);

signals:
    void searchFilterChanged();
    void shownChanged();
    // Neighbouring windows the rows open (details pop-up, compose window, recording player).
    void detailsRequested(const CallHistoryEntry& entry);
    void messageRequested(const QString& number);
    void playRequested(const QString& path);
    void revealRequested(const QStringList& paths);

private:
    void historyChanged();
    void rebuild();
    // Indices into all_ of the entries that match `needle` (not empty); narrows an earlier
    // search's result when the new text contains the earlier one.
    QList<int> search(const QString& needle);
    void resolveShownNames();
    const CallHistoryEntry* entryAt(int row) const;
    // The enabled rule that blocks this number, if any; exact = it is an exact rule on the same text.
    struct BlockState {
        bool blocked = false;
        bool byExactRule = false;
        QString rulePattern;
    };
    BlockState blockState(const QString& number) const;

    QPointer<SIPManager> sip_;
    QPointer<SettingsManager> settings_;
    QPointer<HistoryContactNameCache> names_;
    ColumnListModel* columns_;
    QString searchFilter_;
    int pageSize_ = kPage;
    // The history as last read (shared with the store's list, not copied), and the indices
    // of the entries the search leaves; none without a search (every entry).
    QList<CallHistoryEntry> all_;
    bool allRead_ = false;
    bool loading_ = false;
    std::optional<QList<int>> matches_;
    // The last searches over this history, newest last: typing on, or back, reuses them.
    QList<std::pair<QString, QList<int>>> recent_;
    int shown_ = 0;
    int lastIndexedShown_ = -1;
    QHash<QString, QString> contactNames_;  // resolved names by number, as the rows' view state
    std::function<QDateTime()> now_;
};
