/*
 * Lets a test script its own SIP exchange with an outside peer, and supplies the sockets and child
 * processes such a test needs. PeerDriver moves datagrams and deadlines into one endpoint and
 * hands each event to the test's handler, while run_until keeps pumping until the test's condition
 * holds, a failure is recorded or time runs out. As in the loopback driver, endpoint calls queue
 * work that drain later sends. UdpSocket owns one descriptor and MediaPorts an adjacent pair of
 * them. run_and_capture runs a command under a time limit and returns its output.
 */
#include "peer_driver.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child
// inherits the environment of the test.
extern char** environ;

namespace kelvor::interop {

// ---- UdpSocket ------------------------------------------------------------------------

std::optional<UdpSocket> UdpSocket::bind(std::uint16_t port, std::string& error) {
    // Non-blocking mode is what lets receive() report an empty queue instead of hanging. The
    // close-on-exec flag keeps the socket out of the programs started by run_and_capture.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno_text("socket");
        return std::nullopt;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        error = errno_text("bind 127.0.0.1:" + std::to_string(port));
        ::close(fd);
        return std::nullopt;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // With port 0 the system picks the port, so the bound address is read back instead of being
    // built from the argument.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        error = errno_text("getsockname");
        ::close(fd);
        return std::nullopt;
    }
    return UdpSocket(fd, from_sockaddr(bound));
}

// The source is left with -1, which the destructor skips, so the descriptor is closed once.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_), local_(other.local_) { other.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    // Without this test, assigning a socket to itself would close the descriptor it is about to
    // keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        local_ = other.local_;
        other.fd_ = -1;
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// Best effort: a non-IPv4 address is skipped and the result of sendto is dropped, so the caller
// learns of neither.
void UdpSocket::send(const SocketAddr& to, std::span<const std::uint8_t> bytes) const {
    const auto a = to_sockaddr(to);
    if (!a) return;
    (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
}

// Takes one waiting datagram without blocking and copies it out of the buffer, so the result stays
// valid after the call. An empty datagram still counts and gives an empty byte vector, which
// differs from no result.
std::optional<UdpSocket::Datagram> UdpSocket::receive() {
    std::array<std::uint8_t, 65536> buffer;
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) return Datagram{from_sockaddr(from), std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)};
        if (errno == EINTR) continue;
        // EAGAIN, or a port-unreachable report for an earlier datagram: nothing to read.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        // The read that reports this error also clears it, so another try can reach a datagram
        // queued behind it.
        if (errno == ECONNREFUSED) continue;
        return std::nullopt;
    }
}

// Reads before it looks at the clock, so even a wait of zero returns a datagram that is already
// there. The time left is worked out anew on each round, so interruptions do not extend the limit.
std::optional<UdpSocket::Datagram> UdpSocket::receive_within(std::chrono::milliseconds wait) {
    const auto limit = Clock::now() + wait;
    for (;;) {
        if (auto d = receive()) return d;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return std::nullopt;
    }
}

// Looks for an even port for RTP with the next port up for RTCP. If the system offers 40001 it is
// turned down; 40002 is kept if 40003 can be bound too.
std::optional<MediaPorts> MediaPorts::bind(std::string& error) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        auto rtp = UdpSocket::bind(0, error);
        // Failing to get any port ends the search with that error, whereas a taken RTCP port just
        // leads to another attempt.
        if (!rtp) return std::nullopt;
        const std::uint16_t port = rtp->local().port;
        // Leaving the round destroys rtp and so gives the port back.
        if (port % 2 != 0 || port == 65534) continue;
        std::string ignored;
        if (auto rtcp = UdpSocket::bind(static_cast<std::uint16_t>(port + 1), ignored))
            return MediaPorts{std::move(*rtp), std::move(*rtcp)};
    }
    error = "no two adjacent free UDP ports on 127.0.0.1";
    return std::nullopt;
}

// ---- PeerDriver -----------------------------------------------------------------------

SocketAddr kamailio_address() {
    // The address is fixed, so the peer has to listen on exactly this port before a test sends to
    // it.
    SocketAddr a;
    a.ip = IpAddr::v4(127, 0, 0, 1);
    a.port = 25060;
    return a;
}

