// The host under floods of INVITEs that are never acknowledged, with SIPp's own `uac` as
// the real caller beside them (INVITE, 200, ACK, BYE). The application answers every call
// it is offered, as a voice agent does, with the product's voice-agent INVITE limit. Real
// calls complete though the flood comes from one address (a SIPp scenario that never
// acknowledges), from 64 addresses on loopback (this test's own sockets), or from the
// PBX's own address, where the real calls come from too.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binding/account.hpp"
#include "binding/call.hpp"
#include "binding/constants.hpp"
#include "binding/stack.hpp"
#include "binding/stack_statics.hpp"

extern char** environ;

namespace host_flood_interop_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kScenarios = KELVOR_BINDING_SIPP_DIR;

// SIPp, started with its output to a file and stopped by its PID.
struct Sipp {
    explicit Sipp(std::vector<std::string> args) {
        char path[] = "/tmp/host_flood_sipp_XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd >= 0) ::close(fd);
        stats = path;
        args.insert(args.begin(), "sipp");
        for (const char* a : {"-nostdin", "-trace_stat", "-fd", "1", "-stf"}) args.emplace_back(a);
        args.push_back(stats);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, "sipp", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Sipp() {
        stop();
        ::unlink(stats.c_str());
    }
    // Waits at most `limit` for SIPp to finish; true when it did on its own.
    bool wait(std::chrono::milliseconds limit) {
        for (const auto until = Clock::now() + limit; pid > 0 && Clock::now() < until;) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return pid <= 0;
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 40 && ::waitpid(pid, nullptr, WNOHANG) != pid; ++i) std::this_thread::sleep_for(50ms);
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // SIPp's cumulative successful and failed calls, from its statistics file's last line.
    std::pair<long, long> counts() const {
        std::ifstream in(stats);
        std::string header, line, last;
        std::getline(in, header);
        while (std::getline(in, line))
            if (!line.empty()) last = line;
        auto split = [](const std::string& s) {
            std::vector<std::string> out;
            std::stringstream ss(s);
            for (std::string cell; std::getline(ss, cell, ';');) out.push_back(cell);
            return out;
        };
        const auto names = split(header), values = split(last);
        long ok = -1, failed = -1;
        for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
            if (names[i] == "SuccessfulCall(C)") ok = std::stol(values[i]);
            if (names[i] == "FailedCall(C)") failed = std::stol(values[i]);
        }
        return {ok, failed};
    }

    pid_t pid = -1;
    std::string stats;
};

// SIPp's `uac` from `local` (an address on lo): `calls` calls at `rate` a second.
std::unique_ptr<Sipp> realCaller(const std::string& target, const std::string& local, int rate, int calls) {
    return std::make_unique<Sipp>(std::vector<std::string>{
        "-sn", "uac", target, "-i", local, "-p", "0", "-r", std::to_string(rate), "-m", std::to_string(calls), "-d",
        "0", "-timeout", "60s", "-timeout_error"});
}

// The no-ACK scenario from `local` at `rate` a second for `calls` calls.
std::unique_ptr<Sipp> noAckFlood(const std::string& target, const std::string& local, int rate, int calls) {
    return std::make_unique<Sipp>(std::vector<std::string>{
        "-sf", kScenarios + "/uac_no_ack.xml", target, "-i", local, "-p", "0", "-r", std::to_string(rate), "-m",
        std::to_string(calls), "-l", std::to_string(rate * 2), "-recv_timeout", "2000", "-timeout", "60s"});
}

// INVITEs from many addresses on lo through this test's own sockets, in turn, at a rate
// in all; the answers are read and never acknowledged.
struct SocketFlood {
    SocketFlood(const std::string& target, int addresses, int rate) {
        const auto colon = target.rfind(':');
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
        ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr);
        for (int i = 0; i < addresses; ++i) {
            const std::string ip = "127.0.1." + std::to_string(10 + i);
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            ::inet_pton(AF_INET, ip.c_str(), &at.sin_addr);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) continue;
            socklen_t len = sizeof at;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
            sockets.push_back({fd, ip + ":" + std::to_string(ntohs(at.sin_port))});
        }
        worker = std::thread([this, rate] { run(rate); });
    }
    ~SocketFlood() {
        done = true;
        worker.join();
        for (auto& s : sockets) ::close(s.fd);
    }
    void run(int rate) {
        const auto start = Clock::now();
        std::array<char, 4096> buffer{};
        for (std::uint64_t n = 0; !done; ++n) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1'000'000 / rate));
            const auto& s = sockets[n % sockets.size()];
            const std::string id = std::to_string(n);
            const std::string m = "INVITE sip:flood@" + target() + " SIP/2.0\r\nVia: SIP/2.0/UDP " + s.local +
                                  ";branch=z9hG4bK-flood-" + id + ";rport\r\nFrom: <sip:flood@" + s.local +
                                  ">;tag=f" + id + "\r\nTo: <sip:bob@" + target() + ">\r\nCall-ID: flood-" + id +
                                  "\r\nCSeq: 1 INVITE\r\nContact: <sip:flood@" + s.local +
                                  ">\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
            ::sendto(s.fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            sent = n + 1;
            for (auto& r : sockets)
                while (::recv(r.fd, buffer.data(), buffer.size(), 0) > 0) {
                }
        }
    }
    std::string target() const {
        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &to.sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(to.sin_port));
    }

    struct Socket {
        int fd;
        std::string local;
    };
    std::vector<Socket> sockets;
    sockaddr_in to{};
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> sent{0};
    std::thread worker;
};

