// A loopback UDP host around one Endpoint that answers every call (200 with a
// session description, 200 to the BYE), driven by SIPp's built-in `uac` scenario.
// It starts SIPp itself, bounded in calls and time, stops it by its PID, then lets
// the endpoint's tables drain and prints:
//   calls completed and failed (SIPp's counts), CPU microseconds of this process per
//   call (and how much of it in the system), page faults per call, resident memory
//   before, at peak and after (after malloc_trim; before and after also split into
//   anonymous and file-backed pages, the latter mostly code first run during the
//   load), and the heap malloc hands out before and after; then CPU microseconds
//   per INVITE answered in each 10 s of the run, and the last full interval of the
//   calling period over the first: calls that linger must not make later ones dearer.
//
//   sip_load [--rate N] [--calls N] [--sipp PATH] [--drain-seconds N] [--turn-ms N]
//            [--huge-pages 0|1] [--options-bytes N] [--default-limits 0|1]
//
// With --options-bytes N SIPp sends OPTIONS requests of about N bytes instead of
// calls, and the host refuses each with 405: what a flood of large requests the
// user does not take leaves behind in the endpoint. --default-limits 1 keeps the
// endpoint's default limits instead of raising them with the rate.
//
// With --huge-pages 1 (the default, where the kernel offers transparent huge pages
// on request) malloc's heap asks for huge pages: the tables of a loaded endpoint
// grow by megabytes a second, and on small pages every new page is a fault.

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "sipp_run.hpp"

extern char** environ;

