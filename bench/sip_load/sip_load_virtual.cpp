// The calls of sip_load, fed to one Endpoint in memory on a virtual clock: SIPp's `uac`
// scenario written here (INVITE with a session description, ACK, BYE), answered as
// sip_load answers it (200 with a session description, 200 to the BYE). No socket, no
// SIPp, no wait: the clock moves 1/rate seconds a call and the endpoint's deadlines are
// served as it passes them, so a run of 120 s of calls takes a few seconds and the CPU
// time measured is the engine's alone. Prints the CPU per call by 10 s of the virtual
// clock, the last interval over the first, and over the cheapest interval once the calls
// of the first 40 s linger (a call's transactions outlive it by 32 s, so from then on
// as many linger as ever will). A rise here is the engine's; a rise that shows only in
// sip_load is the sockets', SIPp's or the machine's.
//
//   sip_load_virtual [--rate N] [--calls N]
//
// Exits 1 when a call went unanswered or the tables did not drain afterwards.
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/endpoint/endpoint.hpp"

namespace {

using namespace kelvor;

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const std::string kAnswerSdp =
    "v=0\r\no=load 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
const std::string kOfferSdp =
    "v=0\r\no=user1 53655765 2353687637 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

struct VirtualHost {
    Endpoint* ep = nullptr;
    std::uint64_t nanos = 1'000'000'000ull * 1000;
    std::string contact = "<sip:load@127.0.0.1:5060>";
    SocketAddr local{IpAddr::v4(127, 0, 0, 1), 5060};
    SocketAddr peer{IpAddr::v4(127, 0, 0, 1), 5061};
    TransportId transport{1};
    std::uint64_t invites = 0, byes = 0, oks_to_invite = 0, oks_to_bye = 0, refused = 0;
    // The To tag of the last 200 to an INVITE: the call's ACK and BYE carry it.
    std::string to_tag;
    std::string message;

    Instant now() const { return Instant{nanos / 1'000'000'000, static_cast<std::uint32_t>(nanos % 1'000'000'000)}; }

    void drain() {
        for (;;) {
            bool any = false;
            while (auto e = ep->poll_event()) {
                any = true;
                if (const auto* invite = e->get_if<Event::IncomingInvite>()) {
                    ++invites;
                    OutgoingResponse ok(StatusCode(200));
                    ok.with_contact(contact).with_body("application/sdp", SharedBytes(kAnswerSdp));
                    if (!ep->respond_invite(invite->transaction, std::move(ok), now())) ++refused;
                } else if (const auto* bye = e->get_if<Event::IncomingBye>()) {
                    ++byes;
                    if (!ep->respond(bye->transaction, OutgoingResponse(StatusCode(200)), now())) ++refused;
                }
            }
            while (auto t = ep->poll_transmit()) {
                any = true;
                note_answer(t->payload.bytes());
            }
            if (!any) return;
        }
    }

    // What SIPp reads of an answer: its status, its CSeq method and the To tag.
    void note_answer(std::string_view bytes) {
        if (!bytes.starts_with("SIP/2.0 200")) return;
        if (bytes.find("CSeq: 2 BYE") != std::string_view::npos) {
            ++oks_to_bye;
            return;
        }
        if (bytes.find("CSeq: 1 INVITE") == std::string_view::npos) return;
        const auto to = bytes.find("\r\nTo:");
        const auto tag = to == std::string_view::npos ? to : bytes.find("tag=", to);
        if (tag == std::string_view::npos) return;
        const auto end = bytes.find_first_of(";\r", tag + 4);
        to_tag.assign(bytes.substr(tag + 4, end - (tag + 4)));
        ++oks_to_invite;
    }

    void feed() {
        TransportInput::Datagram d{peer, local, std::string_view(message), transport};
        (void)ep->receive(TransportInput(d), now());
        drain();
    }

    void serve_deadlines() {
        if (auto due = ep->poll_timeout(); due && *due <= now()) {
            ep->handle_timeout(now());
            drain();
        }
    }

