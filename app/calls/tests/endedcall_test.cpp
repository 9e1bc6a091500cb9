// What SIPManager keeps for both engines: the history record of an ended call with its
// event and usage counts, the recording list of a call, and where recordings go.
#include "calls/sipmanager.hpp"
#include "calls/testing/fakesipmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <QSettings>
#include <QStandardPaths>

namespace {

using testsupport::HomeTest;

// A call-control object wired to a real settings store in a private home, with the
// application state's services recorded.
class EndedCallTest : public HomeTest {
protected:
    struct Event {
        QString name;
        QString callId;
        std::optional<int> seconds;
        bool operator==(const Event&) const = default;
    };

    void SetUp() override {
        HomeTest::SetUp();
        secure_ = newSecureStore();
        store_ = std::make_unique<SettingsManager>(secure_.get());
        auto& n = sip_.neighbours();
        n.settings = store_.get();
        n.answeredBy = [this](const std::optional<QString>& linkedId) -> std::optional<QString> {
            askedAnsweredBy_.push_back(linkedId.value_or("<none>"));
            if (linkedId && answeredElsewhereBy_.contains(*linkedId)) return answeredElsewhereBy_.value(*linkedId);
            return std::nullopt;
        };
        n.crmDisplayName = [this](const QString& phone) -> std::optional<QString> {
            if (crmNames_.contains(phone)) return crmNames_.value(phone);
            return std::nullopt;
        };
        n.pushCustomApiEvent = [this](const QString& name, const ActiveCall& call, std::optional<int> seconds) {
            events_.push_back({name, call.id, seconds});
        };
        n.releaseCallCaches = [this](const QString& callId, const QString& phone) {
            released_.push_back(callId + " " + phone);
        };
        n.countUsage = [this](int talk, int missed) {
            talkSeconds_ += talk;
            missedCalls_ += missed;
        };
        n.now = [] { return QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC); };
    }

    static ActiveCall call(const QString& id, CallDirection direction, const QString& remote,
                           const QString& name = {}) {
        ActiveCall c;
        c.id = id;
        c.direction = direction;
        c.remoteAddress = remote;
        c.displayName = name;
        c.state = CallState::ended;
        c.startTime = QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9), Qt::UTC);
        return c;
    }

    CallHistoryEntry newest() const { return store_->callHistory().value(0); }

    std::unique_ptr<KeychainManager> secure_;
    std::unique_ptr<SettingsManager> store_;
    FakeSIPManager sip_;
    QMap<QString, QString> answeredElsewhereBy_;  // linked id -> who answered
    QMap<QString, QString> crmNames_;             // phone -> CRM name
    QStringList askedAnsweredBy_;
    QList<Event> events_;
    QStringList released_;
    int talkSeconds_ = 0;
    int missedCalls_ = 0;
};

