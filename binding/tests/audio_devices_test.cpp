// The engine's own audio devices over the fake engine: which stacks have them, how gains,
// levels, names, selections and the status cross the interface, and that every refusal
// reaches the caller.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "binding/media/audio_devices.hpp"
#include "binding/calls/call.hpp"
#include "binding/c/constants.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "fake_kelvor.hpp"

namespace audio_devices_test {

using fake_kelvor::num;

// The fake engine's handlers and call log are shared by the whole test program, so the fixture
// resets them on both sides of each test. A stack made through devices() stays in stack_, which
// keeps it alive while the test body uses the AudioDevices taken from it.
class EngineAudioDevices : public ::testing::Test {
protected:
    void SetUp() override {
        fake_kelvor::reset();
        // Creation hands back handle 41 in its second argument, which is why the expected argument
        // lists below start with num(41).
        fake_kelvor::on("kelvor_stack_create", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(1) = 41;
            return 0u;
        });
    }
    void TearDown() override {
        // The stack closes while the fake's answers are still installed; with the reset first,
        // close() would run against an emptied fake. stack_ is null in a test that never called
        // devices().
        if (stack_) stack_->close();
        fake_kelvor::reset();
    }
    AudioDevices devices(KelvorStackOptions::Audio audio = KelvorStackOptions::Audio::device) {
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.audio = audio;
        stack_ = KelvorStack::create(o);
        auto access = stack_->audio();
        EXPECT_TRUE(access);
        // EXPECT_TRUE records a failure but does not stop the helper, so dereferencing an empty
        // access has to be avoided here.
        return access ? *access : AudioDevices(*stack_);
    }
    // The arguments of the last call of `function`.
    static std::vector<fake_kelvor::Arg> lastArgs(std::string_view function) {
        const auto made = fake_kelvor::made();
        // Searched from the newest call back, so a test can repeat a function and check just the
        // latest arguments. A function that was not called gives an empty list, which fails the
        // comparison.
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            if (it->name == function) return it->args;
        }
        return {};
    }
    std::shared_ptr<KelvorStack> stack_;
};

TEST_F(EngineAudioDevices, OnlyADeviceModeStackHasThemAndTheDefaultModeFollowsTheBuild) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    // Default options leave audio as it is, and such a stack answers audio() with an empty value.
    // It is held locally and closed here because TearDown only knows stack_.
    auto application = KelvorStack::create(o);
    EXPECT_FALSE(application->audio());
    application->close();

    struct Row {
        const char* what;
        std::function<std::uint32_t(const fake_kelvor::Call&)> capabilities;
        AudioMode expected;
    };
    // The rows differ only in what the engine reports. A refused query must end in application
    // mode too, not in an exception out of platformDefault().
    const Row rows[] = {
        {"with the device feature",
         [](const fake_kelvor::Call& c) {
             c.out<kelvor_capabilities_t>(0)->features = Kelvor::featureAudioDevice | 1u;
             return 0u;
         },
         AudioMode::device(KelvorAudioActivation::automatic)},
        {"without it",
         [](const fake_kelvor::Call& c) {
             // Every bit but the device feature is set, so a check for any nonzero feature word
             // would wrongly choose device mode.
             c.out<kelvor_capabilities_t>(0)->features = ~Kelvor::featureAudioDevice;
             return 0u;
         },
         AudioMode::application()},
        {"unreadable", [](const fake_kelvor::Call&) { return fake_kelvor::refuse(4, "too old"); },
         AudioMode::application()},
    };
    for (const auto& row : rows) {
        fake_kelvor::on("kelvor_capabilities", row.capabilities);
        EXPECT_EQ(AudioMode::platformDefault(), row.expected) << row.what;
    }
    EXPECT_NE(AudioMode::device(KelvorAudioActivation::automatic), AudioMode::device(KelvorAudioActivation::manual));
    EXPECT_TRUE(AudioMode::device(KelvorAudioActivation::manual).isDevice());
    EXPECT_FALSE(AudioMode::application().isDevice());

    const KelvorAudioDevice outputOnly{7, "Speakers", 0, 2, false, true, true};
    EXPECT_FALSE(outputOnly.canServe(KelvorAudioRole::microphone));
    EXPECT_TRUE(outputOnly.canServe(KelvorAudioRole::ringer));
    EXPECT_TRUE(outputOnly.canServe(KelvorAudioRole::speaker));
}

