#pragma once
// Drives the running application's real windows as a user does: finds a control by its
// object name in whichever top-level window holds it, clicks it at its centre, types into
// it with the keyboard, and waits (always with a bound) for what the user would see.
// The pointer and the keys are real X input (XTEST, through a connection of the driver's
// own), so they pass through the X server and the window manager (the tests run openbox on
// the virtual display, with-wm.sh) before the application sees them; screenshots are taken
// from the screen, with whatever covers the window.
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>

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

// Whether the pointer and keys are real X input (a display with XTEST); without it (an
// offscreen platform) they fall back to Qt's test events.
bool realInput();

// The screen position of a point of the item (its centre by default).
QPoint onScreen(QQuickItem& item);
QPoint onScreen(QQuickItem& item, QPointF at);

// A left click at the item's centre: its window is raised first, the pointer moves there,
// and the call returns once the application has taken the release (at most 2 s). Whether the
// press reached the item (not whatever came to lie where it was).
bool click(QQuickItem& item);
// The same with another button (Qt::RightButton for a context menu).
bool click(QQuickItem& item, Qt::MouseButton button);
// Two left clicks at the item's centre, close enough together for a double click; returns once
// the application has taken both releases (at most 2 s).
void doubleClick(QQuickItem& item);
// A left click at a screen position, whatever is shown there (another window, the desktop).
void clickAt(QPoint screen);
// Presses the left button at the item's centre, moves by `by` in steps, releases.
void drag(QQuickItem& item, QPointF by);
// Turns the mouse wheel over the list or page the item lies in (its nearest flickable
// ancestors) until the whole item shows inside it, at most a few dozen turns; whether it does.
// An item in no flickable shows when it lies inside its window.
bool scrollIntoView(QQuickItem& item);
// Whether the whole item shows: visible, inside its window and inside every clipping ancestor
// (a pane that clips, a list, a scrolled area).
bool wholeInView(QQuickItem& item);
// Moves the pointer over the item's centre, or to a screen position.
void hover(QQuickItem& item);
void moveTo(QPoint screen);
// Clicks the field, selects what it holds and types `text` over it, key by key.
void typeInto(QQuickItem& field, const QString& text);
// One key (Qt::Key_Return, ...) with its modifiers, to the window that has the keyboard
// focus; `window` is activated first.
void press(QQuickWindow& window, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// Types text into whatever has the keyboard focus now.
void type(const QString& text);

// Starts keeping the warnings that mean a broken window ("is not installed", "ReferenceError",
// "TypeError", "Binding loop", "Cannot read property"), every message still passed on to the
// handler before; once per program, before the application starts.
void watchQmlWarnings();
// The warnings kept since the watch began or the last take, which forgets them.
QStringList takeQmlWarnings();

// A tray host (trayer) docked at the top edge of the screen, from its making until stop() or its
// end.
class TrayHost {
public:
    TrayHost();
    ~TrayHost() { stop(); }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;
    bool started() const { return pid_ > 0; }
    // The host leaves the desktop (its process ends); waits for it to have ended.
    void stop();

private:
    int pid_ = 0;
};

// The window's title as the window system has it (what the window manager shows).
QString titleOnScreen(QWindow& window);

// The window as the screen shows it, with whatever covers it (null before it is on screen), in
// the window's device pixels.
QImage grab(QQuickWindow& window);
// Writes the window as the screen shows it to build/screenshots/e2e/<name>.png; the path or "".
QString screenshot(QQuickWindow& window, const QString& name);
// The whole screen, the same way.
QString screenshotScreen(const QString& name);

}  // namespace talvane::e2e
