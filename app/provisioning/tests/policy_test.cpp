// The administrator's policy against a real settings store in a private home: which keys are
// taken by form and range, which are refused for the user's safety, and that a locked value
// survives the user's own save.
#include "provisioning/adminpolicy.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

#include <gtest/gtest.h>

namespace {

// Builds a fresh store and policy manager for each test, with the keychain, ini file and saved
// settings in the test's private home. A test hands blocks to the manager with receive(), then
// looks at four places: the locked names, the live settings, the saved JSON and the list of
// recorded side effects.
class PolicyTest : public testsupport::HomeTest {
protected:
    // The base set-up runs first because the secure store and the settings are made inside the
    // home it prepares. No policy manager is made here: a test may have to seed the ini file or
    // the user's values before make().
    void SetUp() override {
        HomeTest::SetUp();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
    }
    void TearDown() override {
        // The manager is attached to the settings object through a raw pointer, so it goes first;
        // the settings go before the base class takes the home down.
        manager.reset();
        settings.reset();
        HomeTest::TearDown();
    }

    AdminPolicyManager::Store store() {
        // The path is copied into the function, which therefore needs nothing from the fixture
        // when it is called later. Each call opens another QSettings on the one ini file, so a
        // test can seed or read the same keys with a QSettings of its own.
        const QString path = defaultsPath;
        return [path] { return std::make_unique<QSettings>(path, QSettings::IniFormat); };
    }
    // Services that write down what the policy asks for instead of doing it. Order matters in the
    // expectations, since each step adds its text to one list; a bool prints as 1 or 0, as in
    // "loginItem=1". Setting auto-update is the exception: it changes the member and adds no text.
    AdminPolicyManager::Services recorders() {
        AdminPolicyManager::Services s;
        s.setLoginItem = [this](bool on) { started << QStringLiteral("loginItem=%1").arg(on); };
        s.reclaimDefaultCallApp = [this] { started << QStringLiteral("reclaim"); };
        s.applyLogLevel = [this](LogLevel l) { started << QStringLiteral("logLevel=") + rawValue(l); };
        s.runningEngine = [this] { return engine; };
        s.setEchoCancellation = [this](bool on) { started << QStringLiteral("echo=%1").arg(on); };
        s.applyCodecPriorities = [this](const QStringList& c) { started << QStringLiteral("codecs=") + c.join(','); };
        s.autoUpdate = [this] { return autoUpdate; };
        s.setAutoUpdate = [this](bool on) { autoUpdate = on; };
        s.channel = [this] { return channel; };
        s.setChannel = [this](UpdateChannel c, bool byPolicy) {
            channel = c;
            started << QStringLiteral("channel=%1 byPolicy=%2").arg(rawValue(c)).arg(byPolicy);
        };
        return s;
    }
    // Stands for a launch: the constructor and attachTo() pick up a policy already in the ini
    // file, but lock nothing until enforce() or receive(). Assigning builds the new manager before
    // the old one is destroyed, so a test that plays a quit and restart resets the member first.
    AdminPolicyManager& make() {
        manager = std::make_unique<AdminPolicyManager>(store(), recorders());
        manager->attachTo(settings.get());
        return *manager;
    }
    // A policy block in the form receive() expects: the version that decides whether it is new,
    // and the keys with their values.
    static QJsonValue block(const QString& version, const QJsonObject& keys) {
        return QJsonObject{{"version", version}, {"settings", keys}};
    }
    // The policy's own log lines since the last clear.
    QStringList policyLog() const {
        QStringList out;
        for (const QString& line : log_.lines())
            if (line.startsWith(QLatin1String("[Policy]"))) out << line;
        return out;
    }
    // Reads the file on disk rather than the live object, so it shows what a save really wrote. A
    // change that was not saved does not appear here.
    QJsonObject savedSettings() { return readJson(settings->settingsURL()).object(); }

