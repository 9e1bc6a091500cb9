/*
 * Posts feedback to the portal over HTTPS, keeps what could not be delivered in a JSON queue file,
 * and cuts log excerpts to attach. submitDetailed sends one submission and hands the status and
 * body to readAnswer, which decides without touching any state; the reply handler then logs,
 * queues, resends shorter or reports the outcome through finish. retryQueuedFeedback and
 * resendNext push the stored queue through that same path, one entry at a time. Dialog and sending
 * state live in the singleton and are announced through stateChanged, while silent submissions
 * leave them alone.
 */
#include "maintenance/feedbackmanager.hpp"

#include "maintenance/crashreportmanager.hpp"
#include "settings/log.hpp"
#include "settings/models/json.hpp"
#include "settings/store/files.hpp"
#include "state/logfilemanager.hpp"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QStringDecoder>

#include <algorithm>
#include <memory>

namespace {

constexpr qint64 kMaxQueueFile = 16 * 1024 * 1024;
constexpr qint64 kMaxAnswer = FeedbackManager::maxAnswerBytes;

using tvplog::log;

// These words go both into the queue file and to the portal, so changing one affects stored
// entries as well as requests.
QString typeText(FeedbackType t) { return t == FeedbackType::bug ? QStringLiteral("bug") : QStringLiteral("suggestion"); }
std::optional<FeedbackType> typeFrom(const QString& s) {
    if (s == QStringLiteral("bug")) return FeedbackType::bug;
    if (s == QStringLiteral("suggestion")) return FeedbackType::suggestion;
    return std::nullopt;
}
QString severityText(FeedbackSeverity s) {
    switch (s) {
    case FeedbackSeverity::low: return QStringLiteral("low");
    case FeedbackSeverity::medium: return QStringLiteral("medium");
    case FeedbackSeverity::high: return QStringLiteral("high");
    case FeedbackSeverity::critical: return QStringLiteral("critical");
    }
    // Reached only for a value outside the enum; without a default case the compiler can warn when
    // a new enumerator is left out.
    return {};
}
// Searches through severityText instead of keeping a second table, so the two directions cannot
// drift apart. The match is exact: "High" gives nothing.
std::optional<FeedbackSeverity> severityFrom(const QString& s) {
    for (FeedbackSeverity v : {FeedbackSeverity::low, FeedbackSeverity::medium, FeedbackSeverity::high,
                               FeedbackSeverity::critical})
        if (severityText(v) == s) return v;
    return std::nullopt;
}

// Uses camelCase keys, unlike the snake_case ones of postBody; fromQueueEntry must read the same
// names. Unset optionals are left out, while a set but empty text is written as "" and comes back
// set, so an entry equals itself after a round trip. resendNext relies on that equality.
QJsonObject queueEntry(const FeedbackSubmission& s) {
    QJsonObject o{{"machineId", s.machineId}, {"appVersion", s.appVersion}, {"type", typeText(s.type)},
                  {"subject", s.subject},     {"body", s.body},             {"attempts", s.attempts}};
    if (s.severity) o.insert("severity", severityText(*s.severity));
    if (s.logSnippet) o.insert("logSnippet", *s.logSnippet);
    if (s.category) o.insert("category", *s.category);
    return o;
}

// Strict reader for one entry: a missing required field, a wrong type or an unknown type or
// severity word gives nothing, and readQueue then gives up the whole list.
std::optional<FeedbackSubmission> fromQueueEntry(const QJsonValue& v) {
    if (!v.isObject()) return std::nullopt;
    const QJsonObject o = v.toObject();
    for (const char* key : {"machineId", "appVersion", "type", "subject", "body"})
        if (!o.value(QLatin1String(key)).isString()) return std::nullopt;
    if (!o.value("attempts").isDouble()) return std::nullopt;
    FeedbackSubmission s;
    s.machineId = o.value("machineId").toString();
    s.appVersion = o.value("appVersion").toString();
    const auto type = typeFrom(o.value("type").toString());
    if (!type) return std::nullopt;
    s.type = *type;
    s.subject = o.value("subject").toString();
    s.body = o.value("body").toString();
    // toInteger falls back to 0 for a number that is not whole, so 1.5 reads as 0 attempts.
    s.attempts = o.value("attempts").toInteger();
    // A missing key and a JSON null both mean "not set". A value of another type raises the shared
    // flag instead of returning, so one check after the last field covers all the optional texts.
    auto optionalText = [&o](const char* key, bool& bad) -> std::optional<QString> {
        const QJsonValue x = o.value(QLatin1String(key));
        if (x.isUndefined() || x.isNull()) return std::nullopt;
        if (!x.isString()) bad = true;
        return x.toString();
    };
    bool bad = false;
    if (auto sev = optionalText("severity", bad)) {
        const auto parsed = severityFrom(*sev);
        if (!parsed) return std::nullopt;
        s.severity = parsed;
    }
    s.logSnippet = optionalText("logSnippet", bad);
    s.category = optionalText("category", bad);
    if (bad) return std::nullopt;
    return s;
}

// The body the portal receives. Empty identifiers, excerpt and category are left out rather than
// sent as "", and the attempts counter stays local.
QJsonObject postBody(const FeedbackSubmission& s) {
    QJsonObject o;
    if (!s.machineId.isEmpty()) o.insert("machine_id", s.machineId);
    if (!s.appVersion.isEmpty()) o.insert("app_version", s.appVersion);
    o.insert("type", typeText(s.type));
    o.insert("subject", s.subject);
    o.insert("body", s.body);
    if (s.severity) o.insert("severity", severityText(*s.severity));
    if (s.logSnippet && !s.logSnippet->isEmpty()) o.insert("log_snippet", *s.logSnippet);
    if (s.category && !s.category->isEmpty()) o.insert("category", *s.category);
    o.insert("platform", QStringLiteral("linux"));
    return o;
}

// valueToKey returns null for a number the enum does not name; the number itself is logged then.
QString replyErrorName(QNetworkReply::NetworkError error) {
    const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    return key ? QString::fromLatin1(key) : QStringLiteral("NetworkError %1").arg(static_cast<int>(error));
}

}  // namespace