// The socket is an owning object from the start, so the early returns close it without further
// code.
std::unique_ptr<PeerDriver> PeerDriver::open(std::string& error) {
    auto socket = UdpSocket::bind(0, error);
    if (!socket) return nullptr;

    std::array<std::uint8_t, 32> entropy{};
    std::random_device rd;
    for (auto& b : entropy) b = static_cast<std::uint8_t>(rd());
    EndpointConfig config;
    config.keepalive_interval = std::nullopt;  // datagrams only: nothing to keep alive
    auto endpoint = Endpoint::create(config, std::span<const std::uint8_t, 32>(entropy));
    if (!endpoint) {
        error = "endpoint: " + endpoint.error().message();
        return nullptr;
    }

    std::unique_ptr<PeerDriver> driver(new PeerDriver(std::move(*socket), std::move(*endpoint)));
    TransportInput::Bound input{driver->transport_, TransportProtocol::Udp, driver->local(), std::nullopt};
    // The bound address has to be known to the endpoint before it is given datagrams for this
    // transport.
    if (auto r = driver->endpoint_.receive(TransportInput(input), driver->now()); !r) {
        error = "binding the transport: " + r.error().message();
        return nullptr;
    }
    driver->note("bound UDP " + text_of(driver->local()));
    driver->drain();
    return driver;
}

PeerDriver::PeerDriver(UdpSocket socket, Endpoint endpoint)
    : socket_(std::move(socket)), endpoint_(std::move(endpoint)) {}

Instant PeerDriver::now() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    const auto n = static_cast<std::uint64_t>(ns);
    return Instant{n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

std::string PeerDriver::local_uri(std::string_view user) const {
    return "sip:" + std::string(user) + "@" + text_of(local());
}

void PeerDriver::note(std::string line) {
    journal_ += line;
    journal_ += '\n';
}

void PeerDriver::fail(std::string why) {
    note("FAILED: " + why);
    // Later failures reach the journal but do not replace the first reason.
    if (failure_.empty()) failure_ = std::move(why);
}

// The result is the condition itself, checked once more at the end, so it can be true even when
// the limit has passed or a failure was recorded.
bool PeerDriver::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    // Sends what the test queued before calling, and does so even if the condition already holds.
    drain();
    while (!done() && !failed()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        // Short slices let the condition be checked again at least about every 50 ms. With a limit
        // of 120 ms and no traffic, the waits are roughly 50, 50 and 20 ms.
        pump(std::min(left, std::chrono::milliseconds(50)));
    }
    return done();
}

// Reads the clock again for the call, so the time handed to the endpoint is not earlier than the
// deadline just tested.
void PeerDriver::run_due() {
    if (auto due = endpoint_.poll_timeout(); due && *due <= now()) endpoint_.handle_timeout(now());
}

void PeerDriver::pump(std::chrono::milliseconds max_wait) {
    receive_waiting();
    run_due();
    drain();

    auto wait = max_wait;
    if (auto due = endpoint_.poll_timeout()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            std::chrono::nanoseconds(whole_nanos(due->since(now()))));
        // A deadline 20 ms away with a max_wait of 50 ms gives 20, one 80 ms away gives 50 and an
        // overdue one gives 0. Rounding up beforehand avoids waking just short of the deadline.
        wait = std::clamp(left, std::chrono::milliseconds(0), max_wait);
    }
    pollfd p{socket_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) fail(errno_text("poll"));
    receive_waiting();
    run_due();
    drain();
}

