#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kelvor::resample {

struct ResampleError {
    enum class Kind : std::uint8_t {
        ZeroRate,        // from, to
        TooFarDown,      // from, to
        TableTooLarge,   // phases, taps
        OutputTooShort,  // needed, available
    };
    Kind kind;
    std::uint64_t first = 0;
    std::uint64_t second = 0;

    std::string message() const;
    friend bool operator==(const ResampleError&, const ResampleError&) = default;
};

// Polyphase windowed-sinc table: `up` phases of `taps` taps, each phase
// summing to unity.
std::vector<float> design(std::uint32_t up, std::uint32_t down, std::uint32_t taps);

// Rational-factor sample-rate converter. It keeps its filter history between
// calls, so a stream cut into blocks of any size converts as one long block.
class Resampler {
public:
    // The inner loop that converts: the AVX2 one where the CPU has it, else the
    // baseline one. Both give the same samples; asking for one is for comparing
    // them.
    enum class Kernel : std::uint8_t { Automatic, Baseline, Avx2 };

    static std::expected<Resampler, ResampleError> create(std::uint32_t from, std::uint32_t to,
                                                          Kernel kernel = Kernel::Automatic);

    // Returns the samples written; refuses an output shorter than
    // floor(input * up / down) + 1 (the input length for equal rates).
    std::expected<std::size_t, ResampleError> process(std::span<const std::int16_t> input,
                                                      std::span<std::int16_t> output);
    void reset();

    // The output room one call with this much input may need.
    std::size_t output_room(std::size_t input) const;

    std::uint32_t from() const { return from_; }
    std::uint32_t to() const { return to_; }
    std::uint32_t up() const { return up_; }
    std::uint32_t down() const { return down_; }
    std::uint32_t taps() const { return taps_; }
    std::span<const float> coefficients() const { return table_; }
    // Avx2 or Baseline: the one this converter runs.
    Kernel kernel() const { return kernel_kind_; }

private:
    Resampler() = default;

    std::vector<float> table_;
    std::vector<float> kernel_;  // table_ with each phase padded to stride_ taps
    std::vector<float> line_;    // the input history, converted once
    std::size_t held_ = 0;
    std::uint32_t up_ = 1;
    std::uint32_t down_ = 1;
    std::uint32_t taps_ = 1;
    std::uint32_t stride_ = 1;
    std::uint64_t skip_ = 0;
    std::uint32_t phase_ = 0;
    std::uint32_t from_ = 0;
    std::uint32_t to_ = 0;
    Kernel kernel_kind_ = Kernel::Baseline;
};

}  // namespace kelvor::resample
