/*
 * Decides what the missed-calls tab shows and allows, from the entries and connection state that a
 * ProvisioningManager holds. Two functions without side effects turn an entry's hold state into
 * texts and flags, a list model lays the entries out as rows with section headers, and the board,
 * row and detail models offer the results to the views. Signals of the manager and of the entries
 * are passed on as the models' own changed(), which tells a view to read the getters again. Row
 * and detail models reach the manager through the board, so without one they cannot claim, dial or
 * release.
 */
#include "missed-calls/missedviews.hpp"

#include "calls/sipmanager.hpp"
#include "main-window/columns.hpp"
#include "main-window/historynames.hpp"
#include "popups/popupblocks.hpp"
#include "popups/popupdata.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"
#include "state/appstate.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMetaMethod>

#include <utility>

namespace {

const QString kHandBackTip = QStringLiteral(
    "Hand this caller back. The server does not reopen it straight away: it goes to “waiting for the PBX to confirm” "
    "for a few minutes, then becomes available to everyone again.");
const QString kNotDialable = QStringLiteral("This caller's number could not be normalised, so it cannot be dialled automatically.");

// Trims spaces and tabs and leaves other white space, such as line breaks, in place. Text of
// blanks alone ends with start equal to end and gives an empty string.
QString trimmedBlanks(const QString& text) {
    qsizetype start = 0, end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (start < end && blank(text[start])) ++start;
    while (end > start && blank(text[end - 1])) --end;
    return text.mid(start, end - start);
}

// Turns the plain object pointer a view hands in back into shared ownership. The result is null
// for a null pointer, for an object of another type and for an entry that no shared_ptr owns, so
// callers treat all three as “no entry”.
std::shared_ptr<SMCEntry> sharedEntry(QObject* object) {
    auto* e = qobject_cast<SMCEntry*>(object);
    return e ? e->weak_from_this().lock() : nullptr;
}

// Every parameterless signal of `source` reaches `receiver`'s signal `target`.
QList<QMetaObject::Connection> forwardAll(QObject* source, QObject* receiver, const char* target) {
    QList<QMetaObject::Connection> out;
    const QMetaMethod to = receiver->metaObject()->method(receiver->metaObject()->indexOfSignal(target));
    const QMetaObject* mo = source->metaObject();
    // Starting past QObject's own methods keeps destroyed() from being forwarded, which would
    // otherwise announce a change while the source is being torn down.
    for (int i = QObject::staticMetaObject.methodCount(); i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        if (m.methodType() == QMetaMethod::Signal && m.parameterCount() == 0) out << QObject::connect(source, m, receiver, to);
    }
    return out;
}

void disconnectAll(QList<QMetaObject::Connection>& list) {
    for (const auto& c : std::as_const(list)) QObject::disconnect(c);
    list.clear();
}

bool showIntegrationData() { return AppState::shared().settingsManager().callPopupSettings().showIntegrationData; }

void copyToClipboard(const SMCEntry& e) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(e.dialNumber().value_or(e.callerNumber()));
    }
}

}  // namespace

// ---------------------------------------------------------------- decisions

SMCRowActions SMCRowActions::of(const SMCEntry& e, bool offline) {
    SMCRowActions a;
    const SMCHoldState h = e.holdState();
    const bool dial = e.dialNumber().has_value();
    // Calling back needs a live connection, a number to dial and an entry that is open or already
    // ours. An entry held by us without a dial number is therefore not actionable, yet can still
    // be handed back.
    a.actionable = !offline && (h == SMCHoldState::open || h == SMCHoldState::heldByMe) && dial;
    a.offerClaimAndCall = a.actionable;
    a.showHandBack = h == SMCHoldState::heldByMe || h == SMCHoldState::awaitingConfirmation;
    a.handBackEnabled = a.showHandBack && !offline;
    a.offerCopy = !e.callerNumber().isEmpty();
    // The reasons are tried in order and the first that fits is given: offline hides the hold
    // state, as that may be stale. The last branch is left for open and own entries, which fail
    // here just for want of a dial number.
    if (!a.actionable) {
        if (offline) a.doubleClickError = QStringLiteral("Not connected to the server — the list may be out of date.");
        else if (h == SMCHoldState::heldByOther) a.doubleClickError = QStringLiteral("This caller is already being handled by another extension.");
        else if (h == SMCHoldState::awaitingConfirmation)
            a.doubleClickError = QStringLiteral("This caller has already been called back — waiting for the PBX to confirm.");
        else if (h == SMCHoldState::unknown) a.doubleClickError = QStringLiteral("This entry is in a state this version does not handle yet.");
        else a.doubleClickError = kNotDialable;
    }
    switch (h) {
    case SMCHoldState::open: a.icon = QStringLiteral("phone.arrow.down.left"); a.color = QStringLiteral("accent"); break;
    case SMCHoldState::heldByMe:
        a.icon = QStringLiteral("person.fill.checkmark"); a.color = QStringLiteral("green"); a.badge = QStringLiteral("Yours"); break;
    case SMCHoldState::heldByOther:
        a.icon = QStringLiteral("lock.fill"); a.color = QStringLiteral("secondary"); a.badge = QStringLiteral("Taken"); break;
    case SMCHoldState::awaitingConfirmation:
        a.icon = QStringLiteral("clock.arrow.circlepath"); a.color = QStringLiteral("orange"); a.badge = QStringLiteral("Pending"); break;
    case SMCHoldState::unknown:
        a.icon = QStringLiteral("questionmark.circle"); a.color = QStringLiteral("secondary"); a.badge = QStringLiteral("Unavailable"); break;
    }
    // A missing dial number replaces the icon and colour chosen above but leaves the badge: an
    // undialable entry held by another extension shows the warning triangle with “Taken”.
    if (!dial) {
        a.icon = QStringLiteral("exclamationmark.triangle.fill");
        a.color = QStringLiteral("orange");
    }
    if (offline) a.tooltip = QStringLiteral("Offline — reconnect before calling back. Click for details.");
    else if (h == SMCHoldState::heldByOther) a.tooltip = QStringLiteral("Another agent is already handling this caller. Click for details.");
    else if (dial) a.tooltip = QStringLiteral("Click for details · double-click to claim and call back ") + *e.dialNumber();
    else
        a.tooltip = QStringLiteral("The caller's number could not be normalised, so it cannot be dialled automatically. Displayed number: ") +
                    e.callerNumber();
    return a;
}

