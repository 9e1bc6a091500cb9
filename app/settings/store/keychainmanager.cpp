#include "settings/store/keychainmanager.hpp"

#include "keychain/systemkeychain.hpp"
#include "settings/log.hpp"
#include "settings/store/files.hpp"
#include "settings/store/jsonfilestore.hpp"

#include <QFileInfo>

#include <QDir>
#include <QFile>
#include <QJsonParseError>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kc = platform::keychain;

namespace {

void wipe(QByteArray& bytes) {
    if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

QString sslError() { return QStringLiteral("the cipher failed"); }

// Sealed items are small lists of records; anything larger is not one of ours.
constexpr qint64 kMaxItemFileSize = 4 * 1024 * 1024;

}  // namespace

KeychainManager& KeychainManager::shared() {
    static KeychainManager* instance = new KeychainManager();  // lives for the whole launch
    return *instance;
}

KeychainManager::KeychainManager(QString secureDir, std::shared_ptr<kc::Keychain> keychain, QObject* parent)
    : QObject(parent), secureDir_(std::move(secureDir)), keychain_(std::move(keychain)) {
    if (secureDir_.isEmpty()) secureDir_ = appfiles::applicationFolder() + QStringLiteral("/secure");
    if (!keychain_) keychain_ = kc::SystemKeychain::createDefault();
    appFolder_ = std::make_unique<appstore::AppFolder>(QFileInfo(secureDir_).absolutePath());
}

KeychainManager::~KeychainManager() {
    if (cachedEncryptionKey) wipe(*cachedEncryptionKey);
}

QString KeychainManager::secureStorageDir() {
    if (!secureDirPrepared_) {
        // Once per launch: the folder's checks, and the leftovers of interrupted saves.
        secureDirPrepared_ = true;
        if (const auto problem = appFolder_->prepare()) tvplog::line(QStringLiteral("[Decrypt] ") + *problem);
        else if (appfiles::ensurePrivateFolder(secureDir_)) appfiles::removeStaleTemporaries(secureDir_);
    } else if (appFolder_->usable()) {
        appfiles::ensurePrivateFolder(secureDir_);
    }
    return secureDir_;
}

bool KeychainManager::folderUsable() {
    secureStorageDir();
    return appFolder_->usable();
}

bool KeychainManager::secretsInSecretService() const { return keychain_->backend() == kc::Backend::secretService; }

QString KeychainManager::secretsStorageNote() const {
    if (secretsInSecretService()) return QStringLiteral("Passwords are kept in the desktop's secret service.");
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

KeychainManager::KeyRead KeychainManager::keychainReadKey() {
    const auto result = keychain_->copyMatching(keychainService.toStdString(), keychainAccount.toStdString());
    KeyRead read;
    read.status = result.status;
    if (result.status == kc::kStatusSuccess) {
        if (result.value.size() == static_cast<size_t>(kKeySize)) {
            read.outcome = KeyRead::Outcome::found;
            read.key = QByteArray(reinterpret_cast<const char*>(result.value.data()), kKeySize);
        } else {
            read.outcome = KeyRead::Outcome::failure;
            read.status = kc::kStatusDecode;
        }
        auto& value = const_cast<std::vector<std::uint8_t>&>(result.value);
        if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
    } else if (result.status == kc::kStatusItemNotFound) {
        read.outcome = KeyRead::Outcome::notFound;
    } else {
        read.outcome = KeyRead::Outcome::failure;
    }
    return read;
}

std::int32_t KeychainManager::keychainStoreKey(const QByteArray& key) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.constData());
    return keychain_->add(keychainService.toStdString(), keychainAccount.toStdString(),
                          std::span<const std::uint8_t>(bytes, static_cast<size_t>(key.size())));
}

bool KeychainManager::hasEncryptedData() {
    const QDir dir(secureStorageDir());
    const auto names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names)
        if (name.endsWith(QStringLiteral(".enc"))) return true;
    return false;
}

