/*
 * Keeps a short list of account and Contact pairs in memory and mirrors it to a JSON file. The
 * calls that read or change the list take the mutex and then run load, which reads the file once,
 * at first use. load and save take no lock themselves and rely on the caller holding it. A change
 * reaches the vector first and then the whole list is rewritten, so a failed write is logged while
 * this run keeps the new value.
 */
#include "calls/registeredcontacts.hpp"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include "settings/log.hpp"
#include "settings/store/files.hpp"

namespace {

// A file much larger than maxAccounts entries could be is not ours to read.
constexpr qint64 maxFileBytes = 64 * 1024;

}  // namespace

QString RegisteredContacts::defaultFile() { return appfiles::stateFolder() + QStringLiteral("/registered-contacts.json"); }

std::optional<QString> RegisteredContacts::last(const QUuid& account) {
    std::lock_guard lock(mutex_);
    load();
    const auto it = std::find_if(contacts_.begin(), contacts_.end(), [&](const auto& c) { return c.first == account; });
    if (it == contacts_.end()) return std::nullopt;
    return it->second;
}

void RegisteredContacts::note(const QUuid& account, const QString& contact) {
    std::lock_guard lock(mutex_);
    load();
    const auto it = std::find_if(contacts_.begin(), contacts_.end(), [&](const auto& c) { return c.first == account; });
    if (it != contacts_.end() && it->second == contact) return;
    // Erasing and appending, instead of changing the entry in place, moves the account to the end
    // and keeps the vector oldest first. It also comes before the size check: a full list of 32
    // drops to 31 here, so renewing a known account pushes out no other.
    if (it != contacts_.end()) contacts_.erase(it);
    if (contacts_.size() >= maxAccounts) contacts_.erase(contacts_.begin());
    contacts_.emplace_back(account, contact);
    save();
}

void RegisteredContacts::forget(const QUuid& account) {
    std::lock_guard lock(mutex_);
    load();
    if (std::erase_if(contacts_, [&](const auto& c) { return c.first == account; }) > 0) save();
}

void RegisteredContacts::load() {
    if (loaded_ || file_.isEmpty()) return;
    // Set before the read, so a read that fails is not tried again: the list starts empty and the
    // next save writes it over the file.
    loaded_ = true;
    const auto read = appfiles::readFile(file_, maxFileBytes);
    if (!read.ok()) {
        if (read.present()) tvplog::line(QStringLiteral("[Registration] Registered contacts not read: ") + read.error);
        return;
    }
    for (const QJsonValue& entry : QJsonDocument::fromJson(read.bytes).array()) {
        const QUuid account(entry[QStringLiteral("account")].toString());
        const QString contact = entry[QStringLiteral("contact")].toString();
        if (account.isNull() || contact.isEmpty() || contacts_.size() >= maxAccounts) continue;
        // When the file names an account twice, the later entry wins and takes the later place.
        std::erase_if(contacts_, [&](const auto& c) { return c.first == account; });
        contacts_.emplace_back(account, contact);
    }
}

void RegisteredContacts::save() {
    if (file_.isEmpty()) return;
    QJsonArray entries;
    for (const auto& [account, contact] : contacts_)
        entries.append(QJsonObject{{QStringLiteral("account"), account.toString(QUuid::WithoutBraces)},
                                   {QStringLiteral("contact"), contact}});
    QString error;
    if (!appfiles::ensurePrivateFolder(QFileInfo(file_).path(), &error)) {
        tvplog::line(QStringLiteral("[Registration] Registered contacts not kept: ") + error);
        return;
    }
    if (const auto failed = appfiles::writeAtomically(file_, QJsonDocument(entries).toJson(QJsonDocument::Compact)))
        tvplog::line(QStringLiteral("[Registration] Registered contacts not kept: ") + *failed);
}
