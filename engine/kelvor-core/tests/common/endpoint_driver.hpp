#pragma once
// The one harness the endpoint tests build on: an endpoint whose UDP transport
// (and, if asked, a TCP stream to the far end) is bound as the host reports it, a
// clock in milliseconds, input through receive() only, and what it queued read back.
// The per-directory harnesses add their own views of what was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "basics.hpp"
#include "kelvor-core/endpoint/endpoint.hpp"

namespace kelvor::test_support {

class EndpointDriver {
public:
    static constexpr TransportId kUdp{1};
    static constexpr TransportId kTcp{2};

    // Keep-alive pings are not what most tests look at.
    static EndpointConfig quiet() {
        EndpointConfig c;
        c.keepalive_interval.reset();
        return c;
    }
    static std::array<std::uint8_t, 32> entropy(std::uint8_t fill) {
        std::array<std::uint8_t, 32> e{};
        e.fill(fill);
        return e;
    }

    EndpointDriver(const EndpointConfig& config, std::uint8_t fill, SocketAddr local,
                   std::optional<SocketAddr> stream_to)
        : ep(*Endpoint::create(config, entropy(fill))), local_(local) {
        bind(kUdp, TransportProtocol::Udp, std::nullopt);
        if (stream_to) bind(kTcp, TransportProtocol::Tcp, stream_to);
    }

    // As the host reports a bound transport.
    void bind(TransportId id, TransportProtocol p, std::optional<SocketAddr> remote,
              std::optional<SocketAddr> at = std::nullopt) {
        auto r = ep.receive(TransportInput::Bound{id, p, at.value_or(local_), remote}, now());
        EXPECT_TRUE(r.has_value()) << r.error().message();
    }

    Instant now() const { return at_ms(now_ms); }
    // The clock never goes back: an earlier time is the current one.
    void at(std::uint64_t ms) { now_ms = std::max(now_ms, ms); }
    void advance(std::uint64_t ms) {
        at(ms);
        ep.handle_timeout(now());
    }

    // Bytes the far end sent, kept alive for as long as the endpoint may look at them.
    std::expected<void, ReceiveError> datagram(SocketAddr from, std::string bytes, TransportId on = kUdp) {
        held_.push_back(std::move(bytes));
        return ep.receive(TransportInput::Datagram{from, local_, held_.back(), on}, now());
    }
    std::expected<void, ReceiveError> stream(std::string bytes, TransportId on = kTcp) {
        held_.push_back(std::move(bytes));
        return ep.receive(TransportInput::Stream{on, held_.back()}, now());
    }

    std::vector<Transmit> transmits() {
        std::vector<Transmit> out;
        while (auto t = ep.poll_transmit()) out.push_back(std::move(*t));
        return out;
    }
    std::vector<Event> events() {
        std::vector<Event> out;
        while (auto e = ep.poll_event()) out.push_back(std::move(*e));
        return out;
    }
    void drain() {
        transmits();
        events();
    }

    SocketAddr local_address() const { return local_; }

    Endpoint ep;
    std::uint64_t now_ms = 0;

private:
    SocketAddr local_;
    std::deque<std::string> held_;  // the endpoint's views may point into received bytes
};

}  // namespace kelvor::test_support
