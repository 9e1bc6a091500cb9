// The pop-up's view-model against the call-control test double: what it shows for a call in
// each state, what each control asks of call control (always for the pop-up's own call),
// the end of a call with its countdown, and the transfers.
#include "popups/callpopupmodel.hpp"
#include "support.hpp"

#include <QClipboard>
#include <QGuiApplication>

#include <functional>

namespace {

using poptest::makeCall;

// Counts what the models ask of their window. The counters belong to the fixture, not to one
// model, so in a test that opens several pop-ups the expected values add up.
class CallPopupModelTest : public poptest::PopupTest {
protected:
    std::unique_ptr<CallPopupModel> open(const QString& id) {
        auto m = std::make_unique<CallPopupModel>(id, &sip_, settings_.get());
        // Both callbacks are set before start(), so a request made while starting is counted too.
        m->onDismiss = [this] { ++dismissed_; };
        m->onCancelAttention = [this] { ++attentionCancels_; };
        m->start(false);
        return m;
    }
    int dismissed_ = 0;
    int attentionCancels_ = 0;
};

// A fake whose sendDTMF fails at one given digit position (counting from 1).
class FailingDigits : public FakeSIPManager {
public:
    // Zero means no digit fails, because `sent` is already 1 when the first one is compared.
    int failAt = 0;
    int sent = 0;
    SIPResult<> sendDTMF(const QString& digits) override {
        // The base class is called first, so the failing digit is still recorded in `calls`: with
        // failAt = 3 the list holds three digits, and the third is the one that failed.
        auto r = FakeSIPManager::sendDTMF(digits);
        if (++sent == failAt) return std::unexpected(SIPError::callFailed(QStringLiteral("no tone")));
        return r;
    }
};

TEST_F(CallPopupModelTest, TheCallersNameSkipsUnusableCandidates) {
    // Each row gives the name the far end sent, its address, the name to be shown, and whether
    // that name only repeats the number. In the nine-digit row, 0207 946 0018 and +44 20 7946 0018
    // both end in 079460018, so they count as the same number although they are written
    // differently.
    const struct {
        const char* name;
        const char* address;
        const char* shown;
        bool justNumber;
    } cases[] = {
        {"Alice Smith", "201@pbx", "Alice Smith", false},
        {"201", "201@pbx", "201", true},            // the name is the number
        {"bob@pbx", "201@pbx", "201", true},        // a name holding "@"
        {"Unknown", "201", "201", true},
        {"<UNKNOWN>", "201", "201", true},
        {"", "+44 20 7946 0018", "+44 20 7946 0018", true},
        {"0207 946 0018", "+44 20 7946 0018", "0207 946 0018", true},  // same last nine digits
        {"Linphonec 1001", "1001@pbx", "Linphonec 1001", false},       // a name that holds the number
    };
    for (const auto& c : cases) {
        publish({makeCall("c1", c.address, CallState::incoming, CallDirection::incoming, c.name)});
        auto m = open(QStringLiteral("c1"));
        EXPECT_EQ(m->displayName(), c.shown) << c.name;
        EXPECT_EQ(m->nameIsJustTheNumber(), c.justNumber) << c.name;
        // A name that is just the number is hidden, since the number has its own place and would
        // appear twice.
        EXPECT_EQ(m->showName(), !c.justNumber) << c.name;
    }
    publish({});
    // With no call there is neither a name nor a number to fall back on, and the model shows a
    // placeholder instead of an empty text.
    EXPECT_EQ(open(QStringLiteral("gone"))->displayName(), QStringLiteral("..."));
}

// The model neither strips nor escapes markup, so whatever displays the name has to treat it as
// plain text.
TEST_F(CallPopupModelTest, AHostileDisplayNameIsKeptLiterally) {
    const QString hostile = QStringLiteral("<img src=\"http://127.0.0.1:9/x.png\"><b>Boss</b>");
    publish({makeCall("c1", "201@pbx", CallState::incoming, CallDirection::incoming, hostile)});
    EXPECT_EQ(open(QStringLiteral("c1"))->displayName(), hostile);
}

TEST_F(CallPopupModelTest, StateTextColourAndControlsFollowTheCall) {
    // The controls depend on direction and state together: a ringing call gets "ringing" when it
    // is incoming and none when it is internal. Early media and an error have no controls either.
    // A connected call shows its running time in place of a state name.
    const struct {
        CallDirection direction;
        CallState state;
        const char* text;
        const char* colour;
        const char* controls;
    } cases[] = {
        {CallDirection::incoming, CallState::incoming, "Incoming Call...", "#34c759", "ringing"},
        {CallDirection::incoming, CallState::ringing, "Ringing...", "#34c759", "ringing"},
        {CallDirection::outgoing, CallState::dialing, "Dialing...", "#ff9500", "dialing"},
        {CallDirection::outgoing, CallState::connecting, "Connecting...", "#ff9500", "dialing"},
        {CallDirection::outgoing, CallState::earlyMedia, "Early Media", "#af52de", ""},
        {CallDirection::outgoing, CallState::connected, "00:00", "#007aff", "inCall"},
        {CallDirection::incoming, CallState::held, "On Hold", "#ffcc00", "inCall"},
        {CallDirection::internal, CallState::ringing, "Ringing...", "#34c759", ""},
        {CallDirection::outgoing, CallState::error, "Error", "#8e8e93", ""},
    };
    for (const auto& c : cases) {
        publish({makeCall("c1", "201", c.state, c.direction)});
        auto m = open(QStringLiteral("c1"));
        EXPECT_EQ(m->stateText(), c.text) << c.text;
        EXPECT_EQ(m->stateColor().name(), c.colour) << c.text;
        EXPECT_EQ(m->controls(), c.controls) << c.text;
        // Only the state `incoming` pulses; an incoming call in the state `ringing` does not,
        // although it has the same text colour and controls.
        EXPECT_EQ(m->pulsing(), c.state == CallState::incoming) << c.text;
        // Anything but an incoming call reads "Outgoing", the internal row included.
        EXPECT_EQ(m->directionText(), c.direction == CallDirection::incoming ? "Incoming" : "Outgoing") << c.text;
    }
}

TEST_F(CallPopupModelTest, SmallValuesOfTheDisplay) {
    // Fractions of a second are cut, not rounded, and minutes do not roll over into hours: 3725 s
    // are 62 full minutes and 5 s, so 62:05.
    const struct {
        double seconds;
        const char* text;
    } durations[] = {{0, "00:00"}, {59.9, "00:59"}, {3600, "60:00"}, {3725, "62:05"}};
    for (const auto& d : durations) EXPECT_EQ(CallPopupModel::formatDuration(d.seconds), d.text) << d.seconds;

    publish({makeCall("c1", "201", CallState::connected)});
    auto m = open(QStringLiteral("c1"));
    // Both limits belong to the better colour: 4.0 is still green and 3.0 still yellow, while 2.9
    // is red.
    const struct {
        double mos;
        const char* colour;
    } scores[] = {{4.0, "#34c759"}, {3.0, "#ffcc00"}, {2.9, "#ff3b30"}};
    for (const auto& s : scores) {
        sip_.setMosScore(s.mos);
        EXPECT_TRUE(m->mosShown());
        EXPECT_EQ(m->mosColor().name(), s.colour) << s.mos;
    }
    EXPECT_EQ(m->mosText(), QStringLiteral("MOS 2.9"));
    // Zero stands for no score yet, so the badge goes away instead of showing a bad one.
    sip_.setMosScore(0);
    EXPECT_FALSE(m->mosShown());
    const QColor own(QStringLiteral("#007aff"));
    // These limits belong to the lower colour: red begins above 0.9 and yellow above 0.6, and
    // exactly 0.6 keeps the meter's own colour. In the same way 0.05 is still too low to light the
    // meter.
    EXPECT_EQ(m->levelColor(0.91, own).name(), QStringLiteral("#ff3b30"));
    EXPECT_EQ(m->levelColor(0.9, own).name(), QStringLiteral("#ffcc00"));
    EXPECT_EQ(m->levelColor(0.6, own), own);
    EXPECT_FALSE(m->levelLit(0.05));

    const struct {
        const char* diversion;
        const char* shown;
    } redirects[] = {{"sip:300@pbx.example", "300"}, {"sip:300", "300"}, {"", ""}};
    for (const auto& r : redirects) {
        // The same model sees each new version of its call, so the redirecting number must be read
        // from the current call every time. The scheme and the host are cut off, and an empty
        // address gives an empty text.
        ActiveCall c = makeCall("c1", "201", CallState::ringing);
        c.diversionUri = QString::fromLatin1(r.diversion);
        publish({c});
        EXPECT_EQ(m->redirectedFrom(), r.shown) << r.diversion;
    }
}

TEST_F(CallPopupModelTest, SupervisionBannerNamesTheModeAndTarget) {
    const struct {
        CallSupervisionMode mode;
        const char* target;
        const char* label;
        const char* colour;
    } cases[] = {
        {CallSupervisionMode::listen, "201", "LISTENING to 201 — silent monitor", "#007aff"},
        {CallSupervisionMode::whisper, "", "WHISPER — only the agent hears you", "#af52de"},
        {CallSupervisionMode::barge, "202", "BARGE into 202 — everyone hears you", "#ff9500"},
        {CallSupervisionMode::pickup, "203", "CALL PICKUP — 203", "#34c759"},
    };
    for (const auto& c : cases) {
        ActiveCall call = makeCall("c1", "*1600201", CallState::connected, CallDirection::outgoing);
        call.supervisionMode = c.mode;
        // With an empty target, as in the whisper row, the label must read well without a number.
        call.supervisionTarget = QString::fromUtf8(c.target);
        publish({call});
        auto m = open(QStringLiteral("c1"));
        EXPECT_TRUE(m->supervisionShown());
        // The labels hold a dash outside ASCII, so the literals have to be decoded as UTF-8 to
        // match.
        EXPECT_EQ(m->supervisionLabel(), QString::fromUtf8(c.label));
        EXPECT_EQ(m->supervisionColor().name(), c.colour);
        // The banner stays once the call is gone: the cached mode holds it.
        publish({});
        m->checkCall();
        EXPECT_EQ(m->supervisionLabel(), QString::fromUtf8(c.label));
    }
}

// Every control of a pop-up acts on that pop-up's call, whichever call is current.
TEST_F(CallPopupModelTest, ControlsActOnThePopupsOwnCall) {
    const ActiveCall talking = makeCall("talk", "202", CallState::connected, CallDirection::outgoing);
    const ActiveCall held = makeCall("held", "201", CallState::held);
    publish({talking, held});  // "talk" is current
    auto heldPopup = open(QStringLiteral("held"));
    auto talkPopup = open(QStringLiteral("talk"));

    // Tones go into the current call, which is "talk". A key pressed in the held call's pop-up
    // would be heard by the wrong person, so it is dropped, and keyTyped() returns false for it.
    heldPopup->pressKey(QStringLiteral("5"));
    EXPECT_FALSE(heldPopup->keyTyped(QStringLiteral("7")));
    setCodes(TransferMethod::featureCodes);
    heldPopup->toggleTransfer();
    heldPopup->setTransferTarget(QStringLiteral("300"));
    // A transfer by feature code is a row of tones as well, so for the held call it is refused
    // with an error and the panel stays open.
    heldPopup->performBlindTransfer();
    EXPECT_FALSE(heldPopup->transferError().isEmpty());
    EXPECT_TRUE(heldPopup->transferShown());
    EXPECT_EQ(sip_.calls, QStringList()) << "no tone of the held call's pop-up reaches the other party";

    talkPopup->pressKey(QStringLiteral("#"));
    EXPECT_TRUE(talkPopup->keyTyped(QStringLiteral("1")));
    // Only a single tone character is taken: a letter and a text of two characters are both turned
    // down.
    EXPECT_FALSE(talkPopup->keyTyped(QStringLiteral("a")));
    EXPECT_FALSE(talkPopup->keyTyped(QStringLiteral("12")));
    // Hold and hang-up name their call, so unlike tones they work from the held pop-up too; on a
    // held call the hold button resumes.
    heldPopup->toggleHold();
    heldPopup->hangupCall();
    EXPECT_EQ(sip_.calls, (QStringList{"sendDTMF #", "sendDTMF 1", "resume held", "hangup held"}));
    EXPECT_EQ(log_.count(QStringLiteral("[DTMF] Sent via keyboard: 1")), 1);

    setCodes(TransferMethod::sipRefer);
    sip_.calls.clear();
    // From here on `heldPopup` holds a new model for "talk"; the one for "held" is destroyed by
    // the assignment.
    heldPopup = open(QStringLiteral("talk"));
    heldPopup->toggleTransfer();
    heldPopup->setTransferTarget(QStringLiteral("300"));
    heldPopup->performBlindTransfer();
    // By SIP the transfer is one request carrying the call's id, with no tones, and the panel
    // closes once it is accepted.
    EXPECT_EQ(sip_.calls, (QStringList{"blindTransfer 300 talk"}));
    EXPECT_FALSE(heldPopup->transferShown());
}

TEST_F(CallPopupModelTest, RejectDeclinesOnlyItsOwnCallAndCloses) {
    const ActiveCall other = makeCall("other", "555", CallState::incoming);
    sip_.setIncomingCall(other);
    auto gone = open(QStringLiteral("mine"));
    // This pop-up's call is not there, and the incoming call belongs to someone else. The only
    // thing left to do is close.
    gone->rejectCall();
    EXPECT_EQ(sip_.calls, QStringList()) << "another caller's incoming call is not this pop-up's to refuse";
    EXPECT_EQ(dismissed_, 1);

    sip_.setActiveCalls({makeCall("mine", "201", CallState::incoming)});
    auto m = open(QStringLiteral("mine"));
    // The error hits just the next request. Declining fails, so the model hangs up the same call,
    // and the pop-up closes all the same.
    sip_.nextError = SIPError::callFailed(QStringLiteral("gone"));
    m->rejectCall();
    EXPECT_EQ(sip_.calls, (QStringList{"declineCall mine", "hangup mine"}));
    EXPECT_EQ(dismissed_, 2);
}

TEST_F(CallPopupModelTest, HangUpEndsThePopupOnlyWhenItSucceeds) {
    publish({makeCall("c1", "201", CallState::connected, CallDirection::outgoing)});
    auto m = open(QStringLiteral("c1"));
    sip_.nextError = SIPError::callFailed(QStringLiteral("transaction timed out"));
    // The refused hang-up leaves the call running, so the pop-up must keep its controls and must
    // not start to close; otherwise the user would lose the way to end the call.
    m->hangupCall();
    EXPECT_FALSE(m->callHasEnded());
    EXPECT_EQ(m->controls(), QStringLiteral("inCall"));
    EXPECT_EQ(m->callError(), QStringLiteral("Call failed: transaction timed out"));
    EXPECT_FALSE(m->autoCloseTimerActive());

    // The second try meets no error: it ends the pop-up and clears the message of the first.
    m->hangupCall();
    EXPECT_TRUE(m->callHasEnded());
    EXPECT_TRUE(m->callError().isEmpty());
    EXPECT_EQ(m->controls(), QStringLiteral("ended"));
    EXPECT_TRUE(m->countdownShown());
    EXPECT_EQ(sip_.calls, (QStringList{"hangup c1", "hangup c1"}));

    // With the call already gone there is nothing to refuse: the pop-up ends at once.
    publish({});
    auto gone = open(QStringLiteral("c1"));
    gone->hangupCall();
    EXPECT_TRUE(gone->callHasEnded());
}

// The end is noticed by the state change and by the periodic check alike, and acted on once.
TEST_F(CallPopupModelTest, ACallerHangingUpWhileRingingGoesStraightToTheEndedBar) {
    setPopupSettings([](CallPopupSettings& s) { s.autoCloseDelay = 5; });
    publish({makeCall("c1", "201", CallState::incoming, CallDirection::incoming, QStringLiteral("Alice"))});
    auto m = open(QStringLiteral("c1"));
    EXPECT_EQ(m->controls(), QStringLiteral("ringing"));
    // Two state changes and two checks follow, and each of them can notice the end. Attention must
    // still be cancelled only once and the countdown started only once, or it would begin again at
    // 5.
    publish({});
    sip_.setIncomingCall(std::nullopt);
    m->checkCall();
    m->checkCall();
    EXPECT_EQ(m->controls(), QStringLiteral("ended"));
    EXPECT_EQ(attentionCancels_, 1);
    EXPECT_EQ(log_.count(QStringLiteral("[Popup] Starting auto-close countdown: 5 seconds")), 1);
    EXPECT_EQ(m->countdownText(), QStringLiteral("Closing in 5s..."));
    EXPECT_EQ(m->displayName(), QStringLiteral("Alice"));
    EXPECT_EQ(m->phoneNumber(), QStringLiteral("201"));
    EXPECT_EQ(m->stateText(), QStringLiteral("Missed Call")) << "a call nobody answered had no duration";

    // One tick is one second of the countdown.
    m->tick();
    EXPECT_EQ(m->countdownText(), QStringLiteral("Closing in 4s..."));
    m->keepClicked();
    EXPECT_FALSE(m->countdownShown());
    // Six ticks, more than the four seconds that were left when Keep was clicked.
    for (int i = 0; i < 6; ++i) m->tick();
    EXPECT_EQ(dismissed_, 0) << "Keep holds the pop-up open";
}

TEST_F(CallPopupModelTest, TheCountdownClosesOnceAndAZeroDelayClosesAtOnce) {
    setPopupSettings([](CallPopupSettings& s) { s.autoCloseDelay = 2; });
    publish({makeCall("c1", "201", CallState::connected)});
    auto m = open(QStringLiteral("c1"));
    ActiveCall ended = makeCall("c1", "201", CallState::ended);
    publish({ended});
    // Five ticks for a delay of two: those after zero must not dismiss the pop-up again.
    for (int i = 0; i < 5; ++i) m->tick();
    EXPECT_EQ(dismissed_, 1);
    EXPECT_EQ(log_.count(QStringLiteral("[Popup] Auto-close countdown reached 0")), 1);

    setPopupSettings([](CallPopupSettings& s) { s.autoCloseDelay = 0; });
    publish({makeCall("c2", "201", CallState::connected)});
    auto z = open(QStringLiteral("c2"));
    // No tick follows. With a delay of 0 the end of the call alone dismisses the pop-up, which
    // brings the shared counter to 2.
    publish({});
    EXPECT_EQ(dismissed_, 2);

    // With auto-close off the ended bar stays without a countdown, and the counter keeps the 2
    // from the closings above.
    setPopupSettings([](CallPopupSettings& s) { s.autoClose = false; });
    publish({makeCall("c3", "201", CallState::connected)});
    auto off = open(QStringLiteral("c3"));
    publish({});
    EXPECT_EQ(off->controls(), QStringLiteral("ended"));
    EXPECT_FALSE(off->countdownShown());
    EXPECT_EQ(dismissed_, 2);
}

TEST_F(CallPopupModelTest, TheDurationRunsFromTheConnectTime) {
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    ActiveCall c = makeCall("c1", "201", CallState::connected);
    c.connectTime = t0;
    publish({c});
    // Built by hand instead of with open(), because the clock has to be replaced before start()
    // reads it.
    auto m = std::make_unique<CallPopupModel>(QStringLiteral("c1"), &sip_, settings_.get());
    m->now = [t0] { return t0.addSecs(75); };
    m->start(false);
    EXPECT_EQ(m->stateText(), QStringLiteral("01:15"));
    // The connect time goes away with the call, so the final 01:15 has to come from what the model
    // kept.
    publish({});
    m->checkCall();
    EXPECT_EQ(m->stateText(), QStringLiteral("Call Ended - 01:15"));
    EXPECT_EQ(m->durationText(), QStringLiteral("01:15"));
}

// Meters move many times a second and the clock every second: each redraws its own texts
// and bars, never the whole pop-up (whose lists are rebuilt on every `changed`).
TEST_F(CallPopupModelTest, MetersAndTheClockRedrawOnlyTheirOwnParts) {
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    ActiveCall c = makeCall("c1", "201", CallState::connected);
    c.connectTime = t0;
    publish({c});
    auto m = std::make_unique<CallPopupModel>(QStringLiteral("c1"), &sip_, settings_.get());
    int seconds = 0;
    m->now = [&] { return t0.addSecs(seconds); };
    m->start(false);
    int whole = 0, clock = 0, metering = 0;
    QObject::connect(m.get(), &CallPopupModel::changed, [&] { ++whole; });
    QObject::connect(m.get(), &CallPopupModel::clockChanged, [&] { ++clock; });
    QObject::connect(m.get(), &CallPopupModel::meteringChanged, [&] { ++metering; });

    // Meters move in steps of 1/40, rounded up. Both levels climb one step per round (i/40 for the
    // microphone, i/40 - 0.01 rounded up to the same value for the speaker), which gives 60
    // redraws; the score adds one more, hence 61.
    for (int i = 1; i <= 30; ++i) {
        sip_.setMicLevel(i / 40.0);
        sip_.setSpeakerLevel(i / 40.0 - 0.01);
    }
    sip_.setMosScore(4.1);
    EXPECT_EQ(metering, 61);
    EXPECT_DOUBLE_EQ(m->micLevel(), 0.75);
    EXPECT_EQ(m->mosText(), QStringLiteral("MOS 4.1"));
    seconds = 75;
    // The tick and the check each send one clockChanged, and neither of them sends `changed`.
    m->tick();
    m->checkCall();  // the same state: only the clock moved
    EXPECT_EQ(clock, 2);
    EXPECT_EQ(m->stateText(), QStringLiteral("01:15"));
    EXPECT_EQ(whole, 0) << "levels, the quality score or the clock re-read the whole pop-up";

    // A change of state is the whole pop-up's, and its clock and meters follow it.
    sip_.setActiveCalls({makeCall("c1", "201", CallState::held)});
    EXPECT_GE(whole, 1);
    // Taking off the 2 and the 61 counted so far leaves exactly one clock and one meter signal for
    // each `changed`.
    EXPECT_EQ(clock - 2, whole);
    EXPECT_EQ(metering - 61, whole);
}

// The engine reports levels 15 times a second whether or not they moved by as much as a
// meter shows (a pixel of its 40): the meters redraw only for a move they show, and the
// quality badge only for another tenth.
// Call control measures its current call: with one call held and the other talking, only the
// talking call's pop-up shows the levels and the score.
TEST_F(CallPopupModelTest, OnlyTheTalkingCallsPopupShowsTheLevels) {
    publish({makeCall("talking", "202", CallState::connected), makeCall("held", "201", CallState::held)});
    // The levels are set before the pop-ups exist, so both models must get their first values in
    // start() and not from a later signal.
    sip_.setMicLevel(0.5);
    sip_.setSpeakerLevel(0.5);
    sip_.setMosScore(4.12);
    auto talking = std::make_unique<CallPopupModel>(QStringLiteral("talking"), &sip_, settings_.get());
    auto held = std::make_unique<CallPopupModel>(QStringLiteral("held"), &sip_, settings_.get());
    talking->start(false);
    held->start(false);
    EXPECT_DOUBLE_EQ(talking->micLevel(), 0.5);
    EXPECT_DOUBLE_EQ(talking->speakerLevel(), 0.5);
    // Showing them here too would make the held call look as if its own far end were speaking.
    EXPECT_DOUBLE_EQ(held->micLevel(), 0);
    EXPECT_DOUBLE_EQ(held->speakerLevel(), 0);
    EXPECT_TRUE(talking->mosShown());
    EXPECT_FALSE(held->mosShown());
}

TEST_F(CallPopupModelTest, MetersRedrawOnlyWhenWhatTheyShowMoves) {
    publish({makeCall("c1", "201", CallState::connected)});
    sip_.setMicLevel(0.5);
    sip_.setMosScore(4.12);
    auto m = std::make_unique<CallPopupModel>(QStringLiteral("c1"), &sip_, settings_.get());
    m->start(false);
    EXPECT_DOUBLE_EQ(m->micLevel(), 0.5) << "a pop-up opened during a call shows the levels at once";
    EXPECT_EQ(m->mosText(), QStringLiteral("MOS 4.1"));
    int metering = 0;
    QObject::connect(m.get(), &CallPopupModel::meteringChanged, [&] { ++metering; });

    // The rows build on each other: each one starts from the levels and the score the row before
    // it left behind.
    struct Step {
        const char* what;
        double mic, speaker, mos;
        bool redraws;
        double shownMic;
        QString shownMos;
    };
    // Levels are rounded up to the next 1/40. 0.49 and 0.481 are 19.6 and 19.24 steps, so both
    // still show step 20, 0.5; 0.47 is 18.8 steps and shows step 19, 0.475. Even 0.004 reaches the
    // speaker's first step, and 0.02 stays within it. The score is rounded to the nearest tenth,
    // so 4.14 still reads 4.1 and 4.16 reads 4.2.
    const Step steps[] = {
        {"noise within the mic's step", 0.49, 0, 4.12, false, 0.5, "MOS 4.1"},
        {"noise within it again", 0.481, 0, 4.12, false, 0.5, "MOS 4.1"},
        {"the mic a step down", 0.47, 0, 4.12, true, 0.475, "MOS 4.1"},
        {"the speaker above silence", 0.47, 0.004, 4.12, true, 0.475, "MOS 4.1"},
        {"the speaker within its first step", 0.47, 0.02, 4.12, false, 0.475, "MOS 4.1"},
        {"the score within its tenth", 0.47, 0.02, 4.14, false, 0.475, "MOS 4.1"},
        {"the score to the next tenth", 0.47, 0.02, 4.16, true, 0.475, "MOS 4.2"},
        {"silence", 0, 0, 4.16, true, 0, "MOS 4.2"},
        {"silence again", 0, 0, 4.16, false, 0, "MOS 4.2"},
    };
    for (const Step& s : steps) {
        const int before = metering;
        sip_.setMicLevel(s.mic);
        sip_.setSpeakerLevel(s.speaker);
        sip_.setMosScore(s.mos);
        // Compared as "more than before" and not as an exact count, because a row may move several
        // values at once, as "silence" does with both levels.
        EXPECT_EQ(metering > before, s.redraws) << s.what;
        EXPECT_DOUBLE_EQ(m->micLevel(), s.shownMic) << s.what;
        EXPECT_EQ(m->mosText(), s.shownMos) << s.what;
    }

    // Read in steps, a level keeps the side of each threshold it was on.
    const struct {
        double level;
        bool lit;
        const char* colour;
    } edges[] = {{0.05, false, "#34c759"}, {0.051, true, "#34c759"}, {0.6, true, "#34c759"},
                 {0.601, true, "#ffcc00"}, {0.9, true, "#ffcc00"}, {0.901, true, "#ff3b30"}, {1.7, true, "#ff3b30"}};
    for (const auto& e : edges) {
        sip_.setMicLevel(e.level);
        EXPECT_EQ(m->levelLit(m->micLevel()), e.lit) << e.level;
        EXPECT_EQ(m->levelColor(m->micLevel(), QColor(QStringLiteral("#34c759"))).name(), QLatin1String(e.colour)) << e.level;
    }
    // The badge's colour follows the tenth it shows.
    sip_.setMosScore(3.96);
    EXPECT_EQ(m->mosText(), QStringLiteral("MOS 4.0"));
    EXPECT_EQ(m->mosColor().name(), QStringLiteral("#34c759"));
    // Rounded to a tenth this would be 0.0, the same as no score, so whether the badge shows
    // cannot depend on the rounded value alone.
    sip_.setMosScore(0.01);
    EXPECT_TRUE(m->mosShown()) << "a score above none is shown";
}

TEST_F(CallPopupModelTest, RecordingFailureIsShownUntilTheNextSuccess) {
    publish({makeCall("c1", "201", CallState::connected)});
    auto m = open(QStringLiteral("c1"));
    // Just the next request fails. The recording never started, so the second toggle asks to start
    // again and not to stop, and its success clears the message.
    sip_.nextError = SIPError::recordingFailed(QStringLiteral("disk full"));
    m->toggleRecording();
    EXPECT_EQ(m->recordingError(), QStringLiteral("Recording failed: disk full"));
    EXPECT_EQ(log_.count(QStringLiteral("[Recording] ")), 1);
    m->toggleRecording();
    EXPECT_TRUE(m->recordingError().isEmpty());
    EXPECT_EQ(sip_.calls, (QStringList{"startRecording c1", "startRecording c1"}));
}

TEST_F(CallPopupModelTest, VolumeSlidersStoreTheValueAndSendWholePercent) {
    publish({makeCall("c1", "201", CallState::connected)});
    auto m = open(QStringLiteral("c1"));
    // Call control gets whole percent: 0.505 goes out as 50, and a value below zero is held at 0.
    // The settings keep the fraction, 1.0 and not 100.
    m->setOutputVolume(0.505);
    m->setInputVolume(1.0);
    m->setOutputVolume(-0.2);
    EXPECT_EQ(sip_.calls, (QStringList{"setOutputVolume 50", "setInputVolume 100", "setOutputVolume 0"}));
    EXPECT_FLOAT_EQ(settings_->audioSettings().inputVolume, 1.0f);
}

TEST_F(CallPopupModelTest, PanelsShowOnlyWhileTheCallTalks) {
    publish({makeCall("c1", "201", CallState::ringing)});
    auto m = open(QStringLiteral("c1"));
    // Toggling while the call still rings is remembered but shows nothing. Both panels appear when
    // the call connects, without another click, and go when it ends.
    m->toggleDTMF();
    m->toggleTransfer();
    EXPECT_FALSE(m->padShown());
    EXPECT_FALSE(m->transferShown());
    publish({makeCall("c1", "201", CallState::connected)});
    EXPECT_TRUE(m->padShown());
    EXPECT_TRUE(m->transferShown());
    publish({});
    m->checkCall();
    EXPECT_FALSE(m->padShown());
    EXPECT_FALSE(m->transferShown());
}

// ---------------------------------------------------------------- transfers

// A code keyed into the call proves nothing about the transfer: the panel stays open and says
// what was sent, instead of closing as if the call had gone.
TEST_F(CallPopupModelTest, FeatureCodeTransfersKeyOnlyToneDigitsInOrderAndSayWhatWasSent) {
    const struct {
        const char* what;
        const char* blindCode;
        const char* target;
        bool blind;
        QStringList sent;
        const char* note;
        const char* error;
    } cases[] = {
        {"blind", "##", "201", true, {"sendDTMF #", "sendDTMF #", "sendDTMF 2", "sendDTMF 0", "sendDTMF 1"},
         "Sent as keypad code ##201. The call is transferred only if your phone system knows this code.", ""},
        {"attended", "##", "2*0", false, {"sendDTMF *", "sendDTMF 2", "sendDTMF 2", "sendDTMF *", "sendDTMF 0"},
         "Sent as keypad code *22*0. The call is transferred only if your phone system knows this code.", ""},
        {"letters", "##", "20a1", true, {}, "", "A transfer code can hold only the digits 0 to 9, * and #."},
        {"blank", "##", "2 01", true, {}, "", "A transfer code can hold only the digits 0 to 9, * and #."},
        {"missing code", "", "201", true, {}, "",
         "Your phone system has no key for this transfer. Choose SIP as the transfer method in Settings."},
    };
    for (const auto& c : cases) {
        setCodes(TransferMethod::featureCodes, QString::fromLatin1(c.blindCode));
        publish({makeCall("c1", "201", CallState::connected)});
        sip_.calls.clear();
        auto m = open(QStringLiteral("c1"));
        m->toggleTransfer();
        m->setTransferTarget(QString::fromLatin1(c.target));
        c.blind ? m->performBlindTransfer() : m->performAttendedTransfer();
        const bool keyed = !c.sent.isEmpty();
        EXPECT_EQ(sip_.calls, c.sent) << c.what;
        EXPECT_TRUE(m->transferShown()) << c.what;
        EXPECT_EQ(m->transferNote(), QString::fromLatin1(c.note)) << c.what;
        EXPECT_EQ(m->transferError(), QString::fromLatin1(c.error)) << c.what;
        // The target is cleared once it has been keyed. After a refusal it stays, so the user can
        // correct it.
        EXPECT_EQ(m->transferTarget().isEmpty(), keyed) << c.what;
        m->closeTransferPanel();
        EXPECT_TRUE(m->transferNote().isEmpty()) << c.what;
    }
}

TEST_F(CallPopupModelTest, AFailedDigitStopsTheCodeAndKeepsThePanel) {
    FailingDigits sip;
    sip.failAt = 3;
    setCodes(TransferMethod::featureCodes);
    const ActiveCall c = makeCall("c1", "201", CallState::connected);
    sip.setActiveCalls({c});
    sip.setCurrentCall(c);
    // Declared after `sip`, so the model is destroyed before the double it points to.
    CallPopupModel m(QStringLiteral("c1"), &sip, settings_.get());
    m.start(false);
    m.toggleTransfer();
    m.setTransferTarget(QStringLiteral("201"));
    m.performBlindTransfer();
    // The code is "##201" and the third tone, "2", fails. "0" and "1" must not follow, since the
    // phone system would otherwise act on a wrong number. The target is kept for another try.
    EXPECT_EQ(sip.calls, (QStringList{"sendDTMF #", "sendDTMF #", "sendDTMF 2"}));
    EXPECT_TRUE(m.transferShown());
    EXPECT_EQ(m.transferTarget(), QStringLiteral("201"));
    EXPECT_EQ(m.transferError(), QStringLiteral("Call failed: no tone"));
}

TEST_F(CallPopupModelTest, AnEmptyTargetDoesNothingAtAll) {
    // The blind code is empty, so the first transfer fails and leaves a message behind for the
    // rest of the test to compare with.
    setCodes(TransferMethod::featureCodes, QString());
    publish({makeCall("c1", "201", CallState::connected)});
    auto m = open(QStringLiteral("c1"));
    m->toggleTransfer();
    m->setTransferTarget(QStringLiteral("2"));
    m->performBlindTransfer();
    const QString earlier = m->transferError();
    ASSERT_FALSE(earlier.isEmpty());
    // Without a target both transfers return before doing anything: the earlier message is neither
    // cleared nor replaced, and nothing is sent.
    m->setTransferTarget(QString());
    m->performBlindTransfer();
    m->performAttendedTransfer();
    EXPECT_EQ(m->transferError(), earlier);
    EXPECT_EQ(sip_.calls, QStringList());
}

TEST_F(CallPopupModelTest, SipAttendedTransferConsultsCompletesAndCancels) {
    setCodes(TransferMethod::sipRefer);
    const ActiveCall caller = makeCall("c1", "201", CallState::connected);
    publish({caller});
    auto m = open(QStringLiteral("c1"));
    m->toggleTransfer();
    m->setTransferTarget(QStringLiteral("300"));
    m->performAttendedTransfer();
    EXPECT_TRUE(m->consulting());
    EXPECT_EQ(m->transferTarget(), QStringLiteral("300"));
    // The consultation call is now current; the caller is held there.
    ActiveCall heldCaller = caller;
    heldCaller.state = CallState::held;
    heldCaller.isHeld = true;
    // Publishes the state in which the transfer can be completed: the caller on hold, and beside
    // it the consultation call the model has just placed.
    sip_.setActiveCalls({heldCaller, *sip_.currentCall()});
    EXPECT_EQ(m->cancelTooltip(), QStringLiteral("Hang up on the person you called and go back to the caller"));
    // Fails the first completion only. The consultation has to survive that, because the user
    // still has both calls and needs both buttons.
    sip_.nextError = SIPError::transferFailed(QStringLiteral("481"));
    m->completeAttendedTransfer();
    EXPECT_TRUE(m->consulting()) << "a failed completion can be retried or cancelled";
    EXPECT_EQ(m->transferError(), QStringLiteral("Transfer failed: 481"));
    m->completeAttendedTransfer();
    EXPECT_FALSE(m->consulting());
    EXPECT_FALSE(m->transferShown());
    // A completion names the consultation call first and the caller second. It appears twice
    // because of the retry, while hold and makeCall were needed once.
    EXPECT_EQ(sip_.calls, (QStringList{"hold c1", "makeCall 300", "attendedTransfer fake-1 c1", "attendedTransfer fake-1 c1"}));

    sip_.calls.clear();
    m->toggleTransfer();
    m->setTransferTarget(QStringLiteral("301"));
    m->performAttendedTransfer();  // already held: no second hold
    // Hanging up on the consultation fails, yet the caller is still resumed and the consultation
    // is over for the pop-up. Otherwise the caller would be left on hold.
    sip_.nextError = SIPError::callFailed(QStringLiteral("gone"));
    m->cancelAttendedTransfer();
    EXPECT_EQ(sip_.calls, (QStringList{"makeCall 301", "hangup fake-2", "resume c1"}));
    EXPECT_FALSE(m->consulting());
}

// A transfer by SIP ends with what happened, as call control publishes it on the call: under
// way, failed with the far end's status (the call goes on), or done, which the ended pop-up
// says in its state line too.
TEST_F(CallPopupModelTest, TheTransferOutcomeFollowsTheCallsTransferStatus) {
    setCodes(TransferMethod::sipRefer);
    ActiveCall c = makeCall("c1", "201", CallState::connected);
    publish({c});
    auto m = open(QStringLiteral("c1"));
    EXPECT_EQ(m->transferOutcome(), QString());
    m->toggleTransfer();
    // The outcome texts below repeat the target as it was typed, scheme and host included.
    m->setTransferTarget(QStringLiteral("sip:erin@pbx"));
    m->performBlindTransfer();
    EXPECT_FALSE(m->transferShown());
    const struct {
        std::optional<std::uint32_t> status;
        const char* text;
        const char* kind;
    } steps[] = {
        {0, "Transferring to sip:erin@pbx...", "pending"},
        {408, "Transfer to sip:erin@pbx failed: 408 Request Timeout", "failed"},
        {603, "Transfer to sip:erin@pbx failed: 603 Decline", "failed"},
        {699, "Transfer to sip:erin@pbx failed: 699", "failed"},
        {200, "Transferred to sip:erin@pbx", "done"},
    };
    for (const auto& s : steps) {
        c.transferStatus = s.status;
        publish({c});
        EXPECT_EQ(m->transferOutcome(), QString::fromUtf8(s.text));
        EXPECT_EQ(m->transferOutcomeKind(), QString::fromLatin1(s.kind));
        // Whatever the outcome, the call itself goes on until call control ends it, so its
        // controls must remain.
        EXPECT_EQ(m->controls(), QStringLiteral("inCall"));
    }
    // The call goes when it is handed over; the pop-up keeps the outcome.
    c.state = CallState::ended;
    publish({c});
    publish({});
    EXPECT_EQ(m->transferOutcome(), QStringLiteral("Transferred to sip:erin@pbx"));
    // Only the beginning is compared, because the duration that follows depends on the real clock.
    EXPECT_TRUE(m->stateText().startsWith(QStringLiteral("Call Transferred - "))) << m->stateText().toStdString();

    // A call that ended while its transfer was still under way says the outcome is unknown.
    ActiveCall other = makeCall("c2", "202", CallState::connected);
    other.transferStatus = 0;
    publish({other});
    auto n = open(QStringLiteral("c2"));
    // The call goes away with its status still 0. That proves neither success nor failure, so the
    // state line must not claim "Call Transferred".
    publish({});
    n->checkCall();
    EXPECT_EQ(n->transferOutcome(), QStringLiteral("Transfer: the call ended before the far end said how it went"));
    EXPECT_TRUE(n->stateText().startsWith(QStringLiteral("Call Ended - ")));
}

// The two pop-ups of an attended transfer say their parts, and an ended call shows its time
// from the answer to the end, held time included, as the history counts it.
TEST_F(CallPopupModelTest, AnAttendedTransferNamesEachCallsPartAndAHeldCallsTimeCountsToItsEnd) {
    setCodes(TransferMethod::sipRefer);
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    ActiveCall caller = makeCall("c1", "201", CallState::connected, CallDirection::incoming, "Bob");
    caller.connectTime = t0;
    publish({caller});
    auto source = open(QStringLiteral("c1"));
    // The clock stands at 4 s for the whole test, so a duration of 58 s can only come from the
    // call's own end time.
    source->now = [t0] { return t0.addSecs(4); };
    QString consultation, told;
    // The callback links the two pop-ups: it hands over the id of the consultation call and the
    // name of the caller it is about. An empty name means that the call is no longer a
    // consultation.
    source->onConsultationChanged = [&](const QString& id, const QString& name) { consultation = id, told = name; };
    source->toggleTransfer();
    source->setTransferTarget(QStringLiteral("300"));
    source->performAttendedTransfer();
    ASSERT_TRUE(source->consulting());
    EXPECT_EQ(consultation, sip_.currentCall()->id);
    EXPECT_EQ(told, QStringLiteral("Bob"));
    EXPECT_EQ(source->transferRole(), QStringLiteral("On hold for the transfer to 300. Complete transfer connects this caller with them."));
    EXPECT_EQ(source->endHelp(), QStringLiteral("Hang up on Bob"));
    // The second pop-up does not find out its part by itself; it has to be told the name that the
    // first one reported.
    auto consult = open(consultation);
    consult->setConsultationFor(told);
    EXPECT_EQ(consult->transferRole(), QStringLiteral("Consultation for the transfer of Bob"));

    // Held from the 4th second, ended at the 58th: the pop-up shows 00:58.
    caller.state = CallState::held;
    caller.isHeld = true;
    publish({caller, *sip_.currentCall()});
    caller.state = CallState::ended;
    caller.endTime = t0.addSecs(58);
    publish({caller, *sip_.currentCall()});
    // endTime minus connectTime, 58 s, although the call was on hold from the 4th second on.
    EXPECT_EQ(source->durationText(), QStringLiteral("00:58"));
    EXPECT_EQ(source->transferRole(), QString()) << "an ended call plays no part any more";

    // Cancelling hangs up the consultation and tells its pop-up it is one no longer.
    const QString placed = consultation;
    // The caller has already hung up, but the consultation call is still there and has to be ended
    // by this pop-up.
    source->cancelAttendedTransfer();
    EXPECT_TRUE(sip_.calls.contains(QStringLiteral("hangup ") + placed)) << sip_.calls.join(u'|').toStdString();
    EXPECT_EQ(consultation, placed);
    EXPECT_EQ(told, QString());
}

TEST_F(CallPopupModelTest, AConsultationThatCannotStartResumesOnlyWhatItHeld) {
    setCodes(TransferMethod::sipRefer);
    const struct {
        CallState state;
        QStringList calls;
    } cases[] = {
        {CallState::connected, {"hold c1", "makeCall 300", "resume c1"}},
        {CallState::held, {"makeCall 300"}},
    };
    for (const auto& c : cases) {
        publish({makeCall("c1", "201", c.state)});
        sip_.calls.clear();
        auto m = open(QStringLiteral("c1"));
        m->toggleTransfer();
        m->setTransferTarget(QStringLiteral("300"));
        sip_.nextMakeCall = SIPError::callFailed(QStringLiteral("486 Busy Here"));
        m->performAttendedTransfer();
        EXPECT_EQ(sip_.calls, c.calls);
        EXPECT_EQ(m->transferError(), QStringLiteral("Call failed: 486 Busy Here"));
        EXPECT_FALSE(m->consulting());
    }
    publish({});
    auto gone = open(QStringLiteral("c1"));
    gone->toggleTransfer();
    gone->setTransferTarget(QStringLiteral("300"));
    // Cleared after the panel is set up, so the empty list at the end speaks for the transfer
    // alone.
    sip_.calls.clear();
    gone->performAttendedTransfer();
    EXPECT_EQ(gone->transferError(), QStringLiteral("There is no call to transfer."));
    EXPECT_EQ(sip_.calls, QStringList());
}

TEST_F(CallPopupModelTest, CancelAndHelpTextsFollowTheMethodAndCodes) {
    publish({makeCall("c1", "201", CallState::connected)});
    auto m = open(QStringLiteral("c1"));
    // The codes are given in the order blind, attended, cancel; the attended one is left empty
    // here.
    setCodes(TransferMethod::featureCodes, QStringLiteral("##"), QString(), QStringLiteral("*3"));
    EXPECT_EQ(m->transferHelp(true), QStringLiteral("Blind Transfer (##)"));
    // With no attended code the help says that the phone system lacks a key for it; comparing the
    // first 20 characters is enough to tell that text from the usual one.
    EXPECT_EQ(m->transferHelp(false).left(20), QStringLiteral("Your phone system ha"));
    EXPECT_TRUE(m->cancelCodeShown());
    EXPECT_EQ(m->cancelTooltip(), QStringLiteral("Cancel Transfer (*3)"));
    // No attended transfer was started by code (none at all, or a blind one): Cancel only
    // closes the panel; its code would reach the far end as tones.
    m->toggleTransfer();
    m->cancelAttendedTransfer();
    EXPECT_EQ(sip_.calls, QStringList());
    EXPECT_FALSE(m->transferShown());
    m->toggleTransfer();
    m->setTransferTarget(QStringLiteral("1002"));
    m->performBlindTransfer();
    // Drops the tones of the blind transfer itself, so that only what Cancel sends is counted.
    sip_.calls.clear();
    m->cancelAttendedTransfer();
    EXPECT_EQ(sip_.calls, QStringList()) << "Cancel keyed its code after a blind transfer";
    EXPECT_FALSE(m->transferShown());
    EXPECT_EQ(log_.count(QStringLiteral("[Transfer] Cancel attended transfer using code ")), 0);

    // After an attended transfer by code, Cancel keys the cancel code, once.
    setCodes(TransferMethod::featureCodes, QStringLiteral("##"), QStringLiteral("*2"), QStringLiteral("*3"));
    m->toggleTransfer();
    m->setTransferTarget(QStringLiteral("1003"));
    m->performAttendedTransfer();
    // This flag is what allows Cancel to key its code. It is set by the attended transfer and
    // taken back by the first Cancel, so a second one finds nothing to cancel and sends no tones.
    EXPECT_TRUE(m->attendedCodeSent());
    sip_.calls.clear();
    m->cancelAttendedTransfer();
    EXPECT_EQ(sip_.calls, (QStringList{"sendDTMF *", "sendDTMF 3"}));
    EXPECT_FALSE(m->transferShown());
    EXPECT_FALSE(m->attendedCodeSent());
    sip_.calls.clear();
    m->toggleTransfer();
    m->cancelAttendedTransfer();
    EXPECT_EQ(sip_.calls, QStringList()) << "a second Cancel keyed the code again";

    // An empty cancel code: Cancel says so in the log, sends nothing and closes the panel.
    setCodes(TransferMethod::featureCodes, QStringLiteral("##"), QStringLiteral("*2"), QString());
    EXPECT_FALSE(m->cancelCodeShown());
    m->toggleTransfer();
    m->setTransferTarget(QStringLiteral("1003"));
    m->performAttendedTransfer();
    sip_.calls.clear();
    m->cancelAttendedTransfer();
    EXPECT_EQ(sip_.calls, QStringList());
    // The log line is written before it is known whether there is anything to key, so the empty
    // code counts as well and the total is 2.
    EXPECT_EQ(log_.count(QStringLiteral("[Transfer] Cancel attended transfer using code ")), 2);  // *3 above, "" here
    EXPECT_FALSE(m->transferShown());

    setCodes(TransferMethod::sipRefer);
    // By SIP a transfer is cancelled by ending the consultation call, so there is no code to show.
    EXPECT_FALSE(m->cancelCodeShown());
    EXPECT_EQ(m->transferHelp(false), QStringLiteral("Speak to the other person first, then connect the two calls"));
}

TEST_F(CallPopupModelTest, CopyingTheNumberMarksItForAWhile) {
    publish({makeCall("c1", "201@pbx", CallState::connected)});
    auto m = open(QStringLiteral("c1"));
    // Copies the number without its host, 201 and not 201@pbx. The mark is read straight away,
    // with no event loop run in between that could let it expire.
    m->copyNumber();
    EXPECT_TRUE(m->copiedPhone());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("201"));
}

}  // namespace
