// Call events for custom HTTP integrations: who receives them, the extra fields, and what a
// loopback receiver gets for a call that rings and is answered.
#include "settings/tests/support.hpp"
#include "calls/testing/fakesipmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "state/appstate.hpp"
#include "state/customapievents.hpp"
#include "state/tests/httpmock.hpp"
#include "state/tests/support.hpp"

#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>

namespace {

using statetest::liveCall;
using testsupport::within;

IntegrationConfig config(IntegrationType type, bool enabled, QMap<QString, SecretText> settings = {}) {
    IntegrationConfig c;
    c.type = type;
    c.enabled = enabled;
    c.settings = std::move(settings);
    return c;
}

class CustomApiEventsTest : public ::testing::Test {
protected:
    QList<IntegrationConfig> configs;
    QList<SIPAccount> accounts;
    QSet<QUuid> active;      // configurations with a running integration
    QSet<QUuid> failing;     // ... whose delivery fails
    QSet<QUuid> slow;        // ... whose delivery is still retrying (finishes when the test says)
    std::vector<std::function<void()>> retrying;
    QStringList received;    // "<index> <event> <direction>"
    int activeAsked = 0;
    CustomApiEvents events{{[this] { return configs; }, [this] { return accounts; }, [this](const QUuid& id) {
                                ++activeAsked;
                                if (!active.contains(id)) return CustomApiEvents::Sender{};
                                return CustomApiEvents::Sender([this, id](const CustomApiEvent& e, std::function<void()> done) {
                                    qsizetype at = 0;
                                    for (; at < configs.size() && configs[at].id != id; ++at) {}
                                    if (!failing.contains(id)) received << QString("%1 %2 %3").arg(at).arg(e.event, e.direction);
                                    if (slow.contains(id)) return retrying.push_back(std::move(done));
                                    done();  // a failure is dropped: the next one is served all the same
                                });
                            }}};
};

TEST_F(CustomApiEventsTest, EnabledCustomIntegrationsReceiveInOrderSkippingThoseNotRunning) {
    events.pushCustomApiEvent("call_ringing", liveCall("c1", "0791234567"));
    QCoreApplication::processEvents();
    EXPECT_EQ(activeAsked, 0);  // nothing enabled: nothing started

    configs = {config(IntegrationType::custom, true), config(IntegrationType::odoo, true), config(IntegrationType::custom, false),
               config(IntegrationType::custom, true), config(IntegrationType::custom, true), config(IntegrationType::custom, true)};
    active = {configs[0].id, configs[1].id, configs[2].id, configs[4].id, configs[5].id};  // [3] failed to start
    failing = {configs[4].id};
    events.pushCustomApiEvent("call_answered", liveCall("c1", "0791234567", CallState::connected, CallDirection::internal));
    EXPECT_TRUE(received.isEmpty());  // returns at once; delivery follows
    ASSERT_TRUE(within(2000, [&] { return received.size() == 2; }));
    EXPECT_EQ(received, (QStringList{"0 call_answered outgoing", "5 call_answered outgoing"}));
    EXPECT_EQ(activeAsked, 4);  // the enabled custom ones only
}

// A service still retrying an event holds back neither the other services' delivery of it nor
// the call's next event.
TEST_F(CustomApiEventsTest, AnIntegrationStillRetryingHoldsBackNoOtherDelivery) {
    configs = {config(IntegrationType::custom, true), config(IntegrationType::custom, true)};
    active = {configs[0].id, configs[1].id};
    slow = {configs[0].id};
    events.pushCustomApiEvent("call_ringing", liveCall("c1", "0791234567"));
    ASSERT_TRUE(within(2000, [&] { return received.size() == 2; }));
    events.pushCustomApiEvent("call_missed", liveCall("c1", "0791234567", CallState::ended));
    ASSERT_TRUE(within(2000, [&] { return received.size() == 4; }));
    EXPECT_EQ(received, (QStringList{"0 call_ringing incoming", "1 call_ringing incoming", "0 call_missed incoming",
                                     "1 call_missed incoming"}));
    EXPECT_EQ(retrying.size(), 2u);  // both of the first service's deliveries still under way
    for (auto& done : std::exchange(retrying, {})) done();
}

TEST_F(CustomApiEventsTest, ExtraFieldsCarryTheCallsDetailsOnlyWhenPresent) {
    SIPAccount a;
    a.username = "201";
    accounts = {a};
    CallInfo info;
    info.didNumber = "0311";
    info.didDescription = "Hotline";
    info.queueName = "sales";
    info.waitTime = 3;
    info.totalWaitTime = 42;
    info.ivrSelection = "main>2";
    ActiveCall full = liveCall("c1", "0791234567", CallState::ringing, CallDirection::incoming, "Ada");
    full.callInfo = info;
    full.accountId = a.id;
    ActiveCall bare = liveCall("c2", "0791234567", CallState::ringing, CallDirection::incoming, "0791234567");
    ActiveCall unknownAccount = liveCall("c3", "0791234567", CallState::ringing, CallDirection::incoming, "");
    unknownAccount.accountId = QUuid::createUuid();
    struct Case {
        const char* what;
        ActiveCall call;
        QVariantMap expected;
    } cases[] = {
        {"everything", full,
         {{"caller_name", "Ada"}, {"did_number", "0311"}, {"did_label", "Hotline"}, {"queue_name", "sales"},
          {"queue_wait_seconds", 42}, {"ivr_path", "main>2"}, {"account_extension", "201"}}},
        {"name equal to the address, no call info", bare, {}},
        {"account not configured", unknownAccount, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(CustomApiEvents::buildCustomApiEventExtras(c.call, accounts), c.expected) << c.what;
}

// Through the hub: a relay's DID label for a ringing call, the call answered, and a
// loopback receiver that gets both events, signed, with the extra fields.
TEST(CustomApiHttpTest, TheReceiverGetsRingingThenAnsweredWithTheRelaysDataAndOneCRMRequestPer120s) {
    statetest::HttpMock receiver;
    ASSERT_GT(receiver.port(), 0);
    AppState& hub = AppState::shared();
    SettingsManager& store = hub.settingsManager();
    statetest::HandClock clock;
    hub.setClock(clock.fn());
    store.setPbxConnectionMode(PBXConnectionMode::agent);
    SIPAccount account;
    account.username = "201";
    account.domain = "pbx.example";
    store.addAccount(account);
    IntegrationConfig hook = config(IntegrationType::custom, true,
                                    {{"events_enabled", SecretText::fromString("true")},
                                     {"event_ringing", SecretText::fromString("true")},
                                     {"event_answered", SecretText::fromString("true")},
                                     {"event_url", SecretText::fromString(receiver.url("/events"))},
                                     {"api_key", SecretText::fromString("k-123")},
                                     {"hmac_secret", SecretText::fromString("s3cret")}});
    store.setIntegrations({hook});
    QNetworkAccessManager network;
    hub.setCustomApiIntegrations([&](const QUuid& id) {
        return id == hook.id ? customApiHttpSender(network, hook) : AppState::CustomApiSender{};
    });
    int crmRequests = 0;
    hub.setCRMLookup([&](const QString&, std::function<void(CRMAnswers)> done) {
        ++crmRequests;
        IntegrationData d;
        d.customerName = "Ada Lovelace";
        done({{"Custom", d}});
    });
    FakeSIPManager sip;
    hub.setCallControl(&sip);

    const QByteArray frame =
        R"({"type":"incoming_call","data":{"caller_id_num":"+41 79 555 01 02","unique_id":"1700.7","did":"0311",
            "did_description":"Support hotline","total_wait_time":12,"destination_extension":"201"}})";
    ASSERT_TRUE(hub.handleRelayFrame(frame));
    ActiveCall call = liveCall("call-1", "sip:0795550102@pbx.example", CallState::incoming, CallDirection::incoming, "Ada");
    call.accountId = account.id;
    sip.setIncomingCall(call);
    sip.setActiveCalls({call});
    ASSERT_TRUE(hub.handleRelayFrame(frame));  // the update reaches the call's pop-up
    ASSERT_TRUE(hub.activeCallPopup("call-1"));
    EXPECT_EQ(hub.activeCallPopup("call-1")->didDescription, QString("Support hotline"));
    clock.advance(119);
    ASSERT_TRUE(hub.handleRelayFrame(frame));
    EXPECT_EQ(crmRequests, 1);
    EXPECT_EQ(hub.crmDisplayName("0795550102"), QString("Ada Lovelace"));

