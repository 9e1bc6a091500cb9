/*
 * Logs in to an Odoo server over JSON-RPC and finds the opportunity or contact behind a phone
 * number. connect keeps the user id and session cookie and probes which phone fields the server's
 * models have; lookupContact builds its search from those fields, trying crm.lead first and
 * res.partner only when no lead matched. An expired session leads to one shared log-in and one
 * retry of the search, with generation_ telling a look-up whether another one has logged in
 * already. The read functions work on their arguments alone, and network callbacks check a weak
 * pointer to alive_ before they touch the object.
 */
#include "pbx-crm/odoo.hpp"

#include "settings/log.hpp"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

namespace {
using Kind = IntegrationError::Kind;

// vava_phone_ids is asked about for leads only; a server that has it gets the extra search in
// phoneLabels.
const QStringList kLeadCandidates{"phone", "mobile", "phone_sanitized", "phone_mobile_search", "vava_phone_ids"};
const QStringList kPartnerCandidates{"phone", "mobile", "phone_sanitized", "phone_mobile_search"};

// A value the record holds as non-blank text, untrimmed.
std::optional<QString> text(const QJsonObject& record, const char* key) {
    const QJsonValue v = record.value(QLatin1String(key));
    if (!v.isString() || v.toString().trimmed().isEmpty()) return std::nullopt;
    return v.toString();
}

// The name of a many-to-one reference [id, name].
std::optional<QString> pair(const QJsonObject& record, const char* key) {
    const QJsonArray a = record.value(QLatin1String(key)).toArray();
    // An unset reference arrives as false, whose toArray() is empty, so it ends here as no name.
    if (a.size() < 2 || !a.at(1).isString()) return std::nullopt;
    return a.at(1).toString();
}

// JSON numbers arrive as doubles: 42 passes, while 42.5 and the text "42" do not.
std::optional<qint64> integer(const QJsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    if (d != double(qint64(d))) return std::nullopt;
    return qint64(d);
}

QString sortedJoin(const QSet<QString>& set) {
    QStringList list(set.cbegin(), set.cend());
    list.sort();
    return list.join(QStringLiteral(", "));
}

IntegrationError parseError(const QJsonParseError& e) { return IntegrationError::of(Kind::transport, e.errorString()); }

// Odoo writes false (or null) for a field that holds nothing.
bool unset(const QJsonValue& v) { return v.isUndefined() || v.isNull() || v == QJsonValue(false); }

// A search result whose fields read here are all of their kinds: an integer "id", texts, and
// references [id, name]. Anything else is refused whole rather than read in part.
bool wellFormed(const QJsonValue& value, std::initializer_list<const char*> texts, std::initializer_list<const char*> pairs) {
    if (!value.isObject()) return false;
    const QJsonObject r = value.toObject();
    // The id is required, unlike the other fields: the record's link is built from it, and
    // readLeads dereferences it without a check of its own.
    if (!integer(r.value(QLatin1String("id")))) return false;
    for (const char* key : texts)
        if (const QJsonValue v = r.value(QLatin1String(key)); !unset(v) && !v.isString()) return false;
    for (const char* key : pairs) {
        const QJsonValue v = r.value(QLatin1String(key));
        if (unset(v)) continue;
        // For example [7, "New"] passes, while [7], ["7", "New"] and a plain 7 are refused.
        const QJsonArray a = v.toArray();
        if (!v.isArray() || a.size() < 2 || !integer(a.at(0)) || !a.at(1).isString()) return false;
    }
    return true;
}

void refused(const char* model) {
    tvplog::line(QStringLiteral("[Odoo] Refused a ") + QLatin1String(model) +
                 QStringLiteral(" record whose fields are not of their kinds"));
}

}  // namespace

OdooIntegration::OdooIntegration(IntegrationConfig config)
    : Integration(std::move(config)), network_(new QNetworkAccessManager) {
    QString url = setting("url");
    if (!url.startsWith(QLatin1String("http://")) && !url.startsWith(QLatin1String("https://")))
        url.prepend(QStringLiteral("https://"));
    // The paths added later begin with a slash, so one at the end is dropped.
    if (url.endsWith(u'/')) url.chop(1);
    baseURL_ = url;
    database_ = setting("database");
}

