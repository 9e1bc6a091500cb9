// How long the stack's thread holds a call's slot lock, on which the real-time audio
// pump waits: a codec change (PCMU and Opus in turn) with the new coder built before
// the lock is taken, as the engine does, beside the same change building its coder
// under the lock; and the session's timers. Each reports, beside the mean, the
// median, the 99th percentile and the longest single hold seen (p50_us, p99_us,
// max_us); on a busy machine the longest is mostly the scheduler's doing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "kelvor/session/media_session.hpp"

namespace {

using namespace kelvor;

sdp::plan::MediaPlan plan_for(codec::Codec c) {
    sdp::plan::MediaPlan p;
    if (c == codec::Codec::Opus) {
        p.codec.rtpmap = sdp::RtpMap{111, "opus", 48000, "2"};
        p.local_payload_type = 111;
    } else {
        p.codec.rtpmap = sdp::RtpMap{0, "PCMU", 8000, std::nullopt};
        p.local_payload_type = 0;
    }
    p.local_address = SocketAddr{IpAddr::v4(127, 0, 0, 1), 4000};
    p.remote_address = SocketAddr{IpAddr::v4(127, 0, 0, 2), 5000};
    p.rtcp.value = sdp::plan::RtcpPlan::Muxed{};
    return p;
}

std::shared_ptr<share::Slot> running_call() {
    SessionSettings s;
    s.plan = plan_for(codec::Codec::Pcmu);
    s.seed = 7;
    auto slot = std::make_shared<share::Slot>();
    slot->session = std::move(*MediaSession::create(std::move(s), Instant{}));
    return slot;
}

using Clock = std::chrono::steady_clock;

// Every hold of one run, for its percentiles.
struct Holds {
    std::vector<Clock::duration> seen;
    Holds() { seen.reserve(1 << 22); }
    void add(Clock::duration d) {
        if (seen.size() < seen.capacity()) seen.push_back(d);
    }
    void report(benchmark::State& state) {
        if (seen.empty()) return;
        std::sort(seen.begin(), seen.end());
        const auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
        state.counters["p50_us"] = us(seen[seen.size() / 2]);
        state.counters["p99_us"] = us(seen[seen.size() * 99 / 100]);
        state.counters["max_us"] = us(seen.back());
    }
};

// What the engine does: the coder is built first; the lock covers the swap.
void BM_SlotHold_CodecChange_BuiltOutside(benchmark::State& state) {
    auto slot = running_call();
    Holds holds;
    std::uint64_t n = 0;
    for (auto _ : state) {
        const codec::Codec next = n++ % 2 ? codec::Codec::Pcmu : codec::Codec::Opus;
        state.PauseTiming();
        auto coder = pipeline::Coder::create(next, 20);
        state.ResumeTiming();
        const auto start = Clock::now();
        {
            std::lock_guard lock(slot->mutex);
            benchmark::DoNotOptimize(
                slot->session->media()->change_codec(plan_for(next), *coder, 20, false, Instant{}));
        }
        holds.add(Clock::now() - start);
        state.PauseTiming();
        coder = std::unexpected(error::MediaError::of(error::MediaError::Kind::NoSuchCall));
        state.ResumeTiming();
    }
    holds.report(state);
}

// The same change with the coder built (and the old one released) under the lock.
void BM_SlotHold_CodecChange_BuiltInside(benchmark::State& state) {
    auto slot = running_call();
    Holds holds;
    std::uint64_t n = 0;
    for (auto _ : state) {
        const codec::Codec next = n++ % 2 ? codec::Codec::Pcmu : codec::Codec::Opus;
        const auto start = Clock::now();
        {
            std::lock_guard lock(slot->mutex);
            benchmark::DoNotOptimize(slot->session->media()->change_codec(plan_for(next), next, 20, false, Instant{}));
        }
        holds.add(Clock::now() - start);
    }
    holds.report(state);
}

// The engine's timer pass over one call.
void BM_SlotHold_Timers(benchmark::State& state) {
    auto slot = running_call();
    Holds holds;
    std::uint64_t ms = 0;
    for (auto _ : state) {
        const Instant now = Instant{}.plus(Duration::from_millis(ms += 20));
        const auto start = Clock::now();
        {
            std::lock_guard lock(slot->mutex);
            slot->session->handle_timeout(now);
        }
        holds.add(Clock::now() - start);
    }
    holds.report(state);
}

BENCHMARK(BM_SlotHold_CodecChange_BuiltOutside);
BENCHMARK(BM_SlotHold_CodecChange_BuiltInside);
BENCHMARK(BM_SlotHold_Timers);

}  // namespace
