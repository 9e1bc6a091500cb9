#pragma once
// What the SIPp load programs share: starting SIPp's built-in `uac` scenario against a
// loopback address, bounded in calls and time, reading its counts back, and the process's
// own CPU time and resident memory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace sipp_run {

// A field of /proc/self/status in KiB ("VmRSS:"), -1 when missing.
inline long statusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
    return -1;
}

// Process CPU time in microseconds, user and system (or system only).
inline std::int64_t cpuMicros(bool systemOnly = false) {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const std::int64_t sys = std::int64_t(u.ru_stime.tv_sec) * 1'000'000 + u.ru_stime.tv_usec;
    return systemOnly ? sys : sys + std::int64_t(u.ru_utime.tv_sec) * 1'000'000 + u.ru_utime.tv_usec;
}

// Stops SIPp: SIGTERM, then SIGKILL when it is still there after five seconds (a SIPp
// starved of its core, or stuck, may never act on the first); reaps it either way.
inline void stop(pid_t pid, int& status) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        ::usleep(50'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

// SIPp's cumulative successful and failed calls, from the last line of its statistics file.
inline bool counts(const std::string& path, long& ok, long& failed) {
    std::ifstream in(path);
    std::string header, line, last;
    if (!std::getline(in, header)) return false;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    if (last.empty()) return false;
    auto split = [](const std::string& s) {
        std::vector<std::string> out;
        std::stringstream ss(s);
        std::string cell;
        while (std::getline(ss, cell, ';')) out.push_back(cell);
        return out;
    };
    const auto names = split(header);
    const auto values = split(last);
    ok = failed = -1;
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        if (names[i] == "SuccessfulCall(C)") ok = std::strtol(values[i].c_str(), nullptr, 10);
        if (names[i] == "FailedCall(C)") failed = std::strtol(values[i].c_str(), nullptr, 10);
    }
    return ok >= 0 && failed >= 0;
}

// One column of SIPp's statistics file, a value per line (per second with "-fd 1"); the
// periodic counts are the columns named with "(P)".
inline std::vector<long> column(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    std::string header, line;
    std::vector<long> out;
    if (!std::getline(in, header)) return out;
    auto split = [](const std::string& s) {
        std::vector<std::string> cells;
        std::stringstream ss(s);
        std::string cell;
        while (std::getline(ss, cell, ';')) cells.push_back(cell);
        return cells;
    };
    const auto names = split(header);
    std::size_t at = names.size();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) at = i;
    if (at == names.size()) return out;
    while (std::getline(in, line)) {
        const auto values = split(line);
        if (at < values.size()) out.push_back(std::strtol(values[at].c_str(), nullptr, 10));
    }
    return out;
}

// With -trace_counts, SIPp's count of each line of its scenario by the name it gives it
// ("11_481_Recv": the 481s taken on line 11), from the last line of the file it wrote in
// `folder`; in the order of the scenario.
inline std::vector<std::pair<std::string, long>> lineCounts(const std::string& folder) {
    std::vector<std::pair<std::string, long>> out;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return out;
    std::string file;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 11 && name.compare(name.size() - 11, 11, "_counts.csv") == 0) file = folder + "/" + name;
    }
    ::closedir(d);
    std::ifstream in(file);
    std::string header, line, last;
    if (!std::getline(in, header)) return out;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    std::stringstream names(header), values(last);
    for (std::string name, value; std::getline(names, name, ';') && std::getline(values, value, ';');)
        out.emplace_back(name, std::strtol(value.c_str(), nullptr, 10));
    return out;
}

// SIPp's `uac` against `target` ("127.0.0.1:port"): `rate` calls a second, `calls` in all,
// writing its statistics to `stats` every second. With `rampTo` above `rate`, the rate
// rises by `rate` every second until it is `rampTo`, and stays there. With a `scenario`
// file, that scenario instead of `uac`, run in `folder` with its counts by line written
// there (`lineCounts`). Its output goes to /dev/null. The PID, -1 on failure.
inline pid_t startUac(const std::string& sipp, const std::string& target, long rate, long calls,
                      const std::string& stats, long rampTo = 0, const std::string& scenario = {},
                      const std::string& folder = {}) {
    const long top = std::max(rate, rampTo);
    const std::string r = std::to_string(rate), m = std::to_string(calls), l = std::to_string(top * 40);
    std::vector<std::string> args{sipp, "-sn", "uac", target, "-i", "127.0.0.1", "-p", "0", "-r", r, "-m", m,
                                  "-l", l, "-d", "0", "-nostdin", "-trace_stat", "-stf", stats, "-fd", "1",
                                  "-timeout", std::to_string(calls / rate + 30) + "s", "-timeout_error"};
    if (!scenario.empty()) {
        args[1] = "-sf";
        args[2] = scenario;
        args.push_back("-trace_counts");
    }
    if (rampTo > rate)
        for (const std::string& a : {std::string("-rate_increase"), r, std::string("-rate_max"),
                                     std::to_string(rampTo), std::string("-no_rate_quit")})
            args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, sipp.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return failed == 0 ? pid : -1;
}

}  // namespace sipp_run
