// The rules behind the pop-ups' data blocks: wait times and clocks, which addresses may be
// opened, the "PBX Info" lines, the CRM sections and lead cards, the "Add to CRM" address and
// the incoming-call view's integration cards.
#include "popups/popupblocks.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace popupblocks_test {

using popupdata::clock;
using popupdata::formatWaitSentence;
using popupdata::formatWaitTime;
using popupdata::liveWaitElapsed;

// A fixed "now" keeps the elapsed times below exact, whatever the machine's clock says. Code under
// test takes the time as an argument instead of reading it.
const QDateTime kNow = QDateTime(QDate(2026, 3, 1), QTime(12, 0, 0), Qt::UTC);

TEST(PopupFormats, WaitTimesAndClocksReadAsTheUserExpects) {
    struct Case {
        int seconds;
        const char* shortForm;
        const char* sentence;
    };
    // 59 and 60 stand on either side of the step to minutes. Neither form has hours: 3725 seconds
    // is 62 × 60 + 5, so it reads as 62 minutes and 5 seconds.
    for (const Case& c : {Case{45, "45s", "45 seconds"}, Case{59, "59s", "59 seconds"}, Case{60, "1m 0s", "1 min 0 sec"},
                          Case{125, "2m 5s", "2 min 5 sec"}, Case{3725, "62m 5s", "62 min 5 sec"}}) {
        EXPECT_EQ(formatWaitTime(c.seconds), QString::fromUtf8(c.shortForm)) << c.seconds;
        EXPECT_EQ(formatWaitSentence(c.seconds), QString::fromUtf8(c.sentence)) << c.seconds;
    }
    struct Clock {
        double seconds;
        const char* text;
    };
    // Unlike the wait forms, the clock goes over to hours at 3600. Fractions are cut, not rounded
    // (59.9 gives 0:59, 65.7 gives 1:05), a negative time reads as zero, and hours run past two
    // digits: 360000 / 3600 = 100.
    for (const Clock& c : {Clock{59.9, "0:59"}, Clock{3599, "59:59"}, Clock{3600, "1:00:00"}, Clock{-4, "0:00"},
                           Clock{65.7, "1:05"}, Clock{0, "0:00"}, Clock{3725, "1:02:05"}, Clock{360000, "100:00:00"}})
        EXPECT_EQ(clock(c.seconds), QString::fromUtf8(c.text)) << c.seconds;
    // Converting infinity or NaN to an integer is undefined in C++, so these values need handling
    // before any such conversion. The test asks only for some text, and leaves its wording open.
    EXPECT_FALSE(clock(std::numeric_limits<double>::infinity()).isEmpty());
    EXPECT_FALSE(clock(std::numeric_limits<double>::quiet_NaN()).isEmpty());
}

TEST(PopupFormats, TheLiveWaitAddsOnlyTimeAlreadyPassed) {
    EXPECT_EQ(liveWaitElapsed(30, kNow.addSecs(-12), kNow), 42);
    EXPECT_EQ(liveWaitElapsed(30, kNow.addMSecs(-12900), kNow), 42);  // cut toward zero
    // With no receipt time there is nothing to count from, so the reported wait comes back
    // unchanged.
    EXPECT_EQ(liveWaitElapsed(75, std::nullopt, kNow), 75);
    EXPECT_EQ(liveWaitElapsed(30, kNow.addSecs(600), kNow), 30);  // a receipt in the future
    // Adding 100 seconds to the largest int would overflow, which is undefined for signed
    // integers; the result has to stop at the maximum.
    EXPECT_EQ(liveWaitElapsed(std::numeric_limits<int>::max(), kNow.addSecs(-100), kNow), std::numeric_limits<int>::max());
}

TEST(PopupLinks, OnlyHttpAndHttpsAddressesMayBeOpened) {
    // The scheme matches in any letter case, and a port, a query or a fragment does not bar an
    // address.
    for (const char* good : {"https://crm.example.com/contact/42", "http://10.0.0.5:8069/web#id=3&model=crm.lead",
                             "HTTPS://Example.com/x"})
        EXPECT_TRUE(popupdata::safeLink(QString::fromUtf8(good))) << good;
    for (const char* bad : {"file:///etc/passwd", "talvane:call?number=900", "javascript:alert(1)", "crm.example.com/x",
                            "", "https://", "http:///path", "https://exa mple.com/", "https://example.com/\nx",
                            "ftp://example.com/", "data:text/html,hi", "//example.com/x", "mailto:a@example.com"})
        EXPECT_FALSE(popupdata::safeLink(QString::fromUtf8(bad))) << bad;
    EXPECT_FALSE(popupdata::safeLink(std::nullopt));
}

