#pragma once
// What a fuzz harness over the application's own libraries needs once per process: a Qt
// application object and a private home (HOME, XDG_DATA_HOME and XDG_CONFIG_HOME point into a
// temporary folder removed at exit), so no input reads or writes the real home.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QEvent>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzzhome {

class Home {
public:
    // The folder the application keeps its data in, and the one of its user defaults.
    QString appFolder() const { return root_.path() + QStringLiteral("/data/TalvanePhone"); }
    QString root() const { return root_.path(); }

    // Everything the last input left in the home, the keychain's folder excepted (its key stays,
    // so a store opened again finds the key it sealed with).
    void clear() const {
        const QByteArray root = QFile::encodeName(root_.path());
        removeBelow(AT_FDCWD, (root + "/data").constData());
        removeBelow(AT_FDCWD, (root + "/config/TalvanePhone").constData());
        for (const char* folder : {"/data", "/data/TalvanePhone"}) ::mkdir((root + folder).constData(), 0777);  // as QDir::mkpath
    }

    static Home& shared() {
        static Home home;
        return home;
    }

private:
    Home() {
        const QString root = root_.path();
        qputenv("HOME", root.toUtf8());
        qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "talvane-fuzz";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
        clear();
    }

    // Removes what is at name (relative to the folder at), a folder with all it holds; links are
    // removed, never followed. QDir's walk took a tenth of a provisioning input's time.
    static void removeBelow(int at, const char* name) {
        if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) return;
        const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        if (DIR* dir = ::fdopendir(fd)) {
            while (const dirent* entry = ::readdir(dir))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    removeBelow(fd, entry->d_name);
            ::closedir(dir);  // closes fd
        } else {
            ::close(fd);
        }
        ::unlinkat(at, name, AT_REMOVEDIR);
    }

    // In memory where the system has it: every save of the stores waits for its fsync, which
    // on a disk took most of an input's time.
    static QString where() {
        return QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/talvane-fuzz-XXXXXX")
                                                          : QDir::tempPath() + QStringLiteral("/talvane-fuzz-XXXXXX");
    }
    QTemporaryDir root_{where()};
    std::unique_ptr<QCoreApplication> app_;
};

// The product writes its log to standard output, a line or more per input; while libFuzzer
// runs (it reports on standard error) they go nowhere. A replay keeps them.
inline void quietStandardOutput() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    std::fflush(stdout);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

// Runs what the input left queued: posted calls, then the objects given to deleteLater.
inline void settle() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace fuzzhome
