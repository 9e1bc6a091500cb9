// The settings window rendered offscreen as a user sees it, one picture per page and state,
// written to build/screenshots/settings-window/. The checks read the object tree.
#include "support.hpp"

#include "settings-window/accounteditormodel.hpp"
#include "settings-window/accountspagemodel.hpp"
#include "settings-window/addaccountmodel.hpp"
#include "settings-window/audiopagemodel.hpp"
#include "settings-window/blfpagemodel.hpp"
#include "settings-window/dialrulesmodel.hpp"
#include "settings-window/featurecodespagemodel.hpp"
#include "settings-window/networkpagemodel.hpp"
#include "settings-window/settingswindowmodel.hpp"
#include "calls/ringtones.hpp"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace {

using talvane::uitest::OffscreenView;
using talvane::uitest::settle;

// Looks through QObject children and visual children both: delegates of repeaters and
// lists hang off the item tree only.
QObject* findIn(QObject* o, const QString& name, int depth = 0) {
    // The root is depth 0, so objects down to level 64 are still looked at. A null start gives
    // null, so a caller can pass on the result of a failed lookup.
    if (!o || depth > 64) return nullptr;
    // The start object itself can match, and the first match on the walk wins. Where a name occurs
    // more than once, as "blfName" does in the rows, start the search from the row and not from
    // the window.
    if (o->objectName() == name) return o;
    // An item that is both a QObject child and a visual child is walked twice when nothing
    // matches. That costs time but does not change the result.
    for (QObject* c : o->children())
        if (QObject* f = findIn(c, name, depth + 1)) return f;
    if (auto* item = qobject_cast<QQuickItem*>(o))
        for (QQuickItem* c : item->childItems())
            if (QObject* f = findIn(c, name, depth + 1)) return f;
    return nullptr;
}

// The enum arrives through property() and is compared as a plain int, so its QML value is spelled
// out here.
constexpr int kPasswordEcho = 2;  // QML's TextInput.Password

// Shared ground for the page tests. A test fills store_ and sip_, opens a view on them, changes
// something through a page model or a QML object, waits with settle, then reads the object tree
// and often store_ or sip_ as well. Objects are found by objectName, so renaming one in QML breaks
// the tests that look it up.
class ViewTest : public swtest::StoreTest {
protected:
    // The base fixture is set up first, then sip_ gets its codecs and devices. All this happens
    // before a test body creates its view, so the pages find the data there when they are built.
    void SetUp() override {
        StoreTest::SetUp();
        sip_.setIsInitialized(true);
        // The audio test counts these five entries as rows and looks one up as "codec-G722/16000",
        // so a change to the list has to be carried over there.
        sip_.codecs = {"opus/48000", "G722/16000", "PCMA/8000", "PCMU/8000", "GSM/8000"};
        sip_.setAudioDeviceList(QList<AudioDevice>{{1, "Built-in Microphone", 2, 0}, {2, "Jabra Evolve2 65 USB Headset", 1, 2}, {3, "Built-in Speakers", 0, 2}});
    }

    // The account returned is the one read back by username, not the local copy, and tests use its
    // id to select it. Two accounts with the same username in one test would make that lookup
    // ambiguous. The password is never empty, which lets the accounts test show that a stored one
    // stays out of the field.
    SIPAccount add(const char* name, const char* username, const char* domain, TransportType transport = TransportType::udp) {
        SIPAccount a;
        a.name = name;
        a.username = username;
        a.domain = domain;
        a.transport = transport;
        a.password = SecretText::fromUtf8("pw");
        store_->addAccount(a);
        return storedAccount(username);
    }

