#include "main-window/outsidepress.hpp"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QTimer>

OutsidePress::OutsidePress(QObject* parent) : QObject(parent) {}

OutsidePress::~OutsidePress() { release(); }

void OutsidePress::setActive(bool on) {
    if (on == active_) return;
    active_ = on;
    if (active_) hold();
    else release();
    emit activeChanged();
}

void OutsidePress::setWindow(QWindow* window) {
    if (window == window_) return;
    release();
    window_ = window;
    if (active_) hold();
    emit windowChanged();
}

void OutsidePress::hold() {
    if (holding_ || !window_) return;
    holding_ = true;
    QCoreApplication::instance()->installEventFilter(this);
    // The window system grants the grab only to a window it shows and that has the pointer's
    // focus: asked again a moment later if refused.
    if (!window_->setMouseGrabEnabled(true))
        QTimer::singleShot(50, this, [this] {
            if (holding_ && window_) window_->setMouseGrabEnabled(true);
        });
}

void OutsidePress::release() {
    if (!holding_) return;
    holding_ = false;
    QCoreApplication::instance()->removeEventFilter(this);
    if (window_) window_->setMouseGrabEnabled(false);
}

bool OutsidePress::eventFilter(QObject* watched, QEvent* event) {
    if (!holding_ || !window_) return false;
    auto* target = qobject_cast<QWindow*>(watched);
    if (!target) return false;
    if (event->type() == QEvent::FocusOut && target == window_) {
        // The keyboard went to another window (a click there, a window switch).
        QTimer::singleShot(0, this, [this] {
            if (holding_ && window_ && !window_->isActive()) emit pressedOutside();
        });
        return false;
    }
    if (event->type() != QEvent::MouseButtonPress) return false;
    if (target != window_) {
        emit pressedOutside();  // another window of ours gets the press as well
        return false;
    }
    const QPointF at = static_cast<QMouseEvent*>(event)->position();
    if (QRectF(QPointF(0, 0), window_->size()).contains(at)) return false;
    emit pressedOutside();
    return true;
}
