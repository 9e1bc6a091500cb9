#pragma once
// Keypad digits and tone sequences synthesised into sent or played audio.
#include <cstdint>
#include <span>
#include <vector>

#include "kelvor-media/inband/dtmf.hpp"

namespace kelvor::inband::generate {

// A sine kept as a unit phasor turned by a fixed rotation each sample, so no
// sine is evaluated per sample.
struct Rotator {
    double re = 1, im = 0;
    double step_re = 1, step_im = 0;
    double amplitude = 0;

    void set(double frequency, std::uint32_t rate, double amplitude);
    // The current sine value, then one step on.
    double next();
};

class DtmfGenerator {
public:
    DtmfGenerator(std::uint32_t rate, double low_dbm0, double high_dbm0, std::uint64_t tone_samples,
                  std::uint64_t total_samples);

    void start(dtmf::Digit key);
    // Writes min(remaining, out.size()) samples; 0 once tone and silence are done.
    std::size_t fill(std::span<std::int16_t> out);

    void set_lengths(std::uint64_t tone_samples, std::uint64_t total_samples);
    // Ends the key at once.
    void finish() { position_ = total_; }
    bool finished() const { return position_ >= total_; }
    std::uint32_t rate() const { return rate_; }

private:
    double low_dbm0_;
    double high_dbm0_;
    std::uint64_t tone_;
    std::uint64_t total_;
    std::uint64_t position_;
    Rotator low_, high_;
    std::uint32_t rate_;
};

struct Stretch {
    std::vector<double> frequencies;
    std::uint64_t on = 0;   // samples
    std::uint64_t off = 0;  // samples
};

class ToneGenerator {
public:
    static ToneGenerator from_stretches(std::uint32_t rate, std::vector<Stretch> stretches, double dbm0);
    static ToneGenerator beeps(std::uint32_t rate, std::uint32_t on_ms, std::uint32_t off_ms, double frequency,
                               double dbm0);

    // Fills all of `out`, repeating the stretches forever.
    void fill(std::span<std::int16_t> out);

private:
    ToneGenerator() = default;
    void enter(std::size_t stretch);

    std::vector<Stretch> stretches_;
    std::vector<Rotator> slots_;
    double amplitude_ = 0;
    std::size_t current_ = 0;
    std::uint64_t position_ = 0;
    std::uint32_t rate_ = 8000;
};

}  // namespace kelvor::inband::generate
