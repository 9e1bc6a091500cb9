// The shared missed-calls board through the running application's real windows under Xvfb and
// openbox, with real X input: this program is built with the agent relay at a fixed address on
// the loopback, where the test serves a stand-in over TLS under an authority it makes itself.
// The application starts provisioned for extension 300 (its session and the SIP account stored
// by an earlier run); the relay takes its token and sends the board, the Missed tab lists the
// caller, and a double click on the row claims the caller on the relay and calls 201 through
// the engine and the peers fixture's Kamailio, where the baresip answerer (bob) takes it. When
// the call ends the relay gets the hold back once, with "callback".
// The engine's own headers first: Qt's keyword macros would bend them.
#include "testing/interop.hpp"

#include "calls/sipmanager.hpp"
#include "e2e/driver.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "provisioning/tests/relaystandin.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/application.hpp"
#include "shell/shellwindows.hpp"
#include "shell/singleinstance.hpp"
#include "state/appstate.hpp"
#include "testing/testpki.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickWindow>
#include <QSslKey>
#include <QTest>
#include <QUrl>

#include <cstdlib>

namespace missed_board_e2e_test {

using namespace std::chrono_literals;
using namespace talvane::e2e;
using namespace talvane::interop;

// The test's authority and the relay's certificate for 127.0.0.1, made with openssl in the
// folder this program was built to trust.
TestPki relayPki() {
    return {QStringLiteral(TALVANE_SMC_E2E_PKI), QStringLiteral("Relay Test CA"), QStringLiteral("relay"),
            "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"};
}

// The endpoints this program's application is built with: the relay stand-in is the maker's
// relay, its certificate checked against the test's authority; the provisioning service is a
// loopback port nothing serves (its heartbeat fails as a network error and changes nothing).
ProvisioningManager::Endpoints buildEndpoints() {
    ProvisioningManager::Endpoints e = ProvisioningManager::defaultEndpoints();
    e.relayHost = QUrl(QStringLiteral(TALVANE_SMC_E2E_RELAY)).host();
    e.trustedRelaySuffixes.clear();
    e.serverBaseURL = QStringLiteral(TALVANE_SMC_E2E_SERVICE);
    e.redemptionBaseURL = e.serverBaseURL;
    e.portalBaseURL = e.serverBaseURL;
    e.tls = QSslConfiguration::defaultConfiguration();
    e.tls->addCaCertificate(QSslCertificate::fromPath(QStringLiteral(TALVANE_SMC_E2E_PKI "/ca.pem")).value(0));
    return e;
}

QString typeOf(const QString& frame) {
    return QJsonDocument::fromJson(frame.toUtf8()).object().value(QLatin1String("type")).toString();
}
QStringList framesOfType(const provtest::RelayStandIn& relay, const QString& type) {
    QStringList out;
    for (const auto& peer : relay.peers)
        for (const QString& t : peer->texts)
            if (typeOf(t) == type) out << t;
    return out;
}
QString allFrames(const provtest::RelayStandIn& relay) {
    QStringList out;
    for (const auto& peer : relay.peers) out << peer->texts;
    return out.join(QLatin1Char('\n'));
}

class MissedBoard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peersRun()) << "KELVOR_PEERS_RUN is not set: the end-to-end test runs through ctest's peers "
                                   "fixture (Kamailio and baresip), and fails without them";
        ASSERT_TRUE(realInput()) << "the driver has no X display with XTEST: the test runs under xvfb-run";
        QString error;
        ASSERT_EQ(SingleInstance::claim(&error), SingleInstance::Claim::first) << error.toStdString();
    }
    void TearDown() override {
        if (!app) return;
        app->callControl().hangupAll();
        waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000);
        for (const SIPAccount& a : AppState::shared().settingsManager().accounts()) app->callControl().unregisterAccount(a);
        waitFor([&] { return userLocations().find("AoR: 300") == std::string::npos; }, 3000);
        app->callControl().shutdown();
        app.reset();
        QTest::qWait(100);
    }
    // What an earlier run left: extension 300 provisioned with the relay's address, and its
    // SIP account on the fixture's Kamailio, both sealed in the secure store.
    void storeProvisionedExtension() {
        SettingsManager store;
        SIPAccount account;
        account.name = QStringLiteral("Front desk");
        account.username = QStringLiteral("300");
        account.password = SecretText::fromUtf8("pw300");
        account.domain = QStringLiteral("127.0.0.1");
        account.port = 25060;
        account.isDefault = true;
        account.isProvisioned = true;
        store.addAccount(account);

        ProvisioningConfig config;
        config.wsUrl = QStringLiteral(TALVANE_SMC_E2E_RELAY);
        ProvisionedSession session;
        session.sessionToken = SecretText::fromString(QStringLiteral("tok-300-board"));
        session.sipExtension = QStringLiteral("300");
        session.displayName = QStringLiteral("Front desk");
        session.ownsProvisionedAccount = true;
        config.sessions = {session};

        // The keyring's key is read off this thread, asked for by the first save: the records
        // are sealed once it is in.
        KeychainManager& secure = KeychainManager::shared();
        (void)store.saveSettings();
        ASSERT_TRUE(waitFor([&] { return !secure.keyBeingRead(); }, 20000)) << "the keyring did not answer";
        ASSERT_FALSE(secure.keyUnavailable()) << secure.secretsStorageNote().toStdString();
        ASSERT_TRUE(store.saveSettings().has_value());
        ASSERT_TRUE(secure.saveSecureCodable(config, ProvisioningManager::storageKey));
        ASSERT_TRUE(secure.pendingItems().isEmpty());
        const auto stored = secure.loadSecureCodable<ProvisioningConfig>(ProvisioningManager::storageKey);
        ASSERT_TRUE(stored && stored->sessions.size() == 1) << "the provisioning was not stored";
        ASSERT_EQ(SettingsManager().accounts().size(), 1) << "the account was not stored";
    }
    QQuickWindow* main() const { return app ? app->windows().mainWindow() : nullptr; }

    std::unique_ptr<Application> app;
};

