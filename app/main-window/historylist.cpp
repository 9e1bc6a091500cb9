/*
 * Feeds the call history list from a snapshot of the history, an optional list of matching indexes
 * into it, and a count of rows shown that grows by pages. A new filter, another page or a changed
 * history all lead to rebuild(), which brings the three in step and tells the view which rows
 * changed. Row texts, menus and actions reach their entry through entryAt(), which maps a row to
 * the snapshot. Contact names arrive later from the name cache and are announced as changes to
 * rows already shown.
 */
#include "main-window/historylist.hpp"

#include "calls/sipmanager.hpp"
#include "main-window/columns.hpp"
#include "main-window/historynames.hpp"
#include "main-window/mainviewperf.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace HistoryRowText {

// Both times become local before their dates are compared, so the day changes at the user's
// midnight. At 00:10, a call made at 23:50 reads "Yesterday" although it is twenty minutes old.
// Older calls show month and day without the year.
QString compactDate(const QDateTime& when, const QDateTime& now) {
    const QDateTime local = when.toLocalTime();
    const QDate today = now.toLocalTime().date();
    if (local.date() == today) return local.toString(QStringLiteral("HH:mm"));
    if (local.date() == today.addDays(-1)) return QStringLiteral("Yesterday");
    return local.toString(QStringLiteral("MM/dd"));
}

QString talkTime(double seconds) {
    // Converting NaN or infinity to an integer is undefined, so those count as 0. Fractions are
    // cut off and minutes never roll over into hours: 125.9 gives "2:05" and 3725 gives "62:05".
    const qint64 whole = std::isfinite(seconds) ? qint64(seconds) : 0;
    return QString::asprintf("%lld:%02lld", whole / 60, whole % 60);
}

QString failureLabel(const QString& failure) {
    // The status leads the text when the far end answered; anything else is the engine's.
    const int status = failure.section(u' ', 0, 0).toInt();
    // "486 Busy Here" has the first word "486" and gives "busy". A text that does not start with a
    // number converts to 0, matches no case and goes on to the prefix check below.
    switch (status) {
    case 486:
    case 600: return QStringLiteral("busy");
    case 404:
    case 410:
    case 484:
    case 604: return QStringLiteral("not found");
    case 603: return QStringLiteral("declined");
    case 480: return QStringLiteral("unavailable");
    case 408: return QStringLiteral("no response");
    default: break;
    }
    if (failure.startsWith(QLatin1String("no response"))) return QStringLiteral("no response");
    return QStringLiteral("failed");
}

// The order of the checks decides the label. A call answered elsewhere is named as such before
// wasAnswered is looked at, and "missed" is what remains for an incoming call that nothing else
// explains. data() asks for this only when the entry has no talk time, hence the "--:--" for an
// answered call.
Outcome outcome(const CallHistoryEntry& e) {
    if (e.answeredElsewhere && e.answeredBy) {
        const QStringList words = e.answeredBy->split(' ', Qt::SkipEmptyParts);
        // The row has room for one word: "Front Desk" shows as "by Front", with the whole text in
        // the tooltip. A text of blanks splits into no words, and first() must not be called on an
        // empty list, so it is used whole.
        return {QStringLiteral("by ") + (words.isEmpty() ? *e.answeredBy : words.first()), QStringLiteral("secondary"),
                QStringLiteral("Answered by ") + *e.answeredBy};
    }
    if (e.answeredElsewhere) return {QStringLiteral("elsewhere"), QStringLiteral("secondary"), QStringLiteral("Answered elsewhere")};
    if (e.wasAnswered) return {QStringLiteral("--:--"), QStringLiteral("secondary"), {}};
    if (e.direction == CallDirection::outgoing) {
        // An empty reason counts as no reason, so the row says "no answer" rather than "failed"
        // with an empty tooltip.
        if (e.failureReason && !e.failureReason->isEmpty())
            return {failureLabel(*e.failureReason), QStringLiteral("orange"), *e.failureReason};
        return {QStringLiteral("no answer"), QStringLiteral("orange"), {}};
    }
    if (e.wasRejected) return {QStringLiteral("rejected"), QStringLiteral("secondary"), QStringLiteral("Rejected")};
    return {QStringLiteral("missed"), QStringLiteral("red"), {}};
}

}  // namespace HistoryRowText

