#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "kelvor-rtp/playout/jitter_buffer.hpp"
#include "trace.hpp"

using namespace kelvor::rtp;
using namespace kelvor::rtp::trace;
using kelvor::Instant;
using kelvor::Duration;
using playout::InsertOutcome;
using playout::JitterBuffer;
using playout::JitterConfig;
using playout::Pulled;

namespace {

constexpr std::int64_t ms = 1000;

// Every frame of one talkspurt plays with the same delay: the buffer changes
// its depth only between talkspurts.
void expect_constant_within_spurts(const Outcome& o, const std::vector<Packet>& packets) {
    // A talkspurt starts where the timestamp jumps (marked or not).
    std::vector<bool> starts(65536, false);
    for (std::size_t i = 1; i < packets.size(); ++i) {
        starts[packets[i].sequence] = packets[i].timestamp - packets[i - 1].timestamp != step;
    }
    for (std::size_t i = 1; i < o.played.size(); ++i) {
        if (starts[o.played[i]] || o.played[i] != static_cast<std::uint16_t>(o.played[i - 1] + 1)) continue;
        EXPECT_EQ(o.delay_us[i], o.delay_us[i - 1]) << "frame " << o.played[i];
    }
}

struct Insert {
    JitterBuffer& jb;
    std::uint8_t byte = 7;
    InsertOutcome operator()(std::uint16_t seq, std::uint32_t ts, std::uint64_t at_ms, bool marker = false) {
        wire::RtpPacket p;
        p.sequence = seq;
        p.timestamp = ts;
        p.marker = marker;
        p.payload = {&byte, 1};
        return jb.insert(p, Instant{}.plus_nanos(at_ms * 1'000'000));
    }
};

}  // namespace

// ---- replayed arrival traces ----

TEST(JitterTrace, InOrderPlaysEveryFrameOnePullAfterItArrives) {
    auto packets = talkspurts(300, 300, 0);
    for (Packet& p : packets) p.arrival_us += 5 * ms;
    JitterBuffer jb(8000, media_session_config());
    const Outcome o = replay(jb, packets, 10 * ms, 302);

    EXPECT_EQ(o.frames, 300);
    EXPECT_EQ(o.nothing, 2);  // before the second packet, and after the last
    EXPECT_EQ(o.lost + o.late + o.stretched, 0);
    for (std::int64_t d : o.delay_us) ASSERT_EQ(d, 30 * ms);
    const auto q = jb.quality();
    EXPECT_EQ(q.received, 300u);
    EXPECT_EQ(q.target_delay, from_ratio(160, 8000));  // lowered from 2 frames after 150 calm arrivals
    EXPECT_EQ(q.jitter, Duration{});
    EXPECT_EQ(q.loss_rate, 0.0f);
}

TEST(JitterTrace, SeededJitterSetsTheTargetToCoverTheJitter) {
    // 10 ms path plus 0..49 ms uniform jitter, talkspurts of 1 s with 0.5 s pauses.
    auto packets = talkspurts(3000, 50, 25);
    SplitMix64 rng{42};
    for (Packet& p : packets) p.arrival_us += 10 * ms + rng.below(50) * ms;

    JitterBuffer adaptive(8000, media_session_config());
    const Outcome o = replay(adaptive, packets, 10 * ms, 3002);
    const auto q = adaptive.quality();
    // Lateness against the fastest packet spans bins 0..2 with a fifth in bin 2: 3 frames.
    EXPECT_EQ(q.target_delay, from_ratio(3 * 160, 8000));
    // RFC 3550 jitter of uniform 0..50 ms transit converges near E|D| = 16.7 ms.
    EXPECT_GT(as_seconds(q.jitter), 0.012);
    EXPECT_LT(as_seconds(q.jitter), 0.018);
    EXPECT_EQ(o.frames + q.shrunk + adaptive.held(), q.received);
    EXPECT_EQ(o.late, 0);
    EXPECT_EQ(o.lost, 0);
    EXPECT_EQ(q.reordered, 372u);
    EXPECT_GE(*std::min_element(o.delay_us.begin(), o.delay_us.end()), 70 * ms);
    EXPECT_LE(*std::max_element(o.delay_us.begin(), o.delay_us.end()), 110 * ms);
    expect_constant_within_spurts(o, packets);

    // The same trace through a buffer that may not grow beyond one frame drops
    // packets as late and conceals them.
    JitterConfig fixed = media_session_config();
    fixed.initial_frames = 1;
    fixed.max_frames = 1;
    JitterBuffer shallow(8000, fixed);
    const Outcome f = replay(shallow, packets, 10 * ms, 3002);
    EXPECT_EQ(f.late, 13);
    EXPECT_EQ(f.lost, 13);
    EXPECT_EQ(shallow.quality().discarded_late, 13u);
}

