#pragma once
// Every top-level window of the application lies wholly on its screen's available area when
// it comes up: a window placed partly off it (by its own code, by where it was last, by the
// window manager) is moved in, and one taller or wider than the area is made to fit, down to
// its minimum size. Where a window goes is its own code's choice; this only keeps it on the
// screen. Moves after it came up are the user's and are left alone.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QWindow;

class ScreenFit : public QObject {
public:
    explicit ScreenFit(QObject* parent = nullptr);
    // Moves and sizes `window` (its frame, where the window manager has given it one) into the
    // available area of the screen it lies on most.
    static void fit(QWindow& window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A window that came up with a frame, watched for its window manager's frame margins:
    // they come in steps, and no event of the window says when the last one came, so they
    // are looked at on a short tick, a bounded number of times.
    struct Watch {
        QPointer<QWindow> window;
        int ticksLeft = 0;
    };
    void watch(QWindow& window);
    void unwatch(const QWindow& window);
    void tick();
    QList<Watch> watched_;
    QTimer ticker_;
};
