/*
 * Supplies the rows and states of the Messages tab: a filtered, paged list of conversations and
 * the one thread opened from it. Both models read everything from the messaging manager and follow
 * its change signals; without a manager they stay empty. The list does no filtering until appear()
 * has run, then recomputes when the conversations or a search text change. Selecting a row opens
 * the thread, which merges the conversation's messages with the local ones, and its openChanged
 * signal makes the list announce the selected row again. Replies go from the thread back to the
 * manager.
 */
#include "main-window/messageslist.hpp"

#include "main-window/columns.hpp"
#include "settings/log.hpp"
#include "settings/models/networktext.hpp"

#include <QElapsedTimer>
#include <QHash>
#include <QTimer>

#include <algorithm>

namespace {

// The clock used when none is handed in; the date texts depend on it.
QDateTime systemNow() { return QDateTime::currentDateTime(); }

// Names and numbers come from the address book and the messaging service: shown plain.
QString nameOf(const SMSConversation& c) { return networktext::name(c.contactName ? *c.contactName : c.displayPhone); }

}  // namespace

// ---------------------------------------------------------------- the thread

MessageThreadModel::MessageThreadModel(MesvaniManager* manager, std::function<QDateTime()> now, QObject* parent)
    : QAbstractListModel(parent), manager_(manager), now_(std::move(now)) {
    // An empty function would throw when data() asks for the time.
    if (!now_) now_ = systemNow;
    if (!manager_) return;
    // The header is announced even while closed or when no row differs, because a contact name can
    // change without any message changing.
    connect(manager_, &MesvaniManager::conversationsChanged, this, [this] {
        if (open_) rebuild();
        emit headerChanged();
    });
    connect(manager_, &MesvaniManager::localMessagesChanged, this, [this] {
        if (open_) rebuild();
    });
    // A changed device list alters the selection too: sendTooltip() looks up the chosen id's name
    // in it, so the text can differ while the id stays the same.
    connect(manager_, &MesvaniManager::devicesChanged, this, &MessageThreadModel::choicesChanged);
    connect(manager_, &MesvaniManager::devicesChanged, this, &MessageThreadModel::selectionChanged);
    connect(manager_, &MesvaniManager::whatsAppAccountsChanged, this, &MessageThreadModel::choicesChanged);
    connect(manager_, &MesvaniManager::whatsAppAccountsChanged, this, &MessageThreadModel::selectionChanged);
    connect(manager_, &MesvaniManager::isSendingChanged, this, &MessageThreadModel::replyChanged);
}

// Looked up afresh at each call, so no stale copy is kept. Empty while closed, without a manager,
// or for a number that has no conversation yet; callers then fall back on displayPhone_.
std::optional<SMSConversation> MessageThreadModel::conversation() const {
    if (!manager_ || !open_) return std::nullopt;
    const QList<SMSConversation> all = manager_->conversations();
    for (const SMSConversation& c : all)
        if (c.phone == phone_) return c;
    return std::nullopt;
}