TEST_F(EngineAudioDevices, GainsCrossInStepsOf256thsAndLevelsAsAFractionOfFullScale) {
    auto audio = devices();
    struct Gain {
        double gain;
        std::uint32_t steps;
    };
    // A gain crosses as gain × 256 rounded to nearest: 1.003 gives 256.768, so 257, where
    // truncation would give 256. Negative and NaN gains become 0, and 1e12 saturates at the
    // largest 32-bit value. NaN and out-of-range values need handling before the cast, since
    // converting them to an integer is undefined in C++.
    const Gain gains[] = {
        {-0.5, 0}, {0.0, 0}, {std::nan(""), 0}, {1.0, 256}, {1.003, 257}, {0.5, 128}, {1e12, 4294967295u},
    };
    for (const auto& g : gains) {
        audio.setGain(g.gain, KelvorAudioDirection::output);
        EXPECT_EQ(lastArgs("kelvor_audio_set_gain"), (std::vector{num(41), num(2), num(g.steps)})) << g.gain;
    }
    fake_kelvor::on("kelvor_audio_gain", [](const fake_kelvor::Call& c) {
        *c.out<std::uint32_t>(2) = 257;
        return 0u;
    });
    // 257 / 256 is exactly 1.00390625 in binary, so an exact comparison holds.
    EXPECT_EQ(audio.gain(KelvorAudioDirection::input), 1.00390625);
    // Full scale is 32767, not 32768: dividing by the latter would give about 0.99997 and miss the
    // 1.0 expected for input, direction 1.
    fake_kelvor::on("kelvor_audio_level", [](const fake_kelvor::Call& c) {
        *c.out<std::uint32_t>(2) = c.args.at(1).number == 1 ? 32767u : 0u;
        return 0u;
    });
    EXPECT_EQ(audio.level(KelvorAudioDirection::input), 1.0);
    EXPECT_EQ(audio.level(KelvorAudioDirection::output), 0.0);

    // One call's own: its engine handle goes with the direction.
    Kelvor::Call call(*stack_, 30, nullptr, std::nullopt, nullptr);
    audio.setGain(2.0, KelvorAudioDirection::input, call);
    EXPECT_EQ(lastArgs("kelvor_audio_call_set_gain"), (std::vector{num(41), num(30), num(1), num(512)}));
    audio.setMuted(true, KelvorAudioDirection::output, call);
    EXPECT_EQ(lastArgs("kelvor_audio_call_set_muted"), (std::vector{num(41), num(30), num(2), num(1)}));
    // The answer sits at index 3, one further than for the stack-wide getters, because the call
    // handle comes before the direction. It is 5 to show that a nonzero value other than 1 also
    // reads as muted.
    fake_kelvor::on("kelvor_audio_call_muted", [](const fake_kelvor::Call& c) {
        *c.out<std::uint32_t>(3) = 5;
        return 0u;
    });
    EXPECT_TRUE(audio.isMuted(KelvorAudioDirection::output, call));
    // Echo cancellation is a toggle: 1 on, 2 off, never 0 ("as it is").
    audio.setSystemEchoCancellation(false);
    EXPECT_EQ(lastArgs("kelvor_audio_set_system_echo_cancellation"), (std::vector{num(41), num(2)}));
    audio.setSystemEchoCancellation(true);
    EXPECT_EQ(lastArgs("kelvor_audio_set_system_echo_cancellation"), (std::vector{num(41), num(1)}));
    // Muting crosses as plain 0 or 1, unlike the toggle above, so false must arrive as 0 and not
    // 2.
    audio.setMuted(false, KelvorAudioDirection::input);
    EXPECT_EQ(lastArgs("kelvor_audio_set_muted"), (std::vector{num(41), num(1), num(0)}));
}