HistoryListModel::HistoryListModel(SIPManager* sip, SettingsManager* settings, HistoryContactNameCache* names,
                                   QObject* parent)
    : QAbstractListModel(parent),
      sip_(sip),
      settings_(settings),
      names_(names),
      columns_(new ColumnListModel(ColumnListID::history, settings, this)),
      now_([] { return QDateTime::currentDateTime(); }) {
    if (settings_) {
        connect(settings_, &SettingsManager::callHistoryChanged, this, &HistoryListModel::historyChanged);
        // The block item follows the rules; the rows' texts do not, so only the menu changes.
    }
    if (names_) {
        connect(names_, &HistoryContactNameCache::nameResolved, this, [this](const QString& key) {
            // Changed contacts: the rows' own names give way to the cache's new ones.
            if (key.isEmpty()) contactNames_.clear();
            // Whichever key was resolved, all shown rows are told to read their names again; only
            // the two name roles are announced, as nothing else in a row depends on the cache.
            if (shown_ > 0) emit dataChanged(index(0), index(shown_ - 1), {NameRole, NameIsPlaceholderRole});
        });
    }
    rebuild();
}

HistoryListModel::~HistoryListModel() = default;

void HistoryListModel::setClock(std::function<QDateTime()> now) {
    now_ = std::move(now);
    // The clock affects only the date text, where "Yesterday" depends on the current day, so the
    // other roles are left alone.
    if (shown_ > 0) emit dataChanged(index(0), index(shown_ - 1), {WhenRole});
}

void HistoryListModel::setSearchFilter(const QString& text) {
    // The same text again would cost a full rebuild for no change. The page size is not reset by a
    // new filter, so rows opened with loadMore() are still within the page when the filter is
    // cleared.
    if (text == searchFilter_) return;
    searchFilter_ = text;
    emit searchFilterChanged();
    rebuild();
}

void HistoryListModel::historyChanged() {
    allRead_ = false;
    // Earlier searches hold indexes into all_. Once the history changes, those would point at
    // other entries or past the end, so they must go before rebuild() searches again.
    recent_.clear();
    rebuild();
}

namespace {

// Whether a search text has nothing that case folding could change (digits, +, *, #, blanks
// and other ASCII signs): then the case-sensitive search finds the same entries, faster.
bool caseless(const QString& needle) {
    // "+49 (30)" qualifies, "desk" does not. Letters outside ASCII are refused by the first test,
    // since they may have an upper and a lower case.
    return std::all_of(needle.begin(), needle.end(), [](QChar c) { return c.unicode() < 128 && !c.isLetter(); });
}

}  // namespace

// Returns the ascending indexes in all_ of the entries whose number or name contains the text.
// Typing "12" and then "123" tests only the entries found for "12", because whatever contains
// "123" also contains "12".
QList<int> HistoryListModel::search(const QString& needle) {
    for (const auto& [text, found] : recent_)
        if (text == needle) return found;
    // The longest earlier search the new text contains holds every entry the new one can match.
    const QList<int>* base = nullptr;
    // Starting at 0 means an empty text can never become the base. "Desk" after "desk" is no
    // direct hit above, as that comparison minds case, but it can still start from the entries
    // found for "desk".
    qsizetype baseLength = 0;
    for (const auto& [text, found] : recent_)
        if (text.size() > baseLength && needle.contains(text, Qt::CaseInsensitive)) {
            base = &found;
            baseLength = text.size();
        }
    const Qt::CaseSensitivity cs = caseless(needle) ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const auto matches = [&](const CallHistoryEntry& e) {
        return e.remoteAddress.contains(needle, cs) || e.displayName.contains(needle, cs);
    };
    QList<int> found;
    if (base) {
        for (const int i : *base)
            if (matches(all_.at(i))) found.push_back(i);
    } else {
        for (int i = 0; i < int(all_.size()); ++i)
            if (matches(all_.at(i))) found.push_back(i);
    }
    // The base points into recent_, and adding an element may move the list's contents, so this
    // comes after the last use of the base.
    recent_.push_back({needle, found});
    // The ninth search pushes out the first. A repeated search keeps its place, so entries leave
    // by age, not by last use.
    if (recent_.size() > 8) recent_.removeFirst();
    return found;
}

