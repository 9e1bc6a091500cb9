/*
 * Follows one call by its id and derives the incoming-call window's texts, colour, detail rows and
 * cards from it. The getters look up the call and its data afresh, and changed(), raised by SIP,
 * data and timer events, tells the view to read them again. checkCallState() polls the call; once
 * it is missing or finished, handleCallEnded() latches the ended state, which then decides title,
 * dot and footer, and starts the auto-close timer. The window is closed through the onDismiss
 * callback, which may be empty.
 */
#include "popups/incomingcallmodel.hpp"

#include "calls/sipmanager.hpp"
#include "popups/popupblocks.hpp"
#include "settings/log.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>

namespace {

// Spaces of any kind and tabs, not line breaks.
QString trimBlanks(const QString& s) {
    // A tab is a control character, not a space separator, so it needs its own test; line feeds
    // are control characters too and therefore stay. A no-break space is a separator and is
    // trimmed.
    const auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.mid(b, e - b);
}

}  // namespace

IncomingCallModel::IncomingCallModel(QString callId, SIPManager* sip, PopupDataSource* data, QObject* parent)
    : QObject(parent), callId_(std::move(callId)), sip_(sip), data_(data) {
    openExternal = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    callCheckTimer_.setInterval(1500);
    redrawTimer_.setInterval(1000);
    copiedTimer_.setSingleShot(true);
    copiedTimer_.setInterval(1500);
    autoCloseTimer_.setSingleShot(true);
    autoCloseTimer_.setInterval(kCloseAfterSeconds * 1000);
    connect(&callCheckTimer_, &QTimer::timeout, this, &IncomingCallModel::checkCallState);
    connect(&redrawTimer_, &QTimer::timeout, this, &IncomingCallModel::changed);
    connect(&copiedTimer_, &QTimer::timeout, this, [this] {
        copiedPhone_ = false;
        emit changed();
    });
    connect(&autoCloseTimer_, &QTimer::timeout, this, [this] {
        tvplog::line(QStringLiteral("[CallPopup] Timer fired, closing popup"));
        if (onDismiss) onDismiss();
    });
    // sip_ is a plain pointer checked only for null, so the manager must outlive this model; data_
    // is a QPointer and turns null when its object is destroyed.
    if (sip_) {
        connect(sip_, &SIPManager::activeCallsChanged, this, &IncomingCallModel::changed);
        connect(sip_, &SIPManager::incomingCallChanged, this, &IncomingCallModel::changed);
    }
    if (data_) {
        connect(data_, &PopupDataSource::callDataChanged, this, &IncomingCallModel::changed);
        connect(data_, &PopupDataSource::crmDataChanged, this, &IncomingCallModel::changed);
    }
}

void IncomingCallModel::start(bool periodic) {
    tvplog::line(QStringLiteral("[CallPopup] Opened for call ") + callId_ + QStringLiteral(", isFromHistory=false"));
    if (periodic) {
        callCheckTimer_.start();
        redrawTimer_.start();
    }
    emit changed();
}

const PopupDataSource& IncomingCallModel::labels() const {
    // A static default source stands in when data_ is null, so callers can ask for labels without
    // a check of their own and the returned reference stays valid.
    static const PopupDataSource none;
    return data_ ? *data_ : none;
}

// The active list is searched before the single incoming call, and both must match callId_, so
// another ringing call is not shown in this window. No match is how checkCallState() learns that
// the call is gone.
std::optional<ActiveCall> IncomingCallModel::call() const {
    if (!sip_) return std::nullopt;
    for (const ActiveCall& c : sip_->activeCalls())
        if (c.id == callId_) return c;
    if (const auto c = sip_->incomingCall(); c && c->id == callId_) return c;
    return std::nullopt;
}

// Tries the data cached for the number, then the data kept for this call id, then what the call
// itself carries. The number loses its host part first, so 101@pbx is looked up as 101; an empty
// number skips the cache. The call-id step needs no live call, so it is still tried after the call
// has gone.
std::optional<CallInfo> IncomingCallModel::callInfo() const {
    const auto c = call();
    QString number = c ? c->remoteAddress : QString();
    if (const qsizetype at = number.indexOf(QLatin1Char('@')); at >= 0) number = number.left(at);
    if (data_) {
        if (!number.isEmpty())
            if (auto info = data_->getCachedCallInfo(number)) return info;
        if (auto info = data_->activeCallPopup(callId_)) return info;
    }
    if (c && c->callInfo) return c->callInfo;
    return std::nullopt;
}

