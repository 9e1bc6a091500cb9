#pragma once
// Records one call, or one conference's mix, into a WAV or Ogg Opus file as the
// frames go by. Durations count samples; the recorder never reads a clock.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor-media/error/media_error.hpp"
#include "kelvor-media/fileformat/io.hpp"
#include "kelvor-media/fileformat/ogg.hpp"
#include "kelvor-media/fileformat/wav.hpp"
#include "kelvor-media/opus/opus_codec.hpp"
#include "kelvor-media/resample/resampler.hpp"

namespace kelvor::record {

using error::MediaError;
using RecordingSink = formats::io::Sink;

enum class Format : std::uint8_t { Wav = 0, OggOpus = 1 };
enum class Layout : std::uint8_t { Mixed = 0, Stereo = 1 };
// Side 0 is what this end sent, side 1 what it received.
enum class Side : std::uint8_t { Sent = 0, Received = 1 };

struct RecordingOptions {
    Format format = Format::Wav;
    Layout layout = Layout::Mixed;
    std::optional<std::uint32_t> rate;
    std::optional<std::uint32_t> bitrate;
    Duration checkpoint_interval = Duration{5, 0};

    // The file rate a recording of a call at `codec_rate` would use, or the
    // error starting it would give.
    std::expected<std::uint32_t, MediaError> rate_for(std::uint32_t codec_rate) const;
};

using Converters = std::optional<std::array<resample::Resampler, 2>>;
// None when the rates are equal, else one fresh resampler per side.
std::expected<Converters, MediaError> converters(std::uint32_t source_rate, std::uint32_t file_rate);

// An Ogg Opus stream being written; each packet is held back by one so the last
// can carry the end-of-stream granule that trims the padding.
class OpusFile {
public:
    static std::expected<OpusFile, MediaError> start(RecordingSink& sink, std::uint32_t serial, std::uint32_t rate,
                                                     bool stereo, std::optional<std::uint32_t> bitrate);
    // Queues interleaved samples and encodes every whole frame.
    std::expected<void, MediaError> write(RecordingSink& sink, std::span<const std::int16_t> samples);
    std::expected<void, MediaError> checkpoint(RecordingSink& sink);
    std::expected<void, MediaError> finish(RecordingSink& sink);

    std::uint16_t pre_skip() const { return pre_skip_; }

private:
    OpusFile(opus::Encoder encoder, std::uint32_t serial, std::uint16_t pre_skip, std::uint32_t rate,
             std::uint8_t channels);
    std::expected<void, MediaError> encode(RecordingSink& sink);

    formats::ogg::PageWriter pages_;
    std::vector<std::uint8_t> held_;
    std::uint64_t held_duration_ = 0;
    std::uint16_t pre_skip_;
    std::int64_t granule_ = 0;
    std::int64_t page_granule_ = 0;
    std::uint64_t span_ = 0;
    std::vector<std::int16_t> queue_;
    std::vector<std::uint8_t> packet_;
    opus::Encoder encoder_;
    std::uint64_t input_ = 0;
    std::uint64_t encoded_ = 0;
    std::uint8_t channels_;
    std::uint32_t rate_;
};

class Recorder {
public:
    // On failure the sink is released (the file closed) and whatever was
    // already written stays.
    static std::expected<Recorder, MediaError> start(std::unique_ptr<RecordingSink> sink,
                                                     const RecordingOptions& options, std::uint32_t source_rate,
                                                     std::uint32_t serial);
    Recorder(Recorder&&) noexcept;
    Recorder& operator=(Recorder&&) noexcept;
    // Closes a recording that was not closed, dropping its error.
    ~Recorder();

    // One frame of one side at the source rate; pairs it with the other side.
    std::expected<void, MediaError> offer(Side side, std::span<const std::int16_t> frame);
    std::expected<void, MediaError> write_pair(std::span<const std::int16_t> sent,
                                               std::span<const std::int16_t> received);
    std::expected<void, MediaError> flush_pending();
    // Follows a codec change: writes the held frame, then converts from the new rate.
    std::expected<void, MediaError> set_source_rate(std::uint32_t source_rate);
    std::expected<void, MediaError> close();

    bool open() const { return !std::holds_alternative<std::monostate>(writer_); }
    std::uint64_t samples_written() const { return written_; }
    Duration duration() const;
    std::uint32_t file_rate() const { return file_rate_; }
    std::uint32_t source_rate() const { return source_rate_; }
    bool stereo() const { return stereo_; }
    // Silence of `n` samples for the session to offer as the sent side.
    std::span<const std::int16_t> zeros(std::size_t n);

private:
    Recorder() = default;
    std::expected<void, MediaError> checkpoint();

    std::vector<std::int16_t> held_;
    std::optional<Side> held_side_;
    std::vector<std::int16_t> silence_;
    std::vector<std::int16_t> zeros_;
    std::array<std::vector<std::int16_t>, 2> padded_;
    std::array<std::vector<std::int16_t>, 2> converted_;
    std::vector<std::int16_t> output_;
    Converters converters_;
    std::unique_ptr<RecordingSink> sink_;
    std::variant<std::monostate, formats::wav::Writer, OpusFile> writer_;
    std::uint64_t written_ = 0;
    std::uint64_t since_checkpoint_ = 0;
    std::uint64_t interval_ = 0;
    std::uint32_t file_rate_ = 0;
    std::uint32_t source_rate_ = 0;
    bool stereo_ = false;
};

// A sink error as a recording error: only its kind survives.
MediaError recording_error(const formats::io::IoError& e);

}  // namespace kelvor::record
