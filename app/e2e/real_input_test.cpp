// What only a person's own pointer and keys show, through the running application's windows
// under Xvfb and openbox, with a private home, session bus and Secret Service: the input is
// real X input (the driver's XTEST connection), so grabs, focus and stacking are the X
// server's and the window manager's, not the toolkit's idea of them.
// - A column of the History table, and one of the Contacts table, dragged narrower stays so,
//   a second drag on the same handle moves it again, and the widths survive a relaunch; no
//   launch logs a binding loop; the window manager shows the main window's own title.
// - The account menu closes after a choice, on Escape and on a click outside it (on the
//   desktop, or in the window, where that click acts on nothing else), and a later click where
//   it was does not change the default account.
// - An account's 60-character name is elided in the account menu, inside the menu.
// - The New Contact sheet under the kept-aside banner shows Cancel and Save whole, and Return
//   in a field saves it.
// - The error banner slides out (by its timer and by its cross): what lies below moves over
//   several frames, never by the banner's whole height at once.
// - The settings and main windows come up wholly on the screen: one left hanging off its
//   bottom edge, or made taller than the screen, is moved and sized onto it when shown again.
// - The tray icon's panel (with a tray host at the top edge of the screen) opens below its
//   icon, not over it, and closes with Escape, with a click outside it and with "Open Phone".
#include "calls/commandhooks.hpp"
#include "calls/sipmanager.hpp"
#include "e2e/driver.hpp"
#include "e2e/xinput.hpp"
#include "main-window/contactsmanager.hpp"
#include "main-window/mainviewmodel.hpp"
#include "settings/store/callhistorystore.hpp"
#include "settings/store/files.hpp"
#include "settings/store/jsonfilestore.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/application.hpp"
#include "shell/screenfit.hpp"
#include "shell/shellwindows.hpp"
#include "shell/singleinstance.hpp"
#include "state/appstate.hpp"
#include "state/logfilemanager.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QImage>
#include <QMutex>
#include <QPixmap>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QScreen>
#include <QStyleHints>
#include <QSettings>
#include <QSet>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTest>

#include <cmath>
#include <memory>

namespace real_input_e2e_test {

using namespace talvane::e2e;

// Every message the toolkit and QML log while a test runs, passed on as before.
QMutex logged;
QStringList messages;
QtMessageHandler earlier = nullptr;
void keep(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    {
        QMutexLocker hold(&logged);
        messages << text;
    }
    if (earlier) earlier(type, context, text);
}
QStringList messagesWith(const QString& part) {
    QMutexLocker hold(&logged);
    return messages.filter(part);
}

double widthOf(const QString& objectName) {
    QQuickItem* item = find(objectName);
    return item ? item->width() : -1;
}

class RealInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(realInput()) << "the driver has no X display with XTEST: the test runs under xvfb-run";
        // One claim for the program: every launch in it is the first instance.
        static const SingleInstance::Claim claim = [] {
            QString error;
            const auto made = SingleInstance::claim(&error);
            if (made != SingleInstance::Claim::first) qWarning("single instance: %s", qPrintable(error));
            return made;
        }();
        ASSERT_EQ(claim, SingleInstance::Claim::first);
        QMutexLocker hold(&logged);
        messages.clear();
    }
    void TearDown() override { quit(); }

    void launch() {
        app = std::make_unique<Application>(QStringList());
        ASSERT_TRUE(waitFor([&] { return main() && main()->isExposed(); }, 10000)) << "the main window did not come up";
    }
    void quit() {
        if (!app) return;
        app->callControl().shutdown();
        app.reset();
        QTest::qWait(100);
    }
    QQuickWindow* main() const { return app ? app->windows().mainWindow() : nullptr; }

    std::unique_ptr<Application> app;
};

// The lists whose columns a person drags: the tab that shows the list and the two columns
// either side of its first handle. Both use the same header, each keeps widths of its own.
struct ColumnList {
    const char* tab;
    const char* left;
    const char* right;
};
const ColumnList columnLists[] = {
    {"tab_History", "columnTitle-name", "columnTitle-number"},
    {"tab_Contacts", "columnTitle-name", "columnTitle-phone"},
};

TEST_F(RealInput, AColumnDragInHistoryAndContactsMovesTheHandleEveryTimeAndSurvivesARelaunch) {
    {
        // A few calls in the history and a few contacts in the address book, so both tables
        // show rows under their headers.
        appstore::AppFolder folder(appfiles::applicationFolder());
        ASSERT_FALSE(folder.prepare());
        CallHistoryStore history(folder);
        history.load();
        for (const char* number : {"201", "2025550143", "+44 20 7946 0321"}) {
            CallHistoryEntry entry;
            entry.remoteAddress = QString::fromLatin1(number);
            entry.duration = 754;
            const appstore::Saved saved = history.add(entry, false);
            ASSERT_TRUE(saved) << "the history could not be written: " << saved.error().message.toStdString();
        }
        QFile book(appfiles::applicationFolder() + QStringLiteral("/address_book.json"));
        ASSERT_TRUE(book.open(QIODevice::WriteOnly));
        book.write(R"([{"id":"c1","name":"Ann Archer","phoneNumbers":["201"],"emails":[]},)"
                   R"({"id":"c2","name":"Bea Brook","phoneNumbers":["+44 20 7946 0321"],"emails":[]}])");
    }
    const auto open = [&](const ColumnList& list) {
        QQuickItem* tab = waitForItem(QString::fromLatin1(list.tab));
        if (!tab) return false;
        click(*tab);
        // The other tab's header hides with its page: the one found is this list's.
        return waitFor([&] { return find(QString::fromLatin1(list.right)) && find(QStringLiteral("columnHandle0")); }, 5000);
    };
    launch();
    double dragged[std::size(columnLists)] = {};
    for (std::size_t i = 0; i < std::size(columnLists); ++i) {
        const ColumnList& list = columnLists[i];
        SCOPED_TRACE(list.tab);
        ASSERT_TRUE(open(list)) << "the tab shows no column handle";
        const double left = widthOf(QString::fromLatin1(list.left));
        const double right = widthOf(QString::fromLatin1(list.right));
        ASSERT_GT(left, 0);

        // The first handle dragged 10 points left, then 6 back (the window's first size
        // leaves the columns little to give above their least widths).
        drag(*find(QStringLiteral("columnHandle0")), QPointF(-10, 0));
        EXPECT_NEAR(widthOf(QString::fromLatin1(list.left)), left - 10, 1.5) << "the drag moved nothing";
        EXPECT_NEAR(widthOf(QString::fromLatin1(list.right)), right + 10, 1.5);
        drag(*find(QStringLiteral("columnHandle0")), QPointF(6, 0));
        dragged[i] = widthOf(QString::fromLatin1(list.left));
        EXPECT_NEAR(dragged[i], left - 4, 1.5) << "the second drag on the same handle moved nothing";
        screenshot(*main(), QString::fromLatin1(list.tab).mid(4).toLower() + QStringLiteral("-column-dragged"));
    }

    quit();
    launch();
    for (std::size_t i = 0; i < std::size(columnLists); ++i) {
        const ColumnList& list = columnLists[i];
        SCOPED_TRACE(list.tab);
        ASSERT_TRUE(open(list)) << "after the relaunch the tab shows no column handle";
        EXPECT_NEAR(widthOf(QString::fromLatin1(list.left)), dragged[i], 1.5) << "the dragged width did not survive the relaunch";
        screenshot(*main(), QString::fromLatin1(list.tab).mid(4).toLower() + QStringLiteral("-column-after-relaunch"));
    }

    EXPECT_EQ(titleOnScreen(*main()).toStdString(), "Talvane Phone v" + QCoreApplication::applicationVersion().toStdString())
        << "the title the window manager shows";

    EXPECT_TRUE(messagesWith(QStringLiteral("Binding loop")).isEmpty())
        << messagesWith(QStringLiteral("Binding loop")).join(QLatin1Char('\n')).toStdString();
}

