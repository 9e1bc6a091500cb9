#pragma once
// Crash detection and reporting.
//
// A fatal signal leaves a small marker file written from strings prepared at launch (the
// handler allocates nothing and takes no lock); an uncaught C++ exception writes a whole
// artefact at once; the session sentinel tells the next launch that this one ended without a
// clean shutdown. At launch the previous session is judged, artefacts are recorded in the
// pending folder, and later in the launch they are sent, limited and deduplicated by
// fingerprint, through the feedback channel.
//
// Files: $XDG_STATE_HOME/TalvanePhone/session.lock and the crash reports folder
// $XDG_STATE_HOME/TalvanePhone/CrashReports (folders 0700, files 0600).
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>

#include "maintenance/feedbackmanager.hpp"

// One crash, as kept in the pending folder until it is dealt with.
struct CrashArtifact {
    int schema = 1;
    QString kind;  // "nsexception" (uncaught exception), "signal" or "unclean_shutdown"
    QString crashedAt;
    QString exceptionType;
    QString message;
    QString stack;
    double uptimeSeconds = 0;
    QString appVersion;
    QString platform;
    QString os;
    QString runtime;
    QString machineId;
    QString fingerprint;
    QString logTail;
    qint64 attempts = 0;
    std::optional<QString> engine;

    QJsonObject toJson() const;
    // None when a required key is missing or has the wrong type.
    static std::optional<CrashArtifact> fromJson(const QJsonObject& o);
};

struct CrashLedgerEntry {
    QString appVersion;
    QDateTime firstSeenUtc;
    QDateTime lastSentUtc;
    qint64 sentCount = 0;
    qint64 suppressedCount = 0;
    qint64 totalCount = 0;
};

class CrashReportManager {
public:
    static CrashReportManager& shared();

    static constexpr int maxSendsPerFingerprint = 3;
    static constexpr double minIntervalPerFingerprint = 86400;
    static constexpr int maxSendsPerLaunch = 2;
    static constexpr int maxAttemptsPerArtifact = 3;
    static constexpr double maxArtifactAge = 1209600;
    static constexpr int maxPendingArtifacts = 40;
    static constexpr int maxBodyChars = 4800;
    static constexpr int maxLogTailChars = 60000;
    static constexpr int fingerprintFrames = 5;
    static constexpr qint64 tailWindowBytes = 524288;
    static constexpr int tailLines = 3500;

    // The present time; replaceable so that ages, counts and intervals can be checked.
    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock);
    QDateTime now() const;

    // The sending side: the submission goes out through this (the feedback manager by
    // default) and the answer comes back through `done`.
    using Sender = std::function<void(const FeedbackSubmission&, std::function<void(FeedbackSendOutcome)> done)>;
    void setSender(Sender sender);

    // $XDG_STATE_HOME/TalvanePhone (or ~/.local/state/TalvanePhone).
    static QString stateFolder();
    static QString crashReportsDir();
    static QString pendingDir();
    static QString sentinelPath();

    // ---- launch --------------------------------------------------------------------------
    // Judges how the previous session ended, records its artefacts, writes this session's
    // sentinel and returns the log lines, in the order they arose.
    QStringList prepareForThisSession(const QString& appVersion);
    // Prepares the signal-safe state and installs the fatal-signal and terminate handlers.
    void installCrashHandlers(const QString& appVersion);
    void prepareSignalCrashState(const QString& appVersion);
    void writeSessionSentinel(const QString& appVersion);
    void deleteSessionSentinel();
    static std::optional<QString> parseSentinelField(const QString& text, const QString& name);
    // The machine's boot time, from the kernel's "btime".
    static std::optional<QDateTime> systemBootDate();
    // Adds one ending and returns how many lie within the last 7 days, this one included.
    int recordUnexplainedEnding();
    void writePendingArtifact(const CrashArtifact& artifact);
    // The artefact of an uncaught exception, written at once (the terminate handler).
    void recordUncaughtException(const QString& type, const QString& reason, const QString& stack,
                                 const QDateTime& processStart);

    // The prepared path of the sentinel, for code that may not allocate.
    static const char* crashSentinelPathC();

    // ---- reporting -----------------------------------------------------------------------
    // Reviews the pending artefacts, oldest first, sends at most two; `done` runs at the end.
    void processPendingCrashes(std::function<void()> done = {});
    FeedbackSubmission buildSubmission(const CrashArtifact& artifact, const QString& fingerprint,
                                       const CrashLedgerEntry& entry) const;
    std::map<QString, CrashLedgerEntry> loadLedger() const;
    void saveLedger(const std::map<QString, CrashLedgerEntry>& ledger) const;

    // ---- text ----------------------------------------------------------------------------
    // The end of a file as text (its last 512 KiB, from the first whole line), none when it
    // cannot be read or is not UTF-8.
    static std::optional<QString> readTailBytes(const QString& path);
    static std::optional<QString> readLogTail(int lines, const std::optional<QDateTime>& sessionStart);
    // Tokens, passwords, secrets, keys, credentials, provisioning links and command-hook
    // addresses taken out of text that leaves the machine.
    static QString redactSecrets(const QString& text);
    static QString normalizeTopFrames(const QString& stack, int count);
    static QString computeFingerprint(const QString& exceptionType, const QString& stack, const QString& appVersion,
                                      int frames);
    static QDateTime modDate(const QString& path);

private:
    CrashReportManager() = default;
    void processNext(struct PendingRun* run);
    CrashArtifact baseArtifact() const;

    Clock clock_;
    Sender sender_;
    QString applicationVersion_;
};

// The body of the fatal-signal handler: writes the marker and may relaunch the program.
void crashSignalWriteMarker(int sig);

// Text helpers that count user-perceived characters.
namespace crashtext {
qsizetype length(const QString& text);
QString left(const QString& text, qsizetype n);
QString right(const QString& text, qsizetype n);
QString iso8601(const QDateTime& t);
std::optional<QDateTime> parseIso8601(const QString& text);
}  // namespace crashtext
