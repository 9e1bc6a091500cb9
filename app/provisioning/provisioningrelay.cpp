// The agent relay socket: one WebSocket to the maker's relay for every provisioned extension
// of the machine. It authenticates with one session's token (10 s to answer), subscribes the
// other sessions, sends a heartbeat, and reconnects with a doubling back-off. Until the relay
// has accepted the token, only its answer to it is read. A relay that says nothing within
// kHeartbeatAckBound of a heartbeat is taken for gone (a link half open, a relay frozen): the
// socket is dropped and a new one made, and the board shows itself offline meanwhile.
#include "provisioning/provisioningmanager.hpp"

#include "calls/sipmanager.hpp"
#include "clock/scheduler.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "settings/log.hpp"
#include "settings/models/json.hpp"
#include "settings/models/networktext.hpp"

#include <QJsonDocument>
#include <QPointer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <chrono>

namespace {

using tvplog::log;

// A relay text as a log line carries it: plain, bounded, escaped.
QString shown(const QString& relayText) { return escapedForLog(networktext::plain(relayText, 256)); }

// A value of another type counts as missing instead of turning into an empty string, so callers
// can fall back to another place or a default.
std::optional<QString> textOf(const QJsonValue& v) { return v.isString() ? std::optional(v.toString()) : std::nullopt; }

std::optional<bool> boolOf(const QJsonValue& v) { return v.isBool() ? std::optional(v.toBool()) : std::nullopt; }

// The relay's settings are taken within bounds, so a zero, negative or huge value can neither
// spin a timer nor overflow one.
constexpr double kMinHeartbeat = 5, kMaxHeartbeat = 3600;
// These bounds apply to both the first reconnect delay and its ceiling.
constexpr double kMinDelay = 1, kMaxDelay = 3600;
constexpr double kDefaultHeartbeat = 60, kDefaultInitialDelay = 5, kDefaultMaxDelay = 60;
// After this many doubled waits in a row, every further attempt waits the long delay.
constexpr int kDoubledAttempts = 10;
// In seconds, and not capped by maxReconnectDelay: it takes over even where the relay has set a
// lower ceiling.
constexpr double kLongDelay = 300;
// How long the relay has to answer a heartbeat (its "heartbeat_ack", or any message).
constexpr std::chrono::seconds kHeartbeatAckBound{15};

// Reads a number of seconds and holds it between low and high. With fallback 60, low 5 and high
// 3600, a missing value or the text "30" gives 60, 2 gives 5, 90 stays 90 and 100000 gives 3600.
double seconds(const QJsonObject& o, QLatin1StringView key, double fallback, double low, double high) {
    const QJsonValue v = o.value(key);
    if (!v.isDouble()) return fallback;
    const double d = v.toDouble();
    if (!(d >= low)) return low;  // also NaN
    return std::min(d, high);
}

// Fractions below a millisecond are cut off. The values passed in are bounded to 3600 s, so the
// product stays far from the limit of qint64.
std::chrono::milliseconds millis(double s) { return std::chrono::milliseconds(static_cast<qint64>(s * 1000.0)); }

}  // namespace

// State of the one relay connection and its timers. The manager's methods use ws_ without testing
// it, so initRelaySocket has to run before any of them. Back-off values and failingSince outlive a
// single socket, while task, receiveEnded and authenticated are set afresh for each connection.
struct ProvisioningManager::RelaySocket {
    std::shared_ptr<KelvorScheduler> scheduler;
    // Also serves as identity: handlers compare their own socket with this one and ignore signals
    // from a socket that has been replaced.
    QPointer<QWebSocket> task;
    // The current socket failed: its loop is over, whatever else it still reports.
    bool receiveEnded = false;
    // Set by auth_ok alone. While it is false, handleWSFrame lets through only the two answers to
    // the token.
    bool authenticated = false;
    KelvorScheduler::TaskPtr authTimeout;
    KelvorScheduler::TaskPtr heartbeat;
    KelvorScheduler::TaskPtr ackDeadline;  // set while a heartbeat waits for the relay's word
    // The first failure since the relay was last connected.
    std::optional<std::chrono::steady_clock::time_point> failingSince;
    KelvorScheduler::TaskPtr reconnect;
    // Counts scheduled reconnects since the last auth_ok or reset. A socket that merely opens does
    // not clear it, so a relay that accepts connections but refuses the token still meets growing
    // waits.
    int reconnectAttempts = 0;
    // The wait used last, not the next one: scheduleWSReconnect doubles it before using it.
    double reconnectDelay = kDefaultInitialDelay;
    double initialReconnectDelay = kDefaultInitialDelay;
    double maxReconnectDelay = kDefaultMaxDelay;
    double heartbeatInterval = kDefaultHeartbeat;

