// The in-band front end in a program built with ThreadSanitizer, its source compiled in
// with the sanitizer as a sanitized host's build of the library would have it: the
// program must start (nothing of the analysis may run while the program is being loaded,
// before the sanitizer's runtime is up), and analyzers of one shape made and fed on
// several threads at once, sharing their tables, read a tone as one analyzer alone does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <thread>
#include <vector>

#include "kelvor-media/inband/analysis.hpp"

namespace {

using namespace kelvor::inband::analysis;

// The offset and power read in the last window of half a second of a 1,336 Hz tone,
// analysed at the DTMF column frequencies.
std::vector<double> readings() {
    const double columns[] = {1209, 1336, 1477, 1633};
    Analyzer a(false, 20, 5, columns);
    std::vector<std::int16_t> audio;
    for (int i = 0; i < 4000; ++i)
        audio.push_back(static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * 1336 * i / 8000))));
    std::vector<double> out;
    for (std::size_t at = 0; at < audio.size();) {
        const auto fed = a.feed(std::span(audio).subspan(at));
        at += fed.taken;
        if (!fed.hop_done) continue;
        auto w = a.window();
        out.clear();
        for (std::size_t k = 0; k < a.frequency_count(); ++k) {
            const Reading r = w.reading(k);
            out.push_back(r.power);
            out.push_back(r.has_estimate ? r.offset_hz : 0);
        }
    }
    return out;
}

TEST(AnalysisUnderThreadSanitizer, AnalyzersOnThreadsAtOnceReadAsOneAlone) {
    const std::vector<double> alone = readings();
    ASSERT_EQ(alone.size(), 8u);
    EXPECT_GT(alone[2], 10 * alone[0]) << "the tone's column stands out";
    EXPECT_NEAR(alone[3], 0, 1);
    std::vector<std::vector<double>> seen(4);
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = readings(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, alone);
}

}  // namespace
