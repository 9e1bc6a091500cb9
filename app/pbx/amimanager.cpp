/*
 * Runs one AMI connection at a time. connectTo opens the socket, transportReady sends the Login
 * once the link is usable, and readAvailable passes bytes through the framer to route, which
 * answers waiting actions by ActionID or hands events on. Failures end in dropConnection, which
 * raises generation_, closes the socket and fails the waiting actions; scheduleReconnect may then
 * start over. Socket handlers carry the generation they were made for and do nothing once it
 * differs. The outcome of a connect leaves through finishConnect, so its callback runs at most
 * once.
 */
#include "pbx/amimanager.hpp"

#include "settings/log.hpp"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

namespace {

using tvplog::log;

// Takes the handle by reference and empties it, so a second call, or a call on a task never
// started, does nothing.
void cancel(KelvorScheduler::TaskPtr& task) {
    if (task) task->cancel();
    task.reset();
}

// A host whose traffic never leaves this machine.
bool isLoopback(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

}  // namespace

QString AMIError::message() const {
    switch (kind) {
    case Kind::loginFailed: return QStringLiteral("AMI login failed: ") + detail;
    case Kind::actionFailed: return QStringLiteral("AMI action failed: ") + detail;
    case Kind::notConfigured: return QStringLiteral("AMI not configured");
    case Kind::notConnected: return QStringLiteral("Not connected to AMI");
    case Kind::timeout: return QStringLiteral("AMI request timeout");
    case Kind::connection: return detail;
    case Kind::connectTimeout: return QStringLiteral("Connection timeout");
    }
    // Reached only when kind holds a value outside the enumerators; the switch has no default.
    return detail;
}

// clock_ is initialised from options_, not from the moved-from parameter, which relies on options_
// being declared before clock_ in the class.
AMIManager::AMIManager(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)),
      clock_(options_.clock ? options_.clock : KelvorScheduler::system()) {}

// The connect callback is dropped first and the waiting replies are discarded without being
// called, so no caller runs against a half-destroyed manager. Timers are cancelled because their
// callbacks hold this, and the socket's signals are cut before abort, which could otherwise emit
// into it.
AMIManager::~AMIManager() {
    connectDone_ = nullptr;
    for (auto& task : publishTasks_) cancel(task);
    cancel(reconnectTask_);
    cancel(pingTask_);
    cancel(connectTimeout_);
    for (auto& p : pending_) cancel(p.timeout);
    pending_.clear();
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
        delete socket_;
    }
}

namespace {
// The QPointer turns null by itself when the manager is destroyed, so shared() then answers null,
// not a dangling pointer. A function-local static is created on first use.
QPointer<AMIManager>& sharedClient() {
    static QPointer<AMIManager> client;
    return client;
}
}  // namespace

AMIManager* AMIManager::shared() { return sharedClient(); }
void AMIManager::setShared(AMIManager* manager) { sharedClient() = manager; }

QString AMIManager::trustedFingerprint() const { return settings_ ? settings_->trustedCertificateFingerprint : QString(); }

QString AMIManager::sha256Fingerprint(const QSslCertificate& certificate) {
    return QString::fromLatin1(QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256).toHex().toUpper());
}

void AMIManager::setConnected(bool connected) {
    // The login flag falls even when isConnected_ is already false, so it cannot outlive the
    // connection; the signal is sent only on a real change.
    if (!connected) isLoggedIn_ = false;
    if (isConnected_ == connected) return;
    isConnected_ = connected;
    emit isConnectedChanged();
}

void AMIManager::setConnectionError(std::optional<QString> error) {
    if (connectionError_ == error) return;
    connectionError_ = std::move(error);
    emit connectionErrorChanged();
}

void AMIManager::finishConnect(std::expected<void, AMIError> outcome) {
    // The callback is taken out before it is called. A later outcome for the same connect finds
    // nothing to call, and the callback may itself start a new connect without its own being
    // overwritten.
    if (Done done = std::exchange(connectDone_, nullptr)) done(std::move(outcome));
}

