#pragma once
// RFC 4733 telephone events at the packet level: the payload an event packet
// carries, and the receiver that turns one stream's event packets into
// completed key presses.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kelvor-rtp/wire/packet.hpp"

namespace kelvor::rtp::dtmf {

// One event packet to send. Which packets a key press takes (repeats, end
// packets sent three times) is the caller's schedule.
struct EventPacket {
    std::uint32_t timestamp = 0;  // the event's start
    std::uint16_t duration = 0;   // timestamp units since the start
    std::uint8_t event = 0;       // the code
    std::uint8_t volume = 0;      // power level in -dBm0, 0..63
    bool end = false;
    bool marker = false;
};

inline constexpr std::size_t payload_length = 4;

// Writes the 4-byte payload of `packet` (the volume is taken as given: the
// sender checks its range).
void write_payload(const EventPacket& packet, std::span<std::uint8_t, payload_length> out) noexcept;

// The key a code stands for: 0-9, then *, #, A-D; none beyond 15.
std::optional<char> key_of(std::uint8_t code) noexcept;

struct KeyPress {
    std::optional<char> key;
    std::uint32_t timestamp = 0;  // start
    std::uint16_t duration = 0;
    std::uint8_t code = 0;
    std::uint8_t volume = 0;
    friend bool operator==(const KeyPress&, const KeyPress&) = default;
};

// The event being received.
struct Open {
    std::uint32_t timestamp = 0;
    std::uint16_t duration = 0;  // the longest seen
    std::uint8_t code = 0;
    std::uint8_t volume = 0;

    KeyPress finish() const noexcept { return {key_of(code), timestamp, duration, code, volume}; }
};

struct EventOutcome {
    enum class Kind : std::uint8_t { TooShort, NoEvent, InProgress, Completed };
    Kind kind = Kind::NoEvent;
    std::size_t length = 0;   // TooShort: the payload length
    KeyPress key_press;       // Completed

    static EventOutcome of(Kind k) noexcept { return {k, 0, {}}; }
};

// Turns the event packets of one stream into completed key presses; each
// press is reported once however many of its end packets arrive, and a press
// whose start or end packets were lost is still reported.
class EventReceiver {
public:
    explicit EventReceiver(std::uint8_t payload_type) noexcept : payload_type_(payload_type) {}

    EventOutcome receive(const wire::RtpPacket& packet) noexcept;
    // When the stream ends: the open event, closed.
    std::optional<KeyPress> flush() noexcept;

    std::uint8_t payload_type() const noexcept { return payload_type_; }
    const std::optional<Open>& open() const noexcept { return open_; }
    const std::optional<std::uint32_t>& last_closed() const noexcept { return last_closed_; }

private:
    EventOutcome complete(const Open& event) noexcept;

    std::optional<Open> open_;
    std::optional<std::uint32_t> last_closed_;
    std::uint8_t payload_type_ = 0;
};

}  // namespace kelvor::rtp::dtmf
