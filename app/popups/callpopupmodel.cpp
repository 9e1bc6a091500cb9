/*
 * Turns one call, live or taken from the history, into the texts, colours, meters and button sets
 * its pop-up shows, and passes the user's presses on to call control. The call is looked up again
 * by callId_ whenever it is needed, and cached copies of its name, number, state and transfer
 * status stand in once it is gone. The data source belongs in place before start(), which fills
 * those copies and begins the contact and CRM look-ups. From then on call control's signals and
 * the periodic check both lead to markEnded(), which begins the auto-close countdown. The signal
 * changed redraws everything, while clockChanged and meteringChanged redraw only the moving parts.
 */
#include "popups/callpopupmodel.hpp"

#include "calls/callertext.hpp"
#include "calls/sipmanager.hpp"
#include "popups/callrecordings.hpp"
#include "popups/popupblocks.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"
#include "state/integrationdata.hpp"
#include "state/logfilemanager.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace {

const QColor kGreen(QStringLiteral("#34c759"));
const QColor kOrange(QStringLiteral("#ff9500"));
const QColor kRed(QStringLiteral("#ff3b30"));
const QColor kBlue(QStringLiteral("#007aff"));
const QColor kGray(QStringLiteral("#8e8e93"));
const QColor kYellow(QStringLiteral("#ffcc00"));
const QColor kPurple(QStringLiteral("#af52de"));

// Shown both as the tooltip of a transfer button and as the error of a transfer, when the
// keypad-code method is chosen but the code for it is empty.
const QString kMissingCode =
    QStringLiteral("Your phone system has no key for this transfer. Choose SIP as the transfer method in Settings.");
const QString kNoCall = QStringLiteral("There is no call to transfer.");
// Tones go only into the call the engine is talking on; a pop-up of another call says so.
const QString kNotCurrent = QStringLiteral("Tones can be sent only while this call is the active one.");

// A SIP address as the pop-up shows it: its user part, without the scheme ("sip:bob@host"
// and "sip:bob" are "bob"); a plain number stays as it is.
QString beforeAt(const QString& text) {
    QString address = text;
    // At most one scheme is removed, and the order of the two does not matter: "sips:bob" does not
    // start with "sip:", as its fourth character is an s and not a colon.
    for (const QLatin1String scheme : {QLatin1String("sips:"), QLatin1String("sip:")})
        if (address.startsWith(scheme, Qt::CaseInsensitive)) {
            address.remove(0, scheme.size());
            break;
        }
    const qsizetype at = address.indexOf(QLatin1Char('@'));
    // "SIP:200@pbx" has become "200@pbx" here, so the @ is at index 3 and "200" is returned. Text
    // without an @ is returned whole.
    return at < 0 ? address : address.left(at);
}

bool isSipAddress(const QString& text) {
    return text.startsWith(QLatin1String("sip:"), Qt::CaseInsensitive) || text.startsWith(QLatin1String("sips:"), Qt::CaseInsensitive);
}

// Compared in lower case, so "UNKNOWN" counts too. cacheCallData() uses it to let a real name
// replace such a placeholder and to keep a placeholder from replacing a name.
bool unknownName(const QString& name) {
    const QString lower = name.toLower();
    return lower == QLatin1String("unknown") || lower == QLatin1String("<unknown>");
}

// Compares with the plain characters 0 to 9 and not with QChar::isDigit(), which also accepts the
// digits of other scripts. Letters are refused, the tones A to D included.
bool isTone(QChar c) { return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('*') || c == QLatin1Char('#'); }

}  // namespace

// Sets up timers and connections only: no timer runs and no call data is cached until start().
// Both sip and settings may be null, in which case their signals are left unconnected and the
// methods below fall back to defaults.
CallPopupModel::CallPopupModel(QString callId, SIPManager* sip, SettingsManager* settings, QObject* parent)
    : QObject(parent), callId_(std::move(callId)), sip_(sip), settings_(settings) {
    callCheckTimer_.setInterval(1500);
    tickTimer_.setInterval(1000);
    copiedTimer_.setSingleShot(true);
    copiedTimer_.setInterval(1500);
    connect(&callCheckTimer_, &QTimer::timeout, this, &CallPopupModel::checkCall);
    connect(&tickTimer_, &QTimer::timeout, this, &CallPopupModel::tick);
    // A function member, so that another way of opening links can be put in its place. openLink()
    // calls it only with an address that popupdata::safeLink() let through.
    openExternal = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    // Taken before the level signals are connected, so that the first meteringSeen() has a real
    // reading to compare with.
    shownMetering_ = shownMetering();
    // The methods below use recordings_ without testing it for null, so it has to exist before
    // anything can reach tick() or countdownText().
    recordings_ = new CallRecordingsModel(nullptr, this);
    // The block follows the pop-up: its files and error are read again at every change.
    connect(this, &CallPopupModel::changed, recordings_, [this] { recordings_->setRecordings(recordingFiles(), recordingError_); });
    crmWait_.setSingleShot(true);
    crmWait_.setInterval(500);
    connect(&crmWait_, &QTimer::timeout, this, &CallPopupModel::crmWaitOver);
    connect(&copiedTimer_, &QTimer::timeout, this, [this] {
        copiedPhone_ = false;
        emit changed();
    });
    // Levels move many times a second and the clock every second: they redraw their own
    // texts and bars, not the whole pop-up.
    connect(this, &CallPopupModel::changed, this, &CallPopupModel::clockChanged);
    // The meters can change without a level signal: putting the call on hold empties them, for
    // example. So a full redraw takes a new snapshot too, and the next meteringSeen() compares
    // with what is really on the screen.
    connect(this, &CallPopupModel::changed, this, [this] {
        shownMetering_ = shownMetering();
        emit meteringChanged();
    });
    if (sip_) {
        const auto refresh = [this] { emit changed(); };
        const auto metering = [this] { meteringSeen(); };
        // call() searches the active list, the current call and the incoming call, so a change in
        // any of the three can make this pop-up's call appear, move or vanish. All three signals
        // therefore end in the same handler.
        connect(sip_, &SIPManager::activeCallsChanged, this, &CallPopupModel::callStateSeen);
        connect(sip_, &SIPManager::currentCallChanged, this, &CallPopupModel::callStateSeen);
        connect(sip_, &SIPManager::incomingCallChanged, this, &CallPopupModel::callStateSeen);
        connect(sip_, &SIPManager::isMutedChanged, this, refresh);
        connect(sip_, &SIPManager::micLevelChanged, this, metering);
        connect(sip_, &SIPManager::speakerLevelChanged, this, metering);
        connect(sip_, &SIPManager::mosScoreChanged, this, metering);
        connect(sip_, &SIPManager::callRecordingsChanged, this, refresh);
    }
    if (settings_) {
        // The values shown are read from the settings at each draw, so a redraw is enough to bring
        // in a change. The auto-close delay is the exception: it is copied when the countdown
        // begins, and a running countdown keeps it.
        const auto refresh = [this] { emit changed(); };
        connect(settings_, &SettingsManager::callPopupSettingsChanged, this, refresh);
        connect(settings_, &SettingsManager::featureCodesChanged, this, refresh);
        connect(settings_, &SettingsManager::audioSettingsChanged, this, refresh);
        connect(settings_, &SettingsManager::integrationsChanged, this, refresh);
        connect(settings_, &SettingsManager::callHistoryChanged, this, refresh);
    }
}

CallPopupModel::~CallPopupModel() = default;

// Makes a pop-up for a finished call. The history flag is set only after the constructor has run,
// so start() must come after this method and not from the constructor. The caller has to see to
// the model's lifetime when parent is null.
CallPopupModel* CallPopupModel::forHistory(const CallHistoryEntry& entry, SIPManager* sip, SettingsManager* settings,
                                           QObject* parent) {
    // The id must have exactly the form historyEntry() compares with, upper case and without
    // braces, or the entry would never be found and the pop-up would stay empty.
    auto* model = new CallPopupModel(entry.id.toString(QUuid::WithoutBraces).toUpper(), sip, settings, parent);
    model->isFromHistory_ = true;
    return model;
}

// Replaces the source of contact, exchange and CRM data; null leaves the pop-up without one. No
// look-up starts here, so a source set after start() serves only what is read later.
void CallPopupModel::setDataSource(PopupDataSource* source) {
    // Without this a replaced source would go on redrawing the pop-up, and setting the same source
    // twice would run each handler twice.
    if (data_) disconnect(data_, nullptr, this, nullptr);
    data_ = source;
    if (!data_) return;
    // The merge comes before the redraw, because the exchange block is drawn from cachedCallInfo_
    // and not from the source directly.
    connect(data_, &PopupDataSource::callDataChanged, this, [this] {
        updateCachedCallInfo();
        emit changed();
    });
    // Answers stored later are shown as they come: the CRM block reads the cache when drawn.
    // A look-up of this pop-up's number that is still under way keeps it looking.
    connect(data_, &PopupDataSource::crmDataChanged, this, [this] {
        // The flag stands first in the condition, so this can switch the loading line off but
        // never on. It is also what ends the loading line after crmWaitOver() has left a slow
        // look-up running.
        isLoadingCRM_ = isLoadingCRM_ && data_ && data_->isCRMLookupRunning(phoneNumber());
        emit changed();
    });
}

