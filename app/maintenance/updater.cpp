#include "maintenance/updater.hpp"

#include "maintenance/updatepackage.hpp"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace updater {
namespace {

constexpr int kWaitPolls = 60;  // half-second polls before the application is ended
constexpr int kLaunchTries = 5;

class Log {
public:
    explicit Log(const QString& path) {
        // Everything the updater and what it starts print lands in the log, overwritten each run.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
    }
    void operator()(const QString& text) const {
        std::fputs(text.toUtf8().constData(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
};

void pause(int ms) { QThread::msleep(static_cast<unsigned long>(ms)); }

// Alive and not a zombie waiting for its parent.
bool running(qint64 pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

// Whether a process runs whose command line names a file inside `folder` (pgrep -f).
bool anyRunningFrom(const QString& folder) {
    const QByteArray needle = QFile::encodeName(folder) + "/bin/";
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& p : pids) {
        bool ok = false;
        const qint64 pid = p.toLongLong(&ok);
        if (!ok || pid == ::getpid()) continue;
        QFile cmd(QStringLiteral("/proc/") + p + QStringLiteral("/cmdline"));
        if (!cmd.open(QIODevice::ReadOnly)) continue;
        QByteArray line = cmd.read(64 * 1024);
        line.replace('\0', ' ');
        if (line.contains(needle) && running(pid)) return true;
    }
    return false;
}

bool removeAll(const QString& path) {
    const QFileInfo info(path);
    if (info.isSymLink() || (info.exists() && !info.isDir())) return QFile::remove(path);
    return !info.exists() || QDir(path).removeRecursively();
}

// Copies a folder with its files (modes kept) and links (as links); anything else fails.
bool copyTree(const QString& from, const QString& to, const Log& log) {
    const QFileInfo top(from);
    if (top.isSymLink() || !top.isDir()) {
        log(QStringLiteral("Not a folder: ") + from);
        return false;
    }
    if (!QDir().mkpath(to)) return false;
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    const QDir root(from);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        const QString dest = to + u'/' + root.relativeFilePath(info.filePath());
        const QByteArray src = QFile::encodeName(info.filePath());
        struct stat st {};
        if (::lstat(src.constData(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(src.constData(), target, sizeof target - 1);
            if (n <= 0) return false;
            target[n] = '\0';
            if (::symlink(target, QFile::encodeName(dest).constData()) != 0) return false;
        } else if (S_ISDIR(st.st_mode)) {
            if (!QDir().mkpath(dest)) return false;
        } else if (S_ISREG(st.st_mode)) {
            if (!QFile::copy(info.filePath(), dest)) {
                log(QStringLiteral("Cannot copy ") + info.filePath());
                return false;
            }
            ::chmod(QFile::encodeName(dest).constData(), st.st_mode & 07777);
        } else {
            log(QStringLiteral("Not a file, folder or link: ") + info.filePath());
            return false;
        }
    }
    return true;
}

bool standsThere(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The path with its links followed and its ".", ".." and repeated or trailing slashes gone,
// so that every spelling of one place leads to the same decisions; none when it cannot be
// resolved (a folder on the way that cannot be read, a loop of links).
std::optional<QString> resolved(const QString& path) {
    std::error_code error;
    const std::filesystem::path real =
        std::filesystem::weakly_canonical(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
    if (error || real.empty()) return std::nullopt;
    return QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(real.native())));
}

// The installed folder's backup: "<target>.bak", or a numbered name beside it when something
// stands there already: the updater did not make that, so it leaves it alone.
QString freeBackupName(const QString& target, const Log& log) {
    QString backup = target + QStringLiteral(".bak");
    for (int n = 2; standsThere(backup); ++n) {
        if (n == 2) log(QStringLiteral("Left ") + backup + QStringLiteral(" in place: not made by this update"));
        backup = target + QStringLiteral(".bak-%1").arg(n);
    }
    return backup;
}

bool isPackageName(const QString& name) {
    static const QRegularExpression form(
        QRegularExpression::anchoredPattern(QRegularExpression::escape(QLatin1String(packagePrefix)) + QLatin1String(packageExtension)));
    return form.match(name).hasMatch();
}

// The application's cache folder counts only when neither it nor the "TalvanePhone" folder
// above it is a link: one that leads into a folder of the user's is not ours to write in.
bool isOwnCacheFolder(const QString& folder) {
    const std::filesystem::path path(QFile::encodeName(folder).toStdString());
    for (const std::filesystem::path& part : {path, path.parent_path()}) {
        std::error_code error;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(part, error))) return false;
    }
    return true;
}

// The update files the application made for this run, and only they, go at the end: the
// "extracted" folder of the application's own cache folder `cache`, when it holds the new
// folder, and the downloaded package in that cache under the downloader's name. Whatever else
// the arguments name stays. The paths are resolved ones.
void removeUpdateFiles(const Inputs& in, const QString& cache, const Log& log) {
    const QFileInfo folder(in.extracted);
    const bool ourFolder = in.extracted == cache + QStringLiteral("/extracted") && folder.isDir() && !folder.isSymLink() &&
                           in.newApp.startsWith(in.extracted + u'/');
    if (ourFolder && removeAll(in.extracted)) log(QStringLiteral("Removed ") + in.extracted);
    else if (standsThere(in.extracted)) log(QStringLiteral("Left ") + in.extracted + QStringLiteral(" in place: not made by this update"));
    const QFileInfo package(in.package);
    const bool ourPackage = package.isFile() && !package.isSymLink() && package.absolutePath() == cache &&
                            isPackageName(package.fileName());
    if (ourPackage && QFile::remove(in.package)) log(QStringLiteral("Removed ") + in.package);
    else if (standsThere(in.package)) log(QStringLiteral("Left ") + in.package + QStringLiteral(" in place: not made by this update"));
}

}  // namespace

QString cacheDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/TalvanePhone/updates");
}

QStringList arguments(const Inputs& in) {
    return {QString::number(in.pid), in.current, in.newApp, in.extracted, in.package, in.cacheDirectory};
}

bool parse(const QStringList& args, Inputs* in) {
    if (args.size() != 6) return false;
    bool ok = false;
    in->pid = args[0].toLongLong(&ok);
    if (!ok) return false;
    in->current = args[1];
    in->newApp = args[2];
    in->extracted = args[3];
    in->package = args[4];
    in->cacheDirectory = args[5];
    for (const QString& p : {in->newApp, in->extracted, in->package, in->cacheDirectory})
        if (!QDir::isAbsolutePath(p)) return false;
    // Without the running folder there is no place to install to.
    return !in->current.isEmpty() && QDir::isAbsolutePath(in->current) && QDir::cleanPath(in->current) != QStringLiteral("/");
}

// Whether a check shows the folder to be an installation of this application: a real folder,
// not a link, holding the program and the manifest the maker's packaging writes beside it.
bool isOurInstall(const QString& folder) {
    const QFileInfo info(folder);
    if (!info.isDir() || info.isSymLink()) return false;
    const QFileInfo program(folder + u'/' + QLatin1String(executablePath));
    const QFileInfo manifest(folder + u'/' + QLatin1String(updatepackage::manifestName));
    return program.isFile() && !program.isSymLink() && manifest.isFile() && !manifest.isSymLink();
}

namespace {

// Whether the new folder (`given` as the argument spells it, `real` resolved) is an installation
// lying in the "extracted" folder of the application's own cache `cache` (resolved), reached
// from "extracted" without passing a link.
bool isOurNewFolder(const QString& given, const QString& real, const QString& cache) {
    const QString extracted = cache + QStringLiteral("/extracted");
    if (!real.startsWith(extracted + u'/')) return false;
    const QString below = real.mid(extracted.size() + 1);
    const QString spelled = QDir::cleanPath(given);
    if (!spelled.endsWith(QStringLiteral("/extracted/") + below)) return false;
    QString at = spelled.left(spelled.size() - below.size() - 1);
    if (QFileInfo(at).isSymLink()) return false;
    for (const QString& part : below.split(u'/')) {
        at += u'/' + part;
        if (QFileInfo(at).isSymLink()) return false;
    }
    return isOurInstall(real);
}

}  // namespace

QString targetOf(const QString& current) {
    return QFileInfo(current).absolutePath() + u'/' + QLatin1String(installedName);
}

int run(const QStringList& args) {
    // The application that started us blocks its termination signals; the updater and what
    // it relaunches start with none blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const auto unusable = [] {
        std::fputs("talvane-phone --updater: unusable inputs\n", stderr);
        return 2;
    };
    Inputs in;
    if (!parse(args, &in)) return unusable();
    // Every decision below is made on resolved paths: "/opt/TalvanePhone/", "/opt/./TalvanePhone"
    // and a link to it are one folder. The log goes to the application's own cache folder, and
    // nowhere when that is a link (nothing is done then: the new folder cannot lie in it).
    if (!isOwnCacheFolder(cacheDirectory())) {
        std::fputs(QStringLiteral("talvane-phone --updater: %1 is a link, not the application's cache folder — nothing changed\n")
                       .arg(cacheDirectory())
                       .toUtf8()
                       .constData(),
                   stderr);
        return unusable();
    }
    QDir().mkpath(cacheDirectory());
    const std::optional<QString> cache = resolved(cacheDirectory());
    const QString givenCache = in.cacheDirectory;
    const QString givenNewApp = in.newApp;
    for (QString* path : {&in.current, &in.newApp, &in.extracted, &in.package, &in.cacheDirectory}) {
        const std::optional<QString> real = resolved(*path);
        if (!real || !cache) return unusable();
        *path = *real;
    }
    if (in.current == QStringLiteral("/")) return unusable();
    const QString target = targetOf(in.current);
    const Log log(*cache + QStringLiteral("/updater.log"));
    log(QStringLiteral("Updater started at ") + QDateTime::currentDateTime().toString(Qt::RFC2822Date));
    if (in.cacheDirectory != *cache)
        log(QStringLiteral("Left ") + givenCache + QStringLiteral(" alone: not the application's cache folder ") + *cache);
    // Only an installation the application unpacked into its own cache is ever installed.
    if (!isOurNewFolder(givenNewApp, in.newApp, *cache)) {
        log(QStringLiteral("ERROR: ") + givenNewApp + QStringLiteral(" is not a new installation of Talvane Phone in ") + *cache +
            QStringLiteral("/extracted — nothing changed"));
        return unusable();
    }
    // What stands at the installed name is replaced only when a check shows it to be this
    // application's installation; a folder of the user's that bears the name is never touched.
    const QFileInfo standing(target);
    if ((standing.exists() || standing.isSymLink()) && !isOurInstall(target)) {
        log(QStringLiteral("ERROR: ") + target + QStringLiteral(" is not an installation of Talvane Phone — nothing changed"));
        return 1;
    }
    log(QStringLiteral("Waiting for PID %1 to exit...").arg(in.pid));
    int counter = 0;
    while (running(in.pid)) {
        pause(500);
        if (++counter > kWaitPolls) {
            log(QStringLiteral("Timeout waiting for app to exit, force-killing..."));
            ::kill(static_cast<pid_t>(in.pid), SIGKILL);
            pause(1000);
            break;
        }
    }
    log(QStringLiteral("App exited, installing new bundle..."));
    pause(500);

