/*
 * Pins down three kinds of audio code on hand-made input: L16 packing, comfort noise and voice
 * detection. A comfort noise payload is decoded into parameters, and a generator scales its
 * pseudo-random sequence by them; its state moves on with the samples it fills, so results depend
 * on earlier calls. The detector is stateful too: a block is judged against the floor and hangover
 * left by the blocks before it, so the order of the process calls matters. The block sums are
 * compared with plain loops instead of fixed numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "kelvor-media/cn/comfort_noise.hpp"
#include "kelvor-media/formats/l16.hpp"
#include "kelvor-media/vad/block_sums.hpp"
#include "kelvor-media/vad/vad.hpp"

namespace {

using kelvor::cn::ComfortNoise;
using kelvor::cn::Generator;
using kelvor::formats::l16::Format;
using kelvor::vad::Vad;

// ---- L16 ----

TEST(L16, BigEndianRoundTrip) {
    const std::array<std::int16_t, 4> samples{0x0102, -2, 32767, -32768};
    std::array<std::uint8_t, 8> bytes{};
    ASSERT_EQ(Format{1}.encode_into(samples, bytes), 4u);
    // -2 is 0xFFFE and goes out as FF FE, so swapped bytes would show in each pair.
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 8>{0x01, 0x02, 0xFF, 0xFE, 0x7F, 0xFF, 0x80, 0x00}));
    std::array<std::int16_t, 4> back{};
    ASSERT_EQ(Format{1}.decode_into(bytes, back), 4u);
    EXPECT_EQ(back, samples);
}

TEST(L16, PartialFramesAreIgnored) {
    // 321 bytes hold 160 samples and one odd byte. With room for 200 the payload is the limit;
    // with room for 100 the output is.
    std::vector<std::uint8_t> payload(321, 0x11);
    std::vector<std::int16_t> out(200);
    EXPECT_EQ(Format{1}.decode_into(payload, out), 160u);
    std::vector<std::int16_t> small(100);
    EXPECT_EQ(Format{1}.decode_into(payload, small), 100u);

    std::vector<std::int16_t> samples(160, 7);
    std::vector<std::uint8_t> bytes(319, 0xEE);
    EXPECT_EQ(Format{1}.encode_into(samples, bytes), 159u);
    // 319 bytes take 159 samples, which end at index 317, so the last byte must keep its filler
    // value.
    EXPECT_EQ(bytes[318], 0xEE);

    // Stereo writes whole frames only: 5 samples into 6 bytes is one frame.
    std::array<std::int16_t, 5> five{1, 2, 3, 4, 5};
    std::array<std::uint8_t, 6> six{};
    // The result counts samples, not frames: one stereo frame is 2. Zero channels gives 0 for any
    // input here instead of an error.
    EXPECT_EQ(Format{2}.encode_into(five, six), 2u);
    std::array<std::int16_t, 3> three{};
    EXPECT_EQ(Format{2}.decode_into(six, three), 2u);
    EXPECT_EQ(Format{0}.decode_into(six, three), 0u);
}

// ---- comfort noise payloads (RFC 3389) ----

TEST(ComfortNoise, DecodesLevelAndReflectionCoefficients) {
    struct Case {
        std::vector<std::uint8_t> payload;
        std::uint8_t level;
        std::vector<std::int16_t> coefficients;
    };
    // One level byte and 17 coefficients, one more than is kept. The 16 bytes of 127 decode to 0,
    // while the final 0 would show up as -32766 if it were read.
    std::vector<std::uint8_t> seventeen(18, 127);
    seventeen[0] = 40;
    seventeen[17] = 0;  // the 17th coefficient is ignored
    // A coefficient byte b becomes (b - 127) * 258: 0 gives -32766, 254 gives 32766 and 1 gives
    // -126 * 258 = -32508. The byte 255 lies outside that range and gives 0.
    const std::vector<Case> cases{
        {{0x7F}, 127, {}},
        {{0x94}, 20, {}},  // bit 7 of the level byte is ignored
        {{0x00, 0, 127, 254, 255, 1}, 0, {-32766, 0, 32766, 0, -32508}},
        {seventeen, 40, std::vector<std::int16_t>(16, 0)},
    };
    for (const auto& c : cases) {
        const auto cn = ComfortNoise::decode(c.payload);
        ASSERT_TRUE(cn);
        EXPECT_EQ(cn->level, c.level);
        ASSERT_EQ(cn->count, c.coefficients.size());
        for (std::size_t i = 0; i < c.coefficients.size(); ++i) EXPECT_EQ(cn->reflection[i], c.coefficients[i]);
    }
    const auto empty = ComfortNoise::decode({});
    ASSERT_FALSE(empty);
    EXPECT_FALSE(empty.error().message().empty());
}

TEST(ComfortNoise, AmplitudeTableFollowsTheLevel) {
    for (int level = 0; level < 128; ++level)
        EXPECT_EQ(kelvor::cn::amplitude(static_cast<std::uint8_t>(level)),
                  std::lround(32768.0 * std::pow(10.0, -level / 20.0)))
            << level;
    // Level 20 is 3276.8 and rounds up; level 97 is about 0.46 and rounds to 0. Level 200 is not
    // masked to 7 bits here, since 200 & 127 = 72 would give 8.
    EXPECT_EQ(kelvor::cn::amplitude(20), 3277);
    EXPECT_EQ(kelvor::cn::amplitude(60), 33);
    EXPECT_EQ(kelvor::cn::amplitude(97), 0);
    EXPECT_EQ(kelvor::cn::amplitude(200), 0);
}

// Goes through decode, so the generator is set up as by a real one-byte payload with no
// coefficients. The result is dereferenced unchecked, which holds because the payload is never
// empty.
Generator with_level(std::uint8_t level) {
    Generator g;
    g.params = *ComfortNoise::decode(std::array<std::uint8_t, 1>{level});
    return g;
}

TEST(ComfortNoiseGenerator, SilentAndUntouchedBeforeAnyPayload) {
    Generator g;
    // Filled with 99 so that the zeros prove fill wrote them and did not just return early.
    std::vector<std::int16_t> out(160, 99);
    g.fill(out);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; }));
    EXPECT_EQ(g.state, Generator::initial_state);
}

TEST(ComfortNoiseGenerator, SequenceFromTheSessionSeed) {
    // xorshift64 (13, 7, 17) from 0xA5A15A5EED01F00D, top 16 bits less 32768,
    // scaled by 3277/32768 with halves rounded away from zero.
    Generator g = with_level(20);
    std::array<std::int16_t, 6> out{};
    g.fill(out);
    EXPECT_EQ(out, (std::array<std::int16_t, 6>{-2200, -89, -413, -1567, 2912, 1609}));

    // This generator starts from the seed whatever g has drawn, and its fill overwrites g's second
    // one. At level 0 the scale is 32768/32768, so the raw draws appear: -21995 * 3277 / 32768 is
    // -2199.6, the -2200 above.
    Generator full = with_level(0);
    g.fill(out);
    full.fill(out);
    EXPECT_EQ(out, (std::array<std::int16_t, 6>{-21995, -888, -4133, -15672, 29119, 16092}));
}

TEST(ComfortNoiseGenerator, StateCarriesAcrossCalls) {
    Generator once = with_level(30);
    Generator pieces = with_level(30);
    std::vector<std::int16_t> a(480), b(480);
    once.fill(a);
    // Three frames of 160 must continue one sequence, or noise would repeat from frame to frame.
    for (std::size_t i = 0; i < 480; i += 160) pieces.fill(std::span(b).subspan(i, 160));
    EXPECT_EQ(a, b);
    EXPECT_EQ(once.state, pieces.state);
}

TEST(ComfortNoiseGenerator, LevelSetsPeakAndPower) {
    Generator g = with_level(20);
    std::vector<std::int16_t> out(48000);
    g.fill(out);
    int peak = 0;
    double power = 0;
    for (auto s : out) {
        peak = std::max(peak, std::abs(int(s)));
        power += double(s) * s;
    }
    EXPECT_LE(peak, 3277);
    EXPECT_GE(peak, 3200);
    // Uniform noise: RMS is the peak over sqrt(3).
    EXPECT_NEAR(std::sqrt(power / out.size()), 3277 / std::sqrt(3.0), 30);

    // Level 127 scales to zero, yet the state still advances. That sets it apart from a generator
    // without a payload, whose state stays put.
    Generator quiet = with_level(127);
    const auto before = quiet.state;
    quiet.fill(out);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; }));
    EXPECT_NE(quiet.state, before);
}

// ---- voice activity ----

std::vector<std::int16_t> tone(std::size_t n, double amplitude, double period) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * i / period));
    return v;
}

// A square wave that flips every 4 samples. Its mean square is exactly level * level, and 160
// samples give 39 sign changes, so tests can work out the floor by hand.
std::vector<std::int16_t> hum(std::size_t n, std::int16_t level) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (i / 4) % 2 ? level : std::int16_t(-level);
    return v;
}

TEST(Vad, SingleSampleIsNeverSilence) {
    Vad v(1600);
    const std::array<std::int16_t, 1> one{0};
    EXPECT_FALSE(v.process(one));
    EXPECT_FALSE(v.floor_set());
}

TEST(Vad, HangoverHoldsNineBlocksAfterSpeech) {
    // The hangover is counted in samples: 1600 is ten blocks of 160. Nine silent blocks leave 160,
    // and the tenth uses up the rest and is the first answered true.
    Vad v(1600);
    const auto quiet = hum(160, 10);
    // Against the starting floor of 25 the first block is loud; it sets the floor.
    EXPECT_FALSE(v.process(quiet));
    EXPECT_EQ(v.floor(), 100);
    EXPECT_FALSE(v.process(tone(160, 8000, 40)));
    EXPECT_EQ(v.hangover_left(), 1600u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_FALSE(v.process(quiet)) << "silent block " << i + 1;
        EXPECT_EQ(v.floor(), 100) << "floor moves only on answers of true";
    }
    EXPECT_EQ(v.hangover_left(), 160u);
    EXPECT_TRUE(v.process(quiet));
    EXPECT_EQ(v.hangover_left(), 0u);
}

TEST(Vad, FloorFallsFastAndRisesSlowly) {
    // No hangover, so the answer is the bare decision for the block.
    Vad v(0);
    EXPECT_FALSE(v.process(hum(160, 40)));  // the first block sets the floor
    EXPECT_EQ(v.floor(), 1600);
    EXPECT_TRUE(v.process(hum(160, 10)));  // power 100: d = -1500, step -187
    EXPECT_EQ(v.floor(), 1413);
    // Power 2000 against a floor of 1413: 2P < 3F and a slow waveform, so
    // silence; the floor rises by d / 32.
    EXPECT_TRUE(v.process(hum(160, 44)));
    // 44 squared is 1936, so d is 523 and the integer division adds 16: the floor becomes 1429.
    EXPECT_EQ(v.floor(), 1413 + (1936 - 1413) / 32);
    // Quiet blocks never take the floor below 25.
    for (int i = 0; i < 100; ++i) v.process(std::vector<std::int16_t>(160, 0));
    EXPECT_EQ(v.floor(), 25);
}

TEST(Vad, BusyZeroCrossingsCountAsSpeechAboveTheFloor) {
    Vad v(0);
    v.process(hum(160, 40));  // floor 1600
    // Power just above the floor, but crossing every sample: speech.
    std::vector<std::int16_t> hiss(160);
    // Power is 1681, within one and a half times the floor of 1600, so only the 159 sign changes
    // can make it speech. That answer leaves the floor alone, and the next block meets the same
    // 1600.
    for (std::size_t i = 0; i < hiss.size(); ++i) hiss[i] = i % 2 ? 41 : -41;
    EXPECT_FALSE(v.process(hiss));
    // The same power with few crossings is silence.
    EXPECT_TRUE(v.process(hum(160, 41)));
}

// The packed sums against the plain loops, over lengths on both sides of the eight a pass
// takes, blocks long enough to empty the per-lane counts, the extremes (the square of
// -32768 twice over fills 32 bits) and zeros, which change no sign.
TEST(VadBlockSums, AreThePlainSumsForEveryLengthAndExtreme) {
    const auto plain = [](const std::vector<std::int16_t>& s) {
        std::uint64_t squares = 0;
        std::uint64_t changes = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            squares += static_cast<std::uint64_t>(std::int64_t{s[i]} * s[i]);
            // A zero makes the product 0, so -5, 0, 5 counts no change although the sign differs
            // across the zero.
            if (i > 0 && std::int64_t{s[i - 1]} * s[i] < 0) ++changes;
        }
        return std::pair{squares, changes};
    };
    // A fixed seed makes failures repeatable. The lambdas below share this engine by reference, so
    // the samples of a case depend on the draws before it.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::uniform_int_distribution<int> small(-1, 1);
    struct Case {
        const char* name;
        std::function<std::int16_t(std::size_t)> sample;
    };
    const std::vector<Case> cases{
        {"all -32768", [](std::size_t) { return std::int16_t{-32768}; }},
        {"-32768 and 32767 in turn", [](std::size_t i) { return std::int16_t(i % 2 ? 32767 : -32768); }},
        {"zeros between signs", [](std::size_t i) { return std::int16_t(i % 3 == 1 ? 0 : (i % 2 ? 5 : -5)); }},
        {"-1, 0 and 1", [&](std::size_t) { return std::int16_t(small(random)); }},
        {"any", [&](std::size_t) { return std::int16_t(any(random)); }},
    };
    std::vector<std::size_t> lengths;
    // 0 to 25 covers each remainder of eight at least three times, with the empty block included.
    for (std::size_t n = 0; n <= 25; ++n) lengths.push_back(n);
    for (std::size_t n : {159u, 160u, 161u, 960u, 32767u, 32768u, 32769u, 32776u, 70001u}) lengths.push_back(n);
    for (const Case& c : cases) {
        for (std::size_t n : lengths) {
            std::vector<std::int16_t> s(n);
            for (std::size_t i = 0; i < n; ++i) s[i] = c.sample(i);
            const auto [squares, changes] = plain(s);
            EXPECT_EQ(kelvor::vad::sum_of_squares(s), squares) << c.name << ", " << n << " samples";
            // One extra element holds 7.5, which no 16-bit sample converts to, so a write past the
            // end is noticed.
            std::vector<float> copied(n + 1, 7.5f);
            EXPECT_EQ(kelvor::vad::copy_sum_of_squares(s, copied.data()), squares) << c.name << ", " << n << " samples";
            // A float represents each 16-bit integer exactly, so equality is a fair test.
            EXPECT_TRUE(std::equal(s.begin(), s.end(), copied.begin())) << c.name << ", " << n << " samples";
            EXPECT_EQ(copied[n], 7.5f) << "wrote past the copy, " << n << " samples";
            EXPECT_EQ(kelvor::vad::sign_changes(s), changes) << c.name << ", " << n << " samples";
        }
    }
}

}  // namespace
