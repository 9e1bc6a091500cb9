// Connection codes: the portal's resolve, the provisioning service's code redemption, and
// provisioning from the maker's PBX the portal names.
#include "provisioning/provisioningmanager.hpp"

#include "kelvor-core/crypto/crypto.hpp"
#include "provisioning/answerfields.hpp"
#include "provisioning/pendingcode.hpp"

#include "settings/log.hpp"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace {
using tvplog::log;

using CodeOutcome = ProvisioningManager::CodeOutcome;
using CodeRoute = ProvisioningManager::CodeRoute;

// The message goes out as the outcome's text, so callers pass a full sentence meant for the user
// and not a log detail.
CodeOutcome failed(QString message) { return CodeOutcome{CodeOutcome::Kind::failed, std::move(message)}; }

const QString kPatternMessage = QStringLiteral("The code looks like 120-X7K2Q9: the extension, a dash, then the PIN.");

// The PIN as typed and in both letter cases: a refusal may echo any of them.
QList<SecretText> pinForms(const SecretText& pin) {
    // For a typed x7K2q9 the list holds x7K2q9, X7K2Q9 and x7k2q9. An entry already in one case
    // appears twice, which does no harm to a list used for masking.
    const QString typed = pin.toString();
    return {pin, SecretText::fromString(typed.toUpper()), SecretText::fromString(typed.toLower())};
}

// Gives applyConsumePayload's result as one log word. Kinds that carry text or an extension show
// it in brackets, and a success without an extension prints success(-).
QString describe(const ProvisioningManager::ConsumeOutcome& o) {
    using Kind = ProvisioningManager::ConsumeOutcome::Kind;
    switch (o.kind) {
    case Kind::success: return QStringLiteral("success(") + o.extension.value_or(QStringLiteral("-")) + QStringLiteral(")");
    case Kind::badRequest: return QStringLiteral("badRequest(") + o.text + QStringLiteral(")");
    case Kind::networkError: return QStringLiteral("networkError(") + o.text + QStringLiteral(")");
    case Kind::serverError: return QStringLiteral("serverError(") + o.text + QStringLiteral(")");
    case Kind::tokenExpired: return QStringLiteral("tokenExpired");
    case Kind::tokenAlreadyUsed: return QStringLiteral("tokenAlreadyUsed");
    case Kind::tokenInvalid: return QStringLiteral("tokenInvalid");
    case Kind::rateLimited: return QStringLiteral("rateLimited");
    }
    // The switch names its kinds without a default, so this line is reached only by a value
    // outside them and yields a null string.
    return {};
}
}  // namespace

// connectTalvanePbx uses these options both to find the phone system and to send the provision
// request, so both steps run under the same TLS settings, size bound, clock and exchange.
TalvanePbxClient::Options ProvisioningManager::pbxOptions() const {
    TalvanePbxClient::Options o;
    o.tls = tls();
    o.maxAnswerBytes = endpoints_.maxAnswerBytes;
    o.clock = endpoints_.scheduler;
    o.exchange = endpoints_.exchange;
    return o;
}

