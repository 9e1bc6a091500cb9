/*
 * Runs a command line tool as a child process and reports on it through its exit status and an
 * output file. start() spawns the child with stdout and stderr sent to that file, poll_exit()
 * reaps it without blocking and stores the status, and stop() and the destructor build on that
 * stored status. run_tool() wraps the same steps for commands that should finish by themselves.
 */
#include "peer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelvor::dtls::interop {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::unique_ptr<PeerProcess> PeerProcess::start(const std::vector<std::string>& args, const std::string& stdin_path,
                                                const std::string& output_path, std::string& error) {
    // posix_spawn takes mutable char pointers, so the arguments are copied. argv points into these
    // strings, which must stay unchanged until the spawn is done.
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_path.empty()) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must come after the open of descriptor 1, because the actions run in order and stderr is to
    // share that file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = std::string("posix_spawn ") + argv[0] + ": " + std::strerror(rc);
        return nullptr;
    }
    return std::unique_ptr<PeerProcess>(new PeerProcess(pid, output_path));
}

PeerProcess::~PeerProcess() { stop(); }

std::optional<int> PeerProcess::poll_exit() {
    if (status_) return status_;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // A child killed by a signal reports 128 plus its number, so SIGTERM (15) gives 143. ECHILD
    // means there is no such child left to wait for, recorded as -1.
    if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    else if (r < 0 && errno == ECHILD) status_ = -1;
    return status_;
}

void PeerProcess::stop() {
    // Once the child is reaped its PID may be given to another process, so no signal may be sent
    // after that.
    if (poll_exit()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50 && !poll_exit(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!poll_exit()) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = -1;
    }
}

std::string PeerProcess::output() const { return read_file(out_); }

bool run_tool(const std::vector<std::string>& argv, const std::string& output_path, std::chrono::milliseconds limit) {
    std::string error;
    auto p = PeerProcess::start(argv, "", output_path, error);
    if (!p) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto rc = p->poll_exit()) return *rc == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    p->stop();
    return false;
}

bool udp_port_bound(std::uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    // Skips the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        // The local address reads like 0100007F:1F90 with the port in hex, here 8080. Only the
        // port is compared, so a socket on any IPv4 address counts.
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) return true;
    }
    return false;
}

}  // namespace kelvor::dtls::interop
