#pragma once
// binding/statics/: the typed static calls of each object, one C call each through the
// C-call layer: a stack's (this header), an account's, a call's and a media session's.
//
// Typed static calls on a whole stack, the network hand-off, the build's capabilities and
// codec catalogue; and the two values read back from a stack, its settings and counters.
// Each static is one C call through the C-call layer: the interface check, the call, the
// out-parameter on success and a thrown KelvorError otherwise. None of them retries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <string_view>
#include <vector>

#include "binding/c/c_interface.hpp"
#include "binding/c/enums.hpp"

// The built-in network layer's record; this build has no network layer.
struct kelvor_network_config_t;

namespace Kelvor {

using Handle = std::uint64_t;
using Bytes = std::span<const std::uint8_t>;

// ---- build, codecs
kelvor_capabilities_t capabilities();
std::size_t codecCount();
kelvor_codec_info_t codecAt(std::ptrdiff_t index);

// ---- stack lifecycle and settings
Handle stackCreate(const kelvor_stack_config_t& config);
void stackDestroy(Handle stack);
kelvor_stack_settings_t stackSettings(Handle stack);
// The stack's codecs (suites), preferred first, written into `out`; how many it wrote.
std::size_t stackCodecOrder(Handle stack, std::span<std::uint32_t> out);
std::size_t stackSrtpSuiteOrder(Handle stack, std::span<std::uint32_t> out);

// ---- poll, drains and the network hand-off
kelvor_poll_result_t stackPoll(Handle stack, std::uint64_t nowMs);
// `transmit` is the caller's: it sets size, buffers and capacities; the engine fills the rest.
void stackPollTransmit(Handle stack, kelvor_transmit_t& transmit);
void stackReceiveDatagram(Handle stack, std::uint32_t transport, Bytes data, std::string_view from,
                          std::string_view to, std::uint64_t nowMs);
// The same hand-over answering the engine's status instead of throwing (0: taken): the read
// loop's, where a refused datagram is routine (a flood's) and must cost no exception.
std::uint32_t stackOfferDatagram(Handle stack, std::uint32_t transport, Bytes data, std::string_view from,
                                 std::string_view to, std::uint64_t nowMs) noexcept;
void stackReceiveStream(Handle stack, std::uint32_t transport, Bytes data, std::uint64_t nowMs);
std::uint32_t stackTransportBind(Handle stack, std::uint32_t transport, std::uint32_t protocol, std::string_view local,
                                 std::string_view remote, std::uint64_t nowMs);
void stackTransportFailed(Handle stack, std::uint32_t transport, std::uint32_t error, std::uint64_t nowMs);
void stackTransportFailedWith(Handle stack, const kelvor_transport_failure_t& failure, std::uint64_t nowMs);
void stackStreamOpening(Handle stack, const kelvor_stream_opening_t& opening);
void stackStreamClosed(Handle stack, std::uint32_t transport, std::uint64_t nowMs);
// The address to advertise, written into `buffer`, for a socket bound to `bound` talking to `peer`.
std::size_t advertisedAddress(std::string_view bound, std::string_view peer, std::span<char> buffer);

// The STUN and TURN datagrams queued for the host, as stackPollTransmit.
void stackPollStun(Handle stack, kelvor_transmit_t& transmit);
// The RTCP goodbye of a call that ended: the call's handle, the packet in `packet`.
Handle stackPollFarewell(Handle stack, kelvor_media_packet_t& packet);
void stackReceiveStun(Handle stack, Bytes data, std::string_view from, std::string_view to, std::uint64_t nowMs);
// The STUN server and its fallbacks, "host:port" texts joined by ','.
void stackStunServers(Handle stack, std::string_view servers, std::uint64_t nowMs);
void stackNatMap(Handle stack, std::string_view local, std::uint64_t nowMs);
void stackNatUnmap(Handle stack, std::string_view local, std::uint64_t nowMs);
void stackTurnConnected(Handle stack, std::string_view local, std::uint64_t nowMs);
void stackTurnReceive(Handle stack, std::string_view local, Bytes data, std::uint64_t nowMs);
void stackTurnClosed(Handle stack, std::string_view local, std::uint64_t nowMs);
// The answer to a dialog's resolve request: "host:port" addresses joined by ',' (none: empty)
// over `protocol` (a KelvorTransport raw value).
void stackResolved(Handle stack, Handle dialog, std::string_view addresses, std::uint32_t protocol);
// The other answer: the next hop's name has no address, or its look-up failed.
void stackUnresolved(Handle stack, Handle dialog);

// ---- the stack's log, message hook, switches and readers
void stackLog(Handle stack, std::uint32_t level, KelvorLogCallback callback, void* userData);
void stackMessageHook(Handle stack, KelvorMessageHookCallback callback, void* userData);
// Only inside a running message hook, on its thread.
void hookedMessageReplace(Bytes bytes);
kelvor_counters_t stackCounters(Handle stack);
void stackStir(Handle stack, const kelvor_stir_config_t& config, std::uint64_t nowMs);
// `on`: 0 leaves the trace, 1 switches it on, 2 off.
void stackDiagnosticTrace(Handle stack, std::uint32_t on);
std::size_t stackDiagnosticsJson(Handle stack, std::span<char> buffer);
std::size_t stackStateText(Handle stack, std::span<char> buffer);
void stackRecordingStart(Handle stack, std::string_view note);
std::size_t stackRecordingStop(Handle stack, std::span<char> buffer);
std::uint32_t stackNetworkTest(Handle stack, const kelvor_network_test_config_t& config, std::uint64_t nowMs);
std::uint32_t stackRtpPortReserve(Handle stack);
void stackRtpPortRelease(Handle stack, std::uint32_t port);
void announcementForget(Handle stack, Handle announcement);

// ---- network state and the application's life
void stackColdStart(Handle stack, std::uint64_t nowMs);
// Links are KelvorLink raw values, the resolve flags 0 or 1; the engine's KelvorRecovery raw verdict.
std::uint32_t stackNetworkChanged(Handle stack, std::uint32_t fromLink, std::string_view fromAddress,
                                  std::string_view fromInterface, std::uint32_t fromResolves, std::uint32_t toLink,
                                  std::string_view toAddress, std::string_view toInterface, std::uint32_t toResolves,
                                  std::uint64_t nowMs);
kelvor_suspending_t stackSuspending(Handle stack, std::uint64_t nowMs);
void stackResumed(Handle stack, std::uint64_t nowMs);
void stackInterfaceLost(Handle stack, std::uint64_t nowMs);
void stackNameResolutionLost(Handle stack, std::uint64_t nowMs);

// ---- INVITE screening: the callback runs on the poll thread with the stack held, so it must
// not call the stack; a null callback removes the one installed.
void stackScreen(Handle stack, KelvorScreenCallback callback, void* userData);
void stackInviteLimit(Handle stack, std::uint64_t everyMs, std::uint32_t burst);

// ---- messages and ISUP bodies (no stack)
// Where the message's ISUP body lies in it: (offset, length), (0, 0) when it has none.
std::pair<std::size_t, std::size_t> messageIsup(Bytes message);
kelvor_isup_t isupRead(Bytes body);
// How many header fields called `name` the message carries, and the (offset, length) of one
// field's value; the element forms count and find the comma-separated elements of them all.
std::size_t messageHeaderCount(Bytes message, std::string_view name);
std::pair<std::size_t, std::size_t> messageHeader(Bytes message, std::string_view name, std::size_t index);
std::size_t messageHeaderElementCount(Bytes message, std::string_view name);
std::pair<std::size_t, std::size_t> messageHeaderElement(Bytes message, std::string_view name, std::size_t index);

// ---- certificates (no stack)
// Which identity of the DER certificate named `domain` under `rules` (KelvorDomainRules raw),
// as a KelvorDomainIdentity raw value; refused (certificateRefused) when none does.
std::uint32_t certificateCheckDomain(Bytes certificate, std::string_view domain, std::uint32_t rules,
                                     bool platformMatched);
// One of the body's numbers (a KelvorIsupNumber raw value) as text in `buffer`; the length
// the engine reported.
std::size_t isupNumber(Bytes body, std::uint32_t which, std::span<char> buffer);

// ---- the built-in network layer: not in this build, every one throws notSupported
void networkStart(Handle stack, const kelvor_network_config_t& config, std::uint64_t nowMs);
void networkRun(Handle stack, std::uint64_t nowMs, std::uint32_t waitMs);
void networkStop(Handle stack);
std::size_t networkLocate(const kelvor_network_config_t& config, std::string_view serverUri, std::uint32_t protocol,
                          std::span<char> buffer);
std::size_t networkMediaOpen(Handle stack, std::span<char> buffer);
void networkMediaAttach(Handle stack, std::string_view address, Handle call, Handle media);
void networkMediaCapture(Handle stack, Handle media, std::uint64_t nowMs, std::span<const std::int16_t> samples);
void networkMediaClose(Handle stack, std::string_view address);

}  // namespace Kelvor