TEST_F(MissedBoard, ADoubleClickOnTheBoardRowClaimsTheCallerCallsBackAndTheEndHandsTheHoldBack) {
    const TestPki pki = relayPki();
    ASSERT_TRUE(pki.make()) << "openssl could not make the test's certificates";
    provtest::RelayStandIn relay(pki.server(), TALVANE_SMC_E2E_PORT);
    ASSERT_EQ(relay.port(), TALVANE_SMC_E2E_PORT) << "port " << TALVANE_SMC_E2E_PORT << " is taken";
    ASSERT_NO_FATAL_FAILURE(storeProvisionedExtension());

    ProvisioningManager::setLaunchEndpoints(buildEndpoints());
    app = std::make_unique<Application>(QStringList());
    ASSERT_TRUE(waitFor([&] { return main() && main()->isExposed(); }, 10000)) << "the main window did not come up";

    // The relay takes the stored session's token and accepts it.
    ASSERT_TRUE(waitFor([&] { return !framesOfType(relay, QStringLiteral("auth")).isEmpty(); }, 20000))
        << "the application did not reach the relay; frames: " << allFrames(relay).toStdString();
    EXPECT_EQ(framesOfType(relay, QStringLiteral("auth")).first(), R"({"session_token":"tok-300-board","type":"auth"})");
    relay.send(QJsonObject{{"type", "auth_ok"}, {"server_id", 3}, {"extension", "300"}, {"data", QJsonObject{{"agent_online", true}}}});
    ProvisioningManager& provisioning = ProvisioningManager::shared();
    ASSERT_TRUE(waitFor([&] { return provisioning.wsStatus() == ProvisioningWSStatus::connected; }, 5000));

    // The board: on for extension 300 of server 3, one caller still open.
    const QJsonObject scope{{"server_id", 3}, {"server_name", "PBX 3"}, {"extension", "300"}};
    relay.send(QJsonObject{{"type", "smc_status"}, {"enabled", true}, {"scope", scope}});
    const QString missedAt = QDateTime::currentDateTimeUtc().addSecs(-300).toString(Qt::ISODate);
    relay.send(QJsonObject{
        {"type", "smc_list"},
        {"scope", scope},
        {"entries", QJsonArray{QJsonObject{{"id", 41},
                                           {"caller_number", "201"},
                                           {"dial_number", "201"},
                                           {"caller_name", "Bob"},
                                           {"did", "0215550100"},
                                           {"last_queue", "Sales"},
                                           {"missed_count", 2},
                                           {"last_missed_at", missedAt},
                                           {"hold_state", "open"}}}},
        {"stats", QJsonObject{{"missed_today", 2}, {"still_open", 1}, {"resolution_rate", 50}}}});

    // The account registers before anything is dialled.
    ASSERT_TRUE(waitFor([&] {
        for (const AccountStatus& s : app->callControl().accountStatuses())
            if (s.state == RegistrationState::ok) return true;
        return false;
    }, 15000)) << "the stored account did not register; " << userLocations();

    QQuickItem* tab = waitForItem(QStringLiteral("tab_Missed"));
    ASSERT_TRUE(tab);
    for (int attempt = 0; attempt < 3 && !find(QStringLiteral("missedBoard")); ++attempt) {
        click(*tab);
        waitForItem(QStringLiteral("missedBoard"), 2000);
    }
    ASSERT_TRUE(find(QStringLiteral("missedBoard"))) << "a click on the tab did not show the Missed tab";
    QQuickItem* row = waitForItem(QStringLiteral("missedRow_41"), 10000);
    if (!row) screenshot(*main(), QStringLiteral("missed-tab-without-rows"));
    ASSERT_TRUE(row) << "the tab lists no caller from the relay; frames: " << allFrames(relay).toStdString();
    QQuickItem* title = findUnder(*row, QStringLiteral("callerTitle"));
    ASSERT_TRUE(title);
    EXPECT_TRUE(waitFor([&] { return title->property("text").toString().contains(QLatin1String("Bob")); }, 3000))
        << title->property("text").toString().toStdString();
    // Still where it is for a moment: a banner that comes up after the launch moves the rows.
    QPoint last = onScreen(*row);
    int still = 0;
    waitFor([&] {
        const QPoint now = onScreen(*row);
        still = now == last ? still + 1 : 0;
        last = now;
        QTest::qWait(50);
        return still >= 6;
    }, 5000);
    QTest::qWait(200);  // the frame with the row drawn
    const QString shot = screenshot(*main(), QStringLiteral("missed-board-tab"));
    EXPECT_FALSE(shot.isEmpty());
    EXPECT_FALSE(QImage(shot).isNull());
    ASSERT_TRUE(framesOfType(relay, QStringLiteral("smc_claim")).isEmpty()) << "a claim before any click";

    doubleClick(*row);

    // The claim goes to the relay, and the call-back to 201 is answered by bob.
    ASSERT_TRUE(waitFor([&] { return !framesOfType(relay, QStringLiteral("smc_claim")).isEmpty(); }, 5000))
        << "the double click claimed nothing; frames: " << allFrames(relay).toStdString();
    EXPECT_EQ(framesOfType(relay, QStringLiteral("smc_claim")),
              QStringList{R"({"entry_id":41,"extension":"300","server_id":3,"type":"smc_claim"})"});
    ASSERT_TRUE(waitFor([&] {
        const auto calls = app->callControl().activeCalls();
        return !calls.isEmpty() && calls.first().state == CallState::connected;
    }, 15000)) << "the call-back was not answered; error: "
               << app->callControl().currentError().value_or(QString()).toStdString();
    EXPECT_EQ(app->callControl().activeCalls().size(), 1) << "one double click, one call";
    EXPECT_TRUE(app->callControl().activeCalls().first().remoteAddress.contains(QLatin1String("201")))
        << app->callControl().activeCalls().first().remoteAddress.toStdString();
    EXPECT_TRUE(framesOfType(relay, QStringLiteral("smc_release")).isEmpty()) << "the hold went back during the call";

    // The call ends: the hold goes back once, as a call-back.
    ASSERT_TRUE(app->callControl().hangupAll().has_value());
    ASSERT_TRUE(waitFor([&] { return !framesOfType(relay, QStringLiteral("smc_release")).isEmpty(); }, 10000))
        << "no release after the call; frames: " << allFrames(relay).toStdString();
    EXPECT_TRUE(waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000));
    QTest::qWait(1000);  // anything more that would follow
    EXPECT_EQ(framesOfType(relay, QStringLiteral("smc_release")),
              QStringList{R"({"entry_id":41,"extension":"300","reason":"callback","server_id":3,"type":"smc_release"})"});
    EXPECT_EQ(framesOfType(relay, QStringLiteral("smc_claim")).size(), 1);
    EXPECT_EQ(relay.peers.size(), 1) << "the relay socket was opened again";
}

}  // namespace missed_board_e2e_test

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    Application::nameProcess();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
