/*
 * Gathers contacts from three sources, the local address book, a folder of vCard files and a
 * downloaded phonebook, and answers number lookups, lists and searches. Local and remote books sit
 * in one index by number key, rebuilt when either changes; the vCard folder is read on a pool
 * thread and its result is handed to the main thread, where the caches are filled. Requests that
 * need the folder wait in a queue until that read ends. Changes of the local book reach memory and
 * listeners first and the JSON file after. The phonebook's address is split between the user
 * defaults and the secure store when it carries credentials.
 */
#include "main-window/contactsmanager.hpp"
#include "main-window/remotephonebook.hpp"

#include "calls/sipmanager.hpp"
#include "contacts/vcard.hpp"
#include "settings/log.hpp"
#include "settings/models/networktext.hpp"
#include "settings/store/jsonfilestore.hpp"
#include "settings/store/keychainmanager.hpp"

#include <QCollator>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QCoreApplication>
#include <QThreadPool>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QStringDecoder>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace {
// A plain pointer set through setShared(); it owns nothing and is null until then.
ContactsManager* sharedInstance = nullptr;
constexpr qint64 kMaxAddressBookBytes = 8 * 1024 * 1024;

QString fromStd(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The optional fields are left out when unset, so fromJson reads them back as unset instead of as
// empty strings.
QJsonObject toJson(const LocalContact& c) {
    QJsonObject o{{"id", c.id},
                  {"name", c.name},
                  {"phoneNumbers", QJsonArray::fromStringList(c.phoneNumbers)},
                  {"emails", QJsonArray::fromStringList(c.emails)}};
    if (c.company) o.insert("company", *c.company);
    if (c.notes) o.insert("notes", *c.notes);
    return o;
}

// A value that is not an array gives an empty list, and items that are not strings are skipped.
QStringList strings(const QJsonValue& v) {
    QStringList out;
    for (const QJsonValue& item : v.toArray())
        if (item.isString()) out.push_back(item.toString());
    return out;
}

std::optional<LocalContact> fromJson(const QJsonValue& v) {
    const QJsonObject o = v.toObject();
    // The id is the one field a contact cannot do without, since edits and deletes find it by id.
    // A value that is not an object has no id either and ends here, which the caller counts as
    // damage.
    if (!o.value("id").isString()) return std::nullopt;
    LocalContact c;
    c.id = o.value("id").toString();
    // A name read from the file is kept as a name from the network is: plain and short.
    c.name = networktext::name(o.value("name").toString());
    if (o.value("company").isString()) c.company = networktext::name(o.value("company").toString());
    c.phoneNumbers = strings(o.value("phoneNumbers"));
    for (QString& number : c.phoneNumbers) number = networktext::plain(number);
    c.emails = strings(o.value("emails"));
    if (o.value("notes").isString()) c.notes = o.value("notes").toString();
    return c;
}

// Only the first phone and first email of a card are kept in the result. The card's other numbers
// still lead to it through the keys that readSystemFolder collects.
ContactResult fromCard(const platform::contacts::Card& card) {
    ContactResult r;
    r.name = (fromStd(card.givenName) + " " + fromStd(card.familyName)).trimmed();
    // The formatted name is used only when the given and family names are both blank.
    if (r.name.isEmpty()) r.name = fromStd(card.formattedName);
    r.name = networktext::name(r.name);
    if (!card.organization.empty()) r.company = networktext::name(fromStd(card.organization));
    if (!card.emails.empty()) r.email = fromStd(card.emails.front());
    if (!card.phones.empty()) r.phone = networktext::plain(fromStd(card.phones.front()));
    r.notes = fromStd(card.note);
    if (!card.photo.empty())
        r.thumbnailData = QByteArray(reinterpret_cast<const char*>(card.photo.data()), qsizetype(card.photo.size()));
    // The id is built from the content: "Ann", "5550100" and no email give "Ann_5550100_". It is
    // the same at each read of an unchanged card, and cards alike in all three parts share it.
    r.id = r.name + "_" + r.phone.value_or(QString()) + "_" + r.email.value_or(QString());
    return r;
}
}  // namespace

QString ContactResult::displayName() const {
    if (!name.isEmpty()) return name;
    if (company && !company->isEmpty()) return *company;
    if (phone) return *phone;
    return QStringLiteral("Unknown");
}

