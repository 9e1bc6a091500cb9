// Sample-rate conversion per 20 ms frame, the work the playback and capture
// paths do once per frame when the device rate differs from the codec's, next to
// speexdsp's resampler at quality 4 (the same number of taps per output), for
// every rate pair the engine uses. The counter per_output_sample is the time per
// sample produced. The filters' quality is resample_quality's table.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "converters.hpp"

namespace {

using namespace kelvor::bench::resample;

std::vector<std::int16_t> frame(std::uint32_t from) {
    const std::size_t n = from / 50;
    std::vector<std::int16_t> in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.13));
    return in;
}

void per_output_sample(benchmark::State& state, std::size_t produced) {
    state.counters["per_output_sample"] = benchmark::Counter(double(produced) * double(state.iterations()),
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void convert_ours(benchmark::State& state, std::uint32_t from, std::uint32_t to) {
    auto r = *kelvor::resample::Resampler::create(from, to);
    const auto in = frame(from);
    std::vector<std::int16_t> out(r.output_room(in.size()));
    std::size_t produced = 0;
    for (auto _ : state) {
        const auto n = r.process(in, out);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
        produced = *n;
    }
    per_output_sample(state, produced);
}

void convert_speex(benchmark::State& state, std::uint32_t from, std::uint32_t to) {
    int err = 0;
    SpeexResamplerState* s = speex_resampler_init(1, from, to, speex_quality, &err);
    const auto in = frame(from);
    std::vector<std::int16_t> out(in.size() * to / from + 16);
    std::size_t produced = 0;
    for (auto _ : state) {
        spx_uint32_t in_len = static_cast<spx_uint32_t>(in.size());
        spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size());
        benchmark::DoNotOptimize(speex_resampler_process_int(s, 0, in.data(), &in_len, out.data(), &out_len));
        benchmark::ClobberMemory();
        produced = out_len;
    }
    speex_resampler_destroy(s);
    per_output_sample(state, produced);
}

std::string rate_name(std::uint32_t hz) {
    return hz % 1000 == 0 ? std::to_string(hz / 1000) + "k" : std::to_string(hz / 1000) + "k" + std::to_string(hz % 1000 / 100);
}

// BM_Resample_48k_to_8k_20ms_Ours beside BM_Resample_48k_to_8k_20ms_Speexdsp.
const bool registered = [] {
    for (const auto& p : rate_pairs) {
        const std::string name = "BM_Resample_" + rate_name(p.from) + "_to_" + rate_name(p.to) + "_20ms_";
        benchmark::RegisterBenchmark((name + "Ours").c_str(),
                                     [p](benchmark::State& s) { convert_ours(s, p.from, p.to); });
        benchmark::RegisterBenchmark((name + "Speexdsp").c_str(),
                                     [p](benchmark::State& s) { convert_speex(s, p.from, p.to); });
    }
    return true;
}();

}  // namespace
