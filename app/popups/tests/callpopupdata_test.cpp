// The pop-up's data beyond the live call: the caller's name from the contacts, the exchange
// and SIP in that order; the exchange's fields kept across reports; the CRM look-up and its
// half-second wait; the duration on hold; links; and the history panel's content.
#include "fakepopupdata.hpp"
#include "popups/callpopupmodel.hpp"
#include "support.hpp"

#include <QFile>
#include <QTest>

namespace callpopupdata_test {

using poptest::FakePopupData;
using poptest::makeCall;

// Gives each model a data source and a clock the test controls. The models read `now_` through a
// lambda that holds the fixture's address, so a test moves time by assigning `now_`, and a model
// must not outlive the fixture.
class CallPopupDataTest : public poptest::PopupTest {
protected:
    std::unique_ptr<CallPopupModel> open(const QString& id) {
        auto m = std::make_unique<CallPopupModel>(id, &sip_, settings_.get());
        // The source, the callback and the clock are set before start(), so nothing that start()
        // sets off can run without them.
        m->setDataSource(&data_);
        m->onDismiss = [this] { ++dismissed_; };
        m->now = [this] { return now_; };
        m->start(false);
        return m;
    }
    // Leaves exactly one contact in the folder: opening with WriteOnly truncates, so a second call
    // replaces the card. A failed ASSERT_TRUE leaves only this helper, not the test that called
    // it.
    void writeCard(const QString& name, const QString& tel) {
        ASSERT_TRUE(QDir().mkpath(home_.path() + "/contacts"));
        QFile f(home_.path() + "/contacts/people.vcf");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + name + "\r\nTEL;TYPE=CELL:" + tel + "\r\nEND:VCARD\r\n").toUtf8());
        data_.vcardFolder = home_.path() + "/contacts";
    }
    // The id is "c1" whichever call the report is meant for; a test ties the report to a call by
    // the number or call id it stores it under.
    CallInfo exchange(const QString& number, const QString& name) {
        CallInfo i;
        i.id = QStringLiteral("c1");
        i.callerNumber = number;
        i.callerName = name;
        return i;
    }

    FakePopupData data_;
    // A fixed start, so that durations come out exact and do not depend on how fast the test runs.
    QDateTime now_ = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    int dismissed_ = 0;
};

TEST_F(CallPopupDataTest, AContactNameBeatsTheExchangeWhichBeatsAnUnknownSipName) {
    writeCard(QStringLiteral("Margaret Hamilton"), QStringLiteral("020 7946 0018"));
    publish({makeCall("c1", "+44 20 7946 0018@pbx.example", CallState::incoming, CallDirection::incoming, "Unknown")});
    // One number in three forms: the card has 020 7946 0018, the call has +44 with spaces and a
    // host, and the report is stored under the bare +442079460018. The names below appear only if
    // all three are matched.
    data_.setCallInfo(QStringLiteral("+442079460018"), exchange(QStringLiteral("+442079460018"), QStringLiteral("Hamilton Freight")));
    auto m = open(QStringLiteral("c1"));
    // Read before any event is processed; the QTRY line below is what runs the event loop and lets
    // the contacts arrive.
    EXPECT_EQ(m->displayName(), QStringLiteral("Hamilton Freight"));  // before the contacts answer
    QTRY_COMPARE_WITH_TIMEOUT(m->displayName(), QStringLiteral("Margaret Hamilton"), 2000);
    EXPECT_EQ(log_.count(QStringLiteral("[Popup] Found contact: Margaret Hamilton")), 1);
    // With the call gone from call control, the name can come only from what the model kept.
    publish({});
    m->checkCall();
    EXPECT_EQ(m->displayName(), QStringLiteral("Margaret Hamilton"));  // kept after the end
}

