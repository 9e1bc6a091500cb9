// Removal of provisioned state: the user's disconnect (service told, then removed whatever it
// answered), which SIP account goes with a session, the end of the local provisioning with the
// last session, the factory wipe of every store in the private home, and the relaunch.
#include "support.hpp"

#include "calls/commandhooks.hpp"
#include "calls/ringtones.hpp"
#include "calls/testing/fakesipmanager.hpp"
#include "pbx/labelmapping.hpp"
#include "provisioning/pendingcode.hpp"
#include "settings/models/integration.hpp"
#include "settings/store/files.hpp"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <unistd.h>

namespace provtest {
namespace {

using namespace std::chrono_literals;

// Fixture for the tests below. It writes sessions into the secure store, builds a manager on top
// of them and lets a test compare what is left in the manager, the store, the settings and the
// fake SIP manager. Tests empty the recorded requests, calls and log after the set-up, so that
// what they count comes from the removal alone.
class RemovalTest : public ProvisioningTest {
protected:
    // The token is derived from the extension, so a test can tell from a request or a log line
    // which session was meant: extension 201 gives "tok-201". Two calls with the same extension
    // give two entries with the same token.
    static ProvisionedSession session(const QString& extension, std::optional<QUuid> account, bool owns) {
        ProvisionedSession s;
        s.sessionToken = SecretText::fromString("tok-" + extension);
        s.sipExtension = extension;
        s.provisionedAccountId = account;
        s.ownsProvisionedAccount = owns;
        s.isActive = true;
        return s;
    }
    // The name matters here: a session without an account id can find its account only by a name
    // such as "Provisioned (201)".
    static SIPAccount account(const QString& name, const QString& user) {
        SIPAccount a;
        a.name = name;
        a.username = user;
        a.domain = QStringLiteral("pbx.example");
        return a;
    }
    // The sessions are saved before the manager is made, because it is handed none directly and
    // has to take them from the secure store. The fake SIP manager is passed as a plain pointer to
    // a fixture member, so it outlives the managers the tests hold as locals.
    std::unique_ptr<ProvisioningManager> managerWith(const QList<ProvisionedSession>& sessions) {
        ProvisioningConfig c;
        c.sessions = sessions;
        c.wsUrl = QStringLiteral("wss://relay.talvane.test/ws/phone");
        EXPECT_TRUE(secure->saveSecureCodable(c, ProvisioningManager::storageKey));
        auto m = makeManager();
        m->setSipManager(&sip);
        return m;
    }
    // Names in stored order, so a comparison with an expected list also checks that the accounts
    // left over kept their order.
    QStringList accountNames() const {
        QStringList out;
        for (const SIPAccount& a : settings->accounts()) out << a.name;
        return out;
    }
    // Starts the asynchronous disconnect and waits for its completion callback, so the caller can
    // check the outcome on the next line. The assertion returns from this helper only; the calling
    // test goes on after a timeout.
    void disconnect(ProvisioningManager& m, const QString& extension) {
        bool done = false;
        m.deprovision(extension, QStringLiteral("user_logout"), [&] { done = true; });
        ASSERT_TRUE(within(kAnswerWaitMs, [&] { return done; }));
    }

