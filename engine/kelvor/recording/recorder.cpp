/*
 * Pairs a call's sent and received frames, brings them to the file's rate and writes them, mixed
 * or as two channels, to a WAV or Ogg Opus file. Recorder::offer holds one side until the other
 * arrives; write_pair pads, converts, combines and hands the result to the writer in the variant.
 * An empty variant means the recording is closed, and later frames are then accepted and ignored.
 * OpusFile cuts the samples into 20 ms packets and keeps the newest back until finish.
 */
#include "kelvor/recording/recorder.hpp"

#include <algorithm>
#include <limits>

#include "kelvor-base/saturating.hpp"
#include "kelvor-media/fileformat/ogg_opus.hpp"
#include "kelvor-media/mixer/mix.hpp"

namespace kelvor::record {
namespace {

using formats::io::IoError;

// Counted in the same 48 kHz units as packet_duration, whatever the file rate, so encode ends a
// page after 48000 / 960 = 50 packets, one second of audio.
constexpr std::uint64_t page_span = 48000;
constexpr std::uint64_t packet_duration = 960;  // 20 ms at 48 kHz
constexpr std::size_t max_packet = 1276;

MediaError invalid_input() { return recording_error(IoError{IoError::Kind::InvalidInput, {}}); }
MediaError from_ogg(const formats::ogg::WriteError& e) {
    return recording_error(formats::ogg_opus::Error::from_write(e).io);
}
bool opus_rate(std::uint32_t hz) { return hz == 8000 || hz == 12000 || hz == 16000 || hz == 24000 || hz == 48000; }

}  // namespace

MediaError recording_error(const IoError& e) { return MediaError::recording(std::string(e.kind_text())); }

// WAV takes any rate from 8000 to 48000 and ignores the bitrate. Opus refuses an explicit rate
// outside its five, but a codec rate outside them falls back: a codec at 44100 gives a 48000 file,
// while one at 16000 stays at 16000.
std::expected<std::uint32_t, MediaError> RecordingOptions::rate_for(std::uint32_t codec_rate) const {
    if (format == Format::Wav) {
        const std::uint32_t r = rate.value_or(codec_rate);
        if (r < 8000 || r > 48000) return std::unexpected(MediaError::recording_rate(r));
        return r;
    }
    if (bitrate && (*bitrate < 6000 || *bitrate > 510000))
        return std::unexpected(MediaError::recording_bitrate(*bitrate));
    if (rate) {
        if (!opus_rate(*rate)) return std::unexpected(MediaError::recording_rate(*rate));
        return *rate;
    }
    return opus_rate(codec_rate) ? codec_rate : 48000;
}

std::expected<Converters, MediaError> converters(std::uint32_t source_rate, std::uint32_t file_rate) {
    if (source_rate == file_rate) return Converters{};
    auto a = resample::Resampler::create(source_rate, file_rate);
    auto b = resample::Resampler::create(source_rate, file_rate);
    if (!a || !b) return std::unexpected(MediaError::recording_rate(file_rate));
    return Converters{std::array<resample::Resampler, 2>{std::move(*a), std::move(*b)}};
}

// --- Ogg Opus ---------------------------------------------------------------

OpusFile::OpusFile(opus::Encoder encoder, std::uint32_t serial, std::uint16_t pre_skip, std::uint32_t rate,
                   std::uint8_t channels)
    : pages_(serial), pre_skip_(pre_skip), packet_(max_packet), encoder_(std::move(encoder)), channels_(channels),
      rate_(rate) {
    queue_.reserve(2 * channels * (rate / 50));
}

std::expected<OpusFile, MediaError> OpusFile::start(RecordingSink& sink, std::uint32_t serial, std::uint32_t rate,
                                                    bool stereo, std::optional<std::uint32_t> bitrate) {
    auto r = opus::rate_from_hertz(rate);
    if (!r) return std::unexpected(MediaError::recording_rate(rate));
    auto enc = stereo ? opus::Encoder::stereo(*r, opus::Duration::Us20000)
                      : opus::Encoder::create(*r, opus::Duration::Us20000);
    if (!enc) return std::unexpected(MediaError::codec(enc.error().message()));
    if (bitrate)
        if (auto b = enc->set_bitrate(*bitrate); !b) return std::unexpected(MediaError::codec(b.error().message()));
    // The pre-skip goes into the header here and is added to the end granule in finish; the two
    // must agree, or a player trims the wrong amount.
    auto pre_skip = enc->pre_skip();
    if (!pre_skip) return std::unexpected(MediaError::codec(pre_skip.error().message()));
    const std::uint8_t channels = stereo ? 2 : 1;
    OpusFile f(std::move(*enc), serial, *pre_skip, rate, channels);
    const auto head = formats::ogg_opus::OpusHead{channels, *pre_skip, rate}.to_bytes();
    if (auto w = f.pages_.append_packet(sink, head, 0); !w) return std::unexpected(from_ogg(w.error()));
    if (auto w = f.pages_.write_page(sink, false); !w) return std::unexpected(from_ogg(w.error()));
    const auto tags = formats::ogg_opus::OpusTags{}.to_bytes();
    if (auto w = f.pages_.append_packet(sink, tags, 0); !w) return std::unexpected(from_ogg(w.error()));
    if (auto w = f.pages_.write_page(sink, false); !w) return std::unexpected(from_ogg(w.error()));
    return f;
}

std::expected<void, MediaError> OpusFile::write(RecordingSink& sink, std::span<const std::int16_t> samples) {
    queue_.insert(queue_.end(), samples.begin(), samples.end());
    // Counted per channel, so 640 interleaved stereo samples add 320.
    input_ = saturating_add(input_, samples.size() / channels_);
    const std::size_t frame = std::size_t{channels_} * (rate_ / 50);
    while (queue_.size() >= frame)
        if (auto e = encode(sink); !e) return e;
    return {};
}

// Encodes the first queued frame, passes the packet held so far to the page writer and holds the
// new one instead, so the first call writes no audio. The queue must hold a whole frame, which
// write checks and finish ensures by padding.
std::expected<void, MediaError> OpusFile::encode(RecordingSink& sink) {
    const std::size_t frame = std::size_t{channels_} * (rate_ / 50);
    auto n = encoder_.encode(std::span(queue_.data(), frame), packet_);
    if (!n) return std::unexpected(MediaError::codec(n.error().message()));
    if (*n == 0 || *n > packet_.size()) return std::unexpected(invalid_input());
    if (held_duration_ != 0) {
        const std::int64_t before = granule_;
        const std::uint32_t sequence = pages_.sequence();
        granule_ += static_cast<std::int64_t>(held_duration_);
        if (auto w = pages_.append_packet(sink, held_, granule_); !w) return std::unexpected(from_ogg(w.error()));
        // A changed sequence number means that append_packet closed the full page before taking
        // this packet. That page ended at the granule before it, and the open page holds just this
        // packet.
        if (pages_.sequence() != sequence) {
            page_granule_ = before;
            span_ = held_duration_;
        } else {
            span_ += held_duration_;
        }
        if (span_ >= page_span) {
            if (pages_.lacing_count() > 0) {
                if (auto w = pages_.write_page(sink, false); !w) return std::unexpected(from_ogg(w.error()));
                page_granule_ = granule_;
            }
            span_ = 0;
        }
    }
    held_.assign(packet_.begin(), packet_.begin() + static_cast<std::ptrdiff_t>(*n));
    held_duration_ = packet_duration;
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(frame));
    encoded_ = saturating_add(encoded_, rate_ / 50);
    return {};
}

