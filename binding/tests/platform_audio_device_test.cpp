// The host's call audio device over the virtual sound card: a tone the microphone hears
// reaches the call at its pitch, the call's frames reach the speaker at theirs, received
// audio waits at most the playback bound, and a device that goes away is reported once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "audio/virtual.hpp"
#include "binding/media/platform_audio_device.hpp"
#include "tone.hpp"

namespace platform_audio_device_test {

using namespace std::chrono_literals;
namespace virt = platform::audio::virt;
using Kelvor::PlatformAudioDevice;
using Kelvor::PlatformAudioDeviceError;

// Every test starts with one virtual device that is the default in both directions. A test opens
// streams on it through open(), moves the card's clock by hand with virt::advance, and then
// compares what the card recorded with what the capture callback gathered. The streams are locals
// of the test bodies, so they are released before the members their callbacks write to.
class PlatformAudio : public ::testing::Test {
protected:
    void SetUp() override {
        virt::reset();
        virt::DeviceSetup setup;
        setup.name = "Built-in";
        setup.uid = "builtin";
        setup.input_buffers = {1};
        setup.output_buffers = {1};
        device_ = virt::add_device(setup);
        virt::set_default(false, device_);
        virt::set_default(true, device_);
    }
    void TearDown() override { virt::reset(); }

    // Capture blocks are appended end to end, so captured_ reads as one continuous signal whatever
    // the block sizes were. Failures are kept as a list rather than a flag, which lets a test tell
    // one report from two. The device object is a by-value parameter and is gone once this
    // returns, so the streams have to work without it.
    std::shared_ptr<Kelvor::CallAudioStreams> open(std::uint32_t rate, std::size_t frame,
                                                   PlatformAudioDevice device = {}) {
        return device.open(
            rate, frame,
            [this](std::span<const std::int16_t> block) {
                std::lock_guard lock(mutex_);
                captured_.insert(captured_.end(), block.begin(), block.end());
            },
            [this](const std::string& why) {
                std::lock_guard lock(mutex_);
                failures_.push_back(why);
            });
    }

