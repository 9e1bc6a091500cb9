// Per-call switches of the in-band signal layer: the consent tone a recorded call plays,
// listening for call progress, answering machines and their beep, and whether keypad
// digits are listened for in the audio itself.
#include <cstdint>
#include <optional>
#include <string>

#include "kelvor.h"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-media/inband/signals.hpp"
#include "kelvor/engine/media_engine.hpp"

using namespace kelvor::ffi;
namespace inband = kelvor::inband;

namespace {

// The common tail: the stack, the call, and a call whose media the stack describes.
template <class Work>
Checked<> with_managed_call(std::uint64_t stack, std::uint64_t call, Work&& work) {
    // The stack is entered without a time from the host, as none of the three calls built on this
    // takes one.
    return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, kelvor::Instant) -> Checked<> {
        auto id = state.calls.get(call);
        if (!id) return std::unexpected(std::move(id.error()));
        // This has to precede the use of `*state.media` below: only a call listed here has its
        // media described by the stack, and any other is refused as the wrong state.
        if (!state.described_calls.contains(*id)) {
            return refuse(status::wrong_state,
                          "this call's media is not this stack's: it was not placed or answered with a media address "
                          "of its own");
        }
        auto done = work(*state.media, kelvor::CallHandle{*id});
        if (!done) return std::unexpected(media_failed(done.error()));
        return {};
    });
}

// The result has three readings: an error for a bad record, an empty optional to switch the tone
// off, and a value to play it.
Checked<std::optional<inband::ConsentTone>> consent_tone(const kelvor_consent_tone_t* given) {
    auto record = read_record("kelvor_consent_tone", given, 32);
    if (!record) return std::unexpected(std::move(record.error()));
    auto enabled = read_toggle("enabled", record->enabled, true);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    // Returns before the other fields are looked at, so a record that switches the tone off isn't
    // refused for an attenuation out of range.
    if (!*enabled) return std::optional<inband::ConsentTone>();
    // Zero means not given and becomes 18, so the range test below sees the value that will be
    // used.
    const std::uint32_t attenuation = record->attenuation_db ? record->attenuation_db : 18;
    if (attenuation < 3 || attenuation > 40) {
        return invalid("attenuation_db is " + std::to_string(attenuation) + "; it is 3 to 40");
    }
    inband::ConsentTone tone;
    tone.frequency_hz = record->frequency_hz ? record->frequency_hz : 1400;
    // Made signed before the minus sign is applied: 18 gives -18, where negating the unsigned
    // number would wrap to 4294967278.
    tone.level_dbm0 = -static_cast<std::int32_t>(attenuation);
    tone.length = kelvor::Duration::from_millis(record->length_ms ? record->length_ms : 200);
    tone.interval = kelvor::Duration::from_millis(record->interval_ms ? record->interval_ms : 15000);
    auto local = read_toggle("local", record->local, true);
    if (!local) return std::unexpected(std::move(local.error()));
    tone.local = *local;
    // Frequency, length and interval have no range test above; the tone's own check judges them
    // once the defaults are in, and its message goes to the host.
    if (auto checked = tone.check(); !checked) return invalid(checked.error().message());
    return std::optional<inband::ConsentTone>(tone);
}

// Zero stands for a field left unset, so a host cannot ask for a true 0 in any field read through
// this.
std::uint32_t or_default(std::uint32_t value, std::uint32_t fallback) { return value ? value : fallback; }

