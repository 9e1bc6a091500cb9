// CallPopupView.qml rendered offscreen over its view-model in each stage of a call; the
// pictures go to build/screenshots/popups/. Assertions look at the object tree.
#include "calls/levelwatches.hpp"
#include "popups/callpopupmodel.hpp"
#include "support.hpp"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace {

using poptest::makeCall;
using talvane::uitest::OffscreenView;
using talvane::uitest::settle;
using talvane::uitest::settleUntil;

// Handed to OffscreenView::save() by save() below, so the pictures of these tests share one
// folder.
const QString kArea = QStringLiteral("popups");

// A test publishes its calls on the fake sip_ first, then calls open(), then clicks and reads
// items by object name. sip_.calls lists, in order, what the pop-up asked of call control.
class PopupViewTest : public poptest::PopupTest {
protected:
    // The view follows every height the pop-up reports, as its panel does. A live pop-up shows
    // "Loading CRM..." for the first half second; the pictures are of what stays after it.
    void open(const QString& id) {
        model_ = std::make_unique<CallPopupModel>(id, &sip_, settings_.get());
        // Set before start(), so a height reported while the model starts is recorded too. There
        // is no view yet at that point, hence the null check. The window takes whole pixels: a
        // height of 300.6 makes it 301 tall.
        model_->onHeightChange = [this](double h) {
            heights_.push_back(h);
            if (view_) view_->resize(QSize(420, int(std::lround(h))));
        };
        // Shared because the lambda below stays connected after open() has returned; a local bool
        // captured by reference would be gone by then.
        auto loaded = std::make_shared<bool>(false);
        CallPopupModel* model = model_.get();
        // Latches that "loading" was seen at least once. The mode alone can't tell "not loading
        // yet" from "finished loading", and the wait below needs the second. Connected before
        // start() so that an early change isn't missed; with the model as context the connection
        // ends with it.
        QObject::connect(model, &CallPopupModel::changed, model,
                         [model, loaded] { *loaded = *loaded || model->crmMode() == QStringLiteral("loading"); });
        model_->start(false);
        // 400 is a starting height that later reports replace; the width stays 420, as in the
        // resize above.
        view_ = std::make_unique<OffscreenView>(QSize(420, 400));
        ASSERT_TRUE(view_->load("import Talvane.Popups\nCallPopupView {}", {{"model", QVariant::fromValue(model_.get())}}))
            << view_->errors().toStdString();
        // The wait ends when loading has been entered and left again. Five seconds is the cap for
        // a slow machine; the check after the loop then decides on the mode.
        QElapsedTimer waited;
        waited.start();
        while (!(*loaded && model_->crmMode() != QStringLiteral("loading")) && waited.elapsed() < 5000) settle(10);
        ASSERT_NE(model_->crmMode(), QStringLiteral("loading")) << "the CRM look-up's half second did not end";
    }
    // The view goes first, since its QML has the model as a property and must not outlive it.
    // Resetting an empty pointer does nothing, so a test may also call this between two pop-ups.
    void TearDown() override {
        view_.reset();
        model_.reset();
    }
    // Looked up afresh on each call and null when there is no such item. Parts of the pop-up come
    // and go, so a pointer kept across a click may be stale.
    QQuickItem* item(const QString& name) { return view_->find<QQuickItem>(name); }
    // False for an item that doesn't exist, is hidden itself or through an ancestor, or has no
    // area. A test that must tell "not created" from "hidden" compares item() with null instead.
    bool shown(const QString& name) {
        QQuickItem* i = item(name);
        for (QQuickItem* p = i; p; p = p->parentItem())
            if (!p->isVisible()) return false;
        return i && i->width() > 0 && i->height() > 0;
    }
    // The item must exist: there is no null check here, so check with shown() or item() first
    // where that is in doubt.
    QString textOf(const QString& name) { return item(name)->property("text").toString(); }
    // Sends a real mouse click to the window at the item's centre, so whatever lies on top at that
    // point gets it. An item 40x20 at scene position (100, 50) is clicked at (120, 60).
    void click(const QString& name) {
        QQuickItem* i = item(name);
        ASSERT_NE(i, nullptr) << name.toStdString();
        QTest::mouseClick(&view_->window(), Qt::LeftButton, {},
                          i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint());
        // Gives handlers and bindings time to run, so that the caller can check the result at
        // once.
        settle(20);
    }
    // Besides taking the picture this checks the window's height, so each saved stage of a call is
    // also a layout test. The pause lets hover effects fade and a pending resize arrive before the
    // comparison.
    void save(const QString& name) {
        QTest::mouseMove(&view_->window(), QPoint(2, 2));  // no button under the pointer
        settle(30);
        // The panel is as tall as what it shows: no band of space a row left behind.
        EXPECT_EQ(view_->window().height(), int(std::lround(view_->root()->implicitHeight()))) << name.toStdString();
        EXPECT_FALSE(view_->save(kArea, name).isEmpty()) << name.toStdString();
    }
    // The same call "c1" in whichever state is asked for. Tests publish it again to move an open
    // pop-up on to that state, which works because the id stays the same.
    ActiveCall talking(CallState state = CallState::connected) {
        ActiveCall c = makeCall("c1", "+44 20 7946 0018@pbx.example", state, CallDirection::incoming,
                                QStringLiteral("Margaret Hamilton-Smythe"));
        // The call has lasted 83 seconds, 1 minute 23, so the duration has something to show. It
        // is set for states that haven't connected as well.
        c.connectTime = QDateTime::currentDateTimeUtc().addSecs(-83);
        return c;
    }

