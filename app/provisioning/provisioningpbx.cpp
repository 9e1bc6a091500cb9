// Keeping a session provisioned from the maker's PBX: every request with the session's token
// and pin (a changed pin renewed once through the portal), refusals, the heartbeat and the
// configuration refresh.
#include "provisioning/provisioningmanager.hpp"

#include "provisioning/answerfields.hpp"

#include "calls/sipmanager.hpp"
#include "settings/log.hpp"

#include <QPointer>

namespace {
using tvplog::log;
}  // namespace

// Entry point for requests to a session's PBX. done gets std::nullopt when there is no answer to
// work with, and a reply whatever its HTTP status, so callers still have to check the status.
// sendToPbx reads session.talvanePbx without testing it, so a session without one is turned away
// here, with done called before this method returns.
void ProvisioningManager::talvanePbxCall(const ProvisionedSession& session, const QString& method, const QString& path,
                                         const std::optional<QJsonObject>& body,
                                         std::function<void(std::optional<TalvanePbxReply>)> done) {
    if (!session.talvanePbx) {
        done(std::nullopt);
        return;
    }
    sendToPbx(session, method, path, body, session.talvanePbx->spkiSha256, false, std::move(done));
}

// Sends with the given pin. On a failure other than unreachable it asks resolvedPin for the
// portal's pin and calls itself once more with renewed set. That flag limits a request to two
// sends: if the second fails the same way, the session is closed instead of the portal being asked
// again.
void ProvisioningManager::sendToPbx(const ProvisionedSession& session, const QString& method, const QString& path,
                                    const std::optional<QJsonObject>& body, const std::optional<QString>& pin, bool renewed,
                                    std::function<void(std::optional<TalvanePbxReply>)> done) {
    QPointer<ProvisioningManager> self(this);
    TalvanePbxClient::send(
        method, session.talvanePbx->apiBase + path, session.sessionToken, body, pin, endpoints_.pbxTimeoutMs, pbxOptions(), this,
        [self, session, method, path, body, pin, renewed, done = std::move(done)](TalvanePbxClient::SendResult result) mutable {
            // A manager destroyed while the request was out ends it here without calling done, so
            // callers must not rely on done to release anything.
            if (!self) return;
            if (result) return done(*result);
            const QString& extension = session.sipExtension;
            // A PBX that cannot be reached has shown nothing about its certificate, so no pin is
            // looked up and no notice is raised. The caller just gets std::nullopt.
            if (result.error().kind == TalvanePbxClient::Failure::Kind::unreachable) {
                log(QStringLiteral("[TalvanePBX] ") + method + QStringLiteral(" ") + path + QStringLiteral(" for ext. ") +
                    extension + QStringLiteral(": ") + result.error().message);
                return done(std::nullopt);
            }
            if (renewed) {
                self->closePbxSession(session);
                return done(std::nullopt);
            }
            // The answer has two layers: an empty outer optional means the portal gave no answer,
            // an empty inner one means it answered but names no pin. The checks below depend on
            // keeping the two apart.
            self->resolvedPin(session.talvanePbx->pinLookup, [self, session, method, path, body, pin,
                                                              done = std::move(done)](std::optional<std::optional<QString>> answer) mutable {
                if (!self) return;
                const QString& extension = session.sipExtension;
                // A pinned PBX stays pinned: an answer naming no pin never turns pinning off.
                if (answer && !answer->has_value() && pin) {
                    log(QStringLiteral("[TalvanePBX] Ext. ") + extension +
                        QStringLiteral(": the portal names no certificate pin — keeping the pinned one"));
                    self->closePbxSession(session);
                    return done(std::nullopt);
                }
                // A second send only makes sense with a different pin. With pin A, an answer of A
                // or no answer at all closes the session, while an answer of B goes on to the
                // retry.
                if (!answer || *answer == pin) {
                    self->closePbxSession(session);
                    return done(std::nullopt);
                }
                // This holds a value here: an answer without a pin has already returned, either
                // because a pin was set or because it equalled the missing one.
                const std::optional<QString> renewedPin = *answer;
                log(QStringLiteral("[TalvanePBX] Ext. ") + extension +
                    QStringLiteral(": the portal names a new certificate pin — trying with it (") +
                    (pin ? pin->left(12) : QStringLiteral("none")) + QStringLiteral("… → ") + renewedPin.value_or(QString()).left(12) +
                    QStringLiteral("…)"));
                // The stored session is found again by its token, since the configuration may have
                // changed while the portal was asked. If it is gone, nothing is saved but the
                // retry still runs. The new pin is saved before the retry, so later requests read
                // from the configuration start with it.
                if (self->currentConfig_) {
                    ProvisioningConfig config = *self->currentConfig_;
                    for (ProvisionedSession& s : config.sessions)
                        if (s.sessionToken == session.sessionToken && s.talvanePbx) {
                            s.talvanePbx->spkiSha256 = renewedPin;
                            self->publishConfig(config);
                            self->saveToStorage();
                            break;
                        }
                }
                emit self->talvanePbxPinRenewed(extension);
                // Only this copy and the stored session get the new pin. The caller's own copy
                // keeps the old one, which is why talvanePbxHeartbeat reads the pin again
                // afterwards.
                ProvisionedSession retried = session;
                retried.talvanePbx->spkiSha256 = renewedPin;
                self->sendToPbx(retried, method, path, body, renewedPin, true, std::move(done));
            });
        });
}

