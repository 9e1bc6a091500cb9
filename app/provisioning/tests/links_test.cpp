// Provisioning links redeemed at the HTTPS stand-in: the outcome by status, the answer's two
// shapes, the read-back from disk that decides whether the pending file goes, and the logs.
#include "support.hpp"

#include <QJsonArray>
#include <QRegularExpression>

namespace provtest {
namespace {

const QString kToken = QStringLiteral("tk7Qp2Lm9Xv4Rb8Nc3Wd6Hy1Jf5Gs0Ze");

QJsonObject canonicalAnswer(const QString& sessionToken = QStringLiteral("sess-201")) {
    QJsonObject answer{{"extension", "201"},
                       {"provisioning",
                        QJsonObject{{"sip", QJsonObject{{"domain", "pbx.example"},
                                                        {"username", "201"},
                                                        {"password", "pw201"},
                                                        {"port", 5070},
                                                        {"transport", "tcp"}}}}}};
    if (!sessionToken.isEmpty()) answer.insert("session_token", sessionToken);
    return answer;
}

class LinksTest : public ProvisioningTest {};

TEST_F(LinksTest, TheOutcomeFollowsTheStatusAndOnlyAVerifiedApplyDropsThePendingFile) {
    struct Row {
        const char* name;
        Response response;
        Kind kind;
        QString text;
        int drops;
    };
    const Row rows[] = {
        {"201 with a valid answer", Response::json(201, json(canonicalAnswer())), Kind::success, {}, 1},
        {"404", Response::json(404, "{}"), Kind::tokenInvalid, {}, 0},
        {"409", Response::json(409, "{}"), Kind::tokenAlreadyUsed, {}, 0},
        {"410", Response::json(410, "{}"), Kind::tokenExpired, {}, 0},
        {"422 with a message", Response::json(422, R"({"message":"Token malformed"})"), Kind::badRequest, "Token malformed", 0},
        {"422 with HTML", Response::json(422, "<html/>"), Kind::badRequest, "The provisioning request was rejected by the server.", 0},
        {"429", Response::json(429, "{}"), Kind::rateLimited, {}, 0},
        {"401", Response::json(401, "{}"), Kind::serverError, "Unexpected server response 401.", 0},
        {"503", Response::json(503, "down"), Kind::serverError, "Server error 503. Try again in a few minutes.", 0},
        {"200 not JSON", Response::json(200, "nope"), Kind::serverError, "Server response could not be parsed.", 0},
        {"200 without SIP", Response::json(200, R"({"b":1,"a":2})"), Kind::serverError, "Server returned invalid SIP credentials.", 0},
        {"200 without a session token", Response::json(200, json(canonicalAnswer({}))), Kind::serverError,
         "Server returned an incomplete configuration.", 0},
        {"dropped", Response::drop(), Kind::networkError,
         "Could not reach the provisioning server. Check your internet connection.", 0},
        {"too slow", Response::silent(), Kind::networkError,
         "Could not reach the provisioning server. Check your internet connection.", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        drops = 0;
        standIn.requests.clear();
        standIn.handler = [&](const Request&) { return row.response; };
        ProvisioningManager::Endpoints e = endpoints();
        if (row.response.mode == Response::Mode::silent) e.consumeTimeoutMs = kSilentTimeoutMs;
        auto m = makeManager(e);
        const auto outcome = consume(*m, kToken, QStringLiteral("0123456789abcdef0123456789abcdef"));
        EXPECT_EQ(outcome.kind, row.kind);
        EXPECT_EQ(outcome.text, row.text);
        EXPECT_EQ(drops, row.drops);
        if (row.kind == Kind::success) {
            EXPECT_EQ(outcome.extension, "201");
            EXPECT_TRUE(log_.contains(QStringLiteral("[Consume] HTTP 200 OK — parsing response payload")));
        }
        ASSERT_GE(standIn.requests.size(), 1);
        const QJsonObject sent = QJsonDocument::fromJson(standIn.requests[0].body).object();
        EXPECT_EQ(standIn.requests[0].path, "/api/talvane-phone/provision/consume");
        EXPECT_EQ(sent.value("token").toString(), kToken);
        EXPECT_EQ(sent.value("request_id").toString(), "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(sent.value("machine_id").toString(), "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(sent.value("app_version").toString(), "2.5.0");
        EXPECT_EQ(sent.value("platform").toString(), "linux");
    }
    // The answer without its session token is refused before its apply, not found missing after it.
    EXPECT_TRUE(log_.contains(QStringLiteral("[Consume] Payload refused, nothing applied: \"session_token\" is missing or blank")));
    EXPECT_FALSE(log_.contains(QStringLiteral("[Consume] Step 1/3")));
}

TEST_F(LinksTest, TheLinkIntakeKeepsThePendingFileOnlyForARetryWorthMaking) {
    struct Row {
        const char* name;
        Response response;
        bool removed;
        QString message;
    };
    const Row rows[] = {
        {"success", Response::json(200, json(canonicalAnswer())), true, "Provisioned extension 201."},
        {"malformed", Response::json(422, "{}"), true, "The provisioning request was rejected by the server."},
        {"expired", Response::json(410, "{}"), true, "This provisioning link has expired. Ask your administrator for a new one."},
        {"used", Response::json(409, "{}"), true, "This provisioning link has already been used."},
        {"unknown", Response::json(404, "{}"), true, "This provisioning link is not valid."},
        {"rate limited", Response::json(429, "{}"), false, "Too many attempts. The app will retry on next launch."},
        {"server error", Response::json(500, "{}"), false, "Server error 500. Try again in a few minutes."},
        {"incomplete", Response::json(200, json(canonicalAnswer({}))), false, "Server returned an incomplete configuration."},
        {"unreachable", Response::drop(), false, "Could not reach the provisioning server. Check your internet connection."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        standIn.handler = [&](const Request&) { return row.response; };
        auto m = makeManager();
        int removals = 0;
        std::optional<QString> message;
        m->redeemLink(SecretText::fromString(kToken), {}, [&] { ++removals; }, [&](QString text) { message = text; });
        ASSERT_TRUE(within(kAnswerWaitMs, [&] { return message.has_value(); }));
        EXPECT_EQ(*message, row.message);
        EXPECT_EQ(removals > 0, row.removed);
    }
}

TEST_F(LinksTest, AnEmptyTokenSendsNothingAndAnEmptyRequestIdGetsAFreshOneEachTime) {
    auto m = makeManager();
    const auto empty = consume(*m, {});
    EXPECT_EQ(empty.kind, Kind::badRequest);
    EXPECT_EQ(empty.text, "Empty token");
    EXPECT_TRUE(standIn.requests.isEmpty());
    standIn.handler = [](const Request&) { return Response::json(410, "{}"); };
    consume(*m, kToken);
    consume(*m, kToken);
    ASSERT_EQ(standIn.requests.size(), 2);
    const QString a = QJsonDocument::fromJson(standIn.requests[0].body).object().value("request_id").toString();
    const QString b = QJsonDocument::fromJson(standIn.requests[1].body).object().value("request_id").toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, b);
}

TEST_F(LinksTest, TheLegacyShapeIsNormalisedAndTheCanonicalOneWins) {
    // Legacy: the SIP block at the top level, "host" for the domain, a transport in odd case.
    QJsonObject legacy{{"session_token", "sess-legacy"},
                       {"sip", QJsonObject{{"host", "PBX.example"}, {"username", "330"}, {"password", "pw"},
                                           {"transport", "uDp"}, {"auth_username", ""}}}};
    standIn.handler = [&](const Request&) { return Response::json(200, json(legacy)); };
    auto m = makeManager();
    auto outcome = consume(*m, kToken);
    ASSERT_EQ(outcome.kind, Kind::success) << outcome.text.toStdString();
    EXPECT_EQ(outcome.extension, "330");  // no "extension": the user name
    ASSERT_EQ(settings->accounts().size(), 1);
    SIPAccount a = settings->accounts()[0];
    EXPECT_EQ(a.domain, "PBX.example");
    EXPECT_EQ(a.port, 5060);
    EXPECT_EQ(a.transport, TransportType::udp);
    EXPECT_EQ(a.name, "Provisioned (330)");
    EXPECT_TRUE(log_.contains(QStringLiteral("[Consume] Payload shape: legacy (top-level sip)")));
    EXPECT_TRUE(log_.contains(QStringLiteral(
        "[Consume] Parsed payload — sip.domain=PBX.example:5060/udp  sip.user=330  ext=330  session_token=present")));

    // Both shapes: the canonical block is used, with "tls" in any case.
    QJsonObject both = canonicalAnswer(QStringLiteral("sess-both"));
    QJsonObject sip = both.value("provisioning").toObject().value("sip").toObject();
    sip.insert("transport", "Tls");
    QJsonObject provisioning = both.value("provisioning").toObject();
    provisioning.insert("sip", sip);
    both.insert("provisioning", provisioning);
    both.insert("sip", QJsonObject{{"domain", "other.example"}, {"username", "999"}});
    standIn.handler = [&](const Request&) { return Response::json(200, json(both)); };
    outcome = consume(*m, kToken);
    ASSERT_EQ(outcome.kind, Kind::success) << outcome.text.toStdString();
    EXPECT_EQ(outcome.extension, "201");
    bool found = false;
    for (const SIPAccount& acc : settings->accounts())
        if (acc.username == "201") {
            found = true;
            EXPECT_EQ(acc.transport, TransportType::tls);
            EXPECT_EQ(acc.port, 5070);
        } else {
            EXPECT_NE(acc.username, "999");
        }
    EXPECT_TRUE(found);
}

// A field the session or the SIP account is made of, given with a value of another kind, refuses
// the answer before anything of it is stored: no account, no session, no relay connection or
// heartbeat with an empty token. JSON null is a missing value and takes the default.
TEST_F(LinksTest, AnAnswerWithAFieldOfAnotherKindIsRefusedWholeAndNothingIsStored) {
    const auto with = [](const char* name, QJsonValue value, bool inSip = true, const char* shape = "canonical") {
        QJsonObject answer = canonicalAnswer();
        answer.insert("extension", "302");
        QJsonObject provisioning = answer.value("provisioning").toObject();
        QJsonObject sip = provisioning.value("sip").toObject();
        sip.insert("username", "302");
        if (inSip)
            sip.insert(name, value);
        else
            answer.insert(name, value);
        if (QLatin1String(shape) == QLatin1String("legacy")) {
            answer.remove("provisioning");
            answer.insert("sip", sip);
        } else {
            provisioning.insert("sip", sip);
            answer.insert("provisioning", provisioning);
        }
        return answer;
    };
    QJsonObject reported = with("port", "abc");
    QJsonObject reportedSip = reported.value("provisioning").toObject().value("sip").toObject();
    reportedSip.insert("transport", QJsonObject{});
    reportedSip.insert("password", 9);
    reported.insert("provisioning", QJsonObject{{"sip", reportedSip}});
    reported.insert("session_token", 5);
    const QString parse = QStringLiteral("Server response could not be parsed.");
    const QString credentials = QStringLiteral("Server returned invalid SIP credentials.");
    struct Row {
        const char* name;
        QJsonObject answer;
        QString text;    // empty: applied
        QString reason;  // of the refusal line
    };
    const Row rows[] = {
        {"token, port, transport and password all of other kinds", reported, parse, "\"session_token\" is not text"},
        {"a number as token", with("session_token", 5, false), parse, "\"session_token\" is not text"},
        {"a number as extension", with("extension", 302, false), parse, "\"extension\" is not text"},
        {"a text as port", with("port", "abc"), credentials, "\"provisioning.sip.port\" is not a port from 1 to 65535"},
        {"a port beyond 65535", with("port", 70000), credentials, "\"provisioning.sip.port\" is not a port from 1 to 65535"},
        {"an object as transport", with("transport", QJsonObject{}), credentials, "\"provisioning.sip.transport\" is not text"},
        {"a number as password", with("password", 9), credentials, "\"provisioning.sip.password\" is not text"},
        {"legacy: a text as port", with("port", "5070", true, "legacy"), credentials, "\"sip.port\" is not a port from 1 to 65535"},
        {"null is missing", with("port", QJsonValue::Null), {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        drops = 0;
        calls.clear();
        log_.clear();
        settings->setAccounts({});
        settings->saveAccounts();
        secure->deleteData(ProvisioningManager::storageKey);
        standIn.handler = [&](const Request&) { return Response::json(200, json(row.answer)); };
        auto m = makeManager();
        const auto outcome = consume(*m, kToken);
        settings->loadAccounts();
        if (row.text.isEmpty()) {
            EXPECT_EQ(outcome.kind, Kind::success) << outcome.text.toStdString();
            ASSERT_EQ(settings->accounts().size(), 1);
            EXPECT_EQ(settings->accounts()[0].port, 5060);
            continue;
        }
        EXPECT_EQ(outcome.kind, Kind::serverError);
        EXPECT_EQ(outcome.text, row.text);
        EXPECT_EQ(drops, 0);  // the pending file stays for the next launch
        EXPECT_TRUE(settings->accounts().isEmpty());
        EXPECT_FALSE(storedConfig().has_value());
        EXPECT_FALSE(m->currentConfig().has_value());
        EXPECT_FALSE(m->isProvisioned());
        EXPECT_FALSE(calls.contains("connect"));
        EXPECT_FALSE(m->heartbeatTimerRunning());
        EXPECT_TRUE(log_.contains(QStringLiteral("[Consume] Payload refused, nothing applied: ") + row.reason))
            << log_.lines().join('\n').toStdString();
    }
}

// An answer without what its session and account are made of (a session token, a SIP domain and
// user name that are more than blanks, a transport the phone has) is refused whole, on the link's
// road and on the connection code's: no account, no session with an empty token, no relay, no
// heartbeat that would send that token on. What the service received is the one request.
TEST_F(LinksTest, AnAnswerLackingWhatItsSessionNeedsIsRefusedBeforeAnythingIsStoredOnEveryRoad) {
    const auto changed = [](std::function<void(QJsonObject& answer, QJsonObject& sip)> edit) {
        QJsonObject answer = canonicalAnswer();
        QJsonObject provisioning = answer.value("provisioning").toObject();
        QJsonObject sip = provisioning.value("sip").toObject();
        edit(answer, sip);
        provisioning.insert("sip", sip);
        answer.insert("provisioning", provisioning);
        return answer;
    };
    const QString credentials = QStringLiteral("Server returned invalid SIP credentials.");
    const QString incomplete = QStringLiteral("Server returned an incomplete configuration.");
    QJsonObject legacyBlank{{"session_token", "sess-9"}, {"sip", QJsonObject{{"host", "pbx.example"}, {"username", " \t"}}}};
    struct Row {
        const char* name;
        QJsonObject answer;
        QString text;
        QString reason;
    };
    const Row rows[] = {
        {"no session token", changed([](auto& a, auto&) { a.remove("session_token"); }), incomplete,
         "\"session_token\" is missing or blank"},
        {"an empty session token", changed([](auto& a, auto&) { a.insert("session_token", ""); }), incomplete,
         "\"session_token\" is missing or blank"},
        {"a blank session token", changed([](auto& a, auto&) { a.insert("session_token", " \t\n "); }), incomplete,
         "\"session_token\" is missing or blank"},
        {"a null session token", changed([](auto& a, auto&) { a.insert("session_token", QJsonValue::Null); }), incomplete,
         "\"session_token\" is missing or blank"},
        {"a blank domain", changed([](auto&, auto& sip) { sip.insert("domain", "   "); }), credentials,
         "the SIP domain is missing or blank"},
        {"a blank user name", changed([](auto&, auto& sip) { sip.insert("username", " "); }), credentials,
         "the SIP user name is missing or blank"},
        {"legacy: a blank user name", legacyBlank, credentials, "the SIP user name is missing or blank"},
        {"transport wss", changed([](auto&, auto& sip) { sip.insert("transport", "wss"); }), credentials,
         "the SIP transport \"wss\" is not UDP, TCP or TLS"},
        {"transport empty", changed([](auto&, auto& sip) { sip.insert("transport", ""); }), credentials,
         "the SIP transport \"\" is not UDP, TCP or TLS"},
        {"transport tls with a blank", changed([](auto&, auto& sip) { sip.insert("transport", "tls "); }), credentials,
         "the SIP transport \"tls \" is not UDP, TCP or TLS"},
    };
    enum class Road { link, code };
    for (const Row& row : rows) {
        for (const Road road : {Road::link, Road::code}) {
            SCOPED_TRACE(std::string(row.name) + (road == Road::link ? " (link)" : " (code)"));
            drops = 0;
            calls.clear();
            log_.clear();
            standIn.requests.clear();
            settings->setAccounts({});
            settings->saveAccounts();
            secure->deleteData(ProvisioningManager::storageKey);
            standIn.handler = [&](const Request& r) {
                if (r.path == "/api/talvane-phone/resolve") return Response::json(200, R"({"platform":"kestavon"})");
                return Response::json(200, json(row.answer));
            };
            auto m = makeManager();
            QString shown;
            if (road == Road::link) {
                const auto outcome = consume(*m, kToken);
                EXPECT_EQ(outcome.kind, Kind::serverError);
                shown = outcome.text;
                EXPECT_EQ(drops, 0);  // the pending file stays: the next launch asks again
            } else {
                const auto outcome = connect(*m, QStringLiteral("201-AB12"));
                EXPECT_EQ(outcome.kind, ProvisioningManager::CodeOutcome::Kind::failed);
                shown = outcome.text;
            }
            EXPECT_EQ(shown, row.text);
            EXPECT_TRUE(log_.contains(QStringLiteral("[Consume] Payload refused, nothing applied: ") + row.reason))
                << log_.lines().join('\n').toStdString();
            settings->loadAccounts();
            EXPECT_TRUE(settings->accounts().isEmpty());
            EXPECT_FALSE(storedConfig().has_value());
            EXPECT_FALSE(m->currentConfig().has_value());
            EXPECT_FALSE(m->isProvisioned());
            EXPECT_FALSE(calls.contains("connect"));
            EXPECT_FALSE(m->heartbeatTimerRunning());
            // An hour on: nothing more reaches the service.
            const qsizetype asked = standIn.requests.size();
            timers->clock.advance(std::chrono::hours(1));
            within(200, [] { return false; });
            EXPECT_EQ(standIn.requests.size(), asked);
            for (const Request& r : standIn.requests) EXPECT_FALSE(r.path.contains("heartbeat")) << r.path.toStdString();
        }
    }
}

// A session token, SIP domain or user name that holds no character a person could see (zero-width
// and word-joining marks, the byte-order mark, direction controls, blanks of any width, controls,
// fillers) is as good as empty: the answer is refused whole on every road, nothing stored, PBX
// mode left alone. One with a visible character is kept exactly as the server gave it, the
// invisible ones around it included.
TEST_F(LinksTest, AFieldHoldingNoVisibleCharacterIsRefusedOnEveryRoadAndAVisibleOneKeptAsGiven) {
    const QString pbxApi = standIn.base() + QStringLiteral("/api/phone/v1");
    const auto answerFor = [&](bool pbx, const QString& token, const QString& domain, const QString& user) {
        QJsonObject provisioning{{"sip", QJsonObject{{"domain", domain}, {"username", user}, {"password", "pw"}}}};
        if (pbx) provisioning.insert("talvane_pbx", QJsonObject{{"api_base", pbxApi}});
        return QJsonObject{{"extension", "201"}, {"session_token", token}, {"provisioning", provisioning}};
    };
    const QString incomplete = QStringLiteral("Server returned an incomplete configuration.");
    const QString credentials = QStringLiteral("Server returned invalid SIP credentials.");
    const QString pbxIncomplete = QStringLiteral("The phone system sent an incomplete configuration. Contact your administrator.");
    struct Row {
        const char* name;
        QString token, domain, user;
        QString refused;  // the link's and the code's text; empty: provisioned
    };
    const QString ok = QStringLiteral("sess-201");
    const Row rows[] = {
        {"zero-width space and word joiner", QString::fromUtf16(u"\u200b\u2060"), "pbx.example", "201", incomplete},
        {"byte-order mark", QString::fromUtf16(u"\ufeff"), "pbx.example", "201", incomplete},
        {"direction controls", QString::fromUtf16(u"\u202e\u2066\u2069\u200f"), "pbx.example", "201", incomplete},
        {"no-break and ideographic spaces", QString::fromUtf16(u"\u00a0\u3000"), "pbx.example", "201", incomplete},
        {"controls and a line separator", QString::fromUtf16(u"\u0001\u007f\u0085\u2028"), "pbx.example", "201", incomplete},
        {"a tag character", QString::fromUtf16(u"\U000E0001\U000E0074"), "pbx.example", "201", incomplete},
        {"fillers and a variation selector", QString::fromUtf16(u"\u3164\u115f\ufe0f\u034f"), "pbx.example", "201", incomplete},
        {"an invisible domain", ok, QString::fromUtf16(u"\u200b\u00a0"), "201", credentials},
        {"an invisible user name", ok, "pbx.example", QString::fromUtf16(u"\u2060\ufeff"), credentials},
        {"visible, with invisible ones around", QString::fromUtf16(u"\u200bsess\u00a0201\u2060"), "pbx.example", "201", {}},
        {"one visible letter", QString::fromUtf16(u"\u200b\u03a9"), "pbx.example", "201", {}},
    };
    enum class Road { link, code, pbx };
    for (const Row& row : rows) {
        for (const Road road : {Road::link, Road::code, Road::pbx}) {
            const char* roadName = road == Road::link ? "link" : road == Road::code ? "code" : "pbx";
            SCOPED_TRACE(std::string(row.name) + " (" + roadName + ")");
            calls.clear();
            settings->setAccounts({});
            settings->saveAccounts();
            secure->deleteData(ProvisioningManager::storageKey);
            const QByteArray answer = json(answerFor(road == Road::pbx, row.token, row.domain, row.user));
            standIn.handler = [&](const Request& r) {
                if (r.path == "/api/talvane-phone/resolve")
                    return Response::json(200, road != Road::pbx ? QByteArray(R"({"platform":"kestavon"})")
                                                                 : json(QJsonObject{{"platform", "talvane_pbx"},
                                                                                    {"provisioning_urls", QJsonArray{standIn.base()}},
                                                                                    {"spki_sha256", Certificates::shared().serverPin}}));
                if (r.path == "/api/phone/v1/hello") return Response::json(200, R"({"app":"talvane-phone","contract":"1.2"})");
                return Response::json(200, answer);
            };
            settings->setPbxConnectionMode(PBXConnectionMode::disabled);
            auto m = makeManager();
            bool provisioned = false;
            QString shown;
            if (road == Road::link) {
                const auto outcome = consume(*m, kToken);
                provisioned = outcome.kind == Kind::success;
                shown = outcome.text;
            } else {
                const auto outcome = connect(*m, QStringLiteral("201-AB12"));
                provisioned = outcome.kind == ProvisioningManager::CodeOutcome::Kind::connected;
                if (!provisioned) shown = outcome.text;
            }
            settings->loadAccounts();
            if (!row.refused.isEmpty()) {
                EXPECT_FALSE(provisioned);
                EXPECT_EQ(shown.toStdString(), (road == Road::pbx ? pbxIncomplete : row.refused).toStdString());
                EXPECT_TRUE(settings->accounts().isEmpty());
                EXPECT_FALSE(storedConfig().has_value());
                EXPECT_FALSE(m->isProvisioned());
                EXPECT_EQ(settings->pbxConnectionMode(), PBXConnectionMode::disabled);
                EXPECT_FALSE(calls.contains("connect"));
                continue;
            }
            ASSERT_TRUE(provisioned) << shown.toStdString();
            const auto stored = storedConfig();
            ASSERT_TRUE(stored.has_value());
            ASSERT_EQ(stored->sessions.size(), 1);
            EXPECT_EQ(stored->sessions[0].sessionToken.toString(), row.token);
            EXPECT_EQ(settings->pbxConnectionMode(), PBXConnectionMode::agent);
        }
    }
}

// The transfer time-out notices only silence: a service that sends a byte every 2 s would hold
// the redemption for ever. It ends at its 15 s bound in all, on the manager's clock.
TEST_F(LinksTest, ATrickledAnswerIsGivenUpAtTheRequestsBoundOnTheLinkAndTheCodeRoad) {
    const int bound = ProvisioningManager::defaultEndpoints().consumeTimeoutMs;
    ASSERT_EQ(bound, ProvisioningManager::defaultEndpoints().codeTimeoutMs);
    for (const bool code : {false, true}) {
        SCOPED_TRACE(code ? "code" : "link");
        log_.clear();
        standIn.requests.clear();
        standIn.held.clear();
        standIn.handler = [](const Request& r) {
            if (r.path == "/api/talvane-phone/resolve") return Response::json(200, R"({"platform":"kestavon"})");
            return Response::held();
        };
        auto m = makeManager();
        std::optional<QString> shown;
        if (code)
            m->connectWithCode(QStringLiteral("201-AB12"), [&](ProvisioningManager::CodeOutcome o) { shown = o.text; });
        else
            m->consumeProvisionToken(SecretText::fromString(kToken), {}, [this] { ++drops; },
                                     [&](ProvisioningManager::ConsumeOutcome o) { shown = o.text; });
        ASSERT_TRUE(within(kAnswerWaitMs, [&] { return standIn.held.size() == 1; }));
        QSslSocket* line = standIn.held.first();
        ASSERT_TRUE(line);
        line->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n{");
        // A byte every 2 s of the clock: never silent, never done.
        for (int passed = 0; passed + 2000 < bound; passed += 2000) {
            timers->clock.advance(std::chrono::seconds(2));
            line->write(" ");
            line->flush();
            within(20, [] { return false; });
            ASSERT_FALSE(shown.has_value()) << passed << " ms";
        }
        timers->clock.advance(std::chrono::seconds(2));
        ASSERT_TRUE(within(kAnswerWaitMs, [&] { return shown.has_value(); }));
        EXPECT_EQ(*shown, code ? QStringLiteral("Could not reach the provisioning server. Check your internet connection, then "
                                                "enter the code again.")
                               : QStringLiteral("Could not reach the provisioning server. Check your internet connection."));
        const QString prefix = code ? QStringLiteral("[Code] ") : QStringLiteral("[Consume] ");
        EXPECT_TRUE(log_.contains(prefix + QStringLiteral("HTTP 200 error: timed out: no whole answer within 15 s")))
            << log_.lines().join('\n').toStdString();
        for (const QString& l : log_.lines()) EXPECT_FALSE(l.contains(QStringLiteral(" bytes)"))) << l.toStdString();
        EXPECT_TRUE(settings->accounts().isEmpty());
    }
    EXPECT_EQ(drops, 0);
}

// Each way a redemption can fail is told for what it is, on the link's road, the connection
// code's and the maker's PBX's: nothing came (a dropped line, or silence until the time-out,
// before the status or in the middle of the body, which the log names as such), a refusal by status, an answer cut short of the length it
// declared or larger than any configuration (from a server that was reached: never told as
// one out of reach), and a whole answer that is no configuration. A cut or too large answer is
// never logged as an answer of its size, nothing of any of them is stored, and the pending
// file stays for the next attempt.
TEST_F(LinksTest, EveryFailureIsToldForWhatItIsOnTheLinkTheCodeAndThePbxRoad) {
    const QByteArray whole = json(canonicalAnswer());
    const QString linkUnreachable = QStringLiteral("Could not reach the provisioning server. Check your internet connection.");
    const QString codeUnreachable =
        QStringLiteral("Could not reach the provisioning server. Check your internet connection, then enter the code again.");
    const QString pbxUnreachable = QStringLiteral("The phone system cannot be reached. Try again in a few minutes.");
    struct Row {
        const char* name;
        Response response;
        Kind linkKind;
        QString link, code, pbx;  // what the user is told on each road
        QString logged;           // how each road's log line names the failure (empty: not checked)
    };
    const Row rows[] = {
        {"dropped", Response::drop(), Kind::networkError, linkUnreachable, codeUnreachable, pbxUnreachable, {}},
        {"silent", Response::silent(), Kind::networkError, linkUnreachable, codeUnreachable, pbxUnreachable,
         "timed out: nothing came for 5 s"},
        {"silent in the middle of its body", Response::stalled(200, whole.left(101), whole.size()), Kind::networkError,
         linkUnreachable, codeUnreachable, pbxUnreachable, "timed out: nothing came for 5 s"},
        {"503 in HTML", Response::json(503, "<html>busy</html>"), Kind::serverError,
         "Server error 503. Try again in a few minutes.", "Server error 503. Try again in a few minutes.",
         "The code was refused (HTTP 503).", {}},
        {"cut", Response::cut(200, whole.left(101), whole.size()), Kind::serverError,
         "The provisioning server's answer was cut off. Try again in a few minutes.",
         "The provisioning server's answer was cut off. Enter the code again.",
         "The phone system's answer was cut off. Try again in a few minutes.", "answer cut off after 101 bytes"},
        {"too large", Response::json(200, "{\"pad\":\"" + QByteArray(8000, 'x') + "\"}"), Kind::serverError,
         "The provisioning server's answer is too large to be a configuration.",
         "The provisioning server's answer is too large to be a configuration. Enter the code again.",
         "The phone system's answer is too large to be a configuration. Contact your administrator.",
         "answer larger than 4096 bytes, not read"},
        {"200 in HTML", Response::json(200, "<html>ok</html>"), Kind::serverError, "Server response could not be parsed.",
         "Server response could not be parsed.", "The phone system sent an incomplete configuration. Contact your administrator.",
         {}},
    };
    const QByteArray kestavon = R"({"platform":"kestavon"})";
    const QByteArray toPbx = json(QJsonObject{{"platform", "talvane_pbx"},
                                              {"provisioning_urls", QJsonArray{standIn.base()}},
                                              {"spki_sha256", Certificates::shared().serverPin}});
    enum class Road { link, code, pbx };
    for (const Row& row : rows) {
        for (const Road road : {Road::link, Road::code, Road::pbx}) {
            const char* roadName = road == Road::link ? "link" : road == Road::code ? "code" : "pbx";
            SCOPED_TRACE(std::string(row.name) + " (" + roadName + ")");
            log_.clear();
            drops = 0;
            standIn.requests.clear();
            standIn.handler = [&](const Request& r) {
                if (r.path == "/api/talvane-phone/resolve") return Response::json(200, road == Road::pbx ? toPbx : kestavon);
                if (r.path == "/api/phone/v1/hello") return Response::json(200, R"({"app":"talvane-phone","contract":"1.2"})");
                return row.response;
            };
            ProvisioningManager::Endpoints e = endpoints();
            e.maxAnswerBytes = 4096;
            if (row.response.mode == Response::Mode::silent || row.response.mode == Response::Mode::stalled)
                e.consumeTimeoutMs = e.codeTimeoutMs = e.pbxTimeoutMs = kSilentTimeoutMs;
            auto m = makeManager(e);
            QString shown;
            if (road == Road::link) {
                const auto outcome = consume(*m, kToken);
                EXPECT_EQ(outcome.kind, row.linkKind);
                shown = outcome.text;
                EXPECT_EQ(drops, 0);
            } else {
                const auto outcome = connect(*m, QStringLiteral("201-AB12"));
                EXPECT_EQ(outcome.kind, ProvisioningManager::CodeOutcome::Kind::failed);
                shown = outcome.text;
            }
            EXPECT_EQ(shown.toStdString(), (road == Road::link ? row.link : road == Road::code ? row.code : row.pbx).toStdString());
            // The request that failed went where the road goes.
            ASSERT_FALSE(standIn.requests.isEmpty());
            EXPECT_EQ(standIn.requests.last().path, road == Road::link   ? "/api/talvane-phone/provision/consume"
                                                    : road == Road::code ? "/api/talvane-phone/provision/code"
                                                                         : "/api/phone/v1/provision");
            const QString prefix = road == Road::link   ? QStringLiteral("[Consume] HTTP ")
                                   : road == Road::code ? QStringLiteral("[Code] HTTP ")
                                                        : QStringLiteral("[TalvanePBX] Provision failed: ");
            bool named = row.logged.isEmpty();
            for (const QString& l : log_.lines()) {
                named = named || (l.startsWith(prefix) && l.contains(row.logged));
                EXPECT_FALSE(l.contains(QStringLiteral("OperationCanceled")) || l.contains(QStringLiteral("Operation canceled")))
                    << l.toStdString();
                if (row.logged.startsWith(QStringLiteral("answer"))) {
                    EXPECT_FALSE(l.startsWith(QStringLiteral("[Consume] HTTP 200  (")) || l.startsWith(QStringLiteral("[Code] HTTP 200  (")))
                        << l.toStdString();
                }
            }
            EXPECT_TRUE(named) << log_.lines().join('\n').toStdString();
            settings->loadAccounts();
            EXPECT_TRUE(settings->accounts().isEmpty());
            EXPECT_FALSE(storedConfig().has_value());
        }
    }
}

TEST_F(LinksTest, NoPartOfTheTokenReachesALogAlsoWhenTheBodyIsCutAt400Characters) {
    // The service echoes the token right across the 400-character cut.
    const QByteArray body = "{\"error\":\"" + QByteArray(369, 'x') + "\",\"token\":\"" + kToken.toUtf8() + "\"}";
    ASSERT_GT(body.indexOf(kToken.toUtf8()) + kToken.size(), 400);
    ASSERT_LT(body.indexOf(kToken.toUtf8()), 400);
    for (int status : {503, 404, 422, 418}) {
        standIn.handler = [&](const Request&) { return Response::json(status, body); };
        auto m = makeManager();
        consume(*m, kToken);
    }
    const QStringList lines = log_.lines();
    ASSERT_FALSE(lines.isEmpty());
    bool cut = false;
    for (const QString& line : lines) {
        for (qsizetype i = 0; i + 8 <= kToken.size(); ++i)
            EXPECT_FALSE(line.contains(kToken.mid(i, 8))) << line.toStdString();
        cut = cut || line.endsWith(QStringLiteral("…)")) || line.endsWith(QStringLiteral("…"));
    }
    EXPECT_TRUE(cut);
}

}  // namespace
}  // namespace provtest
