// The device engine end to end over the platform layer's virtual driver: real units,
// real streams and resampling, with the pump's ticks and the driver's I/O stepped by the test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/virtual.hpp"
#include "fakes.hpp"
#include "kelvor-audio/coreaudio/coreaudio.hpp"
#include "kelvor-audio/engine/engine.hpp"
#include "kelvor-io-coreaudio/stream/stream.hpp"

namespace kelvor::engine {
namespace {

namespace virt = platform::audio::virt;
using namespace std::chrono_literals;
using device::Role;
using fakes::CallLog;
using fakes::FakeCall;

class VirtualEngine : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TVP_AUDIO_DRIVER", "virtual", 1);
        virt::reset();
        (void)stream::release();
        ASSERT_FALSE(stream::voice_units_open());
        virt::DeviceSetup builtin;
        builtin.name = "Built-in";
        builtin.uid = "builtin";
        builtin.input_buffers = {1};
        builtin.output_buffers = {2};
        device = virt::add_device(builtin);
        virt::set_default(false, device);
        virt::set_default(true, device);
        virt::DeviceSetup bell;
        bell.name = "Bell";
        bell.uid = "bell";
        bell.output_buffers = {1};
        ringer_device = virt::add_device(bell);

        EngineConfig config;
        config.manual = true;
        Seams seams;
        seams.pacer = pacer;
        // The engine never joins its workers; the test counts them so that none is
        // still inside the driver when the next test resets it.
        seams.start = [live = live](std::string_view name, std::move_only_function<void()> body) {
            ++*live;
            if (pump::start_thread(name, [live, body = std::move(body)]() mutable {
                    body();
                    --*live;
                }))
                return true;
            --*live;
            return false;
        };
        engine.emplace(platform_backend(), config,
                       [p = packets](std::uint64_t call, call::Outgoing packet) {
                           if (call == 1 && !packet.payload.empty()) ++*p;
                       },
                       [] { return Instant{}; }, seams);
        ASSERT_TRUE(pacer->wait_asleep(0));
    }
    void TearDown() override {
        pacer->free_run();
        engine.reset();
        EXPECT_TRUE(fakes::eventually([&] { return *live == 0; }, 5000ms));
        virt::reset();
    }
    // One 20 ms period: the driver runs one cycle, then the pump one tick.
    void period(int count = 1) {
        for (int i = 0; i < count; ++i) {
            virt::advance(960);
            ASSERT_TRUE(pacer->step());
        }
    }

    platform::audio::ObjectId device = 0, ringer_device = 0;
    std::shared_ptr<fakes::SteppedPacer> pacer = std::make_shared<fakes::SteppedPacer>();
    std::shared_ptr<std::atomic<int>> packets = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
    std::optional<Engine> engine;
};

TEST_F(VirtualEngine, AnEightKilohertzCallOnAFortyEightKilohertzDevice) {
    ASSERT_TRUE(engine->activate().has_value());
    ASSERT_TRUE(pacer->wait_asleep(1));
    ASSERT_EQ(engine->info().microphone_rate, 48000u);
    auto call = std::make_shared<CallLog>();
    // The far end's 440 Hz tone, as the call's decoder would hand it out.
    call->source = [](std::span<std::int16_t> frame, std::uint64_t n) {
        for (std::size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<std::int16_t>(
                std::lround(8000 * std::sin(2 * M_PI * 440 * double(n * frame.size() + i) / 8000)));
    };
    ASSERT_TRUE(engine->attach(1, std::make_unique<FakeCall>(call)).has_value());
    virt::capture_tone(device, 1000, 8000, 48000);
    ASSERT_TRUE(pacer->step());  // the pump takes the call
    (void)virt::take_recorded(device);
    const std::size_t before = call->sent.size();

    period(50);  // one second
    std::vector<std::int16_t> sent;
    {
        std::lock_guard lock(call->mutex);
        const std::size_t frames = call->sent.size() - before;
        EXPECT_GE(frames, 49u);
        EXPECT_LE(frames, 51u);
        for (std::size_t i = before; i < call->sent.size(); ++i) {
            EXPECT_EQ(call->sent[i].size(), 160u);
            sent.insert(sent.end(), call->sent[i].begin(), call->sent[i].end());
        }
    }
    EXPECT_EQ(static_cast<std::size_t>(*packets), call->sent.size());
    // What the microphone heard reaches the call at its own rate.
    EXPECT_NEAR(fakes::frequency_of(std::span(sent).subspan(1600), 8000), 1000, 20);
    // And the call's audio plays on the loudspeaker at the device's rate.
    const auto played = virt::take_recorded(device);
    ASSERT_GE(played.size(), 40u * 960u);
    const auto tail = std::span(played).subspan(played.size() - 38400);
    EXPECT_NEAR(fakes::frequency_of(tail, 48000), 440, 10);
    EXPECT_GT(*std::max_element(tail.begin(), tail.end()), 6000);
    EXPECT_GT(engine->call_level(1, device::Direction::Output).value_or(0), 6000);
}

TEST_F(VirtualEngine, AnEightKilohertzRingOnARingerOfItsOwn) {
    ASSERT_TRUE(engine->activate().has_value());
    auto list = engine->listing();
    ASSERT_TRUE(list.has_value());
    std::uint32_t bell = 0;
    for (auto& d : *list)
        if (d.uid == "bell") bell = d.id;
    ASSERT_NE(bell, 0u);
    ASSERT_EQ(engine->select(Role::Ringer, bell), SelectOutcome::Accepted);
    EXPECT_EQ(engine->running_on(Role::Ringer), bell);
    ASSERT_TRUE(engine->ring(fakes::sine(440, 8000, 8000), 8000, true).has_value());
    period(60);
    const auto rung = virt::take_recorded(ringer_device);
    ASSERT_GE(rung.size(), 48000u);
    EXPECT_NEAR(fakes::frequency_of(std::span(rung).subspan(rung.size() - 48000), 48000), 440, 10);
    // The loudspeaker stays quiet: the tone went to the ringer alone.
    const auto speaker = virt::take_recorded(device);
    EXPECT_TRUE(std::all_of(speaker.begin(), speaker.end(), [](std::int16_t s) { return s == 0; }));
    engine->stop_ringing();
}

}  // namespace
}  // namespace kelvor::engine
