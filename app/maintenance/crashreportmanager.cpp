/*
 * Turns the traces a dead session left on disk into crash artefacts and later submits them as
 * feedback. At start, prepareForThisSession judges the previous session from its sentinel and
 * signal marker, writes an artefact if one is due, and then puts this session's sentinel in place.
 * An uncaught exception is written straight into the same pending folder by the session it ends.
 * processPendingCrashes prunes that folder and starts a PendingRun, which processNext works
 * through one send at a time, each result's callback resuming the loop. A ledger on disk, keyed by
 * fingerprint, carries the send counts from launch to launch and limits repeats.
 */
#include "maintenance/crashreportmanager.hpp"

#include "maintenance/machineid.hpp"
#include "settings/log.hpp"
#include "settings/store/files.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <QTimeZone>

#include <cmath>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

// The limit handed to the file reader for each state file read here: 4 * 1024 * 1024 is 4194304
// bytes.
constexpr qint64 kMaxStateFile = 4 * 1024 * 1024;
// Seconds: 7 * 86400 = 604800. The window in which unexplained endings are counted together.
constexpr double kSevenDays = 604800;
// Seconds: 180 * 86400 = 15552000. How long saveLedger keeps an entry after its newer date.
constexpr double kLedgerKeep = 15552000;
const QString kPlatform = QStringLiteral("linux");
const QString kEngine = QStringLiteral("kelvor");

using tvplog::log;

// Rounds to one decimal, halves away from zero: 12.36 becomes 123.6, then 124, then 12.4.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// A failed read of whatever cause comes back as nullopt, so callers treat an unreadable file like
// an absent one. A file that reads as empty is still a value, which is why the marker check tests
// for emptiness as well.
std::optional<QString> readText(const QString& path) {
    const appfiles::ReadResult r = appfiles::readFile(path, kMaxStateFile);
    if (!r.ok()) return std::nullopt;
    return QString::fromUtf8(r.bytes);
}

// Seconds since 2001-01-01 UTC, as the ledger keeps its dates.
const QDateTime& referenceDate() {
    static const QDateTime t(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return t;
}
// A date some two thousand years before the reference date, used as the last-sent time of a crash
// that was never sent. It is older than any retention cutoff, so such an entry is kept or dropped
// by its first-seen date alone.
const QDateTime& distantPast() {
    static const QDateTime t = referenceDate().addSecs(-63114076800LL);
    return t;
}
// Milliseconds survive as the fraction: 2001-01-02 00:00:01.500 UTC is 86401.5.
double toReference(const QDateTime& t) { return static_cast<double>(referenceDate().msecsTo(t)) / 1000.0; }
// Rounds to the nearest millisecond instead of truncating, so a date written by toReference reads
// back unchanged despite the binary fraction.
QDateTime fromReference(double s) { return referenceDate().addMSecs(static_cast<qint64>(std::llround(s * 1000.0))); }

// Empty when the process is gone or its link may not be read, so a caller must rule out the empty
// string before comparing two results.
QString exeOf(pid_t pid) {
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
}

}  // namespace

// ---- the record ---------------------------------------------------------------------------

QJsonObject CrashArtifact::toJson() const {
    // The keys are the file format that fromJson checks by name and type. A key renamed or retyped
    // on one side only makes stored artefacts unreadable, and processNext deletes those.
    QJsonObject o{{"schema", schema},
                  {"kind", kind},
                  {"crashed_at", crashedAt},
                  {"exception_type", exceptionType},
                  {"message", message},
                  {"stack", stack},
                  {"uptime_seconds", uptimeSeconds},
                  {"app_version", appVersion},
                  {"platform", platform},
                  {"os", os},
                  {"runtime", runtime},
                  {"machine_id", machineId},
                  {"fingerprint", fingerprint},
                  {"log_tail", logTail},
                  {"attempts", attempts}};
    // Left out when unset, so that reading the file back gives an unset engine again and not an
    // empty one.
    if (engine) o.insert("engine", *engine);
    return o;
}

// All or nothing: a required key that is absent or of the wrong type rejects the whole artefact.
// Empty strings pass, and processNext fills in an empty fingerprint or machine id later.
std::optional<CrashArtifact> CrashArtifact::fromJson(const QJsonObject& o) {
    for (const char* key : {"kind", "crashed_at", "exception_type", "message", "stack", "app_version", "platform", "os",
                            "runtime", "machine_id", "fingerprint", "log_tail"})
        if (!o.value(QLatin1String(key)).isString()) return std::nullopt;
    for (const char* key : {"schema", "uptime_seconds", "attempts"})
        if (!o.value(QLatin1String(key)).isDouble()) return std::nullopt;
    CrashArtifact a;
    a.schema = o.value("schema").toInt();
    a.kind = o.value("kind").toString();
    a.crashedAt = o.value("crashed_at").toString();
    a.exceptionType = o.value("exception_type").toString();
    a.message = o.value("message").toString();
    a.stack = o.value("stack").toString();
    a.uptimeSeconds = o.value("uptime_seconds").toDouble();
    a.appVersion = o.value("app_version").toString();
    a.platform = o.value("platform").toString();
    a.os = o.value("os").toString();
    a.runtime = o.value("runtime").toString();
    a.machineId = o.value("machine_id").toString();
    a.fingerprint = o.value("fingerprint").toString();
    a.logTail = o.value("log_tail").toString();
    a.attempts = o.value("attempts").toInteger();
    // The engine is the one optional key; a value that is not a string is ignored and does not
    // reject the artefact.
    if (o.value("engine").isString()) a.engine = o.value("engine").toString();
    return a;
}