// Works out the sheet's buttons, tooltips and pill from one snapshot of entry and connection.
// Claiming and dialling are judged apart: on a live board an open entry without a dial number
// gives canClaim true and canDial false, so it can be held but not called from here.
SMCDetailState SMCDetailState::of(const SMCEntry& e, bool offline, bool boardOn, bool connected) {
    SMCDetailState s;
    const SMCHoldState h = e.holdState();
    s.canClaim = !offline && boardOn && connected && (h == SMCHoldState::open || h == SMCHoldState::heldByMe);
    s.canDial = s.canClaim && e.dialNumber().has_value();
    // Another agent's hold is named before the lost connection, the reverse of the order in
    // SMCRowActions::of(). For an entry held elsewhere while offline, the sheet names the agent
    // and the row names the connection.
    if (h == SMCHoldState::heldByOther)
        s.blockerText = QStringLiteral("Another agent is already handling this caller — you cannot claim or call it.");
    else if (offline || !connected)
        s.blockerText = QStringLiteral("Not connected to the server — this entry may be out of date, so claiming and calling back are disabled.");
    else if (!e.dialNumber())
        s.blockerText = kNotDialable;
    if (h == SMCHoldState::heldByMe || h == SMCHoldState::awaitingConfirmation) {
        // pressThird() tells releasing from claiming by this very text, so a new wording has to be
        // made in both places.
        s.thirdButton = QStringLiteral("Unclaim");
        s.thirdEnabled = !offline;
        s.thirdTooltip = kHandBackTip;
    } else {
        s.thirdButton = QStringLiteral("Claim");
        s.thirdEnabled = s.canClaim;
        s.thirdTooltip = s.canClaim ? QStringLiteral("Hold this caller for your extension without calling yet")
                                    : s.blockerText.value_or(QStringLiteral("Unavailable"));
    }
    // blockerText can be unset while dialling is refused, for instance with the board switched off
    // on a live connection, and the plain “Unavailable” is then used.
    s.callBackTooltip = s.canDial ? QStringLiteral("Claim this caller and dial ") + *e.dialNumber()
                                  : s.blockerText.value_or(QStringLiteral("Unavailable"));
    switch (h) {
    case SMCHoldState::open: s.pillLabel = QStringLiteral("Open"); s.pillColor = QStringLiteral("accent"); break;
    case SMCHoldState::heldByMe: s.pillLabel = QStringLiteral("Yours"); s.pillColor = QStringLiteral("green"); break;
    case SMCHoldState::heldByOther: s.pillLabel = QStringLiteral("Taken"); s.pillColor = QStringLiteral("gray"); break;
    case SMCHoldState::awaitingConfirmation: s.pillLabel = QStringLiteral("Pending"); s.pillColor = QStringLiteral("orange"); break;
    case SMCHoldState::unknown: s.pillLabel = QStringLiteral("Unavailable"); s.pillColor = QStringLiteral("gray"); break;
    }
    return s;
}

// ---------------------------------------------------------------- rows model

int MissedRowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(items_.size()); }

QHash<int, QByteArray> MissedRowsModel::roleNames() const {
    return {{KindRole, "kind"},          {EntryRole, "entry"},       {TitleRole, "sectionTitle"},
            {ExtensionRole, "sectionExtension"}, {OpenTextRole, "sectionOpenText"}, {PortalRole, "sectionPortal"}};
}

QVariant MissedRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= items_.size()) return {};
    const Item& item = items_[index.row()];
    const SMCEntry& e = *item.entry;
    switch (role) {
    case KindRole: return item.header ? QStringLiteral("header") : QStringLiteral("row");
    // The view gets a bare pointer; the shared_ptr kept in items_ holds the entry alive as long as
    // its row is in the model.
    case EntryRole: return QVariant::fromValue<QObject*>(item.entry.get());
    case TitleRole: return e.scope() ? e.scope()->displayName() : QString();
    case ExtensionRole: return e.scope() ? e.scope()->extension_ : QString();
    case OpenTextRole: return e.sectionOpenText();
    case PortalRole: return e.sectionPortalURL() ? e.sectionPortalURL()->toString() : QString();
    }
    return {};
}

