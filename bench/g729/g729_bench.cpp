// G.729 beside bcg729 on the same input in one binary: encoding one 10 ms
// frame of speech-like audio to its 10 bytes, and decoding those bytes back to
// 80 samples with post-filtering (bcg729's own frames feed both decoders).
// Each state runs on, frame after frame, through one second of audio.
#include <benchmark/benchmark.h>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kelvor-media/g729/decoder.hpp"
#include "kelvor-media/g729/encoder.hpp"

namespace {

// 100 frames of 80 samples are 8000 samples, one second at 8 kHz.
constexpr std::size_t frames = 100;

// Built once, on first use, and shared by reference. All the benchmarks therefore see the same
// samples, and later calls cost next to nothing.
const std::vector<std::int16_t>& speechlike() {
    static const std::vector<std::int16_t> pcm = [] {
        std::vector<std::int16_t> v(frames * 80);
        double ph = 0, y1 = 0, y2 = 0;
        std::uint32_t s = 1;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // The pitch drifts between 140 and 220 Hz. Adding up the phase keeps the wave
            // continuous while the frequency changes.
            ph += 2 * M_PI * (180 + 40 * std::sin(i * 0.0011)) / 8000;
            double src = 0;
            // The highest harmonic reaches 15 x 220 = 3300 Hz, below the 4000 Hz limit of 8 kHz
            // sampling.
            for (int k = 2; k <= 15; ++k) src += std::sin(k * ph) / k;
            // A congruential generator with a fixed start: the noise is the same in every run, and
            // the unsigned wrap-around is part of it.
            s = s * 1664525u + 1013904223u;
            src += 0.05 * (((s >> 16) & 1023) / 512.0 - 1);
            // A two-pole resonance at 700 Hz, like a formant. The radius 0.95 is below 1, so it
            // dies away instead of growing.
            const double y = src + 2 * 0.95 * std::cos(2 * M_PI * 700 / 8000) * y1 - 0.95 * 0.95 * y2;
            // y2 must take the old y1 before y1 is replaced.
            y2 = y1;
            y1 = y;
            // The loudness swings between 0.2 and 1.0 of full level.
            v[i] = static_cast<std::int16_t>(std::lround(y * 300 * (0.6 + 0.4 * std::sin(i * 0.0023))));
        }
        return v;
    }();
    return pcm;
}

// Encoded once with voice activity detection off, so every frame is a full 10 bytes. One encoder
// runs through all frames in order, since each depends on the state left by the one before.
const std::vector<std::array<std::uint8_t, 10>>& bitstream() {
    static const std::vector<std::array<std::uint8_t, 10>> bits = [] {
        std::vector<std::array<std::uint8_t, 10>> out(frames);
        auto* enc = initBcg729EncoderChannel(0);
        for (std::size_t f = 0; f < frames; ++f) {
            std::uint8_t len = 0;
            bcg729Encoder(enc, speechlike().data() + f * 80, out[f].data(), &len);
        }
        closeBcg729EncoderChannel(enc);
        return out;
    }();
    return bits;
}

void BM_G729_Encode_Ours(benchmark::State& state) {
    const auto& pcm = speechlike();
    kelvor::g729::encoder::Encoder encoder;
    std::size_t f = 0;
    for (auto _ : state) {
        auto frame = encoder.encode(std::span<const std::int16_t>(pcm).subspan(f * 80, 80));
        benchmark::DoNotOptimize(frame);
        // After frame 99 the input starts again at 0, but the codec state is not reset.
        f = (f + 1) % frames;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_G729_Encode_Bcg729(benchmark::State& state) {
    const auto& pcm = speechlike();
    auto* encoder = initBcg729EncoderChannel(0);
    std::array<std::uint8_t, 10> bits{};
    std::size_t f = 0;
    for (auto _ : state) {
        std::uint8_t len = 0;
        bcg729Encoder(encoder, pcm.data() + f * 80, bits.data(), &len);
        benchmark::DoNotOptimize(bits);
        f = (f + 1) % frames;
    }
    closeBcg729EncoderChannel(encoder);
    state.SetItemsProcessed(state.iterations());
}

void BM_G729_Decode_Ours(benchmark::State& state) {
    // Fetched before the loop, so building the stream is never timed.
    const auto& bits = bitstream();
    kelvor::g729::Decoder decoder;
    std::size_t f = 0;
    for (auto _ : state) {
        auto block = decoder.decode(bits[f]);
        benchmark::DoNotOptimize(block);
        f = (f + 1) % frames;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_G729_Decode_Bcg729(benchmark::State& state) {
    const auto& bits = bitstream();
    auto* decoder = initBcg729DecoderChannel();
    std::array<std::int16_t, 80> out{};
    std::size_t f = 0;
    for (auto _ : state) {
        // The three zeros say that the frame is not lost, not a silence description and not
        // comfort noise, so each one takes the full speech decoding path.
        bcg729Decoder(decoder, bits[f].data(), 10, 0, 0, 0, out.data());
        benchmark::DoNotOptimize(out);
        f = (f + 1) % frames;
    }
    closeBcg729DecoderChannel(decoder);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_G729_Encode_Ours);
BENCHMARK(BM_G729_Encode_Bcg729);
BENCHMARK(BM_G729_Decode_Ours);
BENCHMARK(BM_G729_Decode_Bcg729);

}  // namespace
