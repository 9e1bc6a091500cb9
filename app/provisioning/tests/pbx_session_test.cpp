// A session provisioned from the maker's PBX afterwards: how refusals end or keep it, the pin
// renewed once through the portal (and never dropped), and the refresh a new configuration
// version brings.
#include "support.hpp"

namespace provtest {
namespace {

const QByteArray kHeartbeat = "/api/phone/v1/session/heartbeat";
const QByteArray kConfig = "/api/phone/v1/config";
// Has the length of a pin (64 hex digits) but belongs to neither test certificate, so a portal
// naming it changes what is stored without making the PBX reachable.
const QString kOtherPin(64, QLatin1Char('a'));

// Two servers take part: pbx plays the phone system and presents the self-signed certificate,
// while the inherited standIn plays the portal that is asked for a new pin. Each test puts
// sessions into secure storage first and then drives a manager over them.
class PbxSessionTest : public ProvisioningTest {
protected:
    PbxSessionTest() : pbx(Certificates::shared().selfSigned, Certificates::shared().selfSignedKey) {}

    // Token and pin lookup are built from the extension, so a request shows which session it was
    // sent for: "120" gives "tok-120" and "lookup-120". The configuration version is "v1"; an
    // answer naming another version makes the manager fetch the configuration.
    ProvisionedSession session(const QString& extension, const std::optional<QString>& pin) const {
        ProvisionedSession s;
        s.sessionToken = SecretText::fromString("tok-" + extension);
        s.sipExtension = extension;
        s.isActive = true;
        s.provisionedAt = QDateTime(QDate(2026, 2, 1), QTime(8, 0), Qt::UTC);
        TalvanePbxLink link;
        link.apiBase = pbx.base() + "/api/phone/v1";
        link.spkiSha256 = pin;
        link.pinLookup = QStringLiteral("lookup-") + extension;
        link.configVersion = QStringLiteral("v1");
        s.talvanePbx = link;
        return s;
    }
    // A manager over stored sessions.
    std::unique_ptr<ProvisioningManager> managerWith(const QList<ProvisionedSession>& sessions) {
        ProvisioningConfig c;
        c.sessions = sessions;
        // Saved under the manager's own key before the manager is made, so that it starts with
        // these sessions and no provisioning has to run first.
        EXPECT_TRUE(secure->saveSecureCodable(c, ProvisioningManager::storageKey));
        return makeManager();
    }
    // Turns the callback into a return value by waiting for it. When no answer comes in time the
    // expectation has already failed the test, and the true returned then only lets the caller go
    // on.
    bool heartbeat(ProvisioningManager& m, const ProvisionedSession& s, bool isFirst = false) {
        std::optional<bool> got;
        m.talvanePbxHeartbeat(s, isFirst, [&](bool alive) { got = alive; });
        EXPECT_TRUE(within(kAnswerWaitMs, [&] { return got.has_value(); }));
        return got.value_or(true);
    }
    // Compares the whole path, so a heartbeat is never counted as a configuration request although
    // both begin with the same prefix.
    int countAt(const StandIn& server, const QByteArray& path) const {
        int n = 0;
        for (const Request& r : server.requests) n += r.path == path;
        return n;
    }