    // The return type has to be void because ASSERT_TRUE leaves the function with a bare return.
    // If loading fails, the QML errors are printed with the failure.
    void open(OffscreenView& view) {
        // QML gets plain pointers, and the fixture goes on owning both objects. They outlive the
        // view because the view is a local of the test body, gone before the fixture is torn down.
        ASSERT_TRUE(view.load("import Talvane.SettingsWindow\nSettingsView {}",
                              {{"settingsManager", QVariant::fromValue<QObject*>(store_.get())},
                               {"sipManager", QVariant::fromValue<QObject*>(&sip_)}}))
            << view.errors().toStdString();
        settle(100);
    }
    // Tests drive the window model through property names. setProperty on a name the model lacks
    // would only create a dynamic property and not fail, so a typo shows up later, in the checks
    // of its effect.
    QObject* windowModel(OffscreenView& view) { return view.root()->property("windowModel").value<QObject*>(); }
    // Finds a page model by its type among the QObject descendants of the root, or gives null.
    // Apart from the accounts page, which is there when the window opens, tests set selectedTab
    // and settle before they ask for a page's model.
    template <class T>
    T* model(OffscreenView& view) {
        return view.root()->findChild<T*>();
    }
    // Looks a name up and records a test failure when it is missing, but still returns null so the
    // test can go on. Callers that need the object stop with an ASSERT.
    QObject* object(OffscreenView& view, const char* name) {
        QObject* o = findIn(view.root(), QString::fromLatin1(name));
        // The second search starts at the window's content item, since the contents of an open
        // popup hang under the window's overlay and not under the loaded root.
        if (!o) o = findIn(view.window().contentItem(), QString::fromLatin1(name));
        EXPECT_NE(o, nullptr) << "no object " << name;
        return o;
    }
    // Gives null for an object that is not a QQuickItem, and the cast records no failure. Sheets
    // and questions are therefore not read through visible() in these tests but through their own
    // "visible" property.
    QQuickItem* item(OffscreenView& view, const char* name) { return qobject_cast<QQuickItem*>(object(view, name)); }
    // isVisible() takes the ancestors into account, so an item on a hidden page counts as hidden.
    // A missing name gives false too, but object() has then recorded a failure, so
    // EXPECT_FALSE(visible(...)) cannot pass on a misspelt name.
    bool visible(OffscreenView& view, const char* name) {
        auto* i = item(view, name);
        return i && i->isVisible();
    }
    // As with visibility, a disabled ancestor makes the item count as disabled.
    bool enabled(OffscreenView& view, const char* name) {
        auto* i = item(view, name);
        return i && i->isEnabled();
    }
    // A missing object reads as an empty string. A check against "" still fails in that case,
    // through the failure recorded by object().
    QString text(OffscreenView& view, const char* name) {
        QObject* o = object(view, name);
        return o ? o->property("text").toString() : QString();
    }
};

TEST_F(ViewTest, AccountsPageShowsLampsBadgeAndTheFailedAccountsStatusHeader) {
    // The three accounts cover three cases: alice is registered, bob has failed and has a very
    // long name, and carol has neither a name nor a status.
    const SIPAccount alice = add("Alice (front desk)", "alice", "127.0.0.1");
    const SIPAccount bob = add("Bob — a rather long account name that must not push the badge away", "bob",
                               "pbx.example.com");
    const SIPAccount carol = add("", "carol", "sip.example.net");
    sip_.setAccountStatus(alice.id, AccountStatus{alice.id, RegistrationState::ok, {}, {}});
    sip_.setAccountStatus(bob.id, AccountStatus{bob.id, RegistrationState::failed, QString("403 Forbidden"), {}});

    OffscreenView view({900, 620});
    open(view);
    EXPECT_TRUE(visible(view, "selectPlaceholder")) << "no account is selected when the page opens";
    EXPECT_FALSE(enabled(view, "removeAccountButton"));
    // Every page of the sidebar can be chosen.
    for (const char* built : {"sidebar-Activation", "sidebar-Accounts", "sidebar-BLF", "sidebar-Dial Rules",
                              "sidebar-Phonebook", "sidebar-PBX", "sidebar-Integrations", "sidebar-Messaging",
                              "sidebar-Feature Codes", "sidebar-Popup", "sidebar-Network", "sidebar-Audio", "sidebar-General"})
        EXPECT_TRUE(enabled(view, built)) << built;
    EXPECT_FALSE(visible(view, "lockBanner"));
    view.save("settings-window", "accounts-none-selected");

    auto* page = model<AccountsPageModel>(view);
    ASSERT_NE(page, nullptr);
    // The accounts page is given the id without braces, whereas the dial rules and BLF pages are
    // given the default form of toString(), with braces.
    page->setSelectedAccountId(bob.id.toString(QUuid::WithoutBraces));
    settle(100);
    // Stops here if no editor appears, because all the checks that follow read objects inside it.
    ASSERT_TRUE(visible(view, "accountEditor"));
    EXPECT_EQ(object(view, "statusLamp")->property("lampName").toString(), "red");
    EXPECT_EQ(text(view, "statusTitle"), "Registration failed");
    // The detail is the reason text given to bob's status above, shown unchanged.
    EXPECT_EQ(text(view, "statusDetail"), "403 Forbidden");
    EXPECT_TRUE(enabled(view, "removeAccountButton"));
    EXPECT_TRUE(enabled(view, "setDefaultButton"));
    // The stored password is never put back into the field, which masks what is typed.
    EXPECT_EQ(text(view, "field-Password"), "");
    EXPECT_EQ(object(view, "field-Password")->property("echoMode").toInt(), kPasswordEcho);
    view.save("settings-window", "accounts-failed-account");

    // A port that cannot be saved: the reason beside it, Save and Apply held.
    auto* editor = view.root()->findChild<AccountEditorModel*>();
    ASSERT_NE(editor, nullptr);
    // The port is passed as text, as typed. 70000 is above the upper limit of 65535, so it is
    // refused.
    editor->setPort("70000");
    settle(100);
    EXPECT_TRUE(visible(view, "error-Port"));
    EXPECT_EQ(text(view, "error-Port"), "Enter a port from 1 to 65535.");
    EXPECT_FALSE(enabled(view, "saveButton"));
    EXPECT_FALSE(enabled(view, "applyButton"));
    // The locked name is put straight into the window model, so the test needs no setting that is
    // really locked. One name is enough to bring up the banner while the accounts page is shown.
    windowModel(view)->setProperty("lockedNames", QStringList{"network.stun_server"});
    settle(50);
    EXPECT_TRUE(visible(view, "lockBanner"));
    view.save("settings-window", "accounts-port-refused-and-lock-banner");

    // The remove question of an account without a name names it by its address.
    windowModel(view)->setProperty("lockedNames", QStringList{});
    // The refused port left in bob's editor does not hold the selection back: the question below
    // is about carol.
    page->setSelectedAccountId(carol.id.toString(QUuid::WithoutBraces));
    settle(100);
    QObject* question = object(view, "confirmRemove");
    ASSERT_NE(question, nullptr);
    // The question is opened by calling its QML method by name, without a click on the remove
    // button.
    QMetaObject::invokeMethod(question, "open");
    settle(150);
    EXPECT_EQ(text(view, "confirmRemoveTitle"), "Remove account carol@sip.example.net?");
    view.save("settings-window", "accounts-remove-question-without-a-name");
    QMetaObject::invokeMethod(question, "close");
}