// ---- the manager --------------------------------------------------------------------------

CrashReportManager& CrashReportManager::shared() {
    static CrashReportManager* instance = new CrashReportManager();  // lives for the whole launch
    return *instance;
}

void CrashReportManager::setClock(Clock clock) { clock_ = std::move(clock); }
// Every "now" in this class comes through here, so a clock set by setClock moves the cutoffs, the
// intervals and the recorded times together. Its result is converted to UTC, which keeps
// comparisons and stored text in one zone.
QDateTime CrashReportManager::now() const { return clock_ ? clock_().toUTC() : QDateTime::currentDateTimeUtc(); }
// With no sender set, processNext submits through the shared FeedbackManager.
void CrashReportManager::setSender(Sender sender) { sender_ = std::move(sender); }

QString CrashReportManager::stateFolder() { return appfiles::stateFolder(); }
QString CrashReportManager::crashReportsDir() { return stateFolder() + QStringLiteral("/CrashReports"); }
QString CrashReportManager::pendingDir() { return crashReportsDir() + QStringLiteral("/pending"); }
// Sits beside the CrashReports folder, not in it. The file's presence at the next start is what
// says that the session did not end cleanly.
QString CrashReportManager::sentinelPath() { return stateFolder() + QStringLiteral("/session.lock"); }

// Returns the value of the first piece that starts with the name and an equals sign: "pid" in
// "pid=42 version=1.2" gives "42". Pieces are split at spaces, so a value must not contain one.
std::optional<QString> CrashReportManager::parseSentinelField(const QString& text, const QString& name) {
    const QString prefix = name + u'=';
    for (const QString& piece : text.split(u' ', Qt::SkipEmptyParts))
        if (piece.startsWith(prefix)) return piece.mid(prefix.size());
    return std::nullopt;
}

// Replaces the previous session's sentinel, so everything needed from that one has to be read
// first. If the folder cannot be prepared nothing is written, and the next start has no sentinel
// to judge this session by.
void CrashReportManager::writeSessionSentinel(const QString& appVersion) {
    if (!appfiles::ensurePrivateFolder(stateFolder())) return;
    const QString line = QStringLiteral("pid=%1 started=%2 version=%3 engine=%4")
                             .arg(::getpid())
                             .arg(crashtext::iso8601(now()), appVersion, kEngine);
    appfiles::writeAtomically(sentinelPath(), line.toUtf8());
}

// Belongs to a clean shutdown: with the sentinel gone, the next start neither looks for a running
// copy nor counts an ending. A file that is already gone does no harm, as the result of unlink is
// not looked at.
void CrashReportManager::deleteSessionSentinel() { ::unlink(QFile::encodeName(sentinelPath()).constData()); }