void AMIManager::connectTo(const AMISettings& settings, Done done) {
    // Stored before anything can fail: trustedFingerprint, login and scheduleReconnect read
    // settings_, not the argument.
    settings_ = settings;
    // Whatever the previous attempt left (its socket, its waits, its error) is done with:
    // nothing it reports later can touch this one.
    cancel(reconnectTask_);
    dropConnection(AMIError{AMIError::Kind::notConnected, {}});
    // Answers the previous connect if its Login was not yet waiting. When it was, dropConnection
    // has already failed that Login, whose reply finished the connect, and this call does nothing.
    // The new callback is stored only afterwards, so it cannot receive the old outcome.
    finishConnect(std::unexpected(AMIError{AMIError::Kind::notConnected, {}}));
    setConnectionError(std::nullopt);
    connectDone_ = std::move(done);

    std::optional<QString> warning;
    if (settings.enabled && !settings.useTLS && !isLoopback(settings.host))
        warning = QStringLiteral("The AMI password is sent unencrypted to ") + settings.host +
                  QStringLiteral(": anyone on the network path can read it. Turn on TLS to protect it.");
    if (warning != cleartextWarning_) {
        cleartextWarning_ = warning;
        emit cleartextWarningChanged();
    }

    // Disabled counts as success: the callback gets no error although no connection exists. The
    // old connection is already closed by now, so connecting with disabled settings also serves to
    // switch the client off.
    if (!settings.enabled) {
        log(QStringLiteral("[AMI] AMI is disabled in settings"));
        finishConnect({});
        return;
    }
    const int port = settings.useTLS ? settings.tlsPort : settings.port;
    // Checked before the cast to quint16 below, which would wrap silently: 70000 would become
    // 4464. No reconnect is scheduled, since the same settings would fail the same way.
    if (port < 1 || port > 65535) {
        const QString text = QStringLiteral("AMI port %1 is not a valid port (1 to 65535)").arg(port);
        log(QStringLiteral("[AMI] ") + text);
        setConnectionError(text);
        finishConnect(std::unexpected(AMIError{AMIError::Kind::connection, text}));
        return;
    }
    log(QStringLiteral("[AMI] Connecting to ") + settings.host + u':' + QString::number(port) +
        (settings.useTLS ? QStringLiteral(" (TLS)") : QString()) + QStringLiteral("..."));
    if (cleartextWarning_) log(QStringLiteral("[AMI] Warning: ") + *cleartextWarning_);

    // Captured by value in the handlers below. Any later dropConnection or connectTo raises
    // generation_, and from then on these handlers no longer match.
    const quint64 generation = ++generation_;
    framer_.reset();
    socket_ = new QSslSocket(this);
    QSslSocket* socket = socket_;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!options_.caCertificates.isEmpty()) tls.setCaCertificates(options_.caCertificates);
    // The platform check runs in every mode; with trust on its complaints are waived only
    // for the one certificate whose fingerprint is pinned (checkCertificate).
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(tls);

    connect(socket, &QSslSocket::readyRead, this, [this, generation] { readAvailable(generation); });
    connect(socket, &QSslSocket::sslErrors, this,
            [this, generation](const QList<QSslError>& errors) { checkCertificate(generation, errors); });
    connect(socket, &QSslSocket::errorOccurred, this, [this, generation, socket](QAbstractSocket::SocketError error) {
        // One close can raise both errorOccurred and disconnected. Whichever handler comes first
        // calls lost, which raises the generation, so the second returns and only one reconnect is
        // scheduled.
        if (generation != generation_) return;
        // transportReady_ separates a link that broke from one that never came up. Only the latter
        // passes an error text to lost, so only it sets connectionError_ and gives the connect
        // callback the socket's own message.
        if (error == QAbstractSocket::RemoteHostClosedError && transportReady_)
            lost(generation, QStringLiteral("[AMI] Connection closed by server (isComplete), scheduling reconnect"), {});
        else if (transportReady_)
            lost(generation, QStringLiteral("[AMI] Receive error: ") + socket->errorString() + QStringLiteral(", scheduling reconnect"),
                 {});
        else
            lost(generation, QStringLiteral("[AMI] Connection failed: ") + socket->errorString(), socket->errorString());
    });
    connect(socket, &QSslSocket::disconnected, this, [this, generation] {
        // Before the transport is ready this stays silent and leaves the report to errorOccurred
        // or the connect time-out.
        if (generation == generation_ && transportReady_)
            lost(generation, QStringLiteral("[AMI] Connection closed by server (isComplete), scheduling reconnect"), {});
    });
    if (settings.useTLS) {
        // Nothing is written before the certificate is checked: the Login goes out once
        // the handshake is through and the pin matches (transportReady).
        connect(socket, &QSslSocket::encrypted, this, [this, generation, socket] {
            if (generation != generation_) return;
            // The pin is compared here as well as in checkCertificate: sslErrors is emitted only
            // when the platform check complains, so a different certificate that passes that check
            // would otherwise never meet the pin.
            if (settings_ && settings_->trustPbxCertificate && !pinMatches(socket->peerCertificate())) {
                setConnectionError(QString::fromUtf8(kMismatchText));
                lost(generation, QStringLiteral("[AMI] Certificate refused: not the trusted one"), QString::fromUtf8(kMismatchText));
                return;
            }
            transportReady(generation);
        });
        socket->connectToHostEncrypted(settings.host, quint16(port));
    } else {
        connect(socket, &QSslSocket::connected, this, [this, generation] { transportReady(generation); });
        socket->connectToHost(settings.host, quint16(port));
    }
    // Covers the whole way to a usable transport, the TLS handshake included. Once transportReady
    // has run, the Login's own action time-out takes over.
    connectTimeout_ = clock_->after(kConnectTimeout, [this, generation] {
        if (generation != generation_ || transportReady_) return;
        log(QStringLiteral("[AMI] Connection timeout"));
        // The attempt is given up whole: a late readiness would leave a connection without a
        // login behind.
        dropConnection(AMIError{AMIError::Kind::notConnected, {}});
        finishConnect(std::unexpected(AMIError{AMIError::Kind::connectTimeout, {}}));
    });
}