TEST_F(ViewTest, TheAddAccountSheetFilledIn) {
    add("Alice", "alice", "127.0.0.1");
    OffscreenView view({900, 620});
    open(view);
    QObject* sheet = object(view, "addSheet");
    ASSERT_NE(sheet, nullptr);
    QMetaObject::invokeMethod(sheet, "open");
    settle(150);
    auto* vm = view.root()->findChild<AddAccountModel*>();
    ASSERT_NE(vm, nullptr);
    // With nothing filled in yet the sheet cannot be confirmed. The same button is checked again
    // once the fields are set.
    EXPECT_FALSE(enabled(view, "addButton"));
    vm->setName("Bob at the office");
    vm->setUsername("bob");
    vm->setDomain("pbx.example.com");
    // Setting text from code does not count as an edit by the user, so the model is given the
    // password by a call of its own. The field is filled as well so that the picture shows it
    // masked.
    object(view, "field-Password")->setProperty("text", "bob-password");
    vm->setPassword("bob-password");
    vm->setShowAdvanced(true);
    vm->setAuthUsername("bob-auth");
    settle(100);
    EXPECT_TRUE(enabled(view, "addButton"));
    EXPECT_EQ(object(view, "field-Password")->property("echoMode").toInt(), kPasswordEcho);
    view.save("settings-window", "add-account-filled");

    // Invoking "clicked" emits the signal and runs its handler whether or not the button is
    // enabled. That is why the enabled state is checked separately beforehand.
    QMetaObject::invokeMethod(object(view, "addButton"), "clicked");
    settle(150);
    // The whole list is compared: adding bob registers him once, and neither putting alice into
    // the store nor opening the window leaves a call.
    EXPECT_EQ(sip_.calls, QStringList{"registerAccount bob"});
    EXPECT_EQ(store_->accounts().size(), 2);
    EXPECT_FALSE(sheet->property("visible").toBool());
}

