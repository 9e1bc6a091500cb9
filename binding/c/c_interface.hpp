/*
 * Pulls in kelvor.h with its number-type aliases renamed, so that the binding can declare scoped
 * enumerations under the plain names in the same global scope. Three steps have to keep their
 * order: one macro per name, the include, then one #undef per name. While the macros stand, the
 * preprocessor rewrites those identifiers inside kelvor.h. Once they are gone, KelvorCodec is an
 * ordinary name again, free for enums.hpp to declare, and KelvorCCodec stays behind as the C
 * alias. Nothing here emits code or holds state.
 */
#pragma once
// binding/c/: the C-call layer every other floor goes through: kelvor.h as the binding
// reads it (this header), the numbers and enumerations both sides agree on (constants.hpp,
// enums.hpp), the checked call with its outcome and errors (ccall.hpp, error.hpp), the record
// sizes (layouts.hpp) and the texts lent to and read from the engine (text.hpp, utf8_text.hpp).
//
// The engine's C interface as the binding sees it. The C header names some of its number
// types as the binding names its own enumerations of the same numbers (KelvorStatus,
// KelvorArrival...); in C++ each such alias of the header is read with a C prefix instead
// (KelvorCStatus...). Every name the binding enumerates is renamed here, so a number type
// the header gains later never collides. Every binding file reaches kelvor.h through this
// header, never directly.
#define KelvorActivity KelvorCActivity
#define KelvorAmdReason KelvorCAmdReason
#define KelvorAmdVerdict KelvorCAmdVerdict
#define KelvorAnswerMode KelvorCAnswerMode
#define KelvorArrival KelvorCArrival
#define KelvorAttestation KelvorCAttestation
// The preprocessor replaces whole identifiers, so this macro leaves KelvorAudioRole and
// KelvorAudioChange as they are. That is why the longer names need lines of their own even where a
// shorter one is their prefix.
#define KelvorAudio KelvorCAudio
#define KelvorAudioActivation KelvorCAudioActivation
#define KelvorAudioChange KelvorCAudioChange
#define KelvorAudioDirection KelvorCAudioDirection
#define KelvorAudioOrigin KelvorCAudioOrigin
#define KelvorAudioRole KelvorCAudioRole
#define KelvorBasic KelvorCBasic
#define KelvorCallEndReason KelvorCCallEndReason
// The added C goes in front of the rest of the name, so a name that already continues with a C
// shows it twice: KelvorCallState becomes KelvorCCallState, and KelvorCodec becomes KelvorCCodec.
#define KelvorCallState KelvorCCallState
#define KelvorCandidateKind KelvorCCandidateKind
#define KelvorChallengeRefusal KelvorCChallengeRefusal
// The replacement holds wherever kelvor.h writes the word, whether it defines the alias or uses it
// for a parameter or a field, so the header stays consistent with itself after the renaming.
#define KelvorCodec KelvorCCodec
#define KelvorCodecOutcome KelvorCCodecOutcome
#define KelvorConferenceText KelvorCConferenceText
#define KelvorConferenceUpdate KelvorCConferenceUpdate
#define KelvorDeparture KelvorCDeparture
#define KelvorDialogDirection KelvorCDialogDirection
#define KelvorDialogEnded KelvorCDialogEnded
#define KelvorDialogPhase KelvorCDialogPhase
#define KelvorDialogText KelvorCDialogText
#define KelvorDigitSource KelvorCDigitSource
#define KelvorDirection KelvorCDirection
#define KelvorDnsAnswer KelvorCDnsAnswer
#define KelvorDnsRecordType KelvorCDnsRecordType
#define KelvorDomainIdentity KelvorCDomainIdentity
#define KelvorDomainRules KelvorCDomainRules
#define KelvorDtmf KelvorCDtmf
#define KelvorDtmfDetection KelvorCDtmfDetection
#define KelvorEndpointStatus KelvorCEndpointStatus
// Declared beside the events rather than in enums.hpp, yet it needs its macro here like the
// others, because the clash depends on the global name and not on which header declares the
// enumeration.
#define KelvorEventKind KelvorCEventKind
#define KelvorHeldAudio KelvorCHeldAudio
#define KelvorIce KelvorCIce
#define KelvorIceTrickle KelvorCIceTrickle
#define KelvorIdentityText KelvorCIdentityText
#define KelvorIsupNumber KelvorCIsupNumber
#define KelvorKeyExchange KelvorCKeyExchange
#define KelvorLink KelvorCLink
// A macro whose name does not occur in kelvor.h simply replaces nothing, so a line may stand here
// before the engine's header has an alias to rename.
#define KelvorLocalConferenceChange KelvorCLocalConferenceChange
#define KelvorLocateFailure KelvorCLocateFailure
#define KelvorLogLevel KelvorCLogLevel
#define KelvorMediaFault KelvorCMediaFault
#define KelvorMediaKind KelvorCMediaKind
#define KelvorNat KelvorCNat
#define KelvorNatKind KelvorCNatKind
#define KelvorNatMapping KelvorCNatMapping
#define KelvorNatRelay KelvorCNatRelay
#define KelvorNetworkProbe KelvorCNetworkProbe
#define KelvorNetworkTrust KelvorCNetworkTrust
#define KelvorNetworkVerdict KelvorCNetworkVerdict
#define KelvorPathKind KelvorCPathKind
#define KelvorPathOutcome KelvorCPathOutcome
#define KelvorPlayback KelvorCPlayback
#define KelvorPresenceKind KelvorCPresenceKind
#define KelvorProgressKind KelvorCProgressKind
#define KelvorProgressTone KelvorCProgressTone
#define KelvorPublicationState KelvorCPublicationState
#define KelvorPublishFailure KelvorCPublishFailure
#define KelvorRecordingFormat KelvorCRecordingFormat
#define KelvorRecordingLayout KelvorCRecordingLayout
#define KelvorRecovery KelvorCRecovery
#define KelvorRecoveryFailure KelvorCRecoveryFailure
#define KelvorRecoveryOutcome KelvorCRecoveryOutcome
#define KelvorRecoveryRung KelvorCRecoveryRung
#define KelvorRegistrationFailure KelvorCRegistrationFailure
#define KelvorRegistrationState KelvorCRegistrationState
#define KelvorRingSource KelvorCRingSource
#define KelvorRtcp KelvorCRtcp
#define KelvorServerReach KelvorCServerReach
#define KelvorSessionTimer KelvorCSessionTimer
#define KelvorSrtp KelvorCSrtp
#define KelvorSrtpSuite KelvorCSrtpSuite
// The enumeration of this name is in error.hpp. Constants such as KELVOR_STATUS_BUSY are different
// identifiers and pass through untouched, which is why ccall.hpp can compare a raw status with
// them while ccall.cpp compares an error's status with KelvorStatus::busy.
#define KelvorStatus KelvorCStatus
#define KelvorStirVerification KelvorCStirVerification
#define KelvorStunServerState KelvorCStunServerState
#define KelvorSubscriptionEnd KelvorCSubscriptionEnd
#define KelvorSubscriptionState KelvorCSubscriptionState
#define KelvorTlsFailure KelvorCTlsFailure
#define KelvorToggle KelvorCToggle
#define KelvorTokenError KelvorCTokenError
#define KelvorToneRegion KelvorCToneRegion
// Renaming affects the type name and leaves the numbers alone. A value still crosses between the C
// alias and the scoped enumeration by an explicit step, kelvor_raw_value on the way out and
// kelvor_enum_case on the way in.
#define KelvorTransport KelvorCTransport
#define KelvorTransportError KelvorCTransportError
#define KelvorTurnStream KelvorCTurnStream
#define KelvorVerificationFailure KelvorCVerificationFailure
#define KelvorVerificationOutcome KelvorCVerificationOutcome
#define KelvorVerificationStage KelvorCVerificationStage
// A further enumeration needs a line in this list and a matching #undef after the include. Without
// the first, its declaration clashes with an alias of the same name in kelvor.h. Without the
// second, the macro stays active in the headers read afterwards and turns the binding's own
// enumeration into the C alias's name, which brings the same clash back.
#define KelvorVerstat KelvorCVerstat
#include "kelvor.h"
#undef KelvorVerstat
#undef KelvorVerificationStage
#undef KelvorVerificationOutcome
#undef KelvorVerificationFailure
#undef KelvorTurnStream
#undef KelvorTransportError
#undef KelvorTransport
#undef KelvorToneRegion
#undef KelvorTokenError
#undef KelvorToggle
#undef KelvorTlsFailure
#undef KelvorSubscriptionState
#undef KelvorSubscriptionEnd
#undef KelvorStunServerState
#undef KelvorStirVerification
#undef KelvorStatus
#undef KelvorSrtpSuite
#undef KelvorSrtp
#undef KelvorSessionTimer
#undef KelvorServerReach
#undef KelvorRtcp
#undef KelvorRingSource
#undef KelvorRegistrationState
#undef KelvorRegistrationFailure
#undef KelvorRecoveryRung
#undef KelvorRecoveryOutcome
#undef KelvorRecoveryFailure
#undef KelvorRecovery
#undef KelvorRecordingLayout
#undef KelvorRecordingFormat
#undef KelvorPublishFailure
#undef KelvorPublicationState
#undef KelvorProgressTone
#undef KelvorProgressKind
#undef KelvorPresenceKind
#undef KelvorPlayback
#undef KelvorPathOutcome
#undef KelvorPathKind
#undef KelvorNetworkVerdict
#undef KelvorNetworkTrust
#undef KelvorNetworkProbe
#undef KelvorNatRelay
#undef KelvorNatMapping
#undef KelvorNatKind
#undef KelvorNat
#undef KelvorMediaKind
#undef KelvorMediaFault
#undef KelvorLogLevel
#undef KelvorLocateFailure
#undef KelvorLocalConferenceChange
#undef KelvorLink
#undef KelvorKeyExchange
#undef KelvorIsupNumber
#undef KelvorIdentityText
#undef KelvorIceTrickle
#undef KelvorIce
#undef KelvorHeldAudio
#undef KelvorEventKind
#undef KelvorEndpointStatus
#undef KelvorDtmfDetection
#undef KelvorDtmf
#undef KelvorDomainRules
#undef KelvorDomainIdentity
#undef KelvorDnsRecordType
#undef KelvorDnsAnswer
#undef KelvorDirection
#undef KelvorDigitSource
#undef KelvorDialogText
#undef KelvorDialogPhase
#undef KelvorDialogEnded
#undef KelvorDialogDirection
#undef KelvorDeparture
#undef KelvorConferenceUpdate
#undef KelvorConferenceText
#undef KelvorCodecOutcome
#undef KelvorCodec
#undef KelvorChallengeRefusal
#undef KelvorCandidateKind
#undef KelvorCallState
#undef KelvorCallEndReason
#undef KelvorBasic
#undef KelvorAudioRole
#undef KelvorAudioOrigin
#undef KelvorAudioDirection
#undef KelvorAudioChange
#undef KelvorAudioActivation
#undef KelvorAudio
#undef KelvorAttestation
#undef KelvorArrival
#undef KelvorAnswerMode
#undef KelvorAmdVerdict
#undef KelvorAmdReason
#undef KelvorActivity
