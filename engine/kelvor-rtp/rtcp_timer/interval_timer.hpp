#pragma once
#include <cstdint>

#include "kelvor-rtp/base/time.hpp"

namespace kelvor::rtp::rtcp_timer {

// RFC 3550 Appendix A.7 transmission-interval state of one stream's RTCP.
// The RTP side keeps the member and sender counts up to date; reports,
// reconsideration and BYE handling belong to the RTCP side.
struct IntervalTimer {
    Duration last_sent;
    Duration next_due;
    double rtcp_bandwidth = 0.0;
    double average_size = 0.0;
    std::uint32_t previous_members = 1;
    std::uint32_t members = 1;
    std::uint32_t senders = 0;
    bool we_sent = false;
    bool initial = true;
    bool leaving = false;
    bool avpf = false;

    // `rtcp_bandwidth` below zero or not a number counts as 0; the first report
    // is due one interval after time 0, drawn with `random_fraction`.
    IntervalTimer(double rtcp_bandwidth, double average_size, double random_fraction) noexcept;

    Duration interval(double random_fraction) const noexcept;
};

}  // namespace kelvor::rtp::rtcp_timer