    QString defaultsPath = home_.path() + "/defaults.ini";
    // Declared before the settings, which hold its raw pointer: members are destroyed in reverse
    // order, so the secure store outlives them.
    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    std::unique_ptr<AdminPolicyManager> manager;
    QStringList started;
    // The values the recorders report as the current ones. Tests change the engine before make(),
    // and read the other two back to see what the policy did.
    SIPEngine engine = SIPEngine::kelvor;
    bool autoUpdate = false;
    UpdateChannel channel = UpdateChannel::stable;
};

// One policy and its expected outcome. The locked list is compared exactly, so it must be in the
// manager's sorted order: "network.rtp_port_max" stands before "network.rtp_port_min".
struct Case {
    const char* what;
    QJsonObject policy;
    QStringList locked;                               // the keys that must be taken; the others refused
    std::function<void(const SettingsManager&)> check;  // the store afterwards
};

// Runs each row against the same user's values with a new manager. A key outside the row's locked
// list must leave a log line that says why it was not taken, so a refusal cannot pass silently.
TEST_F(PolicyTest, KeysAreTakenOnlyInTheirFormAndRange) {
    const std::vector<Case> cases = {
        {"srtp optional turns SRTP on", {{"network.srtp_mode", "optional"}}, {"network.srtp_mode"},
         [](const SettingsManager& s) {
             // One key drives two fields, the mode and the on/off switch. The user's values start
             // as disabled and false, so both must have come from the policy.
             EXPECT_EQ(s.networkSettings().srtpMode, SRTPMode::optional);
             EXPECT_TRUE(s.networkSettings().srtpEnabled);
         }},
        {"srtp disabled turns SRTP off", {{"network.srtp_mode", "disabled"}}, {"network.srtp_mode"},
         [](const SettingsManager& s) { EXPECT_FALSE(s.networkSettings().srtpEnabled); }},
        {"srtp mode letter case matters", {{"network.srtp_mode", "Mandatory"}}, {},
         [](const SettingsManager& s) { EXPECT_EQ(s.networkSettings().srtpMode, SRTPMode::disabled); }},
        {"stun server trimmed", {{"network.stun_server", "  stun.example.net:3478 \n"}}, {"network.stun_server"},
         [](const SettingsManager& s) { EXPECT_EQ(s.networkSettings().stunServer, "stun.example.net:3478"); }},
        {"blank stun server", {{"network.stun_server", "   "}}, {}, {}},
        {"local port 0, 5060.0", {{"network.local_sip_port", 5060.0}}, {"network.local_sip_port"},
         [](const SettingsManager& s) { EXPECT_EQ(s.networkSettings().localSipPort, 5060); }},
        {"local port 0 is any", {{"network.local_sip_port", 0}}, {"network.local_sip_port"},
         [](const SettingsManager& s) { EXPECT_EQ(s.networkSettings().localSipPort, 0); }},
        {"local port 80", {{"network.local_sip_port", 80}}, {}, {}},
        {"local port 70000", {{"network.local_sip_port", 70000}}, {}, {}},
        {"rtp min without max", {{"network.rtp_port_min", 12000}}, {},
         [](const SettingsManager& s) {
             // The ports are taken as a pair or not at all. These are the user's own 30000 and
             // 31000 from the loop below, which shows that the lone minimum of 12000 did not get
             // in.
             EXPECT_EQ(s.networkSettings().rtpPortMin, 30000);
             EXPECT_EQ(s.networkSettings().rtpPortMax, 31000);
         }},
        {"rtp pair reversed", {{"network.rtp_port_min", 20000}, {"network.rtp_port_max", 10000}}, {}, {}},
        {"rtp pair", {{"network.rtp_port_min", 12000}, {"network.rtp_port_max", 14000}},
         {"network.rtp_port_max", "network.rtp_port_min"},
         [](const SettingsManager& s) {
             EXPECT_EQ(s.networkSettings().rtpPortMin, 12000);
             EXPECT_EQ(s.networkSettings().rtpPortMax, 14000);
         }},
        {"keep-alive bounds", {{"network.keepalive_interval", 9}}, {}, {}},
        {"keep-alive 300", {{"network.keepalive_interval", 300}}, {"network.keepalive_interval"}, {}},
        {"delay 0", {{"popup.auto_close_delay", 0}}, {}, {}},
        {"delay 61", {{"popup.auto_close_delay", 61}}, {}, {}},
        {"delay 2.5", {{"popup.auto_close_delay", 2.5}}, {}, {}},
        {"delay as text", {{"popup.auto_close_delay", "5"}}, {}, {}},
        {"delay 5.0 is 5", {{"popup.auto_close_delay", 5.0}}, {"popup.auto_close_delay"},
         [](const SettingsManager& s) { EXPECT_EQ(s.callPopupSettings().autoCloseDelay, 5); }},
        {"delay 1 and 60", {{"popup.auto_close_delay", 60}}, {"popup.auto_close_delay"}, {}},
        {"boolean as number", {{"app.launch_at_login", 1}}, {},
         [](const SettingsManager& s) { EXPECT_FALSE(s.uiSettings().launchAtLogin); }},
        {"boolean", {{"app.launch_at_login", true}}, {"app.launch_at_login"},
         [](const SettingsManager& s) { EXPECT_TRUE(s.uiSettings().launchAtLogin); }},
        {"codec twice", {{"audio.codecs", QJsonArray{"opus", "opus"}}}, {}, {}},
        {"codec in capitals", {{"audio.codecs", QJsonArray{"OPUS"}}}, {}, {}},
        {"no codec", {{"audio.codecs", QJsonArray{}}}, {}, {}},
        {"codec not a text", {{"audio.codecs", QJsonArray{"pcmu", 8}}}, {}, {}},
        {"codecs in order", {{"audio.codecs", QJsonArray{"pcmu", "opus"}}}, {"audio.codecs"},
         [](const SettingsManager& s) { EXPECT_EQ(s.audioSettings().preferredCodecs, (QStringList{"pcmu", "opus"})); }},
        {"popup position", {{"popup.position", "bottom_left"}}, {"popup.position"},
         [](const SettingsManager& s) { EXPECT_EQ(s.callPopupSettings().position, PopupPosition::bottomLeft); }},
        {"popup position as shown", {{"popup.position", "Bottom Left"}}, {}, {}},
        {"engine", {{"app.sip_engine", "pjsip"}}, {"app.sip_engine"},
         [](const SettingsManager& s) { EXPECT_EQ(s.uiSettings().sipEngine, SIPEngine::pjsip); }},
        {"log level", {{"app.log_level", "TRACE"}}, {}, {}},
        {"unknown key", {{"network.stun", true}, {"Popup.enabled", false}}, {}, {}},
        {"verification kept on", {{"network.tls_verify_certificate", true}}, {"network.tls_verify_certificate"},
         [](const SettingsManager& s) { EXPECT_TRUE(s.networkSettings().tlsVerifyCertificate); }},
        {"verification never off", {{"network.tls_verify_certificate", false}}, {},
         [](const SettingsManager& s) { EXPECT_TRUE(s.networkSettings().tlsVerifyCertificate); }},
        {"command links forced off", {{"app.allow_command_api", false}}, {"app.allow_command_api"},
         [](const SettingsManager& s) { EXPECT_FALSE(s.uiSettings().allowCommandApi); }},
        {"command links never forced on", {{"app.allow_command_api", true}}, {},
         [](const SettingsManager& s) { EXPECT_FALSE(s.uiSettings().allowCommandApi); }},
        {"update channel", {{"updates.channel", "beta"}}, {}, {}},
    };
    // Gives each row its own version. The ini file lasts through the whole loop, so a new manager
    // finds the previous row's policy there, and a block with that same version would be passed
    // over as already taken.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A user's own values, different from every forced one above.
        NetworkSettings network;
        // Written anew for each row, since a forced value stays in the settings and would
        // otherwise leak into the next row's checks.
        network.srtpMode = SRTPMode::disabled;
        network.srtpEnabled = false;
        network.rtpPortMin = 30000;
        network.rtpPortMax = 31000;
        settings->setNetworkSettings(network);
        settings->setUiSettings(UISettings{});
        settings->setAudioSettings(AudioSettings{});
        settings->setCallPopupSettings(CallPopupSettings{});
        // Cleared before the new manager exists, so the lines looked at below belong to this row
        // alone.
        log_.clear();
        AdminPolicyManager& m = make();
        m.receive(block(QString::number(++n), c.policy));
        EXPECT_EQ(m.lockedNameList(), c.locked);
        // Goes through the row's own keys, not the locked ones, so a row that expects nothing to
        // be locked is still checked key by key. Either wording will do: skipped for a bad name or
        // value, refused for lowering protection.
        for (const QString& key : c.policy.keys())
            if (!c.locked.contains(key)) {
                EXPECT_TRUE(policyLog().contains("[Policy] Skipped " + key + ": unknown name or value out of range") ||
                            policyLog().contains("[Policy] Refused " + key + ": it would lower the user's protection"))
                    << policyLog().join('\n').toStdString();
            }
        // The count comes after the lines for the single keys and is written even when it is 0.
        // The full RTP pair, for example, ends with 2.
        EXPECT_EQ(policyLog().last(), QStringLiteral("[Policy] %1 setting(s) set by the administrator").arg(c.locked.size()));
        // Rows without a check carry an empty std::function, and calling one would throw
        // std::bad_function_call.
        if (c.check) c.check(*settings);
    }
}

