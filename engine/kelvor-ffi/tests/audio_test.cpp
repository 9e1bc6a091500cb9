// Device audio through kelvor.h: the refusals every kelvor_audio_ function shares, the
// configuration a device-mode stack is made from, the controls of its engine on a
// virtual sound device, and a call whose audio the engine's pump carries by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/virtual.hpp"
#include "ffi_harness.hpp"
#include "kelvor-io-coreaudio/stream/stream.hpp"
#include "kelvor.h"
#include "media_harness.hpp"

namespace kelvor::ffi::test {
namespace {

namespace virt = platform::audio::virt;
using namespace std::chrono_literals;

// What the transmit callback saw, copied out while the record was valid.
struct Sent {
    std::uint64_t call = 0;
    std::uint32_t protocol = 0;
    std::string destination;
    std::vector<std::uint8_t> payload;
};

// Shared by the pump thread, which runs the callback, and the test thread. The mutex guards sent
// and during, while count is atomic so a test can wait on it without the lock.
struct Transmitted {
    std::mutex mutex;
    std::vector<Sent> sent;
    std::atomic<std::size_t> count{0};
    // Runs on the pump thread inside the callback, when set.
    std::function<void()> during;

    // Runs on the pump thread with user pointing at the Transmitted that device_mode registered.
    // The hook is copied under the lock and called after it is released, so it can take its time,
    // or call back into the engine, without blocking taken(). The copy also keeps the running
    // function alive if the test clears during meanwhile.
    static void callback(const void* record, void* user) {
        auto* self = static_cast<Transmitted*>(user);
        const auto* t = static_cast<const kelvor_audio_transmit_t*>(record);
        Sent s;
        s.call = t->call;
        s.protocol = t->protocol;
        // The destination comes as a pointer and a length, so no terminator is relied on.
        s.destination.assign(t->destination, t->destination_len);
        s.payload.assign(t->payload, t->payload + t->payload_len);
        std::function<void()> during;
        {
            std::lock_guard lock(self->mutex);
            self->sent.push_back(std::move(s));
            during = self->during;
        }
        // Raised after the packet is stored, so a thread that reads 60 here finds at least 60
        // entries through taken().
        ++self->count;
        if (during) during();
    }
    // Returns a copy, so the test can walk it while the pump goes on appending.
    std::vector<Sent> taken() {
        std::lock_guard lock(mutex);
        return sent;
    }
};

// The amplitude of one frequency in the samples (Goertzel).
double amplitude_at(std::span<const std::int16_t> x, double hz, std::uint32_t rate) {
    // The phase step per sample in radians: 1000 Hz at a rate of 8000 gives 2π/8, about 0.785.
    const double w = 2 * std::numbers::pi * hz / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    // A two-term recurrence, in which s1 and s2 hold the last two outputs and are all the state
    // that the power formula needs.
    for (std::int16_t v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    // A sine of amplitude A over whole cycles gives a magnitude of A·N/2, so the factor 2/N
    // returns A itself. Rounding can push the power slightly below zero, hence the max before the
    // root. The span must not be empty, since its size is the divisor.
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// Turns a config into one for a device-mode stack. The config keeps a bare pointer to transmitted,
// so transmitted has to outlive the stack, which is why the tests declare it first.
void device_mode(Config& config, Transmitted& transmitted) {
    config.c.audio = KELVOR_AUDIO_DEVICE;
    config.c.audio_transmit_callback = &Transmitted::callback;
    config.c.audio_transmit_user_data = &transmitted;
    config.c.audio_probe_ms = 2000;
}

// A fresh virtual device table per test, with one headset as the system default.
class DeviceAudio : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any stack of the test exists. The last argument overwrites a value already
        // present in the environment.
        setenv("TVP_AUDIO_DRIVER", "virtual", 1);
        virt::reset();
        (void)stream::release();
        virt::DeviceSetup setup;
        setup.name = "Headset";
        setup.uid = "headset";
        setup.input_buffers = {1};
        setup.output_buffers = {1};
        headset = virt::add_device(setup);
        // The headset is the default in both directions, so a call can open its devices without a
        // selection, and the list test expects default_input to be 1 on its row.
        virt::set_default(false, headset);
        virt::set_default(true, headset);
        virt::DeviceSetup speakers;
        speakers.name = "Speakers";
        speakers.uid = "speakers";
        // With no input buffers this device has zero input channels, which is what the refusal to
        // select it as microphone depends on.
        speakers.input_buffers = {};
        speakers.output_buffers = {2};
        loudspeaker = virt::add_device(speakers);
    }
    // Locals of a test body are destroyed before TearDown runs, so a Stack declared there is gone
    // before its devices are. DeviceCall holds its stack as a member and has to release it itself.
    void TearDown() override { virt::reset(); }

    platform::audio::ObjectId headset = 0;
    platform::audio::ObjectId loudspeaker = 0;
};

// ---- Refusals every stack gives before and instead of its engine ----

TEST(DeviceAudioRefusals, ArgumentsFirstThenApplicationModeRefusesEveryFunction) {
    // The audio field is left alone, which puts the stack in application mode.
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    // A live handle, so the refusals with status 9 below are about the mode and not about an
    // unknown stack.
    const std::uint64_t s = stack.handle;
    std::uint32_t u = 0;
    std::size_t n = 0;
    kelvor_audio_info_t info{};
    info.size = sizeof info;
    kelvor_audio_device_t row{};
    row.size = sizeof row;
    const std::int16_t one = 100;
    const std::string application =
        "this stack runs its audio in application mode: it was created with audio left at KELVOR_AUDIO_APPLICATION, "
        "and pumps its own frames";
    // The call is stored and not yet made, so last_error() can be read straight after the call it
    // belongs to.
    struct Case {
        const char* what;
        std::function<std::uint32_t()> call;
        std::uint32_t status;
        std::string sentence;
    };
    // The rows with status 1 run on the same application-mode stack as those with status 9, so a
    // bad argument has to win over the mode. The stack handle 0 gives 2. Call 5 does not exist
    // here, yet a direction of 3 or a null out_peak is still what gets named.
    const Case cases[] = {
        {"null out_gain, even here", [&] { return kelvor_audio_gain(s, 1, nullptr); }, 1, "out_gain is null"},
        {"null out_count", [&] { return kelvor_audio_device_count(s, nullptr); }, 1, "out_count is null"},
        {"null out_muted", [&] { return kelvor_audio_muted(s, 1, nullptr); }, 1, "out_muted is null"},
        {"null out_peak", [&] { return kelvor_audio_level(s, 2, nullptr); }, 1, "out_peak is null"},
        {"null call out_peak", [&] { return kelvor_audio_call_level(s, 5, 2, nullptr); }, 1, "out_peak is null"},
        {"direction 0", [&] { return kelvor_audio_set_gain(s, 0, 256); }, 1, "direction is 0, which names no direction"},
        {"direction 3", [&] { return kelvor_audio_call_set_muted(s, 5, 3, 1); }, 1,
         "direction is 3, which names no direction"},
        {"role 0", [&] { return kelvor_audio_select(s, 0, 0); }, 1, "role is 0, which names no role"},
        {"role 4", [&] { return kelvor_audio_selection(s, 4, &u, &u); }, 1, "role is 4, which names no role"},
        {"null tone", [&] { return kelvor_audio_ring(s, nullptr, 10, 0, 0); }, 1, "the tone is empty"},
        {"rate zero", [&] { return kelvor_audio_ring(s, &one, 1, 0, 0); }, 1, "sample_rate_hz is zero"},
        {"toggle 3", [&] { return kelvor_audio_set_system_echo_cancellation(s, 3); }, 1,
         "on is 3, and a toggle is 0 to leave it, 1 for on or 2 for off"},
        {"unknown stack", [&] { return kelvor_audio_activate(0); }, 2, ""},
        {"activate", [&] { return kelvor_audio_activate(s); }, 9, application},
        {"deactivate", [&] { return kelvor_audio_deactivate(s); }, 9, application},
        {"count", [&] { return kelvor_audio_device_count(s, &n); }, 9, application},
        {"row", [&] { return kelvor_audio_device_at(s, 0, &row, nullptr, 0, &n); }, 9, application},
        {"refresh", [&] { return kelvor_audio_refresh(s, nullptr); }, 9, application},
        {"info", [&] { return kelvor_audio_info(s, &info); }, 9, application},
        {"select", [&] { return kelvor_audio_select(s, 1, 0); }, 9, application},
        {"gain", [&] { return kelvor_audio_gain(s, 1, &u); }, 9, application},
        {"ring", [&] { return kelvor_audio_ring(s, &one, 1, 8000, 0); }, 9, application},
        {"stop ringing", [&] { return kelvor_audio_stop_ringing(s); }, 9, application},
        {"echo left", [&] { return kelvor_audio_set_system_echo_cancellation(s, 0); }, 9, application},
        {"call gain", [&] { return kelvor_audio_call_gain(s, 5, 1, &u); }, 9, application},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.status) << c.what;
        // An empty sentence means that the row checks the status alone.
        if (!c.sentence.empty()) {
            EXPECT_EQ(last_error(), c.sentence) << c.what;
        }
    }
}

TEST_F(DeviceAudio, EachRefusedConfigurationFieldIsNamed) {
    Transmitted transmitted;
    // A case is one change to a configuration that is otherwise ready for device mode, with the
    // refusal expected for it.
    struct Case {
        const char* what;
        std::function<void(kelvor_stack_config_t&)> change;
        std::uint32_t status;
        std::string sentence;
    };
    const Case cases[] = {
        {"audio 2", [](kelvor_stack_config_t& c) { c.audio = 2; }, 1,
         "audio is 2, and a stack is KELVOR_AUDIO_APPLICATION or KELVOR_AUDIO_DEVICE"},
        {"activation 2", [](kelvor_stack_config_t& c) { c.audio_activation = 2; }, 1,
         "audio_activation is 2, which names no activation"},
        {"no callback", [](kelvor_stack_config_t& c) { c.audio_transmit_callback = nullptr; }, 1,
         "a stack in device mode needs an audio_transmit_callback: the packets the engine encodes have to leave from "
         "the application's socket"},
        {"echo toggle 3", [](kelvor_stack_config_t& c) { c.system_echo_cancellation = 3; }, 1, ""},
    };
    // The config is built afresh in each round, so the refusal can only come from the one field
    // the case changed.
    for (const Case& c : cases) {
        Config config;
        device_mode(config, transmitted);
        c.change(config.c);
        std::uint64_t handle = 0;
        EXPECT_EQ(kelvor_stack_create(config.get(), &handle), c.status) << c.what;
        // A refused creation must leave no handle behind, since nothing here would destroy it.
        EXPECT_EQ(handle, 0u) << c.what;
        if (!c.sentence.empty()) {
            EXPECT_EQ(last_error(), c.sentence) << c.what;
        }
    }
}

// The capability word and what stack creation does agree.
TEST_F(DeviceAudio, TheCapabilityBitAndDeviceModeCreationAgree) {
    // size is filled in before the call, as with the other records passed through this interface.
    kelvor_capabilities_t caps{};
    caps.size = sizeof caps;
    ASSERT_EQ(kelvor_capabilities(&caps), 0u);
    Transmitted transmitted;
    Config config;
    device_mode(config, transmitted);
    std::uint64_t handle = 0;
    const std::uint32_t created = kelvor_stack_create(config.get(), &handle);
    // Either outcome passes, depending on the build, as long as the feature bit and the creation
    // tell the same story.
    if (caps.features & KELVOR_FEATURE_AUDIO_DEVICE) {
        EXPECT_EQ(created, 0u) << last_error();
        std::size_t count = 0;
        // Goes one step past creation: the new stack must also answer a device function, which an
        // application-mode stack refuses.
        EXPECT_EQ(kelvor_audio_device_count(handle, &count), 0u) << last_error();
    } else {
        EXPECT_EQ(created, static_cast<std::uint32_t>(KELVOR_STATUS_NOT_SUPPORTED));
    }
    // This handle was created directly and not through a Stack, so the test destroys it, and it
    // does so while transmitted is still alive.
    if (handle) {
        EXPECT_EQ(kelvor_stack_destroy(handle), 0u);
    }
}

// ---- The engine's controls on a virtual device ----

TEST_F(DeviceAudio, ControlsStoreWhatTheyAreGivenWithinTheirBounds) {
    Transmitted transmitted;
    Config config;
    device_mode(config, transmitted);
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    const std::uint64_t s = stack.handle;

    struct Gain {
        std::uint32_t direction, given, stored;
    };
    // Gains above 1024 are accepted and stored as 1024, not refused: 5000 and 70000 both read back
    // as 1024. Values within the bound, 0 and 300, read back unchanged.
    for (const Gain g : {Gain{1, 5000, 1024}, Gain{2, 70000, 1024}, Gain{1, 0, 0}, Gain{2, 300, 300}}) {
        ASSERT_EQ(kelvor_audio_set_gain(s, g.direction, g.given), 0u) << last_error();
        // Preset to 7, a value no row expects, so a getter that succeeded without writing would be
        // noticed.
        std::uint32_t got = 7;
        ASSERT_EQ(kelvor_audio_gain(s, g.direction, &got), 0u);
        EXPECT_EQ(got, g.stored) << g.given;
    }
    for (std::uint32_t direction : {1u, 2u}) {
        // Any non-zero value mutes and is normalised: 5 reads back as 1. The 0 that follows shows
        // that the same direction can be unmuted again.
        for (std::uint32_t muted : {5u, 0u}) {
            ASSERT_EQ(kelvor_audio_set_muted(s, direction, muted), 0u);
            std::uint32_t got = 7;
            ASSERT_EQ(kelvor_audio_muted(s, direction, &got), 0u);
            EXPECT_EQ(got, muted ? 1u : 0u);
        }
    }
    // Starts at 99 so that the 0 expected below has to be written by the call.
    std::uint32_t peak = 99;
    EXPECT_EQ(kelvor_audio_level(s, KELVOR_AUDIO_DIRECTION_OUTPUT, &peak), 0u);
    EXPECT_EQ(peak, 0u) << "no loudspeaker stream is open";

    // No call has this number. A call's gain is refused until the engine carries its media, while
    // the stack-wide gain above works with no call at all.
    EXPECT_EQ(kelvor_audio_call_gain(s, 4242, 1, &peak), 9u);
    EXPECT_EQ(last_error(),
              "the engine is not carrying call 4242: a call's own gain, mute and meter exist from the moment its media "
              "starts until it ends");
    EXPECT_EQ(kelvor_audio_set_system_echo_cancellation(s, 0), 0u);

    // A record larger than the interface's gets its tail zeroed.
    struct Larger {
        kelvor_audio_info_t info;
        std::uint8_t tail[16];
    } larger;
    // Fills the tail with a non-zero pattern, so zeros found there later were written by the call.
    // It also overwrites info.size, which is why size is set after it and not before.
    std::memset(&larger, 0xAB, sizeof larger);
    larger.info.size = sizeof larger;
    ASSERT_EQ(kelvor_audio_info(s, &larger.info), 0u) << last_error();
    // The call replaces the caller's larger size with 48, the number of bytes of the record it
    // knows.
    EXPECT_EQ(larger.info.size, 48u);
    EXPECT_EQ(larger.info.active, 0u);
    EXPECT_EQ(larger.info.microphone, 0u);
    for (std::uint8_t b : larger.tail) EXPECT_EQ(b, 0u);
}

TEST_F(DeviceAudio, TheListNamesEachDeviceAndSelectionFollowsIt) {
    Transmitted transmitted;
    Config config;
    device_mode(config, transmitted);
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    const std::uint64_t s = stack.handle;

    std::size_t count = 0;
    ASSERT_EQ(kelvor_audio_device_count(s, &count), 0u) << last_error();
    ASSERT_EQ(count, 2u);
    // The ids are picked up by name, so the test does not depend on the order of the list.
    std::uint32_t headset_id = 0, speakers_id = 0;
    for (std::size_t i = 0; i < count; ++i) {
        kelvor_audio_device_t row{};
        row.size = sizeof row;
        std::size_t needed = 0;
        // First half of a two-step read: with no buffer the call returns 5 and puts the length to
        // allocate in needed.
        ASSERT_EQ(kelvor_audio_device_at(s, i, &row, nullptr, 0, &needed), 5u) << "the name needs room";
        EXPECT_EQ(row.id, 0u) << "nothing is written when the name does not fit";
        std::string name(needed, '\0');
        ASSERT_EQ(kelvor_audio_device_at(s, i, &row, name.data(), name.size(), &needed), 0u) << last_error();
        // needed counts the terminator, so it is cut off before comparing: "Headset" needs 8 and
        // leaves 7 characters.
        name.resize(needed - 1);
        EXPECT_NE(row.id, 0u);
        EXPECT_EQ(row.present, 1u);
        if (name == "Headset") {
            headset_id = row.id;
            EXPECT_EQ(row.default_input, 1u);
            EXPECT_GT(row.input_channels, 0u);
        } else if (name == "Speakers") {
            speakers_id = row.id;
            EXPECT_EQ(row.input_channels, 0u);
        }
    }
    ASSERT_NE(headset_id, 0u);
    ASSERT_NE(speakers_id, 0u);
    kelvor_audio_device_t row{};
    row.size = sizeof row;
    std::size_t needed = 0;
    // An index equal to the count is the first one out of range: with two devices, 0 and 1 are
    // valid and 2 is refused.
    EXPECT_EQ(kelvor_audio_device_at(s, count, &row, nullptr, 0, &needed), 1u);
    EXPECT_EQ(last_error(), "index is 2 and the list holds 2");

    struct Case {
        std::uint32_t role, device, status;
        std::string sentence;
    };
    const std::string speakers = std::to_string(speakers_id);
    // The order matters, because the selections act on one stack and the last row leaves Speakers
    // chosen, which the check after the loop reads back. Device 0 is accepted although no listed
    // device has that id. An unknown id gives 13, and a device without channels in the role's
    // direction gives 14.
    const Case cases[] = {
        {KELVOR_AUDIO_ROLE_MICROPHONE, 0, 0, ""},
        {KELVOR_AUDIO_ROLE_SPEAKER, 9999, 13, "no device has the id 9999: kelvor_audio_device_at lists them"},
        {KELVOR_AUDIO_ROLE_MICROPHONE, speakers_id, 14,
         "device " + speakers + " has no channels in the microphone's direction"},
        {KELVOR_AUDIO_ROLE_SPEAKER, speakers_id, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kelvor_audio_select(s, c.role, c.device), c.status) << c.role << " " << c.device;
        if (!c.sentence.empty()) {
            EXPECT_EQ(last_error(), c.sentence);
        }
    }
    // running starts at 7 so that the 0 below has to be written. Choosing a device and running on
    // it are reported separately.
    std::uint32_t selected = 0, running = 7;
    ASSERT_EQ(kelvor_audio_selection(s, KELVOR_AUDIO_ROLE_SPEAKER, &selected, &running), 0u);
    EXPECT_EQ(selected, speakers_id);
    EXPECT_EQ(running, 0u) << "nothing runs before the devices open";

    // The run step reports the choice the engine made while its devices were closed.
    ASSERT_EQ(poll(s, 1000), 0u) << last_error();
    std::vector<kelvor_audio_event_t> changes;
    for (const Seen& seen : config.events.seen) {
        if (seen.kind != KELVOR_EVENT_KIND_AUDIO_DEVICES_CHANGED) continue;
        kelvor_audio_event_t a{};
        // The event carries its payload as raw bytes, so the record is copied out into a properly
        // typed and aligned variable.
        std::memcpy(&a, seen.payload.bytes, sizeof a);
        changes.push_back(a);
    }
    // The platform's own notices of the devices the test set up may come too.
    std::vector<kelvor_audio_event_t> choices;
    for (const kelvor_audio_event_t& a : changes) {
        if (a.change == KELVOR_AUDIO_CHANGE_SELECTED) {
            choices.push_back(a);
        } else if (a.change == KELVOR_AUDIO_CHANGE_DEFAULT) {
            // A change of default names a direction and no role. A selection, checked below, is
            // the reverse: it names a role and has direction 0.
            EXPECT_EQ(a.role, 0u);
            EXPECT_TRUE(a.direction == 1 || a.direction == 2) << a.direction;
        }
    }
    // Of the four selections above, two were refused and the microphone's choice of device 0
    // brings no event, which leaves the speaker's.
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].origin, static_cast<std::uint32_t>(KELVOR_AUDIO_ORIGIN_ENGINE));
    EXPECT_EQ(choices[0].role, static_cast<std::uint32_t>(KELVOR_AUDIO_ROLE_SPEAKER));
    EXPECT_EQ(choices[0].direction, 0u);
    EXPECT_EQ(choices[0].device, speakers_id);
}

