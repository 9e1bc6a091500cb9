// A provisioning link end to end against the HTTPS stand-in of the provisioning service and
// the peers fixture's Kamailio (127.0.0.1:25060): the link goes through the application's
// intake, the answer creates the account, the account registers (Kamailio's location table
// holds it) and the main window's account lamp turns green. No log line carries any part of
// the token.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "testing/interop.hpp"

#include "main-window/accountpill.hpp"
#include "shell/provisionintake.hpp"
#include "support.hpp"

#include <QFileInfo>
#include <QJsonArray>

namespace provtest {
namespace {

using namespace talvane::interop;

// Runs the manager and a real SIP engine against Kamailio. Both tests register extension 300
// there, so each has to leave the location table without it.
class LinkPeers : public ProvisioningTest {
protected:
    // The skip returns before the base set-up and the engine start, so without the peers fixture
    // no engine is running when TearDown comes.
    void SetUp() override {
        if (!peersRun()) GTEST_SKIP() << kNoPeersRun;
        ProvisioningTest::SetUp();
        // start() returns an error text, empty on success. A failed assertion here keeps the test
        // body from running without an engine.
        ASSERT_EQ(sip.start(settings.get(), {.quiet = false}), "");
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a skipped or failed SetUp too, so the engine may not be
        // there.
        if (sip) {
            for (const auto& a : settings->accounts()) sip->unregisterAccount(a);
            // Waits up to two seconds for Kamailio to drop the binding; a leftover one would
            // satisfy the next test's look at the location table. Running out of time is not a
            // failure.
            within(2000, [&] { return userLocations().find("AoR: 300") == std::string::npos; });
        }
        sip.stop();
    }
    Engine sip{within};
};

TEST_F(LinkPeers, ALinkRedeemedAtTheServiceCreatesTheAccountThatRegistersAndTurnsTheLampGreen) {
    const QString token = QStringLiteral("Lk4Vq8Zp2Wm6Tn0Rb5Yc9Hd3Js7Gf1Xe");
    standIn.handler = [](const Request& r) {
        // Any other path gets 404, so the test passes only if the link is redeemed at this one.
        if (r.path != "/api/talvane-phone/provision/consume") return Response::json(404, "{}");
        const QJsonObject answer{
            {"session_token", "sess-300-e2e"},
            {"extension", "300"},
            {"server_name", "Office"},
            {"provisioning",
             QJsonObject{{"sip", QJsonObject{{"domain", "127.0.0.1"}, {"port", 25060}, {"transport", "udp"},
                                             {"username", "300"}, {"password", "pw300"}, {"display_name", "Reception"}}},
                         {"agent_ws", QJsonObject{{"url", "wss://relay.talvane.test/ws/phone"}, {"server_id", 12}}}}}};
        return Response::json(200, QJsonDocument(answer).toJson(QJsonDocument::Compact));
    };
    auto manager = makeManager();
    // The manager needs the engine before the link is redeemed, as the new account is to be
    // registered through it.
    manager->setSipManager(sip.get());
    AccountPillModel pill(sip.get(), settings.get());
    // Gray before there is an account, so the green further down is a real change.
    EXPECT_EQ(pill.defaultStatus(), "gray");

    std::optional<QString> shown;
    ProvisionIntake::Services services;
    // Stands in for the question to the user and says yes at once.
    services.confirm = [](std::function<void(bool)> answer) { answer(true); };
    // Joins the intake to the manager. The callback in the middle deletes the stored token, and
    // the check after the outcome expects that file to be gone.
    services.redeem = [&](const SecretText& t, const QString& requestId, std::function<void(QString)> done) {
        manager->redeemLink(t, requestId, [] { PendingProvisionToken::remove(); }, std::move(done));
    };
    services.showOutcome = [&](const QString& outcome, std::function<void()> done) {
        shown = outcome;
        // Tells the intake that the outcome has been shown, as closing the message would.
        done();
    };
    ProvisionIntake intake(services);
    intake.confirmAndConsumeLink(SecretText::fromString(token));
    // An assertion rather than an expectation, because the next line dereferences the value.
    ASSERT_TRUE(within(10000, [&] { return shown.has_value(); }));
    EXPECT_EQ(*shown, "Provisioned extension 300.");
    EXPECT_FALSE(QFileInfo::exists(PendingProvisionToken::path()));

    ASSERT_EQ(settings->accounts().size(), 1);
    const SIPAccount account = settings->accounts()[0];
    // The name is taken from display_name, not from server_name, which was "Office".
    EXPECT_EQ(account.name, "Reception");
    EXPECT_TRUE(account.isProvisioned);
    EXPECT_TRUE(account.isDefault);
    ASSERT_TRUE(manager->currentConfig().has_value());
    // The stored session refers to the account by its id, which ties the two together.
    EXPECT_EQ(manager->currentConfig()->sessions[0].provisionedAccountId, account.id);
    EXPECT_EQ(settings->pbxConnectionMode(), PBXConnectionMode::agent);

    // The outcome may arrive before registration is complete, so the lamp gets a wait of its own.
    ASSERT_TRUE(within(10000, [&] { return pill.defaultStatus() == "green"; })) << pill.defaultStatus().toStdString();
    EXPECT_EQ(pill.defaultLabel(), "Reception");
    // Asks Kamailio itself, so the lamp is not the only witness of the registration.
    EXPECT_NE(userLocations().find("AoR: 300"), std::string::npos) << userLocations();

    const QStringList lines = log_.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[Prov] SIP account registered for ext. 300")));
    for (const QString& line : lines)
        for (qsizetype i = 0; i + 8 <= token.size(); ++i)
            ASSERT_FALSE(line.contains(token.mid(i, 8))) << line.toStdString();
}

TEST_F(LinkPeers, ACodeTheMakersPbxProvisionsCreatesTheAccountThatRegisters) {
    // A second server with a self-signed certificate plays the PBX; the resolve answer carries its
    // address together with the pin for its key.
    StandIn pbx(Certificates::shared().selfSigned, Certificates::shared().selfSignedKey);
    standIn.handler = [&](const Request& r) {
        if (r.path != "/api/talvane-phone/resolve") return Response::json(404, "{}");
        return Response::json(200, QJsonDocument(QJsonObject{{"platform", "talvane_pbx"},
                                                             {"provisioning_urls", QJsonArray{pbx.base()}},
                                                             {"spki_sha256", Certificates::shared().selfSignedPin}})
                                       .toJson(QJsonDocument::Compact));
    };
    pbx.handler = [&](const Request& r) {
        // The hello is answered with the application's name and contract; every other path on this
        // server gets the provisioning answer.
        if (r.path == "/api/phone/v1/hello") return Response::json(200, R"({"app":"talvane-phone","contract":"1"})");
        // This answer has no display_name, which is why the account is expected under the name
        // "Provisioned (300)".
        const QJsonObject answer{
            {"session_token", "sess-300-pbx"},
            {"provisioning",
             QJsonObject{{"sip", QJsonObject{{"domain", "127.0.0.1"}, {"port", 25060}, {"transport", "udp"},
                                             {"username", "300"}, {"password", "pw300"}}},
                         {"talvane_pbx", QJsonObject{{"api_base", pbx.base() + "/api/phone/v1"}, {"device_id", "d1"}}}}}};
        return Response::json(200, QJsonDocument(answer).toJson(QJsonDocument::Compact));
    };
    auto manager = makeManager();
    manager->setSipManager(sip.get());
    std::optional<ProvisioningManager::CodeOutcome> got;
    manager->connectWithCode(QStringLiteral("300-K4Q9Z2"), [&](ProvisioningManager::CodeOutcome o) { got = o; });
    ASSERT_TRUE(within(15000, [&] { return got.has_value(); }));
    EXPECT_EQ(*got, (ProvisioningManager::CodeOutcome{ProvisioningManager::CodeOutcome::Kind::connected, "300"}));
    ASSERT_EQ(settings->accounts().size(), 1);
    EXPECT_EQ(settings->accounts()[0].name, "Provisioned (300)");
    ASSERT_TRUE(within(10000, [&] { return userLocations().find("AoR: 300") != std::string::npos; })) << userLocations();
    EXPECT_TRUE(log_.contains(QStringLiteral("[Prov] SIP account registered for ext. 300")));
    // The PIN must not be logged in either case, whether by the portal's step or by the PBX's.
    for (const QString& line : log_.lines()) ASSERT_FALSE(line.contains("K4Q9Z2", Qt::CaseInsensitive)) << line.toStdString();
}

}  // namespace
}  // namespace provtest