TEST_F(EngineAudioDevices, TheListReadsEveryNameWholeAndIsAllOrNothing) {
    const std::string longName(300, 'n');
    struct Device {
        std::string name;  // bytes as the engine writes them
        kelvor_audio_device_t record;
        KelvorAudioDevice expected;
    };
    // The records carry size 0 because the handler fills it in after copying. The last name ends
    // in a lone UTF-8 lead byte, which must come out as the replacement character U+FFFD; the
    // empty name stays empty.
    const Device list[] = {
        {"Built-in Microphone", {0, 3, 1, 0, 1, 0, 1}, {3, "Built-in Microphone", 1, 0, true, false, true}},
        {longName, {0, 9, 2, 2, 0, 1, 0}, {9, longName, 2, 2, false, true, false}},
        {"", {0, 12, 0, 2, 0, 0, 1}, {12, "", 0, 2, false, false, true}},
        {"USB \xC3", {0, 13, 1, 1, 0, 0, 1}, {13, "USB \xEF\xBF\xBD", 1, 1, false, false, true}},
    };
    // -1 matches no index, so nothing is refused until the test sets it.
    std::atomic<int> failAt{-1};
    std::vector<std::size_t> capacities;
    fake_kelvor::on("kelvor_audio_device_count", [&](const fake_kelvor::Call& c) {
        *c.out<std::size_t>(1) = std::size(list);
        return 0u;
    });
    fake_kelvor::on("kelvor_audio_device_at", [&](const fake_kelvor::Call& c) -> std::uint32_t {
        const auto i = c.args.at(1).number;
        if (static_cast<int>(i) == failAt) return fake_kelvor::refuse(15, "the device did not answer");
        const auto& d = list[i];
        auto* name = c.out<char>(3);
        const auto capacity = c.args.at(4).number;
        capacities.push_back(capacity);
        *c.out<std::size_t>(5) = d.name.size() + 1;
        // The needed size, terminator included, is written before this refusal, so the caller can
        // learn it: the 300-character name needs 301 and does not fit in 256.
        if (capacity < d.name.size() + 1) return fake_kelvor::refuse(5, "buffer too small");
        auto* out = c.out<kelvor_audio_device_t>(2);
        // The caller must set the record's size before the call. The copy below overwrites it with
        // 0, hence the restore to 32.
        if (out->size != 32) return fake_kelvor::refuse(4, "size");
        *out = d.record;
        out->size = 32;
        std::memcpy(name, d.name.data(), d.name.size());
        name[d.name.size()] = '\0';
        return 0;
    });
    auto audio = devices();
    const auto got = audio.devices();
    ASSERT_EQ(got.size(), std::size(list));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], list[i].expected) << i;
    // The long name was asked for again with exactly its room.
    EXPECT_EQ(capacities, (std::vector<std::size_t>{256, 256, 301, 256, 256}));

    // Devices 0 and 1 are read before index 2 is refused, so a part list exists at that point and
    // must be dropped in favour of the error, whose status 15 and text both reach the caller.
    failAt = 2;
    try {
        (void)audio.refresh();
        ADD_FAILURE() << "a refused device gave a part list";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e, KelvorError(KelvorStatus::deviceTimedOut, "the device did not answer"));
    }
    // One call in total: the earlier devices() did not refresh, and the failed read did not
    // trigger a second refresh.
    EXPECT_EQ(fake_kelvor::count("kelvor_audio_refresh"), 1u);
    // A refused refresh reads no list.
    fake_kelvor::on("kelvor_audio_refresh", [](const fake_kelvor::Call&) { return fake_kelvor::refuse(9, "app mode"); });
    // Earlier reads already counted devices, so the check compares against this baseline instead
    // of zero.
    const auto counted = fake_kelvor::count("kelvor_audio_device_count");
    EXPECT_THROW((void)audio.refresh(), KelvorError);
    EXPECT_EQ(fake_kelvor::count("kelvor_audio_device_count"), counted);
}

