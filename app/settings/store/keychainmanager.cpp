#include "settings/store/keychainmanager.hpp"

#include "keychain/systemkeychain.hpp"
#include "settings/log.hpp"
#include "settings/store/files.hpp"
#include "settings/store/jsonfilestore.hpp"

#include <QFileInfo>
#include <QSet>

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include <QDir>
#include <QFile>
#include <QJsonParseError>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace kc = platform::keychain;

namespace {

void wipe(QByteArray& bytes) {
    if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

QString sslError() { return QStringLiteral("the cipher failed"); }

// Sealed items are small lists of records; anything larger is not one of ours.
constexpr qint64 kMaxItemFileSize = 4 * 1024 * 1024;

constexpr std::string_view kKeyService = "TalvanePhone";
constexpr std::string_view kKeyAccount = "encryptionKey";

// While the key stays out of reach, the keychain is asked again after these waits (doubling
// up to the last), and at once when its service shows a change.
constexpr int kFirstRetryMs = 15'000;
constexpr int kLastRetryMs = 5 * 60'000;

// Keychains that may wait are asked on one thread that lives as long as the process: the
// Secret Service's client keeps state bound to the thread that first used it, and a store
// that goes leaves its question there to end on its own.
void onKeychainThread(std::function<void()> job) {
    static QObject* const context = [] {
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("keychain"));
        thread->start();
        auto* object = new QObject;
        object->moveToThread(thread);
        return object;
    }();
    QMetaObject::invokeMethod(context, std::move(job), Qt::QueuedConnection);
}

}  // namespace

// One question to a keychain that may wait, made on the keychain thread. The store does not
// wait for it, at launch or at quit: a store that goes first leaves it to end on its own, and
// its answer is dropped (and wiped).
struct KeychainManager::Asking {
    std::mutex mutex;
    bool abandoned = false;
    std::optional<NewKey> toStore;
    KeyRead read;
    std::int32_t storeStatus = kc::kStatusSuccess;
    kc::Trouble storeTrouble = kc::Trouble::none;
    bool fromSecretService = false;
    ~Asking() {
        if (toStore) wipe(toStore->key);
        wipe(read.key);
        wipe(read.leftBehind);
    }
};

namespace {
std::mutex launchMutex;
KeychainManager* launchInstance = nullptr;
bool launchInstanceOwned = false;
}  // namespace

KeychainManager& KeychainManager::shared() {
    const std::lock_guard lock(launchMutex);
    if (!launchInstance) launchInstance = new KeychainManager();
    return *launchInstance;
}

std::unique_ptr<KeychainManager> KeychainManager::takeShared() {
    const std::lock_guard lock(launchMutex);
    if (!launchInstance) launchInstance = new KeychainManager();
    if (launchInstanceOwned || launchInstance->parent() || launchInstance->thread() != QThread::currentThread())
        return nullptr;
    launchInstanceOwned = true;
    return std::unique_ptr<KeychainManager>(launchInstance);
}

void KeychainManager::protectProcessMemory() {
#ifdef NDEBUG
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
#endif
}

KeychainManager::KeychainManager(QString secureDir, std::shared_ptr<kc::Keychain> keychain, QObject* parent,
                                 std::shared_ptr<kc::FileKeychain> waitingStore)
    : QObject(parent), secureDir_(std::move(secureDir)), keychain_(std::move(keychain)),
      waitingStore_(std::move(waitingStore)) {
    protectProcessMemory();
    if (secureDir_.isEmpty()) secureDir_ = appfiles::applicationFolder() + QStringLiteral("/secure");
    if (!keychain_) keychain_ = kc::SystemKeychain::createDefault();
    // Its own folder: the user's file store hands its items to the Secret Service once that
    // answers, and this key must stay where the store can read it without waiting.
    if (!waitingStore_)
        waitingStore_ = std::make_shared<kc::FileKeychain>(kc::FileKeychain::defaultFolder().string() + "-waiting");
    appFolder_ = std::make_unique<appstore::AppFolder>(QFileInfo(secureDir_).absolutePath());
}

KeychainManager::~KeychainManager() {
    {
        const std::lock_guard lock(launchMutex);
        if (launchInstance == this) {
            launchInstance = nullptr;
            launchInstanceOwned = false;
        }
    }
    if (asking_) {
        const std::lock_guard lock(asking_->mutex);
        asking_->abandoned = true;
    }
    cachedEncryptionKey.reset();  // its storage is wiped as it goes
    waitingKey_.reset();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) wipe(it.value());
}

QString KeychainManager::secureStorageDir() {
    if (!secureDirPrepared_) {
        // Once per launch: the folder's checks, and the leftovers of interrupted saves.
        secureDirPrepared_ = true;
        if (const auto problem = appFolder_->prepare()) {
            tvplog::line(QStringLiteral("[Decrypt] ") + *problem);
        } else if (QFileInfo(secureDir_).isSymLink()) {
            // Followed, the link would have its target closed down and filled with secrets.
            secureProblem_ = QStringLiteral("The folder %1 is a symbolic link; Talvane Phone neither reads nor saves "
                                            "secrets there. Remove the link, then start Talvane Phone again.")
                                 .arg(secureDir_);
            tvplog::line(QStringLiteral("[Decrypt] ") + *secureProblem_);
        } else if (appfiles::ensurePrivateFolder(secureDir_)) {
            appfiles::removeStaleTemporaries(secureDir_);
        }
    } else if (appFolder_->usable() && !secureProblem_) {
        appfiles::ensurePrivateFolder(secureDir_);
    }
    return secureDir_;
}

bool KeychainManager::folderUsable() {
    secureStorageDir();
    return appFolder_->usable() && !secureProblem_;
}

bool KeychainManager::secretsInSecretService() const {
    // A keychain that may wait is not asked here: what its last answer came from, and until
    // it answers, the service it is.
    if (keyFromFileStore_ && cachedEncryptionKey) return false;
    if (keychain_->mayWait()) return answeredFromSecretService_.value_or(true);
    return keychain_->backend() == kc::Backend::secretService;
}

