// The Odoo integration against a loopback stand-in of Odoo's JSON-RPC web interface: log-in
// with its session cookie, the phone-field probe, leads before contacts, one log-in again
// when the session expires, and the contact's note as plain text.
#include "odoostandin.hpp"
#include "pbx-crm/odoo.hpp"
#include "settings/log.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace crmtest::odoo {
namespace {

using crmtest::OdooStandIn;

::testing::Environment* const kApp = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// `extra` goes in after the defaults and replaces those with the same key, so a case names just
// the setting it changes, such as a wrong password.
IntegrationConfig config(const QString& url, QMap<QString, SecretText> extra = {}) {
    IntegrationConfig c;
    c.type = IntegrationType::odoo;
    c.name = "Odoo";
    c.enabled = true;
    c.settings = {{"url", SecretText::fromUtf8(url.toStdString())},
                  {"database", SecretText::fromUtf8("talvane")},
                  {"username", SecretText::fromUtf8("desk")},
                  {"password", SecretText::fromUtf8("pw-1")}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) c.settings.insert(it.key(), it.value());
    return c;
}

// `done` is kept apart from `error` because a nullopt error means success. On a timeout the
// returned nullopt would read as a connection, so it is the EXPECT that makes the test fail.
std::optional<IntegrationError> connectNow(OdooIntegration& odoo) {
    std::optional<IntegrationError> error;
    bool done = false;
    odoo.connect([&](std::optional<IntegrationError> e) {
        error = e;
        done = true;
    });
    EXPECT_TRUE(within(5000, [&] { return done; }));
    return error;
}

// A look-up that never answers comes back as a failure, distinct from a successful one that found
// nobody.
IntegrationOutcome<std::optional<IntegrationData>> lookUpNow(OdooIntegration& odoo, const QString& number) {
    std::optional<IntegrationOutcome<std::optional<IntegrationData>>> out;
    odoo.lookupContact(number, [&](IntegrationOutcome<std::optional<IntegrationData>> r) { out = std::move(r); });
    EXPECT_TRUE(within(5000, [&] { return out.has_value(); }));
    return out.value_or(std::unexpected(IntegrationError{}));
}

TEST(OdooTest, LogsInWithItsCookieProbesThePhoneFieldsAndFindsLeadsBeforeContacts) {
    OdooStandIn odoo;
    // The address ends in a slash here, while the links checked below have a single one before
    // `web`: the integration must drop it before adding its paths.
    OdooIntegration integration(config(odoo.url() + "/"));
    ASSERT_EQ(connectNow(integration), std::nullopt);
    EXPECT_EQ(integration.odooMajorVersion(), 17);
    EXPECT_EQ(integration.leadFields(), (QSet<QString>{"phone", "mobile"}));
    EXPECT_EQ(integration.partnerFields(), (QSet<QString>{"phone", "mobile", "phone_sanitized", "phone_mobile_search"}));
    // Connecting takes three requests in all. The first can carry no cookie, since the session is
    // handed out in its answer; the next must send that session back.
    ASSERT_EQ(odoo.requests().size(), 3);
    EXPECT_FALSE(odoo.requests()[0].headers.contains("cookie"));
    EXPECT_EQ(odoo.requests()[1].headers.value("cookie"), "session_id=s1");

    // A lead's number: the lead answers, the contacts are not asked.
    const auto lead = lookUpNow(integration, "+40 (722) 000-111");
    ASSERT_TRUE(lead && *lead);
    EXPECT_EQ((*lead)->source, "Odoo CRM");
    EXPECT_EQ((*lead)->customerName, "Vuzi Ltd");
    ASSERT_EQ((*lead)->leads.size(), 1);
    EXPECT_EQ((*lead)->leads[0].opportunity, "Fleet renewal");
    EXPECT_EQ((*lead)->leads[0].agent, "Mara Agent");
    EXPECT_EQ((*lead)->leads[0].url, odoo.url() + "/web#id=41&model=crm.lead&view_type=form");
    // The fallback is what comes back when the lead has no stage entry, so an unset stage must not
    // show up as an empty field.
    EXPECT_EQ((*lead)->customFields.value("stage", "none"), "none");
    EXPECT_EQ(odoo.calls("res.partner", "search_read").size(), 0);
    // Odoo writes its operators in front, and each "|" joins two terms, so four conditions need
    // three of them. The four are the two probed fields, each with the last nine digits and then
    // with the whole number stripped of spaces and punctuation.
    const QJsonArray leadDomain = odoo.calls("crm.lead", "search_read")[0].value("args").toArray().at(0).toArray();
    EXPECT_EQ(QJsonDocument(leadDomain).toJson(QJsonDocument::Compact),
              R"(["|","|","|",["phone","ilike","722000111"],["phone","ilike","+40722000111"],)"
              R"(["mobile","ilike","722000111"],["mobile","ilike","+40722000111"]])");

    // A contact's number: no lead, so the contact answers, its note as plain text.
    const auto partner = lookUpNow(integration, "0721 234 567");
    ASSERT_TRUE(partner && *partner);
    EXPECT_EQ((*partner)->source, "Odoo");
    EXPECT_EQ((*partner)->customerName, "Anna Duza");
    EXPECT_EQ((*partner)->companyName, "Vuzi Ltd");
    EXPECT_EQ((*partner)->notes, "Prefers mornings\nTom & Jerry\nalert(1)");
    EXPECT_EQ((*partner)->customFields.value("city"), "Brasov");
    EXPECT_EQ((*partner)->url, odoo.url() + "/web#id=9&model=res.partner&view_type=form");
    // The contact search used the probed field, its domain the other way round.
    const QJsonArray partnerDomain = odoo.calls("res.partner", "search_read")[0].value("args").toArray().at(0).toArray();
    EXPECT_EQ(QJsonDocument(partnerDomain).toJson(QJsonDocument::Compact),
              R"(["|",["phone_mobile_search","ilike","0721234567"],["phone_mobile_search","ilike","721234567"]])");

    // Both end as a successful look-up with nothing in it. A number too short to search is no
    // error for the caller.
    for (const char* unknown : {"0799 999 999", "204" /* too short: never asked */}) {
        const auto none = lookUpNow(integration, unknown);
        ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->has_value());
    }
    // One session served every look-up above; a log-in for each would show here.
    EXPECT_EQ(odoo.logins(), 1);
}