    // Declared before view_, so it is destroyed after it even without TearDown().
    std::unique_ptr<CallPopupModel> model_;
    std::unique_ptr<OffscreenView> view_;
    // The reported heights, oldest first, so last() is the current one. TearDown() doesn't clear
    // the list.
    QList<double> heights_;
};

TEST_F(PopupViewTest, IncomingCallPulsesAndOffersRejectAndAnswer) {
    ActiveCall c = makeCall("c1", "201@pbx", CallState::incoming, CallDirection::incoming, QStringLiteral("Alice Smith"));
    // A diverted call: this is what brings up the redirect row checked below.
    c.diversionUri = QStringLiteral("sip:300@pbx");
    publish({c});
    open(QStringLiteral("c1"));
    EXPECT_TRUE(shown(QStringLiteral("rejectButton")));
    EXPECT_TRUE(shown(QStringLiteral("answerButton")));
    // Compared in scene coordinates, as the two buttons need not share a parent. Reject stands to
    // the left of Answer.
    EXPECT_LT(item(QStringLiteral("rejectButton"))->mapToScene({0, 0}).x(),
              item(QStringLiteral("answerButton"))->mapToScene({0, 0}).x());
    EXPECT_FALSE(shown(QStringLiteral("inCall")));
    EXPECT_TRUE(shown(QStringLiteral("redirectRow")));
    EXPECT_EQ(textOf(QStringLiteral("stateText")), QStringLiteral("Incoming Call..."));
    // The pulse moves with the window's frames, which come late on a loaded machine.
    settleUntil([&] { return item(QStringLiteral("pulseRing"))->scale() > 1.0; });
    EXPECT_GT(item(QStringLiteral("pulseRing"))->scale(), 1.0) << "the ring pulses out of the dot";
    save(QStringLiteral("incoming"));

    click(QStringLiteral("answerButton"));
    // The click is checked by the request it makes. The test then publishes the connected state
    // itself, playing the part of call control.
    EXPECT_EQ(sip_.calls, QStringList{"answerCall c1"});
    c.state = CallState::connected;
    publish({c});
    settle(20);
    EXPECT_FALSE(shown(QStringLiteral("rejectButton")));
    EXPECT_TRUE(shown(QStringLiteral("inCall")));
    // The animation must not merely stop but leave the ring at its resting size; stopped halfway
    // it would stay larger than the dot.
    EXPECT_DOUBLE_EQ(item(QStringLiteral("pulseRing"))->scale(), 1.0);
}

