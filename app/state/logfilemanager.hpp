#pragma once
// Log capture: while the user's logging level is above "minimal", standard output and standard
// error go to one file per day in the application folder's "logs" folder (0700, files 0600).
// The descriptors in use before the first capture are kept, and stopping puts them back. A day's
// log holds at most kMaxFileBytes: when its file reaches half of that it goes aside as
// "talvane-<day>.1.log" (the older one there is left out) and a new file goes on, so the newest
// lines, a relaunch's included, are always written.
#include <QString>

class LogFileManager {
public:
    static LogFileManager& shared();

    // The application folder + "/logs".
    static QString logDirectory();

    // Starts capture; nothing when it already runs.
    void startLogging();
    // Ends capture and gives standard output and error back their earlier destinations.
    void stopLogging();
    // Reads the logging level from the settings file as it is on disk (the store does not
    // exist yet at launch) and starts capture unless it is "minimal".
    void startLoggingIfEnabled();

    bool isLogging() const { return isLogging_; }
    // The file of this capture (empty while not capturing).
    QString currentFile() const { return currentFile_; }

    // From now on a change of the logging level in the settings starts or stops capture.
    static void followLogLevel();

    // The version written at the start of a capture.
    static void setVersion(const QString& version, const QString& build);

    static constexpr int kKeepDays = 7;
    // The most one day's file and its aside file hold together.
    static constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;
    static constexpr qint64 kMaxSettingsFileSize = 4 * 1024 * 1024;

private:
    LogFileManager() = default;
    void cleanupOldLogs();

    bool isLogging_ = false;
    QString currentFile_;
    int savedOut_ = -1;  // standard output and error before the first capture
    int savedErr_ = -1;
};
