#pragma once
// The call history: newest first, at most kLimit entries after each addition, kept whole in
// "history.json". Safe to use from any thread; every change rewrites the file at once.
#include "settings/models/callhistory.hpp"
#include "settings/store/jsonfilestore.hpp"

#include <QList>

#include <mutex>

class CallHistoryStore {
public:
    static constexpr qsizetype kLimit = 500;
    static constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;

    explicit CallHistoryStore(appstore::AppFolder& folder);

    // Reads the file once; an unreadable file leaves the list empty and is kept aside before
    // the next write replaces it.
    void load();

    QList<CallHistoryEntry> entries() const;
    // The list in memory keeps the change even when the write fails; the error says why.
    appstore::Saved add(CallHistoryEntry entry, bool answeredElsewhere);
    struct Marked {
        int count = 0;
        appstore::Saved saved;
    };
    Marked markAnsweredElsewhere(const QString& linkedId, const QString& by);
    QString exportCSV() const;

private:
    appstore::Saved writeLocked();

    mutable std::mutex mutex_;
    QList<CallHistoryEntry> entries_;
    appstore::JsonFile file_;
};

// The CSV text of a history (header line first), safe to open in a spreadsheet that splits on
// commas, semicolons or tabs.
QString callHistoryCSV(const QList<CallHistoryEntry>& entries);
