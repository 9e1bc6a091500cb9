#pragma once
// Two endpoints on one clock, joined by an in-memory UDP link: what one sends the
// other receives in order when the link is pumped. A filter may lose messages on
// the way. For tests that need both ends of a call.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "basics.hpp"
#include "kelvor-core/endpoint/endpoint.hpp"

namespace kelvor::test_support {

class EndpointPair {
public:
    static constexpr TransportId kUdp{1};
    // Rounds of delivery one pump may take before the link is called stuck.
    static constexpr int kRounds = 1000;

    struct Side {
        Endpoint ep;
        SocketAddr address;
        std::vector<Event> events;  // everything raised, oldest first, until taken

        // The events of one kind raised since they were last taken, the others kept.
        template <class T>
        std::vector<T> take() {
            std::vector<T> out;
            std::vector<Event> rest;
            for (Event& e : events) {
                if (auto* t = e.get_if<T>()) out.push_back(*t);
                else rest.push_back(std::move(e));
            }
            events = std::move(rest);
            return out;
        }
    };

    // Whether a message from one side (a: true) with these bytes is lost on the way.
    using Loss = std::function<bool(bool from_a, std::string_view bytes)>;

    explicit EndpointPair(EndpointConfig config = quiet())
        : a{make(config, 1), v4(192, 0, 2, 10, 5060), {}}, b{make(config, 2), v4(198, 51, 100, 7, 5060), {}} {
        for (Side* s : {&a, &b})
            EXPECT_TRUE(s->ep.receive(TransportInput::Bound{kUdp, TransportProtocol::Udp, s->address, std::nullopt},
                                      now()));
        pump();
    }

    static EndpointConfig quiet() {
        EndpointConfig c;
        c.keepalive_interval.reset();
        return c;
    }

    Instant now() const { return at_ms(now_ms); }
    Side& other(const Side& s) { return &s == &a ? b : a; }

    // Delivers what both sides queued, and what that makes them send, until the
    // link is quiet; collects the events on the way.
    void pump() {
        for (int round = 0; round < kRounds; ++round) {
            bool moved = false;
            for (Side* from : {&a, &b}) {
                Side& to = other(*from);
                while (auto e = from->ep.poll_event()) from->events.push_back(std::move(*e));
                while (auto t = from->ep.poll_transmit()) {
                    moved = true;
                    const std::string bytes(t->payload.bytes());
                    if (loss && loss(from == &a, bytes)) continue;
                    auto r = to.ep.receive(TransportInput::Datagram{from->address, to.address, bytes, kUdp}, now());
                    EXPECT_TRUE(r.has_value()) << r.error().message();
                }
            }
            if (!moved) return;
        }
        ADD_FAILURE() << "the link never went quiet";
    }

    // Moves the shared clock forward to `ms`, firing every deadline of either side
    // on the way in order, and pumping after each.
    void advance_to(std::uint64_t ms) {
        for (int step = 0; step < 100'000; ++step) {
            std::optional<Instant> next;
            for (Side* s : {&a, &b})
                if (auto t = s->ep.poll_timeout(); t && (!next || *t < *next)) next = t;
            if (!next || at_ms(ms) < *next) break;
            if (now() < *next) now_ms = to_ms(*next);
            for (Side* s : {&a, &b}) s->ep.handle_timeout(now());
            pump();
        }
        now_ms = std::max(now_ms, ms);
        for (Side* s : {&a, &b}) s->ep.handle_timeout(now());
        pump();
    }

    Side a;
    Side b;
    Loss loss;
    std::uint64_t now_ms = 0;

private:
    static Endpoint make(const EndpointConfig& config, std::uint8_t fill) {
        std::array<std::uint8_t, 32> entropy{};
        entropy.fill(fill);
        return *Endpoint::create(config, entropy);
    }
    // Rounded up, so the clock never stops short of a deadline.
    static std::uint64_t to_ms(Instant t) {
        const Duration d = t.since(Instant{});
        return d.seconds * 1000 + (d.nanos + 999'999) / 1'000'000;
    }
};

}  // namespace kelvor::test_support
