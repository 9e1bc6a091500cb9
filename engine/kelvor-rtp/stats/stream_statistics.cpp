#include "kelvor-rtp/stats/stream_statistics.hpp"

#include <cmath>

namespace kelvor::rtp::stats {

float StreamStatistics::score() const noexcept {
    auto seconds = [](const Duration& d) {
        return static_cast<float>(d.seconds) + static_cast<float>(d.nanos) / 1e9f;
    };
    const float terms[] = {
        quality.loss_rate * 100.0f / 20.0f,
        round_trip ? seconds(*round_trip) / 0.8f : 0.0f,
        seconds(quality.delay) * 2.0f,
    };
    float worst = 0.0f;
    for (float t : terms) {
        if (!std::isnan(t) && t > worst) worst = t;
    }
    if (worst > 1.0f) worst = 1.0f;
    return (1.0f - worst) * 100.0f;
}

}  // namespace kelvor::rtp::stats
