// The resampler's filter beside speexdsp's at quality 4, measured with pure
// tones through each converter, for every rate pair the engine uses.
//
// The stop-band is everything at or above the lower rate's Nyquist frequency:
// down, the input tones from there up to the input's Nyquist frequency, each of
// which folds into the output band (its alias); up, the images every input tone
// up to the input's Nyquist frequency leaves around each multiple of the input
// rate, up to the output's Nyquist frequency. The sweep steps the tones by a
// fortieth of that Nyquist frequency and adds tones 13, 40, 100 and 250 Hz past
// it (down) or short of it (up), where the transition band ends. Per pair it
// prints the rejection of those four near the Nyquist frequency, the worst
// anywhere in the stop-band, the worst from 1.1 times the Nyquist frequency on
// (past either filter's transition band), and the passband's largest deviation
// up to 0.85 of the Nyquist frequency.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string_view>
#include <vector>

#include "converters.hpp"

using namespace kelvor::bench::resample;

namespace {

constexpr double offsets[] = {13, 40, 100, 250};
constexpr double amplitude = 10000;
// Components closer than this to the tone itself cannot be told from it.
constexpr double apart_hz = 20;

// The analysis window over the settled middle half of the output: Kaiser,
// beta 20, whose own leakage stays far below what is measured (a plain
// projection leaks the tone about 65 dB down). Kept per length.
const std::vector<double>& window(std::size_t n) {
    static std::vector<double> w;
    if (w.size() == n) return w;
    auto i0 = [](double x) {
        double sum = 1, term = 1;
        for (int k = 1; k < 300; ++k) {
            term *= x * x / 4 / (double(k) * double(k));
            sum += term;
        }
        return sum;
    };
    w.resize(n);
    const double half = double(n - 1) / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = (double(i) - half) / half;
        w[i] = i0(20 * std::sqrt(std::max(0.0, 1 - x * x)));
    }
    return w;
}

std::vector<std::int16_t> tone(std::uint32_t rate, double hz) {
    std::vector<std::int16_t> in(rate);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
    return in;
}

// Level in dB, relative to the input tone's, of what the converted signal holds
// at `probe` Hz. 140 dB down is the measure's floor.
double level_db(const std::vector<std::int16_t>& out, std::uint32_t to, double probe) {
    const std::size_t begin = out.size() / 4, n = out.size() / 2;
    const auto& w = window(n);
    const double step = 2 * std::numbers::pi * probe / to;
    const std::complex<double> turn = std::polar(1.0, -step);
    std::complex<double> at = std::polar(1.0, -step * double(begin)), acc = 0;
    double weight = 0;
    for (std::size_t i = 0; i < n; ++i) {
        acc += w[i] * double(out[begin + i]) * at;
        weight += w[i];
        at *= turn;
        if (i % 1024 == 1023) at /= std::abs(at);
    }
    return 20 * std::log10(std::max(2 * std::abs(acc) / weight, 1e-3) / amplitude);
}

double folded(double hz, double rate) { return std::fabs(std::remainder(hz, rate)); }

struct Row {
    double near[std::size(offsets)];
    double worst = 1000;      // anywhere from the Nyquist frequency on
    double worst_past = 1000;  // from 1.1 times it on
    double flat = 0;
};

// Rejection (dB down) of every stop-band component of a tone of `hz` Hz, folded
// into the row; returns the weakest.
double sweep_tone(const Convert& convert, std::uint32_t from, std::uint32_t to, double hz, Row& row) {
    const double nyquist = std::min(from, to) / 2.0;
    const auto out = convert(tone(from, hz));
    double weakest = 1000;
    auto note = [&](double at, double lands) {
        if (std::fabs(lands - hz) < apart_hz && from < to) return;
        const double down = -level_db(out, to, lands);
        weakest = std::min(weakest, down);
        row.worst = std::min(row.worst, down);
        if (at >= 1.1 * nyquist) row.worst_past = std::min(row.worst_past, down);
    };
    if (from > to) {
        note(hz, folded(hz, to));
    } else {
        for (std::uint32_t k = 1; double(k) * from - hz < to / 2.0; ++k) {
            note(double(k) * from - hz, double(k) * from - hz);
            if (double(k) * from + hz < to / 2.0) note(double(k) * from + hz, double(k) * from + hz);
        }
    }
    return weakest;
}

