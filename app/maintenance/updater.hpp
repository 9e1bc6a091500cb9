#pragma once
// The updater: a mode of the application's own binary ("--updater" and its inputs, passed as
// arguments, never through a shell). It waits for the application to exit (ending it after
// about 30 seconds), moves the installed folder aside, copies the new one to the fixed
// installed name, restores the old one when the copy fails, relaunches the application with
// checked retries, and removes the update files. Everything it does goes to updater.log.
#include <QString>
#include <QStringList>

namespace updater {

inline constexpr char modeArgument[] = "--updater";
// The installed application folder's fixed name, beside the running one.
inline constexpr char installedName[] = "TalvanePhone";
// The downloaded package's name in the cache folder: packagePrefix and an extension of
// packageExtension's form ("TalvanePhone-update.gz"); no other name is the downloader's.
inline constexpr char packagePrefix[] = "TalvanePhone-update.";
inline constexpr char packageExtension[] = "[A-Za-z0-9]{1,8}";
// The application's executable inside an installed folder.
inline constexpr char executablePath[] = "bin/talvane-phone";

struct Inputs {
    qint64 pid = 0;        // the application to wait for
    QString current;       // the running application's installed folder
    QString newApp;        // the proven new folder inside the own cache's `extracted`
    QString extracted;
    QString package;
    QString cacheDirectory;  // the application's cache folder, as the application found it
};

// The application's own update cache folder, found as the application finds it: the user's
// caches folder joined with "TalvanePhone/updates". The updater removes only what lies in it,
// under the names the application gives it, and writes updater.log there, whatever its
// arguments name.
QString cacheDirectory();

// The arguments that follow modeArgument, and back.
QStringList arguments(const Inputs& in);
bool parse(const QStringList& args, Inputs* in);

// The folder the new application is installed in: `current`'s parent joined with installedName.
QString targetOf(const QString& current);

// Runs the updater; `args` are those after modeArgument. The exit status: 0 when the new
// folder is installed and started, 1 when the copy failed and the old one was put back, 2 for
// unusable inputs (a new folder that is not an installation in the application's own cache,
// a cache folder that is a link), 3 when the new folder is installed but did not start and the
// previous installation is kept.
int run(const QStringList& args);

}  // namespace updater
