#pragma once
// Shared fixture of the shell tests: an offscreen QApplication (software scene graph, so QML
// windows render without a GPU), a private home and runtime folder, and captured log lines.
#include "settings/log.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <unistd.h>

namespace shelltest {

inline constexpr char kDamagedSettings[] = "{\"uiSettings\": {\"logLevel\": \"detailed\"  <cut short>";

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::make_unique<QTemporaryDir>();
        const QString root = home_->path();
        qputenv("HOME", root.toUtf8());
        qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
        qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
        qputenv("XDG_RUNTIME_DIR", (root + "/run").toUtf8());
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        // The home starts with a settings file the store cannot read: whatever the shell saves
        // (at quit above all) must leave it in place (ShellWindowsTest checks it).
        QDir().mkpath(root + "/data/TalvanePhone");
        QFile damaged(root + "/data/TalvanePhone/settings.json");
        if (damaged.open(QIODevice::WriteOnly)) damaged.write(kDamagedSettings);
        static int argc = 1;
        static char name[] = "talvane-shell-tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override {
        app_.reset();
        home_.reset();
    }
    static QString home() { return QString::fromLocal8Bit(qgetenv("HOME")); }

private:
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Runs the event loop until done holds; false when it still does not after ms milliseconds.
inline bool within(int ms, const std::function<bool()>& done) {
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
        ::usleep(2000);
    }
    return true;
}

// An item by its object name, through the object tree and the visual tree alike: a repeater's
// and a loader's items hang off the latter only.
inline QQuickItem* findIn(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    if (auto* found = item->findChild<QQuickItem*>(name)) return found;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findIn(child, name)) return found;
    return nullptr;
}

inline QQuickItem* findItem(QQuickWindow* window, const char* name) {
    if (!window) return nullptr;
    if (auto* found = window->findChild<QQuickItem*>(QString::fromLatin1(name))) return found;
    return findIn(window->contentItem(), QString::fromLatin1(name));
}

class LogLines {
public:
    LogLines() {
        previous_ = tvplog::setSink([this](const QString& line) {
            QMutexLocker lock(&mutex_);
            lines_.push_back(line);
        });
    }
    ~LogLines() { tvplog::setSink(std::move(previous_)); }
    QStringList lines() const {
        QMutexLocker lock(&mutex_);
        return lines_;
    }
    bool contains(const QString& line) const { return lines().contains(line); }
    int count(const QString& line) const { return static_cast<int>(lines().count(line)); }
    void clear() {
        QMutexLocker lock(&mutex_);
        lines_.clear();
    }

private:
    mutable QMutex mutex_;
    QStringList lines_;
    tvplog::Sink previous_;
};

}  // namespace shelltest
