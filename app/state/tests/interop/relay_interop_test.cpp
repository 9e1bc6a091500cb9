// The agent relay's data for real calls: our user 300 registers at the peers fixture's
// Kamailio (127.0.0.1:25060), a caller rings it (baresip as dave, or SIPp as a numeric
// caller), and a relay started by the test sends the exchange's data. The ringing call's
// pop-up data carries the DID label, the relay's word that another agent took the call (by
// its linked id, or by the "call completed elsewhere" cause for the caller's number) marks
// the history row when the caller gives up, and the call's end clears the pop-up data.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "baresip_caller.hpp"
#include "sipp_process.hpp"
#include "testing/interop.hpp"

#include "calls/kelvormanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"
#include "state/appstate.hpp"
#include "state/customapievents.hpp"
#include "state/relaylink.hpp"
#include "state/tests/httpmock.hpp"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdlib>

namespace relay_interop_test {

using namespace std::chrono_literals;
using Caller = kelvor::ua::interop_host::BaresipCaller;
using testsupport::within;
using talvane::interop::peersRun;

class RelayPeers : public testsupport::HomeTest {
protected:
    void SetUp() override {
        if (!peersRun()) GTEST_SKIP() << talvane::interop::kNoPeersRun;
        if (!Caller::installed()) GTEST_SKIP() << Caller::kPath << " is not installed";
        HomeTest::SetUp();
        AppState& hub = AppState::shared();
        settings = &hub.settingsManager();
        settings->setPbxConnectionMode(PBXConnectionMode::agent);
        KelvorEnvironment env = KelvorEnvironment::system();
        env.pseudonymSalt = [] { return std::optional<std::vector<std::uint8_t>>(); };
        manager = std::make_unique<KelvorManager>(settings, env);
        hub.setCallControl(manager.get());
        ASSERT_TRUE(manager->initialize().has_value()) << manager->currentError().value_or("").toStdString();
    }
    void TearDown() override {
        if (manager) {
            for (const auto& a : settings->accounts()) manager->unregisterAccount(a);
            within(2000, [] { return false; });
            manager->shutdown();
            AppState::shared().setCallControl(nullptr);
            AppState::shared().setCustomApiIntegrations({});
            AppState::shared().setCRMLookup({});
        }
        manager.reset();
    }

    // Registers 300 and opens the link to a relay the test runs; false when either fails.
    bool registerAndConnectRelay() {
        us.username = QStringLiteral("300");
        us.password = SecretText::fromUtf8("pw300");
        us.domain = QStringLiteral("127.0.0.1");
        us.port = 25060;
        us.transport = TransportType::udp;
        settings->addAccount(us);
        if (!manager->registerAccount(us).has_value()) return false;
        const bool registered = within(10000, [&] {
            const auto all = manager->accountStatuses();
            const auto it = all.find(us.id);
            return it != all.end() && it->state == RegistrationState::ok;
        });
        if (!registered || !relay.listen(QHostAddress::LocalHost, 0)) return false;
        QObject::connect(&relay, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* s = relay.nextPendingConnection()) agents.push_back(s);
        });
        link = std::make_unique<RelayLink>([this](const QByteArray& frame) { return AppState::shared().handleRelayFrame(frame) && ++handled; });
        link->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/agent").arg(relay.serverPort())));
        return within(3000, [&] { return link->isConnected() && !agents.isEmpty(); });
    }
    void send(const QByteArray& frame) {
        for (QWebSocket* s : agents) s->sendTextMessage(QString::fromUtf8(frame));
    }

    SettingsManager* settings = nullptr;
    std::unique_ptr<KelvorManager> manager;
    SIPAccount us;
    QWebSocketServer relay{QStringLiteral("relay"), QWebSocketServer::NonSecureMode};
    QList<QWebSocket*> agents;
    std::unique_ptr<RelayLink> link;
    int handled = 0;
};