    // Takes the pointer by reference and empties it, because an empty pointer is how the code
    // tells that no timer is running. An already empty one is fine.
    static void cancel(KelvorScheduler::TaskPtr& t) {
        if (t) t->cancel();
        t.reset();
    }
    ~RelaySocket() {
        cancel(authTimeout);
        cancel(heartbeat);
        cancel(ackDeadline);
        cancel(reconnect);
        // The signals are cut before the abort, since abort can emit some, and their handlers
        // would then run against a manager that is being taken down.
        if (QWebSocket* socket = task.data()) {
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
            socket->abort();
            delete socket;
        }
    }
};

// A scheduler given in endpoints_ takes precedence, so the timers and the clock used here can be
// replaced together.
void ProvisioningManager::initRelaySocket() {
    ws_ = std::make_shared<RelaySocket>();
    ws_->scheduler = endpoints_.scheduler ? endpoints_.scheduler : KelvorScheduler::system();
}

bool ProvisioningManager::wsAuthenticated() const { return ws_->authenticated; }
int ProvisioningManager::wsReconnectAttempts() const { return ws_->reconnectAttempts; }
double ProvisioningManager::wsReconnectDelay() const { return ws_->reconnectDelay; }
double ProvisioningManager::wsInitialReconnectDelay() const { return ws_->initialReconnectDelay; }
double ProvisioningManager::wsMaxReconnectDelay() const { return ws_->maxReconnectDelay; }
double ProvisioningManager::wsHeartbeatInterval() const { return ws_->heartbeatInterval; }
std::optional<std::chrono::milliseconds> ProvisioningManager::wsFailingFor() const {
    // The span is measured with the scheduler's own clock, the same one that set failingSince;
    // mixing in another clock would give a meaningless difference.
    if (!ws_->failingSince || wsStatus_ == ProvisioningWSStatus::connected) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(ws_->scheduler->now() - *ws_->failingSince);
}

// Puts the wait back to the initial delay without touching a reconnect already scheduled;
// resetWSReconnect does both.
void ProvisioningManager::resetWSReconnectBackoff() {
    ws_->reconnectAttempts = 0;
    ws_->reconnectDelay = ws_->initialReconnectDelay;
}

void ProvisioningManager::cancelWSReconnect() { RelaySocket::cancel(ws_->reconnect); }

void ProvisioningManager::resetWSReconnect() {
    if (hooks_.resetWSReconnect) return hooks_.resetWSReconnect();
    resetWSReconnectBackoff();
    cancelWSReconnect();
}

// ---- Connection

const ProvisionedSession* ProvisioningManager::authenticatingSession() const {
    // Picks the session whose token opens the socket: the latest provisioned active one, or the
    // latest of all if none is active. Sessions with their own PBX link are passed over. On equal
    // times the first in the list wins. The pointer leads into currentConfig_ and is good only
    // until that is replaced.
    if (!currentConfig_) return nullptr;
    const auto latest = [this](bool activeOnly) {
        const ProvisionedSession* best = nullptr;
        for (const ProvisionedSession& s : currentConfig_->sessions)
            if (!s.talvanePbx && (s.isActive || !activeOnly) && (!best || s.provisionedAt > best->provisionedAt)) best = &s;
        return best;
    };
    const ProvisionedSession* chosen = latest(true);
    return chosen ? chosen : latest(false);
}

