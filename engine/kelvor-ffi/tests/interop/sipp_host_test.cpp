// SIPp against a stack driven through the C interface alone, over UDP and over TCP: the
// test is the host, owning the sockets and the clock; SIPp sends an OPTIONS and an INVITE
// that it then cancels. SIPp exits 0 only when every answer it expected arrived.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../ffi_harness.hpp"
#include "sipp_process.hpp"

namespace kelvor::ffi::test {
namespace {

using namespace std::chrono_literals;
using interop::SippProcess;
using Clock = std::chrono::steady_clock;

// Longer than the 20s passed to SIPp as -timeout, so a stalled scenario normally ends by SIPp's
// own exit and this limit catches only a SIPp that hangs.
constexpr auto kSippLimit = 30s;
// A 20-byte read goes in as 7, 7 and 6 bytes, so header lines and the blank line after them are
// cut at arbitrary places.
constexpr std::size_t kSplit = 7;  // stream bytes go in as reads of at most this many

// Sole owner of one descriptor, closed on destruction; -1 means none is held.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    // The source is left at -1, or both objects would close the same descriptor.
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        // The descriptor held before passes to o and is closed when o is destroyed.
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Gives "address:port" in the form parse() reads back; the stack gets its peers' addresses as such
// text.
std::string text_of(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

std::optional<sockaddr_in> parse(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) return std::nullopt;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    return a;
}

// A socket of `type` bound to a port of 127.0.0.1 the system picks.
std::optional<std::pair<Fd, std::uint16_t>> bound(int type) {
    // Non-blocking, because the host loop drains each socket until it has nothing more and must
    // not stall there.
    Fd s(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return std::nullopt;
    // Port 0 makes bind choose a free port; getsockname then reads back which one it was.
    sockaddr_in a = loopback(0);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (type == SOCK_STREAM && ::listen(s.fd, 4) != 0) return std::nullopt;
    return std::pair{std::move(s), ntohs(a.sin_port)};
}

class FfiSipp : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!SippProcess::installed()) GTEST_SKIP() << SippProcess::kPath << " is not installed";
    }
};

