#pragma once
// The secure store: small items sealed with AES-256-GCM under one 256-bit key, each item
// a file "<key>.enc" (nonce ‖ ciphertext ‖ tag) in the application folder's "secure"
// folder. The key itself lives in the user's keychain (the desktop's Secret Service when
// one is reachable), never beside the items. An item that cannot be read is never deleted
// or overwritten by a routine save: it is kept and reported until the user decides.
#include "keychain/keychain.hpp"
#include "settings/models/json.hpp"
#include "settings/models/secret.hpp"

#include <QByteArray>
#include <QJsonDocument>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <QMap>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QTimer;
namespace platform::keychain {
class Keychain;
class FileKeychain;
}
namespace appstore {
class AppFolder;
}

class KeychainManager : public QObject {
    Q_OBJECT
    // Sealed items that could not be opened or decoded and were moved aside before a save
    // replaced them; the UI can tell the user their old data is kept there.
    Q_PROPERTY(QStringList keptAsideFiles READ keptAsideFiles NOTIFY keptAsideFilesChanged)
    // Items present on disk that could not be read in this launch (keychain locked, key
    // missing, damaged): kept as they are; only discardUnreadableItem removes one.
    Q_PROPERTY(QStringList unreadableItems READ unreadableItems NOTIFY unreadableItemsChanged)
    // Where the key is kept: the desktop's Secret Service, or a file protected only by its
    // permissions (the note is the sentence to show the user).
    Q_PROPERTY(bool secretsInSecretService READ secretsInSecretService NOTIFY keyAvailabilityChanged)
    Q_PROPERTY(QString secretsStorageNote READ secretsStorageNote NOTIFY keyAvailabilityChanged)
    // The key could not be had in this launch (keyring locked, Secret Service missing or not
    // answering, key not in the keychain while sealed items exist): every item stays as it
    // is, saves of stored items are refused, saves of new ones wait (pendingItems). Asked
    // once per launch; retryKey asks again, and so does the store itself when the Secret
    // Service comes back or changes, and now and then while the key stays out of reach.
    // A keychain that may wait (the Secret Service) is asked off the calling thread: the key
    // is unavailable while it is being read (keyBeingRead), and arrives by keyReturned.
    Q_PROPERTY(bool keyUnavailable READ keyUnavailable NOTIFY keyAvailabilityChanged)
    Q_PROPERTY(bool keyBeingRead READ keyBeingRead NOTIFY keyAvailabilityChanged)
    Q_PROPERTY(QStringList pendingItems READ pendingItems NOTIFY keyAvailabilityChanged)

public:
    static constexpr int kKeySize = 32;
    static constexpr int kNonceSize = 12;
    static constexpr int kTagSize = 16;

    // The launch's secure store: the one the settings store owns while it lives (it goes, and
    // its key is wiped, with that store), else one made now for the caller.
    static KeychainManager& shared();
    // The launch's secure store for a settings store to own, made now when there is none yet;
    // none when another owns it already or it lives on another thread. While its owner lives,
    // shared() hands it out; when the owner deletes it, its key is wiped.
    static std::unique_ptr<KeychainManager> takeShared();

    // Keeps the process's memory, where the key and the opened items live, out of core
    // dumps and away from other processes of the user (release builds; a debug build keeps
    // its dumps). The application calls it as it starts; every store calls it too.
    static void protectProcessMemory();

    // secureDir empty: <application folder>/secure; keychain null: the user's keychain
    // (the Secret Service when reachable, else the file store); waitingStore null: the file
    // store beside the user's, in its own folder (see saveWaitingJson).
    explicit KeychainManager(QString secureDir = {},
                             std::shared_ptr<platform::keychain::Keychain> keychain = {},
                             QObject* parent = nullptr,
                             std::shared_ptr<platform::keychain::FileKeychain> waitingStore = {});
    ~KeychainManager() override;

    const QString keychainService = QStringLiteral("TalvanePhone");
    const QString keychainAccount = QStringLiteral("encryptionKey");