// Hands the files over again at once, so the block does not have to wait for the next changed
// signal to work with the new player.
void CallPopupModel::setRecordingPlayer(RecordingPlayer* player) {
    recordings_->setPlayer(player);
    recordings_->setRecordings(recordingFiles(), recordingError_);
}

// Opens a link only if popupdata::safeLink() accepts it. A refused address may hold any text, so
// it is escaped before it goes into the log.
void CallPopupModel::openLink(const QString& address) {
    const auto url = popupdata::safeLink(address);
    if (!url) {
        tvplog::line(QStringLiteral("[Popup] Not opening a link that is not http or https: ") + escapedForLog(address));
        return;
    }
    if (openExternal) openExternal(*url);
}

// Fills the cached values first and looks things up afterwards, since the look-ups use
// phoneNumber() as their key. With periodic false neither timer runs: there is no clock, no
// countdown and no periodic check, and a live pop-up then moves only by signals.
void CallPopupModel::start(bool periodic) {
    started_ = true;
    if (isFromHistory_) {
        // Set directly and not through markEnded(), so a history pop-up starts no auto-close
        // countdown and calls no onCancelAttention.
        callHasEnded_ = true;
        cachedCallState_ = CallState::ended;
        // These copies still give a name, a number and a duration if the entry later disappears
        // from the history.
        if (const auto entry = historyEntry()) {
            cachedDisplayName_ = entry->displayName;
            cachedPhoneNumber_ = entry->remoteAddress;
            cachedDirection_ = entry->direction;
            callDuration_ = entry->duration;
        }
    } else {
        if (const auto c = call()) {
            cacheCallData(*c);
            // The first reading counts whatever the state; later ticks only while connected.
            if (c->connectTime) callDuration_ = std::max<double>(0, c->connectTime->msecsTo(now()) / 1000.0);
        }
    }
    // The CRM look-up is not started here, because lookupContact() starts it when the contact
    // search has answered.
    lookupContact();
    updateCachedCallInfo();
    if (periodic) {
        callCheckTimer_.start();
        tickTimer_.start();
    }
    emit changed();
}

// ---------------------------------------------------------------- derived values

std::optional<ActiveCall> CallPopupModel::call() const {
    // Returns a copy of the first match, so what a caller holds is a snapshot that does not follow
    // later changes. An empty result means that call control no longer has the call, or does not
    // have it yet.
    if (!sip_) return std::nullopt;
    for (const ActiveCall& c : sip_->activeCalls())
        if (c.id == callId_) return c;
    if (const auto c = sip_->currentCall(); c && c->id == callId_) return c;
    if (const auto c = sip_->incomingCall(); c && c->id == callId_) return c;
    return std::nullopt;
}

// Decides whether a reported name tells the user more than the number does. With number "200" the
// names "200", "sip:200", "bob@pbx" and "Unknown" all give nothing, while "Bob" is returned
// unchanged.
std::optional<QString> CallPopupModel::usableName(const QString& name, const QString& number) const {
    if (name.isEmpty() || name == number || name.contains(QLatin1Char('@')) || isSipAddress(name)) return std::nullopt;
    const QString lower = name.toLower();
    if (lower == QLatin1String("unknown") || lower == QLatin1String("<unknown>")) return std::nullopt;
    return name;
}

// Gives nothing for a live pop-up, and that is how many methods below choose between the stored
// entry and the call. The entry is searched for at each use, so a change made to the history shows
// at the next redraw.
std::optional<CallHistoryEntry> CallPopupModel::historyEntry() const {
    if (!isFromHistory_ || !settings_) return std::nullopt;
    for (const CallHistoryEntry& e : settings_->callHistory())
        if (e.id.toString(QUuid::WithoutBraces).toUpper() == callId_) return e;
    return std::nullopt;
}

// Asks the sources in a fixed order and takes the first that answers: the history entry, the data
// stored under the number, the data stored under the call's id, and last what the call itself
// carries.
std::optional<CallInfo> CallPopupModel::callInfo() const {
    if (const auto entry = historyEntry()) {
        const auto has = [](const std::optional<QString>& s) { return s.has_value(); };
        // An entry without any of these fields gives no information at all, not a record holding
        // only a name and a number. Only presence is tested here, so an empty text counts;
        // hasPBXInfo() is the one that asks for real content.
        if (!has(entry->didNumber) && !has(entry->queueName) && !has(entry->ivrSelection) && !has(entry->ivrName) &&
            !has(entry->inboundRouteLabel) && !entry->totalWaitTime)
            return std::nullopt;
        CallInfo info;
        info.id = callId_;
        info.callerNumber = entry->remoteAddress;
        info.callerName = entry->displayName;
        info.direction = entry->direction;
        info.didNumber = entry->didNumber;
        info.didDescription = entry->didDescription;
        info.inboundRouteLabel = entry->inboundRouteLabel;
        info.ivrSelection = entry->ivrSelection;
        info.ivrName = entry->ivrName;
        info.ivrContext = entry->ivrContext;
        info.ivrSteps = entry->ivrSteps;
        info.queueName = entry->queueName;
        info.queueDescription = entry->queueDescription;
        info.waitTime = entry->waitTime;
        info.totalWaitTime = entry->totalWaitTime;
        return info;
    }
    const auto c = call();
    // Once the call is gone the cached number takes its place as the key, so the exchange's data
    // can still be found for an ended call.
    const QString number = beforeAt(c ? c->remoteAddress : cachedPhoneNumber_);
    if (data_) {
        // An empty number is not looked up; the search goes straight on to the call's id.
        if (!number.isEmpty())
            if (auto info = data_->getCachedCallInfo(number)) return info;
        if (auto info = data_->activeCallPopup(callId_)) return info;
    }
    // What the exchange told call control about this very call.
    if (c && c->callInfo) return c->callInfo;
    return std::nullopt;
}

// The number as shown, and also the key of the contact and CRM look-ups. A change in how it is
// formed therefore changes which stored answers are found.
QString CallPopupModel::phoneNumber() const {
    if (const auto entry = historyEntry()) return beforeAt(entry->remoteAddress);
    // After the end the cached number wins even if call control still lists the call. It may be
    // the caller number the exchange reported, which cacheCallData() puts above the SIP address.
    if (callHasEnded_ && !cachedPhoneNumber_.isEmpty()) return cachedPhoneNumber_;
    const auto c = call();
    const QString address = c && !c->remoteAddress.isEmpty() ? c->remoteAddress : cachedPhoneNumber_;
    return beforeAt(address);
}

// Takes the first usable name in a fixed order: the history entry, the cached name of an ended
// call, the contact, the exchange's caller name, the SIP display name, the number. A contact "Ann"
// thus wins over the exchange's "A. SMITH", and a history entry named "sip:200@pbx" shows as
// "200".
QString CallPopupModel::displayName() const {
    if (const auto entry = historyEntry())
        return entry->displayName.isEmpty() || isSipAddress(entry->displayName) ? beforeAt(entry->remoteAddress) : entry->displayName;
    if (callHasEnded_ && !cachedDisplayName_.isEmpty()) return cachedDisplayName_;
    if (contactName_ && !contactName_->isEmpty()) return *contactName_;
    const auto c = call();
    if (const auto info = callInfo())
        if (auto n = usableName(info->callerName, info->callerNumber)) return *n;
    if (c)
        if (auto n = usableName(c->displayName, c->remoteAddress)) return *n;
    if (const QString number = phoneNumber(); !number.isEmpty()) return number;
    if (!cachedDisplayName_.isEmpty()) return cachedDisplayName_;
    // Reached only when neither a name nor a number is known, as for a pop-up that opens before
    // its call has arrived; the dots keep the title from being empty.
    return c ? c->remoteAddress : QStringLiteral("...");
}

// The name the far end gave for itself, returned only beside a contact's name that differs from
// it. With the contact "Ann Lee", a SIP name "ann lee" or the bare number gives nothing, while
// "Reception" is returned.
QString CallPopupModel::farEndName() const {
    if (!contactName_ || contactName_->isEmpty()) return {};
    QString given;
    if (const auto c = call()) given = c->displayName;
    // The cached name keeps this text in place when the call is gone or no longer reports a name.
    if (given.isEmpty()) given = cachedFarEndName_;
    const auto usable = usableName(given, phoneNumber());
    if (!usable || usable->compare(*contactName_, Qt::CaseInsensitive) == 0 || nameIsOnlyTheNumber(*usable, phoneNumber()))
        return {};
    return *usable;
}

QString CallPopupModel::initial() const {
    const QString name = displayName();
    return name.isEmpty() ? QString() : name.left(1).toUpper();
}