// Goes by direction, not state, so an answered incoming call keeps its title. If the call has
// vanished but the next poll has not yet run, the outgoing wording shows.
QString IncomingCallModel::title() const {
    if (showCallEnded_) return QStringLiteral("Call Ended");
    const auto c = call();
    return c && c->direction == CallDirection::incoming ? QStringLiteral("Incoming Call") : QStringLiteral("Outgoing Call");
}

QColor IncomingCallModel::dotColor() const {
    if (showCallEnded_) return popupdata::tint(QStringLiteral("gray"));
    const auto c = call();
    return popupdata::tint(c && c->direction == CallDirection::incoming ? QStringLiteral("green") : QStringLiteral("blue"));
}

// Call data replaces the SIP name altogether: if its callerName is empty or a form of "unknown",
// the number is used without trying the call's displayName. For example, callerName <Unknown> with
// callerNumber 101 shows 101.
QString IncomingCallModel::displayName() const {
    const auto info = callInfo();
    const auto c = call();
    const QString name = info ? info->callerName : c ? c->displayName : QString();
    const QString lower = name.toLower();
    if (!name.isEmpty() && lower != QLatin1String("unknown") && lower != QLatin1String("<unknown>")) return name;
    const QString number = info ? info->callerNumber : c ? c->remoteAddress : QString();
    if (!number.isEmpty()) return number;
    return QStringLiteral("Unknown");
}

QString IncomingCallModel::displayNumber() const {
    if (const auto info = callInfo()) return info->callerNumber;
    if (const auto c = call()) return c->remoteAddress;
    return {};
}

bool IncomingCallModel::nameIsJustTheNumber() const {
    const QString name = trimBlanks(displayName());
    const QString number = trimBlanks(displayNumber());
    if (number.isEmpty()) return false;
    if (name == number) return true;
    return nameIsOnlyTheNumber(name, number);
}

// The label source wins over the description and the route label that came with the call, so DID
// 5550 with label Sales reads 5550 (Sales). With none of them the bare number is returned.
QString IncomingCallModel::didDisplayValue(const QString& did, const CallInfo& info) const {
    if (const auto label = labels().getDIDLabel(did)) return did + QStringLiteral(" (") + *label + QLatin1Char(')');
    if (info.didDescription && !info.didDescription->isEmpty()) return did + QStringLiteral(" (") + *info.didDescription + QLatin1Char(')');
    if (info.inboundRouteLabel && !info.inboundRouteLabel->isEmpty())
        return did + QStringLiteral(" (") + *info.inboundRouteLabel + QLatin1Char(')');
    return did;
}

QString IncomingCallModel::queueDisplayValue(const QString& queue, const CallInfo& info) const {
    if (const auto label = labels().getQueueLabel(queue)) return queue + QStringLiteral(" (") + *label + QLatin1Char(')');
    if (info.queueDescription && !info.queueDescription->isEmpty())
        return queue + QStringLiteral(" (") + *info.queueDescription + QLatin1Char(')');
    return queue;
}

QVariantList IncomingCallModel::detailRows() const {
    QVariantList rows;
    const auto info = callInfo();
    if (info)
        rows.push_back(DetailRow::make(QStringLiteral("phone.fill"), QStringLiteral("Caller ID"),
                                       info->callerName + QStringLiteral(" <") + info->callerNumber + QLatin1Char('>')));
    if (info && info->didNumber && !info->didNumber->isEmpty())
        rows.push_back(DetailRow::make(QStringLiteral("phone.arrow.down.left"), QStringLiteral("DID"), didDisplayValue(*info->didNumber, *info)));
    if (const auto ivr = labels().ivrDisplay(info)) rows.push_back(DetailRow::make(QStringLiteral("list.number"), QStringLiteral("IVR"), *ivr));
    if (info && info->queueName && !info->queueName->isEmpty())
        rows.push_back(DetailRow::make(QStringLiteral("person.3.fill"), QStringLiteral("Queue"), queueDisplayValue(*info->queueName, *info)));
    // There is one wait row at most: the total wait wins, and the queue wait is tried only when
    // the total is missing or below 1. Taking now() on each read lets the redraw timer move the
    // figure.
    if (info && info->totalWaitTime && *info->totalWaitTime >= 1) {
        const int s = popupdata::liveWaitElapsed(*info->totalWaitTime, info->waitTimeReceivedAt, now());
        rows.push_back(DetailRow::make(QStringLiteral("clock.fill"), QStringLiteral("Wait Time"), popupdata::formatWaitSentence(s)));
    } else if (info && info->waitTime && *info->waitTime >= 1) {
        const int s = popupdata::liveWaitElapsed(*info->waitTime, info->waitTimeReceivedAt, now());
        rows.push_back(DetailRow::make(QStringLiteral("clock.fill"), QStringLiteral("Queue Wait Time"), popupdata::formatWaitSentence(s)));
    }
    return rows;
}