    struct KeyRead {
        enum class Outcome { found, notFound, failure };
        Outcome outcome = Outcome::notFound;
        std::int32_t status = 0;
        QByteArray key;
        // What kept the keychain's service from answering (not running, not answering, locked).
        platform::keychain::Trouble trouble = platform::keychain::Trouble::none;
        // Beside a key found: another key the keychain kept in its file store (copyLeftBehind),
        // when it differs; the one that opens the sealed items is taken.
        QByteArray leftBehind;
    };

    virtual QString secureStorageDir();
    virtual std::optional<QByteArray> getEncryptionKey();
    virtual KeyRead keychainReadKey();
    // The key read straight from a keychain; what keychainReadKey does by default.
    static KeyRead readKey(const platform::keychain::Keychain& keychain);
    virtual std::int32_t keychainStoreKey(const QByteArray& key);
    virtual bool hasEncryptedData();
    virtual bool encryptAndSave(const QByteArray& data, const QString& key);
    virtual std::optional<QByteArray> decryptData(const QString& key);
    // False when the item is still there: it could not be read, and is kept (an item found
    // damaged is moved aside, one that could not be read for want of the key stays in place).
    virtual bool deleteData(const QString& key);

    // Whether the secrets are held by the desktop's Secret Service; when not, they are
    // protected only by file permissions, and secretsStorageNote says so for the user.
    bool secretsInSecretService() const;
    QString secretsStorageNote() const;

    bool keyUnavailable() const { return keyUnavailable_; }
    bool keyBeingRead() const { return asking_ != nullptr; }
    // Forgets that the key could not be had and asks the keychain once more (the user
    // unlocked it, or the Secret Service is back). When the key comes, the items waiting in
    // pendingItems are written and keyReturned is told; true when a key is in hand (a
    // keychain asked off-thread answers later: false until then).
    bool retryKey();
    // New items whose save waits for the key: they were not on disk, so writing them later
    // replaces nothing.
    QStringList pendingItems() const { return pending_.keys(); }
    // Why a save of the item was not done, for the user: empty when nothing is wrong.
    QString saveRefusal(const QString& key) const;
    // Why the key could not be had, for the user: what stands in the way ("the keyring that
    // holds the key is locked") and what to do about it ("Unlock the keyring"). Told apart: no
    // Secret Service running, one that does not answer, a locked keyring (or a refusal), a
    // keychain that answered without the key, a key that opens none of the items.
    QString keyTroubleReason() const;
    QString keyTroubleRemedy() const;

    QStringList unreadableItems() const { return unreadable_.keys(); }
    // Whether the item is on disk but was not read for want of the key: what the application
    // holds of it is not the stored item, and the stored one is read once the key is back.
    bool waitsForKey(const QString& key) const {
        return unreadable_.value(key, Unreadable::damaged) == Unreadable::keyUnavailable;
    }

    // Edits to an item that could not be saved for want of the key, kept until the key is back
    // so that no restart costs them: sealed under a key of their own that lives in a file
    // store (0600 files outside the application folder, protected only by their permissions),
    // in "<item>.waiting" beside the sealed items. Within a SealedSecrets, as saveSecureJson.
    bool saveWaitingJson(const QJsonValue& value, const QString& key);
    std::optional<QJsonValue> loadWaitingJson(const QString& key);
    // The edits were merged into the stored item: their file goes, and with the last one the
    // key that sealed them.
    void dropWaiting(const QString& key);
    // Edits of this launch or an earlier one are held in the file store now.
    bool editsWaitingInFileStore() const { return !waitingFiles_.isEmpty(); }
    bool editsWaiting(const QString& key) const { return waitingFiles_.contains(key); }
    // The user's explicit choice to give up an item that cannot be read.
    bool discardUnreadableItem(const QString& key);

    // Records: anything with toJson()/fromJson(), and lists of them. Their secrets pass
    // Qt's JSON as stand-ins, so only wiped storage ever holds them here.
    template <class T>
    bool saveSecureCodable(const T& record, const QString& key) {
        secrets::SealedSecrets sealed;
        return saveSecureJson(encodeValue(record), key);
    }
    template <class T>
    std::optional<T> loadSecureCodable(const QString& key) {
        secrets::SealedSecrets sealed;
        auto value = loadSecureJson(key);
        if (!value) return std::nullopt;
        QString why;
        auto decoded = decodeValue<T>(*value, &why);
        if (!decoded) decodingFailed(key, why);
        return decoded;
    }

