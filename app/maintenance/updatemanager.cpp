/*
 * Asks the portal for a newer or prescribed version, keeps what it offers as state for the user
 * interface, and installs it. A check runs from checkForUpdates through handleAnswer to
 * readAnswer, which takes nothing from an offer before its signature has passed. An installation
 * runs from downloadAndApply through download, proveAndUnpack and handOver, which starts the
 * updater as a separate process and then ends this one; failures on that path end in failInstall.
 * Critical offers start it themselves once no call is active. State is changed on the object's own
 * thread; only hashing, unpacking and manifest checks run on a pool thread.
 */
#include "maintenance/updatemanager.hpp"

#include "provisioning/adminpolicy.hpp"

#include "calls/sipmanager.hpp"
#include "clock/replybound.hpp"
#include "clock/scheduler.hpp"
#include "maintenance/crashreportmanager.hpp"
#include "maintenance/portalsignature.hpp"
#include "maintenance/updatepackage.hpp"
#include "maintenance/updater.hpp"
#include "settings/log.hpp"
#include "settings/models/networktext.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSslConfiguration>
#include <QSysInfo>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

using tvplog::log;

// Each call opens its own QSettings on the same store, so callers may use the result as a
// temporary; its destructor writes out what was set.
QSettings userDefaults() { return QSettings(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone")); }

constexpr char kChannelKey[] = "tvp_update_channel";
constexpr char kAutoUpdateKey[] = "tvp_auto_update";
constexpr char kLastCheckedKey[] = "tvp_update_last_checked";
constexpr char kDialogDateKey[] = "tvp_last_update_dialog_date";
constexpr char kSkippedKey[] = "tvp_skipped_version";
// The first limit is for silence between pieces of data, the second for the whole transfer: 600000
// ms is ten minutes, however steadily the data comes.
constexpr int kDownloadBetweenDataMs = 30000;
constexpr int kDownloadOverallMs = 600000;

// A JSON Bool given as true/false or 1/0.
bool flag(const QJsonValue& v) {
    if (v.isBool()) return v.toBool();
    // Only the number 1 counts as true; 2, the text "true", null and a missing key are all false.
    return v.isDouble() && v.toDouble() == 1.0;
}
// A missing key, null or a number gives nothing instead of an empty text, so the value_or chains
// in readAnswer can move on to the next source.
std::optional<QString> text(const QJsonValue& v) {
    if (v.isString()) return v.toString();
    return std::nullopt;
}

// The decimal integers of a version text, in order ("1.2.3-beta" gives 1, 2).
QList<qint64> versionNumbers(const QString& version) {
    // A piece must be a number as a whole, or it is dropped: "3-beta" does not count as 3. A
    // number too large for 64 bits matches but is read as 0.
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    QList<qint64> out;
    for (const QString& piece : version.split(u'.', Qt::SkipEmptyParts))
        if (integer.match(piece).hasMatch()) out << piece.toLongLong();
    return out;
}

QString networkErrorName(QNetworkReply::NetworkError error) {
    // valueToKey gives null for a value the enum does not name; the number is logged then.
    const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    return key ? QString::fromLatin1(key) : QStringLiteral("NetworkError %1").arg(static_cast<int>(error));
}

// The installed application folder of this binary: <root>/bin/<binary> with the signed
// file manifest in <root>; none for a build run from anywhere else.
std::optional<QString> ownInstallRoot() {
    const QString binDir = QCoreApplication::applicationDirPath();
    // Both conditions are needed: a binary in /x/bin with the manifest file in /x gives /x, while
    // a build folder that merely happens to be called bin gives none.
    if (binDir.isEmpty() || QFileInfo(binDir).fileName() != QStringLiteral("bin")) return std::nullopt;
    const QString root = QFileInfo(binDir).absolutePath();
    if (!QFileInfo(root + u'/' + QLatin1String(updatepackage::manifestName)).isFile()) return std::nullopt;
    return root;
}

}  // namespace

// The same words go into the settings and the check's address, and the constructor accepts exactly
// these two when it reads the setting back.
QString updateChannelText(UpdateChannel channel) {
    return channel == UpdateChannel::testing ? QStringLiteral("testing") : QStringLiteral("stable");
}

UpdateManager::Environment UpdateManager::Environment::system() {
    Environment e;
    e.serverBaseURL = QUrl(QStringLiteral(TALVANE_PORTAL_URL));
    e.currentVersion = QStringLiteral(TALVANE_VERSION);
    if (e.currentVersion.isEmpty()) e.currentVersion = QStringLiteral("1.0.0");
    e.installRoot = ownInstallRoot();
    e.cacheDirectory = updater::cacheDirectory();
    // The managers are looked up when the function is called, not here, so building the
    // environment does not create them.
    e.calls = [] { return &SIPManager::shared(); };
    e.lockedNames = [] { return AdminPolicyManager::shared().lockedNameList(); };
    e.now = [] { return QDateTime::currentDateTimeUtc(); };
    // The updater is this same binary, started again with the mode argument that handOver puts
    // first.
    e.updaterProgram = QCoreApplication::applicationFilePath();
    e.pid = QCoreApplication::applicationPid();
    e.exitApplication = [] {
        // _exit runs no destructors or exit handlers and does not flush stdio, so buffered output
        // would be lost without these two calls.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(0);
    };
    return e;
}

UpdateManager& UpdateManager::shared() {
    static UpdateManager* instance = new UpdateManager(Environment::system());  // lives for the whole launch
    return *instance;
}

// Static, so it can be asked without creating the shared manager; it looks at the running binary
// and not at an instance's environment.
bool UpdateManager::isAutoUpdateDisabled() { return !ownInstallRoot().has_value(); }

UpdateManager::UpdateManager(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)), network_(new QNetworkAccessManager(this)) {
    // Seams left empty get the real clock, scheduler and date, so later code calls them without
    // testing for null.
    if (!env_.now) env_.now = [] { return QDateTime::currentDateTimeUtc(); };
    if (!env_.scheduler) env_.scheduler = KelvorScheduler::system();
    if (!env_.today)
        env_.today = [] { return QLocale(QStringLiteral("en_US")).toString(QDate::currentDate(), QStringLiteral("yyyy-MM-dd")); };
    QSettings defaults = userDefaults();
    // Removed at each start, so a skipped version left in the settings has no effect on later
    // offers.
    defaults.remove(QLatin1String(kSkippedKey));
    const QVariant channel = defaults.value(QLatin1String(kChannelKey));
    // Anything but the two exact words keeps the channel's initial value, so a damaged setting
    // cannot select an unknown channel.
    if (channel.typeId() == QMetaType::QString) {
        if (channel.toString() == QStringLiteral("stable")) channel_ = UpdateChannel::stable;
        else if (channel.toString() == QStringLiteral("testing")) channel_ = UpdateChannel::testing;
    }
    const QVariant autoUpdate = defaults.value(QLatin1String(kAutoUpdateKey));
    // An INI-backed QSettings returns a stored bool as text after a restart, so "false" has to be
    // recognised next to a real bool. Everything else, a missing value included, leaves automatic
    // updates on.
    autoUpdate_ = autoUpdate.typeId() == QMetaType::Bool ? autoUpdate.toBool()
                  : autoUpdate.typeId() == QMetaType::QString && (autoUpdate.toString() == QStringLiteral("false"))
                      ? false
                      : true;
    const QVariant checked = defaults.value(QLatin1String(kLastCheckedKey));
    // An invalid or differently typed value is treated as never checked.
    if (checked.typeId() == QMetaType::QDateTime && checked.toDateTime().isValid()) lastCheckedAt_ = checked.toDateTime();
}

