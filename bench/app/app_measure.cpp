// Measures the running application as a user has it: two accounts added through the settings
// window and registered, then CPU (percent of one core) and resident memory over an idle
// minute, then CPU during a call to 201 (bob). Prints one line per figure.
#include "calls/sipmanager.hpp"
#include "e2e/driver.hpp"
#include "e2e/flows.hpp"
#include "shell/application.hpp"
#include "shell/shellwindows.hpp"
#include "shell/singleinstance.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QQuickWindow>
#include <QTest>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace talvane::e2e;

// Sums user and system time over all threads since the process began, so only the difference of
// two readings says anything. The driving code runs in this same process and is counted too.
double cpuSeconds() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    // Whole seconds and microseconds are added apart: 1 s 250000 µs user plus 0 s 500000 µs system
    // gives 1.75.
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Resident memory at this moment; -1 when the status file can't be opened or has no VmRSS line.
long rssKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    // Files in /proc report size 0, so the text is read whole instead of looping until atEnd().
    // From "VmRSS:   51200 kB", mid(6) drops the label and the first word left is 51200.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// CPU of this process as a percent of one core over `seconds` of the event loop running.
double cpuPercentOver(int seconds) {
    const double before = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    // Keeps this thread's event loop turning; a plain sleep would freeze the UI and leave its work
    // out of the figure.
    QTest::qWait(seconds * 1000);
    // Divides by the time really elapsed, since the wait can overrun: 0.3 s of CPU in 60 s gives
    // 0.5. Several busy threads can pass 100.
    return 100.0 * (cpuSeconds() - before) / (double(wall.elapsed()) / 1000.0);
}

int fail(const QString& why) {
    std::fprintf(stderr, "measure: %s\n", why.toLocal8Bit().constData());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int idleSeconds = std::getenv("MEASURE_IDLE_SECONDS") ? std::atoi(std::getenv("MEASURE_IDLE_SECONDS")) : 60;
    const int callSeconds = std::getenv("MEASURE_CALL_SECONDS") ? std::atoi(std::getenv("MEASURE_CALL_SECONDS")) : 20;
    QApplication qt(argc, argv);
    Application::nameProcess();
    QString error;
    if (SingleInstance::claim(&error) != SingleInstance::Claim::first) return fail(QStringLiteral("another instance runs: ") + error);

    // Started after QApplication and the instance claim, so their cost is not in the figure.
    QElapsedTimer shown;
    shown.start();
    Application app({});
    if (!waitFor([&] { return app.windows().mainWindow() && app.windows().mainWindow()->isExposed(); }, 10000))
        return fail(QStringLiteral("the main window did not come up"));
    std::printf("main window exposed after the application object was made: %lld ms\n", static_cast<long long>(shown.elapsed()));
    if (!waitFor([&] { return app.callControl().isInitialized(); }, 10000)) return fail(QStringLiteral("the engine did not start"));

    for (const NewAccount& account : {NewAccount{"Alice", "alice", "alicepw", "127.0.0.1", "25060"},
                                      NewAccount{"Carol", "carol", "carolpw", "127.0.0.1", "25060"}}) {
        const QString added = addAccount(app, account);
        if (!added.isEmpty()) return fail(added);
    }
    app.windows().settingsWindow()->close();
    QTest::qWait(2000);
    // Kept in a variable so the memory below is read after the interval; the evaluation order of
    // function arguments is not fixed.
    const double idle = cpuPercentOver(idleSeconds);
    std::printf("idle with two registered accounts over %d s: CPU %.2f %% of one core, RSS %ld KiB\n", idleSeconds, idle,
                rssKiB());

    QQuickItem* dial = findIn(*app.windows().mainWindow(), QStringLiteral("dialField"));
    if (!dial) return fail(QStringLiteral("no dial field"));
    typeInto(*dial, QStringLiteral("201"));
    press(*app.windows().mainWindow(), Qt::Key_Return);
    // currentCall() may be null at first, hence the test before its state. Waiting for connected
    // keeps call set-up out of the CPU figure.
    if (!waitFor([&] {
            const auto call = app.callControl().currentCall();
            return call && call->state == CallState::connected;
        }, 20000))
        return fail(QStringLiteral("no connected call to 201"));
    const double inCall = cpuPercentOver(callSeconds);
    std::printf("one call to bob over %d s: CPU %.2f %% of one core, RSS %ld KiB\n", callSeconds, inCall, rssKiB());
    app.callControl().hangupAll();
    // The result is ignored: the figures are already printed, and shutdown follows after 5 s at
    // the latest.
    waitFor([&] { return app.callControl().activeCalls().isEmpty(); }, 5000);
    app.callControl().shutdown();
    return 0;
}
