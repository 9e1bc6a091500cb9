// Updates against the portal stand-in over TLS verified by a test authority: the signed
// answer's refusals and canonical text, the check's decisions, the critical path on real
// call control (new calls refused, and let in again when the install fails), and the proofs
// a downloaded package must pass before the updater is started.
#include "calls/kelvormanager.hpp"
#include "calls/tests/handclock.hpp"
#include "calls/testing/fakesipmanager.hpp"
#include "main-window/mainviewmodel.hpp"
#include "maintenance/portalsignature.hpp"
#include "maintenance/tests/portaltest.hpp"
#include "maintenance/tests/updatetestsupport.hpp"
#include "maintenance/updatemanager.hpp"
#include "maintenance/updater.hpp"
#include "settings-window/updatemanagersource.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <QJsonArray>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace update_test {

using maintenancetest::PortalStandIn;
using maintenancetest::TestPki;
using testsupport::within;
using namespace updatetest;

// The fixed clock of the refusal tests, passed to PortalSignature::refusal in place of the
// system's, so that ages come out to the second: kNow.addSecs(-86401) is 2026-11-04 11:59:59, the
// text the stale case expects.
const QDateTime kNow = QDateTime(QDate(2026, 11, 5), QTime(12, 0, 0), Qt::UTC);

// Malformed text gives an empty object here, not an error, because QJsonDocument::fromJson returns
// a null document whose object() is empty. Callers that depend on the content have to check for
// it.
QJsonObject parse(const QByteArray& json) { return QJsonDocument::fromJson(json).object(); }

// ---- canonical text ------------------------------------------------------------------------

TEST(PortalCanonical, WritesTheSignedTextByteForByteAndRefusesWhatHasNone) {
    struct Case {
        const char* json;  // wrapped as {"v": ...} so the decoder takes any value
        std::optional<QString> expected;  // of the value; none: no canonical text
    };
    // Objects and lists share one form when empty, so {} is written as []. Numbers lose their
    // fraction towards zero, so 3.9 gives 3, -2.5 gives -2, and -0.7 gives 0 without a sign. The
    // 64-bit range is the limit: 9223372036854775807 is written, one more has no text. In the
    // emoji case a sort by UTF-16 units would give the other order, as U+1F600 starts with the
    // unit D83D, which is below FFFF.
    const Case cases[] = {
        {R"({})", QStringLiteral("[]")},
        {R"({"a":{}})", QStringLiteral(R"({"a":[]})")},
        {R"([])", QStringLiteral("[]")},
        {R"({"b":1,"a":2,"B":3,"ab":4})", QStringLiteral(R"({"B":3,"a":2,"ab":4,"b":1})")},
        // UTF-8 byte order, not UTF-16 order: U+FFFF (EF BF BF) before U+1F600 (F0 9F 98 80).
        {"{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBF\xBF\":2}", QString::fromUtf8("{\"\xEF\xBF\xBF\":2,\"\xF0\x9F\x98\x80\":1}")},
        {R"([3.9,7,7.0,-2.5,0.2,-0.7])", QStringLiteral("[3,7,7,-2,0,0]")},
        {R"([9223372036854775807,-9223372036854775808])", QStringLiteral("[9223372036854775807,-9223372036854775808]")},
        {R"([true,false,null])", QStringLiteral("[true,false,null]")},
        {R"(["tab\tone\u0001/slash\u001f\u007f"])", QString::fromUtf8("[\"tab\\tone\\u0001/slash\\u001f\x7f\"]")},
        {R"(["\b\f\n\r\"\\"])", QStringLiteral(R"(["\b\f\n\r\"\\"])")},
        {R"(["\u2028\u2029é€"])", QString::fromUtf8("[\"\\u2028\\u2029\xC3\xA9\xE2\x82\xAC\"]")},
        // Numbers that have no canonical form.
        {R"([9223372036854775808])", std::nullopt},
        {R"([1e19])", std::nullopt},
        {R"([-1e300])", std::nullopt},
    };
    for (const Case& c : cases) {
        const QJsonObject wrapped = parse(QByteArray(R"({"v":)") + c.json + "}");
        // Catches a slip in a case's own JSON: parse would turn it into an empty object, and the
        // test would then judge an undefined value instead of the one written in the table.
        ASSERT_TRUE(wrapped.contains("v")) << c.json;
        const std::optional<QString> got = PortalSignature::canonical(wrapped.value("v"));
        EXPECT_EQ(got, c.expected) << c.json << " gave " << got.value_or("<none>").toStdString();
    }
    // Nesting: the cap holds, one level more has no canonical text.
    auto nested = [](int depth) {
        // Wraps the number 1 in `depth` objects, so nested(2) tests {"k":{"k":1}}. The outermost
        // object counts as a level, which matters for the two calls at the cap and one above it.
        QByteArray json = "1";
        for (int i = 0; i < depth; ++i) json = "{\"k\":" + json + "}";
        return PortalSignature::canonical(parse(json));
    };
    EXPECT_TRUE(nested(PortalSignature::maxDepth).has_value());
    EXPECT_FALSE(nested(PortalSignature::maxDepth + 1).has_value());
}