// Closing means a log line and a notice to the user: the session and its token stay in the
// configuration, and the next request tries the PBX again.
void ProvisioningManager::closePbxSession(const ProvisionedSession& session) {
    const QString& extension = session.sipExtension;
    log(QStringLiteral("[TalvanePBX] Ext. ") + extension +
        QStringLiteral(": the phone system's certificate does not match — not connecting"));
    setClosedSessionNotice(QStringLiteral("The phone system of extension ") + extension +
                           QStringLiteral(" presented a certificate that could not be verified. ") +
                           QStringLiteral("Calls through it stay off until your administrator fixes it."));
}

// Sorts a reply into three outcomes: std::nullopt means it is no refusal and the caller carries on
// reading it, true means the refusal is dealt with and the app goes on, false means everything
// local was wiped. Callers must test whether there is a value before they look at the bool.
std::optional<bool> ProvisioningManager::handleTalvanePbxRefusal(const TalvanePbxReply& reply, const ProvisionedSession& session) {
    const QString& extension = session.sipExtension;
    // All three conditions are needed before anything is removed. A 401 without the code, or with
    // wipe_local_config missing or false, falls through to the milder checks below.
    if (reply.status == 401 && answerfields::text(reply.body, "code") == QLatin1String("SESSION_REVOKED") &&
        answerfields::boolean(reply.body, "wipe_local_config") == true) {
        const QString reason = answerfields::text(reply.body, "reason").value_or(QStringLiteral("admin_revoke"));
        // A late answer can name a session that has been removed since. Without this check it
        // would reach revokeSingleSession, and a false from there leads to the wipe of all the
        // others.
        if (!sessionStored(session.sessionToken)) {
            log(QStringLiteral("[TalvanePBX] Ext. ") + extension + QStringLiteral(" revoked (") + reason +
                QStringLiteral("), but it is no longer on this computer — nothing to remove"));
            return true;
        }
        if (revokeSingleSession(session.sessionToken, reason)) return true;
        log(QStringLiteral("[TalvanePBX] Ext. ") + extension + QStringLiteral(" revoked (") + reason +
            QStringLiteral("), the last one here — wiping"));
        deprovisionAllLocally(QStringLiteral("admin_revoke"), false, true);
        presentNuclearWipeAlertAndRestart();
        return false;
    }
    const QString error = reply.error();
    // These refusals leave the stored session as it is, so it can work again once the PBX accepts
    // it.
    if (error == QLatin1String("invalid_session") || error == QLatin1String("extension_inactive") ||
        error == QLatin1String("firm_inactive")) {
        log(QStringLiteral("[TalvanePBX] Ext. ") + extension + QStringLiteral(": ") + error +
            QStringLiteral(" — kept, not connected"));
        return true;
    }
    return std::nullopt;
}

