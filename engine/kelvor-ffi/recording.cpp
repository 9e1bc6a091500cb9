// A call's recording to file through a media handle: the engine creates the file, the
// call's recorder writes it as the frames go by, and stopping it (or the end of the
// call's media) finishes the WAV header or the Ogg stream and closes the file.
//
// The frames are written on the thread that feeds them, under the call's media lock. So
// that a frame costs no allocation and, most of the time, no system call, the encoded
// bytes gather in a fixed store made once when the recording starts and reach the file
// when the store fills, at each checkpoint and when the recording ends.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "kelvor.h"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/media.hpp"
#include "kelvor-ffi/recording.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor/recording/file_sink.hpp"
#include "kelvor/recording/recorder.hpp"
#include "kelvor/session/media_session.hpp"

static_assert(sizeof(kelvor_recording_options_t) == 32);

namespace kelvor::ffi {
namespace {

using formats::io::IoError;
using formats::io::Sink;

// The bytes held before they go to the file: about two seconds of 16 kHz stereo.
constexpr std::size_t store_bytes = 128 * 1024;
constexpr std::uint32_t nominal_codec_rate = 8000;

// A file sink behind a fixed store. Positions count what is stored as if it were written.
class StoredSink final : public Sink {
public:
    explicit StoredSink(std::unique_ptr<record::FileSink> file) : file_(std::move(file)), store_(store_bytes) {}

    std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() > store_.size() - used_) {
            if (auto drained = drain(); !drained) return drained;
        }
        if (bytes.size() > store_.size()) return file_->write_all(bytes);
        std::memcpy(store_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return {};
    }
    // A checkpoint ends with a flush: what it wrote must be in the file then.
    std::expected<void, IoError> flush() override {
        if (auto drained = drain(); !drained) return drained;
        return file_->flush();
    }
    std::expected<void, IoError> seek(std::uint64_t position) override {
        if (auto drained = drain(); !drained) return drained;
        return file_->seek(position);
    }
    std::expected<void, IoError> rewind() override { return seek(0); }
    std::expected<std::uint64_t, IoError> position() override {
        auto at = file_->position();
        if (!at) return at;
        return *at + used_;
    }

private:
    std::expected<void, IoError> drain() {
        if (used_ == 0) return {};
        auto written = file_->write_all(std::span(store_.data(), used_));
        // Bytes that could not be written are not offered again: the recording fails here.
        used_ = 0;
        return written;
    }

    std::unique_ptr<record::FileSink> file_;
    std::vector<std::uint8_t> store_;
    std::size_t used_ = 0;
};

// The call's recording as the session holds it. A renegotiation may change the codec's
// rate under a running recording; the session hands frames at the new rate, so a frame
// of another length tells the recorder to convert from the rate it implies.
class FileRecording final : public session::Recording {
public:
    FileRecording(record::Recorder recorder, std::size_t frame, std::uint32_t rate)
        : recorder_(std::move(recorder)), frame_(frame), frame_us_(frame == 0 ? 0 : frame * 1'000'000 / rate) {}

    std::expected<void, error::MediaError> offer(int side, std::span<const std::int16_t> samples) override {
        if (!samples.empty() && samples.size() != frame_ && frame_us_ != 0) {
            const auto rate = static_cast<std::uint32_t>(samples.size() * 1'000'000 / frame_us_);
            frame_ = samples.size();
            if (rate != recorder_.source_rate()) {
                if (auto moved = recorder_.set_source_rate(rate); !moved) return moved;
            }
        }
        return recorder_.offer(side == 0 ? record::Side::Sent : record::Side::Received, samples);
    }
    Duration written() const override { return recorder_.duration(); }
    std::expected<Duration, error::MediaError> close() override {
        auto closed = recorder_.close();
        if (!closed) return std::unexpected(closed.error());
        return recorder_.duration();
    }

private:
    record::Recorder recorder_;
    std::size_t frame_;
    std::size_t frame_us_;
};

std::uint32_t next_serial(std::uint64_t media) {
    static std::atomic<std::uint32_t> started{0};
    return static_cast<std::uint32_t>(media) ^ static_cast<std::uint32_t>(media >> 32) ^
           (started.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B9u);
}


Checked<> start_recording(std::uint64_t media, std::string_view path, const record::RecordingOptions& options) {
    return with_session(media, std::nullopt, [&](MediaSession& s, Instant) -> Checked<> {
        // Refused before the file is touched: a second start must not empty the first's file.
        if (s.recorded()) {
            return std::unexpected(media_failed(error::MediaError::of(error::MediaError::Kind::AlreadyRecording)));
        }
        // Created 0600 without following a link; an existing file is taken only when it is
        // a regular file of this user with no other links, so nothing of anyone else's is
        // ever emptied.
        auto file = recording::open_file(path);
        if (!file) return std::unexpected(std::move(file.error()));
        const std::uint32_t rate = s.codec_rate();
        auto recorder = record::Recorder::start(std::move(*file), options, rate, next_serial(media));
        if (!recorder) return std::unexpected(media_failed(recorder.error()));
        auto started =
            s.start_recording_with(std::make_unique<FileRecording>(std::move(*recorder), s.frame_samples(), rate));
        if (!started) return std::unexpected(media_failed(started.error()));
        return {};
    });
}

std::uint64_t whole_millis(Duration d) {
    return d.seconds * 1000 + d.nanos / 1'000'000;
}

}  // namespace

