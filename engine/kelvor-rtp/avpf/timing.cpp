#include "kelvor-rtp/avpf/timing.hpp"

#include <algorithm>
#include <cmath>

namespace kelvor::rtp::avpf {

namespace {
double clamped(double r, double otherwise) noexcept { return std::isfinite(r) ? std::clamp(r, 0.0, 1.0) : otherwise; }
}  // namespace

Duration scale(Duration d, double factor) noexcept {
    if (!(factor > 0.0)) return {};
    const double ns = (static_cast<double>(d.seconds) * 1e9 + static_cast<double>(d.nanos)) * factor;
    if (ns >= 1.8e28) return Duration::max();
    const double whole = std::floor(ns / 1e9);
    if (whole >= 1.8e19) return Duration::max();
    const double rest = ns - whole * 1e9;
    return {static_cast<std::uint64_t>(whole),
            static_cast<std::uint32_t>(std::clamp(rest, 0.0, 999'999'999.0))};
}

Duration AvpfTimer::dither_max() const noexcept {
    return point_to_point ? Duration{} : scale(t_rr, 0.5);
}

RegularVerdict AvpfTimer::regular(bool nacks_pending, Duration interval, double random_fraction) noexcept {
    const Duration g = scale(trr_interval, clamped(random_fraction, 0.5) + 0.5);
    RegularVerdict verdict = RegularVerdict::Send;
    if (trr_interval != Duration{} && t_rr_last && t_rr_next < t_rr_last->plus(g)) {
        verdict = nacks_pending ? RegularVerdict::SendWithoutMetrics : RegularVerdict::Suppress;
    } else {
        t_rr_last = t_rr_next;
    }
    tp = t_rr_next;
    t_rr = interval;
    t_rr_next = t_rr_next.plus(interval);
    allow_early = true;
    t_ef.reset();
    return verdict;
}

FeedbackVerdict AvpfTimer::feedback(Instant now, std::optional<Duration> deadline, double random_fraction) noexcept {
    using K = FeedbackVerdict::Kind;
    if (!t_ef) {
        if (t_rr_next.since(now) >= dither_max() && allow_early) {
            t_ef = now.plus(scale(dither_max(), clamped(random_fraction, 0.5)));
            allow_early = false;
            const Instant old_next = t_rr_next;
            t_rr_next = tp.plus(times(t_rr, 2));
            tp = old_next;
            return {K::Early, *t_ef};
        }
        if (deadline && t_rr_next.since(now) >= *deadline) return {K::TooLate, t_rr_next};
        return {K::AtRegular, t_rr_next};
    }
    const Instant at = std::max(now, *t_ef);
    if (deadline && at.since(now) >= *deadline) return {K::TooLate, at};
    return {K::Early, at};
}

}  // namespace kelvor::rtp::avpf
