// The settings window's view-models driven as the views drive them, against a real settings
// store and a recording call-control object.
#include "support.hpp"

#include "settings-window/accounteditormodel.hpp"
#include "settings-window/accountspagemodel.hpp"
#include "settings-window/addaccountmodel.hpp"
#include "settings-window/audiopagemodel.hpp"
#include "settings-window/featurecodespagemodel.hpp"
#include "settings-window/networkpagemodel.hpp"
#include "settings-window/settingswindowmodel.hpp"
#include "binding/stack/stack.hpp"
#include "calls/kelvormanager.hpp"
#include "calls/ringtones.hpp"
#include "settings/log.hpp"

#include <QSignalSpy>
#include <QUrl>

namespace {

using swtest::StoreTest;
using swtest::within;

// ---------------------------------------------------------------- the shell

TEST(SettingsWindowTest, ApplyAndSaveAskThePagesToSaveAndCancelDoesNot) {
    SettingsWindowModel window;
    // Both spies live for the whole test, so their counts add up: `closes` stands at 1 after
    // cancel(), stays 1 through apply() and reaches 2 with save(). A new step put in between
    // shifts the later numbers.
    QSignalSpy saves(&window, &SettingsWindowModel::settingsSaveRequested);
    QSignalSpy closes(&window, &SettingsWindowModel::closeRequested);

    window.cancel();
    EXPECT_EQ(closes.size(), 1);
    // The condition never holds, so this runs the event loop for the full 100 ms and the false
    // result is ignored. Without it a save request queued for a later turn would go unnoticed and
    // the zero below would prove nothing.
    within(100, [] { return false; });
    EXPECT_EQ(saves.size(), 0);

    window.apply();
    EXPECT_EQ(saves.size(), 0) << "the request waits for the next turn, after a field commits its text";
    ASSERT_TRUE(within(1000, [&] { return saves.size() == 1; }));
    // Gives a close that might trail the save request 300 ms to arrive. The count is still the 1
    // left by cancel().
    within(300, [] { return false; });
    EXPECT_EQ(closes.size(), 1) << "Apply leaves the window open";

    window.save();
    // The wait is for the close, not for the save. When the second close is seen, the save count
    // must already be 2, one from apply() and one from this call, which is how the order of the
    // two signals is checked.
    ASSERT_TRUE(within(2000, [&] { return closes.size() == 2; }));
    EXPECT_EQ(saves.size(), 2) << "the pages save before the window closes";
}

// Titles are compared as whole ordered lists, so adding, renaming or moving a page means changing
// the count and both lists together.
TEST(SettingsWindowTest, SidebarListsEveryPageAndOnlyBuiltOnesCanBeShown) {
    SettingsWindowModel window;
    EXPECT_EQ(window.selectedTab(), "Accounts");
    const QVariantList pages = window.pages();
    ASSERT_EQ(pages.size(), 13);
    QStringList titles, built;
    for (const auto& p : pages) {
        const auto m = p.toMap();
        titles << m["title"].toString();
        if (m["built"].toBool()) built << m["title"].toString();
    }
    EXPECT_EQ(titles, (QStringList{"Activation", "Accounts", "BLF", "Dial Rules", "Phonebook", "PBX", "Integrations",
                                   "Messaging", "Feature Codes", "Popup", "Network", "Audio", "General"}));
    EXPECT_EQ(built, (QStringList{"Activation", "Accounts", "BLF", "Dial Rules", "Phonebook", "PBX", "Integrations",
                                  "Messaging", "Feature Codes", "Popup", "Network", "Audio", "General"}));

    window.setSelectedTab("Network");
    EXPECT_EQ(window.shownPage(), "Network");
    // An unknown name is kept as the selection while the page shown falls back to Accounts. The
    // two can therefore differ, and isSelected("Accounts") is false although that page is on
    // screen.
    window.setSelectedTab("No such page");
    EXPECT_EQ(window.shownPage(), "Accounts");
    EXPECT_FALSE(window.isSelected("Accounts")) << "an unknown tab highlights no entry";

    EXPECT_FALSE(window.showLockBanner());
    // One locked name is enough to raise the banner; a window that was given no names shows none.
    window.setLockedNames({"network.stun_server"});
    EXPECT_TRUE(window.showLockBanner());
}

// ---------------------------------------------------------------- accounts

class AccountsTest : public StoreTest {
protected:
    // Stores an account straight through the store, so nothing is recorded in `sip_.calls`. The
    // password derives from the user name, "alice" giving "alice-pw". The stored copy is returned
    // because the store may change what it was given, such as making the first account the
    // default. The lookup takes the first match, so use a user name once per store.
    SIPAccount add(const char* username, const char* name = "") {
        SIPAccount a;
        a.username = username;
        a.name = name;
        a.domain = "127.0.0.1";
        a.password = SecretText::fromUtf8((QByteArray(username) + "-pw").toStdString());
        store_->addAccount(a);
        return storedAccount(username);
    }
    // Gives a model the same store, call recorder and window as the rest of the test, so that
    // `window_.apply()` reaches it and a change made through one model shows in another.
    void attach(PageModel& page) {
        page.setSettings(store_.get());
        page.setSip(&sip_);
        page.setWindow(&window_);
    }
    // As a fixture member it outlives the models that the tests create locally. It is also still
    // alive while TearDown resets the store.
    SettingsWindowModel window_;
};

// Where passwords are kept only by file permissions (no Secret Service holds the key), the
// window says so once: above the page on show, and on the Accounts page in the account's
// editor instead. With the Secret Service holding the key, nothing is said.
TEST_F(AccountsTest, TheFileStoreFallbackIsSaidOnceInTheWindowAndOnTheAccount) {
    // The file keychain of the fixture, standing in for the desktop's Secret Service.
    struct AsSecretService : platform::keychain::Keychain {
        // Reads, additions and removals all go to this file keychain, so both passes of the test
        // handle secrets alike and differ just in the backend that is reported.
        std::shared_ptr<platform::keychain::FileKeychain> files;
        platform::keychain::ReadResult copyMatching(std::string_view s, std::string_view a) const override {
            return files->copyMatching(s, a);
        }
        std::int32_t add(std::string_view s, std::string_view a, std::span<const std::uint8_t> v) override {
            return files->add(s, a, v);
        }
        std::int32_t remove(std::string_view s, std::string_view a) override { return files->remove(s, a); }
        // The one answer that is not forwarded. The note about file permissions has to follow from
        // this value.
        platform::keychain::Backend backend() const override { return platform::keychain::Backend::secretService; }
    };
    // The file store goes first because the fixture already starts with it. The second pass
    // replaces the store and the keychain manager and does not put them back, so the order cannot
    // be swapped as it stands.
    for (const bool secretService : {false, true}) {
        SCOPED_TRACE(secretService ? "Secret Service" : "file store");
        if (secretService) {
            auto chain = std::make_shared<AsSecretService>();
            chain->files = keychain_;
            // Order matters here: the window lets go of the store before it is destroyed, and the
            // store goes before its keychain manager is replaced. The old manager is moved to
            // `retired_` instead of destroyed, as relaunch() does.
            window_.setSettings(nullptr);
            store_.reset();
            retired_.push_back(std::move(secure_));
            secure_ = std::make_unique<KeychainManager>(QString(), chain);
            store_ = std::make_unique<SettingsManager>(secure_.get());
        }
        // Created after the window was detached, so that the detaching is not counted. At least
        // one signal is asked for, since the number of emissions is not part of the rule.
        QSignalSpy told(&window_, &SettingsWindowModel::secretsNoteChanged);
        window_.setSettings(store_.get());
        EXPECT_GE(told.size(), 1);
        // The second store reads the same folders and finds the account of the first pass there,
        // so each pass adds a user name of its own.
        const SIPAccount stored = add(secretService ? "bob" : "alice");
        AccountEditorModel editor;
        attach(editor);
        editor.setAccountId(stored.id);

        window_.setSelectedTab("Accounts");
        EXPECT_FALSE(window_.showSecretsBanner()) << "the account's editor says it on this page";
        // One comparison covers both passes: the note must be empty exactly when the Secret
        // Service is the backend.
        EXPECT_EQ(editor.secretsNote().isEmpty(), secretService) << editor.secretsNote().toStdString();
        if (!secretService) {
            EXPECT_TRUE(editor.secretsNote().contains("only by the permissions of files"));
        }
        window_.setSelectedTab("Network");
        // Away from the Accounts page no editor carries the note, so the banner takes over, and
        // the next check asks for the same wording in both places.
        EXPECT_EQ(window_.showSecretsBanner(), !secretService);
        EXPECT_EQ(window_.secretsNote(), editor.secretsNote());
        window_.setSelectedTab("Accounts");
    }
}

// Follows one new account from the sheet's text fields to the store, to call control and back from
// disk. The sheet is not saved through the window: add() stores and registers at once.
TEST_F(AccountsTest, AddingAnAccountStoresItSanitisedAndRegistersIt) {
    AddAccountModel sheet;
    attach(sheet);
    QSignalSpy finished(&sheet, &AddAccountModel::finished);
    EXPECT_FALSE(sheet.canAdd()) << "a new sheet has no user name and no domain";
    EXPECT_EQ(sheet.port(), "5060");
    // The blanks around the name and the user name are there to be trimmed: " Alice " has to come
    // out as "Alice" and " alice " as "alice".
    sheet.setName(" Alice ");
    sheet.setUsername(" alice ");
    sheet.setDomain("127.0.0.1:25060");
    sheet.setPassword("alice-pw");
    sheet.setTransportIndex(1);
    ASSERT_TRUE(sheet.canAdd());
    sheet.add();

    EXPECT_EQ(finished.size(), 1);
    // `calls` records just the action and the user name. The account as it was handed over is in
    // `registered`, which is where the id and the password are checked further down.
    EXPECT_EQ(sip_.calls, QStringList{"registerAccount alice"});
    ASSERT_EQ(store_->accounts().size(), 1);
    const SIPAccount a = store_->accounts().first();
    EXPECT_EQ(a.name, "Alice");
    EXPECT_EQ(a.domain, "127.0.0.1");
    EXPECT_EQ(a.port, 25060);
    EXPECT_EQ(a.transport, TransportType::tcp);
    EXPECT_TRUE(a.isDefault) << "the first account becomes the default";
    EXPECT_TRUE(a.enabled);
    // The proxy port was left empty in the sheet, and empty is stored as 0. The editor turns 0
    // back into an empty field.
    EXPECT_EQ(a.outboundProxyPort, 0);
    ASSERT_EQ(sip_.registered.size(), 1);
    EXPECT_EQ(sip_.registered[0].id, a.id);
    EXPECT_EQ(sip_.registered[0].password.utf8(), "alice-pw");
    // The sheet starts again from its initial values.
    EXPECT_EQ(sheet.username(), "");
    EXPECT_EQ(sheet.port(), "5060");
    EXPECT_FALSE(sheet.passwordEdited());

    // Kept in the secure store, not in settings.json.
    const auto again = relaunch();
    ASSERT_EQ(again->accounts().size(), 1);
    // The relaunched store has a keychain manager of its own over the same file keychain, so the
    // password was read back and does not come from the first store's memory.
    EXPECT_EQ(again->accounts()[0].password.utf8(), "alice-pw");
    QFile settings(store_->settingsURL());
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    // Searches the raw bytes of the settings file, so the password would be found under whatever
    // key it had been written.
    EXPECT_FALSE(settings.readAll().contains("alice-pw"));
}

TEST_F(AccountsTest, EditingSavesOnTheWindowsRequestAndReRegisters) {
    const SIPAccount alice = add("alice", "Alice");
    AccountEditorModel editor;
    attach(editor);
    // Choosing the account fills the form from the store. The stored password is not loaded into
    // it: the placeholder says that one exists, and passwordEdited() stays false until something
    // is typed.
    editor.setAccountId(alice.id);
    EXPECT_EQ(editor.name(), "Alice");
    EXPECT_EQ(editor.port(), "5060");
    EXPECT_EQ(editor.outboundProxyPort(), "") << "proxy port 0 loads as an empty field";
    EXPECT_FALSE(editor.passwordEdited());
    EXPECT_EQ(editor.passwordPlaceholder(), "Saved (type to replace)");

    editor.setPassword("wrong-pw");
    editor.setDomain("pbx.example.com:5080");
    window_.apply();
    // apply() defers its request, so the event loop has to run before the editor saves. The wait
    // ends on the register call and the store is read straight after, which requires the account
    // to be stored by the end of that same turn.
    ASSERT_TRUE(within(2000, [&] { return !sip_.calls.isEmpty(); }));
    EXPECT_EQ(sip_.calls, QStringList{"registerAccount alice"});
    const SIPAccount saved = storedAccount("alice");
    EXPECT_EQ(saved.password.utf8(), "wrong-pw");
    EXPECT_EQ(saved.domain, "pbx.example.com");
    // As in the add sheet, the port typed with the domain replaces the 5060 that the port field
    // still held.
    EXPECT_EQ(saved.port, 5080);
    // The form follows the stored account and the typed password is gone from it.
    EXPECT_EQ(editor.domain(), "pbx.example.com");
    EXPECT_EQ(editor.port(), "5080");
    EXPECT_FALSE(editor.passwordEdited());

    // The engine refuses the new password: the header says so.
    sip_.setAccountStatus(alice.id, AccountStatus{alice.id, RegistrationState::failed, QString("403 Forbidden"), {}});
    // The editor hears of the new status from call control by itself; nothing is loaded again
    // between the change and these checks.
    EXPECT_EQ(editor.statusLamp(), "red");
    EXPECT_EQ(editor.statusTitle(), "Registration failed");
    EXPECT_EQ(editor.statusDetail(), "403 Forbidden");
}

TEST_F(AccountsTest, TheEnabledToggleStoresTheStoredAccountAndUnregistersIt) {
    const SIPAccount alice = add("alice", "Alice");
    AccountEditorModel editor;
    attach(editor);
    editor.setAccountId(alice.id);
    // An unsaved edit is left in the form on purpose, to show that the toggle neither saves it nor
    // keeps it.
    editor.setName("Edited, not saved");
    // The toggle acts at once, without the window's apply(). It changes the flag on the stored
    // account rather than on the form's copy, passes the change to call control and then fills the
    // form again, which drops the edited name.
    editor.setEnabled(false);
    EXPECT_EQ(sip_.calls, QStringList{"unregisterAccount alice"});
    EXPECT_FALSE(storedAccount("alice").enabled);
    EXPECT_EQ(storedAccount("alice").name, "Alice") << "the toggle saves no other field";
    EXPECT_EQ(editor.name(), "Alice") << "the form is filled again from the stored account";
    editor.setEnabled(true);
    EXPECT_EQ(sip_.calls, (QStringList{"unregisterAccount alice", "registerAccount alice"}));

    // Reconnect with Enabled off saves and unregisters.
    editor.setEnabled(false);
    // Empties the record so that the next check sees the reconnect alone, and not the
    // unregistering caused by the toggle just above.
    sip_.calls.clear();
    editor.reconnect();
    EXPECT_EQ(sip_.calls, QStringList{"unregisterAccount alice"});
}

TEST_F(AccountsTest, SetAsDefaultMovesTheBadgeAndRemovingUnregistersAndMovesItBack) {
    const SIPAccount alice = add("alice");
    const SIPAccount bob = add("bob");
    AccountsPageModel page;
    attach(page);
    auto* list = page.accounts();
    // Asks the list model anew on each call, so the same lambda shows the badge before and after
    // the default moves.
    auto badge = [&](int row) { return list->data(list->index(row), AccountsListModel::IsDefaultRole).toBool(); };
    ASSERT_EQ(list->rowCount(), 2);
    EXPECT_TRUE(badge(0));
    EXPECT_FALSE(badge(1));
    EXPECT_EQ(list->data(list->index(0), AccountsListModel::TitleRole).toString(), "alice") << "no name: the user name";
    EXPECT_FALSE(page.hasSelectedAccount());
    EXPECT_FALSE(page.canRemove());

    {
        // This editor is a separate model that shares just the store with the page. The page's
        // badges still have to move when it sets the default, and the editor is gone before bob is
        // removed.
        AccountEditorModel editor;
        attach(editor);
        editor.setAccountId(bob.id);
        EXPECT_FALSE(editor.isDefault());
        editor.setAsDefault();
        EXPECT_TRUE(editor.isDefault());
    }
    EXPECT_FALSE(badge(0));
    EXPECT_TRUE(badge(1));

    // The id is passed as text without braces. The test of provisioned accounts passes it with
    // braces, so the page has to take both forms.
    page.setSelectedAccountId(bob.id.toString(QUuid::WithoutBraces));
    EXPECT_TRUE(page.hasSelectedAccount());
    EXPECT_EQ(page.removeTitle(), "Remove account bob@127.0.0.1?") << "no name: the account's address";
    page.deleteSelected();
    // The whole record holds this one entry: adding through the store and moving the default made
    // no calls to call control.
    EXPECT_EQ(sip_.calls, QStringList{"unregisterAccount bob"});
    ASSERT_EQ(list->rowCount(), 1);
    EXPECT_TRUE(badge(0)) << "the remaining account becomes the default";
    EXPECT_FALSE(page.hasSelectedAccount());
    // Reads the files again, which shows that the removal was written and not just applied to the
    // list in memory.
    EXPECT_EQ(relaunch()->accounts().size(), 1);
}

// The remove question names the account the user picked: by its name, else by its address;
// what names it is one plain line, whatever the stored file holds.
TEST_F(AccountsTest, TheRemoveQuestionNamesTheAccountWithoutABlank) {
    // A name made of blanks counts as no name. An empty domain leaves the bare user name without
    // an "@". The right-to-left override U+202E is dropped from a name, so that it cannot reorder
    // the question on screen. With nothing left to show, the question falls back to neutral words.
    const struct {
        const char* name;
        const char* username;
        const char* domain;
        const char* title;
    } cases[] = {
        {"Alice", "alice", "127.0.0.1", "Remove account Alice?"},
        {"", "bob", "pbx.example.com", "Remove account bob@pbx.example.com?"},
        {"   ", "carol", "pbx.example.com", "Remove account carol@pbx.example.com?"},
        {"", "dave", "", "Remove account dave?"},
        {"Erin\u202e Sales", "erin", "pbx", "Remove account Erin Sales?"},
        {"", "", "", "Remove this account?"},
    };
    AccountsPageModel page;
    attach(page);
    for (const auto& c : cases) {
        // Built by hand instead of with add(), which sets the domain itself and looks the account
        // up by user name; here both may be empty.
        SIPAccount a;
        a.name = QString::fromUtf8(c.name);
        a.username = QString::fromUtf8(c.username);
        a.domain = QString::fromUtf8(c.domain);
        a.password = SecretText::fromUtf8("pw");
        store_->addAccount(a);
        const QList<SIPAccount> all = store_->accounts();
        ASSERT_FALSE(all.isEmpty());
        // The store appends, so the last account is the one just added. It is deleted at the end
        // of each round, which keeps the cases independent of one another.
        page.setSelectedAccountId(all.last().id.toString(QUuid::WithoutBraces));
        EXPECT_EQ(page.removeTitle().toStdString(), c.title) << c.username;
        page.deleteSelected();
    }
}

TEST_F(AccountsTest, LampsFollowTheRegistrationStatuses) {
    const SIPAccount alice = add("alice");
    AccountsPageModel page;
    attach(page);
    AccountEditorModel editor;
    attach(editor);
    editor.setAccountId(alice.id);
    auto lamp = [&] { return page.accounts()->data(page.accounts()->index(0), AccountsListModel::LampRole).toString(); };

    // No status at all and a cleared one share lamp and title but differ in the detail text. A
    // failure without a reason gets a hint on what to check, while one whose reason is an empty
    // string shows an empty detail: absent and empty are separate cases.
    const struct {
        std::optional<AccountStatus> status;
        const char* lamp;
        const char* title;
        QString detail;
    } cases[] = {
        {std::nullopt, "gray", "Not registered", "No status reported yet — click Reconnect to attempt a registration."},
        {AccountStatus{alice.id, RegistrationState::progress, {}, {}}, "orange", "Registering…", "Sending SIP REGISTER…"},
        {AccountStatus{alice.id, RegistrationState::ok, {}, {}}, "green", "Registered", "Registered as alice@127.0.0.1"},
        {AccountStatus{alice.id, RegistrationState::failed, {}, {}}, "red", "Registration failed",
         "Check the credentials and the server address, then click Reconnect."},
        {AccountStatus{alice.id, RegistrationState::failed, QString(""), {}}, "red", "Registration failed", ""},
        {AccountStatus{alice.id, RegistrationState::cleared, {}, {}}, "gray", "Not registered", "Not registered."},
    };
    for (const auto& c : cases) {
        // A single change in call control has to reach both the list row and the editor. Each case
        // overwrites the status of the one before, nullopt included.
        sip_.setAccountStatus(alice.id, c.status);
        EXPECT_EQ(lamp(), c.lamp);
        EXPECT_EQ(editor.statusLamp(), c.lamp);
        EXPECT_EQ(editor.statusTitle(), c.title);
        EXPECT_EQ(editor.statusDetail(), c.detail);
    }
}

TEST_F(AccountsTest, AProvisionedAccountIsDeprovisionedAndDeletedOnlyWhenTheConnectionKeptIt) {
    const SIPAccount created = add("301");
    const SIPAccount reused = add("302");
    // The first session carries a server name of its own and the second has none, so their origins
    // read "From Branch office" and, falling back to the name of the configuration, "From Acme
    // PBX".
    ProvisioningConfig config;
    config.serverName = QString("Acme PBX");
    ProvisionedSession s1, s2;
    s1.sipExtension = "301";
    s1.provisionedAccountId = created.id;
    s1.serverName = QString("Branch office");
    s2.sipExtension = "302";
    s2.provisionedAccountId = reused.id;
    config.sessions = {s1, s2};

    AccountsPageModel page;
    attach(page);
    QStringList deprovisioned;
    page.setProvisioning({[&] { return std::optional(config); },
                          [&](const QString& ext, const QString& reason, std::function<void()> done) {
                              // Plays the part of the connection. For 301 it deletes the account
                              // itself; for 302 it leaves the account in place, so the page has to
                              // finish the removal.
                              deprovisioned << ext + " " + reason;
                              // The connection of 301 made its account and removes it itself.
                              if (ext == "301") store_->deleteAccount(created);
                              // The page learns through this callback that the connection is
                              // finished. What is then left to do depends on whether the account
                              // still exists: 302 is still stored and gets unregistered and
                              // deleted, 301 is already gone.
                              done();
                          }});
    auto origin = [&](int row) { return page.accounts()->data(page.accounts()->index(row), AccountsListModel::OriginRole).toString(); };
    EXPECT_EQ(origin(0), "From Branch office");
    EXPECT_EQ(origin(1), "From Acme PBX");

    page.setSelectedAccountId(created.id.toString());
    page.deleteSelected();
    page.setSelectedAccountId(reused.id.toString());
    page.deleteSelected();
    EXPECT_EQ(deprovisioned, (QStringList{"301 user_logout", "302 user_logout"}));
    // Holds one entry for two removals. Both went through the provisioning callback first, as the
    // list above shows, with "user_logout" as the reason.
    EXPECT_EQ(sip_.calls, QStringList{"unregisterAccount 302"}) << "301 went with its connection";
    EXPECT_TRUE(store_->accounts().isEmpty());
}

// ---------------------------------------------------------------- passwords and Cancel

TEST_F(AccountsTest, CancellingLeavesTheFilesAndTheSecureStoreByteIdentical) {
    const SIPAccount alice = add("alice", "Alice");
    // Settles the files before the snapshot, so that a later difference can come just from the
    // cancelled edits.
    store_->saveSettings();
    // Maps each path to a digest of its content, so a file that was added or removed makes the
    // maps differ as much as a changed byte does. The file keychain lies under the same home and
    // is covered too.
    const auto before = swtest::snapshot_of(home_.path());
    {
        AddAccountModel sheet;
        attach(sheet);
        sheet.setUsername("bob");
        sheet.setDomain("127.0.0.1");
        sheet.setPassword("bob-pw");
        sheet.cancel();
        EXPECT_EQ(sheet.username(), "") << "cancelling forgets what was typed";
    }
    {
        // The window's Cancel: the editor goes with the window, its edits unsaved.
        AccountEditorModel editor;
        // The block ends with the editor's destruction right after cancel(), so the test also
        // covers an editor that would save its edits while being destroyed.
        attach(editor);
        editor.setAccountId(alice.id);
        editor.setName("Changed");
        editor.setPassword("changed-pw");
        window_.cancel();
    }
    // Lets anything still queued run before the files are compared; a late write would otherwise
    // slip past the snapshot.
    within(300, [] { return false; });
    EXPECT_TRUE(sip_.calls.isEmpty());
    EXPECT_EQ(swtest::snapshot_of(home_.path()), before);
    EXPECT_EQ(storedAccount("alice").password.utf8(), "alice-pw");
}

TEST_F(AccountsTest, APasswordNeverReachesALogLineNorGoesBackToTheView) {
    QStringList lines;
    // The sink gathers log lines in a local list. The previous sink is kept because it has to be
    // put back before that list goes out of scope.
    const auto previous = tvplog::setSink([&](const QString& l) { lines << l; });
    // Gives "s3cret-5ec", since 0x5EC is written in base 16. The checks on the log look for the
    // fixed part "s3cret", so a line with a shortened password would be caught as well.
    const QString secret = QStringLiteral("s3cret-") + QString::number(0x5EC, 16);
    {
        AddAccountModel sheet;
        attach(sheet);
        sheet.setUsername("alice");
        sheet.setDomain("127.0.0.1");
        sheet.setPassword(secret);
        sheet.add();
        AccountEditorModel editor;
        attach(editor);
        editor.setAccountId(storedAccount("alice").id);
        // No property of the editor gives the stored password back.
        const QMetaObject* mo = editor.metaObject();
        // Walks the properties through the meta-object instead of naming them, so one added to the
        // editor later is checked without touching this test.
        for (int i = 0; i < mo->propertyCount(); ++i)
            EXPECT_FALSE(mo->property(i).read(&editor).toString().contains(secret)) << mo->property(i).name();
        // The second password still contains the first, so one search covers the password from the
        // sheet and the one typed in the editor.
        editor.setPassword(secret + "2");
        editor.saveAccount();
    }
    tvplog::setSink(previous);
    // With no lines recorded the loop below would pass without having checked anything.
    EXPECT_FALSE(lines.isEmpty());
    for (const auto& l : lines) EXPECT_FALSE(l.contains(QStringLiteral("s3cret"))) << l.toStdString();
}

// ---------------------------------------------------------------- network

TEST_F(StoreTest, TheNetworkPageStoresItsCopyOnlyWhenAskedAndAfterItWasShown) {
    SettingsWindowModel window;
    NetworkPageModel page;
    page.setSettings(store_.get());
    page.setWindow(&window);
    EXPECT_TRUE(store_->networkSettings().tlsVerifyCertificate) << "a new store checks TLS certificates";

    // Typed before load(), so the page does not yet count as shown. The save request must then
    // leave the store alone, or a page nobody opened could overwrite the stored settings.
    page.setStunServer("stun.example.org:3478");
    window.apply();
    within(100, [] { return false; });
    EXPECT_EQ(relaunch()->networkSettings().stunServer, kDefaultStunServer) << "not shown yet: nothing stored";

    // From here on the page counts as shown and answers save requests. The server name is typed
    // again below because load() takes the page's values from the store.
    page.load();
    page.setStunEnabled(true);
    page.setStunServer("stun.example.org:3478");
    page.setRtpPortMin(30000);
    page.setRtpPortMax(20000);  // stored as typed
    // The interval is limited when it is set: 500 becomes 300, and the label and the stored value
    // follow. The port range above is treated differently, since a minimum of 30000 over a maximum
    // of 20000 is kept as typed.
    page.setKeepAliveInterval(500);
    EXPECT_EQ(page.keepAliveInterval(), 300);
    EXPECT_EQ(page.keepAliveLabel(), "Keep-Alive Interval: 300s");
    page.setKnockHost("10.0.0.1");
    EXPECT_EQ(store_->networkSettings().stunServer, kDefaultStunServer) << "edits stay in the page until a save";
    window.apply();
    ASSERT_TRUE(within(1000, [&] { return store_->networkSettings().stunEnabled; }));
    const auto stored = relaunch();
    EXPECT_EQ(stored->networkSettings().stunServer, "stun.example.org:3478");
    EXPECT_EQ(stored->networkSettings().rtpPortMin, 30000);
    EXPECT_EQ(stored->networkSettings().rtpPortMax, 20000);
    EXPECT_EQ(stored->networkSettings().keepAliveInterval, 300);
    // Port knocking is a settings record apart from the network one, yet the same page edits it
    // and the same request saves it.
    EXPECT_EQ(stored->portKnockingSettings().host, "10.0.0.1");
}

// ---------------------------------------------------------------- feature codes

// The transfer method is chosen here: the choice hides the codes, stays in the page until the
// window saves, and the save writes the record whole (codes the page does not show included).
TEST_F(StoreTest, TheFeatureCodesPageChoosesTheTransferMethodAndStoresTheRecordWholeOnASave) {
    // Seeds a voicemail code and a provisioning signature, neither of which is edited in the page
    // below. They have to survive its save, which writes the complete record.
    FeatureCodes before;
    before.voicemail = "*98";
    before.provisionedSignature = "sig-1";
    store_->setFeatureCodes(before);
    SettingsWindowModel window;
    FeatureCodesPageModel page;
    page.setSettings(store_.get());
    page.setWindow(&window);
    // Index 1 is the SIP method in the order of methodNames(). Set before load(), it must have no
    // effect on the store.
    page.setMethodIndex(1);
    window.apply();
    within(100, [] { return false; });
    EXPECT_EQ(store_->featureCodes().transferMethod, TransferMethod::featureCodes) << "not shown yet: nothing stored";

    page.load();
    EXPECT_EQ(page.methodNames(), (QStringList{"Feature codes", "SIP (REFER)"}));
    EXPECT_TRUE(page.showsCodes());
    page.setBlindTransfer("#1");
    page.setMethodIndex(1);
    EXPECT_FALSE(page.showsCodes());
    EXPECT_EQ(page.methodExplanation(), "The app transfers in the SIP protocol itself. Does not depend on the PBX's codes.");
    EXPECT_EQ(page.blindTransfer(), "#1") << "hidden codes keep their values";
    EXPECT_EQ(store_->featureCodes().transferMethod, TransferMethod::featureCodes) << "edits stay in the page until a save";
    window.apply();
    // Waits for the method to change, since the save comes in a later turn. Codes and method
    // belong to one record, so the others can be read as soon as this one has arrived.
    ASSERT_TRUE(within(1000, [&] { return store_->featureCodes().transferMethod == TransferMethod::sipRefer; }));
    const FeatureCodes stored = relaunch()->featureCodes();
    EXPECT_EQ(stored.transferMethod, TransferMethod::sipRefer);
    EXPECT_EQ(stored.blindTransfer, "#1");
    EXPECT_EQ(stored.voicemail, "*98");
    EXPECT_EQ(stored.provisionedSignature, std::optional<QString>("sig-1"));

    // Puts back the whole record, including what the save above preserved: voicemail goes from
    // "*98" to "*97" and the signature is removed. Like an edit, this stays in the page until
    // apply().
    page.resetToDefaults();
    EXPECT_TRUE(page.showsCodes());
    window.apply();
    ASSERT_TRUE(within(1000, [&] { return store_->featureCodes().transferMethod == TransferMethod::featureCodes; }));
    EXPECT_EQ(relaunch()->featureCodes().voicemail, "*97");
    EXPECT_FALSE(relaunch()->featureCodes().provisionedSignature);
}

TEST_F(StoreTest, TurningTLSVerificationOffNeedsAConfirmationAndWarnsOnTLSAccounts) {
    SettingsWindowModel window;
    NetworkPageModel page;
    page.setSettings(store_.get());
    page.setWindow(&window);
    // The engine decides whether the check can be switched at all, so it is set before the page is
    // loaded and asked.
    page.setEngine(SIPEngine::pjsip);
    page.load();
    ASSERT_TRUE(page.tlsVerifyEditable());
    ASSERT_TRUE(page.tlsVerifyCertificate());

    // Switching off takes two steps: the request just opens the question, and confirmTlsOff()
    // makes the change. Cancelling closes the question, after which a confirmation has nothing to
    // act on.
    page.requestTlsVerify(false);
    EXPECT_TRUE(page.confirmingTlsOff());
    EXPECT_TRUE(page.tlsVerifyCertificate()) << "nothing changes before the confirmation";
    page.cancelTlsOff();
    EXPECT_FALSE(page.confirmingTlsOff());
    EXPECT_TRUE(page.tlsVerifyCertificate());
    page.confirmTlsOff();
    EXPECT_TRUE(page.tlsVerifyCertificate()) << "a confirmation nobody asked for does nothing";

    SIPAccount tls;
    tls.username = "alice";
    tls.domain = "pbx.example.com";
    tls.transport = TransportType::tls;
    store_->addAccount(tls);
    AccountEditorModel editor;
    // This editor gets neither the window nor call control. Its warning depends on the account's
    // transport, the engine and the stored setting, which it reads from the store.
    editor.setSettings(store_.get());
    editor.setEngine(SIPEngine::pjsip);
    editor.setAccountId(tls.id);
    EXPECT_EQ(editor.securityWarning(), "");

    page.requestTlsVerify(false);
    page.confirmTlsOff();
    EXPECT_FALSE(page.tlsVerifyCertificate());
    window.apply();
    ASSERT_TRUE(within(1000, [&] { return !store_->networkSettings().tlsVerifyCertificate; }));
    // The warning appears once the page's change is in the store; the editor itself was not
    // touched in between.
    EXPECT_FALSE(editor.securityWarning().isEmpty());
    // The Kelvor engine always checks: nothing to switch, nothing to warn about.
    editor.setEngine(SIPEngine::kelvor);
    EXPECT_EQ(editor.securityWarning(), "");
    page.setEngine(SIPEngine::kelvor);
    EXPECT_FALSE(page.tlsVerifyEditable());
    // With this engine the request is ignored in the other direction too: the value stays at the
    // false that was set under the first engine.
    page.requestTlsVerify(true);
    EXPECT_FALSE(page.tlsVerifyCertificate()) << "the row cannot be edited with this engine";
}

TEST(TrustTest, OnlyACertificateAuthorityOrASHA256FingerprintIsTaken) {
    const QString data = QStringLiteral(TEST_DATA_DIR "/data/");
    // Uses EXPECT because an ASSERT macro returns without a value and would not compile in a
    // lambda that returns the bytes. A missing file is reported and yields empty bytes.
    const auto bytesOf = [&](const char* name) {
        QFile f(data + name);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
        return f.readAll();
    };
    // The last column is the subject when the certificate is taken and the reason when it is
    // refused. The oversized case is the good CA followed by as many line breaks as the limit
    // allows bytes, which puts it over the limit by the size of the CA itself.
    const struct {
        const char* name;
        QByteArray bytes;
        const char* subjectOrWhy;
    } files[] = {
        {"PEM CA", bytesOf("trust-ca.pem"), "Talvane Test PBX CA"},
        {"DER CA", bytesOf("trust-ca.der"), "Talvane Test PBX CA"},
        {"a server's own certificate", bytesOf("trust-leaf.pem"), "This certificate is not a certificate authority; pin it instead."},
        {"text", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", "The file holds no certificate (PEM or DER)."},
        {"empty", {}, "The file holds no certificate (PEM or DER)."},
        {"too large", bytesOf("trust-ca.pem") + QByteArray(NetworkPageModel::kCertificateFileLimit, '\n'), "The file is too large to be a certificate."},
    };
    for (const auto& f : files) {
        QString why;
        const auto read = NetworkPageModel::readAuthority(f.bytes, &why);
        EXPECT_EQ(read ? read->subject : why, QString::fromUtf8(f.subjectOrWhy)) << f.name;
        // Holds for the DER file as well: whichever form was read, the result is handed on as PEM
        // text.
        if (read) {
            EXPECT_TRUE(read->pem.startsWith("-----BEGIN CERTIFICATE-----")) << f.name;
        }
    }

    // The normal form that accepted spellings are turned into: 32 bytes in upper-case hex with
    // colons between them.
    const QString pin = "E2:3F:2D:1B:58:9A:C3:16:C8:BD:1E:55:1B:52:64:94:49:79:26:7E:13:E0:DE:05:B8:A6:03:1C:7E:B9:52:A6";
    // A SHA-256 label, blanks, lower case and absent colons are all tolerated. Refused are 31
    // bytes instead of 32, a digit outside hex, empty text, and a sha1 label even though 32 bytes
    // follow it.
    const std::pair<const char*, bool> pins[] = {
        {"sha256 Fingerprint=E2:3F:2D:1B:58:9A:C3:16:C8:BD:1E:55:1B:52:64:94:49:79:26:7E:13:E0:DE:05:B8:A6:03:1C:7E:B9:52:A6", true},
        {"  e23f2d1b589ac316c8bd1e551b52649449 79267e13e0de05b8a6031c7eb952a6 ", true},
        {"sha-256 E2:3F:2D:1B:58:9A:C3:16:C8:BD:1E:55:1B:52:64:94:49:79:26:7E:13:E0:DE:05:B8:A6:03:1C:7E:B9:52:A6", true},
        {"E2:3F:2D:1B:58:9A:C3:16:C8:BD:1E:55:1B:52:64:94:49:79:26:7E:13:E0:DE:05:B8:A6:03:1C:7E:B9:52", false},
        {"G2:3F:2D:1B:58:9A:C3:16:C8:BD:1E:55:1B:52:64:94:49:79:26:7E:13:E0:DE:05:B8:A6:03:1C:7E:B9:52:A6", false},
        {"sha1 E2:3F:2D:1B:58:9A:C3:16:C8:BD:1E:55:1B:52:64:94:49:79:26:7E:13:E0:DE:05:B8:A6:03:1C:7E:B9:52:A6", false},
        {"", false},
    };
    for (const auto& [text, taken] : pins) {
        const auto read = NetworkPageModel::normalisedPin(QString::fromUtf8(text));
        EXPECT_EQ(read.value_or(QStringLiteral("refused")), taken ? pin : QStringLiteral("refused")) << text;
        // What the page takes, the engine's reader takes too, and the other way round.
        bool engineTakes = true;
        // The engine's reader reports a refusal by throwing, the page's by returning nothing.
        // Turning the exception into a flag lets both be held against the same column, so that the
        // page cannot store a pin the engine would reject.
        try {
            (void)TLSTrust::pinDigest(text);
        } catch (const std::exception&) {
            engineTakes = false;
        }
        EXPECT_EQ(engineTakes, taken) << text;
    }
}

TEST_F(StoreTest, AddedTrustIsOneCAOrOnePinStoredOnASaveAndEveryStackTrustsIt) {
    SettingsWindowModel window;
    NetworkPageModel page;
    page.setSettings(store_.get());
    page.setWindow(&window);
    page.load();
    const QString ca = QStringLiteral(TEST_DATA_DIR "/data/trust-ca.pem");

    // Each refusal returns false and leaves its reason in trustError(). The success that follows
    // must clear that text again.
    EXPECT_FALSE(page.addTrustedAuthority(QStringLiteral(TEST_DATA_DIR "/data/trust-leaf.pem")));
    EXPECT_EQ(page.trustError(), "This certificate is not a certificate authority; pin it instead.");
    EXPECT_FALSE(page.addTrustedAuthority(ca + ".missing"));
    EXPECT_EQ(page.trustError(), "The file cannot be read.");
    ASSERT_TRUE(page.addTrustedAuthority(QUrl::fromLocalFile(ca).toString())) << "the view may hand a file: URL";
    EXPECT_EQ(page.trustedAuthority(), "Talvane Test PBX CA");
    EXPECT_EQ(page.trustError(), "");
    EXPECT_FALSE(store_->networkSettings().tlsTrustedAuthority) << "kept in the page until a save";
    window.apply();
    ASSERT_TRUE(within(1000, [&] { return store_->networkSettings().tlsTrustedAuthority.has_value(); }));
    EXPECT_TRUE(store_->networkSettings().tlsVerifyCertificate) << "adding trust leaves verification on";

    // The stacks the adapter makes from the stored record trust the CA beside the platform's roots.
    const auto optionsFromStore = [&](SettingsManager* settings) {
        // Declared before the manager and filled by reference from the factory, so the recorded
        // configurations are still there after initialize() has failed.
        std::vector<StackConfig> made;
        KelvorEnvironment env = KelvorEnvironment::system();
        env.createStack = [&made](const StackConfig& c) -> std::shared_ptr<KelvorStack> {
            // Recorded before the throw. The exception then keeps a real stack from being made,
            // and the result of initialize() is ignored because just the configuration is of
            // interest.
            made.push_back(c);
            throw std::runtime_error("recorded only");
        };
        KelvorManager manager(settings, env);
        (void)manager.initialize();
        EXPECT_EQ(made.size(), 1u);
        // Turns the recorded configuration into stack options with the manager's own function, so
        // the comparisons below cover the way from the stored record to the options. An empty
        // record gives default options instead of reading past the end, after the check above has
        // reported it.
        return made.empty() ? KelvorStackOptions{} : KelvorManager::stackOptions(made.front(), false);
    };
    const QByteArray pem = relaunch()->networkSettings().tlsTrustedAuthority.value_or("").toUtf8();
    ASSERT_TRUE(pem.startsWith("-----BEGIN CERTIFICATE-----"));
    // The authority is stored as PEM text and handed to the stack as bytes, hence the conversion
    // before comparing.
    EXPECT_EQ(optionsFromStore(store_.get()).tlsTrust,
              TLSTrust::privateAuthority(std::vector<std::uint8_t>(pem.begin(), pem.end())));

    // A pin replaces the CA; a text that is no fingerprint changes nothing and says why.
    const QString pin = "E2:3F:2D:1B:58:9A:C3:16:C8:BD:1E:55:1B:52:64:94:49:79:26:7E:13:E0:DE:05:B8:A6:03:1C:7E:B9:52:A6";
    // Given in lower case and read back in the upper-case normal form. Taking a pin clears the
    // authority, since the page holds one or the other.
    ASSERT_TRUE(page.pinCertificate(pin.toLower()));
    EXPECT_EQ(page.pinnedCertificate(), pin);
    EXPECT_EQ(page.trustedAuthority(), "");
    // Two bytes are no fingerprint. The refusal gives a reason and leaves the earlier pin as it
    // was.
    EXPECT_FALSE(page.pinCertificate("E2:3F"));
    EXPECT_FALSE(page.trustError().isEmpty());
    EXPECT_EQ(page.pinnedCertificate(), pin);
    window.apply();
    ASSERT_TRUE(within(1000, [&] { return store_->networkSettings().tlsPinnedCertificate.has_value(); }));
    const auto stored = relaunch();
    EXPECT_EQ(stored->networkSettings().tlsPinnedCertificate.value_or(""), pin);
    EXPECT_FALSE(stored->networkSettings().tlsTrustedAuthority) << "a pin replaces the CA";
    EXPECT_EQ(optionsFromStore(store_.get()).tlsTrust, TLSTrust::pinned(pin.toStdString()));

    // A pin spoiled in the file by hand is dropped: the platform's roots alone, not a failed start.
    NetworkSettings spoiled = store_->networkSettings();
    // Written through the store, which does not go through the page's check, to stand for a file
    // edited by hand.
    spoiled.tlsPinnedCertificate = "not a fingerprint";
    store_->setNetworkSettings(spoiled);
    EXPECT_EQ(optionsFromStore(store_.get()).tlsTrust, TLSTrust::platform());

    // Shown again, the page reads the stored trust back; a lock on verification locks trust too.
    page.load();
    // The page shows the stored text as it is, even though the stack ignores it, so the user can
    // see it and remove it.
    EXPECT_EQ(page.pinnedCertificate(), "not a fingerprint");
    page.removeTrust();
    EXPECT_EQ(page.pinnedCertificate(), "");
    window.setLockedNames({"network.tls_verify_certificate"});
    EXPECT_FALSE(page.trustEditable());
    // The same file was accepted earlier in this test; now the lock alone makes the page refuse
    // it.
    EXPECT_FALSE(page.addTrustedAuthority(ca));
    EXPECT_EQ(page.trustedAuthority(), "");
}

// ---------------------------------------------------------------- audio and codecs

TEST(CodecRowsTest, StoredNamesComeFirstEnabledThenTheEnginesOthersDisabled) {
    const QStringList engine{"PCMU/8000", "PCMA/8000", "G722/16000", "opus/48000", "GSM/8000"};
    // Names match without regard to case, with or without the rate: "opus" finds "opus/48000". A
    // codec stored twice keeps its first place, as "g722" and "G722/16000" show, and one the
    // engine lacks, such as "speex", is dropped. With nothing stored, the engine's order stays and
    // all rows are off.
    const struct {
        QStringList stored;
        QStringList rows;  // id, "+" when enabled
    } cases[] = {
        {{"opus", "g722", "pcma", "pcmu"}, {"opus/48000+", "G722/16000+", "PCMA/8000+", "PCMU/8000+", "GSM/8000"}},
        {{"g722", "G722/16000", "pcmu"}, {"G722/16000+", "PCMU/8000+", "PCMA/8000", "opus/48000", "GSM/8000"}},
        {{"speex", "pcmu"}, {"PCMU/8000+", "PCMA/8000", "G722/16000", "opus/48000", "GSM/8000"}},
        {{}, {"PCMU/8000", "PCMA/8000", "G722/16000", "opus/48000", "GSM/8000"}},
    };
    for (const auto& c : cases) {
        QStringList rows;
        for (const auto& r : AudioPageModel::codecRowsFor(engine, c.stored)) rows << r.id + (r.enabled ? "+" : "");
        EXPECT_EQ(rows, c.rows) << c.stored.join(",").toStdString();
    }
    EXPECT_TRUE(AudioPageModel::codecRowsFor({}, {"opus"}).isEmpty());
    // Two engine codecs share the name L16. A stored name without a rate enables the first of them
    // and leaves the second off.
    EXPECT_TRUE(AudioPageModel::codecRowsFor({"L16/16000", "L16/8000"}, {"l16"})[0].enabled);
    EXPECT_FALSE(AudioPageModel::codecRowsFor({"L16/16000", "L16/8000"}, {"l16"})[1].enabled);

    const std::pair<const char*, const char*> names[] = {
        {"opus/48000/2", "Opus (48 kHz, HD)"}, {"G722/16000", "G.722 (HD, 16 kHz)"}, {"PCMA/8000", "G.711 A-law (PCMA)"},
        {"PCMU/8000", "G.711 µ-law (PCMU)"},   {"speex/16000", "Speex (16 kHz)"},    {"L16/8000", "Linear PCM (L16, 8 kHz)"},
        {"telephone-event", "telephone-event"},
    };
    for (const auto& [codec, shown] : names) EXPECT_EQ(AudioPageModel::codecDisplayName(codec), QString::fromUtf8(shown));
}

TEST_F(StoreTest, TheCodecOrderG722ThenPCMUIsStoredAndHandedToCallControl) {
    sip_.codecs = {"PCMU/8000", "PCMA/8000", "G722/16000", "opus/48000"};
    AudioPageModel page;
    page.setSettings(store_.get());
    page.setSip(&sip_);
    page.load();
    ASSERT_EQ(page.codecRows().size(), 4);
    EXPECT_TRUE(sip_.codecPriorities.isEmpty()) << "loading applies nothing";

    // Switch opus and PCMA off, then bring G.722 above PCMU: rows opus, G722, PCMA, PCMU.
    page.setCodecEnabled(0, false);
    // Switching a codec off does not move its row, so PCMA is still at index 2 after opus at index
    // 0 was disabled.
    page.setCodecEnabled(2, false);
    page.moveCodec(3, 0);  // PCMU to the top
    // After the move above the rows are PCMU, opus, G722, PCMA, so G722 now sits at index 2. This
    // move gives G722, PCMU, opus, PCMA, of which the first two are enabled.
    page.moveCodec(2, 0);  // G722 above it
    page.moveCodec(5, 0);  // outside the list: nothing
    ASSERT_FALSE(sip_.codecPriorities.isEmpty());
    EXPECT_EQ(sip_.codecPriorities.last(), (QStringList{"G722/16000", "PCMU/8000"}));
    // Two switches and two moves each hand over a list; the move from outside the list hands over
    // none.
    EXPECT_EQ(sip_.codecPriorities.size(), 4);
    EXPECT_EQ(relaunch()->audioSettings().preferredCodecs, (QStringList{"G722/16000", "PCMU/8000"}));

    // With no engine codecs the section is empty and stores nothing.
    sip_.codecs.clear();
    page.loadCodecRows();
    EXPECT_TRUE(page.codecRows().isEmpty());
}

TEST_F(StoreTest, DevicesAreStoredByNameAtOnceAndVolumesOnlyOnASave) {
    // The last two numbers of a device count its inputs and outputs. The microphone is listed for
    // input, the speakers for output, and the headset for both.
    sip_.setAudioDeviceList(QList<AudioDevice>{{1, "Built-in Mic", 1, 0}, {2, "USB Headset", 1, 2}, {3, "Speakers", 0, 2}});
    SettingsWindowModel window;
    AudioPageModel page;
    page.setSettings(store_.get());
    page.setSip(&sip_);
    page.setWindow(&window);
    page.load();
    EXPECT_EQ(page.inputNames(), (QStringList{"System Default", "Built-in Mic", "USB Headset"}));
    EXPECT_EQ(page.outputNames(), (QStringList{"System Default", "USB Headset", "Speakers"}));
    EXPECT_EQ(page.inputIndex(), 0);

    // Drops whatever attaching and loading recorded, so the following check sees the choice alone.
    sip_.calls.clear();
    // Index 0 is the system default, so index 2 is the second input device, the headset with id 2.
    // The output is still at the default and resolves to the first output device, which is the
    // headset again: "2 2".
    page.setInputIndex(2);
    EXPECT_EQ(sip_.calls, QStringList{"setAudioDevices 2 2"}) << "System Default output: the first output device";
    EXPECT_EQ(relaunch()->audioSettings().inputDevice, "USB Headset");
    page.setRingIndex(2);
    EXPECT_EQ(sip_.calls.size(), 1) << "the ring device is not handed to call control";
    EXPECT_EQ(relaunch()->audioSettings().ringDevice, "Speakers");

    page.setOutputVolume(0.5);
    page.setOutputVolume(0.75);
    // Call control hears of a volume at once, as a whole percentage: 0.75 becomes 75. Storing it
    // waits for the window's request.
    EXPECT_EQ(sip_.calls.last(), "setOutputVolume 75");
    EXPECT_FLOAT_EQ(relaunch()->audioSettings().outputVolume, 0.5f) << "not stored before a save";
    window.apply();
    // Comparing floats exactly works here because 0.75 has an exact binary form. Another value
    // might need a tolerance.
    ASSERT_TRUE(within(1000, [&] { return store_->audioSettings().outputVolume == 0.75f; }));
    EXPECT_FLOAT_EQ(relaunch()->audioSettings().outputVolume, 0.75f);

    page.setDtmfIndex(1);
    // The method takes effect as soon as it is chosen, before a save is asked for.
    EXPECT_EQ(sip_.dtmfMethod(), SIPManager::DTMFMethod::sipInfo);

    // A page shown again picks its devices back by name.
    AudioPageModel again;
    again.setSettings(store_.get());
    again.setSip(&sip_);
    again.load();
    again.restoreDeviceSelections();
    // The settings hold device names, and these are turned back into the ids of the current list:
    // "USB Headset" into 2 and "Speakers" into 3.
    EXPECT_EQ(again.selectedInputId(), 2);
    EXPECT_EQ(again.selectedRingId(), 3);
}

TEST_F(StoreTest, ChoosingARingtonePlaysItOnceAndKeepsTheChoiceAndTheVolume) {
    RingtoneManager ringer;
    QStringList played;
    int beeps = 0;
    // The replaced hooks record what the ringer asks for in `played`, so the test can tell the
    // ringtones apart by name without making a sound.
    ringer.findSound = [&](const QString& name) -> std::optional<NamedSound> {
        played << name;
        return std::nullopt;  // no sound card in this test: the ringer beeps instead
    };
    ringer.beep = [&] { ++beeps; };
    ringer.requestAttention = [&](bool) { played << "attention"; return 1; };
    SettingsWindowModel window;
    AudioPageModel page;
    page.setSettings(store_.get());
    page.setWindow(&window);
    page.setRingtones(&ringer);
    page.load();
    EXPECT_EQ(page.ringtoneNames(),
              (QStringList{"System Default", "Classic Ring", "Digital", "Soft", "Alert", "Vibrate Only", "None"}));
    // Builds a new ringtone manager each time, so the answer comes from what was kept and not from
    // the state of `ringer`.
    const auto kept = [] { return RingtoneManager().selectedRingtone(); };

    // The order of the rows matters. Indexes 7 and -1 follow None and must leave it in place, and
    // the last row then shows that a valid choice still works. Vibrate Only asks for attention
    // instead of looking up a sound.
    const struct {
        int index;
        QStringList played;  // by this choice
        RingtoneType kept;
        bool previewEnabled;
    } choices[] = {
        {1, {"Ping"}, RingtoneType::classic, true},
        {4, {"Basso"}, RingtoneType::alert, true},
        {5, {"attention"}, RingtoneType::vibrate, true},
        {6, {}, RingtoneType::none, false},
        {7, {}, RingtoneType::none, false},   // outside the list: nothing
        {-1, {}, RingtoneType::none, false},
        {2, {"Pop"}, RingtoneType::digital, true},
    };
    for (const auto& c : choices) {
        // Cleared before the choice, so the list holds what this one index played; two entries
        // would mean that it played twice.
        played.clear();
        page.setRingtoneIndex(c.index);
        EXPECT_EQ(played, c.played) << c.index;
        EXPECT_EQ(kept(), c.kept) << c.index << ": kept at once, without a save";
        EXPECT_EQ(page.previewEnabled(), c.previewEnabled) << c.index;
    }
    played.clear();
    page.previewRingtone();
    EXPECT_EQ(played, QStringList{"Pop"});
    page.setRingtoneIndex(6);
    played.clear();
    page.previewRingtone();
    EXPECT_TRUE(played.isEmpty()) << "nothing to preview while None is chosen";

    page.setRingtoneVolume(0.3);
    EXPECT_FLOAT_EQ(RingtoneManager().volume(), 0.3f);
    // Volumes above the range are limited to 1.0 before they are kept.
    page.setRingtoneVolume(7.0);
    EXPECT_FLOAT_EQ(RingtoneManager().volume(), 1.0f);
    EXPECT_EQ(page.ringtoneIndex(), 6);
    // User defaults outlive the test in this process: leave the choice as a new install has it.
    page.setRingtoneIndex(0);
    page.setRingtoneVolume(0.8);
}

}  // namespace
