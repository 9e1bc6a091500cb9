// A small in-memory network for ICE agents: datagrams go from one agent's
// transmit queue to the agent that owns the destination address, under a fake
// clock that jumps to the next deadline. Filters can drop or re-address
// datagrams (a NAT, a blocked path). Also hand-made checks for tests that play
// the peer themselves.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-nat/ice/agent.hpp"
#include "kelvor-nat/stun/message.hpp"
#include "support.hpp"

namespace kelvor::nat::test {

using ice::IceAgent;
using ice::IceEvent;
using ice::Transmit;

constexpr Duration secs(std::uint64_t n) { return Duration{n, 0}; }

inline ice::Credentials creds(std::string_view ufrag, std::string_view pwd) {
    return *ice::Credentials::checked(ufrag, pwd, 256);
}

inline const char* kPwdA = "aaaaaaaaaaaaaaaaaaaaaa";
inline const char* kPwdB = "bbbbbbbbbbbbbbbbbbbbbb";

// Fills an agent's pool of transaction ids from a counter.
class IdSource {
public:
    explicit IdSource(std::uint8_t tag) : tag_(tag) {}
    stun::TransactionId next() {
        stun::TransactionId id{};
        id[0] = tag_;
        std::uint64_t n = ++counter_;
        for (int i = 0; i < 8; ++i) id[11 - i] = static_cast<std::uint8_t>(n >> (8 * i));
        return id;
    }
    void fill(IceAgent& agent) {
        while (agent.transaction_ids_wanted() > 0) agent.supply_transaction_id(next());
    }

private:
    std::uint8_t tag_;
    std::uint64_t counter_ = 0;
};

struct Delivered {
    std::size_t to;  // agent index
    SocketAddr source;
    SocketAddr destination;
    std::vector<std::uint8_t> bytes;
    Instant at;
};

class Network {
public:
    Instant now{1000, 0};

    // Registers an agent reachable at its host addresses; answers its index.
    std::size_t add(IceAgent& agent, std::vector<SocketAddr> addresses) {
        nodes_.push_back(Node{&agent, std::move(addresses), IdSource(static_cast<std::uint8_t>(nodes_.size() + 1)), {}});
        return nodes_.size() - 1;
    }
    IceAgent& agent(std::size_t i) { return *nodes_[i].agent; }
    std::vector<IceEvent>& events(std::size_t i) { return nodes_[i].events; }
    void feed(std::size_t i) { nodes_[i].ids.fill(*nodes_[i].agent); }

    // Sees every datagram before delivery; false drops it. May rewrite the source
    // (a NAT) or the destination.
    std::function<bool(Transmit&)> filter;
    // Datagrams addressed to a public address go to this private one.
    std::vector<std::pair<SocketAddr, SocketAddr>> forwards;
    // A server on the network (a TURN server): it takes the datagrams it answers
    // true for, and sends with `inject`.
    std::function<bool(const Transmit&)> service;
    void inject(Transmit t) { deliver(std::move(t)); }

    // Timer calls after which the agent's deadline was still due.
    std::size_t stalls = 0;

    // Every datagram delivered so far.
    std::vector<Delivered> log;
    // Media that reached an agent as `Media`.
    std::vector<Delivered> media;

    // Moves queued datagrams until no agent has any, draining events after every call.
    void pump() {
        for (int rounds = 0; rounds < 10'000; ++rounds) {
            bool moved = false;
            for (std::size_t i = 0; i < nodes_.size(); ++i) {
                drain_events(i);
                feed(i);
                while (auto t = nodes_[i].agent->poll_transmit()) {
                    moved = true;
                    deliver(std::move(*t));
                }
                drain_events(i);
            }
            if (!moved) return;
        }
    }

    // Runs every agent's timer at the earliest deadline; false when no agent has one
    // before `limit`.
    bool step(Instant limit) {
        pump();
        std::optional<Instant> next;
        for (auto& n : nodes_)
            if (auto d = n.agent->deadline(); d && (!next || *d < *next)) next = d;
        if (!next || *next > limit) return false;
        if (*next > now) now = *next;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            feed(i);
            if (auto d = nodes_[i].agent->deadline(); d && *d <= now) {
                nodes_[i].agent->handle_timeout(now);
                if (auto again = nodes_[i].agent->deadline(); again && *again <= now) ++stalls;
            }
        }
        pump();
        return true;
    }

    // Steps until `done` holds or `span` of fake time has passed (bounded in steps too).
    bool run_until(const std::function<bool()>& done, Duration span) {
        const Instant limit = now.plus(span);
        for (int steps = 0; steps < 100'000; ++steps) {
            if (done()) return true;
            if (!step(limit)) break;
        }
        if (now < limit) now = limit;
        return done();
    }
    // Runs every timer up to `span` from now.
    void run_for(Duration span) { run_until([] { return false; }, span); }

