#include "kelvor/device/session_audio.hpp"

#include "kelvor/session/media_session.hpp"

namespace kelvor::device {

namespace {

// A relayed datagram still leaves from the call's media socket; a TURN stream's bytes
// go on its connection, which the session knows only as a stream (TCP until TURN links
// tell TLS apart).
std::uint8_t transport_of(session::Transport t) {
    return t == session::Transport::TurnStream ? 1 : 0;
}

call::Outgoing outgoing(const OwnedDatagram& d) { return {d.bytes, d.destination, transport_of(d.transport)}; }

}  // namespace

SessionAudio::SessionAudio(SessionShare share) : share_(std::move(share)) {
    packet_.payload.reserve(MediaSession::packet_buffer);
}

std::expected<std::uint32_t, call::Gone> SessionAudio::sample_rate() {
    auto rate = share_.sample_rate();
    if (!rate) return std::unexpected(call::Gone{});
    return *rate;
}

std::expected<std::uint64_t, call::Gone> SessionAudio::frame_samples() {
    auto samples = share_.frame_samples();
    if (!samples) return std::unexpected(call::Gone{});
    return *samples;
}

std::expected<std::optional<call::Outgoing>, call::Gone> SessionAudio::capture(std::span<const std::int16_t> samples,
                                                                                Instant captured) {
    auto sent = share_.capture(samples, captured);
    if (!sent) return std::unexpected(call::Gone{});
    if (!*sent) return std::optional<call::Outgoing>{};
    return std::optional<call::Outgoing>(outgoing(**sent));
}

std::expected<void, call::Gone> SessionAudio::playback(std::span<std::int16_t> destination) {
    if (!share_.playback(destination)) return std::unexpected(call::Gone{});
    return {};
}

std::expected<void, call::Gone> SessionAudio::capture_each(std::uint64_t call, std::span<const std::int16_t> samples,
                                                           Instant captured, call::Sender& transmit) {
    // The packet is handed on after the call's lock is let go, so a transmit function
    // that reaches back into this call's media does not deadlock on it.
    // The sink captures one reference, small enough for the function wrapper to hold
    // in place: a frame allocates nothing.
    struct Hand {
        call::Outgoing& packet;
        std::uint64_t call;
        call::Sender& transmit;
    } hand{packet_, call, transmit};
    const bool live = share_.capture_each(samples, captured, [&hand](const OwnedDatagram& d) {
        hand.packet.payload.assign(d.bytes.begin(), d.bytes.end());
        hand.packet.destination = d.destination;
        hand.packet.transport = transport_of(d.transport);
        hand.transmit.send(hand.call, hand.packet);
    });
    if (!live) return std::unexpected(call::Gone{});
    return {};
}

void SessionAudio::set_render_delay(Duration delay) { (void)share_.set_render_delay(delay); }

}  // namespace kelvor::device
