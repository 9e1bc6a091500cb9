/*
 * Recognises call progress tones and three-part special information tones in received audio.
 * process() feeds each sample to two analyzers; a completed hop is classified, delayed by a
 * lookahead and joined into runs. Runs of cadence tones build a history of tone and silence
 * lengths per frequency set, which is compared with the on/off patterns, while a tone without a
 * pattern is reported as soon as it has lasted long enough. Special information runs must arrive
 * as first, second and third segment, each of acceptable length. The reporter is called from
 * inside process().
 */
#include "kelvor-media/inband/progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvor::inband::progress {
namespace {

// Listed in the order the segments must arrive, as the index is compared with sit_next_.
constexpr double sit_tones[3] = {950, 1400, 1800};

std::uint64_t whole_samples(double t) { return t <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(t)); }

std::uint32_t whole_ms(double ms) {
    // Written as a negation so that NaN also gives 0.
    if (!(ms > 0)) return 0;
    const double r = std::round(ms);
    return r >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(r);
}

}  // namespace

// Patterns are on/off pairs in milliseconds, and an empty pattern means a continuous tone. Several
// entries may share their frequencies, in which case rhythm alone tells them apart.
std::vector<Cadence> cadences(Region region) {
    using T = ProgressTone;
    switch (region) {
        case Region::Europe:
            return {{{425}, {}, T::Dial},
                    {{425}, {{1000, 4000}}, T::Ringback},
                    {{425}, {{500, 500}}, T::Busy},
                    {{425}, {{250, 250}}, T::Congestion},
                    {{425}, {{200, 200}, {200, 4400}}, T::CallWaiting}};
        case Region::NorthAmerica:
            return {{{350, 440}, {}, T::Dial},
                    {{440, 480}, {{2000, 4000}}, T::Ringback},
                    {{480, 620}, {{500, 500}}, T::Busy},
                    {{480, 620}, {{250, 250}}, T::Congestion},
                    {{440}, {{300, 9700}}, T::CallWaiting}};
        case Region::UnitedKingdom:
            return {{{350, 440}, {}, T::Dial},
                    {{400, 450}, {{400, 200}, {400, 2000}}, T::Ringback},
                    {{400}, {{375, 375}}, T::Busy},
                    {{400}, {{400, 350}, {225, 525}}, T::Congestion},
                    {{400}, {{100, 2000}}, T::CallWaiting}};
    }
    return {};
}

void push_span(History& h, Span span) {
    if (h.count == History::most) {
        // The two oldest spans go together, one tone and one silence, so the alternation keeps its
        // place in the array.
        std::copy(h.spans.begin() + 2, h.spans.end(), h.spans.begin());
        h.count -= 2;
    }
    h.spans[h.count++] = span;
}

// Compares the newest spans with the pattern, which must be called for just after a tone span was
// pushed, since the comparison ends on a tone.
bool matches_cadence(const History& h, std::span<const OnOff> pattern, const ProgressConfig& config,
                     double samples_per_ms) {
    const std::size_t n = pattern.size();
    const std::size_t cycles = std::clamp<std::uint32_t>(config.cycles, 1, 4);
    // The extra one is the closing tone: one pair over 2 cycles needs 5 spans, tone, silence,
    // tone, silence, tone.
    const std::size_t need = 2 * n * cycles + 1;
    if (n == 0 || h.count < need || samples_per_ms <= 0) return false;
    const std::size_t first = h.count - need;
    // Listening may have begun partway through the pattern, so each pair gets a turn as the first.
    // For 400/200, 400/2000 at rotation 1, v runs 2, 3, 0, 1, 2 and the expected lengths are 400,
    // 2000, 400, 200, 400.
    for (std::size_t rotation = 0; rotation < n; ++rotation) {
        bool fits = true;
        for (std::size_t k = 0; k < need && fits; ++k) {
            const std::size_t v = (2 * rotation + k) % (2 * n);
            const OnOff& pair = pattern[v / 2];
            const double expected = v % 2 == 0 ? pair.on_ms : pair.off_ms;
            const double measured = static_cast<double>(h.spans[first + k].length) / samples_per_ms;
            // The absolute tolerance takes over for short spans, where a relative one would be
            // narrower than the measurement can resolve.
            const double slack = std::max(config.relative_tolerance * expected,
                                          static_cast<double>(config.absolute_tolerance_ms));
            fits = std::fabs(measured - expected) <= slack;
        }
        if (fits) return true;
    }
    return false;
}

ProgressDetector ProgressDetector::with_config(bool wideband, std::span<const Cadence> cadences,
                                               const ProgressConfig& config) {
    return ProgressDetector(wideband, cadences, config);
}

namespace {

// Merges frequencies less than 0.5 Hz apart. Positions in this list are the indices used by both
// the tone analyzer and the signatures, so its order must not change afterwards.
std::vector<double> frequency_list(std::span<const Cadence> cadences) {
    std::vector<double> out;
    for (const auto& c : cadences)
        for (double f : c.frequencies)
            if (std::none_of(out.begin(), out.end(), [&](double g) { return std::fabs(g - f) < 0.5; }))
                out.push_back(f);
    return out;
}

}  // namespace

