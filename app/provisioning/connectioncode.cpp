/*
 * Recognises and splits typed connection codes, derives the value a PIN is looked up by, and words
 * the rate-limit reply. Checking and splitting share one pattern and both trim first, so a text
 * classified as a code also parses. The functions keep no state beyond the compiled pattern.
 */
#include "provisioning/connectioncode.hpp"

#include "kelvor-core/crypto/crypto.hpp"

#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/evp.h>

#include <cmath>

namespace connectioncode {

const QRegularExpression& pattern() {
    // The first group is greedy and may hold hyphens itself: "front-desk-X7K2" gives extension
    // "front-desk" and PIN "X7K2".
    static const QRegularExpression re(QStringLiteral("^([A-Za-z0-9_.\\-]{1,32})-([A-Za-z0-9]{4,32})$"));
    return re;
}

ActivationInput classify(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return ActivationInput::empty;
    return pattern().match(trimmed).hasMatch() ? ActivationInput::code : ActivationInput::unrecognised;
}

std::optional<Parts> parse(const QString& text) {
    const QString trimmed = text.trimmed();
    const QRegularExpressionMatch m = pattern().match(trimmed);
    if (!m.hasMatch()) return std::nullopt;
    return Parts{trimmed, m.captured(1), SecretText::fromString(m.captured(2))};
}

QString pinLookup(const SecretText& pin) {
    static constexpr char kSalt[] = "qv7/mw3x/kd9r/zt2p/hy6n/f8j";
    // Upper-casing makes "x7k2" and "X7K2" give the same value.
    const SecretText upper = SecretText::fromString(pin.toString().toUpper());
    const std::string_view password = upper.utf8();
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(kSalt), static_cast<int>(sizeof kSalt - 1), 100000,
                          EVP_sha256(), static_cast<int>(sizeof out), out) != 1)
        return {};
    const QString hex = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), sizeof out).toHex());
    kelvor::crypto::secure_wipe(out, sizeof out);
    return hex;
}

QString rateLimitMessage(const QByteArray& body) {
    qint64 seconds = 300;
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isObject()) {
        const QJsonValue v = doc.object().value(QLatin1String("retry_after"));
        // Zero, negative, fractional and non-numeric values keep the 300 seconds; the upper bound
        // keeps the cast in range.
        if (v.isDouble() && v.toDouble() == std::floor(v.toDouble()) && v.toDouble() > 0 && v.toDouble() < 1e9)
            seconds = static_cast<qint64>(v.toDouble());
    }
    if (seconds <= 60) return QStringLiteral("Too many attempts. Try again in a minute.");
    // Rounds up to whole minutes: 61 seconds gives (61 + 59) / 60 = 2.
    return QStringLiteral("Too many attempts. Try again in ") + QString::number((seconds + 59) / 60) +
           QStringLiteral(" minutes.");
}

}  // namespace connectioncode
