#pragma once
// A menu drawn inside a window closes on a press anywhere else, as a desktop menu does: while
// `active`, the window holds the pointer, so a press on the desktop or another program reaches
// it outside its own rectangle; that press, a press on another window of the application and
// the window losing the keyboard each emit `pressedOutside`. The press outside the rectangle
// goes nowhere else. (A press inside the window but outside the menu is the menu's own: a
// modal menu closes on it and keeps it from what lies below.)
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

class OutsidePress : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(QWindow* window READ window WRITE setWindow NOTIFY windowChanged)

public:
    explicit OutsidePress(QObject* parent = nullptr);
    ~OutsidePress() override;

    bool active() const { return active_; }
    void setActive(bool on);
    QWindow* window() const { return window_; }
    void setWindow(QWindow* window);

signals:
    void activeChanged();
    void windowChanged();
    void pressedOutside();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void hold();
    void release();

    bool active_ = false;
    bool holding_ = false;
    QPointer<QWindow> window_;
};
