// HubSpot against a loopback stand-in of its contacts search: the token test that activates
// it, and how the first matching contact becomes the caller's answer.
#include "calls/tests/handclock.hpp"
#include "httpstandin.hpp"
#include "pbx-crm/hubspot.hpp"
#include "pbx-crm/integrationmanager.hpp"
#include "state/crmcoordinator.hpp"
#include "state/numbercaches.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace crmtest::hubspot {
namespace {

IntegrationConfig config(std::optional<QString> token) {
    IntegrationConfig c;
    c.type = IntegrationType::hubspot;
    c.name = "HubSpot";
    c.enabled = true;
    if (token) c.settings.insert("api_key", SecretText::fromString(*token));
    return c;
}

TEST(HubSpotTest, TheTokenTestActivatesItAndTheFirstContactAnswers) {
    // The handler below captures this by reference, so assigning to it later changes what the next
    // search gets. The first contact has nulls for its last name and its notes; the second is
    // there to be passed over.
    QByteArray results = R"({"results":[{"id":"501","properties":{"firstname":"Anna","lastname":null,"company":"Vuzi","notes":null}},)"
                         R"({"id":"502","properties":{"firstname":"Second"}}]})";
    // The token is checked before the path, so a bad one gets 401 on the connection test too. The
    // `limit=1` path is that test; whatever else arrives is answered as a search.
    HttpStandIn hub([&](const HttpStandIn::Request& r) {
        if (r.headers.value("authorization") != "Bearer pat-1") return HttpStandIn::Response{401, R"({"status":"error"})", {}};
        if (r.path == "/crm/v3/objects/contacts?limit=1") return HttpStandIn::Response{200, R"({"results":[]})", {}};
        return HttpStandIn::Response{200, results, {}};
    });
    const HubSpotIntegration::Hosts hosts{hub.url(), "https://app.example"};
    // The outer optional tells whether the callback ran, the inner one holds its error, nullopt
    // for success. Without a callback a default error is returned, so silence can't pass for a
    // connection.
    const auto activate = [&](HubSpotIntegration& h) {
        std::optional<std::optional<IntegrationError>> out;
        h.connect([&](std::optional<IntegrationError> e) { out = e; });
        EXPECT_TRUE(within(3000, [&] { return out.has_value(); }));
        return out.value_or(IntegrationError{});
    };
    for (const auto& token : {std::optional<QString>(), std::optional<QString>("wrong")}) {
        HubSpotIntegration refused(config(token), hosts);
        const auto error = activate(refused);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "Authentication failed - check username/password");
    }
    // Request 0 belongs to the pass without a token: the integration still asks the server and
    // lets the 401 decide.
    EXPECT_EQ(hub.requests[0].headers.value("authorization"), "Bearer");  // "Bearer " as sent, trimmed by the reader

    HubSpotIntegration integration(config("pat-1"), hosts);
    ASSERT_EQ(activate(integration), std::nullopt);
    // Three layers come back: whether the callback ran, whether the look-up succeeded, whether it
    // found a contact. A timeout becomes a failed look-up, so it can't be taken for "no such
    // contact".
    const auto lookUp = [&](const QString& number) {
        std::optional<IntegrationOutcome<std::optional<IntegrationData>>> out;
        integration.lookupContact(number, [&](auto r) { out = std::move(r); });
        EXPECT_TRUE(within(3000, [&] { return out.has_value(); }));
        return out.value_or(std::unexpected(IntegrationError{}));
    };
    const auto anna = lookUp("+40 721 234 567");
    ASSERT_TRUE(anna && *anna);
    EXPECT_EQ((*anna)->source, "HubSpot");
    // The null last name must leave neither a trailing space nor the word null.
    EXPECT_EQ((*anna)->customerName, "Anna");
    EXPECT_EQ((*anna)->companyName, "Vuzi");
    EXPECT_FALSE((*anna)->notes);
    EXPECT_EQ((*anna)->url, "https://app.example/contacts/501");
    const QJsonObject sent = QJsonDocument::fromJson(hub.requests.last().body).object();
    EXPECT_EQ(sent.value("filterGroups")[0]["filters"][0]["value"], "+40 721 234 567");
    EXPECT_EQ(sent.value("filterGroups")[0]["filters"][0]["operator"], "CONTAINS_TOKEN");
    EXPECT_EQ(sent.value("limit"), 1);

    // A contact without id or name is still a match: its name is empty rather than absent, and it
    // has no link because there is no id to build one from.
    results = R"({"results":[{"properties":{}}]})";
    const auto nameless = lookUp("100200300");
    ASSERT_TRUE(nameless && *nameless);
    EXPECT_EQ((*nameless)->customerName, "");
    EXPECT_FALSE((*nameless)->url);

