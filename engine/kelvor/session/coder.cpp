#include "kelvor/session/coder.hpp"

#include <algorithm>

#include "kelvor-media/g722/g722.hpp"

namespace kelvor::pipeline {

using error::MediaError;

Coder::Coder(Coder&&) noexcept = default;
Coder& Coder::operator=(Coder&&) noexcept = default;
Coder::~Coder() = default;

std::expected<Coder, MediaError> Coder::create(codec::Codec codec, std::uint32_t frame_ms) {
    using C = codec::Codec;
    if (codec == C::G729 || codec == C::Opus) {
        return std::unexpected(MediaError::unsupported_codec(std::string(codec::display_name(codec))));
    }
    if (frame_ms == 0 || frame_ms > 120 || frame_ms % 10 != 0) return std::unexpected(MediaError::bad_frame_length(frame_ms));
    Coder c;
    c.codec_ = codec;
    c.frame_ms_ = frame_ms;
    c.frame_samples_ = frame_ms * (codec::sample_rate(codec) / 1000);
    if (codec == C::G722) {
        c.g722_encoder_ = std::make_unique<g722::Encoder>();
        c.g722_decoder_ = std::make_unique<g722::Decoder>();
    }
    return c;
}

std::optional<g711::Law> Coder::law() const {
    if (codec_ == codec::Codec::Pcmu) return g711::Law(g711::Law::Mu);
    if (codec_ == codec::Codec::Pcma) return g711::Law(g711::Law::A);
    return std::nullopt;
}

std::size_t Coder::payload_capacity() const {
    switch (codec_) {
        case codec::Codec::L16Narrowband: return std::size_t{frame_ms_} * 16;
        case codec::Codec::L16Wideband: return std::size_t{frame_ms_} * 32;
        default: return std::size_t{frame_ms_} * 8;
    }
}

std::size_t Coder::encode(std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
    if (auto l = law()) return l->encode_into(samples, out);
    if (codec_ == codec::Codec::G722) return g722_encoder_->encode_into(samples, out);
    const formats::l16::Format format{1};
    return format.encode_into(samples, out) * 2;
}

std::size_t Coder::decode(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) {
    if (auto l = law()) return l->decode_into(payload, out);
    if (codec_ == codec::Codec::G722) return g722_decoder_->decode_into(payload, out);
    const formats::l16::Format format{1};
    return format.decode_into(payload, out);
}

std::expected<std::size_t, MediaError> Coder::conceal(std::span<std::int16_t> out) {
    const std::size_t n = std::min<std::size_t>(out.size(), frame_samples_);
    concealer_.conceal(out.first(n));
    return n;
}

std::size_t Coder::stretch(std::span<std::int16_t> out) {
    const std::size_t n = std::min<std::size_t>(out.size(), frame_samples_);
    concealer_.stretch(out.first(n));
    return n;
}

}  // namespace kelvor::pipeline
