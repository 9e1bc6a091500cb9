#pragma once
// The application's update service: an hourly signed check with the maker's portal, the
// update dialog's rules, the critical path (refuse new calls, wait for the calls to end,
// install), and the download, proof and hand-over to the updater (the application's own
// binary in its updater mode), after which the application exits.
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QTimer;
class KelvorScheduler;
class SIPManager;

#include "settings/models/enums.hpp"  // UpdateChannel
QString updateChannelText(UpdateChannel channel);

struct ReleaseNoteEntry {
    QString version;
    QString notes;
    bool operator==(const ReleaseNoteEntry&) const = default;
};

class UpdateManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY stateChanged)
    Q_PROPERTY(QString latestVersion READ latestVersionText NOTIFY stateChanged)
    Q_PROPERTY(QString releaseNotes READ releaseNotesText NOTIFY stateChanged)
    Q_PROPERTY(QVariantList releaseNotesByVersion READ releaseNotesByVersionVariant NOTIFY stateChanged)
    Q_PROPERTY(bool isCritical READ isCritical NOTIFY stateChanged)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY stateChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY stateChanged)
    Q_PROPERTY(bool isChecking READ isChecking NOTIFY stateChanged)
    Q_PROPERTY(bool isApplying READ isApplying NOTIFY stateChanged)
    Q_PROPERTY(QString downloadError READ downloadErrorText NOTIFY stateChanged)
    Q_PROPERTY(QString fileSize READ fileSizeText NOTIFY stateChanged)
    Q_PROPERTY(bool showUpdateDialog READ showUpdateDialog WRITE setShowUpdateDialog NOTIFY stateChanged)
    Q_PROPERTY(QString channel READ channelText NOTIFY stateChanged)
    Q_PROPERTY(bool autoUpdate READ autoUpdate NOTIFY stateChanged)
    Q_PROPERTY(QString updateAction READ updateAction NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastCheckedAt READ lastCheckedAtValue NOTIFY stateChanged)
    Q_PROPERTY(QString checkError READ checkErrorText NOTIFY stateChanged)
    Q_PROPERTY(bool waitingForCallEnd READ waitingForCallEnd NOTIFY stateChanged)
    Q_PROPERTY(bool selfUpdateDisabled READ selfUpdateDisabled CONSTANT)

