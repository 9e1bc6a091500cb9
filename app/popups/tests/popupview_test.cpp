// CallPopupView.qml rendered offscreen over its view-model in each stage of a call; the
// pictures go to build/screenshots/popups/. Assertions look at the object tree.
#include "popups/callpopupmodel.hpp"
#include "support.hpp"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTest>

namespace {

using poptest::makeCall;
using talvane::uitest::OffscreenView;
using talvane::uitest::settle;

const QString kArea = QStringLiteral("popups");

class PopupViewTest : public poptest::PopupTest {
protected:
    void open(const QString& id) {
        model_ = std::make_unique<CallPopupModel>(id, &sip_, settings_.get());
        model_->onHeightChange = [this](double h) { heights_.push_back(h); };
        model_->start(false);
        view_ = std::make_unique<OffscreenView>(QSize(420, 400));
        ASSERT_TRUE(view_->load("import Talvane.Popups\nCallPopupView {}", {{"model", QVariant::fromValue(model_.get())}}))
            << view_->errors().toStdString();
    }
    void TearDown() override {
        view_.reset();
        model_.reset();
    }
    QQuickItem* item(const QString& name) { return view_->find<QQuickItem>(name); }
    bool shown(const QString& name) {
        QQuickItem* i = item(name);
        for (QQuickItem* p = i; p; p = p->parentItem())
            if (!p->isVisible()) return false;
        return i && i->width() > 0 && i->height() > 0;
    }
    QString textOf(const QString& name) { return item(name)->property("text").toString(); }
    void click(const QString& name) {
        QQuickItem* i = item(name);
        ASSERT_NE(i, nullptr) << name.toStdString();
        QTest::mouseClick(&view_->window(), Qt::LeftButton, {},
                          i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint());
        settle(20);
    }
    void save(const QString& name) {
        QTest::mouseMove(&view_->window(), QPoint(2, 2));  // no button under the pointer
        settle(30);
        view_->resize(QSize(420, int(view_->root()->implicitHeight())));
        EXPECT_FALSE(view_->save(kArea, name).isEmpty()) << name.toStdString();
    }
    ActiveCall talking(CallState state = CallState::connected) {
        ActiveCall c = makeCall("c1", "+44 20 7946 0018@pbx.example", state, CallDirection::incoming,
                                QStringLiteral("Margaret Hamilton-Smythe"));
        c.connectTime = QDateTime::currentDateTimeUtc().addSecs(-83);
        return c;
    }

