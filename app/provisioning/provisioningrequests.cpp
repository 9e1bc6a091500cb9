// Requests to the provisioning service: the JSON POST, its error envelope, and what a log
// line may say about a body.
#include "provisioning/provisioningmanager.hpp"

#include "kelvor-core/crypto/crypto.hpp"
#include "settings/models/secret.hpp"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>

#include <cmath>

namespace {
// A value as JSON, or none when it has no faithful JSON form.
std::optional<QJsonValue> jsonOf(const QVariant& v, int depth = 0);

// Checks that every UTF-16 surrogate is part of a high-low pair. A lone half has no UTF-8 form, so
// encoding it would silently change the text sent.
bool wellFormed(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate()) return false;
            // Skips the low half just checked; otherwise the next pass would take it for a lone
            // one and refuse valid text such as an emoji.
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

// All or nothing: one bad key or value rejects the whole map, so a body never goes out with a
// field missing. It and jsonOf call each other for nested maps.
std::optional<QJsonObject> objectOf(const QVariantMap& map, int depth) {
    QJsonObject o;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (!wellFormed(it.key())) return std::nullopt;
        auto value = jsonOf(it.value(), depth + 1);
        if (!value) return std::nullopt;
        o.insert(it.key(), *value);
    }
    return o;
}

std::optional<QJsonValue> jsonOf(const QVariant& v, int depth) {
    // Bounds the recursion. A top-level field is at depth 1 and each list or map adds one, so
    // values down to depth 32 pass and one at 33 rejects the whole body.
    if (depth > 32) return std::nullopt;
    switch (v.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return QJsonValue(QJsonValue::Null);
    case QMetaType::Bool:
        return QJsonValue(v.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        // Each type listed above fits a signed 64-bit integer. Unsigned 64-bit is not listed, so
        // it falls to the default and is refused rather than wrapped.
        return QJsonValue(v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        // JSON has no notation for NaN or infinity.
        if (!std::isfinite(d)) return std::nullopt;
        return QJsonValue(d);
    }
    case QMetaType::QString: {
        const QString text = v.toString();
        if (!wellFormed(text)) return std::nullopt;
        return QJsonValue(text);
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray a;
        for (const QVariant& item : v.toList()) {
            auto value = jsonOf(item, depth + 1);
            if (!value) return std::nullopt;
            a.push_back(*value);
        }
        return QJsonValue(a);
    }
    case QMetaType::QVariantMap: {
        auto o = objectOf(v.toMap(), depth);
        if (!o) return std::nullopt;
        return QJsonValue(*o);
    }
    case QMetaType::QJsonValue:
        return v.toJsonValue();
    case QMetaType::QJsonObject:
        return QJsonValue(v.toJsonObject());
    case QMetaType::QJsonArray:
        return QJsonValue(v.toJsonArray());
    default:
        return std::nullopt;
    }
}
}  // namespace

std::optional<QByteArray> ProvisioningManager::encodeBody(const QVariantMap& body) {
    auto o = objectOf(body, 0);
    if (!o) return std::nullopt;
    return QJsonDocument(*o).toJson(QJsonDocument::Compact);
}

// A short mark that stands for a secret in the log: "sha256:" and the first 12 hex digits, 48 bits
// of the hash. The same secret gives the same mark, so lines can be matched without showing it.
QString ProvisioningManager::fingerprint(const SecretText& secret) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const std::string_view bytes = secret.utf8();
    hash.addData(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return QStringLiteral("sha256:") + QString::fromLatin1(hash.result().toHex().left(12));
}

QString ProvisioningManager::maskedBodyForLog(const QByteArray& body, const QList<SecretText>& secrets, qsizetype kLimit) {
    QString text;
    {
        // Stateless makes a sequence cut off at the end an error instead of holding it for a next
        // call. The error flag is meaningful only after the decoded text has been assigned.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        text = utf8.decode(body);
        if (utf8.hasError()) return QStringLiteral("(") + QString::number(body.size()) + QStringLiteral(" bytes non-UTF8)");
    }
    // Secrets go before the cut, so a secret the cut would split never shows its first part.
    for (const SecretText& secret : secrets) {
        // Replacing an empty string would match between all characters and fill the text with
        // marks.
        if (secret.isEmpty()) continue;
        const QString whole = secret.toString();
        text.replace(whole, fingerprint(secret));
        // The JSON-escaped form of a secret with "/" in it.
        QString escaped = whole;
        escaped.replace(QLatin1String("/"), QLatin1String("\\/"));
        if (escaped != whole) text.replace(escaped, fingerprint(secret));
    }
    // The limit counts UTF-16 units and the ellipsis comes on top: with a limit of 10, a text of
    // 25 becomes 11.
    if (text.size() > kLimit) text = text.left(kLimit) + QStringLiteral("…");
    return text;
}

