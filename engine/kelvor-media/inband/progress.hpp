#pragma once
// Call-progress tones (dial, ringback, busy, congestion, call waiting) by
// frequency and cadence, and the three-segment special information tone.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvor-media/inband/analysis.hpp"

namespace kelvor::inband::progress {

enum class ProgressTone : std::uint8_t { Dial, Ringback, Busy, Congestion, CallWaiting, SpecialInformation };

struct OnOff {
    std::uint32_t on_ms = 0;
    std::uint32_t off_ms = 0;
};

struct Cadence {
    std::vector<double> frequencies;  // all sound at once
    std::vector<OnOff> pattern;       // repeated; empty for a continuous tone
    ProgressTone tone = ProgressTone::Dial;
};

enum class Region : std::uint8_t { Europe = 0, NorthAmerica = 1, UnitedKingdom = 2 };

// The five cadences of a region.
std::vector<Cadence> cadences(Region region);

struct ProgressConfig {
    double min_level_dbm0 = -38.0;
    double tone_to_rest_db = 6.0;
    double spread_db = 10.0;
    double relative_tolerance = 0.2;
    std::uint32_t absolute_tolerance_ms = 40;
    double sit_tolerance_hz = 50.0;
    std::uint32_t sit_min_ms = 250;
    std::uint32_t sit_max_ms = 410;
    std::uint32_t continuous_ms = 2500;
    std::uint32_t cycles = 1;  // 1 to 4
};

struct Span {
    std::uint64_t start = 0;   // samples
    std::uint64_t length = 0;  // samples
};

// Alternating off and on periods of one signature, newest last.
struct History {
    static constexpr std::size_t most = 18;
    bool ended = false;
    std::uint64_t ended_at = 0;
    std::array<Span, most> spans{};
    std::size_t count = 0;

    const Span& from_end(std::size_t k) const { return spans[count - 1 - k]; }
};

void push_span(History& history, Span span);
bool matches_cadence(const History& history, std::span<const OnOff> pattern, const ProgressConfig& config,
                     double samples_per_ms);

// Times are sample counts at the analysis rate from the detector's first sample.
class ProgressReporter {
public:
    virtual void tone(ProgressTone tone, std::uint64_t at) = 0;
    virtual void special_information(const std::array<double, 3>& frequencies_hz,
                                     const std::array<std::uint32_t, 3>& durations_ms, std::uint64_t at) = 0;

protected:
    ~ProgressReporter() = default;
};

class ProgressDetector {
public:
    static ProgressDetector with_config(bool wideband, std::span<const Cadence> cadences,
                                        const ProgressConfig& config);

    // Received audio at the analysis rate.
    void process(std::span<const std::int16_t> samples, ProgressReporter& reporter);

    std::optional<analysis::Candidate> classify();
    std::optional<analysis::Candidate> classify_sit();
    void open_run(std::uint32_t signature, std::uint64_t start);
    void close_run(const analysis::Run& run, ProgressReporter& reporter);
    void close_sit_run(const analysis::Run& run, ProgressReporter& reporter);
    void forget_sit();

    std::size_t signature_count() const { return signatures_.size(); }
    std::uint32_t rate() const { return tones_.rate(); }

private:
    ProgressDetector(bool wideband, std::span<const Cadence> cadences, const ProgressConfig& config);
    void tone_hop(ProgressReporter& reporter);
    void sit_hop(ProgressReporter& reporter);

    ProgressConfig config_;
    std::vector<Cadence> cadences_;
    std::vector<std::uint32_t> cadence_signature_;
    std::vector<bool> reported_;
    std::vector<double> frequencies_;
    std::vector<std::vector<std::uint32_t>> signatures_;
    std::vector<History> histories_;
    analysis::Analyzer tones_;
    analysis::Analyzer sit_;
    analysis::HopTracker tone_lookahead_;
    analysis::HopTracker sit_lookahead_;
    analysis::RunTracker tone_runs_;
    analysis::RunTracker sit_runs_;
    bool confirmed_ = false;
    double min_power_;
    double samples_per_ms_;

    // The special information tone heard so far.
    std::uint32_t sit_next_ = 0;
    std::uint64_t sit_start_ = 0;
    std::array<std::uint64_t, 3> sit_lengths_{};
    std::array<double, 3> sit_offset_sum_{};
    std::array<std::uint32_t, 3> sit_offset_count_{};
};

}  // namespace kelvor::inband::progress
