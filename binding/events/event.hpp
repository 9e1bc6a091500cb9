/*
 * Turns an event number into a kind and gives each group of kinds an owning payload struct, all
 * gathered in one event record. The number first goes through `kelvor_event_kind`; the two
 * `kelvor_is_` tests then tell which kinds share the call payload or the media payload. Payloads
 * often keep the engine's number beside an optional enum, so a value with no enum case can still
 * be reported. Optional members tell "not given" from zero or empty, while plain ones fall back to
 * their defaults. The small structs at the end are values that are compared by content.
 */
#pragma once
// binding/events/: the engine's events as the binding hands them on: the event record
// (this header), its decoder from the C callbacks (event_decoder.hpp, event_records.hpp) and
// the one-producer, many-readers streams that carry events and frames (broadcast.hpp).
//
// One engine event in the binding's own terms: the kind, the handles it is about, the SIP
// message behind it and the one payload its kind carries. Every text and byte string is
// owned, so an event outlives the engine callback that reported it. Only the decoder
// (event_decoder.hpp) builds events; readers test the kind, then read its payload.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/c/enums.hpp"
#include "binding/events/out_of_line.hpp"

using KelvorHandle = std::uint64_t;
using KelvorBytes = std::vector<std::uint8_t>;

// The enumerators are the engine's own numbers, since `kelvor_event_kind` casts straight to them,
// so they cannot be renumbered. 16 and 44 are gaps.
enum class KelvorEventKind : std::uint32_t {
    started = 1,
    registrationChanged = 2,
    incomingCall = 3,
    callProgress = 4,
    callForked = 5,
    callConfirmed = 6,
    sessionChanged = 7,
    sessionOffered = 8,
    sessionChangeFailed = 9,
    transferRequested = 10,
    transferProgress = 11,
    transferDone = 12,
    callReplaced = 13,
    callEnded = 14,
    subscriptionChanged = 15,
    mediaStatistics = 17,
    transportWanted = 18,
    mediaStalled = 19,
    announcedCallMissing = 20,
    mediaStarted = 21,
    mediaChanged = 22,
    mediaResumed = 23,
    mediaFailed = 24,
    recordingStopped = 25,
    digitReceived = 26,
    dtmfSent = 27,
    recovery = 28,
    resolveNeeded = 29,
    notified = 30,
    callAnnounced = 31,
    mediaSecured = 32,
    mediaPathChosen = 33,
    messageReceived = 34,
    messageSent = 35,
    messagesWaiting = 36,
    qualityReportSent = 37,
    mediaUnjoined = 38,
    natMapping = 39,
    natRelay = 40,
    referral = 41,
    turnStream = 42,
    audioDevicesChanged = 43,
    callAddressWanted = 45,
    stunServer = 46,
    callerVerification = 47,
    inBandDigit = 48,
    progressDetected = 49,
    conferenceChanged = 50,
    textReceived = 51,
    presenceChanged = 52,
    transportFailed = 53,
    localConferenceChanged = 54,
    lookupWanted = 55,
    located = 56,
    locateFailed = 57,
    challengeDeclined = 58,
    tokenRequired = 59,
    networkTest = 60,
};

// The kind with that number; none for 0, 16, 44 and anything above 60.
constexpr std::optional<KelvorEventKind> kelvor_event_kind(std::uint32_t raw) {
    // The bound and the gaps are written out by hand: a new kind 61 would be turned away here
    // until the bound is raised, and a kind given the number 16 or 44 until its test is removed.
    if (raw == 0 || raw == 16 || raw == 44 || raw > 60) return std::nullopt;
    // Every number that gets this far has an enumerator, so the cast cannot yield an unnamed kind:
    // 28 becomes `recovery`.
    return static_cast<KelvorEventKind>(raw);
}