QString MissedRowsModel::kindAt(int row) const {
    return row >= 0 && row < items_.size() ? (items_[row].header ? QStringLiteral("header") : QStringLiteral("row")) : QString();
}

// Lays out the rows, with a header before each run of entries that share a scope key when
// `sections` is set. A key is compared with the previous entry's alone, so the entries must come
// grouped: keys A, A, B give two headers, but A, B, A give three.
void MissedRowsModel::rebuild(const QList<std::shared_ptr<SMCEntry>>& entries, bool sections) {
    QList<Item> next;
    // Unset differs from an empty key, so a first entry without a scope still gets its header.
    std::optional<QString> lastKey;
    for (const auto& e : entries) {
        const QString key = e->scope() ? e->scope()->key() : QString();
        if (!lastKey || *lastKey != key) {
            lastKey = key;
            if (sections) next.push_back({true, e});
        }
        next.push_back({false, e});
    }
    // Rows are compared by kind and by entry object, not by content. When nothing moved the reset
    // is skipped, as it would make a view build all its rows anew; the headers are still
    // refreshed, because their texts may have changed.
    const bool same = next.size() == items_.size() &&
                      std::equal(next.cbegin(), next.cend(), items_.cbegin(), [](const Item& a, const Item& b) {
                          return a.header == b.header && a.entry == b.entry;
                      });
    if (same) return refreshHeaders();
    beginResetModel();
    items_ = next;
    endResetModel();
}

void MissedRowsModel::refreshHeaders() {
    for (int i = 0; i < items_.size(); ++i)
        if (items_[i].header) emit dataChanged(index(i), index(i), {TitleRole, ExtensionRole, OpenTextRole, PortalRole});
}

// ---------------------------------------------------------------- board view

MissedBoardModel::MissedBoardModel(QObject* parent)
    : QObject(parent), rows_(new MissedRowsModel(this)),
      columns_(new ColumnListModel(ColumnListID::missed, &AppState::shared().settingsManager(), this)) {}

MissedBoardModel::~MissedBoardModel() {
    // The pending callback holds a bare `this`, so it has to be cancelled before the object goes.
    if (waitBound_) waitBound_();
}

QObject* MissedBoardModel::provisioningObject() const { return provisioning_; }

// Moves the board to another manager, or to none. The old links go first, the new ones are made,
// and then the same steps that follow the manager's signals are run once by hand, so that rows,
// sheet and wait are brought up to date before changed() is emitted. With a null object the rows
// empty and an open sheet closes.
void MissedBoardModel::setProvisioning(QObject* object) {
    auto* manager = qobject_cast<ProvisioningManager*>(object);
    if (manager == provisioning_) return;
    disconnectAll(connections_);
    provisioning_ = manager;
    if (manager) {
        connections_ << forwardAll(manager, this, "changed()");
        connections_ << connect(this, &MissedBoardModel::changed, this, &MissedBoardModel::followWait);
        connections_ << connect(manager, &ProvisioningManager::smcEntriesChanged, this, &MissedBoardModel::entriesPublished);
        connections_ << connect(manager, &ProvisioningManager::smcShowSectionsChanged, this, &MissedBoardModel::entriesPublished);
        connections_ << connect(manager, &ProvisioningManager::smcEnabledChanged, this, [this] {
            if (provisioning_ && !provisioning_->smcEnabled()) closeDetail();
        });
    }
    entriesPublished();
    followWait();
    emit provisioningChanged();
    emit changed();
}

bool MissedBoardModel::awaitingStatus() const {
    return provisioning_ && provisioning_->hasWSConfig() && !provisioning_->smcStatusReceived();
}

// Keeps at most one timer running for the board's first status. It runs on every changed() and so
// must stand being called again and again: a status or a lost configuration cancels the timer and
// clears the flags, a wait that has run out stays so, and a running timer is left alone unless its
// starting point changed.
void MissedBoardModel::followWait() {
    if (!awaitingStatus()) {
        if (waitBound_) std::exchange(waitBound_, nullptr)();
        waitedOut_ = false;
        waitFromFailure_ = false;
        return;
    }
    if (waitedOut_) return;
    // The wait counts from the relay's first failure when it is failing (however long before
    // the tab opened), else from now.
    const std::optional<std::chrono::milliseconds> failing = provisioning_->wsFailingFor();
    // With the same starting point the timer stays, or repeated signals would keep pushing its end
    // back. When a failure begins or ends during the wait, the timer is set afresh.
    if (waitBound_ && waitFromFailure_ == failing.has_value()) return;
    if (waitBound_) std::exchange(waitBound_, nullptr)();
    waitFromFailure_ = failing.has_value();
    // Time already spent failing is taken off: after a quarter of kStatusWaitMs in failure, three
    // quarters remain. After more than kStatusWaitMs the clamp gives 0, so the tab reports it
    // almost at once.
    const int wait = failing ? int(std::clamp<qint64>(kStatusWaitMs - failing->count(), 0, kStatusWaitMs)) : kStatusWaitMs;
    if (!after_) after_ = smcTimerAfter(this);
    waitBound_ = after_(wait, [this, fromFailure = failing.has_value()] {
        waitBound_ = nullptr;
        if (!awaitingStatus()) return;
        // Set before changed() goes out: contentState() then answers “noAnswer”, and followWait(),
        // called by the same signal, returns without a new timer.
        waitedOut_ = true;
        tvplog::line(fromFailure ? QStringLiteral("[SMC] No board status %1 s after the relay first failed — the Missed tab says so")
                                       .arg(kStatusWaitMs / 1000)
                                 : QStringLiteral("[SMC] No board status %1 s after the board was asked for — the Missed tab says so")
                                       .arg(kStatusWaitMs / 1000));
        emit changed();
    });
}