// ---------------------------------------------------------------- PBX Info

class Labels : public PopupDataSource {
public:
    // Both maps are keyed by the raw DID or queue name, with no normalising. A missing key must
    // come back as nullopt, not as an empty label, so that the line can fall back to the call's
    // own data.
    QMap<QString, QString> did, queue;
    std::optional<QString> getDIDLabel(const QString& d) const override {
        return did.contains(d) ? std::optional(did.value(d)) : std::nullopt;
    }
    std::optional<QString> getQueueLabel(const QString& q) const override {
        return queue.contains(q) ? std::optional(queue.value(q)) : std::nullopt;
    }
};

// Keeps one entry per line, so an index into the result is also the line's position. A line
// without a text gives an empty string instead of being dropped.
QStringList texts(const QVariantList& lines) {
    QStringList out;
    for (const QVariant& l : lines) out.push_back(l.toMap().value(QStringLiteral("text")).toString());
    return out;
}

TEST(PBXInfoLines, LabelsFallBackInOrderAndEachSwitchHidesOnlyItsLine) {
    Labels labels;
    CallInfo info;
    info.didNumber = QStringLiteral("555");
    // Present but empty: it must count as no description, so that the inbound route's label "Main"
    // is used in the first check.
    info.didDescription = QString();
    info.inboundRouteLabel = QStringLiteral("Main");
    info.queueName = QStringLiteral("600");
    info.ivrName = QStringLiteral("Welcome");
    info.ivrSelection = QStringLiteral("2");
    info.totalWaitTime = 75;
    const CallPopupSettings all;
    EXPECT_EQ(texts(PBXInfoView::lines(info, all, labels, kNow)),
              (QStringList{"DID: 555 (Main)", "IVR: Welcome · 2", "Queue: 600", "Wait: 1m 15s"}));

    info.didDescription = QStringLiteral("Sales line");
    info.queueDescription = QStringLiteral("Support");
    // value() returns an empty string for an index out of range, so a missing line shows up as a
    // failed comparison and not as a crash.
    EXPECT_EQ(texts(PBXInfoView::lines(info, all, labels, kNow)).value(0), QStringLiteral("DID: 555 (Sales line)"));
    EXPECT_EQ(texts(PBXInfoView::lines(info, all, labels, kNow)).value(2), QStringLiteral("Queue: 600 Support"));
    // The data source's labels win over descriptions that came with the call, which in turn win
    // over the route label. Both descriptions are still set here, so the change of text can come
    // only from the labels.
    labels.did.insert(QStringLiteral("555"), QStringLiteral("Front desk"));
    labels.queue.insert(QStringLiteral("600"), QStringLiteral("Helpdesk"));
    EXPECT_EQ(texts(PBXInfoView::lines(info, all, labels, kNow)).value(0), QStringLiteral("DID: 555 (Front desk)"));
    EXPECT_EQ(texts(PBXInfoView::lines(info, all, labels, kNow)).value(2), QStringLiteral("Queue: 600 Helpdesk"));

    struct Switch {
        // A pointer to member lets one loop turn off each setting in turn; the string is the
        // "kind" of the line that has to vanish with it.
        bool CallPopupSettings::*flag;
        const char* gone;
    };
    for (const Switch& s : {Switch{&CallPopupSettings::showDID, "did"}, Switch{&CallPopupSettings::showIVR, "ivr"},
                            Switch{&CallPopupSettings::showQueue, "queue"}, Switch{&CallPopupSettings::showWaitTime, "wait"}}) {
        // Fresh settings on each pass keep the switches independent: one is off, the other three
        // keep their defaults.
        CallPopupSettings off;
        off.*s.flag = false;
        QStringList kinds;
        for (const QVariant& l : PBXInfoView::lines(info, off, labels, kNow)) kinds.push_back(l.toMap().value("kind").toString());
        // The call has data for four lines, so three must remain. Checking the count as well as
        // the missing kind catches a switch that hides a neighbour too.
        EXPECT_EQ(kinds.size(), 3) << s.gone;
        EXPECT_FALSE(kinds.contains(QString::fromUtf8(s.gone))) << s.gone;
    }
    EXPECT_TRUE(PBXInfoView::lines(std::nullopt, all, labels, kNow).isEmpty());
}