// The kinds whose payload is `CallEventData`, and those whose payload is `MediaEventData`.
constexpr bool kelvor_is_call_kind(std::uint32_t raw) {
    switch (raw) {
    // `dtmfSent` (27) is a call kind although `digitReceived` (26) and `inBandDigit` (48) are
    // media kinds. The transfer kinds 10 to 12 are left out, so they answer false.
    case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 13: case 14: case 27: case 45:
        return true;
    default:
        return false;
    }
}
constexpr bool kelvor_is_media_kind(std::uint32_t raw) {
    switch (raw) {
    // The run has holes: 18 (`transportWanted`) and 20 (`announcedCallMissing`) sit among the
    // media numbers but are not media kinds.
    case 17: case 19: case 21: case 22: case 23: case 24: case 25: case 26: case 32: case 33: case 37: case 38:
    case 48:
        return true;
    default:
        return false;
    }
}

namespace Kelvor {

// The privacy a caller asked for: the bits of its Privacy header.
struct Privacy {
    // The bits are kept whole, so one that has no constant below survives and still counts in
    // `empty` and in a comparison.
    std::uint32_t rawValue = 0;

    // Each constant is a single bit, so they combine with a bitwise or: `header | id` is 9.
    static constexpr std::uint32_t header = 1;
    static constexpr std::uint32_t session = 2;
    static constexpr std::uint32_t user = 4;
    static constexpr std::uint32_t id = 8;
    static constexpr std::uint32_t critical = 16;
    static constexpr std::uint32_t none = 32;

    // Asks for all of the given bits, not just one of them: with a rawValue of 9, contains(8) is
    // true and contains(12) is false, as 9 & 12 leaves only 8. Without the zero test, contains(0)
    // would be true for every value.
    constexpr bool contains(std::uint32_t bits) const { return bits != 0 && (rawValue & bits) == bits; }
    // True only when no bit is set. The constant `none` is itself a bit, so a value of 32 is not
    // empty.
    constexpr bool empty() const { return rawValue == 0; }
    friend constexpr bool operator==(Privacy, Privacy) = default;
};

}  // namespace Kelvor

// The far end's Reason on a call end.
struct EndCause {
    // Either code may be absent without the other. An absent `sip` compares unequal to 200, so
    // `completedElsewhere` needs no check of its own before it compares.
    std::optional<std::uint32_t> sip;
    std::optional<std::uint32_t> q850;
    std::optional<std::string> text;

    // A CANCEL with SIP cause 200: the call was answered elsewhere.
    bool completedElsewhere() const { return sip == 200u; }
    friend bool operator==(const EndCause&, const EndCause&) = default;
};

// One struct serves every kind that `kelvor_is_call_kind` accepts, so a reader tests the event's
// kind first: a member at its default may simply have no bearing on that kind.
struct CallEventData {
    std::uint32_t stateRaw = 0;
    // Empty when there is no case to show; `stateRaw` still has the number then. `endReasonRaw`
    // and `endReason` pair up the same way.
    std::optional<KelvorCallState> state;
    std::uint32_t endReasonRaw = 0;
    std::optional<KelvorCallEndReason> endReason;
    std::uint32_t statusCode = 0;
    KelvorHandle other = 0;
    bool heldHere = false;
    bool heldThere = false;
    // Held as bytes rather than text. An absent description differs from one that is present with
    // no bytes.
    std::optional<KelvorBytes> localSdp;
    std::optional<KelvorBytes> remoteSdp;
    std::uint64_t retryInMs = 0;
    std::optional<std::string> fromUri;
    std::optional<std::string> fromDisplay;
    std::optional<std::string> toUri;
    std::optional<std::string> callId;
    // A plain number here, with 0 as its default; the `digit` of `MediaEventData` is an optional
    // character instead, so the two cannot be read by the same code.
    std::uint32_t digit = 0;
    std::optional<EndCause> endCause;
    bool identityTrusted = false;
    std::optional<std::string> assertedUri;
    std::optional<std::string> assertedDisplay;
    std::optional<KelvorVerstat> verstat;
    // Not optional: a call for which no privacy bits are recorded is seen by `empty()` being true.
    Kelvor::Privacy privacy;
    std::optional<std::string> divertedFrom;
    std::optional<std::string> diversionReason;
    std::uint32_t diversionCount = 0;
    std::uint32_t historyCount = 0;
    std::optional<KelvorAnswerMode> answerMode;
    // False is also the default when there is no mode at all, so this flag does not tell whether
    // `answerMode` is present.
    bool answerModeRequired = false;
    std::optional<KelvorAnswerMode> privAnswerMode;
    bool privAnswerModeRequired = false;
    // Optional because a delay of 0 ms is a value of its own, distinct from no delay being given.
    std::optional<std::uint64_t> answerAfterMs;
    std::optional<KelvorRingSource> ringSource;
    std::optional<std::string> alertInfo;
    std::optional<KelvorVerificationOutcome> verification;
    std::optional<KelvorAttestation> attestation;
    std::optional<KelvorVerificationFailure> verificationFailure;

