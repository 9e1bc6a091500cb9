// The PBX, Integrations, Popup and Phonebook pages rendered offscreen through the settings
// window, one picture per page and state, written to build/screenshots/settings-window/.
#include "support.hpp"

#include "pbx/tests/standin.hpp"
#include "settings-window/amisectionmodel.hpp"
#include "settings-window/integrationeditormodel.hpp"
#include "settings-window/integrationspagemodel.hpp"
#include "settings-window/pbxpagemodel.hpp"
#include "settings-window/phonebookpagemodel.hpp"
#include "settings-window/popuppagemodel.hpp"

#include <QQuickItem>
#include <QSettings>
#include <QTest>

namespace {

using talvane::uitest::OffscreenView;
using talvane::uitest::settle;

// Finds the first object with a name, depth first, and returns null when there is none. It follows
// QObject children and then visual child items, because a Qt Quick item's visual parent need not
// be its QObject parent and either path alone can miss it. The depth limit stops the recursion on
// a very deep or circular tree.
QObject* findNamed(QObject* o, const QString& name, int depth = 0) {
    if (!o || depth > 64) return nullptr;
    if (o->objectName() == name) return o;
    for (QObject* c : o->children())
        if (QObject* f = findNamed(c, name, depth + 1)) return f;
    if (auto* item = qobject_cast<QQuickItem*>(o))
        for (QQuickItem* c : item->childItems())
            if (QObject* f = findNamed(c, name, depth + 1)) return f;
    return nullptr;
}

// Fixture that loads the whole settings window over real managers. A test prepares the store and
// managers, calls open() with a tab name, then drives the page through its model or its buttons
// and reads the items back by object name. Pictures are saved between the steps, so the order of
// steps decides what each one shows.
class SourceViewTest : public swtest::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The hook templates live in these settings and not in store_: the integrations test
        // writes one and reads it back through a second manager. Without the removal a template
        // from an earlier run would be in the fields.
        QSettings(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone")).remove(CommandHookManager::settingsKey);
        // The pin goes into the store's record without a saveSettings(). That is enough here,
        // because the tests read it from the window and not from a relaunched store.
        ami = std::make_unique<AMIManager>(AMIManager::Options{{}, [this](const QString& fp) {
                                                                  AMISettings s = store_->amiSettings();
                                                                  s.trustedCertificateFingerprint = fp;
                                                                  store_->setAmiSettings(s);
                                                              }, {}});
        // The registry asks the store each time it calls this, so integrations added later in a
        // test are seen without building it again.
        registry = std::make_unique<IntegrationManager>(IntegrationManager::Seams{[this] { return store_->integrations(); }, {}, {}, {}});
        contacts = std::make_unique<ContactsManager>(home_.filePath("app"), home_.filePath("vcards"));
        hooks = std::make_unique<CommandHookManager>();
    }
    // The client stops before the base teardown because its pin callback uses store_.
    void TearDown() override {
        ami->disconnect();
        StoreTest::TearDown();
    }
    // Replaces the stored config and makes a new manager over it. Call it before open(), which
    // gives the window whichever manager exists at that moment.
    void provision(bool provisioned) {
        secure_->deleteData(ProvisioningManager::storageKey);
        if (provisioned) {
            ProvisioningConfig c;
            // The sessions' active flag is left at its default; the "3 active" text in the agent
            // test depends on that default being true.
            for (const char* ext : {"201", "202", "1005"}) {
                ProvisionedSession s;
                s.sipExtension = ext;
                s.sessionToken = SecretText::fromString("t");
                c.sessions << s;
            }
            // The long address and server name end up in the saved picture, where text that is cut
            // off or overflows can be seen.
            c.wsUrl = "wss://relay.kestavon.example.net/ws/phone?tenant=cluj-napoca-headquarters-second-floor";
            c.serverName = "Cluj-Napoca Headquarters — main Asterisk cluster (second floor)";
            ASSERT_TRUE(secure_->saveSecureCodable(c, ProvisioningManager::storageKey));
        }
        provisioning = std::make_unique<ProvisioningManager>(ProvisioningManager::defaultEndpoints(), secure_.get());
    }
    // Loads the settings view with the fixture's managers as properties, selects the tab and lets
    // the page build. The property names must match those SettingsView declares. A load failure
    // prints the view's QML errors.
    void open(OffscreenView& view, const char* tab) {
        // A test that says nothing about provisioning gets an unprovisioned manager; one made
        // earlier by provision(true) is kept.
        if (!provisioning) provision(false);
        ASSERT_TRUE(view.load("import Talvane.SettingsWindow\nSettingsView {}",
                              {{"settingsManager", QVariant::fromValue<QObject*>(store_.get())},
                               {"sipManager", QVariant::fromValue<QObject*>(&sip_)},
                               {"amiManager", QVariant::fromValue<QObject*>(ami.get())},
                               {"provisioningManager", QVariant::fromValue<QObject*>(provisioning.get())},
                               {"integrationManager", QVariant::fromValue<QObject*>(registry.get())},
                               {"contactsManager", QVariant::fromValue<QObject*>(contacts.get())},
                               {"commandHookManager", QVariant::fromValue<QObject*>(hooks.get())}}))
            << view.errors().toStdString();
        view.root()->property("windowModel").value<QObject*>()->setProperty("selectedTab", tab);
        settle(150);
    }
    // Looks below the view's root first, then below the window's content item for anything placed
    // outside that root. A missing name fails the test, so to check that something does not exist
    // call findNamed() directly, as the activation test does.
    QObject* object(OffscreenView& view, const char* name) {
        QObject* o = findNamed(view.root(), QString::fromLatin1(name));
        if (!o) o = findNamed(view.window().contentItem(), QString::fromLatin1(name));
        EXPECT_NE(o, nullptr) << "no object " << name;
        return o;
    }
    // isVisible() takes the parents into account, so an item on a hidden page counts as hidden. A
    // missing item gives false but still fails through object(), so a misspelt name cannot satisfy
    // an EXPECT_FALSE.
    bool visible(OffscreenView& view, const char* name) {
        auto* i = qobject_cast<QQuickItem*>(object(view, name));
        return i && i->isVisible();
    }
    // Like visible(), this is the effective state: an item inside a disabled group reads as
    // disabled even if its own flag is on.
    bool enabled(OffscreenView& view, const char* name) {
        auto* i = qobject_cast<QQuickItem*>(object(view, name));
        return i && i->isEnabled();
    }
    // An object without a text property gives an empty string, the same as an empty text.
    QString text(OffscreenView& view, const char* name) {
        QObject* o = object(view, name);
        return o ? o->property("text").toString() : QString();
    }
    // Finds a page's model by its type below the root. It is null when the page has not built that
    // model, so tests check it before use and ask for it after selecting the tab.
    template <class T>
    T* model(OffscreenView& view) {
        return view.root()->findChild<T*>();
    }

