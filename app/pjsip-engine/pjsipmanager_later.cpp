// PJSIPManager: the operations this engine does not carry yet. Each says so instead of
// pretending to work.
#include "pjsipmanager.hpp"

#include "settings/log.hpp"

SIPResult<> PJSIPManager::startRecording(const QString& callId) {
    if (!isInitialized()) return std::unexpected(SIPError::notInitialized());
    tvplog::line(QStringLiteral("[Recording] Not available with the pjproject engine yet: ") + callId);
    return std::unexpected(SIPError::recordingFailed(QStringLiteral("Recording is not available with this engine")));
}

SIPResult<> PJSIPManager::stopRecording(const QString& callId) {
    if (!isInitialized()) return std::unexpected(SIPError::notInitialized());
    tvplog::line(QStringLiteral("[Recording] Not available with the pjproject engine yet: ") + callId);
    return std::unexpected(SIPError::recordingFailed(QStringLiteral("Recording is not available with this engine")));
}