    // The name to show for the caller: the asserted display name, else the From's.
    std::optional<std::string> callerName() const;
};

// The engine's 328-byte stream statistics record, copied whole; `size` is its first
// member, as the engine stamped it (cut to 328).
struct StreamStatistics {
    static constexpr std::size_t recordBytes = 328;
    // The alignment suits 8-byte members, and 328 is 41 times 8, so the struct has no padding at
    // its end. The empty braces zero the bytes, which makes `size` return 0 for a record nothing
    // was copied into.
    alignas(8) std::array<std::uint8_t, recordBytes> bytes{};

    std::uint64_t size() const;
};

// Shared by the kinds that `kelvor_is_media_kind` accepts, from statistics to digits to keying.
struct MediaEventData {
    std::uint32_t codec = 0;
    std::uint32_t direction = 0;
    std::uint64_t silentForMs = 0;
    std::uint64_t recordedMs = 0;
    std::uint32_t fault = 0;
    std::optional<std::string> reason;
    // Empty when there is no character to give; `eventCode` is a separate number and stays
    // readable either way.
    std::optional<char32_t> digit;
    std::uint32_t eventCode = 0;
    std::uint64_t heldMs = 0;
    // Only the number is stored. `srtpSuite` works out the enum on each call, so there is no
    // second member that could fall out of step with this one.
    std::uint32_t suite = 0;
    std::uint32_t sourceRaw = 0;
    std::optional<KelvorDigitSource> source;
    std::optional<KelvorKeyExchange> keyExchange;
    bool encrypted = false;
    bool authenticated = false;
    // An optional keeps its room inside the struct, so these 328 bytes count towards the size of
    // every event, present or not.
    std::optional<StreamStatistics> statistics;

    std::optional<KelvorSrtpSuite> srtpSuite() const { return kelvor_enum_case<KelvorSrtpSuite>(suite); }
};

// `failure` has no enum beside it, unlike `stateRaw`, so a reader has to interpret the number
// itself.
struct RegistrationEventData {
    std::uint32_t stateRaw = 0;
    std::optional<KelvorRegistrationState> state;
    std::uint32_t failure = 0;
    std::uint32_t statusCode = 0;
    std::uint64_t expiresMs = 0;
    std::uint64_t refreshInMs = 0;
    std::uint64_t retryInMs = 0;
};

struct AnnounceEventData {
    KelvorHandle announcement = 0;
    std::uint64_t waitedMs = 0;
};

// Owning counterpart of `nat_event`: each pointer and length pair becomes a string, and the 32-bit
// `signalling` a bool. `local` is not optional, so a missing one can only show as empty text,
// whereas `mapped` and `previous` can be absent.
struct NatEventData {
    std::uint32_t mappingRaw = 0;
    std::optional<KelvorNatMapping> mapping;
    bool signalling = false;
    std::uint32_t transport = 0;
    std::uint32_t accounts = 0;
    std::string local;
    std::optional<std::string> mapped;
    std::optional<std::string> previous;
};

// As in `NatEventData`, only `local` is a plain string; the other three texts can be absent.
// `code` is kept as a bare number beside the decoded `outcome`.
struct RelayEventData {
    std::uint32_t outcomeRaw = 0;
    std::optional<KelvorNatRelay> outcome;
    std::uint32_t code = 0;
    std::string local;
    std::optional<std::string> relayed;
    std::optional<std::string> mapped;
    std::optional<std::string> reason;
};