// An RTP port range, both ends included.
struct KelvorPortRange {
    std::uint32_t lower;
    std::uint32_t upper;
    friend bool operator==(const KelvorPortRange&, const KelvorPortRange&) = default;
};

// What a stack runs with, defaults filled in.
struct KelvorSettings {
    std::optional<KelvorTransport> transport;
    bool retransmits = false;
    std::uint64_t timerT1Ms = 0;
    std::uint64_t timerT2Ms = 0;
    std::uint64_t timerT4Ms = 0;
    std::ptrdiff_t codecCount = 0;
    std::uint32_t frameMs = 0;
    bool offerDtmf = false;
    bool offerRtcpMux = false;
    bool silenceSuppression = false;
    std::uint64_t mediaStallMs = 0;
    bool g729AnnexB = false;
    bool referrals = false;
    std::uint64_t registrarKeepaliveMs = 0;
    std::uint32_t maxDialogs = 0;
    std::uint32_t maxServerTransactions = 0;
    std::uint32_t diagnosticDecisions = 0;
    std::uint32_t diagnosticRecords = 0;
    std::optional<KelvorPortRange> rtpPorts;
    std::uint32_t pathMtu = 0;
    std::uint32_t datagramWithoutStreamBytes = 0;
    std::vector<KelvorSrtpSuite> srtpSuites;
    bool pseudonymSalted = false;
    bool diagnosticTrace = false;
    bool systemEchoCancellation = false;

