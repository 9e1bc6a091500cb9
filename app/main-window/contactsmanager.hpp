#pragma once
// The contacts service: the local address book ("address_book.json" in the application
// folder), the remote phonebook and the system address book (a vCard folder), with their
// searches and the number look-up. Asynchronous answers arrive on the main thread, later
// than the call that asked.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QElapsedTimer;
class QFileSystemWatcher;
struct ContactsFolderRead;
class QNetworkAccessManager;
class QTimer;
class KeychainManager;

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
    // cannot be read whole is kept aside (and logged) before anything replaces it.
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

    // Reads the address book. One that could not be read whole is kept aside at once (and
    // fileKeptAside told), and what could be read of it is in use and written in its place.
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

    // The digits of a number (numeric characters of any script), nothing else.
    static QString normalizePhoneNumber(const QString& number);
    // The key every number index uses: the last 9 digits, or all of them when fewer.
    static QString numberKey(const QString& number);

    // Reads the vCard folder once, off the main thread: every card number goes into the
    // look-up cache, the cards with a number into allContactsCache.
    void preloadContacts();
    // The index of the local and remote books' numbers; the local book and earlier entries win.
    void rebuildLocalRemoteIndex();
    // Forgets the numbers known to belong to nobody, keeping the found ones.
    void invalidateNegativeCache();
    // The remote phonebook: its address and refresh period live in the user defaults
    // "remotePhonebookURL" and "remotePhonebookRefreshMinutes" (0 read as 60). An address
    // with credentials (user information or a query, where tokens ride) is kept whole in the
    // secure store's item "remotePhonebookURL"; the user defaults then hold it without them.
    // An address stored whole in the user defaults by an earlier version moves there when the
    // settings are loaded.
    QString remotePhonebookURL() const { return remoteURL_; }
    // The secure store for the address's credentials: KeychainManager::shared() unless set.
    void setSecureStore(KeychainManager* store) { secure_ = store; }
    // The address as the user defaults and the log may carry it: no user information, no
    // query, no fragment.
    static QString addressWithoutCredentials(const QString& url);
    int remotePhonebookRefreshMinutes() const { return remoteMinutes_; }
    void setRemotePhonebookURL(const QString& url);
    void setRemotePhonebookRefreshMinutes(int minutes);
    // Reads both settings, starts the timer and, with an address, the first download.
    void loadRemotePhonebookSettings();
    // Restarts the refresh timer from the current settings (none without an address or
    // with a period below one minute).
    void startRemoteRefreshTimer();
    bool remoteRefreshTimerRunning() const;
    // Downloads the phonebook once (http or https only) and replaces the remote book on a
    // 200 answer; any failure keeps the book as it was. `done` runs when it is over.
    void fetchRemotePhonebook(std::function<void()> done = {});

    // How many times the vCard folder has been read whole.
    int systemBookReads() const { return systemReads_; }
    // Most numbers remembered as belonging to nobody; past it they are all forgotten.
    static constexpr qsizetype kMaxNegativeEntries = 4096;
    qsizetype negativeEntries() const { return negatives_; }

signals:
    // A damaged address book was moved aside to `path`, unchanged.
    void fileKeptAside(const QString& path);
    void localContactsChanged();
    void remoteContactsChanged();
    void allContactsCacheChanged();

protected:
    // Runs `then` once the vCard folder has been read (at once when it is, or when there is
    // no folder), starting the read when none is under way.
    void whenSystemCacheReady(std::function<void()> then);
    static QList<ContactResult> sorted(QList<ContactResult> list, int limit);

private:
    std::optional<QString> saveLocal();
    // The local or remote book changed: the index is rebuilt and unknown numbers asked again.
    void booksChanged();
    // Watches the vCard folder and its files; a change empties the caches and reads again.
    void watchSystemFolder();
    void systemFolderChanged();
    std::optional<ContactResult> remember(const QString& key, std::optional<ContactResult> found);
    void preloaded(const ContactsFolderRead& read, const QElapsedTimer& clock);

    QString appFolder_;
    QString systemFolder_;
    std::unique_ptr<appstore::AppFolder> folder_;
    std::unique_ptr<appstore::JsonFile> file_;
    QList<LocalContact> local_;
    QList<LocalContact> remote_;
    QList<ContactResult> cache_;  // system contacts with a number
    QList<ContactResult> cards_;  // every system contact, for the name search
    bool cacheValid_ = false;
    bool failWrites_ = false;
    QHash<QString, ContactResult> localRemoteIndex_;
    // Number key -> system contact; an empty value means the number belongs to nobody.
    QHash<QString, std::optional<ContactResult>> lookupCache_;
    qsizetype negatives_ = 0;
    int systemReads_ = 0;
    QFileSystemWatcher* watcher_ = nullptr;
    KeychainManager& secureStore() const;
    // Takes the stored address into remoteURL_, its credentials moved to or read from the
    // secure store; false while that waits for the store's key.
    bool adoptStoredCredentials();
    QString remoteURL_;
    KeychainManager* secure_ = nullptr;
    int remoteMinutes_ = 60;
    QTimer* remoteTimer_ = nullptr;
    QNetworkAccessManager* network_ = nullptr;
    bool reloadQueued_ = false;
    bool reading_ = false;
    bool rereadWanted_ = false;
    QList<std::function<void()>> readyWaiters_;
};
