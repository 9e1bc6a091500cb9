/*
 * Keeps a WebSocket to the portal open, announces this machine on it and carries out the wipe and
 * force_logout commands that arrive, answering them with an ack. connectSocket() replaces the
 * socket and queues the opening frames until the handshake ends; losses go through failed() to
 * scheduleReconnect(). Each command type has its own queue, which folds repeats and spaces the
 * runs before a handler calls the provisioning manager. stopped_ blocks connecting and
 * reconnecting until start() clears it. The state has no locks, and the work is driven by
 * callbacks from timers and socket signals. The clock, the timers and the outside calls sit in
 * seams_, where a caller may replace them.
 */
#include "maintenance/presencemanager.hpp"

#include "calls/sipmanager.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "maintenance/machineid.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "settings/log.hpp"
#include "settings/store/files.hpp"
#include "state/appstate.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cmath>

namespace {

using tvplog::log;

constexpr qint64 kMaxMarker = 64 * 1024;

QString appVersion() {
    const QString v = QCoreApplication::applicationVersion();
    return v.isEmpty() ? QStringLiteral("1.0.0") : v;
}

// The administrator's reason, and the same as one log line may carry it.
QString reasonOf(const QJsonObject& message) {
    const QJsonValue v = message.value(QLatin1String("reason"));
    return v.isString() ? v.toString() : QStringLiteral("admin_revoke");
}
// Cut to 200 characters before escaping, so the logged text may be longer than that; the
// provisioning calls get the whole reason.
QString forLog(const QString& reason) { return escapedForLog(reason.left(200)); }

// Replaces only the scheme and the path; the host and a port, if given, come from the configured
// portal address.
QString portalWsUrl() {
    QUrl url(QStringLiteral(TALVANE_PORTAL_URL));
    url.setScheme(QStringLiteral("wss"));
    url.setPath(QStringLiteral("/ws/presence"));
    return url.toString();
}

}  // namespace

// ---- the marker ------------------------------------------------------------------------------

QString LastWipeMarker::path() { return appfiles::applicationFolder() + QStringLiteral("/last_wipe.marker"); }

// Remembers the token of the last full wipe on disk, so isStaleWipe() can recognise the same
// command after a restart. A failed write is not reported to the caller.
void LastWipeMarker::write(const SecretText& token) {
    if (!appfiles::ensurePrivateFolder(appfiles::applicationFolder())) return;
    const std::string_view bytes = token.utf8();
    QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    (void)appfiles::writeAtomically(path(), data);
    // Clears the plain copy of the token made for the write.
    kelvor::crypto::secure_wipe(data.data(), static_cast<std::size_t>(data.size()));
}

std::optional<SecretText> LastWipeMarker::read() {
    appfiles::ReadResult r = appfiles::readFile(path(), kMaxMarker);
    if (!r.ok()) return std::nullopt;
    // Stateless decoding treats a sequence cut off at the end as an error instead of keeping it
    // for a next chunk.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(r.bytes);
    // Comes before the error check so that both ways out have cleared the raw bytes.
    kelvor::crypto::secure_wipe(r.bytes.data(), static_cast<std::size_t>(r.bytes.size()));
    if (decoder.hasError()) return std::nullopt;
    // Trimming lets a marker with a trailing line break still match. A blank file gives an empty
    // token, which isStaleWipe() disregards.
    return SecretText::fromString(text.trimmed());
}

// ---- the channel -----------------------------------------------------------------------------

PresenceManager& PresenceManager::shared() {
    static PresenceManager* instance = new PresenceManager(Seams{});  // lives for the whole launch
    return *instance;
}

