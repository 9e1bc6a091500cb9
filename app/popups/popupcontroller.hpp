#pragma once
// The floating call pop-ups of the launch: one frameless, always-on-top window per call,
// placed in a corner (or the centre) of the screen's available area, a second call's window
// under the first (or beside it, when the column is full), so that neither covers the
// other's controls and both stay at the screen's edge, off the main window where the screen
// has room; a window that grows moves the ones after it on in its column; an attended
// transfer's consultation stands beside the window of the call it consults for, clear of
// that window's Complete transfer; at most five at once. The controller decides
// whether a call gets a pop-up, lets a new leg of a finished caller take over that caller's
// window, closes the oldest when the cap is reached, fits each window to its content's
// height, and sends typed digits into the call of the pop-up that has the keyboard.
//
// A window closed by the user hangs its call up; a window the controller closes itself (the
// pop-up's own Close, the cap, a repeat leg) never does.
#include "popups/popupdata.hpp"
#include "settings/models/callhistory.hpp"
#include "settings/models/callmodels.hpp"
#include "settings/models/enums.hpp"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class CallPopupModel;
class QQmlEngine;
class QQuickView;
class QQuickWindow;
class RecordingPlayer;
class SIPManager;
class SettingsManager;

class FloatingCallWindowController : public QObject {
    Q_OBJECT
public:
    static constexpr int kCap = 5;
    static constexpr int kPanelWidth = 420;
    static constexpr int kPanelHeight = 400;
    static constexpr int kMargin = 20;
    // The gap between two pop-ups side by side or one over the other.
    static constexpr int kGap = 20;
    // The step of the cascade used only when the screen has no free place left.
    static constexpr int kCascadeStep = 28;

    // `settings` is asked at each use (the launch makes the settings store after the
    // controller); it may answer null, and then the defaults hold.
    FloatingCallWindowController(SIPManager* sip, std::function<SettingsManager*()> settings,
                                 QObject* parent = nullptr);
    ~FloatingCallWindowController() override;

    // The area windows are placed in, y pointing down: the primary screen's available
    // geometry unless replaced; none when there is no screen.
    std::function<std::optional<QRect>()> visibleFrame;
    // Where the main window stands on the screen (its frame), none while it is not shown:
    // pop-ups keep off it where the area has room, so its tabs and gear stay in reach.
    std::function<std::optional<QRect>()> keepClearOf;

    // Opens a pop-up for every call call control publishes from now on, incoming or outgoing.
    void watchCalls();

    // Opens (or brings forward) the pop-up of a call.
    void showCallPopup(const ActiveCall& call);
    // Closes the window of `key`, if open, without hanging up, and forgets it.
    void closePopup(const QString& key, bool cancelAttention);
    // Fits the window of `key` to a content height.
    void resizePopup(const QString& key, double contentHeight);
    // Removes `key` from the bookkeeping; its slot is free again at once.
    void forgetWindow(const QString& key);
    // The lowest slot no open pop-up holds.
    int nextFreeSlot() const;

    // ---- history panels and what every pop-up reads
    // Opens (or brings forward) the detail panel of a history entry: a titled, resizable
    // window of 420 x 400 in the middle of the screen, keyed "history-" + the entry's id in
    // upper case. It takes no cascade slot, does not count against the cap and keeps its
    // size whatever its content reports. Closing it stops a playback of its recordings.
    void showHistoryPopup(const CallHistoryEntry& entry);
    static QString historyKey(const CallHistoryEntry& entry);
    // The caller data, contacts and CRM answers the pop-ups read; and the recordings player.
    void setDataSource(PopupDataSource* source) { dataSource_ = source; }
    void setRecordingPlayer(RecordingPlayer* player);

    // Whether call control still has this call in a state other than ended: looked up in
    // its active calls first, then its current call, then its incoming call.
    static bool callIsLive(const QString& callId, const SIPManager* sip);

    // ---- what is open
    QStringList openKeys() const { return windows_.keys(); }
    QQuickWindow* window(const QString& key) const;
    CallPopupModel* model(const QString& key) const;
    std::optional<int> slotOf(const QString& key) const;
    // Attention requests made and cancelled so far (the desktop's "needs attention" hint).
    int attentionRequests() const { return attentionRequests_; }
    int attentionCancels() const { return attentionCancels_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Popup {
        QPointer<QQuickView> view;
        CallPopupModel* model = nullptr;  // owned by the view
        QString callerKey;
        int slot = 0;
        qint64 openedAt = 0;
        PopupPosition position = PopupPosition::topRight;
        bool isHistory = false;
        QList<QUrl> recordings;  // a history panel's files, whose playback its close stops
        // The column (its x) a window was moved out of because the one above it grew past the
        // room the column has; it goes back there once a window of the column shrinks and leaves
    // it room again.
        std::optional<int> homeColumn;
        // Where the window stood in its column (its top, its bottom from a bottom corner) before
        // the window `pushedBy` grew into its place and moved it on; it comes back up towards
        // there, just clear of the one before, as that window shrinks.
        std::optional<int> restEdge;
        QString pushedBy;
        // Where the controller last moved the window on or out: standing anywhere else, it was
        // moved by the user (by its header), and it stays where the user put it.
        std::optional<QPoint> movedTo;
    };
    // Whether the user moved the window since the controller last moved it on or out.
    static bool movedByUser(const Popup& popup);
    int callPopupCount() const;
    void historyPanelClosed(const QString& key, bool closeView);

    void windowClosedByUser(QString key);
    // Closed windows go away at the next turn of the event loop; any still waiting when the
    // controller (and its QML engine) goes are deleted first.
    void retire(QQuickView* view);
    void giveBackMemory();
    void place(Popup& popup, int slot) const;
    // The first free place for `popup` in the column at `x`, nearest the corner (or the
    // middle) first; with `offMain`, only a place that also keeps off the main window.
    std::optional<QPoint> freePlaceInColumn(const Popup& popup, int x, bool offMain) const;
    // Moves every window the one of `key` now reaches to its next free place.
    void makeRoomAround(const QString& key);
    // After the window of `key` changed height: the windows after it in its column move on
    // just as far as it now reaches; as it shrinks, those it moved on come back up, each just
    // clear of the one before, and a window moved out of the column for want of room comes
    // back to it once there is room again.
    void reflowColumn(const QString& key, bool shrank);
    void returnToColumn(const QString& key, int column);
    void keepInArea(const QString& key, int column);
    // The window height for a content height: within the area's height - 40 (860 without a
    // screen), at least 1; fittedHeight is 0 for no content height yet.
    double fittedHeightExact(double contentHeight) const;
    int fittedHeight(double contentHeight) const;
    // Moves the pop-up of `key` beside the one of `besideKey`, inwards from its corner.
    void placeBeside(const QString& key, const QString& besideKey);
    void cancelAttention();
    void requestAttention(QQuickView* view);
    void setupKeyboardMonitor();
    QQmlEngine& engine();
    void callsPublished();

    SIPManager* sip_;
    std::function<SettingsManager*()> settings_;
    std::unique_ptr<QQmlEngine> engine_;
    QHash<QString, Popup> windows_;
    QList<QPointer<QQuickView>> retired_;
    QSet<QString> seenCalls_;
    bool keyboardMonitor_ = false;
    int attentionRequestId_ = 0;
    int attentionRequests_ = 0;
    int attentionCancels_ = 0;
    qint64 openCounter_ = 0;

    // History panels and the pop-ups' data
    QPointer<PopupDataSource> dataSource_;
    RecordingPlayer* player_ = nullptr;
    QPointer<QObject> playerGuard_;  // the player, to notice it going away
};