// Starts a new connection from the configuration as it is now, replacing any earlier socket.
// Without a relay address or a session to authenticate with, it only tears down what exists.
// Success here means the attempt has begun; the status becomes connected in handleAuthOk.
void ProvisioningManager::connectWebSocket() {
    if (hooks_.connectWebSocket) {
        hooks_.connectWebSocket();
        return;
    }
    if (!currentConfig_ || currentConfig_->wsUrl.isEmpty()) {
        tearDownWebSocket();
        return;
    }
    const ProvisionedSession* chosen = authenticatingSession();
    if (!chosen) {
        tearDownWebSocket();
        return;
    }
    if (currentConfig_->suspended) {
        log(QStringLiteral("[Prov WS] Provisioning is suspended — not connecting"));
        return;
    }
    QString address = currentConfig_->wsUrl;
    // The session token is sent to this address, so one that fails the check is swapped for the
    // default. Only the local copy changes; the stored address stays as it is.
    if (!isTrustedAgentWsUrl(address)) {
        const QString fallback = defaultAgentWsUrl();
        if (address != fallback)
            log(QStringLiteral("[Prov WS] The stored agent address is not wss:// on a Talvane host — using the default"));
        address = fallback;
    }
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        log(QStringLiteral("[Prov WS] Invalid WS URL"));
        return;
    }
    // Copied before the teardown, so the token no longer depends on the chosen pointer into the
    // configuration.
    SecretText token = chosen->sessionToken;
    tearDownWebSocket();

    auto* task = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    task->setMaxAllowedIncomingFrameSize(kMaxRelayMessageBytes);
    task->setMaxAllowedIncomingMessageSize(kMaxRelayMessageBytes);
    task->setSslConfiguration(tls());
    // Set before the handlers are connected and the socket opened, because each handler drops
    // signals from a socket that is not ws_->task.
    ws_->task = task;
    ws_->receiveEnded = false;
    ws_->authenticated = false;
    setWsStatus(ProvisioningWSStatus::connecting);

    RelaySocket::cancel(ws_->authTimeout);
    QPointer<ProvisioningManager> self(this);
    // The timer starts before the socket is opened, so the time for connecting and the TLS
    // handshake counts toward the limit as well as the relay's answer.
    ws_->authTimeout = ws_->scheduler->after(std::chrono::seconds(kAuthTimeoutSeconds), [self] {
        if (!self || self->ws_->authenticated) return;
        log(QStringLiteral("[Prov WS] Auth timeout — closing connection"));
        if (QWebSocket* current = self->ws_->task.data())
            current->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Auth timeout"));
    });
    // The token goes as soon as the socket is open.
    connect(task, &QWebSocket::connected, this, [this, task, token = std::move(token)] {
        if (ws_->task != task) return;
        sendWSMessage(QJsonObject{{QStringLiteral("type"), QStringLiteral("auth")},
                                  {QStringLiteral("session_token"), token.toString()}});
    });
    // Connected before open, so that an error raised early in the attempt is not missed.
    receiveWSMessage(task);
    task->open(url);
    log(QStringLiteral("[Prov WS] Connecting to ") + (url.host().isEmpty() ? QStringLiteral("?") : url.host()));
}

// Differs from tearDownWebSocket in forgetting when the failures began. connectWebSocket uses the
// plain teardown, so that time survives from one attempt to the next.
void ProvisioningManager::disconnectWebSocket() {
    ws_->failingSince.reset();  // given up on purpose: no failure to count from
    if (hooks_.disconnectWebSocket) {
        hooks_.disconnectWebSocket();
        return;
    }
    tearDownWebSocket();
}

