// Sample-rate conversion per 20 ms frame, the work the playback and capture
// paths do once per frame when the device rate differs from the codec's.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kelvor-media/resample/resampler.hpp"

namespace {

void convert_frames(benchmark::State& state, std::uint32_t from, std::uint32_t to) {
    auto r = *kelvor::resample::Resampler::create(from, to);
    const std::size_t n = from / 50;
    std::vector<std::int16_t> in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.13));
    std::vector<std::int16_t> out(r.output_room(n));
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.process(in, out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Resample_48k_to_8k_20ms(benchmark::State& s) { convert_frames(s, 48000, 8000); }
void BM_Resample_8k_to_48k_20ms(benchmark::State& s) { convert_frames(s, 8000, 48000); }
void BM_Resample_48k_to_16k_20ms(benchmark::State& s) { convert_frames(s, 48000, 16000); }
void BM_Resample_44k1_to_8k_20ms(benchmark::State& s) { convert_frames(s, 44100, 8000); }

BENCHMARK(BM_Resample_48k_to_8k_20ms);
BENCHMARK(BM_Resample_8k_to_48k_20ms);
BENCHMARK(BM_Resample_48k_to_16k_20ms);
BENCHMARK(BM_Resample_44k1_to_8k_20ms);

}  // namespace
