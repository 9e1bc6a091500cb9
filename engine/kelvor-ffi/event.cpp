// The run step and the drain: the engine's timers and queues, turned into event records
// with the handles the stack's name tables give and the texts they point to.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <variant>

#include "kelvor-base/overload.hpp"
#include "kelvor-core/pin/pin.hpp"
#include "kelvor-ffi/audio.hpp"
#include "kelvor-ffi/conference.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/info.hpp"
#include "kelvor-ffi/nat.hpp"
#include "kelvor-ffi/nettest.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/documents/conference.hpp"
#include "kelvor-ua/documents/presence.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/ua/agent_port.hpp"

namespace kelvor::ffi {
namespace {

using ua::UaEvent;
namespace ev = ua::event;

// Widens to 128 bits before the multiplication, so a huge count of seconds cannot wrap, and then
// clamps to the largest 64-bit value. Part milliseconds are cut off, not rounded: 2 s and
// 345,999,999 ns give 2000 + 345 = 2345.
std::uint64_t millis(Duration d) {
    const unsigned __int128 ms = static_cast<unsigned __int128>(d.seconds) * 1000 + d.nanos / 1'000'000;
    return ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(ms);
}

// A verdict's record: its outcome, failure, attestation and texts.
void verdict_of(kelvor_verification_event_t& v, const ua::CallerVerification& c) {
    // The enumerator is shifted up by one so that 0 stays free for "no verdict"; a record whose
    // event carries no verification never gets here and keeps that 0. The other +1 conversions in
    // this file follow the same pattern, so reordering an inner enum changes the numbers a host
    // sees.
    v.outcome = static_cast<std::uint32_t>(c.outcome) + 1;
    // Only a firm yes or no becomes passed or failed; whatever other outcome there is falls
    // through to "not validated", so an outcome added later lands there as well.
    v.verstat = c.outcome == ua::VerificationOutcome::Valid     ? KELVOR_VERSTAT_PASSED
                : c.outcome == ua::VerificationOutcome::Invalid ? KELVOR_VERSTAT_FAILED
                                                                : KELVOR_VERSTAT_NOT_VALIDATED;
    // Failure, attestation and response are optional; where one is absent its field is left as the
    // fresh record had it, and the host reads that as "not given".
    if (c.failure) v.failure = static_cast<std::uint32_t>(*c.failure) + 1;
    if (c.attestation) v.attestation = static_cast<std::uint32_t>(*c.attestation) + 1;
    if (c.response) v.response_code = c.response->code;
    v.refused = c.refused ? 1 : 0;
}

// A watched presentity: open when any tuple is, closed when a tuple says so, else unsaid.
std::uint32_t basic_number(const ua::Presence& p) {
    // One open tuple settles the answer at once, while a closed one is merely remembered, since an
    // open one may follow. Tuples closed, open give 1; closed, unsaid give 2; no tuples at all
    // give 0.
    std::uint32_t basic = 0;
    for (const ua::Tuple& t : p.tuples) {
        if (t.basic == ua::Basic::Open) return 1;
        if (t.basic == ua::Basic::Closed) basic = 2;
    }
    return basic;
}

// The first activity listed speaks for the whole document: meeting followed by busy gives 4. 0
// means no activity was given, and 6 means one was given that has no number of its own, so a host
// can tell the two apart.
std::uint32_t activity_number(const ua::Presence& p) {
    const auto activities = p.activities();
    if (activities.empty()) return 0;
    switch (activities.front().kind) {
        case ua::Activity::Kind::Away: return 1;
        case ua::Activity::Kind::Busy: return 2;
        case ua::Activity::Kind::OnThePhone: return 3;
        case ua::Activity::Kind::Meeting: return 4;
        case ua::Activity::Kind::Vacation: return 5;
        default: return 6;
    }
}

// The document's own first note, else the first note of the first tuple with one.
const ua::Note* first_note(const ua::Presence& p) {
    // The pointer returned leads into `p`, so it is good for as long as the presence document is.
    // The presence handler relies on this: it keeps the event on the delivery and lets the record
    // point straight at the note's text.
    if (!p.notes.empty()) return &p.notes.front();
    for (const ua::Tuple& t : p.tuples) {
        if (!t.notes.empty()) return &t.notes.front();
    }
    return nullptr;
}

// Writes a borrowed text into a record's pointer and length. Nothing is copied, so the bytes must
// outlive the delivery: they come from the event or identity the delivery keeps, or from
// `Delivery::own`. An empty text becomes null with length 0, so absent and empty look the same to
// the host. A string_view promises no terminating zero, so the length has to go along with the
// pointer.
void set_text(const char*& ptr, std::size_t& len, std::string_view text) {
    if (text.empty()) {
        ptr = nullptr;
        len = 0;
        return;
    }
    ptr = text.data();
    len = text.size();
}

// The table is indexed by the enumerator's value, so its order must be that of `codec::Codec`; the
// third codec, value 2, gives KELVOR_CODEC_G722. A codec added at the end of the enum without an
// entry here is reported as unknown, but one inserted in the middle would shift those after it.
std::uint32_t event_codec_number(codec::Codec c) {
    constexpr std::uint32_t numbers[] = {KELVOR_CODEC_PCMU, KELVOR_CODEC_PCMA, KELVOR_CODEC_G722, KELVOR_CODEC_G729,
                                         KELVOR_CODEC_OPUS, KELVOR_CODEC_L16_NARROWBAND, KELVOR_CODEC_L16_WIDEBAND};
    const auto i = static_cast<std::size_t>(c);
    return i < std::size(numbers) ? numbers[i] : std::uint32_t{KELVOR_CODEC_UNKNOWN};
}

// Moves the direction off 0, so a media record that carries no direction, such as a stalled or
// failed one, differs from a record that names the first direction.
std::uint32_t direction_number(sdp::Direction d) { return static_cast<std::uint32_t>(d) + 1; }

std::uint32_t hertz(double frequency) {
    // Written as a negated comparison so that NaN is caught together with zero and negative
    // values: NaN compares false with everything, and turning it into an integer would be
    // undefined.
    if (!(frequency > 0)) return 0;
    // The ceiling is tested before the conversion, because a double too large for 32 bits has no
    // defined integer result. Below it, adding a half and cutting off rounds to the nearest hertz:
    // 1004.6 becomes 1005.1 and then 1005.
    return frequency >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(frequency + 0.5);
}

// The clamp is done in 64 bits and the narrowing comes after it; the other way round, a duration
// just past 2^32 ms, about 49.7 days, would come out as a few milliseconds.
std::uint32_t millis32(Duration d) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(millis(d), UINT32_MAX)); }

// What the call's in-band listening found, in the progress record: `what` names the finding,
// every member it does not use stays zero.
void progress_of(kelvor_progress_event_t& p, const inband::CallProgress& report) {
    // There is no catch-all handler here, unlike in the visit over agent events, so a new kind of
    // finding stops the build until it is given a record. Each handler sets `what` first, and that
    // tells the host which of the other members to read.
    std::visit(Overload{
                   [&](const inband::CallProgress::Tone& t) {
                       p.what = KELVOR_PROGRESS_KIND_TONE;
                       p.tone = static_cast<std::uint32_t>(t.tone) + 1;
                       p.at_ms = millis(t.at);
                   },
                   [&](const inband::CallProgress::SpecialInformation& t) {
                       p.what = KELVOR_PROGRESS_KIND_SPECIAL_INFORMATION;
                       // A special information signal is no member of the plain tone enum, so its
                       // tone number is set by name and not by the shift used above. A host that
                       // looks at `tone` alone still learns what was heard.
                       p.tone = KELVOR_PROGRESS_TONE_SPECIAL_INFORMATION;
                       p.at_ms = millis(t.at);
                       // The signal is three tones in a row, and frequency and length share an
                       // index: `sit_hz_2` and `sit_ms_2` describe the same middle tone. A
                       // frequency that is not above zero is reported as 0.
                       p.sit_hz_1 = hertz(t.frequencies[0]);
                       p.sit_hz_2 = hertz(t.frequencies[1]);
                       p.sit_hz_3 = hertz(t.frequencies[2]);
                       p.sit_ms_1 = millis32(t.durations[0]);
                       p.sit_ms_2 = millis32(t.durations[1]);
                       p.sit_ms_3 = millis32(t.durations[2]);
                   },
                   [&](const inband::CallProgress::AnsweredBy& a) {
                       p.what = KELVOR_PROGRESS_KIND_ANSWERED;
                       p.verdict = static_cast<std::uint32_t>(a.verdict) + 1;
                       p.reason = static_cast<std::uint32_t>(a.reason) + 1;
                       // `at_ms` holds the time the verdict took, `a.after`, where the other
                       // findings put the moment the sound was heard. The silence, greeting and
                       // word figures are the measurements reported next to the verdict.
                       p.at_ms = millis(a.after);
                       p.initial_silence_ms = millis(a.initial_silence);
                       p.greeting_ms = millis(a.greeting);
                       p.words = a.words;
                   },
                   [&](const inband::CallProgress::Beep& b) {
                       p.what = KELVOR_PROGRESS_KIND_BEEP;
                       p.frequency_hz = hertz(b.frequency_hz);
                       p.length_ms = millis(b.length);
                       p.at_ms = millis(b.at);
                   },
               },
               report.value);
}

