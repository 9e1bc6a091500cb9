// A machine without a sound card: ALSA finds no device (an empty configuration stands for
// one), and the process moves to one virtual card that keeps real time on its own, so a
// unit opened on it runs its callbacks as on a card, until the clock is stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace platform::audio