    // Keeps the accounts that were unregistered. It lives for the whole test, so a test that loops
    // over rows clears that list itself.
    FakeSIPManager sip;
};

// Each row stores one account for extension 201 beside the user's own "Mine", disconnects 201 and
// checks the request, the accounts left and the log line. Ownership decides whether an account may
// go; the id, or failing that the name, decides which one.
TEST_F(RemovalTest, ADisconnectTellsTheServiceAndRemovesOnlyTheAccountTheSessionOwns) {
    // A null log means that no particular account line is expected, as in the row where the
    // renamed account is kept.
    struct Row {
        const char* name;
        bool owns;
        bool byId;                 // the session names its account's id (else only the name matches)
        QString accountName;
        Response answer;
        QStringList accountsAfter;
        const char* log;
    };
    const Response ok = Response::json(200, R"({"success":true})");
    // In the "Office" row the session owns its account but holds no id, and the name no longer
    // matches, so both accounts stay. In the adopted row the id does match, yet the account stays
    // because the session does not own it. The row answered with 500 ends exactly like the first
    // one.
    const Row rows[] = {
        {"owned, by id", true, true, "Provisioned (201)", ok, {"Mine"}, "[Prov] Removed SIP account for ext. 201"},
        {"owned, found by its name", true, false, "Provisioned (201)", ok, {"Mine"},
         "[Prov] Removed SIP account by name for ext. 201"},
        {"owned, renamed by the user: kept", true, false, "Office", ok, {"Office", "Mine"}, nullptr},
        {"adopted manual account: kept", false, true, "Provisioned (201)", ok, {"Provisioned (201)", "Mine"},
         "[Prov] Keeping reused manual SIP account for ext. 201"},
        {"the service refuses: removed all the same", true, true, "Provisioned (201)", Response::json(500, "{}"), {"Mine"},
         "[Prov] Removed SIP account for ext. 201"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The settings are shared by all rows, so the accounts a row kept must go before the next
        // row adds its own.
        settings->setAccounts({});
        const SIPAccount provisioned = account(row.accountName, "201");
        settings->addAccount(provisioned);
        settings->addAccount(account("Mine", "300"));
        sip.unregistered.clear();
        // The id comes from the local copy of the account, so the rows that match by id rely on
        // the settings storing the account under that same id. Session 202 is there so that
        // removing 201 is not the removal of the last session, which has further effects tested
        // separately.
        auto m = managerWith({session("201", row.byId ? std::optional(provisioned.id) : std::nullopt, row.owns),
                              session("202", std::nullopt, true)});
        // Emptied once the manager exists, so the single request counted below can only be the
        // disconnect.
        standIn.requests.clear();
        standIn.handler = [&](const Request&) { return row.answer; };
        log_.clear();
        disconnect(*m, "201");
        ASSERT_EQ(standIn.requests.size(), 1);
        EXPECT_EQ(standIn.requests[0].path, "/api/provisioning/deprovision");
        const QJsonObject body = QJsonDocument::fromJson(standIn.requests[0].body).object();
        EXPECT_EQ(body.value("session_token"), "tok-201");
        EXPECT_EQ(body.value("reason"), "user_logout");
        EXPECT_EQ(body.value("machine_id"), "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(accountNames(), row.accountsAfter);
        // One account left means the provisioned one was removed, and it must have been
        // unregistered once; two left means nothing was unregistered.
        EXPECT_EQ(sip.unregistered.size(), row.accountsAfter.size() == 1 ? 1 : 0);
        if (row.log) {
            EXPECT_TRUE(log_.contains(QString::fromUtf8(row.log)));
        }
        EXPECT_TRUE(log_.contains("[Prov] Removed ext. 201 (1 remaining)"));
        // The stored config is checked as well as the manager, since a session removed only in
        // memory would be back at the next launch.
        ASSERT_TRUE(storedConfig().has_value());
        EXPECT_EQ(storedConfig()->sessions.size(), 1);
    }
    // An extension that is not stored: nothing sent, nothing removed.
    auto m = managerWith({session("202", std::nullopt, true)});
    standIn.requests.clear();
    disconnect(*m, "999");
    EXPECT_TRUE(standIn.requests.isEmpty());
    // The completion callback still runs for an unknown extension; otherwise the wait in the
    // helper would have failed.
    EXPECT_EQ(m->currentConfig()->sessions.size(), 1);
}

// Three stored entries cover two extensions, so two requests are expected. Once the last entry is
// gone, the config, the timers and the connection must be gone too, while only the agent mode is
// switched back.
TEST_F(RemovalTest, TheLastSessionEndsTheLocalProvisioningAndDisconnectAllAsksOncePerExtension) {
    struct Row {
        const char* name;
        PBXConnectionMode mode;
        PBXConnectionMode after;
    };
    const Row rows[] = {
        {"agent mode back to disabled", PBXConnectionMode::agent, PBXConnectionMode::disabled},
        {"AMI stays", PBXConnectionMode::ami, PBXConnectionMode::ami},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings->setPbxConnectionMode(row.mode);
        // Two entries of one extension: both go at once, and the second gets no request of its own.
        auto m = managerWith({session("201", std::nullopt, true), session("201", std::nullopt, true), session("202", std::nullopt, true)});
        // Both timers are started so that the check for none running afterwards proves they were
        // stopped, not that they never ran.
        m->startHeartbeatTimer();
        m->startSessionRecoveryTimer();
        standIn.requests.clear();
        standIn.handler = [](const Request&) { return Response::json(200, "{}"); };
        calls.clear();
        log_.clear();
        bool done = false;
        m->deprovisionAll("user_logout", [&] { done = true; });
        ASSERT_TRUE(within(kAnswerWaitMs, [&] { return done; }));
        EXPECT_EQ(standIn.requests.size(), 2);
        EXPECT_FALSE(m->currentConfig().has_value());
        EXPECT_FALSE(m->isProvisioned());
        EXPECT_FALSE(storedConfig().has_value());
        // The fake timers are counted by interval, and the sum is zero only if neither the 300 s
        // nor the 900 s one is left.
        EXPECT_EQ(timers->running(300s) + timers->running(900s), 0);
        EXPECT_EQ(calls, QStringList{"disconnect"});
        EXPECT_EQ(settings->pbxConnectionMode(), row.after);
        EXPECT_TRUE(log_.contains("[Prov] All sessions removed — fully deprovisioned"));
        // This holds in the AMI row too, so a connection mode that stays at AMI does not count
        // against a clean machine.
        EXPECT_TRUE(m->isMachineClean());
    }
}

// A revocation of one session takes effect only if its token matches a stored session and at least
// one other remains. In each other case the call returns false and leaves the sessions and the
// connection alone.
TEST_F(RemovalTest, ARevocationOfOneSessionNeedsAnotherStoredAndItsOwnToken) {
    struct Row {
        const char* name;
        int stored;
        std::optional<QString> token;
        bool removed;
    };
    const Row rows[] = {
        {"three stored", 3, "tok-201", true},
        {"the only one", 1, "tok-201", false},
        {"empty token", 3, "", false},
        {"no token", 3, std::nullopt, false},
        {"token not stored", 3, "tok-999", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QList<ProvisionedSession> stored;
        // Extensions count up from 201, so three stored sessions are 201, 202 and 203, and
        // "tok-201" names the first.
        for (int i = 0; i < row.stored; ++i) stored << session(QString::number(201 + i), std::nullopt, true);
        auto m = managerWith(stored);
        calls.clear();
        log_.clear();
        const std::optional<SecretText> token = row.token ? std::optional(SecretText::fromString(*row.token)) : std::nullopt;
        EXPECT_EQ(m->revokeSingleSession(token, "portal_wipe"), row.removed);
        // With three stored and one revoked, two are left, the same number the log line below
        // reports.
        EXPECT_EQ(m->currentConfig()->sessions.size(), row.stored - (row.removed ? 1 : 0));
        // A successful revocation leads to exactly one connect call and no disconnect, since the
        // other sessions go on.
        EXPECT_EQ(calls, row.removed ? QStringList{"connect"} : QStringList{});
        if (row.removed) {
            EXPECT_TRUE(log_.contains("[Prov] Admin revoked ext. 201 only (reason=portal_wipe) — 2 other session(s) stay"));
        }
    }
}

// Everything the factory wipe clears, set up in the private home first.
TEST_F(RemovalTest, TheFactoryWipeClearsEveryStoreAndBothPendingFilesAndLeavesTheMachineClean) {
    // The values set from here on differ from the defaults expected at the end; a store left
    // untouched by the wipe would show up there.
    settings->setAccounts({});
    const SIPAccount provisioned = account("Provisioned (201)", "201");
    settings->addAccount(provisioned);
    settings->addAccount(account("Mine", "300"));
    settings->addIntegration(IntegrationConfig(QUuid::createUuid(), IntegrationType::odoo, "Odoo", true, {}, false, false));
    AMISettings ami;
    ami.enabled = true;
    ami.host = QStringLiteral("ami.example");
    settings->setAmiSettings(ami);
    DialRule rule;
    rule.name = QStringLiteral("nine");
    settings->setDialRules({rule});
    FeatureCodes codes;
    codes.pickup = QStringLiteral("*77");
    settings->setFeatureCodes(codes);
    BLFEntry key;
    key.extension_ = QStringLiteral("300");
    settings->setBlfEntries({key});
    MesvaniSettings messaging;
    messaging.enabled = true;
    messaging.apiSecret = SecretText::fromString("gateway-secret");
    settings->setMesvaniSettings(messaging);
    settings->setPbxConnectionMode(PBXConnectionMode::agent);
    // Saved explicitly so that the old values are really on disk. Otherwise the fresh read at the
    // end could find defaults merely because nothing had been written.
    settings->saveSettings();
    settings->saveBLFEntries();
    settings->saveMesvaniSettings();
    CommandHookSettings hooks;
    hooks.enabled = true;
    hooks.hooks.insert("call_ringing", "https://hooks.example/ring");
    // The hook, label and ringtone managers are shared by the whole process, so they are filled
    // and saved through their own instances and not through the fixture.
    CommandHookManager::shared().setSettings(hooks);
    CommandHookManager::shared().saveSettings();
    LabelMappingManager::shared().ivrLabels().insert("1", "Sales");
    LabelMappingManager::shared().queueLabels().insert("600", "Support");
    LabelMappingManager::shared().didLabels().insert("+3212", "Main line");
    LabelMappingManager::shared().saveMappings();
    RingtoneManager::shared().setSelectedRingtone(RingtoneType::digital);
    RingtoneManager::shared().setVolume(0.3f);
    RingtoneManager::shared().saveSettings();
    ASSERT_TRUE(appfiles::ensurePrivateFolder(appfiles::applicationFolder()));
    const QString pendingToken = appfiles::applicationFolder() + "/pending_provision.token";
    // The write returns a value only when it fails, so an empty result is the success asserted
    // here.
    ASSERT_FALSE(appfiles::writeAtomically(pendingToken, R"({"token":"t","request_id":"r"})").has_value());
    // Called for its side effect: asking for a request id creates the pending file that the next
    // line looks for.
    PendingProvisionCode::requestId("201");
    ASSERT_TRUE(QFileInfo::exists(PendingProvisionCode::path()));
    // The home of this test really is the private one.
    ASSERT_TRUE(pendingToken.startsWith(QDir::homePath() + "/"));
    // These are assertions, not expectations, because the test must stop before the wipe if the
    // home folder is not below the temporary one; the wipe deletes files there.
    ASSERT_TRUE(QDir::homePath().startsWith(QDir::tempPath() + "/"));

    auto m = managerWith({session("201", provisioned.id, true)});
    m->startHeartbeatTimer();
    m->setShowReprovisionBanner(true);
    // The hooks write into the same list as the fixture's own recorders, which makes the order
    // across all of them comparable.
    m->hooks().clearRemotePhonebook = [this] { calls << "phonebook"; };
    m->hooks().resetAdminPolicy = [this] { calls << "policyReset"; };
    m->hooks().resetBranding = [this] { calls << "brandingReset"; };
    calls.clear();
    log_.clear();
    // Checked before the wipe so that the opposite answer afterwards means something.
    EXPECT_FALSE(m->isMachineClean());
    m->deprovisionAllLocally("admin_revoke", false, true);

    // The whole list is compared, so a missing, repeated or reordered step fails the test.
    EXPECT_EQ(calls, (QStringList{"disconnect", "phonebook", "messaging", "policyReset", "brandingReset"}));
    EXPECT_TRUE(m->isMachineClean());
    EXPECT_FALSE(m->showReprovisionBanner());
    EXPECT_FALSE(m->heartbeatTimerRunning());
    EXPECT_FALSE(storedConfig().has_value());
    EXPECT_EQ(sip.unregistered.size(), 2);  // the session's own account, then every account
    // Two accounts were stored, but the session's own one is removed first, which leaves "Mine" as
    // the one counted here.
    EXPECT_TRUE(log_.contains("[Prov] Nuclear: removed 1 SIP account(s)"));
    EXPECT_TRUE(log_.contains("[Prov] Nuclear: removed 1 integration(s)"));
    EXPECT_TRUE(log_.contains("[Prov] Nuclear: every setting reset to its default"));
    EXPECT_FALSE(QFileInfo::exists(pendingToken));
    EXPECT_FALSE(QFileInfo::exists(PendingProvisionCode::path()));

    // What a fresh launch reads back from the private home.
    SettingsManager reread(secure.get());
    // This settings object is new and shares only the secure store with the one changed above, so
    // it shows what was persisted and not what the old object holds in memory.
    EXPECT_TRUE(reread.accounts().isEmpty());
    EXPECT_TRUE(reread.integrations().isEmpty());
    EXPECT_FALSE(reread.amiSettings().enabled);
    EXPECT_TRUE(reread.amiSettings().host.isEmpty());
    EXPECT_TRUE(reread.dialRules().isEmpty());
    EXPECT_EQ(reread.featureCodes().pickup, "*8");
    EXPECT_TRUE(reread.blfEntries().isEmpty());
    EXPECT_FALSE(reread.mesvaniSettings().enabled);
    EXPECT_TRUE(reread.mesvaniSettings().apiSecret.isEmpty());
    EXPECT_EQ(reread.pbxConnectionMode(), PBXConnectionMode::disabled);
    // Hooks, ringtones and labels are read straight from the settings file, because their shared
    // managers would answer from memory.
    QSettings defaults(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
    EXPECT_EQ(CommandHookSettings::fromJson(defaults.value(CommandHookManager::settingsKey).toByteArray()),
              CommandHookSettings{});
    // Parsing gives an optional, so it must hold a value before the fields are read. The wipe has
    // to turn digital at 0.3 back into system at 0.8.
    const auto ringtone = RingtoneSettings::fromJson(defaults.value(RingtoneManager::settingsKey).toByteArray());
    ASSERT_TRUE(ringtone.has_value());
    EXPECT_EQ(ringtone->ringtone, RingtoneType::system);
    EXPECT_FLOAT_EQ(ringtone->volume, 0.8f);
    // A key that is missing and one that holds an empty object both pass, since parsing no bytes
    // also yields an empty object.
    for (const char* labels : {LabelMappingManager::ivrLabelsKey, LabelMappingManager::queueLabelsKey, LabelMappingManager::didLabelsKey})
        EXPECT_TRUE(QJsonDocument::fromJson(defaults.value(labels).toByteArray()).object().isEmpty()) << labels;
}

// The relaunch starts the program itself, with plain arguments: a path a shell would read as a
// command substitution is taken as it stands.
TEST_F(RemovalTest, TheAlertEndsInARelaunchStartedWithoutAShell) {
    // Removed with everything in it when the test ends, including the stub and its record.
    QTemporaryDir dir;
    const QString folder = dir.path() + "/stub dir $(touch shell-ran)";
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString stub = folder + "/talvane phone";
    const QString record = dir.path() + "/arguments";
    {
        // The inner scope closes the file before the stub is started: the script must be flushed,
        // and Linux refuses to execute a file still open for writing.
        QFile f(stub);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The stub prints one argument per line into a ".part" file and then renames it, so once
        // the record exists it is complete and the test cannot read half of it.
        f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record.toUtf8() + ".part\" && mv \"" + record.toUtf8() + ".part\" \"" +
                record.toUtf8() + "\"\n");
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ProvisioningManager::Endpoints e = endpoints();
    e.relaunchProgram = stub;
    auto m = makeManager(e);
    std::function<void()> dismiss;
    QStringList alerts;
    // The completion function is kept instead of called, which lets the test look at the state
    // while the alert is still open.
    m->hooks().showAlert = [&](const QString& title, const QString& text, std::function<void()> done) {
        alerts << title + ": " + text;
        dismiss = std::move(done);
    };
    int quits = 0;
    m->hooks().quitApplication = [&] { ++quits; };
    m->presentNuclearWipeAlertAndRestart();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0], "Access revoked: Your administrator has revoked access for this device. All provisioning data, SIP "
                         "accounts, integrations and PBX settings have been removed. The app will now restart.");
    EXPECT_EQ(quits, 0);  // nothing before the user dismissed it
    ASSERT_TRUE(dismiss);
    dismiss();
    EXPECT_EQ(quits, 1);
    // The stub runs as a process of its own and may finish after the quit call, hence the wait.
    ASSERT_TRUE(within(5000, [&] { return QFileInfo::exists(record); }));
    // Exactly two arguments are expected, the option and this process's id; with id 4242 the
    // record would hold "--relaunch-after" and "4242" on separate lines.
    EXPECT_EQ(readAll(record), "--relaunch-after\n" + QByteArray::number(::getpid()) + "\n");
    // A shell expanding the folder name would have created this file in its working directory, so
    // both likely places are checked.
    EXPECT_FALSE(QFileInfo::exists(QDir::currentPath() + "/shell-ran"));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/shell-ran"));
    EXPECT_TRUE(log_.contains("[App] Relaunching " + stub));

    // A program that cannot start: the user is told and the application keeps running.
    e.relaunchProgram = dir.path() + "/missing";
    // The same endpoints are used again with only the program changed, so the failed start is the
    // one difference from the first half.
    auto broken = makeManager(e);
    alerts.clear();
    // This alert is dismissed at once from inside the hook, so the relaunch attempt and the second
    // alert both happen before the call below returns.
    broken->hooks().showAlert = [&](const QString& title, const QString&, std::function<void()> done) {
        alerts << title;
        done();
    };
    broken->hooks().quitApplication = [&] { ++quits; };
    broken->presentNuclearWipeAlertAndRestart();
    EXPECT_EQ(alerts, (QStringList{"Access revoked", "Talvane Phone could not restart itself"}));
    // The counter still holds the one quit from the first half; a second would mean the
    // application had closed without a successor.
    EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace provtest
