// The AMI client's call information through its handler: whole replacement per number,
// pop-ups of the live calls from that number only, and nothing for a call without digits.
#include "settings/tests/support.hpp"
#include "calls/testing/fakesipmanager.hpp"
#include "state/amidata.hpp"
#include "state/crmcoordinator.hpp"
#include "state/numbercaches.hpp"
#include "state/tests/support.hpp"

namespace {

using statetest::HandClock;
using statetest::liveCall;
using testsupport::LogCapture;

AMICallInfo amiInfo(std::optional<QString> number, const QString& uniqueId) {
    AMICallInfo i;
    i.uniqueId = uniqueId;
    i.channel = "PJSIP/trunk-0001";
    i.callerIdNum = std::move(number);
    return i;
}

class AMIDataTest : public ::testing::Test {
protected:
    HandClock clock;
    FakeSIPManager sip;
    PBXConnectionMode mode = PBXConnectionMode::ami;
    bool logging = true;
    QStringList asked;
    std::vector<std::function<void(CRMAnswers)>> pending;
    NumberCaches caches{{clock.fn(), {}, [this] { return sip.activeCalls(); }}};
    CRMCoordinator crm{caches, [this](const QString& number, std::function<void(CRMAnswers)> done) {
                           asked << number;
                           pending.push_back(std::move(done));
                       }};
    AMIData ami{caches, crm, {[this] { return mode; }, [this] { return &sip; }, [this] { return logging; }}};
};

TEST_F(AMIDataTest, InformationIsIgnoredUnlessTheConnectionModeIsAMI) {
    mode = PBXConnectionMode::agent;
    LogCapture lines;
    ami.handleAMICallInfo(amiInfo(QString("0791234567"), "u1"));
    EXPECT_EQ(caches.callDataCount(), 0);
    EXPECT_EQ(lines.lines(), QStringList{" [AMI] Ignoring AMI call info — current mode is Agent, not AMI"});
}

TEST_F(AMIDataTest, EachInformationReplacesTheNumbersEntryWhole) {
    AMICallInfo first = amiInfo(QString("+41 79 123 45 67"), "u1");
    first.queueName = "q1";
    first.didNumber = "0311";
    first.ivrPath = "main>2";
    first.queueWaitTime = 7;
    ami.handleAMICallInfo(first);
    auto info = caches.getCachedCallInfo("0791234567");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ivrSelection, QString("main>2"));
    EXPECT_EQ(info->waitTime, 7);
    EXPECT_FALSE(info->waitTimeReceivedAt);

    AMICallInfo again = amiInfo(QString("0791234567"), "u1");  // same call, no queue name
    ami.handleAMICallInfo(again);
    info = caches.getCachedCallInfo("0791234567");
    EXPECT_FALSE(info->queueName);
    EXPECT_FALSE(info->didNumber);
    EXPECT_EQ(asked.size(), 1);  // the second shares the look-up still under way
    LogCapture lines;
    auto done = std::move(pending);
    for (auto& d : done) d({});
    EXPECT_EQ(lines.count(" [AMI] No CRM data found for 791234567"), 2);  // both heard its end
}

TEST_F(AMIDataTest, OnlyListedOrRingingCallsFromTheSameNumberGetThePopup) {
    ActiveCall listed = liveCall("c1", "sip:0791234567@pbx", CallState::ringing, CallDirection::incoming, "Display");
    ActiveCall other = liveCall("c2", "sip:0311222333@pbx", CallState::ringing);
    ActiveCall current = liveCall("c3", "0791234567", CallState::connected);
    ActiveCall ringingOnly = liveCall("c4", "+41791234567", CallState::incoming);
    sip.setActiveCalls({listed, other});
    sip.setCurrentCall(current);
    sip.setIncomingCall(ringingOnly);
    ami.handleAMICallInfo(amiInfo(QString("0791234567"), "u1"));
    const auto popup = caches.activeCallPopup("c1");
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->callerName, "");  // the call's own display name is not used
    EXPECT_EQ(popup->callerNumber, "sip:0791234567@pbx");
    EXPECT_TRUE(caches.activeCallPopup("c4"));
    EXPECT_FALSE(caches.activeCallPopup("c2"));
    EXPECT_FALSE(caches.activeCallPopup("c3"));  // the current call alone is not a candidate
}

// An information without a caller number is about nobody: it never reaches a call whose
// address has no digits, and it is not stored.
TEST_F(AMIDataTest, InformationWithoutACallerNumberNamesNobody) {
    sip.setActiveCalls({liveCall("c-anon", "sip:anonymous@10.0.0.9"), liveCall("c-empty", "")});
    for (const auto& number : {std::optional<QString>{}, std::optional<QString>(""), std::optional<QString>("anonymous")}) {
        AMICallInfo info = amiInfo(number, "u9");
        info.callerIdName = "Someone Else";
        ami.handleAMICallInfo(info);
    }
    EXPECT_EQ(caches.callDataCount(), 0);
    EXPECT_EQ(caches.popupCount(), 0);
    EXPECT_TRUE(asked.isEmpty());
}

}  // namespace
