// STUN and TURN through kelvor.h against a coturn this test starts on loopback (a config
// it writes, stopped by its PID), with the test as the host that owns every socket: a
// media socket's mapping, a relay allocated over UDP and over a TCP connection the host
// opens on request, and the network test against coturn and the peers fixture's Kamailio,
// then against the same with coturn stopped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../ffi_harness.hpp"

// Drives a stack through its C interface against a turnserver process, with the test doing the
// network input and output. Coturn writes the configuration, spawns the server and waits until it
// accepts connections. NatHost owns the sockets, and its until() repeats turn(), which polls the
// stack, carries out stream requests, sends queued bytes and feeds back what arrived. The stack's
// events are copied into seen, and stream requests are also queued for the next pass, so the
// callback itself makes no call into the stack. The tests start an operation, turn until the
// wanted event is there and then compare the copies.
extern char** environ;

namespace kelvor::ffi::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kTurnPort = 24478;
// The same port as kTurnPort, which goes into the server's configuration; the two must change
// together.
constexpr const char* kTurnAt = "127.0.0.1:24478";
constexpr const char* kUser = "carol";
constexpr const char* kPassword = "carol-turn-Pw";
constexpr const char* kKamailio = "127.0.0.1:25060";

// coturn on 127.0.0.1:24478 (UDP and TCP), relaying from 24500..24599, with one
// long-term user; stopped by its PID.
class Coturn {
public:
    // When the program is missing or does not start, ready_ stays false and pid_ is -1, so stop()
    // has nothing to do. Callers must ask ready() before using the server.
    Coturn() {
        if (::access("/usr/bin/turnserver", X_OK) != 0) return;
        // The process ID keeps the files of two test processes apart.
        folder_ = std::filesystem::temp_directory_path() / ("kelvor-ffi-coturn-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        const auto conf = folder_ / "turnserver.conf";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the server is spawned. Loopback peers have to be allowed because every address in
        // these tests is 127.0.0.1. no-tcp-relay concerns relayed TCP connections to peers;
        // clients can still reach the server over TCP.
        std::ofstream(conf) << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << kTurnPort
                            << "\nmin-port=24500\nmax-port=24599\nrelay-threads=1\nlt-cred-mech\nuser=" << kUser << ":"
                            << kPassword << "\nrealm=kelvor.test\nfingerprint\nallow-loopback-peers\nno-tls\nno-dtls\n"
                            << "no-cli\nno-tcp-relay\nuserdb=" << (folder_ / "turndb").string()
                            << "\npidfile=" << (folder_ / "turnserver.pid").string()
                            << "\nlog-file=stdout\nsimple-log\n";
        const std::string log = (folder_ / "turnserver.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The actions run in the child in the order added, so descriptor 1 is already the log when
        // it is duplicated to 2, and both outputs end up in one file.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // A named string, because argv keeps a pointer into it until the spawn is done.
        const std::string conf_text = conf.string();
        char* argv[] = {const_cast<char*>("turnserver"), const_cast<char*>("-c"), const_cast<char*>(conf_text.c_str()),
                        nullptr};
        // posix_spawn returns an error number and may leave pid_ with an unspecified value, so -1
        // is restored on failure.
        if (posix_spawn(&pid_, "/usr/bin/turnserver", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0) ready_ = wait_listening();
    }
    ~Coturn() {
        // The server goes first, as its database, log and PID file lie in the folder. Removal uses
        // the error_code form so that a failure does not throw out of a destructor.
        stop();
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    // A copy would signal the same process and remove the same folder a second time.
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    bool ready() const { return ready_; }
    // May be called repeatedly: once the child is reaped pid_ is -1 and further calls return at
    // once. The network test stops the server midway and the destructor calls this again.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto until = Clock::now() + 5s;
        int status = 0;
        // With WNOHANG the result is 0 while the child still runs; its PID, or -1 on an error,
        // ends the loop. Reaping it here leaves no zombie behind.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            // After 5 s of waiting the child is killed outright, and the blocking waitpid then
            // collects it.
            if (Clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
    }

private:
    // Its TCP listener answers within 10 s (the UDP one opens with it).
    bool wait_listening() {
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            // A new socket for each attempt, since the state of a socket after a failed connect is
            // unspecified.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(kTurnPort);
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) return true;
            int status = 0;
            // A server that exits early, for instance on a taken port, ends the wait at once. It
            // has been reaped by this call, so pid_ is cleared; otherwise stop() could signal a
            // number the system has given to another process.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

sockaddr_in sockaddr_of(const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    const auto colon = text.rfind(':');
    ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    return a;
}

// The reverse of sockaddr_of. The text has to match the stack's own spelling of addresses, because
// turn() picks sockets and the tests check events by comparing such strings.
std::string printed_address(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// A UDP socket on 127.0.0.1 at a port the system picks.
struct HostUdp {
    int fd = -1;
    std::string local;
    HostUdp() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Port 0 asks the system for a free one; getsockname then overwrites the address with the
        // real port, so local is usable as a name for this socket.
        sockaddr_in a = sockaddr_of("127.0.0.1:0");
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        local = printed_address(a);
    }
    ~HostUdp() { ::close(fd); }
    // A copy would close the same descriptor twice.
    HostUdp(const HostUdp&) = delete;
    HostUdp& operator=(const HostUdp&) = delete;
};

// One event, copied out of the callback. What a, b and texts hold depends on kind: outcome,
// signalling flag and local and mapped address for a mapping; outcome, code and local, relayed,
// mapped and reason for a relay; state, protocol and local and server address for a TURN stream. A
// network test fills test and two texts, and leaves a and b at 0.
struct HostSeen {
    std::uint32_t kind = 0;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::vector<std::string> texts;
    kelvor_network_test_event_t test{};
};

// A null pointer, as an absent field may have, becomes an empty string, so the tests can compare
// texts without checking for null.
std::string text_or_empty(const char* p, std::size_t n) { return p ? std::string(p, n) : std::string(); }

// The host: a signalling socket, media sockets, TCP connections to the TURN server on
// request, and the loop that carries everything between them and the stack.
class NatHost {
public:
    explicit NatHost(bool tcp_turn, bool with_turn = true) {
        // Members are constructed before this body runs, so the signalling socket is bound and its
        // port known.
        config_.bind = signalling_.local;
        // Each host draws its own Call-IDs and tags, apart from other tests' at the proxy.
        config_.entropy[0] ^= static_cast<std::uint8_t>(::getpid());
        // The next eight bits of the process ID: for 4660 (0x1234) the byte 0x34 goes into
        // entropy[0] and 0x12 into entropy[1].
        config_.entropy[1] ^= static_cast<std::uint8_t>(::getpid() >> 8);
        auto* c = const_cast<kelvor_stack_config_t*>(config_.get());
        c->event_callback = &NatHost::callback;
        // The stack keeps this address, so the host must not move while the stack lives. Its
        // HostUdp member, which cannot be copied, rules out copying or moving the host.
        c->event_user_data = this;
        c->nat = KELVOR_NAT_STUN;
        c->stun_server = kTurnAt;
        c->stun_server_len = std::strlen(kTurnAt);
        if (with_turn) {
            c->turn_server = kTurnAt;
            c->turn_server_len = std::strlen(kTurnAt);
            c->turn_username = kUser;
            c->turn_username_len = std::strlen(kUser);
            c->turn_password = reinterpret_cast<const std::uint8_t*>(kPassword);
            c->turn_password_len = std::strlen(kPassword);
            c->turn_transport = tcp_turn ? KELVOR_TRANSPORT_TCP : KELVOR_TRANSPORT_UDP;
        }
        // An expectation, because the ASSERT macros cannot be used in a constructor. On failure
        // the handle should be 0, which each test asserts right after construction.
        EXPECT_EQ(kelvor_stack_create(c, &stack_), KELVOR_STATUS_OK) << last_error();
    }
    ~NatHost() {
        // Destroyed in the body, while seen and the other members still exist for any event that
        // arrives during it; the TCP descriptors are closed after that.
        if (stack_) kelvor_stack_destroy(stack_);
        for (auto& [local, fd] : streams_) ::close(fd);
    }

    std::uint64_t h() const { return stack_; }
    std::uint64_t now_ms() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }
    // The first use of a name opens its socket and later uses return the same one. Entries are
    // never removed, so the reference holds for the host's lifetime.
    HostUdp& media(const std::string& name) {
        auto& slot = media_[name];
        if (!slot) slot = std::make_unique<HostUdp>();
        return *slot;
    }

    // Turns until `done` or the limit (10 s).
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        // The condition is tested after each turn, and false means that time ran out. A condition
        // that is never true makes this a plain run of the given length.
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            turn();
            if (done()) return true;
        }
        return false;
    }

    std::vector<HostSeen> of(std::uint32_t kind) const {
        std::vector<HostSeen> out;
        for (const HostSeen& s : seen)
            if (s.kind == kind) out.push_back(s);
        return out;
    }

    std::vector<HostSeen> seen;
    std::string wire;  // every byte the stack gave the host to send

private:
    static void callback(const kelvor_event_t* e, void* user) {
        auto* self = static_cast<NatHost*>(user);
        HostSeen s;
        s.kind = e->kind;
        if (e->kind == KELVOR_EVENT_KIND_NAT_MAPPING) {
            kelvor_nat_event_t n;
            // The payload is a plain byte array, so it is copied into a typed object instead of
            // being read through a cast pointer.
            std::memcpy(&n, e->payload.bytes, sizeof n);
            s.a = n.mapping;
            s.b = n.signalling;
            s.texts = {text_or_empty(n.local, n.local_len), text_or_empty(n.mapped, n.mapped_len)};
        } else if (e->kind == KELVOR_EVENT_KIND_NAT_RELAY) {
            kelvor_nat_relay_event_t r;
            std::memcpy(&r, e->payload.bytes, sizeof r);
            s.a = r.outcome;
            s.b = r.code;
            s.texts = {text_or_empty(r.local, r.local_len), text_or_empty(r.relayed, r.relayed_len), text_or_empty(r.mapped, r.mapped_len),
                       text_or_empty(r.reason, r.reason_len)};
        } else if (e->kind == KELVOR_EVENT_KIND_TURN_STREAM) {
            kelvor_turn_stream_event_t t;
            std::memcpy(&t, e->payload.bytes, sizeof t);
            s.a = t.state;
            s.b = t.protocol;
            s.texts = {text_or_empty(t.local, t.local_len), text_or_empty(t.server, t.server_len)};
            // Only queued here; turn() opens or closes the connection after its poll, outside the
            // callback.
            self->stream_requests_.push_back(s);
        } else if (e->kind == KELVOR_EVENT_KIND_NETWORK_TEST) {
            std::memcpy(&s.test, e->payload.bytes, sizeof s.test);
            s.texts = {text_or_empty(s.test.local, s.test.local_len), text_or_empty(s.test.mapped, s.test.mapped_len)};
            // The addresses are now in texts. Clearing the pointers keeps the stored copy from
            // referring to memory that belongs to the event.
            s.test.local = nullptr;
            s.test.mapped = nullptr;
        }
        self->seen.push_back(std::move(s));
    }

    void open_or_close_streams() {
        for (const HostSeen& r : stream_requests_) {
            const std::string& local = r.texts[0];
            if (r.a == KELVOR_TURN_STREAM_CLOSE) {
                // A close request for a connection that is already gone, for instance because the
                // server ended it, is passed over.
                if (auto it = streams_.find(local); it != streams_.end()) {
                    ::close(it->second);
                    streams_.erase(it);
                }
                continue;
            }
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to = sockaddr_of(r.texts[1]);
            // The socket still blocks here, so success or failure is known at once; it turns
            // non-blocking only after connecting. A failure is reported to the stack as a closed
            // connection.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ::close(fd);
                EXPECT_EQ(kelvor_stack_turn_closed(h(), local.data(), local.size(), now_ms()), KELVOR_STATUS_OK);
                continue;
            }
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            // The key is the local address named in the request, not the TCP socket's own. turn()
            // looks the connection up by the source of each outgoing message.
            streams_[local] = fd;
            EXPECT_EQ(kelvor_stack_turn_connected(h(), local.data(), local.size(), now_ms()), KELVOR_STATUS_OK)
                << last_error();
        }
        stream_requests_.clear();
    }

    void send_from(int fd, const std::string& destination, const std::string& bytes) {
        sockaddr_in to = sockaddr_of(destination);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // One pass. Stream requests come before sending, so that a connection opened in this pass can
    // already carry bytes. A failed ASSERT here leaves turn() only; until() goes on turning.
    void turn() {
        EXPECT_EQ(kelvor_stack_poll(h(), now_ms(), nullptr), KELVOR_STATUS_OK) << last_error();
        open_or_close_streams();
        for (Taken t = take_transmit(h()); t.status == KELVOR_STATUS_OK && !t.bytes.empty(); t = take_transmit(h())) {
            wire += t.bytes;
            send_from(signalling_.fd, t.destination, t.bytes);
        }
        // Normally ends at the first empty message; the limit keeps a stack that always has more
        // to send from holding the loop forever.
        for (int i = 0; i < 256; ++i) {
            std::vector<std::uint8_t> data(65536);
            std::array<char, KELVOR_ADDRESS_BYTES> to{};
            std::array<char, KELVOR_ADDRESS_BYTES> from{};
            kelvor_transmit_t t{};
            t.size = sizeof t;
            // The host provides the memory and its capacities, and the stack reports the lengths.
            // The strings below are built from those lengths.
            t.data = data.data();
            t.capacity = data.size();
            t.destination = to.data();
            t.destination_capacity = to.size();
            t.source = from.data();
            t.source_capacity = from.size();
            ASSERT_EQ(kelvor_stack_poll_stun(h(), &t), KELVOR_STATUS_OK) << last_error();
            if (t.len == 0) break;
            const std::string bytes(reinterpret_cast<const char*>(data.data()), t.len);
            const std::string source(from.data(), t.source_len);
            wire += bytes;
            if (t.protocol == KELVOR_TRANSPORT_UDP) {
                // The server reports the address a request came from, so it must leave from the
                // very socket it asks about. A source that matches no media socket is not sent.
                for (auto& [name, socket] : media_) {
                    if (socket->local == source) send_from(socket->fd, std::string(to.data(), t.destination_len), bytes);
                }
            } else if (auto it = streams_.find(source); it != streams_.end()) {
                // The whole message must be taken, since a part left out would break the framing
                // of the TCP stream. MSG_NOSIGNAL turns a write to a closed connection into an
                // error instead of a signal that ends the test process.
                ASSERT_EQ(::send(it->second, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
            }
        }
        // Built anew on each pass, because media sockets and streams come and go between turns.
        std::vector<pollfd> fds{{signalling_.fd, POLLIN, 0}};
        for (auto& [name, socket] : media_) fds.push_back({socket->fd, POLLIN, 0});
        for (auto& [local, fd] : streams_) fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 10);
        char buffer[65536];
        auto drain_udp = [&](int fd, const std::string& local, bool media) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            for (ssize_t n; (n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
                 len = sizeof from) {
                const std::string sender = printed_address(from);
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
                if (media) {
                    // The local address goes along so that the stack can tell which media socket
                    // the answer belongs to. Datagrams on the signalling socket take the SIP entry
                    // point instead.
                    EXPECT_EQ(kelvor_stack_receive_stun(h(), bytes, n, sender.data(), sender.size(), local.data(),
                                                        local.size(), now_ms()),
                              KELVOR_STATUS_OK)
                        << last_error();
                } else {
                    kelvor_stack_receive_datagram(h(), KELVOR_TRANSPORT_MAIN, bytes, n, sender.data(), sender.size(),
                                                  nullptr, 0, now_ms());
                }
            }
        };
        drain_udp(signalling_.fd, signalling_.local, false);
        for (auto& [name, socket] : media_) drain_udp(socket->fd, socket->local, true);
        // No increment in the loop header: erase already returns the next iterator, so only
        // streams that stay are stepped over.
        for (auto it = streams_.begin(); it != streams_.end();) {
            const ssize_t n = ::recv(it->second, buffer, sizeof buffer, 0);
            // One read per pass is enough, as poll reports remaining bytes again at the next turn.
            // A negative result, usual when nothing is waiting, leaves the stream in place.
            if (n > 0) {
                EXPECT_EQ(kelvor_stack_turn_receive(h(), it->first.data(), it->first.size(),
                                                    reinterpret_cast<const std::uint8_t*>(buffer), n, now_ms()),
                          KELVOR_STATUS_OK)
                    << last_error();
            }
            if (n == 0) {
                // The stack is told before the entry is erased, because the address it receives is
                // the map's own key.
                kelvor_stack_turn_closed(h(), it->first.data(), it->first.size(), now_ms());
                ::close(it->second);
                it = streams_.erase(it);
                continue;
            }
            ++it;
        }
    }

    Config config_;
    HostUdp signalling_;
    std::map<std::string, std::unique_ptr<HostUdp>> media_;
    std::map<std::string, int> streams_;
    std::vector<HostSeen> stream_requests_;
    std::uint64_t stack_ = 0;
    Clock::time_point start_ = Clock::now();
};

class FfiCoturn : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before anything is started, so a machine without the program skips the test
        // instead of failing it. Each test gets a server of its own.
        if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed (Debian package coturn)";
        coturn = std::make_unique<Coturn>();
        ASSERT_TRUE(coturn->ready()) << "coturn did not listen on " << kTurnAt << " within 10 s";
    }
    std::unique_ptr<Coturn> coturn;
};

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Over UDP and over a TCP connection the host opens when asked: the media socket's
// mapping arrives, and then its relay.
class FfiCoturnRelay : public FfiCoturn, public ::testing::WithParamInterface<bool> {};

TEST_P(FfiCoturnRelay, MediaSocketIsMappedAndRelayed) {
    const bool tcp = GetParam();
    NatHost host(tcp);
    ASSERT_NE(host.h(), 0u);
    HostUdp& media = host.media("audio");
    ASSERT_EQ(kelvor_stack_nat_map(host.h(), media.local.data(), media.local.size(), host.now_ms()), KELVOR_STATUS_OK)
        << last_error();
    auto relayed = [&] { return !host.of(KELVOR_EVENT_KIND_NAT_RELAY).empty(); };
    // The signalling socket may report a mapping as well, so an event counts only when its local
    // address is that of the media socket.
    auto media_mapped = [&] {
        for (const HostSeen& s : host.of(KELVOR_EVENT_KIND_NAT_MAPPING))
            if (s.texts[0] == media.local) return true;
        return false;
    };
    // Waits for both events, whichever comes first.
    ASSERT_TRUE(host.until([&] { return relayed() && media_mapped(); }));

    for (const HostSeen& s : host.of(KELVOR_EVENT_KIND_NAT_MAPPING)) {
        EXPECT_EQ(s.a, static_cast<std::uint32_t>(KELVOR_NAT_MAPPING_LEARNED));
        // On loopback the server sees every socket where it is.
        EXPECT_EQ(s.texts[1], s.texts[0]);
    }
    // Copied, because of() returns a temporary vector that is gone after this statement.
    const HostSeen relay = host.of(KELVOR_EVENT_KIND_NAT_RELAY).front();
    EXPECT_EQ(relay.a, static_cast<std::uint32_t>(KELVOR_NAT_RELAY_ALLOCATED)) << relay.texts[3];
    EXPECT_EQ(relay.texts[0], media.local);
    EXPECT_EQ(relay.texts[1].rfind("127.0.0.1:245", 0), 0u) << relay.texts[1];
    // Over TCP the server sees the address of the connection, which says nothing about the UDP
    // media socket, so no mapped address is expected.
    EXPECT_EQ(relay.texts[2], tcp ? "" : media.local);
    const auto streams = host.of(KELVOR_EVENT_KIND_TURN_STREAM);
    if (tcp) {
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0].b, static_cast<std::uint32_t>(KELVOR_TRANSPORT_TCP));
        EXPECT_EQ(streams[0].texts, (std::vector<std::string>{media.local, kTurnAt}));
    } else {
        EXPECT_TRUE(streams.empty());
    }
    // The password went nowhere in clear.
    EXPECT_EQ(occurrences(host.wire, kPassword), 0u);

    // Given up: the relay is deleted (and over TCP the host is asked to close).
    ASSERT_EQ(kelvor_stack_nat_unmap(host.h(), media.local.data(), media.local.size(), host.now_ms()),
              KELVOR_STATUS_OK);
    // The condition is never true, so this simply runs the loop for 300 ms to let the deletion go
    // out and any close request come in.
    host.until([&] { return false; }, 300ms);
    if (tcp) {
        const auto after = host.of(KELVOR_EVENT_KIND_TURN_STREAM);
        // The request that opened the connection and the one that closes it.
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(after[1].a, static_cast<std::uint32_t>(KELVOR_TURN_STREAM_CLOSE));
    }
}

