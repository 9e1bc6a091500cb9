#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "kelvor-media/nway/convert.hpp"
#include "kelvor-media/resample/resampler.hpp"

namespace {

using kelvor::nway::convert::Converter;
using kelvor::resample::ResampleError;
using kelvor::resample::Resampler;

std::vector<std::int16_t> sine(double freq, double rate, std::size_t n, double amplitude) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * double(i) / rate)));
    return v;
}

// Single-bin DFT: the complex amplitude of one frequency over a stretch.
std::complex<double> bin(const std::vector<std::int16_t>& v, std::size_t from, std::size_t n, double freq,
                         double rate) {
    std::complex<double> acc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = 2 * M_PI * freq * double(from + i) / rate;
        acc += double(v[from + i]) * std::complex<double>(std::cos(t), -std::sin(t));
    }
    return acc * (2.0 / double(n));
}

std::vector<std::int16_t> convert_in_chunks(Resampler& r, const std::vector<std::int16_t>& in, std::size_t chunk) {
    std::vector<std::int16_t> out;
    std::vector<std::int16_t> buf(r.output_room(chunk));
    for (std::size_t at = 0; at < in.size(); at += chunk) {
        const std::size_t n = std::min(chunk, in.size() - at);
        const auto got = r.process(std::span(in).subspan(at, n), buf);
        EXPECT_TRUE(got);
        if (!got) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    return out;
}

TEST(Resampler, FilterShapes) {
    struct Case {
        std::uint32_t from, to, up, down, taps;
    };
    const std::vector<Case> cases{
        {8000, 48000, 6, 1, 64},   {48000, 8000, 1, 6, 384},  {44100, 8000, 80, 441, 354},
        {8000, 16000, 2, 1, 64},   {16000, 8000, 1, 2, 128},  {48000, 16000, 1, 3, 192},
        {8000, 44100, 441, 80, 64}, {8000, 8000, 1, 1, 1},
    };
    for (const auto& c : cases) {
        const auto r = Resampler::create(c.from, c.to);
        ASSERT_TRUE(r) << c.from << "->" << c.to;
        EXPECT_EQ(r->up(), c.up);
        EXPECT_EQ(r->down(), c.down);
        EXPECT_EQ(r->taps(), c.taps);
        EXPECT_EQ(r->coefficients().size(), c.from == c.to ? 0u : std::size_t{c.up} * c.taps);
    }
    EXPECT_EQ(Resampler::create(44100, 8000)->coefficients().size(), 28320u);
}

TEST(Resampler, EveryPhaseSumsToUnity) {
    for (const auto& [from, to] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {8000, 48000}, {48000, 8000}, {44100, 8000}, {8000, 44100}, {16000, 48000}, {48000, 44100}}) {
        const auto r = Resampler::create(from, to);
        ASSERT_TRUE(r);
        const auto c = r->coefficients();
        for (std::uint32_t p = 0; p < r->up(); ++p) {
            const auto phase = c.subspan(std::size_t{p} * r->taps(), r->taps());
            ASSERT_NEAR(std::accumulate(phase.begin(), phase.end(), 0.0), 1.0, 1e-6) << from << "->" << to << " phase " << p;
        }
    }
}

// A full-scale square wave rings past the 16-bit range next to its edges: the
// output holds to the range there and never wraps to the other sign; away from
// the edges it sits on the plateau, rates at the edges included.
TEST(Resampler, FullScaleSquareWaveHoldsToTheRange) {
    for (const auto& [from, to] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {8000, 48000}, {48000, 8000}, {44100, 8000}, {8000, 44100}, {48000, 6000}, {96000, 12000}, {11025, 8000}}) {
        const std::size_t low = std::min(from, to);
        // Plateaus of 100 samples at the lower rate.
        const double half_period = 100.0 / double(low);
        std::vector<std::int16_t> in(from * 2);
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<long>(std::floor(double(i) / double(from) / half_period)) % 2 == 0 ? 32767 : -32768;
        auto r = *Resampler::create(from, to);
        const auto out = convert_in_chunks(r, in, from / 50);
        int checked = 0;
        for (std::size_t n = 0; n < out.size(); ++n) {
            const double t = double(n) / double(to) / half_period;  // in half periods
            const double into = t - std::floor(t);
            if (t < 1 || into < 0.4 || into > 0.6) continue;  // near an edge, or the start
            const bool high = static_cast<long>(std::floor(t)) % 2 == 0;
            ASSERT_GT(high ? out[n] : -out[n], 32000) << from << "->" << to << " sample " << n;
            ++checked;
        }
        EXPECT_GT(checked, 100) << from << "->" << to;
    }
}