struct ReferralEventData {
    std::uint32_t statusCode = 0;
    bool attended = false;
    std::optional<std::string> target;
    std::optional<std::string> referredBy;
};

// Has the members of `ReferralEventData` without `referredBy`, and adds comparison: two are equal
// only if status, attendance and target all match.
struct TransferEventData {
    std::uint32_t statusCode = 0;
    bool attended = false;
    std::optional<std::string> target;
    friend bool operator==(const TransferEventData&, const TransferEventData&) = default;
};

// `protocolRaw` has no decoded partner here, while `stateRaw` does.
struct TurnStreamEventData {
    std::uint32_t stateRaw = 0;
    std::optional<KelvorTurnStream> state;
    std::uint32_t protocolRaw = 0;
    std::string local;
    std::string server;
};

// `role` and `direction` keep no number of their own, so once empty they cannot show which value
// the engine sent; `change` and `origin` can. `device` is optional so that index 0 remains usable
// as a value.
struct AudioEventData {
    std::uint32_t changeRaw = 0;
    std::optional<KelvorAudioChange> change;
    std::uint32_t originRaw = 0;
    std::optional<KelvorAudioOrigin> origin;
    std::optional<KelvorAudioRole> role;
    std::optional<KelvorAudioDirection> direction;
    std::optional<std::uint32_t> device;
    friend bool operator==(const AudioEventData&, const AudioEventData&) = default;
};

struct StunServerEventData {
    std::uint32_t stateRaw = 0;
    std::optional<KelvorStunServerState> state;
    std::string server;
    std::optional<std::string> previous;
};

// The enums here have no raw partners, so an empty one does not tell an unknown number from a
// value that was never given.
struct VerificationEventData {
    std::optional<KelvorVerificationStage> stage;
    std::optional<KelvorVerificationOutcome> outcome;
    std::optional<KelvorVerificationFailure> failure;
    std::optional<KelvorAttestation> attestation;
    std::optional<KelvorVerstat> verstat;
    std::uint32_t responseCode = 0;
    bool refused = false;
    std::optional<std::string> certificateUrl;
    std::optional<std::string> orig;
    std::optional<std::string> origid;
    std::optional<std::string> detail;
};

struct ProgressEventData {
    std::optional<KelvorProgressKind> what;
    std::optional<KelvorProgressTone> tone;
    std::optional<KelvorAmdVerdict> verdict;
    std::optional<KelvorAmdReason> reason;
    std::uint64_t atMs = 0;
    std::uint64_t initialSilenceMs = 0;
    std::uint64_t greetingMs = 0;
    std::uint32_t words = 0;
    std::uint32_t frequencyHz = 0;
    std::uint64_t lengthMs = 0;
    // Always three values each, zeros included.
    std::vector<std::uint32_t> sitHz = std::vector<std::uint32_t>(3, 0);
    // The round brackets matter: they make three zeros, where {3, 0} would make two elements, a 3
    // and a 0. Elements at the same index of `sitHz` and `sitMs` belong together, as `sit_hz_1`
    // and `sit_ms_1` do in the record.
    std::vector<std::uint32_t> sitMs = std::vector<std::uint32_t>(3, 0);
};

// The general error and the TLS failure are separate optionals, so a reader tests each by itself.
struct TransportFailedEventData {
    std::uint32_t transport = 0;
    std::uint32_t protocolRaw = 0;
    std::optional<KelvorTransportError> error;
    std::optional<KelvorTlsFailure> tls;
    std::optional<std::string> detail;
};

struct TransportWantedEventData {
    std::uint32_t protocolRaw = 0;
    std::string destination;
    // Signed and 64 bits wide, so comparing it with the unsigned 32-bit `limitBytes` is done in
    // 64-bit signed arithmetic and loses nothing.
    std::int64_t requestBytes = 0;
    std::uint32_t limitBytes = 0;
    std::string serverName;
    std::string tlsPinSha256;
    std::string tlsClientTag;
};