// Fills in only the seams the caller left empty.
PresenceManager::PresenceManager(Seams seams, QObject* parent) : QObject(parent), seams_(std::move(seams)) {
    if (seams_.presenceWsUrl.isEmpty()) seams_.presenceWsUrl = QUrl(portalWsUrl());
    if (!seams_.nowMs) {
        seams_.nowMs = [] {
            // Counts from the first call and does not follow changes to the system time. Its
            // values may be compared only with each other, not with a time of day.
            static QElapsedTimer clock = [] {
                QElapsedTimer t;
                t.start();
                return t;
            }();
            return clock.elapsed();
        };
    }
    // The timers are children of the manager and go with it. The returned cancel holds a QPointer,
    // so calling it after a one-shot timer has fired and been deleted does nothing.
    auto timer = [this](qint64 ms, std::function<void()> fire, bool repeat) -> Cancel {
        QPointer<QTimer> t = new QTimer(this);
        t->setSingleShot(!repeat);
        t->setInterval(static_cast<int>(ms));
        QObject::connect(t, &QTimer::timeout, this, [t, fire = std::move(fire), repeat] {
            // Marked for deletion before fire() runs, but deleted only on a later turn of the
            // event loop, so the running callback keeps its captures.
            if (!repeat && t) t->deleteLater();
            fire();
        });
        t->start();
        return [t] {
            if (t) {
                t->stop();
                t->deleteLater();
            }
        };
    };
    if (!seams_.after)
        seams_.after = [timer](qint64 ms, std::function<void()> fire) { return timer(ms, std::move(fire), false); };
    if (!seams_.repeat)
        seams_.repeat = [timer](qint64 ms, std::function<void()> fire) { return timer(ms, std::move(fire), true); };
    if (!seams_.jitterFactor) seams_.jitterFactor = [] { return 0.5 + 0.5 * QRandomGenerator::global()->generateDouble(); };
    if (!seams_.machineId) seams_.machineId = [] { return machineIdentifier(); };
    if (!seams_.suspendProvisioning)
        seams_.suspendProvisioning = [this](const QString& reason) { provisioning().suspendProvisioningRecoverable(reason); };
    // Reports no consume in progress until setLaunchGate() supplies a real check.
    if (!seams_.consumeInProgress) seams_.consumeInProgress = [] { return false; };
    if (!seams_.isInitialized) seams_.isInitialized = [] { return AppState::shared().isInitialized(); };
}

PresenceManager::~PresenceManager() {
    stopped_ = true;
    teardown();
}

void PresenceManager::setLaunchGate(std::function<bool()> consumeInProgress, std::function<bool()> isInitialized) {
    // An empty function leaves the present check in place, so either of the two can be set alone.
    if (consumeInProgress) seams_.consumeInProgress = std::move(consumeInProgress);
    if (isInitialized) seams_.isInitialized = std::move(isInitialized);
}