// The application: it answers every call it is offered and lets go of ended ones.
struct Answerer {
    explicit Answerer(std::shared_ptr<KelvorStack> s) : stack(std::move(s)), reader(stack->events()) {
        worker = std::thread([this] { run(); });
    }
    ~Answerer() {
        done = true;
        worker.join();
    }
    void run() {
        std::map<std::uint64_t, std::shared_ptr<Kelvor::Call>> up;
        while (!done) {
            for (auto e = reader.next(20ms); e; e = reader.tryNext()) {
                if (e->kind == KelvorEventKind::incomingCall) {
                    try {
                        up[e->call] = stack->answerCall(*e, "127.0.0.1", 0, false, std::nullopt, false, false);
                    } catch (const std::exception&) {
                    }
                } else if (e->kind == KelvorEventKind::callEnded) {
                    if (auto it = up.find(e->call); it != up.end()) {
                        it->second->close();
                        up.erase(it);
                    }
                } else if (e->kind == KelvorEventKind::registrationChanged && e->registrationData &&
                           e->registrationData->state == KelvorRegistrationState::registered) {
                    registered = true;
                }
            }
        }
        for (auto& [handle, call] : up) call->close();
    }

    std::shared_ptr<KelvorStack> stack;
    KelvorStack::Broadcast<KelvorEvent>::Reader reader;
    std::atomic<bool> done{false};
    std::atomic<bool> registered{false};
    std::thread worker;
};

class HostFlood : public ::testing::Test {
protected:
    void SetUp() override {
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.codecs = "PCMU";
        stack = KelvorStack::create(o);
        Kelvor::stackInviteLimit(stack->handle(), InviteLimit::voiceAgent.everyMs, InviteLimit::voiceAgent.burst);
        answerer = std::make_unique<Answerer>(stack);
    }
    void TearDown() override {
        answerer.reset();
        if (stack) stack->close();
    }
    // The real caller's calls, run to their end (at most a minute); at least 95 % complete.
    void expectRealCallsComplete(Sipp& real, int calls) {
        ASSERT_TRUE(real.wait(60s)) << "the real caller did not finish within a minute";
        const auto [ok, failed] = real.counts();
        RecordProperty("real_completed", static_cast<int>(ok));
        RecordProperty("real_failed", static_cast<int>(failed));
        EXPECT_GE(ok * 100, calls * 95L) << ok << " of " << calls << " real calls completed, " << failed << " failed";
    }

    std::shared_ptr<KelvorStack> stack;
    std::unique_ptr<Answerer> answerer;
};

constexpr int kRealRate = 5, kRealCalls = 75;  // fifteen seconds of real calls

TEST_F(HostFlood, AFloodFromOneAddressLeavesTheRealCallerItsCalls) {
    auto flood = noAckFlood(stack->bindAddress(), "127.0.0.3", 50, 50 * 18);
    ASSERT_GT(flood->pid, 0) << "sipp did not start";
    std::this_thread::sleep_for(2s);  // the flood's answers are being repeated by now
    auto real = realCaller(stack->bindAddress(), "127.0.0.4", kRealRate, kRealCalls);
    expectRealCallsComplete(*real, kRealCalls);
    flood->wait(5s);
    const auto [answered, failed] = flood->counts();
    RecordProperty("flood_calls", static_cast<int>(answered + failed));
}

TEST_F(HostFlood, AFloodFrom64AddressesLeavesTheRealCallerItsCalls) {
    SocketFlood flood(stack->bindAddress(), 64, 50);
    ASSERT_EQ(flood.sockets.size(), 64u);
    std::this_thread::sleep_for(2s);
    auto real = realCaller(stack->bindAddress(), "127.0.0.4", kRealRate, kRealCalls);
    expectRealCallsComplete(*real, kRealCalls);
    RecordProperty("flood_sent", static_cast<int>(flood.sent.load()));
}

TEST_F(HostFlood, AFloodFromThePbxsOwnAddressLeavesTheCallsThroughItTheirs) {
    // The PBX at 127.0.0.2: its registrar takes this end's REGISTER, and every call,
    // flood and real alike, comes from its address.
    Sipp registrar({"-sf", kScenarios + "/registrar.xml", "-i", "127.0.0.2", "-p", "5062", "-m", "1"});
    ASSERT_GT(registrar.pid, 0);
    std::this_thread::sleep_for(300ms);
    KelvorStack::AccountOptions a;
    a.aor = "sip:erin@127.0.0.2:5062";
    a.registrar = "sip:127.0.0.2:5062";
    a.registrarAddress = "127.0.0.2:5062";
    auto account = stack->addAccount(a);
    account->registerBinding();
    for (const auto until = Clock::now() + 10s; !answerer->registered && Clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(answerer->registered) << "erin did not register at the PBX";
    registrar.wait(5s);

    // Ten unacknowledged calls a second beside the real five: together within the
    // voice agent's INVITE limit, so what is tested is the PBX's share.
    auto flood = noAckFlood(stack->bindAddress(), "127.0.0.2", 10, 10 * 18);
    ASSERT_GT(flood->pid, 0);
    std::this_thread::sleep_for(2s);
    auto real = realCaller(stack->bindAddress(), "127.0.0.2", kRealRate, kRealCalls);
    expectRealCallsComplete(*real, kRealCalls);
    flood->wait(5s);
}

}  // namespace host_flood_interop_test
