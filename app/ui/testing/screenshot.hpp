#pragma once
// Offscreen windows for the application's view tests: a QML root rendered with the software
// scene graph, looked into through its object tree, and saved as a PNG under
// build/screenshots/<area>/<name>.png for people to look at.
#include <QByteArray>
#include <QObject>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

class QGuiApplication;
class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace talvane::uitest {

// Sets the offscreen platform (unless one is set), the software scene graph and the Basic
// controls style, then makes the application object. Call once, before any window.
std::unique_ptr<QGuiApplication> makeOffscreenApplication(const char* name);

// The import path of the application's QML modules (qrc:/qt/qml), for an engine of your own.
void addAppImportPaths(QQmlEngine& engine);

// build/screenshots/<area>, made if missing.
QString screenshotDir(const QString& area);

// Renders the window as it stands and writes <area>/<name>.png; the path, or "" on failure.
QString saveScreenshot(QQuickWindow& window, const QString& area, const QString& name);

// Runs the event loop for about `ms` milliseconds (animations settle, timers fire).
void settle(int ms = 50);

// Runs the event loop until `done` holds, for at most `limitMs` milliseconds; whether it
// held. An animation's end is waited for this way: on a loaded machine its frames come late,
// and a fixed stretch of time may end with it part way.
bool settleUntil(const std::function<bool()>& done, int limitMs = 5000);

// HOME and the XDG data, config and cache folders under `root`, so user defaults, stored
// files and caches are the test's own.
void pointHomeAt(const QString& root);

class OffscreenView {
public:
    explicit OffscreenView(QSize size = {380, 600});
    ~OffscreenView();
    OffscreenView(const OffscreenView&) = delete;
    OffscreenView& operator=(const OffscreenView&) = delete;

    // Makes the root item from QML text, for example "import Talvane.MainWindow\nMainView {}",
    // with the given initial (required) properties, fills the window with it and shows the
    // window. False, with errors(), when the text does not make an item.
    bool load(const QByteArray& qml, const QVariantMap& initialProperties = {});
    QString errors() const { return errors_; }

    QQmlEngine& engine();
    QQuickWindow& window();
    QQuickItem* root() const { return root_; }
    void resize(QSize size);

    // The first object under the root (the root included) with this objectName, searched
    // through the QObject children and the visual children alike.
    template <class T = QObject>
    T* find(const QString& objectName) const {
        return qobject_cast<T*>(findObject(objectName));
    }
    QObject* findObject(const QString& objectName) const;

    // Lets layout and animations settle, then writes the picture; the path, or "".
    QString save(const QString& area, const QString& name);

private:
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QQuickWindow> window_;
    QQuickItem* root_ = nullptr;
    QString errors_;
};

}  // namespace talvane::uitest
