/*
 * Turns loose key-value maps into bounded CRM records, supplies a data source that finds nothing,
 * and formats waits, positions and links for display. The map reader passes its named texts
 * through one filter and caps its lists before walking them, so the size of a record stays limited
 * whatever arrives. The data source's methods are virtual, and an implementation overrides those
 * it has data for; number keys and the IVR line already work here without any stored data. The
 * formatting and link functions keep no state, so they can be called in any order.
 */
#include "popups/popupdata.hpp"

#include <QTimer>
#include <QVariantList>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Keeps "no value" apart from "empty value": a missing, null or nested entry gives nullopt, while
// an empty string comes back as a present, empty text. Scalars that convert are accepted, so a
// number 42 reads as "42".
std::optional<QString> text(const QVariantMap& map, const QString& key) {
    const auto it = map.constFind(key);
    if (it == map.constEnd() || it->isNull() || !it->canConvert<QString>()) return std::nullopt;
    if (it->typeId() == QMetaType::QVariantMap || it->typeId() == QMetaType::QVariantList) return std::nullopt;
    return it->toString().left(popupdata::kMaxText);
}

QString plain(const QVariantMap& map, const QString& key) { return text(map, key).value_or(QString()); }

// A value that is not a list becomes an empty list, so callers can loop over the result without
// checking it.
QVariantList list(const QVariantMap& map, const QString& key) {
    QVariantList l = map.value(key).toList();
    if (l.size() > popupdata::kMaxItems) l.resize(popupdata::kMaxItems);
    return l;
}

}  // namespace

IntegrationData popupdata::integrationFromVariant(const QVariantMap& map) {
    IntegrationData d;
    d.source = plain(map, QStringLiteral("source"));
    d.customerName = text(map, QStringLiteral("customerName"));
    d.companyName = text(map, QStringLiteral("companyName"));
    d.email = text(map, QStringLiteral("email"));
    d.notes = text(map, QStringLiteral("notes"));
    d.agent = text(map, QStringLiteral("agent"));
    d.url = text(map, QStringLiteral("url"));
    const QVariantMap custom = map.value(QStringLiteral("customFields")).toMap();
    // The map iterates in key order, so when there are too many fields the ones with the lowest
    // keys are kept. Values bypass text() here: one without a string form stays under its key as
    // an empty string.
    for (auto it = custom.cbegin(); it != custom.cend() && d.customFields.size() < popupdata::kMaxItems; ++it)
        d.customFields.insert(it.key().left(popupdata::kMaxText), it.value().toString().left(popupdata::kMaxText));
    for (const QVariant& v : list(map, QStringLiteral("displayFields"))) {
        const QVariantMap f = v.toMap();
        d.displayFields.push_back(DisplayField{plain(f, QStringLiteral("label")), plain(f, QStringLiteral("value")),
                                               text(f, QStringLiteral("icon")), text(f, QStringLiteral("color"))});
    }
    for (const QVariant& v : list(map, QStringLiteral("leads"))) {
        const QVariantMap l = v.toMap();
        CRMLeadMatch lead;
        // A missing or non-numeric id becomes 0.
        lead.id = l.value(QStringLiteral("id")).toLongLong();
        lead.opportunity = plain(l, QStringLiteral("opportunity"));
        lead.contactName = text(l, QStringLiteral("contactName"));
        lead.companyName = text(l, QStringLiteral("companyName"));
        lead.stage = text(l, QStringLiteral("stage"));
        lead.agent = text(l, QStringLiteral("agent"));
        lead.deadline = text(l, QStringLiteral("deadline"));
        lead.phoneLabel = text(l, QStringLiteral("phoneLabel"));
        lead.url = text(l, QStringLiteral("url"));
        d.leads.push_back(lead);
    }
    return d;
}

PopupDataSource::~PopupDataSource() = default;

std::optional<CallInfo> PopupDataSource::getCachedCallInfo(const QString&) const { return std::nullopt; }
std::optional<CallInfo> PopupDataSource::activeCallPopup(const QString&) const { return std::nullopt; }
std::optional<CRMData> PopupDataSource::getCachedCRMData(const QString&) const { return std::nullopt; }
bool PopupDataSource::hasFreshCRMData(const QString&) const { return false; }
bool PopupDataSource::hasActiveIntegrations() const { return false; }
void PopupDataSource::ensureCRMLookup(const QString&) {}
bool PopupDataSource::isCRMLookupRunning(const QString&) const { return false; }
std::optional<QString> PopupDataSource::crmLookupFailure(const QString&) const { return std::nullopt; }
std::optional<QString> PopupDataSource::getDIDLabel(const QString&) const { return std::nullopt; }
std::optional<QString> PopupDataSource::getQueueLabel(const QString&) const { return std::nullopt; }
std::optional<CallHistoryEntry> PopupDataSource::historyEntry(const QUuid&) const { return std::nullopt; }