// Builds the deliveries of one run step.
class Drain {
public:
    // The five lists of ended things are references to vectors in the stack state, so a Drain owns
    // none of them. Two drains on one stack must not overlap, since the second would empty the
    // lists the first is still filling. `out` is appended to and never cleared here, so records
    // already in it stay in front.
    Drain(StackState& state, std::uint64_t stack, Instant now, std::vector<Delivery>& out)
        : ended(state.released.calls),
          sent(state.released.messages),
          gone_subscriptions(state.released.subscriptions),
          gone_announcements(state.released.announcements),
          lapsed_referrals(state.released.referrals),
          s_(state),
          stack_(stack),
          now_(now),
          out_(out) {
        // `housekeeping` reads the lists but does not empty them, so they still hold the ids of
        // the last step. Without these clears those ids would be released a second time, by when a
        // number might name something else. Clearing a vector keeps its storage, which is why the
        // lists live in the stack state.
        ended.clear();
        sent.clear();
        gone_subscriptions.clear();
        gone_announcements.clear();
        lapsed_referrals.clear();
    }

    // Counts inner events that produced no record: those without a handler, those a handler passes
    // over on purpose, and polls for which the port had no event to show. `run` hands the sum back
    // in its result.
    std::uint64_t unclaimed = 0;

    // Appends a fresh record and stamps its size, stack and kind. The reference returned points
    // into the vector, so the next `add` may move the storage and leave it dangling; a handler
    // must finish one delivery before it asks for another.
    Delivery& add(std::uint32_t kind) {
        Delivery& d = out_.emplace_back();
        d.record.size = sizeof(kelvor_event_t);
        d.record.stack = stack_;
        d.record.kind = kind;
        return d;
    }

    // A call the table has no name for yields handle 0 and the record still goes out. Calls are
    // therefore kept in the table until `housekeeping`, so that the last events of an ended call
    // still carry its handle.
    std::uint64_t call_name(std::uint32_t id) { return s_.calls.name_of(id).value_or(0); }
    // Every live account was named when it was added; a removed one keeps the handle it had.
    std::uint64_t account_name(std::uint32_t id) {
        // Live accounts are looked up first, then the ones removed since the last drain. An event
        // raised just before a removal thus still names the account. `run` empties the removed
        // table after the drain, and from then on such an id gives 0.
        if (auto named = s_.accounts.find(id)) return *named;
        auto removed = s_.removed_accounts.find(id);
        return removed == s_.removed_accounts.end() ? 0 : removed->second;
    }
    std::uint64_t subscription_name(std::uint32_t id) { return s_.subscriptions.name_of(id).value_or(0); }

    // An arm the payload union does not name: its bytes, copied in.
    template <class Arm>
    static void arm(Delivery& d, const Arm& value) {
        // The copy starts at the first payload byte, so it overwrites whatever the payload held.
        // The arm has to be filled completely first, since later changes to the local value do not
        // reach the record. Account, call and message lie outside the payload and may be set
        // before or after. The assertion checks the size alone; the type must also be plain data,
        // as its bytes are copied.
        static_assert(sizeof(Arm) <= sizeof(d.record.payload.bytes));
        std::memcpy(d.record.payload.bytes, &value, sizeof(Arm));
    }

    // The record points into the message's own bytes and nothing is copied, so the caller must
    // also keep the event that holds the message on the delivery. An empty message is given as
    // null and length 0.
    void message_of(Delivery& d, const OwnedMessage& m) {
        const std::string_view bytes = m.bytes();
        d.record.message = bytes.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(bytes.data());
        d.record.message_len = bytes.size();
    }

