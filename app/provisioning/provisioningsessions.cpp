// Keeping provisioned sessions alive: the heartbeat every 300 s (the primary session's answer
// refreshes feature codes, policy and branding; an answer may revoke a session), sessions the
// service closed (HTTP 410 confirmed by /status), the recoverable suspension with its status
// probe every 900 s, and the wake from sleep.
#include "provisioning/provisioningmanager.hpp"

#include "provisioning/answerfields.hpp"

#include "settings/log.hpp"

#include <QPointer>

#include <chrono>

namespace {
using tvplog::log;

bool isApiStatus(const ProvisioningRequestFailure& failure, int status) {
    return failure.api && failure.api->httpStatus == status;
}
}  // namespace

KelvorScheduler& ProvisioningManager::scheduler() {
    if (!scheduler_) scheduler_ = endpoints_.scheduler ? endpoints_.scheduler : KelvorScheduler::system();
    return *scheduler_;
}

// ---- Heartbeat

void ProvisioningManager::startHeartbeatTimer() {
    if (heartbeatTimer_) heartbeatTimer_->cancel();
    heartbeatTimer_.reset();
    QPointer<ProvisioningManager> self(this);
    heartbeatTimer_ = scheduler().every(std::chrono::seconds(heartbeatInterval), [self] {
        if (self) self->sendHeartbeat();
    });
    log(QStringLiteral("[Prov] Heartbeat timer started (interval=") + QString::number(heartbeatInterval) + QStringLiteral("s)"));
}

void ProvisioningManager::sendHeartbeat(std::function<void()> done) {
    if (heartbeatInFlight_) {
        // One pass at a time: a tick or a wake during a pass waits for it instead of starting
        // a second round of heartbeats for the same sessions.
        log(QStringLiteral("[Prov] Heartbeat pass already running — joining it"));
        if (done) heartbeatWaiters_.push_back(std::move(done));
        return;
    }
    const QList<ProvisionedSession> sessions = currentConfig_ ? activeSessions(*currentConfig_) : QList<ProvisionedSession>();
    if (sessions.isEmpty()) {
        if (done) done();
        return;
    }
    heartbeatInFlight_ = true;
    if (done) heartbeatWaiters_.push_back(std::move(done));
    heartbeatStep(sessions, 0, sessions.first().sessionToken);
}

void ProvisioningManager::finishHeartbeatPass() {
    heartbeatInFlight_ = false;
    std::vector<std::function<void()>> waiters;
    waiters.swap(heartbeatWaiters_);
    for (auto& w : waiters) w();
}

void ProvisioningManager::heartbeatStep(QList<ProvisionedSession> sessions, int index, SecretText primaryToken) {
    if (index >= sessions.size()) return finishHeartbeatPass();
    const ProvisionedSession session = sessions.at(index);
    const bool primary = session.sessionToken == primaryToken;
    QPointer<ProvisioningManager> self(this);
    const auto next = [self, sessions, index, primaryToken](bool goOn) {
        if (!self) return;
        if (goOn)
            self->heartbeatStep(sessions, index + 1, primaryToken);
        else
            self->finishHeartbeatPass();
    };
    if (session.talvanePbx) {
        talvanePbxHeartbeat(session, primary, next);
        return;
    }
    const QVariantMap body{{QStringLiteral("machine_id"), machineId()},
                           {QStringLiteral("session_token"), session.sessionToken.toString()}};
    apiRequest(QStringLiteral("/heartbeat"), body, [self, session, primary, next](ApiResult result) {
        if (!self) return;
        self->handleHeartbeatAnswer(session, primary, result, next);
    });
}

