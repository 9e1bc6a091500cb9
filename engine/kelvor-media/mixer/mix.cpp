#include "kelvor-media/mixer/mix.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace kelvor::nway::mix {
namespace {

std::int16_t clip(std::int64_t v, Clipping& c) {
    if (v > 32767 || v < -32768) {
        if (c.clipped != std::numeric_limits<std::uint64_t>::max()) ++c.clipped;
        c.peak = std::max<std::uint64_t>(c.peak, static_cast<std::uint64_t>(v < 0 ? -v : v));
        return v > 0 ? 32767 : -32768;
    }
    return static_cast<std::int16_t>(v);
}

}  // namespace

Clipping sum_scaled_into(std::span<std::int16_t> out, std::span<const std::span<const std::int16_t>> inputs,
                         std::span<const std::uint32_t> gains) {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    Clipping c;
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int64_t sum = 0;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            if (i >= inputs[k].size()) continue;
            const std::uint32_t g = k < gains.size() ? gains[k] : unity;
            sum = std::clamp(sum + scale_q15(inputs[k][i], g), lo, hi);
        }
        out[i] = clip(sum, c);
    }
    return c;
}

Clipping add_into(std::span<std::int16_t> into, std::span<const std::int16_t> other) {
    Clipping c;
    const std::size_t n = std::min(into.size(), other.size());
    for (std::size_t i = 0; i < n; ++i) into[i] = clip(std::int64_t{into[i]} + other[i], c);
    return c;
}

}  // namespace kelvor::nway::mix
