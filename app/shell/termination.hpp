#pragma once
// SIGTERM and SIGINT reach the application through a signalfd read by the Qt event loop: no
// code runs in a signal handler. The signals are blocked in every thread (blockEarly, first
// thing in main, before any thread starts) so only the signalfd takes them.
#include <QObject>

class QSocketNotifier;

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Blocks SIGTERM and SIGINT in the calling thread; threads started later inherit it.
    static bool blockEarly();
    // Unblocks them again, for a child process about to start another program.
    static void unblock();

    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    bool install();

    // The longest a termination signal lets the process live.
    static constexpr int kForcedExitMs = 3000;

signals:
    // On the main thread; the forced exit is already armed when this is emitted.
    void received(int signalNumber);

private:
    void readSignal();

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    bool armed_ = false;
};

// Ends the process now with status 0, after writing out buffered log lines; no exit handlers.
[[noreturn]] void exitNow();