TEST(JitterTrace, ReorderedPairsAreStoredAndPlayedInSequence) {
    auto packets = talkspurts(300, 300, 0);
    for (Packet& p : packets) p.arrival_us += 5 * ms;
    for (std::size_t i = 3; i + 1 < packets.size(); i += 10) packets[i].arrival_us = packets[i + 1].arrival_us + 1 * ms;
    JitterBuffer jb(8000, media_session_config());
    const Outcome o = replay(jb, packets, 10 * ms, 302);

    EXPECT_EQ(jb.quality().reordered, 30u);
    EXPECT_EQ(o.frames, 300);
    EXPECT_EQ(o.lost + o.late, 0);
    EXPECT_TRUE(std::is_sorted(o.played.begin(), o.played.end()));
    for (std::int64_t d : o.delay_us) ASSERT_EQ(d, 30 * ms);
    // One packet in ten arrives a frame late: above 2 %, so the target stays at 2 frames.
    EXPECT_EQ(jb.quality().target_delay, from_ratio(2 * 160, 8000));
}

TEST(JitterTrace, LossBurstsAreConcealedOrBridgedAndCountedForVoipMetrics) {
    // Single losses at 50 and 150, bursts at 100..104 and 200..201.
    std::vector<Packet> packets;
    for (Packet p : talkspurts(300, 300, 0)) {
        const int i = p.sequence - 1000;
        if (i == 50 || (i >= 100 && i <= 104) || i == 150 || i == 200 || i == 201) continue;
        p.arrival_us += 5 * ms;
        packets.push_back(p);
    }
    JitterBuffer jb(8000, media_session_config());
    const Outcome o = replay(jb, packets, 10 * ms, 302);
    const auto q = jb.quality();

    // A single loss with a later packet waiting is concealed. A burst empties
    // the buffer; playout restarts at the next packets and the missing ones
    // count as lost and as silenced pulls (the far end's packets were missing).
    // By the first burst the target had fallen to 1 frame, so the buffer
    // restarts one frame shallower: the single loss at 150 then finds nothing
    // waiting and is bridged like a burst, after one empty pull.
    EXPECT_EQ(o.lost, 1);
    EXPECT_EQ(q.lost, 9u);
    EXPECT_EQ(q.silenced, 5u + 1u + 1u);
    EXPECT_EQ(q.underruns, 0u);
    EXPECT_EQ(o.late, 0);
    EXPECT_FLOAT_EQ(q.loss_rate, 1.0f / 292.0f);
    // 30 ms until the first burst, 10 ms after it.
    for (std::size_t i = 0; i < o.played.size(); ++i) {
        ASSERT_EQ(o.delay_us[i], o.played[i] < 1105 ? 30 * ms : 10 * ms) << o.played[i];
    }

    // RFC 3611 A.2 with Gmin 16: gaps of 50, 49, 45, 49 received packets.
    const auto& g = jb.burst_gap();
    EXPECT_EQ(g.c11, 193u);
    EXPECT_EQ(g.c13, 1u);
    EXPECT_EQ(g.c14, 3u);
    EXPECT_EQ(g.c22, 0u);
    EXPECT_EQ(g.c23, 0u);
    EXPECT_EQ(g.c33, 5u);
    EXPECT_EQ(g.lost_count, 9u);
    EXPECT_EQ(g.resolved, 300u);
}