void ProvisioningManager::handleHeartbeatAnswer(const ProvisionedSession& session, bool primary, const ApiResult& result,
                                                std::function<void(bool goOn)> next) {
    const QString& extension = session.sipExtension;
    if (!result) {
        const ProvisioningRequestFailure& failure = result.error();
        if (isApiStatus(failure, 410)) {
            log(QStringLiteral("[Prov] Heartbeat 410 (server says session revoked) — Ext. ") + extension +
                QStringLiteral(", asking /status"));
            settleClosedSession(session, [next] { next(true); });
            return;
        }
        if (failure.api)
            log(QStringLiteral("[Prov] Heartbeat error for ext. ") + extension + QStringLiteral(": ") + failure.api->message);
        else
            log(QStringLiteral("[Prov] Heartbeat network error for ext. ") + extension);
        return next(true);
    }
    const QJsonObject& answer = *result;
    if (answerfields::text(answer, "code") == QLatin1String("SESSION_REVOKED") &&
        answerfields::boolean(answer, "wipe_local_config") == true) {
        const QString reason = answerfields::text(answer, "reason").value_or(QStringLiteral("admin_revoke"));
        // A revocation that arrives after the session already left (another pass, the portal,
        // a status probe) concerns nothing stored any more: it never wipes the sessions left.
        if (!sessionStored(session.sessionToken)) {
            log(QStringLiteral("[Prov] Heartbeat — SESSION_REVOKED for ext. ") + extension +
                QStringLiteral(", which is no longer on this computer — nothing to remove"));
            return next(true);
        }
        if (revokeSingleSession(session.sessionToken, reason)) return next(true);
        log(QStringLiteral("[Prov] Heartbeat — SESSION_REVOKED + wipe_local_config=true (ext. ") + extension +
            QStringLiteral(", reason=") + reason + QStringLiteral("). Nuking local state."));
        deprovisionAllLocally(QStringLiteral("admin_revoke"), false, true);
        presentNuclearWipeAlertAndRestart();
        return next(false);
    }
    if (answerfields::text(answer, "status") == QLatin1String("active")) {
        log(QStringLiteral("[Prov] Heartbeat OK — ext. ") + extension);
        if (primary) {
            const auto member = [&](const char* key) -> std::optional<QJsonValue> {
                if (!answer.contains(QLatin1String(key))) return std::nullopt;
                return answer.value(QLatin1String(key));
            };
            applyProvisionedFeatureCodes(answerfields::object(answer, "feature_codes"));
            if (hooks_.receiveAdminPolicy) hooks_.receiveAdminPolicy(member("admin_policies"));
            if (hooks_.receiveBranding) hooks_.receiveBranding(member("branding"), std::nullopt);
        }
    }
    next(true);
}

bool ProvisioningManager::sessionStored(const SecretText& sessionToken) const {
    if (!currentConfig_ || sessionToken.isEmpty()) return false;
    const auto& stored = currentConfig_->sessions;
    return std::any_of(stored.begin(), stored.end(), [&](const ProvisionedSession& s) { return s.sessionToken == sessionToken; });
}

// ---- Status