// Follows two refused keys through a save, a restart, a newer policy and the wipe, to show how
// long their warnings last.
TEST_F(PolicyTest, KeysThatLowerTheUsersProtectionAreRefusedWithAWarningThatStands) {
    UISettings ui;
    ui.allowCommandApi = false;
    settings->setUiSettings(ui);
    AdminPolicyManager& m = make();
    m.receive(block("7", {{"network.tls_verify_certificate", false}, {"app.allow_command_api", true}, {"popup.enabled", false}}));
    // Refusal works key by key: the harmless third key of the same block is still locked.
    EXPECT_EQ(m.lockedNameList(), QStringList{"popup.enabled"});
    // Fatal on failure, because the next lines index both entries.
    ASSERT_EQ(m.warnings().size(), 2);
    // The command links come first although the block names the certificate key first: QJsonObject
    // keeps its keys sorted, and "app." comes before "network.".
    EXPECT_TRUE(m.warnings()[0].contains("command links")) << m.warnings()[0].toStdString();
    EXPECT_TRUE(m.warnings()[1].contains("certificates")) << m.warnings()[1].toStdString();
    EXPECT_TRUE(policyLog().contains("[Policy] Refused network.tls_verify_certificate: it would lower the user's protection"));
    // Not by way of the save either.
    (void)settings->saveSettings();
    const QJsonObject saved = savedSettings();
    // The refused values must not reach the file through a save, where locked values are written
    // over the user's own.
    EXPECT_TRUE(saved["networkSettings"].toObject()["tlsVerifyCertificate"].toBool());
    EXPECT_FALSE(saved["uiSettings"].toObject()["allowCommandApi"].toBool());

    // The warning stands at the next launch, with the stored policy...
    manager.reset();
    // Nothing is received or enforced after this restart, so the two warnings can only come from
    // the block kept in the ini file.
    AdminPolicyManager& again = make();
    EXPECT_EQ(again.warnings().size(), 2);
    // ...until a policy without those keys, or the wipe.
    again.receive(block("8", {{"network.tls_verify_certificate", false}}));
    // The new version names only one of the two refused keys, so the other one's warning goes with
    // the old policy.
    EXPECT_EQ(again.warnings().size(), 1);
    again.reset();
    EXPECT_TRUE(again.warnings().isEmpty());
}