// None: listening stops.
Checked<std::optional<inband::ProgressSettings>> progress_settings(const kelvor_progress_config_t* given) {
    auto record = read_record("kelvor_progress_config", given, 72);
    if (!record) return std::unexpected(std::move(record.error()));
    auto listen = read_toggle("listen", record->listen, true);
    if (!listen) return std::unexpected(std::move(listen.error()));
    if (!*listen) return std::optional<inband::ProgressSettings>();
    // The number is unsigned, so the upper bound is enough. The cast below relies on the Region
    // enum using the same numbers as the host's constants.
    if (record->region > KELVOR_TONE_REGION_UNITED_KINGDOM) {
        return invalid("region is " + std::to_string(record->region) +
                       "; it is 0 for Europe, 1 for North America or 2 for the United Kingdom");
    }
    // Zero passes here and becomes 1 cycle below.
    if (record->tone_cycles > 4) return invalid("tone_cycles is " + std::to_string(record->tone_cycles) + "; it is one to four");

    inband::ProgressSettings s;
    s.region = static_cast<inband::progress::Region>(record->region);
    s.tones.cycles = or_default(record->tone_cycles, 1);

    auto machine = read_toggle("answering_machine", record->answering_machine, true);
    if (!machine) return std::unexpected(std::move(machine.error()));
    s.machine = *machine;
    // The limits are read only when the detector is on; otherwise the record's values for it are
    // ignored and `machine_config` keeps its own defaults. The numbers are passed on without a
    // range test here.
    if (s.machine) {
        inband::amd::AmdConfig& m = s.machine_config;
        m.max_initial_silence_ms = or_default(record->max_initial_silence_ms, 3000);
        m.max_greeting_ms = or_default(record->max_greeting_ms, 1600);
        m.silence_after_greeting_ms = or_default(record->silence_after_greeting_ms, 700);
        m.max_words = or_default(record->max_words, 4);
        m.min_word_ms = or_default(record->min_word_ms, 120);
        m.min_word_gap_ms = or_default(record->min_word_gap_ms, 60);
        m.max_decision_ms = or_default(record->max_decision_ms, 6000);
        m.min_speech_above_floor_db = or_default(record->min_speech_above_floor_db, 6);
    }

    auto beep = read_toggle("beep", record->beep, true);
    if (!beep) return std::unexpected(std::move(beep.error()));
    s.beep = *beep;
    if (s.beep) {
        inband::beep::BeepConfig& b = s.beep_config;
        b.beep_min_ms = or_default(record->beep_min_ms, 120);
        b.beep_max_ms = or_default(record->beep_max_ms, 3000);
        // Compared after the defaults are filled in: a maximum of 100 with the minimum left at 0
        // is refused, because the minimum has become 120. Equal values are accepted.
        if (b.beep_max_ms < b.beep_min_ms) {
            return invalid("beep_min_ms is " + std::to_string(b.beep_min_ms) + " and beep_max_ms " +
                           std::to_string(b.beep_max_ms) + ", so no beep can be heard");
        }
        b.beep_window_ms = or_default(record->beep_window_ms, 30000);
    }
    return std::optional<inband::ProgressSettings>(s);
}

}  // namespace

extern "C" {

uint32_t kelvor_call_consent_tone(uint64_t stack, uint64_t call, const kelvor_consent_tone_t* tone) {
    return boundary([&]() -> Checked<> {
        // The record is read first, so a malformed one is refused before the stack or the call is
        // looked up. An empty optional still goes to the media engine, since that is what stops a
        // tone already set.
        auto formed = consent_tone(tone);
        if (!formed) return std::unexpected(std::move(formed.error()));
        return with_managed_call(stack, call, [&](kelvor::MediaEngine& media, kelvor::CallHandle h) {
            return media.set_consent_tone(h, *formed);
        });
    });
}

uint32_t kelvor_call_detect_progress(uint64_t stack, uint64_t call, const kelvor_progress_config_t* config) {
    return boundary([&]() -> Checked<> {
        // As with the consent tone, settings come before the call, and an empty optional is passed
        // on to stop the listening.
        auto formed = progress_settings(config);
        if (!formed) return std::unexpected(std::move(formed.error()));
        return with_managed_call(stack, call, [&](kelvor::MediaEngine& media, kelvor::CallHandle h) {
            return media.detect_progress(h, *formed);
        });
    });
}

uint32_t kelvor_call_dtmf_detection(uint64_t stack, uint64_t call, uint32_t mode) {
    return boundary([&]() -> Checked<> {
        // Each number is mapped by name instead of being cast, so the host's numbering doesn't
        // depend on the order of the enum, and an unknown mode is refused before the call is
        // looked up.
        inband::DtmfDetection detection{};
        switch (mode) {
            case 0: detection = inband::DtmfDetection::WithoutTelephoneEvents; break;
            case 1: detection = inband::DtmfDetection::Never; break;
            case 2: detection = inband::DtmfDetection::Always; break;
            default: return invalid("mode is " + std::to_string(mode) + "; it is 0 for auto, 1 for off or 2 for always");
        }
        return with_managed_call(stack, call, [&](kelvor::MediaEngine& media, kelvor::CallHandle h) {
            return media.set_dtmf_detection(h, detection);
        });
    });
}

}  // extern "C"
