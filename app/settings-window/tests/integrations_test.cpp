// The Integrations page, its editor and the command hooks below it; the Popup and Phonebook
// pages. The registry is the real one over recording integrations; the custom service's
// health test and the phonebook go to a loopback HTTP service.
#include "support.hpp"

#include "pbx-crm/tests/httpstandin.hpp"
#include "settings-window/commandhooksmodel.hpp"
#include "settings-window/integrationeditormodel.hpp"
#include "settings-window/integrationspagemodel.hpp"
#include "settings-window/phonebookpagemodel.hpp"
#include "settings-window/popuppagemodel.hpp"
#include "settings-window/settingswindowmodel.hpp"

#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

namespace {

using crmtest::HttpStandIn;
using swtest::StoreTest;
using swtest::within;

// Says what the registry did with it, and whether its record was still stored when it was
// stopped.
class RecordingIntegration : public Integration {
public:
    // log is borrowed, not owned, so the list must outlive the integration. stored is a callback
    // rather than a flag because the answer is wanted at the time of the stop, not at the time of
    // construction.
    RecordingIntegration(IntegrationConfig config, QStringList* log, std::function<bool(const QUuid&)> stored)
        : Integration(std::move(config)), log_(log), stored_(std::move(stored)) {}
    // Built from the config handed over at construction, so the logged name shows which version of
    // a record was started.
    void connect(Done done) override {
        *log_ << "connect " + config_.name;
        // Completion comes from the event loop and not from inside connect(), so a caller sees
        // connect() return first. A status therefore needs the loop to spin before it shows, which
        // is why the cases wait with within() or qWait(). The lambda copies done and leaves this
        // alone, so it can still run after the object is gone.
        QTimer::singleShot(0, [done] { done(std::nullopt); });
    }
    // Asks the store during the stop itself. This turns the order of stopping and removing into
    // text: a record removed first would log "(already gone)".
    void disconnect() override {
        *log_ << QStringLiteral("disconnect ") + config_.name + (stored_(config_.id) ? " (still stored)" : " (already gone)");
    }
    void lookupContact(const QString&, LookupDone done) override {
        // Passes an empty optional, so a lookup would end without contact data, again through the
        // event loop.
        QTimer::singleShot(0, [done] { done(std::optional<IntegrationData>()); });
    }

private:
    QStringList* log_;
    std::function<bool(const QUuid&)> stored_;
};

// Puts the page, the editor and the registry over one store. The registry gets its records and its
// integrations through two seams, so its real logic runs while the integrations only write to log.
class IntegrationsTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        IntegrationManager::Seams seams;
        // Read from the store on each call, so the registry sees records that were added or edited
        // after it was built.
        seams.configs = [this] { return store_->integrations(); };
        seams.make = [this](const IntegrationConfig& c) -> std::shared_ptr<Integration> {
            // Each object made here gets its own copy of the record but shares the fixture's log.
            // The inner lambda looks the id up in store_ when it is called, so it reports the
            // state at that moment.
            return std::make_shared<RecordingIntegration>(c, &log, [this](const QUuid& id) {
                for (const auto& i : store_->integrations())
                    if (i.id == id) return true;
                return false;
            });
        };
        registry = std::make_unique<IntegrationManager>(seams);
        page.setSettings(store_.get());
        page.setManager(registry.get());
        editor.setSettings(store_.get());
        editor.setWindow(&window);
        editor.setManager(registry.get());
    }
    // Writes straight to the store and past the page, editor and registry. A record added as
    // enabled is therefore not running until the case calls initializeIntegration(). The returned
    // record is a snapshot: later edits show up through stored() with its id.
    IntegrationConfig add(IntegrationType type, const QString& name, bool enabled, QMap<QString, SecretText> settings = {},
                          bool managed = false) {
        IntegrationConfig c(QUuid::createUuid(), type, name, enabled, std::move(settings), managed, false);
        store_->addIntegration(c);
        return c;
    }
    // Reads the record afresh by id. A missing one is reported by ADD_FAILURE, which does not end
    // the case, so the caller goes on with a default record.
    IntegrationConfig stored(const QUuid& id) const {
        for (const auto& c : store_->integrations())
            if (c.id == id) return c;
        ADD_FAILURE() << "not stored";
        return {};
    }
    // Asks the window to save and then runs the event loop for 20 ms, so that queued work of the
    // save is done before the expectations. Starts triggered by a save may finish later and are
    // waited for separately.
    void apply() {
        window.apply();
        QTest::qWait(20);
    }
    // Builds a settings map from literal pairs. With a repeated key the last pair wins, since
    // insert() replaces the value.
    static QMap<QString, SecretText> secrets(std::initializer_list<std::pair<const char*, const char*>> pairs) {
        QMap<QString, SecretText> out;
        for (const auto& [k, v] : pairs) out.insert(QString::fromLatin1(k), SecretText::fromString(QString::fromUtf8(v)));
        return out;
    }

    // Declared before the registry and so destroyed after it, because the integrations write
    // through a plain pointer to this list. For the same reason the page and the editor stand
    // last: they go before the registry and the window they were given.
    QStringList log;
    std::unique_ptr<IntegrationManager> registry;
    SettingsWindowModel window;
    IntegrationsPageModel page;
    IntegrationEditorModel editor;
};

