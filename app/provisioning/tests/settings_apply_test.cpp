// What an answer's feature codes, network choices and messaging settings do to the user's
// settings: only what the administrator changed, never the user's later edits on a repeat.
#include "support.hpp"

namespace provtest {
namespace {

QJsonObject answerWith(const QJsonObject& provisioning) {
    QJsonObject sections = provisioning;
    sections.insert("sip", QJsonObject{{"domain", "pbx.example"}, {"username", "201"}, {"password", "pw"}});
    return QJsonObject{{"session_token", "sess201"}, {"provisioning", sections}};
}

QJsonObject parse(const char* text) { return QJsonDocument::fromJson(text).object(); }

class SettingsApplyTest : public ProvisioningTest {
protected:
    void apply(ProvisioningManager& m, const QJsonObject& provisioning) {
        m.handleConfigureSuccess(answerWith(provisioning), "201", std::nullopt, false);
    }
    QStringList linesStartingWith(const QString& prefix) const {
        QStringList out;
        for (const QString& l : log_.lines())
            if (l.startsWith(prefix)) out.push_back(l);
        return out;
    }
};

TEST_F(SettingsApplyTest, FeatureCodesFollowTheTransferGroupAndSingleKeyRules) {
    struct Row {
        const char* name;
        const char* object;
        // Fields after the apply, starting from the defaults each time.
        TransferMethod method;
        QString blind, attended, cancel, pickup, voicemail;
        const char* log;  // the line's tail after "transfer=" ... only the cancel part is checked
    };
    const Row rows[] = {
        {"pickup alone, trimmed", R"({"pickup":"  *8x\t"})", TransferMethod::featureCodes, "##", "*2", "*3", "*8x", "*97",
         "cancel=*3"},
        {"blind alone clears the other two", R"({"blind_transfer":"#1"})", TransferMethod::featureCodes, "#1", "", "", "*8",
         "*97", "cancel=none"},
        {"empty attended clears the group", R"({"attended_transfer":""})", TransferMethod::featureCodes, "", "", "", "*8", "*97",
         "cancel=none"},
        {"cancel alone", R"({"cancel_attended_transfer":"*0"})", TransferMethod::featureCodes, "##", "*2", "*0", "*8", "*97",
         "cancel=*0"},
        {"blank voicemail keeps the stored one", R"({"voicemail":"   ","park":"#71"})", TransferMethod::featureCodes, "##", "*2",
         "*3", "*8", "*97", "cancel=*3"},
        {"refer in capitals is ignored", R"({"transfer_method":"REFER","pickup":"*9"})", TransferMethod::featureCodes, "##",
         "*2", "*3", "*9", "*97", "cancel=*3"},
        {"refer", R"({"transfer_method":"refer"})", TransferMethod::sipRefer, "##", "*2", "*3", "*8", "*97", "cancel=*3"},
        {"a number is no code", R"({"pickup":7,"voicemail":"*98"})", TransferMethod::featureCodes, "##", "*2", "*3", "*8",
         "*98", "cancel=*3"},
        {"a number in the transfer group leaves the group", R"({"blind_transfer":5,"attended_transfer":"*4","pickup":"*9"})",
         TransferMethod::featureCodes, "##", "*2", "*3", "*9", "*97", "cancel=*3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings->setFeatureCodes(FeatureCodes{});
        log_.clear();
        auto m = makeManager();
        apply(*m, QJsonObject{{"feature_codes", parse(row.object)}});
        SettingsManager reread(secure.get());
        reread.loadSettings();
        for (SettingsManager* s : {settings.get(), &reread}) {
            const FeatureCodes c = s->featureCodes();
            EXPECT_EQ(c.transferMethod, row.method);
            EXPECT_EQ(c.blindTransfer, row.blind);
            EXPECT_EQ(c.attendedTransfer, row.attended);
            EXPECT_EQ(c.cancelAttendedTransfer, row.cancel);
            EXPECT_EQ(c.pickup, row.pickup);
            EXPECT_EQ(c.voicemail, row.voicemail);
            EXPECT_EQ(c.provisionedSignature, ProvisioningManager::featureCodesSignature(parse(row.object)));
        }
        const QStringList applied = linesStartingWith("[Prov] Feature codes from the PBX applied: ");
        ASSERT_EQ(applied.size(), 1);
        EXPECT_TRUE(applied.first().contains(QLatin1String(row.log))) << applied.first().toStdString();
        if (row.method == TransferMethod::sipRefer) {
            EXPECT_EQ(applied.first(), "[Prov] Feature codes from the PBX applied: transfer=SIP (REFER), blind=##, "
                                       "attended=*2, cancel=*3, pickup=*8/**, spy=*1600/*1601/*1602");
        }
    }
}

TEST_F(SettingsApplyTest, ARepeatedFeatureCodesObjectKeepsTheUsersEditsUntilTheAdministratorChangesIt) {
    auto m = makeManager();
    const QJsonObject codes = parse(R"({"pickup":"*81","blind_transfer":"#1","attended_transfer":"#2"})");
    apply(*m, QJsonObject{{"feature_codes", codes}});
    FeatureCodes edited = settings->featureCodes();
    edited.pickup = QStringLiteral("*55");
    settings->setFeatureCodes(edited);
    log_.clear();
    // The same object again, its keys written in another order.
    apply(*m, QJsonObject{{"feature_codes", parse(R"({"attended_transfer":"#2","pickup":"*81","blind_transfer":"#1"})")}});
    EXPECT_EQ(settings->featureCodes().pickup, "*55");
    EXPECT_TRUE(linesStartingWith("[Prov] Feature codes from the PBX").isEmpty());
    // One value changed: the fields its keys name are overwritten again.
    QJsonObject changed = codes;
    changed.insert("attended_transfer", "#3");
    apply(*m, QJsonObject{{"feature_codes", changed}});
    EXPECT_EQ(settings->featureCodes().pickup, "*81");
    EXPECT_EQ(settings->featureCodes().attendedTransfer, "#3");
    // A number in place of a text is another object.
    EXPECT_NE(ProvisioningManager::featureCodesSignature(parse(R"({"pickup":"8"})")),
              ProvisioningManager::featureCodesSignature(parse(R"({"pickup":8})")));
    EXPECT_TRUE(ProvisioningManager::featureCodesSignature(parse(R"({"b":"x","a":1})")).startsWith("2:{\"a\":1,"));
}

TEST_F(SettingsApplyTest, NetworkChoicesChangeOnlyWhatDiffersAndTheRestartFlagFollowsARealChange) {
    NetworkSettings stored;
    stored.iceEnabled = false;
    stored.enableRport = true;
    stored.stunServer = QStringLiteral("stun.example:3478");
    stored.stunEnabled = true;
    struct Row {
        const char* name;
        const char* object;
        bool changed;
        bool ice, rport;
        QString stun;
        bool stunOn;
        const char* log;
    };
    const QString matched = QStringLiteral("[Prov] Network block matched the current settings — nothing to change");
    const Row rows[] = {
        {"empty object", "{}", false, false, true, "stun.example:3478", true, nullptr},
        {"same ICE", R"({"ice_enabled":false})", false, false, true, "stun.example:3478", true, nullptr},
        {"rport as text is ignored", R"({"rport_enabled":"false"})", false, false, true, "stun.example:3478", true, nullptr},
        {"a leading blank is a change", R"({"stun_server":" stun.example:3478"})", true, false, true, " stun.example:3478", true,
         "ICE=false STUN= stun.example:3478 rport=true"},
        {"empty server switches STUN off", R"({"stun_server":""})", true, false, true, "", false, "ICE=false STUN=off rport=true"},
        {"a number as server is left out", R"({"stun_server":3478})", false, false, true, "stun.example:3478", true, nullptr},
        {"null clears the server", R"({"stun_server":null})", true, false, true, "", false, "ICE=false STUN=off rport=true"},
        {"ICE and rport", R"({"ice_enabled":true,"rport_enabled":false})", true, true, false, "stun.example:3478", true,
         "ICE=true STUN=stun.example:3478 rport=false"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings->setNetworkSettings(stored);
        log_.clear();
        auto m = makeManager();
        apply(*m, QJsonObject{{"network", parse(row.object)}});
        const NetworkSettings n = settings->networkSettings();
        EXPECT_EQ(n.iceEnabled, row.ice);
        EXPECT_EQ(n.enableRport, row.rport);
        EXPECT_EQ(n.stunServer, row.stun);
        EXPECT_EQ(n.stunEnabled, row.stunOn);
        EXPECT_EQ(m->networkSettingsChangedRestartRequired(), row.changed);
        EXPECT_EQ(log_.contains(matched), !row.changed);
        if (row.changed) {
            EXPECT_TRUE(log_.contains(QStringLiteral("[Prov] Network settings applied from provisioning: ") +
                                      QLatin1String(row.log) +
                                      QStringLiteral(" — takes effect after a restart (PJSIP reads these once, at startup)")));
        }
        SettingsManager reread(secure.get());
        reread.loadSettings();
        EXPECT_EQ(reread.networkSettings().stunServer, row.stun);
    }
    // No "network" object: nothing at all; a repeat of a change keeps the flag up.
    settings->setNetworkSettings(stored);
    log_.clear();
    auto m = makeManager();
    apply(*m, QJsonObject{});
    EXPECT_FALSE(log_.anyStartsWith("[Prov] Network"));
    apply(*m, QJsonObject{{"network", parse(R"({"ice_enabled":true})")}});
    apply(*m, QJsonObject{{"network", parse(R"({"ice_enabled":true})")}});
    EXPECT_TRUE(log_.contains(matched));
    EXPECT_TRUE(m->networkSettingsChangedRestartRequired());
}

TEST_F(SettingsApplyTest, MessagingMergesBothKeySpellingsReconfiguresTheClientAndNeverLogsTheSecret) {
    MesvaniSettings stored;
    stored.enabled = false;
    stored.apiSecret = SecretText::fromString("stored-secret-1");
    stored.defaultDeviceId = QStringLiteral("dev-old");
    stored.defaultSim = 1;
    stored.pollingIntervalSeconds = 30;
    stored.lastUsedDeviceId = QStringLiteral("last-dev");
    struct Row {
        const char* name;
        const char* object;
        bool enabled;
        QString secret, device;
        int sim, interval;
        const char* fields;
    };
    const Row rows[] = {
        {"camel secret alone switches messaging on", R"({"apiSecret":"camel-secret-2"})", true, "camel-secret-2", "dev-old", 1,
         30, R"(["apiSecret"])"},
        {"underscore wins", R"({"apiSecret":"camel-secret-3","api_secret":"under-secret-4"})", true, "under-secret-4", "dev-old",
         1, 30, R"(["apiSecret", "api_secret"])"},
        {"a mistyped underscore falls back to camel", R"({"api_secret":5,"apiSecret":"camel-secret-5","default_sim":2,"defaultSim":"3"})",
         true, "camel-secret-5", "dev-old", 2, 30, R"(["apiSecret", "api_secret", "defaultSim", "default_sim"])"},
        {"off, secret still stored", R"({"enabled":false,"api_secret":"off-secret-6","polling_interval_seconds":60})", false,
         "off-secret-6", "dev-old", 1, 60, R"(["api_secret", "enabled", "polling_interval_seconds"])"},
        {"sim as text is ignored", R"({"default_sim":"2","defaultDeviceId":"dev-new"})", true, "stored-secret-1", "dev-new", 1,
         30, R"(["defaultDeviceId", "default_sim"])"},
        {"empty object", "{}", true, "stored-secret-1", "dev-old", 1, 30, "[]"},
        {"enabled as text keeps the stored flag", R"({"enabled":"true","api_secret":"text-secret-7"})", false, "text-secret-7",
         "dev-old", 1, 30, R"(["api_secret", "enabled"])"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings->setMesvaniSettings(stored);
        settings->saveMesvaniSettings();
        log_.clear();
        calls.clear();
        auto m = makeManager();
        apply(*m, QJsonObject{{"messaging", parse(row.object)}});
        SettingsManager reread(secure.get());
        reread.loadMesvaniSettings();
        for (SettingsManager* s : {settings.get(), &reread}) {
            const MesvaniSettings got = s->mesvaniSettings();
            EXPECT_EQ(got.enabled, row.enabled);
            EXPECT_EQ(got.apiSecret.toString(), row.secret);
            EXPECT_EQ(got.defaultDeviceId, row.device);
            EXPECT_EQ(got.defaultSim, row.sim);
            EXPECT_EQ(got.pollingIntervalSeconds, row.interval);
            EXPECT_EQ(got.lastUsedDeviceId, "last-dev");
        }
        EXPECT_EQ(calls.count("messaging"), 1);
        EXPECT_TRUE(log_.contains(QStringLiteral("[Prov] Messaging provisioning data received: fields=") +
                                  QLatin1String(row.fields)));
        EXPECT_TRUE(log_.contains(QStringLiteral("[Prov] Applied messaging provisioning — enabled=") +
                                  (row.enabled ? "true" : "false") + QStringLiteral(", apiSecret=set")));
        for (const QString& line : log_.lines())
            for (const char* secret : {"secret-1", "secret-2", "secret-3", "secret-4", "secret-5", "secret-6", "secret-7"})
                EXPECT_FALSE(line.contains(QLatin1String(secret))) << line.toStdString();
    }
    // An empty secret is told as empty.
    settings->setMesvaniSettings(MesvaniSettings{});
    auto m = makeManager();
    apply(*m, QJsonObject{{"messaging", parse(R"({"enabled":true})")}});
    EXPECT_TRUE(log_.contains("[Prov] Applied messaging provisioning — enabled=true, apiSecret=empty"));
}

}  // namespace
}  // namespace provtest
