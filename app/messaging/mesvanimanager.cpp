/*
 * Keeps the messaging state (devices, accounts, plan, conversations, unread count and the local
 * copies of sent messages) up to date by polling the gateway, and sends messages through it.
 * configure() starts the timer; each poll asks for four lists, converts them on worker threads,
 * merges them in finishPoll(), groups them on a worker again and publishes the result on the
 * manager's thread. Members are touched on that thread only, while workers get copies. An epoch
 * number drops answers asked for under an earlier secret, and a rising poll number drops results
 * overtaken by later ones. Read and failure marks outlive a run in the user defaults, which are
 * loaded before the first poll.
 */
#include "messaging/mesvanimanager.hpp"

#include "settings/log.hpp"
#include "settings/models/json.hpp"
#include "settings/models/networktext.hpp"

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <array>

namespace {

// Returns a reference, so setShared() and the destructor can write the pointer through it. The
// instance is not owned here.
MesvaniManager*& sharedInstance() {
    static MesvaniManager* instance = nullptr;
    return instance;
}

using tvplog::log;

// A named file is read as INI, which gives numbers back as text; keyFromStored() accepts strings
// for that reason.
std::unique_ptr<QSettings> userDefaults(const QString& file) {
    if (file.isEmpty())
        return std::make_unique<QSettings>(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

// A message key as the user defaults hold it: the kind in the top byte, the gateway's id
// below. Ids outside what fits are never stored (no gateway hands them out).
constexpr int kKindShift = 56;
// The low 56 bits, the largest id that can be stored without running into the kind.
constexpr qint64 kIdMask = (qint64(1) << kKindShift) - 1;

// A kind of value 1 with id 5 becomes 2^56 + 5 = 72057594037927941. A negative id would overwrite
// the kind's bits, so it gives none.
std::optional<qlonglong> storedKey(const MessageKey& key) {
    if (key.id < 0 || key.id > kIdMask) return std::nullopt;
    return (qlonglong(key.kind) << kKindShift) | key.id;
}

// The inverse of storedKey(): 72057594037927941 gives kind 1 and id 5. Text that is no number, a
// negative number or a kind above waReceived gives none, so a damaged entry never becomes a key
// with an undefined kind.
std::optional<MessageKey> keyFromStored(const QVariant& v) {
    if (v.typeId() != QMetaType::LongLong && v.typeId() != QMetaType::Int && v.typeId() != QMetaType::QString)
        return std::nullopt;
    bool ok = false;
    const qlonglong n = v.toLongLong(&ok);
    if (!ok || n < 0) return std::nullopt;
    const int kind = int(n >> kKindShift);
    if (kind > int(MessageKind::waReceived)) return std::nullopt;
    return MessageKey{MessageKind(kind), n & kIdMask};
}

// The stored array, or none when the value is not an array of keys.
std::optional<QList<MessageKey>> storedKeys(const QVariant& v) {
    // A list read from an INI file arrives as a string list, so both list types are accepted.
    if (v.typeId() != QMetaType::QVariantList && v.typeId() != QMetaType::QStringList) {
        // An INI file gives a one-element list back as a plain value.
        if (auto one = keyFromStored(v)) return QList<MessageKey>{*one};
        return std::nullopt;
    }
    QList<MessageKey> out;
    for (const QVariant& item : v.toList()) {
        auto key = keyFromStored(item);
        // One unreadable entry refuses the whole array. loadSeenSets() then acts as if nothing had
        // been stored, and the next rebuild forms a new starting set.
        if (!key) return std::nullopt;
        out.push_back(*key);
    }
    return out;
}

// Keys that storedKey() refuses are left out, so the result can be shorter than the input.
QVariantList toStored(const QList<MessageKey>& keys) {
    QVariantList out;
    out.reserve(keys.size());
    for (const MessageKey& k : keys)
        if (auto n = storedKey(k)) out.push_back(*n);
    return out;
}

struct GatewayList {
    const char* path;
    const char* name;
};
// The position in this table is the list's identity: convertAnswer() switches on it, and
// Poll::lists and lastGood_ are indexed by it. A reordering or a fifth list has to be carried
// through all of them, and through Poll::remaining.
constexpr std::array<GatewayList, 4> kLists{{
    {"/get/sms.sent", "fetchSMSSentMessages"},
    {"/get/sms.received", "fetchSMSReceivedMessages"},
    {"/get/wa.sent", "fetchWhatsAppSentMessages"},
    {"/get/wa.received", "fetchWhatsAppReceivedMessages"},
}};

// One list answer converted, or none when it is not usable, with the line to log then.
struct Converted {
    // None means "keep the previous list", while an empty list is a real answer and replaces the
    // previous one.
    std::optional<QList<SMSMessage>> list;
    QString logLine;
    QString failure;  // why the list is missing, as the Messages tab says it
};

// An answer can fail in three ways, tested in order: the request itself, the decoding, and a
// status other than 200 inside a readable answer. Each gives a log line and a shorter text for the
// user. Runs on a worker thread, so it returns the log line instead of writing it.
template <class Record, class Convert>
Converted convertList(const MesvaniGateway::Result& answer, const char* name, Convert convert) {
    const QString who = QStringLiteral("[Mesvani] ") + QLatin1String(name);
    if (!answer)
        return {std::nullopt,
                who + QStringLiteral(" failed: ") + answer.error().errorDescription() + QStringLiteral(" — keeping the previous list"),
                answer.error().errorDescription()};
    QString why;
    auto response = mesvani::decodeListResponse<Record>(*answer, mesvani::kMaxListRecords, &why);
    if (!response)
        return {std::nullopt, who + QStringLiteral(" failed: ") + why + QStringLiteral(" — keeping the previous list"),
                QStringLiteral("the gateway's answer could not be read")};
    // The gateway's own message goes to the log line only; the text for the user names just the
    // status.
    if (response->status != 200)
        return {std::nullopt,
                who + QStringLiteral(": status %1 ").arg(response->status) + networktext::plain(response->message, 200) +
                    QStringLiteral(" — keeping the previous list"),
                QStringLiteral("the gateway refused (status %1)").arg(response->status)};
    QList<SMSMessage> out;
    out.reserve(response->data.size());
    for (const Record& r : response->data) out.push_back(convert(r));
    return {std::move(out), {}, {}};
}

// Decodes and converts the answer of list `i` (the order of kLists).
Converted convertAnswer(size_t i, const MesvaniGateway::Result& answer, const QDateTime& handled) {
    const char* name = kLists[i].name;
    switch (i) {
    // Sent SMS are the one list whose conversion takes the time of handling; the other three
    // convert from the record alone.
    case 0:
        return convertList<MesvaniSentMessage>(answer, name,
                                               [&](const MesvaniSentMessage& r) { return r.toSMSMessage(handled); });
    case 1:
        return convertList<MesvaniReceivedMessage>(answer, name,
                                                   [](const MesvaniReceivedMessage& r) { return r.toSMSMessage(); });
    case 2:
        return convertList<MesvaniWASentMessage>(answer, name,
                                                 [](const MesvaniWASentMessage& r) { return r.toSMSMessage(); });
    default:
        return convertList<MesvaniWAReceivedMessage>(
            answer, name, [](const MesvaniWAReceivedMessage& r) { return r.toSMSMessage(); });
    }
}

// Each list is a window of at most the first 200 records asked for, not the full history. A
// message that drops out of it also leaves the merged list, and with it the seen marks pruned in
// buildConversations().
const MesvaniGateway::Fields kPage{{QStringLiteral("limit"), QStringLiteral("200")}, {QStringLiteral("page"), QStringLiteral("1")}};

}  // namespace

// The state shared by the four requests of one poll. Each callback holds it through a shared
// pointer, and the one that brings remaining to 0 passes it on to finishPoll().
struct MesvaniManager::Poll {
    quint64 generation = 0;
    quint64 epoch = 0;
    qint64 startedMs = 0;
    // Has to equal the number of requests started, or the poll would never finish or would finish
    // before its last list.
    int remaining = 4;
    std::array<std::optional<QList<SMSMessage>>, 4> lists;
    QString failure;  // the first list's failure, if one failed
    std::function<void()> done;
};

// The gateway is built from the member seams_, as the parameter has been moved from by then;
// seams_ therefore has to be declared before gateway_. Empty seams are filled in next, before
// anything calls them.
MesvaniManager::MesvaniManager(Seams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)), gateway_(new MesvaniGateway(seams_.baseURL, seams_.tls, this)) {
    if (!seams_.now) seams_.now = [] { return QDateTime::currentDateTimeUtc(); };
    if (!seams_.repeat) {
        // The contract of this seam: call tick once per period and return a function that ends it.
        // stopTimer_ keeps that function, and its being set also means "a poll is running" in
        // configure().
        seams_.repeat = [this](std::chrono::milliseconds period, std::function<void()> tick) {
            // The timer belongs to the manager and goes with it.
            QPointer<QTimer> timer = new QTimer(this);
            timer->setInterval(period);
            connect(timer, &QTimer::timeout, this, std::move(tick));
            timer->start();
            return std::function<void()>([timer] {
                // deleteLater() only queues the deletion, so the timer still exists for the stop()
                // that follows, and no tick comes in between. The QPointer covers a stop function
                // called after the timer has gone.
                if (timer) timer->deleteLater();
                if (timer) timer->stop();
            });
        };
    }
    // Has to come before any poll: buildConversations() takes an empty seen set as a first run and
    // would mark every received message as read.
    loadSeenSets();
}

MesvaniManager::~MesvaniManager() {
    // A repeat function supplied from outside need not tie its timer to this object, so it is
    // ended explicitly.
    if (stopTimer_) stopTimer_();
    // A manager that has already been replaced as the shared one must not clear its successor.
    if (sharedInstance() == this) sharedInstance() = nullptr;
}

MesvaniManager* MesvaniManager::shared() { return sharedInstance(); }
void MesvaniManager::setShared(MesvaniManager* manager) { sharedInstance() = manager; }

namespace {
std::optional<MesvaniManager::BuildGateway>& buildGatewayValue() {
    static std::optional<MesvaniManager::BuildGateway> value;
    return value;
}
}  // namespace

void MesvaniManager::setBuildGateway(BuildGateway gateway) { buildGatewayValue() = std::move(gateway); }
std::optional<MesvaniManager::BuildGateway> MesvaniManager::buildGateway() { return buildGatewayValue(); }

QDateTime MesvaniManager::now() const { return seams_.now(); }
qint64 MesvaniManager::nowMs() const { return seams_.now().toMSecsSinceEpoch(); }

// Like the setters below, it signals only a real change, and stores the value first so that a
// handler reading it gets the new one.
void MesvaniManager::setLastError(const QString& text) {
    if (lastError_ == text) return;
    lastError_ = text;
    emit lastErrorChanged();
}

void MesvaniManager::setLoadingMessages(bool loading) {
    if (isLoadingMessages_ == loading) return;
    isLoadingMessages_ = loading;
    emit isLoadingMessagesChanged();
}

void MesvaniManager::setSending(bool sending) {
    if (isSending_ == sending) return;
    isSending_ = sending;
    emit isSendingChanged();
}

void MesvaniManager::publishUnread(int count) {
    if (unreadCount_ == count) return;
    unreadCount_ = count;
    emit unreadCountChanged();
}

// ---- Seen sets ----

void MesvaniManager::loadSeenSets() {
    const auto defaults = userDefaults(seams_.defaultsFile);
    if (auto received = storedKeys(defaults->value(kSeenReceivedKey)))
        for (const MessageKey& k : *received) seenReceivedIds_.insert(k);
    // A readable stored value, even one with no keys, means the baseline was taken in an earlier
    // run. Without it the next rebuild decides which old failures count as seen.
    if (auto failed = storedKeys(defaults->value(kSeenFailedKey))) {
        for (const MessageKey& k : *failed) {
            if (seenFailedIds_.contains(k)) continue;
            seenFailedIds_.insert(k);
            // The set answers "seen?" quickly and the list remembers the order of arrival for
            // trimming. The two must hold the same keys.
            seenFailedOrder_.push_back(k);
        }
        hasSeenFailedIdsBaseline_ = true;
    }
}

void MesvaniManager::storeSeenReceived() {
    userDefaults(seams_.defaultsFile)->setValue(kSeenReceivedKey, toStored(seenReceivedIds_.values()));
}

// Written from the ordered list, so the oldest entries are still the first to be trimmed after a
// restart.
void MesvaniManager::storeSeenFailed() {
    userDefaults(seams_.defaultsFile)->setValue(kSeenFailedKey, toStored(seenFailedOrder_));
}

// Changes memory only; the callers follow it with storeSeenFailed(). Keys already known keep their
// place in the order.
void MesvaniManager::acknowledgeFailedIds(const QList<MessageKey>& ids) {
    for (const MessageKey& k : ids) {
        if (seenFailedIds_.contains(k)) continue;
        seenFailedIds_.insert(k);
        seenFailedOrder_.push_back(k);
    }
    if (seenFailedOrder_.size() > kMaxSeenFailed) {
        const qsizetype drop = seenFailedOrder_.size() - kMaxSeenFailed;
        // The set is trimmed first because it needs the keys the next line removes. With three
        // entries over the bound, the three oldest leave both containers and would count as unseen
        // again if still listed.
        for (qsizetype i = 0; i < drop; ++i) seenFailedIds_.remove(seenFailedOrder_[i]);
        seenFailedOrder_.remove(0, drop);
    }
}

// ---- Configuration ----

void MesvaniManager::configure(const MesvaniSettings& settings) {
    // Compared before apiSecret_ is overwritten below.
    const bool secretChanged = !(settings.apiSecret == apiSecret_);
    if (secretChanged) {
        // Lists fetched with another secret may belong to another account and must not be merged
        // into the new one's. The new epoch makes answers still on their way count as outdated.
        for (auto& list : lastGood_) list.clear();
        ++epoch_;
    }
    // A shorter setting is raised to the minimum. Comparing the raised value means that two
    // settings both below the minimum do not restart the poll.
    const std::chrono::seconds interval(std::max(settings.pollingIntervalSeconds, kMinPollingSeconds));
    const bool intervalChanged = interval != pollingInterval_;
    apiSecret_ = settings.apiSecret;
    defaultDeviceId_ = settings.defaultDeviceId;
    defaultSim_ = settings.defaultSim;
    defaultWhatsAppAccount_ = settings.defaultWhatsAppAccount;
    // Any stored text other than exactly "WhatsApp" selects SMS, an empty one included.
    lastUsedChannel_ = settings.lastUsedChannelRawValue == u"WhatsApp" ? MessageChannel::whatsapp : MessageChannel::sms;
    lastUsedDeviceId_ = settings.lastUsedDeviceId;
    lastUsedSim_ = settings.lastUsedSim;
    lastUsedWhatsAppAccount_ = settings.lastUsedWhatsAppAccount;
    pollingInterval_ = interval;
    // Switched on without a secret still counts as disabled. isEnabled_ has to be updated before
    // startPolling(), which returns at once when it is false.
    const bool enabled = settings.enabled && !apiSecret_.isEmpty();
    if (enabled != isEnabled_) {
        isEnabled_ = enabled;
        emit isEnabledChanged();
    }
    if (enabled) {
        // The same gateway settings again (the launch, a save of other fields) leave the
        // running poll alone: the lists are never asked for sooner than the interval.
        if (!stopTimer_ || secretChanged || intervalChanged) startPolling();
    } else if (stopTimer_) {
        // Only the timer ends here. With an unchanged secret the epoch stays the same, so answers
        // already on their way are still applied.
        stopTimer_();
        stopTimer_ = {};
    }
}

// The four first fetches run one after another, and each calls its callback on failure too, so a
// failing device list does not hold up the messages. The timer starts at once, not at the end of
// that chain, so its first tick can overlap a slow chain; the poll numbers then decide which
// result counts.
void MesvaniManager::startPolling() {
    if (stopTimer_) {
        stopTimer_();
        stopTimer_ = {};
    }
    if (!isEnabled_) return;
    QPointer<MesvaniManager> self(this);
    fetchDevices([self] {
        if (!self) return;
        self->fetchWhatsAppAccounts([self] {
            if (!self) return;
            self->fetchAllMessages([self] {
                if (self) self->fetchSubscription();
            });
        });
    });
    stopTimer_ = seams_.repeat(pollingInterval_, [self] {
        if (self) self->fetchAllMessages();
    });
    log(QStringLiteral("[Mesvani] Polling started (interval: %1s)").arg(double(pollingInterval_.count()), 0, 'f', 1));
}

void MesvaniManager::wipe() {
    configure(MesvaniSettings{});
    // configure() raises the epoch only when the secret differs; this covers the case where it was
    // already empty.
    ++epoch_;
    for (auto& list : lastGood_) list.clear();
    // Without this reset, a first poll that brought the same payload as before would skip its
    // rebuild and leave the emptied conversation list empty.
    lastPayloadSignature_.reset();
    // An empty set also makes the next rebuild count no message as newly received.
    lastReceivedIds_.clear();
    contactNameCache_.clear();
    // Polls and rebuilds still running finish into nothing.
    lastAppliedPoll_ = pollsStarted_;
    lastPublishedRebuild_ = pollsStarted_;
    devices_.clear();
    emit devicesChanged();
    whatsAppAccounts_.clear();
    emit whatsAppAccountsChanged();
    subscription_.reset();
    emit subscriptionChanged();
    conversations_.clear();
    ++conversationsRevision_;
    emit conversationsChanged();
    publishUnread(0);
    localMessages_.clear();
    ++localMessagesRevision_;
    emit localMessagesChanged();
    setLastError(QString());
    log(QStringLiteral("[Mesvani] Messaging data cleared"));
}

// ---- Fetches ----

void MesvaniManager::fetchDevices(std::function<void()> done) {
    if (apiSecret_.isEmpty()) {
        if (done) done();
        return;
    }
    isLoadingDevices_ = true;
    emit isLoadingDevicesChanged();
    // Remembered at the time of asking and compared on arrival, so an answer to an earlier secret
    // is recognised.
    const quint64 epoch = epoch_;
    QPointer<MesvaniManager> self(this);
    gateway_->get(QStringLiteral("/get/devices"), apiSecret_, {{QStringLiteral("limit"), QStringLiteral("100")}},
                  [self, epoch, done = std::move(done)](MesvaniGateway::Result answer) {
                      if (!self) return;
                      MesvaniManager& m = *self;
                      // An outdated answer is ignored, but the loading flag and done below still
                      // have to be handled, or the flag would stay on and the start-up chain would
                      // stop.
                      if (epoch == m.epoch_) {
                          QString why;
                          std::optional<mesvani::ListResponse<SMSDevice>> response;
                          if (answer) response = mesvani::decodeListResponse<SMSDevice>(*answer, mesvani::kMaxDeviceRecords, &why);
                          else why = answer.error().errorDescription();
                          // A failed request or unreadable answer empties the device list, while a
                          // readable one with a status other than 200 leaves it as it was.
                          if (!response) {
                              log(QStringLiteral("[Mesvani] fetchDevices unavailable (leaving device list empty): ") + why);
                              m.devices_.clear();
                              emit m.devicesChanged();
                          } else if (response->status == 200) {
                              m.devices_ = std::move(response->data);
                              emit m.devicesChanged();
                              log(QStringLiteral("[Mesvani] Loaded %1 devices").arg(m.devices_.size()));
                          }
                      }
                      m.isLoadingDevices_ = false;
                      emit m.isLoadingDevicesChanged();
                      if (done) done();
                  });
}

void MesvaniManager::fetchWhatsAppAccounts(std::function<void()> done) {
    if (apiSecret_.isEmpty()) {
        if (done) done();
        return;
    }
    const quint64 epoch = epoch_;
    QPointer<MesvaniManager> self(this);
    gateway_->get(QStringLiteral("/get/wa.accounts"), apiSecret_, {{QStringLiteral("limit"), QStringLiteral("100")}},
                  [self, epoch, done = std::move(done)](MesvaniGateway::Result answer) {
                      if (!self) return;
                      MesvaniManager& m = *self;
                      if (epoch == m.epoch_) {
                          QString why;
                          std::optional<mesvani::ListResponse<WhatsAppAccount>> response;
                          if (answer) response = mesvani::decodeListResponse<WhatsAppAccount>(*answer, mesvani::kMaxDeviceRecords, &why);
                          else why = answer.error().errorDescription();
                          // Unlike the device list, the accounts already loaded stay in place when
                          // the request fails or the answer cannot be read.
                          if (!response) {
                              log(QStringLiteral("[Mesvani] fetchWhatsAppAccounts failed: ") + why);
                          } else if (response->status == 200) {
                              m.whatsAppAccounts_ = std::move(response->data);
                              emit m.whatsAppAccountsChanged();
                              log(QStringLiteral("[Mesvani] Loaded %1 WhatsApp accounts").arg(m.whatsAppAccounts_.size()));
                          }
                      }
                      if (done) done();
                  });
}

void MesvaniManager::fetchSubscription(std::function<void()> done) {
    if (apiSecret_.isEmpty()) {
        if (done) done();
        return;
    }
    const quint64 epoch = epoch_;
    QPointer<MesvaniManager> self(this);
    gateway_->get(QStringLiteral("/get/subscription"), apiSecret_, {},
                  [self, epoch, done = std::move(done)](MesvaniGateway::Result answer) {
                      if (!self) return;
                      MesvaniManager& m = *self;
                      if (epoch == m.epoch_) {
                          QString why;
                          std::optional<MesvaniSubscription> plan;
                          if (answer) plan = mesvani::readSubscription(*answer, &why);
                          else why = answer.error().errorDescription();
                          // The reason text decides, not the plan. With neither a reason nor a
                          // plan, the subscription shown stays and nothing is logged.
                          if (!why.isEmpty()) {
                              log(QStringLiteral("[Mesvani] fetchSubscription failed: ") + why);
                          } else if (plan) {
                              m.subscription_ = std::move(plan);
                              emit m.subscriptionChanged();
                              log(QStringLiteral("[Mesvani] Subscription: %1, %2 usage items")
                                      .arg(m.subscription_->name)
                                      .arg(m.subscription_->usage.size()));
                          }
                      }
                      if (done) done();
                  });
}

void MesvaniManager::fetchAllMessages(std::function<void()> done) {
    if (apiSecret_.isEmpty()) {
        if (done) done();
        return;
    }
    auto poll = std::make_shared<Poll>();
    // Numbers rise in the order polls start, which lets finishPoll() recognise one that was
    // overtaken.
    poll->generation = ++pollsStarted_;
    poll->epoch = epoch_;
    poll->startedMs = nowMs();
    poll->done = std::move(done);
    // A count rather than a flag, because a poll after a send can overlap a timed one; the loading
    // state ends with the last of them.
    ++pollsRunning_;
    setLoadingMessages(true);
    QPointer<MesvaniManager> self(this);
    for (size_t i = 0; i < kLists.size(); ++i) {
        gateway_->get(QString::fromLatin1(kLists[i].path), apiSecret_, kPage, [self, poll, i](MesvaniGateway::Result answer) {
            if (!self) return;
            // Decoding and conversion on a worker; the result and its log line come back here.
            auto* watcher = new QFutureWatcher<Converted>(self);
            QObject::connect(watcher, &QFutureWatcher<Converted>::finished, self, [self, watcher, poll, i] {
                watcher->deleteLater();
                Converted c = watcher->result();
                if (!c.logLine.isEmpty()) log(c.logLine);
                // Keeps the failure that arrives first, which need not be the first in kLists
                // order.
                if (!c.list && poll->failure.isEmpty()) poll->failure = c.failure.isEmpty() ? QStringLiteral("the answer could not be read") : c.failure;
                poll->lists[i] = std::move(c.list);
                // All four callbacks run on the manager's thread, so a plain counter is enough and
                // exactly one of them sees 0.
                if (--poll->remaining == 0) self->finishPoll(poll);
            });
            // The future is set after the connection is made, so a conversion that ends at once
            // cannot finish unnoticed.
            watcher->setFuture(QtConcurrent::run(convertAnswer, i, std::move(answer), self->now()));
        });
    }
}

void MesvaniManager::finishPoll(const std::shared_ptr<Poll>& poll) {
    QPointer<MesvaniManager> self(this);
    // Every way out has to reach this once: it lowers pollsRunning_, without which the loading
    // state would never end, and tells whoever asked for the poll.
    const auto end = [self, poll] {
        if (!self) return;
        self->setLoadingMessages(--self->pollsRunning_ > 0);
        if (poll->done) poll->done();
    };
    if (poll->epoch != epoch_) {
        end();
        return;
    }
    // If polls 7 and 8 overlap and 8 finishes first, lastAppliedPoll_ is 8 and poll 7 is dropped,
    // so older lists never replace newer ones.
    if (poll->generation < lastAppliedPoll_) {
        log(QStringLiteral("[Mesvani] A later poll was applied first; this one's lists are dropped"));
        end();
        return;
    }
    lastAppliedPoll_ = poll->generation;
    // A gateway that fails (an error page, a server error, a certificate refused) is said on
    // the Messages tab; the lists shown are the last ones it gave. The next poll that gets
    // every list takes the notice away.
    if (!poll->failure.isEmpty()) {
        // Remembers that the error shown came from a poll, so a later success removes the text
        // only in that case.
        pollFailed_ = true;
        setLastError(QStringLiteral("Messages could not be updated — ") + poll->failure);
    } else if (pollFailed_) {
        pollFailed_ = false;
        setLastError(QString());
    }
    // A list that failed leaves its last good version in place. One failing endpoint therefore
    // does not make its messages vanish from the conversations.
    for (size_t i = 0; i < poll->lists.size(); ++i)
        if (poll->lists[i]) lastGood_[i] = std::move(*poll->lists[i]);
    QList<SMSMessage> merged;
    merged.reserve(lastGood_[0].size() + lastGood_[1].size() + lastGood_[2].size() + lastGood_[3].size());
    for (const auto& list : lastGood_) merged += list;
    log(QStringLiteral("[Perf] messagesFetch=%1ms count=%2").arg(nowMs() - poll->startedMs).arg(merged.size()));
    mesvani::Digest digest = mesvani::payloadDigest(merged);
    // An equal signature means there is nothing to regroup; the published conversations stay, with
    // the read marks set on them since.
    if (lastPayloadSignature_ && *lastPayloadSignature_ == digest.signature) {
        log(QStringLiteral("[Perf] messagesGroup=0ms (payload unchanged, rebuild skipped)"));
        end();
        return;
    }
    lastPayloadSignature_ = digest.signature;
    // The closing step is handed on, so the loading state lasts until the grouping is done and not
    // just until the lists have arrived.
    buildConversations(std::move(merged), std::move(digest.receivedIds), poll->generation, end);
}

// ---- Rebuild ----

void MesvaniManager::buildConversations(QList<SMSMessage> merged, MessageKeySet receivedIds, quint64 generation,
                                        std::function<void()> done) {
    // With nothing marked as seen yet, all messages received so far are taken as read; otherwise
    // the first poll would show the whole history as unread.
    if (seenReceivedIds_.isEmpty() && !receivedIds.isEmpty()) {
        seenReceivedIds_ = receivedIds;
        storeSeenReceived();
    }
    bool pruned = false;
    // Forgets marks of messages the lists no longer hold, which bounds the set. With 1, 2, 3 seen
    // and 2, 3, 4 received, 2 and 3 remain and 4 is unread.
    for (auto it = seenReceivedIds_.begin(); it != seenReceivedIds_.end();) {
        if (!receivedIds.contains(*it)) {
            it = seenReceivedIds_.erase(it);
            pruned = true;
        } else {
            ++it;
        }
    }
    if (pruned) storeSeenReceived();
    // Counts messages that were not in the previous payload. After ids 1 and 2, a payload with 2
    // and 3 counts one. The first payload has nothing to compare with and counts none, so a
    // restart does not count the history again.
    if (!lastReceivedIds_.isEmpty()) {
        int sms = 0;
        int wa = 0;
        for (const SMSMessage& m : merged) {
            if (m.direction != SMSDirection::received || lastReceivedIds_.contains(m.key())) continue;
            (m.channel == MessageChannel::sms ? sms : wa) += 1;
        }
        if (seams_.countReceived) {
            if (sms) seams_.countReceived(MessageChannel::sms, sms);
            if (wa) seams_.countReceived(MessageChannel::whatsapp, wa);
        }
    }
    // Replaced only after the comparison above, which needs the previous set.
    lastReceivedIds_ = receivedIds;
    // Runs once, with the first payload that holds any message and when no stored baseline was
    // read. Failures older than the cutoff are taken as seen; newer ones still show as unseen,
    // since the user may not know of them yet.
    if (!hasSeenFailedIdsBaseline_ && !merged.isEmpty()) {
        const QDateTime cutoff = now().addSecs(-kFreshFailureSeconds);
        QList<MessageKey> old;
        for (const SMSMessage& m : merged)
            if (m.delivery == SMSDelivery::failed && m.timestamp < cutoff) old.push_back(m.key());
        acknowledgeFailedIds(old);
        hasSeenFailedIdsBaseline_ = true;
        storeSeenFailed();
    }
    const qint64 started = nowMs();
    auto* watcher = new QFutureWatcher<mesvani::Grouping>(this);
    QPointer<MesvaniManager> self(this);
    connect(watcher, &QFutureWatcher<mesvani::Grouping>::finished, this,
            [self, watcher, merged, generation, started, done = std::move(done)] {
                watcher->deleteLater();
                if (!self) return;
                self->publishGrouping(watcher->result(), merged, generation, started);
                done();
            });
    // The arguments are copied for the worker, so changes to the seen sets or the name cache
    // during the grouping do not reach it.
    watcher->setFuture(QtConcurrent::run(mesvani::groupConversations, merged, seenReceivedIds_, seenFailedIds_,
                                         contactNameCache_));
}

void MesvaniManager::publishGrouping(mesvani::Grouping grouping, const QList<SMSMessage>& merged, quint64 generation,
                                     qint64 startedMs) {
    // Groupings run on several workers and can end out of order; a lower number than the last one
    // published is an older view and is dropped.
    if (generation < lastPublishedRebuild_) {
        log(QStringLiteral("[Mesvani] A later rebuild was published first; this one is dropped"));
        return;
    }
    lastPublishedRebuild_ = generation;
    log(QStringLiteral("[Perf] messagesGroup=%1ms msgs=%2 convos=%3")
            .arg(nowMs() - startedMs)
            .arg(merged.size())
            .arg(grouping.conversations.size()));
    conversations_ = std::move(grouping.conversations);
    ++conversationsRevision_;
    publishUnread(grouping.unreadCount);
    emit conversationsChanged();
    // Done after the conversations are set, so a sent message is already in the gateway's list
    // when its local copy goes.
    reconcileLocalMessages(merged);
    QPointer<MesvaniManager> self(this);
    // Queued, so that the name look-up begins after the current work of the event loop and not
    // within the publishing.
    QTimer::singleShot(0, this, [self] {
        if (self) self->resolveContactNames();
    });
}

void MesvaniManager::reconcileLocalMessages(const QList<SMSMessage>& merged) {
    if (localMessages_.isEmpty()) return;
    const qsizetype before = localMessages_.size();
    localMessages_.removeIf([&](const SMSMessage& local) {
        // A failed copy exists nowhere else and has to stay visible, and one still being sent has
        // no final result yet.
        if (local.status == u"failed" || local.status == u"sending") return false;
        const QString key = mesvani::normalizedPhoneKey(local.phone);
        // Local ids are made here and mean nothing to the gateway, so the match goes by content:
        // same channel and text, sent less than kTrackedMatchSeconds apart in either direction,
        // and the same normalized number, so that different spellings of one number match.
        return std::any_of(merged.begin(), merged.end(), [&](const SMSMessage& m) {
            return m.direction == SMSDirection::sent && m.channel == local.channel && m.message == local.message &&
                   std::abs(m.timestamp.msecsTo(local.timestamp)) < kTrackedMatchSeconds * 1000 &&
                   mesvani::normalizedPhoneKey(m.phone) == key;
        });
    });
    if (localMessages_.size() != before) {
        ++localMessagesRevision_;
        emit localMessagesChanged();
    }
}

// ---- Contact names ----

void MesvaniManager::refreshContactNamesIfNeeded() {
    QPointer<MesvaniManager> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->resolveContactNames();
    });
}

