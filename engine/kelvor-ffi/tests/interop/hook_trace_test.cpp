// SIPp against a stack with a message hook and the diagnostic trace on: the hook rewrites
// the answer to a first OPTIONS (SIPp checks the rewritten field arrives) and drops the
// answer to a second (nothing may leave the stack for it); the trace, unpseudonymised,
// never shows the digest response the first OPTIONS carried.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

// Runs one SIPp scenario against a stack whose datagrams the test itself carries over a loopback
// UDP socket. Hook::callback gets the stack's messages and decides whether each is kept, replaced
// or dropped, while Trace::callback collects the log records of one target. Both are registered
// before SIPp starts and reach their objects through the user pointer. The test then loops,
// polling the stack, sending what it has queued and handing it what arrived, until SIPp exits or
// 30 seconds pass. The verdict combines SIPp's exit code, the hook's counters, the number of
// datagrams sent and the collected trace.
struct Hook {
    std::size_t dropped = 0;
    std::size_t replaced = 0;
    std::vector<std::string> seen;

    static std::uint32_t callback(const kelvor_hooked_message_t* m, void* user) {
        auto* self = static_cast<Hook*>(user);
        // Incoming requests pass untouched and uncounted, so both counters speak of outgoing
        // messages alone.
        if (m->direction != KELVOR_HOOK_OUTGOING) return KELVOR_HOOK_KEEP;
        std::string bytes(reinterpret_cast<const char*>(m->message), m->message_len);
        // Kept for the failure message: the start line and the CSeq header, such as "SIP/2.0 200
        // OK / CSeq: 1 OPTIONS".
        self->seen.push_back(bytes.substr(0, bytes.find("\r\n")) + " / " +
                             bytes.substr(bytes.find("CSeq:"), bytes.find("\r\n", bytes.find("CSeq:")) - bytes.find("CSeq:")));
        // The first answer is rewritten, every later one dropped.
        if (self->replaced > 0) {
            ++self->dropped;
            return KELVOR_HOOK_DROP;
        }
        const std::size_t line = bytes.find("\r\n");
        // The two skipped characters are the CRLF, so the field becomes the first header: after
        // "SIP/2.0 200 OK" find returns 14 and the insertion is at 16. The body is not touched, so
        // its length stays as declared.
        bytes.insert(line + 2, "X-Replaced: yes\r\n");
        if (kelvor_hooked_message_replace(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) !=
            KELVOR_STATUS_OK) {
            // The message goes out as it was and replaced stays 0, which the count at the end of
            // the test reports.
            return KELVOR_HOOK_KEEP;
        }
        // Counted only once the stack has taken the new bytes; this also switches the callback to
        // dropping from the next outgoing message on.
        ++self->replaced;
        return KELVOR_HOOK_REPLACE;
    }
};

struct Trace {
    std::vector<std::string> sip;
    static void callback(const kelvor_log_record_t* r, void* user) {
        auto* self = static_cast<Trace*>(user);
        // Both strings come with a length, which is used instead of looking for a terminator. The
        // target must match in full.
        if (std::string(r->target, r->target_len) == "sip") self->sip.emplace_back(r->message, r->message_len);
    }
};

