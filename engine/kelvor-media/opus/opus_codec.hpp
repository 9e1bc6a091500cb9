#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct OpusEncoder;
struct OpusDecoder;

namespace kelvor::opus {

// The Opus layer's refusal; message() is the sentence shown for it.
struct CodecError {
    enum class Kind : std::uint8_t {
        UnsupportedRate,     // value: hertz
        UnsupportedFrame,    // value: micros
        UnsupportedBitrate,  // value: bits per second
        UnsupportedLoss,     // value: percent
        FrameLength,         // expected, supplied
        BufferTooSmall,      // supplied
        InvalidPacket,
        Rejected,
        OutOfMemory,
        Internal,
    };
    Kind kind;
    std::uint32_t value = 0;
    std::size_t expected = 0;
    std::size_t supplied = 0;

    static CodecError unsupported_rate(std::uint32_t hertz) { return {Kind::UnsupportedRate, hertz}; }
    static CodecError unsupported_frame(std::uint32_t micros) { return {Kind::UnsupportedFrame, micros}; }
    static CodecError unsupported_bitrate(std::uint32_t bps) { return {Kind::UnsupportedBitrate, bps}; }
    static CodecError unsupported_loss(std::uint32_t percent) { return {Kind::UnsupportedLoss, percent}; }
    static CodecError frame_length(std::size_t expected, std::size_t supplied) {
        return {Kind::FrameLength, 0, expected, supplied};
    }
    static CodecError buffer_too_small(std::size_t supplied) { return {Kind::BufferTooSmall, 0, 0, supplied}; }
    static CodecError invalid_packet() { return {Kind::InvalidPacket}; }
    static CodecError rejected() { return {Kind::Rejected}; }
    static CodecError out_of_memory() { return {Kind::OutOfMemory}; }
    static CodecError internal() { return {Kind::Internal}; }

    // A negative libopus result; `supplied` is the length of the caller's
    // buffer in the failing call (0 when it had none).
    static CodecError from_libopus(int code, std::size_t supplied);

    std::string message() const;

    friend bool operator==(const CodecError&, const CodecError&) = default;
};

// The five rates Opus runs at.
enum class Rate : std::uint8_t { Hz8000 = 0, Hz12000 = 1, Hz16000 = 2, Hz24000 = 3, Hz48000 = 4 };
// The six frame durations Opus cuts.
enum class Duration : std::uint8_t { Us2500 = 0, Us5000 = 1, Us10000 = 2, Us20000 = 3, Us40000 = 4, Us60000 = 5 };

std::uint32_t hertz(Rate rate);
std::uint32_t micros(Duration duration);
std::expected<Rate, CodecError> rate_from_hertz(std::uint32_t hertz);
std::expected<Duration, CodecError> duration_from_micros(std::uint32_t micros);
// Samples of one frame per channel.
std::size_t frame_samples(Rate rate, Duration duration);

// A call's frame duration: 5, 10, 20, 40 or 60 ms (a call never uses 2.5 ms).
std::expected<Duration, CodecError> call_duration(std::uint32_t millis);
// The loss estimate a call's encoder starts with.
inline constexpr std::uint32_t call_expected_loss = 5;

struct EncoderRelease {
    void operator()(OpusEncoder* state) const;
};
struct DecoderRelease {
    void operator()(OpusDecoder* state) const;
};

class Encoder {
public:
    // Mono or stereo, OPUS_APPLICATION_VOIP.
    static std::expected<Encoder, CodecError> create(Rate rate, Duration duration);
    static std::expected<Encoder, CodecError> stereo(Rate rate, Duration duration);

    // Encodes exactly one frame (frame samples × channels values,
    // interleaved); returns the packet length.
    std::expected<std::size_t, CodecError> encode(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out);

    std::expected<void, CodecError> set_bitrate(std::uint32_t bits_per_second);
    std::expected<void, CodecError> set_inband_fec(bool on);
    std::expected<void, CodecError> set_expected_loss(std::uint32_t percent);

    std::size_t frame_samples() const { return opus::frame_samples(rate_, duration_); }
    // Samples at the encoder's rate.
    std::expected<std::uint32_t, CodecError> lookahead() const;
    // The lookahead in 48 kHz samples, for an Ogg Opus header.
    std::expected<std::uint16_t, CodecError> pre_skip() const;

    std::uint8_t channels() const { return channels_; }
    Rate rate() const { return rate_; }
    Duration duration() const { return duration_; }

private:
    Encoder(OpusEncoder* state, std::uint8_t channels, Rate rate, Duration duration)
        : state_(state), channels_(channels), rate_(rate), duration_(duration) {}
    static std::expected<Encoder, CodecError> make(Rate rate, Duration duration, std::uint8_t channels);
    std::expected<void, CodecError> control(int request, std::int32_t value);

    std::unique_ptr<OpusEncoder, EncoderRelease> state_;
    std::uint8_t channels_;
    Rate rate_;
    Duration duration_;
};

// Always mono.
class Decoder {
public:
    static constexpr std::uint8_t channels = 1;

    static std::expected<Decoder, CodecError> create(Rate rate, Duration duration);

    // Decodes one packet into `out` (at least one frame long); a packet may
    // carry more than one frame, up to the room in `out`. Returns samples.
    std::expected<std::size_t, CodecError> decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> out);
    // libopus's loss concealment for exactly one frame.
    std::expected<std::size_t, CodecError> conceal(std::span<std::int16_t> out);
    // Rebuilds the lost frame from the in-band FEC of the packet after it;
    // `out` is exactly one frame.
    std::expected<std::size_t, CodecError> recover(std::span<const std::uint8_t> next_packet,
                                                   std::span<std::int16_t> out);

    std::size_t frame_samples() const { return opus::frame_samples(rate_, duration_); }
    Rate rate() const { return rate_; }
    Duration duration() const { return duration_; }

private:
    Decoder(OpusDecoder* state, Rate rate, Duration duration) : state_(state), rate_(rate), duration_(duration) {}

    std::unique_ptr<OpusDecoder, DecoderRelease> state_;
    Rate rate_;
    Duration duration_;
};

// The bytes of the packet's first Opus frame (RFC 6716 section 3.2), none
// when the packet is malformed or that frame is empty. Never reads outside
// the packet.
std::optional<std::span<const std::uint8_t>> first_frame(std::span<const std::uint8_t> packet);

// Whether the packet's first frame carries in-band FEC (SILK LBRR data) for
// the frame before it. Never fails.
bool carries_fec(std::span<const std::uint8_t> packet);

}  // namespace kelvor::opus