// A contact with neither a name nor a first number gives no result and so appears in no list. The
// "local_" prefix is what the list model strips to get back to the stored id.
std::optional<ContactResult> ContactResult::fromLocal(const LocalContact& c) {
    const bool hasNumber = !c.phoneNumbers.isEmpty() && !c.phoneNumbers.first().isEmpty();
    if (c.name.isEmpty() && !hasNumber) return std::nullopt;
    ContactResult r;
    r.id = QStringLiteral("local_") + c.id;
    r.name = c.name;
    r.company = c.company;
    if (!c.emails.isEmpty()) r.email = c.emails.first();
    if (hasNumber) r.phone = c.phoneNumbers.first();
    r.notes = c.notes.value_or(QString());
    r.isLocal = true;
    return r;
}

ContactsManager::ContactsManager(QString appFolder, QString systemFolder, QObject* parent)
    : QObject(parent),
      appFolder_(std::move(appFolder)),
      systemFolder_(std::move(systemFolder)),
      folder_(std::make_unique<appstore::AppFolder>(appFolder_)),
      file_(std::make_unique<appstore::JsonFile>(*folder_, QStringLiteral("address_book.json"),
                                                 appstore::JsonFile::Options{kMaxAddressBookBytes, QJsonDocument::Indented})) {
    // Comes before the return below because the vCard folder does not depend on the application
    // folder: without the latter, cards are still watched.
    watchSystemFolder();
    if (appFolder_.isEmpty()) return;  // no folder: nothing is read or written
    if (const auto problem = folder_->prepare()) tvplog::line(QStringLiteral("[Contacts] ") + *problem);
}

QString ContactsManager::normalizePhoneNumber(const QString& number) {
    QString out;
    out.reserve(number.size());
    for (const QChar c : number)
        if (c.isNumber()) out.append(c);
    return out;
}

// Compares numbers by their last nine digits, so national and international forms meet: "+44 20
// 7946 0958" and "020 7946 0958" both give "079460958". Shorter numbers such as "112" are kept
// whole, and text without digits gives "", which callers treat as no number.
QString ContactsManager::numberKey(const QString& number) {
    const QString digits = normalizePhoneNumber(number);
    return digits.size() >= 9 ? digits.right(9) : digits;
}

// Can be called repeatedly: the watcher is made once, and later calls add just the paths it does
// not hold yet. A folder that does not exist yet is not watched, so a call is needed once it has
// been made.
void ContactsManager::watchSystemFolder() {
    if (systemFolder_.isEmpty()) return;
    if (!watcher_) {
        watcher_ = new QFileSystemWatcher(this);
        connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &ContactsManager::systemFolderChanged);
        connect(watcher_, &QFileSystemWatcher::fileChanged, this, &ContactsManager::systemFolderChanged);
    }
    const QDir dir(systemFolder_);
    if (!dir.exists()) return;
    QStringList paths{dir.absolutePath()};
    for (const QString& name : dir.entryList({QStringLiteral("*.vcf"), QStringLiteral("*.VCF")}, QDir::Files))
        paths.push_back(dir.absoluteFilePath(name));
    // Asked of the watcher each time instead of being remembered, because it drops files that are
    // removed or replaced. An editor that saves by renaming a new file into place makes such a
    // path due for adding again.
    const QStringList watched = watcher_->directories() + watcher_->files();
    paths.removeIf([&](const QString& p) { return watched.contains(p); });
    if (!paths.isEmpty()) watcher_->addPaths(paths);
}

void ContactsManager::systemFolderChanged() {
    // An editor writes a card in several steps: the burst is taken as one change.
    if (reloadQueued_) return;
    reloadQueued_ = true;
    QTimer::singleShot(100, this, [this] {
        reloadQueued_ = false;
        tvplog::line(QStringLiteral("[Contacts] Contact store changed — invalidating cache"));
        // The lookup cache is emptied with the flag, known and unknown numbers alike, and
        // negatives_ must go to zero with it. cache_ and cards_ keep the former cards until the
        // new read replaces them.
        cacheValid_ = false;
        lookupCache_.clear();
        negatives_ = 0;
        // New cards are watched before the read starts, so a change made during the read is
        // noticed and asks for another.
        watchSystemFolder();
        preloadContacts();
    });
}

