#pragma once
// The "General" page: About, start at login, the call-link handler, the Updates box with the
// voice-engine switch, logging and the recordings folder, command URLs, the history export
// and the feedback buttons. Every control acts at once (no Save needed): it writes the
// settings store, the user defaults or the update service and hands the change on.
#include "settings-window/pagemodel.hpp"
#include "settings-window/updatesource.hpp"

#include <QDateTime>
#include <QPointer>
#include <QUrl>

#include <functional>

class FeedbackManager;

class GeneralPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    // About
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
    // Startup and the call-link handler
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY settingsChanged)
    Q_PROPERTY(bool setAsDefaultCallApp READ setAsDefaultCallApp WRITE setSetAsDefaultCallApp NOTIFY settingsChanged)
    // The voice-engine switch
    Q_PROPERTY(bool engineToggleOn READ engineToggleOn NOTIFY engineSwitchChanged)
    Q_PROPERTY(bool engineToggleEnabled READ engineToggleEnabled NOTIFY engineSwitchChanged)
    Q_PROPERTY(QString engineHelp READ engineHelp NOTIFY engineSwitchChanged)
    Q_PROPERTY(bool hasCallInProgress READ hasCallInProgress NOTIFY engineSwitchChanged)
    Q_PROPERTY(bool showSipEngineRestart READ showSipEngineRestart NOTIFY engineSwitchChanged)
    Q_PROPERTY(bool showRelaunchFailed READ showRelaunchFailed NOTIFY engineSwitchChanged)
    // The Updates box, over the update service
    Q_PROPERTY(QObject* updateManager READ updateObject WRITE setUpdateObject NOTIFY updatesChanged)
    Q_PROPERTY(int channelIndex READ channelIndex NOTIFY updatesChanged)
    Q_PROPERTY(bool autoUpdate READ autoUpdate NOTIFY updatesChanged)
    Q_PROPERTY(bool showTestingNote READ showTestingNote NOTIFY updatesChanged)
    // "available", "checking" or "upToDate"
    Q_PROPERTY(QString statusKind READ statusKind NOTIFY updatesChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY updatesChanged)
    Q_PROPERTY(bool statusIsDowngrade READ statusIsDowngrade NOTIFY updatesChanged)
    Q_PROPERTY(QString releaseNotesText READ releaseNotesText NOTIFY updatesChanged)
    Q_PROPERTY(QString includesText READ includesText NOTIFY updatesChanged)
    Q_PROPERTY(QString lastCheckedLine READ lastCheckedLine NOTIFY updatesChanged)
    // "applying", "downloading", "update" or "check"
    Q_PROPERTY(QString actionKind READ actionKind NOTIFY updatesChanged)
    Q_PROPERTY(bool checkEnabled READ checkEnabled NOTIFY updatesChanged)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY updatesChanged)
    Q_PROPERTY(QString downloadPercentText READ downloadPercentText NOTIFY updatesChanged)
    Q_PROPERTY(QString downloadErrorText READ downloadErrorText NOTIFY updatesChanged)
    // Logs & Recordings
    Q_PROPERTY(QStringList logLevelNames READ logLevelNames CONSTANT)
    Q_PROPERTY(int logLevelIndex READ logLevelIndex WRITE setLogLevelIndex NOTIFY settingsChanged)
    Q_PROPERTY(bool showTraceWarning READ showTraceWarning NOTIFY settingsChanged)
    Q_PROPERTY(QString logFolder READ logFolder CONSTANT)
    Q_PROPERTY(QString recordingsPathInput READ recordingsPathInput WRITE setRecordingsPathInput NOTIFY recordingsChanged)
    Q_PROPERTY(QString recordingsDirOverride READ recordingsDirOverride NOTIFY recordingsChanged)
    Q_PROPERTY(QUrl recordingsDirectory READ recordingsDirectory NOTIFY recordingsChanged)
    // Where the folder panel opens: the recordings folder, or its nearest folder that exists.
    Q_PROPERTY(QUrl recordingsPanelFolder READ recordingsPanelFolder NOTIFY recordingsChanged)
    // Automation
    Q_PROPERTY(bool allowCommandApi READ allowCommandApi WRITE setAllowCommandApi NOTIFY settingsChanged)
    // Export
    Q_PROPERTY(QString historyCountText READ historyCountText NOTIFY historyChanged)
    Q_PROPERTY(QString proposedExportName READ proposedExportName CONSTANT)
    // Where the save panel starts: the proposed name in the Documents folder.
    Q_PROPERTY(QUrl proposedExportUrl READ proposedExportUrl CONSTANT)
    // What the last export did, as the page says it: where the file went, or why it did not.
    Q_PROPERTY(QString exportMessage READ exportMessage NOTIFY exportChanged)
    Q_PROPERTY(bool exportFailed READ exportFailed NOTIFY exportChanged)

