// Keeping provisioned sessions alive against the stand-in: the heartbeat pass (order, the
// primary session's refresh, one pass at a time, the 300 s timer), revocations, sessions the
// service closed (410 confirmed by /status), the suspension and its 900 s recovery probe, and
// the wake.
#include "support.hpp"

#include <QTimer>

namespace provtest {
namespace {

using namespace std::chrono_literals;

const QByteArray kHeartbeat = "/api/provisioning/heartbeat";
const QByteArray kStatus = "/api/provisioning/status";
const QByteArray kPbxHeartbeat = "/api/phone/v1/session/heartbeat";

class SessionsTest : public ProvisioningTest {
protected:
    SessionsTest() : pbx(Certificates::shared().selfSigned, Certificates::shared().selfSignedKey) {}

    static ProvisionedSession plain(const QString& extension) {
        ProvisionedSession s;
        s.sessionToken = SecretText::fromString("tok-" + extension);
        s.sipExtension = extension;
        s.isActive = true;
        s.provisionedAt = QDateTime(QDate(2026, 2, 1), QTime(8, 0), Qt::UTC);
        return s;
    }
    ProvisionedSession linked(const QString& extension) const {
        ProvisionedSession s = plain(extension);
        TalvanePbxLink link;
        link.apiBase = pbx.base() + "/api/phone/v1";
        link.spkiSha256 = Certificates::shared().selfSignedPin;
        link.pinLookup = QStringLiteral("lookup-") + extension;
        link.configVersion = QStringLiteral("v1");
        s.talvanePbx = link;
        return s;
    }
    std::unique_ptr<ProvisioningManager> managerWith(const QList<ProvisionedSession>& sessions, bool suspended = false) {
        ProvisioningConfig c;
        c.sessions = sessions;
        c.wsUrl = QStringLiteral("wss://relay.talvane.test/ws/phone");
        c.suspended = suspended;
        EXPECT_TRUE(secure->saveSecureCodable(c, ProvisioningManager::storageKey));
        auto m = makeManager();
        m->hooks().resetWSReconnect = [this] { calls << QStringLiteral("resetReconnect"); };
        return m;
    }
    // The token a request to the service carries.
    static QString tokenOf(const Request& r) {
        return QJsonDocument::fromJson(r.body).object().value("session_token").toString();
    }
    void pass(ProvisioningManager& m) {
        bool done = false;
        m.sendHeartbeat([&] { done = true; });
        ASSERT_TRUE(within(kAnswerWaitMs, [&] { return done; }));
    }
    bool probe(ProvisioningManager& m) {
        std::optional<bool> got;
        m.attemptStatusRecovery([&](bool active) { got = active; });
        EXPECT_TRUE(within(kAnswerWaitMs, [&] { return got.has_value(); }));
        return got.value_or(false);
    }
    int countAt(const QByteArray& path) const {
        int n = 0;
        for (const Request& r : standIn.requests) n += r.path == path;
        return n;
    }
    QStringList extensionsOf(const ProvisioningManager& m) const {
        QStringList out;
        if (m.currentConfig())
            for (const ProvisionedSession& s : m.currentConfig()->sessions) out << s.sipExtension;
        return out;
    }