QString KeychainManager::secretsStorageNote() const {
    if (secretsInSecretService()) return QStringLiteral("Passwords are kept in the desktop's secret service.");
    if (keyFromFileStore_ && cachedEncryptionKey)
        return QStringLiteral("The key of your passwords is kept in a file in your home folder, not in the desktop's "
                              "secret service: they are protected only by the permissions of files in your home "
                              "folder, and a copy of that folder opens them.");
    if (!cachedEncryptionKey && keyUnavailable_ && keyTrouble_ == KeyTrouble::notRunning) {
        // Nothing was made in the file store: the stored passwords wait, sealed, for the key.
        if (editsWaitingInFileStore())
            return QStringLiteral("No secret service is running on this desktop: your stored passwords stay locked "
                                  "until one runs. Changes made meanwhile wait in a file protected only by its "
                                  "permissions.");
        return QStringLiteral("No secret service is running on this desktop: your stored passwords stay locked until "
                              "one runs. None of them is kept in files meanwhile.");
    }
    return QStringLiteral("No secret service is available on this desktop: passwords are protected only by the "
                          "permissions of files in your home folder, and a copy of that folder opens them.");
}

std::optional<QByteArray> KeychainManager::readItemFile(const QString& key, bool* present) {
    if (present) *present = false;
    // Nothing is read from a folder that is not ours alone.
    if (!folderUsable()) return std::nullopt;
    const auto read = appfiles::readFile(itemPath(key), kMaxItemFileSize);
    if (present) *present = read.present();
    if (!read.ok()) return std::nullopt;
    return read.bytes;
}

void KeychainManager::markUnreadable(const QString& key, Unreadable why) {
    const auto it = unreadable_.constFind(key);
    if (it != unreadable_.constEnd() && *it == why) return;
    // An item that could not be read for want of the key stays marked so for the launch:
    // what the application holds in memory does not reflect it.
    if (it != unreadable_.constEnd() && *it == Unreadable::keyUnavailable) return;
    unreadable_.insert(key, why);
    emit unreadableItemsChanged();
}

void KeychainManager::clearUnreadable(const QString& key) {
    if (unreadable_.remove(key) > 0) emit unreadableItemsChanged();
}

QString KeychainManager::itemPath(const QString& key) { return secureStorageDir() + u'/' + key + QStringLiteral(".enc"); }

bool KeychainManager::validItemKey(const QString& key) const {
    return !key.isEmpty() && !key.contains(u'/') && !key.startsWith(u'.');
}

KeychainManager::KeyRead KeychainManager::keychainReadKey() { return readKey(*keychain_); }

KeychainManager::KeyRead KeychainManager::readKey(const kc::Keychain& keychain) {
    auto result = keychain.copyMatching(kKeyService, kKeyAccount);
    KeyRead read;
    read.status = result.status;
    read.trouble = keychain.trouble();
    if (result.status == kc::kStatusSuccess) {
        if (result.value.size() == static_cast<size_t>(kKeySize)) {
            read.outcome = KeyRead::Outcome::found;
            read.key = QByteArray(reinterpret_cast<const char*>(result.value.data()), kKeySize);
        } else {
            read.outcome = KeyRead::Outcome::failure;
            read.status = kc::kStatusDecode;
        }
        if (!result.value.empty()) OPENSSL_cleanse(result.value.data(), result.value.size());
    } else if (result.status == kc::kStatusItemNotFound) {
        read.outcome = KeyRead::Outcome::notFound;
    } else {
        read.outcome = KeyRead::Outcome::failure;
    }
    if (read.outcome == KeyRead::Outcome::found) {
        auto other = keychain.copyLeftBehind(kKeyService, kKeyAccount);
        if (other.status == kc::kStatusSuccess && other.value.size() == static_cast<size_t>(kKeySize)) {
            QByteArray key(reinterpret_cast<const char*>(other.value.data()), kKeySize);
            if (key != read.key) read.leftBehind = std::move(key);
            else wipe(key);
        }
        if (!other.value.empty()) OPENSSL_cleanse(other.value.data(), other.value.size());
    }
    return read;
}

std::int32_t KeychainManager::keychainStoreKey(const QByteArray& key) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.constData());
    return keychain_->add(kKeyService, kKeyAccount, std::span<const std::uint8_t>(bytes, static_cast<size_t>(key.size())));
}

bool KeychainManager::hasEncryptedData() {
    const QDir dir(secureStorageDir());
    const auto names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names)
        if (name.endsWith(QStringLiteral(".enc"))) return true;
    return false;
}

std::optional<QByteArray> KeychainManager::getEncryptionKey() {
    if (cachedEncryptionKey) return view(*cachedEncryptionKey);
    // A key that could not be had is not asked for again in this launch: a keychain that
    // does not answer would make every load and save wait again.
    if (keyUnavailable_) return std::nullopt;
    if (keychain_->mayWait()) {
        // Never waited on here: the answer comes back to this thread, and until then the key
        // is unavailable (loads mark their items, new items wait in pendingItems).
        askOffThread();
        return std::nullopt;
    }
    return keyFromRead(keychainReadKey());
}