bool AMIManager::pinMatches(const QSslCertificate& leaf) {
    // A null certificate is refused before hashing; otherwise, with no pin stored, a fingerprint
    // of nothing would become the trusted one.
    if (leaf.isNull()) return false;
    const QString presented = sha256Fingerprint(leaf);
    const QString trusted = trustedFingerprint();
    // First use: with no stored fingerprint the presented one is pinned and accepted. From then on
    // only an equal fingerprint passes, compared without regard to case.
    if (trusted.isEmpty()) {
        pinCertificate(presented);
        return true;
    }
    return presented.compare(trusted, Qt::CaseInsensitive) == 0;
}

void AMIManager::checkCertificate(quint64 generation, const QList<QSslError>& errors) {
    if (generation != generation_ || !socket_) return;
    // Returning without ignoreSslErrors leaves the errors in force, so the handshake fails and
    // errorOccurred reports it. The empty chain below ends the same way.
    if (!settings_ || !settings_->trustPbxCertificate) return;  // the platform's verdict stands
    const QList<QSslCertificate> chain = socket_->peerCertificateChain();
    if (chain.isEmpty()) return;
    if (!pinMatches(chain.first())) {
        setConnectionError(QString::fromUtf8(kMismatchText));
        lost(generation, QStringLiteral("[AMI] Certificate refused: not the trusted one"), QString::fromUtf8(kMismatchText));
        return;
    }
    // Exactly these complaints about exactly this certificate are waived.
    socket_->ignoreSslErrors(errors);
}

void AMIManager::pinCertificate(const QString& fingerprint) {
    log(QStringLiteral("[AMI] Pinning the PBX certificate on first trust: ") + fingerprint);
    // The copy in settings_ is updated first, because the encrypted handler of this same
    // connection compares against it again, and a reconnect reuses it. savePin then takes the
    // fingerprint to the store.
    if (settings_) settings_->trustedCertificateFingerprint = fingerprint;
    if (options_.savePin) options_.savePin(fingerprint);
    emit certificatePinned(fingerprint);
}

void AMIManager::transportReady(quint64 generation) {
    if (generation != generation_) return;
    // Must be set before login, since sendAction refuses to write while it is false. It also
    // changes how the socket's error handlers classify a failure from here on.
    transportReady_ = true;
    // The system's keepalive probes as well: they notice a path gone dead even when no Ping
    // is due.
    if (socket_) socket_->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    // The attempt has reached its goal, so the five-second limit ends here and an error left by an
    // earlier attempt is cleared before the Login goes out.
    cancel(connectTimeout_);
    setConnectionError(std::nullopt);
    login(generation);
}