// Reports the app version and SIP registration, then acts on the reply. done gets false only when
// a refusal of the heartbeat itself led to the wipe; a missing answer or an HTTP error still gives
// true, so a passing fault does not look like a lost session.
void ProvisioningManager::talvanePbxHeartbeat(const ProvisionedSession& session, bool isFirst, std::function<void(bool)> done) {
    bool registered = false;
    // registered stays false when the session has no account, there is no SIP manager, or the
    // account has no status yet.
    if (session.provisionedAccountId && sipManager_) {
        const auto statuses = sipManager_->accountStatuses();
        const auto it = statuses.constFind(*session.provisionedAccountId);
        registered = it != statuses.constEnd() && it->state == RegistrationState::ok;
    }
    const QJsonObject body{{"app_version", appVersion()}, {"sip_registered", registered}};
    QPointer<ProvisioningManager> self(this);
    talvanePbxCall(session, QStringLiteral("POST"), QStringLiteral("/session/heartbeat"), body,
                   [self, session, isFirst, done = std::move(done)](std::optional<TalvanePbxReply> reply) {
        if (!self) return;
        if (!reply) return done(true);
        if (const std::optional<bool> decided = self->handleTalvanePbxRefusal(*reply, session)) return done(*decided);
        const QString& extension = session.sipExtension;
        if (reply->status < 200 || reply->status > 299) {
            log(QStringLiteral("[TalvanePBX] Heartbeat ext. ") + extension + QStringLiteral(": HTTP ") +
                QString::number(reply->status) + QStringLiteral(" ") + reply->error());
            return done(true);
        }
        log(QStringLiteral("[TalvanePBX] Heartbeat OK — ext. ") + extension);
        // The session with the pin it has now: one this heartbeat renewed is the PBX's, and the
        // logo and the configuration are asked for with it (the old one would fail again).
        ProvisionedSession current = session;
        if (self->currentConfig_)
            for (const ProvisionedSession& s : self->currentConfig_->sessions)
                if (s.sessionToken == session.sessionToken && s.talvanePbx) {
                    current.talvanePbx->spkiSha256 = s.talvanePbx->spkiSha256;
                    break;
                }
        if (isFirst) {
            // Tells a member that is absent (std::nullopt) from one that is present but null, so
            // the hooks can treat the two differently.
            const auto member = [&](const char* key) -> std::optional<QJsonValue> {
                if (!reply->body.contains(QLatin1String(key))) return std::nullopt;
                return reply->body.value(QLatin1String(key));
            };
            if (self->hooks_.receiveAdminPolicy) self->hooks_.receiveAdminPolicy(member("admin_policies"));
            if (self->hooks_.receiveBranding) self->hooks_.receiveBranding(member("branding"), current.talvanePbx->spkiSha256);
        }
        const std::optional<QString> version = answerfields::text(reply->body, "config_version");
        // A reply without a version triggers no fetch. A session that has no version yet differs
        // from any version named, so it fetches: none against "7" does, "7" against "7" does not.
        if (version && session.talvanePbx->configVersion != version) {
            log(QStringLiteral("[TalvanePBX] Ext. ") + extension + QStringLiteral(": configuration changed — fetching it"));
            return self->refreshTalvanePbxConfig(current, [done] { done(true); });
        }
        done(true);
    });
}

// Fetches the configuration and applies it through handleConfigureSuccess. The steps that end
// early all go through finish, so done, which may be empty, is called even when the manager is
// gone or nothing was applied.
void ProvisioningManager::refreshTalvanePbxConfig(const ProvisionedSession& session, std::function<void()> done) {
    QPointer<ProvisioningManager> self(this);
    talvanePbxCall(session, QStringLiteral("GET"), QStringLiteral("/config"), std::nullopt,
                   [self, session, done = std::move(done)](std::optional<TalvanePbxReply> reply) {
        const auto finish = [&done] {
            if (done) done();
        };
        if (!self || !reply) return finish();
        // This tests only that there is a decision, not which one: after either kind of refusal
        // there is no configuration to apply.
        if (self->handleTalvanePbxRefusal(*reply, session)) return finish();
        const QString& extension = session.sipExtension;
        // The session is read again from the current configuration because it may have been
        // removed during the request, or talvanePbxCall may have renewed its pin. Building the
        // link from the session passed in would put the old pin back.
        std::optional<ProvisionedSession> stored;
        if (self->currentConfig_)
            for (const ProvisionedSession& s : self->currentConfig_->sessions)
                if (s.sessionToken == session.sessionToken) {
                    stored = s;
                    break;
                }
        const bool ok = reply->status >= 200 && reply->status <= 299;
        const std::optional<QJsonObject> provisioning = answerfields::object(reply->body, "provisioning");
        if (!ok || !provisioning || !stored || !stored->talvanePbx) {
            log(QStringLiteral("[TalvanePBX] Config ext. ") + extension + QStringLiteral(": HTTP ") +
                QString::number(reply->status) + QStringLiteral(" ") + reply->error() + QStringLiteral(" — nothing applied"));
            return finish();
        }
        QJsonObject answer = reply->body;
        // Puts in the token the request was made with, replacing any the reply carries, so the
        // result is tied to this session.
        answer.insert(QStringLiteral("session_token"), session.sessionToken.toString());
        TalvanePbxLink link = *stored->talvanePbx;
        // The version is looked for at the top of the reply, then under provisioning.talvane_pbx.
        // If neither has it, the link keeps its earlier version, and a heartbeat naming another
        // one will fetch again.
        std::optional<QString> version = answerfields::text(answer, "config_version");
        if (!version)
            if (const auto pbx = answerfields::object(*provisioning, "talvane_pbx")) version = answerfields::text(*pbx, "config_version");
        if (version) link.configVersion = version;
        if (!self->handleConfigureSuccess(answer, stored->sipExtension, link, true)) return finish();
        log(QStringLiteral("[TalvanePBX] Config ext. ") + extension + QStringLiteral(" applied (") +
            link.configVersion.value_or(QStringLiteral("no version")) + QStringLiteral(")"));
        finish();
    });
}
