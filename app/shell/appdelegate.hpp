#pragma once
// The application's delegate: the launch in its fixed order, the launch task, the URLs and
// commands handed to the application, the quit and the termination signals.
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class ProvisionIntake;
class SecretText;
class Recovery;
class ShellCalls;
class TerminationSignals;

class AppDelegate : public QObject {
    Q_OBJECT
    // A number a call URL put in the dial field (the main window shows it).
    Q_PROPERTY(QString dialNumber READ dialNumber WRITE setDialNumber NOTIFY dialNumberChanged)

public:
    struct Services {
        ShellCalls* calls = nullptr;  // none until the call control exists
        // Whether a call URL dials at once, rather than only filling the dial field.
        std::function<bool()> dialAtOnce;
        // UISettings::allowCommandApi, read at each command.
        std::function<bool()> allowCommandApi;
        // Asks the user; answer(true) to go ahead. Never answers synchronously on its own.
        std::function<void(const QString& question, std::function<void(bool)> answer)> confirm;
        std::function<void()> raiseWindow;
        std::function<void()> hideWindow;
        // Milliseconds of a steady clock, for the command rate limit.
        std::function<qint64()> nowMs;
        // Ends the Qt loop after a quit (QCoreApplication::quit by default).
        std::function<void()> quitLoop;
        // Ends the process after a termination signal (exitNow by default).
        std::function<void()> exitProcess;
        // The provisioning dialogs and the provisioning service (ProvisionIntake::Services).
        std::function<void(std::function<void(bool)> answer)> confirmProvision;
        std::function<void(const QString& outcome, std::function<void()> done)> showProvisionOutcome;
        // Redeems a link's token; none leaves the link pending (ProvisionIntake::Services::redeem).
        std::function<void(const SecretText& token, const QString& requestId, std::function<void(QString)> done)>
            redeemProvision;
        // Runs the launch task once the main window's first frame is on screen, so the engine's
        // start, the accounts and the audio devices do not hold the first paint back. Unset,
        // the launch task runs as soon as the event loop turns.
        std::function<void(std::function<void()> launchTask)> afterFirstFrame;
    };

    explicit AppDelegate(Services services, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Whether the launch task has finished the state hub's initialisation.
    static bool appInitialized();

    // The launch, synchronous, in its fixed order; the launch task runs once the event loop
    // turns (after this has returned), or after the first frame when afterFirstFrame is set.
    void applicationDidFinishLaunching();

    // Every URL given to the application (command line or a later launch).
    void handleURL(const QString& url);
    void handleTalvaneCommand(const QString& url);

    // A user's quit: closes the engine (at most 2 s for the server) and then quits; a second
    // request meanwhile is refused.
    Q_INVOKABLE void requestQuit();
    bool quitInProgress() const { return closing_; }

    // The application's end, after the close: stops the engine and saves the stores.
    void applicationWillTerminate();

    // A termination signal (from TerminationSignals::received).
    void terminationSignal(int signalNumber);

    // Opens the user guide: USER-GUIDE.html of the installation when there is one, else the
    // online guide. Returns the address opened.
    Q_INVOKABLE static QUrl openUserGuide();
    static QUrl userGuideUrl();

    // Starts this program again once this process has ended; false when the helper could not start.
    static bool relaunch();

    QString dialNumber() const { return dialNumber_; }
    void setDialNumber(const QString& number);

    void setCalls(ShellCalls* calls);
    ProvisionIntake& provisionIntake() { return *intake_; }
    // Sleep, wake and network recovery (present once the launch has run).
    Recovery* recovery() const { return recovery_; }

    static constexpr double kQuitCloseSeconds = 2.0;
    static constexpr double kEmergencyStopSeconds = 1.0;
    // A quit whose close never answers goes on after this.
    static constexpr int kQuitBoundMs = 3000;
    // Acting commands: at most one every 2 s, and none while one waits for its confirmation.
    static constexpr qint64 kCommandIntervalMs = 2000;

signals:
    void dialNumberChanged();
    void launchTaskFinished();

private:
    void launchTask();
    void finishLaunchTask();
    void dial(const QString& number, const QString& logPrefix);
    void performCommand(const QString& verb, const QString& argument);
    void finishQuit();

    Services services_;
    TerminationSignals* signals_ = nullptr;
    Recovery* recovery_ = nullptr;
    ProvisionIntake* intake_ = nullptr;
    QString dialNumber_;
    bool closing_ = false;
    bool quitFinished_ = false;
    bool exitAfterClose_ = false;
    bool confirmPending_ = false;
    qint64 lastActingCommandMs_ = 0;
    bool anyActingCommand_ = false;
};