void MissedBoardModel::entriesPublished() {
    const QList<std::shared_ptr<SMCEntry>> entries = provisioning_ ? provisioning_->smcEntries() : QList<std::shared_ptr<SMCEntry>>{};
    rows_->rebuild(entries, provisioning_ && provisioning_->smcShowSections());
    watchSectionHeads();
    if (detailEntry_) {
        // The sheet follows its entry's id: it closes when the id leaves the board.
        std::shared_ptr<SMCEntry> same;
        for (const auto& e : entries)
            if (e->id() == detailEntry_->id()) {
                same = e;
                break;
            }
        // A matching id on a new object also counts as a change, so the sheet moves over to the
        // object the board now uses. Without a match `same` is null, which closes the sheet.
        if (same != detailEntry_) {
            detailEntry_ = same;
            emit detailEntryChanged();
        }
    }
}

// Watches every entry rather than those now heading a section, since a changed scope can put
// another one at the head. A new scope may regroup the rows and needs a rebuild; a new count or
// portal alters header text alone. The old links are dropped first, or each publishing would add
// another set.
void MissedBoardModel::watchSectionHeads() {
    disconnectAll(headConnections_);
    if (!provisioning_) return;
    for (const auto& e : provisioning_->smcEntries()) {
        SMCEntry* raw = e.get();
        headConnections_ << connect(raw, &SMCEntry::scopeChanged, this, [this] {
            if (provisioning_) rows_->rebuild(provisioning_->smcEntries(), provisioning_->smcShowSections());
        });
        headConnections_ << connect(raw, &SMCEntry::sectionOpenCountChanged, rows_, &MissedRowsModel::refreshHeaders);
        headConnections_ << connect(raw, &SMCEntry::sectionPortalURLChanged, rows_, &MissedRowsModel::refreshHeaders);
    }
}

bool MissedBoardModel::offline() const {
    return !provisioning_ || !provisioning_->hasWSConfig() || provisioning_->wsStatus() != ProvisioningWSStatus::connected;
}

QString MissedBoardModel::connectionBannerText() const {
    if (!provisioning_ || !provisioning_->hasWSConfig())
        return QStringLiteral("Not linked to a PBX — Smart Missed Calls needs a provisioned extension.");
    if (provisioning_->smcEntries().isEmpty()) return QStringLiteral("Offline — reconnecting.");
    return QStringLiteral("Offline — this list is not live and may be out of date.");
}

QString MissedBoardModel::claimError() const { return provisioning_ ? provisioning_->smcClaimError().value_or(QString()) : QString(); }

// The order of the tests matters: smcEnabled() and the entries are looked at after a status has
// come, so a board not yet heard from is not reported as off or empty. The notice getters and
// offerHistory() compare these strings, so a renamed state has to be renamed there too.
QString MissedBoardModel::contentState() const {
    // No board to wait for: this phone is not linked to one.
    if (!provisioning_ || !provisioning_->hasWSConfig()) return QStringLiteral("notLinked");
    if (!provisioning_->smcStatusReceived()) return waitedOut_ ? QStringLiteral("noAnswer") : QStringLiteral("waiting");
    if (!provisioning_->smcEnabled()) return QStringLiteral("off");
    if (provisioning_->smcEntries().isEmpty()) return QStringLiteral("empty");
    return QStringLiteral("list");
}

QString MissedBoardModel::noticeIcon() const {
    const QString state = contentState();
    if (state == QLatin1String("waiting")) return QStringLiteral("hourglass");
    if (state == QLatin1String("notLinked") || state == QLatin1String("noAnswer")) return QStringLiteral("wifi.slash");
    if (state == QLatin1String("off")) return QStringLiteral("lock.fill");
    return QStringLiteral("checkmark.circle");
}

QString MissedBoardModel::noticeTitle() const {
    const QString state = contentState();
    if (state == QLatin1String("waiting")) return QStringLiteral("Waiting for the server…");
    if (state == QLatin1String("notLinked") || state == QLatin1String("noAnswer"))
        return QStringLiteral("The missed-calls board is not connected");
    if (state == QLatin1String("empty")) return QStringLiteral("No open missed calls");
    if (state != QLatin1String("off")) return {};
    using K = SMCDisabledReason::Kind;
    // provisioning_ needs no check here: contentState() gives “off” just when there is a manager.
    const auto reason = provisioning_->smcDisabledReason();
    if (reason && reason->kind == K::notActive) return QStringLiteral("Smart Missed Calls is not active for your account.");
    if (reason && reason->kind == K::suspended) return QStringLiteral("Smart Missed Calls is suspended for your account.");
    if (reason && reason->kind == K::noClient) return QStringLiteral("This extension is not linked to a customer account.");
    return QStringLiteral("Smart Missed Calls is currently unavailable for your account.");
}

