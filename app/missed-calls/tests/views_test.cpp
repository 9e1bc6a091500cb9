// The Missed tab's view-models and views: what a row offers by hold state and connection, the
// detail sheet's footer, the notices and banners, the sheet that follows its entry, and
// pictures of each state under build/screenshots/missed-calls/.
#include "calls/tests/handclock.hpp"
#include "calls/testing/fakesipmanager.hpp"
#include "keychain/filekeychain.hpp"
#include "missed-calls/missedviews.hpp"
#include "missed-calls/tests/boardsupport.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "state/appstate.hpp"
#include "testing/refusingport.hpp"
#include "ui/testing/environment.hpp"
#include "ui/testing/screenshot.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

::testing::Environment* const kViewsEnvironment =
    ::testing::AddGlobalTestEnvironment(new talvane::uitest::OffscreenEnvironment("talvane-missed-calls-view-tests"));

// Broken text becomes an empty object, which feed() then drops because it has no type.
QJsonObject json(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }

// Runs the real manager against a temporary home, a fake call manager and a list that collects the
// frames, so there is no socket to wait for: each frame is in sent_ as soon as the manager hands
// it over.
class MissedViews : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        // Comes before any store is made, so that settings and keys land in the temporary
        // directory and not in the user's home.
        talvane::uitest::pointHomeAt(home_.path());
        keychain_ = std::make_shared<platform::keychain::FileKeychain>((home_.path() + "/keys").toStdString());
        secure_ = std::make_unique<KeychainManager>(QString(), keychain_);
        ProvisioningConfig config;
        config.wsUrl = QStringLiteral("wss://relay.talvane.test/ws/phone");
        ProvisionedSession s;
        s.sessionToken = SecretText::fromString(QStringLiteral("tok-205"));
        s.sipExtension = QStringLiteral("205");
        config.sessions = {s};
        // Saved before the manager is built on the same store; the linked phone that the tests
        // start from depends on it.
        ASSERT_TRUE(secure_->saveSecureCodable(config, ProvisioningManager::storageKey));
        settings_ = std::make_unique<SettingsManager>(secure_.get());
        manager_ = std::make_unique<ProvisioningManager>(ProvisioningManager::defaultEndpoints(), secure_.get());
        manager_->setSettingsManager(settings_.get());
        manager_->setSipManager(&sip_);
        manager_->hooks().wsSendSeam = [this](const QJsonObject& m) {
            sent_ << m;
            return true;
        };
    }
    // Picks the handler by the frame's type. Any type other than the two named here is dropped
    // without a failure.
    void feed(const QByteArray& frame) {
        const QJsonObject o = json(frame);
        const QString type = o.value("type").toString();
        if (type == "smc_status") manager_->handleSmcStatus(o);
        else if (type == "smc_list") manager_->handleSmcList(o);
    }
    // Searches the list as it is now, so a test has to call it again after feeding a list. An id
    // that is not on the board gives null.
    std::shared_ptr<SMCEntry> entry(qint64 id) const {
        for (const auto& e : manager_->smcEntries())
            if (e->id() == id) return e;
        return nullptr;
    }
    void online() { manager_->setWsStatus(ProvisioningWSStatus::connected); }

    // Members are destroyed from the last to the first. The directory stands first because it is
    // deleted with this object, after the stores and the manager that use it.
    QTemporaryDir home_;
    std::shared_ptr<platform::keychain::FileKeychain> keychain_;
    std::unique_ptr<KeychainManager> secure_;
    std::unique_ptr<SettingsManager> settings_;
    FakeSIPManager sip_;
    std::unique_ptr<ProvisioningManager> manager_;
    QList<QJsonObject> sent_;
};

// A member without the braces around it, made to be spliced into the frames built below.
const QByteArray kScope = R"("scope":{"server_id":3,"server_name":"PBX 3","extension":"205"})";
QByteArray status(bool on) { return "{\"type\":\"smc_status\",\"enabled\":" + QByteArray(on ? "true" : "false") + "," + kScope + "}"; }
// The frame ends in "]}", and several tests replace that ending to add statistics. The replacement
// hits every match, so the entries passed in must not contain the same two characters in a row.
QByteArray listOf(const QByteArray& entries) { return "{\"type\":\"smc_list\"," + kScope + ",\"entries\":[" + entries + "]}"; }