void AMIManager::login(quint64 generation) {
    if (!settings_) {
        finishConnect(std::unexpected(AMIError{AMIError::Kind::notConfigured, {}}));
        return;
    }
    Params params;
    params.emplace_back(QStringLiteral("Username"), SecretText::fromString(settings_->username));
    params.emplace_back(QStringLiteral("Secret"), settings_->password);
    sendAction(QStringLiteral("Login"), std::move(params),
               [this, generation](std::expected<AMIResponse, AMIError> reply) {
                   // Both failures, no reply at all and a reply that is not a success, are folded
                   // into one error, so the paths below need to look only at its kind.
                   std::optional<AMIError> error;
                   if (!reply)
                       error = reply.error();
                   else if (!reply->success)
                       error = AMIError{AMIError::Kind::loginFailed, reply->message.value_or(QStringLiteral("Unknown error"))};
                   if (!error) {
                       if (generation != generation_) return;
                       // Set before setConnected emits its signal, so a listener that reacts to
                       // the connection already finds the client logged in.
                       isLoggedIn_ = true;
                       // What was tracked before this session may have missed its hang-ups.
                       forgetChannels();
                       setConnected(true);
                       log(QStringLiteral("AMI connected and logged in"));
                       cancel(pingTask_);
                       pingTask_ = clock_->every(kPingInterval, [this, generation] { ping(generation); });
                       finishConnect({});
                       return;
                   }
                   // actionFailed can only come from sendAction's line-break check here; a refusal
                   // by the PBX arrives as loginFailed. So this branch stops without a reconnect,
                   // while the next one tries again.
                   if (generation == generation_ && error->kind == AMIError::Kind::actionFailed) {
                       // Refused before it was sent: the stored login cannot be sent as it is, and
                       // trying again would refuse it again.
                       log(QStringLiteral("[AMI] Login failed: ") + error->message());
                       // The drop comes first and the error is set after it, so the text remains
                       // as the reason why the client stays disconnected.
                       dropConnection(AMIError{AMIError::Kind::notConnected, {}});
                       setConnectionError(error->message());
                   } else if (generation == generation_) {
                       log(QStringLiteral("[AMI] Login failed: ") + error->message() + QStringLiteral(", scheduling reconnect"));
                       dropConnection(AMIError{AMIError::Kind::notConnected, {}});
                       scheduleReconnect();
                   }
                   // Also runs for a stale generation: when dropConnection fails a waiting Login,
                   // neither branch above applies, but the connect callback must still hear the
                   // outcome.
                   finishConnect(std::unexpected(*error));
               });
}