void MessageThreadModel::open(const QString& conversationPhone, const QString& displayPhone) {
    // Set before anything else, since conversation() finds nothing unless open_ is true and phone_
    // names the conversation.
    open_ = true;
    phone_ = conversationPhone;
    displayPhone_ = displayPhone;
    // A draft belongs to one opening: it is dropped even when the same conversation is opened
    // again.
    reply_.clear();
    deviceId_.clear();
    account_.clear();
    channel_ = MessageChannel::sms;
    if (manager_) {
        manager_->acknowledgeFailures(phone_);
        manager_->markConversationAsRead(phone_);
        if (const std::optional<SMSConversation> c = conversation()) {
            const bool sms = c->channels.contains(MessageChannel::sms);
            const bool wa = c->channels.contains(MessageChannel::whatsapp);
            // A conversation held on one channel is answered on that channel. With both, or
            // neither, the last message decides, and without a last message the channel used last
            // anywhere. SMS and WhatsApp mixed with a WhatsApp message at the end therefore starts
            // on WhatsApp.
            if (wa && !sms)
                channel_ = MessageChannel::whatsapp;
            else if (sms && !wa)
                channel_ = MessageChannel::sms;
            else
                channel_ = c->lastMessage ? c->lastMessage->channel : manager_->lastUsedChannel();
        }
        // Falls back step by step: last used device, then the default, then the first in the list.
        // The id stays empty only when all three are missing; the WhatsApp account below follows
        // the same steps.
        deviceId_ = !manager_->lastUsedDeviceId().isEmpty() ? manager_->lastUsedDeviceId() : manager_->defaultDeviceId();
        if (deviceId_.isEmpty() && !manager_->devices().isEmpty()) deviceId_ = manager_->devices().first().unique;
        account_ = !manager_->lastUsedWhatsAppAccount().isEmpty() ? manager_->lastUsedWhatsAppAccount()
                                                                   : manager_->defaultWhatsAppAccount();
        if (account_.isEmpty() && !manager_->whatsAppAccounts().isEmpty())
            account_ = manager_->whatsAppAccounts().first().unique;
        sim_ = manager_->lastUsedSim();
    }
    // Emptied before rebuild(), which returns early when nothing differs. Reopening the same
    // conversation would otherwise emit no scrollToEnd.
    beginResetModel();
    thread_.clear();
    endResetModel();
    rebuild();
    // Emitted even if a thread was already open: the list relies on it to move its selected row
    // from the old conversation to the new one.
    emit openChanged();
    emit headerChanged();
    emit selectionChanged();
    emit replyChanged();
}

// Leaves phone_ and the selections as they are; open() sets them again. A second call does nothing
// and emits nothing.
void MessageThreadModel::close() {
    if (!open_) return;
    open_ = false;
    beginResetModel();
    thread_.clear();
    endResetModel();
    emit openChanged();
}

// Merges the service's messages with the local ones, sorts them by time and tells the view as
// little as possible: nothing when equal, single rows when only contents differ, a reset
// otherwise. With A and B from the service and a newer B and a later C held locally, the result is
// A, the local B, C.
void MessageThreadModel::rebuild() {
    QElapsedTimer timer;
    timer.start();
    QList<SMSMessage> merged;
    QHash<MessageKey, qsizetype> at;
    auto put = [&](const SMSMessage& m) {
        // One row per key: a later copy takes the place of the earlier one. Local messages are put
        // last, so they win over the service's copy.
        if (auto it = at.constFind(m.key()); it != at.cend()) {
            merged[*it] = m;
        } else {
            at.insert(m.key(), merged.size());
            merged.push_back(m);
        }
    };
    if (const std::optional<SMSConversation> c = conversation())
        for (const SMSMessage& m : c->messages) put(m);
    // Local messages of all conversations come in one list and are matched by normalized number,
    // so phone_ has to be in that normalized form.
    if (manager_)
        for (const SMSMessage& m : manager_->localMessages())
            if (MesvaniManager::normalizedPhoneKey(m.phone) == phone_) put(m);
    // Stable, so messages with the same timestamp keep the order in which they were put and do not
    // swap places between rebuilds.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const SMSMessage& a, const SMSMessage& b) { return a.timestamp < b.timestamp; });
    if (merged == thread_) return;
    const bool sameRows = merged.size() == thread_.size() &&
                          std::equal(merged.begin(), merged.end(), thread_.begin(),
                                     [](const SMSMessage& a, const SMSMessage& b) { return a.key() == b.key(); });
    // Same keys in the same order, for example when a delivery state moved on: only the differing
    // rows are announced, and the view keeps its scroll position.
    if (sameRows) {
        for (qsizetype i = 0; i < merged.size(); ++i) {
            if (merged[i] == thread_[i]) continue;
            thread_[i] = merged[i];
            emit dataChanged(index(int(i)), index(int(i)));
        }
    } else {
        // Taken before the move below replaces thread_. A reset that keeps the count, such as one
        // message getting another key, does not scroll the view.
        const bool countChanged = merged.size() != thread_.size();
        beginResetModel();
        thread_ = std::move(merged);
        endResetModel();
        if (countChanged && !thread_.isEmpty()) emit scrollToEnd();
    }
    // Reached only when something changed, so the many signals without effect leave no line in the
    // log.
    tvplog::line(QStringLiteral("[Perf] messagesThread=%1ms count=%2").arg(timer.elapsed()).arg(thread_.size()));
}

int MessageThreadModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(thread_.size()); }