TEST(OdooTest, AnExpiredSessionLogsInOnceForEveryLookUpThatMetIt) {
    OdooStandIn odoo;
    OdooIntegration integration(config(odoo.url()));
    ASSERT_EQ(connectNow(integration), std::nullopt);
    // The integration isn't told: it still believes in its session and learns of the expiry from
    // the answer to its next search.
    odoo.expireSessions();

    // Three look-ups meet the expiry at once: one log-in between them, each answered.
    QList<IntegrationOutcome<std::optional<IntegrationData>>> answers;
    // Started without waiting in between, so all three are under way when the expiry comes back.
    // Answers are collected in the order they finish, which need not be the order asked, so the
    // checks below count them and don't look at positions.
    for (const char* number : {"0721 234 567", "+40722000111", "0799999999"})
        integration.lookupContact(number, [&](auto r) { answers.push_back(std::move(r)); });
    ASSERT_TRUE(within(5000, [&] { return answers.size() == 3; }));
    // One from connecting and one shared by the three look-ups; a log-in for each would make four.
    EXPECT_EQ(odoo.logins(), 2);
    int found = 0;
    for (const auto& a : answers) {
        ASSERT_TRUE(a.has_value()) << a.error().description().toStdString();
        // Adds 1 for a contact or lead and 0 for a successful look-up that found nobody. The
        // contact's and the lead's numbers give 2, the unknown one nothing.
        found += a->has_value();
    }
    EXPECT_EQ(found, 2);

    // A server that expires every new session too: one more log-in, then the expiry reaches
    // the caller.
    odoo.expireEverySession = true;
    odoo.expireSessions();
    // The look-up logs in again once, meets a second expiry and stops. The count goes from 2 to 3,
    // which shows that the retry can't go round forever against such a server.
    const auto refused = lookUpNow(integration, "0721 234 567");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IntegrationError::Kind::sessionExpired);
    EXPECT_EQ(refused.error().description(), "Session expired");
    EXPECT_EQ(odoo.logins(), 3);
}

