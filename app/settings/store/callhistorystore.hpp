#pragma once
// The call history: newest first, at most kLimit entries after each addition, kept whole in
// "history.json". Safe to use from any thread; every change rewrites the file at once. The
// file may be read on a thread of its own (a long history takes a while to decode): until
// that read is done, every operation but isLoaded() waits for it.
#include "settings/models/callhistory.hpp"
#include "settings/store/jsonfilestore.hpp"

#include <QList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class CallHistoryStore {
public:
    static constexpr qsizetype kLimit = 500;
    static constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;

    explicit CallHistoryStore(appstore::AppFolder& folder);
    // Waits for a read in the background to end.
    ~CallHistoryStore();
    CallHistoryStore(const CallHistoryStore&) = delete;
    CallHistoryStore& operator=(const CallHistoryStore&) = delete;

    // Reads the file once; an unreadable file leaves the list empty and is kept aside before
    // the next write replaces it.
    void load();
    // A file this large or larger is read on a thread of its own (the 500 entries the store
    // keeps take about a tenth of it; more come only from elsewhere).
    static constexpr qint64 kBackgroundReadSize = 1024 * 1024;
    // Reads the file, on a thread of its own when it is kBackgroundReadSize or more, else at
    // once. `done` runs (on that thread) only after a read in the background; true when one
    // was started.
    bool loadInBackground(std::function<void()> done);
    // Whether no read is under way (entries() answers at once).
    bool isLoaded() const;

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
    // The file's entries, entry by entry; a file that is damaged, whole or in part, is marked
    // as such.
    struct Read {
        QList<CallHistoryEntry> entries;
        int mended = 0;     // kept, with a new id or with defaults for values that did not read
        int defaulted = 0;  // of those, the ones with defaults
        int dropped = 0;
        bool cut = false;  // read only up to where the file is damaged
        QString error;
    };
    Read readFile();
    // Takes what was read; a damaged file goes aside and what could be read replaces it.
    void settleLocked(Read read);
    // Takes the lock once no read is under way.
    std::unique_lock<std::mutex> lockLoaded() const;

    mutable std::mutex mutex_;
    mutable std::condition_variable loadedCv_;
    bool loading_ = false;
    std::thread loader_;
    QList<CallHistoryEntry> entries_;
    appstore::JsonFile file_;
};

// The CSV text of a history (header line first), safe to open in a spreadsheet that splits on
// commas, semicolons or tabs.
QString callHistoryCSV(const QList<CallHistoryEntry>& entries);
