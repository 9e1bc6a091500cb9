// The operations SIPManager keeps for both engines: the history record of an ended call,
// and the bookkeeping of recording files.
#include "calls/sipmanager.hpp"

#include "settings/log.hpp"
#include "settings/models/callhistory.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cmath>
#include <limits>

namespace {

QString yesNo(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Whole seconds of a duration, the fraction dropped; a duration that is not a number or
// below zero counts as none, one beyond the integer range as the largest.
int wholeSeconds(double duration) {
    // Written as a negation so that NaN, for which every comparison is false, also ends up as 0.
    if (!(duration > 0)) return 0;
    // Casting a double beyond the range of int is undefined behaviour, so the limit is tested
    // before the cast.
    if (duration >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(std::trunc(duration));
}

// What one ended call means for the event push, the usage counters and the history. `seconds` goes
// out with the event, and nullopt means the event carries no duration, which is different from 0.
struct Outcome {
    QString event;
    std::optional<int> seconds;
    bool wasAnswered = false;
    bool answeredElsewhere = false;
    int talkSeconds = 0;
    int missed = 0;
};

// The order of the tests decides: a connected call is "call_ended" whatever the other flags say,
// and a rejection comes before an answer elsewhere. A call connected for 0.4 s has 0 seconds and
// counts as answered, but adds no talk time.
Outcome outcomeOf(const ActiveCall& call, double duration, bool wasConnected, bool wasRejected,
                  bool answeredElsewhere, bool answeredByKnown) {
    if (wasConnected) {
        const int seconds = wholeSeconds(duration);
        return {QStringLiteral("call_ended"), seconds, true, answeredElsewhere, seconds >= 1 ? seconds : 0, 0};
    }
    // A call rejected here still counts as answered when someone else took it.
    if (wasRejected)
        return {QStringLiteral("call_rejected"), std::nullopt, answeredElsewhere, answeredElsewhere, 0, 0};
    // Either source is enough: the caller's flag or a name found through the neighbours'
    // answeredBy.
    if (answeredElsewhere || answeredByKnown)
        return {QStringLiteral("call_answered_elsewhere"), std::nullopt, true, true, 0, 0};
    // An outgoing call that never connected reports 0 seconds, not none, and is not counted as
    // missed.
    if (call.direction != CallDirection::incoming) return {QStringLiteral("call_ended"), 0, false, false, 0, 0};
    // Only this case raises the missed count: incoming, not connected, not rejected and not known
    // to be answered elsewhere.
    return {QStringLiteral("call_missed"), std::nullopt, false, false, 0, 1};
}

QString pathOf(const QUrl& url) { return url.isLocalFile() ? url.toLocalFile() : url.toString(); }

}  // namespace

// Settles the outcome first, since the event, the counters and the history entry all build on it,
// and releases the call's caches last. Each callable in neighbours_ is optional: an unset one
// skips its step, and without settings no entry is stored.
void SIPManager::finalizeEndedCall(const ActiveCall& call, const QString& ourCallId, double duration,
                                   bool wasConnected, bool wasRejected, const std::optional<CallInfo>& pbxInfo,
                                   bool answeredElsewhere) {
    const std::optional<QString> linkedId = pbxInfo ? pbxInfo->linkedId : std::nullopt;

    // Who answered elsewhere is asked only for an incoming call that rang out here.
    std::optional<QString> answeredBy;
    if (call.direction == CallDirection::incoming && !wasConnected && !wasRejected && neighbours_.answeredBy)
        answeredBy = neighbours_.answeredBy(linkedId);

    const Outcome outcome =
        outcomeOf(call, duration, wasConnected, wasRejected, answeredElsewhere, answeredBy.has_value());
    if (neighbours_.pushCustomApiEvent) neighbours_.pushCustomApiEvent(outcome.event, call, outcome.seconds);
    // Skipped when there is nothing to add, as for a rejected call or one connected for less than
    // a second.
    if ((outcome.talkSeconds > 0 || outcome.missed > 0) && neighbours_.countUsage)
        neighbours_.countUsage(outcome.talkSeconds, outcome.missed);

    tvplog::line(QStringLiteral("[SIPManager] Saving to history: remote=") + escapedForLog(call.remoteAddress) +
                 QStringLiteral(", name=") + escapedForLog(call.displayName) + QStringLiteral(", direction=") +
                 rawValue(call.direction) + QStringLiteral(", wasAnswered=") + yesNo(outcome.wasAnswered) +
                 QStringLiteral(", answeredElsewhere=") + yesNo(outcome.answeredElsewhere));

    // A name that is only the number written another way gives way to the CRM's name.
    QString name = call.displayName;
    if ((name.isEmpty() || nameIsOnlyTheNumber(name, call.remoteAddress)) && neighbours_.crmDisplayName) {
        if (const auto crm = neighbours_.crmDisplayName(call.remoteAddress); crm && !crm->isEmpty()) {
            name = *crm;
            tvplog::line(QStringLiteral("[SIPManager] History name taken from the CRM cache: ") + escapedForLog(name));
        }
    }
    // The last resort when neither the call nor the CRM supplied a name, so the entry shows the
    // address.
    if (name.isEmpty()) name = call.remoteAddress;

    CallHistoryEntry entry;
    entry.id = QUuid::createUuid();
    entry.remoteAddress = call.remoteAddress;
    entry.displayName = name;
    // Any direction other than outgoing is stored as incoming.
    entry.direction = call.direction == CallDirection::outgoing ? CallDirection::outgoing : CallDirection::incoming;
    // The entry is dated by the start of the call; the current time stands in only when no start
    // was noted.
    if (call.startTime)
        entry.timestamp = *call.startTime;
    else
        entry.timestamp = neighbours_.now ? neighbours_.now() : QDateTime::currentDateTimeUtc();
    // Keeps the fraction, whereas the event, the counters and the log use whole seconds: 59.9 is
    // stored as it is and logged as 59.
    entry.duration = duration;
    entry.wasAnswered = outcome.wasAnswered;
    entry.answeredElsewhere = false;  // addToHistory sets it from its second argument
    if (pbxInfo) {
        entry.didNumber = pbxInfo->didNumber;
        entry.didDescription = pbxInfo->didDescription;
        entry.inboundRouteLabel = pbxInfo->inboundRouteLabel;
        entry.ivrSelection = pbxInfo->ivrSelection;
        entry.ivrName = pbxInfo->ivrName;
        entry.ivrContext = pbxInfo->ivrContext;
        entry.ivrSteps = pbxInfo->ivrSteps;
        entry.queueName = pbxInfo->queueName;
        entry.queueDescription = pbxInfo->queueDescription;
        entry.waitTime = pbxInfo->waitTime;
        entry.totalWaitTime = pbxInfo->totalWaitTime;
    }
    // Only finished recordings are listed, so markRecordingsFinished has to run before this for a
    // recording just closed to appear in the entry.
    for (const QUrl& url : savedRecordings(ourCallId)) entry.recordingPaths.push_back(pathOf(url));
    entry.linkedId = linkedId;
    entry.answeredBy = answeredBy;
    // Explains only unanswered calls: an outgoing one gets the failure text, an incoming one the
    // rejected mark. A call rejected here but answered elsewhere counts as answered and gets
    // neither.
    if (!outcome.wasAnswered) {
        if (entry.direction == CallDirection::outgoing) entry.failureReason = call.failureText;
        else entry.wasRejected = wasRejected;
    }

    if (auto* settings = neighbours_.settings) {
        settings->addToHistory(entry, outcome.answeredElsewhere);
        tvplog::line(QStringLiteral("[SIPManager] Call saved to history: ") + escapedForLog(call.remoteAddress) +
                     QStringLiteral(", duration: ") + QString::number(wholeSeconds(duration)) +
                     QStringLiteral("s, entries now: ") + QString::number(settings->callHistory().size()));
    }

    if (neighbours_.releaseCallCaches) neighbours_.releaseCallCaches(ourCallId, call.remoteAddress);
}

// True while at least one recording of the call is unfinished; an unknown call id gives false.
bool SIPManager::isRecording(const QString& callId) const {
    const auto it = callRecordings_.constFind(callId);
    if (it == callRecordings_.constEnd()) return false;
    for (const auto& r : *it)
        if (!r.isFinished) return true;
    return false;
}

QList<QUrl> SIPManager::savedRecordings(const QString& callId) const {
    QList<QUrl> out;
    const auto it = callRecordings_.constFind(callId);
    if (it == callRecordings_.constEnd()) return out;
    for (const auto& r : *it)
        if (r.isFinished) out.push_back(r.url);
    return out;
}

// Rebuilds the call's list: finished recordings stay, and an unfinished one is marked finished if
// its file exists and is dropped if not. Call it once the recorder has closed the file, because
// the file's presence on disk decides.
void SIPManager::markRecordingsFinished(const QString& callId) {
    // With nothing unfinished the list stays untouched and no signal goes out, so a repeated call
    // does no harm.
    if (!isRecording(callId)) return;
    QList<CallRecording> kept;
    // value() returns a copy, so the stored list stays as it was until insert replaces it below.
    for (const auto& r : callRecordings_.value(callId)) {
        if (r.isFinished) {
            kept.push_back(r);
            continue;
        }
        const QString path = pathOf(r.url);
        if (QFileInfo::exists(path)) {
            kept.push_back({r.url, true});
            tvplog::line(QStringLiteral("[Recording] Saved: ") + path);
        } else {
            tvplog::line(QStringLiteral("[Recording] ERROR: ") + path +
                         QStringLiteral(" is missing after the recorder closed"));
        }
    }
    callRecordings_.insert(callId, kept);
    emit callRecordingsChanged();
}

// A folder chosen in the settings wins; otherwise it is TalvanePhone/Recordings below the user's
// documents folder. The path is only worked out, and the folder is not created here.
QUrl SIPManager::recordingsDirectory() {
    // The user defaults of the application (QSettings' native store for TalvanePhone).
    const QSettings defaults(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
    const QString chosen = defaults.value(QStringLiteral("tvp_recordings_directory")).toString();
    if (!chosen.isEmpty()) return QUrl::fromLocalFile(chosen);
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // writableLocation returns an empty text when it cannot determine the location; without this
    // fallback the path would start at the root of the file system.
    if (documents.isEmpty()) documents = QDir::homePath() + QStringLiteral("/Documents");
    return QUrl::fromLocalFile(documents + QStringLiteral("/TalvanePhone/Recordings"));
}

// Joins local time, party and direction with dashes. For an outgoing call to "sip:*97@pbx" the
// party is "_97" and the name ends in "-_97-out.wav".
QString SIPManager::recordingFilename(const ActiveCall& call, const QDateTime& at) {
    const QString date = at.toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));

    QString address = call.remoteAddress;
    address.remove(QStringLiteral("sip:"));
    const QString beforeAt = address.section(QLatin1Char('@'), 0, 0);
    QString party;
    for (qsizetype i = 0; i < beforeAt.size(); ++i) {
        const QChar c = beforeAt[i];
        // The ASCII test is needed because isLetterOrNumber accepts letters of every script.
        // Replacing everything else also keeps path separators out of the file name.
        const bool keep = c.unicode() < 0x80 && (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('+'));
        party.append(keep ? c : QLatin1Char('_'));
        // One "_" for a whole character written as a surrogate pair.
        if (c.isHighSurrogate() && i + 1 < beforeAt.size() && beforeAt[i + 1].isLowSurrogate()) ++i;
    }
    // Reached when the address is empty or has nothing before its '@'.
    if (party.isEmpty()) party = QStringLiteral("unknown");

    const QString direction = call.direction == CallDirection::outgoing ? QStringLiteral("out") : QStringLiteral("in");
    return date + QLatin1Char('-') + party + QLatin1Char('-') + direction + QStringLiteral(".wav");
}
