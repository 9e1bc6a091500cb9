#pragma once
// Whether a signed answer of the portal may be acted on: the signature fields, an RS256
// signature over the answer's canonical text, then the asking platform, the asking version
// and a 24-hour freshness window. Pure functions; the key table is built once.
#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>

#include <optional>

namespace PortalSignature {

// How deep objects and arrays may nest in an answer; deeper answers have no canonical text.
constexpr int maxDepth = 32;
// How far ahead of this machine's clock an issue time may lie (clock skew).
constexpr qint64 maxFutureSkewSeconds = 600;
constexpr qint64 maxAgeSeconds = 86400;

// None when the answer may be acted on, else the reason it is refused.
std::optional<QString> refusal(const QJsonObject& of, const QString& platform, const QString& currentVersion,
                               const QDateTime& now);

// The canonical text of a decoded JSON value; none when a number lies outside the signed
// 64-bit range (or is not finite) or containers nest deeper than maxDepth.
std::optional<QString> canonical(const QJsonValue& value);
// The text as a canonical JSON string literal, quotes included.
QString quoted(const QString& text);

// True when `signature` is a valid RSASSA-PKCS1-v1_5 SHA-256 signature of `message` by the
// RSA public key (2048 or 3072 bits) in `pem`.
bool rs256Verifies(const QByteArray& pem, const QByteArray& message, const QByteArray& signature);

// Key id -> PEM SubjectPublicKeyInfo of the portal keys that sign answers, and the pinned key
// that signs the file manifests of update packages. Defined by the build: the application
// carries the maker's keys, test programs their own.
const QMap<QString, QByteArray>& manifestKeysPEM();
const QByteArray& packageKeyPEM();

}  // namespace PortalSignature