    results = R"({"results":[]})";
    const auto none = lookUp("100200300");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    results = "<html>busy</html>";
    EXPECT_FALSE(lookUp("100200300").has_value());  // not JSON: the look-up fails
}

// A rate limit or a failing server is no answer about the number, and a contact whose parts
// are not of their kinds is refused whole: each fails the look-up instead of finding nothing
// (or half a contact).
TEST(HubSpotTest, RefusalsAndContactsOfTheWrongShapeFailTheLookUp) {
    HttpStandIn::Response next;
    HttpStandIn hub([&](const HttpStandIn::Request& r) {
        if (r.path == "/crm/v3/objects/contacts?limit=1") return HttpStandIn::Response{200, R"({"results":[]})", {}};
        return next;
    });
    // One integration goes through all the cases. The first answer names a wait of 10 s, yet the
    // second case must get its own answer within 3 s: the integration reports the wait and does
    // not itself hold back the next search.
    HubSpotIntegration integration(config("pat-1"), {hub.url(), "https://app.example"});
    std::optional<std::optional<IntegrationError>> connected;
    integration.connect([&](std::optional<IntegrationError> e) { connected = e; });
    ASSERT_TRUE(within(3000, [&] { return connected.has_value(); }));
    ASSERT_EQ(*connected, std::nullopt);
    // `retryAfter` is compared as an optional: a missing header must stay nullopt, not become 0 s.
    // The bodies sent with status 200 are valid JSON, so it is the kind of one value in them that
    // fails the look-up.
    const struct {
        const char* what;
        HttpStandIn::Response answer;
        const char* error;
        std::optional<int> retryAfter;
    } cases[] = {
        {"rate limited", {429, R"({"status":"error","category":"RATE_LIMITS"})", {"Retry-After: 10"}},
         "HTTP 429: Too many requests (retry after 10 s)", 10},
        {"rate limited, no time given", {429, R"({"status":"error"})", {}}, "HTTP 429: Too many requests", std::nullopt},
        {"server failing", {503, R"({"status":"error"})", {}}, "HTTP 503: Server error", std::nullopt},
        {"server error without JSON", {500, "oops", {}}, "HTTP 500: Server error", std::nullopt},
        {"a name that is a number", {200, R"({"results":[{"id":"7","properties":{"firstname":7}}]})", {}},
         "Invalid response from server", std::nullopt},
        {"an id that is a number", {200, R"({"results":[{"id":7,"properties":{"firstname":"Ana"}}]})", {}},
         "Invalid response from server", std::nullopt},
        {"properties that are a list", {200, R"({"results":[{"id":"7","properties":["Ana"]}]})", {}},
         "Invalid response from server", std::nullopt},
        {"a result that is text", {200, R"({"results":["Ana"]})", {}}, "Invalid response from server", std::nullopt},
    };
    for (const auto& c : cases) {
        next = c.answer;
        std::optional<IntegrationOutcome<std::optional<IntegrationData>>> out;
        integration.lookupContact("0721234567", [&](auto r) { out = std::move(r); });
        ASSERT_TRUE(within(3000, [&] { return out.has_value(); })) << c.what;
        ASSERT_FALSE(out->has_value()) << c.what;
        EXPECT_EQ(out->error().description(), c.error) << c.what;
        EXPECT_EQ(out->error().retryAfterSeconds, c.retryAfter) << c.what;
    }
}

