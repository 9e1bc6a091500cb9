// Placeholders for the call half of KelvorManager until its own files arrive: calls are
// refused and call events are dropped. The call half replaces this whole file.
#include "calls/kelvormanager.hpp"

void KelvorManager::handleIncomingCallEvent(const KelvorEvent&, const QString&) {}
void KelvorManager::handleCallEvent(const KelvorEvent&, const QString&) {}
void KelvorManager::handleCallReplaced(const KelvorEvent&) {}
void KelvorManager::callPlaced(const QString& callId, std::uint64_t handle) { callIdByHandle[handle] = callId; }
void KelvorManager::updateInviteACL() {}

SIPResult<ActiveCall> KelvorManager::makeCall(const QString&, const std::optional<SIPAccount>&, CallSupervisionMode,
                                              const std::optional<QString>&) {
    return std::unexpected(SIPError::callFailed(QStringLiteral("calls are not available yet")));
}
SIPResult<> KelvorManager::answerCall(const std::optional<ActiveCall>&) {
    return std::unexpected(SIPError::noActiveCall());
}
SIPResult<> KelvorManager::declineCall(const std::optional<ActiveCall>&) {
    return std::unexpected(SIPError::noActiveCall());
}
SIPResult<> KelvorManager::hangup(const std::optional<ActiveCall>&) { return std::unexpected(SIPError::noActiveCall()); }
