// The shared front end: frequency and power readings of known tones, probes
// against a plain DFT, edge estimates and the look-ahead queue.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "kelvor-media/inband/analysis.hpp"

namespace {

using namespace kelvor::inband::analysis;

std::vector<std::int16_t> sine(double hz, double dbm0, int samples, int rate) {
    std::vector<std::int16_t> v;
    const double a = level_amplitude(dbm0);
    for (int i = 0; i < samples; ++i)
        v.push_back(static_cast<std::int16_t>(std::lround(a * std::sin(2 * std::numbers::pi * hz * i / rate + 0.3))));
    return v;
}

TEST(Analyzer, ReadsOffsetAndPowerOfATone) {
    struct Case {
        bool wide;
        std::uint32_t window_ms, hop_ms;
        double analysed, tone, dbm0;
    };
    const Case cases[] = {
        {false, 20, 5, 697, 697, -20},     {false, 20, 5, 697, 711, -20},  {false, 20, 5, 1633, 1600, -25},
        {true, 20, 5, 1209, 1238, -10},    {false, 50, 10, 425, 440, -30}, {true, 50, 10, 350, 345, -20},
        {true, 20, 5, 1800, 1776.7, -20},  {false, 20, 5, 950, 985.2, -20},
    };
    for (const auto& tc : cases) {
        const double f[] = {tc.analysed};
        Analyzer a(tc.wide, tc.window_ms, tc.hop_ms, f);
        const int rate = tc.wide ? 16000 : 8000;
        const auto audio = sine(tc.tone, tc.dbm0, rate / 2, rate);
        std::size_t at = 0;
        int hops = 0;
        std::optional<Reading> first, last;
        while (at < audio.size()) {
            const auto fed = a.feed(std::span(audio).subspan(at));
            at += fed.taken;
            if (!fed.hop_done) continue;
            ++hops;
            auto w = a.window();
            const Reading r = w.reading(0);
            if (!first) first = r;
            last = r;
        }
        ASSERT_TRUE(last);
        EXPECT_FALSE(first->has_estimate) << "one window cannot give a frequency";
        EXPECT_TRUE(last->has_estimate);
        EXPECT_NEAR(last->offset_hz, tc.tone - tc.analysed, 0.3) << tc.analysed << " reading " << tc.tone;
        EXPECT_NEAR(last->power / level_power(tc.dbm0), 1.0, 0.02) << tc.analysed << " reading " << tc.tone;
        EXPECT_NEAR(a.window().power() / level_power(tc.dbm0), 1.0, 0.02);
        EXPECT_EQ(a.hops(), static_cast<std::uint64_t>(hops));
    }
}

TEST(Analyzer, ProbeMatchesAPlainDft) {
    for (const bool wide : {false, true}) {
        const double f[] = {1000};
        Analyzer a(wide, 20, 5, f);
        const int rate = wide ? 16000 : 8000;
        const auto audio = sine(697, -12, rate / 10, rate);
        for (auto s : audio) a.push(s);
        const auto w = a.window();
        // The last window's samples, windowed the same way.
        const std::uint32_t n = a.window_length();
        for (const double hz : {697.0, 1394.0, 2418.0, 3100.5}) {
            std::complex<double> dft;
            for (std::uint32_t i = 0; i < n; ++i) {
                const double win = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / n);
                dft += win * audio[audio.size() - n + i] * std::polar(1.0, -2 * std::numbers::pi * hz * i / rate);
            }
            const Complex p = w.probe(hz);
            const double scale = std::max(std::abs(dft), 1000.0);
            EXPECT_NEAR(p.re, dft.real(), 1e-4 * scale) << hz;
            EXPECT_NEAR(p.im, dft.imag(), 1e-4 * scale) << hz;
            Complex a1, a2;
            w.probe_pair(hz, 2 * hz, a1, a2);
            EXPECT_NEAR(a1.re, p.re, 1e-6 * scale);
            EXPECT_NEAR(a1.im, p.im, 1e-6 * scale);
            double m1 = 0, m2 = 0;
            w.probe_magnitudes(hz, 2 * hz, m1, m2);
            EXPECT_NEAR(m1, std::abs(dft), 1e-4 * scale) << hz;
            EXPECT_NEAR(m2, std::hypot(a2.re, a2.im), 1e-6 * std::max(m2, 1000.0)) << hz;
        }
    }
}

TEST(Analyzer, EdgesClampTheirFractions) {
    struct Case {
        double fraction, neighbour, start, end;
    };
    // A hop at 400 of 40 samples.
    const Case cases[] = {
        {1.0, 0.0, 400, 400}, {0.5, 0.0, 420, 380}, {0.25, 0.25, 420, 380},
        {1.7, 0.0, 400, 400}, {-1, 0.0, 440, 360},  {1.0, 0.9, 380, 420},
    };
    for (const auto& tc : cases) {
        EXPECT_DOUBLE_EQ(start_edge(400, 40, tc.fraction, tc.neighbour), tc.start);
        EXPECT_DOUBLE_EQ(end_edge(400, 40, tc.fraction, tc.neighbour), tc.end);
    }
}

TEST(HopTracker, LeavingHopCarriesTheBestCandidateOfItsLookAhead) {
    HopTracker t(4);
    struct Push {
        std::optional<Candidate> c;
        std::optional<std::uint32_t> leaves_with;  // index of the candidate the leaving hop carries
    };
    const Push pushes[] = {
        {std::nullopt, std::nullopt}, {Candidate{3, 1.0}, std::nullopt}, {std::nullopt, std::nullopt},
        {Candidate{5, 2.0}, 5u},      // hop 0 leaves with the stronger of hops 0..3
        {std::nullopt, 5u},           // hop 1 had 3 but adopted 5's higher power
        {std::nullopt, 5u},           // hop 2
        {std::nullopt, 5u},           // hop 3 itself
        {std::nullopt, std::nullopt}, // hop 4: nothing within its look-ahead
    };
    std::uint64_t n = 0;
    int left = 0;
    for (const auto& p : pushes) {
        const auto out = t.push(n++, 1.0, p.c);
        if (n < 4) {
            EXPECT_FALSE(out);
            continue;
        }
        ASSERT_TRUE(out);
        EXPECT_EQ(out->number, static_cast<std::uint64_t>(left++));
        if (p.leaves_with) {
            ASSERT_TRUE(out->candidate) << out->number;
            EXPECT_EQ(out->candidate->index, *p.leaves_with);
        } else {
            EXPECT_FALSE(out->candidate) << out->number;
        }
    }
}

}  // namespace

namespace {

TEST(Analyzer, HopEnergyIsExactAtFullScale) {
    const double f[] = {1000};
    kelvor::inband::analysis::Analyzer a(false, 20, 5, f);
    // Odd feeds so both the wide and the one-by-one paths are taken.
    std::vector<std::int16_t> v(160, -32768);
    v[3] = 32767;
    std::size_t at = 0;
    for (std::size_t n : {13u, 40u, 7u, 100u})
        while (n > 0) {
            const auto fed = a.feed(std::span(v).subspan(at, n));
            at += fed.taken;
            n -= fed.taken;
        }
    EXPECT_EQ(a.hops(), 4u);
    EXPECT_EQ(a.ring_energy(), 159ull * (1ull << 30) + 32767ull * 32767ull);
    EXPECT_DOUBLE_EQ(a.hop_mean_square(), static_cast<double>(1ull << 30));
}

}  // namespace
