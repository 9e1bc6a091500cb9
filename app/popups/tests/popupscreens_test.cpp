// The data blocks rendered offscreen: the incoming-call view with the exchange's details and
// CRM cards, and the floating pop-up with "PBX Info", CRM lead cards, a contact record and a
// history entry's summary. Pictures go to build/screenshots/popups/; assertions look at the
// object tree.
#include "fakepopupdata.hpp"
#include "popups/callpopupmodel.hpp"
#include "popups/incomingcallmodel.hpp"
#include "support.hpp"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTest>

namespace popupscreens_test {

using poptest::FakePopupData;
using poptest::makeCall;
using talvane::uitest::OffscreenView;
using talvane::uitest::settle;

const QString kArea = QStringLiteral("popups");

// The base fixture supplies sip_, settings_, log_ and publish(); this class adds the canned data,
// one clock and the owners of the models and the view. A test publishes a call, builds a model on
// it, starts it and only then loads QML over it, so the first frame already has its data.
class PopupScreensTest : public poptest::PopupTest {
protected:
    // The view goes first because its QML was given a bare pointer to one of the models. With a
    // model destroyed earlier, bindings could still run against it.
    void TearDown() override {
        view_.reset();
        incoming_.reset();
        popup_.reset();
    }
    // Replaces any earlier view, so QQuickItem pointers taken from the old one are dead after this
    // call. The model is lent, not owned, and must outlive view_. The result is read after the
    // settling time, and on false the reasons are in view_->errors().
    bool load(const QByteArray& qml, QObject* model, QSize size) {
        view_ = std::make_unique<OffscreenView>(size);
        const bool ok = view_->load(qml, {{"model", QVariant::fromValue(model)}});
        settle(30);
        return ok;
    }
    // Gives null when neither search finds the name, which the "detail-Wait Time" check uses to
    // prove that a row is absent.
    QQuickItem* item(const QString& name) {
        if (QQuickItem* i = view_->find<QQuickItem>(name)) return i;
        return poptest::descendant(view_->root(), name);
    }
    // An item counts as shown when it and all its visual ancestors are visible and it has a real
    // size. Null skips the loop and ends as false, so false covers absent, hidden and zero-sized
    // alike; opacity and clipping are not looked at.
    bool shown(QQuickItem* i) {
        for (QQuickItem* p = i; p; p = p->parentItem())
            if (!p->isVisible()) return false;
        return i && i->width() > 0 && i->height() > 0;
    }
    bool shown(const QString& name) { return shown(item(name)); }
    // Keeps only the matches that are on screen, so counts leave out hidden delegates. The order
    // is that of the tree search, not of the layout; a test that cares about position has to sort.
    QList<QQuickItem*> all(const QString& name) {
        QList<QQuickItem*> out;
        QList<QQuickItem*> found;
        poptest::descendants(view_->root(), name, found);
        for (QQuickItem* i : found)
            if (shown(i)) out.push_back(i);
        return out;
    }
    // The pointer is parked in the corner and given time to take effect, so that hover styling
    // does not land in the picture. The window then takes the content's implicit height, since the
    // 400 it was loaded with may cut a long pop-up or leave a gap below a short one.
    void savePopup(const QString& name) {
        QTest::mouseMove(&view_->window(), QPoint(2, 2));
        settle(30);
        view_->resize(QSize(420, int(view_->root()->implicitHeight())));
        EXPECT_FALSE(view_->save(kArea, name).isEmpty()) << name.toStdString();
    }
    CallInfo pbxInfo() {
        CallInfo i;
        i.id = QStringLiteral("c1");
        i.callerNumber = QStringLiteral("+44 20 7946 0018");
        i.callerName = QStringLiteral("Hamilton Freight");
        i.didNumber = QStringLiteral("555");
        i.inboundRouteLabel = QStringLiteral("Main");
        i.ivrName = QStringLiteral("Welcome");
        i.ivrSelection = QStringLiteral("2");
        i.queueName = QStringLiteral("600");
        i.queueDescription = QStringLiteral("Support");
        // Zero means no finished wait: the incoming view then has no "Wait Time" row, only the
        // running queue wait.
        i.totalWaitTime = 0;
        i.waitTime = 30;
        // The running wait is the reported figure plus the time since it arrived: 30 + 12 gives
        // the 42 seconds that the tests expect.
        i.waitTimeReceivedAt = now_.addSecs(-12);
        return i;
    }
    // Until the pop-up's CRM look-up has settled one way or the other.
    void waitForCRM() {
        // Both halves are needed. A false isLoadingCRM() could also mean that the look-up has not
        // begun, so a log line has to show that it got somewhere.
        QTRY_VERIFY_WITH_TIMEOUT(log_.count(QStringLiteral("[Popup] Using cached CRM data")) + log_.count(QStringLiteral("[Popup] CRM ")) > 0 &&
                                     !popup_->isLoadingCRM(),
                                 3000);
    }
    // Order matters: the call is published before the model looks for its id, and the data source
    // and clock are in place before start(). Tests fill data_ before calling this, because the
    // look-up runs in here. ASSERT_TRUE needs a void function and leaves only this one.
    void openPopup(const ActiveCall& call) {
        publish({call});
        popup_ = std::make_unique<CallPopupModel>(call.id, &sip_, settings_.get());
        popup_->setDataSource(&data_);
        popup_->now = [this] { return now_; };
        popup_->start(false);
        waitForCRM();
        ASSERT_TRUE(load("import Talvane.Popups\nCallPopupView {}", popup_.get(), QSize(420, 400))) << view_->errors().toStdString();
    }

