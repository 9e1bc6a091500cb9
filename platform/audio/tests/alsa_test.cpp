// The ALSA driver on a machine without a sound card: the test's own configuration
// makes the default PCM a file plugin over the null plugin, capture reading a tone
// from a file and playback writing into another.
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio.hpp"

namespace platform::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double rate = 8000;

// The paths and the tone are kept together so that a test can compare what it captured with the
// samples written to `in`.
struct Files {
    fs::path dir, in, out;
    std::vector<std::int16_t> tone;
};

// One configuration per process: the layer reads the device table once.
const Files& files() {
    // Built on the first call and shared by the whole process. The environment variables set at
    // its end must be in place before anything asks for the driver.
    static const Files f = [] {
        Files f;
        f.dir = fs::temp_directory_path() / ("tvp-alsa-" + std::to_string(::getpid()));
        fs::create_directories(f.dir);
        f.in = f.dir / "in.raw";
        f.out = f.dir / "out.raw";
        // One second of a 440 Hz sine at 8 kHz, peaking at 9000 and so well inside the 16-bit
        // range.
        for (int i = 0; i < 8000; ++i) f.tone.push_back(static_cast<std::int16_t>(std::lround(9000 * std::sin(2 * M_PI * 440 * i / rate))));
        std::ofstream(f.in, std::ios::binary).write(reinterpret_cast<const char*>(f.tone.data()), f.tone.size() * 2);
        std::ofstream rc(f.dir / "asoundrc");
        // An asym PCM joins two one-way PCMs under one name, which is why a single "default"
        // device can both play and capture.
        rc << "pcm.!default { type asym playback.pcm \"tvp_play\" capture.pcm \"tvp_capture\" }\n"
           << "pcm.tvp_play { type file slave.pcm \"null\" file \"" << f.out.string() << "\" format \"raw\" }\n"
           << "pcm.tvp_capture { type file slave.pcm \"null\" file \"/dev/null\" infile \"" << f.in.string()
           << "\" format \"raw\" }\n";
        rc.close();
        // The stock configuration is loaded first and the test's file after it, so that `!default`
        // replaces the definition that came before.
        const std::string path = "/usr/share/alsa/alsa.conf:" + (f.dir / "asoundrc").string();
        setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
        setenv("TVP_AUDIO_DRIVER", "alsa", 1);
        return f;
    }();
    // Registered after `f` is built. Exit handlers and static destructors run in reverse order, so
    // the handler still finds `f` alive when it removes the directory.
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(files().dir, ignored);
        });
        return true;
    }();
    (void)cleanup;
    return f;
}

class Alsa : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before driver_kind(), because it sets the variables that choose the driver.
        files();
        ASSERT_EQ(driver_kind(), DriverKind::Alsa);
    }
};

// For properties of exactly four bytes. A failed read is recorded without ending the test, and `v`
// starts at 0 for that case.
std::uint32_t read_u32(ObjectId object, std::uint32_t selector, std::uint32_t scope = kScopeGlobal) {
    std::uint32_t v = 0, size = 4;
    EXPECT_EQ(get_property_data(object, {selector, scope, kElementMain}, &size, &v), kNoError);
    return v;
}

// The property hands over a reference that is released here once its text is copied out. A
// property that can't be read gives an empty string.
std::string text_of(ObjectId object, std::uint32_t selector) {
    const Value* v = nullptr;
    std::uint32_t size = sizeof v;
    if (get_property_data(object, {selector, kScopeGlobal, kElementMain}, &size, &v) != kNoError) return {};
    std::string s(text_max_utf8_size(v) + 1, '\0');
    text_get_utf8(v, s.data(), s.size());
    value_release(v);
    // The buffer has the largest size the text could need; going through c_str() cuts the result
    // at the first NUL.
    return s.c_str();
}

TEST_F(Alsa, TheDefaultDeviceIsListedInBothDirections) {
    const ObjectId input = read_u32(kSystemObject, kDefaultInputDevice);
    const ObjectId output = read_u32(kSystemObject, kDefaultOutputDevice);
    ASSERT_NE(input, 0u);
    EXPECT_EQ(input, output);
    EXPECT_EQ(text_of(input, kDeviceUid), "alsa:default");
    EXPECT_EQ(read_u32(input, kDeviceIsAlive), 1u);
    std::uint32_t size = 0;
    EXPECT_EQ(get_property_data_size(input, {kStreams, kScopeInput, kElementMain}, &size), kNoError);
    // One stream id of four bytes: the device has a single input stream.
    EXPECT_EQ(size, 4u);
}

