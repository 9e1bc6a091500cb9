#pragma once
// The application folder and how the store writes into it: private folders (0700),
// private files (0600) written whole through a temporary file, and damaged files moved
// aside rather than overwritten.
#include <QByteArray>
#include <QString>

#include <optional>

namespace appfiles {

// $XDG_DATA_HOME/TalvanePhone, or ~/.local/share/TalvanePhone.
QString applicationFolder();

// Creates the folder and its missing parents; the folder itself ends up 0700.
bool ensurePrivateFolder(const QString& path, QString* error = nullptr);

// Writes the bytes to a 0600 temporary file beside the target, then renames it over the
// target, so a reader sees the old file or the new one, never half of one.
bool writeAtomically(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// The whole file; none when it cannot be read (exists tells whether it is there at all).
std::optional<QByteArray> readFile(const QString& path, bool* exists = nullptr);

bool exists(const QString& path);

// Renames a file that could not be read to path + ".unreadable-<UTC time>" (made unique),
// so a later save cannot overwrite it. Returns the new path, or none when the rename failed.
std::optional<QString> keepAside(const QString& path);

}  // namespace appfiles
