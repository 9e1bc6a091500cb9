#pragma once
// A loopback HTTP receiver for the tests: keeps every request (method, path, headers, body)
// and answers each with the status the test sets.
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include "testing/httprequest.hpp"

namespace statetest {

class HttpMock : public QObject {
public:
    using Request = testhttp::Request;

    HttpMock() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    buffer->append(s->readAll());
                    if (buffer->size() > 1024 * 1024) return s->abort();
                    const std::optional<Request> taken = testhttp::takeRequest(*buffer);
                    if (!taken) return;
                    const Request& r = *taken;
                    requests.push_back(r);
                    s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }
    QByteArray url(const char* path) const { return "http://127.0.0.1:" + QByteArray::number(port()) + path; }

    QList<Request> requests;
    int status = 200;

private:
    QTcpServer server_;
};

}  // namespace statetest