OdooIntegration::~OdooIntegration() { *alive_ = false; }

// Odoo domains are written in prefix form, with one "|" fewer than there are conditions: three
// give ["|", "|", a, b, c]. No conditions give an empty domain, which in Odoo matches every
// record, so callers must pass at least one.
QJsonArray OdooIntegration::anyOf(const QJsonArray& conditions) {
    QJsonArray out;
    for (qsizetype i = 1; i < conditions.size(); ++i) out.append(QStringLiteral("|"));
    for (const QJsonValue& c : conditions) out.append(c);
    return out;
}

// Builds the search condition from the fields the probe found. The number is matched whole and by
// its last nine digits, because a stored number may lack the country prefix: for +33123456789 the
// second text is 123456789.
QJsonArray OdooIntegration::phoneDomain(const QSet<QString>& fields, const QString& clean, const QString& last9) {
    const auto leaf = [](const QString& field, const QString& value) { return QJsonArray{field, "ilike", value}; };
    // This field already searches the phone columns together, so the others are not added to the
    // query.
    if (fields.contains(QStringLiteral("phone_mobile_search")))
        return anyOf({leaf("phone_mobile_search", clean), leaf("phone_mobile_search", last9)});
    QJsonArray conditions;
    for (const char* name : {"phone", "mobile", "phone_sanitized"})
        if (fields.contains(QLatin1String(name))) {
            conditions.append(leaf(name, last9));
            conditions.append(leaf(name, clean));
        }
    // An empty field set, as after a failed probe, still searches phone; this also keeps the
    // domain from being empty.
    if (conditions.isEmpty()) conditions = {leaf("phone", last9), leaf("phone", clean)};
    return anyOf(conditions);
}

// Recognises the expiry by the message text or by the exception's name in data. Access refusals
// count as expiry too, and so cost one new log-in and one retry in searchPass.
bool OdooIntegration::isSessionExpired(const QJsonObject& error) {
    const QJsonValue message = error.value(QLatin1String("message"));
    if (message.isString() && message.toString().contains(QLatin1String("session expired"), Qt::CaseInsensitive)) return true;
    const QJsonValue name = error.value(QLatin1String("data")).toObject().value(QLatin1String("name"));
    if (!name.isString()) return false;
    const QString n = name.toString();
    return n.contains(QLatin1String("SessionExpiredException")) || n.contains(QLatin1String("AccessDenied")) ||
           n.contains(QLatin1String("AccessError"));
}

QString OdooIntegration::strippingHTML(QString html) {
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    // Line breaks are put in before the tags are removed; after that nothing would show where a
    // paragraph ended, and two of them would run together.
    html.replace(QLatin1String("<br>"), QLatin1String("\n")).replace(QLatin1String("</p>"), QLatin1String("\n"));
    html.remove(tag);
    // The ampersand is decoded last, so an escaped "nbsp" entity stays text instead of turning
    // into a space in a second decoding.
    html.replace(QLatin1String("&nbsp;"), QLatin1String(" ")).replace(QLatin1String("&amp;"), QLatin1String("&"));
    return html.trimmed();
}

// Posts one JSON-RPC request. The parameters choose the endpoint, as only the log-in has "db", and
// id 1 marks the log-in for the cookie rule below: a request that needs the session must use
// another id.
void OdooIntegration::call(const QJsonObject& params, int id, Reply done) {
    const QString path = params.contains(QLatin1String("db")) ? QStringLiteral("/web/session/authenticate")
                                                              : QStringLiteral("/web/dataset/call_kw");
    const QUrl url(baseURL_ + path, QUrl::StrictMode);
    if (!crmhttp::carriesSecrets(url)) {
        // Answered from the event loop, so done does not run before call returns; the timer is
        // dropped if network_ is destroyed first.
        QTimer::singleShot(0, network_.get(), [done] { done(std::unexpected(IntegrationError::of(Kind::invalidURL))); });
        return;
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setTransferTimeout(60'000);
    // A redirect is followed only to the same scheme, host and port: never to another host
    // (which would get the key and answer for the service), never from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // The session cookie is set by hand from the log-in's answer, not by the jar.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    // The log-in goes out without a cookie, so a stale session is not presented along with the
    // credentials.
    if (sessionId_ && id != 1) request.setRawHeader("Cookie", "session_id=" + sessionId_->toUtf8());
    const QJsonObject body{{"jsonrpc", "2.0"}, {"method", "call"}, {"params", params}, {"id", id}};
    crmhttp::collect(network_->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)), *clock_, kRequestBound,
                     std::move(done));
}