TEST_F(ViewTest, NetworkPage) {
    // A locale that groups thousands ("10,000"), as a user's may.
    const QLocale before;
    // The default locale belongs to the whole process and is set before the view is built, so the
    // page is created under it.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Restoring in a destructor also covers an ASSERT that leaves the test early. As restore is
    // declared before the view, it is destroyed after it, and the old locale comes back once the
    // page is gone.
    struct Restore {
        QLocale locale;
        ~Restore() { QLocale::setDefault(locale); }
    } restore{before};
    add("Alice", "alice", "pbx.example.com", TransportType::tls);
    OffscreenView view({900, 700});
    open(view);
    windowModel(view)->setProperty("selectedTab", "Network");
    settle(100);
    auto* page = model<NetworkPageModel>(view);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->loaded());
    EXPECT_TRUE(visible(view, "tlsAlwaysVerified")) << "the Kelvor engine always checks";
    // Ports read as the numbers they are, never grouped.
    page->setProperty("rtpPortMin", 10000);
    page->setProperty("rtpPortMax", 20000);
    settle(50);
    // displayText is what the user sees. With grouping on, this locale would show 10,000.
    EXPECT_EQ(object(view, "rtpPortMin")->property("displayText").toString(), "10000");
    EXPECT_EQ(object(view, "rtpPortMax")->property("displayText").toString(), "20000");
    view.save("settings-window", "network");

    page->setEngine(SIPEngine::pjsip);
    // Asking to turn verification off brings up a question first. It is cancelled after the
    // picture, so the trust checks below start with the question dismissed.
    page->requestTlsVerify(false);
    settle(150);
    EXPECT_TRUE(object(view, "confirmTlsOff")->property("visible").toBool());
    view.save("settings-window", "network-confirm-tls-off");
    page->cancelTlsOff();

    // Trust added instead: the summary names it, as pending until Apply stores it (the phone
    // goes on with the trust stored before); a refused pin says why beside the fields.
    EXPECT_EQ(text(view, "trustSummary"), "None: only the system's certificate authorities are trusted");
    EXPECT_FALSE(visible(view, "removeTrust"));
    EXPECT_FALSE(visible(view, "trustPending"));
    // TEST_DATA_DIR has to be a string literal from the build, as it is joined to the path at
    // compile time. The summary checks below spell out the name "Talvane Test PBX CA", so a
    // replacement for the file must lead to the same name.
    ASSERT_TRUE(page->addTrustedAuthority(QStringLiteral(TEST_DATA_DIR "/data/trust-ca.pem")));
    // A pin of only two bytes is refused. The authority added just before stays pending all the
    // same, as the summary shows.
    EXPECT_FALSE(page->pinCertificate("AB:CD"));
    settle(100);
    EXPECT_EQ(text(view, "trustSummary"), "CA certificate: Talvane Test PBX CA (pending)");
    EXPECT_TRUE(visible(view, "trustPending"));
    EXPECT_EQ(text(view, "trustPending"),
              "Not in use until you click Apply or Save; until then the trust saved before stays in use");
    // Until Apply the authority exists only in the page model, and the store has none.
    EXPECT_FALSE(store_->networkSettings().tlsTrustedAuthority.has_value());
    EXPECT_TRUE(visible(view, "trustError"));
    EXPECT_TRUE(visible(view, "removeTrust"));
    // Tall enough that the trust rows are in the picture.
    view.resize({900, 1250});
    settle(150);
    view.save("settings-window", "network-trust-added");

    // Apply stores it: from then on it is the trust in use, and no longer pending.
    QMetaObject::invokeMethod(object(view, "applyButton"), "clicked");
    settle(150);
    EXPECT_TRUE(store_->networkSettings().tlsTrustedAuthority.has_value());
    EXPECT_EQ(text(view, "trustSummary"), "CA certificate: Talvane Test PBX CA");
    EXPECT_FALSE(visible(view, "trustPending"));
    view.save("settings-window", "network-trust-applied");

    // Removed: pending again until Apply, with the CA still in use meanwhile.
    QMetaObject::invokeMethod(object(view, "removeTrust"), "clicked");
    settle(100);
    // The wording differs from the plain "None" text: it says "will be trusted", because the
    // stored CA stays in force until the removal is applied.
    EXPECT_EQ(text(view, "trustSummary"), "None (pending): only the system's certificate authorities will be trusted");
    EXPECT_TRUE(visible(view, "trustPending"));
    EXPECT_TRUE(store_->networkSettings().tlsTrustedAuthority.has_value());
    QMetaObject::invokeMethod(object(view, "applyButton"), "clicked");
    settle(150);
    // The removal goes the same way as the addition: the store changes only with Apply, and the
    // summary then returns to its first text.
    EXPECT_FALSE(store_->networkSettings().tlsTrustedAuthority.has_value());
    EXPECT_EQ(text(view, "trustSummary"), "None: only the system's certificate authorities are trusted");
    EXPECT_FALSE(visible(view, "trustPending"));
}

TEST_F(ViewTest, AudioPageWithTheCodecOrder) {
    OffscreenView view({900, 900});
    open(view);
    windowModel(view)->setProperty("selectedTab", "Audio");
    settle(250);
    auto* page = model<AudioPageModel>(view);
    ASSERT_NE(page, nullptr);
    // One row for each codec set on sip_ in SetUp.
    ASSERT_EQ(page->codecRows().size(), 5);
    EXPECT_NE(findIn(view.root(), "codec-G722/16000"), nullptr);
    EXPECT_FALSE(visible(view, "codecsHint"));
    // The seven choices have indexes 0 to 6, with "System Default" at 0 and "None" at 6. Both
    // indexes are used below, so a new ringtone would shift the last one.
    EXPECT_EQ(object(view, "ringtone")->property("count").toInt(), 7);
    EXPECT_EQ(object(view, "ringtone")->property("currentText").toString(), "System Default");
    EXPECT_TRUE(enabled(view, "previewRingtone"));
    view.save("settings-window", "audio");

    // With "None" chosen there is nothing to preview.
    RingtoneManager silent;
    // With no sound file to be found and a beep that does nothing, choosing a ringtone through
    // this manager stays silent.
    silent.findSound = [](const QString&) { return std::nullopt; };
    silent.beep = [] {};
    page->setRingtones(&silent);
    page->setRingtoneIndex(6);
    settle(100);
    EXPECT_EQ(object(view, "ringtone")->property("currentText").toString(), "None");
    EXPECT_FALSE(enabled(view, "previewRingtone"));
    page->setRingtoneIndex(0);  // user defaults outlive the test in this process
    // The manager is a local declared after the view and is destroyed before it, so the page must
    // let go of the pointer here. The index is reset first, while the silent manager is still in
    // place.
    page->setRingtones(nullptr);
}

