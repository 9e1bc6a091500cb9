#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kelvor-media/plc/concealer.hpp"

namespace {

using kelvor::plc::Concealer;
using kelvor::plc::Gap;
using kelvor::plc::Pitch;

std::vector<std::int16_t> tone(std::size_t from, std::size_t n, double period, double amplitude = 10000) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * double(from + i) / period)));
    return v;
}

int largest_step(const std::vector<std::int16_t>& v) {
    int m = 0;
    for (std::size_t i = 1; i < v.size(); ++i) m = std::max(m, std::abs(v[i] - v[i - 1]));
    return m;
}

int peak(const std::vector<std::int16_t>& v, std::size_t from, std::size_t n) {
    int m = 0;
    for (std::size_t i = from; i < from + n; ++i) m = std::max(m, std::abs(int(v[i])));
    return m;
}

// Feeds 320 samples of a tone as two 160-sample frames.
Concealer with_tone_history(double period) {
    Concealer c;
    for (std::size_t at = 0; at < 320; at += 160) {
        auto frame = tone(at, 160, period);
        c.received(frame);
    }
    return c;
}

TEST(Concealer, PitchSearchTakesTheLongestNearlyBestLag) {
    struct Case {
        double period;
        Pitch pitch;
    };
    // A lag within 231/256 of the best score counts as nearly best. For a pure
    // tone of period P the score at a multiple of P plus d falls as
    // cos^2(2 pi d / P), which stays above 231/256 for |d| <= 0.05 P: the
    // period found is the longest such lag up to 160, a little past the last
    // multiple that fits.
    const std::vector<Case> cases{
        {80, {160, 2}},   // 164 would still qualify, but 160 is the longest lag
        {50, {152, 3}},
        {45, {137, 3}},
        {25, {151, 6}},
        {100, {105, 1}},  // only one cycle fits
    };
    for (const auto& c : cases) {
        Concealer con = with_tone_history(c.period);
        std::vector<std::int16_t> out(160);
        EXPECT_EQ(con.conceal(out), Concealer::concealed);
        ASSERT_TRUE(con.pitch()) << c.period;
        EXPECT_EQ(*con.pitch(), c.pitch) << "tone period " << c.period;
        EXPECT_EQ(con.gap().period, c.pitch.period);
    }
}

TEST(Concealer, ContinuesTheWaveformWithoutAJump) {
    // An integer period repeats exactly; 61.54 samples (130 Hz at 8 kHz) leaves
    // a fractional mismatch that the junction offset has to hide.
    for (const double period : {80.0, 61.538}) {
        Concealer c = with_tone_history(period);
        const auto real = tone(0, 320, period);
        std::vector<std::int16_t> out(160);
        ASSERT_EQ(c.conceal(out), Concealer::concealed);

        std::vector<std::int16_t> joined(real.end() - 40, real.end());
        joined.insert(joined.end(), out.begin(), out.end());
        EXPECT_LE(largest_step(joined), largest_step(real) * 11 / 10) << "period " << period;

        // The junction offset keeps the level continuous but the repeated cycle
        // is slightly out of phase, so the waveform bulges a little past the
        // tone's peak for a taper's length.
        EXPECT_LE(peak(out, 0, out.size()), 12000) << "period " << period;
    }
    // With a period that repeats exactly the invented samples are the tone's
    // own continuation, scaled by the falling gain.
    Concealer c = with_tone_history(80);
    std::vector<std::int16_t> out(40);
    c.conceal(out);
    const auto next = tone(320, 40, 80);
    for (int i = 0; i < 40; ++i) {
        // The gain glides from 1 to the first cycle's (480 - 160 / 2) / 480.
        const double gain = 400.0 / 480.0;
        EXPECT_LE(std::abs(out[i]), std::abs(next[i]) + 1) << i;
        EXPECT_GE(std::abs(out[i]), std::abs(next[i]) * gain - 1) << i;
        if (next[i] != 0 && out[i] != 0) {
            EXPECT_EQ(out[i] > 0, next[i] > 0) << i;
        }
    }
}

TEST(Concealer, FadesToSilenceOver480Samples) {
    for (const bool concealing : {true, false}) {
        Concealer c = with_tone_history(80);
        std::vector<std::int16_t> all;
        std::vector<std::int16_t> frame(20);
        for (int call = 1; call <= 30; ++call) {
            const auto r = c.extend(frame, concealing);
            EXPECT_EQ(r, call <= 24 ? Concealer::concealed : Concealer::exhausted) << "call " << call;
            all.insert(all.end(), frame.begin(), frame.end());
        }
        EXPECT_EQ(c.state(), concealing ? Concealer::Concealing : Concealer::Stretching);
        // Falling envelope: each 80-sample stretch is quieter than the one before.
        for (std::size_t block = 80; block < 480; block += 80)
            EXPECT_LT(peak(all, block, 80), peak(all, block - 80, 80)) << "block at " << block;
        EXPECT_GT(peak(all, 0, 80), 8000);
        // The last samples fade out smoothly, then only zeros follow.
        EXPECT_LT(peak(all, 448, 32), peak(all, 400, 48));
        EXPECT_LT(peak(all, 476, 4), 60);
        EXPECT_EQ(peak(all, 480, all.size() - 480), 0);
    }
}