// In the map's own order; each answer read from the loose form the call's data carries.
QVariantList IncomingCallModel::integrationCards() const {
    QVariantList cards;
    const auto info = callInfo();
    if (!info) return cards;
    for (auto it = info->integrationData.cbegin(); it != info->integrationData.cend(); ++it)
        cards.push_back(IntegrationCard::make(it.key(), popupdata::integrationFromVariant(it.value())));
    return cards;
}

QString IncomingCallModel::footer() const {
    if (showCallEnded_) return QStringLiteral("ended");
    const auto c = call();
    return c && c->state == CallState::incoming ? QStringLiteral("incoming") : QStringLiteral("live");
}

// Counts in whole seconds: 4200 ms after the end is 4 elapsed, so 11 remain. Before an end is
// recorded the elapsed time is about zero and the answer is 15; the lower bound keeps a late
// redraw from showing a negative number.
int IncomingCallModel::closesIn() const {
    const QDateTime end = callEndTime_.value_or(now());
    const qint64 elapsed = end.msecsTo(now()) / 1000;
    return int(std::max<qint64>(0, kCloseAfterSeconds - elapsed));
}

QString IncomingCallModel::closesInText() const {
    return QStringLiteral("(closes in ") + QString::number(closesIn()) + QStringLiteral(" seconds)");
}

void IncomingCallModel::checkCallState() {
    if (showCallEnded_) return;
    const auto c = call();
    if (!c) {
        tvplog::line(QStringLiteral("[CallPopup] Timer detected call removed from activeCalls"));
        handleCallEnded();
        return;
    }
    if (c->state == CallState::ended || c->state == CallState::error) {
        tvplog::line(QStringLiteral("[CallPopup] Timer detected call ended (state: ") + rawValue(c->state) + QLatin1Char(')'));
        handleCallEnded();
    }
}

// Runs its body once: showCallEnded_ is never set back, so later polls return early and the end
// time stays fixed. The redraw timer is not stopped here, because it moves the countdown.
void IncomingCallModel::handleCallEnded() {
    if (showCallEnded_) return;
    tvplog::line(QStringLiteral("[CallPopup] Call ended, updating UI and starting timer"));
    showCallEnded_ = true;
    callEndTime_ = now();
    if (onCancelAttention) onCancelAttention();
    tvplog::line(QStringLiteral("[CallPopup] Starting 15-second auto-close timer"));
    autoCloseTimer_.start();
    emit changed();
}

void IncomingCallModel::answer() {
    if (sip_) (void)sip_->answerCall();
}

void IncomingCallModel::decline() {
    // The window closes whatever hangup() returns.
    if (sip_) (void)sip_->hangup();
    close();
}

void IncomingCallModel::hangUp() { decline(); }

void IncomingCallModel::close() {
    callCheckTimer_.stop();
    redrawTimer_.stop();
    if (onDismiss) onDismiss();
}

void IncomingCallModel::copyNumber() {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(displayNumber());
    }
    copiedPhone_ = true;
    // Starting a running timer again restarts it, so a second click keeps the copied mark for a
    // full 1.5 s from that click.
    copiedTimer_.start();
    emit changed();
}

void IncomingCallModel::openLink(const QString& address) {
    const auto url = popupdata::safeLink(address);
    if (!url) {
        tvplog::line(QStringLiteral("[CallPopup] Not opening a link that is not http or https: ") + escapedForLog(address));
        return;
    }
    if (openExternal) openExternal(*url);
}

#include "moc_incomingcallmodel.cpp"
