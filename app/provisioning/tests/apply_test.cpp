// The one ordered apply of a provisioning answer: what the administrator's answer overwrites,
// what the user's own settings keep, and how a full apply differs from a refresh.
#include "settings/models/integration.hpp"
#include "support.hpp"

namespace provtest {
namespace {

// Builds a provisioning answer for one extension. A test names only the sections it cares about;
// the token ends in the extension, so "202" with "fresh" gives "fresh202" and a later check can
// tell whose token was stored.
QJsonObject answer(const QString& ext, const QJsonObject& provisioning, const QString& token = QStringLiteral("sess")) {
    QJsonObject sections = provisioning;
    // The default login only fills a gap: a test that passes its own "sip" section keeps it as
    // given, empty password and all. Otherwise extension 201 gets the password "pw201".
    if (!sections.contains("sip"))
        sections.insert("sip", QJsonObject{{"domain", "pbx.example"}, {"username", ext}, {"password", "pw" + ext}});
    return QJsonObject{{"session_token", token + ext}, {"provisioning", sections}};
}

// An Odoo integration as it might be stored before the apply, with a fresh id at each call. Its
// address and database belong to the "old" side, so the address found afterwards tells whether the
// provisioned block was written over it.
IntegrationConfig odoo(const QString& name, bool enabled, bool managed, bool overridden,
                       const QString& user = QStringLiteral("me"), const QString& password = QStringLiteral("mine")) {
    return IntegrationConfig(QUuid::createUuid(), IntegrationType::odoo, name, enabled,
                             {{"url", SecretText::fromString("https://old.example")},
                              {"database", SecretText::fromString("olddb")},
                              {"username", SecretText::fromString(user)},
                              {"password", SecretText::fromString(password)}},
                             managed, overridden);
}

// Shares no address, database or login value with odoo(), so each field checked afterwards shows
// which side it came from.
const QJsonObject kProvisionedOdoo{{"enabled", true}, {"url", "https://odoo.example"}, {"database", "prod"},
                                   {"username", "admin"}, {"password", "adminpw"}};

class ApplyTest : public ProvisioningTest {};

// Each row stores at most one integration, runs a full apply and inspects one integration
// afterwards. The address and the login are checked apart, because an overridden login stays while
// the address is still taken from the answer.
TEST_F(ApplyTest, OdooManualWinsAnOverriddenLoginIsKeptAndEmptyCredentialsNeverWipe) {
    struct Row {
        const char* name;
        std::optional<IntegrationConfig> existing;
        QJsonObject provisioned;
        QString url, user, password;  // of the one Odoo integration afterwards
        // True when the stored integration itself must be the one found afterwards. It also
        // settles the expected count: a stored integration with sameId false must have a new one
        // beside it.
        bool sameId;
    };
    // Covers both shapes of a missing credential at once: the username is present but empty, and
    // the password is not there at all. Both must leave the stored value alone.
    QJsonObject emptyLogin = kProvisionedOdoo;
    emptyLogin.insert("username", "");
    emptyLogin.remove("password");
    // The second and third rows differ in the stored enabled flag alone. Enabled, the manual
    // integration keeps its address and stays the only one; disabled, it no longer stands in the
    // way and a provisioned one is added, which makes two.
    const Row rows[] = {
        {"nothing stored", std::nullopt, kProvisionedOdoo, "https://odoo.example", "admin", "adminpw", false},
        {"manual enabled Odoo wins", odoo("My Odoo", true, false, false), kProvisionedOdoo, "https://old.example", "me", "mine", true},
        {"manual disabled Odoo does not", odoo("My Odoo", false, false, false), kProvisionedOdoo, "https://odoo.example", "admin",
         "adminpw", false},
        {"operator's login kept", odoo("Provisioned Odoo", true, true, true), kProvisionedOdoo, "https://odoo.example", "me", "mine",
         true},
        {"empty provisioned login keeps stored", odoo("Ours", true, true, false), emptyLogin, "https://odoo.example", "me", "mine",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The empty list is saved as well as set, so that nothing of the row before comes back
        // when the integrations are loaded again below.
        settings->setIntegrations({});
        settings->saveIntegrations();
        if (row.existing) settings->addIntegration(*row.existing);
        // Drops the session the previous row stored; each row is a first provision.
        secure->deleteData(ProvisioningManager::storageKey);
        auto m = makeManager();
        m->handleConfigureSuccess(answer("201", {{"odoo", row.provisioned}}), "201", std::nullopt, false);
        // Reads the list back from storage, so the checks see what the apply saved and not just
        // what it left in memory.
        settings->loadIntegrations();
        const IntegrationConfig* provisionedOne = nullptr;
        // The id is needed for the manual integration that wins: it is neither managed nor called
        // "Provisioned Odoo". Testing sameId first also keeps the row with nothing stored from
        // reaching into an empty optional.
        for (const IntegrationConfig& c : settings->integrations())
            if (c.managedByProvisioning || c.name == "Provisioned Odoo" || (row.sameId && c.id == row.existing->id))
                provisionedOne = &c;
        // Must stop the test here, since every check below goes through the pointer.
        ASSERT_NE(provisionedOne, nullptr);
        EXPECT_EQ(provisionedOne->settings.value("url").toString(), row.url);
        EXPECT_EQ(provisionedOne->settings.value("username").toString(), row.user);
        EXPECT_EQ(provisionedOne->settings.value("password").toString(), row.password);
        if (row.sameId) {
            EXPECT_EQ(provisionedOne->id, row.existing->id);
        }
        // Two only for the disabled manual integration, which stays beside the new one. With
        // nothing stored, or with the stored one reused, there is one.
        EXPECT_EQ(settings->integrations().size(), row.existing && !row.sameId ? 2 : 1);
    }
}

// Starts with AMI enabled and chosen as the connection mode. The answer even says
// "direct_enabled": true, yet the login must end up stored but disabled, with the agent relay as
// the mode.
TEST_F(ApplyTest, AmiIsSwitchedOffTheAgentRelayChosenAndPopupFlagsChangeOnlyWhereGiven) {
    AMISettings ami;
    ami.enabled = true;
    ami.host = QStringLiteral("old-ami");
    // A port the answer does not mention, so finding 5999 again shows that the stored record was
    // updated field by field and not replaced.
    ami.tlsPort = 5999;
    settings->setAmiSettings(ami);
    settings->setPbxConnectionMode(PBXConnectionMode::ami);
    CallPopupSettings popup;
    // The answer's popup block names "show_did" alone. This flag stands for a choice of the user
    // that the block must not reset.
    popup.showCallerID = false;
    settings->setCallPopupSettings(popup);
    auto m = makeManager();
    m->handleConfigureSuccess(answer("201", {{"ami", QJsonObject{{"direct_enabled", true}, {"host", "ami.example"},
                                                                 {"username", "amiuser"}, {"password", "amipw"}}},
                                             {"popup_config", QJsonObject{{"show_did", false}}}}),
                              "201", std::nullopt, false);
    // A second settings manager over the same secure store. Running the same checks on both
    // catches a value that was changed in memory but not saved, or saved but not taken over in
    // memory.
    SettingsManager reread(secure.get());
    reread.loadSettings();
    for (SettingsManager* s : {settings.get(), &reread}) {
        EXPECT_EQ(s->pbxConnectionMode(), PBXConnectionMode::agent);
        EXPECT_FALSE(s->amiSettings().enabled);
        EXPECT_EQ(s->amiSettings().host, "ami.example");
        // Neither the settings above nor the answer set this port, unlike the TLS port below.
        EXPECT_EQ(s->amiSettings().port, 5038);
        EXPECT_EQ(s->amiSettings().tlsPort, 5999);  // no "tls_port": kept
        EXPECT_EQ(s->amiSettings().username, "amiuser");
        EXPECT_FALSE(s->callPopupSettings().showDID);
        EXPECT_FALSE(s->callPopupSettings().showCallerID);  // not given: the user's value
        EXPECT_TRUE(s->callPopupSettings().showQueue);
    }
    EXPECT_TRUE(log_.contains(QStringLiteral("[Prov] AMI was active → switched to Agent (WebSocket) mode")));
    EXPECT_TRUE(log_.contains(QStringLiteral("[Prov] Stored AMI direct credentials (kept disabled — Agent mode active)")));
}

// The AMI login and the Odoo block are one record each: a field of another kind leaves the
// whole block out, and the rest of the answer is applied.
TEST_F(ApplyTest, AnAmiLoginOrOdooBlockWithAFieldOfAnotherKindIsLeftOutWhole) {
    // Each block has one bad field among good ones: "abc" as the AMI port and the number 5 as the
    // Odoo password. The good host and username must not be stored either, because half a login
    // would mix the old server with the new one.
    AMISettings ami;
    ami.host = QStringLiteral("old-ami");
    ami.username = QStringLiteral("olduser");
    settings->setAmiSettings(ami);
    auto m = makeManager();
    QJsonObject odooWithNumber = kProvisionedOdoo;
    odooWithNumber.insert("password", 5);
    // The apply still reports success: a block left out does not make the whole answer fail.
    EXPECT_TRUE(m->handleConfigureSuccess(
        answer("201", {{"ami", QJsonObject{{"direct_enabled", true}, {"host", "ami.example"}, {"port", "abc"},
                                           {"username", "amiuser"}, {"password", "amipw"}}},
                       {"odoo", odooWithNumber}}),
        "201", std::nullopt, false));
    SettingsManager reread(secure.get());
    reread.loadSettings();
    // The integrations are loaded by a call of their own, after loadSettings.
    reread.loadIntegrations();
    for (SettingsManager* s : {settings.get(), &reread}) {
        EXPECT_EQ(s->amiSettings().host, "old-ami");
        EXPECT_EQ(s->amiSettings().username, "olduser");
        // No integration was stored before, so an empty list means the Odoo block did not create
        // one from its readable fields.
        EXPECT_TRUE(s->integrations().isEmpty());
    }
    // The line names the block and the full path of the offending field, which is what an
    // administrator needs to find it in the answer.
    EXPECT_TRUE(log_.contains(
        QStringLiteral("[Prov] The answer's ami block was left out: \"provisioning.ami.port\" is not a port from 1 to 65535")));
    EXPECT_TRUE(log_.contains(QStringLiteral("[Prov] The answer's odoo block was left out: \"provisioning.odoo.password\" is not text")));
    // A line saying the credentials were stored would contradict the block being left out.
    EXPECT_FALSE(log_.anyStartsWith("[Prov] Stored AMI direct credentials"));
    // The session and its account are there.
    ASSERT_TRUE(storedConfig().has_value());
    EXPECT_EQ(storedConfig()->sessions.size(), 1);
    EXPECT_EQ(settings->accounts().size(), 1);
}

// Each row offers one relay address and checks what is stored: the given one if it is accepted,
// else the previously stored one, else the default. A refusal must be logged with the host, while
// an empty address falls back without a word.
TEST_F(ApplyTest, OnlyATrustedWssRelayAddressIsEverStored) {
    struct Row {
        const char* name;
        QString given;
        QString stored;  // after the apply, starting from the previous trusted one or none
        // Whether a configuration with a relay address is stored beforehand. Without one, a
        // refused or empty address ends at the fallback.
        bool previous;
        QString refusedHost;  // empty: no refusal line
    };
    const QString ours = QStringLiteral("wss://eu.talvane.test/ws/phone");
    const QString previous = QStringLiteral("wss://relay.talvane.test/ws/old");
    const QString fallback = QStringLiteral("wss://relay.talvane.test/ws/phone");
    // The refused rows each break one rule: the scheme must be wss even on a trusted host, and the
    // host must have a label before ".talvane.test". So "talvane.test" alone fails, and
    // "eviltalvane.test" fails because the dot belongs to the match.
    const Row rows[] = {
        {"trusted subdomain", ours, ours, false, {}},
        {"plain ws", "ws://eu.talvane.test/ws/phone", previous, true, "eu.talvane.test"},
        {"foreign host", "wss://evil.example/ws/phone", fallback, false, "evil.example"},
        {"bare domain without a label", "wss://talvane.test/ws/phone", previous, true, "talvane.test"},
        {"look-alike suffix", "wss://eviltalvane.test/ws", previous, true, "eviltalvane.test"},
        {"empty: previous", "", previous, true, {}},
        {"empty: default", "", fallback, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        secure->deleteData(ProvisioningManager::storageKey);
        if (row.previous) {
            ProvisioningConfig c;
            c.wsUrl = previous;
            // Travels with the previous address: finding 4 afterwards shows that the stored
            // configuration was carried on and not begun anew, where it would be 0.
            c.serverId = 4;
            ASSERT_TRUE(secure->saveSecureCodable(c, ProvisioningManager::storageKey));
        }
        // Each row looks for its own refusal line, so the lines of earlier rows must be gone.
        log_.clear();
        auto m = makeManager();
        m->handleConfigureSuccess(answer("201", {{"agent_ws", QJsonObject{{"url", row.given}}}}), "201", std::nullopt, false);
        ASSERT_TRUE(storedConfig().has_value());
        EXPECT_EQ(storedConfig()->wsUrl, row.stored);
        EXPECT_EQ(storedConfig()->serverId, row.previous ? 4 : 0);
        const QString refusal = QStringLiteral("[Prov] Agent WebSocket address from the server refused (host ") + row.refusedHost +
                                QStringLiteral(") — keeping the previous one");
        EXPECT_EQ(log_.contains(refusal), !row.refusedHost.isEmpty());
    }
}

// One story told in order, each step building on the sessions left by the one before: full applies
// of 201 and 202, a suspension, a refresh of each, then a full apply of 201 again. Moving a step
// changes the positions and counts expected after it.
TEST_F(ApplyTest, AFullApplyReplacesTheSessionAtTheEndWhileARefreshKeepsItsPlaceTimeAndSuspension) {
    auto m = makeManager();
    QJsonObject first = answer("201", {});
    // Given with milliseconds, which must survive the parsing: .250 becomes the 250 in the time
    // compared below. The answer for 202 has no such field and takes the fixture's clock instead.
    first.insert("provisioned_at", "2026-02-01T10:00:00.250Z");
    m->handleConfigureSuccess(first, "201", std::nullopt, false);
    EXPECT_TRUE(log_.contains(QStringLiteral("[Prov] First provision on this device")));
    m->handleConfigureSuccess(answer("202", {}), "202", std::nullopt, false);
    ASSERT_EQ(m->currentConfig()->sessions.size(), 2);
    // Still one after the second apply: the line belongs to the device's first provision, not to
    // the first of each extension.
    EXPECT_EQ(log_.count(QStringLiteral("[Prov] First provision on this device")), 1);
    const QDateTime at201 = m->currentConfig()->sessions[0].provisionedAt;
    EXPECT_EQ(at201, QDateTime(QDate(2026, 2, 1), QTime(10, 0, 0, 250), Qt::UTC));
    EXPECT_EQ(m->currentConfig()->sessions[1].provisionedAt, clock);
    // Each of the two full applies closes the relay connection and opens it again once.
    EXPECT_EQ(calls.count("connect"), 2);
    EXPECT_EQ(calls.count("disconnect"), 2);
    EXPECT_EQ(calls.count("branding"), 2);

    // Suspended by the administrator meanwhile.
    ProvisioningConfig suspended = *storedConfig();
    suspended.suspended = true;
    ASSERT_TRUE(secure->saveSecureCodable(suspended, ProvisioningManager::storageKey));
    // The suspension was written to the store behind the first manager's back, so a new manager is
    // made to start from it.
    m = makeManager();

    // A refresh of the second (not primary) session: in place, same time, still suspended, and
    // feature codes, policy, branding and the relay untouched.
    calls.clear();
    // Moves time on, so that a refresh which stamped the session anew would show a time three days
    // later than the stored one.
    clock = clock.addDays(3);
    // The token prefix changes to "fresh", which proves that the refresh did replace the token
    // while place, time and suspension stay. The feature codes block is sent on purpose: for a
    // session that is not the first it must have no effect.
    m->handleConfigureSuccess(answer("202", {{"feature_codes", QJsonObject{}}}, "fresh"), "202", std::nullopt, true);
    ASSERT_EQ(m->currentConfig()->sessions.size(), 2);
    EXPECT_EQ(m->currentConfig()->sessions[1].sipExtension, "202");
    EXPECT_EQ(m->currentConfig()->sessions[1].sessionToken.toString(), "fresh202");
    EXPECT_EQ(m->currentConfig()->sessions[1].provisionedAt, suspended.sessions[1].provisionedAt);
    EXPECT_TRUE(m->currentConfig()->suspended);
    // The whole list is compared, so a policy, branding or relay call made by mistake fails here
    // too.
    EXPECT_EQ(calls, QStringList{"heartbeat"});
    EXPECT_TRUE(storedConfig()->suspended);

    // A refresh of the primary applies the shared blocks but does not reconnect.
    calls.clear();
    m->handleConfigureSuccess(answer("201", {}), "201", std::nullopt, true);
    // Session 201 is first in the list, so its refresh brings policy and branding with it, but
    // still neither "disconnect" nor "connect".
    EXPECT_EQ(calls, (QStringList{"policy", "branding", "heartbeat"}));
    EXPECT_EQ(m->currentConfig()->sessions[0].sipExtension, "201");
    EXPECT_EQ(m->currentConfig()->sessions[0].provisionedAt, at201);

    // A full apply of 201 again: appended last, suspension lifted, banner down, relay reconnected,
    // and one account per extension.
    m->setShowReprovisionBanner(true);
    m->startSessionRecoveryTimer();
    calls.clear();
    m->handleConfigureSuccess(answer("201", {}), "201", std::nullopt, false);
    ASSERT_EQ(m->currentConfig()->sessions.size(), 2);
    // The order was 201, 202 and is now 202, 201: a full apply removes the extension's old session
    // and appends the new one.
    EXPECT_EQ(m->currentConfig()->sessions[0].sipExtension, "202");
    EXPECT_EQ(m->currentConfig()->sessions[1].sipExtension, "201");
    EXPECT_FALSE(m->currentConfig()->suspended);
    EXPECT_FALSE(m->showReprovisionBanner());
    // The order counts: the old relay connection is closed before the new one is opened, and both
    // come after the shared blocks and the heartbeat.
    EXPECT_EQ(calls, (QStringList{"policy", "branding", "heartbeat", "disconnect", "connect"}));
    EXPECT_FALSE(m->sessionRecoveryTimerRunning());
    // Asks the timers themselves as well, not just the manager's own flag.
    EXPECT_EQ(timers->running(std::chrono::seconds(900)), 0);
    EXPECT_EQ(timers->running(std::chrono::seconds(300)), 1);
    // Extension 201 has been applied three times by now, and each time its account must have been
    // reused or replaced, not added.
    int accounts201 = 0;
    for (const SIPAccount& a : settings->accounts()) accounts201 += a.username == "201";
    EXPECT_EQ(accounts201, 1);
    EXPECT_EQ(settings->defaultAccount()->username, "201");
}

// The stored domain differs from the answer's in case alone, and that must still count as the same
// account. Adoption then marks the account as provisioned and takes the answer's spelling of the
// domain, but keeps the id, the name and whatever the answer leaves empty or out.
TEST_F(ApplyTest, AnAdoptedHandMadeAccountKeepsItsOwnFieldsAndItsStricterSrtpWhenTheAnswerNamesNone) {
    SIPAccount mine;
    mine.name = QStringLiteral("My desk phone");
    mine.username = QStringLiteral("201");
    mine.domain = QStringLiteral("PBX.Example");
    mine.password = SecretText::fromString("mypw");
    mine.srtpMode = SRTPMode::mandatory;
    mine.isDefault = true;
    // A copy that differs in its port, so it needs an id of its own. It shows that user and domain
    // are not enough for a match.
    SIPAccount otherPort = mine;
    otherPort.id = QUuid::createUuid();
    otherPort.port = 5080;
    otherPort.isDefault = false;
    otherPort.srtpMode = std::nullopt;
    settings->addAccount(mine);
    settings->addAccount(otherPort);
    auto m = makeManager();
    // No "srtp" here, so the mandatory mode set by the user has to stay, and the password is
    // present but empty.
    QJsonObject sip{{"domain", "pbx.example"}, {"username", "201"}, {"password", ""}};
    m->handleConfigureSuccess(answer("201", {{"sip", sip}}), "201", std::nullopt, false);
    settings->loadAccounts();
    ASSERT_EQ(settings->accounts().size(), 2);  // adopted, not duplicated; the other port untouched
    const SIPAccount adopted = settings->accounts()[0];
    EXPECT_EQ(adopted.id, mine.id);
    EXPECT_EQ(adopted.name, "My desk phone");
    EXPECT_EQ(adopted.password.toString(), "mypw");  // an empty provisioned password never clears
    EXPECT_EQ(adopted.domain, "pbx.example");
    EXPECT_TRUE(adopted.isProvisioned);
    EXPECT_EQ(adopted.srtpMode, SRTPMode::mandatory);
    // Used by the session but not owned by it: the user made this account, and the flag keeps a
    // later apply from treating it as its own.
    EXPECT_FALSE(m->currentConfig()->sessions[0].ownsProvisionedAccount);
    EXPECT_EQ(m->currentConfig()->sessions[0].provisionedAccountId, mine.id);

    // A value the answer does give is taken; an unknown one is logged and leaves it unset.
    sip.insert("srtp", "Optional ");
    // Case and surrounding blanks are ignored, so "Optional " is read as optional. A mode the
    // answer states wins even over the stricter one the user had.
    m->handleConfigureSuccess(answer("201", {{"sip", sip}}), "201", std::nullopt, false);
    EXPECT_EQ(settings->accounts()[0].srtpMode, SRTPMode::optional);
    // A number where text is expected counts as an unknown value and is written to the log as '1';
    // the apply itself goes on.
    sip.insert("srtp", 1);
    m->handleConfigureSuccess(answer("201", {{"sip", sip}}), "201", std::nullopt, false);
    EXPECT_TRUE(log_.contains(QStringLiteral("[Prov] Unknown sip.srtp '1' for ext. 201 — Settings → Network applies")));
    // Three full applies later there are still just the two accounts.
    EXPECT_EQ(settings->accounts().size(), 2);
    EXPECT_TRUE(log_.contains(QStringLiteral("[Prov] Keeping reused manual SIP account for ext. 201")));
}

// Each row sets up accounts and perhaps a stored session, applies one answer, then finds the
// account through the id in the session. Ownership decides the repeat: a full apply replaces an
// account the session made, but keeps one it merely adopted.
TEST_F(ApplyTest, TheProvisionedAccountIsReusedAdoptedOrCreatedAndOwnedOnlyWhenTheSessionMadeIt) {
    // All accounts share the extension and the domain, so a row's outcome rests on the port, the
    // stored session and the kind of apply.
    const auto account = [](const char* name, int port, bool isDefault, const char* proxy = "") {
        SIPAccount a;
        a.name = QString::fromUtf8(name);
        a.username = QStringLiteral("201");
        a.domain = QStringLiteral("PBX.example");
        a.port = port;
        a.isDefault = isDefault;
        a.outboundProxy = QString::fromUtf8(proxy);
        // A proxy port set only beside a proxy, so that it can be seen to go when the PBX's answer
        // takes over the proxy.
        a.outboundProxyPort = a.outboundProxy.isEmpty() ? 0 : 5070;
        return a;
    };
    struct Row {
        const char* name;
        QList<SIPAccount> before;
        int storedAccount;  // index into before of the stored session's account; -1: no stored session; -2: a deleted one
        bool storedOwns;
        bool refresh;
        bool fromPbx;
        QJsonObject sip;
        int used;  // index into before of the account used afterwards; -1: a new one
        bool owns;
        int count;
        bool isDefault;
        QString proxy;
    };
    // Names no port, and the rows expect it to match accounts on 5060 but not on 5080. The proxy
    // is present in most rows yet is taken only from the PBX itself.
    const QJsonObject sip{{"domain", "pbx.example"}, {"username", "201"}, {"outbound_proxy", "proxy.example"}};
    const Row rows[] = {
        {"nothing stored: created", {}, -1, false, false, false, sip, -1, true, 1, true, ""},
        {"a hand-made match: adopted, not owned", {account("Mine", 5060, false)}, -1, false, false, false, sip, 0, false, 1, true, ""},
        {"a hand-made account on another port: a new one beside it", {account("Mine", 5080, true)}, -1, false, false, false, sip,
         -1, true, 2, true, ""},
        {"provisioned again: the owned account is replaced", {account("Provisioned (201)", 5060, true)}, 0, true, false, false,
         sip, -1, true, 1, true, ""},
        {"provisioned again: a reused account is kept and adopted again", {account("Mine", 5060, true)}, 0, false, false, false,
         sip, 0, false, 1, true, ""},
        {"refresh: the session's own account", {account("Other", 5090, true), account("Provisioned (201)", 5060, false)}, 1,
         true, true, false, sip, 1, true, 2, false, ""},
        {"refresh: a reused account stays the user's", {account("Other", 5090, true), account("Mine", 5060, false)}, 1, false,
         true, false, sip, 1, false, 2, false, ""},
        {"refresh: the session's account was deleted, nothing matches", {}, -2, true, true, false, sip, -1, true, 1, true, ""},
        {"from the PBX: the proxy is taken", {account("Mine", 5060, true, "old.example")}, -1, false, false, true, sip, 0, false,
         1, true, "proxy.example"},
        {"from the PBX without a proxy: cleared", {account("Mine", 5060, true, "old.example")}, -1, false, false, true,
         QJsonObject{{"domain", "pbx.example"}, {"username", "201"}}, 0, false, 1, true, ""},
        {"from the service: the proxy is left alone", {account("Mine", 5060, true, "old.example")}, -1, false, false, false, sip,
         0, false, 1, true, "old.example"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Accounts and provisioning are both cleared, since either one left from the previous row
        // could be matched or reused.
        settings->setAccounts({});
        settings->saveAccounts();
        for (const SIPAccount& a : row.before) settings->addAccount(a);
        secure->deleteData(ProvisioningManager::storageKey);
        if (row.storedAccount != -1) {
            ProvisionedSession stored;
            stored.sessionToken = SecretText::fromString("old");
            stored.sipExtension = QStringLiteral("201");
            stored.isActive = true;
            stored.ownsProvisionedAccount = row.storedOwns;
            // For -2 the session points at a random id that no account has, as if the user had
            // deleted the account since.
            stored.provisionedAccountId = row.storedAccount >= 0 ? row.before[row.storedAccount].id : QUuid::createUuid();
            ProvisioningConfig c;
            c.sessions = {stored};
            ASSERT_TRUE(secure->saveSecureCodable(c, ProvisioningManager::storageKey));
        }
        // Made after the stored session is in place, so that it starts from it.
        auto m = makeManager();
        std::optional<TalvanePbxLink> link;
        // The link is the only thing that marks the answer as coming from the PBX. With it the
        // proxy follows the answer, even to being cleared; without it the stored proxy stays.
        if (row.fromPbx) link = TalvanePbxLink{QStringLiteral("https://pbx.example/api/phone/v1"), std::nullopt, {}, {}, {}, {}};
        m->handleConfigureSuccess(answer("201", {{"sip", row.sip}}), "201", link, row.refresh);
        settings->loadAccounts();
        ASSERT_EQ(settings->accounts().size(), row.count);
        // No row has more than the one session for 201, so the last is the one just applied.
        const ProvisionedSession session = m->currentConfig()->sessions.last();
        ASSERT_TRUE(session.provisionedAccountId.has_value());
        std::optional<SIPAccount> used;
        for (const SIPAccount& a : settings->accounts())
            if (a.id == *session.provisionedAccountId) used = a;
        ASSERT_TRUE(used.has_value());
        if (row.used >= 0) {
            // The same id alone would not show whether the account was renamed, so the name is
            // compared too.
            EXPECT_EQ(used->id, row.before[row.used].id);
            EXPECT_EQ(used->name, row.before[row.used].name);
        } else {
            // A replaced account must not pass on its id: the new one differs from every account
            // there was before.
            for (const SIPAccount& a : row.before) EXPECT_NE(used->id, a.id);
            EXPECT_EQ(used->name, "Provisioned (201)");
        }
        EXPECT_EQ(used->domain, "pbx.example");
        EXPECT_TRUE(used->isProvisioned);
        EXPECT_EQ(session.ownsProvisionedAccount, row.owns);
        // A full apply makes the account the default, even an adopted one that was not. A refresh
        // leaves the flag alone, so in the rows with "Other" that account stays the default.
        EXPECT_EQ(used->isDefault, row.isDefault);
        EXPECT_EQ(used->outboundProxy, row.proxy);
        if (row.fromPbx) {
            // Holds with and without a proxy in the answer: the old port 5070 must not outlive the
            // proxy it belonged to.
            EXPECT_EQ(used->outboundProxyPort, 0);
        }
    }
}

}  // namespace
}  // namespace provtest