void MesvaniManager::resolveContactNames() {
    // One run at a time; conversations that appear during a run are picked up by the rescan in
    // resolveNextName().
    if (isResolvingContactNames_ || !seams_.lookupContact) return;
    const qint64 generation = seams_.contactsGeneration ? seams_.contactsGeneration() : 0;
    // New contacts can change any name, so the whole cache goes and each conversation is looked up
    // again. An oversized cache is emptied the same way.
    if (generation != contactNameCacheGeneration_ || contactNameCache_.size() > kMaxCachedNames) {
        contactNameCache_.clear();
        contactNameCacheGeneration_ = generation;
    }
    // Tests for an entry, not for a name: a number without a contact is cached as none and is not
    // looked up again until the cache is emptied.
    const bool allKnown = std::all_of(conversations_.begin(), conversations_.end(),
                                      [&](const SMSConversation& c) { return contactNameCache_.contains(c.phone); });
    if (allKnown) return;
    isResolvingContactNames_ = true;
    resolveStartedMs_ = nowMs();
    resolveNextName({}, 0, 0);
}

// Works through one batch, then scans again for conversations added meanwhile. Three unknown
// numbers give a batch of three; at index 3 resolved becomes 3 and a new scan runs, which either
// starts another batch or ends the run.
void MesvaniManager::resolveNextName(QList<std::pair<QString, QString>> batch, qsizetype index, qint64 resolved) {
    if (index >= batch.size()) {
        resolved += batch.size();
        batch.clear();
        for (const SMSConversation& c : conversations_)
            if (!contactNameCache_.contains(c.phone)) batch.push_back({c.phone, c.displayPhone});
        if (batch.isEmpty()) {
            finishContactNames(resolved);
            return;
        }
        index = 0;
    }
    QPointer<MesvaniManager> self(this);
    // The look-up takes the display number, while the result is stored under the conversation's
    // phone, the key by which it is found again.
    const auto [key, number] = batch[index];
    seams_.lookupContact(number, [self, batch, index, resolved, key](std::optional<QString> name) {
        if (!self) return;
        self->contactNameCache_.insert(key, name);
        // The next look-up after other work of the main thread.
        QTimer::singleShot(0, self, [self, batch, index, resolved] {
            if (self) self->resolveNextName(batch, index + 1, resolved);
        });
    });
}

