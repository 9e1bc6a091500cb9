// Feedback to the portal: the answers and what each one leads to, the shorter excerpts after
// a refusal, and the offline queue with its cap and its resend. The portal is a stand-in on
// the loopback, over TLS verified against a test authority.
#include "maintenance/feedbackmanager.hpp"
#include "maintenance/tests/portaltest.hpp"
#include "settings/tests/support.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using maintenancetest::PortalStandIn;
using maintenancetest::TestPki;
using testsupport::within;

class Feedback : public maintenancetest::PortalTest {
protected:
    void SetUp() override {
        PortalTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone; without this check
        // the next line would use a portal that may not have been set up.
        if (HasFatalFailure()) return;
        // The manager is shared between tests, so each test has to point it at its own portal and
        // authority again. One test below leaves it with no authorities.
        FeedbackManager::shared().setPortal(portal_->url(), pki_->authorities());
    }

    // Turns the callback into a return value by waiting up to 20 seconds for it. On a timeout the
    // EXPECT has already failed the test, and serverError is just a value to return.
    FeedbackSendOutcome send(const FeedbackSubmission& s, bool silent = true) {
        std::optional<FeedbackSendOutcome> outcome;
        FeedbackManager::shared().submitDetailed(s, silent, [&](FeedbackSendOutcome o) { outcome = o; });
        EXPECT_TRUE(within(20000, [&] { return outcome.has_value(); }));
        return outcome.value_or(FeedbackSendOutcome::serverError);
    }
    void resend() {
        bool done = false;
        FeedbackManager::shared().retryQueuedFeedback([&] { done = true; });
        EXPECT_TRUE(within(60000, [&] { return done; }));
    }
    // An index past the last request gives an empty object, not an error. A check that a key is
    // absent would then pass for a request never sent, so assert the number of requests first.
    QJsonObject body(int i) const { return QJsonDocument::fromJson(portal_->requests.value(i).body).object(); }

    // The subject doubles as the label by which the queue tests recognise an entry. Without a
    // snippet the submission carries no excerpt at all, which differs from an empty one.
    static FeedbackSubmission submission(const QString& subject, std::optional<QString> snippet = std::nullopt) {
        FeedbackSubmission s;
        s.appVersion = "1.2.3";
        s.subject = subject;
        s.body = "it broke";
        s.severity = FeedbackSeverity::high;
        s.logSnippet = std::move(snippet);
        return s;
    }
    static PortalStandIn::Answer answer(int status, QByteArray body = "{}") { return {status, std::move(body), false}; }
    static PortalStandIn::Answer dropped() { return {0, {}, true}; }
};