// Writes the open page before it is full. The held packet stays behind, since it may turn out to
// be the last and need the end granule.
std::expected<void, MediaError> OpusFile::checkpoint(RecordingSink& sink) {
    if (pages_.lacing_count() > 0) {
        if (auto w = pages_.write_page(sink, false); !w) return std::unexpected(from_ogg(w.error()));
        page_granule_ = granule_;
        span_ = 0;
    }
    if (auto f = sink.flush(); !f) return std::unexpected(recording_error(f.error()));
    return {};
}

std::expected<void, MediaError> OpusFile::finish(RecordingSink& sink) {
    auto lookahead = encoder_.lookahead();
    if (!lookahead) return std::unexpected(MediaError::codec(lookahead.error().message()));
    const std::size_t frame = std::size_t{channels_} * (rate_ / 50);
    // The encoder's output lags by the lookahead, so silence is fed until the last real sample has
    // come out. At 16000 Hz mono with 1000 samples and a lookahead of, say, 104, write has encoded
    // 960; the target is 1104, so one padded frame brings encoded_ to 1280.
    while (encoded_ < saturating_add(input_, *lookahead)) {
        queue_.resize(std::max(queue_.size(), frame), 0);
        if (auto e = encode(sink); !e) return e;
    }
    if (held_duration_ == 0) {
        if (auto w = pages_.write_page(sink, true); !w) return std::unexpected(from_ogg(w.error()));
    } else {
        // The end granule covers just the real samples, so a player drops the padding: 1000
        // samples at 16000 Hz end at pre_skip_ + 3000, while their four packets run to 3840. The
        // 128-bit product cannot overflow before the division.
        const auto end = static_cast<std::int64_t>(pre_skip_ + static_cast<std::uint64_t>(
            static_cast<unsigned __int128>(input_) * 48000 / rate_));
        // A packet takes size / 255 + 1 lacing values. If they do not fit, append_packet first
        // closes the open page at granule_, and the last page may not end before that; otherwise
        // the bound is the end of the page written before.
        const bool fits = pages_.lacing_count() + held_.size() / 255 + 1 <= formats::ogg::PageWriter::max_lacing;
        const std::int64_t lowest = fits ? page_granule_ : granule_;
        const std::int64_t highest = granule_ + static_cast<std::int64_t>(held_duration_);
        if (end < lowest || end > highest) return std::unexpected(invalid_input());
        if (auto w = pages_.append_packet(sink, held_, end); !w) return std::unexpected(from_ogg(w.error()));
        held_duration_ = 0;
        if (auto w = pages_.write_page(sink, true); !w) return std::unexpected(from_ogg(w.error()));
    }
    if (auto f = sink.flush(); !f) return std::unexpected(recording_error(f.error()));
    return {};
}