// Goes through the five hold states with and without a connection. Losing the connection takes
// away claiming and disables the hand-back, but leaves its entry in place and keeps icon and badge
// as they were.
TEST_F(MissedViews, RowActionsByHoldStateAndConnection) {
    const QString notConnected = "Not connected to the server — the list may be out of date.";
    const struct {
        const char* hold;
        bool offline;
        bool actionable;
        bool handBack;
        bool handBackEnabled;
        QString doubleClickError;
        QString icon;
        QString badge;
    } cases[] = {
        {"open", false, true, false, false, "", "phone.arrow.down.left", ""},
        {"held_by_me", false, true, true, true, "", "person.fill.checkmark", "Yours"},
        {"held_by_other", false, false, false, false, "This caller is already being handled by another extension.", "lock.fill", "Taken"},
        {"awaiting_confirmation", false, false, true, true,
         "This caller has already been called back — waiting for the PBX to confirm.", "clock.arrow.circlepath", "Pending"},
        {"gone_fishing", false, false, false, false, "This entry is in a state this version does not handle yet.",
         "questionmark.circle", "Unavailable"},
        {"open", true, false, false, false, notConnected, "phone.arrow.down.left", ""},
        {"held_by_me", true, false, true, false, notConnected, "person.fill.checkmark", "Yours"},
        {"held_by_other", true, false, false, false, notConnected, "lock.fill", "Taken"},
        {"awaiting_confirmation", true, false, true, false, notConnected, "clock.arrow.circlepath", "Pending"},
        {"gone_fishing", true, false, false, false, notConnected, "questionmark.circle", "Unavailable"},
    };
    // The manager stays connected for the whole table. What makes a round offline is the flag
    // passed to the row, so the refusal checked there is the row's own.
    online();
    feed(status(true));
    MissedBoardModel board;
    board.setProvisioning(manager_.get());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hold) + (c.offline ? " offline" : " online"));
        // The text "gone_fishing" is no known hold state; it shows what a row does with a state
        // that a server might add.
        feed(listOf(R"({"id":41,"caller_number":"0791110022","dial_number":"+41791110022","hold_state":")" + QByteArray(c.hold) + "\"}"));
        const SMCRowActions a = SMCRowActions::of(*entry(41), c.offline);
        EXPECT_EQ(a.actionable, c.actionable);
        // The two agree here because all of these entries have a number to dial. Entry 42 further
        // down has none, and there the claim-and-call is not offered.
        EXPECT_EQ(a.offerClaimAndCall, c.actionable);
        EXPECT_EQ(a.showHandBack, c.handBack);
        EXPECT_EQ(a.handBackEnabled, c.handBackEnabled);
        EXPECT_EQ(a.doubleClickError, c.doubleClickError);
        EXPECT_EQ(a.icon, c.icon);
        EXPECT_EQ(a.badge, c.badge);
        EXPECT_TRUE(a.offerCopy);

        // The row's double click: a call placed, or the sentence in the board's banner.
        MissedRowModel row;
        row.setBoard(&board);
        row.setEntry(entry(41).get());
        row.setOffline(c.offline);
        // Cleared before each double click so that the text read afterwards comes from this round.
        manager_->setSmcClaimError(std::nullopt);
        sip_.makeCallRequests.clear();
        row.doubleClick();
        EXPECT_EQ(sip_.makeCallRequests.size(), c.actionable ? 1 : 0);
        EXPECT_EQ(manager_->smcClaimError().value_or(QString()), c.doubleClickError);
        QStringList menu;
        for (const QVariant& item : row.contextMenu()) menu << item.toMap().value("text").toString();
        // Details and copying are offered in all states; the two actions between them come and go
        // with the hold state. The empty text is an item of its own just before the copy.
        QStringList expected{"Show details"};
        if (c.actionable) expected << "Claim and call back";
        if (c.handBack) expected << "Release hold";
        expected << "" << "Copy number";
        EXPECT_EQ(menu, expected);
        // Removes the call placed in this round so that it is not still active in the next one.
        sip_.setActiveCalls({});
    }

    // Held by me without a number to dial: the triangle, the hand-back, and the sentence why.
    feed(listOf(R"({"id":42,"caller_number":"+41 79 111","hold_state":"held_by_me"})"));
    const SMCRowActions a = SMCRowActions::of(*entry(42), false);
    EXPECT_EQ(a.icon, "exclamationmark.triangle.fill");
    EXPECT_EQ(a.color, "orange");
    EXPECT_EQ(a.badge, "Yours");
    EXPECT_TRUE(a.showHandBack);
    EXPECT_FALSE(a.offerClaimAndCall);
    EXPECT_EQ(a.doubleClickError, "This caller's number could not be normalised, so it cannot be dialled automatically.");
    EXPECT_EQ(a.tooltip,
              "The caller's number could not be normalised, so it cannot be dialled automatically. Displayed number: +41 79 111");

    // Copy number puts the number to dial on the clipboard.
    MissedRowModel row;
    row.setBoard(&board);
    row.setEntry(entry(42).get());
    // With no number to dial, the copy falls back to the caller number as displayed. The sheet's
    // test further down copies the number to dial where there is one.
    row.copyNumber();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "+41 79 111");
}

