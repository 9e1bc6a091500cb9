/*
 * Forwards each operation on a stack to one function of the C engine, turning spans and text views
 * into pointer and length pairs and out-parameters into return values. Most go through `call`,
 * which throws when the engine refuses; `stackOfferDatagram` instead hands back the raw status,
 * and the network functions refuse without reaching the engine. No state is kept here: the caller
 * holds the handle from `stackCreate`, passes it with each stack operation and gives it up with
 * `stackDestroy`. At the end, `KelvorSettings::read` combines two of these calls and
 * `KelvorSettings::from` turns the raw record into typed settings.
 */
#include "binding/statics/stack_statics.hpp"

#include <algorithm>

#include "binding/c/ccall.hpp"
#include "binding/c/constants.hpp"
#include "binding/c/text.hpp"

namespace Kelvor {
namespace {

// The shape stack handle and time, shared by the statics that pass nothing else.
void stackAtTime(std::uint32_t (*function)(std::uint64_t, std::uint64_t), Handle stack, std::uint64_t nowMs) {
    // The engine functions that share this signature differ only in name, so the compiler cannot
    // tell if the wrong one is passed. Check the function named at each use.
    call(function, stack, nowMs);
}

// The shape stack handle, transport number and time.
void transportAtTime(std::uint32_t (*function)(std::uint64_t, std::uint32_t, std::uint64_t), Handle stack,
                     std::uint32_t transport, std::uint64_t nowMs) {
    call(function, stack, transport, nowMs);
}

// The shape stack handle and a buffer of numbers: the count written.
std::size_t numberOrder(std::uint32_t (*function)(std::uint64_t, std::uint32_t*, std::size_t, std::size_t*),
                        Handle stack, std::span<std::uint32_t> out) {
    std::size_t count = 0;
    // The size is the room in numbers and not in bytes: a span of 4 passes 4. The count comes back
    // as the engine gave it, without being limited to the span, so a reader has to bound it before
    // slicing.
    call(function, stack, out.data(), out.size(), &count);
    return count;
}

// The shape stack handle, a local socket address and time.
void localAtTime(std::uint32_t (*function)(std::uint64_t, const char*, std::size_t, std::uint64_t), Handle stack,
                 std::string_view local, std::uint64_t nowMs) {
    // The address is passed as text with its length and is not parsed here, so a malformed one
    // shows up only as the engine's refusal.
    call(function, stack, lent(local), local.size(), nowMs);
}

// The shape stack handle and a text buffer: the length written.
std::size_t textInto(std::uint32_t (*function)(std::uint64_t, char*, std::size_t, std::size_t*), Handle stack,
                     std::span<char> buffer) {
    std::size_t length = 0;
    // The buffer belongs to the caller and its size is the limit given to the engine. The length
    // is returned only on success, because a refusal leaves by exception.
    call(function, stack, buffer.data(), buffer.size(), &length);
    return length;
}

// What the built-in network layer answers in this build, without reaching the engine,
// which has no such functions: the refusal the interface defines for them.
[[noreturn]] void noNetworkLayer() {
    // Runs first so that an interface mismatch is reported as such, before the missing feature is.
    // The same order holds for the calls that do reach the engine.
    requireInterface();
    throw KelvorError(KelvorStatus::notSupported,
                      "this library was built without the networking component; the network feature bit says "
                      "so before a stack is made");
}

}  // namespace

// Takes no stack handle, so it can be asked before any stack exists, for instance to decide how to
// configure one.
kelvor_capabilities_t capabilities() {
    auto record = sized<kelvor_capabilities_t>();
    call(kelvor_capabilities, &record);
    return record;
}

std::size_t codecCount() {
    std::size_t count = 0;
    call(kelvor_codec_count, &count);
    return count;
}

// The index is signed but the engine takes an unsigned one, so a negative index turns into a huge
// number that the engine has to refuse.
kelvor_codec_info_t codecAt(std::ptrdiff_t index) {
    auto record = sized<kelvor_codec_info_t>();
    call(kelvor_codec_at, static_cast<std::size_t>(index), &record);
    return record;
}

Handle stackCreate(const kelvor_stack_config_t& config) {
    // Begins as the "no handle" value, so the variable never holds a random number that could pass
    // for a stack.
    Handle stack = handleNone;
    call(kelvor_stack_create, &config, &stack);
    return stack;
}

void stackDestroy(Handle stack) { call(kelvor_stack_destroy, stack); }

kelvor_stack_settings_t stackSettings(Handle stack) {
    auto record = sized<kelvor_stack_settings_t>();
    call(kelvor_stack_settings, stack, &record);
    return record;
}

// Writes into the caller's span and returns a count. `KelvorSettings::read` shows the pattern for
// the suite order: size the buffer from the settings record, then keep only the part that was
// filled.
std::size_t stackCodecOrder(Handle stack, std::span<std::uint32_t> out) {
    return numberOrder(kelvor_stack_codec_order, stack, out);
}

std::size_t stackSrtpSuiteOrder(Handle stack, std::span<std::uint32_t> out) {
    return numberOrder(kelvor_stack_srtp_suite_order, stack, out);
}

kelvor_poll_result_t stackPoll(Handle stack, std::uint64_t nowMs) {
    auto record = sized<kelvor_poll_result_t>();
    call(kelvor_stack_poll, stack, nowMs, &record);
    return record;
}

// The record is the caller's and is not reset here, so whatever it sets up beforehand is what the
// engine sees.
void stackPollTransmit(Handle stack, kelvor_transmit_t& transmit) { call(kelvor_stack_poll_transmit, stack, &transmit); }

// The throwing way in for a datagram. `stackOfferDatagram` passes the same arguments to the same
// engine function for callers that want a status instead.
void stackReceiveDatagram(Handle stack, std::uint32_t transport, Bytes data, std::string_view from,
                          std::string_view to, std::uint64_t nowMs) {
    call(kelvor_stack_receive_datagram, stack, transport, lent(data), data.size(), lent(from), from.size(), lent(to),
         to.size(), nowMs);
}

// For receive loops where a refused datagram should not cost an exception. The engine's status is
// returned as a number, so the caller must look at it; nothing else reports a failure.
std::uint32_t stackOfferDatagram(Handle stack, std::uint32_t transport, Bytes data, std::string_view from,
                                 std::string_view to, std::uint64_t nowMs) noexcept {
    try {
        // The check can throw, and an exception leaving a `noexcept` function ends the program, so
        // it is caught here. Whatever was thrown is reported as the one unsupported-version
        // status.
        requireInterface();
    } catch (...) {
        return KELVOR_STATUS_UNSUPPORTED_VERSION;
    }
    // Called directly and not through `call`, which would turn a refusal into a throw.
    return kelvor_stack_receive_datagram(stack, transport, lent(data), data.size(), lent(from), from.size(), lent(to),
                                         to.size(), nowMs);
}

// Unlike the datagram form it takes no addresses, so the transport number alone tells the engine
// which stream the bytes belong to. Bytes of one stream should therefore be passed in the order
// they arrived.
void stackReceiveStream(Handle stack, std::uint32_t transport, Bytes data, std::uint64_t nowMs) {
    call(kelvor_stack_receive_stream, stack, transport, lent(data), data.size(), nowMs);
}

// `bound` is an answer apart from the status: it is returned only when the engine accepted the
// call, since a refusal throws.
std::uint32_t stackTransportBind(Handle stack, std::uint32_t transport, std::uint32_t protocol, std::string_view local,
                                 std::string_view remote, std::uint64_t nowMs) {
    std::uint32_t bound = 0;
    call(kelvor_stack_transport_bind, stack, transport, protocol, lent(local), local.size(), lent(remote),
         remote.size(), nowMs, &bound);
    return bound;
}

void stackTransportFailed(Handle stack, std::uint32_t transport, std::uint32_t error, std::uint64_t nowMs) {
    call(kelvor_stack_transport_failed, stack, transport, error, nowMs);
}

void stackTransportFailedWith(Handle stack, const kelvor_transport_failure_t& failure, std::uint64_t nowMs) {
    // The engine is given a pointer to this local copy, which lives until the call returns. The
    // copy is shallow: any pointer inside the record still refers to the caller's memory, which
    // must stay valid during the call.
    const kelvor_transport_failure_t copy = failure;
    call(kelvor_stack_transport_failed_with, stack, &copy, nowMs);
}

void stackStreamOpening(Handle stack, const kelvor_stream_opening_t& opening) {
    const kelvor_stream_opening_t copy = opening;
    call(kelvor_stack_stream_opening, stack, &copy);
}

// Carries no error number, unlike `stackTransportFailed`, so use that one when there is a reason
// to pass on.
void stackStreamClosed(Handle stack, std::uint32_t transport, std::uint64_t nowMs) {
    transportAtTime(kelvor_stack_stream_closed, stack, transport, nowMs);
}

// Works from the two address texts alone, with no stack, and writes its answer into the caller's
// buffer. Only the returned length tells how much of that buffer is meaningful.
std::size_t advertisedAddress(std::string_view bound, std::string_view peer, std::span<char> buffer) {
    std::size_t length = 0;
    call(kelvor_advertised_address, lent(bound), bound.size(), lent(peer), peer.size(), buffer.data(), buffer.size(),
         &length);
    return length;
}

void stackPollStun(Handle stack, kelvor_transmit_t& transmit) { call(kelvor_stack_poll_stun, stack, &transmit); }

// The returned handle says what the packet belongs to. It starts as `handleNone`, so it has a
// defined value even if the engine writes nothing to it.
Handle stackPollFarewell(Handle stack, kelvor_media_packet_t& packet) {
    Handle of = handleNone;
    call(kelvor_stack_poll_farewell, stack, &of, &packet);
    return of;
}

void stackReceiveStun(Handle stack, Bytes data, std::string_view from, std::string_view to, std::uint64_t nowMs) {
    call(kelvor_stack_receive_stun, stack, lent(data), data.size(), lent(from), from.size(), lent(to), to.size(),
         nowMs);
}

// The whole server list is one text, passed on without being split or checked here.
void stackStunServers(Handle stack, std::string_view servers, std::uint64_t nowMs) {
    call(kelvor_stack_stun_servers, stack, lent(servers), servers.size(), nowMs);
}

void stackNatMap(Handle stack, std::string_view local, std::uint64_t nowMs) {
    localAtTime(kelvor_stack_nat_map, stack, local, nowMs);
}

void stackNatUnmap(Handle stack, std::string_view local, std::uint64_t nowMs) {
    localAtTime(kelvor_stack_nat_unmap, stack, local, nowMs);
}

// The TURN calls take no connection number: the local address text is what identifies the
// connection, so connecting, receiving and closing should all use the same spelling of it.
void stackTurnConnected(Handle stack, std::string_view local, std::uint64_t nowMs) {
    localAtTime(kelvor_stack_turn_connected, stack, local, nowMs);
}

void stackTurnReceive(Handle stack, std::string_view local, Bytes data, std::uint64_t nowMs) {
    call(kelvor_stack_turn_receive, stack, lent(local), local.size(), lent(data), data.size(), nowMs);
}

void stackTurnClosed(Handle stack, std::string_view local, std::uint64_t nowMs) {
    localAtTime(kelvor_stack_turn_closed, stack, local, nowMs);
}

// The answer to a name lookup for one dialog, with all addresses in a single text. When a lookup
// yields nothing, `stackUnresolved` takes its place and needs only the dialog.
void stackResolved(Handle stack, Handle dialog, std::string_view addresses, std::uint32_t protocol) {
    call(kelvor_stack_resolved, stack, dialog, lent(addresses), addresses.size(), protocol);
}

void stackUnresolved(Handle stack, Handle dialog) { call(kelvor_stack_unresolved, stack, dialog); }

// The callback and `userData` are passed as bare pointers and nothing here keeps them alive. The
// caller must ensure that both remain usable for as long as the engine may call them.
void stackLog(Handle stack, std::uint32_t level, KelvorLogCallback callback, void* userData) {
    call(kelvor_stack_log, stack, level, callback, userData);
}

void stackMessageHook(Handle stack, KelvorMessageHookCallback callback, void* userData) {
    call(kelvor_stack_message_hook, stack, callback, userData);
}

// Takes no handle, so which message is meant depends on the engine's own state at the moment of
// the call. That makes it usable only at a point where the engine has such a message in hand.
void hookedMessageReplace(Bytes bytes) { call(kelvor_hooked_message_replace, lent(bytes), bytes.size()); }

kelvor_counters_t stackCounters(Handle stack) {
    auto record = sized<kelvor_counters_t>();
    call(kelvor_stack_counters, stack, &record);
    return record;
}

void stackStir(Handle stack, const kelvor_stir_config_t& config, std::uint64_t nowMs) {
    // Hands the engine a local copy, as in `stackTransportFailedWith`, so the caller's record is
    // not itself exposed to the C function.
    const kelvor_stir_config_t copy = config;
    call(kelvor_stack_stir, stack, &copy, nowMs);
}

void stackDiagnosticTrace(Handle stack, std::uint32_t on) { call(kelvor_stack_diagnostic_trace, stack, on); }

std::size_t stackDiagnosticsJson(Handle stack, std::span<char> buffer) {
    return textInto(kelvor_stack_diagnostics_json, stack, buffer);
}

std::size_t stackStateText(Handle stack, std::span<char> buffer) {
    return textInto(kelvor_stack_state_text, stack, buffer);
}

void stackRecordingStart(Handle stack, std::string_view note) {
    call(kelvor_stack_recording_start, stack, lent(note), note.size());
}

// Stopping also delivers text into the buffer, so the buffer has to be ready before the recording
// is stopped.
std::size_t stackRecordingStop(Handle stack, std::span<char> buffer) {
    return textInto(kelvor_stack_recording_stop, stack, buffer);
}

// Returns a number for the test and not its outcome, so the caller should keep it to match later
// reports.
std::uint32_t stackNetworkTest(Handle stack, const kelvor_network_test_config_t& config, std::uint64_t nowMs) {
    const kelvor_network_test_config_t copy = config;
    std::uint32_t test = 0;
    call(kelvor_stack_network_test, stack, &copy, nowMs, &test);
    return test;
}

// Nothing here gives the port back by itself: the caller owes a matching `stackRtpPortRelease`
// with the number returned, also on its own error paths.
std::uint32_t stackRtpPortReserve(Handle stack) {
    std::uint32_t port = 0;
    call(kelvor_stack_rtp_port_reserve, stack, &port);
    return port;
}

void stackRtpPortRelease(Handle stack, std::uint32_t port) { call(kelvor_stack_rtp_port_release, stack, port); }

void announcementForget(Handle stack, Handle announcement) { call(kelvor_announcement_forget, stack, announcement); }

void stackColdStart(Handle stack, std::uint64_t nowMs) { stackAtTime(kelvor_stack_cold_start, stack, nowMs); }

// The arguments form two groups of the same four kinds: link, address, interface and whether names
// resolve, first for the old network and then for the new. Swapping the groups compiles and would
// report the change backwards.
std::uint32_t stackNetworkChanged(Handle stack, std::uint32_t fromLink, std::string_view fromAddress,
                                  std::string_view fromInterface, std::uint32_t fromResolves, std::uint32_t toLink,
                                  std::string_view toAddress, std::string_view toInterface, std::uint32_t toResolves,
                                  std::uint64_t nowMs) {
    std::uint32_t recovery = 0;
    call(kelvor_stack_network_changed, stack, fromLink, lent(fromAddress), fromAddress.size(), lent(fromInterface),
         fromInterface.size(), fromResolves, toLink, lent(toAddress), toAddress.size(), lent(toInterface),
         toInterface.size(), toResolves, nowMs, &recovery);
    return recovery;
}

// Returns a record for the caller to act on before the process sleeps, whereas `stackResumed` only
// reports the time of waking.
kelvor_suspending_t stackSuspending(Handle stack, std::uint64_t nowMs) {
    auto record = sized<kelvor_suspending_t>();
    call(kelvor_stack_suspending, stack, nowMs, &record);
    return record;
}

void stackResumed(Handle stack, std::uint64_t nowMs) { stackAtTime(kelvor_stack_resumed, stack, nowMs); }

void stackInterfaceLost(Handle stack, std::uint64_t nowMs) { stackAtTime(kelvor_stack_interface_lost, stack, nowMs); }

void stackNameResolutionLost(Handle stack, std::uint64_t nowMs) {
    stackAtTime(kelvor_stack_name_resolution_lost, stack, nowMs);
}

void stackScreen(Handle stack, KelvorScreenCallback callback, void* userData) {
    call(kelvor_stack_screen, stack, callback, userData);
}

// Both limits are forwarded as given, so what a zero means is decided by the engine and not here.
void stackInviteLimit(Handle stack, std::uint64_t everyMs, std::uint32_t burst) {
    call(kelvor_stack_invite_limit, stack, everyMs, burst);
}

// Returns a position inside `message` and not a copy: offset 120 with length 30 means bytes 120 to
// 149. The pair is only useful while the caller still has those same bytes.
std::pair<std::size_t, std::size_t> messageIsup(Bytes message) {
    std::size_t offset = 0;
    std::size_t length = 0;
    call(kelvor_message_isup, lent(message), message.size(), &offset, &length);
    return {offset, length};
}

kelvor_isup_t isupRead(Bytes body) {
    auto record = sized<kelvor_isup_t>();
    call(kelvor_isup_read, lent(body), body.size(), &record);
    return record;
}

std::size_t messageHeaderCount(Bytes message, std::string_view name) {
    std::size_t count = 0;
    call(kelvor_message_header_count, lent(message), message.size(), lent(name), name.size(), &count);
    return count;
}

// The index is already unsigned here and needs no cast. The position returned is relative to the
// start of the whole message, not to the header's name.
std::pair<std::size_t, std::size_t> messageHeader(Bytes message, std::string_view name, std::size_t index) {
    std::size_t offset = 0;
    std::size_t length = 0;
    call(kelvor_message_header, lent(message), message.size(), lent(name), name.size(), index, &offset, &length);
    return {offset, length};
}

std::size_t messageHeaderElementCount(Bytes message, std::string_view name) {
    std::size_t count = 0;
    call(kelvor_message_header_element_count, lent(message), message.size(), lent(name), name.size(), &count);
    return count;
}

// Has the same shape as `messageHeader` but another way of counting, so take its index range from
// `messageHeaderElementCount` and not from `messageHeaderCount`.
std::pair<std::size_t, std::size_t> messageHeaderElement(Bytes message, std::string_view name, std::size_t index) {
    std::size_t offset = 0;
    std::size_t length = 0;
    call(kelvor_message_header_element, lent(message), message.size(), lent(name), name.size(), index, &offset,
         &length);
    return {offset, length};
}

std::uint32_t certificateCheckDomain(Bytes certificate, std::string_view domain, std::uint32_t rules,
                                     bool platformMatched) {
    std::uint32_t identity = 0;
    // The C interface takes a 32-bit word and not a `bool`, so the flag is spelled out as 1 or 0.
    call(kelvor_certificate_check_domain, lent(certificate), certificate.size(), lent(domain), domain.size(), rules,
         platformMatched ? 1u : 0u, &identity);
    return identity;
}

std::size_t isupNumber(Bytes body, std::uint32_t which, std::span<char> buffer) {
    std::size_t length = 0;
    call(kelvor_isup_number, lent(body), body.size(), which, buffer.data(), buffer.size(), &length);
    return length;
}

// The network functions keep their full signatures so callers compile unchanged. The parameters
// are unnamed because none is read: whatever is passed, the result is the same exception.
void networkStart(Handle, const kelvor_network_config_t&, std::uint64_t) { noNetworkLayer(); }
void networkRun(Handle, std::uint64_t, std::uint32_t) { noNetworkLayer(); }
void networkStop(Handle) { noNetworkLayer(); }
// Needs no return statement although it declares a result, because `noNetworkLayer` is marked as
// never returning. The same holds for `networkMediaOpen`.
std::size_t networkLocate(const kelvor_network_config_t&, std::string_view, std::uint32_t, std::span<char>) {
    noNetworkLayer();
}
std::size_t networkMediaOpen(Handle, std::span<char>) { noNetworkLayer(); }
void networkMediaAttach(Handle, std::string_view, Handle, Handle) { noNetworkLayer(); }
void networkMediaCapture(Handle, Handle, std::uint64_t, std::span<const std::int16_t>) { noNetworkLayer(); }
void networkMediaClose(Handle, std::string_view) { noNetworkLayer(); }

}  // namespace Kelvor