TEST(PBXInfoLines, TheDiagnosticLineNamesMissingValuesNil) {
    CallInfo info;
    EXPECT_EQ(PBXInfoView::diagnostic(info), QStringLiteral(" [PBXInfoView] DID=nil, didDesc=nil, Queue=nil, totalWait=nil"));
    info.didNumber = QStringLiteral("555");
    // An empty description prints as nothing after "didDesc=", while an unset one prints as "nil",
    // so the log can tell the two apart.
    info.didDescription = QString();
    info.queueName = QStringLiteral("600");
    info.totalWaitTime = 42;
    EXPECT_EQ(PBXInfoView::diagnostic(info), QStringLiteral(" [PBXInfoView] DID=555, didDesc=, Queue=600, totalWait=Optional(42)"));
}

TEST(PBXInfoLines, TheWaitLineCountsUpFromItsReceipt) {
    Labels labels;
    CallInfo info;
    // A total of zero counts as no total, so the line falls back to the queue wait: 30 seconds
    // reported plus the 12 since its receipt makes 42.
    info.totalWaitTime = 0;
    info.waitTime = 30;
    info.waitTimeReceivedAt = kNow.addSecs(-12);
    const CallPopupSettings all;
    const QVariantMap first = PBXInfoView::lines(info, all, labels, kNow).value(0).toMap();
    EXPECT_EQ(first.value("text").toString(), QStringLiteral("Queue Wait: 42s"));
    EXPECT_FALSE(first.value("textColor").value<QColor>().isValid());  // the default colour
    // The same call data read one second later gives 43: the count comes from the time passed in,
    // and nothing has to update the CallInfo.
    EXPECT_EQ(texts(PBXInfoView::lines(info, all, labels, kNow.addSecs(1))), QStringList{"Queue Wait: 43s"});

    info.waitTimeReceivedAt = kNow.addSecs(30);  // in the future
    EXPECT_EQ(texts(PBXInfoView::lines(info, all, labels, kNow)), QStringList{"Queue Wait: 30s"});

    // A total above zero takes precedence over the queue wait of 30, which is still set. It does
    // not count up either: read 50 seconds later, it is still 75.
    info.totalWaitTime = 75;
    info.waitTimeReceivedAt.reset();
    const QVariantMap total = PBXInfoView::lines(info, all, labels, kNow.addSecs(50)).value(0).toMap();
    EXPECT_EQ(total.value("text").toString(), QStringLiteral("Wait: 1m 15s"));
    EXPECT_EQ(total.value("textColor").value<QColor>(), popupdata::tint("red"));

    // With both waits at zero the line is left out altogether, not shown as "0s".
    info.totalWaitTime = 0;
    info.waitTime = 0;
    EXPECT_TRUE(PBXInfoView::lines(info, all, labels, kNow).isEmpty());
}

// ---------------------------------------------------------------- CRM answers

CRMLeadMatch lead(const QString& title) {
    // Only the title and a web address are set. Tests that need a stage, a contact or a deadline
    // add them, so every other row stays absent by default.
    CRMLeadMatch l;
    l.opportunity = title;
    l.url = QStringLiteral("https://odoo.example.com/web#id=1");
    return l;
}

// Takes a QVariant because rows sit inside a section's or card's map. A missing key turns into an
// empty list here, so it reads the same as no rows.
QStringList rowTexts(const QVariant& rows) {
    QStringList out;
    for (const QVariant& r : rows.toList()) out.push_back(r.toMap().value("text").toString());
    return out;
}

