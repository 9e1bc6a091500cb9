#include "settings/store/keychainmanager.hpp"

#include "keychain/filekeychain.hpp"
#include "settings/log.hpp"
#include "settings/store/files.hpp"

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

}  // namespace

KeychainManager& KeychainManager::shared() {
    static KeychainManager* instance = new KeychainManager();  // lives for the whole launch
    return *instance;
}

KeychainManager::KeychainManager(QString secureDir, std::shared_ptr<kc::FileKeychain> keychain, QObject* parent)
    : QObject(parent), secureDir_(std::move(secureDir)), keychain_(std::move(keychain)) {
    if (secureDir_.isEmpty()) secureDir_ = appfiles::applicationFolder() + QStringLiteral("/secure");
    if (!keychain_) keychain_ = std::make_shared<kc::FileKeychain>(kc::FileKeychain::defaultFolder());
}

KeychainManager::~KeychainManager() {
    if (cachedEncryptionKey) wipe(*cachedEncryptionKey);
}

QString KeychainManager::secureStorageDir() {
    appfiles::ensurePrivateFolder(secureDir_);
    return secureDir_;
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
    auto legacy = appfiles::readFile(legacyPath);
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
        QFile::remove(legacyPath);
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
    auto existing = appfiles::readFile(path, &present);
    if (!present) return true;
    bool unreadable = undecodable_.contains(key) || !existing;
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
    undecodable_.remove(key);
    keptAside_.push_back(*aside);
    emit keptAsideFilesChanged();
    return true;
}

bool KeychainManager::encryptAndSave(const QByteArray& data, const QString& key) {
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
    if (!keepUnreadableAside(key, *encryptionKey)) {
        tvplog::line(QStringLiteral("Encryption/save failed for ") + key +
                     QStringLiteral(": the unreadable earlier item could not be kept aside"));
        return false;
    }
    if (!appfiles::writeAtomically(itemPath(key), *box, &error)) {
        tvplog::line(QStringLiteral("Encryption/save failed for ") + key + QStringLiteral(": ") + error);
        return false;
    }
    return true;
}

std::optional<QByteArray> KeychainManager::decryptData(const QString& key) {
    if (!validItemKey(key)) return std::nullopt;
    auto box = appfiles::readFile(itemPath(key));
    if (!box) return std::nullopt;
    const auto encryptionKey = getEncryptionKey();
    if (!encryptionKey) return std::nullopt;
    auto plain = open(*encryptionKey, *box);
    if (!plain) {
        if (!loggedUndecryptable.contains(key)) {
            loggedUndecryptable.insert(key);
            tvplog::line(QStringLiteral(" [Decrypt] Cannot decrypt ") + key + QStringLiteral(", leaving the file in place"));
        }
        return std::nullopt;
    }
    return plain;
}

void KeychainManager::deleteData(const QString& key) {
    if (!validItemKey(key)) return;
    const QString path = itemPath(key);
    if (!QFile::exists(path)) return;
    // An item that cannot be read is not thrown away with a routine removal (the AMI login
    // is removed on every save while it is empty): it is kept aside like before a save.
    if (loggedUndecryptable.contains(key) || undecodable_.contains(key)) {
        const auto encryptionKey = getEncryptionKey();
        if (!encryptionKey || !keepUnreadableAside(key, *encryptionKey)) return;
        if (!QFile::exists(path)) return;
    }
    QFile::remove(path);
    undecodable_.remove(key);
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
    if (ok) undecodable_.remove(key);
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
    undecodable_.insert(key);
}
