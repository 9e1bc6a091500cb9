// The agent relay's call data through the relay handler, with a recording call control and
// a hand-turned clock: the merged CallInfo per number, the pop-ups of the live calls it
// belongs to, the end of a call, the CRM look-ups, and the bounds on what the relay sends.
#include "settings/tests/support.hpp"
#include "calls/testing/fakesipmanager.hpp"
#include "state/answeredelsewhere.hpp"
#include "state/crmcoordinator.hpp"
#include "state/numbercaches.hpp"
#include "state/relaydata.hpp"
#include "state/tests/support.hpp"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

using statetest::HandClock;
using statetest::liveCall;
using testsupport::LogCapture;

// Text that does not parse gives an empty object and no error, so a slip in a test's JSON shows up
// as a message without fields.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }

// The members are declared in the order they depend on each other: the caches read the clock and
// the calls, the coordinator holds the caches, and the relay holds all of them. Tests change
// `mode`, `accounts`, `amiCache` or the calls of `sip` between messages, and the functions given
// to the relay read the current values.
class RelayDataTest : public ::testing::Test {
protected:
    HandClock clock;
    FakeSIPManager sip;
    PBXConnectionMode mode = PBXConnectionMode::agent;
    QList<SIPAccount> accounts;
    QHash<QString, AMICachedPBXData> amiCache;
    bool logging = false;
    QStringList asked;
    std::vector<std::function<void(CRMAnswers)>> pending;

    NumberCaches caches{{clock.fn(), [this] { return logging; }, [this] { return sip.activeCalls(); }}};
    AnsweredElsewhere answered{{clock.fn(), {}}};
    // A look-up is recorded and left open. Its callback waits in `pending` until `answerAll`,
    // which lets a test send more messages while the answer is still out.
    CRMCoordinator crm{caches, [this](const QString& number, std::function<void(CRMAnswers)> done) {
                           asked << number;
                           pending.push_back(std::move(done));
                       }};
    RelayData relay{caches, answered, crm,
                    {[this] { return mode; }, [this] { return accounts; }, [this] { return &sip; },
                     [this](const QString& id) { return amiCache.value(id); }, [this] { return logging; }, clock.fn()}};

    // This hands over the inner data object directly, so the checks on a frame's size, depth and
    // type are not part of it. Tests of those go through `handleFrame`.
    void send(const char* json, bool isEnd = false) { relay.handleWSCallData(obj(json), isEnd); }
    // The open callbacks are moved out before any is called, so one that starts a new look-up
    // appends to an empty `pending` and not to the list being walked.
    void answerAll(const CRMAnswers& a) {
        auto now = std::move(pending);
        pending.clear();
        for (auto& done : now) done(a);
    }
    // The copy returned has the same id as the listed account, and tests put that id on a call to
    // tie the two together.
    SIPAccount account(const QString& user) {
        SIPAccount a;
        a.username = user;
        accounts.push_back(a);
        return a;
    }
};

TEST_F(RelayDataTest, CallDataIsIgnoredUnlessTheConnectionModeIsAgent) {
    struct Case {
        PBXConnectionMode mode;
        const char* line;
    } cases[] = {
        {PBXConnectionMode::ami, " [WS] Ignoring WS call data — current mode is AMI Direct, not Agent"},
        {PBXConnectionMode::disabled, " [WS] Ignoring WS call data — current mode is Disabled, not Agent"},
    };
    logging = true;
    for (const Case& c : cases) {
        mode = c.mode;
        // The capture begins anew for each case, so comparing the whole list also shows that an
        // ignored message prints this one line and no other.
        LogCapture lines;
        send(R"({"caller_id_num":"0791234567","unique_id":"u1","did":"0311"})");
        EXPECT_EQ(caches.callDataCount(), 0);
        EXPECT_EQ(lines.lines(), QStringList{c.line});
    }
}

