#pragma once
// A host in one object for call tests through the C interface: a UDP socket of its own on
// 127.0.0.1, a stack bound to it, and the loop that carries messages both ways, with every
// wait bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../ffi_harness.hpp"
#include "sipp_process.hpp"

namespace kelvor::ffi::test::call_host {

using namespace std::chrono_literals;
using interop::SippProcess;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 30s;

inline const std::string kAnswerSdp =
    "v=0\r\no=host 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 41000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";

inline std::string scenario(const char* name) { return std::string(KELVOR_FFI_SIPP_DIR) + "/" + name; }

// A host in one object: a UDP socket of its own on 127.0.0.1, the stack bound to it, and
// the loop that carries messages both ways until SIPp exits.
// The first line of a message for the log; a datagram without one (a STUN answer on a
// stack that maps its signalling socket) is logged whole rather than read past its end.
inline std::string first_line(std::string_view bytes) { return std::string(bytes.substr(0, bytes.find("\r\n"))); }

class Host {
public:
    explicit Host(std::uint32_t max_dialogs = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
        // Each host draws its own Call-IDs, tags and branches: a proxy that saw another
        // test's INVITE with the same ones would take this one for its retransmission.
        config.entropy[0] ^= static_cast<std::uint8_t>(port);
        config.entropy[1] ^= static_cast<std::uint8_t>(port >> 8);
        config.bind = "127.0.0.1:" + std::to_string(port);
        config.c.max_dialogs = max_dialogs;
        stack = std::make_unique<Stack>(config);
    }
    ~Host() {
        stack.reset();
        if (fd_ >= 0) ::close(fd_);
        for (const auto& [number, fd] : streams_) ::close(fd);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool ready() const { return stack && stack->handle != 0; }
    std::uint64_t h() const { return stack->handle; }
    std::uint64_t now_ms() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }

    // One turn: poll (events reach `on_event` through the collector), send what waits,
    // take in what arrived.
    void turn() {
        const std::size_t before = config.events.seen.size();
        EXPECT_EQ(kelvor_stack_poll(h(), now_ms(), nullptr), KELVOR_STATUS_OK) << last_error();
        for (std::size_t i = before; i < config.events.seen.size(); ++i) {
            if (on_event) on_event(config.events.seen[i]);
        }
        exchange();
    }