TEST_F(ViewTest, DialRulesPageEmptyWithRulesAndTheEditorsTest) {
    OffscreenView view({900, 620});
    open(view);
    windowModel(view)->setProperty("selectedTab", "Dial Rules");
    settle(200);
    auto* page = model<DialRulesPageModel>(view);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(visible(view, "selectRuleHint"));
    EXPECT_FALSE(enabled(view, "removeRuleButton"));
    view.save("settings-window", "dial-rules-empty");

    // The two presets become rows 0 and 1, and the rule added by hand becomes row 2.
    page->addPreset(0);
    page->addPreset(2);
    DialRule off;
    off.name = "Company short numbers, switched off for now because the new exchange dials them itself";
    off.enabled = false;
    off.condition = DialRuleCondition::regex;
    // Matches exactly three digits of which the first is 1, such as 112, and captures them all as
    // the group that $1 in the replacement refers to.
    off.pattern = "^(1\\d{2})$";
    off.action = DialRuleAction::replace;
    off.replacement = "+4021$1";
    page->addRule(off);
    // Selecting the first preset fills the editor, so the help texts and the test results below
    // are those of that rule and not of the switched-off one.
    page->select(store_->dialRules()[0].id.toString());
    settle(150);
    EXPECT_FALSE(visible(view, "selectRuleHint"));
    EXPECT_TRUE(enabled(view, "removeRuleButton"));
    // Row numbers start at 0, so this is the switched-off rule. The mark is searched for inside
    // its row because the object name is not tied to one row.
    EXPECT_EQ(object(view, "dialRuleRow-2")->findChild<QObject*>("enabledMark")->property("name").toString(), "circle");
    EXPECT_EQ(text(view, "conditionHelp"), "Number must start with this text");
    EXPECT_EQ(text(view, "actionHelp"), "Replace matched pattern with this text");
    EXPECT_FALSE(visible(view, "testResultRow")) << "no result before the first test";
    // The selected rule matches the start of the number and replaces it: +40712345678 becomes
    // 0712345678.
    page->editor()->setTestInput("+40712345678");
    QMetaObject::invokeMethod(object(view, "testButton"), "clicked");
    settle(100);
    EXPECT_TRUE(visible(view, "testResultRow"));
    EXPECT_EQ(text(view, "testResult"), "0712345678");
    view.save("settings-window", "dial-rules-editor-tested");

    // This number does not begin with the rule's text, so the result row says so instead of
    // showing a number. Here test() is called on the editor model directly, without the button.
    page->editor()->setTestInput("0712");
    page->editor()->test();
    settle(100);
    EXPECT_EQ(text(view, "testResult"), "(no match)");
    view.save("settings-window", "dial-rules-no-match");
}

TEST_F(ViewTest, TheAddDialRuleSheet) {
    OffscreenView view({900, 620});
    open(view);
    windowModel(view)->setProperty("selectedTab", "Dial Rules");
    settle(200);
    QMetaObject::invokeMethod(object(view, "addRuleButton"), "clicked");
    settle(150);
    EXPECT_TRUE(object(view, "addRuleSheet")->property("visible").toBool());
    EXPECT_FALSE(enabled(view, "addRuleConfirm"));
    auto* page = model<DialRulesPageModel>(view);
    page->sheet()->setName("International calls through 00");
    // Index 4 is "Regex" in the list of conditions, which the currentText check below confirms.
    page->sheet()->setConditionIndex(4);
    // The plus is escaped because a bare one is a quantifier in a regular expression. The pattern
    // matches only a plus at the very start.
    page->sheet()->setPattern("^\\+");
    page->sheet()->setReplacement("00");
    settle(100);
    EXPECT_TRUE(enabled(view, "addRuleConfirm"));
    EXPECT_EQ(object(view, "sheetCondition")->property("currentText").toString(), "Regex");
    view.save("settings-window", "dial-rules-add-sheet");
    QMetaObject::invokeMethod(object(view, "addRuleConfirm"), "clicked");
    settle(150);
    EXPECT_FALSE(object(view, "addRuleSheet")->property("visible").toBool());
    ASSERT_EQ(store_->dialRules().size(), 1);
    // The leading plus is replaced by 00 and the rest is kept, so +4021 becomes 004021.
    EXPECT_EQ(store_->dialRules()[0].apply("+4021"), "004021");
    // The new rule is selected without a further click, so its editor is showing once the sheet
    // has closed.
    EXPECT_TRUE(visible(view, "dialRuleEditor"));
}

