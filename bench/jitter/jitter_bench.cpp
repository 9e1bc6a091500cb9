// Jitter buffer cost per frame, and play-out behaviour on arrival traces next
// to speexdsp's jitter buffer: added delay (play time minus arrival) and the
// share of arrived packets that never played.
#include <benchmark/benchmark.h>
#include <speex/speex_jitter.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kelvor-rtp/playout/jitter_buffer.hpp"
#include "kelvor-rtp/tests/trace.hpp"

using namespace kelvor::rtp;
using namespace kelvor::rtp::trace;

namespace {

constexpr std::int64_t ms = 1000;
constexpr std::int64_t lost_in_network = -1;  // sent, never arrives

enum TraceKind { InOrder, Jittered, HeavyJitter, Reordered, LossBursts, DriftSlow, DriftFast, SpurtRestart, TraceCount };
const char* const trace_names[] = {"in_order",    "jittered_0_50ms", "jittered_0_120ms", "reordered",
                                   "loss_bursts", "drift_slow_1pct",  "drift_fast_1pct", "spurt_restart"};

std::vector<Packet> make_trace(int kind) {
    std::vector<Packet> p;
    SplitMix64 rng{42};
    switch (kind) {
        case InOrder:
            p = talkspurts(3000, 3000, 0);
            for (auto& x : p) x.arrival_us += 5 * ms;
            break;
        case Jittered:
            p = talkspurts(3000, 50, 25);
            for (auto& x : p) x.arrival_us += 10 * ms + rng.below(50) * ms;
            break;
        case HeavyJitter:
            p = talkspurts(3000, 50, 25);
            for (auto& x : p) x.arrival_us += 10 * ms + rng.below(120) * ms;
            break;
        case Reordered:
            p = talkspurts(3000, 3000, 0);
            for (auto& x : p) x.arrival_us += 5 * ms;
            for (std::size_t i = 3; i + 1 < p.size(); i += 10) p[i].arrival_us = p[i + 1].arrival_us + 1 * ms;
            break;
        case LossBursts:
            p = talkspurts(3000, 3000, 0);
            for (Packet& x : p) {
                const int i = x.sequence - 1000;
                x.arrival_us += 5 * ms + rng.below(30) * ms;
                if (i % 100 == 50 || i % 300 < 4) x.arrival_us = lost_in_network;  // single losses, bursts of 4
            }
            break;
        case DriftSlow:
        case DriftFast:
            p = talkspurts(3000, 3000, 0, kind == DriftSlow ? 20'200 : 19'800);
            for (auto& x : p) {
                x.arrival_us += 5 * ms + rng.below(20) * ms;
                x.speech = (x.sequence - 1000) % 150 < 100;
            }
            break;
        case SpurtRestart:
            p = talkspurts(3000, 300, 100);
            for (auto& x : p) x.arrival_us += (x.sent_us < 1200 * 20 * ms ? 10 * ms : 200 * ms) + rng.below(20) * ms;
            break;
    }
    return p;
}

struct Figures {
    double added_delay_ms = 0;  // mean of play time - arrival time over played frames
    double late_loss_pct = 0;   // arrived packets that never played
    double concealed = 0;       // frames concealed where the far end had sent one (missing or late)
    double stretched = 0;       // frames invented to add delay
};

// Packets that arrive, in arrival order; `sent` keeps every packet sent.
std::vector<Packet> by_arrival(std::vector<Packet> p) {
    std::erase_if(p, [](const Packet& x) { return x.arrival_us == lost_in_network; });
    std::stable_sort(p.begin(), p.end(), [](const Packet& a, const Packet& b) { return a.arrival_us < b.arrival_us; });
    return p;
}

Figures run_kelvor(const std::vector<Packet>& trace, const std::vector<Packet>&) {
    playout::JitterBuffer jb(8000, media_session_config());
    std::unordered_map<std::uint16_t, const Packet*> of;
    for (const Packet& p : trace) of[p.sequence] = &p;
    std::size_t next = 0;
    const int pulls = static_cast<int>((trace.back().arrival_us + 2'000 * ms) / frame_us);
    std::uint8_t byte = 0;
    bool silent = true;
    double delay_sum = 0;
    std::size_t played = 0, concealed = 0, stretched = 0;
    for (int k = 0; k < pulls; ++k) {
        const std::int64_t now = 10 * ms + k * frame_us;
        for (; next < trace.size() && trace[next].arrival_us <= now; ++next) {
            const Packet& p = trace[next];
            wire::RtpPacket view;
            view.sequence = p.sequence;
            view.timestamp = p.timestamp;
            view.marker = p.marker;
            view.payload = {&byte, 1};
            jb.insert(view, kelvor::Instant{}.plus_nanos(static_cast<std::uint64_t>(p.arrival_us) * 1000));
        }
        const auto r = jb.pull(silent);
        if (r.kind == playout::Pulled::Kind::Frame) {
            const Packet& p = *of[r.frame.sequence];
            delay_sum += static_cast<double>(now - p.arrival_us) / ms;
            ++played;
            silent = !p.speech;
        } else {
            if (r.kind == playout::Pulled::Kind::Lost) ++concealed;
            if (r.kind == playout::Pulled::Kind::Stretch) ++stretched;
            silent = r.kind != playout::Pulled::Kind::Lost;
        }
    }
    return {played ? delay_sum / played : 0, 100.0 * (trace.size() - played) / trace.size(),
            static_cast<double>(concealed), static_cast<double>(stretched)};
}

Figures run_speex(const std::vector<Packet>& trace, const std::vector<Packet>& sent) {
    ::JitterBuffer* jb = jitter_buffer_init(static_cast<int>(step));
    std::unordered_map<std::uint32_t, const Packet*> of;
    for (const Packet& p : trace) of[p.timestamp] = &p;
    std::unordered_map<std::uint32_t, bool> was_sent;
    for (const Packet& p : sent) was_sent[p.timestamp] = true;
    std::size_t next = 0;
    const int pulls = static_cast<int>((trace.back().arrival_us + 2'000 * ms) / frame_us);
    char data[64] = {};
    char out[2048];
    double delay_sum = 0;
    std::size_t played = 0, concealed = 0, stretched = 0;
    bool started = false;
    for (int k = 0; k < pulls; ++k) {
        const std::int64_t now = 10 * ms + k * frame_us;
        for (; next < trace.size() && trace[next].arrival_us <= now; ++next) {
            const Packet& p = trace[next];
            JitterBufferPacket packet{data, 1, p.timestamp, step, p.sequence, 0};
            jitter_buffer_put(jb, &packet);
            started = true;
        }
        if (started) {
            const auto due = static_cast<std::uint32_t>(jitter_buffer_get_pointer_timestamp(jb));
            JitterBufferPacket got{out, sizeof out, 0, 0, 0, 0};
            const int r = jitter_buffer_get(jb, &got, static_cast<spx_int32_t>(step), nullptr);
            if (r == JITTER_BUFFER_OK) {
                auto it = of.find(got.timestamp);
                if (it != of.end()) {
                    delay_sum += static_cast<double>(now - it->second->arrival_us) / ms;
                    ++played;
                }
            } else if (r == JITTER_BUFFER_MISSING) {
                if (was_sent.count(due)) ++concealed;  // a pause in sending is not concealment
            } else if (r == JITTER_BUFFER_INSERTION) {
                ++stretched;
            }
        }
        jitter_buffer_tick(jb);
    }
    jitter_buffer_destroy(jb);
    return {played ? delay_sum / played : 0, 100.0 * (trace.size() - played) / trace.size(),
            static_cast<double>(concealed), static_cast<double>(stretched)};
}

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
