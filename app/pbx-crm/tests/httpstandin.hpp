#pragma once
// A loopback HTTP service for the integration tests: every request (method, path, headers,
// body) is kept, and the test's handler writes each answer. A request the test's `hold`
// picks stays unanswered (a slow service) until the test releases it, or writes to its
// connection by hand (a service that trickles). With the test's clock, when each request
// came is kept too.
#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include "testing/httprequest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace crmtest {

// The tests' event loop.
class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "talvane-pbx-crm-tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    // Before the process's exit handlers run, while Qt's own statics still stand. What the
    // last test handed to deleteLater goes first: an integration's network access manager
    // left undeleted keeps its HTTP thread running into the exit handlers, where a late
    // socket event on it (the stand-in closing its connection) crashed the ending process.
    void TearDown() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        app_.reset();
    }

private:
    std::unique_ptr<QCoreApplication> app_;
};

// Runs the event loop until `done` holds; false when it still does not after `ms`.
inline bool within(int ms, const std::function<bool()>& done) {
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

class HttpStandIn : public QObject {
public:
    using Request = testhttp::Request;
    struct Response {
        int status = 200;
        QByteArray body;
        QList<QByteArray> headers;  // whole lines, "Name: value"
    };
    using Handler = std::function<Response(const Request&)>;
    struct Held {
        QPointer<QTcpSocket> socket;
        Request request;
    };

    // `address`: another loopback address (127.0.0.2) stands for another host.
    explicit HttpStandIn(Handler handler, const QHostAddress& address = QHostAddress(QHostAddress::LocalHost))
        : handler_(std::move(handler)) {
        server_.listen(address, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    buffer->append(s->readAll());
                    while (true) {
                        const std::optional<Request> taken = testhttp::takeRequest(*buffer);
                        if (!taken) return;
                        requests.push_back(*taken);
                        receivedAt.push_back(now ? now() : -1);
                        if (hold && hold(*taken)) {
                            held.push_back({s, *taken});
                            continue;
                        }
                        s->write(answer(*taken));
                    }
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }
    QString url(const QString& path = {}) const {
        return QStringLiteral("http://%1:%2").arg(server_.serverAddress().toString()).arg(port()) + path;
    }
    qsizetype count(const QByteArray& path) const {
        return std::count_if(requests.cbegin(), requests.cend(), [&](const Request& r) { return r.path == path; });
    }
    // The handler's answer as it goes on the wire.
    QByteArray answer(const Request& r) const {
        const Response a = handler_(r);
        QByteArray out = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Length: " +
                         QByteArray::number(a.body.size()) + "\r\n";
        for (const QByteArray& h : a.headers) out += h + "\r\n";
        return out + "\r\n" + a.body;
    }
    // Answers the held requests `which` picks (every one without it), in the order they came.
    qsizetype release(const std::function<bool(const Request&)>& which = {}) {
        qsizetype n = 0;
        for (qsizetype i = 0; i < held.size();) {
            if (which && !which(held[i].request)) {
                ++i;
                continue;
            }
            const Held h = held.takeAt(i);
            if (h.socket) h.socket->write(answer(h.request));
            ++n;
        }
        return n;
    }
    // Requests still held whose connection is open (the client has not given up on them).
    qsizetype heldOpen() const {
        return std::count_if(held.cbegin(), held.cend(), [](const Held& h) {
            return h.socket && h.socket->state() == QAbstractSocket::ConnectedState;
        });
    }

    std::function<bool(const Request&)> hold;
    // The test's clock, in milliseconds: when each request came is kept beside it.
    std::function<qint64()> now;
    QList<Request> requests;
    QList<qint64> receivedAt;
    QList<Held> held;

private:
    Handler handler_;
    QTcpServer server_;
};

}  // namespace crmtest