TEST(OdooTest, ALogInFailsWithItsReasonAndSendsNoPasswordInTheClear) {
    OdooStandIn odoo;
    const struct {
        const char* what;
        IntegrationConfig config;
        const char* error;
        qsizetype logins;
    } cases[] = {
        {"wrong password", config(odoo.url(), {{"password", SecretText::fromUtf8("nope")}}),
         "Authentication failed - check username/password", 1},
        {"no database", config(odoo.url(), {{"database", SecretText::fromUtf8("")}}), "Database name is required", 0},
        {"plain http to another host", config("http://192.0.2.10:8069"), "Invalid URL - must include http:// or https://", 0},
        {"an empty password", config(odoo.url(), {{"password", SecretText::fromUtf8("")}}),
         "Authentication failed - check username/password", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qsizetype before = odoo.logins();
        OdooIntegration integration(c.config);
        const auto error = connectNow(integration);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->description(), c.error);
        EXPECT_EQ(odoo.logins() - before, c.logins);
    }
    IntegrationConfig withKey = config(odoo.url());
    withKey.settings.remove("password");
    withKey.settings.insert("api_key", SecretText::fromUtf8("pw-1"));
    OdooIntegration keyed(withKey);
    EXPECT_EQ(connectNow(keyed), std::nullopt);

    // A look-up before any connect fails at once; it neither logs in by itself nor reports that
    // nobody was found.
    OdooIntegration never(config(odoo.url()));
    const auto early = lookUpNow(never, "0721234567");
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().description(), "Not connected");
}

TEST(OdooTest, NotesLoseTheirMarkupAndDomainsFollowTheProbedFields) {
    // Breaks at the ends are trimmed, so a lone `<br>` leaves nothing and two paragraphs have one
    // newline between them. Entities for spaces and ampersands are decoded, while `&lt;` and
    // `&gt;` stay as they are. Attributes go with their tag.
    const struct {
        const char* html;
        const char* text;
    } notes[] = {
        {"<br>", ""},
        {"<p>One</p><p>Two</p>", "One\nTwo"},
        {"a&nbsp;&amp;&nbsp;b &lt;kept&gt;", "a & b &lt;kept&gt;"},
        {"<img src=x onerror=alert(1)>Hi", "Hi"},
    };
    for (const auto& n : notes) EXPECT_EQ(OdooIntegration::strippingHTML(n.html), n.text) << n.html;
    // n conditions take n - 1 operators, so none and one both come back without a "|". An empty
    // domain matches every record in Odoo, so it must not be taken for "no match".
    EXPECT_EQ(OdooIntegration::anyOf({}), QJsonArray{});
    QJsonArray one;
    one.append(QJsonArray{"a", "ilike", "1"});
    EXPECT_EQ(QJsonDocument(OdooIntegration::anyOf(one)).toJson(QJsonDocument::Compact), R"([["a","ilike","1"]])");
    // With no probed fields the domain falls back to `phone` alone, the short form of the number
    // before the long one.
    EXPECT_EQ(QJsonDocument(OdooIntegration::phoneDomain({}, "+40721", "721")).toJson(QJsonDocument::Compact),
              R"(["|",["phone","ilike","721"],["phone","ilike","+40721"]])");
    // The message is compared without regard to case, the exception's name with it. An access
    // error counts as an expired session, so it too leads to a new log-in.
    const struct {
        const char* what;
        QJsonObject error;
        bool expired;
    } errors[] = {
        {"message in capitals", QJsonObject{{"message", "SESSION EXPIRED"}}, true},
        {"access error", QJsonObject{{"data", QJsonObject{{"name", "odoo.exceptions.AccessError"}}}}, true},
        {"access error in lower case", QJsonObject{{"data", QJsonObject{{"name", "odoo.exceptions.accesserror"}}}}, false},
        {"other", QJsonObject{{"message", "Odoo Server Error"}}, false},
    };
    for (const auto& e : errors) EXPECT_EQ(OdooIntegration::isSessionExpired(e.error), e.expired) << e.what;
}