// Claiming and calling are blocked separately: an entry without a number can be claimed but not
// called, and one awaiting confirmation can be unclaimed but not called again.
TEST_F(MissedViews, TheSheetsFooterFollowsHoldStateConnectionAndBoard) {
    const QString tipClaim = "Hold this caller for your extension without calling yet";
    const QString taken = "Another agent is already handling this caller — you cannot claim or call it.";
    const QString stale = "Not connected to the server — this entry may be out of date, so claiming and calling back are disabled.";
    const QString noNumber = "This caller's number could not be normalised, so it cannot be dialled automatically.";
    const struct {
        const char* hold;
        bool dial, offline, boardOn;
        QString third;
        bool thirdEnabled;
        bool callBack;
        QString blocker, thirdTip, callTip, pill;
    } cases[] = {
        {"open", true, false, true, "Claim", true, true, "", tipClaim, "Claim this caller and dial 201", "Open"},
        {"held_by_me", true, false, true, "Unclaim", true, true, "", "", "Claim this caller and dial 201", "Yours"},
        {"held_by_other", true, false, true, "Claim", false, false, taken, taken, taken, "Taken"},
        {"awaiting_confirmation", true, false, true, "Unclaim", true, false, "", "", "Unavailable", "Pending"},
        {"x", true, false, true, "Claim", false, false, "", "Unavailable", "Unavailable", "Unavailable"},
        {"open", true, true, true, "Claim", false, false, stale, stale, stale, "Open"},
        {"held_by_me", true, true, true, "Unclaim", false, false, stale, "", stale, "Yours"},
        {"open", false, false, true, "Claim", true, false, noNumber, tipClaim, noNumber, "Open"},
        {"open", true, false, false, "Claim", false, false, "", "Unavailable", "Unavailable", "Open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hold) + (c.dial ? "" : " no number") + (c.offline ? " offline" : "") + (c.boardOn ? "" : " board off"));
        SMCEntry e(1);
        // The text "x" becomes the unknown state, as any unrecognised one does.
        e.setHoldState(parseSMCHoldState(QString::fromLatin1(c.hold)));
        if (c.dial) e.setDialNumber(QStringLiteral("201"));
        // Worked out from plain values, without a manager or a view. The last argument is passed
        // as the opposite of offline, so the two agree in all these cases.
        const SMCDetailState s = SMCDetailState::of(e, c.offline, c.boardOn, !c.offline);
        EXPECT_EQ(s.thirdButton, c.third);
        EXPECT_EQ(s.thirdEnabled, c.thirdEnabled);
        EXPECT_EQ(s.canDial, c.callBack);
        EXPECT_EQ(s.blockerText.value_or(QString()), c.blocker);
        // An empty tip in the table means that it is not compared, as in the Unclaim rows. The
        // call-back tip is compared in all of them.
        if (!c.thirdTip.isEmpty()) {
            EXPECT_EQ(s.thirdTooltip, c.thirdTip);
        }
        EXPECT_EQ(s.callBackTooltip, c.callTip);
        EXPECT_EQ(s.pillLabel, c.pill);
    }
}

TEST_F(MissedViews, NoticesBannersAndFigures) {
    MissedBoardModel board;
    board.setProvisioning(manager_.get());
    // No status has come and the connection has not been set, so the board waits and is offline at
    // the same time.
    EXPECT_EQ(board.contentState(), "waiting");
    EXPECT_TRUE(board.offline());
    EXPECT_EQ(board.noticeTitle(), "Waiting for the server…");
    EXPECT_EQ(board.noticeDetail(), "Offline — reconnecting.");
    // The error is shown through the model but lives in the manager, so it reaches the banner
    // without a list or a status coming in.
    manager_->setSmcClaimError(QStringLiteral("This caller is already being handled by another extension."));
    EXPECT_EQ(board.claimError(), "This caller is already being handled by another extension.");
    board.dismissClaimError();
    EXPECT_EQ(board.claimError(), "");

    // The three known reasons have a title that says it all and no detail. Any other gets the
    // general title, and its own text is passed on as the server's reason.
    const struct {
        const char* reason;
        QString title, detail;
    } reasons[] = {{"not_active", "Smart Missed Calls is not active for your account.", ""},
                   {"suspended", "Smart Missed Calls is suspended for your account.", ""},
                   {"no_client", "This extension is not linked to a customer account.", ""},
                   {"maintenance window", "Smart Missed Calls is currently unavailable for your account.", "Server reason: maintenance window"}};
    for (const auto& r : reasons) {
        feed("{\"type\":\"smc_status\",\"enabled\":false,\"reason\":\"" + QByteArray(r.reason) + "\"}");
        EXPECT_EQ(board.contentState(), "off");
        EXPECT_EQ(board.noticeTitle(), r.title);
        EXPECT_EQ(board.noticeDetail(), r.detail);
    }
    // Switched on but without entries: the board is empty, not waiting. The banner speaks of
    // reconnecting only, as there is no list yet that could be out of date.
    feed(status(true));
    EXPECT_EQ(board.contentState(), "empty");
    EXPECT_EQ(board.connectionBannerText(), "Offline — reconnecting.");
    // The replaced ending puts the statistics beside the entries. A rate of 0 is a real figure and
    // must show as "0%", not as the dash for a missing one.
    feed(listOf(R"({"id":1,"caller_number":"201"})").replace("]}", R"(],"stats":{"missed_today":3,"still_open":1,"resolution_rate":0}})"));
    EXPECT_EQ(board.contentState(), "list");
    EXPECT_EQ(board.connectionBannerText(), "Offline — this list is not live and may be out of date.");
    EXPECT_EQ(board.rateFigure(), "0%");
    EXPECT_EQ(board.rateCaption(), "this month");
    EXPECT_EQ(board.extensionBadge(), "Ext 205");
    online();
    EXPECT_FALSE(board.offline());
    // A second scope joins the first instead of replacing it. One rate or one extension can no
    // longer speak for the whole board, so the rate turns into a dash and the badge goes away.
    feed(R"({"type":"smc_list","scope":{"server_id":4},"entries":[{"id":2}],"stats":{"missed_today":1,"still_open":1,"resolution_rate":80}})");
    EXPECT_EQ(board.rateFigure(), "—");
    EXPECT_EQ(board.rateCaption(), "per PBX");
    EXPECT_EQ(board.extensionBadge(), "");
    EXPECT_EQ(board.rows()->rowCount(), 4);  // two sections, each a header and a row
    EXPECT_EQ(board.rows()->kindAt(0), "header");
}

// Without a board there is nothing to wait for: the notice says the board is not connected and
// why, and points to History. With one, the wait for its first status has a bound, after which
// the notice says the board did not come (and whether its server could be reached).
TEST_F(MissedViews, WithoutABoardTheNoticeSaysWhyPointsToHistoryAndTheWaitHasABound) {
    const QString notConnected = "The missed-calls board is not connected";
    const QString ownCalls = "This phone's own missed calls are in History.";
    // A store of its own on the same keychain, with no configuration saved in it: this is what
    // makes the manager unlinked.
    KeychainManager bareSecure(home_.path() + "/bare-secure", keychain_);
    ProvisioningManager bare(ProvisioningManager::defaultEndpoints(), &bareSecure);
    smctest::HandTime time;
    MissedBoardModel unlinked;
    // Set before the manager, because attaching it is what starts the wait; the other way round
    // the wait would run on the model's default scheduler.
    unlinked.setScheduler(time.after());
    unlinked.setProvisioning(&bare);
    EXPECT_EQ(unlinked.contentState(), "notLinked");
    EXPECT_EQ(unlinked.noticeIcon(), "wifi.slash");
    EXPECT_EQ(unlinked.noticeTitle(), notConnected);
    EXPECT_EQ(unlinked.noticeDetail(), "This phone is not linked to a PBX: the shared board needs an extension provisioned "
                                       "by your administrator. " + ownCalls);
    EXPECT_EQ(unlinked.connectionBannerText(), "Not linked to a PBX — Smart Missed Calls needs a provisioned extension.");
    EXPECT_TRUE(unlinked.offerHistory());
    EXPECT_EQ(QStringList({unlinked.missedFigure(), unlinked.openFigure(), unlinked.rateFigure()}),
              QStringList({"—", "—", "—"}))
        << "figures the board never sent read as counts";
    EXPECT_EQ(time.pending(), 0) << "a wait started for a board that does not exist";

    const struct {
        bool connected;
        QString detail;
    } cases[] = {
        {false, "The board's server could not be reached; Talvane Phone keeps trying. " + ownCalls},
        {true, "The board's server has not sent the board; Talvane Phone keeps waiting for it. " + ownCalls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connected ? "connected" : "offline");
        // Takes the shared manager back to having heard nothing from the board; otherwise the
        // second round would start with the list fed in the first.
        manager_->resetSmcBoardState();
        manager_->setWsStatus(c.connected ? ProvisioningWSStatus::connected : ProvisioningWSStatus::reconnecting);
        MissedBoardModel board;
        board.setScheduler(time.after());
        board.setProvisioning(manager_.get());
        EXPECT_EQ(board.contentState(), "waiting");
        EXPECT_FALSE(board.offerHistory());
        // Stops one millisecond short, so that the next step of 1 ms is the one that ends the
        // wait.
        time.advance(MissedBoardModel::kStatusWaitMs - 1);
        EXPECT_EQ(board.contentState(), "waiting");
        // Made after the clock has moved, so that it counts just the signal sent as the wait runs
        // out. Without that signal a view would go on showing the waiting text.
        QSignalSpy changed(&board, &MissedBoardModel::changed);
        time.advance(1);
        EXPECT_GE(changed.count(), 1);
        EXPECT_EQ(board.contentState(), "noAnswer");
        EXPECT_EQ(board.noticeTitle(), notConnected);
        EXPECT_EQ(board.noticeDetail(), c.detail);
        EXPECT_TRUE(board.offerHistory());
        EXPECT_EQ(board.missedFigure(), "—");

        // The board speaks at last: its content, its figures; a later loss of the board waits
        // again, with a bound of its own.
        online();
        // The list is fed before the status that switches the board on; its entry and figures have
        // to be there once both have come.
        feed(listOf(R"({"id":1,"caller_number":"201"})").replace("]}", R"(],"stats":{"missed_today":3,"still_open":1,"resolution_rate":50}})"));
        feed(status(true));
        EXPECT_EQ(board.contentState(), "list");
        EXPECT_FALSE(board.offerHistory());
        EXPECT_EQ(QStringList({board.missedFigure(), board.openFigure(), board.rateFigure()}), QStringList({"3", "1", "50%"}));
        // The board's answer has to leave no wait pending, or it could run out later while the
        // list is showing.
        EXPECT_EQ(time.pending(), 0);
        manager_->resetSmcBoardState();
        EXPECT_EQ(board.contentState(), "waiting");
        // The whole bound has to pass again; none of the time from the first wait is counted.
        time.advance(MissedBoardModel::kStatusWaitMs);
        EXPECT_EQ(board.contentState(), "noAnswer");
    }
}

// The wait for the board counts from the relay's first failure, not from the tab's opening: a
// tab opened 12 s after the relay first failed says the board did not come 3 s later.
TEST_F(MissedViews, TheWaitForTheBoardCountsFromTheRelaysFirstFailure) {
    // A local port that refuses connections makes the relay's failure a real one, without a
    // server.
    const testsupport::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    const quint16 port = closed.port();
    KeychainManager failingSecure(home_.path() + "/failing-secure", keychain_);
    ProvisioningConfig config;
    config.wsUrl = QStringLiteral("wss://localhost:%1/ws/phone").arg(port);
    ProvisionedSession s;
    s.sessionToken = SecretText::fromString(QStringLiteral("tok-205"));
    s.sipExtension = QStringLiteral("205");
    config.sessions = {s};
    ASSERT_TRUE(failingSecure.saveSecureCodable(config, ProvisioningManager::storageKey));
    ProvisioningManager::Endpoints endpoints = ProvisioningManager::defaultEndpoints();
    // Set to the same host as in the stored address; the check of hasWSConfig() below then shows
    // that the manager accepts the configuration.
    endpoints.relayHost = QStringLiteral("localhost");
    // Two clocks are in play: this one drives the relay's attempts, the other one below drives the
    // board's wait. Each is moved by itself.
    auto relayClock = std::make_shared<testsupport::HandClock>();
    endpoints.scheduler = relayClock;
    ProvisioningManager failing(endpoints, &failingSecure);
    ASSERT_TRUE(failing.hasWSConfig());
    failing.connectWebSocket();
    // The refusal comes from the network, so this step waits in real time and not on the
    // hand-moved clock.
    ASSERT_TRUE(testsupport::within(5000, [&] { return failing.wsStatus() == ProvisioningWSStatus::reconnecting; }));
    relayClock->advance(std::chrono::seconds(12));  // a second attempt at 10 s fails too
    // A plain wait of 100 ms with events running, so that the refusal of the second attempt has
    // been handled before the time is read.
    testsupport::within(100, [] { return false; });
    // Still counted from the first failure: had the attempt at 10 s started the count again, this
    // would read 2 s.
    ASSERT_EQ(failing.wsFailingFor(), std::chrono::milliseconds(12000));

    smctest::HandTime time;
    MissedBoardModel board;
    board.setScheduler(time.after());
    board.setProvisioning(&failing);
    EXPECT_EQ(board.contentState(), "waiting");
    // With the 12 s already gone, 2999 ms make 14,999 and one more makes the 15 s bound.
    time.advance(2999);
    EXPECT_EQ(board.contentState(), "waiting");
    time.advance(1);
    EXPECT_EQ(board.contentState(), "noAnswer");
    EXPECT_EQ(board.noticeDetail(), "The board's server could not be reached; Talvane Phone keeps trying. This phone's own missed calls are in History.");
    // Ends the attempts before the manager and the objects it uses go out of scope.
    failing.disconnectWebSocket();
}

// The sheet goes by the entry's place on the board. A change of its hold state keeps the sheet
// open; leaving the list, a board switched off or a call placed from the sheet closes it.
TEST_F(MissedViews, TheSheetClosesWhenItsEntryLeavesOrTheBoardTurnsOff) {
    online();
    feed(status(true));
    feed(listOf(R"({"id":41,"caller_number":"0791110022","dial_number":"201"},{"id":42})"));
    MissedBoardModel board;
    board.setProvisioning(manager_.get());
    board.openDetail(entry(41).get());
    ASSERT_EQ(board.detailEntryObject(), entry(41).get());
    feed(listOf(R"({"id":41,"caller_number":"0791110022","dial_number":"201","hold_state":"held_by_me"},{"id":42})"));
    // The entry is looked up again after the new list, so the sheet has to point to the object
    // that the board holds now.
    EXPECT_EQ(board.detailEntryObject(), entry(41).get());
    feed(listOf(R"({"id":42})"));
    EXPECT_EQ(board.detailEntryObject(), nullptr);

    // Entry 42 is still listed when the board is switched off, so here the status alone closes the
    // sheet.
    board.openDetail(entry(42).get());
    ASSERT_NE(board.detailEntryObject(), nullptr);
    feed(status(false));
    EXPECT_EQ(board.detailEntryObject(), nullptr);

    // Call back from the sheet places the call and closes it.
    feed(status(true));
    feed(listOf(R"({"id":41,"caller_number":"0791110022","dial_number":"201"})"));
    board.openDetail(entry(41).get());
    MissedDetailModel detail;
    detail.setBoard(&board);
    detail.setEntry(entry(41).get());
    detail.callBack();
    EXPECT_EQ(sip_.makeCallRequests.size(), 1);
    EXPECT_EQ(board.detailEntryObject(), nullptr);
}

// Time moved by hand for the sheet's waits.
class SheetTime {
public:
    // The function handed out keeps a pointer to this clock, which must therefore outlive the
    // models that use it. The cancel it returns holds the job itself and can be called after the
    // job has run, with no effect.
    SMCAfter after() {
        return [this](int ms, std::function<void()> work) -> SMCCancel {
            auto job = std::make_shared<Job>(Job{now_ + ms, std::move(work)});
            jobs_.push_back(job);
            return [job] { job->cancelled = true; };
        };
    }
    // Time jumps to its end first, then the due jobs run in the order they were added, not by due
    // time. Work that sets a new wait counts from the end: in advance(1000), a job due at 500 that
    // asks for 200 more gets 1200 and does not run yet.
    void advance(qint64 ms) {
        now_ += ms;
        // Counted by index, with a copy of the pointer, because work may add jobs and make the
        // vector move its contents.
        for (size_t i = 0; i < jobs_.size(); ++i) {
            auto job = jobs_[i];
            if (!job->cancelled && !job->ran && job->due <= now_) {
                // Marked before the work runs, so that work which advances the clock again does
                // not start the same job twice.
                job->ran = true;
                job->work();
            }
        }
    }

private:
    struct Job {
        qint64 due;
        std::function<void()> work;
        bool cancelled = false;
        bool ran = false;
    };
    qint64 now_ = 0;
    std::vector<std::shared_ptr<Job>> jobs_;
};

TEST_F(MissedViews, TheSheetsCRMProgressLastsSixSecondsAndEachCopyResetsOnItsOwn) {
    online();
    feed(status(true));
    feed(listOf(R"({"id":41,"caller_number":"0791110022","dial_number":"+41791110022"})"));
    MissedBoardModel board;
    board.setProvisioning(manager_.get());
    // Settings and lookup belong to the one shared AppState of the process, so what is changed
    // here has to be put back at the end for the tests that follow.
    SettingsManager& hubSettings = AppState::shared().settingsManager();
    CallPopupSettings popup = hubSettings.callPopupSettings();
    popup.showIntegrationData = true;
    hubSettings.setCallPopupSettings(popup);
    QStringList asked;
    std::function<void(CRMAnswers)> answer;
    // Keeps the answer function instead of calling it, so the test decides when the lookup
    // replies. It captures local variables by reference, which is why it has to be taken out again
    // before they go.
    AppState::shared().setCRMLookup([&](const QString& number, std::function<void(CRMAnswers)> done) {
        asked << number;
        answer = std::move(done);
    });

    SheetTime time;
    MissedDetailModel detail;
    detail.setScheduler(time.after());
    detail.setBoard(&board);
    detail.setEntry(entry(41).get());
    EXPECT_EQ(detail.crmState(), "none");
    detail.loadCRMIfNeeded();
    // The lookup is asked for the number to dial, not for the one displayed.
    EXPECT_EQ(asked, QStringList{"+41791110022"});
    EXPECT_EQ(detail.crmState(), "looking");
    // 5999 ms of waiting and 1 more make the six seconds, after which the sheet stops looking
    // although the lookup is still open.
    time.advance(5999);
    EXPECT_EQ(detail.crmState(), "looking");
    time.advance(1);
    EXPECT_EQ(detail.crmState(), "none");

    // A result that comes later still reaches the sheet through the cache.
    IntegrationData found;
    found.source = QStringLiteral("Odoo");
    found.customerName = QStringLiteral("Anna Meier");
    QSignalSpy redraws(&detail, &MissedDetailModel::changed);
    ASSERT_TRUE(answer);
    // The wait has been given up by now, so the late answer has to be accepted all the same and
    // the view told to redraw.
    answer({{QStringLiteral("Odoo"), found}});
    EXPECT_GE(redraws.count(), 1);
    EXPECT_EQ(detail.crmState(), "results");
    EXPECT_FALSE(detail.crmSections().isEmpty());

    // The clock stands at 6000, so the copies fall at 7000 and 8000. The mark goes out at 8500,
    // which is 1500 ms after the first copy: the second one neither cancels that reset nor pushes
    // it back.
    time.advance(1000);
    detail.copyNumber();
    time.advance(1000);
    detail.copyNumber();
    EXPECT_TRUE(detail.copied());
    time.advance(499);
    EXPECT_TRUE(detail.copied());
    time.advance(1);
    EXPECT_FALSE(detail.copied());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "+41791110022");
    // Takes out the function that points to this test's local variables.
    AppState::shared().setCRMLookup({});
    popup.showIntegrationData = false;
    hubSettings.setCallPopupSettings(popup);
}

