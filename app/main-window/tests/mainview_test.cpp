// MainView.qml rendered offscreen at 380×600 with real pointer and key events: the tabs, the
// dialler, the banners, the account pill, the divider and the Missed badge. Pictures go to
// build/screenshots/main-window/.
#include "fakemanagers.hpp"
#include "main-window/accountpill.hpp"
#include "main-window/blfrefresh.hpp"
#include "main-window/composemodel.hpp"
#include "main-window/mainviewmodel.hpp"
#include "support.hpp"

#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// Drives the main window's models and its loaded QML together, over a fake call control (sip_) and
// the settings of the base fixture. SetUp builds the models and open() makes the window later, so
// a test can first store settings, errors or defaults that the first frame must show. Clicks and
// keys go to the window, settle() then lets it catch up, and the checks compare the QML items with
// the models and with the calls the fake recorded. The plugin import links the QML module in, so
// that the import line in open() resolves.
Q_IMPORT_QML_PLUGIN(Talvane_MainWindowPlugin)

namespace {

using mwtest::within;
using talvane::uitest::OffscreenView;
using talvane::uitest::settle;

const QString kArea = QStringLiteral("main-window");

class MainViewTest : public mwtest::MainWindowTest {
protected:
    // The base fixture goes first, because both models are built on its settings_ pointer.
    void SetUp() override {
        MainWindowTest::SetUp();
        model_ = std::make_unique<MainViewModel>(&sip_, settings_.get());
        pill_ = std::make_unique<AccountPillModel>(&sip_, settings_.get());
    }
    // The view goes first: its QML was given raw pointers to both models and must not outlive
    // them.
    void TearDown() override {
        view_.reset();
        pill_.reset();
        model_.reset();
    }
    // The window receives the model pointers once, at load. A test that replaces model_ therefore
    // has to drop the view first and call open() again. A failed ASSERT here leaves open(), not
    // the test that called it.
    void open() {
        view_ = std::make_unique<OffscreenView>(QSize(380, 600));
        ASSERT_TRUE(view_->load("import Talvane.MainWindow\nMainView {}",
                                {{"viewModel", QVariant::fromValue(model_.get())},
                                 {"pillModel", QVariant::fromValue(pill_.get())}}))
            << view_->errors().toStdString();
    }
    QQuickItem* item(const QString& name) { return view_->find<QQuickItem>(name); }
    // An item squeezed to zero width or height counts as hidden, and so does one hidden through
    // its parent. A name that is not found gives false too, so a misspelt name passes an
    // EXPECT_FALSE.
    bool shown(const QString& name) {
        QQuickItem* i = item(name);
        return i && i->isVisible() && i->width() > 0 && i->height() > 0;
    }
    // Scene coordinates serve as window coordinates for the mouse events. The point holds for the
    // layout at the time of the call, so ask again after something moves.
    QPoint centreOf(QQuickItem* i) { return i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint(); }
    void click(const QString& name) {
        QQuickItem* i = item(name);
        ASSERT_NE(i, nullptr) << name.toStdString();
        QTest::mouseClick(&view_->window(), Qt::LeftButton, {}, centreOf(i));
        settle(20);
    }
    // Keys go to the window, which hands them to the item with active focus; focus the field
    // first. There is no settle() here, so callers wait before reading bindings.
    void typeText(const char* text) {
        for (const char* c = text; *c; ++c) QTest::keyClick(&view_->window(), *c);
    }
    // The named item must exist, as the pointer is used without a check.
    QString textOf(const QString& name) { return item(name)->property("text").toString(); }
    void save(const QString& name) { EXPECT_FALSE(view_->save(kArea, name).isEmpty()) << name.toStdString(); }