// An exact match is tried first, then the looser nameIsOnlyTheNumber(). Without a number the
// answer is false, so an empty name does not count as equal to an empty number.
bool CallPopupModel::nameIsJustTheNumber() const {
    const QString name = displayName().trimmed();
    const QString number = phoneNumber().trimmed();
    if (number.isEmpty()) return false;
    if (name == number) return true;
    return nameIsOnlyTheNumber(name, number);
}

// Switching the caller ID off hides the number only while a real name is shown. When the name is
// the number itself, this still returns true. Without settings the caller ID counts as on.
bool CallPopupModel::showNumber() const {
    const bool callerId = settings_ ? settings_->callPopupSettings().showCallerID : true;
    return callerId || nameIsJustTheNumber();
}

// Names who passed the call on, from the call's diversion address: "sip:300@pbx" gives "300". It
// reads the live call only, so the text is empty once the call is gone.
QString CallPopupModel::redirectedFrom() const {
    const auto c = call();
    if (!c || !c->diversionUri || c->diversionUri->isEmpty()) return {};
    QString uri = *c->diversionUri;
    uri.remove(QStringLiteral("sip:"));
    return beforeAt(uri);
}

// The ended flag outranks call control, which may still list the call just after the user has hung
// up. While the pop-up is live but its call cannot be found, the last cached state is returned.
CallState CallPopupModel::currentState() const {
    if (callHasEnded_ || isFromHistory_) return CallState::ended;
    if (const auto c = call()) return c->state;
    return cachedCallState_;
}

// A cached incoming direction is taken as it stands. A cached outgoing one gives way to what the
// live call reports, until the call has ended.
CallDirection CallPopupModel::currentDirection() const {
    if (!callHasEnded_ && cachedDirection_ == CallDirection::outgoing)
        if (const auto c = call()) return c->direction;
    return cachedDirection_;
}

QString CallPopupModel::directionText() const {
    return currentDirection() == CallDirection::incoming ? QStringLiteral("Incoming") : QStringLiteral("Outgoing");
}

// The order of the tests decides the text: a failure beats a transfer, a transfer beats a missed
// call, and a plain end comes last. A call transferred after 65 seconds reads "Call Transferred -
// 01:05".
QString CallPopupModel::stateText() const {
    // A call that failed says why instead of a duration that never ran.
    if (const auto failure = failureText()) return QStringLiteral("Call Ended - ") + *failure;
    if (callHasEnded_ && transferOutcomeKind() == QLatin1String("done"))
        return QStringLiteral("Call Transferred - ") + formatDuration(callDuration_);
    // An incoming call nobody here answered never had a duration: it was missed.
    if (wasMissed()) return QStringLiteral("Missed Call");
    if (callHasEnded_) return QStringLiteral("Call Ended - ") + formatDuration(callDuration_);
    switch (currentState()) {
    case CallState::idle: return QStringLiteral("Idle");
    case CallState::dialing: return QStringLiteral("Dialing...");
    case CallState::ringing: return QStringLiteral("Ringing...");
    case CallState::earlyMedia: return QStringLiteral("Early Media");
    case CallState::connecting: return QStringLiteral("Connecting...");
    case CallState::connected: return formatDuration(callDuration_);
    case CallState::held: return QStringLiteral("On Hold");
    case CallState::incoming: return QStringLiteral("Incoming Call...");
    // Reached when the call reports its end but markEnded() has not set the flag yet, so the text
    // is already right before the end has been acted upon.
    case CallState::ended: return QStringLiteral("Call Ended - ") + formatDuration(callDuration_);
    case CallState::error: return QStringLiteral("Error");
    }
    return {};
}

bool CallPopupModel::wasMissed() const {
    if (!callHasEnded_ && !isFromHistory_) return false;
    // The history knows best (another phone may have taken it); until it is written, the call.
    if (const auto entry = historyEntry())
        return entry->direction == CallDirection::incoming && !entry->wasAnswered && !entry->wasRejected &&
               !entry->answeredElsewhere;
    // By now the state is ended and cannot tell whether anyone spoke, so this relies on
    // everConnected_, which stays set once the call was connected or held.
    return !isFromHistory_ && cachedDirection_ == CallDirection::incoming && !everConnected_;
}

// The live call's reason comes before the cached one, and the cached one is used only after the
// end. An empty result lets stateText() go on to its other cases.
std::optional<QString> CallPopupModel::failureText() const {
    if (const auto entry = historyEntry()) {
        // Only an outgoing call that nobody answered passes on its reason. An incoming one is
        // described by wasMissed() instead.
        if (entry->direction == CallDirection::outgoing && !entry->wasAnswered) return entry->failureReason;
        return std::nullopt;
    }
    if (const auto c = call(); c && c->failureText) return c->failureText;
    return callHasEnded_ ? cachedFailureText_ : std::nullopt;
}

// The flag is tested first, so an ended call is grey even while call control still reports its
// last state. The default branch covers idle, ended and error.
QColor CallPopupModel::stateColor() const {
    if (callHasEnded_) return kGray;
    switch (currentState()) {
    case CallState::dialing:
    case CallState::connecting: return kOrange;
    case CallState::ringing:
    case CallState::incoming: return kGreen;
    case CallState::earlyMedia: return kPurple;
    case CallState::connected: return kBlue;
    case CallState::held: return kYellow;
    default: return kGray;
    }
}

// A live call that reports no supervision does not erase what was seen before, so the label stays
// right to the end of the call and after it.
CallSupervisionMode CallPopupModel::supervisionMode() const {
    if (const auto c = call(); c && c->supervisionMode != CallSupervisionMode::none) return c->supervisionMode;
    return cachedSupervision_;
}

// The live target replaces the cached one, and an empty target counts as none, so that no text
// reads "LISTENING to" with nobody named. With target "201" a whisper reads "WHISPER to 201 — only
// the agent hears you".
QString CallPopupModel::supervisionLabel() const {
    std::optional<QString> target = cachedSupervisionTarget_;
    if (const auto c = call(); c && c->supervisionTarget) target = c->supervisionTarget;
    if (target && target->isEmpty()) target.reset();
    switch (supervisionMode()) {
    case CallSupervisionMode::none: return {};
    case CallSupervisionMode::listen:
        return target ? QStringLiteral("LISTENING to ") + *target + QStringLiteral(" — silent monitor")
                      : QStringLiteral("LISTENING — silent monitor");
    case CallSupervisionMode::whisper:
        return target ? QStringLiteral("WHISPER to ") + *target + QStringLiteral(" — only the agent hears you")
                      : QStringLiteral("WHISPER — only the agent hears you");
    case CallSupervisionMode::barge:
        return target ? QStringLiteral("BARGE into ") + *target + QStringLiteral(" — everyone hears you")
                      : QStringLiteral("BARGE — everyone hears you");
    case CallSupervisionMode::pickup:
        return target ? QStringLiteral("CALL PICKUP — ") + *target : QStringLiteral("CALL PICKUP");
    }
    return {};
}

QString CallPopupModel::supervisionIcon() const {
    switch (supervisionMode()) {
    case CallSupervisionMode::none: return {};
    case CallSupervisionMode::listen: return QStringLiteral("ear");
    case CallSupervisionMode::whisper: return QStringLiteral("whisper");
    case CallSupervisionMode::barge: return QStringLiteral("barge");
    case CallSupervisionMode::pickup: return QStringLiteral("pickup");
    }
    return {};
}

QColor CallPopupModel::supervisionColor() const {
    switch (supervisionMode()) {
    case CallSupervisionMode::none: return Qt::transparent;
    case CallSupervisionMode::listen: return kBlue;
    case CallSupervisionMode::whisper: return kPurple;
    case CallSupervisionMode::barge: return kOrange;
    case CallSupervisionMode::pickup: return kGreen;
    }
    return Qt::transparent;
}

// Chooses which set of buttons is shown; an empty result means none of the sets.
QString CallPopupModel::controls() const {
    const CallState s = currentState();
    const CallDirection d = currentDirection();
    // An incoming call counts as ringing in every state short of connected, held and ended, so
    // early media or connecting does not take the ringing buttons away.
    if (d == CallDirection::incoming && s != CallState::connected && s != CallState::held && s != CallState::ended)
        return QStringLiteral("ringing");
    if (d == CallDirection::outgoing &&
        (s == CallState::dialing || s == CallState::ringing || s == CallState::connecting))
        return QStringLiteral("dialing");
    if (s == CallState::connected || s == CallState::held) return QStringLiteral("inCall");
    if (s == CallState::ended || callHasEnded_) return QStringLiteral("ended");
    return {};
}

namespace {
// A level in the meter's steps: any sound above silence lights at least one, and a level
// just above a threshold (lit, yellow, red) stays above it.
int meterStep(double level) {
    // The level is limited to 0 to 1 before it is scaled. The tiny subtraction cancels rounding
    // noise: a product of 12.0000000001 gives step 12, where ceil() alone would give 13, while a
    // true 12.01 still gives 13.
    return int(std::ceil(std::clamp(level, 0.0, 1.0) * CallPopupModel::kMeterSteps - 1e-9));
}
}  // namespace

