/*
 * Places a call's received audio on one nanosecond timeline, runs the enabled detectors over it,
 * and produces the tones the call sends or mixes in. reformat sets the codec rate and has to come
 * first, since without a rate listen, play_digits and the rebuild steps do nothing. After that,
 * listen passes audio through analyse to the detectors, whose findings wait in bounded queues
 * until poll_digit or poll_progress takes them. Time advances by counted samples, not by a clock,
 * so hold times and deadlines pass only as audio is listened to. Sending runs separately: queued
 * presses overwrite frames in play_digits, and consent beeps are added to frames while recording.
 */
#include "kelvor-media/inband/signals.hpp"

#include "kelvor-base/prefetch.hpp"

#include <algorithm>
#include <limits>

namespace kelvor::inband {
namespace {

constexpr std::uint64_t billion = 1'000'000'000;
constexpr std::uint64_t ms_ns = 1'000'000;
constexpr std::uint64_t most_ns = std::numeric_limits<std::uint64_t>::max();

// A telephone event for the same key that began no later than this after an
// in-band digit ended is the same press.
constexpr std::uint64_t same_press_ns = 60 * ms_ns;
// An in-band digit waits this long past its end before it is reported, so a
// telephone event for the same press that lands a little later still finds
// it waiting and replaces it.
constexpr std::uint64_t heard_hold_ns = 100 * ms_ns;

// Also the size of the stack buffer in mix and the input size scratch_ is allocated for, so larger
// parts must not reach the resampler.
constexpr std::size_t chunk = 480;  // codec samples converted per pass

// Saturating sum: comparing with most_ns - b detects the overflow before it happens. A deadline
// too large to hold becomes the far future instead of wrapping round into the past.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > most_ns - b ? most_ns : a + b; }

std::uint64_t to_ns(Duration d) {
    // Keeps the multiplication below from overflowing; the nanoseconds are then added with
    // saturation.
    if (d.seconds > most_ns / billion) return most_ns;
    return add(d.seconds * billion, d.nanos);
}

Duration to_duration(std::uint64_t ns) { return Duration{ns / billion, static_cast<std::uint32_t>(ns % billion)}; }

// samples / rate seconds in nanoseconds, without overflowing on long calls.
std::uint64_t samples_ns(std::uint64_t samples, std::uint32_t rate) {
    // Before the first reformat the rate is zero; returning 0 avoids a division by zero and leaves
    // now_ns at its base.
    if (rate == 0) return 0;
    // Whole seconds are split off so that only a remainder smaller than rate is multiplied by a
    // billion, which fits in 64 bits. For 12,345 samples at 8000 this gives 1 s plus 4,345 *
    // billion / 8000 = 543,125,000 ns.
    const std::uint64_t whole = samples / rate;
    if (whole > most_ns / billion) return most_ns;
    return add(whole * billion, (samples % rate) * billion / rate);
}

// Rounds down to whole milliseconds and caps the result at the 32-bit maximum instead of
// truncating its high bits.
std::uint32_t whole_ms(Duration d) {
    const std::uint64_t ms = to_ns(d) / ms_ns;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::string ConsentToneError::message() const {
    switch (kind) {
        case Kind::Frequency:
            return "consent tone: frequency_hz is outside 300 to 3400";
        case Kind::Level:
            return "consent tone: level_dbm0 is outside -40 to -3";
        case Kind::Length:
            return "consent tone: length is outside 50 ms to 2 s";
        case Kind::Interval:
            return "consent tone: interval is not longer than a beep and at most ten minutes";
    }
    // Reached only when kind holds a value outside the enumerators.
    return {};
}

// Bounds are inclusive and the first failing field is the one reported, so a default-constructed
// tone fails on Frequency. An interval equal to the length is refused too, which keeps the gap
// computed in rebuild_consent above zero.
std::expected<void, ConsentToneError> ConsentTone::check() const {
    using K = ConsentToneError::Kind;
    if (frequency_hz < 300 || frequency_hz > 3400) return std::unexpected(ConsentToneError{K::Frequency});
    if (level_dbm0 < -40 || level_dbm0 > -3) return std::unexpected(ConsentToneError{K::Level});
    if (length < Duration::from_millis(50) || length > Duration{2, 0}) return std::unexpected(ConsentToneError{K::Length});
    if (interval <= length || interval > Duration{600, 0}) return std::unexpected(ConsentToneError{K::Interval});
    return {};
}

// Turns the detector's sample positions into call time by adding digits_origin_. Only releases are
// passed on, because heard needs both the start and the end of a digit.
struct Signals::DigitHear final : dtmf::DigitReporter {
    Signals& s;
    std::uint32_t rate;
    explicit DigitHear(Signals& signals, std::uint32_t r) : s(signals), rate(r) {}
    void pressed(dtmf::Digit, std::uint64_t) override {}
    void released(dtmf::Digit key, std::uint64_t start, std::uint64_t end) override {
        s.heard(key, add(s.digits_origin_, samples_ns(start, rate)), add(s.digits_origin_, samples_ns(end, rate)));
    }
};

// Does the same for progress tones, with the origin handed in by analyse because each progress
// detector has its own starting time.
struct Signals::ProgressHear final : progress::ProgressReporter {
    Signals& s;
    std::uint64_t origin;
    std::uint32_t rate;
    ProgressHear(Signals& signals, std::uint64_t o, std::uint32_t r) : s(signals), origin(o), rate(r) {}
    void tone(progress::ProgressTone tone, std::uint64_t at) override {
        s.report({CallProgress::Tone{tone, to_duration(add(origin, samples_ns(at, rate)))}});
    }
    void special_information(const std::array<double, 3>& hz, const std::array<std::uint32_t, 3>& ms,
                             std::uint64_t at) override {
        CallProgress::SpecialInformation sit{hz, {}, to_duration(add(origin, samples_ns(at, rate)))};
        for (int i = 0; i < 3; ++i) sit.durations[i] = Duration::from_millis(ms[i]);
        s.report({sit});
    }
};

// base_ns_ holds the time gathered at earlier codec rates and codec_samples_ counts at the present
// one. While listen is analysing a frame, that frame is not yet included.
std::uint64_t Signals::now_ns() const { return add(base_ns_, samples_ns(codec_samples_, codec_rate_)); }

Duration Signals::present() const { return to_duration(now_ns()); }

void Signals::report(CallProgress p) {
    if (reports_.size() >= most_reports) {
        reports_.pop_front();
        ++dropped_reports_;
    }
    reports_.push_back(std::move(p));
}

void Signals::reformat(std::uint32_t codec_rate, bool telephone_events) {
    // Only a changed rate discards detectors, generators and queued presses. A call with the same
    // rate just updates the telephone-event choice and the digit detector.
    if (codec_rate != codec_rate_) {
        // This must come before the count and rate change, as now_ns still needs the old pair.
        // After 80,000 samples at 8000 the base becomes 10 s, and 16,000 further samples at 16000
        // then bring the time to 11 s.
        base_ns_ = now_ns();
        codec_samples_ = 0;
        codec_rate_ = codec_rate;
        resampler_.reset();
        // An 8000 codec is analysed as it is and other rates at 16000. The resampler dropped above
        // is created again by listen when the two rates differ.
        analysis_rate_ = codec_rate == 8000 ? 8000 : 16000;
        digits_.reset();

        rebuild_progress();

        // The generator was built for the old rate. Waiting presses go with it and are not counted
        // in dropped_presses_.
        sender_.reset();
        presses_.clear();
        if (recording_) rebuild_consent();
    }
    telephone_events_ = telephone_events;
    const bool wanted = mode_ == DtmfDetection::Always ||
                        (mode_ == DtmfDetection::WithoutTelephoneEvents && !telephone_events);
    if (!wanted) {
        // A detector that is still wanted is left running below, so a repeated call with the same
        // rate neither interrupts a digit nor moves its origin.
        digits_.reset();
    } else if (!digits_ && codec_rate_ != 0) {
        digits_.emplace(analysis_rate_ == 16000);
        digits_origin_ = now_ns();
    }
}

void Signals::rebuild_progress() {
    if (!progress_ || codec_rate_ == 0) return;
    Progress& p = *progress_;
    const bool wide = analysis_rate_ == 16000;
    const std::uint64_t now = now_ns();
    // After a verdict the tone detector stays off, even across a codec change.
    if (!p.decided) {
        const auto cads = progress::cadences(p.settings.region);
        p.tones.emplace(progress::ProgressDetector::with_config(wide, cads, p.settings.tones));
        p.tones_origin = now;
    }
    // Restarts a running detector at the new rate, and also starts one for a call that was
    // answered before a rate was known.
    if (p.machine || (answered_ && p.settings.machine && !p.decided)) {
        p.machine.emplace(amd::AnsweringMachineDetector::with_config(wide, p.settings.machine_config));
        p.machine_origin = now;
    }
    // The restarted detector counts from now, but beep_deadline is kept, so a codec change does
    // not lengthen the wait for a beep.
    if (p.beep) {
        p.beep.emplace(beep::BeepDetector::with_config(wide, p.settings.beep_config));
        p.beep_origin = now;
    }
}

// Earlier detectors and settings are dropped first, while reports already queued stay. Without a
// codec rate only the settings are stored, and reformat builds the detectors later.
void Signals::detect_progress(std::optional<ProgressSettings> settings) {
    progress_.reset();
    if (!settings) return;
    progress_.emplace();
    progress_->settings = *settings;
    rebuild_progress();
}

void Signals::start_machine() {
    if (!progress_ || !progress_->settings.machine || progress_->decided || codec_rate_ == 0) return;
    progress_->machine.emplace(
        amd::AnsweringMachineDetector::with_config(analysis_rate_ == 16000, progress_->settings.machine_config));
    progress_->machine_origin = now_ns();
}

// Only the first call counts, because answered_ns_ is the zero point for the time reported with
// the verdict.
void Signals::answered() {
    if (answered_) return;
    answered_ = true;
    answered_ns_ = now_ns();
    if (progress_ && !progress_->machine) start_machine();
}

void Signals::listen(std::span<const std::int16_t> played) {
    if (codec_rate_ == 0) return;
    const bool listening = digits_ || progress_;
    if (listening) {
        if (codec_rate_ == analysis_rate_) {
            analyse(played);
        } else {
            if (!resampler_) {
                // If creation fails the resampler stays empty: this frame is not analysed, the
                // next one tries again, and call time still advances.
                auto r = resample::Resampler::create(codec_rate_, analysis_rate_);
                if (r) {
                    resampler_.emplace(std::move(*r));
                    scratch_.assign(resampler_->output_room(chunk), 0);
                }
            }
            if (resampler_) {
                for (std::size_t at = 0; at < played.size(); at += chunk) {
                    const auto part = played.subspan(at, std::min(chunk, played.size() - at));
                    const auto n = resampler_->process(part, scratch_);
                    if (!n) break;
                    analyse(std::span<const std::int16_t>(scratch_.data(), *n));
                }
            }
        }
    }
    // Counted after the analysis and even when nothing listens, so the timeline has no gaps.
    // end_listening must follow, since it compares the deadline with the time at the end of this
    // frame.
    codec_samples_ += played.size();
    end_listening();
}

void Signals::analyse(std::span<const std::int16_t> samples) {
    if (digits_) {
        DigitHear hear(*this, analysis_rate_);
        digits_->process(samples, hear);
    }
    if (!progress_) return;
    Progress& p = *progress_;
    if (p.tones) {
        ProgressHear hear(*this, p.tones_origin, analysis_rate_);
        p.tones->process(samples, hear);
    }
    if (p.machine) {
        if (const auto d = p.machine->process(samples)) {
            const std::uint64_t decided_at = add(p.machine_origin, samples_ns(d->samples, analysis_rate_));
            // The time is measured from the answer and held at zero so the unsigned subtraction
            // cannot wrap. With the answer and the origin both at 12 s, a verdict after 24,000
            // samples at 8000 falls at 15 s and is reported as 3 s.
            report({CallProgress::AnsweredBy{d->verdict, d->reason,
                                             to_duration(decided_at > answered_ns_ ? decided_at - answered_ns_ : 0),
                                             Duration::from_millis(d->initial_silence_ms),
                                             Duration::from_millis(d->greeting_ms), d->words}});
            p.machine.reset();
            p.tones.reset();
            p.decided = true;
            if (d->verdict == amd::Verdict::Machine && p.settings.beep) {
                p.beep.emplace(beep::BeepDetector::with_config(analysis_rate_ == 16000, p.settings.beep_config));
                p.beep_origin = decided_at;
                p.beep_deadline = add(decided_at, std::uint64_t{p.settings.beep_config.beep_window_ms} * ms_ns);
            }
        }
    }
    if (p.beep) {
        if (const auto b = p.beep->process(samples)) {
            report({CallProgress::Beep{b->frequency_hz, to_duration(samples_ns(b->length, analysis_rate_)),
                                       to_duration(add(p.beep_origin, samples_ns(b->start, analysis_rate_)))}});
            p.beep.reset();
        }
    }
}

// Runs after analyse has returned, because resetting progress_ inside it would destroy the object
// its reference p still points to.
void Signals::end_listening() {
    if (!progress_) return;
    Progress& p = *progress_;
    if (p.beep && now_ns() >= p.beep_deadline) p.beep.reset();
    // Tones are heard only until a verdict; with nothing left to hear the
    // listening ends.
    if (p.decided && !p.beep) progress_.reset();
}

// Drops a digit that a stored telephone event already covers. For a digit from 1000 to 1080 ms, an
// event with the same key starting at 1140 ms matches and one starting at 1141 ms does not. Other
// digits are queued with a release time 100 ms past their end, here 1180 ms.
void Signals::heard(dtmf::Digit key, std::uint64_t start, std::uint64_t end) {
    for (std::size_t i = 0; i < events_count_; ++i) {
        const KeptEvent& e = events_[i];
        if (e.key == key && e.start <= add(end, same_press_ns) && e.end >= start) return;
    }
    if (heard_.size() >= most_heard) {
        heard_.pop_front();
        ++dropped_heard_;
    }
    heard_.push_back({key, to_duration(start), to_duration(end), to_duration(add(end, heard_hold_ns))});
}

void Signals::telephone_event(dtmf::Digit key, Duration start, Duration end) {
    const std::uint64_t s = to_ns(start);
    const std::uint64_t e = to_ns(end);
    std::erase_if(heard_, [&](const HeardDigit& h) {
        return h.key == key && to_ns(h.start) <= add(e, same_press_ns) && to_ns(h.end) >= s;
    });
    // The array is a ring: once it is full, the new event overwrites the oldest and the count
    // stays at most_events_kept. heard scans the filled entries, so their order does not matter.
    events_[events_next_] = KeptEvent{key, s, e};
    events_next_ = (events_next_ + 1) % most_events_kept;
    events_count_ = std::min(events_count_ + 1, most_events_kept);
}

// Looks only at the front entry, so a digit still on hold also holds back those queued behind it.
std::optional<HeardDigit> Signals::poll_digit() {
    if (heard_.empty() || to_ns(heard_.front().release) > now_ns()) return std::nullopt;
    HeardDigit d = heard_.front();
    heard_.pop_front();
    return d;
}

std::optional<CallProgress> Signals::poll_progress() {
    if (reports_.empty()) return std::nullopt;
    CallProgress p = std::move(reports_.front());
    reports_.pop_front();
    return p;
}

void Signals::queue_press(Press press) {
    if (presses_.size() >= most_presses) {
        presses_.pop_front();
        ++dropped_presses_;
    }
    presses_.push_back(press);
}

// Cuts off a tone that is partly sent as well as clearing the waiting keys.
void Signals::stop_dialling() {
    presses_.clear();
    sender_.reset();
}

bool Signals::play_digits(std::span<std::int16_t> frame) {
    if (codec_rate_ == 0) return false;
    const std::uint64_t per_ms = codec_rate_ / 1000;
    bool any = false;
    std::size_t at = 0;
    while (at < frame.size()) {
        // Starts the next press as soon as the last has finished, even in the middle of a frame.
        // When no press waits, the loop ends and the rest of the frame keeps its captured audio.
        if (!sender_ || sender_->finished()) {
            if (presses_.empty()) break;
            const Press p = presses_.front();
            presses_.pop_front();
            if (!sender_) sender_.emplace(codec_rate_, -10.0, -10.0, 0, 0);
            // Both products are computed in 64 bits, and the duration is widened before 60 is
            // added so that the sum cannot wrap. A 100 ms press at 8000 passes 800 and 1280
            // samples.
            sender_->set_lengths(p.duration_ms * per_ms, (std::uint64_t{p.duration_ms} + 60) * per_ms);
            sender_->start(p.key);
            continue;
        }
        const std::size_t n = sender_->fill(frame.subspan(at));
        at += n;
        any = any || n > 0;
    }
    return any;
}

std::expected<void, ConsentToneError> Signals::set_consent_tone(std::optional<ConsentTone> tone) {
    if (tone) {
        // A refused tone returns before anything is stored, so the previous one stays in force. An
        // empty optional skips the check and removes the tone.
        if (auto ok = tone->check(); !ok) return ok;
    }
    consent_ = tone;
    if (recording_) rebuild_consent();
    return {};
}

void Signals::rebuild_consent() {
    consent_sent_.reset();
    consent_local_.reset();
    if (!consent_ || codec_rate_ == 0) return;
    const std::uint32_t on = whole_ms(consent_->length);
    // The interval runs from start to start, so the silence is what remains after the beep: 200 ms
    // every 15 s gives 200 on and 14,800 off. ConsentTone::check has ensured that the difference
    // is positive.
    const std::uint64_t gap_ns = to_ns(consent_->interval) - to_ns(consent_->length);
    const std::uint32_t off = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(gap_ns / ms_ns, std::numeric_limits<std::uint32_t>::max()));
    // The sent and local frames are filled by separate calls, so each direction gets its own
    // generator and neither uses up the other's samples.
    auto make = [&] {
        return generate::ToneGenerator::beeps(codec_rate_, on, off, consent_->frequency_hz, consent_->level_dbm0);
    };
    consent_sent_.emplace(make());
    if (consent_->local) consent_local_.emplace(make());
}

void Signals::recording_started() {
    recording_ = true;
    rebuild_consent();
}

void Signals::recording_stopped() {
    // Clearing the flag also keeps a later reformat or set_consent_tone from starting the beeps
    // again.
    recording_ = false;
    consent_sent_.reset();
    consent_local_.reset();
}

namespace {

void mix(generate::ToneGenerator& g, std::span<std::int16_t> frame) {
    std::int16_t tone[chunk];
    for (std::size_t at = 0; at < frame.size(); at += chunk) {
        const std::size_t n = std::min(chunk, frame.size() - at);
        g.fill(std::span(tone, n));
        // The sum is formed as int and then clamped, so 30,000 + 5,000 becomes 32,767 instead of
        // wrapping to a negative sample.
        for (std::size_t i = 0; i < n; ++i)
            frame[at + i] = static_cast<std::int16_t>(std::clamp(frame[at + i] + tone[i], -32768, 32767));
    }
}

}  // namespace

void Signals::mix_consent_sent(std::span<std::int16_t> frame) {
    if (consent_sent_) mix(*consent_sent_, frame);
}

void Signals::mix_consent_local(std::span<std::int16_t> frame) {
    if (consent_local_) mix(*consent_local_, frame);
}

// Changes no state. The address pairs follow the declaration order of the members, so moving
// members in the class calls for another look at these pairs.
void Signals::prefetch_frame() const noexcept {
    // The rates and the sample count; then whether each listener, queue and tone is there.
    prefetch_lines(&codec_rate_, &resampler_);
    prefetch_engaged(resampler_);
    prefetch_lines(&scratch_, &digits_);
    prefetch_engaged(digits_);
    prefetch_lines(&digits_origin_, &events_);
    prefetch_engaged(progress_);
    prefetch_lines(&answered_, &sender_);
    prefetch_engaged(sender_);
    prefetch_engaged(consent_);
    __builtin_prefetch(&recording_, 0, 3);
    prefetch_engaged(consent_sent_);
    prefetch_engaged(consent_local_);
}

}  // namespace kelvor::inband