QHash<int, QByteArray> MessageThreadModel::roleNames() const {
    return {{TextRole, "text"},
            {SentRole, "sent"},
            {WhatsAppRole, "whatsapp"},
            {TimeRole, "timeText"},
            {DeliveryIconRole, "deliveryIcon"},
            {DeliveryToneRole, "deliveryTone"},
            {DeliveryLabelRole, "deliveryLabel"},
            {TooltipRole, "deliveryTooltip"},
            {FailureNoteRole, "failureNote"},
            {KeyRole, "key"}};
}

QVariant MessageThreadModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= thread_.size()) return {};
    const SMSMessage& m = thread_[index.row()];
    switch (role) {
    case TextRole: return networktext::message(m.message);
    case SentRole: return m.direction == SMSDirection::sent;
    case WhatsAppRole: return m.channel == MessageChannel::whatsapp;
    // The clock is read at each call, so the same message gets the short form today and the dated
    // one tomorrow.
    case TimeRole: return formatTime(m.timestamp, now_());
    case DeliveryIconRole: return deliveryLook(m).icon;
    case DeliveryToneRole: return deliveryLook(m).tone;
    case DeliveryLabelRole: return deliveryLook(m).label;
    case TooltipRole: return deliveryLook(m).tooltip;
    case FailureNoteRole: return m.delivery == SMSDelivery::failed ? failureNote(m) : QString();
    // The kind stands in front so that equal ids of different kinds stay apart: kind 1 with id 42
    // gives "1:42".
    case KeyRole: return QStringLiteral("%1:%2").arg(int(m.kind)).arg(m.id);
    default: return {};
    }
}

// An empty contact name counts as none. The number given to open() is used then, which also covers
// a number without a conversation.
QString MessageThreadModel::title() const {
    if (const std::optional<SMSConversation> c = conversation(); c && c->contactName && !c->contactName->isEmpty())
        return networktext::name(*c->contactName);
    return networktext::name(displayPhone_);
}

// Empty when it would only repeat the title: the title is the number itself, or a contact name
// that is the same number written differently.
QString MessageThreadModel::subtitle() const {
    const QString t = title();
    const QString phone = networktext::name(displayPhone_);
    if (t == phone || MesvaniManager::normalizedPhoneKey(t) == MesvaniManager::normalizedPhoneKey(phone)) return {};
    return phone;
}

void MessageThreadModel::setSelectedChannel(const QString& channel) {
    // Only the exact text "WhatsApp" selects that channel; any other text, an empty one included,
    // means SMS.
    const MessageChannel c = channel == u"WhatsApp" ? MessageChannel::whatsapp : MessageChannel::sms;
    if (c == channel_) return;
    channel_ = c;
    emit selectionChanged();
    // canSend() depends on the channel, so the reply state has to be read again. The device, SIM
    // and account setters leave this out because canSend() does not look at their values.
    emit replyChanged();
}

void MessageThreadModel::setSelectedDeviceId(const QString& id) {
    if (id == deviceId_) return;
    deviceId_ = id;
    emit selectionChanged();
}

void MessageThreadModel::setSelectedSim(int sim) {
    if (sim == sim_) return;
    sim_ = sim;
    emit selectionChanged();
}

void MessageThreadModel::setSelectedWhatsAppAccount(const QString& id) {
    if (id == account_) return;
    account_ = id;
    emit selectionChanged();
}

QVariantList MessageThreadModel::devices() const {
    QVariantList out;
    // "value" carries the untouched id, which is what setSelectedDeviceId() compares; just the
    // text to show goes through networktext.
    if (manager_)
        for (const SMSDevice& d : manager_->devices()) out.push_back(QVariantMap{{"value", d.unique}, {"text", networktext::name(d.name)}});
    return out;
}

QVariantList MessageThreadModel::accounts() const {
    QVariantList out;
    if (manager_)
        for (const WhatsAppAccount& a : manager_->whatsAppAccounts())
            out.push_back(QVariantMap{{"value", a.unique}, {"text", networktext::name(a.displayName())}});
    return out;
}

void MessageThreadModel::setReplyText(const QString& text) {
    if (text == reply_) return;
    reply_ = text;
    emit replyChanged();
}

