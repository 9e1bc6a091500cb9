#include "settings/store/files.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace appfiles {
namespace {

QString errnoText(int e = errno) { return QString::fromLocal8Bit(std::strerror(e)); }

QByteArray native(const QString& path) { return QFile::encodeName(path); }

void syncFolder(const QString& folder) {
    const int dfd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    ::fsync(dfd);
    ::close(dfd);
}

// The temporary name of a save: "." + target name + ".tmp-" + the saving process's id + "-" +
// six random characters, so a starting instance can tell another one's save in progress.
constexpr char kTempMarker[] = ".tmp-";

// A temporary that names no process (the forms of earlier versions) and is younger than this
// may belong to a save under way; one whose process still runs is left until this much older,
// in case its id has been given to another program since. One whose process has ended is what
// an interrupted save left, whatever its age.
constexpr qint64 kTemporaryAgeSeconds = 120;
constexpr qint64 kTemporaryOfLiveProcessAgeSeconds = 24 * 3600;

bool targetOfOurs(const QString& target) {
    return target.endsWith(QLatin1String(".json")) || target.endsWith(QLatin1String(".enc"));
}

// Whether the name is one a save of ours makes; *pid is the saving process's id when the
// name carries one (0 for the forms of earlier versions).
bool isStoreTemporary(const QString& name, pid_t* pid) {
    *pid = 0;
    if (!name.startsWith(u'.')) return false;
    const qsizetype marker = name.lastIndexOf(QLatin1String(kTempMarker));
    if (marker > 1) {
        const QString target = name.mid(1, marker - 1);
        const QString tail = name.mid(marker + qsizetype(sizeof kTempMarker - 1));
        const qsizetype dash = tail.indexOf(u'-');
        if (dash > 0 && tail.size() == dash + 7) {
            bool ok = false;
            const long long id = tail.left(dash).toLongLong(&ok);
            // Only our writer makes this form, whatever file it saves (a token, a marker, a
            // lock, a crash report): any target counts.
            if (ok && id > 0 && id <= INT_MAX && !target.isEmpty()) {
                *pid = static_cast<pid_t>(id);
                return true;
            }
        }
        if (tail.size() == 6) return targetOfOurs(target);
    }
    // Saves of earlier versions used "." + target name + "." + six random characters.
    if (name.size() > 8 && name.at(name.size() - 7) == u'.') return targetOfOurs(name.mid(1, name.size() - 8));
    return false;
}

bool processRuns(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

QString applicationFolder() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/TalvanePhone");
}

QString stateFolder() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/TalvanePhone");
}

bool ensurePrivateFolder(const QString& path, QString* error) {
    const QByteArray name = native(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) {
        const QString parent = QFileInfo(path).absolutePath();
        if (parent != path && !QFileInfo(parent).isDir()) {
            // Parents are made private too, as the XDG base folders are meant to be.
            if (!ensurePrivateFolder(parent, error)) return false;
        }
        if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
            if (error) *error = errnoText();
            return false;
        }
        if (::stat(name.constData(), &st) != 0) {
            if (error) *error = errnoText();
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        if (error) *error = QStringLiteral("not a folder: ") + path;
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        if (error) *error = QStringLiteral("the folder %1 belongs to another user").arg(path);
        return false;
    }
    if ((st.st_mode & 0077) != 0 && ::chmod(name.constData(), 0700) != 0) {
        if (error) *error = errnoText();
        return false;
    }
    return true;
}

std::optional<QString> folderProblem(const QString& path) {
    struct stat st {};
    if (::stat(native(path).constData(), &st) != 0) return QStringLiteral("The folder %1 cannot be used: %2").arg(path, errnoText());
    if (!S_ISDIR(st.st_mode)) return QStringLiteral("%1 is not a folder.").arg(path);
    if (st.st_uid != ::geteuid())
        return QStringLiteral("The folder %1 belongs to another user (user id %2); Talvane Phone neither reads nor saves "
                              "its settings there. Remove or rename that folder, then start Talvane Phone again.")
            .arg(path)
            .arg(st.st_uid);
    if ((st.st_mode & 0022) != 0 && ::chmod(native(path).constData(), 0700) != 0)
        return QStringLiteral("The folder %1 can be changed by other users and cannot be closed to them: %2")
            .arg(path, errnoText());
    return std::nullopt;
}