// Every shown item with this object name under `node` (visual or QObject children, popups
// included), each once.
void shownNamed(QObject& node, const QString& name, QList<QQuickItem*>& out, QSet<QObject*>& seen) {
    if (seen.contains(&node)) return;
    seen.insert(&node);
    if (auto* item = qobject_cast<QQuickItem*>(&node)) {
        if (item->objectName() == name && item->isVisible() && item->width() > 0) out << item;
        for (QQuickItem* child : item->childItems()) shownNamed(*child, name, out, seen);
    }
    for (QObject* child : node.children()) shownNamed(*child, name, out, seen);
}

// The account menu with two accounts: a choice makes that account the default and closes the
// menu, Escape closes it, and a click afterwards where an item was shown (the menu gone)
// changes nothing; a click outside the window closes it, and a click in the window outside the
// menu only closes it (what lies below does not take that click). The menu's items are made
// again whenever an account's registration state changes (these two try a port where nothing
// answers), so each is looked up just before it is clicked, never kept across a wait.
TEST_F(RealInput, TheAccountMenuClosesAfterAChoiceOnEscapeAndOnAClickOutsideItAndThatClickActsOnNothing) {
    launch();
    // The launch reads the stored accounts and registers them: the accounts are added after it,
    // not under its feet.
    ASSERT_TRUE(waitFor([] { return AppState::shared().isInitialized(); }, 10000)) << "the launch did not finish";
    SettingsManager& settings = AppState::shared().settingsManager();
    const QString longName = QStringLiteral("Customer Support Line for the Northern Regional Office, Oslo");  // 60
    ASSERT_EQ(longName.size(), 60);
    for (const QString& name : {QStringLiteral("Alice"), QStringLiteral("Bob"), longName}) {
        SIPAccount account;
        account.name = name;
        account.username = name == longName ? QStringLiteral("support") : account.name.toLower();
        account.domain = QStringLiteral("127.0.0.1");
        account.port = 9;  // nothing answers: the menu does not need a registrar
        account.isDefault = account.name == QStringLiteral("Alice");
        settings.addAccount(account);
    }
    const auto defaultName = [&] {
        const std::optional<SIPAccount> chosen = settings.defaultAccount();
        return chosen ? chosen->name.toStdString() : std::string();
    };
    ASSERT_EQ(defaultName(), "Alice");
    QQuickItem* button = waitForItem(QStringLiteral("accountMenuButton"));
    ASSERT_TRUE(button);
    // The pill shows the default account once its model has the accounts.
    ASSERT_TRUE(waitFor([&] {
        QQuickItem* label = findUnder(*button, QStringLiteral("accountLabel"));
        return label && label->property("text").toString() == QLatin1String("Alice");
    }, 3000)) << "the account pill does not show Alice";
    const auto menuItems = [&] {
        QList<QQuickItem*> items;
        QSet<QObject*> seen;
        for (QWindow* window : QGuiApplication::topLevelWindows())
            if (auto* quick = qobject_cast<QQuickWindow*>(window); quick && quick->isVisible())
                shownNamed(*quick->contentItem(), QStringLiteral("accountItem"), items, seen);
        return items;
    };
    // The shown item with that label, looked up now.
    const auto item = [&](const QString& label) -> QQuickItem* {
        for (QQuickItem* shown : menuItems())
            if (shown->property("text").toString() == label) return shown;
        return nullptr;
    };
    const auto openMenu = [&] {
        click(*button);
        return waitFor([&] { return item(QStringLiteral("Alice")) && item(QStringLiteral("Bob")); }, 3000);
    };
    const auto menuClosed = [&] { return waitFor([&] { return menuItems().isEmpty(); }, 2000); };

    ASSERT_TRUE(openMenu()) << "the account menu did not open with both accounts";
    const QPoint aliceAt = onScreen(*item(QStringLiteral("Alice")));
    screenshot(*main(), QStringLiteral("account-menu-open"));
    // The long name ends in an ellipsis inside the menu, not cut mid-letter at its edge.
    {
        QQuickItem* longItem = item(longName);
        ASSERT_TRUE(longItem) << "the long-named account is not in the menu";
        QQuickItem* label = findUnder(*longItem, QStringLiteral("accountItemLabel"));
        ASSERT_TRUE(label);
        const QRectF shownLabel = label->mapRectToScene(QRectF(0, 0, label->width(), label->height()));
        const QRectF shownItem = longItem->mapRectToScene(QRectF(0, 0, longItem->width(), longItem->height()));
        EXPECT_LE(shownLabel.right(), shownItem.right() + 0.5) << "the name runs past its menu item";
        EXPECT_LE(shownItem.right(), main()->width() + 0.5) << "the menu runs past the window";
        EXPECT_TRUE(label->property("truncated").toBool())
            << "a 60-character name in a " << shownItem.width() << "-px menu shows without an ellipsis";
        EXPECT_GT(label->width(), 100) << "the name has no room at all";
    }
    QQuickItem* bob = item(QStringLiteral("Bob"));
    ASSERT_TRUE(bob) << "Bob's item went from the open menu";
    click(*bob);
    EXPECT_TRUE(menuClosed()) << "the menu stayed open after a choice";
    EXPECT_EQ(defaultName(), "Bob") << "the choice did not make Bob the default";

    // Where Alice's item was, the menu closed: the click reaches the window below.
    clickAt(aliceAt);
    QTest::qWait(300);
    EXPECT_TRUE(menuItems().isEmpty()) << "a click elsewhere found the menu open";
    EXPECT_EQ(defaultName(), "Bob") << "a click after the choice changed the default account";

    ASSERT_TRUE(openMenu()) << "the account menu did not open a second time";
    press(*main(), Qt::Key_Escape);
    EXPECT_TRUE(menuClosed()) << "Escape left the menu open";
    clickAt(aliceAt);
    QTest::qWait(300);
    EXPECT_EQ(defaultName(), "Bob") << "a click after Escape changed the default account";
    screenshot(*main(), QStringLiteral("account-menu-after-escape"));

    // A click outside the window (the desktop beside it) closes the menu.
    ASSERT_TRUE(openMenu()) << "the account menu did not open a third time";
    const QRect frame = main()->frameGeometry();
    const QPoint desktop(frame.right() + 200 < 1270 ? frame.right() + 200 : frame.left() - 200, frame.center().y());
    clickAt(desktop);
    EXPECT_TRUE(menuClosed()) << "a click on the desktop at (" << desktop.x() << "," << desktop.y() << ") left the menu open";
    screenshot(*main(), QStringLiteral("account-menu-after-click-outside"));

    // A click in the window outside the menu, on the gear, only closes the menu: no settings.
    ASSERT_TRUE(openMenu()) << "the account menu did not open a fourth time";
    QQuickItem* gear = find(QStringLiteral("settingsButton"));
    ASSERT_TRUE(gear);
    click(*gear);
    EXPECT_TRUE(menuClosed()) << "a click on the gear left the menu open";
    QTest::qWait(500);
    QQuickWindow* settingsWindow = app->windows().settingsWindow();
    EXPECT_FALSE(settingsWindow && settingsWindow->isVisible()) << "the click that closed the menu also opened the settings";
    // The gear works again on the next click.
    click(*gear);
    EXPECT_TRUE(waitFor([&] { return app->windows().settingsWindow() && app->windows().settingsWindow()->isVisible(); }, 5000))
        << "after the menu closed, the gear did not open the settings";
    if (app->windows().settingsWindow()) app->windows().settingsWindow()->close();
}