// Stops the four timers and the socket, but leaves the attempt count, the delay and failingSince
// alone. connectWebSocket calls this on each attempt, and resetting them here would keep the
// back-off from growing.
void ProvisioningManager::tearDownWebSocket() {
    RelaySocket::cancel(ws_->authTimeout);
    RelaySocket::cancel(ws_->reconnect);
    RelaySocket::cancel(ws_->heartbeat);
    RelaySocket::cancel(ws_->ackDeadline);
    closeWSTask();
    ws_->authenticated = false;
    setWsStatus(ProvisioningWSStatus::disconnected);
}

// Lets go of the socket on purpose, without a reconnect. The pointer is cleared and the signals
// are cut before the close; otherwise the socket's own disconnected signal would reach
// endWSReceive and schedule one.
void ProvisioningManager::closeWSTask() {
    RelaySocket::cancel(ws_->ackDeadline);
    QWebSocket* task = ws_->task.data();
    ws_->task.clear();
    if (!task) return;
    // Whatever the old socket still reports is not ours any more.
    disconnect(task, nullptr, this, nullptr);
    task->close(QWebSocketProtocol::CloseCodeNormal);
    // Deleted later, not at once, because this can run inside one of the socket's own signals: an
    // auth_error message leads here through handleAuthError.
    task->deleteLater();
}

void ProvisioningManager::receiveWSMessage(QWebSocket* task) {
    // Any message is the relay's word that it is there: a heartbeat's wait ends with it.
    connect(task, &QWebSocket::textMessageReceived, this, [this, task](const QString& text) {
        if (ws_->task != task) return;
        RelaySocket::cancel(ws_->ackDeadline);
        handleWSMessage(text);
    });
    // A binary frame is read as UTF-8 text; bytes that are not UTF-8 fail the JSON parse.
    connect(task, &QWebSocket::binaryMessageReceived, this, [this, task](const QByteArray& bytes) {
        if (ws_->task != task) return;
        RelaySocket::cancel(ws_->ackDeadline);
        handleWSFrame(bytes);
    });
    connect(task, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this, task](QAbstractSocket::SocketError) { endWSReceive(task, task->errorString()); });
    // Queued, so that a socket error reported right after the close names the failure.
    connect(
        task, &QWebSocket::disconnected, this,
        [this, weak = QPointer<QWebSocket>(task)] {
        // The call is queued, so by now the socket may be deleted, replaced, or already ended by
        // an error. Cutting the connection does not take back a call already queued, hence the
        // checks.
        QWebSocket* task = weak.data();
        if (!task || ws_->task != task || ws_->receiveEnded) return;
        // Without a real socket error the close code is used instead, for example "closed with
        // code 1001 (going away)".
        QString description = task->errorString();
        if (task->error() == QAbstractSocket::UnknownSocketError || description.isEmpty()) {
            description = QStringLiteral("closed with code ") + QString::number(int(task->closeCode()));
            if (!task->closeReason().isEmpty()) description += QStringLiteral(" (") + task->closeReason() + QLatin1Char(')');
        }
        endWSReceive(task, description);
        },
        Qt::QueuedConnection);
}

// The single way out for a socket that failed. An error and a disconnect can both report the same
// failure; receiveEnded lets the first through and drops the rest, so one failure schedules one
// reconnect and counts as one attempt.
void ProvisioningManager::endWSReceive(QWebSocket* task, const QString& description) {
    if (ws_->task != task || ws_->receiveEnded) return;
    // The loop ends here: the failed socket stays until the next connect replaces it.
    ws_->receiveEnded = true;
    // Only the first failure in a row sets the time, so wsFailingFor covers the whole outage and
    // not just the latest attempt.
    if (!ws_->failingSince) ws_->failingSince = ws_->scheduler->now();
    disconnect(task, nullptr, this, nullptr);
    RelaySocket::cancel(ws_->authTimeout);
    log(QStringLiteral("[Prov WS] Receive error: ") + shown(description));
    // scheduleWSReconnect moves the status on to reconnecting; it stays disconnected only when
    // there is nothing to reconnect to.
    setWsStatus(ProvisioningWSStatus::disconnected);
    ws_->authenticated = false;
    if (hasWSConfig()) scheduleWSReconnect();
}

