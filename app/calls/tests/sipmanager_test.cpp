// The call-control interface as its callers see it: the engine choice, the instance of the
// launch, the published state of a fresh instance and how its changes are announced, the
// error texts and the small shared helpers.
#include "calls/sipmanager.hpp"
#include "calls/testing/fakesipmanager.hpp"
#include "settings/tests/support.hpp"

#include <QSignalSpy>

namespace {

using testsupport::HomeTest;

class EngineChoiceTest : public HomeTest {
protected:
    void writeSettings(const std::optional<QByteArray>& bytes) {
        const QString path = appFolder_ + "/settings.json";
        QFile::remove(path);
        if (bytes) writeAll(path, *bytes);
    }
};

TEST_F(EngineChoiceTest, StoredValuesChooseTheEngine) {
    struct Case {
        const char* what;
        std::optional<QByteArray> file;  // none: no settings file at all
        SIPEngine expected;
    };
    const Case cases[] = {
        {"missing file", std::nullopt, SIPEngine::kelvor},
        {"empty file", QByteArray(), SIPEngine::kelvor},
        {"pjsip", R"({"uiSettings":{"voiceEngine":"pjsip"}})", SIPEngine::pjsip},
        {"kelvor", R"({"uiSettings":{"voiceEngine":"kelvor"}})", SIPEngine::kelvor},
        {"pjsip beside other settings", R"({"a":1,"uiSettings":{"logLevel":"trace","voiceEngine":"pjsip"}})",
         SIPEngine::pjsip},
        {"PJSIP in capitals", R"({"uiSettings":{"voiceEngine":"PJSIP"}})", SIPEngine::kelvor},
        {"pjsip with a blank", R"({"uiSettings":{"voiceEngine":"pjsip "}})", SIPEngine::kelvor},
        {"a number", R"({"uiSettings":{"voiceEngine":1}})", SIPEngine::kelvor},
        {"null", R"({"uiSettings":{"voiceEngine":null}})", SIPEngine::kelvor},
        {"an object", R"({"uiSettings":{"voiceEngine":{"name":"pjsip"}}})", SIPEngine::kelvor},
        {"truncated JSON", R"({"uiSettings":{"voiceEngine":"pjsip")", SIPEngine::kelvor},
        {"not JSON", "voiceEngine=pjsip", SIPEngine::kelvor},
        {"uiSettings of the wrong type", R"({"uiSettings":["pjsip"]})", SIPEngine::kelvor},
        {"uiSettings without voiceEngine", R"({"uiSettings":{"logLevel":"trace"}})", SIPEngine::kelvor},
        {"voiceEngine at the top level", R"({"voiceEngine":"pjsip"})", SIPEngine::kelvor},
        {"top level an array", R"([{"uiSettings":{"voiceEngine":"pjsip"}}])", SIPEngine::kelvor},
        {"top level a text", R"("pjsip")", SIPEngine::kelvor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeSettings(c.file);
        EXPECT_EQ(sipEngineStored(), c.expected);
    }
}

TEST_F(EngineChoiceTest, UnreadableSettingsFileChoosesKelvor) {
    // A folder or a link where the file belongs is not read (and never followed).
    QDir().mkpath(appFolder_ + "/settings.json");
    EXPECT_EQ(sipEngineStored(), SIPEngine::kelvor);
    QDir(appFolder_ + "/settings.json").removeRecursively();

    writeAll(home_.path() + "/elsewhere.json", R"({"uiSettings":{"voiceEngine":"pjsip"}})");
    ASSERT_TRUE(QFile::link(home_.path() + "/elsewhere.json", appFolder_ + "/settings.json"));
    EXPECT_EQ(sipEngineStored(), SIPEngine::kelvor);
}

// The only test that creates the instance of the launch (each test runs in its own
// process under CTest, and the instance lives as long as the process).
TEST_F(EngineChoiceTest, SharedInstanceRunsTheKelvorEngineWhenPjsipIsNotBuilt) {
    writeSettings(R"({"uiSettings":{"voiceEngine":"pjsip"}})");
    int built = 0;
    FakeSIPManager* made = nullptr;
    SIPManager::setFactory(SIPEngine::kelvor, [&] {
        ++built;
        auto m = std::make_unique<FakeSIPManager>();
        made = m.get();
        return m;
    });

    SIPManager& shared = SIPManager::shared();
    EXPECT_EQ(&shared, made);
    EXPECT_EQ(&SIPManager::shared(), &shared);
    EXPECT_EQ(built, 1);
    // The engine that runs is the one every page, report and policy is told of.
    EXPECT_EQ(sipEngineRunning(), SIPEngine::kelvor);
    EXPECT_TRUE(log_.anyStartsWith("[SIPManager] The pjsip engine is not built"));
    // What the settings window offers: Kelvor always, the other engine only once installed.
    EXPECT_TRUE(SIPManager::isEngineBuiltIn(SIPEngine::kelvor));
    EXPECT_FALSE(SIPManager::isEngineBuiltIn(SIPEngine::pjsip));

    // A choice changed during the launch waits for the next one.
    writeSettings(R"({"uiSettings":{"voiceEngine":"kelvor"}})");
    EXPECT_EQ(sipEngineStored(), SIPEngine::kelvor);
    EXPECT_EQ(sipEngineRunning(), SIPEngine::kelvor);
    EXPECT_EQ(&SIPManager::shared(), &shared);
}

TEST(SIPManagerDeathTest, SharedInstanceWithoutAnyEngineStopsWithAReason) {
    // Re-run alone, so no instance made by another test exists in the dying process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(SIPManager::shared(), "No call-control engine can be created");
}

TEST(SIPManagerTest, FreshInstancePublishesTheInitialState) {
    FakeSIPManager sip;
    EXPECT_FALSE(sip.isInitialized());
    EXPECT_EQ(sip.overallRegistrationState(), "Unregistered");
    EXPECT_TRUE(sip.activeCalls().isEmpty());
    EXPECT_FALSE(sip.currentCall());
    EXPECT_FALSE(sip.incomingCall());
    EXPECT_FALSE(sip.isMuted());
    EXPECT_FALSE(sip.rejectNewCalls());
    EXPECT_FALSE(sip.currentError());
    EXPECT_TRUE(sip.audioDevices().isEmpty());
    EXPECT_EQ(sip.selectedInputDevice(), QString());
    EXPECT_EQ(sip.selectedOutputDevice(), QString());
    EXPECT_EQ(sip.callDuration(), 0);
    EXPECT_EQ(sip.micLevel(), 0);
    EXPECT_EQ(sip.speakerLevel(), 0);
    EXPECT_EQ(sip.mosScore(), 0);
    EXPECT_TRUE(sip.accountStatuses().isEmpty());
    EXPECT_TRUE(sip.blfStatuses().isEmpty());
    EXPECT_EQ(sip.dtmfMethod(), SIPManager::DTMFMethod::rfc2833);
    EXPECT_TRUE(sip.callRecordings().isEmpty());
    EXPECT_FALSE(sip.mediaFrozenDetected());
    EXPECT_FALSE(sip.onIncomingCall);
    EXPECT_FALSE(sip.onCallStateChange);
    EXPECT_FALSE(sip.onBLFStateChanged);

    // The same through the properties the views bind to.
    EXPECT_EQ(sip.property("overallRegistrationState").toString(), "Unregistered");
    EXPECT_TRUE(sip.property("activeCalls").toList().isEmpty());
    EXPECT_FALSE(sip.property("currentCall").isValid());
    EXPECT_EQ(sip.property("currentError").toString(), QString());
    EXPECT_EQ(sip.property("dtmfMethod").value<SIPManager::DTMFMethod>(), SIPManager::DTMFMethod::rfc2833);
}

TEST(SIPManagerTest, ChangesAreAnnouncedOnTheirProperty) {
    FakeSIPManager sip;
    QSignalSpy calls(&sip, &SIPManager::activeCallsChanged);
    QSignalSpy current(&sip, &SIPManager::currentCallChanged);
    QSignalSpy error(&sip, &SIPManager::currentErrorChanged);
    QSignalSpy duration(&sip, &SIPManager::callDurationChanged);
    QSignalSpy statuses(&sip, &SIPManager::accountStatusesChanged);
    QSignalSpy lamps(&sip, &SIPManager::blfStatusesChanged);

    ActiveCall call;
    call.id = "c1";
    call.remoteAddress = "sip:201@pbx";
    call.state = CallState::dialing;
    sip.setActiveCalls({call});
    sip.setCurrentCall(call);
    // The same call in a new state: calls compare by id, yet the change is announced.
    call.state = CallState::connected;
    sip.setActiveCalls({call});
    sip.setCurrentCall(call);
    EXPECT_EQ(calls.count(), 2);
    EXPECT_EQ(current.count(), 2);
    EXPECT_EQ(sip.property("activeCalls").toList().value(0).toMap().value("state").toString(), "Connected");
    EXPECT_EQ(sip.property("currentCall").toMap().value("remoteAddress").toString(), "sip:201@pbx");

    // A repeated error is shown again; a repeated number is not news.
    sip.setCurrentError(QString("Call failed: busy"));
    sip.setCurrentError(QString("Call failed: busy"));
    EXPECT_EQ(error.count(), 2);
    sip.setCallDuration(3);
    sip.setCallDuration(3);
    EXPECT_EQ(duration.count(), 1);

    const QUuid account = QUuid::createUuid();
    sip.setAccountStatus(account, AccountStatus{account, RegistrationState::progress, {}, {}});
    sip.setAccountStatus(account, AccountStatus{account, RegistrationState::ok, {}, QString("sip:300@pbx")});
    EXPECT_EQ(statuses.count(), 2);
    const QVariantMap shown = sip.property("accountStatuses").toMap();
    EXPECT_EQ(shown.value(account.toString(QUuid::WithoutBraces)).toMap().value("state").toString(), "Registered");
    sip.setAccountStatus(account, std::nullopt);
    sip.setAccountStatus(account, std::nullopt);  // nothing left to remove
    EXPECT_EQ(statuses.count(), 3);
    EXPECT_TRUE(sip.accountStatuses().isEmpty());

    sip.setBlfStatus("202", BLFStatus::unknown);
    sip.setBlfStatus("202", BLFStatus::unknown);
    sip.setBlfStatus("202", BLFStatus::busy);
    EXPECT_EQ(lamps.count(), 2);
    EXPECT_EQ(sip.property("blfStatuses").toMap().value("202").toString(), "busy");
}

TEST(SIPManagerTest, ErrorTexts) {
    const std::pair<SIPError, const char*> cases[] = {
        {SIPError::registrationFailed("timeout"), "Registration failed: timeout"},
        {SIPError::callFailed("Network recovering, please wait..."), "Call failed: Network recovering, please wait..."},
        {SIPError::transferFailed("403"), "Transfer failed: 403"},
        {SIPError::recordingFailed("disk full"), "Recording failed: disk full"},
        {SIPError::notInitialized(), "SIP not initialized"},
        {SIPError::noActiveCall(), "No active call"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.errorDescription(), QString(text));
}

TEST(SIPManagerTest, DtmfMethodsAndAudioDevices) {
    EXPECT_EQ(rawValue(SIPManager::DTMFMethod::rfc2833), "RFC 2833");
    EXPECT_EQ(rawValue(SIPManager::DTMFMethod::sipInfo), "SIP INFO");
    EXPECT_EQ(allCases<SIPManager::DTMFMethod>(),
              (std::vector{SIPManager::DTMFMethod::rfc2833, SIPManager::DTMFMethod::sipInfo}));
    EXPECT_EQ(fromRawValue<SIPManager::DTMFMethod>("SIP INFO"), SIPManager::DTMFMethod::sipInfo);
    EXPECT_FALSE(fromRawValue<SIPManager::DTMFMethod>("sip info"));

    EXPECT_NE((AudioDevice{1, "Headset", 1, 2}), (AudioDevice{1, "Speakers", 1, 2}));
    EXPECT_EQ((AudioDevice{1, "Headset", 1, 2}), (AudioDevice{1, "Headset", 1, 2}));

    FakeSIPManager sip;
    QSignalSpy devices(&sip, &SIPManager::audioDevicesChanged);
    sip.setAudioDeviceList({{1, "Microphone", 1, 0}, {2, "Headset", 1, 2}, {3, "Speakers", 0, 2}});
    EXPECT_EQ(devices.count(), 1);
    EXPECT_EQ(sip.inputDevices(), (QList<AudioDevice>{{1, "Microphone", 1, 0}, {2, "Headset", 1, 2}}));
    EXPECT_EQ(sip.outputDevices(), (QList<AudioDevice>{{2, "Headset", 1, 2}, {3, "Speakers", 0, 2}}));
    EXPECT_EQ(sip.property("outputDevices").toList().value(1).toMap().value("name").toString(), "Speakers");
}

TEST(SIPManagerTest, SamePhoneNumber) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"+41 79 123 45 67", "0041791234567", true},  // last nine digits agree
        {"201", "201", true},
        {"201", "sip:201@pbx", true},                  // no cut at "@": digits of the domain count
        {"201", "2010", false},
        {"12345678", "012345678", false},              // fewer than nine digits must be equal
        {"123456789", "0123456789", true},
        {"", "", false},
        {"bob", "alice", false},                       // no digits never match
        {"Bob", "bob", false},
        {"٢٠١", "201", false},                         // only ASCII digits count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(isSamePhoneNumber(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.same);
        EXPECT_EQ(isSamePhoneNumber(QString::fromUtf8(c.b), QString::fromUtf8(c.a)), c.same);
    }
}