TEST(Resampler, Refusals) {
    using Kind = ResampleError::Kind;
    EXPECT_EQ(Resampler::create(48000, 5000).error().kind, Kind::TooFarDown);
    EXPECT_TRUE(Resampler::create(48000, 6000));
    EXPECT_EQ(Resampler::create(0, 8000).error().kind, Kind::ZeroRate);
    EXPECT_EQ(Resampler::create(8000, 0).error().kind, Kind::ZeroRate);
    const auto big = Resampler::create(8001, 48000);  // 16000 phases of 64 taps
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), (ResampleError{Kind::TableTooLarge, 16000, 64}));
    EXPECT_FALSE(big.error().message().empty());

    auto r = *Resampler::create(8000, 48000);
    std::vector<std::int16_t> in(160), out(960);
    const auto short_out = r.process(in, out);
    ASSERT_FALSE(short_out);
    EXPECT_EQ(short_out.error(), (ResampleError{Kind::OutputTooShort, 961, 960}));
    out.resize(961);
    EXPECT_TRUE(r.process(in, out));

    auto same = *Resampler::create(8000, 8000);
    std::vector<std::int16_t> small(159);
    EXPECT_EQ(same.process(in, small).error(), (ResampleError{Kind::OutputTooShort, 160, 159}));
}

TEST(Resampler, EqualRatesCopy) {
    auto r = *Resampler::create(16000, 16000);
    const auto in = sine(440, 16000, 320, 9000);
    std::vector<std::int16_t> out(320);
    ASSERT_EQ(*r.process(in, out), 320u);
    EXPECT_EQ(out, in);
}

TEST(Resampler, BlockSizeDoesNotChangeTheOutput) {
    for (const auto& [from, to] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {8000, 48000}, {48000, 8000}, {44100, 8000}, {16000, 44100}}) {
        const auto in = sine(700, from, 4000, 12000);
        auto whole = *Resampler::create(from, to);
        auto by160 = *Resampler::create(from, to);
        auto by1 = *Resampler::create(from, to);
        auto odd = *Resampler::create(from, to);
        const auto a = convert_in_chunks(whole, in, in.size());
        EXPECT_EQ(convert_in_chunks(by160, in, 160), a) << from << "->" << to;
        EXPECT_EQ(convert_in_chunks(by1, in, 1), a) << from << "->" << to;
        EXPECT_EQ(convert_in_chunks(odd, in, 997), a) << from << "->" << to;
    }
}