    std::unique_ptr<CallPopupModel> model_;
    std::unique_ptr<OffscreenView> view_;
    QList<double> heights_;
};

TEST_F(PopupViewTest, IncomingCallPulsesAndOffersRejectAndAnswer) {
    ActiveCall c = makeCall("c1", "201@pbx", CallState::incoming, CallDirection::incoming, QStringLiteral("Alice Smith"));
    c.diversionUri = QStringLiteral("sip:300@pbx");
    publish({c});
    open(QStringLiteral("c1"));
    EXPECT_TRUE(shown(QStringLiteral("rejectButton")));
    EXPECT_TRUE(shown(QStringLiteral("answerButton")));
    EXPECT_LT(item(QStringLiteral("rejectButton"))->mapToScene({0, 0}).x(),
              item(QStringLiteral("answerButton"))->mapToScene({0, 0}).x());
    EXPECT_FALSE(shown(QStringLiteral("inCall")));
    EXPECT_TRUE(shown(QStringLiteral("redirectRow")));
    EXPECT_EQ(textOf(QStringLiteral("stateText")), QStringLiteral("Incoming Call..."));
    settle(400);
    EXPECT_GT(item(QStringLiteral("pulseRing"))->scale(), 1.0) << "the ring pulses out of the dot";
    save(QStringLiteral("incoming"));

    click(QStringLiteral("answerButton"));
    EXPECT_EQ(sip_.calls, QStringList{"answerCall c1"});
    c.state = CallState::connected;
    publish({c});
    settle(20);
    EXPECT_FALSE(shown(QStringLiteral("rejectButton")));
    EXPECT_TRUE(shown(QStringLiteral("inCall")));
    EXPECT_DOUBLE_EQ(item(QStringLiteral("pulseRing"))->scale(), 1.0);
}

TEST_F(PopupViewTest, ConnectedCallShowsMetersQualityAndTheButtonRow) {
    publish({talking()});
    sip_.setSpeakerLevel(0.45);
    sip_.setMicLevel(0.72);
    sip_.setMosScore(4.3);
    open(QStringLiteral("c1"));
    EXPECT_TRUE(shown(QStringLiteral("meters")));
    EXPECT_TRUE(shown(QStringLiteral("mosBadge")));
    EXPECT_EQ(item(QStringLiteral("outMeterFill"))->property("color").value<QColor>().name(), QStringLiteral("#ffcc00"));
    click(QStringLiteral("volumeToggle"));
    EXPECT_TRUE(shown(QStringLiteral("volumePanel")));
    save(QStringLiteral("connected"));
    click(QStringLiteral("muteButton"));
    click(QStringLiteral("recButton"));
    EXPECT_EQ(sip_.calls, (QStringList{"toggleMute", "startRecording c1"}));
    EXPECT_EQ(item(QStringLiteral("muteButton"))->property("symbol").toString(), QStringLiteral("mic-off"));
}

TEST_F(PopupViewTest, HeldCallOffersResume) {
    publish({talking(CallState::held)});
    open(QStringLiteral("c1"));
    EXPECT_EQ(item(QStringLiteral("holdButton"))->property("caption").toString(), QStringLiteral("Resume"));
    EXPECT_TRUE(item(QStringLiteral("holdButton"))->property("active").toBool());
    save(QStringLiteral("held"));
    click(QStringLiteral("holdButton"));
    EXPECT_EQ(sip_.calls, QStringList{"resume c1"});
}

TEST_F(PopupViewTest, TheKeypadSendsHashAndGrowsThePopup) {
    publish({talking()});
    open(QStringLiteral("c1"));
    settle(20);
    const double before = view_->root()->implicitHeight();
    click(QStringLiteral("dtmfButton"));
    EXPECT_TRUE(shown(QStringLiteral("dtmfPad")));
    EXPECT_GT(view_->root()->implicitHeight(), before);
    EXPECT_EQ(heights_.last(), view_->root()->implicitHeight()) << "the new height is reported";
    save(QStringLiteral("dtmf-open"));
    click(QStringLiteral("key_#"));
    click(QStringLiteral("key_0"));
    EXPECT_EQ(sip_.calls, (QStringList{"sendDTMF #", "sendDTMF 0"}));
}

TEST_F(PopupViewTest, ATransferErrorShowsUnderTheButtonsAsPlainText) {
    setCodes(TransferMethod::sipRefer);
    publish({talking()});
    open(QStringLiteral("c1"));
    click(QStringLiteral("xferButton"));
    EXPECT_FALSE(item(QStringLiteral("blindButton"))->isEnabled());
    model_->setTransferTarget(QStringLiteral("<b>300</b>"));
    settle(10);
    EXPECT_TRUE(item(QStringLiteral("blindButton"))->isEnabled());
    EXPECT_FALSE(shown(QStringLiteral("cancelCodeButton")));
    sip_.nextError = SIPError::transferFailed(QStringLiteral("<i>REFER to <b>300</b> refused</i>"));
    click(QStringLiteral("blindButton"));
    EXPECT_TRUE(shown(QStringLiteral("transferError")));
    EXPECT_EQ(textOf(QStringLiteral("transferError")), QStringLiteral("Transfer failed: <i>REFER to <b>300</b> refused</i>"));
    EXPECT_EQ(item(QStringLiteral("transferError"))->property("textFormat").toInt(), int(Qt::PlainText));
    save(QStringLiteral("transfer-error"));
    click(QStringLiteral("transferClose"));
    EXPECT_FALSE(shown(QStringLiteral("transferPanel")));
    EXPECT_TRUE(model_->transferError().isEmpty());
}

TEST_F(PopupViewTest, ConsultingOffersCompleteAndCancel) {
    setCodes(TransferMethod::sipRefer);
    publish({talking()});
    open(QStringLiteral("c1"));
    click(QStringLiteral("xferButton"));
    model_->setTransferTarget(QStringLiteral("300"));
    click(QStringLiteral("attendedButton"));
    EXPECT_TRUE(shown(QStringLiteral("completeButton")));
    EXPECT_TRUE(shown(QStringLiteral("cancelConsultButton")));
    EXPECT_FALSE(shown(QStringLiteral("blindButton")));
    save(QStringLiteral("consulting"));
    click(QStringLiteral("completeButton"));
    EXPECT_EQ(sip_.calls, (QStringList{"hold c1", "makeCall 300", "attendedTransfer fake-1 c1"}));
}

TEST_F(PopupViewTest, TheEndedBarCountsDownAndKeepStopsIt) {
    setPopupSettings([](CallPopupSettings& s) { s.autoCloseDelay = 5; });
    publish({talking()});
    open(QStringLiteral("c1"));
    publish({});
    sip_.setCurrentCall(std::nullopt);
    settle(20);
    EXPECT_TRUE(shown(QStringLiteral("endedBar")));
    EXPECT_EQ(textOf(QStringLiteral("countdown")), QStringLiteral("Closing in 5s..."));
    EXPECT_TRUE(shown(QStringLiteral("keepButton")));
    EXPECT_EQ(textOf(QStringLiteral("callerName")), QStringLiteral("Margaret Hamilton-Smythe"));
    save(QStringLiteral("ended"));
    click(QStringLiteral("keepButton"));
    EXPECT_FALSE(shown(QStringLiteral("countdown")));
    EXPECT_FALSE(shown(QStringLiteral("keepButton")));
}

// A display name written as HTML, with an image on a server of the caller's choosing, is
// shown as the characters it is and fetches nothing: the image's server never hears from us.
TEST_F(PopupViewTest, PeerTextsRenderLiterally) {
    QTcpServer lure;
    ASSERT_TRUE(lure.listen(QHostAddress::LocalHost));
    const QString hostile = QStringLiteral("<img src=\"http://127.0.0.1:%1/x.png\"><b>Boss</b>").arg(lure.serverPort());
    ActiveCall c = makeCall("c1", "201", CallState::incoming, CallDirection::incoming, hostile);
    publish({c});
    open(QStringLiteral("c1"));
    for (const char* name : {"callerName", "callerNumber", "stateText", "direction"}) {
        QQuickItem* i = item(QString::fromLatin1(name));
        ASSERT_NE(i, nullptr) << name;
        EXPECT_EQ(i->property("textFormat").toInt(), int(Qt::PlainText)) << name;
    }
    EXPECT_EQ(textOf(QStringLiteral("callerName")), hostile);
    save(QStringLiteral("hostile-name"));
    // Long enough for an image request to arrive, had one been made.
    settle(1000);
    EXPECT_FALSE(lure.hasPendingConnections()) << "the display name made an HTTP request";
}

}  // namespace