TEST(Concealer, LongFrameIsCutAt480Samples) {
    Concealer c = with_tone_history(80);
    std::vector<std::int16_t> out(960, 1);
    EXPECT_EQ(c.conceal(out), Concealer::concealed);
    EXPECT_GT(peak(out, 0, 480), 0);
    EXPECT_EQ(peak(out, 480, 480), 0);
    EXPECT_EQ(c.conceal(out), Concealer::exhausted);
}

TEST(Concealer, NoHistoryGivesSilence) {
    Concealer c;
    std::vector<std::int16_t> out(160, 5);
    EXPECT_EQ(c.conceal(out), Concealer::silence);
    EXPECT_EQ(peak(out, 0, out.size()), 0);
    EXPECT_EQ(c.state(), Concealer::Idle);
    EXPECT_EQ(c.stretch(out), Concealer::silence);
}

TEST(Concealer, RealFrameAfterAGapStartsWithACrossFade) {
    Concealer c = with_tone_history(80);
    std::vector<std::int16_t> lost(160);
    c.conceal(lost);

    Gap invented = c.gap();  // what the gap would have played next
    const auto real = tone(480, 160, 80, 6000);
    auto frame = real;
    c.received(frame);

    EXPECT_EQ(c.state(), Concealer::Idle);
    EXPECT_EQ(frame[0], invented.next_sample());
    for (int i = 1; i < 31; ++i) {
        const int g = invented.next_sample();
        EXPECT_GE(frame[i], std::min<int>(g, real[i]) - 1) << i;
        EXPECT_LE(frame[i], std::max<int>(g, real[i]) + 1) << i;
    }
    EXPECT_NEAR(frame[31], real[31], 1);
    EXPECT_TRUE(std::equal(frame.begin() + 32, frame.end(), real.begin() + 32));
    // After a loss the history restarts from the new frame, unfaded.
    ASSERT_EQ(c.history().size(), 160u);
    EXPECT_TRUE(std::equal(real.begin(), real.end(), c.history().begin()));
}

TEST(Concealer, StretchKeepsTheHistory) {
    Concealer c = with_tone_history(80);
    std::vector<std::int16_t> out(40);
    c.stretch(out);
    auto frame = tone(320, 80, 80);
    c.received(frame);
    ASSERT_EQ(c.history().size(), 320u);
    const auto expected = tone(80, 320, 80);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), c.history().begin()));
    // A real frame with no gap before it is left alone.
    auto plain = tone(400, 80, 80);
    const auto copy = plain;
    c.received(plain);
    EXPECT_EQ(plain, copy);
}

TEST(Concealer, ShortHistoryReusesTheCachedPitch) {
    Concealer c = with_tone_history(50);
    std::vector<std::int16_t> out(160);
    c.conceal(out);
    ASSERT_EQ(c.pitch(), (Pitch{152, 3}));

    // 60 samples after the loss: of 152, 101 and 51 only 51 fits.
    auto frame = tone(0, 60, 50);
    c.received(frame);
    c.conceal(out);
    EXPECT_EQ(c.gap().period, 51);
    EXPECT_EQ(c.pitch(), (Pitch{152, 3}));

    // 120 samples: 101 is the longest cached candidate that fits.
    auto longer = tone(0, 120, 50);
    c.received(longer);
    c.conceal(out);
    EXPECT_EQ(c.gap().period, 101);
}

TEST(Concealer, NoCorrelatedLagRepeatsTheLast160Samples) {
    // Only the last 20 samples are non-zero: every lagged window is silent, so
    // no lag qualifies and the gap repeats the longest period allowed.
    Concealer c;
    std::vector<std::int16_t> frame(320, 0);
    for (int i = 300; i < 320; ++i) frame[i] = static_cast<std::int16_t>(100 * (i - 299));
    c.received(frame);
    std::vector<std::int16_t> out(160);
    EXPECT_EQ(c.conceal(out), Concealer::concealed);
    EXPECT_EQ(c.gap().period, 160);
    EXPECT_FALSE(c.pitch());
}

TEST(Concealer, TinyHistoryRepeatsWhatThereIs) {
    Concealer c;
    auto frame = tone(0, 10, 80);
    c.received(frame);
    std::vector<std::int16_t> out(20);
    EXPECT_EQ(c.conceal(out), Concealer::concealed);
    EXPECT_EQ(c.gap().period, 10);
    EXPECT_FALSE(c.pitch());
}

}  // namespace