TEST_F(RealInput, TheNewContactSheetShowsItsButtonsUnderTheKeptAsideBannerAndReturnSavesIt) {
    // A file an earlier launch could not read and kept aside: the banner names it until
    // dismissed.
    {
        const QString aside = appfiles::applicationFolder() + QStringLiteral("/history.json.unreadable-20260101T000000Z");
        QFile file(aside);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a history at all");
        appstore::AppFolder folder(appfiles::applicationFolder());
        ASSERT_FALSE(folder.prepare());
        folder.recordKeptAside(aside);
    }
    launch();
    ASSERT_TRUE(waitForItem(QStringLiteral("keptAsideBanner"), 10000)) << "no kept-aside banner";
    QTest::qWait(300);
    const qsizetype before = ContactsManager::shared()->localContacts().size();
    QQuickItem* tab = waitForItem(QStringLiteral("tab_Contacts"));
    ASSERT_TRUE(tab);
    click(*tab);
    // Twice: Save by a click on it, then Return in the phone field.
    for (const bool byReturn : {false, true}) {
        SCOPED_TRACE(byReturn ? "Return" : "Save");
        QQuickItem* add = waitForItem(QStringLiteral("addContactButton"));
        ASSERT_TRUE(add);
        click(*add);
        QQuickItem* card = waitForItem(QStringLiteral("contactCard"));
        ASSERT_TRUE(card) << "+ opened no sheet";
        // The list's rows name their contacts under the same name: the sheet's own field.
        QQuickItem* name = findUnder(*card, QStringLiteral("contactName"));
        ASSERT_TRUE(name);
        QTest::qWait(250);
        screenshot(*main(), byReturn ? QStringLiteral("contact-sheet-under-banner-return") : QStringLiteral("contact-sheet-under-banner"));
        QQuickItem* cancel = find(QStringLiteral("contactCancel"));
        QQuickItem* save = find(QStringLiteral("contactSave"));
        QQuickItem* lower = find(QStringLiteral("lowerPane"));
        ASSERT_TRUE(cancel && save && lower);
        for (QQuickItem* button : {cancel, save}) {
            EXPECT_TRUE(wholeInView(*button)) << button->objectName().toStdString() << " does not show whole";
            const QRectF at = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
            EXPECT_LE(at.bottom(), lower->mapToScene(QPointF(0, 0)).y())
                << button->objectName().toStdString() << " lies under the busy-lamp pane";
        }
        const QString who = byReturn ? QStringLiteral("Returned Rita") : QStringLiteral("Saved Sam");
        typeInto(*name, who);
        QQuickItem* phone = findUnder(*card, QStringLiteral("contactPhone"));
        ASSERT_TRUE(phone);
        typeInto(*phone, byReturn ? QStringLiteral("0721000002") : QStringLiteral("0721000001"));
        if (byReturn)
            press(*main(), Qt::Key_Return);
        else
            EXPECT_TRUE(click(*save)) << "the click did not reach Save";
        EXPECT_TRUE(waitFor([&] { return !find(QStringLiteral("contactCard")); }, 5000)) << "the sheet stayed open";
        EXPECT_TRUE(waitFor([&] {
            for (const LocalContact& c : ContactsManager::shared()->localContacts())
                if (c.name == who) return true;
            return false;
        }, 5000)) << who.toStdString() << " was not saved";
    }
    EXPECT_EQ(ContactsManager::shared()->localContacts().size(), before + 2);
    // Return in a sheet that cannot be saved (no name, no number) keeps it open.
    click(*waitForItem(QStringLiteral("addContactButton")));
    QQuickItem* card = waitForItem(QStringLiteral("contactCard"));
    ASSERT_TRUE(card);
    QQuickItem* name = findUnder(*card, QStringLiteral("contactName"));
    ASSERT_TRUE(name);
    click(*name);
    press(*main(), Qt::Key_Return);
    QTest::qWait(300);
    EXPECT_TRUE(find(QStringLiteral("contactCard"))) << "Return closed a sheet that has nothing to save";
    if (QQuickItem* cancel = find(QStringLiteral("contactCancel"))) click(*cancel);
    if (QQuickItem* dismiss = find(QStringLiteral("dismissKeptAsideButton"))) click(*dismiss);
}

