// One process hosting calls to itself on loopback, PCMU in 20 ms frames, every call leg in
// application audio mode. The callee stack lets ten INVITEs in at once from one address, so
// the calls come from one caller stack per ten calls, each on an address of its own
// (127.0.0.2, 127.0.0.3 ...), all in this process. Every leg runs with a sound card played by
// a thread that hands each leg one frame every 20 ms. Reports, for the number of calls given:
//   cpu_ms_per_call_s  process CPU time per second of one call (both its legs), over 10 s
//   pump_us_per_leg_frame  the media pumps' own CPU time (their threads, the engine's media
//                      work they call included) per leg per 20 ms frame, over the same 10 s
//   rss_kb_per_call    resident memory the calls added, per call (both legs)
//   e2e_ms_p50/p95     through the host: a frame handed to one leg until the other leg plays it
//   jb_ms_p50          the playing legs' jitter-buffer delay after those pulses, from their
//                      statistics
//   engine_e2e_ms_p50/p95  the same pulses through the engine alone, on the same calls before
//                      the host pumps their frames: this thread, every 20 ms, plays a frame of
//                      the far leg, captures one of the near leg and hands the packet straight
//                      to the far leg; a pulse captured at one tick and played k ticks later
//                      counts k frames. What the engine holds: the frame and its jitter buffer
//   engine_jb_ms_p50   the far legs' jitter-buffer delay after the engine-alone pulses
//   added_ms_p50/p95   e2e less engine_e2e (the same percentile of each): what the host adds
//                      (its turn to capture and send, its turn to receive, and whatever its
//                      unevenness made the jitter buffer hold beyond what the engine holds)
//   pulses, pulses_lost, engine_pulses_lost  how many pulses the host path timed, and how many
//                      the far leg never played, through the host and through the engine alone
//   jb_*, captured_dropped  where pulses may have gone (the far legs' jitter buffers, the
//                      sending legs' bound on captured audio)
//   pump_wakes_per_frame  how often the pumps (all of them together) slept and were woken,
//                      per 20 ms frame
//   setup_ms_p50/max   a call placed until the caller has its 200, calls one at a time
//   card_rt            1 when the sound card's thread and the listener ran at real-time
//                      priority, as a sound card's do (root, or a real-time limit); 0 when the
//                      system refused, and then their own waits for a core count in e2e
// Run: build/bench/host/bench_host_calls --benchmark_filter=HostCalls/50
//      taskset -c 2 build/bench/host/bench_host_calls --benchmark_filter=HostCalls/200  (one core)
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "binding/statics/media_statics.hpp"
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

// A sound card's threads run at real-time priority; this thread asks for it (round robin,
// the lowest level) when the system lets it, so the card's and the listener's own waits for
// a core are not counted as the host's. Whether it got it is reported (card_rt).
bool likeASoundCard() {
    sched_param p{};
    p.sched_priority = 1;
    return ::pthread_setschedparam(::pthread_self(), SCHED_RR, &p) == 0;
}

bool loud(std::span<const std::int16_t> frame) {
    return std::any_of(frame.begin(), frame.end(), [](std::int16_t s) { return std::abs(s) > 4000; });
}

// A pulse: a loud square wave over one frame.
std::vector<std::int16_t> pulseFrame(std::size_t samples) {
    std::vector<std::int16_t> pulse(samples);
    for (std::size_t i = 0; i < pulse.size(); ++i) pulse[i] = (i / 4) % 2 ? 12000 : -12000;
    return pulse;
}

// The pulses through the engine alone, on the rig's calls while their pumps move no frames
// (the flag a local conference sets): every 20 ms this thread plays one frame of each far
// leg, then captures one frame of each near leg and hands its packet straight to the far
// leg, so a packet waits for nothing but the far leg's next frame and its jitter buffer.
// The engine is told each tick's ideal time (the first tick's reading plus 20 ms a tick,
// never ahead of the clock), so a late wake of this thread reaches neither the packets'
// arrival times nor the jitter buffers. A second of silence lets the jitter buffers settle;
// then a pulse every half second per call for 6 s, staggered, and 300 ms more of playing.
struct EnginePulses {
    std::vector<double> e2e;
    std::size_t lost = 0;
    double jitterBufferMs = 0;
};