std::optional<QByteArray> KeychainManager::keyFromRead(KeyRead read) {
    if (read.outcome == KeyRead::Outcome::found) {
        loggedKeyReadFailure = false;
        QByteArray key = std::move(read.key);  // one copy of the bytes, wiped once adopted
        read.key = QByteArray();
        if (!read.leftBehind.isEmpty()) {
            QByteArray other = std::move(read.leftBehind);
            read.leftBehind = QByteArray();
            key = keyThatOpensTheItems(std::move(key), std::move(other));
        }
        return adoptKey(std::move(key));
    }
    if (read.outcome == KeyRead::Outcome::failure) {
        noteReadTrouble(read);
        if (!loggedKeyReadFailure) {
            loggedKeyReadFailure = true;
            tvplog::line(QStringLiteral("[Key] Keychain read failed (status %1) — encrypted storage unavailable until it can be read")
                             .arg(read.status));
            switch (keyTrouble_) {
            case KeyTrouble::notRunning:
                tvplog::line(QStringLiteral("[Key] No Secret Service is running in this session (the bus could not start "
                                            "one) — the key is asked for again once one runs"));
                break;
            case KeyTrouble::notAnswering:
                tvplog::line(QStringLiteral("[Key] The Secret Service is running but did not answer in time — the key is "
                                            "asked for again later"));
                break;
            case KeyTrouble::locked:
                tvplog::line(QStringLiteral("[Key] The keyring that holds the key is locked, or refused to give it — the "
                                            "key is asked for again once it is unlocked"));
                break;
            default: break;
            }
        }
        setKeyUnavailable(true);
        return std::nullopt;
    }
    auto made = makeKey(read.trouble);
    if (!made) return std::nullopt;
    if (keychain_->mayWait()) {
        askOffThread(std::move(made));
        return std::nullopt;
    }
    const std::int32_t status = keychainStoreKey(made->key);
    return keyStored(status, std::move(*made), keychain_->backend() == kc::Backend::secretService, keychain_->trouble());
}

void KeychainManager::noteReadTrouble(const KeyRead& read) {
    keyTroubleStatus_ = read.status;
    switch (read.trouble) {
    case kc::Trouble::notRunning: keyTrouble_ = KeyTrouble::notRunning; break;
    case kc::Trouble::notAnswering: keyTrouble_ = KeyTrouble::notAnswering; break;
    case kc::Trouble::locked: keyTrouble_ = KeyTrouble::locked; break;
    case kc::Trouble::none: keyTrouble_ = KeyTrouble::readFailed; break;
    }
}

QString KeychainManager::keyTroubleReason() const {
    switch (keyTrouble_) {
    case KeyTrouble::notRunning: return QStringLiteral("the desktop's secret service (the keyring) is not running");
    case KeyTrouble::notAnswering: return QStringLiteral("the desktop's secret service is running but does not answer");
    case KeyTrouble::locked: return QStringLiteral("the keyring that holds the key is locked");
    case KeyTrouble::readFailed:
        return QStringLiteral("the keyring could not be read (status %1)").arg(keyTroubleStatus_);
    case KeyTrouble::missing:
        return QStringLiteral("the key is not in the keyring (another keyring may hold it, or it was removed)");
    case KeyTrouble::notItsKey:
        return QStringLiteral("the key in the keyring is not the one the stored items were sealed with");
    case KeyTrouble::none: break;
    }
    return QStringLiteral("the keyring that holds the key cannot be reached");
}

QString KeychainManager::keyTroubleRemedy() const {
    switch (keyTrouble_) {
    case KeyTrouble::notRunning: return QStringLiteral("Start the secret service (GNOME Keyring or KWallet)");
    case KeyTrouble::notAnswering: return QStringLiteral("Restart the secret service");
    case KeyTrouble::locked: return QStringLiteral("Unlock the keyring");
    case KeyTrouble::readFailed: return QStringLiteral("Unlock or repair the keyring");
    case KeyTrouble::missing:
    case KeyTrouble::notItsKey: return QStringLiteral("If another keyring holds the key, unlock that one");
    case KeyTrouble::none: break;
    }
    return QStringLiteral("Unlock the keyring or start the secret service");
}

std::optional<KeychainManager::NewKey> KeychainManager::makeKey(kc::Trouble trouble) {
    // No key in the keychain: take the legacy key file's bytes, or make a new key.
    const QString legacyPath = secureStorageDir() + QStringLiteral("/.enckey");
    NewKey made;
    auto legacyRead = appfiles::readFile(legacyPath, kKeySize);
    std::optional<QByteArray> legacy;
    if (legacyRead.ok()) legacy = std::move(legacyRead.bytes);
    if (legacy && legacy->size() == kKeySize) {
        tvplog::line(QStringLiteral("[Key] Migrating legacy file key into the Keychain"));
        made.key = *legacy;
        made.fromLegacyFile = true;
        wipe(*legacy);
        return made;
    }
    if (legacy) wipe(*legacy);
    if (hasSealedItems()) {
        // Their key is somewhere this launch cannot reach (no Secret Service, another
        // keyring) or gone. A second key would leave them sealed under one that is never
        // asked for again: nothing is made, and the items stay as they are. Only the file
        // store answered when no Secret Service runs: the key is most likely in that one.
        if (trouble == kc::Trouble::notRunning) {
            keyTrouble_ = KeyTrouble::notRunning;
            tvplog::line(QStringLiteral("[Key] No Secret Service is running in this session, so the key of the encrypted "
                                        "items cannot be read — they are kept as they are; secure saves wait for their key"));
        } else {
            keyTrouble_ = KeyTrouble::missing;
            tvplog::line(QStringLiteral("[Key] Encrypted items exist but their key is not in the Keychain — they are kept as they are; secure saves wait for their key"));
        }
        setKeyUnavailable(true);
        return std::nullopt;
    }
    // Where it went is told once it is stored (keyStored).
    made.key.resize(kKeySize);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(made.key.data()), kKeySize) != 1) {
        wipe(made.key);
        return std::nullopt;
    }
    return made;
}

std::optional<QByteArray> KeychainManager::keyStored(std::int32_t status, NewKey made, bool inSecretService,
                                                    kc::Trouble trouble) {
    if (status == kc::kStatusSuccess) {
        if (made.fromLegacyFile) {
            appfiles::removeFile(secureStorageDir() + QStringLiteral("/.enckey"));
        } else if (inSecretService) {
            tvplog::line(QStringLiteral("[Key] Generated new random encryption key (stored in Keychain)"));
        } else {
            tvplog::line(QStringLiteral("[Key] Generated new random encryption key (stored in the file store, "
                                        "protected only by file permissions: no Secret Service could be reached)"));
        }
        answeredFromSecretService_ = inSecretService;
        return adoptKey(std::move(made.key));
    }
    if (status == kc::kStatusDuplicateItem) {
        tvplog::line(QStringLiteral("[Key] Keychain already holds a key — not replacing it"));
    } else {
        // The key is never written beside the sealed items; without the keychain there is
        // no encrypted storage, and the next operation tries again.
        noteReadTrouble({KeyRead::Outcome::failure, status, {}, trouble});
        tvplog::line(QStringLiteral("[Key] Keychain could not store the key (status %1) — encrypted storage unavailable")
                         .arg(status));
    }
    wipe(made.key);
    return std::nullopt;
}

