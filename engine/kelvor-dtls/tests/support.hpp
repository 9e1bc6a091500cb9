// Shared pieces of the DTLS tests: a deterministic random source, identities
// and a pair of connections wired back to back.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-dtls/certificate.hpp"
#include "kelvor-dtls/connection.hpp"
#include "kelvor-dtls/source.hpp"

namespace kelvor::dtls::test {

inline std::array<std::uint8_t, 32> seed(std::uint8_t n) {
    std::array<std::uint8_t, 32> s{};
    s.fill(n);
    return s;
}

// A key source and the DTLS source drawing from it, kept together.
struct Random {
    KeySource keys;
    Source source;
    explicit Random(std::uint8_t n) : keys(seed(n)), source(keys) {}
};

inline x509::Certificate::Identity identity(std::uint8_t n, std::uint64_t now = 1'800'000'000) {
    Random r(n);
    return *x509::Certificate::self_signed(r.source, now);
}

inline View addr(const char* text) { return {reinterpret_cast<const std::uint8_t*>(text), std::char_traits<char>::length(text)}; }

inline Instant at_ms(std::uint64_t ms) { return Instant{ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)}; }

struct Pair {
    x509::Certificate::Identity client_id = identity(1);
    x509::Certificate::Identity server_id = identity(2);
    Random client_random{11}, server_random{12};
    std::optional<Connection> client, server;
    std::vector<Event> client_events, server_events;

    explicit Pair(const std::function<void(Config&)>& adjust_client = {},
                  const std::function<void(Config&)>& adjust_server = {}) {
        Config cc(Role::Client, client_id.key, client_id.certificate.der, {server_id.certificate.fingerprint()});
        Config sc(Role::Server, server_id.key, server_id.certificate.der, {client_id.certificate.fingerprint()});
        if (adjust_client) adjust_client(cc);
        if (adjust_server) adjust_server(sc);
        client.emplace(*Connection::client(*Settings::from_config(std::move(cc)), client_random.source));
        server.emplace(*Connection::server(*Settings::from_config(std::move(sc)), server_random.source));
    }

    static std::vector<Bytes> drain(Connection& c) {
        std::vector<Bytes> out;
        while (auto d = c.poll_transmit()) out.push_back(std::move(*d));
        return out;
    }
    void collect() {
        while (auto e = client->poll_event()) client_events.push_back(std::move(*e));
        while (auto e = server->poll_event()) server_events.push_back(std::move(*e));
    }

    // Delivers everything queued both ways until neither end has anything to send.
    // `filter` may drop a datagram (return false); it sees the sender (true = client).
    int run(Instant now, const std::function<bool(bool, Bytes&)>& filter = {}) {
        int rounds = 0;
        for (; rounds < 64; ++rounds) {
            auto from_client = drain(*client);
            auto from_server = drain(*server);
            if (from_client.empty() && from_server.empty()) break;
            for (auto& d : from_client)
                if (!filter || filter(true, d)) server->handle_datagram(d, addr("client:5000"), now);
            for (auto& d : from_server)
                if (!filter || filter(false, d)) client->handle_datagram(d, addr("server:6000"), now);
        }
        collect();
        return rounds;
    }
};

template <class T>
const T* find_event(const std::vector<Event>& events) {
    for (const auto& e : events)
        if (const auto* t = std::get_if<T>(&e)) return t;
    return nullptr;
}

// The failure a connection reported, reading its events up to the first one.
inline std::optional<Failure> failure_of(Connection& c) {
    while (auto e = c.poll_event())
        if (auto* f = std::get_if<event::Failed>(&*e)) return f->failure;
    return std::nullopt;
}

inline std::optional<FailureKind> kind_of(Connection& c) {
    if (auto f = failure_of(c)) return f->kind;
    return std::nullopt;
}

}  // namespace kelvor::dtls::test
