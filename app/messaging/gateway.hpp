#pragma once
// The two request primitives of the messaging gateway: a GET whose query carries the secret,
// and a multipart form POST whose fields carry it. Answers arrive on the caller's thread.
//
// The secret is in the URL of every GET, and Qt's error strings quote the URL: no text made
// here comes from them. A failure reads from the HTTP status or from the kind of transport
// failure only, so an error shown or logged never carries the secret.
#include "messaging/records.hpp"
#include "settings/models/secret.hpp"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <expected>
#include <functional>
#include <optional>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;

class MesvaniGateway : public QObject {
    Q_OBJECT
public:
    using Result = std::expected<QByteArray, MesvaniError>;
    using Done = std::function<void(Result)>;
    using Fields = QList<std::pair<QString, QString>>;

    static constexpr int kTimeoutMs = 15000;

    // `baseURL` is followed by each path as text. `tls` replaces the default TLS configuration
    // (a test's own authority); the peer is always verified.
    explicit MesvaniGateway(QString baseURL, std::optional<QSslConfiguration> tls = std::nullopt,
                            QObject* parent = nullptr);
    ~MesvaniGateway() override;

    QString baseURL() const { return baseURL_; }

    // GET baseURL+path?secret=…&params…; the body of a 200 answer that is not an HTML page.
    void get(const QString& path, const SecretText& secret, const Fields& params, Done done);
    // POST baseURL+path as multipart/form-data; the body of a 200 answer.
    void post(const QString& path, const SecretText& secret, const Fields& fields, Done done);

    // The form body: one part per field in the given order, the secret's part first.
    static QByteArray multipartBody(const QByteArray& boundary, const QByteArray& secretField, const SecretText& secret,
                                    const Fields& fields);
    // The text of a transport failure, by its kind.
    static QString transportText(int networkError);

    // URL text for a log line: scheme, host, port and path; never the query.
    static QString loggableURL(const QUrl& url);

private:
    void finish(QNetworkReply* reply, bool checkErrorPage, const Done& done);

    QString baseURL_;
    std::optional<QSslConfiguration> tls_;
    QNetworkAccessManager* network_;
};