UpdateManager::~UpdateManager() = default;

QVariantList UpdateManager::releaseNotesByVersionVariant() const {
    QVariantList out;
    for (const ReleaseNoteEntry& e : releaseNotesByVersion_)
        out << QVariantMap{{QStringLiteral("version"), e.version}, {QStringLiteral("notes"), e.notes}};
    return out;
}

QString UpdateManager::cacheDirectory() const {
    // Creates the folder on each call, which does nothing if it already exists. A failure is not
    // reported here; it shows when the package file cannot be opened for writing.
    QDir().mkpath(env_.cacheDirectory);
    return env_.cacheDirectory;
}

void UpdateManager::setChannel(UpdateChannel channel, bool byPolicy) {
    // The lock holds only for changes by the user: the policy passes byPolicy and so can still set
    // the value it has locked.
    if (!byPolicy && env_.lockedNames && env_.lockedNames().contains(QStringLiteral("updates.channel"))) {
        log(QStringLiteral("[Update] Channel change to ") + updateChannelText(channel) +
            QStringLiteral(" ignored — set by the administrator"));
        return;
    }
    channel_ = channel;
    userDefaults().setValue(QLatin1String(kChannelKey), updateChannelText(channel));
    emit stateChanged();
    // Queued, so that the caller and the listeners of stateChanged finish first; the check then
    // asks for the new channel, which may offer something else.
    QTimer::singleShot(0, this, [this] { checkForUpdates(false); });
}

