// A newcomer's first call, through the running application's own windows under Xvfb, with a
// private home, session bus and Secret Service (with-keyring.sh) and the peers fixture's
// Kamailio (127.0.0.1:25060) and baresip answerer (extension 201 is bob): alice is added in
// the settings window and registers; 201 and Return in the main window call bob, who answers;
// the call's pop-up shows the duration running, its End button hangs up and the history
// shows the call (mute in the pop-up silences what bob hears, until unmuted); then dave (a
// baresip caller) calls and hears alice's phone ring, its 180 leaving within 50 ms of his
// INVITE's arrival, before anyone clicks; a click on Answer takes the call and the pop-up's
// "#" reaches him;
// his next call's pop-up, closed by the application, leaves the call up, and closed by the
// user hangs it up; with Do Not Disturb switched on in the account pill, his next call is
// turned away busy.
// On a machine without a sound card (CI) the application's virtual card carries the sound:
// bob's tone reaches it and the tone it hears reaches bob's recording.
// The test never skips: without the peers it fails, as a user would.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "baresip_caller.hpp"
#include "baresip_recordings.hpp"
#include "peer_driver.hpp"
#include "testing/interop.hpp"

#include "audio/audio.hpp"
#include "audio/virtual.hpp"
#include "binding/media/call_audio.hpp"
#include "binding/stack/stack.hpp"
#include "binding/tests/loopback_tap.hpp"
#include "binding/tests/tone.hpp"
#include "calls/kelvormanager.hpp"

#include "calls/sipmanager.hpp"
#include "e2e/driver.hpp"
#include "e2e/flows.hpp"
#include "popups/popupcontroller.hpp"
#include "shell/application.hpp"
#include "shell/shellwindows.hpp"
#include "shell/singleinstance.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <cstdlib>
#include <string>

namespace first_call_e2e_test {

using namespace std::chrono_literals;
using namespace talvane::e2e;
using talvane::interop::peersRun;
using talvane::interop::userLocations;

bool callIn(const SIPManager& sip, CallState state) {
    const auto call = sip.currentCall();
    return call && call->state == state;
}

QString textOf(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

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

    // bob records each call he answers in a file named by the second it started: what he
    // already has, and a second no recording of his can share.
    const auto recordings = std::filesystem::path(peersRun()) / "baresip" / "rec-answerer";
    const auto recordedBefore = kelvor::interop::decoded_in(recordings);
    QTest::qWait(1100);

    // 201 and Return in the main window's dial field: bob answers.
    QQuickItem* dial = findIn(mainWindow(), QStringLiteral("dialField"));
    ASSERT_TRUE(dial);
    typeInto(*dial, QStringLiteral("201"));
    press(mainWindow(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return callIn(app->callControl(), CallState::connected); }, 20000))
        << "no connected call to 201; current error: " << app->callControl().currentError().value_or(QString()).toStdString();
    const QString callId = app->callControl().currentCall()->id;

    // The call's pop-up: connected, its duration running.
    QQuickItem* state = waitForItem(QStringLiteral("stateText"), 5000);
    ASSERT_TRUE(state) << "the call got no pop-up";
    QQuickWindow* popup = state->window();
    const QRegularExpression duration(QStringLiteral("^\\d+:\\d\\d(:\\d\\d)?$"));
    QString first;
    ASSERT_TRUE(waitFor([&] { return duration.match(first = textOf(state)).hasMatch(); }, 5000)) << first.toStdString();
    EXPECT_TRUE(waitFor([&] { return textOf(state) != first && duration.match(textOf(state)).hasMatch(); }, 3000))
        << "the duration stayed at " << first.toStdString();
    screenshot(*popup, QStringLiteral("popup-connected"));

