#pragma once
// Who answered an outgoing call: a person says a few short words and waits, a
// machine speaks a long greeting or many words.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kelvor-media/vad/vad.hpp"

namespace kelvor::inband::amd {

enum class Verdict : std::uint8_t { Human = 0, Machine = 1, NotSure = 2 };
enum class Reason : std::uint8_t { ShortGreeting = 0, TooManyWords = 1, LongGreeting = 2, InitialSilence = 3, Timeout = 4 };

struct AmdConfig {
    std::uint32_t max_initial_silence_ms = 3000;
    std::uint32_t max_greeting_ms = 1600;
    std::uint32_t silence_after_greeting_ms = 700;
    std::uint32_t max_words = 4;
    std::uint32_t min_word_ms = 120;
    std::uint32_t min_word_gap_ms = 60;
    std::uint32_t max_decision_ms = 6000;
    std::uint32_t min_speech_above_floor_db = 6;
};

struct Decision {
    std::uint64_t samples = 0;  // analysed when the decision fell
    std::uint32_t initial_silence_ms = 0;
    std::uint32_t greeting_ms = 0;
    std::uint32_t words = 0;
    Reason reason = Reason::Timeout;
    Verdict verdict = Verdict::NotSure;
};

class AnsweringMachineDetector {
public:
    static AnsweringMachineDetector with_config(bool wideband, const AmdConfig& config) {
        return AnsweringMachineDetector(wideband, config);
    }

    // Received audio at the analysis rate, in 10 ms frames of any cut; once
    // decided, later audio is ignored and the decision given again.
    std::optional<Decision> process(std::span<const std::int16_t> samples);
    const std::optional<Decision>& decision() const { return decision_; }

private:
    AnsweringMachineDetector(bool wideband, const AmdConfig& config);
    void frame();

    std::uint32_t frame_len_;
    std::uint64_t max_initial_, max_greeting_, after_greeting_, min_word_, min_gap_, max_decision_;
    std::uint32_t max_words_;
    double above_floor_;
    std::array<std::int16_t, 160> buffer_{};
    std::uint32_t fill_ = 0;
    vad::Vad vad_{0};
    std::uint64_t frames_ = 0;
    std::uint64_t speech_run_ = 0;
    std::uint64_t silence_run_ = 0;
    bool in_word_ = false;
    std::uint32_t words_ = 0;
    std::uint64_t first_start_ = 0;  // frames before the first word
    std::uint64_t last_end_ = 0;
    std::optional<Decision> decision_;
};

}  // namespace kelvor::inband::amd
