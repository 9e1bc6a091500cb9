// A provisioning link opened with the running application, through its own windows under Xvfb
// and openbox with a private home, session bus and Secret Service, against the HTTPS stand-in
// of the provisioning service and the peers fixture's Kamailio: the link given at launch is
// kept until the application is up, the user is asked and clicks Apply, the outcome is shown,
// and the main window's account lamp turns green with Kamailio holding the registration. No
// log line carries any part of the token.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "peer_driver.hpp"

#include "calls/sipmanager.hpp"
#include "e2e/driver.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/application.hpp"
#include "shell/shellwindows.hpp"
#include "shell/singleinstance.hpp"
#include "standin.hpp"
#include "state/appstate.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QMutex>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWindow>

#include <cstdlib>

namespace provisioning_e2e_test {

using namespace std::chrono_literals;
using namespace talvane::e2e;
using provtest::Request;
using provtest::Response;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

std::string userLocations() {
    std::string error;
    auto out = kelvor::interop::run_and_capture(
        {"/usr/sbin/kamcmd", "-s", kelvor::interop::kamailio_control(peersRun()), "ul.dump"}, 5s, error);
    return out ? *out : "kamcmd failed: " + error;
}

// The message box on screen (mapped by the window manager) with a button of this text, and
// that button.
QAbstractButton* messageButton(const QString& buttonText, const QString& mustSay = {}) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible() || !box->windowHandle() || !box->windowHandle()->isExposed()) continue;
        if (!mustSay.isEmpty() && !(box->text() + box->informativeText()).contains(mustSay)) continue;
        for (QAbstractButton* b : box->buttons())
            if (b->text().remove(QLatin1Char('&')) == buttonText) return b;
    }
    return nullptr;
}

class LogLines {
public:
    LogLines() {
        previous_ = tvplog::setSink([this](const QString& line) {
            QMutexLocker lock(&mutex_);
            lines_.push_back(line);
        });
    }
    ~LogLines() { tvplog::setSink(std::move(previous_)); }
    QStringList lines() {
        QMutexLocker lock(&mutex_);
        return lines_;
    }

private:
    QMutex mutex_;
    QStringList lines_;
    tvplog::Sink previous_;
};

TEST(ProvisioningLink, ALinkGivenAtLaunchIsAskedAppliedAndTurnsTheLampGreen) {
    ASSERT_TRUE(peersRun()) << "KELVOR_PEERS_RUN is not set: the end-to-end test runs through ctest's peers fixture";
    ASSERT_TRUE(provtest::Certificates::shared().error.isEmpty()) << provtest::Certificates::shared().error.toStdString();
    const QString token = QStringLiteral("Qe5Wr1Ty7Ui3Op9As2Df6Gh0Jk4Lz8Xc");
    provtest::StandIn standIn;
    standIn.handler = [](const Request& r) {
        if (r.path != "/api/talvane-phone/provision/consume") return Response::json(404, "{}");
        const QJsonObject answer{
            {"session_token", "sess-300-window"},
            {"extension", "300"},
            {"provisioning", QJsonObject{{"sip", QJsonObject{{"domain", "127.0.0.1"}, {"port", 25060}, {"username", "300"},
                                                             {"password", "pw300"}, {"display_name", "Front desk"}}}}}};
        return Response::json(200, QJsonDocument(answer).toJson(QJsonDocument::Compact));
    };
    ProvisioningManager::Endpoints endpoints = ProvisioningManager::defaultEndpoints();
    endpoints.serverBaseURL = standIn.base();
    endpoints.redemptionBaseURL = standIn.base();
    endpoints.tls = provtest::clientTls();
    ProvisioningManager::setLaunchEndpoints(endpoints);
    LogLines log;

    QString error;
    ASSERT_EQ(SingleInstance::claim(&error), SingleInstance::Claim::first) << error.toStdString();
    auto app = std::make_unique<Application>(QStringList{QStringLiteral("talvane-phone://provision?token=") + token});
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, 10000))
        << "the main window did not come up";

    // The application asks before it applies the link; Apply.
    QAbstractButton* apply = nullptr;
    ASSERT_TRUE(waitFor([&] { return (apply = messageButton(QStringLiteral("Apply"))) != nullptr; }, 20000))
        << "no question about the link";
    screenshotScreen(QStringLiteral("provisioning-link-question"));
    clickAt(apply->mapToGlobal(apply->rect().center()));
    QAbstractButton* ok = nullptr;
    ASSERT_TRUE(waitFor([&] { return (ok = messageButton(QStringLiteral("OK"), QStringLiteral("Provisioned extension 300."))) != nullptr; },
                        20000))
        << "no outcome shown";
    screenshotScreen(QStringLiteral("provisioning-link-outcome"));
    clickAt(ok->mapToGlobal(ok->rect().center()));
    EXPECT_TRUE(waitFor([&] { return messageButton(QStringLiteral("OK")) == nullptr; }, 5000));

    QQuickItem* pill = waitForItem(QStringLiteral("accountPill"), 5000);
    ASSERT_TRUE(pill);
    QObject* pillModel = pill->property("pillModel").value<QObject*>();
    ASSERT_TRUE(pillModel);
    EXPECT_TRUE(waitFor([&] { return pillModel->property("defaultStatus").toString() == QLatin1String("green"); }, 15000))
        << pillModel->property("defaultStatus").toString().toStdString();
    EXPECT_EQ(pillModel->property("defaultLabel").toString(), "Front desk");
    EXPECT_NE(userLocations().find("AoR: 300"), std::string::npos) << userLocations();
    screenshot(*app->windows().mainWindow(), QStringLiteral("provisioned-by-link"));

    for (const QString& line : log.lines())
        for (qsizetype i = 0; i + 8 <= token.size(); ++i)
            ASSERT_FALSE(line.contains(token.mid(i, 8))) << line.toStdString();

    for (const SIPAccount& a : AppState::shared().settingsManager().accounts()) app->callControl().unregisterAccount(a);
    waitFor([&] { return userLocations().find("AoR: 300") == std::string::npos; }, 3000);
    app->callControl().shutdown();
    app.reset();
}

}  // namespace provisioning_e2e_test

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    Application::nameProcess();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
