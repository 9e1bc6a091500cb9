/*
 * Turns phone numbers into contact names for rows that show them. A number is first reduced to a
 * key, then looked for among names already found, in an index built from the contact lists, and
 * among known misses. What is still open joins a queue whose front entry goes to the contacts
 * manager after a short pause. The answer is stored before the waiting callbacks run, and a signal
 * then tells other rows that a name turned up. When the contact lists change, the index is
 * rebuilt, misses are forgotten and found names are brought up to date.
 */
#include "main-window/historynames.hpp"

#include "main-window/contactsmanager.hpp"
#include "main-window/mainviewperf.hpp"
#include "settings/log.hpp"

#include <QTimer>

#include <cmath>

HistoryContactNameCache::HistoryContactNameCache(ContactsManager* contacts, QObject* parent)
    : QObject(parent), contacts_(contacts) {
    if (!contacts) return;
    // A contact saved, edited or removed renames the rows of its number at once: the index is
    // made again (an edit keeps the lists' sizes, so the signature alone would not see it)
    // and the rows are told.
    const auto changed = [this] {
        // An empty signature can't equal the "a|b|c" form made from the counts, so the next call
        // is sure to rebuild. This has to come before the signal, or rows would redraw with the
        // old names.
        indexSignature_.clear();
        rebuildIndexIfNeeded();
        emit nameResolved(QString());
    };
    connect(contacts, &ContactsManager::localContactsChanged, this, changed);
    connect(contacts, &ContactsManager::remoteContactsChanged, this, changed);
}

HistoryContactNameCache& HistoryContactNameCache::shared() {
    // Created once and without a parent, so it lives until the process ends and keeps the contacts
    // manager that was there at the first call.
    static HistoryContactNameCache* cache = new HistoryContactNameCache(ContactsManager::shared());
    return *cache;
}

std::optional<QString> HistoryContactNameCache::cacheKey(const QString& number) {
    QString digits;
    for (const QChar c : number)
        if (c.isNumber()) digits.push_back(c);
    if (digits.isEmpty()) return std::nullopt;
    if (digits.size() < 9) return QStringLiteral("s:") + digits;
    // Comparing the last nine digits lets national and international spellings meet: "+1 555 010
    // 1234" and "555 010 1234" both give "9:550101234", while the extension "101" gives "s:101".
    return QStringLiteral("9:") + digits.right(9);
}

// Neither rebuilds the index nor queues a look-up, so an empty answer means "not known here yet",
// not "no such contact".
std::optional<QString> HistoryContactNameCache::cachedName(const QString& number) const {
    const auto key = cacheKey(number);
    if (!key) return std::nullopt;
    if (const auto it = names_.constFind(*key); it != names_.cend()) return *it;
    if (const auto it = index_.constFind(*key); it != index_.cend()) return *it;
    return std::nullopt;
}

void HistoryContactNameCache::resolveName(const QString& number, NameDone done) {
    const auto key = cacheKey(number);
    if (!key) return done(std::nullopt);
    // Comes before the test for misses, because a rebuild empties them and gives the number
    // another chance.
    rebuildIndexIfNeeded();
    if (const auto it = names_.constFind(*key); it != names_.cend()) return done(*it);
    if (const auto it = index_.constFind(*key); it != index_.cend()) return done(*it);
    if (misses_.contains(*key)) return done(std::nullopt);
    if (auto it = inFlight_.find(*key); it != inFlight_.end()) {
        it->push_back(std::move(done));  // one look-up per key: wait for the one queued
        return;
    }
    // The waiter is registered before startNext(), which may finish the key straight away and
    // takes its callbacks from this map.
    inFlight_[*key].push_back(std::move(done));
    queue_.push_back({*key, number});
    if (!running_) startNext();
}