    // Sound both ways, where the application runs on its virtual card: it hears a 1 kHz tone
    // that bob records, and plays bob's 440 Hz tone.
    const platform::audio::ObjectId card = virtualCard();
    EXPECT_TRUE(card || platform::audio::driver_kind() == platform::audio::DriverKind::Alsa)
        << "the virtual driver runs without a card";
    if (card) {
        auto* kelvor = dynamic_cast<KelvorManager*>(&app->callControl());
        ASSERT_TRUE(kelvor);
        ASSERT_TRUE(waitFor([&] { return kelvor->callAudio(callId) != nullptr; }, 3000)) << "the call got no sound card";
        const std::uint32_t rate = kelvor->callAudio(callId)->sampleRate();
        platform::audio::virt::capture_tone(card, 1000, 8000, rate);
        (void)platform::audio::virt::take_recorded(card);
        QTest::qWait(4000);
        const std::vector<std::int16_t> played = platform::audio::virt::take_recorded(card);
        ASSERT_GE(played.size(), 2u * rate);
        EXPECT_NEAR(binding_test::medianFrequencyOf(std::span(played).last(2 * rate), rate), 440.0, 5.0);
    }

    // Mute in the pop-up silences what bob hears, and unmuting brings the tone back: three
    // seconds muted, then two unmuted before the end (bob's recording is read below).
    QQuickItem* mute = findIn(*popup, QStringLiteral("muteButton"));
    ASSERT_TRUE(mute);
    click(*mute);
    EXPECT_TRUE(waitFor([&] { return app->callControl().isMuted(); }, 2000));
    QTest::qWait(3000);
    click(*mute);
    EXPECT_TRUE(waitFor([&] { return !app->callControl().isMuted(); }, 2000));
    QTest::qWait(2000);

    // End in the pop-up: the call ends, the pop-up says it is closing, bob's side is gone.
    QQuickItem* end = findIn(*popup, QStringLiteral("endButton"));
    ASSERT_TRUE(end);
    click(*end);
    ASSERT_TRUE(waitFor([&] { return app->callControl().activeCalls().isEmpty() || !callIn(app->callControl(), CallState::connected); }, 5000));
    QQuickItem* countdown = nullptr;
    EXPECT_TRUE(waitFor([&] { return (countdown = findIn(*popup, QStringLiteral("countdown"))) && textOf(countdown).startsWith(QLatin1String("Closing in")); }, 5000))
        << textOf(countdown).toStdString();
    screenshot(*popup, QStringLiteral("popup-ended"));

    if (card) {
        std::optional<std::filesystem::path> recorded;
        waitFor([&] {
            for (const auto& f : kelvor::interop::decoded_in(recordings))
                if (!recordedBefore.contains(f)) recorded = f;
            return recorded.has_value();
        }, 5000);
        ASSERT_TRUE(recorded) << "bob recorded nothing in " << recordings;
        std::optional<kelvor::interop::Wav> wav;
        waitFor([&] { return (wav = kelvor::interop::read_wav(*recorded)) && wav->rate > 0 && wav->mono.size() >= 3 * wav->rate; }, 3000);
        ASSERT_TRUE(wav && wav->rate > 0 && wav->mono.size() >= 3 * wav->rate) << *recorded;
        ASSERT_GE(wav->mono.size(), 6 * wav->rate) << *recorded;
        // The muted stretch is found in the recording itself (the last run of quiet 100 ms
        // windows longer than a second and a half; the silence before the tone began comes
        // earlier), not at fixed times before its end: on a busy machine a click and the
        // hang-up take effect a moment late, which moves every stretch by as much.
        const std::size_t window = wav->rate / 10;
        const auto rms = [](std::span<const std::int16_t> samples) {
            double sum = 0;
            for (std::int16_t v : samples) sum += double(v) * v;
            return samples.empty() ? 0.0 : std::sqrt(sum / double(samples.size()));
        };
        const std::size_t windows = wav->mono.size() / window;
        std::size_t quietFrom = 0, quietLength = 0;
        for (std::size_t w = 0, run = 0; w < windows; ++w) {
            run = rms(std::span(wav->mono).subspan(w * window, window)) < 200.0 ? run + 1 : 0;
            if (run >= 15) quietFrom = w + 1 - run, quietLength = run;
        }
        EXPECT_GE(quietLength, 20u) << "bob heard us while muted (three seconds), or heard nothing " << *recorded;
        // A second of the tone on each side of it, a few windows away from its edges.
        const auto windowsFrom = [&](std::ptrdiff_t first, std::size_t count) -> std::span<const std::int16_t> {
            if (first < 0 || static_cast<std::size_t>(first) + count > windows) return {};
            return std::span(wav->mono).subspan(static_cast<std::size_t>(first) * window, count * window);
        };
        const auto before = windowsFrom(static_cast<std::ptrdiff_t>(quietFrom) - 12, 10);
        const auto after = windowsFrom(static_cast<std::ptrdiff_t>(quietFrom + quietLength) + 2, 10);
        // Its pitch by the peak of its spectrum: frames that came late to bob's side under load
        // cut the tone into pieces without moving its peak.
        ASSERT_FALSE(before.empty() || after.empty()) << "no second of sound on each side of the muted stretch";
        EXPECT_NEAR(binding_test::peakFrequencyOf(before, wav->rate, 300, 1500), 1000.0, 5.0) << "before mute " << *recorded;
        EXPECT_NEAR(binding_test::peakFrequencyOf(after, wav->rate, 300, 1500), 1000.0, 5.0) << "after unmute " << *recorded;
    }