// Shows that the lock works field by field: in one struct the delay is forced while showDID stays
// the user's.
TEST_F(PolicyTest, ALockedValueSurvivesTheUsersSave) {
    AdminPolicyManager& m = make();
    m.receive(block("1", {{"popup.auto_close_delay", 20}, {"audio.codecs", QJsonArray{"g722", "pcma"}}}));
    ASSERT_EQ(m.lockedNameList(), (QStringList{"audio.codecs", "popup.auto_close_delay"}));

    // The user changes both fields and one that is not locked, and saves.
    CallPopupSettings popup = settings->callPopupSettings();
    // The policy holds 20, so this 3 is the change that must lose.
    popup.autoCloseDelay = 3;
    popup.showDID = false;
    settings->setCallPopupSettings(popup);
    AudioSettings audio = settings->audioSettings();
    audio.preferredCodecs = {"opus"};
    settings->setAudioSettings(audio);
    // The save itself must succeed: a locked field does not make it fail, its forced value simply
    // takes the place of the user's.
    ASSERT_TRUE(settings->saveSettings());

    const QJsonObject saved = savedSettings();
    EXPECT_EQ(saved["callPopupSettings"].toObject()["autoCloseDelay"].toInt(), 20);
    EXPECT_FALSE(saved["callPopupSettings"].toObject()["showDID"].toBool()) << "an unlocked field keeps the user's value";
    EXPECT_EQ(saved["audioSettings"].toObject()["preferredCodecs"].toArray(), (QJsonArray{"g722", "pcma"}));
    // The live settings agree with the file after the save, so the user does not go on seeing 3
    // while 20 is stored.
    EXPECT_EQ(settings->callPopupSettings().autoCloseDelay, 20);

    // After the wipe the values stay as last forced, and the user's next change is kept.
    m.reset();
    EXPECT_TRUE(m.lockedNameList().isEmpty());
    // The wipe removes the stored block as well, otherwise the next launch would lock the same
    // values again.
    EXPECT_FALSE(QSettings(defaultsPath, QSettings::IniFormat).contains(AdminPolicyManager::storageKey));
    EXPECT_EQ(settings->callPopupSettings().autoCloseDelay, 20);
    // Taken afresh from the store, because the local copy still holds the 3 that was overruled.
    // The next 3 is then a real change from 20, made after the lock is gone.
    popup = settings->callPopupSettings();
    popup.autoCloseDelay = 3;
    settings->setCallPopupSettings(popup);
    ASSERT_TRUE(settings->saveSettings());
    EXPECT_EQ(savedSettings()["callPopupSettings"].toObject()["autoCloseDelay"].toInt(), 3);
}

