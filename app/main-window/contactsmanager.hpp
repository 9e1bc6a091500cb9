#pragma once
// The contacts service: the local address book ("address_book.json" in the application
// folder), the remote phonebook and the system address book (a vCard folder), with their
// searches and the number look-up. Asynchronous answers arrive on the main thread, later
// than the call that asked.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace appstore {
class AppFolder;
class JsonFile;
}  // namespace appstore

struct LocalContact {
    QString id;
    QString name;
    std::optional<QString> company;
    QStringList phoneNumbers;
    QStringList emails;
    std::optional<QString> notes;
    bool operator==(const LocalContact&) const = default;
};

struct ContactResult {
    QString id;
    QString name;
    std::optional<QString> company;
    std::optional<QString> email;
    std::optional<QString> phone;
    QString notes;
    std::optional<QByteArray> thumbnailData;
    bool isLocal = false;

    // The name, else the company, else the phone number, else "Unknown".
    QString displayName() const;
    static std::optional<ContactResult> fromLocal(const LocalContact& contact);
    bool operator==(const ContactResult&) const = default;
};

class ContactsManager : public QObject {
    Q_OBJECT
public:
    using LookupDone = std::function<void(std::optional<ContactResult>)>;
    using ListDone = std::function<void(QList<ContactResult>)>;

    // `appFolder` holds address_book.json; `systemFolder` is the vCard folder (access to the
    // system contacts means that folder exists).
    // The address book is one file of the application folder's safe JSON store: a file that
    // cannot be read is kept aside (and logged) before a change replaces it.
    ContactsManager(QString appFolder, QString systemFolder, QObject* parent = nullptr);
    ~ContactsManager() override;

    // The launch's instance, once the application has made it (none in most tests).
    static ContactsManager* shared();
    static void setShared(ContactsManager* manager);

    QList<LocalContact> localContacts() const { return local_; }
    QList<LocalContact> remoteContacts() const { return remote_; }
    QList<ContactResult> allContactsCache() const { return cache_; }
    bool isAuthorized() const;
    // The vCard folder read as the system address book.
    QString systemFolder() const { return systemFolder_; }

    void loadLocalContacts();
    void setRemoteContacts(const QList<LocalContact>& contacts);

    virtual void lookupContact(const QString& number, LookupDone done);
    virtual void getAllContacts(int limit, ListDone done);
    virtual void searchContacts(const QString& query, int limit, ListDone done);

    // Each returns the write's failure text, or none when the file was written; the change
    // stays in memory either way.
    std::optional<QString> addLocalContact(const LocalContact& contact);
    std::optional<QString> updateLocalContact(const LocalContact& contact);
    std::optional<QString> deleteLocalContact(const QString& id);
    // Makes the vCard folder when it is missing and opens it in the file manager.
    void openContactsSettings();

    // Tests make a write fail.
    void setFailWrites(bool fail) { failWrites_ = fail; }

signals:
    void localContactsChanged();
    void remoteContactsChanged();
    void allContactsCacheChanged();

protected:
    // The system contacts, enumerated once and kept until a local change.
    void ensureSystemCache();
    static QList<ContactResult> sorted(QList<ContactResult> list, int limit);

private:
    std::optional<QString> saveLocal();

    QString appFolder_;
    QString systemFolder_;
    std::unique_ptr<appstore::AppFolder> folder_;
    std::unique_ptr<appstore::JsonFile> file_;
    QList<LocalContact> local_;
    QList<LocalContact> remote_;
    QList<ContactResult> cache_;
    bool cacheValid_ = false;
    bool failWrites_ = false;
};
