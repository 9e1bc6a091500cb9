/*
 * Connects the General page to the settings store, the call manager, the update source and the
 * feedback service. Most switches follow one path: refuse if there are no settings or a policy
 * locks the key, copy the UI settings, change one field and write the copy back. The voice engine
 * differs, as a choice waits in pendingSipEngine_ until restartNow() stores it and relaunches. The
 * recordings folder is kept as an override in QSettings, apart from the settings store. Exporting
 * the history takes two steps, prepareExport() and then exportTo(), and the update section only
 * translates the source's state into words and kinds.
 */
#include "settings-window/generalpagemodel.hpp"

#include "calls/sipmanager.hpp"
#include "maintenance/feedbackmanager.hpp"
#include "settings-window/relativedate.hpp"
#include "settings/log.hpp"
#include "settings/store/defaultcallapp.hpp"
#include "settings/store/settingsmanager.hpp"
#include "state/logfilemanager.hpp"

#include <QCoreApplication>
#include <QDate>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include <cmath>

namespace {

// Opens the per-user store that holds the recordings folder override. Reading and writing must
// both come through here, since another organisation or application name would be a different
// store.
QSettings userDefaults() { return QSettings(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone")); }

// The position is the picker index, so this order must match logLevelNames(); index 2, trace, is
// also the one that shows the warning.
constexpr LogLevel kLevels[] = {LogLevel::minimal, LogLevel::detailed, LogLevel::trace};

}  // namespace

GeneralPageModel::GeneralPageModel(QObject* parent) : PageModel(parent), feedback_(&FeedbackManager::shared()) {}

std::function<bool()>& GeneralPageModel::relaunchHook() {
    // One hook shared by all instances, empty until somebody sets it. restartNow() treats an empty
    // hook like one that returns false: the relaunch failed.
    static std::function<bool()> hook;
    return hook;
}

std::function<void(const QUrl&)>& GeneralPageModel::folderOpener() {
    // Returned by reference so that the default, which opens the folder on the desktop, can be
    // replaced. The log and recordings buttons both open through it.
    static std::function<void(const QUrl&)> opener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return opener;
}

void GeneralPageModel::servicesReady() {
    if (SettingsManager* s = settings()) {
        // The stored values are noted before listening, so uiSettingsChanged() acts on later
        // changes only and does not register the login item just because the page was set up.
        seenLaunchAtLogin_ = s->uiSettings().launchAtLogin;
        seenDefaultCallApp_ = s->uiSettings().setAsDefaultCallApp;
        // Qt::UniqueConnection keeps a repeated call of this method from connecting twice, which
        // would run the slot twice per change.
        connect(s, &SettingsManager::uiSettingsChanged, this, &GeneralPageModel::uiSettingsChanged, Qt::UniqueConnection);
        connect(s, &SettingsManager::callHistoryChanged, this, &GeneralPageModel::historyChanged, Qt::UniqueConnection);
    }
    if (SIPManager* sip = this->sip()) {
        // Calls lock the engine switch and alter its help text, so a call starting or ending has
        // to refresh both.
        connect(sip, &SIPManager::activeCallsChanged, this, &GeneralPageModel::engineSwitchChanged, Qt::UniqueConnection);
        connect(sip, &SIPManager::incomingCallChanged, this, &GeneralPageModel::engineSwitchChanged, Qt::UniqueConnection);
    }
    // Showing the recordings row: the field starts with the folder in use.
    if (recordingsPathInput_.isEmpty()) recordingsPathInput_ = recordingsDirectory().toLocalFile();
    emit settingsChanged();
    emit engineSwitchChanged();
    emit recordingsChanged();
    emit historyChanged();
}

// ---------------------------------------------------------------- About

QString GeneralPageModel::appVersion() const {
    const QString v = QCoreApplication::applicationVersion();
    return v.isEmpty() ? QStringLiteral("?") : v;
}

// ---------------------------------------------------------------- Startup, call links

bool GeneralPageModel::launchAtLogin() const { return settings() && settings()->uiSettings().launchAtLogin; }
bool GeneralPageModel::setAsDefaultCallApp() const { return settings() && settings()->uiSettings().setAsDefaultCallApp; }

void GeneralPageModel::setLaunchAtLogin(bool on) {
    // A locked key leaves the stored value alone. Saving and registering are not done here but in
    // uiSettingsChanged(), so a change from any source gets the same treatment.
    if (!settings() || isLocked(QStringLiteral("app.launch_at_login"))) return;
    UISettings ui = settings()->uiSettings();
    if (ui.launchAtLogin == on) return;
    ui.launchAtLogin = on;
    settings()->setUiSettings(ui);
}

void GeneralPageModel::setSetAsDefaultCallApp(bool on) {
    if (!settings() || isLocked(QStringLiteral("app.default_call_app"))) return;
    UISettings ui = settings()->uiSettings();
    if (ui.setAsDefaultCallApp == on) return;
    ui.setAsDefaultCallApp = on;
    settings()->setUiSettings(ui);
}

// Whoever changed the stored value (this page, a policy, provisioning), the page saves it and
// registers what it says.
void GeneralPageModel::uiSettingsChanged() {
    SettingsManager* s = settings();
    if (!s) return;
    const UISettings ui = s->uiSettings();
    if (seenLaunchAtLogin_ != ui.launchAtLogin) {
        // Noted before saving and registering: should either of them bring another change signal,
        // the comparison finds no difference and the work is not repeated.
        seenLaunchAtLogin_ = ui.launchAtLogin;
        s->saveSettings();
        SettingsManager::setLoginItem(ui.launchAtLogin);
    }
    if (seenDefaultCallApp_ != ui.setAsDefaultCallApp) {
        seenDefaultCallApp_ = ui.setAsDefaultCallApp;
        s->saveSettings();
        // Only switching on makes a claim for the call links; switching off just saves the value.
        if (ui.setAsDefaultCallApp) DefaultCallAppManager::reclaimNow();
    }
    emit settingsChanged();
    emit engineSwitchChanged();
}

// ---------------------------------------------------------------- voice engine

bool GeneralPageModel::hasCallInProgress() const {
    const SIPManager* s = sip();
    // A call that is still ringing counts as well as an active one. Without a call manager there
    // is no call.
    return s && (!s->activeCalls().isEmpty() || s->incomingCall().has_value());
}

bool GeneralPageModel::previousEngineAvailable() const { return SIPManager::isEngineBuiltIn(SIPEngine::pjsip); }

bool GeneralPageModel::engineToggleOn() const {
    // An engine this build does not have never runs, whatever is stored (by an earlier version
    // or the administrator's policy): the switch shows the engine that does.
    if (!previousEngineAvailable()) return sipEngineRunning() == SIPEngine::pjsip;
    // A choice awaiting confirmation wins over the stored engine, so the switch stays where the
    // user put it while the restart question is open. With neither a choice nor settings, kelvor
    // is assumed.
    const SIPEngine shown = pendingSipEngine_ ? *pendingSipEngine_
                            : settings()      ? settings()->uiSettings().sipEngine
                                              : SIPEngine::kelvor;
    return shown == SIPEngine::pjsip;
}

bool GeneralPageModel::engineToggleEnabled() const {
    if (hasCallInProgress() || isLocked(QStringLiteral("app.sip_engine"))) return false;
    return previousEngineAvailable();
}

QString GeneralPageModel::engineHelp() const {
    QString text = QStringLiteral("Only if calls do not work well with the new engine. Switching restarts the app.");
    if (hasCallInProgress()) text += QStringLiteral(" Finish your calls to switch.");
    if (!previousEngineAvailable())
        text += QStringLiteral(" The previous voice engine is not included in this version of Talvane Phone.");
    return text;
}

void GeneralPageModel::switchEngine(bool usePrevious) {
    if (!engineToggleEnabled()) return;
    if (usePrevious && !previousEngineAvailable()) return;
    // Nothing is stored yet: the choice only waits for restartNow() or cancelRestart(). Switching
    // on sets pjsip as pending and raises the question, while the running engine stays as it is.
    pendingSipEngine_ = usePrevious ? SIPEngine::pjsip : SIPEngine::kelvor;
    showSipEngineRestart_ = true;
    emit engineSwitchChanged();
}

void GeneralPageModel::restartNow() {
    showSipEngineRestart_ = false;
    // With no choice waiting there is nothing to store; only the question is closed.
    if (!pendingSipEngine_) {
        emit engineSwitchChanged();
        return;
    }
    const SIPEngine engine = *pendingSipEngine_;
    // Cleared before the checks below, so that on every way out the switch goes back to showing
    // the stored engine.
    pendingSipEngine_.reset();
    // Asked again because a call may have begun while the question was open. The choice is then
    // dropped, not postponed: the user has to switch again.
    if (hasCallInProgress() || !settings()) {
        emit engineSwitchChanged();
        return;
    }
    UISettings ui = settings()->uiSettings();
    ui.sipEngine = engine;
    settings()->setUiSettings(ui);
    // Must come before the relaunch, since the engine changes only at the next start and that
    // start goes by what was saved.
    settings()->saveSettings();
    tvplog::line(QStringLiteral("[Engine] Switching to ") + rawValue(engine) +
                 QStringLiteral(" at the next start — restarting"));
    emit engineSwitchChanged();
    const auto& relaunch = relaunchHook();
    // The choice stays stored when the relaunch fails, so starting the app by hand still brings
    // the new engine.
    if (!relaunch || !relaunch()) {
        showRelaunchFailed_ = true;
        emit engineSwitchChanged();
    }
}

void GeneralPageModel::cancelRestart() {
    pendingSipEngine_.reset();
    showSipEngineRestart_ = false;
    emit engineSwitchChanged();
}

void GeneralPageModel::dismissRelaunchFailed() {
    showRelaunchFailed_ = false;
    emit engineSwitchChanged();
}

// ---------------------------------------------------------------- updates

void GeneralPageModel::setUpdates(UpdateSource* source) {
    if (source == updates_) return;
    // Unhooks the former source so that its changes no longer refresh a page that shows another
    // one. A null source is allowed, and the getters below have an answer for it.
    disconnect(updatesConnection_);
    updates_ = source;
    if (updates_) updatesConnection_ = connect(updates_, &UpdateSource::changed, this, &GeneralPageModel::updatesChanged);
    emit updatesChanged();
}

int GeneralPageModel::channelIndex() const {
    return updates_ && updates_->channel() == UpdateChannel::testing ? 1 : 0;
}
// Reads as on when there is no source.
bool GeneralPageModel::autoUpdate() const { return !updates_ || updates_->autoUpdate(); }
bool GeneralPageModel::showTestingNote() const { return channelIndex() == 1; }

// The order of the tests decides which state wins: an available update is still shown while a new
// check runs. Other methods rely on what each kind promises: "available" means that there is a
// source and a latest version, "failed" that there is an error text. statusText() reads both
// values without testing them again.
QString GeneralPageModel::statusKind() const {
    if (!updates_) return QStringLiteral("upToDate");
    // Nothing is checked here: no status may read as the answer of a check.
    if (!updates_->checksForUpdates()) return QStringLiteral("notInstalled");
    if (updates_->updateAvailable() && updates_->latestVersion()) return QStringLiteral("available");
    if (updates_->isChecking()) return QStringLiteral("checking");
    // A check that failed says so: it found nothing out, least of all that the app is up to date.
    return updates_->checkError() ? QStringLiteral("failed") : QStringLiteral("upToDate");
}

bool GeneralPageModel::statusIsDowngrade() const {
    // The first half also guards the second: "available" is never returned without a source, so
    // updates_ can be used after it.
    return statusKind() == QLatin1String("available") && updates_->updateAction() == QLatin1String("downgrade");
}

QString GeneralPageModel::statusText() const {
    const QString kind = statusKind();
    if (kind == QLatin1String("available"))
        return (statusIsDowngrade() ? QStringLiteral("Downgrade required: ") : QStringLiteral("New version available: ")) +
               *updates_->latestVersion();
    if (kind == QLatin1String("checking")) return QStringLiteral("Checking for updates...");
    if (kind == QLatin1String("failed")) return QStringLiteral("Could not check for updates. ") + *updates_->checkError();
    if (kind == QLatin1String("notInstalled"))
        return QStringLiteral("Updates are checked only in an installed build of Talvane Phone.");
    return QStringLiteral("App is up to date");
}

QString GeneralPageModel::releaseNotesText() const {
    if (statusKind() != QLatin1String("available")) return {};
    return updates_->releaseNotes().value_or(QString());
}

QString GeneralPageModel::includesText() const {
    if (statusKind() != QLatin1String("available")) return {};
    const qsizetype n = updates_->releaseNotesByVersion().size();
    // With a single version the release notes already say everything, so the line appears from two
    // versions on.
    if (n < 2) return {};
    return QStringLiteral("Includes the changes of %1 versions — all listed in the update window.").arg(n);
}

QString GeneralPageModel::lastCheckedLine() const {
    if (!updates_) return {};
    const auto at = updates_->lastCheckedAt();
    if (!at) return {};
    // now_ replaces the clock when it is set; otherwise the present UTC time is compared with the
    // last check.
    return QStringLiteral("Last checked: ") + relativeDateText(*at, now_ ? now_() : QDateTime::currentDateTimeUtc());
}

// Chooses what the button stands for, the furthest stage first: applying, then downloading, then
// an update on offer, else a check. update() acts only on the "update" kind, so pressing again
// during a download does not start a second one.
QString GeneralPageModel::actionKind() const {
    if (updates_ && updates_->isApplying()) return QStringLiteral("applying");
    if (updates_ && updates_->isDownloading()) return QStringLiteral("downloading");
    if (updates_ && updates_->updateAvailable()) return QStringLiteral("update");
    return QStringLiteral("check");
}

bool GeneralPageModel::checkEnabled() const {
    return updates_ && updates_->checksForUpdates() && !updates_->isChecking();
}
double GeneralPageModel::downloadProgress() const { return updates_ ? updates_->downloadProgress() : 0; }

QString GeneralPageModel::downloadPercentText() const {
    // Cuts the fraction off instead of rounding: 0.996 gives 99.6 and shows "99%", so "100%"
    // appears only once the progress reaches 1.
    return QString::number(static_cast<qint64>(std::trunc(downloadProgress() * 100))) + u'%';
}

QString GeneralPageModel::downloadErrorText() const {
    return updates_ ? updates_->downloadError().value_or(QString()) : QString();
}

void GeneralPageModel::pickChannel(int index) {
    if (!updates_ || isLocked(QStringLiteral("updates.channel"))) return;
    // Every index other than 1 means the stable channel.
    const UpdateChannel picked = index == 1 ? UpdateChannel::testing : UpdateChannel::stable;
    if (picked != updates_->channel()) updates_->setChannel(picked, false);
    emit updatesChanged();  // a refused change snaps back
}

void GeneralPageModel::switchAutoUpdate(bool on) {
    if (!updates_ || isLocked(QStringLiteral("updates.auto_update"))) return;
    updates_->setAutoUpdate(on, false);
    emit updatesChanged();
}

void GeneralPageModel::checkForUpdates() {
    if (checkEnabled()) updates_->checkForUpdates(true);
}

void GeneralPageModel::update() {
    if (updates_ && actionKind() == QLatin1String("update")) updates_->downloadAndApply();
}

// ---------------------------------------------------------------- logs

QStringList GeneralPageModel::logLevelNames() const {
    return {QStringLiteral("Minimal"), QStringLiteral("Detailed"), QStringLiteral("Detailed + call traffic capture")};
}

int GeneralPageModel::logLevelIndex() const {
    if (!settings()) return 0;
    const LogLevel level = settings()->uiSettings().logLevel;
    for (int i = 0; i < 3; ++i)
        if (kLevels[i] == level) return i;
    // A level that is not in the table shows as the first entry, the same as having no settings.
    return 0;
}

void GeneralPageModel::setLogLevelIndex(int index) {
    // The range test protects the lookups in kLevels, which has three entries.
    if (!settings() || index < 0 || index > 2 || isLocked(QStringLiteral("app.log_level"))) return;
    UISettings ui = settings()->uiSettings();
    if (ui.logLevel == kLevels[index]) return;
    ui.logLevel = kLevels[index];
    settings()->setUiSettings(ui);
    settings()->saveSettings();
    // Storing the level does not depend on this call; it hands the new level to the logging at
    // once, after the value is saved.
    SettingsManager::applyLogLevel(ui.logLevel);
}

bool GeneralPageModel::showTraceWarning() const { return logLevelIndex() == 2; }
QString GeneralPageModel::logFolder() const { return LogFileManager::logDirectory(); }

void GeneralPageModel::openLogFolderLink() {
    // The link never creates the folder: with no folder there, the click does nothing.
    // openLogFolder() creates it first.
    if (QFileInfo(logFolder()).isDir()) folderOpener()(QUrl::fromLocalFile(logFolder()));
}

void GeneralPageModel::openLogFolder() {
    QDir().mkpath(logFolder());
    folderOpener()(QUrl::fromLocalFile(logFolder()));
}

// ---------------------------------------------------------------- recordings

QString GeneralPageModel::defaultRecordingsPath() {
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Used when the platform names no documents folder, so the result never starts at the file
    // system root.
    if (documents.isEmpty()) documents = QDir::homePath() + QStringLiteral("/Documents");
    return documents + QStringLiteral("/TalvanePhone/Recordings");
}

QString GeneralPageModel::recordingsDirOverride() const { return userDefaults().value(QLatin1String(kRecordingsKey)).toString(); }
QUrl GeneralPageModel::recordingsDirectory() const { return SIPManager::recordingsDirectory(); }

QUrl GeneralPageModel::recordingsPanelFolder() const {
    // Climbs from the recordings folder to the nearest one that exists. If only Documents is
    // there, Documents/TalvanePhone/Recordings goes up two steps and the panel opens in Documents.
    QString folder = QDir::cleanPath(recordingsDirectory().toLocalFile());
    while (!folder.isEmpty() && !QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).absolutePath();
        // The root is its own parent; without this stop the loop would not end if the root could
        // not be read as a folder.
        if (parent == folder) break;
        folder = parent;
    }
    return QUrl::fromLocalFile(QFileInfo(folder).isDir() ? folder : QDir::homePath());
}

void GeneralPageModel::setRecordingsPathInput(const QString& text) {
    if (text == recordingsPathInput_) return;
    recordingsPathInput_ = text;
    emit recordingsChanged();
}

void GeneralPageModel::storeOverride(const QString& path) {
    QSettings defaults = userDefaults();
    // An empty path removes the key instead of storing an empty text, so a missing key is the one
    // sign of "no override".
    if (path.isEmpty()) defaults.remove(QLatin1String(kRecordingsKey));
    else defaults.setValue(QLatin1String(kRecordingsKey), path);
    // Writes the change out now rather than at some later moment.
    defaults.sync();
}

void GeneralPageModel::commitRecordingsPath() {
    const QString trimmed = recordingsPathInput_.trimmed();
    const QString fallback = defaultRecordingsPath();
    // Typing the default path counts as having no override, so the default is not pinned as a
    // fixed text. Otherwise the trimmed text is stored: " /data/calls " becomes "/data/calls", and
    // the field shows it that way too.
    if (trimmed.isEmpty() || trimmed == fallback) {
        storeOverride(QString());
        recordingsPathInput_ = fallback;
    } else {
        storeOverride(trimmed);
        recordingsPathInput_ = trimmed;
    }
    emit recordingsChanged();
}

void GeneralPageModel::recordingsFolderChosen(const QUrl& folder) {
    const QString path = localPathOf(folder);
    // A choice that is no local path changes neither the field nor the stored override.
    if (path.isEmpty()) return;
    recordingsPathInput_ = path;
    commitRecordingsPath();
}

void GeneralPageModel::openRecordingsFolder() {
    const QUrl folder = recordingsDirectory();
    // A new installation may have no recordings folder yet, and opening needs one that exists.
    QDir().mkpath(folder.toLocalFile());
    folderOpener()(folder);
}

void GeneralPageModel::resetRecordingsFolder() {
    storeOverride(QString());
    recordingsPathInput_ = defaultRecordingsPath();
    emit recordingsChanged();
}

// ---------------------------------------------------------------- automation

bool GeneralPageModel::allowCommandApi() const { return settings() && settings()->uiSettings().allowCommandApi; }

void GeneralPageModel::setAllowCommandApi(bool on) {
    if (!settings() || isLocked(QStringLiteral("app.allow_command_api"))) return;
    UISettings ui = settings()->uiSettings();
    if (ui.allowCommandApi == on) return;
    ui.allowCommandApi = on;
    settings()->setUiSettings(ui);
    settings()->saveSettings();
}

// ---------------------------------------------------------------- export

QString GeneralPageModel::historyCountText() const {
    return QString::number(settings() ? settings()->callHistory().size() : 0) + QStringLiteral(" entries");
}

QString GeneralPageModel::proposedExportName() const {
    return QStringLiteral("TalvanePhone-CallHistory-") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) +
           QStringLiteral(".csv");
}

