// Requests to the provisioning service against the HTTPS stand-in, and the pending code entry.
#include "provisioning/pendingcode.hpp"
#include "support.hpp"

#include <QFileInfo>
#include <QNetworkReply>
#include <QRegularExpression>

#include <cmath>

namespace provtest {
namespace {

class RequestsTest : public ProvisioningTest {
protected:
    ProvisioningManager::ApiResult request(ProvisioningManager& m, const QVariantMap& body = {{"session_token", "s"}}) {
        std::optional<ProvisioningManager::ApiResult> got;
        m.apiRequest(QStringLiteral("/heartbeat"), body, [&](ProvisioningManager::ApiResult r) { got = std::move(r); });
        // Every request ends by its answer or its own time-out; the bound only stops a hang
        // (a busy machine takes seconds over a TLS answer of megabytes).
        EXPECT_TRUE(within(kAnswerWaitMs, [&] { return got.has_value(); }));
        return got.value_or(std::unexpected(ProvisioningRequestFailure{}));
    }
};

TEST_F(RequestsTest, AnswersBecomeObjectsOrTheServicesErrorsAndWhatNeverAnsweredStaysANetworkFailure) {
    struct Row {
        const char* name;
        Response response;
        std::optional<ProvisioningAPIError> error;  // none: an object, or a transport failure
        bool transport;
    };
    const Row rows[] = {
        {"200 with an array", Response::json(200, "[1,2]"), ProvisioningAPIError{"PARSE_ERROR", "Failed to parse response", 200}, false},
        {"502 with HTML", {Response::Mode::answer, 502, "<html>bad gateway</html>", "text/html"},
         ProvisioningAPIError{"PARSE_ERROR", "Failed to parse response", 502}, false},
        {"404 with a message only", Response::json(404, R"({"message":"no such session"})"),
         ProvisioningAPIError{"HTTP_404", "no such session", 404}, false},
        {"401 with a number code and message", Response::json(401, R"({"code":5,"message":7})"),
         ProvisioningAPIError{"HTTP_401", "Server error", 401}, false},
        {"403 with the envelope", Response::json(403, R"({"code":"SESSION_REVOKED","message":"Revoked","extra":1})"),
         ProvisioningAPIError{"SESSION_REVOKED", "Revoked", 403}, false},
        {"399 with an object", Response::json(399, R"({"ok":true})"), std::nullopt, false},
        {"dropped connection", Response::drop(), std::nullopt, true},
        {"no answer before the time-out", Response::silent(), std::nullopt, true},
    };
    auto m = makeManager();
    ProvisioningManager::Endpoints e = endpoints();
    e.apiTimeoutMs = kSilentTimeoutMs;
    auto impatient = makeManager(e);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        standIn.requests.clear();
        standIn.handler = [&](const Request&) { return row.response; };
        const auto result = request(row.response.mode == Response::Mode::silent ? *impatient : *m);
        if (!row.error && !row.transport) {
            ASSERT_TRUE(result.has_value());
            EXPECT_TRUE(result->value("ok").toBool());
        } else if (row.transport) {
            ASSERT_FALSE(result.has_value());
            EXPECT_FALSE(result.error().api.has_value());
            EXPECT_NE(result.error().transportError, 0);
        } else {
            ASSERT_FALSE(result.has_value());
            ASSERT_TRUE(result.error().api.has_value());
            EXPECT_EQ(*result.error().api, *row.error);
        }
        // Qt sends a request once more when the connection closes before any answer.
        ASSERT_GE(standIn.requests.size(), 1);
        const Request& sent = standIn.requests[0];
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.path, "/api/provisioning/heartbeat");
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
        EXPECT_EQ(sent.header("Accept"), "application/json");
        EXPECT_EQ(QJsonDocument::fromJson(sent.body).object().value("session_token").toString(), "s");
    }
}

