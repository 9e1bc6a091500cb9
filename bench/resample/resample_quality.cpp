// The resampler's filter beside speexdsp's at quality 4, measured with pure
// tones through each converter: for every rate pair the engine uses, how far
// down a tone's alias (down) or image (up) comes out when the tone sits 13, 40,
// 100 and 250 Hz from the lower rate's Nyquist frequency, the weakest rejection
// anywhere across the band, and the passband's largest deviation up to 0.85 of
// that Nyquist frequency. The aim: every alias and image at least 60 dB down.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string_view>
#include <vector>

#include "converters.hpp"

using namespace kelvor::bench::resample;

namespace {

constexpr double offsets[] = {13, 40, 100, 250};

// Level in dB, relative to the input tone's, of what comes out at `probe` Hz when
// a one-second tone of `hz` Hz is converted; the settled middle half is projected
// onto the probe through a Kaiser window (a plain projection leaks the tone itself
// about 65 dB down, which would hide the filters' real rejection). 140 dB is the
// measure's floor.
double tone_level_db(const Convert& convert, std::uint32_t from, std::uint32_t to, double hz, double probe) {
    constexpr double amplitude = 10000;
    std::vector<std::int16_t> in(from);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / from)));
    const auto out = convert(in);
    const std::size_t begin = out.size() / 4, end = out.size() * 3 / 4;
    auto i0 = [](double x) {
        double sum = 1, term = 1;
        for (int k = 1; k < 300; ++k) {
            term *= x * x / 4 / (double(k) * double(k));
            sum += term;
        }
        return sum;
    };
    const double half = double(end - begin - 1) / 2;
    double re = 0, im = 0, weight = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const double x = (double(i - begin) - half) / half;
        const double window = i0(20 * std::sqrt(std::max(0.0, 1 - x * x)));
        const double w = 2 * std::numbers::pi * probe * i / to;
        re += window * out[i] * std::cos(w);
        im += window * out[i] * std::sin(w);
        weight += window;
    }
    const double level = 2 * std::hypot(re, im) / weight;
    return 20 * std::log10(std::max(level, 1e-3) / amplitude);
}

double folded(double hz, double rate) { return std::fabs(std::remainder(hz, rate)); }

// Rejection (dB down) of the alias or image of a tone `hz` Hz.
double rejection_db(const Convert& c, std::uint32_t from, std::uint32_t to, double hz) {
    const double lands = from > to ? folded(hz, to) : folded(from - hz, to);
    return -tone_level_db(c, from, to, hz, lands);
}

struct Row {
    double near[std::size(offsets)];
    double weakest = 1000;
    double flat = 0;
};

Row measure(Convert (*make)(std::uint32_t, std::uint32_t), std::uint32_t from, std::uint32_t to) {
    const double nyquist = std::min(from, to) / 2.0;
    Row row;
    for (std::size_t k = 0; k < std::size(offsets); ++k) {
        const double hz = from > to ? nyquist + offsets[k] : nyquist - offsets[k];
        row.near[k] = rejection_db(make(from, to), from, to, hz);
        row.weakest = std::min(row.weakest, row.near[k]);
    }
    std::vector<double> across;
    if (from > to) {
        for (double f = 1.1 * nyquist; f < 0.97 * from / 2.0; f += nyquist / 10) across.push_back(f);
    } else {
        for (double f = 100; f < nyquist; f += nyquist / 10) across.push_back(f);
    }
    for (const double f : across) {
        const double lands = from > to ? folded(f, to) : folded(from - f, to);
        if (std::fabs(lands - f) >= 20) row.weakest = std::min(row.weakest, rejection_db(make(from, to), from, to, f));
    }
    for (double f = 100; f <= 0.85 * nyquist; f += nyquist / 20)
        row.flat = std::max(row.flat, std::fabs(tone_level_db(make(from, to), from, to, f, f)));
    row.flat = std::max(row.flat, std::fabs(tone_level_db(make(from, to), from, to, 0.85 * nyquist, 0.85 * nyquist)));
    return row;
}

}  // namespace

int main() {
    std::printf("resampler quality, ours vs speexdsp q%d: alias (down) or image (up) of a tone this far from the\n"
                "lower rate's Nyquist frequency, in dB below the tone; weakest anywhere across the band; largest\n"
                "passband deviation up to 0.85 of that Nyquist frequency. Aim: every alias and image >= 60 dB down\n",
                speex_quality);
    std::printf("%-17s %-9s %7s %7s %7s %7s %8s %9s\n", "rate pair (Hz)", "side", "13 Hz", "40 Hz", "100 Hz", "250 Hz",
                "weakest", "flat (dB)");
    int met = 0;
    for (const auto& p : rate_pairs) {
        const Row a = measure(ours, p.from, p.to);
        const Row b = measure(speex, p.from, p.to);
        char pair[32];
        std::snprintf(pair, sizeof pair, "%u -> %u", p.from, p.to);
        for (const auto& [side, row] : {std::pair{"ours", &a}, std::pair{"speexdsp", &b}}) {
            std::printf("%-17s %-9s", side == std::string_view("ours") ? pair : "", side);
            for (const double n : row->near) std::printf(" %7.1f", n);
            std::printf(" %8.1f %9.4f\n", row->weakest, row->flat);
        }
        if (a.weakest >= 60) ++met;
    }
    std::printf("ours meets the aim on %d of %zu rate pairs\n", met, std::size(rate_pairs));
    return 0;
}