TEST_F(EngineAudioDevices, SelectionsAndTheStatusTurnDeviceZeroIntoNone) {
    auto audio = devices();
    // The empty optional is typed because select is used with both ids and whole devices. Either
    // kind crosses as device 0 when empty, and a device crosses as its id alone.
    audio.select(std::optional<std::uint32_t>{}, KelvorAudioRole::speaker);
    EXPECT_EQ(lastArgs("kelvor_audio_select"), (std::vector{num(41), num(2), num(0)}));
    audio.select(std::optional(KelvorAudioDevice{7, "Headset", 1, 2, false, false, true}), KelvorAudioRole::microphone);
    EXPECT_EQ(lastArgs("kelvor_audio_select"), (std::vector{num(41), num(1), num(7)}));
    audio.select(std::optional<KelvorAudioDevice>{}, KelvorAudioRole::ringer);
    EXPECT_EQ(lastArgs("kelvor_audio_select"), (std::vector{num(41), num(3), num(0)}));

    // The two out-parameters are filled for different roles, so each must turn 0 into none on its
    // own; the ringer gets 0 in both.
    fake_kelvor::on("kelvor_audio_selection", [](const fake_kelvor::Call& c) {
        const auto role = c.args.at(1).number;
        *c.out<std::uint32_t>(2) = role == 1 ? 7u : 0u;
        *c.out<std::uint32_t>(3) = role == 2 ? 4u : 0u;
        return 0u;
    });
    EXPECT_EQ(audio.selection(KelvorAudioRole::microphone), (AudioSelection{7u, std::nullopt}));
    EXPECT_EQ(audio.selection(KelvorAudioRole::speaker), (AudioSelection{std::nullopt, 4u}));
    EXPECT_EQ(audio.selection(KelvorAudioRole::ringer), (AudioSelection{}));

    std::atomic<bool> open{false};
    fake_kelvor::on("kelvor_audio_info", [&](const fake_kelvor::Call& c) -> std::uint32_t {
        auto* r = c.out<kelvor_audio_info_t>(1);
        if (r->size != 48) return fake_kelvor::refuse(4, "size");
        // While closed, the handler succeeds without touching the record, so the default status
        // depends on the caller passing it zeroed apart from its size. Once open, ids 3 and 4 come
        // through and the 0 after them reads as none.
        if (open) *r = kelvor_audio_info_t{48, 1, 1, 40, 48000, 44100, 3, 4, 0, 0};
        return 0;
    });
    EXPECT_EQ(audio.status(), AudioStatus{});
    open = true;
    EXPECT_EQ(audio.status(), (AudioStatus{true, true, 40, 48000, 44100, 3u, 4u, std::nullopt}));

    fake_kelvor::on("kelvor_audio_ring",
                    [](const fake_kelvor::Call&) { return fake_kelvor::refuse(1, "no samples to ring with"); });
    try {
        audio.ring({}, 8000, true);
        ADD_FAILURE() << "an empty ring was taken";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e.status(), KelvorStatus::invalidArgument);
    }
    // The recorded arguments show that the empty ring reached the engine with a count of 0 and the
    // last flag as 1, so the refusal came from there.
    EXPECT_EQ(lastArgs("kelvor_audio_ring").at(2), num(0));
    EXPECT_EQ(lastArgs("kelvor_audio_ring").at(4), num(1));
    // Busy is thrown, not waited out.
    fake_kelvor::on("kelvor_audio_activate", [](const fake_kelvor::Call&) { return fake_kelvor::refuse(6, "busy"); });
    EXPECT_THROW(audio.activate(), KelvorError);
    EXPECT_EQ(fake_kelvor::count("kelvor_audio_activate"), 1u);
}

}  // namespace audio_devices_test
