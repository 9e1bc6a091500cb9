// The provisioning state: what is loaded from the secure store (the current layout and the
// older single-session one), the start-up check, and the session queries.
#include "support.hpp"

#include <QJsonArray>

namespace provtest {
namespace {

ProvisionedSession session(const QString& ext, const QDateTime& at, bool active = true,
                           std::optional<TalvanePbxLink> link = std::nullopt) {
    ProvisionedSession s;
    s.sessionToken = SecretText::fromString(QStringLiteral("tok-") + ext);
    s.sipExtension = ext;
    s.provisionedAt = at;
    s.isActive = active;
    s.talvanePbx = link;
    return s;
}

TalvanePbxLink pbxLink() {
    TalvanePbxLink l;
    l.apiBase = QStringLiteral("https://pbx.example:8443/api/phone/v1");
    l.pinLookup = QString(64, QLatin1Char('a'));
    l.deviceId = QStringLiteral("dev-1");
    return l;
}

class StateTest : public ProvisioningTest {};

TEST_F(StateTest, TheStoredStateRoundTripsAndTheOlderSingleSessionLayoutIsWrittenBackInTheCurrentOne) {
    // Current layout: two sessions, one with a PBX link, survive a new manager unchanged.
    ProvisioningConfig config;
    config.wsUrl = QStringLiteral("wss://relay.talvane.test/ws/phone");
    config.serverId = 7;
    config.serverName = QStringLiteral("Office");
    config.lockedSettings = {QStringLiteral("network.stun")};
    config.sessions = {session("201", clock), session("202", clock.addSecs(60), false, pbxLink())};
    config.sessions[0].provisionedAccountId = QUuid::createUuid();
    ASSERT_TRUE(secure->saveSecureCodable(config, ProvisioningManager::storageKey));
    {
        auto m = makeManager();
        ASSERT_TRUE(m->currentConfig().has_value());
        EXPECT_EQ(*m->currentConfig(), config);
        EXPECT_TRUE(m->isProvisioned());
        EXPECT_TRUE(log_.contains(QStringLiteral("[Prov] Loaded 2 session(s): 201, 202")));
    }

    // The older layout: the session at the top level.
    const QJsonObject legacy{{"wsUrl", "wss://relay.talvane.test/ws/phone"},
                             {"serverId", 3},
                             {"sessionToken", "legacy-token"},
                             {"sipExtension", "305"},
                             {"isActive", false}};
    ASSERT_TRUE(secure->saveSecureJson(legacy, ProvisioningManager::storageKey));
    auto m = makeManager();
    ASSERT_TRUE(m->currentConfig().has_value());
    ASSERT_EQ(m->currentConfig()->sessions.size(), 1);
    const ProvisionedSession& s = m->currentConfig()->sessions[0];
    EXPECT_EQ(s.sipExtension, "305");
    EXPECT_EQ(s.sessionToken.toString(), "legacy-token");
    EXPECT_TRUE(s.displayName.isEmpty());
    EXPECT_TRUE(s.ownsProvisionedAccount);
    EXPECT_FALSE(s.isActive);
    EXPECT_FALSE(m->currentConfig()->suspended);
    m->startupCheck();
    const std::optional<QJsonValue> written = secure->loadSecureJson(ProvisioningManager::storageKey);
    ASSERT_TRUE(written.has_value());
    const QJsonArray sessions = written->toObject().value("sessions").toArray();
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_EQ(sessions[0].toObject().value("sipExtension").toString(), "305");
    EXPECT_TRUE(sessions[0].toObject().value("isActive").toBool());
    EXPECT_FALSE(written->toObject().contains("sessionToken"));
}

TEST_F(StateTest, StartupCheckReactivatesSessionsStartsTheirServicesAndFixesTheModeToAgent) {
    struct Row {
        const char* name;
        std::optional<QList<ProvisionedSession>> sessions;  // none: no item
        bool suspended;
        PBXConnectionMode mode;
        QStringList calls;
        bool banner;
        PBXConnectionMode modeAfter;
    };
    const QDateTime t = QDateTime(QDate(2026, 1, 1), QTime(8, 0), Qt::UTC);
    const Row rows[] = {
        {"no item", std::nullopt, false, PBXConnectionMode::ami, {}, false, PBXConnectionMode::ami},
        {"empty list", QList<ProvisionedSession>{}, false, PBXConnectionMode::ami, {}, false, PBXConnectionMode::ami},
        {"inactive session, AMI", QList{session("201", t, false)}, false, PBXConnectionMode::ami, {"heartbeat", "connect"}, false,
         PBXConnectionMode::agent},
        {"disabled mode", QList{session("201", t)}, false, PBXConnectionMode::disabled, {"heartbeat", "connect"}, false,
         PBXConnectionMode::agent},
        {"agent already", QList{session("201", t)}, false, PBXConnectionMode::agent, {"heartbeat", "connect"}, false,
         PBXConnectionMode::agent},
        {"suspended", QList{session("201", t)}, true, PBXConnectionMode::agent, {"heartbeat", "recovery"}, true,
         PBXConnectionMode::agent},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        secure->deleteData(ProvisioningManager::storageKey);
        if (row.sessions) {
            ProvisioningConfig c;
            c.wsUrl = QStringLiteral("wss://relay.talvane.test/ws/phone");
            c.sessions = *row.sessions;
            c.suspended = row.suspended;
            ASSERT_TRUE(secure->saveSecureCodable(c, ProvisioningManager::storageKey));
        }
        settings->setPbxConnectionMode(row.mode);
        calls.clear();
        log_.clear();
        auto m = makeManager();
        m->startupCheck();
        EXPECT_EQ(calls, row.calls);
        EXPECT_EQ(m->showReprovisionBanner(), row.banner);
        EXPECT_EQ(settings->pbxConnectionMode(), row.modeAfter);
        if (row.calls.isEmpty()) {
            EXPECT_TRUE(log_.contains(QStringLiteral("[Prov] No stored sessions — skipping startup check")));
            EXPECT_FALSE(m->isProvisioned());
            continue;
        }
        EXPECT_TRUE(m->isProvisioned());
        const auto stored = storedConfig();
        ASSERT_TRUE(stored.has_value());
        for (const ProvisionedSession& s : stored->sessions) EXPECT_TRUE(s.isActive);
        EXPECT_EQ(log_.anyStartsWith(QStringLiteral("[Prov] Fixing pbxConnectionMode: was '")), row.mode != PBXConnectionMode::agent);
        if (row.mode == PBXConnectionMode::ami) {
            EXPECT_TRUE(log_.contains(QStringLiteral("[Prov] Fixing pbxConnectionMode: was 'ami' → setting to 'agent' (device is provisioned)")));
        }
    }
    // The mode fix was saved, not only published.
    SettingsManager reread(secure.get());
    reread.loadSettings();
    EXPECT_EQ(reread.pbxConnectionMode(), PBXConnectionMode::agent);
}

TEST_F(StateTest, TheActiveExtensionIsTheNewestSessionWithoutAPbxLink) {
    const QDateTime t = clock;
    struct Row {
        const char* name;
        QList<ProvisionedSession> sessions;
        std::optional<QString> extension;
        bool wsConfig;
        bool pbx;
    };
    const Row rows[] = {
        {"newer wins", {session("201", t), session("202", t.addSecs(5))}, QStringLiteral("202"), true, false},
        {"equal: first stored", {session("201", t), session("202", t)}, QStringLiteral("201"), true, false},
        {"inactive only", {session("201", t, false), session("202", t.addSecs(5), false)}, QStringLiteral("202"), false, false},
        {"PBX links only", {session("201", t, true, pbxLink())}, std::nullopt, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProvisioningConfig c;
        c.wsUrl = QStringLiteral("wss://relay.talvane.test/ws/phone");
        c.sessions = row.sessions;
        ASSERT_TRUE(secure->saveSecureCodable(c, ProvisioningManager::storageKey));
        auto m = makeManager();
        EXPECT_EQ(m->activeExtension(), row.extension);
        EXPECT_EQ(m->hasWSConfig(), row.wsConfig);
        EXPECT_EQ(m->hasTalvanePbxSessions(), row.pbx);
    }
}


// A keyring that answers off the launch's thread (the desktop's Secret Service): the key is
// not in hand when the manager is made, so the stored sessions are not readable yet.
class LaterKeyring : public platform::keychain::Keychain {
public:
    explicit LaterKeyring(const std::string& folder) : inner_(folder) {}
    platform::keychain::ReadResult copyMatching(std::string_view service, std::string_view account) const override {
        return inner_.copyMatching(service, account);
    }
    std::int32_t add(std::string_view service, std::string_view account, std::span<const std::uint8_t> value) override {
        return inner_.add(service, account, value);
    }
    std::int32_t remove(std::string_view service, std::string_view account) override { return inner_.remove(service, account); }
    platform::keychain::Backend backend() const override { return platform::keychain::Backend::secretService; }
    bool mayWait() const override { return true; }

private:
    platform::keychain::FileKeychain inner_;
};

TEST_F(StateTest, SessionsWhoseKeyComesAfterTheLaunchAreLoadedAndStartedOnceItIsIn) {
    ProvisioningConfig config;
    config.wsUrl = QStringLiteral("wss://relay.talvane.test/ws/phone");
    config.sessions = {session("201", clock, false)};
    ASSERT_TRUE(secure->saveSecureCodable(config, ProvisioningManager::storageKey));
    settings->setPbxConnectionMode(PBXConnectionMode::ami);

    // The next launch: its secure store asks the keyring for the key as the manager loads.
    KeychainManager launch(QString(), std::make_shared<LaterKeyring>(keychainFolder_.toStdString()));
    ProvisioningManager m(endpoints(), &launch);
    m.setSettingsManager(settings.get());
    m.hooks().connectWebSocket = [this] { calls << QStringLiteral("connect"); };
    m.startupCheck();
    EXPECT_FALSE(m.isProvisioned());
    EXPECT_TRUE(calls.isEmpty()) << calls.join(' ').toStdString();
    EXPECT_FALSE(log_.contains(QStringLiteral("[Prov] No stored sessions — skipping startup check")));

    // The key comes: the sessions are read, and the check that waited for them runs once.
    ASSERT_TRUE(within(5000, [&] { return m.isProvisioned(); })) << "the stored sessions were never read";
    ASSERT_TRUE(m.currentConfig().has_value());
    EXPECT_EQ(m.currentConfig()->sessions.value(0).sipExtension, "201");
    EXPECT_EQ(calls, (QStringList{"heartbeat", "connect"}));
    EXPECT_EQ(settings->pbxConnectionMode(), PBXConnectionMode::agent);
    EXPECT_TRUE(m.currentConfig()->sessions.value(0).isActive);
}
}  // namespace
}  // namespace provtest