ProgressDetector::ProgressDetector(bool wideband, std::span<const Cadence> cadences, const ProgressConfig& config)
    : config_(config),
      cadences_(cadences.begin(), cadences.end()),
      reported_(cadences.size(), false),
      frequencies_(frequency_list(cadences)),
      tones_(wideband, 50, 10, frequencies_),
      sit_(wideband, 20, 5, sit_tones),
      tone_lookahead_(5),
      sit_lookahead_(4),
      tone_runs_(tones_.hop_length(), 40.0 * (wideband ? 16 : 8)),
      sit_runs_(sit_.hop_length(), 10.0 * (wideband ? 16 : 8)),
      min_power_(analysis::level_power(config.min_level_dbm0)),
      samples_per_ms_(wideband ? 16.0 : 8.0) {
    // matches_cadence() applies the same limits itself; close_run() computes with the stored
    // value, and the two must agree.
    config_.cycles = std::clamp<std::uint32_t>(config_.cycles, 1, 4);
    // Gives each distinct set of frequencies one signature. The European cadences all use 425 and
    // share signature 0, whereas the North American ones give {0, 1}, {1, 2}, {2, 3} and {1} over
    // the list 350, 440, 480, 620.
    for (const auto& c : cadences_) {
        std::vector<std::uint32_t> set;
        for (double f : c.frequencies) {
            for (std::uint32_t i = 0; i < frequencies_.size(); ++i)
                if (std::fabs(frequencies_[i] - f) < 0.5 && std::find(set.begin(), set.end(), i) == set.end())
                    set.push_back(i);
        }
        // Sorted so that the same tones listed in another order yield the same signature.
        std::sort(set.begin(), set.end());
        auto it = std::find(signatures_.begin(), signatures_.end(), set);
        if (it == signatures_.end()) {
            signatures_.push_back(set);
            it = signatures_.end() - 1;
        }
        cadence_signature_.push_back(static_cast<std::uint32_t>(it - signatures_.begin()));
    }
    histories_.resize(signatures_.size());
}

// Picks the signature that explains the most power in the window, the later one on a tie. A
// candidate must be loud enough, stand out from the remaining power and have its tones at similar
// strength.
std::optional<analysis::Candidate> ProgressDetector::classify() {
    const analysis::Window w = tones_.window();
    const double sum_w = tones_.window_sum();
    if (sum_w <= 0) return std::nullopt;
    std::optional<analysis::Candidate> best;
    const double to_rest = std::pow(10.0, config_.tone_to_rest_db / 10);
    const double spread = std::pow(10.0, config_.spread_db / 10);
    for (std::uint32_t s = 0; s < signatures_.size(); ++s) {
        if (signatures_[s].empty()) continue;
        double sum = 0, most = 0, least = std::numeric_limits<double>::infinity();
        for (std::uint32_t i : signatures_[s]) {
            // Turns the window's magnitude into a sine amplitude, whose power is half its square.
            const double a = 2 * w.reading(i).magnitude / sum_w;
            const double p = a * a / 2;
            sum += p;
            most = std::max(most, p);
            least = std::min(least, p);
        }
        if (sum < min_power_ || sum < to_rest * std::max(w.power() - sum, 0.0) || most > spread * least) continue;
        // With 440 and 480 both sounding, {440} alone accounts for less power than {440, 480}, so
        // the pair wins.
        if (!best || sum >= best->score) best = analysis::Candidate{s, sum};
    }
    return best;
}

std::optional<analysis::Candidate> ProgressDetector::classify_sit() {
    const analysis::Window w = sit_.window();
    analysis::Reading r[3];
    std::uint32_t k = 0;
    for (std::uint32_t i = 0; i < 3; ++i) {
        r[i] = w.reading(i);
        if (r[i].magnitude >= r[k].magnitude) k = i;
    }
    const auto& best = r[k];
    if (!best.has_estimate || std::fabs(best.offset_hz) > config_.sit_tolerance_hz) return std::nullopt;
    if (best.power < min_power_) return std::nullopt;
    if (best.power < std::pow(10.0, config_.tone_to_rest_db / 10) * std::max(w.power() - best.power, 0.0))
        return std::nullopt;
    // Accepted hops also feed the averages from which close_sit_run() derives the reported
    // frequencies, so classifying a hop twice would count it twice.
    sit_offset_sum_[k] += best.offset_hz;
    ++sit_offset_count_[k];
    return analysis::Candidate{k, best.power};
}

// Records the silence since this signature last ended. Another tone heard in between counts as
// silence here, and the first run has nothing before it to record.
void ProgressDetector::open_run(std::uint32_t signature, std::uint64_t start) {
    History& h = histories_[signature];
    if (h.ended) push_span(h, Span{h.ended_at, start > h.ended_at ? start - h.ended_at : 0});
}

