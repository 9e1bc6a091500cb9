// Our recording files read by real tools: sox for WAV, opus-tools for Ogg Opus.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <regex>
#include <string>

#include "kelvor-media/opus/opus_codec.hpp"
#include "kelvor/recording/file_sink.hpp"
#include "kelvor/recording/recorder.hpp"

namespace kelvor::record {
namespace {

// The status is the shell's exit code, or -1 when the pipe could not be opened or the shell did
// not exit normally, so a check against 0 fails in those cases too.
struct Run {
    int status;
    std::string output;
};

// Paths are this test's own temporary files; nothing else reaches the shell.
Run run(const std::string& command) {
    Run r{-1, {}};
    // Error output is folded into normal output, so reports a tool writes to stderr can be
    // searched and failed assertions can print its message.
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    // The pipe is read to its end first, since closing it earlier could cut the tool off
    // mid-output. pclose returns a raw wait status that still has to be unpacked into an exit
    // code.
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool have(const char* tool) { return run(std::string("command -v ") + tool).status == 0; }

// Returns the number after the first match of the label. The label is itself a regular expression,
// so callers escape parentheses in it. Without a match the result is empty, which compares unequal
// to any expected number.
std::optional<double> number_after(const std::string& text, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(label + R"(\s*([-0-9.]+))"))) return std::nullopt;
    return std::stod(m[1]);
}

// `offset` is the index of the first sample within the whole tone. A 20 ms frame holds 8.8 periods
// of 440 Hz, so restarting the phase in each frame would put a jump at the boundaries.
std::vector<std::int16_t> tone(std::size_t n, double hz, double rate, std::size_t offset) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::int16_t>(
            std::lround(12000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i + offset) / rate)));
    return out;
}

// The share of a signal's energy at one frequency (Goertzel), 0 to 1.
double share_at(std::span<const std::int16_t> s, double hz, double rate) {
    const double w = 2 * std::numbers::pi * hz / rate;
    double s1 = 0, s2 = 0, total = 0;
    for (auto v : s) {
        const double s0 = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += double(v) * v;
    }
    // For a sine of amplitude A over N samples, power is near (A*N/2)^2 and total near A^2*N/2, so
    // 2*power/(total*N) comes to about 1. A silent or empty signal has a total of 0 and returns 0
    // instead of dividing by it.
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return total == 0 ? 0 : 2 * power / (total * static_cast<double>(s.size()));
}

class RecordingInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char dir[] = "/tmp/kelvor-rec-interop-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    // Records `frames` 20 ms frames of a 440 Hz tone on both sides; `at_frame`
    // runs after that many frames, while the recording is still open.
    Recorder record(const std::string& file, const RecordingOptions& o, std::uint32_t source_rate, int frames,
                    int at_frame = -1, const std::function<void()>& at = {}) {
        auto sink = FileSink::open(file);
        EXPECT_TRUE(sink.has_value());
        auto r = Recorder::start(std::move(*sink), o, source_rate, 0x5EED);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        const std::size_t n = source_rate / 50;
        for (int i = 0; i < frames; ++i) {
            const auto frame = tone(n, 440, source_rate, static_cast<std::size_t>(i) * n);
            EXPECT_TRUE(r->offer(Side::Sent, frame).has_value());
            EXPECT_TRUE(r->offer(Side::Received, frame).has_value());
            // Runs once both sides of the frame have been offered, so the pair is complete. The
            // default of -1 never equals i + 1, so the empty default function is not called.
            if (i + 1 == at_frame) at();
        }
        // The recorder is handed back still open; the caller closes it before checking the
        // finished file.
        return std::move(*r);
    }

    std::filesystem::path dir_;
};

