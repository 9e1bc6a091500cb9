#pragma once
// A call's codec pair: the encoder and decoder of the negotiated codec with the
// concealment it uses for lost frames.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>

#include "kelvor-media/codec/codec.hpp"
#include "kelvor-media/error/media_error.hpp"
#include "kelvor-media/formats/l16.hpp"
#include "kelvor-media/g711/law.hpp"
#include "kelvor-media/plc/concealer.hpp"

namespace kelvor::g722 {
class Encoder;
class Decoder;
}

namespace kelvor::pipeline {

class Coder {
public:
    // G.711, G.722 and L16. G.729 and Opus are refused with UnsupportedCodec until
    // their pairs are wired here.
    static std::expected<Coder, error::MediaError> create(codec::Codec codec, std::uint32_t frame_ms);
    Coder(Coder&&) noexcept;
    Coder& operator=(Coder&&) noexcept;
    ~Coder();

    // Up to `out.size()` bytes; the payload length.
    std::size_t encode(std::span<const std::int16_t> samples, std::span<std::uint8_t> out);
    // Decodes a payload of the call's own type; the samples written.
    std::size_t decode(std::span<const std::uint8_t> payload, std::span<std::int16_t> out);
    // One lost frame at most; the samples written.
    std::expected<std::size_t, error::MediaError> conceal(std::span<std::int16_t> out);
    std::size_t stretch(std::span<std::int16_t> out);
    // Real audio became history for concealment.
    void heard(std::span<std::int16_t> frame) { concealer_.received(frame); }
    void reset_concealer() { concealer_ = plc::Concealer{}; }

    codec::Codec codec() const { return codec_; }
    std::uint32_t frame_samples() const { return frame_samples_; }
    // One frame's encoded payload, at most.
    std::size_t payload_capacity() const;
    // The law of a G.711 pair.
    std::optional<g711::Law> law() const;

private:
    Coder() = default;
    codec::Codec codec_ = codec::Codec::Pcmu;
    std::uint32_t frame_ms_ = 20;
    std::uint32_t frame_samples_ = 160;
    plc::Concealer concealer_;
    std::unique_ptr<g722::Encoder> g722_encoder_;
    std::unique_ptr<g722::Decoder> g722_decoder_;
};

}  // namespace kelvor::pipeline
