#include "settings/store/callhistorystore.hpp"

#include "settings/log.hpp"
#include "settings/models/json.hpp"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QUuid>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

CallHistoryStore::CallHistoryStore(appstore::AppFolder& folder)
    : file_(folder, QStringLiteral("history.json"), {kMaxFileSize, QJsonDocument::Compact}) {}

CallHistoryStore::~CallHistoryStore() {
    if (loader_.joinable()) loader_.join();
}

CallHistoryStore::Read CallHistoryStore::readFile() {
    const auto loaded = file_.load();
    Read read;
    read.error = loaded.error;
    read.cut = loaded.mended;
    if (loaded.state == appstore::JsonFile::State::loaded && loaded.document.isArray()) {
        // Entry by entry: one bad entry costs that entry, not the history. An entry without a
        // usable id is given a new one (the id only tells entries apart). A value there that
        // does not read takes its default, and that entry is mended too: what the window shows
        // for it is not what the file said. A value merely missing (older files) is no damage.
        const QJsonArray array = loaded.document.array();
        read.entries.reserve(array.size());
        for (const QJsonValue& v : array) {
            QStringList unreadable;
            bool newId = false;
            auto entry = CallHistoryEntry::fromJson(v, nullptr, &unreadable);
            if (!entry && v.isObject()) {
                QJsonObject o = v.toObject();
                o.insert(QStringLiteral("id"), json::uuidText(QUuid::createUuid()));
                newId = bool(entry = CallHistoryEntry::fromJson(o, nullptr, &unreadable));
            }
            if (!entry) {
                ++read.dropped;
                continue;
            }
            if (!unreadable.isEmpty()) ++read.defaulted;
            if (newId || !unreadable.isEmpty()) ++read.mended;
            read.entries.push_back(std::move(*entry));
        }
        if (read.mended > 0 || read.dropped > 0) file_.markDamaged();
    } else if (loaded.state != appstore::JsonFile::State::absent) {
        // An unreadable history must not be replaced by the next call's one-entry list.
        file_.markDamaged();
    }
    return read;
}

void CallHistoryStore::settleLocked(Read read) {
    entries_ = std::move(read.entries);
    if (!file_.damaged()) return;
    // The original goes aside now, so the window can name it at once, and what could be read
    // is written back in its place.
    tvplog::line(QStringLiteral("[Settings] history.json could not be read whole") +
                 (read.error.isEmpty() ? QString() : QStringLiteral(" (") + read.error + u')') +
                 QStringLiteral(": %1 entries kept, %2 mended, %3 left out%4")
                     .arg(entries_.size()).arg(read.mended).arg(read.dropped)
                     .arg(read.cut ? QStringLiteral(", cut short") : QString()));
    // What was lost, for the user: the calls that did not read, or those past the damage.
    // Both are said when both happened: the calls after a cut are lost as surely as one left out.
    QString lost;
    if (read.dropped > 0 && read.cut)
        lost = QStringLiteral("%1 of the calls in history.json could not be read. history.json was also read only up to "
                              "where it is damaged: %2 calls read, any after them are lost.")
                   .arg(read.dropped)
                   .arg(entries_.size());
    else if (read.dropped > 0)
        lost = QStringLiteral("%1 of the calls in history.json could not be read (%2 read).").arg(read.dropped).arg(entries_.size());
    else if (read.cut)
        lost = QStringLiteral("history.json was read only up to where it is damaged: %1 calls read, any after them are lost.")
                   .arg(entries_.size());
    else if (entries_.isEmpty())
        lost = QStringLiteral("None of the calls in history.json could be read.");
    if (read.defaulted > 0) {
        const QString defaulted = QStringLiteral("%1 of the calls in history.json had values that could not be read; "
                                                 "they show defaults")
                                      .arg(read.defaulted);
        lost = lost.isEmpty() ? defaulted + QStringLiteral(" (%1 read).").arg(entries_.size())
                              : lost + u' ' + defaulted + u'.';
    }
    if (!file_.keepAside(lost, entries_.isEmpty() && read.mended == 0)) return;
    if (!entries_.isEmpty()) (void)writeLocked();
}

void CallHistoryStore::load() {
    (void)lockLoaded();  // a read under way ends first
    auto read = readFile();
    auto guard = lockLoaded();
    settleLocked(std::move(read));
}

bool CallHistoryStore::loadInBackground(std::function<void()> done) {
    if (QFileInfo(file_.path()).size() < kBackgroundReadSize) {
        load();
        return false;
    }
    {
        auto guard = lockLoaded();
        loading_ = true;
    }
    if (loader_.joinable()) loader_.join();
    loader_ = std::thread([this, done = std::move(done)] {
        auto read = readFile();
        {
            std::lock_guard guard(mutex_);
            settleLocked(std::move(read));
            loading_ = false;
        }
        loadedCv_.notify_all();
        if (done) done();
    });
    return true;
}

bool CallHistoryStore::isLoaded() const {
    std::lock_guard guard(mutex_);
    return !loading_;
}

