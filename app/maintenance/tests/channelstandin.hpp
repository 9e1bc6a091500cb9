#pragma once
// The portal's administrative channel as the tests see it: a secure WebSocket server on the
// loopback under the test authority, keeping every frame it receives; the test writes the
// portal's side.
#include "maintenance/tests/portalstandin.hpp"

#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

namespace maintenancetest {

// The portal's channel endpoint: a secure WebSocket server keeping every frame it receives.
class ChannelStandIn : public QObject {
public:
    explicit ChannelStandIn(const TestPki& pki) : server_("portal", QWebSocketServer::SecureMode) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(QSslCertificate::fromPath(pki.certFile));
        QFile keyFile(pki.keyFile);
        if (keyFile.open(QIODevice::ReadOnly)) tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        server_.setSslConfiguration(tls);
        listening_ = server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* s = server_.nextPendingConnection()) {
                s->setParent(this);
                paths.push_back(s->requestUrl().path());
                clients.push_back(s);
                QObject::connect(s, &QWebSocket::textMessageReceived, this, [this](const QString& t) { frames.push_back(t); });
                QObject::connect(s, &QWebSocket::binaryMessageReceived, this,
                                 [this](const QByteArray& b) { frames.push_back("binary:" + QString::fromUtf8(b)); });
            }
        });
    }
    bool listening() const { return listening_; }
    QUrl url() const { return QUrl("wss://127.0.0.1:" + QString::number(server_.serverPort()) + "/ws/presence"); }
    void send(const QByteArray& json, bool binary = false) {
        ASSERT_FALSE(clients.isEmpty());
        if (binary) clients.last()->sendBinaryMessage(json);
        else clients.last()->sendTextMessage(QString::fromUtf8(json));
    }

    QStringList frames;
    QStringList paths;
    QList<QPointer<QWebSocket>> clients;

private:
    QWebSocketServer server_;
    bool listening_ = false;
};

}  // namespace maintenancetest