void KeychainManager::askOffThread(std::optional<NewKey> toStore) {
    if (asking_) {
        if (toStore) wipe(toStore->key);
        return;
    }
    auto asking = std::make_shared<Asking>();
    asking->toStore = std::move(toStore);
    asking_ = asking;
    const bool retry = std::exchange(askAgain_, false);
    keyUnavailable_ = true;
    emit keyAvailabilityChanged();
    onKeychainThread([asking, keychain = keychain_, retry, receiver = this] {
        if (retry) keychain->retry();
        if (asking->toStore) {
            const QByteArray& key = asking->toStore->key;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.constData());
            asking->storeStatus = keychain->add(kKeyService, kKeyAccount, std::span(bytes, static_cast<size_t>(key.size())));
            asking->storeTrouble = keychain->trouble();
        } else {
            asking->read = readKey(*keychain);
        }
        asking->fromSecretService = keychain->backend() == kc::Backend::secretService;
        const std::lock_guard lock(asking->mutex);
        // Posted while the store is alive; a store deleted later drops what was posted to it.
        if (!asking->abandoned) QMetaObject::invokeMethod(receiver, [receiver] { receiver->answered(); }, Qt::QueuedConnection);
    });
}

void KeychainManager::answered() {
    const auto asking = std::exchange(asking_, nullptr);
    if (!asking) return;
    answeredFromSecretService_ = asking->fromSecretService;
    // The key stays unavailable until it is adopted (which then tells of its return).
    std::optional<QByteArray> key;
    if (asking->toStore) {
        NewKey made = std::move(*asking->toStore);
        asking->toStore.reset();
        key = keyStored(asking->storeStatus, std::move(made), asking->fromSecretService, asking->storeTrouble);
    } else {
        KeyRead read = std::move(asking->read);
        asking->read = {};
        key = keyFromRead(std::move(read));  // none found: a key made is stored by the next question
    }
    if (key) {
        askAgain_ = false;
        retryDelayMs_ = 0;
        if (retryTimer_) retryTimer_->stop();
    } else if (!asking_) {
        setKeyUnavailable(true);
        if (askAgain_) askOffThread();
        else scheduleRetry();
    }
    emit keyAvailabilityChanged();
}

void KeychainManager::scheduleRetry() {
    if (!keychain_->mayWait()) return;
    if (!serviceWatch_) {
        serviceWatch_ = keychain_->watch([this] {
            if (cachedEncryptionKey) return;
            // Logged once per question: a burst of changes asks (and logs) once more at most.
            if (!asking_) tvplog::line(QStringLiteral("[Key] The keychain's service changed — asking it for the key again"));
            retryKey();
        });
    }
    if (!retryTimer_) {
        retryTimer_ = new QTimer(this);
        retryTimer_->setSingleShot(true);
        connect(retryTimer_, &QTimer::timeout, this, [this] { retryKey(); });
    }
    retryDelayMs_ = retryDelayMs_ == 0 ? kFirstRetryMs : std::min(retryDelayMs_ * 2, kLastRetryMs);
    retryTimer_->start(retryDelayMs_);
}

bool KeychainManager::hasSealedItems() {
    const QDir dir(secureStorageDir());
    const auto names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (name.endsWith(QStringLiteral(".enc"))) return true;
        // A copy kept aside by an earlier version may be the only one left of an item.
        if (name.contains(QStringLiteral(".enc.unreadable-")) && QFileInfo(dir.filePath(name)).size() >= kNonceSize + kTagSize)
            return true;
    }
    return false;
}

bool KeychainManager::opensAnItem(const QByteArray& encryptionKey) {
    const QDir dir(secureStorageDir());
    int sealed = 0;
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!name.endsWith(QStringLiteral(".enc"))) continue;
        const auto read = appfiles::readFile(dir.filePath(name), kMaxItemFileSize);
        // Only a whole sealed box tells keys apart; a short or unreadable file is damage.
        if (!read.ok() || read.bytes.size() < kNonceSize + kTagSize) continue;
        ++sealed;
        if (auto plain = open(encryptionKey, read.bytes)) {
            wipe(*plain);
            return true;
        }
    }
    // One item that fails is taken for damage; several that all fail were sealed under
    // another key (damage does not strike them all at once).
    return sealed < 2;
}

namespace {
// The end of the name of a copy kept aside after it was read in part.
constexpr char kReadInPart[] = ".read-in-part";
}  // namespace