    // Declared before view_, so that the reverse order of destruction also takes the window down
    // before the models.
    std::unique_ptr<MainViewModel> model_;
    std::unique_ptr<AccountPillModel> pill_;
    std::unique_ptr<OffscreenView> view_;
};

TEST_F(MainViewTest, EachTabShowsItsContentAndTabsNotBuiltSaySo) {
    open();
    EXPECT_EQ(model_->selectedTab(), MainViewModel::MainTab::history);
    const struct {
        const char* tab;
        const char* content;
    } tabs[] = {{"Dialer", "dialerView"},     {"History", "historyList"}, {"Contacts", "contactsList"},
                {"Messages", "messagingNotConfigured"}, {"Missed", "missedBoard"}};
    // The table starts with Dialer because History is already selected: every click is then a real
    // change of tab.
    for (const auto& t : tabs) {
        click(QStringLiteral("tab_") + t.tab);
        // Ties the item name to the enum: clicking tab_Dialer must select the tab whose title is
        // "Dialer".
        EXPECT_EQ(MainViewModel::tabTitle(model_->selectedTab()), t.tab);
        EXPECT_TRUE(shown(QString::fromLatin1(t.content))) << t.tab;
        save(QStringLiteral("tab-") + QString::fromLatin1(t.tab).toLower());
    }
    // No keys configured: the lower pane says how to add some.
    EXPECT_TRUE(shown("blfEmptyState"));
    EXPECT_FALSE(shown("blfKeys"));
}

TEST_F(MainViewTest, KeypadClicksEditTheHeaderFieldAndTheCallKeyDials) {
    open();
    click("tab_Dialer");
    EXPECT_FALSE(item("dialerCallButton")->isEnabled()) << "nothing to dial yet";
    EXPECT_FALSE(shown("backspaceButton"));
    save("dialer-empty");
    // The part after key_ is the character the key enters, so these three clicks build "*0#" in
    // that order.
    for (const char* key : {"key_*", "key_0", "key_#"}) click(QString::fromLatin1(key));
    EXPECT_EQ(model_->dialNumber(), "*0#");
    EXPECT_EQ(textOf("dialField"), "*0#");
    EXPECT_EQ(textOf("dialerNumber"), "*0#");
    click("backspaceButton");
    EXPECT_EQ(textOf("dialField"), "*0");
    // Return dials while the call button shows, though the focus is not in the field.
    ASSERT_FALSE(item("dialField")->hasActiveFocus());
    // Sent to the window with the focus elsewhere, so the dialling has to come from a window-wide
    // key, not from the field's own handler.
    QTest::keyClick(&view_->window(), Qt::Key_Return);
    settle(20);
    EXPECT_EQ(sip_.calls, QStringList{"makeCall *0"});
    // Emptied so that the next comparison sees just the call made after it.
    sip_.calls.clear();

    // Set through the model this time, to check the other direction: the buttons and texts must
    // follow a number that was not typed.
    model_->setDialNumber(QStringLiteral("201"));
    settle(20);
    EXPECT_TRUE(item("dialerCallButton")->isEnabled());
    EXPECT_TRUE(shown("callButton"));
    EXPECT_TRUE(shown("clearButton"));
    save("dialer-201");
    click("dialerCallButton");
    EXPECT_EQ(sip_.calls, QStringList{"makeCall 201"});
    EXPECT_EQ(textOf("dialField"), QString());
    EXPECT_EQ(textOf("dialerNumber"), "Enter number");
}

TEST_F(MainViewTest, TypingANumberAndReturnCallsItAndEmptiesTheField) {
    open();
    QQuickItem* field = item("dialField");
    ASSERT_NE(field, nullptr);
    field->forceActiveFocus();
    typeText("201");
    settle(20);
    EXPECT_EQ(model_->dialNumber(), "201");
    QTest::keyClick(&view_->window(), Qt::Key_Return);
    settle(20);
    EXPECT_EQ(sip_.calls, QStringList{"makeCall 201"});
    EXPECT_EQ(textOf("dialField"), QString());
    EXPECT_FALSE(shown("callButton"));

    // A refused call shows call control's error in the banner; the field is empty all the same.
    sip_.nextMakeCall = SIPError::callFailed(QStringLiteral("486 Busy Here"));
    typeText("202");
    QTest::keyClick(&view_->window(), Qt::Key_Return);
    // The banner follows currentError, which the test sets by hand here; refusing the call through
    // nextMakeCall is a separate step.
    sip_.setCurrentError(SIPError::callFailed(QStringLiteral("486 Busy Here")).errorDescription());
    settle(400);  // the banner slides in over 250 ms
    EXPECT_EQ(textOf("dialField"), QString());
    EXPECT_TRUE(shown("errorBanner"));
    click("dismissErrorButton");
    // Dismissing must clear the error in call control itself, not merely hide the strip.
    EXPECT_FALSE(sip_.currentError().has_value());
    settle(400);  // it slides out over 250 ms
    EXPECT_FALSE(shown("errorBanner"));
}

TEST_F(MainViewTest, TheBannersShowTheirTextsAndActions) {
    // Changes one field of a copy and writes the whole back, so the other UI settings keep their
    // values.
    UISettings ui = settings_->uiSettings();
    ui.logLevel = LogLevel::trace;
    settings_->setUiSettings(ui);
    FakeUpdateManager updates;
    updates.updateAvailable = true;
    updates.latestVersion = QStringLiteral("2.4.0");
    model_->setUpdateManager(&updates);
    sip_.setCurrentError(QStringLiteral("Call failed: the account alice@127.0.0.1 is not registered, so the call "
                                        "to 201 could not be placed; check the account settings and try again"));
    open();
    EXPECT_TRUE(shown("captureBanner"));
    EXPECT_TRUE(shown("updateBanner"));
    EXPECT_TRUE(shown("errorBanner"));
    save("banners");

    QSignalSpy settingsAsked(model_.get(), &MainViewModel::settingsRequested);
    QQuickItem* capture = item("captureBanner");
    // Aims 40 pixels from the left edge instead of using click(), since the point must hit the
    // strip itself and not turnOffButton, which has its own action.
    QTest::mouseClick(&view_->window(), Qt::LeftButton, {}, capture->mapToScene(QPointF(40, capture->height() / 2)).toPoint());
    EXPECT_EQ(settingsAsked.count(), 1) << "a click on the strip opens the settings";
    click("turnOffButton");
    // Still 1: the button's click must not reach the strip beneath it as well.
    EXPECT_EQ(settingsAsked.count(), 1) << "the button does its own work";
    EXPECT_EQ(settings_->uiSettings().logLevel, LogLevel::detailed);
    EXPECT_FALSE(shown("captureBanner"));
    click("updateNowButton");
    EXPECT_TRUE(updates.showUpdateDialog);
}

TEST_F(MainViewTest, ThePillShowsNoAccountThenEachRegistrationColourAndDND) {
    open();
    EXPECT_EQ(textOf("accountLabel"), "No account");
    EXPECT_FALSE(shown("dndButton"));
    save("pill-no-account");

    const SIPAccount alice = account("Alice", "alice", true);
    settings_->setAccounts({alice, account("", "bob")});
    const struct {
        std::optional<RegistrationState> state;
        QColor colour;
        const char* shot;
    } cases[] = {{std::nullopt, QColor("#ff3b30"), "pill-red"},
                 {RegistrationState::progress, QColor("#ff9500"), "pill-orange"},
                 {RegistrationState::ok, QColor("#34c759"), "pill-green"}};
    for (const auto& c : cases) {
        // With nullopt no status is reported at all, which must look red. That case has to run
        // before the others have given alice a status.
        if (c.state) setStatus(alice, *c.state);
        settle(20);
        EXPECT_EQ(textOf("accountLabel"), "Alice");
        EXPECT_EQ(item("statusDot")->property("color").value<QColor>(), c.colour) << c.shot;
        EXPECT_EQ(textOf("dndState"), "OFF");
        save(QString::fromLatin1(c.shot));
    }
    click("dndButton");
    EXPECT_TRUE(settings_->isDNDEnabledForAnyAccount());
    EXPECT_EQ(textOf("dndState"), "ON");
    save("pill-dnd-on");

    click("accountMenuButton");
    // A popup is not a QQuickItem, hence findObject(). Its opened property turns true once the
    // opening transition has ended, so it is polled.
    EXPECT_TRUE(within(2000, [&] { return view_->findObject("accountMenu")->property("opened").toBool(); }));
    save("pill-menu");
}

TEST_F(MainViewTest, DraggingTheDividerStoresTheRatioAndAStoredOutlierIsClamped) {
    defaults().setValue("contactsBLFDividerRatio", 5.0);
    // SetUp built a model before the 5.0 was stored, so a new one is made to start from that
    // value. It must come out as 0.85, the upper limit.
    model_ = std::make_unique<MainViewModel>(&sip_, settings_.get());
    open();
    QQuickItem* content = item("contentArea");
    QQuickItem* upper = item("upperPane");
    ASSERT_TRUE(content && upper);
    EXPECT_DOUBLE_EQ(model_->dividerRatio(), 0.85);
    // The ratio's share, short of what the busy-lamp pane needs at least (its empty state).
    const double least = item("lowerPane")->implicitHeight();
    EXPECT_GT(least, 0);
    // The smaller bound wins. With 500 pixels of content and a least height of 100, the ratio
    // alone would give 425, but the upper pane gets 400.
    EXPECT_NEAR(upper->height(), std::min(content->height() * 0.85, content->height() - least), 1.0);
    EXPECT_GE(item("lowerPane")->height(), least - 1.0);

    defaults().setValue("contactsBLFDividerRatio", 0.67);
    // The window still points at the old model, so it must go before model_ is replaced.
    view_.reset();
    model_ = std::make_unique<MainViewModel>(&sip_, settings_.get());
    open();
    content = item("contentArea");
    QQuickItem* divider = item("resizableDivider");
    const double height = content->height();
    // Taken once before the press: the divider moves along with the pointer, and the later
    // positions must count from where the drag began.
    const QPoint start = centreOf(divider);
    QTest::mousePress(&view_->window(), Qt::LeftButton, {}, start);
    settle(20);
    EXPECT_TRUE(model_->dividerDragging());
    save("divider-dragging");
    for (int step = 10; step <= 40; step += 10) {
        QTest::mouseMove(&view_->window(), start + QPoint(0, step));
        settle(10);
    }
    QTest::mouseRelease(&view_->window(), Qt::LeftButton, {}, start + QPoint(0, 40));
    settle(20);
    EXPECT_FALSE(model_->dividerDragging());
    // The ratio grows by the distance dragged over the content height: 40 pixels of 500 would turn
    // 0.67 into 0.75.
    EXPECT_NEAR(model_->dividerRatio(), 0.67 + 40.0 / height, 1e-6);
    EXPECT_NEAR(defaults().value("contactsBLFDividerRatio").toDouble(), 0.67 + 40.0 / height, 1e-6);
    EXPECT_NEAR(item("upperPane")->height(), height * model_->dividerRatio(), 1.0);
}

TEST_F(MainViewTest, TheMissedTabCarriesTodayAndOpenCounts) {
    FakeProvisioningManager provisioning;
    model_->setProvisioningManager(&provisioning);
    open();
    EXPECT_FALSE(shown("missedBadge"));
    // Measured before the counts arrive, as the width the badge has to exceed.
    const double plainWidth = item("tab_Missed")->width();
    provisioning.set(true, true, 6, 2);
    settle(20);
    EXPECT_TRUE(shown("missedBadge"));
    EXPECT_EQ(item("missedBadge")->property("plainText").toString(), "6/2");
    // The tab grows at the next layout pass, which a busy machine runs a moment later.
    EXPECT_TRUE(within(5000, [&] { return item("tab_Missed")->width() > plainWidth; }))
        << item("tab_Missed")->width() << " against " << plainWidth << " without the badge";
    save("missed-badge");
}

TEST_F(MainViewTest, ReopeningTheWindowThreeTimesKeepsOneRefreshEvery30Seconds) {
    for (int i = 0; i < 3; ++i) {
        // Window and model are replaced on every round while sip_ stays, so whatever a round
        // leaves behind on sip_ adds up.
        open();
        view_.reset();
        model_ = std::make_unique<MainViewModel>(&sip_, settings_.get());
    }
    open();
    const auto timers = sip_.findChildren<BLFRefreshTimer*>();
    // The timer is a child of sip_, not of a window or model. Four models have been made by now,
    // so one timer per model, left in place, would give 4 here.
    ASSERT_EQ(timers.size(), 1);
    EXPECT_TRUE(timers[0]->isActive());
    EXPECT_EQ(timers[0]->interval(), 30'000);
    sip_.calls.clear();
    // Fires the refresh by hand instead of waiting 30 seconds.
    timers[0]->tick();
    EXPECT_EQ(sip_.calls, QStringList{"refreshBLF"});
    click("blfRefreshButton");
    EXPECT_EQ(sip_.calls, (QStringList{"refreshBLF", "refreshBLF"}));
}

TEST_F(MainViewTest, ConfiguredKeysReplaceTheEmptyState) {
    open();
    EXPECT_TRUE(shown("blfEmptyState"));
    QList<BLFEntry> entries;
    for (const char* name : {"Bob", "Carol", "Dave", "Reception desk", "Warehouse"}) {
        BLFEntry e;
        e.displayName = QString::fromLatin1(name);
        // The size is read before the entry is added, so the extensions run from 201 to 205.
        e.extension_ = QStringLiteral("20%1").arg(entries.size() + 1);
        entries.push_back(e);
    }
    // Stored while the window is open, so the pane has to react to the change and not just read
    // the keys at load.
    settings_->setBlfEntries(entries);
    settle(20);
    EXPECT_FALSE(shown("blfEmptyState"));
    EXPECT_TRUE(shown("blfKeys"));
    save("blf-keys");
}

// The compose window is no part of the main window's first frame: made the first time a
// message is composed, then kept, so a second compose reuses it.
TEST_F(MainViewTest, TheComposeWindowIsMadeWhenFirstShownAndThenKept) {
    open();
    QQuickItem* slot = item("composeSlot");
    ASSERT_NE(slot, nullptr);
    // Reads the slot anew at each call and gives null while it holds no window.
    const auto window = [&] { return qobject_cast<QQuickWindow*>(slot->property("item").value<QObject*>()); };
    EXPECT_EQ(window(), nullptr) << "made with the main window";
    model_->compose()->showCompose(QString(), QString());
    settle(20);
    QQuickWindow* made = window();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->objectName(), "composeWindow");
    EXPECT_TRUE(made->isVisible());
    model_->compose()->dismiss();
    settle(20);
    // Comparing pointers shows that dismissing hid the same window; a destroyed and rebuilt one
    // would not do.
    EXPECT_EQ(window(), made);
    EXPECT_FALSE(made->isVisible());
    model_->compose()->showCompose(QString(), QString());
    settle(20);
    EXPECT_EQ(window(), made);
    EXPECT_TRUE(made->isVisible());
}

}  // namespace
