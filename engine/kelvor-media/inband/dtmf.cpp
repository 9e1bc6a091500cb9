#include "kelvor-media/inband/dtmf.hpp"

#include <algorithm>
#include <cmath>

namespace kelvor::inband::dtmf {
namespace {

constexpr double tones[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
constexpr char names[17] = "0123456789*#ABCD";
// Key by row (low tone) and column (high tone).
constexpr std::uint8_t keypad[4][4] = {{1, 2, 3, 12}, {4, 5, 6, 13}, {7, 8, 9, 14}, {10, 0, 11, 15}};

std::uint64_t whole_samples(double t) { return t <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(t)); }

}  // namespace

std::optional<Digit> Digit::from_char(char c) {
    if (c >= '0' && c <= '9') return Digit{static_cast<std::uint8_t>(c - '0')};
    if (c == '*') return Digit{10};
    if (c == '#') return Digit{11};
    if (c >= 'A' && c <= 'D') return Digit{static_cast<std::uint8_t>(12 + c - 'A')};
    if (c >= 'a' && c <= 'd') return Digit{static_cast<std::uint8_t>(12 + c - 'a')};
    return std::nullopt;
}

char Digit::as_char() const { return key < 16 ? names[key] : '\0'; }

namespace {

// Row and column of each key, from the keypad.
struct Place {
    std::uint8_t row[16];
    std::uint8_t column[16];
};
constexpr Place places = [] {
    Place p{};
    for (std::uint8_t r = 0; r < 4; ++r)
        for (std::uint8_t c = 0; c < 4; ++c) {
            p.row[keypad[r][c]] = r;
            p.column[keypad[r][c]] = c;
        }
    return p;
}();

}  // namespace

double Digit::low_hz() const { return key < 16 ? tones[places.row[key]] : 0; }

double Digit::high_hz() const { return key < 16 ? tones[4 + places.column[key]] : 0; }

namespace {

[[gnu::always_inline]] inline std::size_t strongest_index(const analysis::Window& window, std::size_t first) {
    // Of powers within a hair of the largest the larger magnitude wins, the
    // later on a tie: that is the largest power, the later on a tie.
    // Without branches: which is larger is as good as random on speech.
    std::size_t best = first;
    double most = window.magnitude_squared(first);
    for (std::size_t i = first + 1; i < first + 4; ++i) {
        const double p = window.magnitude_squared(i);
        const std::size_t larger = p >= most;
        best ^= (best ^ i) & (0 - larger);
        most = std::max(p, most);
    }
    return best;
}

}  // namespace

std::optional<std::pair<std::size_t, analysis::Reading>> strongest(const analysis::Window& window,
                                                                   std::size_t first) {
    const std::size_t k = strongest_index(window, first);
    return std::pair{k, window.reading(k)};
}

DtmfDetector::DtmfDetector(bool wideband, const DtmfConfig& config)
    : config_(config),
      analyzer_(wideband, 20, 5, tones),
      lookahead_(4),
      runs_(analyzer_.hop_length(), config.longest_gap_ms * (wideband ? 16.0 : 8.0)),
      min_power_(analysis::level_power(config.min_level_dbm0)),
      steadiness_(2 * config.frequency_tolerance * 5.0 / std::max<std::uint32_t>(config.min_duration_ms, 1)),
      reverse_(std::pow(10.0, config.reverse_twist_db / 10)),
      normal_(std::pow(10.0, config.normal_twist_db / 10)),
      rest_(std::pow(10.0, config.signal_to_rest_db / 10)),
      harmonic_(std::pow(10.0, config.second_harmonic_db / 10)) {
    // The weakest response an accepted tone can have: its offset is at most
    // the tolerance, inside the window's main lobe.
    const double bin = static_cast<double>(analyzer_.rate()) / analyzer_.window_length();
    for (std::size_t k = 0; k < 8; ++k) {
        const double l = config.frequency_tolerance * tones[k] / bin;
        const double r = l < 1.9 ? analysis::hann_response(l) : 0.0;
        // |X|^2 to the most power a tone read there may have.
        most_power_[k] = 2 / (analyzer_.window_sum() * analyzer_.window_sum()) / (r * r) * 1.001;
    }
    rest_share_ = rest_ / (1 + rest_);
    // A window's raw energy is a whole number well inside a double's exact range,
    // so it is under the floor exactly when it is under the floor rounded up.
    const double least = 2 * min_power_ * analyzer_.window_sum_squares() * 0.999999999;
    ring_floor_ = least > 0 ? static_cast<std::uint64_t>(std::ceil(least)) : 0;
}

std::optional<Classification> DtmfDetector::classify() {
    Classification c;
    if (classify_into(c)) return c;
    return std::nullopt;
}

// The hop's digit into `out`, and whether there is one: an optional returned on
// the common way out was written a byte at a time and read back whole, which
// stalled every hop.
bool DtmfDetector::classify_into(Classification& out) {
    if (analyzer_.ring_energy() < ring_floor_) return false;
    const analysis::Window w = analyzer_.window();
    if (w.power() < 2 * min_power_) return false;
    if (analyzer_.frequency_count() < 8) return false;

    // Before any trigonometry: a pair that could not pass the level and
    // signal-to-rest tests even at the weakest response it may be read
    // with is no digit (the exact tests follow).
    const std::size_t li = strongest_index(w, 0);
    const std::size_t hi = strongest_index(w, 4);
    const double lmax = w.magnitude_squared(li) * most_power_[li];
    const double hmax = w.magnitude_squared(hi) * most_power_[hi];
    if (lmax < min_power_ || hmax < min_power_ || lmax + hmax < w.power() * rest_share_) return false;

    const auto low = std::optional{std::pair{li, w.reading(li)}};
    const auto high = std::optional{std::pair{hi, w.reading(hi)}};
    if (!low->second.has_estimate || !high->second.has_estimate) return false;
    const analysis::Reading& lr = low->second;
    const analysis::Reading& hr = high->second;
    const double lf = tones[low->first];
    const double hf = tones[high->first];
    if (std::fabs(lr.offset_hz) > config_.frequency_tolerance * lf) return false;
    if (std::fabs(hr.offset_hz) > config_.frequency_tolerance * hf) return false;
    if (lr.power < min_power_ || hr.power < min_power_) return false;
    if (hr.power > lr.power * reverse_) return false;
    if (lr.power > hr.power * normal_) return false;
    const double both = lr.power + hr.power;
    if (both < std::max(w.power() - both, 0.0) * rest_) return false;

    // A voice has strong harmonics where a pair of pure tones has none; the
    // pair's own skirts near the harmonic are taken out before judging it.
    const double measured[2] = {lf + lr.offset_hz, hf + hr.offset_hz};
    const double powers[2] = {lr.power, hr.power};
    const double sum_w = analyzer_.window_sum();
    const double bin = static_cast<double>(analyzer_.rate()) / analyzer_.window_length();
    double probes[2];
    w.probe_magnitudes(2 * measured[0], 2 * measured[1], probes[0], probes[1]);
    for (int t = 0; t < 2; ++t) {
        const double g = 2 * measured[t];
        double leak = 0;
        double response = 0;
        for (int u = 0; u < 2; ++u) {
            const double resp = analysis::hann_response((g - measured[u]) / bin);
            leak += std::sqrt(2 * powers[u]) / 2 * sum_w * resp;
            response += resp;
        }
        const double h = std::max(probes[t] - leak, 0.0) / std::max(1 - response, 0.1);
        const double amp = sum_w > 0 ? 2 * h / sum_w : 0;
        if (amp * amp / 2 > powers[t] * harmonic_) return false;
    }
    out = Classification{measured[0], measured[1], both, Digit{keypad[low->first][high->first - 4]}};
    return true;
}

bool DtmfDetector::is_steady(const Classification& c) const {
    if (!previous_ || !(previous_->key == c.key)) return true;
    return std::fabs(c.low_hz - previous_->low_hz) <= steadiness_ * c.key.low_hz() &&
           std::fabs(c.high_hz - previous_->high_hz) <= steadiness_ * c.key.high_hz();
}

void DtmfDetector::process(std::span<const std::int16_t> samples, DigitReporter& reporter) {
    while (!samples.empty()) {
        const auto fed = analyzer_.feed(samples);
        samples = samples.subspan(fed.taken);
        if (fed.hop_done) hop_done(reporter);
    }
}

void DtmfDetector::hop_done(DigitReporter& reporter) {
    Classification c;
    const bool found = classify_into(c);
    std::optional<analysis::Candidate> candidate;
    if (found && is_steady(c)) candidate = analysis::Candidate{c.key.key, c.power};
    if (found) {
        previous_ = c;
    } else {
        previous_.reset();
    }

    const auto leaving = lookahead_.push(analyzer_.hops() - 1, analyzer_.hop_mean_square(), candidate);
    if (!leaving) return;
    const auto step = runs_.step(*leaving);
    if (step.closed) settle(*step.closed, reporter);
    if (step.opened) announced_ = false;
    const auto& run = runs_.current();
    const double shortest = config_.min_duration_ms * (rate() / 1000.0);
    if (run && !announced_ && run->end - run->start >= shortest) {
        reporter.pressed(Digit{static_cast<std::uint8_t>(run->index)}, whole_samples(run->start));
        announced_ = true;
    }
}

void DtmfDetector::settle(const analysis::Run& run, DigitReporter& reporter) {
    const Digit key{static_cast<std::uint8_t>(run.index)};
    const auto start = whole_samples(run.start);
    const auto end = whole_samples(run.end);
    if (announced_) {
        reporter.released(key, start, end);
    } else if (run.end - run.start >= config_.min_duration_ms * (rate() / 1000.0)) {
        reporter.pressed(key, start);
        reporter.released(key, start, end);
    }
    announced_ = false;
}

}  // namespace kelvor::inband::dtmf