// One read of the vCard folder, made off the main thread: each card as the views show it,
// and the number keys of each card with a number.
struct ContactsFolderRead {
    QList<ContactResult> all;
    QList<qsizetype> withNumbers;                  // indexes into `all`
    QList<std::pair<QString, qsizetype>> numbers;  // number key -> index into `all`
};

namespace {
// Runs on a pool thread and so works on its argument and its own result, with no access to the
// manager.
ContactsFolderRead readSystemFolder(const std::string& folder) {
    ContactsFolderRead read;
    for (const auto& card : platform::contacts::readFolder(folder)) {
        // Taken before the push, so it is the index of this card. A card with two numbers adds two
        // keys with the same index.
        const qsizetype at = read.all.size();
        read.all.push_back(fromCard(card));
        for (const std::string& phone : card.phones)
            if (const QString key = ContactsManager::numberKey(fromStd(phone)); !key.isEmpty()) read.numbers.push_back({key, at});
        if (!card.phones.empty()) read.withNumbers.push_back(at);
    }
    return read;
}
}  // namespace

void ContactsManager::preloadContacts() {
    if (!isAuthorized()) {
        tvplog::line(QStringLiteral("[Contacts] preloadContacts - not authorized, skipping"));
        return;
    }
    // One read at a time. Any number of requests during it lead to a single further read.
    if (reading_) {
        rereadWanted_ = true;  // the folder changed during the read under way
        return;
    }
    tvplog::line(QStringLiteral("[Contacts] Starting preload of contacts..."));
    reading_ = true;
    ++systemReads_;
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QPointer<ContactsManager> self(this);
    // The folder name is copied into the task, and the pool thread carries self without using it.
    QThreadPool::globalInstance()->start([self, clock, folder = systemFolder_.toStdString()] {
        ContactsFolderRead read = readSystemFolder(folder);
        // Posted to the application object because the manager may be gone by now. self is tested
        // on the main thread, where it can be used, and a result for a deleted manager is dropped.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, clock, read = std::move(read)] {
            if (self) self->preloaded(read, *clock);
        }, Qt::QueuedConnection);
    });
}

void ContactsManager::preloaded(const ContactsFolderRead& read, const QElapsedTimer& clock) {
    // Must be cleared before preloadContacts() is called below, which would otherwise only set
    // rereadWanted_ again and start nothing.
    reading_ = false;
    if (rereadWanted_) {
        // What was read may predate the change: read again before anyone is answered.
        rereadWanted_ = false;
        lookupCache_.clear();
        negatives_ = 0;
        preloadContacts();
        // With a new read under way, the waiters stay queued for its result. If none could start,
        // because the folder is gone, the code goes on with the result in hand so that they still
        // get an answer.
        if (reading_) return;
    }
    for (const auto& [key, at] : read.numbers) {
        // A number two cards share belongs to the later one.
        if (auto it = lookupCache_.find(key); it != lookupCache_.end() && !it->has_value()) --negatives_;
        lookupCache_.insert(key, read.all.at(at));
    }
    QList<ContactResult> withNumbers;
    for (const qsizetype at : read.withNumbers) withNumbers.push_back(read.all.at(at));
    tvplog::line(QStringLiteral("[Contacts] Preloaded %1 phone→contact entries + %2 contact results")
                     .arg(read.numbers.size())
                     .arg(withNumbers.size()));
    // Two views of one read: cache_ has the cards with a phone, used for the full list, and cards_
    // has all of them, used for the search by name.
    cache_ = withNumbers;
    cards_ = read.all;
    cacheValid_ = true;
    emit allContactsCacheChanged();
    tvplog::line(QStringLiteral("[Perf] contactIndexBuild=%1ms").arg(double(clock.nsecsElapsed()) / 1e6, 0, 'f', 1));
    tvplog::line(QStringLiteral("[Contacts] Cache ready: %1 phone lookups, %2 contact results").arg(lookupCache_.size()).arg(cache_.size()));
    // The queue is emptied before the first call, so a waiter that queues another does not alter
    // the list being walked. cacheValid_ is already true here, which lets requests made from a
    // waiter be answered directly.
    const QList<std::function<void()>> waiting = std::exchange(readyWaiters_, {});
    for (const auto& then : waiting) then();
}