// In the Documents folder, or the home folder when there is none yet: a panel opened in a
// folder that does not exist shows nothing to choose from.
QUrl GeneralPageModel::proposedExportUrl() const {
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty() || !QFileInfo(documents).isDir()) documents = QDir::homePath();
    return QUrl::fromLocalFile(documents + u'/' + proposedExportName());
}

// Turns what a file panel returns into a local path, or an empty text when it is none. An address
// with a scheme or host other than a local file is refused, and so is a relative path. Without a
// scheme, "/tmp/a#1.csv" is read as path "/tmp/a" and fragment "1.csv", and is joined again to
// "/tmp/a#1.csv".
QString GeneralPageModel::localPathOf(const QUrl& url) {
    if (url.isLocalFile()) return url.toLocalFile();
    if (!url.scheme().isEmpty() || !url.host().isEmpty()) return {};
    // A name typed with "?" or "#" in it was read as a query or a fragment: it is put back.
    QString path = url.path();
    if (url.hasQuery()) path += u'?' + url.query(QUrl::FullyDecoded);
    if (url.hasFragment()) path += u'#' + url.fragment(QUrl::FullyDecoded);
    return path.startsWith(u'/') ? path : QString();
}

// Recovers a full path typed into a panel that put its own folder in front. With folder "/data",
// the path "/data//tmp/x.csv" leaves "/tmp/x.csv", which is returned; "/data/~/x.csv" becomes
// x.csv in the home folder. Any other path, "/data/x.csv" for instance, comes back unchanged.
QString GeneralPageModel::typedPathIn(const QString& path, const QString& folder) {
    QString base = folder;
    while (base.endsWith(u'/')) base.chop(1);
    // The slash is part of the comparison, so "/database/x.csv" is not taken to lie in "/data".
    if (folder.isEmpty() || !path.startsWith(base + u'/')) return path;
    const QString typed = path.mid(base.size() + 1);
    if (typed.startsWith(u'/')) return typed;
    if (typed == u'~' || typed.startsWith(QLatin1String("~/"))) return QDir::homePath() + typed.mid(1);
    return path;
}