// Names are applied in one pass with one signal at the end of the run, instead of redrawing the
// list for each name.
void MesvaniManager::finishContactNames(qint64 resolved) {
    for (SMSConversation& c : conversations_)
        if (auto it = contactNameCache_.constFind(c.phone); it != contactNameCache_.cend()) c.contactName = *it;
    ++conversationsRevision_;
    emit conversationsChanged();
    log(QStringLiteral("[Perf] messagesContactNames=%1ms resolved=%2").arg(nowMs() - resolveStartedMs_).arg(resolved));
    isResolvingContactNames_ = false;
}

// ---- Read marks ----

void MesvaniManager::markConversationAsRead(const QString& phone) {
    // The phone is the conversation's own key, compared as text; a differently written number
    // finds nothing, and the call then has no effect.
    auto it = std::find_if(conversations_.begin(), conversations_.end(),
                           [&](const SMSConversation& c) { return c.phone == phone; });
    if (it == conversations_.end()) return;
    for (const SMSMessage& m : it->messages)
        if (m.direction == SMSDirection::received) seenReceivedIds_.insert(m.key());
    storeSeenReceived();
    it->unreadCount = 0;
    ++conversationsRevision_;
    emit conversationsChanged();
    // The total is summed anew from all conversations rather than reduced, so it cannot drift from
    // the counts shown.
    int total = 0;
    for (const SMSConversation& c : conversations_) total += c.unreadCount;
    publishUnread(total);
    // Reading a conversation also acknowledges its failed messages, which can signal the
    // conversations a second time.
    acknowledgeFailures(phone);
}