// Posts one body and reports either a status with its bytes or a ReplyFailure kind. Each path
// delivers done from the event loop and never inside this call, so a caller may finish its own
// setup after calling. An HTTP error status is for the callers to judge, which is why they test
// ranges themselves.
void ProvisioningManager::postCodeRequest(const QString& address, const QVariantMap& body, std::function<void(HttpAnswer)> done) {
    const QUrl url(address, QUrl::StrictMode);
    std::optional<QByteArray> encoded = encodeBody(body);
    // The bodies carry a PIN or its lookup, so anything but an https address with a host ends here
    // before a request is made. A body that encodeBody cannot encode takes the same exit and is
    // reported as noAnswer.
    if (!url.isValid() || url.host().isEmpty() || url.scheme().toLower() != QLatin1String("https") || !encoded) {
        QMetaObject::invokeMethod(
            this, [done = std::move(done)] { done(std::unexpected(ReplyFailure::Kind::noAnswer)); }, Qt::QueuedConnection);
        return;
    }
    // When an exchange is set it answers in place of the network. An answer of exactly
    // maxAnswerBytes still passes; one byte more becomes tooLarge. The result is queued so that
    // callers see the same timing as with a real reply.
    if (endpoints_.exchange) {
        // Read as post's reply is: no whole answer is no answer, one over the bound too large.
        const TalvanePbxClient::Answer answer = endpoints_.exchange({"POST", url, *encoded, std::nullopt});
        kelvor::crypto::secure_wipe(encoded->data(), static_cast<std::size_t>(encoded->size()));
        HttpAnswer read = std::unexpected(ReplyFailure::Kind::noAnswer);
        if (answer && answer->second.size() > endpoints_.maxAnswerBytes) read = std::unexpected(ReplyFailure::Kind::tooLarge);
        else if (answer) read = *answer;
        QMetaObject::invokeMethod(this, [read = std::move(read), done = std::move(done)] { done(read); }, Qt::QueuedConnection);
        return;
    }
    QNetworkReply* reply = post(QNetworkRequest(url), *encoded, endpoints_.codeTimeoutMs);
    kelvor::crypto::secure_wipe(encoded->data(), static_cast<std::size_t>(encoded->size()));
    // With this as the context object, a manager destroyed before the reply finishes drops the
    // connection, and done is then not called.
    connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done)] {
        // The reply is the sender of the running signal, so it must not be deleted directly here.
        // Deferred deletion also keeps it readable for the lines below.
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (const auto failure = replyFailure(*reply)) {
            // A status can exist even though the transfer failed, for instance when the headers
            // arrived and the body did not, so it is logged whenever it is valid.
            log(QStringLiteral("[Code] HTTP ") + (status.isValid() ? status.toString() + QStringLiteral(" ") : QString()) +
                QStringLiteral("error: ") + failure->reason);
            return done(std::unexpected(failure->kind));
        }
        // Without this check a reply that has no HTTP status would be passed on as status 0 and be
        // judged by the callers' range tests.
        if (!status.isValid()) return done(std::unexpected(ReplyFailure::Kind::noAnswer));
        done(std::pair<int, QByteArray>{status.toInt(), reply->readAll()});
    });
}

// Asks the portal which system a code belongs to, sending the lookup and not the PIN. The portal
// is only a signpost: no answer, a status outside 2xx other than 429, or an answer that does not
// name talvane_pbx leads to the default route. Only a 429 stops the attempt.
void ProvisioningManager::resolveCodeRoute(const QString& lookup, std::function<void(CodeRoute)> done) {
    // With no lookup there is nothing to ask, so the default route is handed over at once. Here
    // done runs inside this call, unlike on the paths through postCodeRequest.
    if (lookup.isEmpty()) {
        log(QStringLiteral("[Code] Resolve failed — going on with kestavon"));
        return done(CodeRoute{});
    }
    const QVariantMap body{{QStringLiteral("pin_lookup"), lookup},
                           {QStringLiteral("platform"), QStringLiteral("linux")},
                           {QStringLiteral("app_version"), appVersion()}};
    postCodeRequest(endpoints_.portalBaseURL + resolvePath, body, [lookup, done](HttpAnswer answer) {
        if (!answer) {
            log(QStringLiteral("[Code] Resolve failed — going on with kestavon"));
            return done(CodeRoute{});
        }
        const auto& [status, data] = *answer;
        // This must come before the general status test, which would otherwise treat 429 as one
        // more failed resolve and carry on with the default route instead of telling the user to
        // wait.
        if (status == 429) {
            log(QStringLiteral("[Code] Resolve HTTP 429 — rate limited"));
            return done(CodeRoute{CodeRoute::Kind::stop, {}, std::nullopt, {}, connectioncode::rateLimitMessage(data)});
        }
        if (status < 200 || status > 299) {
            log(QStringLiteral("[Code] Resolve HTTP ") + QString::number(status) + QStringLiteral(" — going on with kestavon"));
            return done(CodeRoute{});
        }
        // A body that is not a JSON object becomes an empty one, so it has no platform, logs as
        // (none) and falls through to the default route.
        const QJsonDocument doc = QJsonDocument::fromJson(data);
        const QJsonObject o = doc.isObject() ? doc.object() : QJsonObject();
        const std::optional<QString> platform = answerfields::text(o, "platform");
        log(QStringLiteral("[Code] Resolve → platform=") + platform.value_or(QStringLiteral("(none)")));
        if (platform != QLatin1String("talvane_pbx")) return done(CodeRoute{});
        // The lookup travels with the route because connectTalvanePbx stores it in the link as
        // pinLookup.
        CodeRoute route{CodeRoute::Kind::pbx, {}, std::nullopt, lookup, {}};
        // The list is taken whole or not at all. An array of two texts and the number 5 leaves
        // candidates empty, not two entries long.
        if (const QJsonValue urls = o.value(QLatin1String("provisioning_urls")); urls.isArray()) {
            QStringList list;
            bool allText = true;
            for (const QJsonValue& v : urls.toArray()) {
                if (!v.isString()) {
                    allText = false;
                    break;
                }
                list.push_back(v.toString());
            }
            if (allText) route.candidates = list;
        }
        // An empty fingerprint counts as none, so route.pin is either missing or non-empty, and in
        // lower case as resolvedPin also returns it.
        if (const auto pin = answerfields::text(o, "spki_sha256"); pin && !pin->isEmpty()) route.pin = pin->toLower();
        done(route);
    });
}

