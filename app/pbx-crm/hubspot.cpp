/*
 * Finds contacts by phone number through a rate-limited search queue. A look-up enters waiting_,
 * sendDue() releases searches one at a time by the clock, search() posts one, and readSearch turns
 * its answer into contact details or an error. nextSearch_ and turn_ carry the spacing from call
 * to call: the earliest moment for the next search and the timer set for it. Activation runs
 * testConnection, which bypasses the queue. Reply and timer callbacks check alive_ first, as they
 * may run after the object is gone.
 */
#include "pbx-crm/hubspot.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <utility>

namespace {
using Kind = IntegrationError::Kind;
}

HubSpotIntegration::HubSpotIntegration(IntegrationConfig config, Hosts hosts)
    : Integration(std::move(config)), hosts_(std::move(hosts)), network_(new QNetworkAccessManager) {
    authorization_ = "Bearer " + setting("api_key").toUtf8();
}

HubSpotIntegration::~HubSpotIntegration() {
    *alive_ = false;
    if (turn_) turn_->cancel();
    authorization_.fill('\0');
}

// Strict parsing leaves a malformed address as an invalid URL instead of mending it. The token is
// already in the request, so callers must pass its URL through carriesSecrets before sending.
QNetworkRequest HubSpotIntegration::request(const QString& path) const {
    QNetworkRequest r(QUrl(hosts_.api + path, QUrl::StrictMode));
    r.setRawHeader("Authorization", authorization_);
    r.setTransferTimeout(60'000);
    // A redirect is followed only to the same scheme, host and port: never to another host
    // (which would get the key and answer for the service), never from https to http.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return r;
}

void HubSpotIntegration::testConnection(std::function<void(IntegrationOutcome<bool>)> done) {
    const QNetworkRequest r = request(QStringLiteral("/crm/v3/objects/contacts?limit=1"));
    if (!crmhttp::carriesSecrets(r.url())) {
        QTimer::singleShot(0, network_.get(), [done] { done(std::unexpected(IntegrationError::of(Kind::invalidURL))); });
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    crmhttp::collect(network_->get(r), *clock_, kRequestBound, [alive, done](IntegrationOutcome<crmhttp::Answer> a) {
        if (alive.expired()) return;
        if (!a) return done(std::unexpected(a.error()));
        if (const auto refused = crmhttp::refusal(*a)) return done(std::unexpected(*refused));
        done(a->status == 200);
    });
}

// testConnection tells two failures apart: a transport failure, 429 or 5xx is an error and is
// passed on as it is, while another status such as 401 is a plain false and becomes
// authenticationFailed here.
void HubSpotIntegration::connect(Done done) {
    std::weak_ptr<bool> alive = alive_;
    testConnection([alive, done](IntegrationOutcome<bool> ok) {
        if (alive.expired()) return;
        if (!ok) return done(ok.error());
        done(*ok ? std::nullopt : std::optional(IntegrationError::of(Kind::authenticationFailed)));
    });
}

void HubSpotIntegration::lookupContact(const QString& phoneNumber, LookupDone done) {
    // Counts searches not yet sent, not those in flight. With 16 waiting the next look-up is
    // refused; at 250 ms apiece such a queue takes about 4 s to empty.
    if (qsizetype(waiting_.size()) >= kMaxSearchesWaiting) {
        QTimer::singleShot(0, network_.get(), [done] {
            done(std::unexpected(IntegrationError::of(Kind::actionFailed, QStringLiteral("Too many HubSpot searches waiting"))));
        });
        return;
    }
    waiting_.push_back({phoneNumber, std::move(done)});
    sendDue();
}

// Three look-ups made together on an idle queue go out at 0, 250 and 500 ms: the first at once,
// the others from turn_.
void HubSpotIntegration::sendDue() {
    while (!waiting_.empty()) {
        const auto now = clock_->now();
        if (now < nextSearch_) {
            if (turn_) return;  // the next turn is already set
            std::weak_ptr<bool> alive = alive_;
            // Rounded up: with 249.6 ms left, a 249 ms timer would fire before nextSearch_ and
            // need another turn.
            turn_ = clock_->after(std::chrono::ceil<std::chrono::milliseconds>(nextSearch_ - now), [this, alive] {
                if (alive.expired()) return;
                // sendDue() sends one search, then sets a turn for the rest; were this spent turn
                // still held, it would return instead and the queue would stall.
                turn_.reset();
                sendDue();
            });
            return;
        }
        nextSearch_ = now + kSearchSpacing;
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        search(next.number, std::move(next.done));
    }
}

// On a 429 the queue is swapped out before its callbacks run, so a look-up asked from one of them
// joins a fresh queue. A 5xx fails just this search, and the waiting ones keep their turns.
void HubSpotIntegration::search(const QString& phoneNumber, LookupDone done) {
    QNetworkRequest r = request(QStringLiteral("/crm/v3/objects/contacts/search"));
    if (!crmhttp::carriesSecrets(r.url())) {
        QTimer::singleShot(0, network_.get(), [done] { done(std::unexpected(IntegrationError::of(Kind::invalidURL))); });
        return;
    }
    r.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QJsonObject filter{{"propertyName", "phone"}, {"operator", "CONTAINS_TOKEN"}, {"value", phoneNumber}};
    // readSearch checks the types of these same six properties, so a new one belongs in both
    // lists. One result is asked for, and readSearch looks at the first alone.
    const QJsonObject body{{"filterGroups", QJsonArray{QJsonObject{{"filters", QJsonArray{filter}}}}},
                           {"properties", QJsonArray{"firstname", "lastname", "email", "phone", "company", "notes"}},
                           {"limit", 1}};
    std::weak_ptr<bool> alive = alive_;
    crmhttp::collect(network_->post(r, QJsonDocument(body).toJson(QJsonDocument::Compact)), *clock_, kRequestBound,
                     [this, alive, done](IntegrationOutcome<crmhttp::Answer> a) {
                         if (alive.expired()) return;
                         if (!a) return done(std::unexpected(a.error()));
                         // A refusal for load refuses the searches still waiting their turn as
                         // well: they are not sent into it.
                         if (const auto refused = crmhttp::refusal(*a); refused && a->status == 429)
                             for (auto& waiting : std::exchange(waiting_, {})) waiting.done(std::unexpected(*refused));
                         done(readSearch(*a, hosts_.web));
                     });
}

IntegrationOutcome<std::optional<IntegrationData>> HubSpotIntegration::readSearch(const crmhttp::Answer& answer,
                                                                                  const QString& web) {
    // Rate-limited or failing: no answer about the number at all.
    if (const auto refused = crmhttp::refusal(answer)) return std::unexpected(*refused);
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body, &parse);
    if (parse.error != QJsonParseError::NoError)
        return std::unexpected(IntegrationError::of(Kind::transport, parse.errorString()));
    // A missing or wrongly typed "results" also reads as an empty array and so means no contact,
    // whereas a body that is not JSON has failed above.
    const QJsonArray results = doc.object().value("results").toArray();
    if (results.isEmpty()) return std::optional<IntegrationData>();
    // A contact whose parts are not of their kinds is refused whole (a null
    // property is one the contact does not have).
    const auto refuse = [] { return std::unexpected(IntegrationError::of(Kind::invalidResponse)); };
    if (!results.first().isObject()) return refuse();
    const QJsonObject first = results.first().toObject();
    if (!first.value("properties").isObject()) return refuse();
    if (const QJsonValue id = first.value("id"); !id.isUndefined() && !id.isString()) return refuse();
    const QJsonObject p = first.value("properties").toObject();
    for (const char* key : {"firstname", "lastname", "email", "phone", "company", "notes"})
        if (const QJsonValue v = p.value(QLatin1String(key)); !v.isUndefined() && !v.isNull() && !v.isString())
            return refuse();
    const auto string = [&p](const char* key) -> std::optional<QString> {
        const QJsonValue v = p.value(QLatin1String(key));
        return v.isString() ? std::optional(v.toString()) : std::nullopt;
    };
    IntegrationData d;
    d.source = QStringLiteral("HubSpot");
    // The joining space is trimmed when a part is absent: "" and "Lopez" give " Lopez", then
    // "Lopez". With neither part the name is set but empty.
    QString name = string("firstname").value_or(QString()) + u' ' + string("lastname").value_or(QString());
    while (name.startsWith(u' ') || name.startsWith(u'\t')) name.remove(0, 1);
    while (name.endsWith(u' ') || name.endsWith(u'\t')) name.chop(1);
    d.customerName = name;
    d.companyName = string("company");
    d.email = string("email");
    d.notes = string("notes");
    if (first.value("id").isString()) d.url = web + QStringLiteral("/contacts/") + first.value("id").toString();
    return std::optional(d);
}
