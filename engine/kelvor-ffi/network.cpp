// Network change, suspension and resumption: the host's news about the network and the
// machine's sleep, handed to the user agent's recovery. Nothing here sends anything; what
// the recovery does comes out of later polls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-ua/agent.hpp"

namespace kelvor::ffi {
namespace {

// Callers fill or read this record by its layout, so a field that changes its size must fail the
// build here rather than shift what they see.
static_assert(sizeof(kelvor_suspending_t) == 32);

// The smallest record a caller may pass: `size` alone.
constexpr std::size_t suspending_smallest = sizeof(std::size_t);

// One network as the host described it, read before any stack is touched.
Checked<ua::lifecycle::Network> network_of(std::string_view side, std::uint32_t link, const char* address,
                                           std::size_t address_len, const char* interface, std::size_t interface_len,
                                           std::uint32_t resolves) {
    // The side prefixes each name, so a refusal tells the caller which argument was wrong: side
    // "from" gives from_link, from_address and from_interface.
    const std::string link_name = std::string(side) + "_link";
    const std::string address_name = std::string(side) + "_address";
    const std::string interface_name = std::string(side) + "_interface";
    // Takes KELVOR_LINK_TUNNEL as the highest link number. A link added after it is refused here
    // until this bound moves too. The check also comes before the narrowing to 8 bits below, which
    // would otherwise fold a number such as 256 into 0.
    if (link > KELVOR_LINK_TUNNEL) {
        return invalid(link_name + " is " + std::to_string(link) + ", which is not a KELVOR_LINK this library names");
    }
    auto address_text = read_text(address_name, address, address_len);
    if (!address_text) return std::unexpected(std::move(address_text.error()));
    auto interface_text = read_text(interface_name, interface, interface_len);
    if (!interface_text) return std::unexpected(std::move(interface_text.error()));

    ua::lifecycle::Network network;
    network.link = static_cast<std::uint8_t>(link);
    network.resolves = resolves != 0;
    // An address that was not given and an empty one mean the same: the network's address stays
    // unset. Only text that is present must parse, so a host that does not know its address is not
    // refused.
    if (*address_text && !(*address_text)->empty()) {
        auto ip = IpAddr::parse(**address_text);
        if (!ip) {
            return invalid(address_name + " is " + quoted(**address_text) +
                           ", which is not an IPv4 or IPv6 literal");
        }
        network.address = *ip;
    }
    // Unlike the address, an interface name that is given but empty is still passed on.
    if (*interface_text) network.with_interface(**interface_text);
    return network;
}

// Shifted by one so that the recovery kind of value 0 reaches the caller as 1. Reordering the enum
// would change the numbers callers see.
std::uint32_t recovery_number(ua::lifecycle::RecoveryKind kind) { return static_cast<std::uint32_t>(kind) + 1; }

// A report that needs nothing but the stack and the time.
template <class Report>
std::uint32_t report(std::uint64_t stack, std::uint64_t now_ms, Report&& r) {
    // The outer boundary turns the result into the status number; the callable runs inside
    // with_stack, with the agent and the converted time, and has no way to refuse.
    return boundary([&] {
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
            r(*state.agent, now);
            return {};
        });
    });
}

}  // namespace
}  // namespace kelvor::ffi

using namespace kelvor::ffi;
using kelvor::Instant;
namespace ua = kelvor::ua;

extern "C" {

uint32_t kelvor_stack_network_changed(uint64_t stack, uint32_t from_link, const char* from_address,
                                      size_t from_address_len, const char* from_interface, size_t from_interface_len,
                                      uint32_t from_resolves, uint32_t to_link, const char* to_address,
                                      size_t to_address_len, const char* to_interface, size_t to_interface_len,
                                      uint32_t to_resolves, uint64_t now_ms, uint32_t* recovery) {
    // Both networks are read in full before the stack is entered, so a bad argument leaves the
    // recovery untouched. The old network is read first, and its error is the one reported when
    // both are wrong.
    return boundary([&]() -> Checked<> {
        auto before = network_of("from", from_link, from_address, from_address_len, from_interface,
                                 from_interface_len, from_resolves);
        if (!before) return std::unexpected(std::move(before.error()));
        auto after = network_of("to", to_link, to_address, to_address_len, to_interface, to_interface_len,
                                to_resolves);
        if (!after) return std::unexpected(std::move(after.error()));
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
            const auto kind = state.agent->network_changed(*before, *after, now);
            // The recovery kind is optional to the caller, and its place is written only when the
            // change was handed over; after a refusal it keeps what it held.
            if (recovery != nullptr) *recovery = recovery_number(kind);
            return {};
        });
    });
}

// Names no network, so there is nothing to validate; the agent is told only the time of the loss.
uint32_t kelvor_stack_interface_lost(uint64_t stack, uint64_t now_ms) {
    return report(stack, now_ms, [](ua::UserAgent& agent, Instant now) { agent.interface_lost(now); });
}

// For a host that learns of failed name resolution by itself; a change of network carries the same
// news in from_resolves and to_resolves.
uint32_t kelvor_stack_name_resolution_lost(uint64_t stack, uint64_t now_ms) {
    return report(stack, now_ms, [](ua::UserAgent& agent, Instant now) { agent.name_resolution_lost(now); });
}

// Pairs with kelvor_stack_suspending, though nothing here checks that a suspension was reported
// first.
uint32_t kelvor_stack_resumed(uint64_t stack, uint64_t now_ms) {
    return report(stack, now_ms, [](ua::UserAgent& agent, Instant now) { agent.resumed(now); });
}

uint32_t kelvor_stack_suspending(uint64_t stack, uint64_t now_ms, kelvor_suspending_t* counts) {
    return boundary([&]() -> Checked<> {
        // A record this build cannot fill means nothing is done, not a sleep half-prepared.
        auto size = declared_size("counts", counts, suspending_smallest);
        if (!size) return std::unexpected(std::move(size.error()));
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
            // This call changes the agent's state as well as counting, so it comes after the
            // record's size has been accepted.
            const auto left = state.agent->suspending(now);
            // Starts zeroed, so a field not set below reaches the caller as 0.
            kelvor_suspending_t out{};
            out.unverified = left.bindings;
            out.subscriptions = left.subscriptions;
            out.calls = left.calls;
            // Written by the size the caller declared, not by this build's own, since a caller may
            // hold a shorter record.
            write_record(counts, *size, out);
            return {};
        });
    });
}

}  // extern "C"
