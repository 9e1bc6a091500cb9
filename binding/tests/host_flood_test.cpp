// The engine host over the real engine on loopback, flooded through its own UDP socket:
// the memory a flood took goes back to the system soon after the flood ends. Real time,
// because the flood's rate and the quiet after it are what is tested.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "binding/stack.hpp"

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

INSTANTIATE_TEST_SUITE_P(Methods, HostFlood, ::testing::Values("CANCEL", "REGISTER"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace host_flood_test