void MesvaniManager::acknowledgeFailures(const QString& phone) {
    auto it = std::find_if(conversations_.begin(), conversations_.end(),
                           [&](const SMSConversation& c) { return c.phone == phone; });
    // Without unseen failures nothing is written or signalled, so repeated calls cost no store.
    if (it == conversations_.end() || it->unseenFailedCount < 1) return;
    QList<MessageKey> failed;
    for (const SMSMessage& m : it->messages)
        if (m.delivery == SMSDelivery::failed) failed.push_back(m.key());
    acknowledgeFailedIds(failed);
    storeSeenFailed();
    it->unseenFailedCount = 0;
    ++conversationsRevision_;
    emit conversationsChanged();
}

void MesvaniManager::persistRuntimePreferences() {
    // Starts from the settings as stored now and replaces just the last-used fields, so a change
    // the user saved in the meantime is not overwritten with older values.
    MesvaniSettings stored = seams_.loadStoredSettings ? seams_.loadStoredSettings() : MesvaniSettings{};
    stored.lastUsedChannelRawValue = rawValue(lastUsedChannel_);
    stored.lastUsedDeviceId = lastUsedDeviceId_;
    stored.lastUsedSim = lastUsedSim_;
    stored.lastUsedWhatsAppAccount = lastUsedWhatsAppAccount_;
    if (seams_.storeSettings) seams_.storeSettings(stored);
}