bool PresenceManager::socketRunning() const {
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void PresenceManager::start() {
    stopped_ = false;
    reconnectAttempts_ = 0;
    reconnectDelay_ = initialReconnectDelay;
    log(QStringLiteral("[Presence] Startup — connecting"));
    connectSocket();
}

void PresenceManager::teardown() {
    // The member is emptied before the cancel is called, so no path can cancel the same timer
    // twice.
    if (pingTimer_) std::exchange(pingTimer_, nullptr)();
    if (reconnectTask_) std::exchange(reconnectTask_, nullptr)();
    beforeOpen_.clear();
    // The socket is deleted on a later turn of the event loop, since one of its own signals may
    // still be on the call stack.
    if (QWebSocket* old = socket_) {
        // Whatever the old socket reports from now on is no longer the channel's business.
        old->disconnect(this);
        old->close(QWebSocketProtocol::CloseCodeNormal);
        old->deleteLater();
    }
    socket_ = nullptr;
}

void PresenceManager::connectSocket() {
    if (stopped_) return;
    const QUrl url = seams_.presenceWsUrl;
    // An unusable address ends the attempt without a retry, and before teardown(), so the existing
    // socket and timers stay as they are.
    if (!url.isValid() || url.scheme() != QStringLiteral("wss") || url.host().isEmpty()) return;
    teardown();
    // Set before the first sendJson(), which keeps frames for an opening socket only while this is
    // true; failed() needs it as well to schedule a reconnect.
    isActive_ = true;
    // waitPoll() must count from the request sent on this connection, not on an earlier one.
    pendingSentAt_.reset();

    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(maxIncomingMessage));
    socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(maxIncomingMessage));
    if (seams_.tls) socket->setSslConfiguration(*seams_.tls);
    socket_ = socket;
    // The handlers for connection, error and closing carry their own socket, so a late report from
    // a replaced one can be told apart from the current one.
    QObject::connect(socket, &QWebSocket::connected, this, [this, socket] { socketConnected(socket); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, socket](QAbstractSocket::SocketError) { failed(QStringLiteral("Receive error: ") + socket->errorString(), socket); });
    // An error is often followed by this signal. The second report finds isActive_ already false,
    // so one loss plans one reconnect.
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        failed(QStringLiteral("Receive error: the connection closed (code %1)").arg(socket->closeCode()), socket);
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) { handleIncomingMessage(text); });
    // Binary frames holding valid UTF-8 are handled like text frames; others are ignored.
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(bytes);
        if (!decoder.hasError()) handleIncomingMessage(text);
    });
    log(QStringLiteral("[Presence] Connecting to ") + url.toString());
    socket->open(url);

    const QString machine = seams_.machineId();
    sendJson(QJsonObject{{"type", "hello"}, {"machine_id", machine}, {"platform", "linux"}, {"app_version", appVersion()}});
    // The time is taken when the frame is handed to the open socket, not when it is queued, so a
    // slow handshake does not use up the quiet period in waitPoll(). hello was queued first and
    // goes out first.
    sendJson(QJsonObject{{"type", "get_pending_commands"}, {"machine_id", machine}},
             [this] { pendingSentAt_ = nowMs(); });
    startPingTimer();
}

void PresenceManager::socketConnected(QWebSocket* socket) {
    if (socket != socket_) return;
    // Frames handed over before the opening handshake go out now, in order.
    const QList<Outgoing> waiting = std::exchange(beforeOpen_, {});
    for (const Outgoing& o : waiting) {
        // Sending or a callback may have replaced the socket. The rest of this list then belongs
        // to the old connection, and connectSocket() has queued fresh frames for the new one.
        if (socket != socket_) return;
        const qint64 sent = socket->sendTextMessage(QString::fromUtf8(o.frame));
        if (sent < 0) return failed(QStringLiteral("Send error: the frame could not be written"), socket);
        if (o.onSent && socket == socket_) o.onSent();
    }
}

void PresenceManager::failed(const QString& text, QWebSocket* socket) {
    if (socket != socket_) return;
    // Frames that never went out are dropped; the next connectSocket() queues its own hello and
    // request.
    beforeOpen_.clear();
    // isActive_ is false after an earlier report of the same loss and after disconnectForSleep(),
    // and neither may start a reconnect.
    if (stopped_ || !isActive_) return;
    isActive_ = false;
    log(QStringLiteral("[Presence] ") + text);
    scheduleReconnect();
}

void PresenceManager::sendJson(const QJsonObject& message, std::function<void()> onSent) {
    QWebSocket* socket = socket_;
    if (!socket) return;
    const QByteArray frame = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // Once the channel has failed, isActive_ is false and the frame is discarded without notice,
    // acks included.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // Still opening: the frame waits for the handshake; a failed opening drops it.
        if (isActive_) beforeOpen_.push_back({frame, std::move(onSent)});
        return;
    }
    const qint64 sent = socket->sendTextMessage(QString::fromUtf8(frame));
    if (sent < 0) return failed(QStringLiteral("Send error: the frame could not be written"), socket);
    // Runs only if the frame went out on what is still the current socket.
    if (onSent && socket == socket_) onSent();
}

void PresenceManager::startPingTimer() {
    if (pingTimer_) std::exchange(pingTimer_, nullptr)();
    QPointer<PresenceManager> self(this);
    // Keeps ticking through a lost connection and sends nothing until the socket is connected;
    // teardown() stops it.
    pingTimer_ = seams_.repeat(pingIntervalMs, [self] {
        if (self && self->socketRunning()) self->sendJson(QJsonObject{{"type", "ping"}});
    });
}

