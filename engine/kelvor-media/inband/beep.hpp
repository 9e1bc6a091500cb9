#pragma once
// The tone a voicemail plays to invite a message: one steady frequency for a
// limited time.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kelvor::inband::beep {

struct BeepConfig {
    double min_hz = 400;
    double max_hz = 2000;
    double min_level_dbm0 = -35;
    double tonality_db = 15;
    double stability = 0.02;
    std::uint32_t beep_min_ms = 120;
    std::uint32_t beep_max_ms = 3000;
    std::uint32_t beep_window_ms = 30000;
};

struct Beep {
    std::uint64_t start = 0;   // samples at the analysis rate from the detector's first
    std::uint64_t length = 0;  // samples
    double frequency_hz = 0;
};

class BeepDetector {
public:
    static BeepDetector with_config(bool wideband, const BeepConfig& config) { return BeepDetector(wideband, config); }

    // Received audio at the analysis rate; the beep once found (the detector
    // then stops listening).
    std::optional<Beep> process(std::span<const std::int16_t> samples);
    // The frequency of the frame just analysed when it is one tone in range.
    std::optional<double> tonal_frequency() const { return tonal_; }
    bool found() const { return found_; }

private:
    BeepDetector(bool wideband, const BeepConfig& config);
    std::optional<Beep> frame();
    std::optional<Beep> end_run();

    BeepConfig config_;
    std::uint32_t rate_;
    std::uint32_t frame_len_;
    std::uint32_t lag_;
    double min_power_;
    double tonality_;
    std::array<std::int16_t, 160> buffer_{};
    std::uint32_t fill_ = 0;
    std::array<std::int16_t, 8> tail_{};  // the last 2 x lag samples of the previous frame
    std::uint64_t frames_ = 0;
    std::optional<double> tonal_;
    // The run of tonal frames at one frequency.
    std::uint64_t run_frames_ = 0;
    std::uint64_t run_first_frame_ = 0;
    double run_first_hz_ = 0;
    double run_sum_hz_ = 0;
    bool found_ = false;
};

}  // namespace kelvor::inband::beep
