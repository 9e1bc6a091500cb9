#include "sipp_process.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <utility>

extern char** environ;

namespace kelvor::interop {
namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

bool SippProcess::installed() { return ::access(kPath, X_OK) == 0; }

std::unique_ptr<SippProcess> SippProcess::start(const std::vector<std::string>& args, std::string& error) {
    std::error_code tmp_error;
    const auto tmp = std::filesystem::temp_directory_path(tmp_error);
    std::string pattern = (tmp_error ? std::filesystem::path("/tmp") : tmp) / "kelvor-sipp-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "mkdtemp " + pattern + ": " + std::strerror(errno);
        return nullptr;
    }
    const std::string dir = pattern;
    const std::string out = dir + "/output.txt";

    std::vector<std::string> all;
    all.emplace_back(kPath);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // SIPp writes its log files into the working directory: keep them in the scratch one.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kPath, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = std::string("posix_spawn ") + kPath + ": " + std::strerror(rc);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return nullptr;
    }
    return std::unique_ptr<SippProcess>(new SippProcess(pid, dir));
}

SippProcess::~SippProcess() {
    if (!status_) kill_now();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::optional<int> SippProcess::poll_exit() {
    if (status_) return status_;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = decode_status(status);
    else if (r < 0 && errno == ECHILD) status_ = -1;  // reaped elsewhere: nothing left to watch
    return status_;
}

void SippProcess::kill_now() {
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? decode_status(status) : -1;
}

std::string SippProcess::report() const {
    std::string r = "---- sipp output (" + dir_ + ") ----\n" + read_all(dir_ + "/output.txt");
    for (const char* name : {"messages.log", "errors.log"}) {
        const std::string text = read_all(dir_ + "/" + name);
        if (!text.empty()) r += "\n---- sipp " + std::string(name) + " ----\n" + text;
    }
    return r;
}

namespace {

// A port bound to 0 and released is one the kernel may hand to the next socket bound to 0
// (any test's, any peer's) before the peer it was picked for binds it. Ports above the
// kernel's range for those picks (ip_local_port_range) have no such race, so they are picked
// there when there are enough of them: 61000-65535 on a default system, 50000-65535 in
// scripts/test's namespace and the peer lanes', which lower the range's top.
std::optional<std::pair<std::uint16_t, std::uint16_t>> ports_above_kernel_range() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned long low = 0, high = 0;
    if (!(in >> low >> high) || high >= 65535 - 1024 || high < low) return std::nullopt;
    return std::pair{static_cast<std::uint16_t>(high + 1), static_cast<std::uint16_t>(65535)};
}

// The port a UDP socket on 127.0.0.1 got when bound to `port` (0: the kernel picks), released
// at once; none when the bind failed.
std::optional<std::uint16_t> bound_port(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::optional<std::uint16_t> bound;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        bound = ntohs(a.sin_port);
    ::close(fd);
    return bound;
}

// The ports every test process of one run has handed out, when the run names a file for
// them (scripts/test does): each process checks and extends it under an exclusive lock, so
// two processes never pick the same port at once, one of them losing it to the other's peer
// before its own binds it (SIPp: "Unable to bind ... Address already in use").
class RunPicks {
public:
    RunPicks() {
        const char* path = std::getenv("KELVOR_PICKED_PORTS");
        if (path == nullptr || *path == '\0') return;
        fd_ = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        if (::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        std::istringstream in(text);
        for (unsigned long port; in >> port;) taken_.insert(static_cast<std::uint16_t>(port));
    }
    RunPicks(const RunPicks&) = delete;
    RunPicks& operator=(const RunPicks&) = delete;
    ~RunPicks() {
        if (fd_ < 0) return;
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }

    bool contains(std::uint16_t port) const { return taken_.contains(port); }
    void add(std::uint16_t first, std::uint16_t span) {
        if (fd_ < 0) return;
        std::string line;
        for (std::uint16_t i = 0; i < span; ++i) line += std::to_string(first + i) + "\n";
        (void)!::write(fd_, line.data(), line.size());
    }

private:
    int fd_ = -1;
    std::set<std::uint16_t> taken_;
};

// `span` adjacent free ports in that range, the first even, none handed out before by
// this process (a port handed out is not bound until its peer starts). Tests running at once
// pick at random, and a port another has bound already is seen taken.
std::optional<std::uint16_t> picked_ports(std::pair<std::uint16_t, std::uint16_t> range, std::uint16_t span) {
    static std::mutex mutex;
    static std::set<std::uint16_t> handed;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    RunPicks run;
    std::uniform_int_distribution<int> pick(range.first / 2, (range.second - span + 1) / 2);
    for (int attempt = 0; attempt < 256; ++attempt) {
        const auto first = static_cast<std::uint16_t>(pick(random) * 2);
        if (first < range.first) continue;
        bool free = true;
        for (std::uint16_t i = 0; i < span && free; ++i)
            free = !handed.contains(static_cast<std::uint16_t>(first + i)) &&
                   !run.contains(static_cast<std::uint16_t>(first + i)) && bound_port(static_cast<std::uint16_t>(first + i));
        if (!free) continue;
        for (std::uint16_t i = 0; i < span; ++i) handed.insert(static_cast<std::uint16_t>(first + i));
        run.add(first, span);
        return first;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> free_udp_port() {
    if (const auto range = ports_above_kernel_range()) return picked_ports(*range, 1);
    return bound_port(0);
}

std::optional<std::uint16_t> free_udp_port_pair() {
    // SIPp binds p and p + 2, and the ports above each for RTCP.
    if (const auto range = ports_above_kernel_range()) return picked_ports(*range, 4);
    for (int attempt = 0; attempt < 32; ++attempt) {
        const auto p = free_udp_port();
        if (!p || *p > 65533) continue;
        if (!udp_port_in_use(static_cast<std::uint16_t>(*p + 2))) return p;
    }
    return std::nullopt;
}

namespace {

// Whether /proc/net/`table` has a socket on `port` of 127.0.0.1 or of every address, in
// `state` when one is given. Lines read "  sl  local_address rem_address st ...", the local
// address as hexadecimal IPv4 (host byte order) and port, the state in hexadecimal.
bool bound_in(const char* table, std::uint16_t port, const char* state) {
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st;
        fields >> slot >> local >> remote >> st;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        const unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        if (p != port) continue;
        if (state != nullptr && st != state) continue;
        const std::string host = local.substr(0, colon);
        if (host == "0100007F" || host == "00000000") return true;
    }
    return false;
}

}  // namespace

bool udp_port_in_use(std::uint16_t port) { return bound_in("udp", port, nullptr); }

bool tcp_listening(std::uint16_t port) { return bound_in("tcp", port, "0A"); }

}  // namespace kelvor::interop
