// The History tab after real calls through the Kelvor adapter, SIPp on the far end with no
// server between them: a call to 201 answered and recorded (its row carries the waveform
// mark), and a call from 204 that SIPp cancels while it rings (a missed row).
// The engine's own headers first: Qt's keyword macros would bend them.
#include "sipp_process.hpp"
#include "testing/interop.hpp"

#include "audio/virtual.hpp"
#include "binding/media/call_audio.hpp"
#include "binding/stack/stack.hpp"
#include "main-window/accountpill.hpp"
#include "main-window/mainviewmodel.hpp"
#include "support.hpp"

#include <QCoreApplication>
#include <QQuickItem>

#include <thread>

namespace historyinteroptest {

using namespace std::chrono_literals;
using kelvor::interop::SippProcess;
using mwtest::within;
using talvane::uitest::OffscreenView;
namespace virt = platform::audio::virt;

// Fixture that joins the real engine to a virtual sound card whose clock moves only when the test
// advances it. Calls run first and fill the stored history; the window is then built on that
// history and its item tree is searched for what it shows.
class HistorySipp : public mwtest::MainWindowTest {
protected:
    void SetUp() override {
        if (!SippProcess::installed()) GTEST_SKIP() << SippProcess::kPath << " is not installed";
        MainWindowTest::SetUp();
        // Clears devices left from earlier use of the virtual audio layer, so the headset added
        // below is the one the engine finds.
        virt::reset();
        virt::DeviceSetup setup;
        setup.name = "Virtual headset";
        setup.uid = "headset";
        setup.input_buffers = {1};
        setup.output_buffers = {1};
        card_ = virt::add_device(setup);
        // The one card becomes the default for both directions, so a call's microphone and speaker
        // share the clock that runCard drives.
        virt::set_default(false, card_);
        virt::set_default(true, card_);
        ASSERT_EQ(manager_.start(settings_.get(), {.neighbours = true}), "");
    }
    void TearDown() override {
        view_.reset();
        pill_.reset();
        model_.reset();
        // The engine stops before the audio layer is reset, so the card does not vanish beneath a
        // call that still uses it.
        manager_.stop();
        virt::reset();
    }
    // Returns a copy of the call as the manager lists it now, or nothing once it has left the
    // list. The value makeCall returned does not follow later state changes.
    std::optional<ActiveCall> published(const QString& id) {
        for (const auto& c : manager_->activeCalls())
            if (c.id == id) return c;
        return std::nullopt;
    }
    // The card's clock for `span` in 20 ms steps, with the main thread's events kept moving.
    static void runCard(std::uint32_t rate, std::chrono::milliseconds span) {
        const auto start = std::chrono::steady_clock::now();
        // A span of 2200 ms gives 110 steps. At a rate of 48000 each step advances 960 frames,
        // 105600 in all, which is 2.2 s of sound.
        for (auto next = start; next < start + span; next += 20ms) {
            // Sleeping until a fixed time, not for a fixed length, keeps the time spent on events
            // from adding up over the steps.
            std::this_thread::sleep_until(next);
            virt::advance(rate / 50);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
    }
    // Collects the text of each visible item with this object name, parents before children and
    // siblings in childItems order. The test relies on that order to tell the rows apart.
    QStringList texts(const QString& objectName) {
        QStringList out;
        // A lambda cannot name itself, so it takes itself as its first argument in order to
        // recurse.
        const auto visit = [&](auto&& self, QQuickItem* i) -> void {
            if (i->objectName() == objectName && i->isVisible()) out.push_back(i->property("text").toString());
            for (QQuickItem* c : i->childItems()) self(self, c);
        };
        visit(visit, view_->root());
        return out;
    }
    int visibleCount(const QString& objectName) {
        int n = 0;
        const auto visit = [&](auto&& self, QQuickItem* i) -> void {
            if (i->objectName() == objectName && i->isVisible()) ++n;
            for (QQuickItem* c : i->childItems()) self(self, c);
        };
        visit(visit, view_->root());
        return n;
    }

    platform::audio::ObjectId card_ = 0;
    talvane::interop::Engine manager_{within};
    std::unique_ptr<MainViewModel> model_;
    std::unique_ptr<AccountPillModel> pill_;
    std::unique_ptr<OffscreenView> view_;
};

TEST_F(HistorySipp, AnAnsweredRecordedCallAndACancelledOneFillTheHistory) {
    const auto port = kelvor::interop::free_udp_port();
    ASSERT_TRUE(port);
    std::string error;
    // Registrar and callee in one: rings 3 s, answers with PCMU, takes the BYE.
    auto callee = SippProcess::start({"-sf", std::string(SIPP_SCENARIOS) + "/ringing_callee.xml", "-i", "127.0.0.1",
                                      "-p", std::to_string(*port), "-nostdin", "-timeout", "60s"},
                                     error);
    ASSERT_TRUE(callee) << error;
    SIPAccount a = account(QStringLiteral("300"), QStringLiteral("300"), true);
    a.port = *port;
    a.password = SecretText::fromUtf8("pw300");
    settings_->addAccount(a);
    ASSERT_TRUE(manager_->registerAccount(a).has_value());
    // A successful registerAccount does not yet mean the registrar has answered, so the test waits
    // for the ok state before it dials.
    ASSERT_TRUE(within(10000, [&] {
        const auto all = manager_->accountStatuses();
        const auto it = all.find(a.id);
        return it != all.end() && it->state == RegistrationState::ok;
    })) << callee->report();

    // Answered and recorded.
    const auto call = manager_->makeCall(QStringLiteral("201"));
    ASSERT_TRUE(call.has_value()) << call.error().errorDescription().toStdString();
    ASSERT_TRUE(within(10000, [&] { return published(call->id) && published(call->id)->state == CallState::connected; }))
        << callee->report();
    // The audio may be missing or not yet running when the call turns connected, and the sample
    // rate is read from it next.
    ASSERT_TRUE(within(3000, [&] {
        auto audio = manager_->callAudio(call->id);
        return audio && audio->state() == Kelvor::CallAudioState::running;
    })) << "the connected call got no sound card";
    // The rate comes from the running call, so the tone and the card's clock agree with what the
    // engine opened.
    const std::uint32_t rate = manager_->callAudio(call->id)->sampleRate();
    virt::capture_tone(card_, 1000, 8000, rate);
    ASSERT_TRUE(manager_->startRecording(call->id).has_value());
    // The extra 200 ms keeps the call above the 2 whole seconds that the duration check below asks
    // for.
    runCard(rate, 2200ms);
    ASSERT_TRUE(manager_->stopRecording(call->id).has_value());
    // The call is looked up again so that hangup gets its present state, not the one from when it
    // was dialled.
    ASSERT_TRUE(manager_->hangup(published(call->id)).has_value());
    ASSERT_TRUE(within(10000, [&] { return settings_->callHistory().size() == 1; }));
    EXPECT_GE(settings_->callHistory().first().duration, 2);
    EXPECT_FALSE(settings_->callHistory().first().recordingPaths.isEmpty());

    // A caller from the PBX's address that cancels while the phone rings.
    const std::string stack = manager_->installedStacks().begin()->second->bindAddress();
    const auto callerPort = kelvor::interop::free_udp_port();
    ASSERT_TRUE(callerPort);
    // With -m 1 SIPp exits after one call, and -timeout_error turns a timeout into a failure, so
    // exit status 0 means the scenario ran to its end.
    auto caller = SippProcess::start({"-sf", std::string(TEST_DATA_DIR) + "/cancelling_caller.xml", "-i", "127.0.0.1",
                                      "-p", std::to_string(*callerPort), "-m", "1", "-nostdin", "-timeout", "20s",
                                      "-timeout_error", stack},
                                     error);
    ASSERT_TRUE(caller) << error;
    bool rang = false;
    // The flag latches: the cancel clears the incoming call again, so a look after SIPp has exited
    // would find nothing.
    QObject::connect(manager_.get(), &SIPManager::incomingCallChanged, [&] { rang = rang || manager_->incomingCall(); });
    std::optional<int> status;
    // The poll stores the exit status as it tests it. It stays empty while SIPp runs, and an empty
    // status also fails the comparison with 0.
    EXPECT_TRUE(within(20000, [&] { return (status = caller->poll_exit()).has_value(); })) << caller->report();
    EXPECT_EQ(status, 0) << caller->report();
    EXPECT_TRUE(rang);
    // SIPp's exit does not show that the phone has filed the call, so the second entry is waited
    // for separately.
    ASSERT_TRUE(within(10000, [&] { return settings_->callHistory().size() == 2; }));

    // The window is built only now, so both rows come from history that was already stored.
    model_ = std::make_unique<MainViewModel>(manager_.get(), settings_.get());
    pill_ = std::make_unique<AccountPillModel>(manager_.get(), settings_.get());
    view_ = std::make_unique<OffscreenView>(QSize(600, 640));
    ASSERT_TRUE(view_->load("import Talvane.MainWindow\nMainView {}",
                            {{"viewModel", QVariant::fromValue(model_.get())},
                             {"pillModel", QVariant::fromValue(pill_.get())}}))
        << view_->errors().toStdString();
    talvane::uitest::settle(100);
    const QStringList durations = texts("historyDuration");
    ASSERT_EQ(durations.size(), 2) << durations.join(" | ").toStdString();
    // The newest call comes first: the cancelled one is row 0 and the answered one row 1.
    EXPECT_EQ(durations[0], "missed");
    // Matches any length under ten seconds, such as 0:02, since the exact figure varies with the
    // run.
    EXPECT_TRUE(durations[1].startsWith("0:0")) << durations[1].toStdString();
    // Only the answered call was recorded, so a second mark would mean the missed row shows one
    // too.
    EXPECT_EQ(visibleCount("recordedMark"), 1);
    EXPECT_FALSE(view_->save("main-window", "history-after-real-calls").isEmpty());
    callee->kill_now();
}

}  // namespace historyinteroptest