    // A sealed list read element by element (json::decodeEach), and up to where its JSON is
    // cut: what reads is handed out, with the elements left out and whether the list was cut.
    // An item of which nothing reads is damaged, as with loadSecureCodable. One read only in
    // part goes aside with keepReadInPartAside before the part read replaces it.
    template <class T>
    struct ListRead {
        QList<T> items;
        QList<QJsonValue> dropped;
        bool cut = false;
        bool inPart() const { return cut || !dropped.isEmpty(); }
    };
    template <class T>
    std::optional<ListRead<T>> loadSecureList(const QString& key) {
        secrets::SealedSecrets sealed;
        bool cut = false;
        auto value = loadSecureJson(key, &cut);
        if (!value) return std::nullopt;
        QString why;
        auto each = json::decodeEach<T>(*value, &why);
        if (!each || (each->items.isEmpty() && !each->dropped.isEmpty())) {
            decodingFailed(key, why);
            return std::nullopt;
        }
        return ListRead<T>{std::move(each->items), std::move(each->dropped), cut};
    }
    // Moves the item's file aside now, unchanged, with what of it could not be read (`lost`, a
    // sentence for the user); false when it is still in place. A copy kept so is never brought
    // back in place of the item: what could be read of it is in use already.
    bool keepReadInPartAside(const QString& key, const QString& lost);

    // Within a SealedSecrets, stand-ins in `value` are sealed as their secrets, and the
    // secrets of the loaded JSON are taken out into it (see SealedSecrets).
    bool saveSecureJson(const QJsonValue& value, const QString& key);
    // The item's JSON, or none (absent, unopenable, or not JSON; the last is logged). With
    // `cut`, JSON cut short or damaged at some byte is read up to what is whole in it
    // (json::wholePartOf), and *cut tells so.
    std::optional<QJsonValue> loadSecureJson(const QString& key, bool* cut = nullptr);

    QString itemPath(const QString& key);
    QStringList keptAsideFiles() const { return keptAside_; }
    // The user has seen them: they are no longer listed (the files stay).
    void acknowledgeKeptAside();

    // The sealed form, exposed for tests and tools: nonce ‖ ciphertext ‖ tag.
    static std::optional<QByteArray> seal(const QByteArray& key, const QByteArray& plaintext);
    static std::optional<QByteArray> open(const QByteArray& key, const QByteArray& box);

signals:
    void keptAsideFilesChanged();
    void unreadableItemsChanged();
    void keyAvailabilityChanged();
    // The key is in hand again after it was unavailable: items read as unavailable can be
    // loaded now.
    void keyReturned();

private:
    template <class T>
    static QJsonValue encodeValue(const T& record) { return record.toJson(); }
    template <class T>
    static QJsonValue encodeValue(const QList<T>& list) { return json::encodeList(list); }
    template <class T>
    struct Decoder {
        static std::optional<T> decode(const QJsonValue& v, QString* why) { return T::fromJson(v, why); }
    };
    template <class T>
    struct Decoder<QList<T>> {
        static std::optional<QList<T>> decode(const QJsonValue& v, QString* why) {
            return json::decodeList<T>(v, why);
        }
    };
    template <class T>
    static std::optional<T> decodeValue(const QJsonValue& v, QString* why) { return Decoder<T>::decode(v, why); }

