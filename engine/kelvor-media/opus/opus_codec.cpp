#include "kelvor-media/opus/opus_codec.hpp"

#include <opus.h>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

namespace kelvor::opus {
namespace {

constexpr std::array<std::uint16_t, 5> rate_hertz{8000, 12000, 16000, 24000, 48000};
constexpr std::array<std::uint16_t, 6> duration_micros{2500, 5000, 10000, 20000, 40000, 60000};

// Indexed by libopus code + 8, for the codes -8 to 0.
constexpr std::array<CodecError::Kind, 9> libopus_kinds{
    CodecError::Kind::Internal,        // -8
    CodecError::Kind::OutOfMemory,     // -7 OPUS_ALLOC_FAIL
    CodecError::Kind::Internal,        // -6 OPUS_INVALID_STATE
    CodecError::Kind::Internal,        // -5 OPUS_UNIMPLEMENTED
    CodecError::Kind::InvalidPacket,   // -4 OPUS_INVALID_PACKET
    CodecError::Kind::Internal,        // -3 OPUS_INTERNAL_ERROR
    CodecError::Kind::BufferTooSmall,  // -2 OPUS_BUFFER_TOO_SMALL
    CodecError::Kind::Rejected,        // -1 OPUS_BAD_ARG
    CodecError::Kind::Internal,        //  0
};

int int_length(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

}  // namespace

CodecError CodecError::from_libopus(int code, std::size_t supplied) {
    const Kind kind = code < -8 || code > 0 ? Kind::Internal : libopus_kinds[static_cast<std::size_t>(code + 8)];
    CodecError error{kind};
    if (kind == Kind::BufferTooSmall) error.supplied = supplied;
    return error;
}

std::string CodecError::message() const {
    switch (kind) {
        case Kind::UnsupportedRate:
            return std::to_string(value) + " Hz is not one of the five rates Opus runs at";
        case Kind::UnsupportedFrame:
            return std::to_string(value) + " us is not a frame duration Opus cuts";
        case Kind::UnsupportedBitrate:
            return std::to_string(value) + " bit/s is outside 6000 to 510000";
        case Kind::UnsupportedLoss:
            return "a loss estimate of " + std::to_string(value) + " is not a percentage";
        case Kind::FrameLength:
            return "a frame of " + std::to_string(supplied) + " samples, " + std::to_string(expected) + " expected";
        case Kind::BufferTooSmall:
            return "a buffer of " + std::to_string(supplied) + ", which is too short";
        case Kind::InvalidPacket:
            return "not a decodable Opus packet";
        case Kind::Rejected:
            return "libopus refused an argument";
        case Kind::OutOfMemory:
            return "libopus could not allocate";
        case Kind::Internal:
            return "libopus failed internally";
    }
    return {};
}

std::uint32_t hertz(Rate rate) { return rate_hertz[static_cast<std::size_t>(rate)]; }
std::uint32_t micros(Duration duration) { return duration_micros[static_cast<std::size_t>(duration)]; }

std::expected<Rate, CodecError> rate_from_hertz(std::uint32_t hz) {
    for (std::size_t i = 0; i < rate_hertz.size(); ++i)
        if (rate_hertz[i] == hz) return static_cast<Rate>(i);
    return std::unexpected(CodecError::unsupported_rate(hz));
}

std::expected<Duration, CodecError> duration_from_micros(std::uint32_t us) {
    for (std::size_t i = 0; i < duration_micros.size(); ++i)
        if (duration_micros[i] == us) return static_cast<Duration>(i);
    return std::unexpected(CodecError::unsupported_frame(us));
}

std::size_t frame_samples(Rate rate, Duration duration) {
    return std::size_t{micros(duration)} * hertz(rate) / 1'000'000;
}

std::expected<Duration, CodecError> call_duration(std::uint32_t millis) {
    const std::uint64_t us = std::uint64_t{millis} * 1000;
    const auto reported = static_cast<std::uint32_t>(std::min<std::uint64_t>(us, UINT32_MAX));
    if (millis == 5 || millis == 10 || millis == 20 || millis == 40 || millis == 60)
        return duration_from_micros(reported);
    return std::unexpected(CodecError::unsupported_frame(reported));
}

void EncoderRelease::operator()(OpusEncoder* state) const { opus_encoder_destroy(state); }
void DecoderRelease::operator()(OpusDecoder* state) const { opus_decoder_destroy(state); }

std::expected<Encoder, CodecError> Encoder::make(Rate rate, Duration duration, std::uint8_t channels) {
    int code = OPUS_OK;
    OpusEncoder* state =
        opus_encoder_create(static_cast<opus_int32>(hertz(rate)), channels, OPUS_APPLICATION_VOIP, &code);
    if (state == nullptr || code != OPUS_OK) {
        if (state != nullptr) opus_encoder_destroy(state);
        return std::unexpected(CodecError::from_libopus(code, 0));
    }
    return Encoder(state, channels, rate, duration);
}

std::expected<Encoder, CodecError> Encoder::create(Rate rate, Duration duration) { return make(rate, duration, 1); }
std::expected<Encoder, CodecError> Encoder::stereo(Rate rate, Duration duration) { return make(rate, duration, 2); }

std::expected<std::size_t, CodecError> Encoder::encode(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out) {
    const std::size_t expected = frame_samples() * channels_;
    if (pcm.size() != expected) return std::unexpected(CodecError::frame_length(expected, pcm.size()));
    if (out.empty()) return std::unexpected(CodecError::buffer_too_small(0));
    const opus_int32 written = opus_encode(state_.get(), pcm.data(), static_cast<int>(frame_samples()), out.data(),
                                           static_cast<opus_int32>(int_length(out.size())));
    if (written < 0) return std::unexpected(CodecError::from_libopus(written, out.size()));
    return static_cast<std::size_t>(written);
}

std::expected<void, CodecError> Encoder::control(int request, std::int32_t value) {
    const int code = opus_encoder_ctl(state_.get(), request, static_cast<opus_int32>(value));
    if (code < 0) return std::unexpected(CodecError::from_libopus(code, 0));
    return {};
}

std::expected<void, CodecError> Encoder::set_bitrate(std::uint32_t bits_per_second) {
    if (bits_per_second < 6000 || bits_per_second > 510000)
        return std::unexpected(CodecError::unsupported_bitrate(bits_per_second));
    return control(OPUS_SET_BITRATE_REQUEST, static_cast<std::int32_t>(bits_per_second));
}

std::expected<void, CodecError> Encoder::set_inband_fec(bool on) {
    return control(OPUS_SET_INBAND_FEC_REQUEST, on ? 1 : 0);
}

std::expected<void, CodecError> Encoder::set_expected_loss(std::uint32_t percent) {
    if (percent > 100) return std::unexpected(CodecError::unsupported_loss(percent));
    return control(OPUS_SET_PACKET_LOSS_PERC_REQUEST, static_cast<std::int32_t>(percent));
}

std::expected<std::uint32_t, CodecError> Encoder::lookahead() const {
    opus_int32 samples = -1;
    const int code = opus_encoder_ctl(state_.get(), OPUS_GET_LOOKAHEAD(&samples));
    if (code < 0) return std::unexpected(CodecError::from_libopus(code, 0));
    if (samples < 0) return std::unexpected(CodecError::internal());
    return static_cast<std::uint32_t>(samples);
}

std::expected<std::uint16_t, CodecError> Encoder::pre_skip() const {
    const auto samples = lookahead();
    if (!samples) return std::unexpected(samples.error());
    const std::uint64_t rate = hertz(rate_);
    const std::uint64_t skip = (std::uint64_t{*samples} * 48000 + rate - 1) / rate;
    if (skip >= 65536) return std::unexpected(CodecError::internal());
    return static_cast<std::uint16_t>(skip);
}

std::expected<Decoder, CodecError> Decoder::create(Rate rate, Duration duration) {
    int code = OPUS_OK;
    OpusDecoder* state = opus_decoder_create(static_cast<opus_int32>(hertz(rate)), channels, &code);
    if (state == nullptr || code != OPUS_OK) {
        if (state != nullptr) opus_decoder_destroy(state);
        return std::unexpected(CodecError::from_libopus(code, 0));
    }
    return Decoder(state, rate, duration);
}

std::expected<std::size_t, CodecError> Decoder::decode(std::span<const std::uint8_t> packet,
                                                       std::span<std::int16_t> out) {
    if (packet.empty() || packet.size() > INT_MAX) return std::unexpected(CodecError::invalid_packet());
    if (out.size() < frame_samples()) return std::unexpected(CodecError::buffer_too_small(out.size()));
    const int samples = opus_decode(state_.get(), packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                                    int_length(out.size() / channels), 0);
    if (samples < 0) return std::unexpected(CodecError::from_libopus(samples, out.size()));
    return static_cast<std::size_t>(samples);
}

std::expected<std::size_t, CodecError> Decoder::conceal(std::span<std::int16_t> out) {
    if (out.size() != frame_samples())
        return std::unexpected(CodecError::frame_length(frame_samples(), out.size()));
    const int samples = opus_decode(state_.get(), nullptr, 0, out.data(), static_cast<int>(frame_samples()), 0);
    if (samples < 0) return std::unexpected(CodecError::from_libopus(samples, out.size()));
    return static_cast<std::size_t>(samples);
}

std::expected<std::size_t, CodecError> Decoder::recover(std::span<const std::uint8_t> next_packet,
                                                        std::span<std::int16_t> out) {
    if (next_packet.empty() || next_packet.size() > INT_MAX) return std::unexpected(CodecError::invalid_packet());
    if (out.size() != frame_samples())
        return std::unexpected(CodecError::frame_length(frame_samples(), out.size()));
    const int samples = opus_decode(state_.get(), next_packet.data(), static_cast<opus_int32>(next_packet.size()),
                                    out.data(), static_cast<int>(frame_samples()), 1);
    if (samples < 0) return std::unexpected(CodecError::from_libopus(samples, out.size()));
    return static_cast<std::size_t>(samples);
}

namespace {

// A frame length field: one byte, or two when the first is 252 or more.
struct Length {
    std::size_t value;
    std::size_t bytes;
};
std::optional<Length> read_length(std::span<const std::uint8_t> data) {
    if (data.empty()) return std::nullopt;
    if (data[0] < 252) return Length{data[0], 1};
    if (data.size() < 2) return std::nullopt;
    return Length{std::size_t{data[0]} + 4 * std::size_t{data[1]}, 2};
}

// The start of RFC 6716's range decoder, enough to read equiprobable bits.
// Bytes past the end of the frame read as zero.
class RangeDecoder {
public:
    explicit RangeDecoder(std::span<const std::uint8_t> frame) : frame_(frame) {
        rem_ = next();
        rng_ = 128;
        val_ = 127 - (rem_ >> 1);
        normalize();
    }