TEST_F(RelayDataTest, UpdatesOfOneCallMergeAndANewCallFromTheNumberStartsClean) {
    send(R"({"caller_id_num":"+41 79 123 45 67","caller_id_name":"Ada","unique_id":"u1","linked_id":"L1",
             "did":"0311","route_label":"Sales","queue_name":"q1","total_wait_time":4,"channel":"PJSIP/x",
             "ivr_path":[{"ivr_context":"main","ivr_selection":"2"}]})");
    // The first message carries a wait time and sets the stamp. The update five seconds later
    // brings another wait time, 9, and the stamp must still be this moment.
    const QDateTime firstWait = clock.at;
    clock.advance(5);
    send(R"({"caller_id_num":"+41 79 123 45 67","unique_id":"u1","queue_wait_time":9})");
    // The messages wrote the number in international form and the look-up uses the local one. Both
    // reduce to 791234567.
    auto info = caches.getCachedCallInfo("0791234567");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id, "791234567");
    EXPECT_EQ(info->callerName, "Ada");
    EXPECT_EQ(info->didNumber, QString("0311"));
    EXPECT_EQ(info->didDescription, QString("Sales"));     // route label fills both
    EXPECT_EQ(info->inboundRouteLabel, QString("Sales"));
    EXPECT_EQ(info->queueName, QString("q1"));
    EXPECT_EQ(info->waitTime, 9);
    // The second message has no total wait, so the 4 of the first one stays. A field missing from
    // an update leaves the stored value alone.
    EXPECT_EQ(info->totalWaitTime, 4);
    EXPECT_EQ(info->waitTimeReceivedAt, firstWait);
    EXPECT_EQ(info->linkedId, QString("L1"));
    // The step's middle field stays unset because the message names just a context and a
    // selection.
    EXPECT_EQ(info->ivrSteps, (QList<IvrStep>{{"main", std::nullopt, "2"}}));

    // Without a unique id it is another call: the old fields do not leak into it.
    send(R"({"caller_id_num":"0791234567","queue_wait_time":1})");
    info = caches.getCachedCallInfo("0791234567");
    ASSERT_TRUE(info);
    // A missing unique id is stored as an empty text, which differs from "u1", and that difference
    // is what makes this another call.
    EXPECT_EQ(info->uniqueId, QString(""));
    EXPECT_EQ(info->callerName, "");
    EXPECT_FALSE(info->didNumber);
    EXPECT_FALSE(info->linkedId);
    // The new call takes its own stamp, five seconds after `firstWait`, as nothing of the former
    // call is carried over.
    EXPECT_EQ(info->waitTimeReceivedAt, clock.at);

    send(R"({"caller_id_num":"0791234567","unique_id":"u2","direction":"outgoing"})");
    info = caches.getCachedCallInfo("0791234567");
    EXPECT_EQ(info->direction, CallDirection::outgoing);
    // "u2" differs from the empty id stored before, so the entry starts clean once more. This
    // message brings no wait time, hence no stamp either.
    EXPECT_FALSE(info->waitTime);
    EXPECT_FALSE(info->waitTimeReceivedAt);

    // A message that names only the unique id finds its number.
    send(R"({"caller_id_num":"","unique_id":"u2","queue_name":"q9"})");
    // The empty caller number gives no key, so the entry is found by its unique id "u2" and
    // updated in place. The count of one below shows that no second entry was made.
    EXPECT_EQ(caches.getCachedCallInfo("0791234567")->queueName, QString("q9"));
    EXPECT_EQ(caches.callDataCount(), 1);
}