// One manager receives a chain of blocks, so each step starts from the policy the previous step
// left behind.
TEST_F(PolicyTest, AVersionIsTakenOnceAndANewOneReplacesThePolicyWhole) {
    AdminPolicyManager& m = make();
    m.receive(block("a", {{"popup.enabled", false}, {"network.ice_enabled", true}}));
    EXPECT_EQ(m.lockedNameList(), (QStringList{"network.ice_enabled", "popup.enabled"}));
    // The names in this line are in sorted order, not in the order of the block.
    EXPECT_TRUE(policyLog().contains("[Policy] Administrator settings version a: network.ice_enabled, popup.enabled"));

    // The same version again: nothing, not even a log line; nothing at all for no block.
    log_.clear();
    m.receive(block("a", {{"popup.enabled", true}}));
    m.receive(std::nullopt);
    m.receive(QJsonValue(QStringLiteral("not an object")));
    EXPECT_TRUE(policyLog().isEmpty()) << policyLog().join('\n').toStdString();
    // The repeated version "a" carried true for this key. That it is still false shows that the
    // version alone decides, without a look at the contents.
    EXPECT_FALSE(settings->callPopupSettings().enabled);

    // Two blocks without a version: the second is the same one.
    m.receive(QJsonObject{{"settings", QJsonObject{{"popup.show_did", false}}}});
    // Nothing is merged: both names locked by version "a" are gone, since the block that replaced
    // it does not mention them.
    EXPECT_EQ(m.lockedNameList(), QStringList{"popup.show_did"});
    log_.clear();
    // The contents differ from the block before, but both lack a version and so count as equal,
    // and the new key is not looked at.
    m.receive(QJsonObject{{"settings", QJsonObject{{"popup.show_ivr", false}}}});
    EXPECT_TRUE(policyLog().isEmpty());

    // A block without settings unlocks everything; the values stay as last forced.
    m.receive(QJsonObject{{"version", "b"}});
    EXPECT_TRUE(m.lockedNameList().isEmpty());
    EXPECT_EQ(policyLog().last(), "[Policy] 0 setting(s) set by the administrator");
    EXPECT_FALSE(settings->callPopupSettings().showDID);

    // The held block comes back at the next launch, stored compact.
    const QByteArray stored = QSettings(defaultsPath, QSettings::IniFormat).value(AdminPolicyManager::storageKey).toByteArray();
    // Compared byte for byte. The keys are sorted, and an empty settings object is stored although
    // the received block had none.
    EXPECT_EQ(stored, R"({"settings":{},"version":"b"})");
}