namespace {

using namespace kelvor;
using Clock = std::chrono::steady_clock;

Instant now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    const auto n = static_cast<std::uint64_t>(ns);
    return Instant{n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

SocketAddr from_sockaddr(const sockaddr_in& s) {
    SocketAddr a;
    const auto* b = reinterpret_cast<const std::uint8_t*>(&s.sin_addr.s_addr);
    a.ip = IpAddr::v4(b[0], b[1], b[2], b[3]);
    a.port = ntohs(s.sin_port);
    return a;
}

const std::string kSdp =
    "v=0\r\no=load 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// Datagrams are taken and written in batches (recvmmsg/sendmmsg), one turn at most
// every `turn` (10 ms unless told), as a host under load would: each wake-up and
// each send that wakes the far end costs more than the endpoint's work on a
// message, so the fewer turns the cheaper a call. SIP's own timers start at
// 500 ms; a turn of a few milliseconds delays no answer that matters.
struct LoadHost {
    static constexpr std::size_t kBatch = 32;
    std::chrono::milliseconds turn{10};

    int fd = -1;
    SocketAddr local;
    TransportId transport{1};
    Endpoint* ep = nullptr;
    std::string contact;
    std::uint64_t invites = 0, byes = 0, options = 0, refused = 0, send_errors = 0;
    std::vector<Transmit> out;
    std::vector<std::array<char, 65536>> buffers = std::vector<std::array<char, 65536>>(kBatch);
    // Where a batch is copied before it is sent. A message's own bytes sit in heap
    // pages the process has only just touched, and the kernel reading them to send
    // is their first touch from kernel mode: on small pages that costs more than the
    // copy here into pages used for every batch.
    std::vector<char> staged;

    void flush() {
        std::size_t done = 0;
        while (done < out.size()) {
            std::array<mmsghdr, kBatch> msgs{};
            std::array<iovec, kBatch> iov{};
            std::array<sockaddr_in, kBatch> to{};
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < kBatch && done + i < out.size(); ++i)
                bytes += out[done + i].payload.bytes().size();
            if (staged.size() < bytes) staged.resize(bytes);
            std::size_t at = 0;
            std::size_t n = 0;
            for (; n < kBatch && done + n < out.size(); ++n) {
                const Transmit& t = out[done + n];
                to[n].sin_family = AF_INET;
                to[n].sin_port = htons(t.destination.port);
                if (t.destination.ip.is_v4()) std::memcpy(&to[n].sin_addr.s_addr, t.destination.ip.bytes.data(), 4);
                const std::string_view b = t.payload.bytes();
                if (!b.empty()) std::memcpy(staged.data() + at, b.data(), b.size());
                iov[n] = iovec{staged.data() + at, b.size()};
                at += b.size();
                msgs[n].msg_hdr.msg_name = &to[n];
                msgs[n].msg_hdr.msg_namelen = sizeof to[n];
                msgs[n].msg_hdr.msg_iov = &iov[n];
                msgs[n].msg_hdr.msg_iovlen = 1;
            }
            const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
            if (sent <= 0) {
                if (sent < 0 && errno == EINTR) continue;
                // The first of the rest failed: count it and go on with the next.
                ++send_errors;
                ++done;
                continue;
            }
            done += static_cast<std::size_t>(sent);
        }
        out.clear();
    }

    void on_event(const Event& event) {
        if (const auto* e = event.get_if<Event::IncomingInvite>()) {
            ++invites;
            OutgoingResponse ok(StatusCode(200));
            ok.with_contact(contact).with_body("application/sdp", SharedBytes(kSdp));
            if (!ep->respond_invite(e->transaction, std::move(ok), now())) ++refused;
        } else if (const auto* e = event.get_if<Event::IncomingOutOfDialog>()) {
            ++options;
            if (!ep->respond(e->transaction, OutgoingResponse(StatusCode(405)), now())) ++refused;
        } else if (const auto* e = event.get_if<Event::IncomingBye>()) {
            ++byes;
            if (!ep->respond(e->transaction, OutgoingResponse(StatusCode(200)), now())) ++refused;
        }
    }

    void drain() {
        for (;;) {
            bool any = false;
            while (auto e = ep->poll_event()) {
                any = true;
                on_event(*e);
            }
            while (auto t = ep->poll_transmit()) {
                any = true;
                out.push_back(std::move(*t));
            }
            if (!any) return;
        }
    }

    void receive_waiting() {
        for (;;) {
            std::array<mmsghdr, kBatch> msgs{};
            std::array<iovec, kBatch> iov{};
            std::array<sockaddr_in, kBatch> from{};
            for (std::size_t i = 0; i < kBatch; ++i) {
                iov[i] = iovec{buffers[i].data(), buffers[i].size()};
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            const Instant at = now();
            for (int i = 0; i < n; ++i) {
                TransportInput::Datagram d{from_sockaddr(from[i]), local,
                                           std::string_view(buffers[i].data(), msgs[i].msg_len), transport};
                (void)ep->receive(TransportInput(d), at);
                drain();
            }
            if (static_cast<std::size_t>(n) < kBatch) return;
        }
    }

    // One turn: everything waiting, everything due, every transmit out; then a
    // wait until a turn after this one began, and past that for the next datagram
    // or deadline, at most `max_ms`. The deadline is looked at after the first
    // wait: one that fell within the turn needs no second one.
    void pump(int max_ms) {
        const auto began = Clock::now();
        receive_waiting();
        if (auto due = ep->poll_timeout(); due && *due <= now()) ep->handle_timeout(now());
        drain();
        flush();
        std::this_thread::sleep_until(began + turn);
        int ms = max_ms;
        if (auto due = ep->poll_timeout()) {
            const Instant n = now();
            const std::int64_t left = *due <= n ? 0 : whole_nanos(due->since(n)) / 1'000'000 + 1;
            ms = static_cast<int>(std::min<std::int64_t>(ms, left));
        }
        if (ms <= 0) return;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, ms);
    }
};

// Whether the kernel gives transparent huge pages to memory that asks for them.
bool huge_pages_offered() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string mode;
    std::getline(in, mode);
    return mode.find("[always]") != std::string::npos || mode.find("[madvise]") != std::string::npos;
}

