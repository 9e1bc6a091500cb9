#pragma once
// The rules of the stack's network test: what kind of NAT the STUN answer shows, how
// good the echo call was, and one verdict for the whole.
#include <cstdint>
#include <optional>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"

namespace kelvor::network_test {

// A higher number is worse.
enum class Verdict : std::uint8_t { Unknown = 0, Good = 1, Acceptable = 2, Poor = 3 };
enum class Probe : std::uint8_t { NotTested = 0, Succeeded = 1, Failed = 2 };

enum class NatKind : std::uint8_t {
    Unknown = 0,
    Open = 1,
    PortPreserved = 2,
    PortChanged = 3,
};
NatKind nat_kind_of(const SocketAddr& local, const std::optional<SocketAddr>& mapped);

struct EchoRating {
    Duration jitter;
    Duration one_way_delay;
    std::optional<Duration> round_trip;
    double loss_percent = 0;
    float mos = 0;
    Verdict echo = Verdict::Unknown;
    std::uint8_t r_factor = 0;
};

struct EchoMeasurement {
    std::optional<Duration> round_trip;
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    Duration jitter;
    Duration jitter_buffer_delay;

    EchoRating rate() const;
};

struct Findings {
    enum class Server : std::uint8_t { NotTested, Answered, TimedOut, TransportFailed };
    Probe stun = Probe::NotTested;
    Probe turn = Probe::NotTested;
    Server server = Server::NotTested;
    std::optional<Duration> server_round_trip;
    std::optional<EchoRating> echo;

    Verdict verdict() const;
};

}  // namespace kelvor::network_test
