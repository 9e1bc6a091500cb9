// The call recorder: the engine writes the call's audio, both directions mixed into one
// channel at 16 kHz, into the WAV file the adapter reserved. The reservation made the file
// empty, 0600 and ours; the engine takes an existing file only when it is exactly that (a
// regular file of this user with no other links, reached without a symbolic link), so
// handing it the reserved name never lets it write over anything else.
#include "calls/kelvormanager.hpp"

#include "binding/media/media.hpp"

#include <QFile>

void KelvorManager::recordCallToFile(const QString&, Kelvor::Media& media, const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    media.record(std::string_view(name.constData(), static_cast<std::size_t>(name.size())),
                 KelvorRecordingFormat::wav, KelvorRecordingLayout::mixed, 16000, 0, 0);
}

void KelvorManager::stopCallRecording(const QString&, Kelvor::Media& media) {
    // A call whose media already ended had its file finished by the engine.
    if (!media.recording().running) return;
    media.stopRecording();
}
