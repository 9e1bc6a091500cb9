#include "state/logfilemanager.hpp"

#include "settings/log.hpp"
#include "settings/store/files.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString& versionText() {
    static QString v = QStringLiteral("?");
    return v;
}
QString& buildText() {
    static QString b = QStringLiteral("?");
    return b;
}
QString utcStamp() {
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}
}  // namespace

LogFileManager& LogFileManager::shared() {
    static LogFileManager* instance = new LogFileManager();  // lives for the whole launch
    return *instance;
}

QString LogFileManager::logDirectory() { return appfiles::applicationFolder() + QStringLiteral("/logs"); }

void LogFileManager::followLogLevel() {
    SettingsManager::Neighbours& n = SettingsManager::neighbours();
    n.startLogCapture = [] { LogFileManager::shared().startLogging(); };
    n.stopLogCapture = [] { LogFileManager::shared().stopLogging(); };
}

void LogFileManager::setVersion(const QString& version, const QString& build) {
    versionText() = version.isEmpty() ? QStringLiteral("?") : version;
    buildText() = build.isEmpty() ? QStringLiteral("?") : build;
}

void LogFileManager::startLogging() {
    if (isLogging_) return;
    isLogging_ = true;
    const QString folder = logDirectory();
    // The folder and its parents are made private; another user's folder is not used.
    if (!appfiles::ensurePrivateFolder(folder)) return;
    const QString path = folder + QStringLiteral("/talvane-") +
                         QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".log");
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return;
    struct stat st{};
    // Only a regular file of ours takes the log; an earlier file open to others is closed down.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    ::fchmod(fd, 0600);
    std::fflush(stdout);
    std::fflush(stderr);
    if (savedOut_ < 0) savedOut_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (savedErr_ < 0) savedErr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    currentFile_ = path;
    tvplog::setFileLimit(kMaxFileBytes, path);
    tvplog::line(QStringLiteral("[Log] Detailed logging started at ") + utcStamp());
    tvplog::line(QStringLiteral("[Log] App version: ") + versionText() + QStringLiteral(" build ") + buildText());
    cleanupOldLogs();
}

void LogFileManager::stopLogging() {
    if (!isLogging_) return;
    tvplog::line(QStringLiteral("[Log] Detailed logging stopped at ") + utcStamp());
    isLogging_ = false;
    tvplog::setFileLimit(0);
    std::fflush(stdout);
    std::fflush(stderr);
    // Standard output and error go back where they went before capture; they are never left
    // closed (a later open would take descriptor 1 or 2 and receive the log lines).
    const int nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int out = savedOut_ >= 0 ? savedOut_ : nullFd;
    const int err = savedErr_ >= 0 ? savedErr_ : nullFd;
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    if (nullFd >= 0) ::close(nullFd);
    currentFile_.clear();
}

void LogFileManager::startLoggingIfEnabled() {
    const auto read = appfiles::readFile(appfiles::applicationFolder() + QStringLiteral("/settings.json"),
                                         kMaxSettingsFileSize);
    if (!read.ok()) return;
    const QJsonDocument doc = QJsonDocument::fromJson(read.bytes);
    if (!doc.isObject()) return;
    const QJsonValue ui = doc.object().value(QStringLiteral("uiSettings"));
    if (!ui.isObject()) return;
    const QJsonObject o = ui.toObject();
    QString level = QStringLiteral("minimal");
    if (o.value(QStringLiteral("logLevel")).isString())
        level = o.value(QStringLiteral("logLevel")).toString();
    else if (o.value(QStringLiteral("detailedLogging")) == QJsonValue(true))
        level = QStringLiteral("detailed");
    if (level != QStringLiteral("minimal")) startLogging();
}

void LogFileManager::cleanupOldLogs() {
    QDir dir(logDirectory());
    if (!dir.exists()) return;
    // A day's file is written from its first line to the end of that run: its last change is
    // when it was last in use (a creation time is not kept by every Linux file system).
    const QDateTime cutoff = QDateTime::currentDateTime().addDays(-kKeepDays);
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks)) {
        if (info.suffix() != QStringLiteral("log")) continue;
        if (info.absoluteFilePath() == currentFile_) continue;
        const QDateTime written = info.lastModified();
        if (!written.isValid() || written >= cutoff) continue;
        if (QFile::remove(info.absoluteFilePath()))
            tvplog::line(QStringLiteral("[Log] Cleaned up old log: ") + info.fileName());
    }
}
