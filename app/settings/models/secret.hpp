#pragma once
// Secrets of the records (SIP and AMI passwords, API secrets, session tokens) held as UTF-8
// in memory that is overwritten with zeros whenever it is released, from the moment they are
// read to their use. Qt's strings and JSON values are never wiped, so a secret is turned into
// a QString only where Qt must have one (an editor field, a call into Qt), and the sealed
// items carry secrets past Qt's JSON by stand-ins (SealedSecrets).
#include <QJsonValue>
#include <QString>

#include <cstddef>
#include <string_view>
#include <vector>

#include "kelvor-core/crypto/crypto.hpp"

class SecretText {
public:
    SecretText() = default;
    static SecretText fromUtf8(std::string_view utf8);
    // From text Qt already holds (an editor, a plain file): the caller's QString stays its own.
    static SecretText fromString(const QString& text);

    std::string_view utf8() const noexcept { return bytes_.view(); }
    // A plain copy, for where Qt must have the text; it is not wiped.
    QString toString() const {
        const std::string_view text = utf8();
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    }
    bool isEmpty() const noexcept { return bytes_.empty(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    void clear() noexcept { bytes_.clear(); }
    void reserve(std::size_t n) { bytes_.reserve(n); }
    void append(std::string_view utf8) { bytes_.append(utf8); }

    // The text without the code points `drop` picks out.
    SecretText without(bool (*drop)(char32_t)) const;

    friend bool operator==(const SecretText& a, const SecretText& b) { return a.bytes_ == b.bytes_; }

private:
    // The engine's wiping storage: zeroed whenever it is released (destroyed, cleared,
    // reassigned, regrown), copies and moves included.
    kelvor::crypto::SecureBuffer bytes_;
};

size_t qHash(const SecretText& secret, size_t seed = 0);

namespace secrets {

// Carries the secrets of one sealed item past Qt's JSON, whose buffers are never wiped.
// While one is alive on a thread, a record writing a secret (jsonValue) puts a stand-in text
// in its JSON and the secret here, and a record reading one (fromJson) takes it from here;
// the JSON text that is sealed or was opened is the same as without it.
class SealedSecrets {
public:
    SealedSecrets();
    ~SealedSecrets();
    SealedSecrets(const SealedSecrets&) = delete;
    SealedSecrets& operator=(const SealedSecrets&) = delete;

    static SealedSecrets* current();

    // The opened item's JSON with the string value of every secret key taken into this and a
    // stand-in in its place. A value that is not a well-formed string is left as it is.
    QByteArray takeSecrets(const QByteArray& json);
    // The JSON to seal: every stand-in replaced by its secret, in storage wiped by the caller.
    QByteArray putSecrets(const QByteArray& json) const;

    QString standIn(const SecretText& secret);
    // The secret a stand-in names, or none when the text is no stand-in of this.
    const SecretText* find(const QString& text) const;

private:
    std::vector<SecretText> items_;
    // Random per instance, so no text a record holds can pass for a stand-in.
    QString prefix_;
    QByteArray jsonPrefix_;
    SealedSecrets* previous_ = nullptr;
};

// What a record writes for a secret: its stand-in while a SealedSecrets is current, else the
// text itself (a plain settings file, a test).
QJsonValue jsonValue(const SecretText& secret);
// What a record reads: the secret a stand-in names, else the string's own text; a value that
// is not a string gives `fallback`.
SecretText fromJson(const QJsonValue& value, const SecretText& fallback = {});

}  // namespace secrets