// Turns the stored step back into a level from 0 to 1, so that the bars and their colours use the
// same snapshot that meteringSeen() compares.
double CallPopupModel::speakerLevel() const { return double(shownMetering_.speaker) / kMeterSteps; }
double CallPopupModel::micLevel() const { return double(shownMetering_.mic) / kMeterSteps; }

CallPopupModel::ShownMetering CallPopupModel::shownMetering() const {
    ShownMetering shown;
    // Call control measures the current call only: another call's pop-up (one on hold while
    // the user talks on the other) shows nothing rather than that call's sound.
    if (!sip_ || !ownCallIsCurrent() || isHeld()) return shown;
    shown.speaker = meterStep(sip_->speakerLevel());
    // The score is kept in whole tenths: 4.24 is stored as 42 and shown as 4.2. A negative score
    // counts as 0.
    shown.mic = meterStep(sip_->micLevel());
    // The badge shows the score to a tenth; its colour changes at 3 and 4, which are tenths too.
    shown.mosTenths = int(std::lround(std::max(0.0, sip_->mosScore()) * 10));
    // A score of 0.04 would round to 0 and look like no score at all, so any score above zero is
    // kept as at least one tenth.
    if (sip_->mosScore() > 0 && shown.mosTenths == 0) shown.mosTenths = 1;
    return shown;
}

// The engine reports levels 15 times a second and the score now and then; the meters redraw
// only when what they show moves.
void CallPopupModel::meteringSeen() {
    const ShownMetering shown = shownMetering();
    if (shown == shownMetering_) return;
    shownMetering_ = shown;
    emit meteringChanged();
}
// While the meters are visible the model holds a watch on the levels, and letting go of it ends
// that watch. Telling it the same thing twice takes no second watch and emits nothing.
void CallPopupModel::setMetersShown(bool shown) {
    if (shown == metersShown()) return;
    levelWatch_ = shown ? LevelWatches::shared().watch() : nullptr;
    emit metersShownChanged();
}

// The number, the text and the colour all come from the same tenths, so they cannot disagree.
double CallPopupModel::mosScore() const { return shownMetering_.mosTenths / 10.0; }
QString CallPopupModel::mosText() const { return QStringLiteral("MOS ") + QString::asprintf("%.1f", mosScore()); }

// Works on the rounded score: 3.96 is stored as 40 tenths, shown as 4.0 and coloured green, not
// yellow. A score of 0 comes out red.
QColor CallPopupModel::mosColor() const {
    const double mos = mosScore();
    return mos >= 4 ? kGreen : mos >= 3 ? kYellow : kRed;
}

// The limits themselves belong to the lower band: 0.6 keeps the meter's own colour, 0.61 is
// yellow, 0.9 is still yellow and 0.91 is red.
QColor CallPopupModel::levelColor(double level, const QColor& own) const {
    return level > 0.9 ? kRed : level > 0.6 ? kYellow : own;
}

double CallPopupModel::outputVolume() const { return settings_ ? settings_->audioSettings().outputVolume : 0; }
double CallPopupModel::inputVolume() const { return settings_ ? settings_->audioSettings().inputVolume : 0; }
// Muting is asked of call control as a whole and not for this call's id, so pop-ups on the same
// SIPManager show the same state. Recording, below, is asked for this call alone.
bool CallPopupModel::isMuted() const { return sip_ && sip_->isMuted(); }
bool CallPopupModel::isRecording() const { return sip_ && sip_->isRecording(callId_); }

// The code has a use only in the keypad-code method, so with SIP transfers, with an empty code or
// without settings this is false.
bool CallPopupModel::cancelCodeShown() const {
    if (!settings_) return false;
    const FeatureCodes codes = settings_->featureCodes();
    return codes.transferMethod == TransferMethod::featureCodes && !codes.cancelAttendedTransfer.isEmpty();
}

// A running SIP consultation comes first, because cancelAttendedTransfer() then hangs up that call
// and sends no code.
QString CallPopupModel::cancelTooltip() const {
    if (consulting()) return QStringLiteral("Hang up on the person you called and go back to the caller");
    const QString code = settings_ ? settings_->featureCodes().cancelAttendedTransfer : QString();
    return QStringLiteral("Cancel Transfer (") + code + QStringLiteral(")");
}

// The help follows the chosen method. For keypad codes it names the code itself, so an attended
// code of "*2" reads "Attended Transfer (*2)", and an empty code gives the same sentence that
// pressing the button would.
QString CallPopupModel::transferHelp(bool blind) const {
    const FeatureCodes codes = settings_ ? settings_->featureCodes() : FeatureCodes{};
    if (codes.transferMethod == TransferMethod::sipRefer)
        return blind ? QStringLiteral("Hand the call over straight away, without speaking to the other person first")
                     : QStringLiteral("Speak to the other person first, then connect the two calls");
    const QString code = blind ? codes.blindTransfer : codes.attendedTransfer;
    if (code.isEmpty()) return kMissingCode;
    return (blind ? QStringLiteral("Blind Transfer (") : QStringLiteral("Attended Transfer (")) + code + QLatin1Char(')');
}

// tick() stops counting under the same playingOne() test, so the added words explain why the
// number stands still.
QString CallPopupModel::countdownText() const {
    const QString text = QStringLiteral("Closing in ") + QString::number(autoCloseCountdown_) + QStringLiteral("s...");
    return recordings_->playingOne() ? text + QStringLiteral(" (waiting while the recording plays)") : text;
}

// ---------------------------------------------------------------- transfer outcome and roles

std::optional<std::uint32_t> CallPopupModel::transferStatus() const {
    if (const auto c = call(); c && c->transferStatus) return c->transferStatus;
    return cachedTransferStatus_;
}

// An empty text means that no transfer was asked for, and status 0 that no answer has come yet.
// Otherwise the SIP status decides: 202 gives "done", 486 gives "failed".
QString CallPopupModel::transferOutcomeKind() const {
    const auto status = transferStatus();
    if (!status) return {};
    if (*status == 0) return QStringLiteral("pending");
    return *status < 300 ? QStringLiteral("done") : QStringLiteral("failed");
}

// Words the same status for the user. The target is left out when transferredTo_ is empty. A
// status still 0 after the end is told as an unknown outcome, not as a failure.
QString CallPopupModel::transferOutcome() const {
    const auto status = transferStatus();
    if (!status) return {};
    const QString to = transferredTo_.isEmpty() ? QString() : QStringLiteral(" to ") + transferredTo_;
    if (*status == 0)
        return callHasEnded_ ? QStringLiteral("Transfer") + to + QStringLiteral(": the call ended before the far end said how it went")
                             : QStringLiteral("Transferring") + to + QStringLiteral("...");
    if (*status < 300) return QStringLiteral("Transferred") + to;
    return QStringLiteral("Transfer") + to + QStringLiteral(" failed: ") + sipStatusText(*status);
}

// The two calls of an attended transfer have a pop-up each. The held caller's model has
// consultationCall_ set, the consulted person's has consultationFor_, and each explains its own
// side.
QString CallPopupModel::transferRole() const {
    if (callHasEnded_ || isFromHistory_) return {};
    if (consultationCall_)
        return QStringLiteral("On hold for the transfer to ") + transferredTo_ +
               QStringLiteral(". Complete transfer connects this caller with them.");
    if (!consultationFor_.isEmpty()) return QStringLiteral("Consultation for the transfer of ") + consultationFor_;
    return {};
}

QString CallPopupModel::endHelp() const { return QStringLiteral("Hang up on ") + displayName(); }

// Told from outside, as this model cannot see the other pop-up. An empty source ends the role.
void CallPopupModel::setConsultationFor(const QString& source) {
    if (source == consultationFor_) return;
    consultationFor_ = source;
    emit changed();
}

// The consultation is over (completed or cancelled): its pop-up is told so.
void CallPopupModel::endConsultation() {
    // The id is read before the copies are dropped, because the notice needs it. The copies are
    // gone before the callback runs, so code that calls back into this model already finds no
    // consultation.
    const QString id = consultationCall_ ? consultationCall_->id : QString();
    consultationCall_.reset();
    transferSourceCall_.reset();
    if (!id.isEmpty() && onConsultationChanged) onConsultationChanged(id, QString());
}

// Cuts fractions off and lets the minutes run past 59 without hours: 3725.9 seconds become 3725,
// shown as "62:05".
QString CallPopupModel::formatDuration(double seconds) {
    const long long n = static_cast<long long>(std::trunc(seconds));
    return QString::asprintf("%02lld:%02lld", n / 60, n % 60);
}

// ---------------------------------------------------------------- lifecycle

