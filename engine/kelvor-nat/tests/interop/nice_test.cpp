// Our full ICE agent against libnice's, over real UDP sockets: the helper
// program nice_peer (libnice) and our agent exchange credentials and candidates,
// run their checks against each other with us controlling and with us
// controlled, and must agree on the nominated pair. Host candidates may not be
// loopback addresses, so the test moves into a private network namespace with
// 10.200.0.1 on its loopback device (and back out afterwards); where namespaces
// are not permitted it skips and says so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvor-nat/ice/agent.hpp"
#include "kelvor-nat/ice/candidate.hpp"

// Drives our agent in a single-threaded poll loop: run_against_nice owns the UDP socket and
// supplies the agent with time, transaction ids and datagrams, while NicePeer holds the libnice
// side as a child process spoken to in text lines. A run binds the socket, starts the helper,
// gathers, swaps descriptions, then loops until both sides have a result or the time limit passes.
// The test enters Namespace first, since both sides bind to the address it adds, and then does one
// run for each role.
extern char** environ;

namespace kelvor::nat::ice {
namespace {

constexpr const char* kAddress = "10.200.0.1";

// Splits steady time into whole seconds and the rest: 12,345,678,901 ns becomes 12 s and
// 345,678,901 ns.
Instant clock_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return Instant{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

stun::TransactionId next_id() {
    // The shift leaves 1,048,576 ids between start values one nanosecond apart, so processes
    // started at different moments are unlikely to overlap; the low byte of the process id
    // separates them further.
    static std::uint64_t counter = static_cast<std::uint64_t>(clock_now().nanos) << 20;
    stun::TransactionId id{};
    const std::uint64_t n = ++counter;
    for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    id[8] = static_cast<std::uint8_t>(getpid());
    return id;
}

// Moves this process into a fresh network namespace for the scope and back.
class Namespace {
public:
    Namespace() {
        // Opened before unshare, because afterwards the same path names the new namespace and the
        // destructor would have no way back.
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0) {
            why_ = std::string("cannot open the present network namespace: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            why_ = std::string("network namespaces not permitted: ") + std::strerror(errno);
            return;
        }
        // Set before the command runs, so that the destructor returns to the old namespace even
        // when adding the address fails. A fresh namespace starts with its loopback device down.
        entered_ = true;
        const std::string cmd = std::string("ip link set lo up && ip addr add ") + kAddress + "/32 dev lo";
        if (std::system(cmd.c_str()) != 0) why_ = "could not give the namespace the address " + std::string(kAddress);
    }
    ~Namespace() {
        if (entered_) (void)::setns(home_, CLONE_NEWNET);
        if (home_ >= 0) ::close(home_);
    }
    // Empty means the namespace is ready with its address; otherwise the test skips with this
    // text.
    const std::string& why_not() const { return why_; }

private:
    int home_ = -1;
    bool entered_ = false;
    std::string why_;
};

// The helper process with a pipe to its input and one from its output.
class NicePeer {
public:
    explicit NicePeer(const char* role) {
        int in[2], out[2];
        // Returning here leaves pid_ at -1, which started() reports as false.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The duplicates on 0 and 1 survive exec, while the close-on-exec originals do not. The
        // child therefore holds no write end of its own input and sees end of file when to_ is
        // closed.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        char* argv[] = {const_cast<char*>(NICE_PEER_PATH), const_cast<char*>(role), const_cast<char*>(kAddress),
                        nullptr};
        // posix_spawn may leave pid_ unspecified on failure, and the destructor signals any
        // positive pid_, hence the reset.
        if (posix_spawn(&pid_, NICE_PEER_PATH, &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // With the child's ends closed above, this process holds no write end of the output, so
        // the helper's exit shows up on from_ as end of file.
        to_ = in[1];
        from_ = out[0];
    }
    ~NicePeer() {
        // Closing the input ends the helper's final loop, SIGTERM stops it wherever else it is,
        // and waitpid then reaps it.
        if (to_ >= 0) ::close(to_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (from_ >= 0) ::close(from_);
    }
    bool started() const { return pid_ > 0; }
    void say(const std::string& line) {
        const std::string l = line + "\n";
        (void)!::write(to_, l.data(), l.size());
    }
    // The next line, waiting at most until `limit` (steady clock).
    std::optional<std::string> line(std::chrono::steady_clock::time_point limit) {
        for (;;) {
            // Buffered lines are served first, even past the limit. A read may bring several lines
            // or part of one: from "ufrag U\npwd" this returns "ufrag U" and keeps "pwd" for the
            // next read to complete.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            if (!wait_readable(from_, limit)) return std::nullopt;
            char chunk[512];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    int output() const { return from_; }
    bool has_line() const { return buffer_.find('\n') != std::string::npos; }
    // For bytes that run_against_nice read itself after its own poll; they must join the same
    // buffer so that line() sees the output in order.
    void take(const char* data, std::size_t n) { buffer_.append(data, n); }

    static bool wait_readable(int fd, std::chrono::steady_clock::time_point limit) {
        // Truncates to milliseconds, so with 900 microseconds left the count is 0 and the wait is
        // over. A hang-up also makes poll return above 0, and the read that follows then finds end
        // of file.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

SocketAddr to_addr(const sockaddr_in& sa) {
    SocketAddr a;
    // s_addr is in network order, so its bytes in memory already read 10, 200, 0, 1; only the port
    // needs converting.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&sa.sin_addr.s_addr);
    a.ip = IpAddr::v4(b[0], b[1], b[2], b[3]);
    a.port = ntohs(sa.sin_port);
    return a;
}

sockaddr_in to_sockaddr(const SocketAddr& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr.s_addr, a.ip.bytes.data(), 4);
    sa.sin_port = htons(a.port);
    return sa;
}

struct Outcome {
    std::optional<PairDescription> ours;
    // Also "exited" when the helper's output ends without a result, and empty when the limit
    // passes first.
    std::string theirs;  // "selected LIP LPORT RIP RPORT" or "failed"
};

Outcome run_against_nice(IceRole our_role) {
    Outcome result;
    // One limit covers the whole run, from waiting for the helper's lines to the checks.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    inet_pton(AF_INET, kAddress, &bind_to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) {
        ::close(fd);
        ADD_FAILURE() << "bind " << std::strerror(errno);
        return result;
    }
    // Binding to port 0 let the kernel choose; the agent needs the real port for its host
    // candidate.
    socklen_t len = sizeof bind_to;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bind_to), &len);
    const SocketAddr host = to_addr(bind_to);

    NicePeer nice(our_role == IceRole::Controlling ? "controlled" : "controlling");
    if (!nice.started()) {
        ::close(fd);
        ADD_FAILURE() << "nice_peer did not start";
        return result;
    }
    auto agent = IceAgent::create({}, *Credentials::create("kelvor", "KelvorPasswordKelvor22"), our_role,
                                  our_role == IceRole::Controlling ? ~std::uint64_t{0} : 1);
    EXPECT_TRUE(agent);
    IceAgent& a = *agent;
    EXPECT_TRUE(a.add_stream({{1, host}}));
    EXPECT_TRUE(a.gather(clock_now()));

    RemoteIce remote;
    while (auto l = nice.line(limit)) {
        if (l->rfind("ufrag ", 0) == 0) remote.ufrag = l->substr(6);
        else if (l->rfind("pwd ", 0) == 0) remote.pwd = l->substr(4);
        else if (l->rfind("cand ", 0) == 0) {
            // A candidate that does not parse is skipped. The loop also ends at end of file or at
            // the limit, so the check for an empty list below catches a helper that offered
            // nothing usable.
            if (auto c = Candidate::parse(l->substr(5))) remote.candidates.push_back(*c);
        } else if (*l == "done") break;
    }
    remote.complete = true;
    EXPECT_FALSE(remote.candidates.empty());
    nice.say("ufrag " + std::string(a.local_credentials().ufrag()));
    nice.say("pwd " + std::string(a.local_credentials().pwd()));
    for (const Candidate& c : a.local_candidates(0)) nice.say("cand " + c.to_value());
    // The helper blocks on its input until this line and only then hands our description to
    // libnice.
    nice.say("done");
    EXPECT_TRUE(a.set_remote(0, remote, clock_now()));

    bool ours_done = false;
    // Our own result is not enough to stop: libnice may still need our answers before it reports
    // its pair.
    while (std::chrono::steady_clock::now() < limit && (!ours_done || result.theirs.empty())) {
        while (a.transaction_ids_wanted() > 0) a.supply_transaction_id(next_id());
        const Instant now = clock_now();
        if (auto d = a.deadline(); d && *d <= now) a.handle_timeout(now);
        while (auto t = a.poll_transmit()) {
            const sockaddr_in to = to_sockaddr(t->destination);
            (void)::sendto(fd, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        while (auto e = a.poll_event()) {
            if (e->kind == IceEvent::Kind::Selected || e->kind == IceEvent::Kind::Completed) {
                // Read again at each of these events, so a later selection replaces an earlier
                // one.
                result.ours = a.selected_pair(0, 1);
                ours_done = true;
            }
            // Ends the wait on our side without touching ours; if nothing was selected before, it
            // stays empty and the test fails on that.
            if (e->kind == IceEvent::Kind::Failed || e->kind == IceEvent::Kind::ChecklistFailed) ours_done = true;
        }
        int wait_ms = 20;
        if (auto d = a.deadline()) {
            const Duration until = d->since(clock_now());
            // Sleeps at most 20 ms, or less when a deadline is nearer: 7.9 ms away gives 7, so the
            // loop wakes slightly early and not late.
            wait_ms = static_cast<int>(std::min<std::uint64_t>(20, whole_nanos(until) / 1'000'000));
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {nice.output(), POLLIN, 0}};
        // On a timeout the top of the loop handles timers, queued datagrams and the limit.
        if (::poll(p, 2, wait_ms) <= 0) continue;
        if (p[0].revents & POLLIN) {
            std::uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n > 0)
                a.handle_datagram(host, to_addr(from), stun::Bytes(buf, static_cast<std::size_t>(n)), clock_now());
        }
        // A helper that exits with nothing left to read raises POLLHUP alone, and the read is
        // needed to notice it.
        if (p[1].revents & (POLLIN | POLLHUP)) {
            char chunk[512];
            const ssize_t n = ::read(nice.output(), chunk, sizeof chunk);
            if (n > 0) nice.take(chunk, static_cast<std::size_t>(n));
            // Asked first because line() would otherwise block for the rest of a partial line and
            // hold up the agent's timers.
            if (nice.has_line()) {
                if (auto l = nice.line(limit); l && (l->rfind("selected ", 0) == 0 || *l == "failed")) result.theirs = *l;
            }
            // A result already stored is kept; the helper's exit counts only when it reported
            // nothing.
            if (n <= 0 && result.theirs.empty()) result.theirs = "exited";
        }
    }
    ::close(fd);
    return result;
}

TEST(NiceInterop, ChecksCompleteBothWaysOnTheSamePair) {
    // Must outlive both runs: a socket belongs to the namespace it was created in, and the spawned
    // helper inherits the one current at its start.
    Namespace ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    for (IceRole role : {IceRole::Controlling, IceRole::Controlled}) {
        SCOPED_TRACE(role == IceRole::Controlling ? "we control" : "libnice controls");
        Outcome o = run_against_nice(role);
        ASSERT_TRUE(o.ours) << "our agent selected nothing; libnice said: " << o.theirs;
        ASSERT_EQ(o.theirs.rfind("selected ", 0), 0u) << o.theirs;
        std::istringstream in(o.theirs.substr(9));
        std::string lip, rip;
        std::uint16_t lport = 0, rport = 0;
        in >> lip >> lport >> rip >> rport;
        // Each side's local address is the other's remote one.
        EXPECT_EQ(o.ours->local.ip.to_string(), rip);
        EXPECT_EQ(o.ours->local.port, rport);
        EXPECT_EQ(o.ours->remote.ip.to_string(), lip);
        EXPECT_EQ(o.ours->remote.port, lport);
        // Both sides exchanged their host candidates and nothing translates addresses between
        // them, so the pair should be host to host.
        EXPECT_EQ(o.ours->local_type, CandidateType::Host);
        EXPECT_EQ(o.ours->remote_type, CandidateType::Host);
    }
}

}  // namespace
}  // namespace kelvor::nat::ice