struct ConferenceEventData {
    KelvorHandle subscription = 0;
    std::optional<KelvorConferenceUpdate> update;
    std::uint32_t version = 0;
    std::uint32_t users = 0;
};

struct TextEventData {
    std::string text;
    std::uint32_t missing = 0;
    friend bool operator==(const TextEventData&, const TextEventData&) = default;
};

// Fields about a subscription and about a publication share this struct. The numbers have no
// absent state: an unset `statusCode` or `expiresMs` reads as 0.
struct PresenceEventData {
    std::optional<KelvorPresenceKind> kind;
    KelvorHandle subscription = 0;
    std::optional<KelvorBasic> basic;
    std::optional<KelvorActivity> activity;
    std::optional<std::string> entity;
    std::optional<std::string> note;
    std::optional<KelvorPublicationState> publicationState;
    std::optional<KelvorPublishFailure> failure;
    std::uint32_t statusCode = 0;
    std::uint64_t expiresMs = 0;
    std::uint64_t refreshInMs = 0;
};

// `member` is a handle and `members` a count. Comparison covers every field, so a change in
// `loudest` alone makes two events unequal.
struct LocalConferenceEventData {
    KelvorHandle conference = 0;
    std::optional<KelvorLocalConferenceChange> change;
    std::optional<KelvorDeparture> departure;
    KelvorHandle member = 0;
    std::uint32_t members = 0;
    std::uint32_t talkers = 0;
    KelvorHandle loudest = 0;
    friend bool operator==(const LocalConferenceEventData&, const LocalConferenceEventData&) = default;
};

struct SubscriptionEventData {
    KelvorHandle subscription = 0;
    std::optional<KelvorSubscriptionState> state;
    std::optional<KelvorSubscriptionEnd> reason;
    std::uint32_t statusCode = 0;
    bool hasDialogInfo = false;
    std::uint64_t expiresMs = 0;
    std::uint64_t refreshInMs = 0;
    std::uint64_t retryInMs = 0;
    KelvorHandle forkedFrom = 0;
};

struct RecoveryEventData {
    std::optional<KelvorRecoveryOutcome> state;
    std::optional<KelvorRecoveryRung> rung;
    std::optional<KelvorRecoveryFailure> reason;
    std::uint32_t unverified = 0;
};

struct ResolveEventData {
    KelvorHandle dialog = 0;
    std::optional<std::string> host;
    std::uint32_t port = 0;
    std::uint32_t protocolRaw = 0;
};

// Both codes stay plain numbers with no decoded form, and `targets` is a single text rather than a
// list.
struct LocateEventData {
    std::uint32_t recordRaw = 0;
    std::uint32_t failureRaw = 0;
    std::optional<std::string> name;
    std::optional<std::string> targets;
    std::uint64_t retryInMs = 0;
};

// Carries both the fields of a single message and the waiting-message counters, so the event's
// kind decides which are worth reading. A body is bytes, and an absent one differs from an empty
// one.
struct MessageEventData {
    KelvorHandle message = 0;
    KelvorHandle subscription = 0;
    std::uint32_t statusCode = 0;
    std::optional<std::string> contentType;
    std::optional<KelvorBytes> body;
    bool waiting = false;
    std::uint32_t newMessages = 0;
    std::uint32_t oldMessages = 0;
    std::uint32_t urgentNewMessages = 0;
    std::uint32_t urgentOldMessages = 0;
    std::optional<std::string> messageAccount;
};

// The record's single `realms` text becomes a list here, so a reader has nothing to split.
struct ChallengeEventData {
    std::optional<KelvorChallengeRefusal> refusal;
    std::optional<std::string> server;
    // One realm an element, never an empty one.
    std::vector<std::string> realms;
};