void KeychainManager::recoverKeptAside(const QByteArray& encryptionKey) {
    const QDir dir(secureStorageDir());
    QStringList names = dir.entryList({QStringLiteral("*.enc.unreadable-*")}, QDir::Files | QDir::Hidden | QDir::System,
                                      QDir::Name | QDir::Reversed);  // the newest copy of an item first
    QSet<QString> done;
    for (const QString& name : names) {
        const QString key = name.left(name.indexOf(QStringLiteral(".enc.unreadable-")));
        // A copy kept aside after it was read in part: what could be read of it is the item now.
        if (!validItemKey(key) || done.contains(key) || name.endsWith(QLatin1String(kReadInPart))) continue;
        const auto aside = appfiles::readFile(dir.filePath(name), kMaxItemFileSize);
        if (!aside.ok()) continue;
        auto asidePlain = open(encryptionKey, aside.bytes);
        if (!asidePlain) continue;
        // A copy that opens with this key but holds no JSON was kept aside for what it holds,
        // not for want of its key: no key makes it readable, and put back it would only be
        // found damaged and kept aside again at the next read.
        const QJsonDocument asideDoc = QJsonDocument::fromJson(*asidePlain);
        if (!asideDoc.isObject() && !asideDoc.isArray()) {
            wipe(*asidePlain);
            continue;
        }
        // The current item stays when it opens and holds something: what was kept aside is
        // older. An item missing, sealed under another key, or left empty in its place by a
        // launch without the key gives way to the copy.
        bool present = false;
        auto current = readItemFile(key, &present);
        bool replace = !present || !current;
        if (!replace) {
            auto plain = open(encryptionKey, *current);
            const QByteArray trimmed = plain ? plain->trimmed() : QByteArray();
            replace = !plain || trimmed == "[]" || trimmed == "{}";
            if (plain) wipe(*plain);
        }
        const bool emptyCopy = asidePlain->trimmed() == "[]" || asidePlain->trimmed() == "{}";
        wipe(*asidePlain);
        if (!replace || emptyCopy) continue;
        const QString path = itemPath(key);
        if (present) {
            const auto moved = appfiles::keepAside(path);
            if (!moved) continue;
            keptAside_.push_back(*moved);
            appFolder_->recordKeptAside(*moved);
        }
        if (::rename(QFile::encodeName(dir.filePath(name)).constData(), QFile::encodeName(path).constData()) != 0) continue;
        done.insert(key);
        keptAside_.removeAll(dir.filePath(name));
        appFolder_->forgetKeptAside(dir.filePath(name));
        tvplog::line(QStringLiteral("[Decrypt] Recovered ") + key + QStringLiteral(" from ") + dir.filePath(name));
        clearUnreadable(key);
        emit keptAsideFilesChanged();
    }
}

int KeychainManager::itemsOpenedBy(const QByteArray& encryptionKey) {
    const QDir dir(secureStorageDir());
    int opened = 0;
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!name.endsWith(QStringLiteral(".enc")) && !name.contains(QStringLiteral(".enc.unreadable-"))) continue;
        const auto read = appfiles::readFile(dir.filePath(name), kMaxItemFileSize);
        if (!read.ok()) continue;
        if (auto plain = open(encryptionKey, read.bytes)) {
            wipe(*plain);
            ++opened;
        }
    }
    return opened;
}

QByteArray KeychainManager::keyThatOpensTheItems(QByteArray found, QByteArray leftBehind) {
    // Two keys arise when a launch without the Secret Service made one in the file store while
    // the keyring already held one that sealed nothing yet: the items sealed meanwhile open only
    // with the file store's. That one is used, and both stay where they are: neither is
    // dropped while something may still open with it.
    const int byFound = itemsOpenedBy(found);
    const int byLeftBehind = itemsOpenedBy(leftBehind);
    if (byLeftBehind > byFound) {
        tvplog::line(QStringLiteral("[Key] The Keychain and the file store hold different keys; the file store's opens the "
                                    "encrypted items (%1 against %2) — using it, and keeping both")
                         .arg(byLeftBehind)
                         .arg(byFound));
        keyFromFileStore_ = true;
        wipe(found);
        return leftBehind;
    }
    if (byFound == 0 && byLeftBehind == 0 && hasSealedItems())
        tvplog::line(QStringLiteral("[Key] The Keychain and the file store hold different keys and neither opens the "
                                    "encrypted items — both are kept"));
    keyFromFileStore_ = false;
    wipe(leftBehind);
    return found;
}

std::optional<QByteArray> KeychainManager::adoptKey(QByteArray key) {
    recoverKeptAside(key);
    if (!opensAnItem(key)) {
        // Every sealed item fails to open: they were sealed under another key (one kept by a
        // Secret Service this launch cannot reach), not damaged all at once.
        tvplog::line(QStringLiteral("[Key] The key in the Keychain opens none of the encrypted items — they are kept as they are; secure saves wait for their key"));
        keyTrouble_ = KeyTrouble::notItsKey;
        wipe(key);
        setKeyUnavailable(true);
        return std::nullopt;
    }
    cachedEncryptionKey.emplace(key.constData(), key.constData() + key.size());
    wipe(key);
    keyTrouble_ = KeyTrouble::none;
    if (keyUnavailable_ || !pending_.isEmpty()) {
        setKeyUnavailable(false);
        writePending();
        emit keyReturned();
    }
    return view(*cachedEncryptionKey);
}

void KeychainManager::setKeyUnavailable(bool unavailable) {
    if (keyUnavailable_ == unavailable) return;
    keyUnavailable_ = unavailable;
    emit keyAvailabilityChanged();
}

bool KeychainManager::retryKey() {
    if (cachedEncryptionKey) return true;
    if (keychain_->mayWait()) {
        // Asked off-thread; a question still in flight is followed by a fresh one.
        askAgain_ = true;
        if (!asking_) {
            loggedKeyReadFailure = false;
            askOffThread();
        }
        return false;
    }
    keychain_->retry();
    keyUnavailable_ = false;
    loggedKeyReadFailure = false;
    const bool hadPending = !pending_.isEmpty();
    const auto key = getEncryptionKey();
    if (!key) {
        keyUnavailable_ = true;
        emit keyAvailabilityChanged();
        return false;
    }
    // adoptKey told of the return only when it saw the key missing; it was cleared above.
    if (!hadPending) emit keyReturned();
    emit keyAvailabilityChanged();
    return true;
}

void KeychainManager::writePending() {
    auto pending = std::exchange(pending_, {});
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (appfiles::exists(itemPath(it.key()))) {
            // Written meanwhile by another instance: that one is not replaced by ours.
            tvplog::line(QStringLiteral("[Key] The waiting save of ") + it.key() +
                         QStringLiteral(" is dropped: the item was stored meanwhile"));
        } else if (encryptAndSave(it.value(), it.key())) {
            tvplog::line(QStringLiteral("[Key] Saved the waiting item ") + it.key());
        }
        wipe(it.value());
    }
}

QString KeychainManager::saveRefusal(const QString& key) const {
    if (pending_.contains(key) && asking_)
        return QStringLiteral("The encryption key is still being read from the keychain: the change is kept and "
                              "saved as soon as the key arrives.");
    if (pending_.contains(key))
        return QStringLiteral("The encryption key is not available (%1): the change is kept and saved as soon as the "
                              "key is back.")
            .arg(keyTroubleReason());
    if (keyUnavailable_)
        return QStringLiteral("The encryption key is not available (%1): the stored data is kept unchanged and the "
                              "change cannot be saved until the key is back.")
            .arg(keyTroubleReason());
    if (secureProblem_) return *secureProblem_;
    return {};
}

