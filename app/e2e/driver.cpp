#include "e2e/driver.hpp"

#include "e2e/xinput.hpp"
#include "ui/testing/screenshot.hpp"

#include <QDeadlineTimer>
#include <QMutex>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include <utility>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace talvane::e2e {

namespace {
bool shown(const QQuickItem& item) {
    return item.isVisible() && item.width() > 0 && item.height() > 0;
}

QQuickItem* search(QObject& node, const QString& name) {
    auto* item = qobject_cast<QQuickItem*>(&node);
    if (item && item->objectName() == name && shown(*item)) return item;
    if (item) {
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = search(*child, name)) return found;
    }
    // Objects held only as QObject children (a popup's items under the overlay, a delegate's
    // helpers); a child item of this item was searched above: searched again, every level
    // would double the work. A window a view made (a Loader's Window) is a window of its own,
    // searched as such: its items do not show in the window that holds the view, and may show
    // while it is hidden.
    for (QObject* child : node.children()) {
        if (child->isWindowType()) continue;
        if (auto* childItem = qobject_cast<QQuickItem*>(child); childItem && item && childItem->parentItem() == item) continue;
        if (QQuickItem* found = search(*child, name)) return found;
    }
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

namespace {

// What the application has taken from the window system: counted as Qt hands the events to
// its windows, so a step waits for the input to have arrived rather than for a fixed time.
// While a click is aimed at an item, a press that reaches the application outside that item
// (the layout moved between the aim and the press: a banner went away, a list grew) is kept
// from the application with its release, and counted as a miss, so the click can aim again
// instead of pressing whatever came to lie there.
class Arrivals : public QObject {
public:
    int releases = 0, keyReleases = 0, misses = 0;
    QPointer<QQuickItem> aim;
    static Arrivals& instance() {
        static Arrivals* arrivals = [] {
            auto* made = new Arrivals;
            QCoreApplication::instance()->installEventFilter(made);
            return made;
        }();
        return *arrivals;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QWindow*>(watched);
        if (!window) return false;
        if (event->type() == QEvent::MouseButtonPress && aim) {
            const QPointF at = static_cast<QMouseEvent*>(event)->position();
            const bool hit = aim->window() == window && aim->contains(aim->mapFromScene(at));
            aim = nullptr;
            if (!hit) {
                ++misses;
                swallowRelease_ = true;
                return true;
            }
        }
        if (event->type() == QEvent::MouseButtonRelease) {
            ++releases;
            if (swallowRelease_) {
                swallowRelease_ = false;
                return true;
            }
        }
        if (event->type() == QEvent::KeyRelease) ++keyReleases;
        return false;
    }

private:
    bool swallowRelease_ = false;
};

// The window under the pointer at `screen` is `window`: raised and activated if something
// covers it, within a bound; whether it is. A window manager on a busy machine may take
// seconds to restack, so the bound is generous; a press that would still land on another
// window says so in the log, where the test's own failure will be read.
bool uncover(QWindow& window, QPoint screen) {
    x::moveTo(screen.x(), screen.y());
    x::sync();
    if (x::showsAt(window.winId(), screen.x(), screen.y())) return true;
    window.raise();
    window.requestActivate();
    const bool reached = waitFor([&] {
        x::moveTo(screen.x(), screen.y());
        x::sync();
        return x::showsAt(window.winId(), screen.x(), screen.y());
    }, 5000);
    if (!reached)
        qWarning("e2e driver: another window still covers (%d, %d) of '%s' after 5 s; the input goes to it",
                 screen.x(), screen.y(), qPrintable(window.title()));
    return reached;
}

void releaseAndWait(int before, int number = 1) {
    x::button(number, false);
    x::sync();
    waitFor([&] { return Arrivals::instance().releases > before; }, 2000);
    QTest::qWait(30);
}

// The window has the keyboard: raised and activated within a bound as generous as
// uncover's, and a key that would go elsewhere says so in the log.
bool focus(QWindow& window) {
    if (window.isActive()) return true;
    window.raise();
    window.requestActivate();
    const bool active = waitFor([&] { return window.isActive(); }, 5000);
    if (!active) qWarning("e2e driver: '%s' is not active after 5 s; keys go elsewhere", qPrintable(window.title()));
    return active;
}

// One key down and up with its modifiers, then the wait for the application to take it.
void tap(std::uint32_t keysym, Qt::KeyboardModifiers modifiers) {
    std::uint32_t held[4];
    const int count = x::modifierKeysyms(static_cast<int>(modifiers), held);
    const int before = Arrivals::instance().keyReleases;
    for (int i = 0; i < count; ++i) x::key(held[i], true);
    x::key(keysym, true);
    x::key(keysym, false);
    for (int i = count - 1; i >= 0; --i) x::key(held[i], false);
    x::sync();
    waitFor([&] { return Arrivals::instance().keyReleases > before; }, 2000);
}

}  // namespace

bool realInput() {
    static const bool real = [] {
        if (QGuiApplication::platformName() != QLatin1String("xcb") || !x::available()) return false;
        if (!x::windowManagerRunning())
            qWarning("e2e driver: no window manager runs on the display; windows are neither framed nor focused "
                     "as on a desktop (app/e2e/with-wm.sh starts one)");
        Arrivals::instance();
        return true;
    }();
    return real;
}

QPoint onScreen(QQuickItem& item) { return onScreen(item, QPointF(item.width() / 2, item.height() / 2)); }

QPoint onScreen(QQuickItem& item, QPointF at) {
    QQuickWindow* window = item.window();
    if (!window) return {};
    const QPointF scene = item.mapToScene(at);
    const qreal ratio = window->devicePixelRatio();
    int rootX = 0, rootY = 0;
    if (realInput() && x::toRoot(window->winId(), qRound(scene.x() * ratio), qRound(scene.y() * ratio), rootX, rootY))
        return {rootX, rootY};
    return window->mapToGlobal(scene.toPoint());
}

bool click(QQuickItem& item) { return click(item, Qt::LeftButton); }

bool click(QQuickItem& item, Qt::MouseButton button) {
    QQuickWindow* window = item.window();
    if (!window) return false;
    if (!realInput()) {
        window->requestActivate();
        const QPoint centre = item.mapToScene(QPointF(item.width() / 2, item.height() / 2)).toPoint();
        QTest::mouseClick(window, button, Qt::NoModifier, centre);
        QTest::qWait(30);
        return true;
    }
    Arrivals& arrivals = Arrivals::instance();
    const QPointer<QQuickItem> target(&item);
    for (int attempt = 1; target; ++attempt) {
        const QPoint at = onScreen(item);
        uncover(*window, at);
        const int before = arrivals.releases, missed = arrivals.misses;
        arrivals.aim = &item;
        const int number = button == Qt::RightButton ? 3 : button == Qt::MiddleButton ? 2 : 1;
        x::button(number, true);
        releaseAndWait(before, number);
        arrivals.aim = nullptr;
        if (arrivals.misses == missed) return true;
        if (attempt == 3) {
            qWarning("e2e driver: three presses at '%s' found it moved away each time; nothing was clicked",
                     qPrintable(item.objectName()));
            return false;
        }
        qWarning("e2e driver: '%s' moved before the press at (%d, %d) arrived; aiming again",
                 qPrintable(item.objectName()), at.x(), at.y());
    }
    return false;
}

namespace {
// The part of `item` (its own coordinates) that lies outside `view`'s visible rectangle,
// vertically: negative above, positive below, 0 when it lies within.
qreal verticalOverhang(QQuickItem& item, QQuickItem& view) {
    const QRectF inView = item.mapRectToItem(&view, QRectF(0, 0, item.width(), item.height()));
    if (inView.top() < 0) return inView.top();
    if (inView.bottom() > view.height()) return std::min(inView.bottom() - view.height(), inView.top());
    return 0;
}
}  // namespace

bool scrollIntoView(QQuickItem& item) {
    const QPointer<QQuickItem> target(&item);
    for (QQuickItem* view = item.parentItem(); view && target; view = view->parentItem()) {
        if (!view->inherits("QQuickFlickable")) continue;
        // Turned over the view's left edge, clear of the controls inside it that take the wheel
        // themselves (a text area, a list inside the page).
        for (int turn = 0; turn < 60 && target; ++turn) {
            const qreal over = verticalOverhang(item, *view);
            if (over == 0) break;
            const QPoint at = onScreen(*view, QPointF(3, view->height() / 2));
            if (realInput()) {
                if (QQuickWindow* window = view->window()) uncover(*window, at);
                const int wheel = over < 0 ? 4 : 5;
                x::button(wheel, true);
                x::button(wheel, false);
                x::sync();
                QTest::qWait(40);
                // The view glides after a turn: aimed at once, a click would miss what moves on.
                waitFor([&] { return !view->property("moving").toBool(); }, 1500);
            } else if (QQuickWindow* window = view->window()) {
                QWheelEvent event(view->mapToScene(QPointF(3, view->height() / 2)), at, QPoint(), QPoint(0, over < 0 ? 120 : -120),
                                  Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                QCoreApplication::sendEvent(window, &event);
                QTest::qWait(20);
            }
        }
        if (!target || verticalOverhang(item, *view) != 0) return false;
    }
    if (!target) return false;
    QQuickWindow* window = item.window();
    if (!window) return false;
    const QRectF inWindow = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
    return QRectF(0, 0, window->width(), window->height()).adjusted(-0.5, -0.5, 0.5, 0.5).contains(inWindow);
}

bool wholeInView(QQuickItem& item) {
    QQuickWindow* window = item.window();
    if (!window || !item.isVisible() || item.width() <= 0 || item.height() <= 0) return false;
    const QRectF full = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
    QRectF seen = full & QRectF(0, 0, window->width(), window->height());
    for (QQuickItem* at = item.parentItem(); at; at = at->parentItem())
        if (at->clip()) seen &= at->mapRectToScene(QRectF(0, 0, at->width(), at->height()));
    return std::abs(seen.width() - full.width()) < 0.5 && std::abs(seen.height() - full.height()) < 0.5;
}

void doubleClick(QQuickItem& item) {
    QQuickWindow* window = item.window();
    if (!window) return;
    if (!realInput()) {
        window->requestActivate();
        const QPoint centre = item.mapToScene(QPointF(item.width() / 2, item.height() / 2)).toPoint();
        QTest::mouseDClick(window, Qt::LeftButton, Qt::NoModifier, centre);
        QTest::qWait(30);
        return;
    }
    const QPoint at = onScreen(item);
    uncover(*window, at);
    const int before = Arrivals::instance().releases;
    // Both clicks go to the server at once: no wait between them may stretch the pair apart.
    for (int i = 0; i < 2; ++i) {
        x::button(1, true);
        x::button(1, false);
    }
    x::sync();
    waitFor([&] { return Arrivals::instance().releases >= before + 2; }, 2000);
    QTest::qWait(30);
}

void clickAt(QPoint screen) {
    x::moveTo(screen.x(), screen.y());
    x::button(1, true);
    x::button(1, false);
    x::sync();
    QTest::qWait(150);
}

void drag(QQuickItem& item, QPointF by) {
    QQuickWindow* window = item.window();
    if (!window) return;
    if (!realInput()) {
        const QPoint from = item.mapToScene(QPointF(item.width() / 2, item.height() / 2)).toPoint();
        QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, from);
        for (int step = 1; step <= 10; ++step)
            QTest::mouseMove(window, from + (by * step / 10).toPoint(), 15);
        QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, from + by.toPoint());
        QTest::qWait(30);
        return;
    }
    const QPoint from = onScreen(item);
    uncover(*window, from);
    const int before = Arrivals::instance().releases;
    x::button(1, true);
    x::sync();
    QTest::qWait(30);
    for (int step = 1; step <= 12; ++step) {
        const QPoint at = from + (by * step / 12).toPoint();
        x::moveTo(at.x(), at.y());
        x::sync();
        QTest::qWait(20);
    }
    releaseAndWait(before);
}

