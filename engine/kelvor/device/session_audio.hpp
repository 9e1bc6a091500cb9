#pragma once
// A call's running media as the device engine's pump sees it: capture, encode and
// transmit one way, receive, decode and play the other, through the call's shared
// slot. The pump holds it from attach to detach; once the call's media ends every
// operation answers Gone and the pump drops it.
#include "kelvor-audio/call/call.hpp"
#include "kelvor/session/session_share.hpp"

namespace kelvor::device {

class SessionAudio final : public call::CallAudio {
public:
    explicit SessionAudio(SessionShare share);

    std::expected<std::uint32_t, call::Gone> sample_rate() override;
    std::expected<std::uint64_t, call::Gone> frame_samples() override;
    std::expected<std::optional<call::Outgoing>, call::Gone> capture(std::span<const std::int16_t> samples,
                                                                      Instant captured) override;
    std::expected<void, call::Gone> playback(std::span<std::int16_t> destination) override;
    std::expected<void, call::Gone> capture_each(std::uint64_t call, std::span<const std::int16_t> samples,
                                                 Instant captured, call::Sender& transmit) override;
    void set_render_delay(Duration delay) override;

private:
    SessionShare share_;
    // The packet `capture_each` lends the transmit function, refilled for every frame:
    // sized once for the largest datagram, so a tick allocates nothing.
    call::Outgoing packet_;
};

}  // namespace kelvor::device
