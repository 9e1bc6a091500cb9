#include "main-window/contactsmanager.hpp"

#include "calls/sipmanager.hpp"
#include "contacts/vcard.hpp"
#include "settings/log.hpp"
#include "settings/models/networktext.hpp"
#include "settings/store/jsonfilestore.hpp"

#include <QCollator>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace {
ContactsManager* sharedInstance = nullptr;
constexpr qint64 kMaxAddressBookBytes = 8 * 1024 * 1024;

QString fromStd(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

QJsonObject toJson(const LocalContact& c) {
    QJsonObject o{{"id", c.id},
                  {"name", c.name},
                  {"phoneNumbers", QJsonArray::fromStringList(c.phoneNumbers)},
                  {"emails", QJsonArray::fromStringList(c.emails)}};
    if (c.company) o.insert("company", *c.company);
    if (c.notes) o.insert("notes", *c.notes);
    return o;
}

QStringList strings(const QJsonValue& v) {
    QStringList out;
    for (const QJsonValue& item : v.toArray())
        if (item.isString()) out.push_back(item.toString());
    return out;
}

std::optional<LocalContact> fromJson(const QJsonValue& v) {
    const QJsonObject o = v.toObject();
    if (!o.value("id").isString()) return std::nullopt;
    LocalContact c;
    c.id = o.value("id").toString();
    // A name read from the file is kept as a name from the network is: plain and short.
    c.name = networktext::name(o.value("name").toString());
    if (o.value("company").isString()) c.company = o.value("company").toString();
    c.phoneNumbers = strings(o.value("phoneNumbers"));
    c.emails = strings(o.value("emails"));
    if (o.value("notes").isString()) c.notes = o.value("notes").toString();
    return c;
}

ContactResult fromCard(const platform::contacts::Card& card) {
    ContactResult r;
    r.name = (fromStd(card.givenName) + " " + fromStd(card.familyName)).trimmed();
    if (r.name.isEmpty()) r.name = fromStd(card.formattedName);
    r.name = networktext::name(r.name);
    if (!card.organization.empty()) r.company = fromStd(card.organization);
    if (!card.emails.empty()) r.email = fromStd(card.emails.front());
    if (!card.phones.empty()) r.phone = fromStd(card.phones.front());
    r.notes = fromStd(card.note);
    if (!card.photo.empty())
        r.thumbnailData = QByteArray(reinterpret_cast<const char*>(card.photo.data()), qsizetype(card.photo.size()));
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
    if (appFolder_.isEmpty()) return;  // no folder: nothing is read or written
    if (const auto problem = folder_->prepare()) tvplog::line(QStringLiteral("[Contacts] ") + *problem);
}

ContactsManager::~ContactsManager() = default;

ContactsManager* ContactsManager::shared() { return sharedInstance; }
void ContactsManager::setShared(ContactsManager* manager) { sharedInstance = manager; }

bool ContactsManager::isAuthorized() const { return !systemFolder_.isEmpty() && QFileInfo(systemFolder_).isDir(); }

void ContactsManager::loadLocalContacts() {
    QList<LocalContact> loaded;
    const auto read = file_->load();
    if (read.state == appstore::JsonFile::State::unreadable) {
        tvplog::line(QStringLiteral("[Contacts] Cannot read ") + file_->path() + QStringLiteral(": ") + read.error +
                     QStringLiteral(" — it is kept aside before the address book is next saved"));
    } else if (read.state == appstore::JsonFile::State::loaded) {
        bool whole = read.document.isArray();
        for (const QJsonValue& v : read.document.array()) {
            if (auto c = fromJson(v)) loaded.push_back(*c);
            else whole = false;
        }
        if (!whole) {
            // What did not read is not dropped by the next save: the file goes aside first.
            file_->markDamaged();
            tvplog::line(QStringLiteral("[Contacts] Part of ") + file_->path() +
                         QStringLiteral(" could not be read — it is kept aside before the address book is next saved"));
        }
    }
    local_ = loaded;
    emit localContactsChanged();
}

void ContactsManager::setRemoteContacts(const QList<LocalContact>& contacts) {
    remote_ = contacts;
    emit remoteContactsChanged();
}

void ContactsManager::ensureSystemCache() {
    if (cacheValid_ || !isAuthorized()) return;
    cache_.clear();
    for (const auto& card : platform::contacts::readFolder(systemFolder_.toStdString())) cache_.push_back(fromCard(card));
    cacheValid_ = true;
    emit allContactsCacheChanged();
}

QList<ContactResult> ContactsManager::sorted(QList<ContactResult> list, int limit) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(list.begin(), list.end(), [&](const ContactResult& a, const ContactResult& b) {
        return collator.compare(a.displayName(), b.displayName()) < 0;
    });
    if (limit >= 0 && list.size() > limit) list.resize(limit);
    return list;
}