TEST_F(IntegrationsTest, AddAppendsADisabledRecordNamedAfterItsTypeAndStartsNothing) {
    EXPECT_TRUE(page.rows().isEmpty());
    EXPECT_EQ(page.selectableTypes(), (QStringList{"Odoo", "HubSpot", "Custom API"}));
    // The argument is an index into selectableTypes(): 0 is Odoo and 2 is Custom API. Adding one
    // type twice is allowed and gives two records with the same name.
    page.addIntegration(0);
    page.addIntegration(0);
    page.addIntegration(2);
    // No apply() comes before this and the relaunched store is read instead of store_, so adding
    // has to save by itself.
    const auto reread = relaunch();
    ASSERT_EQ(reread->integrations().size(), 3);
    QStringList names;
    for (const auto& c : reread->integrations()) {
        names << c.name;
        EXPECT_FALSE(c.enabled);
        EXPECT_TRUE(c.settings.isEmpty());
        EXPECT_FALSE(c.managedByProvisioning);
    }
    EXPECT_EQ(names, (QStringList{"Odoo", "Odoo", "Custom API"}));
    EXPECT_EQ(page.selectedId(), reread->integrations().last().id.toString(QUuid::WithoutBraces))
        << "the last one added is selected, so its editor opens";
    EXPECT_TRUE(log.isEmpty()) << "a disabled record is not started";
    for (const QVariant& row : page.rows()) EXPECT_EQ(row.toMap().value("dot"), "gray");
}

TEST_F(IntegrationsTest, DotsFollowEnabledAndTheRegistrysStatus) {
    const auto off = add(IntegrationType::odoo, "Off", false);
    const auto on = add(IntegrationType::custom, "On", true);
    const auto zoho = add(IntegrationType::zoho, "Old Zoho", true);
    // Asks the page for its rows on each call and joins colour and type, so one comparison covers
    // order, colour and label.
    const auto dots = [&] {
        QStringList out;
        for (const QVariant& r : page.rows()) out << r.toMap().value("dot").toString() + " " + r.toMap().value("type").toString();
        return out;
    };
    EXPECT_EQ(dots(), (QStringList{"gray Odoo", "red Custom API", "red Zoho CRM"})) << "no status yet is red";
    bool started = false;
    // Starts just the custom record. The Zoho record is enabled as well but has no status, so its
    // dot has to stay red while the other turns green.
    registry->initializeIntegration(on, [&] { started = true; });
    ASSERT_TRUE(within(2000, [&] { return started; }));
    EXPECT_EQ(dots(), (QStringList{"gray Odoo", "green Custom API", "red Zoho CRM"}));
    (void)off;
    (void)zoho;
}

// Three records with the running one in the middle. After B is deleted, A and C remain, and the
// selection has to land on A, which a rule such as "the next one" would not give.
TEST_F(IntegrationsTest, DeleteStopsARunningIntegrationBeforeItsRecordGoesAndSelectsTheFirstLeft) {
    const auto a = add(IntegrationType::odoo, "A", false);
    const auto b = add(IntegrationType::custom, "B", true);
    const auto c = add(IntegrationType::hubspot, "C", false);
    bool started = false;
    registry->initializeIntegration(b, [&] { started = true; });
    ASSERT_TRUE(within(2000, [&] { return started; }));
    // Makes sure that B runs before the delete. Without this the later checks for its absence
    // would prove nothing.
    ASSERT_TRUE(registry->activeIntegrations().contains(b.id));

    page.setSelectedId(b.id.toString(QUuid::WithoutBraces));
    page.deleteSelected();
    // The text is fixed while disconnect() runs, so it shows that the record was still in the
    // store when the integration was stopped.
    EXPECT_EQ(log.last(), "disconnect B (still stored)");
    EXPECT_FALSE(registry->activeIntegrations().contains(b.id));
    // The status has to go along with the running object, or the registry would keep a result for
    // a record that no longer exists.
    EXPECT_FALSE(registry->integrationStatuses().contains(b.id));
    EXPECT_EQ(page.selectedId(), a.id.toString(QUuid::WithoutBraces)) << "the first entry, not a neighbour";
    EXPECT_EQ(relaunch()->integrations().size(), 2);

    page.setSelectedId(c.id.toString(QUuid::WithoutBraces));
    // The first call removes C and moves the selection to A, so the second call removes A without
    // a new choice. After that the list is empty and there is nothing left to select.
    page.deleteSelected();
    page.deleteSelected();
    EXPECT_EQ(page.selectedId(), "");
    EXPECT_TRUE(store_->integrations().isEmpty());
    page.deleteSelected();  // nothing selected: nothing happens
}