// ---- A call whose audio the pump carries ----

class DeviceCall : public DeviceAudio {
protected:
    // The base setup comes first because it creates the headset that the tone is attached to. The
    // config is switched to device mode before the call starts, since the stack is made from it.
    void SetUp() override {
        DeviceAudio::SetUp();
        virt::capture_tone(headset, 1000, 8000, 48000);
        device_mode(call.config, transmitted);
        ASSERT_TRUE(call.start());
    }
    void TearDown() override {
        // Releases the stack while the virtual devices still exist. As a fixture member it would
        // otherwise live on past the reset in the base class.
        call.stack.reset();
        DeviceAudio::TearDown();
    }

    // Polls, runs the virtual device for one 20 ms period and gives the pump its turn,
    // until `done` holds or two seconds of periods have passed.
    bool run_until(const std::function<bool()>& done) {
        // One round advances the call clock and the device by the same period, 960 frames at 48000
        // Hz being 20 ms. The 200 rounds move the call clock by 4000 ms and sleep for about two
        // seconds.
        for (int i = 0; i < 200; ++i) {
            call.now += 20;
            poll(call.stack->handle, call.now);
            virt::advance(960);
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        // Asks once more, so something that arrived during the last sleep still counts. done
        // therefore has to tolerate being called again after it returned false.
        return done();
    }

    // Declared before call, so it is destroyed after it and the callback's user pointer stays
    // valid for the life of the stack.
    Transmitted transmitted;
    AnsweredCall call;
};

TEST_F(DeviceCall, ThePumpSendsTheMicrophoneToTheFarEndThroughTheCallback) {
    // 60 packets of 160 samples are 9600 samples, comfortably more than the 6400 required further
    // down.
    ASSERT_TRUE(run_until([&] { return transmitted.count.load() >= 60; })) << transmitted.count.load();
    std::vector<std::int16_t> heard;
    for (const Sent& sent : transmitted.taken()) {
        EXPECT_EQ(sent.call, call.call);
        EXPECT_EQ(sent.protocol, 1u);
        EXPECT_EQ(sent.destination, call.peer_media);
        // A 12-byte RTP header followed by 160 bytes of mu-law, one per sample, which is 20 ms at
        // 8000 Hz.
        ASSERT_EQ(sent.payload.size(), 12u + 160u);
        // The mask removes the marker bit, which shares this byte with the payload type. Type 0 is
        // PCMU.
        EXPECT_EQ(sent.payload[1] & 0x7F, 0) << "PCMU";
        for (std::size_t i = 12; i < sent.payload.size(); ++i) heard.push_back(ulaw_decode(sent.payload[i]));
    }
    ASSERT_GE(heard.size(), 160u * 40);
    // Judges the last 20 packets, 3200 samples or 400 ms, so the start of the stream does not
    // affect the measured frequency.
    const std::span<const std::int16_t> last(heard.end() - 160 * 20, heard.end());
    // The virtual microphone was given a 1000 Hz tone and runs at 48000 Hz, so finding 1000 Hz at
    // a rate of 8000 shows that the conversion kept the pitch.
    EXPECT_NEAR(frequency_of(last, 8000), 1000.0, 10.0);

    // The call's own controls exist while its media runs.
    std::uint32_t gain = 0;
    ASSERT_EQ(kelvor_audio_call_gain(call.stack->handle, call.call, KELVOR_AUDIO_DIRECTION_INPUT, &gain), 0u)
        << last_error();
    EXPECT_EQ(gain, 256u);
    // A call's gain has the same upper bound as the stack's: 9000 is accepted and reads back as
    // 1024.
    ASSERT_EQ(kelvor_audio_call_set_gain(call.stack->handle, call.call, KELVOR_AUDIO_DIRECTION_INPUT, 9000), 0u);
    ASSERT_EQ(kelvor_audio_call_gain(call.stack->handle, call.call, KELVOR_AUDIO_DIRECTION_INPUT, &gain), 0u);
    EXPECT_EQ(gain, 1024u);
    kelvor_audio_info_t info{};
    info.size = sizeof info;
    ASSERT_EQ(kelvor_audio_info(call.stack->handle, &info), 0u);
    EXPECT_EQ(info.active, 1u) << "the call's audio opened the devices";
    EXPECT_EQ(info.microphone_rate_hz, 48000u);
}

TEST_F(DeviceCall, TheLoudspeakerPlaysWhatTheFarEndSends) {
    // Waits until the pump is sending before any far-end packet is delivered. The recording made
    // up to then is thrown away, so played starts with this test's audio.
    ASSERT_TRUE(run_until([&] { return transmitted.count.load() >= 5; }));
    (void)virt::take_recorded(headset);
    const std::uint32_t ssrc = 0x0A0B0C0D;
    std::size_t far = 0;
    std::uint16_t sequence = 100;
    std::vector<std::int16_t> played;
    // The condition does the work here: each time it runs it delivers one 20 ms packet and
    // collects what the headset played. It ends at 48000 samples, one second at the device's rate.
    ASSERT_TRUE(run_until([&] {
        const auto samples = tone(440, 8000, 160, far);
        // far serves as both the tone's sample offset and the packet's timestamp, so the sine
        // continues smoothly from one packet to the next. The last argument is true for the first
        // packet alone.
        const auto packet = pcmu_packet(sequence, static_cast<std::uint32_t>(far), ssrc, samples, sequence == 100);
        ++sequence;
        far += 160;
        std::uint32_t arrival = 0;
        // An EXPECT and not an ASSERT, because an ASSERT returns without a value and this lambda
        // returns a bool.
        EXPECT_EQ(kelvor_media_receive(call.media, packet.data(), packet.size(), call.peer_media.data(),
                                       call.peer_media.size(), call.now, &arrival),
                  0u)
            << last_error();
        const auto recorded = virt::take_recorded(headset);
        played.insert(played.end(), recorded.begin(), recorded.end());
        return played.size() >= 48000u;
    }));
    // The pump's clock runs on real time between polls, so a frame may be concealed here
    // and there: the tone is judged by its strength against its neighbours, not by its
    // zero crossings, in the clearest 100 ms of the last second (on a machine busy beyond
    // its cores this loop's packets come late in bursts, and the stretches between are
    // concealed).
    std::span<const std::int16_t> clearest;
    double heard = 0;
    // Steps through the last second in ten windows of 4800 samples. Going back 48000 from the end
    // is valid because the wait above required at least that many.
    for (auto at = played.end() - 48000; at + 4800 <= played.end(); at += 4800) {
        const std::span<const std::int16_t> window(at, at + 4800);
        // Keeps the strongest window together with its amplitude, so the comparison below uses the
        // same stretch of audio.
        if (const double a = amplitude_at(window, 440, 48000); a > heard) heard = a, clearest = window;
    }
    EXPECT_GT(heard, 2000.0);
    // A window of 4800 samples holds whole cycles of every frequency used: 44 at 440 Hz, then 70,
    // 100 and 200. A pure 440 Hz tone therefore adds practically nothing to the others. 1000 Hz is
    // also the microphone's tone, so hearing it here would count against the test.
    for (double other : {700.0, 1000.0, 2000.0}) EXPECT_GT(heard, 10 * amplitude_at(clearest, other, 48000)) << other;
}

TEST_F(DeviceCall, DestroyingTheStackFromTheTransmitCallbackIsRefusedAsBusy) {
    // 0xFFFF means that the callback has not asked yet. The real answers are small status numbers,
    // so the wait can tell the two apart.
    std::atomic<std::uint32_t> destroyed{0xFFFF};
    std::atomic<std::uint32_t> polled{0xFFFF};
    std::string sentence;
    const std::uint64_t handle = call.stack->handle;
    {
        std::lock_guard lock(transmitted.mutex);
        // The callback copies the hook for each packet, so the flag sits behind a shared pointer
        // and the copies agree that it has fired. A std::function also needs a copyable target,
        // which a bare atomic in the capture would prevent.
        transmitted.during = [&, fired = std::make_shared<std::atomic<bool>>(false)] {
            if (fired->exchange(true)) return;
            destroyed = kelvor_stack_destroy(handle);
            sentence = last_error();
            // The device engine cannot be reached from its own pump.
            std::uint32_t gain = 0;
            polled = kelvor_audio_gain(handle, 1, &gain);
        };
    }
    // Waiting for polled as well as destroyed matters: sentence is written between the two stores,
    // so seeing polled set is what makes it ready to read on this thread.
    ASSERT_TRUE(run_until([&] { return destroyed.load() != 0xFFFF && polled.load() != 0xFFFF; }));
    {
        std::lock_guard lock(transmitted.mutex);
        // The hook captures locals by reference, so it is removed before they go out of scope. A
        // copy already taken by the pump returns at the fired flag without touching them.
        transmitted.during = nullptr;
    }
    EXPECT_EQ(destroyed.load(), 6u);
    EXPECT_EQ(sentence,
              "this thread is the audio engine's, inside the audio transmit callback, and destroying a stack from there "
              "would wait for this very thread to finish: destroy it from another thread");
    // An ordinary getter gets the same busy answer, so the refusal from this thread is not limited
    // to destroying the stack.
    EXPECT_EQ(polled.load(), 6u);
    // The stack goes on working.
    EXPECT_EQ(poll(handle, call.now + 20), 0u) << last_error();
}

}  // namespace
}  // namespace kelvor::ffi::test