// Separates the three stages of a launch: the stored block is read, then enforced without the
// engine, and later a new block arrives while the engine runs.
TEST_F(PolicyTest, AStoredPolicyIsEnforcedAtStartUpWithoutTouchingTheEngine) {
    // Seeded before make(), which is when the stored block is read. The temporary QSettings writes
    // its changes out when it is destroyed at the end of the statement.
    QSettings(defaultsPath, QSettings::IniFormat)
        .setValue(AdminPolicyManager::storageKey,
                  QByteArray(R"({"version":"4","settings":{"app.log_level":"trace","audio.echo_cancellation":false,)"
                             R"("app.launch_at_login":true,"app.default_call_app":true,"audio.codecs":["pcmu"]}})"));
    UISettings ui;
    // Starts as false so that the forced true is a change, which is what brings about the
    // "reclaim" step.
    ui.setAsDefaultCallApp = false;
    settings->setUiSettings(ui);
    engine = SIPEngine::pjsip;
    AdminPolicyManager& m = make();
    EXPECT_EQ(m.version(), "4");
    EXPECT_TRUE(m.lockedNameList().isEmpty()) << "nothing is applied by reading";
    m.enforce(false);
    // All five keys are locked, including the three whose effect on the engine has to wait.
    EXPECT_EQ(m.lockedNames().size(), 5);
    EXPECT_EQ(started, (QStringList{"loginItem=1", "reclaim"})) << "the engine's steps wait while it is not running";
    // The log level has already reached the settings file, although no engine step was run for it.
    EXPECT_EQ(savedSettings()["uiSettings"].toObject()["logLevel"].toString(), "trace");

    // A new policy while the engine runs reaches it, for what changed only.
    started.clear();
    m.receive(block("5", {{"app.log_level", "detailed"}, {"audio.echo_cancellation", true}, {"audio.codecs", QJsonArray{"pcmu"}}}));
    // The codec list is the same as in version 4, so it causes no step. The two keys missing from
    // version 5 are only unlocked and keep their values, so no login item step appears either.
    EXPECT_EQ(started, (QStringList{"logLevel=detailed", "echo=1"}));
}

// These two keys go through the update services. The fixture starts with the stable channel and
// auto-update off, so both expectations need a real change.
TEST_F(PolicyTest, UpdateKeysActOnTheUpdateManager) {
    AdminPolicyManager& m = make();
    m.receive(block("1", {{"updates.channel", "testing"}, {"updates.auto_update", true}}));
    EXPECT_EQ(m.lockedNameList(), (QStringList{"updates.auto_update", "updates.channel"}));
    EXPECT_EQ(channel, UpdateChannel::testing);
    EXPECT_TRUE(started.contains("channel=testing byPolicy=1"));
    EXPECT_TRUE(autoUpdate);
    // The auto-update choice is also written under a key of its own in the ini file, beside the
    // stored policy.
    EXPECT_TRUE(QSettings(defaultsPath, QSettings::IniFormat).value(AdminPolicyManager::autoUpdateKey).toBool());
    // A channel already in use is not set again.
    started.clear();
    (void)settings->saveSettings();
    EXPECT_FALSE(started.contains("channel=testing byPolicy=1"));
}

}  // namespace