// Asks whether the channel has any device or account at all, not whether the selected id is among
// them.
bool MessageThreadModel::canSendOnChannel() const {
    if (!manager_) return false;
    return channel_ == MessageChannel::whatsapp ? !manager_->whatsAppAccounts().isEmpty() : !manager_->devices().isEmpty();
}

bool MessageThreadModel::isSending() const { return manager_ && manager_->isSending(); }

// Blanks count as text here; only an empty reply blocks sending. The manager's sending flag is not
// tied to this conversation.
bool MessageThreadModel::canSend() const { return canSendOnChannel() && !reply_.isEmpty() && !isSending(); }

QString MessageThreadModel::sendTooltip() const {
    if (channel_ == MessageChannel::whatsapp) {
        // This test also covers a null manager, so the loop after it may use manager_ freely; the
        // SMS branch relies on the same order.
        if (!canSendOnChannel()) return QStringLiteral("No WhatsApp account configured");
        QString name = QStringLiteral("?");
        for (const WhatsAppAccount& a : manager_->whatsAppAccounts())
            if (a.unique == account_) {
                name = networktext::name(a.displayName());
                break;
            }
        return QStringLiteral("Send via WhatsApp (") + name + QLatin1Char(')');
    }
    if (!canSendOnChannel()) return QStringLiteral("No SMS device configured");
    // The question mark remains when the selected id is not in the list. Otherwise a device named
    // Office with SIM 2 gives "Send via SMS (Office SIM 2)".
    QString name = QStringLiteral("?");
    for (const SMSDevice& d : manager_->devices())
        if (d.unique == deviceId_) {
            name = networktext::name(d.name);
            break;
        }
    return QStringLiteral("Send via SMS (") + name + QStringLiteral(" SIM ") + QString::number(sim_) + QLatin1Char(')');
}

void MessageThreadModel::send() {
    if (!canSend()) return;
    // Copied first because the next line empties the field. The field is emptied before the
    // manager is called, so a second trigger during that call finds canSend() false and sends
    // nothing twice.
    const QString text = reply_;
    setReplyText({});
    // Device, SIM and account are all passed whatever the channel is. The number goes out as
    // displayed, not as the normalized key.
    manager_->sendMessageTracked(channel_, displayPhone_, text, deviceId_, sim_, account_);
}

QString MessageThreadModel::failureNote(const SMSMessage& m) {
    // A reason given by the service is more exact than the general texts below, so it comes first;
    // an empty one is treated as missing.
    if (m.statusReason && !m.statusReason->isEmpty()) return *m.statusReason;
    if (m.channel == MessageChannel::whatsapp) return QStringLiteral("Rejected by WhatsApp.");
    return QStringLiteral(
        "Not delivered, or only partly delivered: a long message may have arrived cut off after its first part.");
}

// The values are icon, tone, label and tooltip, in that order. WhatsApp messages get no label
// while sending or queued, just the tooltip. The switch has no default, which lets the compiler
// warn when a new delivery state is not handled.
DeliveryLook MessageThreadModel::deliveryLook(const SMSMessage& m) {
    const bool sms = m.channel == MessageChannel::sms;
    switch (m.delivery) {
    case SMSDelivery::none: return {"check", "secondary", {}, {}};
    case SMSDelivery::sending: return {"clock", "orange", sms ? QStringLiteral("Sending\u2026") : QString(), QStringLiteral("Sending\u2026")};
    case SMSDelivery::queued: return {"clock", "orange", sms ? QStringLiteral("Queued") : QString(), QStringLiteral("Waiting to be sent")};
    case SMSDelivery::checking:
        return {"check", "secondary", "Checking delivery",
                "Accepted for sending. Checking whether it reached the phone, which takes about 20 minutes."};
    case SMSDelivery::unconfirmed:
        return {"check", "secondary", "Not confirmed", "Sent. The mobile network did not confirm delivery."};
    case SMSDelivery::delivered:
        return {"check-circle", "green", "Delivered", "Delivered. The mobile network confirmed it reached the phone."};
    case SMSDelivery::failed: return {"alert-circle", "red", "Not delivered", failureNote(m)};
    case SMSDelivery::whatsAppSent: return {"check", "secondary", {}, "Sent. Accepted by WhatsApp."};
    }
    return {};
}