void UpdateManager::setAutoUpdate(bool value, bool byPolicy) {
    // The same lock rule as for the channel. No check follows, since this setting does not change
    // what the portal is asked.
    if (!byPolicy && env_.lockedNames && env_.lockedNames().contains(QStringLiteral("updates.auto_update"))) {
        log(QStringLiteral("[Update] Automatic updates change ignored — set by the administrator"));
        return;
    }
    autoUpdate_ = value;
    userDefaults().setValue(QLatin1String(kAutoUpdateKey), value);
    emit stateChanged();
}

void UpdateManager::startPeriodicChecks() {
    if (selfUpdateDisabled()) {
        log(QStringLiteral("[Update] Periodic checks not started — not an installed build (self-update off)."));
        return;
    }
    // The timer fires for the first time only after a full interval, so the check at launch is
    // queued separately.
    QTimer::singleShot(0, this, [this] { checkForUpdates(false); });
    // A second call replaces the timer instead of adding another, which would double the checks.
    // Deleting a null pointer on the first call does nothing.
    delete checkTimer_;
    checkTimer_ = new QTimer(this);
    checkTimer_->setInterval(checkIntervalSeconds * 1000);
    connect(checkTimer_, &QTimer::timeout, this, [this] { checkForUpdates(false); });
    checkTimer_->start();
    log(QStringLiteral("[Update] Periodic checks started (interval=%1s)").arg(checkIntervalSeconds));
}

QNetworkRequest UpdateManager::request(const QUrl& url, int timeoutMs) const {
    QNetworkRequest r(url);
    // This limit restarts whenever data moves, so it catches a silent server but not a slow one;
    // callers add an overall bound with replybound.
    r.setTransferTimeout(timeoutMs);
    // Redirects may lead to another host but not from https down to http. The check narrows this
    // further after calling here.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (!env_.authorities.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Added to the system's authorities and not put in their place.
        tls.addCaCertificates(env_.authorities);
        r.setSslConfiguration(tls);
    }
    return r;
}

// Emits checkFinished on each way out, also when no request is sent, so a caller waiting for it is
// not left hanging. With forceShowDialog an offer is shown even if the user was already told
// today.
void UpdateManager::checkForUpdates(bool forceShowDialog) {
    if (selfUpdateDisabled()) {
        log(QStringLiteral("[Update] Skipped — not an installed build (self-update off). Never auto-updates or rolls back."));
        emit checkFinished();
        return;
    }
    const QUrl url(env_.serverBaseURL.toString() + QStringLiteral("/api/talvane-phone/updates/check?platform=") +
                       env_.platform + QStringLiteral("&current_version=") + env_.currentVersion +
                       QStringLiteral("&channel=") + channelText(),
                   QUrl::StrictMode);
    // Strict parsing makes the address invalid if the version or platform holds characters that do
    // not belong in a URL; then nothing is sent.
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) {
        emit checkFinished();
        return;
    }
    // Counted, because checks can overlap: the timer, a channel change and a 403 during a download
    // each start one.
    ++checksRunning_;
    isChecking_ = true;
    emit stateChanged();
    QNetworkRequest r = request(url, checkTimeoutMs);
    // The check follows a redirect only to the same scheme, host and port.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    r.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = network_->get(r);
    // The transfer time-out notices only a silent server; one that trickles its answer, or
    // sends its headers and then nothing, is given up at the same bound in all.
    replybound::bound(reply, *env_.scheduler, checkTimeoutMs, maxAnswerBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply, forceShowDialog] {
        reply->deleteLater();
        // The result is in place before finishCheck emits checkFinished, so its listeners read the
        // new state. The reply stays usable here, as deleteLater acts only after control is back
        // in the event loop.
        handleAnswer(reply, forceShowDialog);
        finishCheck();
    });
}

void UpdateManager::finishCheck() {
    // With two checks running, the first to finish takes the count from 2 to 1 and isChecking_
    // stays true; the second takes it to 0 and clears it.
    if (--checksRunning_ <= 0) {
        checksRunning_ = 0;
        isChecking_ = false;
    }
    emit stateChanged();
    emit checkFinished();
}

