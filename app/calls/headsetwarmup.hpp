#pragma once
// Wakes the call output device before a call's sound starts and keeps it awake while calls
// are being set up, so a headset that powers its audio down when idle does not swallow the
// first of the ringing, the ringback or the other party's voice: a silent stream runs on the
// device from the first call setting up until 2 s after every call has connected, or at
// once when no call is left.
#include "calls/audiooutput.hpp"
#include "calls/sipmanager.hpp"
#include "clock/scheduler.hpp"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

class HeadsetWarmup : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds settleDelay{2};

    explicit HeadsetWarmup(std::shared_ptr<KelvorScheduler> scheduler = KelvorScheduler::system(),
                           QObject* parent = nullptr);
    ~HeadsetWarmup() override;
    // The launch's one warm-up, made on first use and never destroyed.
    static HeadsetWarmup& shared();

    // Watches the calls of `manager` (replacing an earlier watch).
    void observeCalls(SIPManager* manager);

    // The call states as they last changed, and the output device name to wake.
    void update(const QList<CallState>& states, const QString& outputName);

    bool isAwake() const { return engine_ != nullptr; }
    std::optional<int> device() const { return engine_ ? engine_->device() : std::nullopt; }

private:
    void callsChanged();
    void stop();

    std::shared_ptr<KelvorScheduler> scheduler_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<AudioOutput> engine_;
    KelvorScheduler::TaskPtr stopTask_;
    bool stopPending_ = false;
    QPointer<SIPManager> manager_;
    QList<QMetaObject::Connection> watch_;
    std::optional<QList<CallState>> last_;
};
