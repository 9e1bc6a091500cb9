// A program that lives and dies as the application does, for the crash tests: it judges the
// previous session, installs the crash handlers, and then crashes, throws, holds or returns.
//   crash_child segv <seconds since launch>   SIGSEGV, the launch that many seconds ago
//   crash_child segv-at-second                SIGSEGV just after a second begins, the launch
//                                             11 s before that second
//   crash_child terminate                     an exception nobody catches
//   crash_child judge [<ISO 8601 now>]        prints the launch's judgement, one line each
//   crash_child hold                          a running session, until stdin closes
// Every start appends "<mode> <TVP_CHILD_MARK>" to starts.txt in the state folder; a start
// that finds a signal marker only records itself (it is the relaunch after a crash).
#include "maintenance/crashreportmanager.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <unistd.h>

namespace {
void recordStart(const char* mode) {
    QDir().mkpath(CrashReportManager::stateFolder());
    QFile starts(CrashReportManager::stateFolder() + QStringLiteral("/starts.txt"));
    if (starts.open(QIODevice::Append)) {
        const char* mark = std::getenv("TVP_CHILD_MARK");
        starts.write(QByteArray(mode) + ' ' + QByteArray(mark ? mark : "-") + '\n');
    }
}

[[gnu::noinline]] void faultHere() {
    volatile int* volatile where = nullptr;  // the compiler cannot know it is null
    *where = 42;
}

[[gnu::noinline]] void throwHere() { throw std::runtime_error("the reason"); }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const QByteArray mode = argv[1];
    CrashReportManager& crashes = CrashReportManager::shared();
    if (QFile::exists(CrashReportManager::crashReportsDir() + QStringLiteral("/signal-crash.marker")) &&
        (mode == "segv" || mode == "segv-at-second")) {
        recordStart("relaunch");
        return 0;
    }
    recordStart(mode.constData());
    if (mode == "judge") {
        if (argc > 2) {
            const QDateTime at = QDateTime::fromString(QString::fromLatin1(argv[2]), Qt::ISODate);
            crashes.setClock([at] { return at; });
        }
        for (const QString& line : crashes.prepareForThisSession(QStringLiteral("1.2.3")))
            std::printf("%s\n", line.toUtf8().constData());
        return 0;
    }
    if (mode == "segv") {
        const int since = argc > 2 ? std::atoi(argv[2]) : 0;
        const QDateTime started = QDateTime::currentDateTimeUtc().addSecs(-since);
        crashes.setClock([started] { return started; });
        crashes.prepareForThisSession(QStringLiteral("1.2.3"));
        crashes.installCrashHandlers(QStringLiteral("1.2.3"));
        faultHere();
        return 1;
    }
    if (mode == "segv-at-second") {
        // The fault comes within microseconds of a second's start, before the kernel's tick
        // has brought its coarse copy of the time into that second.
        const qint64 at = QDateTime::currentSecsSinceEpoch() + 2;
        const QDateTime started = QDateTime::fromSecsSinceEpoch(at - 11, Qt::UTC);
        crashes.setClock([started] { return started; });
        crashes.prepareForThisSession(QStringLiteral("1.2.3"));
        crashes.installCrashHandlers(QStringLiteral("1.2.3"));
        // Asleep until 3 ms before the second, then watching the clock for it.
        const timespec almost{static_cast<time_t>(at - 1), 997'000'000};
        while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &almost, nullptr) == EINTR) {
        }
        timespec now{};
        while (::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec < at) {
        }
        faultHere();
        return 1;
    }
    if (mode == "terminate") {
        crashes.prepareForThisSession(QStringLiteral("1.2.3"));
        crashes.installCrashHandlers(QStringLiteral("1.2.3"));
        throwHere();
        return 1;
    }
    if (mode == "hold") {
        crashes.prepareForThisSession(QStringLiteral("1.2.3"));
        std::printf("ready\n");
        std::fflush(stdout);
        char c;
        while (::read(STDIN_FILENO, &c, 1) > 0) {
        }
        return 0;
    }
    return 2;
}
