#pragma once
// Shared fixture of the settings tests: a Qt application object, a private temporary
// home (HOME, XDG_DATA_HOME and XDG_CONFIG_HOME all point into it, so no test touches
// the real home), a fresh secure store on a file keychain there, and captured log lines.
#include "keychain/filekeychain.hpp"
#include "settings/log.hpp"
#include "settings/store/keychainmanager.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QTemporaryDir>

#include <memory>

namespace testsupport {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::make_unique<QTemporaryDir>();
        pointHomeAt(home_->path());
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

inline ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class LogCapture {
public:
    LogCapture() {
        previous_ = tvplog::setSink([this](const QString& line) {
            QMutexLocker lock(&mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { tvplog::setSink(std::move(previous_)); }
    QStringList lines() const {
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

class HomeTest : public ::testing::Test {
protected:
    void SetUp() override {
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
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void writeAll(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    static QJsonDocument readJson(const QString& path) { return QJsonDocument::fromJson(readAll(path)); }
    static QByteArray fixture(const char* name) {
        return readAll(QStringLiteral(TEST_DATA_DIR "/fixtures/") + QLatin1String(name));
    }
    QStringList filesUnder(const QString& folder, const QString& prefix) const {
        QStringList out;
        for (const auto& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
            if (name.startsWith(prefix)) out.push_back(folder + "/" + name);
        return out;
    }

    QTemporaryDir home_;
    QString appFolder_;
    QString secureFolder_;
    QString keychainFolder_;
    std::shared_ptr<platform::keychain::FileKeychain> fileKeychain_;
    LogCapture log_;
};

}  // namespace testsupport