void HistoryContactNameCache::startNext() {
    while (!queue_.empty()) {
        const Pending next = queue_.front();
        queue_.pop_front();
        // Found or missed meanwhile (a rebuild may have run): no store look-up.
        if (names_.contains(next.key) || misses_.contains(next.key) || !contacts_) {
            finishLookup(next.key, names_.contains(next.key) ? std::optional(names_.value(next.key)) : std::nullopt);
            continue;
        }
        running_ = true;
        // The callback given to the contacts manager is not tied to this object's life, so it
        // checks a guarded pointer before touching any member.
        QPointer<HistoryContactNameCache> self(this);
        QTimer::singleShot(kLookupPauseMs, this, [self, next] {
            if (!self || !self->contacts_) return;
            const double start = MainViewPerf::now();
            self->contacts_->lookupContact(next.number, [self, next, start](std::optional<ContactResult> contact) {
                if (!self) return;
                self->storeLookupMillis_ += (MainViewPerf::now() - start) * 1000.0;
                self->storeLookupCount_ += 1;
                std::optional<QString> name;
                if (contact && !contact->displayName().isEmpty()) {
                    name = contact->displayName();
                    self->names_.insert(next.key, *name);
                } else {
                    // A contact whose display name is empty counts as a miss too.
                    self->misses_.insert(next.key);
                }
                self->running_ = false;
                self->finishLookup(next.key, name);
                if (name) emit self->nameResolved(next.key);
                self->startNext();
            });
        });
        return;
    }
    running_ = false;
    reportStoreLookupsIfDrained();
}

void HistoryContactNameCache::finishLookup(const QString& key, std::optional<QString> name) {
    // Taking the list out first means a callback that asks for the same key again can't alter the
    // list being walked.
    const QList<NameDone> waiters = inFlight_.take(key);
    for (const NameDone& done : waiters) done(name);
}

void HistoryContactNameCache::reportStoreLookupsIfDrained() {
    // One log line sums up a whole burst of look-ups; nothing is written while callers still wait
    // or if the store was not asked.
    if (!inFlight_.isEmpty() || storeLookupCount_ < 1) return;
    tvplog::line(QStringLiteral("[Perf] historyNameStoreLookups(%1)=%2ms")
                     .arg(storeLookupCount_)
                     .arg(qint64(std::llround(storeLookupMillis_))));
    storeLookupCount_ = 0;
    storeLookupMillis_ = 0;
}

void HistoryContactNameCache::rebuildIndexIfNeeded() {
    if (!contacts_) return;
    const QList<LocalContact> local = contacts_->localContacts();
    const QList<LocalContact> remote = contacts_->remoteContacts();
    const QList<ContactResult> all = contacts_->allContactsCache();
    const QString signature = QStringLiteral("%1|%2|%3").arg(local.size()).arg(remote.size()).arg(all.size());
    if (signature == indexSignature_) return;
    const double start = MainViewPerf::now();
    // The first name entered for a key stays, so local contacts win over remote ones, and both win
    // over the general cache.
    QHash<QString, QString> next;
    for (const QList<LocalContact>* list : {&local, &remote}) {
        for (const LocalContact& c : *list) {
            QString name = c.name;
            if (name.isEmpty() && c.company && !c.company->isEmpty()) name = *c.company;
            if (name.isEmpty() && !c.phoneNumbers.isEmpty()) name = c.phoneNumbers.first();
            if (name.isEmpty()) continue;
            for (const QString& number : c.phoneNumbers)
                if (const auto key = cacheKey(number); key && !next.contains(*key)) next.insert(*key, name);
        }
    }
    for (const ContactResult& r : all) {
        if (!r.phone) continue;
        const QString name = r.displayName();
        if (const auto key = cacheKey(*r.phone); key && !name.isEmpty() && !next.contains(*key)) next.insert(*key, name);
    }
    index_ = next;
    indexSignature_ = signature;
    misses_.clear();
    // cachedName() asks the found names before the index, so without this step a renamed contact
    // would keep its old name. Names the new index doesn't know stay as they are.
    for (auto it = names_.begin(); it != names_.end(); ++it)
        if (const auto found = index_.constFind(it.key()); found != index_.cend()) it.value() = *found;
    MainViewPerf::log(QStringLiteral("historyNameIndexBuild(%1)").arg(index_.size()), start);
}

#include "moc_historynames.cpp"