namespace recording {

Checked<record::RecordingOptions> options_of(const kelvor_recording_options_t& o) {
    if (o.format > KELVOR_RECORDING_FORMAT_OGG_OPUS) {
        return invalid("format is " + std::to_string(o.format) + "; it is 0 for WAV or 1 for Ogg Opus");
    }
    if (o.layout > KELVOR_RECORDING_LAYOUT_STEREO) {
        return invalid("layout is " + std::to_string(o.layout) + "; it is 0 for mixed or 1 for stereo");
    }
    record::RecordingOptions options;
    options.format = o.format == KELVOR_RECORDING_FORMAT_WAV ? record::Format::Wav : record::Format::OggOpus;
    options.layout = o.layout == KELVOR_RECORDING_LAYOUT_MIXED ? record::Layout::Mixed : record::Layout::Stereo;
    if (o.sample_rate != 0) options.rate = o.sample_rate;
    if (o.bitrate != 0) options.bitrate = o.bitrate;
    options.checkpoint_interval = Duration::from_millis(o.checkpoint_ms != 0 ? o.checkpoint_ms : 5000);
    return options;
}

Checked<std::unique_ptr<record::RecordingSink>> open_file(std::string_view path) {
    auto file = record::FileSink::open(std::string(path));
    if (!file) return invalid("path is " + quoted(path) + ", which cannot be written: " + file.error().message());
    return std::unique_ptr<record::RecordingSink>(std::make_unique<StoredSink>(std::move(*file)));
}

}  // namespace recording
}  // namespace kelvor::ffi

using namespace kelvor::ffi;
using kelvor::Instant;
using kelvor::MediaSession;

extern "C" {

uint32_t kelvor_media_record_start(uint64_t media, const char* path, size_t path_len) {
    return boundary([&]() -> Checked<> {
        auto named = read_required_text("path", path, path_len);
        if (!named) return std::unexpected(std::move(named.error()));
        return start_recording(media, *named, kelvor::record::RecordingOptions{});
    });
}

uint32_t kelvor_media_record_start_with(uint64_t media, const char* path, size_t path_len,
                                        const kelvor_recording_options_t* options) {
    return boundary([&]() -> Checked<> {
        auto named = read_required_text("path", path, path_len);
        if (!named) return std::unexpected(std::move(named.error()));
        auto record = read_record("kelvor_recording_options", options, sizeof(kelvor_recording_options_t));
        if (!record) return std::unexpected(std::move(record.error()));
        auto read = recording::options_of(*record);
        if (!read) return std::unexpected(std::move(read.error()));
        // A rate or bitrate the format cannot take is refused before any file is touched.
        if (auto fits = read->rate_for(nominal_codec_rate); !fits) return std::unexpected(media_failed(fits.error()));
        return start_recording(media, *named, *read);
    });
}

uint32_t kelvor_media_record_state(uint64_t media, uint32_t* out_recording, uint64_t* out_recorded_ms) {
    return boundary([&]() -> Checked<> {
        std::optional<kelvor::Duration> recorded;
        auto read = with_session(media, std::nullopt, [&](MediaSession& s, Instant) -> Checked<> {
            recorded = s.recorded();
            return {};
        });
        if (!read) return read;
        if (out_recording) *out_recording = recorded ? 1 : 0;
        if (out_recorded_ms) *out_recorded_ms = recorded ? whole_millis(*recorded) : 0;
        return {};
    });
}

uint32_t kelvor_media_record_stop(uint64_t media) {
    return boundary([&]() -> Checked<> {
        return with_session(media, std::nullopt, [&](MediaSession& s, Instant) -> Checked<> {
            auto stopped = s.stop_recording();
            if (!stopped) return std::unexpected(media_failed(stopped.error()));
            return {};
        });
    });
}

}  // extern "C"
