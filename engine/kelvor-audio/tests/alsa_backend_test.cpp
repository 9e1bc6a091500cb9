// The whole capture road over ALSA without a sound card: the default PCM is the
// file plugin over null, reading a tone from a file the test wrote.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kelvor-audio/coreaudio/coreaudio.hpp"

namespace kelvor::coreaudio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The capture road itself, in a process whose audio driver has not been chosen yet (it is
// chosen once per process, at first use). Empty when the tone arrived; else what went wrong.
std::string tone_arrives_over_alsa() {
    const fs::path dir = fs::temp_directory_path() / ("tvp-alsa-backend-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::int16_t> tone;
    for (int i = 0; i < 16000; ++i) tone.push_back(static_cast<std::int16_t>(std::lround(6000 * std::sin(2 * M_PI * 1000 * i / 16000.0))));
    std::ofstream(dir / "in.raw", std::ios::binary).write(reinterpret_cast<const char*>(tone.data()), tone.size() * 2);
    std::ofstream rc(dir / "asoundrc");
    rc << "pcm.!default { type asym playback.pcm \"tvp_play\" capture.pcm \"tvp_capture\" }\n"
       << "pcm.tvp_play { type file slave.pcm \"null\" file \"" << (dir / "out.raw").string() << "\" format \"raw\" }\n"
       << "pcm.tvp_capture { type file slave.pcm \"null\" file \"/dev/null\" infile \"" << (dir / "in.raw").string()
       << "\" format \"raw\" }\n";
    rc.close();
    setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + (dir / "asoundrc").string()).c_str(), 1);
    setenv("TVP_AUDIO_DRIVER", "alsa", 1);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{dir};

    CoreAudioBackend backend;
    auto devices = backend.devices();
    if (!devices) return "devices: " + devices.error().message();
    if (devices->empty()) return "no device";
    if (devices->front().uid != "alsa:default") return "first device is " + devices->front().uid;
    if (!devices->front().default_input || !devices->front().default_output) return "the device is not the default";

    auto [capture, playback] = backend.open_duplex(std::nullopt, std::nullopt, 320, 16000);
    if (!capture) return "capture: " + capture.error().message();
    if (!playback) return "playback: " + playback.error().message();
    if ((*capture)->identity() != "alsa:default") return "capture identity " + std::string((*capture)->identity());
    // The application's own echo processing runs.
    if ((*capture)->system_echo_cancellation()) return "system echo cancellation claimed";

    std::vector<std::int16_t> frame(320);
    std::vector<std::int16_t> heard;
    for (int i = 0; i < 300 && heard.size() < 1600; ++i) {
        while ((*capture)->read(frame)) heard.insert(heard.end(), frame.begin(), frame.end());
        std::this_thread::sleep_for(10ms);
    }
    if (heard.size() < 1600) return "heard only " + std::to_string(heard.size()) + " samples";
    if (!std::equal(heard.begin(), heard.begin() + 1600, tone.begin())) return "the samples heard are not the tone";
    if ((*capture)->controls()->level() <= 5900) return "level " + std::to_string((*capture)->controls()->level());
    if ((*playback)->burst() < 320u) return "burst " + std::to_string((*playback)->burst());
    capture->reset();
    playback->reset();
    return {};
}

TEST(AlsaBackend, AToneFromTheFilePluginArrivesAsFramesWithoutSystemEchoCancellation) {
    // Other tests of this program choose the virtual driver first: the road runs in a fresh
    // copy of the program (started anew, not forked), where ALSA is the driver.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failure = tone_arrives_over_alsa();
            if (!failure.empty()) std::fprintf(stderr, "ALSA road failed: %s\n", failure.c_str());
            std::fflush(stderr);
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvor::coreaudio
