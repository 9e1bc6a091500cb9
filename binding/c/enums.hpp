/*
 * Gives the engine's bare numbers a type, and refuses numbers that have no case. Each enumeration
 * is followed by its bounds, a specialisation of kelvor_enum_bounds, which kelvor_enum_case reads
 * to decide whether a raw number may be cast. kelvor_raw_value goes the other way for calls into
 * the engine. The conversions are constexpr and keep no state, so they can run on any thread. The
 * order of the cases is part of the contract, because the numbers follow from position.
 */
#pragma once
// Every enumeration that crosses the engine's C interface, with the interface's numbers:
// each numbers its cases in order from its first number. A number from the engine becomes
// a case through `kelvor_enum_case`, which gives none for a number without one (a newer
// engine's), so readers keep the raw number beside it. Passing an absent optional case to
// the engine passes 0, which for the enumerations numbered from 1 asks for its default.
// (KelvorStatus is in error.hpp; KelvorEventKind beside the events.)
#include <cstdint>
#include <optional>

// Both ends belong to the range. The cases in between have to be contiguous, because two numbers
// are all that is stored about an enumeration.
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
    // The underlying type is fixed, so casting any 32-bit number would be legal C++ and could
    // produce a value that matches no case in a switch. The range test prevents that. For
    // KelvorTransport, bounds 1 to 5, a raw 0 gives none, 5 gives wss and 6 gives none.
    if (raw < b.first || raw > b.last) return std::nullopt;
    return static_cast<E>(raw);
}

// The reverse of kelvor_enum_case, with no test: a declared case already has a valid number. It
// takes the case itself, so a caller with an absent optional has to choose the 0 on its own.
template <class E>
constexpr std::uint32_t kelvor_raw_value(E e) {
    return static_cast<std::uint32_t>(e);
}

// Write the line directly after its enumeration: a specialisation has to be declared before the
// first use that would instantiate the general template. `inline` lets several source files
// include the header without duplicate definitions. When a case is appended, `hi` has to rise with
// it, or kelvor_enum_case answers none for the new number; a case inserted in the middle would
// shift the numbers of those after it.
#define KELVOR_ENUM_BOUNDS(E, lo, hi) \
    template <>                       \
    inline constexpr KelvorEnumBounds kelvor_enum_bounds<E>{lo, hi}

