// The maker's PBX: its certificate is trusted by the pin of its public key alone, discovery
// asks each https candidate's "/hello", and a code the portal sends there is provisioned from it.
#include "provisioning/talvanepbxclient.hpp"
#include "support.hpp"
#include "testing/refusingport.hpp"

#include <QCryptographicHash>
#include <QTcpServer>

namespace provtest {
namespace {

using CodeOutcome = ProvisioningManager::CodeOutcome;
using Failure = TalvanePbxClient::Failure;

// The product's time-outs for a PBX's requests and for each candidate's probe.
const int kPbxTimeoutMs = ProvisioningManager::defaultEndpoints().pbxTimeoutMs;
const int kProbeTimeoutMs = ProvisioningManager::defaultEndpoints().pbxProbeTimeoutMs;

// Most checks call the client's static functions directly through send, findPbx and download; the
// provisioning tests go through a manager, with standIn as the portal that names the PBX.
class PbxTest : public ProvisioningTest {
protected:
    PbxTest() : pbx(Certificates::shared().selfSigned, Certificates::shared().selfSignedKey) {}

    TalvanePbxClient::Options options() const {
        TalvanePbxClient::Options o;
        // With this TLS set-up standIn's certificate is accepted without a pin and the self-signed
        // one of pbx is not, which is the difference the pin tests build on.
        o.tls = clientTls();
        return o;
    }
    // Waits for the callback and returns its result: a reply with any HTTP status, or a failure
    // when no usable answer came. Leaving out the pin leaves the decision to the certificate
    // authorities.
    TalvanePbxClient::SendResult send(const QString& address, const std::optional<QString>& pin,
                                      const std::optional<SecretText>& token = std::nullopt,
                                      const std::optional<QJsonObject>& body = std::nullopt) {
        std::optional<TalvanePbxClient::SendResult> got;
        QObject context;
        TalvanePbxClient::send("POST", address, token, body, pin, kPbxTimeoutMs, options(), &context,
                               [&](TalvanePbxClient::SendResult r) { got = r; });
        EXPECT_TRUE(within(kAnswerWaitMs, [&] { return got.has_value(); }));
        // Used only after the wait has failed the test. Its kind is the one a real connection
        // failure has, so the expectation above is what tells the two apart.
        return got.value_or(std::unexpected(Failure{Failure::Kind::unreachable, "no answer"}));
    }
    // The least an address has to answer to count as a PBX: discovery looks at the app name and
    // writes the contract version to the log.
    static Response hello() { return Response::json(200, R"({"app":"talvane-phone","contract":"1.2"})"); }

