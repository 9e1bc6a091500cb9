// The whole capture road over ALSA without a sound card: the default PCM is the
// file plugin over null, reading a tone from a file the test wrote.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kelvor-audio/coreaudio/coreaudio.hpp"

namespace kelvor::coreaudio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AlsaBackend, AToneFromTheFilePluginArrivesAsFramesWithoutSystemEchoCancellation) {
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

    CoreAudioBackend backend;
    auto devices = backend.devices();
    ASSERT_TRUE(devices.has_value()) << devices.error().message();
    ASSERT_FALSE(devices->empty());
    EXPECT_EQ(devices->front().uid, "alsa:default");
    EXPECT_TRUE(devices->front().default_input && devices->front().default_output);

    auto [capture, playback] = backend.open_duplex(std::nullopt, std::nullopt, 320, 16000);
    ASSERT_TRUE(capture.has_value()) << capture.error().message();
    EXPECT_EQ((*capture)->identity(), "alsa:default");
    EXPECT_FALSE((*capture)->system_echo_cancellation());  // the application's own echo processing runs

    std::vector<std::int16_t> frame(320);
    std::vector<std::int16_t> heard;
    for (int i = 0; i < 300 && heard.size() < 1600; ++i) {
        while ((*capture)->read(frame)) heard.insert(heard.end(), frame.begin(), frame.end());
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(heard.size(), 1600u);
    EXPECT_TRUE(std::equal(heard.begin(), heard.begin() + 1600, tone.begin()));
    EXPECT_GT((*capture)->controls()->level(), 5900);
    EXPECT_GE((*playback)->burst(), 320u);
    capture->reset();
    playback->reset();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvor::coreaudio