QString MessageThreadModel::formatTime(const QDateTime& timestamp, const QDateTime& now) {
    // Both times are made local before their dates are compared, since a UTC date can differ from
    // the local one near midnight. A message of 14 March, 09:05 reads "09:05" that day and "14/03
    // 09:05" afterwards.
    const QDateTime local = timestamp.toLocalTime();
    if (local.date() == now.toLocalTime().date()) return local.toString(QStringLiteral("HH:mm"));
    return local.toString(QStringLiteral("dd/MM HH:mm"));
}

// ---------------------------------------------------------------- the plan

// ---------------------------------------------------------------- the list

MessagesListModel::MessagesListModel(MesvaniManager* manager, SettingsManager* settings, QObject* parent)
    : QAbstractListModel(parent),
      manager_(manager),
      columns_(new ColumnListModel(ColumnListID::messages, settings, this)),
      now_(systemNow) {
    // The thread asks for the time through this model's now_ at each call, so both share one clock
    // even if now_ is replaced later.
    thread_ = new MessageThreadModel(manager, [this] { return now_(); }, this);
    // The model is the timer's context object, so Qt drops pending work when the model is
    // destroyed.
    schedule_ = [this](int ms, std::function<void()> work) { QTimer::singleShot(ms, this, std::move(work)); };
    connect(thread_, &MessageThreadModel::openChanged, this, [this] {
        resetRows();
        emit stateChanged();
    });
    // The thread and its connection are set up before this return, because data() and select() use
    // thread_ without a null check.
    if (!manager_) return;
    connect(manager_, &MesvaniManager::conversationsChanged, this, &MessagesListModel::recompute);
    // These change the tab's state but not which conversations match, so they skip the filter.
    for (auto signal : {&MesvaniManager::isEnabledChanged, &MesvaniManager::isLoadingMessagesChanged,
                        &MesvaniManager::lastErrorChanged, &MesvaniManager::subscriptionChanged})
        connect(manager_, signal, this, &MessagesListModel::stateChanged);
}

bool MessagesListModel::isEnabled() const { return manager_ && manager_->isEnabled(); }
bool MessagesListModel::isLoading() const { return manager_ && manager_->isLoadingMessages(); }
QString MessagesListModel::lastError() const { return manager_ ? manager_->lastError() : QString(); }

QString MessagesListModel::planName() const {
    if (!manager_ || !manager_->subscription()) return {};
    return manager_->subscription()->name;
}

// Takes effect at once and looks at names and numbers; setSearchText() waits for a pause and looks
// inside the messages.
void MessagesListModel::setSearchFilter(const QString& text) {
    if (text == searchFilter_) return;
    searchFilter_ = text;
    emit searchFilterChanged();
    recompute();
}

void MessagesListModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    emit searchTextChanged();
    // emptyState() reads searchText_, so the state changes now although the rows follow after the
    // pause.
    emit stateChanged();
    // Every change schedules its own run; one whose text is no longer the field's does nothing.
    QPointer<MessagesListModel> self(this);
    // Typing "in" and then "inv" within the pause schedules two runs: the first sees that the
    // field has moved on and stops, the second filters. The pointer check covers a scheduler that
    // still calls after the model is gone.
    schedule_(kSearchPauseMs, [self, text] {
        if (!self || self->searchText_ != text) return;
        self->debouncedSearchText_ = text;
        self->recompute();
    });
}