QString feedbackOutcomeName(FeedbackSendOutcome outcome) {
    switch (outcome) {
    case FeedbackSendOutcome::accepted: return QStringLiteral("accepted");
    case FeedbackSendOutcome::queuedOffline: return QStringLiteral("queuedOffline");
    case FeedbackSendOutcome::rateLimited: return QStringLiteral("rateLimited");
    case FeedbackSendOutcome::validationRejected: return QStringLiteral("validationRejected");
    case FeedbackSendOutcome::serverError: return QStringLiteral("serverError");
    }
    return {};
}

// The first call creates the object, and its thread becomes the one on which replies and `done`
// callbacks are handled.
FeedbackManager& FeedbackManager::shared() {
    static FeedbackManager* instance = new FeedbackManager();  // lives for the whole launch
    return *instance;
}

FeedbackManager::FeedbackManager()
    : network_(new QNetworkAccessManager(this)), serverBaseURL_(QStringLiteral(TALVANE_PORTAL_URL)) {}

// Takes effect from the next submission; a request already posted keeps its address and
// certificates. submitDetailed appends a path that begins with a slash, so the base is expected
// without a trailing one.
void FeedbackManager::setPortal(const QUrl& baseUrl, const QList<QSslCertificate>& extraAuthorities) {
    serverBaseURL_ = baseUrl;
    authorities_ = extraAuthorities;
}

void FeedbackManager::closeDialog() {
    // Closing a closed dialog emits nothing, so listeners are not told of a change that did not
    // happen.
    if (!showFeedbackDialog_) return;
    showFeedbackDialog_ = false;
    emit stateChanged();
}