TEST_F(ViewTest, FeatureCodesPageEverySection) {
    OffscreenView view({900, 900});
    open(view);
    windowModel(view)->setProperty("selectedTab", "Feature Codes");
    settle(200);
    // Nothing has been set in this test, so the fields show the default codes.
    EXPECT_EQ(text(view, "field-General Pickup"), "*8");
    EXPECT_EQ(text(view, "field-Voicemail Direct"), "*");
    EXPECT_TRUE(visible(view, "field-Blind Transfer"));
    view.save("settings-window", "feature-codes");
    model<FeatureCodesPageModel>(view)->setMethodIndex(1);
    settle(100);
    // The field is hidden but has to remain in the tree, since visible() records a failure for a
    // name it cannot find.
    EXPECT_FALSE(visible(view, "field-Blind Transfer"));
    view.save("settings-window", "feature-codes-sip-refer");
}

TEST_F(ViewTest, BLFPageWithLampsAndTheLockedToggle) {
    OffscreenView view({900, 620});
    open(view);
    windowModel(view)->setProperty("selectedTab", "BLF");
    settle(200);
    EXPECT_EQ(text(view, "blfCount"), "0 extensions");
    EXPECT_EQ(object(view, "blfList")->property("count").toInt(), 0);
    EXPECT_FALSE(enabled(view, "deleteBLFButton"));
    view.save("settings-window", "blf-empty");

    // The keys cover an empty name, a name and an extension that are too long for comfort, and the
    // extension 201 used twice.
    const std::pair<const char*, const char*> keys[] = {
        {"201", "Reception"}, {"202", "Bob"}, {"203", ""}, {"204", "Carol in accounting, second floor, by the window"},
        {"2050123456789", "A very long extension"}, {"201", "Reception again"}};
    QList<BLFEntry> list;
    for (const auto& [ext, name] : keys) {
        BLFEntry e;
        e.extension_ = ext;
        e.displayName = name;
        list << e;
    }
    store_->setBlfEntries(list);
    store_->saveBLFEntries();
    // A status belongs to an extension, not to a row, so this one call sets both rows with 201,
    // the first and the last. The long extension gets no status and reads "Unknown".
    sip_.setBlfStatus("201", BLFStatus::busy);
    sip_.setBlfStatus("202", BLFStatus::available);
    sip_.setBlfStatus("203", BLFStatus::ringing);
    sip_.setBlfStatus("204", BLFStatus::offline);
    auto* page = model<BLFPageModel>(view);
    ASSERT_NE(page, nullptr);
    // The selection is what enables the delete button, which was disabled on the empty page.
    page->select(store_->blfEntries()[1].id.toString());
    // Locking this name disables the toggle and shows the lock beside it.
    windowModel(view)->setProperty("lockedNames", QStringList{"app.hide_offline_blf"});
    settle(150);
    EXPECT_EQ(text(view, "blfCount"), "6 extensions");
    EXPECT_EQ(object(view, "blfList")->property("count").toInt(), 6);
    EXPECT_TRUE(enabled(view, "deleteBLFButton"));
    EXPECT_FALSE(enabled(view, "hideOfflineToggle"));
    EXPECT_TRUE(visible(view, "hideOfflineLock"));
    EXPECT_EQ(object(view, "blfRow-0")->findChild<QObject*>("blfStatus")->property("text").toString(), "Busy");
    EXPECT_EQ(object(view, "blfRow-5")->findChild<QObject*>("blfStatus")->property("text").toString(), "Busy");
    EXPECT_EQ(object(view, "blfRow-4")->findChild<QObject*>("blfStatus")->property("text").toString(), "Unknown");
    view.save("settings-window", "blf-lamps-locked-toggle");

    // A lamp changes on the row while the page is shown.
    sip_.setBlfStatus("202", BLFStatus::busy);
    settle(100);
    EXPECT_EQ(object(view, "blfRow-1")->findChild<QObject*>("blfStatus")->property("text").toString(), "Busy");
}