// The kernel gives the boot time in /proc/stat as a line "btime <seconds since 1970>". An absent,
// unparsable or non-positive value gives nullopt, and the caller then cannot blame the computer
// for the ending.
std::optional<QDateTime> CrashReportManager::systemBootDate() {
    QFile stat(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    for (const QByteArray& line : stat.readAll().split('\n')) {
        if (!line.startsWith("btime ")) continue;
        bool ok = false;
        const qint64 seconds = line.mid(6).trimmed().toLongLong(&ok);
        if (!ok || seconds <= 0) return std::nullopt;
        return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    }
    return std::nullopt;
}

// Keeps one time per line for the endings of the last seven days and adds the present one, so the
// count includes the ending being recorded. With two recent lines in the file, kept grows to 3,
// the first count that prepareForThisSession reports.
int CrashReportManager::recordUnexplainedEnding() {
    const QDateTime present = now();
    const QDateTime cutoff = present.addSecs(-static_cast<qint64>(kSevenDays));
    const QString path = crashReportsDir() + QStringLiteral("/unexplained_endings.log");
    QStringList kept;
    if (auto text = readText(path)) {
        for (const QString& line : text->split(u'\n', Qt::SkipEmptyParts)) {
            const auto t = crashtext::parseIso8601(line);
            // Lines that do not parse are dropped along with the old ones, so the rewritten file
            // cleans itself. A time exactly at the cutoff still counts.
            if (t && *t >= cutoff) kept << crashtext::iso8601(*t);
        }
    }
    kept << crashtext::iso8601(present);
    // With no folder to count in, the ending stands as a single one, which stays below the
    // reporting threshold.
    if (!appfiles::ensurePrivateFolder(crashReportsDir())) return 1;
    if (appfiles::writeAtomically(path, kept.join(u'\n').toUtf8())) return 1;
    return static_cast<int>(kept.size());
}

// The file name carries the time of writing, not the crash time inside the artefact; colons become
// hyphens to keep the name portable. Without a pending folder the artefact is dropped silently.
void CrashReportManager::writePendingArtifact(const CrashArtifact& artifact) {
    if (!appfiles::ensurePrivateFolder(pendingDir())) return;
    const QString stem = pendingDir() + u'/' + crashtext::iso8601(now()).replace(u':', u'-') + u'-' + artifact.fingerprint;
    // Two crashes in one second with one fingerprint are two artefacts, not one.
    QString path = stem + QStringLiteral(".json");
    // Tries the plain name first, then -1, -2 and so on; the bound keeps a crowded folder from
    // holding up the launch.
    for (int i = 1; appfiles::exists(path) && i < 1000; ++i) path = stem + QStringLiteral("-%1.json").arg(i);
    appfiles::writeAtomically(path, QJsonDocument(artifact.toJson()).toJson(QJsonDocument::Compact));
}

// Fills in what is the same for each kind of artefact. The machine id is not looked up here:
// processNext adds it before sending when the artefact has none.
CrashArtifact CrashReportManager::baseArtifact() const {
    CrashArtifact a;
    a.platform = kPlatform;
    a.os = QSysInfo::prettyProductName();
    return a;
}

namespace {
// hasStart is separate from start because the two callers differ: a signal crash with no known
// session start gets no tail at all, while an unclean shutdown passes true and then reads the tail
// with no start time given.
QString tailFor(const std::optional<QDateTime>& start, bool hasStart) {
    if (!hasStart) return {};
    const auto tail = CrashReportManager::readLogTail(CrashReportManager::tailLines, start);
    if (!tail) return {};
    // Secrets are removed before the text is shortened: a cut made first could split one and leave
    // a piece that no longer looks like a secret. The end of the log is what is kept, as it lies
    // closest to the crash.
    return crashtext::right(CrashReportManager::redactSecrets(*tail), CrashReportManager::maxLogTailChars);
}
}  // namespace

// Runs in the session that is failing, so the log tail is its own and needs no start time. The
// artefact only goes to disk here; sending is left to processPendingCrashes.
void CrashReportManager::recordUncaughtException(const QString& type, const QString& reason, const QString& stack,
                                                 const QDateTime& processStart) {
    const QDateTime at = now();
    CrashArtifact a = baseArtifact();
    // A stored value, not a display text: buildSubmission matches this exact string and words it
    // as an uncaught C++ exception. Artefacts already on disk carry it, so a change has to be made
    // in both places.
    a.kind = QStringLiteral("nsexception");
    a.crashedAt = crashtext::iso8601(at);
    a.exceptionType = crashtext::left(type, 200);
    a.message = crashtext::left(reason, 2000);
    a.stack = crashtext::left(stack, 20000);
    // An invalid start time gives 0. Otherwise 12345 ms become 12.345 s and are stored as 12.3.
    a.uptimeSeconds = processStart.isValid() ? round1(static_cast<double>(processStart.msecsTo(at)) / 1000.0) : 0;
    // The version is known only after prepareForThisSession has run; an exception before that is
    // filed under "?".
    a.appVersion = applicationVersion_.isEmpty() ? QStringLiteral("?") : applicationVersion_;
    a.engine = kEngine;
    if (const auto tail = readLogTail(tailLines, std::nullopt))
        a.logTail = crashtext::right(redactSecrets(*tail), maxLogTailChars);
    // Computed from the full type and stack, not from the shortened copies stored above.
    // processNext uses the stored fingerprint when there is one, so the two need not agree.
    a.fingerprint = computeFingerprint(type, stack, a.appVersion, fingerprintFrames);
    writePendingArtifact(a);
}

// Explains how the previous session ended, trying the causes in order: a signal marker, a copy
// that still runs, a reboot, and last an unexplained ending. Returns the lines to be logged and
// does not log them itself. Call it once per launch, before the pending crashes are processed, so
// that an artefact written here can go out in the same launch.
QStringList CrashReportManager::prepareForThisSession(const QString& appVersion) {
    applicationVersion_ = appVersion;
    QStringList lines;
    appfiles::ensurePrivateFolder(pendingDir());
    const QDateTime present = now();

    // Read before anything else uses it, because the last step of this method overwrites the file.
    const std::optional<QString> sentinel = readText(sentinelPath());
    std::optional<QDateTime> previousStart;
    // previousStart stays unset when the field is absent or does not parse. Uptime is then 0, and
    // a reboot can no longer be recognised as the cause.
    if (sentinel) {
        if (auto started = parseSentinelField(*sentinel, QStringLiteral("started")))
            previousStart = crashtext::parseIso8601(*started);
    }

    bool explained = false;
    const QString markerPath = crashReportsDir() + QStringLiteral("/signal-crash.marker");
    // An empty marker counts as no crash.
    if (const auto marker = readText(markerPath); marker && !marker->isEmpty()) {
        QString signal, version, engine;
        QStringList frames;
        bool inStack = false;
        for (const QString& line : marker->split(u'\n', Qt::SkipEmptyParts)) {
            // Once "stack:" has been seen, each further line is a frame, even one that looks like
            // a header; only a repeated "stack:" is skipped.
            if (inStack) {
                if (line != QStringLiteral("stack:")) frames << line;
                continue;
            }
            // The offsets are the lengths of the prefixes: "signal: " has 8 characters, so
            // "signal: SIGSEGV" yields "SIGSEGV". A new header needs its own matching length.
            if (line.startsWith(QStringLiteral("signal: "))) signal = line.mid(8);
            else if (line.startsWith(QStringLiteral("version: "))) version = line.mid(9);
            else if (line.startsWith(QStringLiteral("engine: "))) engine = line.mid(8);
            else if (line == QStringLiteral("stack:")) inStack = true;
        }
        if (signal.isEmpty()) signal = QStringLiteral("SIGNAL");
        const QFileInfo info(markerPath);
        // The marker's modification time stands in for the moment of the crash, so copying or
        // touching the file shifts the recorded time.
        const QDateTime crashed = info.lastModified().isValid() ? info.lastModified().toUTC() : present;
        CrashArtifact a = baseArtifact();
        a.kind = QStringLiteral("signal");
        a.crashedAt = crashtext::iso8601(crashed);
        a.exceptionType = crashtext::left(signal, 200);
        a.message = crashtext::left(QStringLiteral("The process was terminated by ") + signal + u'.', 2000);
        a.stack = crashtext::left(frames.join(u'\n'), 20000);
        // A start at 10:00:00 and a marker from 10:02:05.440 give 125.4. The lower bound of 0
        // covers a clock that was set back between the two.
        a.uptimeSeconds =
            previousStart ? round1(std::max(0.0, static_cast<double>(previousStart->msecsTo(crashed)) / 1000.0)) : 0;
        // The version in the marker belongs to the session that crashed; this launch's own version
        // is only a fallback, since the application may have been updated in between.
        a.appVersion = !version.isEmpty() ? version : (!appVersion.isEmpty() ? appVersion : QStringLiteral("?"));
        a.engine = engine.isEmpty() ? QStringLiteral("pjsip") : engine;
        a.logTail = tailFor(previousStart, previousStart.has_value());
        a.fingerprint = computeFingerprint(a.exceptionType, a.stack, a.appVersion, fingerprintFrames);
        writePendingArtifact(a);
        // Removed only after the artefact has been written: a stop between the two steps leaves
        // the marker to be read again instead of losing the crash.
        appfiles::removeFile(markerPath);
        lines << QStringLiteral("[CrashReport] Previous session was killed by ") + signal +
                     QStringLiteral(" — recorded for automatic reporting.");
        // Keeps the same ending from being counted a second time as an unexplained one, as the
        // sentinel of a crashed session is normally still there.
        explained = true;
    }

    bool running = false;
    if (sentinel) {
        bool ok = false;
        const int pid = parseSentinelField(*sentinel, QStringLiteral("pid")).value_or(QString()).toInt(&ok);
        // This process's own number is left out: after a reboot the old number may well have been
        // given to this launch, and the comparison below would then match itself.
        if (ok && pid > 0 && pid != ::getpid()) {
            const QString theirs = exeOf(pid);
            // A live process number is not enough, since numbers are reused; it must also run the
            // same executable. The empty check comes first so that two unreadable links do not
            // count as equal.
            if (!theirs.isEmpty() && theirs == exeOf(::getpid())) {
                lines << QStringLiteral("[CrashReport] The session in the sentinel is still running (another copy of "
                                        "the app) — not a crash, nothing to report. Sentinel: ") +
                             *sentinel;
                running = true;
            }
        }
    }

    if (sentinel && !explained && !running) {
        const auto boot = systemBootDate();
        // A session started at 09:00 on a computer that booted at 11:00 ended with the computer.
        // If either time is unknown this is false and the ending is counted as unexplained.
        const bool withComputer = previousStart && boot && *boot > *previousStart;
        if (withComputer) {
            lines << QStringLiteral("[CrashReport] Previous session ended with the computer (it booted after that "
                                    "session started) — not a crash, not reported. Sentinel: ") +
                         *sentinel;
        } else {
            const int n = recordUnexplainedEnding();
            // One or two endings within seven days are only mentioned in the log; the third writes
            // an artefact, and so does each further one while the count stays above 2.
            if (n > 2) {
                CrashArtifact a = baseArtifact();
                a.kind = QStringLiteral("unclean_shutdown");
                a.crashedAt = crashtext::iso8601(present);
                a.exceptionType = QStringLiteral("UncleanShutdown");
                a.message = crashtext::left(
                    QStringLiteral("Previous session ended without a clean shutdown, on the same boot and with no "
                                   "signal — %1 such endings in the last 7 days, this one included. Sentinel: ")
                            .arg(n) +
                        *sentinel,
                    2000);
                // Runs to the present launch, because nothing recorded when the session died. The
                // figure is an upper bound, and buildSubmission words it as one.
                a.uptimeSeconds =
                    previousStart
                        ? round1(std::max(0.0, static_cast<double>(previousStart->msecsTo(present)) / 1000.0))
                        : 0;
                // The sentinel names the version and engine that ended; the fallbacks apply only
                // when a field is absent.
                a.appVersion = parseSentinelField(*sentinel, QStringLiteral("version")).value_or(appVersion);
                a.engine = parseSentinelField(*sentinel, QStringLiteral("engine")).value_or(QStringLiteral("pjsip"));
                a.logTail = tailFor(previousStart, true);
                // There is no stack here, so unclean shutdowns of one version have the same inputs
                // and share one fingerprint. The ledger's limits therefore apply to them as a
                // group.
                a.fingerprint = computeFingerprint(a.exceptionType, a.stack, a.appVersion, fingerprintFrames);
                writePendingArtifact(a);
                lines << QStringLiteral("[CrashReport] Previous session ended UNEXPECTEDLY (no clean shutdown, no "
                                        "exception recorded) — recorded for automatic reporting. Sentinel: ") +
                             *sentinel;
            } else {
                lines << QStringLiteral("[CrashReport] Previous session was ended from outside (no signal, same boot) "
                                        "— %1 such ending(s) in the last 7 days; reported from 3. Sentinel: ")
                                 .arg(n) +
                             *sentinel;
            }
        }
    }
    // Reached whatever the verdict was, so from here on the sentinel describes this session.
    writeSessionSentinel(appVersion);
    return lines;
}

// ---- reporting ----------------------------------------------------------------------------

std::map<QString, CrashLedgerEntry> CrashReportManager::loadLedger() const {
    // An absent file, or one that is not a JSON object, gives an empty ledger, the same as a first
    // launch.
    std::map<QString, CrashLedgerEntry> out;
    const auto text = readText(crashReportsDir() + QStringLiteral("/crash_ledger.json"));
    if (!text) return out;
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
    if (!doc.isObject()) return out;
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        const QJsonObject e = it.value().toObject();
        // Returning nothing also forgets the good entries: the send counts start again at 0, and
        // the run's saveLedger then replaces the file.
        if (!it.value().isObject() || !e.value("app_version").isString() || !e.value("first_seen_utc").isDouble() ||
            !e.value("last_sent_utc").isDouble() || !e.value("sent_count").isDouble() ||
            !e.value("suppressed_count").isDouble() || !e.value("total_count").isDouble())
            return {};  // one bad entry spoils the whole file
        out[it.key()] = CrashLedgerEntry{e.value("app_version").toString(),
                                         fromReference(e.value("first_seen_utc").toDouble()),
                                         fromReference(e.value("last_sent_utc").toDouble()),
                                         e.value("sent_count").toInteger(),
                                         e.value("suppressed_count").toInteger(),
                                         e.value("total_count").toInteger()};
    }
    return out;
}

