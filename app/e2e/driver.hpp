#pragma once
// Drives the running application's real windows as a user does: finds a control by its
// object name in whichever top-level window holds it, clicks it at its centre, types into
// it with the keyboard, and waits (always with a bound) for what the user would see.
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <functional>

namespace talvane::e2e {

// The first visible item with this object name in any top-level Qt Quick window (popups and
// sheets included), or null.
QQuickItem* find(const QString& objectName);
// The same, only inside `window`.
QQuickItem* findIn(QQuickWindow& window, const QString& objectName);
// The first descendant of `item` (visual or QObject child) with this object name.
QQuickItem* findUnder(QQuickItem& item, const QString& objectName);

// Runs the event loop until `done` holds or `ms` pass; whether it held.
bool waitFor(const std::function<bool()>& done, int ms);
// Waits up to `ms` for a visible item of that name and returns it (null after the bound).
QQuickItem* waitForItem(const QString& objectName, int ms = 5000);

// A left click at the item's centre, through the window system's event queue.
void click(QQuickItem& item);
// Clicks the field, selects what it holds and types `text` over it, key by key.
void typeInto(QQuickItem& field, const QString& text);
// One key (Qt::Key_Return, ...) to the window that has the focus.
void press(QQuickWindow& window, int key);

// Writes the window as shown to build/screenshots/e2e/<name>.png; the path or "".
QString screenshot(QQuickWindow& window, const QString& name);

}  // namespace talvane::e2e
