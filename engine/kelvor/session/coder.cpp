/*
 * Gives a call one interface for encoding, decoding and filling gaps, whichever of its codecs is
 * in use. create checks the frame length and builds the codec state, and the other methods then
 * branch on the codec. G.711 and L16 need no codec state, while G.722, G.729 and Opus carry theirs
 * from packet to packet, so packets must pass through in stream order. Gaps are filled by the
 * decoder itself for G.729 and Opus, and for the others by a shared concealer that learns from the
 * frames given to heard.
 */
#include "kelvor/session/coder.hpp"

#include <algorithm>
#include <string>

#include "kelvor-media/formats/l16.hpp"
#include "kelvor-media/g722/g722.hpp"
#include "kelvor-media/g729/decoder.hpp"
#include "kelvor-media/g729/encoder.hpp"
#include "kelvor-media/opus/opus_codec.hpp"

namespace kelvor::pipeline {

using error::MediaError;
using C = codec::Codec;

// create fills the encoder and decoder of the chosen codec and leaves the others empty. encode,
// decode and the gap-filling methods dereference them by codec without a check, so codec and state
// must always be set together.
struct Coder::State {
    std::optional<g722::Encoder> g722_encoder;
    std::optional<g722::Decoder> g722_decoder;
    std::optional<g729::encoder::Encoder> g729_encoder;
    std::optional<g729::Decoder> g729_decoder;
    std::optional<opus::Encoder> opus_encoder;
    std::optional<opus::Decoder> opus_decoder;
};

namespace {
MediaError opus_error(const opus::CodecError& e) { return MediaError::codec(e.message()); }
}  // namespace

// Defaulted here, not where the class is declared, because destroying the state needs the complete
// State type.
Coder::Coder(Coder&&) noexcept = default;
Coder& Coder::operator=(Coder&&) noexcept = default;
Coder::~Coder() = default;

std::expected<Coder, MediaError> Coder::create(codec::Codec codec, std::uint32_t frame_ms) {
    Coder c;
    c.codec_ = codec;
    c.frame_ms_ = frame_ms;
    c.state_ = std::make_unique<State>();
    if (codec == C::Opus) {
        // For Opus the frame length is judged by call_duration; the other codecs take multiples of
        // 10 ms from 10 to 120.
        auto duration = opus::call_duration(frame_ms);
        if (!duration) return std::unexpected(opus_error(duration.error()));
        auto encoder = opus::Encoder::create(opus::Rate::Hz48000, *duration);
        if (!encoder) return std::unexpected(opus_error(encoder.error()));
        if (auto ok = encoder->set_inband_fec(true); !ok) return std::unexpected(opus_error(ok.error()));
        // Opus adds in-band recovery data only when it expects some loss, so the FEC switch above
        // has no effect without this.
        if (auto ok = encoder->set_expected_loss(opus::call_expected_loss); !ok) return std::unexpected(opus_error(ok.error()));
        auto decoder = opus::Decoder::create(opus::Rate::Hz48000, *duration);
        if (!decoder) return std::unexpected(opus_error(decoder.error()));
        c.state_->opus_encoder.emplace(std::move(*encoder));
        c.state_->opus_decoder.emplace(std::move(*decoder));
    } else if (frame_ms == 0 || frame_ms > 120 || frame_ms % 10 != 0) {
        return std::unexpected(MediaError::bad_frame_length(frame_ms));
    }
    if (codec == C::G722) {
        c.state_->g722_encoder.emplace();
        c.state_->g722_decoder.emplace();
    } else if (codec == C::G729) {
        c.state_->g729_encoder.emplace();
        c.state_->g729_decoder.emplace();
    }
    // Samples in one frame, the upper limit for every gap-filling method below. At a rate of 8000,
    // a 20 ms frame is 20 * 8 = 160 samples.
    c.frame_samples_ = frame_ms * (codec::sample_rate(codec) / 1000);
    return c;
}

// An empty result doubles as the test for "not G.711", which encode, decode and decoded_samples
// make before their switches.
std::optional<g711::Law> Coder::law() const {
    if (codec_ == C::Pcmu) return g711::Law(g711::Law::Mu);
    if (codec_ == C::Pcma) return g711::Law(g711::Law::A);
    return std::nullopt;
}

// G.729 and Opus conceal inside their decoders, where the state of the last frames lives, so they
// bypass the shared concealer.
bool Coder::uses_concealer() const { return codec_ != C::G729 && codec_ != C::Opus; }

// Octets one packet may need. For 20 ms, narrowband L16 gives 320 and G.729 gives 160 / 80 * 10 =
// 20; G.711 and G.722 take 8 octets per millisecond, so 160. Opus varies in size, and 1275 is the
// largest a single Opus frame can be.
std::size_t Coder::payload_capacity() const {
    switch (codec_) {
        case C::L16Narrowband: return std::size_t{frame_ms_} * 16;
        case C::L16Wideband: return std::size_t{frame_ms_} * 32;
        case C::G729: return std::size_t{frame_ms_} * 8 / 80 * 10;
        case C::Opus: return 1275;
        default: return std::size_t{frame_ms_} * 8;
    }
}

std::expected<Encoded, MediaError> Coder::encode(std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
    if (auto l = law()) return Encoded{l->encode_into(samples, out)};
    switch (codec_) {
        case C::G722: return Encoded{state_->g722_encoder->encode_into(samples, out)};
        case C::Opus: {
            auto n = state_->opus_encoder->encode(samples, out);
            if (!n) return std::unexpected(opus_error(n.error()));
            return Encoded{*n};
        }
        case C::G729: {
            auto& encoder = *state_->g729_encoder;
            // The block count is bounded by the samples and by the room at 10 octets a block;
            // samples beyond the last whole block are not encoded.
            const std::size_t blocks = std::min(samples.size() / g729::frame_samples_count, out.size() / 10);
            Encoded result;
            std::size_t length = 0;
            // Set once nothing more may join the packet. Later blocks still run through the
            // encoder, which keeps its state in step with the audio, but their output is left out.
            bool closed = false;
            bool sid_opened = false;
            std::size_t sid_block = 0;
            for (std::size_t i = 0; i < blocks; ++i) {
                const auto frame = encoder.encode(samples.subspan(i * g729::frame_samples_count, g729::frame_samples_count));
                // Without DTX the blocks are simply packed one after another, and the rules below
                // do not apply.
                if (!encoder.dtx()) {
                    if (length + frame.size <= out.size()) {
                        std::copy_n(frame.bytes.begin(), frame.size, out.begin() + static_cast<std::ptrdiff_t>(length));
                        length += frame.size;
                    }
                    continue;
                }
                // A frame has 10 octets for speech, 2 for a silence descriptor and 0 for a block
                // not sent. For the blocks unsent, descriptor, unsent, speech, the first adds 80
                // skipped samples and the speech adds (3 - 1) * 80, giving 240: the three blocks
                // before the packet's new start.
                if (frame.size == 10 && sid_opened) {
                    // Speech after a descriptor that opened the packet: the packet starts with the speech.
                    result.skipped_samples += (i - sid_block) * g729::frame_samples_count;
                    length = 0;
                    sid_opened = false;
                    closed = false;
                }
                if (closed) continue;
                if (frame.size == 0) {
                    // An unsent block before any content moves the packet's start; one after
                    // content ends the packet, since its blocks must follow each other without a
                    // gap.
                    if (length == 0) {
                        result.skipped_samples += g729::frame_samples_count;
                    } else {
                        closed = true;
                    }
                    continue;
                }
                if (length + frame.size > out.size()) continue;
                // A descriptor can only be the last frame of a G.729 packet, so it closes the
                // packet. It may be discarded for later speech only if it stands first, with no
                // speech ahead of it.
                if (frame.size == 2) {
                    sid_opened = length == 0;
                    sid_block = i;
                    closed = true;
                }
                std::copy_n(frame.bytes.begin(), frame.size, out.begin() + static_cast<std::ptrdiff_t>(length));
                length += frame.size;
            }
            // A packet that is still only skipped blocks: nothing to send, and the
            // caller's not-sending step moves the clock over all of them.
            if (length == 0) result.skipped_samples = 0;
            result.bytes = length;
            return result;
        }
        default: {
            const formats::l16::Format format{1};
            // The format counts in samples, while the result is in octets, two to a sample.
            return Encoded{format.encode_into(samples, out) * 2};
        }
    }
}

std::optional<std::size_t> Coder::decode(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) {
    if (auto l = law()) return l->decode_into(payload, out);
    switch (codec_) {
        case C::G722: return state_->g722_decoder->decode_into(payload, out);
        case C::Opus: {
            auto n = state_->opus_decoder->decode(payload, out);
            if (!n) return std::nullopt;
            return *n;
        }
        case C::G729: {
            const std::size_t size = payload.size();
            // Whole speech frames with at most one descriptor at the end: 2, 10, 12 and 20 octets
            // pass, 0 and 15 are refused before the decoder's state is touched.
            if (size < 2 || (size % 10 != 0 && size % 10 != 2)) return std::nullopt;
            return state_->g729_decoder->decode_into(payload, out);
        }
        default: {
            const formats::l16::Format format{1};
            return format.decode_into(payload, out);
        }
    }
}

// Answers from the payload's size alone, so the decoder state does not move. An empty result means
// the codec gives no count here, not that the payload is bad.
std::optional<std::size_t> Coder::decoded_samples(std::span<const std::uint8_t> payload) const {
    if (law()) return payload.size();
    switch (codec_) {
        case C::G722:
        case C::Opus:
        case C::G729: return std::nullopt;
        default: return payload.size() / 2;
    }
}

// Fills at most one frame; anything in a longer `out` past that is left as it was, and the result
// tells how much was written.
std::expected<std::size_t, MediaError> Coder::conceal(std::span<std::int16_t> out) {
    const std::size_t n = std::min<std::size_t>(out.size(), frame_samples_);
    auto frame = out.first(n);
    if (codec_ == C::Opus) {
        // Zeroed first so that any samples the decoder does not write are silence.
        std::fill(frame.begin(), frame.end(), std::int16_t{0});
        auto done = state_->opus_decoder->conceal(frame);
        if (!done) return std::unexpected(opus_error(done.error()));
        return n;
    }
    if (codec_ == C::G729) {
        std::size_t at = 0;
        // The decoder conceals in blocks of 80 samples and the remainder is silenced: an `out` of
        // 200 samples within a longer frame gets two blocks and 40 zeros.
        for (; at + g729::frame_samples_count <= n; at += g729::frame_samples_count) {
            const auto block = state_->g729_decoder->conceal();
            std::copy(block.begin(), block.end(), frame.begin() + static_cast<std::ptrdiff_t>(at));
        }
        std::fill(frame.begin() + static_cast<std::ptrdiff_t>(at), frame.end(), std::int16_t{0});
        return n;
    }
    concealer_.conceal(frame);
    return n;
}

// Rebuilds a lost frame from the copy that the packet after it may carry. Call it before `next`
// itself is decoded, as the decoder must take the frames in order; `next` still needs its own
// decode afterwards. An empty result leaves the gap to conceal.
std::optional<std::size_t> Coder::recover(std::span<const std::uint8_t> next, std::span<std::int16_t> out) {
    if (codec_ != C::Opus || !opus::carries_fec(next)) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(out.size(), frame_samples_);
    auto done = state_->opus_decoder->recover(next, out.first(n));
    if (!done) return std::nullopt;
    return *done;
}

std::size_t Coder::stretch(std::span<std::int16_t> out) {
    const std::size_t n = std::min<std::size_t>(out.size(), frame_samples_);
    concealer_.stretch(out.first(n));
    return n;
}

// Only the G.729 decoder produces noise for untransmitted blocks. For the other codecs `at` stays
// 0 and the fill below turns the whole frame into silence.
std::size_t Coder::comfort_noise(std::span<std::int16_t> out) {
    const std::size_t n = std::min<std::size_t>(out.size(), frame_samples_);
    std::size_t at = 0;
    if (codec_ == C::G729) {
        for (; at + g729::frame_samples_count <= n; at += g729::frame_samples_count) {
            const auto block = state_->g729_decoder->untransmitted();
            std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(n), std::int16_t{0});
    return n;
}

// Gives the shared concealer the history it extends when a later frame is missing; for G.729 and
// Opus this does nothing.
void Coder::heard(std::span<std::int16_t> frame) {
    if (uses_concealer()) concealer_.received(frame);
}

// A new concealer has no history, so audio from before the reset cannot be drawn into a later gap.
void Coder::reset_concealer() {
    if (uses_concealer()) concealer_ = plc::Concealer{};
}

// Does nothing without an Opus encoder, and a value the encoder refuses is not reported.
void Coder::expect_loss(std::uint32_t percent) {
    if (state_->opus_encoder) (void)state_->opus_encoder->set_expected_loss(percent);
}

bool Coder::dtx() const { return state_->g729_encoder && state_->g729_encoder->dtx(); }

void Coder::set_dtx(bool on) {
    // Returns early when nothing changes, because switching replaces the encoder and with it all
    // the history it has gathered.
    if (!state_->g729_encoder || state_->g729_encoder->dtx() == on) return;
    if (on) {
        state_->g729_encoder.emplace(g729::encoder::Encoder::with_dtx());
    } else {
        state_->g729_encoder.emplace();
    }
}

// Codecs other than G.729 count as speech at all times, since only the G.729 decoder is asked.
bool Coder::last_was_speech() const { return !state_->g729_decoder || state_->g729_decoder->last_was_speech(); }

}  // namespace kelvor::pipeline
