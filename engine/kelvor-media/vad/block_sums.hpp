#pragma once
// The sums over a block of 16-bit samples that the level detectors take every frame: its
// energy (the sum of its squares) and how often neighbours change sign. Eight samples at a
// time where the core has SSE2, with exactly the sums of the plain loops.
#include <cstdint>
#include <span>

namespace kelvor::vad {

std::uint64_t sum_of_squares(std::span<const std::int16_t> samples) noexcept;
// The same sum, while the samples are copied to `to` as floats (room for all of them).
std::uint64_t copy_sum_of_squares(std::span<const std::int16_t> samples, float* to) noexcept;

// The neighbours [i - 1], [i] whose product is below zero: a zero on either side is no change.
std::uint64_t sign_changes(std::span<const std::int16_t> samples) noexcept;

}  // namespace kelvor::vad
