// Provisioning links: a link's one-time token redeemed at the provisioning service, the answer
// applied, and the result read back from disk before the pending file goes.
#include "provisioning/provisioningmanager.hpp"

#include "kelvor-core/crypto/crypto.hpp"
#include "provisioning/answerfields.hpp"

#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUuid>

#include <algorithm>

namespace {
using tvplog::log;

using Outcome = ProvisioningManager::ConsumeOutcome;
Outcome outcome(Outcome::Kind kind, QString text = {}) { return Outcome{kind, std::move(text), std::nullopt}; }

QString freshRequestId() { return QUuid::createUuid().toString(QUuid::Id128).toLower(); }

QString sortedKeyList(const QJsonObject& o) {
    QStringList keys = o.keys();
    std::sort(keys.begin(), keys.end());
    return keys.join(QStringLiteral(", "));
}

QString textOr(const QJsonObject& o, const char* key, const QString& fallback) {
    return answerfields::text(o, key).value_or(fallback);
}
}  // namespace

void ProvisioningManager::consumeProvisionToken(const SecretText& token, const QString& givenRequestId,
                                                std::function<void()> dropPending, std::function<void(ConsumeOutcome)> done) {
    if (token.isEmpty()) return done(outcome(Outcome::Kind::badRequest, QStringLiteral("Empty token")));
    const QString requestId = givenRequestId.isEmpty() ? freshRequestId() : givenRequestId;
    const QString address = endpoints_.redemptionBaseURL + consumePath;
    // The token is named by a short hash only: no part of it reaches the log.
    log(QStringLiteral("[Consume] POST ") + address + QStringLiteral("  (token ") + fingerprint(token) +
        QStringLiteral(", request_id prefix=") + requestId.left(8) + QStringLiteral("…, machine_id prefix=") +
        machineId().left(8) + QStringLiteral("…)"));
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.scheme().startsWith(QLatin1String("http")))
        return done(outcome(Outcome::Kind::serverError, QStringLiteral("Could not build consume URL")));
    const QVariantMap body{{"token", token.toString()},
                           {"machine_id", machineId()},
                           {"request_id", requestId},
                           {"platform", QStringLiteral("linux")},
                           {"app_version", appVersion()}};
    std::optional<QByteArray> encoded = encodeBody(body);
    if (!encoded) return done(outcome(Outcome::Kind::badRequest, QStringLiteral("Could not encode request body")));
    QNetworkReply* reply = post(QNetworkRequest(url), *encoded, endpoints_.consumeTimeoutMs);
    kelvor::crypto::secure_wipe(encoded->data(), static_cast<std::size_t>(encoded->size()));
    QPointer<ProvisioningManager> self(this);
    connect(reply, &QNetworkReply::finished, this,
            [self, reply, token, dropPending = std::move(dropPending), done = std::move(done)] {
                reply->deleteLater();
                if (!self) return;
                const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                if (const auto failure = replyFailure(*reply)) {
                    // The status is named when it came: a cut or endless answer is no answer of it.
                    log(QStringLiteral("[Consume] HTTP ") +
                        (statusAttribute.isValid() ? statusAttribute.toString() + QStringLiteral(" ") : QString()) +
                        QStringLiteral("error: ") + failure->reason);
                    // A cut or too large answer came from a service that was reached: the service's
                    // fault, not the network's. The pending token stays for every one of them.
                    switch (failure->kind) {
                    case ReplyFailure::Kind::tooLarge:
                        return done(outcome(Outcome::Kind::serverError,
                                            QStringLiteral("The provisioning server's answer is too large to be a configuration.")));
                    case ReplyFailure::Kind::cut:
                        return done(outcome(Outcome::Kind::serverError,
                                            QStringLiteral("The provisioning server's answer was cut off. Try again in a few minutes.")));
                    case ReplyFailure::Kind::noAnswer:
                    case ReplyFailure::Kind::overTime:
                        break;
                    }
                    return done(outcome(Outcome::Kind::networkError,
                                        QStringLiteral("Could not reach the provisioning server. Check your internet connection.")));
                }
                if (!statusAttribute.isValid()) {
                    done(outcome(Outcome::Kind::serverError, QStringLiteral("Unexpected non-HTTP response.")));
                    return;
                }
                const int status = statusAttribute.toInt();
                QByteArray bytes = reply->readAll();
                const QString bodyText = maskedBodyForLog(bytes, {token});
                log(QStringLiteral("[Consume] HTTP ") + QString::number(status) + QStringLiteral("  (") +
                    QString::number(bytes.size()) + QStringLiteral(" bytes)"));
                const QString serverBody = QStringLiteral(" (server body: ") + bodyText + QStringLiteral(")");
                Outcome result;
                if (status >= 500) {
                    log(QStringLiteral("[Consume] Server error ") + QString::number(status) + QStringLiteral("  body: ") + bodyText);
                    result = outcome(Outcome::Kind::serverError, QStringLiteral("Server error ") + QString::number(status) +
                                                                     QStringLiteral(". Try again in a few minutes."));
                } else if (status == 404) {
                    log(QStringLiteral("[Consume] HTTP 404 — server doesn't know this token") + serverBody);
                    result = outcome(Outcome::Kind::tokenInvalid);
                } else if (status == 409) {
                    log(QStringLiteral("[Consume] HTTP 409 Conflict — token already used") + serverBody);
                    result = outcome(Outcome::Kind::tokenAlreadyUsed);
                } else if (status == 410) {
                    log(QStringLiteral("[Consume] HTTP 410 Gone — token expired") + serverBody);
                    result = outcome(Outcome::Kind::tokenExpired);
                } else if (status == 422) {
                    log(QStringLiteral("[Consume] HTTP 422 — bad request") + serverBody);
                    const QJsonValue message = QJsonDocument::fromJson(bytes).object().value(QLatin1String("message"));
                    result = outcome(Outcome::Kind::badRequest,
                                     message.isString() ? message.toString()
                                                        : QStringLiteral("The provisioning request was rejected by the server."));
                } else if (status == 429) {
                    log(QStringLiteral("[Consume] HTTP 429 — rate limited") + serverBody);
                    result = outcome(Outcome::Kind::rateLimited);
                } else if (status >= 200 && status <= 299) {
                    log(QStringLiteral("[Consume] HTTP 200 OK — parsing response payload"));
                    result = self->applyConsumePayload(bytes, QStringLiteral("The app will retry on next launch."),
                                                       QStringLiteral("pending_provision.token"), dropPending);
                } else {
                    log(QStringLiteral("[Consume] Unexpected non-success status ") + QString::number(status) +
                        QStringLiteral("  body: ") + bodyText);
                    result = outcome(Outcome::Kind::serverError,
                                     QStringLiteral("Unexpected server response ") + QString::number(status) + QStringLiteral("."));
                }
                // The answer carries the SIP password and the session token.
                kelvor::crypto::secure_wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
                done(result);
            });
}

