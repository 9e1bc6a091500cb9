// The resampler in a program built with ThreadSanitizer, its source compiled in with
// the sanitizer as a sanitized host's build of the library would have it: the program
// must start (the choice of inner loop for this CPU is made at the first converter, not
// while the program is being loaded), and converters made and fed on several threads
// at once, the first of them making that choice, give what one converter alone gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <thread>
#include <vector>

#include "kelvor-media/resample/resampler.hpp"

namespace {

using kelvor::resample::Resampler;

// Half a second of a 1 kHz tone from 8 to 48 kHz and back, 20 ms at a time.
std::vector<std::int16_t> round_trip() {
    auto up = *Resampler::create(8000, 48000);
    auto down = *Resampler::create(48000, 8000);
    std::vector<std::int16_t> in(160), wide(up.output_room(160)), out;
    std::vector<std::int16_t> back(down.output_room(wide.size()));
    for (int frame = 0; frame < 25; ++frame) {
        for (int i = 0; i < 160; ++i)
            in[i] = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * 1000 * (frame * 160 + i) / 8000)));
        const std::size_t n = *up.process(in, wide);
        const std::size_t m = *down.process(std::span(wide).first(n), back);
        out.insert(out.end(), back.begin(), back.begin() + static_cast<std::ptrdiff_t>(m));
    }
    return out;
}

TEST(ResampleUnderThreadSanitizer, ConvertersOnThreadsAtOnceGiveWhatOneAloneGives) {
    std::vector<std::vector<std::int16_t>> seen(4);
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = round_trip(); });
    for (auto& t : threads) t.join();
    const std::vector<std::int16_t> alone = round_trip();
    ASSERT_GT(alone.size(), 3000u);
    for (const auto& s : seen) EXPECT_EQ(s, alone);
}

}  // namespace
