#pragma once
// Replays packet arrival traces against a jitter buffer pulled every 20 ms,
// the way the playback path drives it. Shared by the tests and the benchmark.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kelvor-rtp/playout/jitter_buffer.hpp"

namespace kelvor::rtp::trace {

// SplitMix64: a fixed, platform-independent sequence for jittered traces.
struct SplitMix64 {
    std::uint64_t state;
    std::uint64_t next() noexcept {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t n) noexcept { return static_cast<std::uint32_t>(next() % n); }
};

struct Packet {
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::int64_t sent_us = 0;
    std::int64_t arrival_us = 0;
    bool marker = false;
    bool speech = true;  // what the receive-side voice detector will say of it
};

constexpr std::uint32_t step = 160;  // 20 ms at 8000 Hz
constexpr std::int64_t frame_us = 20'000;

// Talkspurts of `speech` frames separated by `silence` frames the far end does
// not send (timestamps run on; the first packet of a spurt has the marker).
// `silence` 0 sends one continuous stream.
inline std::vector<Packet> talkspurts(int frames, int speech, int silence, std::int64_t period_us = frame_us) {
    std::vector<Packet> out;
    std::uint16_t seq = 1000;
    std::uint32_t ts = 0x10000;
    const int cycle = speech + silence;
    for (int i = 0; i < frames; ++i) {
        const int in_cycle = cycle ? i % cycle : 0;
        if (silence != 0 && in_cycle >= speech) {
            ts += step;
            continue;
        }
        Packet p;
        p.sequence = seq++;
        p.timestamp = ts;
        p.sent_us = i * period_us;
        p.arrival_us = p.sent_us;
        p.marker = silence != 0 && in_cycle == 0 && i != 0;
        out.push_back(p);
        ts += step;
    }
    return out;
}

struct Outcome {
    int frames = 0, lost = 0, stretched = 0, nothing = 0;
    int late = 0, duplicate = 0;
    int shrunk_while_speaking = 0, stretched_while_speaking = 0;
    std::vector<std::int64_t> delay_us;  // per played frame: play time - send time
    std::vector<std::uint16_t> played;   // sequence numbers in play order
    std::uint32_t max_depth_frames = 0;
};

// Pulls happen at pull_offset_us + k * 20 ms; arrivals due by a pull are inserted
// before it. `silent` for a pull is what the voice detector said of the frame
// played last: silence unless it was a real frame the far end sent as speech.
inline Outcome replay(playout::JitterBuffer& jb, std::vector<Packet> packets, std::int64_t pull_offset_us,
                      int pulls) {
    std::stable_sort(packets.begin(), packets.end(),
                     [](const Packet& a, const Packet& b) { return a.arrival_us < b.arrival_us; });
    std::vector<bool> speech_of(65536, true);
    for (const Packet& p : packets) speech_of[p.sequence] = p.speech;
    std::vector<std::int64_t> sent_of(65536, 0);
    for (const Packet& p : packets) sent_of[p.sequence] = p.sent_us;

    Outcome out;
    std::size_t next = 0;
    bool silent = true;
    std::uint8_t byte = 0;
    for (int k = 0; k < pulls; ++k) {
        const std::int64_t now = pull_offset_us + k * frame_us;
        for (; next < packets.size() && packets[next].arrival_us <= now; ++next) {
            const Packet& p = packets[next];
            wire::RtpPacket view;
            view.sequence = p.sequence;
            view.timestamp = p.timestamp;
            view.marker = p.marker;
            view.payload = {&byte, 1};
            const auto at = static_cast<std::uint64_t>(p.arrival_us);
            auto r = jb.insert(view, Instant{}.plus_nanos(at * 1000));
            if (r.kind == playout::InsertOutcome::Kind::Late) ++out.late;
            if (r.kind == playout::InsertOutcome::Kind::Duplicate) ++out.duplicate;
        }
        const auto before = jb.quality();
        out.max_depth_frames = std::max<std::uint32_t>(
            out.max_depth_frames, static_cast<std::uint32_t>(before.delay.seconds * 50 + before.delay.nanos / 20'000'000));
        const auto pulled = jb.pull(silent);
        const auto after = jb.quality();
        if (after.shrunk > before.shrunk && !silent) ++out.shrunk_while_speaking;
        switch (pulled.kind) {
            case playout::Pulled::Kind::Frame:
                ++out.frames;
                out.played.push_back(pulled.frame.sequence);
                out.delay_us.push_back(now - sent_of[pulled.frame.sequence]);
                silent = !speech_of[pulled.frame.sequence];
                break;
            case playout::Pulled::Kind::Lost:
                ++out.lost;
                silent = false;  // concealment continues the speech around it
                break;
            case playout::Pulled::Kind::Stretch:
                ++out.stretched;
                if (!silent) ++out.stretched_while_speaking;
                silent = true;
                break;
            case playout::Pulled::Kind::Nothing:
                ++out.nothing;
                silent = true;
                break;
        }
    }
    return out;
}

inline playout::JitterConfig media_session_config() { return {step, 100, 1, 2, 25}; }

// ITU-T G.107 E-model rating R of a call with one-way delay `ta_ms` and
// `loss_pct` % of frames lost at random, every other parameter at its default
// (echo path delay T = Ta, round trip Tr = 2 Ta); the codec is G.711 with
// packet-loss concealment (Ie 0, Bpl 25.1 from G.113 Appendix I). It weighs
// the delay a jitter buffer adds against the packets it lets go.
inline double e_model_r(double ta_ms, double loss_pct) {
    const double slr = 8, rlr = 2, no = -61.18, telr = 65, wepl = 110;
    const double ro = 15 - 1.5 * (slr + no);
    const double t = ta_ms;
    // Talker echo.
    const double roe = -1.5 * (no - rlr);
    const double terv = telr - 40 * std::log10((1 + t / 10) / (1 + t / 150)) + 6 * std::exp(-0.3 * t * t);
    const double re = 80 + 2.5 * (terv - 14);
    const double idte = ((roe - re) / 2 + std::sqrt((roe - re) * (roe - re) / 4 + 100) - 1) * (1 - std::exp(-t));
    // Listener echo.
    const double rle = 10.5 * (wepl + 7) * std::pow(2 * t + 1, -0.25);
    const double idle = (ro - rle) / 2 + std::sqrt((ro - rle) * (ro - rle) / 4 + 169);
    // Absolute delay.
    double idd = 0;
    if (ta_ms > 100) {
        const double x = std::log10(ta_ms / 100) / std::log10(2.0);
        idd = 25 * (std::pow(1 + std::pow(x, 6), 1.0 / 6) - 3 * std::pow(1 + std::pow(x / 3, 6), 1.0 / 6) + 2);
    }
    const double ie_eff = 95 * loss_pct / (loss_pct + 25.1);
    return 93.2 - idte - idle - idd - ie_eff;
}

}  // namespace kelvor::rtp::trace
