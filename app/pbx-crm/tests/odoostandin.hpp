/*
 * Answers JSON-RPC posts over a loopback HTTP server with canned records, so that a client's
 * log-in, field probe and search can run without a real Odoo. A log-in with the right credentials
 * puts a new id in the set of valid sessions and sends it as a cookie; every other request must
 * bring that cookie back or is told its session expired. Tests steer it by changing the public
 * fields between requests, since these are read afresh for each answer. The configuration builder
 * at the end carries the credentials that the log-in accepts.
 */
#pragma once
// A loopback stand-in of Odoo's JSON-RPC web interface for the tests.
#include "httpstandin.hpp"
#include "settings/models/integration.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace crmtest {

// Odoo as far as the phone uses it: one database, one user, sessions it hands out as
// cookies and forgets when told to, a lead model and a contact model searched by "ilike".
class OdooStandIn {
public:
    OdooStandIn() : http_([this](const HttpStandIn::Request& r) { return answer(r); }) {}

    // An unset field is false, as Odoo sends it, and a link to another record is an [id, name]
    // pair. Read as text, both come out empty, so a search never matches on them.
    QJsonArray leads{QJsonObject{{"id", 41}, {"name", "Fleet renewal"}, {"partner_name", "Vuzi Ltd"}, {"contact_name", false},
                                 {"user_id", QJsonArray{7, "Mara Agent"}}, {"stage_id", false}, {"phone", "+40722000111"},
                                 {"date_deadline", "2026-12-31"}}};
    QJsonArray partners{QJsonObject{{"id", 9}, {"name", "Anna Duza"}, {"email", "anna@vuzi.example"},
                                    {"company_id", QJsonArray{3, "Vuzi Ltd"}},
                                    {"comment", "<p>Prefers <b>mornings</b></p><p>Tom&nbsp;&amp;&nbsp;Jerry<br>"
                                                "<script>alert(1)</script></p>"},
                                    {"street", "Str. Lunga 1"}, {"city", "Brasov"}, {"phone", "+40721234567"}}};
    // Lead fields that fields_get admits to; it reports any field asked of res.partner as known.
    // Searches do not consult this set.
    QSet<QString> leadFieldsKnown{"phone", "mobile"};
    // Log-ins still succeed and set a cookie, but its id is never stored, so the next request with
    // it is answered as expired.
    bool expireEverySession = false;
    // Answers that replace the log-in's, or every search's (a server that refuses).
    std::optional<HttpStandIn::Response> loginAnswer;
    std::optional<HttpStandIn::Response> searchAnswer;
    // Counts accepted log-ins and numbers their ids. Expiring sessions does not reset it, so an
    // old cookie cannot become valid again.
    int sessions = 0;
    QSet<QByteArray> valid;

    QString url() const { return http_.url(); }
    // The HTTP side, for a test that holds answers back or notes when requests came.
    HttpStandIn& http() { return http_; }
    qsizetype logins() const { return http_.count("/web/session/authenticate"); }
    const QList<HttpStandIn::Request>& requests() const { return http_.requests; }
    QList<QJsonObject> calls(const QString& model, const QString& method) const {
        QList<QJsonObject> out;
        for (const auto& r : http_.requests) {
            const QJsonObject p = QJsonDocument::fromJson(r.body).object().value("params").toObject();
            if (p.value("model") == model && p.value("method") == method) out.push_back(p);
        }
        return out;
    }
    void expireSessions() { valid.clear(); }

private:
    static HttpStandIn::Response rpc(const QJsonValue& result) {
        return {200, QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}).toJson(QJsonDocument::Compact), {}};
    }
    // The expiry travels as a JSON-RPC error under HTTP 200, so a client has to read the body to
    // notice it.
    static HttpStandIn::Response expired() {
        const QJsonObject error{{"code", 100}, {"message", "Odoo Session Expired"},
                                {"data", QJsonObject{{"name", "odoo.http.SessionExpiredException"}}}};
        return {200, QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", 1}, {"error", error}}).toJson(QJsonDocument::Compact), {}};
    }
    // One matching leaf is enough: operators such as "|" are skipped as non-arrays, and the
    // comparison in l[1] is ignored. For example, ["phone", "ilike", "722000111"] matches
    // "+40722000111". An empty domain matches nothing.
    static bool matches(const QJsonObject& record, const QJsonArray& domain) {
        for (const QJsonValue& leaf : domain) {
            if (!leaf.isArray()) continue;
            const QJsonArray l = leaf.toArray();
            QString field = l.at(0).toString();
            if (field == "phone_mobile_search") field = "phone";
            const QString value = record.value(field).toString();
            if (!value.isEmpty() && value.contains(l.at(2).toString(), Qt::CaseInsensitive)) return true;
        }
        return false;
    }
    // The order matters: log-in needs no cookie, and searchAnswer comes after the session check
    // and fields_get, so a refused search still requires a live session.
    HttpStandIn::Response answer(const HttpStandIn::Request& r) {
        const QJsonObject params = QJsonDocument::fromJson(r.body).object().value("params").toObject();
        if (r.path == "/web/session/authenticate") {
            if (loginAnswer) return *loginAnswer;
            if (params.value("db") != "talvane" || params.value("login") != "desk" || params.value("password") != "pw-1")
                return rpc(QJsonObject{{"uid", false}});
            const QByteArray id = "s" + QByteArray::number(++sessions);
            if (!expireEverySession) valid.insert(id);
            auto a = rpc(QJsonObject{{"uid", 2}, {"server_version", "17.0+e"}});
            a.headers.push_back("Set-Cookie: session_id=" + id + "; Path=/; HttpOnly");
            return a;
        }
        // "session_id=" is 11 characters long, and all that follows is taken as the id; a second
        // cookie in the header would make it unknown.
        const QByteArray cookie = r.headers.value("cookie");
        if (!cookie.startsWith("session_id=") || !valid.contains(cookie.mid(11))) return expired();
        const QString model = params.value("model").toString();
        if (params.value("method") == "fields_get") {
            QJsonObject known;
            for (const QJsonValue& f : params.value("args").toArray().at(0).toArray())
                if (model == "res.partner" || leadFieldsKnown.contains(f.toString())) known.insert(f.toString(), QJsonObject{{"type", "char"}});
            return rpc(known);
        }
        if (searchAnswer) return *searchAnswer;
        const QJsonArray domain = params.value("args").toArray().at(0).toArray();
        QJsonArray found;
        for (const QJsonValue& rec : model == "crm.lead" ? leads : partners)
            if (matches(rec.toObject(), domain)) found.append(rec);
        return rpc(found);
    }
    // Declared last so that the records and sessions its handler reads are built before it and
    // destroyed after it.
    HttpStandIn http_;
};

// An enabled Odoo configuration for the stand-in's database and user.
inline IntegrationConfig odooConfig(const QString& url) {
    IntegrationConfig c;
    c.type = IntegrationType::odoo;
    c.name = "Odoo";
    c.enabled = true;
    c.settings = {{"url", SecretText::fromString(url)},
                  {"database", SecretText::fromString("talvane")},
                  {"username", SecretText::fromString("desk")},
                  {"password", SecretText::fromString("pw-1")}};
    return c;
}

}  // namespace crmtest