void PresenceManager::scheduleReconnect() {
    if (stopped_) return;
    // At most one reconnect is pending; a new one replaces it.
    if (reconnectTask_) std::exchange(reconnectTask_, nullptr)();
    reconnectAttempts_ += 1;
    // The delay is doubled before its first use, so the first retry is based on twice the initial
    // delay, then four times, and so on up to the cap. After doublingAttempts the long delay takes
    // over. start() and ensureConnected() begin the series again.
    reconnectDelay_ = reconnectAttempts_ <= doublingAttempts ? std::min(reconnectDelay_ * 2, maxReconnectDelay)
                                                             : longReconnectDelay;
    // Spreads the retries between half and the full delay, whatever the seam returns: a delay of 8
    // s with a factor of 0.75 waits 6 s.
    const double factor = std::clamp(seams_.jitterFactor(), 0.5, 1.0);
    const double wait = reconnectDelay_ * factor;
    log(QStringLiteral("[Presence] Reconnect in %1s (attempt %2)").arg(static_cast<qint64>(wait)).arg(reconnectAttempts_));
    QPointer<PresenceManager> self(this);
    reconnectTask_ = seams_.after(static_cast<qint64>(std::llround(wait * 1000)), [self] {
        if (!self || self->stopped_) return;
        // Cleared before connecting, because teardown() would otherwise cancel the timer that is
        // firing now.
        self->reconnectTask_ = nullptr;
        self->connectSocket();
    });
}

// A socket still in its handshake does not count as running, so a call at that moment replaces it
// and begins anew without waiting for the backoff.
void PresenceManager::ensureConnected() {
    if (stopped_) return;
    if (isActive_ && socketRunning()) return;
    if (reconnectTask_) std::exchange(reconnectTask_, nullptr)();
    reconnectAttempts_ = 0;
    reconnectDelay_ = initialReconnectDelay;
    log(QStringLiteral("[Presence] ensureConnected — re-arming"));
    connectSocket();
}

// Leaves stopped_ alone, so ensureConnected() can reopen the channel after waking; after
// shutdown() only start() can.
void PresenceManager::disconnectForSleep() {
    log(QStringLiteral("[Presence] Pausing for sleep — disconnecting"));
    isActive_ = false;
    teardown();
}

void PresenceManager::shutdown() {
    stopped_ = true;
    log(QStringLiteral("[Presence] Shutting down"));
    teardown();
}

void PresenceManager::waitForPendingCommands(std::function<void()> done) { waitPoll(nowMs(), std::move(done)); }

// startedAt is passed on unchanged from poll to poll, so the upper bound runs from the first one.
void PresenceManager::waitPoll(qint64 startedAt, std::function<void()> done) {
    const qint64 now = nowMs();
    // Checked first, so neither an unreachable portal nor a wipe still in flight can hold the
    // caller beyond the bound.
    if (now - startedAt >= pendingCommandsMaxWaitMs) {
        log(QStringLiteral("[Presence] Pending commands not settled after %1s — consume goes ahead")
                .arg(pendingCommandsMaxWaitMs / 1000));
        done();
        return;
    }
    if (pendingSentAt_ && wipesInFlight() == 0) {
        // The quiet period runs from the later of the request and the last command. With the
        // request sent at 1000 ms and a command at 1400 ms it starts at 1400, and each further
        // command moves it on. A command older than the request has no effect.
        const qint64 reference = std::max(*pendingSentAt_, lastCommandAt_.value_or(*pendingSentAt_));
        if (now - reference >= pendingCommandsQuietMs) {
            log(QStringLiteral("[Presence] Pending commands settled — consume may go ahead"));
            done();
            return;
        }
    }
    QPointer<PresenceManager> self(this);
    // mutable allows done to be moved on to the next poll rather than copied.
    seams_.after(waitPollMs, [self, startedAt, done = std::move(done)]() mutable {
        if (self) self->waitPoll(startedAt, std::move(done));
        else done();
    });
}