// A caller's name hides behind the number only when it says nothing else.
TEST(SIPManagerTest, ANameIsOnlyTheNumberWhenItHasNoLetter) {
    const struct {
        const char* name;
        const char* number;
        bool only;
    } cases[] = {
        {"1001", "1001", true},
        {"+41 (79) 123-45-67", "0791234567", true},
        {"Linphonec 1001", "1001", false},
        {"Desk 101", "101", false},
        {"Zoë 101", "101", false},
        {"", "101", false},
        {"102", "101", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nameIsOnlyTheNumber(QString::fromUtf8(c.name), QString::fromUtf8(c.number)), c.only) << c.name;
}

TEST(SIPManagerTest, PeerTextIsEscapedForTheLog) {
    const std::pair<QString, QString> cases[] = {
        {"Bob Müller", "Bob Müller"},
        {"Bob\r\n[SIP] Account registered", "Bob\\r\\n[SIP] Account registered"},
        {"tab\there", "tab\\there"},
        {QString("nul") + QChar(0) + "x", "nul\\x00x"},
        {QString("esc") + QChar(0x1b) + "[31m", "esc\\x1B[31m"},
        {QString("del") + QChar(0x7f), "del\\x7F"},
        {QString("c1") + QChar(0x85), "c1\\x85"},
        {QString("rtl") + QChar(0x202e) + "gpj.exe", "rtl\\u202Egpj.exe"},
        {QString("line") + QChar(0x2028) + "sep", "line\\u2028sep"},
        {"back\\slash", "back\\\\slash"},
        {QString::fromUtf8("emoji 😀"), QString::fromUtf8("emoji 😀")},
        {QString("lone") + QChar(0xd800), "lone\\uD800"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escapedForLog(in), out) << in.toStdString();
}

TEST(SIPManagerTest, FakeRecordsOperationsAndAnswersAsTold) {
    FakeSIPManager sip;
    ASSERT_TRUE(sip.initialize());
    EXPECT_TRUE(sip.isInitialized());
    const auto call = sip.makeCall("201");
    ASSERT_TRUE(call);
    EXPECT_EQ(sip.activeCalls().size(), 1);
    EXPECT_EQ(sip.currentCall()->id, call->id);
    sip.nextError = SIPError::noActiveCall();
    EXPECT_EQ(sip.hangup(*call).error(), SIPError::noActiveCall());
    EXPECT_TRUE(sip.hangup(*call));
    sip.nextMakeCall = SIPError::callFailed("Invalid number");
    EXPECT_EQ(sip.makeCall("bob").error().errorDescription(), "Call failed: Invalid number");

    sip.completeAsyncAtOnce = false;
    bool closed = false;
    sip.closeEngine(2.0, [&] { closed = true; });
    EXPECT_FALSE(closed);
    sip.finishPending();
    EXPECT_TRUE(closed);

    EXPECT_EQ(sip.calls, (QStringList{"initialize", "makeCall 201", "hangup fake-1", "hangup fake-1", "makeCall bob",
                                      "closeEngine 2"}));
}

}  // namespace
