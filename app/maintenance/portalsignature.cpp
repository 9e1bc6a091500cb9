/*
 * Decides whether a signed JSON answer may be acted on. refusal() checks the signature fields,
 * finds the key by its id in a table parsed once, rebuilds the canonical text without the
 * signature and algorithm fields, verifies it, and then compares platform, version and issue time.
 * The canonical text comes from a recursive writer that escapes strings through quoted(). The
 * signer must arrive at the same bytes, so a change to key order, escaping or number format here
 * makes genuine signatures fail. rs256Verifies() shares the key parsing and the verification but
 * takes its key from the caller.
 */
#include "maintenance/portalsignature.hpp"

#include <QJsonArray>
#include <QRegularExpression>


#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace PortalSignature {
namespace {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// A PEM public key, when it is an RSA key of 2048 or 3072 bits.
KeyPtr rsaKey(const QByteArray& pem) {
    // The BIO reads straight from the bytes of pem without copying them, so pem has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio) return {};
    KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // RSA-PSS keys carry a different id and are turned away here, which leaves verifies() with
    // keys whose default padding is PKCS#1 v1.5.
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return {};
    const int bits = EVP_PKEY_bits(key.get());
    // An exact match, not a minimum: a 4096-bit key is refused as well.
    if (bits != 2048 && bits != 3072) return {};
    return key;
}

bool verifies(EVP_PKEY* key, const QByteArray& message, const QByteArray& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No padding is set, so OpenSSL uses its default for RSA keys, the PKCS#1 v1.5 that RS256
    // calls for.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors;
    // comparing with 1 makes an error count as a failure.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            static_cast<size_t>(message.size())) == 1;
}

// Built once; an entry whose PEM gives no usable key is left out (its id is then unknown).
const std::map<QString, KeyPtr>& manifestKeys() {
    static const std::map<QString, KeyPtr> keys = [] {
        std::map<QString, KeyPtr> out;
        const QMap<QString, QByteArray>& pems = manifestKeysPEM();
        for (auto it = pems.cbegin(); it != pems.cend(); ++it)
            if (KeyPtr k = rsaKey(it.value())) out.emplace(it.key(), std::move(k));
        return out;
    }();
    return keys;
}

// RFC 3339 date-time to the second, with Z or a numeric offset; no fractions.
std::optional<QDateTime> internetDateTime(const QString& text) {
    // Groups 1 to 6 hold the date and time, 7 the Z, and 8 to 10 the sign, hours and minutes of an
    // offset.
    static const QRegularExpression form(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})[Tt](\\d{2}):(\\d{2}):(\\d{2})(?:([Zz])|([+-])(\\d{2}):(\\d{2}))$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    // The pattern checks only the digits. A date such as 2025-02-30, an hour of 24 or a leap
    // second of 60 is caught here.
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    int offset = 0;
    if (m.captured(7).isEmpty()) {
        const int hours = m.captured(9).toInt(), minutes = m.captured(10).toInt();
        if (hours > 23 || minutes > 59) return std::nullopt;
        // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds, so 12:00:00+05:30 becomes 06:30:00
        // UTC; "-05:30" gives -19800.
        offset = (hours * 60 + minutes) * 60 * (m.captured(8) == QStringLiteral("-") ? -1 : 1);
    }
    return QDateTime(date, time, Qt::OffsetFromUTC, offset).toUTC();
}

QString utcText(const QDateTime& t) {
    return t.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

// Appends as it goes, so a false result can leave half a text in out, which canonical() throws
// away. depth is the number of containers around the value, 0 for the outermost.
bool canonicalInto(const QJsonValue& value, int depth, QString& out) {
    switch (value.type()) {
    case QJsonValue::Object: {
        const QJsonObject o = value.toObject();
        // An empty object is written like an empty array, and the signer has to do the same. It
        // returns before the depth check, so an empty container may sit one level deeper than a
        // filled one.
        if (o.isEmpty()) {
            out += QStringLiteral("[]");
            return true;
        }
        if (depth >= maxDepth) return false;
        // Ascending order of the keys' UTF-8 bytes (a prefix sorts first).
        std::vector<std::pair<QByteArray, QString>> keys;
        keys.reserve(static_cast<size_t>(o.size()));
        for (auto it = o.constBegin(); it != o.constEnd(); ++it) keys.emplace_back(it.key().toUtf8(), it.key());
        // UTF-16 order would differ: U+1F600 starts with the unit D83D and sorts before U+FF5E
        // there, but its UTF-8 bytes start with F0 and sort after EF.
        std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
            return std::lexicographical_compare(a.first.cbegin(), a.first.cend(), b.first.cbegin(), b.first.cend(),
                                                [](char x, char y) {
                                                    // char may be signed; without the cast, bytes from
                                                    // 0x80 up would count as negative and sort before
                                                    // ASCII.
                                                    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                                });
        });
        out += u'{';
        bool first = true;
        for (const auto& [bytes, key] : keys) {
            if (!first) out += u',';
            first = false;
            out += quoted(key);
            out += u':';
            if (!canonicalInto(o.value(key), depth + 1, out)) return false;
        }
        out += u'}';
        return true;
    }
    case QJsonValue::Array: {
        const QJsonArray a = value.toArray();
        if (!a.isEmpty() && depth >= maxDepth) return false;
        out += u'[';
        for (qsizetype i = 0; i < a.size(); ++i) {
            if (i) out += u',';
            if (!canonicalInto(a.at(i), depth + 1, out)) return false;
        }
        out += u']';
        return true;
    }
    case QJsonValue::String: out += quoted(value.toString()); return true;
    case QJsonValue::Bool: out += value.toBool() ? QStringLiteral("true") : QStringLiteral("false"); return true;
    case QJsonValue::Double: {
        // Integers the decoder kept exact are taken as they are; other numbers are cut
        // toward zero, and must fit a signed 64-bit integer.
        const QVariant v = value.toVariant();
        // 9007199254740993 (2^53 + 1) keeps its last digit on this path; through a double it would
        // become 9007199254740992.
        if (v.typeId() == QMetaType::LongLong) {
            out += QString::number(v.toLongLong());
            return true;
        }
        const double d = value.toDouble();
        constexpr double limit = 9223372036854775808.0;  // 2^63
        // 2^63 itself does not fit but -2^63 does, hence >= on one side and < on the other. Within
        // range, 2.7 gives "2", -2.7 gives "-2" and -0.5 gives "0".
        if (!std::isfinite(d) || std::trunc(d) >= limit || std::trunc(d) < -limit) return false;
        out += QString::number(static_cast<qint64>(std::trunc(d)));
        return true;
    }
    default: out += QStringLiteral("null"); return true;
    }
}

}  // namespace

