#pragma once
// Keypad digits (DTMF) heard in received audio.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "kelvor-media/inband/analysis.hpp"

namespace kelvor::inband::dtmf {

// 0-9 for the digits, 10 "*", 11 "#", 12-15 "A" to "D".
struct Digit {
    std::uint8_t key = 0;

    static std::optional<Digit> from_char(char c);
    char as_char() const;
    double low_hz() const;   // row tone
    double high_hz() const;  // column tone

    friend bool operator==(const Digit&, const Digit&) = default;
};

struct DtmfConfig {
    double frequency_tolerance = 0.025;
    double reverse_twist_db = 4.0;
    double normal_twist_db = 8.0;
    double min_level_dbm0 = -30.0;
    double signal_to_rest_db = 10.0;
    double second_harmonic_db = -15.0;
    std::uint32_t min_duration_ms = 32;
    std::uint32_t longest_gap_ms = 25;
};

struct Classification {
    double low_hz = 0;   // measured
    double high_hz = 0;  // measured
    double power = 0;    // both tones together
    Digit key;
};

// Told of each digit the tracking settles; times are sample counts at the
// analysis rate from the detector's first sample.
class DigitReporter {
public:
    virtual void pressed(Digit key, std::uint64_t start) = 0;
    virtual void released(Digit key, std::uint64_t start, std::uint64_t end) = 0;

protected:
    ~DigitReporter() = default;
};

// The strongest of the four frequencies starting at `first` (0 low group,
// 4 high group), with its reading.
std::optional<std::pair<std::size_t, analysis::Reading>> strongest(const analysis::Window& window,
                                                                   std::size_t first);

class DtmfDetector {
public:
    explicit DtmfDetector(bool wideband) : DtmfDetector(wideband, DtmfConfig{}) {}
    static DtmfDetector with_config(bool wideband, const DtmfConfig& config) {
        return DtmfDetector(wideband, config);
    }

    // Feeds received audio hop by hop and runs the digit tracking.
    void process(std::span<const std::int16_t> samples, DigitReporter& reporter);

    // The window of the hop just completed, as a digit or nothing.
    std::optional<Classification> classify();
    // Whether `c` continues the previous hop's key at steady frequencies.
    bool is_steady(const Classification& c) const;

    const DtmfConfig& config() const { return config_; }
    std::uint32_t rate() const { return analyzer_.rate(); }
    analysis::Analyzer& analyzer() { return analyzer_; }

private:
    DtmfDetector(bool wideband, const DtmfConfig& config);
    bool classify_into(Classification& out);
    void hop_done(DigitReporter& reporter);
    void settle(const analysis::Run& run, DigitReporter& reporter);

    DtmfConfig config_;
    analysis::Analyzer analyzer_;
    analysis::HopTracker lookahead_;
    analysis::RunTracker runs_;
    double min_power_;
    double steadiness_;
    double reverse_, normal_, rest_, harmonic_;  // the dB limits as power ratios
    double most_power_[8] = {};
    double rest_share_ = 0;
    std::uint64_t ring_floor_ = 0;  // the window's raw energy below which no digit fits
    std::optional<Classification> previous_;
    bool announced_ = false;
};

}  // namespace kelvor::inband::dtmf