// `error` is the decoded enum and `errorCode` a text of its own, so either can be there without
// the other. `realm` is the one text that cannot be absent.
struct TokenEventData {
    std::optional<KelvorTokenError> error;
    std::optional<std::string> errorCode;
    bool proxy = false;
    std::optional<std::string> server;
    std::string realm;
    std::optional<std::string> scope;
    std::optional<std::string> authzServer;
};

struct NetworkTestEventData {
    std::uint32_t test = 0;
    std::optional<KelvorNetworkVerdict> verdict;
    std::optional<KelvorNetworkProbe> stun;
    std::optional<KelvorNatKind> nat;
    std::optional<KelvorNetworkProbe> turn;
    std::optional<KelvorServerReach> server;
    std::uint32_t serverStatus = 0;
    std::uint32_t serverRoundTripMs = 0;
    std::optional<KelvorNetworkProbe> echo;
    std::optional<KelvorNetworkVerdict> echoVerdict;
    float lossPercent = 0;
    float jitterMs = 0;
    // One optional stands for the record's `has_round_trip` and `round_trip_ms`, so a measured 0
    // ms differs from no measurement. The record's `turn_protocol` and `one_way_delay_ms` have no
    // member in this struct.
    std::optional<std::uint32_t> roundTripMs;
    std::uint32_t rFactor = 0;
    float mos = 0;
    std::optional<std::string> local;
    std::optional<std::string> mapped;
};

// At most one payload is present: the one the kind names (`started` carries none). An event
// of a kind this binding has no case for keeps its number, handles and message and no payload.
struct KelvorEvent {
    // Set even when `kind` is empty: for a number such as 61, `kelvor_event_kind` returns nothing
    // and this is what identifies the event.
    std::uint32_t kindRaw = 0;
    std::optional<KelvorEventKind> kind;
    std::string kindName;
    KelvorHandle stack = 0;
    KelvorHandle account = 0;
    KelvorHandle call = 0;
    std::optional<KelvorBytes> message;
    // A call's and its media's payloads, what most events carry, are held in the record; the
    // rest out of line, a pointer each: the record a call's events build, move through the
    // readers' buffers and drop is under 1.5 KB rather than 3.8.
    std::optional<CallEventData> callData;
    std::optional<MediaEventData> mediaData;
    // These members are tested with `has_value`, just as the optionals above are, which is what
    // lets `payloadCount` treat both sorts alike.
    Kelvor::OutOfLine<RegistrationEventData> registrationData;
    Kelvor::OutOfLine<AnnounceEventData> announceData;
    Kelvor::OutOfLine<NatEventData> natData;
    Kelvor::OutOfLine<RelayEventData> relayData;
    Kelvor::OutOfLine<ReferralEventData> referralData;
    Kelvor::OutOfLine<TransferEventData> transferData;
    Kelvor::OutOfLine<TurnStreamEventData> turnStreamData;
    Kelvor::OutOfLine<AudioEventData> audioData;
    Kelvor::OutOfLine<StunServerEventData> stunServerData;
    Kelvor::OutOfLine<VerificationEventData> verificationData;
    Kelvor::OutOfLine<ProgressEventData> progressData;
    Kelvor::OutOfLine<TransportFailedEventData> transportFailedData;
    Kelvor::OutOfLine<TransportWantedEventData> transportWantedData;
    Kelvor::OutOfLine<ConferenceEventData> conferenceData;
    Kelvor::OutOfLine<TextEventData> textData;
    Kelvor::OutOfLine<PresenceEventData> presenceData;
    Kelvor::OutOfLine<LocalConferenceEventData> localConferenceData;
    Kelvor::OutOfLine<SubscriptionEventData> subscriptionData;
    Kelvor::OutOfLine<RecoveryEventData> recoveryData;
    Kelvor::OutOfLine<ResolveEventData> resolveData;
    Kelvor::OutOfLine<LocateEventData> locateData;
    Kelvor::OutOfLine<MessageEventData> messageData;
    Kelvor::OutOfLine<ChallengeEventData> challengeData;
    Kelvor::OutOfLine<TokenEventData> tokenData;
    Kelvor::OutOfLine<NetworkTestEventData> networkTestData;
    // An arriving call (`incomingCall`) that the stack's loop rang as the engine reported it,
    // before any reader heard of it (KelvorStack::onArrival): nobody rings it again.
    bool rungOnArrival = false;