// The portal is written in PHP: its json_encode over byte-sorted keys is the text it signs.
TEST(PortalCanonical, AgreesWithThePortalsOwnEncoder) {
    // The comparison needs a real PHP interpreter. Where there is none the test is reported as
    // skipped, and the table of the test before it still holds the format.
    if (QStandardPaths::findExecutable("php").isEmpty()) GTEST_SKIP() << "php-cli is not installed";
    // One answer that mixes what could differ between the two encoders: an empty key, upper and
    // lower case keys, a key outside ASCII, an empty object, a tab, a slash, and U+2028, which PHP
    // still escapes under JSON_UNESCAPED_UNICODE.
    const QByteArray answer = R"({"z":[1,{"b":"x\ty","a":{}}],"Z":"\u2028/é","":-4,"m":{"é":true,"e":null}})";
    QProcess php;
    // json_decode with true turns objects and lists alike into PHP arrays, which is why an empty
    // object comes out as []. The function k walks them by reference and sorts by key just those
    // whose keys are not 0 to n-1, so the order of a list is kept.
    php.start("php", {"-r", R"(function k(&$v){if(is_array($v)){if($v!==[]&&array_keys($v)!==range(0,count($v)-1))ksort($v,SORT_STRING);foreach($v as &$x)k($x);}}
$v=json_decode(stream_get_contents(STDIN),true);k($v);echo json_encode($v,JSON_UNESCAPED_SLASHES|JSON_UNESCAPED_UNICODE);)"});
    php.write(answer);
    // stream_get_contents reads until the end of its input. Without closing the channel php would
    // go on waiting and the 20 s below would run out.
    php.closeWriteChannel();
    ASSERT_TRUE(php.waitForFinished(20000));
    // A missing canonical text becomes empty bytes here, which cannot equal what php prints for
    // this answer, so it fails the comparison and not the test program.
    EXPECT_EQ(PortalSignature::canonical(parse(answer)).value_or(QString()).toUtf8(), php.readAllStandardOutput());
}

// ---- refusals ------------------------------------------------------------------------------

TEST(PortalRefusal, EachFaultOfAnAnswerGivesItsReason) {
    const QJsonObject payload{{"update_available", true}, {"target_version", "2.1.0"}, {"file_size", 123}};
    // Issued a minute before kNow, so that age plays no part in the cases derived from it.
    const QJsonObject good = signedAnswer(payload, "2.0.0", kNow.addSecs(-60));
    // Works on a copy, so `good` stays intact for the other cases, and does not sign again. A
    // change to a signed field therefore leaves the old signature in place; an undefined value
    // stands for taking the key out.
    auto with = [](QJsonObject o, const QString& key, const QJsonValue& value) {
        if (value.isUndefined()) o.remove(key);
        else o.insert(key, value);
        return o;
    };
    struct Case {
        const char* what;
        QJsonObject answer;
        std::optional<QString> reason;
    };
    // The cases with a wrong platform, version or time are signed afresh with that value, because
    // an edit through `with` would be refused for its signature first. The changed fraction
    // passes, as 123.9 and 123 have the same canonical text. Both limits are tried close by: 86400
    // s of age is accepted and 86401 s is not, and 540 s ahead lies within the 10 minutes allowed.
    const Case cases[] = {
        {"accepted", good, std::nullopt},
        {"no sig_kid", with(good, "sig_kid", QJsonValue::Undefined), "unsigned"},
        {"no sig", with(good, "sig", QJsonValue::Undefined), "unsigned"},
        {"sig_kid a number", with(good, "sig_kid", 5), "unsigned"},
        {"sig_alg lower case", with(good, "sig_alg", "rs256"), "sig_alg is not RS256"},
        {"no sig_alg", with(good, "sig_alg", QJsonValue::Undefined), "sig_alg is not RS256"},
        {"unknown key id", with(good, "sig_kid", "k1"), "unknown sig_kid 'k1'"},
        {"key whose PEM gives no key", with(good, "sig_kid", "broken-key"), "unknown sig_kid 'broken-key'"},
        {"sig with a line break",
         with(good, "sig", good.value("sig").toString().left(64) + "\n" + good.value("sig").toString().mid(64)),
         "sig is not base64"},
        {"tampered payload", with(good, "target_version", "6.6.6"), "signature does not verify"},
        {"key added", with(good, "extra", 1), "signature does not verify"},
        {"key removed", with(good, "file_size", QJsonValue::Undefined), "signature does not verify"},
        {"fraction changed (3.9 vs 3 sign the same)", with(good, "file_size", 123.9), std::nullopt},
        {"signed by another key", with(signedAnswer(payload, "2.0.0", kNow), "sig",
                                       QString::fromLatin1(sign("package", "x").toBase64())),
         "signature does not verify"},
        {"wrong platform", signedAnswer(payload, "2.0.0", kNow, "macos"), "platform is not linux"},
        {"wrong version", signedAnswer(payload, "1.9.0", kNow), "current_version is not 2.0.0"},
        {"exactly 24 hours old", signedAnswer(payload, "2.0.0", kNow.addSecs(-86400)), std::nullopt},
        {"stale", signedAnswer(payload, "2.0.0", kNow.addSecs(-86401)),
         "issued_at 2026-11-04 11:59:59 +0000 is older than 24 hours"},
        {"9 minutes ahead (clock skew)", signedAnswer(payload, "2.0.0", kNow.addSecs(540)), std::nullopt},
        {"future", signedAnswer(payload, "2.0.0", kNow.addDays(7)),
         "issued_at 2026-11-12 12:00:00 +0000 is more than 10 minutes in the future"},
    };
    // No reason at all, std::nullopt, means that the answer is accepted, so one comparison covers
    // accepted and refused cases alike.
    for (const Case& c : cases)
        EXPECT_EQ(PortalSignature::refusal(c.answer, "linux", "2.0.0", kNow), c.reason) << c.what;

    // The issue time's forms: fractions are not taken; an offset is.
    auto issuedAs = [&](const QString& text) {
        // Builds and signs the answer by hand, since signedAnswer takes a QDateTime and could not
        // carry a text such as "yesterday". With a valid signature the issue time is what is left
        // to refuse.
        QJsonObject o = payload;
        o.insert("sig_kid", "talvane-portal-manifest-2026-10");
        o.insert("platform", "linux");
        o.insert("current_version", "2.0.0");
        o.insert("issued_at", text);
        // The order counts: sig_kid, platform, version and issue time are in the object when its
        // text is signed, while sig and sig_alg are added afterwards and are not part of that
        // text. A field inserted below this line without being left out by the verifier would
        // break the signature.
        o.insert("sig", QString::fromLatin1(sign("manifest", PortalSignature::canonical(o)->toUtf8()).toBase64()));
        o.insert("sig_alg", "RS256");
        return PortalSignature::refusal(o, "linux", "2.0.0", kNow);
    };
    // The signature is good, but a time with fractions is treated like one that is absent, the
    // same as the plain word in the next check.
    EXPECT_EQ(issuedAs("2026-11-05T11:00:00.123Z"), "no issued_at");
    EXPECT_EQ(issuedAs("yesterday"), "no issued_at");
    // 13:30 at +02:00 is 11:30 UTC, half an hour before kNow, so it is accepted. Read without its
    // offset it would be 13:30 UTC, 90 minutes ahead and refused as in the future.
    EXPECT_EQ(issuedAs("2026-11-05T13:30:00+02:00"), std::nullopt);
    // The same hour a day earlier is 24 and a half hours old. The reason names the time converted
    // to UTC, 11:30, not the 13:30 that was sent.
    EXPECT_EQ(issuedAs("2026-11-04T13:30:00+02:00"), "issued_at 2026-11-04 11:30:00 +0000 is older than 24 hours");
}

// ---- the update manager --------------------------------------------------------------------

class Updates : public maintenancetest::PortalTest {
protected:
    // The base goes first because it sets up the portal and the authority used below. A fatal
    // failure inside it only returns from that function, so it has to be asked for here before
    // going on.
    void SetUp() override {
        PortalTest::SetUp();
        if (HasFatalFailure()) return;
        // QSettings values are kept outside the process and outlive a test. A channel or a dialog
        // date left from an earlier run would change what the next manager decides, so these keys
        // are cleared before any is built.
        QSettings defaults(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
        for (const char* key : {"tvp_update_channel", "tvp_auto_update", "tvp_update_last_checked",
                                "tvp_last_update_dialog_date"})
            defaults.remove(QLatin1String(key));
        ASSERT_TRUE(work_.isValid());
        calls_ = &fakeCalls_;
    }

    // The lambdas read the fixture's members at the time of the call, so a test can change calls_,
    // locked_ or today_ under a manager that already exists. The plain values, such as the
    // portal's address and the scheduler, are taken once, when this function runs.
    UpdateManager::Environment environment() {
        UpdateManager::Environment e;
        e.serverBaseURL = portal_->url();
        e.authorities = pki_->authorities();
        e.currentVersion = "2.0.0";
        e.installRoot = work_.path() + "/install/TalvanePhone";
        e.cacheDirectory = work_.path() + "/cache";
        e.calls = [this] { return calls_; };
        e.lockedNames = [this] { return locked_; };
        // Has to be the real time, because offer() signs its answers with the real time too. With
        // a fixed date here those answers would be refused as stale or as coming from the future.
        e.now = [] { return QDateTime::currentDateTimeUtc(); };
        e.today = [this] { return today_; };
        // A program that does nothing and reports success: the hand-over goes through while the
        // unpacked files stay in the cache, where a test can look at them.
        e.updaterProgram = "/bin/true";
        e.pid = 999999;
        // Counts the request to quit instead of ending the test program. With the delay of 0
        // below, the tests wait for the count to reach 1.
        e.exitApplication = [this] { ++exits_; };
        e.exitDelayMs = 0;
        // Copied here, so a test that wants the hand clock must set clock_ before it calls
        // manager() or environment(); setting it later has no effect on a manager already built.
        e.scheduler = clock_;
        return e;
    }
    std::unique_ptr<UpdateManager> manager() { return std::make_unique<UpdateManager>(environment()); }

    // Runs one check whose answer is `answer` (signed unless a raw answer is scripted).
    void check(UpdateManager& m, const PortalStandIn::Answer& answer, bool force = false) {
        // Replaces whatever was still scripted, so an answer left unused by an earlier step cannot
        // be served to this check.
        portal_->script = {answer};
        bool done = false;
        // Connected before the check starts, so that a result that comes at once is not missed.
        // The lambda refers to the local `done`, which is why it is disconnected before this
        // function returns.
        auto c = QObject::connect(&m, &UpdateManager::checkFinished, [&] { done = true; });
        m.checkForUpdates(force);
        EXPECT_TRUE(within(20000, [&] { return done; }));
        QObject::disconnect(c);
    }
    // Signed at the moment of the call, so it is fresh for the manager's clock. The version
    // defaults to the one environment() reports; another value would get the answer refused.
    static PortalStandIn::Answer offer(QJsonObject payload, const QString& version = "2.0.0") {
        return {200, bytes(signedAnswer(std::move(payload), version, QDateTime::currentDateTimeUtc())), false};
    }
    // Installs (as the dialog's button does) and waits for the outcome.
    std::optional<bool> install(UpdateManager& m) {
        // Three outcomes are kept apart: handed over (true), failed (false) and none within 30 s,
        // which stays empty and equals neither in the callers' comparisons.
        std::optional<bool> outcome;
        auto c = QObject::connect(&m, &UpdateManager::installFinished, [&](bool ok) { outcome = ok; });
        m.downloadAndApply();
        EXPECT_TRUE(within(30000, [&] { return outcome.has_value(); }));
        QObject::disconnect(c);
        return outcome;
    }
    // Puts the package on the portal and returns the offer that points to it, still unsigned;
    // offer() signs it. A digest of std::nullopt leaves the sha256 field out, whereas an empty
    // string sends it empty, and the two are tested as separate cases.
    QJsonObject packageOffer(const QByteArray& package, std::optional<QString> sha, bool critical = false) {
        // The path is the same for each package, so a later insert replaces the file. Tests use
        // this to change what the portal serves between the check and the install.
        portal_->files.insert("/pkg/TalvanePhone-2.1.0.tar.gz", {200, package, false});
        QJsonObject o{{"update_available", true}, {"target_version", "2.1.0"}, {"is_critical", critical ? 1 : 0},
                      {"download_url", portal_->url().toString() + "/pkg/TalvanePhone-2.1.0.tar.gz"}};
        if (sha) o.insert("sha256", *sha);
        return o;
    }

    QTemporaryDir work_;
    FakeSIPManager fakeCalls_;
    // The call control the manager sees through Environment::calls. SetUp points it at fakeCalls_;
    // a test that puts a local object here has to set it back before that object goes.
    SIPManager* calls_ = nullptr;
    QStringList locked_;
    // The manager's idea of the current date, moved by hand to test the once-a-day rule. It is
    // separate from the real time used for the age of an answer.
    QString today_ = "2026-11-05";
    int exits_ = 0;
    testsupport::LogCapture log_;
    std::shared_ptr<testsupport::HandClock> clock_;  // the bounds' clock when set; else the system's
};

// A check that is redirected to another host (another loopback address under the same
// authority here) or from https to plain http goes no further: the other host hears
// nothing, nothing is offered.
TEST_F(Updates, ACheckFollowsNoRedirectToAnotherHostNorToPlainHttp) {
    // It holds a certificate of the same test authority, so TLS would not stop the check from
    // going there. What is tested is the redirect rule alone.
    PortalStandIn elsewhere(*pki_, 0, QHostAddress("127.0.0.2"));
    if (!elsewhere.listening()) GTEST_SKIP() << "no second loopback address here";
    // Any request that did arrive would get a valid signed offer, so a redirect that was followed
    // would show up as an available update as well as in the list of requests.
    elsewhere.otherwise = offer({{"update_available", true}, {"target_version", "2.1.0"}});
    QTcpServer plain;
    ASSERT_TRUE(plain.listen(QHostAddress::LocalHost));
    // Counts bare TCP connections, so even an attempt that sends no request is noticed.
    int plainConnections = 0;
    QObject::connect(&plain, &QTcpServer::newConnection, [&] { ++plainConnections; });
    auto m = manager();
    const QString path = "/api/talvane-phone/updates/check?platform=linux&current_version=2.0.0&channel=stable";
    for (const QString& to : {elsewhere.url().toString() + path, "http://127.0.0.1:" + QString::number(plain.serverPort()) + path,
                              "https://localhost:" + QString::number(elsewhere.port()) + path}) {
        SCOPED_TRACE(to.toStdString());
        const qsizetype before = portal_->requests.size();
        check(*m, {302, {}, false, {"Location: " + to.toUtf8()}});
        // Exactly one more: the portal heard the check itself, and the redirect led to no second
        // try there.
        EXPECT_EQ(portal_->requests.size(), before + 1);
        EXPECT_FALSE(m->updateAvailable());
    }
    EXPECT_TRUE(elsewhere.requests.isEmpty());
    EXPECT_EQ(plainConnections, 0);
}

// One manager goes through a row of answers, and each step builds on the state the one before it
// left. Moving a step changes what the later ones prove.
TEST_F(Updates, ACheckAsksForThisBuildAndActsOnlyOnASignedAnswer) {
    auto m = manager();
    // A tampered offer changes nothing but the time of the last answer.
    QJsonObject tampered = signedAnswer({{"update_available", true}, {"target_version", "2.1.0"}}, "2.0.0",
                                        QDateTime::currentDateTimeUtc());
    // Changed after signing, so the signature covers 2.1.0 while the answer says 9.9.9.
    tampered.insert("target_version", "9.9.9");
    check(*m, {200, bytes(tampered), false});
    EXPECT_TRUE(log_.contains("[Update] Check answer refused: signature does not verify")) << log_.lines().join("\n").toStdString();
    EXPECT_FALSE(m->updateAvailable());
    EXPECT_FALSE(m->latestVersion());
    // A refused answer still counts as an answer and sets the time. A check that got no whole
    // answer does not, as the test of the time bound shows.
    EXPECT_TRUE(m->lastCheckedAt());
    EXPECT_FALSE(m->isChecking());
    EXPECT_EQ(m->checkError(), "The update server's answer could not be used.");
    // The reference points into the portal's list, which grows with the next check, so it is used
    // just for the lines that follow and not after another request.
    const PortalStandIn::Request& r = portal_->requests.front();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/talvane-phone/updates/check?platform=linux&current_version=2.0.0&channel=stable");
    EXPECT_EQ(r.headers.value("accept"), "application/json");

    // An unsigned "no update" is refused too and leaves the offer standing.
    check(*m, offer({{"update_available", true}, {"target_version", "2.1.0"}, {"release_notes", "Faster."}}));
    EXPECT_TRUE(m->updateAvailable());
    // A good answer clears the error that the tampered one left behind.
    EXPECT_FALSE(m->checkError());
    check(*m, {200, R"({"update_available":false})", false});
    EXPECT_TRUE(log_.contains("[Update] Check answer refused: unsigned"));
    EXPECT_TRUE(m->updateAvailable());
    EXPECT_EQ(m->latestVersion(), "2.1.0");
    // Release notes sent as one plain text become a single entry under the offered version.
    EXPECT_EQ(m->releaseNotesByVersion(), (QList<ReleaseNoteEntry>{{"2.1.0", "Faster."}}));

    // Other statuses only log.
    check(*m, {422, R"({"messages":{"channel":["bad","worse"],"platform":["unknown"]}})", false});
    // The messages of all fields are joined in the order of their keys, channel before platform,
    // and within a field in the order sent.
    EXPECT_TRUE(log_.contains("[Update] Validation error (422): bad; worse; unknown"));
    check(*m, {500, "{}", false});
    EXPECT_TRUE(log_.contains("[Update] Check returned HTTP 500"));
    EXPECT_EQ(m->checkError(), "The update server's answer could not be used.");
    // A signed "no update" is an answer: the failure before it is over.
    check(*m, offer({{"update_available", "true"}}));
    // The answer carried the text "true", not the value. It is signed and therefore believed, but
    // it does not count as an offer, whereas the number 1 in the dialog's test does.
    EXPECT_FALSE(m->updateAvailable());
    EXPECT_FALSE(m->checkError());
    EXPECT_TRUE(log_.contains("[Update] No update available (current: 2.0.0, channel: stable)"));
    // No answer at all: the portal gone from its address.
    portal_.reset();
    // Wired by hand because check() writes its script into portal_, which is null from here on.
    // The manager still has the address it was given when it was built.
    bool done = false;
    QObject::connect(m.get(), &UpdateManager::checkFinished, [&] { done = true; });
    m->checkForUpdates(false);
    ASSERT_TRUE(within(20000, [&] { return done; }));
    EXPECT_EQ(m->checkError(), "The update server could not be reached.");
    EXPECT_TRUE(log_.contains("[Update] Check failed: ConnectionRefusedError")) << log_.lines().join("\n").toStdString();
}

// The whole check is bounded by its 10 s, at whatever pace the portal answers, and only a whole
// answer is read: one cut short of its length or its closing chunk, or larger than any answer,
// is a failed check, never "no update" (the offer taken before stands), and is logged for what
// it is. The bound runs on the hand clock: a hair before it the check still waits.
TEST_F(Updates, ACheckEndsAtItsBoundWhateverThePortalsPaceAndACutAnswerIsAFailedCheck) {
    const QByteArray noUpdate = offer({{"update_available", false}}).body;
    const QByteArray offered = offer({{"update_available", true}, {"target_version", "2.1.0"}}).body;
    // Makes a normal answer and lets the case spoil its delivery. The body stays a complete signed
    // JSON, so a manager that read it despite the broken delivery would accept it, and the checks
    // below would see that.
    const auto answer = [](const QByteArray& body, auto hostile) {
        PortalStandIn::Answer a{200, body, false};
        hostile(a);
        return a;
    };
    // The two texts the user may see: this one when something came that could not be taken, the
    // next when no answer was reached at all.
    const QString unusable = "The update server's answer could not be used.";
    const QString unreachable = "The update server could not be reached.";
    struct Case {
        const char* what;
        PortalStandIn::Answer answer;
        bool waitsForTheBound;
        QString logged;
        std::optional<QString> error;  // none: either text (how far the answer got is the machine's)
    };
    // In the cut cases the length declared is larger than the body, by 40 bytes or by a single
    // one, and the log gives the bytes that did arrive. The oversized answer begins with
    // maxAnswerBytes + 1 spaces, which JSON permits before a value, so its size is what rules it
    // out and not its form.
    const Case cases[] = {
        {"its body trickles, a byte a second", answer(noUpdate, [](auto& a) { a.trickleMs = 1000; }), true,
         "[Update] Check failed: timed out: no whole answer within 10 s", std::nullopt},
        {"all of it trickles", answer(noUpdate, [](auto& a) { a.trickleMs = 1000, a.trickleHead = true; }), true,
         "[Update] Check failed: timed out: no whole answer within 10 s", std::nullopt},
        {"silent after its headers", answer(noUpdate, [](auto& a) { a.silentAfterHeaders = true; }), true,
         "[Update] Check failed: timed out: no whole answer within 10 s", std::nullopt},
        {"no update, cut short of its Content-Length",
         answer(noUpdate, [&](auto& a) { a.declaredLength = noUpdate.size() + 40; }), false,
         QStringLiteral("[Update] Check failed: answer cut off after %1 bytes (RemoteHostClosedError)").arg(noUpdate.size()),
         unusable},
        {"an offer, cut short of its Content-Length",
         answer(offered, [&](auto& a) { a.declaredLength = offered.size() + 1; }), false,
         QStringLiteral("[Update] Check failed: answer cut off after %1 bytes").arg(offered.size()), unusable},
        {"no update, its closing chunk cut", answer(noUpdate, [](auto& a) { a.chunked = true; }), false,
         "[Update] Check failed: answer cut off after", unusable},
        {"larger than any answer", answer(QByteArray(UpdateManager::maxAnswerBytes + 1, ' ') + noUpdate, [](auto&) {}), false,
         "[Update] Check failed: answer larger than 1048576 bytes, not read", unusable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new clock for each case, set before manager() because the environment copies the
        // pointer.
        clock_ = std::make_shared<testsupport::HandClock>();
        auto m = manager();
        // Gives the manager something to lose: a standing offer of 2.0.5. Its version differs from
        // the 2.1.0 in the cut offer, so a part taken by mistake would be visible in
        // latestVersion().
        check(*m, offer({{"update_available", true}, {"target_version", "2.0.5"}}));
        ASSERT_TRUE(m->updateAvailable());
        const std::optional<QDateTime> answeredAt = m->lastCheckedAt();
        // The check above has logged an available update, and that line would fail the test for
        // its absence further down.
        log_.clear();

        portal_->script = {c.answer};
        const qsizetype asked = portal_->requests.size();
        bool done = false;
        auto finished = QObject::connect(m.get(), &UpdateManager::checkFinished, [&] { done = true; });
        // Started without the helper check(), since the clock has to be moved between the request
        // and the end of the check.
        m->checkForUpdates(true);
        if (c.waitsForTheBound) {
            // The clock stands still until the portal has the request, so the time that is then
            // moved falls into the wait for the answer and not into the connecting.
            ASSERT_TRUE(within(20000, [&] { return portal_->requests.size() > asked; }));
            // With the bound of 10 s this goes to 9.9 s. The last 100 ms follow once the check has
            // been seen to be still waiting.
            clock_->advance(std::chrono::milliseconds(UpdateManager::checkTimeoutMs - 100));
            // Lets an end that came too early be delivered; without it `done` would still be false
            // even if the check had already given up.
            QCoreApplication::processEvents();
            EXPECT_FALSE(done) << "ended before its bound";
            EXPECT_TRUE(m->isChecking());
            clock_->advance(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(within(20000, [&] { return done; }));
        QObject::disconnect(finished);
        EXPECT_TRUE(log_.anyStartsWith(c.logged)) << log_.lines().join("\n").toStdString();
        EXPECT_FALSE(log_.anyStartsWith("[Update] No update available")) << "a part of an answer was read as one";
        EXPECT_FALSE(log_.anyStartsWith("[Update] Update available"));
        EXPECT_FALSE(log_.anyStartsWith("[Update] Check returned HTTP"));
        EXPECT_FALSE(m->isChecking());
        ASSERT_TRUE(m->checkError());
        if (c.error) EXPECT_EQ(m->checkError(), c.error);
        else EXPECT_TRUE(m->checkError() == unusable || m->checkError() == unreachable);
        // Nothing of it is taken: the earlier offer stands, and no answer came to time.
        EXPECT_TRUE(m->updateAvailable());
        EXPECT_EQ(m->latestVersion(), "2.0.5");
        // Compared with the time noted before the bad answer: a failed check leaves it alone, so
        // it goes on naming the last whole answer.
        EXPECT_EQ(m->lastCheckedAt(), answeredAt);
    }
}

TEST_F(Updates, TheDialogShowsOnceADayUnlessAutomaticAndMinimumVersionsHoldTheOfferBack) {
    auto m = manager();
    // Turned off because the once-a-day rule is for updates that the user starts from the dialog.
    m->setAutoUpdate(false);
    // The offer in other words than before: the number 1 for yes, and latest_version in place of
    // target_version. Both are understood.
    const QJsonObject payload{{"update_available", 1}, {"latest_version", "2.1.0"}, {"file_size_human", "80 MB"}};
    check(*m, offer(payload));
    EXPECT_TRUE(m->showUpdateDialog());
    EXPECT_EQ(m->fileSize(), "80 MB");
    m->dismissDialog();
    EXPECT_FALSE(m->showUpdateDialog());
    check(*m, offer(payload));
    EXPECT_FALSE(m->showUpdateDialog());
    EXPECT_TRUE(log_.contains("[Update] Update available: 2.0.0 → 2.1.0 — already notified today"));
    // The manager asks for the date anew at each check, so moving this member is enough to begin a
    // new day.
    today_ = "2026-11-06";
    check(*m, offer(payload));
    EXPECT_TRUE(m->showUpdateDialog());

    // A manager that has seen no offer yet, so that updateAvailable() below speaks for this answer
    // and not for the one before.
    auto fresh = manager();
    QJsonObject needs = payload;
    needs.insert("min_app_version", "3.0");
    check(*fresh, offer(needs));
    // The installed 2.0.0 is below the 3.0 asked for. The offer is not made, and the reason is
    // given through the download error.
    EXPECT_EQ(fresh->downloadError(), "Upgrade requires installing v3.0 first.");
    EXPECT_FALSE(fresh->updateAvailable());
    EXPECT_FALSE(fresh->showUpdateDialog());

    // The administrator's lock holds the channel unless the change comes from the policy.
    locked_ = {"updates.channel"};
    // The same call is tried twice under the lock: as a user's change it is dropped without
    // effect, and with true as its second argument it passes as the policy's own.
    fresh->setChannel(UpdateChannel::testing);
    EXPECT_EQ(fresh->channel(), UpdateChannel::stable);
    fresh->setChannel(UpdateChannel::testing, true);
    EXPECT_EQ(fresh->channel(), UpdateChannel::testing);
}

// What the windows read of the update service: the main window's view model by the service's
// property names (the banner's version, the testing channel's feedback buttons, "Update now"),
// and the General page and the dialog through UpdateManagerSource, the same offer on both.
TEST_F(Updates, AnOfferReachesTheMainWindowsBannerAndItsUpdateNowTheDialogTheSettingsRead) {
    auto m = manager();
    SettingsManager store;
    MainViewModel main(calls_, &store);
    main.setUpdateManager(m.get());
    UpdateManagerSource source(*m);
    int changes = 0;
    QObject::connect(&source, &UpdateSource::changed, [&] { ++changes; });
    EXPECT_EQ(main.updateVersion(), QString());
    EXPECT_FALSE(main.feedbackButtonsVisible());

    check(*m, offer({{"update_available", true}, {"target_version", "2.1.0"}, {"release_notes", "Faster."}}));
    EXPECT_EQ(main.updateVersion(), "2.1.0");
    EXPECT_EQ(source.latestVersion().value_or(QString()), "2.1.0");
    // Just that a change was signalled; how many signals one check sends is left open.
    EXPECT_GT(changes, 0);
    // "Remind me tomorrow" in the dialog, then the banner's "Update now" brings it back.
    if (source.showUpdateDialog()) source.dismissDialog();
    // Makes sure the dialog is closed whatever the automatic setting did with it, since otherwise
    // the next check could pass without updateNow() having any effect.
    ASSERT_FALSE(source.showUpdateDialog());
    main.updateNow();
    EXPECT_TRUE(source.showUpdateDialog());

    // The change goes in through the settings' side and is read back on the main window's side,
    // which shows that both work on the same manager.
    source.setChannel(UpdateChannel::testing, false);
    EXPECT_TRUE(main.feedbackButtonsVisible());
}

TEST_F(Updates, ABuildOutsideItsInstallRootNeverChecksNorInstalls) {
    UpdateManager::Environment e = environment();
    // An empty install root is what marks a build as not installed. The manager is built from this
    // changed copy, not through manager().
    e.installRoot.reset();
    UpdateManager m(e);
    EXPECT_TRUE(m.selfUpdateDisabled());
    m.startPeriodicChecks();
    m.checkForUpdates(true);
    m.downloadAndApply();
    // The condition never comes true, so this simply lets events run for 300 ms, time for an
    // unwanted request to reach the portal. The false it returns is expected and ignored.
    within(300, [] { return false; });
    EXPECT_TRUE(portal_->requests.isEmpty());
    EXPECT_TRUE(log_.contains("[Update] Periodic checks not started — not an installed build (self-update off)."));
    EXPECT_FALSE(m.isChecking());
    EXPECT_FALSE(m.isDownloading());
}

// compareVersions says whether the first version is older than the second: parts compare as
// numbers, so 1.2 is older than 1.10, and missing parts count as 0, so 1.2 and 1.2.0 are equal.
// isOSVersionCompatible takes the required version first and the system's second. There 15.0.1 is
// met by 15.0, and a requirement that cannot be read holds nothing back.
TEST(UpdateVersions, ComparisonAndSystemVersionRules) {
    EXPECT_FALSE(UpdateManager::compareVersions("1.2", "1.2.0"));
    EXPECT_TRUE(UpdateManager::compareVersions("1.2", "1.10"));
    EXPECT_TRUE(UpdateManager::compareVersions("1.9.9", "2"));
    EXPECT_FALSE(UpdateManager::compareVersions("1.2.3-beta", "1.2"));
    EXPECT_TRUE(UpdateManager::isOSVersionCompatible("14", "14.5"));
    EXPECT_FALSE(UpdateManager::isOSVersionCompatible("14.6", "14.5"));
    EXPECT_TRUE(UpdateManager::isOSVersionCompatible("15.0.1", "15.0"));
    EXPECT_TRUE(UpdateManager::isOSVersionCompatible("abc", "12"));
}

// ---- the package's proofs ------------------------------------------------------------------

TEST_F(Updates, OnlyAPackageWithTheSignedDigestAndASignedSafeFolderReachesTheUpdater) {
    const QList<Entry> app{fileEntry("bin/talvane-phone", "#!/bin/sh\necho new\n", 0755),
                           fileEntry("lib/libtalvane.so.2", "library"), linkEntry("lib/libtalvane.so", "libtalvane.so.2")};
    const QByteArray good = tarGz(signedFolder("TalvanePhone", app));
    QList<Entry> tamperedEntries = signedFolder("TalvanePhone", app);
    // Changed after the manifest was made and signed. The digest in the offer is taken from the
    // finished archive and fits, so the folder's signature is the proof that has to catch it.
    tamperedEntries[1].content = "#!/bin/sh\necho evil\n";
    QList<Entry> unlisted = signedFolder("TalvanePhone", app);
    unlisted << fileEntry("TalvanePhone/bin/extra", "not in the manifest");
    // Adds one entry behind a properly signed folder. The entry is not in the manifest either, but
    // the expected error is that of the unpacking, which shows that such an archive is turned away
    // before the signature is looked at.
    auto plus = [&](Entry hostile) {
        QList<Entry> e = signedFolder("TalvanePhone", app);
        e << hostile;
        return tarGz(e);
    };
    // Keeps the order of the entries, which the case of writing through a link needs: the link has
    // to be unpacked before the file whose path runs through it.
    auto plusAll = [&](const QList<Entry>& hostile) { return tarGz(signedFolder("TalvanePhone", app) + hostile); };
    // Three messages for three stages: the digest of the download, the unpacking, and the
    // signature of the unpacked folder. The message in each case tells how far the package got.
    const QString integrity = "Integrity check failed. Download again.";
    const QString extraction = "Download failed: Archive extraction failed.";
    const QString signature = "Download failed: The downloaded app failed signature verification and was not installed.";
    struct Case {
        const char* what;
        QByteArray package;
        std::optional<QString> sha;  // none: the answer carries none
        std::optional<QString> error;  // none: handed over to the updater
        QString line;
    };
    // The chain of links needs following: a/b/c/up leads to the application folder, so a/b/c/up/..
    // is the folder above it, while the bare text shortens to a/b/c and looks harmless. The last
    // case signs the manifest with the key used for the portal's answers, so one key cannot stand
    // in for the other.
    const Case cases[] = {
        {"good, digest in upper case", good, sha256Hex(good).toUpper(), std::nullopt, "[Update] SHA-256 verified "},
        {"no digest", good, std::nullopt, integrity,
         "[Update] No SHA-256 provided by the server — refusing to install (fail-closed)."},
        {"empty digest", good, QString(), integrity, ""},
        {"wrong digest", good, sha256Hex("other"), integrity,
         "[Update] SHA-256 MISMATCH: expected=" + sha256Hex("other") + " got=" + sha256Hex(good)},
        {"entry climbing out", plus(fileEntry("TalvanePhone/../../escaped", "x")), {}, extraction, ""},
        {"absolute entry", plus(fileEntry("/tmp/talvane-update-absolute", "x")), {}, extraction, ""},
        {"link pointing out", plus(linkEntry("TalvanePhone/lib/out", "../../../../etc")), {}, extraction, ""},
        {"absolute link", plus(linkEntry("TalvanePhone/lib/abs", "/etc/passwd")), {}, extraction, ""},
        {"chain of links leading out",
         tarGz(signedFolder("TalvanePhone", {fileEntry("a/b/c/f", "x"), linkEntry("a/b/c/up", "../../.."),
                                             linkEntry("out", "a/b/c/up/..")})),
         {}, extraction, ""},
        {"dangling link", plus(linkEntry("TalvanePhone/lib/nothing", "missing")), {}, extraction, ""},
        {"write through a link", plusAll({linkEntry("TalvanePhone/lib/dir", "."), fileEntry("TalvanePhone/lib/dir/x", "x")}),
         {}, extraction, ""},
        {"device or fifo", plus({Entry::fifo, "TalvanePhone/pipe", {}, 0644}), {}, extraction, ""},
        {"no application folder", tarGz({fileEntry("README", "hello")}), {}, "Download failed: The archive does not contain a valid application.", ""},
        {"unexpected folder name", tarGz(signedFolder("Talvane(Phone)", app)), {},
         "Download failed: Downloaded bundle has an unexpected name and was rejected.", ""},
        {"file changed after signing", tarGz(tamperedEntries), {}, signature, ""},
        {"file not in the manifest", tarGz(unlisted), {}, signature, ""},
        {"manifest signed by another key", tarGz(signedFolder("TalvanePhone", app, "manifest")), {}, signature, ""},
    };
    for (const Case& c : cases) {
        log_.clear();
        exits_ = 0;
        auto m = manager();
        // The word "digest" in a case's name decides which checksum is offered: its own `sha`, or
        // else the true one of the package, so that the case gets past the digest to the stage it
        // is about. Mind this when naming a new case.
        const bool digestCase = QString(c.what).contains("digest");
        check(*m, offer(packageOffer(c.package, digestCase ? c.sha : sha256Hex(c.package))));
        ASSERT_TRUE(m->updateAvailable()) << c.what;
        const std::optional<bool> handedOver = install(*m);
        EXPECT_EQ(handedOver, !c.error.has_value()) << c.what;
        EXPECT_EQ(m->downloadError(), c.error) << c.what << "\n" << log_.lines().join("\n").toStdString();
        // An empty line in the table means that the log is not looked at for that case.
        if (!c.line.isEmpty()) {
            EXPECT_TRUE(log_.contains(c.line)) << c.what << "\n" << log_.lines().join("\n").toStdString();
        }
        EXPECT_FALSE(QFileInfo::exists(work_.path() + "/escaped")) << c.what;
        EXPECT_FALSE(QFileInfo::exists("/tmp/talvane-update-absolute")) << c.what;
        if (c.error) {
            EXPECT_FALSE(m->isDownloading()) << c.what;
            EXPECT_FALSE(m->isApplying()) << c.what;
            EXPECT_FALSE(log_.anyStartsWith("[Update] Updater launched")) << c.what;
            if (*c.error == integrity) {
                // A package with a wrong or missing digest is not left in the cache, so a later
                // install cannot pick it up.
                EXPECT_FALSE(QFileInfo::exists(work_.path() + "/cache/TalvanePhone-update.gz")) << c.what;
            }
        } else {
            // The request to quit comes through the event loop after the outcome was reported, so
            // it has to be waited for.
            EXPECT_TRUE(within(5000, [&] { return exits_ == 1; })) << c.what;
            EXPECT_TRUE(log_.contains("[Update] Exiting app for update...")) << c.what;
            // 19 is the length of the new program: 10 bytes for its first line and 9 for "echo
            // new", both with their line ends. The changed text in the tampered case would give
            // 20.
            EXPECT_EQ(QFile(work_.path() + "/cache/extracted/TalvanePhone/bin/talvane-phone").size(), 19) << c.what;
            // symLinkTarget gives an absolute path even for a relative link, hence the full path
            // in the comparison.
            EXPECT_EQ(QFileInfo(work_.path() + "/cache/extracted/TalvanePhone/lib/libtalvane.so").symLinkTarget(),
                      work_.path() + "/cache/extracted/TalvanePhone/lib/libtalvane.so.2");
        }
    }
}

// The whole way, with the application's own binary as the updater: the accepted package is
// unpacked into the application's cache folder, handed over with those paths, and the updater
// (which finds the same cache folder by itself) installs it over the old installation,
// relaunches it, and removes the package and the unpacked folder, logging into that cache.
TEST_F(Updates, AnAcceptedPackageIsInstalledByTheUpdaterWhichThenRemovesTheUpdateFiles) {
    // The path with links resolved, because the paths below are compared as text with what the
    // updater writes in its log.
    const QString root = QFileInfo(work_.path()).canonicalFilePath();
    // A variable that is not set gives a null array and one set to nothing an empty one. Restore
    // tells the two apart and unsets it again in the first case.
    const QByteArray savedCacheHome = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(root + "/caches"));
    // Done in a destructor so that an ASSERT that leaves the test early puts the variable back
    // too. Otherwise later tests in this process would use a cache folder that no longer exists.
    struct Restore {
        QByteArray saved;
        ~Restore() { saved.isNull() ? qunsetenv("XDG_CACHE_HOME") : qputenv("XDG_CACHE_HOME", saved); }
    } restore{savedCacheHome};
    // Asked for after the variable is set, since the answer depends on it. The updater is started
    // with the same environment and so arrives at the same folder.
    const QString cache = updater::cacheDirectory();
    ASSERT_EQ(cache, root + "/caches/TalvanePhone/updates");
    const QString installed = root + "/installed/TalvanePhone";
    ASSERT_TRUE(QDir().mkpath(installed + "/bin"));
    // The old installation: a program, a manifest and a file that the new package does not have,
    // whose absence at the end shows that the folder was replaced and not merged.
    for (const auto& [name, bytes] : {std::pair{"/bin/talvane-phone", "#!/bin/sh\nexit 0\n"}, {"/.talvane-manifest", "old"},
                                      {"/old-only", "old"}}) {
        QFile f(installed + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The new program notes its process and stays up until the test ends it.
    const QByteArray program =
        "#!/bin/sh\necho \"$$\" > \"$(dirname \"$0\")/../started\"\ntrap 'kill $! 2>/dev/null; exit 0' TERM\nsleep 30 &\nwait\n";
    const QByteArray package = tarGz(signedFolder(
        "TalvanePhone", {fileEntry("bin/talvane-phone", program, 0755), fileEntry("lib/libtalvane.so.2", "library"),
                         linkEntry("lib/libtalvane.so", "libtalvane.so.2")}));
    // Lives for 2 s, so the updater gets the id of a process that is still running and has to see
    // it end before it goes on.
    QProcess running;  // the application the updater waits for
    running.start("sleep", {"2"});
    ASSERT_TRUE(running.waitForStarted(5000));
    UpdateManager::Environment e = environment();
    e.installRoot = installed;
    e.cacheDirectory = cache;
    e.updaterProgram = TALVANE_PHONE_BINARY;
    e.pid = running.processId();
    UpdateManager m(e);
    check(m, offer(packageOffer(package, sha256Hex(package))));
    ASSERT_TRUE(m.updateAvailable());
    // True means no more than that the updater was started. Its work goes on in another process
    // and is followed through its log.
    EXPECT_EQ(install(m), true) << log_.lines().join("\n").toStdString();
    auto logLines = [&] {
        QFile f(cache + "/updater.log");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts) : QStringList();
    };
    // Reads the file afresh at each look. While there is no log the index is -1, for which value()
    // returns an empty string, so the condition is just not met yet.
    EXPECT_TRUE(within(90000, [&] { return logLines().value(logLines().size() - 1).startsWith("Cleanup done at "); }))
        << logLines().join("\n").toStdString();
    running.waitForFinished(5000);
    const QStringList lines = logLines();
    for (const QString& line : {"Bundle installed at " + installed, "Removed the backup " + installed + ".bak", QString("App is running"),
                                "Removed " + cache + "/extracted", "Removed " + cache + "/TalvanePhone-update.gz"})
        EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\n" << lines.join("\n").toStdString();
    QFile newProgram(installed + "/bin/talvane-phone");
    EXPECT_TRUE(newProgram.open(QIODevice::ReadOnly));
    EXPECT_EQ(newProgram.readAll(), program);
    // The link was written as a relative one and now resolves inside the new installation, so it
    // survived the move out of the cache.
    EXPECT_EQ(QFileInfo(installed + "/lib/libtalvane.so").symLinkTarget(), installed + "/lib/libtalvane.so.2");
    EXPECT_FALSE(QFileInfo::exists(installed + "/old-only"));
    EXPECT_FALSE(QFileInfo::exists(installed + ".bak"));
    EXPECT_FALSE(QFileInfo::exists(cache + "/extracted"));
    EXPECT_FALSE(QFileInfo::exists(cache + "/TalvanePhone-update.gz"));
    // The relaunched program, ended by its process id.
    EXPECT_TRUE(within(10000, [&] { return QFileInfo::exists(installed + "/started"); }));
    QFile started(installed + "/started");
    bool ok = false;
    const qint64 pid = started.open(QIODevice::ReadOnly) ? started.readAll().trimmed().toLongLong(&ok) : 0;
    // Both conditions protect the machine: a file that could not be read leaves ok false, and
    // kill() with the id 0 would hit the whole process group of the test, with 1 the init process.
    if (ok && pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

TEST_F(Updates, ASecondInstallWhileOneRunsIsRefusedAndAWithdrawnVersionIsCheckedAgain) {
    auto m = manager();
    const QByteArray package = tarGz(signedFolder("TalvanePhone", {fileEntry("bin/talvane-phone", "x", 0755)}));
    check(*m, offer(packageOffer(package, sha256Hex(package))));
    std::optional<bool> outcome;
    QObject::connect(m.get(), &UpdateManager::installFinished, [&](bool ok) { outcome = ok; });
    m->downloadAndApply();
    // Called again before the event loop has run, so the first install is certainly under way.
    m->downloadAndApply();
    EXPECT_TRUE(within(30000, [&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome, true);
    EXPECT_EQ(log_.count("[Update] Download already in progress — second request ignored"), 1);
    int heads = 0;
    for (const auto& r : portal_->requests) heads += r.method == "HEAD" ? 1 : 0;
    // The probe with HEAD begins a download, so a single one shows that the second request was
    // dropped and not queued.
    EXPECT_EQ(heads, 1);

    // 403 on the probe: the offer is looked for again.
    auto again = manager();
    check(*again, offer(packageOffer(package, sha256Hex(package))));
    // Replaced after the check, so the offer is valid but its package is refused when the install
    // asks for it.
    portal_->files.insert("/pkg/TalvanePhone-2.1.0.tar.gz", {403, "", false});
    portal_->script = {offer({{"update_available", false}})};
    bool rechecked = false;
    // Connected after the first check, which would set the flag too early, and before the install,
    // because the new check can end while install() is still waiting.
    QObject::connect(again.get(), &UpdateManager::checkFinished, [&] { rechecked = true; });
    EXPECT_EQ(install(*again), false);
    EXPECT_EQ(again->downloadError(), "This version is no longer available. Checking for alternatives...");
    EXPECT_TRUE(within(20000, [&] { return rechecked; }));
    EXPECT_FALSE(again->updateAvailable());
}

// A package that trickles (its probe too) or comes short of its length goes no further: the
// probe gives up at its 10 s and the download at its 600 s in all, on the hand clock, and a cut
// package is told as cut, not sent on to the digest.
TEST_F(Updates, ATrickledOrCutPackageEndsTheInstallAtItsBound) {
    const QByteArray package = tarGz(signedFolder("TalvanePhone", {fileEntry("bin/talvane-phone", "x", 0755)}));
    struct Case {
        const char* what;
        bool trickles;
        QString error;
    };
    // The trickling case has to stay first: the portal's list of requests runs on through the
    // loop, and the wait below expects exactly one HEAD in it.
    const Case cases[] = {
        {"it and its probe trickle, a byte a second", true, "Download failed: timed out: no whole answer within 600 s"},
        {"cut short of its Content-Length", false,
         QStringLiteral("Download failed: answer cut off after %1 bytes (RemoteHostClosedError)").arg(package.size() / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock_ = std::make_shared<testsupport::HandClock>();
        auto m = manager();
        check(*m, offer(packageOffer(package, sha256Hex(package))));
        // The check was answered at full speed and just the package is served badly, so the
        // failure belongs to the install. In the cut case half of the bytes come under the length
        // of the whole.
        PortalStandIn::Answer served{200, package, false};
        if (c.trickles) served.trickleMs = 1000, served.trickleHead = true;
        else served.body = package.left(package.size() / 2), served.declaredLength = package.size();
        portal_->files.insert("/pkg/TalvanePhone-2.1.0.tar.gz", served);
        const auto asked = [&](const char* method) {
            return std::count_if(portal_->requests.begin(), portal_->requests.end(),
                                 [&](const auto& r) { return r.method == method; });
        };
        // The check itself was a GET too, so the download is recognised by this count growing and
        // not by its value.
        const auto gets = asked("GET");
        std::optional<bool> outcome;
        auto finished = QObject::connect(m.get(), &UpdateManager::installFinished, [&](bool ok) { outcome = ok; });
        m->downloadAndApply();
        if (c.trickles) {
            ASSERT_TRUE(within(20000, [&] { return asked("HEAD") == 1; }));
            // Ends the probe at its own bound. The install then goes on to the download without an
            // answer from it.
            clock_->advance(std::chrono::milliseconds(UpdateManager::checkTimeoutMs));
            ASSERT_TRUE(within(20000, [&] { return asked("GET") > gets; })) << "the probe held the download back";
            // The download's 600 s are counted from its own start: the clock has moved 10 + 599 =
            // 609 s in all and the install still waits. The second added below completes the 600.
            clock_->advance(std::chrono::seconds(599));
            QCoreApplication::processEvents();
            EXPECT_FALSE(outcome.has_value()) << "ended before its bound";
            EXPECT_TRUE(m->isDownloading());
            clock_->advance(std::chrono::seconds(1));
        }
        ASSERT_TRUE(within(20000, [&] { return outcome.has_value(); }));
        QObject::disconnect(finished);
        EXPECT_EQ(outcome, false);
        EXPECT_EQ(m->downloadError(), c.error);
        EXPECT_TRUE(log_.contains("[Update] Download/apply failed: " + c.error)) << log_.lines().join("\n").toStdString();
        // Neither a match nor a mismatch may be logged, because the digest of a part would tell
        // the user of a wrong package where the transfer was at fault.
        EXPECT_FALSE(log_.anyStartsWith("[Update] SHA-256")) << "a cut package went on to the digest";
        EXPECT_FALSE(m->isDownloading());
        EXPECT_FALSE(m->isApplying());
        EXPECT_EQ(exits_, 0);
        EXPECT_FALSE(QFile::exists(work_.path() + "/cache/TalvanePhone-update.gz")) << "the part of a package stays";
        // The log is shared by the cases, and lines of this one would otherwise answer the
        // questions of the next.
        log_.clear();
    }
}

// ---- the critical path on real call control --------------------------------------------------

KelvorEvent incoming(std::uint64_t handle, const char* from) {
    // Builds the engine's event by hand, so that the real call control can be given a call without
    // a network. The kind is set both as the enum and as its raw number, and the two must agree.
    KelvorEvent e;
    e.kind = KelvorEventKind::incomingCall;
    e.kindRaw = static_cast<std::uint32_t>(KelvorEventKind::incomingCall);
    e.call = handle;
    CallEventData data;
    data.fromUri = from;
    e.callData = data;
    return e;
}

TEST_F(Updates, ACriticalUpdateRefusesNewCallsAndAFailedInstallLetsThemInAgain) {
    auto secure = newSecureStore();
    SettingsManager settings(secure.get());
    KelvorEnvironment env = KelvorEnvironment::system();
    // These replacements keep the test off the network: no name is resolved, the own address is
    // the loopback, and there is no salt.
    env.resolveHostIPv4 = [](const std::string&) { return std::vector<std::string>{}; };
    env.localIPv4 = [](const std::string&) { return std::optional<std::string>("127.0.0.1"); };
    env.pseudonymSalt = [] { return std::optional<std::vector<std::uint8_t>>(); };
    KelvorManager sip(&settings, env);
    sip.neighbours().settings = &settings;
    ASSERT_TRUE(sip.initialize().has_value());
    // The manager now works on the real call control. It reads this member through its lambda, so
    // fakeCalls_ is out of play until it is set back.
    calls_ = &sip;

    auto m = manager();
    // The package's digest is wrong: the install fails after the calls were held back.
    const QByteArray package = tarGz(signedFolder("TalvanePhone", {fileEntry("bin/talvane-phone", "x", 0755)}));
    std::optional<bool> outcome;
    // Connected before the check because a critical offer starts the install by itself. Nothing in
    // this test calls downloadAndApply().
    QObject::connect(m.get(), &UpdateManager::installFinished, [&](bool ok) { outcome = ok; });
    check(*m, offer(packageOffer(package, sha256Hex("not it"), true)));
    EXPECT_TRUE(m->isCritical());
    EXPECT_TRUE(m->showUpdateDialog());
    // Calls are held back from the moment the forced install begins, before its outcome is known.
    EXPECT_TRUE(within(5000, [&] { return sip.rejectNewCalls(); }));
    sip.handleEngineEvent(incoming(701, "sip:201@pbx"), QStringLiteral("udp"));
    EXPECT_FALSE(sip.incomingCall());
    EXPECT_TRUE(log_.contains("[SIPManager] Rejecting incoming call — forced update/downgrade pending"));
    // A critical offer cannot be put off: the dialog stays open after being dismissed, unlike that
    // of an ordinary update.
    m->dismissDialog();
    EXPECT_TRUE(m->showUpdateDialog());

    EXPECT_TRUE(within(30000, [&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome, false);
    EXPECT_EQ(m->downloadError(), "Integrity check failed. Download again.");
    // The failure gives the calls free again. Without this a wrong package would leave the phone
    // unable to take calls.
    EXPECT_FALSE(sip.rejectNewCalls());
    // A new handle, so this is a second call and not the refused one coming back.
    sip.handleEngineEvent(incoming(702, "sip:202@pbx"), QStringLiteral("udp"));
    ASSERT_TRUE(sip.incomingCall());
    EXPECT_EQ(sip.incomingCall()->remoteAddress, "202");
    // The local call control ends with this test while the member lives on in the fixture, so the
    // pointer is set back.
    calls_ = &fakeCalls_;
}

TEST_F(Updates, ADowngradeFoundDuringACallWaitsForTheCallsToEnd) {
    auto m = manager();
    ActiveCall call;
    call.id = "C1";
    // One running call is enough to put the install off.
    fakeCalls_.setActiveCalls({call});
    const QByteArray package = tarGz(signedFolder("TalvanePhone", {fileEntry("bin/talvane-phone", "x", 0755)}));
    // A downgrade is critical whatever is_critical says.
    QJsonObject downgrade = packageOffer(package, sha256Hex(package), false);
    // The action alone makes it a downgrade: the target 2.1.0 is higher than the installed 2.0.0,
    // and no comparison of versions overrules it.
    downgrade.insert("action", "downgrade");
    check(*m, offer(downgrade));
    EXPECT_TRUE(m->isCritical());
    EXPECT_EQ(m->updateAction(), "downgrade");
    // The question mark stands where the channel would be named, as this answer carries none.
    EXPECT_TRUE(log_.contains("[Update] DOWNGRADE required: 2.0.0 → 2.1.0 (channel=?) — the installed version is not "
                              "promoted on any channel. Initiating."));
    EXPECT_TRUE(within(5000, [&] { return m->waitingForCallEnd(); }));
    // New calls are refused during the wait already, so that the running ones can come to an end
    // and no other takes their place.
    EXPECT_TRUE(fakeCalls_.rejectNewCalls());
    EXPECT_FALSE(m->isDownloading());
    std::optional<bool> outcome;
    QObject::connect(m.get(), &UpdateManager::installFinished, [&](bool ok) { outcome = ok; });
    // The end of the last call sets the install going with no further request, so the outcome is
    // connected before this line.
    fakeCalls_.setActiveCalls({});
    EXPECT_TRUE(within(30000, [&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome, true);
    EXPECT_FALSE(m->waitingForCallEnd());
    EXPECT_TRUE(fakeCalls_.rejectNewCalls());  // handed over: the application ends next
    EXPECT_TRUE(within(5000, [&] { return exits_ == 1; }));
}

}  // namespace update_test