// Returns true when the socket has taken the whole message, which does not mean that the relay
// received it. No socket, a body that cannot be encoded, a socket not yet open and a short write
// all give false, and nothing is queued for later.
bool ProvisioningManager::sendWSMessage(const QJsonObject& message) {
    if (hooks_.wsSendSeam) return hooks_.wsSendSeam(message);
    QWebSocket* task = ws_->task.data();
    if (!task) return false;
    std::optional<QByteArray> encoded = encodeBody(message.toVariantMap());
    if (!encoded) return false;
    QString text = QString::fromUtf8(*encoded);
    // sendTextMessage reports UTF-8 bytes, so the comparison needs this length and not
    // text.size(): "é" is one QChar but two bytes.
    const qint64 length = encoded->size();
    // The message can carry a session token, so this buffer and the text below are overwritten
    // once they have served.
    kelvor::crypto::secure_wipe(encoded->data(), static_cast<std::size_t>(encoded->size()));
    bool sent = false;
    if (task->state() != QAbstractSocket::ConnectedState) {
        log(QStringLiteral("[Prov WS] Send error: the socket is not open"));
    } else if (task->sendTextMessage(text) != length) {
        log(QStringLiteral("[Prov WS] Send error: ") + shown(task->errorString()));
    } else {
        sent = true;
    }
    kelvor::crypto::secure_wipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    return sent;
}

// Restarts the timer with the current interval, so a changed heartbeatInterval takes effect only
// through a new call.
void ProvisioningManager::startWSHeartbeatTimer() {
    RelaySocket::cancel(ws_->heartbeat);
    QPointer<ProvisioningManager> self(this);
    ws_->heartbeat = ws_->scheduler->every(millis(ws_->heartbeatInterval), [self] {
        // A heartbeat that could not be sent starts no wait, since no answer to it can be
        // expected.
        if (!self || !self->sendWSMessage(QJsonObject{{QStringLiteral("type"), QStringLiteral("heartbeat")}})) return;
        // Restarting the wait would hide a silent relay: at an interval of 5 s and a bound of 15
        // s, each heartbeat would push the deadline back before it ran out. Left alone, the wait
        // begun at 5 s ends at 20 s.
        if (self->ws_->ackDeadline) return;  // an earlier heartbeat's wait still runs
        self->ws_->ackDeadline = self->ws_->scheduler->after(kHeartbeatAckBound, [self] {
            if (!self) return;
            // Emptied first, because a pointer left set would keep later heartbeats from starting
            // a wait.
            self->ws_->ackDeadline.reset();
            QWebSocket* task = self->ws_->task.data();
            if (!task || self->ws_->receiveEnded) return;
            log(QStringLiteral("[Prov WS] No answer to the heartbeat within %1 s — the relay is not answering, reconnecting")
                    .arg(kHeartbeatAckBound.count()));
            // Comes before the abort, so this text is what gets logged as the cause; the signals
            // of the abort then find no handler.
            self->endWSReceive(task, QStringLiteral("no answer to the heartbeat within %1 s").arg(kHeartbeatAckBound.count()));
            task->abort();  // a half-open link: nothing would ever close it
        });
    });
}

// Doubles the wait, then uses it. With the defaults of 5 s and a 60 s ceiling the waits are 10,
// 20, 40, then 60 s up to the tenth attempt, and 300 s from the eleventh on.
void ProvisioningManager::scheduleWSReconnect() {
    RelaySocket::cancel(ws_->reconnect);
    // Needed for handleAuthError, which comes here without passing through endWSReceive.
    if (!ws_->failingSince) ws_->failingSince = ws_->scheduler->now();
    setWsStatus(ProvisioningWSStatus::reconnecting);
    ws_->reconnectAttempts += 1;
    if (ws_->reconnectAttempts <= kDoubledAttempts)
        ws_->reconnectDelay = std::min(ws_->maxReconnectDelay, 2 * ws_->reconnectDelay);
    else
        ws_->reconnectDelay = kLongDelay;
    log(QStringLiteral("[Prov WS] Reconnect in ") + QString::number(static_cast<qint64>(ws_->reconnectDelay)) +
        QStringLiteral("s (attempt ") + QString::number(ws_->reconnectAttempts) + QLatin1Char(')'));
    QPointer<ProvisioningManager> self(this);
    // The timer carries no address or token: connectWebSocket reads the configuration when it
    // fires, so a change or a suspension made during the wait is honoured.
    ws_->reconnect = ws_->scheduler->after(millis(ws_->reconnectDelay), [self] {
        if (self) self->connectWebSocket();
    });
}

