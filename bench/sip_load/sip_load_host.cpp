// SIPp's built-in `uac` scenario (INVITE, 200, ACK, BYE, 200; no pause) against one engine
// stack on loopback that answers every call with its own media, two ways:
//   --through engine   the engine through kelvor.h alone, driven by the smallest host that
//                      can run it: one thread, one socket, recvmmsg in batches, at most as
//                      many datagrams a turn as the host reads, a poll on the socket and the
//                      engine's deadline; each call answered from the event callback with the
//                      address of an RTP socket opened for it (an RTP and an RTCP socket
//                      bound for each call and closed when it ends, as the host does), its
//                      media handle taken when media starts and released when the call ends,
//                      and the RTCP goodbye the engine queues as a call's media ends sent as
//                      the host sends it. It does not read those sockets: SIPp's uac sends
//                      no RTP, and how a host watches its media sockets is the host's own.
//   --through host     the same stack run by the host (`KelvorStack`): its poll loop, the
//                      event stream, `answerCall` (a media socket and a media pump per
//                      call) and `Call::close` when the call ends.
// Both do the same engine work for a call; the difference in CPU per call is what the host
// costs. Prints SIPp's counts, this process's CPU microseconds per call, resident memory
// before, at peak and after (after malloc_trim), and by 10 s interval CPU per call, the
// process's context switches, its resident memory and the heap's free chunks; then the
// last interval over the first, and the median of the last three over that of 40-70 s.
// scripts/bench runs both and prints the host ÷ engine ratio.
//
//   sip_load_host --through engine|host [--rate N] [--calls N] [--sipp PATH]
//                 [--ramp-to N [--hold S]] [--scenario FILE]
//
// With --scenario, SIPp runs that scenario file in place of `uac` (one that sends each
// call's BYE again after its 200, for one: binding/tests/interop/sipp/uac_bye_repeated.xml)
// and its count of each response line of the scenario is printed with the rest.
//
// With --ramp-to the offered rate starts at --rate and rises by --rate every second up to
// --ramp-to, then holds there for --hold seconds (10 unless given); the stack keeps its
// default tables (128 calls, 256 server transactions), so what it cannot take is refused
// at the door with a stateless 503 and Retry-After. Prints each second's offered,
// completed and failed calls, the capacity (the median of the completed calls a second
// over the held seconds) and the longest run of seconds, once that rate was first
// reached, in which fewer than 90 % of it completed.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "binding/calls/call.hpp"
#include "binding/c/ccall.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"
#include "kelvor.h"
#include "sipp_run.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t msSince(Clock::time_point origin) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count());
}

// A call's RTP and RTCP sockets as the host opens them: two datagram sockets bound to
// loopback ports the system picks, the RTP one's port read back for the answer.
struct MediaSockets {
    int rtp = -1, rtcp = -1;
    std::uint16_t rtpPort = 0;

    static int bound(std::uint16_t* port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
            ::close(fd);
            return -1;
        }
        if (port != nullptr) *port = ntohs(at.sin_port);
        return fd;
    }
    static MediaSockets open() {
        MediaSockets s;
        s.rtp = bound(&s.rtpPort);
        s.rtcp = bound(nullptr);
        if (s.rtp < 0 || s.rtcp < 0) s.rtpPort = 0;
        return s;
    }
    void close() {
        if (rtp >= 0) ::close(rtp);
        if (rtcp >= 0) ::close(rtcp);
        rtp = rtcp = -1;
    }
};

// The engine through kelvor.h with the least host around it.
struct EngineOnly {
    static constexpr std::size_t batch = 32;
    int fd = -1;
    std::string local;
    std::uint64_t stack = 0;
    Clock::time_point origin = Clock::now();
    std::map<std::uint64_t, std::uint64_t> media;  // call to media handle
    std::map<std::uint64_t, MediaSockets> callSockets;
    std::uint64_t answered = 0, refused = 0;
    std::vector<std::array<std::uint8_t, 65536>> buffers = std::vector<std::array<std::uint8_t, 65536>>(batch);
    std::array<std::uint8_t, 65536> out{};
    std::array<char, 128> destination{};
    unsigned dueNowTurns = 0;

