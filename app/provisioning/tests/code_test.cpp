// Connection codes: what counts as a code, the PIN's look-up value the portal sees, where the
// portal sends a code, and what the provisioning service's answers come to.
#include "provisioning/pendingcode.hpp"
#include "support.hpp"

#include <QFile>

namespace provtest {
namespace {

using CodeOutcome = ProvisioningManager::CodeOutcome;

// PBKDF2-HMAC-SHA256 of "AB12" as `openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:AB12
// -kdfopt salt:qv7/mw3x/kd9r/zt2p/hy6n/f8j -kdfopt iter:100000 PBKDF2` gives it.
constexpr const char* kLookupAB12 = "089dfcaf55c16037202f2dddad9e0debd96871dc1fd486f36b5f779f579a41fd";

const QByteArray kResolve = "/api/talvane-phone/resolve";
const QByteArray kCode = "/api/talvane-phone/provision/code";

CodeOutcome failed(const QString& text) { return {CodeOutcome::Kind::failed, text}; }

// Fixture for the code tests: answer() scripts both sides of the exchange before connect() runs,
// and at() and bodyOf() read back afterwards what was really sent.
class CodeTest : public ProvisioningTest {
protected:
    // The portal answers with `portal`, the provisioning service with `service`.
    void answer(Response portal, Response service) {
        // The two responses are captured by value because the handler runs later, after answer()
        // has returned. A request to a path other than kResolve gets the service's response, so
        // tests check the path themselves through at(kCode).
        standIn.handler = [portal, service](const Request& r) { return r.path == kResolve ? portal : service; };
    }
    // Gives copies in order of arrival, and an empty list when the path was not asked. Tests
    // therefore assert the size before they index the result.
    QList<Request> at(const QByteArray& path) const {
        QList<Request> out;
        for (const Request& r : standIn.requests)
            if (r.path == path) out.push_back(r);
        return out;
    }
    // A body that is not a JSON object comes out as an empty object, so the field comparisons fail
    // instead of crashing.
    static QJsonObject bodyOf(const Request& r) { return QJsonDocument::fromJson(r.body).object(); }
};

TEST_F(CodeTest, TheCodePatternSplitsAtTheLastHyphenAndRefusesWhatIsNoCode) {
    struct Row {
        const char* text;
        ActivationInput kind;
        const char* extension;
        const char* pin;
    };
    // 32 characters is the longest extension accepted: with this one the code passes, with one
    // more "e" (33) it is refused.
    const QString ext32(32, QLatin1Char('e'));
    // Outer white space is trimmed, but a space inside is refused. "sales-desk-ab12" must split
    // into "sales-desk" and "ab12", so the first hyphen stays in the extension. "120-X7K" fails on
    // its three-character PIN, while the four of "1234" are enough. Blank input is empty rather
    // than unrecognised.
    const Row rows[] = {
        {" \t120-X7K2Q9 \n", ActivationInput::code, "120", "X7K2Q9"},
        {"sales-desk-ab12", ActivationInput::code, "sales-desk", "ab12"},
        {"a_b.c-1234", ActivationInput::code, "a_b.c", "1234"},
        {"120-X7K", ActivationInput::unrecognised, nullptr, nullptr},
        {"120X7K2Q9", ActivationInput::unrecognised, nullptr, nullptr},
        {"120-X7K2Q9!", ActivationInput::unrecognised, nullptr, nullptr},
        {"120 -X7K2Q9", ActivationInput::unrecognised, nullptr, nullptr},
        {"hello", ActivationInput::unrecognised, nullptr, nullptr},
        {"  \n\t ", ActivationInput::empty, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(connectioncode::classify(QString::fromUtf8(row.text)), row.kind);
        const auto parts = connectioncode::parse(QString::fromUtf8(row.text));
        // parse() must agree with classify(): it yields parts just for the rows that name an
        // extension.
        ASSERT_EQ(parts.has_value(), row.extension != nullptr);
        // Rows that are no code hold null for extension and pin, which must not reach the
        // comparisons below.
        if (!parts) continue;
        EXPECT_EQ(parts->extension, row.extension);
        EXPECT_EQ(parts->pin.toString(), row.pin);
    }
    EXPECT_EQ(connectioncode::classify(ext32 + "-ABCD"), ActivationInput::code);
    EXPECT_EQ(connectioncode::classify(ext32 + "e-ABCD"), ActivationInput::unrecognised);
    // The PIN is bounded too: 33 characters are refused even though the extension is fine.
    EXPECT_EQ(connectioncode::classify("120-" + QString(33, QLatin1Char('A'))), ActivationInput::unrecognised);

    // Not a code: refused with the pattern sentence before anything is sent.
    auto m = makeManager();
    EXPECT_EQ(connect(*m, "120X7K2Q9"), failed("The code looks like 120-X7K2Q9: the extension, a dash, then the PIN."));
    EXPECT_TRUE(standIn.requests.isEmpty());
}

TEST_F(CodeTest, ThePortalSeesOnlyTheUpperCasePinsLookUpValueWhileTheServiceGetsThePinAsTyped) {
    EXPECT_EQ(connectioncode::pinLookup(SecretText::fromString("AB12")), kLookupAB12);
    // Both spellings give one look-up value, so a PIN typed in lower case still matches at the
    // portal.
    EXPECT_EQ(connectioncode::pinLookup(SecretText::fromString("ab12")), kLookupAB12);
    // The service's 404 just ends the attempt; this test looks at the two requests and not at the
    // outcome.
    answer(Response::json(200, R"({"platform":"kestavon"})"), Response::json(404, "{}"));
    auto m = makeManager();
    connect(*m, "  sales-desk-ab12\n");
    ASSERT_EQ(at(kResolve).size(), 1);
    const QJsonObject resolve = bodyOf(at(kResolve)[0]);
    // The whole object is compared, so an additional field in the portal's request, such as the
    // extension, fails the test.
    EXPECT_EQ(resolve, (QJsonObject{{"pin_lookup", kLookupAB12}, {"platform", "linux"}, {"app_version", "2.5.0"}}));
    // The raw bytes are searched as well. The expected hex value contains neither spelling of the
    // PIN, so a hit here would be the PIN itself.
    EXPECT_FALSE(at(kResolve)[0].body.contains("ab12"));
    EXPECT_FALSE(at(kResolve)[0].body.contains("AB12"));
    ASSERT_EQ(at(kCode).size(), 1);
    const QJsonObject code = bodyOf(at(kCode)[0]);
    EXPECT_EQ(code.value("extension"), "sales-desk");
    EXPECT_EQ(code.value("pin"), "ab12");
    EXPECT_EQ(code.value("machine_id"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(code.value("machine_name"), "desk-7");
    EXPECT_EQ(code.value("platform"), "linux");
    // Only the length of the id is checked here; that a retry repeats it is covered by the test of
    // the service's answers.
    EXPECT_EQ(code.value("request_id").toString().size(), 32);
    EXPECT_TRUE(log_.contains("[Code] Resolve → platform=kestavon"));
}

TEST_F(CodeTest, TheRateLimitSentenceRoundsTheWaitUpToWholeMinutes) {
    // Seconds are divided by 60 and rounded up: 60 gives one minute, worded "a minute", 61 gives 2
    // and 121 gives 3. Zero, a fraction, a string or an empty body does not count as a wait, and
    // the sentence falls back to 5 minutes.
    const std::pair<const char*, const char*> rows[] = {
        {R"({"retry_after":30})", "Too many attempts. Try again in a minute."},
        {R"({"retry_after":60})", "Too many attempts. Try again in a minute."},
        {R"({"retry_after":61})", "Too many attempts. Try again in 2 minutes."},
        {R"({"retry_after":90})", "Too many attempts. Try again in 2 minutes."},
        {R"({"retry_after":120})", "Too many attempts. Try again in 2 minutes."},
        {R"({"retry_after":121})", "Too many attempts. Try again in 3 minutes."},
        {R"({"retry_after":0})", "Too many attempts. Try again in 5 minutes."},
        {R"({"retry_after":1.5})", "Too many attempts. Try again in 5 minutes."},
        {R"({"retry_after":"30"})", "Too many attempts. Try again in 5 minutes."},
        {"", "Too many attempts. Try again in 5 minutes."},
    };
    for (const auto& [body, sentence] : rows) EXPECT_EQ(connectioncode::rateLimitMessage(body), sentence) << body;
}

TEST_F(CodeTest, OnlyThePortalsRateLimitStopsTheCodeEverythingElseGoesToTheService) {
    struct Row {
        const char* name;
        Response portal;
        bool reachesService;
        const char* log;
    };
    const Row rows[] = {
        {"429", Response::json(429, R"({"retry_after":30})"), false, "[Code] Resolve HTTP 429 — rate limited"},
        {"another platform", Response::json(200, R"({"platform":"other"})"), true, "[Code] Resolve → platform=other"},
        {"no platform", Response::json(200, R"({"provisioning_urls":[]})"), true, "[Code] Resolve → platform=(none)"},
        {"not JSON", Response::json(200, "<html>"), true, "[Code] Resolve → platform=(none)"},
        {"500", Response::json(500, "{}"), true, "[Code] Resolve HTTP 500 — going on with kestavon"},
        {"dropped", Response::drop(), true, "[Code] Resolve failed — going on with kestavon"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fixture lives through all rows, so requests and log lines of the previous row must
        // go, or the count and the log check below would see them.
        standIn.requests.clear();
        log_.clear();
        // "Unknown code." serves as a marker: it can only come from the service, so seeing it as
        // the outcome shows that the code got past the portal.
        answer(row.portal, Response::json(404, R"({"message":"Unknown code."})"));
        auto m = makeManager();
        const CodeOutcome got = connect(*m, "120-X7K2Q9");
        EXPECT_EQ(got, row.reachesService ? failed("Unknown code.") : failed("Too many attempts. Try again in a minute."));
        EXPECT_EQ(at(kCode).size(), row.reachesService ? 1 : 0);
        EXPECT_TRUE(log_.contains(QString::fromUtf8(row.log)));
    }
}

TEST_F(CodeTest, TheServicesAnswersBecomeSentencesAndOnlyARefusalDropsThePendingEntry) {
    const QString longText(500, QLatin1Char('x'));
    struct Row {
        const char* name;
        Response service;
        CodeOutcome outcome;
        bool pendingKept;
    };
    // The 4xx refusals, 404 and 403, drop the entry. After 503, 429, a lost connection or an
    // unusable 200 it stays, so that the code can be tried again under the same request id. A
    // refusal without "message" is worded from its status; the "error" text is not shown to the
    // user.
    const Row rows[] = {
        {"404 with a message", Response::json(404, R"({"message":"This code has expired."})"), failed("This code has expired."), false},
        {"403 without one", Response::json(403, R"({"error":"nope"})"), failed("The code was refused (HTTP 403)."), false},
        {"503", Response::json(503, "{}"), failed("Server error 503. Try again in a few minutes."), true},
        {"429 for 90 s", Response::json(429, R"({"retry_after":90})"), failed("Too many attempts. Try again in 2 minutes."), true},
        {"429 without a body", Response::json(429, ""), failed("Too many attempts. Try again in 5 minutes."), true},
        {"no answer", Response::drop(),
         failed("Could not reach the provisioning server. Check your internet connection, then enter the code again."), true},
        {"200 without SIP", Response::json(200, R"({"session_token":"t"})"), failed("Server returned invalid SIP credentials."),
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A row that keeps its entry leaves the file on disk, so it is removed first and the check
        // below speaks for this row alone.
        QFile::remove(PendingProvisionCode::path());
        answer(Response::json(200, R"({"platform":"kestavon"})"), row.service);
        auto m = makeManager();
        EXPECT_EQ(connect(*m, "120-X7K2Q9"), row.outcome);
        EXPECT_EQ(QFile::exists(PendingProvisionCode::path()), row.pendingKept);
    }
    // A retry after a kept entry sends the same request id.
    standIn.requests.clear();
    // 503 is one of the answers that keep the entry, so the second connect() finds what the first
    // one left.
    answer(Response::json(200, R"({"platform":"kestavon"})"), Response::json(503, "{}"));
    auto m = makeManager();
    connect(*m, "120-X7K2Q9");
    connect(*m, "120-X7K2Q9");
    ASSERT_EQ(at(kCode).size(), 2);
    EXPECT_EQ(bodyOf(at(kCode)[0]).value("request_id"), bodyOf(at(kCode)[1]).value("request_id"));
}

TEST_F(CodeTest, ARefusalThatEchoesThePinIsLoggedWithoutItAndCutAt300Characters) {
    // The PIN stands near the front in both cases, well inside the first 300 characters, so
    // cutting alone would not hide it. The 500 filler characters make the body long enough to be
    // cut.
    const QByteArray echo = R"({"error":"bad pin X7K2Q9 / x7k2q9","pad":")" + QByteArray(500, 'y') + R"("})";
    answer(Response::json(200, R"({"platform":"kestavon"})"), Response::json(400, echo));
    auto m = makeManager();
    connect(*m, "120-X7K2Q9");
    QString refusal;
    for (const QString& line : log_.lines()) {
        // Every line is searched, not just the refusal, and without regard to case, since the
        // server echoed both spellings.
        EXPECT_FALSE(line.contains("X7K2Q9", Qt::CaseInsensitive)) << line.toStdString();
        if (line.startsWith("[Code] HTTP 400 — refused (server body: ")) refusal = line;
    }
    ASSERT_FALSE(refusal.isEmpty());
    EXPECT_TRUE(refusal.endsWith(QStringLiteral("…)")));
    // The 60 leaves room for the text around the body: 40 characters of prefix and the closing two
    // make about 342 for a body cut at 300.
    EXPECT_LT(refusal.size(), 300 + 60);
}

TEST_F(CodeTest, AnAcceptedCodeIsAppliedAndConnectsTheExtension) {
    const QByteArray ok = R"({"session_token":"tok-120","extension":"120",
        "provisioning":{"sip":{"domain":"pbx.example","username":"120","password":"pw"}}})";
    answer(Response::json(200, R"({"platform":"kestavon"})"), Response::json(200, ok));
    auto m = makeManager();
    // On success the outcome's text is the extension, not a sentence.
    EXPECT_EQ(connect(*m, "120-X7K2Q9"), (CodeOutcome{CodeOutcome::Kind::connected, "120"}));
    // The session is looked up by extension and token together, so this also shows that the token
    // from the answer was the one stored.
    EXPECT_TRUE(m->persistedSessionExists("120", SecretText::fromString("tok-120")));
    EXPECT_FALSE(QFile::exists(PendingProvisionCode::path()));
    EXPECT_TRUE(log_.contains("[Code] HTTP 200 OK — parsing response payload"));
}

}  // namespace
}  // namespace provtest