// Sends one subscribe message per session on the authenticated socket, leaving out the extension
// that auth_ok named. If it named none, the authenticating session is subscribed too. Sessions
// with an empty token are skipped.
void ProvisioningManager::subscribeRemainingSessions(const std::optional<QString>& excludedExtension) {
    if (!currentConfig_) return;
    QList<ProvisionedSession> further;
    for (const ProvisionedSession& s : currentConfig_->sessions)
        if (!s.sessionToken.isEmpty() && (!excludedExtension || s.sipExtension != *excludedExtension)) further.push_back(s);
    if (further.isEmpty()) return;
    QStringList extensions;
    for (const ProvisionedSession& s : further) extensions.push_back(s.sipExtension);
    log(QStringLiteral("[Prov WS] Subscribing ") + QString::number(further.size()) +
        QStringLiteral(" further session(s) on this socket: ") + extensions.join(QStringLiteral(", ")));
    for (const ProvisionedSession& s : further)
        sendWSMessage(QJsonObject{{QStringLiteral("type"), QStringLiteral("subscribe")},
                                  {QStringLiteral("session_token"), s.sessionToken.toString()}});
}

// Changes a copy and publishes it whole. An unchanged id returns early, which spares a publish and
// a save on each reconnect, when the relay repeats the same ids. An unknown extension changes
// nothing.
void ProvisioningManager::recordServerId(const QString& extension, qint64 serverId) {
    if (!currentConfig_) return;
    ProvisioningConfig config = *currentConfig_;
    for (ProvisionedSession& s : config.sessions) {
        if (s.sipExtension != extension) continue;
        if (s.serverId == serverId) return;
        s.serverId = serverId;
        // config is moved away while the loop still runs over its sessions, so the return below
        // must stay.
        publishConfig(std::move(config));
        saveToStorage();
        return;
    }
}

void ProvisioningManager::handleSubscribeOk(const QJsonObject& message) {
    const std::optional<qint64> serverId = json::integerValue(message.value(QLatin1String("server_id")));
    const std::optional<QString> extension = textOf(message.value(QLatin1String("extension")));
    log(QStringLiteral("[Prov WS] subscribe_ok ext=") + (extension ? shown(*extension) : QStringLiteral("-")) +
        QStringLiteral(" server=") + (serverId ? QString::number(*serverId) : QStringLiteral("-")));
    if (serverId && extension) recordServerId(*extension, *serverId);
}

// ---- Messages

void ProvisioningManager::handleWSMessage(const QString& text) { handleWSFrame(text.toUtf8()); }

// Text and binary frames meet here. Anything that is not a JSON object with a text "type" is
// dropped without a log line. The gate on authentication sits here, so dispatchWSMessage can take
// it as passed.
void ProvisioningManager::handleWSFrame(const QByteArray& utf8) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return;
    const QJsonObject message = document.object();
    const std::optional<QString> type = textOf(message.value(QLatin1String("type")));
    if (!type) return;
    log(QStringLiteral("[Prov WS] ← ") + shown(*type));
    // Nothing but the answer to the token counts before the relay has accepted it.
    if (!ws_->authenticated && *type != QLatin1String("auth_ok") && *type != QLatin1String("auth_error")) {
        log(QStringLiteral("[Prov WS] ") + shown(*type) + QStringLiteral(" before authentication — ignored"));
        return;
    }
    dispatchWSMessage(*type, message);
}