std::unique_lock<std::mutex> CallHistoryStore::lockLoaded() const {
    std::unique_lock lock(mutex_);
    loadedCv_.wait(lock, [this] { return !loading_; });
    return lock;
}

QList<CallHistoryEntry> CallHistoryStore::entries() const {
    auto guard = lockLoaded();
    return entries_;
}

appstore::Saved CallHistoryStore::writeLocked() {
    auto saved = file_.save(QJsonDocument(json::encodeList(entries_)));
    if (!saved) tvplog::line(QStringLiteral("[Settings] Failed to write history: ") + saved.error().message);
    return saved;
}

appstore::Saved CallHistoryStore::add(CallHistoryEntry entry, bool answeredElsewhere) {
    if (answeredElsewhere) entry.answeredElsewhere = true;
    auto guard = lockLoaded();
    entries_.prepend(std::move(entry));
    if (entries_.size() > kLimit) entries_.resize(kLimit);
    return writeLocked();
}

CallHistoryStore::Marked CallHistoryStore::markAnsweredElsewhere(const QString& linkedId, const QString& by) {
    Marked out;
    auto guard = lockLoaded();
    for (auto& e : entries_) {
        if (!e.linkedId || *e.linkedId != linkedId || e.direction != CallDirection::incoming) continue;
        if (e.wasAnswered && !e.answeredElsewhere) continue;
        e.wasAnswered = true;
        e.answeredElsewhere = true;
        e.answeredBy = by;
        ++out.count;
    }
    if (out.count > 0) out.saved = writeLocked();
    return out;
}

QString CallHistoryStore::exportCSV() const { return callHistoryCSV(entries()); }

namespace {

bool separatorOrBreak(QChar c) { return c == u',' || c == u';' || c == u'\t' || c == u'\r' || c == u'\n'; }
bool formulaStart(QChar c) { return c == u'=' || c == u'+' || c == u'-' || c == u'@'; }

// A spreadsheet that splits on another separator than ours, or that does not honour our
// quotes, starts a cell after any comma, semicolon, tab or line break inside a field, with
// any quotes and blanks there skipped. Each such start that would read as a formula gets an
// apostrophe, unless the whole field is a plain number.
QString neutralise(const QString& text) {
    static const QRegularExpression plainNumber(QStringLiteral("^[+-]?[0-9]+([.][0-9]+)?$"));
    // A number is left as it is only when it is the whole field: inside a field, what a reader
    // takes for one cell runs on into the fields after it.
    const bool singleCell = std::none_of(text.begin(), text.end(), [](QChar c) { return separatorOrBreak(c) || c == u'"'; });
    QString out;
    out.reserve(text.size() + 4);
    qsizetype i = 0;
    bool cellStart = true;
    while (i < text.size()) {
        if (cellStart) {
            qsizetype j = i;
            while (j < text.size() && text.at(j) == u'"') out += text.at(j++);
            qsizetype k = j;
            while (k < text.size() && (text.at(k) == u' ' || text.at(k) == u'\u00a0')) ++k;
            if (k < text.size() && formulaStart(text.at(k))) {
                qsizetype end = k;
                while (end < text.size() && !separatorOrBreak(text.at(end)) && text.at(end) != u'"') ++end;
                if (!singleCell || !plainNumber.match(QStringView(text).mid(k, end - k)).hasMatch()) out += u'\'';
            }
            i = j;
            cellStart = false;
            continue;
        }
        const QChar c = text.at(i++);
        out += c;
        if (separatorOrBreak(c)) cellStart = true;
    }
    return out;
}

// RFC 4180: a field holding a separator (ours or another reader's), a quote or a line break
// is quoted, with its quotes doubled.
QString csvField(const QString& raw) {
    QString text = neutralise(raw);
    const bool quote = std::any_of(text.begin(), text.end(), [](QChar c) { return separatorOrBreak(c) || c == u'"'; });
    if (!quote) return text;
    text.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + text + u'"';
}

}  // namespace

QString callHistoryCSV(const QList<CallHistoryEntry>& entries) {
    QString csv = QStringLiteral("Date,Time,Direction,Number,Name,Duration (s),Answered\n");
    for (const auto& e : entries) {
        const QDateTime local = e.timestamp.toLocalTime();
        const QString answered = e.answeredElsewhere ? QStringLiteral("Elsewhere")
                                 : e.wasAnswered     ? QStringLiteral("Yes")
                                                     : QStringLiteral("No");
        const QStringList fields{
            local.toString(QStringLiteral("yyyy-MM-dd")),
            local.toString(QStringLiteral("HH:mm:ss")),
            e.direction == CallDirection::incoming ? QStringLiteral("Incoming") : QStringLiteral("Outgoing"),
            csvField(QString(e.remoteAddress).replace(u',', u';')),
            csvField(QString(e.displayName).replace(u',', u';')),
            QString::number(static_cast<qint64>(std::trunc(e.duration))),
            answered,
        };
        csv += fields.join(u',') + u'\n';
    }
    return csv;
}
