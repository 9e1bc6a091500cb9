// The one ordered apply of a provisioning answer: session and stored state, relay address,
// SIP account, messaging, Odoo, PBX data source, AMI login, pop-up fields, network, feature
// codes, policy and branding.
#include "provisioning/provisioningmanager.hpp"

#include "provisioning/answerfields.hpp"

#include "calls/sipmanager.hpp"
#include "settings/log.hpp"
#include "settings/models/integration.hpp"
#include "settings/models/networktext.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <cmath>

namespace {
using tvplog::log;

using answerfields::boolean;
using answerfields::integer;
using answerfields::object;
using answerfields::port;
using answerfields::text;

// Gives the moment in UTC, or an invalid date that the caller replaces with the current time.
QDateTime parseInternetDate(const QString& textValue) {
    // With fractional seconds first, then without; a date alone is no date and time.
    if (!textValue.contains(QLatin1Char('T'))) return {};
    QDateTime when = QDateTime::fromString(textValue, Qt::ISODateWithMs);
    if (!when.isValid()) when = QDateTime::fromString(textValue, Qt::ISODate);
    // A text with neither Z nor an offset is read as local time and refused, as its moment would
    // depend on this computer's time zone. "2026-03-01T09:00:00+02:00" gives 07:00 UTC; the same
    // text without "+02:00" gives an invalid date.
    return when.isValid() && when.timeSpec() != Qt::LocalTime ? when.toUTC() : QDateTime();
}

// Words any JSON value for a log line. Numbers keep six significant digits, so 1234567 becomes
// 1.23457e+06: good enough for a message, not for storing or comparing.
QString plainText(const QJsonValue& v) {
    if (v.isString()) return v.toString();
    if (v.isDouble()) return QString::number(v.toDouble());
    if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (v.isArray()) return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    if (v.isObject()) return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    return QStringLiteral("null");
}
}  // namespace