    // The messages of one turn without its poll: what the stack has to send goes out, and
    // what arrived is taken in, while the events these cause wait for the next poll.
    void exchange() {
        for (int i = 0; i < 64; ++i) {
            const Taken t = take_transmit(h());
            if (t.status != KELVOR_STATUS_OK || t.bytes.empty()) break;
            sent.push_back(t.bytes);
            log += "-> " + t.bytes.substr(0, t.bytes.find("\r\n")) + "\n";
            if (auto carrier = carriers_.find(t.transport); t.protocol != KELVOR_TRANSPORT_UDP && carrier != carriers_.end()) {
                EXPECT_TRUE(carrier->second.write(t.bytes)) << "transport " << t.transport;
                continue;
            }
            if (auto stream = streams_.find(t.transport); t.protocol != KELVOR_TRANSPORT_UDP && stream != streams_.end()) {
                EXPECT_EQ(::send(stream->second, t.bytes.data(), t.bytes.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(t.bytes.size()));
                continue;
            }
            sockaddr_in to{};
            to.sin_family = AF_INET;
            const auto colon = t.destination.rfind(':');
            ::inet_pton(AF_INET, t.destination.substr(0, colon).c_str(), &to.sin_addr);
            to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(t.destination.substr(colon + 1))));
            ::sendto(fd_, t.bytes.data(), t.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 10);
        char buffer[65536];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        for (ssize_t n; (n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len)) > 0;
             from_len = sizeof from) {
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            const std::string sender = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
            log += "<- " + first_line(std::string_view(buffer, static_cast<std::size_t>(n))) + "\n";
            received.emplace_back(buffer, static_cast<std::size_t>(n));
            EXPECT_EQ(kelvor_stack_receive_datagram(h(), KELVOR_TRANSPORT_MAIN, reinterpret_cast<const std::uint8_t*>(buffer),
                                                    n, sender.data(), sender.size(), nullptr, 0, now_ms()),
                      KELVOR_STATUS_OK)
                << last_error();
        }
        for (const auto& [number, fd] : streams_) {
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
                log += "<= " + first_line(std::string_view(buffer, static_cast<std::size_t>(n))) + "\n";
                EXPECT_EQ(kelvor_stack_receive_stream(h(), number, reinterpret_cast<const std::uint8_t*>(buffer),
                                                      static_cast<std::size_t>(n), now_ms()),
                          KELVOR_STATUS_OK)
                    << last_error();
            }
        }
        for (const auto& [number, carrier] : carriers_) {
            const std::string in = carrier.read();
            if (in.empty()) continue;
            log += "<= " + in.substr(0, in.find("\r\n")) + "\n";
            EXPECT_EQ(kelvor_stack_receive_stream(h(), number, reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                                                  now_ms()),
                      KELVOR_STATUS_OK)
                << last_error();
        }
    }

    // A connection the host carries in its own way (TLS, say), bound to the stack as
    // transport `number`: what the stack sends on it goes to `write`, and what `read`
    // gives on each turn is handed in.
    struct Carrier {
        std::function<bool(std::string_view)> write;
        std::function<std::string()> read;
    };
    void carry(std::uint32_t number, Carrier carrier) { carriers_[number] = std::move(carrier); }

    // A TCP connection of the host's to `remote` (an address and port), bound to the stack
    // as transport `number`; messages for it leave and arrive on it from then on.
    // The peer may still be starting: a SIPp just launched listens after a moment, which on a
    // loaded machine has taken over 2 s, so attempts go on for up to 10 s, each on a fresh
    // socket (one whose connect was refused is not reused).
    bool connect_stream(std::uint32_t number, std::uint16_t remote_port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(remote_port);
        int c = -1;
        bool connected = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!connected && std::chrono::steady_clock::now() < give_up) {
            c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (c < 0) break;
            connected = ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
            if (connected) break;
            ::close(c);
            c = -1;
            ::poll(nullptr, 0, 20);
        }
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (!connected || ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
            if (c >= 0) ::close(c);
            return false;
        }
        const std::string here = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
        const std::string there = "127.0.0.1:" + std::to_string(remote_port);
        if (kelvor_stack_transport_bind(h(), number, KELVOR_TRANSPORT_TCP, here.data(), here.size(), there.data(),
                                        there.size(), now_ms(), nullptr) != KELVOR_STATUS_OK) {
            ::close(c);
            return false;
        }
        streams_[number] = c;
        return true;
    }

    // Turns until SIPp exits (its status) or the limit passes (none, SIPp killed).
    std::optional<int> run(SippProcess& sipp) {
        std::optional<int> exit;
        const auto until = Clock::now() + kLimit;
        while (!exit && Clock::now() < until) {
            turn();
            exit = sipp.poll_exit();
        }
        if (!exit) {
            sipp.kill_now();
            return std::nullopt;
        }
        for (int i = 0; i < 5; ++i) turn();  // what SIPp's last message caused
        return exit;
    }

    // Moves the stack's clock `ahead` of the wall's, as if that time had passed at once.
    void skip(std::chrono::milliseconds ahead) { start_ -= ahead; }

    // Turns until `done`, at most `limit`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            turn();
            if (done()) return true;
        }
        return done();
    }

    const Seen* last(std::uint32_t kind) const {
        const Seen* out = nullptr;
        for (const Seen& s : config.events.seen) {
            if (s.kind == kind) out = &s;
        }
        return out;
    }
    std::vector<std::string> sent_starting(const std::string& start) const {
        std::vector<std::string> out;
        for (const std::string& m : sent) {
            if (m.starts_with(start)) out.push_back(m);
        }
        return out;
    }

    Config config;
    std::unique_ptr<Stack> stack;
    std::uint16_t port = 0;
    std::function<void(const Seen&)> on_event;
    std::vector<std::string> sent;
    // The datagrams that reached the host's socket, as they arrived.
    std::vector<std::string> received;
    std::string log;

private:
    int fd_ = -1;
    // The host's TCP connections by the stack transport each is bound as.
    std::map<std::uint32_t, int> streams_;
    std::map<std::uint32_t, Carrier> carriers_;
    Clock::time_point start_ = Clock::now();
};

// `user` (whose password is the name and "pw") as an account at the peers fixture's
// Kamailio, reached from the host's socket; 0 when the stack refused it.
inline std::uint64_t account_at_kamailio(Host& host, const std::string& user) {
    AccountRecord r;
    r.aor = "sip:" + user + "@127.0.0.1:25060";
    r.registrar = "sip:127.0.0.1:25060";
    r.contact = "sip:" + user + "@127.0.0.1:" + std::to_string(host.port);
    r.registrar_address = "127.0.0.1:25060";
    r.auth_user = user;
    r.auth_password = user + "pw";
    std::uint64_t account = 0;
    if (kelvor_account_add(host.h(), r.get(), &account) != KELVOR_STATUS_OK) return 0;
    return account;
}

inline std::unique_ptr<SippProcess> start_sipp(std::vector<std::string> args, std::uint16_t sipp_port, std::string& error) {
    const auto media = interop::free_udp_port_pair();
    if (!media) {
        error = "no free media ports";
        return nullptr;
    }
    args.insert(args.end(), {"-m", "1", "-nostdin", "-timeout", "20s", "-timeout_error", "-i", "127.0.0.1", "-p",
                             std::to_string(sipp_port), "-mp", std::to_string(*media), "-trace_msg", "-message_file",
                             "messages.log", "-trace_err", "-error_file", "errors.log"});
    return SippProcess::start(args, error);
}

}  // namespace kelvor::ffi::test::call_host
