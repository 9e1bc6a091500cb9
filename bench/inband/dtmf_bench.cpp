// DTMF detection over the same 10 s of 8 kHz audio: ours and spandsp's
// dtmf_rx, each fed 20 ms frames from a fresh detector per pass, with the
// filter tables each side shares between detectors made once. The audio
// mixes keys from spandsp's transmitter with voice-like sound and quiet, so
// neither side can skip its work.
#include <benchmark/benchmark.h>

#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "kelvor-media/inband/dtmf.hpp"

namespace {

constexpr int rate = 8000;
constexpr char keys[] = "0123456789*#ABCD";

std::vector<std::int16_t> voice(int ms, std::uint32_t& seed, double& phase, int offset) {
    std::vector<std::int16_t> v;
    for (int i = 0; i < ms * rate / 1000; ++i) {
        const double t = (offset + i) / static_cast<double>(rate);
        const double pitch = 120 + 40 * std::sin(2 * std::numbers::pi * 0.8 * t);
        phase += 2 * std::numbers::pi * pitch / rate;
        double s = 0;
        for (int h = 1; h * pitch < 3500; ++h) s += std::sin(h * phase) / h;
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed) / 4294967296.0 - 0.5) * 400;
        v.push_back(static_cast<std::int16_t>(std::clamp(2500 * s + noise, -32768.0, 32767.0)));
    }
    return v;
}

const std::vector<std::int16_t>& audio() {
    static const std::vector<std::int16_t> a = [] {
        std::vector<std::int16_t> out;
        std::uint32_t seed = 1;
        double phase = 0;
        dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
        dtmf_tx_set_timing(tx, 70, 70);
        for (int round = 0; out.size() < 10u * rate; ++round) {
            const auto v = voice(900, seed, phase, static_cast<int>(out.size()));
            out.insert(out.end(), v.begin(), v.end());
            out.insert(out.end(), 400, 0);
            const char group[5] = {keys[(4 * round) % 16], keys[(4 * round + 1) % 16], keys[(4 * round + 2) % 16],
                                   keys[(4 * round + 3) % 16], 0};
            dtmf_tx_put(tx, group, -1);
            std::int16_t buf[160];
            for (int n; (n = dtmf_tx(tx, buf, 160)) > 0;) out.insert(out.end(), buf, buf + n);
        }
        dtmf_tx_free(tx);
        out.resize(10u * rate);
        return out;
    }();
    return a;
}

struct Count final : kelvor::inband::dtmf::DigitReporter {
    std::string keys;
    void pressed(kelvor::inband::dtmf::Digit, std::uint64_t) override {}
    void released(kelvor::inband::dtmf::Digit key, std::uint64_t, std::uint64_t) override { keys += key.as_char(); }
};

std::string ours_once(const std::vector<std::int16_t>& a) {
    kelvor::inband::dtmf::DtmfDetector d(false);
    Count c;
    for (std::size_t at = 0; at < a.size(); at += 160) d.process(std::span(a).subspan(at, 160), c);
    return c.keys;
}

std::string spandsp_once(const std::vector<std::int16_t>& a) {
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    for (std::size_t at = 0; at < a.size(); at += 160) dtmf_rx(rx, a.data() + at, 160);
    char got[128] = {};
    const std::size_t n = dtmf_rx_get(rx, got, 127);
    dtmf_rx_free(rx);
    return std::string(got, n);
}

void BM_Dtmf_Ours_10s(benchmark::State& state) {
    const auto& a = audio();
    // spandsp makes its filter descriptors once per process; a detector held for
    // the run keeps ours (shared by every detector alive) made once the same way.
    const kelvor::inband::dtmf::DtmfDetector held(false);
    const std::string expect = spandsp_once(a);
    if (ours_once(a) != expect) state.SkipWithError("the two detectors disagree on the keys");
    for (auto _ : state) benchmark::DoNotOptimize(ours_once(a));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(a.size()));
    state.counters["keys"] = static_cast<double>(expect.size());
}

void BM_Dtmf_Spandsp_10s(benchmark::State& state) {
    const auto& a = audio();
    for (auto _ : state) benchmark::DoNotOptimize(spandsp_once(a));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(a.size()));
}

}  // namespace

BENCHMARK(BM_Dtmf_Ours_10s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dtmf_Spandsp_10s)->Unit(benchmark::kMillisecond);