// Shared between a test and the unit's callbacks. `captured` is guarded by `mutex`, the atomics
// stand alone, and `next` is touched by on_render only.
struct UnitRun {
    Unit* unit = nullptr;
    std::mutex mutex;
    std::vector<std::int16_t> captured;
    std::int16_t next = 0;
    std::atomic<int> stall_ms{0};
    std::atomic<std::uint64_t> renders{0};
};

Status on_input(void* context, std::uint32_t* flags, const TimeStamp* time, std::uint32_t bus, std::uint32_t frames,
                AudioBufferList*) {
    auto* run = static_cast<UnitRun*>(context);
    std::vector<std::int16_t> block(frames);
    AudioBufferList list{1, {{1, frames * 2, block.data()}}};
    // The input callback gets no samples itself; it has to pull them into its own block. A failed
    // pull drops the block and the unit carries on.
    if (unit_render(run->unit, flags, time, bus, frames, &list) != kNoError) return 0;
    std::lock_guard lock(run->mutex);
    // unit_render sets byte_size to what it delivered, so 320 bytes append 160 samples even if the
    // block is larger.
    run->captured.insert(run->captured.end(), block.begin(), block.begin() + list.buffers[0].byte_size / 2);
    return 0;
}

Status on_render(void* context, std::uint32_t*, const TimeStamp*, std::uint32_t, std::uint32_t frames,
                 AudioBufferList* data) {
    auto* run = static_cast<UnitRun*>(context);
    auto* out = static_cast<std::int16_t*>(data->buffers[0].data);
    // A ramp that goes on from block to block, so a lost or repeated block would show in the
    // output file.
    for (std::uint32_t i = 0; i < frames; ++i) out[i] = run->next++;
    // The exchange takes the stall and clears it in one step, so one request delays exactly one
    // cycle.
    if (int ms = run->stall_ms.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    run->renders.fetch_add(1);
    return 0;
}

// Returns void because the ASSERT macros need it. A failure only leaves this function, hence the
// ASSERT_NO_FATAL_FAILURE around the calls. Formats and callbacks are all set before
// unit_initialize.
void open_voice_unit(UnitRun& run) {
    Component* c = find_next_component(nullptr, {kUnitTypeOutput, kUnitSubTypeVoiceProcessingIO, kManufacturerApple, 0, 0});
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(instance_new(c, &run.unit), kNoError);
    const std::uint32_t on = 1;
    ASSERT_EQ(unit_set_property(run.unit, kPropEnableIO, kUnitScopeInput, 1, &on, 4), kNoError);
    const StreamFormat f{rate, kFormatLinearPcm, kFormatFlagSignedInteger | kFormatFlagPacked, 2, 1, 2, 1, 16, 0};
    // Scopes are seen from the unit: captured sound leaves element 1 by its output scope, and
    // sound to play enters element 0 by its input scope.
    ASSERT_EQ(unit_set_property(run.unit, kPropStreamFormat, kUnitScopeOutput, 1, &f, sizeof f), kNoError);
    ASSERT_EQ(unit_set_property(run.unit, kPropStreamFormat, kUnitScopeInput, 0, &f, sizeof f), kNoError);
    // Both contexts point at `run`, so it has to outlive the unit's callbacks.
    const RenderCallback render{on_render, &run}, input{on_input, &run};
    ASSERT_EQ(unit_set_property(run.unit, kPropSetRenderCallback, kUnitScopeInput, 0, &render, sizeof render), kNoError);
    ASSERT_EQ(unit_set_property(run.unit, kPropSetInputCallback, kUnitScopeGlobal, 0, &input, sizeof input), kNoError);
    ASSERT_EQ(unit_initialize(run.unit), kNoError);
}

TEST_F(Alsa, AToneFromTheFilePluginReachesTheInputCallback) {
    UnitRun run;
    ASSERT_NO_FATAL_FAILURE(open_voice_unit(run));
    StreamFormat got{};
    std::uint32_t size = sizeof got;
    ASSERT_EQ(unit_get_property(run.unit, kPropStreamFormat, kUnitScopeOutput, 1, &got, &size), kNoError);
    EXPECT_EQ(got.rate, rate);
    std::uint32_t bypassed = 0;
    size = 4;
    ASSERT_EQ(unit_get_property(run.unit, kPropBypassVoiceProcessing, kUnitScopeGlobal, 0, &bypassed, &size), kNoError);
    EXPECT_EQ(bypassed, 1u);  // ALSA has no echo cancellation of its own

    ASSERT_EQ(output_unit_start(run.unit), kNoError);
    // Waits up to 3 s for 1600 samples, which are 200 ms of sound at 8 kHz.
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard lock(run.mutex);
            if (run.captured.size() >= 1600) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(output_unit_stop(run.unit), kNoError);
    const std::uint64_t renders = run.renders.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(run.renders.load(), renders);  // no callback after stop returned
    EXPECT_GT(unit_counters(run.unit).cycles, 0u);
    ASSERT_EQ(instance_dispose(run.unit), kNoError);

    // The unit is disposed by now and no callback is left, so `captured` is read without the
    // mutex.
    ASSERT_GE(run.captured.size(), 1600u);
    // Sample for sample from the start of the tone: neither a resampler nor a gain may have
    // touched it.
    EXPECT_TRUE(std::equal(run.captured.begin(), run.captured.begin() + 1600, files().tone.begin()));

    std::ifstream out(files().out, std::ios::binary);
    std::vector<std::int16_t> written(160);
    out.read(reinterpret_cast<char*>(written.data()), 320);
    ASSERT_EQ(out.gcount(), 320);
    // The first 160 samples played must be the ramp 0 to 159 from on_render's first values.
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], static_cast<std::int16_t>(i)) << i;
}

