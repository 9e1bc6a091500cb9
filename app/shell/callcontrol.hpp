#pragma once
// The call control of the launch (SIPManager) joined to the shell: what URLs, commands, the
// quit, signals, sleep and network ask of it; the engine steps of the initialisation
// sequence; and the tray menu's state and actions.
#include "shell/menubarviewmodel.hpp"
#include "shell/shellcalls.hpp"
#include "state/appstate.hpp"

class SIPManager;
class SettingsManager;

class SIPManagerCalls : public ShellCalls {
public:
    explicit SIPManagerCalls(SIPManager& sip) : sip_(sip) {}

    void makeCall(const QString& number, std::function<void(std::expected<QString, QString>)> done) override;
    bool answerFirstRinging() override;
    void hangupAll() override;
    void blindTransfer(const QString& number) override;
    std::optional<bool> firstConnectedMuted() override;
    void toggleMute() override;
    void closeEngine(double timeoutSeconds, std::function<void()> done) override;
    void emergencyStop(double timeoutSeconds, std::function<void()> done) override;
    void shutdown() override;
    void pauseForNetworkLoss() override;
    void handleNetworkRecovery(std::function<void()> done) override;

private:
    SIPManager& sip_;
};

namespace callcontrol {

// The engine steps of AppState::initialize, done by the call control.
AppState::CallEngine engineSteps(SIPManager& sip);

// What the tray menu shows, from the call control and the settings store.
MenuBarInput menuInput(const SIPManager& sip, const SettingsManager& settings);

// The tray menu's call buttons and quick dial, acting on the call control.
void addMenuActions(MenuBarActions& actions, SIPManager& sip);

}  // namespace callcontrol