    bool has_event(std::size_t i, IceEvent::Kind kind) const {
        const auto& e = nodes_[i].events;
        return std::any_of(e.begin(), e.end(), [&](const IceEvent& x) { return x.kind == kind; });
    }
    std::size_t count_events(std::size_t i, IceEvent::Kind kind) const {
        const auto& e = nodes_[i].events;
        return std::count_if(e.begin(), e.end(), [&](const IceEvent& x) { return x.kind == kind; });
    }

private:
    struct Node {
        IceAgent* agent;
        std::vector<SocketAddr> addresses;
        IdSource ids;
        std::vector<IceEvent> events;
    };

    void drain_events(std::size_t i) {
        while (auto e = nodes_[i].agent->poll_event()) nodes_[i].events.push_back(*e);
    }

    void deliver(Transmit t) {
        if (filter && !filter(t)) return;
        if (service && service(t)) return;
        SocketAddr to = t.destination;
        for (const auto& f : forwards)
            if (f.first == to) to = f.second;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            const auto& a = nodes_[i].addresses;
            if (std::find(a.begin(), a.end(), to) == a.end()) continue;
            log.push_back(Delivered{i, t.source, to, t.bytes, now});
            auto arrival = nodes_[i].agent->handle_datagram(to, t.source, t.bytes, now);
            if (arrival.kind == ice::Arrival::Kind::Media) media.push_back(log.back());
            return;
        }
    }

    std::vector<Node> nodes_;
};

inline ice::Candidate host_candidate(std::string_view ip, std::uint16_t port, std::uint32_t priority,
                                     std::string_view foundation = "1", ice::ComponentId component = 1) {
    ice::Candidate c;
    c.foundation = *ice::Foundation::parse(foundation);
    c.component = component;
    c.priority = priority;
    c.address = addr(ip, port);
    c.kind = ice::CandidateType::Host;
    return c;
}

inline ice::RemoteIce remote_ice(std::string_view ufrag, std::string_view pwd, std::vector<ice::Candidate> candidates) {
    ice::RemoteIce r;
    r.ufrag = std::string(ufrag);
    r.pwd = std::string(pwd);
    r.candidates = std::move(candidates);
    r.complete = true;
    return r;
}

// What a peer puts into a check it sends by hand.
struct CheckFields {
    std::string username;
    std::string pwd;
    std::optional<std::uint32_t> priority = 1'862'270'975;
    std::optional<std::uint64_t> controlling;
    std::optional<std::uint64_t> controlled;
    bool use_candidate = false;
};

inline std::vector<std::uint8_t> make_check(const stun::TransactionId& id, const CheckFields& fields) {
    stun::MessageBuilder b(stun::Class::Request, stun::method::Binding, id);
    (void)b.add(stun::attr::Username, bytes(fields.username));
    auto be = [](std::uint64_t v, int n) {
        std::vector<std::uint8_t> out;
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return out;
    };
    if (fields.priority) (void)b.add(stun::attr::Priority, be(*fields.priority, 4));
    if (fields.use_candidate) (void)b.add(stun::attr::UseCandidate, {});
    if (fields.controlling) (void)b.add(stun::attr::IceControlling, be(*fields.controlling, 8));
    if (fields.controlled) (void)b.add(stun::attr::IceControlled, be(*fields.controlled, 8));
    (void)b.add_message_integrity(bytes(fields.pwd));
    (void)b.add_fingerprint();
    return b.take();
}

// A success or error response to a request the agent sent.
inline std::vector<std::uint8_t> make_response(const std::vector<std::uint8_t>& request, std::string_view pwd,
                                               std::optional<SocketAddr> mapped, std::optional<std::uint16_t> error) {
    auto m = stun::Message::parse(request);
    stun::MessageBuilder b(error ? stun::Class::Error : stun::Class::Success, stun::method::Binding,
                           m->transaction_id());
    if (error) (void)b.add_error_code(*error, "error");
    if (mapped) (void)b.add_xor_address(stun::attr::XorMappedAddress, *mapped);
    (void)b.add_message_integrity(bytes(pwd));
    (void)b.add_fingerprint();
    return b.take();
}

inline std::optional<std::uint16_t> error_of(const std::vector<std::uint8_t>& response) {
    auto m = stun::Message::parse(response);
    if (!m || m->message_class() != stun::Class::Error) return std::nullopt;
    auto e = m->error_code();
    return e ? std::optional(e->code) : std::optional<std::uint16_t>(0);
}

inline std::string reason_of(const std::vector<std::uint8_t>& response) {
    auto m = stun::Message::parse(response);
    if (!m) return {};
    auto e = m->error_code();
    if (!e) return {};
    return std::string(e->reason.begin(), e->reason.end());
}

}  // namespace kelvor::nat::test
