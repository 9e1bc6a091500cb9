#pragma once
// RFC 4585 §3.5 timing of regular and early RTCP for one point-to-point stream.
#include <cstdint>
#include <optional>

#include "kelvor-base/time.hpp"

namespace kelvor::rtp::avpf {

enum class RegularVerdict : std::uint8_t { Send, SendWithoutMetrics, Suppress };

struct FeedbackVerdict {
    enum class Kind : std::uint8_t { Early, AtRegular, TooLate };
    Kind kind = Kind::Early;
    Instant at;
    friend bool operator==(const FeedbackVerdict&, const FeedbackVerdict&) = default;
};

// `d` × max(`factor`, 0), saturating.
Duration scale(Duration d, double factor) noexcept;

struct AvpfTimer {
    Duration trr_interval;  // T_rr_interval, zero for none
    bool point_to_point = true;
    Instant tp;             // the last regular report, as scheduled
    Instant t_rr_next;      // the next regular report
    Duration t_rr;          // the last regular interval
    std::optional<Instant> t_rr_last;  // the last regular report actually sent
    std::optional<Instant> t_ef;       // the scheduled early report
    bool allow_early = true;

    // A regular report is due; `interval` is the regular interval now.
    RegularVerdict regular(bool nacks_pending, Duration interval, double random_fraction) noexcept;
    // Feedback wants out at `now`; `deadline` is how long it stays useful.
    FeedbackVerdict feedback(Instant now, std::optional<Duration> deadline, double random_fraction) noexcept;
    Duration dither_max() const noexcept;
};

}  // namespace kelvor::rtp::avpf
