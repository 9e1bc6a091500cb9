// The operations of KelvorManager that later work fills in (in-call control, transfers,
// recording, BLF, network recovery, audio devices and codecs). Until then each refuses or
// does nothing, so the application can start and register with the engine.
#include "calls/kelvormanager.hpp"

#include "binding/stack.hpp"

void KelvorManager::subscribeBLF(const QList<BLFEntry>&) {}
void KelvorManager::refreshBLFLamps(std::uint64_t subscription) {
    for (const auto& [key, entry] : blfSubscriptions) {
        if (entry.subscription != subscription) continue;
        const BLFStatus lamp = entry.presence.value_or(BLFStatus::unknown);
        const auto shown = blfStatuses();
        if (shown.contains(key) && shown.value(key) == lamp) continue;
        setBlfStatus(key, lamp);
        if (onBLFStateChanged) onBLFStateChanged(key, lamp);
    }
}
void KelvorManager::scheduleBLFResubscribe() {}
void KelvorManager::refreshBLF() {}
bool KelvorManager::isBLFPaused() const { return blfPaused || isPausedForNetwork; }
void KelvorManager::refreshAudioDevices() {}
void KelvorManager::setAudioDevices(int, int) {}
void KelvorManager::setInputVolume(int) {}
void KelvorManager::setOutputVolume(int) {}
QStringList KelvorManager::availableCodecs() const { return {}; }
void KelvorManager::applyCodecPriorities(const QStringList&) {}