void PresenceManager::handleIncomingMessage(const QString& text) {
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject()) return;
    const QJsonObject message = doc.object();
    const QJsonValue type = message.value(QLatin1String("type"));
    if (!type.isString()) return;
    if (type.toString() == QLatin1String("wipe")) {
        // Stamped before folding, so even a repeat prolongs the quiet period in waitPoll().
        lastCommandAt_ = nowMs();
        enqueue(wipes_, message);
    } else if (type.toString() == QLatin1String("force_logout")) {
        lastCommandAt_ = nowMs();
        enqueue(forceLogouts_, message);
    }
}

void PresenceManager::enqueue(CommandQueue& queue, const QJsonObject& message) {
    const qint64 now = nowMs();
    // The whole message is the key. QJsonObject keeps its members sorted, so frames differing only
    // in member order fold together, while any differing value makes a separate command.
    const QByteArray key = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // A command seen in the last batch is folded only within commandSpacingMs of that run; later
    // the same frame runs again.
    const bool justRun = queue.lastRunAt && now - *queue.lastRunAt < commandSpacingMs && queue.lastRunKeys.contains(key);
    const bool waiting = std::any_of(queue.waiting.begin(), queue.waiting.end(), [&](const Waiting& w) { return w.key == key; });
    // A folded repeat gets no ack of its own; the command it matches is the one that is answered.
    if (justRun || waiting) {
        queue.folded += 1;
    } else {
        queue.waiting.push_back({key, message, silentWipes_, now});  // the value at arrival is the one that counts
        if (queue.waiting.size() > maxCommandsWaiting) {
            queue.waiting.removeFirst();
            queue.dropped += 1;
            if (!std::exchange(queue.dropSaid, true))
                log(QStringLiteral("[Presence] More than %1 %2 commands waiting — the oldest are dropped unacknowledged, "
                                   "the portal delivers them again")
                        .arg(maxCommandsWaiting)
                        .arg(QLatin1String(queue.type)));
        }
    }
    // With no earlier run the delay is 0; with a run 300 ms ago it is commandSpacingMs less 300. A
    // run is planned for folded frames too, so that their count gets logged.
    const qint64 sinceRun = queue.lastRunAt ? now - *queue.lastRunAt : commandSpacingMs;
    scheduleRun(queue, std::max<qint64>(0, commandSpacingMs - sinceRun));
}

void PresenceManager::scheduleRun(CommandQueue& queue, qint64 delayMs) {
    // One run per queue is pending at a time, and it takes whatever has gathered by then.
    // runQueue() clears the flag.
    if (std::exchange(queue.runScheduled, true)) return;
    QPointer<PresenceManager> self(this);
    // The pointer refers to a queue inside the manager, so self has to be checked before it is
    // used.
    CommandQueue* q = &queue;
    const auto run = [self, q] {
        if (self) self->runQueue(*q);
    };
    // A command runs on a later turn of the main loop, so that the frames of one read are
    // folded before any of them runs.
    if (delayMs == 0)
        QTimer::singleShot(0, this, run);
    else
        seams_.after(delayMs, run);
}