// The contact's name leads; the name the far end gave itself shows beside the number.
TEST_F(CallPopupDataTest, AContactNameLeadsAndTheFarEndsOwnNameShowsBesideTheNumber) {
    writeCard(QStringLiteral("Local Bob"), QStringLiteral("201"));
    publish({makeCall("c1", "201", CallState::incoming, CallDirection::incoming, "Tess Tester")});
    auto m = open(QStringLiteral("c1"));
    EXPECT_EQ(m->displayName(), QStringLiteral("Tess Tester"));
    EXPECT_EQ(m->farEndName(), QString());  // no contact (yet): the far end's name is the name
    QTRY_COMPARE_WITH_TIMEOUT(m->displayName(), QStringLiteral("Local Bob"), 2000);
    EXPECT_EQ(m->farEndName(), QStringLiteral("Tess Tester"));
    // The initial follows the name on show: L for "Local Bob", where "Tess Tester" would have
    // given T.
    EXPECT_EQ(m->initial(), QStringLiteral("L"));
    publish({});
    m->checkCall();
    EXPECT_EQ(m->farEndName(), QStringLiteral("Tess Tester"));  // kept after the end

    // A far end that names itself by its number, or by the contact's name, adds nothing.
    for (const char* given : {"201", "local bob"}) {
        // The comparison ignores case: "local bob" counts as the card's "Local Bob".
        publish({makeCall("c2", "201", CallState::incoming, CallDirection::incoming, given)});
        auto other = open(QStringLiteral("c2"));
        // The contact has to be there first. Before it arrives farEndName() is empty anyway, as
        // checked above for "c1", and the next line would prove nothing.
        QTRY_COMPARE_WITH_TIMEOUT(other->displayName(), QStringLiteral("Local Bob"), 2000);
        EXPECT_EQ(other->farEndName(), QString()) << given;
    }
}

// A call the far end refused says why, live and after the call has gone.
TEST_F(CallPopupDataTest, AFailedCallShowsItsReasonInsteadOfADuration) {
    publish({makeCall("c1", "404", CallState::dialing, CallDirection::outgoing)});
    auto m = open(QStringLiteral("c1"));
    EXPECT_EQ(m->stateText(), QStringLiteral("Dialing..."));
    ActiveCall ended = makeCall("c1", "404", CallState::ended, CallDirection::outgoing);
    ended.failureText = QStringLiteral("404 Not Found");
    publish({ended});
    m->checkCall();
    EXPECT_EQ(m->stateText(), QStringLiteral("Call Ended - 404 Not Found"));
    // The call that carried failureText is no longer listed, so the reason must have been copied
    // while the ended call was still published.
    publish({});
    m->checkCall();
    EXPECT_TRUE(m->callHasEnded());
    EXPECT_EQ(m->stateText(), QStringLiteral("Call Ended - 404 Not Found"));
}

TEST_F(CallPopupDataTest, TheExchangeNameStaysAgainstLaterSipNamesButNeverWithAnAt) {
    publish({makeCall("c1", "201@pbx.example", CallState::incoming, CallDirection::incoming, "Unknown")});
    data_.setCallInfo(QStringLiteral("201"), exchange(QStringLiteral("201"), QStringLiteral("Reception")));
    auto m = open(QStringLiteral("c1"));
    EXPECT_EQ(m->phoneNumber(), QStringLiteral("201"));
    // "desk-phone" is a usable name, unlike "Unknown", and it comes after the exchange's;
    // "Reception" must still win once the call has ended.
    publish({makeCall("c1", "201@pbx.example", CallState::connected, CallDirection::incoming, "desk-phone")});
    publish({});
    m->checkCall();
    EXPECT_EQ(m->displayName(), QStringLiteral("Reception"));
    EXPECT_EQ(m->phoneNumber(), QStringLiteral("201"));

    publish({makeCall("c2", "202@pbx.example", CallState::incoming, CallDirection::incoming, "Unknown")});
    // The exchange's own name holds an "@" here, so it is passed over and the number without its
    // host, 202, is shown.
    data_.setCallInfo(QStringLiteral("202"), exchange(QStringLiteral("202"), QStringLiteral("202@pbx.example")));
    auto at = open(QStringLiteral("c2"));
    publish({});
    at->checkCall();
    EXPECT_EQ(at->displayName(), QStringLiteral("202"));
}