QNetworkReply* ProvisioningManager::post(QNetworkRequest request, const QByteArray& body, int timeoutMs) {
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    request.setTransferTimeout(timeoutMs);
    request.setSslConfiguration(tls());
    // Redirects are not followed, so a body carrying a session token is not sent on to another
    // address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network_->post(request, body);
    // An answer larger than any provisioning answer is cut off, not buffered; a service that
    // trickles is given up at the request's bound, on the manager's clock.
    replybound::bound(reply, scheduler(), timeoutMs, endpoints_.maxAnswerBytes);
    return reply;
}

namespace {
QUrl httpsUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return {};
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return {};
    return url;
}
}  // namespace

// Reports through done once: before returning when the URL or body is bad, otherwise when the
// reply finishes. A failure holds either an API error with code and status, or a network error
// number with its text.
void ProvisioningManager::apiRequest(const QString& endpoint, const QVariantMap& body, std::function<void(ApiResult)> done) {
    const QUrl url = httpsUrl(endpoints_.serverBaseURL + provisioningBase + endpoint);
    // Holds done by reference, so it may be used only before done is moved into the reply handler.
    const auto fail = [&done](QString code, QString message, int status = 0) {
        done(std::unexpected(ProvisioningRequestFailure{ProvisioningAPIError{std::move(code), std::move(message), status}, 0, {}}));
    };
    if (!url.isValid()) return fail(QStringLiteral("INVALID_URL"), QStringLiteral("Invalid URL"));
    std::optional<QByteArray> encoded = encodeBody(body);
    if (!encoded) return fail(QStringLiteral("ENCODING"), QStringLiteral("Could not encode request body"));
    QNetworkReply* reply = post(QNetworkRequest(url), *encoded, endpoints_.apiTimeoutMs);
    kelvor::crypto::secure_wipe(encoded->data(), static_cast<std::size_t>(encoded->size()));
    // With the manager as context, the handler is dropped if the manager is destroyed first, and
    // done is then not called.
    connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done)] {
        reply->deleteLater();
        const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // These failures are reported even if a status line arrived, since the answer can't be
        // relied on. A cut answer keeps the reply's own error when it has one; the other kinds
        // count as cancelled. The noAnswer kind falls through to the checks below.
        if (const auto failure = replyFailure(*reply); failure && failure->kind != ReplyFailure::Kind::noAnswer) {
            done(std::unexpected(ProvisioningRequestFailure{
                std::nullopt,
                failure->kind != ReplyFailure::Kind::cut    ? QNetworkReply::OperationCanceledError
                : reply->error() != QNetworkReply::NoError ? reply->error()
                                                           : QNetworkReply::RemoteHostClosedError,
                failure->reason}));
            return;
        }
        // No status means no HTTP response came, so Qt's own error says why. The NETWORK code
        // covers the case where Qt reports none.
        if (!statusAttribute.isValid()) {
            if (reply->error() != QNetworkReply::NoError) {
                done(std::unexpected(ProvisioningRequestFailure{std::nullopt, reply->error(), reply->errorString()}));
                return;
            }
            done(std::unexpected(ProvisioningRequestFailure{
                ProvisioningAPIError{QStringLiteral("NETWORK"), QStringLiteral("Invalid response"), 0}, 0, {}}));
            return;
        }
        const int status = statusAttribute.toInt();
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
        // Parsed before the status is judged, so an HTML page sent with 502 gives PARSE_ERROR
        // carrying status 502, not HTTP_502.
        if (!doc.isObject()) {
            done(std::unexpected(ProvisioningRequestFailure{
                ProvisioningAPIError{QStringLiteral("PARSE_ERROR"), QStringLiteral("Failed to parse response"), status}, 0, {}}));
            return;
        }
        const QJsonObject object = doc.object();
        if (status < 400) {
            done(object);
            return;
        }
        // Each field falls back separately when it is absent or not a string: an empty object with
        // status 503 becomes HTTP_503 and "Server error".
        const QJsonValue code = object.value(QLatin1String("code"));
        const QJsonValue message = object.value(QLatin1String("message"));
        done(std::unexpected(ProvisioningRequestFailure{
            ProvisioningAPIError{code.isString() ? code.toString() : QStringLiteral("HTTP_") + QString::number(status),
                                 message.isString() ? message.toString() : QStringLiteral("Server error"), status},
            0, {}}));
    });
}
