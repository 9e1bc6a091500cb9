#pragma once
// What the shell asks of the call control (SIPManager): placing and acting on calls for URLs
// and commands, and closing the engine at quit and on a termination signal. The call-control
// layer provides it; until it is there the shell runs without one.
#include <QString>

#include <expected>
#include <functional>
#include <optional>

class ShellCalls {
public:
    virtual ~ShellCalls() = default;

    // The new call's id, or the error's description.
    virtual void makeCall(const QString& number, std::function<void(std::expected<QString, QString>)> done) = 0;
    // Answers the first ringing call; false when there is none.
    virtual bool answerFirstRinging() = 0;
    virtual void hangupAll() = 0;
    // Blind transfer of the current call.
    virtual void blindTransfer(const QString& number) = 0;
    // Whether the first connected call is muted; none when no call is connected.
    virtual std::optional<bool> firstConnectedMuted() = 0;
    virtual void toggleMute() = 0;

    // Unregisters and closes the engine, waiting at most timeoutSeconds for the server.
    virtual void closeEngine(double timeoutSeconds, std::function<void()> done) = 0;
    // Hangs up and unregisters at once, for a termination signal.
    virtual void emergencyStop(double timeoutSeconds, std::function<void()> done) = 0;
    virtual void shutdown() = 0;

    // Sleep, wake and network changes: stop the engine's network work now; recover the
    // registrations and calls once the network is back (done when that has finished).
    virtual void pauseForNetworkLoss() = 0;
    virtual void handleNetworkRecovery(std::function<void()> done) = 0;
};
