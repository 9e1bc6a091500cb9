// The host under floods of INVITEs that are never acknowledged, with SIPp's own `uac` as
// the real caller beside them (INVITE, 200, ACK, BYE). The application answers every call
// it is offered, as a voice agent does, with the product's voice-agent INVITE limit. Real
// calls complete though the flood comes from one address (a SIPp scenario that never
// acknowledges), from 64 addresses on loopback (this test's own sockets), from the PBX's
// own address, where the real calls come from too, or as ten thousand mutated requests a
// second from one address; a quiet caller under the product's standard limit keeps its
// calls through a flood from 100 or 200 addresses. And SIPp's calls at a thousand a second,
// each BYE sent again after its 200, get that 200 again for every copy.
#include <gtest/gtest.h>

#include <sched.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/c/constants.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"

extern char** environ;

namespace host_flood_interop_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kScenarios = KELVOR_BINDING_SIPP_DIR;

// How long a task was ready to run but waited for a core, as the kernel counts it (the
// second figure of its schedstat); none where the kernel keeps no such count.
std::optional<std::chrono::nanoseconds> waitedForACore(const std::filesystem::path& schedstat) {
    std::ifstream in(schedstat);
    long long ran = 0, waited = 0;
    if (!(in >> ran >> waited)) return std::nullopt;
    return std::chrono::nanoseconds(waited);
}

// That of each thread of this process, by its id.
std::map<std::string, std::chrono::nanoseconds> threadsWaitedForACore() {
    std::map<std::string, std::chrono::nanoseconds> out;
    std::error_code error;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", error))
        if (auto waited = waitedForACore(t.path() / "schedstat")) out[t.path().filename().string()] = *waited;
    return out;
}