public:
    // What the service works with. `system()` is the application's; tests make their own.
    struct Environment {
        QUrl serverBaseURL;                     // https origin, no trailing slash
        QList<QSslCertificate> authorities;     // besides the system's, for the portal's certificate
        QString currentVersion = QStringLiteral("1.0.0");
        QString platform = QStringLiteral("linux");
        // The folder the application is installed in (it holds bin/ and the signed file
        // manifest); none for a build that runs from elsewhere: such a build never checks.
        std::optional<QString> installRoot;
        QString cacheDirectory;                 // downloads and unpacking
        std::function<SIPManager*()> calls;     // for rejectNewCalls and activeCalls
        std::function<QStringList()> lockedNames;  // setting names the administrator locked
        std::function<QDateTime()> now;
        // Where the bounds in all of the check and the download run; the system's when none.
        std::shared_ptr<KelvorScheduler> scheduler;
        std::function<QString()> today;         // yyyy-MM-dd, local
        QString updaterProgram;                 // started with "--updater" and its inputs
        qint64 pid = 0;                         // the process the updater waits for
        std::function<void()> exitApplication;  // ends the process (status 0)
        int exitDelayMs = 1000;

        static Environment system();
    };

    static UpdateManager& shared();
    explicit UpdateManager(Environment environment, QObject* parent = nullptr);
    ~UpdateManager() override;

    static constexpr int checkIntervalSeconds = 3600;
    // The whole check (connect, headers, body) and the download's probe end within this, at
    // whatever pace the server answers.
    static constexpr int checkTimeoutMs = 10000;
    static constexpr qint64 maxAnswerBytes = 1024 * 1024;
    static constexpr qint64 maxPackageBytes = qint64(1) << 31;

    // ---- published state
    bool updateAvailable() const { return updateAvailable_; }
    std::optional<QString> latestVersion() const { return latestVersion_; }
    QString latestVersionText() const { return latestVersion_.value_or(QString()); }
    std::optional<QString> releaseNotes() const { return releaseNotes_; }
    QString releaseNotesText() const { return releaseNotes_.value_or(QString()); }
    QList<ReleaseNoteEntry> releaseNotesByVersion() const { return releaseNotesByVersion_; }
    QVariantList releaseNotesByVersionVariant() const;
    bool isCritical() const { return isCritical_; }
    double downloadProgress() const { return downloadProgress_; }
    bool isDownloading() const { return isDownloading_; }
    bool isChecking() const { return isChecking_; }
    bool isApplying() const { return isApplying_; }
    std::optional<QString> downloadError() const { return downloadError_; }
    QString downloadErrorText() const { return downloadError_.value_or(QString()); }
    std::optional<QString> fileSize() const { return fileSize_; }
    QString fileSizeText() const { return fileSize_.value_or(QString()); }
    bool showUpdateDialog() const { return showUpdateDialog_; }
    UpdateChannel channel() const { return channel_; }
    QString channelText() const { return updateChannelText(channel_); }
    bool autoUpdate() const { return autoUpdate_; }
    QString updateAction() const { return updateAction_; }
    std::optional<QDateTime> lastCheckedAt() const { return lastCheckedAt_; }
    QDateTime lastCheckedAtValue() const { return lastCheckedAt_.value_or(QDateTime()); }
    bool waitingForCallEnd() const { return waitingForCallEnd_; }
    // Why the last check that ended brought no answer to go by (no answer, an unusable or a
    // refused one), in words for the user; none once a check got an answer it could read.
    std::optional<QString> checkError() const { return checkError_; }
    QString checkErrorText() const { return checkError_.value_or(QString()); }
    // From the last offer.
    std::optional<QString> downloadURL() const { return downloadURL_; }
    std::optional<QString> expectedSHA256() const { return expectedSHA256_; }

    // True for a build that is not in the application's own install root: it never checks.
    bool selfUpdateDisabled() const { return !env_.installRoot.has_value(); }
    static bool isAutoUpdateDisabled();
    QString cacheDirectory() const;

    // ---- operations (main thread)
    Q_INVOKABLE void setChannel(UpdateChannel channel, bool byPolicy = false);
    Q_INVOKABLE void setChannelText(const QString& channel) {
        if (channel == QStringLiteral("testing")) setChannel(UpdateChannel::testing);
        else if (channel == QStringLiteral("stable")) setChannel(UpdateChannel::stable);
    }
    Q_INVOKABLE void setAutoUpdate(bool value, bool byPolicy = false);
    void startPeriodicChecks();
    Q_INVOKABLE void checkForUpdates(bool forceShowDialog = false);
    Q_INVOKABLE void dismissDialog();
    // The main window's "Update now": the dialog is shown (false is dismissDialog's business).
    void setShowUpdateDialog(bool show);
    void waitForCallEndAndApply();
    Q_INVOKABLE void downloadAndApply();

    // ---- the rules behind a check
    static bool compareVersions(const QString& a, const QString& isLessThan);  // a < b
    static bool isOSVersionCompatible(const QString& required, const QString& running);
    static QList<ReleaseNoteEntry> parseCumulativeNotes(const QJsonValue& raw, const QString& targetVersion,
                                                        const std::optional<QString>& targetNotes);
    // What a check's answer, its HTTP status and at most maxAnswerBytes of its body, makes of
    // the published state (a critical offer's install starts once the event loop turns).
    void readAnswer(int status, const QByteArray& body, bool forceShowDialog);

signals:
    void stateChanged();
    void checkFinished();          // every check, whatever its end
    void installFinished(bool handedOver);  // false: downloadError tells why
    void exitRequested();          // the updater runs; the application ends next

private:
    SIPManager* sip() const { return env_.calls ? env_.calls() : nullptr; }
    QNetworkRequest request(const QUrl& url, int timeoutMs) const;
    void finishCheck();
    void handleAnswer(QNetworkReply* reply, bool forceShowDialog);
    void setCheckError(std::optional<QString> error);
    bool shouldShowDialogToday() const;
    QString formattedToday() const;
    void applyCritical();
    void failInstall(const QString& error, bool logIt);
    void download(const QUrl& url);
    void proveAndUnpack(const QString& package);
    void handOver(const QString& bundle, const QString& package);

    Environment env_;
    QNetworkAccessManager* network_ = nullptr;
    QTimer* checkTimer_ = nullptr;
    QMetaObject::Connection callObserver_;

    bool updateAvailable_ = false;
    std::optional<QString> latestVersion_;
    std::optional<QString> releaseNotes_;
    QList<ReleaseNoteEntry> releaseNotesByVersion_;
    bool isCritical_ = false;
    double downloadProgress_ = 0;
    bool isDownloading_ = false;
    bool isChecking_ = false;
    bool isApplying_ = false;
    std::optional<QString> downloadError_;
    std::optional<QString> fileSize_;
    bool showUpdateDialog_ = false;
    UpdateChannel channel_ = UpdateChannel::stable;
    bool autoUpdate_ = true;
    QString updateAction_ = QStringLiteral("upgrade");
    std::optional<QDateTime> lastCheckedAt_;
    std::optional<QString> checkError_;
    bool waitingForCallEnd_ = false;
    std::optional<QString> downloadURL_;
    std::optional<QString> expectedSHA256_;
    bool criticalInstall_ = false;  // the running install was started by the critical path
    int checksRunning_ = 0;
};