TEST(CRMSections, SourcesSortByCodePointAndLeadsDecideTheLayout) {
    CRMData data;
    IntegrationData three;
    // Both sources with leads also have a good contact address, so the empty "link" checked below
    // is due to the leads and not to a missing address.
    three.url = QStringLiteral("https://crm.example.com/c/9");
    three.leads = {lead("A"), lead("B"), lead("C")};
    IntegrationData one;
    one.url = QStringLiteral("https://crm.example.com/c/1");
    one.leads = {lead("Only")};
    // Inserted out of order on purpose. By code point capitals precede small letters ('Z' is 90,
    // 'b' is 98), which puts "Zeta" before "beta"; a sort that ignores case would swap them.
    data.insert(QStringLiteral("Zeta"), three);
    data.insert(QStringLiteral("Alpha"), one);
    // A source that answered with nothing still gets its section, and having no leads makes it
    // contact-only.
    data.insert(QStringLiteral("beta"), IntegrationData{});
    const QVariantList sections = CRMDataView::sections(data);
    // An assertion that stops the test, since the indexing that follows would otherwise read past
    // the end of a shorter list.
    ASSERT_EQ(sections.size(), 3);
    EXPECT_EQ(sections[0].toMap().value("source").toString(), QStringLiteral("Alpha"));
    EXPECT_EQ(sections[1].toMap().value("source").toString(), QStringLiteral("Zeta"));
    EXPECT_EQ(sections[2].toMap().value("source").toString(), QStringLiteral("beta"));

    const QVariantMap alpha = sections[0].toMap();
    // The count line appears for several leads; a single one needs no count.
    EXPECT_TRUE(alpha.value("countLine").toString().isEmpty());
    EXPECT_EQ(alpha.value("leads").toList().size(), 1);
    EXPECT_TRUE(alpha.value("link").toString().isEmpty());  // no "Open contact" beside opportunities
    const QVariantMap zeta = sections[1].toMap();
    EXPECT_EQ(zeta.value("countLine").toString(), QStringLiteral("3 opportunities on this number"));
    EXPECT_EQ(zeta.value("leads").toList().size(), 3);
    EXPECT_TRUE(zeta.value("link").toString().isEmpty());
    EXPECT_FALSE(zeta.value("contactOnly").toBool());
    EXPECT_TRUE(sections[2].toMap().value("contactOnly").toBool());
}

TEST(CRMSections, TheContactRecordShowsOnlyRowsWithSomethingToSay) {
    IntegrationData d;
    // Spaces only: set, yet nothing to show, so the company becomes the first row.
    d.customerName = QStringLiteral("   ");
    d.companyName = QStringLiteral("Hamilton Freight");
    d.email = QStringLiteral("ops@hamilton.example");
    d.customFields.insert(QStringLiteral("city"), QStringLiteral("Leeds"));
    d.notes = QStringLiteral("Prefers mornings");
    d.agent = QStringLiteral("Ada");
    d.url = QStringLiteral("https://crm.example.com/c/7");
    QVariantMap s = CRMSourceView::section(QStringLiteral("Odoo"), d);
    EXPECT_EQ(rowTexts(s.value("contactRows")),
              (QStringList{"Hamilton Freight", "ops@hamilton.example", "Prefers mornings"}));  // no blank name, no city alone
    EXPECT_EQ(s.value("agentRow").toMap().value("text").toString(), QStringLiteral("Agent: Ada"));
    EXPECT_EQ(s.value("link").toString(), QStringLiteral("https://crm.example.com/c/7"));
    EXPECT_EQ(s.value("linkTip").toString(), QStringLiteral("Open this contact in Odoo"));

    // Now equal to the company name, which must then appear once and not as two identical rows.
    d.customerName = QStringLiteral("Hamilton Freight");
    // With a street address present, the city joins it in one row, placed between the e-mail and
    // the notes.
    d.customFields.insert(QStringLiteral("address"), QStringLiteral("1 Quay St"));
    s = CRMSourceView::section(QStringLiteral("Odoo"), d);
    EXPECT_EQ(rowTexts(s.value("contactRows")),
              (QStringList{"Hamilton Freight", "ops@hamilton.example", "1 Quay St, Leeds", "Prefers mornings"}));
    EXPECT_TRUE(s.value("contactRows").toList().value(0).toMap().value("emphasis").toBool());

    CRMLeadMatch l = lead("Fleet renewal");
    // Contact and company are the same here too, so the card has a single "Ann" row.
    l.contactName = QStringLiteral("Ann");
    l.companyName = QStringLiteral("Ann");
    l.stage = QStringLiteral("Proposal");
    l.phoneLabel = QStringLiteral("Mobile");
    l.deadline = QStringLiteral("2026-04-01");
    d.leads = {l};
    s = CRMSourceView::section(QStringLiteral("Odoo"), d);
    const QVariantMap card = s.value("leads").toList().value(0).toMap();
    EXPECT_EQ(rowTexts(card.value("rows")), (QStringList{"Mobile", "Ann", "Stage: Proposal", "Deadline: 2026-04-01"}));
    EXPECT_FALSE(card.value("rows").toList().value(1).toMap().value("emphasis").toBool());
    // The customer, e-mail and notes are still set in d; once there are leads, their cards replace
    // the contact rows.
    EXPECT_TRUE(s.value("contactRows").toList().isEmpty());
}

