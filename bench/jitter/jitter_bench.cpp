// Jitter buffer cost per frame, and the time to replay each arrival trace, next to
// speexdsp's jitter buffer. The quality of each (added delay, late loss) is in the
// counters here and side by side in jitter_quality's table.
#include <benchmark/benchmark.h>

#include "traces.hpp"

using namespace kelvor::bench::jitter;

namespace {

void report(benchmark::State& state, const Figures& f) {
    state.counters["added_delay_ms"] = f.added_delay_ms;
    state.counters["late_loss_pct"] = f.late_loss_pct;
    state.counters["concealed"] = f.concealed;
    state.counters["stretched"] = f.stretched;
}

// Arg 0: the trace. Each replay is a whole trace (about a minute of audio).
void BM_Trace_Ours(benchmark::State& state) {
    const auto sent = make_trace(static_cast<int>(state.range(0)));
    const auto trace = by_arrival(sent);
    state.SetLabel(trace_names[state.range(0)]);
    Figures f;
    for (auto _ : state) benchmark::DoNotOptimize(f = run_kelvor(trace, sent));
    report(state, f);
}
void BM_Trace_Speexdsp(benchmark::State& state) {
    const auto sent = make_trace(static_cast<int>(state.range(0)));
    const auto trace = by_arrival(sent);
    state.SetLabel(trace_names[state.range(0)]);
    Figures f;
    for (auto _ : state) benchmark::DoNotOptimize(f = run_speex(trace, sent));
    report(state, f);
}
BENCHMARK(BM_Trace_Ours)->DenseRange(0, TraceCount - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Trace_Speexdsp)->DenseRange(0, TraceCount - 1)->Unit(benchmark::kMicrosecond);

// Steady state: one 160-byte frame in, one frame out.
void BM_PutGet_Ours(benchmark::State& state) {
    playout::JitterBuffer jb(8000, media_session_config());
    std::vector<std::uint8_t> payload(160, 0xD5);
    wire::RtpPacket view;
    view.payload = payload;
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    std::uint64_t now_ns = 0;
    for (int i = 0; i < 2; ++i) {  // prime to playing depth
        view.sequence = seq++;
        view.timestamp = ts;
        ts += step;
        jb.insert(view, kelvor::Instant{});
    }
    for (auto _ : state) {
        view.sequence = seq++;
        view.timestamp = ts;
        ts += step;
        now_ns += 20'000'000;
        jb.insert(view, kelvor::Instant{}.plus_nanos(now_ns));
        benchmark::DoNotOptimize(jb.pull(false));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutGet_Ours);

void BM_PutGet_Speexdsp(benchmark::State& state) {
    ::JitterBuffer* jb = jitter_buffer_init(static_cast<int>(step));
    std::vector<char> payload(160, 0x55);
    char out[2048];
    std::uint32_t ts = 0;
    std::uint16_t seq = 0;
    for (auto _ : state) {
        JitterBufferPacket packet{payload.data(), 160, ts, step, seq++, 0};
        ts += step;
        jitter_buffer_put(jb, &packet);
        JitterBufferPacket got{out, sizeof out, 0, 0, 0, 0};
        benchmark::DoNotOptimize(jitter_buffer_get(jb, &got, static_cast<spx_int32_t>(step), nullptr));
        jitter_buffer_tick(jb);
    }
    jitter_buffer_destroy(jb);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutGet_Speexdsp);

}  // namespace
