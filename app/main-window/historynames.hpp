#pragma once
// Contact names for the numbers of the call history. Answers at once from names found before
// and from an index built from the contact lists; an unknown number is looked up in the
// contacts service one look-up at a time, each after a short pause, so a scrolled list does
// not flood the address book; numbers that found nobody are not asked again until the
// contact lists change.
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <deque>
#include <functional>
#include <optional>

class ContactsManager;

class HistoryContactNameCache : public QObject {
    Q_OBJECT
public:
    using NameDone = std::function<void(std::optional<QString>)>;
    static constexpr int kLookupPauseMs = 8;

    // `contacts` may be null (no contacts service: every number stays unknown).
    explicit HistoryContactNameCache(ContactsManager* contacts, QObject* parent = nullptr);
    // The launch's cache over ContactsManager::shared(), made on first use.
    static HistoryContactNameCache& shared();

    // "s:" + all numeric characters below 9 of them, else "9:" + the last 9; none without any.
    static std::optional<QString> cacheKey(const QString& number);

    std::optional<QString> cachedName(const QString& number) const;
    // `done` runs on the main thread, later or (for a number without a key or already known)
    // at once.
    void resolveName(const QString& number, NameDone done);
    void rebuildIndexIfNeeded();

    int indexSize() const { return int(index_.size()); }

signals:
    // A store look-up found a name (for `key`), or the contacts changed (empty key): rows
    // showing that number, or every row, may redraw.
    void nameResolved(const QString& key);

private:
    struct Pending {
        QString key;
        QString number;
    };
    void startNext();
    void finishLookup(const QString& key, std::optional<QString> name);
    void reportStoreLookupsIfDrained();

    QPointer<ContactsManager> contacts_;
    QHash<QString, QString> names_;
    QSet<QString> misses_;
    QHash<QString, QString> index_;
    QString indexSignature_;
    QHash<QString, QList<NameDone>> inFlight_;  // waiters by key
    std::deque<Pending> queue_;
    bool running_ = false;
    int storeLookupCount_ = 0;
    double storeLookupMillis_ = 0;
};
