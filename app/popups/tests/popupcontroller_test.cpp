// The window controller with real offscreen windows: which calls get a pop-up, the repeat
// leg that takes over a finished caller's window, the cascade and the cap, placement in the
// available area and fitting to the content, and how a window's close treats its call.
#include "calls/recordingplayer.hpp"
#include "popups/callpopupmodel.hpp"
#include "popups/popupcontroller.hpp"
#include "support.hpp"

#include <QPointer>
#include <QQuickItem>
#include <QFile>
#include <QQmlEngine>
#include <QQuickView>
#include <QQuickWindow>
#include <QUuid>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Talvane_PopupsPlugin)

namespace {

using poptest::makeCall;
using talvane::uitest::settle;

class PopupControllerTest : public poptest::PopupTest {
protected:
    void SetUp() override {
        PopupTest::SetUp();
        controller_ = std::make_unique<FloatingCallWindowController>(&sip_, [this] { return settings_.get(); });
        controller_->visibleFrame = [this] { return frame_; };
    }
    void TearDown() override { controller_.reset(); }
    ActiveCall show(const QString& id, const QString& address, CallState state = CallState::incoming,
                    CallDirection direction = CallDirection::incoming) {
        ActiveCall c = makeCall(id, address, state, direction);
        QList<ActiveCall> list = sip_.activeCalls();
        list.push_back(c);
        sip_.setActiveCalls(list);
        controller_->showCallPopup(c);
        return c;
    }
    void end(const QString& id) {
        QList<ActiveCall> list = sip_.activeCalls();
        for (ActiveCall& c : list)
            if (c.id == id) c.state = CallState::ended;
        sip_.setActiveCalls(list);
    }
    QRect geometry(const QString& key) { return controller_->window(key)->geometry(); }

