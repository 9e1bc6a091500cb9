/*
 * Registers one process-wide environment that owns the Qt application, and gives each test its own
 * home on top of it. The home variables belong to the process, so every HomeTest points them at
 * its own directory again before the test body runs. Stores made by one test share its keychain
 * object, which lets a second store read what the first one left. Answers that come through the
 * event loop arrive only while a test pumps it with within(). Log lines are collected from the
 * fixture's construction to its destruction.
 */
#pragma once
// Shared fixture of the settings tests: a Qt application object, a private temporary
// home (HOME, XDG_DATA_HOME and XDG_CONFIG_HOME all point into it, so no test touches
// the real home), a fresh secure store on a file keychain there, and captured log lines.
#include "keychain/filekeychain.hpp"
#include "settings/log.hpp"
#include "settings/store/keychainmanager.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The home variables are set before the application object exists, so nothing that starts
        // with it can see the real home.
        home_ = std::make_unique<QTemporaryDir>();
        pointHomeAt(home_->path());
        // QCoreApplication keeps references to argc and argv, so they must outlive it; locals of
        // this method would dangle.
        static int argc = 1;
        static char name[] = "talvane-settings-tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override {
        app_.reset();
        home_.reset();
    }
    static void pointHomeAt(const QString& root) {
        qputenv("HOME", root.toUtf8());
        qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
        qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
    }

private:
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<QCoreApplication> app_;
};

// googletest takes ownership of the environment and deletes it. Being inline, the variable
// registers it once per program, however many sources include this header.
inline ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Runs this thread's event loop (where the keychain's answers arrive) until `done` holds;
// false when it still does not after `ms` milliseconds.
inline bool within(int ms, const std::function<bool()>& done) {
    // The condition is tested before the deadline, so even within(0, ...) checks it once, and a
    // result from the last round of events still counts. A value of -1 never expires.
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
        ::usleep(2000);
    }
    return true;
}

class LogCapture {
public:
    LogCapture() {
        // The sink holds this object's address and replaces the previous sink without forwarding
        // to it. Nested captures must therefore end in reverse order, each putting back the sink
        // it found.
        previous_ = tvplog::setSink([this](const QString& line) {
            QMutexLocker lock(&mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { tvplog::setSink(std::move(previous_)); }
    QStringList lines() const {
        // Returns a copy made under the lock, so callers can walk it while other threads go on
        // logging.
        QMutexLocker lock(&mutex_);
        return lines_;
    }
    int count(const QString& line) const { return static_cast<int>(lines().count(line)); }
    bool contains(const QString& line) const { return lines().contains(line); }
    bool anyStartsWith(const QString& prefix) const {
        for (const auto& l : lines())
            if (l.startsWith(prefix)) return true;
        return false;
    }
    void clear() {
        QMutexLocker lock(&mutex_);
        lines_.clear();
    }

private:
    mutable QMutex mutex_;
    QStringList lines_;
    tvplog::Sink previous_;
};

// Looks through the process's writable private memory (heap, anonymous mappings, stacks) for
// a byte string that the caller holds only masked (each byte XOR mask), so the search itself
// never puts the string in memory. True when it is found anywhere.
inline bool inProcessMemory(const QByteArray& masked, char mask) {
    if (masked.isEmpty()) return false;
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (!maps || mem < 0) {
        if (maps) std::fclose(maps);
        if (mem >= 0) ::close(mem);
        ADD_FAILURE() << "the process's memory cannot be read";
        return false;
    }
    // Bytes are unmasked one at a time for comparison, so the wanted string is never assembled
    // here.
    const char first = static_cast<char>(masked[0] ^ mask);
    std::vector<char> chunk(1 << 20);
    bool found = false;
    char line[512];
    while (!found && std::fgets(line, sizeof line, maps)) {
        unsigned long from = 0, to = 0;
        char perms[8] = {};
        char path[256] = {};
        // An anonymous mapping has no path, so three converted fields are enough and path stays
        // empty.
        if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %255[^\n]", &from, &to, perms, path) < 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w') continue;
        if (path[0] && std::strcmp(path, "[heap]") != 0 && std::strncmp(path, "[stack", 6) != 0) continue;
        // Consecutive chunks share size - 1 bytes, so a match across their border is still found.
        // For 16 bytes the overlap is 15: the first 1048576-byte chunk tests starts up to offset
        // 1048560, and the next begins at 1048561.
        const std::size_t overlap = static_cast<std::size_t>(masked.size()) - 1;
        for (unsigned long at = from; !found && at < to;) {
            const std::size_t want = std::min<unsigned long>(chunk.size(), to - at);
            const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
            if (got <= 0) break;
            for (ssize_t i = 0; !found && i + static_cast<ssize_t>(masked.size()) <= got; ++i) {
                if (chunk[static_cast<std::size_t>(i)] != first) continue;
                qsizetype k = 1;
                while (k < masked.size() && chunk[static_cast<std::size_t>(i + k)] == static_cast<char>(masked[k] ^ mask)) ++k;
                found = k == masked.size();
            }
            // Ends the region once only the overlap is left. Without this, the step below would be
            // zero and the loop would read the same tail forever.
            if (static_cast<std::size_t>(got) <= overlap) break;
            at += static_cast<unsigned long>(got) - (static_cast<std::size_t>(got) < want ? 0 : overlap);
        }
    }
    std::memset(chunk.data(), 0, chunk.size());
    std::fclose(maps);
    ::close(mem);
    return found;
}

class HomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes googletest skip the test body, so no test runs without its
        // temporary home.
        ASSERT_TRUE(home_.isValid());
        QtEnvironment::pointHomeAt(home_.path());
        appFolder_ = home_.path() + "/data/TalvanePhone";
        secureFolder_ = appFolder_ + "/secure";
        keychainFolder_ = home_.path() + "/config/TalvanePhone-keychain";
        fileKeychain_ = std::make_shared<platform::keychain::FileKeychain>(keychainFolder_.toStdString());
    }

    std::unique_ptr<KeychainManager> newSecureStore() {
        return std::make_unique<KeychainManager>(QString(), fileKeychain_);
    }

    static QByteArray readAll(const QString& path) {
        QFile f(path);
        // A file that is missing or cannot be opened gives the same empty result as an empty file.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void writeAll(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        // ASSERT_TRUE needs a void function and leaves only this helper; the calling test goes on
        // unless it checks for the failure.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    static QJsonDocument readJson(const QString& path) { return QJsonDocument::fromJson(readAll(path)); }
    static QByteArray fixture(const char* name) {
        return readAll(QStringLiteral(TEST_DATA_DIR "/fixtures/") + QLatin1String(name));
    }
    QStringList filesUnder(const QString& folder, const QString& prefix) const {
        QStringList out;
        // Hidden files count too, but subfolders are not entered.
        for (const auto& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
            if (name.startsWith(prefix)) out.push_back(folder + "/" + name);
        return out;
    }

    // Declared first and so destroyed last: the directory outlives the keychain and the log
    // capture.
    QTemporaryDir home_;
    QString appFolder_;
    QString secureFolder_;
    QString keychainFolder_;
    std::shared_ptr<platform::keychain::FileKeychain> fileKeychain_;
    LogCapture log_;
};

}  // namespace testsupport