// Asks for huge pages for malloc's heap as it grows: the heap is extended by brk,
// and each extension is a mapping of its own that has to be asked again. The heap
// grows in steps of kHeapStep, so that is seldom, and it is asked before most of a
// step is touched. Without the advice given through glibc's own setting, malloc_trim
// still gives back free small pages inside a huge one.
struct HugeHeap {
    static constexpr std::size_t kHeapStep = 16 << 20;
    std::uintptr_t advised_to = 0;

    bool start() {
        if (::mallopt(M_TOP_PAD, static_cast<int>(kHeapStep)) != 1) return false;
        advised_to = reinterpret_cast<std::uintptr_t>(::sbrk(0));
        return follow();
    }
    // After the heap grew: the new part asks for huge pages.
    bool follow() {
        const auto top = reinterpret_cast<std::uintptr_t>(::sbrk(0));
        if (top <= advised_to) return true;
        const std::uintptr_t page = 4096;
        const std::uintptr_t from = advised_to & ~(page - 1);
        advised_to = top;
        return ::madvise(reinterpret_cast<void*>(from), top - from, MADV_HUGEPAGE) == 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    long rate = 1000, calls = 15000, drain_seconds = 40, turn_ms = 10, huge_pages = 1, options_bytes = 0,
         default_limits = 0;
    std::string sipp = "sipp";
    if (argc % 2 == 0) {
        std::fprintf(stderr, "options come in pairs: --name value\n");
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view a = argv[i];
        if (a == "--rate") rate = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--calls") calls = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--sipp") sipp = argv[i + 1];
        else if (a == "--drain-seconds") drain_seconds = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--turn-ms") turn_ms = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--huge-pages") huge_pages = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--options-bytes") options_bytes = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--default-limits") default_limits = std::strtol(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (rate <= 0 || calls <= 0 || turn_ms < 0 || turn_ms > 100 || options_bytes < 0 || options_bytes > 65'000)
        return 2;
    HugeHeap heap;
    const bool huge_heap = huge_pages != 0 && huge_pages_offered() && heap.start();

    LoadHost host;
    host.turn = std::chrono::milliseconds(turn_ms);
    host.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (host.fd < 0 || ::bind(host.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        std::perror("socket");
        return 1;
    }
    const int buf = 8 << 20;
    ::setsockopt(host.fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(host.fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(host.fd, reinterpret_cast<sockaddr*>(&bound), &len);
    host.local = from_sockaddr(bound);
    host.contact = "<sip:load@127.0.0.1:" + std::to_string(host.local.port) + ">";

    // Raised limits: every call of the run may be in some table at once (a call's
    // transactions linger 32 s after it ends).
    EndpointConfig config;
    config.keepalive_interval = std::nullopt;
    if (default_limits == 0) {
        config.max_server_transactions = static_cast<std::size_t>(rate) * 40;
        config.max_dialogs = static_cast<std::size_t>(rate) * 40;
    }
    std::array<std::uint8_t, 32> entropy{};
    std::random_device rd;
    for (auto& b : entropy) b = static_cast<std::uint8_t>(rd());
    auto endpoint = Endpoint::create(config, std::span<const std::uint8_t, 32>(entropy));
    if (!endpoint) {
        std::fprintf(stderr, "endpoint: %s\n", endpoint.error().message().c_str());
        return 1;
    }
    host.ep = &*endpoint;
    TransportInput::Bound input{host.transport, TransportProtocol::Udp, host.local, std::nullopt};
    if (!endpoint->receive(TransportInput(input), now())) return 1;
    host.drain();

    malloc_trim(0);
    const long rss_before = sipp_run::statusKib("VmRSS:");
    const long anon_before = sipp_run::statusKib("RssAnon:"), file_before = sipp_run::statusKib("RssFile:");
    const auto mi_before = mallinfo2();

    char stats[] = "/tmp/sip_load_stats_XXXXXX";
    const int sf = ::mkstemp(stats);
    if (sf >= 0) ::close(sf);
    const std::string target = "127.0.0.1:" + std::to_string(host.local.port);
    const std::string r = std::to_string(rate), m = std::to_string(calls), l = std::to_string(rate * 40);
    std::vector<std::string> args{sipp,  "-sn", "uac", target, "-i", "127.0.0.1", "-p", "0", "-r", r, "-m", m,
                                  "-l",  l,     "-d",  "0",    "-nostdin", "-trace_stat", "-stf",
                                  stats, "-fd", "1",   "-timeout", std::to_string(calls / rate + 30) + "s",
                                  "-timeout_error"};
    char scenario[] = "/tmp/sip_load_options_XXXXXX";
    if (options_bytes > 0) {
        const int fd = ::mkstemp(scenario);
        if (fd < 0) return 1;
        const std::size_t body = static_cast<std::size_t>(std::max<long>(options_bytes - 400, 1));
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"options flood\">\n"
            "<send><![CDATA[\n\nOPTIONS sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n"
            "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
            "From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[call_number]\n"
            "To: <sip:[service]@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 OPTIONS\n"
            "Max-Forwards: 70\nContent-Type: text/plain\nContent-Length: [len]\n\n";
        xml += std::string(body, 'x');
        xml += "\n]]></send>\n<recv response=\"405\"/>\n</scenario>\n";
        const bool written = ::write(fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size());
        ::close(fd);
        if (!written) return 1;
        args[1] = "-sf";
        args[2] = scenario;
    }
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, sipp.c_str(), &fa, nullptr, cargv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", sipp.c_str());
        return 1;
    }
    posix_spawn_file_actions_destroy(&fa);

    const std::int64_t cpu_start = sipp_run::cpuMicros();
    const std::int64_t sys_start = sipp_run::cpuMicros(true);
    const long faults_start = minor_faults();
    const auto start = Clock::now();
    const auto give_up = start + std::chrono::seconds(calls / rate + 40);
    long rss_peak = rss_before;
    int status = 0;
    bool exited = false;
    // CPU time and INVITEs answered at the end of each interval.
    constexpr auto kInterval = std::chrono::seconds(10);
    struct Mark {
        std::int64_t cpu;
        std::uint64_t invites;
    };
    std::vector<Mark> marks{Mark{cpu_start, 0}};
    auto next_mark = start + kInterval;
    // SIPp's end is looked for every few dozen turns: a wait per turn costs more
    // than the calls it would find ended.
    for (unsigned turn = 0; !exited; ++turn) {
        host.pump(5);
        if (huge_heap) (void)heap.follow();
        if (Clock::now() >= next_mark) {
            marks.push_back(Mark{sipp_run::cpuMicros(), host.invites});
            next_mark += kInterval;
        }
        if (turn % 32 == 0 && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
        if (!exited && Clock::now() > give_up) {
            sipp_run::stop(pid, status);
            exited = true;
            std::fprintf(stderr, "SIPp did not finish in time; stopped\n");
        }
    }
    host.pump(0);
    const std::int64_t cpu_calls = sipp_run::cpuMicros() - cpu_start;
    const std::int64_t sys_calls = sipp_run::cpuMicros(true) - sys_start;
    const long faults = minor_faults() - faults_start;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rss_peak = std::max(rss_peak, sipp_run::statusKib("VmHWM:"));

    // Let every lingering transaction and dialog run out. Their deadlines come one a
    // millisecond and none is a hurry: longer turns take them in bigger batches.
    host.turn = std::max(host.turn, std::chrono::milliseconds(50));
    const auto drain_end = Clock::now() + std::chrono::seconds(drain_seconds);
    while (host.ep->poll_timeout() && Clock::now() < drain_end) {
        host.pump(50);
        if (huge_heap) (void)heap.follow();
    }
    const bool drained = !host.ep->poll_timeout();
    const std::int64_t cpu_total = sipp_run::cpuMicros() - cpu_start;
    malloc_trim(0);
    const long rss_after = sipp_run::statusKib("VmRSS:");
    const long anon_after = sipp_run::statusKib("RssAnon:"), file_after = sipp_run::statusKib("RssFile:");
    const auto mi_after = mallinfo2();


    long ok = -1, failed = -1;
    const bool counted = sipp_run::counts(stats, ok, failed);
    ::unlink(stats);
    if (options_bytes > 0) ::unlink(scenario);

    const long per = ok > 0 ? ok : static_cast<long>(std::max<std::uint64_t>(host.byes, 1));
    std::printf("sip_load: SIPp %s, %ld calls/s, %ld calls, %.1f s; turns of %ld ms, heap on %s pages; %s limits\n",
                options_bytes > 0 ? "OPTIONS answered 405" : "uac", rate, calls, seconds, turn_ms,
                huge_heap ? "huge" : "small", default_limits ? "default" : "raised");
    if (counted)
        std::printf("  calls completed %ld, failed %ld (SIPp exit %d)\n", ok, failed,
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    else
        std::printf("  SIPp statistics unreadable (exit %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::printf("  host: INVITEs %llu, BYEs %llu, OPTIONS %llu, answers refused %llu, send errors %llu\n",
                static_cast<unsigned long long>(host.invites), static_cast<unsigned long long>(host.byes),
                static_cast<unsigned long long>(host.options),
                static_cast<unsigned long long>(host.refused), static_cast<unsigned long long>(host.send_errors));
    std::printf("  CPU per call: %.1f us while calling (%.1f us in the system), %.1f us with the drain\n",
                static_cast<double>(cpu_calls) / static_cast<double>(per),
                static_cast<double>(sys_calls) / static_cast<double>(per), static_cast<double>(cpu_total) / static_cast<double>(per));
    std::printf("  page faults per call: %.2f\n", static_cast<double>(faults) / static_cast<double>(per));
    std::printf("  RSS before %ld KiB, peak %ld KiB, after %ld KiB (tables %s)\n", rss_before, rss_peak, rss_after,
                drained ? "drained" : "not drained");
    // Anonymous pages are memory the run took; file pages are mostly code and data of
    // the program and its libraries, read in the first time a path runs.
    std::printf("  of which anonymous before %ld KiB, after %ld KiB; file-backed before %ld KiB, after %ld KiB\n",
                anon_before, anon_after, file_before, file_after);
    // What malloc hands out, apart from the pages it holds: what the tables kept.
    std::printf("  heap in use before %zu KiB, after %zu KiB\n", (mi_before.uordblks + mi_before.hblkhd) / 1024,
                (mi_after.uordblks + mi_after.hblkhd) / 1024);
    // Per interval: the CPU this process spent over the INVITEs it answered in it. An
    // interval counts toward the comparison when SIPp was still placing calls
    // throughout it (it ends within calls / rate seconds of the start).
    const long calling_intervals = calls / rate / 10;
    double first = 0, last = 0;
    long last_at = -1;
    std::printf("  CPU per INVITE answered, by 10 s interval:");
    for (std::size_t i = 1; i < marks.size(); ++i) {
        const std::uint64_t n = marks[i].invites - marks[i - 1].invites;
        const double us = n > 0 ? static_cast<double>(marks[i].cpu - marks[i - 1].cpu) / static_cast<double>(n) : 0.0;
        std::printf("%s %.0f us (%llu)", i % 6 == 1 ? "\n   " : ",", us, static_cast<unsigned long long>(n));
        if (static_cast<long>(i) <= calling_intervals && n > 0) {
            if (i == 1) first = us;
            last = us;
            last_at = static_cast<long>(i);
        }
    }
    std::printf("\n");
    if (first > 0 && last_at > 1)
        std::printf("  last full interval (%ld-%ld s) over the first: %.2f\n", (last_at - 1) * 10, last_at * 10,
                    last / first);
    return (counted && failed == 0) ? 0 : 1;
}
