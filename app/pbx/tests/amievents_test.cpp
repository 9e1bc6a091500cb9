// Scripted channel events from the stand-in turned into call details: the DID from the
// dialled extension, the channel variables, the IVR path, queues, two overlapping calls,
// the data cached for a call's channels, the queue wait, and the bounds on what the PBX can make
// it keep or write into the log.
#include "calls/tests/handclock.hpp"
#include "pbx/amimanager.hpp"
#include "pbx/tests/standin.hpp"
#include "settings/log.hpp"
#include "settings/tests/support.hpp"
#include "state/logfilemanager.hpp"

#include <gtest/gtest.h>

#include <QFileInfo>

namespace {

using namespace std::chrono_literals;
using amitest::AMIStandIn;
using testsupport::LogCapture;
using testsupport::within;
using Pairs = QList<std::pair<QString, QString>>;

class AMIEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        AMISettings s;
        s.enabled = true;
        s.host = "127.0.0.1";
        s.port = pbx.port();
        s.username = "admin";
        s.password = SecretText::fromString("pw");
        ami.connectTo(s);
        ASSERT_TRUE(within(5000, [&] { return ami.isConnected(); }));
        QObject::connect(&ami, &AMIManager::currentCallInfoChanged, [this] {
            if (ami.currentCallInfo()) published << *ami.currentCallInfo();
        });
    }
    // Sends the events and waits until the stand-in's bytes are all read (a Ping-like
    // marker event that the manager only logs).
    void script(const QList<std::pair<QString, Pairs>>& events) {
        static int marker = 0;
        const QString mark = QString("Marker%1").arg(++marker);
        for (const auto& [name, headers] : events) pbx.event(name, headers);
        pbx.event(mark, {});
        ASSERT_TRUE(within(5000, [&] { return log.contains("AMI Event: " + mark); }));
    }
    // Time passing on a live link: the clock moves in steps, and each Ping the client sends on
    // the way is answered before the next step.
    void live(std::chrono::milliseconds span) {
        for (std::chrono::milliseconds passed{0}; passed < span; passed += 5s) {
            clock->advance(std::min<std::chrono::milliseconds>(5s, span - passed));
            const QDeadlineTimer deadline(5000);
            while (ami.actionsWaiting() > 0 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            ASSERT_EQ(ami.actionsWaiting(), 0) << "a Ping went unanswered " << passed.count() << " ms on";
        }
    }
    static std::pair<QString, Pairs> newChannel(const QString& id, const QString& channel, const QString& exten,
                                                const QString& callerNum = "0791234567") {
        return {"Newchannel", {{"Channel", channel}, {"Uniqueid", id}, {"CallerIDNum", callerNum}, {"CallerIDName", "Anna"},
                               {"Exten", exten}, {"Context", "from-trunk"}, {"ChannelState", "4"}}};
    }
    static std::pair<QString, Pairs> var(const QString& id, const QString& name, const QString& value) {
        return {"VarSet", {{"Channel", "PJSIP/x"}, {"Uniqueid", id}, {"Variable", name}, {"Value", value}}};
    }

    AMIStandIn pbx;
    LogCapture log;
    std::shared_ptr<testsupport::HandClock> clock = std::make_shared<testsupport::HandClock>();
    AMIManager ami{AMIManager::Options{clock, {}, {}}};
    QList<AMICallInfo> published;
};