// Routes a message by its type. The call events need "data" to be an object and are dropped
// otherwise. heartbeat_ack has an empty branch because the wait was already cancelled on receipt;
// without the branch it would be logged as unknown.
void ProvisioningManager::dispatchWSMessage(const QString& type, const QJsonObject& message) {
    const QJsonValue dataValue = message.value(QLatin1String("data"));
    const bool hasData = dataValue.isObject();
    const QJsonObject data = dataValue.toObject();
    if (type == QLatin1String("auth_ok")) {
        handleAuthOk(message);
    } else if (type == QLatin1String("auth_error")) {
        handleAuthError(message);
    } else if (type == QLatin1String("heartbeat_ack")) {
    } else if (type == QLatin1String("agent_status")) {
        // A status without data leaves the agent's state alone, while data without a true or false
        // in "online" counts as offline.
        if (!hasData) return;
        const bool online = boolOf(data.value(QLatin1String("online"))).value_or(false);
        setAgentOnline(online);
        log(QStringLiteral("[Prov WS] Agent status: ") + (online ? QStringLiteral("online") : QStringLiteral("offline")));
    } else if (type == QLatin1String("incoming_call")) {
        if (hasData) handleIncomingCallFromWS(data);
    } else if (type == QLatin1String("call_update")) {
        if (hasData) emit provisioningCallUpdate(data);
    } else if (type == QLatin1String("call_end")) {
        if (hasData) emit provisioningCallEnd(data);
    } else if (type == QLatin1String("call_answered_elsewhere")) {
        if (hasData) emit callAnsweredElsewhere(data);
    } else if (type == QLatin1String("subscribe_ok")) {
        handleSubscribeOk(message);
    } else if (type == QLatin1String("subscribe_error")) {
        log(QStringLiteral("[Prov WS] subscribe_error: ") +
            shown(textOf(message.value(QLatin1String("message"))).value_or(QStringLiteral("no message"))));
    } else if (type == QLatin1String("smc_status")) {
        handleSmcStatus(message);
    } else if (type == QLatin1String("smc_list")) {
        handleSmcList(message);
    } else if (type == QLatin1String("smc_entry")) {
        handleSmcEntryHighlight(message);
    } else if (type == QLatin1String("force_deprovision")) {
        // The relay's text goes only to the log. The reason handed on is the fixed word below, so
        // the wording of a message cannot change what happens.
        const QString text = (hasData ? textOf(data.value(QLatin1String("message"))) : std::nullopt)
                                 .value_or(QStringLiteral("Administrator has revoked your provisioning."));
        log(QStringLiteral("[Prov WS] force_deprovision: ") + shown(text) +
            QStringLiteral(" — entering recoverable suspended state (keeping token)"));
        const QString reason = QStringLiteral("force_deprovision");
        if (hooks_.suspendProvisioningRecoverable)
            hooks_.suspendProvisioningRecoverable(reason);
        else
            suspendProvisioningRecoverable(reason);
    } else {
        log(QStringLiteral("[Prov WS] Unknown message type: ") + shown(type) + QStringLiteral(" (ignored)"));
    }
}

void ProvisioningManager::handleIncomingCallFromWS(const QJsonObject& data) {
    const std::optional<QString> uniqueId = textOf(data.value(QLatin1String("unique_id")));
    // A call without a text unique_id is dropped, so receivers of the signal can count on that
    // member.
    if (!uniqueId) return;
    log(QStringLiteral("[Prov WS] Incoming call: ") + shown(*uniqueId));
    emit provisioningIncomingCall(data);
}

