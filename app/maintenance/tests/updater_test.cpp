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
        root_ = QFileInfo(temp_.path()).canonicalFilePath() + "/it's \"my\" $(touch pwned) `touch pwned2` apps";
        current_ = root_ + "/TalvanePhone";
        // The application's own cache folder, which the updater finds by itself, as the
        // application does: the updater started from here inherits the caches folder.
        savedCacheHome_ = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(root_ + "/caches $(id)"));
        cache_ = root_ + "/caches $(id)/TalvanePhone/updates";
        ASSERT_EQ(updater::cacheDirectory(), cache_);
        newApp_ = cache_ + "/extracted/TalvanePhone";
        package_ = cache_ + "/TalvanePhone-update.gz";
        // The installed application, and the new one the updater is to put in its place: its
        // program notes where it runs from and stays up until the test ends it.
        writeOldApp(current_);
        writeNewApp(newApp_);
        write(package_, "package");
    }
    static void writeOldApp(const QString& at) {
        write(at + "/bin/talvane-phone", "#!/bin/sh\nexit 0\n", QFile::ExeOwner);
        write(at + "/share/old-only", "old");
        write(at + "/.talvane-manifest", "sha256:00  bin/talvane-phone\n");
    }
    static void writeNewApp(const QString& at) {
        write(at + "/bin/talvane-phone",
              "#!/bin/sh\necho \"$$\" > \"$(dirname \"$0\")/../started\"\ntrap 'kill $! 2>/dev/null; exit 0' TERM\nsleep 30 &\nwait\n", QFile::ExeOwner);
        write(at + "/share/notes", "new");
        write(at + "/.talvane-manifest", "sha256:00  bin/talvane-phone\n");
        ASSERT_EQ(::symlink("notes", QFile::encodeName(at + "/share/link").constData()), 0);
    }
    void TearDown() override {
        endRelaunched();
        if (savedCacheHome_.isNull()) qunsetenv("XDG_CACHE_HOME");
        else qputenv("XDG_CACHE_HOME", savedCacheHome_);
    }
    // The relaunched fake application, ended by its process id.
    void endRelaunched() {
        bool ok = false;
        const qint64 pid = read(current_ + "/started").trimmed().toLongLong(&ok);
        if (ok && pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
        QFile::remove(current_ + "/started");
    }

    // Runs the binary's updater mode for an application process that ends after a moment.
    int runUpdater(int timeoutMs) {
        return runUpdater(timeoutMs, {current_, newApp_, cache_ + "/extracted", package_, cache_});
    }
    // The same with the given inputs after the process identifier.
    int runUpdater(int timeoutMs, const QStringList& inputs) {
        QProcess app;
        app.start("sleep", {"1"});
        EXPECT_TRUE(app.waitForStarted(5000));
        QProcess updater;
        updater.setWorkingDirectory(root_);
        updater.start(TALVANE_PHONE_BINARY, QStringList{"--updater", QString::number(app.processId())} + inputs);
        EXPECT_TRUE(updater.waitForStarted(5000));
        EXPECT_TRUE(within(timeoutMs, [&] { return updater.state() == QProcess::NotRunning; }));
        if (updater.state() != QProcess::NotRunning) {
            updater.kill();
            updater.waitForFinished(5000);
        }
        app.waitForFinished(5000);
        stderr_ = QString::fromUtf8(updater.readAllStandardError());
        return updater.exitStatus() == QProcess::NormalExit ? updater.exitCode() : -1;
    }
    QStringList logLines() { return QString::fromUtf8(read(cache_ + "/updater.log")).split('\n', Qt::SkipEmptyParts); }
    QString stderr_;  // what the last run printed before it had a log

    QTemporaryDir temp_;
    QString root_, current_, cache_, newApp_, package_;
    QByteArray savedCacheHome_;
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

// The updater removes only what it made. Every spelling of the installed folder's path (a
// trailing slash, "/./", a linked folder on the way, a link to it) leads to the same install at
// the fixed name. A folder of the user's at the backup's name stays whole (the backup takes a
// numbered name beside it). The update files are removed only when they are this update's own:
// the "extracted" folder of the application's own cache folder, which the updater finds by
// itself, when it holds the new folder, and the package in that cache under the downloader's
// name; a cache folder an argument names that is not the application's is left, and the log
// stays in the application's. Only an installation in the "extracted" folder of that cache,
// reached without a link, is installed, and nothing is done when the cache folder is a link
// (said on standard error, no log written through it). A copy that fails leaves the previous
// installation whole; a new one that does not start keeps it in the backup.
// Every removal and every refusal is logged.
TEST_F(Updater, WhatTheUpdaterDidNotMakeIsLeftWholeAndSaidSo) {
    const QString foreignBackup = current_ + ".bak";
    write(foreignBackup + "/mine.txt", "not a backup");
    const QString documents = root_ + "/Documents";
    write(documents + "/letter.txt", "dear");
    const QString userFile = root_ + "/user.txt";
    write(userFile, "keep");
    // The package's name in the cache, but a link out of it.
    const QString linkedPackage = cache_ + "/TalvanePhone-update.tar.gz";
    ASSERT_EQ(::symlink(QFile::encodeName(userFile).constData(), QFile::encodeName(linkedPackage).constData()), 0);
    // A user's folder named as the cache: "extracted" with the user's thesis beside a valid
    // new folder, a file named almost as the package, and a log of the user's own.
    const QString home = root_ + "/home";
    write(home + "/extracted/thesis.txt", "my thesis");
    writeNewApp(home + "/extracted/TalvanePhone");
    write(home + "/extracted/TalvanePhone/.talvane-manifest", "sha256:00  bin/talvane-phone\n");
    write(home + "/TalvanePhone-update.notes.txt", "notes");
    write(home + "/updater.log", "my log");
    write(home + "/TalvanePhone-update.gz", "my package");
    // The installed folder reached through a linked folder, and through a link to it.
    const QString linkedApps = temp_.path() + "/apps link";
    const QString linkedInstall = temp_.path() + "/Phone link";
    ASSERT_EQ(::symlink(QFile::encodeName(root_).constData(), QFile::encodeName(linkedApps).constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(current_).constData(), QFile::encodeName(linkedInstall).constData()), 0);
    const QString oldName = root_ + "/Talvane Phone old";
    const QString extracted = cache_ + "/extracted";
    const QString bak2 = current_ + ".bak-2";
    const QString leftBackup = "Left " + foreignBackup + " in place: not made by this update";
    const QString installed = "Bundle installed at " + current_;
    const QString movedAside = "Moved the installed bundle aside to " + bak2;
    const QString backupGone = "Removed the backup " + bak2;
    const QString cleaned = "Removed " + extracted, packageGone = "Removed " + package_;
    const QString copyFailed = "ERROR: copy failed — restoring previous bundle";
    auto left = [](const QString& path) { return "Left " + path + " in place: not made by this update"; };
    const QStringList ownFiles{cleaned, packageGone};
    const QString linkedNewApp = extracted + "/TalvanePhone linked";
    const QString notOurs = " is not a new installation of Talvane Phone in " + extracted + " — nothing changed";
    const QString unusable = "talvane-phone --updater: unusable inputs";
    // How the row changes the new folder or the cache before the run.
    enum Setup { Plain, FailingCopy, NotStarting, LinkInExtracted, CacheLinked };
    struct Row {
        const char* what;
        QStringList inputs;     // CURRENT, NEWAPP, EXTRACTED, PACKAGE, cache folder
        QString installedAt;    // where the old installation stands before the run
        Setup setup;
        int rc;
        QStringList lines;
        QStringList absentPrefixes;
    };
    const Row rows[] = {
        {"update files naming the user's folder and file", {current_, newApp_, documents, userFile, cache_}, current_, Plain, 0,
         {leftBackup, movedAside, installed, backupGone, left(documents), left(userFile)},
         {"Removed " + documents, "Removed " + userFile, "Removed the installation"}},
        {"the new folder as the extracted one, a package linked out of the cache",
         {current_, newApp_, newApp_, linkedPackage, cache_}, current_, Plain, 0,
         {leftBackup, installed, backupGone, left(newApp_), left(userFile)}, {"Removed /"}},
        {"CURRENT with a trailing slash", {current_ + "/", newApp_, extracted, package_, cache_}, current_, Plain, 0,
         QStringList{leftBackup, movedAside, installed, backupGone} + ownFiles, {"Removed the installation"}},
        {"CURRENT with /./", {root_ + "/./TalvanePhone", newApp_, extracted, package_, cache_}, current_, Plain, 0,
         QStringList{leftBackup, movedAside, installed, backupGone} + ownFiles, {"Removed the installation"}},
        {"CURRENT through a linked folder", {linkedApps + "/TalvanePhone", newApp_, extracted, package_, cache_}, current_, Plain, 0,
         QStringList{leftBackup, movedAside, installed, backupGone} + ownFiles, {"Removed the installation", "Left " + linkedApps}},
        {"CURRENT a link to the installation", {linkedInstall, newApp_, extracted, package_, cache_}, current_, Plain, 0,
         QStringList{leftBackup, movedAside, installed, backupGone} + ownFiles, {"Removed the installation", "Left " + linkedInstall}},
        {"a cache folder that is not the application's",
         {current_, newApp_, home + "/extracted", home + "/TalvanePhone-update.notes.txt", home}, current_, Plain, 0,
         {"Left " + home + " alone: not the application's cache folder " + cache_, installed, backupGone, left(home + "/extracted"),
          left(home + "/TalvanePhone-update.notes.txt")},
         {"Removed " + home}},
        {"a new folder that is a folder of the user's", {current_, documents, extracted, package_, cache_}, current_, Plain, 2,
         {"ERROR: " + documents + notOurs, unusable}, {"Removed", "Moved", "Waiting", "Bundle installed"}},
        {"a new folder that is an installation outside the cache",
         {current_, home + "/extracted/TalvanePhone", home + "/extracted", package_, cache_}, current_, Plain, 2,
         {"ERROR: " + home + "/extracted/TalvanePhone" + notOurs, unusable}, {"Removed", "Moved", "Waiting", "Bundle installed"}},
        {"a new folder that is a link in extracted to the user's installation", {current_, linkedNewApp, extracted, package_, cache_},
         current_, LinkInExtracted, 2, {"ERROR: " + linkedNewApp + notOurs, unusable},
         {"Removed", "Moved", "Waiting", "Bundle installed"}},
        {"the cache folder a link to the user's folder", {current_, newApp_, extracted, package_, cache_}, current_, CacheLinked, 2,
         {"talvane-phone --updater: " + cache_ + " is a link, not the application's cache folder — nothing changed", unusable},
         {"Removed", "Moved", "Waiting", "Bundle installed"}},
        {"a new installation that does not start", {current_, newApp_, extracted, package_, cache_}, current_, NotStarting, 3,
         QStringList{leftBackup, movedAside, installed, "Cannot start " + current_ + "/bin/talvane-phone",
                     "ERROR: the new bundle at " + current_ + " did not start; the previous bundle stays at " + bak2} +
             ownFiles,
         {"Removed the backup", "App is running", "Cleanup done"}},
        {"a copy that fails, CURRENT with a trailing slash", {current_ + "/", newApp_, extracted, package_, cache_}, current_, FailingCopy, 1,
         {leftBackup, movedAside, copyFailed, "Put the previous bundle back from " + bak2},
         {"Removed", "Relaunching...", "Bundle installed"}},
        {"a copy that fails for an installation under another name", {oldName, newApp_, extracted, package_, cache_}, oldName, FailingCopy,
         1, {copyFailed}, {"Removed", "Relaunching...", "Bundle installed"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh old installation, new folder and package for each row.
        for (const QString& dir : {current_, bak2, oldName, extracted}) QDir(dir).removeRecursively();
        QFile::remove(cache_ + "/updater.log");
        writeOldApp(row.installedAt);
        writeNewApp(newApp_);
        write(newApp_ + "/.talvane-manifest", "sha256:00  bin/talvane-phone\n");
        if (row.setup == FailingCopy) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(newApp_ + "/share/zz-pipe").constData(), 0600), 0);
        }
        if (row.setup == NotStarting) {
            QFile(newApp_ + "/bin/talvane-phone").setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        if (row.setup == LinkInExtracted) {
            ASSERT_EQ(::symlink(QFile::encodeName(home + "/extracted/TalvanePhone").constData(), QFile::encodeName(linkedNewApp).constData()),
                      0);
        }
        write(package_, "package");
        // The cache folder a link to the user's folder, the real one aside for the run.
        const QString realCache = cache_ + " real";
        if (row.setup == CacheLinked) {
            ASSERT_TRUE(QDir().rename(cache_, realCache));
            ASSERT_EQ(::symlink(QFile::encodeName(home).constData(), QFile::encodeName(cache_).constData()), 0);
        }

        const int rc = runUpdater(60000, row.inputs);
        if (row.setup == CacheLinked) {
            ASSERT_TRUE(QFile::remove(cache_));
            ASSERT_TRUE(QDir().rename(realCache, cache_));
        }
        // The log, and what was printed where there was none.
        const QStringList lines = logLines() + stderr_.split('\n', Qt::SkipEmptyParts);
        const std::string log = lines.join("\n").toStdString();
        EXPECT_EQ(rc, row.rc) << log;
        for (const QString& line : row.lines) EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\n" << log;
        for (const QString& prefix : row.absentPrefixes)
            for (const QString& line : lines) EXPECT_FALSE(line.startsWith(prefix)) << line.toStdString() << "\n" << log;
        if (row.rc == 0) {
            // The new folder at the fixed name, whole; the old one and this run's backup gone.
            EXPECT_EQ(read(current_ + "/share/notes"), "new") << log;
            EXPECT_EQ(QFileInfo(current_ + "/share/link").symLinkTarget(), current_ + "/share/notes");
            EXPECT_FALSE(QFileInfo::exists(current_ + "/share/old-only"));
            EXPECT_TRUE(lines.value(lines.size() - 1).startsWith("Cleanup done at ")) << log;
        } else if (row.rc == 3) {
            // The new folder in place; the previous installation whole in this run's backup.
            EXPECT_EQ(read(current_ + "/share/notes"), "new") << log;
            EXPECT_EQ(read(bak2 + "/share/old-only"), "old") << log;
            EXPECT_EQ(read(bak2 + "/bin/talvane-phone"), "#!/bin/sh\nexit 0\n");
            EXPECT_TRUE(QFileInfo::exists(bak2 + "/.talvane-manifest"));
            EXPECT_TRUE(lines.value(lines.size() - 1).startsWith("ERROR: ")) << log;
        } else {
            // The previous installation whole where it stood; nothing part-made left.
            EXPECT_EQ(read(row.installedAt + "/share/old-only"), "old") << log;
            EXPECT_EQ(read(row.installedAt + "/bin/talvane-phone"), "#!/bin/sh\nexit 0\n");
            EXPECT_TRUE(QFileInfo::exists(row.installedAt + "/.talvane-manifest"));
            EXPECT_FALSE(QFileInfo::exists(row.installedAt + "/share/notes"));
            if (row.installedAt != current_) {
                EXPECT_FALSE(QFileInfo::exists(current_));
            }
        }
        EXPECT_FALSE(QFileInfo::exists(current_ + "/TalvanePhone")) << log;
        EXPECT_EQ(QFileInfo::exists(bak2), row.rc == 3);
        EXPECT_EQ(QFileInfo::exists(extracted), !lines.contains(cleaned));
        EXPECT_EQ(QFileInfo::exists(package_), !lines.contains(packageGone));
        // What the updater did not make, untouched.
        EXPECT_EQ(read(foreignBackup + "/mine.txt"), "not a backup");
        EXPECT_EQ(read(documents + "/letter.txt"), "dear");
        EXPECT_EQ(read(userFile), "keep");
        EXPECT_TRUE(QFileInfo(linkedPackage).isSymLink());
        EXPECT_EQ(read(home + "/extracted/thesis.txt"), "my thesis");
        EXPECT_EQ(read(home + "/extracted/TalvanePhone/share/notes"), "new");
        EXPECT_EQ(read(home + "/TalvanePhone-update.notes.txt"), "notes");
        EXPECT_EQ(read(home + "/updater.log"), "my log");
        EXPECT_EQ(read(home + "/TalvanePhone-update.gz"), "my package");
        EXPECT_TRUE(QFileInfo(home + "/extracted/TalvanePhone/bin/talvane-phone").isExecutable());
        EXPECT_EQ(read(documents + "/letter.txt"), "dear");
        EXPECT_TRUE(QFileInfo(linkedApps).isSymLink());
        EXPECT_TRUE(QFileInfo(linkedInstall).isSymLink());
        if (row.rc == 0) {
            EXPECT_TRUE(within(10000, [&] { return QFileInfo::exists(current_ + "/started"); }));
        }
        endRelaunched();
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
