/*
 * Turns the relay's JSON into scopes, statistics and entries, and turns their values into the
 * short texts a view shows. The smcJson helpers read a field of the wrong type as absent, and each
 * init above them decides which absences are fatal and which get a default. A freshly parsed entry
 * can be merged into one already on show with apply, whose setters signal just the fields that
 * differ. The formatters compare local calendar days, and smcTimerAfter supplies cancellable
 * one-shot timers tied to an owner's lifetime.
 */
#include "missed-calls/smcrecords.hpp"

#include "calls/dialing.hpp"
#include "settings/log.hpp"
#include "settings/models/networktext.hpp"

#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <cmath>
#include <limits>

namespace {
// The largest magnitude a double holds every integer of: beyond it a number is not exact.
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

// Strips spaces and tabs from both ends, no other white space. Text made of blanks alone comes
// back empty, which displayTitle relies on to skip a blank name.
QString trimmedBlanks(const QString& text) {
    qsizetype start = 0, end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (start < end && blank(text[start])) ++start;
    while (end > start && blank(text[end - 1])) --end;
    return text.mid(start, end - start);
}
}  // namespace

std::optional<qint64> smcJsonInteger(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    // The range is checked before the cast, because casting a double that does not fit the integer
    // type is undefined. NaN needs its own test: it compares false with any limit.
    if (!std::isfinite(d) || std::fabs(d) > kExactIntegerLimit) return std::nullopt;
    // A fraction is cut toward zero: 3.9 gives 3 and -3.9 gives -3.
    return static_cast<qint64>(std::trunc(d));
}

std::optional<int> smcJsonInt(const QJsonValue& value) {
    const auto n = smcJsonInteger(value);
    // A number too large for int, such as 3000000000, counts as absent instead of wrapping to
    // another value.
    if (!n || *n > std::numeric_limits<int>::max() || *n < std::numeric_limits<int>::min()) return std::nullopt;
    return static_cast<int>(*n);
}

