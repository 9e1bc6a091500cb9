#pragma once
// An endpoint with a UDP transport and a TCP stream to the peer, a fake clock in
// milliseconds, and helpers to read what it sent and raised.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/builder.hpp"

namespace kelvor::outbound_test {

inline Instant at_ms(std::uint64_t ms) {
    return Instant{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

inline std::array<std::uint8_t, 32> entropy(std::uint8_t fill = 9) {
    std::array<std::uint8_t, 32> e{};
    e.fill(fill);
    return e;
}

inline SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    SocketAddr s;
    s.ip = IpAddr::v4(a, b, c, d);
    s.port = port;
    return s;
}

inline std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\r\n";
        else out += c;
    }
    return out;
}

// The value of the first header field named `name` (long name as written).
inline std::string header(const OwnedMessage& m, std::string_view name) {
    const RawMessage raw = m.raw();
    for (const HeaderSlot& s : raw.slots)
        if (ascii_iequals(raw.name(s), name)) return std::string(raw.value(s));
    return "<none>";
}

inline std::vector<std::string> headers(const OwnedMessage& m, std::string_view name) {
    std::vector<std::string> out;
    const RawMessage raw = m.raw();
    for (const HeaderSlot& s : raw.slots)
        if (ascii_iequals(raw.name(s), name)) out.emplace_back(raw.value(s));
    return out;
}

inline std::vector<std::string> names(const OwnedMessage& m) {
    std::vector<std::string> out;
    const RawMessage raw = m.raw();
    for (const HeaderSlot& s : raw.slots) out.emplace_back(raw.name(s));
    return out;
}

inline bool is_token(std::string_view t) {
    return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class Harness {
public:
    static constexpr TransportId kUdp{1};
    static constexpr TransportId kTcp{2};

    static EndpointConfig quiet() {
        EndpointConfig c;
        c.keepalive_interval.reset();
        return c;
    }
    static SocketAddr local() { return v4(192, 0, 2, 10, 5060); }
    static SocketAddr peer() { return v4(198, 51, 100, 7, 5060); }
    static Uri uri(std::string_view text) { return *Uri::parse(text); }

    explicit Harness(EndpointConfig config = quiet(), bool with_tcp = true) : ep(*Endpoint::create(config, entropy())) {
        bind(kUdp, TransportProtocol::Udp, std::nullopt);
        if (with_tcp) bind(kTcp, TransportProtocol::Tcp, peer());
        drain();
    }

    void bind(TransportId id, TransportProtocol p, std::optional<SocketAddr> remote, SocketAddr at = local()) {
        Bound b;
        b.local = at;
        b.remote = remote;
        b.protocol = p;
        ep.bind_transport(id, b, at_ms(now_ms));
    }

    OutgoingRequest request(const Method& m, TransportId t = kUdp) {
        return OutgoingRequest(m, uri("sip:bob@example.com"), t, peer())
            .with_to("<sip:bob@example.com>")
            .with_from("\"Alice\" <sip:alice@example.com>")
            .with_contact("<sip:alice@192.0.2.10:5060>");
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
    // The reasons recorded for a call, as their texts.
    std::vector<std::string> decisions(std::string_view call_id) const {
        std::vector<std::string> out;
        if (const auto* r = ep.call_record(call_id))
            for (const auto& d : r->decisions()) out.emplace_back(diag::reason_text(d.reason));
        return out;
    }

    std::uint64_t now_ms = 0;
    Endpoint ep;
};

// Owns the bytes and slots behind one parsed message written with "\n" line ends.
class Sip {
public:
    explicit Sip(std::string_view text) : bytes_(std::make_shared<std::string>(crlf(text))) {
        auto r = parse(*bytes_, slots_, false);
        if (!r) ADD_FAILURE() << "test message does not parse: " << r.error().message();
        else raw_ = *r;
    }
    const RawMessage& raw() const { return raw_; }
    OwnedMessage owned() const { return raw_.to_owned(); }

private:
    std::shared_ptr<std::string> bytes_;
    std::vector<HeaderSlot> slots_;
    RawMessage raw_;
};

}  // namespace kelvor::outbound_test