// Checks the settings, logs in, then probes the phone fields before it reports success. Calling it
// again replaces the session, which is how reauthenticate uses it. Bad settings are reported from
// the event loop, after connect has returned.
void OdooIntegration::connect(Done done) {
    const QString user = setting("username");
    QString password = setting("password");
    // Goes by whether the key is present, not by its text: an empty "password" is not replaced by
    // "api_key" and fails below as missing credentials.
    if (!config_.settings.contains(QStringLiteral("password"))) password = setting("api_key");
    const auto fail = [this, done](IntegrationError e) {
        QTimer::singleShot(0, network_.get(), [done, e] { done(e); });
    };
    if (baseURL_.isEmpty()) return fail(IntegrationError::of(Kind::invalidURL));
    if (database_.isEmpty()) return fail(IntegrationError::of(Kind::actionFailed, QStringLiteral("Database name is required")));
    if (user.isEmpty() || password.isEmpty()) return fail(IntegrationError::of(Kind::authenticationFailed));
    if (!crmhttp::carriesSecrets(QUrl(baseURL_ + QStringLiteral("/web/session/authenticate"), QUrl::StrictMode)))
        return fail(IntegrationError::of(Kind::invalidURL));
    tvplog::line(QStringLiteral("[Odoo] Connecting to ") + baseURL_ + QStringLiteral(" database=") + database_ +
                 QStringLiteral(" user=") + user);
    const QJsonObject params{{"db", database_}, {"login", user}, {"password", password}};
    password.fill(u'\0');
    // Tells whether this object still exists: alive_ goes with it, and the callbacks must not
    // touch a member once the pointer has expired.
    std::weak_ptr<bool> alive = alive_;
    call(params, 1, [this, alive, done](IntegrationOutcome<crmhttp::Answer> answer) {
        if (alive.expired()) return;
        if (!answer) return done(answer.error());
        const IntegrationOutcome<Login> login = readLogin(*answer);
        if (!login) return done(login.error());
        uid_ = login->uid;
        // Raised with each successful log-in, before the fields are probed, so a look-up that
        // fails during the probe already sees that its session was replaced.
        ++generation_;
        if (login->majorVersion) {
            majorVersion_ = *login->majorVersion;
            tvplog::line(QStringLiteral("[Odoo] Detected Odoo version: ") + *login->serverVersion +
                         QStringLiteral(" (major=%1, hasMobile=%2)").arg(majorVersion_).arg(leadFields_.contains("mobile") ? "true" : "false"));
        }
        // Manual cookie loading stops the jar from sending cookies, not from storing them, so the
        // log-in's cookie is found there.
        const QList<QNetworkCookie> cookies = network_->cookieJar()->cookiesForUrl(QUrl(baseURL_ + QStringLiteral("/")));
        // Cleared first: a log-in that sets no cookie must not go on with the old session id.
        sessionId_.reset();
        for (const QNetworkCookie& c : cookies)
            if (c.name() == "session_id") {
                sessionId_ = QString::fromUtf8(c.value());
                break;
            }
        // The probe's outcome does not decide the connection; lookupContact probes again as long
        // as leadFields_ is empty.
        probeFields([done](bool) { done(std::nullopt); });
    });
}