// Adds the finished tone to its signature's history, then tests the patterns that share the
// signature. A cadence is therefore announced at the end of a tone, never during one.
void ProgressDetector::close_run(const analysis::Run& run, ProgressReporter& reporter) {
    History& h = histories_[run.index];
    const std::uint64_t start = whole_samples(run.start);
    const std::uint64_t end = std::max(whole_samples(run.end), start);
    push_span(h, Span{start, end - start});
    h.ended = true;
    h.ended_at = end;
    const std::size_t need_per_pair = 2 * config_.cycles;
    for (std::size_t c = 0; c < cadences_.size(); ++c) {
        const Cadence& cad = cadences_[c];
        if (cadence_signature_[c] != run.index || cad.pattern.empty()) continue;
        if (matches_cadence(h, cad.pattern, config_, samples_per_ms_)) {
            // Reported once for as long as the pattern keeps matching; the first mismatch rearms
            // it, so a cadence that returns later is reported again.
            if (!reported_[c]) {
                reporter.tone(cad.tone, h.from_end(need_per_pair * cad.pattern.size()).start);
                reported_[c] = true;
            }
        } else {
            reported_[c] = false;
        }
    }
}

// sit_start_ needs no reset, because a new sequence has to begin with segment 0, which overwrites
// it.
void ProgressDetector::forget_sit() {
    sit_next_ = 0;
    sit_lengths_ = {};
    sit_offset_sum_ = {};
    sit_offset_count_ = {};
}

void ProgressDetector::close_sit_run(const analysis::Run& run, ProgressReporter& reporter) {
    const double ms = (run.end - run.start) / samples_per_ms_;
    if (ms < config_.sit_min_ms || ms > config_.sit_max_ms) {
        forget_sit();
        return;
    }
    const std::uint64_t length = whole_samples(run.end - run.start);
    // After segments 0 and 1, another 0 drops both and starts over with itself, while 0 followed
    // by 2 leaves nothing. The saved offsets belong to the segment just closed and would be lost
    // in forget_sit().
    if (run.index != sit_next_) {
        // Out of order: only a first segment can begin a new sequence.
        const double sum0 = sit_offset_sum_[0];
        const std::uint32_t count0 = sit_offset_count_[0];
        forget_sit();
        if (run.index != 0) return;
        sit_offset_sum_[0] = sum0;
        sit_offset_count_[0] = count0;
    }
    if (run.index == 0) sit_start_ = whole_samples(run.start);
    sit_lengths_[run.index] = length;
    sit_next_ = run.index + 1;
    if (sit_next_ < 3) return;

    std::array<double, 3> freqs{};
    std::array<std::uint32_t, 3> lengths{};
    for (int i = 0; i < 3; ++i) {
        // The nominal frequency plus the mean offset: offsets adding up to 40 Hz over 10 hops turn
        // 950 into 954.
        freqs[i] = sit_tones[i] + (sit_offset_count_[i] ? sit_offset_sum_[i] / sit_offset_count_[i] : 0.0);
        lengths[i] = whole_ms(static_cast<double>(sit_lengths_[i]) / samples_per_ms_);
    }
    const std::uint64_t at = sit_start_;
    // Cleared before the reporter is told, which is why the results are held in locals.
    forget_sit();
    reporter.special_information(freqs, lengths, at);
}

void ProgressDetector::tone_hop(ProgressReporter& reporter) {
    const auto candidate = classify();
    const auto leaving = tone_lookahead_.push(tones_.hops() - 1, tones_.hop_mean_square(), candidate);
    if (!leaving) return;
    const auto step = tone_runs_.step(*leaving);
    // Closing comes before opening: when the same signature resumes, open_run() measures the
    // silence from the end that close_run() has just stored.
    if (step.closed) close_run(*step.closed, reporter);
    const auto& run = tone_runs_.current();
    if (step.opened) {
        confirmed_ = false;
        open_run(run->index, whole_samples(run->start));
    }
    // Runs while the tone is still sounding, and confirmed_ limits it to once per run. Only
    // cadences with an empty pattern are reported here.
    if (run && !confirmed_ && run->end - run->start >= config_.continuous_ms * samples_per_ms_) {
        confirmed_ = true;
        for (std::size_t c = 0; c < cadences_.size(); ++c)
            if (cadence_signature_[c] == run->index && cadences_[c].pattern.empty())
                reporter.tone(cadences_[c].tone, whole_samples(run->start));
    }
}

void ProgressDetector::sit_hop(ProgressReporter& reporter) {
    const auto candidate = classify_sit();
    const auto leaving = sit_lookahead_.push(sit_.hops() - 1, sit_.hop_mean_square(), candidate);
    if (!leaving) return;
    const auto step = sit_runs_.step(*leaving);
    // Segments matter only once their length is known, so an opening run needs no action.
    if (step.closed) close_sit_run(*step.closed, reporter);
}

// The two analyzers complete hops independently; when both finish on one sample, the cadence side
// reports first.
void ProgressDetector::process(std::span<const std::int16_t> samples, ProgressReporter& reporter) {
    for (const std::int16_t s : samples) {
        if (tones_.push(s)) tone_hop(reporter);
        if (sit_.push(s)) sit_hop(reporter);
    }
}

}  // namespace kelvor::inband::progress