    // The history tab shows the call.
    QQuickItem* historyTab = findIn(mainWindow(), QStringLiteral("tab_History"));
    ASSERT_TRUE(historyTab);
    click(*historyTab);
    QQuickItem* row = nullptr;
    EXPECT_TRUE(waitFor([&] { return (row = findIn(mainWindow(), QStringLiteral("historyName"))) != nullptr; }, 5000))
        << "the history shows no call";
    screenshot(mainWindow(), QStringLiteral("main-window-history"));

    // Dave calls alice: he hears her phone ring before anyone here acts, as a tap on her
    // stack's port sees it (its 180 within 50 ms of his INVITE) and as he says himself; the
    // pop-up rings, and a click on Answer takes the call.
    std::string error;
    auto* kelvor = dynamic_cast<KelvorManager*>(&app->callControl());
    ASSERT_TRUE(kelvor && !kelvor->installedStacks().empty());
    const std::string stackAt = kelvor->installedStacks().begin()->second->bindAddress();
    const auto stackPort = static_cast<std::uint16_t>(std::stoul(stackAt.substr(stackAt.rfind(':') + 1)));
    // A packet socket needs the tests' own network namespace (scripts/test); without one the
    // caller's own word for the ringing is all there is.
    const auto tap = binding_test::LoopbackTap::open(stackPort, error);
    if (!tap) RecordProperty("tap", error);
    auto dave = kelvor::ua::interop_host::BaresipCaller::start(std::string(KELVOR_PEERS_DIR) + "/baresip-caller", peersRun(), error);
    ASSERT_TRUE(dave) << error;
    ASSERT_TRUE(dave->command("dial", "sip:alice@127.0.0.1:25060", 5s)) << dave->log_tail();
    ASSERT_TRUE(waitFor([&] { return app->callControl().incomingCall().has_value(); }, 10000)) << dave->log_tail();
    EXPECT_TRUE(waitFor([&] {
        dave->poll(10ms);
        return dave->saw("CALL_RINGING");
    }, 3000)) << "dave hears no ringing while nobody has answered: " << dave->log_tail();
    if (tap) {
        const auto kindIs = [&](const char* kind, bool sent) {
            return [=](const binding_test::LoopbackTap::Datagram& d) {
                return (d.fromPort == stackPort) == sent && binding_test::sipKind(d.firstLine()) == kind;
            };
        };
        const auto invite = tap->await(kindIs("INVITE", false), 1s);
        const auto ringing = tap->await(kindIs("180", true), 1s);
        ASSERT_TRUE(invite && ringing) << binding_test::LoopbackTap::describe(tap->datagrams());
        EXPECT_LT(ringing->at - invite->at, 50ms) << binding_test::LoopbackTap::describe(tap->datagrams());
    }
    QQuickItem* answer = waitForItem(QStringLiteral("answerButton"), 5000);
    ASSERT_TRUE(answer) << "the ringing call's pop-up has no Answer button";
    screenshot(*answer->window(), QStringLiteral("popup-incoming"));
    click(*answer);
    EXPECT_TRUE(waitFor([&] {
        dave->poll(10ms);
        return dave->saw("CALL_ESTABLISHED");
    }, 10000)) << dave->log_tail();
    EXPECT_TRUE(waitFor([&] { return callIn(app->callControl(), CallState::connected); }, 5000));
    // The pop-up's keypad: "#" reaches dave as a telephone event.
    QQuickItem* pad = findIn(*answer->window(), QStringLiteral("dtmfButton"));
    ASSERT_TRUE(pad);
    click(*pad);
    QQuickItem* hash = waitForItem(QStringLiteral("key_#"), 3000);
    ASSERT_TRUE(hash) << "the keypad did not open";
    screenshot(*answer->window(), QStringLiteral("popup-keypad"));
    click(*hash);
    const auto heardHash = [&] {
        for (const auto& m : dave->messages())
            if (m.find("CALL_DTMF_START") != std::string::npos && m.find('#') != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(waitFor([&] {
        dave->poll(10ms);
        return heardHash();
    }, 5000)) << dave->log_tail();
    QQuickItem* endIncoming = findIn(*answer->window(), QStringLiteral("endButton"));
    ASSERT_TRUE(endIncoming);
    click(*endIncoming);
    EXPECT_TRUE(waitFor([&] {
        dave->poll(10ms);
        return dave->saw("CALL_CLOSED");
    }, 10000)) << dave->log_tail();

    // Dave calls again and is answered. A pop-up the application closes itself leaves the
    // call up; the user's close of the call's window (the desktop's close) hangs it up.
    dave->forget_events();
    ASSERT_TRUE(dave->command("dial", "sip:alice@127.0.0.1:25060", 5s)) << dave->log_tail();
    ASSERT_TRUE(waitFor([&] { return app->callControl().incomingCall().has_value(); }, 10000)) << dave->log_tail();
    const QString again = app->callControl().incomingCall()->id;
    ASSERT_TRUE(waitFor([&] { return app->popups().window(again) != nullptr; }, 5000)) << "the second call got no pop-up";
    ASSERT_TRUE(app->callControl().answerCall().has_value());
    ASSERT_TRUE(waitFor([&] {
        dave->poll(10ms);
        return dave->saw("CALL_ESTABLISHED");
    }, 10000)) << dave->log_tail();
    app->popups().closePopup(again, true);
    EXPECT_EQ(app->popups().window(again), nullptr);
    EXPECT_FALSE(waitFor([&] {
        dave->poll(10ms);
        return dave->saw("CALL_CLOSED");
    }, 1500)) << "the application's own close of the pop-up hung up: " << dave->log_tail();
    ASSERT_TRUE(callIn(app->callControl(), CallState::connected));
    app->popups().showCallPopup(*app->callControl().currentCall());
    QQuickWindow* reopened = app->popups().window(again);
    ASSERT_TRUE(reopened) << "the pop-up did not open again";
    ASSERT_TRUE(waitFor([&] { return reopened->isExposed(); }, 5000));
    reopened->close();
    EXPECT_TRUE(waitFor([&] {
        dave->poll(10ms);
        return dave->saw("CALL_CLOSED");
    }, 10000)) << "the user's close did not hang up: " << dave->log_tail();
    EXPECT_TRUE(waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000));

    // Do Not Disturb from the account pill: dave's next call is turned away busy.
    QQuickItem* dnd = findIn(mainWindow(), QStringLiteral("dndButton"));
    ASSERT_TRUE(dnd);
    click(*dnd);
    EXPECT_TRUE(waitFor([&] { return textOf(findIn(mainWindow(), QStringLiteral("dndState"))) == QLatin1String("ON"); }, 3000))
        << textOf(findIn(mainWindow(), QStringLiteral("dndState"))).toStdString();
    dave->forget_events();
    ASSERT_TRUE(dave->command("dial", "sip:alice@127.0.0.1:25060", 5s)) << dave->log_tail();
    const auto busy = [&] {
        for (const auto& m : dave->messages())
            if (m.find("\"CALL_CLOSED\"") != std::string::npos && m.find("\"param\":\"486 ") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(waitFor([&] {
        dave->poll(10ms);
        return busy();
    }, 10000)) << dave->log_tail();
    EXPECT_FALSE(app->callControl().incomingCall().has_value()) << "the call rang through Do Not Disturb";
    click(*dnd);  // as the newcomer found it
}

}  // namespace first_call_e2e_test

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    Application::nameProcess();
    talvane::e2e::watchQmlWarnings();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
