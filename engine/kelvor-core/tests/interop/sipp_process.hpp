#pragma once
// SIPp as a child of the test: started with a fixed argument vector (never
// through a shell) in a scratch directory of its own, its output kept in a file
// there, watched by its PID and stopped by that PID.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvor::interop {

class SippProcess {
public:
    static constexpr const char* kPath = "/usr/bin/sipp";

    static bool installed();

    // Starts `kPath` with `args` (without the program name). The text says what failed.
    static std::unique_ptr<SippProcess> start(const std::vector<std::string>& args, std::string& error);
    // Kills a child still running and removes the scratch directory.
    ~SippProcess();
    SippProcess(const SippProcess&) = delete;
    SippProcess& operator=(const SippProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    const std::string& directory() const noexcept { return dir_; }

    // The exit status once the child ended (128 + the signal when a signal ended
    // it); none while it runs. Never blocks.
    std::optional<int> poll_exit();
    // SIGKILL to the child's PID, then reaps it.
    void kill_now();

    // What it printed, and its message and error logs, for a failure report.
    std::string report() const;

private:
    SippProcess(pid_t pid, std::string dir) : pid_(pid), dir_(std::move(dir)) {}

    pid_t pid_ = -1;
    std::string dir_;
    std::optional<int> status_;
};

// A UDP port on 127.0.0.1 for a peer to bind: above the kernel's range for port-0 binds where
// it has room there (no socket bound to port 0 takes it before the peer binds it), else one
// that was free a moment ago (bound to port 0, read, released).
std::optional<std::uint16_t> free_udp_port();
// Two free UDP ports p and p + 2 (SIPp's media sockets use both).
std::optional<std::uint16_t> free_udp_port_pair();
// Whether some socket is bound to UDP `port` on 127.0.0.1 or on every address,
// read from /proc/net/udp without touching the port.
bool udp_port_in_use(std::uint16_t port);
// Whether a TCP socket listens on `port` of 127.0.0.1 or of every address (a peer started
// a moment ago may not be listening yet), read from /proc/net/tcp without connecting.
bool tcp_listening(std::uint16_t port);

}  // namespace kelvor::interop
