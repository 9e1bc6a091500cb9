#include "shell/screenfit.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace {
// Set while a window waits for its first frame after being shown: the frame's margins (the
// window manager's title bar) are known only then.
constexpr const char* kAwaitingFrame = "_talvaneScreenFitPending";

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

ScreenFit::ScreenFit(QObject* parent) : QObject(parent) {}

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
}

bool ScreenFit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Show && event->type() != QEvent::Expose) return false;
    auto* window = qobject_cast<QWindow*>(watched);
    if (!window || !placed(*window)) return false;
    if (event->type() == QEvent::Show) {
        fit(*window);
        window->setProperty(kAwaitingFrame, true);
    } else if (window->property(kAwaitingFrame).toBool() && window->isExposed()) {
        window->setProperty(kAwaitingFrame, QVariant());
        fit(*window);
    }
    return false;
}