void FeedbackManager::openDialog(FeedbackType type) {
    feedbackType_ = type;
    // Clears the previous result, so a reopened dialog does not show an old error or success.
    lastError_.reset();
    lastSuccess_ = false;
    showFeedbackDialog_ = true;
    emit stateChanged();
}

// Returns a plain file path, not a URL.
QString FeedbackManager::queueFileURL() { return appfiles::applicationFolder() + QStringLiteral("/feedback_queue.json"); }

QList<FeedbackSubmission> FeedbackManager::loadQueue() {
    const appfiles::ReadResult r = appfiles::readFile(queueFileURL(), kMaxQueueFile);
    // Any read failure, including the first run when no file exists yet, counts as an empty queue.
    if (!r.ok()) return {};
    return readQueue(r.bytes);
}

QList<FeedbackSubmission> FeedbackManager::readQueue(const QByteArray& text) {
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (!doc.isArray()) return {};
    QList<FeedbackSubmission> out;
    for (const QJsonValue& v : doc.array()) {
        auto s = fromQueueEntry(v);
        if (!s) return {};  // one bad entry spoils the whole file
        out.push_back(std::move(*s));
    }
    return out;
}

// Writes the whole list in place of the old file. The list is taken by value because it may be
// trimmed here.
void FeedbackManager::saveQueue(QList<FeedbackSubmission> list) {
    if (list.size() > queueCap) {
        log(QStringLiteral("[Feedback] Queue capped at %1 — dropping %2 of the oldest submission(s).")
                .arg(queueCap)
                .arg(list.size() - queueCap));
        // New entries are appended at the end, so the oldest stand first: with 53 entries and a
        // cap of 50, mid(3) drops the three oldest.
        list = list.mid(list.size() - queueCap);
    }
    // The folder has to exist before the file can be written into it.
    appfiles::ensurePrivateFolder(QFileInfo(queueFileURL()).absolutePath());
    appfiles::writeAtomically(queueFileURL(), queueText(list));
}

