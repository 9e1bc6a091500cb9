// Answering-machine verdicts from word counts and greeting length, and the
// voicemail beep.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "kelvor-media/inband/amd.hpp"
#include "kelvor-media/inband/beep.hpp"

namespace {

using namespace kelvor::inband;

// Voice-like bursts (a buzz with harmonics) over a quiet line with a little noise.
struct Line {
    int rate = 8000;
    std::vector<std::int16_t> samples;
    std::uint32_t seed = 99;
    double phase = 0;

    double hiss() {
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<double>(seed) / 4294967296.0 * 2 - 1) * 20;
    }
    Line& talk(int ms) {
        for (int i = 0, n = ms * rate / 1000; i < n; ++i) {
            phase += 2 * std::numbers::pi * 140 / rate;
            const double s = 2500 * std::sin(phase) + 1500 * std::sin(2 * phase) + 900 * std::sin(3 * phase) +
                             500 * std::sin(5 * phase);
            samples.push_back(static_cast<std::int16_t>(std::lround(s + hiss())));
        }
        return *this;
    }
    Line& quiet(int ms) {
        for (int i = 0, n = ms * rate / 1000; i < n; ++i) samples.push_back(static_cast<std::int16_t>(std::lround(hiss())));
        return *this;
    }
    Line& tone(double from_hz, double to_hz, int ms, double dbm0 = -20) {
        const double a = std::pow(10.0, (dbm0 - 3.14) / 20) * 32768;
        for (int i = 0, n = ms * rate / 1000; i < n; ++i) {
            const double f = from_hz + (to_hz - from_hz) * i / n;
            phase += 2 * std::numbers::pi * f / rate;
            samples.push_back(static_cast<std::int16_t>(std::lround(a * std::sin(phase) + hiss())));
        }
        return *this;
    }
};

TEST(AnsweringMachine, VerdictTable) {
    struct Case {
        const char* what;
        Line line;
        amd::Verdict verdict;
        amd::Reason reason;
        std::uint32_t words;
        int greeting_ms;
        int decided_at_ms;
        int initial_silence_ms;
    };
    auto five_words = [] {
        Line l;
        l.quiet(200);
        for (int i = 0; i < 5; ++i) l.talk(150).quiet(100);
        return l.quiet(1000);
    };
    auto bursts = [] {
        Line l;
        l.quiet(500).talk(200);
        for (int i = 0; i < 12; ++i) l.quiet(500).talk(100);
        return l.quiet(500);
    };
    const Case cases[] = {
        {"short hello", Line{}.quiet(500).talk(400).quiet(1000), amd::Verdict::Human, amd::Reason::ShortGreeting, 1,
         400, 1600, 500},
        {"two words then a pause", Line{}.quiet(300).talk(300).quiet(200).talk(300).quiet(1000), amd::Verdict::Human,
         amd::Reason::ShortGreeting, 2, 800, 1800, 300},
        {"long greeting", Line{}.quiet(300).talk(2500), amd::Verdict::Machine, amd::Reason::LongGreeting, 1, 1610,
         1910, 300},
        {"five short words", five_words(), amd::Verdict::Machine, amd::Reason::TooManyWords, 5, 1120, 1320, 200},
        {"silence", Line{}.quiet(4000), amd::Verdict::NotSure, amd::Reason::InitialSilence, 0, 0, 3000, 3000},
        {"a click is not a word", Line{}.quiet(500).talk(100).quiet(3500), amd::Verdict::NotSure,
         amd::Reason::InitialSilence, 0, 0, 3000, 3000},
        {"bursts too short for words", bursts(), amd::Verdict::NotSure, amd::Reason::Timeout, 1, 200, 6000, 500},
    };
    // Speech starts and stops on frame edges here, so every length is exact.
    for (const int rate : {8000, 16000}) {
        for (auto tc : cases) {
            if (rate == 16000) {
                // The same script again at 16 kHz.
                Line wide;
                wide.rate = 16000;
                wide.samples.reserve(tc.line.samples.size() * 2);
                for (auto s : tc.line.samples) wide.samples.insert(wide.samples.end(), 2, s);
                tc.line = wide;
            }
            auto d = amd::AnsweringMachineDetector::with_config(rate == 16000, amd::AmdConfig{});
            std::optional<amd::Decision> got;
            for (std::size_t at = 0; at < tc.line.samples.size() && !got; at += 160)
                got = d.process(std::span(tc.line.samples).subspan(at, std::min<std::size_t>(160, tc.line.samples.size() - at)));
            ASSERT_TRUE(got) << tc.what;
            EXPECT_EQ(got->verdict, tc.verdict) << tc.what;
            EXPECT_EQ(got->reason, tc.reason) << tc.what;
            EXPECT_EQ(got->words, tc.words) << tc.what;
            EXPECT_EQ(got->greeting_ms, static_cast<std::uint32_t>(tc.greeting_ms)) << tc.what;
            EXPECT_EQ(got->samples * 1000 / rate, static_cast<std::uint64_t>(tc.decided_at_ms)) << tc.what;
            EXPECT_EQ(got->initial_silence_ms, static_cast<std::uint32_t>(tc.initial_silence_ms)) << tc.what;
            // Decided: more audio changes nothing.
            const std::vector<std::int16_t> more(rate, 3000);
            EXPECT_EQ(d.process(more)->samples, got->samples) << tc.what;
        }
    }
}

TEST(Beep, FoundOnlyForASteadyToneOfBeepLength) {
    struct Case {
        const char* what;
        double from_hz, to_hz;
        int ms;
        double dbm0;
        bool found;
    };
    const Case cases[] = {
        {"1000 Hz for 400 ms", 1000, 1000, 400, -20, true},
        {"quiet beep", 1400, 1400, 300, -33, true},
        {"too quiet", 1400, 1400, 300, -37, false},
        {"1000 Hz for 4 s", 1000, 1000, 4000, -20, false},
        {"100 ms", 1000, 1000, 100, -20, false},
        {"300 Hz", 300, 300, 400, -20, false},
        {"2500 Hz", 2500, 2500, 400, -20, false},
        {"glide 1000 to 1100 Hz in 400 ms", 1000, 1100, 400, -20, false},
        {"glide 1000 to 1050 Hz in 2 s", 1000, 1050, 2000, -20, true},
    };
    for (const int rate : {8000, 16000}) {
        for (const auto& tc : cases) {
            Line l;
            l.rate = rate;
            l.quiet(500).tone(tc.from_hz, tc.to_hz, tc.ms, tc.dbm0).quiet(500);
            auto d = beep::BeepDetector::with_config(rate == 16000, beep::BeepConfig{});
            std::optional<beep::Beep> b;
            for (std::size_t at = 0; at < l.samples.size() && !b; at += 100)
                b = d.process(std::span(l.samples).subspan(at, std::min<std::size_t>(100, l.samples.size() - at)));
            ASSERT_EQ(b.has_value(), tc.found) << tc.what << " at " << rate;
            if (!b || tc.from_hz != tc.to_hz) continue;
            EXPECT_NEAR(b->frequency_hz, tc.from_hz, 5) << tc.what;
            EXPECT_NEAR(b->length * 1000.0 / rate, tc.ms, 20) << tc.what;
            EXPECT_NEAR(b->start * 1000.0 / rate, 500, 20) << tc.what;
            EXPECT_TRUE(d.found());
        }
    }
}

}  // namespace