    // Turns one media event into one record. These events are not shared the way agent events are:
    // the event dies with the polling loop's current turn, so a text or statistics block the
    // record points to has to be handed over to the delivery first.
    void media(std::uint32_t call, const MediaEvent& event) {
        // Fills in the protection of the media as the engine reports it at the drain, not as it
        // was when the event was raised. If the engine knows no such call or has no entry for it,
        // the fields are left untouched.
        auto with_security = [&](kelvor_media_event_t& m) {
            auto entries = s_.media->encryption(CallHandle{call});
            if (!entries || entries->empty()) return;
            // The record has room for one stream's protection, so the first entry speaks for the
            // call even when the engine lists more.
            const EncryptionEntry& e = entries->front();
            m.key_exchange = static_cast<std::uint32_t>(e.key_exchange);
            m.encrypted = e.encrypted ? 1 : 0;
            m.authenticated = e.authenticated ? 1 : 0;
            // The suite is named only while the entry is marked encrypted; a suite that is merely
            // known leaves 0. The key exchange number goes over without the shift by one.
            if (e.suite && e.encrypted) m.suite = static_cast<std::uint32_t>(e.suite->value) + 1;
        };
        std::visit(
            Overload{
                [&](const MediaEvent::Started& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_MEDIA_STARTED);
                    d.record.call = call_name(call);
                    d.record.payload.media.codec = event_codec_number(e.codec);
                    d.record.payload.media.direction = direction_number(e.direction);
                    with_security(d.record.payload.media);
                },
                [&](const MediaEvent::Changed& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_MEDIA_CHANGED);
                    d.record.call = call_name(call);
                    d.record.payload.media.codec = event_codec_number(e.codec);
                    d.record.payload.media.direction = direction_number(e.direction);
                    with_security(d.record.payload.media);
                },
                [&](const MediaEvent::Stalled& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_MEDIA_STALLED);
                    d.record.call = call_name(call);
                    d.record.payload.media.silent_for_ms = millis(e.silent_for);
                },
                [&](const MediaEvent::Resumed& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_MEDIA_RESUMED);
                    d.record.call = call_name(call);
                    d.record.payload.media.silent_for_ms = millis(e.silent_for);
                },
                [&](const MediaEvent::Ended& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_MEDIA_STATISTICS);
                    d.record.call = call_name(call);
                    // The call's last statistics, kept with the delivery for its callback.
                    auto statistics = std::make_shared<const kelvor_stream_stats_t>(stream_stats(e.statistics));
                    // The raw pointer is taken before the shared pointer is moved into `keep`. The
                    // move does not relocate the block, so the record's pointer stays right for as
                    // long as the delivery lives.
                    d.record.payload.media.statistics = statistics.get();
                    d.keep = std::move(statistics);
                },
                [&](const MediaEvent::QualityReportSent& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_QUALITY_REPORT_SENT);
                    d.record.call = call_name(call);
                    d.record.payload.media.quality_report_sent = e.ok ? 1 : 0;
                },
                [&](const MediaEvent::DigitReceived& e) {
                    // A digit heard in the audio gets an event kind of its own, while the other
                    // sources share the general one and are told apart by `source`.
                    Delivery& d = add(e.source == DigitSource::InBand ? KELVOR_EVENT_KIND_IN_BAND_DIGIT
                                                                      : KELVOR_EVENT_KIND_DIGIT_RECEIVED);
                    d.record.call = call_name(call);
                    kelvor_media_event_t& m = d.record.payload.media;
                    // An event code need not stand for a digit. `digit` is then 0 and `event_code`
                    // still says what arrived. `held_ms` is 0 both for an unknown length and for
                    // one under a millisecond.
                    m.digit = e.digit ? static_cast<std::uint32_t>(*e.digit) : 0;
                    m.event_code = e.event;
                    m.held_ms = e.held ? millis(*e.held) : 0;
                    m.source = static_cast<std::uint32_t>(e.source);
                },
                [&](const MediaEvent::Progress& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_PROGRESS_DETECTED);
                    d.record.call = call_name(call);
                    progress_of(d.record.payload.progress, e.report);
                },
                [&](const MediaEvent::Secured& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_MEDIA_SECURED);
                    d.record.call = call_name(call);
                    with_security(d.record.payload.media);
                    // Set after `with_security` on purpose: the event's own suite replaces the one
                    // read from the engine. The suite is thus reported even when the engine lists
                    // no entry or does not mark the entry as encrypted.
                    d.record.payload.media.suite = static_cast<std::uint32_t>(e.suite.value) + 1;
                },
                [&](const MediaEvent::PathChosen&) {
                    Delivery& d = add(KELVOR_EVENT_KIND_MEDIA_PATH_CHOSEN);
                    d.record.call = call_name(call);
                },
                [&](const MediaEvent::Failed& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_MEDIA_FAILED);
                    d.record.call = call_name(call);
                    d.record.payload.media.fault = fault_of(e.error);
                    // The message text is given to the delivery because the error it comes from is
                    // gone once the loop polls again. The record then points at the delivery's
                    // text.
                    const std::string_view reason = d.own(e.error.message());
                    set_text(d.record.payload.media.reason, d.record.payload.media.reason_len, reason);
                },
                [&](const MediaEvent::RecordingStopped& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_RECORDING_STOPPED);
                    d.record.call = call_name(call);
                    d.record.payload.media.fault = fault_of(e.reason);
                    // How much was recorded before the stop, reported together with the reason.
                    // `fault` and `reason` are filled the same way as for failed media, so a host
                    // can read both kinds alike.
                    d.record.payload.media.recorded_ms = millis(e.written);
                    const std::string_view reason = d.own(e.reason.message());
                    set_text(d.record.payload.media.reason, d.record.payload.media.reason_len, reason);
                },
                [&](const MediaEvent::Unjoined&) {
                    Delivery& d = add(KELVOR_EVENT_KIND_MEDIA_UNJOINED);
                    d.record.call = call_name(call);
                },
                [&](const MediaEvent::TextReceived& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_TEXT_RECEIVED);
                    d.record.call = call_name(call);
                    // This payload is built apart and copied in as bytes by `arm`. The text
                    // pointer inside it is copied too, and stays valid because the delivery owns
                    // the text.
                    kelvor_text_event_t t{};
                    const std::string_view text = d.own(e.text);
                    set_text(t.text, t.text_len, text);
                    // Reported next to the text and not woven into it, so a host can tell a gap
                    // from characters that really arrived.
                    t.missing = e.missing;
                    arm(d, t);
                },
            },
            event.value);
    }

    // The state the account had when the event was raised; an account the user agent no
    // longer knows, removed since, has none.
    std::uint32_t registration_state(ua::AccountId account, ua::RegistrationState raised_in) {
        if (!s_.agent->registration_state(account)) return KELVOR_REGISTRATION_STATE_UNKNOWN;
        // The public numbers do not follow the enum's order, so adding one will not do: the fifth
        // state maps to 8, the sixth to 5 and the ninth to 9. The table must have an entry for
        // every state in the enum's own order, and a new state needs its entry before it is first
        // raised.
        constexpr std::uint32_t numbers[] = {1, 2, 3, 4, 8, 5, 6, 7, 9, 10};
        return numbers[static_cast<std::size_t>(raised_in)];
    }

    // Shared by the registration events, which have an `account` and a `state` in common. The
    // caller adds what is special to its kind and keeps the event. The record goes out even when
    // the account is gone, with the state unknown.
    template <class E>
    Delivery& registration(const E& e) {
        Delivery& d = add(KELVOR_EVENT_KIND_REGISTRATION_CHANGED);
        d.record.account = account_name(e.account.value);
        d.record.payload.registration.state = registration_state(e.account, e.state);
        return d;
    }

    // The call's state and who it is with. The state is the one the call had when the event
    // was raised, `raised_in`: by the drain the user agent may have moved the call on, or
    // ended it, within the same step. None: the call was gone already.
    [[gnu::hot]] Delivery& call_event(std::uint32_t kind, ua::CallHandle call, std::optional<ua::CallState> raised_in) {
        Delivery& d = add(kind);
        d.record.call = call_name(call.value);
        kelvor_call_event_t& c = d.record.payload.call;
        // The public number is one above the inner one, so a record without a state stays at 0 and
        // cannot be taken for the first state.
        if (raised_in) c.state = static_cast<std::uint32_t>(*raised_in) + 1;
        // An identity is stored when the call comes in, or copied from the call it forked from.
        // With none stored, or an empty one, the record goes out early with just the call and its
        // state, and the text fields are not written.
        auto found = s_.identities.find(call.value);
        if (found == s_.identities.end() || !found->second) return d;
        const ua::CallIdentity& id = *found->second;
        // The identity has a slot of its own on the delivery because `keep` is used for the event
        // by most callers. The texts below point into the identity, and `housekeeping` may drop
        // the stack's share before the host's callback runs; this share keeps them alive.
        d.keep_identity = found->second;
        set_text(c.from_uri, c.from_uri_len, id.from_uri);
        set_text(c.from_display, c.from_display_len, id.from_display);
        set_text(c.to_uri, c.to_uri_len, id.to_uri);
        set_text(c.call_id, c.call_id_len, id.call_id);
        const auto& caller = id.caller;
        c.identity_trusted = caller.trusted ? 1 : 0;
        // Asserted names and the verification status are passed on only when the source counts as
        // trusted. Otherwise they stay unset, and `identity_trusted` = 0 tells the host why, while
        // the From texts above are given either way.
        if (caller.trusted) {
            // An asserted identity wins over remote-party entries, which are looked at only when
            // there is none. Of several asserted identities the first is taken.
            if (!caller.asserted.empty()) {
                set_text(c.asserted_uri, c.asserted_uri_len, caller.asserted.front().uri);
                set_text(c.asserted_display, c.asserted_display_len, caller.asserted.front().display);
            } else {
                for (const auto& rp : caller.remote_party) {
                    // An entry that does not describe the calling side is passed over. The first
                    // that does is used and the search stops, so later ones cannot overwrite it.
                    if (!rp.calling) continue;
                    set_text(c.asserted_uri, c.asserted_uri_len, rp.party.uri);
                    set_text(c.asserted_display, c.asserted_display_len, rp.party.display);
                    break;
                }
            }
            if (caller.verstat) c.verstat = static_cast<std::uint32_t>(caller.verstat->kind) + 1;
        }
        const auto& p = caller.privacy;
        // Packs the privacy wishes into one number, a bit for each: header 1, session 2, user 4,
        // id 8, critical 16, none 32. A caller that asks for id and critical gives 8 + 16 = 24.
        // Unlike the asserted names, these are reported for untrusted callers too.
        c.privacy = (p.header ? 1u : 0u) | (p.session ? 2u : 0u) | (p.user ? 4u : 0u) | (p.id ? 8u : 0u) |
                    (p.critical ? 16u : 0u) | (p.none ? 32u : 0u);
        // The first diversion gives the texts, and its reason may be missing. `diversion_count`
        // below tells the host how many there were in all; the rest have to be read from the
        // message itself, where the record carries one.
        if (!caller.diversions.empty()) {
            set_text(c.diverted_from, c.diverted_from_len, caller.diversions.front().party.uri);
            if (caller.diversions.front().reason) {
                set_text(c.diversion_reason, c.diversion_reason_len, *caller.diversions.front().reason);
            }
        }
        // The clamp matters where size_t is wider than 32 bits: without it a size of exactly 2^32
        // would be cut to 0.
        c.diversion_count = static_cast<std::uint32_t>(std::min<std::size_t>(caller.diversions.size(), 0xFFFFFFFFu));
        c.history_count = static_cast<std::uint32_t>(std::min<std::size_t>(caller.history.size(), 0xFFFFFFFFu));
        const auto& a = id.answering;
        // The two answer modes are independent of each other, and either may be missing. A mode
        // number of 0 means not asked for, in which case its `required` flag stays 0 as well.
        if (a.answer_mode) {
            c.answer_mode = static_cast<std::uint32_t>(a.answer_mode->mode) + 1;
            c.answer_mode_required = a.answer_mode->required ? 1 : 0;
        }
        if (a.priv_answer_mode) {
            c.priv_answer_mode = static_cast<std::uint32_t>(a.priv_answer_mode->mode) + 1;
            c.priv_answer_mode_required = a.priv_answer_mode->required ? 1 : 0;
        }
        if (a.answer_after) {
            // A flag of its own is needed because a delay of 0 ms is a real request, to answer at
            // once, and must not look like no request.
            c.has_answer_after = 1;
            c.answer_after_ms = millis(*a.answer_after);
        }
        if (a.source) c.ring_source = static_cast<std::uint32_t>(*a.source) + 1;
        if (!a.alert_info.empty()) set_text(c.alert_info, c.alert_info_len, a.alert_info.front());
        return d;
    }

    void transport_wanted(const ev::TransportWanted& e) {
        // One wish for a transport may need several connections to the same destination, one for
        // each identity the agent names for that protocol and address. Each gets a record of its
        // own, alike except for the server name, pin and client tag.
        auto identities = s_.agent->stream_identities_wanted(e.protocol, e.destination);
        // With no identity named, an empty one is put in so that the loop runs once. Otherwise the
        // host would never hear that a transport is wanted.
        if (identities.empty()) identities.emplace_back();
        for (const ua::StreamIdentity& identity : identities) {
            Delivery& d = add(KELVOR_EVENT_KIND_TRANSPORT_WANTED);
            kelvor_transport_wanted_event_t& w = d.record.payload.transport_wanted;
            w.protocol = protocol_number(e.protocol);
            // The texts are handed to the delivery because the address and the pin are formatted
            // on the spot and the identities are a local list that dies on return. Up to four
            // texts of one delivery are in use at once, so `own` must leave earlier ones in place
            // when it takes another.
            const std::string_view destination = d.own(address_text(e.destination));
            set_text(w.destination, w.destination_len, destination);
            w.request_bytes = e.request_bytes;
            w.limit_bytes = e.limit_bytes;
            if (identity.server_name) {
                set_text(w.server_name, w.server_name_len, d.own(*identity.server_name));
            }
            if (identity.pin) {
                set_text(w.tls_pin_sha256, w.tls_pin_sha256_len, d.own(CertificatePin(*identity.pin).to_string()));
            }
            if (identity.client_tag) set_text(w.tls_client_tag, w.tls_client_tag_len, d.own(*identity.client_tag));
        }
    }

    // Content-Type and body of a received MESSAGE, pointing into the message.
    static void message_body(kelvor_message_event_t& m, const OwnedMessage& msg) {
        const RawMessage raw = msg.raw();
        const std::string_view body = raw.body();
        // An empty body, or message bounds that do not fit inside the bytes, leaves both body and
        // content type unset. The content type is thus never given without a body it could
        // describe.
        if (body.empty() || raw.body_start > raw.message_end || raw.message_end > raw.bytes.size()) return;
        m.body = reinterpret_cast<const std::uint8_t*>(body.data());
        m.body_len = body.size();
        for (const HeaderSlot& slot : raw.slots) {
            const std::string_view name = raw.name(slot);
            // Header names are matched without regard to case. The length is compared first
            // because this form of std::equal takes the second text to be as long as the first.
            // Folding the ASCII letters by hand keeps the match independent of the locale.
            const bool long_form = name.size() == 12 && std::equal(name.begin(), name.end(), "content-type",
                                                                   [](char a, char b) {
                                                                       return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
                                                                   });
            // SIP has a one-letter compact form of this header, "c", so both spellings are
            // accepted. The first match is used and the search ends there.
            if (long_form || name == "c" || name == "C") {
                set_text(m.content_type, m.content_type_len, raw.value(slot));
                break;
            }
        }
    }

    void incoming_call(const ev::IncomingCall& e, const std::shared_ptr<const UaEvent>& held) {
        // The identity has to be stored before `call_event` runs, because that function finds it
        // through the stack's table. In the other order the host would be told of the call without
        // knowing who is calling.
        if (e.identity) s_.keep_identity(e.call.value, e.identity);
        Delivery& d = call_event(KELVOR_EVENT_KIND_INCOMING_CALL, e.call, e.state);
        d.keep = held;
        if (e.account) d.record.account = account_name(e.account->value);
        message_of(d, e.request);
    }

    void call_ended(const ev::CallEnded& e, const std::shared_ptr<const UaEvent>& held) {
        Delivery& d = call_event(KELVOR_EVENT_KIND_CALL_ENDED, e.call, ua::CallState::Terminated);
        d.keep = held;
        kelvor_call_event_t& c = d.record.payload.call;
        c.state = KELVOR_CALL_STATE_TERMINATED;
        c.end_reason = static_cast<std::uint32_t>(e.reason) + 1;
        if (e.status) c.status_code = e.status->code;
        // Both kinds of cause may be present and each has its own field. If one protocol appears
        // twice the later entry wins, and an entry without a number writes 0.
        for (const ua::Reason& r : e.causes) {
            if (r.protocol == "SIP") c.cause_sip = r.cause.value_or(0);
            if (r.protocol == "Q.850") c.cause_q850 = r.cause.value_or(0);
        }
        // The text comes from the first cause whatever its protocol is, so it need not belong to
        // the SIP or Q.850 number set above.
        if (!e.causes.empty() && e.causes.front().text) {
            set_text(c.cause_text, c.cause_text_len, *e.causes.front().text);
        }
        // A record has room for one message: the request that ended the call is preferred, and the
        // response is used when there was no request. With neither, the message stays unset.
        if (e.request) message_of(d, *e.request);
        else if (e.response) message_of(d, *e.response);
        // The id is only noted here. Later events of the same drain may still speak of this call,
        // so its handle and identity are released in `housekeeping`, after the last event.
        ended.push_back(e.call.value);
    }

    void agent_event(const std::shared_ptr<const UaEvent>& held) {
        // The two kinds every call raises are sorted out before the visit below: building
        // its closure of every kind's handler costs more than either of them.
        if (const auto* incoming = std::get_if<ev::IncomingCall>(&held->value)) {
            incoming_call(*incoming, held);
            return;
        }
        if (const auto* ended_call = std::get_if<ev::CallEnded>(&held->value)) {
            call_ended(*ended_call, held);
            return;
        }
        // A record that points into the event must hold a share of it, or its pointers would
        // dangle once the loop moves on. Handlers that copy numbers alone, or give their texts to
        // `own`, do without it.
        auto keep = [&](Delivery& d) { d.keep = held; };
        std::visit(
            Overload{
                [&](const ev::Registering& e) { keep(registration(e)); },
                [&](const ev::Refreshing& e) { keep(registration(e)); },
                [&](const ev::Unregistered& e) { keep(registration(e)); },
                [&](const ev::Unverified& e) { keep(registration(e)); },
                [&](const ev::Registered& e) {
                    Delivery& d = registration(e);
                    keep(d);
                    // Two different times: how long the registration is good for, and when the
                    // agent means to renew it. Both are spans counted in milliseconds, not points
                    // in time.
                    d.record.payload.registration.expires_ms = millis(e.expires);
                    d.record.payload.registration.refresh_in_ms = millis(e.refresh_in);
                    message_of(d, e.response);
                },
                [&](const ev::RegistrationFailed& e) {
                    Delivery& d = registration(e);
                    keep(d);
                    auto& r = d.record.payload.registration;
                    r.failure = static_cast<std::uint32_t>(e.reason) + 1;
                    if (e.status) r.status_code = e.status->code;
                    // 0 is left when no further try is planned, so a host can tell a final failure
                    // from one that will be tried again. The status code is missing when the
                    // failure came without an answer.
                    if (e.retry_in) r.retry_in_ms = millis(*e.retry_in);
                    if (e.response) message_of(d, *e.response);
                },
                [&](const ev::IncomingCall& e) { incoming_call(e, held); },
                [&](const ev::CallProgress& e) {
                    Delivery& d = call_event(KELVOR_EVENT_KIND_CALL_PROGRESS, e.call, e.state);
                    keep(d);
                    d.record.payload.call.status_code = e.status.code;
                    message_of(d, e.response);
                },
                [&](const ev::CallForked& e) {
                    // The sibling call came out of the same call, so it takes over that call's
                    // identity and its later records can say who it is with. If the first call has
                    // none stored, the sibling gets none.
                    if (auto found = s_.identities.find(e.call.value); found != s_.identities.end()) {
                        s_.keep_identity(e.sibling.value, found->second);
                    }
                    // The mark for calls whose media the stack answers by itself is carried over
                    // as well. Without it a later re-offer on the sibling would be shown to the
                    // host although it has been answered already.
                    if (s_.described_calls.contains(e.call.value)) s_.described_calls.insert(e.sibling.value);
                    Delivery& d = call_event(KELVOR_EVENT_KIND_CALL_FORKED, e.call, e.state);
                    // The record is about the original call, and `other` names the new sibling.
                    // This is the other way round from a forked subscription, whose record is
                    // about the sibling.
                    d.record.payload.call.other = call_name(e.sibling.value);
                },
                [&](const ev::CallConfirmed& e) {
                    Delivery& d = call_event(KELVOR_EVENT_KIND_CALL_CONFIRMED, e.call, e.state);
                    keep(d);
                    if (e.response) message_of(d, *e.response);
                },
                [&](const ev::SessionChanged& e) {
                    Delivery& d = call_event(KELVOR_EVENT_KIND_SESSION_CHANGED, e.call, e.state);
                    keep(d);
                    kelvor_call_event_t& c = d.record.payload.call;
                    // The two flags are independent, so a hold from both sides sets both and no
                    // hold leaves both at 0.
                    c.held_here = (e.hold == ua::Hold::Local || e.hold == ua::Hold::Both) ? 1 : 0;
                    c.held_there = (e.hold == ua::Hold::Remote || e.hold == ua::Hold::Both) ? 1 : 0;
                    // Two levels are tested because the member may be present and still hold
                    // nothing. The text points into the event, which `keep` has already tied to
                    // the delivery.
                    if (e.local && *e.local) set_text(c.local_sdp, c.local_sdp_len, {(*e.local)->data(), (*e.local)->size()});
                    if (e.remote && *e.remote) {
                        set_text(c.remote_sdp, c.remote_sdp_len, {(*e.remote)->data(), (*e.remote)->size()});
                    }
                },
                [&](const ev::Reoffer& e) {
                    // The media engine answered it already, on the stack's own media; the
                    // host has nothing to answer.
                    if (s_.described_calls.contains(e.call.value)) return;
                    Delivery& d = call_event(KELVOR_EVENT_KIND_SESSION_OFFERED, e.call, e.state);
                    keep(d);
                    message_of(d, e.request);
                },
                [&](const ev::SessionChangeFailed& e) {
                    Delivery& d = call_event(KELVOR_EVENT_KIND_SESSION_CHANGE_FAILED, e.call, e.state);
                    keep(d);
                    if (e.status) d.record.payload.call.status_code = e.status->code;
                    // Set when the agent gives a time for another try; 0 otherwise. The call
                    // itself goes on with the session it had, so its state is reported as usual.
                    if (e.retry_in) d.record.payload.call.retry_in_ms = millis(*e.retry_in);
                    if (e.response) message_of(d, *e.response);
                },
                [&](const ev::CallReplaced& e) {
                    Delivery& d = call_event(KELVOR_EVENT_KIND_CALL_REPLACED, e.call, e.state);
                    // `other` names the call that was replaced, while the record itself is about
                    // the one that takes its place. Its name is still in the table, since names
                    // are released only after the drain.
                    d.record.payload.call.other = call_name(e.replaced.value);
                },
                [&](const ev::CallEnded& e) { call_ended(e, held); },
                [&](const ev::DtmfSent& e) {
                    Delivery& d = call_event(KELVOR_EVENT_KIND_DTMF_SENT, e.call, e.state);
                    // The cast goes through unsigned char so that a character above 127 cannot
                    // turn into a huge number by sign extension. The digit '5' is reported as its
                    // character code, 53.
                    d.record.payload.call.digit = static_cast<unsigned char>(e.digit);
                    d.record.payload.call.status_code = e.status.code;
                },
                [&](const ev::CallAddressWanted& e) { call_event(KELVOR_EVENT_KIND_CALL_ADDRESS_WANTED, e.call, e.state); },
                [&](const ev::TransportWanted& e) { transport_wanted(e); },
                [&](const ev::FlowFailed& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_TRANSPORT_FAILED);
                    kelvor_transport_failed_event_t& t = d.record.payload.transport_failed;
                    t.transport = e.transport.value;
                    // The protocol is looked up in the stack's own table by transport number; a
                    // transport no longer listed there leaves the protocol unset and the failure
                    // is still reported.
                    if (auto known = s_.transports.find(e.transport.value); known != s_.transports.end()) {
                        t.protocol = protocol_number(known->second);
                    }
                    // An explanation exists only for some transports, and the agent is asked for
                    // it at the drain. The result is a local value, so its text has to move into
                    // the delivery.
                    if (auto why = s_.agent->websocket_failure(e.transport)) {
                        set_text(t.detail, t.detail_len, d.own(why->second));
                    }
                },
                [&](const ev::TransferRequested& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_TRANSFER_REQUESTED);
                    keep(d);
                    d.record.call = call_name(e.call.value);
                    d.record.payload.transfer.attended = e.attended ? 1 : 0;
                    // The target is written out as text here and has no home in the event, so the
                    // delivery must own it. The request below it is part of the event, which is
                    // why this handler also keeps the event.
                    set_text(d.record.payload.transfer.target, d.record.payload.transfer.target_len,
                             d.own(e.target.to_string()));
                    message_of(d, e.request);
                },
                [&](const ev::TransferProgress& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_TRANSFER_PROGRESS);
                    d.record.call = call_name(e.call.value);
                    d.record.payload.transfer.status_code = e.status.code;
                },
                [&](const ev::TransferDone& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_TRANSFER_DONE);
                    d.record.call = call_name(e.call.value);
                    d.record.payload.transfer.status_code = e.status.code;
                },
                [&](const ev::Subscribing& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_SUBSCRIPTION_CHANGED);
                    d.record.payload.subscription.subscription = subscription_name(e.subscription.value);
                    d.record.payload.subscription.state = KELVOR_SUBSCRIPTION_STATE_REQUESTING;
                },
                [&](const ev::Subscribed& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_SUBSCRIPTION_CHANGED);
                    auto& sub = d.record.payload.subscription;
                    sub.subscription = subscription_name(e.subscription.value);
                    // The offset is two here, not the usual one: the agent's first state becomes 2
                    // and the next 3. The requesting state has no counterpart in this enum and is
                    // set by name in the handler above.
                    sub.state = static_cast<std::uint32_t>(e.state) + 2;
                    sub.expires_ms = millis(e.expires);
                    sub.refresh_in_ms = millis(e.refresh_in);
                },
                [&](const ev::SubscriptionForked& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_SUBSCRIPTION_CHANGED);
                    auto& sub = d.record.payload.subscription;
                    // The record is about the new sibling, and `forked_from` leads back to the
                    // subscription it split from. The sibling starts as pending until an event of
                    // its own says more.
                    sub.subscription = subscription_name(e.sibling.value);
                    sub.state = KELVOR_SUBSCRIPTION_STATE_PENDING;
                    sub.forked_from = subscription_name(e.subscription.value);
                },
                [&](const ev::SubscriptionEnded& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_SUBSCRIPTION_CHANGED);
                    keep(d);
                    auto& sub = d.record.payload.subscription;
                    sub.subscription = subscription_name(e.subscription.value);
                    // A planned retry decides which kind of ending this is. With one, the
                    // subscription lives on as retrying and keeps its handle; without one it is
                    // over, and its id is queued so that the handle is released after the drain.
                    sub.state = e.retry_in ? KELVOR_SUBSCRIPTION_STATE_RETRYING : KELVOR_SUBSCRIPTION_STATE_ENDED;
                    if (!e.retry_in) gone_subscriptions.push_back(e.subscription.value);
                    if (e.retry_in) sub.retry_in_ms = millis(*e.retry_in);
                    sub.reason = static_cast<std::uint32_t>(e.reason) + 1;
                    if (e.status) sub.status_code = e.status->code;
                    if (e.response) message_of(d, *e.response);
                },
                [&](const ev::Notified& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_NOTIFIED);
                    keep(d);
                    d.record.payload.subscription.subscription = subscription_name(e.subscription.value);
                    // A notification arrived, so the state is given as active without asking the
                    // agent. Whether the subscription has changed state is told by its own events.
                    d.record.payload.subscription.state = KELVOR_SUBSCRIPTION_STATE_ACTIVE;
                    d.record.payload.subscription.has_dialog_info = e.info ? 1 : 0;
                    message_of(d, e.request);
                },
                [&](const ev::PresenceChanged& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_PRESENCE_CHANGED);
                    keep(d);
                    kelvor_presence_event_t& arm = d.record.payload.presence;
                    arm.kind = KELVOR_PRESENCE_KIND_WATCHED;
                    arm.subscription = subscription_name(e.subscription.value);
                    // The document may be missing; the record then names just the subscription,
                    // and basic and activity stay 0 as they do for a document that says nothing.
                    if (e.presence) {
                        arm.basic = basic_number(*e.presence);
                        arm.activity = activity_number(*e.presence);
                        set_text(arm.entity, arm.entity_len, e.presence->entity);
                        if (const ua::Note* note = first_note(*e.presence)) set_text(arm.note, arm.note_len, note->text);
                    }
                },
                [&](const ev::Publication& e) {
                    // The state is settled before a record is added, since a challenge leaves the
                    // function without one. Adding first would send the host an empty record.
                    std::uint32_t state = 0;
                    switch (e.event.kind) {
                        case ua::PublishEvent::Kind::Published: state = 1; break;
                        case ua::PublishEvent::Kind::Removed: state = 2; break;
                        case ua::PublishEvent::Kind::Expired: state = 3; break;
                        case ua::PublishEvent::Kind::Failed: state = 4; break;
                        // The agent deals with a challenge to its publication itself, so it is
                        // counted as unclaimed and not reported.
                        case ua::PublishEvent::Kind::Challenged: ++unclaimed; return;
                    }
                    Delivery& d = add(KELVOR_EVENT_KIND_PRESENCE_CHANGED);
                    keep(d);
                    d.record.account = account_name(e.account.value);
                    kelvor_presence_event_t& arm = d.record.payload.presence;
                    arm.kind = KELVOR_PRESENCE_KIND_PUBLICATION;
                    arm.publication_state = state;
                    // The reason means something only for a failure, and the times below only for
                    // a publication that stands. Each is left at 0 in the other states, so a host
                    // never reads a stale figure.
                    if (state == 4) arm.failure = static_cast<std::uint32_t>(e.event.reason) + 1;
                    if (e.event.status) arm.status_code = e.event.status->code;
                    if (state == 1) {
                        arm.expires_ms = millis(e.event.expires);
                        arm.refresh_in_ms = millis(e.event.refresh_in);
                    }
                },
                [&](const ev::MessageReceived& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_MESSAGE_RECEIVED);
                    keep(d);
                    // A message may come from outside every known account and outside every call;
                    // the matching handle then stays 0.
                    if (e.account) d.record.account = account_name(e.account->value);
                    if (e.call) d.record.call = call_name(e.call->value);
                    message_of(d, e.request);
                    message_body(d.record.payload.message, e.request);
                },
                [&](const ev::MessageSent& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_MESSAGE_SENT);
                    keep(d);
                    d.record.payload.message.message = s_.messages.name_of(e.message.value).value_or(0);
                    d.record.payload.message.status_code = e.status.code;
                    if (e.response) message_of(d, *e.response);
                    // This outcome is the last the host hears of the message, so its handle is
                    // given in this record and released after the drain.
                    sent.push_back(e.message.value);
                },
                [&](const ev::MessagesWaiting& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_MESSAGES_WAITING);
                    keep(d);
                    auto& m = d.record.payload.message;
                    m.subscription = subscription_name(e.subscription.value);
                    m.waiting = e.waiting ? 1 : 0;
                    m.new_messages = e.new_;
                    m.old_messages = e.old;
                    m.urgent_new_messages = e.urgent_new;
                    m.urgent_old_messages = e.urgent_old;
                    // Here `e.account` is a text naming the mailbox, not an account id as in the
                    // other events. It therefore goes to the message account, and the record's own
                    // account handle is not set.
                    if (e.account) set_text(m.message_account, m.message_account_len, *e.account);
                },
                [&](const ev::MessagesWaitingUnasked& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_MESSAGES_WAITING);
                    keep(d);
                    // Nobody subscribed to this notice, so it is tied to the account it came in on
                    // and its subscription stays 0. A host can tell the two sources apart by which
                    // handle is set.
                    d.record.account = account_name(e.account.value);
                    auto& m = d.record.payload.message;
                    m.waiting = e.waiting ? 1 : 0;
                    m.new_messages = e.new_;
                    m.old_messages = e.old;
                    m.urgent_new_messages = e.urgent_new;
                    m.urgent_old_messages = e.urgent_old;
                    if (e.message_account) set_text(m.message_account, m.message_account_len, *e.message_account);
                },
                [&](const ev::CallAnnounced& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_CALL_ANNOUNCED);
                    d.record.call = call_name(e.call.value);
                    d.record.payload.announce.announcement =
                        s_.announcements.name_of(e.announcement.id.value).value_or(0);
                    // The announcement has found its call and is used up. Its handle is still in
                    // this record, so the name is released only after the drain.
                    gone_announcements.push_back(e.announcement.id.value);
                },
                [&](const ev::AnnouncedCallMissing& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_ANNOUNCED_CALL_MISSING);
                    d.record.payload.announce.announcement =
                        s_.announcements.name_of(e.announcement.id.value).value_or(0);
                    d.record.payload.announce.waited_ms = millis(e.waited);
                    gone_announcements.push_back(e.announcement.id.value);
                },
                [&](const ev::ResolveNeeded& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_RESOLVE_NEEDED);
                    // Packs the dialog's slot into the upper half and its generation into the
                    // lower, so that a slot used again gives a different key. Slot 3 with
                    // generation 5 gives 3 × 2^32 + 5 = 12884901893. `housekeeping` builds and
                    // takes apart the same layout, so the three places must change together.
                    const std::uint64_t key = (std::uint64_t{e.dialog.raw.slot} << 32) | e.dialog.raw.generation;
                    // An id already known for this dialog is kept, so asking twice for the same
                    // dialog gives the host the same handle. The counter moves on only when a new
                    // entry was made, and so no two dialogs share an id.
                    auto [it, fresh] = s_.dialog_ids.try_emplace(key, s_.next_dialog_id);
                    if (fresh) ++s_.next_dialog_id;
                    auto& r = d.record.payload.resolve;
                    r.dialog = s_.dialogs.name_of(it->second).value_or(0);
                    set_text(r.host, r.host_len, d.own(e.host.to_string()));
                    // 0 stands for "none given" in both port and protocol, leaving the choice to
                    // whoever resolves the name.
                    r.port = e.port.value_or(0);
                    r.protocol = e.protocol ? protocol_number(*e.protocol) : 0;
                },
                [&](const ev::Lifecycle& e) {
                    // The host is told only that the agent is running again with no recovery step
                    // under way and none planned. Steps in between are counted as unclaimed.
                    if (e.state != ua::LifecycleState::Running || e.rung || e.next_in) {
                        ++unclaimed;
                        return;
                    }
                    Delivery& d = add(KELVOR_EVENT_KIND_RECOVERY);
                    d.record.payload.recovery.state = KELVOR_RECOVERY_OUTCOME_RUNNING;
                },
                [&](const ev::RecoveryGaveUp& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_RECOVERY);
                    auto& r = d.record.payload.recovery;
                    r.state = KELVOR_RECOVERY_OUTCOME_GAVE_UP;
                    // The giving-up rung is not a step that could be tried, so it is given as 0,
                    // and the real steps are numbered from 1.
                    r.rung = e.rung == ua::Rung::GiveUp ? 0 : static_cast<std::uint32_t>(e.rung) + 1;
                    r.reason = static_cast<std::uint32_t>(e.reason) + 1;
                    r.unverified = static_cast<std::uint32_t>(std::min<std::size_t>(e.unverified, 0xFFFFFFFFu));
                },
                [&](const ev::ReferralRequested& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_REFERRAL);
                    keep(d);
                    d.record.account = account_name(e.account.value);
                    // A referral is named through the same table as calls, and so its handle
                    // travels in the record's call field. That is also why `housekeeping` releases
                    // lapsed referrals from the call table.
                    d.record.call = call_name(e.referral.value);
                    kelvor_referral_event_t r{};
                    r.attended = e.attended ? 1 : 0;
                    set_text(r.target, r.target_len, d.own(e.target.to_string()));
                    if (e.referred_by) set_text(r.referred_by, r.referred_by_len, *e.referred_by);
                    arm(d, r);
                    message_of(d, e.request);
                },
                [&](const ev::ReferralLapsed& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_REFERRAL);
                    d.record.call = call_name(e.referral.value);
                    kelvor_referral_event_t r{};
                    r.status_code = e.status.code;
                    arm(d, r);
                    // A lapsed referral can no longer be answered, so its handle is queued for
                    // release once this record and the rest of the drain are done.
                    lapsed_referrals.push_back(e.referral.value);
                },
                [&](const ev::LookupWanted& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_LOOKUP_WANTED);
                    keep(d);
                    d.record.account = account_name(e.account.value);
                    kelvor_locate_event_t l{};
                    l.record = static_cast<std::uint32_t>(e.query.record) + 1;
                    // The name is borrowed from the query inside the event, so `keep` above is
                    // what holds it for the host's callback.
                    set_text(l.name, l.name_len, *e.query.name);
                    arm(d, l);
                },
                [&](const ev::Located& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_LOCATED);
                    d.record.account = account_name(e.account.value);
                    // Joins the addresses with commas in the order found, with no comma before the
                    // first or after the last. An empty list gives an empty text, which `set_text`
                    // turns into null.
                    std::string targets;
                    for (const SocketAddr& target : e.targets) {
                        if (!targets.empty()) targets += ',';
                        targets += address_text(target);
                    }
                    kelvor_locate_event_t l{};
                    set_text(l.targets, l.targets_len, d.own(std::move(targets)));
                    arm(d, l);
                },
                [&](const ev::LocateFailed& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_LOCATE_FAILED);
                    d.record.account = account_name(e.account.value);
                    kelvor_locate_event_t l{};
                    l.failure = static_cast<std::uint32_t>(e.reason.kind) + 1;
                    // Tells how long the agent will wait before it looks again; the account stays
                    // in place in the meantime.
                    l.retry_in_ms = millis(e.retry_in);
                    arm(d, l);
                },
                [&](const ev::CertificateWanted& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_CALLER_VERIFICATION);
                    keep(d);
                    d.record.call = call_name(e.call.value);
                    kelvor_verification_event_t& v = d.record.payload.verification;
                    v.stage = KELVOR_VERIFICATION_STAGE_CERTIFICATE_WANTED;
                    set_text(v.certificate_url, v.certificate_url_len, e.url);
                },
                [&](const ev::CallerVerified& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_CALLER_VERIFICATION);
                    keep(d);
                    d.record.call = call_name(e.call.value);
                    if (e.account) d.record.account = account_name(e.account->value);
                    kelvor_verification_event_t& v = d.record.payload.verification;
                    v.stage = KELVOR_VERIFICATION_STAGE_VERIFIED;
                    // The verdict may be missing. The record still goes out at the verified stage,
                    // with outcome and texts unset, so the host learns that checking is over for
                    // this call.
                    if (e.verification) {
                        const ua::CallerVerification& c = *e.verification;
                        verdict_of(v, c);
                        if (c.certificate_url) set_text(v.certificate_url, v.certificate_url_len, *c.certificate_url);
                        if (c.orig) set_text(v.orig, v.orig_len, *c.orig);
                        if (c.origid) set_text(v.origid, v.origid_len, *c.origid);
                        if (c.detail) set_text(v.detail, v.detail_len, *c.detail);
                    }
                    message_of(d, e.request);
                },
                [&](const ev::ChallengeDeclined& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_CHALLENGE_DECLINED);
                    d.record.account = account_name(e.account.value);
                    kelvor_challenge_event_t& c = d.record.payload.challenge;
                    c.refusal = static_cast<std::uint32_t>(e.why) + 1;
                    set_text(c.server, c.server_len, d.own(address_text(e.from)));
                    // Realms are parted by line breaks and not by commas, because a realm is a
                    // quoted text in which a comma may well occur.
                    std::string realms;
                    for (const std::string& realm : e.realms) {
                        if (!realms.empty()) realms += '\n';
                        realms += realm;
                    }
                    set_text(c.realms, c.realms_len, d.own(std::move(realms)));
                },
                [&](const ev::TokenRequired& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_TOKEN_REQUIRED);
                    keep(d);
                    d.record.account = account_name(e.account.value);
                    kelvor_token_event_t& t = d.record.payload.token;
                    const BearerChallenge& b = e.challenge;
                    // 1 for a challenge from a proxy, 2 for one from the server itself. Neither is
                    // 0, so the field always says which of the two asked.
                    t.proxy = b.proxy ? 1 : 2;
                    if (b.error) t.error = static_cast<std::uint32_t>(b.error->kind) + 1;
                    set_text(t.server, t.server_len, d.own(address_text(e.from)));
                    if (b.realm) set_text(t.realm, t.realm_len, *b.realm);
                    // Scope and authorization server may be present and still hold no usable
                    // value, hence the two tests before the text is borrowed. The event is kept
                    // above, so no copy is needed.
                    if (b.scope && *b.scope) set_text(t.scope, t.scope_len, **b.scope);
                    if (b.authz_server && *b.authz_server) set_text(t.authz_server, t.authz_server_len, **b.authz_server);
                    // The error's text goes with the number set above, so an error the number
                    // describes only loosely can still be read in the server's own terms.
                    if (b.error) set_text(t.error_code, t.error_code_len, b.error->text());
                },
                [&](const ev::ConferenceChanged& e) {
                    Delivery& d = add(KELVOR_EVENT_KIND_CONFERENCE_CHANGED);
                    kelvor_conference_event_t& c = d.record.payload.conference;
                    c.subscription = subscription_name(e.subscription.value);
                    c.update = e.update == ua::ConferenceUpdate::Applied ? KELVOR_CONFERENCE_UPDATE_APPLIED
                               : e.update == ua::ConferenceUpdate::Ended ? KELVOR_CONFERENCE_UPDATE_ENDED
                                                                         : 0;
                    // The picture as it stands now; an ended conference keeps none.
                    if (e.update != ua::ConferenceUpdate::Ended) {
                        // The agent is asked now and not when the event was raised, so two changes
                        // within one step both carry the latest version and user count. If the
                        // agent no longer knows the conference, version and users stay 0.
                        if (const ua::Conference* conference = s_.agent->conference(e.subscription)) {
                            c.version = conference->version().value_or(0);
                            c.users = static_cast<std::uint32_t>(
                                std::min<std::size_t>(conference->users().size(), UINT32_MAX));
                        }
                    }
                },
                // Inner events no kind names.
                [&](const auto&) { ++unclaimed; },
            },
            held->value);
    }

    // Names of what ended in this drain are released once it is done.
    void housekeeping() {
        // Most steps end nothing: one look at the five lists then does for them.
        if (ended.empty() && sent.empty() && lapsed_referrals.empty() && gone_subscriptions.empty() &&
            gone_announcements.empty()) [[likely]] {
            return;
        }
        // The order inside the loop matters: the dialog and the call's handle are read first, and
        // the name is forgotten afterwards. Turned round, there would be no handle left to put
        // into `parted_calls`.
        for (std::uint32_t call : ended) {
            if (auto dialog = s_.agent->call_dialog(ua::CallHandle{call})) {
                const std::uint64_t key = (std::uint64_t{dialog->raw.slot} << 32) | dialog->raw.generation;
                if (auto it = s_.dialog_ids.find(key); it != s_.dialog_ids.end()) {
                    s_.dialogs.forget(it->second);
                    s_.dialog_ids.erase(it);
                }
            }
            if (auto name = s_.calls.find(call)) {
                // Handles of ended calls are remembered a while longer, up to as many as the media
                // engine keeps farewells for. When the list is full the oldest goes first, so it
                // never grows past that limit.
                if (s_.parted_calls.size() >= MediaEngine::max_farewells) s_.parted_calls.pop_front();
                s_.parted_calls.emplace_back(call, *name);
            }
            s_.calls.forget(call);
            s_.drop_identity(call);
            // The identity and the media mark go together with the name; left behind, they would
            // attach to a later call that is given the same number.
            s_.described_calls.erase(call);
        }
        // By now the user agent has let go of an ended call, so its dialog is not found
        // through it: the names of dialogs that are gone are swept instead, or every
        // ended call whose next hop was a host name would keep its name for good.
        if (!ended.empty()) {
            for (auto it = s_.dialog_ids.begin(); it != s_.dialog_ids.end();) {
                // Undoes the packing used when the id was made: the shift brings back the slot,
                // and the plain cast keeps the low 32 bits, the generation.
                const DialogId dialog(Raw{static_cast<std::uint32_t>(it->first >> 32),
                                          static_cast<std::uint32_t>(it->first)});
                if (s_.agent->dialog_lives(dialog)) {
                    ++it;
                    continue;
                }
                s_.dialogs.forget(it->second);
                // `erase` returns the entry after the removed one, so the loop goes on from there;
                // the loop header has no step of its own, and the living branch advances by hand.
                it = s_.dialog_ids.erase(it);
            }
        }
        // A message handle is needed for a single outcome, which has been reported by now, so
        // nothing later can refer to it.
        for (std::uint32_t message : sent) s_.messages.forget(message);
        // A referral the user agent let lapse is settled: its name goes.
        for (std::uint32_t referral : lapsed_referrals) s_.calls.forget(referral);
        // A subscription that ended for good and an announcement that was claimed or ran
        // out are named no more, or a busy-lamp key resubscribed for days, or pushes
        // announced all day, would grow the tables without end.
        for (std::uint32_t subscription : gone_subscriptions) s_.subscriptions.forget(subscription);
        for (std::uint32_t announcement : gone_announcements) s_.announcements.forget(announcement);
    }

    // The stack's own lists, kept between drains for their room.
    std::vector<std::uint32_t>& ended;
    std::vector<std::uint32_t>& sent;
    std::vector<std::uint32_t>& gone_subscriptions;
    std::vector<std::uint32_t>& gone_announcements;
    std::vector<std::uint32_t>& lapsed_referrals;