TEST_F(EndedCallTest, FiveOutcomes) {
    answeredElsewhereBy_["L-carol"] = "Carol";
    struct Case {
        const char* what;
        CallDirection direction;
        double duration;
        bool connected, rejected, elsewhere;
        std::optional<QString> linkedId;
        Event event;
        bool wasAnswered, answeredElsewhere;
        std::optional<QString> answeredBy;
        int talk, missed;
        QStringList askedAnsweredBy;
    };
    const Case cases[] = {
        {"connected 61.7 s", CallDirection::outgoing, 61.7, true, false, false, {},
         {"call_ended", "c", 61}, true, false, {}, 61, 0, {}},
        {"connected 0.9 s counts no talk", CallDirection::incoming, 0.9, true, false, false, QString("L-carol"),
         {"call_ended", "c", 0}, true, false, {}, 0, 0, {}},
        {"connected and told answered elsewhere", CallDirection::incoming, 5, true, false, true, {},
         {"call_ended", "c", 5}, true, true, {}, 5, 0, {}},
        {"declined", CallDirection::incoming, 0, false, true, false, QString("L-carol"),
         {"call_rejected", "c", std::nullopt}, false, false, {}, 0, 0, {}},
        {"declined, answered elsewhere", CallDirection::incoming, 0, false, true, true, {},
         {"call_rejected", "c", std::nullopt}, true, true, {}, 0, 0, {}},
        {"answered elsewhere by flag", CallDirection::incoming, 0, false, false, true, {},
         {"call_answered_elsewhere", "c", std::nullopt}, true, true, {}, 0, 0, {"<none>"}},
        {"answered elsewhere by the PBX's linked id", CallDirection::incoming, 0, false, false, false,
         QString("L-carol"), {"call_answered_elsewhere", "c", std::nullopt}, true, true, QString("Carol"), 0, 0,
         {"L-carol"}},
        {"unanswered outgoing", CallDirection::outgoing, 0, false, false, false, QString("L-carol"),
         {"call_ended", "c", 0}, false, false, {}, 0, 0, {}},
        {"unanswered internal", CallDirection::internal, 0, false, false, false, {},
         {"call_ended", "c", 0}, false, false, {}, 0, 0, {}},
        {"missed", CallDirection::incoming, 0, false, false, false, QString("L-nobody"),
         {"call_missed", "c", std::nullopt}, false, false, {}, 0, 1, {"L-nobody"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        events_.clear();
        askedAnsweredBy_.clear();
        talkSeconds_ = missedCalls_ = 0;
        const int before = store_->callHistory().size();
        std::optional<CallInfo> pbx;
        if (c.linkedId) {
            pbx.emplace();
            pbx->linkedId = c.linkedId;
        }
        sip_.finalizeEndedCall(call("c", c.direction, "sip:202@pbx", "Carol"), "c", c.duration, c.connected,
                               c.rejected, pbx, c.elsewhere);

        EXPECT_EQ(events_, QList<Event>{c.event});
        EXPECT_EQ(askedAnsweredBy_, c.askedAnsweredBy);
        EXPECT_EQ(talkSeconds_, c.talk);
        EXPECT_EQ(missedCalls_, c.missed);
        ASSERT_EQ(store_->callHistory().size(), before + 1);
        const CallHistoryEntry e = newest();
        EXPECT_EQ(e.wasAnswered, c.wasAnswered);
        EXPECT_EQ(e.answeredElsewhere, c.answeredElsewhere);
        EXPECT_EQ(e.answeredBy, c.answeredBy);
        EXPECT_EQ(e.linkedId, c.linkedId);
        EXPECT_EQ(e.duration, c.duration);
        EXPECT_EQ(e.direction, c.direction == CallDirection::outgoing ? CallDirection::outgoing
                                                                      : CallDirection::incoming);
        EXPECT_TRUE(log_.contains(QString("[SIPManager] Saving to history: remote=sip:202@pbx, name=Carol, direction=") +
                                  rawValue(c.direction) + ", wasAnswered=" + (c.wasAnswered ? "true" : "false") +
                                  ", answeredElsewhere=" + (c.answeredElsewhere ? "true" : "false")));
    }
}

// Why a call did not happen reaches its history entry: the far end's refusal of an outgoing
// call, and the user's own decline of an incoming one (not a missed call).
TEST_F(EndedCallTest, TheHistoryKeepsWhyAnOutgoingCallFailedAndThatTheUserDeclined) {
    const struct {
        const char* what;
        CallDirection direction;
        bool connected, rejected, elsewhere;
        std::optional<QString> failure;  // on the ended call
        std::optional<QString> failureReason;
        bool wasRejected;
    } cases[] = {
        {"busy", CallDirection::outgoing, false, false, false, QString("486 Busy Here"), QString("486 Busy Here"), false},
        {"not found", CallDirection::outgoing, false, false, false, QString("404 Not Found"), QString("404 Not Found"), false},
        {"answered", CallDirection::outgoing, true, false, false, std::nullopt, std::nullopt, false},
        {"declined by the user", CallDirection::incoming, false, true, false, std::nullopt, std::nullopt, true},
        {"declined, answered elsewhere", CallDirection::incoming, false, true, true, std::nullopt, std::nullopt, false},
        {"missed", CallDirection::incoming, false, false, false, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ActiveCall ended = call("c", c.direction, "sip:202@pbx", "Carol");
        ended.failureText = c.failure;
        sip_.finalizeEndedCall(ended, "c", c.connected ? 5 : 0, c.connected, c.rejected, std::nullopt, c.elsewhere);
        const CallHistoryEntry e = newest();
        EXPECT_EQ(e.failureReason, c.failureReason);
        EXPECT_EQ(e.wasRejected, c.wasRejected);
        // Both survive the history file.
        const auto read = CallHistoryEntry::fromJson(e.toJson());
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, e);
    }
}

TEST_F(EndedCallTest, HistoryEntryTakesTheCallsAndThePbxData) {
    crmNames_["0041791234567@pbx"] = "Vizu AG";
    CallInfo pbx;
    pbx.didNumber = "0441234567";
    pbx.didDescription = "Sales";
    pbx.inboundRouteLabel = "Main";
    pbx.ivrSelection = "1";
    pbx.ivrName = "Welcome";
    pbx.ivrContext = "ivr-1";
    pbx.ivrSteps = QList<IvrStep>{{"ivr-1", QString("Welcome"), "1"}};
    pbx.queueName = "sales";
    pbx.queueDescription = "Sales queue";
    pbx.waitTime = 12;
    pbx.totalWaitTime = 20;
    pbx.linkedId = "L1";
    sip_.setCallRecordingList("c1", {{QUrl::fromLocalFile("/rec/a.wav"), true},
                                     {QUrl::fromLocalFile("/rec/b.wav"), false},
                                     {QUrl::fromLocalFile("/rec/c.wav"), true}});

    // The display name is the number written another way: the CRM's name is recorded.
    sip_.finalizeEndedCall(call("c1", CallDirection::incoming, "0041791234567@pbx", "+41 79 123 45 67"), "c1", 42.5,
                           true, false, pbx, false);
    CallHistoryEntry e = newest();
    EXPECT_EQ(e.displayName, "Vizu AG");
    EXPECT_TRUE(log_.contains("[SIPManager] History name taken from the CRM cache: Vizu AG"));
    EXPECT_EQ(e.remoteAddress, "0041791234567@pbx");
    EXPECT_EQ(e.timestamp, QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9), Qt::UTC));
    EXPECT_EQ(e.didNumber, pbx.didNumber);
    EXPECT_EQ(e.didDescription, pbx.didDescription);
    EXPECT_EQ(e.inboundRouteLabel, pbx.inboundRouteLabel);
    EXPECT_EQ(e.ivrSelection, pbx.ivrSelection);
    EXPECT_EQ(e.ivrName, pbx.ivrName);
    EXPECT_EQ(e.ivrContext, pbx.ivrContext);
    EXPECT_EQ(e.ivrSteps, pbx.ivrSteps);
    EXPECT_EQ(e.queueName, pbx.queueName);
    EXPECT_EQ(e.queueDescription, pbx.queueDescription);
    EXPECT_EQ(e.waitTime, pbx.waitTime);
    EXPECT_EQ(e.totalWaitTime, pbx.totalWaitTime);
    EXPECT_EQ(e.linkedId, "L1");
    EXPECT_EQ(e.recordingPaths, (QStringList{"/rec/a.wav", "/rec/c.wav"}));  // finished ones, in order
    EXPECT_TRUE(log_.contains("[SIPManager] Call saved to history: 0041791234567@pbx, duration: 42s, entries now: 1"));
    EXPECT_EQ(released_, QStringList{"c1 0041791234567@pbx"});

    // A real name stays; no name and no CRM name shows the address; no start time takes now.
    ActiveCall named = call("c2", CallDirection::outgoing, "sip:201@pbx", "Bob");
    crmNames_["sip:201@pbx"] = "Bob's CRM name";
    sip_.finalizeEndedCall(named, "c2", 0, false, false, std::nullopt, false);
    EXPECT_EQ(newest().displayName, "Bob");
    ActiveCall nameless = call("c3", CallDirection::outgoing, "sip:203@pbx");
    nameless.startTime.reset();
    sip_.finalizeEndedCall(nameless, "c3", 0, false, false, std::nullopt, false);
    e = newest();
    EXPECT_EQ(e.displayName, "sip:203@pbx");
    EXPECT_EQ(e.timestamp, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC));
    EXPECT_FALSE(e.didNumber);
    EXPECT_FALSE(e.linkedId);
    EXPECT_TRUE(e.recordingPaths.isEmpty());
}