TEST_F(PopupViewTest, ConnectedCallShowsMetersQualityAndTheButtonRow) {
    publish({talking()});
    // Levels and score are set before the pop-up opens, so the meters and the badge have values
    // from the start.
    sip_.setSpeakerLevel(0.45);
    sip_.setMicLevel(0.72);
    sip_.setMosScore(4.3);
    open(QStringLiteral("c1"));
    EXPECT_TRUE(shown(QStringLiteral("meters")));
    EXPECT_TRUE(shown(QStringLiteral("mosBadge")));
    // QColor::name() gives lower-case #rrggbb without alpha, so the expected string must be
    // written that way.
    EXPECT_EQ(item(QStringLiteral("outMeterFill"))->property("color").value<QColor>().name(), QStringLiteral("#ffcc00"));
    click(QStringLiteral("volumeToggle"));
    EXPECT_TRUE(shown(QStringLiteral("volumePanel")));
    save(QStringLiteral("connected"));
    click(QStringLiteral("muteButton"));
    click(QStringLiteral("recButton"));
    // The comparison covers the whole list, so it also shows that opening the volume panel asked
    // nothing of call control. Recording names its call; mute does not.
    EXPECT_EQ(sip_.calls, (QStringList{"toggleMute", "startRecording c1"}));
    // Nothing is published after the click: the button has to pick up the new mute state without a
    // fresh call list.
    EXPECT_EQ(item(QStringLiteral("muteButton"))->property("symbol").toString(), QStringLiteral("mic-off"));
}

// Call control reads the sound levels only while a pop-up's meters are on screen: not while
// the call rings, from the moment it talks, not while the window is hidden or the ended bar
// has replaced them, and not once the pop-up is gone.
TEST_F(PopupViewTest, TheLevelsAreReadOnlyWhileTheMetersAreOnScreen) {
    publish({makeCall("c1", "201@pbx", CallState::incoming, CallDirection::incoming, QStringLiteral("Alice Smith"))});
    open(QStringLiteral("c1"));
    EXPECT_FALSE(shown(QStringLiteral("meters")));
    // The shared object outlives the pop-up, which is why it can still be asked after the view and
    // model are gone. A watch left behind by another pop-up would make this check fail.
    EXPECT_FALSE(LevelWatches::shared().watched()) << "ringing";
    publish({talking()});
    settle(20);
    // Fatal if the meters are missing, since the watch checks that follow would then say nothing
    // about them.
    ASSERT_TRUE(shown(QStringLiteral("meters")));
    EXPECT_TRUE(LevelWatches::shared().watched()) << "talking";
    view_->window().hide();
    settle(20);
    EXPECT_FALSE(LevelWatches::shared().watched()) << "the window hidden";
    view_->window().show();
    settle(20);
    EXPECT_TRUE(LevelWatches::shared().watched()) << "the window shown again";
    publish({});
    sip_.setCurrentCall(std::nullopt);
    settle(20);
    ASSERT_TRUE(shown(QStringLiteral("endedBar")));
    EXPECT_FALSE(LevelWatches::shared().watched()) << "ended";

    // The first half moved one pop-up from ringing to talking. This half opens a new one on a call
    // that already talks, where no change of state comes along to start the watch.
    view_.reset();
    model_.reset();
    publish({talking()});
    open(QStringLiteral("c1"));
    EXPECT_TRUE(LevelWatches::shared().watched()) << "a pop-up opened on a talking call";
    view_.reset();
    model_.reset();
    EXPECT_FALSE(LevelWatches::shared().watched()) << "the pop-up closed";
}

TEST_F(PopupViewTest, HeldCallOffersResume) {
    publish({talking(CallState::held)});
    open(QStringLiteral("c1"));
    // Hold and Resume are one button: its caption and active flag follow the call's state, and so
    // does the request a click makes.
    EXPECT_EQ(item(QStringLiteral("holdButton"))->property("caption").toString(), QStringLiteral("Resume"));
    EXPECT_TRUE(item(QStringLiteral("holdButton"))->property("active").toBool());
    save(QStringLiteral("held"));
    click(QStringLiteral("holdButton"));
    EXPECT_EQ(sip_.calls, QStringList{"resume c1"});
}

TEST_F(PopupViewTest, TheKeypadSendsHashAndGrowsThePopup) {
    publish({talking()});
    open(QStringLiteral("c1"));
    // The layout must have come to rest before its height is taken as the baseline.
    settle(20);
    const double before = view_->root()->implicitHeight();
    click(QStringLiteral("dtmfButton"));
    EXPECT_TRUE(shown(QStringLiteral("dtmfPad")));
    EXPECT_GT(view_->root()->implicitHeight(), before);
    // Compared unrounded: the model reports the view's exact implicit height, and rounding happens
    // only when the window is resized.
    EXPECT_EQ(heights_.last(), view_->root()->implicitHeight()) << "the new height is reported";
    save(QStringLiteral("dtmf-open"));
    // A key's object name is "key_" and its character, and that character is what reaches
    // sendDTMF.
    click(QStringLiteral("key_#"));
    click(QStringLiteral("key_0"));
    EXPECT_EQ(sip_.calls, (QStringList{"sendDTMF #", "sendDTMF 0"}));
}

