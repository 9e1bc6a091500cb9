/*
 * Checks the recorder down to the bytes it writes, then the per-call wrapper around it, then the
 * sink that writes real files. Most recorder tests move a memory sink into the recorder, keep the
 * shared log, feed samples and compare the log with hand-computed values. Samples go in either
 * through offer, which pairs the two sides as they arrive, or through write_pair, which takes both
 * at once. Closing comes before the checks on complete output, because it writes out a side still
 * waiting for its partner and releases the sink.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvor/recording/call_recording.hpp"
#include "kelvor/recording/file_sink.hpp"
#include "kelvor/recording/recorder.hpp"
#include "recording_sinks.hpp"

namespace kelvor::record {
namespace {

using testing::le32;
using testing::le16s;
using testing::MemorySink;
using testing::SinkLog;

// With no rate given, the file takes the rate of the source. The checkpoint interval keeps its
// default, which the checkpoint test relies on.
RecordingOptions wav(Layout layout = Layout::Mixed, std::optional<std::uint32_t> rate = {}) {
    RecordingOptions o;
    o.format = Format::Wav;
    o.layout = layout;
    o.rate = rate;
    return o;
}

// Sample data starts at byte 80, right after the 32-bit data size at byte 76 that the tests read
// directly. The bound of at + 1 keeps a lone trailing byte from being read as half a sample.
std::vector<std::int16_t> samples_of(const SinkLog& log) {
    std::vector<std::int16_t> out;
    for (std::size_t at = 80; at + 1 < log.bytes.size(); at += 2) out.push_back(le16s(&log.bytes[at]));
    return out;
}

TEST(RecordingOptions, RatesAndBitrates) {
    struct Case {
        Format format;
        std::optional<std::uint32_t> rate;
        std::optional<std::uint32_t> bitrate;
        std::uint32_t codec_rate;
        std::expected<std::uint32_t, MediaError> want;
    };
    // The values sit on both sides of the limits: 7999 and 48001 Hz are refused for WAV, while
    // 6000 and 510000 are accepted as Opus bitrates and 5999 and 510001 are not. With no rate set,
    // a 32000 Hz codec gets a 48000 Hz Opus file. The last case has both a bad rate and a bad
    // bitrate and expects the bitrate error, which fixes the order of the checks.
    const Case cases[] = {
        {Format::Wav, {}, {}, 16000, 16000},
        {Format::Wav, 8000, {}, 16000, 8000},
        {Format::Wav, 7999, {}, 16000, std::unexpected(MediaError::recording_rate(7999))},
        {Format::Wav, 48001, {}, 16000, std::unexpected(MediaError::recording_rate(48001))},
        {Format::Wav, 44100, 1, 8000, 44100},  // the bitrate is not read for WAV
        {Format::OggOpus, {}, {}, 8000, 8000},
        {Format::OggOpus, {}, {}, 32000, 48000},
        {Format::OggOpus, {}, {}, 24000, 24000},
        {Format::OggOpus, 44100, {}, 8000, std::unexpected(MediaError::recording_rate(44100))},
        {Format::OggOpus, 12000, 6000, 8000, 12000},
        {Format::OggOpus, {}, 510000, 8000, 8000},
        {Format::OggOpus, {}, 5999, 8000, std::unexpected(MediaError::recording_bitrate(5999))},
        {Format::OggOpus, 44100, 510001, 8000, std::unexpected(MediaError::recording_bitrate(510001))},
    };
    for (const auto& c : cases) {
        RecordingOptions o;
        o.format = c.format;
        o.rate = c.rate;
        o.bitrate = c.bitrate;
        EXPECT_EQ(o.rate_for(c.codec_rate), c.want) << c.rate.value_or(0) << " " << c.bitrate.value_or(0);
    }
    EXPECT_EQ(MediaError::recording_rate(7999).message(), "a recording in this format cannot be written at 7999 Hz");
    // The outer result says whether the rates were acceptable, the inner optional whether a
    // converter is needed at all. Equal rates need none.
    EXPECT_FALSE(converters(16000, 16000)->has_value());
    EXPECT_TRUE(converters(16000, 8000)->has_value());
}

TEST(RecorderPairs, SameSideTwiceWritesTheFirstWithSilence) {
    auto log = std::make_shared<SinkLog>();
    auto r = Recorder::start(std::make_unique<MemorySink>(log), wav(Layout::Stereo), 8000, 1);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->offer(Side::Sent, std::vector<std::int16_t>(4, 100)).has_value());
    // The first sent block is only held, waiting for the received side, so nothing counts as
    // written yet.
    EXPECT_EQ(r->samples_written(), 0u);
    ASSERT_TRUE(r->offer(Side::Sent, std::vector<std::int16_t>(4, 200)).has_value());
    // A second block from the same side shows that the first will get no partner, so the first
    // goes out against silence and the second takes its place in waiting.
    EXPECT_EQ(r->samples_written(), 4u);
    ASSERT_TRUE(r->offer(Side::Received, std::vector<std::int16_t>(4, -7)).has_value());
    EXPECT_EQ(r->samples_written(), 8u);
    // This block has no partner either, and close writes it with silence on the sent side. That
    // makes three groups of 4 frames, 12 in all.
    ASSERT_TRUE(r->offer(Side::Received, std::vector<std::int16_t>(4, -9)).has_value());
    ASSERT_TRUE(r->close().has_value());
    // The recorder object still exists here, so it is close that lets go of the sink and not the
    // recorder's destructor.
    EXPECT_TRUE(log->released);
    const std::vector<std::int16_t> want{100, 0, 100, 0, 100, 0, 100, 0, 200, -7, 200, -7, 200, -7, 200, -7,
                                         0,   -9, 0, -9, 0,   -9, 0,  -9};
    EXPECT_EQ(samples_of(*log), want);
    // The header holds bytes across both channels: 12 frames * 2 channels * 2 bytes = 48.
    EXPECT_EQ(le32(&log->bytes[76]), want.size() * 2);
    EXPECT_EQ(r->duration(), (Duration{0, 1'500'000}));  // 12 frames at 8 kHz
}

TEST(RecorderPairs, MixedHalvesAndSaturates) {
    struct Case {
        std::int16_t sent, received, want;
    };
    // Mixing gives half the sum of the two sides, with halves rounded away from zero: 3 and 0 give
    // 1.5 and so 2, -3 and 0 give -2. Two sides at 32767 sum to 65534, which does not fit in 16
    // bits, so the sum has to be formed in a wider type before it is halved.
    const Case cases[] = {{10000, 10000, 10000}, {32767, 32767, 32767}, {-32768, -32768, -32768},
                          {3, 0, 2}, {-3, 0, -2}, {1000, -1000, 0}};
    for (const auto& c : cases) {
        auto log = std::make_shared<SinkLog>();
        auto r = Recorder::start(std::make_unique<MemorySink>(log), wav(), 8000, 1);
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->write_pair(std::vector<std::int16_t>(2, c.sent), std::vector<std::int16_t>(2, c.received))
                        .has_value());
        ASSERT_TRUE(r->close().has_value());
        EXPECT_EQ(samples_of(*log), std::vector<std::int16_t>(2, c.want)) << c.sent << " " << c.received;
    }
}

// Unequal sides: the shorter is padded with silence, nothing of the longer is
// dropped, and the duration is what equal sides of the longer length give.
TEST(RecorderPairs, UnequalSidesArePaddedWithSilence) {
    // The first 50 pairs have a short received side, the next 50 a short sent side, so padding is
    // exercised in both directions. Calling it with `shorter` at 160 makes the sides equal and
    // gives the reference run.
    auto record = [](Layout layout, std::uint32_t file_rate, std::size_t shorter, std::shared_ptr<SinkLog> log) {
        auto r = Recorder::start(std::make_unique<MemorySink>(log), wav(layout, file_rate), 8000, 1);
        EXPECT_TRUE(r.has_value());
        std::vector<std::int16_t> sent(160, 8000), received(shorter, -8000);
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(r->write_pair(sent, received).has_value());
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(r->write_pair(received, sent).has_value());
        EXPECT_TRUE(r->close().has_value());
        return std::pair(r->samples_written(), r->duration());
    };
    for (auto layout : {Layout::Stereo, Layout::Mixed}) {
        for (std::uint32_t file_rate : {8000u, 16000u}) {
            SCOPED_TRACE(file_rate);
            auto log = std::make_shared<SinkLog>();
            const auto [written, duration] = record(layout, file_rate, 100, log);
            // Comparing with an equal-length run also covers the 16 kHz file, where the resampler
            // decides the exact count and the test does not predict it.
            const auto [equal_written, equal_duration] = record(layout, file_rate, 160, std::make_shared<SinkLog>());
            EXPECT_EQ(written, equal_written);
            EXPECT_EQ(duration, equal_duration);
            const std::size_t channels = layout == Layout::Stereo ? 2 : 1;
            const auto s = samples_of(*log);
            EXPECT_EQ(s.size(), written * channels);
            if (file_rate == 8000) {
                // Without resampling the count is exact: 100 pairs of 160 samples are 16000
                // frames, or 2 s at 8 kHz.
                EXPECT_EQ(written, 100u * 160u);
                EXPECT_EQ(duration, (Duration{2, 0}));
            }
            if (layout == Layout::Stereo && file_rate == 8000) {
                // Frame 0: the sent side's 160 samples, received padded after its 100.
                EXPECT_EQ(s[2 * 159], 8000);
                // Stereo samples are interleaved, sent first, so received sample k of the first
                // pair is at 2 * k + 1. Sample 99 is the last real one and 100 the first of the
                // padding.
                EXPECT_EQ(s[2 * 99 + 1], -8000);
                EXPECT_EQ(s[2 * 100 + 1], 0);
                EXPECT_EQ(s[2 * 159 + 1], 0);
            }
            if (layout == Layout::Mixed && file_rate == 8000) {
                // While both sides have sound, 8000 and -8000 cancel to 0. From sample 100 on the
                // received side is silence, so the mix is (8000 + 0) / 2 = 4000.
                EXPECT_EQ(s[99], 0);
                EXPECT_EQ(s[100], 4000);
            }
        }
    }
}

TEST(RecorderCheckpoints, WavHeaderIsRewrittenEveryIntervalOfSamples) {
    auto log = std::make_shared<SinkLog>();
    auto r = Recorder::start(std::make_unique<MemorySink>(log), wav(Layout::Mixed), 16000, 1);
    ASSERT_TRUE(r.has_value());
    const std::vector<std::int16_t> frame(320, 5);
    for (int i = 0; i < 249; ++i) ASSERT_TRUE(r->write_pair(frame, frame).has_value());
    // After 249 * 320 = 79680 samples the size field still holds 0: it is not kept up to date with
    // each write, only at a checkpoint.
    EXPECT_EQ(le32(&log->bytes[76]), 0u);
    ASSERT_TRUE(r->write_pair(frame, frame).has_value());  // 80,000 samples: five seconds
    // 80000 mono samples of 2 bytes make 160000. The test reads the field while the recorder is
    // still open, so the value comes from the checkpoint and not from closing.
    EXPECT_EQ(le32(&log->bytes[76]), 160000u);
    EXPECT_EQ(log->flushes, 1);
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(r->write_pair(frame, frame).has_value());
    EXPECT_EQ(le32(&log->bytes[76]), 320000u);
    // The second checkpoint falls at 500 frames, 160000 samples. Two flushes in total show that
    // neither starting nor the ordinary writes flush.
    EXPECT_EQ(log->flushes, 2);
}

TEST(RecorderOgg, ClosingRightAfterStartEndsAtThePreSkip) {
    auto log = std::make_shared<SinkLog>();
    RecordingOptions o;
    o.format = Format::OggOpus;
    auto r = Recorder::start(std::make_unique<MemorySink>(log), o, 8000, 0xABCD);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->close().has_value());
    const auto& b = log->bytes;
    // Page 0: OpusHead alone, first-page flag, one lacing value of 19.
    ASSERT_GE(b.size(), 28u + 19u);
    // An Ogg page header is 27 bytes plus one byte per lacing value, so with a single value the
    // packet starts at byte 28. Byte 5 holds the page flags, byte 14 the serial number that was
    // passed to start.
    EXPECT_EQ(b[5], 0x02);
    EXPECT_EQ(b[26], 1);
    EXPECT_EQ(b[27], 19);
    EXPECT_EQ(le32(&b[14]), 0xABCDu);
    // Offsets 10 and 12 count from the start of the OpusHead packet: a 16-bit pre-skip, then the
    // 32-bit input rate.
    const std::uint16_t pre_skip = static_cast<std::uint16_t>(b[28 + 10] | b[28 + 11] << 8);
    EXPECT_GT(pre_skip, 0);
    EXPECT_EQ(le32(&b[28 + 12]), 8000u);
    // Page 1: OpusTags, 22 bytes.
    const std::size_t p1 = 28 + 19;
    EXPECT_EQ(b[p1 + 5], 0x00);
    // Byte 18 of a page header is the page sequence number, which started at 0 on the page before.
    EXPECT_EQ(le32(&b[p1 + 18]), 1u);
    EXPECT_EQ(b[p1 + 27], 22);
    // The last page: end of stream at the pre-skip.
    std::size_t last = p1 + 28 + 22;
    // Page 1 takes 28 header bytes and 22 of payload, so the next page starts at 47 + 50 = 97. The
    // assertion makes sure its 27-byte header is there before it is read.
    ASSERT_LT(last + 27, b.size());
    EXPECT_EQ(b[last + 5], 0x04);
    // The 64-bit granule position is checked as two 32-bit halves. It counts the pre-skip samples
    // that a player drops, so ending exactly there means a valid stream with no audio to play.
    EXPECT_EQ(le32(&b[last + 6]), pre_skip);
    EXPECT_EQ(le32(&b[last + 10]), 0u);
}

TEST(RecorderOgg, CodecAndSinkFailuresAtStartReleaseTheSink) {
    // Starting an Ogg Opus recording already makes at least two writes, and a failure of either
    // has to fail the start itself.
    for (int fail = 1; fail <= 2; ++fail) {
        auto log = std::make_shared<SinkLog>();
        RecordingOptions o;
        o.format = Format::OggOpus;
        auto r = Recorder::start(std::make_unique<MemorySink>(log, fail), o, 16000, 1);
        ASSERT_FALSE(r.has_value());
        // The message follows from the error's kind. The sink's own text, "disk full", does not
        // appear in it.
        EXPECT_EQ(r.error(), MediaError::recording("no storage space"));
        EXPECT_TRUE(log->released);
    }
    auto log = std::make_shared<SinkLog>();
    auto r = Recorder::start(std::make_unique<MemorySink>(log, 1), wav(), 16000, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "recording: no storage space");
    EXPECT_TRUE(log->released);
}

// Whatever write fails, the call gets exactly one RecordingStopped carrying the
// reason and the duration recorded, and is left without a recorder.
TEST(CallRecordingStops, ASinkFailingOnItsNthWriteStopsOnce) {
    for (auto format : {Format::Wav, Format::OggOpus}) {
        // The numbers begin at 3 because a failure of write 1 or 2 can already stop an Ogg Opus
        // recording from starting, and this test needs a start that succeeds.
        for (int nth : {3, 4, 7, 20}) {
            SCOPED_TRACE(nth);
            auto log = std::make_shared<SinkLog>();
            RecordingOptions o;
            o.format = format;
            o.checkpoint_interval = Duration::from_millis(100);
            CallRecording call;
            ASSERT_TRUE(call.start(std::make_unique<MemorySink>(log, nth), o, 8000, 1).has_value());
            int stopped = 0;
            std::optional<MediaEvent::RecordingStopped> event;
            const std::vector<std::int16_t> frame(1200, 3000);  // 150 ms, past a checkpoint
            // The loop goes on long after the failing write, so a repeated event would be counted.
            // Offers made once the recording has stopped return nothing.
            for (int i = 0; i < 400; ++i) {
                for (auto side : {Side::Sent, Side::Received}) {
                    if (auto e = call.offer(side, frame)) {
                        ++stopped;
                        event = e;
                    }
                }
            }
            // This stops the test before `event` is dereferenced if no event arrived.
            ASSERT_EQ(stopped, 1);
            EXPECT_EQ(event->reason, MediaError::recording("no storage space"));
            EXPECT_EQ(event->reason.message(), "recording: no storage space");
            EXPECT_FALSE(call.active());
            EXPECT_TRUE(log->released);
            EXPECT_FALSE(call.recorded().has_value());
            EXPECT_EQ(call.stop().error(), MediaError::of(MediaError::Kind::NotRecording));
        }
    }
}

TEST(CallRecordingStops, SecondStartIsRefusedAndStopGivesTheDuration) {
    auto log = std::make_shared<SinkLog>();
    CallRecording call;
    ASSERT_TRUE(call.start(std::make_unique<MemorySink>(log), wav(), 8000, 1).has_value());
    auto again = std::make_shared<SinkLog>();
    EXPECT_EQ(call.start(std::make_unique<MemorySink>(again), wav(), 8000, 1).error().message(),
              "this call is already being recorded");
    // A refused start still takes ownership of the sink it was given and destroys it, while the
    // first recording goes on undisturbed.
    EXPECT_TRUE(again->released);
    EXPECT_FALSE(call.offer(Side::Sent, std::vector<std::int16_t>(160)).has_value());
    EXPECT_FALSE(call.offer(Side::Received, std::vector<std::int16_t>(160)).has_value());
    // A codec change to 16 kHz keeps the file at 8 kHz.
    EXPECT_FALSE(call.set_source_rate(16000).has_value());
    EXPECT_FALSE(call.offer(Side::Sent, std::vector<std::int16_t>(320)).has_value());
    EXPECT_FALSE(call.offer(Side::Received, std::vector<std::int16_t>(320)).has_value());
    auto d = call.stop();
    ASSERT_TRUE(d.has_value());
    EXPECT_NEAR(d->nanos / 1e6, 40.0, 5.0);  // less the resampler's delay
    EXPECT_TRUE(log->released);
}

class FileSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/kelvor-rec-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(FileSinkTest, CreatesPrivateRegularFilesOnly) {
    const auto path = dir_ / "call.wav";
    {
        auto sink = FileSink::open(path);
        ASSERT_TRUE(sink.has_value());
        const std::uint8_t b[3] = {1, 2, 3};
        ASSERT_TRUE((*sink)->write_all(b).has_value());
        // The inner scope ends before stat is called, so the sink has been destroyed and the file
        // has its final size.
        EXPECT_EQ(*(*sink)->position(), 3u);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 3);

    // An existing readable file is narrowed and emptied.
    const auto old = dir_ / "old.wav";
    { std::FILE* f = std::fopen(old.c_str(), "w"); std::fputs("old", f); std::fclose(f); }
    ::chmod(old.c_str(), 0644);
    // The sink is a temporary and nothing is written through it, so opening alone has to narrow
    // the mode and empty the file.
    ASSERT_TRUE(FileSink::open(old).has_value());
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    // Never through a symbolic link, not even to a file of ours.
    const auto target = dir_ / "target";
    { std::FILE* f = std::fopen(target.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
    std::filesystem::create_symlink(target, dir_ / "link.wav");
    auto link = FileSink::open(dir_ / "link.wav");
    ASSERT_FALSE(link.has_value());
    // The target still holds its 4 bytes, so the refusal came before any truncation.
    EXPECT_EQ(std::filesystem::file_size(target), 4u);
    std::filesystem::create_symlink(dir_ / "absent", dir_ / "dangling.wav");
    EXPECT_FALSE(FileSink::open(dir_ / "dangling.wav").has_value());
    // Opening for creation through a dangling link could create the file it points to; the target
    // must stay absent.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "absent"));

    // Never a file with another name elsewhere (a hard link), nor another
    // user's file: neither is emptied.
    std::filesystem::create_hard_link(target, dir_ / "hard.wav");
    auto hard = FileSink::open(dir_ / "hard.wav");
    ASSERT_FALSE(hard.has_value());
    // The name is a regular file of ours with the right owner, so only its second link sets it
    // apart. The unchanged size shows that it is checked before it is emptied.
    EXPECT_EQ(hard.error().kind, formats::io::IoError::Kind::PermissionDenied);
    EXPECT_EQ(std::filesystem::file_size(target), 4u);
    std::filesystem::remove(dir_ / "hard.wav");
    const auto theirs = dir_ / "theirs.wav";
    { std::FILE* f = std::fopen(theirs.c_str(), "w"); std::fputs("theirs", f); std::fclose(f); }
    if (::geteuid() == 0) {  // only root can give a file away; others cannot meet one in their own folder
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        // Root passes ordinary permission checks, so this refusal has to come from comparing the
        // file's owner.
        auto other = FileSink::open(theirs);
        ASSERT_FALSE(other.has_value());
        EXPECT_EQ(other.error().kind, formats::io::IoError::Kind::PermissionDenied);
        EXPECT_EQ(std::filesystem::file_size(theirs), 6u);
    }

    // A FIFO or a directory is refused without blocking.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // Opening a FIFO for writing normally waits for a reader, and there is none here, so a
    // blocking open would hang the test instead of failing it.
    EXPECT_FALSE(FileSink::open(dir_ / "fifo").has_value());
    EXPECT_FALSE(FileSink::open(dir_.string()).has_value());
}

}  // namespace
}  // namespace kelvor::record