TEST_F(EndedCallTest, PeerTextIsLoggedEscaped) {
    sip_.finalizeEndedCall(call("c", CallDirection::incoming, "sip:evil@pbx", "Eve\r\n[SIPManager] Call saved"), "c",
                           0, false, false, std::nullopt, false);
    EXPECT_TRUE(log_.anyStartsWith(
        "[SIPManager] Saving to history: remote=sip:evil@pbx, name=Eve\\r\\n[SIPManager] Call saved, direction="));
    for (const QString& line : log_.lines()) EXPECT_FALSE(line.contains('\n') || line.contains('\r'));
    EXPECT_EQ(newest().displayName, "Eve\r\n[SIPManager] Call saved");  // the record keeps the text as it came
}

TEST_F(EndedCallTest, WithoutNeighboursOnlyTheBookkeepingRuns) {
    FakeSIPManager bare;  // no services attached: nothing to call, nothing crashes
    bare.finalizeEndedCall(call("c", CallDirection::incoming, "sip:202@pbx"), "c", 3, false, false, std::nullopt,
                           false);
    EXPECT_TRUE(log_.anyStartsWith("[SIPManager] Saving to history: remote=sip:202@pbx"));
}

TEST_F(EndedCallTest, RecordingsFinishOrDropWhenTheirFileIsGone) {
    const QString folder = home_.path() + "/rec";
    writeAll(folder + "/done.wav", "RIFF");
    writeAll(folder + "/written.wav", "RIFF");
    const QUrl done = QUrl::fromLocalFile(folder + "/done.wav");
    const QUrl written = QUrl::fromLocalFile(folder + "/written.wav");
    const QUrl missing = QUrl::fromLocalFile(folder + "/missing.wav");

    EXPECT_FALSE(sip_.isRecording("c1"));
    EXPECT_TRUE(sip_.savedRecordings("c1").isEmpty());
    sip_.markRecordingsFinished("c1");  // no list: nothing
    EXPECT_FALSE(sip_.callRecordings().contains("c1"));

    sip_.setCallRecordingList("c1", {{done, true}, {missing, false}, {written, false}});
    EXPECT_TRUE(sip_.isRecording("c1"));
    EXPECT_EQ(sip_.savedRecordings("c1"), QList<QUrl>{done});

    QSignalSpy changed(&sip_, &SIPManager::callRecordingsChanged);
    sip_.markRecordingsFinished("c1");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(sip_.callRecordings().value("c1"), (QList<CallRecording>{{done, true}, {written, true}}));
    EXPECT_FALSE(sip_.isRecording("c1"));
    EXPECT_EQ(sip_.savedRecordings("c1"), (QList<QUrl>{done, written}));
    EXPECT_TRUE(log_.contains("[Recording] Saved: " + folder + "/written.wav"));
    EXPECT_TRUE(log_.contains("[Recording] ERROR: " + folder + "/missing.wav is missing after the recorder closed"));
    EXPECT_FALSE(log_.anyStartsWith("[Recording] Saved: " + folder + "/done.wav"));

    // All finished: nothing to do, nothing announced. A list of one vanished file empties.
    sip_.markRecordingsFinished("c1");
    EXPECT_EQ(changed.count(), 1);
    sip_.setCallRecordingList("c2", {{missing, false}});
    sip_.markRecordingsFinished("c2");
    EXPECT_TRUE(sip_.callRecordings().contains("c2"));
    EXPECT_TRUE(sip_.callRecordings().value("c2").isEmpty());
    EXPECT_FALSE(sip_.isRecording("c2"));
}