// Works through a table of edits, each saved through the editor. The flag is expected when the
// user name or password differs from the stored one and the record is either managed or carries
// the name "Provisioned Odoo". A changed address, database or name alone does not set it.
TEST_F(IntegrationsTest, TheCredentialsCheckMarksAChangedLoginOfAManagedIntegration) {
    // One case: name labels the failure output, managed and recordName shape the stored record,
    // edit acts on the editor before the save, and overridden is the flag expected afterwards.
    struct Row {
        const char* name;
        bool managed;
        const char* recordName;
        std::function<void(IntegrationEditorModel&)> edit;
        bool overridden;
    };
    const Row rows[] = {
        {"address changed", true, "Odoo", [](auto& e) { e.setValue("url", "https://other.example.com"); }, false},
        {"database changed", true, "Odoo", [](auto& e) { e.setValue("database", "other"); }, false},
        {"user changed", true, "Odoo", [](auto& e) { e.setValue("username", "new@example.com"); }, true},
        {"password changed", true, "Odoo", [](auto& e) { e.setValue("password", "new-pw"); }, true},
        {"password cleared", true, "Odoo", [](auto& e) { e.setValue("password", ""); }, true},
        {"user typed and deleted again", true, "Odoo",
         [](auto& e) {
             // The comparison is made at the save against the stored value, not at each keystroke.
             // Typing "x" and then the old address again leaves no difference, so the flag stays
             // off.
             e.setValue("username", "x");
             e.setValue("username", "old@example.com");
         },
         false},
        {"name only", true, "Odoo", [](auto& e) { e.setName("Renamed"); }, false},
        {"not managed, user changed", false, "Odoo", [](auto& e) { e.setValue("username", "new@example.com"); }, false},
        {"not managed but named Provisioned Odoo", false, "Provisioned Odoo",
         [](auto& e) { e.setValue("password", "new-pw"); }, true},
        {"renamed to Provisioned Odoo while changing the user", false, "Odoo",
         [](auto& e) {
             // The name as edited decides. The stored record is still called "Odoo" when the save
             // starts, yet the new name together with the changed user sets the flag.
             e.setName("Provisioned Odoo");
             e.setValue("username", "new@example.com");
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a record of its own, so a flag set by an earlier row cannot carry over
        // into the next one.
        const auto c = add(IntegrationType::odoo, row.recordName, false,
                           secrets({{"url", "https://odoo.example.com"}, {"database", "main"}, {"username", "old@example.com"},
                                    {"password", "old-pw"}}),
                           row.managed);
        // Moves the editor on to the new record. From here on edits and saves concern this id and
        // not the one of the row before.
        editor.setIntegrationId(c.id.toString(QUuid::WithoutBraces));
        row.edit(editor);
        apply();
        EXPECT_EQ(stored(c.id).credentialsOverridden, row.overridden);
    }
    // A key stored where none was counts as a change; typing the old value back never clears the flag.
    const auto fresh = add(IntegrationType::odoo, "Odoo", false, {}, true);
    editor.setIntegrationId(fresh.id.toString(QUuid::WithoutBraces));
    // The record was added without settings, so even an empty text differs from what is stored: a
    // missing key and an empty value are not the same.
    editor.setValue("username", "");
    apply();
    EXPECT_TRUE(stored(fresh.id).credentialsOverridden);
    // This time the value equals the stored one, so the save finds no change. The flag has to stay
    // as it was instead of being worked out anew.
    editor.setValue("username", "");
    apply();
    EXPECT_TRUE(stored(fresh.id).credentialsOverridden);
}

// The log is counted through the whole case: two entries for each save of the running record, so 2
// and then 4, and one more for the stop by the switch, so 5.
TEST_F(IntegrationsTest, EverySaveStopsTheIntegrationAndStartsItAgainWhenEnabled) {
    const auto c = add(IntegrationType::custom, "Desk", true, secrets({{"url", "https://desk.example.com"}}));
    editor.setIntegrationId(c.id.toString(QUuid::WithoutBraces));
    registry->initializeIntegration(c);
    ASSERT_TRUE(within(2000, [&] { return registry->activeIntegrations().contains(c.id); }));
    // Drops the entry of the first start, so that what follows counts from zero.
    log.clear();

    apply();  // nothing changed
    ASSERT_TRUE(within(2000, [&] { return log.size() == 2; }));
    EXPECT_EQ(log, (QStringList{"disconnect Desk (still stored)", "connect Desk"}));
    // "connect Desk" is logged before the connection reports back, so the status needs a wait of
    // its own before the colour is read.
    ASSERT_TRUE(within(2000, [&] { return registry->integrationStatuses().contains(c.id); }));
    EXPECT_EQ(editor.statusColor(), "green");

    editor.setName("Help Desk");
    editor.setValue("url", "https://help.example.com");
    apply();
    ASSERT_TRUE(within(2000, [&] { return log.size() == 4; }));
    // The stop carries the old name because the running object keeps the config it was made with.
    // The start carries the new one because a new object is made from the saved record. mid(2)
    // skips the pair from the first save.
    EXPECT_EQ(log.mid(2), (QStringList{"disconnect Desk (still stored)", "connect Help Desk"}));
    EXPECT_EQ(stored(c.id).settings.value("url").toString(), "https://help.example.com");

    // The switch acts at once: stored off and stopped, nothing started.
    editor.setEnabledByUser(false);
    // There is no apply() between the switch and this check, so the switch has to store and stop
    // by itself.
    EXPECT_FALSE(stored(c.id).enabled);
    EXPECT_EQ(log.last(), "disconnect Help Desk (still stored)");
    EXPECT_EQ(editor.statusLine(), "Not connected yet");
    apply();
    // That something does not happen cannot be polled for, so a fixed wait gives an unwanted start
    // time to reach the log.
    QTest::qWait(50);
    EXPECT_EQ(log.size(), 5) << "a disabled integration is not started";

    // A removed kind is stored disabled whatever it held, and never started.
    const auto zoho = add(IntegrationType::zoho, "Zoho", true);
    // Added as enabled, so it can only become disabled through the save below. The log staying at
    // 5 also shows that no stop was logged for it, as it was not running.
    editor.setIntegrationId(zoho.id.toString(QUuid::WithoutBraces));
    EXPECT_TRUE(editor.removedKind());
    apply();
    QTest::qWait(50);
    EXPECT_FALSE(stored(zoho.id).enabled);
    EXPECT_EQ(log.size(), 5);
}

// test() is called without an apply() before it, so the stored name has to come from test()
// itself.
TEST_F(IntegrationsTest, TestStoresTheEditsAndStartsTheEditedValuesAfreshOrLeavesADisabledOneStopped) {
    const auto c = add(IntegrationType::custom, "Desk", true, secrets({{"url", "https://desk.example.com"}}));
    editor.setIntegrationId(c.id.toString(QUuid::WithoutBraces));
    editor.setName("Desk 2");
    editor.test();
    // The save's start and the test's own: the edited values twice, after one stop.
    ASSERT_TRUE(within(2000, [&] { return log.count("connect Desk 2") == 2; })) << log.join(", ").toStdString();
    EXPECT_EQ(stored(c.id).name, "Desk 2");
    EXPECT_TRUE(within(2000, [&] { return editor.statusColor() == "green"; }));

    editor.setEnabledByUser(false);
    // Cleared after the switch has logged its stop, so that the list holds only what the second
    // test() causes.
    log.clear();
    editor.setName("Desk 3");
    editor.test();
    QTest::qWait(100);
    EXPECT_EQ(stored(c.id).name, "Desk 3");
    // filter() matches parts of a string, and "disconnect " contains "connect ". Zero hits
    // therefore rule out a stop as well as a start. The count("connect Desk 2") above compares
    // whole strings and leaves stops out.
    EXPECT_EQ(log.filter("connect ").size(), 0) << "a disabled integration stays stopped";
    EXPECT_EQ(editor.statusLine(), "Not connected yet");
}

TEST_F(IntegrationsTest, TheStatusLineFollowsTheRegistry) {
    const auto c = add(IntegrationType::odoo, "Odoo", true);
    editor.setIntegrationId(c.id.toString(QUuid::WithoutBraces));
    EXPECT_EQ(editor.statusLine(), "Not connected yet");
    // Enabled but without a status counts as red, and the error line stays empty because no
    // attempt has failed yet.
    EXPECT_EQ(editor.statusColor(), "red");
    EXPECT_EQ(editor.errorLine(), "");
    // Taken before the start and compared to the minute: a start at 09:05 reads "Connected since
    // 09:05".
    const QDateTime at = QDateTime::currentDateTime();
    bool started = false;
    registry->initializeIntegration(c, [&] { started = true; });
    ASSERT_TRUE(within(2000, [&] { return started; }));
    EXPECT_EQ(editor.statusLine(), "Connected since " + at.toString("HH:mm"));
    EXPECT_EQ(editor.statusColor(), "green");
}

TEST_F(IntegrationsTest, FieldLabelsHintsAndMasking) {
    // Only two of the four connection keys have a value here. connectionKeys() still lists all
    // four, since the list depends on the type and not on what is stored.
    const auto odoo = add(IntegrationType::odoo, "Odoo", false, secrets({{"password", "pw"}, {"url", "https://o.example.com"}}));
    editor.setIntegrationId(odoo.id.toString(QUuid::WithoutBraces));
    EXPECT_EQ(editor.connectionKeys(), (QStringList{"url", "database", "username", "password"}));
    // Labels are looked up in steps: first for the type, so that "url" reads differently for Odoo
    // and for the custom service, then for all types. The last step builds one from the key:
    // "some_custom_KEY" is split at the underscores and each word gets one capital, giving "Some
    // Custom Key".
    EXPECT_EQ(editor.label("url"), "Odoo address");
    EXPECT_EQ(editor.label("lookup_url"), "Address for caller lookup") << "then the general rows";
    EXPECT_EQ(editor.label("some_custom_KEY"), "Some Custom Key") << "then the fallback";
    EXPECT_TRUE(editor.masked("password"));
    EXPECT_FALSE(editor.masked("url"));
    // A masked value never goes back to the view; the view only learns that one is stored.
    EXPECT_FALSE(editor.values().contains("password"));
    // Holds the names of the keys and not their values, which is enough for a view to show that a
    // password is present.
    EXPECT_EQ(editor.storedSecrets(), QStringList{"password"});
    EXPECT_EQ(editor.values().value("url"), "https://o.example.com");
    EXPECT_TRUE(editor.hint("url").contains(":8069"));

    // The capital T matters: the stored text is compared exactly, so "True" counts as off.
    const auto custom = add(IntegrationType::custom, "Mine", false, secrets({{"events_enabled", "True"}}));
    editor.setIntegrationId(custom.id.toString(QUuid::WithoutBraces));
    EXPECT_EQ(editor.kindName(), "Your own service");
    EXPECT_EQ(editor.label("url"), "Server address");
    // Masking goes by the key. Neither of these two has a stored value, and they are masked all
    // the same.
    EXPECT_TRUE(editor.masked("api_key"));
    EXPECT_TRUE(editor.masked("hmac_secret"));
    EXPECT_FALSE(editor.masked("event_ringing"));
    EXPECT_FALSE(editor.eventsEnabled()) << "only \"true\" counts";
    // Writes the text "true", which is the form eventsEnabled() looks for. The effect shows in the
    // editor at once, before a save.
    editor.setBoolValue("events_enabled", true);
    EXPECT_TRUE(editor.eventsEnabled());
    EXPECT_EQ(editor.values().value("events_enabled"), "true");
}

TEST_F(IntegrationsTest, TheHealthTestAsksTheServiceWithTheTokenAndWithoutTheExtraHeaders) {
    // Captured by reference in the service's handler, so assigning to it changes the next answer
    // without a new server.
    int status = 200;
    HttpStandIn service([&](const HttpStandIn::Request&) { return HttpStandIn::Response{status, "{}", {}}; });
    const auto c = add(IntegrationType::custom, "Mine", false);
    editor.setIntegrationId(c.id.toString(QUuid::WithoutBraces));
    // Taken after the record was added and opened, so any later difference in the files would come
    // from the edits or the health test.
    const auto before = swtest::snapshot_of(home_.path());
    // One complete run. Right after the call the test has to count as running with the old result
    // cleared; otherwise the success of one row could pass for the answer of the next.
    const auto run = [&] {
        editor.runHealthTest();
        EXPECT_TRUE(editor.testRunning());
        EXPECT_EQ(editor.testResult(), "");
        EXPECT_TRUE(within(10000, [&] { return !editor.testRunning(); }));
        return editor.testResult();
    };
    // The values on screen, before any Apply.
    editor.setValue("url", service.url("/api/"));
    editor.setValue("api_key", "tok-123");
    editor.setValue("headers", R"({"X-Site": "cluj"})");
    // The range that counts as success is 200 to 399. The pairs 199 and 200 as well as 399 and 400
    // check both of its ends.
    const std::pair<int, const char*> rows[] = {{200, "✓ Success"}, {204, "✓ Success"}, {399, "✓ Success"},
                                                {400, "✗ Failed"},  {404, "✗ Failed"},  {500, "✗ Failed"},
                                                {199, "✗ Failed"}};
    for (const auto& [answer, result] : rows) {
        SCOPED_TRACE(answer);
        status = answer;
        EXPECT_EQ(run(), QString::fromUtf8(result));
        ASSERT_FALSE(service.requests.isEmpty());
        const auto& r = service.requests.last();
        // The address was typed as "/api/" with a slash at the end, and the path must still have a
        // single one before "health".
        EXPECT_EQ(r.path, "/api/health");
        EXPECT_EQ(r.headers.value("authorization"), "Bearer tok-123");
        EXPECT_FALSE(r.headers.contains("x-site")) << "extra headers take no part";
    }
    // Headers that are no JSON object do not fail it; an empty address fails without a request.
    status = 200;
    editor.setValue("headers", "not json");
    EXPECT_EQ(run(), "✓ Success");
    // Keeps the number of requests so far, so that the run with the empty address can be shown to
    // have sent none.
    const auto asked = service.requests.size();
    editor.setValue("url", "");
    EXPECT_EQ(run(), "✗ Failed");
    EXPECT_EQ(service.requests.size(), asked);
    EXPECT_EQ(swtest::snapshot_of(home_.path()), before) << "a test stores nothing";
    EXPECT_TRUE(log.isEmpty()) << "the registry takes no part";
}

// ---- Command hooks

class CommandHooksPageTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Has to come before the manager is made, because a new manager takes over what is saved.
        // Templates left by an earlier case would otherwise show up in this one.
        QSettings(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone")).remove(CommandHookManager::settingsKey);
        runner = std::make_unique<CommandHookManager>();
        // Collects the addresses instead of opening them, so a case can look at the finished URL
        // and no browser starts.
        runner->setOpener([this](const QUrl& url) { opened << url; });
        model.setManager(runner.get());
    }
    // Makes a fresh manager for each call, so the answer comes from what is saved and not from the
    // memory of runner. Returned by value, since the temporary manager ends with the statement.
    static CommandHookSettings storedNow() { return CommandHookManager().settings(); }

    std::unique_ptr<CommandHookManager> runner;
    CommandHooksModel model;
    QList<QUrl> opened;
};

TEST_F(CommandHooksPageTest, ATemplateIsStoredAtEveryKeystrokeAndClearingKeepsTheOthers) {
    EXPECT_FALSE(model.enabled());
    EXPECT_EQ(model.templates().value("incoming"), "");
    // Set first as a bystander: the many edits of "incoming" below must leave it alone.
    model.setTemplate("ended", "https://crm.example.com/end");
    const QString typed = "https://crm.example.com/in?n=%NUMBER%";
    // Runs from the first character to the full length, as a text field reports its content while
    // someone types. The ASSERT stops at the first prefix that was not saved.
    for (qsizetype n = 1; n <= typed.size(); ++n) {
        model.setTemplate("incoming", typed.left(n));
        ASSERT_EQ(storedNow().url(CallHookEvent::incoming), typed.left(n)) << "after keystroke " << n;
    }
    model.setTemplate("incoming", "");
    const CommandHookSettings s = storedNow();
    EXPECT_TRUE(s.hooks.contains("incoming")) << "an emptied field keeps its key";
    EXPECT_EQ(s.url(CallHookEvent::incoming), "");
    EXPECT_EQ(s.url(CallHookEvent::ended), "https://crm.example.com/end");
    EXPECT_FALSE(s.enabled) << "edits while off are stored, the switch stays off";
    // Storing does not judge the text. Whether an address can be opened is decided when the hook
    // runs, so a half-typed one can be saved.
    model.setTemplate("outgoing", "not a web address");
    EXPECT_EQ(storedNow().url(CallHookEvent::outgoing), "not a web address");
    model.setEnabled(true);
    EXPECT_TRUE(storedNow().enabled);
    EXPECT_EQ(model.variables().size(), 10);
}

TEST_F(CommandHooksPageTest, AHostileCallerNameStaysInsideOneQueryValueOfTheOpenedAddress) {
    model.setEnabled(true);
    model.setTemplate("incoming", "https://crm.example.com/call?name=%CALLER%&number=%NUMBER%");
    ActiveCall call;
    call.id = "c1";
    // The plus and the blank are both there on purpose: in a query a bare plus is often read as a
    // blank, so it has to arrive as %2B and the blank as %20.
    call.remoteAddress = "+40 721";
    // Each of these characters would change the address if inserted as it is: the slash and
    // question mark are delimiters, the hash would begin a fragment, and the ampersand would begin
    // a third query item.
    call.displayName = "a/b?c#d&e";
    call.direction = CallDirection::incoming;
    runner->executeHook(CallHookEvent::incoming, call, 0);
    // Checked without running the event loop, so executeHook() has to call the opener before it
    // returns.
    ASSERT_EQ(opened.size(), 1);
    const QUrl& url = opened.first();
    EXPECT_EQ(url.toString(QUrl::FullyEncoded), "https://crm.example.com/call?name=a%2Fb%3Fc%23d%26e&number=%2B40%20721");
    EXPECT_EQ(url.host(), "crm.example.com");
    EXPECT_EQ(url.path(), "/call");
    EXPECT_FALSE(url.hasFragment());
    // Reads the address as a server would: two items, and each decodes to the original text, so
    // nothing is lost by the encoding.
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItems(QUrl::FullyDecoded).size(), 2);
    EXPECT_EQ(query.queryItemValue("name", QUrl::FullyDecoded), "a/b?c#d&e");
    EXPECT_EQ(query.queryItemValue("number", QUrl::FullyDecoded), "+40 721");

    // Only http and https with a host are opened.
    opened.clear();
    // Each template misses one condition: a scheme other than http or https in three of them, and
    // no host after https in another. A bare %CALLER% expands to "a%2Fb%3Fc%23d%26e", which has no
    // scheme.
    for (const char* t : {"file:///etc/passwd?%CALLER%", "javascript:alert(%CALLER%)", "https:///nohost?%CALLER%",
                          "%CALLER%", "ftp://crm.example.com/%CALLER%"}) {
        model.setTemplate("incoming", QString::fromLatin1(t));
        runner->executeHook(CallHookEvent::incoming, call, 0);
    }
    EXPECT_TRUE(opened.isEmpty()) << opened.value(0).toString().toStdString();
}