TEST_F(RealInput, TheErrorBannerSlidesAwayByItsTimerAndByItsCrossInsteadOfJumping) {
    launch();
    ASSERT_TRUE(waitFor([&] { return app->callControl().isInitialized(); }, 10000)) << "the engine did not start";
    MainViewModel* view = app->windows().mainViewModel();
    ASSERT_TRUE(view);
    view->setErrorHideInterval(1500);
    QQuickItem* content = waitForItem(QStringLiteral("contentArea"));
    ASSERT_TRUE(content);
    const auto top = [&] { return content->mapToScene(QPointF(0, 0)).y(); };
    // A launch without a sound card may have said so already: that banner goes first.
    app->callControl().setCurrentError(std::nullopt);
    QTest::qWait(600);
    const double without = top();
    for (const bool byCross : {false, true}) {
        SCOPED_TRACE(byCross ? "by its cross" : "by its timer");
        app->callControl().setCurrentError(QString::fromLatin1(Application::kNoSoundCard));
        QQuickItem* banner = waitForItem(QStringLiteral("errorBanner"));
        ASSERT_TRUE(banner);
        ASSERT_TRUE(waitFor([&] { return std::abs(top() - without - banner->height()) < 0.5; }, 3000))
            << "the content did not settle below the banner: " << top() << " vs " << without << " + " << banner->height();
        const double with = top();
        ASSERT_GT(with - without, 30);
        // Where the content stands at each frame the window shows, until the banner has gone.
        QList<double> frames;
        const QMetaObject::Connection watch =
            QObject::connect(main(), &QQuickWindow::frameSwapped, main(), [&] { frames << top(); }, Qt::DirectConnection);
        if (byCross) {
            QQuickItem* cross = find(QStringLiteral("dismissErrorButton"));
            ASSERT_TRUE(cross);
            EXPECT_TRUE(click(*cross));
        }
        const bool gone = waitFor([&] { return std::abs(top() - without) < 0.5 && !find(QStringLiteral("errorBanner")); }, 6000);
        QObject::disconnect(watch);
        ASSERT_TRUE(gone) << "the banner did not leave";
        QStringList seen;
        double largest = 0, last = with;
        int between = 0;
        for (const double y : frames) {
            seen << QString::number(y, 'f', 1);
            largest = std::max(largest, std::abs(y - last));
            if (y > without + 0.5 && y < with - 0.5) ++between;
            last = y;
        }
        EXPECT_GE(between, 2) << "the content jumped: " << seen.join(u' ').toStdString();
        EXPECT_LT(largest, 0.75 * (with - without)) << "a step of " << largest << " px: " << seen.join(u' ').toStdString();
    }
}

// Windows that come up partly off the screen, or taller than it, are put wholly on it when shown.
TEST_F(RealInput, TheSettingsAndMainWindowsComeUpWhollyOnTheScreenHoweverTheyWereLeft) {
    launch();
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect area = screen->availableGeometry();
    struct Case {
        const char* what;
        int belowBottom;  // px of the window left below the area's bottom edge
        int tallerBy;     // px it is made taller than the area
    };
    const Case cases[] = {{"hanging off the bottom", 200, 0}, {"taller than the screen", 0, 150}};
    const auto onScreenWhole = [&](QWindow& window) {
        const QRect frame = window.frameGeometry();
        return area.contains(frame) ? std::string() : "frame " + std::to_string(frame.x()) + "," + std::to_string(frame.y()) +
                                                       " " + std::to_string(frame.width()) + "x" + std::to_string(frame.height()) +
                                                       " outside " + std::to_string(area.width()) + "x" + std::to_string(area.height());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The settings window, from the gear, left where the case says and opened again.
        QQuickItem* gear = waitForItem(QStringLiteral("settingsButton"));
        ASSERT_TRUE(gear);
        click(*gear);
        ASSERT_TRUE(waitFor([&] { return app->windows().settingsWindow() && app->windows().settingsWindow()->isExposed(); }, 10000));
        QQuickWindow& settings = *app->windows().settingsWindow();
        QTest::qWait(300);
        settings.setFramePosition(QPoint(area.left() + 40, area.bottom() + 1 - settings.frameGeometry().height() + c.belowBottom));
        if (c.tallerBy) settings.resize(settings.width(), area.height() + c.tallerBy);
        QTest::qWait(300);
        settings.close();
        ASSERT_TRUE(waitFor([&] { return !settings.isVisible(); }, 5000));
        click(*gear);
        ASSERT_TRUE(waitFor([&] { return settings.isExposed(); }, 10000));
        EXPECT_TRUE(waitFor([&] { return onScreenWhole(settings).empty(); }, 3000)) << "settings: " << onScreenWhole(settings);
        screenshotScreen(QStringLiteral("settings-on-screen-") + QString::fromLatin1(c.what).replace(u' ', u'-'));
        settings.close();
        ASSERT_TRUE(waitFor([&] { return !settings.isVisible(); }, 5000));

        // The main window, hidden where the case leaves it and shown again.
        QQuickWindow& window = *main();
        window.setFramePosition(QPoint(area.left() + 20, area.bottom() + 1 - window.frameGeometry().height() + c.belowBottom));
        if (c.tallerBy) window.resize(window.width(), area.height() + c.tallerBy);
        QTest::qWait(300);
        window.hide();
        ASSERT_TRUE(waitFor([&] { return !window.isVisible(); }, 5000));
        app->windows().raiseMain();
        ASSERT_TRUE(waitFor([&] { return window.isExposed(); }, 10000));
        EXPECT_TRUE(waitFor([&] { return onScreenWhole(window).empty(); }, 3000)) << "main: " << onScreenWhole(window);
        window.resize(380, 600);
        QTest::qWait(300);
    }
}

// The window manager frames a window in steps, and on a busy machine its last step can come
// after the window was fitted: the window is fitted again by the frame as it comes. Here the
// settings window, just up, is made to look unframed (no frame extents), put at the top of
// the screen, where its title bar then lies above the screen's edge, and given its frame
// back: it moves down until the whole frame is on the screen.
TEST_F(RealInput, AWindowIsFittedAgainByAFrameThatComesAfterItWasFitted) {
    launch();
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect area = screen->availableGeometry();
    QQuickItem* gear = waitForItem(QStringLiteral("settingsButton"));
    ASSERT_TRUE(gear);
    click(*gear);
    ASSERT_TRUE(waitFor([&] { return app->windows().settingsWindow() && app->windows().settingsWindow()->isExposed(); }, 10000));
    QQuickWindow& settings = *app->windows().settingsWindow();
    ASSERT_TRUE(waitFor([&] { return settings.frameMargins().top() > 0; }, 5000)) << "the window manager gave no frame";
    const QMargins frame = settings.frameMargins();
    x::setFrameExtents(settings.winId(), 0, 0, 0, 0);
    ASSERT_TRUE(waitFor([&] { return settings.frameMargins().isNull(); }, 5000)) << "the frame was still seen";
    settings.setPosition(area.left() + 40, area.top());
    // Moved where the X server shows it, not only in the toolkit's own record.
    ASSERT_TRUE(waitFor([&] {
        int rootX = 0, rootY = 0;
        return x::toRoot(settings.winId(), 0, 0, rootX, rootY) && QPoint(rootX, rootY) == QPoint(area.left() + 40, area.top()) &&
               settings.position() == QPoint(rootX, rootY);
    }, 10000)) << "the window did not go to the top";
    // Fitted as on its first frame, by the margins of a frame not yet there: it looks whole.
    ScreenFit::fit(settings);
    EXPECT_EQ(settings.position(), QPoint(area.left() + 40, area.top()));
    x::setFrameExtents(settings.winId(), frame.left(), frame.right(), frame.top(), frame.bottom());
    ASSERT_TRUE(waitFor([&] { return settings.frameMargins() == frame; }, 5000)) << "the frame did not come back";
    EXPECT_TRUE(waitFor([&] { return area.contains(settings.frameGeometry()); }, 5000))
        << "frame at " << settings.frameGeometry().x() << "," << settings.frameGeometry().y() << " once the frame came";
    screenshotScreen(QStringLiteral("settings-fitted-by-a-late-frame"));
    settings.close();
}

