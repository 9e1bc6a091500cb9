/*
 * Turns packets of a recorded call into datagrams for the recording server. copy renumbers a
 * packet with its stream's offsets, builds a new one, seals it once protect has been called, and
 * queues it for poll, which hands datagrams out oldest first. direct, protect and
 * set_payload_types affect later copies only; what is already queued keeps its bytes and
 * destination. A stream without a destination, or without a chosen tag once protection is on,
 * produces nothing.
 */
#include "kelvor/recording/tap.hpp"

#include "kelvor-rtp/wire/packet.hpp"

namespace kelvor::siprec {
namespace {

// RFC 1982 serial order on 16 bits: whether `a` comes before `b`.
bool older(std::uint16_t a, std::uint16_t b) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) < 0; }

}  // namespace

srtp::Suite srtp_suite(sdp::plan::CryptoSuite s) {
    using C = sdp::plan::CryptoSuite;
    switch (s.value) {
        case C::AesCm128HmacSha1_80: return srtp::Suite::AesCm80;
        case C::AesCm128HmacSha1_32: return srtp::Suite::AesCm32;
        case C::F8_128HmacSha1_80: return srtp::Suite::AesF8;
        case C::Aes256CmHmacSha1_80: return srtp::Suite::Aes256Cm80;
        case C::Aes256CmHmacSha1_32: return srtp::Suite::Aes256Cm32;
        case C::AeadAes128Gcm: return srtp::Suite::AeadAes128Gcm;
        case C::AeadAes256Gcm: return srtp::Suite::AeadAes256Gcm;
    }
    // Reached only by a value outside the enumerators above.
    return srtp::Suite::AesCm80;
}

Tap::Tap(const std::array<TapStream, 2>& streams, std::array<std::uint8_t, 2> payload_types)
    : payload_types_(payload_types) {
    for (std::size_t i = 0; i < 2; ++i) {
        streams_[i].destination = streams[i].destination;
        streams_[i].local = streams[i].local;
        streams_[i].ssrc = streams[i].ssrc;
        // The given sequence and timestamp are what the first copy carries; the offsets stay unset
        // until a source packet arrives to measure them against.
        streams_[i].next_sequence = streams[i].sequence;
        streams_[i].next_timestamp = streams[i].timestamp;
    }
}

void Tap::set_payload_types(std::uint8_t sending, std::uint8_t far_end) { payload_types_ = {sending, far_end}; }

void Tap::direct(std::size_t stream, std::optional<SocketAddr> destination) {
    if (stream >= 2) return;
    Stream& s = streams_[stream];
    // Only going from no destination to one resets the offsets. Replacing one address with another
    // keeps them, so the numbering runs on unbroken.
    if (destination && !s.destination) s.offsets_set = false;
    s.destination = destination;
}

void Tap::protect(const std::array<std::optional<Protection>, 2>& protections) {
    // Nothing sets this back, so a tap once protected does not return to sending in clear.
    protected_ = true;
    for (std::size_t i = 0; i < 2; ++i) {
        Stream& s = streams_[i];
        const auto& p = protections[i];
        if (!p) {
            // Without a choice the stream falls silent: copy drops its packets and does not send
            // them unsealed.
            s.chosen.reset();
            continue;
        }
        // A tag already known keeps its Protector and the SRTP state built up in it; the key
        // passed in is then unused. Starting over with the same key could repeat packet indexes
        // and so the keystream.
        if (!s.protections.contains(p->tag)) s.protections.emplace(p->tag, srtp::Protector(p->params, p->master));
        s.chosen = p->tag;
    }
}

void Tap::copy(std::size_t direction, const TapHeader& header, std::span<const std::uint8_t> payload) {
    // Packets of other payload types are dropped before any state changes. The numbers they used
    // show up as gaps in the copies.
    if (direction >= 2 || header.payload_type != payload_types_[direction]) return;
    Stream& s = streams_[direction];
    if (!s.destination) return;
    if (protected_) {
        // A new source on a sealed stream must not take the copies' sequence back:
        // the server's replay window would throw away everything after it.
        if (s.source_ssrc && *s.source_ssrc != header.ssrc && s.written) s.offsets_set = false;
        s.source_ssrc = header.ssrc;
    }
    if (!s.offsets_set) {
        // The subtraction wraps at 16 bits. With next_sequence 5 and a source packet 65530 the
        // offset is 11, so that packet is copied as 5 and source packet 65531 as 6.
        s.sequence_offset = static_cast<std::uint16_t>(s.next_sequence - header.sequence);
        s.timestamp_offset = s.next_timestamp - header.timestamp;
        s.offsets_set = true;
    }
    const auto sequence = static_cast<std::uint16_t>(header.sequence + s.sequence_offset);
    const std::uint32_t timestamp = header.timestamp + s.timestamp_offset;

    srtp::Protector* protector = nullptr;
    std::size_t room = 0;
    if (protected_) {
        // On a sealed stream late and repeated packets are dropped: once 10 has been copied,
        // another 9 or 10 goes no further. In clear they are still queued under their own numbers.
        if (s.written && older(sequence, s.next_sequence)) return;
        if (!s.chosen) return;
        auto it = s.protections.find(*s.chosen);
        if (it == s.protections.end()) return;
        protector = &it->second;
        const auto& params = protector->params();
        // Sealing happens in place and appends the tag and any MKI, so the buffer needs that much
        // beyond the plain packet.
        room = srtp::info(params.suite).rtp_tag + (params.mki ? params.mki->length() : 0);
    }

    rtp::wire::PacketBuilder b;
    b.payload = payload;
    b.timestamp = timestamp;
    b.ssrc = s.ssrc;
    b.sequence = sequence;
    // Both streams carry this end's payload type, since the recording's offer names one codec for
    // both. If this end sends 96 and the far end 97, copies of either leave as 96.
    b.payload_type = payload_types_[0];
    b.marker = header.marker;
    std::vector<std::uint8_t> bytes(b.encoded_len() + room);
    auto written = b.write(bytes);
    if (!written) return;
    std::size_t length = *written;
    if (protector != nullptr) {
        auto sealed = protector->protect_rtp(bytes.data(), bytes.size(), length);
        if (!sealed) return;
        length = *sealed;
    }
    bytes.resize(length);

    // The counters only move forward, so a late packet copied in clear does not pull them back.
    // They are also left alone when building or sealing failed above. The timestamp goes one
    // further so that a later restart of the offsets begins past the last copy.
    if (!s.written || !older(sequence, s.next_sequence)) {
        s.next_sequence = static_cast<std::uint16_t>(sequence + 1);
        s.next_timestamp = timestamp + 1;
    }
    s.written = true;
    if (queue_.size() >= kQueue) queue_.pop_front();
    queue_.push_back(TapCopy{std::move(bytes), direction, s.local, *s.destination});
}

std::optional<TapCopy> Tap::poll() {
    if (queue_.empty()) return std::nullopt;
    TapCopy out = std::move(queue_.front());
    queue_.pop_front();
    return out;
}

}  // namespace kelvor::siprec
