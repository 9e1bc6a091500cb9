#include "kelvor-rtp/events/dtmf.hpp"

#include <algorithm>

#include "kelvor-rtp/endpoint/rtp_session.hpp"

namespace kelvor::rtp::dtmf {

namespace {

constexpr std::uint8_t end_bit = 0x80;
constexpr std::uint8_t volume_mask = 0x3F;

// a - b as a signed 32-bit difference: RTP timestamps wrap.
std::int32_t after(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b); }

}  // namespace

void write_payload(const EventPacket& packet, std::span<std::uint8_t, payload_length> out) noexcept {
    out[0] = packet.event;
    out[1] = static_cast<std::uint8_t>((packet.end ? end_bit : 0) | (packet.volume & volume_mask));
    out[2] = static_cast<std::uint8_t>(packet.duration >> 8);
    out[3] = static_cast<std::uint8_t>(packet.duration);
}

std::optional<char> key_of(std::uint8_t code) noexcept {
    constexpr char keys[] = "0123456789*#ABCD";
    if (code < 16) return keys[code];
    return std::nullopt;
}

EventOutcome EventReceiver::complete(const Open& event) noexcept {
    last_closed_ = event.timestamp;
    return {EventOutcome::Kind::Completed, 0, event.finish()};
}

EventOutcome EventReceiver::receive(const wire::RtpPacket& packet) noexcept {
    using Kind = EventOutcome::Kind;
    if (packet.payload_type != payload_type_) return EventOutcome::of(Kind::NoEvent);
    const auto payload = packet.payload;
    if (payload.size() < payload_length) return {Kind::TooShort, payload.size(), {}};
    const std::uint32_t start = packet.timestamp;
    // The repeated end packets of the event just closed.
    if (last_closed_ && start == *last_closed_) return EventOutcome::of(Kind::NoEvent);

    const Open seen{start, static_cast<std::uint16_t>(payload[2] << 8 | payload[3]), payload[0],
                    static_cast<std::uint8_t>(payload[1] & volume_mask)};
    const bool end = (payload[1] & end_bit) != 0;

    if (open_) {
        if (start == open_->timestamp) {
            open_->volume = seen.volume;
            open_->duration = std::max(open_->duration, seen.duration);
            if (!end) return EventOutcome::of(Kind::InProgress);
            const Open done = *open_;
            open_.reset();
            return complete(done);
        }
        if (after(start, open_->timestamp) > 0) {
            // The open event's end packets were lost: it ended when the next began.
            const Open done = *open_;
            open_ = seen;
            return complete(done);
        }
        return EventOutcome::of(Kind::NoEvent);
    }
    if (last_closed_ && after(start, *last_closed_) <= 0) return EventOutcome::of(Kind::NoEvent);
    // An end packet with no open event: its start packets were all lost.
    if (end) return complete(seen);
    open_ = seen;
    return EventOutcome::of(Kind::InProgress);
}

std::optional<KeyPress> EventReceiver::flush() noexcept {
    if (!open_) return std::nullopt;
    const Open done = *open_;
    open_.reset();
    last_closed_ = done.timestamp;
    return done.finish();
}

}  // namespace kelvor::rtp::dtmf

namespace kelvor::rtp::endpoint {

// Event packets share the stream's sequence and SSRC but carry their own
// timestamps, so the audio clock jumps past an event once it is sent.
std::expected<std::size_t, wire::RtpError> RtpSession::send_event(const dtmf::EventPacket& event,
                                                                  std::uint8_t payload_type,
                                                                  std::span<std::uint8_t> buffer) {
    if (protection_.kind == Protection::Kind::Awaiting) return std::unexpected(wire::RtpError::not_keyed());
    if (event.volume > 63) return std::unexpected(wire::RtpError::volume_too_large(event.volume));
    std::uint8_t payload[dtmf::payload_length];
    dtmf::write_payload(event, payload);
    const HeaderFields header{event.timestamp, ssrc_, sequence_, payload_type, event.marker};
    auto written = write_rtp(header, payload, buffer);
    if (!written) return written;
    ++sequence_;
    const std::uint32_t resume = event.timestamp + event.duration;
    if (static_cast<std::int32_t>(resume - timestamp_) > 0) timestamp_ = resume;
    marker_pending_ = true;
    count_sent(dtmf::payload_length);
    return written;
}

}  // namespace kelvor::rtp::endpoint
