#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kelvor-base/prefetch.hpp"

namespace kelvor::plc {

// A pitch found by a full search: the period (possibly several pitch cycles
// long) and how many cycles it holds.
struct Pitch {
    std::uint16_t period = 0;
    std::uint16_t cycles = 0;
    friend bool operator==(const Pitch&, const Pitch&) = default;
};

// Sample generator of one concealment: repeats one period of the history with
// a gain that falls linearly to silence over 480 samples.
struct Gap {
    static constexpr std::uint32_t length = 480;

    std::array<std::int16_t, 160> cycle{};
    std::uint16_t period = 0;
    std::uint16_t position = 0;
    std::uint16_t taper = 0;
    std::uint32_t produced = length;
    std::int32_t drift = 0;
    std::int32_t gain = 0;           // Q15, for the current cycle
    std::int32_t previous_gain = 0;  // Q15

    std::int16_t next_sample();
};

// Invents audio for lost or stretched frames of the codecs that have no
// concealment of their own, from the last 320 real samples.
class Concealer {
public:
    static constexpr std::size_t history_capacity = 320;

    enum State : std::uint8_t { Stretching = 0, Concealing = 1, Idle = 2 };
    // What extend did.
    static constexpr std::uint8_t concealed = 0;
    static constexpr std::uint8_t silence = 1;     // no usable history
    static constexpr std::uint8_t exhausted = 2;   // the gap has run 480 samples or more

    // Records a real frame; after a gap its first samples become a cross-fade
    // from the invented audio (the history keeps the frame as received).
    void received(std::span<std::int16_t> frame);
    std::uint8_t conceal(std::span<std::int16_t> out) { return extend(out, true); }
    std::uint8_t stretch(std::span<std::int16_t> out) { return extend(out, false); }
    std::uint8_t extend(std::span<std::int16_t> out, bool concealing);

    std::span<const std::int16_t> history() const { return {history_.data(), length_}; }
    std::optional<Pitch> pitch() const { return pitch_; }
    State state() const { return state_; }
    const Gap& gap() const { return gap_; }
    // The lines a frame heard works in: the history and its state (see
    // kelvor-base/prefetch.hpp).
    void prefetch_frame() const noexcept { prefetch_lines(&history_, &gap_); }

private:
    std::array<std::int16_t, history_capacity> history_{};
    std::size_t length_ = 0;
    std::optional<Pitch> pitch_;
    State state_ = Idle;
    Gap gap_;
};

}  // namespace kelvor::plc
