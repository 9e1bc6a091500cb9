#include "settings/store/files.hpp"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace appfiles {
namespace {

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

}  // namespace

QString applicationFolder() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/TalvanePhone");
}

bool ensurePrivateFolder(const QString& path, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        const QString parent = QFileInfo(path).absolutePath();
        if (parent != path && !QFileInfo(parent).isDir()) {
            // Parents are made private too, as the XDG base folders are meant to be.
            if (!ensurePrivateFolder(parent, error)) return false;
        }
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            if (error) *error = errnoText();
            return false;
        }
        if (::lstat(native.constData(), &st) != 0) {
            if (error) *error = errnoText();
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        if (error) *error = QStringLiteral("not a folder: ") + path;
        return false;
    }
    if ((st.st_mode & 0077) != 0 && st.st_uid == ::geteuid()) ::chmod(native.constData(), 0700);
    return true;
}

bool writeAtomically(const QString& path, const QByteArray& bytes, QString* error) {
    const QFileInfo info(path);
    QByteArray temp = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                                        QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(temp.data());  // created 0600
    if (fd < 0) {
        if (error) *error = errnoText();
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    qsizetype done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false; else done += n;
    }
    ok = ok && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.constData(), QFile::encodeName(path).constData()) == 0) return true;
    if (error) *error = QString::fromLocal8Bit(std::strerror(ok ? errno : savedErrno));
    ::unlink(temp.constData());
    return false;
}

std::optional<QByteArray> readFile(const QString& path, bool* existsOut) {
    QFile file(path);
    const bool present = file.exists();
    if (existsOut) *existsOut = present;
    if (!present || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFile::NoError) return std::nullopt;
    return bytes;
}

bool exists(const QString& path) { return QFileInfo::exists(path); }

std::optional<QString> keepAside(const QString& path) {
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString target = path + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; QFileInfo::exists(target) && n < 1000; ++n)
        target = path + QStringLiteral(".unreadable-") + stamp + QStringLiteral("-%1").arg(n);
    if (QFileInfo::exists(target)) return std::nullopt;
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) != 0)
        return std::nullopt;
    // Whatever mode the damaged file had, the copy kept for the user is private.
    ::chmod(QFile::encodeName(target).constData(), 0600);
    return target;
}

}  // namespace appfiles
