#include "shell/appdelegate.hpp"

#include "maintenance/crashreportmanager.hpp"
#include "maintenance/feedbackmanager.hpp"
#include "maintenance/updatemanager.hpp"
#include "maintenance/presencemanager.hpp"
#include "settings/log.hpp"
#include "settings/store/defaultcallapp.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/callurls.hpp"
#include "shell/provisionintake.hpp"
#include "shell/recovery.hpp"
#include "shell/relaunchhelper.hpp"
#include "shell/shellcalls.hpp"
#include "shell/systemwatch.hpp"
#include "shell/termination.hpp"
#include "state/appstate.hpp"
#include "state/logfilemanager.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <utility>

#include <unistd.h>

namespace {
bool& initializedFlag() {
    static bool flag = false;
    return flag;
}

using tvplog::log;

QString applicationVersion() {
    const QString v = QCoreApplication::applicationVersion();
    return v.isEmpty() ? QStringLiteral("?") : v;
}
}  // namespace

AppDelegate::AppDelegate(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {
    if (!services_.nowMs) {
        services_.nowMs = [] {
            static QElapsedTimer clock = [] {
                QElapsedTimer t;
                t.start();
                return t;
            }();
            return clock.elapsed();
        };
    }
    if (!services_.quitLoop) services_.quitLoop = [] { QCoreApplication::quit(); };
    if (!services_.exitProcess) services_.exitProcess = [] { exitNow(); };
    ProvisionIntake::Services provisioning;
    provisioning.confirm = services_.confirmProvision;
    provisioning.showOutcome = services_.showProvisionOutcome;
    provisioning.redeem = services_.redeemProvision;
    intake_ = new ProvisionIntake(provisioning, this);
    // A wipe from the portal waits while a link is consumed and until the launch is done.
    QPointer<ProvisionIntake> intake = intake_;
    PresenceManager::shared().setLaunchGate([intake] { return intake && intake->consumeInProgress(); },
                                            [] { return appInitialized(); });
}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::appInitialized() { return initializedFlag(); }

void AppDelegate::setDialNumber(const QString& number) {
    if (number == dialNumber_) return;
    dialNumber_ = number;
    emit dialNumberChanged();
}

void AppDelegate::applicationDidFinishLaunching() {
    // 1. Log capture first, so every later line of the launch reaches the day's file.
    LogFileManager::setVersion(QCoreApplication::applicationVersion(), QCoreApplication::applicationVersion());
    LogFileManager::shared().startLoggingIfEnabled();
    LogFileManager::followLogLevel();
    log(QStringLiteral("[App] Launch: log capture ") +
        (LogFileManager::shared().isLogging() ? QStringLiteral("on") : QStringLiteral("off")));
    // 2, 3. The version and the crash-report session.
    log(QStringLiteral("[App] Launch: Talvane Phone version ") + applicationVersion());
    for (const QString& line : CrashReportManager::shared().prepareForThisSession(applicationVersion())) log(line);
    CrashReportManager::shared().installCrashHandlers(applicationVersion());
    // 4. The launch task: queued now, it runs once this method has returned and the loop turns.
    if (services_.afterFirstFrame) {
        QPointer<AppDelegate> self(this);
        services_.afterFirstFrame([self] {
            if (self) self->launchTask();
        });
    } else {
        QTimer::singleShot(0, this, &AppDelegate::launchTask);
    }
    log(QStringLiteral("[App] Launch: launch task created"));
    // 5. Termination signals.
    signals_ = new TerminationSignals(this);
    // Asked to end is no crash: the session's sentinel goes first, on the signal's own thread,
    // so a stop cut short by the forced exit is not taken for one at the next launch.
    if (signals_->install([] {
            if (const char* sentinel = CrashReportManager::crashSentinelPathC(); sentinel && *sentinel)
                ::unlink(sentinel);
        })) {
        connect(signals_, &TerminationSignals::received, this, &AppDelegate::terminationSignal);
        log(QStringLiteral("[App] Launch: signal handlers installed (SIGTERM, SIGINT)"));
    } else {
        log(QStringLiteral("[App] Launch: signal handlers could not be installed"));
    }
    // 6. URLs: live from here on, also while the state hub initialises.
    log(QStringLiteral("[App] Launch: URL handler ready (tel, sip, callto, talvane, talvane-phone)"));
    // 7. Wake and sleep, from logind where the system has it.
    recovery_ = new Recovery(services_.calls, this);
    auto* sleep = new LogindSleepWatch(this);
    connect(sleep, &LogindSleepWatch::sleeping, recovery_, &Recovery::handleSleep);
    connect(sleep, &LogindSleepWatch::woke, recovery_, &Recovery::handleWake);
    connect(sleep, &LogindSleepWatch::sleeping, this, [] { PresenceManager::shared().disconnectForSleep(); });
    connect(sleep, &LogindSleepWatch::woke, this, [] { PresenceManager::shared().ensureConnected(); });
    log(sleep->start() ? QStringLiteral("[App] Launch: sleep and wake followed through logind")
                       : QStringLiteral("[App] Launch: logind not reachable — sleep and wake are not followed"));
    // 8. The network path, from the kernel's route messages.
    auto* network = new NetlinkPathWatch(this);
    connect(network, &NetlinkPathWatch::pathChanged, recovery_, &Recovery::handlePath);
    // The first look at the network is no change: the launch task connects the presence
    // channel, after the window's first frame, not this report before it.
    connect(network, &NetlinkPathWatch::pathChanged, this, [first = true]() mutable {
        if (std::exchange(first, false)) return;
        PresenceManager::shared().ensureConnected();
    });
    log(network->start() ? QStringLiteral("[Network] Monitor started")
                         : QStringLiteral("[Network] Monitor could not start — network changes are not followed"));
}

void AppDelegate::setCalls(ShellCalls* calls) {
    services_.calls = calls;
    if (recovery_) recovery_->setCalls(calls);
}

void AppDelegate::launchTask() {
    // Feedback that could not be sent earlier goes out beside the rest of the launch.
    FeedbackManager::shared().retryQueuedFeedback();
    UpdateManager::shared().startPeriodicChecks();
    AppState::shared().initialize([this] {
        initializedFlag() = true;
        log(QStringLiteral("[Provision] App init complete — URL/pending-token consume is now safe to run."));
        DefaultCallAppManager::reclaimIfEnabled(AppState::shared().settingsManager());
        const std::optional<PendingProvisionTokenFile> pending = PendingProvisionToken::tryRead();
        if (!pending) {
            PresenceManager::shared().setSilentWipes(false);
            finishLaunchTask();
            return;
        }
        log(QStringLiteral("[Provision] pending_provision.token found at startup — commands queued for this machine "
                           "first, then consume (request_id prefix=") +
            pending->requestId.left(8) + QStringLiteral("…)"));
        // Commands the portal queued for this machine run first; a wipe among them is applied
        // quietly, so the waiting link is consumed on a clean machine.
        PresenceManager::shared().setSilentWipes(true);
        QPointer<AppDelegate> self(this);
        PresenceManager::shared().waitForPendingCommands([self] {
            if (self) self->intake_->runConsumeWithLock(QStringLiteral("startup"), [self] {
                if (self) self->finishLaunchTask();
            });
        });
    });
}

void AppDelegate::finishLaunchTask() {
    QPointer<AppDelegate> self(this);
    CrashReportManager::shared().processPendingCrashes([self] {
        if (self) emit self->launchTaskFinished();
    });
}

void AppDelegate::handleURL(const QString& url) {
    log(QStringLiteral("[AppDelegate] URL Scheme received: ") + callurls::schemeForLog(url));
    const callurls::Route route = callurls::route(url);
    if (const auto* link = std::get_if<callurls::Provision>(&route)) {
        if (services_.raiseWindow) services_.raiseWindow();
        if (link->token.isEmpty()) {
            log(QStringLiteral("[Provision] talvane-phone link had no usable token"));
            return;
        }
        // The token is a credential: the log names it by a short hash only.
        const SecretText token = SecretText::fromString(link->token);
        log(QStringLiteral("[Provision] Link received: action=provision, token ") + tokenFingerprint(token));
        if (appInitialized()) {
            log(QStringLiteral("[Provision] App initialized — asking before the link is applied."));
            intake_->confirmAndConsumeLink(token);
        } else {
            PresenceManager::shared().setSilentWipes(true);
            intake_->keepForLater(token);
        }
        return;
    }
    if (std::holds_alternative<callurls::Command>(route)) {
        QTimer::singleShot(0, this, [this, url] { handleTalvaneCommand(url); });
        return;
    }
    const QString number = std::get<callurls::Dial>(route).number;
    if (number.isEmpty()) {
        log(QStringLiteral(" [AppDelegate] No valid phone number in URL"));
        return;
    }
    if (services_.raiseWindow) services_.raiseWindow();
    // A link on a web page must not place a call behind the user's back: it fills the dial
    // field, and dials at once only when the user has allowed that.
    if (!services_.dialAtOnce || !services_.dialAtOnce()) {
        log(QStringLiteral("[AppDelegate] Click-to-call number in the dial field: ") + number);
        setDialNumber(number);
        return;
    }
    log(QStringLiteral("[AppDelegate] Click-to-call dialing: ") + number);
    QTimer::singleShot(0, this, [this, number] { dial(number, QStringLiteral("[AppDelegate] Click-to-call")); });
}

void AppDelegate::dial(const QString& number, const QString& logPrefix) {
    if (!services_.calls) {
        log(logPrefix + QStringLiteral(" failed: the call control is not ready"));
        return;
    }
    services_.calls->makeCall(number, [logPrefix](std::expected<QString, QString> result) {
        if (result)
            log(logPrefix + QStringLiteral(" initiated: ") + *result);
        else
            log(logPrefix + QStringLiteral(" failed: ") + result.error());
    });
}

void AppDelegate::handleTalvaneCommand(const QString& url) {
    if (!services_.allowCommandApi || !services_.allowCommandApi()) {
        log(QStringLiteral(" [CLI API] Ignored — URL/command control is disabled (set \"allowCommandApi\": true under uiSettings in settings.json)."));
        return;
    }
    const callurls::Command command = callurls::parseCommand(url);
    log(QStringLiteral("[CLI API] Command: ") + command.verb + QStringLiteral(", Arg: ") + command.argument);
    if (!callurls::verbActs(command.verb)) {
        QTimer::singleShot(0, this, [this, command] { performCommand(command.verb, command.argument); });
        return;
    }
    // A command that places, answers, transfers or ends calls can come from any web page or
    // program: the user confirms each, and a flood is cut to one every 2 s.
    if (confirmPending_) {
        log(QStringLiteral(" [CLI API] Ignored — another command is waiting for confirmation"));
        return;
    }
    const qint64 now = services_.nowMs();
    if (anyActingCommand_ && now - lastActingCommandMs_ < kCommandIntervalMs) {
        log(QStringLiteral(" [CLI API] Ignored — commands arrive too fast"));
        return;
    }
    anyActingCommand_ = true;
    lastActingCommandMs_ = now;
    QString question;
    if ((command.verb == QLatin1String("call") || command.verb == QLatin1String("transfer")) &&
        callurls::commandNumber(command.argument).isEmpty()) {
        log(QStringLiteral(" [CLI API] Ignored — no number of at most ") + QString::number(callurls::kMaxCommandDigits) +
            QStringLiteral(" digits to ") + command.verb);
        return;
    }
    if (command.verb == QLatin1String("call")) {
        const QString number = callurls::commandNumber(command.argument);
        if (number.isEmpty()) return;
        question = QStringLiteral("Call ") + number + QStringLiteral("?");
    } else if (command.verb == QLatin1String("transfer")) {
        const QString number = callurls::commandNumber(command.argument);
        if (number.isEmpty()) return;
        question = QStringLiteral("Transfer the call to ") + number + QStringLiteral("?");
    } else if (command.verb == QLatin1String("answer")) {
        question = QStringLiteral("Answer the ringing call?");
    } else {
        question = QStringLiteral("Hang up all calls?");
    }
    if (!services_.confirm) {
        log(QStringLiteral(" [CLI API] Ignored — no way to ask the user"));
        return;
    }
    confirmPending_ = true;
    QPointer<AppDelegate> self(this);
    services_.confirm(question, [self, command](bool yes) {
        if (!self) return;
        self->confirmPending_ = false;
        if (!yes) {
            log(QStringLiteral("[CLI API] Declined: ") + command.verb);
            return;
        }
        self->performCommand(command.verb, command.argument);
    });
}

void AppDelegate::performCommand(const QString& verb, const QString& argument) {
    ShellCalls* calls = services_.calls;
    if (verb == QLatin1String("call")) {
        const QString number = callurls::commandNumber(argument);
        if (number.isEmpty()) return;
        if (services_.raiseWindow) services_.raiseWindow();
        dial(number, QStringLiteral("[CLI API] Call"));
    } else if (verb == QLatin1String("answer")) {
        if (calls && calls->answerFirstRinging()) log(QStringLiteral("[CLI API] Answered call"));
    } else if (verb == QLatin1String("hangupall")) {
        if (calls) calls->hangupAll();
        log(QStringLiteral("[CLI API] All calls hung up"));
    } else if (verb == QLatin1String("transfer")) {
        const QString number = callurls::commandNumber(argument);
        if (number.isEmpty()) return;
        if (calls) calls->blindTransfer(number);
        log(QStringLiteral("[CLI API] Transfer to ") + number);
    } else if (verb == QLatin1String("mute") || verb == QLatin1String("unmute")) {
        const std::optional<bool> muted = calls ? calls->firstConnectedMuted() : std::nullopt;
        if (!muted) return;
        const bool wantMuted = verb == QLatin1String("mute");
        if (*muted != wantMuted) calls->toggleMute();
        log(wantMuted ? QStringLiteral("[CLI API] Muted") : QStringLiteral("[CLI API] Unmuted"));
    } else if (verb == QLatin1String("minimize")) {
        if (services_.hideWindow) services_.hideWindow();
        log(QStringLiteral("[CLI API] Minimized"));
    } else {
        log(QStringLiteral(" [CLI API] Unknown command: ") + verb);
    }
}

void AppDelegate::requestQuit() {
    if (closing_) {
        log(QStringLiteral("[AppDelegate] Quit already in progress"));
        return;
    }
    closing_ = true;
    if (!services_.calls) {
        finishQuit();
        return;
    }
    QPointer<AppDelegate> self(this);
    services_.calls->closeEngine(kQuitCloseSeconds, [self] {
        if (self) QMetaObject::invokeMethod(self, [self] { self->finishQuit(); }, Qt::QueuedConnection);
    });
    // A close that never answers does not keep the application alive.
    QTimer::singleShot(kQuitBoundMs, this, &AppDelegate::finishQuit);
}

void AppDelegate::finishQuit() {
    if (quitFinished_) return;
    quitFinished_ = true;
    if (exitAfterClose_) {
        services_.exitProcess();
        return;
    }
    applicationWillTerminate();
    services_.quitLoop();
}

void AppDelegate::applicationWillTerminate() {
    PresenceManager::shared().shutdown();
    log(QStringLiteral("[AppDelegate] Application terminating - cleaning up..."));
    if (services_.calls) services_.calls->shutdown();
    // The stores keep a file they could not read aside and never save over it.
    SettingsManager& store = AppState::shared().settingsManager();
    store.saveAccounts();
    store.saveBLFEntries();
    store.saveSettings();
    store.saveIntegrations();
    store.saveMesvaniSettings();
    log(QStringLiteral("[AppDelegate] Cleanup complete"));
    CrashReportManager::shared().deleteSessionSentinel();
}

void AppDelegate::terminationSignal(int) {
    // Asked to end: not a crash, whatever happens from here on.
    CrashReportManager::shared().deleteSessionSentinel();
    // The forced exit 3 s after the signal is already armed.
    if (closing_) {
        if (quitFinished_) {
            services_.exitProcess();
            return;
        }
        exitAfterClose_ = true;
        return;
    }
    if (!services_.calls) {
        services_.exitProcess();
        return;
    }
    closing_ = true;
    QPointer<AppDelegate> self(this);
    services_.calls->emergencyStop(kEmergencyStopSeconds, [self] {
        if (self) QMetaObject::invokeMethod(self, [self] { self->services_.exitProcess(); }, Qt::QueuedConnection);
    });
}

QUrl AppDelegate::userGuideUrl() {
    const QString dir = QCoreApplication::applicationDirPath();
    for (const QString& candidate : {dir + QStringLiteral("/USER-GUIDE.html"),
                                     dir + QStringLiteral("/../share/talvane-phone/USER-GUIDE.html")}) {
        if (QFileInfo(candidate).isFile()) return QUrl::fromLocalFile(QFileInfo(candidate).canonicalFilePath());
    }
    return QUrl(QStringLiteral("https://docs.talvane.com/phone/user-guide/"));
}

QUrl AppDelegate::openUserGuide() {
    const QUrl url = userGuideUrl();
    if (url.isValid()) QDesktopServices::openUrl(url);
    return url;
}

bool AppDelegate::relaunch() {
    const QString program = QCoreApplication::applicationFilePath();
    // This program in its helper mode waits (at most 30 s) for this process to end, then starts
    // the program again, by its path and with no shell. The new launch takes the
    // single-instance lock, so a copy already running gets the hand-over (and comes to the
    // front) instead of a second instance starting.
    QProcess helper;
    helper.setProgram(program);
    helper.setArguments(relaunchhelper::arguments(QCoreApplication::applicationPid(), program));
    helper.setStandardOutputFile(QProcess::nullDevice());
    helper.setStandardErrorFile(QProcess::nullDevice());
    helper.setChildProcessModifier([] { TerminationSignals::unblock(); });
    qint64 pid = 0;
    if (!helper.startDetached(&pid)) {
        log(QStringLiteral("[App] Could not start the relaunch helper: ") + helper.errorString());
        return false;
    }
    log(QStringLiteral("[App] Relaunching ") + program);
    return true;
}

#include "moc_appdelegate.cpp"