TEST_F(RelayPeers, TheRelaysDidLabelReachesTheRingingCallAndItsEndClearsIt) {
    AppState& hub = AppState::shared();
    ASSERT_TRUE(registerAndConnectRelay());

    std::string error;
    auto caller = Caller::start(std::string(KELVOR_PEERS_DIR) + "/baresip-caller", peersRun(), error);
    ASSERT_TRUE(caller) << error;
    ASSERT_TRUE(caller->command("dial", "sip:300@127.0.0.1:25060", 5s)) << caller->log_tail();
    ASSERT_TRUE(within(10000, [&] { return manager->incomingCall().has_value(); })) << caller->log_tail();
    const ActiveCall ringing = *manager->incomingCall();

    // The exchange names the extension it rings; the caller's number at the exchange is not
    // the SIP user the call shows.
    send(R"({"type":"incoming_call","data":{"caller_id_num":"+41 79 555 01 02","caller_id_name":"Ada Lovelace",
             "unique_id":"1765000000.31","linked_id":"1765000000.30","did":"0311234567",
             "did_description":"Support DE","destination_extension":"300"}})");
    ASSERT_TRUE(within(3000, [&] { return hub.activeCallPopup(ringing.id).has_value(); }));
    const CallInfo popup = *hub.activeCallPopup(ringing.id);
    EXPECT_EQ(popup.didDescription, QString("Support DE"));
    EXPECT_EQ(popup.didNumber, QString("0311234567"));
    EXPECT_EQ(popup.callerName, "Ada Lovelace");
    EXPECT_EQ(popup.callerNumber, ringing.remoteAddress);

    // Another agent took it: the relay says who, then ends its leg here.
    send(R"({"type":"call_answered_elsewhere","linked_id":"1765000000.30","answered_by":"204","answered_by_name":"Bea Ortiz"})");
    send(R"({"type":"call_end","data":{"caller_id_num":"+41 79 555 01 02","unique_id":"1765000000.31",
             "hangup_cause":"Call completed elsewhere"}})");
    ASSERT_TRUE(within(3000, [&] { return handled == 3; }));
    EXPECT_TRUE(hub.activeCallPopup(ringing.id).has_value());  // until the call itself ends

    const int before = static_cast<int>(settings->callHistory().size());
    ASSERT_TRUE(caller->command("hangup", "", 5s)) << caller->log_tail();
    ASSERT_TRUE(within(10000, [&] { return static_cast<int>(settings->callHistory().size()) == before + 1; }));
    const CallHistoryEntry row = settings->callHistory().first();
    EXPECT_EQ(row.remoteAddress, ringing.remoteAddress);
    EXPECT_TRUE(row.answeredElsewhere);
    EXPECT_EQ(row.answeredBy, QString("204 Bea Ortiz"));
    EXPECT_EQ(row.linkedId, QString("1765000000.30"));
    EXPECT_EQ(row.didDescription, QString("Support DE"));
    EXPECT_FALSE(hub.activeCallPopup(ringing.id).has_value());
}

TEST_F(RelayPeers, CallCompletedElsewhereForTheCallersNumberMarksTheHistoryRow) {
    if (!kelvor::interop::SippProcess::installed()) GTEST_SKIP() << kelvor::interop::SippProcess::kPath << " is not installed";
    AppState& hub = AppState::shared();
    ASSERT_TRUE(registerAndConnectRelay());
    const auto port = kelvor::interop::free_udp_port();
    ASSERT_TRUE(port);
    std::string error;
    auto sipp = kelvor::interop::SippProcess::start(
        {"-sf", std::string(TEST_DATA_DIR) + "/cancelled_invite.xml", "-i", "127.0.0.1", "-p", std::to_string(*port), "-m", "1",
         "-timeout", "20s", "-timeout_error", "-nostdin", "127.0.0.1:25060"},
        error);
    ASSERT_TRUE(sipp) << error;
    ASSERT_TRUE(within(10000, [&] { return manager->incomingCall().has_value(); })) << sipp->report();
    const ActiveCall ringing = *manager->incomingCall();
    ASSERT_EQ(AppState::normalizePhoneKey(ringing.remoteAddress), "795550102") << ringing.remoteAddress.toStdString();

    // The relay knows the caller in its international form; the call shows the national one.
    send(R"({"type":"incoming_call","data":{"caller_id_num":"+41795550102","unique_id":"1765000100.5",
             "did":"0311234567","did_description":"Sales CH","queue_name":"sales"}})");
    send(R"({"type":"call_end","data":{"caller_id_num":"+41795550102","unique_id":"1765000100.5",
             "hangup_cause":"SIP;cause=200;text=\"Call completed elsewhere\""}})");
    ASSERT_TRUE(within(3000, [&] { return handled == 2; }));
    ASSERT_TRUE(hub.activeCallPopup(ringing.id).has_value());
    EXPECT_EQ(hub.activeCallPopup(ringing.id)->didDescription, QString("Sales CH"));

    const int before = static_cast<int>(settings->callHistory().size());
    ASSERT_TRUE(within(15000, [&] { return static_cast<int>(settings->callHistory().size()) == before + 1; })) << sipp->report();
    const CallHistoryEntry row = settings->callHistory().first();
    EXPECT_EQ(row.remoteAddress, ringing.remoteAddress);
    EXPECT_TRUE(row.answeredElsewhere);
    EXPECT_FALSE(row.answeredBy);
    EXPECT_EQ(row.didDescription, QString("Sales CH"));
    EXPECT_EQ(row.queueName, QString("sales"));
    EXPECT_FALSE(hub.activeCallPopup(ringing.id).has_value());
    EXPECT_FALSE(hub.consumeAnsweredElsewhere("0795550102"));  // the mark was used once
    std::optional<int> status;
    within(10000, [&] { return (status = sipp->poll_exit()).has_value(); });
    EXPECT_EQ(status, 0) << sipp->report();
}