    std::uint64_t now() const { return msSince(origin); }

    static void onEvent(const kelvor_event_t* e, void* self) { static_cast<EngineOnly*>(self)->handle(*e); }
    void handle(const kelvor_event_t& e) {
        if (e.kind == KELVOR_EVENT_KIND_INCOMING_CALL) {
            // As the host does: the call's RTP and RTCP sockets, bound on loopback, the
            // answer naming the RTP one's port, both closed when the call ends.
            MediaSockets sockets = MediaSockets::open();
            const std::string at = "127.0.0.1:" + std::to_string(sockets.rtpPort);
            if (sockets.rtpPort != 0 && kelvor_call_answer_media(stack, e.call, at.data(), at.size(), now()) == 0) {
                ++answered;
                callSockets.emplace(e.call, sockets);
            } else {
                ++refused;
                sockets.close();
            }
        } else if (e.kind == KELVOR_EVENT_KIND_MEDIA_STARTED) {
            std::uint64_t m = 0;
            if (kelvor_call_media(stack, e.call, &m) == 0) media[e.call] = m;
        } else if (e.kind == KELVOR_EVENT_KIND_CALL_ENDED) {
            if (auto it = media.find(e.call); it != media.end()) {
                kelvor_media_release(it->second);
                media.erase(it);
            }
            if (auto it = callSockets.find(e.call); it != callSockets.end()) {
                it->second.close();
                callSockets.erase(it);
            }
        }
    }

