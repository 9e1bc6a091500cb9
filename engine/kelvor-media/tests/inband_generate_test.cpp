// Digit and tone generators: lengths, levels, phase across stretches and
// long-run amplitude.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "kelvor-media/inband/generate.hpp"

namespace {

using namespace kelvor::inband;
using generate::DtmfGenerator;
using generate::Stretch;
using generate::ToneGenerator;

// Amplitude of the component at `hz` over a whole number of its periods (near enough).
double amplitude_at(const std::vector<std::int16_t>& x, double hz, int rate) {
    std::complex<double> acc;
    for (std::size_t n = 0; n < x.size(); ++n)
        acc += static_cast<double>(x[n]) * std::polar(1.0, -2 * std::numbers::pi * hz * n / rate);
    // A sine of amplitude A correlates to A * N / 2 over N samples, so doubling and dividing by N
    // gives A back. An empty `x` would give 0 / 0, a NaN.
    return 2 * std::abs(acc) / x.size();
}

// Peak amplitude of a sine at this level in 16-bit samples: 3.14 dBm0 is full scale, 32768, and
// -10 dBm0 comes to about 7219.
double level(double dbm0) { return std::pow(10.0, (dbm0 - 3.14) / 20) * 32768; }

TEST(DtmfGenerator, KeyFiveAtMinusTenPerTone) {
    DtmfGenerator g(8000, -10, -10, 800, 1280);
    g.start(*dtmf::Digit::from_char('5'));
    std::vector<std::int16_t> all;
    std::int16_t buf[160];
    // `fill` returns how many samples it wrote. 1280 samples make eight full buffers of 160, and
    // the ninth call returns 0 and ends the loop.
    for (std::size_t n; (n = g.fill(buf)) > 0;) all.insert(all.end(), buf, buf + n);
    ASSERT_EQ(all.size(), 1280u);
    EXPECT_TRUE(g.finished());
    EXPECT_EQ(g.fill(buf), 0u);

    // The tone is the first 800 samples, 100 ms, and the other 480 are the pause. In 100 ms 770 Hz
    // makes 77 whole periods but 1336 Hz makes 133.6, hence the 1% tolerance below.
    const std::vector<std::int16_t> tone(all.begin(), all.begin() + 800);
    EXPECT_TRUE(std::all_of(all.begin() + 800, all.end(), [](std::int16_t s) { return s == 0; }));
    EXPECT_NEAR(amplitude_at(tone, 770, 8000), level(-10), 0.01 * level(-10));
    EXPECT_NEAR(amplitude_at(tone, 1336, 8000), level(-10), 0.01 * level(-10));
    EXPECT_NEAR(level(-10), 7200, 20);
    EXPECT_LT(amplitude_at(tone, 697, 8000), 0.05 * level(-10));
    const auto peak = *std::max_element(tone.begin(), tone.end());
    // Two equal sines add up to at most twice the level of one; the extra 1 allows for rounding.
    EXPECT_LE(peak, 2 * level(-10) + 1);
    EXPECT_GT(peak, 1.8 * level(-10));
    EXPECT_EQ(tone[0], 0);  // both sines start at phase zero
}

TEST(DtmfGenerator, FillLengthsFollowTheRemainder) {
    DtmfGenerator g(8000, -10, -10, 800, 1280);
    std::int16_t buf[500];
    EXPECT_EQ(g.fill(buf), 0u);  // idle until started
    g.start(dtmf::Digit{0});
    EXPECT_EQ(g.fill(buf), 500u);
    EXPECT_EQ(g.fill(buf), 500u);
    EXPECT_EQ(g.fill(buf), 280u);
    EXPECT_EQ(g.fill(buf), 0u);
}

TEST(ToneGenerator, ConsentBeepsRepeatKeepingPhase) {
    auto g = ToneGenerator::beeps(16000, 200, 14800, 1400, -18);
    // A beep and its pause make 15 s, 240000 samples at 16 kHz; the other 3200 hold the whole
    // second beep.
    std::vector<std::int16_t> out(240000 + 3200);
    g.fill(out);
    const double a = level(-18);
    for (int i = 0; i < 3200; ++i) {
        const double expect = a * std::sin(2 * std::numbers::pi * 1400 * i / 16000.0);
        ASSERT_NEAR(out[i], expect, 2) << i;
    }
    EXPECT_TRUE(std::all_of(out.begin() + 3200, out.begin() + 240000, [](std::int16_t s) { return s == 0; }));
    // The same frequency again: the oscillator carries on where it stopped.
    for (int i = 0; i < 3200; ++i) {
        const double expect = a * std::sin(2 * std::numbers::pi * 1400 * (3200 + i) / 16000.0);
        ASSERT_NEAR(out[240000 + i], expect, 2) << i;
    }
}

TEST(ToneGenerator, StretchesRestartPhaseOnlyWhenTheFrequencyChanges) {
    // 400 + 450 Hz, then 400 Hz alone, then 425 Hz.
    auto g = ToneGenerator::from_stretches(
        8000, {Stretch{{400, 450}, 80, 0}, Stretch{{400}, 80, 0}, Stretch{{425}, 80, 0}}, -20);
    std::vector<std::int16_t> out(240);
    g.fill(out);
    const double a = level(-20);
    for (int i = 0; i < 80; ++i) {
        const double t = i / 8000.0;
        // Each frequency gets the full level, so two together may peak at 2 * a.
        ASSERT_NEAR(out[i], a * (std::sin(2 * std::numbers::pi * 400 * t) + std::sin(2 * std::numbers::pi * 450 * t)), 2);
        const double t2 = (80 + i) / 8000.0;
        ASSERT_NEAR(out[80 + i], a * std::sin(2 * std::numbers::pi * 400 * t2), 2) << "400 Hz keeps its phase";
        // This uses `t`, counted from the stretch's own start. A 425 Hz sine counted from sample 0
        // would be 8.5 periods in at sample 160, and its sign would be reversed.
        ASSERT_NEAR(out[160 + i], a * std::sin(2 * std::numbers::pi * 425 * t), 2) << "425 Hz starts at zero";
    }
}

TEST(ToneGenerator, AmplitudeHoldsOverAMillionSamples) {
    // The stretch is twice as long as what is read, so no boundary or repeat falls within the run.
    auto g = ToneGenerator::from_stretches(8000, {Stretch{{1004}, 2'000'000, 0}}, -6);
    std::vector<std::int16_t> chunk(8000);
    for (int i = 0; i < 125; ++i) g.fill(chunk);  // a million samples
    // Each fill overwrites `chunk`, so the extremes are those of the last 8000 samples, where any
    // drift would have built up.
    const auto [lo, hi] = std::minmax_element(chunk.begin(), chunk.end());
    EXPECT_NEAR(*hi, level(-6), 0.003 * level(-6));
    EXPECT_NEAR(-*lo, level(-6), 0.003 * level(-6));
}

TEST(ToneGenerator, FullScaleClamps) {
    // At 3.14 dBm0 the peak is 32768, one more than a 16-bit sample can hold, while -32768 fits.
    // At 1000 Hz a period is eight samples, so both peaks are sampled.
    auto g = ToneGenerator::from_stretches(8000, {Stretch{{1000}, 8000, 0}}, 3.14);
    std::vector<std::int16_t> out(8000);
    g.fill(out);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
}

}  // namespace
