// Sample-rate conversion per 20 ms frame, the work the playback and capture
// paths do once per frame when the device rate differs from the codec's, next to
// speexdsp's resampler at quality 4 (the same number of taps per output).
// Before the timings, each converter's passband ripple and stopband rejection
// are printed, measured with pure tones through the converter itself.
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "kelvor-media/resample/resampler.hpp"

namespace {

constexpr int speex_quality = 4;

using Convert = std::function<std::vector<std::int16_t>(const std::vector<std::int16_t>&)>;

Convert ours(std::uint32_t from, std::uint32_t to) {
    auto r = std::make_shared<kelvor::resample::Resampler>(*kelvor::resample::Resampler::create(from, to));
    return [r](const std::vector<std::int16_t>& in) {
        std::vector<std::int16_t> out(r->output_room(in.size()));
        out.resize(*r->process(in, out));
        return out;
    };
}

Convert speex(std::uint32_t from, std::uint32_t to) {
    int err = 0;
    std::shared_ptr<SpeexResamplerState> s(speex_resampler_init(1, from, to, speex_quality, &err),
                                           speex_resampler_destroy);
    return [s, from, to](const std::vector<std::int16_t>& in) {
        std::vector<std::int16_t> out(in.size() * to / from + 16);
        spx_uint32_t in_len = static_cast<spx_uint32_t>(in.size());
        spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size());
        speex_resampler_process_int(s.get(), 0, in.data(), &in_len, out.data(), &out_len);
        out.resize(out_len);
        return out;
    };
}

// Level in dB, relative to the input tone's, of what comes out at `probe` Hz when
// a one-second tone of `hz` Hz is converted; the settled middle half is projected
// onto the probe frequency.
double tone_level_db(const Convert& convert, std::uint32_t from, std::uint32_t to, double hz, double probe) {
    constexpr double amplitude = 10000;
    std::vector<std::int16_t> in(from);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / from)));
    const auto out = convert(in);
    const std::size_t begin = out.size() / 4, end = out.size() * 3 / 4;
    // Through a Kaiser window: a plain projection leaks the tone itself about
    // 65 dB down into the probe, which would hide the filters' real rejection.
    auto i0 = [](double x) {
        double sum = 1, term = 1;
        for (int k = 1; k < 300; ++k) {
            term *= x * x / 4 / (double(k) * double(k));
            sum += term;
        }
        return sum;
    };
    const double half = double(end - begin - 1) / 2;
    double re = 0, im = 0, weight = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const double x = (double(i - begin) - half) / half;
        const double window = i0(20 * std::sqrt(std::max(0.0, 1 - x * x)));
        const double w = 2 * std::numbers::pi * probe * i / to;
        re += window * out[i] * std::cos(w);
        im += window * out[i] * std::sin(w);
        weight += window;
    }
    const double level = 2 * std::hypot(re, im) / weight;
    return 20 * std::log10(std::max(level, 1e-3) / amplitude);
}

struct Quality {
    double ripple_db = 0;        // largest deviation from 0 dB up to 0.85 of the lower Nyquist
    double rejection_db = 1000;  // weakest rejection of a tone that would alias (down) or image (up)
};

Quality measure(const std::function<Convert(std::uint32_t, std::uint32_t)>& make, std::uint32_t from,
                std::uint32_t to) {
    const double nyquist = std::min(from, to) / 2.0;
    Quality q;
    for (double f = 100; f <= 0.85 * nyquist; f += nyquist / 40)
        q.ripple_db = std::max(q.ripple_db, std::fabs(tone_level_db(make(from, to), from, to, f, f)));
    if (from > to) {
        // Tones above the output's Nyquist frequency, looked for where they fold to.
        for (double f = 1.15 * nyquist; f < 0.97 * from / 2.0; f += nyquist / 10)
            q.rejection_db = std::min(
                q.rejection_db, -tone_level_db(make(from, to), from, to, f, std::fabs(std::remainder(f, 2 * nyquist))));
    } else {
        // In-band tones, looked for at their images above the input's Nyquist frequency.
        for (double f = 100; f <= 0.85 * nyquist; f += nyquist / 10)
            q.rejection_db = std::min(q.rejection_db, -tone_level_db(make(from, to), from, to, f, 2 * nyquist - f));
    }
    return q;
}

