#pragma once
// A call's state in the user agent and the registration enumerations events carry.

#include <cstdint>
#include <ostream>
#include <string_view>

namespace kelvor::ua {

enum class CallState : std::uint8_t { Calling, Incoming, Ringing, EarlyMedia, Confirmed, Consulting, Terminating, Terminated };
// "calling", "incoming", "ringing", "early media", "confirmed", "consulting", "terminating", "terminated".
std::string_view text(CallState s) noexcept;

enum class RegistrationState : std::uint8_t {
    Idle, Registering, Registered, Refreshing, Unverified, Retrying, Unregistered, Failed, Restored, NotRegistering,
};
// "idle" ... "not registering".
std::string_view text(RegistrationState s) noexcept;

enum class RegistrationFailure : std::uint8_t { Rejected, BadCredentials, Unreachable, Redirected, UnreachableContact };
enum class ChallengeRefusal : std::uint8_t { NotTheAccountsServer, NotTheAccountsRealm };

std::ostream& operator<<(std::ostream& os, CallState s);
std::ostream& operator<<(std::ostream& os, RegistrationState s);

}  // namespace kelvor::ua