TEST_F(ViewTest, TheAddAndEditBLFSheets) {
    SIPAccount a;
    a.username = "alice";
    a.domain = "127.0.0.1";
    a.password = SecretText::fromUtf8("pw");
    store_->addAccount(a);
    OffscreenView view({900, 620});
    open(view);
    windowModel(view)->setProperty("selectedTab", "BLF");
    settle(200);
    QMetaObject::invokeMethod(object(view, "addBLFButton"), "clicked");
    settle(150);
    EXPECT_TRUE(object(view, "addBLFSheet")->property("visible").toBool());
    EXPECT_FALSE(enabled(view, "confirmBLFButton"));
    EXPECT_EQ(object(view, "blfAccount")->property("currentText").toString(), "Default");
    view.save("settings-window", "blf-add-sheet-empty");
    object(view, "blfExtensionField")->setProperty("text", "201");
    // Text set from code does not emit textEdited, so the signal is emitted by hand after each
    // change. Without it the sheet would not be told of an edit.
    QMetaObject::invokeMethod(object(view, "blfExtensionField"), "textEdited");
    object(view, "blfNameField")->setProperty("text", "Reception desk");
    QMetaObject::invokeMethod(object(view, "blfNameField"), "textEdited");
    settle(100);
    EXPECT_TRUE(enabled(view, "confirmBLFButton"));
    view.save("settings-window", "blf-add-sheet-filled");
    QMetaObject::invokeMethod(object(view, "confirmBLFButton"), "clicked");
    settle(150);
    EXPECT_FALSE(object(view, "addBLFSheet")->property("visible").toBool());
    ASSERT_EQ(store_->blfEntries().size(), 1);
    EXPECT_EQ(store_->blfEntries()[0].displayName, "Reception desk");
    EXPECT_EQ(sip_.blfSubscriptions.size(), 1);

    // The sheet is opened through the page's own QML function. The id goes in as a QVariant, the
    // type that untyped parameters of a QML function have.
    QMetaObject::invokeMethod(view.root()->findChild<QQuickItem*>("blfPage"), "openEdit",
                              Q_ARG(QVariant, store_->blfEntries()[0].id.toString()));
    settle(150);
    auto* edit = object(view, "editBLFSheet");
    ASSERT_TRUE(edit && edit->property("visible").toBool());
    // The add sheet has a field of the same name, so the search starts at the edit sheet.
    EXPECT_EQ(edit->findChild<QObject*>("blfExtensionField")->property("text").toString(), "201");
    view.save("settings-window", "blf-edit-sheet");
}


// A key file's names are shown on the page as plain text whatever the file holds, and what is
// typed or pasted into the sheet is kept as the file would give it back.
TEST_F(ViewTest, HostileNamesOnTheBLFPageAndInItsSheetStayPlainText) {
    // Each row pairs what the file holds with what the page must show. Direction overrides,
    // embeddings, isolates and marks disappear while ordinary spaces stay, a zero-width space goes
    // as well, markup is shown letter for letter, and a name of 300 characters is cut to 64. An
    // override inside the extension goes too, so the last key reads 206.
    const struct {
        QString extension, name;  // as in the file
        QString shownExtension, shownName;
    } keys[] = {
        {"201", QStringLiteral(u"Sales \u202EDESK"), "201", "Sales DESK"},
        {"202", QStringLiteral(u"\u202AAnna\u202C \u202BB\u202C"), "202", "Anna B"},
        {"203", QStringLiteral(u"\u2067Bob\u2069 \u2066C\u2069 \u2068D\u2069"), "203", "Bob C D"},
        {"204", "<b>Carol</b> <img src=\"x\">", "204", "<b>Carol</b> <img src=\"x\">"},
        {"205", QString(300, u'W'), "205", QString(64, u'W')},
        {QStringLiteral(u"2\u202E06"), QStringLiteral(u"\u200BDave\u200E"), "206", "Dave"},
    };
    // The file is put together by hand so that the names are on disk exactly as listed and it is
    // loading that has to deal with them.
    QJsonArray file;
    for (const auto& k : keys)
        file.push_back(QJsonObject{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                   {"extension_", k.extension},
                                   {"displayName", k.name}});
    QFile out(store_->blfURL());
    // QFile does not create directories, so the one for the key file has to exist before it is
    // opened. mkpath also succeeds when it is already there.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(out).absolutePath()));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(file).toJson());
    // Closing writes out what is still buffered; the store reads the same path next.
    out.close();
    store_->loadBLFEntries();
    OffscreenView view({900, 620});
    open(view);
    windowModel(view)->setProperty("selectedTab", "BLF");
    settle(200);
    // No key is dropped for its odd name. The count is asserted because the loop below relies on
    // one row per key, in the order of the file.
    ASSERT_EQ(object(view, "blfList")->property("count").toInt(), int(std::size(keys)));
    for (int i = 0; i < int(std::size(keys)); ++i) {
        SCOPED_TRACE(i);
        // The temporary byte array lives until the end of the whole statement, so the pointer from
        // constData() is valid for the duration of the call.
        QObject* row = object(view, QStringLiteral("blfRow-%1").arg(i).toLatin1().constData());
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(findIn(row, "blfExtension")->property("text").toString(), keys[i].shownExtension);
        EXPECT_EQ(findIn(row, "blfName")->property("text").toString(), keys[i].shownName);
    }
    view.save("settings-window", "blf-hostile-names");

    // The sheet: an extension of nothing but an override is none; a pasted override goes.
    QMetaObject::invokeMethod(object(view, "addBLFButton"), "clicked");
    settle(150);
    object(view, "blfExtensionField")->setProperty("text", QStringLiteral(u"\u202E"));
    QMetaObject::invokeMethod(object(view, "blfExtensionField"), "textEdited");
    settle(50);
    // Once the override is taken out nothing is left, and without an extension the sheet cannot be
    // confirmed.
    EXPECT_FALSE(enabled(view, "confirmBLFButton"));
    object(view, "blfExtensionField")->setProperty("text", QStringLiteral(u"2\u202E10"));
    QMetaObject::invokeMethod(object(view, "blfExtensionField"), "textEdited");
    object(view, "blfNameField")->setProperty("text", QStringLiteral(u"Front \u202Edesk\u2067"));
    QMetaObject::invokeMethod(object(view, "blfNameField"), "textEdited");
    settle(50);
    ASSERT_TRUE(enabled(view, "confirmBLFButton"));
    QMetaObject::invokeMethod(object(view, "confirmBLFButton"), "clicked");
    settle(150);
    ASSERT_EQ(store_->blfEntries().size(), std::size(keys) + 1);
    // The digits on either side of the override are joined: 2 and 10 give 210.
    EXPECT_EQ(store_->blfEntries().last().extension_, "210");
    EXPECT_EQ(store_->blfEntries().last().displayName, "Front desk");
    // Six keys from the file fill rows 0 to 5, so the new one is row 6. It shows the same text
    // that was stored.
    EXPECT_EQ(findIn(object(view, "blfRow-6"), "blfName")->property("text").toString(), "Front desk");
}

