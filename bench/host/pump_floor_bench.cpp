// What a media pump cannot spend less than on the machine at hand: the system calls of one
// 20 ms frame of the given number of calls, with no engine and no host around them. A thread
// at real-time priority, as a sound card's, writes an eventfd every 20 ms; a thread watching
// it and every leg's socket in one epoll set wakes, sends one 172-byte datagram (a PCMU frame
// and its RTP header) from each leg to the other leg of its call on loopback, reads each
// datagram back as its socket comes ready, and sleeps again: the wakes, sends and reads of
// bench_host_calls' media pump, one of each per leg and one wake per frame. Reports, over 10 s:
//   floor_us_per_leg_frame  that thread's CPU time per leg per 20 ms frame
//   wakes_per_frame         how often it slept and was woken, per frame
// Read beside bench_host_calls' pump_us_per_leg_frame for the same number of calls, on the
// same core: the difference is what the host and the engine's media work add.
// PumpFloorRing does the same through the pump's own batch (DatagramBatch): a frame's sends
// go to the kernel in one io_uring submission and the reads of one wake in another, as the
// pump hands them over; what batching leaves of the floor where a system call's entry and
// exit are dear, as in a virtual machine. Skipped where io_uring is refused.
// Run: taskset -c 0 build/bench/host/bench_pump_floor --benchmark_filter=PumpFloor/1/
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "binding/stack/datagram_batch.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bound, non-blocking datagram socket on `host`, and its address.
int boundSocket(const char* host, sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &address.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return fd;
}

double threadCpuSeconds(pthread_t thread) {
    clockid_t clock{};
    timespec t{};
    if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}


void runFloor(benchmark::State& state, bool batched) {
    const auto calls = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // Legs 2k and 2k+1 are one call, on 127.0.0.2 and 127.0.0.1 as the host benchmark's.
        std::vector<int> sockets(2 * calls, -1);
        std::vector<sockaddr_in> addresses(2 * calls);
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        bool made = epoll >= 0 && wakeFd >= 0;
        epoll_event e{};
        e.events = EPOLLIN | EPOLLET;
        e.data.u64 = ~std::uint64_t{0};
        made = made && ::epoll_ctl(epoll, EPOLL_CTL_ADD, wakeFd, &e) == 0;
        for (std::size_t i = 0; made && i < sockets.size(); ++i) {
            sockets[i] = boundSocket(i % 2 == 0 ? "127.0.0.2" : "127.0.0.1", addresses[i]);
            epoll_event s{};
            s.events = EPOLLIN;
            s.data.u64 = i;
            made = sockets[i] >= 0 && ::epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[i], &s) == 0;
        }
        if (!made) {
            state.SkipWithError("could not make the sockets and the epoll set");
            break;
        }

        std::atomic<bool> running{true};
        std::atomic<bool> wakePending{false};
        std::atomic<int> window{0};  // 1 once the measured window opens, 2 once it closes
        long wakesAtOpen = 0;
        long wakesAtClose = 0;
        // Batched: a send and a read of each leg at most in a turn.
        Kelvor::DatagramBatch batch(batched);
        batch.reserve(2 * sockets.size());
        if (batched && !batch.ringed()) {
            for (const int fd : sockets) ::close(fd);
            ::close(wakeFd);
            ::close(epoll);
            state.SkipWithError("io_uring is not offered here");
            break;
        }
        std::thread pump([&] {
            std::array<std::uint8_t, 172> packet{};
            packet[0] = 0x80;
            std::vector<std::array<std::uint8_t, 2048>> received(batched ? sockets.size() : 1);
            sockaddr_in source{};
            std::vector<epoll_event> ready(sockets.size() + 1);
            int seen = 0;
            bool step = false;
            while (running.load()) {
                const int now = window.load();
                if (now != seen) {
                    rusage usage{};
                    ::getrusage(RUSAGE_THREAD, &usage);
                    (now == 1 ? wakesAtOpen : wakesAtClose) = usage.ru_nvcsw;
                    seen = now;
                }
                wakePending.store(false);
                if (step) {
                    for (std::size_t i = 0; i < sockets.size(); ++i) {
                        const auto& to = addresses[i ^ 1];
                        if (batched) {
                            (void)batch.send(sockets[i], packet, &to, sizeof to);
                            continue;
                        }
                        (void)::sendto(sockets[i], packet.data(), packet.size(), 0,
                                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
                    }
                    batch.run();
                    batch.clear();
                    step = false;
                }
                const timespec limit{0, 25'000'000};
                const int n = ::epoll_pwait2(epoll, ready.data(), static_cast<int>(ready.size()), &limit, nullptr);
                for (int k = 0; k < n; ++k) {
                    const std::uint64_t tag = ready[static_cast<std::size_t>(k)].data.u64;
                    if (tag == ~std::uint64_t{0}) {
                        step = true;
                        continue;
                    }
                    if (batched) {
                        (void)batch.read(sockets[tag], received[tag]);
                        continue;
                    }
                    socklen_t fromLength = sizeof source;
                    (void)::recvfrom(sockets[tag], received[0].data(), received[0].size(), 0,
                                     reinterpret_cast<sockaddr*>(&source), &fromLength);
                }
                batch.run();
                batch.clear();
            }
        });
        ::pthread_setname_np(pump.native_handle(), "floor pump");
        std::atomic<bool> cardRealTime{false};
        std::thread card([&] {
            sched_param p{};
            p.sched_priority = 1;
            cardRealTime = ::pthread_setschedparam(::pthread_self(), SCHED_RR, &p) == 0;
            const std::uint64_t one = 1;
            for (auto next = Clock::now(); running.load();) {
                next += 20ms;
                std::this_thread::sleep_until(next);
                if (!wakePending.exchange(true)) (void)!::write(wakeFd, &one, sizeof one);
            }
        });

        std::this_thread::sleep_for(1s);
        window.store(1);
        const double cpuBefore = threadCpuSeconds(pump.native_handle());
        const auto wallBefore = Clock::now();
        std::this_thread::sleep_for(10s);
        const double cpu = threadCpuSeconds(pump.native_handle()) - cpuBefore;
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        window.store(2);
        std::this_thread::sleep_for(50ms);
        running.store(false);
        card.join();
        pump.join();
        for (const int fd : sockets) ::close(fd);
        ::close(wakeFd);
        ::close(epoll);

        const double frames = wall / 0.020;
        state.counters["calls"] = static_cast<double>(calls);
        state.counters["card_rt"] = cardRealTime ? 1 : 0;
        state.counters["floor_us_per_leg_frame"] = cpu * 1e6 / (2.0 * static_cast<double>(calls) * frames);
        state.counters["wakes_per_frame"] = static_cast<double>(wakesAtClose - wakesAtOpen) / frames;
    }
}

void PumpFloor(benchmark::State& state) { runFloor(state, false); }
void PumpFloorRing(benchmark::State& state) { runFloor(state, true); }

// One call is the application's case; 50 the host benchmark's usual run.
BENCHMARK(PumpFloor)->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(PumpFloorRing)->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
