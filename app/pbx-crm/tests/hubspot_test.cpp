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
    QByteArray results = R"({"results":[{"id":"501","properties":{"firstname":"Anna","lastname":null,"company":"Vuzi","notes":3}},)"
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

    results = R"({"results":[{"id":502,"properties":{}}]})";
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

}  // namespace
}  // namespace crmtest::hubspot