std::optional<QByteArray> KeychainManager::seal(const QByteArray& key, const QByteArray& plaintext) {
    if (key.size() != kKeySize) return std::nullopt;
    QByteArray box(kNonceSize + plaintext.size() + kTagSize, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(box.data());
    if (RAND_bytes(out, kNonceSize) != 1) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return std::nullopt;
    int len = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), out) == 1;
    int written = 0;
    if (ok && !plaintext.isEmpty()) {
        ok = EVP_EncryptUpdate(ctx, out + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plaintext.constData()),
                               static_cast<int>(plaintext.size())) == 1;
        written = len;
    }
    ok = ok && EVP_EncryptFinal_ex(ctx, out + kNonceSize + written, &len) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + kNonceSize + plaintext.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return box;
}

std::optional<QByteArray> KeychainManager::open(const QByteArray& key, const QByteArray& box) {
    if (key.size() != kKeySize || box.size() < kNonceSize + kTagSize) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(box.constData());
    const int cipherLen = static_cast<int>(box.size()) - kNonceSize - kTagSize;
    QByteArray plain(cipherLen, Qt::Uninitialized);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return std::nullopt;
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), in) == 1;
    int written = 0;
    if (ok && cipherLen > 0) {
        ok = EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, in + kNonceSize, cipherLen) == 1;
        written = len;
    }
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                                   const_cast<unsigned char*>(in + kNonceSize + cipherLen)) == 1;
    unsigned char tail[16];
    ok = ok && EVP_DecryptFinal_ex(ctx, tail, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        // Never hand back bytes that failed authentication.
        wipe(plain);
        return std::nullopt;
    }
    plain.resize(written);
    return plain;
}

bool KeychainManager::keepUnreadableAside(const QString& key, const QByteArray& encryptionKey) {
    const QString path = itemPath(key);
    bool present = false;
    auto existing = readItemFile(key, &present);
    if (!present) return true;
    bool unreadable = unreadable_.contains(key) || !existing;
    if (!unreadable) {
        auto plain = open(encryptionKey, *existing);
        unreadable = !plain;
        if (plain) wipe(*plain);
    }
    if (!unreadable) return true;
    const auto aside = appfiles::keepAside(path);
    if (!aside) {
        tvplog::line(QStringLiteral("[Decrypt] Cannot move the unreadable item ") + key +
                     QStringLiteral(" aside — not replacing it"));
        return false;
    }
    tvplog::line(QStringLiteral("[Decrypt] Kept the unreadable item ") + key + QStringLiteral(" aside as ") + *aside);
    clearUnreadable(key);
    keptAside_.push_back(*aside);
    // A note is written only for an item found damaged: none of it could be read.
    appFolder_->recordKeptAside(*aside, keptAsideNote_, !keptAsideNote_.isEmpty());
    emit keptAsideFilesChanged();
    return true;
}

bool KeychainManager::encryptAndSave(const QByteArray& data, const QString& key) {
    if (!folderUsable()) {
        tvplog::line(QStringLiteral("Encryption/save failed for ") + key + QStringLiteral(": ") +
                     appFolder_->problem().value_or(secureProblem_.value_or(QString())));
        return false;
    }
    if (!validItemKey(key)) {
        tvplog::line(QStringLiteral("Encryption/save failed for ") + key + QStringLiteral(": not a valid item key"));
        return false;
    }
    const auto encryptionKey = getEncryptionKey();
    if (!encryptionKey) {
        tvplog::line(QStringLiteral("Encryption/save skipped for ") + key + QStringLiteral(": no usable encryption key"));
        if (keyUnavailable_ && !appfiles::exists(itemPath(key))) {
            // Nothing stored is replaced by it: it waits for the key, in wiping memory.
            if (auto it = pending_.find(key); it != pending_.end()) wipe(it.value());
            pending_.insert(key, QByteArray(data.constData(), data.size()));
            emit keyAvailabilityChanged();
        }
        return false;
    }
    const auto box = seal(*encryptionKey, data);
    if (!box) {
        tvplog::line(QStringLiteral("Encryption/save failed for ") + key + QStringLiteral(": ") + sslError());
        return false;
    }
    QString error;
    if (!appfiles::ensurePrivateFolder(secureDir_, &error)) {
        tvplog::line(QStringLiteral("Encryption/save failed for ") + key + QStringLiteral(": ") + error);
        return false;
    }
    if (unreadable_.value(key, Unreadable::damaged) == Unreadable::keyUnavailable) {
        // It was not read at load time, so whatever replaces it now was made without it.
        tvplog::line(QStringLiteral("Encryption/save failed for ") + key +
                     QStringLiteral(": the stored item could not be read when it was loaded; it is kept unchanged until it is read again"));
        return false;
    }
    if (!keepUnreadableAside(key, *encryptionKey)) {
        tvplog::line(QStringLiteral("Encryption/save failed for ") + key +
                     QStringLiteral(": the unreadable earlier item could not be kept aside"));
        return false;
    }
    if (const auto writeError = appfiles::writeAtomically(itemPath(key), *box)) {
        tvplog::line(QStringLiteral("Encryption/save failed for ") + key + QStringLiteral(": ") + *writeError);
        return false;
    }
    return true;
}

