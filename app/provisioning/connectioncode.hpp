#pragma once
// Connection codes: "<extension>-<PIN>", typed by the user instead of a provisioning link.
#include "settings/models/secret.hpp"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

// What a typed text is.
enum class ActivationInput { empty, code, unrecognised };

namespace connectioncode {

// The code: an extension of 1 to 32 characters (letters, digits, "_", ".", "-"), a hyphen, and
// a PIN of 4 to 32 letters or digits; the PIN is what follows the last hyphen.
const QRegularExpression& pattern();

ActivationInput classify(const QString& text);

struct Parts {
    QString code;       // the whole trimmed code
    QString extension;
    SecretText pin;     // as typed
};
// The trimmed text's extension and PIN, or none when it is no code.
std::optional<Parts> parse(const QString& text);

// The portal's look-up value of a PIN: PBKDF2-HMAC-SHA256 of the upper-cased PIN over a fixed
// salt, 100,000 rounds, 32 bytes as lowercase hex; empty when the derivation fails.
QString pinLookup(const SecretText& pin);

// The user's sentence for a rate-limited answer, from its "retry_after" seconds (5 minutes
// when it has none).
QString rateLimitMessage(const QByteArray& body);

}  // namespace connectioncode