    StandIn pbx;  // self-signed, named pbx.other, reached as 127.0.0.1
};

TEST_F(PbxTest, ThePinIsTheSha256OfThePublicKeyAsOpensslComputesIt) {
    const Certificates& c = Certificates::shared();
    // A SHA-256 is 32 bytes, so 64 hex digits. This also keeps the comparisons below from passing
    // with two empty strings.
    ASSERT_EQ(c.serverPin.size(), 64);
    EXPECT_EQ(TalvanePbxClient::spkiSha256(c.server), c.serverPin);
    EXPECT_EQ(TalvanePbxClient::spkiSha256(c.selfSigned), c.selfSignedPin);
    EXPECT_NE(c.serverPin, c.selfSignedPin);

    // The key info is read out of the certificate's own bytes, and only out of a certificate.
    const QByteArray server = c.server.toDer();
    const QByteArray selfSigned = c.selfSigned.toDer();
    const auto found = TalvanePbxClient::subjectPublicKeyInfo(server);
    ASSERT_TRUE(found.has_value());
    // The result has to be a piece of the certificate's own bytes, not a key encoded anew, since
    // another encoding of the same key would give another hash.
    ASSERT_TRUE(server.contains(*found));
    EXPECT_EQ(QString::fromLatin1(QCryptographicHash::hash(*found, QCryptographicHash::Sha256).toHex()), c.serverPin);
    QByteArray indefinite = server;
    // Byte 1 is the length byte of the outermost DER element. The value 0x80 announces an
    // indefinite length, which DER does not allow, so reading has to stop there.
    indefinite[1] = static_cast<char>(0x80);
    QByteArray signatureChanged = server;
    // A certificate ends with its signature, so flipping the lowest bit of the last byte breaks
    // the signature while each length and the key info stay intact.
    signatureChanged[signatureChanged.size() - 1] = static_cast<char>(signatureChanged.back() ^ 1);
    struct Row {
        const char* name;
        QByteArray der;
        std::optional<QByteArray> spki;
    };
    // Bytes after the certificate are ignored because its outer length says where it ends. Cut
    // short by one byte, that length promises more than is there and nothing is returned. The key
    // info alone is well-formed DER too, but lacks the structure of a certificate.
    const Row rows[] = {
        {"another certificate", selfSigned, TalvanePbxClient::subjectPublicKeyInfo(selfSigned)},
        {"bytes after the certificate", server + QByteArray("\x00\x01", 2), found},
        {"a changed signature: read, not verified", signatureChanged, found},
        {"indefinite length", indefinite, std::nullopt},
        {"cut short", server.left(server.size() - 1), std::nullopt},
        {"the key info alone", *found, std::nullopt},
        {"nothing", QByteArray(), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TalvanePbxClient::subjectPublicKeyInfo(row.der), row.spki);
    }
    // The first row's expected value comes from the function under test, so the loop proves little
    // for it. These checks add that it exists, lies within that certificate and differs from the
    // other key info.
    ASSERT_TRUE(rows[0].spki.has_value());
    EXPECT_TRUE(selfSigned.contains(*rows[0].spki));
    EXPECT_NE(*rows[0].spki, *found);
}

// A pin replaces the usual checks in both directions: it lets in a self-signed certificate made
// out to another host name, and it turns away one the authorities vouch for when the key is
// another.
TEST_F(PbxTest, WithAPinOnlyThePinDecidesAndAMismatchSendsNoRequest) {
    const Certificates& c = Certificates::shared();
    standIn.handler = [](const Request&) { return hello(); };
    pbx.handler = [](const Request&) { return hello(); };
    // Mismatch and unreachable are kept apart because a wrong pin can be renewed through the
    // portal, while a certificate refused without a pin counts as a failed connection.
    enum class Want { reply, mismatch, unreachable };
    struct Row {
        const char* name;
        StandIn* server;
        std::optional<QString> pin;
        Want want;
    };
    // The empty string in the fourth row must behave like no pin. Taken as a pin it would match no
    // key and give a mismatch instead of unreachable.
    const Row rows[] = {
        {"self-signed, its pin, another host name", &pbx, c.selfSignedPin, Want::reply},
        {"self-signed, its pin in capitals", &pbx, c.selfSignedPin.toUpper(), Want::reply},
        {"self-signed without a pin", &pbx, std::nullopt, Want::unreachable},
        {"self-signed, an empty pin is none", &pbx, QString(), Want::unreachable},
        {"self-signed, another key's pin", &pbx, c.serverPin, Want::mismatch},
        {"valid for the authorities, another key's pin", &standIn, c.selfSignedPin, Want::mismatch},
        {"valid for the authorities, its pin", &standIn, c.serverPin, Want::reply},
        {"valid for the authorities, no pin", &standIn, std::nullopt, Want::reply},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.server->requests.clear();
        const auto got = send(row.server->base() + "/api/phone/v1/hello", row.pin);
        switch (row.want) {
        case Want::reply:
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->status, 200);
            EXPECT_EQ(got->body.value("app"), "talvane-phone");
            EXPECT_EQ(row.server->requests.size(), 1);
            break;
        case Want::mismatch:
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, Failure::Kind::pinMismatch);
            // The server completes the handshake but must see no request. A token or code sent
            // before the pin is compared would already be in the hands of the wrong server.
            EXPECT_TRUE(row.server->requests.isEmpty());
            break;
        case Want::unreachable:
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, Failure::Kind::unreachable);
            EXPECT_TRUE(row.server->requests.isEmpty());
            break;
        }
    }
    // The request as it leaves: bearer token, JSON body.
    pbx.requests.clear();
    // The reply is ignored here; only what the server recorded matters. The body is compared as
    // exact bytes, so the JSON has to be compact.
    send(pbx.base() + "/x", c.selfSignedPin, SecretText::fromString("tok"), QJsonObject{{"a", 1}});
    ASSERT_EQ(pbx.requests.size(), 1);
    EXPECT_EQ(pbx.requests[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(pbx.requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(pbx.requests[0].body, R"({"a":1})");
}

TEST_F(PbxTest, PlainHttpNeverReachesTheNetworkAndErrorStatusesAreReplies) {
    QTcpServer plain;
    // Port 0 lets the system choose a free port. The server really listens, so a plain connection
    // would succeed and show up as pending later in this test.
    ASSERT_TRUE(plain.listen(QHostAddress::LocalHost, 0));
    const QString http = QStringLiteral("http://127.0.0.1:%1").arg(plain.serverPort());
    // Two of these fail on their scheme and one has https but no host; each must end with the same
    // failure and text, before a connection is tried.
    for (const QString& address : {http + "/api/phone/v1/hello", QStringLiteral("https:///nohost"), QStringLiteral("ftp://x/")}) {
        const auto got = send(address, std::nullopt);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), (Failure{Failure::Kind::unreachable, "not an https address"}));
    }
    // The second answer is labelled as JSON but holds markup, so its body cannot be parsed.
    pbx.handler = [](const Request& r) {
        return r.path == "/json" ? Response::json(500, R"({"error":"boom","message":"Down."})") : Response::json(502, "<html>");
    };
    auto got = send(pbx.base() + "/json", Certificates::shared().selfSignedPin);
    // A 500 is a value and not a failure: the PBX was reached, and callers need its status and
    // error text to decide what to do.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 500);
    EXPECT_EQ(got->error(), "boom");
    EXPECT_EQ(got->message(), "Down.");
    got = send(pbx.base() + "/html", Certificates::shared().selfSignedPin);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 502);
    // A body that cannot be parsed becomes an empty object and the status is kept. The error is
    // then an empty text, while the message is absent altogether.
    EXPECT_TRUE(got->body.isEmpty());
    EXPECT_EQ(got->error(), "");
    EXPECT_FALSE(got->message().has_value());

    // Discovery skips http, a foreign certificate, a server that is no PBX and a closed port.
    const testsupport::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    const QString closedBase = QStringLiteral("https://127.0.0.1:%1").arg(closed.port());
    pbx.handler = [](const Request& r) {
        return r.path == "/api/phone/v1/hello" ? hello() : Response::json(404, "{}");
    };
    pbx.requests.clear();
    // The outer optional says whether the callback has run, the inner one whether a PBX was found.
    // One level could not tell "still waiting" from "none".
    std::optional<std::optional<QString>> found;
    QObject context;
    // The only PBX stands last, so the three candidates before it must each be passed over without
    // ending the search. Its address goes in with a slash at the end and has to come back without
    // it.
    TalvanePbxClient::findPbx({http + "/", standIn.base(), closedBase, pbx.base() + "/"}, Certificates::shared().selfSignedPin,
                              kProbeTimeoutMs, options(), &context, [&](std::optional<QString> f) { found = f; });
    ASSERT_TRUE(within(kAnswerWaitMs, [&] { return found.has_value(); }));
    EXPECT_EQ(*found, pbx.base());
    // Proves the http candidate was skipped by its address alone, since this server would have
    // accepted a connection.
    EXPECT_FALSE(plain.hasPendingConnections());
    EXPECT_TRUE(standIn.requests.isEmpty());
    ASSERT_EQ(pbx.requests.size(), 1);
    EXPECT_EQ(pbx.requests[0].path, "/api/phone/v1/hello");
    EXPECT_TRUE(log_.contains("[TalvanePBX] Skipped " + http + ": not https"));
    EXPECT_TRUE(log_.contains("[TalvanePBX] 127.0.0.1: certificate does not match the pin"));
    EXPECT_TRUE(log_.anyStartsWith("[TalvanePBX] 127.0.0.1 unreachable: "));
    EXPECT_TRUE(log_.contains("[TalvanePBX] 127.0.0.1 answers (contract 1.2)"));

    standIn.handler = [](const Request&) { return Response::json(200, R"({"app":"other"})"); };
    // Emptied first, otherwise the wait below would end at once on the result of the previous
    // search.
    found.reset();
    // Without a pin standIn's certificate passes, so this candidate is turned down by its answer:
    // HTTP 200, but with another app name.
    TalvanePbxClient::findPbx({standIn.base()}, std::nullopt, kProbeTimeoutMs, options(), &context,
                              [&](std::optional<QString> f) { found = f; });
    ASSERT_TRUE(within(kAnswerWaitMs, [&] { return found.has_value(); }));
    EXPECT_FALSE(found->has_value());
    EXPECT_TRUE(log_.contains("[TalvanePBX] 127.0.0.1 is not a Talvane PBX (HTTP 200)"));
}