QByteArray FeedbackManager::queueText(const QList<FeedbackSubmission>& list) {
    QJsonArray array;
    for (const FeedbackSubmission& s : list) array.push_back(queueEntry(s));
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

void FeedbackManager::queueFeedback(const FeedbackSubmission& submission) {
    QList<FeedbackSubmission> list = loadQueue();
    list.push_back(submission);
    // Taken before the list is moved away. It is also the count before the cap, so adding to a
    // full queue logs 51 while 50 are kept.
    const qsizetype count = list.size();
    saveQueue(std::move(list));
    log(QStringLiteral("[Feedback] Queued feedback for later (%1 in queue)").arg(count));
}

// Common end of a submission. The state is settled before `done` runs, because `done` may start
// the next submission at once, as resendNext does; clearing isSending_ afterwards would mark that
// new one as idle.
void FeedbackManager::finish(bool silent, std::function<void(FeedbackSendOutcome)>& done, FeedbackSendOutcome outcome) {
    if (!silent) {
        isSending_ = false;
        emit stateChanged();
    }
    if (done) done(outcome);
}

// Each path ends in finish, or in a shorter resend that does. An invalid address calls `done`
// before this method returns; otherwise it comes later from the reply handler.
void FeedbackManager::submitDetailed(const FeedbackSubmission& submission, bool silent,
                                     std::function<void(FeedbackSendOutcome)> done) {
    if (!silent) {
        isSending_ = true;
        lastError_.reset();
        lastSuccess_ = false;
        emit stateChanged();
    }
    const QUrl url(serverBaseURL_.toString() + QStringLiteral("/api/talvane-phone/feedback"), QUrl::StrictMode);
    // Anything but a full https address is refused before a request is made. The outcome is
    // serverError, so for a queued entry it counts as a failed attempt.
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) {
        if (!silent) lastError_ = QStringLiteral("Invalid server URL.");
        return finish(silent, done, FeedbackSendOutcome::serverError);
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    // A request that times out before a status arrives ends in the handler's offline branch and is
    // queued.
    request.setTransferTimeout(requestTimeoutMs);
    // Redirects are not followed: a 3xx status reaches readAnswer like any other and becomes
    // serverError.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!authorities_.isEmpty()) {
        // Starts from the default configuration and adds to it, so the system's authorities stay
        // valid beside the extra ones.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(authorities_);
        request.setSslConfiguration(tls);
    }
    const QByteArray body = QJsonDocument(postBody(submission)).toJson(QJsonDocument::Compact);
    QNetworkReply* reply = network_->post(request, body);
    // The answer is read only up to a bound; a longer one is cut off and read as no JSON.
    reply->setReadBufferSize(kMaxAnswer);
    // The submission is captured by value since the caller's object may be gone when the answer
    // comes. The lambda is mutable because finish takes `done` by non-const reference.
    connect(reply, &QNetworkReply::finished, this, [this, reply, submission, silent, done]() mutable {
        // Deletion is deferred because this code runs inside the reply's own signal; the reply can
        // still be read below.
        reply->deleteLater();
        const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // The test is for a status, not for an error: Qt also reports 4xx and 5xx answers as
        // errors, yet those came from a server and must not be treated as offline.
        if (!statusAttr.isValid()) {
            // Qt's error strings carry the whole address: the log names the kind of failure only.
            log(QStringLiteral(" [Feedback] Network error, queueing for later: ") + replyErrorName(reply->error()));
            queueFeedback(submission);
            if (!silent)
                lastError_ = QStringLiteral(
                    "Could not reach server. Your feedback has been saved and will be sent automatically.");
            return finish(silent, done, FeedbackSendOutcome::queuedOffline);
        }
        const FeedbackAnswer answer = readAnswer(submission, statusAttr.toInt(), reply->read(kMaxAnswer));
        switch (answer.kind) {
        case FeedbackAnswer::Kind::accepted:
            log(QStringLiteral("[Feedback] Sent successfully (id=%1)").arg(answer.feedbackId));
            if (!silent) {
                lastSuccess_ = true;
                showFeedbackDialog_ = false;
            }
            return finish(silent, done, FeedbackSendOutcome::accepted);
        case FeedbackAnswer::Kind::shorterExcerpt:
            log(answer.note);
            // The nested call finishes with its own outcome, and this callback passes it on to the
            // first caller's `done`. The chain ends because readAnswer returns a shorter excerpt
            // each time, or none.
            submitDetailed(*answer.resend, silent, [this, silent, done](FeedbackSendOutcome outcome) mutable {
                finish(silent, done, outcome);
            });
            return;
        case FeedbackAnswer::Kind::validationRejected:
            if (silent) log(QStringLiteral("[Feedback] Validation rejected: ") + answer.message);
            else lastError_ = answer.message;
            return finish(silent, done, FeedbackSendOutcome::validationRejected);
        case FeedbackAnswer::Kind::rateLimited:
            if (!silent)
                lastError_ =
                    QStringLiteral("Too many submissions. Please try again in %1 minutes.").arg(answer.minutes);
            return finish(silent, done, FeedbackSendOutcome::rateLimited);
        case FeedbackAnswer::Kind::serverError: break;
        }
        if (silent) log(QStringLiteral("[Feedback] Server error (HTTP %1).").arg(answer.status));
        else lastError_ = QStringLiteral("Server error (HTTP %1).").arg(answer.status);
        finish(silent, done, FeedbackSendOutcome::serverError);
    });
}

