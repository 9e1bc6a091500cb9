// The Missed tab over the real Kelvor adapter and the peers fixture's Kamailio: a double
// click on a board row claims the caller on the relay stand-in and calls 201, the baresip
// answerer takes the call, and hanging up hands the hold back with "callback".
#include "testing/interop.hpp"

#include "audio/audio.hpp"
#include "main-window/tests/support.hpp"
#include "missed-calls/missedviews.hpp"
#include "provisioning/provisioningmanager.hpp"

#include <QJsonDocument>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

namespace missedinteroptest {

using mwtest::within;
using talvane::uitest::OffscreenView;
using namespace talvane::interop;

// Needs the peers fixture and skips itself when that is not running.
class MissedPeers : public mwtest::MainWindowTest {
protected:
    void SetUp() override {
        // GoogleTest runs TearDown after a skip too, so the clean-up there also meets empty
        // pointers and an engine that was not started.
        if (!peersRun()) GTEST_SKIP() << kNoPeersRun;
        MainWindowTest::SetUp();
        platform::audio::use_virtual_card_if_none();
        // The start answers with a text, and an empty one means success; comparing it prints the
        // reason when the engine does not start.
        ASSERT_EQ(engine_.start(settings_.get(), {.neighbours = true, .unregisterAtStop = true}), "");
    }
    // The order follows the raw pointers: the view holds the board, the board's send function
    // holds the client, and the board uses the engine's call manager. Each user goes before what
    // it uses.
    void TearDown() override {
        view_.reset();
        board_.reset();
        client_.reset();
        engine_.stop();
    }

    Engine engine_{within};
    std::unique_ptr<ProvisioningManager> board_;
    std::unique_ptr<QWebSocket> client_;
    std::unique_ptr<OffscreenView> view_;
};

TEST_F(MissedPeers, ADoubleClickOnABoardRowClaimsAndCallsBackAndTheEndHandsTheHoldBack) {
    SIPAccount a = loopbackAccount(QStringLiteral("300"), "pw300", kKamailioPort);
    a.name = QStringLiteral("300");
    a.isDefault = true;
    ASSERT_TRUE(engine_.addAndRegister(a));

    // The relay stand-in: a local WebSocket server keeping the frames it receives.
    QWebSocketServer relay(QStringLiteral("relay"), QWebSocketServer::NonSecureMode);
    // Port 0 lets the system pick a free port, which is read back below for the client's address.
    ASSERT_TRUE(relay.listen(QHostAddress::LocalHost, 0));
    QStringList frames;
    QObject::connect(&relay, &QWebSocketServer::newConnection, [&] {
        while (QWebSocket* s = relay.nextPendingConnection())
            QObject::connect(s, &QWebSocket::textMessageReceived, [&](const QString& t) { frames << t; });
    });
    client_ = std::make_unique<QWebSocket>();
    client_->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws/phone").arg(relay.serverPort())));
    ASSERT_TRUE(within(3000, [&] { return client_->state() == QAbstractSocket::ConnectedState; }));

    ProvisioningConfig config;
    // This address is not connected to in the test: the status is set by hand and frames leave
    // through client_. It completes the stored configuration, which is saved before the manager is
    // built on the same store.
    config.wsUrl = QStringLiteral("wss://relay.talvane.test/ws/phone");
    ProvisionedSession s;
    s.sessionToken = SecretText::fromString(QStringLiteral("tok-300"));
    s.sipExtension = QStringLiteral("300");
    config.sessions = {s};
    ASSERT_TRUE(secure_->saveSecureCodable(config, ProvisioningManager::storageKey));
    board_ = std::make_unique<ProvisioningManager>(ProvisioningManager::defaultEndpoints(), secure_.get());
    board_->setSettingsManager(settings_.get());
    board_->setSipManager(engine_.get());
    QWebSocket* c = client_.get();
    // Takes the place of the manager's own socket. Compact JSON without blanks is what lets the
    // frames be compared as plain strings below; returning true reports the frame as sent.
    board_->hooks().wsSendSeam = [c](const QJsonObject& m) {
        c->sendTextMessage(QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact)));
        return true;
    };
    board_->setWsStatus(ProvisioningWSStatus::connected);
    board_->handleSmcStatus(QJsonDocument::fromJson(R"({"type":"smc_status","enabled":true,"scope":{"server_id":3,"extension":"300"}})").object());
    board_->handleSmcList(QJsonDocument::fromJson(
        R"({"type":"smc_list","scope":{"server_id":3,"extension":"300"},"entries":[{"id":41,"caller_number":"201","dial_number":"201","caller_name":"Bob"}]})").object());

    view_ = std::make_unique<OffscreenView>(QSize(600, 500));
    ASSERT_TRUE(view_->load("import Talvane.MissedCalls\nSmartMissedCallsView {}", {})) << view_->errors().toStdString();
    view_->root()->setProperty("provisioning", QVariant::fromValue<QObject*>(board_.get()));
    QQuickItem* row = nullptr;
    // The row exists before it has been laid out. Clicking needs a width above zero, since the
    // click position is worked out from it.
    ASSERT_TRUE(within(3000, [&] {
        row = view_->find<QQuickItem>(QStringLiteral("missedRow_41"));
        return row && row->isVisible() && row->width() > 0;
    }));
    talvane::uitest::settle(50);
    // A third of the way along and halfway down the row, turned from the row's own coordinates
    // into those of the scene, which the window's mouse events use.
    const QPoint centre = row->mapToScene(QPointF(row->width() / 3, row->height() / 2)).toPoint();
    QTest::mouseDClick(&view_->window(), Qt::LeftButton, {}, centre);

    ASSERT_TRUE(engine_.connectedCall()) << engine_->currentError().value_or("").toStdString();
    EXPECT_EQ(engine_->activeCalls().size(), 1) << "one double-click, one call";
    // A double click holds a press and release that could pass for a single click. The wait gives
    // a sheet opened late by that first click the time to appear.
    talvane::uitest::settle(600);
    EXPECT_FALSE(view_->findObject(QStringLiteral("detailSheet"))->property("visible").toBool())
        << "a double click calls back without opening the details";
    ASSERT_TRUE(within(3000, [&] { return frames.size() >= 1; }));
    EXPECT_EQ(frames.first(), R"({"entry_id":41,"extension":"300","server_id":3,"type":"smc_claim"})");

    ASSERT_TRUE(engine_->hangup(engine_->activeCalls().first()).has_value());
    ASSERT_TRUE(within(10000, [&] { return frames.size() >= 2; }));
    // The condition is never true, so this just waits 500 ms with events running, in case a second
    // release arrives.
    within(500, [] { return false; });
    // The exact list also rules out a second claim from the double click.
    EXPECT_EQ(frames, (QStringList{R"({"entry_id":41,"extension":"300","server_id":3,"type":"smc_claim"})",
                                   R"({"entry_id":41,"extension":"300","reason":"callback","server_id":3,"type":"smc_release"})"}));
}

}  // namespace missedinteroptest