// The callback can run before this returns, when the cache is valid or there is no folder, or
// later from preloaded(). Callers must be ready for both.
void ContactsManager::whenSystemCacheReady(std::function<void()> then) {
    if (cacheValid_ || !isAuthorized()) return then();
    readyWaiters_.push_back(std::move(then));
    if (!reading_) preloadContacts();
    // preloadContacts() tests the folder again and starts nothing if it vanished since the test
    // above. Without this the callback would stay queued with no read to release it.
    if (!reading_) {  // nothing could be read: answer with what there is
        const QList<std::function<void()>> waiting = std::exchange(readyWaiters_, {});
        for (const auto& w : waiting) w();
    }
}

// Built aside and moved in at the end. Each number of a contact gets its own entry, carrying the
// number that matched rather than the contact's first one.
void ContactsManager::rebuildLocalRemoteIndex() {
    QElapsedTimer clock;
    clock.start();
    QHash<QString, ContactResult> index;
    const auto add = [&index](const QList<LocalContact>& book, bool local) {
        for (const LocalContact& c : book)
            for (const QString& phone : c.phoneNumbers) {
                const QString key = numberKey(phone);
                // The first contact to claim a key keeps it, unlike in the card cache, where the
                // later card wins.
                if (key.isEmpty() || index.contains(key)) continue;
                ContactResult r;
                r.id = (local ? QStringLiteral("local_") : QStringLiteral("remote_")) + c.id;
                r.name = c.name;
                r.company = c.company;
                if (!c.emails.isEmpty()) r.email = c.emails.first();
                r.phone = phone;
                r.notes = c.notes.value_or(QString());
                r.isLocal = local;
                index.insert(key, r);
            }
    };
    // Local goes first: with first come, first kept, a local contact hides a remote one with the
    // same number key.
    add(local_, true);
    add(remote_, false);
    localRemoteIndex_ = std::move(index);
    tvplog::line(QStringLiteral("[Perf] contactLocalRemoteIndexBuild=%1ms").arg(double(clock.nsecsElapsed()) / 1e6, 0, 'f', 1));
}

// Forgets only the numbers noted as unknown. The found entries come from the vCard folder, which a
// change of the two books does not touch.
void ContactsManager::invalidateNegativeCache() {
    lookupCache_.removeIf([](const auto& entry) { return !entry.value().has_value(); });
    negatives_ = 0;
}

// Has to follow a change of local_ or remote_, because lookupContact reads the index and not the
// lists.
void ContactsManager::booksChanged() {
    rebuildLocalRemoteIndex();
    invalidateNegativeCache();
}

// Stores the outcome of a lookup, the failures too, so that a repeated unknown number is answered
// from the cache.
std::optional<ContactResult> ContactsManager::remember(const QString& key, std::optional<ContactResult> found) {
    if (!found) {
        // Every unknown caller leaves an entry: a flood of them forgets the older ones.
        if (negatives_ >= kMaxNegativeEntries) invalidateNegativeCache();
        // Counted after the possible clearing above, which sets the count to zero; the new entry
        // then makes it 1.
        ++negatives_;
    }
    lookupCache_.insert(key, found);
    return found;
}

ContactsManager::~ContactsManager() = default;

ContactsManager* ContactsManager::shared() { return sharedInstance; }
void ContactsManager::setShared(ContactsManager* manager) { sharedInstance = manager; }

// Looks at the disk on each call, so the answer can change between a request and its callback.
// That is why the list and search callbacks ask again before they use the cards.
bool ContactsManager::isAuthorized() const { return !systemFolder_.isEmpty() && QFileInfo(systemFolder_).isDir(); }

