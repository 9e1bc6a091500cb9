// The provisioning intake: one dialog per link, one redemption at a time, the pending file
// kept private and rewritten confirmed, and no token in any log line.
#include "shell/provisionintake.hpp"
#include "shell/tests/support.hpp"

#include <QFile>

namespace {

using shelltest::LogLines;
using shelltest::within;

// Plays the user against a ProvisionIntake whose services are fakes that record instead of showing
// or sending anything. The confirm and showOutcome fakes keep the callback they are handed, so a
// stage stands still until a test calls the stored answer or closes the stored outcome; redeem
// answers at once. The pending file behind PendingProvisionToken outlives a single test, so it is
// removed before and after each one.
class ProvisionTest : public ::testing::Test {
protected:
    void SetUp() override { PendingProvisionToken::remove(); }
    void TearDown() override { PendingProvisionToken::remove(); }

    // The lambdas capture the fixture, so an intake built from them must not outlive it; each test
    // keeps its intake as a local for that reason.
    ProvisionIntake::Services services() {
        ProvisionIntake::Services s;
        s.confirm = [this](std::function<void(bool)> answer) { dialogs_.push_back(std::move(answer)); };
        // done runs before redeem returns, so calling a stored confirm answer with true carries
        // the intake as far as showOutcome, with no waiting in between. Token and request id are
        // joined in one string so that a single comparison checks both.
        s.redeem = [this](const SecretText& token, const QString& requestId, std::function<void(QString)> done) {
            redeemed_ << token.toString() + "/" + requestId;
            done(QStringLiteral("success(extension: \"201\")"));
        };
        s.showOutcome = [this](const QString& outcome, std::function<void()> done) {
            outcomes_ << outcome;
            closeOutcome_.push_back(std::move(done));
        };
        return s;
    }
    // The condition never holds, so the full 30 ms pass; that gives a dialog that should not come
    // the time to show up.
    void settle() { within(30, [] { return false; }); }
    // Looks for the first six characters only, "EARLYT" for "EARLYTOKEN", so a log line with a
    // shortened token fails as well.
    void expectNoTokenLogged(const char* token) {
        for (const QString& line : log_.lines())
            EXPECT_FALSE(line.contains(QString::fromLatin1(token).left(6))) << line.toStdString();
    }