TEST_F(Alsa, ACallbackLongerThanTheBufferCountsAnUnderrun) {
    UnitRun run;
    ASSERT_NO_FATAL_FAILURE(open_voice_unit(run));
    ASSERT_EQ(output_unit_start(run.unit), kNoError);
    std::this_thread::sleep_for(60ms);
    // The buffer holds 80 ms, so a 250 ms stall leaves it dry for about 170 ms.
    run.stall_ms = 250;  // four 20 ms periods are buffered
    for (int i = 0; i < 200 && unit_counters(run.unit).underruns == 0; ++i) std::this_thread::sleep_for(10ms);
    const std::uint64_t after = run.renders.load();
    // Three more cycles after the underrun was seen show that the stream restarted.
    for (int i = 0; i < 200 && run.renders.load() < after + 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(unit_counters(run.unit).underruns, 1u);
    EXPECT_GE(run.renders.load(), after + 3);  // recovered and running again
    ASSERT_EQ(instance_dispose(run.unit), kNoError);
}

// Takes CAP_SYS_NICE away from the calling thread only.
void drop_nice_capability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits each 64-bit capability set over two elements. CAP_SYS_NICE is bit 23, so it
    // lies in the first.
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    // Cleared in the permitted set too, or the thread could raise the capability again.
    data[0].permitted &= ~(1u << CAP_SYS_NICE);
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

TEST(Realtime, RefusalIsAStatusAndTheThreadRunsOn) {
    rlimit none{0, 0};
    // Lowers the hard limit as well, and for the whole process, so the FIFO fallback has no
    // priority to take.
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
    Status status = kNoError;
    int policy = -1;
    // Capabilities and scheduling policy belong to a thread, so the test's own thread keeps both.
    // The results are read only after the join.
    std::thread pump([&] {
        drop_nice_capability();
        // 6 ms of work within 16 ms of every 20 ms: a valid request, so the refusal has to come
        // from the system.
        status = set_time_constraint_policy(20'000'000, 6'000'000, 16'000'000, true);
        policy = sched_getscheduler(0);
    });
    pump.join();
    EXPECT_EQ(status, -EPERM);
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(set_time_constraint_policy(20, 30, 16, true), kInvalidParameter);  // computation above constraint
}

}  // namespace
}  // namespace platform::audio