void ProvisioningManager::statusVerdict(const ProvisionedSession& session, std::function<void(SessionVerdict)> done) {
    if (session.talvanePbx) return done(SessionVerdict::undecided);
    const QVariantMap body{{QStringLiteral("machine_id"), machineId()},
                           {QStringLiteral("session_token"), session.sessionToken.toString()}};
    QPointer<ProvisioningManager> self(this);
    const QString extension = session.sipExtension;
    apiRequest(QStringLiteral("/status"), body, [self, extension, done = std::move(done)](ApiResult result) {
        if (!self) return;
        if (result) {
            if (answerfields::text(*result, "status") == QLatin1String("active") ||
                answerfields::boolean(*result, "success") == true) {
                if (const auto online = answerfields::boolean(*result, "agent_online")) self->setAgentOnline(*online);
                log(QStringLiteral("[Prov] /status: session active for ext. ") + extension + QStringLiteral(" (agent_online=") +
                    (self->agentOnline() ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(")"));
                return done(SessionVerdict::active);
            }
            log(QStringLiteral("[Prov] /status returned unexpected payload for ext. ") + extension +
                QStringLiteral(" — no verdict"));
            return done(SessionVerdict::undecided);
        }
        const ProvisioningRequestFailure& failure = result.error();
        if (isApiStatus(failure, 410)) {
            log(QStringLiteral("[Prov] /status: kestavon closed the session of ext. ") + extension + QStringLiteral(" (") +
                failure.api->code + QStringLiteral(")"));
            return done(SessionVerdict::closed);
        }
        if (failure.api)
            log(QStringLiteral("[Prov] /status failed (http=") + QString::number(failure.api->httpStatus) +
                QStringLiteral(" code=") + failure.api->code + QStringLiteral("): ") + failure.api->message);
        else
            log(QStringLiteral("[Prov] /status network error: ") + failure.transportText);
        done(SessionVerdict::undecided);
    });
}

void ProvisioningManager::attemptStatusRecovery(std::function<void(bool)> done) {
    const auto finish = [&done](bool active) {
        if (done) done(active);
    };
    if (statusRecoveryInFlight_) {
        log(QStringLiteral("[Prov] /status recovery already in flight — skipping duplicate"));
        return finish(false);
    }
    if (!currentConfig_ || currentConfig_->sessions.isEmpty()) return finish(false);
    statusRecoveryInFlight_ = true;
    const QList<ProvisionedSession> sessions = currentConfig_->sessions;
    QPointer<ProvisioningManager> self(this);
    // The chain is kept alive by the request under way, never by itself: a request whose answer
    // never comes (the manager went first) takes the whole chain with it.
    auto step = std::make_shared<std::function<void(int, bool)>>();
    *step = [self, sessions, weak = std::weak_ptr(step), done = std::move(done)](int index, bool anyActive) {
        if (!self) return;
        if (index >= sessions.size()) {
            self->statusRecoveryInFlight_ = false;
            if (done) done(anyActive);
            return;
        }
        const ProvisionedSession session = sessions.at(index);
        self->statusVerdict(session, [self, session, step = weak.lock(), index, anyActive](SessionVerdict verdict) {
            if (!self) return;
            if (verdict == SessionVerdict::closed) self->removeClosedSession(session);
            (*step)(index + 1, anyActive || verdict == SessionVerdict::active);
        });
    };
    (*step)(0, false);
}

void ProvisioningManager::settleClosedSession(const ProvisionedSession& session, std::function<void()> done) {
    QPointer<ProvisioningManager> self(this);
    statusVerdict(session, [self, session, done = std::move(done)](SessionVerdict verdict) {
        if (!self) return;
        if (verdict == SessionVerdict::closed) {
            self->removeClosedSession(session);
        } else if (verdict == SessionVerdict::active) {
            const bool suspended = self->currentConfig_ && self->currentConfig_->suspended;
            if (!suspended && self->wsStatus_ != ProvisioningWSStatus::connected) {
                self->resetWSReconnect();
                self->connectWebSocket();
            }
        }
        if (done) done();
    });
}

void ProvisioningManager::removeClosedSession(const ProvisionedSession& session) {
    if (!currentConfig_) return;
    const auto& stored = currentConfig_->sessions;
    if (std::none_of(stored.begin(), stored.end(), [&](const ProvisionedSession& s) { return s.sessionToken == session.sessionToken; }))
        return;
    const QString& extension = session.sipExtension;
    log(QStringLiteral("[Prov] kestavon closed ext. ") + extension + QStringLiteral(" for good — removing it from this computer"));
    setClosedSessionNotice(QStringLiteral("Extension ") + extension +
                           QStringLiteral(" was removed from this computer by your administrator's system. ") +
                           QStringLiteral("To use it again, enter a new code from your administrator in Settings → Activation."));
    const qsizetype before = stored.size();
    deprovisionSessionLocally(extension);
    if (before < 2) {
        setShowReprovisionBanner(false);
    } else {
        discardSmcBoards();
        connectWebSocket();
    }
}

// ---- Suspension and recovery

void ProvisioningManager::suspendProvisioningRecoverable(const QString& reason) {
    log(QStringLiteral("[Prov] Suspend (recoverable, reason=") + reason + QStringLiteral(") — keeping session token, probing /status"));
    disconnectWebSocket();
    if (currentConfig_ && !currentConfig_->suspended) {
        ProvisioningConfig config = *currentConfig_;
        config.suspended = true;
        publishConfig(config);
        saveToStorage();
    }
    setShowReprovisionBanner(true);
    startHeartbeatTimer();
    startSessionRecoveryTimer();
}

void ProvisioningManager::startSessionRecoveryTimer() {
    if (sessionRecoveryTimer_) sessionRecoveryTimer_->cancel();
    sessionRecoveryTimer_.reset();
    QPointer<ProvisioningManager> self(this);
    sessionRecoveryTimer_ = scheduler().every(std::chrono::seconds(sessionRecoveryInterval), [self] {
        if (self) self->recoveryTick();
    });
    log(QStringLiteral("[Prov] Session recovery timer started (interval=") + QString::number(sessionRecoveryInterval) +
        QStringLiteral("s)"));
}

void ProvisioningManager::recoveryTick() {
    if (!hasWSConfig()) return;
    QPointer<ProvisioningManager> self(this);
    attemptStatusRecovery([self](bool active) {
        if (!self || !active) return;
        log(QStringLiteral("[Prov] Session recovered via /status — restoring provisioning"));
        if (self->sessionRecoveryTimer_) self->sessionRecoveryTimer_->cancel();
        self->sessionRecoveryTimer_.reset();
        self->liftSuspension();
        self->setShowReprovisionBanner(false);
        self->resetWSReconnect();
        if (self->wsStatus_ != ProvisioningWSStatus::connected) self->connectWebSocket();
    });
}

void ProvisioningManager::liftSuspension() {
    if (!currentConfig_ || !currentConfig_->suspended) return;
    ProvisioningConfig config = *currentConfig_;
    config.suspended = false;
    publishConfig(config);
    saveToStorage();
}

// ---- Wake

void ProvisioningManager::handleSystemWake() {
    QPointer<ProvisioningManager> self(this);
    if (hasWSConfig()) {
        log(QStringLiteral("[Prov] System wake — refreshing session and reconnecting WS"));
        resetWSReconnect();
        disconnectWebSocket();
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (!self) return;
                self->sendHeartbeat([self] {
                    if (!self) return;
                    self->attemptStatusRecovery([self](bool) {
                        if (!self) return;
                        if (self->currentConfig_ && self->currentConfig_->suspended) {
                            log(QStringLiteral("[Prov] System wake — provisioning is suspended, WS stays down"));
                            return;
                        }
                        if (self->wsStatus_ != ProvisioningWSStatus::connected)
                            self->connectWebSocket();
                    });
                });
            },
            Qt::QueuedConnection);
    } else if (hasTalvanePbxSessions()) {
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self) self->sendHeartbeat();
            },
            Qt::QueuedConnection);
    }
}
