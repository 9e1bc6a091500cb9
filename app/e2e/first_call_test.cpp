// A newcomer's first call, through the running application's own windows under Xvfb, with a
// private home, session bus and Secret Service (with-keyring.sh) and the peers fixture's
// Kamailio (127.0.0.1:25060) and baresip answerer (extension 201 is bob): alice is added in
// the settings window and registers, 201 and Return in the main window call bob, bob answers.
// The test never skips: without the peers it fails, as a user would.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "peer_driver.hpp"

#include "calls/sipmanager.hpp"
#include "e2e/driver.hpp"
#include "shell/application.hpp"
#include "shell/shellwindows.hpp"
#include "shell/singleinstance.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickWindow>
#include <QTest>

#include <cstdlib>
#include <string>

namespace first_call_e2e_test {

using namespace std::chrono_literals;
using namespace talvane::e2e;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

std::string userLocations() {
    std::string error;
    auto out = kelvor::interop::run_and_capture(
        {"/usr/sbin/kamcmd", "-s", kelvor::interop::kamailio_control(peersRun()), "ul.dump"}, 5s, error);
    return out ? *out : "kamcmd failed: " + error;
}

bool callIn(const SIPManager& sip, CallState state) {
    const auto call = sip.currentCall();
    return call && call->state == state;
}

QString lampOf(const QString& user) {
    QQuickItem* row = find(QStringLiteral("accountRow-") + user);
    QQuickItem* lamp = row ? findUnder(*row, QStringLiteral("lamp")) : nullptr;
    return lamp ? lamp->property("lampName").toString() : QString();
}

class FirstCall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peersRun()) << "KELVOR_PEERS_RUN is not set: the end-to-end test runs through ctest's peers "
                                   "fixture (Kamailio and baresip), and fails without them";
        ASSERT_NE(userLocations().find("kamcmd failed"), 0u) << "Kamailio does not answer: " << userLocations();
        QString error;
        ASSERT_EQ(SingleInstance::claim(&error), SingleInstance::Claim::first) << error.toStdString();
        app = std::make_unique<Application>(QStringList());
    }
    void TearDown() override {
        if (!app) return;
        // Whatever a failed step left ringing or connected ends here, so the peers are free
        // for the tests after this one.
        app->callControl().hangupAll();
        waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000);
        app->callControl().shutdown();
        app.reset();
    }

    QQuickWindow& mainWindow() { return *app->windows().mainWindow(); }

    std::unique_ptr<Application> app;
};

TEST_F(FirstCall, AliceAddsHerAccountCallsBobAndBobAnswers) {
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 10000))
        << "the main window did not come up";
    ASSERT_TRUE(waitFor([&] { return app->callControl().isInitialized(); }, 10000)) << "the engine did not start";
    screenshot(mainWindow(), QStringLiteral("main-window-first-start"));

    // Settings → Accounts → Add: the sheet a newcomer fills in.
    QQuickItem* settingsButton = findIn(mainWindow(), QStringLiteral("settingsButton"));
    ASSERT_TRUE(settingsButton);
    click(*settingsButton);
    ASSERT_TRUE(waitFor([&] { return app->windows().settingsWindow() && app->windows().settingsWindow()->isExposed(); }, 5000))
        << "the settings button opened no window";
    QQuickWindow& settings = *app->windows().settingsWindow();
    QQuickItem* add = waitForItem(QStringLiteral("addAccountButton"));
    ASSERT_TRUE(add);
    click(*add);
    ASSERT_TRUE(waitForItem(QStringLiteral("addAccountSheet"))) << "Add opened no sheet";
    const std::pair<const char*, const char*> fields[] = {
        {"field-Name (optional)", "Alice"},    {"field-Username/Extension", "alice"}, {"field-Password", "alicepw"},
        {"field-Server Domain/IP", "127.0.0.1"}, {"field-Port", "25060"},
    };
    for (const auto& [name, text] : fields) {
        QQuickItem* field = find(QString::fromLatin1(name));
        ASSERT_TRUE(field) << name;
        typeInto(*field, QString::fromLatin1(text));
        EXPECT_EQ(field->property("text").toString(), QString::fromLatin1(text)) << name;
    }
    screenshot(settings, QStringLiteral("settings-add-account-filled-in"));
    QQuickItem* addButton = find(QStringLiteral("addButton"));
    ASSERT_TRUE(addButton);
    ASSERT_TRUE(addButton->isEnabled()) << "Add stayed disabled with every field filled in";
    click(*addButton);

    ASSERT_TRUE(waitFor([] { return lampOf(QStringLiteral("alice")) == QLatin1String("green"); }, 15000))
        << "alice's lamp: " << lampOf(QStringLiteral("alice")).toStdString();
    EXPECT_NE(userLocations().find("sip:alice@"), std::string::npos) << userLocations();
    screenshot(settings, QStringLiteral("settings-accounts-alice-registered"));
    settings.close();

    // 201 and Return in the main window's dial field: bob answers.
    QQuickItem* dial = findIn(mainWindow(), QStringLiteral("dialField"));
    ASSERT_TRUE(dial);
    typeInto(*dial, QStringLiteral("201"));
    press(mainWindow(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return callIn(app->callControl(), CallState::connected); }, 20000))
        << "no connected call to 201; current error: " << app->callControl().currentError().value_or(QString()).toStdString();
    screenshot(mainWindow(), QStringLiteral("main-window-in-call"));
}

}  // namespace first_call_e2e_test

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    Application::nameProcess();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
