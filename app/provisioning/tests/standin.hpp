#pragma once
// A local HTTPS stand-in for the provisioning service: a QSslServer on 127.0.0.1 with a server
// certificate signed by a test authority that openssl makes once per test process. Each
// request is answered by the handler the test sets: a status and body, no answer at all
// (slow), a dropped connection, an answer cut short of the length it declares (closed, or left
// open and silent), or a connection the test holds and writes to itself (a service that
// trickles). The test authority goes only into the TLS configuration the test hands to the
// manager.
#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace provtest {

struct Certificates {
    QSslCertificate authority;
    QSslCertificate server;
    QSslKey key;
    // A PBX's own: a second key in a self-signed certificate naming another host only.
    QSslCertificate selfSigned;
    QSslKey selfSignedKey;
    // The SHA-256 of each certificate's public key as openssl computes it.
    QString serverPin;
    QString selfSignedPin;
    QString error;

    // Made once per process: a CA, and a localhost/127.0.0.1 certificate it signs.
    static const Certificates& shared() {
        static const Certificates made = make();
        return made;
    }

private:
    static Certificates make() {
        Certificates c;
        QTemporaryDir dir;
        const QString d = dir.path();
        const auto run = [&](const QStringList& args) {
            QProcess p;
            p.setWorkingDirectory(d);
            p.start(QStringLiteral("openssl"), args);
            if (!p.waitForFinished(30000) || p.exitCode() != 0) {
                c.error += QString::fromUtf8(p.readAllStandardError());
                return false;
            }
            return true;
        };
        QFile ext(d + QStringLiteral("/ext.cnf"));
        ext.open(QIODevice::WriteOnly);
        ext.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        ext.close();
        const bool ok =
            run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Provisioning Test CA"}) &&
            run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
                 "-out", "server.csr", "-subj", "/CN=localhost"}) &&
            run({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                 "server.crt", "-days", "2", "-extfile", "ext.cnf"}) &&
            run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "pbx.key",
                 "-out", "pbx.crt", "-days", "2", "-subj", "/CN=pbx.other", "-addext", "subjectAltName=DNS:pbx.other"});
        if (!ok) return c;
        const auto pinOf = [&](const char* file) {
            QProcess p;
            p.setWorkingDirectory(d);
            p.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                            QStringLiteral("openssl x509 -in %1 -pubkey -noout | openssl pkey -pubin -outform der"
                                                           " | openssl dgst -sha256").arg(QLatin1String(file))});
            p.waitForFinished(30000);
            return QString::fromLatin1(p.readAllStandardOutput()).trimmed().section(QLatin1Char(' '), -1);
        };
        c.serverPin = pinOf("server.crt");
        c.selfSignedPin = pinOf("pbx.crt");
        const auto read = [&](const char* name) {
            QFile f(d + QLatin1Char('/') + QLatin1String(name));
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        };
        c.authority = QSslCertificate(read("ca.crt"));
        c.server = QSslCertificate(read("server.crt"));
        c.key = QSslKey(read("server.key"), QSsl::Ec);
        c.selfSigned = QSslCertificate(read("pbx.crt"));
        c.selfSignedKey = QSslKey(read("pbx.key"), QSsl::Ec);
        return c;
    }
};

// The client side: the system's default configuration with the test authority added.
inline QSslConfiguration clientTls() {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificate(Certificates::shared().authority);
    return tls;
}

struct Request {
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray header(const QByteArray& name) const {
        for (const auto& [k, v] : headers)
            if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
        return {};
    }
};

struct Response {
    enum class Mode { answer, silent, drop, cut, stalled, held };
    Mode mode = Mode::answer;
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    qsizetype declaredLength = -1;  // cut: the Content-Length sent before `body` and the close
    static Response json(int status, const QByteArray& body) { return {Mode::answer, status, body}; }
    static Response silent() { return {Mode::silent, 0, {}}; }
    static Response drop() { return {Mode::drop, 0, {}}; }
    static Response cut(int status, const QByteArray& body, qsizetype declared) {
        return {Mode::cut, status, body, "application/json", declared};
    }
    // As cut, but the connection stays open: the service goes silent in the middle of its body.
    static Response stalled(int status, const QByteArray& body, qsizetype declared) {
        return {Mode::stalled, status, body, "application/json", declared};
    }
    // Nothing is written: the connection goes to `held` for the test to write to.
    static Response held() { return {Mode::held, 0, {}}; }
};

class StandIn : public QObject {
public:
    explicit StandIn(QSslCertificate certificate = Certificates::shared().server, QSslKey key = Certificates::shared().key) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(certificate);
        tls.setPrivateKey(key);
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // no client certificate is asked
        server_.setSslConfiguration(tls);
        server_.setHandshakeTimeout(5000);
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (server_.hasPendingConnections()) accept(static_cast<QSslSocket*>(server_.nextPendingConnection()));
        });
    }
    QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(server_.serverPort()); }
    // Reached by the name in the certificate, for the checks that compare names.
    QString baseByName() const { return QStringLiteral("https://localhost:%1").arg(server_.serverPort()); }
    bool listening() const { return server_.isListening(); }

    std::function<Response(const Request&)> handler = [](const Request&) { return Response::json(404, "{}"); };
    QList<Request> requests;
    QList<QPointer<QSslSocket>> held;

private:
    void accept(QSslSocket* socket) {
        socket->setParent(this);
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0) return;
            Request r;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            r.method = first.value(0);
            r.path = first.value(1);
            qsizetype length = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon < 0) continue;
                r.headers.push_back({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
                if (r.headers.back().first.compare("content-length", Qt::CaseInsensitive) == 0)
                    length = r.headers.back().second.toLongLong();
            }
            if (buffer->size() < end + 4 + length) return;
            r.body = buffer->mid(end + 4, length);
            buffer->clear();
            requests.push_back(r);
            const Response answer = handler(r);
            if (answer.mode == Response::Mode::silent) return;
            if (answer.mode == Response::Mode::drop) {
                socket->abort();
                return;
            }
            if (answer.mode == Response::Mode::held) {
                held.push_back(socket);
                return;
            }
            const bool short_ = answer.mode == Response::Mode::cut || answer.mode == Response::Mode::stalled;
            const qsizetype declared = short_ ? answer.declaredLength : answer.body.size();
            QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + " Answer\r\nContent-Type: " +
                             answer.contentType + "\r\nContent-Length: " + QByteArray::number(declared) +
                             "\r\nConnection: close\r\n\r\n" + answer.body;
            socket->write(out);
            if (answer.mode != Response::Mode::stalled) socket->disconnectFromHost();
        });
    }

    QSslServer server_;
};

}  // namespace provtest