    enum class Unreadable { keyUnavailable, damaged };
    void markUnreadable(const QString& key, Unreadable why);
    void clearUnreadable(const QString& key);
    void decodingFailed(const QString& key, const QString& why);
    // The item's file is there but is not a sealed item of this key: it is kept aside and the
    // user told what was in it.
    void itemDamaged(const QString& key, const QString& why);
    std::optional<QByteArray> readItemFile(const QString& key, bool* present);
    bool folderUsable();
    bool validItemKey(const QString& key) const;
    // Moves an existing item file aside when it cannot be opened under the current key or
    // did not decode; false when it had to be kept but could not be moved.
    bool keepUnreadableAside(const QString& key, const QByteArray& encryptionKey);
    // Sealed items of an earlier key: current items and the copies kept aside beside them.
    bool hasSealedItems();
    // Takes a key read or made now: brings back kept-aside items it opens, and refuses it
    // when sealed items exist and it opens none of them (they belong to another key).
    std::optional<QByteArray> adoptKey(QByteArray key);
    // Of the key found and the one left behind in the file store, the one that opens more of
    // the sealed items (and the copies kept aside); the found one when they open as many.
    // Neither is removed from where it is kept.
    QByteArray keyThatOpensTheItems(QByteArray found, QByteArray leftBehind);
    int itemsOpenedBy(const QByteArray& encryptionKey);
    void recoverKeptAside(const QByteArray& encryptionKey);
    bool opensAnItem(const QByteArray& encryptionKey);
    void setKeyUnavailable(bool unavailable);
    void writePending();
    // The key from what the keychain answered: adopted when found; when there is none, one
    // is made (or the legacy file's taken) and stored, unless sealed items exist.
    std::optional<QByteArray> keyFromRead(KeyRead read);
    struct NewKey {
        QByteArray key;
        bool fromLegacyFile = false;
    };
    std::optional<NewKey> makeKey(platform::keychain::Trouble trouble);
    std::optional<QByteArray> keyStored(std::int32_t status, NewKey made, bool inSecretService,
                                        platform::keychain::Trouble trouble);
    // Asks a keychain that may wait, off this thread: a read, or the store of a key made.
    struct Asking;
    void askOffThread(std::optional<NewKey> toStore = std::nullopt);
    void answered();
    // A later question while the key stays out of reach: sooner each time the service shows
    // a change, at growing intervals (bounded) otherwise.
    void scheduleRetry();

    QString secureDir_;
    std::shared_ptr<platform::keychain::Keychain> keychain_;
    std::unique_ptr<appstore::AppFolder> appFolder_;  // where kept-aside items are noted
    bool secureDirPrepared_ = false;

    // The key, in memory that is wiped when it is released; handed out as views of it.
    using KeyBuffer = std::vector<char, kelvor::crypto::WipingAllocator<char>>;
    std::optional<KeyBuffer> cachedEncryptionKey;
    static QByteArray view(const KeyBuffer& key) {
        return QByteArray::fromRawData(key.data(), static_cast<qsizetype>(key.size()));
    }
    std::optional<QByteArray> waitingKey(bool make);
    QString waitingPath(const QString& key);

    std::shared_ptr<platform::keychain::FileKeychain> waitingStore_;
    std::optional<KeyBuffer> waitingKey_;
    QSet<QString> waitingFiles_;  // items whose edits wait in the file store
    bool keyUnavailable_ = false;
    enum class KeyTrouble { none, notRunning, notAnswering, locked, readFailed, missing, notItsKey };
    KeyTrouble keyTrouble_ = KeyTrouble::none;
    std::int32_t keyTroubleStatus_ = 0;
    void noteReadTrouble(const KeyRead& read);
    std::shared_ptr<Asking> asking_;  // the question in flight, if any
    bool askAgain_ = false;           // retryKey while a question was in flight
    std::optional<bool> answeredFromSecretService_;
    bool keyFromFileStore_ = false;  // the key in use is the one left behind in the file store
    std::shared_ptr<void> serviceWatch_;
    QTimer* retryTimer_ = nullptr;
    int retryDelayMs_ = 0;
    std::optional<QString> secureProblem_;  // the secure folder itself cannot be used
    QMap<QString, QByteArray> pending_;     // wiped when written or when the store goes
    bool loggedKeyReadFailure = false;
    QSet<QString> loggedUndecryptable;
    QMap<QString, Unreadable> unreadable_;
    QStringList keptAside_;
    QString keptAsideNote_;  // said with the item kept aside now
};
