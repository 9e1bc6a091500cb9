#pragma once
// A clean tone to capture and the pitch of what was played.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace binding_test {

inline std::vector<std::int16_t> tone(double hz, std::uint32_t rate, std::size_t samples, std::size_t from = 0,
                                      double amplitude = 8000) {
    std::vector<std::int16_t> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(from + i) / rate;
        out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * t)));
    }
    return out;
}

// The frequency of a clean tone from its rising zero crossings, in hertz; 0 for silence.
inline double frequencyOf(std::span<const std::int16_t> x, std::uint32_t rate) {
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

}  // namespace binding_test