TEST_F(EndedCallTest, RecordingFileNames) {
    // The name is in local time, whatever zone the given instant carries.
    const QDateTime local(QDate(2026, 3, 4), QTime(5, 6, 7));
    const QDateTime at = local.toUTC();
    struct Case {
        const char* remote;
        CallDirection direction;
        const char* name;
    };
    const Case cases[] = {
        {"sip:+41791234567@pbx.example.com", CallDirection::outgoing, "20260304-050607-+41791234567-out.wav"},
        {"Vizu Müller@pbx", CallDirection::incoming, "20260304-050607-Vizu_M_ller-in.wav"},
        {"sip:bob-smith@pbx", CallDirection::internal, "20260304-050607-bob-smith-in.wav"},
        {"", CallDirection::incoming, "20260304-050607-unknown-in.wav"},
        {"sip:@pbx", CallDirection::outgoing, "20260304-050607-unknown-out.wav"},
        {"sip:sip:201", CallDirection::outgoing, "20260304-050607-201-out.wav"},  // every "sip:" goes
        {"SIP:201@pbx", CallDirection::outgoing, "20260304-050607-SIP_201-out.wav"},  // exact case only
        {"sips:201@pbx", CallDirection::outgoing, "20260304-050607-sips_201-out.wav"},
        {"../../etc/passwd", CallDirection::incoming, "20260304-050607-______etc_passwd-in.wav"},
        {"😀bob@pbx", CallDirection::incoming, "20260304-050607-_bob-in.wav"},  // one "_" per character
        {"名前", CallDirection::incoming, "20260304-050607-__-in.wav"},
        {"a b\tc\n@x", CallDirection::incoming, "20260304-050607-a_b_c_-in.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        ActiveCall call;
        call.remoteAddress = QString::fromUtf8(c.remote);
        call.direction = c.direction;
        EXPECT_EQ(SIPManager::recordingFilename(call, at), QString::fromUtf8(c.name));
    }
}

TEST_F(EndedCallTest, RecordingsFolder) {
    QSettings defaults(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QUrl standard = QUrl::fromLocalFile(documents + "/TalvanePhone/Recordings");

    defaults.remove("tvp_recordings_directory");
    defaults.sync();
    EXPECT_EQ(SIPManager::recordingsDirectory(), standard);

    defaults.setValue("tvp_recordings_directory", QString());
    defaults.sync();
    EXPECT_EQ(SIPManager::recordingsDirectory(), standard);

    defaults.setValue("tvp_recordings_directory", home_.path() + "/Aufnahmen");
    defaults.sync();
    EXPECT_EQ(SIPManager::recordingsDirectory(), QUrl::fromLocalFile(home_.path() + "/Aufnahmen"));
    EXPECT_FALSE(QFileInfo::exists(home_.path() + "/Aufnahmen"));  // not created here
    defaults.remove("tvp_recordings_directory");
}

}  // namespace