// Writes the whole ledger anew and drops entries whose two dates are both older than 180 days. A
// crash first seen 200 days ago but sent 10 days ago stays, so its send count goes on limiting it.
void CrashReportManager::saveLedger(const std::map<QString, CrashLedgerEntry>& ledger) const {
    const QDateTime cutoff = now().addSecs(-static_cast<qint64>(kLedgerKeep));
    QJsonObject root;
    for (const auto& [fp, e] : ledger) {
        if (e.lastSentUtc < cutoff && e.firstSeenUtc < cutoff) continue;
        root.insert(fp, QJsonObject{{"app_version", e.appVersion},
                                    {"first_seen_utc", toReference(e.firstSeenUtc)},
                                    {"last_sent_utc", toReference(e.lastSentUtc)},
                                    {"sent_count", e.sentCount},
                                    {"suppressed_count", e.suppressedCount},
                                    {"total_count", e.totalCount}});
    }
    if (!appfiles::ensurePrivateFolder(crashReportsDir())) return;
    appfiles::writeAtomically(crashReportsDir() + QStringLiteral("/crash_ledger.json"),
                              QJsonDocument(root).toJson(QJsonDocument::Compact));
}

// Builds the text a person reads from one artefact and its ledger entry. The entry must already
// count the present occurrence, since its total is printed as the occurrence number.
FeedbackSubmission CrashReportManager::buildSubmission(const CrashArtifact& a, const QString& fingerprint,
                                                       const CrashLedgerEntry& entry) const {
    const bool unclean = a.kind == QStringLiteral("unclean_shutdown");
    QString subject = unclean ? QStringLiteral("[auto-crash] Unclean shutdown (no exception recorded)")
                              : QStringLiteral("[auto-crash] ") +
                                    (a.exceptionType.isEmpty() ? QStringLiteral("Unknown crash") : a.exceptionType);
    // Keeps the subject below 256 characters: 255 pass unchanged, 256 or more are cut to 255.
    if (crashtext::length(subject) >= 256) subject = crashtext::left(subject, 255);
    QString kind = a.kind;
    // Puts the stored kinds into words; an unknown kind is shown as it was stored.
    if (a.kind == QStringLiteral("signal")) kind = QStringLiteral("fatal signal (process terminated)");
    else if (a.kind == QStringLiteral("nsexception")) kind = QStringLiteral("uncaught C++ exception");
    else if (unclean) kind = QStringLiteral("unclean shutdown, no exception recorded");
    QStringList body{QStringLiteral("Automatic crash report. Nobody typed this — the app submitted it by itself the"),
                     QStringLiteral("first time it started after the crash."), QString(),
                     QStringLiteral("Kind:         ") + kind};
    if (unclean) {
        body << QStringLiteral("Exception:    none recorded — the process died without running any handler")
             << QStringLiteral("              (native abort, kill, power loss, or OS termination).")
             << QStringLiteral("              Detected by the session sentinel at the next start.")
             << QStringLiteral("Detected at:  ") + a.crashedAt +
                    QStringLiteral(" (at the next launch — the moment of death was not recorded)")
             << QStringLiteral("Ran for:      up to ~%1s (upper bound, see above)").arg(a.uptimeSeconds, 0, 'f', 0);
    } else {
        body << QStringLiteral("Exception:    ") + a.exceptionType;
        if (!a.message.isEmpty()) body << QStringLiteral("Message:      ") + a.message;
        body << QStringLiteral("Crashed at:   ") + a.crashedAt
             << QStringLiteral("Uptime:       %1s before the crash").arg(a.uptimeSeconds, 0, 'f', 1);
    }
    // Any engine other than kEngine, an unset one included, is reported as pjsip, both in the body
    // and in the snippet's tag.
    const bool kelvor = a.engine == kEngine;
    body << QStringLiteral("App version:  ") + a.appVersion
         << QStringLiteral("Engine:       engine=") + (kelvor ? kEngine : QStringLiteral("pjsip"))
         << QStringLiteral("Platform:     ") + kPlatform << QStringLiteral("OS:           ") + a.os
         << QStringLiteral("Machine ID:   ") + a.machineId << QStringLiteral("Fingerprint:  ") + fingerprint;
    QString occurrence = QStringLiteral("Occurrence:   #%1 of this exact crash on this machine").arg(entry.totalCount);
    if (entry.suppressedCount >= 1)
        occurrence += QStringLiteral(" (%1 occurred since the last report)").arg(entry.suppressedCount);
    body << occurrence << QString();
    if (!unclean && !a.stack.isEmpty()) body << QStringLiteral("Stack trace:") << a.stack << QString();
    body << (a.logTail.isEmpty()
                 ? QStringLiteral("No log was captured for the crashed session (detailed logging was off).")
                 : QStringLiteral("The tail of the crashed session's log is attached as the log snippet."));
    QString text = body.join(u'\n');
    // The cut takes the end of the text, so the header fields survive and a long stack loses its
    // last frames. The notice is added after the cut and comes on top of maxBodyChars.
    if (crashtext::length(text) > maxBodyChars)
        text = crashtext::left(text, maxBodyChars) + QStringLiteral("\n… (report truncated to fit the server limit)");

    FeedbackSubmission s;
    s.machineId = a.machineId;
    s.appVersion = a.appVersion;
    s.type = FeedbackType::bug;
    s.subject = subject;
    s.body = text;
    s.severity = FeedbackSeverity::critical;
    // The tail comes from a file on disk and is redacted again before it leaves the machine. An
    // empty tail is passed as no snippet, not as an empty one.
    s.logSnippet = FeedbackManager::engineTaggedSnippet(
        a.logTail.isEmpty() ? std::optional<QString>() : std::optional<QString>(redactSecrets(a.logTail)),
        kelvor ? kEngine : QStringLiteral("pjsip"));
    s.category = QStringLiteral("crash");
    s.attempts = 0;
    return s;
}