    // `tables` 0 keeps the engine's default tables; `limit` is the INVITE burst.
    bool start(std::uint32_t tables, std::uint32_t limit) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return false;
        const int size = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        local = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
        std::array<std::uint8_t, 32> entropy{}, seed{};
        std::random_device rd;
        for (auto& b : entropy) b = static_cast<std::uint8_t>(rd());
        for (auto& b : seed) b = static_cast<std::uint8_t>(rd());
        kelvor_stack_config_t c{};
        c.size = sizeof c;
        c.event_callback = &EngineOnly::onEvent;
        c.event_user_data = this;
        c.transport = 1;
        c.bind_address = local.data();
        c.bind_address_len = local.size();
        c.entropy = entropy.data();
        c.entropy_len = entropy.size();
        const std::string_view codecs = "PCMU";
        c.codecs = codecs.data();
        c.codecs_len = codecs.size();
        c.frame_ms = 20;
        c.media_seed = seed.data();
        c.media_seed_len = seed.size();
        c.max_dialogs = tables;
        c.max_server_transactions = tables;
        // SIPp calls from one address: the INVITE limit is lifted for it, as for the host.
        return kelvor_stack_create(&c, &stack) == 0 && kelvor_stack_invite_limit(stack, 1, limit) == 0;
    }

    // What waits on the socket, at most the host's datagrams a turn: the engine's events
    // for them are delivered at the turn's poll, and a backlog read whole before it (the
    // thread held off its core for a moment) would give one poll more events than the
    // engine keeps for it, and the calls whose events it dropped would never be answered.
    // True when more may wait.
    bool receiveWaiting() {
        for (std::size_t read = 0; read < KelvorStack::datagramsPerTurn; read += batch) {
            std::array<mmsghdr, batch> msgs{};
            std::array<iovec, batch> iov{};
            std::array<sockaddr_in, batch> from{};
            for (std::size_t i = 0; i < batch; ++i) {
                iov[i] = iovec{buffers[i].data(), buffers[i].size()};
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd, msgs.data(), batch, MSG_DONTWAIT, nullptr);
            if (n <= 0) return false;
            for (int i = 0; i < n; ++i) {
                char host[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from[i].sin_addr, host, sizeof host);
                const std::string source = std::string(host) + ":" + std::to_string(ntohs(from[i].sin_port));
                (void)kelvor_stack_receive_datagram(stack, 0, buffers[i].data(), msgs[i].msg_len, source.data(),
                                                    source.size(), local.data(), local.size(), now());
            }
            if (static_cast<std::size_t>(n) < batch) return false;
        }
        return true;
    }

    // The RTCP goodbyes of the calls that ended, as the host sends them: a host that left
    // them in the engine would send a datagram a call fewer than the engine asks for, and
    // the engine would count each as dropped. The host sends each from its call's RTCP
    // socket; this host has no socket but its one, which costs the system the same.
    std::uint64_t farewells = 0;
    void sendFarewells() {
        std::array<std::uint8_t, KELVOR_MEDIA_PACKET_BYTES> packet{};
        for (;;) {
            kelvor_media_packet_t p{};
            p.size = sizeof p;
            p.data = packet.data();
            p.capacity = packet.size();
            p.destination = destination.data();
            p.destination_capacity = destination.size();
            std::uint64_t call = 0;
            if (kelvor_stack_poll_farewell(stack, &call, &p) != 0 || p.len < 1) return;
            if (sendTo(std::string_view(destination.data(), std::min(p.destination_len, destination.size())), packet.data(),
                       std::min(p.len, packet.size())))
                ++farewells;
        }
    }

    bool sendTo(std::string_view to, const std::uint8_t* data, std::size_t len) {
        const auto colon = to.rfind(':');
        if (colon == std::string_view::npos) return false;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<std::uint16_t>(std::strtoul(std::string(to.substr(colon + 1)).c_str(), nullptr, 10)));
        if (::inet_pton(AF_INET, std::string(to.substr(0, colon)).c_str(), &peer.sin_addr) != 1) return false;
        return ::sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) >= 0;
    }

    void sendQueued() {
        for (;;) {
            kelvor_transmit_t t{};
            t.size = sizeof t;
            t.data = out.data();
            t.capacity = out.size();
            t.destination = destination.data();
            t.destination_capacity = destination.size();
            if (kelvor_stack_poll_transmit(stack, &t) != 0 || t.len < 1) return;
            (void)sendTo(std::string_view(destination.data(), std::min(t.destination_len, destination.size())), out.data(),
                         std::min(t.len, out.size()));
        }
    }

    // One turn: what waits, the engine's run, what it queued; then a wait for the next
    // datagram or deadline, at most `maxMs`, or none when more waits to be read.
    void turn(int maxMs) {
        const bool more = receiveWaiting();
        kelvor_poll_result_t r{};
        r.size = sizeof r;
        (void)kelvor_stack_poll(stack, now(), &r);
        sendQueued();
        sendFarewells();
        // As the host does: "due now" turns at once once; timers are waited for with the
        // host's slack, so deadlines close together run in one turn.
        int ms = maxMs;
        if (r.has_deadline) {
            const bool dueNow = r.next_poll_in_ms == 0;
            ms = dueNow ? (dueNowTurns++ == 0 ? 0 : static_cast<int>(KelvorStack::timerSlackMs))
                        : static_cast<int>(std::clamp<std::uint64_t>(r.next_poll_in_ms, KelvorStack::timerSlackMs,
                                                                     static_cast<std::uint64_t>(maxMs)));
            if (!dueNow) dueNowTurns = 0;
        }
        if (more) return;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, ms);
    }
};

}  // namespace

