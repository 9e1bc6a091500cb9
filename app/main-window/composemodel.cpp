#include "main-window/composemodel.hpp"

#include "main-window/contactsmanager.hpp"
#include "settings/log.hpp"

#include <QTextBoundaryFinder>
#include <QTimer>

ComposeMessageModel::ComposeMessageModel(MesvaniManager* manager, QObject* parent)
    : QObject(parent), manager_(manager) {
    schedule_ = [this](int ms, std::function<void()> work) { QTimer::singleShot(ms, this, std::move(work)); };
    lookup_ = [](const QString& number, std::function<void(std::optional<QString>)> done) {
        ContactsManager* contacts = ContactsManager::shared();
        if (!contacts) return done(std::nullopt);
        contacts->lookupContact(number, [done = std::move(done)](std::optional<ContactResult> found) {
            done(found ? std::optional<QString>(found->displayName()) : std::nullopt);
        });
    };
    if (!manager_) return;
    for (auto signal : {&MesvaniManager::devicesChanged, &MesvaniManager::whatsAppAccountsChanged}) {
        connect(manager_, signal, this, &ComposeMessageModel::sendersChanged);
        connect(manager_, signal, this, &ComposeMessageModel::changed);
    }
    connect(manager_, &MesvaniManager::isSendingChanged, this, &ComposeMessageModel::changed);
}

void ComposeMessageModel::showCompose(const QString& to, const QString& channel) {
    const std::optional<MessageChannel> given =
        channel == u"SMS"        ? std::optional(MessageChannel::sms)
        : channel == u"WhatsApp" ? std::optional(MessageChannel::whatsapp)
                                 : std::nullopt;
    if (shown_) {
        emit raiseRequested();
        if (to.isEmpty()) return;
        const bool newNumber = to != phone_;
        phone_ = to;
        if (given) {
            channel_ = *given;
            applyPreferredSelection();
        }
        emit changed();
        if (newNumber) lookUpPhone(false);
        return;
    }
    ++generation_;
    phone_ = to;
    contactName_.clear();
    text_.clear();
    result_.clear();
    success_ = false;
    if (manager_) {
        channel_ = given.value_or(manager_->lastUsedChannel());
        deviceId_ = !manager_->lastUsedDeviceId().isEmpty() ? manager_->lastUsedDeviceId() : manager_->defaultDeviceId();
        sim_ = manager_->lastUsedSim();
        account_ = !manager_->lastUsedWhatsAppAccount().isEmpty() ? manager_->lastUsedWhatsAppAccount()
                                                                   : manager_->defaultWhatsAppAccount();
    } else {
        channel_ = given.value_or(MessageChannel::sms);
    }
    applyPreferredSelection();
    shown_ = true;
    tvplog::line(QStringLiteral("[Compose] Opened compose window (to: ") + (to.isEmpty() ? QStringLiteral("empty") : to) +
                 QStringLiteral(", channel: ") + (given ? rawValue(*given) : QStringLiteral("auto")) + QLatin1Char(')'));
    emit changed();
    emit shownChanged();
    emit raiseRequested();
    if (!phone_.isEmpty()) lookUpPhone(true);
}

// Every change of the number starts its own look-up; an answer for a number that is no longer
// the one typed (or for an earlier window) is dropped, so a slow look-up never names the
// wrong number.
void ComposeMessageModel::lookUpPhone(bool keepOnMiss) {
    if (!lookup_) return;
    QPointer<ComposeMessageModel> self(this);
    const QString number = phone_;
    const quint64 window = generation_;
    lookup_(number, [self, number, window, keepOnMiss](std::optional<QString> name) {
        if (!self || self->generation_ != window || self->phone_ != number) return;
        if (!name && keepOnMiss) return;
        const QString shown = name.value_or(QString());
        if (shown == self->contactName_) return;
        self->contactName_ = shown;
        emit self->changed();
    });
}

void ComposeMessageModel::dismiss() {
    if (!shown_) return;
    shown_ = false;
    emit shownChanged();
}