void AMIManager::sendAction(const QString& action, Params parameters, Reply reply) {
    // The reply is called before sendAction returns, here and on the line-break refusal, so a
    // caller must be ready for its callback to run inside the call.
    if (!socket_ || !transportReady_) {
        reply(std::unexpected(AMIError{AMIError::Kind::notConnected, {}}));
        return;
    }
    // The wire format ends a header at its line break: a value with one (a stored user name
    // or secret, a caller's text) would add lines of its own to the action. Such an action is
    // not sent; the error names the field, never its value.
    const auto breaks = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    const auto textBreaks = [](const QString& s) { return s.contains(u'\r') || s.contains(u'\n'); };
    std::optional<QString> broken;
    const bool badName = textBreaks(action);
    if (badName) broken = QStringLiteral("its name");
    // Only the first offending field is kept. A key is checked as well as its value, and the key
    // is escaped because it may itself hold the line break and goes into the log.
    for (const auto& [key, value] : parameters)
        if (!broken && (textBreaks(key) || breaks(value.utf8()))) broken = QStringLiteral("its ") + tvplog::escaped(key);
    if (broken) {
        const QString name = badName ? QStringLiteral("An action") : action;
        log(QStringLiteral("[AMI] Not sending ") + name + QStringLiteral(": ") + *broken + QStringLiteral(" holds a line break"));
        reply(std::unexpected(AMIError{AMIError::Kind::actionFailed,
                                       name + QStringLiteral(" not sent: ") + *broken + QStringLiteral(" holds a line break")}));
        return;
    }
    // The counter is never reset between connections, so "talvane-7" names one action in the
    // manager's lifetime and a late reply cannot match a newer action.
    const QString actionId = QStringLiteral("talvane-") + QString::number(++actionIdCounter_);
    // The text is built in wiped memory: it carries the Login's secret.
    SecretText text;
    const auto add = [&text](const QString& s) { text.append(s.toUtf8().toStdString()); };
    add(QStringLiteral("Action: ") + action + QStringLiteral("\r\nActionID: ") + actionId + QStringLiteral("\r\n"));
    for (const auto& [key, value] : parameters) {
        add(key + QStringLiteral(": "));
        text.append(value.utf8());
        text.append("\r\n");
    }
    // The empty line closes the action; without it the PBX would keep reading headers and never
    // answer. A Ping with no parameters is sent as its Action and ActionID lines and this one.
    text.append("\r\n");
    parameters.clear();

    const quint64 generation = generation_;
    Pending pending{generation, std::move(reply), {}};
    pending.timeout = clock_->after(kActionTimeout, [this, actionId, action, generation] {
        const auto it = pending_.find(actionId);
        if (it == pending_.end()) return;
        // The reply is moved out and its entry erased before the call, because the callback may
        // drop the connection or send further actions, both of which change pending_.
        Reply waiting = std::move(it->reply);
        pending_.erase(it);
        log(QStringLiteral("[AMI] No reply to ") + action + QStringLiteral(" (") + actionId +
            QStringLiteral(") within 10 s, reconnecting"));
        // The caller hears of the time-out first (a Login takes its own failure path); then
        // the connection, which the PBX no longer answers on, is replaced.
        waiting(std::unexpected(AMIError{AMIError::Kind::timeout, {}}));
        // For a Login the callback above has already dropped the connection and raised the
        // generation, so this is skipped and only one reconnect is scheduled. For a Ping, whose
        // callback is empty, the drop happens here.
        if (generation == generation_) {
            dropConnection(AMIError{AMIError::Kind::notConnected, {}});
            finishConnect(std::unexpected(AMIError{AMIError::Kind::timeout, {}}));
            scheduleReconnect();
        }
    });
    // Registered before the write, so the entry is in place for whatever the write sets off, be it
    // an error handler or the PBX's answer.
    pending_.insert(actionId, std::move(pending));
    const auto bytes = text.utf8();
    if (socket_->write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) {
        // Looked up again after a short write: if an error raised during the write has already
        // dropped the connection, dropConnection has answered and removed this entry, and a second
        // answer would break the once-only rule.
        const auto it = pending_.find(actionId);
        if (it == pending_.end()) return;
        Pending failed = std::move(*it);
        pending_.erase(it);
        cancel(failed.timeout);
        failed.reply(std::unexpected(AMIError{AMIError::Kind::connection, socket_->errorString()}));
    }
}

void AMIManager::ping(quint64 generation) {
    // isLoggedIn_ is checked too, so a tick that comes after the login was lost sends nothing.
    if (generation != generation_ || !isLoggedIn_) return;
    // Any reply will do ("Response: Success", "Ping: Pong"): the PBX is there. None within
    // kActionTimeout takes the time-out path of every action: logged, dropped, reconnected.
    sendAction(QStringLiteral("Ping"), {}, [](std::expected<AMIResponse, AMIError>) {});
}

void AMIManager::readAvailable(quint64 generation) {
    // All three conditions are tested again after each chunk, because a message handled in feed
    // can drop or replace the connection and leave socket_ null or pointing at a new socket.
    while (generation == generation_ && socket_ && socket_->bytesAvailable() > 0) {
        const QByteArray chunk = socket_->read(65536);
        if (chunk.isEmpty()) break;
        const auto status =
            framer_.feed(chunk, [this, generation](QByteArrayView message) { return route(generation, message); });
        if (status == ami::Framer::Status::oversize && generation == generation_) {
            lost(generation, QStringLiteral("[AMI] A message went past 1 MiB: dropped, reconnecting"), {});
            return;
        }
    }
}