// Where the CPU has AVX2 the converter runs a second inner loop; on a long
// random signal, loud enough to be held to the range here and there, it gives
// every sample the baseline loop gives, on every rate pair the engine converts
// between: the output never depends on the machine.
TEST(Resampler, AvxAndBaselineKernelsGiveTheSameSamples) {
    using Kernel = Resampler::Kernel;
    if (Resampler::create(8000, 16000, Kernel::Avx2)->kernel() != Kernel::Avx2) GTEST_SKIP() << "this CPU has no AVX2";
    const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
        {48000, 8000},  {8000, 48000},  {48000, 16000}, {16000, 48000}, {16000, 8000},  {8000, 16000},
        {44100, 8000},  {8000, 44100},  {44100, 16000}, {16000, 44100}, {44100, 48000}, {48000, 44100},
        {48000, 24000}, {24000, 48000}, {24000, 16000}, {16000, 24000}, {24000, 8000},  {8000, 24000},
        {48000, 32000}, {32000, 48000}, {32000, 16000}, {16000, 32000}, {32000, 8000},  {8000, 32000},
        {48000, 12000}, {12000, 48000}, {16000, 12000}, {12000, 16000}, {12000, 8000},  {8000, 12000},
    };
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    for (const auto& [from, to] : pairs) {
        // Three seconds of white noise at full scale, with a full-scale plateau
        // of a few milliseconds every tenth of a second.
        std::vector<std::int16_t> in(3 * std::size_t{from});
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<std::int16_t>(i % (from / 10) < from / 200 ? 32767 : sample(random));
        auto baseline = *Resampler::create(from, to, Kernel::Baseline);
        auto avx2 = *Resampler::create(from, to, Kernel::Avx2);
        ASSERT_EQ(baseline.kernel(), Kernel::Baseline);
        ASSERT_EQ(avx2.kernel(), Kernel::Avx2);
        const auto expected = convert_in_chunks(baseline, in, from / 50);
        const auto got = convert_in_chunks(avx2, in, from / 50);
        ASSERT_EQ(got.size(), expected.size()) << from << "->" << to;
        const auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin());
        EXPECT_EQ(at, got.end()) << from << "->" << to << ": sample " << (at - got.begin()) << " of " << got.size()
                                 << " differs";
        EXPECT_NE(std::count(got.begin(), got.end(), 32767), 0) << from << "->" << to << ": nothing was held";
    }
}

TEST(Resampler, ResetStartsOver) {
    auto r = *Resampler::create(48000, 8000);
    const auto in = sine(1000, 48000, 960, 10000);
    const auto first = convert_in_chunks(r, in, 960);
    convert_in_chunks(r, in, 333);
    r.reset();
    EXPECT_EQ(convert_in_chunks(r, in, 960), first);
}

// A tone passes at its own frequency, level and phase: after the filter has
// filled, the output matches the ideal sine at the new rate sample for sample.
TEST(Resampler, SinePreservesFrequencyLevelAndPhase) {
    const std::vector<std::uint32_t> rates{8000, 16000, 48000};
    for (const std::uint32_t from : rates) {
        for (const std::uint32_t to : rates) {
            for (const double freq : {400.0, 1000.0, 3000.0}) {
                const double amplitude = 10000;
                const auto in = sine(freq, from, from, amplitude);  // one second
                auto r = *Resampler::create(from, to);
                const auto out = convert_in_chunks(r, in, from / 50);  // 20 ms chunks
                const auto ideal = sine(freq, to, to, amplitude);

                // Skip the filter's fill at the start (its delay is taken up by
                // the centred first sample, so samples line up from index 0)
                // and measure half a second.
                const std::size_t start = to / 10;
                const std::size_t n = to / 2;
                ASSERT_GE(out.size(), start + n);
                const auto got = bin(out, start, n, freq, to);
                const auto want = bin(ideal, start, n, freq, to);
                const double level_db = 20 * std::log10(std::abs(got) / std::abs(want));
                const double phase = std::arg(got / want);
                EXPECT_NEAR(level_db, 0.0, 0.01) << from << "->" << to << " at " << freq << " Hz";
                EXPECT_NEAR(phase, 0.0, 0.001) << from << "->" << to << " at " << freq << " Hz";

                // A frequency error would show as a bin just beside the tone
                // taking energy; everything left over is small.
                double residual = 0;
                for (std::size_t i = start; i < start + n; ++i) residual += std::pow(out[i] - ideal[i], 2.0);
                const double rms = std::sqrt(residual / double(n));
                EXPECT_LT(rms, 3.0) << from << "->" << to << " at " << freq << " Hz";
            }
        }
    }
}

TEST(Resampler, DownsamplingRejectsWhatWouldAlias) {
    // 6 kHz does not exist at 8 kHz; without the low-pass it would fold to 2 kHz.
    auto r = *Resampler::create(48000, 8000);
    const auto in = sine(6000, 48000, 48000, 10000);
    const auto out = convert_in_chunks(r, in, 960);
    const auto folded = bin(out, 800, 4000, 2000, 8000);
    EXPECT_LT(20 * std::log10(std::abs(folded) / 10000), -70.0);
}

