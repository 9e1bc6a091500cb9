#pragma once
// Q15 gains and the two frame sums the recorder and the two-call join use.
#include <cstdint>
#include <span>

namespace kelvor::nway::mix {

inline constexpr std::uint32_t unity = 32768;

// x × gain / 32768, rounded half away from zero.
constexpr std::int64_t scale_q15(std::int64_t x, std::uint32_t gain) noexcept {
    const std::int64_t p = x * static_cast<std::int64_t>(gain);
    return p >= 0 ? (p + 16384) >> 15 : -((16384 - p) >> 15);
}

// How many output samples were clipped, and the largest magnitude among them.
struct Clipping {
    std::uint64_t clipped = 0;
    std::uint64_t peak = 0;
    friend bool operator==(const Clipping&, const Clipping&) = default;
};

// out[i] = Σ inputs[k][i] × gains[k] (0 past an input's end, unity for a missing
// gain), saturated to 16 bits.
Clipping sum_scaled_into(std::span<std::int16_t> out, std::span<const std::span<const std::int16_t>> inputs,
                         std::span<const std::uint32_t> gains);
// into[i] += other[i] over the shorter length, saturated to 16 bits.
Clipping add_into(std::span<std::int16_t> into, std::span<const std::int16_t> other);

}  // namespace kelvor::nway::mix