// Returns false from the two checks at the top, before anything has changed; past them the steps
// fall back or log, and the result is true even when the SIP registration fails. With refresh
// false the extension's session is replaced and the socket is reconnected; with refresh true the
// session keeps its place and its time, and the socket is left alone.
bool ProvisioningManager::handleConfigureSuccess(QJsonObject response, const QString& sipExtension,
                                                 const std::optional<TalvanePbxLink>& talvanePbx, bool refresh) {
    // An answer whose session or SIP account would be made of a value of another kind is
    // refused before anything of it is applied.
    if (const auto refused = answerfields::refusal(response)) {
        log(QStringLiteral("[Prov] Provisioning answer for ext. ") + sipExtension + QStringLiteral(" refused, nothing applied: ") +
            refused->reason);
        return false;
    }
    if (const auto lacking = answerfields::incomplete(response, refresh)) {
        log(QStringLiteral("[Prov] Provisioning answer for ext. ") + sipExtension + QStringLiteral(" refused, nothing applied: ") +
            lacking->reason);
        return false;
    }
    // May be null. The steps that write settings then do nothing, while the session and the
    // configuration are still made and saved.
    SettingsManager* settings = settingsManager_.data();
    // 2. The answer's parts.
    const SecretText sessionToken = SecretText::fromString(text(response, "session_token").value_or(QString()));
    const QJsonObject provisioning = object(response, "provisioning").value_or(QJsonObject());
    const QJsonObject sip = object(provisioning, "sip").value_or(QJsonObject());
    const QJsonObject agentWs = object(provisioning, "agent_ws").value_or(QJsonObject());
    // The optional blocks that are one record each go whole or not at all.
    const auto record = [&](const char* key, std::initializer_list<answerfields::Field> fields) -> std::optional<QJsonObject> {
        const std::optional<QJsonObject> block = object(provisioning, key);
        if (!block) return std::nullopt;
        if (const auto why = answerfields::mistyped(*block, QStringLiteral("provisioning.") + QLatin1String(key), fields)) {
            log(QStringLiteral("[Prov] The answer's ") + QLatin1String(key) + QStringLiteral(" block was left out: ") + *why);
            return std::nullopt;
        }
        return block;
    };
    using answerfields::Expect;
    // A block left out becomes an empty object, in which direct_enabled reads as false, so step 15
    // leaves the stored login as it was.
    const QJsonObject ami = record("ami", {{"direct_enabled", Expect::boolean},
                                           {"host", Expect::text},
                                           {"port", Expect::port},
                                           {"tls_port", Expect::port},
                                           {"username", Expect::text},
                                           {"password", Expect::text}})
                                .value_or(QJsonObject());
    const std::optional<QJsonObject> odoo = record("odoo", {{"enabled", Expect::boolean},
                                                            {"url", Expect::text},
                                                            {"database", Expect::text},
                                                            {"username", Expect::text},
                                                            {"password", Expect::text}});
    // The block inside "provisioning" wins; the one at the top level of the answer is looked at
    // when that is no object.
    std::optional<QJsonObject> messaging = object(provisioning, "messaging");
    if (!messaging) messaging = object(response, "messaging");
    const std::optional<QJsonObject> popup = object(provisioning, "popup_config");
    const std::optional<QJsonObject> network = object(provisioning, "network");

    // 3. Locked settings: the answer's list of texts, else the stored list.
    QStringList locked = currentConfig_ ? currentConfig_->lockedSettings : QStringList();
    // One item that is no text rejects the whole list, because a part of it would unlock the
    // settings it lacks. ["a", 5] keeps the stored list, while an empty list passes and clears the
    // locks.
    if (const QJsonValue list = provisioning.value(QLatin1String("locked_settings")); list.isArray()) {
        QStringList given;
        bool allText = true;
        for (const QJsonValue& item : list.toArray()) {
            if (!item.isString()) {
                allText = false;
                break;
            }
            given.push_back(item.toString());
        }
        if (allText) locked = given;
    }

    // 4. Agent relay address: only a trusted wss address is ever stored.
    const QString candidate = text(agentWs, "url").value_or(QString());
    if (!candidate.isEmpty() && !isTrustedAgentWsUrl(candidate)) {
        const QString host = QUrl(candidate).host();
        log(QStringLiteral("[Prov] Agent WebSocket address from the server refused (host ") +
            (host.isEmpty() ? QStringLiteral("?") : host) + QStringLiteral(") — keeping the previous one"));
    }
    QString wsUrl;
    // The stored address goes through the same check again before it is kept, and the default
    // stands in when neither passes. A refused address from the answer therefore changes nothing
    // if the stored one is still trusted.
    for (const QString& option : {candidate, currentConfig_ ? currentConfig_->wsUrl : QString()})
        if (!option.isEmpty() && isTrustedAgentWsUrl(option)) {
            wsUrl = option;
            break;
        }
    if (wsUrl.isEmpty()) wsUrl = defaultAgentWsUrl();

    // 5, 6. Server and the stored session of the extension.
    const qint64 serverId = integer(agentWs, "server_id").value_or(currentConfig_ ? currentConfig_->serverId : 0);
    std::optional<QString> serverName = text(response, "server_name");
    if (serverName) serverName = networktext::name(*serverName);
    // Read before the account and the configuration change, as the steps below need the old
    // session's time, server name and account id.
    const std::optional<ProvisionedSession> stored = storedSession(sipExtension);

    // 7. Provisioning time.
    QDateTime provisionedAt;
    // A refresh does not look at the answer's provisioned_at, so repeated refreshes leave the
    // first time in place.
    if (refresh) {
        provisionedAt = stored ? stored->provisionedAt : now();
    } else {
        provisionedAt = parseInternetDate(text(response, "provisioned_at").value_or(QString()));
        if (!provisionedAt.isValid()) provisionedAt = now();
    }

    // 8. The new session and its SIP account.
    ProvisionedSession session;
    session.sessionToken = sessionToken;
    session.sipExtension = sipExtension;
    session.ownsProvisionedAccount = true;
    session.provisionedAt = provisionedAt;
    session.isActive = true;
    session.serverName = serverName ? serverName : (stored ? stored->serverName : std::nullopt);
    session.talvanePbx = talvanePbx;
    // Has to run before the session is copied into the configuration below: it writes the display
    // name, the account id and the ownership into it.
    if (settings && !sip.isEmpty()) applySipAccount(sip, session, stored, talvanePbx.has_value(), refresh);

    // 9, 10. The configuration, published now and stored last.
    const bool firstProvision = !currentConfig_ || currentConfig_->sessions.isEmpty();
    ProvisioningConfig config;
    if (currentConfig_) {
        // Starts from a copy, so fields that this apply does not set survive it.
        config = *currentConfig_;
        qsizetype at = -1;
        if (refresh)
            for (qsizetype i = 0; i < config.sessions.size(); ++i)
                if (config.sessions[i].sipExtension == sipExtension) {
                    at = i;
                    break;
                }
        if (at >= 0) {
            config.sessions[at] = session;
        } else {
            // A full apply moves the extension to the end: with 201 and 202 stored, applying 201
            // gives 202, 201, while a refresh of 201 keeps 201, 202. A refresh of an extension not
            // in the list also lands here and is appended. Removing first keeps one session per
            // extension.
            config.sessions.removeIf([&](const ProvisionedSession& s) { return s.sipExtension == sipExtension; });
            config.sessions.push_back(session);
        }
        if (serverName) config.serverName = serverName;
        // A refresh does not lift a suspension; a full apply does.
        if (!refresh) config.suspended = false;
    } else {
        config.sessions = {session};
        config.serverName = serverName;
        config.suspended = false;
    }
    config.wsUrl = wsUrl;
    config.serverId = serverId;
    config.lockedSettings = locked;
    // The choice of the primary session in step 18 reads currentConfig_, so the new session must
    // be in it by then.
    publishConfig(config);

    // 11. Messaging.
    if (messaging && settings) {
        applyProvisionedMessagingIfNeeded(*messaging, *settings);
    } else {
        log(QStringLiteral("[Prov] No messaging data in provisioning response (messagingDict=") +
            (messaging ? QStringLiteral("empty") : QStringLiteral("nil")) + QStringLiteral(", settingsManager=") +
            (settings ? QStringLiteral("ok") : QStringLiteral("nil")) + QStringLiteral(")"));
    }
    // 12.
    if (firstProvision) log(QStringLiteral("[Prov] First provision on this device"));
    // 13. Odoo.
    if (odoo && boolean(*odoo, "enabled").value_or(false) && settings) applyOdoo(*odoo);
    // 14. The PBX data source is the agent relay from now on.
    if (settings) {
        AMISettings amiSettings = settings->amiSettings();
        QString message = QStringLiteral("[Prov] Set PBX connection mode to Agent (WebSocket)");
        // Either sign of direct AMI use counts, the mode or the enabled flag. The agent mode
        // itself is set below in both cases, on a refresh too, so a mode chosen by hand lasts
        // until the next answer.
        if (settings->pbxConnectionMode() == PBXConnectionMode::ami || amiSettings.enabled) {
            amiSettings.enabled = false;
            settings->setAmiSettings(amiSettings);
            message = QStringLiteral("[Prov] AMI was active → switched to Agent (WebSocket) mode");
        }
        settings->setPbxConnectionMode(PBXConnectionMode::agent);
        settings->saveSettings();
        log(message);
    }
    // 15. The provisioned AMI login, kept switched off.
    if (boolean(ami, "direct_enabled").value_or(false) && settings) {
        // Read again after step 14, so this starts from the settings just written. A missing port
        // becomes 5038 and a missing tls_port keeps the stored one, but a missing host, username
        // or password is stored as empty.
        AMISettings a = settings->amiSettings();
        a.host = text(ami, "host").value_or(QString());
        a.port = port(ami, "port", 5038);
        a.tlsPort = port(ami, "tls_port", a.tlsPort);
        a.username = text(ami, "username").value_or(QString());
        a.password = SecretText::fromString(text(ami, "password").value_or(QString()));
        a.enabled = false;
        settings->setAmiSettings(a);
        settings->saveSettings();
        log(QStringLiteral("[Prov] Stored AMI direct credentials (kept disabled — Agent mode active)"));
    }
    // 16. Pop-up fields: only the keys present change.
    if (popup && settings) {
        CallPopupSettings p = settings->callPopupSettings();
        p.showDID = boolean(*popup, "show_did").value_or(p.showDID);
        p.showCallerID = boolean(*popup, "show_caller_id").value_or(p.showCallerID);
        p.showQueue = boolean(*popup, "show_queue").value_or(p.showQueue);
        p.showIVR = boolean(*popup, "show_ivr").value_or(p.showIVR);
        p.showWaitTime = boolean(*popup, "show_wait_time").value_or(p.showWaitTime);
        p.showIntegrationData = boolean(*popup, "show_crm_data").value_or(p.showIntegrationData);
        settings->setCallPopupSettings(p);
        settings->saveSettings();
    }
    // 17. Network.
    applyNetworkProvisioning(network);

    // 18. Feature codes, policy and branding belong to the primary session.
    const QList<ProvisionedSession> active = currentConfig_ ? activeSessions(*currentConfig_) : QList<ProvisionedSession>();
    // The first of the active sessions is the primary one. With 201 first and 202 second, a
    // refresh of 202 takes the short branch below, which stores the session and leaves feature
    // codes, policy and branding untouched. A full apply of 202 takes the long branch, as the test
    // asks for a refresh as well.
    const bool primary = !active.isEmpty() && active.first().sipExtension == sipExtension;
    if (refresh && !primary) {
        setProvisioned(true);
        saveToStorage();
        startHeartbeatTimer();
    } else {
        applyProvisionedFeatureCodes(object(provisioning, "feature_codes"));
        std::optional<QJsonValue> policy;
        // The key's presence decides, not its value: a null at the top level is passed on as null
        // and hides a block inside "provisioning". With the key in neither place the hook still
        // runs and gets no value, so the receiver can tell absent from null.
        if (response.contains(QLatin1String("admin_policies")))
            policy = response.value(QLatin1String("admin_policies"));
        else if (provisioning.contains(QLatin1String("admin_policies")))
            policy = provisioning.value(QLatin1String("admin_policies"));
        if (hooks_.receiveAdminPolicy)
            hooks_.receiveAdminPolicy(policy);
        else if (policy)
            log(QStringLiteral("[Prov] Administrator policy is not part of this build — skipped"));
        std::optional<QJsonValue> branding;
        if (response.contains(QLatin1String("branding")))
            branding = response.value(QLatin1String("branding"));
        else if (provisioning.contains(QLatin1String("branding")))
            branding = provisioning.value(QLatin1String("branding"));
        if (hooks_.receiveBranding)
            hooks_.receiveBranding(branding, talvanePbx ? talvanePbx->spkiSha256 : std::nullopt);
        else if (branding)
            log(QStringLiteral("[Prov] Company branding is not part of this build — skipped"));
        // 19, 20.
        setProvisioned(true);
        if (refresh) {
            saveToStorage();
            startHeartbeatTimer();
        } else {
            setShowReprovisionBanner(false);
            // A new session makes a pending recovery pointless; cancelling before the pointer is
            // dropped keeps the timer from firing into the new state.
            if (sessionRecoveryTimer_) sessionRecoveryTimer_->cancel();
            sessionRecoveryTimer_.reset();
            saveToStorage();
            startHeartbeatTimer();
            // The old connection is closed first and the new one opened last, after the
            // configuration has been published and saved, so that it starts from the new session
            // and address.
            disconnectWebSocket();
            connectWebSocket();
        }
    }
    // 21.
    log(QStringLiteral("[Prov] Configure success: ext=") + sipExtension + QStringLiteral(" session=") +
        (sessionToken.isEmpty() ? QStringLiteral("MISSING") : QStringLiteral("present")) + QStringLiteral(" (total: ") +
        QString::number(currentConfig_ ? currentConfig_->sessions.size() : 0) + QStringLiteral(")"));
    return true;
}