// A record whose fields are not of their kinds is refused whole (Odoo's false for an empty field
// is no wrong kind); a search that came back with records of which none was usable fails the
// look-up rather than finding nothing.
TEST(OdooTest, RecordsOfTheWrongShapeAreRefusedWhole) {
    OdooStandIn odoo;
    OdooIntegration integration(config(odoo.url()));
    ASSERT_EQ(connectNow(integration), std::nullopt);
    const QJsonObject goodLead = odoo.leads.first().toObject();
    // An empty `leads` sends the look-up on to the contacts. The records written out here carry
    // the number looked up, so what decides between an answer and a failure is the shape of their
    // other fields.
    const struct {
        const char* what;
        QJsonArray leads;
        QJsonArray partners;
        std::optional<QString> customer;  // none: the look-up fails
    } cases[] = {
        {"a contact with a text id and a number for a name", {}, {QJsonObject{{"id", "x"}, {"name", 7}, {"phone", "+40722000111"}}},
         std::nullopt},
        {"a contact whose company is no reference", {},
         {QJsonObject{{"id", 9}, {"name", "Ana"}, {"company_id", "Vuzi"}, {"phone", "+40722000111"}}}, std::nullopt},
        {"a contact with Odoo's false for empty fields", {},
         {QJsonObject{{"id", 9}, {"name", "Ana"}, {"email", false}, {"company_id", false}, {"phone", "+40722000111"}}},
         QString("Ana")},
        {"a lead whose stage is text", {QJsonObject{{"id", 42}, {"name", "Bad"}, {"stage_id", "won"}, {"phone", "+40722000111"}}},
         {}, std::nullopt},
        {"a bad lead beside a good one", {QJsonObject{{"id", 42}, {"name", 3}, {"phone", "+40722000111"}}, goodLead}, {},
         QString("Vuzi Ltd")},
    };
    for (const auto& c : cases) {
        odoo.leads = c.leads;
        odoo.partners = c.partners;
        QStringList lines;
        // The sink refers to `lines`, which ends with this pass. The previous one is put back
        // right after the look-up, before an ASSERT can leave the test with the sink still set.
        tvplog::Sink previous = tvplog::setSink([&](const QString& l) { lines << l; });
        const auto found = lookUpNow(integration, "+40 722 000 111");
        tvplog::setSink(std::move(previous));
        if (!c.customer) {
            ASSERT_FALSE(found.has_value()) << c.what;
            EXPECT_EQ(found.error().description(), "Invalid response from server") << c.what;
            EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [](const QString& l) { return l.startsWith("[Odoo] Refused a "); }))
                << c.what;
        } else {
            ASSERT_TRUE(found && *found) << c.what;
            EXPECT_EQ((*found)->customerName, c.customer) << c.what;
            // Of the bad lead and the good one exactly one is kept: a refused record is dropped
            // without spoiling its neighbour.
            if (!c.leads.isEmpty()) {
                EXPECT_EQ((*found)->leads.size(), 1) << c.what;
            }
        }
    }
}

// Rate-limited or failing: the log-in or the search did not run, which is no wrong password and
// no "nothing found".
TEST(OdooTest, ARefusedLogInOrSearchFailsWithTheRefusal) {
    OdooStandIn odoo;
    // Stands in for the usual log-in answer until it is reset. The wait must arrive both in the
    // text and as a number, which is what a caller can act on.
    odoo.loginAnswer = HttpStandIn::Response{429, "{}", {"Retry-After: 120"}};
    OdooIntegration integration(config(odoo.url()));
    const auto refused = connectNow(integration);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->description(), "HTTP 429: Too many requests (retry after 120 s)");
    EXPECT_EQ(refused->retryAfterSeconds, 120);
    odoo.loginAnswer.reset();
    // The same object connects straight away despite the 120 s it was just told: waiting is left
    // to whoever calls it.
    ASSERT_EQ(connectNow(integration), std::nullopt);
    for (const int status : {429, 500, 503}) {
        // The body is JSON with an `error` member, yet the HTTP status must decide the outcome;
        // the body must not turn it into an expired session or an empty result.
        odoo.searchAnswer = HttpStandIn::Response{status, R"({"error":"busy"})", {}};
        const auto found = lookUpNow(integration, "+40 722 000 111");
        ASSERT_FALSE(found.has_value()) << status;
        EXPECT_EQ(found.error().description(),
                  status == 429 ? QString("HTTP 429: Too many requests") : QString("HTTP %1: Server error").arg(status));
    }
    // The look-up works again without a new connect, so the refusals left the integration
    // connected.
    odoo.searchAnswer.reset();
    const auto found = lookUpNow(integration, "+40 722 000 111");
    ASSERT_TRUE(found && *found);
}

}  // namespace
}  // namespace crmtest::odoo