QString quoted(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    // Goes by UTF-16 unit; the halves of a surrogate pair are copied one after the other and stay
    // a pair. Non-ASCII text and the slash go out unescaped.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case 0x08: out += QStringLiteral("\\b"); break;
        case 0x09: out += QStringLiteral("\\t"); break;
        case 0x0A: out += QStringLiteral("\\n"); break;
        case 0x0C: out += QStringLiteral("\\f"); break;
        case 0x0D: out += QStringLiteral("\\r"); break;
        case u'"': out += QStringLiteral("\\\""); break;
        case u'\\': out += QStringLiteral("\\\\"); break;
        case 0x2028: out += QStringLiteral("\\u2028"); break;
        case 0x2029: out += QStringLiteral("\\u2029"); break;
        default:
            if (u < 0x20) out += QStringLiteral("\\u%1").arg(static_cast<int>(u), 4, 16, QLatin1Char('0'));
            else out += c;
        }
    }
    out += u'"';
    return out;
}

std::optional<QString> canonical(const QJsonValue& value) {
    QString out;
    if (!canonicalInto(value, 0, out)) return std::nullopt;
    return out;
}

bool rs256Verifies(const QByteArray& pem, const QByteArray& message, const QByteArray& signature) {
    const KeyPtr key = rsaKey(pem);
    return key && verifies(key.get(), message, signature);
}

std::optional<QString> refusal(const QJsonObject& of, const QString& platform, const QString& currentVersion,
                               const QDateTime& now) {
    const QJsonValue kid = of.value(QStringLiteral("sig_kid"));
    const QJsonValue sig = of.value(QStringLiteral("sig"));
    if (!kid.isString() || !sig.isString()) return QStringLiteral("unsigned");
    const QJsonValue alg = of.value(QStringLiteral("sig_alg"));
    // sig_alg lies outside the signed text, so it does not choose anything: verifies() uses
    // SHA-256 whatever the answer says.
    if (!alg.isString() || alg.toString() != QStringLiteral("RS256")) return QStringLiteral("sig_alg is not RS256");
    const auto key = manifestKeys().find(kid.toString());
    if (key == manifestKeys().end()) return QStringLiteral("unknown sig_kid '") + kid.toString() + u'\'';
    const QByteArray sigText = sig.toString().toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(sigText, QByteArray::Base64Encoding |
                                                                     QByteArray::AbortOnBase64DecodingErrors);
    // The size comparison notices a Latin-1 conversion that changed the length, and the multiple
    // of four demands the padding: "QQ==" passes, "QQ" does not.
    if (sig.toString().size() != sigText.size() || sigText.size() % 4 != 0 || !decoded)
        return QStringLiteral("sig is not base64");
    QJsonObject signedPart = of;
    // sig_kid stays in the text, so the signature covers the key id too.
    signedPart.remove(QStringLiteral("sig"));
    signedPart.remove(QStringLiteral("sig_alg"));
    const std::optional<QString> text = canonical(signedPart);
    if (!text) return QStringLiteral("answer has no canonical form");
    // Has to come before the checks below, which rely on fields this signature covers.
    if (!verifies(key->second.get(), text->toUtf8(), *decoded)) return QStringLiteral("signature does not verify");
    const QJsonValue p = of.value(QStringLiteral("platform"));
    if (!p.isString() || p.toString() != platform) return QStringLiteral("platform is not ") + platform;
    const QJsonValue v = of.value(QStringLiteral("current_version"));
    if (!v.isString() || v.toString() != currentVersion) return QStringLiteral("current_version is not ") + currentVersion;
    const QJsonValue issuedText = of.value(QStringLiteral("issued_at"));
    const std::optional<QDateTime> issued = issuedText.isString() ? internetDateTime(issuedText.toString()) : std::nullopt;
    if (!issued) return QStringLiteral("no issued_at");
    const qint64 ageMs = issued->msecsTo(now);
    // Positive ages lie in the past. Exactly 86400000 ms still passes; one millisecond more is
    // refused.
    if (ageMs > maxAgeSeconds * 1000)
        return QStringLiteral("issued_at ") + utcText(*issued) + QStringLiteral(" is older than 24 hours");
    // An issue time ahead of now makes ageMs negative: 600000 ms ahead still passes.
    if (-ageMs > maxFutureSkewSeconds * 1000)
        return QStringLiteral("issued_at ") + utcText(*issued) + QStringLiteral(" is more than 10 minutes in the future");
    return std::nullopt;
}

}  // namespace PortalSignature