// SIPp, started with its output to a file and stopped by its PID. It runs in a folder
// of its own, where what it writes beside its statistics (-trace_counts) goes.
struct Sipp {
    explicit Sipp(std::vector<std::string> args) {
        char path[] = "/tmp/host_flood_sipp_XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd >= 0) ::close(fd);
        stats = path;
        char folder[] = "/tmp/host_flood_sipp_run_XXXXXX";
        if (::mkdtemp(folder) != nullptr) dir = folder;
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
        if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        if (posix_spawnp(&pid, "sipp", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Sipp() {
        stop();
        ::unlink(stats.c_str());
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // Waits at most `limit` for SIPp to finish; true when it did on its own. Its wait for
    // a core is read once it has ended and before it is reaped, while the kernel still
    // holds that count.
    bool wait(std::chrono::milliseconds limit) {
        for (const auto until = Clock::now() + limit; pid > 0 && Clock::now() < until;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
                waited = waitedForACore("/proc/" + std::to_string(pid) + "/schedstat");
                ::waitpid(pid, nullptr, 0);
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
    // With -trace_counts, SIPp's count of each line of its scenario by the name it gives
    // it ("11_481_Recv": the 481s taken on the scenario's line 11), from the file's last
    // line.
    std::map<std::string, long> messageCounts() const {
        std::map<std::string, long> out;
        std::error_code error;
        for (const auto& f : std::filesystem::directory_iterator(dir, error)) {
            if (!f.path().filename().string().ends_with("_counts.csv")) continue;
            std::ifstream in(f.path());
            std::string header, line, last;
            std::getline(in, header);
            while (std::getline(in, line))
                if (!line.empty()) last = line;
            std::stringstream names(header), values(last);
            for (std::string name, value; std::getline(names, name, ';') && std::getline(values, value, ';');)
                out[name] = std::strtol(value.c_str(), nullptr, 10);
        }
        return out;
    }

    // With -trace_logs, the lines its scenario logged.
    std::vector<std::string> logged() const {
        std::vector<std::string> out;
        std::error_code error;
        for (const auto& f : std::filesystem::directory_iterator(dir, error)) {
            if (!f.path().filename().string().ends_with("_logs.log")) continue;
            std::ifstream in(f.path());
            for (std::string line; std::getline(in, line);)
                if (!line.empty()) out.push_back(line);
        }
        return out;
    }

    pid_t pid = -1;
    std::string stats;
    std::string dir;
    std::optional<std::chrono::nanoseconds> waited;  // for a core, once it ended on its own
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

// Ten thousand requests a second from one address through this test's own socket, each a
// variant of a valid INVITE: cut short, a header corrupted, grown past any datagram the
// host reads whole, plain garbage, or now and then the INVITE itself with a fresh Call-ID,
// never acknowledged. Sent in bursts each millisecond; answers are read and dropped.
struct MutatedFlood {
    MutatedFlood(const std::string& target, const std::string& local, int rate) {
        const auto colon = target.rfind(':');
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
        ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr);
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, local.c_str(), &at.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return;
        const int room = 8 << 20;  // a millisecond's burst of the largest variants fits
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        socklen_t len = sizeof at;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
        self = local + ":" + std::to_string(ntohs(at.sin_port));
        worker = std::thread([this, target, rate] { run(target, rate); });
    }
    ~MutatedFlood() {
        done = true;
        if (worker.joinable()) worker.join();
        if (fd >= 0) ::close(fd);
    }
    std::string invite(const std::string& target, const std::string& id) const {
        const std::string sdp =
            "v=0\r\no=- 1 1 IN IP4 127.0.0.5\r\ns=-\r\nc=IN IP4 127.0.0.5\r\nt=0 0\r\n"
            "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
        return "INVITE sip:bob@" + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + self + ";branch=z9hG4bK-m" + id +
               ";rport\r\nFrom: <sip:mut@" + self + ">;tag=m" + id + "\r\nTo: <sip:bob@" + target +
               ">\r\nCall-ID: mut-" + id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:mut@" + self +
               ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
               std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }
    // One variant of the valid INVITE, by `kind`.
    std::string mutated(const std::string& target, std::mt19937_64& random, unsigned kind) const {
        const std::string id = std::to_string(random());
        std::string m = invite(target, id);
        switch (kind % 8) {
            case 0:  // the INVITE itself, never acknowledged
                return m;
            case 1:  // cut short anywhere
                m.resize(random() % m.size());
                return m;
            case 2: {  // a header's value replaced with bytes of any kind
                static const char* names[] = {"Via: ", "From: ", "To: ", "Call-ID: ", "CSeq: ", "Content-Length: "};
                const auto at = m.find(names[random() % 6]);
                auto end = m.find("\r\n", at);
                for (auto i = m.find(' ', at) + 1; i < end; ++i) m[i] = static_cast<char>(random() % 256);
                return m;
            }
            case 3: {  // the request line broken, or the method another one, CSeq's too
                static const char* methods[] = {"OPTIONS", "INFO", "MESSAGE", "BYE", "CANCEL", "NOTIFY", "INVTIE"};
                if (random() % 2) {
                    m[random() % m.find("\r\n")] = static_cast<char>(random() % 256);
                    m.replace(0, 6, "INVITE\t");
                    return m;
                }
                const std::string method = methods[random() % 7];
                m.replace(m.find("1 INVITE"), 8, "1 " + method);
                m.replace(0, 6, method);
                return m;
            }
            case 4:  // a Content-Length past the body
                m.replace(m.find("Content-Length: "), 19, "Content-Length: 99999");
                return m;
            case 5: {  // grown past the size of any datagram read whole, by a long header
                const std::size_t size = 2000 + random() % 60000;
                m.insert(m.find("Max-Forwards"), "X-Fill: " + std::string(size, 'a') + "\r\n");
                return m;
            }
            case 6: {  // thousands of headers
                std::string many;
                for (int i = 0; i < 1500; ++i) many += "Via: SIP/2.0/UDP 10.0.0." + std::to_string(i % 250) + "\r\n";
                m.insert(m.find("From:"), many);
                return m;
            }
            default: {  // garbage
                std::string g(1 + random() % 1400, '\0');
                for (auto& c : g) c = static_cast<char>(random() % 256);
                return g;
            }
        }
    }
    void run(const std::string& target, int rate) {
        std::mt19937_64 random(7);
        // A set of variants made beforehand, so the sending keeps its rate.
        std::vector<std::string> variants;
        for (unsigned i = 0; i < 4096; ++i) variants.push_back(mutated(target, random, i));
        std::array<char, 4096> buffer{};
        const auto start = Clock::now();
        {
            std::lock_guard lock(sendingMutex);
            sendingSince = start;
        }
        sendingCv.notify_all();
        for (std::uint64_t n = 0; !done;) {
            const auto now = Clock::now();
            const auto due = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() * rate / 1'000'000);
            for (; n < due && !done; ++n) {
                // A valid INVITE always gets a Call-ID of its own, never one seen before.
                std::string fresh;
                const std::string* m = &variants[n % variants.size()];
                if (n % 8 == 0) {
                    fresh = invite(target, std::to_string(n) + "-" + std::to_string(random()));
                    m = &fresh;
                }
                if (::sendto(fd, m->data(), m->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
                    sent.fetch_add(1);
            }
            while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) answers.fetch_add(1);
            std::this_thread::sleep_until(now + 1ms);
        }
    }

    // When the sending began, once the variants are made (slow on a busy machine); none
    // when it has not begun within `wait`.
    std::optional<Clock::time_point> sendingBegan(Clock::duration wait) {
        std::unique_lock lock(sendingMutex);
        sendingCv.wait_for(lock, wait, [this] { return sendingSince.has_value(); });
        return sendingSince;
    }

    int fd = -1;
    std::string self;
    sockaddr_in to{};
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> sent{0}, answers{0};
    std::mutex sendingMutex;
    std::condition_variable sendingCv;
    std::optional<Clock::time_point> sendingSince;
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
        // The stack's loop is running: the command waits out a turn that holds the engine.
        stack->command([&] {
            Kelvor::stackInviteLimit(stack->handle(), InviteLimit::voiceAgent.everyMs, InviteLimit::voiceAgent.burst);
        });
        answerer = std::make_unique<Answerer>(stack);
    }
    void TearDown() override {
        answerer.reset();
        if (stack) stack->close();
    }
    // The real caller's calls, run to their end (at most `limit`); at least 95 % complete.
    void expectRealCallsComplete(Sipp& real, int calls, std::chrono::seconds limit = 60s) {
        ASSERT_TRUE(real.wait(limit)) << "the real caller did not finish within " << limit.count() << " s";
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

TEST_F(HostFlood, TenThousandMutatedRequestsASecondLeaveTheRealCallerItsCalls) {
    // Ten seconds of flood from 127.0.0.5; the real caller's ten seconds start a second in.
    constexpr int kRate = 10'000, kCalls = 5 * 10;
    MutatedFlood flood(stack->bindAddress(), "127.0.0.5", kRate);
    ASSERT_TRUE(flood.worker.joinable()) << "the flood's socket did not bind";
    // The rate is counted from the first datagram, not from the making of the variants.
    const auto began = flood.sendingBegan(60s);
    ASSERT_TRUE(began) << "the flood did not begin sending within a minute";
    const auto floodStart = *began;
    std::this_thread::sleep_until(floodStart + 1s);
    auto real = realCaller(stack->bindAddress(), "127.0.0.4", kRealRate, kCalls);
    ASSERT_GT(real->pid, 0) << "sipp did not start";
    real->wait(9500ms);
    flood.done = true;
    const auto sent = flood.sent.load();
    const double seconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    RecordProperty("flood_sent", static_cast<int>(sent));
    RecordProperty("flood_rate", static_cast<int>(sent / seconds));
    EXPECT_GE(sent / seconds, kRate * 0.85) << "the flood did not keep its rate";
    RecordProperty("flood_answers", static_cast<int>(flood.answers.load()));
    EXPECT_GT(flood.answers.load(), 0u) << "the host answered none of the flood";
    expectRealCallsComplete(*real, kCalls);
}

// The product's own INVITE limit (ten at once, one more every two seconds), under which a
// caller placing a call every three seconds has a full bucket between its calls, and a
// flood of never acknowledged INVITEs, fifty a second in all, from more addresses than the
// screen watches: the quiet caller (SIPp's `uac` from 127.0.0.4, not a registrar), known
// by a first call that completed before the flood began, keeps its place and its calls.
class HostFloodAddresses : public HostFlood, public ::testing::WithParamInterface<int> {};

TEST_P(HostFloodAddresses, AQuietCallerKeepsItsCallsThroughAFloodFromMoreAddressesThanTheScreenWatches) {
    stack->command([&] {
        Kelvor::stackInviteLimit(stack->handle(), InviteLimit::standard.everyMs, InviteLimit::standard.burst);
    });
    constexpr int kCalls = 20;
    Sipp real({"-sn", "uac", stack->bindAddress(), "-i", "127.0.0.4", "-p", "0", "-r", "1", "-rp", "3000", "-m",
               std::to_string(kCalls), "-d", "0", "-timeout", "100s", "-timeout_error"});
    ASSERT_GT(real.pid, 0) << "sipp did not start";
    for (const auto until = Clock::now() + 10s; real.counts().first < 1 && Clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    ASSERT_GE(real.counts().first, 1) << "the quiet caller's first call did not complete within 10 s";
    SocketFlood flood(stack->bindAddress(), GetParam(), 50);
    ASSERT_EQ(flood.sockets.size(), static_cast<std::size_t>(GetParam()));
    expectRealCallsComplete(real, kCalls, 90s);
    RecordProperty("flood_sent", static_cast<int>(flood.sent.load()));
    kelvor_counters_t counters{};
    stack->command([&] { counters = Kelvor::stackCounters(stack->handle()); });
    RecordProperty("refused_by_crowding", static_cast<int>(counters.screened_refused_by_crowding));
}

INSTANTIATE_TEST_SUITE_P(Flood, HostFloodAddresses, ::testing::Values(100, 200),
                         [](const ::testing::TestParamInfo<int>& info) { return "From" + std::to_string(info.param); });

// SIPp calls from one address, two thousand a second for eight seconds with the rate
// screen lifted for it, through the host with the product's tables; each call ends with a
// BYE that it sends again 0.2 s, 2 s and 10 s after that BYE's 200, as a caller whose 200s
// were lost does. The BYE's transaction is gone by then, its answer kept for the copies:
// every copy gets its 200 again, none a 481, though the calls taken leave many times more
// answers than the tables hold live transactions; and the kept answers are small enough
// that their budget refuses next to none of the calls.
// The door refuses new calls (503 with Retry-After 2) while the calls in the tables are
// full or the caller's answers wait unacknowledged past its share: that is, while the
// host, or SIPp, is behind, which on a loaded machine is as often as the others keep them
// off their cores. So the door's refusals are bounded by what this run measured of that
// (the kernel's count of the time each was ready to run and waited for a core), not by
// what an idle machine would give: on cores to themselves they are next to none.
// Whatever the load, no call is lost: each is refused or has all its copies answered.
TEST_F(HostFlood, EveryCopyOfAnAnsweredByeGetsItsTwoHundredUnderLoad) {
    // Eight seconds of calls at 2,000 a second where the run has four cores or more; on fewer
    // the host and SIPp share them with the other tests, so a small machine offers 1,000 a
    // second.
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int cores = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
    const int kRate = cores >= 4 ? 2000 : 1000, kCalls = kRate * 8;
    stack->command([&] { Kelvor::stackInviteLimit(stack->handle(), 1, kRate * 40); });
    const auto threadsBefore = threadsWaitedForACore();
    Sipp sipp({"-sf", kScenarios + "/uac_bye_repeated.xml", stack->bindAddress(), "-i", "127.0.0.4", "-p", "0", "-r",
               std::to_string(kRate), "-m", std::to_string(kCalls), "-l", std::to_string(kCalls), "-timeout", "80s",
               "-trace_counts", "-trace_logs"});
    ASSERT_GT(sipp.pid, 0) << "sipp did not start";
    ASSERT_TRUE(sipp.wait(90s)) << "sipp did not finish within 90 s";
    // The longest that SIPp or any thread of the host was ready to run and kept off a core.
    std::chrono::nanoseconds heldOff = sipp.waited.value_or(std::chrono::nanoseconds(0));
    for (const auto& [thread, after] : threadsWaitedForACore()) {
        const auto before = threadsBefore.find(thread);
        heldOff = std::max(heldOff, after - (before == threadsBefore.end() ? std::chrono::nanoseconds(0) : before->second));
    }
    const long offeredWhileHeldOff = std::lround(kRate * std::chrono::duration<double>(heldOff).count());

    // The scenario's lines by their number: the 481s taken on any line, the 503s, and the
    // 200s taken by its last line, the answer to the last copy.
    long forgotten = 0, refused = 0, kept = 0;
    int last200 = -1;
    const auto counts = sipp.messageCounts();
    for (const auto& [name, count] : counts) {
        const auto first = name.find('_'), second = name.rfind('_');
        if (first == std::string::npos || second <= first || name.substr(second) != "_Recv") continue;
        const int line = std::atoi(name.c_str());
        const std::string message = name.substr(first + 1, second - first - 1);
        if (message == "481") forgotten += count;
        if (message == "503") refused += count;
        if (message == "200" && line > last200) {
            last200 = line;
            kept = count;
        }
    }
    ASSERT_GE(last200, 0) << "no counts from sipp";
    // Each refusal as the scenario logged it, by its Retry-After.
    long atDoor = 0, otherwise = 0;
    for (const std::string& line : sipp.logged()) {
        if (!line.starts_with("refused, Retry-After:")) continue;
        ++(line == "refused, Retry-After: 2" ? atDoor : otherwise);
    }
    const long failed = sipp.counts().second;
    RecordProperty("copies_answered_481", static_cast<int>(forgotten));
    RecordProperty("calls_whose_copies_got_200", static_cast<int>(kept));
    RecordProperty("invites_refused_503", static_cast<int>(refused));
    RecordProperty("refused_503_without_retry_after_2", static_cast<int>(otherwise));
    RecordProperty("calls_failed", static_cast<int>(failed));
    RecordProperty("held_off_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(heldOff).count()));
    EXPECT_EQ(forgotten, 0) << "copies of answered BYEs got 481; " << kept << " calls had all three answered 200";
    ASSERT_EQ(atDoor + otherwise, refused) << "the scenario's log does not hold every refusal";
    // No call is lost: each was refused, or had its BYE and every copy answered 200.
    EXPECT_EQ(kept + refused, kCalls) << kept << " calls had their copies answered 200, " << refused
                                      << " INVITEs were refused, " << failed << " calls failed";
    // Refused without Retry-After 2 is the table of live transactions or the kept answers'
    // budget, whatever the load: next to none.
    EXPECT_LE(otherwise, kCalls / 20) << otherwise << " INVITEs were refused without Retry-After 2";
    // The door: a few where the host and SIPp had their cores, and beyond those at most
    // twice the calls offered while either was kept waiting for one. Twice, because what
    // came in meanwhile is read with the door still shut, until the ACKs queued behind it
    // are read too (under three busy loops a core, 0.7 to 1.4 times those calls).
    EXPECT_LE(atDoor, kCalls / 20 + 2 * offeredWhileHeldOff)
        << atDoor << " INVITEs were refused at the door, though the host and SIPp waited for a core at most "
        << std::chrono::duration_cast<std::chrono::milliseconds>(heldOff).count() << " ms (" << offeredWhileHeldOff
        << " calls' worth)";
    // However loaded, the door lets calls in.
    EXPECT_GE(kept, kCalls / 20) << "only " << kept << " calls were taken";
}

}  // namespace host_flood_interop_test
