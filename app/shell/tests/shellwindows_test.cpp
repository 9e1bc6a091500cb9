// The application's windows as a desktop without a tray sees them (the offscreen platform has
// none): the main window is home, closing it quits through the engine's close, and the quit
// never saves over a store that could not be read.
#include "calls/testing/fakesipmanager.hpp"
#include "maintenance/feedbackmanager.hpp"
#include "settings-window/testing/fakeupdatesource.hpp"
#include "settings/store/files.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "shell/appdelegate.hpp"
#include "shell/menubarviewmodel.hpp"
#include "shell/shellwindows.hpp"
#include "shell/tests/fakecalls.hpp"
#include "shell/tests/support.hpp"

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

namespace {

using shelltest::within;

class ShellWindowsTest : public ::testing::Test {
protected:
    AppDelegate::Services services() {
        AppDelegate::Services s;
        s.calls = &calls_;
        s.quitLoop = [this] { ++loopQuits_; };
        s.exitProcess = [] {};
        s.raiseWindow = [this] { windows_.raiseMain(); };
        s.hideWindow = [this] { windows_.hideMain(); };
        s.allowCommandApi = [] { return true; };
        return s;
    }

    FakeCalls calls_;
    FakeSIPManager sip_;  // outlives the windows, as the application's call control does
    ShellWindows windows_;
    int loopQuits_ = 0;
};

// The settings window is a scene over the settings window's own module: it must load that
// module's view, not stay an empty frame.
TEST_F(ShellWindowsTest, TheSettingsWindowShowsTheSettingsViewWithItsAccountsPage) {
    windows_.setCallControl(&sip_);
    AppDelegate delegate(services());
    windows_.show(delegate);
    windows_.openSettings();
    QQuickWindow* settings = windows_.settingsWindow();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(within(2000, [&] { return settings->findChild<QQuickItem*>("settingsView") != nullptr; }));
    EXPECT_NE(settings->findChild<QQuickItem*>("accountsPage"), nullptr);
}

TEST_F(ShellWindowsTest, WithoutATrayClosingTheMainWindowQuitsButMinimizingDoesNot) {
    AppDelegate delegate(services());
    windows_.show(delegate);
    ASSERT_FALSE(windows_.hasTray());
    QQuickWindow* main = windows_.mainWindow();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(main->title(), "Talvane Phone v" + (QCoreApplication::applicationVersion().isEmpty()
                                                      ? QStringLiteral("1.0.0")
                                                      : QCoreApplication::applicationVersion()));

    delegate.handleTalvaneCommand("talvane:minimize");
    ASSERT_TRUE(within(1000, [&] { return !main->isVisible(); }));
    within(100, [] { return false; });
    EXPECT_TRUE(calls_.closeTimeouts.empty());

    delegate.handleURL("tel:201");  // a call URL brings it back with the number in the dial field
    ASSERT_TRUE(within(1000, [&] { return main->isVisible(); }));
    auto* field = main->findChild<QQuickItem*>("dialField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->property("text").toString(), "201");

    main->close();
    ASSERT_TRUE(within(1000, [&] { return !calls_.closeTimeouts.empty(); }));
    EXPECT_EQ(calls_.closeTimeouts, std::vector<double>{AppDelegate::kQuitCloseSeconds});
    calls_.pendingClose();
    EXPECT_TRUE(within(1000, [&] { return loopQuits_ == 1; }));
}

// The question asked before a close that would end a call is made when that close comes,
// not with the window: the launch builds only what its first frame shows.
TEST_F(ShellWindowsTest, TheCloseWithACallQuestionIsMadeOnlyWhenAskedFor) {
    windows_.setCallControl(&sip_);
    AppDelegate delegate(services());
    windows_.show(delegate);
    QQuickWindow* main = windows_.mainWindow();
    ASSERT_NE(main, nullptr);
    const auto question = [&] {
        QObject* found = main->findChild<QObject*>(QStringLiteral("closeWithCallDialog"));
        return found ? found : main->contentItem()->findChild<QObject*>(QStringLiteral("closeWithCallDialog"));
    };
    EXPECT_EQ(question(), nullptr) << "the launch made the close-with-a-call question";

    ActiveCall call;
    call.id = QStringLiteral("c1");
    call.remoteAddress = QStringLiteral("201");
    call.state = CallState::connected;
    sip_.setActiveCalls({call});
    main->close();
    ASSERT_TRUE(within(2000, [&] { return question() != nullptr && question()->property("visible").toBool(); }));
    EXPECT_TRUE(calls_.closeTimeouts.empty()) << "a close that would end the call went through";
    EXPECT_TRUE(main->isVisible());
}

TEST_F(ShellWindowsTest, TheQuitNeverSavesOverASettingsFileThatCouldNotBeRead) {
    AppDelegate delegate(services());
    delegate.applicationWillTerminate();
    // The unreadable file is still there, byte for byte: in place or kept aside.
    const QString folder = appfiles::applicationFolder();
    bool kept = false;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        QFile f(folder + "/" + name);
        if (name.startsWith("settings.json") && f.open(QIODevice::ReadOnly) &&
            f.readAll() == QByteArray(shelltest::kDamagedSettings))
            kept = true;
    }
    EXPECT_TRUE(kept);
}

// The update dialog's window follows the update service: it comes when the service asks,
// closing it is "remind me tomorrow", a critical release's dialog cannot be closed, and the
// settings window's General page reads the same service.
TEST_F(ShellWindowsTest, TheUpdateWindowComesWhenTheServiceAsksAndOnlyACriticalOneStays) {
    FakeUpdateSource updates;
    windows_.setCallControl(&sip_);
    windows_.setUpdateSource(&updates);
    AppDelegate delegate(services());
    windows_.show(delegate);
    EXPECT_EQ(windows_.updateWindow(), nullptr);

    updates.state.updateAvailable = true;
    updates.state.latestVersion = QStringLiteral("2.4.0");
    updates.state.showUpdateDialog = true;
    updates.publish();
    ASSERT_TRUE(within(2000, [&] { return windows_.updateWindow() && windows_.updateWindow()->isVisible(); }));
    ASSERT_TRUE(within(2000, [&] { return windows_.updateWindow()->findChild<QQuickItem*>("updateDialog") != nullptr; }));
    windows_.updateWindow()->close();
    ASSERT_TRUE(within(2000, [&] { return windows_.updateWindow() == nullptr; }));
    EXPECT_EQ(updates.requests, QStringList{"dismissDialog"});

    updates.requests.clear();
    updates.state.isCritical = true;
    updates.publish();
    ASSERT_TRUE(within(2000, [&] { return windows_.updateWindow() && windows_.updateWindow()->isVisible(); }));
    windows_.updateWindow()->close();
    within(200, [] { return false; });
    ASSERT_NE(windows_.updateWindow(), nullptr);
    EXPECT_TRUE(windows_.updateWindow()->isVisible()) << "a critical release's dialog was closed";
    EXPECT_TRUE(updates.requests.isEmpty());
    updates.state.showUpdateDialog = false;  // installed, or the service stopped asking
    updates.publish();
    EXPECT_TRUE(within(2000, [&] { return windows_.updateWindow() == nullptr; }));

    windows_.openSettings();
    QQuickWindow* settings = windows_.settingsWindow();
    ASSERT_NE(settings, nullptr);
    QQuickItem* view = nullptr;
    ASSERT_TRUE(within(2000, [&] { return (view = settings->findChild<QQuickItem*>("settingsView")) != nullptr; }));
    EXPECT_EQ(view->property("updateManager").value<QObject*>(), &updates);
}

// The feedback window opens centred over the window it was asked from (the main window, or
// the settings window while it shows), never at the screen's corner.
TEST_F(ShellWindowsTest, TheFeedbackWindowOpensOverTheWindowItWasAskedFrom) {
    windows_.setCallControl(&sip_);
    AppDelegate delegate(services());
    windows_.show(delegate);
    QQuickWindow* main = windows_.mainWindow();
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(within(2000, [&] { return main->isVisible(); }));
    const QRect room = main->screen()->availableGeometry();
    const auto opened = [&]() -> QQuickWindow* {
        FeedbackManager::shared().openDialog(FeedbackType::bug);
        if (!within(3000, [&] { return windows_.feedbackWindow() && windows_.feedbackWindow()->isVisible(); })) return nullptr;
        return windows_.feedbackWindow();
    };
    const auto centredOver = [&](const QWindow& window, const QWindow& over) {
        // Centred, then kept inside the screen's room: the centre moves only where the room ends.
        QRect want(QPoint(0, 0), window.size());
        want.moveCenter(over.frameGeometry().center());
        want.moveRight(std::min(want.right(), room.right()));
        want.moveBottom(std::min(want.bottom(), room.bottom()));
        want.moveLeft(std::max(want.left(), room.left()));
        want.moveTop(std::max(want.top(), room.top()));
        return (window.position() - want.topLeft()).manhattanLength() <= 2;
    };
    main->setPosition(room.left() + 40, room.top() + 30);
    QQuickWindow* feedback = opened();
    ASSERT_NE(feedback, nullptr);
    EXPECT_TRUE(centredOver(*feedback, *main)) << feedback->position().x() << "," << feedback->position().y();
    EXPECT_NE(feedback->position(), room.topLeft());
    feedback->close();
    ASSERT_TRUE(within(2000, [&] { return windows_.feedbackWindow() == nullptr; }));

    windows_.openSettings();
    QQuickWindow* settings = windows_.settingsWindow();
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(within(2000, [&] { return settings->isVisible(); }));
    settings->setPosition(room.left() + 100, room.top() + 60);
    feedback = opened();
    ASSERT_NE(feedback, nullptr);
    EXPECT_TRUE(centredOver(*feedback, *settings)) << feedback->position().x() << "," << feedback->position().y();
    feedback->close();
    ASSERT_TRUE(within(2000, [&] { return windows_.feedbackWindow() == nullptr; }));
}

// The main window tells the user of an extension the administrator's side removed, and the
// notice goes when dismissed there.
TEST_F(ShellWindowsTest, TheMainWindowShowsTheRemovedExtensionNoticeUntilItIsDismissed) {
    ProvisioningManager& provisioning = ProvisioningManager::shared();
    provisioning.setClosedSessionNotice(QStringLiteral("Extension 201 was removed by your administrator."));
    windows_.setCallControl(&sip_);
    AppDelegate delegate(services());
    windows_.show(delegate);
    QQuickWindow* main = windows_.mainWindow();
    ASSERT_NE(main, nullptr);
    QQuickItem* notice = nullptr;
    ASSERT_TRUE(within(2000, [&] { return (notice = main->findChild<QQuickItem*>("removedNotice")) && notice->isVisible(); }));
    provisioning.setClosedSessionNotice(std::nullopt);
    EXPECT_TRUE(within(2000, [&] { return !notice->isVisible(); }));
}

// The tray panel's call clock wakes the application only while the panel shows it: with a
// call up and no panel on screen, a few seconds pass without the menu changing.
TEST_F(ShellWindowsTest, TheTrayMenuIsLeftAloneDuringACallWhileNoPanelShowsIt) {
    windows_.setCallControl(&sip_);
    AppDelegate delegate(services());
    windows_.show(delegate);
    ActiveCall call;
    call.id = QStringLiteral("c1");
    call.state = CallState::connected;
    call.direction = CallDirection::outgoing;
    call.remoteAddress = QStringLiteral("sip:201@pbx.example");
    call.connectTime = QDateTime::currentDateTime();
    sip_.setActiveCalls({call});
    ASSERT_TRUE(windows_.menu()->hasCall());
    int changes = 0;
    QObject::connect(windows_.menu(), &MenuBarViewModel::changed, [&] { ++changes; });
    EXPECT_FALSE(within(2500, [&] { return changes > 0; })) << changes << " changes";
    EXPECT_EQ(windows_.menuPanel(), nullptr);
}

}  // namespace