// ---- pictures

class MissedPictures : public MissedViews {
protected:
    // Loads the view first and then gives it the manager, as the property can be set only on a
    // root that exists. A failed load reports the QML errors, and the caller's assertion ends the
    // test.
    bool show(talvane::uitest::OffscreenView& view) {
        const bool ok = view.load("import Talvane.MissedCalls\nSmartMissedCallsView {}", {});
        if (!ok) ADD_FAILURE() << view.errors().toStdString();
        if (ok) view.root()->setProperty("provisioning", QVariant::fromValue<QObject*>(manager_.get()));
        return ok;
    }
    // A name that is not found reads as not visible, so an item not yet made and a hidden one look
    // the same here.
    static bool visibleItem(talvane::uitest::OffscreenView& view, const QString& name) {
        QObject* item = view.findObject(name);
        return item && item->property("visible").toBool();
    }
    // An object that is not there gives an empty text, which then fails the comparison with an
    // expected one.
    static QString text(talvane::uitest::OffscreenView& view, const QString& name) {
        QObject* o = view.findObject(name);
        return o ? o->property("text").toString() : QString();
    }
};

TEST_F(MissedPictures, NoticesBannersSectionsAndTheSheet) {
    talvane::uitest::OffscreenView view({560, 520});
    ASSERT_TRUE(show(view));
    EXPECT_TRUE(visibleItem(view, "offlineBanner"));
    EXPECT_EQ(text(view, "noticeTitle"), "Waiting for the server…");
    // An empty answer means that no picture was saved, so the test checks the pictures' writing as
    // well as the texts.
    EXPECT_FALSE(view.save("missed-calls", "waiting-offline").isEmpty());

    feed(R"({"type":"smc_status","enabled":false,"reason":"maintenance window"})");
    online();
    // Lets the bindings and the layout catch up with the new state before items are read or a
    // picture is taken. The same pause follows the later changes.
    talvane::uitest::settle(50);
    EXPECT_FALSE(visibleItem(view, "offlineBanner"));
    EXPECT_EQ(text(view, "noticeDetail"), "Server reason: maintenance window");
    EXPECT_FALSE(view.save("missed-calls", "board-off").isEmpty());

    feed(status(true));
    // Covers the case of an empty board that is also offline: the notice says that there are no
    // missed calls, while the banner adds that the connection is gone.
    manager_->setWsStatus(ProvisioningWSStatus::reconnecting);
    talvane::uitest::settle(50);
    EXPECT_EQ(text(view, "noticeTitle"), "No open missed calls");
    EXPECT_EQ(text(view, "offlineText"), "Offline — reconnecting.");
    EXPECT_FALSE(view.save("missed-calls", "empty-offline").isEmpty());

    online();
    // One entry for each known hold state, plus one with neither a name nor a number, so the
    // picture shows the row variants side by side.
    feed(listOf(R"({"id":41,"caller_number":"079 111 00 22","dial_number":"+41791110022","caller_name":"Anna Meier","did":"0445551000","route_label":"Sales","last_queue":"Sales DE","missed_count":3,"max_wait_seconds":125,"last_missed_at":"2026-03-01T09:15:30Z"},
                   {"id":42,"caller_number":"0442223344","dial_number":"0442223344","hold_state":"held_by_me","did":"0445551000","route_label":"0445551000","max_wait_seconds":45},
                   {"id":43,"caller_number":"0319998877","hold_state":"held_by_other","did":"0445551001"},
                   {"id":44,"caller_number":"0611112233","dial_number":"0611112233","hold_state":"awaiting_confirmation"},
                   {"id":45,"caller_number":"","hold_state":"open"})")
             .replace("]}", R"(],"stats":{"missed_today":6,"still_open":4,"resolution_rate":90},"portal_url":"https://portal.example/r/3"})"));
    // A scope with a client id and no server id makes a section of its own beside the first. Its
    // entry has an unrecognised hold state.
    feed(R"({"type":"smc_status","enabled":true,"scope":{"client_id":7,"server_name":"Zurich","extension":"311"}})");
    feed(R"({"type":"smc_list","scope":{"client_id":7,"server_name":"Zurich","extension":"311"},"entries":[{"id":71,"caller_number":"0581234567","dial_number":"0581234567","hold_state":"unknown_state"}],"stats":{"missed_today":2,"still_open":1,"resolution_rate":50},"portal_url":"https://portal.example/r/7"})");
    manager_->setSmcClaimError(QStringLiteral("The server did not confirm the hold on this caller — another agent may already have it."));
    entry(42)->setIsHighlighted(true);
    talvane::uitest::settle(100);
    EXPECT_TRUE(visibleItem(view, "claimErrorBanner"));
    // A section's object is named after the scope's display name, so "PBX 3" with its blank is
    // part of the name.
    EXPECT_TRUE(visibleItem(view, "sectionHeader_PBX 3"));
    EXPECT_TRUE(visibleItem(view, "sectionHeader_Zurich"));
    EXPECT_TRUE(visibleItem(view, "missedRow_41"));
    EXPECT_FALSE(view.save("missed-calls", "sections-and-claim-error").isEmpty());

    manager_->setWsStatus(ProvisioningWSStatus::reconnecting);
    talvane::uitest::settle(50);
    EXPECT_EQ(text(view, "offlineText"), "Offline — this list is not live and may be out of date.");
    EXPECT_FALSE(view.save("missed-calls", "list-offline").isEmpty());
    online();

    // The sheet over the list; it closes when its entry leaves the board.
    auto* board = view.root()->property("board").value<MissedBoardModel*>();
    ASSERT_NE(board, nullptr);
    board->openDetail(entry(41).get());
    talvane::uitest::settle(100);
    EXPECT_TRUE(visibleItem(view, "detailSheet"));
    EXPECT_EQ(text(view, "detailTitle"), "Anna Meier");
    EXPECT_FALSE(view.save("missed-calls", "detail-sheet-open").isEmpty());
    // Opened while the sheet for entry 41 is still showing: the sheet must change over to the new
    // entry, with the text that says why it is blocked.
    board->openDetail(entry(43).get());
    talvane::uitest::settle(100);
    EXPECT_EQ(text(view, "blockerText"), "Another agent is already handling this caller — you cannot claim or call it.");
    EXPECT_FALSE(view.save("missed-calls", "detail-sheet-taken").isEmpty());
    // Replaces the list of the first scope. Entry 43 is no longer in it, so the sheet showing it
    // has to close.
    feed(listOf(R"({"id":41})"));
    talvane::uitest::settle(100);
    EXPECT_FALSE(visibleItem(view, "detailSheet"));
}

// Every address the desktop's handler is asked to open.
// The board's three tiles and the sheet's rows are made once and follow the board in place.
// A tile model that carried the figures was made again at every change of the board (any
// change of the relay link is one), which remade the tiles inside their layout; a change that
// came while that layout was being arranged left it with a tile already gone, and the
// application crashed as the Missed tab opened.
TEST_F(MissedPictures, TheTilesAndTheSheetsRowsAreMadeOnceAndFollowTheBoardInPlace) {
    talvane::uitest::OffscreenView view({560, 520});
    ASSERT_TRUE(show(view));
    online();
    feed(status(true));
    // The called number and the queue are there to give the sheet rows to show. Only the count
    // changes from one call to the next, so the entry stays the same.
    const auto listWith = [](int missedToday) {
        return listOf(R"({"id":41,"caller_number":"0791110022","did":"0445551000","last_queue":"Sales"})")
            .replace("]}", "],\"stats\":{\"missed_today\":" + QByteArray::number(missedToday) +
                               ",\"still_open\":1,\"resolution_rate\":50}}");
    };
    feed(listWith(6));
    talvane::uitest::settle(100);
    // A QPointer turns null when its object is deleted, which is how a tile made again shows up. A
    // plain pointer would go on holding the old address.
    const QPointer<QObject> tile = view.findObject("tile_Missed");
    ASSERT_TRUE(tile);
    // Looks for the figure inside the remembered tile and not in the whole view, so the new number
    // must appear in the same object.
    const auto figure = [&] {
        const QObject* f = tile ? tile->findChild<QObject*>("figure") : nullptr;
        return f ? f->property("text").toString() : QString();
    };
    EXPECT_EQ(figure(), "6");

    auto* board = view.root()->property("board").value<MissedBoardModel*>();
    ASSERT_NE(board, nullptr);
    board->openDetail(entry(41).get());
    talvane::uitest::settle(100);
    const QPointer<QObject> row = view.findObject("detailRow_Queue");
    ASSERT_TRUE(row);

    // Changes of the board that leave the entry as it is: the link drops and comes back, the
    // figures move.
    for (int missedToday : {7, 8}) {
        // Going offline and back changes the board twice without touching its figures; the list
        // after it then moves the count.
        manager_->setWsStatus(ProvisioningWSStatus::reconnecting);
        talvane::uitest::settle(20);
        online();
        feed(listWith(missedToday));
        talvane::uitest::settle(50);
        ASSERT_TRUE(tile) << "the tile was made again";
        // The old object still being alive is not enough: the view must also find that one under
        // the name, and not another made beside it.
        EXPECT_EQ(view.findObject("tile_Missed"), tile.data());
        EXPECT_EQ(figure(), QString::number(missedToday));
        ASSERT_TRUE(row) << "the sheet's row was made again";
        EXPECT_EQ(view.findObject("detailRow_Queue"), row.data());
    }
}

// Catches the addresses handed to the desktop, so the test can read them and no program is
// started. The handler is called by the name of its slot, which is why the class needs Q_OBJECT
// and the generated file included at the end.
class OpenedLinks : public QObject {
    Q_OBJECT
public:
    OpenedLinks() {
        // The unwanted schemes are caught along with the web ones; an address wrongly let through
        // is then recorded instead of reaching the desktop.
        for (const char* scheme : {"file", "http", "https", "smb", "ssh"}) QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~OpenedLinks() override {
        // Gives the schemes back, so that links opened in later tests do not end up here.
        for (const char* scheme : {"file", "http", "https", "smb", "ssh"}) QDesktopServices::unsetUrlHandler(scheme);
    }
    QStringList urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url.toString()); }
};

// The board's links (the relay's portal address, a CRM record's link) open only as web
// addresses: a file or another program's scheme in that text opens nothing.
TEST_F(MissedViews, OnlyAWebAddressFromTheRelayOrACRMIsOpened) {
    OpenedLinks opened;
    MissedBoardModel board;
    // Besides the foreign schemes, the list has a bare path without a scheme, a web address
    // without a host and an empty text.
    for (const QString& address : {QString("file:///etc/passwd"), QString("smb://10.0.0.1/share"), QString("ssh://x"),
                                   QString("/etc/passwd"), QString("https:///nohost"), QString()})
        board.openLink(address);
    EXPECT_TRUE(opened.urls.isEmpty()) << opened.urls.join(" ").toStdString();
    // The counter-check: a proper web address does reach the handler, so the empty list before it
    // was not due to a handler that hears nothing.
    board.openLink("https://crm.example/contacts/7");
    EXPECT_EQ(opened.urls, QStringList{"https://crm.example/contacts/7"});
}

}  // namespace

#include "views_test.moc"
