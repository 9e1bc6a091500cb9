// The engine host over the real engine on loopback, flooded through its own UDP socket:
// the memory a flood took goes back to the system soon after the flood ends (real time,
// because the flood's rate and the quiet after it are what is tested); and with the door
// forced small, a caller whose ACKs are late keeps its answered calls while the door
// refuses its new ones.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binding/calls/call.hpp"
#include "binding/stack/stack.hpp"

namespace host_flood_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long residentKib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A plain UDP socket that sends requests of one method outside any dialog (CANCELs for
// transactions the stack never saw, REGISTERs it is no registrar for), each with its own
// branch and Call-ID, and reads away the answers.
struct Flooder {
    Flooder(const std::string& target, std::string method) : method(std::move(method)) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        // Room for the answers of the seconds a busy machine keeps this thread from reading:
        // past the system's cap where the test may (root in its own namespace), else to it.
        const int size = 16 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        local = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
        const auto colon = target.rfind(':');
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
        ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr);
        this->target = target;
    }
    ~Flooder() { ::close(fd); }

    void send(std::uint64_t n) {
        const std::string id = std::to_string(n);
        const std::string m = method + " sip:bob@" + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + local +
                              ";branch=z9hG4bK-flood-" + id + "\r\nFrom: <sip:flood@127.0.0.1>;tag=f" + id +
                              "\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: flood-" + id +
                              "@127.0.0.1\r\nCSeq: 1 " + method + "\r\nContact: <sip:flood@" + local +
                              ">\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    void readAnswers() {
        std::array<char, 4096> buffer{};
        while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) ++answers;
    }

    std::string method;
    int fd = -1;
    std::string local;
    std::string target;
    sockaddr_in to{};
    std::uint64_t answers = 0;
};

class HostFlood : public ::testing::TestWithParam<const char*> {};

TEST_P(HostFlood, TheMemoryOfAFloodGoesBackWithinTenSecondsOfItsEnd) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    auto stack = KelvorStack::create(o);
    Flooder flooder(stack->bindAddress(), GetParam());
    // A short burst first, so the code and tables a CANCEL touches are in the baseline.
    for (std::uint64_t n = 0; n < 200; ++n) flooder.send(n);
    std::this_thread::sleep_for(300ms);
    flooder.readAnswers();
    const long before = residentKib();

    // 10,000 requests a second for three seconds, ten every millisecond.
    constexpr std::uint64_t total = 30'000;
    const auto start = Clock::now();
    for (std::uint64_t n = 0; n < total; n += 10) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(n * 100));
        for (std::uint64_t k = 0; k < 10; ++k) flooder.send(1'000 + n + k);
        flooder.readAnswers();
    }
    const long peak = residentKib();
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        flooder.readAnswers();
    }
    const long after = residentKib();
    RecordProperty("rss_before_kib", static_cast<int>(before));
    RecordProperty("rss_peak_kib", static_cast<int>(peak));
    RecordProperty("rss_after_10s_kib", static_cast<int>(after));
    RecordProperty("answers", static_cast<int>(flooder.answers));
    // The flood reached the engine: thousands of requests were answered (most of them on a
    // quiet machine; a machine busy beyond its cores drops some in the socket's queue, which
    // leaves the memory check as sound).
    EXPECT_GT(flooder.answers, total / 5);
    EXPECT_LT(after - before, 8 * 1024) << "before " << before << " KiB, peak " << peak << " KiB, after " << after
                                        << " KiB";
    stack->close();
}

// Floods `flooder` at 10,000 requests a second for `length`, reading the answers away;
// `numbers` goes on from where the last call left it.
void flood(Flooder& flooder, std::chrono::milliseconds length, std::uint64_t& numbers) {
    const auto start = Clock::now();
    for (std::uint64_t n = 0; Clock::now() < start + length; n += 10) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(n * 100));
        for (std::uint64_t k = 0; k < 10; ++k) flooder.send(numbers++);
        flooder.readAnswers();
    }
}

void quiet(Flooder& flooder, std::chrono::milliseconds length) {
    for (const auto until = Clock::now() + length; Clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        flooder.readAnswers();
    }
}

// What a flood leaves free in the heap, standing in for the tables of a larger one: many
// blocks taken and let go again but the last, which keeps the heap from shrinking by
// itself; the pages stay the process's until the heap is trimmed.
struct HeapLeftover {
    explicit HeapLeftover(std::size_t mib) {
        std::vector<char*> blocks;
        for (std::size_t i = 0; i < mib * 16; ++i) {
            auto* block = static_cast<char*>(std::malloc(64 * 1024));
            for (std::size_t at = 0; at < 64 * 1024; at += 4096) static_cast<volatile char*>(block)[at] = 1;
            blocks.push_back(block);
        }
        pin = blocks.back();
        blocks.pop_back();
        for (char* block : blocks) std::free(block);
    }
    ~HeapLeftover() { std::free(pin); }
    char* pin = nullptr;
};

