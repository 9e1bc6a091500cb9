// The shell joined to call control: URLs and commands reach SIPManager, the init sequence
// registers through it, the tray menu follows it, and the main window shows the main view.
#include "audio/virtual.hpp"
#include "calls/headsetwarmup.hpp"
#include "calls/testing/fakesipmanager.hpp"
#include "main-window/mainviewmodel.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/appdelegate.hpp"
#include "shell/callcontrol.hpp"
#include "shell/menubarviewmodel.hpp"
#include "shell/shellwindows.hpp"
#include "shell/tests/support.hpp"
#include "state/appstate.hpp"

#include <QQuickItem>
#include <QQuickWindow>

namespace {

using shelltest::LogLines;
using shelltest::within;

ActiveCall activeCall(const char* id, CallState state, CallDirection direction, bool muted = false) {
    ActiveCall c;
    c.id = id;
    c.state = state;
    c.direction = direction;
    c.isMuted = muted;
    c.displayName = "Bob";
    c.remoteAddress = "sip:201@pbx.example";
    return c;
}

TEST(CallControlTest, UrlsCommandsQuitAndSignalsReachTheCallControl) {
    FakeSIPManager sip;
    SIPManagerCalls calls(sip);
    AppDelegate::Services s;
    s.calls = &calls;
    s.dialAtOnce = [] { return true; };
    s.allowCommandApi = [] { return true; };
    s.confirm = [](const QString&, std::function<void(bool)> answer) { answer(true); };
    s.quitLoop = [] {};
    s.exitProcess = [] {};
    AppDelegate delegate(s);
    LogLines log;

    delegate.handleURL("tel:201");
    ASSERT_TRUE(within(1000, [&] { return sip.calls.contains("makeCall 201"); }));
    EXPECT_TRUE(log.contains("[AppDelegate] Click-to-call initiated: fake-1"));

    sip.setActiveCalls({activeCall("c1", CallState::connected, CallDirection::outgoing, true),
                        activeCall("c2", CallState::ringing, CallDirection::incoming)});
    sip.calls.clear();
    delegate.handleTalvaneCommand("talvane:answer");
    delegate.handleTalvaneCommand("talvane:mute");  // the connected call is muted already
    ASSERT_TRUE(within(1000, [&] { return log.contains("[CLI API] Muted"); }));
    EXPECT_EQ(sip.calls, QStringList{"answerCall c2"});

    delegate.requestQuit();
    ASSERT_TRUE(within(1000, [&] { return sip.calls.contains("shutdown"); }));
    EXPECT_TRUE(sip.calls.contains("closeEngine 2"));
}

TEST(CallControlTest, TheInitSequencesEngineStepsGoToTheCallControlWithItsErrors) {
    FakeSIPManager sip;
    const AppState::CallEngine steps = callcontrol::engineSteps(sip);
    SIPAccount a;
    a.username = "alice";
    EXPECT_TRUE(steps.initialize());
    EXPECT_TRUE(steps.registerAccount(a));
    steps.subscribeBLF({});
    EXPECT_EQ(sip.calls, (QStringList{"initialize", "registerAccount alice", "subscribeBLF 0"}));
    sip.nextError = SIPError::registrationFailed("403 Forbidden");
    const auto refused = steps.registerAccount(a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SIPError::registrationFailed("403 Forbidden").errorDescription());
}

// Making the hub starts the launch's call watchers on the call control: a call being set up
// wakes the output device, and its end lets it sleep again. The count of failures.
int hubStartsTheCallWatchers() {
    namespace virt = platform::audio::virt;
    virt::reset();
    virt::DeviceSetup speakers;
    speakers.name = "Speakers";
    speakers.output_buffers = {2};
    virt::set_default(true, virt::add_device(speakers));
    static FakeSIPManager sip;  // the watchers outlive this test
    AppState::setLaunchCallEngine(callcontrol::engineSteps(sip));
    (void)AppState::shared();
    EXPECT_FALSE(HeadsetWarmup::shared().isAwake());
    sip.setActiveCalls({activeCall("c1", CallState::dialing, CallDirection::outgoing)});
    EXPECT_TRUE(within(1000, [] { return HeadsetWarmup::shared().isAwake(); })) << "nothing watches the calls";
    sip.setActiveCalls({activeCall("c1", CallState::ended, CallDirection::outgoing)});
    EXPECT_TRUE(within(1000, [] { return !HeadsetWarmup::shared().isAwake(); }));
    virt::reset();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// The hub is made once per process and never destroyed, so the making runs in a process of
// this case's own (the binary again, running this case alone), whatever ran before.
TEST(CallControlTest, TheHubStartsTheCallWatchersSoACallBeingSetUpWakesTheOutput) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process ends there, its statics and the Qt application left as they are.
    EXPECT_EXIT(
        {
            const int failures = hubStartsTheCallWatchers();
            std::fflush(nullptr);
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CallControlTest, TheMainWindowShowsTheMainViewAndTheTrayMenuFollowsTheCalls) {
    FakeSIPManager sip;
    SettingsManager& store = AppState::shared().settingsManager();
    for (const auto& a : store.accounts()) store.deleteAccount(a);
    SIPAccount a;
    a.name = "Office";
    a.username = "alice";
    store.addAccount(a);

    ShellWindows windows;
    windows.setCallControl(&sip);
    AppDelegate::Services s;
    s.raiseWindow = [&] { windows.raiseMain(); };
    s.quitLoop = [] {};
    AppDelegate delegate(s);
    windows.show(delegate);
    QQuickWindow* main = windows.mainWindow();
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(within(2000, [&] { return main->findChild<QQuickItem*>("mainView") != nullptr; }));

    delegate.handleURL("callto:202");
    ASSERT_NE(windows.mainViewModel(), nullptr);
    EXPECT_TRUE(within(1000, [&] { return windows.mainViewModel()->dialNumber() == "202"; }));
    EXPECT_FALSE(sip.calls.contains("makeCall 202"));  // filled, not dialled

    EXPECT_EQ(windows.menu()->statusText(), "No accounts configured");
    sip.setAccountStatus(a.id, AccountStatus{a.id, RegistrationState::ok, {}, {}});
    EXPECT_EQ(windows.menu()->statusText(), "All accounts registered");
    sip.setActiveCalls({activeCall("c9", CallState::incoming, CallDirection::incoming)});
    EXPECT_EQ(windows.menu()->statusText(), "Incoming call...");
    EXPECT_EQ(windows.menu()->callIcon(), "phone.arrow.down.left");
    windows.menu()->answer();
    EXPECT_TRUE(sip.calls.contains("answerCall"));
}

}  // namespace