// Level (dB, relative to the tone's) found at `probe` Hz in one second of a
// tone of `hz` Hz converted; the settled middle half is projected onto the
// probe through a Kaiser window, so the tone's own leakage stays far below what
// is measured (a plain projection leaks it about 65 dB down).
double tone_level_db(std::uint32_t from, std::uint32_t to, double hz, double probe) {
    constexpr double amplitude = 10000;
    auto r = *Resampler::create(from, to);
    const auto out = convert_in_chunks(r, sine(hz, from, from, amplitude), from / 50);
    const std::size_t begin = out.size() / 4;
    const std::size_t n = out.size() / 2;
    static std::vector<double> window;
    if (window.size() != n) {
        window.resize(n);
        auto i0 = [](double x) {
            double sum = 1, term = 1;
            for (int k = 1; k < 300; ++k) {
                term *= x * x / 4 / (double(k) * double(k));
                sum += term;
            }
            return sum;
        };
        const double half = double(n - 1) / 2;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = (double(i) - half) / half;
            window[i] = i0(20 * std::sqrt(std::max(0.0, 1 - x * x)));
        }
    }
    std::complex<double> acc = 0;
    double weight = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = 2 * M_PI * probe * double(begin + i) / double(to);
        acc += window[i] * double(out[begin + i]) * std::complex<double>(std::cos(t), -std::sin(t));
        weight += window[i];
    }
    return 20 * std::log10(std::max(2 * std::abs(acc) / weight, 1e-3) / amplitude);
}

// The rate pairs the engine converts between: the codec rates, the
// application's and the devices' rates, and 44.1 kHz devices, files and L16.
const std::pair<std::uint32_t, std::uint32_t> engine_rate_pairs[] = {
    {48000, 16000}, {48000, 8000}, {16000, 8000},  {16000, 48000}, {8000, 48000}, {8000, 16000},
    {44100, 8000},  {44100, 16000}, {8000, 44100}, {16000, 44100}, {44100, 48000}, {48000, 44100},
};

// Where a frequency lands once sampled at `rate`.
double folded(double hz, double rate) { return std::fabs(std::remainder(hz, rate)); }

// The filter's transition band ends at the lower rate's Nyquist frequency. A
// tone just past the output's Nyquist frequency folds to just below it (down),
// a tone just below the input's Nyquist frequency images to just above it (up):
// each comes out at least 85 dB down (speexdsp at quality 4, with as many taps,
// lets some through 84 dB down, and near the Nyquist frequency far more), as
// does every alias, and every image up to the output's Nyquist frequency,
// further out across the band.
TEST(Resampler, AliasesAndImagesNextToTheNyquistFrequencyAreRejected) {
    constexpr double floor_db = -85;
    for (const auto& [from, to] : engine_rate_pairs) {
        const double nyquist = std::min(from, to) / 2.0;
        std::vector<double> tones;
        for (const double offset : {13.0, 40.0, 100.0, 250.0}) tones.push_back(from > to ? nyquist + offset : nyquist - offset);
        if (from > to) {
            for (double f = 1.1 * nyquist; f < 0.97 * from / 2.0; f += nyquist / 10) tones.push_back(f);
        } else {
            for (double f = 100; f < nyquist; f += nyquist / 10) tones.push_back(f);
        }
        for (const double tone : tones) {
            // Down, the tone itself folds; up, it images around every multiple of the input rate.
            std::vector<double> lands;
            if (from > to) {
                lands.push_back(folded(tone, to));
            } else {
                for (double k = 1; k * from - tone < to / 2.0; ++k) {
                    lands.push_back(k * from - tone);
                    if (k * from + tone < to / 2.0) lands.push_back(k * from + tone);
                }
            }
            for (const double at : lands) {
                if (std::fabs(at - tone) < 20) continue;  // on the tone itself: not measurable
                EXPECT_LE(tone_level_db(from, to, tone, at), floor_db)
                    << from << " -> " << to << " Hz: a tone of " << tone << " Hz at " << at << " Hz";
            }
        }
    }
}