// Picks or makes the account, stores it, registers it and records it in the session passed in. The
// settings manager must be set: it is dereferenced without a check here, and the caller tests it.
void ProvisioningManager::applySipAccount(const QJsonObject& sip, ProvisionedSession& session,
                                          const std::optional<ProvisionedSession>& stored, bool fromPbx, bool refresh) {
    SettingsManager& settings = *settingsManager_;
    const QString extension = session.sipExtension;
    // 1. The section's keys.
    const QString domain = text(sip, "domain").value_or(text(sip, "host").value_or(QString()));
    const int sipPort = port(sip, "port", 5060);
    // Checked before the apply began: a transport given names one of the three.
    const TransportType transport =
        answerfields::transport(text(sip, "transport").value_or(QStringLiteral("udp"))).value_or(TransportType::udp);
    const QString username = text(sip, "username").value_or(extension);
    const SecretText password = SecretText::fromString(text(sip, "password").value_or(QString()));
    const QString displayName = networktext::name(text(sip, "display_name").value_or(QString()));
    const QString authUsername = text(sip, "auth_username").value_or(QString());
    const bool srtpGiven = sip.contains(QLatin1String("srtp"));
    // A missing or null key gives no mode and no message. A value that is not recognised gives no
    // mode either, but is logged below with its text.
    const std::optional<SRTPMode> srtp =
        srtpModeFromConfigValue(srtpGiven ? std::optional<QJsonValue>(sip.value(QLatin1String("srtp"))) : std::nullopt);
    if (!srtp && srtpGiven && !sip.value(QLatin1String("srtp")).isNull())
        log(QStringLiteral("[Prov] Unknown sip.srtp '") + plainText(sip.value(QLatin1String("srtp"))) +
            QStringLiteral("' for ext. ") + extension + QStringLiteral(" — Settings → Network applies"));
    const QString outboundProxy = text(sip, "outbound_proxy").value_or(QString());
    // 2. The name.
    const QString name = displayName.isEmpty() ? QStringLiteral("Provisioned (") + extension + QStringLiteral(")") : displayName;
    session.displayName = name;
    // 3. The account to work on.
    std::optional<SIPAccount> chosen;
    bool throughSession = false;
    if (refresh) {
        // The id finds the account even when the answer changes its address or username, which the
        // search by address further down would miss.
        if (stored && stored->provisionedAccountId)
            for (const SIPAccount& a : settings.accounts())
                if (a.id == *stored->provisionedAccountId) {
                    chosen = a;
                    throughSession = true;
                    break;
                }
    } else if (stored) {
        // Comes before the search for a duplicate, so that the search sees the accounts as they
        // are after the removal.
        removeProvisionedAccount(*stored);
    }
    // Also the way back for a refresh whose stored account id no longer matches an account. It
    // compares username, domain, port and transport, and a match is adopted instead of a second
    // account being added.
    if (!chosen) chosen = duplicateAccount(username, domain, sipPort, transport);
    const QString where = username + QStringLiteral("@") + domain + QStringLiteral(":") + QString::number(sipPort) +
                          QStringLiteral(" [") + rawValue(transport) + QStringLiteral("]");
    SIPAccount account;
    if (!chosen) {
        // 4. A new account, owned by the session.
        account.name = name;
        account.username = username;
        account.authUsername = authUsername;
        account.password = password;
        account.domain = domain;
        account.port = sipPort;
        account.transport = transport;
        // The proxy is taken from a PBX's answer; one in the service's answer is not used, here or
        // for a reused account below.
        account.outboundProxy = fromPbx ? outboundProxy : QString();
        account.outboundProxyPort = 0;
        account.enabled = true;
        // Asked before the account is added, when an empty list still means that this is the
        // first.
        account.isDefault = settings.accounts().isEmpty();
        account.isProvisioned = true;
        account.srtpMode = srtp;
        settings.addAccount(account);
        session.provisionedAccountId = account.id;
        session.ownsProvisionedAccount = true;
        log(QStringLiteral("[Prov] Applied SIP: ") + where);
    } else {
        // 5. A reused account takes the provisioned address and credentials.
        account = *chosen;
        // An empty password or auth username in the answer means no change, so an answer cannot
        // blank the stored credentials.
        if (!password.isEmpty() && !(password == account.password)) account.password = password;
        if (!authUsername.isEmpty() && authUsername != account.authUsername) {
            account.authUsername = authUsername;
            log(QStringLiteral("[Prov] Updated SIP auth username for ext. ") + extension);
        }
        account.username = username;
        account.domain = domain;
        account.port = sipPort;
        account.transport = transport;
        if (fromPbx) {
            account.outboundProxy = outboundProxy;
            // Reset together with the proxy, so a port stored for the old proxy does not stay
            // beside the new one.
            account.outboundProxyPort = 0;
        }
        account.isProvisioned = true;
        // An account the user made keeps its own SRTP mode when the answer names none: a
        // missing key must not weaken a call's protection.
        const bool adoptedByHand = !throughSession;
        // An account reached through the session follows the answer fully: when no mode is named,
        // an earlier one is cleared. One found by the search changes when a mode is named.
        if (srtp || !adoptedByHand) account.srtpMode = srtp;
        settings.updateAccount(account);
        session.provisionedAccountId = account.id;
        // An adopted account is marked as not owned, which sets it apart from one created above. A
        // refresh carries the stored mark over, so an adopted account does not become an owned one
        // later. stored is set whenever throughSession is true.
        session.ownsProvisionedAccount = throughSession ? stored->ownsProvisionedAccount : false;
        log(QStringLiteral("[Prov] Reused existing SIP account: ") + where);
    }
    // 6. Register.
    if (sipManager_) {
        // A failure is logged and nothing is undone: the account stays in the settings and the
        // session keeps its id.
        if (auto ok = sipManager_->registerAccount(account); ok)
            log(QStringLiteral("[Prov] SIP account registered for ext. ") + extension);
        else
            log(QStringLiteral("[Prov] Failed to register SIP account for ext. ") + extension + QStringLiteral(": ") +
                ok.error().errorDescription());
    } else {
        log(QStringLiteral("[Prov] Failed to register SIP account for ext. ") + extension +
            QStringLiteral(": the call control is not ready"));
    }
    // 7. The provisioned account is the default after a full apply.
    if (!refresh) {
        for (const SIPAccount& a : settings.accounts())
            if (a.id == account.id) {
                settings.setDefaultAccount(a);
                break;
            }
    }
}