// ---- Sending ----

void MesvaniManager::sendSMS(const QString& to, const QString& message, const std::optional<QString>& deviceId,
                             const std::optional<int>& sim, SendDone done) {
    // These checks call done before this function returns, and before the sending state is set, so
    // a caller must be ready for its callback at once.
    if (apiSecret_.isEmpty()) return done(std::unexpected(MesvaniError{MesvaniError::Kind::notConfigured, {}}));
    if (to.isEmpty()) return done(std::unexpected(MesvaniError{MesvaniError::Kind::invalidPhone, {}}));
    if (message.isEmpty()) return done(std::unexpected(MesvaniError{MesvaniError::Kind::emptyMessage, {}}));
    // Only an absent device falls back to the default. One that is given but empty stays empty and
    // ends in noDevice.
    const QString device = deviceId.value_or(defaultDeviceId_);
    if (device.isEmpty()) return done(std::unexpected(MesvaniError{MesvaniError::Kind::noDevice, {}}));
    const int slot = sim.value_or(defaultSim_);
    log(QStringLiteral("[Mesvani] SMS sending to %1 via device=%2 sim=%3 (passed=%4, default=%5)")
            .arg(to, device)
            .arg(slot)
            .arg(deviceId.value_or(QStringLiteral("nil")), defaultDeviceId_));
    send(MessageChannel::sms, to, message, device, slot, std::move(done));
}