TEST_F(RequestsTest, TlsIsVerifiedAnOversizedAnswerIsCutOffAndABadAddressOrBodyFailsBeforeAnythingIsSent) {
    // Without the test authority the stand-in's certificate is refused: no answer.
    {
        ProvisioningManager::Endpoints e = endpoints();
        e.tls = QSslConfiguration::defaultConfiguration();
        auto m = makeManager(e);
        standIn.handler = [](const Request&) { return Response::json(200, "{}"); };
        const auto result = request(*m);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().transportError, QNetworkReply::SslHandshakeFailedError);
        EXPECT_TRUE(standIn.requests.isEmpty());
    }
    // An answer far beyond any provisioning answer is not buffered whole.
    {
        ProvisioningManager::Endpoints e = endpoints();
        e.maxAnswerBytes = 64 * 1024;
        auto m = makeManager(e);
        standIn.handler = [](const Request&) {
            return Response::json(200, "{\"pad\":\"" + QByteArray(4 * 1024 * 1024, 'x') + "\"}");
        };
        const auto result = request(*m);
        ASSERT_FALSE(result.has_value());
        EXPECT_FALSE(result.error().api.has_value());
        EXPECT_NE(result.error().transportError, 0);
    }
    standIn.requests.clear();
    // A body with a value JSON cannot carry faithfully fails here and is never sent bare.
    auto m = makeManager();
    for (const QVariant& bad : {QVariant(std::nan("")), QVariant(INFINITY), QVariant(QString(QChar(0xD800))),
                                QVariant(QVariantList{QVariant(QDateTime::currentDateTimeUtc())})}) {
        const auto result = request(*m, {{"session_token", "s"}, {"value", bad}});
        ASSERT_FALSE(result.has_value());
        ASSERT_TRUE(result.error().api.has_value());
        EXPECT_EQ(result.error().api->code, "ENCODING");
        EXPECT_EQ(result.error().api->httpStatus, 0);
    }
    EXPECT_TRUE(standIn.requests.isEmpty());
    ProvisioningManager::Endpoints e = endpoints();
    e.serverBaseURL = QStringLiteral("not an address");
    auto bad = makeManager(e);
    const auto result = request(*bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(*result.error().api, (ProvisioningAPIError{"INVALID_URL", "Invalid URL", 0}));
}

TEST_F(RequestsTest, ThePendingCodeRequestIdIsReusedFor1499SecondsAndReplacedAt1500) {
    const QDateTime t0 = clock;
    const QString first = PendingProvisionCode::requestId("201", t0);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(first).hasMatch()) << first.toStdString();
    EXPECT_EQ(QFileInfo(PendingProvisionCode::path()).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_EQ(QFileInfo(appFolder_).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther |
                                                     QFileDevice::WriteGroup | QFileDevice::WriteOther),
              0);
    EXPECT_EQ(PendingProvisionCode::requestId("201", t0.addSecs(1499)), first);
    EXPECT_EQ(PendingProvisionCode::requestId("201", t0.addSecs(-600)), first);  // dated later: recent
    const QString second = PendingProvisionCode::requestId("201", t0.addSecs(1500));
    EXPECT_NE(second, first);
    // Replaced: the new entry counts from 1500 s.
    EXPECT_EQ(PendingProvisionCode::requestId("201", t0.addSecs(1500 + 1499)), second);
    // Another extension, or a case that differs, gets a new id and the entry names it.
    const QString other = PendingProvisionCode::requestId("202", t0.addSecs(1600));
    EXPECT_NE(other, second);
    EXPECT_EQ(readJson(PendingProvisionCode::path()).object().value("extension").toString(), "202");
    // An entry without its time is replaced.
    writeAll(PendingProvisionCode::path(), R"({"extension":"202","request_id":"abc"})");
    EXPECT_NE(PendingProvisionCode::requestId("202", t0), "abc");
    PendingProvisionCode::remove();
    EXPECT_FALSE(QFileInfo::exists(PendingProvisionCode::path()));
    PendingProvisionCode::remove();  // a missing file is no error
}

}  // namespace
}  // namespace provtest
