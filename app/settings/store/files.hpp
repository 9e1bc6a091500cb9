#pragma once
// How the store touches the disk: files are opened without following symbolic links, only
// regular files of ours are read, and never more than a size cap; files are written whole
// through a private temporary file that is renamed into place, then the folder is synced;
// damaged files are moved aside rather than overwritten.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace appfiles {

// $XDG_DATA_HOME/TalvanePhone, or ~/.local/share/TalvanePhone.
QString applicationFolder();
// $XDG_STATE_HOME/TalvanePhone, or ~/.local/state/TalvanePhone: what one run leaves the next.
QString stateFolder();

// Creates the folder and its missing parents (0700); a folder of ours is closed down to 0700.
// Fails, with the reason, when the path is not a folder or belongs to another user.
bool ensurePrivateFolder(const QString& path, QString* error = nullptr);

// Why a folder cannot hold our files: none when it is ours and only we can write to it
// (a folder of ours that others could write to is closed down first).
std::optional<QString> folderProblem(const QString& path);

struct ReadResult {
    enum class State { absent, read, refused, failed };
    State state = State::absent;
    QByteArray bytes;
    QString error;  // why it was refused or failed

    bool present() const { return state != State::absent; }
    bool ok() const { return state == State::read; }
};

// The whole file, when it is a regular file of ours no larger than maxSize. A FIFO, device,
// symbolic link or folder is refused without blocking and without following it.
ReadResult readFile(const QString& path, qint64 maxSize);

// Writes the bytes to a 0600 temporary file beside the target, syncs it, renames it over the
// target and syncs the folder, so after a crash the old file or the new one is there, whole.
// The error's text when it fails.
std::optional<QString> writeAtomically(const QString& path, const QByteArray& bytes);

// Removes the temporary files that interrupted saves left in the folder (only names our
// atomic writer makes); a temporary that may belong to a save under way,
// in this or another instance, stays (younger than two minutes, or its process still runs).
// Returns their names.
QStringList removeStaleTemporaries(const QString& folder);
// The same in the folder and its folders of ours down to `depth` levels (never through a
// link); returns their paths.
QStringList removeStaleTemporariesBelow(const QString& folder, int depth);

// Whether anything (a link included) has that name.
bool exists(const QString& path);

// Removes a file (a link itself, never its target); true when it is gone.
bool removeFile(const QString& path);

// Renames a file that could not be read to path + ".unreadable-<UTC time>" (made unique), so
// a later save cannot overwrite it; a regular file kept so is made private, a link is moved
// as it is and its target is not touched. Returns the new path, or none when the rename failed.
std::optional<QString> keepAside(const QString& path);

}  // namespace appfiles
