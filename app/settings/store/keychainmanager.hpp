#pragma once
// The secure store: small items sealed with AES-256-GCM under one 256-bit key, each item
// a file "<key>.enc" (nonce ‖ ciphertext ‖ tag) in the application folder's "secure"
// folder. The key itself lives in the user's keychain, never beside the items.
#include "settings/models/json.hpp"

#include <QByteArray>
#include <QJsonDocument>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

namespace platform::keychain {
class FileKeychain;
}

class KeychainManager : public QObject {
    Q_OBJECT
    // Sealed items that could not be opened or decoded and were moved aside before a save
    // replaced them; the UI can tell the user their old data is kept there.
    Q_PROPERTY(QStringList keptAsideFiles READ keptAsideFiles NOTIFY keptAsideFilesChanged)

public:
    static constexpr int kKeySize = 32;
    static constexpr int kNonceSize = 12;
    static constexpr int kTagSize = 16;

    static KeychainManager& shared();

    // secureDir empty: <application folder>/secure; keychain null: the user's file keychain.
    explicit KeychainManager(QString secureDir = {},
                             std::shared_ptr<platform::keychain::FileKeychain> keychain = {},
                             QObject* parent = nullptr);
    ~KeychainManager() override;

    const QString keychainService = QStringLiteral("TalvanePhone");
    const QString keychainAccount = QStringLiteral("encryptionKey");

    struct KeyRead {
        enum class Outcome { found, notFound, failure };
        Outcome outcome = Outcome::notFound;
        std::int32_t status = 0;
        QByteArray key;
    };

    virtual QString secureStorageDir();
    virtual std::optional<QByteArray> getEncryptionKey();
    virtual KeyRead keychainReadKey();
    virtual std::int32_t keychainStoreKey(const QByteArray& key);
    virtual bool hasEncryptedData();
    virtual bool encryptAndSave(const QByteArray& data, const QString& key);
    virtual std::optional<QByteArray> decryptData(const QString& key);
    virtual void deleteData(const QString& key);

    // Records: anything with toJson()/fromJson(), and lists of them.
    template <class T>
    bool saveSecureCodable(const T& record, const QString& key) {
        return saveSecureJson(encodeValue(record), key);
    }
    template <class T>
    std::optional<T> loadSecureCodable(const QString& key) {
        auto value = loadSecureJson(key);
        if (!value) return std::nullopt;
        QString why;
        auto decoded = decodeValue<T>(*value, &why);
        if (!decoded) decodingFailed(key, why);
        return decoded;
    }

    bool saveSecureJson(const QJsonValue& value, const QString& key);
    // The item's JSON, or none (absent, unopenable, or not JSON; the last is logged).
    std::optional<QJsonValue> loadSecureJson(const QString& key);

    QString itemPath(const QString& key);
    QStringList keptAsideFiles() const { return keptAside_; }

    // The sealed form, exposed for tests and tools: nonce ‖ ciphertext ‖ tag.
    static std::optional<QByteArray> seal(const QByteArray& key, const QByteArray& plaintext);
    static std::optional<QByteArray> open(const QByteArray& key, const QByteArray& box);

signals:
    void keptAsideFilesChanged();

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

    void decodingFailed(const QString& key, const QString& why);
    bool validItemKey(const QString& key) const;
    // Moves an existing item file aside when it cannot be opened under the current key or
    // did not decode; false when it had to be kept but could not be moved.
    bool keepUnreadableAside(const QString& key, const QByteArray& encryptionKey);

    QString secureDir_;
    std::shared_ptr<platform::keychain::FileKeychain> keychain_;

    std::optional<QByteArray> cachedEncryptionKey;
    bool loggedKeyReadFailure = false;
    QSet<QString> loggedUndecryptable;
    QSet<QString> undecodable_;
    QStringList keptAside_;
};
