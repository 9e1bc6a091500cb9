#include <chrono>
#include <cmath>
#include <thread>

#include "fixture.hpp"

namespace kelvor::testing {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using Streams = VirtualAudio;

stream::StreamConfig voice(std::uint32_t rate = 48000, std::uint32_t frame = 960) {
    stream::StreamConfig c;
    c.rate = rate;
    c.frame = frame;
    return c;
}

TEST_F(Streams, RingsHoldTheScratchAndTwoFrames) {
    speaker_and_microphone();
    struct Case {
        std::uint32_t rate, frame;
        std::uint64_t depth;
        std::size_t scratch;
        std::uint64_t ring;
    };
    const Case cases[] = {
        {48000, 960, 16, 24576, 32768},
        {8000, 160, 16, 4096, 8192},
        {16000, 320, 0, 8192, 16384},     // depth below 2 counts as 2; the scratch floor wins
        {44100, 882, 100, 24576, 131072},  // 88,200 frames asked
    };
    for (const Case& c : cases) {
        stream::StreamConfig config = voice(c.rate, c.frame);
        config.depth = c.depth;
        auto s = stream::Stream::open(config);
        ASSERT_TRUE(s.has_value()) << s.error().message();
        EXPECT_EQ(s->scratch_samples(), c.scratch) << c.rate;
        EXPECT_EQ(s->ring_capacity(), c.ring) << c.rate;
    }
}

TEST_F(Streams, RenderShortOfQueuedSamplesPadsWithSilenceAndCounts) {
    const auto device = speaker_and_microphone();
    auto s = stream::Stream::open(voice(48000, 300));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE(s->start().has_value());
    std::vector<std::int16_t> frame(300);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::int16_t>(i + 1);
    ASSERT_TRUE(s->write(frame));
    EXPECT_EQ(s->split().second.queued(), 300u);

    virt::advance(512);
    const std::vector<std::int16_t> played = virt::take_recorded(device);
    ASSERT_EQ(played.size(), 512u);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), played.begin()));
    EXPECT_TRUE(std::all_of(played.begin() + 300, played.end(), [](std::int16_t v) { return v == 0; }));
    const stream::Counters c = s->counters();
    EXPECT_EQ(c.played, 300u);
    EXPECT_EQ(c.starved, 212u);
    EXPECT_EQ(s->split().second.burst(), 512u);
    EXPECT_EQ(s->split().second.queued(), 0u);
    EXPECT_EQ(s->playback_controls().channel().level(), 300);  // the meter counted 512 frames
}

TEST_F(Streams, CallbacksOnTheirOwn) {
    const std::uint32_t silent = pa::kRenderActionOutputIsSilence;
    stream::Shared shared(64, 16, level::Controls(100), level::Controls(100), nullptr);
    std::vector<std::int16_t> buffer(32, 7);
    pa::AudioBufferList list{1, {{1, 64, buffer.data()}}};
    std::uint32_t flags = 0;

    stream::play(&shared, &flags, nullptr, 0, 32, &list);  // empty ring
    EXPECT_EQ(flags & silent, silent);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::int16_t v) { return v == 0; }));
    EXPECT_EQ(shared.starved.load(), 32u);

    flags = 0;
    stream::play(&shared, &flags, nullptr, 0, 32, nullptr);  // no list
    EXPECT_EQ(flags, silent);
    EXPECT_EQ(shared.gate.inside(), 0);

    pa::AudioBufferList no_memory{1, {{1, 64, nullptr}}};
    flags = 0;
    stream::play(&shared, &flags, nullptr, 0, 32, &no_memory);  // cannot be silenced
    EXPECT_EQ(flags, 0u);

    stream::record(&shared, &flags, nullptr, 1, 17, nullptr);  // more than the scratch holds
    EXPECT_EQ(shared.oversized.load(), 1u);
    EXPECT_EQ(shared.captured.load(), 0u);

    shared.gate.close();
    buffer.assign(32, 7);
    flags = 0;
    stream::play(&shared, &flags, nullptr, 0, 32, &list);
    EXPECT_EQ(flags, silent);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(shared.starved.load(), 32u);  // nothing counted behind a closed gate
    EXPECT_EQ(shared.gate.inside(), 0);
    EXPECT_EQ(stream::play(nullptr, &flags, nullptr, 0, 32, &list), 0);
}