void HistoryListModel::rebuild() {
    const double start = MainViewPerf::now();
    // A long history is read beside the launch: until it is in, the list stays blank (neither
    // rows nor "No call history"), and callHistoryChanged brings it.
    loading_ = settings_ && !allRead_ && !settings_->callHistoryLoaded();
    // The history is taken once and kept until historyChanged() clears allRead_. Filter and page
    // changes work on the same snapshot, which keeps the stored search indexes valid.
    if (!allRead_ && !loading_) {
        all_ = settings_ ? settings_->callHistory() : QList<CallHistoryEntry>{};
        allRead_ = true;
        MainViewPerf::logIfSlow(QStringLiteral("historyLoaded(%1)").arg(all_.size()), start);
    }
    // No match list means that every entry counts, which differs from an empty list, where nothing
    // matched. While the history loads there is nothing to search, so the filter waits for the
    // rebuild that follows.
    if (searchFilter_.isEmpty() || loading_) matches_.reset();
    else matches_ = search(searchFilter_);
    // The rows that stay are told their new contents, the rest come or go at the end: the
    // view keeps its row items instead of making them all again at every keystroke.
    const int before = shown_;
    // With 50 rows shown and 20 matches left, rows 20 to 49 are removed and rows 0 to 19 are
    // announced as changed. With 50 matches again, 30 rows are inserted at the end.
    const int after = loading_ ? 0 : std::min(pageSize_, filteredCount());
    if (after < before) {
        // all_ and matches_ already hold the new state here, while shown_ still has the old count.
        // The view may ask for the departing rows in between, which entryAt() answers with
        // nothing.
        beginRemoveRows({}, after, before - 1);
        shown_ = after;
        endRemoveRows();
    } else if (after > before) {
        beginInsertRows({}, before, after - 1);
        shown_ = after;
        endInsertRows();
    }
    if (std::min(before, after) > 0) emit dataChanged(index(0), index(std::min(before, after) - 1));
    MainViewPerf::logIfSlow(QStringLiteral("historyFilter(%1/%2)").arg(shown_).arg(filteredCount()), start);
    emit shownChanged();
    // The index is asked for before resolveShownNames() looks up the rows, and only when the
    // number of rows differs from the last time, so a keystroke that leaves the count alone skips
    // it.
    if (names_ && shown_ != lastIndexedShown_) {
        lastIndexedShown_ = shown_;
        names_->rebuildIndexIfNeeded();
    }
    resolveShownNames();
}

// Gives all matching entries, not just the pages shown, in the order of the history.
QList<CallHistoryEntry> HistoryListModel::filteredHistory() const {
    if (!matches_) return all_;
    QList<CallHistoryEntry> out;
    out.reserve(matches_->size());
    for (const int i : *matches_) out.push_back(all_[i]);
    return out;
}