// The parameter is the transport choice, false for UDP and true for TCP; the name function makes
// the test names end in Udp or Tcp.
INSTANTIATE_TEST_SUITE_P(Transports, FfiCoturnRelay, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Tcp" : "Udp"); });

// The network test with a probe socket and an account at the fixture's Kamailio: good
// with coturn answering; with coturn stopped, STUN and TURN fail and the verdict drops.
TEST_F(FfiCoturn, NetworkTestAgainstKamailioAndCoturn) {
    if (!std::getenv("KELVOR_PEERS_RUN")) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: this runs through ctest's peers fixture";
    // The running case has to come first, as a stopped server is not started again. Each round
    // creates a new host, so no event of the first is seen in the second.
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "coturn stopped" : "coturn running");
        if (stopped) coturn->stop();
        NatHost host(false);
        ASSERT_NE(host.h(), 0u);
        AccountRecord record;
        record.aor = "sip:alice@127.0.0.1:25060";
        record.registrar = "sip:127.0.0.1:25060";
        record.registrar_address = kKamailio;
        record.auth_password = "alicepw";
        std::uint64_t account = 0;
        ASSERT_EQ(kelvor_account_add(host.h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
        HostUdp& probe = host.media("probe");
        kelvor_network_test_config_t config{};
        config.size = sizeof config;
        config.account = account;
        config.probe_socket = probe.local.data();
        config.probe_socket_len = probe.local.size();
        // Shorter than the 12 s wait below, so that the stack can reach its verdict before the
        // test gives up, even when no TURN server answers.
        config.timeout_ms = 9000;
        std::uint32_t number = 0;
        ASSERT_EQ(kelvor_stack_network_test(host.h(), &config, host.now_ms(), &number), KELVOR_STATUS_OK)
            << last_error();
        ASSERT_TRUE(host.until([&] { return !host.of(KELVOR_EVENT_KIND_NETWORK_TEST).empty(); }, 12s));
        const HostSeen verdict = host.of(KELVOR_EVENT_KIND_NETWORK_TEST).front();
        const auto& e = verdict.test;
        EXPECT_EQ(e.test, number);
        EXPECT_EQ(e.server, static_cast<std::uint32_t>(KELVOR_SERVER_REACH_ANSWERED));
        // Which status came back does not matter here; any non-zero one shows that the proxy
        // replied.
        EXPECT_NE(e.server_status, 0u);
        EXPECT_EQ(e.turn_protocol, static_cast<std::uint32_t>(KELVOR_TRANSPORT_UDP));
        if (!stopped) {
            EXPECT_EQ(e.stun, static_cast<std::uint32_t>(KELVOR_NETWORK_PROBE_SUCCEEDED));
            // On loopback the mapped address equals the local one, so no translation is found; the
            // two equal texts below show the same.
            EXPECT_EQ(e.nat, static_cast<std::uint32_t>(KELVOR_NAT_KIND_OPEN));
            EXPECT_EQ(e.turn, static_cast<std::uint32_t>(KELVOR_NETWORK_PROBE_SUCCEEDED));
            EXPECT_EQ(e.verdict, static_cast<std::uint32_t>(KELVOR_NETWORK_VERDICT_GOOD));
            EXPECT_EQ(verdict.texts, (std::vector<std::string>{probe.local, probe.local}));
        } else {
            EXPECT_EQ(e.stun, static_cast<std::uint32_t>(KELVOR_NETWORK_PROBE_FAILED));
            EXPECT_EQ(e.turn, static_cast<std::uint32_t>(KELVOR_NETWORK_PROBE_FAILED));
            // The proxy still answers in this round, as checked above, and the verdict is expected
            // to fall just to acceptable.
            EXPECT_EQ(e.verdict, static_cast<std::uint32_t>(KELVOR_NETWORK_VERDICT_ACCEPTABLE));
        }
    }
}

}  // namespace
}  // namespace kelvor::ffi::test
