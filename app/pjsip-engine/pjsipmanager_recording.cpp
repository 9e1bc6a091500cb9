// PJSIPManager: call recording into the recordings folder, one file per start, through the
// engine's recorder; the published list of a call's recordings follows.
#include "pjsipmanager.hpp"

#include "calls/kelvormanager.hpp"  // reserveRecordingFile, shared by both engines
#include "settings/log.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

SIPResult<> PJSIPManager::startRecording(const QString& callId) {
    if (!isInitialized()) return std::unexpected(SIPError::notInitialized());
    std::optional<ActiveCall> call;
    for (const ActiveCall& c : activeCalls())
        if (c.id == callId) call = c;
    if (!call) return std::unexpected(SIPError::noActiveCall());
    const auto index = engineCallOf(callId);
    if (!index) return std::unexpected(SIPError::noActiveCall());
    if (isRecording(callId)) return {};
    const QString folder = recordingsDirectory().toLocalFile();
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir())
        return std::unexpected(SIPError::recordingFailed(QStringLiteral("Cannot create the recordings folder ") + folder +
                                                         QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno))));
    // The name is reserved on disk first (as the other engine does): a stop and a start in
    // the same second give a second file instead of overwriting the first.
    const auto path = KelvorManager::reserveRecordingFile(folder, recordingFilename(*call, environment.now()));
    if (!path)
        return std::unexpected(SIPError::recordingFailed(QStringLiteral("Cannot create a recording file in ") + folder +
                                                         QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno))));
    const QByteArray file = QFile::encodeName(*path);
    if (pjsip_bridge_start_recording(*index, file.constData()) != 0) {
        QFile::remove(*path);  // the reserved name holds nothing
        return std::unexpected(SIPError::recordingFailed(QString::fromUtf8(pjsip_bridge_get_error())));
    }
    auto list = callRecordings().value(callId);
    list.push_back(CallRecording{QUrl::fromLocalFile(*path), false});
    setCallRecordingList(callId, list);
    tvplog::line(QStringLiteral("[Recording] Started for call ") + callId + QStringLiteral(": ") + *path);
    return {};
}

SIPResult<> PJSIPManager::stopRecording(const QString& callId) {
    if (!isRecording(callId)) return {};
    const auto index = engineCallOf(callId);
    if (!index) return std::unexpected(SIPError::noActiveCall());
    const bool stopped = pjsip_bridge_stop_recording(*index) == 0;
    markRecordingsFinished(callId);
    if (!stopped) return std::unexpected(SIPError::recordingFailed(QString::fromUtf8(pjsip_bridge_get_error())));
    return {};
}