    // The window holds plain pointers to these managers. Each view is a local of its test body, so
    // it is destroyed before TearDown and before these members.
    std::unique_ptr<AMIManager> ami;
    std::unique_ptr<ProvisioningManager> provisioning;
    std::unique_ptr<IntegrationManager> registry;
    std::unique_ptr<ContactsManager> contacts;
    std::unique_ptr<CommandHookManager> hooks;
};

// Walks one window through disabled, AMI and agent, each step building on the last. The AMI
// section is fetched only after the mode is set to AMI.
TEST_F(SourceViewTest, PBXPageInEachMode) {
    OffscreenView view({900, 700});
    open(view, "PBX");
    auto* page = model<PBXPageModel>(view);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(text(view, "modeExplanation"), "No PBX event source is active.");
    EXPECT_TRUE(visible(view, "disabledStatus"));
    view.save("settings-window", "pbx-disabled");

    // AMI over TLS with trust: the test pins the stand-in's certificate and shows it.
    QTemporaryDir dir;
    const auto cert = amitest::TestCertificate::make(dir.path(), "pbx");
    amitest::AMIStandIn pbx(&cert);
    page->setMode(1);
    settle(150);
    auto* section = model<AMISectionModel>(view);
    ASSERT_NE(section, nullptr);
    EXPECT_TRUE(visible(view, "amiDisabledNote")) << "a new store has AMI off";
    EXPECT_FALSE(enabled(view, "amiTestButton"));
    section->toggleEnabled(true);
    settle(50);
    EXPECT_FALSE(visible(view, "amiDisabledNote"));
    // The button has two conditions, checked one after the other: with AMI off it is disabled, and
    // with AMI on it still is until there is a host.
    EXPECT_FALSE(enabled(view, "amiTestButton")) << "no host yet";
    section->setHost("127.0.0.1");
    section->setUseTLS(true);
    // Set after TLS is chosen, since the port text belongs to the selected transport.
    section->setPort(QString::number(pbx.port()));
    section->setUsername("admin");
    section->setTrustPbxCertificate(true);
    settle(50);
    EXPECT_TRUE(enabled(view, "amiTestButton"));
    // Raises the button's own clicked signal, so the QML handler runs without a simulated mouse
    // position. It would run on a disabled button too, which is why the enabled state is checked
    // first.
    QMetaObject::invokeMethod(object(view, "amiTestButton"), "clicked");
    ASSERT_TRUE(swtest::within(10000, [&] { return !section->isTesting(); }));
    settle(100);
    EXPECT_EQ(section->testResult(), "✅ Success");
    // The emoji is drawn as the theme's icon: the desktop's fonts may have no glyph for it.
    EXPECT_EQ(text(view, "amiTestResult"), "Success");
    EXPECT_TRUE(visible(view, "amiTestResultIcon"));
    EXPECT_TRUE(visible(view, "pinnedFingerprint"));
    // The page shows the fingerprint in pairs, so for one starting "a1b2" this looks for "a1:b2".
    // A partial match leaves room for label text around it.
    EXPECT_TRUE(text(view, "pinnedFingerprint").contains(cert.fingerprint.left(2) + ":" + cert.fingerprint.mid(2, 2)));
    // Nothing was applied; the connection made by the successful test is what the status line
    // shows.
    EXPECT_EQ(text(view, "amiStatus"), "Connected");
    // The window is made taller before the picture, and the layout is given time to follow.
    view.resize({900, 900});
    settle(150);
    view.save("settings-window", "pbx-ami-pinned");

    // Turned off: the orange note, the fields greyed, the test held.
    section->toggleEnabled(false);
    settle(150);
    EXPECT_TRUE(visible(view, "amiDisabledNote"));
    EXPECT_FALSE(enabled(view, "amiTestButton"));
    EXPECT_EQ(text(view, "amiStatus"), "Disabled");
    view.save("settings-window", "pbx-ami-off");

    // The store has no provisioning config, as open() made an unprovisioned manager, so agent mode
    // shows the note that it needs one.
    page->setMode(2);
    settle(150);
    EXPECT_TRUE(visible(view, "agentNeedsProvisioning"));
    view.save("settings-window", "pbx-agent-unprovisioned");
}

