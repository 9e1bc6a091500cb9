#pragma once
#include <cstddef>
#include <cstdint>

#include "kelvor-rtp/base/time.hpp"

namespace kelvor::rtp::rtcp_timer {

// RFC 3550 Appendix A.7 transmission-interval state of one stream's RTCP.
// The RTP side keeps the member and sender counts up to date; reports,
// reconsideration and BYE handling belong to the RTCP side.
struct IntervalTimer {
    Instant last_sent;
    Instant next_due;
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
    // After a regular report of `size` octets went out at `now`: the size joins
    // the average and the next report is due one interval on.
    Instant sent(Instant now, std::size_t size, double random_fraction) noexcept;
    // A packet of `size` octets sent or received outside the regular schedule.
    void note_size(std::size_t size) noexcept;
};

}  // namespace kelvor::rtp::rtcp_timer