void HistoryListModel::resolveShownNames() {
    if (!names_) return;
    QSet<QString> asked;
    for (int row = 0; row < shown_; ++row) {
        const QString number = entryAt(row)->remoteAddress;
        // Numbers that already have a name are skipped, and one that appears in several rows is
        // asked once per pass. A number that resolves to no name is not noted here, so a later
        // rebuild can ask again.
        if (asked.contains(number) || contactNames_.contains(number) || names_->cachedName(number)) continue;
        asked.insert(number);
        // The answer may come after the model is gone, so the callback holds a guarded pointer. It
        // also looks for the number in the rows shown by then, since a row index from the time of
        // asking could belong to another call.
        QPointer<HistoryListModel> self(this);
        names_->resolveName(number, [self, number](std::optional<QString> name) {
            if (!self || !name) return;
            self->contactNames_.insert(number, *name);
            for (int r = 0; r < self->shown_; ++r)
                if (self->entryAt(r)->remoteAddress == number)
                    emit self->dataChanged(self->index(r), self->index(r), {NameRole, NameIsPlaceholderRole});
        });
    }
}

void HistoryListModel::loadMore() {
    if (!canLoadMore()) return;
    // The page grows first, so that rebuild() sees room for more rows and inserts them below the
    // present ones.
    pageSize_ += kPage;
    rebuild();
}

QString HistoryListModel::emptyText() const {
    return searchFilter_.isEmpty() ? QStringLiteral("No call history") : QStringLiteral("No results");
}

QString HistoryListModel::loadMoreText() const {
    // As long as more entries match than the page holds, pageSize_ equals the number of rows
    // shown.
    return QStringLiteral("Load more (%1 of %2)").arg(pageSize_).arg(filteredCount());
}

int HistoryListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : shown_; }

const CallHistoryEntry* HistoryListModel::entryAt(int row) const {
    // Also bounded by the matches: rows on their way out are asked after the list changed.
    if (row < 0 || row >= shown_ || row >= filteredCount()) return nullptr;
    // The pointer leads into all_ and is good only until a rebuild replaces the snapshot. Code
    // that emits signals or calls out should copy what it still needs afterwards.
    return &all_[matches_ ? (*matches_)[row] : row];
}

// A name resolved for this model comes first, then the cache's, then the one recorded with the
// call, and last the number itself. So a contact renamed since the call appears under its present
// name.
QString HistoryListModel::displayName(int row) const {
    const CallHistoryEntry* e = entryAt(row);
    if (!e) return {};
    if (const auto it = contactNames_.constFind(e->remoteAddress); it != contactNames_.cend()) return *it;
    if (names_)
        if (auto cached = names_->cachedName(e->remoteAddress)) return *cached;
    if (!e->displayName.isEmpty()) return e->displayName;
    return e->remoteAddress;
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    const CallHistoryEntry* e = entryAt(index.row());
    if (!e) return {};
    switch (role) {
    case IdRole: return e->id.toString(QUuid::WithoutBraces);
    case NameRole: {
        const QString name = displayName(index.row());
        // The number has a role of its own, so a name that merely repeats it becomes a dash.
        // NameIsPlaceholderRole applies the same test, which keeps the two in agreement.
        return nameIsOnlyTheNumber(name, e->remoteAddress) ? QStringLiteral("\u2014") : name;
    }
    case NameIsPlaceholderRole: return nameIsOnlyTheNumber(displayName(index.row()), e->remoteAddress);
    case NumberRole: return e->remoteAddress;
    case IncomingRole: return e->direction == CallDirection::incoming;
    case HasTalkTimeRole: return e->duration > 0;
    case DurationTextRole: return e->duration > 0 ? HistoryRowText::talkTime(e->duration) : HistoryRowText::outcome(*e).text;
    case DurationColourRole: return e->duration > 0 ? QStringLiteral("secondary") : HistoryRowText::outcome(*e).colour;
    case DurationTooltipRole: return e->duration > 0 ? QString() : HistoryRowText::outcome(*e).tooltip;
    case RecordedRole: return e->duration > 0 && !e->recordingPaths.isEmpty();
    case WhenRole: return HistoryRowText::compactDate(e->timestamp, now_());
    }
    return {};
}