void ComposeMessageModel::applyPreferredSelection() {
    if (!manager_) return;
    if (channel_ == MessageChannel::whatsapp) {
        const QList<WhatsAppAccount> list = manager_->whatsAppAccounts();
        if (!account_.isEmpty() &&
            std::any_of(list.begin(), list.end(), [&](const WhatsAppAccount& a) { return a.unique == account_; }))
            return;
        QString candidate = !manager_->lastUsedWhatsAppAccount().isEmpty() ? manager_->lastUsedWhatsAppAccount()
                                                                           : manager_->defaultWhatsAppAccount();
        if (candidate.isEmpty()) {
            if (list.isEmpty()) return;
            candidate = list.first().unique;
        }
        account_ = candidate;
        return;
    }
    const QList<SMSDevice> list = manager_->devices();
    if (deviceId_.isEmpty() ||
        std::none_of(list.begin(), list.end(), [&](const SMSDevice& d) { return d.unique == deviceId_; })) {
        const QString candidate =
            !manager_->lastUsedDeviceId().isEmpty() ? manager_->lastUsedDeviceId() : manager_->defaultDeviceId();
        if (!candidate.isEmpty())
            deviceId_ = candidate;
        else if (!list.isEmpty())
            deviceId_ = list.first().unique;
    }
    if (sim_ != 1 && sim_ != 2) sim_ = manager_->lastUsedSim();
}

void ComposeMessageModel::setPhone(const QString& text) {
    if (text == phone_) return;
    phone_ = text;
    emit changed();
    lookUpPhone(false);
}

void ComposeMessageModel::setMessageText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    emit changed();
}

void ComposeMessageModel::setSelectedChannel(const QString& channel) {
    const MessageChannel c = channel == u"WhatsApp" ? MessageChannel::whatsapp : MessageChannel::sms;
    if (c == channel_) return;
    channel_ = c;
    applyPreferredSelection();
    emit changed();
}

void ComposeMessageModel::setSelectedDeviceId(const QString& id) {
    if (id == deviceId_) return;
    deviceId_ = id;
    emit changed();
}

void ComposeMessageModel::setSelectedSim(int sim) {
    if (sim == sim_) return;
    sim_ = sim;
    emit changed();
}

void ComposeMessageModel::setSelectedWhatsAppAccount(const QString& id) {
    if (id == account_) return;
    account_ = id;
    emit changed();
}

QVariantList ComposeMessageModel::devices() const {
    QVariantList out;
    if (manager_)
        for (const SMSDevice& d : manager_->devices())
            out.push_back(QVariantMap{{"value", d.unique}, {"text", d.displayName()}});
    return out;
}

QVariantList ComposeMessageModel::accounts() const {
    QVariantList out;
    if (manager_)
        for (const WhatsAppAccount& a : manager_->whatsAppAccounts())
            out.push_back(QVariantMap{{"value", a.unique}, {"text", a.displayName()}});
    return out;
}

bool ComposeMessageModel::canSend() const {
    const QString& picker = channel_ == MessageChannel::whatsapp ? account_ : deviceId_;
    return manager_ && !phone_.isEmpty() && !text_.isEmpty() && !picker.isEmpty() && !manager_->isSending();
}

int ComposeMessageModel::graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int n = 0;
    while (finder.toNextBoundary() > 0) ++n;
    return n;
}

int ComposeMessageModel::characterCount() const { return graphemeCount(text_); }

int ComposeMessageModel::smsParts() const {
    const int n = characterCount();
    return channel_ == MessageChannel::sms && n > 160 ? n / 160 + 1 : 0;
}

void ComposeMessageModel::refreshSenders() {
    if (!manager_) return;
    if (channel_ == MessageChannel::whatsapp)
        manager_->fetchWhatsAppAccounts();
    else
        manager_->fetchDevices();
}

void ComposeMessageModel::send() {
    if (!canSend()) return;
    result_.clear();
    emit changed();
    QPointer<ComposeMessageModel> self(this);
    const MessageChannel channel = channel_;
    const quint64 generation = generation_;
    auto done = [self, channel, generation](MesvaniManager::SendResult r) {
        if (!self || self->generation_ != generation) return;
        if (!r) {
            self->result_ = r.error().errorDescription();
            self->success_ = false;
            emit self->changed();
            return;
        }
        self->result_ = rawValue(channel) + QStringLiteral(" sent! (ID: ") + QString::number(*r) + QLatin1Char(')');
        self->success_ = true;
        self->text_.clear();
        emit self->changed();
        self->schedule_(kCloseAfterSendMs, [self, generation] {
            if (self && self->generation_ == generation) self->dismiss();
        });
    };
    if (channel == MessageChannel::whatsapp)
        manager_->sendWhatsApp(phone_, text_, account_, std::move(done));
    else
        manager_->sendSMS(phone_, text_, deviceId_, sim_, std::move(done));
}

#include "moc_composemodel.cpp"
