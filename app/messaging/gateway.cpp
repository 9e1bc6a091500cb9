/*
 * Sends one HTTP request at a time to the messaging gateway's URL and hands the caller either the
 * body of a 200 answer or a MesvaniError. The GET carries the secret in its query and the POST in
 * a multipart body; both then attach a certificate watcher and a size bound to the reply. When the
 * reply finishes, the size flag is looked at first, and finish() sorts the rest in a fixed order:
 * transport failure, HTTP status, body. The answer's JSON is not read here, so a refusal inside a
 * 200 answer reaches the caller as a success.
 */
#include "messaging/gateway.hpp"

#include "kelvor-core/crypto/crypto.hpp"
#include "settings/log.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>
#include <QStringDecoder>
#include <QUrl>
#include <QUuid>

#include <memory>

MesvaniGateway::MesvaniGateway(QString baseURL, std::optional<QSslConfiguration> tls, QObject* parent)
    : QObject(parent), baseURL_(std::move(baseURL)), tls_(std::move(tls)), network_(new QNetworkAccessManager(this)) {}

MesvaniGateway::~MesvaniGateway() = default;

// An aborted reply reports OperationCanceledError, which is why that shares the timeout's text. An
// abort for size never reaches this text, because the finished handlers test their tooLarge flag
// before they call finish().
QString MesvaniGateway::transportText(int networkError) {
    switch (static_cast<QNetworkReply::NetworkError>(networkError)) {
    case QNetworkReply::ConnectionRefusedError: return QStringLiteral("the connection was refused");
    case QNetworkReply::RemoteHostClosedError: return QStringLiteral("the server closed the connection");
    case QNetworkReply::HostNotFoundError: return QStringLiteral("the server was not found");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: return QStringLiteral("the request timed out");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("a secure connection to the server could not be made");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError: return QStringLiteral("the network is not available");
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError: return QStringLiteral("the proxy could not be used");
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError: return QStringLiteral("the server redirected the request");
    default: return QStringLiteral("the request failed (error %1)").arg(networkError);
    }
}

// Dropping the query is what takes the secret out, since get() puts it there.
QString MesvaniGateway::loggableURL(const QUrl& url) {
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

// With boundary B, secret s and one field a=1 the body is the part "secret" holding s, then the
// part "a" holding 1, then the closing "--B--". Names go into the part header unescaped, so they
// must hold no quote or line break, and the boundary must not occur in a value.
QByteArray MesvaniGateway::multipartBody(const QByteArray& boundary, const QByteArray& secretField,
                                         const SecretText& secret, const Fields& fields) {
    QByteArray body;
    const auto part = [&](const QByteArray& name, std::string_view value) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
        // The length is given explicitly, so a zero byte inside a value does not cut it short.
        body.append(value.data(), static_cast<qsizetype>(value.size()));
        body += "\r\n";
    };
    part(secretField, secret.utf8());
    for (const auto& [name, value] : fields) {
        const QByteArray utf8 = value.toUtf8();
        part(name.toUtf8(), std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

namespace {

// What was wrong with the server's certificate, in the TLS library's words (they name the
// problem, never the address).
void noteCertificate(QNetworkReply* reply) {
    // Only records the text; the errors are not ignored, so the handshake still fails. The
    // property stays on the reply until finish() adds it to the failure text.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>& errors) {
        QStringList texts;
        for (const QSslError& e : errors) texts << e.errorString();
        texts.removeDuplicates();
        reply->setProperty("certificateProblem", texts.join(QStringLiteral("; ")));
    });
}

// Stops an answer that grows past the bound while it downloads.
void boundDownload(QNetworkReply* reply, std::shared_ptr<bool> tooLarge) {
    // The total is -1 while the length is unknown, and then only the bytes received count. A
    // declared length over the bound stops the download before that much has arrived.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 received, qint64 total) {
        if (received > mesvani::kMaxBodyBytes || total > mesvani::kMaxBodyBytes) {
            *tooLarge = true;
            // Aborting makes the reply finish, which can run the finished handler inside this
            // call, so the flag has to be set before it.
            reply->abort();
        }
    });
}

}  // namespace