TEST(FfiSippHook, RewrittenAnswerArrivesDroppedOneNeverLeavesAndTheTraceHidesTheDigest) {
    if (!SippProcess::installed()) GTEST_SKIP() << SippProcess::kPath << " is not installed";
    // Non-blocking, because the receive loop below reads until recvfrom fails; a blocking socket
    // would hang there.
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
    socklen_t self_len = sizeof self;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&self), &self_len);
    // The bind left the port at 0, so the system's choice is read back here. Stack and SIPp are
    // both given this number, hence the socket comes first.
    const std::uint16_t port = ntohs(self.sin_port);

    Config config;
    config.bind = "127.0.0.1:" + std::to_string(port);
    config.c.diagnostic_trace = KELVOR_TOGGLE_ON;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    Hook hook;
    Trace trace;
    ASSERT_EQ(kelvor_stack_message_hook(stack.handle, &Hook::callback, &hook), KELVOR_STATUS_OK);
    ASSERT_EQ(kelvor_stack_log(stack.handle, KELVOR_LOG_LEVEL_TRACE, &Trace::callback, &trace), KELVOR_STATUS_OK);

    const auto sipp_port = interop::free_udp_port();
    const auto media = interop::free_udp_port_pair();
    ASSERT_TRUE(sipp_port && media);
    std::string error;
    // One call, then exit. SIPp's own limit of 20 s, made an error by -timeout_error, ends before
    // the loop's 30 s, so a stuck scenario normally yields an exit code and a report.
    auto sipp = SippProcess::start({"127.0.0.1:" + std::to_string(port), "-sf",
                                    std::string(KELVOR_FFI_SIPP_DIR) + "/hook_trace.xml", "-m", "1", "-nostdin",
                                    "-timeout", "20s", "-timeout_error", "-i", "127.0.0.1", "-p",
                                    std::to_string(*sipp_port), "-mp", std::to_string(*media), "-s", "ffi"},
                                   error);
    ASSERT_TRUE(sipp) << error;

    const auto start = Clock::now();
    auto now_ms = [&] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    std::optional<int> exit;
    std::size_t sent = 0;
    while (Clock::now() - start < 30s && !exit) {
        EXPECT_EQ(kelvor_stack_poll(stack.handle, now_ms(), nullptr), KELVOR_STATUS_OK) << last_error();
        for (Taken t = take_transmit(stack.handle); t.status == KELVOR_STATUS_OK && !t.bytes.empty();
             t = take_transmit(stack.handle)) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            const auto colon = t.destination.rfind(':');
            ::inet_pton(AF_INET, t.destination.substr(0, colon).c_str(), &to.sin_addr);
            to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(t.destination.substr(colon + 1))));
            ::sendto(udp, t.bytes.data(), t.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ++sent;
        }
        // Waits at most 10 ms, so the stack is polled regularly even when nothing arrives.
        pollfd p{udp, POLLIN, 0};
        ::poll(&p, 1, 10);
        char buffer[65536];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // recvfrom overwrites from_len with the size of the address, so it is reset before each
        // further read.
        for (ssize_t n; (n = ::recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len)) > 0;
             from_len = sizeof from) {
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            const std::string sender = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
            EXPECT_EQ(kelvor_stack_receive_datagram(stack.handle, KELVOR_TRANSPORT_MAIN,
                                                    reinterpret_cast<const std::uint8_t*>(buffer), n, sender.data(),
                                                    sender.size(), nullptr, 0, now_ms()),
                      KELVOR_STATUS_OK)
                << last_error();
        }
        exit = sipp->poll_exit();
    }
    if (!exit) sipp->kill_now();
    ::close(udp);
    ASSERT_TRUE(exit) << "SIPp did not finish within the limit\n" << sipp->report();
    EXPECT_EQ(*exit, 0) << sipp->report();
    std::string seen;
    for (const std::string& line : hook.seen) seen += line + "\n";
    EXPECT_EQ(hook.replaced, 1u) << seen;
    // At least one, not exactly one: a request left without an answer may be repeated, and each
    // answer to it is dropped again.
    EXPECT_GE(hook.dropped, 1u);
    EXPECT_EQ(sent, 1u) << "only the rewritten answer leaves the stack";

    // An assertion, since front() below needs a record and the digest check would pass on an empty
    // trace.
    ASSERT_GE(trace.sip.size(), 3u);
    bool rewritten_traced = false;
    for (const std::string& line : trace.sip) {
        EXPECT_EQ(line.find("6629fae49393a05397450978507c4ef1"), std::string::npos) << line;
        // One line with the inserted field is enough; it shows that the trace holds the message as
        // the hook left it.
        rewritten_traced |= line.find("X-Replaced: yes") != std::string::npos;
    }
    EXPECT_TRUE(rewritten_traced);
    // Unpseudonymised: the caller and its address read as they are.
    EXPECT_NE(trace.sip.front().find("sip:sipp@127.0.0.1"), std::string::npos) << trace.sip.front();
}

}  // namespace
}  // namespace kelvor::ffi::test