void ContactsManager::loadLocalContacts() {
    QList<LocalContact> loaded;
    const auto read = file_->load();
    // The book in memory becomes empty in this case, while the content of the file is logged as
    // kept.
    if (read.state == appstore::JsonFile::State::unreadable) {
        tvplog::line(QStringLiteral("[Contacts] Cannot read ") + file_->path() + QStringLiteral(": ") + read.error +
                     QStringLiteral(" — it is kept aside, unchanged"));
    } else if (read.state == appstore::JsonFile::State::loaded) {
        // Stays true only if the document is an array and each item gave a contact. With 10 items
        // of which one lacks an id, 9 are used and the file is marked as damaged.
        bool whole = read.document.isArray();
        for (const QJsonValue& v : read.document.array()) {
            if (auto c = fromJson(v)) loaded.push_back(*c);
            else whole = false;
        }
        if (!whole || read.mended) {
            // What did not read is not dropped by the save of what did: the file goes aside first.
            file_->markDamaged();
            tvplog::line(QStringLiteral("[Contacts] Part of ") + file_->path() + QStringLiteral(" could not be read") +
                         (read.error.isEmpty() ? QString() : QStringLiteral(" (") + read.error + u')') +
                         QStringLiteral(" — it is kept aside, unchanged; the %1 contacts read are in use").arg(loaded.size()));
        }
    }
    // The list is replaced and announced for a missing, unreadable or partly read file as well, so
    // listeners hear of each load.
    local_ = loaded;
    booksChanged();
    emit localContactsChanged();
    if (!file_->damaged()) return;
    // The original goes aside now, so the window can name it at once, and what could be read
    // is written back in its place (the next change would replace it anyway).
    const auto aside = file_->keepAside();
    if (!aside) return;
    // Comes after keepAside(), since saving first would overwrite the original. An empty list is
    // not written back.
    if (!local_.isEmpty()) (void)saveLocal();
    emit fileKeptAside(*aside);
}

// Replaces the whole remote book: contacts absent from the new list are gone from lookups.
void ContactsManager::setRemoteContacts(const QList<LocalContact>& contacts) {
    remote_ = contacts;
    booksChanged();
    emit remoteContactsChanged();
}

// Sorts before cutting, so a limit of 150 keeps the first 150 by name and not the first 150 found.
// A negative limit keeps all, and equal names stay in the order they came, local before system
// cards in the callers here.
QList<ContactResult> ContactsManager::sorted(QList<ContactResult> list, int limit) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(list.begin(), list.end(), [&](const ContactResult& a, const ContactResult& b) {
        return collator.compare(a.displayName(), b.displayName()) < 0;
    });
    if (limit >= 0 && list.size() > limit) list.resize(limit);
    return list;
}

// Asks the sources from cheap to dear: the index of local and remote contacts, then the cache,
// then a read of the folder. The order also ranks them, so a local or remote contact wins over a
// card with the same key.
void ContactsManager::lookupContact(const QString& number, LookupDone done) {
    std::optional<ContactResult> found;
    const QString key = numberKey(number);
    // A number without digits matches nothing. The branch is empty on purpose of flow: it keeps
    // the later sources from being asked and ends in the common answer with no contact.
    if (key.isEmpty()) {
    } else if (const auto local = localRemoteIndex_.constFind(key); local != localRemoteIndex_.cend()) {
        found = *local;
    } else if (const auto cached = lookupCache_.constFind(key); cached != lookupCache_.cend()) {
        // May be an entry for an unknown number, in which case the answer is "none" without
        // another read.
        found = *cached;
    } else if (isAuthorized()) {
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        whenSystemCacheReady([this, key, clock, done = std::move(done)] {
            std::optional<ContactResult> found;
            // The read fills the cache by number key, so a key that is still absent belongs to no
            // card and is noted as unknown.
            if (const auto read = lookupCache_.constFind(key); read != lookupCache_.cend()) found = *read;
            else found = remember(key, std::nullopt);
            tvplog::line(QStringLiteral("[Perf] contactLookupMiss=%1ms").arg(double(clock->nsecsElapsed()) / 1e6, 0, 'f', 1));
            // Posted rather than called, so that the caller gets the answer after lookupContact
            // has returned, whichever source gave it. With this as context, the call is dropped if
            // the manager is deleted first.
            QTimer::singleShot(0, this, [done, found] { done(found); });
        });
        return;
    }
    QTimer::singleShot(0, this, [done = std::move(done), found] { done(found); });
}

// The local part is a copy taken now, before any wait. A local contact added while the folder is
// being read is missing from this answer and needs another load.
void ContactsManager::getAllContacts(int limit, ListDone done) {
    QList<ContactResult> all;
    for (const LocalContact& c : local_)
        if (auto r = ContactResult::fromLocal(c)) all.push_back(*r);
    whenSystemCacheReady([this, all, limit, done = std::move(done)]() mutable {
        if (isAuthorized()) all += cache_;
        QTimer::singleShot(0, this, [done, list = sorted(all, limit)] { done(list); });
    });
}

