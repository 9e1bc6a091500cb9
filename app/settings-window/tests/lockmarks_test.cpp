// The administrator's marks in the settings window: the lock a policy puts beside a control,
// the "Locked by admin" badge, and the warning about refused policy keys; rendered offscreen
// to build/screenshots/settings-window/.
#include "support.hpp"

#include "settings-window/accounteditormodel.hpp"
#include "settings-window/accountspagemodel.hpp"

#include <QQuickItem>
#include <QQuickWindow>

namespace {

using talvane::uitest::OffscreenView;
using talvane::uitest::settle;

// Looks the item up by objectName in the whole view. A miss is recorded as a test failure but the
// test goes on, and the caller gets null. A caller that keeps the pointer therefore follows up
// with ASSERT_NE before using it.
QQuickItem* item(OffscreenView& view, const char* name) {
    auto* found = view.find<QQuickItem>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << "no item " << name;
    return found;
}

// The lock mark inside a row, found from the row.
QQuickItem* item(QQuickItem* row, const char* name) {
    // Looks at direct children only, so a mark nested deeper or one that belongs to another row is
    // not taken for this row's. The row itself must not be null.
    for (QQuickItem* child : row->childItems())
        if (child->objectName() == QLatin1String(name)) return child;
    ADD_FAILURE() << "no " << name << " in the row";
    // Handing back the row instead of null lets a caller go on with ->isVisible() in the same
    // expression. The failure is already recorded by then.
    return row;
}

// Adds nothing to the base fixture but a suite name. Tests that need store_ and sip_ use it, while
// the two that load bare QML run as plain TESTs.
class LockMarksTest : public swtest::StoreTest {};

TEST(LockMarks, AControlLocksWhenAnyOfItsNamesIsLockedAndFollowsThePolicy) {
    OffscreenView view({420, 120});
    // Both rows bind lockedNames to the root's "locked" list through parent.parent (the row's
    // parent is the layout, whose parent is the Rectangle). One setProperty on the root thus
    // changes the policy for both rows at once.
    ASSERT_TRUE(view.load("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Layouts\nimport Talvane.UI\n"
                          "import Talvane.SettingsWindow\n"
                          "Rectangle { color: Theme.window; property var locked: []\n"
                          "  ColumnLayout { x: 16; y: 16; spacing: 12\n"
                          "    AdminLocked { objectName: \"popupRow\"; names: [\"popup.enabled\", \"popup.position\"];"
                          "      lockedNames: parent.parent.locked\n"
                          "      Switch { objectName: \"popupSwitch\"; text: \"Show call pop-up\"; checked: true } }\n"
                          "    AdminLocked { objectName: \"otherRow\"; names: [\"app.log_level\"]; lockedNames: parent.parent.locked\n"
                          "      Switch { objectName: \"otherSwitch\"; text: \"Detailed logging\" } } } }"))
        << view.errors().toStdString();
    settle(100);
    QQuickItem* popupSwitch = item(view, "popupSwitch");
    ASSERT_NE(popupSwitch, nullptr);
    // Nothing locked: the rows look and behave as without the modifier.
    EXPECT_TRUE(popupSwitch->isEnabled());
    // The lock is searched for from its own row, because a search of the whole view could return
    // the mark of the other row.
    EXPECT_FALSE(item(view.find<QQuickItem>("popupRow"), "adminLock")->isVisible());
    view.save("settings-window", "admin-locked-none");

    // Only the second name of the row is locked: the row locks.
    view.root()->setProperty("locked", QStringList{"popup.position"});
    settle(50);
    // Nothing in the QML disables the Switch itself. isEnabled() is the effective state, which is
    // also false when an ancestor is disabled, so it shows that the row's lock reaches the control
    // inside.
    EXPECT_FALSE(popupSwitch->isEnabled());
    // This "locked" is the row's own yes or no, not the list of the same name on the root.
    EXPECT_TRUE(view.find<QQuickItem>("popupRow")->property("locked").toBool());
    // "app.log_level" is not in the list, so this row has to stay usable. It would fail if a row
    // locked whenever the list is not empty.
    EXPECT_TRUE(item(view, "otherSwitch")->isEnabled());
    view.save("settings-window", "admin-locked-second-name");

    // Unlocked while open: usable again at once.
    view.root()->setProperty("locked", QStringList{});
    settle(50);
    EXPECT_TRUE(popupSwitch->isEnabled());
}

TEST(LockMarks, TheBadgeSaysWhoManagesTheField) {
    OffscreenView view({540, 60});
    ASSERT_TRUE(view.load("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Layouts\nimport Talvane.UI\n"
                          "import Talvane.SettingsWindow\n"
                          "Rectangle { color: Theme.window\n"
                          "  RowLayout { x: 16; y: 14; spacing: 8\n"
                          "    Label { text: \"Domain / Server\" }\n"
                          "    TextField { text: \"pbx.example.com\"; enabled: false }\n"
                          "    LockedFieldBadge {} } }"))
        << view.errors().toStdString();
    settle(100);
    QQuickItem* badge = item(view, "lockedFieldBadge");
    ASSERT_NE(badge, nullptr);
    // Bounds instead of exact sizes, because the text's size depends on the font in use.
    EXPECT_GT(badge->width(), 60);
    EXPECT_LT(badge->height(), 24) << "a small tag, not a button";
    view.save("settings-window", "locked-field-badge");
}

// A provisioned account's editor puts the badge beside every field that each apply of the
// administrator's configuration sets again, and only there; an account the user made has none.
TEST_F(LockMarksTest, AProvisionedAccountsEditorMarksTheFieldsProvisioningManages) {
    // The two accounts differ in isProvisioned, which decides what the loop below expects. They
    // are read back by username there, so the usernames have to stay distinct.
    SIPAccount provisioned;
    provisioned.name = "Provisioned (201)";
    provisioned.username = "201";
    provisioned.domain = "pbx.example";
    provisioned.isProvisioned = true;
    store_->addAccount(provisioned);
    SIPAccount own;
    own.name = "Mine";
    own.username = "alice";
    own.domain = "sip.example.net";
    store_->addAccount(own);

    OffscreenView view({960, 640});
    ASSERT_TRUE(view.load("import Talvane.SettingsWindow\nSettingsView {}",
                          {{"settingsManager", QVariant::fromValue<QObject*>(store_.get())},
                           {"sipManager", QVariant::fromValue<QObject*>(&sip_)}}))
        << view.errors().toStdString();
    settle(100);
    auto* page = view.root()->findChild<AccountsPageModel*>();
    ASSERT_NE(page, nullptr);
    // These strings are also the ends of the badges' object names ("lockedFieldBadge-Port"), so a
    // field renamed in the QML has to be renamed here too.
    const QStringList managed = {"Username / Extension", "Password", "Domain / Server", "Port", "Transport",
                                 "Auth Username (optional)"};
    const QStringList others = {"Account Name", "Outbound Proxy (optional)", "Outbound Proxy Port"};
    // A badge that was never created and one that is hidden both count as not shown, so the page
    // may leave it out either way.
    const auto badgeShown = [&](const QString& field) {
        auto* badge = view.find<QQuickItem>("lockedFieldBadge-" + field);
        return badge && badge->isVisible();
    };
    // Both accounts go through the same window, the provisioned one first. The second pass thus
    // also proves that the badges go away when the selection moves to an account without them.
    for (const SIPAccount& account : {storedAccount("201"), storedAccount("alice")}) {
        SCOPED_TRACE(account.username.toStdString());
        page->setSelectedAccountId(account.id.toString(QUuid::WithoutBraces));
        settle(100);
        // Fetched anew after each selection, so the test does not depend on whether the page keeps
        // its editor model or makes another one.
        auto* editor = view.root()->findChild<AccountEditorModel*>();
        ASSERT_NE(editor, nullptr);
        // An item under a hidden parent is not visible, so the advanced part has to be open before
        // the badges are checked.
        editor->setShowAdvanced(true);
        settle(100);
        // For "201" all six badges are expected. For "alice" the same six must be absent.
        for (const QString& field : managed) EXPECT_EQ(badgeShown(field), account.isProvisioned) << field.toStdString();
        for (const QString& field : others) EXPECT_FALSE(badgeShown(field)) << field.toStdString();
        // Still editable: the badge tells, it does not lock.
        EXPECT_TRUE(view.find<QQuickItem>("field-Domain / Server")->isEnabled());
        if (account.isProvisioned) view.save("settings-window", "account-editor-provisioned");
    }
}

TEST_F(LockMarksTest, TheNetworkPageShowsThePolicysLocksAndItsRefusedKeys) {
    OffscreenView view({900, 760});
    ASSERT_TRUE(view.load("import Talvane.SettingsWindow\nSettingsView {}",
                          {{"settingsManager", QVariant::fromValue<QObject*>(store_.get())},
                           {"sipManager", QVariant::fromValue<QObject*>(&sip_)}}))
        << view.errors().toStdString();
    settle(100);
    // The markup is there on purpose: as rich text the tags would vanish and "kept" would turn
    // bold.
    const QString warning = "Your administrator's settings asked to stop checking the certificates of SIP servers. <b>kept</b>";
    view.root()->setProperty("lockedNames", QStringList{"network.local_sip_port", "network.srtp_mode", "network.stun_server"});
    view.root()->setProperty("policyWarnings", QStringList{warning});
    // The locks and the warning are set before the tab is chosen, which is the case of a policy
    // already in force when the user turns to the page.
    view.root()->property("windowModel").value<QObject*>()->setProperty("selectedTab", "Network");
    settle(250);
    EXPECT_TRUE(item(view, "lockBanner")->isVisible());
    QQuickItem* shown = item(view, "policyWarning");
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->property("text").toString(), warning);
    // The text property holds the raw string whatever the format, so the comparison above cannot
    // tell how it is drawn. This check does.
    EXPECT_EQ(shown->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_FALSE(item(view, "localSipPort")->isEnabled());
    view.save("settings-window", "network-policy-locks-and-warning");

    // The policy drops its keys while the page is open: the fields are usable again.
    view.root()->setProperty("lockedNames", QStringList{});
    view.root()->setProperty("policyWarnings", QStringList{});
    settle(100);
    EXPECT_TRUE(item(view, "localSipPort")->isEnabled());
    EXPECT_FALSE(item(view, "lockBanner")->isVisible());
    // The warning has to be gone from the item tree, not just hidden like the banner. view.find is
    // called directly because item() would record the missing item as a failure.
    EXPECT_EQ(view.find<QQuickItem>("policyWarning"), nullptr);
}

}  // namespace