QHash<int, QByteArray> HistoryListModel::roleNames() const {
    // QML delegates bind to these names, so renaming one means changing the delegates as well.
    return {{IdRole, "entryId"},
            {NameRole, "name"},
            {NameIsPlaceholderRole, "nameIsPlaceholder"},
            {NumberRole, "number"},
            {IncomingRole, "incoming"},
            {HasTalkTimeRole, "hasTalkTime"},
            {DurationTextRole, "durationText"},
            {DurationColourRole, "durationColour"},
            {DurationTooltipRole, "durationTooltip"},
            {RecordedRole, "recorded"},
            {WhenRole, "when"}};
}

void HistoryListModel::callBack(int row, bool doubleClick) {
    const CallHistoryEntry* e = entryAt(row);
    if (!e || !sip_) return;
    // The flag changes only the log; both ways place the same call.
    if (doubleClick) tvplog::line(QStringLiteral("[HistoryRow] Double-click - calling back: ") + escapedForLog(e->remoteAddress));
    (void)sip_->makeCall(e->remoteAddress, std::nullopt, CallSupervisionMode::none, std::nullopt);
}

void HistoryListModel::copyNumber(int row) {
    const CallHistoryEntry* e = entryAt(row);
    if (!e) return;
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(e->remoteAddress);
    }
}

void HistoryListModel::message(int row) {
    if (const CallHistoryEntry* e = entryAt(row)) emit messageRequested(e->remoteAddress);
}

void HistoryListModel::openDetails(int row) {
    const CallHistoryEntry* e = entryAt(row);
    if (!e) return;
    tvplog::line(QStringLiteral("[HistoryRow] Opening popup for history entry: ") +
                 e->id.toString(QUuid::WithoutBraces).toUpper());
    emit detailsRequested(*e);
}

void HistoryListModel::playRecording(int row, int recording) {
    const CallHistoryEntry* e = entryAt(row);
    if (!e || recording < 0 || recording >= e->recordingPaths.size()) return;
    // Copied before openDetails(), whose signal may run handlers that change the history and leave
    // e pointing at nothing.
    const QString path = e->recordingPaths[recording];
    openDetails(row);  // the details list shows the playing file
    emit playRequested(path);
}

void HistoryListModel::revealRecordings(int row) {
    if (const CallHistoryEntry* e = entryAt(row); e && !e->recordingPaths.isEmpty()) emit revealRequested(e->recordingPaths);
}

// Finds how a number is blocked. An exact rule on this very text ends the search wherever it
// stands, because it is the one the menu can remove; otherwise the first matching rule supplies
// the pattern shown. With a prefix rule "+49" listed before an exact "+4930123", that number still
// counts as blocked by the exact rule.
HistoryListModel::BlockState HistoryListModel::blockState(const QString& number) const {
    BlockState state;
    if (!settings_) return state;
    for (const BlockedNumber& rule : settings_->blockedNumbers()) {
        if (!rule.matches(number)) continue;
        if (rule.matchType == BlockedNumberMatchType::exact && rule.pattern == number.trimmed()) {
            state.blocked = true;
            state.byExactRule = true;
            return state;
        }
        if (!state.blocked) {
            state.blocked = true;
            state.rulePattern = rule.pattern;
        }
    }
    return state;
}

