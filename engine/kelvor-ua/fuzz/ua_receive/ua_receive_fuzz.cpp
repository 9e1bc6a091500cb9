// Drives a running user agent with accounts by arbitrary datagrams and stream
// bytes while time moves on, and checks that it never grows without bound or
// leaves work due that a wake-up does not take.
//
// Input: a sequence of operations, each one byte followed by its arguments.
//   op % 8 == 0: a datagram on UDP; two length bytes (big-endian), then the bytes;
//                bits 3-4 of op pick one of four sources
//   op % 8 == 1: time moves on by the next byte times 100 ms, running what is due
//   op % 8 == 2: stream bytes on TCP, length and bytes as above
//   op % 8 == 3: the TCP stream closes (bit 3: it is reported lost instead)
//   op % 8 == 4: the TCP stream is bound again
//   op % 8 == 5: an INVITE from a source (bits 3-4) with the next byte in its Call-ID and branch
//   op % 8 == 6: the latest call's focus flag (bit 3), and an account removed and added again (bit 4)
//   op % 8 == 7: a wire recording starts (bit 3) or stops
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../../../kelvor-core/fuzz/common/input.hpp"
#include "kelvor-core/replay/recording.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/screening.hpp"

namespace {

using namespace kelvor;
using namespace kelvor::ua;
using kelvor::fuzz::at_ms;
using kelvor::fuzz::Reader;


constexpr std::size_t kMaxServer = 8;
constexpr std::size_t kMaxDialogs = 4;
constexpr TransportId kUdp{1};
constexpr TransportId kTcp{2};

SocketAddr addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    SocketAddr s;
    s.ip = IpAddr::v4(a, b, c, d);
    s.port = port;
    return s;
}
SocketAddr local() { return addr(192, 0, 2, 10, 5060); }
SocketAddr source(unsigned pick) { return addr(198, 51, 100, static_cast<std::uint8_t>(7 + pick), 5060); }

Account line(std::string_view user, bool registers, TransportId on) {
    const std::string u(user);
    std::optional<Uri> registrar;
    if (registers) registrar = *Uri::parse("sip:198.51.100.7");
    return Account(*Uri::parse("sip:" + u + "@example.org"), registrar, *Uri::parse("sip:" + u + "@192.0.2.10"),
                   source(0), on);
}

struct Driver {
    UserAgent ua;
    std::uint64_t now_ms = 0;
    std::optional<CallHandle> latest;
    std::size_t live_calls = 0;
    AccountId spare{};

    static EndpointConfig config() {
        EndpointConfig c;
        c.keepalive_interval.reset();
        c.max_server_transactions = kMaxServer;
        c.max_dialogs = kMaxDialogs;
        c.message_limits.max_message_bytes = 4096;
        c.message_limits.max_header_value_bytes = 1024;
        c.message_limits.max_headers = 32;
        return c;
    }
    static std::array<std::uint8_t, 32> entropy() {
        std::array<std::uint8_t, 32> e{};
        e.fill(9);
        return e;
    }

    Driver() : ua(std::move(*UserAgent::create(config(), entropy()))) {
        (void)ua.receive(NetworkInput::Bound{kUdp, local(), TransportProtocol{TransportProtocol::Udp}, std::nullopt},
                         at_ms(0));
        bind_tcp();
        ua.add_account(line("alice", true, kUdp));
        ua.add_account(*line("trunk", false, kUdp).with_keepalive(1, 0));
        spare = ua.add_account(line("tcp", true, kTcp).with_instance_id("<urn:uuid:1>"));
        drain();
    }

    void bind_tcp() {
        (void)ua.receive(NetworkInput::Bound{kTcp, local(), TransportProtocol{TransportProtocol::Tcp}, source(1)},
                         at_ms(now_ms));
    }

    void drain() {
        std::size_t transmits = 0;
        while (auto t = ua.poll_transmit()) {
            CHECK(!t->payload.empty());
            CHECK(++transmits < 4096);
        }
        std::size_t events = 0;
        while (auto e = ua.poll_event()) {
            CHECK(++events < 4096);
            if (auto* c = e->get_if<event::IncomingCall>()) {
                latest = c->call;
                ++live_calls;
            } else if (e->is<event::CallEnded>()) {
                CHECK(live_calls > 0);
                --live_calls;
            }
        }
        // A call lives only while its INVITE transaction does, and the endpoint keeps few.
        CHECK(live_calls <= kMaxServer + kMaxDialogs);
        CHECK(ua.guard().watched().size() <= 64);
    }

    void advance(std::uint64_t by_ms) {
        now_ms += by_ms;
        const Instant now = at_ms(now_ms);
        ua.handle_timeout(now);
        drain();
        // What was due has run: the next deadline lies ahead.
        if (auto next = ua.poll_timeout()) CHECK(*next > now);
    }

    std::string invite(std::uint8_t n) {
        const std::string id = std::to_string(n);
        return "INVITE sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.7;branch=z9hG4bKf" + id +
               "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@198.51.100.7>;tag=f" + id +
               "\r\nTo: <sip:alice@example.org>\r\nCall-ID: c" + id + "\r\nCSeq: 1 INVITE\r\n"
               "Contact: <sip:bob@198.51.100.7>\r\nContent-Length: 0\r\n\r\n";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Driver d;
    Reader in{data, size};
    int steps = 0;
    while (!in.empty() && ++steps < 512) {
        const std::uint8_t op = in.byte();
        const unsigned pick = (op >> 3) & 3;
        const Instant now = at_ms(d.now_ms);
        switch (op % 8) {
            case 0:
                (void)d.ua.receive(NetworkInput::Datagram{source(pick), local(), kUdp, in.chunk()}, now);
                break;
            case 1:
                d.advance(std::uint64_t{in.byte()} * 100);
                break;
            case 2:
                (void)d.ua.receive(NetworkInput::Stream{kTcp, in.chunk()}, now);
                break;
            case 3:
                if (op & 8) (void)d.ua.receive(NetworkInput::Lost{kTcp, TransportFailure::Reset}, now);
                else (void)d.ua.receive(NetworkInput::Closed{kTcp}, now);
                break;
            case 4:
                d.bind_tcp();
                break;
            case 5: {
                const std::string text = d.invite(in.byte());
                (void)d.ua.receive(NetworkInput::Datagram{source(pick), local(), kUdp, text}, now);
                break;
            }
            case 6:
                if (d.latest) {
                    (void)d.ua.set_focus(*d.latest, op & 8);
                    (void)d.ua.current_contact(*d.latest, now);
                    (void)d.ua.check_advertised(*d.latest, "<sip:a@127.0.0.1>", std::nullopt);
                }
                if (op & 16) {
                    d.ua.remove_account(d.spare);
                    d.spare = d.ua.add_account(line("tcp", true, kTcp));
                    CHECK(d.ua.accounts().size() == 3);
                }
                break;
            case 7:
                if (op & 8) d.ua.start_recording("fuzz");
                else (void)d.ua.stop_recording();
                break;
        }
        d.drain();
    }
    // Time runs out for everything still open; a bounded number of wake-ups settles it.
    for (int i = 0; i < 64; ++i) d.advance(60'000);
    return 0;
}
