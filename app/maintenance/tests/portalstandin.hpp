#pragma once
// The maker's portal as the tests see it: an HTTPS receiver on the loopback with a
// certificate made by openssl under a test authority, keeping every request and answering
// each with the next scripted answer (a status and a body, or a dropped connection), or in a
// hostile way: trickled a byte at a time, cut short of its Content-Length or of its closing
// chunk, or silent after its headers.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <functional>
#include "testing/httprequest.hpp"

#include <memory>

namespace maintenancetest {

// A test authority and a certificate for 127.0.0.1 (and 127.0.0.2, which stands for another
// host) signed by it, made in `folder`.
// Empty when openssl fails.
struct TestPki {
    QString caFile, certFile, keyFile;
    bool ok = false;

    static TestPki make(const QString& folder) {
        TestPki p;
        QDir().mkpath(folder);
        p.caFile = folder + "/ca.pem";
        p.certFile = folder + "/server.pem";
        p.keyFile = folder + "/server.key";
        const QString caKey = folder + "/ca.key", csr = folder + "/server.csr", ext = folder + "/ext.cnf";
        QFile e(ext);
        if (!e.open(QIODevice::WriteOnly)) return p;
        e.write("subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        e.close();
        auto run = [](const QStringList& args) {
            QProcess openssl;
            openssl.start(QStringLiteral("openssl"), args);
            return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit &&
                   openssl.exitCode() == 0;
        };
        p.ok = run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    caKey, "-out", p.caFile, "-days", "2", "-subj", "/CN=Talvane Test Authority"}) &&
               run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p.keyFile,
                    "-out", csr, "-subj", "/CN=127.0.0.1"}) &&
               run({"x509", "-req", "-in", csr, "-CA", p.caFile, "-CAkey", caKey, "-CAcreateserial", "-out",
                    p.certFile, "-days", "2", "-extfile", ext});
        return p;
    }
    QList<QSslCertificate> authorities() const { return QSslCertificate::fromPath(caFile); }
};

class PortalStandIn : public QObject {
public:
    using Request = testhttp::Request;
    struct Answer {
        int status = 201;
        QByteArray body = R"({"feedback_id":7})";
        bool drop = false;  // close the connection without an answer
        QList<QByteArray> headers{};  // more header lines, "Name: value"
        // Hostile ways of answering (a GET's body; a HEAD is answered whole unless its head trickles):
        qsizetype declaredLength = -1;  // the Content-Length sent when not -1: longer than the body, a cut answer
        bool chunked = false;           // the body as one chunk, then the close without the closing chunk
        bool silentAfterHeaders = false;  // the status line and headers, then nothing; the connection stays open
        int trickleMs = 0;                // one byte every trickleMs, the connection open until the last
        bool trickleHead = false;         // with trickleMs: the status line and headers trickle too
    };

    PortalStandIn(const TestPki& pki, quint16 port = 0, const QHostAddress& address = QHostAddress(QHostAddress::LocalHost)) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(QSslCertificate::fromPath(pki.certFile));
        QFile keyFile(pki.keyFile);
        if (keyFile.open(QIODevice::ReadOnly)) tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        server_.setSslConfiguration(tls);
        listening_ = server_.listen(address, port);
        QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) serve(s);
        });
    }
    bool listening() const { return listening_; }
    quint16 port() const { return server_.serverPort(); }
    QUrl url() const { return QUrl("https://" + server_.serverAddress().toString() + ":" + QString::number(port())); }

    QList<Answer> script;  // answers in order; then `otherwise`
    Answer otherwise;
    // Fixed answers by path (the query left out), served to GET and HEAD before the script.
    QHash<QByteArray, Answer> files;
    QList<Request> requests;
    // Runs as each request is kept, before it is answered (the client is still waiting).
    std::function<void(const Request&)> onRequest;

private:
    void serve(QTcpSocket* s) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
            buffer->append(s->readAll());
            if (buffer->size() > 8 * 1024 * 1024) return s->abort();
            const std::optional<Request> taken = testhttp::takeRequest(*buffer);
            if (!taken) return;
            const Request& r = *taken;
            // The client sends a request again by itself when the connection closes before
            // any answer; such a repeat is dropped too and counts as the same request.
            if (!droppedBody_.isNull() && r.body == droppedBody_) return s->abort();
            droppedBody_ = QByteArray();
            requests.push_back(r);
            if (onRequest) onRequest(r);
            const QByteArray pathOnly = r.path.left(r.path.indexOf('?') < 0 ? r.path.size() : r.path.indexOf('?'));
            const Answer a = files.contains(pathOnly) ? files.value(pathOnly)
                             : script.isEmpty()       ? otherwise
                                                      : script.takeFirst();
            if (a.drop) {
                droppedBody_ = r.body;
                return s->abort();
            }
            QByteArray more;
            for (const QByteArray& h : a.headers) more += h + "\r\n";
            const bool head = r.method == "HEAD";
            more += a.chunked && !head ? QByteArray("Transfer-Encoding: chunked\r\n")
                                       : "Content-Length: " +
                                             QByteArray::number(a.declaredLength >= 0 ? a.declaredLength : a.body.size()) + "\r\n";
            const QByteArray top = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Type: application/json\r\n" +
                                   more + "Connection: close\r\n\r\n";
            QByteArray body = head ? QByteArray() : a.body;
            if (a.chunked && !head) body = QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n";
            if (a.silentAfterHeaders && !head) {
                s->write(top);
                return;
            }
            if (a.trickleMs > 0 && (!head || a.trickleHead)) {
                s->write(a.trickleHead ? QByteArray() : top);
                auto rest = std::make_shared<QByteArray>(a.trickleHead ? top + body : body);
                auto* drip = new QTimer(s);
                QObject::connect(drip, &QTimer::timeout, s, [s, drip, rest] {
                    if (rest->isEmpty()) {
                        drip->stop();
                        return s->disconnectFromHost();
                    }
                    s->write(rest->left(1));
                    rest->remove(0, 1);
                });
                drip->start(a.trickleMs);
                return;
            }
            s->write(top + body);
            s->disconnectFromHost();
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }

    QSslServer server_;
    bool listening_ = false;
    QByteArray droppedBody_;
};

}  // namespace maintenancetest
