// The headset wake-up over the audio layer's virtual devices, a fake call manager and a
// hand-moved clock: when the silent stream starts, on which device, and when it ends.
#include "calls/headsetwarmup.hpp"

#include "audio/virtual.hpp"
#include "calls/testing/fakesipmanager.hpp"
#include "calls/tests/handclock.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

namespace headsetwarmup_test {

namespace virt = platform::audio::virt;
using namespace std::chrono_literals;

class HeadsetWarmupTest : public ::testing::Test {
protected:
    void SetUp() override {
        virt::reset();
        virt::DeviceSetup speakers;
        speakers.name = "Speakers";
        speakers.output_buffers = {2};
        speakersId = static_cast<int>(virt::add_device(speakers));
        virt::set_default(true, static_cast<platform::audio::ObjectId>(speakersId));
        virt::DeviceSetup headset;
        headset.name = "Headset";
        headset.output_buffers = {1};
        headset.input_buffers = {1};
        headsetId = static_cast<int>(virt::add_device(headset));
        clock = std::make_shared<testsupport::HandClock>();
        warmup = std::make_unique<HeadsetWarmup>(clock);
        warmup->observeCalls(&sip);
    }
    void TearDown() override {
        warmup.reset();
        virt::reset();
    }

    static ActiveCall call(const char* id, CallState state) {
        ActiveCall c;
        c.id = QString::fromLatin1(id);
        c.state = state;
        return c;
    }

    FakeSIPManager sip;
    std::shared_ptr<testsupport::HandClock> clock;
    std::unique_ptr<HeadsetWarmup> warmup;
    int speakersId = 0;
    int headsetId = 0;
};

TEST_F(HeadsetWarmupTest, AnIncomingCallWakesTheChosenDeviceUntil2SecondsAfterItConnects) {
    testsupport::LogCapture log;
    sip.setSelectedOutputDevice(QStringLiteral("Headset"));
    // As the adapter publishes them: the call joins the list, then becomes the incoming one;
    // answered, it is connected in the list before it stops being the incoming one.
    sip.setActiveCalls({call("c1", CallState::incoming)});
    sip.setIncomingCall(call("c1", CallState::incoming));
    ASSERT_TRUE(warmup->isAwake());
    EXPECT_EQ(warmup->device(), headsetId);
    EXPECT_EQ(virt::live_units(), 1u);
    EXPECT_TRUE(log.contains(QStringLiteral("[Audio] Waking the output device before the call's sound starts: 'Headset'")));

    sip.setActiveCalls({call("c1", CallState::connected)});
    sip.setIncomingCall(std::nullopt);
    clock->advance(1999ms);
    EXPECT_TRUE(warmup->isAwake());
    // A second call rings before the stop: the stream stays, not started twice.
    sip.setActiveCalls({call("c1", CallState::connected), call("c2", CallState::incoming)});
    sip.setIncomingCall(call("c2", CallState::incoming));
    clock->advance(5s);
    EXPECT_TRUE(warmup->isAwake());
    sip.setActiveCalls({call("c1", CallState::held), call("c2", CallState::connected)});
    sip.setIncomingCall(std::nullopt);
    clock->advance(2s);
    EXPECT_FALSE(warmup->isAwake());
    EXPECT_EQ(virt::live_units(), 0u);
    EXPECT_TRUE(log.contains(QStringLiteral("[Audio] Output device wake-up ended")));
    int wakes = 0;
    for (const auto& line : log.lines()) wakes += line.startsWith(QStringLiteral("[Audio] Waking")) ? 1 : 0;
    EXPECT_EQ(wakes, 1);
}

TEST_F(HeadsetWarmupTest, AHangUpWhileRingingStopsAtOnce) {
    sip.setActiveCalls({call("c1", CallState::dialing)});
    ASSERT_TRUE(warmup->isAwake());
    sip.setActiveCalls({call("c1", CallState::ended)});
    EXPECT_FALSE(warmup->isAwake());
    EXPECT_EQ(virt::live_units(), 0u);
}

TEST_F(HeadsetWarmupTest, WithoutAKnownDeviceTheSystemOutputIsWoken) {
    const struct {
        const char* selected;
        const char* shown;
    } rows[] = {{"", "system output"}, {"Gone Headset", "Gone Headset"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.selected);
        testsupport::LogCapture log;
        sip.setSelectedOutputDevice(QString::fromLatin1(row.selected));
        sip.setActiveCalls({call("c1", CallState::ringing)});
        ASSERT_TRUE(warmup->isAwake());
        EXPECT_EQ(warmup->device(), speakersId);
        EXPECT_TRUE(log.contains(QStringLiteral("[Audio] Waking the output device before the call's sound starts: '") +
                                 QString::fromLatin1(row.shown) + u'\''));
        sip.setActiveCalls({});
        EXPECT_FALSE(warmup->isAwake());
    }
}

TEST_F(HeadsetWarmupTest, AStreamThatFailsToStartIsTriedAgainAtTheNextChange) {
    testsupport::LogCapture log;
    sip.setSelectedOutputDevice(QStringLiteral("Headset"));
    virt::fail_call(virt::Call::Start, -5);
    sip.setActiveCalls({call("c1", CallState::dialing)});
    EXPECT_FALSE(warmup->isAwake());
    EXPECT_EQ(virt::live_units(), 0u);
    bool logged = false;
    for (const auto& line : log.lines())
        logged = logged || line.startsWith(QStringLiteral("[Audio] Could not wake the output device 'Headset': "));
    EXPECT_TRUE(logged);
    virt::fail_call(virt::Call::Start, 0);
    sip.setActiveCalls({call("c1", CallState::ringing)});
    EXPECT_TRUE(warmup->isAwake());
}

}  // namespace headsetwarmup_test
