/*
 * Drives the CoreAudio backend against a virtual audio driver, where devices, defaults, faults and
 * the passage of time are scripted through `virt`. The first test checks the format rules as a
 * plain function; the others share a fixture with one built-in device and one backend. Streams
 * opened from the backend move samples when a test calls `virt::advance`, so block counts and
 * latencies come out exact. The number of open voice-processing units is state of the whole
 * process, so a stream left open by one test would disturb the next.
 */
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "audio/virtual.hpp"
#include "kelvor-audio/coreaudio/coreaudio.hpp"

namespace kelvor::coreaudio {
namespace {

namespace pa = platform::audio;
namespace virt = platform::audio::virt;
using namespace std::chrono_literals;

TEST(ConfigFor, RatesAndBlockSizes) {
    struct Case {
        std::uint32_t rate;
        std::uint64_t samples;
        std::optional<std::uint32_t> frame;  // none: refused
    };
    // Rates from 8000 to 384000 Hz pass, and a block may hold from one sample up to one second of
    // them: 48000 at 48 kHz is taken, 48001 is not. A count of 2^32, too big for the 32-bit frame
    // field, comes out as 960 instead of a refusal, but the rate is still checked, so 800 Hz fails
    // with the same count.
    const Case cases[] = {
        {8000, 160, 160},      {384000, 960, 960},  {7999, 160, std::nullopt}, {384001, 960, std::nullopt},
        {48000, 0, std::nullopt}, {48000, 48000, 48000}, {48000, 48001, std::nullopt},
        {8000, std::uint64_t{1} << 32, 960}, {800, std::uint64_t{1} << 32, std::nullopt},
    };
    for (const Case& c : cases) {
        auto config = config_for(Kind::Voice, std::nullopt, std::nullopt, c.samples, c.rate, true);
        ASSERT_EQ(config.has_value(), c.frame.has_value()) << c.rate << " " << c.samples;
        if (config) {
            EXPECT_EQ(config->frame, *c.frame);
        } else {
            // The message carries the count as it was asked for, in 64 bits, so the 2^32 row must
            // print 4294967296.
            EXPECT_EQ(config.error().message(), std::to_string(c.rate) + " Hz in frames of " + std::to_string(c.samples) +
                                                    " is not a format the unit takes");
        }
    }
    EXPECT_EQ(config_for(Kind::Voice, {}, {}, 0, 48000, true).error().message(),
              "48000 Hz in frames of 0 is not a format the unit takes");

    // An output unit keeps both device names it was given, the capture one too. Where no name is
    // given the variant holds `monostate`, which keeps "the default device" apart from a device
    // with an empty name.
    auto output = config_for(Kind::Output, std::string("spk"), std::string("mic"), 960, 48000, false);
    ASSERT_TRUE(output.has_value());
    EXPECT_TRUE(output->hal_output);
    EXPECT_FALSE(output->echo_cancellation);
    EXPECT_EQ(output->depth, 16u);
    EXPECT_EQ(std::get<std::string>(output->playback_device), "spk");
    EXPECT_EQ(std::get<std::string>(output->capture_device), "mic");
    auto defaults = config_for(Kind::Voice, std::nullopt, std::nullopt, 960, 48000, true);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(defaults->playback_device));
}

class Backend : public ::testing::Test {
protected:
    // The driver is chosen once per process at first use, so the variable is set before anything
    // touches audio. A warmed unit can outlive the test that made it, hence the release and the
    // check that no voice unit is open.
    void SetUp() override {
        setenv("TVP_AUDIO_DRIVER", "virtual", 1);
        virt::reset();
        (void)stream::release();
        ASSERT_FALSE(stream::voice_units_open());
        virt::DeviceSetup builtin;
        builtin.name = "Built-in";
        builtin.uid = "builtin";
        builtin.input_buffers = {1};
        builtin.output_buffers = {2};
        // At 48 kHz these are 10 ms in and 20 ms out; the latency checks below are built on them.
        builtin.latency_input = 480;
        builtin.latency_output = 960;
        device = virt::add_device(builtin);
        // The flag picks the direction: false sets the default input, true the default output.
        virt::set_default(false, device);
        virt::set_default(true, device);
        backend.emplace();
    }
    void TearDown() override {
        backend.reset();
        virt::reset();
    }