    // How many payload fields are present: 1 for a decoded event of a known kind other than
    // `started`, else 0.
    int payloadCount() const;
};

// What `Kelvor::Call::hangup` with a reason puts in its Reason header.
struct HangupReason {
    // The factories below fill the members by position, so changing the order of the two causes
    // would turn SIP codes into Q.850 ones with no compile error.
    std::optional<std::uint32_t> sipCause;
    std::optional<std::uint32_t> q850Cause;
    std::optional<std::string> text;

    // The 200 in the SIP slot is the value that `EndCause::completedElsewhere` tests for on the
    // receiving side.
    static HangupReason completedElsewhere() { return {200u, std::nullopt, "Call completed elsewhere"}; }
    // The empty first slot makes this a Q.850 cause alone, as in the two factories that follow.
    static HangupReason normalClearing() { return {std::nullopt, 16u, std::nullopt}; }
    static HangupReason userBusy() { return {std::nullopt, 17u, std::nullopt}; }
    static HangupReason callRejected() { return {std::nullopt, 21u, std::nullopt}; }
    friend bool operator==(const HangupReason&, const HangupReason&) = default;
};

// A default value describes an unprotected stream of unknown media with no key exchange. `suite`
// holds the enum itself, not the number that `MediaEventData` keeps.
struct StreamProtection {
    KelvorMediaKind media = KelvorMediaKind::unknown;
    bool encrypted = false;
    KelvorKeyExchange keyExchange = KelvorKeyExchange::none;
    std::optional<KelvorSrtpSuite> suite;
    bool authenticated = false;
    bool awaitingKeys = false;
    friend bool operator==(const StreamProtection&, const StreamProtection&) = default;
};

struct RtcpFeedback {
    bool feedback = false;
    bool genericNack = false;
    bool reducedSize = false;
    friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

// Comparison includes `priority` and `code`, so the same pair of addresses with another priority
// is a different candidate.
struct PathCandidate {
    KelvorPathKind kind = KelvorPathKind::unknown;
    KelvorPathOutcome outcome = KelvorPathOutcome::unknown;
    std::uint32_t code = 0;
    KelvorCandidateKind localKind = KelvorCandidateKind::unknown;
    KelvorCandidateKind remoteKind = KelvorCandidateKind::unknown;
    std::uint64_t priority = 0;
    std::string local;
    std::string remote;
    friend bool operator==(const PathCandidate&, const PathCandidate&) = default;
};

// Muting is a flag apart from the gain in each direction, so a muted member's gain stays known.
struct ConferenceMember {
    KelvorHandle member = 0;
    bool talking = false;
    bool mutedInput = false;
    bool mutedOutput = false;
    std::uint32_t gainInput = 0;
    std::uint32_t gainOutput = 0;
    friend bool operator==(const ConferenceMember&, const ConferenceMember&) = default;
};

// A session timer choice: the stack's setting, off, or an interval in seconds.
struct SessionTimer {
    // The underscore is there because `default` is a keyword.
    enum class Choice : std::uint8_t { default_, off, interval };
    Choice choice = Choice::default_;
    std::uint64_t seconds = 0;  // meaningful for `interval` only

    static SessionTimer byDefault() { return {}; }
    static SessionTimer off() { return {Choice::off, 0}; }
    // Takes any number as it is: interval(0) remains an interval and is not equal to off().
    static SessionTimer interval(std::uint64_t seconds) { return {Choice::interval, seconds}; }
    friend bool operator==(const SessionTimer& a, const SessionTimer& b) {
        // Written out rather than defaulted so that `seconds` is ignored unless it means
        // something: two `off` values with 0 and 30 seconds are equal, while intervals of 90 and
        // 1800 are not.
        return a.choice == b.choice && (a.choice != Choice::interval || a.seconds == b.seconds);
    }
};
