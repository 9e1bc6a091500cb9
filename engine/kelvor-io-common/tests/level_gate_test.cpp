/*
 * Checks the gain, the peak meter and the gate against values worked out by hand. The level tests
 * drive Channel::apply directly on one thread, standing in for the device callback, and pass the
 * frame count separately so that window lengths can be hit exactly. The gate test uses real time
 * and a second thread, so its upper time limits are loose where a sleep is involved.
 */
#include "kelvor-io-common/gate/gate.hpp"
#include "kelvor-io-common/level/level.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace kelvor {
namespace {

using namespace std::chrono_literals;

TEST(Gain, FromRatio) {
    struct Case {
        float ratio;
        std::uint16_t step;
    };
    // The cases sit at the edges of rounding and capping: 0.001953125 × 256 is 0.5 and rounds up
    // to 1, 0.0019 gives 0.486 and falls to 0, and 3.998 gives 1023.49, just under the cap.
    const Case cases[] = {
        {1.0f, 256}, {0.5f, 128}, {0.001953125f, 1}, {0.0019f, 0}, {-2.0f, 0}, {-1.0f, 0},
        {10.0f, 1024}, {100.0f, 1024}, {4.0f, 1024}, {3.998f, 1023},
        {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 1024},
    };
    for (const Case& c : cases) EXPECT_EQ(level::Gain::from_ratio(c.ratio), c.step) << c.ratio;
}

TEST(Channel, ApplyGainMuteClipAndPeak) {
    struct Case {
        const char* what;
        std::uint16_t gain;
        bool muted;
        std::vector<std::int16_t> in;
        std::vector<std::int16_t> out;
        std::uint64_t clipped;
        std::uint16_t peak;
    };
    // In the clipping row only the two samples of magnitude 10000 count. 8191 × 4 is 32764, and
    // -8192 × 4 is exactly -32768, which still fits.
    const Case cases[] = {
        {"unity leaves samples alone", 256, false, {0, 1, -1, 32767, -32768}, {0, 1, -1, 32767, -32768}, 0, 32768},
        {"half rounds toward minus infinity", 128, false, {3, -3, 1000}, {1, -2, 500}, 0, 500},
        {"four times clips at full scale", 1024, false, {10000, -10000, 8191, -8192}, {32767, -32768, 32764, -32768}, 2, 32768},
        {"full-scale negative peak", 256, false, {-32768, 100}, {-32768, 100}, 0, 32768},
        {"mute writes zeros and clips nothing", 1024, true, {30000, -30000}, {0, 0}, 0, 0},
        {"gain zero", 0, false, {30000, -30000}, {0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        // The window is far longer than these blocks, so it never completes and level() reads the
        // running peak.
        level::Channel channel(1'000'000);
        channel.set_gain(c.gain);
        channel.set_muted(c.muted);
        std::vector<std::int16_t> samples = c.in;
        channel.apply(samples, samples.size());
        EXPECT_EQ(samples, c.out) << c.what;
        EXPECT_EQ(channel.clipped(), c.clipped) << c.what;
        EXPECT_EQ(channel.level(), c.peak) << c.what;
    }
}

TEST(Channel, MeterWindowCompletesOnTheBlockThatReachesIt) {
    level::Channel channel(4800);
    std::vector<std::int16_t> loud(512, 0);
    loud[7] = -2000;
    std::vector<std::int16_t> quiet(512, 0);
    channel.apply(loud, 512);
    EXPECT_EQ(channel.level(), 2000);  // shows at once
    // Nine blocks make 4,608 frames, still short of 4,800.
    for (int block = 2; block <= 9; ++block) channel.apply(quiet, 512);
    EXPECT_EQ(channel.level(), 2000);
    channel.apply(quiet, 512);  // tenth block: 5,120 ≥ 4,800 completes the window
    EXPECT_EQ(channel.level(), 2000);
    // Were the 320 frames of overshoot carried, these nine blocks would reach 4,928 and close the
    // window, and the level would already read 0.
    for (int block = 1; block <= 9; ++block) channel.apply(quiet, 512);
    EXPECT_EQ(channel.level(), 2000);  // overshoot not carried: nine blocks are not a window
    channel.apply(quiet, 512);
    EXPECT_EQ(channel.level(), 0);

    // Frames counted beyond the samples given: the device asked for more than the ring had.
    level::Channel short_block(100);
    std::vector<std::int16_t> few{500};
    // One sample with 100 frames closes the window at peak 500; the empty block after it closes
    // another at 0, which replaces it.
    short_block.apply(few, 100);
    std::vector<std::int16_t> none;
    short_block.apply(none, 100);
    EXPECT_EQ(short_block.level(), 0);
}

TEST(Channel, MutedChannelFallsToZeroAfterOneWindowAndQuietKeepsSettings) {
    level::Channel channel(10);
    std::vector<std::int16_t> loud(10, 9000);
    channel.apply(loud, 10);
    EXPECT_EQ(channel.level(), 9000);
    channel.set_muted(true);
    channel.set_gain(512);
    loud.assign(10, 9000);
    channel.apply(loud, 10);
    EXPECT_EQ(channel.level(), 0);
    // Mute sets the effective gain to 0, so the doubled gain clips nothing.
    EXPECT_EQ(channel.clipped(), 0u);

    channel.set_muted(false);
    loud.assign(10, 30000);
    // At gain 512 each sample becomes 60000 and clips. Only 4 of 10 frames are counted, so the
    // window is still open and quiet() has a running peak to clear.
    channel.apply(loud, 4);
    EXPECT_EQ(channel.clipped(), 10u);
    channel.quiet();
    EXPECT_EQ(channel.level(), 0);
    EXPECT_EQ(channel.gain(), 512);
    EXPECT_EQ(channel.clipped(), 10u);
    channel.set_window(0);  // a window is at least one frame
    std::vector<std::int16_t> one{-7};
    channel.apply(one, 1);
    // -7 at gain 512 is -14, and the meter reads its magnitude.
    EXPECT_EQ(channel.level(), 14);
}

TEST(Controls, EngineReadingStaysWithinTheSixteenBitPositiveRange) {
    level::Controls controls(100);
    std::vector<std::int16_t> block{-32768, 12};
    controls.channel().apply(block, 2);
    EXPECT_EQ(controls.channel().level(), 32768);
    EXPECT_EQ(controls.level(), 32767);
    controls.set_muted(true);
    controls.set_gain(300);
    EXPECT_TRUE(controls.channel().is_muted());
    EXPECT_EQ(controls.channel().gain(), 300);
}

TEST(Gate, RefusesAfterCloseAndDrainsOnlyWhenNobodyIsInside) {
    gate::Gate gate;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(gate.drained(2s));
    // An empty gate must return from the first test, without the 1 ms sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1ms);

    auto stuck = gate.enter();
    ASSERT_TRUE(stuck.has_value());
    gate.close();
    EXPECT_FALSE(gate.enter().has_value());
    EXPECT_EQ(gate.inside(), 1);  // the refused callback counted out again

    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate.drained(50ms));
    const auto waited = std::chrono::steady_clock::now() - t1;
    // drained() gives up only once the full time-out has passed, so the lower limit is exact.
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 1s);

    std::thread release([&] {
        std::this_thread::sleep_for(20ms);
        // Destroying the guard calls leave(), which lets the waiting drained() finish early. The
        // thread uses `stuck` and must be joined before that goes out of scope.
        stuck.reset();
    });
    EXPECT_TRUE(gate.drained(2s));
    release.join();
    EXPECT_EQ(gate.inside(), 0);
}

}  // namespace
}  // namespace kelvor