// Builds the menu as plain maps. The action strings are what trigger() compares against, so a new
// item needs a branch there too.
QVariantList HistoryListModel::contextMenu(int row) const {
    const CallHistoryEntry* e = entryAt(row);
    if (!e) return {};
    const auto item = [](const QString& text, const QString& action, const QString& icon, bool destructive = false,
                         bool enabled = true) {
        return QVariantMap{{"text", text},         {"action", action},   {"icon", icon},
                           {"enabled", enabled},   {"destructive", destructive}, {"separator", false}};
    };
    const QVariantMap separator{{"separator", true}, {"text", QString()}, {"action", QString()}};
    const QString n = e->remoteAddress;
    QVariantList menu{item(QStringLiteral("Copy Number"), "copy", "content-copy"),
                      item(QStringLiteral("Call ") + n, "call", "phone"),
                      item(QStringLiteral("Message ") + n, "message", "message"),
                      separator,
                      item(QStringLiteral("Show Details"), "details", "information-outline")};
    if (!e->recordingPaths.isEmpty()) {
        menu.push_back(separator);
        if (e->recordingPaths.size() == 1) {
            menu.push_back(item(QStringLiteral("Play Recording"), "play:0", "play-circle-outline"));
        } else {
            // The label carries the file name but the action carries the position: "play:1" is the
            // second recording.
            for (qsizetype i = 0; i < e->recordingPaths.size(); ++i)
                menu.push_back(item(QStringLiteral("Play Recording: ") + QFileInfo(e->recordingPaths[i]).fileName(),
                                    QStringLiteral("play:%1").arg(i), "play-circle-outline"));
        }
        menu.push_back(item(e->recordingPaths.size() == 1 ? QStringLiteral("Show Recording in Folder")
                                                          : QStringLiteral("Show Recordings in Folder"),
                            "reveal", "folder"));
    }
    menu.push_back(separator);
    const BlockState block = blockState(n);
    if (!block.blocked)
        menu.push_back(item(QStringLiteral("Block ") + n, "block", "block-helper", true));
    else if (block.byExactRule)
        menu.push_back(item(QStringLiteral("Unblock ") + n, "unblock", "block-helper"));
    else  // a prefix, contains or pattern rule: unblocking here could only add a rule
        menu.push_back(item(QStringLiteral("Blocked by rule ") + block.rulePattern, "", "block-helper", false, false));
    return menu;
}

// Runs a menu action on the row as it is now; a row that no longer exists and an unknown or empty
// action do nothing.
void HistoryListModel::trigger(int row, const QString& action) {
    const CallHistoryEntry* e = entryAt(row);
    if (!e) return;
    // A copy, because e points into all_, which a rebuild replaces.
    const CallHistoryEntry entry = *e;
    if (action == "copy") copyNumber(row);
    else if (action == "call") callBack(row);
    else if (action == "message") message(row);
    else if (action == "details") openDetails(row);
    else if (action.startsWith("play:")) playRecording(row, action.mid(5).toInt());
    else if (action == "reveal") revealRecordings(row);
    else if ((action == "block" || action == "unblock") && settings_) {
        // The state is worked out again because the rules may have changed while the menu was
        // open; "block" on a number blocked by then does nothing.
        const BlockState state = blockState(entry.remoteAddress);
        // Trimmed as in blockState(), so that both compare rule patterns with the same text.
        const QString text = entry.remoteAddress.trimmed();
        QList<BlockedNumber> rules = settings_->blockedNumbers();
        const auto sameExact = [&](const BlockedNumber& b) {
            return b.matchType == BlockedNumberMatchType::exact && b.pattern == text;
        };
        if (action == "unblock" && state.byExactRule) {
            // Every exact rule on this text goes, so the number is unblocked whatever their order.
            rules.removeIf(sameExact);
            // The rules were edited in a local copy; they take effect when handed back, and are
            // saved after that.
            settings_->setBlockedNumbers(rules);
            settings_->saveSettings();
        } else if (action == "block" && !state.blocked) {
            const auto disabled = std::find_if(rules.begin(), rules.end(), sameExact);
            if (disabled != rules.end()) {  // the toggle would only remove the disabled rule
                // The existing rule is switched on again, which keeps its other fields and avoids
                // a second rule for the same text.
                disabled->enabled = true;
                settings_->setBlockedNumbers(rules);
                settings_->saveSettings();
            } else {
                // Here no rule matches the number and none has its exact text, so there is nothing
                // for the toggle to remove.
                settings_->toggleBlockedNumber(entry.remoteAddress, entry.displayName);
            }
        }
    }
}

#include "moc_historylist.cpp"