// Repeats the portal question for a lookup alone and reports only the fingerprint. The two
// optionals mean different things: an empty outer one says the portal gave no usable talvane_pbx
// answer, while a filled outer one with an empty inner one says it named the phone system without
// a fingerprint. Callers must not merge the two, since a failed request does not show that the
// fingerprint is gone.
void ProvisioningManager::resolvedPin(const QString& lookup, std::function<void(std::optional<std::optional<QString>>)> done) {
    const QVariantMap body{{QStringLiteral("pin_lookup"), lookup},
                           {QStringLiteral("platform"), QStringLiteral("linux")},
                           {QStringLiteral("app_version"), appVersion()}};
    postCodeRequest(endpoints_.portalBaseURL + resolvePath, body, [done = std::move(done)](HttpAnswer answer) {
        // A 429 gets no message here; it counts as no usable answer like any other status outside
        // 2xx.
        if (!answer || answer->first < 200 || answer->first > 299) return done(std::nullopt);
        const QJsonDocument doc = QJsonDocument::fromJson(answer->second);
        if (!doc.isObject() || answerfields::text(doc.object(), "platform") != QLatin1String("talvane_pbx"))
            return done(std::nullopt);
        const auto pin = answerfields::text(doc.object(), "spki_sha256");
        // The explicit inner type matters: a plain std::nullopt here would empty the outer
        // optional and report a failed request.
        if (!pin || pin->isEmpty()) return done(std::optional<QString>{});
        done(std::optional<QString>{pin->toLower()});
    });
}

// Entry point for typed text: parses it, hashes the PIN on a worker thread, then continues in the
// overload below back on this object's thread. Text that does not parse is answered through the
// event loop, so done does not run inside this call on either path.
void ProvisioningManager::connectWithCode(const QString& text, std::function<void(CodeOutcome)> done) {
    const std::optional<connectioncode::Parts> code = connectioncode::parse(text);
    if (!code) {
        QMetaObject::invokeMethod(this, [done = std::move(done)] { done(failed(kPatternMessage)); }, Qt::QueuedConnection);
        return;
    }
    // 100,000 rounds of hashing stay off the main thread.
    auto* watcher = new QFutureWatcher<QString>(this);
    // Connected before setFuture so that a quick result cannot finish unnoticed. The watcher is a
    // child of the manager and the manager is the context, so the step after hashing does not run
    // once the manager is destroyed.
    connect(watcher, &QFutureWatcher<QString>::finished, this, [this, watcher, code = *code, done = std::move(done)]() mutable {
        watcher->deleteLater();
        connectWithCode(code, watcher->result(), std::move(done));
    });
    // The worker gets its own copy of the PIN and no pointer to the manager, so it touches no
    // shared state from the pool thread.
    watcher->setFuture(QtConcurrent::run([pin = code->pin] { return connectioncode::pinLookup(pin); }));
}

// Resolves the route first and then hands done to exactly one branch. Nothing is redeemed until
// the portal step has ended, and a stop route ends the attempt with the portal's message without
// sending the code anywhere.
void ProvisioningManager::connectWithCode(const connectioncode::Parts& code, const QString& lookup,
                                          std::function<void(CodeOutcome)> done) {
    QPointer<ProvisioningManager> self(this);
    resolveCodeRoute(lookup, [self, code, done = std::move(done)](CodeRoute route) mutable {
        // If the manager is gone the attempt ends silently and done is not called; the later
        // callbacks follow the same rule.
        if (!self) return;
        switch (route.kind) {
        case CodeRoute::Kind::stop:
            return done(failed(route.message));
        case CodeRoute::Kind::pbx:
            return self->connectTalvanePbx(code, route.candidates, route.pin, route.lookup, std::move(done));
        case CodeRoute::Kind::kestavon:
            return self->redeemCodeAtService(code, std::move(done));
        }
    });
}