    StandIn pbx;
};

// The heartbeat reports false only where nothing is left to keep: the refusal asks for a wipe and
// the session is the last one. With 120 and 121 stored, revoking 120 removes it alone and still
// reports true.
TEST_F(PbxSessionTest, RefusalsEndOnlyARevokedSessionAndWipeEverythingOnlyForTheLastOne) {
    const QString pin = Certificates::shared().selfSignedPin;
    struct Row {
        const char* name;
        int sessions;
        Response answer;
        bool alive;
        // The hooks expected to run, in this order; an empty list means that the answer must reach
        // none of them.
        QStringList calls;
        // Null where the row expects no particular log line.
        const char* log;
        int sessionsAfter;
    };
    // The wipe flag decides, not the code: the third row sends the same SESSION_REVOKED with the
    // flag false, and its session stays.
    const Response revoked = Response::json(401, R"({"code":"SESSION_REVOKED","wipe_local_config":true,"reason":"left"})");
    const Row rows[] = {
        {"revoked, another session stays", 2, revoked, true, {"connect"},
         "[Prov] Admin revoked ext. 120 only (reason=left) — 1 other session(s) stay", 1},
        {"revoked, the last one", 1, revoked, false, {"disconnect", "messaging", "alert:Access revoked"},
         "[TalvanePBX] Ext. 120 revoked (left), the last one here — wiping", 0},
        {"revoked without a wipe: invalid session kept", 1,
         Response::json(401, R"({"code":"SESSION_REVOKED","wipe_local_config":false,"error":"invalid_session"})"), true, {},
         "[TalvanePBX] Ext. 120: invalid_session — kept, not connected", 1},
        {"inactive firm kept", 2, Response::json(403, R"({"error":"firm_inactive"})"), true, {},
         "[TalvanePBX] Ext. 120: firm_inactive — kept, not connected", 2},
        {"server error", 1, Response::json(500, R"({"error":"busy"})"), true, {}, "[TalvanePBX] Heartbeat ext. 120: HTTP 500 busy", 1},
        {"no answer", 1, Response::drop(), true, {}, nullptr, 1},
        {"alive, first session", 1, Response::json(200, R"({"config_version":"v1","admin_policies":{}})"), true,
         {"policy", "branding"}, "[TalvanePBX] Heartbeat OK — ext. 120", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QList<ProvisionedSession> stored{session("120", pin)};
        // The second session only has to exist. The heartbeat is sent for extension 120 in each
        // row, so 121 shows what a refusal leaves alone.
        if (row.sessions == 2) stored.push_back(session("121", pin));
        auto m = managerWith(stored);
        // The PBX, the recorded calls and the log outlive a row. Without clearing them, the counts
        // and texts of one row would satisfy or spoil the checks of the next.
        pbx.requests.clear();
        pbx.handler = [&](const Request&) { return row.answer; };
        calls.clear();
        log_.clear();
        EXPECT_EQ(heartbeat(*m, stored[0], true), row.alive);
        EXPECT_EQ(calls, row.calls);
        if (row.log) {
            EXPECT_TRUE(log_.contains(QString::fromUtf8(row.log)));
        }
        // (Qt sends again over a fresh connection when one is dropped before any answer.)
        ASSERT_EQ(pbx.requests.size() == 1, row.answer.mode != Response::Mode::drop);
        EXPECT_EQ(pbx.requests[0].path, kHeartbeat);
        EXPECT_EQ(pbx.requests[0].header("Authorization"), "Bearer tok-120");
        // No SIP registration takes place in this test, so the body has to carry an explicit
        // false. A missing field would not compare equal to it.
        EXPECT_EQ(QJsonDocument::fromJson(pbx.requests[0].body).object().value("sip_registered"), false);
        // No row leads to a refresh: the refusals carry no version, and the answer that is alive
        // names "v1", the version already stored.
        EXPECT_EQ(countAt(pbx, kConfig), 0);
        // No stored configuration counts as zero sessions, so the row for the last session holds
        // whether the wipe deletes the entry or leaves it empty.
        EXPECT_EQ(storedConfig() ? storedConfig()->sessions.size() : 0, row.sessionsAfter);
    }
}

// The heartbeat first meets a certificate that its stored pin does not match, so nothing reaches
// the PBX. The manager then asks the portal once, stores a different pin if one is named, and
// tries again with it. Where that does not help, the session stays and a notice is raised.
TEST_F(PbxSessionTest, AChangedPinIsRenewedOnceThroughThePortalAndAPinnedPbxNeverLosesItsPin) {
    const Certificates& c = Certificates::shared();
    struct Row {
        const char* name;
        QString storedPin;  // the PBX presents the self-signed certificate
        Response portal;
        // Counts only requests that got past the pin check, so 1 means that the attempt after the
        // renewal succeeded and 0 that no attempt was let through.
        int pbxRequests;
        std::optional<QString> pinAfter;
        bool notice;
    };
    const auto portalNames = [](const QString& pin) {
        return Response::json(200, json(QJsonObject{{"platform", "talvane_pbx"}, {"spki_sha256", pin}}));
    };
    // The first row's pin comes in capitals and must be stored in lower case. In the second the
    // new pin is stored although it is wrong too, so the retry fails and the notice appears. An
    // empty pin or a 503 leaves the old one, never none.
    const Row rows[] = {
        {"the portal names the PBX's pin", c.serverPin, portalNames(c.selfSignedPin.toUpper()), 1, c.selfSignedPin, false},
        {"the portal names another wrong pin", c.serverPin, portalNames(kOtherPin), 0, kOtherPin, true},
        {"the portal names the same pin", c.serverPin, portalNames(c.serverPin), 0, c.serverPin, true},
        {"the portal names no pin", c.serverPin, Response::json(200, R"({"platform":"talvane_pbx","spki_sha256":""})"), 0,
         c.serverPin, true},
        {"the portal does not answer", c.serverPin, Response::json(503, "{}"), 0, c.serverPin, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ProvisionedSession s = session("120", row.storedPin);
        auto m = managerWith({s});
        int renewed = 0;
        // The manager is also the context object, so the connection ends with it and cannot touch
        // this row's counter afterwards.
        QObject::connect(m.get(), &ProvisioningManager::talvanePbxPinRenewed, m.get(), [&] { ++renewed; });
        pbx.requests.clear();
        standIn.requests.clear();
        // Names the stored version, so a successful heartbeat fetches no configuration and the PBX
        // sees one request at most.
        pbx.handler = [](const Request&) { return Response::json(200, R"({"config_version":"v1"})"); };
        standIn.handler = [&](const Request&) { return row.portal; };
        // True in the failing rows as well: a certificate that cannot be verified is not a
        // revocation and must not end the session.
        EXPECT_TRUE(heartbeat(*m, s));
        EXPECT_EQ(pbx.requests.size(), row.pbxRequests);
        ASSERT_EQ(standIn.requests.size(), 1);  // renewal asked once per call
        EXPECT_EQ(QJsonDocument::fromJson(standIn.requests[0].body).object().value("pin_lookup"), "lookup-120");
        EXPECT_EQ(QJsonDocument::fromJson(standIn.requests[0].body).object().value("platform"), "linux");
        EXPECT_EQ(storedConfig()->sessions[0].talvanePbx->spkiSha256, row.pinAfter);
        // The pin in memory is checked beside the stored one. If only one of them were renewed,
        // the running manager and the next start would use different pins.
        EXPECT_EQ(m->currentConfig()->sessions[0].talvanePbx->spkiSha256, row.pinAfter);
        // The signal follows a changed pin, not a successful retry: the first two rows expect one,
        // the three that keep their pin expect none.
        EXPECT_EQ(renewed, row.pinAfter != row.storedPin ? 1 : 0);
        EXPECT_EQ(m->closedSessionNotice().has_value(), row.notice);
        if (row.notice) {
            EXPECT_EQ(*m->closedSessionNotice(), "The phone system of extension 120 presented a certificate that could not be "
                                                 "verified. Calls through it stay off until your administrator fixes it.");
        }
    }
}

TEST_F(PbxSessionTest, APinTheHeartbeatRenewedIsTheOneTheLogoAndTheConfigurationAreAskedWith) {
    const Certificates& c = Certificates::shared();
    // Stored with a pin the PBX no longer matches; the portal names its current one.
    const ProvisionedSession s = session("120", c.serverPin);
    auto m = managerWith({s});
    // The pin the heartbeat's branding block goes with (the configuration's apply hands on its
    // own block, none here, with the stored link's pin).
    QString brandingPin;
    m->hooks().receiveBranding = [&](const std::optional<QJsonValue>& block, const std::optional<QString>& pin) {
        // The fallback text tells a branding block handed on without a pin from a hook that never
        // got a block, which leaves the string empty.
        if (block) brandingPin = pin.value_or(QStringLiteral("(none)"));
    };
    standIn.handler = [&](const Request&) {
        return Response::json(200, json(QJsonObject{{"platform", "talvane_pbx"}, {"spki_sha256", c.selfSignedPin}}));
    };
    // Both answers say "v2" while the session is stored with "v1", so this one heartbeat leads to
    // a configuration request as well.
    pbx.handler = [&](const Request& r) {
        if (r.path == kConfig)
            return Response::json(200, json(QJsonObject{
                {"config_version", "v2"},
                {"provisioning", QJsonObject{{"sip", QJsonObject{{"domain", "pbx.example"}, {"username", "120"}}}}}}));
        return Response::json(200, json(QJsonObject{{"config_version", "v2"},
                                                    {"branding", QJsonObject{{"version", "b1"}, {"name", "Acme"}}}}));
    };
    // The session passed in still carries the old pin. What follows has to use the renewed one, or
    // the configuration request would fail on the certificate or ask the portal a second time.
    EXPECT_TRUE(heartbeat(*m, s, true));
    EXPECT_EQ(brandingPin, c.selfSignedPin);
    EXPECT_EQ(standIn.requests.size(), 1);  // renewed for the heartbeat, not again for the configuration
    // Checked straight after the callback with no further wait, so the heartbeat may report only
    // once the configuration has been fetched and applied.
    EXPECT_EQ(countAt(pbx, kConfig), 1);
    EXPECT_TRUE(log_.contains("[TalvanePBX] Config ext. 120 applied (v2)"));
    const auto stored = storedConfig();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->sessions[0].talvanePbx->spkiSha256, c.selfSignedPin);
    EXPECT_EQ(stored->sessions[0].talvanePbx->configVersion, "v2");
}

TEST_F(PbxSessionTest, ANewConfigVersionFetchesAndAppliesTheConfigurationOnce) {
    const QString pin = Certificates::shared().selfSignedPin;
    const ProvisionedSession s = session("120", pin);
    auto m = managerWith({s});
    // Captured by reference in the handler, so changing it between two heartbeats is what
    // announces a new configuration.
    QString version = QStringLiteral("v1");
    pbx.handler = [&](const Request& r) {
        if (r.path == kConfig)
            return Response::json(200, json(QJsonObject{
                {"config_version", "v2"},
                {"provisioning", QJsonObject{{"sip", QJsonObject{{"domain", "pbx.example"}, {"username", "120"}}},
                                             {"feature_codes", QJsonObject{{"pickup", "*88"}}}}}}));
        return Response::json(200, json(QJsonObject{{"config_version", version}}));
    };
    EXPECT_TRUE(heartbeat(*m, s));
    EXPECT_EQ(countAt(pbx, kConfig), 0);  // same version: nothing fetched
    version = QStringLiteral("v2");
    EXPECT_TRUE(heartbeat(*m, s));
    EXPECT_EQ(countAt(pbx, kConfig), 1);
    EXPECT_TRUE(log_.contains("[TalvanePBX] Ext. 120: configuration changed — fetching it"));
    EXPECT_TRUE(log_.contains("[TalvanePBX] Config ext. 120 applied (v2)"));
    const auto stored = storedConfig();
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->sessions.size(), 1);
    EXPECT_EQ(stored->sessions[0].talvanePbx->configVersion, "v2");
    // The configuration answer holds no pin, token or provisioning time. Applying it must leave
    // these parts of the stored session as they were, or the phone would lose its access with a
    // refresh.
    EXPECT_EQ(stored->sessions[0].talvanePbx->spkiSha256, pin);
    EXPECT_EQ(stored->sessions[0].sessionToken.toString(), "tok-120");
    EXPECT_EQ(stored->sessions[0].provisionedAt, s.provisionedAt);
    // Shows that the feature codes reach the phone's settings and not just the stored session.
    EXPECT_EQ(settings->featureCodes().pickup, "*88");

    // A session no longer stored gets nothing applied.
    std::optional<bool> done;
    // The PBX still answers this request with a full configuration; it is dropped because
    // extension 999 is not stored. The callback has to run all the same, since a caller may be
    // waiting for it.
    m->refreshTalvanePbxConfig(session("999", pin), [&] { done = true; });
    ASSERT_TRUE(within(kAnswerWaitMs, [&] { return done.has_value(); }));
    EXPECT_TRUE(log_.contains("[TalvanePBX] Config ext. 999: HTTP 200  — nothing applied"));
}

}  // namespace
}  // namespace provtest
