#include "shell/termination.hpp"

#include "settings/log.hpp"

#include <QSocketNotifier>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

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
    if (fd_ >= 0) ::close(fd_);
}

bool TerminationSignals::install() {
    if (fd_ >= 0) return true;
    blockEarly();
    const sigset_t set = terminationSet();
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) return false;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::readSignal);
    return true;
}

void TerminationSignals::readSignal() {
    signalfd_siginfo info{};
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signo = static_cast<int>(info.ssi_signo);
        tvplog::line(QStringLiteral("[Signal] ") + (signo == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("SIGINT")) +
                     QStringLiteral(" received - emergency hangup"));
        if (armed_) continue;  // one stop is under way; it ends the process
        armed_ = true;
        // Whatever the close does, the process ends 3 s after the signal.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(kForcedExitMs));
            exitNow();
        }).detach();
        emit received(signo);
    }
}

#include "moc_termination.cpp"
