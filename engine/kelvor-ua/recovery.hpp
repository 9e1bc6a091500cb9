#pragma once
// Network change recovery: what the host reports about the network, the kind of
// recovery each report calls for, and what a suspension left unproven.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-base/ip_addr.hpp"

namespace kelvor::ua {

namespace lifecycle {

// What the host reports about one network.
struct Network {
    std::string interface;
    std::uint8_t link = 0;  // 0 down, 1 wired, 2 Wi-Fi, 3 cellular, 4 tunnel
    std::optional<IpAddr> address;
    bool resolves = true;

    Network& with_interface(std::string_view name) {
        interface.assign(name);
        return *this;
    }
};

// The cause a report maps to; it picks the ladder and the next state.
enum class RecoveryKind : std::uint8_t { Nothing, Reregister, Reprove, Rebuild, Resolve, Detach };

// What a suspension left unproven.
struct SuspendCounts {
    std::size_t bindings = 0;       // bindings that read as live and no longer do
    std::size_t subscriptions = 0;  // subscriptions whose last notification stopped being evidence
    std::size_t calls = 0;          // calls that were up and are left alone
    friend bool operator==(const SuspendCounts&, const SuspendCounts&) = default;
};

// The kind of recovery a change from `before` to `after` calls for.
RecoveryKind kind_of_change(const Network& before, const Network& after);

}  // namespace lifecycle

}  // namespace kelvor::ua
