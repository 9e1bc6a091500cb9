#pragma once
// The three file operations on call recordings the application shares: show recordings in
// the file manager, open the folder that holds (or should hold) one, and tell the user a
// recording is gone. They act on folders only: a recording file itself is never handed to
// the desktop's default handler, which might run whatever the file claims to be.
//
// The file manager is asked over D-Bus (org.freedesktop.FileManager1.ShowItems, which
// selects the files) without blocking the caller; without one, the folder of the first file
// is opened instead.
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

class QDBusConnection;

namespace RecordingFiles {

// How the operations reach the desktop; the launch's defaults use the session bus, the
// desktop's URL handler (for folders), modal message boxes and SIPManager's recordings folder.
struct Desktop {
    // Asks the file manager to show these files selected; `done` runs later with false when
    // no file manager answered.
    std::function<void(const QList<QUrl>&, std::function<void(bool)> done)> showItems;
    // Opens a folder (always a directory) in the file manager.
    std::function<void(const QString& folder)> openDirectory;
    // A modal warning; returns the index of the chosen button.
    std::function<int(const QString& message, const QString& informative, const QStringList& buttons)> alert;
    std::function<QString()> recordingsDirectory;
};
// The operations' desktop; tests replace its members.
Desktop& desktop();

void openFolder(const std::optional<QUrl>& containing);
void reportMissing(const QUrl& location);
void reveal(const QList<QUrl>& locations);

// ShowItems over `bus`, without waiting for the answer: `done` runs on this thread once it
// comes, with false when the call failed (no file manager on the bus).
void showItemsOverDBus(const QDBusConnection& bus, const QList<QUrl>& files, std::function<void(bool)> done);

}  // namespace RecordingFiles