private:
    StackState& s_;
    std::uint64_t stack_;
    Instant now_;
    // The caller's list of deliveries. Everything that adds records in a step appends to this one
    // list, so its order is the order in which the host hears of things.
    std::vector<Delivery>& out_;
};

}  // namespace

// One step of a stack: timers first, then every queued event turned into a record, then the
// release of used names, and last the earliest time the stack wants to run again. The order
// carries weight: timers raise events that are drained in the same step, names must outlast the
// drain, and the deadline is asked for once polling can no longer change it. No deadline in the
// result means that nothing is waiting on time.
[[gnu::hot]] RunResult run(StackEntry& entry, StackState& state, std::uint64_t stack, Instant now,
                           std::vector<Delivery>& deliveries) {
    RunResult result;
    state.agent->handle_timeout(now);
    state.media->handle_timeout(now);
    // NAT traversal, network tests and local conferences are reached only on a stack that
    // has them: a stack without runs none of their code, not even to find it has none.
    if (state.nat) nat_timers(state, now);

    Drain drain(state, stack, now, deliveries);
    // The flag makes this record appear once in a stack's life, and being added before the queues
    // are read, it comes ahead of the other records of the first step.
    if (!state.started) {
        state.started = true;
        drain.add(KELVOR_EVENT_KIND_STARTED);
    }
    for (LostTransport& lost : state.lost) {
        Delivery& d = drain.add(KELVOR_EVENT_KIND_TRANSPORT_FAILED);
        kelvor_transport_failed_event_t& t = d.record.payload.transport_failed;
        t.transport = lost.transport;
        t.protocol = lost.protocol;
        t.error = lost.error;
        t.tls = lost.tls;
        // The text is moved out of the list and into the delivery, which saves a copy and is fine
        // because the list is emptied right after the loop.
        if (!lost.detail.empty()) set_text(t.detail, t.detail_len, d.own(std::move(lost.detail)));
    }
    state.lost.clear();

    // Polls until nothing is left, as handling one event may bring up another. The media engine is
    // the single source: it gives its own events together with their call, while a result of
    // another kind means the agent raised something, to be read from the port.
    while (auto polled = state.media->poll_event(*state.port, now)) {
        if (auto* media = std::get_if<std::pair<CallHandle, MediaEvent>>(&*polled)) {
            if (entry.audio) {
                const auto call = static_cast<std::uint32_t>(media->first.value);
                // The audio side hears of the event before the record is built. It gets the call's
                // public handle too, which is still valid because names are released after this
                // loop.
                audio::note_media(*entry.audio, state, call, drain.call_name(call), media->second);
            }
            drain.media(static_cast<std::uint32_t>(media->first.value), media->second);
            continue;
        }
        const UaEvent* taken = state.port->last_taken();
        // The poll brought something that is neither a media event nor an event the port can show,
        // so there is nothing to report; it is counted and polling goes on.
        if (taken == nullptr) {
            ++drain.unclaimed;
            continue;
        }
        if (const auto* probed = std::get_if<ev::ServerProbed>(&taken->value)) {
            // The answer goes to the network test that is waiting for it. The event then passes
            // through `agent_event` like the others, where no handler names it, and so it also
            // counts as unclaimed.
            network_probe_answered(state, probed->probe.value, probed->outcome);
        }
        // The event is copied into shared storage because the port's pointer serves just this turn
        // of the loop. One copy is enough: each record that borrows from it holds a share.
        drain.agent_event(std::make_shared<const UaEvent>(*taken));
    }
    drain.housekeeping();
    result.unclaimed = drain.unclaimed;
    // Must follow the drain: until here the table gives removed accounts their old handle. Emptied
    // earlier, their last events would go out with account 0.
    state.removed_accounts.clear();
    if (state.nat) nat_events(state, stack, now, deliveries);
    if (state.network_tests) network_tests_step(state, stack, now, deliveries);

    // The deadline is the earliest of all parts, and each part is compared only if it has one.
    // With the agent due in 500 ms and the media in 20 ms, the result is 20 ms; if just one part
    // has a time, that time stands.
    std::optional<Instant> deadline = state.agent->poll_timeout();
    if (auto media = state.media->poll_timeout(); media && (!deadline || *media < *deadline)) deadline = media;
    if (state.nat) {
        if (auto nat = nat_deadline(state); nat && (!deadline || *nat < *deadline)) deadline = nat;
    }
    if (state.network_tests) {
        if (auto test = network_tests_deadline(state); test && (!deadline || *test < *deadline)) deadline = test;
    }
    // The device engine's turn; busy on another thread or with work under way, it is
    // looked at again 20 ms later.
    if (entry.audio && audio::run_step(*entry.audio, stack, deliveries)) {
        // The 20 ms can only bring the deadline forward. If something is due in 5 ms the 5 ms
        // stay, and a stack with nothing else to wait for is woken after 20 ms.
        const Instant soon = now.plus(Duration::from_millis(20));
        if (!deadline || soon < *deadline) deadline = soon;
    }
    // Comes last, so conference changes follow the other records of the step. It adds records but
    // sets no deadline.
    if (!state.local_conferences.empty()) conference_changes(state, stack, deliveries);
    result.deadline = deadline;
    return result;
}

}  // namespace kelvor::ffi
