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

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "binding/account.hpp"
#include "binding/call.hpp"
#include "binding/media.hpp"
#include "binding/stack.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::shared_ptr<Kelvor::Media> mediaOf(Kelvor::Call& call) {
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
        if (auto m = call.media()) return m;
    }
    return nullptr;
}

void MediaPump(benchmark::State& state) {
    const auto calls = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.codecs = "PCMU";
        o.frameMs = 20;
        o.maxDialogs = static_cast<std::uint32_t>(4 * calls);
        auto callee = KelvorStack::create(o);
        auto incoming = callee->events();
        std::vector<std::shared_ptr<KelvorStack>> callers;
        std::vector<std::shared_ptr<Kelvor::Account>> accounts;
        for (std::size_t k = 0; k < (calls + 9) / 10; ++k) {
            KelvorStackOptions c = o;
            c.bindHost = "127.0.0." + std::to_string(2 + k);
            callers.push_back(KelvorStack::create(c));
            KelvorStack::AccountOptions a;
            a.aor = "sip:alice@" + *c.bindHost;
            a.registrarAddress = callee->bindAddress();
            a.registrar = "sip:" + callee->bindAddress();
            accounts.push_back(callers.back()->addAccount(a));
        }
        std::vector<std::shared_ptr<Kelvor::Call>> legs;
        for (std::size_t i = 0; i < calls; ++i) {
            KelvorStack::PlaceOptions p;
            p.target = "sip:bob" + std::to_string(i) + "@" + callee->bindAddress();
            p.destination = callee->bindAddress();
            p.mediaHost = callers[i / 10]->currentHost();
            legs.push_back(callers[i / 10]->placeCall(accounts[i / 10], p));
            std::optional<KelvorEvent> invite;
            for (const auto until = Clock::now() + 5s; !invite && Clock::now() < until;) {
                if (auto e = incoming.next(50ms); e && e->kind == KelvorEventKind::incomingCall) invite = e;
            }
            if (!invite) {
                state.SkipWithError("an INVITE did not arrive");
                return;
            }
            legs.push_back(callee->answerCall(*invite, std::nullopt, 0, false, std::nullopt, false, false));
        }
        std::vector<std::shared_ptr<Kelvor::Media>> media;
        for (auto& leg : legs) {
            media.push_back(mediaOf(*leg));
            if (!media.back()) {
                state.SkipWithError("a call's media did not start");
                return;
            }
        }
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
        for (auto& leg : legs) leg->close();
        for (auto& caller : callers) caller->close();
        callee->close();
    }
}

BENCHMARK(MediaPump)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
