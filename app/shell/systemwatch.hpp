#pragma once
// Where sleep, wake and network changes come from on Linux: logind's PrepareForSleep on the
// system bus, and the kernel's netlink route messages (links and addresses). Each only
// reports; Recovery decides what follows.
#include "shell/recovery.hpp"

#include <QDBusConnection>
#include <QObject>

class QSocketNotifier;
class QTimer;

class LogindSleepWatch : public QObject {
    Q_OBJECT
public:
    explicit LogindSleepWatch(QObject* parent = nullptr);
    // False when there is no system bus or no logind (nothing is followed then).
    bool start();
    // The same on a given bus (the system bus is one process-wide connection, made once).
    bool start(QDBusConnection bus);

signals:
    void sleeping();
    void woke();

private slots:
    void prepareForSleep(bool goingToSleep);
};

class NetlinkPathWatch : public QObject {
    Q_OBJECT
public:
    explicit NetlinkPathWatch(QObject* parent = nullptr);
    ~NetlinkPathWatch() override;
    // Opens the netlink socket and reports the current path once; false when it cannot.
    bool start();

    // The path as the system has it now: the interfaces that are up and running with an
    // address other than a loopback or link-local one; usable when there is at least one.
    static NetworkPath currentPath();

    // A burst of kernel messages is read as one change.
    static constexpr int kSettleMs = 150;

signals:
    void pathChanged(const NetworkPath& path);

private:
    void drain();

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* settle_ = nullptr;
};
