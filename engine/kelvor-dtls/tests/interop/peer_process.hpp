#pragma once
// OpenSSL's command line tool as a child of the test: fixed argument vectors
// (never a shell), output kept in a file, stopped by its PID.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvor::dtls::interop {

class PeerProcess {
public:
    // stdin: empty for /dev/null, else a path opened read-write (a FIFO never reports EOF then).
    static std::unique_ptr<PeerProcess> start(const std::vector<std::string>& argv, const std::string& stdin_path,
                                              const std::string& output_path, std::string& error);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::optional<int> poll_exit();
    // SIGTERM, a bounded wait, then SIGKILL.
    void stop();
    std::string output() const;

private:
    PeerProcess(pid_t pid, std::string out) : pid_(pid), out_(std::move(out)) {}
    pid_t pid_;
    std::string out_;
    std::optional<int> status_;
};

// Runs a command to its end (bounded); true when it exits with 0.
bool run_tool(const std::vector<std::string>& argv, const std::string& output_path, std::chrono::milliseconds limit);

std::string read_file(const std::string& path);
bool udp_port_bound(std::uint16_t port);

}  // namespace kelvor::dtls::interop