void hover(QQuickItem& item) {
    if (!realInput()) {
        if (QQuickWindow* window = item.window())
            QTest::mouseMove(window, item.mapToScene(QPointF(item.width() / 2, item.height() / 2)).toPoint());
        return;
    }
    moveTo(onScreen(item));
}

void moveTo(QPoint screen) {
    x::moveTo(screen.x(), screen.y());
    x::sync();
    QTest::qWait(50);
}

void type(const QString& text) {
    if (!realInput()) {
        if (QWindow* window = QGuiApplication::focusWindow())
            for (const QChar ch : text) QTest::keyClick(window, ch.toLatin1());
        QTest::qWait(30);
        return;
    }
    for (const char32_t ch : text.toUcs4()) {
        const int before = Arrivals::instance().keyReleases;
        x::typeCharacter(ch);
        x::sync();
        waitFor([&] { return Arrivals::instance().keyReleases > before; }, 2000);
    }
    QTest::qWait(30);
}

void typeInto(QQuickItem& field, const QString& text) {
    click(field);
    QQuickWindow* window = field.window();
    if (!window) return;
    press(*window, Qt::Key_A, Qt::ControlModifier);
    if (text.isEmpty()) press(*window, Qt::Key_Backspace);
    type(text);
}

void press(QQuickWindow& window, int key, Qt::KeyboardModifiers modifiers) {
    if (!realInput()) {
        QTest::keyClick(&window, static_cast<Qt::Key>(key), modifiers);
        QTest::qWait(30);
        return;
    }
    focus(window);
    const std::uint32_t keysym = x::keysymOf(key);
    // A character the keyboard types with Shift (#, *, +) is typed as the character.
    if (modifiers == Qt::NoModifier && keysym >= 0x21 && keysym <= 0x7e && !(keysym >= 'a' && keysym <= 'z'))
        type(QString(QChar(static_cast<char16_t>(keysym))));
    else
        tap(keysym, modifiers);
    QTest::qWait(30);
}