void ProvisioningManager::redeemLink(const SecretText& token, const QString& requestId, std::function<void()> removePending,
                                     std::function<void(QString)> done) {
    consumeProvisionToken(token, requestId, removePending, [removePending, done = std::move(done)](ConsumeOutcome o) {
        if (o.dropsPending() && removePending) removePending();
        done(o.userMessage());
    });
}

ProvisioningManager::ConsumeOutcome ProvisioningManager::applyConsumePayload(const QByteArray& answer, const QString& retryNote,
                                                                             const QString& pendingName,
                                                                             const std::function<void()>& dropPending) {
    const QJsonDocument doc = QJsonDocument::fromJson(answer);
    if (!doc.isObject()) return outcome(Outcome::Kind::serverError, QStringLiteral("Server response could not be parsed."));
    QJsonObject response = doc.object();
    const QJsonValue provisioningValue = response.value(QLatin1String("provisioning"));
    const QJsonValue canonical = provisioningValue.toObject().value(QLatin1String("sip"));
    const QJsonValue legacy = response.value(QLatin1String("sip"));
    const bool isCanonical = provisioningValue.isObject() && canonical.isObject();
    log(QStringLiteral("[Consume] Payload shape: ") +
        (isCanonical ? QStringLiteral("canonical (provisioning.sip)") : QStringLiteral("legacy (top-level sip)")));
    if (!isCanonical && !legacy.isObject()) {
        log(QStringLiteral("[Consume] No SIP block in either location — top-level keys=[") + sortedKeyList(response) +
            QStringLiteral("]"));
        return outcome(Outcome::Kind::serverError, QStringLiteral("Server returned invalid SIP credentials."));
    }
    // A field of the session or the SIP block of another kind refuses the answer before the
    // legacy shape is normalised, which would make a wrong value look like a default.
    if (const auto refused = answerfields::refusal(response)) {
        log(QStringLiteral("[Consume] Payload refused, nothing applied: ") + refused->reason);
        return outcome(Outcome::Kind::serverError, refused->inSipBlock ? QStringLiteral("Server returned invalid SIP credentials.")
                                                                       : QStringLiteral("Server response could not be parsed."));
    }
    // Everything the session and its account are made of is there before anything is stored:
    // an answer without them would leave an account and a session that can never work.
    if (const auto lacking = answerfields::incomplete(response, false)) {
        log(QStringLiteral("[Consume] Payload refused, nothing applied: ") + lacking->reason);
        return outcome(Outcome::Kind::serverError, lacking->inSipBlock
                                                       ? QStringLiteral("Server returned invalid SIP credentials.")
                                                       : QStringLiteral("Server returned an incomplete configuration."));
    }
    const QJsonObject sip = isCanonical ? canonical.toObject() : legacy.toObject();
    const QJsonValue domainValue = sip.value(QLatin1String("domain"));
    const QString domain = domainValue.isString() ? domainValue.toString() : textOr(sip, "host", {});
    const QString username = textOr(sip, "username", {});
    const int port = answerfields::port(sip, "port", 5060);
    const QString transportText = textOr(sip, "transport", QStringLiteral("udp"));
    const TransportType transport = answerfields::transport(transportText).value_or(TransportType::udp);
    const QString extensionText = textOr(response, "extension", {});
    const QString extension = extensionText.isEmpty() ? username : extensionText;
    const SecretText sessionToken = SecretText::fromString(textOr(response, "session_token", {}));
    log(QStringLiteral("[Consume] Parsed payload — sip.domain=") + domain + QStringLiteral(":") + QString::number(port) +
        QStringLiteral("/") + rawValue(transport).toLower() + QStringLiteral("  sip.user=") + username +
        QStringLiteral("  ext=") + extension + QStringLiteral("  session_token=") +
        (sessionToken.isEmpty() ? QStringLiteral("MISSING") : QStringLiteral("present")));
    SettingsManager* settings = settingsManager_.data();
    if (!settings) {
        log(QStringLiteral("[Consume] FAILED — SettingsManager not wired into ProvisioningManager"));
        return outcome(Outcome::Kind::serverError, QStringLiteral("SettingsManager not available"));
    }
    if (isCanonical) {
        log(QStringLiteral("[Consume] Step 1/3 — canonical payload applied as-is (blocks: ") +
            sortedKeyList(provisioningValue.toObject()) + QStringLiteral(")"));
    } else {
        QJsonObject normalised{{"domain", domain},
                               {"port", port},
                               {"transport", transportText},
                               {"username", username},
                               {"password", textOr(sip, "password", {})},
                               {"display_name", textOr(sip, "display_name", {})}};
        const QString authUsername = textOr(sip, "auth_username", {});
        if (!authUsername.isEmpty()) normalised.insert(QStringLiteral("auth_username"), authUsername);
        QJsonObject provisioning = provisioningValue.toObject();
        provisioning.insert(QStringLiteral("sip"), normalised);
        response.insert(QStringLiteral("provisioning"), provisioning);
        log(QStringLiteral("[Consume] Step 1/3 — legacy payload normalised into provisioning.sip, applying full provisioning"));
    }
    if (!handleConfigureSuccess(response, extension, std::nullopt, false))
        return outcome(Outcome::Kind::serverError, QStringLiteral("Server returned invalid SIP credentials."));
    log(QStringLiteral("[Consume] Step 1/3 OK — settings now hold ") + QString::number(settings->accounts().size()) +
        QStringLiteral(" account(s), ") + QString::number(currentConfig_ ? currentConfig_->sessions.size() : 0) +
        QStringLiteral(" session(s)"));
    log(QStringLiteral("[Consume] Step 2/3 — read-back validating SIP account + provisioning session from disk"));
    settings->loadAccounts();
    bool accountOk = false;
    QStringList reloaded;
    for (const SIPAccount& a : settings->accounts()) {
        reloaded.push_back(a.username + QStringLiteral("@") + a.domain);
        if (a.username.compare(username, Qt::CaseInsensitive) == 0 && a.domain.compare(domain, Qt::CaseInsensitive) == 0)
            accountOk = true;
    }
    const bool sessionOk = persistedSessionExists(extension, sessionToken);
    if (!accountOk || !sessionOk) {
        log(QStringLiteral("[Consume] Step 2/3 FAILED — sipAccount=") + (accountOk ? QStringLiteral("ok") : QStringLiteral("MISSING")) +
            QStringLiteral(" provisioningSession=") + (sessionOk ? QStringLiteral("ok") : QStringLiteral("MISSING")) +
            QStringLiteral(". Accounts after reload: [") + reloaded.join(QStringLiteral(", ")) + QStringLiteral("]. Leaving ") +
            pendingName + QStringLiteral(" in place for a retry."));
        return outcome(Outcome::Kind::serverError, QStringLiteral("Could not save SIP credentials locally. ") + retryNote);
    }
    log(QStringLiteral("[Consume] Step 2/3 OK — read-back confirmed SIP account and provisioning session for ext. ") + extension);
    log(QStringLiteral("[Consume] Step 3/3 — deleting ") + pendingName);
    if (dropPending) dropPending();
    log(QStringLiteral("[Consume] Step 3/3 OK — pending file removed. SUCCESS — extension=") + extension);
    return Outcome{Outcome::Kind::success, {}, extension};
}
