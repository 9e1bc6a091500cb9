// The updater mode of the application's own binary, on a fake installed application in a
// folder whose path holds blanks, quotes and "$(...)" (the updater takes its inputs as
// arguments and never hands them to a shell): the swap with relaunch and clean-up, and the
// restore of the old folder when the copy fails.
#include "maintenance/updater.hpp"
#include "settings/tests/support.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>

namespace updater_test {

using testsupport::within;

void write(const QString& path, const QByteArray& bytes, QFile::Permissions extra = {}) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
    f.close();
    f.setPermissions(f.permissions() | extra);
}
QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        root_ = temp_.path() + "/it's \"my\" $(touch pwned) `touch pwned2` apps";
        current_ = root_ + "/TalvanePhone";
        cache_ = root_ + "/cache $(id)";
        newApp_ = cache_ + "/extracted/TalvanePhone";
        package_ = cache_ + "/TalvanePhone-update.gz";
        // The installed application, and the new one the updater is to put in its place: its
        // program notes where it runs from and stays up until the test ends it.
        write(current_ + "/bin/talvane-phone", "#!/bin/sh\nexit 0\n", QFile::ExeOwner);
        write(current_ + "/share/old-only", "old");
        write(current_ + "/.talvane-manifest", "sha256:00  bin/talvane-phone\n");
        write(newApp_ + "/bin/talvane-phone",
              "#!/bin/sh\necho \"$$\" > \"$(dirname \"$0\")/../started\"\ntrap 'kill $! 2>/dev/null; exit 0' TERM\nsleep 30 &\nwait\n", QFile::ExeOwner);
        write(newApp_ + "/share/notes", "new");
        ASSERT_EQ(::symlink("notes", QFile::encodeName(newApp_ + "/share/link").constData()), 0);
        write(package_, "package");
    }
    void TearDown() override {
        // The relaunched fake application, ended by its process id.
        bool ok = false;
        const qint64 pid = read(current_ + "/started").trimmed().toLongLong(&ok);
        if (ok && pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
    }

    // Runs the binary's updater mode for an application process that ends after a moment.
    int runUpdater(int timeoutMs) {
        QProcess app;
        app.start("sleep", {"1"});
        EXPECT_TRUE(app.waitForStarted(5000));
        QProcess updater;
        updater.setWorkingDirectory(root_);
        updater.start(TALVANE_PHONE_BINARY, {"--updater", QString::number(app.processId()), current_, newApp_,
                                              cache_ + "/extracted", package_, cache_});
        EXPECT_TRUE(updater.waitForStarted(5000));
        EXPECT_TRUE(within(timeoutMs, [&] { return updater.state() == QProcess::NotRunning; }));
        if (updater.state() != QProcess::NotRunning) {
            updater.kill();
            updater.waitForFinished(5000);
        }
        app.waitForFinished(5000);
        return updater.exitStatus() == QProcess::NormalExit ? updater.exitCode() : -1;
    }
    QStringList logLines() { return QString::fromUtf8(read(cache_ + "/updater.log")).split('\n', Qt::SkipEmptyParts); }

    QTemporaryDir temp_;
    QString root_, current_, cache_, newApp_, package_;
};

TEST_F(Updater, SwapsTheInstalledFolderRelaunchesAndCleansUpWhateverThePathHolds) {
    EXPECT_EQ(runUpdater(60000), 0) << logLines().join("\n").toStdString();
    const QStringList lines = logLines();
    EXPECT_TRUE(lines.contains("Bundle installed at " + current_)) << lines.join("\n").toStdString();
    EXPECT_TRUE(lines.contains("App is running")) << lines.join("\n").toStdString();
    EXPECT_EQ(lines.count("open attempt 1"), 1);
    EXPECT_FALSE(lines.contains("open attempt 2"));
    EXPECT_TRUE(lines.value(lines.size() - 1).startsWith("Cleanup done at "));
    // The new folder in place, with its link; the old one and its backup gone.
    EXPECT_EQ(read(current_ + "/share/notes"), "new");
    EXPECT_EQ(QFileInfo(current_ + "/share/link").symLinkTarget(), current_ + "/share/notes");
    EXPECT_TRUE(QFileInfo(current_ + "/bin/talvane-phone").isExecutable());
    EXPECT_FALSE(QFileInfo::exists(current_ + "/share/old-only"));
    EXPECT_FALSE(QFileInfo::exists(current_ + ".bak"));
    EXPECT_TRUE(within(5000, [&] { return QFileInfo::exists(current_ + "/started"); }));
    // Update files removed, each removal logged, the log kept; nothing in the path was ever run.
    EXPECT_FALSE(QFileInfo::exists(cache_ + "/extracted"));
    EXPECT_FALSE(QFileInfo::exists(package_));
    for (const QString& line : {"Moved the installed bundle aside to " + current_ + ".bak", "Removed the backup " + current_ + ".bak",
                                "Removed " + cache_ + "/extracted", "Removed " + package_})
        EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\n" << lines.join("\n").toStdString();
    EXPECT_TRUE(QFileInfo::exists(cache_ + "/updater.log"));
    for (const QString& dir : {temp_.path(), root_, current_, QDir::currentPath()}) {
        EXPECT_FALSE(QFileInfo::exists(dir + "/pwned")) << dir.toStdString();
        EXPECT_FALSE(QFileInfo::exists(dir + "/pwned2")) << dir.toStdString();
    }
}

