/*
 * Shapes call data, CRM answers and labels into lists of plain key/value maps, so that the pop-up
 * views only draw what they are given. PBXInfoView builds the exchange lines, CRMDataView sorts
 * the CRM sources and hands each to CRMSourceView::section(), and DetailRow and IntegrationCard
 * make the blocks of the incoming-call view. The builders draw on shared helpers: tint() for
 * colour names, putLink() for addresses and row() for CRM rows. Nothing is kept between calls
 * apart from static constants, so fresh output means calling a builder again with newer data.
 */
#include "popups/popupblocks.hpp"

#include <QRegularExpression>

#include <algorithm>

namespace {

// A missing and an empty string count alike as nothing to show. Both helpers test the optional
// first, so callers may dereference it after a true result.
bool nonEmpty(const std::optional<QString>& s) { return s && !s->isEmpty(); }
bool nonEmptyTrimmed(const std::optional<QString>& s) { return s && !s->trimmed().isEmpty(); }

QVariantMap row(const QString& icon, const QString& colour, const QString& text, bool emphasis, bool small, int lines) {
    return {{QStringLiteral("icon"), icon},
            {QStringLiteral("color"), popupdata::tint(colour)},
            {QStringLiteral("text"), text},
            {QStringLiteral("emphasis"), emphasis},
            {QStringLiteral("small"), small},
            {QStringLiteral("lines"), lines}};
}

// A link's two faces: the address to open (http/https only) and, for any other non-empty
// text, that text to show without a link.
void putLink(QVariantMap& m, const std::optional<QString>& url) {
    const auto link = popupdata::safeLink(url);
    m.insert(QStringLiteral("link"), link ? link->toString() : QString());
    m.insert(QStringLiteral("linkText"), !link && nonEmpty(url) ? *url : QString());
}

}  // namespace

namespace popupdata {

// QMap::value() gives an invalid QColor for a name not in the table, which is what the empty text
// colours in PBXInfoView::lines() become. The match is exact, so Red does not find red.
QColor tint(const QString& name) {
    static const QMap<QString, QColor> tints{
        {QStringLiteral("red"), QColor(QStringLiteral("#ff3b30"))},    {QStringLiteral("orange"), QColor(QStringLiteral("#ff9500"))},
        {QStringLiteral("yellow"), QColor(QStringLiteral("#ffcc00"))}, {QStringLiteral("green"), QColor(QStringLiteral("#34c759"))},
        {QStringLiteral("blue"), QColor(QStringLiteral("#007aff"))},   {QStringLiteral("purple"), QColor(QStringLiteral("#af52de"))},
        {QStringLiteral("pink"), QColor(QStringLiteral("#ff2d55"))},   {QStringLiteral("gray"), QColor(QStringLiteral("#8e8e93"))},
        {QStringLiteral("teal"), QColor(QStringLiteral("#30b0c7"))},   {QStringLiteral("indigo"), QColor(QStringLiteral("#5856d6"))}};
    return tints.value(name);
}

}  // namespace popupdata

// ---------------------------------------------------------------- PBX Info