// --- Recorder ---------------------------------------------------------------

std::expected<Recorder, MediaError> Recorder::start(std::unique_ptr<RecordingSink> sink,
                                                    const RecordingOptions& options, std::uint32_t source_rate,
                                                    std::uint32_t serial) {
    auto rate = options.rate_for(source_rate);
    if (!rate) return std::unexpected(rate.error());
    Recorder r;
    r.sink_ = std::move(sink);
    r.stereo_ = options.layout == Layout::Stereo;
    r.file_rate_ = *rate;
    r.source_rate_ = source_rate;
    if (options.format == Format::Wav) {
        // The WAV writer goes on using this sink without being given it again. The sink sits
        // behind a pointer, so moving the Recorder does not change its address.
        auto w = formats::wav::Writer::start(*r.sink_, *rate, r.stereo_);
        if (!w) return std::unexpected(recording_error(w.error()));
        r.writer_.emplace<formats::wav::Writer>(std::move(*w));
    } else {
        auto f = OpusFile::start(*r.sink_, serial, *rate, r.stereo_, options.bitrate);
        if (!f) return std::unexpected(f.error());
        r.writer_.emplace<OpusFile>(std::move(*f));
    }
    auto c = converters(source_rate, *rate);
    if (!c) {
        // Keeps the destructor's close from finishing a file whose start failed.
        r.writer_.emplace<std::monostate>();
        return std::unexpected(c.error());
    }
    r.converters_ = std::move(*c);
    // The cap keeps ms * rate within 64 bits, as no file rate exceeds 48000. Five seconds at 16000
    // Hz become 5000 * 16000 / 1000 = 80000 samples; under one millisecond becomes 0, and
    // write_pair then checkpoints after each pair written.
    const std::uint64_t ms = std::min<std::uint64_t>(whole_nanos(options.checkpoint_interval) / 1'000'000,
                                                      std::numeric_limits<std::uint64_t>::max() / 48000);
    r.interval_ = ms * *rate / 1000;
    return r;
}