void MesvaniGateway::get(const QString& path, const SecretText& secret, const Fields& params, Done done) {
    // Every item percent-encoded but the unreserved characters, so a "+" or "&" in the secret
    // reaches the server as itself.
    QByteArray query = "secret=" + QUrl::toPercentEncoding(secret.toString());
    for (const auto& [name, value] : params)
        query += '&' + QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    QUrl url(baseURL_ + path);
    // The query is already percent-encoded ASCII: a value "a+b&c" stands in it as "a%2Bb%26c".
    // StrictMode takes it as it is instead of repairing it.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Limits the time without any bytes moving, not the length of the whole request; a slow answer
    // that keeps arriving may take longer.
    request.setTransferTimeout(kTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);  // same host and scheme only
    if (tls_) request.setSslConfiguration(*tls_);
    QNetworkReply* reply = network_->get(request);
    noteCertificate(reply);
    auto tooLarge = std::make_shared<bool>(false);
    boundDownload(reply, tooLarge);
    // The gateway is the connection's context, so once it is destroyed the handler no longer runs
    // and done is not called.
    connect(reply, &QNetworkReply::finished, this, [this, reply, tooLarge, done = std::move(done)] {
        if (*tooLarge) {
            reply->deleteLater();
            done(std::unexpected(MesvaniError::network(QStringLiteral("the answer is too large"))));
            return;
        }
        finish(reply, true, done);
    });
}

void MesvaniGateway::post(const QString& path, const SecretText& secret, const Fields& fields, Done done) {
    // A fresh random boundary for each request makes it practically impossible for a message text
    // to contain it.
    const QByteArray boundary =
        "Boundary-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
    QNetworkRequest request(QUrl(baseURL_ + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "multipart/form-data; boundary=" + boundary);
    request.setTransferTimeout(kTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);  // same host and scheme only
    if (tls_) request.setSslConfiguration(*tls_);
    QByteArray body = multipartBody(boundary, QByteArrayLiteral("secret"), secret, fields);
    QNetworkReply* reply = network_->post(request, body);
    noteCertificate(reply);
    // Qt keeps its own copy to send; this one goes now.
    kelvor::crypto::secure_wipe(body.data(), static_cast<size_t>(body.size()));
    auto tooLarge = std::make_shared<bool>(false);
    boundDownload(reply, tooLarge);
    connect(reply, &QNetworkReply::finished, this, [this, reply, tooLarge, done = std::move(done)] {
        if (*tooLarge) {
            reply->deleteLater();
            done(std::unexpected(MesvaniError::network(QStringLiteral("the answer is too large"))));
            return;
        }
        finish(reply, false, done);
    });
}

void MesvaniGateway::finish(QNetworkReply* reply, bool checkErrorPage, const Done& done) {
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt also sets an error for HTTP answers such as 404. Asking for a missing status first keeps
    // those out of this branch, so they read "HTTP 404" below and only a request that got no
    // answer is told as a transport failure.
    if (!status.isValid() && reply->error() != QNetworkReply::NoError) {
        QString why = transportText(reply->error());
        if (const QString problem = reply->property("certificateProblem").toString(); !problem.isEmpty())
            why += QStringLiteral(" (the server's certificate: ") + problem + QLatin1Char(')');
        done(std::unexpected(MesvaniError::network(why)));
        return;
    }
    const int code = status.isValid() ? status.toInt() : 0;
    // Nothing but 200 passes: a 204, or a redirect that was not followed, is a failure too. A
    // reply with neither status nor error reads "HTTP 0".
    if (code != 200) {
        done(std::unexpected(MesvaniError::network(QStringLiteral("HTTP %1").arg(code))));
        return;
    }
    QByteArray body = reply->readAll();
    if (checkErrorPage) {
        // Stateless makes a character cut off at the end count as an error. A body that is not
        // valid UTF-8 skips the page test and goes to the caller unchanged, whose decoder then has
        // to judge it.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8.decode(body);
        if (!utf8.hasError()) {
            const QString trimmed = text.trimmed();
            if (trimmed.startsWith(QLatin1String("<!")) || trimmed.startsWith(QLatin1String("<html"))) {
                done(std::unexpected(MesvaniError::api(
                    QStringLiteral("Server returned an error page instead of JSON. Check platform configuration."))));
                return;
            }
        }
    }
    done(std::move(body));
}

#include "moc_gateway.cpp"
