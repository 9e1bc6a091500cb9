/*
 * Converts one engine event record into an owning KelvorEvent, in two stages. The decoder first
 * copies the readable part of the record into a zeroed local of full layout, so later code can
 * read any member without asking how long the original was. The kind number then selects at most
 * one payload converter, which builds a single data object and stores it in the event. The
 * converters share a few small helpers that turn pointer-and-length pairs into owned strings or
 * bytes and raw numbers into optional enum cases. The local copy still points into engine memory,
 * so all the text must be copied out before decoding returns. The compile-time size checks guard
 * the layouts on which all of this rests.
 */
#include "binding/events/event_decoder.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "binding/events/event_records.hpp"
#include "binding/c/utf8_text.hpp"

// Every record the decoder reads has the size the interface gives it on this platform:
// 64-bit, or 32-bit with 64-bit integers aligned to 4 or to 8 bytes.
namespace {
// Chooses one of three expected sizes at compile time: 64-bit first, then 32-bit with 4-byte
// alignment of 64-bit integers, then 32-bit with 8-byte alignment. For the registration record
// (40, 36, 40), a 32-bit target with 4-byte alignment expects 36 and the other two expect 40.
constexpr std::size_t interface_size(std::size_t p64, std::size_t p32a4, std::size_t p32a8) {
    if constexpr (sizeof(void*) == 8) return p64;
    return alignof(std::uint64_t) == 4 ? p32a4 : p32a8;
}
}  // namespace

// A record whose members or padding differ from the interface stops the build here, rather than
// letting a length be read as a pointer at run time. When a record grows, its three numbers have
// to change with it.
static_assert(sizeof(kelvor_registration_event_t) == interface_size(40, 36, 40));
static_assert(sizeof(kelvor_call_event_t) == interface_size(328, 208, 216));
static_assert(sizeof(kelvor_transfer_event_t) == interface_size(24, 16, 16));
static_assert(sizeof(kelvor_media_event_t) == interface_size(96, 80, 80));
static_assert(sizeof(kelvor_recovery_event_t) == interface_size(16, 16, 16));
static_assert(sizeof(kelvor_transport_wanted_event_t) == interface_size(88, 44, 44));
static_assert(sizeof(kelvor_subscription_event_t) == interface_size(56, 56, 56));
static_assert(sizeof(kelvor_announce_event_t) == interface_size(16, 16, 16));
static_assert(sizeof(kelvor_resolve_event_t) == interface_size(32, 24, 24));
static_assert(sizeof(kelvor_message_event_t) == interface_size(96, 64, 64));
static_assert(sizeof(kelvor_transport_failed_event_t) == interface_size(32, 24, 24));
// The union is exactly as large as the call record, its largest arm, on each of the three layouts.
// An arm that outgrew the call record would change this size, and with it the size of the whole
// event.
static_assert(sizeof(kelvor_event_payload_t) == interface_size(328, 208, 216));
static_assert(sizeof(kelvor_event_t) == interface_size(384, 248, 264));
// The payload closes the record, so its offset plus its size gives the total: 56 + 328 = 384, 40 +
// 208 = 248 and 48 + 216 = 264. A new header field placed before it would shift every arm and fail
// this check.
static_assert(offsetof(kelvor_event_t, payload) == interface_size(56, 40, 48));
// The later arms, read under their short names, measure as the interface says.
static_assert(sizeof(KelvorRecords::nat_event) == interface_size(64, 40, 40));  // kelvor_nat_event_t
static_assert(sizeof(KelvorRecords::nat_relay_event) == interface_size(72, 40, 40));  // kelvor_nat_relay_event_t
static_assert(sizeof(KelvorRecords::referral_event) == interface_size(40, 24, 24));  // kelvor_referral_event_t
static_assert(sizeof(KelvorRecords::turn_stream_event) == interface_size(40, 24, 24));  // kelvor_turn_stream_event_t
static_assert(sizeof(KelvorRecords::audio_event) == interface_size(20, 20, 20));  // kelvor_audio_event_t
static_assert(sizeof(KelvorRecords::stun_server_event) == interface_size(40, 20, 20));  // kelvor_stun_server_event_t
static_assert(sizeof(KelvorRecords::verification_event) == interface_size(96, 60, 60));  // kelvor_verification_event_t
static_assert(sizeof(KelvorRecords::progress_event) == interface_size(80, 80, 80));  // kelvor_progress_event_t
static_assert(sizeof(KelvorRecords::conference_event) == interface_size(24, 20, 24));  // kelvor_conference_event_t
static_assert(sizeof(KelvorRecords::text_event) == interface_size(24, 12, 12));  // kelvor_text_event_t
static_assert(sizeof(KelvorRecords::presence_event) == interface_size(88, 64, 72));  // kelvor_presence_event_t
static_assert(sizeof(KelvorRecords::local_conference_event) == interface_size(40, 40, 40));  // kelvor_local_conference_event_t
static_assert(sizeof(KelvorRecords::locate_event) == interface_size(48, 32, 32));  // kelvor_locate_event_t
static_assert(sizeof(KelvorRecords::challenge_event) == interface_size(40, 20, 20));  // kelvor_challenge_event_t
static_assert(sizeof(KelvorRecords::token_event) == interface_size(88, 48, 48));  // kelvor_token_event_t
static_assert(sizeof(KelvorRecords::network_test_event) == interface_size(104, 88, 88));  // kelvor_network_test_event_t