namespace {
// Which text is shown depends on whether an HTTP status arrived: without one the server was not
// reached, with one its answer was no use.
const QString kUnreachable = QStringLiteral("The update server could not be reached.");
const QString kUnusable = QStringLiteral("The update server's answer could not be used.");
}  // namespace

void UpdateManager::setCheckError(std::optional<QString> error) {
    // An unchanged error emits nothing, so repeated failures do not make listeners redraw.
    if (checkError_ == error) return;
    checkError_ = std::move(error);
    emit stateChanged();
}

void UpdateManager::handleAnswer(QNetworkReply* reply, bool forceShowDialog) {
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No whole answer (none at all, too late, too large or cut short) is a failed exchange:
    // a part of an answer is never read as one, least of all as "no update".
    if (const auto failure = replybound::failure(*reply)) {
        log(QStringLiteral("[Update] Check failed: ") + failure->reason);
        setCheckError(statusAttr.isValid() ? kUnusable : kUnreachable);
        return;
    }
    if (!statusAttr.isValid()) {
        log(QStringLiteral("[Update] Check failed: ") + networkErrorName(reply->error()));
        setCheckError(kUnreachable);
        return;
    }
    readAnswer(statusAttr.toInt(), reply->read(maxAnswerBytes), forceShowDialog);
}

// Gets only whole answers; the order of the steps is status, signature, requirements, then offer.
// A requirement that is not met returns before any field of the offer is taken over.
void UpdateManager::readAnswer(int status, const QByteArray& body, bool forceShowDialog) {
    // Noted for any whole answer, error statuses and refused signatures included, but not when the
    // exchange itself failed.
    lastCheckedAt_ = env_.now();
    userDefaults().setValue(QLatin1String(kLastCheckedKey), *lastCheckedAt_);
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (status == 422) {
        QStringList texts;
        // The texts are logged only if messages is an object whose values are all arrays of
        // strings. One entry of another shape turns the whole line into "unknown".
        bool known = false;
        if (doc.isObject() && doc.object().value(QStringLiteral("messages")).isObject()) {
            known = true;
            const QJsonObject messages = doc.object().value(QStringLiteral("messages")).toObject();
            for (auto it = messages.constBegin(); it != messages.constEnd() && known; ++it) {
                if (!it.value().isArray()) known = false;
                for (const QJsonValue& t : it.value().toArray()) {
                    if (!t.isString()) known = false;
                    texts << t.toString();
                }
            }
        }
        log(QStringLiteral("[Update] Validation error (422): ") + (known ? texts.join(QStringLiteral("; ")) : QStringLiteral("unknown")));
        setCheckError(kUnusable);
        return;
    }
    if (status != 200 || !doc.isObject()) {
        log(QStringLiteral("[Update] Check returned HTTP %1").arg(status));
        setCheckError(kUnusable);
        return;
    }
    const QJsonObject answer = doc.object();
    const QString current = env_.currentVersion;
    // Has to come before any field of the answer is used. The platform, the running version and
    // the time are passed along, so the answer is judged against this installation and not on its
    // signature alone.
    if (const auto reason = PortalSignature::refusal(answer, env_.platform, current, env_.now())) {
        log(QStringLiteral("[Update] Check answer refused: ") + *reason);
        setCheckError(kUnusable);
        return;
    }
    // A signed answer of this portal: whatever it offers, the check did its work.
    setCheckError(std::nullopt);
    if (!flag(answer.value(QStringLiteral("update_available")))) {
        // Withdraws an offer from an earlier check, for instance after a change of channel.
        updateAvailable_ = false;
        emit stateChanged();
        log(QStringLiteral("[Update] No update available (current: ") + current + QStringLiteral(", channel: ") +
            channelText() + u')');
        return;
    }
    // target_version wins over latest_version, as a downgrade can aim at something other than the
    // latest; "?" stands in if neither is a text.
    const QString offered = text(answer.value(QStringLiteral("target_version")))
                                .value_or(text(answer.value(QStringLiteral("latest_version"))).value_or(QStringLiteral("?")));
    const QString action = text(answer.value(QStringLiteral("action"))).value_or(QStringLiteral("upgrade"));
    const bool downgrade = action == QStringLiteral("downgrade");
    if (const auto minOS = text(answer.value(QStringLiteral("min_os_version")))) {
        if (!isOSVersionCompatible(*minOS, QSysInfo::productVersion())) {
            log(QStringLiteral("[Update] Update requires system version ") + *minOS + QStringLiteral(", skipping"));
            return;
        }
    }
    if (const auto minApp = text(answer.value(QStringLiteral("min_app_version")))) {
        // True if the running version is below the minimum: 1.2.0 against 1.3 stops here, and the
        // user is told to install 1.3 first.
        if (compareVersions(current, *minApp)) {
            log(QStringLiteral("[Update] min_app_version=") + *minApp + QStringLiteral(" not met — cannot upgrade directly"));
            downloadError_ = QStringLiteral("Upgrade requires installing v") + *minApp + QStringLiteral(" first.");
            emit stateChanged();
            return;
        }
    }
    latestVersion_ = offered;
    releaseNotes_ = text(answer.value(QStringLiteral("release_notes")));
    if (releaseNotes_) releaseNotes_ = networktext::message(*releaseNotes_);
    releaseNotesByVersion_ = parseCumulativeNotes(answer.value(QStringLiteral("release_notes_cumulative")), offered,
                                                  releaseNotes_);
    // A downgrade is always critical, even without the flag, so it installs itself and its dialog
    // cannot be dismissed.
    isCritical_ = flag(answer.value(QStringLiteral("is_critical"))) || downgrade;
    updateAction_ = action;
    downloadURL_ = text(answer.value(QStringLiteral("download_url")));
    expectedSHA256_ = text(answer.value(QStringLiteral("sha256")));
    fileSize_ = text(answer.value(QStringLiteral("file_size_human")));
    updateAvailable_ = true;
    if (isCritical_) {
        // The dialog date is not written on this path, so a critical offer does not use up the
        // day's notice for an ordinary one.
        showUpdateDialog_ = true;
        if (downgrade)
            log(QStringLiteral("[Update] DOWNGRADE required: ") + current + QStringLiteral(" → ") + offered +
                QStringLiteral(" (channel=") + text(answer.value(QStringLiteral("channel"))).value_or(QStringLiteral("?")) +
                QStringLiteral(") — the installed version is not promoted on any channel. Initiating."));
        else
            log(QStringLiteral("[Update] CRITICAL update: ") + current + QStringLiteral(" → ") + offered +
                QStringLiteral(" — initiating auto-install"));
        emit stateChanged();
        // Queued, so that listeners of stateChanged see the complete offer before the installation
        // starts to change the state.
        QTimer::singleShot(0, this, [this] { waitForCallEndAndApply(); });
        return;
    }
    // Any one condition is enough. While automatic updates are on, the dialog returns with every
    // check; the once-a-day limit applies only when they are off.
    if (forceShowDialog || autoUpdate_ || shouldShowDialogToday()) {
        showUpdateDialog_ = true;
        userDefaults().setValue(QLatin1String(kDialogDateKey), formattedToday());
        log(QStringLiteral("[Update] Update available: ") + current + QStringLiteral(" → ") + offered +
            QStringLiteral(" — showing dialog (auto-install only fires for is_critical=1)"));
    } else {
        log(QStringLiteral("[Update] Update available: ") + current + QStringLiteral(" → ") + offered +
            QStringLiteral(" — already notified today"));
    }
    emit stateChanged();
}