    // Answered entries stay in the list: its size counts the dialogs asked so far, not those still
    // open, and the index is the order of asking.
    std::vector<std::function<void(bool)>> dialogs_;
    std::vector<std::function<void()>> closeOutcome_;
    QStringList redeemed_, outcomes_;
    LogLines log_;
};

TEST_F(ProvisionTest, ThePendingLinkIsAskedOnceAtStartupAndRewrittenConfirmedBeforeItsRedeemed) {
    ProvisionIntake intake(services());
    intake.keepForLater(SecretText::fromUtf8("EARLYTOKEN-abcdef"));
    // Taken before the answer, because the confirmed rewrite and the redeem must both carry this
    // same id.
    const QString requestId = PendingProvisionToken::tryRead()->requestId;
    EXPECT_TRUE(dialogs_.empty());
    bool finished = false;
    // finished marks the end of the whole run, which is the closing of the outcome and not the
    // return of the redeem.
    intake.runConsumeWithLock("startup", [&] { finished = true; });
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_TRUE(intake.consumeInProgress());
    // Redeemed only after the file says the user agreed (a crash now does not ask again).
    dialogs_.front()(true);
    const auto file = PendingProvisionToken::tryRead();
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->confirmed);
    EXPECT_EQ(file->requestId, requestId);
    EXPECT_EQ(QFile::permissions(PendingProvisionToken::path()) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    EXPECT_EQ(redeemed_, QStringList{"EARLYTOKEN-abcdef/" + requestId});
    ASSERT_EQ(outcomes_.size(), 1);
    EXPECT_FALSE(finished);  // the outcome is still on screen
    closeOutcome_.front()();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(intake.consumeInProgress());
    EXPECT_TRUE(log_.contains("[Provision] Consume outcome: success(extension: \"201\")"));
    EXPECT_TRUE(log_.contains("[Provision] Consuming pending token (trigger=startup, token " +
                              tokenFingerprint(SecretText::fromUtf8("EARLYTOKEN-abcdef")) + ", request_id prefix=" +
                              requestId.left(8) + QString::fromUtf8("…)")));
    expectNoTokenLogged("EARLYTOKEN");
}

TEST_F(ProvisionTest, AConfirmedPendingLinkIsRedeemedWithoutADialogAndADeclinedOneIsDeleted) {
    ProvisionIntake intake(services());
    PendingProvisionToken::write(SecretText::fromUtf8("CONFIRMED-1"), true);
    intake.runConsumeWithLock("startup");
    EXPECT_TRUE(dialogs_.empty());
    EXPECT_EQ(redeemed_.size(), 1);
    // An intake stays in progress until its outcome is closed, so this has to come before the next
    // run.
    closeOutcome_.front()();

    PendingProvisionToken::write(SecretText::fromUtf8("UNWANTED-2"), false);
    intake.runConsumeWithLock("startup");
    ASSERT_EQ(dialogs_.size(), 1u);
    dialogs_.front()(false);
    EXPECT_FALSE(QFile::exists(PendingProvisionToken::path()));
    EXPECT_EQ(redeemed_.size(), 1);
    EXPECT_TRUE(log_.contains(QString::fromUtf8("[Provision] User declined the provisioning link — discarding pending token.")));

    // The decline deleted the file, so this run ends at the missing file and must still leave the
    // intake free.
    intake.runConsumeWithLock("startup");
    EXPECT_TRUE(log_.contains(QString::fromUtf8(
        "[Provision] runConsumeWithLock(startup) — no pending file (already drained?). Nothing to do.")));
    EXPECT_FALSE(intake.consumeInProgress());
}

TEST_F(ProvisionTest, LinksInQuickSuccessionAskOneAfterAnotherAndAFloodIsCut) {
    ProvisionIntake intake(services());
    intake.confirmAndConsumeLink(SecretText::fromUtf8("LINKTOKEN-A"));
    intake.confirmAndConsumeLink(SecretText::fromUtf8("LINKTOKEN-B"));
    for (int i = 0; i < 200; ++i) intake.confirmAndConsumeLink(SecretText::fromUtf8("LINKTOKEN-FLOOD"));
    ASSERT_EQ(dialogs_.size(), 1u);
    dialogs_[0](true);
    EXPECT_EQ(redeemed_.size(), 1);
    settle();
    EXPECT_EQ(dialogs_.size(), 1u);  // the first outcome is still open
    closeOutcome_[0]();
    settle();
    ASSERT_EQ(dialogs_.size(), 2u);
    // A declined link has no outcome to close, so the next waiting one can follow straight away.
    dialogs_[1](false);
    EXPECT_TRUE(log_.contains(QString::fromUtf8("[Provision] User declined the provisioning link — nothing stored.")));
    // What waited is worked off in turn; a flood gets only a few dialogs.
    for (std::size_t i = 2; within(200, [&] { return dialogs_.size() > i; }); ++i) dialogs_[i](false);
    // The first link is asked at once and takes no waiting place. LINKTOKEN-B and the start of the
    // flood fill the kMaxWaiting places, and the remaining links of the 202 are dropped.
    EXPECT_EQ(dialogs_.size(), 1 + ProvisionIntake::kMaxWaiting);
    EXPECT_TRUE(log_.contains(QString::fromUtf8("[Provision] Link dropped — too many provisioning links are waiting")));
    EXPECT_FALSE(intake.consumeInProgress());
    expectNoTokenLogged("LINKTOKEN");
}

}  // namespace