    // The installed folder stays as a backup until the new one has started. Only the backup
    // this run makes is ever removed.
    std::optional<QString> backup;
    if (QFileInfo(target).isDir() && !QFileInfo(target).isSymLink()) {
        const QString aside = freeBackupName(target, log);
        if (!QDir().rename(target, aside)) {
            log(QStringLiteral("ERROR: cannot move the installed bundle aside — nothing changed"));
            return 1;
        }
        backup = aside;
        log(QStringLiteral("Moved the installed bundle aside to ") + aside);
    }
    if (copyTree(in.newApp, target, log)) {
        log(QStringLiteral("Bundle installed at ") + target);
    } else {
        log(QStringLiteral("ERROR: copy failed — restoring previous bundle"));
        // What stands at the name now is this run's part-made copy: the folder was moved away.
        removeAll(target);
        if (backup) {
            if (QDir().rename(*backup, target)) log(QStringLiteral("Put the previous bundle back from ") + *backup);
            else log(QStringLiteral("ERROR: cannot put the previous bundle back; it stays at ") + *backup);
        }
        return 1;
    }
    log(QStringLiteral("Relaunching..."));
    pause(2000);
    const QString executable = target + u'/' + QLatin1String(executablePath);
    for (int tries = 0; tries < kLaunchTries;) {
        if (anyRunningFrom(target)) {
            log(QStringLiteral("App is running"));
            break;
        }
        ++tries;
        log(QStringLiteral("open attempt %1").arg(tries));
        if (!QProcess::startDetached(executable, {}, target)) log(QStringLiteral("Cannot start ") + executable);
        pause(3000);
    }
    const bool started = anyRunningFrom(target);
    // The previous installation, backup or under another name, goes only once the new one has
    // started (a failed copy or start leaves it whole); a folder that is not one is never removed.
    if (started) {
        if (backup && removeAll(*backup)) log(QStringLiteral("Removed the backup ") + *backup);
        if (in.current != target && QFileInfo(in.current).isDir()) {
            if (isOurInstall(in.current) && removeAll(in.current))
                log(QStringLiteral("Removed the installation under its old name ") + in.current);
            else
                log(QStringLiteral("Left ") + in.current + QStringLiteral(" in place: not an installation of Talvane Phone"));
        }
    }

    pause(5000);
    removeUpdateFiles(in, *cache, log);
    if (!started) {
        QString kept;
        if (backup) kept += QStringLiteral("; the previous bundle stays at ") + *backup;
        if (in.current != target && QFileInfo(in.current).isDir()) kept += QStringLiteral("; ") + in.current + QStringLiteral(" stays");
        log(QStringLiteral("ERROR: the new bundle at ") + target + QStringLiteral(" did not start") + kept);
        return 3;
    }
    log(QStringLiteral("Cleanup done at ") + QDateTime::currentDateTime().toString(Qt::RFC2822Date));
    return 0;
}

}  // namespace updater
