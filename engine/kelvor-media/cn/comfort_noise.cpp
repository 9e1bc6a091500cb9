#include "kelvor-media/cn/comfort_noise.hpp"

#include <algorithm>

namespace kelvor::cn {
namespace {

constexpr std::array<std::int32_t, 128> amplitudes{
    32768, 29205, 26029, 23198, 20675, 18427, 16423, 14637, 13045, 11627, 10362, 9235,
    8231, 7336, 6538, 5827, 5193, 4629, 4125, 3677, 3277, 2920, 2603, 2320,
    2068, 1843, 1642, 1464, 1305, 1163, 1036, 924, 823, 734, 654, 583,
    519, 463, 413, 368, 328, 292, 260, 232, 207, 184, 164, 146,
    130, 116, 104, 92, 82, 73, 65, 58, 52, 46, 41, 37,
    33, 29, 26, 23, 21, 18, 16, 15, 13, 12, 10, 9,
    8, 7, 7, 6, 5, 5, 4, 4, 3, 3, 3, 2,
    2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
};

}  // namespace

std::string CnError::message() const {
    return "a comfort-noise payload needs at least the level byte, and this one is empty";
}

std::expected<ComfortNoise, CnError> ComfortNoise::decode(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return std::unexpected(CnError{});
    ComfortNoise cn;
    cn.level = payload[0] & 0x7F;
    const std::size_t n = std::min<std::size_t>(payload.size() - 1, cn.reflection.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int b = payload[1 + i];
        cn.reflection[i] = static_cast<std::int16_t>(b == 255 ? 0 : 258 * b - 32766);
    }
    cn.count = static_cast<std::uint8_t>(n);
    return cn;
}

std::int32_t amplitude(std::uint8_t level) { return amplitudes[std::min<std::uint8_t>(level, 127)]; }

void Generator::fill(std::span<std::int16_t> out) {
    if (!params) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
        return;
    }
    const std::int64_t amp = amplitude(params->level);
    std::uint64_t s = state;
    for (auto& sample : out) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        const std::int64_t r = static_cast<std::int64_t>(s >> 48) - 32768;
        const std::int64_t p = r * amp;
        // Divide by 32768, rounding halves away from zero.
        const std::int64_t v = p >= 0 ? (p + 16384) >> 15 : -((-p + 16384) >> 15);
        sample = static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
    }
    state = s;
}

}  // namespace kelvor::cn