// Keeps the conversations that pass both texts, in the manager's order. An empty text lets
// everything through.
void MessagesListModel::recompute() {
    if (!shown_) return;
    const int revision = manager_ ? manager_->conversationsRevision() : 0;
    // Sums up all inputs of the filter: revision 7 with "john" and no message text gives
    // "7|john|". An equal key means equal rows, so the reset is spared. The key is never empty, so
    // the first run cannot be mistaken for a repeat.
    const QString key = QString::number(revision) + QLatin1Char('|') + searchFilter_ + QLatin1Char('|') + debouncedSearchText_;
    if (key == lastFilterKey_) return;
    lastFilterKey_ = key;
    QElapsedTimer timer;
    timer.start();
    const QList<SMSConversation> all = manager_ ? manager_->conversations() : QList<SMSConversation>();
    QList<SMSConversation> kept;
    for (const SMSConversation& c : all) {
        // One match among shown number, contact name and normalized number is enough, so a number
        // can be found in either spelling.
        if (!searchFilter_.isEmpty() && !c.displayPhone.contains(searchFilter_, Qt::CaseInsensitive) &&
            !(c.contactName && c.contactName->contains(searchFilter_, Qt::CaseInsensitive)) &&
            !c.phone.contains(searchFilter_))
            continue;
        // One matching message keeps the whole conversation; a conversation without messages never
        // passes a message search.
        if (!debouncedSearchText_.isEmpty() &&
            std::none_of(c.messages.begin(), c.messages.end(), [&](const SMSMessage& m) {
                return m.message.contains(debouncedSearchText_, Qt::CaseInsensitive);
            }))
            continue;
        kept.push_back(c);
    }
    // A full reset, as rows may vanish or move anywhere. The page size is left alone, so a list
    // extended by loadMore() stays extended.
    beginResetModel();
    filtered_ = std::move(kept);
    endResetModel();
    tvplog::line(QStringLiteral("[Perf] messagesFilter=%1ms in=%2 out=%3")
                     .arg(timer.elapsed())
                     .arg(all.size())
                     .arg(filtered_.size()));
    emit stateChanged();
}

// Announces just the selected flag of the shown rows, without a model reset, so the view keeps its
// place. An empty list must return first: its last row would be -1.
void MessagesListModel::resetRows() {
    if (filtered_.isEmpty()) return;
    emit dataChanged(index(0), index(rowCount() - 1), {SelectedRole});
}

int MessagesListModel::rowCount(const QModelIndex& parent) const {
    // With a page of 50, 130 matches show 50 rows and 12 matches show 12.
    return parent.isValid() ? 0 : int(std::min<qsizetype>(pageSize_, filtered_.size()));
}

QHash<int, QByteArray> MessagesListModel::roleNames() const {
    return {{PhoneRole, "phone"},          {DisplayPhoneRole, "displayPhone"}, {NameRole, "name"},
            {InitialRole, "initial"},      {HasSMSRole, "hasSMS"},             {HasWhatsAppRole, "hasWhatsApp"},
            {HasLastRole, "hasLast"},      {LastSentRole, "lastSent"},         {LastWhatsAppRole, "lastWhatsApp"},
            {LastTextRole, "lastText"},    {DateRole, "dateText"},             {UnreadRole, "unread"},
            {FailedRole, "failed"},        {SelectedRole, "selected"}};
}

QVariant MessagesListModel::data(const QModelIndex& index, int role) const {
    // Checked against the page and not the whole filtered list, so rows not loaded yet give
    // nothing.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const SMSConversation& c = filtered_[index.row()];
    switch (role) {
    case PhoneRole: return c.phone;
    case DisplayPhoneRole: return c.displayPhone;
    case NameRole: return nameOf(c);
    case InitialRole: {
        const QString name = nameOf(c);
        if (name.isEmpty()) return QString();
        // The first user-perceived character, so a surrogate pair stays whole.
        const qsizetype n = name[0].isHighSurrogate() && name.size() > 1 ? 2 : 1;
        return name.left(n).toUpper();
    }
    case HasSMSRole: return c.channels.contains(MessageChannel::sms);
    case HasWhatsAppRole: return c.channels.contains(MessageChannel::whatsapp);
    case HasLastRole: return c.lastMessage.has_value();
    case LastSentRole: return c.lastMessage && c.lastMessage->direction == SMSDirection::sent;
    case LastWhatsAppRole: return c.lastMessage && c.lastMessage->channel == MessageChannel::whatsapp;
    case LastTextRole: return c.lastMessage ? networktext::message(c.lastMessage->message) : QString();
    case DateRole: return c.lastMessage ? formatConversationDate(c.lastMessage->timestamp, now_()) : QString();
    case UnreadRole: return c.unreadCount;
    // A count, not a flag: zero means no unseen failure.
    case FailedRole: return c.unseenFailedCount;
    // close() does not clear the thread's number, so isOpen() is needed to keep a closed
    // conversation from staying marked.
    case SelectedRole: return thread_->isOpen() && thread_->conversationPhone() == c.phone;
    default: return {};
    }
}