// The caller as shown after the call is gone: a contact's name first, then the exchange's
// caller name, and the SIP display name only while nothing better (or only "Unknown") is held.
void CallPopupModel::cacheCallData(const ActiveCall& c) {
    // Lets callStateSeen() tell a call that has vanished from one that has not appeared yet.
    hadCall_ = true;
    cachedCallState_ = c.state;
    cachedDirection_ = c.direction;
    // Once true this stays true. A connect time, or having been connected or on hold, counts as
    // answered; wasMissed() depends on it after the end.
    everConnected_ = everConnected_ || c.connectTime.has_value() || c.state == CallState::connected ||
                     c.state == CallState::held;
    // Copied only while a mode is reported, so a later report without supervision does not clear
    // the label.
    if (c.supervisionMode != CallSupervisionMode::none) {
        cachedSupervision_ = c.supervisionMode;
        cachedSupervisionTarget_ = c.supervisionTarget;
    }
    if (c.failureText) cachedFailureText_ = c.failureText;
    if (c.transferStatus) cachedTransferStatus_ = c.transferStatus;
    // Kept even when a contact's name is the one shown, because farEndName() compares the two.
    if (!c.displayName.isEmpty()) cachedFarEndName_ = c.displayName;
    const bool haveContact = contactName_ && !contactName_->isEmpty();
    if (haveContact)
        cachedDisplayName_ = *contactName_;
    else if ((cachedDisplayName_.isEmpty() || unknownName(cachedDisplayName_)) && !c.displayName.isEmpty() &&
             !unknownName(c.displayName) && !isSipAddress(c.displayName))
        cachedDisplayName_ = c.displayName;
    if (!c.remoteAddress.isEmpty()) cachedPhoneNumber_ = beforeAt(c.remoteAddress);
    // Comes after the SIP fields, so that the exchange's caller name and number replace the ones
    // just taken from the call. A contact's name is left alone.
    if (const auto info = callInfo()) {
        if (!info->callerName.isEmpty() && !info->callerName.contains(QLatin1Char('@')) && !unknownName(info->callerName) &&
            !haveContact)
            cachedDisplayName_ = info->callerName;
        if (!info->callerNumber.isEmpty()) cachedPhoneNumber_ = beforeAt(info->callerNumber);
    }
}

// A field the exchange reported once stays, though a later report leaves it out.
void CallPopupModel::updateCachedCallInfo() {
    // Merges the newest report with what is already held: the new values win and the old ones fill
    // the gaps. With no report at all the cached one stays as it is.
    const auto current = callInfo();
    if (!current) return;
    if (!cachedCallInfo_) {
        cachedCallInfo_ = current;
        return;
    }
    // A reference into the cache, so cachedCallInfo_ must not be assigned before the last field
    // has been taken from it.
    const CallInfo& old = *cachedCallInfo_;
    CallInfo merged = *current;
    if (merged.callerNumber.isEmpty()) merged.callerNumber = old.callerNumber;
    if (merged.callerName.isEmpty()) merged.callerName = old.callerName;
    // Only a missing value is filled in. If the first report names the queue "Sales" and the next
    // has no queue, "Sales" stays; a queue reported as empty text replaces it.
    const auto keep = [](auto& field, const auto& previous) {
        if (!field) field = previous;
    };
    keep(merged.didNumber, old.didNumber);
    keep(merged.didDescription, old.didDescription);
    keep(merged.inboundRouteLabel, old.inboundRouteLabel);
    keep(merged.ivrSelection, old.ivrSelection);
    keep(merged.ivrName, old.ivrName);
    keep(merged.ivrContext, old.ivrContext);
    keep(merged.ivrSteps, old.ivrSteps);
    keep(merged.queueName, old.queueName);
    keep(merged.queueDescription, old.queueDescription);
    keep(merged.waitTime, old.waitTime);
    keep(merged.totalWaitTime, old.totalWaitTime);
    keep(merged.waitTimeReceivedAt, old.waitTimeReceivedAt);
    keep(merged.channel, old.channel);
    keep(merged.uniqueId, old.uniqueId);
    // These two are emptied at each merge, whichever report held them, so nothing that reads
    // cachedCallInfo_ may count on finding them.
    merged.linkedId.reset();
    merged.integrationData.clear();
    cachedCallInfo_ = std::move(merged);
}

// Searches the contact by number, then starts the CRM look-up whether a contact was found or not.
// Without a data source it goes straight to the CRM step.
void CallPopupModel::lookupContact() {
    const QString number = phoneNumber();
    tvplog::line(QStringLiteral("[Popup] Looking up contact for: ") + number);
    if (!data_) {
        lookupCRMData();
        return;
    }
    // The answer may arrive after the pop-up has been deleted. The QPointer is null by then and
    // the callback returns without touching the model.
    QPointer<CallPopupModel> self(this);
    data_->lookupContact(number, [self](std::optional<QString> name) {
        if (!self) return;
        if (name) {
            self->contactName_ = *name;
            tvplog::line(QStringLiteral("[Popup] Found contact: ") + *name);
            // A found contact is the name the pop-up keeps after the call, too.
            if (!self->callHasEnded_ && !self->isFromHistory_ && !name->isEmpty()) self->cachedDisplayName_ = *name;
            emit self->changed();
        }
        self->lookupCRMData();
    });
}

void CallPopupModel::lookupCRMData() {
    const CallPopupSettings popup = settings_ ? settings_->callPopupSettings() : CallPopupSettings{};
    if (!popup.showIntegrationData) {
        tvplog::line(QStringLiteral("[Popup] CRM lookup disabled in settings"));
        return;
    }
    const QString number = phoneNumber();
    // A stored answer is shown at once: nothing is asked, and neither the loading line nor the
    // wait timer is started.
    if (data_ && data_->getCachedCRMData(number)) {
        tvplog::line(QStringLiteral("[Popup] Using cached CRM data for: ") + number);
        isLoadingCRM_ = false;
        emit changed();
        return;
    }
    tvplog::line(QStringLiteral("[Popup] Starting CRM lookup for: ") + number);
    // Set before the look-up is asked for. If the source emitted crmDataChanged from inside that
    // call, the handler would find the flag and could clear it; set afterwards, it would stay on
    // until the wait ended.
    isLoadingCRM_ = true;
    if (data_ && !data_->hasFreshCRMData(data_->normalizePhoneKey(number))) data_->ensureCRMLookup(number);
    crmWait_.start();
    emit changed();
}

// After half a second the pop-up stops showing the loading line, unless the look-up is still
// under way: then it goes on looking until the look-up ends (its end, answer or none, clears
// it). A slower answer still appears when it is stored, as the block reads the cache each time
// it is drawn.
void CallPopupModel::crmWaitOver() {
    // The timer is not started again here. The crmDataChanged handler from setDataSource() takes
    // over and switches the loading line off when the look-up ends.
    if (data_ && data_->isCRMLookupRunning(phoneNumber())) return;
    isLoadingCRM_ = false;
    const CRMData found = crmData().value_or(CRMData{});
    if (!found.isEmpty())
        tvplog::line(QStringLiteral("[Popup] CRM found ") + QString::number(found.size()) + QStringLiteral(" result(s)"));
    else if (const auto failure = crmFailure())
        tvplog::line(QStringLiteral("[Popup] CRM lookup failed: ") + *failure);
    else
        tvplog::line(QStringLiteral("[Popup] CRM lookup returned no results"));
    emit changed();
}

std::optional<QString> CallPopupModel::crmFailure() const {
    if (!data_) return std::nullopt;
    return data_->crmLookupFailure(phoneNumber());
}

std::optional<CRMData> CallPopupModel::crmData() const {
    if (!data_) return std::nullopt;
    return data_->getCachedCRMData(phoneNumber());
}

// Asks for content and not just presence: texts must not be empty and waiting times must be above
// zero. An IVR context or IVR steps alone do not count.
bool CallPopupModel::hasPBXInfo() const {
    if (!cachedCallInfo_) return false;
    const CallInfo& i = *cachedCallInfo_;
    const auto has = [](const std::optional<QString>& s) { return s && !s->isEmpty(); };
    return has(i.didNumber) || has(i.didDescription) || has(i.inboundRouteLabel) || has(i.ivrSelection) || has(i.ivrName) ||
           has(i.queueName) || has(i.queueDescription) || (i.waitTime && *i.waitTime > 0) ||
           (i.totalWaitTime && *i.totalWaitTime > 0);
}

QVariantList CallPopupModel::pbxLines() const {
    // lines() takes the source by reference, so an empty one stands in when none is set. It is
    // static so that it is not built again for each draw.
    static const PopupDataSource none;
    const CallPopupSettings popup = settings_ ? settings_->callPopupSettings() : CallPopupSettings{};
    // The diagnostic text is put together at each draw, so this is skipped unless logging is on.
    if (cachedCallInfo_ && LogFileManager::shared().isLogging()) tvplog::line(PBXInfoView::diagnostic(*cachedCallInfo_));
    return PBXInfoView::lines(cachedCallInfo_, popup, data_ ? *data_ : none, now());
}

QVariantList CallPopupModel::crmSections() const {
    const auto found = crmData();
    return found ? CRMDataView::sections(*found) : QVariantList{};
}