    // Declared ahead of the models, which hold its address, so that it is destroyed after them.
    FakePopupData data_;
    // Read once per test and then moved only by hand. The models' now hooks read this member
    // through the fixture, so adding seconds here advances their time without waiting.
    QDateTime now_ = QDateTime::currentDateTimeUtc();
    std::unique_ptr<IncomingCallModel> incoming_;
    std::unique_ptr<CallPopupModel> popup_;
    std::unique_ptr<OffscreenView> view_;
};

TEST_F(PopupScreensTest, TheIncomingViewShowsTheExchangeAndCRMCards) {
    CallInfo info = pbxInfo();
    info.integrationData.insert(QStringLiteral("HubSpot"),
                                QVariantMap{{"customerName", "Margaret Hamilton"},
                                            {"companyName", "Hamilton Freight Ltd"},
                                            {"email", "margaret@hamilton.example"},
                                            {"customFields", QVariantMap{{"Tier", "Gold"}, {"account", "HF-2231"}}},
                                            {"notes", "Renewal due in April.\nPrefers calls before noon.\nAsk about the depot.\nFourth line"},
                                            {"url", "https://app.hubspot.example/contacts/42"}});
    info.integrationData.insert(QStringLiteral("Custom"), QVariantMap{{"customerName", "M. Hamilton"}, {"url", "file:///etc/passwd"}});
    // The call itself is named "Unknown"; the exchange's callerName has to win for the title line
    // to read "Hamilton Freight".
    ActiveCall c = makeCall("c1", "+442079460018@pbx.example", CallState::incoming, CallDirection::incoming, "Unknown");
    c.callInfo = info;
    publish({c});
    incoming_ = std::make_unique<IncomingCallModel>(QStringLiteral("c1"), &sip_, &data_);
    incoming_->now = [this] { return now_; };
    int dismissed = 0;
    incoming_->onDismiss = [&] { ++dismissed; };
    QList<QUrl> opened;
    incoming_->openExternal = [&](const QUrl& u) { opened.push_back(u); };
    incoming_->start(false);
    ASSERT_TRUE(load("import Talvane.Popups\nIncomingCallView {}", incoming_.get(), QSize(350, 600))) << view_->errors().toStdString();

    EXPECT_EQ(item("title")->property("text").toString(), QStringLiteral("Incoming Call"));
    EXPECT_EQ(item("callerName")->property("text").toString(), QStringLiteral("Hamilton Freight"));
    // Caller ID joins two fields of the call info, callerName and callerNumber, and takes nothing
    // from the SIP address.
    EXPECT_EQ(item("detail-Caller ID")->property("value").toString(), QStringLiteral("Hamilton Freight <+44 20 7946 0018>"));
    EXPECT_EQ(item("detail-DID")->property("value").toString(), QStringLiteral("555 (Main)"));
    EXPECT_EQ(item("detail-Queue")->property("value").toString(), QStringLiteral("600 (Support)"));
    EXPECT_EQ(item("detail-Queue Wait Time")->property("value").toString(), QStringLiteral("42 seconds"));
    EXPECT_EQ(item("detail-Wait Time"), nullptr);
    EXPECT_TRUE(shown(QStringLiteral("crmBlock")));
    QQuickItem* hub = item(QStringLiteral("integrationCard-HubSpot"));
    QQuickItem* custom = item(QStringLiteral("integrationCard-Custom"));
    // Stops here if a card is missing, before the searches below start from a null item.
    ASSERT_TRUE(hub && custom);
    EXPECT_TRUE(shown(poptest::descendant(hub, "linkButton")));
    EXPECT_FALSE(shown(poptest::descendant(custom, "linkButton")));  // file: is text, not a link
    EXPECT_TRUE(shown(poptest::descendant(custom, "linkText")));
    EXPECT_TRUE(shown(QStringLiteral("declineButton")));
    EXPECT_TRUE(shown(QStringLiteral("answerButton")));
    EXPECT_FALSE(shown(QStringLiteral("hangUpButton")));
    EXPECT_FALSE(view_->save(kArea, QStringLiteral("incoming-view-pbx-crm")).isEmpty());

    // One second on the fixture's clock takes the wait from 42 to 43.
    now_ = now_.addSecs(1);
    settle(10);
    // Rows are read by position: index 4, the fifth row, is the queue wait for this call info. A
    // new row placed ahead of it would shift this look-up.
    EXPECT_EQ(incoming_->detailRows().value(4).toMap().value("value").toString(), QStringLiteral("43 seconds"));

    // The call goes: one tick later the footer ends and counts down from 15, once.
    publish({});
    // Called directly in place of waiting for the timer. This first check after the call has gone
    // fixes the moment from which the 15 seconds run.
    incoming_->checkCallState();
    EXPECT_EQ(incoming_->footer(), QStringLiteral("ended"));
    EXPECT_EQ(incoming_->title(), QStringLiteral("Call Ended"));
    EXPECT_EQ(incoming_->closesInText(), QStringLiteral("(closes in 15 seconds)"));
    // 15 - 4 leaves 11. A countdown restarted by the second check would read 15 again.
    now_ = now_.addSecs(4);
    incoming_->checkCallState();
    EXPECT_EQ(incoming_->closesInText(), QStringLiteral("(closes in 11 seconds)"));
    // Two checks have seen the call gone, yet the change to the ended state is logged once.
    EXPECT_EQ(log_.count(QStringLiteral("[CallPopup] Call ended, updating UI")), 1);
    settle(20);
    EXPECT_FALSE(view_->save(kArea, QStringLiteral("incoming-view-ended")).isEmpty());
    // With 11 seconds left the view must not have closed itself.
    EXPECT_EQ(dismissed, 0);
}

TEST_F(PopupScreensTest, IncomingViewNamesAndButtonsFollowTheRules) {
    // One row of the table: the call's display name and address, then the expected name and
    // whether that name is no more than the number.
    struct Case {
        const char* name;
        const char* address;
        const char* shown;
        bool justNumber;
    };
    // "Unknown" in any case, with or without angle brackets, gives way to the number; with no
    // address either, the word itself is shown and is not counted as a number. "020 7946 0018 "
    // keeps its trailing space on display, yet matches +44 20 7946 0018 despite the spacing and
    // prefix. "Desk 201" contains the number but says more, so it stays a name.
    for (const Case& k : {Case{"UNKNOWN", "201", "201", true}, Case{"<Unknown>", "201", "201", true}, Case{"", "", "Unknown", false},
                          Case{"020 7946 0018 ", "+44 20 7946 0018", "020 7946 0018 ", true},
                          Case{"Ada", "201", "Ada", false}, Case{"Desk 201", "201", "Desk 201", false}}) {
        publish({makeCall("c1", k.address, CallState::connected, CallDirection::incoming, k.name)});
        // Built without a data source and never started: name and footer must come from the
        // published call alone.
        IncomingCallModel m(QStringLiteral("c1"), &sip_, nullptr);
        EXPECT_EQ(m.displayName(), QString::fromUtf8(k.shown)) << k.name;
        EXPECT_EQ(m.nameIsJustTheNumber(), k.justNumber) << k.name;
        EXPECT_EQ(m.footer(), QStringLiteral("live"));
    }
    // The buttons act as call control chooses, not on this view's id.
    int dismissed = 0;
    IncomingCallModel m(QStringLiteral("c1"), &sip_, nullptr);
    m.onDismiss = [&] { ++dismissed; };
    m.decline();
    // filter() keeps entries that contain the text, so equality means exactly one hangup, recorded
    // with no call id attached.
    EXPECT_EQ(sip_.calls.filter(QStringLiteral("hangup")), QStringList{"hangup"});
    EXPECT_EQ(dismissed, 1);
    m.answer();
    EXPECT_TRUE(sip_.calls.contains(QStringLiteral("answerCall")));
}

TEST_F(PopupScreensTest, ThePopupShowsPBXInfoAndCRMLeadCards) {
    IntegrationData odoo;
    odoo.agent = QStringLiteral("Ada Lovelace");
    CRMLeadMatch one;
    one.opportunity = QStringLiteral("Fleet renewal — 40 vans, three depots");
    one.contactName = QStringLiteral("Margaret Hamilton");
    one.companyName = QStringLiteral("Hamilton Freight Ltd");
    one.stage = QStringLiteral("Proposal");
    one.phoneLabel = QStringLiteral("Mobile");
    one.deadline = QStringLiteral("2026-04-01");
    one.url = QStringLiteral("https://odoo.example.com/web#id=12&model=crm.lead");
    CRMLeadMatch two;
    two.opportunity = QStringLiteral("Depot telephony");
    two.stage = QStringLiteral("New");
    two.url = QStringLiteral("talvane:call?number=0900123");
    odoo.leads = {one, two};
    odoo.displayFields = {DisplayField{"Expected revenue", "£48,000", "money", "green"}, DisplayField{"Priority", "High", "star", "yellow"}};
    // CRM records are keyed by normalized number, so the key must come from the same function and
    // from the number the call below carries.
    data_.crmByKey.insert(data_.normalizePhoneKey("+442079460018"), CRMData{{QStringLiteral("Odoo"), odoo}});
    // The pop-up gets its exchange details from the data source by call id; here the call itself
    // carries no call info.
    data_.popupByCall.insert(QStringLiteral("c1"), pbxInfo());
    ActiveCall c = makeCall("c1", "+442079460018", CallState::connected, CallDirection::incoming, "Unknown");
    c.connectTime = now_.addSecs(-65);
    openPopup(c);

    EXPECT_TRUE(shown(QStringLiteral("pbxBlock")));
    // Same 30 + 12 seconds as in the incoming view, but in the pop-up's short form.
    EXPECT_EQ(item("pbxLine-queueWait")->property("text").toString(), QStringLiteral("Queue Wait: 42s"));
    EXPECT_EQ(item("pbxLine-did")->property("text").toString(), QStringLiteral("DID: 555 (Main)"));
    EXPECT_EQ(item("pbxLine-queue")->property("text").toString(), QStringLiteral("Queue: 600 Support"));
    EXPECT_TRUE(shown(QStringLiteral("crmResults")));
    EXPECT_EQ(item("countLine")->property("text").toString(), QStringLiteral("2 opportunities on this number"));
    const auto cards = all(QStringLiteral("leadCard"));
    ASSERT_EQ(cards.size(), 2);
    QList<QQuickItem*> links;
    for (QQuickItem* card : cards) links.push_back(poptest::descendant(card, "leadLink"));
    // Sorted by height in the scene, so that links[0] belongs to the upper card, expected to be
    // the https lead, and links[1] to the talvane: one.
    std::sort(links.begin(), links.end(), [](QQuickItem* x, QQuickItem* y) { return x->mapToScene({}).y() < y->mapToScene({}).y(); });
    EXPECT_TRUE(shown(poptest::descendant(links[0], "linkButton")));
    EXPECT_FALSE(shown(poptest::descendant(links[1], "linkButton")));  // talvane: stays text
    EXPECT_TRUE(shown(poptest::descendant(links[1], "linkText")));
    // The note belongs to a record without leads; the contact test below checks the opposite case.
    EXPECT_FALSE(shown(QStringLiteral("contactOnlyNote")));
    EXPECT_EQ(all(QStringLiteral("displayField")).size(), 2);
    savePopup(QStringLiteral("popup-pbx-crm-leads"));
}

TEST_F(PopupScreensTest, ThePopupShowsAContactRecord) {
    IntegrationData contact;
    contact.customerName = QStringLiteral("Margaret Hamilton");
    contact.companyName = QStringLiteral("Hamilton Freight Ltd");
    contact.email = QStringLiteral("margaret@hamilton.example");
    contact.customFields = {{"address", "Unit 4, Quay Street"}, {"city", "Leeds"}};
    contact.notes = QStringLiteral("Prefers calls before noon. Renewal due in April; ask about the new depot in Hull.");
    contact.agent = QStringLiteral("Ada Lovelace");
    contact.url = QStringLiteral("https://crm.example.com/contacts/42");
    data_.crmByKey.insert(data_.normalizePhoneKey("201"), CRMData{{QStringLiteral("HubSpot"), contact}});
    openPopup(makeCall("c1", "201", CallState::incoming, CallDirection::incoming, "Reception"));
    // No exchange details were stored for this call, so the whole block has to stay away rather
    // than show empty lines.
    EXPECT_FALSE(shown(QStringLiteral("pbxBlock")));
    EXPECT_TRUE(shown(QStringLiteral("contactOnlyNote")));
    EXPECT_EQ(all(QStringLiteral("contactRow")).size(), 5);
    EXPECT_TRUE(shown(poptest::descendant(item("openContact"), "linkButton")));
    savePopup(QStringLiteral("popup-crm-contact"));
}

// Texts the exchange and the CRM supply, written as HTML with an image on a server of their
// choosing, show as the characters they are in both pop-ups and fetch nothing.
TEST_F(PopupScreensTest, ExchangeAndCRMTextsRenderLiterally) {
    QTcpServer lure;
    // Must come before the hostile text is built: listening without a port lets the system pick a
    // free one, and serverPort() is known only afterwards.
    ASSERT_TRUE(lure.listen(QHostAddress::LocalHost));
    const QString hostile = QStringLiteral("<img src=\"http://127.0.0.1:%1/x.png\"><b>Boss</b>").arg(lure.serverPort());
    IntegrationData contact;
    contact.customerName = hostile;
    contact.companyName = hostile;
    contact.customFields = {{"city", hostile}};
    contact.notes = hostile;
    contact.agent = hostile;
    data_.crmByKey.insert(data_.normalizePhoneKey("201"), CRMData{{QStringLiteral("HubSpot"), contact}});
    CallInfo info = pbxInfo();
    info.callerName = hostile;
    info.queueDescription = hostile;
    info.inboundRouteLabel = hostile;
    info.integrationData.insert(QStringLiteral("Custom"), QVariantMap{{"customerName", hostile}, {"notes", hostile}});
    // Stored by call id for the pop-up and also set on the call below, which is where the incoming
    // view finds it.
    data_.popupByCall.insert(QStringLiteral("c1"), info);
    ActiveCall c = makeCall("c1", "201", CallState::incoming, CallDirection::incoming, "Reception");
    c.callInfo = info;
    // Every item of the view that shows the hostile text shows it as plain text.
    const auto check = [&](const char* view) {
        SCOPED_TRACE(view);
        QList<QQuickItem*> pending{view_->root()};
        int carrying = 0;
        while (!pending.isEmpty()) {
            QQuickItem* i = pending.takeFirst();
            pending.append(i->childItems());
            if (!i->property("text").toString().contains(QStringLiteral("<b>Boss</b>"))) continue;
            ++carrying;
            // A Qt Quick Text left at its default format detects markup by itself and would render
            // these tags, so each such item has to ask for plain text.
            EXPECT_EQ(i->property("textFormat").toInt(), int(Qt::PlainText))
                << i->objectName().toStdString() << " " << i->property("text").toString().toStdString();
        }
        // Without this the check would pass on a view that shows none of the supplied texts.
        EXPECT_GT(carrying, 0) << "no text of the view shows the hostile value";
    };

    openPopup(c);
    settle(300);
    check("pop-up");
    savePopup(QStringLiteral("popup-hostile-crm"));

    // The call published by openPopup() is still current, so the second model finds the same id.
    // Loading its view drops the pop-up's view, while popup_ itself lives on.
    incoming_ = std::make_unique<IncomingCallModel>(QStringLiteral("c1"), &sip_, &data_);
    incoming_->now = [this] { return now_; };
    incoming_->start(false);
    ASSERT_TRUE(load("import Talvane.Popups\nIncomingCallView {}", incoming_.get(), QSize(350, 600)))
        << view_->errors().toStdString();
    settle(300);
    check("incoming view");
    // Extra time for a late image request to reach the server before it is asked.
    settle(700);
    // Nothing takes connections off the server, so one made at any point, by either view, would
    // still be pending here.
    EXPECT_FALSE(lure.hasPendingConnections()) << "a supplied text made an HTTP request";
}

TEST_F(PopupScreensTest, AHistoryPanelSaysWhoAnswered) {
    CallHistoryEntry e;
    e.remoteAddress = QStringLiteral("+442079460018");
    e.displayName = QStringLiteral("Margaret Hamilton");
    e.direction = CallDirection::incoming;
    // Not answered here, but answeredBy is set: the badge has to name the colleague and not report
    // a missed call.
    e.wasAnswered = false;
    e.answeredBy = QStringLiteral("Grace Hopper");
    e.duration = 125;
    e.didNumber = QStringLiteral("555");
    e.queueName = QStringLiteral("600");
    // The finished wait, shown on its own "Wait" line: 75 seconds reads 1m 15s.
    e.totalWaitTime = 75;
    settings_->addToHistory(e, true);
    // popup_ takes ownership of the model that forHistory() returns. openPopup() does not fit
    // here, as it publishes a live call and builds the model from its id.
    popup_.reset(CallPopupModel::forHistory(e, &sip_, settings_.get()));
    popup_->setDataSource(&data_);
    popup_->start(false);
    waitForCRM();
    ASSERT_TRUE(load("import Talvane.Popups\nCallPopupView {}", popup_.get(), QSize(420, 400))) << view_->errors().toStdString();
    EXPECT_EQ(item("outcomeBadge")->property("text").toString(), QStringLiteral("Answered by Grace Hopper"));
    EXPECT_EQ(item("pbxLine-wait")->property("text").toString(), QStringLiteral("Wait: 1m 15s"));
    // A past call opens in the ended state straight away, with no live call ever published.
    EXPECT_TRUE(shown(QStringLiteral("endedBar")));
    EXPECT_FALSE(shown(QStringLiteral("crmAdd")));
    savePopup(QStringLiteral("history-answered-by"));
}

}  // namespace popupscreens_test