TEST_F(AMIEventsTest, AScriptedCallIsPublishedAfter300msWithItsDidIvrPathAndQueue) {
    script({newChannel("1700.11", "PJSIP/trunk-in-00a1", "0215550100"),
            var("1700.11", "IVR_CONTEXT", "main-menu"), var("1700.11", "IVRCHOICE", "2"),
            var("1700.11", "IVR_CONTEXT", "sales"), var("1700.11", "IVR_SELECTION", "2"),
            var("1700.11", "PBX_APP", "QUEUE"), var("1700.11", "PBX_APP_DESC", "Sales team"),
            var("1700.11", "QUEUENAME", "sales-q")});
    clock->advance(299ms);
    EXPECT_TRUE(published.isEmpty());
    clock->advance(1ms);
    ASSERT_EQ(published.size(), 1);
    const AMICallInfo info = published.last();
    EXPECT_EQ(info.uniqueId, "1700.11");
    EXPECT_EQ(info.channel, "PJSIP/trunk-in-00a1");
    EXPECT_EQ(info.callerIdNum, "0791234567");
    EXPECT_EQ(info.callerIdName, "Anna");
    EXPECT_EQ(info.direction, CallDirection::incoming);
    EXPECT_EQ(info.didNumber, "0215550100");  // from Exten
    EXPECT_EQ(info.ivrPath, "main-menu → 2 → sales");
    EXPECT_EQ(info.pbxAppType, "QUEUE");
    EXPECT_EQ(info.queueDescription, "Sales team");
    EXPECT_EQ(info.queueName, "sales-q");
    EXPECT_TRUE(log.contains("[AMI] Published currentCallInfo: DID=0215550100, IVR=main-menu → 2 → sales, Queue=sales-q"));

    // Later events of the call change it in place.
    script({{"QueueCallerJoin", {{"Uniqueid", "1700.11"}, {"Queue", "sales-q"}, {"Position", "2"}}},
            {"Newexten", {{"Uniqueid", "1700.11"}, {"Context", "IVR-3"}, {"Application", "NoOp"}, {"AppData", "IVR: Main menu"}}},
            {"BridgeEnter", {{"Uniqueid", "1700.11"}, {"BridgeUniqueid", "br-9"}}},
            {"QueueCallerLeave", {{"Uniqueid", "1700.11"}, {"Queue", "sales-q"}}}});
    const AMICallInfo later = *ami.currentCallInfo();
    EXPECT_EQ(later.queuePosition, 2);
    EXPECT_EQ(later.ivrName, "Main menu");
    EXPECT_EQ(later.ivrPath, "IVR-3");
    EXPECT_EQ(later.bridgeId, "br-9");
    EXPECT_EQ(later.queueWaitTime, 0);
    // Its hang-up clears it.
    script({{"Hangup", {{"Uniqueid", "1700.11"}, {"Cause", "16"}}}});
    EXPECT_FALSE(ami.currentCallInfo());
    EXPECT_TRUE(ami.activeChannels().isEmpty());
}

// Asterisk's QueueCallerLeave says nothing of the wait (Count and Position only): the wait is
// the time between the join and the leave the client saw, and what Asterisk itself counted
// (HoldTime on QueueCallerAbandon, AgentConnect and AgentComplete) has the last word.
TEST_F(AMIEventsTest, TheQueueWaitIsTheTimeFromJoinToLeaveOrWhatAsteriskCounted) {
    QList<AMICallEvent> events;
    ami.onCallEvent = [&](const AMICallEvent& e) { events << e; };
    const auto asteriskShaped = [](const char* event, const QString& id, Pairs extra) {
        Pairs h{{"Channel", "PJSIP/trunk-00b1"}, {"Uniqueid", id}, {"Linkedid", id}, {"Queue", "sales-q"}};
        return std::pair<QString, Pairs>{event, h + extra};
    };
    script({newChannel("1800.1", "PJSIP/trunk-in-00b1", "0215550100")});
    clock->advance(300ms);
    script({asteriskShaped("QueueCallerJoin", "1800.1", {{"Count", "1"}, {"Position", "1"}})});
    ASSERT_NO_FATAL_FAILURE(live(42s));
    script({asteriskShaped("QueueCallerLeave", "1800.1", {{"Count", "0"}, {"Position", "1"}})});
    EXPECT_EQ(ami.currentCallInfo()->queueWaitTime, 42);
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.last().kind, AMICallEvent::Kind::queueLeave);
    EXPECT_EQ(events.last().number, 42);
    script({asteriskShaped("AgentConnect", "1800.1",
                           {{"DestChannel", "PJSIP/201-00c1"}, {"DestUniqueid", "1800.2"}, {"MemberName", "Ana"},
                            {"Interface", "PJSIP/201"}, {"RingTime", "3"}, {"HoldTime", "41"}})});
    EXPECT_EQ(ami.currentCallInfo()->queueWaitTime, 41);
    // The agent's channel is not the caller's: its unique id changes nothing.
    script({asteriskShaped("AgentComplete", "1800.2", {{"HoldTime", "7"}, {"TalkTime", "60"}})});
    EXPECT_EQ(ami.currentCallInfo()->queueWaitTime, 41);

    // A caller who gives up: the abandon event's HoldTime.
    script({newChannel("1801.1", "PJSIP/trunk-in-00b2", "0215550100")});
    clock->advance(300ms);
    script({asteriskShaped("QueueCallerJoin", "1801.1", {{"Count", "1"}, {"Position", "1"}})});
    ASSERT_NO_FATAL_FAILURE(live(20s));
    script({asteriskShaped("QueueCallerAbandon", "1801.1", {{"Position", "1"}, {"OriginalPosition", "1"}, {"HoldTime", "19"}}),
            asteriskShaped("QueueCallerLeave", "1801.1", {{"Count", "0"}, {"Position", "1"}})});
    EXPECT_EQ(ami.currentCallInfo()->queueWaitTime, 19);  // Asterisk's count, not the 20 s seen

    // A leave that does carry a HoldTime (an older exchange) is taken at its word; a leave
    // without a join seen waits 0.
    script({newChannel("1802.1", "PJSIP/trunk-in-00b3", "0215550100")});
    clock->advance(300ms);
    script({asteriskShaped("QueueCallerJoin", "1802.1", {{"Position", "1"}})});
    clock->advance(3s);
    script({asteriskShaped("QueueCallerLeave", "1802.1", {{"HoldTime", "9"}})});
    EXPECT_EQ(ami.currentCallInfo()->queueWaitTime, 9);
    script({asteriskShaped("QueueCallerLeave", "1802.1", {})});
    EXPECT_EQ(ami.currentCallInfo()->queueWaitTime, 0);
}

