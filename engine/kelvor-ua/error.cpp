/*
 * Turns refusals and states into English text and holds the out-of-line special members of the
 * error type. A UaError's sentence is picked by the type its variant holds; where that alternative
 * wraps a lower-level error, a short prefix says what was attempted and the inner error's own
 * message follows. State names feed both the stream operators and the wrong-state sentence, so a
 * changed word shows up in each of them.
 */
#include "kelvor-ua/error.hpp"

#include <type_traits>

namespace kelvor::ua {

// The move members below are declared noexcept, so an alternative whose move could throw would end
// the program through std::terminate. This stops such a type at compile time. It also keeps the
// variant from losing its value in a failed copy assignment: when a copy may throw but a move
// cannot, std::variant copies into a temporary first and then moves it in.
static_assert(std::is_nothrow_move_constructible_v<UaError::Variant> && std::is_nothrow_move_assignable_v<UaError::Variant>);
UaError::UaError(const UaError&) = default;
UaError::UaError(UaError&&) noexcept = default;
UaError& UaError::operator=(const UaError&) = default;
UaError& UaError::operator=(UaError&&) noexcept = default;
UaError::~UaError() = default;

// The views point at string literals, so they stay valid for the whole run. The switch has no
// default, which lets a compiler warn about an enumerator without a case; the return after it
// serves values outside the enumeration, such as one made by a cast.
std::string_view text(CallState s) noexcept {
    switch (s) {
        case CallState::Calling: return "calling";
        case CallState::Incoming: return "incoming";
        case CallState::Ringing: return "ringing";
        case CallState::EarlyMedia: return "early media";
        case CallState::Confirmed: return "confirmed";
        case CallState::Consulting: return "consulting";
        case CallState::Terminating: return "terminating";
        case CallState::Terminated: return "terminated";
    }
    return "terminated";
}

// Built like the call-state version, but a value outside the enumeration reads as "idle", the
// starting state, instead of an ending one.
std::string_view text(RegistrationState s) noexcept {
    switch (s) {
        case RegistrationState::Idle: return "idle";
        case RegistrationState::Registering: return "registering";
        case RegistrationState::Registered: return "registered";
        case RegistrationState::Refreshing: return "refreshing";
        case RegistrationState::Unverified: return "unverified";
        case RegistrationState::Retrying: return "retrying";
        case RegistrationState::Unregistered: return "unregistered";
        case RegistrationState::Failed: return "failed";
        case RegistrationState::Restored: return "restored";
        case RegistrationState::NotRegistering: return "not registering";
    }
    return "idle";
}

std::ostream& operator<<(std::ostream& os, CallState s) { return os << text(s); }
std::ostream& operator<<(std::ostream& os, RegistrationState s) { return os << text(s); }

// Reads only the field that belongs to the kind: the offset for a control byte, the name for a
// field the stack writes. An offset of 5 gives "the value carries a control byte at offset 5" and
// the rest of that sentence. A kind outside the enumeration gives an empty string.
std::string HeaderRefused::message() const {
    switch (kind) {
        case Kind::NotAName: return "the name is not a token";
        case Kind::ControlByte:
            return "the value carries a control byte at offset " + std::to_string(offset) +
                   ", and a line break there would start a field nobody wrote";
        case Kind::WrittenByTheStack:
            return std::string(name) +
                   " is written by the stack itself, and a second line of it is a message the two ends read differently";
    }
    return {};
}

std::string UaError::message() const {
    // The lambda is compiled once per alternative, and "if constexpr" drops the branches for other
    // types, which is why a branch may use members such as "v.error" that most alternatives lack.
    // The final else tests no type and serves InvalidAccessToken. An alternative added to the
    // variant without its own branch would therefore still compile and be reported as a bad access
    // token, so add the branch together with the type.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, NoSuchAccount>) return "no such account";
            else if constexpr (std::is_same_v<T, NoSuchCall>) return "no such call";
            else if constexpr (std::is_same_v<T, NoSuchSubscription>) return "no such subscription";
            else if constexpr (std::is_same_v<T, WrongState>) return "the call is " + std::string(text(v.state));
            else if constexpr (std::is_same_v<T, NoRegistrar>) return "the account has no registrar and never registers";
            else if constexpr (std::is_same_v<T, Send>) return "cannot send it: " + v.error.message();
            else if constexpr (std::is_same_v<T, Respond>) return "cannot answer it: " + v.error.message();
            else if constexpr (std::is_same_v<T, Ack>) return "cannot acknowledge it: " + v.error.message();
            else if constexpr (std::is_same_v<T, NoSession>) return "nothing has been described yet";
            else if constexpr (std::is_same_v<T, ChangeInProgress>) return "a session change is already running";
            else if constexpr (std::is_same_v<T, CannotRenegotiate>)
                return "the call is not up and the far end cannot take an UPDATE";
            else if constexpr (std::is_same_v<T, Sdp>) return "cannot read the description: " + v.error.message();
            else if constexpr (std::is_same_v<T, Header>) return "cannot take the header field: " + v.refused.message();
            else if constexpr (std::is_same_v<T, InvalidDtmf>) return "cannot send that digit: " + v.error.message();
            else if constexpr (std::is_same_v<T, MessageTooLarge>)
                return "the body is " + std::to_string(v.size) + " bytes, over the " + std::to_string(v.limit) +
                       "-byte ceiling for a MESSAGE this end cannot prove will not cross a congestion-unsafe hop";
            else if constexpr (std::is_same_v<T, MessagePending>)
                return "an out-of-dialog MESSAGE to this target is already waiting for its final answer";
            else if constexpr (std::is_same_v<T, InvalidKeepalive>) {
                // Integer division drops the part below a millisecond: 999,900,000 ns is shown as
                // 999 ms.
                const std::uint64_t ms = whole_nanos(v.interval) / 1'000'000;
                return "a registrar keep-alive every " + std::to_string(ms) +
                       " ms is outside 1 000 to 120 000 ms";
            } else if constexpr (std::is_same_v<T, UnreachableAddress>)
                return v.advertised.to_string() + " is not an address " + v.peer.to_string() +
                       " can reach this end at: bind to the address of the interface that routes to it";
            else if constexpr (std::is_same_v<T, NotLocated>)
                return "the account's server has not been located yet: no DNS answer has named an address";
            else if constexpr (std::is_same_v<T, NotARedirection>) {
                // A status in the redirect range gets here for lack of a Contact, so the sentence
                // blames that: 302 reads "a 302 with no Contact to name is not a redirection",
                // while 404 is told the range instead.
                if (v.status >= 300 && v.status <= 399)
                    return "a " + std::to_string(v.status) + " with no Contact to name is not a redirection";
                return "a " + std::to_string(v.status) + " is not a redirection: those are 300 to 399";
            } else if constexpr (std::is_same_v<T, NoWallClock>)
                return "this account signs its calls, and the agent has not been told the time a PASSporT has to carry";
            else if constexpr (std::is_same_v<T, Signing>) return "the PASSporT for this call could not be signed";
            else if constexpr (std::is_same_v<T, NoTrustAnchors>)
                return "an account that refuses unverified callers needs at least one trust anchor";
            else if constexpr (std::is_same_v<T, NoSuchPublication>) return "no such publication";
            else if constexpr (std::is_same_v<T, Publish>) return "cannot publish it: " + v.error.message();
            else if constexpr (std::is_same_v<T, NotAFocus>)
                return "the far end of the call did not say it is a conference focus";
            else if constexpr (std::is_same_v<T, Recording>) return "cannot record the call: " + v.error.message();
            else
                return "not an access token: RFC 6750 section 2.1 allows A-Z a-z 0-9 - . _ ~ + / and '=' padding";
        },
        value);
}

// A refused header field reads differently by route: inside a UaError it starts with "cannot take
// the header field: ", while streamed on its own it is the bare reason.
std::ostream& operator<<(std::ostream& os, const UaError& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const HeaderRefused& e) { return os << e.message(); }

}  // namespace kelvor::ua