EnginePulses enginePulses(bench_host::CallRig& rig) {
    const std::size_t calls = rig.placed.size();
    for (auto* legs : {&rig.placed, &rig.answered})
        for (auto& leg : *legs) leg.media->setCarriedByConference(true);
    std::vector<std::string> from;
    for (auto& leg : rig.placed) from.push_back(leg.media->localAddress());
    const std::size_t frame = rig.placed.front().media->frameSamples();
    const std::vector<std::int16_t> silence(frame, 0);
    const std::vector<std::int16_t> pulse = pulseFrame(frame);
    std::vector<std::int16_t> played(frame);
    std::vector<std::uint8_t> data(KELVOR_MEDIA_PACKET_BYTES);
    std::vector<char> destination(KELVOR_ADDRESS_BYTES * 2);
    std::vector<std::vector<std::size_t>> sent(calls), heard(calls);
    constexpr std::size_t settle = 50, pulsing = 300, after = 15;
    std::vector<std::uint64_t> nearStart;
    for (auto& caller : rig.callers) nearStart.push_back(caller->nowMs());
    const std::uint64_t farStart = rig.callee->nowMs();
    auto next = Clock::now();
    for (std::size_t tick = 0; tick < settle + pulsing + after; ++tick, next += 20ms) {
        std::this_thread::sleep_until(next);
        for (std::size_t i = 0; i < calls; ++i) {
            const auto farHandle = rig.answered[i].media->handle();
            try {
                const auto p = Kelvor::mediaPlayback(farHandle, played);
                const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::ptrdiff_t>(p.written, 0)), frame);
                if (loud(std::span<const std::int16_t>(played.data(), n))) heard[i].push_back(tick);
            } catch (const std::exception&) {
            }
            const bool beat = tick >= settle && tick < settle + pulsing && (tick + i) % 25 == 0;
            if (beat) sent[i].push_back(tick);
            kelvor_media_packet_t packet{};
            packet.size = sizeof packet;
            packet.data = data.data();
            packet.capacity = data.size();
            packet.destination = destination.data();
            packet.destination_capacity = destination.size();
            try {
                Kelvor::mediaCapture(rig.placed[i].media->handle(), nearStart[i / 10] + 20 * tick, beat ? pulse : silence,
                                     packet);
                if (packet.len > 0) {
                    (void)Kelvor::mediaReceive(farHandle, std::span<const std::uint8_t>(data.data(), packet.len), from[i],
                                               farStart + 20 * tick);
                }
            } catch (const std::exception&) {
            }
        }
    }
    EnginePulses out;
    for (std::size_t i = 0; i < calls; ++i) {
        for (const std::size_t t : sent[i]) {
            const auto h = std::upper_bound(heard[i].begin(), heard[i].end(), t);
            // Within 250 ms (half the pulses' spacing), as through the host.
            if (h == heard[i].end() || *h - t > 12) {
                ++out.lost;
                continue;
            }
            out.e2e.push_back(static_cast<double>(*h - t) * 20.0);
        }
    }
    std::vector<double> jb;
    for (auto& leg : rig.answered) {
        try {
            jb.push_back(static_cast<double>(Kelvor::mediaStatistics(leg.media->handle(), rig.callee->nowMs()).delay_us) / 1000.0);
        } catch (const std::exception&) {
        }
    }
    out.jitterBufferMs = percentile(jb, 0.5);
    for (auto* legs : {&rig.placed, &rig.answered})
        for (auto& leg : *legs) leg.media->setCarriedByConference(false);
    return out;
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
        const EnginePulses engine = enginePulses(rig);

        // The sound card: one frame per leg every 20 ms; the caller legs' frames carry a
        // pulse every half second per call, staggered, and are silence otherwise.
        std::atomic<bool> running{true};
        std::atomic<bool> pulses{false};
        std::mutex sentMutex;
        std::vector<std::vector<Clock::time_point>> sent(calls);
        // Each call's last pulse, for the listener (steady-clock ticks; 0 for none yet).
        std::vector<std::atomic<Clock::rep>> lastBeat(calls);
        std::atomic<bool> cardRealTime{false};
        std::thread card([&] {
            cardRealTime = likeASoundCard();
            std::vector<std::int16_t> silence(160, 0);
            const std::vector<std::int16_t> pulse = pulseFrame(160);
            std::vector<std::int16_t> tone(160);
            std::size_t tick = 0;
            for (auto next = Clock::now(); running.load(); next += 20ms, ++tick) {
                std::this_thread::sleep_until(next);
                for (std::size_t i = 0; i < calls; ++i) {
                    const bool beat = pulses.load() && (tick + i) % 25 == 0;
                    if (beat) {
                        std::lock_guard lock(sentMutex);
                        sent[i].push_back(Clock::now());
                        lastBeat[i] = sent[i].back().time_since_epoch().count();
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

        // Delay: when each pulse is played at the far leg, heard by this thread as a sound
        // card's playback would hear it.
        const bool listenerRealTime = likeASoundCard();
        std::vector<Kelvor::Broadcast<Kelvor::Media::Frame>::Reader> readers;
        for (auto& leg : answered) readers.push_back(leg.media->frames());
        std::vector<std::vector<Clock::time_point>> heard(calls);
        // The pulse each call was last looked at for. At the first look for a new one, when
        // it comes within 10 ms of the pulse (no path plays a frame that soon), the frames its
        // reader still holds were played before the pulse and are read away unlooked at: a
        // pulse before it, played after the listener stopped looking, would read as this
        // one heard at once.
        std::vector<Clock::rep> lookedFor(calls, 0);
        // Pulses for 6 s, then 300 ms more of listening, so that a pulse handed over in the
        // last moments has its time to be played (the window a pulse is timed over is 250 ms).
        // A call is looked at only from its pulse until 40 ms after the pulse was heard (the
        // frames played meanwhile, silence, are read away when its next pulse comes), so that
        // hundreds of calls' listening costs the core they share little.
        pulses.store(true);
        const auto pulsesUntil = Clock::now() + 6s;
        for (const auto until = pulsesUntil + 300ms; Clock::now() < until;) {
            const auto now = Clock::now();
            if (now >= pulsesUntil) pulses.store(false);
            for (std::size_t i = 0; i < calls; ++i) {
                const Clock::rep beatTicks = lastBeat[i].load();
                if (beatTicks == 0) continue;
                const Clock::time_point beat{Clock::duration(beatTicks)};
                const bool heardIt = !heard[i].empty() && heard[i].back() >= beat;
                if (now - beat >= 250ms || (heardIt && now - heard[i].back() >= 40ms)) continue;
                if (lookedFor[i] != beatTicks) {
                    lookedFor[i] = beatTicks;
                    if (now - beat < 10ms) {
                        while (readers[i].tryNext()) {
                        }
                    }
                }
                while (auto f = readers[i].tryNext()) {
                    if (loud(*f)) heard[i].push_back(Clock::now());
                }
            }
            std::this_thread::sleep_for(200us);
        }
        running.store(false);
        card.join();
        if (listenerRealTime) {
            sched_param normal{};
            (void)::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal);
        }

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

        state.counters["calls"] = static_cast<double>(calls);
        state.counters["card_rt"] = cardRealTime && listenerRealTime ? 1 : 0;
        state.counters["cpu_ms_per_call_s"] = cpu * 1000.0 / (static_cast<double>(calls) * wall);
        state.counters["pump_us_per_leg_frame"] = pump * 1e6 / (2.0 * static_cast<double>(calls) * wall / 0.020);
        state.counters["pump_wakes_per_frame"] = wakes / (wall / 0.020);
        state.counters["rss_kb_per_call"] = (rssAfter - rssBefore) / static_cast<double>(calls);
        state.counters["e2e_ms_p50"] = percentile(e2e, 0.5);
        state.counters["e2e_ms_p95"] = percentile(e2e, 0.95);
        state.counters["jb_ms_p50"] = jb;
        state.counters["engine_e2e_ms_p50"] = percentile(engine.e2e, 0.5);
        state.counters["engine_e2e_ms_p95"] = percentile(engine.e2e, 0.95);
        state.counters["engine_jb_ms_p50"] = engine.jitterBufferMs;
        state.counters["engine_pulses_lost"] = static_cast<double>(engine.lost);
        state.counters["added_ms_p50"] = percentile(e2e, 0.5) - percentile(engine.e2e, 0.5);
        state.counters["added_ms_p95"] = percentile(e2e, 0.95) - percentile(engine.e2e, 0.95);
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
// them under `taskset -c <core>`, so the process has one core and one media pump). One call
// is what the application carries: there the pumps' wakes per frame, not the legs, cost.
BENCHMARK(HostCalls)->Arg(1)->Arg(50)->Arg(100)->Arg(150)->Arg(200)->Arg(250)->Arg(300)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