std::optional<QByteArray> KeychainManager::decryptData(const QString& key) {
    if (!validItemKey(key)) return std::nullopt;
    bool present = false;
    auto box = readItemFile(key, &present);
    if (!box) {
        if (present) itemDamaged(key, QStringLiteral("it is not a file Talvane Phone can read"));
        return std::nullopt;
    }
    const bool keyInHand = cachedEncryptionKey.has_value();
    const auto encryptionKey = getEncryptionKey();
    if (!encryptionKey) {
        // The item is there but cannot be opened now; whatever the caller does next must
        // not cost it (an empty value in memory is not the stored one).
        markUnreadable(key, Unreadable::keyUnavailable);
        return std::nullopt;
    }
    // Taking the key may have brought back a copy kept aside in the item's place.
    if (!keyInHand) {
        box = readItemFile(key, &present);
        if (!box) return std::nullopt;
    }
    auto plain = open(*encryptionKey, *box);
    if (!plain) {
        itemDamaged(key, QStringLiteral("it does not open with the key in the keyring"));
        return std::nullopt;
    }
    // Read now, after the key came back: what the caller holds from here on is the item.
    if (unreadable_.value(key, Unreadable::damaged) == Unreadable::keyUnavailable) clearUnreadable(key);
    return plain;
}

bool KeychainManager::deleteData(const QString& key) {
    if (!validItemKey(key)) return true;
    if (!folderUsable()) return false;
    const QString path = itemPath(key);
    if (!appfiles::exists(path)) return true;
    // An item that cannot be read is not thrown away with a routine removal (the AMI login
    // is removed on every save while it is empty): one found damaged is kept aside, one that
    // could not be read for want of the key stays where it is.
    if (unreadable_.value(key, Unreadable::damaged) == Unreadable::keyUnavailable) return false;
    const auto encryptionKey = getEncryptionKey();
    if (!encryptionKey) {
        markUnreadable(key, Unreadable::keyUnavailable);
        return false;
    }
    if (!keepUnreadableAside(key, *encryptionKey)) return false;
    if (appfiles::exists(path)) appfiles::removeFile(path);
    clearUnreadable(key);
    return true;
}

void KeychainManager::acknowledgeKeptAside() {
    if (keptAside_.isEmpty()) return;
    keptAside_.clear();
    emit keptAsideFilesChanged();
}

bool KeychainManager::discardUnreadableItem(const QString& key) {
    if (!validItemKey(key) || !unreadable_.contains(key)) return false;
    if (!appfiles::removeFile(itemPath(key))) return false;
    tvplog::line(QStringLiteral("[Decrypt] Removed the unreadable item ") + key + QStringLiteral(" at the user's request"));
    clearUnreadable(key);
    // With nothing sealed left, a key may be made again.
    if (!cachedEncryptionKey && keyUnavailable_ && !hasSealedItems()) setKeyUnavailable(false);
    return true;
}

bool KeychainManager::saveSecureJson(const QJsonValue& value, const QString& key) {
    QByteArray bytes;
    if (value.isObject()) bytes = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray()) bytes = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else {
        tvplog::line(QStringLiteral("Encoding failed for ") + key + QStringLiteral(": not a JSON object or array"));
        return false;
    }
    if (const auto* sealed = secrets::SealedSecrets::current()) {
        QByteArray withSecrets = sealed->putSecrets(bytes);
        wipe(bytes);
        bytes = std::move(withSecrets);
    }
    const bool ok = encryptAndSave(bytes, key);
    wipe(bytes);
    if (ok) clearUnreadable(key);
    return ok;
}

std::optional<QJsonValue> KeychainManager::loadSecureJson(const QString& key, bool* cut) {
    auto plain = decryptData(key);
    if (!plain) return std::nullopt;
    if (auto* sealed = secrets::SealedSecrets::current()) {
        QByteArray withStandIns = sealed->takeSecrets(*plain);
        wipe(*plain);
        *plain = std::move(withStandIns);
    }
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(*plain, &error);
    if (doc.isNull() && cut) {
        doc = json::wholePartOf(*plain, plain->size());
        if (doc.isNull()) doc = json::wholePartOf(*plain, std::clamp<qsizetype>(error.offset, 0, plain->size()));
        *cut = !doc.isNull();
    }
    wipe(*plain);
    if (doc.isNull()) {
        decodingFailed(key, error.errorString());
        return std::nullopt;
    }
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

void KeychainManager::decodingFailed(const QString& key, const QString& why) {
    tvplog::line(QStringLiteral("Decoding failed for ") + key + QStringLiteral(": ") + why);
    itemDamaged(key, QStringLiteral("what it holds is not what Talvane Phone stores there"));
}

namespace {
// What an item holds, as the user knows it.
QString itemContent(const QString& key) {
    if (key == QLatin1String("accounts")) return QStringLiteral("The SIP accounts");
    if (key == QLatin1String("integrations")) return QStringLiteral("The CRM integrations");
    if (key == QLatin1String("amiCredentials")) return QStringLiteral("The AMI login");
    if (key == QLatin1String("mesvaniSettings")) return QStringLiteral("The SMS gateway settings");
    if (key == QLatin1String("tvp_provisioning_session")) return QStringLiteral("The provisioning connection");
    return QStringLiteral("What Talvane Phone kept as ") + key;
}
}  // namespace

bool KeychainManager::keepReadInPartAside(const QString& key, const QString& lost) {
    if (!folderUsable() || !validItemKey(key)) return false;
    const QString path = itemPath(key);
    if (!appfiles::exists(path)) return true;
    auto aside = appfiles::keepAside(path);
    // Its name says so too, for the launches after the user has seen it.
    if (aside && ::rename(QFile::encodeName(*aside).constData(),
                          QFile::encodeName(*aside + QLatin1String(kReadInPart)).constData()) == 0)
        *aside += QLatin1String(kReadInPart);
    if (!aside) {
        tvplog::line(QStringLiteral("[Decrypt] Cannot move the item ") + key +
                     QStringLiteral(" read only in part aside — not replacing it"));
        // A later save tries again before it writes (keepUnreadableAside), and writes nothing
        // while the item stays in place.
        markUnreadable(key, Unreadable::damaged);
        return false;
    }
    tvplog::line(QStringLiteral("[Decrypt] Kept the item ") + key + QStringLiteral(", read only in part, aside as ") + *aside);
    keptAside_.push_back(*aside);
    appFolder_->recordKeptAside(*aside, lost, false);
    emit keptAsideFilesChanged();
    return true;
}

void KeychainManager::itemDamaged(const QString& key, const QString& why) {
    // With the key in hand (or whatever the key): the item itself is damaged, whatever an
    // earlier read without the key marked it.
    const bool wasKeyUnavailable = waitsForKey(key);
    unreadable_.insert(key, Unreadable::damaged);
    if (!loggedUndecryptable.contains(key)) {
        loggedUndecryptable.insert(key);
        tvplog::line(QStringLiteral(" [Decrypt] Cannot decrypt ") + key + QStringLiteral(", keeping the file aside"));
    }
    // It goes aside now, unchanged, so that the user is told at once and no save replaces it;
    // a key that opens it later brings it back (recoverKeptAside).
    const QString file = QFileInfo(itemPath(key)).fileName();
    keptAsideNote_ = itemContent(key) + QStringLiteral(" could not be read: ") + file + QStringLiteral(" is damaged (") +
                     why + QStringLiteral(").");
    keepUnreadableAside(key, QByteArray());
    keptAsideNote_.clear();
    if (wasKeyUnavailable || unreadable_.contains(key)) emit unreadableItemsChanged();
}

// ---------------------------------------------------------------- edits waiting for the key

namespace {
constexpr std::string_view kWaitingAccount = "waitingEditsKey";
}  // namespace

QString KeychainManager::waitingPath(const QString& key) {
    return secureStorageDir() + u'/' + key + QStringLiteral(".waiting");
}

std::optional<QByteArray> KeychainManager::waitingKey(bool make) {
    if (waitingKey_) return view(*waitingKey_);
    auto read = waitingStore_->copyMatching(kKeyService, kWaitingAccount);
    if (read.status == kc::kStatusSuccess && read.value.size() == static_cast<size_t>(kKeySize)) {
        waitingKey_.emplace(read.value.begin(), read.value.end());
        OPENSSL_cleanse(read.value.data(), read.value.size());
        return view(*waitingKey_);
    }
    if (!read.value.empty()) OPENSSL_cleanse(read.value.data(), read.value.size());
    if (!make || read.status != kc::kStatusItemNotFound) return std::nullopt;
    KeyBuffer fresh(kKeySize);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeySize) != 1) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(fresh.data());
    if (waitingStore_->add(kKeyService, kWaitingAccount, std::span(bytes, fresh.size())) != kc::kStatusSuccess)
        return std::nullopt;
    waitingKey_ = std::move(fresh);
    return view(*waitingKey_);
}

