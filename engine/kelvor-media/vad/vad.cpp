#include "kelvor-media/vad/vad.hpp"

#include <algorithm>

#include "kelvor-media/vad/block_sums.hpp"

namespace kelvor::vad {

namespace {
constexpr std::int64_t least_floor = 25;
}

bool Vad::process(std::span<const std::int16_t> samples) {
    const std::size_t n = samples.size();
    if (n < 2) return false;

    // At most n × 2^30: far inside 63 bits for any block a frame holds.
    const auto sum = static_cast<std::int64_t>(sum_of_squares(samples));
    const std::uint64_t crossings = sign_changes(samples);
    const std::int64_t power = sum / static_cast<std::int64_t>(n);
    const std::int64_t f = std::max(floor_, least_floor);

    const bool speech = 2 * power >= 3 * f ||
                        (power > f && 8 * crossings >= 3 * (std::uint64_t{n} - 1));
    if (speech) {
        hangover_left_ = hangover_;
        if (!floor_set_) {
            floor_ = std::max(power, least_floor);
            floor_set_ = true;
        }
        return false;
    }

    const std::uint64_t held = hangover_left_;
    hangover_left_ = held > n ? static_cast<std::uint32_t>(held - n) : 0;
    if (!floor_set_) {
        floor_ = std::max(power, least_floor);
        floor_set_ = true;
        return held <= n;
    }
    if (held > n) return false;

    // Falls quickly toward a quieter floor and rises slowly toward a louder one.
    const std::int64_t d = power - floor_;
    std::int64_t step = 0;
    if (d < 0) step = d / 8 != 0 ? d / 8 : -1;
    else if (d > 0) step = d / 32 != 0 ? d / 32 : 1;
    floor_ = std::max(floor_ + step, least_floor);
    return true;
}

}  // namespace kelvor::vad