// Marks the connection as usable. The relay's settings are read before the heartbeat starts, so
// that it runs at the new interval, and the other sessions are subscribed last, once the server id
// is recorded.
void ProvisioningManager::handleAuthOk(const QJsonObject& message) {
    ws_->authenticated = true;
    RelaySocket::cancel(ws_->authTimeout);
    ws_->reconnectAttempts = 0;
    ws_->failingSince.reset();
    setWsStatus(ProvisioningWSStatus::connected);

    const QJsonValue dataValue = message.value(QLatin1String("data"));
    const QJsonObject data = dataValue.toObject();
    // The value inside "data" wins over one at the top level; with neither, the agent is shown
    // offline.
    std::optional<bool> online = dataValue.isObject() ? boolOf(data.value(QLatin1String("agent_online"))) : std::nullopt;
    if (!online) online = boolOf(message.value(QLatin1String("agent_online")));
    setAgentOnline(online.value_or(false));

    const QJsonValue configValue = message.value(QLatin1String("config"));
    // Without a config object the earlier settings stay. With one, a missing key falls back to its
    // default and not to the earlier value: a config of only heartbeat_interval 30 gives 30, with
    // the delays back at 5 and 60 s.
    if (configValue.isObject()) {
        const QJsonObject config = configValue.toObject();
        ws_->heartbeatInterval =
            seconds(config, QLatin1String("heartbeat_interval"), kDefaultHeartbeat, kMinHeartbeat, kMaxHeartbeat);
        ws_->initialReconnectDelay =
            seconds(config, QLatin1String("reconnect_delay"), kDefaultInitialDelay, kMinDelay, kMaxDelay);
        ws_->maxReconnectDelay = seconds(config, QLatin1String("reconnect_max_delay"), kDefaultMaxDelay, kMinDelay, kMaxDelay);
        ws_->reconnectDelay = ws_->initialReconnectDelay;
    }
    startWSHeartbeatTimer();
    log(QStringLiteral("[Prov WS] Authenticated  (agent_online=") +
        (agentOnline() ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char(')'));

    std::optional<qint64> serverId = json::integerValue(message.value(QLatin1String("server_id")));
    if (!serverId && dataValue.isObject()) serverId = json::integerValue(data.value(QLatin1String("server_id")));
    std::optional<QString> extension = textOf(message.value(QLatin1String("extension")));
    if (!extension && dataValue.isObject()) extension = textOf(data.value(QLatin1String("extension")));
    if (serverId && extension) recordServerId(*extension, *serverId);
    subscribeRemainingSessions(extension);
}

// Drops the refused socket but keeps the sessions, then asks for their status before it plans a
// reconnect. The socket is closed here directly, so endWSReceive does not also schedule one.
void ProvisioningManager::handleAuthError(const QJsonObject& message) {
    RelaySocket::cancel(ws_->authTimeout);
    const QJsonValue dataValue = message.value(QLatin1String("data"));
    const QJsonObject data = dataValue.toObject();
    const auto member = [&](const char* key, const QString& fallback) {
        std::optional<QString> v = dataValue.isObject() ? textOf(data.value(QLatin1String(key))) : std::nullopt;
        if (!v) v = textOf(message.value(QLatin1String(key)));
        return v.value_or(fallback);
    };
    log(QStringLiteral("[Prov WS] Auth error — code=") + shown(member("code", QStringLiteral("unknown"))) +
        QStringLiteral(" message=") + shown(member("message", QStringLiteral("(no message)"))) +
        QStringLiteral(" — will reconnect with same token (exponential backoff). Provisioning state untouched."));
    closeWSTask();
    ws_->authenticated = false;
    setWsStatus(ProvisioningWSStatus::disconnected);
    if (!hasWSConfig()) return;
    // The service's status of the sessions, not the relay's refusal, decides whether one goes.
    QPointer<ProvisioningManager> self(this);
    // The probe's answer changes only the log line. The reconnect depends on the configuration as
    // the probe left it: with the relay settings gone, or provisioning suspended, no attempt is
    // planned.
    auto probed = [self](bool sessionActive) {
        if (!self) return;
        if (sessionActive) log(QStringLiteral("[Prov WS] /status says the session is active — reconnecting with backoff"));
        if (self->hasWSConfig() && !self->currentConfig_->suspended) self->scheduleWSReconnect();
    };
    if (hooks_.attemptStatusRecovery)
        hooks_.attemptStatusRecovery(std::move(probed));
    else
        attemptStatusRecovery(std::move(probed));
}