QString UpdateManager::formattedToday() const { return env_.today(); }

bool UpdateManager::shouldShowDialogToday() const {
    const QVariant last = userDefaults().value(QLatin1String(kDialogDateKey));
    // No stored date, or one of another type, counts as not shown yet. The comparison is of texts,
    // so both sides need the format that formattedToday gives.
    return last.typeId() != QMetaType::QString || last.toString() != formattedToday();
}

void UpdateManager::dismissDialog() {
    if (isCritical_) {
        log(QStringLiteral("[Update] Critical update — dialog cannot be dismissed"));
        return;
    }
    showUpdateDialog_ = false;
    log(QStringLiteral("[Update] Dialog dismissed — will re-show tomorrow"));
    emit stateChanged();
}

void UpdateManager::setShowUpdateDialog(bool show) {
    // Hiding goes through dismissDialog, so a critical dialog stays open whichever way it is
    // closed.
    if (!show) return dismissDialog();
    if (showUpdateDialog_) return;
    showUpdateDialog_ = true;
    emit stateChanged();
}

void UpdateManager::waitForCallEndAndApply() {
    SIPManager* calls = sip();
    if (!calls) return;
    // Set before the active calls are looked at, so that no new call can be accepted between
    // finding none and installing, or keep prolonging the wait.
    calls->setRejectNewCalls(true);
    log(QStringLiteral("[Update] rejectNewCalls=true — no new calls will be accepted during update"));
    if (calls->activeCalls().isEmpty()) {
        log(QStringLiteral("[Update] No active calls — applying critical update now"));
        // Tells failInstall that this installation blocked the calls and that it has to release
        // them if it fails.
        criticalInstall_ = true;
        downloadAndApply();
        return;
    }
    log(QStringLiteral("[Update] Active call detected — waiting for call to end before critical update..."));
    waitingForCallEnd_ = true;
    emit stateChanged();
    // A later check can bring the same critical offer while a call is still on. Dropping the
    // earlier observer keeps the end of the call from starting two installations.
    disconnect(callObserver_);
    callObserver_ = connect(calls, &SIPManager::activeCallsChanged, this, [this, calls] {
        // The signal also comes when calls are added or only some of them end, so the list is read
        // again each time. The connection is queued, so this runs after the call code that emitted
        // it has finished.
        if (!calls->activeCalls().isEmpty()) return;
        log(QStringLiteral("[Update] All calls ended — applying critical update now"));
        waitingForCallEnd_ = false;
        disconnect(callObserver_);
        emit stateChanged();
        QTimer::singleShot(0, this, [this] {
            criticalInstall_ = true;
            downloadAndApply();
        });
    }, Qt::QueuedConnection);
}

