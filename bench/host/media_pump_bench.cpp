// The media pump with 20 calls to itself on loopback (40 legs, each with its own pump),
// PCMU in 20 ms frames, application audio mode; a thread stands in for the sound card and
// hands every leg one frame of a tone every 20 ms. Reports:
//   cpu_ms_per_call_s   process CPU time per second of one call (both legs: the pumps,
//                       the engine's media work they call, and the stacks), over 10 s
//   jitter_us_mean      mean deviation of the time between two turns of a pump from 20 ms
//   jitter_us_max       the largest such deviation seen on any leg
//   turns               pump turns measured over all legs
//   captured_dropped    captured samples dropped by the send bound (0 when the pump keeps up)
// Run: build/bench/host/bench_media_pump --benchmark_filter=MediaPump/20
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "call_rig.hpp"

namespace {

using namespace std::chrono_literals;
using bench_host::Clock;
using bench_host::cpuSeconds;

void MediaPump(benchmark::State& state) {
    const auto calls = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        bench_host::CallRig rig;
        rig.makeStacks(calls);
        if (auto failed = rig.connect(calls)) {
            state.SkipWithError(failed->c_str());
            return;
        }
        std::vector<std::shared_ptr<Kelvor::Media>> media;
        for (auto* legs : {&rig.placed, &rig.answered})
            for (auto& leg : *legs) media.push_back(leg.media);
        std::atomic<bool> running{true};
        std::thread card([&] {
            std::vector<std::int16_t> frame(160);
            std::size_t at = 0;
            for (auto next = Clock::now(); running.load(); next += 20ms) {
                std::this_thread::sleep_until(next);
                for (auto& s : frame) s = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * double(at++) / 8000));
                for (auto& m : media) m->sendAudio(frame);
            }
        });
        std::this_thread::sleep_for(1s);
        std::vector<Kelvor::Media::PumpTiming> before;
        for (auto& m : media) before.push_back(m->pumpTiming());
        const double cpuBefore = cpuSeconds();
        const auto wallBefore = Clock::now();
        std::this_thread::sleep_for(10s);
        const double cpu = cpuSeconds() - cpuBefore;
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        running.store(false);
        card.join();

        double deviationSum = 0, deviationMax = 0, turns = 0, dropped = 0;
        for (std::size_t i = 0; i < media.size(); ++i) {
            const auto t = media[i]->pumpTiming();
            const double n = double(t.turns - before[i].turns);
            deviationSum += t.meanDeviationUs * double(t.turns) - before[i].meanDeviationUs * double(before[i].turns);
            deviationMax = std::max(deviationMax, t.maxDeviationUs);
            turns += n;
            dropped += double(media[i]->droppedSamples());
        }
        state.counters["calls"] = double(calls);
        state.counters["cpu_ms_per_call_s"] = cpu * 1000.0 / (double(calls) * wall);
        state.counters["jitter_us_mean"] = turns > 0 ? deviationSum / turns : 0;
        state.counters["jitter_us_max"] = deviationMax;
        state.counters["turns"] = turns;
        state.counters["captured_dropped"] = dropped;
        rig.close();
    }
}

BENCHMARK(MediaPump)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