// ---- Popup page

class PopupPageTest : public StoreTest {
protected:
    // load() is left to the cases, because what happens to a save without it is one of the things
    // checked.
    void SetUp() override {
        StoreTest::SetUp();
        page.setSettings(store_.get());
        page.setWindow(&window);
    }
    void TearDown() override {
        // The hook is reached through a static call and is shared by the whole process, so it
        // would act on the stores of later cases if it were left set.
        SettingsManager::neighbours().reapplyAdminPolicy = nullptr;
        StoreTest::TearDown();
    }
    void apply() {
        window.apply();
        QTest::qWait(20);
    }
    SettingsWindowModel window;
    PopupPageModel page;
};

// The page has not read the record, so its fields do not reflect what is stored. Writing them
// would replace the centre position along with the flag, which is why the save has to do nothing.
TEST_F(PopupPageTest, ASaveBeforeTheStoredRecordWasReadStoresNothing) {
    CallPopupSettings s;
    s.position = PopupPosition::center;
    s.showDID = false;
    store_->setCallPopupSettings(s);
    store_->saveSettings();
    // Taken after the explicit save, so that the stored popup record is already part of the
    // comparison.
    const auto before = swtest::snapshot_of(home_.path());
    page.setValue("showDID", true);
    apply();
    EXPECT_EQ(swtest::snapshot_of(home_.path()), before);
    EXPECT_FALSE(relaunch()->callPopupSettings().showDID);
}

