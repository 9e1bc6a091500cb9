#pragma once
// Push announcements (RFC 8599): the application says a call is coming for an account;
// the user agent refreshes the binding, and pairs the announcement with the INVITE
// when it arrives, whichever of the two comes first.

#include <cstddef>
#include <optional>
#include <string>

#include "kelvor-base/time.hpp"
#include "kelvor-core/msg/uri.hpp"
#include "kelvor-ua/handles.hpp"

namespace kelvor::ua {

// What the user agent remembers of an incoming call while an announcement may still
// claim it.
struct Arrival {
    std::optional<std::string> call_id;  // none when not UTF-8
    std::optional<AccountId> account;
    std::optional<Uri> caller;           // the From URI, when it parses
    Instant at;
    bool announced = false;
};

namespace announce {

// How long an announcement waits for its INVITE, and an arrival for its announcement.
inline constexpr Duration kWait{20, 0};
// Arrivals remembered at once; a flood of INVITEs pushes the oldest out.
inline constexpr std::size_t kArrivalLimit = 128;

// Same user part (percent-unescaped, byte for byte) and same host (names without regard
// to case, addresses by value); scheme, port, password and parameters are not compared.
// URIs that are not SIP compare by URI equivalence.
bool same_caller(const Uri& a, const Uri& b);

}  // namespace announce
}  // namespace kelvor::ua