namespace {

// Null and zero length both give an absent value, so a caller cannot tell an empty buffer from a
// missing one. The bytes are copied unchanged, with no UTF-8 repair, which suits message bodies
// and SDP.
std::optional<KelvorBytes> bytes(const void* data, std::size_t size) {
    if (data == nullptr || size == 0) return std::nullopt;
    const auto* p = static_cast<const std::uint8_t*>(data);
    return KelvorBytes(p, p + size);
}

// Follows the same absence rule as bytes, so a present text always came from at least one input
// byte. The length comes from the record and no terminator is looked for here.
std::optional<std::string> text(const char* data, std::size_t size) {
    if (data == nullptr || size == 0) return std::nullopt;
    return kelvor_repaired_utf8(data, size);
}

// For fields that have no absent state: a missing text becomes an empty string. Choosing between
// this and text decides whether the receiver can see that the engine sent nothing.
std::string plain(const char* data, std::size_t size) { return text(data, size).value_or(std::string()); }

// Gives the matching case, or nothing for a number the enum does not have. Where a converter also
// fills a Raw field the number survives; where it does not, as with verstat in a call, an unknown
// number shows only as absence.
template <class E>
std::optional<E> as(std::uint32_t raw) {
    return kelvor_enum_case<E>(raw);
}

// One of the later arms, copied out of the union.
template <class Record>
Record arm(const kelvor_event_payload_t& payload) {
    // Keeps the copy below inside the union's byte array. The 104-byte network test record, for
    // example, fits easily in the 328 bytes of the 64-bit payload.
    static_assert(sizeof(Record) <= sizeof payload.bytes);
    Record r;
    // Copying bytes avoids reading the arm through a union member, but it requires a trivially
    // copyable record. The copy is shallow: its pointers still lead into engine memory, so a
    // converter must take its texts from it before the callback ends.
    std::memcpy(&r, payload.bytes, sizeof r);
    return r;
}

// Used for every call kind, so it fills all fields whatever the kind. Members the engine's record
// did not reach are zero by now and come out as zero, false or absent.
CallEventData call_data(const kelvor_call_event_t& c) {
    CallEventData d;
    // The raw number is kept beside the case so that a state added by a newer engine can still be
    // told apart when the optional case is empty.
    d.stateRaw = c.state;
    d.state = as<KelvorCallState>(c.state);
    d.endReasonRaw = c.end_reason;
    d.endReason = as<KelvorCallEndReason>(c.end_reason);
    d.statusCode = c.status_code;
    d.other = c.other;
    d.heldHere = c.held_here != 0;
    d.heldThere = c.held_there != 0;
    d.localSdp = bytes(c.local_sdp, c.local_sdp_len);
    d.remoteSdp = bytes(c.remote_sdp, c.remote_sdp_len);
    d.retryInMs = c.retry_in_ms;
    d.fromUri = text(c.from_uri, c.from_uri_len);
    d.fromDisplay = text(c.from_display, c.from_display_len);
    d.toUri = text(c.to_uri, c.to_uri_len);
    d.callId = text(c.call_id, c.call_id_len);
    d.digit = c.digit;
    auto cause_text = text(c.cause_text, c.cause_text_len);
    // A cause exists only if at least one of its three parts does. With cause_sip 0, cause_q850 16
    // and no text, endCause is present with q850 = 16 while sip and text stay absent; with all
    // three missing, endCause itself stays absent.
    if (c.cause_sip != 0 || c.cause_q850 != 0 || cause_text) {
        EndCause cause;
        if (c.cause_sip != 0) cause.sip = c.cause_sip;
        if (c.cause_q850 != 0) cause.q850 = c.cause_q850;
        // The text is moved only after the condition above has tested it, since a moved-from
        // optional must not be used to decide presence.
        cause.text = std::move(cause_text);
        d.endCause = std::move(cause);
    }
    d.identityTrusted = c.identity_trusted != 0;
    d.assertedUri = text(c.asserted_uri, c.asserted_uri_len);
    d.assertedDisplay = text(c.asserted_display, c.asserted_display_len);
    d.verstat = as<KelvorVerstat>(c.verstat);
    d.privacy = Kelvor::Privacy{c.privacy};
    d.divertedFrom = text(c.diverted_from, c.diverted_from_len);
    d.diversionReason = text(c.diversion_reason, c.diversion_reason_len);
    d.diversionCount = c.diversion_count;
    d.historyCount = c.history_count;
    d.answerMode = as<KelvorAnswerMode>(c.answer_mode);
    d.answerModeRequired = c.answer_mode_required != 0;
    d.privAnswerMode = as<KelvorAnswerMode>(c.priv_answer_mode);
    d.privAnswerModeRequired = c.priv_answer_mode_required != 0;
    // A separate flag carries presence because zero is a meaningful delay: flag set and value 0
    // gives a present 0, while flag clear leaves the field absent whatever the value holds.
    if (c.has_answer_after != 0) d.answerAfterMs = c.answer_after_ms;
    d.ringSource = as<KelvorRingSource>(c.ring_source);
    d.alertInfo = text(c.alert_info, c.alert_info_len);
    d.verification = as<KelvorVerificationOutcome>(c.verification);
    d.attestation = as<KelvorAttestation>(c.attestation);
    d.verificationFailure = as<KelvorVerificationFailure>(c.verification_failure);
    return d;
}

// The engine's statistics record, whose own `size` says how much of it there is: no more
// than this binding's 328 bytes are read, whatever it claims.
StreamStatistics statistics_of(const kelvor_stream_stats_t* stats) {
    StreamStatistics s;
    const std::uint64_t full = StreamStatistics::recordBytes;
    std::memcpy(s.bytes.data(), &full, sizeof full);
    std::uint64_t claimed = 0;
    std::memcpy(&claimed, stats, sizeof claimed);
    // The minimum is taken in 64 bits before narrowing. On a 32-bit platform a claim of 4294967304
    // cast first would shrink to 8; compared first, it is limited to the full record size.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(claimed, full));
    std::memcpy(s.bytes.data(), stats, n);
    return s;
}

MediaEventData media_data(const kelvor_media_event_t& m) {
    MediaEventData d;
    d.codec = m.codec;
    d.direction = m.direction;
    d.silentForMs = m.silent_for_ms;
    d.recordedMs = m.recorded_ms;
    d.fault = m.fault;
    d.reason = text(m.reason, m.reason_len);
    // Only a Unicode scalar value is a key; anything else is an event no keypad has.
    if (m.digit != 0 && m.digit < 0x110000 && (m.digit < 0xD800 || m.digit > 0xDFFF)) {
        // Digit 0x31 becomes U'1'. Zero, 0xD800 to 0xDFFF and anything from 0x110000 up leave the
        // digit absent, while eventCode below still carries the event number.
        d.digit = static_cast<char32_t>(m.digit);
    }
    d.eventCode = m.event_code;
    d.heldMs = m.held_ms;
    d.suite = m.suite;
    d.sourceRaw = m.source;
    d.source = as<KelvorDigitSource>(m.source);
    d.keyExchange = as<KelvorKeyExchange>(m.key_exchange);
    d.encrypted = m.encrypted != 0;
    d.authenticated = m.authenticated != 0;
    // The statistics live in a separate engine record reached by pointer, so they are copied here
    // rather than referenced. A null pointer means the event carries none.
    if (m.statistics != nullptr) d.statistics = statistics_of(m.statistics);
    return d;
}

// Both state fields come from the same number, while failure is passed on as a plain number
// without being matched to an enum case.
RegistrationEventData registration_data(const kelvor_registration_event_t& r) {
    RegistrationEventData d;
    d.stateRaw = r.state;
    d.state = as<KelvorRegistrationState>(r.state);
    d.failure = r.failure;
    d.statusCode = r.status_code;
    d.expiresMs = r.expires_ms;
    d.refreshInMs = r.refresh_in_ms;
    d.retryInMs = r.retry_in_ms;
    return d;
}

TransferEventData transfer_data(const kelvor_transfer_event_t& t) {
    // The values are matched by position, so their order must follow the member order of
    // TransferEventData: status, attended flag, target.
    return {t.status_code, t.attended != 0, text(t.target, t.target_len)};
}

// State and reason are kept only as optional cases, with no raw number beside them, so an unknown
// value of either arrives as an absent field.
SubscriptionEventData subscription_data(const kelvor_subscription_event_t& s) {
    SubscriptionEventData d;
    d.subscription = s.subscription;
    d.state = as<KelvorSubscriptionState>(s.state);
    d.reason = as<KelvorSubscriptionEnd>(s.reason);
    d.statusCode = s.status_code;
    d.hasDialogInfo = s.has_dialog_info != 0;
    d.expiresMs = s.expires_ms;
    d.refreshInMs = s.refresh_in_ms;
    d.retryInMs = s.retry_in_ms;
    d.forkedFrom = s.forked_from;
    return d;
}

TransportWantedEventData transport_wanted_data(const kelvor_transport_wanted_event_t& w) {
    TransportWantedEventData d;
    d.protocolRaw = w.protocol;
    // This text and the server name, pin and client tag below are plain strings, so one the engine
    // left out reads as empty rather than absent.
    d.destination = plain(w.destination, w.destination_len);
    d.requestBytes = static_cast<std::int64_t>(w.request_bytes);
    d.limitBytes = w.limit_bytes;
    d.serverName = plain(w.server_name, w.server_name_len);
    d.tlsPinSha256 = plain(w.tls_pin_sha256, w.tls_pin_sha256_len);
    d.tlsClientTag = plain(w.tls_client_tag, w.tls_client_tag_len);
    return d;
}

MessageEventData message_data(const kelvor_message_event_t& m) {
    MessageEventData d;
    d.message = m.message;
    d.subscription = m.subscription;
    d.statusCode = m.status_code;
    d.contentType = text(m.content_type, m.content_type_len);
    // The body stays as raw bytes because repairing it as UTF-8 would alter binary content;
    // contentType beside it goes through text and is repaired.
    d.body = bytes(m.body, m.body_len);
    d.waiting = m.waiting != 0;
    d.newMessages = m.new_messages;
    d.oldMessages = m.old_messages;
    d.urgentNewMessages = m.urgent_new_messages;
    d.urgentOldMessages = m.urgent_old_messages;
    d.messageAccount = text(m.message_account, m.message_account_len);
    return d;
}

TransportFailedEventData transport_failed_data(const kelvor_transport_failed_event_t& t) {
    TransportFailedEventData d;
    d.transport = t.transport;
    d.protocolRaw = t.protocol;
    d.error = as<KelvorTransportError>(t.error);
    d.tls = as<KelvorTlsFailure>(t.tls);
    d.detail = text(t.detail, t.detail_len);
    return d;
}

// Receives the local copy made by arm, which lives until the full call expression ends, long
// enough for each text to be copied. The local address is a plain string; the mapped and previous
// ones may be absent.
NatEventData nat_data(const KelvorRecords::nat_event& n) {
    NatEventData d;
    d.mappingRaw = n.mapping;
    d.mapping = as<KelvorNatMapping>(n.mapping);
    d.signalling = n.signalling != 0;
    d.transport = n.transport;
    d.accounts = n.accounts;
    d.local = plain(n.local, n.local_len);
    d.mapped = text(n.mapped, n.mapped_len);
    d.previous = text(n.previous, n.previous_len);
    return d;
}

RelayEventData relay_data(const KelvorRecords::nat_relay_event& r) {
    RelayEventData d;
    d.outcomeRaw = r.outcome;
    d.outcome = as<KelvorNatRelay>(r.outcome);
    d.code = r.code;
    d.local = plain(r.local, r.local_len);
    d.relayed = text(r.relayed, r.relayed_len);
    d.mapped = text(r.mapped, r.mapped_len);
    d.reason = text(r.reason, r.reason_len);
    return d;
}

AudioEventData audio_data(const KelvorRecords::audio_event& a) {
    AudioEventData d;
    d.changeRaw = a.change;
    d.change = as<KelvorAudioChange>(a.change);
    d.originRaw = a.origin;
    d.origin = as<KelvorAudioOrigin>(a.origin);
    d.role = as<KelvorAudioRole>(a.role);
    d.direction = as<KelvorAudioDirection>(a.direction);
    // Device number 0 stands for no device, so it becomes an absent field rather than a device
    // numbered zero.
    if (a.device != 0) d.device = a.device;
    return d;
}

VerificationEventData verification_data(const KelvorRecords::verification_event& v) {
    VerificationEventData d;
    d.stage = as<KelvorVerificationStage>(v.stage);
    d.outcome = as<KelvorVerificationOutcome>(v.outcome);
    d.failure = as<KelvorVerificationFailure>(v.failure);
    d.attestation = as<KelvorAttestation>(v.attestation);
    d.verstat = as<KelvorVerstat>(v.verstat);
    d.responseCode = v.response_code;
    d.refused = v.refused != 0;
    d.certificateUrl = text(v.certificate_url, v.certificate_url_len);
    d.orig = text(v.orig, v.orig_len);
    d.origid = text(v.origid, v.origid_len);
    d.detail = text(v.detail, v.detail_len);
    return d;
}

ProgressEventData progress_data(const KelvorRecords::progress_event& p) {
    ProgressEventData d;
    d.what = as<KelvorProgressKind>(p.what);
    d.tone = as<KelvorProgressTone>(p.tone);
    d.verdict = as<KelvorAmdVerdict>(p.verdict);
    d.reason = as<KelvorAmdReason>(p.reason);
    d.atMs = p.at_ms;
    d.initialSilenceMs = p.initial_silence_ms;
    d.greetingMs = p.greeting_ms;
    d.words = p.words;
    d.frequencyHz = p.frequency_hz;
    d.lengthMs = p.length_ms;
    // The three numbered members become one ordered group, and the durations on the next line use
    // the same order, so position 2 of sitHz belongs with position 2 of sitMs. Reordering one list
    // alone would pair tones with the wrong lengths.
    d.sitHz = {p.sit_hz_1, p.sit_hz_2, p.sit_hz_3};
    d.sitMs = {p.sit_ms_1, p.sit_ms_2, p.sit_ms_3};
    return d;
}

PresenceEventData presence_data(const KelvorRecords::presence_event& p) {
    PresenceEventData d;
    d.kind = as<KelvorPresenceKind>(p.kind);
    d.subscription = p.subscription;
    d.basic = as<KelvorBasic>(p.basic);
    d.activity = as<KelvorActivity>(p.activity);
    d.entity = text(p.entity, p.entity_len);
    d.note = text(p.note, p.note_len);
    d.publicationState = as<KelvorPublicationState>(p.publication_state);
    d.failure = as<KelvorPublishFailure>(p.failure);
    d.statusCode = p.status_code;
    d.expiresMs = p.expires_ms;
    d.refreshInMs = p.refresh_in_ms;
    return d;
}

// Realms cross as one text with a line feed between them; an empty piece is no realm.
std::vector<std::string> realms_of(const std::string& all) {
    std::vector<std::string> out;
    // The view only borrows from the caller's string, which must outlive the loop. Each piece is
    // turned into its own string when stored, so the result does not depend on that text.
    std::string_view rest(all);
    while (!rest.empty()) {
        // For "a\n\nb" the first pass stores "a" and leaves "\nb", the second finds an empty piece
        // and skips it, and the third finds no line feed, stores "b" and stops.
        const std::size_t at = rest.find('\n');
        const std::string_view piece = rest.substr(0, at);
        if (!piece.empty()) out.emplace_back(piece);
        // Without this exit the last piece would loop forever: npos + 1 wraps to 0, so nothing
        // would be removed from the rest.
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    return out;
}

ChallengeEventData challenge_data(const KelvorRecords::challenge_event& c) {
    ChallengeEventData d;
    d.refusal = as<KelvorChallengeRefusal>(c.refusal);
    d.server = text(c.server, c.server_len);
    // Missing realms pass through plain as an empty string, which gives an empty list rather than
    // a list holding one empty realm. The temporary string lasts until realms_of has returned.
    d.realms = realms_of(plain(c.realms, c.realms_len));
    return d;
}

TokenEventData token_data(const KelvorRecords::token_event& t) {
    TokenEventData d;
    d.error = as<KelvorTokenError>(t.error);
    d.errorCode = text(t.error_code, t.error_code_len);
    // Only the explicit on value counts as a proxy; every other toggle value, including an unknown
    // one, reads as false.
    d.proxy = t.proxy == KELVOR_TOGGLE_ON;
    d.server = text(t.server, t.server_len);
    d.realm = plain(t.realm, t.realm_len);
    d.scope = text(t.scope, t.scope_len);
    d.authzServer = text(t.authz_server, t.authz_server_len);
    return d;
}

NetworkTestEventData network_test_data(const KelvorRecords::network_test_event& n) {
    NetworkTestEventData d;
    d.test = n.test;
    d.verdict = as<KelvorNetworkVerdict>(n.verdict);
    d.stun = as<KelvorNetworkProbe>(n.stun);
    d.nat = as<KelvorNatKind>(n.nat);
    d.turn = as<KelvorNetworkProbe>(n.turn);
    d.server = as<KelvorServerReach>(n.server);
    d.serverStatus = n.server_status;
    d.serverRoundTripMs = n.server_round_trip_ms;
    d.echo = as<KelvorNetworkProbe>(n.echo);
    d.echoVerdict = as<KelvorNetworkVerdict>(n.echo_verdict);
    d.lossPercent = n.loss_percent;
    d.jitterMs = n.jitter_ms;
    // As with the answer delay of a call, a flag decides presence, so a measured round trip of 0
    // ms stays distinct from one that was not measured.
    if (n.has_round_trip != 0) d.roundTripMs = n.round_trip_ms;
    d.rFactor = n.r_factor;
    d.mos = n.mos;
    d.local = text(n.local, n.local_len);
    d.mapped = text(n.mapped, n.mapped_len);
    return d;
}

// Expects kindRaw to be set already, since it alone selects the arm. At most one data member of
// the event is filled, and the others stay as the event was constructed.
void fill_payload(KelvorEvent& e, const kelvor_event_payload_t& p) {
    const std::uint32_t kind = e.kindRaw;
    // The call and media predicates run before the switch, so a case label for a number they
    // accept would never be reached.
    if (kelvor_is_call_kind(kind)) {
        e.callData = call_data(p.call);
        return;
    }
    if (kelvor_is_media_kind(kind)) {
        e.mediaData = media_data(p.media);
        return;
    }
    using R = KelvorRecords::nat_event;
    // The number must be paired with the arm the engine wrote for it. Reading another arm would
    // reinterpret the same bytes, and a number could then be followed as a text pointer. A new
    // kind needs its case here as well as recognition by kelvor_event_kind.
    switch (kind) {
    case 2: e.registrationData = registration_data(p.registration); break;
    case 10: case 11: case 12: e.transferData = transfer_data(p.transfer); break;
    case 15: case 30: e.subscriptionData = subscription_data(p.subscription); break;
    case 18: e.transportWantedData = transport_wanted_data(p.transport_wanted); break;
    case 20: case 31: e.announceData = AnnounceEventData{p.announce.announcement, p.announce.waited_ms}; break;
    case 28:
        // These values, like those in the other braced lists of this switch, are assigned by
        // position, so adding or reordering members in the data type means changing the list as
        // well.
        e.recoveryData = RecoveryEventData{as<KelvorRecoveryOutcome>(p.recovery.state),
                                           as<KelvorRecoveryRung>(p.recovery.rung),
                                           as<KelvorRecoveryFailure>(p.recovery.reason), p.recovery.unverified};
        break;
    case 29:
        e.resolveData = ResolveEventData{p.resolve.dialog, text(p.resolve.host, p.resolve.host_len), p.resolve.port,
                                         p.resolve.protocol};
        break;
    case 34: case 35: case 36: e.messageData = message_data(p.message); break;
    // From here most arms are copied out through arm, while the others, such as transport_failed
    // under 53, are read directly as named union members.
    case 39: e.natData = nat_data(arm<R>(p)); break;
    case 40: e.relayData = relay_data(arm<KelvorRecords::nat_relay_event>(p)); break;
    case 41: {
        const auto r = arm<KelvorRecords::referral_event>(p);
        e.referralData = ReferralEventData{r.status_code, r.attended != 0, text(r.target, r.target_len),
                                           text(r.referred_by, r.referred_by_len)};
        break;
    }
    case 42: {
        const auto t = arm<KelvorRecords::turn_stream_event>(p);
        e.turnStreamData = TurnStreamEventData{t.state, as<KelvorTurnStream>(t.state), t.protocol,
                                               plain(t.local, t.local_len), plain(t.server, t.server_len)};
        break;
    }
    case 43: e.audioData = audio_data(arm<KelvorRecords::audio_event>(p)); break;
    case 46: {
        const auto s = arm<KelvorRecords::stun_server_event>(p);
        e.stunServerData = StunServerEventData{s.state, as<KelvorStunServerState>(s.state),
                                               plain(s.server, s.server_len), text(s.previous, s.previous_len)};
        break;
    }
    case 47: e.verificationData = verification_data(arm<KelvorRecords::verification_event>(p)); break;
    case 49: e.progressData = progress_data(arm<KelvorRecords::progress_event>(p)); break;
    case 50: {
        const auto c = arm<KelvorRecords::conference_event>(p);
        e.conferenceData = ConferenceEventData{c.subscription, as<KelvorConferenceUpdate>(c.update), c.version, c.users};
        break;
    }
    case 51: {
        const auto t = arm<KelvorRecords::text_event>(p);
        e.textData = TextEventData{plain(t.text, t.text_len), t.missing};
        break;
    }
    case 52: e.presenceData = presence_data(arm<KelvorRecords::presence_event>(p)); break;
    case 53: e.transportFailedData = transport_failed_data(p.transport_failed); break;
    case 54: {
        const auto l = arm<KelvorRecords::local_conference_event>(p);
        e.localConferenceData =
            LocalConferenceEventData{l.conference, as<KelvorLocalConferenceChange>(l.change),
                                     as<KelvorDeparture>(l.departure), l.member, l.members, l.talkers, l.loudest};
        break;
    }
    // Three kinds share one record layout and one data type; the receiver tells them apart by the
    // event's kind.
    case 55: case 56: case 57: {
        const auto l = arm<KelvorRecords::locate_event>(p);
        e.locateData = LocateEventData{l.record, l.failure, text(l.name, l.name_len),
                                       text(l.targets, l.targets_len), l.retry_in_ms};
        break;
    }
    case 58: e.challengeData = challenge_data(arm<KelvorRecords::challenge_event>(p)); break;
    case 59: e.tokenData = token_data(arm<KelvorRecords::token_event>(p)); break;
    case 60: e.networkTestData = network_test_data(arm<KelvorRecords::network_test_event>(p)); break;
    default: break;  // `started`, and kinds this binding does not know: no payload
    }
}

}  // namespace

KelvorEvent KelvorEventDecoder::decode(const kelvor_event_t* record) {
    KelvorEvent e;
    if (record == nullptr) return e;
    // The record says how much of it there is. A short one is read as far as it goes, the
    // rest as zero; a longer one (a newer engine's) is read up to this binding's layout.
    // The length read is cut to whole pointers: a pointer the record holds only part of
    // would point anywhere, while one left out entirely reads as none.
    kelvor_event_t r;
    // Zeroing comes before the copy, so any text beyond the readable part has a null pointer and
    // length 0, which bytes and text turn into absence.
    std::memset(&r, 0, sizeof r);
    std::size_t claimed = 0;
    // The size is the record's first member and is read on its own, before anything else, because
    // the record may be shorter than this type. The caller must therefore supply at least that
    // many bytes, and as many as the size then claims.
    std::memcpy(&claimed, record, sizeof claimed);
    // On 64-bit, a claim of 60 gives 60 / 8 * 8 = 56, which ends exactly where the payload starts,
    // so the payload reads as zero. A claim of 400 is limited to 384, and one of 5 gives 0, so
    // nothing is copied.
    const std::size_t readable = std::min(claimed, sizeof r) / alignof(const void*) * alignof(const void*);
    std::memcpy(&r, record, readable);
    // The raw kind is stored first, both because fill_payload reads it from the event and because
    // it is the only trace of a kind with no known case.
    e.kindRaw = r.kind;
    e.kind = kelvor_event_kind(r.kind);
    if (e.kind) {
        // The name may be null, and assigning a null pointer to a string would be undefined, so
        // the field then keeps its default.
        if (const char* name = kelvor_event_kind_name(r.kind)) e.kindName = name;
        fill_payload(e, r.payload);
    }
    // These identifiers and the message are filled outside the kind test, so an event of an
    // unknown kind can still be attributed to its stack, account and call.
    e.stack = r.stack;
    e.account = r.account;
    e.call = r.call;
    e.message = bytes(r.message, r.message_len);
    return e;
}