TEST_F(PopupPageTest, EditsAreStoredOnSaveAndALockedFieldIsPutBackByTheSave) {
    CallPopupSettings admin;
    admin.position = PopupPosition::topRight;
    admin.autoCloseDelay = 20;
    store_->setCallPopupSettings(admin);
    // The administrator's policy, as the store applies it on every save.
    SettingsManager::neighbours().reapplyAdminPolicy = [](SettingsManager& s) {
        // Reads the whole record and changes just the position, so the user's other edits in the
        // same save are kept.
        CallPopupSettings p = s.callPopupSettings();
        p.position = PopupPosition::topRight;
        s.setCallPopupSettings(p);
    };
    window.setLockedNames({"popup.position"});
    // Needed before the edits: without a loaded record the save further down would store nothing,
    // as in the case above.
    page.load();
    EXPECT_TRUE(page.locks().value("popup.position").toBool());
    // The page takes this edit although the field is locked. The stored value is protected by the
    // policy that runs during the save, not by setValue().
    page.setValue("position", static_cast<int>(PopupPosition::bottomLeft));
    page.setValue("enabled", false);
    page.setValue("showWaitTime", false);
    // The delay is kept between 1 and 60: 0 becomes 1 and 61 becomes 60. The second value is the
    // one the save below has to store.
    page.setValue("autoCloseDelay", 0);
    EXPECT_EQ(page.values().value("autoCloseDelay"), 1);
    page.setValue("autoCloseDelay", 61);
    EXPECT_EQ(page.values().value("autoCloseDelay"), 60);
    apply();
    const auto reread = relaunch();
    EXPECT_EQ(reread->callPopupSettings().position, PopupPosition::topRight) << "locked: put back";
    EXPECT_FALSE(reread->callPopupSettings().enabled);
    EXPECT_FALSE(reread->callPopupSettings().showWaitTime);
    EXPECT_EQ(reread->callPopupSettings().autoCloseDelay, 60);

    // Unlocked, the choice is stored as its text.
    SettingsManager::neighbours().reapplyAdminPolicy = nullptr;
    window.setLockedNames({});
    // The view passes the number of the enum value, while the file holds a text, so the order of
    // the enum does not matter to stored files.
    page.setValue("position", static_cast<int>(PopupPosition::bottomLeft));
    apply();
    // Read as raw bytes, since a reread through the store would give the enum back and hide how it
    // was written.
    QFile file(store_->settingsURL());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("\"Bottom Left\""));
}

