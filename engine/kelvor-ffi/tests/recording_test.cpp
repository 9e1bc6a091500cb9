// A call's recording to file through media handles: options refused before any file is
// touched, files that stay private and are never written through someone else's link,
// and WAV and Ogg Opus files that hold both sides of the call for as long as it ran.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "ffi_harness.hpp"
#include "kelvor.h"
#include "media_harness.hpp"

namespace kelvor::ffi::test {
namespace file_recording {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own, gone with it.
struct Folder {
    fs::path path;
    Folder() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string of its own.
        std::string pattern = (fs::temp_directory_path() / "kelvor-recording-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() {
        // The overload that fills an error_code is used because a destructor that throws would end
        // the test process. A failed cleanup is passed over.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string at(const std::string& name) const { return (path / name).string(); }
};

// A file that is missing or cannot be opened reads as an empty string, so a check against known
// text fails on it instead of throwing.
std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts at the highest byte and shifts down: 40 1F 00 00 gives 0x1F40, which is 8000. The cast to
// an unsigned byte keeps a char above 0x7F from sign-extending over the bits already gathered. The
// caller makes sure that four bytes exist from `at` on.
std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}

// A finished WAV file read back: its header's figures and each channel's samples.
struct Wav {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    // Both sizes are what the header claims, kept apart from file_size so that a test can tell
    // whether the header was brought up to date.
    std::uint32_t riff_size = 0;
    std::uint32_t data_size = 0;
    std::size_t file_size = 0;
    // Where the samples start.
    std::size_t data_at = 0;
    // One vector per channel, taken out of the interleaved data. In a stereo file, index 0 is left
    // and 1 is right.
    std::vector<std::vector<std::int16_t>> channel;
};
// Walks the chunks by their sizes instead of assuming fixed offsets, and returns at the data
// chunk. The result is empty if the file is under 44 bytes (12 for RIFF, 24 for a plain fmt chunk,
// 8 for the data header), if the RIFF or WAVE tag is absent, or if no data chunk follows a fmt
// chunk.
std::optional<Wav> read_wav(const fs::path& p) {
    const std::string b = contents(p);
    if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
    Wav w;
    w.file_size = b.size();
    w.riff_size = le32(b, 4);
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string id = b.substr(at, 4);
        const std::uint32_t size = le32(b, at + 4);
        if (id == "fmt ") {
            // Offsets count from the chunk's id: eight bytes of id and size, then two of format
            // tag, put the channel count at 10 and the rate at 12.
            w.channels = le16(b, at + 10);
            w.rate = le32(b, at + 12);
        } else if (id == "data") {
            w.data_size = size;
            w.data_at = at + 8;
            // A data chunk ahead of fmt leaves the channel count at zero, and the modulo below
            // would then divide by zero.
            if (w.channels == 0) return std::nullopt;
            w.channel.resize(w.channels);
            // A size that runs past the end of the file is cut to the bytes there are. data_size
            // keeps the header's figure, so the mismatch still shows in the tests.
            const std::size_t end = std::min<std::size_t>(b.size(), at + 8 + size);
            // Samples go round the channels in turn: with two, samples 0 and 2 go left, 1 and 3 go
            // right. A lone odd byte at the end is dropped.
            for (std::size_t i = at + 8, k = 0; i + 1 < end; i += 2, ++k) {
                w.channel[k % w.channels].push_back(static_cast<std::int16_t>(le16(b, i)));
            }
            return w;
        }
        // RIFF chunks are padded to an even length and the padding is not in the size, so a chunk
        // of size 5 takes 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

// How strong one frequency is in `x`, as a share of the signal's power (Goertzel).
double share_of(std::span<const std::int16_t> x, double hz, std::uint32_t rate) {
    // The angle the frequency turns through per sample: 1,000 Hz at a rate of 8000 is an eighth of
    // a turn.
    const double w = 2 * std::numbers::pi * hz / rate;
    double s1 = 0, s2 = 0, total = 0;
    for (std::int16_t v : x) {
        const double s0 = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += static_cast<double>(v) * v;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    // Scaled so that a pure tone at `hz` scores about 1. With amplitude A over N samples, power is
    // (A*N/2)^2 and total is A^2*N/2, so the quotient comes to 1. Two equal tones mixed score
    // about 0.5 each. Silence returns 0 instead of dividing by zero.
    return total == 0 ? 0 : 2 * power / (total * x.size());
}

// The call's audio both ways: this end captures 1,000 Hz, the far end sends 440 Hz.
struct TwoTones {
    // Carries over from one run to the next, so that tones, sequence numbers and timestamps
    // continue across several calls to run on the same call.
    std::size_t frame = 0;
    // Each pass is one 20 ms frame, 160 samples at 8000 Hz: capture this end's tone, receive the
    // far end's packet, then take out a frame of playback. A failed ASSERT returns from run alone,
    // and the calling test carries on with its own checks.
    void run(AnsweredCall& call, std::size_t frames) {
        Packet out;
        std::vector<std::int16_t> played(160);
        // The end is fixed on entry from the running count: after 25 frames, run(call, 150) covers
        // frames 25 to 174.
        for (std::size_t end = frame + frames; frame < end; ++frame) {
            call.now += 20;
            // The last argument is the running sample index, which the packet below also uses as
            // its timestamp. Restarting it at 0 for each frame would break the tone at every frame
            // boundary.
            const auto mine = tone(1000, 8000, 160, frame * 160);
            ASSERT_EQ(kelvor_media_capture(call.media, call.now, mine.data(), mine.size(), &out.p), 0u) << last_error();
            const auto theirs = tone(440, 8000, 160, frame * 160);
            const auto packet = pcmu_packet(static_cast<std::uint16_t>(frame), static_cast<std::uint32_t>(frame * 160),
                                            0x11223344, theirs, frame == 0);
            ASSERT_EQ(kelvor_media_receive(call.media, packet.data(), packet.size(), call.peer_media.data(),
                                           call.peer_media.size(), call.now, nullptr),
                      0u)
                << last_error();
            ASSERT_EQ(kelvor_media_playback(call.media, played.data(), played.size(), nullptr, nullptr), 0u);
        }
    }
};

// Fills in the size field on its own copy of the options, which is why callers can leave that
// first field at 0.
std::uint32_t start_with(std::uint64_t media, const std::string& path, kelvor_recording_options_t o) {
    o.size = sizeof o;
    return kelvor_media_record_start_with(media, path.data(), path.size(), &o);
}

// lstat looks at the path itself and does not follow a symbolic link. A failure gives 0xFFFF,
// which has bits outside 07777 and so equals no real mode.
std::uint32_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

TEST(FfiRecording, TheCapabilityWordClaimsRecordingAndText) {
    kelvor_capabilities_t caps{};
    caps.size = sizeof caps;
    ASSERT_EQ(kelvor_capabilities(&caps), 0u);
    // Each bit names functions the tests below show working.
    EXPECT_NE(caps.features & KELVOR_FEATURE_RECORDING, 0u);
    EXPECT_NE(caps.features & KELVOR_FEATURE_RECORDING_FORMATS, 0u);
    EXPECT_NE(caps.features & KELVOR_FEATURE_REALTIME_TEXT, 0u);
}

TEST(FfiRecording, OptionsAFormatCannotTakeAreRefusedBeforeAnyFileIsTouched) {
    AnsweredCall call;
    ASSERT_TRUE(call.start());
    Folder folder;
    // The options are filled by position: size (set by start_with), format, layout, sample rate,
    // bit rate, then two fields left at 0. A status of 0 means the row is accepted, and its
    // sentence is not looked at.
    struct Row {
        const char* label;
        kelvor_recording_options_t options;
        std::uint32_t status;
        const char* sentence;
    };
    // Limits are tested from both sides: 5999 and 510001 bit/s are refused where 6000 and 510000
    // pass. The rate of 44100 Hz is refused for Ogg Opus and taken for WAV, so the check depends
    // on the format.
    const Row rows[] = {
        {"format 2", {0, 2, 0, 0, 0, 0, 0}, 1, "format is 2; it is 0 for WAV or 1 for Ogg Opus"},
        {"layout 2", {0, 0, 2, 0, 0, 0, 0}, 1, "layout is 2; it is 0 for mixed or 1 for stereo"},
        {"Ogg Opus at 44100 Hz", {0, 1, 0, 44100, 0, 0, 0}, 1,
         "a recording in this format cannot be written at 44100 Hz"},
        {"WAV at 7999 Hz", {0, 0, 0, 7999, 0, 0, 0}, 1, "a recording in this format cannot be written at 7999 Hz"},
        {"Ogg Opus at 5999 bit/s", {0, 1, 0, 0, 5999, 0, 0}, 1,
         "an Ogg Opus recording cannot be written at 5999 bit/s"},
        {"Ogg Opus at 510001 bit/s", {0, 1, 1, 0, 510001, 0, 0}, 1,
         "an Ogg Opus recording cannot be written at 510001 bit/s"},
        {"WAV at 44100 Hz", {0, 0, 0, 44100, 0, 0, 0}, 0, ""},
        {"WAV ignores a bitrate", {0, 0, 1, 0, 1, 0, 0}, 0, ""},
        {"Ogg Opus at 6000 bit/s", {0, 1, 0, 0, 6000, 0, 0}, 0, ""},
        {"Ogg Opus at 510000 bit/s, stereo", {0, 1, 1, 0, 510000, 0, 0}, 0, ""},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Each row gets its own path, so a file left by an accepted row cannot be mistaken for one
        // made by a refused row.
        const std::string path = folder.at("options-" + std::to_string(n++));
        EXPECT_EQ(start_with(call.media, path, r.options), r.status) << last_error();
        if (r.status != 0) {
            EXPECT_EQ(last_error(), r.sentence);
            EXPECT_FALSE(fs::exists(path));
        } else {
            // A call holds one recording at a time, so without this stop the next accepted row
            // would be refused for its state.
            EXPECT_EQ(kelvor_media_record_stop(call.media), 0u) << last_error();
        }
    }
    // A record bigger than this build's, with a byte set past it.
    struct Bigger {
        // The known record comes first, so a pointer to it is also a pointer to the whole, and its
        // size field can claim the bytes that follow.
        kelvor_recording_options_t o;
        std::uint32_t extra;
        std::uint32_t pad;
    } bigger{};
    bigger.o.size = sizeof bigger;
    bigger.extra = 1;
    const std::string path = folder.at("bigger");
    // Called directly because start_with would set size back to that of the plain record and hide
    // the extra field.
    EXPECT_EQ(kelvor_media_record_start_with(call.media, path.data(), path.size(), &bigger.o),
              static_cast<std::uint32_t>(KELVOR_STATUS_NOT_SUPPORTED));
    EXPECT_FALSE(fs::exists(path));
}

TEST(FfiRecording, FilesArePrivateAndNothingOfAnyoneElsesIsWritten) {
    AnsweredCall call;
    ASSERT_TRUE(call.start());
    Folder folder;
    // A permissive mask must not widen the file.
    const mode_t mask = ::umask(0);
    const std::string fresh = folder.at("fresh.wav");
    EXPECT_EQ(kelvor_media_record_start(call.media, fresh.data(), fresh.size()), 0u) << last_error();
    // Looked at while the recording still runs, so the file has to be private from the start and
    // not just once it is closed.
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(kelvor_media_record_stop(call.media), 0u);
    ::umask(mask);

    // A file the host reserved beforehand, empty and its own, is written into and narrowed.
    const std::string reserved = folder.at("reserved.wav");
    // O_EXCL makes sure the file is new. The process mask may strip bits from the 0644 given here,
    // so chmod sets it again; otherwise a strict mask could leave 0600 already and the narrowing
    // would prove nothing.
    const int fd = ::open(reserved.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::chmod(reserved.c_str(), 0644);
    EXPECT_EQ(kelvor_media_record_start(call.media, reserved.data(), reserved.size()), 0u) << last_error();
    EXPECT_EQ(mode_of(reserved), 0600u);
    EXPECT_EQ(kelvor_media_record_stop(call.media), 0u);
    // No audio ran between start and stop, so this also shows that an empty recording still ends
    // as a WAV with its fmt and data chunks.
    EXPECT_TRUE(read_wav(reserved).has_value());

    // Somebody else's data behind a link stays as it was.
    const std::string precious = folder.at("precious.txt");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the links to it are made.
    std::ofstream(precious) << "keep me";
    const std::string symlinked = folder.at("symlinked.wav");
    fs::create_symlink(precious, symlinked);
    const std::string hardlinked = folder.at("hardlinked.wav");
    fs::create_hard_link(precious, hardlinked);
    const std::string fifo = folder.at("fifo.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string nowhere = folder.at("missing/call.wav");
    // The reason is the tail of the error text. Apart from the one about other links, the reasons
    // are the system's own wording for the failed open.
    struct Row {
        const char* label;
        std::string path;
        std::string reason;
    };
    const Row rows[] = {
        {"a symbolic link", symlinked, "Too many levels of symbolic links"},
        {"a file with another link", hardlinked, "the file has other links"},
        // Opened without waiting for a reader, which a FIFO nobody reads refuses.
        {"a FIFO", fifo, "No such device or address"},
        {"a folder that does not exist", nowhere, "No such file or directory"},
        {"a folder", folder.path.string(), "Is a directory"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(kelvor_media_record_start(call.media, r.path.data(), r.path.size()), 1u);
        EXPECT_EQ(last_error(), "path is \"" + r.path + "\", which cannot be written: " + r.reason);
        // Starts at a value that is neither 0 nor 1, so the check below passes only if the call
        // wrote its answer.
        std::uint32_t recording = 9;
        ASSERT_EQ(kelvor_media_record_state(call.media, &recording, nullptr), 0u);
        EXPECT_EQ(recording, 0u);
    }
    EXPECT_EQ(contents(precious), "keep me");
    EXPECT_EQ(mode_of(precious) & 0777, mode_of(hardlinked) & 0777);
}

TEST(FfiRecording, AWavHoldsBothSidesForAsLongAsItRan) {
    AnsweredCall call;
    ASSERT_TRUE(call.start());
    Folder folder;
    TwoTones audio;
    // Half a second of audio runs before the start. If it leaked into the file, the length would
    // be 28,000 samples instead of 24,000, far outside the tolerance below.
    audio.run(call, 25);

    const std::string path = folder.at("call.wav");
    ASSERT_EQ(kelvor_media_record_start(call.media, path.data(), path.size()), 0u) << last_error();
    audio.run(call, 150);
    std::uint32_t recording = 0;
    std::uint64_t recorded_ms = 0;
    ASSERT_EQ(kelvor_media_record_state(call.media, &recording, &recorded_ms), 0u);
    EXPECT_EQ(recording, 1u);
    // 150 frames of 20 ms are 3,000 ms, give or take two frames.
    EXPECT_NEAR(static_cast<double>(recorded_ms), 3000.0, 40.0);
    kelvor_media_info_t info{};
    info.size = sizeof info;
    ASSERT_EQ(kelvor_media_info(call.media, &info), 0u);
    EXPECT_EQ(info.recording, 1u);
    // Exact equality holds because no audio ran between the two queries.
    EXPECT_EQ(info.recorded_ms, recorded_ms);

    // A second start is refused and leaves the file it names alone.
    const std::string other = folder.at("other.wav");
    // The file has content, so a start that opened or truncated it before checking for a running
    // recording would be noticed.
    std::ofstream(other) << "untouched";
    EXPECT_EQ(kelvor_media_record_start(call.media, other.data(), other.size()),
              static_cast<std::uint32_t>(KELVOR_STATUS_WRONG_STATE));
    EXPECT_EQ(last_error(), "this call is already being recorded");
    EXPECT_EQ(contents(other), "untouched");

    ASSERT_EQ(kelvor_media_record_stop(call.media), 0u) << last_error();
    EXPECT_EQ(kelvor_media_record_stop(call.media), static_cast<std::uint32_t>(KELVOR_STATUS_WRONG_STATE));
    EXPECT_EQ(last_error(), "nothing is being recorded on this call");
    // Both variables still hold the running recording's values, so the zeros below must come from
    // this call.
    ASSERT_EQ(kelvor_media_record_state(call.media, &recording, &recorded_ms), 0u);
    EXPECT_EQ(recording, 0u);
    EXPECT_EQ(recorded_ms, 0u);

    const auto wav = read_wav(path);
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->rate, 8000u) << "the codec's rate";
    ASSERT_EQ(wav->channels, 1u);
    EXPECT_EQ(wav->data_size, wav->file_size - wav->data_at) << "the header counts every byte written";
    // The RIFF size leaves out the eight bytes of its own tag and size field.
    EXPECT_EQ(wav->riff_size, wav->file_size - 8);
    EXPECT_NEAR(static_cast<double>(wav->channel[0].size()), 150.0 * 160, 160.0);
    // The last second. Both tones complete a whole number of cycles in 8,000 samples, so neither
    // spills into the other's measurement.
    const auto tail = std::span<const std::int16_t>(wav->channel[0]).last(8000);
    // In an even mix each tone has a share of about 0.5, and a side that was left out has about 0.
    // The bound of 0.3 allows for uneven levels.
    EXPECT_GT(share_of(tail, 1000, 8000), 0.3) << "this end's tone";
    EXPECT_GT(share_of(tail, 440, 8000), 0.3) << "the far end's tone";
}

TEST(FfiRecording, LayoutsAndRatesFollowTheOptions) {
    AnsweredCall call;
    ASSERT_TRUE(call.start());
    Folder folder;
    TwoTones audio;
    audio.run(call, 25);

    // Stereo: this end on the left, the far end on the right, at a rate of its own.
    const std::string stereo = folder.at("stereo.wav");
    ASSERT_EQ(start_with(call.media, stereo, {0, KELVOR_RECORDING_FORMAT_WAV, KELVOR_RECORDING_LAYOUT_STEREO, 16000, 0,
                                              0, 0}),
              0u)
        << last_error();
    audio.run(call, 100);
    ASSERT_EQ(kelvor_media_record_stop(call.media), 0u) << last_error();
    const auto wav = read_wav(stereo);
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->rate, 16000u);
    ASSERT_EQ(wav->channels, 2u);
    // 16,000 samples are again one second, now at the file's rate, which is twice the call's.
    const auto left = std::span<const std::int16_t>(wav->channel[0]).last(16000);
    const auto right = std::span<const std::int16_t>(wav->channel[1]).last(16000);
    // Each side has to hold its own tone and almost nothing of the other, so swapped or mixed
    // channels fail.
    EXPECT_GT(share_of(left, 1000, 16000), 0.8);
    EXPECT_LT(share_of(left, 440, 16000), 0.05);
    EXPECT_GT(share_of(right, 440, 16000), 0.8);
    EXPECT_LT(share_of(right, 1000, 16000), 0.05);

    // Ogg Opus with no rate given takes the G.711 call's 8000 Hz; the stream is ended.
    const std::string ogg = folder.at("call.opus");
    ASSERT_EQ(start_with(call.media, ogg, {0, KELVOR_RECORDING_FORMAT_OGG_OPUS, 0, 0, 0, 0, 0}), 0u) << last_error();
    audio.run(call, 50);
    ASSERT_EQ(kelvor_media_record_stop(call.media), 0u) << last_error();
    const std::string b = contents(ogg);
    // The smallest first page of an Ogg Opus stream: 27 bytes of page header, one segment length
    // and 19 bytes of OpusHead.
    ASSERT_GE(b.size(), 47u);
    EXPECT_EQ(b.compare(0, 4, "OggS"), 0);
    const auto head = b.find("OpusHead");
    ASSERT_NE(head, std::string::npos);
    // Eight bytes of magic, one of version, one of channel count and two of pre-skip come before
    // the rate.
    EXPECT_EQ(le32(b, head + 12), 8000u) << "the input rate in the identification header";
    // The last page carries the end-of-stream flag.
    const auto last_page = b.rfind("OggS");
    ASSERT_NE(last_page, std::string::npos);
    // Byte 5 of an Ogg page header, after the capture pattern and the version, holds the flags;
    // 0x04 marks the end of the stream.
    EXPECT_NE(static_cast<std::uint8_t>(b[last_page + 5]) & 0x04, 0);
}

TEST(FfiRecording, ARecordingStillRunningIsFinishedWhenTheCallsMediaGoes) {
    Folder folder;
    const std::string path = folder.at("ended.wav");
    {
        // The call lives in an inner scope and the folder outside it, so the file is read after
        // the call is gone and before the folder is removed. No stop is called on the recording.
        AnsweredCall call;
        ASSERT_TRUE(call.start());
        TwoTones audio;
        ASSERT_EQ(kelvor_media_record_start(call.media, path.data(), path.size()), 0u) << last_error();
        audio.run(call, 60);
        // Written no further than the last checkpoint so far.
        call.stack.reset();
        std::uint32_t recording = 0;
        EXPECT_EQ(kelvor_media_record_state(call.media, &recording, nullptr),
                  static_cast<std::uint32_t>(KELVOR_STATUS_WRONG_STATE));
    }
    const auto wav = read_wav(path);
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->data_size, wav->file_size - wav->data_at);
    // All 1,200 ms must be there, 9,600 samples, including what came after the last checkpoint.
    EXPECT_NEAR(static_cast<double>(wav->channel[0].size()), 60.0 * 160, 160.0);
}

// A file that stops taking bytes mid-call (here the process's file-size limit) ends the
// recording by itself: the host hears of it with the reason and how much audio reached
// the file, the call runs on, and it can be recorded again.
TEST(FfiRecording, ARecordingThatCannotBeWrittenStopsAndSaysWhy) {
    AnsweredCall call;
    ASSERT_TRUE(call.start());
    Folder folder;
    std::string reason;
    std::uint64_t recorded_ms = 0;
    // The reason is copied by its length while the callback runs, so the checks after poll do not
    // depend on the event's memory.
    call.config.events.during = [&](const kelvor_event_t& e) {
        if (e.kind != KELVOR_EVENT_KIND_RECORDING_STOPPED) return;
        reason.assign(e.payload.media.reason, e.payload.media.reason_len);
        recorded_ms = e.payload.media.recorded_ms;
    };
    TwoTones audio;
    const std::string path = folder.at("limited.wav");
    kelvor_recording_options_t o{};
    // The first checkpoint at 500 ms has 4,000 samples of two bytes to write. Those 8,000 bytes do
    // not fit under the 4,096-byte limit set below, so that is where the recording fails.
    o.checkpoint_ms = 500;
    ASSERT_EQ(start_with(call.media, path, o), 0u) << last_error();
    {
        // Writing past the limit fails with EFBIG rather than ending the process.
        const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit old_limit{};
        ::getrlimit(RLIMIT_FSIZE, &old_limit);
        // Copied from the old limit so that the hard limit stays as it was; a lowered one could
        // not be raised again without privilege.
        rlimit limit = old_limit;
        limit.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        // 1,000 ms, twice the checkpoint interval. The checks inside run show that capture,
        // receive and playback still succeed after the recording has failed.
        audio.run(call, 50);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        ::signal(SIGXFSZ, old_handler);
    }
    poll(call.stack->handle, call.now);
    // One event, although another half second of audio followed the failure.
    EXPECT_EQ(call.config.events.count(KELVOR_EVENT_KIND_RECORDING_STOPPED), 1u);
    EXPECT_EQ(reason, "recording: file too large");
    EXPECT_NEAR(static_cast<double>(recorded_ms), 500.0, 40.0) << "the audio taken before the failed checkpoint";
    std::uint32_t recording = 9;
    ASSERT_EQ(kelvor_media_record_state(call.media, &recording, nullptr), 0u);
    EXPECT_EQ(recording, 0u);
    EXPECT_EQ(kelvor_media_record_stop(call.media), static_cast<std::uint32_t>(KELVOR_STATUS_WRONG_STATE));

    // The call goes on, and a new recording of it works.
    const std::string again = folder.at("again.wav");
    ASSERT_EQ(kelvor_media_record_start(call.media, again.data(), again.size()), 0u) << last_error();
    audio.run(call, 25);
    ASSERT_EQ(kelvor_media_record_stop(call.media), 0u) << last_error();
    const auto wav = read_wav(again);
    ASSERT_TRUE(wav.has_value());
    EXPECT_NEAR(static_cast<double>(wav->channel[0].size()), 25.0 * 160, 160.0);
}

}  // namespace
}  // namespace file_recording
}  // namespace kelvor::ffi::test