void PresenceManager::runQueue(CommandQueue& queue) {
    // Cleared first, or the scheduleRun() calls below would return without planning anything.
    queue.runScheduled = false;
    const qint64 now = nowMs();
    // Told apart by address, so callers must pass the member itself and not a copy.
    const bool isWipe = &queue == &wipes_;
    // Only wipes are held back; a force_logout runs during initialisation too. Commands stand in
    // order of arrival, so the expiry loop need look only at the front.
    if (isWipe && (seams_.consumeInProgress() || !seams_.isInitialized())) {
        // A wipe waits for the end of the initialisation or of a link's consume, within a bound.
        while (!queue.waiting.isEmpty() && now - queue.waiting.first().arrivedAt >= wipeWaitBoundMs) {
            queue.waiting.removeFirst();
            log(QStringLiteral("[Presence] wipe command still waiting for initialisation after %1s — dropped "
                               "unacknowledged, the portal delivers it again")
                    .arg(wipeWaitBoundMs / 1000));
        }
        // While something waits, the gate is polled again; an empty queue needs no further run, as
        // the next arrival plans one.
        if (queue.waiting.isEmpty())
            queue.dropSaid = false;
        else
            scheduleRun(queue, waitPollMs);
        return;
    }
    // Checks the spacing again at run time: with the last run 200 ms ago, the batch waits for the
    // remainder. An empty queue skips this and goes on to log the folded repeats.
    if (!queue.waiting.isEmpty() && queue.lastRunAt && now - *queue.lastRunAt < commandSpacingMs)
        return scheduleRun(queue, commandSpacingMs - (now - *queue.lastRunAt));
    if (queue.folded > 0 || queue.dropped > 0) {
        log(QStringLiteral("[Presence] %1 flood: %2 repeats folded, %3 dropped unacknowledged")
                .arg(QLatin1String(queue.type))
                .arg(std::exchange(queue.folded, 0))
                .arg(std::exchange(queue.dropped, 0)));
    }
    // The batch is taken out before any handler runs, so a command arriving meanwhile joins the
    // next batch and does not disturb the loop.
    const QList<Waiting> batch = std::exchange(queue.waiting, {});
    queue.dropSaid = false;
    if (batch.isEmpty()) return;
    // The time and the keys are recorded before the handlers start, so a repeat arriving while
    // they work is folded.
    queue.lastRunAt = now;
    queue.lastRunKeys.clear();
    for (const Waiting& w : batch) queue.lastRunKeys.push_back(w.key);
    for (const Waiting& w : batch) {
        if (isWipe)
            runWipe(w.message, w.silent);
        else
            handleForceLogoutCommand(w.message);
    }
}

ProvisioningManager& PresenceManager::provisioning() const {
    return seams_.provisioning ? *seams_.provisioning : ProvisioningManager::shared();
}

std::optional<ProvisioningConfig> PresenceManager::config() const { return provisioning().currentConfig(); }

// Supplies the extension and token for an ack when the command does not name them: the first
// active session, else the first of the list, else none.
std::optional<ProvisionedSession> PresenceManager::fallbackSession() const {
    const std::optional<ProvisioningConfig> c = config();
    if (!c) return std::nullopt;
    for (const ProvisionedSession& s : c->sessions)
        if (s.isActive) return s;
    if (!c->sessions.isEmpty()) return c->sessions.first();
    return std::nullopt;
}

void PresenceManager::sendAck(const QString& type, const QString& extension, const QString& sessionToken) {
    sendJson(QJsonObject{{"type", type},
                         {"machine_id", seams_.machineId()},
                         {"sip_extension", extension},
                         {"session_token", sessionToken},
                         {"status", "done"},
                         {"error", QJsonValue::Null}});
}

void PresenceManager::handleForceLogoutCommand(const QJsonObject& message) {
    const QString reason = reasonOf(message);
    // Read before the suspend, so the ack names the session as it stood beforehand.
    const std::optional<ProvisionedSession> fallback = fallbackSession();
    const QJsonValue ext = message.value(QLatin1String("sip_extension"));
    const QJsonValue token = message.value(QLatin1String("session_token"));
    const QString extension = ext.isString() ? ext.toString() : (fallback ? fallback->sipExtension : QString());
    const QString sessionToken =
        token.isString() ? token.toString() : (fallback ? fallback->sessionToken.toString() : QString());
    log(QStringLiteral("[Presence] force_logout command received (reason=") + forLog(reason) +
        QStringLiteral(") — entering recoverable suspend"));
    // The ack reports "done", so it follows the suspend.
    seams_.suspendProvisioning(reason);
    sendAck(QStringLiteral("logout_ack"), extension, sessionToken);
}