TEST_F(ViewTest, ABLFRowDraggedOntoAnotherMovesThereAndDeleteRemovesTheCurrentRow) {
    QList<BLFEntry> list;
    for (const char* ext : {"201", "202", "203"}) {
        BLFEntry e;
        e.extension_ = ext;
        list << e;
    }
    store_->setBlfEntries(list);
    store_->saveBLFEntries();
    OffscreenView view({900, 620});
    open(view);
    windowModel(view)->setProperty("selectedTab", "BLF");
    settle(200);
    QQuickItem* first = item(view, "blfRow-0");
    QQuickItem* third = item(view, "blfRow-2");
    ASSERT_TRUE(first && third);
    // The mouse events take positions in the window, so the centres of the rows are mapped from
    // item to scene coordinates.
    const QPoint from = first->mapToScene(QPointF(first->width() / 2, first->height() / 2)).toPoint();
    const QPoint to = third->mapToScene(QPointF(third->width() / 2, third->height() / 2)).toPoint();
    QTest::mousePress(&view.window(), Qt::LeftButton, {}, from);
    // The pointer travels in five equal steps and the last one lands exactly on the target. A drag
    // starts only after the pointer has moved some way with the button down, so a press and a
    // release alone would not do.
    for (int i = 1; i <= 5; ++i) QTest::mouseMove(&view.window(), from + (to - from) * i / 5, 10);
    QTest::mouseRelease(&view.window(), Qt::LeftButton, {}, to);
    settle(100);
    QStringList order;
    for (const auto& e : relaunch()->blfEntries()) order << e.extension_;
    EXPECT_EQ(order, (QStringList{"202", "203", "201"})) << "dragged onto the last row, the first goes last";
    // Counted after the drag, so that only what the delete adds is compared below.
    const auto subscriptions = sip_.blfSubscriptions.size();

    // A click makes the row current; Delete removes it.
    QQuickItem* middle = item(view, "blfRow-1");
    ASSERT_TRUE(middle);
    // After the drag this row holds 203. The click has to come before the key press, because
    // Delete goes to whatever has the focus and removes the current row.
    QTest::mouseClick(&view.window(), Qt::LeftButton, {}, middle->mapToScene(QPointF(20, middle->height() / 2)).toPoint());
    settle(50);
    QTest::keyClick(&view.window(), Qt::Key_Delete);
    settle(100);
    order.clear();
    for (const auto& e : store_->blfEntries()) order << e.extension_;
    // 203 stood in the middle and is gone, and the other two keep the order the drag gave them.
    EXPECT_EQ(order, (QStringList{"202", "201"}));
    EXPECT_EQ(sip_.blfSubscriptions.size(), subscriptions + 1) << "a delete subscribes the rest";
}

}  // namespace