IntegrationOutcome<OdooIntegration::Login> OdooIntegration::readLogin(const crmhttp::Answer& answer) {
    if (const auto refused = crmhttp::refusal(answer)) return std::unexpected(*refused);
    if (answer.status != 200) return std::unexpected(IntegrationError::of(Kind::authenticationFailed));
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body, &parse);
    if (parse.error != QJsonParseError::NoError) return std::unexpected(parseError(parse));
    const QJsonObject result = doc.object().value(QLatin1String("result")).toObject();
    const auto uid = integer(result.value(QLatin1String("uid")));
    // A refused log-in can come with status 200, so the uid decides: false, missing or 0 means not
    // logged in.
    if (!uid || *uid <= 0) return std::unexpected(IntegrationError::of(Kind::authenticationFailed));
    Login login;
    login.uid = *uid;
    if (const QJsonValue version = result.value(QLatin1String("server_version")); version.isString()) {
        login.serverVersion = version.toString();
        bool ok = false;
        // "17.0" gives 17. "saas~16.3" gives "saas~16", which is no number: majorVersion stays
        // empty and the log-in still counts.
        const int major = version.toString().section(u'.', 0, 0).toInt(&ok);
        if (ok) login.majorVersion = major;
    }
    return login;
}

// Sends nothing to the server. Without uid_ lookupContact answers notConnected, and the cleared
// field sets are not carried over to another log-in.
void OdooIntegration::disconnect() {
    sessionId_.reset();
    uid_.reset();
    majorVersion_ = 0;
    leadFields_.clear();
    partnerFields_.clear();
}

// Asks the server which of the candidates exist on the model. Expiry is the one failure passed on
// as an error; others become an empty set, so a failed probe narrows the search instead of
// stopping it.
void OdooIntegration::fieldNames(const QString& model, const QStringList& candidates,
                                 std::function<void(IntegrationOutcome<QSet<QString>>)> done) {
    const QJsonObject params{{"model", model},
                             {"method", "fields_get"},
                             {"args", QJsonArray{QJsonArray::fromStringList(candidates), QJsonArray{"type"}}},
                             {"kwargs", QJsonObject{}}};
    std::weak_ptr<bool> alive = alive_;
    call(params, 7, [alive, model, done](IntegrationOutcome<crmhttp::Answer> answer) {
        if (alive.expired()) return;
        const auto soft = [&](const QString& why) {
            tvplog::line(QStringLiteral("[Odoo] Field probe failed for ") + model + QStringLiteral(": ") + why +
                         QStringLiteral(" — falling back to the classic search"));
            done(QSet<QString>{});
        };
        if (!answer) {
            if (answer.error().kind == Kind::invalidURL) return done(QSet<QString>{});
            return soft(answer.error().description());
        }
        QString why;
        const IntegrationOutcome<QSet<QString>> names = readFieldNames(*answer, why);
        if (!why.isEmpty()) return soft(why);
        done(names);
    });
}

IntegrationOutcome<QSet<QString>> OdooIntegration::readFieldNames(const crmhttp::Answer& answer, QString& soft) {
    if (answer.status == 401 || answer.status == 403) return std::unexpected(IntegrationError::of(Kind::sessionExpired));
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body, &parse);
    if (parse.error != QJsonParseError::NoError) {
        soft = parse.errorString();
        return QSet<QString>{};
    }
    const QJsonObject o = doc.object();
    if (const QJsonValue e = o.value(QLatin1String("error")); e.isObject() && isSessionExpired(e.toObject()))
        return std::unexpected(IntegrationError::of(Kind::sessionExpired));
    // An error object other than expiry comes without a result, and so gives an empty set.
    QSet<QString> names;
    if (const QJsonValue r = o.value(QLatin1String("result")); r.isObject())
        for (const QString& key : r.toObject().keys()) names.insert(key);
    return names;
}

// Probes crm.lead, then res.partner, and stores each set as it comes. done(true) means the session
// expired; partnerFields_ then keeps its old contents, and so does leadFields_ if the first probe
// was the one that failed.
void OdooIntegration::probeFields(std::function<void(bool expired)> done) {
    std::weak_ptr<bool> alive = alive_;
    fieldNames(QStringLiteral("crm.lead"), kLeadCandidates, [this, alive, done](IntegrationOutcome<QSet<QString>> lead) {
        if (alive.expired()) return;
        if (!lead) return done(true);
        leadFields_ = *lead;
        fieldNames(QStringLiteral("res.partner"), kPartnerCandidates, [this, alive, done](IntegrationOutcome<QSet<QString>> partner) {
            if (alive.expired()) return;
            if (!partner) return done(true);
            partnerFields_ = *partner;
            tvplog::line(QStringLiteral("[Odoo] Field probe — crm.lead: ") + sortedJoin(leadFields_));
            tvplog::line(QStringLiteral("[Odoo] Field probe — res.partner: ") + sortedJoin(partnerFields_));
            if (leadFields_.contains(QStringLiteral("phone_mobile_search")))
                tvplog::line(QStringLiteral("[Odoo] Lead search will use phone_mobile_search (covers phone, mobile, the sanitized "
                                            "column and any extra numbers this server keeps on the lead)"));
            done(false);
        });
    });
}