TEST_F(CallPopupDataTest, ALaterExchangeReportKeepsWhatAnEarlierOneSaid) {
    publish({makeCall("c1", "301", CallState::incoming)});
    CallInfo first = exchange(QStringLiteral("301"), QString());
    first.queueName = QStringLiteral("600");
    first.didNumber = QStringLiteral("555");
    first.linkedId = QStringLiteral("abc");
    data_.popupByCall.insert(QStringLiteral("c1"), first);
    auto m = open(QStringLiteral("c1"));
    EXPECT_TRUE(m->hasPBXInfo());

    // This report has no number, queue or DID. It replaces the first one under the same key, so
    // those values can survive only in the model's merged copy, while the name and the wait time
    // are taken from here.
    CallInfo later = exchange(QString(), QStringLiteral("Reception"));
    later.waitTime = 30;
    data_.popupByCall.insert(QStringLiteral("c1"), later);
    m->checkCall();
    const CallInfo kept = *m->cachedCallInfo();
    EXPECT_EQ(kept.queueName, QStringLiteral("600"));
    EXPECT_EQ(kept.didNumber, QStringLiteral("555"));
    EXPECT_EQ(kept.callerNumber, QStringLiteral("301"));
    EXPECT_EQ(kept.callerName, QStringLiteral("Reception"));
    EXPECT_EQ(kept.waitTime, 30);
    // The linked id is not carried over like the others: "abc" is gone after a report without one.
    EXPECT_FALSE(kept.linkedId);
    QStringList lines;
    for (const QVariant& l : m->pbxLines()) lines.push_back(l.toMap().value("text").toString());
    // The order is fixed, and the caller's number and name get no line of their own here.
    EXPECT_EQ(lines, (QStringList{"DID: 555", "Queue: 600", "Queue Wait: 30s"}));
}

TEST_F(CallPopupDataTest, TheDurationStandsStillOnHoldAndJumpsOnResume) {
    ActiveCall c = makeCall("c1", "201", CallState::connected);
    c.connectTime = now_.addSecs(-10);
    publish({c});
    auto m = open(QStringLiteral("c1"));
    EXPECT_EQ(m->durationText(), QStringLiteral("00:10"));
    now_ = now_.addSecs(5);
    m->tick();
    EXPECT_EQ(m->durationText(), QStringLiteral("00:15"));
    c.state = CallState::held;
    publish({c});
    // Twenty seconds pass on hold. Ticks and the check that follows leave the text at 00:15.
    for (int i = 0; i < 20; ++i) {
        now_ = now_.addSecs(1);
        m->tick();
    }
    m->checkCall();
    EXPECT_EQ(m->durationText(), QStringLiteral("00:15"));
    c.state = CallState::connected;
    publish({c});
    now_ = now_.addSecs(1);
    m->tick();
    // The held time was hidden, not subtracted: 10 s before opening, 5 s talking, 20 s held and 1
    // s after resuming make 36.
    EXPECT_EQ(m->durationText(), QStringLiteral("00:36"));
}