// The Integrations page's command hooks are stored at every key typed, without Apply; the
// Popup page's switch clicked is stored only by Apply.
TEST_F(RealInput, AHookTypedOnTheIntegrationsPageIsStoredAtEveryKeyAndAPopupSwitchByApply) {
    launch();
    app->windows().openSettings();
    ASSERT_TRUE(waitFor([&] { return app->windows().settingsWindow() && app->windows().settingsWindow()->isExposed(); }, 5000))
        << "the settings window did not come up";
    QQuickWindow& settings = *app->windows().settingsWindow();
    const auto storedHook = [] {
        const QSettings defaults(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
        const auto read = CommandHookSettings::fromJson(defaults.value(CommandHookManager::settingsKey).toByteArray());
        return read ? read->url(CallHookEvent::incoming) : QString();
    };

    QQuickItem* entry = waitForItem(QStringLiteral("sidebar-Integrations"));
    ASSERT_TRUE(entry);
    click(*entry);
    QQuickItem* hook = waitForItem(QStringLiteral("hook-incoming"));
    ASSERT_TRUE(hook) << "no command hooks on the Integrations page";
    EXPECT_TRUE(find(QStringLiteral("integrationPrompt")) && find(QStringLiteral("integrationPrompt"))->isVisible());
    typeInto(*hook, QStringLiteral("h"));
    ASSERT_TRUE(waitFor([&] { return storedHook() == QLatin1String("h"); }, 2000)) << storedHook().toStdString();
    const QString typed = QStringLiteral("https://crm.example.com/c?n=%NUMBER%");
    for (qsizetype n = 2; n <= typed.size(); ++n) {
        type(typed.mid(n - 1, 1));
        ASSERT_TRUE(waitFor([&] { return storedHook() == typed.left(n); }, 2000))
            << "after key " << n << ": " << storedHook().toStdString();
    }
    screenshot(settings, QStringLiteral("settings-integrations-hook-typed"));

    // Popup: "Show DID" clicked is not stored until Apply.
    SettingsManager& store = AppState::shared().settingsManager();
    ASSERT_TRUE(store.callPopupSettings().showDID);
    entry = find(QStringLiteral("sidebar-Popup"));
    ASSERT_TRUE(entry);
    click(*entry);
    QQuickItem* did = waitForItem(QStringLiteral("popup-showDID"));
    ASSERT_TRUE(did);
    click(*did);
    ASSERT_TRUE(waitFor([&] { return !did->property("checked").toBool(); }, 2000)) << "the click did not reach the switch";
    QTest::qWait(200);
    EXPECT_TRUE(store.callPopupSettings().showDID) << "stored before Apply";
    QQuickItem* apply = find(QStringLiteral("applyButton"));
    ASSERT_TRUE(apply);
    click(*apply);
    EXPECT_TRUE(waitFor([&] { return !store.callPopupSettings().showDID; }, 3000)) << "Apply did not store the switch";
    QFile file(store.settingsURL());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\"showDID\"\\s*:\\s*false")).match(QString::fromUtf8(file.readAll())).hasMatch());
    screenshot(settings, QStringLiteral("settings-popup-applied"));
    settings.close();
}

// The tray host is there before the application starts, as on a desktop: ctest runs this
// suite in a process (and on a display) of its own.
using TrayPanel = RealInput;

TEST_F(TrayPanel, OpensBesideItsIconAtTheTopEdgeAndClosesWithEscapeAClickOutsideAndOpenPhone) {
    TrayHost host;
    ASSERT_TRUE(host.started()) << "trayer could not be started (scripts/setup installs it)";
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) << "trayer took no tray";
    launch();
    ASSERT_TRUE(app->windows().hasTray()) << "the application found no tray";
    QSystemTrayIcon* tray = app->windows().tray();
    // The tray host places and draws the icon a while after the icon is made: a person clicks
    // it once it shows where the tray says it is (more than one colour in its square).
    const auto iconDrawn = [&] {
        const QRect at = tray->geometry();
        if (!at.isValid() || at.isEmpty()) return false;
        const QImage square = QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), at.width(), at.height()).toImage();
        for (int y = 0; y < square.height(); ++y)
            for (int x = 0; x < square.width(); ++x)
                if (square.pixel(x, y) != square.pixel(0, 0)) return true;
        return false;
    };
    const bool drawn = waitFor(iconDrawn, 10000);
    if (!drawn) screenshotScreen(QStringLiteral("tray-icon-never-drawn"));
    const QRect icon = tray->geometry();
    ASSERT_TRUE(drawn) << "the tray host never drew the icon at (" << icon.x() << "," << icon.y() << ") " << icon.width()
                       << "x" << icon.height();
    const auto panelShown = [&] {
        QQuickWindow* panel = app->windows().menuPanel();
        return panel && panel->isExposed();
    };
    const auto panelHidden = [&] {
        QQuickWindow* panel = app->windows().menuPanel();
        return panel && !panel->isVisible();
    };
    // Each opening is a click of its own: a press on the icon within the double-click time
    // of the one before reaches the application as a double click, not as a click, and
    // opens nothing.
    QElapsedTimer sinceIconClick;
    const auto clickIcon = [&] {
        const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
        if (sinceIconClick.isValid() && sinceIconClick.elapsed() <= interval)
            QTest::qWait(static_cast<int>(interval - sinceIconClick.elapsed()) + 100);
        clickAt(icon.center());
        sinceIconClick.start();
    };
    const auto openPanel = [&] {
        clickIcon();
        return waitFor(panelShown, 3000);
    };

    QTest::qWait(500);
    ASSERT_TRUE(openPanel()) << "a click on the tray icon opened no panel";
    QQuickWindow& panel = *app->windows().menuPanel();
    EXPECT_FALSE(panel.geometry().intersects(icon))
        << "the panel at (" << panel.x() << "," << panel.y() << ") " << panel.width() << "x" << panel.height()
        << " covers its icon at (" << icon.x() << "," << icon.y() << ") " << icon.width() << "x" << icon.height();
    EXPECT_GE(panel.y(), icon.bottom()) << "with the tray at the top, the panel opens below the icon";
    screenshotScreen(QStringLiteral("tray-panel-top-edge"));

    press(panel, Qt::Key_Escape);
    EXPECT_TRUE(waitFor(panelHidden, 2000)) << "Escape left the panel open";

    ASSERT_TRUE(openPanel()) << "the panel did not open a second time";
    clickAt(QPoint(icon.center().x() - 400, 500));
    EXPECT_TRUE(waitFor(panelHidden, 2000)) << "a click outside left the panel open";

    // A click on the icon while the panel is open closes it, and does not open it again.
    ASSERT_TRUE(openPanel());
    clickIcon();
    EXPECT_TRUE(waitFor(panelHidden, 2000)) << "a click on the icon left the panel open";
    QTest::qWait(300);
    EXPECT_FALSE(panelShown()) << "a click on the icon closed the panel and opened it again";

    ASSERT_TRUE(openPanel());
    main()->hide();
    QQuickItem* openPhone = findIn(*app->windows().menuPanel(), QStringLiteral("openPhoneAction"));
    ASSERT_TRUE(openPhone);
    click(*openPhone);
    EXPECT_TRUE(waitFor(panelHidden, 2000)) << "\"Open Phone\" left the panel open";
    EXPECT_TRUE(waitFor([&] { return main()->isExposed(); }, 3000)) << "\"Open Phone\" did not show the main window";
    screenshotScreen(QStringLiteral("tray-panel-after-open-phone"));
}

