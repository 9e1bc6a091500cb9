/*
 * Checks the pump from outside: commands go in through its handle, and the tests read the stream
 * and call logs, the report flags and the meters. Commands sent while the pump sleeps take effect
 * in the next tick, so the usual order is send, step, then expect. Most timing follows from 20 ms
 * ticks on the stepped clock, which makes sample counts and deadlines exact or nearly so. The last
 * test needs no pump and exercises the per-call gain, mute and meters directly.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "kelvor-audio/pump/pump.hpp"

namespace kelvor::pump {
namespace {

using namespace std::chrono_literals;
using fakes::CallLog;
using fakes::FakeCall;
using fakes::FakeCapture;
using fakes::FakePlayback;
using fakes::StreamLog;

// A pump on a stepped clock, with its transmit function counting packets.
struct Rig {
    std::shared_ptr<fakes::SteppedPacer> pacer = std::make_shared<fakes::SteppedPacer>();
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::size_t>> transmitted;
    PumpHandle handle;

    explicit Rig(std::uint32_t rate = 48000) {
        Setup setup;
        setup.transmit = [this](std::uint64_t id, const call::Outgoing& packet) {
            std::lock_guard lock(mutex);
            transmitted.emplace_back(id, packet.payload.size());
        };
        // This clock stands still, so the passing of ticks shows only through the pacer.
        setup.clock = [] { return Instant{}; };
        setup.rate = rate;
        setup.pacer = pacer;
        handle = std::move(*spawn(std::move(setup), {}));
        // The first tick has to be over before a test calls step, which relies on finding the pump
        // asleep.
        EXPECT_TRUE(pacer->wait_asleep());
    }
    // The pump may be blocked in a stepped sleep, where it would not see Stop, so the pacer is let
    // go as well. The wait matters because the transmit function uses this object's mutex and
    // vector, which are destroyed right after this body.
    ~Rig() {
        pacer->free_run();
        handle.commands.send(command::Stop{});
        handle.done->wait(5s);
    }
    void send(Command c) { handle.commands.send(std::move(c)); }
    void attach(std::uint64_t id, std::shared_ptr<CallLog> log, std::shared_ptr<level::Channel> in = nullptr,
                std::shared_ptr<level::Channel> out = nullptr) {
        // A test that wants to read a meter passes its own channel and keeps a reference;
        // otherwise the call gets fresh ones.
        send(command::Attach{id, std::make_unique<FakeCall>(std::move(log)),
                             in ? in : std::make_shared<level::Channel>(800),
                             out ? out : std::make_shared<level::Channel>(4800)});
    }
};

TEST(Pump, StopRunsOneMoreTickAndHandsBackBeforeDone) {
    Rig rig;
    auto call = std::make_shared<CallLog>();
    auto mic = std::make_shared<StreamLog>();
    rig.attach(7, call);
    rig.send(command::Install{device::Role::Microphone,
                              engine::Opened(std::make_unique<FakeCapture>(mic, "mic"))});
    ASSERT_TRUE(rig.pacer->step());
    const int reads = mic->reads;
    rig.send(command::Stop{});
    // A true result also shows that the pump went back to sleep after taking Stop, so it has not
    // finished yet.
    ASSERT_TRUE(rig.pacer->step());
    EXPECT_EQ(mic->reads, reads + 1);  // the tick that took Stop ran whole
    EXPECT_FALSE(rig.handle.done->is_set());

    std::atomic<bool> handed_first{false}, done_first{false};
    // Runs while the microphone stream is being destroyed, and so samples the shutdown order at
    // that moment. try_recv does not wait: the hand-back must already be in the channel, holding
    // call 7 and the transmit function, while done is still unset. The flags are read only after
    // done is set, when the callback has run.
    mic->on_close = [&] {
        std::optional<HandBack> back;
        handed_first = rig.handle.hand_back.try_recv(back) == Channel<HandBack>::Outcome::Value &&
                       back->calls.size() == 1 && back->calls[0].first == 7 && back->transmit;
        done_first = rig.handle.done->is_set();
    };
    rig.pacer->free_run();
    ASSERT_TRUE(rig.handle.done->wait(5s));
    EXPECT_TRUE(handed_first);
    EXPECT_FALSE(done_first);
}

TEST(Pump, SyncAfterRemovalIsAnsweredOnceTheStreamIsClosed) {
    Rig rig;
    auto mic = std::make_shared<StreamLog>();
    rig.send(command::Install{device::Role::Microphone, engine::Opened(std::make_unique<FakeCapture>(mic, "mic"))});
    ASSERT_TRUE(rig.pacer->step());
    EXPECT_FALSE(mic->closed);
    auto [answer, answered] = Channel<Unit>::make();
    rig.send(command::Install{device::Role::Microphone, std::nullopt});
    rig.send(command::Sync{std::move(answer)});
    std::optional<Unit> reply;
    // The pump is still asleep and has taken neither command, so there can be no answer yet.
    EXPECT_EQ(answered.try_recv(reply), Channel<Unit>::Outcome::Empty);
    ASSERT_TRUE(rig.pacer->step());
    ASSERT_EQ(answered.recv_until(deadline_after(1s), reply), Channel<Unit>::Outcome::Value);
    EXPECT_TRUE(mic->closed);
    // A stream of the wrong kind for its role is closed, not kept.
    auto wrong = std::make_shared<StreamLog>();
    // A capture stream offered for the speaker role.
    rig.send(command::Install{device::Role::Speaker, engine::Opened(std::make_unique<FakeCapture>(wrong, "x"))});
    ASSERT_TRUE(rig.pacer->step());
    EXPECT_TRUE(wrong->closed);
}

TEST(Pump, ALateTickIsFollowedAtOnceWithoutCatchingUp) {
    Rig rig;
    auto mic = std::make_shared<StreamLog>();
    auto pacer = rig.pacer;
    // The log's own callback holds it by plain pointer: a shared one would keep it forever.
    mic->on_read = [log = mic.get(), pacer] {
        // The running read is already counted, so this fires inside the second one, moving the
        // clock from t0 + 40 to t0 + 70, past the deadline at t0 + 60.
        if (log->reads == 2) pacer->advance(30ms);  // the second tick takes 30 ms
    };
    rig.send(command::Install{device::Role::Microphone, engine::Opened(std::make_unique<FakeCapture>(mic, "mic"))});
    ASSERT_TRUE(rig.pacer->step());  // installs and reads once
    ASSERT_TRUE(rig.pacer->step());  // the late tick and, with no sleep between, the next
    EXPECT_EQ(mic->reads, 3);
    ASSERT_TRUE(rig.pacer->step());
    const auto sleeps = rig.pacer->sleeps();
    // One sleep from the rig's first tick and one for each of the three steps; the late tick added
    // none.
    ASSERT_EQ(sleeps.size(), 4u);
    const auto t0 = sleeps[0].first;
    EXPECT_EQ(sleeps[0].second, t0 + 20ms);
    EXPECT_EQ(sleeps[1].second, t0 + 40ms);
    // Late by 10 ms at t0 + 70: the next tick ran at once and the one after is 20 ms on.
    EXPECT_EQ(sleeps[2].first, t0 + 70ms);
    // The schedule restarts from the late moment. Keeping to the old grid would have given t0 +
    // 80.
    EXPECT_EQ(sleeps[2].second, t0 + 90ms);
    EXPECT_EQ(sleeps[3].second, t0 + 110ms);
}

TEST(Pump, WithoutASpeakerTheBacklogKeepsTheNewestSecondAndAHalf) {
    Rig rig;
    auto call = std::make_shared<CallLog>();
    rig.attach(1, call);
    ASSERT_TRUE(rig.pacer->step(150));  // three seconds
    EXPECT_EQ(call->played, 150u);      // pulled at its real-time pace
    {
        // This lock must end before the next step: capture_each takes the same mutex on the pump
        // thread, so holding it would block the tick until step timed out.
        std::lock_guard lock(call->mutex);
        // And sent one silent frame per tick (the converter holds back a few samples).
        ASSERT_GE(call->sent.size(), 149u);
        EXPECT_LE(call->sent.size(), 150u);
        EXPECT_EQ(call->sent[10], std::vector<std::int16_t>(160, 0));
    }
    auto speaker = std::make_shared<StreamLog>();
    rig.send(command::Install{device::Role::Speaker, engine::Opened(std::make_unique<FakePlayback>(speaker, "spk"))});
    ASSERT_TRUE(rig.pacer->step());
    {
        std::lock_guard lock(call->mutex);
        // 75 frames of 8 kHz are left: 1.5 s, told to the call with the speaker's 20 ms.
        EXPECT_NE(std::find(call->delays.begin(), call->delays.end(), Duration{1, 520'000'000}), call->delays.end());
    }
    std::lock_guard lock(speaker->mutex);
    // Two 960-sample frames in the first tick with a speaker, which is 40 ms. The samples checked
    // below lie near the end of each frame, well past the change of value at its start.
    ASSERT_EQ(speaker->written.size(), 1920u);
    // The oldest kept frame plays first: frame 75 of 150 (value 1075), then 76.
    EXPECT_NEAR(speaker->written[900], 1075, 3);
    EXPECT_NEAR(speaker->written[1900], 1076, 3);
}

TEST(Pump, AnEightKilohertzRingPlaysOnAFortyEightKilohertzRinger) {
    Rig rig;
    auto ringer = std::make_shared<StreamLog>();
    rig.send(command::Install{device::Role::Ringer, engine::Opened(std::make_unique<FakePlayback>(ringer, "bell"))});
    auto tone = std::make_shared<const std::vector<std::int16_t>>(fakes::sine(440, 8000, 4000));  // 0.5 s
    rig.send(command::Ring{tone, 8000, false});
    // Twenty ticks are 400 ms on the clock, yet the 0.5 s tone finishes, because the fake device
    // reports an empty queue and takes more than one frame per tick.
    ASSERT_TRUE(rig.pacer->step(20));
    EXPECT_TRUE(rig.handle.report->ringing_done.load());
    // Declared after the rig, so it is released before the rig's destructor sets the pump running
    // again.
    std::lock_guard lock(ringer->mutex);
    // 24,000 samples of tone and one zero-padded last frame, in whole 960-sample frames.
    EXPECT_EQ(ringer->written.size() % 960, 0u);
    EXPECT_GE(ringer->written.size(), 24000u);
    EXPECT_LE(ringer->written.size(), 24000u + 960u);
    // Samples passed on without rate conversion would sound six times too high, at 2640 Hz.
    EXPECT_NEAR(fakes::frequency_of(std::span(ringer->written).first(24000), 48000), 440, 8);
}

TEST(Pump, ARepeatingRingGoesOnUntilStoppedAndMixesIntoTheSpeakerWithoutARinger) {
    Rig rig;
    auto speaker = std::make_shared<StreamLog>();
    rig.send(command::Install{device::Role::Speaker, engine::Opened(std::make_unique<FakePlayback>(speaker, "spk"))});
    // 800 samples are 0.1 s and hold exactly 40 periods of 400 Hz, so the repeats join without a
    // jump that could add false crossings.
    rig.send(command::Ring{std::make_shared<const std::vector<std::int16_t>>(fakes::sine(400, 8000, 800)), 8000, true});
    ASSERT_TRUE(rig.pacer->step(25));
    rig.send(command::StopRinging{});
    ASSERT_TRUE(rig.pacer->step(2));
    // ringing_done is for a tone that played to its end; one that was stopped does not set it.
    EXPECT_FALSE(rig.handle.report->ringing_done.load());
    std::lock_guard lock(speaker->mutex);
    // A full second, ten times the length of the tone, so the frequency below can only hold if the
    // ring repeats.
    ASSERT_GE(speaker->written.size(), 48000u);
    EXPECT_NEAR(fakes::frequency_of(std::span(speaker->written).first(48000), 48000), 400, 8);
    EXPECT_EQ(speaker->written.back(), 0);  // silent after StopRinging
}

TEST(Pump, ReportsLostStreamsAndGoneCalls) {
    Rig rig;
    auto mic = std::make_shared<StreamLog>();
    auto call = std::make_shared<CallLog>();
    rig.send(command::Install{device::Role::Microphone, engine::Opened(std::make_unique<FakeCapture>(mic, "mic"))});
    rig.attach(4, call);
    ASSERT_TRUE(rig.pacer->step());
    EXPECT_FALSE(rig.handle.report->capture_lost.load());
    // Both changes are made while the pump sleeps, so a single tick has to notice the lost stream
    // and the gone call.
    mic->lost = true;
    call->gone = true;
    ASSERT_TRUE(rig.pacer->step());
    EXPECT_TRUE(rig.handle.report->capture_lost.load());
    EXPECT_EQ(rig.handle.report->take_ended(), std::vector<std::uint64_t>{4});
    ASSERT_TRUE(rig.pacer->step());
    EXPECT_TRUE(rig.handle.report->take_ended().empty());  // dropped, so reported once

    // A call whose rate cannot be read at attach never joins.
    rig.attach(5, call);
    ASSERT_TRUE(rig.pacer->step());
    EXPECT_EQ(rig.handle.report->take_ended(), std::vector<std::uint64_t>{5});

    // A call that claims empty or absurdly long frames is taken as gone rather than
    // looping on frames of nothing or growing without end.
    for (std::uint64_t frame : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
        auto odd = std::make_shared<CallLog>();
        odd->frame = frame;
        rig.attach(6, odd);
        ASSERT_TRUE(rig.pacer->step());
        EXPECT_EQ(rig.handle.report->take_ended(), std::vector<std::uint64_t>{6}) << frame;
    }
}

TEST(Pump, DetachQuietsTheMetersAndIsNotReportedAsEnded) {
    Rig rig;
    auto call = std::make_shared<CallLog>();
    // A constant signal gives the meter one steady value to settle on.
    call->source = [](std::span<std::int16_t> f, std::uint64_t) { std::fill(f.begin(), f.end(), 3000); };
    auto speaker = std::make_shared<StreamLog>();
    rig.send(command::Install{device::Role::Speaker, engine::Opened(std::make_unique<FakePlayback>(speaker, "spk"))});
    auto out = std::make_shared<level::Channel>(4800);
    rig.attach(9, call, nullptr, out);
    ASSERT_TRUE(rig.pacer->step(5));
    EXPECT_NEAR(out->level(), 3000, 10);
    rig.send(command::Detach{9});
    // No call has this id; the command must neither disturb the pump nor show up as an ended call.
    rig.send(command::Detach{10});
    ASSERT_TRUE(rig.pacer->step());
    // With the call gone nothing feeds this meter any more, so without a reset it would go on
    // showing the last level.
    EXPECT_EQ(out->level(), 0);
    EXPECT_TRUE(rig.handle.report->take_ended().empty());
}

TEST(CallControls, AppliesEachDirectionAndQuietsTheMetersWhenLetGo) {
    CallChannels channels{level::Controls(800), level::Controls(800)};
    // A gain of 512 doubles the signal: 1000 becomes 2000. The output channel acts on what passes
    // through said and the input channel on what passes through heard, so the mute below silences
    // only the latter.
    channels.output.set_gain(512);
    channels.input.set_muted(true);
    std::vector<std::int16_t> said(160, 1000), heard(160, 1000);
    {
        CallControls controls(channels);
        controls.said(said, 8000);
        controls.heard(heard, 8000);
        EXPECT_EQ(said[10], 2000);
        EXPECT_EQ(heard[10], 0);
        // The meter shows the level after gain. It is read inside the block because the end of
        // controls resets it.
        EXPECT_EQ(channels.output.level(), 2000);
    }
    EXPECT_EQ(channels.output.level(), 0);
}

}  // namespace
}  // namespace kelvor::pump