// Works from its arguments alone, so it can be called without a network. The body is cut to the
// bound here too, for callers that did not limit it.
FeedbackAnswer FeedbackManager::readAnswer(const FeedbackSubmission& submission, int status, const QByteArray& body) {
    FeedbackAnswer read;
    read.status = status;
    const QJsonDocument doc = QJsonDocument::fromJson(body.left(kMaxAnswer));
    // Text that is not a JSON object becomes an empty one, so the lookups below find nothing and
    // the defaults stand; the status alone still decides the kind.
    const QJsonObject answer = doc.isObject() ? doc.object() : QJsonObject();
    if (status == 201) {
        // A whole number that fits, else -1: a huge one (1e300) has no integer to be.
        read.kind = FeedbackAnswer::Kind::accepted;
        read.feedbackId = json::integerValue(answer.value("feedback_id")).value_or(-1);
        return read;
    }
    if (status == 422) {
        const QJsonValue errors = answer.value("errors");
        const bool aboutSnippet = errors.isObject() && errors.toObject().contains(QStringLiteral("log_snippet"));
        // Without an excerpt there is nothing left to shorten, and the 422 is treated as a final
        // rejection. A long tagged excerpt can go through at most three shorter sends: 2000
        // characters, the engine line alone, then no excerpt.
        if (aboutSnippet && submission.logSnippet && !submission.logSnippet->isEmpty()) {
            const QString excerpt = *submission.logSnippet;
            const auto [engineLine, rest] = splitEngineLine(excerpt);
            const qsizetype length = crashtext::length(excerpt);
            FeedbackSubmission shorter = submission;
            if (length <= legacySnippetChars) {
                // The excerpt already fits the smaller cap, so trimming would change nothing. The
                // log text goes first and the engine line stays; if that line was all there was,
                // or there is none, the excerpt is removed.
                if (engineLine && !rest.isEmpty()) {
                    read.note = QStringLiteral("[Feedback] 422 on log_snippet even at legacy cap — retrying with the "
                                               "engine line only");
                    shorter.logSnippet = *engineLine;
                } else {
                    read.note = QStringLiteral("[Feedback] 422 on log_snippet even at legacy cap — retrying without log");
                    shorter.logSnippet.reset();
                }
            } else {
                read.note = QStringLiteral("[Feedback] 422 on log_snippet (%1 chars) — retrying with tail trimmed to %2")
                                .arg(length)
                                .arg(legacySnippetChars);
                if (engineLine) {
                    // Room left for the log's tail after the engine line and its newline.
                    // "[Engine] kelvor" has 15 characters, so 2000 - 15 - 1 = 1984 are kept and
                    // the result is 2000 long.
                    const qsizetype keep =
                        std::max<qsizetype>(0, legacySnippetChars - crashtext::length(*engineLine) - 1);
                    // An engine line that alone fills the excerpt cannot shrink it: it goes.
                    shorter.logSnippet = keep > 0 ? *engineLine + u'\n' + crashtext::right(rest, keep) : QString();
                    if (keep == 0) shorter.logSnippet.reset();
                } else {
                    // Keeps the end of the excerpt, where the latest log lines are.
                    shorter.logSnippet = crashtext::right(excerpt, legacySnippetChars);
                }
            }
            read.kind = FeedbackAnswer::Kind::shorterExcerpt;
            read.resend = std::move(shorter);
            return read;
        }
        read.kind = FeedbackAnswer::Kind::validationRejected;
        read.message = QStringLiteral("Validation error.");
        bool found = false;
        if (errors.isObject()) {
            const QJsonObject e = errors.toObject();
            // Takes the first array in key order: {"body":["Too long"],"subject":["Missing"]}
            // gives "Too long". Values that are not arrays are passed over.
            for (auto it = e.begin(); it != e.end() && !found; ++it) {
                if (!it.value().isArray()) continue;
                const QJsonArray list = it.value().toArray();
                if (!list.isEmpty() && list.first().isString()) read.message = list.first().toString();
                // Set even when the array held no text; the generic message then stays, and the
                // answer's top-level "message" is not consulted.
                found = true;
            }
        }
        if (!found && answer.value("message").isString()) read.message = answer.value("message").toString();
        return read;
    }
    if (status == 429) {
        read.kind = FeedbackAnswer::Kind::rateLimited;
        // Whole minutes, rounded down but at least one: 150 seconds give 2, and 30 give 0, raised
        // to 1. Without a usable number the struct's default of 30 minutes stands.
        if (const std::optional<qint64> seconds = json::integerValue(answer.value("retry_after")))
            read.minutes = std::max<qint64>(1, *seconds / 60);
        return read;
    }
    read.kind = FeedbackAnswer::Kind::serverError;
    return read;
}

