/*
 * Stamps out the integer handle types from a single macro, so each kind is a distinct struct and a
 * CallHandle cannot be passed or compared where an AccountId is wanted. A default-built handle
 * holds 0, and ordering goes by value, which lets handles be sorted or key ordered containers.
 */
#pragma once
// The user agent's own handles: small numbers minted from counters that only count up.

#include <compare>
#include <cstdint>
#include <ostream>

namespace kelvor::ua {

// The cast to 64 bits makes a narrow Int print as digits, so a CallHandle of 7 prints
// CallHandle(7).
#define KELVOR_UA_HANDLE(Name, Int)                                                      \
    struct Name {                                                                        \
        Int value = 0;                                                                   \
        friend constexpr bool operator==(const Name&, const Name&) = default;            \
        friend constexpr auto operator<=>(const Name&, const Name&) = default;           \
        friend std::ostream& operator<<(std::ostream& os, const Name& h) {               \
            return os << #Name "(" << static_cast<std::uint64_t>(h.value) << ")";        \
        }                                                                                \
    };

KELVOR_UA_HANDLE(AccountId, std::uint32_t)
KELVOR_UA_HANDLE(CallHandle, std::uint32_t)
KELVOR_UA_HANDLE(SubscriptionHandle, std::uint32_t)
KELVOR_UA_HANDLE(PublicationHandle, std::uint32_t)
KELVOR_UA_HANDLE(MessageHandle, std::uint32_t)
KELVOR_UA_HANDLE(ProbeHandle, std::uint32_t)
KELVOR_UA_HANDLE(AnnouncementId, std::uint32_t)

#undef KELVOR_UA_HANDLE

}  // namespace kelvor::ua