// Replaces the managed integration by deleting and adding it, then starts it from the event loop.
// The settings manager must be set, as the caller checks.
void ProvisioningManager::applyOdoo(const QJsonObject& odoo) {
    SettingsManager& settings = *settingsManager_;
    for (const IntegrationConfig& c : settings.integrations())
        if (c.type == IntegrationType::odoo && c.enabled && !c.managedByProvisioning && c.name != managedOdooName) {
            log(QStringLiteral("[Prov] Skipped Odoo provisioning — manual Odoo integration already active"));
            return;
        }
    const std::optional<IntegrationConfig> found = managedOdooIntegration();
    QMap<QString, SecretText> values;
    // All four keys are inserted, with empty text for a missing one, so the lookups below find an
    // entry.
    for (const char* key : {"url", "database", "username", "password"})
        values.insert(QLatin1String(key), SecretText::fromString(text(odoo, key).value_or(QString())));
    if (found) {
        // With an overridden login the stored username and password win even over ones the answer
        // gives. Otherwise the answer's win, and an empty one is filled from the stored record.
        // The address and database have no such fallback and are taken as they come.
        if (found->credentialsOverridden) {
            values.insert(QStringLiteral("username"), found->settings.value(QStringLiteral("username")));
            values.insert(QStringLiteral("password"), found->settings.value(QStringLiteral("password")));
            log(QStringLiteral("[Prov] Kept the operator's own Odoo login — only the server address/database were refreshed"));
        } else {
            for (const QString& key : {QStringLiteral("username"), QStringLiteral("password")})
                if (values.value(key).isEmpty()) values.insert(key, found->settings.value(key));
        }
    }
    // The id, name and override mark of an earlier record are kept, so the replacement is the same
    // integration to whoever holds its id, and the next apply still respects the operator's login.
    const IntegrationConfig record(found ? found->id : QUuid::createUuid(), IntegrationType::odoo,
                                   found ? found->name : managedOdooName, true, values, true,
                                   found ? found->credentialsOverridden : false);
    if (found) {
        // The running integration is stopped before its record goes.
        if (hooks_.shutdownIntegration) hooks_.shutdownIntegration(found->id);
        settings.deleteIntegration(*found);
    }
    settings.addIntegration(record);
    log(QStringLiteral("[Prov] Applied Odoo integration"));
    QPointer<ProvisioningManager> self(this);
    // Runs once control is back in the event loop, after this apply has returned, so the lambda
    // holds its own copy of the record and checks that the manager still exists. The second
    // shutdown under the same id stops whatever was started in between, so two do not run side by
    // side.
    QMetaObject::invokeMethod(
        this,
        [self, record] {
            if (!self) return;
            if (self->hooks_.shutdownIntegration) self->hooks_.shutdownIntegration(record.id);
            if (self->hooks_.initializeIntegration)
                self->hooks_.initializeIntegration(record);
            else
                log(QStringLiteral("[Prov] CRM integration registry is not part of this build — Odoo starts at the next launch"));
        },
        Qt::QueuedConnection);
}
