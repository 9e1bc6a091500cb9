#include "kelvor-rtp/rtcp_timer/interval_timer.hpp"

#include <algorithm>
#include <cmath>

namespace kelvor::rtp::rtcp_timer {

IntervalTimer::IntervalTimer(double bandwidth, double size, double random_fraction) noexcept
    : rtcp_bandwidth(std::isnan(bandwidth) || bandwidth < 0.0 ? 0.0 : bandwidth), average_size(size) {
    next_due = Instant{}.plus(interval(random_fraction));
}

Duration IntervalTimer::interval(double random_fraction) const noexcept {
    double t_min = initial ? 2.5 : 5.0;
    if (avpf) t_min = initial ? 1.0 : 0.0;
    double n = members;
    double share = 1.0;
    if (static_cast<double>(senders) <= static_cast<double>(members) / 4.0) {
        if (we_sent) {
            n = senders;
            share = 0.25;
        } else {
            n = members > senders ? members - senders : 0;
            share = 0.75;
        }
    }
    const double bw = share * rtcp_bandwidth;
    double t = bw > 0.0 ? std::max(average_size * n / bw, t_min) : t_min;
    const double factor =
        std::isfinite(random_fraction) ? (std::clamp(random_fraction, 0.0, 1.0) + 0.5) / 1.21828 : 1.0;
    t *= factor;
    if (!(t > 0.0)) return {};
    if (t >= 1.8e19) return Duration::max();
    const double whole = std::floor(t);
    return {static_cast<std::uint64_t>(whole),
            std::min<std::uint32_t>(static_cast<std::uint32_t>((t - whole) * 1e9), 999'999'999u)};
}

void IntervalTimer::note_size(std::size_t size) noexcept {
    const double s = static_cast<double>(std::min<std::size_t>(size, 4'294'967'295u));
    average_size = s / 16.0 + average_size * 15.0 / 16.0;
}

Instant IntervalTimer::sent(Instant now, std::size_t size, double random_fraction) noexcept {
    note_size(size);
    last_sent = now;
    initial = false;
    next_due = now.plus(interval(random_fraction));
    return next_due;
}

}  // namespace kelvor::rtp::rtcp_timer