// The state of one pass over the pending files, kept on the heap because it has to outlive
// processNext while a send is under way. The pass owns it and deletes it exactly once, when the
// files or the send cap are used up or the server asks for a pause.
struct PendingRun {
    QStringList files;
    qsizetype next = 0;
    std::map<QString, CrashLedgerEntry> ledger;
    QString machineId;
    int sends = 0;
    std::function<void()> done;
};

// Prunes the pending folder, then starts the pass. done runs once in every outcome, also when
// there is nothing to send; it may run before this method returns.
void CrashReportManager::processPendingCrashes(std::function<void()> done) {
    // Refers to done itself and not a copy, so it can be used only up to the point where done is
    // moved into the run.
    auto finish = [&done] {
        if (done) done();
    };
    QDir dir(pendingDir());
    if (!dir.exists()) return finish();
    struct Entry {
        QString path;
        QDateTime modified;
    };
    std::vector<Entry> entries;
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Unsorted))
        if (info.suffix() == QStringLiteral("json")) entries.push_back({info.absoluteFilePath(), modDate(info.absoluteFilePath())});
    // Oldest first: the surplus is taken from the front, and the sends follow the order of the
    // crashes.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    if (entries.empty()) return finish();
    // Stale and surplus artefacts go first.
    const QDateTime cutoff = now().addSecs(-static_cast<qint64>(maxArtifactAge));
    std::vector<Entry> remaining;
    for (const Entry& e : entries) {
        // Age goes by the file's date, not by crashed_at inside it, so no file has to be parsed to
        // be discarded.
        if (e.modified < cutoff) {
            log(QStringLiteral("[CrashReport] Discarding ") + QFileInfo(e.path).fileName() +
                QStringLiteral(" — older than 14 days and never sent."));
            appfiles::removeFile(e.path);
        } else {
            remaining.push_back(e);
        }
    }
    // With two files more than the limit, the two oldest go and the newest crashes stay.
    while (remaining.size() > static_cast<std::size_t>(maxPendingArtifacts)) {
        log(QStringLiteral("[CrashReport] Discarding ") + QFileInfo(remaining.front().path).fileName() +
            QStringLiteral(" — more than %1 reports are pending.").arg(maxPendingArtifacts));
        appfiles::removeFile(remaining.front().path);
        remaining.erase(remaining.begin());
    }
    if (remaining.empty()) return finish();
    log(QStringLiteral("[CrashReport] %1 unsent crash report(s) from previous run(s) — reviewing for automatic "
                       "submission.")
            .arg(remaining.size()));
    auto* run = new PendingRun;
    for (const Entry& e : remaining) run->files << e.path;
    run->ledger = loadLedger();
    run->machineId = machineIdentifier();
    run->done = std::move(done);
    // Ownership of run passes on here; it may already be deleted when the call returns.
    processNext(run);
}