TEST(CRMSections, DisplayFieldNamesMatchExactly) {
    EXPECT_EQ(CRMSourceView::sfSymbol(QStringLiteral("star")), QStringLiteral("star.fill"));
    EXPECT_EQ(CRMSourceView::sfSymbol(QStringLiteral("Star")), QStringLiteral("circle.fill"));
    EXPECT_EQ(CRMSourceView::sfSymbol(std::nullopt), QStringLiteral("circle.fill"));
    EXPECT_EQ(CRMSourceView::sfSymbol(QStringLiteral("warning")), QStringLiteral("exclamationmark.triangle.fill"));
    EXPECT_EQ(CRMSourceView::displayColor(QStringLiteral("red")), popupdata::tint("red"));
    // An invalid QColor stands for "no colour given". Names in another letter case count as
    // unknown, just as unset ones do.
    EXPECT_FALSE(CRMSourceView::displayColor(QStringLiteral("Red")).isValid());
    EXPECT_FALSE(CRMSourceView::displayColor(std::nullopt).isValid());
}

TEST(CRMSections, LinksThatAreNotWebAddressesStayText) {
    IntegrationData d;
    d.url = QStringLiteral("file:///home/user/.ssh/id_rsa");
    CRMLeadMatch l = lead("Deal");
    l.url = QStringLiteral("talvane:call?number=0900123");
    QVariantMap s = CRMSourceView::section(QStringLiteral("Custom"), d);
    EXPECT_TRUE(s.value("link").toString().isEmpty());
    // The refused address stays readable as linkText while link is empty, so a view can show it
    // without offering it to open.
    EXPECT_EQ(s.value("linkText").toString(), QStringLiteral("file:///home/user/.ssh/id_rsa"));
    d.leads = {l};
    s = CRMSourceView::section(QStringLiteral("Custom"), d);
    const QVariantMap card = s.value("leads").toList().value(0).toMap();
    EXPECT_TRUE(card.value("link").toString().isEmpty());
    EXPECT_EQ(card.value("linkText").toString(), QStringLiteral("talvane:call?number=0900123"));
    // The incoming-call card is built by a separate function from the same data, so the
    // web-address rule is checked there as well.
    const QVariantMap integration = IntegrationCard::make(QStringLiteral("Custom"), d);
    EXPECT_TRUE(integration.value("link").toString().isEmpty());
}

IntegrationConfig odoo(bool enabled, std::optional<QString> url) {
    IntegrationConfig c;
    c.type = IntegrationType::odoo;
    c.enabled = enabled;
    // With nullopt the key is left out of the settings altogether, which is a different case from
    // an empty address.
    if (url) c.settings.insert(QStringLiteral("url"), SecretText::fromString(*url));
    return c;
}

TEST(AddToCRM, TheFirstEnabledOdooGetsTheNumberDigitsAndPlusSigns) {
    const QString path = QStringLiteral("/web#action=crm.crm_lead_action_pipeline&model=crm.lead&view_type=form&phone=");
    // The disabled first entry is skipped even though it has an address. Spaces, brackets and the
    // hyphen go, so "+44 (20) 7946-0018" becomes "+442079460018".
    EXPECT_EQ(AddToCRMView::odooURL({odoo(false, "https://a.example"), odoo(true, "https://b.example/")}, "+44 (20) 7946-0018"),
              QStringLiteral("https://b.example/") + path + QStringLiteral("+442079460018"));
    // A plus sign is kept wherever it stands, not only in front: "0 12+3" becomes "012+3".
    EXPECT_EQ(AddToCRMView::odooURL({odoo(true, std::nullopt)}, "0 12+3"), path + QStringLiteral("012+3"));
    EXPECT_FALSE(AddToCRMView::odooURL({odoo(false, "https://a.example")}, "123"));
    IntegrationConfig hubspot;
    hubspot.type = IntegrationType::hubspot;
    hubspot.enabled = true;
    // Being enabled is not enough; an integration of another type gives no address.
    EXPECT_FALSE(AddToCRMView::odooURL({hubspot}, "123"));
}