TEST_F(PopupViewTest, ATransferErrorShowsUnderTheButtonsAsPlainText) {
    setCodes(TransferMethod::sipRefer);
    publish({talking()});
    open(QStringLiteral("c1"));
    click(QStringLiteral("xferButton"));
    // Without a target there is nothing to transfer to, so the button is off until one is entered.
    EXPECT_FALSE(item(QStringLiteral("blindButton"))->isEnabled());
    // Set on the model rather than typed, so this also checks that the view follows the model. The
    // markup is deliberate: a target with tags must not upset the panel.
    model_->setTransferTarget(QStringLiteral("<b>300</b>"));
    settle(10);
    EXPECT_TRUE(item(QStringLiteral("blindButton"))->isEnabled());
    EXPECT_FALSE(shown(QStringLiteral("cancelCodeButton")));
    // Must be set before the click, as the request the click makes is the one to be refused.
    sip_.nextError = SIPError::transferFailed(QStringLiteral("<i>REFER to <b>300</b> refused</i>"));
    click(QStringLiteral("blindButton"));
    EXPECT_TRUE(shown(QStringLiteral("transferError")));
    // The tags come through as characters after the prefix. Read as rich text, they would vanish
    // from the message and format it.
    EXPECT_EQ(textOf(QStringLiteral("transferError")), QStringLiteral("Transfer failed: <i>REFER to <b>300</b> refused</i>"));
    EXPECT_EQ(item(QStringLiteral("transferError"))->property("textFormat").toInt(), int(Qt::PlainText));
    save(QStringLiteral("transfer-error"));
    click(QStringLiteral("transferClose"));
    EXPECT_FALSE(shown(QStringLiteral("transferPanel")));
    // Closing the panel clears the error in the model too, so opening it again doesn't show an old
    // failure.
    EXPECT_TRUE(model_->transferError().isEmpty());
}

