// Not a timing benchmark: an idle host. One stack with one account registered at a
// registrar (Kamailio, which scripts/bench starts in a network namespace of its own), then
// a stretch of nothing. Prints the process's CPU time over the stretch as a share of one
// core, and how often its threads slept and were woken (voluntary context switches of
// every thread), per second: an idle host turns only at its deadlines.
//
//   host_idle --registrar 127.0.0.1:25060 [--user alice --password alicepw] [--seconds 60]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "binding/calls/account.hpp"
#include "binding/stack/stack.hpp"

namespace {

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Voluntary context switches of every thread of this process.
double wakes() {
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::stod(line.substr(24));
        }
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    std::string registrar = "127.0.0.1:25060", user = "alice", password = "alicepw";
    long seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view a = argv[i];
        if (a == "--registrar") registrar = argv[i + 1];
        else if (a == "--user") user = argv[i + 1];
        else if (a == "--password") password = argv[i + 1];
        else if (a == "--seconds") seconds = std::strtol(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.codecs = "PCMU";
    auto stack = KelvorStack::create(o);
    auto events = stack->events();
    KelvorStack::AccountOptions a;
    a.aor = "sip:" + user + "@" + registrar;
    a.registrar = "sip:" + registrar;
    a.registrarAddress = registrar;
    a.authUser = user;
    a.authPassword = password;
    auto account = stack->addAccount(a);
    account->registerBinding();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool registered = false;
    int last = -1;
    while (!registered && std::chrono::steady_clock::now() < until) {
        auto e = events.next(std::chrono::milliseconds(200));
        if (!e || e->kind != KelvorEventKind::registrationChanged || !e->registrationData) continue;
        last = e->registrationData->state ? static_cast<int>(*e->registrationData->state) : -1;
        registered = e->registrationData->state == KelvorRegistrationState::registered;
    }
    if (!registered) {
        std::fprintf(stderr, "host_idle: the account did not register at %s (last state %d)\n", registrar.c_str(), last);
        stack->close();
        return 1;
    }
    // What the registration left settles before the stretch is measured.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = cpuSeconds(), wakes0 = wakes();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    // This thread's one wake for the end of its sleep is not the host's.
    const double woken = wakes() - wakes0 - 1;
    std::printf("host_idle: one account registered at %s, idle %.1f s\n", registrar.c_str(), wall);
    std::printf("  CPU %.3f s: %.3f %% of one core\n", cpu, 100.0 * cpu / wall);
    std::printf("  wake-ups %.0f: %.2f a second\n", woken, woken / wall);
    stack->close();
    return 0;
}