// Redeems the code at the provisioning service. The pending record behind the request id outlives
// no answer, 429 and 5xx, where this method returns without removing it. A refusal removes it
// directly, and a 2xx leaves removal to the callback given to applyConsumePayload.
void ProvisioningManager::redeemCodeAtService(const connectioncode::Parts& code, std::function<void(CodeOutcome)> done) {
    const QString requestId = PendingProvisionCode::requestId(code.extension, now());
    const QString machine = machineId();
    const QVariantMap body{{QStringLiteral("extension"), code.extension},
                           {QStringLiteral("pin"), code.pin.toString()},
                           {QStringLiteral("machine_id"), machine},
                           {QStringLiteral("request_id"), requestId},
                           {QStringLiteral("platform"), QStringLiteral("linux")},
                           {QStringLiteral("app_version"), appVersion()},
                           {QStringLiteral("machine_name"), machineName()}};
    const QString address = endpoints_.redemptionBaseURL + codePath;
    // Only the first eight characters of the request and machine ids are logged, and the PIN is
    // left out entirely.
    log(QStringLiteral("[Code] POST ") + address + QStringLiteral("  (ext=") + code.extension +
        QStringLiteral(", request_id prefix=") + requestId.left(8) + QStringLiteral("…, machine_id prefix=") + machine.left(8) +
        QStringLiteral("…)"));
    QPointer<ProvisioningManager> self(this);
    postCodeRequest(address, body, [self, code, done = std::move(done)](HttpAnswer answer) {
        if (!self) return;
        // Too large and cut are told apart from the rest because the server was reached in both
        // cases, so advice to check the internet connection would mislead.
        if (!answer && answer.error() == ReplyFailure::Kind::tooLarge)
            return done(failed(QStringLiteral(
                "The provisioning server's answer is too large to be a configuration. Enter the code again.")));
        if (!answer && answer.error() == ReplyFailure::Kind::cut)
            return done(failed(QStringLiteral("The provisioning server's answer was cut off. Enter the code again.")));
        if (!answer)
            return done(failed(QStringLiteral(
                "Could not reach the provisioning server. Check your internet connection, then enter the code again.")));
        const auto& [status, data] = *answer;
        // The service may echo the PIN: it never reaches a log line.
        const QString bodyText = maskedBodyForLog(data, pinForms(code.pin), 300);
        log(QStringLiteral("[Code] HTTP ") + QString::number(status) + QStringLiteral("  (") + QString::number(data.size()) +
            QStringLiteral(" bytes)"));
        const QString statusText = QString::number(status);
        // Server errors and rate limits return before the refusal code at the end. Falling through
        // would drop the pending record although the service has not judged the code.
        if (status >= 500) {
            log(QStringLiteral("[Code] Server error ") + statusText + QStringLiteral("  body: ") + bodyText);
            return done(failed(QStringLiteral("Server error ") + statusText + QStringLiteral(". Try again in a few minutes.")));
        }
        if (status == 429) {
            log(QStringLiteral("[Code] HTTP 429 — rate limited (server body: ") + bodyText + QStringLiteral(")"));
            return done(failed(connectioncode::rateLimitMessage(data)));
        }
        if (status >= 200 && status <= 299) {
            log(QStringLiteral("[Code] HTTP 200 OK — parsing response payload"));
            const ConsumeOutcome outcome = self->applyConsumePayload(data, QStringLiteral("Enter the code again."),
                                                                     QStringLiteral("pending_provision_code.json"),
                                                                     [] { PendingProvisionCode::remove(); });
            log(QStringLiteral("[Code] Result: ") + describe(outcome));
            using Kind = ConsumeOutcome::Kind;
            // The extension the service names wins over the typed one, which serves only when the
            // answer has none.
            if (outcome.kind == Kind::success)
                return done(CodeOutcome{CodeOutcome::Kind::connected, outcome.extension.value_or(code.extension)});
            // These three kinds carry their own text for the user. The token kinds and rateLimited
            // carry none, so they share the general sentence below.
            if (outcome.kind == Kind::badRequest || outcome.kind == Kind::networkError || outcome.kind == Kind::serverError)
                return done(failed(outcome.text));
            return done(failed(QStringLiteral("The code could not be used.")));
        }
        log(QStringLiteral("[Code] HTTP ") + statusText + QStringLiteral(" — refused (server body: ") + bodyText +
            QStringLiteral(")"));
        // What is left here is neither 2xx, 429 nor 5xx, for example 400 or 404. The record is
        // removed before the message is looked up, so both ways out leave none behind.
        PendingProvisionCode::remove();
        const QJsonDocument doc = QJsonDocument::fromJson(data);
        if (doc.isObject())
            if (const auto message = answerfields::text(doc.object(), "message")) return done(failed(*message));
        done(failed(QStringLiteral("The code was refused (HTTP ") + statusText + QStringLiteral(").")));
    });
}