// A code goes to the portal, which names the PBX address and pin; discovery then asks for
// "/hello", and only after that is the code sent to "/provision". Unless that answer is complete,
// neither an account nor a session may remain.
TEST_F(PbxTest, ACodeThePortalSendsToThePbxIsProvisionedFromItOnlyWhenItsAnswerIsComplete) {
    const QString pin = Certificates::shared().selfSignedPin;
    const QString apiBase = pbx.base() + "/api/phone/v1";
    // Builds a complete answer around the given api_base. The incomplete variants below each
    // change one thing in it, so a refusal can come only from that change.
    const auto provisionAnswer = [&](const QString& base) {
        return QJsonObject{{"session_token", "tok-120"},
                           {"provisioning", QJsonObject{{"sip", QJsonObject{{"domain", "pbx.example"}, {"username", "120"}}},
                                                        {"talvane_pbx", QJsonObject{{"api_base", base},
                                                                                    {"firm_id", 7},
                                                                                    {"config_version", "v1"}}}}}};
    };
    const auto failed = [](const char* text) { return CodeOutcome{CodeOutcome::Kind::failed, text}; };
    const char* incomplete = "The phone system sent an incomplete configuration. Contact your administrator.";
    QJsonObject noToken = provisionAnswer(apiBase);
    noToken.remove("session_token");
    QJsonObject textPort = provisionAnswer(apiBase);
    // toObject returns a copy, so the changed sections have to be inserted into the answer again
    // for the change to count.
    QJsonObject textPortSections = textPort.value("provisioning").toObject();
    textPortSections.insert("sip", QJsonObject{{"domain", "pbx.example"}, {"username", "120"}, {"port", "abc"}});
    textPort.insert("provisioning", textPortSections);
    QJsonObject blankToken = provisionAnswer(apiBase);
    blankToken.insert("session_token", "  ");
    QJsonObject otherTransport = provisionAnswer(apiBase);
    QJsonObject otherTransportSections = otherTransport.value("provisioning").toObject();
    otherTransportSections.insert("sip", QJsonObject{{"domain", "pbx.example"}, {"username", "120"}, {"transport", "sctp"}});
    otherTransport.insert("provisioning", otherTransportSections);
    QJsonObject otherExtension = provisionAnswer(apiBase + "/");
    // The SIP user name stays "120", so the expected outcome "121" shows that the extension named
    // at the top level wins over it.
    otherExtension.insert("extension", "121");
    struct Row {
        const char* name;
        Response provision;
        CodeOutcome outcome;
    };
    // The 90 seconds of the rate limit are told as 2 minutes, rounded up so that nobody tries too
    // early. The complete row has to stay last, because the checks after the loop read the session
    // it stored.
    const Row rows[] = {
        {"http api_base", Response::json(200, json(provisionAnswer("http://127.0.0.1/api"))), failed(incomplete)},
        {"https api_base without a host", Response::json(200, json(provisionAnswer("https:///api"))), failed(incomplete)},
        {"no session token", Response::json(200, json(noToken)), failed(incomplete)},
        {"a text as SIP port", Response::json(200, json(textPort)), failed(incomplete)},
        {"a blank session token", Response::json(200, json(blankToken)), failed(incomplete)},
        {"a transport the phone has not", Response::json(200, json(otherTransport)), failed(incomplete)},
        {"refused with an error", Response::json(403, R"({"error":"nope"})"), failed("The code was refused (nope).")},
        {"refused without one", Response::json(403, "{}"), failed("The code was refused (HTTP 403).")},
        {"refused with a message", Response::json(410, R"({"error":"gone","message":"Ask again."})"), failed("Ask again.")},
        {"rate limited", Response::json(429, R"({"retry_after":90})"), failed("Too many attempts. Try again in 2 minutes.")},
        {"another extension", Response::json(200, json(otherExtension)), CodeOutcome{CodeOutcome::Kind::connected, "121"}},
        {"complete", Response::json(200, json(provisionAnswer(apiBase + "/"))), CodeOutcome{CodeOutcome::Kind::connected, "120"}},
    };
    // The pin in capitals and the slash after the address are deliberate: the stored link must
    // hold the pin in lower case and an address without a doubled or trailing slash.
    standIn.handler = [&](const Request&) {
        return Response::json(200, json(QJsonObject{{"platform", "talvane_pbx"},
                                                    {"provisioning_urls", QJsonArray{pbx.base() + "/"}},
                                                    {"spki_sha256", pin.toUpper()}}));
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Removed before the manager is made, so each row starts unprovisioned. Otherwise the
        // session for 121 would still be there when the last row expects exactly one.
        secure->deleteData(ProvisioningManager::storageKey);
        pbx.requests.clear();
        pbx.handler = [&](const Request& r) { return r.path.endsWith("/hello") ? hello() : row.provision; };
        auto m = makeManager();
        // The settings are not emptied between rows and a connected row may leave an account
        // behind, so a failed one is compared with the count before it and not with zero.
        const qsizetype accountsBefore = settings->accounts().size();
        EXPECT_EQ(connect(*m, "120-X7K2Q9"), row.outcome);
        if (row.outcome.kind != CodeOutcome::Kind::connected) {
            EXPECT_EQ(settings->accounts().size(), accountsBefore);
        }
        // Exactly the probe and the provision request: a refusal or an incomplete answer must not
        // make the phone send the code again.
        ASSERT_EQ(pbx.requests.size(), 2);
        const QJsonObject sent = QJsonDocument::fromJson(pbx.requests[1].body).object();
        EXPECT_EQ(pbx.requests[1].path, "/api/phone/v1/provision");
        EXPECT_EQ(sent.value("code"), "120-X7K2Q9");
        EXPECT_EQ(sent.value("platform"), "linux");
        EXPECT_EQ(sent.value("request_id").toString().size(), 32);
        // The session token comes only with the answer to this request, so there is nothing to
        // authorise it with yet.
        EXPECT_TRUE(pbx.requests[1].header("Authorization").isEmpty());
        EXPECT_EQ(storedConfig().has_value(), row.outcome.kind == CodeOutcome::Kind::connected);
    }
    // The last row's stored link.
    const auto config = storedConfig();
    ASSERT_TRUE(config.has_value());
    ASSERT_EQ(config->sessions.size(), 1);
    const auto link = config->sessions[0].talvanePbx;
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->apiBase, apiBase);
    EXPECT_EQ(link->spkiSha256, pin);
    // Neither answer carries this value, so the phone derives it itself. The literal makes a
    // change in that derivation show up here.
    EXPECT_EQ(link->pinLookup, "e073bb04db8400e9c4fa12e2737b28ad86a03157ba318d9e590fab87918b1507");
    // The PBX sends the firm as the number 7 and it is stored as text. The device id is not in the
    // answer and becomes an empty text, not a reason to refuse.
    EXPECT_EQ(link->firmId, "7");
    EXPECT_EQ(link->deviceId, "");
    EXPECT_EQ(link->configVersion, "v1");

    // No candidates: nothing is asked.
    pbx.requests.clear();
    // Names the platform but no address to try, so the outcome is a failure that points at the
    // connection, and the PBX stays unasked.
    standIn.handler = [](const Request&) { return Response::json(200, R"({"platform":"talvane_pbx"})"); };
    auto m = makeManager();
    EXPECT_EQ(connect(*m, "120-X7K2Q9"),
              failed("The phone system cannot be reached. Check the internet connection, or contact your administrator."));
    EXPECT_TRUE(pbx.requests.isEmpty());
}