bool UpdateManager::compareVersions(const QString& a, const QString& isLessThan) {
    // Numbers are compared one by one and missing ones count as 0: 1.9 is less than 1.10 because 9
    // < 10, and 1.2 and 1.2.0 are equal, which gives false both ways round.
    const QList<qint64> x = versionNumbers(a), y = versionNumbers(isLessThan);
    for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
        const qint64 l = x.value(i, 0), r = y.value(i, 0);
        if (l != r) return l < r;
    }
    return false;
}

bool UpdateManager::isOSVersionCompatible(const QString& required, const QString& running) {
    const QList<qint64> need = versionNumbers(required);
    // A requirement without any number does not block the update.
    if (need.isEmpty()) return true;
    const QList<qint64> have = versionNumbers(running);
    const qint64 major = have.value(0, 0), minor = have.value(1, 0);
    // Only the first two numbers count. For a required 22.04, a running 24 passes by its major
    // number, while a plain 22 is read as 22.0 and fails because 0 < 4. A running version without
    // numbers is read as 0.0.
    return major > need[0] || (major == need[0] && minor >= need.value(1, 0));
}

QList<ReleaseNoteEntry> UpdateManager::parseCumulativeNotes(const QJsonValue& raw, const QString& targetVersion,
                                                            const std::optional<QString>& targetNotes) {
    QList<ReleaseNoteEntry> out;
    // A value that is not an array reads as an empty one. Entries without a version text are left
    // out, while one without notes stays with an empty text.
    for (const QJsonValue& v : raw.toArray()) {
        if (!v.isObject()) continue;
        const QJsonObject o = v.toObject();
        if (!o.value(QStringLiteral("version")).isString()) continue;
        out << ReleaseNoteEntry{networktext::name(o.value(QStringLiteral("version")).toString()),
                                networktext::message(o.value(QStringLiteral("notes")).toString())};
    }
    if (!out.isEmpty()) return out;
    // Without a usable list, the notes of the offered version become its single entry, so the user
    // still sees something.
    if (targetNotes && !targetNotes->isEmpty()) return {ReleaseNoteEntry{targetVersion, *targetNotes}};
    return {};
}

// ---- download and installation -----------------------------------------------------------

void UpdateManager::failInstall(const QString& error, bool logIt) {
    downloadError_ = error;
    if (logIt) log(QStringLiteral("[Update] Download/apply failed: ") + error);
    // Both flags are cleared so that downloadAndApply accepts a new attempt; it ignores requests
    // while either is set.
    isDownloading_ = false;
    isApplying_ = false;
    // A critical install that failed gives the calls back: the user can still be reached
    // until the next check tries again.
    SIPManager* calls = sip();
    // Only a critical installation gives calls back. One started by the user did not block them,
    // so a block set elsewhere is left alone.
    if (criticalInstall_ && calls && calls->rejectNewCalls()) {
        calls->setRejectNewCalls(false);
        log(QStringLiteral("[Update] Critical update failed — rejectNewCalls=false, new calls are accepted again"));
    }
    criticalInstall_ = false;
    emit stateChanged();
    // Comes last, so that listeners find the error text, the flags and the call state already
    // settled.
    emit installFinished(false);
}