ReadResult readFile(const QString& path, qint64 maxSize) {
    ReadResult r;
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT) return r;
        r.state = e == ELOOP ? ReadResult::State::refused : ReadResult::State::failed;
        r.error = e == ELOOP ? QStringLiteral("it is a symbolic link") : errnoText(e);
        // A dangling link is still something that has the name.
        return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        r.state = ReadResult::State::failed;
        r.error = errnoText();
    } else if (!S_ISREG(st.st_mode)) {
        r.state = ReadResult::State::refused;
        r.error = QStringLiteral("it is not a regular file");
    } else if (st.st_uid != ::geteuid()) {
        r.state = ReadResult::State::refused;
        r.error = QStringLiteral("it belongs to another user");
    } else if (st.st_size > maxSize) {
        r.state = ReadResult::State::refused;
        r.error = QStringLiteral("it is larger than %1 bytes").arg(maxSize);
    } else {
        QByteArray bytes(static_cast<qsizetype>(st.st_size), Qt::Uninitialized);
        qsizetype done = 0;
        bool ok = true;
        // The file may grow between fstat and read: never more than the size seen.
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, static_cast<size_t>(bytes.size() - done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                r.error = errnoText();
                break;
            }
            if (n == 0) break;
            done += n;
        }
        if (ok) {
            bytes.resize(done);
            r.state = ReadResult::State::read;
            r.bytes = std::move(bytes);
        } else {
            r.state = ReadResult::State::failed;
        }
    }
    ::close(fd);
    return r;
}

std::optional<QString> writeAtomically(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    QByteArray temp = native(folder + QStringLiteral("/.") + info.fileName() + QLatin1String(kTempMarker) +
                             QString::number(::getpid()) + QStringLiteral("-XXXXXX"));
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return errnoText();
    bool ok = ::fchmod(fd, 0600) == 0;
    qsizetype done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += n;
    }
    ok = ok && ::fsync(fd) == 0;
    int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok) {
        if (::rename(temp.constData(), native(path).constData()) == 0) {
            syncFolder(folder);
            return std::nullopt;
        }
        savedErrno = errno;
    }
    ::unlink(temp.constData());
    return errnoText(savedErrno ? savedErrno : EIO);
}

QStringList removeStaleTemporaries(const QString& folder) {
    QStringList removed;
    const int dfd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return removed;
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        ::close(dfd);
        return removed;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        pid_t saver = 0;
        if (!isStoreTemporary(name, &saver)) continue;
        struct stat st {};
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only what a save of ours could have left: a regular file or a link (the link
        // itself goes, never its target).
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        // Another instance may be saving right now: its process still runs, or, for a name
        // that carries no process, its temporary is young. Only what an interrupted save left
        // is removed.
        const qint64 age = static_cast<qint64>(::time(nullptr)) - static_cast<qint64>(st.st_mtime);
        if (saver == ::getpid()) continue;
        if (saver == 0 && age < kTemporaryAgeSeconds) continue;
        if (processRuns(saver) && age < kTemporaryOfLiveProcessAgeSeconds) continue;
        if (::unlinkat(dfd, entry->d_name, 0) == 0) removed.push_back(name);
    }
    ::closedir(dir);
    if (!removed.isEmpty()) syncFolder(folder);
    return removed;
}

QStringList removeStaleTemporariesBelow(const QString& folder, int depth) {
    QStringList removed;
    for (const QString& name : removeStaleTemporaries(folder)) removed.push_back(folder + u'/' + name);
    if (depth <= 0) return removed;
    const int dfd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return removed;
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        ::close(dfd);
        return removed;
    }
    QStringList folders;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat st {};
        // Folders of ours only, never through a link.
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) folders.push_back(folder + u'/' + QFile::decodeName(entry->d_name));
    }
    ::closedir(dir);
    for (const QString& sub : folders) removed += removeStaleTemporariesBelow(sub, depth - 1);
    return removed;
}

bool exists(const QString& path) {
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0;
}

bool removeFile(const QString& path) {
    if (::unlink(native(path).constData()) == 0) {
        syncFolder(QFileInfo(path).absolutePath());
        return true;
    }
    return errno == ENOENT;
}

std::optional<QString> keepAside(const QString& path) {
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString target = path + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; exists(target) && n < 1000; ++n)
        target = path + QStringLiteral(".unreadable-") + stamp + QStringLiteral("-%1").arg(n);
    if (exists(target)) return std::nullopt;
    // renameat2 with RENAME_NOREPLACE would close the gap between the check and the rename;
    // link-free rename is enough here because only this process writes in the folder.
    if (::rename(native(path).constData(), native(target).constData()) != 0) return std::nullopt;
    // Whatever mode the damaged file had, the copy kept for the user is private; a link or
    // anything else that is not a regular file is left exactly as it is.
    const int fd = ::open(native(target).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::fchmod(fd, 0600);
        ::close(fd);
    }
    syncFolder(QFileInfo(path).absolutePath());
    return target;
}

}  // namespace appfiles
