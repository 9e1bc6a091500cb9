#pragma once
// A call's codec pair: the encoder and decoder of the negotiated codec with the
// concealment it uses for lost frames.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "kelvor-media/codec/codec.hpp"
#include "kelvor-media/error/media_error.hpp"
#include "kelvor-media/g711/law.hpp"
#include "kelvor-media/plc/concealer.hpp"

namespace kelvor::pipeline {

// What encoding one frame gave.
struct Encoded {
    std::size_t bytes = 0;
    // G.729 with Annex B: leading 10 ms blocks that were not sent.
    std::size_t skipped_samples = 0;
};

class Coder {
public:
    static std::expected<Coder, error::MediaError> create(codec::Codec codec, std::uint32_t frame_ms);
    Coder(Coder&&) noexcept;
    Coder& operator=(Coder&&) noexcept;
    ~Coder();

    std::expected<Encoded, error::MediaError> encode(std::span<const std::int16_t> samples, std::span<std::uint8_t> out);
    // Decodes a payload of the call's own type into `out` (a whole packet's room);
    // the samples written, or none when the payload cannot be decoded.
    std::optional<std::size_t> decode(std::span<const std::uint8_t> payload, std::span<std::int16_t> out);
    // How many samples `payload` decodes to, where its length alone says (G.711, L16);
    // none where only decoding tells.
    std::optional<std::size_t> decoded_samples(std::span<const std::uint8_t> payload) const;
    // One lost frame at most; the samples written.
    std::expected<std::size_t, error::MediaError> conceal(std::span<std::int16_t> out);
    // Opus: the frame lost just before `next`, rebuilt from `next`'s redundancy.
    std::optional<std::size_t> recover(std::span<const std::uint8_t> next, std::span<std::int16_t> out);
    // G.711, G.722 and L16 stretch their concealer; the samples written.
    std::size_t stretch(std::span<std::int16_t> out);
    // G.729's comfort noise in whole 10 ms blocks, zeros after; the samples written.
    std::size_t comfort_noise(std::span<std::int16_t> out);
    // Real audio became history for concealment.
    void heard(std::span<std::int16_t> frame);
    void reset_concealer();

    // Opus: the loss the encoder plans its redundancy for.
    void expect_loss(std::uint32_t percent);
    // G.729: whether the encoder runs Annex B.
    bool dtx() const;
    void set_dtx(bool on);
    // G.729: the decoder's last frame was speech (true for every other codec).
    bool last_was_speech() const;
    bool uses_concealer() const;

    codec::Codec codec() const { return codec_; }
    std::uint32_t frame_samples() const { return frame_samples_; }
    std::size_t payload_capacity() const;
    std::optional<g711::Law> law() const;
    // The lines a frame coded works in (see kelvor-base/prefetch.hpp).
    void prefetch_frame() const noexcept {
        __builtin_prefetch(this, 0, 3);
        concealer_.prefetch_frame();
        __builtin_prefetch(&state_, 0, 3);
    }

private:
    struct State;
    Coder() = default;
    codec::Codec codec_ = codec::Codec::Pcmu;
    std::uint32_t frame_ms_ = 20;
    std::uint32_t frame_samples_ = 160;
    plc::Concealer concealer_;
    std::unique_ptr<State> state_;
};

}  // namespace kelvor::pipeline