TEST_F(Feedback, EachAnswerOfThePortalGivesItsOutcomeAndMessage) {
    struct Case {
        PortalStandIn::Answer answer;
        FeedbackSendOutcome outcome;
        QString error;  // lastError when not silent
        QString line;   // a log line written
    };
    const QString offline = "Could not reach server. Your feedback has been saved and will be sent automatically.";
    const Case cases[] = {
        {answer(201, R"({"feedback_id":42})"), FeedbackSendOutcome::accepted, "", "[Feedback] Sent successfully (id=42)"},
        {answer(201, "not json"), FeedbackSendOutcome::accepted, "", "[Feedback] Sent successfully (id=-1)"},
        {answer(201, R"({"feedback_id":1e300})"), FeedbackSendOutcome::accepted, "", "[Feedback] Sent successfully (id=-1)"},
        {answer(200, R"({"feedback_id":42})"), FeedbackSendOutcome::serverError, "Server error (HTTP 200).", ""},
        {answer(500), FeedbackSendOutcome::serverError, "Server error (HTTP 500).", ""},
        {answer(429, R"({"retry_after":59})"), FeedbackSendOutcome::rateLimited,
         "Too many submissions. Please try again in 1 minutes.", ""},
        {answer(429, R"({"retry_after":3600})"), FeedbackSendOutcome::rateLimited,
         "Too many submissions. Please try again in 60 minutes.", ""},
        {answer(429, R"({"retry_after":"soon"})"), FeedbackSendOutcome::rateLimited,
         "Too many submissions. Please try again in 30 minutes.", ""},
        {answer(429, R"({"retry_after":1e300})"), FeedbackSendOutcome::rateLimited,
         "Too many submissions. Please try again in 30 minutes.", ""},
        {answer(422, R"({"errors":{"subject":["Subject is too long."]}})"), FeedbackSendOutcome::validationRejected,
         "Subject is too long.", ""},
        {answer(422, R"({"message":"Nope."})"), FeedbackSendOutcome::validationRejected, "Nope.", ""},
        {dropped(), FeedbackSendOutcome::queuedOffline, offline, "[Feedback] Queued feedback for later (1 in queue)"},
    };
    for (const Case& c : cases) {
        // Starts each case with an empty queue, so that the offline case logs "1 in queue" and the
        // size check below sees this case alone.
        QFile::remove(FeedbackManager::queueFileURL());
        portal_->requests.clear();
        portal_->script = {c.answer};
        log_.clear();
        const QString what = QString::number(c.answer.status) + " " + c.answer.body;
        // Not silent, since the table checks the message left in lastErrorText.
        EXPECT_EQ(send(submission("s", "[Engine] kelvor\nline"), false), c.outcome) << what.toStdString();
        EXPECT_EQ(FeedbackManager::shared().lastErrorText(), c.error) << what.toStdString();
        EXPECT_FALSE(FeedbackManager::shared().isSending());
        EXPECT_EQ(FeedbackManager::shared().lastSuccess(), c.outcome == FeedbackSendOutcome::accepted);
        if (!c.line.isEmpty()) {
            EXPECT_TRUE(log_.contains(c.line)) << log_.lines().join("\n").toStdString();
        }
        // One request even for the 422 cases, although the submission has an excerpt: their errors
        // do not name log_snippet, so no shorter retry follows.
        EXPECT_EQ(portal_->requests.size(), 1) << what.toStdString();
        // Only the lost connection puts a direct submission in the queue; server errors, rate
        // limits and refusals do not.
        EXPECT_EQ(FeedbackManager::loadQueue().size(), c.outcome == FeedbackSendOutcome::queuedOffline ? 1 : 0);
    }
    // The request itself.
    const PortalStandIn::Request& r = portal_->requests.front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/talvane-phone/feedback");
    EXPECT_EQ(r.headers.value("content-type"), "application/json");
    EXPECT_EQ(r.headers.value("accept"), "application/json");
    const QJsonObject b = QJsonDocument::fromJson(r.body).object();
    EXPECT_EQ(b.value("platform").toString(), "linux");
    EXPECT_EQ(b.value("severity").toString(), "high");
    EXPECT_EQ(b.value("log_snippet").toString(), "[Engine] kelvor\nline");
    EXPECT_FALSE(b.contains("machine_id"));  // empty: left out
    EXPECT_FALSE(b.contains("category"));
    // The count of failed attempts belongs to the queue file and is not sent to the portal.
    EXPECT_FALSE(b.contains("attempts"));
}

TEST_F(Feedback, APortalWhoseCertificateTheTestAuthorityDidNotSignIsNotReached) {
    // Without the test authority the certificate does not verify: the report waits.
    FeedbackManager::shared().setPortal(portal_->url(), {});
    EXPECT_EQ(send(submission("unverified")), FeedbackSendOutcome::queuedOffline);
    // The TLS handshake fails before any HTTP is sent, and the manager treats that like an
    // unreachable server.
    EXPECT_TRUE(portal_->requests.isEmpty());
    EXPECT_EQ(FeedbackManager::loadQueue().size(), 1);
}

