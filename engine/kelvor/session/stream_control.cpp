/*
 * Forwards the RTCP work of a call to its RtpSession and converts between two clocks: an elapsed
 * time becomes origin_ plus elapsed on the way in, and the stream's next deadline becomes a
 * distance from origin_ on the way out.
 */
#include "kelvor/session/stream_control.hpp"

namespace kelvor::session {

Control::Taken StreamControl::receive(std::span<std::uint8_t> packet, const SocketAddr& source, Duration elapsed,
                                      std::uint64_t ntp) {
    using K = rtp::endpoint::RtcpOutcome::Kind;
    switch (stream_.rtcp_receive(packet, source, origin_.plus(elapsed), ntp).kind) {
        case K::Processed: return Taken::Accepted;
        case K::FeedbackOnly: return Taken::FeedbackOnly;
        case K::Goodbye: return Taken::Goodbye;
        case K::WrongOrigin:
        case K::Malformed:
        case K::Unprotect:
        case K::NotKeyed: return Taken::Refused;
    }
    // Reached only with a kind that no case lists, which then counts as refused.
    return Taken::Refused;
}

std::optional<std::pair<std::uint64_t, std::uint8_t>> StreamControl::far_report() const {
    const auto& in = stream_.inbound();
    if (!in.report_seen) return std::nullopt;
    return std::pair<std::uint64_t, std::uint8_t>{in.reports_received, in.reported_fraction_lost};
}

std::optional<Duration> StreamControl::next_report() const {
    const Instant next = stream_.next_rtcp_deadline();
    // A deadline 5 ms before the origin comes out as zero, not as a negative duration.
    return next < origin_ ? Duration{} : next.since(origin_);
}

bool StreamControl::due(double draw, Duration elapsed) { return stream_.rtcp_due(origin_.plus(elapsed), draw).now; }

std::size_t StreamControl::build_report(std::span<std::uint8_t> out, double draw, Duration elapsed, std::uint64_t ntp) {
    auto written = stream_.build_report(out, origin_.plus(elapsed), ntp, codec_, draw);
    // A report that could not be built becomes length 0, which callers take as nothing to send.
    return written ? written->length : 0;
}

std::size_t StreamControl::build_bye(std::span<std::uint8_t> out, double draw, Duration elapsed) {
    auto written = stream_.send_bye(out, origin_.plus(elapsed), {}, draw);
    return written ? *written : 0;
}

}  // namespace kelvor::session
