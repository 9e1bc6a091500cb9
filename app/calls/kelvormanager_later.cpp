// The operations of KelvorManager that later work fills in (in-call control, transfers,
// recording, BLF, network recovery, audio devices and codecs). Until then each refuses or
// does nothing, so the application can start and register with the engine.
#include "calls/kelvormanager.hpp"

#include "binding/stack.hpp"

void KelvorManager::shutdown() {
    for (auto& [id, task] : registrationRetries)
        if (task) task->cancel();
    registrationRetries.clear();
    stopPumps();
    for (auto& [key, stack] : stacks)
        if (stack) stack->close();
    stacks.clear();
    stackNetworks.clear();
    accounts.clear();
    pendingStacks.clear();
    ++engineGeneration;
    setIsInitialized(false);
}
SIPResult<> KelvorManager::hangupAll() { return {}; }
SIPResult<> KelvorManager::hold(const std::optional<ActiveCall>&) { return std::unexpected(SIPError::noActiveCall()); }
SIPResult<> KelvorManager::resume(const std::optional<ActiveCall>&) {
    return std::unexpected(SIPError::noActiveCall());
}
void KelvorManager::toggleMute() { setIsMuted(!isMuted()); }
SIPResult<> KelvorManager::sendDTMF(const QString&) { return std::unexpected(SIPError::noActiveCall()); }
SIPResult<> KelvorManager::blindTransfer(const QString&, const std::optional<ActiveCall>&) {
    return std::unexpected(SIPError::noActiveCall());
}
SIPResult<> KelvorManager::attendedTransfer(const ActiveCall&, const std::optional<ActiveCall>&) {
    return std::unexpected(SIPError::noActiveCall());
}
SIPResult<> KelvorManager::startRecording(const QString&) { return std::unexpected(SIPError::noActiveCall()); }
SIPResult<> KelvorManager::stopRecording(const QString&) { return std::unexpected(SIPError::noActiveCall()); }
void KelvorManager::pauseForNetworkLoss() {}
void KelvorManager::handleNetworkRecovery(std::function<void()> finished) {
    if (finished) finished();
}
QStringList KelvorManager::availableCodecs() const { return {}; }
void KelvorManager::applyCodecPriorities(const QStringList&) {}