// A pause of two seconds inside a flood (a sender that stalled) is not the flood's end and
// costs no trim; its real end gives back what it left in the heap once, and no trim follows
// once that is back.
TEST(HostFloodEnd, OnlyTheRealEndOfAFloodTrimsTheHeapAndOnlyWhileItHoldsTheFloodsMemory) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    auto stack = KelvorStack::create(o);
    Flooder flooder(stack->bindAddress(), "CANCEL");
    std::uint64_t numbers = 0;
    for (; numbers < 200; ++numbers) flooder.send(numbers);
    quiet(flooder, 300ms);
    const long before = residentKib();

    const std::uint64_t first = numbers;
    flood(flooder, 1500ms, numbers);
    // The flood's first second is behind it: what it leaves in the heap comes now.
    std::optional<HeapLeftover> leftover(std::in_place, 48);
    flood(flooder, 500ms, numbers);
    const auto pauseStart = Clock::now();
    quiet(flooder, 2200ms);
    const auto paused = Clock::now() - pauseStart;
    flood(flooder, 1000ms, numbers);
    // A machine so busy that it held the sender back well beyond the pause, or kept it far
    // below a flood, leaves nothing to judge.
    if (paused > 2600ms || numbers - first < 15'000)
        GTEST_SKIP() << "the sender was held back: " << (numbers - first) << " requests, a pause of "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(paused).count() << " ms";
    EXPECT_EQ(stack->heapTrims(), 0u) << "a pause of 2.2 s was taken for the flood's end";
    const long peak = residentKib();

    quiet(flooder, 10s);
    const long after = residentKib();
    EXPECT_EQ(stack->heapTrims(), 1u);
    EXPECT_LT(after - before, 8 * 1024) << "before " << before << " KiB, peak " << peak << " KiB, after " << after
                                        << " KiB";
    // The next trim would be due about now; the memory is back, so there is none.
    quiet(flooder, 4s);
    EXPECT_EQ(stack->heapTrims(), 1u);
    EXPECT_GT(flooder.answers, numbers / 5);
    stack->close();
}

// What reaches `fd` within `limit`, one datagram each.
std::vector<std::string> datagramsAt(int fd, std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    std::array<char, 65536> buffer{};
    for (const auto until = Clock::now() + limit; Clock::now() < until;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) != 1) continue;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) out.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

std::string fieldOf(const std::string& message, const std::string& name) {
    const auto at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 4;
    return message.substr(from, message.find("\r\n", from) - from);
}

// One caller's calls to the stack from a socket of its own: INVITEs with an offer, and its
// ACKs and BYEs inside the calls the stack answered.
struct Caller {
    explicit Caller(const std::string& target) : socket(target, "INVITE") {}
    void send(const std::string& m) {
        ::sendto(socket.fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&socket.to), sizeof socket.to);
    }
    std::string head(const std::string& method, const std::string& branch) const {
        return method + " sip:bob@" + socket.target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + socket.local +
               ";branch=z9hG4bK-" + branch + ";rport\r\nMax-Forwards: 70\r\n";
    }
    void invite(const std::string& call) {
        const std::string sdp =
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
        send(head("INVITE", "i" + call) + "From: <sip:carol@" + socket.local + ">;tag=" + call + "\r\nTo: <sip:bob@" +
             socket.target + ">\r\nCall-ID: " + call + "\r\nCSeq: 1 INVITE\r\nContact: <sip:carol@" + socket.local +
             ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    }
    // `method` ("ACK" or "BYE") in the call whose 200 is `ok`.
    void inCall(const std::string& method, const std::string& ok) {
        const std::string call = fieldOf(ok, "Call-ID");
        send(head(method, method + call) + "From: " + fieldOf(ok, "From") + "\r\nTo: " + fieldOf(ok, "To") +
             "\r\nCall-ID: " + call + "\r\nCSeq: " + (method == "ACK" ? "1 ACK" : "2 BYE") +
             "\r\nContent-Length: 0\r\n\r\n");
    }
    Flooder socket;
};

