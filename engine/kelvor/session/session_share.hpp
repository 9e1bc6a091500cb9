#pragma once
// The weak handle through which the device-audio pump drives one call's audio.
// Every operation answers gone (none, or false) when the call's media was released,
// ended, or this thread is already inside it (a callback further down its own stack).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor/engine/share.hpp"
#include "kelvor/session/ports.hpp"

namespace kelvor {

enum class Played : std::uint8_t;

// A datagram copied out of the session's buffers.
struct OwnedDatagram {
    std::vector<std::uint8_t> bytes;
    SocketAddr destination;
    session::Transport transport = session::Transport::Datagram;
};

class SessionShare {
public:
    explicit SessionShare(std::weak_ptr<share::Slot> slot) : slot_(std::move(slot)) {}

    std::optional<std::uint32_t> sample_rate() const;
    std::optional<std::uint32_t> frame_samples() const;
    // Gone: none. Nothing to send: an empty optional inside.
    std::optional<std::optional<OwnedDatagram>> capture(std::span<const std::int16_t> samples, Instant now) const;
    std::optional<Played> playback(std::span<std::int16_t> out) const;
    // The sink runs after the call's lock is released, so it may call back into the
    // same call's media. Returns false when the call is gone.
    bool capture_each(std::span<const std::int16_t> samples, Instant now,
                      const std::function<void(const OwnedDatagram&)>& sink) const;
    bool set_render_delay(Duration delay) const;

private:
    std::weak_ptr<share::Slot> slot_;
};

}  // namespace kelvor