    platform::audio::ObjectId device_ = 0;
    // Guards captured_ and failures_, which the callbacks append to while a test may be reading
    // them.
    std::mutex mutex_;
    std::vector<std::int16_t> captured_;
    std::vector<std::string> failures_;
};

// The two directions carry different pitches, 440 Hz from the microphone and 1000 Hz to the
// speaker, so sound that crossed over from one side to the other would fail the frequency checks.
TEST_F(PlatformAudio, ToneArrivesAtItsPitchBothWaysAtEveryCallRate) {
    struct Case {
        std::uint32_t rate;
        std::size_t frame;
    };
    // Each frame is 20 ms at its rate: 8000 * 0.02 = 160, 16000 * 0.02 = 320, 48000 * 0.02 = 960.
    for (const Case c : {Case{8000, 160}, Case{16000, 320}, Case{48000, 960}}) {
        SCOPED_TRACE(c.rate);
        captured_.clear();
        auto streams = open(c.rate, c.frame);
        ASSERT_TRUE(streams);
        virt::capture_tone(device_, 440, 8000, c.rate);
        (void)virt::take_recorded(device_);
        // Two seconds, one call frame per cycle, the far end's 1 kHz tone played as it comes.
        const std::size_t frames = 100;
        // The frame is queued before the clock moves. Advancing first would make the card ask for
        // audio that is not there yet, and the starved count below would no longer be zero. The
        // running position i * frame continues the tone across frames: at 8 kHz the third one
        // starts at sample 320.
        for (std::size_t i = 0; i < frames; ++i) {
            streams->play(binding_test::tone(1000, c.rate, c.frame, i * c.frame));
            virt::advance(static_cast<std::uint32_t>(c.frame));
        }
        const auto played = virt::take_recorded(device_);
        std::vector<std::int16_t> heard;
        {
            std::lock_guard lock(mutex_);
            heard = captured_;
        }
        // The virtual clock makes the amount exact, so equality is asked for: at 8 kHz, 100 * 160
        // = 16000 samples each way. A lost or doubled block would show here even if the pitch
        // survived.
        EXPECT_EQ(heard.size(), frames * c.frame);
        EXPECT_NEAR(binding_test::medianFrequencyOf(heard, c.rate), 440, 5);
        ASSERT_EQ(played.size(), frames * c.frame);
        EXPECT_NEAR(binding_test::medianFrequencyOf(played, c.rate), 1000, 10);
        const auto counters = Kelvor::platformAudioCounters(*streams);
        EXPECT_EQ(counters.playbackDropped, 0u);
        EXPECT_EQ(counters.playbackStarved, 0u);
        // Closing inside the loop lets the unit count be checked for this rate alone and frees the
        // device for the next one.
        streams->close();
        EXPECT_EQ(virt::live_units(), 0u);
    }
}

TEST_F(PlatformAudio, ReceivedAudioWaitsAtMostThePlaybackBound) {
    auto streams = open(8000, 160);
    ASSERT_TRUE(streams);
    // A second of frames while the sound card takes none: only the newest 200 ms stay.
    for (int i = 0; i < 50; ++i) streams->play(std::vector<std::int16_t>(160, static_cast<std::int16_t>(i + 1)));
    // With a bound of 200 ms this is 1600 samples, or ten frames. Of the 8000 samples pushed, 6400
    // must be counted as dropped. Each frame is filled with its own number from 1 to 50, so a
    // played sample names the frame it came from, and 0 is left to mean silence.
    const std::size_t bound = 8000 * PlatformAudioDevice::maxPlaybackMs / 1000;
    EXPECT_EQ(Kelvor::platformAudioCounters(*streams).playbackDropped, 50 * 160 - bound);
    (void)virt::take_recorded(device_);
    // One frame more than can be waiting: 1600 + 160 = 1760 samples. The last 160 find the store
    // empty and must come out as zeros and be counted as starved.
    virt::advance(static_cast<std::uint32_t>(bound + 160));
    const auto played = virt::take_recorded(device_);
    ASSERT_EQ(played.size(), bound + 160);
    // With ten frames kept, the first one heard is 50 - 10 + 1 = 41.
    EXPECT_EQ(played.front(), 50 - static_cast<int>(bound / 160) + 1) << "the oldest frames should have gone";
    EXPECT_EQ(played[bound - 1], 50);
    EXPECT_EQ(played[bound], 0) << "a sound card ahead of the call plays silence";
    EXPECT_EQ(Kelvor::platformAudioCounters(*streams).playbackStarved, 160u);
}

TEST_F(PlatformAudio, ADeviceThatGoesAwayIsReportedOnceAndCloseIsOnce) {
    auto streams = open(8000, 160);
    ASSERT_TRUE(streams);
    // The state is changed before the notice is sent, so whoever looks the device up on being
    // notified already finds it dead.
    virt::set_alive(device_, false);
    virt::notify(device_, platform::audio::kDeviceIsAlive);
    const auto until = std::chrono::steady_clock::now() + 3s;
    // Polls until a report arrives or three seconds pass. The lock is released before each sleep,
    // since holding it would keep the failure callback from storing its report. A timeout also
    // leaves the loop, and the size check below then fails.
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!failures_.empty() || std::chrono::steady_clock::now() > until) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);  // let a second notice arrive, if one would
    {
        std::lock_guard lock(mutex_);
        ASSERT_EQ(failures_.size(), 1u);
        EXPECT_EQ(failures_[0], "the audio device went away during the call");
    }
    streams->close();
    // The second call must be harmless and must not disturb the unit count.
    streams->close();
    EXPECT_EQ(virt::live_units(), 0u);
    streams->play(std::vector<std::int16_t>(160, 1));  // after close: nothing
    EXPECT_EQ(Kelvor::platformAudioCounters(*streams).playbackDropped, 0u);
}

