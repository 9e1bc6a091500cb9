/*
 * Supplies the fallback behaviour of the port's call operations, so an implementation without
 * calls need only override the pure virtual members. Operations that can report an error return
 * the same refusal, except the quality report; void ones do nothing, and queries answer nullopt or
 * false. No arguments are read and no state is kept, so call order has no effect here.
 */
#include "kelvor/engine/ua_port.hpp"

namespace kelvor {
namespace {
// Leaves cause at its default, as no real agent's refusal lies behind this one.
UaRefusal no_calls() { return UaRefusal{"this user agent carries no calls"}; }
}  // namespace

std::expected<CallHandle, UaRefusal> UserAgentPort::place(AccountId, const CallRequest&, Instant) {
    return std::unexpected(no_calls());
}
std::expected<CallHandle, UaRefusal> UserAgentPort::accept_transfer(CallHandle, const CallRequest&, Instant) {
    return std::unexpected(no_calls());
}
std::expected<void, UaRefusal> UserAgentPort::ring(CallHandle, const WipingText&, Instant) {
    return std::unexpected(no_calls());
}
std::expected<void, UaRefusal> UserAgentPort::answer(CallHandle, const std::optional<WipingText>&, Instant) {
    return std::unexpected(no_calls());
}
// With no return value, a caller gets no sign that nothing was rejected; an implementation that
// carries calls has to override this and the other void operations.
void UserAgentPort::reject(CallHandle, std::uint16_t, Instant) {}
void UserAgentPort::hangup_for(CallHandle, const EndReason&, Instant) {}
std::expected<void, UaRefusal> UserAgentPort::accept_reoffer(CallHandle, const WipingText&, Instant) {
    return std::unexpected(no_calls());
}
void UserAgentPort::reject_reoffer(CallHandle, std::uint16_t, Instant) {}
std::expected<void, UaRefusal> UserAgentPort::change_formats(CallHandle, const WipingText&, Instant) {
    return std::unexpected(no_calls());
}
// nullopt says the answer is not known, which callers can tell apart from a false meaning not
// secure.
std::optional<bool> UserAgentPort::placing_securely(AccountId, const CallRequest&) const { return std::nullopt; }
std::optional<bool> UserAgentPort::call_signalling_secure(CallHandle) const { return std::nullopt; }
bool UserAgentPort::reliably(CallHandle) const { return false; }
std::optional<AccountId> UserAgentPort::call_account(CallHandle) const { return std::nullopt; }
bool UserAgentPort::has_local_description(CallHandle) const { return false; }
std::optional<CallParties> UserAgentPort::call_parties(CallHandle) const { return std::nullopt; }
// Unknown rather than false, so this default does not itself vouch for loopback signalling.
std::optional<bool> UserAgentPort::signalling_on_loopback(CallHandle) const { return std::nullopt; }
std::expected<CallHandle, UaRefusal> UserAgentPort::place_recording(AccountId, const CallRequest&, const std::string&,
                                                                   const std::optional<std::string>&,
                                                                   const std::optional<std::string>&, Instant) {
    return std::unexpected(no_calls());
}
void UserAgentPort::hangup(CallHandle, Instant) {}
std::expected<void, UaRefusal> UserAgentPort::update_recording_metadata(CallHandle, const std::string&, Instant) {
    return std::unexpected(no_calls());
}
std::expected<void, UaRefusal> UserAgentPort::trickle_ice(CallHandle, const std::string&, Instant) {
    return std::unexpected(no_calls());
}

// Unlike its neighbours this succeeds, holding false for "nowhere to send it". Testing the
// expected alone reads as success; the contained bool says whether a report went.
std::expected<bool, UaRefusal> UserAgentPort::send_quality_report(CallHandle, const ua::quality_report::CallQuality&,
                                                                  Instant) {
    return false;
}

}  // namespace kelvor