void PeerDriver::receive_waiting() {
    while (auto d = socket_.receive()) {
        // A view into the datagram held by d, which lives until the end of this round and so
        // covers the drain below.
        const std::string_view bytes(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
        wire_.push_back(WireLine{false, std::string(first_line(bytes))});
        // The journal keeps the whole message, while wire_ keeps its first line.
        note("<- " + text_of(d->from) + "\n" + std::string(bytes));
        TransportInput::Datagram input{d->from, local(), bytes, transport_};
        if (auto r = endpoint_.receive(TransportInput(input), now()); !r) note("   not taken: " + r.error().message());
        drain();
    }
}

void PeerDriver::drain() {
    // A handler that acts on an event queues more events and transmits: go round
    // until both queues are empty.
    for (;;) {
        bool any = false;
        while (auto e = endpoint_.poll_event()) {
            any = true;
            note("event " + std::string(event_name(*e)));
            // Runs in the middle of the drain, so requests or responses the handler makes on the
            // endpoint are picked up by this same loop. Without a handler the event is just
            // journalled.
            if (handler_) handler_(*e);
        }
        while (auto t = endpoint_.poll_transmit()) {
            any = true;
            send(*t);
        }
        if (!any) return;
    }
}

void PeerDriver::send(const Transmit& t) {
    const std::string_view bytes = t.payload.bytes();
    const SendOutcome sent = send_datagram(socket_.fd(), transport_, t);
    // A transmit that cannot go out on this socket fails the run and stays out of wire_; one the
    // system refused is recorded and noted.
    if (!sent.fault.empty()) return fail(sent.fault);
    wire_.push_back(WireLine{true, std::string(first_line(bytes))});
    note("-> " + text_of(t.destination) + "\n" + std::string(bytes));
    if (!sent.error.empty()) note(sent.error);
}

// ---- run_and_capture ------------------------------------------------------------------

std::optional<std::string> run_and_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                           std::string& error) {
    if (argv.empty()) {
        error = "nothing to run";
        return std::nullopt;
    }
    int pipe_fds[2];
    // Both ends close when the child starts its program. The copies made by dup2 below do not
    // carry the flag, so the child keeps the pipe as descriptors 1 and 2 alone.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = errno_text("pipe");
        return std::nullopt;
    }
    // posix_spawn wants writable, null-terminated strings, so args points into these copies. The
    // vector must stay unchanged until the spawn is done.
    std::vector<std::string> all = argv;
    std::vector<char*> args;
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads its input gets end of file at once instead of waiting on the terminal of
    // the test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    pid_t pid = -1;
    // The first argument has to be a path, since this call does not search PATH. The error is
    // returned rather than left in errno, hence strerror(rc) below.
    const int rc = ::posix_spawn(&pid, all[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end is closed by now; were it still open, the read loop would never see
    // end of file.
    if (rc != 0) {
        ::close(pipe_fds[0]);
        error = "posix_spawn " + all[0] + ": " + std::strerror(rc);
        return std::nullopt;
    }

    std::string out;
    const auto until = Clock::now() + limit;
    bool open = true;
    while (open) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{pipe_fds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) break;
        // Covers both a timeout and an interruption; the next round works out the time left and
        // decides whether to stop.
        if (r <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) open = false;
    }
    ::close(pipe_fds[0]);

    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) {
        // Still running after its output closed or the limit passed: a last bounded
        // moment, then SIGKILL to this PID.
        for (int i = 0; i < 20 && r == 0; ++i) {
            ::poll(nullptr, 0, 10);
            // Twenty rounds of 10 ms give the child about 200 ms more to exit by itself.
            r = ::waitpid(pid, &status, WNOHANG);
        }
        if (r == 0) {
            ::kill(pid, SIGKILL);
            do {
                // Blocks until the killed child is reaped, so no zombie remains, and repeats if a
                // signal interrupts the wait.
                r = ::waitpid(pid, &status, 0);
            } while (r < 0 && errno == EINTR);
            error = all[0] + " did not finish within the limit and was killed";
            return std::nullopt;
        }
    }
    // Success takes a normal exit with status 0. A failed wait, death by a signal or another
    // status gives an error that carries the captured output.
    if (r != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = all[0] + " failed:\n" + out;
        return std::nullopt;
    }
    return out;
}

// Takes the folder from the first line of the "sockets" file in the run folder, and falls back to
// the run folder if that file is missing or its line is empty. Unix socket paths have a small
// fixed limit, 108 bytes on Linux, so the length of this folder matters.
std::string short_folder(const std::string& run) {
    std::string folder;
    if (FILE* f = std::fopen((run + "/sockets").c_str(), "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, f)) folder = line;
        std::fclose(f);
    }
    while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) folder.pop_back();
    return folder.empty() ? run : folder;
}

// With "/tmp/k1" as the folder this gives "unix:/tmp/k1/kamailio_ctl".
std::string kamailio_control(const std::string& run) { return "unix:" + short_folder(run) + "/kamailio_ctl"; }

}  // namespace kelvor::interop