// State of one pass over the queue, allocated on the heap because it outlives retryQueuedFeedback
// while replies come in. `original` stays unchanged as the list to compare against; `remaining`
// collects what goes back to the file.
struct QueueRun {
    QList<FeedbackSubmission> original;
    QList<FeedbackSubmission> remaining;
    qsizetype next = 0;
    std::function<void()> done;
};

void FeedbackManager::retryQueuedFeedback(std::function<void()> done) {
    // Only one pass runs at a time. A second caller's `done` runs at once and does not wait for
    // the pass under way.
    if (isRetryingQueue_) {
        if (done) done();
        return;
    }
    QList<FeedbackSubmission> list = loadQueue();
    if (list.isEmpty()) {
        if (done) done();
        return;
    }
    isRetryingQueue_ = true;
    log(QStringLiteral("[Feedback] Retrying %1 queued submissions...").arg(list.size()));
    auto* run = new QueueRun{list, {}, 0, std::move(done)};
    resendNext(run);
}

// Sends the entry at `next` and is called again from its callback, so entries go out one after
// another. Once none are left it writes the queue back and frees the run.
void FeedbackManager::resendNext(QueueRun* run) {
    if (run->next >= run->original.size()) {
        // What was queued while the resend ran is kept after what remains.
        for (const FeedbackSubmission& s : loadQueue())
            if (!run->original.contains(s) && !run->remaining.contains(s)) run->remaining.push_back(s);
        const bool empty = run->remaining.isEmpty();
        // Written even when empty; otherwise the entries just sent would still be in the file and
        // go out again next time.
        saveQueue(run->remaining);
        if (empty) log(QStringLiteral("[Feedback] All queued feedback sent successfully"));
        isRetryingQueue_ = false;
        // The callback is moved out and the run deleted first, with the retry flag already
        // cleared, so `done` may start a new pass.
        std::function<void()> done = std::move(run->done);
        delete run;
        if (done) done();
        return;
    }
    // A copy, since its attempts counter may be raised below while `original` has to keep matching
    // what the file holds.
    FeedbackSubmission entry = run->original[run->next++];
    submitDetailed(entry, false, [this, run, entry](FeedbackSendOutcome outcome) mutable {
        switch (outcome) {
        case FeedbackSendOutcome::accepted: break;
        // submitDetailed has also appended what it sent to the queue file. An unchanged copy there
        // equals an entry in `original`, so the merge at the end does not add it twice. Being
        // offline does not raise the attempts counter.
        case FeedbackSendOutcome::queuedOffline: run->remaining.push_back(entry); break;
        case FeedbackSendOutcome::rateLimited:
            log(QStringLiteral("[Feedback] Rate limited — the rest of the queue waits for a later attempt."));
            run->remaining.push_back(entry);
            for (qsizetype i = run->next; i < run->original.size(); ++i) run->remaining.push_back(run->original[i]);
            // Jumps to the end so that the call below finishes the pass; the entries not tried are
            // kept with their counters unchanged.
            run->next = run->original.size();
            break;
        case FeedbackSendOutcome::validationRejected:
            log(QStringLiteral("[Feedback] Discarding a queued submission the server refused: ") + entry.subject);
            break;
        case FeedbackSendOutcome::serverError:
            // The counter is stored with the entry and so adds up over several passes. With a
            // maximum of 5, an entry starting at 0 is kept after four server errors and dropped at
            // the fifth.
            entry.attempts += 1;
            if (entry.attempts < maxQueueAttempts) {
                run->remaining.push_back(entry);
            } else {
                log(QStringLiteral("[Feedback] Dropping a queued submission after %1 failed attempts: ")
                        .arg(entry.attempts) +
                    entry.subject);
            }
            break;
        }
        resendNext(run);
    });
}