// A CRM look-up slower than the half-second wait: the pop-up goes on looking until it ends, and
// never says "No CRM match" (nor offers to add the caller) while the answer may still come.
TEST_F(CallPopupDataTest, ASlowCRMAnswerKeepsThePopupLookingUntilTheLookUpEnds) {
    IntegrationData answer;
    answer.customerName = QStringLiteral("Hamilton Freight");
    data_.crmAnswer = CRMData{{QStringLiteral("Odoo"), answer}};
    // Longer than the half-second wait, so the model has to go past that point without an answer.
    data_.crmDelayMs = 800;
    data_.activeIntegrations = true;
    publish({makeCall("c1", "+44 20 7946 0018", CallState::incoming)});
    auto m = open(QStringLiteral("c1"));
    QStringList modes;
    // Records each mode as it changes. A short flash of "add" between two polls of QTRY would go
    // unseen otherwise.
    QObject::connect(m.get(), &CallPopupModel::changed, [&] {
        if (modes.isEmpty() || modes.last() != m->crmMode()) modes << m->crmMode();
    });
    QTRY_COMPARE_WITH_TIMEOUT(m->crmMode(), QStringLiteral("loading"), 1000);
    EXPECT_EQ(data_.lookupsStarted, 1);
    QTRY_COMPARE_WITH_TIMEOUT(m->crmMode(), QStringLiteral("results"), 3000);
    EXPECT_FALSE(modes.contains(QStringLiteral("add"))) << modes.join(' ').toStdString();
    EXPECT_EQ(log_.count(QStringLiteral("[Popup] CRM lookup returned no results")), 0);
    ASSERT_EQ(m->crmSections().size(), 1);
    EXPECT_EQ(m->crmSections()[0].toMap().value("source").toString(), QStringLiteral("Odoo"));

    // A second pop-up for the number finds the stored answer and asks nobody.
    publish({makeCall("c2", "020 7946 0018", CallState::incoming)});
    auto again = open(QStringLiteral("c2"));
    QTRY_COMPARE_WITH_TIMEOUT(log_.count(QStringLiteral("[Popup] Using cached CRM data for: 020 7946 0018")), 1, 1000);
    EXPECT_EQ(data_.lookupsStarted, 1);
    EXPECT_EQ(again->crmMode(), QStringLiteral("results"));

    // A slow look-up that finds nothing: looking until it ends, then the offer to add the caller.
    data_.crmAnswer = CRMData{};
    // A number not asked about before, so that a look-up really starts; the 800 ms delay still
    // applies.
    publish({makeCall("c3", "+44 20 7946 0999", CallState::incoming)});
    auto third = open(QStringLiteral("c3"));
    QTRY_COMPARE_WITH_TIMEOUT(third->crmMode(), QStringLiteral("loading"), 1000);
    QTRY_VERIFY_WITH_TIMEOUT(data_.lookupsRunning.isEmpty(), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(third->crmMode(), QStringLiteral("add"), 1000);
}

TEST_F(CallPopupDataTest, WithCRMDataOffNoLookUpStarts) {
    setPopupSettings([](CallPopupSettings& s) { s.showIntegrationData = false; });
    data_.crmAnswer = CRMData{};
    publish({makeCall("c1", "201", CallState::incoming)});
    auto m = open(QStringLiteral("c1"));
    // The log line marks the moment the model decided against a look-up; counting look-ups before
    // it would pass too early.
    QTRY_COMPARE_WITH_TIMEOUT(log_.count(QStringLiteral("[Popup] CRM lookup disabled in settings")), 1, 1000);
    EXPECT_FALSE(m->isLoadingCRM());
    EXPECT_EQ(data_.lookupsStarted, 0);
}

TEST_F(CallPopupDataTest, OnlyWebAddressesAreOpened) {
    publish({makeCall("c1", "201", CallState::incoming)});
    auto m = open(QStringLiteral("c1"));
    QList<QUrl> opened;
    // Collects the addresses instead of opening them. The refused ones are a file URL, the
    // application's own scheme, a script and a bare path without a scheme.
    m->openExternal = [&](const QUrl& u) { opened.push_back(u); };
    for (const char* bad : {"file:///etc/passwd", "talvane:call?number=0900", "javascript:alert(1)", "/tmp/x.wav"})
        m->openLink(QString::fromUtf8(bad));
    EXPECT_TRUE(opened.isEmpty());
    m->openLink(QStringLiteral("https://crm.example.com/lead/4"));
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://crm.example.com/lead/4"))});
}

TEST_F(CallPopupDataTest, AnOdooIntegrationOffersAddToCRMForTheNumber) {
    IntegrationConfig odoo;
    odoo.type = IntegrationType::odoo;
    odoo.enabled = true;
    odoo.settings.insert(QStringLiteral("url"), SecretText::fromString(QStringLiteral("https://odoo.example.com")));
    settings_->addIntegration(odoo);
    // Brackets, spaces and the hyphen must go from the link, which ends in +442079460018.
    publish({makeCall("c1", "+44 (20) 7946-0018", CallState::incoming)});
    auto m = open(QStringLiteral("c1"));
    QTRY_COMPARE_WITH_TIMEOUT(m->crmMode(), QStringLiteral("add"), 2000);
    EXPECT_TRUE(m->addToCRMLink().endsWith(QStringLiteral("&phone=+442079460018")));
    EXPECT_EQ(m->crmEmptyNote(), QStringLiteral("CRM not connected"));
    // The note is worked out on each read, so the open pop-up changes its text without being
    // started again.
    data_.activeIntegrations = true;
    EXPECT_EQ(m->crmEmptyNote(), QStringLiteral("No CRM match"));
}

TEST_F(CallPopupDataTest, AHistoryPanelShowsItsEntryAndHowItEnded) {
    // The last two fields have defaults, so only the rows about a failure or a rejection need to
    // name them.
    struct Case {
        bool answered;
        bool elsewhere;
        std::optional<QString> by;
        CallDirection direction;
        const char* text;
        std::optional<QString> failure = std::nullopt;
        bool rejected = false;
    };
    for (const Case& c : {Case{true, true, QStringLiteral("Grace Hopper"), CallDirection::incoming, "Answered by Grace Hopper"},
                          Case{false, true, std::nullopt, CallDirection::incoming, "Answered elsewhere"},
                          Case{true, false, std::nullopt, CallDirection::incoming, "Answered"},
                          Case{false, false, std::nullopt, CallDirection::outgoing, "Not Answered"},
                          Case{false, false, std::nullopt, CallDirection::incoming, "Missed"},
                          Case{false, false, std::nullopt, CallDirection::outgoing, "Not Answered: 486 Busy Here",
                               QStringLiteral("486 Busy Here")},
                          Case{false, false, std::nullopt, CallDirection::incoming, "Rejected", std::nullopt, true}}) {
        CallHistoryEntry e;
        e.remoteAddress = QStringLiteral("+442079460018");
        e.displayName = QStringLiteral("Margaret Hamilton");
        e.direction = c.direction;
        e.wasAnswered = c.answered;
        e.answeredBy = c.by;
        e.failureReason = c.failure;
        e.wasRejected = c.rejected;
        e.duration = 83;
        e.queueName = QStringLiteral("600");
        // Whether the call was answered elsewhere is told to the history, not set on the entry
        // above, so the entry has to be stored before its panel is made.
        settings_->addToHistory(e, c.elsewhere);
        std::unique_ptr<CallPopupModel> m(CallPopupModel::forHistory(e, &sip_, settings_.get()));
        m->setDataSource(&data_);
        m->start(false);
        EXPECT_EQ(m->historySummary().value("text").toString(), QString::fromUtf8(c.text));
        EXPECT_EQ(m->controls(), QStringLiteral("ended"));
        EXPECT_EQ(m->displayName(), QStringLiteral("Margaret Hamilton"));
        // 83 seconds are one minute and 23; the stored duration is formatted the same way in every
        // row, the unanswered ones included.
        EXPECT_EQ(m->durationText(), QStringLiteral("01:23"));
        EXPECT_EQ(m->cachedCallInfo()->queueName, QStringLiteral("600"));
        EXPECT_NE(m->crmMode(), QStringLiteral("add"));  // a history panel never offers to add
    }
}

}  // namespace callpopupdata_test