    ASSERT_TRUE(within(3000, [&] { return receiver.requests.size() == 1; }));
    call.state = CallState::connected;
    call.connectTime = clock.at;
    sip.setIncomingCall(std::nullopt);
    sip.setActiveCalls({call});
    ASSERT_TRUE(within(3000, [&] { return receiver.requests.size() == 2; }));

    const char* expectedEvents[] = {"call_ringing", "call_answered"};
    for (int i = 0; i < 2; ++i) {
        const auto& r = receiver.requests[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/events");
        EXPECT_EQ(r.headers.value("authorization"), "Bearer k-123");
        QMessageAuthenticationCode mac(QCryptographicHash::Sha256, "s3cret");
        mac.addData(r.headers.value("x-talvane-timestamp") + "." + r.body);
        EXPECT_EQ(r.headers.value("x-talvane-signature"), "sha256=" + mac.result().toHex());
        const QJsonObject doc = QJsonDocument::fromJson(r.body).object();
        EXPECT_EQ(doc.value("event").toString(), expectedEvents[i]);
        EXPECT_EQ(doc.value("call_id").toString(), "call-1");
        EXPECT_EQ(doc.value("direction").toString(), "incoming");
        EXPECT_EQ(doc.value("caller_number").toString(), "sip:0795550102@pbx.example");
        EXPECT_EQ(doc.value("did_number").toString(), "0311");
        EXPECT_EQ(doc.value("did_label").toString(), "Support hotline");
        EXPECT_EQ(doc.value("queue_wait_seconds").toInt(), 12);
        EXPECT_EQ(doc.value("caller_name").toString(), "Ada");
        EXPECT_EQ(doc.value("account_extension").toString(), "201");
        EXPECT_FALSE(doc.contains("duration_seconds"));
    }
    clock.advance(2);  // 121 s after the answer: stale without leads, asked once more
    ASSERT_TRUE(hub.handleRelayFrame(frame));
    EXPECT_EQ(crmRequests, 2);

    hub.setCallControl(nullptr);
    hub.setCustomApiIntegrations({});
    hub.setCRMLookup({});
    hub.setClock([] { return QDateTime::currentDateTimeUtc(); });
    store.setIntegrations({});
    store.setPbxConnectionMode(PBXConnectionMode::disabled);
}

}  // namespace