QString MissedBoardModel::noticeDetail() const {
    const QString state = contentState();
    if (state == QLatin1String("waiting")) return offline() ? connectionBannerText() : QString();
    const QString ownCalls = QStringLiteral("This phone's own missed calls are in History.");
    if (state == QLatin1String("notLinked"))
        return QStringLiteral("This phone is not linked to a PBX: the shared board needs an extension provisioned by "
                              "your administrator. ") + ownCalls;
    if (state == QLatin1String("noAnswer"))
        return (offline() ? QStringLiteral("The board's server could not be reached; Talvane Phone keeps trying. ")
                          : QStringLiteral("The board's server has not sent the board; Talvane Phone keeps waiting for it. ")) +
               ownCalls;
    if (state == QLatin1String("empty")) return QStringLiteral("Everything has been called back.");
    if (state != QLatin1String("off")) return {};
    const auto reason = provisioning_->smcDisabledReason();
    if (reason && reason->kind == SMCDisabledReason::Kind::unknown) return QStringLiteral("Server reason: ") + reason->text;
    return {};
}

bool MissedBoardModel::offerHistory() const {
    const QString state = contentState();
    return state == QLatin1String("notLinked") || state == QLatin1String("noAnswer");
}

// Figures the board has not sent are not known: a dash, not a count of zero.
QString MissedBoardModel::missedFigure() const {
    if (!provisioning_ || !provisioning_->smcStatusReceived()) return QStringLiteral("—");
    return QString::number(provisioning_->smcStats().missedToday);
}
QString MissedBoardModel::openFigure() const {
    if (!provisioning_ || !provisioning_->smcStatusReceived()) return QStringLiteral("—");
    return QString::number(provisioning_->smcStats().stillOpen);
}
QString MissedBoardModel::rateFigure() const {
    if (!provisioning_ || !provisioning_->smcStatusReceived()) return QStringLiteral("—");
    const int rate = provisioning_->smcStats().resolutionRate;
    // A rate of -1 means there is no single figure to show, and rateCaption() and rateTooltip()
    // test for the same value: 87 shows as “87%”, -1 as a dash with “per PBX”.
    return rate == -1 ? QStringLiteral("—") : QString::number(rate) + u'%';
}
QString MissedBoardModel::rateCaption() const {
    return provisioning_ && provisioning_->smcStats().resolutionRate == -1 ? QStringLiteral("per PBX") : QStringLiteral("this month");
}
QString MissedBoardModel::rateTooltip() const {
    return provisioning_ && provisioning_->smcStats().resolutionRate == -1
               ? QStringLiteral("Each PBX has its own rate — open a section's portal to see it.")
               : QStringLiteral("Cleared calls out of all missed calls for the current month.");
}
QString MissedBoardModel::extensionBadge() const {
    if (!provisioning_ || provisioning_->smcShowSections()) return {};
    const auto ext = provisioning_->activeExtension();
    return ext ? QStringLiteral("Ext ") + *ext : QString();
}
QString MissedBoardModel::portalURL() const {
    return provisioning_ && provisioning_->smcPortalURL() ? provisioning_->smcPortalURL()->toString() : QString();
}
bool MissedBoardModel::showSections() const { return provisioning_ && provisioning_->smcShowSections(); }

void MissedBoardModel::dismissClaimError() {
    if (provisioning_) provisioning_->setSmcClaimError(std::nullopt);
}

// Opens the sheet, or moves it to another entry. An object that does not resolve to an entry gives
// null, which closes an open sheet.
void MissedBoardModel::openDetail(QObject* entry) {
    auto e = sharedEntry(entry);
    if (e == detailEntry_) return;
    detailEntry_ = e;
    emit detailEntryChanged();
}

void MissedBoardModel::closeDetail() {
    if (!detailEntry_) return;
    detailEntry_.reset();
    emit detailEntryChanged();
}

void MissedBoardModel::openLink(const QString& address) {
    // The address is the relay's or a CRM's text: only a web address is opened, never a file
    // or a program's scheme.
    const auto url = popupdata::safeLink(address);
    if (!url) {
        tvplog::line(QStringLiteral("[SMC] Not opening a link that is not http or https: ") + tvplog::escaped(address.left(200)));
        return;
    }
    QDesktopServices::openUrl(*url);
}

void MissedBoardModel::refreshNameIndex() { HistoryContactNameCache::shared().rebuildIndexIfNeeded(); }

// ---------------------------------------------------------------- row

MissedRowModel::MissedRowModel(QObject* parent) : QObject(parent) {}

// Points the row at another entry, dropping what belonged to the old one. No name is looked up at
// this point; lookUpName() has to be called for that.
void MissedRowModel::setEntry(QObject* object) {
    auto e = sharedEntry(object);
    if (e == entry_) return;
    disconnectAll(entryConnections_);
    entry_ = e;
    contactName_.reset();
    // Makes an answer still on its way for the old entry's number count as out of date, or it
    // would put the wrong name on the new caller.
    ++lookupGeneration_;
    if (entry_) {
        entryConnections_ = forwardAll(entry_.get(), this, "changed()");
        entryConnections_ << connect(entry_.get(), &SMCEntry::callerNumberChanged, this, [this] {
            contactName_.reset();
            lookUpName();
        });
    }
    emit entryChanged();
    emit changed();
}

