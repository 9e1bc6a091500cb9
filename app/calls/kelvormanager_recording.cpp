// Call recording control: where a call's recording goes, what it is called, and the
// published list of a call's recordings. A file name is reserved on disk before anything is
// written, so a quick stop and start within the same second gives a second file rather than
// overwriting the first.
#include "calls/kelvormanager.hpp"

#include "binding/media/media.hpp"
#include "calls/enginecall.hpp"
#include "settings/log.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString replacedRecordingText =
    QStringLiteral("This call was taken over by another dialog (Replaces); it cannot be recorded");

}  // namespace

std::optional<QString> KelvorManager::reserveRecordingFile(const QString& folder, const QString& name) {
    // The ending is taken off first so that the counter lands before it: "a.wav" is tried as
    // "a.wav", then "a-2.wav", "a-3.wav" and so on up to maxRecordingSuffix.
    const QString stem = name.endsWith(QStringLiteral(".wav")) ? name.chopped(4) : name;
    for (int n = 1; n <= maxRecordingSuffix; ++n) {
        const QString candidate =
            folder + u'/' + (n == 1 ? stem : stem + QStringLiteral("-%1").arg(n)) + QStringLiteral(".wav");
        const QByteArray path = QFile::encodeName(candidate);
        // O_EXCL: the name is ours only when no file had it, not even one made a moment ago.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Only the name is wanted here, so the descriptor is closed at once and the empty file
        // stays behind as the reservation.
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // Only a taken name is worth another try. A missing folder or a refused permission would
        // fail the same way for each suffix.
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

SIPResult<> KelvorManager::startRecording(const QString& callId) {
    if (!isInitialized()) return std::unexpected(SIPError::notInitialized());
    std::optional<ActiveCall> call;
    for (const ActiveCall& c : activeCalls())
        if (c.id == callId) call = c;
    if (!call) return std::unexpected(SIPError::noActiveCall());
    const auto record = callRecords.find(callId);
    if (!record) return std::unexpected(SIPError::noActiveCall());
    bool replaced = false;
    {
        // The lock covers just the look at the record; the flag is copied out so that the engine
        // and the disk are not used while it is held. A record with neither a call nor a
        // replacement has nothing left to record.
        std::lock_guard guard(record->lock);
        replaced = record->replacement.has_value();
        if (!record->call && !replaced) return std::unexpected(SIPError::noActiveCall());
    }
    // Starting twice counts as success and reserves no second file. This comes before the
    // replacement check, so a call already being recorded does not report an error.
    if (isRecording(callId)) return {};
    if (replaced) return std::unexpected(SIPError::recordingFailed(replacedRecordingText));
    const auto media = engineMedia(callId);
    if (!media) return std::unexpected(SIPError::recordingFailed(QStringLiteral("The call has no audio yet")));

    const QString folder = recordingsDirectory().toLocalFile();
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir())
        return std::unexpected(SIPError::recordingFailed(QStringLiteral("Cannot create the recordings folder ") + folder +
                                                         QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno))));
    // The name is reserved only after the checks above have passed, so a refused start leaves no
    // empty file in the folder.
    const auto path = reserveRecordingFile(folder, recordingFilename(*call, QDateTime::currentDateTime()));
    if (!path)
        return std::unexpected(SIPError::recordingFailed(QStringLiteral("Cannot create a recording file in ") + folder +
                                                         QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno))));
    try {
        // An unset recorder throws so that it takes the same way out as an engine error: the catch
        // below removes the reserved file and reports the text.
        if (!recordMixedAudio) throw std::runtime_error("this build has no call recorder");
        recordMixedAudio(callId, *media, *path);
    } catch (const std::exception& error) {
        QFile::remove(*path);  // the reserved name holds nothing
        return std::unexpected(SIPError::recordingFailed(QString::fromStdString(EngineCall::describe(error))));
    }
    // The list is copied, extended and published whole. For a call's first recording, value()
    // gives an empty list to start from.
    auto list = callRecordings().value(callId);
    list.push_back(CallRecording{QUrl::fromLocalFile(*path), false});
    setCallRecordingList(callId, list);
    tvplog::line(QStringLiteral("[Recording] Started for call ") + callId + QStringLiteral(": ") + *path);
    return {};
}

SIPResult<> KelvorManager::stopRecording(const QString& callId) {
    if (!isRecording(callId)) return {};
    if (const auto record = callRecords.find(callId)) {
        std::lock_guard guard(record->lock);
        // After a replacement the entries are only marked finished; the media object is not asked
        // to stop anything.
        if (record->replacement) {
            markRecordingsFinished(callId);
            return {};
        }
    }
    const auto media = engineMedia(callId);
    // Without media there is nothing to stop, but the list must not go on showing a running
    // recording, so it is closed before the error is returned.
    if (!media) {
        markRecordingsFinished(callId);
        return std::unexpected(SIPError::noActiveCall());
    }
    // The error is held back until the recordings are marked finished, so a failed stop is
    // reported without leaving the entry marked as running.
    std::optional<QString> failure;
    try {
        if (stopMixedAudio) stopMixedAudio(callId, *media);
    } catch (const std::exception& error) {
        failure = QString::fromStdString(EngineCall::describe(error));
    }
    markRecordingsFinished(callId);
    if (failure) return std::unexpected(SIPError::recordingFailed(*failure));
    return {};
}
