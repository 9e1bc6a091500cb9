#pragma once
// baresip as a caller driven by the test: started as a child with its configuration
// copied into a run directory, told what to do over its ctrl_tcp socket (netstring
// framed JSON), watched and stopped by its PID.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::ua::interop_host {

class BaresipCaller {
public:
    static constexpr const char* kPath = "/usr/bin/baresip";
    static constexpr std::uint16_t kSipPort = 25072;
    static constexpr std::uint16_t kControlPort = 25078;

    static bool installed();
    // Copies `config_dir` into `run_dir`/baresip-caller, starts baresip there and waits
    // (bounded) until it is ready, its account registered and its control socket answers.
    // The text says what failed.
    static std::unique_ptr<BaresipCaller> start(const std::string& config_dir, const std::string& run_dir,
                                                std::string& error);
    // SIGTERM to the child's PID, a bounded wait, then SIGKILL to that PID.
    ~BaresipCaller();
    BaresipCaller(const BaresipCaller&) = delete;
    BaresipCaller& operator=(const BaresipCaller&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Sends a command ("dial", "hangup", ...) and waits at most `limit` for its answer;
    // true when baresip said ok.
    bool command(std::string_view name, std::string_view params, std::chrono::milliseconds limit);
    // Reads what the control socket holds, waiting at most `wait`; every message is kept.
    void poll(std::chrono::milliseconds wait);
    // Whether an event of that type ("CALL_ESTABLISHED", "CALL_CLOSED"...) arrived.
    bool saw(std::string_view type) const;
    void forget_events() { messages_.clear(); }
    const std::vector<std::string>& messages() const noexcept { return messages_; }
    // The last lines of its log, for a failure report.
    std::string log_tail() const;

private:
    BaresipCaller(pid_t pid, std::string dir) : pid_(pid), dir_(std::move(dir)) {}
    bool connect_control(std::chrono::milliseconds limit);
    void stop();

    pid_t pid_ = -1;
    std::string dir_;
    int control_ = -1;
    std::string buffer_;
    std::vector<std::string> messages_;
    int token_ = 0;
};

}  // namespace kelvor::ua::interop_host