// The help of Blind, Attended and the exchange's Cancel stands beside its button: it covers
// neither the number typed, nor the other buttons, nor the failure text under them.
TEST_F(PopupViewTest, TheTransferButtonsHelpCoversNothingOfThePanel) {
    // An item's box in scene coordinates, so that items with different parents can be compared.
    const auto rect = [](QQuickItem* i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); };
    // Needs the transfer panel open with a failure showing. The method's name goes into the
    // messages and the picture's name, as in "transfer-help-codes-blindTip". It returns nothing
    // because the ASSERT macros require that; a failed one leaves this lambda, not the test.
    const auto check = [&](std::initializer_list<std::pair<const char*, const char*>> tips, const char* method) {
        for (const auto& [button, tipName] : tips) {
            QQuickItem* b = item(QString::fromLatin1(button));
            ASSERT_TRUE(b) << button;
            // A Qt Quick Controls popup is a QObject and not an item in the scene, so it is looked
            // up among the button's children.
            QObject* tipObject = b->findChild<QObject*>(QString::fromLatin1(tipName));
            ASSERT_TRUE(tipObject) << tipName;
            // Opened through its properties instead of by hovering, so the pointer can be
            // anywhere, and save() does move it away.
            tipObject->setProperty("delay", 0);
            tipObject->setProperty("visible", true);
            settle(700);  // its fade-in, for the picture
            QQuickItem* content = tipObject->property("contentItem").value<QQuickItem*>();
            // The popup's content item lies inside its padding; the parent is the whole box with
            // the background, and that is what could cover something.
            QQuickItem* tipItem = content ? content->parentItem() : nullptr;
            ASSERT_TRUE(tipItem && tipItem->isVisible()) << tipName;
            const QRectF tip = rect(tipItem);
            // The tip's own button is in this list as well. A button that isn't shown for the
            // current method is skipped.
            for (const char* other : {"transferField", "blindButton", "attendedButton", "cancelCodeButton"}) {
                if (QQuickItem* o = item(QString::fromLatin1(other)); o && o->isVisible()) {
                    // Boxes that merely touch don't intersect: a tip ending at x = 200 is fine
                    // beside a button starting there.
                    EXPECT_FALSE(tip.intersects(rect(o))) << method << ": " << tipName << " covers " << other << ": " << tip.x()
                                                          << "," << tip.y() << " " << tip.width() << "x" << tip.height();
                }
            }
            // The failure's words, centred in their line.
            QQuickItem* error = item(QStringLiteral("transferError"));
            ASSERT_TRUE(error && error->isVisible());
            // The error item may be far wider than its text. With a width of 400 and 100 drawn,
            // the words start at (400 - 100) / 2 = 150; comparing the full width would fail tips
            // that cover only blank space.
            const double drawn = error->property("contentWidth").toDouble();
            const QRectF words = error->mapRectToScene(
                QRectF((error->width() - drawn) / 2, 0, drawn, error->property("contentHeight").toDouble()));
            EXPECT_FALSE(tip.intersects(words)) << method << ": " << tipName << " covers the failure text";
            EXPECT_TRUE(QRectF(0, 0, view_->window().width(), view_->window().height()).contains(tip))
                << method << ": " << tipName << " leaves the window";
            save(QStringLiteral("transfer-help-") + QString::fromLatin1(method) + u'-' + QString::fromLatin1(tipName));
            // Closed again so that the next tip is measured and pictured alone.
            tipObject->setProperty("visible", false);
            settle(10);
        }
    };
    // By keypad code, with its Cancel shown and a code refused.
    setCodes(TransferMethod::featureCodes);
    publish({talking()});
    open(QStringLiteral("c1"));
    click(QStringLiteral("xferButton"));
    model_->setTransferTarget(QStringLiteral("1003"));
    sip_.nextError = SIPError::transferFailed(QStringLiteral("the exchange refused the code"));
    click(QStringLiteral("attendedButton"));
    settle(10);
    ASSERT_TRUE(shown(QStringLiteral("cancelCodeButton")));
    check({{"blindButton", "blindTip"}, {"attendedButton", "attendedTip"}, {"cancelCodeButton", "cancelCodeTip"}}, "codes");
    // By SIP (REFER), whose help is longer, with a refused target.
    setCodes(TransferMethod::sipRefer);
    // The same pop-up stays open while the method changes, so the panel has to follow the settings
    // without being reopened.
    model_->setTransferTarget(QStringLiteral("1002@@pbx"));
    sip_.nextError = SIPError::transferFailed(QStringLiteral("Cannot transfer to '1002@@pbx': it names no server."));
    click(QStringLiteral("blindButton"));
    settle(10);
    // The cancel tip is left out, as transfers by REFER show no Cancel code button.
    check({{"blindButton", "blindTip"}, {"attendedButton", "attendedTip"}}, "refer");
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
    // The attended click makes the first two requests: the caller is put on hold before the second
    // call goes out. Complete makes the third, naming the consultation call first ("fake-1", the
    // id the fake gave it) and the original call second.
    EXPECT_EQ(sip_.calls, (QStringList{"hold c1", "makeCall 300", "attendedTransfer fake-1 c1"}));
}

TEST_F(PopupViewTest, TheEndedBarCountsDownAndKeepStopsIt) {
    // Set before open(), so the pop-up has the delay by the time its call ends.
    setPopupSettings([](CallPopupSettings& s) { s.autoCloseDelay = 5; });
    publish({talking()});
    open(QStringLiteral("c1"));
    publish({});
    sip_.setCurrentCall(std::nullopt);
    settle(20);
    EXPECT_TRUE(shown(QStringLiteral("endedBar")));
    // Only some 20 ms have passed since the end, so the countdown still stands at its full 5.
    EXPECT_EQ(textOf(QStringLiteral("countdown")), QStringLiteral("Closing in 5s..."));
    EXPECT_TRUE(shown(QStringLiteral("keepButton")));
    // The call is no longer in the published list, so the model must have kept the caller's name
    // itself.
    EXPECT_EQ(textOf(QStringLiteral("callerName")), QStringLiteral("Margaret Hamilton-Smythe"));
    save(QStringLiteral("ended"));
    click(QStringLiteral("keepButton"));
    // Keep takes the countdown away and its own button with it, as there is nothing left to stop.
    EXPECT_FALSE(shown(QStringLiteral("countdown")));
    EXPECT_FALSE(shown(QStringLiteral("keepButton")));
}