// An empty string is a present value here, distinct from an absent one; parseSMCHoldState treats
// the two differently.
std::optional<QString> smcJsonString(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

std::optional<QJsonObject> smcJsonObject(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    return value.toObject();
}

// ---- scope

QString SMCScope::key() const {
    // The client id wins when both ids are present. The prefix keeps equal numbers apart: client 7
    // is "c7", server 7 is "s7".
    if (clientId) return u'c' + QString::number(*clientId);
    if (serverId) return u's' + QString::number(*serverId);
    return {};
}

// The order is not that of key(): the server's name comes first, then the server id, and the
// client id last. A scope keyed "c7" can therefore read "PBX 3".
QString SMCScope::displayName() const {
    if (!serverName.isEmpty()) return serverName;
    if (serverId) return QStringLiteral("PBX ") + QString::number(*serverId);
    if (clientId) return QStringLiteral("Client ") + QString::number(*clientId);
    return {};
}

std::optional<SMCScope> SMCScope::init(const std::optional<QJsonObject>& object) {
    if (!object) return std::nullopt;
    SMCScope s;
    s.clientId = smcJsonInteger(object->value(QLatin1String("client_id")));
    s.serverId = smcJsonInteger(object->value(QLatin1String("server_id")));
    s.serverName = networktext::name(smcJsonString(object->value(QLatin1String("server_name"))).value_or(QString()));
    s.extension_ = smcJsonString(object->value(QLatin1String("extension"))).value_or(QString());
    // A scope needs at least one id, since an empty key could not tell it from others; a name or
    // an extension alone is not enough.
    if (s.key().isEmpty()) return std::nullopt;
    return s;
}

// ---- hold state, statistics, reason

SMCHoldState parseSMCHoldState(const std::optional<QString>& text) {
    // An absent state means open, while text that is present but not recognised, the empty string
    // included, becomes unknown.
    if (!text) return SMCHoldState::open;
    if (*text == QLatin1String("open")) return SMCHoldState::open;
    if (*text == QLatin1String("held_by_me")) return SMCHoldState::heldByMe;
    if (*text == QLatin1String("held_by_other")) return SMCHoldState::heldByOther;
    if (*text == QLatin1String("awaiting_confirmation")) return SMCHoldState::awaitingConfirmation;
    if (!text->isEmpty())
        tvplog::line(QStringLiteral("[SMC] Unrecognised hold_state '") + *text +
                     QStringLiteral("' — row shown but not actionable"));
    return SMCHoldState::unknown;
}

QString smcHoldStateWireText(SMCHoldState state) {
    switch (state) {
    case SMCHoldState::open: return QStringLiteral("open");
    case SMCHoldState::heldByMe: return QStringLiteral("held_by_me");
    case SMCHoldState::heldByOther: return QStringLiteral("held_by_other");
    case SMCHoldState::awaitingConfirmation: return QStringLiteral("awaiting_confirmation");
    case SMCHoldState::unknown: break;
    }
    // This marker is none of the texts parseSMCHoldState knows, so reading it back gives unknown
    // again and never a real state.
    return QStringLiteral("__unknown__");
}

// All or nothing: one figure that is missing, not a number or outside int drops the whole set, so
// figures are never shown beside invented zeros.
std::optional<SMCStats> SMCStats::init(const std::optional<QJsonObject>& object) {
    if (!object) return std::nullopt;
    const auto today = smcJsonInt(object->value(QLatin1String("missed_today")));
    if (!today) return std::nullopt;
    const auto open = smcJsonInt(object->value(QLatin1String("still_open")));
    if (!open) return std::nullopt;
    const auto rate = smcJsonInt(object->value(QLatin1String("resolution_rate")));
    if (!rate) return std::nullopt;
    return SMCStats{*today, *open, *rate};
}

SMCDisabledReason SMCDisabledReason::parse(const std::optional<QString>& text) {
    if (!text) return {Kind::unknown, QStringLiteral("unknown")};
    if (*text == QLatin1String("not_active")) return {Kind::notActive, {}};
    if (*text == QLatin1String("suspended")) return {Kind::suspended, {}};
    if (*text == QLatin1String("no_client")) return {Kind::noClient, {}};
    // The unrecognised text is kept with the kind, so the caller can still tell what was sent.
    return {Kind::unknown, *text};
}

// ---- entry

SMCEntry::SMCEntry(qint64 id, QObject* parent) : QObject(parent), id_(id) {
    // The title follows every name it is made of.
    for (auto signal : {&SMCEntry::resolvedNameChanged, &SMCEntry::callerNameChanged, &SMCEntry::callerNumberChanged})
        connect(this, signal, this, &SMCEntry::displayTitleChanged);
}

// The patterns check the shape and Qt checks the calendar: February 30 passes the pattern but
// yields no valid date, so the result is empty.
std::optional<QDateTime> SMCEntry::parseTimestamp(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return std::nullopt;
    // The internet date-time form: date, "T", time, zone ("Z" or +hh:mm); seconds may carry a fraction.
    static const QRegularExpression withFraction(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d+(Z|[+-]\d{2}:\d{2})$)"));
    static const QRegularExpression noFraction(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$)"));
    QString form = *text;
    if (withFraction.match(form).hasMatch()) {
        // Qt reads milliseconds: a longer fraction is cut to three digits.
        const qsizetype dot = form.indexOf(u'.');
        qsizetype end = dot + 1;
        while (end < form.size() && form[end].isDigit()) ++end;
        // With ".123456Z" the dot is at 19 and end at 26, so six digits were found; three
        // characters are removed from position 23, leaving ".123Z". The zone after the digits
        // stays.
        if (end - dot - 1 > 3) form.remove(dot + 4, end - dot - 4);
    } else if (!noFraction.match(form).hasMatch()) {
        // A time without a zone ends here too, so it is never taken for local time by default.
        return std::nullopt;
    }
    const QDateTime at = QDateTime::fromString(form, Qt::ISODateWithMs);
    if (!at.isValid()) return std::nullopt;
    return at;
}

// Only the id is required; without it there is no entry. Other fields fall back to a default or
// stay unset. The members are written directly, as nothing can be connected to the new object yet.
// Scope, section figures and resolved name are not filled in here.
std::unique_ptr<SMCEntry> SMCEntry::init(const QJsonObject& o) {
    const auto id = smcJsonInteger(o.value(QLatin1String("id")));
    if (!id) return nullptr;
    auto e = std::make_unique<SMCEntry>(*id);
    auto text = [&](const char* name) { return smcJsonString(o.value(QLatin1String(name))).value_or(QString()); };
    // What the board shows is the relay's text: one plain line each.
    e->callerNumber_ = networktext::plain(text("caller_number"));
    e->callerName_ = networktext::name(text("caller_name"));
    e->did_ = networktext::plain(text("did"));
    e->routeLabel_ = networktext::plain(text("route_label"));
    e->lastQueue_ = networktext::plain(text("last_queue"));
    if (const QString dial = text("dial_number"); !dial.isEmpty()) {
        // A number to dial that holds control characters would not be the number shown: the
        // entry is kept, but it cannot be dialled.
        if (holdsControlCharacters(dial))
            tvplog::line(QStringLiteral("[SMC] dial_number of entry ") + QString::number(*id) +
                         QStringLiteral(" holds control characters — not dialable"));
        else
            e->dialNumber_ = dial;
    }
    // An entry without a usable count stands for one missed call.
    e->missedCount_ = smcJsonInt(o.value(QLatin1String("missed_count"))).value_or(1);
    if (const auto wait = smcJsonInt(o.value(QLatin1String("max_wait_seconds"))); wait && *wait >= 1)
        e->maxWaitSeconds_ = *wait;
    e->lastMissedAt_ = parseTimestamp(smcJsonString(o.value(QLatin1String("last_missed_at"))));
    e->holdState_ = parseSMCHoldState(smcJsonString(o.value(QLatin1String("hold_state"))));
    return e;
}

// The setters share one pattern: an equal value returns early and raises no signal, and a new one
// is stored before the signal, so a slot reading the property sees the new value.
void SMCEntry::setScope(const std::optional<SMCScope>& v) {
    if (scope_ == v) return;
    scope_ = v;
    emit scopeChanged();
}
void SMCEntry::setResolvedName(const std::optional<QString>& v) {
    if (resolvedName_ == v) return;
    resolvedName_ = v;
    emit resolvedNameChanged();
}
void SMCEntry::setSectionOpenCount(int v) {
    if (sectionOpenCount_ == v) return;
    sectionOpenCount_ = v;
    emit sectionOpenCountChanged();
}
void SMCEntry::setSectionPortalURL(const std::optional<QUrl>& v) {
    if (sectionPortalURL_ == v) return;
    sectionPortalURL_ = v;
    emit sectionPortalURLChanged();
}
void SMCEntry::setCallerNumber(const QString& v) {
    if (callerNumber_ == v) return;
    callerNumber_ = v;
    emit callerNumberChanged();
}
void SMCEntry::setDialNumber(const std::optional<QString>& v) {
    if (dialNumber_ == v) return;
    dialNumber_ = v;
    emit dialNumberChanged();
}
void SMCEntry::setCallerName(const QString& v) {
    if (callerName_ == v) return;
    callerName_ = v;
    emit callerNameChanged();
}
void SMCEntry::setDid(const QString& v) {
    if (did_ == v) return;
    did_ = v;
    emit didChanged();
}
void SMCEntry::setRouteLabel(const QString& v) {
    if (routeLabel_ == v) return;
    routeLabel_ = v;
    emit routeLabelChanged();
}
void SMCEntry::setLastQueue(const QString& v) {
    if (lastQueue_ == v) return;
    lastQueue_ = v;
    emit lastQueueChanged();
}
void SMCEntry::setMissedCount(int v) {
    if (missedCount_ == v) return;
    missedCount_ = v;
    emit missedCountChanged();
}
void SMCEntry::setMaxWaitSeconds(const std::optional<int>& v) {
    if (maxWaitSeconds_ == v) return;
    maxWaitSeconds_ = v;
    emit maxWaitSecondsChanged();
}
void SMCEntry::setLastMissedAt(const std::optional<QDateTime>& v) {
    // QDateTime compares moments, so the same instant written with another zone offset is no
    // change.
    if (lastMissedAt_ == v) return;
    lastMissedAt_ = v;
    emit lastMissedAtChanged();
}
void SMCEntry::setHoldState(SMCHoldState v) {
    if (holdState_ == v) return;
    holdState_ = v;
    emit holdStateChanged();
}
void SMCEntry::setIsHighlighted(bool v) {
    if (isHighlighted_ == v) return;
    isHighlighted_ = v;
    emit isHighlightedChanged();
}

// Takes over the other entry's data while this object, and pointers to it, stay in place. The id
// is neither copied nor compared, so the caller must pair the entries. Resolved name and highlight
// are left alone: init does not fill them, and copying would wipe them at each merge. Signals go
// out field by field, so a slot running midway sees new and old values mixed.
void SMCEntry::apply(const SMCEntry& o) {
    setCallerNumber(o.callerNumber_);
    setDialNumber(o.dialNumber_);
    setCallerName(o.callerName_);
    setDid(o.did_);
    setRouteLabel(o.routeLabel_);
    setLastQueue(o.lastQueue_);
    setMissedCount(o.missedCount_);
    setMaxWaitSeconds(o.maxWaitSeconds_);
    setLastMissedAt(o.lastMissedAt_);
    setHoldState(o.holdState_);
    setScope(o.scope_);
    setSectionOpenCount(o.sectionOpenCount_);
    setSectionPortalURL(o.sectionPortalURL_);
}

// Falls through resolved name, caller name and number to a fixed text. A resolved name of blanks
// does not hide a caller name: "  " with "Ann" gives "Ann".
QString SMCEntry::displayTitle() const {
    if (resolvedName_) {
        if (const QString n = trimmedBlanks(*resolvedName_); !n.isEmpty()) return n;
    }
    if (const QString n = trimmedBlanks(callerName_); !n.isEmpty()) return n;
    if (callerNumber_.isEmpty()) return QStringLiteral("Unknown caller");
    return callerNumber_;
}

std::optional<QString> SMCEntry::waitedText() const {
    if (!maxWaitSeconds_ || *maxWaitSeconds_ < 1) return std::nullopt;
    const int s = *maxWaitSeconds_;
    if (s < 60) return QStringLiteral("waited %1s").arg(s);
    // Seconds are padded to two digits and minutes do not roll into hours: 125 gives "waited
    // 2:05", 3700 gives "waited 61:40".
    return QStringLiteral("waited %1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString SMCEntry::sectionOpenText() const {
    if (sectionOpenCount_ < 1) return {};
    return QString::number(sectionOpenCount_) + QStringLiteral(" open");
}

QString SMCEntry::shortStampValue() const { return SMCFormat::shortStamp(lastMissedAt_).value_or(QString()); }

// ---- formatters

namespace SMCFormat {

// Both moments are converted to local time before their dates are compared: at UTC+2, a call at
// 23:30Z falls on the next day and shows as 01:30. The form depends on now, so the same stamp
// gains its date after midnight.
std::optional<QString> shortStamp(const std::optional<QDateTime>& at, const QDateTime& now) {
    if (!at) return std::nullopt;
    const QDateTime local = at->toLocalTime();
    if (local.date() == now.toLocalTime().date()) return local.toString(QStringLiteral("HH:mm"));
    return local.toString(QStringLiteral("MM/dd HH:mm"));
}

QString longStamp(const std::optional<QDateTime>& at, const QDateTime& now) {
    if (!at) return QStringLiteral("—");
    const QDateTime local = at->toLocalTime();
    const QDate today = now.toLocalTime().date();
    if (local.date() == today) return QStringLiteral("Today ") + local.toString(QStringLiteral("HH:mm"));
    // Yesterday is the previous calendar day, not the last 24 hours: a call at 23:59 is already
    // "Yesterday" two minutes later.
    if (local.date() == today.addDays(-1)) return QStringLiteral("Yesterday ") + local.toString(QStringLiteral("HH:mm"));
    return local.toString(QStringLiteral("MM/dd HH:mm"));
}

}  // namespace SMCFormat

// The returned scheduler holds its context weakly. Once the context is gone, a call schedules
// nothing and returns a cancel that does nothing. Until then each timer is the context's child, so
// destroying the context also drops work still waiting.
SMCAfter smcTimerAfter(QObject* context) {
    QPointer<QObject> owner(context);
    return [owner](int ms, std::function<void()> work) -> SMCCancel {
        if (!owner) return [] {};
        auto* timer = new QTimer(owner.data());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, work = std::move(work)] {
            // Deletion is queued before the work runs, so the timer is not touched afterwards,
            // even if the work destroys the owner and the timer with it.
            timer->deleteLater();
            work();
        });
        timer->start(ms);
        QPointer<QTimer> handle(timer);
        // The cancel tracks the timer weakly, so calling it late or twice is harmless. Stopping
        // comes first because deleteLater takes effect later, and the timeout must not fire in
        // between.
        return [handle] {
            if (handle) {
                handle->stop();
                handle->deleteLater();
            }
        };
    };
}

#include "moc_smcrecords.cpp"
