/*
 * Hosts a QML root item in a software-rendered window, offscreen by default, so a test can drive
 * it, look into it and save its picture. The environment and the application object come first; a
 * view then makes its own engine and window, load() turns QML text into the root item and shows
 * it, and findObject() and save() work on the result. Waits go through settleUntil(), which turns
 * the event loop by hand, so no exec() is needed.
 */
#include "ui/testing/screenshot.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QThread>
#include <QtQml/qqmlextensionplugin.h>

// The shared UI module is linked statically: its types register through this import.
Q_IMPORT_QML_PLUGIN(Talvane_UIPlugin)

namespace talvane::uitest {

std::unique_ptr<QGuiApplication> makeOffscreenApplication(const char* name) {
    // Qt reads these variables while the application and the first controls are made, so they are
    // set before either. A platform already in the environment is kept; the style is overwritten.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // QGuiApplication holds on to argc by reference and to the argv pointers for its whole life,
    // so they live in statics and not on this stack frame.
    static int argc = 1;
    static QByteArray stored;
    stored = name;
    static char* argv[] = {stored.data(), nullptr};
    return std::make_unique<QGuiApplication>(argc, argv);
}

void pointHomeAt(const QString& root) {
    qputenv("HOME", root.toUtf8());
    qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/cache")).toUtf8());
}

void addAppImportPaths(QQmlEngine& engine) { engine.addImportPath(QStringLiteral("qrc:/qt/qml")); }

QString screenshotDir(const QString& area) {
    const QString dir = QStringLiteral(TALVANE_SCREENSHOT_ROOT) + QLatin1Char('/') + area;
    QDir().mkpath(dir);
    return dir;
}

// The condition never holds, so the whole time is spent and the false result is expected.
void settle(int ms) { (void)settleUntil([] { return false; }, ms); }

bool settleUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    // The condition is asked before the clock, so one that already holds returns true even with a
    // limit of 0.
    while (!done()) {
        if (clock.elapsed() >= limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
        QThread::msleep(2);
    }
    return true;
}

QString saveScreenshot(QQuickWindow& window, const QString& area, const QString& name) {
    const QImage picture = window.grabWindow();
    if (picture.isNull()) return {};
    const QString path = screenshotDir(area) + QLatin1Char('/') + name + QStringLiteral(".png");
    return picture.save(path, "PNG") ? path : QString();
}

OffscreenView::OffscreenView(QSize size)
    : engine_(std::make_unique<QQmlEngine>()), window_(std::make_unique<QQuickWindow>()) {
    addAppImportPaths(*engine_);
    window_->resize(size);
    // Nothing binds the root to the window, so its size is carried over here. Until load()
    // succeeds root_ is null and a resize changes the window alone.
    QObject::connect(window_.get(), &QQuickWindow::widthChanged, window_.get(), [this] {
        if (root_) root_->setWidth(window_->width());
    });
    QObject::connect(window_.get(), &QQuickWindow::heightChanged, window_.get(), [this] {
        if (root_) root_->setHeight(window_->height());
    });
}

OffscreenView::~OffscreenView() {
    // The root has only a visual parent, so the view deletes it itself, while its engine still
    // exists. Nulling root_ keeps the size handlers off the dead item as the window goes.
    delete root_;
    root_ = nullptr;
    window_.reset();
    engine_.reset();
}

QQmlEngine& OffscreenView::engine() { return *engine_; }
QQuickWindow& OffscreenView::window() { return *window_; }

void OffscreenView::resize(QSize size) {
    window_->resize(size);
    settle(20);
}

bool OffscreenView::load(const QByteArray& qml, const QVariantMap& initialProperties) {
    QQmlComponent component(engine_.get());
    component.setData(qml, QUrl(QStringLiteral("qrc:/talvane-test/Root.qml")));
    QObject* made = component.isReady() ? component.createWithInitialProperties(initialProperties) : nullptr;
    if (!made) {
        errors_ = component.errorString();
        return false;
    }
    root_ = qobject_cast<QQuickItem*>(made);
    if (!root_) {
        errors_ = QStringLiteral("the root object is not an item");
        delete made;
        return false;
    }
    root_->setParentItem(window_->contentItem());
    root_->setSize(window_->size());
    window_->show();
    const QDeadlineTimer deadline(3000);
    while (!window_->isExposed() && !deadline.hasExpired()) settle(10);
    settle(30);
    return true;
}

namespace {

// Depth first over both trees: items made by a Repeater or a Loader are children of their
// visual parent only, and non-visual objects (a Menu, a Timer) of their QObject parent only.
QObject* findIn(QObject* object, const QString& objectName) {
    if (object->objectName() == objectName) return object;
    for (QObject* child : object->children())
        if (QObject* found = findIn(child, objectName)) return found;
    // A child item whose QObject parent is this object was searched in the loop above, so just the
    // others are entered here.
    if (auto* item = qobject_cast<QQuickItem*>(object))
        for (QQuickItem* child : item->childItems())
            if (child->parent() != object)
                if (QObject* found = findIn(child, objectName)) return found;
    return nullptr;
}

}  // namespace

QObject* OffscreenView::findObject(const QString& objectName) const {
    return root_ ? findIn(root_, objectName) : nullptr;
}

QString OffscreenView::save(const QString& area, const QString& name) {
    settle(250);
    return saveScreenshot(*window_, area, name);
}

}  // namespace talvane::uitest
