#include "shell/termination.hpp"

#include "settings/log.hpp"

#include <QMetaObject>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {
sigset_t terminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}
}  // namespace

void exitNow() {
    std::fflush(nullptr);
    ::_exit(0);
}

bool TerminationSignals::blockEarly() {
    const sigset_t set = terminationSet();
    return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void TerminationSignals::unblock() {
    const sigset_t set = terminationSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {}

TerminationSignals::~TerminationSignals() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
}

bool TerminationSignals::install(std::function<void()> atOnce) {
    if (thread_.joinable()) return true;
    blockEarly();
    const sigset_t set = terminationSet();
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0 || wake_ < 0) return false;
    atOnce_ = std::move(atOnce);
    thread_ = std::thread([this] {
        (void)::pthread_setname_np(::pthread_self(), "tvp-signals");
        take();
    });
    return true;
}

// The signal thread: waits for a termination signal (or the object's end) and acts on it
// without the main thread: logs it, arms the forced exit, then hands it to the main thread.
void TerminationSignals::take() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        signalfd_siginfo info{};
        while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const int signo = static_cast<int>(info.ssi_signo);
            if (!armed_ && atOnce_) atOnce_();
            tvplog::line(QStringLiteral("[Signal] ") +
                         (signo == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("SIGINT")) +
                         QStringLiteral(" received - emergency hangup"));
            if (armed_) continue;  // one stop is under way; it ends the process
            armed_ = true;
            // Whatever the close does, and whether or not the main thread gets to it, the
            // process ends 3 s after the signal.
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(kForcedExitMs));
                exitNow();
            }).detach();
            QMetaObject::invokeMethod(this, [this, signo] { emit received(signo); }, Qt::QueuedConnection);
        }
    }
}

#include "moc_termination.cpp"
