// Call-progress tones by region and cadence, and the special information tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "kelvor-media/inband/progress.hpp"

namespace {

using namespace kelvor::inband::progress;

struct Tone {
    ProgressTone tone;
    std::uint64_t at;
};
struct Sit {
    std::array<double, 3> hz;
    std::array<std::uint32_t, 3> ms;
    std::uint64_t at;
};

// Keeps the detector's reports in the order they come. `at` is a sample index at the audio's own
// rate, counted from its first sample, so the expected values below are milliseconds times samples
// per millisecond.
struct ProgressCollect : ProgressReporter {
    std::vector<Tone> tones;
    std::vector<Sit> sits;
    void tone(ProgressTone t, std::uint64_t at) override { tones.push_back({t, at}); }
    void special_information(const std::array<double, 3>& hz, const std::array<std::uint32_t, 3>& ms,
                             std::uint64_t at) override {
        sits.push_back({hz, ms, at});
    }
};

// Audio built from tone bursts (each frequency at its own level) and silences.
struct Audio {
    int rate = 8000;
    std::vector<std::int16_t> samples;
    // One running phase per position in a burst's frequency list, so a burst may hold at most four
    // frequencies.
    double phase[4] = {};

    // Appends a burst. Frequencies without an entry in `dbm0` are played at -20 dBm0. Phases carry
    // over from the burst before, so bursts set back to back join without a jump even when the
    // frequency changes.
    Audio& on(std::vector<double> hz, int ms, std::vector<double> dbm0 = {}) {
        const int n = ms * rate / 1000;
        for (int i = 0; i < n; ++i) {
            double s = 0;
            for (std::size_t k = 0; k < hz.size(); ++k) {
                const double level = k < dbm0.size() ? dbm0[k] : -20.0;
                s += std::pow(10.0, (level - 3.14) / 20) * 32768 * std::sin(phase[k]);
                phase[k] += 2 * std::numbers::pi * hz[k] / rate;
            }
            // The sum is not clamped, so the levels asked for must fit 16 bits together. Two tones
            // at -20 dBm0 peak near 4570.
            samples.push_back(static_cast<std::int16_t>(std::lround(s)));
        }
        return *this;
    }
    Audio& off(int ms) {
        samples.insert(samples.end(), ms * rate / 1000, 0);
        return *this;
    }
    // `cycles` repetitions of a pattern of (on, off) pairs.
    Audio& cadence(const std::vector<double>& hz, const std::vector<OnOff>& pattern, int cycles) {
        // Each cycle ends with its pause, so the last burst is closed by silence as well.
        for (int c = 0; c < cycles; ++c)
            for (const auto& p : pattern) on(hz, static_cast<int>(p.on_ms)).off(static_cast<int>(p.off_ms));
        return *this;
    }
};

// Feeds the audio in blocks of 160 samples, 20 ms at 8 kHz and 10 ms at 16 kHz, with a shorter
// last block if need be. Nothing is flushed at the end, so a test whose report depends on a burst
// ending has to add silence after it.
ProgressCollect run(Region region, const Audio& audio, ProgressConfig config = {}) {
    const auto cads = cadences(region);
    auto d = ProgressDetector::with_config(audio.rate == 16000, cads, config);
    ProgressCollect c;
    for (std::size_t at = 0; at < audio.samples.size(); at += 160)
        d.process(std::span(audio.samples).subspan(at, std::min<std::size_t>(160, audio.samples.size() - at)), c);
    return c;
}

std::string names(const ProgressCollect& c) {
    // Indexed by the numeric value of the tone, so the order here has to follow the enum's.
    static const char* n[] = {"Dial", "Ringback", "Busy", "Congestion", "CallWaiting", "SIT"};
    std::string s;
    for (const auto& t : c.tones) s += std::string(s.empty() ? "" : ",") + n[static_cast<int>(t.tone)];
    return s;
}

TEST(ProgressTones, EachRegionsBusyRingbackCongestionAndDial) {
    struct Case {
        Region region;
        ProgressTone tone;
        const char* expect;
    };
    const Case cases[] = {
        {Region::Europe, ProgressTone::Busy, "Busy"},
        {Region::Europe, ProgressTone::Ringback, "Ringback"},
        {Region::Europe, ProgressTone::Congestion, "Congestion"},
        {Region::Europe, ProgressTone::Dial, "Dial"},
        {Region::NorthAmerica, ProgressTone::Busy, "Busy"},
        {Region::NorthAmerica, ProgressTone::Ringback, "Ringback"},
        {Region::NorthAmerica, ProgressTone::Congestion, "Congestion"},
        {Region::NorthAmerica, ProgressTone::Dial, "Dial"},
        {Region::UnitedKingdom, ProgressTone::Busy, "Busy"},
        {Region::UnitedKingdom, ProgressTone::Ringback, "Ringback"},
        {Region::UnitedKingdom, ProgressTone::Congestion, "Congestion"},
        {Region::UnitedKingdom, ProgressTone::Dial, "Dial"},
    };
    for (const int rate : {8000, 16000}) {
        for (const auto& tc : cases) {
            // The audio is built from the region's own table, so the case follows changes to the
            // cadences. Should a tone be listed more than once, the last entry is used.
            Cadence cad;
            for (const auto& c : cadences(tc.region))
                if (c.tone == tc.tone) cad = c;
            Audio a;
            a.rate = rate;
            a.off(300);
            // An empty pattern means a continuous tone. It is reported by its duration, so it gets
            // 3 s, past the two and a half seconds that a dial tone needs.
            if (cad.pattern.empty()) {
                a.on(cad.frequencies, 3000).off(200);
            } else {
                a.cadence(cad.frequencies, cad.pattern, 3);
            }
            const auto c = run(tc.region, a);
            // The whole list is compared, so a second report of the same tone or an extra one of
            // another tone fails too.
            EXPECT_EQ(names(c), tc.expect) << "region " << static_cast<int>(tc.region) << " " << tc.expect << " at "
                                           << rate;
            if (!c.tones.empty()) {
                // The time reported is the start of the first burst, after 300 ms of silence:
                // sample 2400 at 8 kHz, give or take 160.
                EXPECT_NEAR(static_cast<double>(c.tones[0].at), 0.3 * rate, 0.02 * rate);
            }
        }
    }
}

TEST(ProgressTones, BusyIsReportedWhenTheSecondBurstEndsAndOnlyOnce) {
    Audio a;
    a.off(100).on({425}, 500).off(500).on({425}, 500);
    auto c = run(Region::Europe, a.off(100));
    ASSERT_EQ(names(c), "Busy");
    // The first burst starts at 100 ms, sample 800. The report comes once the second burst has
    // ended but carries the time at which the tone began.
    EXPECT_NEAR(static_cast<double>(c.tones[0].at), 800, 20);

    // One burst less: not yet.
    Audio b;
    b.off(100).on({425}, 500).off(600);
    EXPECT_EQ(names(run(Region::Europe, b)), "");

    // With two cycles asked, three bursts are not enough and four are.
    ProgressConfig two;
    two.cycles = 2;
    Audio three, four;
    three.off(100).cadence({425}, {{500, 500}}, 2).on({425}, 400).off(100);
    four.off(100).cadence({425}, {{500, 500}}, 3).off(100);
    EXPECT_EQ(names(run(Region::Europe, three, two)), "");
    EXPECT_EQ(names(run(Region::Europe, four, two)), "Busy");
}

TEST(ProgressTones, ContinuousDialIsReportedAfterTwoAndAHalfSeconds) {
    Audio a;
    a.off(400).on({425}, 2400);
    EXPECT_EQ(names(run(Region::Europe, a)), "");
    // Adds to the same audio with the phase running on, so the tone is now 2700 ms without a
    // break. `run` makes a new detector and hears it all from the start.
    a.on({425}, 300);
    const auto c = run(Region::Europe, a);
    ASSERT_EQ(names(c), "Dial");
    // Sample 3200 is 400 ms, where the tone began, not where the two and a half seconds were
    // reached.
    EXPECT_NEAR(static_cast<double>(c.tones[0].at), 3200, 40);
}

TEST(ProgressTones, SpreadBetweenATonesFrequencies) {
    // North American ringback with the 480 Hz tone under the 440 Hz one.
    struct Case {
        double weaker_db;
        const char* expect;
    };
    // The accepted spread ends somewhere between 8 and 12 dB.
    for (const Case tc : {Case{0, "Ringback"}, Case{8, "Ringback"}, Case{12, ""}, Case{20, ""}}) {
        Audio a;
        a.off(200);
        // Ringback can be matched from the end of the second burst on. The third burst checks that
        // it is not reported again.
        for (int i = 0; i < 2; ++i) a.on({440, 480}, 2000, {-20, -20 - tc.weaker_db}).off(4000);
        a.on({440, 480}, 2000, {-20, -20 - tc.weaker_db}).off(200);
        EXPECT_EQ(names(run(Region::NorthAmerica, a)), tc.expect) << tc.weaker_db << " dB";
    }
}

TEST(ProgressTones, LevelAndToneToRest) {
    struct Case {
        double tone_dbm0;
        double noise_dbm0;  // white noise over the whole signal; below -90 for none
        const char* expect;
    };
    const Case cases[] = {
        {-36, -100, "Busy"}, {-40, -100, ""},  // minimum level -38 dBm0
        {-20, -32, "Busy"},  {-20, -18, ""},   // the tone 6 dB over the rest
    };
    for (const auto& tc : cases) {
        Audio a;
        a.off(100);
        for (int i = 0; i < 3; ++i) a.on({425}, 500, {tc.tone_dbm0}).off(500);
        // The fixed seed gives every case the same noise sequence on every run, so a result near a
        // limit does not change from run to run.
        std::uint32_t seed = 7;
        // Uniform noise of this mean square: amplitude sqrt(3 * power).
        const double p = std::pow(10.0, (tc.noise_dbm0 - 3.14) / 20) * 32768 / std::sqrt(2.0);
        // Covers the pauses as well as the bursts. `p` is the RMS of a sine at the noise level,
        // and a uniform value in -1 to 1 has a mean square of 1/3, hence the factor sqrt(3). At
        // -32 dBm0 `p` is about 405 and the noise stays within about 702. At -100 dBm0 it stays
        // under 0.3, so it moves a sample by one step at most.
        for (auto& s : a.samples) {
            // The unsigned product wraps modulo 2^32, which the generator relies on.
            seed = seed * 1664525u + 1013904223u;
            const double u = static_cast<double>(seed) / 4294967296.0 * 2 - 1;
            // Clamped before the cast because tone and noise together could leave the 16-bit
            // range.
            s = static_cast<std::int16_t>(std::clamp(s + u * p * std::sqrt(3.0), -32768.0, 32767.0));
        }
        EXPECT_EQ(names(run(Region::Europe, a)), tc.expect) << tc.tone_dbm0 << " dBm0 over " << tc.noise_dbm0;
    }
}

TEST(Cadence, MatchTable) {
    struct Case {
        const char* what;
        std::vector<OnOff> pattern;
        std::vector<std::uint32_t> spans;
        std::uint32_t cycles;
        bool match;
    };
    // Two different on/off pairs in one cycle. A match may begin at either pair, but the spans
    // must then follow the pattern in step.
    const std::vector<OnOff> uk_congestion = {{400, 350}, {225, 525}};
    // Spans are in milliseconds, oldest first, alternating tone and silence; a matching row ends
    // on a tone. A match takes two spans per pair and cycle plus one closing burst: three for one
    // pair, five for two pairs or two cycles. For short spans a difference of 40 ms is still
    // allowed, so 140 passes for 100 and 141 does not.
    const Case cases[] = {
        {"ringback on 1150 of 1000", {{1000, 4000}}, {1150, 4000, 1000}, 1, true},
        {"ringback on 1250 of 1000", {{1000, 4000}}, {1250, 4000, 1000}, 1, false},
        {"500 against 250", {{250, 250}}, {500, 250, 250}, 1, false},
        {"280 against 250", {{250, 250}}, {280, 250, 250}, 1, true},
        {"absolute 40 ms floor", {{100, 100}}, {140, 60, 100}, 1, true},
        {"beyond the floor", {{100, 100}}, {141, 100, 100}, 1, false},
        {"too few spans", {{500, 500}}, {500, 500}, 1, false},
        {"only the newest spans count", {{500, 500}}, {3000, 100, 500, 500, 500}, 1, true},
        {"uk congestion from its first on", uk_congestion, {400, 350, 225, 525, 400}, 1, true},
        {"uk congestion from its second on", uk_congestion, {225, 525, 400, 350, 225}, 1, true},
        {"uk congestion out of step", uk_congestion, {400, 525, 225, 350, 400}, 1, false},
        {"two cycles need five spans", {{500, 500}}, {500, 500, 500}, 2, false},
        {"two cycles", {{500, 500}}, {500, 500, 500, 500, 500}, 2, true},
        {"continuous never matches", {}, {500, 500, 500}, 1, false},
    };
    for (const auto& tc : cases) {
        ProgressConfig config;
        config.cycles = tc.cycles;
        History h;
        std::uint64_t at = 0;
        // Milliseconds become samples at 8 per millisecond, the same factor that `matches_cadence`
        // is given below.
        for (auto v : tc.spans) {
            push_span(h, Span{at, v * 8ull});
            at += v * 8ull;
        }
        EXPECT_EQ(matches_cadence(h, tc.pattern, config, 8.0), tc.match) << tc.what;
    }
}

TEST(Cadence, HistoryKeepsEighteenSpansUnderAFlood) {
    History h;
    for (std::uint64_t i = 0; i < 10000; ++i) {
        // The start doubles as a serial number, which shows below which spans were kept.
        push_span(h, Span{i, i});
        ASSERT_LE(h.count, History::most);
    }
    EXPECT_EQ(h.from_end(0).start, 9999u);
    // `from_end(0)` is the newest span and `from_end(count - 1)` the oldest one kept. With 18
    // kept, the oldest starts at 9982, so no span in between was lost.
    EXPECT_EQ(h.from_end(h.count - 1).start, 10000u - h.count);
}

TEST(SpecialInformationTone, SegmentsInOrderAreReportedWithTheirLengths) {
    struct Case {
        const char* what;
        std::vector<double> hz;
        std::vector<int> ms;
        bool reported;
    };
    // The rows lie on both sides of the limits: 985.2 Hz is accepted for 950 and 1010 Hz is not,
    // and segments of 274 and 380 ms are accepted while 200 and 450 ms are not.
    const Case cases[] = {
        {"nominal 274 ms", {950, 1400, 1800}, {274, 274, 274}, true},
        {"network offsets", {985.2, 1428.5, 1776.7}, {380, 274, 380}, true},
        {"wrong order", {1400, 950, 1800}, {274, 274, 274}, false},
        {"segment too short", {950, 1400, 1800}, {274, 200, 274}, false},
        {"segment too long", {950, 1400, 1800}, {274, 450, 274}, false},
        {"too far off", {1010, 1400, 1800}, {274, 274, 274}, false},
    };
    for (const int rate : {8000, 16000}) {
        for (const auto& tc : cases) {
            Audio a;
            a.rate = rate;
            a.off(200);
            // The three segments follow each other without a pause. The silence after them closes
            // the third.
            for (int i = 0; i < 3; ++i) a.on({tc.hz[i]}, tc.ms[i]);
            a.off(300);
            const auto c = run(Region::Europe, a);
            // Neither a complete sequence nor a refused one may be taken for a call-progress tone.
            EXPECT_TRUE(c.tones.empty()) << tc.what;
            ASSERT_EQ(c.sits.size(), tc.reported ? 1u : 0u) << tc.what << " at " << rate;
            if (!tc.reported) continue;
            for (int i = 0; i < 3; ++i) {
                // The report carries the frequencies measured, not the nominal ones: 985.2 Hz has
                // to come back within 4 Hz, so 950 would fail.
                EXPECT_NEAR(c.sits[0].hz[i], tc.hz[i], 4) << tc.what;
                EXPECT_NEAR(c.sits[0].ms[i], tc.ms[i], 6) << tc.what;
            }
            EXPECT_NEAR(static_cast<double>(c.sits[0].at), 0.2 * rate, 0.005 * rate) << tc.what;
        }
    }
}

TEST(SpecialInformationTone, AStrayFirstSegmentRestartsTheSequence) {
    Audio a;
    // The first 950 Hz burst is followed by silence instead of 1400 Hz. The complete sequence
    // starts with the second one, at 100 + 300 + 200 = 600 ms.
    a.off(100).on({950}, 300).off(200).on({950}, 274).on({1400}, 274).on({1800}, 274).off(200);
    const auto c = run(Region::NorthAmerica, a);
    ASSERT_EQ(c.sits.size(), 1u);
    // Sample 4800 is the start of the second 950 Hz segment; a time kept from the stray one would
    // be 800.
    EXPECT_NEAR(static_cast<double>(c.sits[0].at), 600 * 8, 40);
}

}  // namespace
