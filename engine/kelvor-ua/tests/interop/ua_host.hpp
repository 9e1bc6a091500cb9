#pragma once
// A test-only host around one UserAgent against Kamailio on 127.0.0.1: UDP as
// transport 0, the steady clock, and a jump to the agent's next deadline while no
// peer transaction is waiting, so refreshes and back-off run in seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-ua/agent.hpp"
#include "peer_driver.hpp"

namespace kelvor::ua::interop_host {

using namespace std::chrono_literals;
using interop::UdpSocket;

class UaHost {
public:
    static constexpr TransportId kUdp{0};

    explicit UaHost(UdpSocket s) : socket_(std::move(s)), ua_(make()) {
        (void)ua_.receive(NetworkInput::Bound{kUdp, socket_.local(), TransportProtocol{TransportProtocol::Udp},
                                              std::nullopt},
                          now());
    }
    UserAgent& ua() { return ua_; }
    const SocketAddr& local() const { return socket_.local(); }
    Instant now() const {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        return Instant{static_cast<std::uint64_t>(ns) / 1'000'000'000 + skipped_,
                       static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) % 1'000'000'000)};
    }
    // Moves the clock to the agent's next deadline at once and runs it.
    void jump() {
        auto next = ua_.poll_timeout();
        const Instant n = now();
        if (next && *next > n) skipped_ += next->since(n).seconds + 1;
        ua_.handle_timeout(now());
        flush();
    }
    // Jumps from deadline to deadline (transaction timers first) until something is sent.
    void jump_until_sent(int limit = 10) {
        const std::size_t before = sent.size();
        for (int i = 0; i < limit && sent.size() == before; ++i) jump();
    }
    // Pumps for at most `limit` of real time until `done`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            flush();
            if (done()) return true;
            if (auto d = socket_.receive_within(20ms)) {
                const std::string_view bytes(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
                (void)ua_.receive(NetworkInput::Datagram{d->from, socket_.local(), kUdp, bytes}, now());
            }
            if (auto next = ua_.poll_timeout(); next && *next <= now()) ua_.handle_timeout(now());
        }
        flush();
        return done();
    }
    std::vector<UaEvent> events;
    std::vector<std::string> sent;  // first lines with their CSeq
    std::vector<std::string> sent_messages;  // the same, whole

private:
    void flush() {
        while (auto t = ua_.poll_transmit()) {
            const std::string_view b = t->payload.bytes();
            std::string line(b.substr(0, b.find("\r\n")));
            if (auto at = b.find("\r\nCSeq:"); at != std::string_view::npos) {
                const std::string_view rest = b.substr(at + 7);
                line.append(" | CSeq:").append(rest.substr(0, rest.find("\r\n")));
            }
            sent.push_back(std::move(line));
            sent_messages.emplace_back(b);
            (void)interop::send_datagram(socket_.fd(), kUdp, *t);
        }
        while (auto e = ua_.poll_event()) events.push_back(std::move(*e));
    }
    static UserAgent make() {
        // Fresh for every agent: two agents (or two runs) with the same seed would mint the
        // same Call-IDs and tags, and a proxy or peer rightly takes the second for a loop.
        std::array<std::uint8_t, 32> entropy{};
        std::random_device device;
        for (auto& b : entropy) b = static_cast<std::uint8_t>(device());
        EndpointConfig c;
        c.keepalive_interval.reset();
        auto made = UserAgent::create(c, entropy);
        if (!made) std::abort();
        return std::move(*made);
    }
    UdpSocket socket_;
    UserAgent ua_;
    std::uint64_t skipped_ = 0;
};

// A PCMU offer for a port beside the host's signalling one: these calls carry no media.
inline std::string plain_offer(const UaHost& host) {
    const std::string port = std::to_string(host.local().port + 2);
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio " + port + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

// The events of one kind the host's agent raised, in order.
template <class T>
std::vector<T> all_of(const UaHost& host) {
    std::vector<T> out;
    for (const auto& e : host.events)
        if (auto* x = e.get_if<T>()) out.push_back(*x);
    return out;
}

// A host on a loopback UDP port the system picks.
inline std::unique_ptr<UaHost> udp_host() {
    std::string error;
    auto s = interop::UdpSocket::bind(0, error);
    EXPECT_TRUE(s.has_value()) << error;
    return std::make_unique<UaHost>(std::move(*s));
}

// `user`'s account at the test Kamailio on 127.0.0.1, registering for 60 s.
inline AccountId kamailio_account(UaHost& h, std::string_view user, std::string_view password) {
    const std::string port = std::to_string(h.local().port);
    Account a(Uri::parse("sip:" + std::string(user) + "@127.0.0.1:25060").value(), Uri::parse("sip:127.0.0.1:25060").value(),
              Uri::parse("sip:" + std::string(user) + "@127.0.0.1:" + port).value(), interop::kamailio_address(),
              UaHost::kUdp);
    a.expires = Duration{60, 0};
    return h.ua().add_account(std::move(a).with_credentials(Credentials(user, password)));
}

}  // namespace kelvor::ua::interop_host