    // The n-th call as SIPp's uac places it: the same fields in the same order.
    void place(long n) {
        const std::string number = std::to_string(n);
        const std::string common = "From: sipp <sip:sipp@127.0.0.1:5061>;tag=4242SIPpTag00" + number +
                                   "\r\nTo: service <sip:service@127.0.0.1:5060>";
        const std::string call_id = "\r\nCall-ID: " + number + "-4242@127.0.0.1\r\n";
        const std::string tail = "Contact: sip:sipp@127.0.0.1:5061\r\nMax-Forwards: 70\r\nSubject: Performance Test\r\n";
        auto via = [&](int k) { return "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-4242-" + number + "-" + std::to_string(k) + "\r\n"; };
        message = "INVITE sip:service@127.0.0.1:5060 SIP/2.0\r\n" + via(0) + common + call_id + "CSeq: 1 INVITE\r\n" + tail +
                  "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(kOfferSdp.size()) + "\r\n\r\n" +
                  kOfferSdp;
        to_tag.clear();
        feed();
        if (to_tag.empty()) return;
        const std::string answered = common + ";tag=" + to_tag + call_id;
        message = "ACK sip:service@127.0.0.1:5060 SIP/2.0\r\n" + via(5) + answered + "CSeq: 1 ACK\r\n" + tail +
                  "Content-Length: 0\r\n\r\n";
        feed();
        message = "BYE sip:service@127.0.0.1:5060 SIP/2.0\r\n" + via(7) + answered + "CSeq: 2 BYE\r\n" + tail +
                  "Content-Length: 0\r\n\r\n";
        feed();
    }
};

}  // namespace

int main(int argc, char** argv) {
    long rate = 1000, calls = 120000;
    if (argc % 2 == 0) {
        std::fprintf(stderr, "options come in pairs: --name value\n");
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view a = argv[i];
        if (a == "--rate") rate = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--calls") calls = std::strtol(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (rate <= 0 || rate > 1'000'000 || calls <= 0) return 2;

    // The limits sip_load raises: every call of the run may be in some table at once.
    EndpointConfig config;
    config.keepalive_interval = std::nullopt;
    config.max_server_transactions = static_cast<std::size_t>(rate) * 40;
    config.max_dialogs = static_cast<std::size_t>(rate) * 40;
    std::array<std::uint8_t, 32> entropy{};
    entropy.fill(7);
    auto endpoint = Endpoint::create(config, std::span<const std::uint8_t, 32>(entropy));
    if (!endpoint) {
        std::fprintf(stderr, "endpoint: %s\n", endpoint.error().message().c_str());
        return 1;
    }
    VirtualHost host;
    host.ep = &*endpoint;
    TransportInput::Bound bound{host.transport, TransportProtocol::Udp, host.local, std::nullopt};
    if (!endpoint->receive(TransportInput(bound), host.now())) return 1;
    host.drain();

    constexpr std::uint64_t kInterval = 10'000'000'000ull;
    const std::uint64_t step = 1'000'000'000ull / static_cast<std::uint64_t>(rate);
    std::vector<double> per_call;
    double mark = threadCpuSeconds();
    long in_interval = 0;
    std::uint64_t interval_start = host.nanos;
    for (long n = 1; n <= calls; ++n) {
        host.nanos += step;
        host.serve_deadlines();
        host.place(n);
        ++in_interval;
        if (host.nanos - interval_start >= kInterval) {
            const double now = threadCpuSeconds();
            per_call.push_back((now - mark) * 1e6 / static_cast<double>(in_interval));
            mark = now;
            in_interval = 0;
            interval_start = host.nanos;
        }
    }
    // Every transaction and dialog runs out within 40 s of the last call.
    for (int ms = 0; ms < 40'000 && host.ep->poll_timeout(); ++ms) {
        host.nanos += 1'000'000;
        host.serve_deadlines();
    }
    const bool drained = !host.ep->poll_timeout();

    std::printf("sip_load_virtual: %ld calls/s, %ld calls, virtual clock\n", rate, calls);
    std::printf("  INVITEs %llu answered %llu, BYEs %llu answered %llu, answers refused %llu; tables %s\n",
                static_cast<unsigned long long>(host.invites), static_cast<unsigned long long>(host.oks_to_invite),
                static_cast<unsigned long long>(host.byes), static_cast<unsigned long long>(host.oks_to_bye),
                static_cast<unsigned long long>(host.refused), drained ? "drained" : "not drained");
    std::printf("  CPU per call, by 10 s interval:");
    for (std::size_t i = 0; i < per_call.size(); ++i) std::printf("%s %.1f us", i % 6 == 0 ? "\n   " : ",", per_call[i]);
    std::printf("\n");
    if (per_call.size() >= 2)
        std::printf("  last interval over the first: %.2f\n", per_call.back() / per_call.front());
    if (per_call.size() >= 6) {
        const double least = *std::min_element(per_call.begin() + 4, per_call.end());
        std::printf("  last interval over the cheapest from 40 s on: %.2f\n", per_call.back() / least);
    }
    const auto all = static_cast<std::uint64_t>(calls);
    const bool answered = host.invites == all && host.oks_to_invite == all && host.byes == all && host.oks_to_bye == all;
    return answered && host.refused == 0 && drained ? 0 : 1;
}
