/*
 * Turns sleep, wake and path reports into pauses of the engine and delayed reconnections, all
 * through one single-shot timer. handlePath compares a report with the one kept before it and acts
 * when something differs. performFullReconnection, run by the timer or called directly, pauses the
 * engine, waits for its done callback, then restarts the PBX or provisioning side and emits
 * reconnected.
 */
#include "shell/recovery.hpp"

#include "provisioning/provisioningmanager.hpp"

#include "pbx/amimanager.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/shellcalls.hpp"
#include "state/appstate.hpp"

#include <QPointer>
#include <QTimer>

namespace {
using tvplog::log;

// The list form of the log lines: ["eth0", "wlan0"].
QString listed(const QStringList& names) {
    QStringList quoted;
    for (const QString& n : names) quoted << u'"' + n + u'"';
    return u'[' + quoted.join(QStringLiteral(", ")) + u']';
}
}  // namespace

QString NetworkPath::statusName(Status s) {
    switch (s) {
    case Status::satisfied: return QStringLiteral("satisfied");
    case Status::unsatisfied: return QStringLiteral("unsatisfied");
    case Status::requiresConnection: return QStringLiteral("requiresConnection");
    }
    return {};
}

Recovery::Recovery(ShellCalls* calls, Delays delays, QObject* parent)
    : QObject(parent), calls_(calls), delays_(delays), pending_(new QTimer(this)) {
    pending_->setSingleShot(true);
    // The reason is read when the timer fires, so it is that of the latest schedule call.
    connect(pending_, &QTimer::timeout, this, [this] { performFullReconnection(pendingReason_); });
}

void Recovery::schedule(int ms, const QString& reason) {
    // Replaces any recovery still waiting.
    pendingReason_ = reason;
    // Starting a running timer drops its old deadline: a wake at 0 ms is due at 4000, but a usable
    // network reported at 1000 moves the run to 3000.
    pending_->start(ms);
}

void Recovery::handleSleep() {
    log(QStringLiteral("[AppDelegate] System going to sleep - pausing all SIP operations"));
    if (calls_) calls_->pauseForNetworkLoss();
}

void Recovery::handleWake() {
    log(QStringLiteral(" [AppDelegate] System woke up - scheduling recovery"));
    // Paused here too, so the engine stays quiet during the delay even if no sleep notice came
    // first.
    if (calls_) calls_->pauseForNetworkLoss();
    schedule(delays_.afterWakeMs, QStringLiteral("system wake"));
}

void Recovery::handlePath(const NetworkPath& path) {
    const NetworkPath previous = last_;
    const bool first = !hasPath_;
    hasPath_ = true;
    last_ = path;
    // The first report is a baseline: it is logged and starts neither a pause nor a recovery.
    if (first) {
        log(QStringLiteral("[Network] Initial state: ") + NetworkPath::statusName(path.status) + QStringLiteral(" via ") +
            listed(path.interfaces));
        return;
    }
    // Sorted copies make the order irrelevant: eth0, wlan0 and wlan0, eth0 count as the same path.
    QStringList before = previous.interfaces, now = path.interfaces;
    before.sort();
    now.sort();
    if (path.status == previous.status && before == now) return;
    log(QStringLiteral("[Network] Change detected: status=") + NetworkPath::statusName(path.status) +
        QStringLiteral(" interfaces=") + listed(path.interfaces));
    // Needed for the lost case, where a recovery still waiting would otherwise run without a
    // network.
    pending_->stop();
    if (path.status == NetworkPath::Status::satisfied) {
        log(QStringLiteral("[Network] Network available - scheduling re-registration"));
        schedule(delays_.afterNetworkMs, QStringLiteral("network change"));
        return;
    }
    // requiresConnection ends here as well as unsatisfied.
    log(QStringLiteral("[Network] Network lost - pausing SIP operations"));
    if (calls_) calls_->pauseForNetworkLoss();
}

void Recovery::performFullReconnection(const QString& reason) {
    log(QStringLiteral("[Recovery] Starting full reconnection (reason: ") + reason + u')');
    // May run long after this function has returned, so it keeps its own copy of the reason and a
    // guarded pointer.
    const auto rest = [self = QPointer<Recovery>(this), reason] {
        if (!self) return;
        const PBXConnectionMode mode = AppState::shared().settingsManager().pbxConnectionMode();
        if (mode == PBXConnectionMode::ami && AppState::shared().settingsManager().amiSettings().enabled) {
            if (AMIManager* ami = AMIManager::shared()) {
                ami->disconnect();
                ami->connectTo(AppState::shared().settingsManager().amiSettings());
            }
        } else if (mode == PBXConnectionMode::agent) {
            // After a wake and after the network came back alike: the relay socket most likely
            // died with the old path, and its back-off would otherwise keep it down for minutes.
            log(QStringLiteral("[Recovery] Agent mode — refreshing provisioning session and reconnecting WS"));
            ProvisioningManager::shared().handleSystemWake();
        }
        log(QStringLiteral("[Recovery] Full reconnection complete"));
        emit self->reconnected(reason);
    };
    // Without call control the rest runs at once, and reconnected is emitted before this function
    // returns.
    if (!calls_) {
        rest();
        return;
    }
    calls_->pauseForNetworkLoss();
    calls_->handleNetworkRecovery([self = QPointer<Recovery>(this), rest] {
        // Queued, so the rest runs from this object's event loop whichever thread calls done.
        if (self) QMetaObject::invokeMethod(self, rest, Qt::QueuedConnection);
    });
}

#include "moc_recovery.cpp"
