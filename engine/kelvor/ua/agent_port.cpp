/*
 * Translates between the engine's types and the user agent's, in both directions. A request
 * narrows the engine's handle, builds the agent's own call or options where needed, calls the
 * agent and turns its error into a refusal. Events travel the other way: take_event polls one from
 * the agent, flattens the agent's variant into a single struct with a kind, and keeps the original
 * for last_taken. The port holds the agent by reference, so the agent must outlive it. Requests
 * that act on a call take the current time from the caller.
 */
#include "kelvor/ua/agent_port.hpp"

#include <limits>
#include <type_traits>

#include "kelvor-base/text.hpp"
#include "kelvor-core/diag/record.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor/engine/destination.hpp"
#include "kelvor/engine/log_port.hpp"

namespace kelvor {
namespace {

namespace ev = ua::event;
using Kd = UaEvent::Kind;

// The two ends name the same enumerations in the same order.
static_assert(static_cast<int>(RegistrationFailure::UnreachableContact) ==
              static_cast<int>(ua::RegistrationFailure::UnreachableContact));
// The enumerations cross by static_cast on their numbers, in engine_event_of and the state queries
// below. An enumerator added ahead of this one on one side only would shift its number and stop
// the build here.
static_assert(static_cast<int>(CallEndReason::Expired) == static_cast<int>(ua::CallEndReason::Expired));
static_assert(static_cast<int>(RegistrationState::NotRegistering) ==
              static_cast<int>(ua::RegistrationState::NotRegistering));
static_assert(static_cast<int>(CallState::Terminated) == static_cast<int>(ua::CallState::Terminated));

// Towards the engine the value only widens, so this direction needs no check and cannot fail.
AccountId ours(ua::AccountId id) { return AccountId{id.value}; }
CallHandle ours(ua::CallHandle h) { return CallHandle{h.value}; }

// The engine's handles are wider than the agent's: one beyond the agent's range names
// nothing the agent holds.
std::optional<ua::CallHandle> theirs(CallHandle h) {
    // Without this check the cast would wrap: handle 4294967296 would become 0 and could name some
    // other call.
    if (h.value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return ua::CallHandle{static_cast<std::uint32_t>(h.value)};
}
// The same range check for accounts. Callers turn an empty result into no_such_account, or into an
// empty answer where they only ask a question.
std::optional<ua::AccountId> theirs(AccountId id) {
    if (id.value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return ua::AccountId{static_cast<std::uint32_t>(id.value)};
}

// Gives the message for display and also a shared copy of the error itself, so the cause stays
// readable after the agent's result has gone out of scope.
UaRefusal refusal(const ua::UaError& e) {
    return UaRefusal{e.message(), error::SignallingCause{std::make_shared<const ua::UaError>(e)}};
}
// Built from the agent's own error values, so a handle turned down by theirs is refused in the
// same form as one the agent does not know.
UaRefusal no_such_call() { return refusal(ua::UaError::NoSuchCall{}); }
UaRefusal no_such_account() { return refusal(ua::UaError::NoSuchAccount{}); }

// Carries a result without a value across: success stays empty, and an error goes through refusal.
std::expected<void, UaRefusal> done(const std::expected<void, ua::UaError>& r) {
    if (!r) return std::unexpected(refusal(r.error()));
    return {};
}

// A message without a session body gives nothing rather than empty text, so the engine can tell an
// INVITE that made no offer by the missing body.
std::optional<WipingText> sdp_of(const OwnedMessage& m) {
    const std::string_view body = session_body(m);
    if (body.empty()) return std::nullopt;
    return WipingText(body);
}

// Holds at the largest 32-bit value instead of wrapping: 4294967296 seconds come out as
// 4294967295, where a bare cast would give 0 and look like an expiry already due.
std::uint32_t whole_seconds(Duration d) {
    return d.seconds > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                  : static_cast<std::uint32_t>(d.seconds);
}

// Starts an event with only its kind set. The fields that a kind does not fill stay at their
// defaults, so a reader must go by the kind before reading them.
UaEvent of(Kd kind) {
    UaEvent e;
    e.kind = kind;
    return e;
}
UaEvent of_call(Kd kind, ua::CallHandle call) {
    UaEvent e = of(kind);
    e.call = ours(call);
    return e;
}
UaEvent of_account(Kd kind, ua::AccountId account) {
    UaEvent e = of(kind);
    e.account = ours(account);
    return e;
}

// Builds the agent's form of a call request, shared by place, place_recording and
// placing_securely. Only the target can make it fail.
std::expected<ua::OutgoingCall, UaRefusal> outgoing(const CallRequest& request) {
    auto call = ua::OutgoingCall::to(request.target);
    // This refusal carries the message alone, without a signalling cause, unlike those made by
    // refusal.
    if (!call) return std::unexpected(UaRefusal{call.error().message()});
    for (const auto& [name, value] : request.headers) call->headers.push_back(ua::Extra{name, value});
    // An empty offer leaves the agent's offer unset instead of passing an empty description. The
    // far end then makes the offer, and answer takes its late-offer path.
    if (!request.offer.empty()) call->offer = ua::description_bytes(std::string_view(request.offer));
    call->require_trickle = request.trickle;
    if (request.destination) {
        call->destination = ua::NextHop{TransportId{request.destination->transport}, request.destination->address};
    }
    call->keep_all_forks = request.keep_all_forks;
    // The move takes the call out of the local result; returning *call plainly would copy the
    // headers and the offer.
    return std::move(*call);
}

// The same header translation as in outgoing, for accept_transfer, which fills a TransferOptions
// and has no OutgoingCall to add to.
std::vector<ua::Extra> extras_of(const CallRequest& request) {
    std::vector<ua::Extra> out;
    out.reserve(request.headers.size());
    for (const auto& [name, value] : request.headers) out.push_back(ua::Extra{name, value});
    return out;
}

// "a.b.c.d:port" or "[v6]:port": the form the application names a destination in.
std::optional<SocketAddr> address_and_port(std::string_view text) {
    std::string_view host, port;
    if (text.starts_with('[')) {
        // The two characters are searched for together, so a bracketed address without a port is
        // turned down. In "[2001:db8::1]:5060" close is 12, the host is the 11 characters from
        // index 1, and the port starts at index 14.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An IPv6 address needs its brackets, or its last group would read as the port.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    auto ip = IpAddr::parse(host);
    // The bound of 65535 is what lets the cast to 16 bits below keep the whole number. Port 0 is
    // turned down as well, since nothing can be sent to it.
    auto number = read_decimal(port, 65535);
    if (!ip || !number || *number == 0) return std::nullopt;
    return SocketAddr{*ip, static_cast<std::uint16_t>(*number)};
}

}  // namespace

// Flattens one agent event by its type. Several kinds carry over little or nothing beyond the kind
// itself; the agent's own event, which take_event keeps, holds the rest. A new alternative in the
// agent's variant needs a branch here, or the assertion in the last one fails to compile.
UaEvent engine_event_of(const ua::UaEvent& event) {
    return std::visit(
        [](const auto& v) -> UaEvent {
            using T = std::decay_t<decltype(v)>;
            // The tests must stay if constexpr: the branches not chosen are discarded for each
            // type, so v.account need only exist on the events whose branch reads it.
            if constexpr (std::is_same_v<T, ev::Registering>) return of_account(Kd::Registering, v.account);
            else if constexpr (std::is_same_v<T, ev::Registered>) {
                UaEvent e = of_account(Kd::Registered, v.account);
                e.expires_s = whole_seconds(v.expires);
                e.refresh_in_s = whole_seconds(v.refresh_in);
                return e;
            } else if constexpr (std::is_same_v<T, ev::Refreshing>) return of_account(Kd::Refreshing, v.account);
            else if constexpr (std::is_same_v<T, ev::RegistrationFailed>) {
                UaEvent e = of_account(Kd::RegistrationFailed, v.account);
                // Converted by number, which the assertion on UnreachableContact near the top
                // guards.
                e.failure = static_cast<RegistrationFailure>(v.reason);
                if (v.status) e.status = v.status->code;
                if (v.retry_in) e.retry_in_s = whole_seconds(*v.retry_in);
                return e;
            } else if constexpr (std::is_same_v<T, ev::Unregistered>) return of_account(Kd::Unregistered, v.account);
            else if constexpr (std::is_same_v<T, ev::Unverified>) return of_account(Kd::Unverified, v.account);
            else if constexpr (std::is_same_v<T, ev::CallAnnounced>) {
                UaEvent e = of_call(Kd::CallAnnounced, v.call);
                // The account is the one in the announcement, which arrives ahead of the call it
                // speaks of.
                e.account = ours(v.announcement.account);
                return e;
            } else if constexpr (std::is_same_v<T, ev::AnnouncedCallMissing>) {
                return of_account(Kd::AnnouncedCallMissing, v.announcement.account);
            } else if constexpr (std::is_same_v<T, ev::IncomingCall>) {
                UaEvent e = of_call(Kd::IncomingCall, v.call);
                // The agent may not have matched the call to an account; the event then goes out
                // without one.
                if (v.account) e.account = ours(*v.account);
                e.body = sdp_of(v.request);
                return e;
            } else if constexpr (std::is_same_v<T, ev::CertificateWanted>) return of_call(Kd::CertificateWanted, v.call);
            else if constexpr (std::is_same_v<T, ev::ChallengeDeclined>) return of_account(Kd::ChallengeDeclined, v.account);
            else if constexpr (std::is_same_v<T, ev::TokenRequired>) return of_account(Kd::TokenRequired, v.account);
            else if constexpr (std::is_same_v<T, ev::CallerVerified>) {
                UaEvent e = of_call(Kd::CallerVerified, v.call);
                if (v.account) e.account = ours(*v.account);
                // A missing verification leaves all these fields at their defaults, which is
                // different from an outcome of Absent, reported as the text "Absent".
                if (const auto& cv = v.verification) {
                    using O = ua::VerificationOutcome;
                    switch (cv->outcome) {
                        case O::Valid: e.verification = "Valid"; break;
                        case O::Invalid: e.verification = "Invalid"; break;
                        case O::Absent: e.verification = "Absent"; break;
                    }
                    // The attestation level becomes its letter by position: number 0 gives 'A', 1
                    // gives 'B' and 2 gives 'C'. This depends on the order of the agent's
                    // enumeration.
                    if (cv->attestation) e.attestation = static_cast<char>('A' + static_cast<int>(*cv->attestation));
                    if (cv->failure) e.verification_failure = std::string(ua::words(*cv->failure));
                    // The status is passed on only when the call was in fact refused; a response
                    // without a refusal is left out.
                    if (cv->refused && cv->response) e.refused_status = cv->response->code;
                }
                return e;
            } else if constexpr (std::is_same_v<T, ev::CallProgress>) {
                UaEvent e = of_call(Kd::CallProgress, v.call);
                e.status = v.status.code;
                e.body = sdp_of(v.response);
                return e;
            } else if constexpr (std::is_same_v<T, ev::CallForked>) {
                UaEvent e = of_call(Kd::CallForked, v.call);
                e.sibling = ours(v.sibling);
                return e;
            } else if constexpr (std::is_same_v<T, ev::CallConfirmed>) {
                UaEvent e = of_call(Kd::CallConfirmed, v.call);
                // final_response records that a response came with the event, even one without a
                // description. Without it, such a response would look the same as a confirmation
                // with no response at all, as the body is missing in both.
                if (v.response) {
                    e.final_response = true;
                    e.body = sdp_of(*v.response);
                }
                return e;
            } else if constexpr (std::is_same_v<T, ev::SessionChanged>) {
                UaEvent e = of_call(Kd::SessionChanged, v.call);
                // Each side can be empty at two levels, so both are tested before the text is
                // read. A side that is not given leaves its field unset, and the engine must not
                // read that as an empty description.
                if (v.local && *v.local) e.local_body = WipingText(**v.local);
                if (v.remote && *v.remote) e.remote_body = WipingText(**v.remote);
                // Only a hold made at this end counts. When the far end alone holds the call,
                // held_here is false.
                e.held_here = v.hold == ua::Hold::Local || v.hold == ua::Hold::Both;
                return e;
            } else if constexpr (std::is_same_v<T, ev::Reoffer>) {
                UaEvent e = of_call(Kd::Reoffer, v.call);
                e.body = sdp_of(v.request);
                return e;
            } else if constexpr (std::is_same_v<T, ev::SessionChangeFailed>) {
                UaEvent e = of_call(Kd::SessionChangeFailed, v.call);
                // Only the fact of a retry is passed on, not the delay: the agent keeps the time
                // to itself.
                e.will_retry = v.retry_in.has_value();
                if (v.status) e.status = v.status->code;
                return e;
            } else if constexpr (std::is_same_v<T, ev::TransferRequested>) return of_call(Kd::TransferRequested, v.call);
            else if constexpr (std::is_same_v<T, ev::TransferProgress>) {
                UaEvent e = of_call(Kd::TransferProgress, v.call);
                e.status = v.status.code;
                return e;
            } else if constexpr (std::is_same_v<T, ev::TransferDone>) {
                UaEvent e = of_call(Kd::TransferDone, v.call);
                e.status = v.status.code;
                return e;
            } else if constexpr (std::is_same_v<T, ev::ReferralRequested>) {
                // The referral's handle travels in the call field, as it does for ReferralLapsed,
                // so the engine keeps it like a call handle.
                UaEvent e = of_call(Kd::ReferralRequested, v.referral);
                e.account = ours(v.account);
                return e;
            } else if constexpr (std::is_same_v<T, ev::ReferralLapsed>) {
                UaEvent e = of_call(Kd::ReferralLapsed, v.referral);
                e.status = v.status.code;
                return e;
            } else if constexpr (std::is_same_v<T, ev::Subscribing>) return of_account(Kd::Subscribing, v.account);
            else if constexpr (std::is_same_v<T, ev::Subscribed>) return of(Kd::Subscribed);
            else if constexpr (std::is_same_v<T, ev::SubscriptionForked>) return of(Kd::SubscriptionForked);
            else if constexpr (std::is_same_v<T, ev::Notified>) return of(Kd::Notified);
            else if constexpr (std::is_same_v<T, ev::SubscriptionEnded>) {
                UaEvent e = of(Kd::SubscriptionEnded);
                if (v.status) e.status = v.status->code;
                return e;
            } else if constexpr (std::is_same_v<T, ev::MessageReceived>) {
                UaEvent e = of(Kd::MessageReceived);
                if (v.account) e.account = ours(*v.account);
                if (v.call) e.call = ours(*v.call);
                return e;
            } else if constexpr (std::is_same_v<T, ev::MessageSent>) {
                UaEvent e = of(Kd::MessageSent);
                e.status = v.status.code;
                return e;
            } else if constexpr (std::is_same_v<T, ev::ServerProbed>) return of_account(Kd::ServerProbed, v.account);
            else if constexpr (std::is_same_v<T, ev::MessagesWaitingUnasked>) {
                return of_account(Kd::MessagesWaitingUnasked, v.account);
            } else if constexpr (std::is_same_v<T, ev::MessagesWaiting>) return of(Kd::MessagesWaiting);
            else if constexpr (std::is_same_v<T, ev::ConferenceChanged>) return of(Kd::ConferenceChanged);
            else if constexpr (std::is_same_v<T, ev::PresenceChanged>) return of(Kd::PresenceChanged);
            else if constexpr (std::is_same_v<T, ev::Publication>) return of_account(Kd::Publication, v.account);
            else if constexpr (std::is_same_v<T, ev::CallReplaced>) {
                UaEvent e = of_call(Kd::CallReplaced, v.call);
                // call is the call that takes over and sibling the one it replaced; swapping them
                // would point the engine at the wrong media.
                e.sibling = ours(v.replaced);
                return e;
            } else if constexpr (std::is_same_v<T, ev::CallEnded>) {
                UaEvent e = of_call(Kd::CallEnded, v.call);
                e.reason = static_cast<CallEndReason>(v.reason);
                if (v.status) e.status = v.status->code;
                return e;
            } else if constexpr (std::is_same_v<T, ev::DtmfSent>) {
                UaEvent e = of_call(Kd::DtmfSent, v.call);
                // Going through unsigned char keeps a digit from turning negative where plain char
                // is signed.
                e.key = static_cast<unsigned char>(v.digit);
                e.status = v.status.code;
                return e;
            } else if constexpr (std::is_same_v<T, ev::AnswerFailed>) return of_call(Kd::AnswerFailed, v.call);
            else if constexpr (std::is_same_v<T, ev::DtmfReceived>) {
                UaEvent e = of_call(Kd::DtmfReceived, v.call);
                e.key = static_cast<unsigned char>(v.digit);
                e.duration_ms = v.held_ms;
                return e;
            } else if constexpr (std::is_same_v<T, ev::TrickleIce>) {
                UaEvent e = of_call(Kd::TrickleIce, v.call);
                if (v.body) e.body = WipingText(*v.body);
                return e;
            } else if constexpr (std::is_same_v<T, ev::Lifecycle>) return of(Kd::Lifecycle);
            else if constexpr (std::is_same_v<T, ev::LookupWanted>) return of_account(Kd::LookupWanted, v.account);
            else if constexpr (std::is_same_v<T, ev::Located>) return of_account(Kd::Located, v.account);
            else if constexpr (std::is_same_v<T, ev::LocateFailed>) return of_account(Kd::LocateFailed, v.account);
            else if constexpr (std::is_same_v<T, ev::CallAddressWanted>) return of_call(Kd::CallAddressWanted, v.call);
            else if constexpr (std::is_same_v<T, ev::RecoveryGaveUp>) return of(Kd::RecoveryGaveUp);
            else if constexpr (std::is_same_v<T, ev::TransportWanted>) return of(Kd::TransportWanted);
            else if constexpr (std::is_same_v<T, ev::ResolveNeeded>) return of(Kd::ResolveNeeded);
            else if constexpr (std::is_same_v<T, ev::FlowFailed>) return of(Kd::FlowFailed);
            else if constexpr (std::is_same_v<T, ev::Overloaded>) return of(Kd::Overloaded);
            else {
                // Reached by whatever type has no branch above, so it names the one alternative
                // that may arrive here.
                static_assert(std::is_same_v<T, ev::Unclaimed>);
                return of(Kd::Unclaimed);
            }
        },
        event.value);
}

// Wraps the agent's event in a type private to this source file. The destructor is defaulted below
// it, where Last is complete, because deleting through the smart pointer needs the full type.
struct AgentPort::Last {
    ua::UaEvent event;
};

AgentPort::AgentPort(ua::UserAgent& agent) : agent_(agent) {}
AgentPort::~AgentPort() = default;

// Null until an event has been taken. The pointer refers to storage that the next event taken
// overwrites, so read it before calling take_event again. A poll that finds nothing leaves it as
// it was.
const ua::UaEvent* AgentPort::last_taken() const { return last_ ? &last_->event : nullptr; }

std::optional<UaEvent> AgentPort::take_event() {
    auto e = agent_.poll_event();
    if (!e) return std::nullopt;
    // The translation must come before the move below, since it reads the event that the move
    // empties.
    UaEvent out = engine_event_of(*e);
    // Later events are moved into the storage of the first, so only the first one allocates the
    // holder.
    if (last_) last_->event = std::move(*e);
    else last_ = std::make_unique<Last>(Last{std::move(*e)});
    return out;
}

std::vector<AccountId> AgentPort::accounts() const {
    std::vector<AccountId> out;
    for (auto id : agent_.accounts()) out.push_back(ours(id));
    return out;
}

void AgentPort::calls(std::vector<CallHandle>& out) const {
    // The caller's vector is refilled, not added to. Clearing it keeps its capacity, so a caller
    // that passes the same vector each time seldom allocates.
    out.clear();
    agent_.each_call([&out](ua::CallHandle h) { out.push_back(ours(h)); });
}

std::optional<std::string> AgentPort::address_of_record(AccountId account) const {
    auto id = theirs(account);
    // An id out of range and an account the agent does not hold both end as a null pointer, so one
    // test covers the two.
    const ua::Account* a = id ? agent_.account(*id) : nullptr;
    if (a == nullptr) return std::nullopt;
    return std::string(a->aor.text());
}

std::optional<RegistrationState> AgentPort::registration_state(AccountId account) const {
    auto id = theirs(account);
    if (!id) return std::nullopt;
    auto s = agent_.registration_state(*id);
    if (!s) return std::nullopt;
    // Converted by number, as is the call state below; the assertions at the top tie the two
    // orders together.
    return static_cast<RegistrationState>(*s);
}

std::optional<CallState> AgentPort::call_state(CallHandle call) const {
    auto h = theirs(call);
    if (!h) return std::nullopt;
    auto s = agent_.call_state(*h);
    if (!s) return std::nullopt;
    return static_cast<CallState>(*s);
}

std::vector<DiagnosticRecord> AgentPort::diagnostics() const {
    const auto& records = agent_.diagnostic_records();
    std::vector<DiagnosticRecord> out;
    // One more than the calls, for the anonymous record that is added first.
    out.reserve(records.calls().size() + 1);
    const auto add = [&](const diag::record::Record& record) {
        DiagnosticRecord r;
        const auto call_id = record.call_id();
        // The key stays unset for a record without a call id. The same id is handed to
        // decision_line with each decision.
        if (call_id) r.key = std::vector<std::uint8_t>(call_id->begin(), call_id->end());
        r.decisions.reserve(record.decisions().size());
        for (const auto& d : record.decisions()) r.decisions.push_back(decision_line(d, call_id));
        r.dropped = record.dropped();
        out.push_back(std::move(r));
    };
    add(records.anonymous());
    for (const auto& record : records.calls()) add(record);
    return out;
}

std::expected<CallHandle, UaRefusal> AgentPort::place(AccountId account, const CallRequest& call, Instant now) {
    // The account is checked before the request, so a request wrong in both is refused for its
    // account.
    auto id = theirs(account);
    if (!id) return std::unexpected(no_such_account());
    auto out = outgoing(call);
    if (!out) return std::unexpected(out.error());
    auto placed = agent_.call(*id, *out, now);
    if (!placed) return std::unexpected(refusal(placed.error()));
    return ours(*placed);
}

std::expected<void, UaRefusal> AgentPort::ring(CallHandle call, const WipingText& sdp, Instant now) {
    auto h = theirs(call);
    if (!h) return std::unexpected(no_such_call());
    return done(agent_.ring(*h, std::string_view(sdp), now));
}

std::expected<void, UaRefusal> AgentPort::answer(CallHandle call, const std::optional<WipingText>& sdp,
                                                 Instant now) {
    auto h = theirs(call);
    if (!h) return std::unexpected(no_such_call());
    // A call this end placed without an offer got one in the far end's reliable
    // provisional or 2xx: the answer goes in the PRACK or the ACK.
    if (sdp && agent_.call_direction(*h) == false) return done(agent_.answer_late_offer(*h, std::string_view(*sdp), now));
    // Stays empty when the caller has no description, so the agent sees that none was given and
    // not an empty one.
    std::optional<std::string_view> body;
    if (sdp) body = *sdp;
    return done(agent_.answer(*h, body, now));
}

// The engine has nothing to do about a refusal here: the call is ending either way.
void AgentPort::reject(CallHandle call, std::uint16_t status, Instant now) {
    if (auto h = theirs(call)) (void)agent_.reject(*h, status, now);
}

void AgentPort::hangup_for(CallHandle call, const EndReason& reason, Instant now) {
    auto h = theirs(call);
    if (!h) return;
    std::vector<ua::Reason> reasons{ua::Reason{reason.protocol, reason.cause, reason.text}};
    // An empty text is taken out altogether, so the agent gets a reason with no text instead of
    // one with a blank text.
    if (reason.text.empty()) reasons.front().text.reset();
    (void)agent_.hangup_for(*h, reasons, now);
}

std::expected<void, UaRefusal> AgentPort::accept_reoffer(CallHandle call, const WipingText& sdp, Instant now) {
    auto h = theirs(call);
    if (!h) return std::unexpected(no_such_call());
    return done(agent_.accept_reoffer(*h, std::string_view(sdp), now));
}

void AgentPort::reject_reoffer(CallHandle call, std::uint16_t status, Instant now) {
    if (auto h = theirs(call)) (void)agent_.reject_reoffer(*h, status, now);
}

std::expected<void, UaRefusal> AgentPort::change_formats(CallHandle call, const WipingText& sdp, Instant now) {
    auto h = theirs(call);
    if (!h) return std::unexpected(no_such_call());
    return done(agent_.change_formats(*h, std::string_view(sdp), now));
}

std::optional<bool> AgentPort::placing_securely(AccountId account, const CallRequest& call) const {
    auto id = theirs(account);
    // Uses the same translation as place, so the answer is about the call that place would make
    // from these arguments. An empty result means an account out of range or a target that does
    // not parse, without saying which.
    auto out = outgoing(call);
    if (!id || !out) return std::nullopt;
    return agent_.placing_securely(*id, *out);
}

std::optional<bool> AgentPort::call_signalling_secure(CallHandle call) const {
    auto h = theirs(call);
    if (!h) return std::nullopt;
    return agent_.call_signalling_secure(*h);
}

bool AgentPort::reliably(CallHandle call) const {
    auto h = theirs(call);
    // A handle out of range reads as false, just like a call that is not reliable; this query has
    // no third answer.
    return h && agent_.reliably(*h);
}

std::optional<AccountId> AgentPort::call_account(CallHandle call) const {
    auto h = theirs(call);
    if (!h) return std::nullopt;
    auto a = agent_.call_account(*h);
    if (!a) return std::nullopt;
    return ours(*a);
}

bool AgentPort::has_local_description(CallHandle call) const {
    auto h = theirs(call);
    return h && agent_.has_described(*h);
}

std::optional<CallParties> AgentPort::call_parties(CallHandle call) const {
    auto h = theirs(call);
    if (!h) return std::nullopt;
    auto identity = agent_.call_identity(*h);
    if (!identity) return std::nullopt;
    CallParties p;
    p.from = identity->from_uri;
    // from_name is set only for a display name that has characters, so a reader can fall back on
    // the URI when it is missing.
    if (!identity->from_display.empty()) p.from_name = identity->from_display;
    p.to = identity->to_uri;
    // A call whose direction the agent cannot give is reported as incoming.
    p.incoming = agent_.call_direction(*h).value_or(true);
    return p;
}

std::optional<bool> AgentPort::signalling_on_loopback(CallHandle call) const {
    auto h = theirs(call);
    if (!h) return std::nullopt;
    auto far = agent_.call_far_address(*h);
    // No far address yet is an empty answer, not false: false means the address is known and lies
    // beyond loopback.
    if (!far) return std::nullopt;
    return destination::reach(far->ip) == destination::Reach::Loopback;
}

std::expected<CallHandle, UaRefusal> AgentPort::accept_transfer(CallHandle call, const CallRequest& request,
                                                                Instant now) {
    auto h = theirs(call);
    if (!h) return std::unexpected(no_such_call());
    // The REFER names the target; the request gives the rest of the new INVITE.
    ua::TransferOptions options;
    // This path does not go through outgoing, so request.target is never parsed and cannot cause a
    // refusal. The handle returned is that of the new call, not of the one that was asked to
    // transfer.
    options.headers = extras_of(request);
    if (request.destination) {
        options.destination = ua::NextHop{TransportId{request.destination->transport}, request.destination->address};
    }
    options.keep_all_forks = request.keep_all_forks;
    std::optional<std::string_view> offer;
    if (!request.offer.empty()) offer = std::string_view(request.offer);
    auto placed = agent_.accept_transfer(*h, offer, options, now);
    if (!placed) return std::unexpected(refusal(placed.error()));
    return ours(*placed);
}

std::expected<CallHandle, UaRefusal> AgentPort::place_recording(AccountId account, const CallRequest& call,
                                                                const std::string& metadata,
                                                                const std::optional<std::string>& destination,
                                                                const std::optional<std::string>& transport,
                                                                Instant now) {
    auto id = theirs(account);
    // The account itself is looked up, not just its id narrowed, because its transport may be
    // needed below.
    const ua::Account* a = id ? agent_.account(*id) : nullptr;
    if (a == nullptr) return std::unexpected(no_such_account());
    auto out = outgoing(call);
    if (!out) return std::unexpected(out.error());
    // The metadata is what sets this call apart from one made by place; both go to the agent
    // through the same call.
    out->recording = SharedBytes(metadata);
    if (destination) {
        auto address = address_and_port(*destination);
        if (!address) return std::unexpected(UaRefusal{*destination + " is not an address and a port"});
        // A transport named by number is the stack's own; by protocol, the account's
        // flow of it to that address; none, the account's own transport.
        std::optional<TransportId> on;
        if (!transport) on = a->transport;
        else if (auto number = read_u32(*transport)) on = TransportId{*number};
        else if (auto protocol = TransportProtocol::from_token(std::string_view(*transport)))
            on = agent_.flow_for(*id, *protocol, *address);
        if (!on) return std::unexpected(UaRefusal{"no transport " + *transport + " reaches " + *destination});
        out->destination = ua::NextHop{*on, *address};
    } else if (transport) {
        // A next hop needs both an address and a transport, so a transport alone is refused and
        // not silently dropped.
        return std::unexpected(UaRefusal{"a transport is read together with a destination"});
    }
    auto placed = agent_.call(*id, *out, now);
    if (!placed) return std::unexpected(refusal(placed.error()));
    return ours(*placed);
}

// The engine has nothing to do about a refusal: the call is ending or already gone.
void AgentPort::hangup(CallHandle call, Instant now) {
    if (auto h = theirs(call)) (void)agent_.hangup(*h, now);
}

std::expected<void, UaRefusal> AgentPort::update_recording_metadata(CallHandle call, const std::string& metadata,
                                                                    Instant now) {
    auto h = theirs(call);
    if (!h) return std::unexpected(no_such_call());
    // The call is the handle that place_recording returned; the new metadata is passed to the
    // agent as it stands, without a check here.
    return done(agent_.update_recording_metadata(*h, metadata, now));
}

std::expected<void, UaRefusal> AgentPort::trickle_ice(CallHandle call, const std::string& fragment, Instant now) {
    auto h = theirs(call);
    if (!h) return std::unexpected(no_such_call());
    // The outgoing side of the TrickleIce event: a fragment from the far end arrives as that
    // event's body, and this end's own leaves through here.
    return done(agent_.trickle_ice(*h, fragment, now));
}

std::expected<bool, UaRefusal> AgentPort::send_quality_report(CallHandle call,
                                                              const ua::quality_report::CallQuality& measured,
                                                              Instant now) {
    auto h = theirs(call);
    // A handle out of range gives false here and not a refusal, unlike the other requests that
    // return a result. A caller has to look at the value as well as at the error.
    if (!h) return false;
    auto sent = agent_.send_quality_report(*h, measured, now);
    if (!sent) return std::unexpected(refusal(sent.error()));
    return *sent;
}

}  // namespace kelvor