TEST_F(Updater, AFailingCopyPutsTheInstalledFolderBackAndDoesNotRelaunch) {
    // A named pipe in the new folder cannot be copied: the copy fails part-way.
    ASSERT_EQ(::mkfifo(QFile::encodeName(newApp_ + "/share/zz-pipe").constData(), 0600), 0);
    EXPECT_EQ(runUpdater(30000), 1);
    const QStringList lines = logLines();
    EXPECT_TRUE(lines.contains("ERROR: copy failed — restoring previous bundle")) << lines.join("\n").toStdString();
    EXPECT_FALSE(lines.contains("Relaunching..."));
    EXPECT_EQ(read(current_ + "/share/old-only"), "old");
    EXPECT_EQ(read(current_ + "/bin/talvane-phone"), "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(QFileInfo::exists(current_ + "/share/notes"));
    EXPECT_FALSE(QFileInfo::exists(current_ + ".bak"));
    EXPECT_FALSE(QFileInfo::exists(current_ + "/started"));
}

// Named as "current" under another name: removed only when it is this application's
// installation, never some other folder the caller pointed at.
TEST_F(Updater, AnInstallationUnderAnotherNameIsReplacedButAnyOtherFolderIsLeft) {
    struct Case {
        const char* name;
        bool ours;
    };
    const Case cases[] = {{"Talvane Phone old", true}, {"Documents", false}};
    for (const Case& c : cases) {
        const QString other = root_ + "/" + c.name;
        write(other + "/bin/talvane-phone", "#!/bin/sh\nexit 0\n", QFile::ExeOwner);
        write(other + "/notes.txt", "keep me");
        if (c.ours) write(other + "/.talvane-manifest", "sha256:00  bin/talvane-phone\n");
        QDir(current_).removeRecursively();
        QDir(current_ + ".bak").removeRecursively();
        const QString saved = current_;
        current_ = other;
        QProcess app;
        app.start("sleep", {"1"});
        ASSERT_TRUE(app.waitForStarted(5000));
        QProcess updater;
        updater.start(TALVANE_PHONE_BINARY, {"--updater", QString::number(app.processId()), other, newApp_,
                                              cache_ + "/extracted-unused", package_, cache_});
        ASSERT_TRUE(updater.waitForStarted(5000));
        EXPECT_TRUE(within(60000, [&] { return updater.state() == QProcess::NotRunning; }));
        if (updater.state() != QProcess::NotRunning) updater.kill();
        updater.waitForFinished(5000);
        app.waitForFinished(5000);
        current_ = saved;
        EXPECT_EQ(read(current_ + "/share/notes"), "new") << c.name;
        EXPECT_EQ(QFileInfo::exists(other), !c.ours) << c.name;
        if (!c.ours) {
            EXPECT_EQ(read(other + "/notes.txt"), "keep me");
        }
        // The relaunched fake application of this round, ended before the next.
        bool ok = false;
        const qint64 pid = read(current_ + "/started").trimmed().toLongLong(&ok);
        if (ok && pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
        QFile::remove(current_ + "/started");
    }
}

// A folder of the user's that bears the installed name, without the program and its manifest,
// is not replaced: the updater stops before it waits, kills or copies anything.
TEST_F(Updater, AFolderAtTheInstalledNameThatIsNotAnInstallationIsLeftWhole) {
    QFile::remove(current_ + "/.talvane-manifest");
    write(current_ + "/docs/a.txt", "mine");
    EXPECT_EQ(runUpdater(30000), 1);
    EXPECT_TRUE(logLines().contains("ERROR: " + current_ + " is not an installation of Talvane Phone — nothing changed"))
        << logLines().join("\n").toStdString();
    EXPECT_EQ(read(current_ + "/docs/a.txt"), "mine");
    EXPECT_EQ(read(current_ + "/share/old-only"), "old");
    EXPECT_FALSE(QFileInfo::exists(current_ + "/share/notes"));
    EXPECT_FALSE(QFileInfo::exists(current_ + ".bak"));
}

// The updater removes only what it made. A folder of the user's at the backup's name stays
// whole (the backup takes a numbered name beside it), and the update-file arguments are
// removed only when they are this update's own: the "extracted" folder of the cache that holds
// the new folder, and the package file in the cache. Every removal and every refusal is logged.
TEST_F(Updater, WhatTheUpdaterDidNotMakeIsLeftWholeAndSaidSo) {
    // The new folder is an installation too, so the second run finds one to replace.
    write(newApp_ + "/.talvane-manifest", "sha256:00  bin/talvane-phone\n");
    const QString foreignBackup = current_ + ".bak";
    write(foreignBackup + "/mine.txt", "not a backup");
    const QString documents = root_ + "/Documents";
    write(documents + "/letter.txt", "dear");
    const QString userFile = root_ + "/user.txt";
    write(userFile, "keep");
    // The package's name in the cache, but a link out of it.
    const QString linkedPackage = cache_ + "/TalvanePhone-update.tar.gz";
    ASSERT_EQ(::symlink(QFile::encodeName(userFile).constData(), QFile::encodeName(linkedPackage).constData()), 0);
    struct Run {
        QString extracted, package;
    };
    const Run runs[] = {{documents, userFile}, {cache_ + "/extracted/TalvanePhone", linkedPackage}};
    for (const Run& run : runs) {
        SCOPED_TRACE(run.extracted.toStdString());
        QProcess app;
        app.start("sleep", {"1"});
        ASSERT_TRUE(app.waitForStarted(5000));
        QProcess updater;
        updater.start(TALVANE_PHONE_BINARY,
                      {"--updater", QString::number(app.processId()), current_, newApp_, run.extracted, run.package, cache_});
        ASSERT_TRUE(updater.waitForStarted(5000));
        EXPECT_TRUE(within(60000, [&] { return updater.state() == QProcess::NotRunning; }));
        if (updater.state() != QProcess::NotRunning) updater.kill();
        updater.waitForFinished(5000);
        app.waitForFinished(5000);
        const QStringList lines = logLines();
        EXPECT_EQ(updater.exitCode(), 0) << lines.join("\n").toStdString();
        EXPECT_EQ(read(current_ + "/share/notes"), "new");
        // The user's folder at the backup's name, untouched; this run's own backup, gone.
        EXPECT_EQ(read(foreignBackup + "/mine.txt"), "not a backup");
        EXPECT_TRUE(lines.contains("Left " + foreignBackup + " in place: not made by this update")) << lines.join("\n").toStdString();
        EXPECT_TRUE(lines.contains("Removed the backup " + current_ + ".bak-2")) << lines.join("\n").toStdString();
        EXPECT_FALSE(QFileInfo::exists(current_ + ".bak-2"));
        // The arguments that were not this update's own files.
        EXPECT_EQ(read(documents + "/letter.txt"), "dear");
        EXPECT_EQ(read(userFile), "keep");
        EXPECT_TRUE(QFileInfo(linkedPackage).isSymLink());
        EXPECT_TRUE(lines.contains("Left " + QDir::cleanPath(run.extracted) + " in place: not made by this update"))
            << lines.join("\n").toStdString();
        EXPECT_TRUE(lines.contains("Left " + run.package + " in place: not made by this update")) << lines.join("\n").toStdString();
        EXPECT_TRUE(QFileInfo::exists(newApp_ + "/share/notes"));
        bool ok = false;
        const qint64 pid = read(current_ + "/started").trimmed().toLongLong(&ok);
        if (ok && pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
        QFile::remove(current_ + "/started");
    }
}

TEST(UpdaterInputs, UnusableInputsEndTheUpdaterBeforeItTouchesAnything) {
    EXPECT_EQ(updater::run({"12", "relative/path", "/a", "/b", "/c", "/d"}), 2);
    EXPECT_EQ(updater::run({"not-a-pid", "/x", "/a", "/b", "/c", "/d"}), 2);
    EXPECT_EQ(updater::run({"12"}), 2);
    EXPECT_EQ(updater::run({"12", "", "/a", "/b", "/c", "/d"}), 2);
    EXPECT_EQ(updater::run({"12", "/", "/a", "/b", "/c", "/d"}), 2);
}

}  // namespace updater_test