// The order matters: answers beat a running look-up, and a running look-up beats a failure that
// may be left from an earlier one. A history pop-up without answers gives nothing, so it never
// offers to add the caller.
QString CallPopupModel::crmMode() const {
    // The integrations that answered are shown while the others are still asked.
    if (const auto found = crmData(); found && !found->isEmpty()) return QStringLiteral("results");
    if (isLoadingCRM_) return QStringLiteral("loading");
    if (isFromHistory_) return {};
    // A look-up that failed found nothing out: no "no match", and nothing to add.
    if (crmFailure()) return QStringLiteral("failed");
    return QStringLiteral("add");
}

QString CallPopupModel::crmEmptyNote() const {
    if (!settings_) return {};
    bool any = false;
    // Only an enabled integration of a type other than these two counts. If there is none the note
    // stays empty, as there is nothing to report on.
    for (const IntegrationConfig& c : settings_->integrations())
        any = any || (c.enabled && c.type != IntegrationType::salesforce && c.type != IntegrationType::zoho);
    if (!any) return {};
    // The end of the failure text tells an answer that could not be read from a service that gave
    // none. Only the ending is compared, so whatever stands before it does not matter.
    if (const auto failure = crmFailure())
        return failure->endsWith(QLatin1String(kCRMAnswersUnreadable)) ? QStringLiteral("CRM answer could not be read")
                                                                      : QStringLiteral("CRM could not be reached");
    // Which integrations are connected is the integration registry's; without it none are.
    return data_ && data_->hasActiveIntegrations() ? QStringLiteral("No CRM match") : QStringLiteral("CRM not connected");
}

QString CallPopupModel::addToCRMLink() const {
    if (crmFailure()) return {};  // nothing to add from a look-up that failed
    const auto url = AddToCRMView::odooURL(settings_ ? settings_->integrations() : QList<IntegrationConfig>{}, phoneNumber());
    // Goes through the same check as openLink(), so a link that would be refused on a click is not
    // offered at all.
    const auto link = popupdata::safeLink(url);
    return link ? link->toString() : QString();
}

// A history pop-up takes the files from its entry, a live one asks call control by the call's id.
// An empty list is returned when neither knows any.
QList<QUrl> CallPopupModel::recordingFiles() const {
    QList<QUrl> out;
    if (isFromHistory_) {
        if (const auto entry = historyEntry())
            for (const QString& path : entry->recordingPaths) out.push_back(QUrl::fromLocalFile(path));
        return out;
    }
    return sip_ ? sip_->savedRecordings(callId_) : out;
}

QVariantList CallPopupModel::recordingFilesVariant() const {
    QVariantList out;
    for (const QUrl& u : recordingFiles()) out.push_back(u);
    return out;
}

// The first matching case wins, so a call taken on another phone is told as such even if it is
// also marked answered. Both outgoing cases come before the rejected one, so "Rejected" and
// "Missed" are left to incoming calls. An outgoing call with the reason "Busy" reads "Not
// Answered: Busy".
QVariantMap CallPopupModel::historySummary() const {
    const auto entry = historyEntry();
    if (!entry) return {};
    QString symbol, colour, text;
    if (entry->answeredElsewhere && entry->answeredBy)
        symbol = QStringLiteral("person.2.circle"), colour = QStringLiteral("orange"), text = QStringLiteral("Answered by ") + *entry->answeredBy;
    else if (entry->answeredElsewhere)
        symbol = QStringLiteral("person.2.circle"), colour = QStringLiteral("orange"), text = QStringLiteral("Answered elsewhere");
    else if (entry->wasAnswered)
        symbol = QStringLiteral("checkmark.circle"), colour = QStringLiteral("green"), text = QStringLiteral("Answered");
    else if (entry->direction == CallDirection::outgoing && entry->failureReason && !entry->failureReason->isEmpty())
        symbol = QStringLiteral("xmark.circle"), colour = QStringLiteral("red"), text = QStringLiteral("Not Answered: ") + *entry->failureReason;
    else if (entry->direction == CallDirection::outgoing)
        symbol = QStringLiteral("xmark.circle"), colour = QStringLiteral("red"), text = QStringLiteral("Not Answered");
    else if (entry->wasRejected)
        symbol = QStringLiteral("xmark.circle"), colour = QStringLiteral("secondary"), text = QStringLiteral("Rejected");
    else
        symbol = QStringLiteral("xmark.circle"), colour = QStringLiteral("red"), text = QStringLiteral("Missed");
    return {{QStringLiteral("date"), QLocale().toString(entry->timestamp.toLocalTime(), QLocale::LongFormat)},
            {QStringLiteral("duration"), formatDuration(entry->duration)},
            {QStringLiteral("symbol"), symbol},
            {QStringLiteral("color"), popupdata::tint(colour)},
            {QStringLiteral("text"), text}};
}

// Moves the pop-up to its ended state. Each caller makes sure that callHasEnded_ is still false; a
// second run would call onCancelAttention again and begin the countdown anew.
void CallPopupModel::markEnded() {
    // The ended call says why it failed and how its transfer went; the pop-up keeps both
    // once the call is gone, and its talk time from the answer to the end, held stretches
    // included, as the history counts it.
    if (const auto c = call()) {
        if (c->failureText) cachedFailureText_ = c->failureText;
        if (c->transferStatus) cachedTransferStatus_ = c->transferStatus;
        // A call answered at 10:00:00 and ended at 10:01:05 gives 65 seconds. While no end time is
        // known yet the present moment is used, and callStateSeen() corrects the duration once the
        // end time arrives.
        if (c->connectTime) callDuration_ = std::max<double>(0, c->connectTime->msecsTo(c->endTime.value_or(now())) / 1000.0);
        everConnected_ = everConnected_ || c->connectTime.has_value();
    }
    // The flag and the state are set before the callback, so whatever it reads from this model
    // already shows an ended call.
    callHasEnded_ = true;
    cachedCallState_ = CallState::ended;
    if (onCancelAttention) onCancelAttention();
    // With a delay below 1 this calls onDismiss before it returns, and the callers still emit
    // changed afterwards. The handler must therefore not delete the model on the spot.
    startAutoCloseTimer();
}

void CallPopupModel::checkCall() {
    // Done before the early return, so exchange data that arrives after the end is still merged.
    updateCachedCallInfo();
    if (callHasEnded_ || isFromHistory_) return;
    if (const auto c = call()) {
        // Compared before cacheCallData() runs, because that method overwrites cachedCallState_.
        const bool moved = c->state != cachedCallState_;
        if (moved) cacheCallData(*c);
        if (c->state != CallState::ended) {
            refreshDuration();
            // The call's data arrives through its own signals; unchanged, only the clock moved.
            if (moved) emit changed();
            else emit clockChanged();
            return;
        }
    }
    // Reached when the call reports its end or cannot be found. Unlike callStateSeen(), this also
    // ends a pop-up whose call was never seen.
    markEnded();
    emit changed();
}

// A change of the call's state as call control publishes it: the end is noticed here or by
// the periodic check, whichever comes first, and acted upon once.
void CallPopupModel::callStateSeen() {
    const auto c = call();
    // Stands before the early return, because the result of a transfer may come after this pop-up
    // has already ended.
    if (c && c->transferStatus) cachedTransferStatus_ = c->transferStatus;
    if (callHasEnded_ || isFromHistory_) {
        // Ended here first (the End button), then by call control: its end time is the one
        // the history counts to.
        if (c && c->connectTime && c->endTime) callDuration_ = std::max<double>(0, c->connectTime->msecsTo(*c->endTime) / 1000.0);
        emit changed();
        return;
    }
    // A call that cannot be found counts as a state of its own, so its disappearance is noticed as
    // a change.
    const std::optional<CallState> state = c ? std::optional(c->state) : std::nullopt;
    // The signals also arrive for changes other than the state, such as a new name. Those need
    // only a redraw and must not run the end again.
    if (state == lastSeenState_) {
        emit changed();
        return;
    }
    lastSeenState_ = state;
    if (state && *state != CallState::ended) {
        // checkCall() may have seen the new state first and cached it already.
        if (*state != cachedCallState_) cacheCallData(*c);
        refreshDuration();
    } else if (hadCall_ || state) {
        // The call has ended, or has vanished after it was seen at least once. A pop-up still
        // waiting for its call to appear stays open.
        markEnded();
    }
    emit changed();
}

// Starts no timer of its own: it sets the number and a flag, and tick() does the counting. A
// pop-up started without the periodic timers therefore shows the number but does not count it
// down.
void CallPopupModel::startAutoCloseTimer() {
    const CallPopupSettings popup = settings_ ? settings_->callPopupSettings() : CallPopupSettings{};
    if (!popup.autoClose) {
        tvplog::line(QStringLiteral("[Popup] Auto-close disabled in settings"));
        return;
    }
    if (popup.autoCloseDelay < 1) {
        tvplog::line(QStringLiteral("[Popup] Auto-close delay is 0, closing immediately"));
        dismiss();
        return;
    }
    // With a delay of 5, five ticks take it to 0. The tick timer is already running, so the first
    // step may come less than a second from now.
    autoCloseCountdown_ = popup.autoCloseDelay;
    autoCloseTimerActive_ = true;
    tvplog::line(QStringLiteral("[Popup] Starting auto-close countdown: ") + QString::number(popup.autoCloseDelay) +
                 QStringLiteral(" seconds"));
}