void UpdateManager::downloadAndApply() {
    // Covers the time from the first request until the exit: after a successful hand-over
    // isApplying_ stays set, so no second installation can begin while the updater waits.
    if (isDownloading_ || isApplying_) {
        log(QStringLiteral("[Update] Download already in progress — second request ignored"));
        return;
    }
    if (selfUpdateDisabled()) {
        log(QStringLiteral("[Update] Not an installed build — nothing to install into"));
        return;
    }
    // The address comes from the signed answer, and a missing, malformed or non-https one still
    // ends here, before anything is requested.
    const QUrl url(downloadURL_.value_or(QString()), QUrl::StrictMode);
    if (!downloadURL_ || !url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) {
        failInstall(QStringLiteral("Invalid download URL."), false);
        return;
    }
    isDownloading_ = true;
    isApplying_ = false;
    downloadProgress_ = 0;
    downloadError_.reset();
    emit stateChanged();
    // Asks for the headers only, to learn of a withdrawn version before the package is fetched.
    // Only 403 stops here; any other status, and even a failed probe, goes on to the download,
    // which judges for itself.
    QNetworkReply* probe = network_->head(request(url, checkTimeoutMs));
    replybound::bound(probe, *env_.scheduler, checkTimeoutMs, maxAnswerBytes);
    connect(probe, &QNetworkReply::finished, this, [this, probe, url] {
        probe->deleteLater();
        if (probe->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 403) {
            log(QStringLiteral("[Update] Download 403 — version not available on current channel, re-checking"));
            // Fails the installation before the new check is queued, so that the download flag is
            // already clear if the check brings a critical offer that starts at once.
            failInstall(QStringLiteral("This version is no longer available. Checking for alternatives..."), false);
            QTimer::singleShot(0, this, [this] { checkForUpdates(false); });
            return;
        }
        download(url);
    });
}

void UpdateManager::download(const QUrl& url) {
    const QString folder = cacheDirectory();
    // The suffix comes from the address and ends up in a local file name, so it must match the
    // allowed pattern as a whole; otherwise the file gets "bin".
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(QLatin1String(updater::packageExtension)));
    QString extension = QFileInfo(url.path()).suffix();
    if (!plain.match(extension).hasMatch()) extension = QStringLiteral("bin");
    const QString target = folder + u'/' + QLatin1String(updater::packagePrefix) + extension;
    QFile::remove(target);
    // Shared by the two handlers that write to it, so the file object lives as long as the reply's
    // connections do.
    auto file = std::make_shared<QFile>(target);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        failInstall(QStringLiteral("Download failed: ") + file->errorString(), true);
        return;
    }
    QNetworkReply* reply = network_->get(request(url, kDownloadBetweenDataMs));
    replybound::bound(reply, *env_.scheduler, kDownloadOverallMs, maxPackageBytes);
    // Written as it arrives, so the package does not have to fit in memory.
    connect(reply, &QNetworkReply::readyRead, this, [reply, file] { file->write(reply->readAll()); });
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 written, qint64 expected) {
        // Qt reports -1 if the server gives no length; the progress then stays at 0. With 5 of 20
        // MB received it is 0.25.
        if (expected < 1) return;
        downloadProgress_ = static_cast<double>(written) / static_cast<double>(expected);
        emit stateChanged();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, file, target] {
        reply->deleteLater();
        if (reply->isOpen()) file->write(reply->readAll());  // an aborted reply is closed
        // Flushed explicitly because a full disk may only show here; the result joins the checks
        // below, so a partly written file is not taken for a package.
        const bool written = file->flush();
        file->close();
        // The status is not looked at: a body that is not the package fails the digest. One
        // that came too late, too large or short of its length goes no further.
        const auto failure = replybound::failure(*reply);
        if (failure || !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() || !written) {
            // The partial file goes first. The reason is then chosen in order: the exceeded bound
            // or incomplete answer, the network error, and last the file's own error.
            QFile::remove(target);
            failInstall(QStringLiteral("Download failed: ") +
                            (failure   ? failure->reason
                             : written ? networkErrorName(reply->error())
                                       : file->errorString()),
                        true);
            return;
        }
        isApplying_ = true;
        emit stateChanged();
        proveAndUnpack(target);
    });
}

