#pragma once
// SIGTERM and SIGINT are blocked in every thread (blockEarly, first thing in main, before any
// thread starts) and taken by a thread of this object's own from a signalfd: no code runs in a
// signal handler, and a busy or stuck main thread neither delays nor stops the forced exit.
#include <QObject>

#include <functional>
#include <thread>

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Blocks SIGTERM and SIGINT in the calling thread; threads started later inherit it.
    static bool blockEarly();
    // Unblocks them again, for a child process about to start another program.
    static void unblock();

    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    // Starts the thread that takes the signals. `atOnce` runs on that thread as each first
    // signal arrives, before the forced exit is armed: what must happen even if the main
    // thread never gets to it (it may not touch the main thread's objects).
    bool install(std::function<void()> atOnce = {});

    // The longest a termination signal lets the process live.
    static constexpr int kForcedExitMs = 3000;

signals:
    // On the main thread; the forced exit is already armed when this is emitted.
    void received(int signalNumber);

private:
    void take();

    int fd_ = -1;     // the signalfd
    int wake_ = -1;   // an eventfd that ends the thread
    std::thread thread_;
    std::function<void()> atOnce_;
    bool armed_ = false;  // the thread's own
};

// Ends the process now with status 0, after writing out buffered log lines; no exit handlers.
[[noreturn]] void exitNow();