TEST_F(RecordingInterop, SoxReadsOurWav) {
    if (!have("sox")) GTEST_SKIP() << "sox is not installed";
    struct Case {
        Layout layout;
        std::uint32_t source_rate;
        std::optional<std::uint32_t> file_rate;
        int channels;
    };
    for (const Case& c : {Case{Layout::Mixed, 16000, {}, 1}, Case{Layout::Stereo, 8000, 16000, 2},
                          Case{Layout::Mixed, 8000, 44100, 1}}) {
        SCOPED_TRACE(c.source_rate);
        const auto file = path("call.wav");
        RecordingOptions o;
        o.layout = c.layout;
        o.rate = c.file_rate;
        auto r = record(file, o, c.source_rate, 75);
        ASSERT_TRUE(r.close().has_value());
        // This count is per channel: 75 frames of 20 ms make 1.5 s, about 24000 for a 16 kHz file,
        // mono or stereo.
        const double frames = static_cast<double>(r.samples_written());

        const auto info = run("sox --i '" + file + "'");
        ASSERT_EQ(info.status, 0) << info.output;
        EXPECT_EQ(number_after(info.output, "Channels\\s*:"), c.channels) << info.output;
        EXPECT_EQ(number_after(info.output, "Sample Rate\\s*:"), r.file_rate()) << info.output;
        const auto samples = number_after(info.output, "= ");
        ASSERT_TRUE(samples.has_value()) << info.output;
        EXPECT_NEAR(*samples, frames, 1.0);

        const auto stat = run("sox '" + file + "' -n stat");
        ASSERT_EQ(stat.status, 0) << stat.output;
        // sox counts the samples of all channels together here, so the expected figure is
        // multiplied by the channel count and the tolerance is one sample per channel.
        EXPECT_NEAR(*number_after(stat.output, "Samples read:"), frames * c.channels, c.channels);
        if (c.channels == 1) {
            EXPECT_NEAR(*number_after(stat.output, "Rough\\s+frequency:"), 440, 15) << stat.output;
        }
    }
}

TEST_F(RecordingInterop, OpusToolsReadOurOggOpus) {
    if (!have("opusinfo") || !have("opusdec") || !have("sox")) GTEST_SKIP() << "opus-tools or sox is not installed";
    struct Case {
        Layout layout;
        std::uint32_t source_rate;
        int frames;
    };
    for (const Case& c : {Case{Layout::Mixed, 16000, 150}, Case{Layout::Stereo, 8000, 50},
                          Case{Layout::Mixed, 32000, 7}}) {
        SCOPED_TRACE(c.source_rate);
        const auto file = path("call.opus");
        RecordingOptions o;
        o.format = Format::OggOpus;
        o.layout = c.layout;
        auto r = record(file, o, c.source_rate, c.frames);
        ASSERT_TRUE(r.close().has_value());
        const auto rate = *opus::rate_from_hertz(r.file_rate());
        // A second encoder with the same rate, frame length and channel count supplies the
        // expected pre-skip, so the test holds no fixed number that depends on the codec's
        // lookahead.
        auto encoder = c.layout == Layout::Stereo ? opus::Encoder::stereo(rate, opus::Duration::Us20000)
                                                  : opus::Encoder::create(rate, opus::Duration::Us20000);
        const auto our_pre_skip = *encoder->pre_skip();

        const auto info = run("opusinfo '" + file + "'");
        ASSERT_EQ(info.status, 0) << info.output;
        EXPECT_EQ(number_after(info.output, "Pre-skip:"), our_pre_skip) << info.output;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(info.output, m, std::regex(R"(Playback length: (\d+)m:([0-9.]+)s)")))
            << info.output;
        const double ms = (std::stod(m[1]) * 60 + std::stod(m[2])) * 1000;
        const double input_ms = static_cast<double>(r.samples_written()) * 1000 / r.file_rate();
        EXPECT_NEAR(ms, input_ms, 1.0) << info.output;

        const auto decoded = path("decoded.wav");
        const auto dec = run("opusdec --quiet --rate 16000 '" + file + "' '" + decoded + "'");
        ASSERT_EQ(dec.status, 0) << dec.output;
        const auto raw = path("decoded.raw");
        // Headerless 16-bit mono can be read straight into int16_t. Mixing stereo down keeps the
        // tone because both sides recorded the same one.
        const auto to_raw = run("sox '" + decoded + "' -t raw -e signed -b 16 -c 1 '" + raw + "'");
        ASSERT_EQ(to_raw.status, 0) << to_raw.output;
        std::ifstream in(raw, std::ios::binary);
        std::vector<std::int16_t> pcm;
        for (std::int16_t v; in.read(reinterpret_cast<char*>(&v), 2);) pcm.push_back(v);
        // This guards the subspan(800) calls, which need at least that many samples. The shortest
        // case gives 7 * 320 = 2240, leaving 1440 once the first 50 ms are skipped.
        ASSERT_GT(pcm.size(), 1600u);
        EXPECT_GT(share_at(std::span(pcm).subspan(800), 440, 16000), 0.8);
        // 880 Hz is where the tone would land if the audio played at twice its speed, for instance
        // through a wrong rate.
        EXPECT_LT(share_at(std::span(pcm).subspan(800), 880, 16000), 0.05);
        const auto stat = run("sox '" + decoded + "' -n stat");
        ASSERT_EQ(stat.status, 0) << stat.output;
        EXPECT_NEAR(*number_after(stat.output, "Length \\(seconds\\):") * 1000, input_ms, 1.0) << stat.output;
    }
}