std::optional<QByteArray> KeychainManager::getEncryptionKey() {
    if (cachedEncryptionKey) return cachedEncryptionKey;

    KeyRead read = keychainReadKey();
    if (read.outcome == KeyRead::Outcome::found) {
        loggedKeyReadFailure = false;
        cachedEncryptionKey = read.key;
        wipe(read.key);
        return cachedEncryptionKey;
    }
    if (read.outcome == KeyRead::Outcome::failure) {
        if (!loggedKeyReadFailure) {
            loggedKeyReadFailure = true;
            tvplog::line(QStringLiteral("[Key] Keychain read failed (status %1) — encrypted storage unavailable until it can be read")
                             .arg(read.status));
        }
        return std::nullopt;
    }

    // No key in the keychain: take the legacy key file's bytes, or make a new key.
    const QString legacyPath = secureStorageDir() + QStringLiteral("/.enckey");
    QByteArray key;
    auto legacyRead = appfiles::readFile(legacyPath, kKeySize);
    std::optional<QByteArray> legacy;
    if (legacyRead.ok()) legacy = std::move(legacyRead.bytes);
    if (legacy && legacy->size() == kKeySize) {
        tvplog::line(QStringLiteral("[Key] Migrating legacy file key into the Keychain"));
        key = *legacy;
    } else {
        if (hasEncryptedData()) {
            // Their key is gone; no key is ever guessed from machine data. The old items stay
            // unread on disk, and each one is moved aside before its next save.
            tvplog::line(QStringLiteral("[Key] Encrypted items exist but their key is not in the Keychain — leaving them unread; new items use a new random key"));
        } else {
            tvplog::line(QStringLiteral("[Key] Generated new random encryption key (stored in Keychain)"));
        }
        key.resize(kKeySize);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) {
            wipe(key);
            return std::nullopt;
        }
    }
    if (legacy) wipe(*legacy);

    const std::int32_t status = keychainStoreKey(key);
    if (status == kc::kStatusSuccess) {
        appfiles::removeFile(legacyPath);
        cachedEncryptionKey = key;
        wipe(key);
        return cachedEncryptionKey;
    }
    if (status == kc::kStatusDuplicateItem) {
        tvplog::line(QStringLiteral("[Key] Keychain already holds a key — not replacing it"));
    } else {
        // The key is never written beside the sealed items; without the keychain there is
        // no encrypted storage, and the next operation tries again.
        tvplog::line(QStringLiteral("[Key] Keychain could not store the key (status %1) — encrypted storage unavailable")
                         .arg(status));
    }
    wipe(key);
    return std::nullopt;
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
    appFolder_->recordKeptAside(*aside);
    emit keptAsideFilesChanged();
    return true;
}

bool KeychainManager::encryptAndSave(const QByteArray& data, const QString& key) {
    if (!folderUsable()) {
        tvplog::line(QStringLiteral("Encryption/save failed for ") + key + QStringLiteral(": ") +
                     appFolder_->problem().value_or(QString()));
        return false;
    }
    const auto encryptionKey = getEncryptionKey();
    if (!encryptionKey) {
        tvplog::line(QStringLiteral("Encryption/save skipped for ") + key + QStringLiteral(": no usable encryption key"));
        return false;
    }
    if (!validItemKey(key)) {
        tvplog::line(QStringLiteral("Encryption/save failed for ") + key + QStringLiteral(": not a valid item key"));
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
                     QStringLiteral(": the stored item could not be read when it was loaded; it is kept unchanged until the next launch"));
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
        if (present) {
            if (!loggedUndecryptable.contains(key)) {
                loggedUndecryptable.insert(key);
                tvplog::line(QStringLiteral(" [Decrypt] Cannot decrypt ") + key + QStringLiteral(", leaving the file in place"));
            }
            markUnreadable(key, Unreadable::damaged);
        }
        return std::nullopt;
    }
    const auto encryptionKey = getEncryptionKey();
    if (!encryptionKey) {
        // The item is there but cannot be opened now; whatever the caller does next must
        // not cost it (an empty value in memory is not the stored one).
        markUnreadable(key, Unreadable::keyUnavailable);
        return std::nullopt;
    }
    auto plain = open(*encryptionKey, *box);
    if (!plain) {
        markUnreadable(key, Unreadable::damaged);
        if (!loggedUndecryptable.contains(key)) {
            loggedUndecryptable.insert(key);
            tvplog::line(QStringLiteral(" [Decrypt] Cannot decrypt ") + key + QStringLiteral(", leaving the file in place"));
        }
        return std::nullopt;
    }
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

bool KeychainManager::discardUnreadableItem(const QString& key) {
    if (!validItemKey(key) || !unreadable_.contains(key)) return false;
    if (!appfiles::removeFile(itemPath(key))) return false;
    tvplog::line(QStringLiteral("[Decrypt] Removed the unreadable item ") + key + QStringLiteral(" at the user's request"));
    clearUnreadable(key);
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
    const bool ok = encryptAndSave(bytes, key);
    wipe(bytes);
    if (ok) clearUnreadable(key);
    return ok;
}

std::optional<QJsonValue> KeychainManager::loadSecureJson(const QString& key) {
    auto plain = decryptData(key);
    if (!plain) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(*plain, &error);
    wipe(*plain);
    if (doc.isNull()) {
        decodingFailed(key, error.errorString());
        return std::nullopt;
    }
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

void KeychainManager::decodingFailed(const QString& key, const QString& why) {
    tvplog::line(QStringLiteral("Decoding failed for ") + key + QStringLiteral(": ") + why);
    // The item stays on disk, and is kept aside before anything replaces it.
    markUnreadable(key, Unreadable::damaged);
}