// `auto` and `default` are keywords: those cases keep their numbers under a trailing underscore.
enum class KelvorActivity : std::uint32_t { none, away, busy, onThePhone, meeting, vacation, other };
KELVOR_ENUM_BOUNDS(KelvorActivity, 0, 6);
enum class KelvorAmdReason : std::uint32_t {
    none, shortGreeting, tooManyWords, longGreeting, initialSilence, timeout
};
KELVOR_ENUM_BOUNDS(KelvorAmdReason, 0, 5);
enum class KelvorAmdVerdict : std::uint32_t { unknown, human, machine, notSure };
KELVOR_ENUM_BOUNDS(KelvorAmdVerdict, 0, 3);
// `auto_` is 2 here but 0 in KelvorDtmfDetection. The same case name in two enumerations says
// nothing about its number, so convert by name and not by cast.
enum class KelvorAnswerMode : std::uint32_t { none, manual, auto_, other };
KELVOR_ENUM_BOUNDS(KelvorAnswerMode, 0, 3);
enum class KelvorArrival : std::uint32_t {
    unknown, queued, dropped, control, goodbye, controlRefused, handshake, notKeyed
};
KELVOR_ENUM_BOUNDS(KelvorArrival, 0, 7);
enum class KelvorAttestation : std::uint32_t { none, a, b, c };
KELVOR_ENUM_BOUNDS(KelvorAttestation, 0, 3);
enum class KelvorAudio : std::uint32_t { application, device };
KELVOR_ENUM_BOUNDS(KelvorAudio, 0, 1);
enum class KelvorAudioActivation : std::uint32_t { automatic, manual };
KELVOR_ENUM_BOUNDS(KelvorAudioActivation, 0, 1);
// Numbered from 1, so a zeroed field reads as none instead of as the first case: raw 0 gives no
// value and raw 1 gives listChanged.
enum class KelvorAudioChange : std::uint32_t {
    listChanged = 1, defaultChanged, selected, lost, reopened, unavailable
};
KELVOR_ENUM_BOUNDS(KelvorAudioChange, 1, 6);
enum class KelvorAudioDirection : std::uint32_t { input = 1, output };
KELVOR_ENUM_BOUNDS(KelvorAudioDirection, 1, 2);
enum class KelvorAudioOrigin : std::uint32_t { system = 1, engine };
KELVOR_ENUM_BOUNDS(KelvorAudioOrigin, 1, 2);
enum class KelvorAudioRole : std::uint32_t { microphone = 1, speaker, ringer };
KELVOR_ENUM_BOUNDS(KelvorAudioRole, 1, 3);
enum class KelvorBasic : std::uint32_t { unknown, open, closed };
KELVOR_ENUM_BOUNDS(KelvorBasic, 0, 2);
// 0 is `none`, a real case. kelvor_enum_case(0) therefore gives a filled optional holding `none`,
// and testing the optional alone does not tell whether there was a reason.
enum class KelvorCallEndReason : std::uint32_t {
    none, localHangup, remoteHangup, refused, cancelled, unreachable, forkLost, abandoned, expired
};
KELVOR_ENUM_BOUNDS(KelvorCallEndReason, 0, 8);
// The numbers are labels and give no order of progress to compare with <: incoming is 2 and
// ringing is 3, but consulting, at 6, lies between confirmed and terminating.
enum class KelvorCallState : std::uint32_t {
    unknown, calling, incoming, ringing, earlyMedia, confirmed, consulting, terminating, terminated
};
KELVOR_ENUM_BOUNDS(KelvorCallState, 0, 8);
enum class KelvorCandidateKind : std::uint32_t { unknown, host, serverReflexive, peerReflexive, relayed };
KELVOR_ENUM_BOUNDS(KelvorCandidateKind, 0, 4);
enum class KelvorChallengeRefusal : std::uint32_t { unknown, notTheAccountsServer, notTheAccountsRealm };
KELVOR_ENUM_BOUNDS(KelvorChallengeRefusal, 0, 2);
// The engine's own numbers, not RTP payload types: pcmu is 1 here and payload type 0 on the wire,
// pcma is 2 against 8, and g729 is 5 against 18. Do not put these values into a packet or a
// session description.
enum class KelvorCodec : std::uint32_t { unknown, pcmu, pcma, g722, opus, g729, l16Narrowband, l16Wideband };
KELVOR_ENUM_BOUNDS(KelvorCodec, 0, 7);
enum class KelvorCodecOutcome : std::uint32_t { unknown, chosen, notNamed, outranked };
KELVOR_ENUM_BOUNDS(KelvorCodecOutcome, 0, 3);
enum class KelvorConferenceText : std::uint32_t {
    unknown, entity, subject, displayText, userEntity, userDisplayText, userEndpoint
};
KELVOR_ENUM_BOUNDS(KelvorConferenceText, 0, 6);
enum class KelvorConferenceUpdate : std::uint32_t { unknown, applied, ended };
KELVOR_ENUM_BOUNDS(KelvorConferenceUpdate, 0, 2);
enum class KelvorDeparture : std::uint32_t { none, removed, ended, incompatible };
KELVOR_ENUM_BOUNDS(KelvorDeparture, 0, 3);
enum class KelvorDialogDirection : std::uint32_t { unknown, locally, remotely };
KELVOR_ENUM_BOUNDS(KelvorDialogDirection, 0, 2);
enum class KelvorDialogEnded : std::uint32_t {
    unknown, cancelled, rejected, replaced, localBye, remoteBye, error, timeout
};
KELVOR_ENUM_BOUNDS(KelvorDialogEnded, 0, 7);
// Here `unknown` comes last, as 6, and 0 is `idle`. Code that takes 0 for unknown, as holds for
// KelvorDialogText and many others, would read an unknown phase as a known one.
enum class KelvorDialogPhase : std::uint32_t {
    idle, trying, proceeding, early, confirmed, terminated, unknown
};
KELVOR_ENUM_BOUNDS(KelvorDialogPhase, 0, 6);
enum class KelvorDialogText : std::uint32_t {
    unknown, id, callId, localIdentity, localDisplay, remoteIdentity, remoteDisplay, localTarget,
    remoteTarget
};
KELVOR_ENUM_BOUNDS(KelvorDialogText, 0, 8);
// Starts at 0, while KelvorDtmf starts at 1 and splits info into two cases: inBand is 2 here and 4
// there, so the two cannot be cast into each other.
enum class KelvorDigitSource : std::uint32_t { rtp, info, inBand };
KELVOR_ENUM_BOUNDS(KelvorDigitSource, 0, 2);
enum class KelvorDirection : std::uint32_t { unknown, sendRecv, sendOnly, recvOnly, inactive };
KELVOR_ENUM_BOUNDS(KelvorDirection, 0, 4);
// Numbered from 1, so `nothing`, at 2, is an answer in its own right and stays distinct both from
// `failed` and from a field left at 0.
enum class KelvorDnsAnswer : std::uint32_t { records = 1, nothing, failed };
KELVOR_ENUM_BOUNDS(KelvorDnsAnswer, 1, 3);
// Not the type codes of the DNS protocol: srv is 2 here and 33 in a query, aaaa is 4 against 28.
// Code that builds a query has to map each case.
enum class KelvorDnsRecordType : std::uint32_t { none, naptr, srv, a, aaaa };
KELVOR_ENUM_BOUNDS(KelvorDnsRecordType, 0, 4);
enum class KelvorDomainIdentity : std::uint32_t { unnamed, sipUri, dnsName, wildcard };
KELVOR_ENUM_BOUNDS(KelvorDomainIdentity, 0, 3);
enum class KelvorDomainRules : std::uint32_t { platform, rfc5922 };
KELVOR_ENUM_BOUNDS(KelvorDomainRules, 0, 1);
enum class KelvorDtmf : std::uint32_t { rtp = 1, infoRelay, infoPlain, inBand };
KELVOR_ENUM_BOUNDS(KelvorDtmf, 1, 4);
// Absent and `auto_` are the same to the engine, since both pass 0; switching detection off takes
// the explicit case 1.
enum class KelvorDtmfDetection : std::uint32_t { auto_, off, always };
KELVOR_ENUM_BOUNDS(KelvorDtmfDetection, 0, 2);
enum class KelvorEndpointStatus : std::uint32_t {
    unknown, pending, dialingOut, dialingIn, alerting, onHold, connected, mutedViaFocus, disconnecting,
    disconnected
};
KELVOR_ENUM_BOUNDS(KelvorEndpointStatus, 0, 9);
enum class KelvorHeldAudio : std::uint32_t { default_, silence, application };
KELVOR_ENUM_BOUNDS(KelvorHeldAudio, 0, 2);
// `off` is 1, so it differs from an absent choice, which passes 0 and asks for the engine's
// default.
enum class KelvorIce : std::uint32_t { off = 1, offered, required, lite };
KELVOR_ENUM_BOUNDS(KelvorIce, 1, 4);
enum class KelvorIceTrickle : std::uint32_t { off = 1, half, full };
KELVOR_ENUM_BOUNDS(KelvorIceTrickle, 1, 3);
// Text selectors in related groups, such as diversion, diversionDisplay and diversionReason at 5,
// 6 and 7. The position carries the number, so a further selector goes after isupRedirecting, and
// the upper bound of 19 moves with it.
enum class KelvorIdentityText : std::uint32_t {
    unknown, asserted, assertedDisplay, remoteParty, remotePartyDisplay, diversion, diversionDisplay,
    diversionReason, history, historyIndex, alertInfo, alertName, verifiedOrig, verifiedOrigid,
    verificationCertificate, verificationDetail, isupCalling, isupAdditionalCalling, isupOriginalCalled,
    isupRedirecting
};
KELVOR_ENUM_BOUNDS(KelvorIdentityText, 0, 19);
// Overlaps in names with the isup cases of KelvorIdentityText but not in numbers:
// additionalCalling is 7 here, while isupAdditionalCalling is 17 there.
enum class KelvorIsupNumber : std::uint32_t {
    unknown, calling, called, originalCalled, redirecting, redirection, connected, additionalCalling
};
KELVOR_ENUM_BOUNDS(KelvorIsupNumber, 0, 7);
enum class KelvorKeyExchange : std::uint32_t { none, sdes, dtls };
KELVOR_ENUM_BOUNDS(KelvorKeyExchange, 0, 2);
enum class KelvorLink : std::uint32_t { down, wired, wifi, cellular, tunnel };
KELVOR_ENUM_BOUNDS(KelvorLink, 0, 4);
enum class KelvorLocalConferenceChange : std::uint32_t { unknown, joined, left, talkers, recordingStopped };
KELVOR_ENUM_BOUNDS(KelvorLocalConferenceChange, 0, 4);
enum class KelvorLocateFailure : std::uint32_t { none, notFound, unanswered, unsupported };
KELVOR_ENUM_BOUNDS(KelvorLocateFailure, 0, 3);
// Ordered from silent to most detailed, so a larger number lets more through. An absent level
// passes 0, which is `off`.
enum class KelvorLogLevel : std::uint32_t { off, error, warn, info, debug, trace };
KELVOR_ENUM_BOUNDS(KelvorLogLevel, 0, 5);
// `other` stands in the middle, at 8, with ice and securityPolicy after it. Appending kept the
// earlier numbers in place, so do not treat `other` as the last case or as the upper bound.
enum class KelvorMediaFault : std::uint32_t {
    none, unsupportedCodec, noCommonCodec, streamRefused, noDescription, badDescription, recording, codec,
    other, ice, securityPolicy
};
KELVOR_ENUM_BOUNDS(KelvorMediaFault, 0, 10);
enum class KelvorMediaKind : std::uint32_t { unknown, audio };
KELVOR_ENUM_BOUNDS(KelvorMediaKind, 0, 1);
enum class KelvorNat : std::uint32_t { off = 1, stun };
KELVOR_ENUM_BOUNDS(KelvorNat, 1, 2);
enum class KelvorNatKind : std::uint32_t { unknown, open, portPreserved, portChanged };
KELVOR_ENUM_BOUNDS(KelvorNatKind, 0, 3);
enum class KelvorNatMapping : std::uint32_t { learned = 1, moved, unanswered };
KELVOR_ENUM_BOUNDS(KelvorNatMapping, 1, 3);
enum class KelvorNatRelay : std::uint32_t { allocated = 1, failed };
KELVOR_ENUM_BOUNDS(KelvorNatRelay, 1, 2);
enum class KelvorNetworkProbe : std::uint32_t { notTested, succeeded, failed };
KELVOR_ENUM_BOUNDS(KelvorNetworkProbe, 0, 2);
// An absent optional passes 0 and so selects `platform`. The remaining cases have to be asked for
// by name.
enum class KelvorNetworkTrust : std::uint32_t { platform, platformAndAuthority, onlyAuthority, pinned };
KELVOR_ENUM_BOUNDS(KelvorNetworkTrust, 0, 3);
enum class KelvorNetworkVerdict : std::uint32_t { unknown, good, acceptable, poor };
KELVOR_ENUM_BOUNDS(KelvorNetworkVerdict, 0, 3);
enum class KelvorPathKind : std::uint32_t { unknown, pair, relay };
KELVOR_ENUM_BOUNDS(KelvorPathKind, 0, 2);
// Several cases sound alike but keep separate numbers: refused is 7 and relayRefused is 10,
// waiting is 3 and notChecked is 11. Compare with the case itself, since no range of numbers
// groups the successful or the failed outcomes.
enum class KelvorPathOutcome : std::uint32_t {
    unknown, selected, valid, waiting, outranked, nominatedElsewhere, timedOut, refused, notSymmetric,
    unusable, relayRefused, notChecked, held, released, lost
};
KELVOR_ENUM_BOUNDS(KelvorPathOutcome, 0, 14);
enum class KelvorPlayback : std::uint32_t { unknown, packet, concealed, comfortNoise, silence };
KELVOR_ENUM_BOUNDS(KelvorPlayback, 0, 4);
enum class KelvorPresenceKind : std::uint32_t { unknown, watched, publication };
KELVOR_ENUM_BOUNDS(KelvorPresenceKind, 0, 2);
enum class KelvorProgressKind : std::uint32_t { unknown, tone, specialInformation, answeredBy, beep };
KELVOR_ENUM_BOUNDS(KelvorProgressKind, 0, 4);
// specialInformation is 6 here and 2 in KelvorProgressKind, where it names a kind of progress
// instead of a tone. Read the kind first and interpret the tone by this enumeration alone.
enum class KelvorProgressTone : std::uint32_t {
    unknown, dial, ringback, busy, congestion, callWaiting, specialInformation
};
KELVOR_ENUM_BOUNDS(KelvorProgressTone, 0, 6);
enum class KelvorPublicationState : std::uint32_t { unknown, published, removed, expired, failed };
KELVOR_ENUM_BOUNDS(KelvorPublicationState, 0, 4);
enum class KelvorPublishFailure : std::uint32_t {
    none, badEvent, intervalTooBrief, noEntityTag, refused, unreachable
};
KELVOR_ENUM_BOUNDS(KelvorPublishFailure, 0, 5);
enum class KelvorRecordingFormat : std::uint32_t { wav, oggOpus };
KELVOR_ENUM_BOUNDS(KelvorRecordingFormat, 0, 1);
enum class KelvorRecordingLayout : std::uint32_t { mixed, stereo };
KELVOR_ENUM_BOUNDS(KelvorRecordingLayout, 0, 1);
enum class KelvorRecovery : std::uint32_t { unknown, nothing, reregister, reprove, rebuild, resolve, detach };
KELVOR_ENUM_BOUNDS(KelvorRecovery, 0, 6);
enum class KelvorRecoveryFailure : std::uint32_t { none, unreachable, noTransport, unresolved };
KELVOR_ENUM_BOUNDS(KelvorRecoveryFailure, 0, 3);
enum class KelvorRecoveryOutcome : std::uint32_t { unknown, running, gaveUp };
KELVOR_ENUM_BOUNDS(KelvorRecoveryOutcome, 0, 2);
// reregister is 2 both here and in KelvorRecovery, but the neighbours differ: 3 is wantTransport
// here and reprove there. The shared number is no licence to cast.
enum class KelvorRecoveryRung : std::uint32_t { none, distrust, reregister, wantTransport, wantAddress };
KELVOR_ENUM_BOUNDS(KelvorRecoveryRung, 0, 4);
enum class KelvorRegistrationFailure : std::uint32_t {
    none, rejected, badCredentials, unreachable, redirected, unreachableContact
};
KELVOR_ENUM_BOUNDS(KelvorRegistrationFailure, 0, 5);
// `failed` is 7 and not the last case: unverified, restored and notRegistering follow as 8 to 10,
// so a test such as >= failed would catch them too.
enum class KelvorRegistrationState : std::uint32_t {
    unknown, idle, registering, registered, refreshing, retrying, unregistered, failed, unverified,
    restored, notRegistering
};
KELVOR_ENUM_BOUNDS(KelvorRegistrationState, 0, 10);
enum class KelvorRingSource : std::uint32_t { unknown, internal, external };
KELVOR_ENUM_BOUNDS(KelvorRingSource, 0, 2);
enum class KelvorRtcp : std::uint32_t { unknown, muxed, separatePort, off };
KELVOR_ENUM_BOUNDS(KelvorRtcp, 0, 3);
enum class KelvorServerReach : std::uint32_t { notTested, answered, timedOut, transportFailed };
KELVOR_ENUM_BOUNDS(KelvorServerReach, 0, 3);
enum class KelvorSessionTimer : std::uint32_t { default_, off, interval };
KELVOR_ENUM_BOUNDS(KelvorSessionTimer, 0, 2);
// Numbered from 1, so `notOffered` is an explicit 1 and stays apart from an absent choice, which
// passes 0.
enum class KelvorSrtp : std::uint32_t {
    notOffered = 1, offered, required, dtls, dtlsRequired, dtlsOrSdes, bestEffort
};
KELVOR_ENUM_BOUNDS(KelvorSrtp, 1, 7);
// Own numbering, not the protection profile codes of DTLS-SRTP: aeadAes128Gcm is 6 here and
// registered there as 7. Translate by case when a suite meets a handshake.
enum class KelvorSrtpSuite : std::uint32_t {
    unknown, aesCm80, aesCm32, aesF8, aes256Cm80, aes256Cm32, aeadAes128Gcm, aeadAes256Gcm
};
KELVOR_ENUM_BOUNDS(KelvorSrtpSuite, 0, 7);
enum class KelvorStirVerification : std::uint32_t { default_, off, report, strict };
KELVOR_ENUM_BOUNDS(KelvorStirVerification, 0, 3);
enum class KelvorStunServerState : std::uint32_t { changed = 1, allFailed };
KELVOR_ENUM_BOUNDS(KelvorStunServerState, 1, 2);
// Holds 16 cases from 0 to 15. `unstated`, at 8, is distinct from `unknown`, at 0, so a reader
// should not fold the two together without a reason.
enum class KelvorSubscriptionEnd : std::uint32_t {
    unknown, deactivated, probation, rejected, timeout, gaveUp, noResource, invariant, unstated,
    unsubscribed, badEvent, refused, redirected, unreachable, noNotify, expired
};
KELVOR_ENUM_BOUNDS(KelvorSubscriptionEnd, 0, 15);
enum class KelvorSubscriptionState : std::uint32_t { unknown, requesting, pending, active, retrying, ended };
KELVOR_ENUM_BOUNDS(KelvorSubscriptionState, 0, 5);
// `expired` at 3 and `clientCertificateExpired` at 8 are separate cases, as are the other client
// certificate cases from 5 on, so a message to the user can tell which side's certificate is
// concerned.
enum class KelvorTlsFailure : std::uint32_t {
    none, untrusted, nameMismatch, expired, handshakeRefused, clientCertificateRequired,
    clientCertificateRefused, clientKeyUnavailable, clientCertificateExpired
};
KELVOR_ENUM_BOUNDS(KelvorTlsFailure, 0, 8);
// A boolean does not cast into this: false would become 0, `default_`, and not `off`, which is 2.
// Map false to `off` by name.
enum class KelvorToggle : std::uint32_t { default_, on, off };
KELVOR_ENUM_BOUNDS(KelvorToggle, 0, 2);
enum class KelvorTokenError : std::uint32_t {
    none, invalidRequest, invalidToken, insufficientScope, invalidScope, other
};
KELVOR_ENUM_BOUNDS(KelvorTokenError, 0, 5);
enum class KelvorToneRegion : std::uint32_t { europe, northAmerica, unitedKingdom };
KELVOR_ENUM_BOUNDS(KelvorToneRegion, 0, 2);
// These are case numbers, not the transport bits of constants.hpp. udp and tcp happen to agree
// with their bits, 1 and 2, but tls is 3 against bit 4, so a mix-up shows only from tls on.
enum class KelvorTransport : std::uint32_t { udp = 1, tcp, tls, ws, wss };
KELVOR_ENUM_BOUNDS(KelvorTransport, 1, 5);
// 0 is `other`, an error like the rest, and not a sign of success. Whether an error happened has
// to be known from elsewhere before this number is read.
enum class KelvorTransportError : std::uint32_t {
    other, connectionRefused, connectionReset, unreachable, timedOut, closed
};
KELVOR_ENUM_BOUNDS(KelvorTransportError, 0, 5);
enum class KelvorTurnStream : std::uint32_t { open = 1, close };
KELVOR_ENUM_BOUNDS(KelvorTurnStream, 1, 2);
// `none` is 0, and the failures run from 1 to 14. `untrusted` and `expired` are 8 and 9 here but 1
// and 3 in KelvorTlsFailure, so the two kinds of failure need separate handling.
enum class KelvorVerificationFailure : std::uint32_t {
    none, noIdentity, unsupportedPpt, malformed, unsupportedAlgorithm, stale, certificateUnavailable,
    certificateUnreadable, untrusted, expired, invalidChain, badSignature, numberNotCovered, origMismatch,
    destMismatch
};
KELVOR_ENUM_BOUNDS(KelvorVerificationFailure, 0, 14);
// `absent`, at 3, is a case of its own beside `none`, at 0, and `invalid`, at 2; a test for
// `valid` should compare with 1 and not with nonzero.
enum class KelvorVerificationOutcome : std::uint32_t { none, valid, invalid, absent };
KELVOR_ENUM_BOUNDS(KelvorVerificationOutcome, 0, 3);
enum class KelvorVerificationStage : std::uint32_t { unknown, certificateWanted, verified };
KELVOR_ENUM_BOUNDS(KelvorVerificationStage, 0, 2);
// `notValidated` is neither `passed` nor `failed`, and `other` is neither of them either, so
// treating everything but `failed` as passed would accept three further cases.
enum class KelvorVerstat : std::uint32_t { none, passed, failed, notValidated, other };
KELVOR_ENUM_BOUNDS(KelvorVerstat, 0, 4);

#undef KELVOR_ENUM_BOUNDS