    std::optional<QRect> frame_ = QRect(100, 50, 1200, 800);
    std::unique_ptr<FloatingCallWindowController> controller_;
};

TEST_F(PopupControllerTest, SettingsDecideWhichCallsGetAPopup) {
    const struct {
        const char* what;
        bool enabled, onIncoming, onOutgoing;
        CallDirection direction;
        bool shown;
    } cases[] = {
        {"disabled", false, true, true, CallDirection::incoming, false},
        {"incoming off", true, false, true, CallDirection::incoming, false},
        {"incoming off, outgoing call", true, false, true, CallDirection::outgoing, true},
        {"outgoing off", true, true, false, CallDirection::outgoing, false},
        {"internal with both off", true, false, false, CallDirection::internal, true},
        {"internal, disabled", false, true, true, CallDirection::internal, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        setPopupSettings([&](CallPopupSettings& s) {
            s.enabled = c.enabled;
            s.showOnIncoming = c.onIncoming;
            s.showOnOutgoing = c.onOutgoing;
        });
        const QString id = QStringLiteral("g%1").arg(++n);
        log_.lines_.clear();
        show(id, QStringLiteral("20%1").arg(n), CallState::ringing, c.direction);
        EXPECT_EQ(controller_->window(id) != nullptr, c.shown) << c.what;
        EXPECT_EQ(log_.lines_.isEmpty(), !c.shown) << c.what;
        controller_->closePopup(id, false);
    }
}

TEST_F(PopupControllerTest, ASecondShowOfTheSameCallOnlyBringsItForward) {
    const ActiveCall c = show(QStringLiteral("c1"), QStringLiteral("201"));
    EXPECT_EQ(controller_->attentionRequests(), 1);
    controller_->showCallPopup(c);
    EXPECT_EQ(controller_->openKeys(), QStringList{"c1"});
    EXPECT_EQ(controller_->attentionRequests(), 1);
    EXPECT_EQ(log_.count(QStringLiteral("[Popup] Showing floating window")), 1);
}

TEST_F(PopupControllerTest, ARepeatLegReplacesAFinishedCallersWindowInItsSlot) {
    show(QStringLiteral("other"), QStringLiteral("999"));
    show(QStringLiteral("leg1"), QStringLiteral("+44 20 7946 0018"));
    ASSERT_EQ(controller_->slotOf(QStringLiteral("leg1")), 1);
    const QPoint where = controller_->window(QStringLiteral("leg1"))->position();
    end(QStringLiteral("leg1"));  // the end of a call cancels the attention request once
    const int cancels = controller_->attentionCancels();
    show(QStringLiteral("leg2"), QStringLiteral("020 7946 0018@pbx"));  // same last nine digits
    EXPECT_EQ(controller_->window(QStringLiteral("leg1")), nullptr);
    EXPECT_EQ(controller_->slotOf(QStringLiteral("leg2")), 1);
    EXPECT_EQ(controller_->window(QStringLiteral("leg2"))->position(), where);
    EXPECT_EQ(controller_->attentionRequests(), 2) << "a replacement asks for no new attention";
    EXPECT_EQ(controller_->attentionCancels(), cancels) << "a replaced window leaves the attention request alone";
    EXPECT_EQ(log_.count(QStringLiteral("[Popup] Repeat leg of in:079460018")), 1);

    // A caller still live on another call gets a second, cascaded window.
    show(QStringLiteral("leg3"), QStringLiteral("+44 20 7946 0018"));
    EXPECT_EQ(controller_->slotOf(QStringLiteral("leg3")), 2);
    EXPECT_NE(controller_->window(QStringLiteral("leg2")), nullptr);
    EXPECT_EQ(log_.count(QStringLiteral("[Popup] Same caller in:079460018 still live on leg2")), 1);

    // Callers without digits, and outgoing calls, never share a window.
    show(QStringLiteral("anon1"), QStringLiteral("anonymous@pbx"));
    end(QStringLiteral("anon1"));
    show(QStringLiteral("anon2"), QStringLiteral("anonymous@pbx"));
    EXPECT_NE(controller_->window(QStringLiteral("anon1")), nullptr);
}

// No two of the windows overlap, and each lies wholly inside the area.
void expectApartAndInside(const QList<QRect>& windows, const QRect& area, const char* what) {
    for (qsizetype i = 0; i < windows.size(); ++i) {
        EXPECT_TRUE(area.contains(windows[i])) << what << ": window " << i << " leaves the area";
        for (qsizetype j = i + 1; j < windows.size(); ++j)
            EXPECT_FALSE(windows[i].intersects(windows[j])) << what << ": windows " << i << " and " << j << " overlap";
    }
}

TEST_F(PopupControllerTest, SixCallsLeaveFiveWindowsApartFromTheCorner) {
    frame_ = QRect(100, 50, 1200, 1100);
    for (int i = 1; i <= 6; ++i) show(QStringLiteral("c%1").arg(i), QStringLiteral("20%1").arg(i));
    settle(20);
    EXPECT_EQ(controller_->openKeys().size(), 5);
    EXPECT_EQ(controller_->window(QStringLiteral("c1")), nullptr) << "the oldest goes";
    EXPECT_EQ(controller_->attentionCancels(), 1);
    EXPECT_EQ(log_.count(QStringLiteral("[Popup] Popup cap (5) reached — closing oldest c1")), 1);
    // topRight: the corner's column first, each window under the one before, then the next
    // column inwards; c6 took c1's place (and slot 0) at the corner.
    const struct {
        const char* id;
        int slot;
    } expected[] = {{"c6", 0}, {"c2", 1}, {"c3", 2}, {"c4", 3}, {"c5", 4}};
    QList<QRect> all;
    for (const auto& e : expected) {
        const QString id = QString::fromLatin1(e.id);
        EXPECT_EQ(controller_->slotOf(id), e.slot) << e.id;
        all.push_back(geometry(id));
        EXPECT_EQ(controller_->window(id)->flags() & (Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
                  Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    }
    EXPECT_EQ(geometry(QStringLiteral("c6")).topLeft(), QPoint(1300 - 420 - 20, 50 + 20));
    EXPECT_EQ(geometry(QStringLiteral("c2")).topLeft(), QPoint(1300 - 420 - 20, geometry(QStringLiteral("c6")).bottom() + 1 + 20));
    expectApartAndInside(all, *frame_, "five windows");
    controller_->closePopup(QStringLiteral("c3"), true);
    show(QStringLiteral("c7"), QStringLiteral("207"));
    EXPECT_EQ(controller_->slotOf(QStringLiteral("c7")), 2) << "the lowest free slot";
    EXPECT_EQ(controller_->nextFreeSlot(), 5);
}

// A talking call's window and a second call's, in every position: apart and inside the area,
// the second under (or over) the first at the same edge. Neither moves while the other opens
// or closes, so a button the user aims at stays where it was; a window the other grows into
// moves on to a free place, and the two stay apart.
TEST_F(PopupControllerTest, TwoCallsWindowsStandApartAndStayPutWhileTheOtherOpensOrCloses) {
    const PopupPosition positions[] = {PopupPosition::topRight, PopupPosition::topLeft, PopupPosition::bottomRight,
                                       PopupPosition::bottomLeft, PopupPosition::center};
    for (const QRect area : {QRect(100, 50, 1200, 800), QRect(0, 0, 1280, 800), QRect(0, 0, 1920, 1080)}) {
        frame_ = area;
        for (const PopupPosition position : positions) {
            // Beside or under a window in the very middle there is room for another only on a
            // large screen.
            if (position == PopupPosition::center && area.width() < 1400) continue;
            setPopupSettings([&](CallPopupSettings& s) { s.position = position; });
            // Where a window stands: its edge on the corner's side stays as it fits its content.
            const bool bottom = position == PopupPosition::bottomLeft || position == PopupPosition::bottomRight;
            const auto anchor = [&](const QString& key) {
                const QRect g = geometry(key);
                return position == PopupPosition::center ? QPoint(g.x(), 0) : bottom ? g.bottomLeft() : g.topLeft();
            };
            show(QStringLiteral("first"), QStringLiteral("201"), CallState::connected);
            settle(10);
            const QRect alone = geometry(QStringLiteral("first"));
            const QPoint firstAt = anchor(QStringLiteral("first"));
            show(QStringLiteral("second"), QStringLiteral("202"), CallState::ringing);
            settle(10);
            const std::string what = "position " + std::to_string(int(position)) + " in " + std::to_string(area.width());
            EXPECT_EQ(anchor(QStringLiteral("first")), firstAt) << what << ": the first moved when the second opened";
            expectApartAndInside({geometry(QStringLiteral("first")), geometry(QStringLiteral("second"))}, area, what.c_str());
            if (position != PopupPosition::center) {
                EXPECT_EQ(geometry(QStringLiteral("second")).x(), alone.x()) << what << ": not at the same edge";
            }
            controller_->resizePopup(QStringLiteral("first"), 560);
            settle(10);
            expectApartAndInside({geometry(QStringLiteral("first")), geometry(QStringLiteral("second"))}, area,
                                 (what + " after the first grew").c_str());
            const QPoint second = anchor(QStringLiteral("second"));
            controller_->closePopup(QStringLiteral("first"), false);
            settle(10);
            EXPECT_EQ(anchor(QStringLiteral("second")), second) << what << ": moved when the other closed";
            // A third call takes the free corner again.
            show(QStringLiteral("third"), QStringLiteral("203"), CallState::ringing);
            settle(10);
            EXPECT_EQ(geometry(QStringLiteral("third")).x(), alone.x()) << what;
            expectApartAndInside({geometry(QStringLiteral("second")), geometry(QStringLiteral("third"))}, area, what.c_str());
            for (const QString& k : controller_->openKeys()) controller_->closePopup(k, false);
            sip_.setActiveCalls({});
        }
    }
}

// Two calls' windows in a corner's column of a 1280 x 800 screen, as a pop-up grows from its
// in-call size (280) by its keypad, its ended bar or its transfer panel: the window after it
// moves on in the column, just clear of it, while the column has room; where it has none
// (the transfer panel), it stands whole in the next column and comes back when the panel
// closes; so does the last window when it grows past the area's edge itself. At no step do
// the two overlap or leave the area.
TEST_F(PopupControllerTest, AWindowThatGrowsMovesTheNextOnInItsColumnAndBackWhenItShrinks) {
    frame_ = QRect(0, 0, 1280, 800);
    const struct {
        const char* what;
        int grown;
        bool staysInColumn;
    } steps[] = {{"keypad", 450, true}, {"ended bar", 315, true}, {"transfer panel", 626, false}, {"back in the call", 280, true}};
    for (const PopupPosition position : {PopupPosition::topRight, PopupPosition::bottomLeft}) {
        setPopupSettings([&](CallPopupSettings& s) { s.position = position; });
        const bool bottom = position == PopupPosition::bottomLeft;
        show(QStringLiteral("first"), QStringLiteral("201"), CallState::connected);
        settle(10);
        controller_->resizePopup(QStringLiteral("first"), 280);
        show(QStringLiteral("second"), QStringLiteral("202"), CallState::ringing);
        settle(10);
        controller_->resizePopup(QStringLiteral("second"), 257);
        const int column = geometry(QStringLiteral("first")).x();
        ASSERT_EQ(geometry(QStringLiteral("second")).x(), column) << "the second call's window is not under the first";
        for (const auto& step : steps) {
            const std::string what = std::string(step.what) + (bottom ? ", bottom left" : ", top right");
            controller_->resizePopup(QStringLiteral("first"), step.grown);
            settle(10);
            const QRect first = geometry(QStringLiteral("first")), second = geometry(QStringLiteral("second"));
            EXPECT_EQ(first.height(), step.grown) << what;
            EXPECT_EQ(first.x(), column) << what << ": the grown window left its place";
            expectApartAndInside({first, second}, *frame_, what.c_str());
            EXPECT_EQ(second.x() == column, step.staysInColumn) << what << ": the second stands at " << second.x();
            EXPECT_GE(bottom ? first.top() - second.bottom() - 1 : second.top() - first.bottom() - 1,
                      step.staysInColumn ? FloatingCallWindowController::kGap : -10000)
                << what;
        }
        // The last window of the column grows past the area's edge: whole elsewhere while it
        // has no room there, and back under the first once it shrinks.
        const QPoint secondAt = geometry(QStringLiteral("second")).topLeft();
        for (const int grown : {520, 257}) {
            controller_->resizePopup(QStringLiteral("second"), grown);
            settle(10);
            const QRect first = geometry(QStringLiteral("first")), second = geometry(QStringLiteral("second"));
            const std::string what = "the second at " + std::to_string(grown) + (bottom ? ", bottom left" : ", top right");
            expectApartAndInside({first, second}, *frame_, what.c_str());
            EXPECT_EQ(first.x(), column) << what;
            if (grown == 257) {
                EXPECT_EQ(second.topLeft(), secondAt) << what;
            }
        }
        for (const QString& k : controller_->openKeys()) controller_->closePopup(k, false);
        sip_.setActiveCalls({});
    }
}

// Three calls' windows (or two) in the corner's column of a 1280 x 800 screen, the main window
// at the other side, as the first is answered, opens its keypad and closes it again: the windows it moved on come
// back up, each just clear of the one before, and the one moved out of the column for want of
// room (over the main window's tabs) comes back to it once there is room. A window the user
// moved stays where it was put, and none moves while another opens.
TEST_F(PopupControllerTest, WindowsAWindowMovedOnComeBackAsItShrinks) {
    frame_ = QRect(0, 0, 1280, 800);
    QRect mainWindow;
    controller_->keepClearOf = [&] { return std::optional<QRect>(mainWindow); };
    const int gap = FloatingCallWindowController::kGap;
    // Each step: the first window's height, then where the second and the third stand from the
    // top right corner (their top left), and whether the third is back in the column.
    const struct {
        const char* what;
        int first;
        QPoint second, third;
    } steps[] = {
        {"keypad open", 450, {840, 20 + 450 + gap}, {400, 20}},
        {"ended bar", 315, {840, 20 + 315 + gap}, {840, 20 + 315 + gap + 200 + gap}},
        {"keypad open again", 450, {840, 20 + 450 + gap}, {400, 20}},
        {"keypad closed", 280, {840, 20 + 280 + gap}, {840, 20 + 280 + gap + 200 + gap}},
    };
    for (const PopupPosition position : {PopupPosition::topRight, PopupPosition::bottomLeft}) {
        for (const int calls : {3, 2}) {
            setPopupSettings([&](CallPopupSettings& s) { s.position = position; });
            const bool bottom = position == PopupPosition::bottomLeft;
            // At the side away from the pop-ups' corner.
            mainWindow = bottom ? QRect(1280 - 20 - 442, 800 - 80 - 621, 442, 621) : QRect(20, 80, 442, 621);
            const std::string where = std::string(bottom ? "bottom left" : "top right") + ", " + std::to_string(calls) + " calls";
            QStringList keys;
            for (int i = 1; i <= calls; ++i) {
                keys << QStringLiteral("c%1").arg(i);
                show(keys.last(), QStringLiteral("20%1").arg(i), i == 1 ? CallState::connected : CallState::ringing);
                settle(10);
                controller_->resizePopup(keys.last(), i == 1 ? 230 : 200);
            }
            controller_->resizePopup(keys[0], 280);  // answered
            settle(10);
            const int column = geometry(keys[0]).x();
            for (const QString& k : keys) ASSERT_EQ(geometry(k).x(), column) << where << ": " << k.toStdString() << " opened outside the column";
            for (const auto& step : steps) {
                const std::string what = where + ", " + step.what;
                controller_->resizePopup(keys[0], step.first);
                settle(10);
                QList<QRect> all;
                for (const QString& k : keys) all.push_back(geometry(k));
                expectApartAndInside(all, *frame_, what.c_str());
                EXPECT_EQ(all[0].x(), column) << what;
                // From a bottom corner the column runs upwards: mirrored, the same places.
                const auto seen = [&](const QRect& g) {
                    return bottom ? QPoint(g.x() == column ? 840 : 1280 - g.right() - 1, 800 - g.bottom() - 1) : g.topLeft();
                };
                EXPECT_EQ(seen(all[1]), step.second) << what;
                if (calls == 3) {
                    EXPECT_EQ(seen(all[2]), step.third) << what;
                }
            }
            for (const QString& k : controller_->openKeys()) controller_->closePopup(k, false);
            sip_.setActiveCalls({});
        }
    }

    // The third moved out of the column and then moved by the user stays where it was put; a
    // window opening where the first stood moves none of those the first had moved on.
    setPopupSettings([&](CallPopupSettings& s) { s.position = PopupPosition::topRight; });
    mainWindow = QRect(20, 80, 442, 621);
    log_.lines_.clear();
    for (int i = 1; i <= 3; ++i) {
        show(QStringLiteral("c%1").arg(i), QStringLiteral("20%1").arg(i), CallState::connected);
        settle(10);
        controller_->resizePopup(QStringLiteral("c%1").arg(i), i == 1 ? 230 : 200);
    }
    controller_->resizePopup(QStringLiteral("c1"), 280);
    controller_->resizePopup(QStringLiteral("c1"), 450);
    settle(10);
    ASSERT_EQ(geometry(QStringLiteral("c3")).topLeft(), QPoint(400, 20));
    controller_->window(QStringLiteral("c3"))->setPosition(400, 300);  // as the header's drag leaves it
    controller_->resizePopup(QStringLiteral("c1"), 280);
    settle(10);
    EXPECT_EQ(geometry(QStringLiteral("c3")).topLeft(), QPoint(400, 300)) << "the user's move was undone";
    EXPECT_EQ(geometry(QStringLiteral("c2")).topLeft(), QPoint(840, 20 + 280 + gap));
    controller_->resizePopup(QStringLiteral("c1"), 450);
    settle(10);
    const QPoint second = geometry(QStringLiteral("c2")).topLeft();
    ASSERT_EQ(second, QPoint(840, 20 + 450 + gap));
    controller_->closePopup(QStringLiteral("c1"), false);
    show(QStringLiteral("c4"), QStringLiteral("204"), CallState::ringing);
    settle(10);
    ASSERT_EQ(geometry(QStringLiteral("c4")).topLeft(), QPoint(840, 20));
    controller_->resizePopup(QStringLiteral("c4"), 200);
    settle(10);
    EXPECT_EQ(geometry(QStringLiteral("c2")).topLeft(), second) << "moved while another opened";
    EXPECT_EQ(log_.count(QStringLiteral("[Popup] Window for call c2 comes back up in its column for c1")), 1);
}

// With the main window shown, a pop-up takes the first free place that keeps off it, so its
// tabs and gear stay in reach; only when none is left does a pop-up stand over it.
TEST_F(PopupControllerTest, PopupsKeepOffTheMainWindowWhereTheScreenHasRoom) {
    frame_ = QRect(0, 0, 1280, 800);
    std::optional<QRect> main;
    controller_->keepClearOf = [&] { return main; };
    const struct {
        const char* what;
        QRect main;
        int x;        // the pop-up's left edge
        int top;      // its top edge, or -1 for any
        bool clear;   // whether it keeps off the main window
    } cases[] = {
        {"main window on the left", QRect(20, 80, 442, 621), 840, 20, true},
        {"main window at the corner", QRect(838, 80, 442, 621), 400, 20, true},
        {"main window over the corner's top", QRect(760, 0, 520, 300), 840, 320, true},
        {"main window across the whole screen", QRect(0, 0, 1280, 800), 840, 20, false},
    };
    for (const auto& c : cases) {
        main = c.main;
        show(QStringLiteral("p"), QStringLiteral("201"), CallState::ringing);
        settle(10);
        const QRect g = geometry(QStringLiteral("p"));
        EXPECT_EQ(g.x(), c.x) << c.what;
        if (c.top >= 0) {
            EXPECT_EQ(g.y(), c.top) << c.what;
        }
        EXPECT_EQ(!g.intersects(c.main), c.clear) << c.what;
        EXPECT_TRUE(frame_->contains(g)) << c.what;
        controller_->closePopup(QStringLiteral("p"), false);
        sip_.setActiveCalls({});
    }
    // The column beside a main window on the left holds as many as it has room for; the next
    // window stands over the main window rather than over another pop-up.
    main = QRect(20, 80, 442, 621);
    QList<QRect> all;
    for (int i = 1; i <= 3; ++i) {
        show(QStringLiteral("c%1").arg(i), QStringLiteral("20%1").arg(i), CallState::ringing);
        settle(10);
        controller_->resizePopup(QStringLiteral("c%1").arg(i), 300);
        all.push_back(geometry(QStringLiteral("c%1").arg(i)));
    }
    EXPECT_EQ(all[0].x(), 840);
    EXPECT_EQ(all[1].x(), 840);
    EXPECT_FALSE(all[0].intersects(*main) || all[1].intersects(*main));
    expectApartAndInside(all, *frame_, "three beside the main window");
}

TEST_F(PopupControllerTest, EachPositionPlacesFromItsCornerAndKeepsTheWindowInTheArea) {
    frame_ = QRect(100, 50, 500, 450);  // narrow and low: one window a row, rows reach the edges
    const struct {
        PopupPosition position;
        int slot;
        int x;
        int top;     // expected top edge, or -1
        int bottom;  // expected bottom edge (y + height), or -1
    } cases[] = {
        {PopupPosition::topLeft, 0, 120, 70, -1},
        {PopupPosition::topRight, 0, 160, 70, -1},
        {PopupPosition::bottomRight, 0, 160, -1, 480},
        {PopupPosition::bottomLeft, 0, 120, -1, 480},
    };
    for (const auto& c : cases) {
        setPopupSettings([&](CallPopupSettings& s) { s.position = c.position; });
        for (int i = 0; i <= c.slot; ++i) show(QStringLiteral("p%1").arg(i), QStringLiteral("30%1").arg(i));
        const QString key = QStringLiteral("p%1").arg(c.slot);
        settle(10);
        const QRect g = geometry(key);
        EXPECT_EQ(g.x(), c.x) << int(c.position) << " slot " << c.slot;
        if (c.top >= 0) {
            EXPECT_EQ(g.y(), c.top) << int(c.position) << " slot " << c.slot;
        }
        if (c.bottom >= 0) {
            EXPECT_EQ(g.y() + g.height(), c.bottom) << int(c.position) << " slot " << c.slot;
        }
        // A further window that finds no room left stays inside the area.
        show(QStringLiteral("more"), QStringLiteral("309"));
        settle(10);
        EXPECT_TRUE(frame_->contains(geometry(QStringLiteral("more")))) << int(c.position);
        for (const QString& k : controller_->openKeys()) controller_->closePopup(k, false);
        sip_.setActiveCalls({});
    }
}

// An attended transfer's consultation (its pop-up opened by the call's own) stands beside the
// window of the call it consults for, inwards from the corner and level with it, so it covers
// none of that window's controls; in an area too narrow for both it stops at the area's edge.
TEST_F(PopupControllerTest, AConsultationStandsBesideTheWindowOfItsCall) {
    const struct {
        PopupPosition position;
        QRect frame;
        int x;  // the consultation's left edge, from the first window's when -1
    } cases[] = {
        {PopupPosition::topRight, QRect(100, 50, 1200, 800), -1},
        {PopupPosition::bottomLeft, QRect(100, 50, 1200, 800), -1},
        {PopupPosition::topRight, QRect(100, 50, 500, 450), 100},
    };
    for (const auto& c : cases) {
        frame_ = c.frame;
        setPopupSettings([&](CallPopupSettings& s) { s.position = c.position; });
        show(QStringLiteral("source"), QStringLiteral("201"), CallState::connected);
        show(QStringLiteral("consultation"), QStringLiteral("202"), CallState::dialing, CallDirection::outgoing);
        settle(10);
        CallPopupModel* source = controller_->model(QStringLiteral("source"));
        ASSERT_TRUE(source && source->onConsultationChanged);
        source->onConsultationChanged(QStringLiteral("consultation"), QStringLiteral("Bob"));
        settle(10);
        const QRect first = geometry(QStringLiteral("source"));
        const QRect second = geometry(QStringLiteral("consultation"));
        const bool right = c.position == PopupPosition::topRight;
        const int x = c.x >= 0 ? c.x : right ? first.left() - FloatingCallWindowController::kGap - second.width() : first.right() + 1 + FloatingCallWindowController::kGap;
        EXPECT_EQ(second.x(), x) << int(c.position);
        EXPECT_EQ(right ? second.top() - first.top() : second.bottom() - first.bottom(), 0) << "not level, " << int(c.position);
        EXPECT_TRUE(c.x >= 0 || !first.intersects(second)) << int(c.position);
        EXPECT_EQ(controller_->model(QStringLiteral("consultation"))->transferRole(), QStringLiteral("Consultation for the transfer of Bob"));
        for (const QString& k : controller_->openKeys()) controller_->closePopup(k, false);
        sip_.setActiveCalls({});
    }
}

TEST_F(PopupControllerTest, TheWindowFitsItsContentWithinTheArea) {
    const struct {
        PopupPosition position;
        double content;
        int height;
        const char* keeps;
    } cases[] = {
        {PopupPosition::topRight, 300, 300, "top"},
        {PopupPosition::bottomRight, 300, 300, "bottom"},
        {PopupPosition::topLeft, 5000, 760, "top"},  // cut to the area height - 40
        {PopupPosition::center, 200, 200, "middle"},
        {PopupPosition::topRight, 0, 1, "top"},
    };
    for (const auto& c : cases) {
        setPopupSettings([&](CallPopupSettings& s) { s.position = c.position; });
        show(QStringLiteral("r"), QStringLiteral("201"));
        settle(10);
        const QRect before = geometry(QStringLiteral("r"));
        controller_->resizePopup(QStringLiteral("r"), c.content);
        const QRect after = geometry(QStringLiteral("r"));
        EXPECT_EQ(after.height(), c.height) << c.content;
        EXPECT_EQ(after.x(), before.x());
        if (QByteArray(c.keeps) == "top") {
            EXPECT_EQ(after.top(), before.top()) << c.content;
        }
        if (QByteArray(c.keeps) == "bottom") {
            EXPECT_EQ(after.y() + after.height(), before.y() + before.height());
        }
        if (QByteArray(c.keeps) == "middle") {
            EXPECT_EQ(after.y(), 50 + 400 - c.height / 2);
        }
        controller_->resizePopup(QStringLiteral("r"), c.height + 0.6);  // under a pixel: left alone
        EXPECT_EQ(geometry(QStringLiteral("r")), after);
        controller_->closePopup(QStringLiteral("r"), false);
        sip_.setActiveCalls({});
    }
    frame_.reset();
    show(QStringLiteral("n"), QStringLiteral("201"));
    controller_->resizePopup(QStringLiteral("n"), 2000);
    EXPECT_EQ(geometry(QStringLiteral("n")).height(), 860) << "without a screen the height stops at 860";
}

TEST_F(PopupControllerTest, AUserCloseHangsUpItsOwnCallAControllerCloseDoesNot) {
    const ActiveCall talking = makeCall("talk", "202", CallState::connected, CallDirection::outgoing);
    const ActiveCall held = makeCall("held", "201", CallState::held);
    sip_.setActiveCalls({talking, held});
    sip_.setCurrentCall(talking);
    controller_->showCallPopup(talking);
    controller_->showCallPopup(held);
    controller_->window(QStringLiteral("held"))->close();
    settle(10);
    EXPECT_EQ(sip_.calls, QStringList{"hangup held"});
    EXPECT_EQ(controller_->openKeys(), QStringList{"talk"});
    EXPECT_EQ(log_.count(QStringLiteral("[Popup] Window closing for call: held - hanging up call")), 1);

    controller_->closePopup(QStringLiteral("talk"), true);
    settle(10);
    EXPECT_EQ(sip_.calls, QStringList{"hangup held"});
    EXPECT_TRUE(controller_->openKeys().isEmpty());

    // A window whose call is already gone only goes away.
    controller_->showCallPopup(makeCall("gone", "203", CallState::ringing));
    controller_->window(QStringLiteral("gone"))->close();
    settle(10);
    EXPECT_EQ(sip_.calls, QStringList{"hangup held"});
    EXPECT_TRUE(controller_->openKeys().isEmpty());
}

TEST_F(PopupControllerTest, CallIsLiveLooksInTheListFirst) {
    ActiveCall listed = makeCall("c1", "201", CallState::ended);
    ActiveCall current = makeCall("c1", "201", CallState::connected);
    sip_.setActiveCalls({listed});
    sip_.setCurrentCall(current);
    EXPECT_FALSE(FloatingCallWindowController::callIsLive(QStringLiteral("c1"), &sip_));
    sip_.setActiveCalls({});
    EXPECT_TRUE(FloatingCallWindowController::callIsLive(QStringLiteral("c1"), &sip_));
    sip_.setIncomingCall(makeCall("c2", "201", CallState::error));
    EXPECT_TRUE(FloatingCallWindowController::callIsLive(QStringLiteral("c2"), &sip_));
    EXPECT_FALSE(FloatingCallWindowController::callIsLive(QStringLiteral("nowhere"), &sip_));
}

TEST_F(PopupControllerTest, CallsPublishedByCallControlOpenTheirPopups) {
    controller_->watchCalls();
    sip_.setIncomingCall(makeCall("in1", "201", CallState::incoming));
    sip_.makeCall(QStringLiteral("300"));
    EXPECT_EQ(controller_->openKeys().size(), 2);
    EXPECT_NE(controller_->window(QStringLiteral("in1")), nullptr);
    EXPECT_NE(controller_->window(QStringLiteral("fake-1")), nullptr);
    // The same calls published again open nothing new.
    sip_.setActiveCalls(sip_.activeCalls());
    EXPECT_EQ(log_.count(QStringLiteral("[Popup] Showing floating window")), 2);
}

TEST_F(PopupControllerTest, TypedDigitsGoToThePopupsCallButNotFromItsTextField) {
    const ActiveCall c = makeCall("c1", "201", CallState::connected);
    sip_.setActiveCalls({c});
    sip_.setCurrentCall(c);
    controller_->showCallPopup(c);
    QQuickWindow* w = controller_->window(QStringLiteral("c1"));
    w->requestActivate();
    settle(20);
    QTest::keyClick(w, Qt::Key_5, Qt::NoModifier);
    QTest::keyClick(w, Qt::Key_X, Qt::NoModifier);
    EXPECT_EQ(sip_.calls, QStringList{"sendDTMF 5"});
    EXPECT_EQ(log_.count(QStringLiteral(" [Keyboard] DTMF monitor installed")), 1);

    controller_->model(QStringLiteral("c1"))->toggleTransfer();
    settle(20);
    QQuickItem* field = nullptr;
    std::function<void(QQuickItem*)> look = [&](QQuickItem* i) {
        if (i->objectName() == QLatin1String("transferField")) field = i;
        for (QQuickItem* child : i->childItems()) look(child);
    };
    look(w->contentItem());
    ASSERT_NE(field, nullptr);
    field->forceActiveFocus();
    QTest::keyClick(w, Qt::Key_7, Qt::NoModifier);
    EXPECT_EQ(sip_.calls, QStringList{"sendDTMF 5"});
    EXPECT_EQ(controller_->model(QStringLiteral("c1"))->transferTarget(), QStringLiteral("7"));
}

// Opened for a ringing call, the window is as tall as what it shows, not its first 400.
TEST_F(PopupControllerTest, AnIncomingPopupIsSizedToItsContent) {
    show(QStringLiteral("in"), QStringLiteral("201"));
    QQuickWindow* w = controller_->window(QStringLiteral("in"));
    ASSERT_NE(w, nullptr);
    auto* root = w->contentItem()->childItems().value(0);
    ASSERT_NE(root, nullptr);
    EXPECT_LT(root->implicitHeight(), FloatingCallWindowController::kPanelHeight);
    // At once, not only when the content next changes its height (it may never).
    EXPECT_EQ(w->height(), int(std::lround(root->implicitHeight())));
    settle(20);
    EXPECT_EQ(w->height(), int(std::lround(root->implicitHeight())));
}

TEST_F(PopupControllerTest, AHistoryPanelOpensOnceAndStaysOutOfTheCascade) {
    CallHistoryEntry entry;
    entry.remoteAddress = QStringLiteral("201");
    entry.displayName = QStringLiteral("Reception");
    settings_->addToHistory(entry, false);
    const QString key = FloatingCallWindowController::historyKey(entry);
    EXPECT_EQ(key, QStringLiteral("history-") + entry.id.toString(QUuid::WithoutBraces).toUpper());
    controller_->showHistoryPopup(entry);
    controller_->showHistoryPopup(entry);
    EXPECT_EQ(controller_->openKeys(), QStringList{key});
    EXPECT_EQ(log_.count(QStringLiteral("[Popup] Showing history popup for entry: ")), 1);
    QQuickWindow* panel = controller_->window(key);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->title(), QStringLiteral("Call History Details"));
    EXPECT_EQ(panel->size(), QSize(420, 400));
    EXPECT_EQ(panel->position(), QPoint(100 + 600 - 210, 50 + 400 - 200));  // centred in the area
    controller_->resizePopup(key, 150);
    EXPECT_EQ(panel->height(), 400);  // content heights are not followed

    for (int i = 0; i < 6; ++i) show(QStringLiteral("c%1").arg(i), QStringLiteral("30%1").arg(i));
    EXPECT_TRUE(controller_->openKeys().contains(key));  // the cap of five closed calls only
    EXPECT_EQ(controller_->openKeys().size(), 6);
    EXPECT_EQ(controller_->slotOf(QStringLiteral("c5")), std::optional<int>(0));
    EXPECT_FALSE(controller_->slotOf(key));
}

TEST_F(PopupControllerTest, ClosingAHistoryPanelStopsOnlyItsOwnRecording) {
    QFile f(home_.path() + "/mine.wav");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("not audio"));
    f.close();
    RecordingPlayer player;
    controller_->setRecordingPlayer(&player);
    CallHistoryEntry mine;
    mine.recordingPaths = {f.fileName()};
    CallHistoryEntry other;
    settings_->addToHistory(mine, false);
    settings_->addToHistory(other, false);
    controller_->showHistoryPopup(mine);
    controller_->showHistoryPopup(other);
    player.play(QUrl::fromLocalFile(f.fileName()));  // loads, though the bytes do not play
    ASSERT_TRUE(player.isCurrent(QUrl::fromLocalFile(f.fileName())));
    controller_->window(FloatingCallWindowController::historyKey(other))->close();
    settle(20);
    EXPECT_TRUE(player.isCurrent(QUrl::fromLocalFile(f.fileName())));
    controller_->window(FloatingCallWindowController::historyKey(mine))->close();
    settle(20);
    EXPECT_FALSE(player.isCurrent(QUrl::fromLocalFile(f.fileName())));
    EXPECT_TRUE(controller_->openKeys().isEmpty());
    EXPECT_TRUE(sip_.calls.filter(QStringLiteral("hangup")).isEmpty());
}

// Every object of a call's pop-up (the window, its items, its model) is gone once the window
// closes, whichever way it closes: pushed out by the cap, closed by the controller, closed
// by the user.
TEST_F(PopupControllerTest, AClosedPopupLeavesNoObjectBehind) {
    const auto tree = [](QObject* at, QList<QPointer<QObject>>& out) {
        const auto walk = [&out](auto&& self, QObject* o) -> void {
            out.push_back(o);
            for (QObject* c : o->children()) self(self, c);
            if (auto* item = qobject_cast<QQuickItem*>(o))
                for (QQuickItem* c : item->childItems())
                    if (c->parent() != o) self(self, c);
        };
        if (at) walk(walk, at);
    };
    QList<QPointer<QObject>> objects;
    for (int i = 1; i <= 7; ++i) {  // the sixth and seventh push the first two out
        const QString id = QStringLiteral("m%1").arg(i);
        show(id, QStringLiteral("30%1").arg(i), CallState::connected, CallDirection::outgoing);
        settle(20);
        ASSERT_NE(controller_->window(id), nullptr);
        tree(controller_->window(id), objects);
        tree(controller_->model(id), objects);
        end(id);
    }
    controller_->window(QStringLiteral("m3"))->close();
    for (const QString& k : controller_->openKeys()) controller_->closePopup(k, false);
    sip_.setActiveCalls({});
    settle(200);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::map<QByteArray, int> left;
    for (const auto& o : std::as_const(objects))
        if (o) ++left[o->metaObject()->className()];
    ASSERT_GT(objects.size(), 7 * 100);
    EXPECT_TRUE(left.empty()) << left.size() << " kinds left, first " << left.begin()->first.constData();
}

// The pop-ups' QML engine (its types, scripts and caches) is kept only while a pop-up or a
// history panel is open: the last one's close lets it go, and the next call's pop-up loads
// its whole content into a new one.
TEST_F(PopupControllerTest, TheLastClosedPopupTakesTheQmlEngineWithIt) {
    const auto engineOf = [this](const QString& key) -> QPointer<QQmlEngine> {
        auto* view = qobject_cast<QQuickView*>(controller_->window(key));
        return view ? view->engine() : nullptr;
    };
    const auto drain = [] {
        for (int i = 0; i < 3; ++i) {
            settle(150);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    };
    show(QStringLiteral("e1"), QStringLiteral("301"), CallState::connected, CallDirection::outgoing);
    show(QStringLiteral("e2"), QStringLiteral("302"), CallState::connected, CallDirection::outgoing);
    CallHistoryEntry entry;
    entry.id = QUuid::createUuid();
    entry.remoteAddress = QStringLiteral("303");
    controller_->showHistoryPopup(entry);
    settle(20);
    const QPointer<QQmlEngine> first = engineOf(QStringLiteral("e1"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(engineOf(QStringLiteral("e2")), first);

    // Still in use by the second pop-up, then by the history panel alone.
    controller_->closePopup(QStringLiteral("e1"), false);
    drain();
    EXPECT_NE(first, nullptr);
    controller_->window(QStringLiteral("e2"))->close();  // the user's close
    drain();
    EXPECT_NE(first, nullptr);
    controller_->closePopup(FloatingCallWindowController::historyKey(entry), false);
    drain();
    EXPECT_EQ(first, nullptr) << "no window is open, yet the pop-ups' engine stays";

    // A later call's pop-up is whole in a new engine: its content loaded and its model's
    // data shown.
    show(QStringLiteral("e3"), QStringLiteral("304"), CallState::connected, CallDirection::outgoing);
    settle(20);
    auto* view = qobject_cast<QQuickView*>(controller_->window(QStringLiteral("e3")));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->status(), QQuickView::Ready);
    ASSERT_NE(view->rootObject(), nullptr);
    EXPECT_GT(view->rootObject()->implicitHeight(), 100);
    EXPECT_EQ(controller_->model(QStringLiteral("e3"))->phoneNumber(), QStringLiteral("304"));
}

}  // namespace
