#include "pbx-crm/integration.hpp"

#include <QHostAddress>
#include <QNetworkReply>
#include <QPointer>

QString IntegrationError::description() const {
    switch (kind) {
    case Kind::httpError:
        return QStringLiteral("HTTP %1: ").arg(code) + message;
    case Kind::actionFailed:
    case Kind::transport:
        return message;
    case Kind::invalidURL:
        return QStringLiteral("Invalid URL - must include http:// or https://");
    case Kind::invalidResponse:
        return QStringLiteral("Invalid response from server");
    case Kind::authenticationFailed:
        return QStringLiteral("Authentication failed - check username/password");
    case Kind::notConnected:
        return QStringLiteral("Not connected");
    case Kind::notImplemented:
        return QStringLiteral("Not implemented");
    case Kind::sessionExpired:
        return QStringLiteral("Session expired");
    }
    return {};
}

QString Integration::setting(const char* key) const {
    const auto it = config_.settings.constFind(QLatin1String(key));
    if (it == config_.settings.cend()) return {};
    const std::string_view v = it->utf8();
    return QString::fromUtf8(v.data(), qsizetype(v.size()));
}

namespace crmhttp {

QByteArray queryValue(const QString& number) { return QUrl::toPercentEncoding(number); }

void collect(QNetworkReply* reply, std::function<void(IntegrationOutcome<Answer>)> done) {
    auto body = std::make_shared<QByteArray>();
    auto cut = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body, cut] {
        body->append(reply->read(kMaxAnswerBytes + 1 - body->size()));
        if (body->size() > kMaxAnswerBytes) {
            *cut = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, body, cut, done = std::move(done)] {
        reply->deleteLater();
        if (!*cut) body->append(reply->read(kMaxAnswerBytes + 1 - body->size()));
        if (*cut || body->size() > kMaxAnswerBytes)
            return done(std::unexpected(IntegrationError::of(IntegrationError::Kind::transport,
                                                             QStringLiteral("The answer is larger than 4 MB"))));
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return done(std::unexpected(IntegrationError::of(IntegrationError::Kind::transport, reply->errorString())));
        done(Answer{status.toInt(), std::move(*body)});
    });
}

}  // namespace crmhttp