TEST_F(SourceViewTest, PBXPageAgentProvisioned) {
    provision(true);
    store_->setPbxConnectionMode(PBXConnectionMode::agent);
    // Mode and status are set before the window exists, so this checks what the page shows on
    // first load and not its reaction to a change.
    provisioning->setWsStatus(ProvisioningWSStatus::reconnecting);
    OffscreenView view({900, 620});
    open(view, "PBX");
    EXPECT_FALSE(visible(view, "agentNeedsProvisioning"));
    EXPECT_EQ(text(view, "wsStatus"), "WebSocket: Reconnecting...");
    EXPECT_EQ(object(view, "wsDot")->property("colorName").toString(), "orange");
    EXPECT_EQ(text(view, "infoExtensions"), "201, 202, 1005");
    EXPECT_EQ(text(view, "infoSessions"), "3 active");
    EXPECT_TRUE(visible(view, "labelEditor")) << "the label editor sits under the PBX page's form";
    view.save("settings-window", "pbx-agent-provisioned");
}

// One long path through the page: the empty state, adding through the sheet, cancelling, then the
// editor for three kinds of integration. The counts and the first() calls rely on this order.
TEST_F(SourceViewTest, IntegrationsPageEmptyListedEditedAndTheAddSheet) {
    OffscreenView view({900, 900});
    open(view, "Integrations");
    auto* page = model<IntegrationsPageModel>(view);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(visible(view, "integrationPrompt"));
    EXPECT_FALSE(enabled(view, "deleteIntegrationButton"));
    EXPECT_TRUE(visible(view, "commandHooksView"));
    view.save("settings-window", "integrations-empty");

    QMetaObject::invokeMethod(object(view, "addIntegrationButton"), "clicked");
    settle(150);
    QObject* sheet = object(view, "addIntegrationSheet");
    ASSERT_TRUE(sheet->property("visible").toBool());
    // The object name is built from the kind's display name, space included, so renaming the kind
    // breaks this lookup.
    QMetaObject::invokeMethod(object(view, "type-Custom API"), "clicked");
    settle(50);
    view.save("settings-window", "integrations-add-sheet");
    QMetaObject::invokeMethod(object(view, "confirmAddIntegration"), "clicked");
    settle(150);
    // The integration is in the store as soon as the sheet is confirmed, without Apply.
    ASSERT_EQ(store_->integrations().size(), 1);
    EXPECT_EQ(store_->integrations().first().name, "Custom API");
    EXPECT_FALSE(visible(view, "integrationPrompt")) << "Add left the prompt, not the new integration's editor";
    EXPECT_EQ(text(view, "kindName"), "Your own service");
    // Reopened, Odoo is chosen again.
    QMetaObject::invokeMethod(object(view, "addIntegrationButton"), "clicked");
    settle(150);
    EXPECT_EQ(sheet->property("selectedType").toInt(), 0);
    QMetaObject::invokeMethod(object(view, "cancelAddIntegration"), "clicked");
    settle(150);
    // The cancelled sheet left no second integration behind.
    EXPECT_EQ(store_->integrations().size(), 1);

    IntegrationConfig odoo(QUuid::createUuid(), IntegrationType::odoo,
                           "Provisioned Odoo — Cluj-Napoca headquarters sales and support", true,
                           {{"url", SecretText::fromString("https://odoo.example.com:8069")},
                            {"password", SecretText::fromString("pw")}},
                           true, false);
    store_->addIntegration(odoo);
    IntegrationConfig zoho(QUuid::createUuid(), IntegrationType::zoho, "Zoho (old)", true, {}, false, false);
    store_->addIntegration(zoho);
    // The first entry is the Custom API added through the sheet, because the Odoo and Zoho ones
    // were added after it.
    page->setSelectedId(store_->integrations().first().id.toString(QUuid::WithoutBraces));
    settle(150);
    auto* editor = model<IntegrationEditorModel>(view);
    ASSERT_NE(editor, nullptr);
    editor->setBoolValue("events_enabled", false);
    settle(50);
    EXPECT_FALSE(enabled(view, "eventSwitches")) << "greyed until announcements are on";
    // The switch that turns announcements on lies outside the greyed group; inside it, it could
    // never be turned on again.
    EXPECT_TRUE(enabled(view, "switch-events_enabled"));
    EXPECT_EQ(text(view, "integrationStatusLine"), "Not connected yet");
    view.save("settings-window", "integrations-custom-editor");

    page->setSelectedId(odoo.id.toString(QUuid::WithoutBraces));
    settle(150);
    EXPECT_EQ(text(view, "kindName"), "Odoo");
    // 2 is TextInput.Password in Qt Quick, so what is typed shows as dots.
    EXPECT_EQ(object(view, "integrationField-password")->property("echoMode").toInt(), 2);
    // The stored password is "pw", yet the field is empty, while the url next to it is filled in.
    // Only masked fields hold back their stored value.
    EXPECT_EQ(text(view, "integrationField-password"), "") << "a masked value never comes back";
    EXPECT_EQ(text(view, "integrationField-url"), "https://odoo.example.com:8069");
    view.save("settings-window", "integrations-odoo-editor");

    page->setSelectedId(zoho.id.toString(QUuid::WithoutBraces));
    settle(150);
    EXPECT_TRUE(visible(view, "removedKindNote"));
    // A stored integration of a removed kind can still be selected, but it can be neither switched
    // on nor off, nor tested.
    EXPECT_FALSE(enabled(view, "integrationEnabled"));
    EXPECT_FALSE(enabled(view, "integrationTestButton"));
    view.save("settings-window", "integrations-removed-kind");

    // A template typed into the hooks is stored without Apply.
    QObject* field = object(view, "hook-incoming");
    field->setProperty("text", "https://crm.example.com/in?n=%NUMBER%");
    // Setting the text property from code does not emit textEdited, which Qt Quick raises for user
    // edits only, so the signal the page listens to is raised by hand.
    QMetaObject::invokeMethod(field, "textEdited");
    // A new manager reads the stored settings, so this fails if the template reached only the
    // manager that the window uses.
    EXPECT_EQ(CommandHookManager().settings().url(CallHookEvent::incoming), "https://crm.example.com/in?n=%NUMBER%");
}