int main(int argc, char** argv) {
    long rate = 200, calls = 3000, rampTo = 0, hold = 10;
    std::string through = "host", sipp = "sipp", scenario;
    if (argc % 2 == 0) {
        std::fprintf(stderr, "options come in pairs: --name value\n");
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view a = argv[i];
        if (a == "--rate") rate = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--calls") calls = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--through") through = argv[i + 1];
        else if (a == "--sipp") sipp = argv[i + 1];
        else if (a == "--ramp-to") rampTo = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--hold") hold = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--scenario") scenario = std::filesystem::absolute(argv[i + 1]).string();  // SIPp runs elsewhere
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (rate <= 0 || calls <= 0 || hold < 0 || (through != "host" && through != "engine")) return 2;
    const bool ramp = rampTo > rate;
    if (ramp) {
        const long steps = rampTo / rate;
        calls = rate * steps * (steps + 1) / 2 + rampTo * hold;
    }
    // Raised tables let every call of a fixed-rate run be held at once; a ramp keeps the
    // defaults, as the product runs, so the excess meets the door.
    const auto limit = static_cast<std::uint32_t>(std::max(rate, rampTo) * 40);
    const std::uint32_t tables = ramp ? 0 : limit;
    // SIPp's INVITEs all come from one address. The shortest interval the limit takes is a
    // millisecond, so the bucket regains a thousand INVITEs a second: past that rate only
    // the burst lifts it, and a burst of 40 seconds' calls ran dry after 80 s at 2,000 a
    // second, from when half the calls were refused 480. The burst holds every call.
    const auto inviteBurst = static_cast<std::uint32_t>(
        std::min<long>(std::numeric_limits<std::uint32_t>::max(), std::max<long>(limit, calls + limit)));

    EngineOnly engine;
    std::shared_ptr<KelvorStack> host;
    std::string target;
    if (through == "engine") {
        if (!engine.start(tables, inviteBurst)) {
            std::fprintf(stderr, "the engine's stack did not start\n");
            return 1;
        }
        target = engine.local;
    } else {
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.codecs = "PCMU";
        o.frameMs = 20;
        o.maxDialogs = tables;
        o.maxServerTransactions = tables;
        host = KelvorStack::create(o);
        // The host's poll thread is already running: a busy stack is tried again.
        Kelvor::retryingBusy([&] { Kelvor::stackInviteLimit(host->handle(), 1, inviteBurst); });
        target = host->bindAddress();
    }
    std::optional<KelvorStack::Broadcast<KelvorEvent>::Reader> events;
    if (host) events.emplace(host->events());
    std::map<std::uint64_t, std::shared_ptr<Kelvor::Call>> up;
    std::uint64_t answered = 0, refused = 0, swept = 0, eventsRead = 0;
    // The host's side of a turn: answer what came in, close what ended.
    auto hostTurn = [&](std::chrono::milliseconds wait) {
        // At most a few hundred events a turn, so a steady stream of them still lets the
        // run's own bookkeeping (SIPp's end, the 10 s marks) come round. The turn goes on while
        // events come within a tenth of a millisecond of each other: a stream of calls costs
        // this thread a wake for each burst of events, not one for each, and leaves the core
        // it shares with the host's own threads to them between bursts.
        constexpr auto burstGap = std::chrono::microseconds(100);
        // Each event is read into a record of its own: one assigned over the last moves a
        // whole record (kilobytes) for nothing.
        for (std::size_t taken = 0; taken < 512; ++taken) {
            const auto e = events->next(taken == 0 ? std::chrono::nanoseconds(wait) : std::chrono::nanoseconds(burstGap));
            if (!e) break;
            ++eventsRead;
            if (e->kind == KelvorEventKind::incomingCall) {
                try {
                    up[e->call] = host->answerCall(*e, "127.0.0.1", 0, false, std::nullopt, false, false);
                    ++answered;
                } catch (const std::exception&) {
                    ++refused;
                }
            } else if (e->kind == KelvorEventKind::callEnded) {
                if (auto it = up.find(e->call); it != up.end()) {
                    it->second->close();
                    up.erase(it);
                }
            }
        }
    };

    ::malloc_trim(0);
    const long rssBefore = sipp_run::statusKib("VmRSS:");
    char stats[] = "/tmp/sip_load_host_stats_XXXXXX";
    const int sf = ::mkstemp(stats);
    if (sf >= 0) ::close(sf);
    std::string folder;
    if (!scenario.empty()) {
        char made[] = "/tmp/sip_load_host_sipp_XXXXXX";
        if (::mkdtemp(made) != nullptr) folder = made;
    }
    const pid_t pid = sipp_run::startUac(sipp, target, rate, calls, stats, ramp ? rampTo : 0, scenario, folder);
    if (pid < 0) {
        std::fprintf(stderr, "cannot start %s\n", sipp.c_str());
        return 1;
    }
    const std::int64_t cpuStart = sipp_run::cpuMicros();
    const std::int64_t sysStart = sipp_run::cpuMicros(true);
    const auto start = Clock::now();
    const auto giveUp = start + std::chrono::seconds(calls / rate + 40);
    // CPU time and calls answered at the end of each 10 s: whether calls that linger in
    // the tables make new ones dearer.
    constexpr auto interval = std::chrono::seconds(10);
    // With them, the heap's free chunks and the bytes in them: whether the allocator's
    // work for a call grows with its free lists.
    // And the process's context switches and resident memory: an interval that costs more
    // because the process was held off its cores, or because its memory grew, says so.
    struct Mark {
        std::int64_t cpu;
        std::uint64_t answered;
        std::size_t freeChunks = 0, freeBytes = 0, usedBytes = 0;
        long voluntary = 0, involuntary = 0, rssKib = 0;
    };
    auto heapMark = [](std::int64_t cpu, std::uint64_t answered) {
        const struct mallinfo2 mi = ::mallinfo2();
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return Mark{cpu,          answered,     mi.ordblks + mi.smblks, mi.fordblks + mi.fsmblks, mi.uordblks,
                    u.ru_nvcsw,   u.ru_nivcsw,  sipp_run::statusKib("VmRSS:")};
    };
    std::vector<Mark> marks{heapMark(cpuStart, 0)};
    auto nextMark = start + interval;
    // A reader that falls behind loses its oldest events, an end among them: a call the
    // engine ended is closed by this sweep then, so a run that lagged once does not keep
    // its sockets and media to the end and make every later call dearer. A call is ended
    // (on the poll loop's thread) a moment before its end reaches the reader, so an end
    // still on its way is no loss: only a call found ended at two sweeps in a row, its end
    // unread for a whole interval, is closed and counted here.
    constexpr auto sweepEvery = std::chrono::milliseconds(250);
    auto nextSweep = start + sweepEvery;
    std::set<std::uint64_t> endedAtLastSweep, endedNow;
    int status = 0;
    for (unsigned turn = 0;; ++turn) {
        if (host) hostTurn(std::chrono::milliseconds(5));
        else engine.turn(5);
        if (host && Clock::now() >= nextSweep) {
            endedNow.clear();
            for (auto it = up.begin(); it != up.end();) {
                if (!it->second->ended()) {
                    ++it;
                    continue;
                }
                if (!endedAtLastSweep.contains(it->first)) {
                    endedNow.insert(it->first);
                    ++it;
                    continue;
                }
                it->second->close();
                it = up.erase(it);
                ++swept;
            }
            std::swap(endedAtLastSweep, endedNow);
            nextSweep = Clock::now() + sweepEvery;
        }
        if (Clock::now() >= nextMark) {
            marks.push_back(heapMark(sipp_run::cpuMicros(), host ? answered : engine.answered));
            nextMark += interval;
        }
        if (turn % 16 == 0 && ::waitpid(pid, &status, WNOHANG) == pid) break;
        if (Clock::now() > giveUp) {
            sipp_run::stop(pid, status);
            std::fprintf(stderr, "SIPp did not finish in time; stopped\n");
            break;
        }
    }
    const std::int64_t cpuCalls = sipp_run::cpuMicros() - cpuStart;
    const std::int64_t sysCalls = sipp_run::cpuMicros(true) - sysStart;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long rssPeak = sipp_run::statusKib("VmHWM:");
    const std::uint64_t trims = host ? host->heapTrims() : 0;
    if (host) {
        for (auto& [handle, call] : up) call->close();
        up.clear();
        host->close();
    } else {
        answered = engine.answered;
        refused = engine.refused;
        kelvor_stack_destroy(engine.stack);
    }
    ::malloc_trim(0);
    const long rssAfter = sipp_run::statusKib("VmRSS:");
    long ok = -1, failed = -1;
    const bool counted = sipp_run::counts(stats, ok, failed);
    const std::vector<long> offered = sipp_run::column(stats, "CallRate(P)");
    const std::vector<long> completed = sipp_run::column(stats, "SuccessfulCall(P)");
    const std::vector<long> failing = sipp_run::column(stats, "FailedCall(P)");
    ::unlink(stats);
    std::vector<std::pair<std::string, long>> lines;
    if (!folder.empty()) {
        lines = sipp_run::lineCounts(folder);
        std::filesystem::remove_all(folder);
    }
    const long per = ok > 0 ? ok : static_cast<long>(std::max<std::uint64_t>(answered, 1));
    std::printf("sip_load_host: through the %s, SIPp uac, %ld calls/s, %ld calls, %.1f s\n", through.c_str(), rate,
                calls, seconds);
    if (counted)
        std::printf("  calls completed %ld, failed %ld (SIPp exit %d)\n", ok, failed,
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    else
        std::printf("  SIPp statistics unreadable (exit %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    if (!scenario.empty()) {
        std::printf("  responses taken by the scenario's lines:");
        int shown = 0;
        for (const auto& [name, count] : lines)
            if (name.size() > 5 && name.compare(name.size() - 5, 5, "_Recv") == 0)
                std::printf("%s %s %ld", shown++ % 6 == 0 ? "\n   " : ",", name.c_str(), count);
        std::printf("\n");
    }
    std::printf("  answered %llu, refused %llu\n", static_cast<unsigned long long>(answered),
                static_cast<unsigned long long>(refused));
    if (!host) std::printf("  RTCP goodbyes sent: %llu\n", static_cast<unsigned long long>(engine.farewells));
    std::printf("  CPU per call: %.1f us (%.1f us in the system)\n", static_cast<double>(cpuCalls) / static_cast<double>(per),
                static_cast<double>(sysCalls) / static_cast<double>(per));
    std::printf("  RSS before %ld KiB, peak %ld KiB, after %ld KiB\n", rssBefore, rssPeak, rssAfter);
    if (host) {
        std::printf("  heap trims while SIPp ran: %llu\n", static_cast<unsigned long long>(trims));
        // Each SIPp call raises the same events, so a reader that lost some reads fewer.
        std::printf("  stack events read: %llu (%.2f a call answered)\n", static_cast<unsigned long long>(eventsRead),
                    static_cast<double>(eventsRead) / static_cast<double>(std::max<std::uint64_t>(answered, 1)));
        std::printf("  calls closed by the sweep (their end unread for a whole sweep, lost by a lagging reader): %llu\n",
                    static_cast<unsigned long long>(swept));
    }
    // An interval counts toward the comparison when SIPp was placing calls throughout it.
    const long callingIntervals = ramp ? 0 : calls / rate / 10;
    double firstUs = 0, lastUs = 0;
    long lastAt = -1;
    std::vector<double> full;  // CPU per call of each interval that counts, in order
    std::printf("  CPU per call answered, by 10 s interval:");
    for (std::size_t i = 1; i < marks.size(); ++i) {
        const std::uint64_t n = marks[i].answered - marks[i - 1].answered;
        const double us = n > 0 ? static_cast<double>(marks[i].cpu - marks[i - 1].cpu) / static_cast<double>(n) : 0.0;
        std::printf("%s %.0f us (%llu)", i % 6 == 1 ? "\n   " : ",", us, static_cast<unsigned long long>(n));
        if (static_cast<long>(i) <= callingIntervals && n > 0) {
            if (i == 1) firstUs = us;
            lastUs = us;
            lastAt = static_cast<long>(i);
            full.push_back(us);
        }
    }
    std::printf("\n");
    std::printf("  context switches (voluntary, involuntary) and RSS KiB, by 10 s interval:");
    for (std::size_t i = 1; i < marks.size(); ++i)
        std::printf("%s %ld, %ld, %ld", i % 4 == 1 ? "\n   " : ";", marks[i].voluntary - marks[i - 1].voluntary,
                    marks[i].involuntary - marks[i - 1].involuntary, marks[i].rssKib);
    std::printf("\n");
    std::printf("  heap at each 10 s mark: free chunks, free KiB, used KiB:");
    for (std::size_t i = 0; i < marks.size(); ++i)
        std::printf("%s %zu, %zu, %zu", i % 4 == 0 ? "\n   " : ";", marks[i].freeChunks, marks[i].freeBytes >> 10,
                    marks[i].usedBytes >> 10);
    std::printf("\n");
    if (firstUs > 0 && lastAt > 1)
        std::printf("  last full interval (%ld-%ld s) over the first: %.2f\n", (lastAt - 1) * 10, lastAt * 10,
                    lastUs / firstUs);
    // One 10 s interval against another swings by a tenth either way on a shared machine
    // with nothing growing (the same calls on a virtual clock cost the same throughout), and
    // the first is no steady state: a call's transactions linger 32 s, so until about 40 s
    // the tables, the heap and the resident memory grow to what the run keeps, and no
    // lingering transaction has yet expired. The median of the last three intervals over
    // that of 40-70 s says whether calls grow dearer once the run holds steady, with that
    // noise damped.
    if (full.size() >= 10) {
        auto median3 = [](std::vector<double> three) {
            std::sort(three.begin(), three.end());
            return three[1];
        };
        const double early = median3({full[4], full[5], full[6]});
        const double late = median3({full[full.size() - 3], full[full.size() - 2], full[full.size() - 1]});
        std::printf("  median of the last three full intervals (%.0f us) over that of 40-70 s (%.0f us): %.2f\n", late,
                    early, late / early);
    }
    if (!ramp) return (counted && failed == 0) ? 0 : 1;

    // The ramp, second by second, up to where the offered rate falls off at the end.
    const std::size_t seconds_seen = std::min({offered.size(), completed.size(), failing.size()});
    std::printf("  second: offered, completed, failed\n");
    for (std::size_t i = 0; i < seconds_seen; ++i)
        std::printf("  %3zu: %5ld %5ld %5ld\n", i + 1, offered[i], completed[i], failing[i]);
    const long steps = rampTo / rate;
    std::vector<long> held;
    for (std::size_t i = static_cast<std::size_t>(steps); i < seconds_seen && i < static_cast<std::size_t>(steps + hold); ++i)
        held.push_back(completed[i]);
    if (held.empty()) {
        std::printf("  the ramp gave no held seconds\n");
        return 1;
    }
    std::sort(held.begin(), held.end());
    const long capacity = held[held.size() / 2];
    std::size_t first = seconds_seen, longest = 0, run = 0;
    for (std::size_t i = 0; i < seconds_seen && i < static_cast<std::size_t>(steps + hold); ++i) {
        if (first == seconds_seen && completed[i] * 10 >= capacity * 9) first = i;
        if (first == seconds_seen) continue;
        run = completed[i] * 10 < capacity * 9 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    std::printf("  capacity %ld calls/s (median completed over %ld held seconds at %ld offered); longest run below "
                "90 %% of it after it was reached: %zu s\n",
                capacity, hold, rampTo, longest);
    return longest <= 2 ? 0 : 1;
}