// What a pop-up does not show it does not hold: the keypad, the transfer panel and the volume
// sliders exist only while open, the in-call controls only while the call is up, the ended
// bar only once it is over. A pop-up lingering after its call holds its header, caller and
// ended bar, not a call's worth of controls.
TEST_F(PopupViewTest, APopupHoldsOnlyThePartsItShows) {
    publish({talking()});
    open(QStringLiteral("c1"));
    settle(20);
    // Each button paired with one item inside the part it opens; that item stands for the whole
    // part.
    const struct {
        const char* toggle;
        const char* part;
    } parts[] = {{"dtmfButton", "key_5"}, {"xferButton", "transferField"}, {"volumeToggle", "speakerSlider"}};
    for (const auto& p : parts) {
        const QString part = QString::fromLatin1(p.part);
        // Compared with null and not with shown(): a part that was created but hidden would pass
        // the latter.
        EXPECT_EQ(item(part), nullptr) << p.part << " made before it was asked for";
        click(QString::fromLatin1(p.toggle));
        EXPECT_TRUE(shown(part)) << p.part;
        // A QPointer turns null when its object is destroyed, so the check below proves deletion
        // and not just removal from the view.
        const QPointer<QQuickItem> made = item(part);
        click(QString::fromLatin1(p.toggle));
        settle(20);
        // QML parts are commonly released through deleteLater(). Running those deletions here
        // keeps the check from depending on whether settle() gets to them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(made, nullptr) << p.part << " kept after it was closed";
    }
    EXPECT_EQ(item(QStringLiteral("endedBar")), nullptr);
    const QPointer<QQuickItem> mute = item(QStringLiteral("muteButton"));
    // The button must exist now, or finding null after the call would prove nothing.
    ASSERT_NE(mute, nullptr);

    publish({});
    settle(20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(shown(QStringLiteral("endedBar")));
    EXPECT_EQ(mute, nullptr) << "the ended call's pop-up keeps its in-call controls";
    EXPECT_EQ(item(QStringLiteral("inCall")), nullptr);
}

// WCAG 2 contrast of two opaque colours, and a colour with alpha laid over an opaque one.
double luminance(const QColor& c) {
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
// The order of the colours doesn't matter. White on black gives (1 + 0.05) / (0 + 0.05) = 21, the
// highest ratio; equal colours give 1.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
// The result is opaque, and any alpha of the lower colour is ignored. Black at alpha 0.25 over
// white gives 0 * 0.25 + 1 * 0.75 = 0.75 in each channel.
QColor over(const QColor& top, const QColor& below) {
    const double a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + below.redF() * (1 - a), top.greenF() * a + below.greenF() * (1 - a),
                            top.blueF() * a + below.blueF() * (1 - a));
}

// Every status text of the pop-up reads at WCAG AA (4.5:1) on what is behind it: the state in
// the header tinted with the state's own colour, and the countdown on the window.
TEST_F(PopupViewTest, EveryStatusTextReadsAtLeastFourAndAHalfToOne) {
    setPopupSettings([](CallPopupSettings& s) { s.autoCloseDelay = 5; });
    const QColor window = QGuiApplication::palette().color(QPalette::Active, QPalette::Window);
    const struct {
        const char* name;
        CallState state;
        const char* text;  // "" for a duration
    } cases[] = {
        {"dialing", CallState::dialing, "Dialing..."},     {"ringing", CallState::ringing, "Ringing..."},
        {"incoming", CallState::incoming, "Incoming Call..."}, {"connecting", CallState::connecting, "Connecting..."},
        {"early-media", CallState::earlyMedia, "Early Media"}, {"held", CallState::held, "On Hold"},
        {"connected", CallState::connected, ""},
    };
    for (const auto& c : cases) {
        publish({talking(c.state)});
        open(QStringLiteral("c1"));
        // A duration changes with the clock, so for the connected state the text isn't compared,
        // just its contrast.
        if (*c.text) {
            EXPECT_EQ(textOf(QStringLiteral("stateText")), QString::fromLatin1(c.text)) << c.name;
        }
        const QColor text = item(QStringLiteral("stateText"))->property("color").value<QColor>();
        // The header's colour is translucent, so it is first laid over the window colour;
        // contrast() would ignore the alpha and judge a colour nobody sees.
        const QColor behind = over(item(QStringLiteral("header"))->property("color").value<QColor>(), window);
        const double ratio = contrast(text, behind);
        EXPECT_GE(ratio, 4.5) << c.name << ": " << text.name().toStdString() << " on " << behind.name().toStdString();
        // The measured ratio goes into the picture's name: held at 5.254 becomes
        // "status-held-5.25to1".
        save(QStringLiteral("status-%1-%2to1").arg(QString::fromLatin1(c.name)).arg(ratio, 0, 'f', 2));
        // Closes this pop-up before the next case. open() replaces the model first, which would
        // pull it from under a view still showing it.
        TearDown();
    }

    // The ended form's countdown.
    publish({talking()});
    open(QStringLiteral("c1"));
    publish({});
    sip_.setCurrentCall(std::nullopt);
    settle(20);
    ASSERT_TRUE(textOf(QStringLiteral("countdown")).startsWith(QLatin1String("Closing in")));
    // The countdown has no tint behind it, so it is measured against the window colour directly.
    const double ratio = contrast(item(QStringLiteral("countdown"))->property("color").value<QColor>(), window);
    EXPECT_GE(ratio, 4.5) << "the countdown";
    save(QStringLiteral("status-closing-in-%1to1").arg(ratio, 0, 'f', 2));
}

// Answer and Decline say what they do, under the button and in its tooltip.
TEST_F(PopupViewTest, AnswerAndDeclineAreNamedUnderTheirButtons) {
    publish({makeCall("c1", "201@pbx", CallState::incoming, CallDirection::incoming, QStringLiteral("Alice Smith"))});
    open(QStringLiteral("c1"));
    for (const auto& [button, name] : {std::pair{"rejectButton", "Decline"}, std::pair{"answerButton", "Answer"}}) {
        // Searched within the button, as both buttons have a child of this name and a search from
        // the root could find the other one's.
        QQuickItem* label = item(QString::fromLatin1(button))->findChild<QQuickItem*>(QStringLiteral("label"));
        ASSERT_TRUE(label) << button;
        EXPECT_EQ(label->property("text").toString(), QString::fromLatin1(name)) << button;
        EXPECT_TRUE(label->isVisible() && label->width() > 0) << button;
        QQuickItem* circle = item(QString::fromLatin1(button))->findChild<QQuickItem*>(QStringLiteral("circle"));
        ASSERT_TRUE(circle) << button;
        EXPECT_EQ(circle->property("text").toString(), QString::fromLatin1(name)) << button << ": its accessible name";
        // The tooltip's text is read without opening it.
        QObject* tip = circle->findChild<QObject*>(QStringLiteral("toolTip"));
        ASSERT_TRUE(tip) << button;
        EXPECT_EQ(tip->property("text").toString(), QString::fromLatin1(name)) << button << ": its tooltip";
    }
    save(QStringLiteral("incoming-named-buttons"));
}

// A display name written as HTML, with an image on a server of the caller's choosing, is
// shown as the characters it is and fetches nothing: the image's server never hears from us.
TEST_F(PopupViewTest, PeerTextsRenderLiterally) {
    // Listens on a port the system picks, which is then written into the display name, so the test
    // can't clash with another server.
    QTcpServer lure;
    ASSERT_TRUE(lure.listen(QHostAddress::LocalHost));
    const QString hostile = QStringLiteral("<img src=\"http://127.0.0.1:%1/x.png\"><b>Boss</b>").arg(lure.serverPort());
    ActiveCall c = makeCall("c1", "201", CallState::incoming, CallDirection::incoming, hostile);
    publish({c});
    open(QStringLiteral("c1"));
    for (const char* name : {"callerName", "callerNumber", "stateText", "direction"}) {
        QQuickItem* i = item(QString::fromLatin1(name));
        ASSERT_NE(i, nullptr) << name;
        // The format is checked as well as the text: under automatic detection the text property
        // would read the same while the name was drawn as HTML.
        EXPECT_EQ(i->property("textFormat").toInt(), int(Qt::PlainText)) << name;
    }
    EXPECT_EQ(textOf(QStringLiteral("callerName")), hostile);
    save(QStringLiteral("hostile-name"));
    // Long enough for an image request to arrive, had one been made.
    settle(1000);
    // Nothing here accepts connections, so one that had arrived would still be pending.
    EXPECT_FALSE(lure.hasPendingConnections()) << "the display name made an HTTP request";
}

}  // namespace