void ContactsManager::searchContacts(const QString& query, int limit, ListDone done) {
    if (query.isEmpty()) return getAllContacts(limit, std::move(done));
    const QString lower = query.toLower();
    QList<ContactResult> found;
    for (const LocalContact& c : local_) {
        const auto r = ContactResult::fromLocal(c);
        if (!r) continue;
        // Local contacts match by shown name, company or number. The number is compared as typed,
        // spaces included: "555 01" finds "555 0100" but not "5550100".
        if (r->displayName().toLower().contains(lower) || (r->phone && r->phone->contains(query)) ||
            (r->company && r->company->toLower().contains(lower)))
            found.push_back(*r);
    }
    whenSystemCacheReady([this, found, lower, limit, done = std::move(done)]() mutable {
        // Cards match by their name alone, and those without a number are included, which the full
        // list leaves out.
        if (isAuthorized())
            for (const ContactResult& r : cards_)
                if (r.name.toLower().contains(lower)) found.push_back(r);
        QTimer::singleShot(0, this, [done, list = sorted(found, limit)] { done(list); });
    });
}

// Memory, index and listeners are brought up to date before the file is tried, and a failure is
// returned without rolling back. After an error the change holds for this launch, so a caller that
// retries must update and not add again.
std::optional<QString> ContactsManager::saveLocal() {
    booksChanged();
    emit localContactsChanged();
    QJsonArray array;
    for (const LocalContact& c : local_) array.push_back(toJson(c));
    QString error;
    if (failWrites_) {
        error = QStringLiteral("the address book cannot be written");
    } else if (!folder_->usable()) {
        // The folder's own problem is reported before a write is tried, so the user reads the
        // cause rather than a failed save.
        error = folder_->problem().value_or(QStringLiteral("no application folder"));
    } else if (const auto saved = file_->save(QJsonDocument(array)); !saved) {
        error = saved.error().message;
    }
    if (error.isEmpty()) return std::nullopt;
    tvplog::line(QStringLiteral("[Contacts] saveLocalContacts error: ") + error);
    return error;
}

std::optional<QString> ContactsManager::addLocalContact(const LocalContact& contact) {
    local_.push_back(contact);
    return saveLocal();
}

// An id that is not in the book changes and writes nothing, and returns no error.
std::optional<QString> ContactsManager::updateLocalContact(const LocalContact& contact) {
    for (LocalContact& c : local_)
        if (c.id == contact.id) {
            c = contact;
            return saveLocal();
        }
    return std::nullopt;
}

// Removes each entry with the id. The file is written even when there was none.
std::optional<QString> ContactsManager::deleteLocalContact(const QString& id) {
    local_.removeIf([&](const LocalContact& c) { return c.id == id; });
    return saveLocal();
}

void ContactsManager::openContactsSettings() {
    QDir().mkpath(systemFolder_);
    // Follows mkpath because a missing folder is not watched: this call is what starts the watch
    // on a folder just made.
    watchSystemFolder();
    QDesktopServices::openUrl(QUrl::fromLocalFile(systemFolder_));
}

namespace {

// Names both the setting in the user defaults and the item in the secure store; the code below
// relies on the two belonging together.
const QString kPhonebookURLItem = QStringLiteral("remotePhonebookURL");

// Any query counts as a possible secret, since a token can be in it, so such an address takes the
// path through the secure store.
bool carriesCredentials(const QString& url) {
    const QUrl parsed(url);
    return !parsed.userInfo().isEmpty() || parsed.hasQuery();
}

// What a failed download is logged as: never Qt's error text, which holds the whole address.
QString fetchFailure(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError: return QStringLiteral("the server refused the connection");
    case QNetworkReply::HostNotFoundError: return QStringLiteral("the server was not found");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: return QStringLiteral("the request timed out or was cut off");
    case QNetworkReply::SslHandshakeFailedError: return QStringLiteral("a secure connection could not be made");
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::TooManyRedirectsError: return QStringLiteral("a redirect to another address was refused");
    // Other errors are given by number, which tells them apart in the log without the address.
    default: return QStringLiteral("network error %1").arg(int(error));
    }
}

}  // namespace