// Takes every waiting message out of the stack, first with no room (the message must wait
// for the next call) and then with room; returns how many were taken.
std::size_t send_all(std::uint64_t stack, int udp, const std::map<std::uint32_t, int>& streams, std::string& log) {
    std::size_t sent = 0;
    // The cap keeps a stack that never runs dry from holding the host loop here.
    for (int i = 0; i < 256; ++i) {
        kelvor_transmit_t probe{};
        // The probe carries its own size but no buffer: an empty queue answers OK with length 0, a
        // waiting message answers BUFFER_TOO_SMALL with the length it needs.
        probe.size = sizeof probe;
        const std::uint32_t first = kelvor_stack_poll_transmit(stack, &probe);
        if (first == KELVOR_STATUS_OK && probe.len == 0) break;
        EXPECT_EQ(first, KELVOR_STATUS_BUFFER_TOO_SMALL) << last_error();
        const Taken t = take_transmit(stack);
        EXPECT_EQ(t.status, KELVOR_STATUS_OK) << last_error();
        EXPECT_EQ(t.bytes.size(), probe.len) << "the held message is the one handed out";
        if (t.status != KELVOR_STATUS_OK || t.bytes.empty()) break;
        log += "-> " + t.bytes.substr(0, t.bytes.find("\r\n")) + "\n";
        ++sent;
        if (t.protocol == KELVOR_TRANSPORT_UDP) {
            auto to = parse(t.destination);
            EXPECT_TRUE(to) << t.destination;
            // Sent from the socket SIPp addressed, so the answer comes from the port SIPp expects.
            if (to) ::sendto(udp, t.bytes.data(), t.bytes.size(), 0, reinterpret_cast<sockaddr*>(&*to), sizeof *to);
        } else if (auto s = streams.find(t.transport); s != streams.end()) {
            // MSG_NOSIGNAL turns a write to a connection the peer has closed into a failed
            // expectation instead of a SIGPIPE that ends the process. The socket is non-blocking,
            // so a short write fails here too.
            EXPECT_EQ(::send(s->second, t.bytes.data(), t.bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(t.bytes.size()));
        } else {
            ADD_FAILURE() << "a message for transport " << t.transport << ", which has no connection";
        }
    }
    return sent;
}

TEST_P(FfiSipp, OptionsAndACancelledInviteThroughTheInterface) {
    const std::uint32_t protocol = GetParam();
    // Both sockets are opened for either protocol, which lets one loop serve both runs; the stack
    // and SIPp are given the port of the one under test.
    auto udp = bound(SOCK_DGRAM);
    auto listener = bound(SOCK_STREAM);
    ASSERT_TRUE(udp && listener);
    const std::uint16_t port = protocol == KELVOR_TRANSPORT_UDP ? udp->second : listener->second;

    // Declared before the stack and so destroyed after it; the events checked at the end are read
    // from here.
    Config config;
    config.bind = "127.0.0.1:" + std::to_string(port);
    config.c.transport = protocol;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    const auto start = Clock::now();
    // The stack's time is whatever the host passes in: milliseconds since start, from a steady
    // clock that never runs backwards.
    auto now_ms = [&] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };

    const auto sipp_port = interop::free_udp_port();
    const auto media = interop::free_udp_port_pair();
    ASSERT_TRUE(sipp_port && media);
    // One call (-m 1) to user "ffi", which the INVITE check below looks for. -timeout_error makes
    // running out of time a failure in SIPp's exit code.
    std::vector<std::string> args{"127.0.0.1:" + std::to_string(port),
                                  "-sf", std::string(KELVOR_FFI_SIPP_DIR) + "/options_invite.xml",
                                  "-m", "1", "-nostdin", "-timeout", "20s", "-timeout_error",
                                  "-i", "127.0.0.1", "-p", std::to_string(*sipp_port),
                                  "-mp", std::to_string(*media), "-s", "ffi",
                                  "-trace_msg", "-message_file", "messages.log",
                                  "-trace_err", "-error_file", "errors.log"};
    if (protocol == KELVOR_TRANSPORT_TCP) args.insert(args.end(), {"-t", "t1"});
    std::string error;
    auto sipp = SippProcess::start(args, error);
    ASSERT_TRUE(sipp) << error;

    // Connections by the number the stack knows them under. The descriptors are only borrowed;
    // connections owns them and closes them when the test returns.
    std::map<std::uint32_t, int> streams;
    std::vector<Fd> connections;
    std::string log;
    std::optional<int> exit;
    // Each accepted connection gets a fresh number, so one that has closed is never confused with
    // a later one.
    std::uint32_t next_transport = 1;
    std::size_t sent = 0;
    while (Clock::now() - start < kSippLimit && !exit) {
        // Polled before sending, so that messages produced by timers that have come due go out in
        // the same pass.
        EXPECT_EQ(kelvor_stack_poll(stack.handle, now_ms(), nullptr), KELVOR_STATUS_OK) << last_error();
        sent += send_all(stack.handle, udp->first.fd, streams, log);

        std::vector<pollfd> fds{{udp->first.fd, POLLIN, 0}, {listener->first.fd, POLLIN, 0}};
        // The wait is at most 10 ms, so the stack's clock and SIPp's exit are still looked at when
        // no traffic arrives.
        for (const auto& [n, fd] : streams) fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 10);

        // Larger than any UDP payload over IPv4, so no datagram is cut.
        char buffer[65536];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        for (ssize_t n; (n = ::recvfrom(udp->first.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                        &from_len)) > 0;
             from_len = sizeof from) {
            const std::string sender = text_of(from);
            // Logs the first line only; with no line end, find gives npos and the minimum falls
            // back to n.
            log += "<- " + std::string(buffer, std::min<std::size_t>(n, std::string_view(buffer, n).find("\r\n"))) + "\n";
            EXPECT_EQ(kelvor_stack_receive_datagram(stack.handle, KELVOR_TRANSPORT_MAIN,
                                                    reinterpret_cast<const std::uint8_t*>(buffer), n, sender.data(),
                                                    sender.size(), nullptr, 0, now_ms()),
                      KELVOR_STATUS_OK)
                << last_error();
        }
        for (int c; (c = ::accept4(listener->first.fd, reinterpret_cast<sockaddr*>(&from), &from_len,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;
             from_len = sizeof from) {
            const std::uint32_t number = next_transport++;
            const std::string local = config.bind;
            const std::string remote = text_of(from);
            // The number must be bound before the read loop below hands in bytes under it.
            ASSERT_EQ(kelvor_stack_transport_bind(stack.handle, number, KELVOR_TRANSPORT_TCP, local.data(),
                                                  local.size(), remote.data(), remote.size(), now_ms(), nullptr),
                      KELVOR_STATUS_OK)
                << last_error();
            streams[number] = c;
            connections.emplace_back(c);
        }
        for (auto it = streams.begin(); it != streams.end();) {
            // With nothing to read, recv gives -1, the piece loop runs zero times and the
            // connection stays.
            const ssize_t n = ::recv(it->second, buffer, sizeof buffer, 0);
            if (n == 0) {
                // Zero means the peer closed its side. The stack is told and the entry dropped, so
                // a later message for this number is reported by send_all as having no connection.
                EXPECT_EQ(kelvor_stack_stream_closed(stack.handle, it->first, now_ms()), KELVOR_STATUS_OK) << last_error();
                it = streams.erase(it);
                continue;
            }
            // The reads end anywhere, as a TCP stream's do.
            for (ssize_t at = 0; at < n; at += kSplit) {
                const std::size_t piece = std::min<std::size_t>(kSplit, n - at);
                EXPECT_EQ(kelvor_stack_receive_stream(stack.handle, it->first,
                                                      reinterpret_cast<const std::uint8_t*>(buffer + at), piece,
                                                      now_ms()),
                          KELVOR_STATUS_OK)
                    << last_error();
            }
            ++it;
        }
        exit = sipp->poll_exit();
    }
    // Stopped before the assertion below, which leaves the test.
    if (!exit) sipp->kill_now();
    ASSERT_TRUE(exit) << "SIPp did not finish within the limit\n" << log << sipp->report();
    EXPECT_EQ(*exit, 0) << log << sipp->report();
    // A lower bound, since send_all counts every message, provisional answers and repeats
    // included.
    EXPECT_GE(sent, 3u) << "the OPTIONS answer, the CANCEL answer and the 487";

    // A last poll lets events still pending arrive before they are searched; the pointers below
    // are taken only after it.
    ASSERT_EQ(kelvor_stack_poll(stack.handle, now_ms(), nullptr), KELVOR_STATUS_OK);
    const Seen* incoming = nullptr;
    const Seen* ended = nullptr;
    for (const Seen& s : config.events.seen) {
        if (s.kind == KELVOR_EVENT_KIND_INCOMING_CALL) incoming = &s;
        if (s.kind == KELVOR_EVENT_KIND_CALL_ENDED) ended = &s;
    }
    ASSERT_NE(incoming, nullptr) << log;
    EXPECT_TRUE(incoming->message.starts_with("INVITE sip:ffi@")) << incoming->message;
    EXPECT_EQ(std::string(incoming->payload.call.from_display, incoming->payload.call.from_display_len), "SIPp caller");
    EXPECT_EQ(incoming->payload.call.state, KELVOR_CALL_STATE_INCOMING);
    ASSERT_NE(ended, nullptr) << log;
    // The ended call must be the one announced, not merely some call that ended.
    EXPECT_EQ(ended->call, incoming->call);
    EXPECT_EQ(ended->payload.call.state, KELVOR_CALL_STATE_TERMINATED);
    EXPECT_EQ(ended->payload.call.end_reason, KELVOR_CALL_END_REASON_CANCELLED);
    EXPECT_TRUE(ended->message.starts_with("CANCEL ")) << ended->message;
}

// The name generator labels the two runs Udp and Tcp in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Transports, FfiSipp, ::testing::Values(KELVOR_TRANSPORT_UDP, KELVOR_TRANSPORT_TCP),
                         [](const auto& info) { return info.param == KELVOR_TRANSPORT_UDP ? "Udp" : "Tcp"; });

}  // namespace
}  // namespace kelvor::ffi::test