public:
    explicit GeneralPageModel(QObject* parent = nullptr);

    static constexpr const char* kRecordingsKey = "tvp_recordings_directory";

    // Relaunches the application (false when the helper could not be started); the shell
    // sets it at launch.
    static std::function<bool()>& relaunchHook();
    // Shows a folder in the file manager; tests record instead.
    static std::function<void(const QUrl&)>& folderOpener();

    QString appVersion() const;

    bool launchAtLogin() const;
    void setLaunchAtLogin(bool on);
    bool setAsDefaultCallApp() const;
    void setSetAsDefaultCallApp(bool on);

    bool engineToggleOn() const;
    bool engineToggleEnabled() const;
    QString engineHelp() const;
    bool hasCallInProgress() const;
    bool showSipEngineRestart() const { return showSipEngineRestart_; }
    bool showRelaunchFailed() const { return showRelaunchFailed_; }
    // The previous engine can be chosen only when this build has it.
    bool previousEngineAvailable() const;
    Q_INVOKABLE void switchEngine(bool usePrevious);
    Q_INVOKABLE void restartNow();
    Q_INVOKABLE void cancelRestart();
    Q_INVOKABLE void dismissRelaunchFailed();

    UpdateSource* updates() const { return updates_; }
    void setUpdates(UpdateSource* source);
    int channelIndex() const;
    bool autoUpdate() const;
    bool showTestingNote() const;
    QString statusKind() const;
    QString statusText() const;
    bool statusIsDowngrade() const;
    QString releaseNotesText() const;
    QString includesText() const;
    QString lastCheckedLine() const;
    QString actionKind() const;
    bool checkEnabled() const;
    double downloadProgress() const;
    QString downloadPercentText() const;
    QString downloadErrorText() const;
    Q_INVOKABLE void pickChannel(int index);
    Q_INVOKABLE void switchAutoUpdate(bool on);
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void update();
    // The clock of "Last checked"; tests set one.
    void setNow(std::function<QDateTime()> now) { now_ = std::move(now); }

    QStringList logLevelNames() const;
    int logLevelIndex() const;
    void setLogLevelIndex(int index);
    bool showTraceWarning() const;
    QString logFolder() const;
    // The path link opens the folder as it is; the button makes it first.
    Q_INVOKABLE void openLogFolderLink();
    Q_INVOKABLE void openLogFolder();

    QString recordingsPathInput() const { return recordingsPathInput_; }
    void setRecordingsPathInput(const QString& text);
    QString recordingsDirOverride() const;
    QUrl recordingsDirectory() const;
    QUrl recordingsPanelFolder() const;
    static QString defaultRecordingsPath();
    Q_INVOKABLE void commitRecordingsPath();
    // The folder panel's answer (an empty URL: cancelled).
    Q_INVOKABLE void recordingsFolderChosen(const QUrl& folder);
    Q_INVOKABLE void openRecordingsFolder();
    Q_INVOKABLE void resetRecordingsFolder();

    bool allowCommandApi() const;
    void setAllowCommandApi(bool on);

    QString historyCountText() const;
    QString proposedExportName() const;
    QUrl proposedExportUrl() const;
    // The history as CSV, built now; written once the save panel answers.
    Q_INVOKABLE void prepareExport();
    // `folder` is the panel's current folder: the non-native panel joins a typed name to it
    // whatever it is, so a full path or one from the home folder ("~/") typed there is read
    // back out of the join.
    Q_INVOKABLE bool exportTo(const QUrl& file, const QUrl& folder = QUrl());
    QString exportMessage() const { return exportMessage_; }
    bool exportFailed() const { return exportFailed_; }
    // The path a file panel's answer names: a file URL's local path, or the path of an
    // answer without a scheme (the non-native panels name a typed file name so); "" else.
    static QString localPathOf(const QUrl& url);
    // The path the user typed, out of the panel's `path` in `folder`: a typed full path as it
    // stands, "~" as the home folder, a name as the panel joined it.
    static QString typedPathIn(const QString& path, const QString& folder);

    void setFeedback(FeedbackManager* feedback) { feedback_ = feedback; }
    Q_INVOKABLE void reportBug();
    Q_INVOKABLE void suggestFeature();

signals:
    void settingsChanged();
    void engineSwitchChanged();
    void updatesChanged();
    void recordingsChanged();
    void historyChanged();
    void exportChanged();

protected:
    void servicesReady() override;

private:
    QObject* updateObject() const { return updates_; }
    void setUpdateObject(QObject* o) { setUpdates(qobject_cast<UpdateSource*>(o)); }
    void storeOverride(const QString& path);
    void uiSettingsChanged();

    std::optional<SIPEngine> pendingSipEngine_;
    bool showSipEngineRestart_ = false;
    bool showRelaunchFailed_ = false;
    QPointer<UpdateSource> updates_;
    QMetaObject::Connection updatesConnection_;
    std::function<QDateTime()> now_;
    QString recordingsPathInput_;
    std::optional<QString> pendingExport_;
    qsizetype pendingRows_ = 0;
    QString exportMessage_;
    bool exportFailed_ = false;
    FeedbackManager* feedback_ = nullptr;
    // What the page last saw of the two startup switches, to act on a change by any writer.
    std::optional<bool> seenLaunchAtLogin_;
    std::optional<bool> seenDefaultCallApp_;
};