// Gives the caller a fresh session, logging in only if nobody has done so since generation. Say
// two look-ups start at 4 and both expire: the first logs in and raises it to 5, and the second,
// failing later, finds 5 and retries without a log-in.
void OdooIntegration::reauthenticate(quint64 generation, Done done) {
    // Someone logged in again since this look-up began: its session is the new one.
    if (generation_ != generation) {
        QTimer::singleShot(0, network_.get(), [done] { done(std::nullopt); });
        return;
    }
    reauthWaiting_.push_back(std::move(done));
    if (reauthWaiting_.size() > 1) return;  // one log-in at a time, shared by every waiting look-up
    std::weak_ptr<bool> alive = alive_;
    connect([this, alive](std::optional<IntegrationError> error) {
        if (alive.expired()) return;
        // The list is emptied before the callbacks run, so one that asks again starts a new log-in
        // instead of joining one that has ended.
        const QList<Done> waiting = std::exchange(reauthWaiting_, {});
        for (const Done& d : waiting) d(error);
    });
}

// Reduces the number to its digits, makes sure the fields are known and hands over to searchPass.
// An expiry found by the probe leads to a log-in here, which leaves searchPass its own retry.
void OdooIntegration::lookupContact(const QString& phoneNumber, LookupDone done) {
    if (!uid_) {
        QTimer::singleShot(0, network_.get(), [done] { done(std::unexpected(IntegrationError::of(Kind::notConnected))); });
        return;
    }
    QString clean = phoneNumber;
    clean.remove(QRegularExpression(QStringLiteral("[^0-9+]")));
    QString digits = clean;
    digits.remove(u'+');
    // Six digits or fewer are answered as nothing found, without a request: an "ilike" on so short
    // a text would match inside many unrelated numbers. Seven are searched.
    if (digits.size() <= 6) {
        tvplog::line(QStringLiteral("[Odoo] Skipping lookup - number too short (%1 digits): ").arg(digits.size()) + clean);
        QTimer::singleShot(0, network_.get(), [done] { done(std::optional<IntegrationData>()); });
        return;
    }
    // Numbers of seven or eight digits are kept whole, as right() then returns all there is.
    const QString last9 = digits.right(9);
    tvplog::line(QStringLiteral("[Odoo] Looking up: ") + clean + QStringLiteral(" (last9: ") + last9 + QStringLiteral(")"));
    std::weak_ptr<bool> alive = alive_;
    const quint64 generation = generation_;
    const auto searches = [this, alive, clean, last9, done](quint64 generation) {
        if (!alive.expired()) searchPass(clean, last9, false, generation, done);
    };
    if (!leadFields_.isEmpty()) return searches(generation);
    probeFields([this, alive, generation, searches, done](bool expired) {
        if (alive.expired()) return;
        if (!expired) return searches(generation);
        tvplog::line(QStringLiteral("[Odoo] Session expired during the field probe — re-authenticating"));
        reauthenticate(generation, [this, alive, searches, done](std::optional<IntegrationError> error) {
            if (alive.expired()) return;
            if (error) return done(std::unexpected(*error));
            // connect has probed the fields by now. generation_ is read anew, since the starting
            // value would make the next expiry look as if someone had already logged in.
            searches(generation_);
        });
    });
}