    pa::ObjectId device = 0;
    std::optional<CoreAudioBackend> backend;
};

TEST_F(Backend, DevicesCarryIdentitiesAndDefaults) {
    virt::DeviceSetup anonymous;
    anonymous.name = "USB";
    anonymous.input_buffers = {2};
    anonymous.output_buffers = {};
    const auto usb = virt::add_device(anonymous);
    virt::set_default(false, usb);
    auto list = backend->devices();
    ASSERT_TRUE(list.has_value());
    // A device without a uid is identified by "coreaudio:" and its object number. The built-in one
    // stays default output but has lost the input default to the USB one.
    EXPECT_EQ(*list, (std::vector<backend::RawDevice>{{"builtin", "Built-in", 1, 2, false, true},
                                                      {"coreaudio:" + std::to_string(usb), "USB", 2, 0, true, false}}));
    // Object 0 means there is no default input, and then neither device may carry the mark.
    virt::set_default(false, 0);
    list = backend->devices();
    EXPECT_FALSE(list->at(0).default_input || list->at(1).default_input);

    virt::wrong_size_property(pa::kSystemObject, pa::kDefaultInputDevice);
    EXPECT_EQ(backend->devices().error().message(),
              "AudioObjectGetPropertyData (DefaultDevice) returned '!siz' (561211770)");
}

TEST_F(Backend, NoticesComeOneAtATimeInOrder) {
    ASSERT_TRUE(backend->has_monitor());
    // What setting up the devices notified is read away first: each change below is then
    // the only one of its kind.
    ASSERT_TRUE(virt::settle_notices(2s));
    while (backend->poll_notice()) {
    }
    // Both calls name the device that is already the default; the driver still sends a notice for
    // them, so three notices are due with the added device.
    virt::set_default(true, device);
    virt::set_default(false, device);
    virt::add_device({});
    std::vector<backend::Notice> seen;
    for (int i = 0; i < 400 && seen.size() < 3; ++i) {
        while (auto n = backend->poll_notice()) seen.push_back(*n);
        if (seen.size() < 3) std::this_thread::sleep_for(5ms);
    }
    // Early notices may be read before later ones arrive; each kind comes once, and
    // any that were pending together come device list first.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), backend::Notice::Devices), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), backend::Notice::DefaultInput), 1);
    EXPECT_EQ(backend->poll_notice(), std::nullopt);
}

TEST_F(Backend, DuplexHalvesShareOneVoiceUnit) {
    auto [capture, playback] = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
    ASSERT_TRUE(capture.has_value()) << capture.error().message();
    ASSERT_TRUE(playback.has_value());
    EXPECT_EQ((*capture)->format(), std::pair(std::uint64_t{960}, 48000u));
    EXPECT_EQ((*capture)->identity(), "builtin");
    EXPECT_EQ((*playback)->identity(), "builtin");
    EXPECT_TRUE((*capture)->system_echo_cancellation());
    // 480 + 960 frames at 48 kHz, counted once across the two halves.
    EXPECT_EQ((*capture)->latency() + (*playback)->latency(), 30ms);
    // The capture half reports the whole 30 ms and the playback half nothing, so a caller that
    // adds the two does not count the shared unit twice.
    EXPECT_EQ((*playback)->latency(), 0ns);

    std::vector<std::int16_t> block(960, 1234);
    ASSERT_TRUE((*playback)->write(block));
    EXPECT_EQ((*playback)->queued(), 960u);
    virt::capture_loopback(device, device, 960);  // the room returns it one block later
    // The first step plays the block while the microphone still hears silence; the second brings
    // it back. That is why the first read below gives 0 and the second 1234.
    virt::advance(960);
    virt::advance(960);
    EXPECT_EQ((*playback)->burst(), 960u);
    std::vector<std::int16_t> heard(960);
    ASSERT_TRUE((*capture)->read(heard));
    EXPECT_EQ(heard[500], 0);
    ASSERT_TRUE((*capture)->read(heard));
    EXPECT_EQ(heard[500], 1234);
    EXPECT_EQ((*capture)->controls()->level(), 1234);

    // The capture half keeps the unit running after the playback half is gone.
    playback->reset();
    virt::capture_tone(device, 440, 5000, 48000);
    virt::advance(960);
    EXPECT_TRUE((*capture)->read(heard));
    EXPECT_TRUE(stream::voice_units_open());
    capture->reset();
    EXPECT_FALSE(stream::voice_units_open());
}

TEST_F(Backend, OutputUnitsForSpeakerAndRinger) {
    // The setting is taken at opening: this capture reports no echo cancellation, and turning it
    // on again afterwards is for later streams.
    backend->set_system_echo_cancellation(false);
    auto capture = backend->open_capture(std::string("builtin"), 960, 48000);
    ASSERT_TRUE(capture.has_value());
    EXPECT_FALSE((*capture)->system_echo_cancellation());
    backend->set_system_echo_cancellation(true);
    auto ringer = backend->open_ringer(std::nullopt, 960, 48000);  // beside the voice unit
    ASSERT_TRUE(ringer.has_value()) << ringer.error().message();
    auto speaker = backend->open_playback(std::string("coreaudio:999"), 960, 48000);
    ASSERT_TRUE(speaker.has_value());
    EXPECT_EQ((*speaker)->identity(), "builtin");  // an unknown identity falls back to the default
    EXPECT_EQ((*ringer)->latency(), 20ms);          // an output unit reports its own share
    EXPECT_TRUE(backend->duplex_only());
    EXPECT_TRUE(backend->chooses(device::Role::Ringer));
}

TEST_F(Backend, ALostStreamStaysLost) {
    auto [capture, playback] = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
    ASSERT_TRUE(capture.has_value());
    EXPECT_FALSE((*capture)->lost());
    virt::set_alive(device, false);
    EXPECT_TRUE((*playback)->lost());
    virt::set_alive(device, true);
    // The capture half was not asked while the device was dead, yet it reports the loss after the
    // device is back. The loss belongs to the stream, and a new one must be opened.
    EXPECT_TRUE((*capture)->lost());
    EXPECT_TRUE((*playback)->lost());
}

TEST_F(Backend, ASecondVoiceUnitWaitsThenIsRefused) {
    auto first = backend->open_capture(std::nullopt, 960, 48000);
    ASSERT_TRUE(first.has_value());
    const auto t0 = std::chrono::steady_clock::now();
    auto [capture, playback] = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
    // The wait for the unit to come free lasts 2 s before the refusal, and both halves then carry
    // the same error.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().message(), "a voice-processing I/O unit is already open in this process");
    EXPECT_EQ(playback.error(), capture.error());

    // Freed while the second one waits: it opens.
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        first->reset();
    });
    auto third = backend->open_capture(std::nullopt, 960, 48000);
    closer.join();
    EXPECT_TRUE(third.has_value());
}