bool KeychainManager::saveWaitingJson(const QJsonValue& value, const QString& key) {
    if (!validItemKey(key) || !folderUsable() || !(value.isArray() || value.isObject())) return false;
    const auto sealingKey = waitingKey(true);
    if (!sealingKey) {
        tvplog::line(QStringLiteral("[Key] The edits to ") + key +
                     QStringLiteral(" cannot be kept in the file store either — they are kept only until the app quits"));
        return false;
    }
    QByteArray bytes = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                       : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (const auto* sealed = secrets::SealedSecrets::current()) {
        QByteArray withSecrets = sealed->putSecrets(bytes);
        wipe(bytes);
        bytes = std::move(withSecrets);
    }
    const auto box = seal(*sealingKey, bytes);
    wipe(bytes);
    const QString path = waitingPath(key);
    const auto error = box ? appfiles::writeAtomically(path, *box) : std::optional<QString>(sslError());
    if (error) {
        tvplog::line(QStringLiteral("[Key] The edits to ") + key + QStringLiteral(" could not be kept in ") + path +
                     QStringLiteral(": ") + *error);
        return false;
    }
    if (!waitingFiles_.contains(key)) {
        tvplog::line(QStringLiteral("[Key] Edits to ") + key +
                     QStringLiteral(" wait for the encryption key in the file store, protected only by file permissions: ") + path);
        waitingFiles_.insert(key);
        emit keyAvailabilityChanged();
    }
    return true;
}

std::optional<QJsonValue> KeychainManager::loadWaitingJson(const QString& key) {
    if (!validItemKey(key) || !folderUsable()) return std::nullopt;
    const QString path = waitingPath(key);
    const auto read = appfiles::readFile(path, kMaxItemFileSize);
    if (!read.present()) return std::nullopt;
    if (!waitingFiles_.contains(key)) {
        waitingFiles_.insert(key);
        emit keyAvailabilityChanged();
    }
    const auto openingKey = waitingKey(false);
    auto plain = read.ok() && openingKey ? open(*openingKey, read.bytes) : std::nullopt;
    if (!plain) {
        if (!loggedUndecryptable.contains(key + QStringLiteral(".waiting"))) {
            loggedUndecryptable.insert(key + QStringLiteral(".waiting"));
            tvplog::line(QStringLiteral(" [Decrypt] Cannot open the waiting edits ") + path + QStringLiteral(", leaving the file in place"));
        }
        return std::nullopt;
    }
    if (auto* sealed = secrets::SealedSecrets::current()) {
        QByteArray withStandIns = sealed->takeSecrets(*plain);
        wipe(*plain);
        *plain = std::move(withStandIns);
    }
    const QJsonDocument doc = QJsonDocument::fromJson(*plain);
    wipe(*plain);
    if (doc.isNull()) return std::nullopt;
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

void KeychainManager::dropWaiting(const QString& key) {
    if (!validItemKey(key) || !folderUsable()) return;
    const QString path = waitingPath(key);
    const bool there = appfiles::exists(path);
    if (there && !appfiles::removeFile(path)) return;
    if (!there && !waitingFiles_.contains(key)) return;  // the usual save: nothing waited
    if (waitingFiles_.remove(key)) {
        tvplog::line(QStringLiteral("[Key] The waiting edits to ") + key + QStringLiteral(" are in the encrypted store now"));
        emit keyAvailabilityChanged();
    }
    const QDir dir(secureStorageDir());
    if (!dir.entryList({QStringLiteral("*.waiting")}, QDir::Files | QDir::Hidden | QDir::System).isEmpty()) return;
    // Nothing left that it sealed: the key goes too.
    waitingKey_.reset();
    waitingStore_->remove(kKeyService, kWaitingAccount);
}

#include "moc_keychainmanager.cpp"