// Searches leads, then partners, and repeats both once after an expired session. second stops a
// further repeat: an expiry in the repeated pass goes to done as an error.
void OdooIntegration::searchPass(const QString& clean, const QString& last9, bool second, quint64 generation, LookupDone done) {
    std::weak_ptr<bool> alive = alive_;
    const auto expired = [this, alive, clean, last9, second, generation, done](const IntegrationError& e) {
        if (second || e.kind != Kind::sessionExpired) return done(std::unexpected(e));
        tvplog::line(QStringLiteral("[Odoo] Session expired — re-authenticating and retrying lookup"));
        reauthenticate(generation, [this, alive, clean, last9, done](std::optional<IntegrationError> error) {
            if (alive.expired()) return;
            if (error) return done(std::unexpected(*error));
            searchPass(clean, last9, true, generation_, done);
        });
    };
    lookupCRMLead(clean, last9, [this, alive, clean, last9, expired, done](IntegrationOutcome<std::optional<IntegrationData>> lead) {
        if (alive.expired()) return;
        if (!lead) return expired(lead.error());
        if (*lead) return done(lead);
        lookupPartner(clean, last9, [alive, expired, done](IntegrationOutcome<std::optional<IntegrationData>> partner) {
            if (alive.expired()) return;
            if (!partner) return expired(partner.error());
            done(partner);
        });
    });
}

namespace {
// The records of a search answer, or why there are none: an error to pass on, or nothing.
IntegrationOutcome<QJsonArray> records(const IntegrationOutcome<crmhttp::Answer>& answer, const QString& what) {
    if (!answer) return std::unexpected(answer.error());
    return OdooIntegration::readRecords(*answer, what);
}
}  // namespace

IntegrationOutcome<QJsonArray> OdooIntegration::readRecords(const crmhttp::Answer& answer, const QString& what) {
    // Rate-limited or failing: the search did not run, which is not "nothing found".
    if (const auto refused = crmhttp::refusal(answer)) return std::unexpected(*refused);
    if (answer.status != 200) tvplog::line(QStringLiteral(" [Odoo] ") + what + QStringLiteral(" lookup HTTP %1").arg(answer.status));
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body, &parse);
    if (parse.error != QJsonParseError::NoError) return std::unexpected(parseError(parse));
    const QJsonObject o = doc.object();
    if (const QJsonValue e = o.value(QLatin1String("error")); e.isObject()) {
        if (OdooIntegration::isSessionExpired(e.toObject())) return std::unexpected(IntegrationError::of(Kind::sessionExpired));
        tvplog::line(QStringLiteral(" [Odoo] ") + what + QStringLiteral(" search error: ") +
                     QString::fromUtf8(QJsonDocument(e.toObject()).toJson(QJsonDocument::Compact)).left(500));
        // A server error other than expiry is logged, cut to 500 characters, and counts as no
        // records, so after a lead search the partner search still follows.
        return QJsonArray{};
    }
    return o.value(QLatin1String("result")).toArray();
}

void OdooIntegration::lookupCRMLead(const QString& clean, const QString& last9, LookupDone done) {
    QJsonArray fields{"id", "name", "partner_name", "contact_name", "user_id", "stage_id", "date_deadline"};
    // A phone field is requested only if the probe found it, as servers differ in which of them a
    // lead has.
    for (const char* f : {"phone", "mobile", "phone_sanitized"})
        if (leadFields_.contains(QLatin1String(f))) fields.append(f);
    // The latest change comes first, because readLeads takes the customer's name and link from the
    // first usable record; at most five come back.
    const QJsonObject params{{"model", "crm.lead"},
                             {"method", "search_read"},
                             {"args", QJsonArray{phoneDomain(leadFields_, clean, last9)}},
                             {"kwargs", QJsonObject{{"fields", fields}, {"limit", 5}, {"order", "write_date desc"}}}};
    std::weak_ptr<bool> alive = alive_;
    call(params, 3, [this, alive, clean, last9, done](IntegrationOutcome<crmhttp::Answer> answer) {
        if (alive.expired()) return;
        const auto list = records(answer, QStringLiteral("CRM Lead"));
        if (!list) return done(std::unexpected(list.error()));
        if (list->isEmpty()) return done(std::optional<IntegrationData>());
        // Asked only once there are leads to label. phoneLabels reports a failure as no labels, so
        // it cannot spoil the leads already found.
        phoneLabels(clean, last9, [this, alive, list = *list, done](QHash<qint64, QString> labels) {
            if (alive.expired()) return;
            done(readLeads(list, labels, baseURL_));
        });
    });
}