void MissedRowModel::setBoard(QObject* board) {
    board_ = qobject_cast<MissedBoardModel*>(board);
    emit entryChanged();
}

void MissedRowModel::setOffline(bool offline) {
    if (offline_ == offline) return;
    offline_ = offline;
    emit changed();
}

ProvisioningManager* MissedRowModel::manager() const { return board_ ? board_->provisioning() : nullptr; }

SMCRowActions MissedRowModel::actions() const { return entry_ ? SMCRowActions::of(*entry_, offline_) : SMCRowActions{}; }

// Takes the first name found: the contact this row looked up, the cached contact, the entry's
// resolved name, then the name that came with the entry. The resolved name is trimmed before the
// test, so one made of blanks is passed over.
QString MissedRowModel::resolvedCallerName() const {
    if (!entry_) return {};
    if (contactName_ && !contactName_->isEmpty()) return *contactName_;
    const QString number = entry_->callerNumber();
    if (!number.isEmpty())
        if (const auto cached = HistoryContactNameCache::shared().cachedName(number)) return *cached;
    if (const QString r = trimmedBlanks(entry_->resolvedName().value_or(QString())); !r.isEmpty()) return r;
    return trimmedBlanks(entry_->callerName());
}

bool MissedRowModel::hasCallerName() const {
    if (!entry_) return false;
    const QString name = resolvedCallerName();
    // A name that is just the number, perhaps written differently, does not count, or title and
    // subtitle would show the same number twice. The plain comparison catches equal texts whatever
    // isSamePhoneNumber() makes of them.
    return !name.isEmpty() && !isSamePhoneNumber(name, entry_->callerNumber()) && name != entry_->callerNumber();
}

QString MissedRowModel::callerTitle() const {
    if (!entry_) return {};
    if (hasCallerName()) return resolvedCallerName();
    return entry_->callerNumber().isEmpty() ? QStringLiteral("Unknown caller") : entry_->callerNumber();
}

// Completes callerTitle(): a named caller gets the number underneath; an unnamed one, whose title
// is the number already, gets “not dialable” or nothing.
QString MissedRowModel::callerSubtitle() const {
    if (!entry_) return {};
    if (hasCallerName()) return entry_->callerNumber();
    return entry_->dialNumber() ? QString() : QStringLiteral("not dialable");
}

namespace {
// Tells whether the label merely repeats the DID: “ 4921 ” and “4921” match after trimming. An
// empty DID matches nothing, so a label without a DID is still shown.
bool sameRouteLabelAsDid(const SMCEntry& e) {
    if (e.did().isEmpty()) return false;
    const QString label = trimmedBlanks(e.routeLabel());
    return label == e.did() || isSamePhoneNumber(label, e.did());
}
}  // namespace

// didTitle(), didSubtitle() and didTitleMono() share one test and must change together. Label
// “Sales” with DID “4921” gives “Sales” over “4921”; label “4921” gives the DID alone, in mono,
// with no subtitle.
QString MissedRowModel::didTitle() const {
    if (!entry_) return {};
    if (!entry_->routeLabel().isEmpty() && !sameRouteLabelAsDid(*entry_)) return entry_->routeLabel();
    if (!entry_->did().isEmpty()) return entry_->did();
    return QStringLiteral("—");
}

QString MissedRowModel::didSubtitle() const {
    if (!entry_) return {};
    if (!entry_->routeLabel().isEmpty() && !sameRouteLabelAsDid(*entry_)) return entry_->did();
    return {};
}

bool MissedRowModel::didTitleMono() const {
    return entry_ && (entry_->routeLabel().isEmpty() || sameRouteLabelAsDid(*entry_)) && !entry_->did().isEmpty();
}

QVariantList MissedRowModel::infoParts() const {
    QVariantList parts;
    if (!entry_) return parts;
    auto part = [&](const QString& text, const char* color) {
        parts << QVariantMap{{QStringLiteral("text"), text}, {QStringLiteral("color"), QLatin1String(color)}};
    };
    if (const auto waited = entry_->waitedText()) part(*waited, "secondary");
    if (entry_->missedCount() > 1) part(QString::number(entry_->missedCount()) + QStringLiteral("×"), "red");
    if (const auto stamp = SMCFormat::shortStamp(entry_->lastMissedAt())) part(*stamp, "secondary");
    if (parts.isEmpty()) part(QStringLiteral("—"), "secondary");
    return parts;
}

QString MissedRowModel::background() const {
    if (!entry_) return {};
    if (entry_->isHighlighted()) return QStringLiteral("highlight");
    if (entry_->holdState() == SMCHoldState::heldByMe) return QStringLiteral("mine");
    return {};
}

bool MissedRowModel::dimmed() const { return entry_ && entry_->holdState() == SMCHoldState::heldByOther; }

void MissedRowModel::openDetail() {
    if (board_ && entry_) board_->openDetail(entry_.get());
}

// Judges the entry at the moment of the click. A refusal is handed to the manager as its claim
// error, which is where the board's claimError() reads it from.
void MissedRowModel::doubleClick() {
    ProvisioningManager* m = manager();
    if (!m || !entry_) return;
    const SMCRowActions a = actions();
    if (a.actionable)
        m->claimAndDialSmcEntry(entry_);
    else
        m->setSmcClaimError(a.doubleClickError);
}