void ContactsManager::lookupContact(const QString& number, LookupDone done) {
    std::optional<ContactResult> found;
    const auto search = [&](const QList<LocalContact>& list) {
        for (const LocalContact& c : list)
            for (const QString& p : c.phoneNumbers)
                if (isSamePhoneNumber(p, number)) {
                    ContactResult r = ContactResult::fromLocal(c).value_or(ContactResult{});
                    r.name = c.name;
                    r.company = c.company;
                    r.phone = p;
                    return std::optional(r);
                }
        return std::optional<ContactResult>();
    };
    found = search(local_);
    if (!found) found = search(remote_);
    if (!found) {
        ensureSystemCache();
        for (const ContactResult& r : cache_)
            if (r.phone && isSamePhoneNumber(*r.phone, number)) {
                found = r;
                break;
            }
    }
    QTimer::singleShot(0, this, [done = std::move(done), found] { done(found); });
}

void ContactsManager::getAllContacts(int limit, ListDone done) {
    QList<ContactResult> all;
    for (const LocalContact& c : local_)
        if (auto r = ContactResult::fromLocal(c)) all.push_back(*r);
    if (isAuthorized()) {
        ensureSystemCache();
        all += cache_;
    }
    QTimer::singleShot(0, this, [done = std::move(done), list = sorted(all, limit)] { done(list); });
}

void ContactsManager::searchContacts(const QString& query, int limit, ListDone done) {
    if (query.isEmpty()) return getAllContacts(limit, std::move(done));
    const QString lower = query.toLower();
    QList<ContactResult> found;
    for (const LocalContact& c : local_) {
        const auto r = ContactResult::fromLocal(c);
        if (!r) continue;
        if (r->displayName().toLower().contains(lower) || (r->phone && r->phone->contains(query)) ||
            (r->company && r->company->toLower().contains(lower)))
            found.push_back(*r);
    }
    if (isAuthorized()) {
        ensureSystemCache();
        for (const ContactResult& r : cache_)
            if (r.name.toLower().contains(lower)) found.push_back(r);
    }
    QTimer::singleShot(0, this, [done = std::move(done), list = sorted(found, limit)] { done(list); });
}

std::optional<QString> ContactsManager::saveLocal() {
    cacheValid_ = false;
    emit localContactsChanged();
    QJsonArray array;
    for (const LocalContact& c : local_) array.push_back(toJson(c));
    QString error;
    if (failWrites_) {
        error = QStringLiteral("the address book cannot be written");
    } else if (!folder_->usable()) {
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

std::optional<QString> ContactsManager::updateLocalContact(const LocalContact& contact) {
    for (LocalContact& c : local_)
        if (c.id == contact.id) {
            c = contact;
            return saveLocal();
        }
    return std::nullopt;
}

std::optional<QString> ContactsManager::deleteLocalContact(const QString& id) {
    local_.removeIf([&](const LocalContact& c) { return c.id == id; });
    return saveLocal();
}

void ContactsManager::openContactsSettings() {
    QDir().mkpath(systemFolder_);
    QDesktopServices::openUrl(QUrl::fromLocalFile(systemFolder_));
}
