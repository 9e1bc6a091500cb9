/*
 * Ties scoped enumerations to the first and last engine number they cover, and converts between
 * number and case. A raw number goes into kelvor_enum_case, which looks up the range in
 * kelvor_enum_bounds and either casts or returns an empty optional; kelvor_raw_value goes the
 * other way without a check. The cast rests on two things kept by hand: the cases run without
 * gaps, and the bounds given after an enumeration match its first and last case. There is no
 * run-time state, so calls need no order.
 */
#pragma once
// The enumerations an engine event's payload carries, each with the engine's numbers.
// A number from the engine becomes a case through `kelvor_enum_case`, which gives none
// for a number without one (a newer engine's), so readers keep the raw number beside it.
#include <cstdint>
#include <optional>

// Both ends are inclusive: {1, 3} covers 1, 2 and 3.
struct KelvorEnumBounds {
    std::uint32_t first;
    std::uint32_t last;
};
template <class E>
inline constexpr KelvorEnumBounds kelvor_enum_bounds{};

// The case of `raw`, or none when the enumeration has no case with that number.
template <class E>
constexpr std::optional<E> kelvor_enum_case(std::uint32_t raw) {
    constexpr KelvorEnumBounds b = kelvor_enum_bounds<E>;
    static_assert(b.last >= b.first, "an enumeration without bounds");
    // With KelvorAudioRole's bounds of 1 and 3, a 2 becomes speaker, while 0 and 4 give none. Only
    // the two ends are tested, so a gap inside an enumeration would let through a number that has
    // no case.
    if (raw < b.first || raw > b.last) return std::nullopt;
    return static_cast<E>(raw);
}

// Undoes kelvor_enum_case: a number that became a case comes back unchanged.
template <class E>
constexpr std::uint32_t kelvor_raw_value(E e) {
    return static_cast<std::uint32_t>(e);
}

// Specialises the bounds variable for one enumeration. It has to stand before the first use of
// that enumeration's bounds, since a template cannot be specialised after it has been
// instantiated. The closing semicolon comes from the place of use.
#define KELVOR_ENUM_BOUNDS(E, lo, hi) \
    template <>                       \
    inline constexpr KelvorEnumBounds kelvor_enum_bounds<E>{lo, hi}