void MissedRowModel::claimAndCall() {
    if (ProvisioningManager* m = manager(); m && entry_ && actions().actionable) m->claimAndDialSmcEntry(entry_);
}

void MissedRowModel::release() {
    if (ProvisioningManager* m = manager(); m && entry_) m->releaseSmcEntry(entry_);
}

void MissedRowModel::copyNumber() {
    if (entry_ && !entry_->callerNumber().isEmpty()) copyToClipboard(*entry_);
}

// Builds the menu from the same SMCRowActions as the double click. The last argument of each item
// is the word trigger() acts on, so the two have to agree; a word unknown there does nothing.
QVariantList MissedRowModel::contextMenu() const {
    QVariantList items;
    if (!entry_) return items;
    auto item = [&](const char* text, const char* icon, const char* action) {
        items << QVariantMap{{QStringLiteral("text"), QLatin1String(text)}, {QStringLiteral("icon"), QLatin1String(icon)},
                             {QStringLiteral("action"), QLatin1String(action)}, {QStringLiteral("enabled"), true}};
    };
    const SMCRowActions a = actions();
    item("Show details", "info.circle", "details");
    if (a.offerClaimAndCall) item("Claim and call back", "phone.fill", "claimAndCall");
    if (a.showHandBack) item("Release hold", "arrow.uturn.backward.circle", "release");
    if (a.offerCopy) {
        items << QVariantMap{{QStringLiteral("separator"), true}};
        item("Copy number", "doc.on.doc", "copy");
    }
    return items;
}

void MissedRowModel::trigger(const QString& action) {
    if (action == QLatin1String("details")) openDetail();
    else if (action == QLatin1String("claimAndCall")) claimAndCall();
    else if (action == QLatin1String("release")) release();
    else if (action == QLatin1String("copy")) copyNumber();
}

// Looks for a name in the contacts first and turns to the manager when that leaves the caller
// unnamed. Either step may end after the row has got another entry or is gone, so the closures
// hold a QPointer and the generation they began with, and do nothing if either no longer fits.
void MissedRowModel::lookUpName() {
    if (!entry_ || entry_->callerNumber().isEmpty()) return;
    const int generation = ++lookupGeneration_;
    QPointer<MissedRowModel> self(this);
    auto askCRM = [self, generation] {
        if (!self || self->lookupGeneration_ != generation || self->hasCallerName()) return;
        if (ProvisioningManager* m = self->manager()) m->ensureSmcCallerName(self->entry_);
    };
    HistoryContactNameCache& cache = HistoryContactNameCache::shared();
    if (cache.cachedName(entry_->callerNumber())) return askCRM();
    cache.resolveName(entry_->callerNumber(), [self, generation, askCRM](std::optional<QString> name) {
        if (!self || self->lookupGeneration_ != generation) return;
        if (name) {
            // Stored before askCRM runs, whose hasCallerName() test then finds it and asks no
            // further.
            self->contactName_ = name;
            emit self->changed();
        }
        askCRM();
    });
}

// ---------------------------------------------------------------- detail sheet

MissedDetailModel::MissedDetailModel(QObject* parent) : QObject(parent) {}

void MissedDetailModel::setEntry(QObject* object) {
    auto e = sharedEntry(object);
    if (e == entry_) return;
    for (const auto& c : std::as_const(connections_)) disconnect(c);
    connections_.clear();
    entry_ = e;
    if (entry_) connections_ = forwardAll(entry_.get(), this, "changed()");
    // connections_ held the link to the board as well, so it was cut above and is made again here.
    if (board_) connections_ << connect(board_, &MissedBoardModel::changed, this, &MissedDetailModel::changed);
    emit entryChanged();
    emit changed();
}

void MissedDetailModel::setBoard(QObject* board) {
    board_ = qobject_cast<MissedBoardModel*>(board);
    if (board_) connections_ << connect(board_, &MissedBoardModel::changed, this, &MissedDetailModel::changed);
    emit entryChanged();
    emit changed();
}

ProvisioningManager* MissedDetailModel::manager() const { return board_ ? board_->provisioning() : nullptr; }

// Runs `work` after `ms` through after_, which is given a timer on first use if none was set. The
// result cancels the pending call; copyNumber() has no need of it and drops it.
SMCCancel MissedDetailModel::after(int ms, std::function<void()> work) {
    if (!after_) after_ = smcTimerAfter(this);
    return after_(ms, std::move(work));
}

SMCDetailState MissedDetailModel::state() const {
    if (!entry_) return {};
    ProvisioningManager* m = manager();
    const bool offline = !board_ || board_->offline();
    return SMCDetailState::of(*entry_, offline, m && m->smcEnabled(), m && m->wsStatus() == ProvisioningWSStatus::connected);
}

QString MissedDetailModel::title() const { return entry_ ? entry_->displayTitle() : QString(); }
QString MissedDetailModel::callerNumber() const { return entry_ ? entry_->callerNumber() : QString(); }
bool MissedDetailModel::showCopy() const { return entry_ && !entry_->callerNumber().isEmpty(); }
bool MissedDetailModel::showNumber() const {
    if (!entry_ || entry_->callerNumber().isEmpty()) return false;
    const QString t = title();
    return !isSamePhoneNumber(entry_->callerNumber(), t) && entry_->callerNumber() != t;
}

