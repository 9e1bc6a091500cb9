#pragma once
// Arrival traces for the jitter buffer and their replay through it and through
// speexdsp's jitter buffer, pulled every 20 ms as the playback path does: added
// delay (play time minus arrival) and the share of arrived packets that never
// played. Shared by the benchmark and the quality table.
#include <speex/speex_jitter.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kelvor-rtp/playout/jitter_buffer.hpp"
#include "kelvor-rtp/tests/trace.hpp"

namespace kelvor::bench::jitter {

using namespace kelvor::rtp;
using namespace kelvor::rtp::trace;


inline constexpr std::int64_t ms = 1000;
inline constexpr std::int64_t lost_in_network = -1;  // sent, never arrives

enum TraceKind {
    InOrder, Jittered, HeavyJitter, Reordered, LossBursts, DriftSlow, DriftFast, SpurtRestart, DelaySpikes,
    ArrivalBursts, DriftClock, TraceCount
};
inline const char* const trace_names[] = {"in_order",        "jittered_0_50ms", "jittered_0_120ms", "reordered",
                                          "loss_bursts",     "drift_slow_1pct", "drift_fast_1pct",  "spurt_restart",
                                          "delay_spikes_300ms", "arrival_bursts_100ms", "drift_slow_100ppm"};

inline std::vector<Packet> make_trace(int kind) {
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
        case DriftClock:
            // 1 % either way, far beyond what crystals do; and 100 ppm, about the worst they do.
            p = talkspurts(3000, 3000, 0, kind == DriftSlow ? 20'200 : kind == DriftFast ? 19'800 : 20'002);
            for (auto& x : p) {
                x.arrival_us += 5 * ms + rng.below(20) * ms;
                x.speech = (x.sequence - 1000) % 150 < 100;
            }
            break;
        case DelaySpikes:
            // Every 10 s the path stalls for 300 ms; what was sent meanwhile then
            // arrives at once, 1 ms apart.
            p = talkspurts(3000, 3000, 0);
            for (auto& x : p) {
                const std::int64_t into = x.sent_us % (10'000 * ms);
                x.arrival_us += 5 * ms + rng.below(10) * ms;
                if (into >= 5'000 * ms && into < 5'300 * ms)
                    x.arrival_us = x.sent_us - into + 5'300 * ms + (into - 5'000 * ms) / frame_us * ms;
            }
            break;
        case ArrivalBursts:
            // Packets held and released together every 100 ms (five frames at once).
            p = talkspurts(3000, 3000, 0);
            for (auto& x : p) x.arrival_us = (x.sent_us / (100 * ms) + 1) * 100 * ms + rng.below(3) * ms;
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
    double one_way_ms = 0;      // mean of play time - send time, plus one frame of packetisation
    double loss_pct = 0;        // packets sent that never played (lost on the way or late)
    double r = 0;               // E-model rating of the two together
};

// Fills in the one-way delay, the total loss and the E-model rating.
inline Figures rated(Figures f, double send_to_play_sum_ms, std::size_t played, std::size_t sent) {
    f.one_way_ms = (played ? send_to_play_sum_ms / static_cast<double>(played) : 0) + static_cast<double>(frame_us) / ms;
    f.loss_pct = sent ? 100.0 * static_cast<double>(sent - played) / static_cast<double>(sent) : 0;
    f.r = e_model_r(f.one_way_ms, f.loss_pct);
    return f;
}

// Packets that arrive, in arrival order; `sent` keeps every packet sent.
inline std::vector<Packet> by_arrival(std::vector<Packet> p) {
    std::erase_if(p, [](const Packet& x) { return x.arrival_us == lost_in_network; });
    std::stable_sort(p.begin(), p.end(), [](const Packet& a, const Packet& b) { return a.arrival_us < b.arrival_us; });
    return p;
}

inline Figures run_kelvor(const std::vector<Packet>& trace, const std::vector<Packet>& sent) {
    playout::JitterBuffer jb(8000, media_session_config());
    std::unordered_map<std::uint16_t, const Packet*> of;
    for (const Packet& p : trace) of[p.sequence] = &p;
    std::size_t next = 0;
    const int pulls = static_cast<int>((trace.back().arrival_us + 2'000 * ms) / frame_us);
    std::uint8_t byte = 0;
    bool silent = true;
    double delay_sum = 0;
    double send_to_play = 0;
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
            send_to_play += static_cast<double>(now - p.sent_us) / ms;
            ++played;
            silent = !p.speech;
        } else {
            if (r.kind == playout::Pulled::Kind::Lost) ++concealed;
            if (r.kind == playout::Pulled::Kind::Stretch) ++stretched;
            silent = r.kind != playout::Pulled::Kind::Lost;
        }
    }
    return rated({played ? delay_sum / played : 0, 100.0 * (trace.size() - played) / trace.size(),
                  static_cast<double>(concealed), static_cast<double>(stretched)},
                 send_to_play, played, sent.size());
}

inline Figures run_speex(const std::vector<Packet>& trace, const std::vector<Packet>& sent) {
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
    double send_to_play = 0;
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
                    send_to_play += static_cast<double>(now - it->second->sent_us) / ms;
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
    return rated({played ? delay_sum / played : 0, 100.0 * (trace.size() - played) / trace.size(),
                  static_cast<double>(concealed), static_cast<double>(stretched)},
                 send_to_play, played, sent.size());
}

}  // namespace kelvor::bench::jitter
