// One process hosting calls to itself on loopback, PCMU in 20 ms frames, every call leg in
// application audio mode. The callee stack lets ten INVITEs in at once from one address, so
// the calls come from one caller stack per ten calls, each on an address of its own
// (127.0.0.2, 127.0.0.3 ...), all in this process. Every leg runs with a sound card played by a thread that hands each leg one
// frame every 20 ms. Reports, for the number of calls given:
//   cpu_ms_per_call_s  process CPU time per second of one call (both its legs), over 10 s
//   pump_us_per_leg_frame  the media pumps' own CPU time (their threads, the engine's media
//                      work they call included) per leg per 20 ms frame, over the same 10 s
//   rss_kb_per_call    resident memory the calls added, per call (both legs)
//   e2e_ms_p50/p95     a frame handed to one leg until the other leg plays it
//   jb_ms_p50          the playing leg's jitter-buffer delay, from its statistics
//   pulses, pulses_lost how many pulses were timed, and how many the far leg never played
//   jb_*, captured_dropped  where pulses may have gone (the far legs' jitter buffers, the
//                      sending legs' bound on captured audio)
//   added_ms_p50/p95   e2e less the jitter buffer: what the host itself adds (waiting for
//                      its turn to capture and send, and for its turn to receive), to be
//                      set against the 20 ms frame time: the rig hands both legs their frames
//                      in the same tick, so the far leg plays a frame one tick after it came
//   pump_wakes_per_frame  how often the pumps (all of them together) slept and were woken,
//                      per 20 ms frame
//   setup_ms_p50/max   a call placed until the caller has its 200, calls one at a time
// Run: build/bench/host/bench_host_calls --benchmark_filter=HostCalls/50
//      taskset -c 2 build/bench/host/bench_host_calls --benchmark_filter=HostCalls/200  (one core)
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "binding/media_statics.hpp"
#include "call_rig.hpp"