// The user's choice of microphone and speaker is where the call's sound goes, each side on
// its own; a chosen device that has gone leaves that side on the default.
TEST_F(PlatformAudio, TheChosenDevicesCarryTheCallAndAGoneOneFallsBackToTheDefault) {
    virt::DeviceSetup setup;
    setup.name = "USB headset";
    setup.uid = "headset";
    setup.input_buffers = {1};
    setup.output_buffers = {1};
    const auto headset = virt::add_device(setup);
    // An id meant to match no device, standing for a choice that was stored before the device was
    // unplugged.
    const std::uint32_t gone = headset + 1000;
    // input and output are the ids asked for, where 0 leaves that side on the default. hears and
    // plays are the devices expected to carry the sound.
    struct Case {
        const char* name;
        std::uint32_t input, output;
        platform::audio::ObjectId hears, plays;
    };
    const Case cases[] = {
        {"both on the headset", headset, headset, headset, headset},
        {"headset microphone, built-in speaker", headset, 0, headset, device_},
        {"built-in microphone, headset speaker", 0, headset, device_, headset},
        {"a gone microphone stays on the default", gone, headset, device_, headset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex_);
            captured_.clear();
        }
        // Each microphone gets its own pitch, 440 Hz on the built-in device and 700 Hz on the
        // headset, so the pitch that reaches the call tells which one was used.
        virt::capture_tone(device_, 440, 8000, 8000);
        virt::capture_tone(headset, 700, 8000, 8000);
        (void)virt::take_recorded(device_);
        (void)virt::take_recorded(headset);
        // Both recordings were emptied just above. Samples left from the previous case would
        // otherwise spoil the exact length and the check that the other device stayed quiet.
        auto streams = open(8000, 160, PlatformAudioDevice(c.input, c.output));
        ASSERT_TRUE(streams);
        for (std::size_t i = 0; i < 50; ++i) {
            streams->play(binding_test::tone(1000, 8000, 160, i * 160));
            virt::advance(160);
        }
        const platform::audio::ObjectId speaker = c.plays;
        const platform::audio::ObjectId quiet = speaker == headset ? device_ : headset;
        const auto played = virt::take_recorded(speaker);
        ASSERT_EQ(played.size(), 50u * 160);
        EXPECT_NEAR(binding_test::medianFrequencyOf(played, 8000), 1000, 10);
        EXPECT_TRUE(virt::take_recorded(quiet).empty()) << "the other device played too";
        std::vector<std::int16_t> heard;
        {
            std::lock_guard lock(mutex_);
            heard = captured_;
        }
        ASSERT_FALSE(heard.empty());
        // The tolerance of 5 Hz is far below the 260 Hz between the two tones, so the wrong
        // microphone cannot pass.
        EXPECT_NEAR(binding_test::medianFrequencyOf(heard, 8000), c.hears == headset ? 700 : 440, 5);
        streams->close();
        EXPECT_EQ(virt::live_units(), 0u);
    }
}

TEST_F(PlatformAudio, OpenFailuresSayWhyAndLeaveNothingOpen) {
    struct Case {
        const char* name;
        // Breaks one thing on an otherwise working card, so the kind of the error can be traced to
        // that one cause.
        std::function<void()> arrange;
        PlatformAudioDeviceError::Kind kind;
    };
    const std::vector<Case> cases{
        {"no unit with a microphone", [] { virt::set_components(false, true); }, PlatformAudioDeviceError::Kind::noInput},
        {"a rate the card will not run", [] { virt::set_granted_rate(44100.0); }, PlatformAudioDeviceError::Kind::format},
        {"the card will not start", [] { virt::fail_call(virt::Call::Start, -5); }, PlatformAudioDeviceError::Kind::platform},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Run again for each case because the faults set by arrange would otherwise carry over
        // into the next one. It has to come before arrange, as its reset would undo the fault.
        SetUp();
        c.arrange();
        // Only the expected error type is caught. Another exception escapes and fails the test,
        // and an open that succeeds is reported by ADD_FAILURE.
        try {
            (void)open(8000, 160);
            ADD_FAILURE() << "opened";
        } catch (const PlatformAudioDeviceError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
        // A failed open must also give back what it had already created, for instance when the
        // card refuses at the start step.
        EXPECT_EQ(virt::live_units(), 0u);
    }
    EXPECT_FALSE(PlatformAudioDevice::systemEchoCanceller());
}

}  // namespace platform_audio_device_test