// The door's share forced small (a table of 16 calls: two unacknowledged answers for one
// caller), and a caller that acknowledged a call before: its next eight calls come at once
// and none is acknowledged, as when a loaded end reads the caller's ACKs too late or
// loses them. The calls keep their 200 repeating (again after T1 and after 2*T1) and
// nothing of this end hangs them up; a new call past the share is refused 503 at the
// door. Acknowledged late, each call is still there: the caller's BYE gets 200, not 481.
TEST(HostFloodDoor, AnsweredCallsWhoseAcksAreLateKeepTheir200AndTheDoorRefusesTheRest) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.codecs = "PCMU";
    o.maxDialogs = 16;
    auto stack = KelvorStack::create(o);
    auto events = stack->events();
    std::vector<std::shared_ptr<Kelvor::Call>> calls;
    // The application answers every call it is offered.
    auto answerOffered = [&] {
        while (auto e = events.tryNext())
            if (e->kind == KelvorEventKind::incomingCall)
                calls.push_back(stack->answerCall(*e, "127.0.0.1", 0, false, std::nullopt, false, false));
    };
    Caller caller(stack->bindAddress());
    // What reaches the caller, by Call-ID: each 200 to an INVITE, each 503, and whether a BYE came.
    std::map<std::string, std::vector<std::string>> oks;
    std::map<std::string, int> refused;
    std::set<std::string> hungUp;
    auto read = [&](std::chrono::milliseconds limit) {
        for (const auto& d : datagramsAt(caller.socket.fd, limit)) {
            const std::string call = fieldOf(d, "Call-ID");
            if (d.starts_with("SIP/2.0 200 ") && fieldOf(d, "CSeq") == "1 INVITE") oks[call].push_back(d);
            if (d.starts_with("SIP/2.0 503 ")) ++refused[call];
            if (d.starts_with("BYE ")) hungUp.insert(call);
        }
    };

    // A first call, acknowledged and ended: this caller acknowledges answers.
    caller.invite("first");
    for (const auto until = Clock::now() + 10s; oks["first"].empty() && Clock::now() < until;) {
        answerOffered();
        read(20ms);
    }
    ASSERT_FALSE(oks["first"].empty()) << "the first call was not answered";
    caller.inCall("ACK", oks["first"][0]);
    caller.inCall("BYE", oks["first"][0]);

    constexpr int kCalls = 8;
    for (int i = 0; i < kCalls; ++i) caller.invite("late-" + std::to_string(i));
    // Until every call has its 200 three times (sent again twice), or a BYE came.
    auto settled = [&] {
        for (int i = 0; i < kCalls; ++i)
            if (oks["late-" + std::to_string(i)].size() < 3) return false;
        return true;
    };
    for (const auto until = Clock::now() + 20s; !settled() && hungUp.empty() && Clock::now() < until;) {
        answerOffered();
        read(20ms);
    }
    EXPECT_EQ(hungUp, std::set<std::string>{}) << "this end hung up answered calls";
    for (int i = 0; i < kCalls; ++i) {
        const std::string call = "late-" + std::to_string(i);
        SCOPED_TRACE(call);
        // The first 200 and its copies after T1 and 2*T1: the same answer.
        ASSERT_GE(oks[call].size(), 3u) << "the 200 was not sent again";
        EXPECT_EQ(oks[call][1], oks[call][0]);
    }
    // Past its share now: a new call meets the door.
    caller.invite("more");
    for (const auto until = Clock::now() + 10s; refused["more"] == 0 && oks["more"].empty() && Clock::now() < until;) {
        answerOffered();
        read(20ms);
    }
    EXPECT_EQ(refused["more"], 1) << "the door did not refuse a call past the share";
    EXPECT_EQ(hungUp, std::set<std::string>{});

    // Acknowledged at last and ended by the caller: each call is still up.
    std::map<std::string, std::string> byeAnswers;
    for (int i = 0; i < kCalls; ++i) {
        const std::string call = "late-" + std::to_string(i);
        if (oks[call].empty()) continue;
        caller.inCall("ACK", oks[call][0]);
        caller.inCall("BYE", oks[call][0]);
        byeAnswers[call];
    }
    auto answered = [&] {
        return std::all_of(byeAnswers.begin(), byeAnswers.end(), [](const auto& a) { return !a.second.empty(); });
    };
    for (const auto until = Clock::now() + 10s; !answered() && Clock::now() < until;) {
        for (const auto& d : datagramsAt(caller.socket.fd, 20ms))
            if (fieldOf(d, "CSeq") == "2 BYE" && d.starts_with("SIP/2.0 ")) byeAnswers[fieldOf(d, "Call-ID")] = d.substr(8, 3);
    }
    for (const auto& [call, status] : byeAnswers) EXPECT_EQ(status, "200") << call;
    for (auto& call : calls) call->close();
    stack->close();
}

INSTANTIATE_TEST_SUITE_P(Methods, HostFlood, ::testing::Values("CANCEL", "REGISTER"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace host_flood_test
