#pragma once
// A scripted AMI server in the test process, written from the wire shapes of the manager
// interface: on each connection it sends the greeting line, answers a Login as told and every
// Ping (until it is frozen), writes whatever the test scripts (events, split frames, oversized
// messages) and keeps what the client sent. Plain TCP, or TLS with a certificate made by
// openssl for the fixture.
#include <gtest/gtest.h>

#include <QFile>
#include <QPointer>

#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace amitest {

// A self-signed certificate for 127.0.0.1 made by the openssl command, with the SHA-256
// fingerprint openssl itself reports (so the client's own digest is checked against it).
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
    QString fingerprint;  // 64 upper-case hex digits

    static TestCertificate make(const QString& dir, const QString& name) {
        const QString crt = dir + "/" + name + ".crt", key = dir + "/" + name + ".key";
        QProcess p;
        p.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                            "-subj", "/CN=ami-" + name, "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", crt});
        EXPECT_TRUE(p.waitForFinished(20000)) << "openssl req did not finish";
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        QProcess f;
        f.start("openssl", {"x509", "-in", crt, "-noout", "-fingerprint", "-sha256"});
        EXPECT_TRUE(f.waitForFinished(20000));
        // "sha256 Fingerprint=AB:CD:..."
        QString out = QString::fromLatin1(f.readAllStandardOutput()).trimmed();
        out = out.mid(out.indexOf('=') + 1).remove(':').toUpper();
        QFile c(crt), k(key);
        c.open(QIODevice::ReadOnly);
        k.open(QIODevice::ReadOnly);
        TestCertificate t;
        t.certificate = QSslCertificate(c.readAll(), QSsl::Pem);
        t.key = QSslKey(k.readAll(), QSsl::Ec, QSsl::Pem);
        t.fingerprint = out;
        return t;
    }
};

// One message the client sent: its header lines as the stand-in reads them.
using Message = QMap<QString, QString>;

class AMIStandIn : public QObject {
public:
    enum class LoginReply { accept, refuseWithMessage, refuseBare, silent };

    explicit AMIStandIn(const TestCertificate* tls = nullptr) {
        if (tls) {
            auto* server = new QSslServer(this);
            QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
            conf.setLocalCertificate(tls->certificate);
            conf.setPrivateKey(tls->key);
            conf.setPeerVerifyMode(QSslSocket::VerifyNone);
            server->setSslConfiguration(conf);
            server_ = server;
        } else {
            server_ = new QTcpServer(this);
        }
        server_->listen(QHostAddress::LocalHost, 0);
        QObject::connect(server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* s = server_->nextPendingConnection()) accept(s);
        });
    }
    quint16 port() const { return server_->serverPort(); }

    LoginReply loginReply = LoginReply::accept;
    // A PBX that stopped (SIGSTOP): the connection stays open, nothing is answered or sent.
    bool frozen = false;
    int connections = 0;
    QList<Message> received;  // every message any client sent, in order
    QByteArray raw;           // every byte any client sent

    bool hasClient() const { return client_ && client_->state() == QAbstractSocket::ConnectedState; }
    QList<Message> actions(const QString& name) const {
        QList<Message> out;
        for (const Message& m : received)
            if (m.value("Action") == name) out << m;
        return out;
    }
    void send(const QByteArray& bytes) {
        if (!client_ || frozen) return;
        client_->write(bytes);
        client_->flush();
    }
    // One AMI message from header pairs.
    static QByteArray message(const QList<std::pair<QString, QString>>& headers) {
        QByteArray out;
        for (const auto& [k, v] : headers) out += (k + ": " + v + "\r\n").toUtf8();
        return out + "\r\n";
    }
    void event(const QString& name, const QList<std::pair<QString, QString>>& headers) {
        QList<std::pair<QString, QString>> all{{"Event", name}, {"Privilege", "call,all"}};
        all += headers;
        send(message(all));
    }
    void dropClient() {
        if (client_) client_->disconnectFromHost();
    }

private:
    void accept(QTcpSocket* s) {
        ++connections;
        client_ = s;
        s->write("Asterisk Call Manager/5.0.1\r\n");
        // Each connection's bytes are framed on their own: what one left unfinished never
        // runs into the next one's first message.
        auto pending = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, this, [this, s, pending] {
            const QByteArray bytes = s->readAll();
            raw += bytes;
            *pending += bytes;
            for (qsizetype end; (end = pending->indexOf("\r\n\r\n")) >= 0;) {
                Message m;
                for (const QByteArray& line : pending->left(end).split('\n')) {
                    const qsizetype colon = line.indexOf(':');
                    if (colon > 0) m.insert(QString::fromUtf8(line.left(colon)), QString::fromUtf8(line.mid(colon + 1)).trimmed());
                }
                pending->remove(0, end + 4);
                received << m;
                answer(s, m);
            }
        });
    }
    void answer(QTcpSocket* s, const Message& m) {
        if (frozen) return;
        if (m.value("Action") == "Ping") {
            s->write(message({{"Response", "Success"}, {"ActionID", m.value("ActionID")}, {"Ping", "Pong"},
                              {"Timestamp", "1766000000.000000"}}));
            return;
        }
        if (m.value("Action") != "Login") return;
        const QString id = m.value("ActionID");
        switch (loginReply) {
        case LoginReply::accept:
            s->write(message({{"Response", "Success"}, {"ActionID", id}, {"Message", "Authentication accepted"}}));
            break;
        case LoginReply::refuseWithMessage:
            s->write(message({{"Response", "Error"}, {"ActionID", id}, {"Message", "Authentication failed"}}));
            break;
        case LoginReply::refuseBare: s->write(message({{"Response", "Error"}, {"ActionID", id}})); break;
        case LoginReply::silent: break;
        }
    }

    QTcpServer* server_ = nullptr;
    QPointer<QTcpSocket> client_;
};

}  // namespace amitest