TEST(IntegrationCards, SourceLooksCustomFieldOrderAndNotes) {
    struct Look {
        const char* source;
        const char* symbol;
        const char* colour;
    };
    // Source names match whole and in any letter case: "ODOO" gets the Odoo look, while "my odoo"
    // only contains the name and falls back to the plain link in gray.
    for (const Look& l : {Look{"HubSpot", "circle.hexagongrid.fill", "orange"}, Look{"ODOO", "cube.fill", "purple"},
                          Look{"salesforce", "cloud.fill", "blue"}, Look{"Zoho", "circle.grid.cross.fill", "red"},
                          Look{"my odoo", "link", "gray"}}) {
        const QVariantMap card = IntegrationCard::make(QString::fromUtf8(l.source), IntegrationData{});
        EXPECT_EQ(card.value("symbol").toString(), QString::fromUtf8(l.symbol)) << l.source;
        EXPECT_EQ(card.value("color").value<QColor>(), popupdata::tint(QString::fromUtf8(l.colour))) << l.source;
    }
    IntegrationData d;
    // Field names that differ only in case are two separate fields, and the capital one comes
    // first.
    d.customFields = {{"b", "2"}, {"B", "1"}, {"c", "3"}};
    d.notes = QString();
    d.companyName = QString();
    QVariantMap card = IntegrationCard::make("x", d);
    EXPECT_EQ(card.value("customLines").toStringList(), (QStringList{"B: 1", "b: 2", "c: 3"}));
    // contains() tells a key that is absent from one with an empty value, which value().toString()
    // would not: empty notes are dropped, an empty company is kept, and an unset name is absent.
    EXPECT_FALSE(card.contains("notes"));
    EXPECT_TRUE(card.contains("company"));  // present though empty: the line shows its symbol
    EXPECT_FALSE(card.contains("name"));

    IntegrationData onlyUrl;
    onlyUrl.url = QStringLiteral("https://hub.example.com/c/1");
    card = IntegrationCard::make("HubSpot", onlyUrl);
    EXPECT_EQ(card.value("link").toString(), QStringLiteral("https://hub.example.com/c/1"));
    onlyUrl.url = QStringLiteral("not a url");
    card = IntegrationCard::make("HubSpot", onlyUrl);
    EXPECT_TRUE(card.value("link").toString().isEmpty());
}

TEST(IntegrationAnswers, ALooseAnswerIsReadWithinBounds) {
    QVariantList leads;
    // Far more leads, and below a far longer name, than the bounds allow. If kMaxItems or kMaxText
    // is ever raised above these sizes, the input must grow with it, or the size checks fail.
    for (int i = 0; i < 10000; ++i) leads.push_back(QVariantMap{{"id", i}, {"opportunity", QString::number(i)}});
    const QVariantMap loose{{"customerName", QString(100000, QLatin1Char('x'))},
                            {"companyName", QVariantList{1, 2}},  // wrong type: left out
                            {"leads", leads},
                            {"displayFields", QVariantList{QVariantMap{{"label", "Tier"}, {"value", "Gold"}, {"icon", "star"}}}},
                            {"customFields", QVariantMap{{"city", "Leeds"}}}};
    const IntegrationData d = popupdata::integrationFromVariant(loose);
    // Too much input is cut down to the bound, not refused: the answer keeps its first fields
    // usable, with exactly kMaxItems leads and kMaxText characters of the name.
    EXPECT_EQ(d.leads.size(), popupdata::kMaxItems);
    EXPECT_EQ(d.customerName->size(), popupdata::kMaxText);
    // A value of the wrong type leaves its field unset, and does not spoil the rest of the answer.
    EXPECT_FALSE(d.companyName);
    ASSERT_EQ(d.displayFields.size(), 1);
    EXPECT_EQ(d.displayFields[0].icon, QStringLiteral("star"));
    EXPECT_EQ(d.customFields.value("city"), QStringLiteral("Leeds"));
}

}  // namespace popupblocks_test