void UpdateManager::proveAndUnpack(const QString& package) {
    // Copied before the work moves to another thread, as a check finishing meanwhile can replace
    // expectedSHA256_.
    const std::optional<QString> expected = expectedSHA256_;
    const QString extracted = cacheDirectory() + QStringLiteral("/extracted");
    // The manager may be destroyed while the pool thread works. The worker only carries this
    // pointer along, and it is tested and used back on the application's thread.
    QPointer<UpdateManager> self(this);
    QThreadPool::globalInstance()->start([self, expected, package, extracted] {
        struct Outcome {
            bool digestOk = false;
            std::optional<QString> bundle;
            updatepackage::Failure failure;
        } outcome;
        // A missing digest refuses the package instead of skipping the comparison. A file that
        // cannot be read also leaves digestOk false.
        if (!expected || expected->isEmpty()) {
            log(QStringLiteral("[Update] No SHA-256 provided by the server — refusing to install (fail-closed)."));
        } else if (const auto digest = updatepackage::sha256OfFile(package)) {
            // Hex digits may come in either case, so both sides are lowered before they are
            // compared.
            if (digest->toLower() == expected->toLower()) {
                log(QStringLiteral("[Update] SHA-256 verified "));
                outcome.digestOk = true;
            } else {
                log(QStringLiteral("[Update] SHA-256 MISMATCH: expected=") + *expected + QStringLiteral(" got=") + *digest);
            }
        }
        // Nothing is unpacked before the digest matches. The manifest signature, checked with the
        // package key, is a second and separate condition: only if both hold does bundle get a
        // value.
        if (outcome.digestOk) {
            updatepackage::Unpacked u = updatepackage::unpack(package, extracted);
            if (u.bundle) {
                if (auto refused = updatepackage::verifyManifest(*u.bundle, PortalSignature::packageKeyPEM()))
                    outcome.failure = *refused;
                else outcome.bundle = u.bundle;
            } else {
                outcome.failure = u.failure;
            }
        }
        // Posted to the application object and not to the manager, which may be gone by now; the
        // lambda has its own copy of the outcome.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, outcome, package] {
            if (!self) return;
            if (!outcome.digestOk) {
                // A file with the wrong digest is of no use to a later attempt, which has to fetch
                // the package again.
                QFile::remove(package);
                self->failInstall(QStringLiteral("Integrity check failed. Download again."), false);
                return;
            }
            if (!outcome.bundle) {
                // The detail goes to the log only; the user gets the description.
                if (!outcome.failure.detail.isEmpty())
                    log(QStringLiteral("[Update] Package refused: ") + outcome.failure.detail);
                self->failInstall(QStringLiteral("Download failed: ") + outcome.failure.description, true);
                return;
            }
            self->handOver(*outcome.bundle, package);
        }, Qt::QueuedConnection);
    });
}

void UpdateManager::handOver(const QString& bundle, const QString& package) {
    log(QStringLiteral("[Update] Extracted new app: ") + bundle);
    log(QStringLiteral("[Update] Launching updater and terminating app..."));
    updater::Inputs in;
    in.pid = env_.pid;
    in.current = env_.installRoot.value_or(QString());
    in.newApp = bundle;
    // Must be the folder proveAndUnpack extracted to, since the bundle lies inside it.
    in.extracted = cacheDirectory() + QStringLiteral("/extracted");
    in.package = package;
    in.cacheDirectory = cacheDirectory();
    QStringList args{QLatin1String(updater::modeArgument)};
    args << updater::arguments(in);
    qint64 pid = 0;
    QProcess process;
    process.setProgram(env_.updaterProgram);
    process.setArguments(args);
    // The updater outlives this process, so its output goes to the null device and does not hold
    // on to the application's terminal or pipes.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // The updater has to be running before this process gives up. If it cannot start, failInstall
    // clears the state and the application stays in use.
    if (env_.updaterProgram.isEmpty() || !process.startDetached(&pid)) {
        failInstall(QStringLiteral("Download failed: the updater could not be started"), true);
        return;
    }
    log(QStringLiteral("[Update] Updater launched (PID: %1)").arg(pid));
    emit installFinished(true);
    // The delay returns control to the event loop, so that listeners of installFinished can still
    // react before the process ends.
    QTimer::singleShot(env_.exitDelayMs, this, [this] {
        // Has to happen before exitApplication: the system environment ends the process with
        // _exit, after which no cleanup of any kind runs.
        CrashReportManager::shared().deleteSessionSentinel();
        log(QStringLiteral("[Update] Exiting app for update..."));
        emit exitRequested();
        if (env_.exitApplication) env_.exitApplication();
    });
}

#include "moc_updatemanager.cpp"