// The General page in the settings window: clicking "Detailed + call traffic capture" stores the
// level, starts the log capture and turns the engine's message trace on; "Minimal" ends both;
// the "Launch at Login" switch writes and removes the autostart entry.
TEST_F(RealInput, TheGeneralPagesLoggingLevelAndLoginSwitchActWhenClicked) {
    QStringList lines;
    QMutex linesLock;
    const tvplog::Sink previous = tvplog::setSink([&](const QString& line) {
        QMutexLocker hold(&linesLock);
        lines << line;
    });
    const auto logged = [&](const QString& line) {
        QMutexLocker hold(&linesLock);
        return lines.contains(line);
    };
    launch();
    QQuickItem* gear = findIn(*main(), QStringLiteral("settingsButton"));
    ASSERT_TRUE(gear);
    click(*gear);
    ASSERT_TRUE(waitFor([&] { return app->windows().settingsWindow() && app->windows().settingsWindow()->isExposed(); }, 5000));
    QQuickWindow& settings = *app->windows().settingsWindow();
    QQuickItem* entry = waitForItem(QStringLiteral("sidebar-General"));
    ASSERT_TRUE(entry);
    click(*entry);
    QQuickItem* page = waitForItem(QStringLiteral("generalPage"));
    ASSERT_TRUE(page) << "the General entry showed no page";
    // Brings an item of the scrolling page into view; the click itself is the pointer's.
    const auto reveal = [&](QQuickItem& item) {
        auto* flick = page->property("contentItem").value<QQuickItem*>();
        if (!flick) return;
        const qreal y = item.mapToItem(flick->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
        flick->setProperty("contentY", std::max<qreal>(0, y - 120));
        QTest::qWait(100);
    };
    const QString autostart = qEnvironmentVariable("XDG_CONFIG_HOME", QDir::homePath() + "/.config") +
                              QStringLiteral("/autostart/talvane-phone.desktop");
    QFile::remove(autostart);
    QQuickItem* login = find(QStringLiteral("launchAtLogin"));
    ASSERT_TRUE(login);
    click(*login);
    EXPECT_TRUE(waitFor([&] { return QFile::exists(autostart); }, 3000)) << autostart.toStdString();
    // Its Exec line starts this program: the path as the Desktop Entry rules write an argument
    // (in double quotes, with " ` $ \\ escaped, when it holds a blank or another reserved
    // character), read back by those rules.
    {
        QFile entry(autostart);
        ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(entry.readAll()).split(u'\n').filter(QRegularExpression(QStringLiteral("^Exec=")));
        ASSERT_EQ(lines.size(), 1);
        QString exec = lines.first().mid(5);
        const QString program = QCoreApplication::applicationFilePath();
        if (exec.startsWith(u'"')) {
            ASSERT_TRUE(exec.endsWith(u'"') && exec.size() >= 2) << exec.toStdString();
            exec = exec.mid(1, exec.size() - 2).replace(QRegularExpression(QStringLiteral(R"(\\([\\"`$]))")), QStringLiteral("\\1"));
        } else {
            EXPECT_FALSE(exec.contains(QRegularExpression(QStringLiteral(R"([ \t'"`$\\<>~|&;*?#()])"))))
                << "a path with a reserved character is not quoted: " << exec.toStdString();
        }
        EXPECT_EQ(exec.replace(QStringLiteral("%%"), QStringLiteral("%")), program);
    }
    click(*login);
    EXPECT_TRUE(waitFor([&] { return !QFile::exists(autostart); }, 3000));

    const QString settingsFile = AppState::shared().settingsManager().settingsURL();
    const auto storedLevel = [&] {
        QFile f(settingsFile);
        return f.open(QIODevice::ReadOnly)
                   ? QJsonDocument::fromJson(f.readAll()).object()["uiSettings"].toObject()["logLevel"].toString()
                   : QString();
    };
    QQuickItem* trace = find(QStringLiteral("logLevel-2"));
    ASSERT_TRUE(trace);
    reveal(*trace);
    click(*trace);
    // While capture runs, standard output goes to the log file: what is seen is told afterwards.
    const bool storedTrace = waitFor([&] { return storedLevel() == QLatin1String("trace"); }, 3000);
    const bool capturing = LogFileManager::shared().isLogging();
    const bool traceOn = waitFor([&] { return logged(QStringLiteral("[KELVOR] SIP trace on")); }, 3000);
    QQuickItem* warning = find(QStringLiteral("traceWarning"));
    const bool warned = warning && warning->isVisible();
    screenshot(settings, QStringLiteral("settings-general-capture-on"));
    QQuickItem* minimal = find(QStringLiteral("logLevel-0"));
    ASSERT_TRUE(minimal);
    click(*minimal);
    EXPECT_TRUE(storedTrace) << storedLevel().toStdString();
    EXPECT_TRUE(capturing) << "the capture did not start";
    EXPECT_TRUE(traceOn) << "the engine's trace stayed off";
    EXPECT_TRUE(warned);
    ASSERT_TRUE(warning);
    EXPECT_TRUE(waitFor([&] { return storedLevel() == QLatin1String("minimal"); }, 3000));
    EXPECT_FALSE(LogFileManager::shared().isLogging());
    EXPECT_TRUE(waitFor([&] { return logged(QStringLiteral("[KELVOR] SIP trace off")); }, 3000));
    EXPECT_FALSE(warning->isVisible());

    // "Report Bug" brings up the feedback sheet; its Cancel takes it away.
    QQuickItem* bug = find(QStringLiteral("reportBug"));
    ASSERT_TRUE(bug);
    reveal(*bug);
    click(*bug);
    ASSERT_TRUE(waitFor([&] { return app->windows().feedbackWindow() && app->windows().feedbackWindow()->isExposed(); }, 5000))
        << "Report Bug opened no feedback window";
    QQuickWindow& sheet = *app->windows().feedbackWindow();
    QQuickItem* title = findIn(sheet, QStringLiteral("feedbackTitle"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->property("text").toString(), "Report a Bug");
    screenshot(sheet, QStringLiteral("feedback-dialog-from-general"));
    QQuickItem* cancel = findIn(sheet, QStringLiteral("feedbackCancel"));
    ASSERT_TRUE(cancel);
    click(*cancel);
    EXPECT_TRUE(waitFor([&] { return app->windows().feedbackWindow() == nullptr; }, 5000));
    tvplog::setSink(previous);
}

// The first shown button under `item` whose text is one of `texts` (a dialog's own buttons
// have no object names), or null.
QQuickItem* buttonWithText(QQuickItem& item, const QStringList& texts) {
    if (item.isVisible() && item.inherits("QQuickAbstractButton") && texts.contains(item.property("text").toString()))
        return &item;
    for (QQuickItem* child : item.childItems())
        if (QQuickItem* found = buttonWithText(*child, texts)) return found;
    return nullptr;
}

// The frame a popup (a dialog, a menu) draws around `inside`, which is one of its items.
QQuickItem* popupFrameOf(QQuickItem* inside) {
    while (inside && !inside->inherits("QQuickPopupItem")) inside = inside->parentItem();
    return inside;
}

// The General page's two file panels, as a user meets them: "Export Call History to CSV…"
// opens the save panel, a name typed into it and Save write the history there (its rows, a
// formula-leading name quoted) and the page says where; the proposed name saved into a
// Documents folder that exists works as well. "Choose…" opens the folder panel, a folder
// picked in it and its accept button make it the recordings folder. No QML warning is logged.
TEST_F(RealInput, TheGeneralPagesSavePanelWritesTheHistoryWhereTheUserSaysAndChooseSetsTheRecordingsFolder) {
    const QString documents = QDir::homePath() + QStringLiteral("/Documents");
    QDir(documents).removeRecursively();
    takeQmlWarnings();  // the earlier tests' own
    launch();
    // Two calls in the history (the store lives for the whole program, beside earlier tests').
    const std::pair<const char*, const char*> calls[] = {{"2025550188", "Erin Export"}, {"2025550199", "=cmd|' /C calc'!A0"}};
    for (const auto& [number, name] : calls) {
        CallHistoryEntry call;
        call.remoteAddress = QString::fromLatin1(number);
        call.displayName = QString::fromLatin1(name);
        call.duration = 42;
        AppState::shared().settingsManager().addToHistory(call, false);
    }
    QQuickItem* gear = findIn(*main(), QStringLiteral("settingsButton"));
    ASSERT_TRUE(gear);
    click(*gear);
    ASSERT_TRUE(waitFor([&] { return app->windows().settingsWindow() && app->windows().settingsWindow()->isExposed(); }, 5000));
    QQuickWindow& settings = *app->windows().settingsWindow();
    QQuickItem* entry = waitForItem(QStringLiteral("sidebar-General"));
    ASSERT_TRUE(entry);
    click(*entry);
    QQuickItem* page = waitForItem(QStringLiteral("generalPage"));
    ASSERT_TRUE(page);
    const auto reveal = [&](QQuickItem& item) {
        auto* flick = page->property("contentItem").value<QQuickItem*>();
        if (!flick) return;
        const qreal y = item.mapToItem(flick->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
        flick->setProperty("contentY", std::max<qreal>(0, y - 120));
        QTest::qWait(100);
    };
    const QStringList accepts{QStringLiteral("Save"), QStringLiteral("Open")};
    const auto exportBy = [&](const QString& typed) -> std::string {
        QQuickItem* button = find(QStringLiteral("exportButton"));
        if (!button) return "the page has no export button";
        reveal(*button);
        click(*button);
        QQuickItem* name = waitForItem(QStringLiteral("fileNameTextField"), 10000);
        if (!name) return "the export button opened no save panel with a file name field";
        QQuickItem* panel = popupFrameOf(name);
        QTest::qWait(300);  // the panel's opening transition
        screenshot(settings, typed.isEmpty() ? QStringLiteral("general-export-panel-proposed") : QStringLiteral("general-export-panel"));
        if (!typed.isEmpty()) typeInto(*name, typed);
        QQuickItem* save = panel ? buttonWithText(*panel, accepts) : nullptr;
        if (!save) return "the save panel has no Save button";
        if (!save->isEnabled()) return "Save is disabled with the name \"" + name->property("text").toString().toStdString() + "\"";
        click(*save);
        if (!waitFor([&] { return !find(QStringLiteral("fileNameTextField")); }, 5000)) return "Save left the panel open";
        return {};
    };
    const auto written = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };

    // No Documents folder yet: the panel opens in the home folder, and a typed name goes there.
    const QString typedPath = QDir::homePath() + QStringLiteral("/calls-export.csv");
    QFile::remove(typedPath);
    std::string failed = exportBy(QStringLiteral("calls-export.csv"));
    ASSERT_TRUE(failed.empty()) << failed;
    QQuickItem* message = nullptr;
    EXPECT_TRUE(waitFor([&] { return (message = find(QStringLiteral("exportMessage"))) != nullptr; }, 3000)) << "the page said nothing";
    ASSERT_TRUE(QFile::exists(typedPath)) << "nothing was written at " << typedPath.toStdString() << "; the page says: "
                                          << (message ? message->property("text").toString().toStdString() : "nothing");
    const QString csv = written(typedPath);
    EXPECT_TRUE(csv.startsWith(QStringLiteral("Date,Time,Direction,Number,Name,Duration (s),Answered\n"))) << csv.toStdString();
    EXPECT_TRUE(csv.contains(QStringLiteral(",2025550188,Erin Export,42,"))) << csv.toStdString();
    EXPECT_TRUE(csv.contains(QStringLiteral("2025550199")) && csv.contains(QStringLiteral("'=cmd|")) &&
                !csv.contains(QStringLiteral(",=cmd|")) && !csv.contains(QStringLiteral("\"=cmd|")))
        << "the formula is not defused: " << csv.toStdString();
    ASSERT_TRUE(message);
    const int rows = AppState::shared().settingsManager().callHistory().size();
    EXPECT_EQ(message->property("text").toString(), QStringLiteral("Exported %1 calls to ").arg(rows) + typedPath);
    reveal(*message);
    screenshot(settings, QStringLiteral("general-export-done"));

    // With a Documents folder, the proposed name saved as it is lands there.
    ASSERT_TRUE(QDir().mkpath(documents));
    const QString proposed = documents + QStringLiteral("/TalvanePhone-CallHistory-") +
                             QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".csv");
    failed = exportBy(QString());
    ASSERT_TRUE(failed.empty()) << failed;
    EXPECT_TRUE(waitFor([&] { return QFile::exists(proposed); }, 3000)) << proposed.toStdString();
    EXPECT_TRUE(written(proposed).contains(QStringLiteral("Erin Export")));
    EXPECT_EQ(find(QStringLiteral("exportMessage"))->property("text").toString(),
              QStringLiteral("Exported %1 calls to ").arg(rows) + proposed);

    // A full path typed as the name is written where it names, not in the panel's folder; a
    // path from the home folder ("~/") likewise.
    const QString elsewhere = QDir::homePath() + QStringLiteral("/typed elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    for (const auto& [typed, path] : {std::pair{elsewhere + QStringLiteral("/out-abs.csv"), elsewhere + QStringLiteral("/out-abs.csv")},
                                      std::pair{QStringLiteral("~/out-home.csv"), QDir::homePath() + QStringLiteral("/out-home.csv")}}) {
        SCOPED_TRACE(typed.toStdString());
        QFile::remove(path);
        failed = exportBy(typed);
        ASSERT_TRUE(failed.empty()) << failed;
        EXPECT_TRUE(waitFor([&] { return QFile::exists(path); }, 3000))
            << "nothing at " << path.toStdString() << "; the page says: "
            << find(QStringLiteral("exportMessage"))->property("text").toString().toStdString();
        EXPECT_TRUE(written(path).contains(QStringLiteral("Erin Export")));
        EXPECT_EQ(find(QStringLiteral("exportMessage"))->property("text").toString(),
                  QStringLiteral("Exported %1 calls to ").arg(rows) + path);
    }

    // "Choose…": the folder panel, a folder clicked in it, and its accept button.
    const QString chosen = QDir::homePath() + QStringLiteral("/Call Recordings");
    ASSERT_TRUE(QDir().mkpath(chosen));
    QQuickItem* choose = find(QStringLiteral("chooseRecordings"));
    ASSERT_TRUE(choose);
    reveal(*choose);
    click(*choose);
    // The folder panel's list (its name differs between the styles' panels).
    const auto folderList = [] {
        QQuickItem* list = find(QStringLiteral("folderDialogListView"));
        return list ? list : find(QStringLiteral("fileDialogListView"));
    };
    QQuickItem* folders = nullptr;
    ASSERT_TRUE(waitFor([&] { return (folders = folderList()) != nullptr; }, 10000)) << "Choose… opened no folder panel";
    QQuickItem* folderPanel = popupFrameOf(folders);
    ASSERT_TRUE(folderPanel);
    QQuickItem* row = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (int i = 0; i < 50 && !row; ++i)
            if (QQuickItem* d = find(QStringLiteral("folderDialogDelegate%1").arg(i));
                d && d->property("file").toUrl() == QUrl::fromLocalFile(chosen))
                row = d;
        return row != nullptr;
    }, 5000)) << "the folder panel does not list " << chosen.toStdString();
    QTest::qWait(300);
    click(*row);
    screenshot(settings, QStringLiteral("general-recordings-folder-panel"));
    QQuickItem* accept = buttonWithText(*folderPanel, {QStringLiteral("Select Folder"), QStringLiteral("Open"), QStringLiteral("Choose")});
    ASSERT_TRUE(accept) << "the folder panel has no accept button";
    click(*accept);
    EXPECT_TRUE(waitFor([&] { return !folderList(); }, 5000)) << "the folder panel stayed open";
    EXPECT_TRUE(waitFor([&] { return find(QStringLiteral("recordingsPath")) &&
                                     find(QStringLiteral("recordingsPath"))->property("text").toString() == chosen; }, 3000))
        << find(QStringLiteral("recordingsPath"))->property("text").toString().toStdString();
    EXPECT_EQ(QSettings(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone")).value("tvp_recordings_directory").toString(),
              chosen);
    EXPECT_EQ(SIPManager::recordingsDirectory(), QUrl::fromLocalFile(chosen));
    screenshot(settings, QStringLiteral("general-recordings-folder-chosen"));

    const QStringList warnings = takeQmlWarnings();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
}

// The driver itself: a click aimed at a control that moves away as the pointer reaches it
// (a banner going away above it, a list growing) presses that control where it now is, and
// never what came to lie under the old spot. Here the control jumps when the pointer enters
// it, so the press the driver already sent arrives after the move.
TEST(RealInputDriver, AClickAtAControlThatMovesAsThePointerArrivesPressesOnlyThatControl) {
    ASSERT_TRUE(realInput()) << "the driver has no X display with XTEST: the test runs under xvfb-run";
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        Window {
            width: 320; height: 240; visible: true; title: "driver aim"
            property int underneathClicks: 0
            property int targetClicks: 0
            MouseArea { anchors.fill: parent; onClicked: underneathClicks++ }
            Rectangle {
                id: target
                objectName: "jumpingTarget"
                property bool jumped: false
                x: 110; y: 30; width: 100; height: 40; color: "steelblue"
                MouseArea {
                    anchors.fill: parent
                    hoverEnabled: true
                    onEntered: if (!target.jumped) { target.jumped = true; target.y = 150 }
                    onClicked: targetClicks++
                }
            }
        })", QUrl());
    std::unique_ptr<QObject> made(component.create());
    ASSERT_TRUE(made) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(made.get());
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitFor([&] { return window->isExposed(); }, 10000));
    QQuickItem* target = findIn(*window, QStringLiteral("jumpingTarget"));
    ASSERT_TRUE(target);
    // The pointer starts away from the control, so it enters it only with the click's move.
    moveTo(onScreen(*window->contentItem(), QPointF(10, 220)));
    click(*target);
    EXPECT_TRUE(target->property("jumped").toBool()) << "the control did not move; the case shows nothing";
    EXPECT_TRUE(waitFor([&] { return window->property("targetClicks").toInt() == 1; }, 2000))
        << "the control was clicked " << window->property("targetClicks").toInt() << " times";
    QTest::qWait(100);
    EXPECT_EQ(window->property("underneathClicks").toInt(), 0) << "the press went to what lay under the old spot";
}

}  // namespace real_input_e2e_test

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    Application::nameProcess();
    real_input_e2e_test::earlier = qInstallMessageHandler(real_input_e2e_test::keep);
    talvane::e2e::watchQmlWarnings();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
