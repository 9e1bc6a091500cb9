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
// PumpFloorRing does the same, but a frame's sends go to the kernel in one io_uring
// submission and the reads of one wake in another (raw system calls; the pump itself sends
// and reads one system call each): what batching would leave of the floor where a system
// call's entry and exit are dear, as in a virtual machine. Skipped where io_uring is refused.
// Run: taskset -c 0 build/bench/host/bench_pump_floor --benchmark_filter=PumpFloor/1/
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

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


// A submission ring of io_uring through its raw system calls: operations are queued, then
// handed over in one call that also waits for all of them to complete.
class Ring {
public:
    explicit Ring(unsigned entries) {
        io_uring_params p{};
        fd_ = static_cast<int>(::syscall(__NR_io_uring_setup, entries, &p));
        if (fd_ < 0) return;
        sqLength_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
        cqLength_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
        sqesLength_ = p.sq_entries * sizeof(io_uring_sqe);
        sq_ = map(sqLength_, IORING_OFF_SQ_RING);
        cq_ = map(cqLength_, IORING_OFF_CQ_RING);
        sqes_ = static_cast<io_uring_sqe*>(map(sqesLength_, IORING_OFF_SQES));
        if (sq_ == nullptr || cq_ == nullptr || sqes_ == nullptr) return;
        auto* sq = static_cast<char*>(sq_);
        auto* cq = static_cast<char*>(cq_);
        sqTail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
        sqMask_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
        sqArray_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
        cqHead_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
        cqTail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
        entries_ = p.sq_entries;
        ready_ = true;
    }
    ~Ring() {
        if (sq_ != nullptr) ::munmap(sq_, sqLength_);
        if (cq_ != nullptr) ::munmap(cq_, cqLength_);
        if (sqes_ != nullptr) ::munmap(sqes_, sqesLength_);
        if (fd_ >= 0) ::close(fd_);
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    bool ready() const { return ready_; }
    unsigned room() const { return entries_ - queued_; }

    // One message operation on `fd`; `message` stays until `submit` returns.
    void queue(std::uint8_t opcode, int fd, msghdr* message) {
        const unsigned tail = *sqTail_;
        const unsigned slot = tail & sqMask_;
        io_uring_sqe& e = sqes_[slot];
        std::memset(&e, 0, sizeof e);
        e.opcode = opcode;
        e.fd = fd;
        e.addr = reinterpret_cast<std::uintptr_t>(message);
        e.len = 1;
        e.msg_flags = MSG_DONTWAIT;
        sqArray_[slot] = slot;
        __atomic_store_n(sqTail_, tail + 1, __ATOMIC_RELEASE);
        ++queued_;
    }
    // Hands the queued operations over and waits for them; their results are not read.
    void submit() {
        if (queued_ == 0) return;
        (void)::syscall(__NR_io_uring_enter, fd_, queued_, queued_, IORING_ENTER_GETEVENTS, nullptr, 0);
        queued_ = 0;
        __atomic_store_n(cqHead_, __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
    }

private:
    void* map(std::size_t length, off_t offset) {
        void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, offset);
        return at == MAP_FAILED ? nullptr : at;
    }

    int fd_ = -1;
    bool ready_ = false;
    void* sq_ = nullptr;
    void* cq_ = nullptr;
    io_uring_sqe* sqes_ = nullptr;
    std::size_t sqLength_ = 0, cqLength_ = 0, sqesLength_ = 0;
    unsigned* sqTail_ = nullptr;
    unsigned sqMask_ = 0;
    unsigned* sqArray_ = nullptr;
    unsigned* cqHead_ = nullptr;
    unsigned* cqTail_ = nullptr;
    unsigned entries_ = 0;
    unsigned queued_ = 0;
};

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
        // Batched: one submission entry per leg's send and per leg's read at most in a turn.
        Ring ring(batched ? static_cast<unsigned>(2 * sockets.size() + 2) : 1);
        if (batched && !ring.ready()) {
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
            std::vector<sockaddr_in> sources(sockets.size());
            std::vector<iovec> sendVectors(sockets.size()), readVectors(sockets.size());
            std::vector<msghdr> sends(sockets.size()), reads(sockets.size());
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                sendVectors[i] = iovec{packet.data(), packet.size()};
                sends[i].msg_name = &addresses[i ^ 1];
                sends[i].msg_namelen = sizeof addresses[i ^ 1];
                sends[i].msg_iov = &sendVectors[i];
                sends[i].msg_iovlen = 1;
                auto& into = received[batched ? i : 0];
                readVectors[i] = iovec{into.data(), into.size()};
                reads[i].msg_iov = &readVectors[i];
                reads[i].msg_iovlen = 1;
            }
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
                        if (batched) {
                            ring.queue(IORING_OP_SENDMSG, sockets[i], &sends[i]);
                            continue;
                        }
                        const auto& to = addresses[i ^ 1];
                        (void)::sendto(sockets[i], packet.data(), packet.size(), 0,
                                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
                    }
                    ring.submit();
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
                        reads[tag].msg_name = &sources[tag];
                        reads[tag].msg_namelen = sizeof sources[tag];
                        ring.queue(IORING_OP_RECVMSG, sockets[tag], &reads[tag]);
                        continue;
                    }
                    socklen_t fromLength = sizeof sources[tag];
                    (void)::recvfrom(sockets[tag], received[0].data(), received[0].size(), 0,
                                     reinterpret_cast<sockaddr*>(&sources[tag]), &fromLength);
                }
                ring.submit();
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
