// What the C boundary adds. "Ours" is a stack driven through kelvor.h; its peer ("Agent")
// is the same user agent and media engine driven directly, as a C++ host embedding the
// engine would: the same datagrams in, the same events drained, the same messages out.
// One iteration is a call that arrives and is cancelled: INVITE, CANCEL and the ACK of
// the 487, each followed by a poll and the drain of what is to be sent. The clock moves
// 700 ms a step on both sides: an INVITE every 2.1 s stays inside the agent's INVITE rate
// limit (one per 2 s after a burst), so every one becomes a call, and finished
// transactions leave at the same pace on both sides.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelvor-core/endpoint/config.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor.h"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/ua/agent_port.hpp"

namespace {

constexpr const char* kPeer = "127.0.0.1:5070";

std::string message(const std::string& method, std::uint64_t n, const std::string& extra = "") {
    const std::string id = std::to_string(n);
    const std::string cseq_method = method == "ACK" || method == "CANCEL" ? method : "INVITE";
    return method + " sip:bench@127.0.0.1:5060 SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKbench" + id + "\r\n"
                    "Max-Forwards: 70\r\n"
                    "From: \"Bench\" <sip:peer@127.0.0.1:5070>;tag=t" + id + "\r\n"
                    "To: <sip:bench@127.0.0.1:5060>" + extra + "\r\n"
                    "Call-ID: bench-" + id + "\r\n"
                    "CSeq: 1 " + cseq_method + "\r\n"
                    "Contact: <sip:peer@127.0.0.1:5070>\r\n"
                    "Content-Length: 0\r\n\r\n";
}

// The To tag of the 487 is needed for the ACK; both sides read it from what they sent.
std::string to_tag(const std::string& response) {
    const auto to = response.find("\r\nTo: ");
    const auto tag = response.find(";tag=", to);
    if (to == std::string::npos || tag == std::string::npos) return {};
    return response.substr(tag, response.find("\r\n", tag) - tag);
}

std::array<std::uint8_t, 32> seed(std::uint8_t base) {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(base + i);
    return s;
}

struct CApi {
    std::array<std::uint8_t, 32> entropy = seed(1);
    std::array<std::uint8_t, 32> media_seed = seed(101);
    std::uint64_t stack = 0;
    std::uint64_t now_ms = 0;
    std::uint64_t events = 0;
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(65536);
    std::array<char, KELVOR_ADDRESS_BYTES> destination{};
    std::string last;

    static void on_event(const kelvor_event_t*, void* user) { ++static_cast<CApi*>(user)->events; }

    CApi() {
        const std::string bind = "127.0.0.1:5060";
        kelvor_stack_config_t c{};
        c.size = sizeof c;
        c.event_callback = on_event;
        c.event_user_data = this;
        c.transport = KELVOR_TRANSPORT_UDP;
        c.bind_address = bind.data();
        c.bind_address_len = bind.size();
        c.entropy = entropy.data();
        c.entropy_len = entropy.size();
        c.media_seed = media_seed.data();
        c.media_seed_len = media_seed.size();
        kelvor_stack_create(&c, &stack);
    }
    ~CApi() { kelvor_stack_destroy(stack); }

    void step(const std::string& bytes) {
        now_ms += 700;
        kelvor_stack_receive_datagram(stack, KELVOR_TRANSPORT_MAIN, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      bytes.size(), kPeer, 14, nullptr, 0, now_ms);
        kelvor_stack_poll(stack, now_ms, nullptr);
        for (;;) {
            kelvor_transmit_t t{};
            t.size = sizeof t;
            t.data = data.data();
            t.capacity = data.size();
            t.destination = destination.data();
            t.destination_capacity = destination.size();
            if (kelvor_stack_poll_transmit(stack, &t) != KELVOR_STATUS_OK || t.len == 0) break;
            last.assign(reinterpret_cast<const char*>(data.data()), t.len);
        }
    }
};

struct Direct {
    std::unique_ptr<kelvor::ua::UserAgent> agent;
    std::unique_ptr<kelvor::AgentPort> port;
    std::unique_ptr<kelvor::MediaEngine> media;
    kelvor::Instant now{};
    kelvor::SocketAddr local{kelvor::IpAddr::v4(127, 0, 0, 1), 5060};
    kelvor::SocketAddr peer{kelvor::IpAddr::v4(127, 0, 0, 1), 5070};
    std::uint64_t events = 0;
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(65536);
    std::string last;

    Direct() {
        kelvor::EndpointConfig config;
        agent = std::make_unique<kelvor::ua::UserAgent>(std::move(*kelvor::ua::UserAgent::create(config, seed(1))));
        port = std::make_unique<kelvor::AgentPort>(*agent);
        media = std::make_unique<kelvor::MediaEngine>(std::move(*kelvor::MediaEngine::create(
            kelvor::codec::CodecCatalog{}, kelvor::MediaConfig{}, kelvor::WallClock{}, seed(101))));
        (void)agent->keep_registrar_flows_alive(kelvor::Duration{25, 0}, now);
        (void)agent->receive(kelvor::ua::NetworkInput::Bound{kelvor::TransportId{0}, local,
                                                             kelvor::TransportProtocol::Udp, std::nullopt},
                             now);
    }

    void step(const std::string& bytes) {
        now = now.plus(kelvor::Duration::from_millis(700));
        (void)agent->receive(kelvor::ua::NetworkInput::Datagram{peer, local, kelvor::TransportId{0}, bytes}, now);
        agent->handle_timeout(now);
        media->handle_timeout(now);
        while (auto polled = media->poll_event(*port, now)) {
            // The application reads the agent's own form of each event, as the stack does.
            if (std::holds_alternative<kelvor::UaEvent>(*polled) && port->last_taken()) {
                auto copy = std::make_shared<const kelvor::ua::UaEvent>(*port->last_taken());
                benchmark::DoNotOptimize(copy);
            }
            ++events;
        }
        (void)agent->poll_timeout();
        (void)media->poll_timeout();
        while (auto t = agent->poll_transmit()) {
            const std::string_view b = t->payload.bytes();
            std::memcpy(data.data(), b.data(), b.size());
            last.assign(b);
        }
    }
};

template <class Side>
void received_invite(benchmark::State& state) {
    Side side;
    std::uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        side.step(message("INVITE", n));
        side.step(message("CANCEL", n));
        side.step(message("ACK", n, to_tag(side.last)));
    }
    state.counters["events"] = benchmark::Counter(static_cast<double>(side.events), benchmark::Counter::kAvgIterations);
}

void BM_ReceivedInvite_Ours(benchmark::State& state) { received_invite<CApi>(state); }
void BM_ReceivedInvite_Agent(benchmark::State& state) { received_invite<Direct>(state); }

// A poll of a stack with nothing to do: the lock, the clock rule, the timers and an
// empty drain.
void BM_PollIdle(benchmark::State& state) {
    CApi side;
    kelvor_stack_poll(side.stack, 0, nullptr);
    std::uint64_t now = 0;
    for (auto _ : state) {
        ++now;
        benchmark::DoNotOptimize(kelvor_stack_poll(side.stack, now, nullptr));
    }
}

}  // namespace

BENCHMARK(BM_ReceivedInvite_Ours);
BENCHMARK(BM_ReceivedInvite_Agent);
BENCHMARK(BM_PollIdle);
