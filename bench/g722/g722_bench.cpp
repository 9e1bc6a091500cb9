// G.722 at 64 kbit/s, ours beside spandsp on the same input: one 20 ms frame
// (320 samples at 16 kHz, 160 bytes) encoded, decoded, and both in turn. The
// codec states run on from frame to frame as in a call. Both produce the same
// codes for this input (the tests check that), so the work is equal.
#include <benchmark/benchmark.h>

#include <spandsp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kelvor-media/g722/g722.hpp"

namespace {

// Samples per frame. G.722 packs two samples into one byte, so the code buffers hold frame / 2 =
// 160 bytes.
constexpr int frame = 320;

// Two sines, at about 181 Hz and 2370 Hz for 16 kHz sampling, plus repeatable noise. The remainder
// runs from 0 to 1200 and becomes -600 to 600; at i = 1 it is 713, giving 113. The sum stays
// within 12600, so the cast to 16 bits cannot overflow.
std::vector<std::int16_t> speechlike(std::size_t n) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>(9000 * std::sin(i * 0.071) + 3000 * std::sin(i * 0.93) +
                                         (i * 7919 % 1201) - 600);
    return v;
}

// Encodes with a fresh encoder, so both decode benchmarks get identical codes. `pcm` should have
// an even number of samples, two for each output byte.
std::vector<std::uint8_t> payload(const std::vector<std::int16_t>& pcm) {
    kelvor::g722::Encoder e;
    std::vector<std::uint8_t> out(pcm.size() / 2);
    e.encode_into(pcm, out);
    return out;
}

void BM_G722_Encode_Ours(benchmark::State& state) {
    const auto pcm = speechlike(frame);
    std::vector<std::uint8_t> out(frame / 2);
    // Made outside the loop, so the adaptive state carries over and its construction is not timed.
    kelvor::g722::Encoder e;
    for (auto _ : state) {
        benchmark::DoNotOptimize(e.encode_into(pcm, out));
        // Makes the compiler treat the bytes in `out` as read, so the writes cannot be dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_G722_Encode_Spandsp(benchmark::State& state) {
    const auto pcm = speechlike(frame);
    std::vector<std::uint8_t> out(frame / 2);
    // The null pointer asks spandsp to allocate the state, which is why it is freed after the
    // loop.
    g722_encode_state_t* e = g722_encode_init(nullptr, 64000, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(g722_encode(e, out.data(), pcm.data(), frame));
        benchmark::ClobberMemory();
    }
    g722_encode_free(e);
    state.SetItemsProcessed(state.iterations());
}

void BM_G722_Decode_Ours(benchmark::State& state) {
    // The codes are prepared before timing starts, so no encoding is counted here.
    const auto codes = payload(speechlike(frame));
    std::vector<std::int16_t> out(frame);
    kelvor::g722::Decoder d;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.decode_into(codes, out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_G722_Decode_Spandsp(benchmark::State& state) {
    const auto codes = payload(speechlike(frame));
    std::vector<std::int16_t> out(frame);
    g722_decode_state_t* d = g722_decode_init(nullptr, 64000, 0);
    for (auto _ : state) {
        // The length is in code bytes, not samples: 160 bytes in, 320 samples out.
        benchmark::DoNotOptimize(g722_decode(d, out.data(), codes.data(), frame / 2));
        benchmark::ClobberMemory();
    }
    g722_decode_free(d);
    state.SetItemsProcessed(state.iterations());
}

void BM_G722_EncodeDecode_Ours(benchmark::State& state) {
    const auto pcm = speechlike(frame);
    std::vector<std::uint8_t> codes(frame / 2);
    std::vector<std::int16_t> out(frame);
    kelvor::g722::Encoder e;
    kelvor::g722::Decoder d;
    for (auto _ : state) {
        // The decoder reads these codes in the same iteration, so the encoder's work is used
        // without a guard of its own.
        e.encode_into(pcm, codes);
        benchmark::DoNotOptimize(d.decode_into(codes, out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_G722_EncodeDecode_Spandsp(benchmark::State& state) {
    const auto pcm = speechlike(frame);
    std::vector<std::uint8_t> codes(frame / 2);
    std::vector<std::int16_t> out(frame);
    g722_encode_state_t* e = g722_encode_init(nullptr, 64000, 0);
    // Two separate states, as at the two ends of a call; each is freed after the loop.
    g722_decode_state_t* d = g722_decode_init(nullptr, 64000, 0);
    for (auto _ : state) {
        g722_encode(e, codes.data(), pcm.data(), frame);
        benchmark::DoNotOptimize(g722_decode(d, out.data(), codes.data(), frame / 2));
        benchmark::ClobberMemory();
    }
    g722_encode_free(e);
    g722_decode_free(d);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_G722_Encode_Ours);
BENCHMARK(BM_G722_Encode_Spandsp);
BENCHMARK(BM_G722_Decode_Ours);
BENCHMARK(BM_G722_Decode_Spandsp);
BENCHMARK(BM_G722_EncodeDecode_Ours);
BENCHMARK(BM_G722_EncodeDecode_Spandsp);

}  // namespace