// Works through the files until one needs sending, hands it to the sender and returns; the
// callback calls this method again. With one send at a time, each result is in the ledger before
// the next file is judged: of two files with one new fingerprint, the first is sent and the
// second, if that was accepted, falls under the minimum interval.
void CrashReportManager::processNext(PendingRun* run) {
    // done is moved out before run is deleted and called last, so it may start a new pass, which
    // then reads the ledger just saved.
    auto end = [this, run] {
        saveLedger(run->ledger);
        std::function<void()> done = std::move(run->done);
        delete run;
        if (done) done();
    };
    while (run->next < run->files.size()) {
        // Checked before a file is taken, so the remaining ones are untouched, their ledger counts
        // included.
        if (run->sends >= maxSendsPerLaunch) {
            log(QStringLiteral("[CrashReport] Per-launch cap of %1 report(s) reached — the rest stay on disk for the "
                               "next start.")
                    .arg(maxSendsPerLaunch));
            return end();
        }
        // The index moves on before the file is judged, so no outcome can pick the same file twice
        // in one pass.
        const QString path = run->files[run->next++];
        const QString name = QFileInfo(path).fileName();
        std::optional<CrashArtifact> read;
        if (const auto text = readText(path)) {
            const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
            if (doc.isObject()) read = CrashArtifact::fromJson(doc.object());
        }
        // A file that cannot be read at all is treated like one with bad content and deleted, so
        // it does not come back at each start.
        if (!read || read->kind.isEmpty()) {
            log(QStringLiteral("[CrashReport] ") + name + QStringLiteral(" is not a readable crash artefact — discarding it."));
            appfiles::removeFile(path);
            continue;
        }
        CrashArtifact a = *read;
        const QString fp = !a.fingerprint.isEmpty()
                               ? a.fingerprint
                               : computeFingerprint(a.exceptionType, a.stack, a.appVersion, fingerprintFrames);
        const QDateTime present = now();
        auto found = run->ledger.find(fp);
        if (found == run->ledger.end())
            found = run->ledger.emplace(fp, CrashLedgerEntry{a.appVersion, present, distantPast(), 0, 0, 0}).first;
        CrashLedgerEntry& entry = found->second;
        entry.totalCount += 1;
        // This limit has no time window: it holds for as long as the ledger keeps the entry. The
        // suppressed count still grows, and the file is removed.
        if (entry.sentCount >= maxSendsPerFingerprint) {
            entry.suppressedCount += 1;
            log(QStringLiteral("[CrashReport] Crash %1 (%2) already reported %3x for v%4 — not reporting again (seen "
                               "%5x in total on this machine).")
                    .arg(fp, a.exceptionType)
                    .arg(entry.sentCount)
                    .arg(a.appVersion)
                    .arg(entry.totalCount));
            appfiles::removeFile(path);
            continue;
        }
        const double since = static_cast<double>(entry.lastSentUtc.msecsTo(present)) / 1000.0;
        // A crash last sent 90 minutes ago has since = 5400 and is logged as 1.5h. The sentCount
        // test lets a fingerprint through that was never sent, whatever its last-sent date says.
        if (entry.sentCount >= 1 && since < minIntervalPerFingerprint) {
            entry.suppressedCount += 1;
            log(QStringLiteral("[CrashReport] Crash %1 (%2) was already reported %3h ago — counted locally (%4 since), "
                               "not reported again within 24h.")
                    .arg(fp, a.exceptionType)
                    .arg(since / 3600.0, 0, 'f', 1)
                    .arg(entry.suppressedCount));
            appfiles::removeFile(path);
            continue;
        }
        if (a.machineId.isEmpty()) a.machineId = run->machineId;
        const FeedbackSubmission submission = buildSubmission(a, fp, entry);
        log(QStringLiteral("[CrashReport] Sending an automatic crash report to the vendor: \"") + submission.subject +
            QStringLiteral("\" (crash %1, from %2, %3 chars of log attached).")
                .arg(fp, a.crashedAt)
                .arg(crashtext::length(a.logTail)));
        // Calls through a copy, so a setSender from within the call cannot destroy the function
        // while it runs.
        Sender sender = sender_;
        if (!sender) {
            sender = [](const FeedbackSubmission& s, std::function<void(FeedbackSendOutcome)> done) {
                FeedbackManager::shared().submitDetailed(s, true, std::move(done));
            };
        }
        // The sender must call back exactly once: a second call would use a run that may be
        // deleted, and no call would leave the pass unfinished and the ledger unsaved. The
        // artefact is captured by value, as the loop's copy is gone when a late answer arrives.
        sender(submission, [this, run, path, fp, a](FeedbackSendOutcome outcome) mutable {
            CrashLedgerEntry& entry = run->ledger[fp];
            switch (outcome) {
            case FeedbackSendOutcome::accepted:
            // A report in the offline queue counts as sent, because the queue now delivers it;
            // keeping the file as well would report the crash twice.
            case FeedbackSendOutcome::queuedOffline:
                entry.sentCount += 1;
                entry.lastSentUtc = now();
                // The count starts again because this report has just told it; the next one then
                // says only how many occurred since.
                entry.suppressedCount = 0;
                entry.appVersion = a.appVersion;
                appfiles::removeFile(path);
                run->sends += 1;
                log(outcome == FeedbackSendOutcome::accepted
                        ? QStringLiteral("[CrashReport] Accepted by the server — crash ") + fp + QStringLiteral(" reported.")
                        : QStringLiteral("[CrashReport] Server unreachable — crash ") + fp +
                              QStringLiteral(" handed to the offline feedback queue, it will go out automatically."));
                break;
            case FeedbackSendOutcome::rateLimited: {
                log(QStringLiteral("[CrashReport] Server rate limit reached — stopping here, the remaining reports go "
                                   "out on a later start."));
                // Ends the pass here, as the outer end belongs to a call that may have returned.
                // The file and its attempt count are left as they were, so a pause asked for by
                // the server does not count as a refusal.
                saveLedger(run->ledger);
                std::function<void()> done = std::move(run->done);
                delete run;
                if (done) done();
                return;
            }
            case FeedbackSendOutcome::validationRejected:
            case FeedbackSendOutcome::serverError: {
                // The raised count is written back into the file, so refusals add up over
                // launches. A refusal changes neither sentCount nor sends, so it uses up no limit
                // but this one.
                a.attempts += 1;
                const QString name = feedbackOutcomeName(outcome);
                if (a.attempts < maxAttemptsPerArtifact) {
                    appfiles::writeAtomically(path, QJsonDocument(a.toJson()).toJson(QJsonDocument::Compact));
                    log(QStringLiteral("[CrashReport] Server refused the report (%1) — crash %2 stays on disk (attempt "
                                       "%3/%4).")
                            .arg(name, fp)
                            .arg(a.attempts)
                            .arg(maxAttemptsPerArtifact));
                } else {
                    appfiles::removeFile(path);
                    log(QStringLiteral("[CrashReport] Crash %1 was refused %2 times (%3) — giving up on it.")
                            .arg(fp)
                            .arg(a.attempts)
                            .arg(name));
                }
                break;
            }
            }
            // Goes on with the next file. If the sender answered at once, this runs nested inside
            // the outer call.
            processNext(run);
        });
        // Nothing may touch run after the sender call: the callback may already have finished the
        // pass and deleted it.
        return;
    }
    // Reached when the last files needed no send, or when a callback resumes with none left.
    end();
}