// Counts only while connected: on hold the shown time stands still and jumps to the true
// elapsed time on resume.
void CallPopupModel::refreshDuration() {
    const auto c = call();
    if (!c || !c->connectTime || c->state != CallState::connected) return;
    // The lower limit of 0 keeps the duration from going negative if the system clock is set back
    // during the call.
    callDuration_ = std::max<double>(0, c->connectTime->msecsTo(now()) / 1000.0);
}

void CallPopupModel::tick() {
    if (!callHasEnded_ && !isFromHistory_) refreshDuration();
    // The countdown waits while the user listens to one of this call's recordings.
    if (autoCloseTimerActive_ && autoCloseCountdown_ >= 1 && !recordings_->playingOne()) {
        --autoCloseCountdown_;
        if (autoCloseCountdown_ <= 0) {
            tvplog::line(QStringLiteral("[Popup] Auto-close countdown reached 0, closing popup"));
            // The flag is cleared and the redraw sent before dismiss(), and nothing here touches
            // the model afterwards, as the handler may be closing the pop-up.
            autoCloseTimerActive_ = false;
            emit changed();
            dismiss();
            return;
        }
    }
    emit clockChanged();
}

// Stops the clock, the check and the countdown, then tells the owner. onDismiss runs at every call
// of this method and comes last, when no timer can start anything more.
void CallPopupModel::dismiss() {
    callCheckTimer_.stop();
    tickTimer_.stop();
    autoCloseTimerActive_ = false;
    if (onDismiss) onDismiss();
}

// Passes on only a height that differs from the last one, so repeated layout runs with the same
// result do not resize the window again.
void CallPopupModel::reportHeight(double height) {
    if (height == lastHeight_) return;
    lastHeight_ = height;
    if (onHeightChange) onHeightChange(height);
}

// ---------------------------------------------------------------- call actions

void CallPopupModel::answerCall() {
    tvplog::line(QStringLiteral("[Popup] Answer button pressed for call: ") + callId_);
    const auto c = call();
    if (!c || !sip_) {
        tvplog::line(QStringLiteral(" [Popup] No call found to answer"));
        return;
    }
    tvplog::line(QStringLiteral("[Popup] Answering call: ") + c->id + QStringLiteral(" state=") + rawValue(c->state));
    // A refusal stays in callError_ for the pop-up to show until a later action succeeds and
    // clears it.
    if (auto r = sip_->answerCall(*c); !r) {
        tvplog::line(QStringLiteral("[Popup] Failed to answer: ") + r.error().errorDescription());
        callError_ = r.error().errorDescription();
    } else {
        callError_.clear();
    }
    emit changed();
}

// Declines this pop-up's own call only: a pop-up whose call is gone has nothing to decline
// (another incoming call, whoever it is from, is not this pop-up's to refuse).
void CallPopupModel::rejectCall() {
    tvplog::line(QStringLiteral("[Popup] Reject button pressed for call: ") + callId_);
    const auto c = call();
    if (c && sip_) {
        tvplog::line(QStringLiteral("[Popup] Declining call: ") + c->id + QStringLiteral(" state=") + rawValue(c->state));
        // If declining is refused, a plain hang-up is tried and its result is not looked at. The
        // pop-up closes in every case.
        if (auto r = sip_->declineCall(*c); r) {
            tvplog::line(QStringLiteral("[Popup] Call declined successfully"));
        } else {
            tvplog::line(QStringLiteral(" [Popup] declineCall error: ") + r.error().errorDescription() +
                         QStringLiteral(", trying hangup"));
            (void)sip_->hangup(*c);
        }
    } else {
        tvplog::line(QStringLiteral(" [Popup] No call found to reject"));
    }
    dismiss();
}

// The pop-up switches to ended only when the hang-up went through (or there is no call left
// to hang up); a refused hang-up keeps the live pop-up and says why.
void CallPopupModel::hangupCall() {
    tvplog::line(QStringLiteral("[Popup] Hangup button pressed for call: ") + callId_);
    const auto c = call();
    if (!c || !sip_) {
        tvplog::line(QStringLiteral(" [Popup] No call found to hangup"));
        // No call is left to hang up, which amounts to the end. The test keeps a pop-up that has
        // already ended from starting its countdown again.
        if (!callHasEnded_) markEnded();
        emit changed();
        return;
    }
    tvplog::line(QStringLiteral("[Popup] Hanging up call: ") + c->id + QStringLiteral(" state=") + rawValue(c->state));
    if (auto r = sip_->hangup(*c); !r) {
        tvplog::line(QStringLiteral("[Popup] Failed to hangup: ") + r.error().errorDescription());
        callError_ = r.error().errorDescription();
        emit changed();
        return;
    }
    callError_.clear();
    // Call control may publish the end from inside hangup(), and callStateSeen() has then already
    // marked it. The test keeps that from happening twice.
    if (!callHasEnded_) markEnded();
    emit changed();
}

// Emits nothing itself; the redraw comes with isMutedChanged once call control has really
// switched.
void CallPopupModel::toggleMute() {
    if (sip_) sip_->toggleMute();
}

void CallPopupModel::toggleHold() {
    const auto c = call();
    if (!c || !sip_) return;
    // Either sign of a hold counts, the state or the flag, so a call marked in only one of the two
    // ways is resumed and not held a second time.
    const auto r = c->state == CallState::held || c->isHeld ? sip_->resume(*c) : sip_->hold(*c);
    if (!r) {
        tvplog::line(QStringLiteral("[Popup] Hold failed: ") + r.error().errorDescription());
        callError_ = r.error().errorDescription();
    } else {
        callError_.clear();
    }
    emit changed();
}

void CallPopupModel::toggleDTMF() {
    showDTMF_ = !showDTMF_;
    emit changed();
}

void CallPopupModel::toggleTransfer() {
    showTransfer_ = !showTransfer_;
    emit changed();
}

void CallPopupModel::toggleVolume() {
    showVolume_ = !showVolume_;
    emit changed();
}

void CallPopupModel::toggleRecording() {
    if (!sip_) return;
    // Works by the call's id, so it acts on this pop-up's call even while another one is current.
    // The changed signal below also carries the new error and files to the recordings block.
    const auto r = sip_->isRecording(callId_) ? sip_->stopRecording(callId_) : sip_->startRecording(callId_);
    if (r) {
        recordingError_.clear();
    } else {
        recordingError_ = r.error().errorDescription();
        tvplog::line(QStringLiteral("[Recording] ") + recordingError_);
    }
    emit changed();
}

// Limits the value to 0 to 1, stores it and passes it to call control as a percentage: 0.5 becomes
// 50, and 1.7 becomes 1 and then 100. Either step is left out when its object is null.
void CallPopupModel::setOutputVolume(double value) {
    value = std::clamp(value, 0.0, 1.0);
    if (settings_) {
        // The settings are read whole, changed in one field and written back, so the other audio
        // settings keep their values.
        AudioSettings audio = settings_->audioSettings();
        audio.outputVolume = static_cast<float>(value);
        settings_->setAudioSettings(audio);
    }
    if (sip_) sip_->setOutputVolume(static_cast<int>(value * 100));
}

void CallPopupModel::setInputVolume(double value) {
    value = std::clamp(value, 0.0, 1.0);
    if (settings_) {
        AudioSettings audio = settings_->audioSettings();
        audio.inputVolume = static_cast<float>(value);
        settings_->setAudioSettings(audio);
    }
    if (sip_) sip_->setInputVolume(static_cast<int>(value * 100));
}

// The engine sends tones into its current call: a pop-up sends only while its own call is
// that call and is talking or on hold.
bool CallPopupModel::ownCallIsCurrent() const {
    // A true result also guarantees that sip_ is not null, and the callers use it afterwards
    // without a test of their own.
    if (!sip_) return false;
    const auto current = sip_->currentCall();
    if (!current || current->id != callId_) return false;
    const auto c = call();
    return c && (c->state == CallState::connected || c->state == CallState::held);
}

void CallPopupModel::pressKey(const QString& key) {
    // The length is tested first, because key[0] of an empty text must not be read.
    if (key.size() != 1 || !isTone(key[0]) || !ownCallIsCurrent()) return;
    (void)sip_->sendDTMF(key);
}

// Returns true when the key was used up here, even if the engine refused the tone, and false when
// it may still serve as ordinary keyboard input.
bool CallPopupModel::keyTyped(const QString& text) {
    if (text.size() != 1) return false;
    // Only what a tone can carry: a digit of another script goes on to the window.
    if (!isTone(text[0]) || !ownCallIsCurrent()) return false;
    (void)sip_->sendDTMF(text);
    tvplog::line(QStringLiteral("[DTMF] Sent via keyboard: ") + text);
    return true;
}