TEST_F(RelayPeers, ACustomHttpIntegrationHearsTheCallRingThenAnsweredWithTheRelaysFields) {
    AppState& hub = AppState::shared();
    ASSERT_TRUE(registerAndConnectRelay());
    statetest::HttpMock receiver;
    ASSERT_GT(receiver.port(), 0);
    IntegrationConfig hook;
    hook.type = IntegrationType::custom;
    hook.enabled = true;
    hook.settings = {{"events_enabled", SecretText::fromString("true")},
                     {"event_ringing", SecretText::fromString("true")},
                     {"event_answered", SecretText::fromString("true")},
                     {"event_url", SecretText::fromString(receiver.url("/calls"))}};
    settings->setIntegrations({hook});
    QNetworkAccessManager network;
    hub.setCustomApiIntegrations([&](const QUuid& id) {
        return id == hook.id ? customApiHttpSender(network, hook) : AppState::CustomApiSender{};
    });
    QStringList crmAsked;
    hub.setCRMLookup([&](const QString& number, std::function<void(CRMAnswers)> done) {
        crmAsked << number;
        IntegrationData d;
        d.customerName = "Ada Lovelace";
        done({{"Custom", d}});
    });

    // The relay announces the call before the phone rings and updates it while it rings.
    const QByteArray announced =
        R"({"type":"incoming_call","data":{"caller_id_num":"+41 79 555 01 02","unique_id":"1765000200.1",
            "did":"0311234567","did_description":"Support DE","queue_name":"support","total_wait_time":14,
            "destination_extension":"300"}})";
    send(announced);
    ASSERT_TRUE(within(3000, [&] { return handled == 1; }));

    std::string error;
    auto caller = Caller::start(std::string(KELVOR_PEERS_DIR) + "/baresip-caller", peersRun(), error);
    ASSERT_TRUE(caller) << error;
    ASSERT_TRUE(caller->command("dial", "sip:300@127.0.0.1:25060", 5s)) << caller->log_tail();
    ASSERT_TRUE(within(10000, [&] { return manager->incomingCall().has_value(); })) << caller->log_tail();
    const ActiveCall ringing = *manager->incomingCall();
    send(announced);
    ASSERT_TRUE(within(3000, [&] { return hub.activeCallPopup(ringing.id).has_value(); }));
    ASSERT_TRUE(within(5000, [&] { return receiver.requests.size() >= 1; }));
    ASSERT_TRUE(manager->answerCall().has_value());
    ASSERT_TRUE(within(10000, [&] { return receiver.requests.size() >= 2; }));
    ASSERT_TRUE(manager->hangup().has_value());
    EXPECT_EQ(crmAsked, QStringList{"+41 79 555 01 02"});  // fresh for 120 s: asked once

    ASSERT_EQ(receiver.requests.size(), 2);
    const char* events[] = {"call_ringing", "call_answered"};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject doc = QJsonDocument::fromJson(receiver.requests[i].body).object();
        EXPECT_EQ(doc.value("event").toString(), events[i]);
        EXPECT_EQ(doc.value("call_id").toString(), ringing.id);
        EXPECT_EQ(doc.value("direction").toString(), "incoming");
        EXPECT_EQ(doc.value("caller_number").toString(), ringing.remoteAddress);
        if (i == 0) {
            // The phone rang before the relay's update named its extension: nothing of the
            // exchange's data belongs to this call yet.
            EXPECT_FALSE(doc.contains("did_label"));
        } else {
            EXPECT_EQ(doc.value("did_label").toString(), "Support DE");
            EXPECT_EQ(doc.value("did_number").toString(), "0311234567");
            EXPECT_EQ(doc.value("queue_name").toString(), "support");
            EXPECT_EQ(doc.value("queue_wait_seconds").toInt(), 14);
        }
        EXPECT_EQ(doc.value("account_extension").toString(), "300") << events[i];
    }
    settings->setIntegrations({});
}

}  // namespace relay_interop_test
