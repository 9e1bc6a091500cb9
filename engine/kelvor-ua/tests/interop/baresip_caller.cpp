/*
 * Runs one baresip child process and drives it over a loopback TCP socket. Starting it prepares a
 * directory of its own, spawns the program with its output going to a log there, and polls that
 * log for readiness and registration before the control socket is connected. Bytes read from the
 * socket gather in a buffer, whole netstrings move from there into a message list, and both
 * command answers and event lookups search that list as plain text. It has no thread of its own,
 * so messages are collected only while a caller polls or waits for a command.
 */
#include "baresip_caller.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelvor::ua::interop_host {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty, so the waits in start() treat a log that is not
// there yet like one without the wanted line.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    if (in) s << in.rdbuf();
    return s.str();
}

// Reaps the child when it has ended, so after a true result the PID must not be signalled again.
// ECHILD counts as ended: there is no such child left to wait for.
bool exited(pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

bool BaresipCaller::installed() { return ::access(kPath, X_OK) == 0; }

std::unique_ptr<BaresipCaller> BaresipCaller::start(const std::string& config_dir, const std::string& run_dir,
                                                    std::string& error) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(run_dir) / "baresip-caller";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) {
        error = "cannot make " + dir.string() + ": " + ec.message();
        return nullptr;
    }
    for (const char* f : {"config", "accounts", "contacts"}) {
        fs::copy_file(fs::path(config_dir) / f, dir / f, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            error = "cannot copy " + std::string(f) + ": " + ec.message();
            return nullptr;
        }
    }
    const std::string log = (dir / "baresip.log").string();
    std::vector<std::string> all{kPath, "-f", dir.string(), "-n", "127.0.0.1", "-t", "120"};
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, which must stay unchanged until posix_spawn
    // returns.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Comes after descriptor 1 is opened, so stderr shares its file offset and the two streams do
    // not overwrite each other in the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kPath, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and errno is not consulted, hence strerror(rc).
    if (rc != 0) {
        error = std::string("posix_spawn ") + kPath + ": " + std::strerror(rc);
        return nullptr;
    }
    // From here the object owns the PID: a failing return below destroys it and so stops the
    // child.
    std::unique_ptr<BaresipCaller> caller(new BaresipCaller(pid, dir.string()));
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end && read_all(log).find("baresip is ready.") == std::string::npos) {
        if (exited(pid)) {
            // exited() has already reaped the child, so the destructor must find no PID to signal;
            // the system may have given the number to another process.
            caller->pid_ = -1;
            error = "baresip ended at once:\n" + read_all(log);
            return nullptr;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (read_all(log).find("baresip is ready.") == std::string::npos) {
        error = "baresip was not ready within 10 s:\n" + read_all(log);
        return nullptr;
    }
    // Its account registers: calls to it reach it once the registrar said 200.
    while (Clock::now() < end + 5s && read_all(log).find("200 OK (kamailio") == std::string::npos)
        std::this_thread::sleep_for(50ms);
    // The registration deadline is counted from the readiness one: a baresip that is ready after 2
    // s still has 13 s to register.
    if (read_all(log).find("200 OK (kamailio") == std::string::npos) {
        error = "baresip's account did not register:\n" + read_all(log);
        return nullptr;
    }
    if (!caller->connect_control(5s)) {
        error = "baresip's control socket did not answer:\n" + read_all(log);
        return nullptr;
    }
    return caller;
}

BaresipCaller::~BaresipCaller() { stop(); }

void BaresipCaller::stop() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    // A repeated stop ends here. It also keeps kill() from getting 0 or -1, which address whole
    // groups of processes instead of one.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // It un-registers and ends its calls first: a few seconds at most.
    const auto end = Clock::now() + 8s;
    while (Clock::now() < end) {
        if (exited(pid_)) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool BaresipCaller::connect_control(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        // Each attempt takes a new socket, since one whose connect failed cannot be portably used
        // again. Refusals are retried every 50 ms until baresip listens.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kControlPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            control_ = fd;
            return true;
        }
        ::close(fd);
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

void BaresipCaller::poll(std::chrono::milliseconds wait) {
    if (control_ < 0) return;
    pollfd p{control_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char chunk[4096];
    // One read of at most 4096 bytes per call: a longer backlog takes several calls, and an
    // incomplete message stays in buffer_ until the rest arrives.
    const ssize_t n = ::recv(control_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) return;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    // Netstrings: "<length>:<bytes>,"; a message bigger than the buffer's bound is dropped.
    constexpr std::size_t kLargest = 65'536;
    while (true) {
        const auto colon = buffer_.find(':');
        // At most eight digits may stand before the colon, so the sum below cannot overflow.
        // Without a colon the length itself may still be incomplete.
        if (colon == std::string::npos || colon > 8) break;
        std::size_t length = 0;
        for (std::size_t i = 0; i < colon; ++i) {
            if (buffer_[i] < '0' || buffer_[i] > '9') {
                // A non-digit means the framing is lost, and with no way to find the next message
                // start everything buffered goes.
                buffer_.clear();
                return;
            }
            length = length * 10 + static_cast<std::size_t>(buffer_[i] - '0');
        }
        if (length > kLargest) {
            buffer_.clear();
            return;
        }
        // For "5:hello," colon is 1 and length 5, so 1 + 1 + 5 + 1 = 8 bytes must be there; with
        // seven it waits for the next read.
        if (buffer_.size() < colon + 1 + length + 1) break;
        messages_.push_back(buffer_.substr(colon + 1, length));
        buffer_.erase(0, colon + 1 + length + 1);
    }
    if (buffer_.size() > kLargest) buffer_.clear();
}

bool BaresipCaller::command(std::string_view name, std::string_view params, std::chrono::milliseconds limit) {
    if (control_ < 0) return false;
    // A new token for each command keeps an answer to an earlier one, still in messages_, from
    // being taken for this one.
    const std::string token = "t" + std::to_string(++token_);
    // The names and SIP URIs the tests pass need no JSON escaping.
    const std::string body = "{\"command\":\"" + std::string(name) + "\",\"params\":\"" + std::string(params) +
                             "\",\"token\":\"" + token + "\"}";
    const std::string framed = std::to_string(body.size()) + ":" + body + ",";
    // A partly sent frame counts as failure. MSG_NOSIGNAL turns a closed peer into an error return
    // where SIGPIPE would end the test program.
    if (::send(control_, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
        return false;
    const auto end = Clock::now() + limit;
    // The closing quote belongs to the mark, so "t1" does not match the answer to "t12".
    const std::string mark = "\"token\":\"" + token + "\"";
    while (Clock::now() < end) {
        // Events that arrive during this wait are kept as well, so saw() finds them afterwards.
        poll(20ms);
        for (const auto& m : messages_)
            if (m.find("\"response\":true") != std::string::npos && m.find(mark) != std::string::npos)
                return m.find("\"ok\":true") != std::string::npos;
    }
    return false;
}

bool BaresipCaller::saw(std::string_view type) const {
    // With both quotes in the mark the type must match in full, not as a part of a longer name.
    const std::string mark = "\"type\":\"" + std::string(type) + "\"";
    for (const auto& m : messages_)
        if (m.find(mark) != std::string::npos) return true;
    return false;
}

std::string BaresipCaller::log_tail() const {
    const std::string all = read_all(dir_ + "/baresip.log");
    // Cut by bytes, so the first line shown may be incomplete.
    return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
}

}  // namespace kelvor::ua::interop_host