// Stale means that the token was already used for the last full wipe, or that sessions are held
// and none has it: with tokens A and B held, C is stale and A is not. With no sessions and no
// matching marker the answer is false, and runWipe() deals with that case itself.
bool PresenceManager::isStaleWipe(const SecretText& token) const {
    if (const std::optional<SecretText> marker = LastWipeMarker::read(); marker && !marker->isEmpty() && *marker == token)
        return true;
    const std::optional<ProvisioningConfig> c = config();
    if (!c || c->sessions.isEmpty()) return false;
    for (const ProvisionedSession& s : c->sessions)
        if (s.sessionToken == token) return false;
    return true;
}

void PresenceManager::runWipe(const QJsonObject& message, bool silent) {
    const QString reason = reasonOf(message);
    // Only a JSON true counts; a missing field, the string "true" or the number 1 leaves the wipe
    // non-nuclear.
    const bool nuclear = message.value(QLatin1String("wipe_local_config")) == QJsonValue(true);
    const std::optional<ProvisionedSession> fallback = fallbackSession();
    const QJsonValue tokenValue = message.value(QLatin1String("session_token"));
    std::optional<SecretText> given;
    // An empty token counts as none, so the command skips the stale check.
    if (tokenValue.isString() && !tokenValue.toString().isEmpty()) given = SecretText::fromString(tokenValue.toString());
    const QJsonValue ext = message.value(QLatin1String("sip_extension"));
    const QString extension = ext.isString() ? ext.toString() : (fallback ? fallback->sipExtension : QString());
    const QString wipeAck = QStringLiteral("wipe_ack");

    if (given && isStaleWipe(*given)) {
        log(QStringLiteral("[Presence] wipe command ignored (stale redelivery, reason=") + forLog(reason) +
            QStringLiteral(") — ACKing done"));
        sendAck(wipeAck, extension, given->toString());
        return;
    }
    // Worked out before anything is removed, since the fallback session may be gone by the time
    // the ack is sent.
    const QString ackToken = given ? given->toString() : (fallback ? fallback->sessionToken.toString() : QString());

    // The portal removes what it provisioned: a machine holding no provisioned session has
    // nothing of the portal's, and its own accounts and settings are not the portal's to clear.
    const std::optional<ProvisioningConfig> c = config();
    if (!c || c->sessions.isEmpty()) {
        log(QStringLiteral("[Presence] wipe command refused (reason=") + forLog(reason) +
            QStringLiteral(") — no provisioned session on this machine, nothing of the portal's to wipe; ACKing done"));
        sendAck(wipeAck, extension, ackToken);
        return;
    }

    ProvisioningManager& removals = provisioning();
    // A true result means the command concerned one extension and is finished. On false the code
    // goes on to the full wipe, so this call has to come first.
    if (removals.revokeSingleSession(given, reason)) {
        log(QStringLiteral("[Presence] wipe command for one extension (reason=") + forLog(reason) +
            QStringLiteral(") — other extensions kept"));
        sendAck(wipeAck, extension, ackToken);
        return;
    }

    log(QStringLiteral("[Presence] wipe command received (reason=") + forLog(reason) + QStringLiteral(", nuclear=") +
        (nuclear ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(") — executing"));
    removals.deprovisionAllLocally(reason, false, nuclear);
    // Written before the ack, so if the ack is lost, the redelivered command is recognised as
    // stale and merely acknowledged again. A single-session revoke leaves no marker.
    if (given) LastWipeMarker::write(*given);
    sendAck(wipeAck, extension, ackToken);
    if (!nuclear) return;
    if (silent) {
        log(QStringLiteral("[Presence] Wipe queued for the previous install — applied quietly, no restart (a "
                           "provisioning token is waiting)"));
        return;
    }
    // The alert and restart wait for a later turn of the event loop, so the ack has been passed to
    // sendJson() and the rest of the batch in runQueue() has run by then.
    QPointer<ProvisioningManager> p = &provisioning();
    QTimer::singleShot(0, this, [p] {
        if (p) p->presentNuclearWipeAlertAndRestart();
    });
}

#include "moc_presencemanager.cpp"
