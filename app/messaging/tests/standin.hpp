/*
 * Serves canned HTTP answers to a test over a local socket. Bytes arriving on a connection gather
 * in a buffer of its own until one whole request is there; the request is then recorded, its
 * answer looked up, and the answer either written at once or queued as a closure until release().
 * The connection closes after its answer, so a client opens a new one for its next request. All of
 * this runs from Qt signals, so the thread that owns the Gateway needs a running event loop. A
 * separate function splits a multipart body into its fields.
 */
#pragma once
// A stand-in for the messaging gateway in the test process: plain HTTP or TLS on the loopback,
// one answer per path (set by the test), requests recorded, and answers to chosen paths held
// back until the test lets them go.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <functional>
#include <memory>

namespace standin {

struct Request {
    QByteArray method;
    QString path;
    QByteArray rawQuery;
    QHash<QByteArray, QByteArray> headers;  // lower-case names
    QByteArray body;
};

struct Answer {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
};

class Gateway : public QObject {
public:
    // `tls`: a server configuration (certificate and key) to serve TLS with; `port`: 0 for
    // any free one.
    explicit Gateway(std::optional<QSslConfiguration> tls = std::nullopt, quint16 port = 0) {
        if (tls) {
            auto* server = new QSslServer(this);
            server->setSslConfiguration(*tls);
            // A failed handshake is the client's to report.
            server_ = server;
        } else {
            server_ = new QTcpServer(this);
        }
        QObject::connect(server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* s = server_->nextPendingConnection()) serve(s);
        });
        server_->listen(QHostAddress::LocalHost, port);
    }
    bool listening() const { return server_->isListening(); }

    quint16 port() const { return server_->serverPort(); }
    QString base(const char* scheme = "http") const {
        return QStringLiteral("%1://localhost:%2/api").arg(QLatin1String(scheme)).arg(port());
    }

    // The key is the path without a leading "/api": an answer set for "/send" goes to a request
    // for "/api/send". requestsTo() compares the path as received, so there the full "/api/send"
    // is needed.
    void set(const QString& path, Answer a) { answers_[path] = std::move(a); }
    void set(const QString& path, int status, const QByteArray& body) { answers_[path] = Answer{status, body}; }
    // The next `count` requests to `path` wait until release().
    void hold(const QString& path, int count) { holds_[path] = count; }
    void release() {
        // The queue is moved out before any answer runs, so the loop works on a list that nothing
        // else changes. Counts left in holds_ stay: after hold(path, 3) and two requests,
        // release() sends two answers and the next request is held.
        auto held = std::move(held_);
        held_.clear();
        for (auto& h : held) h();
    }
    qsizetype heldCount() const { return held_.size(); }

    QList<Request> requests;
    QList<Request> requestsTo(const QString& path) const {
        QList<Request> out;
        for (const Request& r : requests)
            if (r.path == path) out.push_back(r);
        return out;
    }

private:
    void serve(QTcpSocket* socket) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
            // A request may come in several pieces; until the blank line that ends the headers is
            // there, the bytes stay in the buffer for the next readyRead.
            if (headerEnd < 0) return;
            Request r;
            const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
            const QList<QByteArray> first = lines[0].trimmed().split(' ');
            r.method = first.value(0);
            const QByteArray target = first.value(1);
            const qsizetype q = target.indexOf('?');
            r.path = QString::fromLatin1(q < 0 ? target : target.left(q));
            if (q >= 0) r.rawQuery = target.mid(q + 1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0) r.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
            }
            const qsizetype length = r.headers.value("content-length", "0").toLongLong();
            // The 4 is the length of the "\r\n\r\n" after the headers. With headerEnd at 60 and a
            // length of 20 the request is whole at 84 bytes; a missing Content-Length counts as 0.
            if (buffer->size() < headerEnd + 4 + length) return;
            r.body = buffer->mid(headerEnd + 4, length);
            buffer->clear();
            requests.push_back(r);
            const QString path = r.path.startsWith(QLatin1String("/api")) ? r.path.mid(4) : r.path;
            // The answer is copied now, so a later set() does not alter one already held.
            const Answer a = answers_.value(path, Answer{404, "<html>not found</html>", "text/html"});
            // The socket deletes itself on disconnecting, which may happen while its answer is
            // held; the QPointer is then null and the answer is dropped.
            QPointer<QTcpSocket> s(socket);
            auto answer = [s, a] {
                if (!s) return;
                QByteArray out = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Type: " + a.contentType +
                                 "\r\nContent-Length: " + QByteArray::number(a.body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + a.body;
                s->write(out);
                s->disconnectFromHost();
            };
            if (int& n = holds_[path]; n > 0) {
                --n;
                held_.push_back(answer);
            } else {
                answer();
            }
        });
    }

    QTcpServer* server_ = nullptr;
    QHash<QString, Answer> answers_;
    QHash<QString, int> holds_;
    QList<std::function<void()>> held_;
};

// The fields of a multipart form body, read strictly: any byte out of place gives none.
inline std::optional<QList<std::pair<QByteArray, QByteArray>>> parseMultipart(const QByteArray& body,
                                                                              const QByteArray& boundary) {
    QList<std::pair<QByteArray, QByteArray>> fields;
    const QByteArray open = "--" + boundary + "\r\n";
    const QByteArray close = "--" + boundary + "--\r\n";
    const QByteArray disposition = "Content-Disposition: form-data; name=\"";
    qsizetype at = 0;
    while (true) {
        // The closing line must be all that is left of the body, so bytes after it fail both
        // comparisons. A body of the closing line alone gives an empty list, an empty body gives
        // nullopt.
        if (body.mid(at) == close) return fields;
        if (body.mid(at, open.size()) != open) return std::nullopt;
        at += open.size();
        if (body.mid(at, disposition.size()) != disposition) return std::nullopt;
        at += disposition.size();
        const qsizetype nameEnd = body.indexOf("\"\r\n\r\n", at);
        if (nameEnd < 0) return std::nullopt;
        const QByteArray name = body.mid(at, nameEnd - at);
        at = nameEnd + 5;
        const qsizetype valueEnd = body.indexOf("\r\n--" + boundary, at);
        if (valueEnd < 0) return std::nullopt;
        fields.push_back({name, body.mid(at, valueEnd - at)});
        // Skips just the line end, so that the loop's next turn checks the boundary itself as an
        // opening or closing line.
        at = valueEnd + 2;
    }
}

}  // namespace standin