void MesvaniManager::sendWhatsApp(const QString& to, const QString& message, const std::optional<QString>& account,
                                  SendDone done) {
    if (apiSecret_.isEmpty()) return done(std::unexpected(MesvaniError{MesvaniError::Kind::notConfigured, {}}));
    if (to.isEmpty()) return done(std::unexpected(MesvaniError{MesvaniError::Kind::invalidPhone, {}}));
    if (message.isEmpty()) return done(std::unexpected(MesvaniError{MesvaniError::Kind::emptyMessage, {}}));
    const QString via = account.value_or(defaultWhatsAppAccount_);
    if (via.isEmpty()) return done(std::unexpected(MesvaniError{MesvaniError::Kind::noWhatsAppAccount, {}}));
    log(QStringLiteral("[Mesvani] WhatsApp sending to %1 via account=%2 (passed=%3, default=%4)")
            .arg(to, via, account.value_or(QStringLiteral("nil")), defaultWhatsAppAccount_));
    send(MessageChannel::whatsapp, to, message, via, 0, std::move(done));
}

// The part common to both channels, called after the checks. For SMS via is the device and the
// number goes in "phone"; for WhatsApp via is the account, the number goes in "recipient" and sim
// is unused.
void MesvaniManager::send(MessageChannel channel, const QString& to, const QString& message, const QString& via,
                          int sim, SendDone done) {
    const bool sms = channel == MessageChannel::sms;
    setSending(true);
    MesvaniGateway::Fields fields;
    if (sms) {
        fields = {{QStringLiteral("mode"), QStringLiteral("devices")},
                  {QStringLiteral("phone"), normalizePhoneForSending(to)},
                  {QStringLiteral("message"), message},
                  {QStringLiteral("device"), via},
                  {QStringLiteral("sim"), QString::number(sim)},
                  {QStringLiteral("priority"), QStringLiteral("0")}};
    } else {
        fields = {{QStringLiteral("account"), via},
                  {QStringLiteral("recipient"), normalizePhoneForSending(to)},
                  {QStringLiteral("type"), QStringLiteral("text")},
                  {QStringLiteral("message"), message},
                  {QStringLiteral("priority"), QStringLiteral("0")}};
    }
    QPointer<MesvaniManager> self(this);
    gateway_->post(sms ? QStringLiteral("/send/sms") : QStringLiteral("/send/whatsapp"), apiSecret_, fields,
                   [self, sms, to, via, sim, done = std::move(done)](MesvaniGateway::Result answer) {
                       const QString failed = sms ? QStringLiteral("[Mesvani] sendSMS failed: ")
                                                  : QStringLiteral("[Mesvani] sendWhatsApp failed: ");
                       // Ends the sending state before done runs, so the caller's callback already
                       // sees it off. Each failure below leaves through here.
                       const auto fail = [&](MesvaniError e) {
                           if (self) self->setSending(false);
                           done(std::unexpected(std::move(e)));
                       };
                       if (!answer) {
                           log(failed + answer.error().errorDescription());
                           return fail(answer.error());
                       }
                       QJsonParseError parse;
                       const QJsonDocument doc = QJsonDocument::fromJson(*answer, &parse);
                       if (parse.error != QJsonParseError::NoError) {
                           log(failed + parse.errorString());
                           return fail(MesvaniError::network(parse.errorString()));
                       }
                       if (!doc.isObject()) return fail(MesvaniError::api(QStringLiteral("Invalid response")));
                       const QJsonObject root = doc.object();
                       // The gateway can refuse inside an HTTP 200 answer, so the status in the
                       // body decides. A missing one compares unequal to 200 and fails as well.
                       if (json::integerValue(root.value(QLatin1String("status"))) != 200) {
                           const QJsonValue m = root.value(QLatin1String("message"));
                           const QString text = m.isString() ? m.toString() : QStringLiteral("Unknown error");
                           log((sms ? QStringLiteral("[Mesvani] Send failed: ") : QStringLiteral("[Mesvani] WhatsApp send failed: ")) +
                               text);
                           return fail(MesvaniError::api(text));
                       }
                       // An answer without a message id still counts as sent and reports 0, so
                       // callers must not take 0 as a failure.
                       const qint64 id = json::integerValue(root.value(QLatin1String("data")).toObject().value(QLatin1String("messageId")))
                                             .value_or(0);
                       log((sms ? QStringLiteral("[Mesvani] SMS sent to %1, messageId=%2")
                                : QStringLiteral("[Mesvani] WhatsApp sent to %1, messageId=%2"))
                               .arg(to)
                               .arg(id));
                       if (self) {
                           MesvaniManager& m = *self;
                           if (m.seams_.countSent) m.seams_.countSent(sms ? MessageChannel::sms : MessageChannel::whatsapp);
                           if (sms) {
                               // Last-used choices are stored after a successful send only; a
                               // failed device or account does not become the remembered one.
                               m.lastUsedChannel_ = MessageChannel::sms;
                               m.lastUsedDeviceId_ = via;
                               m.lastUsedSim_ = sim;
                           } else {
                               m.lastUsedChannel_ = MessageChannel::whatsapp;
                               m.lastUsedWhatsAppAccount_ = via;
                           }
                           m.persistRuntimePreferences();
                           // Queued, so done has run before the new poll starts, and a tracked
                           // message is marked "sent" by the time the lists arrive.
                           QTimer::singleShot(0, self, [self] {
                               if (self) self->fetchAllMessages();
                           });
                           m.setSending(false);
                       }
                       done(id);
                   });
}

