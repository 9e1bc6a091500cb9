#pragma once
// The RTCP side of a call as its own RTP stream keeps it: reception and sender
// reports on the stream's schedule, the far end's reports taken in, and the BYE
// farewell. The stream holds the call's keys, so what comes in is opened here
// and what goes out is sealed here.
#include "kelvor-rtp/endpoint/rtp_session.hpp"
#include "kelvor-rtp/xr/emodel.hpp"
#include "kelvor/session/ports.hpp"

namespace kelvor::session {

class StreamControl final : public Control {
public:
    // `stream` outlives the control (both belong to one media session); `origin`
    // is the instant the session's elapsed times count from.
    StreamControl(rtp::RtpSession& stream, Instant origin, rtp::emodel::EmodelInput codec = {})
        : stream_(stream), origin_(origin), codec_(codec) {}

    Taken receive(std::span<std::uint8_t> packet, const SocketAddr& source, Duration elapsed,
                  std::uint64_t ntp) override;
    std::optional<std::pair<std::uint64_t, std::uint8_t>> far_report() const override;
    std::optional<Duration> next_report() const override;
    bool due(double draw, Duration elapsed) override;
    std::size_t build_report(std::span<std::uint8_t> out, double draw, Duration elapsed, std::uint64_t ntp) override;
    std::size_t build_bye(std::span<std::uint8_t> out, double draw, Duration elapsed) override;

private:
    rtp::RtpSession& stream_;
    Instant origin_;
    rtp::emodel::EmodelInput codec_;
};

}  // namespace kelvor::session
