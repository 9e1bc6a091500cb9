/*
 * Turns a stream's loss, round trip and delay into one score, and compares two snapshots field by
 * field.
 */
#include "kelvor-rtp/stats/stream_statistics.hpp"

#include <cmath>

namespace kelvor::rtp::stats {

float StreamStatistics::score() const noexcept {
    auto seconds = [](const Duration& d) {
        return static_cast<float>(d.seconds) + static_cast<float>(d.nanos) / 1e9f;
    };
    // Each term reaches 1 at its limit, and only the worst one counts. Loss of 10 % gives 0.5, a
    // 200 ms round trip 0.25 and a 100 ms delay 0.2, so the score is 50. An unmeasured round trip
    // costs nothing.
    const float terms[] = {
        quality.loss_rate * 100.0f / 20.0f,
        round_trip ? seconds(*round_trip) / 0.8f : 0.0f,
        seconds(quality.delay) * 2.0f,
    };
    // Starting from zero keeps negative terms from lifting the score above 100.
    float worst = 0.0f;
    for (float t : terms) {
        if (!std::isnan(t) && t > worst) worst = t;
    }
    if (worst > 1.0f) worst = 1.0f;
    return (1.0f - worst) * 100.0f;
}

bool operator==(const StreamStatistics& a, const StreamStatistics& b) noexcept {
    const playout::Quality& p = a.quality;
    const playout::Quality& q = b.quality;
    // The members are listed by hand, so a new one takes part in the comparison only once it is
    // added here.
    const bool same_quality = p.received == q.received && p.lost == q.lost && p.discarded_late == q.discarded_late &&
                              p.discarded_overflow == q.discarded_overflow && p.duplicates == q.duplicates &&
                              p.reordered == q.reordered && p.shrunk == q.shrunk && p.stretched == q.stretched &&
                              p.underruns == q.underruns && p.silenced == q.silenced && p.delay == q.delay &&
                              p.target_delay == q.target_delay && p.jitter == q.jitter && p.loss_rate == q.loss_rate;
    return same_quality && a.codec == b.codec && a.round_trip == b.round_trip && a.packets_sent == b.packets_sent &&
           a.octets_sent == b.octets_sent && a.fec_recovered == b.fec_recovered && a.silent_for == b.silent_for &&
           a.voip_metrics == b.voip_metrics && a.feedback == b.feedback && a.feedback_counts == b.feedback_counts;
}

}  // namespace kelvor::rtp::stats
