#include "e2e/driver.hpp"

#include "ui/testing/screenshot.hpp"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QTest>

namespace talvane::e2e {

namespace {
bool shown(const QQuickItem& item) {
    return item.isVisible() && item.width() > 0 && item.height() > 0;
}

QQuickItem* search(QObject& node, const QString& name) {
    if (auto* item = qobject_cast<QQuickItem*>(&node); item && item->objectName() == name && shown(*item)) return item;
    if (auto* item = qobject_cast<QQuickItem*>(&node)) {
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = search(*child, name)) return found;
    }
    for (QObject* child : node.children())
        if (QQuickItem* found = search(*child, name)) return found;
    return nullptr;
}
}  // namespace

QQuickItem* findUnder(QQuickItem& item, const QString& objectName) { return search(item, objectName); }

QQuickItem* findIn(QQuickWindow& window, const QString& objectName) {
    if (!window.isVisible()) return nullptr;
    return search(*window.contentItem(), objectName);
}

QQuickItem* find(const QString& objectName) {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (auto* quick = qobject_cast<QQuickWindow*>(window))
            if (QQuickItem* found = findIn(*quick, objectName)) return found;
    }
    return nullptr;
}

bool waitFor(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(20);
    }
    return true;
}

QQuickItem* waitForItem(const QString& objectName, int ms) {
    QQuickItem* item = nullptr;
    waitFor([&] { return (item = find(objectName)) != nullptr; }, ms);
    return item;
}

void click(QQuickItem& item) {
    QQuickWindow* window = item.window();
    if (!window) return;
    window->requestActivate();
    const QPoint centre = item.mapToScene(QPointF(item.width() / 2, item.height() / 2)).toPoint();
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
    QTest::qWait(30);
}

void typeInto(QQuickItem& field, const QString& text) {
    click(field);
    QQuickWindow* window = field.window();
    if (!window) return;
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    if (text.isEmpty()) QTest::keyClick(window, Qt::Key_Backspace);
    for (const QChar ch : text) QTest::keyClick(window, ch.toLatin1());
    QTest::qWait(30);
}

void press(QQuickWindow& window, int key) {
    QTest::keyClick(&window, static_cast<Qt::Key>(key));
    QTest::qWait(30);
}

QString screenshot(QQuickWindow& window, const QString& name) {
    return uitest::saveScreenshot(window, QStringLiteral("e2e"), name);
}

}  // namespace talvane::e2e
