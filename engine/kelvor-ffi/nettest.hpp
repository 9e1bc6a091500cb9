#pragma once
// The stack's network tests: each one started by kelvor_stack_network_test and advanced
// by the run steps after it, until every part it asked for has an answer or its deadline
// has passed; then one event reports the parts and their verdict.
#include <cstdint>
#include <optional>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor/engine/network_test.hpp"

namespace kelvor::ua {
struct ProbeOutcome;
}

namespace kelvor::ffi {

struct Delivery;
struct StackState;

struct RunningTest {
    enum class Echo : std::uint8_t { None, Waiting, Measuring, Measured };

    std::uint32_t number = 0;
    // The server probe: its number while it waits, then what came of it.
    std::optional<std::uint32_t> probe;
    bool answered = false;
    network_test::Findings::Server server = network_test::Findings::Server::NotTested;
    std::uint32_t server_status = 0;
    std::optional<Duration> server_round_trip;
    // The echo call (the user agent's number) and what was measured of it.
    std::optional<std::uint32_t> echo_call;
    Echo echo = Echo::None;
    Instant echo_start;
    Duration echo_length;
    network_test::EchoMeasurement measured;
    std::optional<network_test::EchoRating> rating;
    Instant deadline;
    // The socket under STUN (and TURN) test; `own` when it is the host's probe socket.
    std::optional<SocketAddr> socket;
    bool own = false;
    std::uint64_t account = 0;
    std::uint64_t call = 0;
};

struct NetworkTests {
    // Tests running at once; one more is refused until one finishes.
    static constexpr std::size_t max_running = 16;
    std::vector<RunningTest> running;
    std::uint32_t next = 1;
};

// An answer to a server probe, from the drain.
void network_probe_answered(StackState& state, std::uint32_t probe, const ua::ProbeOutcome& outcome);
// Every running test advances; finished ones become deliveries.
void network_tests_step(StackState& state, std::uint64_t stack, Instant now, std::vector<Delivery>& out);
std::optional<Instant> network_tests_deadline(const StackState& state);

}  // namespace kelvor::ffi
