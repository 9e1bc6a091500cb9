#pragma once
// Everything one call does with signals inside its audio: which listeners run
// on the received audio and what they report, the keypad digits it sends as
// tones, and the recording-consent tone.
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor-media/inband/amd.hpp"
#include "kelvor-media/inband/beep.hpp"
#include "kelvor-media/inband/dtmf.hpp"
#include "kelvor-media/inband/generate.hpp"
#include "kelvor-media/inband/progress.hpp"
#include "kelvor-media/resample/resampler.hpp"

namespace kelvor::inband {

// A key to send in-band and how long it sounds.
struct Press {
    dtmf::Digit key;
    std::uint32_t duration_ms = 0;
};

struct ConsentToneError {
    enum class Kind : std::uint8_t { Frequency, Level, Length, Interval };
    Kind kind;
    std::string message() const;
    friend bool operator==(const ConsentToneError&, const ConsentToneError&) = default;
};

struct ConsentTone {
    Duration length;
    Duration interval;  // start to start
    std::uint32_t frequency_hz = 0;
    std::int32_t level_dbm0 = 0;
    bool local = false;  // this end hears it too

    std::expected<void, ConsentToneError> check() const;
};

enum class DtmfDetection : std::uint8_t { Never = 0, WithoutTelephoneEvents = 1, Always = 2 };

// What the application asks progress listening for.
struct ProgressSettings {
    progress::Region region = progress::Region::Europe;
    progress::ProgressConfig tones;
    bool machine = false;
    amd::AmdConfig machine_config;
    bool beep = false;
    beep::BeepConfig beep_config;
};

struct CallProgress {
    struct Tone {
        progress::ProgressTone tone;
        Duration at;
        bool operator==(const Tone&) const = default;
    };
    struct SpecialInformation {
        std::array<double, 3> frequencies;
        std::array<Duration, 3> durations;
        Duration at;
        bool operator==(const SpecialInformation&) const = default;
    };
    struct AnsweredBy {
        amd::Verdict verdict;
        amd::Reason reason;
        Duration after;  // from the answer
        Duration initial_silence;
        Duration greeting;
        std::uint32_t words;
        bool operator==(const AnsweredBy&) const = default;
    };
    struct Beep {
        double frequency_hz;
        Duration length;
        Duration at;
        bool operator==(const Beep&) const = default;
    };
    std::variant<Tone, SpecialInformation, AnsweredBy, Beep> value;
    bool operator==(const CallProgress&) const = default;
};

// A key heard in-band, reported once its release time has come.
struct HeardDigit {
    dtmf::Digit key;
    Duration start;
    Duration end;
    Duration release;
};

// The progress listening of a call and its detectors.
struct Progress {
    ProgressSettings settings;
    std::optional<progress::ProgressDetector> tones;
    std::uint64_t tones_origin = 0;  // call time of the detector's first sample, ns
    std::optional<amd::AnsweringMachineDetector> machine;
    std::uint64_t machine_origin = 0;
    bool decided = false;
    std::optional<beep::BeepDetector> beep;
    std::uint64_t beep_origin = 0;
    std::uint64_t beep_deadline = 0;
};

class Signals {
public:
    // Waiting heard digits, waiting progress reports and waiting in-band
    // presses are each bounded; a full queue loses its oldest entry.
    static constexpr std::size_t most_heard = 32;
    static constexpr std::size_t most_reports = 32;
    static constexpr std::size_t most_presses = 32;
    static constexpr std::size_t most_events_kept = 8;

    Signals() = default;

    // Media started or the codec changed.
    void reformat(std::uint32_t codec_rate, bool telephone_events);
    // Applied at the next reformat.
    void set_dtmf_detection(DtmfDetection mode) { mode_ = mode; }
    // Replaces any earlier listening; none ends it.
    void detect_progress(std::optional<ProgressSettings> settings);
    // The call was answered: the answering-machine detector counts from here.
    void answered();

    // Played audio at the codec rate.
    void listen(std::span<const std::int16_t> played);
    // Call time at the end of the audio heard so far.
    Duration present() const;
    std::optional<HeardDigit> poll_digit();
    std::optional<CallProgress> poll_progress();
    // A key that arrived as a telephone event, placed on the same timeline.
    void telephone_event(dtmf::Digit key, Duration start, Duration end);

    // Keys to send as tones in place of the captured audio.
    void queue_press(Press press);
    std::size_t presses_waiting() const { return presses_.size(); }
    // A key's tone still going out (its length or the gap after it).
    bool playing_press() const { return sender_.has_value() && !sender_->finished(); }
    void stop_dialling();
    // Replaces the frame's samples a key covers; true when any were.
    bool play_digits(std::span<std::int16_t> frame);

    std::expected<void, ConsentToneError> set_consent_tone(std::optional<ConsentTone> tone);
    void recording_started();
    void recording_stopped();
    void mix_consent_sent(std::span<std::int16_t> frame);
    void mix_consent_local(std::span<std::int16_t> frame);

    std::uint32_t analysis_rate() const { return analysis_rate_; }
    bool detecting_digits() const { return digits_.has_value(); }
    bool listening_for_progress() const { return progress_.has_value(); }
    bool consent_playing() const { return consent_sent_.has_value(); }
    std::uint64_t dropped_heard() const { return dropped_heard_; }
    std::uint64_t dropped_reports() const { return dropped_reports_; }
    std::uint64_t dropped_presses() const { return dropped_presses_; }

    // The lines a frame played or captured looks at (see kelvor-base/prefetch.hpp).
    void prefetch_frame() const noexcept;

private:
    struct DigitHear;
    struct ProgressHear;
    struct KeptEvent {
        dtmf::Digit key;
        std::uint64_t start, end;  // ns
    };

    std::uint64_t now_ns() const;
    void analyse(std::span<const std::int16_t> samples);
    void end_listening();
    void heard(dtmf::Digit key, std::uint64_t start_ns, std::uint64_t end_ns);
    void report(CallProgress p);
    void rebuild_progress();
    void start_machine();
    void rebuild_consent();

    std::uint32_t codec_rate_ = 0;
    std::uint32_t analysis_rate_ = 8000;
    bool telephone_events_ = false;
    DtmfDetection mode_ = DtmfDetection::WithoutTelephoneEvents;
    std::optional<resample::Resampler> resampler_;
    std::vector<std::int16_t> scratch_;
    std::uint64_t base_ns_ = 0;
    std::uint64_t codec_samples_ = 0;

    std::optional<dtmf::DtmfDetector> digits_;
    std::uint64_t digits_origin_ = 0;
    std::deque<HeardDigit> heard_;
    std::array<KeptEvent, most_events_kept> events_{};
    std::size_t events_count_ = 0;
    std::size_t events_next_ = 0;

    std::optional<Progress> progress_;
    bool answered_ = false;
    std::uint64_t answered_ns_ = 0;
    std::deque<CallProgress> reports_;

    std::deque<Press> presses_;
    std::optional<generate::DtmfGenerator> sender_;

    std::optional<ConsentTone> consent_;
    bool recording_ = false;
    std::optional<generate::ToneGenerator> consent_sent_;
    std::optional<generate::ToneGenerator> consent_local_;

    std::uint64_t dropped_heard_ = 0;
    std::uint64_t dropped_reports_ = 0;
    std::uint64_t dropped_presses_ = 0;
};

}  // namespace kelvor::inband
