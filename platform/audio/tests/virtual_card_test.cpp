// A machine without a sound card: ALSA finds no device (an empty configuration stands for
// one), and the process moves to one virtual card that keeps real time on its own, so a
// unit opened on it runs its callbacks as on a card, until the clock is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "audio/virtual.hpp"

namespace platform::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::atomic<std::uint64_t> renders{0};

Status on_render(void*, std::uint32_t*, const TimeStamp*, std::uint32_t, std::uint32_t frames, AudioBufferList* data) {
    auto* out = static_cast<std::int16_t*>(data->buffers[0].data);
    for (std::uint32_t i = 0; i < frames; ++i) out[i] = 0;
    renders.fetch_add(1);
    return 0;
}

bool waitFor(const auto& done, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(VirtualCard, WithoutASoundCardTheProcessGetsOneVirtualCardThatKeepsTime) {
    const fs::path empty = fs::temp_directory_path() / ("tvp-no-card-" + std::to_string(::getpid()) + ".conf");
    std::ofstream(empty) << "# no cards\n";
    setenv("ALSA_CONFIG_PATH", empty.c_str(), 1);
    setenv("TVP_AUDIO_DRIVER", "alsa", 1);

    ASSERT_EQ(driver_kind(), DriverKind::Alsa);
    ASSERT_TRUE(use_virtual_card_if_none());
    EXPECT_EQ(driver_kind(), DriverKind::Virtual);
    EXPECT_FALSE(use_virtual_card_if_none()) << "a second call must not make a second card";

    std::uint32_t output = 0, size = 4;
    ASSERT_EQ(get_property_data(kSystemObject, {kDefaultOutputDevice, kScopeGlobal, kElementMain}, &size, &output), kNoError);
    std::uint32_t input = 0;
    size = 4;
    ASSERT_EQ(get_property_data(kSystemObject, {kDefaultInputDevice, kScopeGlobal, kElementMain}, &size, &input), kNoError);
    EXPECT_NE(output, 0u);
    EXPECT_EQ(input, output);

    Component* c = find_next_component(nullptr, {kUnitTypeOutput, kUnitSubTypeVoiceProcessingIO, kManufacturerApple, 0, 0});
    ASSERT_NE(c, nullptr);
    Unit* unit = nullptr;
    ASSERT_EQ(instance_new(c, &unit), kNoError);
    const StreamFormat f{8000, kFormatLinearPcm, kFormatFlagSignedInteger | kFormatFlagPacked, 2, 1, 2, 1, 16, 0};
    ASSERT_EQ(unit_set_property(unit, kPropStreamFormat, kUnitScopeOutput, 1, &f, sizeof f), kNoError);
    ASSERT_EQ(unit_set_property(unit, kPropStreamFormat, kUnitScopeInput, 0, &f, sizeof f), kNoError);
    const RenderCallback render{on_render, nullptr};
    ASSERT_EQ(unit_set_property(unit, kPropSetRenderCallback, kUnitScopeInput, 0, &render, sizeof render), kNoError);
    ASSERT_EQ(unit_initialize(unit), kNoError);
    ASSERT_EQ(output_unit_start(unit), kNoError);
    // Nobody advances the card here: its own clock runs the unit.
    EXPECT_TRUE(waitFor([] { return renders.load() >= 5; }, 3s)) << renders.load() << " cycles";

    virt::stop_clock();
    const std::uint64_t stopped = renders.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(renders.load(), stopped) << "the clock ran on after it was stopped";
    // It keeps seconds of what it played, not a long session's sound: 20 s played by hand.
    for (int i = 0; i < 1000; ++i) virt::advance(960);
    const std::size_t kept = virt::take_recorded(output).size();
    EXPECT_LE(kept, 8u * 48000) << "the stand-in card keeps everything it plays";
    EXPECT_GE(kept, 4u * 48000);
    ASSERT_EQ(output_unit_stop(unit), kNoError);
    ASSERT_EQ(instance_dispose(unit), kNoError);
    fs::remove(empty);
}

// A fresh stand-in card at 48 kHz, the default both ways, capturing silence: the card a
// machine without one gets.
void standInCard() {
    virt::reset();
    virt::DeviceSetup card;
    card.name = "Virtual sound card";
    card.uid = "virtual-sound-card";
    card.input_buffers = {1};
    card.output_buffers = {1};
    card.rate = 48000.0;
    const ObjectId id = virt::add_device(std::move(card));
    virt::set_default(false, id);
    virt::set_default(true, id);
    virt::capture_silence(id);
}

// What one unit's callbacks were handed, cycle by cycle.
struct Cycles {
    std::atomic<std::uint64_t> count{0}, frames{0};
    std::atomic<std::uint32_t> fewest{std::numeric_limits<std::uint32_t>::max()}, most{0};
    void note(std::uint32_t n) {
        count.fetch_add(1);
        frames.fetch_add(n);
        if (n < fewest.load()) fewest.store(n);
        if (n > most.load()) most.store(n);
    }
};

Status counted(void* context, std::uint32_t*, const TimeStamp*, std::uint32_t, std::uint32_t frames, AudioBufferList*) {
    static_cast<Cycles*>(context)->note(frames);
    return 0;
}

// The card's clock keeps every unit at its own rate: a call at 8 kHz must capture and play
// 8,000 samples a second on it, not the 48,000 of the card, or the far end gets six times
// the audio it should and the speaker starves.
TEST(VirtualCard, ItsClockMovesEachUnitAtTheUnitsOwnRate) {
    standInCard();
    const std::vector<double> rates{8000, 11025, 16000, 44100, 48000};
    virt::set_voice_units(static_cast<std::uint32_t>(rates.size()));

    std::vector<Cycles> played(rates.size()), captured(rates.size());
    std::vector<Unit*> units;
    Component* c = find_next_component(nullptr, {kUnitTypeOutput, kUnitSubTypeVoiceProcessingIO, kManufacturerApple, 0, 0});
    ASSERT_NE(c, nullptr);
    for (std::size_t i = 0; i < rates.size(); ++i) {
        Unit* unit = nullptr;
        ASSERT_EQ(instance_new(c, &unit), kNoError);
        units.push_back(unit);
        const StreamFormat f{rates[i], kFormatLinearPcm, kFormatFlagSignedInteger | kFormatFlagPacked, 2, 1, 2, 1, 16, 0};
        ASSERT_EQ(unit_set_property(unit, kPropStreamFormat, kUnitScopeOutput, 1, &f, sizeof f), kNoError);
        ASSERT_EQ(unit_set_property(unit, kPropStreamFormat, kUnitScopeInput, 0, &f, sizeof f), kNoError);
        const RenderCallback render{counted, &played[i]};
        ASSERT_EQ(unit_set_property(unit, kPropSetRenderCallback, kUnitScopeInput, 0, &render, sizeof render), kNoError);
        const RenderCallback input{counted, &captured[i]};
        ASSERT_EQ(unit_set_property(unit, kPropSetInputCallback, kUnitScopeGlobal, 0, &input, sizeof input), kNoError);
        ASSERT_EQ(unit_initialize(unit), kNoError);
        ASSERT_EQ(output_unit_start(unit), kNoError);
    }
    virt::start_clock(std::chrono::milliseconds(20));
    EXPECT_TRUE(waitFor([&] { return std::ranges::all_of(played, [](const Cycles& p) { return p.count.load() >= 12; }); }, 5s));
    virt::stop_clock();

    for (std::size_t i = 0; i < rates.size(); ++i) {
        for (const Cycles* side : {&played[i], &captured[i]}) {
            SCOPED_TRACE(std::to_string(int(rates[i])) + " Hz, " + (side == &played[i] ? "played" : "captured"));
            ASSERT_GT(side->count.load(), 0u);
            // 20 ms of the unit's rate a cycle, the part frames made up as they add to one.
            const double owed = rates[i] / 50 * double(side->count.load());
            EXPECT_LT(std::abs(double(side->frames.load()) - owed), 1.0) << side->frames.load() << " frames in "
                                                                          << side->count.load() << " cycles";
            const double perCycle = rates[i] / 50;
            if (perCycle == std::floor(perCycle)) {
                // A whole number of frames a cycle: every cycle has exactly that many.
                EXPECT_EQ(side->fewest.load(), std::uint32_t(perCycle));
                EXPECT_EQ(side->most.load(), std::uint32_t(perCycle));
            } else {
                EXPECT_LE(side->most.load() - side->fewest.load(), 1u);
            }
        }
    }
    for (Unit* unit : units) {
        EXPECT_EQ(output_unit_stop(unit), kNoError);
        EXPECT_EQ(instance_dispose(unit), kNoError);
    }
}

// A unit's callbacks that a test holds in the middle of a cycle, and what they found.
struct Held {
    std::chrono::milliseconds hold{0};
    bool stopOwnUnit = false;
    Unit* unit = nullptr;
    std::atomic<bool> entered{false}, freed{false}, usedAfterFree{false};
    std::atomic<int> ownStop{-1};
};

Status holding(void* context, std::uint32_t*, const TimeStamp*, std::uint32_t, std::uint32_t, AudioBufferList*) {
    auto* held = static_cast<Held*>(context);
    if (held->entered.exchange(true)) return 0;  // the first cycle only
    if (held->stopOwnUnit) held->ownStop.store(output_unit_stop(held->unit));
    std::this_thread::sleep_for(held->hold);
    // Its owner frees what a callback uses once the unit's stop has returned.
    if (held->freed.load()) held->usedAfterFree.store(true);
    return 0;
}

// A unit's stop returns only once its callbacks have ended, as a card's does: the owner
// frees what they use right after it (the call's audio streams). Two bounds keep it from
// hanging: a callback that stops its own unit does not wait for itself, and a callback
// that never ends is waited for 2 s, and the stop then says it failed.
TEST(VirtualCard, AStopReturnsOnlyOnceTheUnitsCallbacksHaveEnded) {
    struct Case {
        const char* name;
        std::chrono::milliseconds hold;
        bool stopOwnUnit;
        Status stop;
        std::chrono::milliseconds stopTakesAtMost;
    };
    const Case cases[] = {
        {"a stop from another thread while the render callback runs", 150ms, false, kNoError, 1500ms},
        {"the render callback stops its own unit", 0ms, true, kNoError, 1500ms},
        {"a callback that does not end within 2 s", 2600ms, false, kIllegalOperation, 2500ms},
    };
    standInCard();
    Component* c = find_next_component(nullptr, {kUnitTypeOutput, kUnitSubTypeVoiceProcessingIO, kManufacturerApple, 0, 0});
    ASSERT_NE(c, nullptr);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Held held;
        held.hold = k.hold;
        held.stopOwnUnit = k.stopOwnUnit;
        ASSERT_EQ(instance_new(c, &held.unit), kNoError);
        const StreamFormat f{8000, kFormatLinearPcm, kFormatFlagSignedInteger | kFormatFlagPacked, 2, 1, 2, 1, 16, 0};
        ASSERT_EQ(unit_set_property(held.unit, kPropStreamFormat, kUnitScopeInput, 0, &f, sizeof f), kNoError);
        const RenderCallback render{holding, &held};
        ASSERT_EQ(unit_set_property(held.unit, kPropSetRenderCallback, kUnitScopeInput, 0, &render, sizeof render),
                  kNoError);
        ASSERT_EQ(unit_initialize(held.unit), kNoError);
        ASSERT_EQ(output_unit_start(held.unit), kNoError);
        std::thread io([] { virt::advance(160); });
        ASSERT_TRUE(waitFor([&] { return held.entered.load(); }, 2s));
        if (!k.stopOwnUnit) {
            const auto asked = std::chrono::steady_clock::now();
            EXPECT_EQ(output_unit_stop(held.unit), k.stop);
            EXPECT_LT(std::chrono::steady_clock::now() - asked, k.stopTakesAtMost);
            if (k.stop == kNoError) held.freed.store(true);
        }
        io.join();
        EXPECT_FALSE(held.usedAfterFree.load()) << "a callback ran on after its unit's stop had returned";
        if (k.stopOwnUnit) {
            EXPECT_EQ(held.ownStop.load(), kNoError);
            // Stopped from its own callback: the next cycle leaves it out.
            held.entered.store(false);
            virt::advance(160);
            EXPECT_FALSE(held.entered.load()) << "a stopped unit got another cycle";
        }
        EXPECT_EQ(instance_dispose(held.unit), kNoError);
    }
}

}  // namespace
}  // namespace platform::audio