// Finds a reachable phone system among the candidates, posts the code to it, checks the answer,
// and reports connected only after the session is found in storage. The same pin goes to the
// search and to the request, so the address found is held to that certificate again when the code
// is sent.
void ProvisioningManager::connectTalvanePbx(const connectioncode::Parts& code, const QStringList& candidates,
                                            const std::optional<QString>& pin, const QString& lookup,
                                            std::function<void(CodeOutcome)> done) {
    QPointer<ProvisioningManager> self(this);
    TalvanePbxClient::findPbx(candidates, pin, endpoints_.pbxProbeTimeoutMs, pbxOptions(), this,
                              [self, code, pin, lookup, done = std::move(done)](std::optional<QString> found) mutable {
        if (!self) return;
        if (!found)
            return done(failed(QStringLiteral(
                "The phone system cannot be reached. Check the internet connection, or contact your administrator.")));
        // The request id is new for each attempt, as 32 hex digits without dashes, and no pending
        // record is kept as in redeemCodeAtService. The machine name is cut to 128 UTF-16 units
        // here, while the service gets it whole.
        const QJsonObject body{{"code", code.code},
                               {"machine_id", self->machineId()},
                               {"request_id", QUuid::createUuid().toString(QUuid::Id128)},
                               {"platform", "linux"},
                               {"app_version", self->appVersion()},
                               {"machine_name", self->machineName().left(128)}};
        TalvanePbxClient::send(
            QStringLiteral("POST"), *found + TalvanePbxClient::kApiPrefix + QStringLiteral("/provision"), std::nullopt, body,
            pin, self->endpoints_.pbxTimeoutMs, self->pbxOptions(), self,
            [self, code, pin, lookup, done = std::move(done)](TalvanePbxClient::SendResult result) {
                if (!self) return;
                using Failure = TalvanePbxClient::Failure;
                if (!result) {
                    const Failure& failure = result.error();
                    // A certificate mismatch is answered first and apart from the other failures:
                    // trying again would not help, so the user is sent to the administrator.
                    if (failure.kind == Failure::Kind::pinMismatch)
                        return done(failed(QStringLiteral(
                            "The phone system's certificate could not be verified. Contact your administrator.")));
                    log(QStringLiteral("[TalvanePBX] Provision failed: ") + failure.message);
                    // A cut or too large answer came from a phone system that was reached.
                    switch (failure.cause) {
                    case Failure::Cause::tooLarge:
                        return done(failed(QStringLiteral(
                            "The phone system's answer is too large to be a configuration. Contact your administrator.")));
                    case Failure::Cause::cut:
                        return done(failed(QStringLiteral("The phone system's answer was cut off. Try again in a few minutes.")));
                    case Failure::Cause::noAnswer:
                    case Failure::Cause::timedOut:
                        // No answer and a timeout share the general message after the switch.
                        break;
                    }
                    return done(failed(QStringLiteral("The phone system cannot be reached. Try again in a few minutes.")));
                }
                const TalvanePbxReply& reply = *result;
                const bool ok = reply.status >= 200 && reply.status <= 299;
                log(QStringLiteral("[TalvanePBX] Provision HTTP ") + QString::number(reply.status) +
                    (ok ? QString() : QStringLiteral(" — ") + reply.error()));
                // Tested before the other refusals so that the user gets the waiting message. The
                // reply holds parsed JSON while rateLimitMessage takes bytes, so the body is
                // serialised again.
                if (reply.status == 429)
                    return done(failed(connectioncode::rateLimitMessage(QJsonDocument(reply.body).toJson(QJsonDocument::Compact))));
                if (!ok) {
                    // The phone system's own message comes first, then its error word, then the
                    // status, as in: The code was refused (HTTP 403).
                    if (const auto message = reply.message()) return done(failed(*message));
                    return done(failed(QStringLiteral("The code was refused (") +
                                       (reply.error().isEmpty() ? QStringLiteral("HTTP ") + QString::number(reply.status)
                                                                : reply.error()) +
                                       QStringLiteral(").")));
                }
                // The answer's required members; the phone API's root must be https with a host.
                const QJsonObject& answer = reply.body;
                const auto nonEmpty = [](const std::optional<QString>& t) { return t && answerfields::visible(*t); };
                // Missing levels become empty objects, so a missing provisioning or sip simply
                // leaves domain and username unset and the single check below catches it. pbx
                // stays optional because its presence is itself required.
                const QJsonObject provisioning = answerfields::object(answer, "provisioning").value_or(QJsonObject());
                const QJsonObject sip = answerfields::object(provisioning, "sip").value_or(QJsonObject());
                const std::optional<QJsonObject> pbx = answerfields::object(provisioning, "talvane_pbx");
                const std::optional<QString> token = answerfields::text(answer, "session_token");
                const std::optional<QString> domain = answerfields::text(sip, "domain");
                const std::optional<QString> username = answerfields::text(sip, "username");
                QString apiBase = pbx ? answerfields::text(*pbx, "api_base").value_or(QString()) : QString();
                // One trailing slash is dropped before the check, and the link stores this trimmed
                // form.
                if (apiBase.endsWith(QLatin1Char('/'))) apiBase.chop(1);
                const QUrl apiUrl(apiBase, QUrl::StrictMode);
                // Without a talvane_pbx object or an api_base the text is empty, which makes an
                // invalid URL, so this test also covers a missing value.
                const bool httpsBase = apiUrl.isValid() && apiUrl.scheme().toLower() == QLatin1String("https") &&
                                       !apiUrl.host().isEmpty();
                if (!nonEmpty(token) || !nonEmpty(domain) || !nonEmpty(username) || !pbx || !httpsBase) {
                    // Only the member names are logged, since the values may include the session
                    // token.
                    QStringList keys = answer.keys();
                    std::sort(keys.begin(), keys.end());
                    log(QStringLiteral("[TalvanePBX] Provision answer incomplete — keys=[") + keys.join(QStringLiteral(", ")) +
                        QStringLiteral("]"));
                    return done(failed(QStringLiteral(
                        "The phone system sent an incomplete configuration. Contact your administrator.")));
                }
                QString extension = answerfields::text(answer, "extension").value_or(QString());
                if (extension.isEmpty()) extension = code.extension;
                log(QStringLiteral("[TalvanePBX] Configuration for ext. ") + extension + QStringLiteral(": ") + *username +
                    QStringLiteral("@") + *domain + QStringLiteral(", outbound proxy ") +
                    answerfields::text(sip, "outbound_proxy").value_or(QStringLiteral("none")));
                TalvanePbxLink link;
                link.apiBase = apiBase;
                link.spkiSha256 = pin;
                link.pinLookup = lookup;
                // A device_id inside talvane_pbx wins over one at the top of the answer; with
                // neither, the link gets an empty id.
                link.deviceId = answerfields::text(*pbx, "device_id").value_or(answerfields::text(answer, "device_id").value_or(QString()));
                if (pbx->contains(QLatin1String("firm_id"))) {
                    const QJsonValue firm = pbx->value(QLatin1String("firm_id"));
                    // The id is kept as text whatever its JSON type. With 16 significant digits
                    // the number 1234567 becomes 1234567, where the default of six would give
                    // 1.23457e+06. Arrays and objects are kept as compact JSON, and a member that
                    // is present but null becomes the word null, unlike an absent one, which
                    // leaves firmId untouched.
                    link.firmId = firm.isString() ? firm.toString()
                                  : firm.isDouble() ? QString::number(firm.toDouble(), 'g', 16)
                                  : firm.isBool()   ? (firm.toBool() ? QStringLiteral("true") : QStringLiteral("false"))
                                  : firm.isNull()   ? QStringLiteral("null")
                                                    : QString::fromUtf8(QJsonDocument::fromVariant(firm.toVariant()).toJson(QJsonDocument::Compact));
                }
                link.configVersion = answerfields::text(*pbx, "config_version");
                // The link must be complete before this call, since it is handed over here
                // together with the answer.
                if (!self->handleConfigureSuccess(answer, extension, link, false))
                    return done(failed(QStringLiteral(
                        "The phone system sent an incomplete configuration. Contact your administrator.")));
                // A true result above is not taken as proof of saving. The stored session must
                // exist for this extension with this very token, otherwise the user is told that
                // the configuration could not be saved.
                if (self->persistedSessionExists(extension, SecretText::fromString(*token)))
                    return done(CodeOutcome{CodeOutcome::Kind::connected, extension});
                done(failed(QStringLiteral("Could not save the configuration locally. Enter the code again.")));
            });
    });
}