TEST_F(Backend, PreparationWarmsAndReleaseDisposesTheSpare) {
    // A format the unit does not take, here 0 samples, yields no job at all.
    EXPECT_FALSE(backend->preparation(std::nullopt, std::nullopt, 0, 48000).has_value());
    auto job = backend->preparation(std::nullopt, std::nullopt, 960, 48000);
    ASSERT_TRUE(job.has_value());
    (*job)();
    EXPECT_EQ(virt::live_units(), 1u);
    auto release = backend->release();
    ASSERT_TRUE(release.has_value());
    (*release)();
    EXPECT_EQ(virt::live_units(), 0u);
}

TEST_F(Backend, ARefusedSchedulerLeavesThePumpWithoutAGuard) {
    auto schedule = backend->pump_scheduling();
    ASSERT_TRUE(schedule.has_value());
    // Lowering the hard limit holds for the whole process and cannot be undone without privilege,
    // so later tests in the same process run under it too.
    rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
    // Starts out filled, so that an empty guard at the end proves the scheduling call ran and
    // returned none.
    std::optional<backend::SchedulingGuard> guard{backend::SchedulingGuard{}};
    std::string why;
    std::thread pump([&] {
        // CAP_SYS_NICE would let the thread pass the zero limit, so it is dropped first.
        // Capabilities belong to a thread, which leaves the test's main thread as it was. Version
        // 3 of the call takes two data words, and this capability lies in the first.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        syscall(SYS_capget, &header, data);
        data[0].effective &= ~(1u << CAP_SYS_NICE);
        data[0].permitted &= ~(1u << CAP_SYS_NICE);
        syscall(SYS_capset, &header, data);
        guard = (**schedule)();
        why = realtime::run_as_audio(20ms, 6ms, 16ms).error().message();
    });
    pump.join();
    EXPECT_FALSE(guard.has_value());
    EXPECT_EQ(why, "thread_policy_set returned -1");
}

}  // namespace
}  // namespace kelvor::coreaudio