TEST_F(RelayDataTest, TheDidComesFromDidThenTheDestinationThenTheAMICache) {
    // The cache is asked by unique id, so this record can fill gaps in the messages that carry
    // "u-ami" and in no others.
    amiCache.insert("u-ami", AMICachedPBXData{QString("0319"), QString("Support"), QString("ctx")});
    struct Case {
        const char* json;
        std::optional<QString> did;
        std::optional<QString> route;
    } cases[] = {
        {R"({"caller_id_num":"0791000001","unique_id":"a","did":"s","incoming_destination":"0312"})", QString("0312"), std::nullopt},
        {R"({"caller_id_num":"0791000002","unique_id":"u-ami","did":""})", QString(""), QString("Support")},
        {R"({"caller_id_num":"0791000003","unique_id":"u-ami"})", QString("0319"), QString("Support")},
        {R"({"caller_id_num":"0791000004","unique_id":"u-ami","did":"s","inbound_route_label":"VIP"})", QString("0319"), QString("VIP")},
        {R"({"caller_id_num":"0791000005","did":5})", std::nullopt, std::nullopt},
    };
    // A DID of "s" is passed over for the destination or, without one, for the cached 0319. An
    // empty DID is a value and stays, so the second case keeps "" and takes just the label from
    // the cache. A label in the message wins over the cached one, as "VIP" does. A DID that is not
    // text counts as missing, and that last message has no unique id to look up.
    for (const Case& c : cases) {
        send(c.json);
        // The key comes from the message itself, and each case has its own number, so no case
        // merges into the entry of another.
        const auto info = caches.callData(NumberCaches::normalizePhoneKey(obj(c.json).value("caller_id_num").toString()));
        ASSERT_TRUE(info) << c.json;
        EXPECT_EQ(info->didNumber, c.did) << c.json;
        EXPECT_EQ(info->inboundRouteLabel, c.route) << c.json;
    }
}

TEST_F(RelayDataTest, TheDataReachesThePopupsOfTheCallsItBelongsToAndNoOther) {
    const SIPAccount sales = account("201");
    const SIPAccount support = account("202");
    // This call is matched by number: +41791234567 and the relay's 0791234567 share a key. It
    // needs no account for that.
    ActiveCall byNumber = liveCall("c-number", "sip:+41791234567@pbx", CallState::ringing, CallDirection::incoming, "Ada L.");
    // Its number has nothing in common with the relay's caller. It is matched because it rings on
    // the account whose user name, 201, is the message's destination extension.
    ActiveCall byExtension = liveCall("c-ext", "sip:0999888777@pbx", CallState::ringing);
    byExtension.accountId = sales.id;
    // It has the right account but is already connected, so the match by extension must leave it
    // out.
    ActiveCall talking = liveCall("c-talking", "sip:0555444333@pbx", CallState::connected);
    talking.accountId = sales.id;
    ActiveCall otherAccount = liveCall("c-other", "sip:0666777888@pbx", CallState::ringing);
    otherAccount.accountId = support.id;
    // The host has digits and the user part has none. Were the host counted, this call would get a
    // key and could collect data.
    ActiveCall anonymous = liveCall("c-anon", "sip:anonymous@10.0.0.9", CallState::ringing);
    sip.setActiveCalls({byNumber, byExtension, talking, otherAccount, anonymous});

    send(R"({"caller_id_num":"0791234567","unique_id":"u1","did_description":"Hotline","destination_extension":"201"})");

    const auto popup = caches.activeCallPopup("c-number");
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->callerNumber, "sip:+41791234567@pbx");  // as the call carries it
    EXPECT_EQ(popup->callerName, "Ada L.");                  // the exchange sent no name
    EXPECT_EQ(popup->didDescription, QString("Hotline"));
    const auto ext = caches.activeCallPopup("c-ext");
    ASSERT_TRUE(ext);
    // The description came from a message about 0791234567, although this call shows 0999888777.
    // The destination extension alone links them.
    EXPECT_EQ(ext->didDescription, QString("Hotline"));
    EXPECT_EQ(caches.callData("999888777")->uniqueId, QString("u1"));  // also under its own number
    // Not a ringing call, another account's call, a call without digits: no data.
    EXPECT_FALSE(caches.activeCallPopup("c-talking"));
    EXPECT_FALSE(caches.activeCallPopup("c-other"));
    EXPECT_FALSE(caches.activeCallPopup("c-anon"));

    // A ringing call the exchange already described is not given another caller's data.
    send(R"({"caller_id_num":"0311222333","unique_id":"u7","did_description":"Other line","destination_extension":"201"})");
    // The message from u7 names extension 201 and c-ext is still ringing there, but the data it
    // already holds belongs to u1, so the match by extension does not overwrite it.
    EXPECT_EQ(caches.activeCallPopup("c-ext")->didDescription, QString("Hotline"));
    // Its own caller's updates still reach it.
    send(R"({"caller_id_num":"0791234567","unique_id":"u1","queue_name":"q1","destination_extension":"201"})");
    // The unique id is again the one c-ext's data carries, so the queue name is added.
    EXPECT_EQ(caches.activeCallPopup("c-ext")->queueName, QString("q1"));
}