TEST_F(Streams, CaptureCarriesTheMicrophoneThroughGainIntoFrames) {
    const auto device = speaker_and_microphone();
    auto s = stream::Stream::open(voice(8000, 160));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->start().has_value());
    std::vector<std::int16_t> ramp(320);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(100 * i);
    virt::capture_samples(device, ramp);
    s->capture_controls().set_gain(512);

    std::vector<std::int16_t> frame(160);
    EXPECT_FALSE(s->read(frame));  // nothing captured yet
    virt::advance(240);
    ASSERT_TRUE(s->read(frame));
    EXPECT_EQ(frame[1], 200);
    EXPECT_EQ(frame[159], 31800);
    EXPECT_FALSE(s->read(frame));  // 80 waiting: whole frames only
    virt::advance(80);
    ASSERT_TRUE(s->read(frame));
    EXPECT_EQ(frame[0], 32000);
    EXPECT_EQ(frame[159], 32767);  // clipped
    EXPECT_GT(s->capture_controls().channel().clipped(), 0u);
    EXPECT_EQ(s->counters().captured, 320u);

    // A failing render is counted and skipped.
    virt::fail_call(virt::Call::Render, -1);
    virt::advance(160);
    EXPECT_EQ(s->counters().render_failures, 1u);
    EXPECT_EQ(s->counters().captured, 320u);
}

TEST_F(Streams, OneVoiceUnitAtATimeAnOutputUnitBesideIt) {
    speaker_and_microphone();
    auto first = stream::Stream::open(voice());
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(stream::voice_units_open());
    auto second = stream::Stream::open(voice());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "a voice-processing I/O unit is already open in this process");
    EXPECT_TRUE(first->start().has_value());  // the first is untouched

    stream::StreamConfig ringer = voice();
    ringer.hal_output = true;
    auto output = stream::Stream::open(ringer);
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_FALSE(output->capture_device_id().has_value());

    EXPECT_TRUE(first->close().has_value());
    EXPECT_FALSE(stream::voice_units_open());
    EXPECT_TRUE(stream::Stream::open(voice()).has_value());
}

// A virtual platform standing for two machines holds two voice units, never a third,
// and a released claim makes room again; the limit ends with the reset.
TEST_F(Streams, AsManyVoiceUnitsAsThePlatformHolds) {
    speaker_and_microphone();
    virt::set_voice_units(2);
    auto first = stream::Stream::open(voice());
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_TRUE(stream::voice_unit_free());
    auto second = stream::Stream::open(voice());
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_FALSE(stream::voice_unit_free());
    auto third = stream::Stream::open(voice());
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().message(), "a voice-processing I/O unit is already open in this process");
    EXPECT_FALSE(stream::prepare(voice()).value_or(true));  // no room to warm a spare either
    EXPECT_TRUE(first->close().has_value());
    EXPECT_TRUE(stream::voice_units_open());
    EXPECT_TRUE(stream::voice_unit_free());
    EXPECT_TRUE(second->close().has_value());
    EXPECT_FALSE(stream::voice_units_open());
    virt::reset();
    EXPECT_EQ(platform::audio::voice_unit_limit(), 1u);
}

TEST_F(Streams, RatesTheUnitReportsBack) {
    speaker_and_microphone();
    struct Case {
        std::optional<double> granted;
        bool opens;
    };
    const Case cases[] = {{std::nullopt, true}, {47999.6, true}, {48000.49, true}, {48000.5, false}, {44100.0, false}};
    for (const Case& c : cases) {
        virt::set_granted_rate(c.granted);
        auto s = stream::Stream::open(voice(48000));
        EXPECT_EQ(s.has_value(), c.opens) << c.granted.value_or(0);
        if (!s) {
            EXPECT_EQ(s.error().message(), "AudioUnitGetProperty (StreamFormat) returned -10868");
        }
    }
    EXPECT_FALSE(stream::voice_units_open());
}

TEST_F(Streams, PlatformFailuresNameTheCall) {
    speaker_and_microphone();
    struct Case {
        virt::Call call;
        std::uint32_t property;
        const char* text;
    };
    const Case cases[] = {
        {virt::Call::InstanceNew, 0, "AudioComponentInstanceNew returned -4"},
        {virt::Call::SetProperty, pa::kPropEnableIO, "AudioUnitSetProperty (EnableIO, input) returned -4"},
        {virt::Call::SetProperty, pa::kPropBypassVoiceProcessing, "AudioUnitSetProperty (BypassVoiceProcessing) returned -4"},
        {virt::Call::SetProperty, pa::kPropStreamFormat, "AudioUnitSetProperty (StreamFormat, capture) returned -4"},
        {virt::Call::SetProperty, pa::kPropSetInputCallback, "AudioUnitSetProperty (SetInputCallback) returned -4"},
        {virt::Call::Initialize, 0, "AudioUnitInitialize returned -4"},
        {virt::Call::GetProperty, pa::kPropStreamFormat, "AudioUnitGetProperty (StreamFormat) returned -4"},
    };
    for (const Case& c : cases) {
        virt::fail_call(c.call, -4, c.property);
        auto s = stream::Stream::open(voice());
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message(), c.text);
        EXPECT_FALSE(stream::voice_units_open()) << c.text;
        virt::fail_call(c.call, 0, c.property);
    }
    (void)stream::release();  // a failed open keeps its new unit as the spare
    virt::set_components(false, true);
    auto none = stream::Stream::open(voice());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "no voice-processing I/O unit on this system");
    EXPECT_FALSE(stream::voice_units_open());
}