QVariantList PBXInfoView::lines(const std::optional<CallInfo>& info, const CallPopupSettings& settings,
                                const PopupDataSource& labels, const QDateTime& now) {
    // Lines come in a fixed order, DID, IVR, queue, wait, and each is left out when its setting is
    // off or its data is missing. A reader should therefore tell them apart by kind, not by
    // position.
    QVariantList out;
    const auto line = [&](const QString& kind, const QString& symbol, const QString& colour, const QString& text,
                          const QString& textColour) {
        out.push_back(QVariantMap{{QStringLiteral("kind"), kind},
                                  {QStringLiteral("symbol"), symbol},
                                  {QStringLiteral("symbolColor"), popupdata::tint(colour)},
                                  {QStringLiteral("text"), text},
                                  {QStringLiteral("textColor"), popupdata::tint(textColour)}});
    };
    if (settings.showDID && info && nonEmpty(info->didNumber)) {
        // The source's label is taken first, then the call's description, then its route label,
        // each step only while label is still unset. DID 5550 with only a route label Main gives
        // DID: 5550 (Main).
        std::optional<QString> label = labels.getDIDLabel(*info->didNumber);
        if (!label && nonEmpty(info->didDescription)) label = info->didDescription;
        if (!label && nonEmpty(info->inboundRouteLabel)) label = info->inboundRouteLabel;
        QString text = QStringLiteral("DID: ") + *info->didNumber;
        if (label) text += QStringLiteral(" (") + *label + QLatin1Char(')');
        line(QStringLiteral("did"), QStringLiteral("phone.arrow.down.left.fill"), QStringLiteral("green"), text, {});
    }
    if (settings.showIVR)
        if (const auto ivr = labels.ivrDisplay(info))
            line(QStringLiteral("ivr"), QStringLiteral("arrow.triangle.branch"), QStringLiteral("blue"), QStringLiteral("IVR: ") + *ivr, {});
    if (settings.showQueue && info && nonEmpty(info->queueName)) {
        std::optional<QString> label = labels.getQueueLabel(*info->queueName);
        if (!label && nonEmpty(info->queueDescription)) label = info->queueDescription;
        QString text = QStringLiteral("Queue: ") + *info->queueName;
        // The queue label follows after a space, without the brackets the DID line uses: queue 600
        // with label Sales reads Queue: 600 Sales.
        if (label) text += QLatin1Char(' ') + *label;
        line(QStringLiteral("queue"), QStringLiteral("person.3.fill"), QStringLiteral("orange"), text, {});
    }
    if (settings.showWaitTime && info) {
        // The total wait hides the queue wait; with a total of 0 and a queue wait of 25 the second
        // branch runs instead. Values under 1 give no line, and only the total wait has its text
        // coloured red.
        if (info->totalWaitTime && *info->totalWaitTime >= 1) {
            const int s = popupdata::liveWaitElapsed(*info->totalWaitTime, info->waitTimeReceivedAt, now);
            line(QStringLiteral("wait"), QStringLiteral("clock.fill"), QStringLiteral("red"),
                 QStringLiteral("Wait: ") + popupdata::formatWaitTime(s), QStringLiteral("red"));
        } else if (info->waitTime && *info->waitTime >= 1) {
            const int s = popupdata::liveWaitElapsed(*info->waitTime, info->waitTimeReceivedAt, now);
            line(QStringLiteral("queueWait"), QStringLiteral("clock.fill"), QStringLiteral("red"),
                 QStringLiteral("Queue Wait: ") + popupdata::formatWaitTime(s), {});
        }
    }
    return out;
}

QString PBXInfoView::diagnostic(const CallInfo& info) {
    // A missing value prints as nil and an empty string as nothing after the equals sign, so the
    // log tells the two apart. A present total wait of 12 prints as Optional(12).
    const auto text = [](const std::optional<QString>& s) { return s ? *s : QStringLiteral("nil"); };
    return QStringLiteral(" [PBXInfoView] DID=") + text(info.didNumber) + QStringLiteral(", didDesc=") + text(info.didDescription) +
           QStringLiteral(", Queue=") + text(info.queueName) + QStringLiteral(", totalWait=") +
           (info.totalWaitTime ? QStringLiteral("Optional(") + QString::number(*info.totalWaitTime) + QLatin1Char(')')
                               : QStringLiteral("nil"));
}

// ---------------------------------------------------------------- CRM results

QString CRMSourceView::sfSymbol(const std::optional<QString>& name) {
    static const QMap<QString, QString> symbols{
        {QStringLiteral("star"), QStringLiteral("star.fill")},
        {QStringLiteral("money"), QStringLiteral("dollarsign.circle.fill")},
        {QStringLiteral("calendar"), QStringLiteral("calendar")},
        {QStringLiteral("person"), QStringLiteral("person.fill")},
        {QStringLiteral("flag"), QStringLiteral("flag.fill")},
        {QStringLiteral("building"), QStringLiteral("building.fill")},
        {QStringLiteral("phone"), QStringLiteral("phone.fill")},
        {QStringLiteral("envelope"), QStringLiteral("envelope.fill")},
        {QStringLiteral("location"), QStringLiteral("location.fill")},
        {QStringLiteral("clock"), QStringLiteral("clock.fill")},
        {QStringLiteral("tag"), QStringLiteral("tag.fill")},
        {QStringLiteral("bell"), QStringLiteral("bell.fill")},
        {QStringLiteral("bookmark"), QStringLiteral("bookmark.fill")},
        {QStringLiteral("heart"), QStringLiteral("heart.fill")},
        {QStringLiteral("checkmark"), QStringLiteral("checkmark.circle.fill")},
        {QStringLiteral("xmark"), QStringLiteral("xmark.circle.fill")},
        {QStringLiteral("info"), QStringLiteral("info.circle.fill")},
        {QStringLiteral("warning"), QStringLiteral("exclamationmark.triangle.fill")},
        {QStringLiteral("lock"), QStringLiteral("lock.fill")},
        {QStringLiteral("key"), QStringLiteral("key.fill")},
        {QStringLiteral("link"), QStringLiteral("link")},
        {QStringLiteral("doc"), QStringLiteral("doc.fill")},
        {QStringLiteral("folder"), QStringLiteral("folder.fill")},
        {QStringLiteral("chart"), QStringLiteral("chart.bar.fill")}};
    // A missing name and a name outside the table both end as circle.fill, so a field still gets a
    // symbol. The lookup is exact: star gives star.fill, but Star gives the fallback.
    if (!name) return QStringLiteral("circle.fill");
    return symbols.value(*name, QStringLiteral("circle.fill"));
}