TEST_F(RelayDataTest, TheEndDropsTheCallsEntriesAndNotesAnsweredElsewhere) {
    // The call's number differs from the relay's caller on purpose: it is tied to the message by
    // account and extension, which gives the message a second entry.
    ActiveCall ringing = liveCall("c1", "0999888777", CallState::ringing);
    const SIPAccount a = account("201");
    ringing.accountId = a.id;
    sip.setActiveCalls({ringing});
    send(R"({"caller_id_num":"0791234567","unique_id":"u1","destination_extension":"201"})");
    send(R"({"caller_id_num":"0311222333","unique_id":"u2"})");
    // The first message is stored under 791234567 and under the ringing call's 999888777, the
    // second under 311222333.
    ASSERT_EQ(caches.callDataCount(), 3);
    send(R"({"caller_id_num":"0791234567","unique_id":"u1","hangup_cause":" Call completed elsewhere "})", true);
    // Both entries of u1 are gone and the one of u2 is left. The end is matched by unique id, so
    // another call's data survives it.
    EXPECT_EQ(caches.callDataCount(), 1);  // the number's and the matched call's entries
    EXPECT_TRUE(caches.activeCallPopup("c1"));  // pop-ups keep their data until the call ends
    // The cause is recognised despite the spaces around it, and it is noted for the number in the
    // message as well as for that of the matched call.
    EXPECT_TRUE(answered.consumeAnsweredElsewhere("+41791234567"));
    EXPECT_TRUE(answered.consumeAnsweredElsewhere("0999888777"));

    send(R"({"caller_id_num":"0311222333","unique_id":"u2","hangup_cause":"Normal Clearing"})", true);
    EXPECT_FALSE(answered.consumeAnsweredElsewhere("0311222333"));
    // An ordinary hang-up cause leaves no note, but it removes the call's entry just the same.
    EXPECT_EQ(caches.callDataCount(), 0);

    // Entries of messages without a unique id go with an end that has none.
    send(R"({"caller_id_num":"0311000001"})");
    send(R"({"caller_id_num":"0311000002"})");
    send(R"({"caller_id_num":"0311000002"})", true);
    // The end names just the second number, yet both entries go: they share the empty unique id,
    // and that is what the end is compared with.
    EXPECT_EQ(caches.callDataCount(), 0);
}

TEST_F(RelayDataTest, OneCRMLookUpPerNumberWhileItsAnswerIsFresh) {
    send(R"({"caller_id_num":"+41 79 123 45 67","unique_id":"u1"})");
    send(R"({"caller_id_num":"+41 79 123 45 67","unique_id":"u1"})");  // before the answer: shares the look-up
    // The look-up receives the number as the relay wrote it, spaces included, and not the
    // nine-digit key.
    EXPECT_EQ(asked, (QStringList{"+41 79 123 45 67"}));
    IntegrationData d;
    d.customerName = "Ada";
    // The answer has no leads, so it stays fresh for 120 seconds.
    answerAll({{"Odoo", d}});
    for (int i = 0; i < 5; ++i) {
        clock.advance(23);
        send(R"({"caller_id_num":"0791234567","unique_id":"u1"})");
    }
    EXPECT_EQ(asked.size(), 1);  // 115 s: fresh
    // This brings the age to 115 + 6 = 121 seconds, past the limit of 120, so the next message
    // asks again.
    clock.advance(6);
    send(R"({"caller_id_num":"0791234567","unique_id":"u1"})");
    EXPECT_EQ(asked.size(), 2);
    answerAll({});  // an empty answer changes nothing
    // The entry counted here is the earlier, stale answer. An empty result neither replaces nor
    // removes it.
    EXPECT_EQ(caches.crmCount(), 1);
}

