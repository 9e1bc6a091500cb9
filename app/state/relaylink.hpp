#pragma once
// The agent relay's WebSocket as the hub reads it: every text frame goes to the hub's relay
// handler; a frame or message larger than the handler reads is refused by the socket itself,
// before it is buffered whole.
#include <QObject>
#include <QUrl>

#include <functional>

class QWebSocket;

class RelayLink : public QObject {
    Q_OBJECT

public:
    // `handle` gets each text frame; it is the hub's handleRelayFrame in the application.
    explicit RelayLink(std::function<bool(const QByteArray&)> handle, QObject* parent = nullptr);
    ~RelayLink() override;

    void open(const QUrl& url);
    void close();
    bool isConnected() const;

signals:
    void connectedChanged();

private:
    std::function<bool(const QByteArray&)> handle_;
    QWebSocket* socket_ = nullptr;
};
