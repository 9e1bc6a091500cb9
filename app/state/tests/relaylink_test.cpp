// The agent relay over a real WebSocket: a server started by the test sends frames, the link
// hands them to the hub, and a frame beyond the bound never reaches it.
#include "settings/tests/support.hpp"
#include "calls/testing/fakesipmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "state/appstate.hpp"
#include "state/relaydata.hpp"
#include "state/relaylink.hpp"
#include "state/tests/support.hpp"

#include <QWebSocket>
#include <QWebSocketServer>

namespace {

using statetest::liveCall;
using testsupport::within;

// The relay's side of the connection. Port 0 lets the system pick a free one, so `url()` is
// meaningful once the constructor has begun to listen. The accepted sockets are children of the
// server and go with it.
class RelayServer {
public:
    RelayServer() : server_("relay", QWebSocketServer::NonSecureMode) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* s = server_.nextPendingConnection()) clients_.push_back(s);
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/agent").arg(server_.serverPort())); }
    bool hasClient() const { return !clients_.isEmpty(); }
    // The frame goes to the clients accepted so far. With none connected it goes nowhere, and no
    // error tells of it.
    void send(const QByteArray& frame) {
        for (QWebSocket* s : clients_) s->sendTextMessage(QString::fromUtf8(frame));
    }

private:
    QWebSocketServer server_;
    QList<QWebSocket*> clients_;
};

TEST(RelayLinkTest, FramesReachTheHubWithinTheBoundAndTheCallsEndClearsThePopup) {
    RelayServer relay;
    AppState& hub = AppState::shared();
    // The hub is shared by the whole process, and relay data counts in agent mode alone. The last
    // lines of the test set the mode and the call control back.
    hub.settingsManager().setPbxConnectionMode(PBXConnectionMode::agent);
    FakeSIPManager sip;
    hub.setCallControl(&sip);
    ActiveCall call = liveCall("call-ws", "sip:0791110022@pbx.example", CallState::incoming);
    sip.setActiveCalls({call});
    QStringList changed;
    QObject::connect(&hub, &AppState::activeCallPopupChanged, [&](const QString& id) { changed << id; });

    QList<QByteArray> seen;
    RelayLink link([&](const QByteArray& frame) {
        // The frame is recorded before the hub judges it, so `seen` counts what came through the
        // socket, including anything the hub would refuse.
        seen << frame;
        return hub.handleRelayFrame(frame);
    });
    link.open(relay.url());
    // Both ends must be ready: the link may report a connection before the server has taken the
    // socket into its list, and a frame sent then would reach no one.
    ASSERT_TRUE(within(3000, [&] { return link.isConnected() && relay.hasClient(); }));

    relay.send(R"({"type":"incoming_call","data":{"caller_id_num":"0791110022","unique_id":"9.1","did_description":"Sales DE"}})");
    ASSERT_TRUE(within(3000, [&] { return hub.activeCallPopup("call-ws").has_value(); }));
    EXPECT_EQ(hub.activeCallPopup("call-ws")->didDescription, QString("Sales DE"));
    EXPECT_EQ(changed, QStringList{"call-ws"});

    // A message beyond the bound is refused by the socket: the relay is cut off, and nothing
    // of it reaches the hub.
    QByteArray tooBig = R"({"type":"call_update","data":{"caller_id_num":"0791110022","unique_id":"9.1","did_description":")";
    // The filler is as long as the bound by itself, so the text around it makes the message too
    // long.
    tooBig += QByteArray(RelayData::kMaxFrameBytes, 'x') + R"("}})";
    relay.send(tooBig);
    ASSERT_TRUE(within(3000, [&] { return !link.isConnected(); }));
    // Still the one frame from before: the large one was stopped ahead of the callback and not by
    // the hub's own check.
    EXPECT_EQ(seen.size(), 1);
    EXPECT_EQ(hub.activeCallPopup("call-ws")->didDescription, QString("Sales DE"));

    // The call must be listed as ended first. While a call from the number is live, the release
    // keeps the number's data, and the look-up by address below would still find it.
    call.state = CallState::ended;
    sip.setActiveCalls({call});
    hub.releaseCallCaches("call-ws", call.remoteAddress);
    EXPECT_FALSE(hub.activeCallPopup("call-ws"));
    EXPECT_FALSE(hub.getCachedCallInfo(call.remoteAddress));
    // The second announcement is the release of the pop-up, so a listener learns of the removal as
    // it does of new data.
    EXPECT_EQ(changed, (QStringList{"call-ws", "call-ws"}));

    link.close();
    // `sip` is local to this test and the hub outlives it, so the hub has to let go of it here.
    hub.setCallControl(nullptr);
    hub.settingsManager().setPbxConnectionMode(PBXConnectionMode::disabled);
}

}  // namespace