namespace {
// Lets the window put its latest frame on the screen (bounded), so the grab shows it.
void awaitFrame(QQuickWindow& window) {
    bool swapped = false;
    const auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] { swapped = true; });
    window.update();
    waitFor([&] { return swapped; }, 500);
    QObject::disconnect(connection);
    QTest::qWait(30);
}

QString save(const QImage& picture, const QString& name) {
    if (picture.isNull()) return {};
    const QString path = uitest::screenshotDir(QStringLiteral("e2e")) + QLatin1Char('/') + name + QStringLiteral(".png");
    return picture.save(path, "PNG") ? path : QString();
}
}  // namespace

namespace {
QMutex warningsLock;
QStringList warningsKept;
QtMessageHandler passedOn = nullptr;

void keepWarning(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    static const char* const marks[] = {"is not installed", "ReferenceError", "TypeError", "Binding loop",
                                        "Cannot read property"};
    for (const char* mark : marks)
        if (text.contains(QLatin1String(mark))) {
            QMutexLocker hold(&warningsLock);
            warningsKept << text;
            break;
        }
    if (passedOn) passedOn(type, context, text);
}
}  // namespace

void watchQmlWarnings() {
    static const bool installed = [] {
        passedOn = qInstallMessageHandler(keepWarning);
        return true;
    }();
    (void)installed;
}

