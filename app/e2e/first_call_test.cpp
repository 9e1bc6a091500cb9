// A newcomer's first call, through the running application's own windows under Xvfb, with a
// private home, session bus and Secret Service (with-keyring.sh) and the peers fixture's
// Kamailio (127.0.0.1:25060) and baresip answerer (extension 201 is bob): alice is added in
// the settings window and registers, 201 and Return in the main window call bob, bob answers.
// The test never skips: without the peers it fails, as a user would.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "peer_driver.hpp"

#include "calls/sipmanager.hpp"
#include "e2e/driver.hpp"
#include "e2e/flows.hpp"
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
    const QString added = addAccount(*app, {QStringLiteral("Alice"), QStringLiteral("alice"), QStringLiteral("alicepw"),
                                            QStringLiteral("127.0.0.1"), QStringLiteral("25060")});
    ASSERT_TRUE(added.isEmpty()) << added.toStdString();
    QQuickWindow& settings = *app->windows().settingsWindow();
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
