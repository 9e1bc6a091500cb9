#pragma once
#include <cstdint>
#include <span>

namespace kelvor::vad {

// Energy detector with a noise floor that follows the quiet parts and a
// hangover that keeps speech open for a while after it stops.
class Vad {
public:
    explicit Vad(std::uint32_t hangover_samples) : hangover_(hangover_samples) {}

    // True when the block is silence and the hangover has run out.
    bool process(std::span<const std::int16_t> samples);

    std::uint32_t hangover() const { return hangover_; }
    std::uint32_t hangover_left() const { return hangover_left_; }
    std::int64_t floor() const { return floor_; }
    bool floor_set() const { return floor_set_; }

private:
    std::uint32_t hangover_;
    std::uint32_t hangover_left_ = 0;
    std::int64_t floor_ = 25;  // mean power per sample, never below 25
    bool floor_set_ = false;
};

}  // namespace kelvor::vad
