// PJSIPManager: the call timer, the level meters, the call's quality score and the media
// watchdog that renegotiates a call whose far end went silent outside hold.
#include "pjsipmanager.hpp"

#include "calls/audiodevices.hpp"
#include "calls/kelvormanager.hpp"  // meanOpinionScore, shared by both engines
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QPointer>

#include <cmath>

namespace {

using namespace std::chrono_literals;

// A meter's next value: the new level through the volume's gain, compressed, falling slowly.
double meter(double present, float volume, std::uint32_t level) {
    const double gain = volumeGain(static_cast<int>(std::lround(static_cast<double>(volume) * 100.0)));
    const double raw = std::sqrt(std::min(gain * static_cast<double>(level) / 255.0, 1.0));
    return std::max(raw, 0.88 * present);
}

}  // namespace

void PJSIPManager::startCallTimer() {
    if (callTimer) callTimer->cancel();
    if (vuTimer) vuTimer->cancel();
    setCallDuration(0);
    QPointer<PJSIPManager> self(this);
    callTimer = environment.scheduler->every(1000ms, [self] {
        if (!self) return;
        self->setCallDuration(self->callDuration() + 1);
        self->pollMosScore();
    });
    vuTimer = environment.scheduler->every(std::chrono::milliseconds(1000 / 30), [self] {
        if (self) self->pollSignalLevel();
    });
}

void PJSIPManager::stopCallTimer() {
    if (callTimer) callTimer->cancel();
    if (vuTimer) vuTimer->cancel();
    callTimer.reset();
    vuTimer.reset();
    setCallDuration(0);
    setMicLevel(0);
    setSpeakerLevel(0);
    setMosScore(0);
}

void PJSIPManager::pollSignalLevel() {
    std::uint32_t tx = 0, rx = 0;
    if (!isInitialized() || pjsip_bridge_get_signal_level(0, &tx, &rx) != 0) {
        setMicLevel(0);
        setSpeakerLevel(0);
        return;
    }
    const AudioSettings audio = settings ? settings->audioSettings() : AudioSettings{};
    setSpeakerLevel(meter(speakerLevel(), audio.outputVolume, tx));
    setMicLevel(meter(micLevel(), audio.inputVolume, rx));
}

void PJSIPManager::pollMosScore() {
    const auto call = currentCall();
    if (!isInitialized() || !call) {
        setMosScore(0);
        return;
    }
    const auto index = engineCallOf(call->id);
    PJStreamStat stat{};
    if (!index || pjsip_bridge_get_stream_stat(*index, &stat) != 0) {
        setMosScore(0);
        return;
    }
    lastStreamStat = stat;
    if (const QString codec = QString::fromUtf8(pjsip_bridge_get_call_codec(*index)); !codec.isEmpty())
        lastCallCodec = codec;
    const std::uint32_t previousPackets = prevRxPkt;
    const std::uint32_t previousLoss = prevRxLoss;
    prevRxPkt = stat.rx_pkt;
    prevRxLoss = stat.rx_loss;
    if (call->isHeld) {
        mediaFrozenPollCount = 0;
        setMediaFrozenDetected(false);
        return;
    }
    const double newPackets = static_cast<double>(stat.rx_pkt) - static_cast<double>(previousPackets);
    if (newPackets <= 0) {
        if (++mediaFrozenPollCount == mediaFrozenThreshold) {
            setMediaFrozenDetected(true);
            tvplog::line(QStringLiteral("[MediaWatchdog] RTP freeze detected on call id=") + call->id +
                         QStringLiteral(" — rx stuck at %1 for ~%2s. Issuing hold+resume to renegotiate media.")
                             .arg(stat.rx_pkt)
                             .arg(mediaFrozenThreshold));
            const auto now = environment.scheduler->now();
            if (!lastMediaRecoveryAt || now - *lastMediaRecoveryAt > mediaRecoveryInterval) {
                lastMediaRecoveryAt = now;
                const int engineCall = *index;
                QPointer<PJSIPManager> self(this);
                mediaRecoveryStep = environment.scheduler->after(100ms, [self, engineCall] {
                    if (!self) return;
                    pjsip_bridge_hold_call(engineCall);
                    self->mediaRecoveryStep = self->environment.scheduler->after(1000ms, [self, engineCall] {
                        if (!self) return;
                        const auto kept = std::move(self->mediaRecoveryStep);
                        pjsip_bridge_resume_call(engineCall);
                    });
                });
            }
        }
        return;
    }
    if (mediaFrozenPollCount >= 1 && mediaFrozenDetected())
        tvplog::line(QStringLiteral("[MediaWatchdog] RTP flow recovered after %1s").arg(mediaFrozenPollCount));
    mediaFrozenPollCount = 0;
    setMediaFrozenDetected(false);
    const double lossPercent = (static_cast<double>(stat.rx_loss) - static_cast<double>(previousLoss)) / newPackets * 100.0;
    // The same simplified E-model as the other engine's.
    setMosScore(KelvorManager::meanOpinionScore(stat.rtt_ms, stat.rx_jitter_ms, lossPercent));
}