namespace kelvor::ffi::test {
namespace {

// A call carried by a local conference the pump ticks: the transmit callback runs while
// the pump holds that conference's lock, so whatever it asks of the conference is refused
// as busy rather than waiting on its own thread.
TEST_F(DeviceCall, AConferenceAskedFromItsOwnTransmitCallbackAnswersBusy) {
    kelvor_local_conference_config_t config{};
    config.size = sizeof config;
    config.sample_rate = 48000;
    std::uint64_t conference = 0;
    ASSERT_EQ(kelvor_local_conference_create(call.stack->handle, &config, &conference), 0u) << last_error();
    std::vector<std::int16_t> frame(960);
    // Refused because of the stack's mode, even though the conference exists and the frame is the
    // 960 samples that 20 ms at 48000 Hz takes.
    EXPECT_EQ(kelvor_local_conference_tick(conference, call.now, frame.data(), 960, frame.data(), 960, nullptr), 9u);
    EXPECT_EQ(last_error(), "the audio engine ticks a conference on a stack in device mode");
    ASSERT_EQ(kelvor_local_conference_add(conference, call.call), 0u) << last_error();

    struct Asked {
        const char* what;
        std::function<std::uint32_t()> run;
        std::uint32_t status;
        std::string sentence;
    };
    // Not const, because the callback writes status and sentence into the rows. A row that was
    // never run keeps 0xFFFF and fails the comparison with 6.
    std::vector<Asked> asked = {
        {"info", [&] {
             kelvor_local_conference_info_t info{};
             info.size = sizeof info;
             return kelvor_local_conference_info(conference, &info);
         }, 0xFFFF, {}},
        {"set_gain", [&] { return kelvor_local_conference_set_gain(conference, conference, 1, 256); }, 0xFFFF, {}},
        {"add", [&] { return kelvor_local_conference_add(conference, call.call); }, 0xFFFF, {}},
        {"remove", [&] { return kelvor_local_conference_remove(conference, call.call); }, 0xFFFF, {}},
        {"poll_transmit", [&] {
             Packet p;
             std::uint64_t who = 0;
             return kelvor_local_conference_poll_transmit(conference, &who, &p.p);
         }, 0xFFFF, {}},
        {"destroy", [&] { return kelvor_local_conference_destroy(conference); }, 0xFFFF, {}},
    };
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> carried_for{0};
    // Where the packets sent from now on start: read with the callback set, under one lock, so
    // the packet whose callback asks is among them however soon it comes.
    std::size_t before = 0;
    {
        std::lock_guard lock(transmitted.mutex);
        before = transmitted.sent.size();
        transmitted.during = [&, fired = std::make_shared<std::atomic<bool>>(false)] {
            if (fired->exchange(true)) return;
            for (Asked& a : asked) {
                // last_error() is read right after the row's own call, on the same thread, before
                // the next row can replace the text.
                a.status = a.run();
                a.sentence = last_error();
            }
            // The stack itself is still reachable: its run step leaves the locked conference alone.
            (void)poll(call.stack->handle, call.now);
            // Stored last, so a test thread that sees it true also sees the finished rows, which
            // have no lock of their own.
            done = true;
        };
    }
    ASSERT_TRUE(run_until([&] { return done.load(); })) << "the callback never ran, or it hangs";
    {
        std::lock_guard lock(transmitted.mutex);
        transmitted.during = nullptr;
        // Keeps the call of the last packet sent since the hook was set. With no such packet the
        // value would stay 0 and fail the check below.
        for (std::size_t i = before; i < transmitted.sent.size(); ++i) carried_for = transmitted.sent[i].call;
    }
    EXPECT_EQ(carried_for.load(), call.call) << "the conference's packets name the member's call";
    for (const Asked& a : asked) {
        EXPECT_EQ(a.status, 6u) << a.what;
        EXPECT_TRUE(a.sentence.starts_with("this thread is inside a tick of this conference")) << a.what << ": "
                                                                                               << a.sentence;
    }
    // The same destroy that was refused inside the callback succeeds from the test thread, which
    // also shows that the earlier attempt left the conference in place.
    EXPECT_EQ(kelvor_local_conference_destroy(conference), 0u) << last_error();
}

}  // namespace
}  // namespace kelvor::ffi::test
