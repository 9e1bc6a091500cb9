/*
 * Passes each text message of a QWebSocket to the handler as UTF-8 bytes and joins the socket's
 * connect and disconnect into one signal without a value, so a listener asks isConnected() for the
 * state.
 */
#include "state/relaylink.hpp"

#include "state/relaydata.hpp"

#include <QWebSocket>

#include <utility>

RelayLink::RelayLink(std::function<bool(const QByteArray&)> handle, QObject* parent)
    : QObject(parent), handle_(std::move(handle)), socket_(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this)) {
    // A message can come in several frames, each small enough alone, so the total needs a limit
    // too.
    socket_->setMaxAllowedIncomingFrameSize(RelayData::kMaxFrameBytes);
    socket_->setMaxAllowedIncomingMessageSize(RelayData::kMaxFrameBytes);
    connect(socket_, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        if (handle_) handle_(text.toUtf8());
    });
    connect(socket_, &QWebSocket::connected, this, &RelayLink::connectedChanged);
    connect(socket_, &QWebSocket::disconnected, this, &RelayLink::connectedChanged);
}

RelayLink::~RelayLink() = default;

void RelayLink::open(const QUrl& url) { socket_->open(url); }
void RelayLink::close() { socket_->close(); }
bool RelayLink::isConnected() const { return socket_->state() == QAbstractSocket::ConnectedState; }

#include "moc_relaylink.cpp"