// Up to 0.85 of the lower rate's Nyquist frequency (the telephone band's
// 3,400 Hz at 8,000 Hz) a tone keeps its level within a hundredth of a dB.
TEST(Resampler, PassbandIsFlat) {
    for (const auto& [from, to] : engine_rate_pairs) {
        const double nyquist = std::min(from, to) / 2.0;
        for (double f = 100; f <= 0.85 * nyquist; f += nyquist / 20)
            EXPECT_NEAR(tone_level_db(from, to, f, f), 0.0, 0.01) << from << " -> " << to << " Hz at " << f << " Hz";
        EXPECT_NEAR(tone_level_db(from, to, 0.85 * nyquist, 0.85 * nyquist), 0.0, 0.01) << from << " -> " << to << " Hz";
    }
}

TEST(Resampler, ChunksComeOutExactlyOverLongRuns) {
    struct Case {
        std::uint32_t from, to;
        std::size_t chunk;
    };
    const std::vector<Case> cases{
        {8000, 48000, 160}, {48000, 8000, 960}, {16000, 8000, 320}, {8000, 16000, 160},
        {48000, 16000, 960}, {44100, 48000, 441}, {48000, 44100, 480}, {8000, 44100, 160},
    };
    for (const auto& c : cases) {
        auto r = *Resampler::create(c.from, c.to);
        const std::size_t per_chunk = c.chunk * c.to / c.from;
        std::vector<std::int16_t> in(c.chunk, 1000), out(r.output_room(c.chunk));
        std::uint64_t total = 0;
        const int chunks = 6000;  // one to two minutes of audio
        for (int i = 0; i < chunks; ++i) {
            const std::size_t got = *r.process(in, out);
            total += got;
            if (i >= 2) {
                ASSERT_EQ(got, per_chunk) << c.from << "->" << c.to << " chunk " << i;
            }
        }
        // All that is missing is the filter's look-ahead, less than half a window.
        const std::uint64_t ideal = std::uint64_t{chunks} * per_chunk;
        EXPECT_LE(total, ideal);
        EXPECT_LT(ideal - total, std::uint64_t{r.taps()} * r.up() / r.down() / 2 + 1) << c.from << "->" << c.to;
    }
}

TEST(Converter, FramesFollowTheStreamAfterAZeroLead) {
    auto conv = *Converter::create(8000, 48000, 160);
    const auto in = sine(1000, 8000, 8000, 10000);
    std::vector<std::int16_t> frames;
    std::vector<std::int16_t> frame(960);
    for (std::size_t at = 0; at < in.size(); at += 160) {
        conv.run(std::span(in).subspan(at, 160), frame);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(frames.size(), 48000u);

    // The first frame carries what the filter let out, right-aligned after zeros.
    auto reference = *Resampler::create(8000, 48000);
    std::vector<std::int16_t> first(961);
    const std::size_t n = *reference.process(std::span(in).subspan(0, 160), first);
    ASSERT_LT(n, 960u);
    for (std::size_t i = 0; i < 960 - n; ++i) ASSERT_EQ(frames[i], 0) << i;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(frames[960 - n + i], first[i]) << i;

    // From then on the frames are one continuous stream: the tone, delayed by
    // the first frame's lead.
    const std::size_t lead = 960 - n;
    const auto ideal = sine(1000, 48000, 48000, 10000);
    double worst = 0;
    for (std::size_t i = 960; i < frames.size(); ++i)
        worst = std::max(worst, std::abs(double(frames[i]) - ideal[i - lead]));
    EXPECT_LE(worst, 3.0);
}

TEST(Converter, RefusalsAndFailures) {
    EXPECT_EQ(Converter::create(48000, 5000, 960).error().kind, ResampleError::Kind::TooFarDown);

    auto conv = *Converter::create(48000, 8000, 960);
    std::vector<std::int16_t> frame(160, 7);
    // A chunk longer than the one it was made for overflows its buffer: zeros.
    const std::vector<std::int16_t> too_long(2000, 1000);
    conv.run(too_long, frame);
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](std::int16_t s) { return s == 0; }));

    // Converting to the same rate passes the chunk through.
    auto same = *Converter::create(16000, 16000, 320);
    const auto in = sine(500, 16000, 320, 5000);
    std::vector<std::int16_t> out(320);
    same.run(in, out);
    EXPECT_EQ(out, in);
}

}  // namespace
