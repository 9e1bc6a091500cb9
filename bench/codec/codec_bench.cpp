// G.711 per 20 ms frame (160 samples at 8 kHz) next to spandsp's coder, and the
// cost of starting a concealment (the pitch search) on a full history.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kelvor-media/g711/law.hpp"
#include "kelvor-media/plc/concealer.hpp"

namespace {

using kelvor::g711::Law;

// Sums a slow sine, a faster one and a repeatable pseudo-random term, so a given n yields the same
// samples in each run. The sum is done in double, which lets the unsigned remainder combine with
// the negative offset without wrapping. It stays within 12300 either side of zero (9000 + 3000 +
// 300), inside int16 range; i = 1 gives 1529.
std::vector<std::int16_t> speechlike(std::size_t n) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>(9000 * std::sin(i * 0.071) + 3000 * std::sin(i * 0.37) + (i * 7919 % 601) - 300);
    return v;
}

// Input and output are built before the loop, leaving just the encoding in the measured time.
// G.711 makes one byte per sample, hence 160 bytes for 160 samples.
void encode_frame(benchmark::State& state, Law law) {
    const auto pcm = speechlike(160);
    std::vector<std::uint8_t> out(160);
    for (auto _ : state) {
        benchmark::DoNotOptimize(law.encode_into(pcm, out));
        // Makes the compiler treat the bytes in out as read, so it can't drop the stores.
        benchmark::ClobberMemory();
    }
    // One item is one frame, so items per second divided by 50 is the number of real-time streams.
    state.SetItemsProcessed(state.iterations());
}

// The payload comes from the same law's encoder, once, ahead of the timed loop.
void decode_frame(benchmark::State& state, Law law) {
    const auto pcm = speechlike(160);
    std::vector<std::uint8_t> payload(160);
    law.encode_into(pcm, payload);
    std::vector<std::int16_t> out(160);
    for (auto _ : state) {
        benchmark::DoNotOptimize(law.decode_into(payload, out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void spandsp_encode_frame(benchmark::State& state, int mode) {
    const auto pcm = speechlike(160);
    std::vector<std::uint8_t> out(160);
    // With a null first argument spandsp allocates the state itself; g711_free below releases it.
    g711_state_t* g = g711_init(nullptr, mode);
    for (auto _ : state) {
        benchmark::DoNotOptimize(g711_encode(g, out.data(), pcm.data(), static_cast<int>(pcm.size())));
        benchmark::ClobberMemory();
    }
    g711_free(g);
    state.SetItemsProcessed(state.iterations());
}

void spandsp_decode_frame(benchmark::State& state, int mode) {
    const auto pcm = speechlike(160);
    std::vector<std::uint8_t> payload(160);
    g711_state_t* g = g711_init(nullptr, mode);
    // Encoding must finish before the loop, which decodes this same payload over and over.
    g711_encode(g, payload.data(), pcm.data(), static_cast<int>(pcm.size()));
    std::vector<std::int16_t> out(160);
    for (auto _ : state) {
        benchmark::DoNotOptimize(g711_decode(g, out.data(), payload.data(), static_cast<int>(payload.size())));
        benchmark::ClobberMemory();
    }
    g711_free(g);
    state.SetItemsProcessed(state.iterations());
}

// BENCHMARK registers functions that take just the state, so these thin wrappers fix the law or
// mode.
void BM_G711_Encode_Ulaw_20ms_Ours(benchmark::State& s) { encode_frame(s, Law::Mu); }
void BM_G711_Encode_Ulaw_20ms_Spandsp(benchmark::State& s) { spandsp_encode_frame(s, G711_ULAW); }
void BM_G711_Encode_Alaw_20ms_Ours(benchmark::State& s) { encode_frame(s, Law::A); }
void BM_G711_Encode_Alaw_20ms_Spandsp(benchmark::State& s) { spandsp_encode_frame(s, G711_ALAW); }
void BM_G711_Decode_Ulaw_20ms_Ours(benchmark::State& s) { decode_frame(s, Law::Mu); }
void BM_G711_Decode_Ulaw_20ms_Spandsp(benchmark::State& s) { spandsp_decode_frame(s, G711_ULAW); }
void BM_G711_Decode_Alaw_20ms_Ours(benchmark::State& s) { decode_frame(s, Law::A); }
void BM_G711_Decode_Alaw_20ms_Spandsp(benchmark::State& s) { spandsp_decode_frame(s, G711_ALAW); }

void BM_Concealer_LostFrame_20ms(benchmark::State& state) {
    auto history = speechlike(320);
    std::vector<std::int16_t> out(160);
    for (auto _ : state) {
        // A new Concealer in each pass makes conceal() the first call after received audio. Its
        // construction and received() are therefore timed too.
        kelvor::plc::Concealer c;
        c.received(history);
        benchmark::DoNotOptimize(c.conceal(out));
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_G711_Encode_Ulaw_20ms_Ours);
BENCHMARK(BM_G711_Encode_Ulaw_20ms_Spandsp);
BENCHMARK(BM_G711_Encode_Alaw_20ms_Ours);
BENCHMARK(BM_G711_Encode_Alaw_20ms_Spandsp);
BENCHMARK(BM_G711_Decode_Ulaw_20ms_Ours);
BENCHMARK(BM_G711_Decode_Ulaw_20ms_Spandsp);
BENCHMARK(BM_G711_Decode_Alaw_20ms_Ours);
BENCHMARK(BM_G711_Decode_Alaw_20ms_Spandsp);
BENCHMARK(BM_Concealer_LostFrame_20ms);

}  // namespace