namespace {

using namespace std::chrono_literals;
using bench_host::Clock;
using bench_host::cpuSeconds;
using bench_host::threadSeconds;
using bench_host::threadWakes;

double rssKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void HostCalls(benchmark::State& state) {
    const auto calls = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        bench_host::CallRig rig;
        rig.makeStacks(calls);
        const double rssBefore = rssKb();

        if (auto failed = rig.connect(calls)) {
            state.SkipWithError(failed->c_str());
            return;
        }
        auto& placed = rig.placed;
        auto& answered = rig.answered;
        const double rssAfter = rssKb();

        // The sound card: one frame per leg every 20 ms; the caller legs' frames carry a
        // pulse every half second per call, staggered, and are silence otherwise.
        std::atomic<bool> running{true};
        std::atomic<bool> pulses{false};
        std::mutex sentMutex;
        std::vector<std::vector<Clock::time_point>> sent(calls);
        std::thread card([&] {
            std::vector<std::int16_t> silence(160, 0);
            std::vector<std::int16_t> pulse(160);
            for (std::size_t i = 0; i < pulse.size(); ++i) pulse[i] = (i / 4) % 2 ? 12000 : -12000;
            std::vector<std::int16_t> tone(160);
            std::size_t tick = 0;
            for (auto next = Clock::now(); running.load(); next += 20ms, ++tick) {
                std::this_thread::sleep_until(next);
                for (std::size_t i = 0; i < calls; ++i) {
                    const bool beat = pulses.load() && (tick + i) % 25 == 0;
                    if (beat) {
                        std::lock_guard lock(sentMutex);
                        sent[i].push_back(Clock::now());
                    }
                    placed[i].media->sendAudio(beat ? pulse : silence);
                    answered[i].media->sendAudio(silence);
                }
            }
        });

        // CPU over ten seconds of steady calls.
        std::this_thread::sleep_for(1s);
        const double cpuBefore = cpuSeconds();
        const double pumpBefore = threadSeconds("media pump");
        const double wakesBefore = threadWakes("media pump");
        const auto wallBefore = Clock::now();
        std::this_thread::sleep_for(10s);
        const double cpu = cpuSeconds() - cpuBefore;
        const double pump = threadSeconds("media pump") - pumpBefore;
        const double wakes = threadWakes("media pump") - wakesBefore;
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();

        // Delay: when each pulse is played at the far leg.
        std::vector<Kelvor::Broadcast<Kelvor::Media::Frame>::Reader> readers;
        for (auto& leg : answered) readers.push_back(leg.media->frames());
        std::vector<std::vector<Clock::time_point>> heard(calls);
        // Pulses for 6 s, then 300 ms more of listening, so that a pulse handed over in the
        // last moments has its time to be played (the window a pulse is timed over is 250 ms).
        pulses.store(true);
        const auto pulsesUntil = Clock::now() + 6s;
        for (const auto until = pulsesUntil + 300ms; Clock::now() < until;) {
            if (Clock::now() >= pulsesUntil) pulses.store(false);
            for (std::size_t i = 0; i < calls; ++i) {
                while (auto f = readers[i].tryNext()) {
                    const auto loud = std::any_of(f->begin(), f->end(), [](std::int16_t s) { return std::abs(s) > 4000; });
                    if (loud) heard[i].push_back(Clock::now());
                }
            }
            std::this_thread::sleep_for(200us);
        }
        running.store(false);
        card.join();

        // Each pulse is the first loud frame within 250 ms (half the pulses' spacing) after it
        // was handed over; a pulse with none there counts as lost.
        std::vector<double> e2e;
        std::size_t lost = 0;
        {
            std::lock_guard lock(sentMutex);
            for (std::size_t i = 0; i < calls; ++i) {
                for (const auto& t : sent[i]) {
                    const auto h = std::lower_bound(heard[i].begin(), heard[i].end(), t);
                    if (h == heard[i].end() || *h - t >= 250ms) {
                        ++lost;
                        continue;
                    }
                    e2e.push_back(std::chrono::duration<double, std::milli>(*h - t).count());
                }
            }
        }
        std::vector<double> jitterBuffer;
        double late = 0, shrunk = 0, lostPackets = 0, dropped = 0;
        for (auto& leg : answered) {
            try {
                const auto s = Kelvor::mediaStatistics(leg.media->handle(), rig.callee->nowMs());
                jitterBuffer.push_back(static_cast<double>(s.delay_us) / 1000.0);
                late += static_cast<double>(s.packets_late + s.packets_overflowed);
                shrunk += static_cast<double>(s.frames_shrunk);
                lostPackets += static_cast<double>(s.packets_lost);
            } catch (const std::exception&) {
            }
        }
        for (auto& leg : placed) dropped += static_cast<double>(leg.media->droppedSamples());
        const double jb = percentile(jitterBuffer, 0.5);
        std::vector<double> added;
        for (double d : e2e) added.push_back(d - jb);

        state.counters["calls"] = static_cast<double>(calls);
        state.counters["cpu_ms_per_call_s"] = cpu * 1000.0 / (static_cast<double>(calls) * wall);
        state.counters["pump_us_per_leg_frame"] = pump * 1e6 / (2.0 * static_cast<double>(calls) * wall / 0.020);
        state.counters["pump_wakes_per_frame"] = wakes / (wall / 0.020);
        state.counters["rss_kb_per_call"] = (rssAfter - rssBefore) / static_cast<double>(calls);
        state.counters["e2e_ms_p50"] = percentile(e2e, 0.5);
        state.counters["e2e_ms_p95"] = percentile(e2e, 0.95);
        state.counters["jb_ms_p50"] = jb;
        state.counters["added_ms_p50"] = percentile(added, 0.5);
        state.counters["added_ms_p95"] = percentile(added, 0.95);
        state.counters["pulses"] = static_cast<double>(e2e.size());
        state.counters["pulses_lost"] = static_cast<double>(lost);
        // Where lost pulses may have gone: the playing legs' packets lost, late or overflowed
        // and frames the jitter buffer shrank away; the sending legs' captured samples dropped.
        state.counters["jb_packets_lost"] = lostPackets;
        state.counters["jb_late_or_overflowed"] = late;
        state.counters["jb_frames_shrunk"] = shrunk;
        state.counters["captured_dropped"] = dropped;
        state.counters["setup_ms_p50"] = percentile(rig.setupMs, 0.5);
        state.counters["setup_ms_max"] = percentile(rig.setupMs, 1.0);

        (void)rssAfter;
        rig.close();
    }
}

// 50 calls is the usual run; the larger counts find how many calls one core carries (run
// them under `taskset -c <core>`, so the process has one core and one media pump).
BENCHMARK(HostCalls)->Arg(50)->Arg(100)->Arg(200)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