// Drops user name, password, query and fragment and keeps scheme, host, port and path. The result
// is what goes to the user defaults and what a stored whole address is later matched against.
QString ContactsManager::addressWithoutCredentials(const QString& url) {
    return QUrl(url).toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

KeychainManager& ContactsManager::secureStore() const { return secure_ ? *secure_ : KeychainManager::shared(); }

// Stores the address and nothing more: no fetch is made and the timer is not touched.
void ContactsManager::setRemotePhonebookURL(const QString& url) {
    remoteURL_ = url;
    QSettings defaults;
    if (!carriesCredentials(url)) {
        defaults.setValue(kPhonebookURLItem, url);
        // Removes the item of a former address with credentials, so none stay behind for one that
        // has none.
        secureStore().deleteData(kPhonebookURLItem);
        return;
    }
    // The credentials never reach the user defaults: when the secure store cannot keep them,
    // they last as long as this launch.
    if (!secureStore().encryptAndSave(url.toUtf8(), kPhonebookURLItem))
        tvplog::line(QStringLiteral("[Remote Phonebook] The secure store could not keep the address's credentials; "
                                    "they are not stored"));
    // Written whether or not the secure store took the credentials. If it did not, the next launch
    // starts with the bare address.
    defaults.setValue(kPhonebookURLItem, addressWithoutCredentials(url));
}

void ContactsManager::setRemotePhonebookRefreshMinutes(int minutes) {
    remoteMinutes_ = minutes;
    QSettings().setValue(QStringLiteral("remotePhonebookRefreshMinutes"), minutes);
}

// Returns true when remoteURL_ is settled and false when it should be tried again once the secure
// store's key arrives. It can be called again safely in the sense of state: each call starts from
// what the defaults hold.
bool ContactsManager::adoptStoredCredentials() {
    const QString stored = QSettings().value(kPhonebookURLItem).toString();
    if (carriesCredentials(stored)) {
        // Stored whole by an earlier version: the credentials move to the secure store. Until
        // it holds them (its key may still be on its way), the user defaults keep them.
        remoteURL_ = stored;
        const auto kept = secureStore().decryptData(kPhonebookURLItem);
        // Two ways to know that the secure store holds the address: it already returns the same
        // text, or a save now succeeds. The save is not tried while the key is unavailable or
        // being read. Only then are the defaults stripped, so the credentials are at no moment in
        // neither place.
        if ((kept && QString::fromUtf8(*kept) == stored) ||
            (!secureStore().keyUnavailable() && !secureStore().keyBeingRead() &&
             secureStore().encryptAndSave(stored.toUtf8(), kPhonebookURLItem))) {
            QSettings().setValue(kPhonebookURLItem, addressWithoutCredentials(stored));
            tvplog::line(QStringLiteral("[Remote Phonebook] The address's credentials moved to the secure store"));
            return true;
        }
        return false;
    }
    remoteURL_ = stored;
    // With no item file there is nothing to add to the bare address, and the secure store is not
    // asked to decrypt.
    if (stored.isEmpty() || !QFile::exists(secureStore().itemPath(kPhonebookURLItem))) return true;
    // The whole address, when the secure store holds it for the address stored here.
    const auto whole = secureStore().decryptData(kPhonebookURLItem);
    // No data while the key is still awaited means "try again". No data for another reason is
    // final, and the bare address stays in use.
    if (!whole) return !secureStore().waitsForKey(kPhonebookURLItem) && !secureStore().keyBeingRead();
    const QString url = QString::fromUtf8(*whole);
    // The item is used only if it belongs to the address in the defaults. One left from another
    // address fails the comparison and is ignored.
    if (addressWithoutCredentials(url) == stored) remoteURL_ = url;
    return true;
}

void ContactsManager::loadRemotePhonebookSettings() {
    const QSettings defaults;
    remoteMinutes_ = defaults.value(QStringLiteral("remotePhonebookRefreshMinutes"), 0).toInt();
    // Zero stands for "not set", which is also what toInt() gives for text that is no number, so
    // both become 60 minutes. A negative value passes and keeps the timer from starting.
    if (remoteMinutes_ == 0) remoteMinutes_ = 60;
    const bool settled = adoptStoredCredentials();
    // Follows adoptStoredCredentials() because the timer is made only when remoteURL_ is not
    // empty.
    startRemoteRefreshTimer();
    if (!settled) {
        // The secure store's key is on its way: once it is here, the credentials are moved
        // or read, and the book is fetched with them.
        tvplog::line(QStringLiteral("[Remote Phonebook] Waiting for the secure store before the address's credentials are used"));
        // The handler needs its own connection to end it, and that exists only after connect()
        // returns; the shared holder bridges this. While the credentials are still not settled the
        // connection stays for the next signal.
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = connect(&secureStore(), &KeychainManager::keyReturned, this, [this, once] {
            if (!adoptStoredCredentials()) return;
            disconnect(*once);
            if (!remoteURL_.isEmpty()) fetchRemotePhonebook();
        });
        // An address stored whole still works meanwhile.
        if (!carriesCredentials(remoteURL_)) return;
    }
    if (!remoteURL_.isEmpty()) QTimer::singleShot(0, this, [this] { fetchRemotePhonebook(); });
}

// Starts afresh each time: the old timer goes first, so two never run together. An empty address
// or an interval under one minute leaves none.
void ContactsManager::startRemoteRefreshTimer() {
    delete remoteTimer_;
    remoteTimer_ = nullptr;
    if (remoteURL_.isEmpty() || remoteMinutes_ < 1) return;
    remoteTimer_ = new QTimer(this);
    remoteTimer_->setInterval(std::chrono::minutes(remoteMinutes_));
    connect(remoteTimer_, &QTimer::timeout, this, [this] { fetchRemotePhonebook(); });
    remoteTimer_->start();
}

bool ContactsManager::remoteRefreshTimerRunning() const { return remoteTimer_ && remoteTimer_->isActive(); }

// Every failure below leaves remote_ as it was, so an outage does not empty the phonebook. The
// callback may be empty, and it can run before this returns when the address is refused.
void ContactsManager::fetchRemotePhonebook(std::function<void()> done) {
    const auto finish = [done] {
        if (done) done();
    };
    // Strict mode makes a malformed address invalid instead of having Qt repair it into something
    // the user did not enter.
    const QUrl url(remoteURL_, QUrl::StrictMode);
    // Only a web address: a file, resource or data address would read this machine's own
    // files or the text itself as the company's phonebook.
    const QString scheme = url.scheme().toLower();
    if (remoteURL_.isEmpty() || !url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return finish();
    // Credentials (a password, a token in the query) are never logged.
    tvplog::line(QStringLiteral("[Remote Phonebook] Fetching from ") +
                 url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment));
    // Made at the first fetch and kept for later ones; as a child it is deleted with the manager.
    if (!network_) network_ = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    request.setTransferTimeout(60'000);
    // Another host's answer must not become the company's phonebook (nor get the address's
    // credentials), and an https book is never read over http: a redirect is followed only
    // to the same scheme, host and port.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply* reply = network_->get(request);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > remotephonebook::kMaxBytes) reply->abort();
    });
    QPointer<ContactsManager> self(this);
    QObject::connect(reply, &QNetworkReply::finished, this, [self, reply, finish] {
        // Deferred because the reply is still emitting this signal. It stands before the returns,
        // so each of them releases the reply.
        reply->deleteLater();
        if (!self) return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No status means that no HTTP answer came, as with a refused connection or an unknown
        // host. An answer with an error code has one and is handled next.
        if (!status.isValid()) {
            tvplog::line(QStringLiteral("[Remote Phonebook] Fetch failed: ") + fetchFailure(reply->error()));
            return finish();
        }
        if (status.toInt() != 200) {
            tvplog::line(QStringLiteral(" [Remote Phonebook] HTTP error"));
            return finish();
        }
        const QByteArray body = reply->readAll();
        if (body.size() > remotephonebook::kMaxBytes) {
            tvplog::line(QStringLiteral("[Remote Phonebook] Fetch failed: the phonebook is larger than 8 MB"));
            return finish();
        }
        // Stateless decoding treats a character cut off at the end as an error instead of waiting
        // for more bytes.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(body);
        // Asked after the text was made, since the error is known only once the bytes are decoded.
        // A body that is not valid UTF-8 is given up whole.
        if (utf8.hasError()) return finish();
        const QList<LocalContact> contacts =
            remotephonebook::parse(text, reply->header(QNetworkRequest::ContentTypeHeader).toString());
        self->setRemoteContacts(contacts);
        tvplog::line(QStringLiteral("[Remote Phonebook] Loaded %1 contacts").arg(contacts.size()));
        finish();
    });
}

#include "moc_contactsmanager.cpp"