void MesvaniManager::sendMessageTracked(MessageChannel channel, const QString& phone, const QString& message,
                                        const QString& deviceId, int sim, const QString& whatsAppAccount) {
    // Shows the message at once as a local copy, then updates that copy with the outcome. It stays
    // until reconcileLocalMessages() finds the gateway's own record of it.
    SMSMessage local;
    // Ids count down, so each local copy gets its own and settle can find it again.
    local.id = nextLocalId_--;
    local.kind = MessageKind::local;
    local.phone = phone;
    local.message = message;
    local.direction = SMSDirection::sent;
    local.channel = channel;
    local.status = QStringLiteral("sending");
    local.timestamp = now();
    if (channel == MessageChannel::sms) {
        local.deviceId = deviceId;
        local.sim = sim;
    } else {
        local.accountId = whatsAppAccount;
    }
    local.delivery = SMSDelivery::sending;
    const qint64 id = local.id;
    // The copy has to be in the list before the send, since sendSMS() and sendWhatsApp() can
    // report a failed check immediately.
    localMessages_.push_back(local);
    // Failed sends stay for the run; a bound keeps a long run's list from growing without end.
    while (localMessages_.size() > kMaxLocalMessages) localMessages_.removeFirst();
    ++localMessagesRevision_;
    emit localMessagesChanged();

    QPointer<MesvaniManager> self(this);
    auto settle = [self, id, channel](SendResult result) {
        if (!self) return;
        MesvaniManager& m = *self;
        // Looked up by id because the list may have changed while the request ran. A copy that was
        // trimmed or cleared is not found, and the result is then dropped.
        auto it = std::find_if(m.localMessages_.begin(), m.localMessages_.end(),
                               [id](const SMSMessage& s) { return s.id == id; });
        if (it == m.localMessages_.end()) return;
        if (result) {
            it->status = QStringLiteral("sent");
            it->statusReason.reset();
            it->delivery = channel == MessageChannel::whatsapp
                               ? SMSDelivery::whatsAppSent
                               : mesvani::smsDelivery(it->status, std::nullopt, it->timestamp, m.now());
        } else {
            it->status = QStringLiteral("failed");
            it->statusReason = result.error().errorDescription();
            it->delivery = SMSDelivery::failed;
        }
        ++m.localMessagesRevision_;
        emit m.localMessagesChanged();
    };
    if (channel == MessageChannel::whatsapp)
        sendWhatsApp(phone, message, whatsAppAccount, std::move(settle));
    else
        sendSMS(phone, message, deviceId, sim, std::move(settle));
}

