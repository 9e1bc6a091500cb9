/*
 * Drives a mixer through whole rounds: participants join with a frame size and a rate code, push a
 * frame, mix runs one 20 ms round, and each pulls the sum of the others. Push must come before mix
 * and pull after it, because both sides go through small rings that drop the oldest samples.
 * Talker detection, rankings and counters build up over rounds, so those tests count rounds
 * exactly. The limiter and the summing helpers are also checked on their own, with numbers worked
 * out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "kelvor-media/mixer/limiter.hpp"
#include "kelvor-media/mixer/mix.hpp"
#include "kelvor-media/mixer/mixer.hpp"

namespace kelvor::nway {
namespace {

using mixer::Mixer;
using mixer::MixerError;
using mixer::ParticipantId;

// The offset moves the start of the sine, so that frames made one per round join without a phase
// jump: round 3 of 160-sample frames starts at 480.
std::vector<std::int16_t> tone(std::size_t n, double hz, double rate, double amplitude, std::size_t offset = 0) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i + offset) / rate)));
    return out;
}

double rms(std::span<const std::int16_t> s) {
    double e = 0;
    for (auto v : s) e += double(v) * v;
    // An empty span gives 0, not a division by zero.
    return s.empty() ? 0 : std::sqrt(e / static_cast<double>(s.size()));
}

// The share of a signal's energy at one frequency (Goertzel), 0 to 1.
double share_at(std::span<const std::int16_t> s, double hz, double rate) {
    // The recurrence below runs a resonator tuned to w over the samples; its last two states are
    // enough to get the squared magnitude at that frequency.
    const double w = 2 * std::numbers::pi * hz / rate;
    double s1 = 0, s2 = 0;
    for (auto v : s) {
        const double s0 = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    double total = 0;
    for (auto v : s) total += double(v) * v;
    // For a sine of amplitude A over N samples the power is (A * N / 2) squared and the total is A
    // * A * N / 2, so this ratio comes to 1. Silence returns 0 because the total would be the
    // divisor.
    return total == 0 ? 0 : 2 * power / (total * static_cast<double>(s.size()));
}

TEST(MixerSetup, CapacityFramesAndSlots) {
    // Capacity runs from 1 to 1024, and the error carries the refused number.
    EXPECT_EQ(Mixer::create(0).error(), MixerError::of(MixerError::Kind::Capacity, 0));
    EXPECT_EQ(Mixer::create(1025).error(), MixerError::of(MixerError::Kind::Capacity, 1025));
    EXPECT_TRUE(Mixer::create(1024).has_value());

    auto m = Mixer::create(8);
    ASSERT_TRUE(m.has_value());
    // At rate code 0, which is 8 kHz, these frames last 10, 20, 40, 60 and 5 ms. The refused 240
    // and 640 would be 30 and 80 ms.
    for (std::size_t frame : {80u, 160u, 320u, 480u, 40u}) EXPECT_TRUE(m->join(frame, 0).has_value()) << frame;
    for (std::size_t frame : {0u, 240u, 640u, 100u}) {
        auto r = m->join(frame, 0);
        ASSERT_FALSE(r.has_value()) << frame;
        EXPECT_EQ(r.error(), MixerError::of(MixerError::Kind::Frame, frame, 0));
    }
    EXPECT_FALSE(m->join(960, 4).has_value());
    // Five joins succeeded and five were refused. With a capacity of 8 this one would fail if
    // refusals used up slots.
    EXPECT_TRUE(m->join(960, 3).has_value());
}

TEST(MixerSetup, ALeftSlotIsTakenAgainWithANewGeneration) {
    auto m = Mixer::create(2);
    ASSERT_TRUE(m.has_value());
    const auto a = *m->join(160, 0);
    const auto b = *m->join(160, 0);
    EXPECT_EQ(m->join(160, 0).error(), MixerError::of(MixerError::Kind::Full, 2));
    ASSERT_TRUE(m->leave(a).has_value());
    // Takes the freed slot with another frame size and rate. The generation goes up by one, which
    // is what lets the old id be told from the new one.
    const auto c = *m->join(320, 1);
    EXPECT_EQ(c.slot, a.slot);
    EXPECT_EQ(c.generation, a.generation + 1);
    // The stale id names a slot in use, so only the generation check keeps this push out of the
    // newcomer's input. The error repeats the old generation.
    EXPECT_EQ(m->push(a, std::vector<std::int16_t>(160)).error(),
              MixerError::of(MixerError::Kind::UnknownId, a.slot, a.generation));
    EXPECT_FALSE(m->leave(a).has_value());
    EXPECT_TRUE(m->set_gain_in(b, 1).has_value());
    EXPECT_EQ(m->participants(), 2u);
}

// 48 kHz participants pass through the converters unchanged, so what each hears
// can be checked sample by sample.
TEST(MixerRound, GainsAndMutes) {
    // Gains are in Q15: 32768 is unity, 16384 half and 65536 double.
    struct Case {
        const char* name;
        std::uint32_t a_gain_in;
        bool a_mute_in;
        std::uint32_t b_gain_out;
        bool b_mute_out;
    };
    const Case cases[] = {
        {"unity", 32768, false, 32768, false},    {"A says half", 16384, false, 32768, false},
        {"B hears half", 32768, false, 16384, false}, {"both half", 16384, false, 16384, false},
        {"A says double", 65536, false, 32768, false}, {"A muted", 32768, true, 32768, false},
        {"B deaf", 32768, false, 32768, true},      {"A silent gain", 0, false, 32768, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Mixer::create(3);
        ASSERT_TRUE(m.has_value());
        const auto a = *m->join(960, 3);
        const auto b = *m->join(960, 3);
        // A third participant with default controls, to show that what is set on B does not leak
        // into what others hear.
        const auto listener = *m->join(960, 3);
        ASSERT_TRUE(m->set_gain_in(a, c.a_gain_in).has_value());
        ASSERT_TRUE(m->set_mute_in(a, c.a_mute_in).has_value());
        ASSERT_TRUE(m->set_gain_out(b, c.b_gain_out).has_value());
        ASSERT_TRUE(m->set_mute_out(b, c.b_mute_out).has_value());
        EXPECT_EQ(*m->controls(b), (mixer::Controls{32768, c.b_gain_out, false, c.b_mute_out}));

        // Doubled, the peak is 18000. That is below the 20000 the limiter test sees passed
        // unchanged, so exact comparison is possible in the loudest case.
        const auto said = tone(960, 440, 48000, 9000);
        ASSERT_TRUE(m->push(a, said).has_value());
        m->mix();
        std::vector<std::int16_t> heard_b(960), heard_a(960), heard_l(960);
        ASSERT_EQ(*m->pull(b, heard_b), 960u);
        ASSERT_EQ(*m->pull(a, heard_a), 960u);
        ASSERT_EQ(*m->pull(listener, heard_l), 960u);
        for (std::size_t i = 0; i < 960; ++i) {
            const std::int64_t in = c.a_mute_in ? 0 : mix::scale_q15(said[i], c.a_gain_in);
            // The two gains are applied one after the other and rounded each time, so a sample of
            // 1 halved twice stays 1, where a single quarter gain would give 0.
            const std::int64_t out = c.b_mute_out ? 0 : mix::scale_q15(in, c.b_gain_out);
            ASSERT_EQ(heard_b[i], out) << i;
            ASSERT_EQ(heard_l[i], in) << i;  // B's controls are B's alone
            ASSERT_EQ(heard_a[i], 0) << i;    // minus-own: A never hears itself
        }
    }
}

TEST(MixerRound, MinusOwnAcrossRates) {
    auto m = Mixer::create(2);
    ASSERT_TRUE(m.has_value());
    const auto a = *m->join(160, 0);  // 8 kHz, 20 ms
    const auto b = *m->join(320, 1);  // 16 kHz, 20 ms
    std::vector<std::int16_t> heard_a, heard_b, frame_a(160), frame_b(320);
    for (std::size_t round = 0; round < 25; ++round) {
        ASSERT_TRUE(m->push(a, tone(160, 1000, 8000, 8000, round * 160)).has_value());
        // B pushes silence, so that A should hear exact zeros: anything else would be its own
        // voice coming back through the rate conversion.
        ASSERT_TRUE(m->push(b, std::vector<std::int16_t>(320)).has_value());
        m->mix();
        ASSERT_EQ(*m->pull(a, frame_a), 160u);
        ASSERT_EQ(*m->pull(b, frame_b), 320u);
        // The first five rounds are left out, so that the start of the conversion does not count
        // in the level and purity checks.
        if (round >= 5) {
            heard_a.insert(heard_a.end(), frame_a.begin(), frame_a.end());
            heard_b.insert(heard_b.end(), frame_b.begin(), frame_b.end());
        }
    }
    EXPECT_EQ(rms(heard_a), 0.0);
    // A sine of amplitude 8000 has an RMS of about 5657; the 400 leaves room for conversion loss.
    EXPECT_NEAR(rms(heard_b), 8000 / std::sqrt(2.0), 400);
    EXPECT_GT(share_at(heard_b, 1000, 16000), 0.95);
}

TEST(MixerTalkers, HysteresisStartsAfterTwoLoudRoundsAndStopsAfterTwentyQuietOnes) {
    auto m = Mixer::create(2);
    ASSERT_TRUE(m.has_value());
    const auto a = *m->join(160, 0);
    // Constant samples keep the level the same in each round: 400 counts as loud and 100 as quiet.
    const std::vector<std::int16_t> loud(160, 400), quiet(160, 100);
    ASSERT_TRUE(m->push(a, loud).has_value());
    m->mix();
    EXPECT_FALSE(*m->is_talking(a));
    ASSERT_TRUE(m->push(a, loud).has_value());
    m->mix();
    EXPECT_TRUE(*m->is_talking(a));
    ASSERT_EQ(m->talkers().size(), 1u);
    for (int round = 1; round <= 20; ++round) {
        ASSERT_TRUE(m->push(a, quiet).has_value());
        m->mix();
        // Still talking through quiet round 19, stopped at round 20.
        EXPECT_EQ(*m->is_talking(a), round < 20) << round;
    }
    // A loud round in between restarts the count of quiet ones.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(m->push(a, loud).has_value());
        m->mix();
    }
    for (int round = 1; round <= 19; ++round) {
        ASSERT_TRUE(m->push(a, quiet).has_value());
        m->mix();
    }
    ASSERT_TRUE(m->push(a, loud).has_value());
    m->mix();
    ASSERT_TRUE(m->push(a, quiet).has_value());
    m->mix();
    // Nineteen quiet rounds, a loud one and one more quiet make twenty quiet in total, but only
    // one in a row, so talking goes on.
    EXPECT_TRUE(*m->is_talking(a));
}

TEST(MixerTalkers, RankedByLoudnessThenByWhoStartedFirst) {
    auto m = Mixer::create(4);
    ASSERT_TRUE(m.has_value());
    // Joins first but starts speaking last of the two equal voices, so slot order would rank the
    // pair the wrong way round and cannot pass for start order.
    const auto late = *m->join(160, 0);
    const auto early = *m->join(160, 0);
    const auto loudest = *m->join(160, 0);
    const auto muted = *m->join(160, 0);
    ASSERT_TRUE(m->set_mute_in(muted, true).has_value());
    // The last voice starts at round 10, which leaves each at least 50 steady rounds before the
    // ranking is read.
    for (int round = 0; round < 60; ++round) {
        ASSERT_TRUE(m->push(early, std::vector<std::int16_t>(160, 500)).has_value());
        if (round >= 5) {
            ASSERT_TRUE(m->push(late, std::vector<std::int16_t>(160, 500)).has_value());
        }
        if (round >= 10) {
            ASSERT_TRUE(m->push(loudest, std::vector<std::int16_t>(160, 2000)).has_value());
        }
        ASSERT_TRUE(m->push(muted, std::vector<std::int16_t>(160, 9000)).has_value());
        m->mix();
    }
    const std::vector<ParticipantId> want{loudest, early, late};
    EXPECT_EQ(std::vector<ParticipantId>(m->talkers().begin(), m->talkers().end()), want);
    EXPECT_TRUE(*m->is_talking(muted));  // talking, but nobody hears it
    ASSERT_TRUE(m->leave(loudest).has_value());
    // The list is updated by leave itself; no mix runs in between.
    EXPECT_EQ(m->talkers().front(), early);
}

TEST(Limiter, PassesModerateSamplesAndStaysBelowFullScale) {
    limiter::Limiter l;
    EXPECT_EQ(l.process(20000), 20000);
    limiter::Limiter sustained;
    std::int16_t last = 0;
    for (int i = 0; i < 48000; ++i) {
        // Four full-scale voices in step, as 131068 with alternating sign. The bound is checked
        // from the first sample, before the limiter has had time to settle.
        last = sustained.process(i % 2 ? 4 * 32767 : -4 * 32767);
        ASSERT_LT(std::abs(int{last}), 32767) << i;
    }
    // Once settled, the output is held to three quarters of 32768.
    EXPECT_LE(std::abs(int{last}), 24576);
    // This value has no positive counterpart in 32 bits, so it is the extreme for code that works
    // on magnitudes.
    EXPECT_EQ(limiter::Limiter{}.process(std::numeric_limits<std::int32_t>::min()) > -32767, true);
}

TEST(MixerRound, SummedFullScaleInputsNeverReachFullScale) {
    auto m = Mixer::create(5);
    ASSERT_TRUE(m.has_value());
    std::vector<ParticipantId> talkers;
    for (int i = 0; i < 4; ++i) talkers.push_back(*m->join(960, 3));
    const auto listener = *m->join(160, 0);
    ASSERT_TRUE(m->start_recording(3).has_value());
    std::vector<std::int16_t> square(960), heard(960), small(160), tap(960);
    // A 1 kHz square wave, 24 samples per half period at 48 kHz. The talkers push the same wave,
    // so their peaks line up: each hears three times full scale, the listener and the tap four
    // times.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 ? 32767 : -32768;
    int peak = 0, tap_peak = 0, listener_peak = 0;
    for (int round = 0; round < 50; ++round) {
        for (auto t : talkers) ASSERT_TRUE(m->push(t, square).has_value());
        m->mix();
        for (auto t : talkers) {
            ASSERT_EQ(*m->pull(t, heard), 960u);
            for (auto v : heard) peak = std::max(peak, std::abs(int{v}));
        }
        // The listener runs at 8 kHz, so its bound also covers what rate conversion does to the
        // peaks.
        ASSERT_EQ(*m->pull(listener, small), 160u);
        for (auto v : small) listener_peak = std::max(listener_peak, std::abs(int{v}));
        ASSERT_EQ(m->read_recording(tap), 960u);
        for (auto v : tap) tap_peak = std::max(tap_peak, std::abs(int{v}));
    }
    EXPECT_LT(peak, 32767);
    // The limiter must hold the peaks down without crushing the mix.
    EXPECT_GT(peak, 20000);
    EXPECT_LT(tap_peak, 32767);
    EXPECT_LT(listener_peak, 32767);
}

TEST(MixerRecording, TapHoldsTheWholeMixAndDropsTheOldestWhenUnread) {
    auto m = Mixer::create(2);
    ASSERT_TRUE(m.has_value());
    const auto a = *m->join(960, 3);
    const auto b = *m->join(960, 3);
    std::vector<std::int16_t> out(3200);
    // Reading with no recording started gives 0 samples and is not an error.
    EXPECT_EQ(m->read_recording(out), 0u);
    ASSERT_TRUE(m->start_recording(3).has_value());
    ASSERT_TRUE(m->push(a, std::vector<std::int16_t>(960, 1000)).has_value());
    ASSERT_TRUE(m->push(b, std::vector<std::int16_t>(960, 2000)).has_value());
    m->mix();
    ASSERT_EQ(m->read_recording(std::span(out.data(), 960)), 960u);
    EXPECT_EQ(out[500], 3000);  // both participants, not minus anyone
    ASSERT_TRUE(m->start_recording(1).has_value());
    for (int round = 0; round < 8; ++round) m->mix();
    // Eight rounds of 20 ms make 2560 samples at 16 kHz, more than the tap keeps. Rounds with no
    // input still record.
    EXPECT_EQ(m->read_recording(out), 1600u);  // 100 ms at 16 kHz
    m->stop_recording();
    m->mix();
    EXPECT_EQ(m->read_recording(out), 0u);
}

TEST(MixerRings, FloodedInputAndUnreadOutputDropTheOldest) {
    auto m = Mixer::create(2);
    ASSERT_TRUE(m.has_value());
    const auto a = *m->join(160, 0);
    const auto b = *m->join(160, 0);
    std::vector<std::int16_t> frame(160);
    for (int i = 0; i < 100; ++i) {
        std::fill(frame.begin(), frame.end(), static_cast<std::int16_t>(i));
        ASSERT_TRUE(m->push(a, frame).has_value());
    }
    // The ring keeps two frames of 160, so of 16000 samples pushed 15680 were dropped.
    EXPECT_EQ(m->counters(a)->input_dropped, 100u * 160u - 320u);
    ASSERT_TRUE(m->push(a, std::vector<std::int16_t>(1000, 5)).has_value());  // longer than the ring
    // The 320 samples waiting and the first 680 of the long push are lost, 1000 in all. A push
    // longer than the ring still succeeds.
    EXPECT_EQ(m->counters(a)->input_dropped, 100u * 160u + 1000u - 320u);
    for (int i = 0; i < 10; ++i) m->mix();
    EXPECT_EQ(*m->available(b), 320u);
    EXPECT_EQ(m->counters(b)->output_dropped, 10u * 160u - 320u);
    // The 320 samples kept feed the first two of the ten rounds; the other eight find nothing.
    EXPECT_EQ(m->counters(a)->short_rounds, 8u);
    EXPECT_EQ(m->counters(b)->short_rounds, 0u);  // never pushed
    EXPECT_EQ(m->rounds(), 10u);
}

TEST(MixSums, ScaledSumAndAdd) {
    std::int16_t out[3] = {};
    const std::int16_t full[3] = {32767, -32768, 100};
    const std::int16_t shorter[1] = {32767};
    const std::span<const std::int16_t> both[] = {full, shorter};
    // Empty gains mean unity, and past its one sample the shorter input adds nothing. The result
    // gives how many samples clipped and the largest magnitude before clipping: 32767 + 32767 =
    // 65534.
    auto c = mix::sum_scaled_into(out, both, {});
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32768);
    EXPECT_EQ(out[2], 100);
    EXPECT_EQ(c, (mix::Clipping{1, 65534}));
    const std::uint32_t halves[] = {16384, 16384};
    c = mix::sum_scaled_into(out, both, halves);
    // 16383.5 rounds up in both inputs, and the sum of 32768 is one too many, so this still counts
    // as a clip.
    EXPECT_EQ(out[0], 32767);  // each half rounds to 16384
    EXPECT_EQ(out[1], -16384);
    EXPECT_EQ(out[2], 50);
    EXPECT_EQ(c, (mix::Clipping{1, 32768}));
    std::int16_t into[2] = {30000, -3};
    const std::int16_t add[3] = {10000, -5, 99};
    // The destination sets the length: the third sample of add is ignored.
    c = mix::add_into(into, add);
    EXPECT_EQ(into[0], 32767);
    EXPECT_EQ(into[1], -8);
    EXPECT_EQ(c, (mix::Clipping{1, 40000}));
    EXPECT_EQ(mix::scale_q15(-3, 16384), -2);  // half away from zero
    EXPECT_EQ(mix::scale_q15(3, 16384), 2);
}

}  // namespace
}  // namespace kelvor::nway