QStringList takeQmlWarnings() {
    QMutexLocker hold(&warningsLock);
    return std::exchange(warningsKept, {});
}

TrayHost::TrayHost() {
    const char* argv[] = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "96",
                          "--heighttype", "pixel", "--height", "28", "--SetDockType", "true", nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "trayer", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) pid_ = pid;
}

void TrayHost::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
}

QString titleOnScreen(QWindow& window) {
    if (!realInput()) return window.title();
    return QString::fromStdString(x::windowName(window.winId()));
}

QImage grab(QQuickWindow& window) {
    if (!realInput() || !window.isExposed() || !window.screen()) return window.isExposed() ? window.grabWindow() : QImage();
    awaitFrame(window);
    int rootX = 0, rootY = 0;
    if (!x::toRoot(window.winId(), 0, 0, rootX, rootY)) return window.grabWindow();
    const qreal ratio = window.devicePixelRatio();
    return window.screen()->grabWindow(0, rootX, rootY, qRound(window.width() * ratio), qRound(window.height() * ratio)).toImage();
}

QString screenshot(QQuickWindow& window, const QString& name) {
    if (!realInput() || !window.isExposed() || !window.screen())
        return uitest::saveScreenshot(window, QStringLiteral("e2e"), name);
    const QImage picture = grab(window);
    return picture.isNull() ? uitest::saveScreenshot(window, QStringLiteral("e2e"), name) : save(picture, name);
}

QString screenshotScreen(const QString& name) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (auto* quick = qobject_cast<QQuickWindow*>(window); quick && quick->isExposed()) awaitFrame(*quick);
    return save(screen->grabWindow(0).toImage(), name);
}

}  // namespace talvane::e2e
