#pragma once
// A clean tone to capture and the pitch of what was played.
#include <algorithm>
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

// The median of the frequencies of `x`'s 100 ms windows: a few windows that a lost or
// concealed frame broke do not move it, audio that is not the tone does.
inline double medianFrequencyOf(std::span<const std::int16_t> x, std::uint32_t rate) {
    const std::size_t window = rate / 10;
    std::vector<double> each;
    for (std::size_t at = 0; window > 0 && at + window <= x.size(); at += window) {
        each.push_back(frequencyOf(x.subspan(at, window), rate));
    }
    if (each.empty()) return 0;
    std::nth_element(each.begin(), each.begin() + static_cast<std::ptrdiff_t>(each.size() / 2), each.end());
    return each[each.size() / 2];
}

// The frequency, in `step` hertz between `low` and `high`, where `x` carries the most energy
// (a Goertzel filter at each): a tone cut by gaps or concealed frames keeps its peak where
// the zero crossings of its broken windows do not keep their count.
inline double peakFrequencyOf(std::span<const std::int16_t> x, std::uint32_t rate, double low, double high,
                              double step = 1.0) {
    double best = 0, bestPower = 0;
    for (double hz = low; hz <= high; hz += step) {
        const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
        double s1 = 0, s2 = 0;
        for (const std::int16_t v : x) {
            const double s0 = v + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        if (power > bestPower) best = hz, bestPower = power;
    }
    return best;
}

// One G.711 µ-law byte as a linear sample (ITU-T G.711), for reading PCMU off the wire.
inline std::int16_t ulawSample(std::uint8_t code) {
    code = static_cast<std::uint8_t>(~code);
    const int exponent = (code >> 4) & 7;
    const int magnitude = ((((code & 0x0F) << 3) + 0x84) << exponent) - 0x84;
    return static_cast<std::int16_t>(code & 0x80 ? -magnitude : magnitude);
}

}  // namespace binding_test