void print_quality() {
    std::printf("resampler quality: passband ripple (dB, up to 0.85 of the lower Nyquist) / weakest stopband rejection (dB)\n");
    const std::uint32_t pairs[][2] = {{48000, 8000}, {8000, 48000}, {48000, 16000}, {44100, 8000}, {16000, 48000}, {8000, 16000}};
    for (const auto& p : pairs) {
        const Quality a = measure(ours, p[0], p[1]);
        const Quality b = measure(speex, p[0], p[1]);
        std::printf("  %5u -> %5u Hz  ours %.2f / %.1f   speexdsp q%d %.2f / %.1f\n", p[0], p[1], a.ripple_db,
                    a.rejection_db, speex_quality, b.ripple_db, b.rejection_db);
    }
    std::fflush(stdout);
}

std::vector<std::int16_t> frame(std::uint32_t from) {
    const std::size_t n = from / 50;
    std::vector<std::int16_t> in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.13));
    return in;
}

void convert_ours(benchmark::State& state, std::uint32_t from, std::uint32_t to) {
    auto r = *kelvor::resample::Resampler::create(from, to);
    const auto in = frame(from);
    std::vector<std::int16_t> out(r.output_room(in.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.process(in, out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void convert_speex(benchmark::State& state, std::uint32_t from, std::uint32_t to) {
    int err = 0;
    SpeexResamplerState* s = speex_resampler_init(1, from, to, speex_quality, &err);
    const auto in = frame(from);
    std::vector<std::int16_t> out(in.size() * to / from + 16);
    for (auto _ : state) {
        spx_uint32_t in_len = static_cast<spx_uint32_t>(in.size());
        spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size());
        benchmark::DoNotOptimize(speex_resampler_process_int(s, 0, in.data(), &in_len, out.data(), &out_len));
        benchmark::ClobberMemory();
    }
    speex_resampler_destroy(s);
    state.SetItemsProcessed(state.iterations());
}

void BM_Resample_48k_to_8k_20ms_Ours(benchmark::State& s) { convert_ours(s, 48000, 8000); }
void BM_Resample_48k_to_8k_20ms_Speexdsp(benchmark::State& s) { convert_speex(s, 48000, 8000); }
void BM_Resample_8k_to_48k_20ms_Ours(benchmark::State& s) { convert_ours(s, 8000, 48000); }
void BM_Resample_8k_to_48k_20ms_Speexdsp(benchmark::State& s) { convert_speex(s, 8000, 48000); }
void BM_Resample_48k_to_16k_20ms_Ours(benchmark::State& s) { convert_ours(s, 48000, 16000); }
void BM_Resample_48k_to_16k_20ms_Speexdsp(benchmark::State& s) { convert_speex(s, 48000, 16000); }
void BM_Resample_44k1_to_8k_20ms_Ours(benchmark::State& s) { convert_ours(s, 44100, 8000); }
void BM_Resample_44k1_to_8k_20ms_Speexdsp(benchmark::State& s) { convert_speex(s, 44100, 8000); }

BENCHMARK(BM_Resample_48k_to_8k_20ms_Ours);
BENCHMARK(BM_Resample_48k_to_8k_20ms_Speexdsp);
BENCHMARK(BM_Resample_8k_to_48k_20ms_Ours);
BENCHMARK(BM_Resample_8k_to_48k_20ms_Speexdsp);
BENCHMARK(BM_Resample_48k_to_16k_20ms_Ours);
BENCHMARK(BM_Resample_48k_to_16k_20ms_Speexdsp);
BENCHMARK(BM_Resample_44k1_to_8k_20ms_Ours);
BENCHMARK(BM_Resample_44k1_to_8k_20ms_Speexdsp);

}  // namespace

int main(int argc, char** argv) {
    print_quality();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
