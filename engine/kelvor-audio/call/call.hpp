#pragma once
// What the pump needs of one call's audio. The media session's shared slot and the
// local-conference carrier implement it; the pump only ever sees this interface.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"

namespace kelvor::call {

// One encoded packet for the host to send.
struct Outgoing {
    std::vector<std::uint8_t> payload;
    SocketAddr destination;
    std::uint8_t transport = 0;  // 0 datagram from the call's media socket, 1 TCP, 2 TLS
};

// Any error from a call means it is gone: its media ended or was taken away.
struct Gone {};

// Where a call hands its packets during capture_each. The packet is lent for the call
// only: the pump's path reuses its buffer for the next one, so sending allocates nothing.
class Sender {
public:
    virtual void send(std::uint64_t call, const Outgoing& packet) = 0;

protected:
    ~Sender() = default;
};

class CallAudio {
public:
    virtual ~CallAudio() = default;
    virtual std::expected<std::uint32_t, Gone> sample_rate() = 0;
    virtual std::expected<std::uint64_t, Gone> frame_samples() = 0;
    virtual std::expected<std::optional<Outgoing>, Gone> capture(std::span<const std::int16_t> samples,
                                                                  Instant captured) = 0;
    virtual std::expected<void, Gone> playback(std::span<std::int16_t> destination) = 0;
    virtual std::expected<void, Gone> capture_each(std::uint64_t call, std::span<const std::int16_t> samples,
                                                   Instant captured, Sender& transmit) = 0;
    virtual void set_render_delay(Duration delay) = 0;
};

// The host's audio-transmit path; lent to the running pump and handed back when it
// stops. The packet is valid only during the call.
using Transmit = std::move_only_function<void(std::uint64_t call, const Outgoing& packet)>;

}  // namespace kelvor::call