// Returns whether the framer should go on. False means a callback ended this connection, so the
// messages still buffered from it must not be handled.
bool AMIManager::route(quint64 generation, QByteArrayView message) {
    if (generation != generation_) return false;
    const auto headers = ami::parseMessage(message);
    if (!headers) return true;  // not UTF-8: dropped, the stream goes on
    if (const auto id = headers->constFind(QStringLiteral("ActionID")); id != headers->constEnd()) {
        // A reply is consumed here and not looked at as an event. An ActionID with no waiting
        // entry, for example one that already timed out, falls through to the event check, where a
        // plain response without an Event header is ignored.
        if (const auto it = pending_.find(*id); it != pending_.end() && it->generation == generation) {
            Pending pending = std::move(*it);
            pending_.erase(it);
            cancel(pending.timeout);
            AMIResponse response;
            response.actionId = *id;
            // A missing Response header gives an empty string and so counts as failure; "Success"
            // and "SUCCESS" both pass.
            response.success = headers->value(QStringLiteral("Response")).toLower() == QStringLiteral("success");
            if (const auto m = headers->constFind(QStringLiteral("Message")); m != headers->constEnd()) response.message = *m;
            response.headers = *headers;
            pending.reply(std::move(response));
            return generation == generation_;
        }
    }
    if (const auto event = headers->constFind(QStringLiteral("Event")); event != headers->constEnd())
        handleEvent(*event, *headers);
    return generation == generation_;
}

void AMIManager::lost(quint64 generation, const QString& logLine, const QString& error) {
    // Makes the call harmless when another handler already reported the same loss.
    if (generation != generation_) return;
    log(logLine);
    if (!error.isEmpty()) setConnectionError(error);
    // Dropped before the connect callback runs, so the callback sees the manager disconnected. A
    // Login still waiting is failed by the drop and finishes the connect itself; the calls below
    // then find no callback.
    dropConnection(AMIError{AMIError::Kind::notConnected, {}});
    if (!error.isEmpty())
        finishConnect(std::unexpected(AMIError{AMIError::Kind::connection, error}));
    else
        finishConnect(std::unexpected(AMIError{AMIError::Kind::notConnected, {}}));
    scheduleReconnect();
}

void AMIManager::dropConnection(const AMIError& pendingError) {
    // Raised before anything else, so replies failed further down, such as a waiting Login's, see
    // that their connection is over and do not drop it or reconnect a second time.
    ++generation_;  // anything the old connection still reports is stale from here on
    cancel(connectTimeout_);
    cancel(pingTask_);
    if (socket_) {
        // socket_ is cleared and the signals cut before abort, so closing does not report back as
        // a new loss. deleteLater is used because this often runs inside a signal of that same
        // socket.
        QSslSocket* socket = std::exchange(socket_, nullptr);
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    transportReady_ = false;
    setConnected(false);
    framer_.reset();
    // Every waiting caller is answered exactly once.
    const QHash<QString, Pending> waiting = std::exchange(pending_, {});
    for (Pending p : waiting) {
        cancel(p.timeout);
        p.reply(std::unexpected(pendingError));
    }
}

void AMIManager::disconnect() {
    // Cancelled first, so a reconnect already waiting cannot reopen what is being closed. lost is
    // not involved, so no new one is scheduled.
    cancel(reconnectTask_);
    dropConnection(AMIError{AMIError::Kind::notConnected, {}});
    finishConnect(std::unexpected(AMIError{AMIError::Kind::notConnected, {}}));
}

void AMIManager::scheduleReconnect() {
    if (!settings_ || !settings_->autoReconnect) return;
    cancel(reconnectTask_);
    // At least a second apart, so a PBX that refuses at once is not hammered.
    const int seconds = std::max(1, settings_->reconnectInterval);
    // The settings are copied now, including a fingerprint pinned during the lost connection, and
    // connectTo gets its own copy to work from, not a reference to the settings_ it overwrites.
    reconnectTask_ = clock_->after(std::chrono::seconds(seconds), [this, settings = *settings_] {
        // The handle is emptied first, so connectTo does not cancel the very task it is running
        // in. No callback is passed: the result of a reconnect shows only through the signals and
        // the log.
        reconnectTask_.reset();
        connectTo(settings);
    });
}

#include "moc_amimanager.cpp"