    StandIn pbx;
};

TEST_F(SessionsTest, APassBeatsForEverySessionInOrderOneAfterAnotherAndOnlyThePrimaryRefreshes) {
    auto m = managerWith({plain("201"), linked("202"), plain("203")});
    QStringList order;
    int open = 0, mostOpen = 0;
    // Each answer comes a little later, so overlapping requests would show as more than one open.
    const auto answerLater = [&](const QByteArray& body) {
        ++open;
        mostOpen = std::max(mostOpen, open);
        QTimer::singleShot(30, [&] { --open; });
        return Response::json(200, body);
    };
    standIn.handler = [&](const Request& r) {
        order << QString::fromLatin1(r.path) + " " + tokenOf(r);
        const bool first = tokenOf(r) == "tok-201";
        return answerLater(json(QJsonObject{{"status", "active"},
                                            {"feature_codes", QJsonObject{{"pickup", first ? "*77" : "*66"}}},
                                            {"admin_policies", QJsonObject{}},
                                            {"branding", QJsonObject{}}}));
    };
    pbx.handler = [&](const Request& r) {
        order << QString::fromLatin1(r.path) + " " + QString::fromLatin1(r.header("Authorization"));
        return answerLater(R"({"config_version":"v1","admin_policies":{},"branding":{}})");
    };
    pass(*m);
    EXPECT_EQ(order, (QStringList{"/api/provisioning/heartbeat tok-201", "/api/phone/v1/session/heartbeat Bearer tok-202",
                                  "/api/provisioning/heartbeat tok-203"}));
    // Only the first session's answer reached the feature codes, the policy and the branding.
    EXPECT_EQ(calls, (QStringList{"policy", "branding"}));
    EXPECT_EQ(settings->featureCodes().pickup, "*77");
    EXPECT_EQ(QJsonDocument::fromJson(standIn.requests[0].body).object().value("machine_id"),
              "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(log_.contains("[Prov] Heartbeat OK — ext. 203"));
}

TEST_F(SessionsTest, OnePassRunsAtATimeAndTheTimerStartsOneAFullPeriodAfterItsLastStart) {
    auto m = managerWith({plain("201"), plain("202")});
    standIn.handler = [](const Request&) { return Response::json(200, R"({"status":"active"})"); };
    int finished = 0;
    m->sendHeartbeat([&] { ++finished; });
    m->sendHeartbeat([&] { ++finished; });  // a tick while the first pass waits: it joins
    EXPECT_TRUE(m->heartbeatRunning());
    ASSERT_TRUE(within(kAnswerWaitMs, [&] { return finished == 2; }));
    EXPECT_EQ(standIn.requests.size(), 2);  // one per session, not two passes
    EXPECT_TRUE(log_.contains("[Prov] Heartbeat pass already running — joining it"));

    standIn.requests.clear();
    m->startHeartbeatTimer();
    timers->clock.advance(200s);
    m->startHeartbeatTimer();  // restarted: one timer, counting from now
    EXPECT_EQ(timers->running(300s), 1);
    timers->clock.advance(299s);
    QCoreApplication::processEvents();
    EXPECT_EQ(standIn.requests.size(), 0);
    timers->clock.advance(1s);
    ASSERT_TRUE(within(kAnswerWaitMs, [&] { return standIn.requests.size() == 2 && !m->heartbeatRunning(); }));
    EXPECT_TRUE(log_.contains("[Prov] Heartbeat timer started (interval=300s)"));
}

TEST_F(SessionsTest, ARevocationRemovesOnlyItsSessionWipesForTheLastAndALateOneWipesNothing) {
    const QByteArray revoked = R"({"code":"SESSION_REVOKED","wipe_local_config":true,"reason":"left_firm"})";
    struct Row {
        const char* name;
        int stored;
        QByteArray answer;
        bool goneBeforeAnswer;  // the revoked session was removed while its heartbeat waited
        QStringList left;
        bool wiped;
        const char* log;
    };
    const Row rows[] = {
        {"two stored: only this one", 2, revoked, false, {"202"}, false,
         "[Prov] Admin revoked ext. 201 only (reason=left_firm) — 1 other session(s) stay"},
        {"the last one: everything, reason admin_revoke", 1, revoked, false, {}, true,
         "[Prov] Deprovision all locally (reason=admin_revoke, nuclear=true)"},
        {"already gone: nothing", 2, revoked, true, {"202"}, false,
         "[Prov] Heartbeat — SESSION_REVOKED for ext. 201, which is no longer on this computer — nothing to remove"},
        {"without the wipe flag: a good answer", 1,
         R"({"code":"SESSION_REVOKED","wipe_local_config":false,"status":"active"})", false, {"201"}, false,
         "[Prov] Heartbeat OK — ext. 201"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QList<ProvisionedSession> stored{plain("201")};
        if (row.stored == 2) stored << plain("202");
        settings->setAccounts({});
        auto m = managerWith(stored);
        ProvisioningManager* raw = m.get();
        standIn.requests.clear();
        calls.clear();
        log_.clear();
        standIn.handler = [&](const Request& r) {
            if (tokenOf(r) != "tok-201") return Response::json(200, R"({"status":"active"})");
            if (row.goneBeforeAnswer) raw->deprovisionSessionLocally("201");
            return Response::json(200, row.answer);
        };
        pass(*m);
        EXPECT_EQ(extensionsOf(*m), row.left);
        EXPECT_TRUE(log_.contains(QString::fromUtf8(row.log)));
        EXPECT_EQ(calls.contains("alert:Access revoked"), row.wiped);
        EXPECT_EQ(storedConfig().has_value(), !row.left.isEmpty());
        // The pass goes on to the second session unless everything was wiped.
        EXPECT_EQ(standIn.requests.size(), row.stored);
    }
}

TEST_F(SessionsTest, A410ConfirmedByStatusRemovesTheSessionWithItsNoticeAndAnActiveOneReconnects) {
    struct Row {
        const char* name;
        int stored;
        bool suspended;
        Response status;
        QStringList left;
        bool notice;
        QStringList calls;
    };
    const Response closed = Response::json(410, R"({"code":"SESSION_CLOSED"})");
    const Response active = Response::json(200, R"({"success":true,"agent_online":true})");
    const Row rows[] = {
        {"the only session closed", 1, false, closed, {}, true, {"disconnect"}},
        {"one of two closed", 2, false, closed, {"202"}, true, {"connect"}},
        {"still active: reconnect", 1, false, active, {"201"}, false, {"resetReconnect", "connect"}},
        {"still active while suspended: socket stays down", 1, true, active, {"201"}, false, {}},
        {"status unanswered: nothing", 1, false, Response::json(503, "{}"), {"201"}, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QList<ProvisionedSession> stored{plain("201")};
        if (row.stored == 2) stored << plain("202");
        auto m = managerWith(stored, row.suspended);
        m->startHeartbeatTimer();
        m->setShowReprovisionBanner(true);
        m->setClosedSessionNotice(std::nullopt);
        calls.clear();
        log_.clear();
        standIn.handler = [&](const Request& r) {
            if (tokenOf(r) != "tok-201") return Response::json(200, R"({"status":"active"})");
            if (r.path == kHeartbeat) return Response::json(410, R"({"code":"GONE","message":"gone"})");
            return row.status;
        };
        pass(*m);
        EXPECT_EQ(extensionsOf(*m), row.left);
        EXPECT_EQ(calls, row.calls);
        EXPECT_TRUE(log_.contains("[Prov] Heartbeat 410 (server says session revoked) — Ext. 201, asking /status"));
        EXPECT_EQ(m->closedSessionNotice().has_value(), row.notice);
        if (row.notice) {
            EXPECT_EQ(*m->closedSessionNotice(),
                      "Extension 201 was removed from this computer by your administrator's system. To use it again, enter "
                      "a new code from your administrator in Settings → Activation.");
            EXPECT_TRUE(log_.contains("[Prov] /status: kestavon closed the session of ext. 201 (SESSION_CLOSED)"));
        }
        // The banner goes down when the last session was closed; nothing else touches it.
        EXPECT_EQ(m->showReprovisionBanner(), !(row.notice && row.left.isEmpty()));
        EXPECT_EQ(m->heartbeatTimerRunning(), !row.left.isEmpty());
    }
}

TEST_F(SessionsTest, ASuspensionKeepsEverythingAndOnlyAProbeFindingASessionActiveLiftsIt) {
    auto m = managerWith({plain("201"), linked("202")});
    bool active = false;
    standIn.handler = [&](const Request& r) {
        if (r.path == kStatus) return active ? Response::json(200, R"({"status":"active"})") : Response::json(500, "{}");
        return Response::json(200, "{}");
    };
    m->suspendProvisioningRecoverable("force_deprovision");
    EXPECT_TRUE(log_.contains("[Prov] Suspend (recoverable, reason=force_deprovision) — keeping session token, probing /status"));
    EXPECT_EQ(calls, (QStringList{"disconnect", "heartbeat", "recovery"}));
    EXPECT_TRUE(m->currentConfig()->suspended);
    EXPECT_TRUE(storedConfig()->suspended);
    EXPECT_EQ(storedConfig()->sessions.size(), 2);
    EXPECT_TRUE(m->showReprovisionBanner());

    // Suspending again writes nothing, but the banner and both timers restart.
    secure->deleteData(ProvisioningManager::storageKey);
    calls.clear();
    m->suspendProvisioningRecoverable("again");
    EXPECT_FALSE(storedConfig().has_value());
    EXPECT_EQ(calls, (QStringList{"disconnect", "heartbeat", "recovery"}));
    EXPECT_EQ(timers->running(900s), 1);
    ASSERT_TRUE(secure->saveSecureCodable(*m->currentConfig(), ProvisioningManager::storageKey));

    // A tick whose probe gets no verdict leaves the suspension; the PBX session is never asked.
    // (The heartbeat goes on meanwhile.)
    standIn.requests.clear();
    calls.clear();
    timers->clock.advance(900s);
    ASSERT_TRUE(within(kAnswerWaitMs, [&] { return log_.anyStartsWith("[Prov] /status failed (http=500"); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(countAt(kStatus), 1);
    EXPECT_TRUE(m->currentConfig()->suspended);
    EXPECT_TRUE(m->sessionRecoveryTimerRunning());

    // The next tick finds the session active: suspension lifted and stored, banner down, relay back.
    active = true;
    timers->clock.advance(900s);
    ASSERT_TRUE(within(kAnswerWaitMs, [&] { return !m->currentConfig()->suspended; }));
    EXPECT_FALSE(storedConfig()->suspended);
    EXPECT_FALSE(m->showReprovisionBanner());
    EXPECT_FALSE(m->sessionRecoveryTimerRunning());
    EXPECT_EQ(calls, (QStringList{"resetReconnect", "connect"}));
    EXPECT_TRUE(log_.contains("[Prov] Session recovered via /status — restoring provisioning"));
    EXPECT_EQ(timers->running(900s), 0);
}

TEST_F(SessionsTest, AProbeWhileAnotherRunsSendsNothingAndAClosedSessionIsRemovedByIt) {
    auto m = managerWith({plain("201"), plain("202")});
    standIn.handler = [](const Request& r) {
        if (tokenOf(r) == "tok-201") return Response::json(410, R"({"code":"SESSION_CLOSED"})");
        return Response::json(200, R"({"status":"paused"})");
    };
    std::optional<bool> first;
    m->attemptStatusRecovery([&](bool a) { first = a; });
    EXPECT_FALSE(probe(*m));
    EXPECT_TRUE(log_.contains("[Prov] /status recovery already in flight — skipping duplicate"));
    ASSERT_TRUE(within(kAnswerWaitMs, [&] { return first.has_value(); }));
    EXPECT_FALSE(*first);
    EXPECT_EQ(countAt(kStatus), 2);
    EXPECT_EQ(extensionsOf(*m), QStringList{"202"});
    EXPECT_TRUE(log_.contains("[Prov] /status returned unexpected payload for ext. 202 — no verdict"));
}

TEST_F(SessionsTest, AWakeBeatsAndProbesOnceButNeverLiftsASuspension) {
    struct Row {
        const char* name;
        bool suspended;
        bool pbxOnly;
        QStringList paths;
        QStringList calls;
    };
    const Row rows[] = {
        {"active", false, false, {kHeartbeat, kStatus}, {"resetReconnect", "disconnect", "policy", "branding", "connect"}},
        {"suspended", true, false, {kHeartbeat, kStatus}, {"resetReconnect", "disconnect", "policy", "branding"}},
        {"PBX sessions only", false, true, {kPbxHeartbeat}, {"policy", "branding"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto m = managerWith({row.pbxOnly ? linked("202") : plain("201")}, row.suspended);
        QStringList paths;
        standIn.requests.clear();
        standIn.handler = [&](const Request& r) {
            paths << QString::fromLatin1(r.path);
            return Response::json(200, R"({"status":"active"})");
        };
        pbx.handler = [&](const Request& r) {
            paths << QString::fromLatin1(r.path);
            return Response::json(200, R"({"config_version":"v1"})");
        };
        calls.clear();
        log_.clear();
        m->handleSystemWake();
        const QString last = row.pbxOnly ? QString() : row.suspended ? "[Prov] System wake — provisioning is suspended, WS stays down"
                                                                      : "[Prov] /status: session active for ext. 201 (agent_online=false)";
        // The stand-ins see the request before the manager reads the answer: wait for what the answer starts too.
        ASSERT_TRUE(within(kAnswerWaitMs, [&] {
            return paths.size() == row.paths.size() && calls.size() >= row.calls.size() && (last.isEmpty() || log_.contains(last));
        }));
        QCoreApplication::processEvents();
        EXPECT_EQ(paths, row.paths);
        EXPECT_EQ(calls, row.calls);
        EXPECT_EQ(m->currentConfig()->suspended, row.suspended);
    }
}

}  // namespace
}  // namespace provtest