void CallPopupModel::copyNumber() {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(phoneNumber());
    }
    copiedPhone_ = true;
    // The first press's clearing wins: a second press within 1.5 s does not extend it.
    if (!copiedTimer_.isActive()) copiedTimer_.start();
    emit changed();
}

void CallPopupModel::closeClicked() {
    autoCloseTimerActive_ = false;
    dismiss();
}

// Clears both things tick() looks at, so the pop-up stays until the user closes it. The clock
// timer runs on.
void CallPopupModel::keepClicked() {
    autoCloseTimerActive_ = false;
    autoCloseCountdown_ = 0;
    emit changed();
}

// ---------------------------------------------------------------- transfers

void CallPopupModel::setTransferTarget(const QString& target) {
    if (target == transferTarget_) return;
    transferTarget_ = target;
    emit changed();
}

// Emits nothing, so that callers can change more before a single redraw; closeTransferPanel() is
// the form that redraws. transferredTo_ is kept, because the outcome text still names the target
// after the panel has closed.
void CallPopupModel::closeTransfer() {
    showTransfer_ = false;
    transferTarget_.clear();
    transferError_.clear();
    transferNote_.clear();
}

// The digits are in the call, which goes on: the exchange says nothing about what it made of
// them, so the panel stays open and says what was sent instead of closing as if it were done.
void CallPopupModel::keyedTransferCode(const QString& digits) {
    // Emptying the target also guards against a repeated press: both transfer methods return at
    // once without one, so the code is not keyed twice.
    transferTarget_.clear();
    transferError_.clear();
    transferNote_ = QStringLiteral("Sent as keypad code ") + digits +
                    QStringLiteral(". The call is transferred only if your phone system knows this code.");
}

void CallPopupModel::closeTransferPanel() {
    closeTransfer();
    emit changed();
}

// Checks the whole text before the first tone goes out. With code "*2" and target "20a" nothing is
// sent, since half a code in the call could not be taken back. A target with a plus sign is
// refused too.
bool CallPopupModel::keyDigits(const QString& digits) {
    for (const QChar c : digits)
        if (!isTone(c)) {
            transferError_ = QStringLiteral("A transfer code can hold only the digits 0 to 9, * and #.");
            return false;
        }
    if (!ownCallIsCurrent()) {
        transferError_ = kNotCurrent;
        return false;
    }
    // The engine can still refuse a tone partway. The tones before it have already gone out, and
    // false tells the caller not to report the code as sent.
    for (const QChar c : digits)
        if (auto r = sip_->sendDTMF(QString(c)); !r) {
            transferError_ = r.error().errorDescription();
            tvplog::line(QStringLiteral("[Transfer] Sending the code stopped at ") + QString(c) + QStringLiteral(": ") +
                         r.error().errorDescription());
            return false;
        }
    return true;
}

// Hands the call over by SIP or by keypad code, depending on the settings. An empty target does
// nothing and gives no message; other failures are left in transferError_ with the panel still
// open.
void CallPopupModel::performBlindTransfer() {
    if (transferTarget_.isEmpty() || !sip_) return;
    transferError_.clear();
    transferNote_.clear();
    const FeatureCodes codes = settings_ ? settings_->featureCodes() : FeatureCodes{};
    if (codes.transferMethod == TransferMethod::sipRefer) {
        tvplog::line(QStringLiteral("[Transfer] SIP blind transfer (REFER) to ") + escapedForLog(transferTarget_));
        const auto c = call();
        if (!c) {
            transferError_ = kNoCall;
        } else if (auto r = sip_->blindTransfer(transferTarget_, *c); r) {
            // Must come before closeTransfer(), which empties transferTarget_.
            transferredTo_ = transferTarget_;
            closeTransfer();
        } else {
            transferError_ = r.error().errorDescription();
            tvplog::line(QStringLiteral("[Transfer] SIP blind transfer failed: ") + escapedForLog(r.error().errorDescription()));
        }
    } else if (codes.blindTransfer.isEmpty()) {
        transferError_ = kMissingCode;
    } else {
        tvplog::line(QStringLiteral("[Transfer] Blind transfer to ") + escapedForLog(transferTarget_) +
                     QStringLiteral(" using code ") + codes.blindTransfer);
        // The code and the target go out as one row of tones: "#1" and "200" are keyed as "#1200".
        if (keyDigits(codes.blindTransfer + transferTarget_)) keyedTransferCode(codes.blindTransfer + transferTarget_);
    }
    emit changed();
}

// With SIP this holds the caller and places a second call to the target;
// completeAttendedTransfer() or cancelAttendedTransfer() finishes it later. With a keypad code the
// exchange does the rest, and only the sending is known here.
void CallPopupModel::performAttendedTransfer() {
    if (transferTarget_.isEmpty() || !sip_) return;
    transferError_.clear();
    transferNote_.clear();
    const FeatureCodes codes = settings_ ? settings_->featureCodes() : FeatureCodes{};
    if (codes.transferMethod == TransferMethod::sipRefer) {
        const auto source = call();
        if (!source) {
            transferError_ = kNoCall;
            emit changed();
            return;
        }
        tvplog::line(QStringLiteral("[Transfer] SIP attended transfer — consulting ") + escapedForLog(transferTarget_));
        // Remembers whether the user had already put the caller on hold. If the second call cannot
        // be placed, only a hold made here is undone.
        const bool wasHeld = source->isHeld || source->state == CallState::held;
        if (!wasHeld)
            if (auto r = sip_->hold(*source); !r) {
                transferError_ = r.error().errorDescription();
                tvplog::line(QStringLiteral("[Transfer] Could not start the consultation call: ") + transferError_);
                emit changed();
                return;
            }
        auto placed = sip_->makeCall(transferTarget_, std::nullopt, CallSupervisionMode::none, std::nullopt);
        if (placed) {
            // Both are copies taken at this moment, so their state fields do not follow the calls;
            // the source copy even dates from before the hold.
            transferSourceCall_ = *source;
            consultationCall_ = *placed;
            transferredTo_ = transferTarget_;
            // Gives the second call's id and this caller's name to the owner, so that the other
            // pop-up can say whom the consultation is for.
            if (onConsultationChanged) onConsultationChanged(placed->id, displayName());
        } else {
            transferError_ = placed.error().errorDescription();
            tvplog::line(QStringLiteral("[Transfer] Could not start the consultation call: ") + transferError_);
            if (!wasHeld) (void)sip_->resume(*source);
        }
    } else if (codes.attendedTransfer.isEmpty()) {
        transferError_ = kMissingCode;
    } else {
        tvplog::line(QStringLiteral("[Transfer] Attended transfer to ") + escapedForLog(transferTarget_) +
                     QStringLiteral(" using code ") + codes.attendedTransfer);
        if (keyDigits(codes.attendedTransfer + transferTarget_)) {
            keyedTransferCode(codes.attendedTransfer + transferTarget_);
            // Set only after all tones were accepted; cancelAttendedTransfer() sends its code only
            // when this is set.
            attendedCodeSent_ = true;
        }
    }
    emit changed();
}

// Connects the consulted person with the waiting caller. If that is refused, both copies are kept,
// so the user can try again or cancel.
void CallPopupModel::completeAttendedTransfer() {
    if (!consultationCall_ || !transferSourceCall_ || !sip_) return;
    if (auto r = sip_->attendedTransfer(*consultationCall_, *transferSourceCall_); r) {
        endConsultation();
        closeTransfer();
    } else {
        transferError_ = r.error().errorDescription();
        tvplog::line(QStringLiteral("[Transfer] SIP attended transfer failed: ") + escapedForLog(transferError_));
    }
    emit changed();
}

// Covers three cases: nothing was started, so the panel just closes; a code was keyed, so the
// cancel code is keyed; or a SIP consultation is running, so that call is hung up and the caller
// taken off hold.
void CallPopupModel::cancelAttendedTransfer() {
    if (!sip_) return;
    if (!consultationCall_ && !attendedCodeSent_) {
        // Nothing to cancel at the exchange (no code started an attended transfer here): the
        // cancel code keyed now would reach the far end as tones.
        tvplog::line(QStringLiteral("[Transfer] No attended transfer by code was started; Cancel sends nothing"));
        closeTransfer();
    } else if (!consultationCall_) {
        const QString code = settings_ ? settings_->featureCodes().cancelAttendedTransfer : QString();
        tvplog::line(QStringLiteral("[Transfer] Cancel attended transfer using code ") + code);
        // Without a cancel code there is nothing to send and the panel simply closes. If keying
        // fails, the flag and the panel stay, so the user sees the error and can cancel again.
        if (code.isEmpty() || keyDigits(code)) {
            attendedCodeSent_ = false;
            closeTransfer();
        }
    } else {
        tvplog::line(QStringLiteral("[Transfer] Cancelling SIP attended transfer"));
        (void)sip_->hangup(*consultationCall_);
        if (transferSourceCall_) (void)sip_->resume(*transferSourceCall_);
        // Comes after the hang-up and the resume, because it drops the two copies they need.
        endConsultation();
        closeTransfer();
    }
    emit changed();
}

#include "moc_callpopupmodel.cpp"
