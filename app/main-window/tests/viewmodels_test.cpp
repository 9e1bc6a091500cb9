// The main window's decisions, through its view-models with the call-control test double.
#include "fakemanagers.hpp"
#include "main-window/accountpill.hpp"
#include "main-window/blfrefresh.hpp"
#include "main-window/divider.hpp"
#include "main-window/mainviewmodel.hpp"
#include "main-window/mainviewperf.hpp"
#include "support.hpp"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QSignalSpy>

#include <cmath>
#include <limits>

namespace {

using mwtest::MainWindowTest;
using mwtest::within;

// ---------------------------------------------------------------- dial field and pad

TEST_F(MainWindowTest, DialPlacesTheTextAsTypedAndEmptiesTheFieldWhateverTheOutcome) {
    // "fake-1" can stand in both accepted cases because each case runs on a FakeSIPManager of its
    // own. The lines are compared whole and in order, so a line added to dial() has to be added
    // here too.
    const struct {
        const char* typed;
        bool refused;
        QStringList lines;
    } cases[] = {
        {"201", false,
         {"[MainView] dial() called with number: '201'", "[MainView] Calling sipManager.makeCall(to: 201)",
          "[MainView] Call created: fake-1"}},
        // Blanks are a number like any other: passed on unchanged, no rules applied here.
        {"  ", false,
         {"[MainView] dial() called with number: '  '", "[MainView] Calling sipManager.makeCall(to:   )",
          "[MainView] Call created: fake-1"}},
        {"bob", true,
         {"[MainView] dial() called with number: 'bob'", "[MainView] Calling sipManager.makeCall(to: bob)",
          "[MainView] makeCall failed: " + SIPError::callFailed("486 Busy Here").errorDescription()}},
    };
    for (const auto& c : cases) {
        FakeSIPManager sip;
        MainViewModel model(&sip, settings_.get());
        // Set before dial(), as it is the outcome the double gives to the next makeCall. An
        // accepted case leaves it alone and gets a call.
        if (c.refused) sip.nextMakeCall = SIPError::callFailed(QStringLiteral("486 Busy Here"));
        model.setDialNumber(QString::fromLatin1(c.typed));
        // Emptied after the setup, so that what the constructor or setDialNumber may log does not
        // count as said by dial().
        log_.lines_.clear();
        model.dial();
        EXPECT_EQ(sip.calls, QStringList{"makeCall " + QString::fromLatin1(c.typed)}) << c.typed;
        ASSERT_EQ(sip.makeCallRequests.size(), 1);
        // The dial field names no account and asks for no supervision; which account the call goes
        // out from is left to the call control.
        EXPECT_FALSE(sip.makeCallRequests[0].account.has_value());
        EXPECT_EQ(sip.makeCallRequests[0].supervision, CallSupervisionMode::none);
        EXPECT_EQ(model.dialNumber(), QString()) << c.typed;
        EXPECT_EQ(log_.said(), c.lines) << c.typed;
    }
}

// A refusal reaches the error banner: the call control's own text when it published one,
// else the refusal's description.
TEST_F(MainWindowTest, ARefusedDialShowsWhyInTheErrorBanner) {
    FakeSIPManager sip;
    MainViewModel model(&sip, settings_.get());
    // The double refuses without publishing a text, so the banner's words come from the model. For
    // this kind of refusal they depend on the stored accounts: with none stored, the advice is to
    // add one.
    sip.nextMakeCall = SIPError::registrationFailed(QStringLiteral("No registered account"));
    model.setDialNumber(QStringLiteral("201"));
    model.dial();
    EXPECT_EQ(sip.currentError(), QStringLiteral("No account to call from. Add your SIP account: click the gear at the "
                                                 "top right, then + under Accounts."));
    EXPECT_EQ(model.dialNumber(), QString());
    // With an account that is not registered, it says where to look.
    SIPAccount stored;
    stored.username = QStringLiteral("alice");
    stored.domain = QStringLiteral("pbx.example.com");
    // Added after the model was made: dial() has to look at the accounts at the time of the
    // refusal. No status is set for alice, so she counts as stored but not registered.
    settings_->addAccount(stored);
    sip.nextMakeCall = SIPError::registrationFailed(QStringLiteral("No registered account"));
    model.setDialNumber(QStringLiteral("201"));
    model.dial();
    EXPECT_TRUE(sip.currentError()->startsWith(QStringLiteral("None of your accounts is registered with the PBX yet.")))
        << sip.currentError()->toStdString();

    // An older error in the banner is replaced by the new refusal.
    sip.setCurrentError(QStringLiteral("Call audio failed: device gone"));
    // The model has to tell a text published during this makeCall from one that was there before.
    // A mere check for an empty banner would leave "Call audio failed" standing. This refusal is
    // shown by its plain description, with no advice on accounts.
    sip.nextMakeCall = SIPError::notInitialized();
    model.setDialNumber(QStringLiteral("202"));
    model.dial();
    EXPECT_EQ(sip.currentError(), QStringLiteral("SIP not initialized"));
}

// Empty means no characters at all: two blanks are dialled, as the first test shows. The second
// log line begins with a blank, and the comparison is exact, so that blank is part of what is
// expected.
TEST_F(MainWindowTest, DialWithAnEmptyFieldOnlyLogs) {
    MainViewModel model(&sip_, settings_.get());
    log_.lines_.clear();
    model.dial();
    EXPECT_TRUE(sip_.calls.isEmpty());
    EXPECT_EQ(log_.said(), (QStringList{"[MainView] dial() called with number: ''", " [MainView] dial() - number is empty"}));
}

TEST_F(MainWindowTest, KeypadAppendsDigitsAsThemselvesAndBackspaceRemovesOneCharacter) {
    MainViewModel model(&sip_, settings_.get());
    for (const char* key : {"*", "0", "#"}) model.pressKey(QString::fromLatin1(key));
    EXPECT_EQ(model.dialNumber(), "*0#");
    model.backspace();
    EXPECT_EQ(model.dialNumber(), "*0");
    model.setDialNumber(QStringLiteral("1"));
    model.backspace();
    EXPECT_EQ(model.dialNumber(), QString());
    model.backspace();  // nothing left: nothing happens
    EXPECT_EQ(model.dialNumber(), QString());
    // A character outside the basic plane goes as a whole, never leaving half a pair.
    model.setDialNumber(QStringLiteral("2") + QString::fromUcs4(U"\U0001F4DE"));
    // U+1F4DE takes two QChars in UTF-16, so the field is three units long here and backspace has
    // to remove two. Taking one would leave "2" and a lone high surrogate.
    model.backspace();
    EXPECT_EQ(model.dialNumber(), "2");

    const QVariantList keys = MainViewModel::dialerKeys();
    // The keypad relies on the order of this list. Index 6 carries PQRS and index 10 is the 0,
    // which fits 1 to 9 at 0 to 8, followed by *, 0 and #.
    ASSERT_EQ(keys.size(), 12);
    EXPECT_EQ(keys[10].toMap().value("digit"), "0");
    EXPECT_EQ(keys[10].toMap().value("letters"), "+");
    EXPECT_EQ(keys[6].toMap().value("letters"), "PQRS");
}

TEST_F(MainWindowTest, TabsOpenOnHistoryAndOnlyARealSwitchIsTimed) {
    MainViewModel model(&sip_, settings_.get());
    EXPECT_EQ(model.selectedTab(), MainViewModel::MainTab::history);
    EXPECT_EQ(MainViewModel::tabTitles(), (QStringList{"Dialer", "History", "Contacts", "Messages", "Missed"}));
    log_.lines_.clear();
    model.setSelectedTab(MainViewModel::MainTab::history);
    // The timing line is written from the event loop, so the loop has to run before an empty log
    // proves that choosing the current tab again is not timed.
    talvane::uitest::settle(10);
    EXPECT_TRUE(log_.lines_.isEmpty());
    model.setSelectedTab(MainViewModel::MainTab::contacts);
    EXPECT_TRUE(log_.lines_.isEmpty()) << "written once the event loop is back, not during the change";
    ASSERT_TRUE(within(1000, [&] { return !log_.lines_.isEmpty(); }));
    // The duration differs from run to run, so the line is checked by its beginning and its end.
    // The name in it is the tab's title.
    EXPECT_TRUE(log_.lines_.first().startsWith("[Perf] tabSwitch.Contacts=")) << log_.lines_.first().toStdString();
    EXPECT_TRUE(log_.lines_.first().endsWith("ms"));
}

TEST(MainViewPerfTest, LinesRoundToWholeMilliseconds) {
    // 12.4 goes down to 12, while 0.5 goes up to 1: a half is rounded up and not to the even
    // neighbour, which would give 0.
    EXPECT_EQ(MainViewPerf::line("tabSwitch.History", 12.4), "[Perf] tabSwitch.History=12ms");
    EXPECT_EQ(MainViewPerf::line("x", 0.5), "[Perf] x=1ms");
    EXPECT_EQ(MainViewPerf::line("x", 43.0), "[Perf] x=43ms");
}

// ---------------------------------------------------------------- divider

TEST(DividerTest, StoredRatiosAreHeldWithinTheLimitsAndNonNumbersGiveTheDefault) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Finite numbers are clamped, so 5.0 becomes 0.85, but infinity gives the default 0.67 and not
    // the nearer limit. Text that reads as a number counts as one. "abc" must not pass as the 0
    // that a failed conversion returns, since clamping would turn that into 0.3.
    const struct {
        QVariant stored;
        double used;
    } cases[] = {
        {QVariant(), 0.67},     {QVariant(0.5), 0.5},      {QVariant(5.0), 0.85},  {QVariant(-1.0), 0.3},
        {QVariant(nan), 0.67},  {QVariant(inf), 0.67},     {QVariant(-inf), 0.67}, {QVariant("abc"), 0.67},
        {QVariant("0.4"), 0.4}, {QVariant(0.3), 0.3},      {QVariant(0.85), 0.85},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(mainwindow::dividerRatioFromStored(c.stored), c.used) << c.stored.toString().toStdString();
}

TEST(DividerTest, ADragMovesTheRatioByDistanceOverHeightWithinTheLimits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The result is start + distance / total, then clamped: 0.67 + 60/600 = 0.77, 0.67 + 200/600
    // is about 1.003 and becomes 0.85, and 0.67 - 300/600 = 0.17 becomes 0.3. An empty ratio means
    // that the caller keeps what it has.
    const struct {
        double start, distance, total;
        std::optional<double> ratio;
    } cases[] = {
        {0.67, 60, 600, 0.77},  {0.67, 200, 600, 0.85}, {0.67, -300, 600, 0.3}, {0.67, 0, 600, 0.67},
        // A stored ratio outside the limits is clamped by the first drag change.
        {5.0, 0, 600, 0.85},
        // No height, or no number: the change is ignored.
        {0.67, 60, 0, std::nullopt},   {0.67, 60, -10, std::nullopt}, {0.67, nan, 600, std::nullopt},
        {0.67, 60, nan, std::nullopt}, {nan, 60, 600, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = mainwindow::draggedDividerRatio(c.start, c.distance, c.total);
        // Compared first and with ASSERT, because reading *c.ratio below is undefined when the
        // case expects no value.
        ASSERT_EQ(got.has_value(), c.ratio.has_value()) << c.start << " " << c.distance << " " << c.total;
        if (got) {
            // The sums are not exact in binary floating point, hence a tolerance here where the
            // stored ratios above are compared as equal doubles.
            EXPECT_NEAR(*got, *c.ratio, 1e-9) << c.start << " " << c.distance << " " << c.total;
        }
    }
}

TEST_F(MainWindowTest, TheWindowClampsAStoredRatioAndStoresWhatADragSets) {
    // Written before the model exists, so that the model starts from it. The block ends this
    // model's life before the next value is stored, and the second model begins at 0.67.
    defaults().setValue("contactsBLFDividerRatio", 5.0);
    {
        MainViewModel model(&sip_, settings_.get());
        EXPECT_DOUBLE_EQ(model.dividerRatio(), 0.85);
    }
    defaults().setValue("contactsBLFDividerRatio", 0.67);
    MainViewModel model(&sip_, settings_.get());
    QSignalSpy dragging(&model, &MainViewModel::dividerDraggingChanged);
    model.dragDivider(0, 600);  // a press: the drag starts and writes the unchanged ratio
    EXPECT_TRUE(model.dividerDragging());
    model.dragDivider(30, 600);
    // Distances count from the press: 0.67 + 60/600 = 0.77. Adding this change to the one before
    // it would give 0.67 + 0.05 + 0.10 = 0.82.
    model.dragDivider(60, 600);  // from the start, not from the last change: no drift
    EXPECT_NEAR(model.dividerRatio(), 0.77, 1e-9);
    // Checked before the drag ends: the ratio is stored while dragging, not on release. defaults()
    // makes a new QSettings, which sees the value because objects for the same application share
    // their data within the process.
    EXPECT_NEAR(defaults().value("contactsBLFDividerRatio").toDouble(), 0.77, 1e-9);
    model.endDividerDrag();
    EXPECT_FALSE(model.dividerDragging());
    // One signal for the press and one for the end; the two moves between them leave the flag as
    // it is and must not signal.
    EXPECT_EQ(dragging.count(), 2);

    // A drag over no height changes and stores nothing, and starts no drag.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN compares false with both limits, so clamping alone would let it through to the ratio
    // and the stored default. These changes have to be dropped before the drag state is touched,
    // or dividerDragging would stay true.
    for (const auto& [distance, total] : {std::pair{60.0, 0.0}, {60.0, -5.0}, {nan, 600.0}, {60.0, nan}}) {
        model.dragDivider(distance, total);
        EXPECT_FALSE(model.dividerDragging());
        EXPECT_NEAR(model.dividerRatio(), 0.77, 1e-9);
        const double stored = defaults().value("contactsBLFDividerRatio").toDouble();
        EXPECT_FALSE(std::isnan(stored));
        EXPECT_NEAR(stored, 0.77, 1e-9);
    }
}

// ---------------------------------------------------------------- banners

TEST_F(MainWindowTest, TurnOffLeavesCaptureForDetailedInSettingsJsonAndStopsTheTrace) {
    // Trace is the level that shows the capture banner. It is set before the model is made, as it
    // would be when a launch finds it in the stored settings.
    UISettings ui = settings_->uiSettings();
    ui.logLevel = LogLevel::trace;
    settings_->setUiSettings(ui);
    MainViewModel model(&sip_, settings_.get());
    EXPECT_TRUE(model.captureBannerVisible());
    log_.lines_.clear();
    model.turnOffCapture();
    EXPECT_FALSE(model.captureBannerVisible());
    EXPECT_EQ(settings_->uiSettings().logLevel, LogLevel::detailed);
    // Changing the stored level is not enough: the call control is told as well, so that a running
    // trace stops at once.
    EXPECT_EQ(sip_.calls, QStringList{"setSipTrace off"});
    EXPECT_TRUE(log_.lines_.contains("[Log] Call traffic capture turned off from the main window"));
    // Read back from disk with no turn of the event loop in between, so the new level has to be in
    // the file by the time turnOffCapture() returns.
    QFile file(settings_->settingsURL());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(stored.value("uiSettings").toObject().value("logLevel").toString(), "detailed");
}

TEST_F(MainWindowTest, AnErrorHidesAfterItsIntervalAndASecondErrorGetsAFullIntervalOfItsOwn) {
    MainViewModel model(&sip_, settings_.get());
    EXPECT_EQ(model.errorHideInterval(), 6000);
    const int interval = 300;  // the 6 s, shortened
    model.setErrorHideInterval(interval);

    QElapsedTimer clock;
    // Started before the error is set, so that the measured time includes the whole interval. The
    // 5000 ms below are just room for a slow machine; the lower bound is what is being tested.
    clock.start();
    sip_.setCurrentError(QStringLiteral("Call failed: 486 Busy Here"));
    EXPECT_EQ(model.errorText(), "Call failed: 486 Busy Here");
    ASSERT_TRUE(within(5000, [&] { return model.errorText().isEmpty(); }));
    EXPECT_GE(clock.elapsed(), interval);

    // The second error comes halfway through the first one's time.
    sip_.setCurrentError(QStringLiteral("first"));
    clock.restart();
    // At 150 of 300 ms the second error replaces the first. Were the first one's timer left
    // running, it would fire about 150 ms later and the check on second.elapsed() would fail.
    talvane::uitest::settle(interval / 2);
    sip_.setCurrentError(QStringLiteral("second"));
    QElapsedTimer second;
    second.start();
    ASSERT_TRUE(within(5000, [&] { return model.errorText().isEmpty(); }));
    EXPECT_GE(second.elapsed(), interval) << "the first error's timer cleared the second";

    // Cleared elsewhere first: nothing left to hide, and a dismissal clears at once.
    sip_.setCurrentError(QStringLiteral("third"));
    model.dismissError();
    EXPECT_FALSE(sip_.currentError().has_value());
}

TEST_F(MainWindowTest, AnErrorStillShownWhenTheWindowGoesIsCleared) {
    auto model = std::make_unique<MainViewModel>(&sip_, settings_.get());
    sip_.setCurrentError(QStringLiteral("Call failed"));
    // The timer that would hide the error goes with the model, while sip_ lives on. Without
    // clearing on destruction the text would stay in the call control and greet the next window.
    model.reset();
    EXPECT_FALSE(sip_.currentError().has_value());
}

TEST_F(MainWindowTest, TheUpdateBannerNeedsBothAnUpdateAndItsVersion) {
    MainViewModel model(&sip_, settings_.get());
    // Declared after the model and so destroyed before it: the model must not touch the manager in
    // its own destructor.
    FakeUpdateManager updates;
    model.setUpdateManager(&updates);
    EXPECT_EQ(model.updateVersion(), QString());
    QSignalSpy changed(&model, &MainViewModel::updateVersionChanged);
    updates.setProperty("updateAvailable", true);
    EXPECT_EQ(model.updateVersion(), QString()) << "no version, no banner";
    updates.setProperty("latestVersion", "2.4.0");
    EXPECT_EQ(model.updateVersion(), "2.4.0");
    // A lower bound, as the signal may also come when the text stays the same, for instance after
    // updateAvailable alone.
    EXPECT_GE(changed.count(), 2);
    model.updateNow();
    EXPECT_TRUE(updates.showUpdateDialog);
}

TEST_F(MainWindowTest, BugAndSuggestionButtonsOnlyOnTheTestingChannel) {
    MainViewModel model(&sip_, settings_.get());
    EXPECT_FALSE(model.feedbackButtonsVisible()) << "no update manager";
    FakeUpdateManager updates;
    model.setUpdateManager(&updates);
    EXPECT_FALSE(model.feedbackButtonsVisible());
    // The channel is followed while the window is open: the buttons appear on this change and go
    // again with "stable" below, without setting the manager anew.
    updates.setProperty("channel", "testing");
    EXPECT_TRUE(model.feedbackButtonsVisible());
    QSignalSpy asked(&model, &MainViewModel::feedbackRequested);
    model.reportBug();
    model.suggestFeature();
    ASSERT_EQ(asked.count(), 2);
    // Both buttons share one signal; its argument tells the receiver which form is wanted.
    EXPECT_EQ(asked[0][0].toString(), "bug");
    EXPECT_EQ(asked[1][0].toString(), "suggestion");
    updates.setProperty("channel", "stable");
    EXPECT_FALSE(model.feedbackButtonsVisible());
}

// ---------------------------------------------------------------- Missed badge

TEST_F(MainWindowTest, TheMissedBadgeShowsTodayAndOpenOnlyOnceTheBoardIsOnAndHasSomething) {
    MainViewModel model(&sip_, settings_.get());
    FakeProvisioningManager provisioning;
    model.setProvisioningManager(&provisioning);
    // The badge needs the board received and enabled, and at least one count above zero. 0 today
    // with 3 open is shown, and so is 4 today with none open; 0 and 0 is not.
    const struct {
        bool received, enabled;
        int today, open;
        bool shown;
    } cases[] = {
        {true, true, 6, 2, true},  {true, true, 0, 3, true},   {true, true, 4, 0, true}, {true, true, 0, 0, false},
        {false, true, 6, 2, false}, {true, false, 6, 2, false},
    };
    for (const auto& c : cases) {
        // The same manager goes from case to case, so the badge also has to follow changes: the
        // fourth case hides what the third one showed.
        provisioning.set(c.received, c.enabled, c.today, c.open);
        EXPECT_EQ(model.missedBadgeVisible(), c.shown) << c.today << "/" << c.open;
        // The counts matter while the badge is visible; what they hold when it is hidden is not
        // laid down here.
        if (c.shown) {
            EXPECT_EQ(model.missedToday(), c.today);
            EXPECT_EQ(model.missedStillOpen(), c.open);
        }
    }
}

// ---------------------------------------------------------------- busy lamps

TEST_F(MainWindowTest, OneRefreshTimerPerCallControlHoweverOftenTheWindowOpens) {
    // Each model is gone at the end of its turn, yet the timer must remain: it is a child of the
    // call control. A timer owned by the model would leave none here, and one made at each start
    // would leave three.
    for (int open = 0; open < 3; ++open) {
        MainViewModel model(&sip_, settings_.get());
        model.startBLFRefreshTimer();
    }
    const auto timers = sip_.findChildren<BLFRefreshTimer*>();
    ASSERT_EQ(timers.size(), 1);
    EXPECT_TRUE(timers[0]->isActive());
    EXPECT_EQ(timers[0]->interval(), 30'000);

    // Called directly, which spares the test the 30 seconds of the interval.
    timers[0]->tick();
    EXPECT_EQ(sip_.calls, QStringList{"refreshBLF"});
    sip_.blfPaused = true;
    timers[0]->tick();
    EXPECT_EQ(sip_.calls, QStringList{"refreshBLF"}) << "a paused tick does nothing";
    // The refresh button does not ask.
    MainViewModel model(&sip_, settings_.get());
    // blfPaused is still true here, so the second "refreshBLF" shows that the pause holds back the
    // timer and not the user.
    model.refreshBLF();
    EXPECT_EQ(sip_.calls, (QStringList{"refreshBLF", "refreshBLF"}));
}

TEST_F(MainWindowTest, TheBLFPaneFollowsTheConfiguredKeys) {
    MainViewModel model(&sip_, settings_.get());
    EXPECT_FALSE(model.hasBLFEntries());
    QSignalSpy changed(&model, &MainViewModel::hasBLFEntriesChanged);
    BLFEntry entry;
    entry.extension_ = QStringLiteral("202");
    settings_->setBlfEntries({entry});
    EXPECT_TRUE(model.hasBLFEntries());
    EXPECT_EQ(changed.count(), 1);
    // The entry has nothing but its extension set, so that is what the key shows as its name.
    EXPECT_EQ(model.blfKeys().value(0).toMap().value("name"), "202");
}

// ---------------------------------------------------------------- account pill

TEST_F(MainWindowTest, WithoutAccountsThePillSaysSoAndHasNoDND) {
    AccountPillModel pill(&sip_, settings_.get());
    EXPECT_FALSE(pill.hasDefaultAccount());
    EXPECT_EQ(pill.defaultLabel(), "No account");
    // Gray stands for having no account at all; an account without a registration is red, as a
    // later test shows.
    EXPECT_EQ(pill.defaultStatus(), "gray");
    EXPECT_TRUE(pill.accounts().isEmpty());
    EXPECT_FALSE(pill.hasAccounts());
}

// Stored accounts whose key is out of reach (the keyring that holds it cannot be reached in
// this launch) are not "no account": the pill and the main window's notice say they are there,
// locked, and what to do; nothing saved meanwhile replaces them, and once the key can be had
// again, Try Again brings them back.
TEST_F(MainWindowTest, StoredAccountsWithoutTheirKeyReadAsLockedAndComeBackOnTryAgain) {
    namespace kc = platform::keychain;
    settings_->addAccount(account("Alice", "alice", true));
    settings_->addAccount(account("Carol", "carol"));
    const QString sealed = settings_->appSupportURL() + "/secure/accounts.enc";
    QFile file(sealed);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    // Kept so that the very same key can be put back later; a different one could not open the
    // file sealed with this one.
    kc::ReadResult key = keychain_->copyMatching("TalvanePhone", "encryptionKey");
    ASSERT_EQ(key.status, kc::kStatusSuccess);
    ASSERT_EQ(keychain_->remove("TalvanePhone", "encryptionKey"), kc::kStatusSuccess);

    // The next launch, without the key.
    KeychainManager secure(QString(), keychain_);
    // A second store over the same folder and keychain plays the relaunched program. settings_
    // will not do, since it has the accounts in memory.
    SettingsManager store(&secure);
    EXPECT_TRUE(store.accounts().isEmpty());
    EXPECT_TRUE(store.accountsLocked());
    EXPECT_FALSE(store.accountsOpening());
    AccountPillModel pill(&sip_, &store);
    EXPECT_EQ(pill.defaultLabel(), "Accounts locked");
    MainViewModel main(&sip_, &store);
    // The keychain answered, without the key: that is what the notice says.
    EXPECT_EQ(main.accountsLockedNotice(),
              "Your accounts are stored, but locked: the key is not in the keyring (another keyring may hold it, or it "
              "was removed). Nothing has been deleted. If another keyring holds the key, unlock that one, then choose "
              "Try Again.");
    (void)store.saveAccounts();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compared byte for byte. The store holds an empty list while locked, and writing that list
    // out would destroy the accounts still sealed in the file.
    EXPECT_EQ(file.readAll(), before) << "a save replaced the accounts it never read";
    file.close();
    main.retryLockedAccounts();  // still out of reach
    EXPECT_TRUE(store.accountsLocked());
    EXPECT_TRUE(log_.lines_.contains("[Settings] Asking the keychain again for the key of the stored accounts"));
    // An account added meanwhile is listed, but the default is still the stored one, locked.
    store.addAccount(account("Bob", "bob"));
    // With no default in the list the pill otherwise shows the first account. That rule must not
    // apply while accounts are locked, or bob would pass for the default in place of Alice.
    EXPECT_EQ(pill.defaultLabel(), "Accounts locked");
    ASSERT_EQ(pill.accounts().size(), 1);
    EXPECT_FALSE(pill.accounts().at(0).toMap().value("isDefault").toBool()) << "bob is ticked as the default";

    // The keyring is back: Try Again, and they are there.
    ASSERT_EQ(keychain_->add("TalvanePhone", "encryptionKey", key.value), kc::kStatusSuccess);
    QSignalSpy notice(&main, &MainViewModel::accountsLockedNoticeChanged);
    // Both spies have to exist before the retry, as a QSignalSpy records nothing that was emitted
    // earlier.
    QSignalSpy late(&store, &SettingsManager::accountsLoadedLate);
    main.retryLockedAccounts();
    EXPECT_EQ(late.count(), 1);
    // Alice and Carol from the file plus Bob, who was added while it was locked: opening merges
    // the two lists and neither replaces the other.
    EXPECT_EQ(store.accounts().size(), 3);
    EXPECT_FALSE(store.accountsLocked());
    EXPECT_GE(notice.count(), 1);
    EXPECT_EQ(main.accountsLockedNotice(), "");
    EXPECT_EQ(pill.defaultLabel(), "Alice");
    // Collecting the labels of the ticked accounts, and not just looking at Alice, also catches a
    // second account marked as default.
    QStringList ticked;
    for (const QVariant& item : pill.accounts())
        if (item.toMap().value("isDefault").toBool()) ticked << item.toMap().value("label").toString();
    EXPECT_EQ(ticked, QStringList{"Alice"});
}

TEST_F(MainWindowTest, TheDotFollowsTheDefaultAccountsRegistration) {
    const SIPAccount alice = account("Alice", "alice", true);
    settings_->setAccounts({alice});
    AccountPillModel pill(&sip_, settings_.get());
    QSignalSpy changed(&pill, &AccountPillModel::changed);
    EXPECT_EQ(pill.defaultStatus(), "red") << "no entry yet";
    const struct {
        RegistrationState state;
        const char* colour;
    } cases[] = {{RegistrationState::none, "red"},     {RegistrationState::progress, "orange"},
                 {RegistrationState::ok, "green"},     {RegistrationState::failed, "red"},
                 {RegistrationState::cleared, "red"}};
    for (const auto& c : cases) {
        // The status is filed under alice's id, which the copy in the settings shares; that id is
        // how the pill finds it.
        setStatus(alice, c.state);
        EXPECT_EQ(pill.defaultStatus(), c.colour);
        EXPECT_EQ(pill.accounts().value(0).toMap().value("status"), c.colour);
    }
    // One signal per status change, even where the colour stays the same, as from failed to
    // cleared. Signalling on a new colour alone would give fewer than five.
    EXPECT_EQ(changed.count(), 5);
}

TEST_F(MainWindowTest, ThePillShowsTheFirstAccountWhenNoneIsDefaultAndNamesByUserName) {
    SIPAccount unnamed = account("", "bob");
    const SIPAccount carol = account("Carol", "carol");
    settings_->setAccounts({unnamed, carol});
    AccountPillModel pill(&sip_, settings_.get());
    EXPECT_EQ(pill.defaultLabel(), "bob");
    const QVariantList items = pill.accounts();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toMap().value("label"), "bob");
    // Showing bob in the pill is a fallback for display: it neither ticks him in the list nor
    // makes him the default.
    EXPECT_FALSE(items[0].toMap().value("isDefault").toBool());
    EXPECT_FALSE(items[1].toMap().value("isDefault").toBool());

    // The account is named by its id as text without braces. Choosing moves the default mark but
    // not the order, so Carol is still at index 1 below.
    pill.chooseAccount(carol.id.toString(QUuid::WithoutBraces));
    EXPECT_EQ(pill.defaultLabel(), "Carol");
    EXPECT_TRUE(pill.accounts().value(1).toMap().value("isDefault").toBool());
    EXPECT_FALSE(pill.accounts().value(0).toMap().value("isDefault").toBool());
}

// A provisioned account's name comes from the provisioning service: the pill shows it as one
// line, its line breaks blanks and its direction controls gone.
TEST_F(MainWindowTest, ThePillShowsAProvisionedNameAsOnePlainLine) {
    // U+2028, a line separator, becomes a blank, and U+202E, which turns the text right to left,
    // is dropped. The tags stay in the label as ordinary characters.
    SIPAccount provisioned = account(QString::fromUtf8("Provisioned (201\u2028\u202E<b>9</b>)"), "201", true);
    // With no name the user name is shown, and it goes through the same cleaning: U+2029 becomes a
    // blank and U+2067 is dropped, leaving "202 x".
    SIPAccount unnamed = account("", QString::fromUtf8("202\u2029\u2067x"));
    settings_->setAccounts({provisioned, unnamed});
    AccountPillModel pill(&sip_, settings_.get());
    EXPECT_EQ(pill.defaultLabel(), "Provisioned (201 <b>9</b>)");
    EXPECT_EQ(pill.accounts().value(1).toMap().value("label").toString(), "202 x");
}

TEST_F(MainWindowTest, DNDForOneOfTwoAccountsReadsOnAndOnePressClearsBoth) {
    const SIPAccount a = account("A", "a", true), b = account("B", "b");
    settings_->setAccounts({a, b});
    // Just the account that is not the default: the button reads on as soon as one account has it,
    // whichever that is.
    settings_->setDndAccounts({b.id});
    AccountPillModel pill(&sip_, settings_.get());
    EXPECT_TRUE(pill.dndOn());
    EXPECT_EQ(pill.dndTooltip(), "Turn off Do Not Disturb");
    pill.toggleDND();
    EXPECT_FALSE(pill.dndOn());
    EXPECT_TRUE(settings_->dndAccounts().isEmpty());
    EXPECT_EQ(pill.dndTooltip(), "Turn on Do Not Disturb — incoming calls are declined");
    pill.toggleDND();
    // Turning on covers both accounts. The earlier state, with b alone, is not remembered, so two
    // presses lead from {b} to {a, b}.
    EXPECT_EQ(settings_->dndAccounts(), (UuidSet{a.id, b.id}));
}

}  // namespace
