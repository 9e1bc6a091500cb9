// HubSpot against a loopback stand-in of its contacts search: the token test that activates
// it, and how the first matching contact becomes the caller's answer.
#include "httpstandin.hpp"
#include "pbx-crm/hubspot.hpp"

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
    QByteArray results = R"({"results":[{"id":"501","properties":{"firstname":"Anna","lastname":null,"company":"Vuzi","notes":null}},)"
                         R"({"id":"502","properties":{"firstname":"Second"}}]})";
    HttpStandIn hub([&](const HttpStandIn::Request& r) {
        if (r.headers.value("authorization") != "Bearer pat-1") return HttpStandIn::Response{401, R"({"status":"error"})", {}};
        if (r.path == "/crm/v3/objects/contacts?limit=1") return HttpStandIn::Response{200, R"({"results":[]})", {}};
        return HttpStandIn::Response{200, results, {}};
    });
    const HubSpotIntegration::Hosts hosts{hub.url(), "https://app.example"};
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
    EXPECT_EQ(hub.requests[0].headers.value("authorization"), "Bearer");  // "Bearer " as sent, trimmed by the reader

    HubSpotIntegration integration(config("pat-1"), hosts);
    ASSERT_EQ(activate(integration), std::nullopt);
    const auto lookUp = [&](const QString& number) {
        std::optional<IntegrationOutcome<std::optional<IntegrationData>>> out;
        integration.lookupContact(number, [&](auto r) { out = std::move(r); });
        EXPECT_TRUE(within(3000, [&] { return out.has_value(); }));
        return out.value_or(std::unexpected(IntegrationError{}));
    };
    const auto anna = lookUp("+40 721 234 567");
    ASSERT_TRUE(anna && *anna);
    EXPECT_EQ((*anna)->source, "HubSpot");
    EXPECT_EQ((*anna)->customerName, "Anna");
    EXPECT_EQ((*anna)->companyName, "Vuzi");
    EXPECT_FALSE((*anna)->notes);
    EXPECT_EQ((*anna)->url, "https://app.example/contacts/501");
    const QJsonObject sent = QJsonDocument::fromJson(hub.requests.last().body).object();
    EXPECT_EQ(sent.value("filterGroups")[0]["filters"][0]["value"], "+40 721 234 567");
    EXPECT_EQ(sent.value("filterGroups")[0]["filters"][0]["operator"], "CONTAINS_TOKEN");
    EXPECT_EQ(sent.value("limit"), 1);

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
    HubSpotIntegration integration(config("pat-1"), {hub.url(), "https://app.example"});
    std::optional<std::optional<IntegrationError>> connected;
    integration.connect([&](std::optional<IntegrationError> e) { connected = e; });
    ASSERT_TRUE(within(3000, [&] { return connected.has_value(); }));
    ASSERT_EQ(*connected, std::nullopt);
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

}  // namespace
}  // namespace crmtest::hubspot