// Turns search records into matches, keeping their order. A record of the wrong shape is left out,
// so four good ones of five still make an answer; the first good one also fills the customer-level
// fields.
IntegrationOutcome<std::optional<IntegrationData>> OdooIntegration::readLeads(const QJsonArray& records,
                                                                              const QHash<qint64, QString>& labels,
                                                                              const QString& baseURL) {
    if (records.isEmpty()) return std::optional<IntegrationData>();
    QList<CRMLeadMatch> matches;
    for (const QJsonValue& v : records) {
        if (!wellFormed(v, {"name", "partner_name", "contact_name", "date_deadline", "phone", "mobile", "phone_sanitized"},
                        {"user_id", "stage_id"})) {
            refused("crm.lead");
            continue;
        }
        const QJsonObject r = v.toObject();
        const auto id = integer(r.value(QLatin1String("id")));
        CRMLeadMatch m;
        m.id = *id;
        m.opportunity = text(r, "name").value_or(QStringLiteral("(untitled opportunity)"));
        m.contactName = text(r, "contact_name");
        m.companyName = text(r, "partner_name");
        m.stage = pair(r, "stage_id");
        m.agent = pair(r, "user_id");
        m.deadline = text(r, "date_deadline");
        if (labels.contains(*id)) m.phoneLabel = labels.value(*id);
        m.url = baseURL + QStringLiteral("/web#id=%1&model=crm.lead&view_type=form").arg(*id);
        matches.push_back(m);
    }
    // Leads came and none of them was usable: the answer is broken, not empty.
    if (matches.isEmpty()) return std::unexpected(IntegrationError::of(Kind::invalidResponse));
    QStringList ids;
    for (const CRMLeadMatch& m : matches) ids.push_back(QString::number(m.id));
    tvplog::line(QStringLiteral("[Odoo] Matched crm.lead ") + ids.join(QStringLiteral(", ")) +
                 QStringLiteral(" — %1 opportunity(ies)").arg(matches.size()));
    const CRMLeadMatch& first = matches.first();
    IntegrationData d;
    d.source = QStringLiteral("Odoo CRM");
    // The person's name comes first and the company's stands in for it; with neither, customerName
    // stays empty.
    d.customerName = first.contactName ? first.contactName : first.companyName;
    d.companyName = first.companyName;
    d.customFields.insert(QStringLiteral("opportunity"), first.opportunity);
    if (first.agent) d.customFields.insert(QStringLiteral("sales_agent"), *first.agent);
    if (first.stage) d.customFields.insert(QStringLiteral("stage"), *first.stage);
    if (first.deadline) d.customFields.insert(QStringLiteral("deadline"), *first.deadline);
    d.url = first.url;
    d.leads = matches;
    return std::optional(d);
}

// The fallback when no lead matched. One record at most is fetched, so readPartner looks at the
// first alone.
void OdooIntegration::lookupPartner(const QString& clean, const QString& last9, LookupDone done) {
    QJsonArray fields{"id", "name", "email", "company_id", "comment", "street", "city", "country_id"};
    for (const char* f : {"phone", "mobile", "phone_sanitized"})
        if (partnerFields_.contains(QLatin1String(f))) fields.append(f);
    // Asked for even if the probe gave nothing, in line with phoneDomain's fallback to phone.
    if (!fields.contains(QStringLiteral("phone"))) fields.append("phone");
    const QJsonObject params{{"model", "res.partner"},
                             {"method", "search_read"},
                             {"args", QJsonArray{phoneDomain(partnerFields_, clean, last9)}},
                             {"kwargs", QJsonObject{{"fields", fields}, {"limit", 1}}}};
    std::weak_ptr<bool> alive = alive_;
    call(params, 2, [this, alive, done](IntegrationOutcome<crmhttp::Answer> answer) {
        if (alive.expired()) return;
        const auto list = records(answer, QStringLiteral("Partner"));
        if (!list) return done(std::unexpected(list.error()));
        done(readPartner(*list, baseURL_));
    });
}