// The PBX's transfer time-out notices only silence: a provision answer trickled a byte every
// 2 s ends at the request's bound in all, with nothing stored; one cut short of the length it
// declared is no answer either, and told as cut.
TEST_F(PbxTest, AProvisionAnswerTrickledOrCutByThePbxIsNoAnswer) {
    const QString pin = Certificates::shared().selfSignedPin;
    standIn.handler = [&](const Request&) {
        return Response::json(200, json(QJsonObject{{"platform", "talvane_pbx"},
                                                    {"provisioning_urls", QJsonArray{pbx.base()}},
                                                    {"spki_sha256", pin}}));
    };
    const char* unreachable = "The phone system cannot be reached. Try again in a few minutes.";
    // Trickled.
    pbx.handler = [](const Request& r) { return r.path.endsWith("/hello") ? hello() : Response::held(); };
    auto m = makeManager();
    std::optional<CodeOutcome> got;
    // Called directly because the test has to feed the socket while the outcome is still open;
    // waiting for the result here would leave no chance to.
    m->connectWithCode("120-X7K2Q9", [&](CodeOutcome o) { got = o; });
    ASSERT_TRUE(within(kAnswerWaitMs, [&] { return pbx.held.size() == 1; }));
    QSslSocket* line = pbx.held.first();
    ASSERT_TRUE(line);
    // Declares 4000 bytes and sends one, so the few bytes that follow never complete the answer
    // and only a time-out can end it.
    line->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n{");
    // With the bound of 15 s the loop runs seven times, for passed from 0 to 12000, and leaves the
    // clock at 14 s. At each step a fresh byte has arrived, and the request must still be open.
    for (int passed = 0; passed + 2000 < kPbxTimeoutMs; passed += 2000) {
        timers->clock.advance(std::chrono::seconds(2));
        line->write(" ");
        line->flush();
        // The condition is never true, so this just gives the pending events 20 ms to run. An
        // ending that came too early would show in the next line.
        within(20, [] { return false; });
        ASSERT_FALSE(got.has_value()) << passed << " ms";
    }
    // The step from 14 s to 16 s passes the bound. Data arrived two seconds ago at most, so a
    // limit on silence alone would not end the request here.
    timers->clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(within(kAnswerWaitMs, [&] { return got.has_value(); }));
    EXPECT_EQ(*got, (CodeOutcome{CodeOutcome::Kind::failed, unreachable}));
    EXPECT_TRUE(log_.contains("[TalvanePBX] Provision failed: timed out: no whole answer within 15 s")) << log_.lines().join('\n').toStdString();
    EXPECT_FALSE(storedConfig().has_value());
    // Cut.
    const QByteArray whole = json(QJsonObject{{"session_token", "tok-120"},
                                              {"provisioning", QJsonObject{{"sip", QJsonObject{{"domain", "pbx.example"}, {"username", "120"}}}}}});
    // Sends 40 bytes but declares the length of the whole answer. The whole one would be valid
    // JSON, so the cut is the only thing wrong with it.
    pbx.handler = [&](const Request& r) { return r.path.endsWith("/hello") ? hello() : Response::cut(200, whole.left(40), whole.size()); };
    // The same manager is used again, which also shows that the attempt that timed out does not
    // block a new one.
    EXPECT_EQ(connect(*m, "120-X7K2Q9"),
              (CodeOutcome{CodeOutcome::Kind::failed, "The phone system's answer was cut off. Try again in a few minutes."}));
    EXPECT_TRUE(log_.contains("[TalvanePBX] Provision failed: answer cut off after 40 bytes")) << log_.lines().join('\n').toStdString();
    EXPECT_FALSE(storedConfig().has_value());
    EXPECT_TRUE(settings->accounts().isEmpty());
}

TEST_F(PbxTest, AFileIsDownloadedOnlyOverHttpsFromTheCertificateThePinNames) {
    // Long enough to exceed the bound of 1000 bytes set at the end of this test, while the default
    // options let it through.
    const QByteArray logo(3000, 'L');
    pbx.handler = [&](const Request&) {
        Response r = Response::json(200, logo);
        // The helper for JSON answers is used only for its status and body; the type is replaced
        // so that the answer is that of an image.
        r.contentType = "image/png";
        return r;
    };
    struct Row {
        const char* name;
        QString address;
        std::optional<QString> pin;
        bool got;
    };
    // Port 1 in the last row needs no server, because the address is refused for its scheme before
    // a connection is tried.
    const Row rows[] = {
        {"pinned", pbx.base() + "/logo.png", Certificates::shared().selfSignedPin, true},
        {"another pin", pbx.base() + "/logo.png", Certificates::shared().serverPin, false},
        {"no pin, unknown authority", pbx.base() + "/logo.png", std::nullopt, false},
        {"http", QStringLiteral("http://127.0.0.1:1/logo.png"), std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pbx.requests.clear();
        // As in discovery, the outer optional marks the callback and the inner one the result:
        // status and bytes, or nothing for each kind of failure.
        std::optional<std::optional<std::pair<int, QByteArray>>> got;
        QObject context;
        TalvanePbxClient::download(row.address, row.pin, kPbxTimeoutMs, options(), &context, [&](auto r) { got = r; });
        ASSERT_TRUE(within(kAnswerWaitMs, [&] { return got.has_value(); }));
        EXPECT_EQ(got->has_value(), row.got);
        if (row.got) {
            EXPECT_EQ(**got, (std::pair<int, QByteArray>{200, logo}));
        }
        // A refused certificate must also mean that the PBX never saw the request, not just that
        // its answer was thrown away.
        EXPECT_EQ(pbx.requests.size(), row.got ? 1 : 0);
    }
    // An answer beyond the bound is dropped, not buffered.
    TalvanePbxClient::Options small = options();
    // The address and pin are those of the first row, which succeeded, so the 3000 bytes against a
    // bound of 1000 are the only reason for getting nothing.
    small.maxAnswerBytes = 1000;
    std::optional<std::optional<std::pair<int, QByteArray>>> got;
    QObject context;
    TalvanePbxClient::download(pbx.base() + "/logo.png", Certificates::shared().selfSignedPin, kPbxTimeoutMs, small, &context,
                               [&](auto r) { got = r; });
    ASSERT_TRUE(within(kAnswerWaitMs, [&] { return got.has_value(); }));
    EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace provtest
