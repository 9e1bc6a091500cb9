// A shell for the tests to start as a child process. Its engine never finishes stopping, so a
// termination signal must end it by the forced-exit bound. With TVP_RELAUNCH_MARKER set, each
// start appends its process id to that file, and the first one relaunches itself and quits.
// With TVP_STALL_MAIN set, its main thread stops for good once the launch is done (as a main
// thread stuck in a long call would), after the line "[Test] main thread stalled".
#include "shell/appdelegate.hpp"
#include "shell/relaunchhelper.hpp"
#include "shell/shellcalls.hpp"
#include "shell/termination.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <thread>

namespace {
class NeverStops : public ShellCalls {
public:
    void makeCall(const QString&, std::function<void(std::expected<QString, QString>)>) override {}
    bool answerFirstRinging() override { return false; }
    void hangupAll() override {}
    void blindTransfer(const QString&) override {}
    std::optional<bool> firstConnectedMuted() override { return std::nullopt; }
    void toggleMute() override {}
    void closeEngine(double, std::function<void()>) override {}
    void emergencyStop(double, std::function<void()>) override {}
    void shutdown() override {}
    void pauseForNetworkLoss() override {}
    void handleNetworkRecovery(std::function<void()>) override {}
};
}  // namespace

int main(int argc, char** argv) {
    if (const auto helper = relaunchhelper::runIfAsked(argc, argv)) return *helper;
    TerminationSignals::blockEarly();
    QCoreApplication app(argc, argv);
    NeverStops calls;
    AppDelegate::Services services;
    services.calls = &calls;
    AppDelegate delegate(services);
    delegate.applicationDidFinishLaunching();
    const QString marker = qEnvironmentVariable("TVP_RELAUNCH_MARKER");
    if (!marker.isEmpty()) {
        QFile file(marker);
        const bool first = !file.exists();
        if (file.open(QIODevice::Append)) file.write(QByteArray::number(QCoreApplication::applicationPid()) + '\n');
        file.close();
        if (first && AppDelegate::relaunch()) return 0;
    }
    if (qEnvironmentVariableIsSet("TVP_STALL_MAIN")) {
        // After the launch task (queued at launch) has run.
        QTimer::singleShot(500, [] {
            std::printf("[Test] main thread stalled\n");
            std::fflush(stdout);
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        });
    }
    return app.exec();
}
