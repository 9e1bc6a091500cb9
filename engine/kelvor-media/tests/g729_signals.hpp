#pragma once
// Test signals and measures shared by the G.729 tests.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace g729_test {

// A voiced, speech-like signal: a gliding harmonic source through two
// formant resonators, with a slow envelope.
inline std::vector<std::int16_t> voiced(std::size_t n, unsigned seed, double gain = 300) {
    std::vector<std::int16_t> v(n);
    double ph = 0;
    std::uint32_t s = seed;
    double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double f0 = 180 + 40 * std::sin(i * 0.0011 + seed);
        ph += 2 * M_PI * f0 / 8000;
        if (ph > 2 * M_PI) ph -= 2 * M_PI;
        double src = 0;
        for (int k = 2; k <= 15; ++k) src += std::sin(k * ph) / k;
        s = s * 1664525u + 1013904223u;
        src += 0.05 * (((s >> 16) & 1023) / 512.0 - 1);
        const double w1 = 2 * M_PI * 700 / 8000;
        const double y = src + 2 * 0.95 * std::cos(w1) * y1 - 0.95 * 0.95 * y2;
        y2 = y1;
        y1 = y;
        const double w2 = 2 * M_PI * 1800 / 8000;
        const double z = y + 2 * 0.9 * std::cos(w2) * z1 - 0.9 * 0.9 * z2;
        z2 = z1;
        z1 = z;
        const double env = 0.6 + 0.4 * std::sin(i * 0.0023 + seed);
        v[i] = static_cast<std::int16_t>(std::lround(std::clamp(z * env * gain, -32000.0, 32000.0)));
    }
    return v;
}

// Steady noise, lightly coloured, at a given peak amplitude.
inline std::vector<std::int16_t> noise(std::size_t n, unsigned seed, double amplitude) {
    std::vector<std::int16_t> v(n);
    std::uint32_t s = seed;
    double prev = 0;
    for (std::size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        const double white = ((s >> 16) & 0xffff) / 32768.0 - 1;
        prev = 0.5 * prev + white;
        v[i] = static_cast<std::int16_t>(std::lround(prev * amplitude / 2));
    }
    return v;
}

// White Gaussian noise at an rms level in dB below full scale.
inline std::vector<std::int16_t> white_noise(std::size_t n, unsigned seed, double dbfs) {
    std::vector<std::int16_t> v(n);
    const double sigma = 32768 * std::pow(10, dbfs / 20);
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    auto uniform = [&] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
    };
    for (auto& x : v) {
        const double u1 = uniform();
        const double u2 = uniform();
        const double g = sigma * std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
        x = static_cast<std::int16_t>(std::lround(std::clamp(g, -32768.0, 32767.0)));
    }
    return v;
}

inline double rms(const std::int16_t* x, std::size_t n) {
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return std::sqrt(e / static_cast<double>(n));
}

inline double db(double ratio) { return 20 * std::log10(ratio); }

// Segmental SNR (dB) of out against in delayed by lag, skipping the first
// frames while the codec settles; each segment's value is clamped.
inline double segmental_snr(const std::vector<std::int16_t>& in, const std::vector<std::int16_t>& out, int lag) {
    double sum = 0;
    int n = 0;
    for (std::size_t f = 10; (f + 1) * 80 + lag <= out.size() && (f + 1) * 80 <= in.size(); ++f) {
        double s = 0, e = 0;
        for (int i = 0; i < 80; ++i) {
            const double x = in[f * 80 + i];
            const double y = out[f * 80 + i + lag];
            s += x * x;
            e += (x - y) * (x - y);
        }
        sum += std::clamp(10 * std::log10((s + 1) / (e + 1)), -10.0, 35.0);
        ++n;
    }
    return n ? sum / n : 0;
}

// The delay (samples) at which out best matches in.
inline int best_lag(const std::vector<std::int16_t>& in, const std::vector<std::int16_t>& out) {
    int best = 0;
    double top = -100;
    for (int lag = 0; lag < 120; ++lag) {
        const double s = segmental_snr(in, out, lag);
        if (s > top) {
            top = s;
            best = lag;
        }
    }
    return best;
}

}  // namespace g729_test
