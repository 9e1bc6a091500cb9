/*
 * Lets a fresh process outlive the one it replaces: arguments builds the call, and runIfAsked
 * checks it, polls the old process and then executes the program in its own place.
 */
#include "shell/relaunchhelper.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace relaunchhelper {
namespace {

// Signal 0 sends nothing and just tests the process; EPERM means it exists but may not be
// signalled.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

void pause(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time left back into t, so an interrupted sleep goes on where it
    // stopped.
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

QStringList arguments(qint64 pid, const QString& program) {
    return {QString::fromLatin1(kFlag), QString::number(pid), program};
}

std::optional<int> runIfAsked(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], kFlag) != 0) return std::nullopt;
    if (argc != 4) {
        std::fputs("talvane-phone: --relaunch-helper takes a process id and a program\n", stderr);
        return 2;
    }
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(argv[2], &end, 10);
    // Refuses text without digits, trailing characters as in "12x", and ids below 2, since kill
    // takes 0 and negatives as process groups.
    if (errno != 0 || end == argv[2] || *end != '\0' || pid <= 1 || argv[3][0] != '/') {
        std::fputs("talvane-phone: --relaunch-helper: bad process id or program path\n", stderr);
        return 2;
    }
    // The program starts with no signal blocked, whatever this helper inherited.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    constexpr long kStepMs = 200;
    long waited = 0;
    // At most 150 steps of 200 ms; after that the program starts even if the old process still
    // runs.
    while (alive(static_cast<pid_t>(pid)) && waited < kWaitMs) {
        pause(kStepMs);
        waited += kStepMs;
    }
    // Once the old process is gone, its instance lock and sockets are let go a moment later.
    if (!alive(static_cast<pid_t>(pid))) pause(2000);
    char* const program[] = {argv[3], nullptr};
    ::execv(argv[3], program);
    std::fprintf(stderr, "talvane-phone: cannot start %s: %s\n", argv[3], std::strerror(errno));
    return 127;
}

}  // namespace relaunchhelper
