#pragma once
// The spectral front end every in-band detector shares: Goertzel filters over
// Hann-windowed blocks, evaluated once per hop, with a frequency estimate from
// the phase advance between two windows one hop apart.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kelvor::inband::analysis {

// Mean-square power and sine amplitude of a level in dBm0 (a full-scale sine
// is +3.14 dBm0).
double level_amplitude(double dbm0);
double level_power(double dbm0);

struct Complex {
    double re = 0;
    double im = 0;
};

struct Reading {
    bool has_estimate = false;  // needs the window one hop earlier
    double offset_hz = 0;       // measured minus analysed frequency
    double magnitude = 0;       // |X|
    double power = 0;           // tone mean-square power, corrected for the offset
    Complex value;              // X referred to the window's first sample
};

// Shape of the Hann window's spectrum `bins` away from its centre, 1 at 0.
double hann_response(double bins);

// Estimated start and end of a tone inside a hop of `length` samples at
// `time`, from the fraction of the hop it covers and a neighbour's fraction.
double start_edge(double time, double length, double fraction, double neighbour);
double end_edge(double time, double length, double fraction, double neighbour);

class Analyzer;

// The current window of an analyzer; valid until the analyzer is fed again.
class Window {
public:
    Reading reading(std::size_t index) const;
    // |X|^2 alone, without the frequency estimate.
    inline double magnitude_squared(std::size_t index) const;
    // Goertzel at any frequency over the current windowed samples.
    Complex probe(double frequency) const;
    // Two probes in one pass over the samples.
    void probe_pair(double f1, double f2, Complex& out1, Complex& out2) const;
    // |X| of the same two probes: no turn back to the window's first sample,
    // which leaves the magnitude as it is.
    void probe_magnitudes(double f1, double f2, double& m1, double& m2) const;
    double power() const { return power_; }

private:
    friend class Analyzer;
    Window(const Analyzer& a, double power) : a_(&a), power_(power) {}
    // X at the window's last sample, or at its first when `referred`.
    void probe_both(double f1, double f2, Complex out[2], bool referred) const;
    const Analyzer* a_;
    double power_;
};

class Analyzer {
public:
    struct Fed {
        std::size_t taken = 0;
        bool hop_done = false;
    };

    Analyzer(bool wideband, std::uint32_t window_ms, std::uint32_t hop_ms,
             std::span<const double> frequencies);

    // Consumes samples up to the end of the current hop.
    Fed feed(std::span<const std::int16_t> samples);
    // One sample; true when it completed a hop.
    bool push(std::int16_t sample);

    // Goertzel results and mean power of the window that ends with the hop
    // just completed.
    Window window();

    std::uint32_t rate() const { return rate_; }
    std::uint32_t window_length() const { return n_; }
    std::uint32_t hop_length() const { return h_; }
    std::uint64_t hops() const { return hops_; }
    std::size_t frequency_count() const { return freqs_.size(); }
    double frequency(std::size_t i) const { return freqs_[i]; }
    double window_sum() const;
    double window_sum_squares() const;
    // Raw sum of squares over the hops the current window spans.
    std::uint64_t ring_energy() const { return ring_sum_; }
    // Mean square of the hop just completed.
    double hop_mean_square() const { return hop_mean_square_; }

private:
    friend class Window;
    void complete_hop();
    void evaluate(const float* samples, float* re, float* im, bool current);
    void evaluate_avx2(const float* samples, float* re, float* im, bool current);
    void evaluate_baseline(const float* samples, float* re, float* im, bool current);
    void evaluate_body(const float* samples, float* re, float* im, bool current);

    std::uint32_t rate_;
    std::uint32_t n_;
    std::uint32_t h_;
    std::vector<double> freqs_;
    // The filter coefficients, window and carries: fixed by the rate, lengths and
    // frequencies, so computed once and shared by every analyzer built alike.
    struct Tables;
    static std::shared_ptr<const Tables> tables_for(std::uint32_t rate, std::uint32_t n, std::uint32_t h,
                                                    std::span<const double> frequencies);
    std::shared_ptr<const Tables> t_;

    // From base_: the last N + H samples, then the hop being filled; the spare
    // hops after them let the samples stay put for that many hops.
    static constexpr std::size_t spare_hops = 16;
    std::vector<float> history_;  // as floats: each sample is windowed in several windows
    std::size_t base_ = 0;
    std::uint32_t fill_ = 0;
    std::uint64_t fill_energy_ = 0;
    std::vector<std::uint64_t> ring_;
    std::size_t ring_at_ = 0;     // the entry the next hop replaces
    std::uint64_t ring_sum_ = 0;  // of the ring's entries
    std::uint64_t hops_ = 0;
    double hop_mean_square_ = 0;

    std::vector<float> windowed_;  // w[i] s[i] of the current window
    std::vector<float> earlier_;   // the same for the window one hop earlier
    std::vector<float> cur_re_, cur_im_, prev_re_, prev_im_;
    std::vector<double> mag2_;  // |X|^2 of the current window
    std::uint64_t cur_hop_ = 0;  // hops_ value the results belong to; 0 = none
    std::uint64_t prev_hop_ = 0;
    double power_ = 0;
};

double Window::magnitude_squared(std::size_t k) const { return a_->mag2_[k]; }

// Candidate of one hop: an index the detector gives meaning to and its score.
struct Candidate {
    std::uint32_t index = 0;
    double score = 0;
};

struct Hop {
    std::uint64_t number = 0;
    double energy = 0;  // the hop's mean square
    std::optional<Candidate> candidate;
};

// Look-ahead: a hop leaves once it and the depth - 1 hops after it have been
// classified, carrying the best candidate among them.
class HopTracker {
public:
    explicit HopTracker(std::size_t depth);
    std::optional<Hop> push(std::uint64_t number, double energy, std::optional<Candidate> candidate);
    void clear() { size_ = 0; }

private:
    static constexpr std::size_t most = 8;
    Hop queue_[most];
    std::size_t depth_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// A stretch of hops carrying one candidate, with its estimated edges in samples.
struct Run {
    std::uint32_t index = 0;
    double start = 0;
    double end = 0;
    double power = 0;
};

// Joins the hops leaving a look-ahead into runs: a run goes on across
// dropouts shorter than the gap and closes once a silence reaches it.
class RunTracker {
public:
    struct Step {
        std::optional<Run> closed;
        bool opened = false;  // current() is a new run
    };

    RunTracker(std::uint32_t hop_length, double gap_samples) : h_(hop_length), gap_(gap_samples) {}
    Step step(const Hop& hop);
    const std::optional<Run>& current() const { return run_; }
    void clear();

private:
    std::uint32_t h_;
    double gap_;
    std::optional<Run> run_;
    std::uint64_t last_tone_hop_ = 0;
    double last_ratio_ = 0;
    bool prev_tone_ = true;  // nothing before the first hop to borrow from
    double prev_energy_ = 0;
};

}  // namespace kelvor::inband::analysis