TEST_F(Feedback, ARefusedExcerptIsSentShorterDownToNone) {
    const PortalStandIn::Answer refused = answer(422, R"({"errors":{"log_snippet":["too long"]}})");
    // 5,000 characters behind the engine line of 14: trimmed to 2,000, then the engine line
    // alone, then none; the fourth refusal is final.
    QString rest;
    // Lines of three characters, cut to 4,985 so that the engine line and its line feed (15) bring
    // the excerpt to 5,000.
    for (int i = 0; rest.size() < 5000 - 15; ++i) rest += QString("l%1\n").arg(i % 10);
    rest = rest.left(5000 - 15);
    const QString excerpt = "[Engine] pjsip\n" + rest;
    portal_->script = {refused, refused, refused, refused};
    EXPECT_EQ(send(submission("long", excerpt)), FeedbackSendOutcome::validationRejected);
    ASSERT_EQ(portal_->requests.size(), 4);
    EXPECT_EQ(body(0).value("log_snippet").toString(), excerpt);
    // 2,000 less the 15 for the engine line leaves 1,985 characters of tail. That tail starts at
    // offset 3,000 of the rest, exactly 1,000 lines in, so it begins with a whole line.
    EXPECT_EQ(body(1).value("log_snippet").toString(), "[Engine] pjsip\n" + rest.right(1985));
    EXPECT_EQ(body(1).value("log_snippet").toString().size(), 2000);
    EXPECT_EQ(body(2).value("log_snippet").toString(), "[Engine] pjsip");
    EXPECT_FALSE(body(3).contains("log_snippet"));
    EXPECT_TRUE(log_.contains("[Feedback] 422 on log_snippet (5000 chars) — retrying with tail trimmed to 2000"));
    EXPECT_TRUE(log_.contains("[Feedback] Validation rejected: too long"));

    // Exactly 2,000 characters with more lines: the engine line alone, no trimming; accepted.
    portal_->requests.clear();
    portal_->script = {refused, answer(201)};
    // The engine line and its line feed take 16 characters and the filler 1,984. Trimming to 2,000
    // would send the same text again, so that step is skipped.
    EXPECT_EQ(send(submission("at cap", "[Engine] kelvor\n" + QString(2000 - 16, u'x'))), FeedbackSendOutcome::accepted);
    ASSERT_EQ(portal_->requests.size(), 2);
    EXPECT_EQ(body(1).value("log_snippet").toString(), "[Engine] kelvor");

    // The engine line alone: one retry without an excerpt. No excerpt at all: no retry.
    portal_->requests.clear();
    portal_->script = {refused, answer(201)};
    EXPECT_EQ(send(submission("line only", "[Engine] kelvor")), FeedbackSendOutcome::accepted);
    ASSERT_EQ(portal_->requests.size(), 2);
    EXPECT_FALSE(body(1).contains("log_snippet"));
    portal_->requests.clear();
    portal_->script = {refused};
    EXPECT_EQ(send(submission("none")), FeedbackSendOutcome::validationRejected);
    EXPECT_EQ(portal_->requests.size(), 1);
}

TEST_F(Feedback, TheQueueKeepsTheNewest50) {
    // Queued directly, without contacting the portal; q0 is the oldest. The 51st entry then
    // arrives through a failed send.
    for (int i = 0; i < 50; ++i) FeedbackManager::shared().queueFeedback(submission(QString("q%1").arg(i)));
    log_.clear();
    portal_->script = {dropped()};
    EXPECT_EQ(send(submission("q50")), FeedbackSendOutcome::queuedOffline);
    const QList<FeedbackSubmission> queue = FeedbackManager::loadQueue();
    ASSERT_EQ(queue.size(), 50);
    EXPECT_EQ(queue.front().subject, "q1");
    EXPECT_EQ(queue.back().subject, "q50");
    EXPECT_TRUE(log_.contains("[Feedback] Queue capped at 50 — dropping 1 of the oldest submission(s)."));
    // The number logged is taken before the cap is applied: 51, though the file then holds 50.
    EXPECT_TRUE(log_.contains("[Feedback] Queued feedback for later (51 in queue)"));
    // A corrupt file reads as empty and is replaced by a one-entry list.
    testsupport::HomeTest::writeAll(FeedbackManager::queueFileURL(), "[{\"subject\": 1}]");
    // The file is valid JSON, but its subject is a number instead of a string.
    EXPECT_TRUE(FeedbackManager::loadQueue().isEmpty());
    FeedbackManager::shared().queueFeedback(submission("fresh"));
    ASSERT_EQ(FeedbackManager::loadQueue().size(), 1);
}

