#pragma once
// Sleep, wake and network changes: sleep and a lost network pause the engine; a wake (after
// 4 s) or a usable network (after 2 s) runs one full reconnection. Only one recovery waits at
// a time: every wake and every network change replaces the one still waiting.
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QTimer;
class ShellCalls;

struct NetworkPath {
    enum class Status { satisfied, unsatisfied, requiresConnection };
    Status status = Status::unsatisfied;
    QStringList interfaces;  // available interfaces, in the system's order

    static QString statusName(Status s);
};

class Recovery : public QObject {
    Q_OBJECT
public:
    struct Delays {
        int afterNetworkMs = 2000;
        int afterWakeMs = 4000;
    };
    explicit Recovery(ShellCalls* calls, QObject* parent = nullptr) : Recovery(calls, Delays{}, parent) {}
    Recovery(ShellCalls* calls, Delays delays, QObject* parent = nullptr);

    void setCalls(ShellCalls* calls) { calls_ = calls; }

    void handleSleep();
    void handleWake();
    void handlePath(const NetworkPath& path);
    // Recovers the engine, the PBX event source and the portal channel, in that order.
    void performFullReconnection(const QString& reason);

signals:
    void reconnected(const QString& reason);

private:
    void schedule(int ms, const QString& reason);

    ShellCalls* calls_;
    Delays delays_;
    QTimer* pending_;
    QString pendingReason_;
    bool hasPath_ = false;
    NetworkPath last_;
};