    friend bool operator==(const KelvorSettings&, const KelvorSettings&) = default;

    // From the engine's record and the suite order: toggles are true only for on (1); the
    // port range only when either end is set.
    static KelvorSettings from(const kelvor_stack_settings_t& record, std::span<const std::uint32_t> suiteOrder);
    // Both read from a stack with the statics.
    static KelvorSettings read(Kelvor::Handle stack);
};

// A stack's health counters since it was created; all monotonic but activeCalls, a gauge.
struct KelvorCounters {
    std::uint64_t registrationsAttempted = 0;
    std::uint64_t registrationsSucceeded = 0;
    std::uint64_t registrationsFailedRejected = 0;
    std::uint64_t registrationsFailedBadCredentials = 0;
    std::uint64_t registrationsFailedUnreachable = 0;
    std::uint64_t registrationsFailedRedirected = 0;
    std::uint64_t callsEndedLocalHangup = 0;
    std::uint64_t callsEndedRemoteHangup = 0;
    std::uint64_t callsEndedRefused = 0;
    std::uint64_t callsEndedCancelled = 0;
    std::uint64_t callsEndedUnreachable = 0;
    std::uint64_t callsEndedForkLost = 0;
    std::uint64_t callsEndedAbandoned = 0;
    std::uint64_t callsEndedExpired = 0;
    std::uint64_t mediaGaps = 0;
    std::uint64_t jitterBufferEvents = 0;
    std::uint64_t streamTransportWanted = 0;
    std::uint64_t activeCalls = 0;
    std::uint64_t eventsDropped = 0;
    std::uint64_t farewellsDropped = 0;
    std::uint64_t screenedRefusedByPolicy = 0;
    std::uint64_t screenedRefusedByRate = 0;
    std::uint64_t screenedRefusedByCrowding = 0;
    std::uint64_t screenedRefusedByReplaces = 0;
    std::uint64_t requestsRetransmitted = 0;
    std::uint64_t responsesRetransmitted = 0;
    std::uint64_t transactionsTimedOut = 0;
    std::uint64_t requestsRefusedAtLimit = 0;

    friend bool operator==(const KelvorCounters&, const KelvorCounters&) = default;

    // The 28 values of the engine's counters record, straight across. A template so that
    // it needs the record only where it is used.
    template <class Record>
    static KelvorCounters from(const Record& r) {
        return KelvorCounters{r.registrations_attempted,
                              r.registrations_succeeded,
                              r.registrations_failed_rejected,
                              r.registrations_failed_bad_credentials,
                              r.registrations_failed_unreachable,
                              r.registrations_failed_redirected,
                              r.calls_ended_local_hangup,
                              r.calls_ended_remote_hangup,
                              r.calls_ended_refused,
                              r.calls_ended_cancelled,
                              r.calls_ended_unreachable,
                              r.calls_ended_fork_lost,
                              r.calls_ended_abandoned,
                              r.calls_ended_expired,
                              r.media_gaps,
                              r.jitter_buffer_events,
                              r.stream_transport_wanted,
                              r.active_calls,
                              r.events_dropped,
                              r.farewells_dropped,
                              r.screened_refused_by_policy,
                              r.screened_refused_by_rate,
                              r.screened_refused_by_crowding,
                              r.screened_refused_by_replaces,
                              r.requests_retransmitted,
                              r.responses_retransmitted,
                              r.transactions_timed_out,
                              r.requests_refused_at_limit};
    }
};