TEST_F(RecordingInterop, ATruncatedOggOpusFileIsRefused) {
    if (!have("opusinfo")) GTEST_SKIP() << "opus-tools is not installed";
    const auto file = path("call.opus");
    RecordingOptions o;
    o.format = Format::OggOpus;
    auto r = record(file, o, 16000, 100);
    ASSERT_TRUE(r.close().has_value());
    const auto size = std::filesystem::file_size(file);
    std::filesystem::copy_file(file, path("cut.opus"));
    // An Ogg page header alone takes at least 27 bytes, so losing 20 bytes damages the last page
    // and leaves the earlier ones whole.
    std::filesystem::resize_file(path("cut.opus"), size - 20);
    // The uncut file has to pass, so that the refusal of the copy can be put down to the missing
    // bytes.
    EXPECT_EQ(run("opusinfo '" + file + "'").status, 0);
    const auto cut = run("opusinfo '" + path("cut.opus") + "'");
    EXPECT_NE(cut.status, 0) << cut.output;
}

// A copy of a file still being written, taken after a checkpoint, plays at
// least up to that checkpoint.
TEST_F(RecordingInterop, ACopyAfterACheckpointReadsBackToIt) {
    if (!have("sox") || !have("opusdec")) GTEST_SKIP() << "sox or opus-tools is not installed";
    for (auto format : {Format::Wav, Format::OggOpus}) {
        SCOPED_TRACE(static_cast<int>(format));
        const auto file = path(format == Format::Wav ? "live.wav" : "live.opus");
        const auto copy = path(format == Format::Wav ? "copy.wav" : "copy.opus");
        RecordingOptions o;
        o.format = format;
        o.checkpoint_interval = Duration{1, 0};
        // Checkpoints at 1 s and 2 s; the copy is taken at 2.5 s.
        auto r = record(file, o, 16000, 200, 125, [&] { std::filesystem::copy_file(file, copy); });
        // The original runs on to 4 s and is closed, but the copy stays as it was after 125
        // frames, without the closing writes.
        ASSERT_TRUE(r.close().has_value());
        std::string readable = copy;
        if (format == Format::OggOpus) {
            readable = path("copy-decoded.wav");
            const auto dec = run("opusdec --quiet --rate 16000 '" + copy + "' '" + readable + "'");
            ASSERT_EQ(dec.status, 0) << dec.output;
        }
        const auto stat = run("sox '" + readable + "' -n stat");
        ASSERT_EQ(stat.status, 0) << stat.output;
        // For Opus the lower bound comes from 2 - 0.020 - 0.0065 = 1.9735 s, taken down to 1.97.
        const double seconds = *number_after(stat.output, "Length \\(seconds\\):");
        // An Ogg Opus stream holds back its newest packet (20 ms) for the end
        // granule, and the decoder trims the encoder's lookahead (6.5 ms).
        EXPECT_GE(seconds, format == Format::Wav ? 2.0 : 1.97) << stat.output;
        EXPECT_LT(seconds, 2.5);
    }
}

}  // namespace
}  // namespace kelvor::record
