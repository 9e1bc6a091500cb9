// What one wake-up costs the user agent while calls linger: `poll_timeout` and
// `handle_timeout` with nothing due, for an agent carrying the given number of answered
// calls whose session timers run. The cost of a wake should not grow with the calls.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kelvor-core/endpoint/config.hpp"
#include "kelvor-ua/agent.hpp"

namespace {

using namespace kelvor;
using namespace kelvor::ua;

constexpr TransportId kUdp{1};

SocketAddr at(std::uint8_t last, std::uint16_t port) {
    SocketAddr s;
    s.ip = IpAddr::v4(127, 0, 0, last);
    s.port = port;
    return s;
}

Uri uri(std::string_view text) {
    auto u = Uri::parse(text);
    if (!u) std::abort();
    return *u;
}

// `n` makes the Call-ID, From tag and branch unique to a call, and a call's ACK repeats the first
// two to match its INVITE. The branch also contains the method, so the ACK gets its own, as the
// ACK of a 2xx must. `to_tag` is appended as it is and has to bring its own ";tag=".
std::string request(const std::string& method, std::uint64_t n, const std::string& to_tag, const std::string& body) {
    const std::string id = std::to_string(n);
    std::string m = method + " sip:bench@127.0.0.1:5060 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK" + method + id + "\r\n"
                             "Max-Forwards: 70\r\n"
                             "From: <sip:peer@127.0.0.2:5070>;tag=t" + id + "\r\n"
                             "To: <sip:bench@127.0.0.1:5060>" + to_tag + "\r\n"
                             "Call-ID: wake-" + id + "\r\n"
                             "CSeq: 1 " + method + "\r\n"
                             "Contact: <sip:peer@127.0.0.2:5070>\r\n";
    // Naming the called side as refresher leaves the refresh to the agent under test, so each call
    // keeps a timer of its own there.
    if (method == "INVITE") m += "Supported: timer\r\nSession-Expires: 1800;refresher=uas\r\n";
    if (!body.empty()) m += "Content-Type: application/sdp\r\n";
    m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return m;
}

const std::string kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\n";
const std::string kAnswer =
    "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

void Wake(benchmark::State& state) {
    const auto calls = static_cast<std::uint64_t>(state.range(0));
    EndpointConfig config;
    // Switches keep-alives off, so they add no timed work to the wakes being measured.
    config.keepalive_interval.reset();
    config.max_dialogs = calls + 16;
    // Fixed entropy in place of random bytes keeps runs repeatable.
    std::array<std::uint8_t, 32> entropy{};
    for (std::size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto made = UserAgent::create(config, entropy);
    if (!made) std::abort();
    UserAgent ua = std::move(*made);
    Instant now{1000, 0};
    const SocketAddr local = at(1, 5060), peer = at(2, 5070);
    (void)ua.receive(NetworkInput::Bound{kUdp, local, TransportProtocol{TransportProtocol::Udp}, std::nullopt}, now);
    // The peer is the account's own server: its INVITEs pass the per-source rate limit.
    ua.add_account(Account(uri("sip:bench@example.org"), std::nullopt, uri("sip:bench@127.0.0.1"), peer, kUdp));
    std::uint64_t up = 0;
    for (std::uint64_t n = 0; n < calls; ++n) {
        now = now.plus(Duration{0, 100'000});
        (void)ua.receive(NetworkInput::Datagram{peer, local, kUdp, request("INVITE", n, "", kOffer)}, now);
        std::optional<CallHandle> call;
        // Empties the event queue and keeps the handle of the incoming call; other events are
        // dropped.
        while (auto e = ua.poll_event())
            if (auto* c = e->get_if<event::IncomingCall>()) call = c->call;
        // A call that did not arrive or could not be answered is passed over. It does not stop the
        // run but shows as a lower calls_up.
        if (!call || !ua.answer(*call, kAnswer, now)) continue;
        std::string tag;
        while (auto t = ua.poll_transmit()) {
            std::string_view b = t->payload.bytes();
            if (!b.starts_with("SIP/2.0 200")) continue;
            const auto to = b.find("\r\nTo: ");
            const auto t0 = b.find(";tag=", to);
            tag = std::string(b.substr(t0, b.find("\r\n", t0) - t0));
        }
        (void)ua.receive(NetworkInput::Datagram{peer, local, kUdp, request("ACK", n, tag, "")}, now);
        while (ua.poll_event()) {
        }
        if (ua.call_state(*call) == CallState::Confirmed) ++up;
    }
    // Past the transactions' own timers, well before any session refresh.
    now = now.plus(Duration{60, 0});
    // Runs the timers that came due during set-up, and the two loops below empty the queues, so
    // none of this falls into the timed part.
    ua.handle_timeout(now);
    while (ua.poll_transmit()) {
    }
    while (ua.poll_event()) {
    }
    // `now` stands still from here on, so each iteration meets the same idle agent.
    for (auto _ : state) {
        benchmark::DoNotOptimize(ua.poll_timeout());
        ua.handle_timeout(now);
    }
    // Compare this with the argument: a smaller number means the agent carried fewer calls than
    // the row claims.
    state.counters["calls_up"] = static_cast<double>(up);
}

BENCHMARK(Wake)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