TEST(JitterTrace, FastFarEndClockIsShrunkOnlyInSilence) {
    // The far end sends 2 % fast: 61 frames too many in a minute. It sends all
    // the time; 1 s in 3 is silence to the receive-side voice detector.
    auto packets = talkspurts(3100, 3100, 0, 19'600);
    for (Packet& p : packets) {
        p.arrival_us += 5 * ms;
        p.speech = (p.sequence - 1000) % 150 < 100;
    }
    JitterBuffer jb(8000, media_session_config());
    const Outcome o = replay(jb, packets, 10 * ms, 3000);
    const auto q = jb.quality();

    EXPECT_EQ(o.shrunk_while_speaking, 0);
    EXPECT_EQ(q.shrunk, 59u);
    EXPECT_EQ(o.lost + o.late + o.stretched, 0);
    EXPECT_EQ(q.discarded_overflow, 0u);
    EXPECT_LE(o.max_depth_frames, 5u);
    EXPECT_EQ(static_cast<std::uint64_t>(o.frames) + q.shrunk + jb.held(), q.received);
}

TEST(JitterTrace, SlowFarEndClockIsStretchedOnlyInSilence) {
    auto packets = talkspurts(3000, 3000, 0, 20'400);
    for (Packet& p : packets) {
        p.arrival_us += 5 * ms;
        p.speech = (p.sequence - 1000) % 150 < 100;
    }
    JitterBuffer jb(8000, media_session_config());
    const Outcome o = replay(jb, packets, 10 * ms, 3000);
    const auto q = jb.quality();

    EXPECT_EQ(o.stretched_while_speaking, 0);
    EXPECT_EQ(q.stretched, static_cast<std::uint64_t>(o.stretched));
    EXPECT_GT(o.stretched, 50);
    EXPECT_EQ(o.lost + o.late, 0);
    // Before the drift is measured the climb reads as lateness; once measured,
    // the target falls back and the next silence takes the one extra frame.
    EXPECT_EQ(q.shrunk, 1u);
    // Steadily growing transit is the far end's clock, not lateness: the window
    // minimums age with it and the target stays at its floor.
    EXPECT_EQ(q.target_delay, from_ratio(160, 8000));
}

TEST(JitterTrace, ClockDriftIsNotReadAsLateness) {
    // The same jitter (5..35 ms) over a far end whose clock is right, 1 % or 2 %
    // slow, 1 % fast: once the drift is measured the target is what the jitter
    // alone asks for. Without the ageing 1 % slow read as 100..200 ms of lateness.
    struct Case {
        std::int64_t period_us;
        std::uint32_t drift_min, drift_max;  // measured, scaled by Timing::drift_one
    };
    const Case cases[] = {{20'000, 0, 0}, {20'200, 600, 700}, {20'400, 1250, 1370}, {19'800, 0, 0}};
    std::optional<Duration> steady;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period_us);
        auto packets = talkspurts(3000, 3000, 0, c.period_us);
        SplitMix64 rng{7};
        for (Packet& p : packets) {
            p.arrival_us += 5 * ms + rng.below(30) * ms;
            p.speech = (p.sequence - 1000) % 150 < 100;
        }
        JitterBuffer jb(8000, media_session_config());
        const Outcome o = replay(jb, packets, 10 * ms, 3100);
        EXPECT_GE(jb.timing().drift, c.drift_min);
        EXPECT_LE(jb.timing().drift, c.drift_max);
        // At most a frame in the first second, before silence lets the depth grow.
        EXPECT_LE(o.lost + o.late, 2);
        EXPECT_EQ(o.shrunk_while_speaking + o.stretched_while_speaking, 0);
        if (!steady) steady = jb.quality().target_delay;
        EXPECT_EQ(jb.quality().target_delay, *steady);
        // The last twenty seconds play within 120 ms of sending.
        for (std::size_t i = o.delay_us.size() - 1000; i < o.delay_us.size(); ++i) ASSERT_LE(o.delay_us[i], 120 * ms);
    }
}