void GeneralPageModel::prepareExport() {
    if (!settings()) return;
    // Text and row count are taken at the same moment, so calls that arrive while the panel is
    // open change neither the file nor the number reported.
    pendingExport_ = settings()->exportCallHistoryCSV();
    pendingRows_ = settings()->callHistory().size();
}

bool GeneralPageModel::exportTo(const QUrl& file, const QUrl& folder) {
    // An empty address means that no file was chosen: the snapshot is dropped and no message is
    // shown.
    if (file.isEmpty() || !settings()) {
        pendingExport_.reset();
        return false;
    }
    // Without a snapshot from prepareExport() the history as it stands now is exported.
    const QString text = pendingExport_ ? *pendingExport_ : settings()->exportCallHistoryCSV();
    const qsizetype rows = pendingExport_ ? pendingRows_ : settings()->callHistory().size();
    // Each snapshot serves one attempt, whether it succeeds or not; the next export must not write
    // old data.
    pendingExport_.reset();
    const QString path = typedPathIn(localPathOf(file), localPathOf(folder));
    // The page names the file it could not write, so the user sees which place refused.
    const auto failed = [this, &path, &file](const QString& why) {
        tvplog::line(QStringLiteral("[Export] Failed: ") + why);
        exportMessage_ = QStringLiteral("The call history was not exported to ") +
                         (path.isEmpty() ? file.toDisplayString() : path) + QStringLiteral(": ") + why;
        exportFailed_ = true;
        emit exportChanged();
        return false;
    };
    if (path.isEmpty()) return failed(QStringLiteral("it names no file on this computer"));
    QFile out(path);
    // Encoded before writing because the check below compares bytes, and one character can take
    // several bytes in UTF-8.
    const QByteArray bytes = text.toUtf8();
    // Truncate empties an existing file, so a shorter export leaves no remains of a longer one.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return failed(out.errorString());
    // QFile buffers what it is given, so a full disk may show only at the flush. Success is
    // reported after both steps have passed.
    if (out.write(bytes) != bytes.size() || !out.flush()) return failed(out.errorString());
    out.close();
    tvplog::line(QStringLiteral("[Export] Call history written to ") + path);
    exportMessage_ = QStringLiteral("Exported ") + QString::number(rows) +
                     (rows == 1 ? QStringLiteral(" call to ") : QStringLiteral(" calls to ")) + path;
    exportFailed_ = false;
    emit exportChanged();
    return true;
}

// ---------------------------------------------------------------- feedback

void GeneralPageModel::reportBug() {
    // The page only asks the service for the dialog. The form itself is FeedbackDialogModel, whose
    // reset() reads the type from the service.
    if (feedback_) feedback_->openDialog(FeedbackType::bug);
}
void GeneralPageModel::suggestFeature() {
    if (feedback_) feedback_->openDialog(FeedbackType::suggestion);
}

#include "moc_generalpagemodel.cpp"