// Tests the secret now configured, whether or not messaging is enabled, and changes no state of
// the manager; the result goes to done only.
void MesvaniManager::testConnection(std::function<void(bool, QString)> done) {
    if (apiSecret_.isEmpty()) return done(false, QStringLiteral("API secret is empty"));
    gateway_->get(QStringLiteral("/get/subscription"), apiSecret_, {}, [done = std::move(done)](MesvaniGateway::Result answer) {
        if (!answer) return done(false, QStringLiteral("Connection failed: ") + answer.error().errorDescription());
        QJsonParseError parse;
        const QJsonDocument doc = QJsonDocument::fromJson(*answer, &parse);
        // An unreadable body becomes an empty object, so its status stays 0 and the user reads
        // "Connection failed (status 0)".
        const QJsonObject root = parse.error == QJsonParseError::NoError && doc.isObject() ? doc.object() : QJsonObject();
        const QJsonValue statusValue = root.value(QLatin1String("status"));
        qint64 status = 0;
        // The status may come as a number or as text, so "200" in quotes also counts as connected;
        // text that is no number gives 0.
        if (auto i = json::integerValue(statusValue))
            status = *i;
        else if (statusValue.isString())
            status = mesvani::parseDecimal(statusValue.toString()).value_or(0);
        if (status != 200) {
            const QJsonValue m = root.value(QLatin1String("message"));
            const QString text = m.isString() ? m.toString() : QString();
            if (!text.isEmpty()) return done(false, QStringLiteral("Connection failed: ") + text);
            return done(false, QStringLiteral("Connection failed (status %1)").arg(status));
        }
        // A connection without a plan name is still a success and is shown as "Active".
        const QJsonValue plan = root.value(QLatin1String("data")).toObject().value(QLatin1String("name"));
        done(true, QStringLiteral("Connected! Plan: ") + (plan.isString() ? plan.toString() : QStringLiteral("Active")));
    });
}

#include "moc_mesvanimanager.cpp"