TEST(JitterTrace, ACrystalsDriftIsMeasuredToo) {
    // 100 ppm slow, about the worst a crystal does, under jitter of less than a
    // frame: the transit climbs 2 ms in 20 s, enough to push the late edge of
    // the jitter into the next frame if it were read as lateness. Measured as
    // drift, the target stays at one frame for the whole minute.
    auto packets = talkspurts(3000, 3000, 0, 20'002);
    SplitMix64 rng{42};
    for (Packet& p : packets) {
        p.arrival_us += 5 * ms + rng.below(20) * ms;
        p.speech = (p.sequence - 1000) % 150 < 100;
    }
    JitterBuffer jb(8000, media_session_config());
    const Outcome o = replay(jb, packets, 10 * ms, 3100);
    EXPECT_GT(jb.timing().drift, 0u);
    EXPECT_EQ(o.lost + o.late, 0);
    EXPECT_EQ(jb.quality().target_delay, from_ratio(160, 8000));
}

TEST(JitterTrace, ARiseFasterThanAnyClockIsLateness) {
    // Transit climbs 10 % for 12 s (a queue filling), then holds: that is the
    // path, and the target follows it instead of ageing it away.
    auto packets = talkspurts(1000, 1000, 0);
    for (Packet& p : packets) {
        const std::int64_t climb = std::min<std::int64_t>(p.sent_us, 12'000 * ms) / 10;
        p.arrival_us += 5 * ms + climb;
    }
    JitterBuffer jb(8000, media_session_config());
    // Looked at 8 s into the climb (the target falls back once the path holds).
    const Outcome o = replay(jb, packets, 10 * ms, 400);
    EXPECT_EQ(jb.timing().drift, 0u);
    EXPECT_GE(jb.quality().target_delay, from_ratio(15 * 160, 8000));
    EXPECT_EQ(o.lost + o.late, 0);
}

// Every 10 s the path stalls for 300 ms and then delivers what was sent
// meanwhile at once. Holding on to the stall's delay costs every later frame
// more than letting a few late packets go: judged by the E-model over the whole
// call, and by the delay once the stall is three seconds past.
TEST(JitterTrace, AfterAStallTheDelayComesBackDownWithinSeconds) {
    const struct {
        const char* name;
        int silence;  // frames of pause after every 150 frames of talk
        double least_r;
        std::int64_t settled_delay_us;
    } cases[] = {
        {"talk with pauses", 50, 82.0, 60 * ms},
        {"talk without a pause", 0, 80.0, 100 * ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packets = talkspurts(3000, 150, c.silence);
        SplitMix64 rng{9};
        for (Packet& p : packets) {
            const std::int64_t into = p.sent_us % (10'000 * ms);
            p.arrival_us += 5 * ms + rng.below(10) * ms;
            if (into >= 5'000 * ms && into < 5'300 * ms)
                p.arrival_us = p.sent_us - into + 5'300 * ms + (into - 5'000 * ms) / frame_us * ms;
        }
        JitterBuffer jb(8000, media_session_config());
        const Outcome o = replay(jb, packets, 10 * ms, 3100);
        std::vector<std::int64_t> sent_of(65536, 0);
        for (const Packet& p : packets) sent_of[p.sequence] = p.sent_us;
        double sum_ms = 0;
        for (std::size_t i = 0; i < o.played.size(); ++i) {
            sum_ms += static_cast<double>(o.delay_us[i]) / ms;
            const std::int64_t sent = sent_of[o.played[i]];
            const std::int64_t into = sent % (10'000 * ms);
            if (sent > 10'000 * ms && (into >= 8'300 * ms || into < 5'000 * ms)) {
                EXPECT_LE(o.delay_us[i], c.settled_delay_us) << "frame " << o.played[i];
            }
        }
        // One-way: send to play plus one frame of packetisation.
        const double one_way_ms = sum_ms / static_cast<double>(o.played.size()) + 20;
        const double loss_pct = 100.0 * static_cast<double>(packets.size() - o.played.size()) / static_cast<double>(packets.size());
        EXPECT_GE(e_model_r(one_way_ms, loss_pct), c.least_r) << one_way_ms << " ms one way, " << loss_pct << " % lost";
    }
}

TEST(JitterTrace, TalkspurtRestartOnASlowerPathMovesTheBaseline) {
    // Three talkspurts of 6 s with 2 s pauses; from the second on the path is
    // 300 ms instead of 10 ms.
    for (bool marker : {true, false}) {
        auto packets = talkspurts(1200, 300, 100);
        for (Packet& p : packets) {
            p.arrival_us += p.sent_us < 300 * 20 * ms ? 10 * ms : 300 * ms;
            if (!marker) p.marker = false;
        }
        JitterBuffer jb(8000, media_session_config());
        const Outcome o = replay(jb, packets, 10 * ms, 1230);
        ASSERT_EQ(o.frames, 900);
        EXPECT_EQ(o.lost + o.late, 0);
        expect_constant_within_spurts(o, packets);
        EXPECT_EQ(o.delay_us[0], 30 * ms);
        EXPECT_EQ(o.delay_us[300], 330 * ms);
        if (marker) {
            // The marked first packet of the spurt restarts the baseline: the
            // slower path is not jitter, and the target stays at its floor.
            EXPECT_EQ(jb.quality().target_delay, from_ratio(160, 8000));
            EXPECT_EQ(o.delay_us[600], 330 * ms);
        } else {
            // Unmarked, 290 ms of extra transit lands in bin 14: the target
            // rises to 15 frames and the third spurt waits for 15 frames.
            EXPECT_EQ(jb.quality().target_delay, from_ratio(15 * 160, 8000));
            EXPECT_EQ(o.delay_us[600], (300 + 14 * 20 + 10) * ms);
        }
    }
}

// ---- single steps ----

TEST(JitterBuffer, ClampsItsConfiguration) {
    struct Case {
        JitterConfig config;
        std::uint16_t capacity, min_frames, max_frames, target;
    };
    const Case cases[] = {
        {{160, 100, 1, 2, 25}, 100, 1, 25, 2},
        {{160, 0, 0, 0, 0}, 1, 1, 1, 1},
        {{160, 2, 5, 5, 5}, 2, 1, 1, 1},
        {{160, 3, 9, 9, 9}, 3, 2, 2, 2},
        {{160, 1000, 600, 700, 900}, 512, 511, 511, 511},
        {{160, 50, 10, 3, 20}, 50, 10, 20, 10},
    };
    for (const Case& c : cases) {
        JitterBuffer jb(8000, c.config);
        EXPECT_EQ(jb.capacity(), c.capacity);
        EXPECT_EQ(jb.min_frames(), c.min_frames);
        EXPECT_EQ(jb.max_frames(), c.max_frames);
        EXPECT_EQ(jb.target(), c.target);
    }
    JitterBuffer zero(0, {0, 10, 1, 2, 5});
    EXPECT_EQ(zero.clock_rate(), 1u);
    EXPECT_EQ(zero.timestamp_step(), 1u);
}

TEST(JitterBuffer, WindowEdgesAndTheLateHalfOfTheSequenceSpace) {
    JitterBuffer jb(8000, {160, 10, 1, 2, 5});
    Insert insert{jb};
    EXPECT_EQ(insert(100, 0, 0).kind, InsertOutcome::Kind::Stored);
    // capacity - 1 ahead: stored, the window does not move.
    EXPECT_EQ(insert(109, 9 * 160, 0).thrown_out, 0u);
    EXPECT_EQ(jb.quality().lost, 0u);
    // capacity ahead: the window moves by one; the head packet is thrown out.
    auto r = insert(110, 10 * 160, 0);
    EXPECT_EQ(r.kind, InsertOutcome::Kind::Stored);
    EXPECT_EQ(r.thrown_out, 1u);
    EXPECT_EQ(jb.quality().discarded_overflow, 1u);
    EXPECT_EQ(insert(110, 10 * 160, 0).kind, InsertOutcome::Kind::Duplicate);
    EXPECT_EQ(jb.quality().duplicates, 1u);

    // 32767 ahead of the head is ahead; 32768 ahead is behind, so late.
    JitterBuffer far(8000, {160, 10, 1, 2, 5});
    Insert put{far};
    put(0, 0, 0);
    EXPECT_EQ(put(32768, 0, 0).kind, InsertOutcome::Kind::Late);
    EXPECT_EQ(put(32767, 0, 0).kind, InsertOutcome::Kind::Stored);
    // Everything between the old head and the new window is lost.
    EXPECT_EQ(far.quality().lost, 32767u - 9u - 1u);
    EXPECT_EQ(far.quality().discarded_overflow, 1u);
    EXPECT_EQ(far.burst_gap().lost_count, 32767u - 9u - 1u);
    EXPECT_EQ(far.burst_gap().resolved, 32767u - 9u);
}

TEST(JitterBuffer, PacketsThatArriveBeforeTheFirstAreKeptUntilPlayoutBegins) {
    // Packets 0..4 leave together and arrive 2, 0, 4, 1, 3: nothing has played,
    // so none of them is late.
    {
        JitterBuffer jb(8000, {160, 100, 1, 2, 25});
        Insert insert{jb};
        for (std::uint16_t s : {2, 0, 4, 1, 3}) EXPECT_EQ(insert(s, s * 160u, 100).kind, InsertOutcome::Kind::Stored);
        for (std::uint16_t s = 0; s < 5; ++s) {
            const auto p = jb.pull(false);
            ASSERT_EQ(p.kind, Pulled::Kind::Frame);
            EXPECT_EQ(p.frame.sequence, s);
        }
        EXPECT_EQ(jb.quality().discarded_late, 0u);
        EXPECT_EQ(jb.quality().reordered, 3u);
        EXPECT_EQ(jb.quality().lost, 0u);
    }
    // The head goes back no deeper than the buffer may play (5 frames here), and
    // never once a frame was taken.
    struct Case {
        std::uint16_t older;
        bool pulled_first;
        InsertOutcome::Kind kind;
    };
    const Case cases[] = {
        {6, false, InsertOutcome::Kind::Stored},
        {5, false, InsertOutcome::Kind::Late},
        {9, true, InsertOutcome::Kind::Late},
    };
    for (const Case& c : cases) {
        JitterBuffer jb(8000, {160, 10, 1, 1, 5});
        Insert insert{jb};
        insert(10, 1600, 0);
        if (c.pulled_first) {
            ASSERT_EQ(jb.pull(false).kind, Pulled::Kind::Frame);
        }
        EXPECT_EQ(insert(c.older, c.older * 160u, 10).kind, c.kind) << c.older;
        if (c.kind == InsertOutcome::Kind::Stored) {
            EXPECT_EQ(jb.head_frame()->sequence, c.older);
            EXPECT_EQ(jb.quality().delay, from_ratio(5 * 160, 8000));
        }
    }
}

TEST(JitterBuffer, LatePacketCountedLostBecomesDiscarded) {
    JitterBuffer jb(8000, {160, 10, 1, 1, 5});
    Insert insert{jb};
    insert(1, 160, 0);
    insert(3, 480, 40);
    EXPECT_EQ(jb.pull(true).kind, Pulled::Kind::Frame);  // 1
    EXPECT_EQ(jb.pull(false).kind, Pulled::Kind::Lost);  // 2 is missing
    EXPECT_EQ(jb.burst_gap().lost_count, 1u);
    EXPECT_EQ(insert(2, 320, 60).kind, InsertOutcome::Kind::Late);
    EXPECT_EQ(jb.quality().discarded_late, 1u);
    EXPECT_EQ(jb.burst_gap().lost_count, 0u);
    EXPECT_EQ(jb.burst_gap().discarded_count, 1u);
    EXPECT_EQ(jb.quality().lost, 1u);  // the playout counter keeps the loss
}

TEST(JitterBuffer, TargetFallsOneFramePerTwentyFiveCalmArrivals) {
    // Half a second of calm per frame: after a stall the delay is back within
    // a few seconds.
    JitterBuffer jb(8000, {160, 100, 1, 4, 25});
    Insert insert{jb};
    std::vector<std::uint16_t> targets;
    for (int i = 0; i < 600; ++i) {
        insert(static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(i * 160), static_cast<std::uint64_t>(i * 20));
        if (i % 10 == 9) jb.restart();  // keep the window small; the estimator carries on
        targets.push_back(jb.target());
    }
    EXPECT_EQ(targets[23], 4);
    EXPECT_EQ(targets[24], 3);
    EXPECT_EQ(targets[48], 3);
    EXPECT_EQ(targets[49], 2);
    EXPECT_EQ(targets[74], 1);
    EXPECT_EQ(targets[599], 1);
}

// The target weighs, by the E-model, the delay of holding late arrivals
// against the loss of letting them go.
TEST(JitterBuffer, LateArrivalsRaiseTheTargetOnlyWhenLosingThemCostsMoreThanWaiting) {
    struct Case {
        const char* name;
        std::uint64_t late_ms;
        int late_arrivals;
        std::uint16_t target;
    };
    const Case cases[] = {
        // 100 ms late (bin 5): 2 in 102 cost less than 100 ms more delay on
        // every frame; 3 in 103 cost more: raised to 6 frames at once.
        {"two 100 ms late", 100, 2, 1},
        {"three 100 ms late", 100, 3, 6},
        // A stall of 300 ms now and then (3 in 103) is let go: holding it would
        // put every frame past 400 ms one way.
        {"three 300 ms late", 300, 3, 1},
        {"twenty 300 ms late", 300, 20, 16},
    };
    for (const Case& c : cases) {
        JitterBuffer jb(8000, {160, 100, 1, 2, 25});
        Insert insert{jb};
        std::uint16_t seq = 0;
        for (; seq < 100; ++seq) insert(seq, seq * 160u, seq * 20u);
        for (int k = 0; k < c.late_arrivals; ++k, ++seq) insert(seq, seq * 160u, seq * 20u + c.late_ms);
        EXPECT_EQ(jb.target(), c.target) << c.name;
    }
}

TEST(JitterBuffer, DepthFarAboveTheHighMarkIsCutInOnePull) {
    JitterBuffer jb(8000, {160, 100, 1, 2, 25});
    Insert insert{jb};
    insert(0, 0, 0);
    insert(1, 160, 0);
    EXPECT_EQ(jb.pull(false).kind, Pulled::Kind::Frame);  // playing, head at 1
    // 20 more frames arrive at once: depth 21, high mark floor(2) + 1 = 3.
    for (std::uint16_t s = 2; s <= 21; ++s) insert(s, s * 160u, 20);
    auto p = jb.pull(false);
    ASSERT_EQ(p.kind, Pulled::Kind::Frame);
    // 18 frames over the mark exceed 200 ms (10 frames): cut to 3 in one pull, then play.
    EXPECT_EQ(p.frame.sequence, 19);
    EXPECT_EQ(jb.quality().discarded_overflow, 18u);
    EXPECT_EQ(jb.quality().shrunk, 0u);
}

TEST(JitterBuffer, LearnsTheFrameLengthAfterThreeRepeats) {
    JitterBuffer jb(8000, {160, 100, 1, 2, 25});
    Insert insert{jb};
    insert(0, 0, 0);
    insert(1, 240, 30);
    insert(2, 480, 60);
    EXPECT_EQ(jb.timestamp_step(), 160u);
    insert(3, 720, 90);
    EXPECT_EQ(jb.timestamp_step(), 240u);
    // A step above the clock rate (a timestamp jump) is never learned.
    for (std::uint16_t s = 4; s < 10; ++s) insert(s, 720u + (s - 3) * 9000u, 90u + (s - 3) * 30u);
    EXPECT_EQ(jb.timestamp_step(), 240u);
}

TEST(JitterBuffer, RestartKeepsTheEstimatorAndReformatKeepsTheCounters) {
    JitterBuffer jb(8000, {160, 100, 1, 2, 25});
    Insert insert{jb};
    for (std::uint16_t s = 0; s < 4; ++s) insert(s, s * 240u, s * 30u);
    insert(9, 9 * 240u, 400);  // 5 positions missing, 1 late-ish arrival
    ASSERT_EQ(jb.timestamp_step(), 240u);
    const auto before = jb.timing().histogram;

    jb.restart();
    EXPECT_EQ(jb.timestamp_step(), 240u);
    EXPECT_EQ(jb.timing().histogram, before);
    EXPECT_EQ(jb.held(), 0);
    EXPECT_EQ(jb.pull(false).kind, Pulled::Kind::Nothing);
    // The window was thrown out: 5 held packets discarded, 5 positions lost.
    EXPECT_EQ(jb.quality().discarded_overflow, 5u);
    EXPECT_EQ(jb.quality().lost, 5u);
    // The next packet anchors a new head anywhere.
    EXPECT_EQ(insert(40000, 0, 500).kind, InsertOutcome::Kind::Stored);

    const auto counters = jb.quality();
    const auto burst = jb.burst_gap();
    jb.reformat(16000, {320, 50, 1, 3, 10});
    EXPECT_EQ(jb.quality().received, counters.received);
    EXPECT_EQ(jb.quality().discarded_overflow, counters.discarded_overflow + 1);
    EXPECT_EQ(jb.burst_gap().resolved, burst.resolved + 1);
    EXPECT_EQ(jb.clock_rate(), 16000u);
    EXPECT_EQ(jb.timestamp_step(), 320u);
    EXPECT_EQ(jb.capacity(), 50);
    EXPECT_EQ(jb.target(), 3);
}

TEST(JitterBuffer, SilenceInsideATalkspurtIsNoPlaceToShrink) {
    // The buffer runs dry after frame 3; eight frames then arrive at once,
    // either continuing the talkspurt or starting a new one (marker).
    for (bool new_spurt : {false, true}) {
        JitterBuffer jb(8000, {160, 100, 1, 2, 2});
        Insert insert{jb};
        for (std::uint16_t s = 0; s < 4; ++s) {
            insert(s, s * 160u, s * 20u);
            jb.pull(false);
        }
        EXPECT_EQ(jb.pull(false).kind, Pulled::Kind::Frame);  // 3
        EXPECT_EQ(jb.pull(false).kind, Pulled::Kind::Nothing);
        EXPECT_EQ(jb.pull(true).kind, Pulled::Kind::Nothing);
        for (std::uint16_t s = 4; s < 12; ++s) insert(s, s * 160u, 200, new_spurt && s == 4);
        const auto p = jb.pull(true);
        ASSERT_EQ(p.kind, Pulled::Kind::Frame);
        const auto q = jb.quality();
        EXPECT_EQ(q.stretched, 0u);
        if (!new_spurt) {
            // Depth 8 is above the high mark (3), but the pause was a gap
            // inside the talkspurt: nothing is dropped. Both empty pulls are
            // underruns, since no packet was missing.
            EXPECT_EQ(p.frame.sequence, 4);
            EXPECT_EQ(q.shrunk, 0u);
            EXPECT_EQ(q.underruns, 2u);
            EXPECT_EQ(q.silenced, 0u);
        } else {
            // A new talkspurt: one frame is dropped to bring the delay down.
            EXPECT_EQ(p.frame.sequence, 5);
            EXPECT_EQ(q.shrunk, 1u);
            EXPECT_EQ(q.underruns, 1u);
            EXPECT_EQ(q.silenced, 1u);
        }
    }
}

TEST(JitterBuffer, HeadFrameIsSeenWithoutBeingTaken) {
    JitterBuffer jb(8000, {160, 100, 1, 1, 25});
    EXPECT_FALSE(jb.head_frame().has_value());
    Insert insert{jb};
    insert(5, 800, 0, true);
    auto f = jb.head_frame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->sequence, 5);
    EXPECT_TRUE(f->marker);
    EXPECT_EQ(jb.held(), 1);
}

TEST(JitterBuffer, EveryFramePlaysTheBytesItCameWithWhateverTheLengthsAroundIt) {
    // A ring of 8 slots lapped four times; the packets' lengths vary (the first is empty),
    // and a longer one than any before comes while others are held, so the held ones must
    // keep their bytes when room is made for it. Each payload is its sequence number over
    // and over.
    JitterBuffer jb(8000, {160, 8, 1, 4, 6});
    std::vector<std::vector<std::uint8_t>> sent;
    const auto bytes_of = [](std::uint16_t seq, std::size_t length) {
        return std::vector<std::uint8_t>(length, static_cast<std::uint8_t>(seq * 37 + 1));
    };
    const std::size_t lengths[] = {0, 160, 0, 1, 20, 700, 160, 63, 64, 65, 1400, 3, 160};
    std::uint16_t next_pull = 0;
    for (std::uint16_t seq = 0; seq < 32; ++seq) {
        const std::size_t length = lengths[seq % std::size(lengths)];
        sent.push_back(bytes_of(seq, length));
        wire::RtpPacket p;
        p.sequence = seq;
        p.timestamp = seq * 160u;
        p.payload = sent.back();
        ASSERT_EQ(jb.insert(p, Instant{}.plus_nanos(std::uint64_t{seq} * 20'000'000)).kind, InsertOutcome::Kind::Stored);
        // Four held before the first pull, then one in, one out.
        if (seq < 3) continue;
        const Pulled pulled = jb.pull(false);
        ASSERT_EQ(pulled.kind, Pulled::Kind::Frame) << seq;
        ASSERT_EQ(pulled.frame.sequence, next_pull);
        EXPECT_TRUE(std::ranges::equal(pulled.frame.payload, sent[next_pull])) << "frame " << next_pull;
        ++next_pull;
    }
    for (; next_pull < 32; ++next_pull) {
        const auto head = jb.head_frame();
        ASSERT_TRUE(head.has_value());
        EXPECT_TRUE(std::ranges::equal(head->payload, sent[next_pull])) << "head " << next_pull;
        const Pulled pulled = jb.pull(false);
        ASSERT_EQ(pulled.kind, Pulled::Kind::Frame);
        EXPECT_TRUE(std::ranges::equal(pulled.frame.payload, sent[next_pull])) << "frame " << next_pull;
    }
}