Recorder::Recorder(Recorder&& o) noexcept
    : held_(std::move(o.held_)), held_side_(o.held_side_), silence_(std::move(o.silence_)), zeros_(std::move(o.zeros_)),
      padded_(std::move(o.padded_)), converted_(std::move(o.converted_)), output_(std::move(o.output_)),
      converters_(std::move(o.converters_)), sink_(std::move(o.sink_)), writer_(std::move(o.writer_)),
      written_(o.written_), since_checkpoint_(o.since_checkpoint_), interval_(o.interval_), file_rate_(o.file_rate_),
      source_rate_(o.source_rate_), stereo_(o.stereo_) {
    // A moved-from variant still holds its old alternative, so without this the source's
    // destructor would try to finish the file with no sink left.
    o.writer_.emplace<std::monostate>();
    o.held_side_.reset();
}

Recorder& Recorder::operator=(Recorder&& o) noexcept {
    if (this != &o) {
        (void)close();
        std::destroy_at(this);
        std::construct_at(this, std::move(o));
    }
    return *this;
}

Recorder::~Recorder() { (void)close(); }

// 12345 samples at 8000 Hz give 1 s and 4345 * 1000000000 / 8000 = 543125000 ns.
Duration Recorder::duration() const {
    if (file_rate_ == 0) return Duration{};
    return Duration{written_ / file_rate_,
                    static_cast<std::uint32_t>((written_ % file_rate_) * 1'000'000'000 / file_rate_)};
}

// A later call for more samples may move the buffer, so use the span before calling again.
std::span<const std::int16_t> Recorder::zeros(std::size_t n) {
    if (zeros_.size() < n) zeros_.resize(n, 0);
    return std::span(zeros_.data(), n);
}

// Two frames of one side in a row mean the other side had nothing, so the held one is written
// against silence. Sent A, Sent B, Received C become A with silence, then B with C.
std::expected<void, MediaError> Recorder::offer(Side side, std::span<const std::int16_t> frame) {
    if (!open()) return {};
    if (!held_side_) {
        held_.assign(frame.begin(), frame.end());
        held_side_ = side;
        return {};
    }
    if (*held_side_ != side) {
        // This clears the marker but not the samples, which write_pair still reads. Clearing it
        // first keeps a failed frame from being written again.
        held_side_.reset();
        return side == Side::Received ? write_pair(held_, frame) : write_pair(frame, held_);
    }
    auto r = *held_side_ == Side::Sent ? write_pair(held_, {}) : write_pair({}, held_);
    if (!r) {
        held_side_.reset();
        return r;
    }
    held_.assign(frame.begin(), frame.end());
    return {};
}

std::expected<void, MediaError> Recorder::flush_pending() {
    if (!held_side_) return {};
    const Side side = *held_side_;
    held_side_.reset();
    return side == Side::Sent ? write_pair(held_, {}) : write_pair({}, held_);
}

std::expected<void, MediaError> Recorder::write_pair(std::span<const std::int16_t> sent,
                                                     std::span<const std::int16_t> received) {
    if (!open()) return {};
    std::size_t n = std::max(sent.size(), received.size());
    if (n == 0) return {};
    // A side shorter than the other is padded with silence, so that neither the
    // longer side's samples nor the recorded duration are lost.
    const std::span<const std::int16_t> in[2] = {sent, received};
    std::span<const std::int16_t> side[2];
    for (int s = 0; s < 2; ++s) {
        if (in[s].size() == n) {
            side[s] = in[s];
        } else {
            padded_[s].assign(in[s].begin(), in[s].end());
            padded_[s].resize(n, 0);
            side[s] = padded_[s];
        }
    }
    if (converters_) {
        std::size_t outs[2];
        for (int s = 0; s < 2; ++s) {
            auto& rs = (*converters_)[static_cast<std::size_t>(s)];
            const std::size_t room = static_cast<std::size_t>(
                static_cast<unsigned __int128>(n) * rs.to() / rs.from() + 1);
            if (converted_[s].size() < room) converted_[s].resize(room);
            auto got = rs.process(side[s], converted_[s]);
            if (!got) return {};
            outs[s] = *got;
        }
        // The two counts may differ, and the code below reads both sides at the same index, so the
        // shorter sets the length.
        n = std::min(outs[0], outs[1]);
        side[0] = std::span(converted_[0].data(), n);
        side[1] = std::span(converted_[1].data(), n);
    }
    if (stereo_) {
        output_.resize(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            output_[2 * i] = side[0][i];
            output_[2 * i + 1] = side[1][i];
        }
    } else {
        output_.resize(n);
        const std::span<const std::int16_t> both[2] = {side[0], side[1]};
        const std::uint32_t halves[2] = {16384, 16384};
        nway::mix::sum_scaled_into(output_, both, halves);
    }
    if (auto* wav = std::get_if<formats::wav::Writer>(&writer_)) {
        if (auto w = wav->write(output_); !w) return std::unexpected(recording_error(w.error()));
    } else if (auto* ogg = std::get_if<OpusFile>(&writer_)) {
        if (auto w = ogg->write(*sink_, output_); !w) return w;
    }
    // Counts samples per channel once the writer has accepted them, so duration does not depend on
    // the layout.
    written_ = saturating_add(written_, n);
    since_checkpoint_ = saturating_add(since_checkpoint_, n);
    if (since_checkpoint_ >= interval_) {
        since_checkpoint_ = 0;
        return checkpoint();
    }
    return {};
}

// Brings the file up to date, so that one cut off later can still be read up to about here.
std::expected<void, MediaError> Recorder::checkpoint() {
    if (auto* wav = std::get_if<formats::wav::Writer>(&writer_)) {
        if (auto w = wav->update_header(); !w) return std::unexpected(recording_error(w.error()));
    } else if (auto* ogg = std::get_if<OpusFile>(&writer_)) {
        return ogg->checkpoint(*sink_);
    }
    return {};
}

std::expected<void, MediaError> Recorder::set_source_rate(std::uint32_t source_rate) {
    // The held frame is at the old rate and must pass through the old converters. If new ones
    // cannot be made, that error is returned and the old rate stays; otherwise an error from the
    // held frame is returned after the switch.
    auto pending = flush_pending();
    auto c = converters(source_rate, file_rate_);
    if (!c) return std::unexpected(c.error());
    converters_ = std::move(*c);
    source_rate_ = source_rate;
    return pending;
}

std::expected<void, MediaError> Recorder::close() {
    if (!open()) return {};
    // The held frame goes first, since write_pair does nothing once the writer is gone.
    auto pending = flush_pending();
    auto writer = std::move(writer_);
    // From here a second close, such as the destructor's, does nothing.
    writer_.emplace<std::monostate>();
    std::expected<void, MediaError> result;
    if (auto* wav = std::get_if<formats::wav::Writer>(&writer)) {
        if (auto w = wav->update_header(); !w) result = std::unexpected(recording_error(w.error()));
    } else if (auto* ogg = std::get_if<OpusFile>(&writer)) {
        result = ogg->finish(*sink_);
    }
    sink_.reset();
    // The file is finished and released even if the held frame failed, and that earlier error is
    // the one returned.
    if (!pending) return pending;
    return result;
}

}  // namespace kelvor::record