// Cutting at the "@" first keeps digits of a host name out of the key. Taking the last nine lets
// forms with and without a country prefix meet: "+49 30 1234567@pbx1" gives 49301234567, then
// "301234567". Shorter numbers keep all their digits, and a text without digits gives an empty
// key.
QString PopupDataSource::normalizePhoneKey(const QString& phone) const {
    const qsizetype at = phone.indexOf(QLatin1Char('@'));
    QString digits;
    for (const QChar c : at < 0 ? phone : phone.left(at))
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits.append(c);
    return digits.right(9);
}

// The timer is bound to this object, so if the source is destroyed before the event loop turns,
// `done` is never called.
void PopupDataSource::lookupContact(const QString&, std::function<void(std::optional<QString>)> done) {
    // Answers later, as a real look-up does, so callers never depend on a synchronous reply.
    QTimer::singleShot(0, this, [done = std::move(done)] { done(std::nullopt); });
}

// Without the user's IVR labels: each step's name (else its context) and key, joined.
std::optional<QString> PopupDataSource::ivrDisplay(const std::optional<CallInfo>& info) const {
    if (!info) return std::nullopt;
    const auto nonEmpty = [](const std::optional<QString>& s) { return s && !s->isEmpty(); };
    // Recorded steps take precedence; the flat fields below are used only when no step yields any
    // text.
    if (info->ivrSteps && !info->ivrSteps->isEmpty()) {
        QStringList parts;
        for (const IvrStep& step : *info->ivrSteps) {
            // Name "Main" with key "2", then a nameless step with context "sales" and no key,
            // reads "Main: 2 → sales".
            const QString where = nonEmpty(step.name) ? *step.name : step.context;
            const QString part = step.selection.isEmpty() ? where
                                 : where.isEmpty()        ? step.selection
                                                          : where + QStringLiteral(": ") + step.selection;
            if (!part.isEmpty()) parts.push_back(part);
        }
        if (!parts.isEmpty()) return parts.join(QStringLiteral(" → "));
    }
    QStringList parts;
    for (const auto* p : {&info->ivrName, &info->ivrSelection, &info->ivrContext})
        if (nonEmpty(*p)) parts.push_back(**p);
    if (parts.isEmpty()) return std::nullopt;
    return parts.join(QStringLiteral(" · "));
}

namespace popupdata {

int liveWaitElapsed(int snapshotWait, const std::optional<QDateTime>& receivedAt, const QDateTime& now) {
    // Summed in 64 bits so that adding the elapsed time cannot overflow before the clamp narrows
    // it to int.
    long long total = snapshotWait;
    if (receivedAt && receivedAt->isValid() && now.isValid()) {
        // A snapshot of 30 received 12.9 seconds ago gives 30 + 12 = 42.
        const long long elapsed = receivedAt->msecsTo(now) / 1000;  // cut toward zero
        if (elapsed > 0) total += elapsed;
    }
    return int(std::clamp<long long>(total, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

QString formatWaitTime(int seconds) {
    // The split starts at exactly 60, which reads "1m 0s"; 59 is still "59s".
    if (seconds > 59) return QString::number(seconds / 60) + QStringLiteral("m ") + QString::number(seconds % 60) + QStringLiteral("s");
    return QString::number(seconds) + QStringLiteral("s");
}

QString formatWaitSentence(int seconds) {
    if (seconds > 59)
        return QString::number(seconds / 60) + QStringLiteral(" min ") + QString::number(seconds % 60) + QStringLiteral(" sec");
    return QString::number(seconds) + QStringLiteral(" seconds");
}

QString clock(double seconds) {
    // Must come before the cast below, since converting NaN or infinity to an integer is
    // undefined.
    if (!std::isfinite(seconds)) return QStringLiteral("--:--");
    // Rounding down means a second shows only once it is complete: 59.9 is "0:59", and 3725.8 is
    // "1:02:05".
    const long long n = seconds <= 0 ? 0 : static_cast<long long>(std::floor(seconds));
    if (n < 3600) return QString::asprintf("%lld:%02lld", n / 60, n % 60);
    return QString::asprintf("%lld:%02lld:%02lld", n / 3600, (n / 60) % 60, n % 60);
}

std::optional<QUrl> safeLink(const std::optional<QString>& text) {
    // The length limit also bounds the character scan and the parsing that follow.
    if (!text || text->isEmpty() || text->size() > 4096) return std::nullopt;
    // No blanks or control characters anywhere: a lenient parser would quietly repair them.
    for (const QChar c : *text)
        if (c.isSpace() || c.category() == QChar::Other_Control) return std::nullopt;
    // Strict mode makes malformed text invalid instead of correcting it, so what is checked below
    // is what was written.
    const QUrl url(*text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    // A text such as "https:page" has an accepted scheme but names no host, so it is turned away
    // here.
    if (url.host().isEmpty()) return std::nullopt;
    return url;
}

}  // namespace popupdata

#include "moc_popupdata.cpp"