// What the PBX sends lands in the log: a value of a megabyte, and values with bare line breaks
// (the wire format ends a header only at CR LF, so a lone LF or CR is a blank in the value).
// In the day's file every line stays one line, cut at its bound, and none is forged.
TEST_F(AMIEventsTest, APBXsValuesCannotGrowTheLogFileOrForgeItsLines) {
    LogFileManager& capture = LogFileManager::shared();
    capture.stopLogging();
    capture.startLogging();
    ASSERT_TRUE(capture.isLogging());
    const QString file = capture.currentFile();
    const qint64 before = QFileInfo(file).size();
    const QString huge(1'000'000, u'x');
    script({newChannel("1900.1", "PJSIP/trunk-in-00d1", "0215550100"),
            {"Newchannel", {{"Channel", "PJSIP/trunk-in-00d2"}, {"Uniqueid", "1900.2"}, {"CallerIDNum", "0791234567"},
                            {"CallerIDName", "Eve\nAction: Hangup"}, {"Exten", "0215550100"}}},
            var("1900.1", "IVR_NAME", huge),
            var("1900.1", "QUEUENAME", "sales\nAction: Hangup\rChannel: PJSIP/201\x1b[2J")});
    clock->advance(300ms);
    capture.stopLogging();

    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    ASSERT_TRUE(f.seek(before));
    const QByteArray written = f.readAll();
    // Four lines carry the megabyte (the event, the variable, its caching, its setting), each
    // cut: the file grew by tens of kilobytes, not megabytes.
    EXPECT_LT(written.size(), 64 * 1024);
    const QList<QByteArray> lines = written.split('\n');
    int cut = 0;
    for (const QByteArray& line : lines) {
        EXPECT_LE(line.size(), tvplog::kMaxLineChars + 64) << line.left(80).toStdString();
        EXPECT_FALSE(line.startsWith("Action:") || line.startsWith("Channel: PJSIP/201")) << line.toStdString();
        EXPECT_FALSE(line.contains('\r') || line.contains('\x1b')) << line.left(80).toStdString();
        if (line.contains(" … (") && line.contains("more characters)")) ++cut;
    }
    EXPECT_GE(cut, 3);
    // A bare line break is no AMI line end: the value keeps it as a blank.
    EXPECT_TRUE(written.contains("[AMI] CallerIDName: Eve Action: Hangup\n"));
    EXPECT_TRUE(written.contains("[AMI] Set Queue: sales Action: Hangup Channel: PJSIP/201\\x1B[2J\n"));
    EXPECT_TRUE(written.contains("[AMI] Set IVR Name: 'xxxx"));
}

