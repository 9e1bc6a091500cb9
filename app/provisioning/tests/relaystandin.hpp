#pragma once
// A local stand-in for the maker's agent relay: a QWebSocketServer in secure mode on
// 127.0.0.1 with the test authority's "localhost" certificate. It keeps every frame the phone
// sends and the close code and reason each phone socket ended with; the test writes the
// relay's side. It can stop listening and listen again on the same port.
#include "standin.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>

namespace provtest {

class RelayStandIn : public QObject {
public:
    struct Peer {
        QWebSocket* socket = nullptr;
        QStringList texts;
        int binaries = 0;
        bool closed = false;
        int closeCode = -1;
        QString closeReason;
    };

    RelayStandIn() : RelayStandIn(testAuthorityTls(), 0) {}
    // With a certificate of the caller's and on a fixed port (0: any free one).
    RelayStandIn(QSslConfiguration tls, quint16 port) : server_(QStringLiteral("relay"), QWebSocketServer::SecureMode), port_(port) {
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // no client certificate is asked
        server_.setSslConfiguration(tls);
        QObject::connect(&server_, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* s = server_.nextPendingConnection()) {
                s->setParent(this);
                auto peer = std::make_shared<Peer>();
                peer->socket = s;
                peers.push_back(peer);
                QObject::connect(s, &QWebSocket::textMessageReceived, this, [peer](const QString& t) { peer->texts << t; });
                QObject::connect(s, &QWebSocket::binaryMessageReceived, this, [peer](const QByteArray&) { ++peer->binaries; });
                QObject::connect(s, &QWebSocket::disconnected, this, [peer] {
                    peer->closed = true;
                    peer->closeCode = peer->socket->closeCode();
                    peer->closeReason = peer->socket->closeReason();
                });
            }
        });
        listen();
    }
    bool listen() { return server_.listen(QHostAddress::LocalHost, port_) && (port_ = server_.serverPort()); }
    void stopListening() { server_.close(); }
    quint16 port() const { return port_; }
    QString url() const { return QStringLiteral("wss://localhost:%1/ws/phone").arg(port_); }

    std::shared_ptr<Peer> last() const { return peers.isEmpty() ? nullptr : peers.back(); }
    void send(const QJsonObject& message) const { last()->socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact))); }
    void sendText(const QString& text) const { last()->socket->sendTextMessage(text); }
    void sendBinary(const QByteArray& bytes) const { last()->socket->sendBinaryMessage(bytes); }

    QList<std::shared_ptr<Peer>> peers;

private:
    static QSslConfiguration testAuthorityTls() {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(Certificates::shared().server);
        tls.setPrivateKey(Certificates::shared().key);
        return tls;
    }

    QWebSocketServer server_;
    quint16 port_ = 0;
};

}  // namespace provtest