// No records mean nothing found, but a record of the wrong shape is an error: with a limit of one
// there is no other to fall back on.
IntegrationOutcome<std::optional<IntegrationData>> OdooIntegration::readPartner(const QJsonArray& records, const QString& baseURL) {
    if (records.isEmpty()) return std::optional<IntegrationData>();
    if (!wellFormed(records.first(), {"name", "email", "comment", "street", "city", "phone", "mobile", "phone_sanitized"},
                    {"company_id", "country_id"})) {
        refused("res.partner");
        return std::unexpected(IntegrationError::of(Kind::invalidResponse));
    }
    const QJsonObject r = records.first().toObject();
    IntegrationData d;
    d.source = QStringLiteral("Odoo");
    // Unlike text(), this keeps blank strings; false, null and a missing field give no value.
    const auto string = [&r](const char* key) -> std::optional<QString> {
        const QJsonValue v = r.value(QLatin1String(key));
        return v.isString() ? std::optional(v.toString()) : std::nullopt;
    };
    d.customerName = string("name");
    d.companyName = pair(r, "company_id");
    d.email = string("email");
    if (const auto comment = string("comment")) d.notes = strippingHTML(*comment);
    if (const auto id = integer(r.value(QLatin1String("id")))) {
        d.url = baseURL + QStringLiteral("/web#id=%1&model=res.partner&view_type=form").arg(*id);
        tvplog::line(QStringLiteral("[Odoo] No opportunity for this number — matched res.partner %1 only").arg(*id));
    }
    if (const auto street = string("street")) d.customFields.insert(QStringLiteral("address"), *street);
    if (const auto city = string("city")) d.customFields.insert(QStringLiteral("city"), *city);
    return std::optional(d);
}

// Looks up how the number is described on the leads that list it. Without vava_phone_ids the model
// is not queried and done runs at once, inside this call.
void OdooIntegration::phoneLabels(const QString& clean, const QString& last9, std::function<void(QHash<qint64, QString>)> done) {
    if (!leadFields_.contains(QStringLiteral("vava_phone_ids"))) return done({});
    const auto leaf = [](const char* field, const QString& value) { return QJsonArray{field, "ilike", value}; };
    const QJsonObject params{
        {"model", "vava.lead.phone"},
        {"method", "search_read"},
        {"args", QJsonArray{anyOf({leaf("phone", last9), leaf("phone_sanitized", last9), leaf("phone", clean),
                                   leaf("phone_sanitized", clean)})}},
        {"kwargs", QJsonObject{{"fields", QJsonArray{"lead_id", "contact_name", "note"}}, {"limit", 20}}}};
    std::weak_ptr<bool> alive = alive_;
    call(params, 8, [alive, done](IntegrationOutcome<crmhttp::Answer> answer) {
        if (alive.expired()) return;
        const QHash<qint64, QString> labels = answer ? readPhoneLabels(answer->body) : QHash<qint64, QString>{};
        if (!labels.isEmpty()) {
            QStringList shown;
            for (auto it = labels.cbegin(); it != labels.cend(); ++it) shown.push_back(QStringLiteral("#%1: ").arg(it.key()) + it.value());
            tvplog::line(QStringLiteral("[Odoo] Number is listed on the lead as: ") + shown.join(QStringLiteral("; ")));
        }
        done(labels);
    });
}

QHash<qint64, QString> OdooIntegration::readPhoneLabels(const QByteArray& body) {
    QHash<qint64, QString> labels;
    const QJsonArray list = QJsonDocument::fromJson(body).object().value(QLatin1String("result")).toArray();
    for (const QJsonValue& v : list) {
        const QJsonObject r = v.toObject();
        // An unset lead_id is false: toArray() makes it empty, at(0) is then undefined, and the
        // row is skipped.
        const auto lead = integer(r.value(QLatin1String("lead_id")).toArray().at(0));
        if (!lead) continue;
        QStringList parts;
        for (const char* key : {"contact_name", "note"}) {
            const QString s = r.value(QLatin1String(key)).toString();
            if (!s.trimmed().isEmpty()) parts.push_back(s);
        }
        // Contact "Reception" with the note "after 18:00" gives "Reception — after 18:00". If
        // several rows name the same lead, the last one with text wins.
        if (!parts.isEmpty()) labels.insert(*lead, parts.join(QStringLiteral(" — ")));
    }
    return labels;
}