TEST_F(SourceViewTest, PopupPageWithALockedRow) {
    OffscreenView view({900, 720});
    open(view, "Popup");
    // Locks one setting by its dotted name, popup.position, after the page is built. Only that row
    // may be disabled and show its lock; the enabled row is checked as the unlocked counterpart.
    view.root()->property("windowModel").value<QObject*>()->setProperty("lockedNames", QStringList{"popup.position"});
    settle(100);
    EXPECT_FALSE(enabled(view, "popup-position"));
    EXPECT_TRUE(visible(view, "popupLock-position"));
    EXPECT_FALSE(visible(view, "popupLock-enabled"));
    EXPECT_TRUE(enabled(view, "popup-enabled"));
    EXPECT_TRUE(visible(view, "popup-autoCloseDelay"));
    EXPECT_EQ(text(view, "popup-delayLabel"), "Close After: 15 seconds");
    view.save("settings-window", "popup");
    model<PopupPageModel>(view)->setValue("autoClose", false);
    settle(100);
    // The delay means nothing with automatic closing off, so its control is hidden and not just
    // greyed.
    EXPECT_FALSE(visible(view, "popup-autoCloseDelay"));
}

// The Activation page hosts the provisioning views over the manager the window was given:
// the code box, and one row per provisioned extension with its disconnect.
TEST_F(SourceViewTest, ActivationPageShowsTheCodeBoxAndTheProvisionedExtensions) {
    OffscreenView blank({900, 620});
    open(blank, "Activation");
    EXPECT_TRUE(visible(blank, "activationPage"));
    EXPECT_TRUE(visible(blank, "activationCode"));
    EXPECT_FALSE(enabled(blank, "activationButton")) << "nothing typed";
    // Uses findNamed() directly because object() would record a failure for the missing row that
    // is expected here.
    EXPECT_EQ(findNamed(blank.root(), QStringLiteral("extensionRow-201")), nullptr);
    blank.save("settings-window", "activation-unprovisioned");

    // A second view is opened so that the window is given the new provisioned manager from the
    // start.
    provision(true);
    OffscreenView view({900, 620});
    open(view, "Activation");
    for (const char* row : {"extensionRow-201", "extensionRow-202", "extensionRow-1005", "disconnect-1005"})
        EXPECT_TRUE(visible(view, row)) << row;
    EXPECT_TRUE(visible(view, "disconnectAll"));
    view.save("settings-window", "activation-provisioned");
}

// The page is seen without an address and then with one. The button depends on the address and the
// count on the contacts manager, so each is changed separately.
TEST_F(SourceViewTest, PhonebookPage) {
    OffscreenView view({900, 620});
    open(view, "Phonebook");
    EXPECT_FALSE(enabled(view, "refreshNow")) << "no address";
    EXPECT_EQ(text(view, "phonebookCount"), "Remote contacts loaded: 0");
    view.save("settings-window", "phonebook-empty");
    // Contacts are put straight into the manager, so no download takes place and the count label
    // has to follow the manager's own change.
    contacts->setRemoteContacts({{"1", "Ana", {}, {"+40721000001"}, {}, {}}, {"2", "Bogdan", {}, {"+40721000002"}, {}, {}}});
    model<PhonebookPageModel>(view)->setUrl("https://pbx.example.com/phonebook.xml");
    settle(100);
    // The address typed into the model is enough to enable the button; it has not been applied.
    EXPECT_TRUE(enabled(view, "refreshNow"));
    EXPECT_EQ(text(view, "phonebookCount"), "Remote contacts loaded: 2");
    view.save("settings-window", "phonebook");
}

}  // namespace
