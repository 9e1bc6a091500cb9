// Claims, their 8 s confirmation, claim-and-call through the call control, and the holds
// handed back when a call-back ends; every frame travels over the relay stand-in's socket.
#include "boardsupport.hpp"

namespace smctest {
namespace {

// The displayed number has blanks in it and the number to dial does not, so a call placed to the
// wrong one of the two would show in the call request.
const QByteArray kOneOpen =
    R"({"type":"smc_list","scope":{"server_id":3,"server_name":"PBX 3","extension":"205"},"entries":[{"id":41,"caller_number":"079 111 00 22","dial_number":"+41791110022","hold_state":"open"}]})";

// Swaps the hold state in a copy and leaves the constant as it was. The searched text has to match
// the constant to the letter: if the spacing there changes, nothing is replaced and the list still
// says open.
QByteArray withHold(const char* state) {
    QByteArray l = kOneOpen;
    return l.replace(R"("hold_state":"open")", QByteArray(R"("hold_state":")") + state + '"');
}

// The members stand in alphabetical order, the order in which QJsonObject keeps its keys, so a
// frame can be compared as one whole string.
const QString kClaimFrame = R"({"entry_id":41,"extension":"205","server_id":3,"type":"smc_claim"})";
const QString kNotConfirmed = "The server did not confirm the hold on this caller — another agent may already have it.";

class Claims : public BoardTest {};

// The clock runs 3000 + 4999 = 7999 ms with no error shown, and the next millisecond reaches the
// 8000 ms bound. A list that confirms the hold, or that no longer has the entry, settles the
// claim; a list that still says open counts as no answer.
TEST_F(Claims, AClaimIsConfirmedRefusedOrDroppedWithinEightSeconds) {
    const struct {
        const char* name;
        std::optional<QByteArray> answer;  // the list the server sends 3 s after the claim
        // Empty where the claim ends without an error: the hold was confirmed, or the entry left
        // the list.
        std::optional<QString> errorAfter8s;
        // A null text means that the log is not looked at for that case.
        const char* log;
    } cases[] = {
        {"confirmed", withHold("held_by_me"), std::nullopt, "[Prov WS] SMC claim confirmed for entry 41"},
        {"refused", withHold("open"), kNotConfirmed, "[SMC] Claim timeout for entry 41 — no held_by_me received"},
        {"nothing heard", std::nullopt, kNotConfirmed, "[SMC] Claim timeout for entry 41 — no held_by_me received"},
        {"entry gone", QByteArray(R"({"type":"smc_list","scope":{"server_id":3,"server_name":"PBX 3","extension":"205"},"entries":[]})"),
         std::nullopt, nullptr},
    };
    RelayStandIn relay;
    goOnline(relay);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts entry 41 back to open, since the round before may have left it held by this
        // extension.
        feed(kOneOpen);
        log_.clear();
        relay.received.clear();
        // An old error is planted so that the check after the claim shows that a new claim wipes
        // it.
        manager->setSmcClaimError(QStringLiteral("an earlier failure"));
        ASSERT_TRUE(manager->claimSmcEntry(entry(41)));
        EXPECT_FALSE(manager->smcClaimError());
        // Frames cross a real socket, so the claim has to arrive before its text can be compared.
        ASSERT_TRUE(relay.receivedAtLeast(1));
        EXPECT_EQ(relay.received, QStringList{kClaimFrame});
        time.advance(3000);
        if (c.answer) feed(*c.answer);
        time.advance(4999);
        EXPECT_FALSE(manager->smcClaimError());
        time.advance(1);
        EXPECT_EQ(manager->smcClaimError(), c.errorAfter8s);
        // Checked in all four cases: a confirmed claim, a timed-out one and one whose entry has
        // gone must all leave no timer behind.
        EXPECT_EQ(manager->smcClaimTimeoutCount(), 0);
        if (c.log) {
            EXPECT_TRUE(log_.contains(QString::fromUtf8(c.log))) << log_.lines().join('\n').toStdString();
        }
        // Still the claim alone: neither the confirmation nor the timeout makes the manager send a
        // release or a second claim.
        EXPECT_EQ(relay.received.size(), 1);
        manager->setSmcClaimError(std::nullopt);
    }
}

// Nothing is cleared from the relay's frames or the call requests on the way, so the empty checks
// at the end cover all the refused attempts above them.
TEST_F(Claims, AClaimIsRefusedBeforeAnythingIsSent) {
    RelayStandIn relay;
    goOnline(relay);
    const struct {
        const char* hold;
        std::optional<QString> error;
    } holds[] = {{"held_by_other", "This caller is already being handled by another extension."},
                 {"awaiting_confirmation", "This caller has already been called back — waiting for the PBX to confirm."},
                 {"__unknown__", "This caller has already been called back — waiting for the PBX to confirm."}};
    for (const auto& h : holds) {
        SCOPED_TRACE(h.hold);
        feed(withHold(h.hold));
        EXPECT_FALSE(manager->claimSmcEntry(entry(41)));
        EXPECT_EQ(manager->smcClaimError(), h.error);
        // Claim-and-call has to stop at the same check as a plain claim and show the same
        // sentence, not go on to dial after a refused claim.
        manager->claimAndDialSmcEntry(entry(41));
        EXPECT_EQ(manager->smcClaimError(), h.error);
    }
    // Reconnecting: the sentence of an out-of-date list.
    feed(kOneOpen);
    manager->setWsStatus(ProvisioningWSStatus::reconnecting);
    EXPECT_FALSE(manager->claimSmcEntry(entry(41)));
    EXPECT_EQ(manager->smcClaimError(), QString("Not connected to the server — the list may be out of date."));
    // The board off: false, and the last text stays.
    manager->setWsStatus(ProvisioningWSStatus::connected);
    // With a known text in place, the comparison below can tell a refusal that leaves the error
    // alone from one that clears or replaces it.
    manager->setSmcClaimError(QStringLiteral("earlier"));
    feed(R"({"type":"smc_status","enabled":false,"scope":{"server_id":3,"server_name":"PBX 3","extension":"205"}})");
    feed(R"({"type":"smc_list","scope":{"server_id":9},"entries":[{"id":41,"dial_number":"201"}]})");
    ASSERT_TRUE(entry(41));
    feed(R"({"type":"smc_status","enabled":false,"scope":{"server_id":9}})");
    auto kept = std::make_shared<SMCEntry>(41);
    EXPECT_FALSE(manager->claimSmcEntry(kept));
    EXPECT_EQ(manager->smcClaimError(), QString("earlier"));
    // No socket: the claim is not sent and starts no timer.
    feed(R"({"type":"smc_status","enabled":true,"scope":{"server_id":3,"server_name":"PBX 3","extension":"205"}})");
    feed(kOneOpen);
    // Takes away the function that carries frames to the relay while the status stays connected.
    // The refusal therefore comes from the failed send, with its own sentence, and not from the
    // check for a lost connection.
    manager->hooks().wsSendSeam = {};
    EXPECT_FALSE(manager->claimSmcEntry(entry(41)));
    EXPECT_EQ(manager->smcClaimError(), QString("Could not claim this call — not connected."));
    EXPECT_EQ(manager->smcClaimTimeoutCount(), 0);
    EXPECT_TRUE(log_.contains("[Prov WS] smc_claim entry_id=41 NOT sent — no socket"));
    // Gives a frame still under way the time to arrive; without it an empty list could just mean
    // that it was read too early.
    relay.drain();
    EXPECT_TRUE(relay.received.isEmpty());
    EXPECT_TRUE(sip.makeCallRequests.isEmpty());
}

// The first claim is made at 0 ms and the second at 5000. At 8001 the first timer would have
// fired, yet no error shows; at 13001 the second one, due at 13000, has.
TEST_F(Claims, ClaimingTwiceLeavesOneTimerFromTheSecondClaim) {
    RelayStandIn relay;
    goOnline(relay);
    feed(kOneOpen);
    ASSERT_TRUE(manager->claimSmcEntry(entry(41)));
    time.advance(5000);
    ASSERT_TRUE(manager->claimSmcEntry(entry(41)));
    EXPECT_EQ(manager->smcClaimTimeoutCount(), 1);
    time.advance(3001);
    EXPECT_FALSE(manager->smcClaimError());
    time.advance(5000);
    EXPECT_EQ(manager->smcClaimError(), kNotConfirmed);
}

// Ringing, early media and connected all count as having reached the caller, and the end of such a
// call hands the hold back with "callback". A call that got no further than connecting, or failed
// at once, keeps the hold.
TEST_F(Claims, ACallBackThatRangSendsOneCallbackReleaseOneThatFailedEarlierSendsNone) {
    RelayStandIn relay;
    goOnline(relay);
    const QString callbackRelease = R"({"entry_id":41,"extension":"205","reason":"callback","server_id":3,"type":"smc_release"})";
    const QString manualRelease = R"({"entry_id":41,"extension":"205","reason":"manual","server_id":3,"type":"smc_release"})";
    const struct {
        const char* name;
        QList<CallState> states;  // the call's states after dialing, the last one ends it
        bool removeAtEnd;         // the call leaves the list instead of staying as ended
        QStringList releases;
    } cases[] = {
        {"rings then ends", {CallState::ringing, CallState::connected, CallState::ended}, false, {callbackRelease}},
        {"straight to connected, then leaves the list", {CallState::connected}, true, {callbackRelease}},
        {"early media then error", {CallState::earlyMedia, CallState::error}, false, {callbackRelease}},
        {"fails while dialing", {CallState::error}, false, {}},
        {"leaves the list before ringing", {CallState::connecting}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feed(kOneOpen);
        relay.received.clear();
        // Drops the ended call of the round before, so that the first active call below is the one
        // just placed.
        sip.setActiveCalls({});
        manager->claimAndDialSmcEntry(entry(41));
        ASSERT_EQ(sip.makeCallRequests.size(), 1);
        EXPECT_EQ(sip.makeCallRequests.first().to, "+41791110022");
        EXPECT_FALSE(sip.makeCallRequests.first().account);
        EXPECT_EQ(sip.makeCallRequests.first().supervision, CallSupervisionMode::none);
        sip.makeCallRequests.clear();
        // A copy of the call that the fake manager made for the request. The test changes the
        // state in the copy and delivers it again under the same id.
        ActiveCall call = sip.activeCalls().first();
        EXPECT_EQ(manager->smcActiveCallbackCount(), 1);
        for (CallState s : c.states) {
            call.state = s;
            sip.setActiveCalls({call});
            sip.setActiveCalls({call});  // deliveries repeat; the release must not
        }
        if (c.removeAtEnd) sip.setActiveCalls({});
        // Both ways to end, a final state and leaving the list, must take the call off the watch;
        // with none left to follow, the observer goes too.
        EXPECT_EQ(manager->smcActiveCallbackCount(), 0);
        EXPECT_FALSE(manager->smcCallObserverActive());
        // One claim plus the expected releases. The drain that follows catches a surplus release
        // that comes later than the expected frames.
        ASSERT_TRUE(relay.receivedAtLeast(1 + int(c.releases.size())));
        relay.drain();
        EXPECT_EQ(relay.received, QStringList{kClaimFrame} + c.releases);
        if (c.releases.isEmpty()) {
            EXPECT_TRUE(log_.contains(QStringLiteral("[SMC] Callback ") + call.id +
                                      QStringLiteral(" failed before ringing — keeping the hold on entry 41")));
        }
    }

    // A manual release during a ringing call-back goes at once; the call's end sends nothing more.
    relay.received.clear();
    // No new list is fed here: the claim is accepted again on the one from the last round, where
    // the hold was kept.
    manager->claimAndDialSmcEntry(entry(41));
    ActiveCall call = sip.activeCalls().last();
    call.state = CallState::ringing;
    sip.setActiveCalls({call});
    // The release by hand must also end the watch on this call, or the ended state below would
    // send a second release with "callback".
    manager->releaseSmcEntry(entry(41));
    call.state = CallState::ended;
    sip.setActiveCalls({call});
    ASSERT_TRUE(relay.receivedAtLeast(2));
    relay.drain();
    EXPECT_EQ(relay.received, (QStringList{kClaimFrame, manualRelease}));
}

// The claim goes out before the call is tried, so a call that fails to start has to be followed by
// a release. The reason is "manual", since no call-back took place.
TEST_F(Claims, ACallThatCannotBePlacedHandsTheHoldBackAndAnUndialableNumberIsNeverDialled) {
    RelayStandIn relay;
    goOnline(relay);
    feed(kOneOpen);
    sip.nextMakeCall = SIPError::callFailed("no account");
    manager->claimAndDialSmcEntry(entry(41));
    ASSERT_TRUE(relay.receivedAtLeast(2));
    EXPECT_EQ(relay.received.last(), R"({"entry_id":41,"extension":"205","reason":"manual","server_id":3,"type":"smc_release"})");
    EXPECT_EQ(manager->smcClaimError(), QString("Could not start the call — the hold was released."));
    // The release has to stop the 8 s timer as well; otherwise the text about the failed call
    // would later be replaced by the one about a missing confirmation.
    EXPECT_EQ(manager->smcClaimTimeoutCount(), 0);
    EXPECT_EQ(manager->smcActiveCallbackCount(), 0);

    // A number to dial holding a line break is no number to dial: no claim, no call.
    relay.received.clear();
    sip.makeCallRequests.clear();
    // In the raw literal the line break is still a JSON escape; the JSON parser turns it into real
    // control characters. The entry then counts as having no number to dial, which gives the
    // sentence expected below.
    feed(R"({"type":"smc_list","scope":{"server_id":3,"server_name":"PBX 3","extension":"205"},"entries":[{"id":42,"caller_number":"0791110022","dial_number":"0791110022\r\nX-Injected: 1"}]})");
    manager->claimAndDialSmcEntry(entry(42));
    EXPECT_EQ(manager->smcClaimError(),
              QString("This caller's number could not be normalised, so it cannot be dialled automatically."));
    relay.drain();
    EXPECT_TRUE(relay.received.isEmpty());
    EXPECT_TRUE(sip.makeCallRequests.isEmpty());
}

}  // namespace
}  // namespace smctest