// Variables applied to the current call, in arrival order, and what each leaves.
TEST_F(AMIEventsTest, ChannelVariablesFillTheCallDetailsByTheirTable) {
    struct Case {
        const char* name;
        QList<std::pair<QString, QString>> vars;
        std::function<void(const AMICallInfo&)> check;
    };
    const std::vector<Case> cases = {
        {"DID s is ignored", {{"DID", "s"}}, [](auto& i) { EXPECT_FALSE(i.didNumber); }},
        {"FROM_DID s is ignored", {{"FROM_DID", "0441"}, {"FROM_DID", "s"}}, [](auto& i) { EXPECT_EQ(i.didNumber, "0441"); }},
        {"last DID wins", {{"FROM_DID", "1"}, {"DID", "2"}}, [](auto& i) { EXPECT_EQ(i.didNumber, "2"); }},
        {"destination never overrides", {{"DID", "0441"}, {"INCOMING_DESTINATION", "999"}},
         [](auto& i) { EXPECT_EQ(i.didNumber, "0441"); }},
        {"destination fills an empty DID", {{"DID", ""}, {"__INCOMING_DESTINATION", "999"}},
         [](auto& i) { EXPECT_EQ(i.didNumber, "999"); }},
        {"inherited FROM_DID is not a DID", {{"__FROM_DID", "777"}}, [](auto& i) { EXPECT_FALSE(i.didNumber); }},
        {"route label, last wins", {{"INBOUND_ROUTE", "A"}, {"ROUTEDESC", "B"}},
         [](auto& i) { EXPECT_EQ(i.inboundRouteLabel, "B"); }},
        {"IVR path keeps a seen step once", {{"IVR_CONTEXT", "main-menu"}, {"IVRCHOICE", "1"}, {"IVR_SELECTION", "1"}},
         [](auto& i) { EXPECT_EQ(i.ivrPath, "main-menu → 1"); }},
        {"wait time in whole seconds", {{"QUEUEWAITTIME", "12"}, {"HOLDTIME", "12.5"}},
         [](auto& i) { EXPECT_EQ(i.queueWaitTime, 12); }},
        {"position with a sign", {{"QUEUEPOSITION", "+3"}}, [](auto& i) { EXPECT_EQ(i.queuePosition, 3); }},
        {"app description before the app type names the IVR", {{"PBX_APP_DESC", "Front desk"}},
         [](auto& i) {
             EXPECT_EQ(i.ivrName, "Front desk");
             EXPECT_FALSE(i.queueDescription);
         }},
        {"lower-case queue type is no queue", {{"PBX_APP", "queue"}, {"__PBX_APP_DESC", "Support"}},
         [](auto& i) { EXPECT_EQ(i.ivrName, "Support"); }},
        {"IVR name then app description", {{"IVR_NAME", "Menu"}, {"PBX_APP_DESC", "Night menu"}},
         [](auto& i) { EXPECT_EQ(i.ivrName, "Night menu"); }},
        {"queue aliases", {{"QUEUE", "q1"}, {"QUEUE_NAME", "q2"}}, [](auto& i) { EXPECT_EQ(i.queueName, "q2"); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString id = QString("2000.%1").arg(++n);
        script({newChannel(id, "PJSIP/trunk-in-" + id, "s")});
        clock->advance(300ms);
        ASSERT_TRUE(ami.currentCallInfo()) << c.name;
        ASSERT_EQ(ami.currentCallInfo()->uniqueId, id) << c.name;
        QList<std::pair<QString, Pairs>> events;
        for (const auto& [k, v] : c.vars) events << var(id, k, v);
        script(events);
        SCOPED_TRACE(c.name);
        c.check(*ami.currentCallInfo());
        // The same variables cached before the publication give the same record.
        const QString early = id + "0";
        QList<std::pair<QString, Pairs>> cached{newChannel(early, "PJSIP/trunk-in-" + early, "s")};
        for (const auto& [k, v] : c.vars) cached << var(early, k, v);
        script(cached);
        clock->advance(300ms);
        ASSERT_EQ(ami.currentCallInfo()->uniqueId, early);
        c.check(*ami.currentCallInfo());
    }
    EXPECT_TRUE(log.contains("[AMI] Ignoring DID='s' (Asterisk default start extension)"));
    EXPECT_TRUE(log.contains("[AMI] Set Queue Wait Time: 12s"));
}

TEST_F(AMIEventsTest, TwoOverlappingCallsKeepTheirOwnData) {
    // B is announced 100 ms after A; their variables interleave; A's publication must not
    // take B's variables with it.
    script({newChannel("3000.1", "PJSIP/trunk-in-a", "0215550101", "0791110001")});
    clock->advance(100ms);
    script({newChannel("3000.2", "PJSIP/trunk-in-b", "0215550202", "0792220002"),
            var("3000.2", "IVR_CONTEXT", "support-menu"), var("3000.1", "IVR_CONTEXT", "sales-menu"),
            var("3000.2", "QUEUENAME", "support-q")});
    clock->advance(200ms);
    ASSERT_EQ(published.size(), 1);
    EXPECT_EQ(published[0].uniqueId, "3000.1");
    EXPECT_EQ(published[0].didNumber, "0215550101");
    EXPECT_EQ(published[0].ivrPath, "sales-menu");
    EXPECT_FALSE(published[0].queueName);
    clock->advance(100ms);
    ASSERT_EQ(published.size(), 2);
    EXPECT_EQ(published[1].uniqueId, "3000.2");
    EXPECT_EQ(published[1].didNumber, "0215550202");
    EXPECT_EQ(published[1].ivrPath, "support-menu");
    EXPECT_EQ(published[1].queueName, "support-q");
    EXPECT_EQ(published[1].callerIdNum, "0792220002");
}

TEST_F(AMIEventsTest, AChannelHungUpWithin300msPublishesNothing) {
    script({newChannel("4000.1", "PJSIP/trunk-in-x", "0215550100"), {"Hangup", {{"Uniqueid", "4000.1"}}}});
    clock->advance(1s);
    EXPECT_TRUE(published.isEmpty());
    EXPECT_TRUE(log.contains(" [AMI] Channel 4000.1 no longer in activeChannels!"));
}

TEST_F(AMIEventsTest, DirectionFollowsTheChannelNameAndCallerNumber) {
    const struct {
        const char* channel;
        const char* number;
        CallDirection direction;
    } cases[] = {
        {"PJSIP/trunk-in-7f3a", "100", CallDirection::incoming},
        {"PJSIP/100-2b1c", "100", CallDirection::outgoing},
        {"PJSIP/100-2b1c", "0791234567", CallDirection::incoming},
        {"SIP/100-0001", "", CallDirection::outgoing},
        {"IAX2/peer-9c1d", "0791234567", CallDirection::internal},
    };
    int n = 0;
    for (const auto& c : cases) {
        const QString id = QString("5000.%1").arg(++n);
        Pairs headers{{"Channel", c.channel}, {"Uniqueid", id}};
        if (*c.number) headers << std::pair<QString, QString>{"CallerIDNum", c.number};
        script({{"Newchannel", headers}});
        clock->advance(300ms);
        ASSERT_TRUE(ami.currentCallInfo());
        EXPECT_EQ(ami.currentCallInfo()->direction, c.direction) << c.channel << " " << c.number;
    }
}

TEST_F(AMIEventsTest, CachedDataIsFoundByTheCallsPrefix) {
    // Channels of call 42 (42.7, 42.8) and of call 43, each with variables only.
    script({var("42.7", "FROM_DID", "s"), var("42.7", "DID", "0311"), var("42.7", "ROUTENAME", ""),
            var("42.7", "INBOUND_ROUTE", "Main route"), var("42.8", "DID", "0322"), var("42.8", "INBOUNDDESC", "Desk"),
            var("42.8", "IVR_CONTEXT", "ivr-2"), var("43.1", "DID", "0433"), var("43.1", "IVR_CONTEXT", "ivr-9"),
            var("42", "DID", "0400")});
    const struct {
        const char* id;
        std::optional<QString> did, route, ivr;
    } cases[] = {
        // 42.7's FROM_DID "s" yields nothing from it (its DID is not tried); its empty
        // ROUTENAME ends its route look-up: both come from 42.8.
        {"42.7", "0322", "Desk", "ivr-2"},
        {"42.99", "0322", "Desk", "ivr-2"},
        {"43.5", "0433", std::nullopt, "ivr-9"},
        {"42", "0322", "Desk", "ivr-2"},  // its own entry "42" has no dot: not visited
        {"44.1", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const AMICachedPBXData d = ami.getAMICachedPBXData(c.id);
        EXPECT_EQ(d.did, c.did) << c.id;
        EXPECT_EQ(d.routeLabel, c.route) << c.id;
        EXPECT_EQ(d.ivrContext, c.ivr) << c.id;
    }
}

TEST_F(AMIEventsTest, ChannelsWhoseHangupWasMissedAgeOutAndAreClearedOnReconnect) {
    script({newChannel("6000.1", "PJSIP/trunk-in-old", "0215550100")});
    clock->advance(300ms);
    ASSERT_EQ(ami.activeChannels().size(), 1);
    ASSERT_NO_FATAL_FAILURE(live(AMIManager::kChannelMaxAge + 1s));
    ASSERT_TRUE(ami.isConnected());
    script({newChannel("6000.2", "PJSIP/trunk-in-new", "0215550100")});
    clock->advance(300ms);
    EXPECT_EQ(ami.activeChannels().keys(), QStringList{"6000.2"});

    // The connection drops: hang-ups may be missed meanwhile; the new session starts clean.
    pbx.dropClient();
    ASSERT_TRUE(within(5000, [&] { return !ami.isConnected(); }));
    EXPECT_EQ(ami.activeChannels().size(), 1);
    clock->advance(5s);
    ASSERT_TRUE(within(5000, [&] { return ami.isConnected(); }));
    EXPECT_TRUE(ami.activeChannels().isEmpty());
    EXPECT_EQ(ami.getAMICachedPBXData("6000.2").did, std::nullopt);
}

TEST_F(AMIEventsTest, AFloodOfChannelsStaysWithinTheBound) {
    QByteArray burst;
    for (int i = 0; i < 3 * AMIManager::kMaxChannels; ++i)
        burst += AMIStandIn::message({{"Event", "Newchannel"}, {"Channel", QString("PJSIP/f-%1").arg(i)},
                                      {"Uniqueid", QString("7000.%1").arg(i)}, {"Exten", "100"}});
    pbx.send(burst);
    script({});
    EXPECT_EQ(ami.activeChannels().size(), AMIManager::kMaxChannels);
    EXPECT_TRUE(ami.activeChannels().contains(QString("7000.%1").arg(3 * AMIManager::kMaxChannels - 1)));
    EXPECT_FALSE(ami.activeChannels().contains("7000.0"));
    // Only the channels still there publish.
    clock->advance(300ms);
    EXPECT_EQ(published.size(), AMIManager::kMaxChannels);

    // Variables for channels never announced: the cache keeps the newest only.
    QByteArray vars;
    const int many = 3 * AMIManager::kMaxChannels;
    for (int i = 0; i < many; ++i)
        vars += AMIStandIn::message({{"Event", "VarSet"}, {"Uniqueid", QString("%1.1").arg(i)}, {"Variable", "DID"},
                                     {"Value", QString::number(i)}});
    pbx.send(vars);
    script({});
    EXPECT_EQ(ami.getAMICachedPBXData("0.9").did, std::nullopt);
    EXPECT_EQ(ami.getAMICachedPBXData(QString("%1.9").arg(many - AMIManager::kMaxChannels - 1)).did, std::nullopt);
    EXPECT_EQ(ami.getAMICachedPBXData(QString("%1.9").arg(many - AMIManager::kMaxChannels)).did,
              QString::number(many - AMIManager::kMaxChannels));
    EXPECT_EQ(ami.getAMICachedPBXData(QString("%1.9").arg(many - 1)).did, QString::number(many - 1));
}

}  // namespace