// A pure conversion that makes no engine call, so it can be used on a record and suite list
// obtained in any way. `read` is the form that fetches both from a live stack.
KelvorSettings KelvorSettings::from(const kelvor_stack_settings_t& r, std::span<const std::uint32_t> suiteOrder) {
    // Only the exact "on" number counts as true. Any other value, including one this binding does
    // not know, reads as false.
    const auto on = [](std::uint32_t toggle) { return toggle == kelvor_raw_value(KelvorToggle::on); };
    KelvorSettings s;
    // The conversion gives no value for a number without a matching case. No fallback is supplied
    // here, unlike for the suites below.
    s.transport = kelvor_enum_case<KelvorTransport>(r.transport);
    // Tested against zero and not with `on`, so every nonzero value counts as true.
    s.retransmits = r.retransmits != 0;
    s.timerT1Ms = r.timer_t1_ms;
    s.timerT2Ms = r.timer_t2_ms;
    s.timerT4Ms = r.timer_t4_ms;
    s.codecCount = static_cast<std::ptrdiff_t>(r.codec_count);
    s.frameMs = r.frame_ms;
    s.offerDtmf = on(r.offer_dtmf);
    s.offerRtcpMux = on(r.offer_rtcp_mux);
    s.silenceSuppression = on(r.silence_suppression);
    s.mediaStallMs = r.media_stall_ms;
    s.g729AnnexB = on(r.g729_annex_b);
    s.referrals = on(r.referrals);
    s.registrarKeepaliveMs = r.registrar_keepalive_ms;
    s.maxDialogs = r.max_dialogs;
    s.maxServerTransactions = r.max_server_transactions;
    s.diagnosticDecisions = r.diagnostic_decisions;
    s.diagnosticRecords = r.diagnostic_records;
    // A range whose top lies below its bottom holds no port: the engine never reports
    // one, and it is read as no range rather than as a range that cannot exist.
    if ((r.rtp_port_min != 0 || r.rtp_port_max != 0) && r.rtp_port_min <= r.rtp_port_max) {
        // Both ends are kept, and equal ends are allowed. For example, 10000 and 10100 give a
        // range, 0 and 5000 also pass, but 0 and 0 or 20000 and 10000 leave `rtpPorts` as it was.
        s.rtpPorts = KelvorPortRange{r.rtp_port_min, r.rtp_port_max};
    }
    s.pathMtu = r.path_mtu;
    s.datagramWithoutStreamBytes = r.datagram_without_stream_bytes;
    // The final size is known, since each number in the list yields exactly one entry, so the
    // memory is obtained once.
    s.srtpSuites.reserve(suiteOrder.size());
    for (const auto number : suiteOrder) {
        // A suite a newer engine names and this binding does not is kept as unknown, so the
        // list still says how many suites the stack offers and in which places.
        s.srtpSuites.push_back(kelvor_enum_case<KelvorSrtpSuite>(number).value_or(KelvorSrtpSuite::unknown));
    }
    s.pseudonymSalted = on(r.pseudonym_salted);
    s.diagnosticTrace = on(r.diagnostic_trace);
    s.systemEchoCancellation = on(r.system_echo_cancellation);
    return s;
}

KelvorSettings KelvorSettings::read(Kelvor::Handle stack) {
    // Has to come first: its suite count decides how large the buffer for the second call is.
    const auto record = Kelvor::stackSettings(stack);
    // The record says how many suites there are; the buffer has room for them all.
    std::vector<std::uint32_t> suites(std::max<std::size_t>(record.srtp_suite_count, 1));
    // The buffer holds at least one number even when the record reports no suites, so the engine
    // is not handed an empty vector's pointer, which may be null.
    const auto count = Kelvor::stackSrtpSuiteOrder(stack, suites);
    // Keeps only what was filled and never reads past the buffer, even if the count differs from
    // the earlier record. With room for 4, a count of 2 keeps 2 and a count of 5 keeps 4; with a
    // count of 0 the spare entry is dropped, so no false suite appears.
    return from(record, std::span<const std::uint32_t>(suites).first(std::min(count, suites.size())));
}
