// The fatal-signal and terminate handlers, and the state they use, prepared at launch.
//
// The signal handler runs on the faulting thread, on an alternate stack, and calls only
// async-signal-safe functions on memory prepared before it was installed: open, write,
// backtrace (its library loaded at launch), backtrace_symbols_fd, close, time, posix_spawn.
#include "maintenance/crashreportmanager.hpp"

#include "settings/store/files.hpp"

#include <QFile>
#include <QSysInfo>

#include <cxxabi.h>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kMaxFrames = 128;

// Prepared once, never freed, read by the signal handler.
struct PreparedCrashState {
    const char* markerPath = nullptr;
    const char* header = nullptr;
    std::size_t headerLen = 0;
    const char* labels[8] = {};  // 0 other; 1 ILL, 2 TRAP, 3 ABRT, 4 FPE, 5 BUS, 6 SEGV
    std::size_t labelLens[8] = {};
    const char* stackHeader = "stack:\n";
    void* frames[kMaxFrames] = {};
    const char* restartPath = nullptr;
    char** restartArgv = nullptr;
    char** restartEnv = nullptr;
    posix_spawnattr_t restartAttr{};
    bool restartAttrReady = false;
    const char* sentinelPath = nullptr;
    std::time_t appStartTime = 0;
    volatile sig_atomic_t alreadyExplained = 0;
    volatile sig_atomic_t prepared = 0;
};
PreparedCrashState g_state;

QDateTime& processStart() {
    static QDateTime t;
    return t;
}

const char* keep(const QByteArray& bytes) {
    auto* copy = new std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));  // kept for the process
    return copy->c_str();
}

// Labels for signals 4 to 11; every other number takes "other".
int labelIndex(int sig) {
    switch (sig) {
    case SIGILL: return 1;
    case SIGTRAP: return 2;
    case SIGABRT: return 3;
    case SIGFPE: return 4;
    case SIGBUS: return 5;
    case SIGSEGV: return 6;
    default: return 0;
    }
}

void writeAll(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n <= 0) return;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