TEST_F(Feedback, AResendKeepsWhatCouldNotGoAndDropsWhatWasTakenOrRefused) {
    const char* names[] = {"accepted", "offline", "error", "refused", "limited", "after-limit"};
    for (const char* n : names) FeedbackManager::shared().queueFeedback(submission(n));
    // Five answers for six entries, used in queue order. If the resend went on after the 429, the
    // default 201 would take "after-limit" and it would be missing from the queue below.
    portal_->script = {answer(201), dropped(), answer(500), answer(422, R"({"message":"bad"})"),
                       answer(429, R"({"retry_after":60})")};
    log_.clear();
    resend();
    EXPECT_EQ(portal_->requests.size(), 5);  // nothing after the rate limit
    const QList<FeedbackSubmission> queue = FeedbackManager::loadQueue();
    QStringList left;
    for (const auto& s : queue) left << s.subject + "/" + QString::number(s.attempts);
    // Only the server error raises the attempt count; a lost connection and a rate limit leave it
    // at 0. The entries that stay keep their order.
    EXPECT_EQ(left, QStringList({"offline/0", "error/1", "limited/0", "after-limit/0"}));
    EXPECT_TRUE(log_.contains("[Feedback] Retrying 6 queued submissions..."));
    EXPECT_TRUE(log_.contains("[Feedback] Discarding a queued submission the server refused: refused"));
    EXPECT_TRUE(log_.contains("[Feedback] Rate limited — the rest of the queue waits for a later attempt."));

    // Four more server errors: dropped at the fifth, counted 1 to 4 in the file before.
    QFile::remove(FeedbackManager::queueFileURL());
    FeedbackManager::shared().queueFeedback(submission("flaky"));
    // The script is used up by now, so this answer serves each of the following rounds.
    portal_->otherwise = answer(500);
    for (int round = 1; round <= 5; ++round) {
        resend();
        const auto q = FeedbackManager::loadQueue();
        if (round < 5) {
            ASSERT_EQ(q.size(), 1);
            EXPECT_EQ(q.front().attempts, round);
        } else {
            EXPECT_TRUE(q.isEmpty());
        }
    }
    EXPECT_TRUE(log_.contains("[Feedback] Dropping a queued submission after 5 failed attempts: flaky"));

    // The network down through a whole resend: the same entries, not doubled.
    for (const char* n : {"a", "b"}) FeedbackManager::shared().queueFeedback(submission(n));
    portal_->otherwise = dropped();
    resend();
    // A failed resend must not also add its entry through the offline path, which would make four.
    ASSERT_EQ(FeedbackManager::loadQueue().size(), 2);
    // All taken: the queue is empty and says so. A second resend asked for meanwhile sends
    // nothing of its own.
    portal_->otherwise = answer(201);
    portal_->requests.clear();
    log_.clear();
    bool first = false, second = false;
    FeedbackManager::shared().retryQueuedFeedback([&] { first = true; });
    FeedbackManager::shared().retryQueuedFeedback([&] { second = true; });
    // The second call finds a resend running and calls back at once, before returning. The first
    // still needs the event loop, which runs only in the wait below.
    EXPECT_TRUE(second);
    EXPECT_FALSE(first);
    ASSERT_TRUE(within(60000, [&] { return first; }));
    // One request for each entry shows that the overlapping call sent no duplicates.
    EXPECT_EQ(portal_->requests.size(), 2);
    EXPECT_TRUE(FeedbackManager::loadQueue().isEmpty());
    EXPECT_TRUE(log_.contains("[Feedback] All queued feedback sent successfully"));
}

}  // namespace