// ---- log excerpts ------------------------------------------------------------------------

std::optional<QString> FeedbackManager::logSnippetSource() {
    QDir dir(LogFileManager::logDirectory());
    if (!dir.exists()) return std::nullopt;
    struct Entry {
        QString path;
        QDateTime modified;
    };
    std::vector<Entry> files;
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted))
        if (info.suffix() == QStringLiteral("log"))
            files.push_back({info.absoluteFilePath(), CrashReportManager::modDate(info.absoluteFilePath())});
    // Newest first; files with equal times keep the order in which the folder listed them.
    std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    if (files.empty()) return std::nullopt;
    return files.front().path;
}

// Returns the last `lines` lines of the newest log, redacted and cut to snippetLimit, or nothing
// when there is no log or it cannot be read as UTF-8.
std::optional<QString> FeedbackManager::getLogSnippet(int lines) {
    const std::optional<QString> source = logSnippetSource();
    if (!source) return std::nullopt;
    // The newest file, read whole (log files are kept for a week, one a day).
    const appfiles::ReadResult r = appfiles::readFile(*source, 256LL * 1024 * 1024);
    if (!r.ok()) return std::nullopt;
    // Stateless makes a sequence cut off at the end of the data an error instead of holding it for
    // a next call. decode converts lazily, so hasError means something only after the result has
    // become a QString.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(r.bytes);
    if (decoder.hasError()) return std::nullopt;
    static const QRegularExpression newline(QStringLiteral("[\\n\\r\\x{0B}\\x{0C}\\x{85}\\x{2028}\\x{2029}]"));
    const QStringList pieces = text.split(newline);
    // A final newline leaves an empty last piece that counts as a line: for "a\nb\nc\n" and 3
    // lines the result is "b\nc\n". Zero or a negative count gives an empty text, not a missing
    // one.
    const QString joined = pieces.mid(std::max<qsizetype>(0, pieces.size() - std::max(0, lines))).join(u'\n');
    // Redaction comes before the length cut, since a cut made first could leave part of a secret
    // that is no longer recognised.
    const QString redacted = CrashReportManager::redactSecrets(joined);
    return crashtext::right(redacted, snippetLimit);
}

QString FeedbackManager::engineTaggedSnippet(const std::optional<QString>& excerpt, const QString& engine) {
    // Any engine name other than "pjsip" is written as "kelvor". splitEngineLine looks for this
    // exact prefix, so the two must change together.
    const QString line = QStringLiteral("[Engine] ") + (engine == QStringLiteral("pjsip") ? engine : QStringLiteral("kelvor"));
    if (!excerpt || excerpt->isEmpty()) return line;
    // The tag line and its newline count towards the limit: with the 15 characters of "[Engine]
    // kelvor", 64000 - 15 - 1 = 63984 remain for the end of the excerpt.
    return line + u'\n' + crashtext::right(*excerpt, std::max<qsizetype>(0, snippetLimit - line.size() - 1));
}

// Undoes engineTaggedSnippet: "[Engine] kelvor\nabc" gives the tag line without its newline, and
// "abc". Text without the tag comes back whole as the second part; a tag with no newline after it
// leaves that part empty.
std::pair<std::optional<QString>, QString> FeedbackManager::splitEngineLine(const QString& text) {
    if (!text.startsWith(QStringLiteral("[Engine] "))) return {std::nullopt, text};
    const qsizetype nl = text.indexOf(u'\n');
    if (nl < 0) return {text, QString()};
    return {text.left(nl), text.mid(nl + 1)};
}

#include "moc_feedbackmanager.cpp"