// The relay is a peer: its frames are read only within bounds, and its texts kept plain.
TEST_F(RelayDataTest, FramesBeyondTheBoundsOrOfTheWrongShapeAreDropped) {
    // The filler alone is as long as the bound, so the JSON around it takes the frame over. Its
    // type and data are otherwise in order, which leaves the size as the reason for refusal.
    const QByteArray big = R"({"type":"incoming_call","data":{"caller_id_num":"0791234567","unique_id":"u1","channel":")" +
                           QByteArray(RelayData::kMaxFrameBytes, 'x') + R"("}})";
    QByteArray deep = R"({"type":"incoming_call","data":{"caller_id_num":"0791234567","unique_id":"u1","x":)";
    // Twenty arrays inside the two objects make 22 levels. The brackets are closed again below, so
    // the frame is valid JSON and is refused for its depth.
    for (int i = 0; i < 20; ++i) deep += "[";
    for (int i = 0; i < 20; ++i) deep += "]";
    deep += "}}";
    struct Case {
        const char* what;
        QByteArray frame;
    } cases[] = {
        {"oversized", big},
        {"nested too deep", deep},
        {"not JSON", "incoming_call 0791234567"},
        {"not an object", R"(["incoming_call"])"},
        {"no type", R"({"data":{"caller_id_num":"0791234567","unique_id":"u1"}})"},
        {"type not text", R"({"type":1,"data":{"caller_id_num":"0791234567","unique_id":"u1"}})"},
        {"unknown type", R"({"type":"smc_status","data":{"caller_id_num":"0791234567","unique_id":"u1"}})"},
        {"data not an object", R"({"type":"incoming_call","data":"0791234567"})"},
    };
    // Checking the cache besides the return value shows that a refused frame leaves no entry
    // behind, not even a partial one.
    for (const Case& c : cases) {
        EXPECT_FALSE(relay.handleFrame(c.frame)) << c.what;
        EXPECT_EQ(caches.callDataCount(), 0) << c.what;
    }
    // Brackets inside texts are not nesting.
    const QByteArray bracketsInText =
        R"({"type":"incoming_call","data":{"caller_id_num":"0791234567","unique_id":"u1","caller_id_name":"[[[[[[[[[[[[{{{{{{{{"}})";
    // A depth check that counted brackets without regard to quotes would refuse this frame.
    EXPECT_TRUE(relay.handleFrame(bracketsInText));

    // The literals are raw, so the backslash sequences reach the JSON parser as escapes and become
    // a direction override, a line break and a null character inside the name.
    const QByteArray sly = QByteArray(R"({"type":"call_update","data":{"caller_id_num":"0791234567","unique_id":"u1",)") +
                           R"("caller_id_name":"Bank\u202e\n\u0000 Ltd","did_description":")" + QByteArray(4000, 'd') + R"("}})";
    EXPECT_TRUE(relay.handleFrame(sly));
    const auto info = caches.getCachedCallInfo("0791234567");
    ASSERT_TRUE(info);
    // The three characters are gone and the ordinary space before "Ltd" remains. The name also
    // replaces the one of the frame before, which had the same unique id.
    EXPECT_EQ(info->callerName, "Bank Ltd");
    // The 4000 characters sent are cut to 1024. A text that is too long is shortened, and its
    // message is still accepted.
    EXPECT_EQ(info->didDescription->size(), 1024);
}

TEST_F(RelayDataTest, ACallerWithoutDigitsAndNoKnownCallIsSkipped) {
    logging = true;
    LogCapture lines;
    send(R"({"caller_id_num":"anonymous","unique_id":"u-unknown","did":"0311"})");
    // Here there is neither a number nor a unique id, so there is no entry the name could be
    // attached to.
    send(R"({"caller_id_name":"Ada"})");
    EXPECT_EQ(caches.callDataCount(), 0);
    EXPECT_TRUE(lines.contains(" [WS] No phoneKey found for event (caller_id_num='anonymous', unique_id='u-unknown') — skipping"));
    // A skipped message must not start a look-up either, since there is no number to ask about.
    EXPECT_TRUE(asked.isEmpty());
}

}  // namespace