QColor CRMSourceView::displayColor(const std::optional<QString>& name) {
    return name ? popupdata::tint(*name) : QColor();
}

// Builds one of two forms: with leads, a card per opportunity; without, the contact's own rows.
// The keys leads, contactRows and agentRow are written in both forms, empty where unused, so the
// view can read them without testing for the key.
QVariantMap CRMSourceView::section(const QString& source, const IntegrationData& data) {
    QVariantMap s;
    s.insert(QStringLiteral("source"), source);
    // The contact's own page is offered only when no opportunity is listed.
    putLink(s, data.leads.isEmpty() ? data.url : std::nullopt);
    s.insert(QStringLiteral("linkTip"), QStringLiteral("Open this contact in ") + source);
    s.insert(QStringLiteral("countLine"),
             data.leads.size() >= 2 ? QString::number(data.leads.size()) + QStringLiteral(" opportunities on this number") : QString());
    QVariantList leads;
    for (const CRMLeadMatch& lead : data.leads) {
        QVariantMap card;
        card.insert(QStringLiteral("opportunity"), lead.opportunity);
        putLink(card, lead.url);
        QVariantList rows;
        if (nonEmpty(lead.phoneLabel))
            rows.push_back(row(QStringLiteral("phone.badge.checkmark"), QStringLiteral("green"), *lead.phoneLabel, false, true, 2));
        // Only the test trims: a name made of blanks is dropped, while a name that is kept is
        // shown with any blanks around it.
        if (nonEmptyTrimmed(lead.contactName))
            rows.push_back(row(QStringLiteral("person.fill"), QStringLiteral("green"), *lead.contactName, false, false, 2));
        // A company equal to the contact name would show the same text twice. The comparison is
        // between optionals, so a missing contact name never equals a present company and the row
        // stays.
        if (nonEmpty(lead.companyName) && lead.companyName != lead.contactName)
            rows.push_back(row(QStringLiteral("building.fill"), QStringLiteral("orange"), *lead.companyName, false, false, 2));
        if (nonEmpty(lead.stage))
            rows.push_back(row(QStringLiteral("flag.fill"), QStringLiteral("teal"), QStringLiteral("Stage: ") + *lead.stage, false, true, 2));
        if (nonEmpty(lead.agent))
            rows.push_back(row(QStringLiteral("person.badge.shield.checkmark.fill"), QStringLiteral("purple"),
                               QStringLiteral("Agent: ") + *lead.agent, false, true, 2));
        if (nonEmpty(lead.deadline))
            rows.push_back(row(QStringLiteral("calendar"), QStringLiteral("red"), QStringLiteral("Deadline: ") + *lead.deadline, false, true, 2));
        card.insert(QStringLiteral("rows"), rows);
        leads.push_back(card);
    }
    s.insert(QStringLiteral("leads"), leads);
    QVariantList contact;
    if (data.leads.isEmpty()) {
        if (nonEmptyTrimmed(data.customerName))
            contact.push_back(row(QStringLiteral("person.fill"), QStringLiteral("green"), *data.customerName, true, false, 2));
        if (nonEmpty(data.companyName) && data.companyName != data.customerName)
            contact.push_back(row(QStringLiteral("building.fill"), QStringLiteral("orange"), *data.companyName, false, false, 2));
        if (nonEmpty(data.email))
            contact.push_back(row(QStringLiteral("envelope.fill"), QStringLiteral("blue"), *data.email, false, true, 2));
        // value() returns an empty string for an absent key, so one test covers absent and empty.
        // A city alone gives no row; address 1 Main St with city Rome gives 1 Main St, Rome.
        if (const QString address = data.customFields.value(QStringLiteral("address")); !address.isEmpty()) {
            const QString city = data.customFields.value(QStringLiteral("city"));
            contact.push_back(row(QStringLiteral("mappin.and.ellipse"), QStringLiteral("red"),
                                  city.isEmpty() ? address : address + QStringLiteral(", ") + city, false, true, 2));
        }
        if (nonEmpty(data.notes))
            contact.push_back(row(QStringLiteral("note.text"), QStringLiteral("gray"), *data.notes, false, true, 3));
    }
    s.insert(QStringLiteral("contactRows"), contact);
    s.insert(QStringLiteral("contactOnly"), data.leads.isEmpty());
    // The source's agent stands outside the contact test, so it is also given beside leads, which
    // can name agents of their own. An invalid QVariant marks its absence.
    s.insert(QStringLiteral("agentRow"), nonEmpty(data.agent)
                                             ? QVariant(row(QStringLiteral("person.badge.shield.checkmark.fill"), QStringLiteral("purple"),
                                                            QStringLiteral("Agent: ") + *data.agent, false, true, 2))
                                             : QVariant());
    QVariantList fields;
    // Fields keep the order they arrived in and are passed on with or without leads; one with an
    // empty value is not filtered out.
    for (const DisplayField& f : data.displayFields)
        fields.push_back(QVariantMap{{QStringLiteral("symbol"), sfSymbol(f.icon)},
                                     {QStringLiteral("color"), displayColor(f.color)},
                                     {QStringLiteral("label"), f.label},
                                     {QStringLiteral("value"), f.value}});
    s.insert(QStringLiteral("displayFields"), fields);
    return s;
}

