#pragma once
// Tone checks shared by the media tests: the power of one frequency in a run of samples.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>

namespace kelvor::test_support {

// Power of `hz` in `x` (Goertzel), scaled so that a sine of amplitude A gives about (A/2)².
inline double goertzel(std::span<const std::int16_t> x, double hz, std::uint32_t rate) {
    const double w = 2 * std::numbers::pi * hz / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::int16_t v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (double(x.size()) * double(x.size()));
}

}  // namespace kelvor::test_support