// The key for CRM data. Loading, state and sections go through it alike; a different number in one
// of them would miss what another stored.
QString MissedDetailModel::lookupNumber() const {
    if (!entry_) return {};
    const auto dial = entry_->dialNumber();
    return dial && !dial->isEmpty() ? *dial : entry_->callerNumber();
}

QVariantList MissedDetailModel::detailRows() const {
    QVariantList rows;
    if (!entry_) return rows;
    auto row = [&](const char* icon, const char* color, const char* label, const QString& value) {
        rows << QVariantMap{{QStringLiteral("icon"), QLatin1String(icon)}, {QStringLiteral("color"), QLatin1String(color)},
                            {QStringLiteral("label"), QLatin1String(label)}, {QStringLiteral("value"), value}};
    };
    const SMCEntry& e = *entry_;
    if (!e.routeLabel().isEmpty() || !e.did().isEmpty()) {
        QStringList parts;
        if (!e.did().isEmpty()) parts << e.did();
        const QString label = trimmedBlanks(e.routeLabel());
        // The label joins the DID only if it adds something: “4921” and “Sales” give “4921 —
        // Sales”, while a label that is the same number is dropped.
        if (!label.isEmpty() && (e.did().isEmpty() || (label != e.did() && !isSamePhoneNumber(label, e.did())))) parts << label;
        row("phone.arrow.down.left", "green", "DID", parts.join(QStringLiteral(" — ")));
    }
    if (!e.lastQueue().isEmpty()) row("person.3.fill", "orange", "Queue", e.lastQueue());
    if (const auto waited = e.waitedText()) row("clock.fill", "red", "Wait", QString(*waited).remove(QStringLiteral("waited ")));
    row("calendar", "secondary", "Last missed", SMCFormat::longStamp(e.lastMissedAt()));
    if (e.missedCount() >= 2)
        row("repeat", "red", "Attempts", QString::number(e.missedCount()) + QStringLiteral(" missed calls from this number"));
    return rows;
}

bool MissedDetailModel::showCRM() const { return showIntegrationData(); }

QString MissedDetailModel::crmState() const {
    // Data in the cache wins even while lookingUp_ is set. A cached but empty result shows as
    // “looking” until the wait ends, then as “none”.
    if (const auto cached = AppState::shared().getCachedCRMData(lookupNumber()); cached && !cached->isEmpty())
        return QStringLiteral("results");
    return lookingUp_ ? QStringLiteral("looking") : QStringLiteral("none");
}

QVariantList MissedDetailModel::crmSections() const {
    const auto cached = AppState::shared().getCachedCRMData(lookupNumber());
    return cached ? CRMDataView::sections(*cached) : QVariantList{};
}

void MissedDetailModel::loadCRMIfNeeded() {
    if (!entry_ || !showIntegrationData()) return;
    const QString number = lookupNumber();
    if (number.isEmpty()) return;
    const QString prefix = QStringLiteral("[SMC] Detail popup for entry ") + QString::number(entry_->id());
    // An empty cached result counts as a hit too, so a number known to have no data is not looked
    // up again while that result is cached.
    if (AppState::shared().getCachedCRMData(number)) {
        tvplog::line(prefix + QStringLiteral(": CRM cache hit for ") + number);
        return;
    }
    tvplog::line(prefix + QStringLiteral(": CRM lookup for ") + number);
    lookingUp_ = true;
    emit changed();
    QPointer<MissedDetailModel> self(this);
    // The look-up belongs to the application state and outlives the sheet; its end only redraws.
    AppState::shared().ensureCRMLookupAwaiting(number, [self] {
        if (self) emit self->changed();
    });
    // An earlier wait is cancelled, or its end would clear lookingUp_ too soon for this look-up.
    if (crmWait_) crmWait_();
    // lookingUp_ is cleared by this timer and not by the look-up's end, so without any data
    // “looking” gives way to “none” after kCRMWaitMs.
    crmWait_ = after(kCRMWaitMs, [self] {
        if (!self) return;
        self->lookingUp_ = false;
        emit self->changed();
    });
}

// Works the state out anew instead of relying on what was drawn, since the entry may have changed
// hands in between.
void MissedDetailModel::pressThird() {
    ProvisioningManager* m = manager();
    if (!m || !entry_) return;
    const SMCDetailState s = state();
    if (!s.thirdEnabled) return;
    if (s.thirdButton == QLatin1String("Unclaim"))
        m->releaseSmcEntry(entry_);
    else
        (void)m->claimSmcEntry(entry_);
}

void MissedDetailModel::callBack() {
    ProvisioningManager* m = manager();
    // canDial includes canClaim, so this one test also covers the connection, the board being on
    // and the hold state.
    if (!m || !entry_ || !state().canDial) return;
    m->claimAndDialSmcEntry(entry_);
    if (board_) board_->closeDetail();
}

void MissedDetailModel::copyNumber() {
    if (!entry_ || entry_->callerNumber().isEmpty()) return;
    copyToClipboard(*entry_);
    copied_ = true;
    emit changed();
    // The timer may outlast the sheet, hence the QPointer; when it fires, the copied mark is taken
    // back.
    QPointer<MissedDetailModel> self(this);
    after(kCopiedMs, [self] {
        if (!self) return;
        self->copied_ = false;
        emit self->changed();
    });
}

#include "moc_missedviews.cpp"
