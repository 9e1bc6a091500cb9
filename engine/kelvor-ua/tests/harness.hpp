#pragma once
// A user agent over its endpoint on a fake clock, with a far end that speaks SIP
// text over loopback-free test addresses. Later tests (registration, calls) build
// on it: write a request with `SipRequest`, hand it in with `from_peer`, move time
// with `advance`, and read what came out with `sent` and `events`.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-ua/agent.hpp"

namespace kelvor::ua::testing {

// The events of one kind, in the order they were raised.
template <class T>
std::vector<T> of(const std::vector<UaEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events)
        if (auto* p = e.get_if<T>()) out.push_back(*p);
    return out;
}

// The REGISTER requests among what was sent.
inline std::vector<Transmit> registers(const std::vector<Transmit>& sent) {
    std::vector<Transmit> out;
    for (const auto& t : sent)
        if (t.payload.bytes().starts_with("REGISTER ")) out.push_back(t);
    return out;
}

inline SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    SocketAddr s;
    s.ip = IpAddr::v4(a, b, c, d);
    s.port = port;
    return s;
}

inline Uri uri(std::string_view text) {
    auto u = Uri::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return u ? *u : Uri::from_rendered(text);
}

inline std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// One request as a far end writes it. Header lines are added in order; the
// mandatory fields are written unless given.
struct SipRequest {
    std::string method = "INVITE";
    std::string request_uri = "sip:alice@192.0.2.10";
    std::string from = "<sip:bob@198.51.100.7>;tag=far1";
    std::string to = "<sip:alice@192.0.2.10>";
    std::string call_id = "call-1@198.51.100.7";
    std::uint32_t cseq = 1;
    std::string branch = "z9hG4bKfar1";
    std::string via_host = "198.51.100.7:5060";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    std::string body;

    SipRequest& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    SipRequest& with_body(std::string type, std::string b) {
        content_type = std::move(type);
        body = std::move(b);
        return *this;
    }

    std::string text() const {
        std::string t = method + " " + request_uri + " SIP/2.0\n";
        t += "Via: SIP/2.0/UDP " + via_host + ";branch=" + branch + "\n";
        t += "Max-Forwards: 70\n";
        t += "From: " + from + "\nTo: " + to + "\nCall-ID: " + call_id + "\n";
        t += "CSeq: " + std::to_string(cseq) + " " + method + "\n";
        if (method == "INVITE") t += "Contact: <sip:bob@" + via_host + ">\n";
        for (const auto& [n, v] : headers) t += n + ": " + v + "\n";
        if (!content_type.empty()) t += "Content-Type: " + content_type + "\n";
        t += "Content-Length: " + std::to_string(crlf(body).size()) + "\n\n";
        return crlf(t) + crlf(body);
    }
};

// A parsed copy of SIP text for the pure functions.
struct Parsed {
    std::string bytes;
    std::vector<HeaderSlot> slots;
    RawMessage raw;
    explicit Parsed(std::string b) : bytes(std::move(b)) {
        auto r = parse(bytes, slots, false);
        EXPECT_TRUE(r.has_value()) << bytes;
        if (r) raw = *r;
    }
    Parsed(const Parsed&) = delete;
};

class UaHarness {
public:
    static constexpr TransportId kUdp{1};

    static EndpointConfig config() {
        EndpointConfig c;
        c.keepalive_interval.reset();
        return c;
    }
    static std::array<std::uint8_t, 32> entropy() {
        std::array<std::uint8_t, 32> e{};
        for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return e;
    }
    static SocketAddr local() { return v4(192, 0, 2, 10, 5060); }
    static SocketAddr peer() { return v4(198, 51, 100, 7, 5060); }

    explicit UaHarness(const EndpointConfig& c = config()) : ua(make(c)) {
        EXPECT_TRUE(ua.receive(NetworkInput::Bound{kUdp, local(), TransportProtocol{TransportProtocol::Udp}, std::nullopt},
                               now)
                        .has_value());
    }

    // An account reached at sip:<user>@192.0.2.10 whose server is the peer.
    AccountId add_account(std::string_view user, bool registers = true) {
        return ua.add_account(account(user, registers));
    }
    static Account account(std::string_view user, bool registers = true) {
        const std::string u(user);
        std::optional<Uri> registrar;
        if (registers) registrar = uri("sip:198.51.100.7");
        return Account(uri("sip:" + u + "@example.org"), registrar, uri("sip:" + u + "@192.0.2.10"), peer(), kUdp);
    }

    std::expected<void, ReceiveError> from_peer(std::string_view bytes, SocketAddr from = peer()) {
        return ua.receive(NetworkInput::Datagram{from, local(), kUdp, bytes}, now);
    }
    std::expected<void, ReceiveError> from_peer(const SipRequest& r, SocketAddr from = peer()) {
        return from_peer(r.text(), from);
    }

    // Moves the clock on and runs what is due.
    void advance(Duration d) {
        now = now.plus(d);
        ua.handle_timeout(now);
    }
    void advance_ms(std::uint64_t ms) { advance(Duration::from_millis(ms)); }
    // Follows the agent's own deadlines up to `until`, at most `limit` wake-ups.
    void run_until(Instant until, int limit = 10'000) {
        for (int i = 0; i < limit; ++i) {
            auto next = ua.poll_timeout();
            if (!next || *next > until) break;
            now = std::max(now, *next);
            ua.handle_timeout(now);
        }
        now = std::max(now, until);
    }

    std::vector<Transmit> sent() {
        std::vector<Transmit> out;
        while (auto t = ua.poll_transmit()) out.push_back(std::move(*t));
        return out;
    }
    // The status codes of the responses sent, in order.
    std::vector<std::uint16_t> statuses() {
        std::vector<std::uint16_t> out;
        for (const auto& t : sent()) {
            std::string_view b = t.payload.bytes();
            if (b.starts_with("SIP/2.0 ") && b.size() >= 11)
                out.push_back(static_cast<std::uint16_t>(std::stoi(std::string(b.substr(8, 3)))));
        }
        return out;
    }
    std::vector<UaEvent> events() {
        std::vector<UaEvent> out;
        while (auto e = ua.poll_event()) out.push_back(std::move(*e));
        return out;
    }

    Instant now{1000, 0};
    UserAgent ua;

private:
    static UserAgent make(const EndpointConfig& c) {
        auto made = UserAgent::create(c, entropy());
        if (!made) {
            ADD_FAILURE() << made.error().message();
            std::abort();
        }
        return std::move(*made);
    }
};

// The final status the transmit carries, or 0 for a request.
inline std::uint16_t status_of(const Transmit& t) {
    std::string_view b = t.payload.bytes();
    if (!b.starts_with("SIP/2.0 ") || b.size() < 11) return 0;
    return static_cast<std::uint16_t>(std::stoi(std::string(b.substr(8, 3))));
}

// The value of the first header field of that name in the transmit, or none.
inline std::optional<std::string> header_of(const Transmit& t, std::string_view name) {
    std::string_view b = t.payload.bytes();
    std::string needle = "\r\n" + std::string(name) + ": ";
    auto at = b.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    at += needle.size();
    return std::string(b.substr(at, b.find("\r\n", at) - at));
}

}  // namespace kelvor::ua::testing