Row measure(Convert (*make)(std::uint32_t, std::uint32_t), std::uint32_t from, std::uint32_t to) {
    const double nyquist = std::min(from, to) / 2.0;
    Row row;
    for (std::size_t k = 0; k < std::size(offsets); ++k) {
        const double hz = from > to ? nyquist + offsets[k] : nyquist - offsets[k];
        row.near[k] = sweep_tone(make(from, to), from, to, hz, row);
    }
    const double step = nyquist / 40;
    if (from > to) {
        for (double f = nyquist + step; f < from / 2.0 - offsets[0]; f += step) sweep_tone(make(from, to), from, to, f, row);
        sweep_tone(make(from, to), from, to, from / 2.0 - offsets[0], row);
    } else {
        for (double f = step; f < nyquist; f += step) sweep_tone(make(from, to), from, to, f, row);
    }
    for (double f = 100; f <= 0.85 * nyquist; f += nyquist / 20)
        row.flat = std::max(row.flat, std::fabs(level_db(make(from, to)(tone(from, f)), to, f)));
    row.flat = std::max(row.flat, std::fabs(level_db(make(from, to)(tone(from, 0.85 * nyquist)), to, 0.85 * nyquist)));
    return row;
}

}  // namespace

int main() {
    std::printf("resampler quality, ours vs speexdsp q%d, dB below the tone: alias (down) or image (up) of a tone this\n"
                "far from the lower rate's Nyquist frequency N; the worst over the whole stop-band sweep (every tone up\n"
                "to the input's Nyquist frequency, every image up to the output's) from N and from 1.1 N on; the largest\n"
                "passband deviation up to 0.85 N\n",
                speex_quality);
    std::printf("%-17s %-9s %7s %7s %7s %7s %8s %9s %9s\n", "rate pair (Hz)", "side", "13 Hz", "40 Hz", "100 Hz",
                "250 Hz", "worst>=N", "worst>=1.1N", "flat (dB)");
    int met = 0, met_past = 0, has_past = 0;
    double lo[2] = {1000, 1000}, hi[2] = {0, 0}, lo_past[2] = {1000, 1000}, hi_past[2] = {0, 0};
    for (const auto& p : rate_pairs) {
        const Row rows[2] = {measure(ours, p.from, p.to), measure(speex, p.from, p.to)};
        char pair[32];
        std::snprintf(pair, sizeof pair, "%u -> %u", p.from, p.to);
        for (int side = 0; side < 2; ++side) {
            const Row& row = rows[side];
            std::printf("%-17s %-9s", side == 0 ? pair : "", side == 0 ? "ours" : "speexdsp");
            for (const double n : row.near) std::printf(" %7.1f", n);
            std::printf(" %8.1f", row.worst);
            // 44.1 and 48 kHz have no stop-band from 1.1 N on: 1.1 N is past 24 kHz.
            if (row.worst_past < 1000) {
                std::printf(" %11.1f", row.worst_past);
                lo_past[side] = std::min(lo_past[side], row.worst_past);
                hi_past[side] = std::max(hi_past[side], row.worst_past);
            } else {
                std::printf(" %11s", "-");
            }
            std::printf(" %9.4f\n", row.flat);
            lo[side] = std::min(lo[side], row.worst);
            hi[side] = std::max(hi[side], row.worst);
        }
        // As printed, to a tenth of a dB: two different filters reading the same
        // level, as on several pairs here, is a floor of the measure, not of either.
        auto at_least = [](double a, double b) { return std::lround(a * 10) >= std::lround(b * 10); };
        if (at_least(rows[0].worst, rows[1].worst)) ++met;
        if (at_least(rows[0].worst_past, rows[1].worst_past)) ++met_past;
        if (rows[1].worst_past < 1000) ++has_past;
    }
    std::printf("worst stop-band from N per pair: ours %.1f-%.1f dB, speexdsp %.1f-%.1f dB; from 1.1 N: ours %.1f-%.1f dB, "
                "speexdsp %.1f-%.1f dB\n",
                lo[0], hi[0], lo[1], hi[1], lo_past[0], hi_past[0], lo_past[1], hi_past[1]);
    std::printf("ours at least speexdsp's worst on %d of %zu rate pairs from N, %d of %d from 1.1 N\n", met,
                std::size(rate_pairs), met_past - (int(std::size(rate_pairs)) - has_past), has_past);
    return 0;
}