QVariantList CRMDataView::sections(const CRMData& data) {
    QStringList keys = data.keys();
    // The sort fixes the order of the sections whatever order keys() returns. It is
    // case-sensitive, so Zoho comes before odoo.
    std::sort(keys.begin(), keys.end(), [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseSensitive) < 0; });
    QVariantList out;
    for (const QString& key : keys) out.push_back(CRMSourceView::section(key, data.value(key)));
    return out;
}

std::optional<QString> AddToCRMView::odooURL(const QList<IntegrationConfig>& integrations, const QString& phoneNumber) {
    // The first enabled Odoo entry decides and later ones are not looked at; nullopt means there
    // is none.
    for (const IntegrationConfig& c : integrations) {
        if (c.type != IntegrationType::odoo || !c.enabled) continue;
        const auto it = c.settings.constFind(QStringLiteral("url"));
        const QString base = it == c.settings.constEnd() ? QString() : it->toString();
        QString number = phoneNumber;
        static const QRegularExpression notDialable(QStringLiteral("[^0-9+]"));
        // Leaves digits and plus signs, so +1 (555) 010-20 becomes +155501020 and no blanks or
        // brackets reach the address. The expression is static, so it is built once.
        number.remove(notDialable);
        return base + QStringLiteral("/web#action=crm.crm_lead_action_pipeline&model=crm.lead&view_type=form&phone=") + number;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- incoming-call view blocks

QVariantMap DetailRow::make(const QString& icon, const QString& title, const QString& value) {
    return {{QStringLiteral("icon"), icon}, {QStringLiteral("title"), title}, {QStringLiteral("value"), value}};
}

QVariantMap IntegrationCard::make(const QString& source, const IntegrationData& data) {
    QVariantMap card;
    card.insert(QStringLiteral("source"), source);
    // Sources are compared in lower case, but the card keeps the name as it was written. An
    // unlisted source keeps the defaults, the link symbol in gray.
    const QString lower = source.toLower();
    QString symbol = QStringLiteral("link");
    QString colour = QStringLiteral("gray");
    // The comma joins the two assignments into one statement; with a semicolon between them and no
    // braces, the else that follows would not compile.
    if (lower == QLatin1String("odoo")) symbol = QStringLiteral("cube.fill"), colour = QStringLiteral("purple");
    else if (lower == QLatin1String("hubspot")) symbol = QStringLiteral("circle.hexagongrid.fill"), colour = QStringLiteral("orange");
    else if (lower == QLatin1String("salesforce")) symbol = QStringLiteral("cloud.fill"), colour = QStringLiteral("blue");
    else if (lower == QLatin1String("zoho")) symbol = QStringLiteral("circle.grid.cross.fill"), colour = QStringLiteral("red");
    card.insert(QStringLiteral("symbol"), symbol);
    card.insert(QStringLiteral("color"), popupdata::tint(colour));
    putLink(card, data.url);
    // These three keys are absent when the value is missing, so a reader must allow for that, yet
    // an empty text is passed on. Notes below need text to appear, while customLines is written
    // even when empty.
    if (data.customerName) card.insert(QStringLiteral("name"), *data.customerName);
    if (data.companyName) card.insert(QStringLiteral("company"), *data.companyName);
    if (data.email) card.insert(QStringLiteral("email"), *data.email);
    QStringList custom;  // QMap keeps its keys in code-point order
    for (auto it = data.customFields.cbegin(); it != data.customFields.cend(); ++it)
        custom.push_back(it.key() + QStringLiteral(": ") + it.value());
    card.insert(QStringLiteral("customLines"), custom);
    if (nonEmpty(data.notes)) card.insert(QStringLiteral("notes"), *data.notes);
    return card;
}