// The argument vector this process was started with, from the kernel's copy.
std::vector<QByteArray> ownArguments() {
    QFile cmdline(QStringLiteral("/proc/self/cmdline"));
    std::vector<QByteArray> out;
    if (!cmdline.open(QIODevice::ReadOnly)) return out;
    const QByteArray all = cmdline.readAll();
    qsizetype start = 0;
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (all[i] == '\0') {
            out.push_back(all.mid(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

void fatalSignalHandler(int sig, siginfo_t*, void*) {
    const int saved = errno;
    crashSignalWriteMarker(sig);
    errno = saved;
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

[[noreturn]] void terminateHandler();

}  // namespace

void crashSignalWriteMarker(int sig) {
    PreparedCrashState& s = g_state;
    if (s.alreadyExplained || !s.prepared) return;
    if (s.markerPath == nullptr) return;
    const int fd = ::open(s.markerPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (s.header != nullptr && s.headerLen >= 1) writeAll(fd, s.header, s.headerLen);
    const int label = labelIndex(sig);
    if (s.labels[label] != nullptr) writeAll(fd, s.labels[label], s.labelLens[label]);
    writeAll(fd, s.stackHeader, 7);
    const int n = ::backtrace(s.frames, kMaxFrames);
    if (n > 0) ::backtrace_symbols_fd(s.frames, n, fd);
    ::close(fd);
    // A crash in the first ten seconds is not followed by a relaunch: it would only crash again.
    // The start was read off the precise clock, so the crash is too: time() reads the kernel's
    // tick-old copy, which at the start of a second may still give the one before.
    timespec crashed{};
    const bool known = ::clock_gettime(CLOCK_REALTIME, &crashed) == 0;
    if (s.appStartTime >= 1 && known && crashed.tv_sec > s.appStartTime + 10 && s.restartArgv != nullptr) {
        pid_t pid = 0;
        ::posix_spawn(&pid, s.restartPath, nullptr, s.restartAttrReady ? &s.restartAttr : nullptr, s.restartArgv,
                      s.restartEnv);
    }
}

const char* CrashReportManager::crashSentinelPathC() { return g_state.sentinelPath; }

void CrashReportManager::prepareSignalCrashState(const QString& appVersion) {
    if (g_state.prepared) return;
    PreparedCrashState& s = g_state;
    appfiles::ensurePrivateFolder(crashReportsDir());
    s.markerPath = keep(QFile::encodeName(crashReportsDir() + QStringLiteral("/signal-crash.marker")));
    const QByteArray header = QStringLiteral("version: %1\nos: %2\nengine: kelvor\n")
                                  .arg(appVersion, QSysInfo::prettyProductName())
                                  .toUtf8();
    s.header = keep(header);
    s.headerLen = static_cast<std::size_t>(header.size());
    const char* names[8] = {"signal: SIGNAL\n", "signal: SIGILL\n", "signal: SIGTRAP\n", "signal: SIGABRT\n",
                            "signal: SIGFPE\n", "signal: SIGBUS\n",  "signal: SIGSEGV\n"};
    for (int i = 0; i < 7; ++i) {
        s.labels[i] = names[i];
        s.labelLens[i] = std::strlen(names[i]);
    }
    // The first call loads the unwinder; in the handler it then allocates nothing.
    ::backtrace(s.frames, kMaxFrames);
    // The relaunch: this program, with this launch's arguments and environment, its signals
    // unblocked and at their defaults.
    s.restartPath = "/proc/self/exe";
    std::vector<QByteArray> args = ownArguments();
    if (args.empty()) args.push_back(QByteArrayLiteral("talvane-phone"));
    s.restartArgv = new char*[args.size() + 1];
    for (std::size_t i = 0; i < args.size(); ++i) s.restartArgv[i] = const_cast<char*>(keep(args[i]));
    s.restartArgv[args.size()] = nullptr;
    std::size_t envCount = 0;
    while (environ != nullptr && environ[envCount] != nullptr) ++envCount;
    s.restartEnv = new char*[envCount + 1];
    for (std::size_t i = 0; i < envCount; ++i) s.restartEnv[i] = const_cast<char*>(keep(QByteArray(environ[i])));
    s.restartEnv[envCount] = nullptr;
    if (::posix_spawnattr_init(&s.restartAttr) == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : kFatalSignals) sigaddset(&defaults, sig);
        ::posix_spawnattr_setsigmask(&s.restartAttr, &none);
        ::posix_spawnattr_setsigdefault(&s.restartAttr, &defaults);
        ::posix_spawnattr_setflags(&s.restartAttr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
        s.restartAttrReady = true;
    }
    s.sentinelPath = keep(QFile::encodeName(sentinelPath()));
    const QDateTime started = now();
    s.appStartTime = static_cast<std::time_t>(started.toSecsSinceEpoch());
    processStart() = started;
    s.prepared = 1;
}

void CrashReportManager::installCrashHandlers(const QString& appVersion) {
    prepareSignalCrashState(appVersion);
    // A stack overflow leaves no stack to run the handler on: it gets one of its own.
    static std::vector<char> altStack(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
    stack_t ss{};
    ss.ss_sp = altStack.data();
    ss.ss_size = altStack.size();
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = fatalSignalHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
    std::set_terminate(terminateHandler);
}

namespace {

QString demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QString text = QString::fromUtf8(status == 0 && out != nullptr ? out : name);
    std::free(out);
    return text;
}

[[noreturn]] void terminateHandler() {
    g_state.alreadyExplained = 1;
    QString type = QStringLiteral("std::terminate");
    QString reason = QStringLiteral("terminate called without an active exception");
    if (std::type_info* t = abi::__cxa_current_exception_type()) {
        type = demangle(t->name());
        reason.clear();
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& e) {
            reason = QString::fromUtf8(e.what());
        } catch (...) {
        }
    }
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    QStringList symbols;
    if (char** names = ::backtrace_symbols(frames, n)) {
        for (int i = 0; i < n; ++i) symbols << QString::fromUtf8(names[i]);
        std::free(names);
    }
    CrashReportManager::shared().recordUncaughtException(type, reason, symbols.join(u'\n'), processStart());
    std::abort();
}

}  // namespace
