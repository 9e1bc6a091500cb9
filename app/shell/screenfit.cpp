#include "shell/screenfit.hpp"

#include <QEvent>
#include <QMargins>
#include <QVariant>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace {
// Set while a window waits for its first frame after being shown: the frame's margins (the
// window manager's title bar) are known by then at the earliest, and on a busy machine only
// some time after (the watch below fits the window again once they come).
constexpr const char* kAwaitingFrame = "_talvaneScreenFitPending";
// The frame margins a window was last fitted by.
constexpr const char* kFittedBy = "_talvaneScreenFitMargins";

QScreen* screenOf(const QWindow& window) {
    const QRect frame = window.frameGeometry();
    QScreen* best = nullptr;
    qint64 most = -1;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect common = screen->geometry() & frame;
        const qint64 area = common.isEmpty() ? 0 : qint64(common.width()) * common.height();
        if (area > most) {
            most = area;
            best = screen;
        }
    }
    return most > 0 ? best : (window.screen() ? window.screen() : QGuiApplication::primaryScreen());
}

// The application's own windows (its QML windows). A window that bypasses the window manager
// is placed by whoever hosts it: the tray icon's, which the tray host embeds, moved here was
// pulled out of the tray and never drawn there.
bool placed(const QWindow& window) {
    const Qt::WindowType type = window.type();
    return window.isTopLevel() && type != Qt::Popup && type != Qt::ToolTip && type != Qt::Desktop &&
           !window.flags().testFlag(Qt::BypassWindowManagerHint) && qobject_cast<const QQuickWindow*>(&window);
}
}  // namespace

// How often, and how many times at most, a window that came up is looked at for its frame's
// margins: for 15 s, since on a busy machine the window manager's last step can be seconds
// late, and margins that stand still a while need not be its last (the first step's are
// some). Looking costs nothing while they stay as they are.
constexpr int kTickMs = 50;
constexpr int kWatchTicks = 300;

ScreenFit::ScreenFit(QObject* parent) : QObject(parent) {
    ticker_.setInterval(kTickMs);
    connect(&ticker_, &QTimer::timeout, this, &ScreenFit::tick);
}

void ScreenFit::watch(QWindow& window) {
    unwatch(window);
    // A window without a frame has no margins to wait for.
    if (window.flags().testFlag(Qt::FramelessWindowHint)) return;
    watched_.push_back({&window, kWatchTicks});
    if (!ticker_.isActive()) ticker_.start();
}

void ScreenFit::unwatch(const QWindow& window) {
    watched_.removeIf([&](const Watch& w) { return !w.window || w.window == &window; });
    if (watched_.isEmpty()) ticker_.stop();
}

// The window manager's frame came (or changed) since the window was last fitted (by whatever
// fitted it): the window is fitted again by its frame as it now is. Moves and resizes change no margins, so the user's
// own are never undone here.
void ScreenFit::tick() {
    for (Watch& w : watched_) {
        if (!w.window || !w.window->isVisible()) {
            w.ticksLeft = 0;
            continue;
        }
        if (w.window->frameMargins() != w.window->property(kFittedBy).value<QMargins>()) fit(*w.window);
        --w.ticksLeft;
    }
    watched_.removeIf([](const Watch& w) { return !w.window || w.ticksLeft <= 0; });
    if (watched_.isEmpty()) ticker_.stop();
}

void ScreenFit::fit(QWindow& window) {
    QScreen* screen = screenOf(window);
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QMargins frame = window.frameMargins();
    const int roomWide = area.width() - frame.left() - frame.right();
    const int roomHigh = area.height() - frame.top() - frame.bottom();
    const int width = std::max(std::min(window.width(), roomWide), window.minimumWidth());
    const int height = std::max(std::min(window.height(), roomHigh), window.minimumHeight());
    if (width != window.width() || height != window.height()) window.resize(width, height);
    const QRect outer(window.x() - frame.left(), window.y() - frame.top(), width + frame.left() + frame.right(),
                      height + frame.top() + frame.bottom());
    const int x = std::clamp(outer.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width()));
    const int y = std::clamp(outer.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height()));
    if (x != outer.x() || y != outer.y()) window.setFramePosition(QPoint(x, y));
    window.setProperty(kFittedBy, QVariant::fromValue(frame));
}

bool ScreenFit::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::Show && type != QEvent::Expose && type != QEvent::Hide && type != QEvent::MouseButtonPress &&
        type != QEvent::KeyPress)
        return false;
    auto* window = qobject_cast<QWindow*>(watched);
    if (!window || !placed(*window)) return false;
    if (type == QEvent::Show) {
        fit(*window);
        window->setProperty(kAwaitingFrame, true);
        watch(*window);
    } else if (type == QEvent::Expose) {
        if (window->property(kAwaitingFrame).toBool() && window->isExposed()) {
            window->setProperty(kAwaitingFrame, QVariant());
            fit(*window);
        }
    } else {
        // Hidden, or in the user's hands: what comes next is theirs.
        unwatch(*window);
    }
    return false;
}