QString MessagesListModel::loadMoreText() const {
    return QStringLiteral("Load more (%1 of %2)").arg(pageSize_).arg(filtered_.size());
}

QString MessagesListModel::emptyState() const {
    if (!filtered_.isEmpty()) return {};
    // Loading is reported only while the manager has no conversations at all. A refresh behind a
    // search without matches still says "noResults".
    if (isLoading() && manager_ && manager_->conversations().isEmpty()) return QStringLiteral("loading");
    return searchText_.isEmpty() ? QStringLiteral("noMessages") : QStringLiteral("noResults");
}

void MessagesListModel::appear() {
    // Has to precede recompute(), which returns at once while this is false. Appearing again is
    // cheap, as an unchanged key ends the filter early.
    shown_ = true;
    recompute();
    if (manager_) manager_->refreshContactNamesIfNeeded();
}

void MessagesListModel::select(int row) {
    if (row < 0 || row >= rowCount()) return;
    // A copy, because open() marks the conversation as read; if that makes the manager signal a
    // change, recompute() replaces filtered_ while the two texts are still in use.
    const SMSConversation c = filtered_[row];
    thread_->open(c.phone, c.displayPhone);
}

void MessagesListModel::replySMS(int row) {
    if (row >= 0 && row < rowCount()) emit composeRequested(filtered_[row].displayPhone, rawValue(MessageChannel::sms));
}

void MessagesListModel::replyWhatsApp(int row) {
    if (row >= 0 && row < rowCount())
        emit composeRequested(filtered_[row].displayPhone, rawValue(MessageChannel::whatsapp));
}

// Empty number and channel: a new message with nothing chosen beforehand, unlike the two reply
// actions.
void MessagesListModel::compose() { emit composeRequested({}, {}); }

void MessagesListModel::refresh() {
    // A load already under way is left to finish rather than started a second time.
    if (manager_ && !manager_->isLoadingMessages()) manager_->fetchAllMessages();
}

void MessagesListModel::loadMore() {
    if (!canLoadMore()) return;
    // The old count is the index of the first added row. With 50 rows shown, a page step of 50 and
    // 70 matches, rows 50 to 69 are added.
    const int before = rowCount();
    pageSize_ += kPage;
    beginInsertRows({}, before, rowCount() - 1);
    endInsertRows();
    emit stateChanged();
}

void MessagesListModel::togglePlan() {
    // Asked for only while no plan is held. The pane toggles without waiting for the answer;
    // subscriptionChanged is passed on as stateChanged.
    if (manager_ && !manager_->subscription()) manager_->fetchSubscription();
    setPlanShown(!planShown_);
}

void MessagesListModel::setPlanShown(bool shown) {
    if (shown == planShown_) return;
    planShown_ = shown;
    emit planChanged();
}

QVariantList MessagesListModel::planRows() const {
    // The manager hands out a copy of its plan: iterating a member of that temporary would
    // read rows already freed, so the copy is held for the loop.
    return manager_ ? planUsageRows(manager_->subscription()) : QVariantList{};
}

QString MessagesListModel::dashboardUrl() const {
    // Without a manager the built-in base address is used, so the link still leads somewhere.
    return mesvaniSitePage(manager_ ? manager_->baseURL() : QString::fromLatin1(MesvaniManager::kBaseURL),
                           QStringLiteral("/dashboard"));
}

void MessagesListModel::dismissError() {
    // The text lives in the manager, so it is emptied there; this model passes lastErrorChanged on
    // as stateChanged.
    if (manager_) manager_->setLastError({});
}

// Goes by calendar days, not by 24 hours: a message of 23:50 seen at 00:10 is already "Yesterday".
// On 10 May, 14:20 that day reads "14:20", 9 May "Yesterday" and 8 May "08/05". A day after today
// also gets the plain date.
QString MessagesListModel::formatConversationDate(const QDateTime& timestamp, const QDateTime& now) {
    const QDate day = timestamp.toLocalTime().date();
    const QDate today = now.toLocalTime().date();
    if (day == today) return timestamp.toLocalTime().toString(QStringLiteral("HH:mm"));
    if (day == today.addDays(-1)) return QStringLiteral("Yesterday");
    return timestamp.toLocalTime().toString(QStringLiteral("dd/MM"));
}

#include "moc_messageslist.cpp"