TEST_F(Streams, UidRoutingFallsBackToTheDefault) {
    const auto builtin = speaker_and_microphone();
    virt::DeviceSetup headset;
    headset.uid = "headset";
    headset.input_buffers = {1};
    const auto other = virt::add_device(headset);

    stream::StreamConfig c = voice();
    c.capture_device = std::string("headset");
    c.playback_device = std::string("nowhere");
    auto s = stream::Stream::open(c);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->capture_device_id(), other);
    EXPECT_EQ(s->playback_device_id(), builtin);
}

TEST_F(Streams, ALostDeviceStopsTheStreamOnceAndItsUnitIsNotKept) {
    const auto device = speaker_and_microphone();
    {
        auto s = stream::Stream::open(voice());
        ASSERT_TRUE(s.has_value());
        EXPECT_FALSE(s->poll());  // not running: nothing to check
        ASSERT_TRUE(s->start().has_value());
        virt::capture_tone(device, 1000, 8000, 48000);
        virt::advance(960);
        EXPECT_GT(s->capture_controls().level(), 7000);
        EXPECT_FALSE(s->poll());
        virt::set_alive(device, false);
        EXPECT_TRUE(s->poll());
        EXPECT_EQ(s->run_state(), stream::RunState::Lost);
        EXPECT_EQ(s->capture_controls().level(), 0);
        EXPECT_FALSE(s->poll());
    }
    EXPECT_FALSE(stream::voice_units_open());
    EXPECT_EQ(virt::live_units(), 0u);  // disposed, not kept as the spare
}

TEST_F(Streams, ANormalTeardownKeepsTheUnitAsTheSpare) {
    speaker_and_microphone();
    {
        auto s = stream::Stream::open(voice());
        ASSERT_TRUE(s.has_value());
        ASSERT_TRUE(s->start().has_value());
        EXPECT_TRUE(s->close().has_value());
        EXPECT_TRUE(s->close().has_value());  // once only
    }
    EXPECT_FALSE(stream::voice_units_open());
    EXPECT_EQ(virt::live_units(), 1u);
    auto again = stream::Stream::open(voice());  // takes the spare
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(virt::live_units(), 1u);
    EXPECT_EQ(stream::release().value(), false);  // a voice unit is open
}

TEST_F(Streams, ASpareThatNoLongerFitsIsReplaced) {
    speaker_and_microphone();
    ASSERT_EQ(stream::prepare(voice()).value(), true);
    EXPECT_EQ(virt::live_units(), 1u);
    virt::set_granted_rate(44100.0);  // the kept unit refuses the format
    auto s = stream::Stream::open(voice());
    ASSERT_FALSE(s.has_value());  // and so does the new one made in its place
    EXPECT_EQ(s.error().message(), "AudioUnitGetProperty (StreamFormat) returned -10868");
    EXPECT_FALSE(stream::voice_units_open());
    EXPECT_EQ(virt::live_units(), 1u);  // the kept one disposed, the new one kept
    virt::set_granted_rate(std::nullopt);
    EXPECT_TRUE(stream::Stream::open(voice()).has_value());
    EXPECT_EQ(virt::live_units(), 1u);
}

TEST_F(Streams, PrepareAndRelease) {
    speaker_and_microphone();
    stream::StreamConfig output = voice();
    output.hal_output = true;
    EXPECT_EQ(stream::prepare(output).value(), false);
    EXPECT_EQ(virt::live_units(), 0u);
    EXPECT_EQ(stream::release().value(), false);  // empty slot

    EXPECT_EQ(stream::prepare(voice()).value(), true);
    EXPECT_EQ(stream::prepare(voice()).value(), true);  // reuses the kept unit
    EXPECT_EQ(virt::live_units(), 1u);
    EXPECT_FALSE(stream::voice_units_open());
    EXPECT_EQ(stream::release().value(), true);
    EXPECT_EQ(virt::live_units(), 0u);
}

TEST(Realtime, UnitsFollowTheTimebase) {
    // Our host time is in nanoseconds; the policy call itself is the platform's to refuse.
    EXPECT_EQ(realtime::timebase_info(), std::pair(1u, 1u));
}

}  // namespace
}  // namespace kelvor::testing