// New callers at 20 a second for 20 s of the hand clock, through the coordinator and the
// registry as the hub drives them: HubSpot gets its searches 250 ms apart, four a second at
// most. Then it refuses every search with 429 and no Retry-After: the registry backs off, the
// integration stays live and no connection test is made again.
TEST(HubSpotTest, AFloodOfCallersStaysWithinHubSpotsSearchRateAndARefusalWithoutRetryAfterBacksOff) {
    using namespace std::chrono_literals;
    auto clock = std::make_shared<testsupport::HandClock>();
    const auto ms = [clock] { return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count()); };
    bool refusing = false;
    HttpStandIn hub([&](const HttpStandIn::Request& r) {
        if (r.path == "/crm/v3/objects/contacts?limit=1") return HttpStandIn::Response{200, R"({"results":[]})", {}};
        if (refusing) return HttpStandIn::Response{429, R"({"status":"error","category":"RATE_LIMITS"})", {}};
        return HttpStandIn::Response{200, R"({"results":[{"id":"5","properties":{"firstname":"Anna"}}]})", {}};
    });
    hub.now = ms;
    // The registry is given copies of this one object each time it asks, so the id stays the same
    // and can be looked for among the active integrations at the end.
    const IntegrationConfig hubspot = config("pat-1");
    const QDateTime base(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
    IntegrationManager registry({[&] { return QList<IntegrationConfig>{hubspot}; },
                                 [&] { return base.addMSecs(ms()); },
                                 [&](const IntegrationConfig& c) {
                                     return std::make_shared<HubSpotIntegration>(c, HubSpotIntegration::Hosts{hub.url(), "https://app.example"});
                                 },
                                 clock});
    NumberCaches caches{{[&] { return base.addMSecs(ms()); }, {}, {}}};
    CRMCoordinator crm(caches, CRMCoordinator::PartialLookupCaller(
                                   [&](const QString& number, CRMCoordinator::Partial partial, std::function<void(CRMLookupOutcome)> done) {
                                       // The coordinator hands over the partial-answer callback
                                       // before the final one; the registry takes them the other
                                       // way round.
                                       registry.lookupCaller(number, std::move(done), std::move(partial));
                                   }));
    // `requests` and `receivedAt` grow together, so one index serves both. The range leaves out
    // `to`: a search received at exactly the moment one flood ends and the next begins is counted
    // in the second alone.
    const auto searches = [&](qint64 from, qint64 to) {
        QList<qint64> at;
        for (qsizetype i = 0; i < hub.requests.size(); ++i)
            if (hub.requests[i].path == "/crm/v3/objects/contacts/search" && hub.receivedAt[i] >= from && hub.receivedAt[i] < to)
                at.push_back(hub.receivedAt[i]);
        return at;
    };
    // Shared by both floods, so no number comes twice (0791000001, 0791000002, ...) and no earlier
    // caller's answer can stand in for a search.
    int caller = 0;
    // Each step moves the hand clock by 50 ms but gives the event loop only about 3 ms of real
    // time, so 20 s become 400 callers in little more than a second. The condition that is never
    // true makes `within` a plain pump. The last 50 ms run with the clock still, letting requests
    // under way arrive before the caller counts them.
    const auto flood = [&](std::chrono::milliseconds length) {
        for (auto passed = 0ms; passed < length; passed += 50ms) {
            const QString number = QString("0791%1").arg(++caller, 6, 10, QChar('0'));
            crm.lookUp(number, NumberCaches::normalizePhoneKey(number), {});
            within(3, [] { return false; });
            clock->advance(50ms);
        }
        within(50, [] { return false; });
    };

    const qint64 start = ms();
    flood(20s);
    const QList<qint64> sent = searches(start, ms());
    qsizetype mostInASecond = 0;
    // Tries a one-second window from each search. With searches at 0, 250, 500, 750 and 1000 ms
    // the first window holds four, as the one at 1000 falls outside it.
    for (qsizetype i = 0; i < sent.size(); ++i)
        mostInASecond = std::max(mostInASecond, qsizetype(std::count_if(sent.cbegin() + i, sent.cend(), [&](qint64 t) { return t < sent[i] + 1000; })));
    EXPECT_LE(mostInASecond, 4 + 1) << "one more for a request still on its way when the clock moved";
    EXPECT_LE(sent.size(), 20 * 4 + 1);
    // The lower bound, 72 of the nominal 80, shows that the pace is held by queueing and not by
    // letting searches go missing.
    EXPECT_GE(sent.size(), 20 * 4 - 8);
    std::cout << "HubSpot searches under 20 new callers/s for 20 s: " << sent.size() << " (" << double(sent.size()) / 20.0
              << "/s), at most " << mostInASecond << " in any second (stand-in's receipt times, hand clock)\n";

    refusing = true;
    const qsizetype testsBefore = hub.count("/crm/v3/objects/contacts?limit=1");
    const qint64 refusedFrom = ms();
    // The three holds end after about 2, 6 and 14 s, well inside the 22. A hold that stayed at 2 s
    // would let through about eleven searches, more than the seven allowed.
    flood(22s);
    const QList<qint64> refused = searches(refusedFrom, ms());
    // The searches already on their way, then one after each hold: 2, 4 and 8 s.
    EXPECT_LE(refused.size(), 4 + 3);
    EXPECT_EQ(hub.count("/crm/v3/objects/contacts?limit=1"), testsBefore) << "a refusal made it connect again";
    EXPECT_TRUE(registry.activeIntegrations().contains(hubspot.id));
    QStringList gaps;
    for (qsizetype i = 1; i < refused.size(); ++i) gaps << QString::number((refused[i] - refused[i - 1]) / 1000.0);
    std::cout << "with 429 and no Retry-After for 22 s: " << refused.size() << " searches, "
              << hub.count("/crm/v3/objects/contacts?limit=1") - testsBefore << " connection tests; gaps (s): "
              << gaps.join(' ').toStdString() << "\n";
}

}  // namespace
}  // namespace crmtest::hubspot