    bool bit() {
        const std::uint32_t s = rng_ >> 1;
        const bool one = val_ < s;
        if (!one) val_ -= s;
        rng_ = one ? s : rng_ - s;
        normalize();
        return one;
    }

private:
    std::uint32_t next() { return offset_ < frame_.size() ? frame_[offset_++] : 0; }
    void normalize() {
        while (rng_ <= (1u << 23)) {
            rng_ <<= 8;
            std::uint32_t sym = rem_;
            rem_ = next();
            sym = (sym << 8 | rem_) >> 1;
            val_ = ((val_ << 8) + (255 & ~sym)) & 0x7fffffffu;
        }
    }

    std::span<const std::uint8_t> frame_;
    std::size_t offset_ = 0;
    std::uint32_t rng_ = 0;
    std::uint32_t val_ = 0;
    std::uint32_t rem_ = 0;
};

}  // namespace

std::optional<std::span<const std::uint8_t>> first_frame(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    const std::uint8_t toc = packet[0];
    std::span<const std::uint8_t> rest = packet.subspan(1);
    std::span<const std::uint8_t> frame;
    switch (toc & 3) {
        case 0:
            frame = rest;
            break;
        case 1:
            frame = rest.first(rest.size() / 2);
            break;
        case 2: {
            const auto length = read_length(rest);
            if (!length || rest.size() - length->bytes < length->value) return std::nullopt;
            frame = rest.subspan(length->bytes, length->value);
            break;
        }
        default: {
            if (rest.empty()) return std::nullopt;
            const std::uint8_t count_byte = rest[0];
            rest = rest.subspan(1);
            const std::size_t count = count_byte & 0x3f;
            if (count == 0) return std::nullopt;
            if (count_byte & 0x40) {
                // Padding lengths follow the count byte; the padding itself
                // sits at the end of the packet.
                std::size_t padding = 0;
                std::uint8_t byte;
                do {
                    if (rest.empty()) return std::nullopt;
                    byte = rest[0];
                    rest = rest.subspan(1);
                    padding += byte == 255 ? 254 : byte;
                    if (padding > rest.size()) return std::nullopt;
                } while (byte == 255);
                rest = rest.first(rest.size() - padding);
            }
            if (!(count_byte & 0x80)) {
                frame = rest.first(rest.size() / count);
            } else if (count == 1) {
                frame = rest;
            } else {
                const auto first = read_length(rest);
                if (!first) return std::nullopt;
                rest = rest.subspan(first->bytes);
                for (std::size_t i = 2; i < count; ++i) {
                    const auto skipped = read_length(rest);
                    if (!skipped) return std::nullopt;
                    rest = rest.subspan(skipped->bytes);
                }
                if (first->value > rest.size()) return std::nullopt;
                frame = rest.first(first->value);
            }
            break;
        }
    }
    if (frame.empty()) return std::nullopt;
    return frame;
}

bool carries_fec(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return false;
    const std::uint8_t toc = packet[0];
    if (toc >= 128) return false;  // CELT only
    static constexpr std::array<int, 4> silk_frames{1, 1, 2, 3};
    const int frames = toc <= 95 ? silk_frames[(toc >> 3) & 3] : 1;
    const int channels = (toc & 0x04) ? 2 : 1;
    const auto frame = first_frame(packet);
    if (!frame) return false;
    RangeDecoder range(*frame);
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < frames; ++i) (void)range.bit();  // voice activity
        if (range.bit()) return true;                         // LBRR
    }
    return false;
}

}  // namespace kelvor::opus