// ---- Phonebook page

class PhonebookPageTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Both folders lie below the home folder of the case, so the contacts of the machine are
        // not touched.
        contacts = std::make_unique<ContactsManager>(home_.filePath("app"), home_.filePath("vcards"));
        page.setManager(contacts.get());
    }
    std::unique_ptr<ContactsManager> contacts;
    PhonebookPageModel page;
};

TEST_F(PhonebookPageTest, RefreshNowFetchesOnceWhileTheButtonIsDisabledAndUpdatesTheCount) {
    // The handler captures it by reference, so assigning a new list changes the answer to the next
    // request.
    QByteArray book = R"([{"name": "Ana", "phone": "+40721000001"}])";
    HttpStandIn server([&](const HttpStandIn::Request&) { return HttpStandIn::Response{200, book, {}}; });
    EXPECT_FALSE(page.canRefresh()) << "no address yet";
    page.setUrl(server.url("/phonebook.json"));
    EXPECT_EQ(QSettings().value("remotePhonebookURL").toString(), server.url("/phonebook.json")) << "stored at once";
    // Setting an address starts the periodic refresh, but the first load waits for the timer or
    // for the button.
    EXPECT_TRUE(contacts->remoteRefreshTimerRunning());
    EXPECT_TRUE(server.requests.isEmpty()) << "a new address loads nothing by itself";
    EXPECT_EQ(page.remoteCount(), 0);

    page.refreshNow();
    // Checked directly after the call, with no event loop in between: the fetching state has to be
    // set before refreshNow() returns, or a fast second press would start another request.
    EXPECT_TRUE(page.isFetching());
    EXPECT_FALSE(page.canRefresh());
    page.refreshNow();  // a second press while it runs
    ASSERT_TRUE(within(10000, [&] { return !page.isFetching(); }));
    // Two presses and one request: the second was dropped, not queued for later.
    EXPECT_EQ(server.requests.size(), 1);
    EXPECT_EQ(page.remoteCount(), 1);
    EXPECT_TRUE(page.canRefresh());

    book = R"([{"name": "Ana", "phone": "+40721000001"}, {"name": "Bogdan", "phone": "+40721000002"}])";
    page.refreshNow();
    ASSERT_TRUE(within(10000, [&] { return !page.isFetching(); }));
    // A fetch replaces the earlier list. Ana is in both answers, and the count goes from 1 to 2
    // and not to 3.
    EXPECT_EQ(page.remoteCount(), 2);

    // A failing fetch leaves the count; the button comes back.
    page.setUrl("   ");
    EXPECT_TRUE(page.canRefresh()) << "blanks are an address";
    page.refreshNow();
    // The blank address cannot be fetched, so the run ends with a failure. The two contacts from
    // the last good fetch stay.
    ASSERT_TRUE(within(10000, [&] { return !page.isFetching(); }));
    EXPECT_EQ(page.remoteCount(), 2);
}

TEST_F(PhonebookPageTest, ThePeriodIsStoredAtOnceAndAnUnlistedOneStaysInForce) {
    // 45 is not among the periods offered, so the picker shows no choice with -1. Setting an
    // address must not swap it for one of the listed values.
    contacts->setRemotePhonebookRefreshMinutes(45);
    EXPECT_EQ(page.periodIndex(), -1);
    page.setUrl("https://pbx.example.com/phonebook.xml");
    EXPECT_EQ(contacts->remotePhonebookRefreshMinutes(), 45);
    // Index 3 stands for 240 minutes. From here on the period is a listed one, so the picker shows
    // it again.
    page.setPeriodIndex(3);
    EXPECT_EQ(QSettings().value("remotePhonebookRefreshMinutes").toInt(), 240);
    EXPECT_EQ(page.periodIndex(), 3);
    // Removing the address stops the timer and disables the button, unlike the blanks in the case
    // above, which still count as an address.
    page.setUrl("");
    EXPECT_FALSE(contacts->remoteRefreshTimerRunning());
    EXPECT_FALSE(page.canRefresh());
}

}  // namespace
