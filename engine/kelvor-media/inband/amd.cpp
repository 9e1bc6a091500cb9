/*
 * Decides from audio whether a call was answered by a person or a machine. Samples are gathered
 * into 10 ms frames, each judged speech or silence, and run counters turn those judgements into
 * words and pauses. After every frame the counts are checked against the configured limits, and
 * the first limit met fixes the decision for good.
 */
#include "kelvor-media/inband/amd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvor::inband::amd {
namespace {

// Rounds up to whole frames: 25 ms is 3 frames and 0 stays 0. The 64-bit sum keeps large settings
// from wrapping.
std::uint64_t frames_of(std::uint32_t ms) { return (std::uint64_t{ms} + 9) / 10; }

std::uint32_t saturate(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

AnsweringMachineDetector::AnsweringMachineDetector(bool wideband, const AmdConfig& c)
    : frame_len_(wideband ? 160 : 80),
      max_initial_(frames_of(c.max_initial_silence_ms)),
      max_greeting_(frames_of(c.max_greeting_ms)),
      after_greeting_(frames_of(c.silence_after_greeting_ms)),
      min_word_(std::max<std::uint64_t>(frames_of(c.min_word_ms), 1)),
      min_gap_(frames_of(c.min_word_gap_ms)),
      max_decision_(frames_of(c.max_decision_ms)),
      max_words_(c.max_words),
      above_floor_(std::pow(10.0, c.min_speech_above_floor_db / 10.0)) {}

// A partial frame stays buffered for the next call. Once decided, further samples are ignored and
// the same decision is returned.
std::optional<Decision> AnsweringMachineDetector::process(std::span<const std::int16_t> samples) {
    for (std::size_t i = 0; i < samples.size() && !decision_;) {
        const std::size_t take = std::min<std::size_t>(frame_len_ - fill_, samples.size() - i);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(i), take, buffer_.begin() + fill_);
        fill_ += static_cast<std::uint32_t>(take);
        i += take;
        if (fill_ == frame_len_) {
            fill_ = 0;
            frame();
        }
    }
    return decision_;
}

void AnsweringMachineDetector::frame() {
    const std::span<const std::int16_t> f(buffer_.data(), frame_len_);
    const std::uint64_t n = ++frames_;
    const bool noise = vad_.process(f);
    double sum = 0;
    for (std::int16_t s : f) sum += static_cast<double>(s) * s;
    // above_floor_ is a power ratio (10 dB is 10), matching the mean square on the left. The floor
    // is read after the detector has processed this frame.
    const bool silence = noise || sum / frame_len_ < static_cast<double>(vad_.floor()) * above_floor_;

    if (silence) {
        ++silence_run_;
        // A shorter pause leaves the current word open, so brief dips do not split it.
        if (silence_run_ >= min_gap_) {
            in_word_ = false;
            speech_run_ = 0;
        }
    } else {
        ++speech_run_;
        silence_run_ = 0;
        if (in_word_) {
            last_end_ = n;
        } else if (speech_run_ >= min_word_) {
            in_word_ = true;
            if (words_ < std::numeric_limits<std::uint32_t>::max()) ++words_;
            last_end_ = n;
            // With a minimum of 10 frames and speech from frame 21, the word is recognised at
            // frame 30 and its start is stored as 20, or 200 ms.
            if (words_ == 1) first_start_ = n - speech_run_;
        }
    }

    // The first word's start is the count of frames before it, so the
    // greeting runs from there to the last word's end inclusive.
    const std::uint64_t greeting = words_ > 0 ? last_end_ - first_start_ : 0;
    Decision d;
    // Order matters: the machine checks precede the silence check, so a greeting over a limit is
    // not taken for a person.
    if (words_ > max_words_) {
        d.verdict = Verdict::Machine;
        d.reason = Reason::TooManyWords;
    } else if (greeting > max_greeting_) {
        d.verdict = Verdict::Machine;
        d.reason = Reason::LongGreeting;
    } else if (words_ > 0 && silence_run_ >= after_greeting_) {
        d.verdict = Verdict::Human;
        d.reason = Reason::ShortGreeting;
    } else if (words_ == 0 && n >= max_initial_) {
        d.verdict = Verdict::NotSure;
        d.reason = Reason::InitialSilence;
    } else if (n >= max_decision_) {
        d.verdict = Verdict::NotSure;
        d.reason = Reason::Timeout;
    } else {
        return;
    }
    d.samples = n * frame_len_;
    d.initial_silence_ms = saturate((words_ > 0 ? first_start_ : n) * 10);
    d.greeting_ms = saturate(greeting * 10);
    d.words = words_;
    decision_ = d;
}

}  // namespace kelvor::inband::amd
