#pragma once
// The busy-lamp refresh every 30 s once the main window has been shown. One timer per
// call-control object, whatever number of times the window is opened: the timer belongs to
// the call-control object (as its child), not to a window, so closing and reopening the main
// window never adds a second stream of refreshes.
#include <QObject>

class QTimer;
class SIPManager;

class BLFRefreshTimer : public QObject {
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 30'000;

    // The one timer of `sip`, made on first use.
    static BLFRefreshTimer* of(SIPManager* sip);

    // Starts the repeating timer (first tick one interval from now); does nothing while it runs.
    void start();
    bool isActive() const;
    int interval() const;

    // One tick: refreshes the lamps unless call control says they are paused.
    void tick();

private:
    explicit BLFRefreshTimer(SIPManager* sip);
    SIPManager* sip_;
    QTimer* timer_;
};
