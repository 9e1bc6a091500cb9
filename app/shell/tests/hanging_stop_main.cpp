// A shell whose engine never finishes stopping: a termination signal must still end it
// within the forced-exit bound. Started by the shell tests as a child process.
#include "shell/appdelegate.hpp"
#include "shell/shellcalls.hpp"
#include "shell/termination.hpp"

#include <QCoreApplication>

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
    TerminationSignals::blockEarly();
    QCoreApplication app(argc, argv);
    NeverStops calls;
    AppDelegate::Services services;
    services.calls = &calls;
    AppDelegate delegate(services);
    delegate.applicationDidFinishLaunching();
    return app.exec();
}
