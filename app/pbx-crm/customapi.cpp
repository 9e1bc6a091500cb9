/*
 * Looks callers up at a configured web address and hands call events to a sender built once in the
 * constructor. connect() keeps the base address and extra headers, while the look-up address is
 * read from the settings at each look-up. The look-up and the health test both build their request
 * in request() and judge the answer in a callback of crmhttp::collect. Those callbacks hold alive_
 * weakly, so an answer that arrives after the integration is gone is dropped.
 */
#include "pbx-crm/customapi.hpp"

#include "clock/scheduler.hpp"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {
using Kind = IntegrationError::Kind;
QByteArray versionTag() {
    const QString version = QCoreApplication::applicationVersion();
    return "TalvanePhone/" + (version.isEmpty() ? QByteArrayLiteral("3.3.0") : version.toUtf8());
}
}  // namespace

CustomAPIIntegration::CustomAPIIntegration(IntegrationConfig config, Seams seams)
    : Integration(std::move(config)), seams_(std::move(seams)), network_(new QNetworkAccessManager) {
    // The pauses between an event's attempts run on the integration's clock.
    CustomApiPause pause = seams_.pause;
    // The pause made here reads clock_ when it begins, so a clock set after construction counts,
    // and it tests the weak pointer before touching this.
    if (!pause)
        pause = [this, alive = std::weak_ptr<bool>(alive_)](int ms, std::function<void()> then) {
            if (alive.expired()) return then();  // gone: the attempt finds no network and ends
            auto task = std::make_shared<KelvorScheduler::TaskPtr>();
            *task = clock_->after(std::chrono::milliseconds(ms), [task, then = std::move(then)] {
                // The callback owns the handle of the task that holds it, so the two keep each
                // other alive through the pause; letting go of the handle here ends that.
                task->reset();
                then();
            });
        };
    sender_ = customApiHttpSender(*network_, config_, seams_.now, pause);
}

CustomAPIIntegration::~CustomAPIIntegration() { *alive_ = false; }

// done runs from a zero timer because callers are promised it comes later than this call. Before
// connect(), testConnection reports false and look-ups carry no extra headers.
void CustomAPIIntegration::connect(Done done) {
    baseURL_ = setting("url");
    if (config_.settings.contains(QStringLiteral("headers")))
        if (const auto headers = crmhttp::configuredHeaders(setting("headers"))) headers_ = *headers;
    QTimer::singleShot(0, network_.get(), [done] { done(std::nullopt); });
}

QNetworkRequest CustomAPIIntegration::request(const QUrl& url, bool extraHeaders) const {
    QNetworkRequest r(url);
    r.setRawHeader("X-Talvane-Version", versionTag());
    if (const QString key = setting("api_key"); !key.isEmpty()) r.setRawHeader("Authorization", "Bearer " + key.toUtf8());
    // Set after the fixed headers: setRawHeader replaces a header of the same name, so a
    // configured name that repeats one above wins over it.
    if (extraHeaders)
        for (const auto& [name, value] : headers_) r.setRawHeader(name, value);
    r.setTransferTimeout(8'000);
    // A redirect is followed only to the same scheme, host and port: never to another host
    // (which would get the key and answer for the service), never from https to http.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return r;
}

void CustomAPIIntegration::testConnection(std::function<void(bool)> done) {
    QString base = baseURL_;
    // One trailing slash goes, so bases ending in "/api" and "/api/" both give "/api/health".
    if (base.endsWith(u'/')) base.chop(1);
    const QUrl url(base + QStringLiteral("/health"), QUrl::StrictMode);
    if (baseURL_.isEmpty() || !crmhttp::carriesSecrets(url)) {
        QTimer::singleShot(0, network_.get(), [done] { done(false); });
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    crmhttp::collect(network_->get(request(url, false)), *clock_, kRequestBound, [alive, done](IntegrationOutcome<crmhttp::Answer> a) {
        if (!alive.expired()) done(a && a->status >= 200 && a->status <= 399);
    });
}

void CustomAPIIntegration::lookupContact(const QString& phoneNumber, LookupDone done) {
    const auto nothing = [this, done] {
        QTimer::singleShot(0, network_.get(), [done] { done(std::optional<IntegrationData>()); });
    };
    // The number "+1 555" turns "?q={phone}" into "?q=%2B1%20555". No address, or one that may not
    // carry the key, counts as nothing found, not as an error.
    QString address = setting("lookup_url");
    if (address.isEmpty()) return nothing();
    // The number is one query value whatever it holds: "&", "=", "/", "?" and "#" are escaped.
    address.replace(QLatin1String("{phone}"), QString::fromLatin1(crmhttp::queryValue(phoneNumber)));
    const QUrl url(address, QUrl::StrictMode);
    if (!crmhttp::carriesSecrets(url)) return nothing();
    std::weak_ptr<bool> alive = alive_;
    crmhttp::collect(network_->get(request(url, true)), *clock_, kRequestBound, [this, alive, done](IntegrationOutcome<crmhttp::Answer> a) {
        if (alive.expired()) return;
        if (!a) return done(std::unexpected(a.error()));
        done(readLookup(*a, config_.name));
    });
}

IntegrationOutcome<std::optional<IntegrationData>> CustomAPIIntegration::readLookup(const crmhttp::Answer& answer,
                                                                                    const QString& source) {
    // Must come first: 429 and 5xx become errors, while any other status outside 200 to 299, an
    // empty body or a body that is no JSON object means the number is unknown.
    if (const auto refused = crmhttp::refusal(answer)) return std::unexpected(*refused);
    if (answer.status < 200 || answer.status > 299 || answer.body.isEmpty()) return std::optional<IntegrationData>();
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body);
    if (!doc.isObject()) return std::optional<IntegrationData>();
    const QJsonObject o = doc.object();
    // An answer whose fields are not of their kinds is refused whole, not half used (a
    // null stands for a field left out).
    for (const char* key : {"name", "company", "agent", "url"})
        if (const QJsonValue v = o.value(QLatin1String(key)); !v.isUndefined() && !v.isNull() && !v.isString())
            return std::unexpected(IntegrationError::of(Kind::invalidResponse));
    if (const QJsonValue v = o.value(QLatin1String("fields")); !v.isUndefined() && !v.isNull() && !v.isArray())
        return std::unexpected(IntegrationError::of(Kind::invalidResponse));
    const auto string = [&o](const char* key) -> std::optional<QString> {
        const QJsonValue v = o.value(QLatin1String(key));
        return v.isString() ? std::optional(v.toString()) : std::nullopt;
    };
    IntegrationData d;
    d.source = source;
    d.customerName = string("name");
    d.companyName = string("company");
    d.agent = string("agent");
    d.url = string("url");
    // An entry {"label": "Tier", "value": 5} is skipped alone, since 5 is no string, and the other
    // entries are kept. An entry that is no object reads as empty and is skipped too.
    for (const QJsonValue& v : o.value(QLatin1String("fields")).toArray()) {
        const QJsonObject f = v.toObject();
        if (!f.value("label").isString() || !f.value("value").isString()) continue;
        DisplayField field;
        field.label = f.value("label").toString();
        field.value = f.value("value").toString();
        if (f.value("icon").isString()) field.icon = f.value("icon").toString();
        if (f.value("color").isString()) field.color = f.value("color").toString();
        d.displayFields.push_back(field);
    }
    return std::optional(d);
}

// sender_ does the whole delivery with the settings and network it was given in the constructor,
// so events do not depend on connect() or on headers_.
void CustomAPIIntegration::sendEvent(const CustomApiEvent& event, std::function<void()> finished) {
    sender_(event, std::move(finished));
}