enum class KelvorActivity : std::uint32_t { none, away, busy, onThePhone, meeting, vacation, other };
// The upper bound is the number of the last case, here other at 6. A case added after it stays
// unreachable through kelvor_enum_case until this number is raised too.
KELVOR_ENUM_BOUNDS(KelvorActivity, 0, 6);
// The case none is a value of its own: a raw 0 gives an optional holding none, while a raw 6 gives
// an empty optional.
enum class KelvorAmdReason : std::uint32_t { none, shortGreeting, tooManyWords, longGreeting, initialSilence, timeout };
KELVOR_ENUM_BOUNDS(KelvorAmdReason, 0, 5);
enum class KelvorAmdVerdict : std::uint32_t { unknown, human, machine, notSure };
KELVOR_ENUM_BOUNDS(KelvorAmdVerdict, 0, 3);
// `auto` is a keyword here: the case keeps its number under a trailing underscore.
enum class KelvorAnswerMode : std::uint32_t { none, manual, auto_, other };
KELVOR_ENUM_BOUNDS(KelvorAnswerMode, 0, 3);
enum class KelvorAttestation : std::uint32_t { none, a, b, c };
KELVOR_ENUM_BOUNDS(KelvorAttestation, 0, 3);
// Numbered from 1, so the lower bound is 1 as well and a raw 0 is turned away instead of being
// read as listChanged.
enum class KelvorAudioChange : std::uint32_t { listChanged = 1, defaultChanged, selected, lost, reopened, unavailable };
KELVOR_ENUM_BOUNDS(KelvorAudioChange, 1, 6);
enum class KelvorAudioDirection : std::uint32_t { input = 1, output };
KELVOR_ENUM_BOUNDS(KelvorAudioDirection, 1, 2);
enum class KelvorAudioOrigin : std::uint32_t { system = 1, engine };
KELVOR_ENUM_BOUNDS(KelvorAudioOrigin, 1, 2);
enum class KelvorAudioRole : std::uint32_t { microphone = 1, speaker, ringer };
KELVOR_ENUM_BOUNDS(KelvorAudioRole, 1, 3);
// With unknown at 0, open is 1 and closed is 2, so these numbers must not be read as a boolean.
enum class KelvorBasic : std::uint32_t { unknown, open, closed };
KELVOR_ENUM_BOUNDS(KelvorBasic, 0, 2);
enum class KelvorCallEndReason : std::uint32_t {
    none, localHangup, remoteHangup, refused, cancelled, unreachable, forkLost, abandoned, expired
};
KELVOR_ENUM_BOUNDS(KelvorCallEndReason, 0, 8);
// Later cases take their numbers from their position: confirmed is 5 and terminated is 8.
// Inserting or reordering a case would shift those after it away from the engine's numbers.
enum class KelvorCallState : std::uint32_t {
    unknown, calling, incoming, ringing, earlyMedia, confirmed, consulting, terminating, terminated
};
KELVOR_ENUM_BOUNDS(KelvorCallState, 0, 8);
enum class KelvorCandidateKind : std::uint32_t { unknown, host, serverReflexive, peerReflexive, relayed };
KELVOR_ENUM_BOUNDS(KelvorCandidateKind, 0, 4);
enum class KelvorChallengeRefusal : std::uint32_t { unknown, notTheAccountsServer, notTheAccountsRealm };
KELVOR_ENUM_BOUNDS(KelvorChallengeRefusal, 0, 2);
enum class KelvorConferenceUpdate : std::uint32_t { unknown, applied, ended };
KELVOR_ENUM_BOUNDS(KelvorConferenceUpdate, 0, 2);
enum class KelvorDeparture : std::uint32_t { none, removed, ended, incompatible };
KELVOR_ENUM_BOUNDS(KelvorDeparture, 0, 3);
// There is no unknown here: 0 is a real source, rtp, so a field left at zero reads as rtp.
enum class KelvorDigitSource : std::uint32_t { rtp, info, inBand };
KELVOR_ENUM_BOUNDS(KelvorDigitSource, 0, 2);
enum class KelvorKeyExchange : std::uint32_t { none, sdes, dtls };
KELVOR_ENUM_BOUNDS(KelvorKeyExchange, 0, 2);
enum class KelvorLocalConferenceChange : std::uint32_t { unknown, joined, left, talkers, recordingStopped };
KELVOR_ENUM_BOUNDS(KelvorLocalConferenceChange, 0, 4);
// A raw 0 gives unknown, but a 2 gives an empty optional, so a reader has both outcomes to handle.
enum class KelvorMediaKind : std::uint32_t { unknown, audio };
KELVOR_ENUM_BOUNDS(KelvorMediaKind, 0, 1);
enum class KelvorNatKind : std::uint32_t { unknown, open, portPreserved, portChanged };
KELVOR_ENUM_BOUNDS(KelvorNatKind, 0, 3);
enum class KelvorNatMapping : std::uint32_t { learned = 1, moved, unanswered };
KELVOR_ENUM_BOUNDS(KelvorNatMapping, 1, 3);
enum class KelvorNatRelay : std::uint32_t { allocated = 1, failed };
KELVOR_ENUM_BOUNDS(KelvorNatRelay, 1, 2);
enum class KelvorNetworkProbe : std::uint32_t { notTested, succeeded, failed };
KELVOR_ENUM_BOUNDS(KelvorNetworkProbe, 0, 2);
enum class KelvorNetworkVerdict : std::uint32_t { unknown, good, acceptable, poor };
KELVOR_ENUM_BOUNDS(KelvorNetworkVerdict, 0, 3);
enum class KelvorPathKind : std::uint32_t { unknown, pair, relay };
KELVOR_ENUM_BOUNDS(KelvorPathKind, 0, 2);
// Fifteen cases, numbered 0 to 14: relayRefused, the first on the last row, is 10 and lost is 14.
enum class KelvorPathOutcome : std::uint32_t {
    unknown, selected, valid, waiting, outranked, nominatedElsewhere, timedOut, refused, notSymmetric, unusable,
    relayRefused, notChecked, held, released, lost
};
KELVOR_ENUM_BOUNDS(KelvorPathOutcome, 0, 14);
enum class KelvorPresenceKind : std::uint32_t { unknown, watched, publication };
KELVOR_ENUM_BOUNDS(KelvorPresenceKind, 0, 2);
enum class KelvorProgressKind : std::uint32_t { unknown, tone, specialInformation, answeredBy, beep };
KELVOR_ENUM_BOUNDS(KelvorProgressKind, 0, 4);
enum class KelvorProgressTone : std::uint32_t {
    unknown, dial, ringback, busy, congestion, callWaiting, specialInformation
};
KELVOR_ENUM_BOUNDS(KelvorProgressTone, 0, 6);
enum class KelvorPublicationState : std::uint32_t { unknown, published, removed, expired, failed };
KELVOR_ENUM_BOUNDS(KelvorPublicationState, 0, 4);
enum class KelvorPublishFailure : std::uint32_t { none, badEvent, intervalTooBrief, noEntityTag, refused, unreachable };
KELVOR_ENUM_BOUNDS(KelvorPublishFailure, 0, 5);
enum class KelvorRecoveryFailure : std::uint32_t { none, unreachable, noTransport, unresolved };
KELVOR_ENUM_BOUNDS(KelvorRecoveryFailure, 0, 3);
enum class KelvorRecoveryOutcome : std::uint32_t { unknown, running, gaveUp };
KELVOR_ENUM_BOUNDS(KelvorRecoveryOutcome, 0, 2);
enum class KelvorRecoveryRung : std::uint32_t { none, distrust, reregister, wantTransport, wantAddress };
KELVOR_ENUM_BOUNDS(KelvorRecoveryRung, 0, 4);
enum class KelvorRegistrationState : std::uint32_t {
    unknown, idle, registering, registered, refreshing, retrying, unregistered, failed, unverified, restored,
    notRegistering
};
KELVOR_ENUM_BOUNDS(KelvorRegistrationState, 0, 10);
enum class KelvorRingSource : std::uint32_t { unknown, internal, external };
KELVOR_ENUM_BOUNDS(KelvorRingSource, 0, 2);
enum class KelvorServerReach : std::uint32_t { notTested, answered, timedOut, transportFailed };
KELVOR_ENUM_BOUNDS(KelvorServerReach, 0, 3);
enum class KelvorSrtpSuite : std::uint32_t {
    unknown, aesCm80, aesCm32, aesF8, aes256Cm80, aes256Cm32, aeadAes128Gcm, aeadAes256Gcm
};
KELVOR_ENUM_BOUNDS(KelvorSrtpSuite, 0, 7);
enum class KelvorStunServerState : std::uint32_t { changed = 1, allFailed };
KELVOR_ENUM_BOUNDS(KelvorStunServerState, 1, 2);
// Cases 1 to 7, deactivated to invariant, match the reasons a SIP Subscription-State header can
// give for ending a subscription. Both timeout (4) and expired (15) exist, so the two must be kept
// apart.
enum class KelvorSubscriptionEnd : std::uint32_t {
    unknown, deactivated, probation, rejected, timeout, gaveUp, noResource, invariant, unstated, unsubscribed,
    badEvent, refused, redirected, unreachable, noNotify, expired
};
KELVOR_ENUM_BOUNDS(KelvorSubscriptionEnd, 0, 15);
// KelvorSubscription::state() uses ended as its upper limit, so ended has to stay the last case;
// one added after it would come back from there as none.
enum class KelvorSubscriptionState : std::uint32_t { unknown, requesting, pending, active, retrying, ended };
KELVOR_ENUM_BOUNDS(KelvorSubscriptionState, 0, 5);
enum class KelvorTlsFailure : std::uint32_t {
    none, untrusted, nameMismatch, expired, handshakeRefused, clientCertificateRequired, clientCertificateRefused,
    clientKeyUnavailable, clientCertificateExpired
};
KELVOR_ENUM_BOUNDS(KelvorTlsFailure, 0, 8);
enum class KelvorTokenError : std::uint32_t {
    none, invalidRequest, invalidToken, insufficientScope, invalidScope, other
};
KELVOR_ENUM_BOUNDS(KelvorTokenError, 0, 5);
// Here other is 0 and comes first, while in KelvorTokenError it is 5 and comes last, so its number
// cannot be carried from one enumeration to another. A number above 5 gives an empty optional, not
// other.
enum class KelvorTransportError : std::uint32_t {
    other, connectionRefused, connectionReset, unreachable, timedOut, closed
};
KELVOR_ENUM_BOUNDS(KelvorTransportError, 0, 5);
enum class KelvorTurnStream : std::uint32_t { open = 1, close };
KELVOR_ENUM_BOUNDS(KelvorTurnStream, 1, 2);
enum class KelvorVerificationFailure : std::uint32_t {
    none, noIdentity, unsupportedPpt, malformed, unsupportedAlgorithm, stale, certificateUnavailable,
    certificateUnreadable, untrusted, expired, invalidChain, badSignature, numberNotCovered, origMismatch,
    destMismatch
};
KELVOR_ENUM_BOUNDS(KelvorVerificationFailure, 0, 14);
enum class KelvorVerificationOutcome : std::uint32_t { none, valid, invalid, absent };
KELVOR_ENUM_BOUNDS(KelvorVerificationOutcome, 0, 3);
enum class KelvorVerificationStage : std::uint32_t { unknown, certificateWanted, verified };
KELVOR_ENUM_BOUNDS(KelvorVerificationStage, 0, 2);
// A 0 is none and a 3 is notValidated, two different answers; neither is the same as failed, which
// is 2.
enum class KelvorVerstat : std::uint32_t { none, passed, failed, notValidated, other };
KELVOR_ENUM_BOUNDS(KelvorVerstat, 0, 4);

#undef KELVOR_ENUM_BOUNDS

// The kinds of identity text a call's creating request carried, as the engine numbers them.
enum class KelvorIdentityText : std::uint32_t {
    // Counting from unknown at 0, alertInfo is 10, verifiedOrig is 12 and isupRedirecting is 19,
    // the upper bound given below.
    unknown, asserted, assertedDisplay, remoteParty, remotePartyDisplay, diversion, diversionDisplay,
    diversionReason, history, historyIndex, alertInfo, alertName, verifiedOrig, verifiedOrigid,
    verificationCertificate, verificationDetail, isupCalling, isupAdditionalCalling, isupOriginalCalled,
    isupRedirecting
};
// Written out in full because the macro is already undefined at this point. The 19 has to follow
// the last case, as with the bounds above.
template <>
inline constexpr KelvorEnumBounds kelvor_enum_bounds<KelvorIdentityText>{0, 19};
