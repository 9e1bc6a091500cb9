#include "popups/popupcontroller.hpp"

#include "calls/sipmanager.hpp"
#include "calls/recordingplayer.hpp"
#include "popups/callpopupmodel.hpp"
#include "popups/popupdata.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>

#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cmath>

namespace {

// The key two calls from the same number share: the last nine digits (all of them when
// fewer), so "+44 20 7946 0018" and "020 7946 0018" meet. Empty without digits.
QString phoneKey(const QString& address) {
    QString digits;
    const qsizetype at = address.indexOf(QLatin1Char('@'));
    for (const QChar c : at < 0 ? address : address.left(at))
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits.append(c);
    return digits.right(9);
}

}  // namespace

FloatingCallWindowController::FloatingCallWindowController(SIPManager* sip, std::function<SettingsManager*()> settings,
                                                           QObject* parent)
    : QObject(parent), sip_(sip), settings_(std::move(settings)) {
    visibleFrame = []() -> std::optional<QRect> {
        if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->availableGeometry();
        return std::nullopt;
    };
}

FloatingCallWindowController::~FloatingCallWindowController() {
    if (keyboardMonitor_ && qApp) qApp->removeEventFilter(this);
    const auto open = std::move(windows_);
    for (const Popup& popup : open) delete popup.view.data();
    for (const QPointer<QQuickView>& view : std::as_const(retired_)) delete view.data();
}

QQmlEngine& FloatingCallWindowController::engine() {
    if (!engine_) {
        engine_ = std::make_unique<QQmlEngine>();
        engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    }
    return *engine_;
}

bool FloatingCallWindowController::callIsLive(const QString& callId, const SIPManager* sip) {
    if (!sip) return false;
    for (const ActiveCall& c : sip->activeCalls())
        if (c.id == callId) return c.state != CallState::ended;
    if (const auto c = sip->currentCall(); c && c->id == callId) return c->state != CallState::ended;
    if (const auto c = sip->incomingCall(); c && c->id == callId) return c->state != CallState::ended;
    return false;
}

void FloatingCallWindowController::watchCalls() {
    if (!sip_) return;
    connect(sip_, &SIPManager::activeCallsChanged, this, &FloatingCallWindowController::callsPublished);
    connect(sip_, &SIPManager::incomingCallChanged, this, &FloatingCallWindowController::callsPublished);
    connect(sip_, &SIPManager::currentCallChanged, this, &FloatingCallWindowController::callsPublished);
    callsPublished();
}

// Every call seen for the first time gets its pop-up. Ids are remembered only while call
// control still publishes them, so the set stays as small as the calls in progress.
void FloatingCallWindowController::callsPublished() {
    QList<ActiveCall> present = sip_->activeCalls();
    if (const auto c = sip_->incomingCall()) present.push_back(*c);
    if (const auto c = sip_->currentCall()) present.push_back(*c);
    QSet<QString> ids;
    QList<ActiveCall> fresh;
    for (const ActiveCall& c : present) {
        if (ids.contains(c.id)) continue;
        ids.insert(c.id);
        if (!seenCalls_.contains(c.id) && c.state != CallState::ended) fresh.push_back(c);
    }
    seenCalls_ = ids;
    for (const ActiveCall& c : fresh) showCallPopup(c);
}

void FloatingCallWindowController::showCallPopup(const ActiveCall& call) {
    SettingsManager* settings = settings_ ? settings_() : nullptr;
    const CallPopupSettings popupSettings = settings ? settings->callPopupSettings() : CallPopupSettings{};
    if (!popupSettings.enabled) return;
    if (call.direction == CallDirection::incoming && !popupSettings.showOnIncoming) return;
    if (call.direction == CallDirection::outgoing && !popupSettings.showOnOutgoing) return;

    if (auto it = windows_.find(call.id); it != windows_.end()) {
        if (it->view) {
            it->view->raise();
            it->view->requestActivate();
        }
        return;
    }

    QString callerKey = call.id;
    if (call.direction == CallDirection::incoming)
        if (const QString key = phoneKey(call.remoteAddress); !key.isEmpty()) callerKey = QStringLiteral("in:") + key;

    std::optional<int> slot;
    bool replaced = false;
    for (auto it = windows_.cbegin(); it != windows_.cend(); ++it) {
        if (it->callerKey != callerKey || it.key() == call.id) continue;
        const QString other = it.key();
        if (!callIsLive(other, sip_)) {
            slot = it->slot;
            replaced = true;
            tvplog::line(QStringLiteral("[Popup] Repeat leg of ") + callerKey + QStringLiteral(": replacing finished popup ") +
                         other + QStringLiteral(" with ") + call.id);
            closePopup(other, false);
        } else {
            tvplog::line(QStringLiteral("[Popup] Same caller ") + callerKey + QStringLiteral(" still live on ") + other +
                         QStringLiteral(" — cascading a second window"));
        }
        break;
    }

    while (callPopupCount() >= kCap) {
        auto oldest = windows_.cend();
        for (auto it = windows_.cbegin(); it != windows_.cend(); ++it)
            if (!it->isHistory && (oldest == windows_.cend() || it->openedAt < oldest->openedAt)) oldest = it;
        if (oldest == windows_.cend()) break;
        const QString key = oldest.key();
        tvplog::line(QStringLiteral("[Popup] Popup cap (") + QString::number(kCap) +
                     QStringLiteral(") reached — closing oldest ") + key);
        closePopup(key, true);
    }

    setupKeyboardMonitor();
    tvplog::line(QStringLiteral("[Popup] Showing floating window for call: ") + call.id);

    auto* model = new CallPopupModel(call.id, sip_, settings);
    model->setDataSource(dataSource_);
    model->setRecordingPlayer(playerGuard_ ? player_ : nullptr);
    QPointer<FloatingCallWindowController> self(this);
    const QString id = call.id;
    model->onDismiss = [self, id] {
        if (self) self->closePopup(id, true);
    };
    model->onHeightChange = [self, id](double height) {
        if (self) self->resizePopup(id, height);
    };
    model->onCancelAttention = [self] {
        if (self) self->cancelAttention();
    };
    model->onConsultationChanged = [self, id](const QString& consultation, const QString& source) {
        if (!self) return;
        if (CallPopupModel* other = self->model(consultation)) other->setConsultationFor(source);
        if (!source.isEmpty()) self->placeBeside(consultation, id);
    };

    auto* view = new QQuickView(&engine(), nullptr);
    model->setParent(view);
    view->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    view->setTitle(QStringLiteral("Call"));
    view->setColor(QGuiApplication::palette().color(QPalette::Window));
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(kPanelWidth, kPanelHeight);
    view->setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model)}});
    view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Talvane/Popups/CallPopupView.qml")));
    if (view->status() == QQuickView::Error)
        for (const auto& e : view->errors()) tvplog::line(QStringLiteral("[Popup] ") + e.toString());

    Popup popup;
    popup.view = view;
    popup.model = model;
    popup.callerKey = callerKey;
    popup.slot = slot.value_or(nextFreeSlot());
    popup.openedAt = ++openCounter_;
    popup.position = popupSettings.position;
    // Placed at the height its content asks for, so that the free place found fits it.
    if (auto* root = view->rootObject())
        if (const int fitted = fittedHeight(root->implicitHeight()); fitted > 0) view->resize(kPanelWidth, fitted);
    place(popup, popup.slot);
    windows_.insert(call.id, popup);

    model->start();
    view->show();
    view->raise();
    view->requestActivate();
    // The content reported its height while loading, before the window was known here: fit
    // the window now, or it keeps its first 400 and shows empty space under the buttons.
    if (auto* root = view->rootObject()) resizePopup(call.id, root->implicitHeight());
    if (!replaced) requestAttention(view);
}

void FloatingCallWindowController::setRecordingPlayer(RecordingPlayer* player) {
    player_ = player;
    playerGuard_ = player;
}

int FloatingCallWindowController::callPopupCount() const {
    int n = 0;
    for (const Popup& p : windows_) n += p.isHistory ? 0 : 1;
    return n;
}

QString FloatingCallWindowController::historyKey(const CallHistoryEntry& entry) {
    return QStringLiteral("history-") + entry.id.toString(QUuid::WithoutBraces).toUpper();
}

void FloatingCallWindowController::showHistoryPopup(const CallHistoryEntry& entry) {
    const QString key = historyKey(entry);
    if (auto it = windows_.find(key); it != windows_.end()) {
        if (it->view) {
            it->view->raise();
            it->view->requestActivate();
        }
        return;
    }
    const QString id = entry.id.toString(QUuid::WithoutBraces).toUpper();
    tvplog::line(QStringLiteral("[Popup] Showing history popup for entry: ") + id);
    SettingsManager* settings = settings_ ? settings_() : nullptr;
    CallPopupModel* model = CallPopupModel::forHistory(entry, sip_, settings);
    model->setDataSource(dataSource_);
    model->setRecordingPlayer(playerGuard_ ? player_ : nullptr);
    QPointer<FloatingCallWindowController> self(this);
    model->onDismiss = [self, key] {
        if (self) self->closePopup(key, true);
    };
    model->onHeightChange = [](double) {};  // the panel keeps its size unless the user resizes it

    auto* view = new QQuickView(&engine(), nullptr);
    model->setParent(view);
    // An ordinary titled, closable, resizable window, not kept above the others.
    view->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint);
    view->setTitle(QStringLiteral("Call History Details"));
    view->setColor(QGuiApplication::palette().color(QPalette::Window));
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(kPanelWidth, kPanelHeight);
    view->setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model)}});
    view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Talvane/Popups/CallPopupView.qml")));
    if (view->status() == QQuickView::Error)
        for (const auto& e : view->errors()) tvplog::line(QStringLiteral("[Popup] ") + e.toString());
    if (const auto frame = visibleFrame ? visibleFrame() : std::nullopt)
        view->setPosition(frame->left() + frame->width() / 2 - kPanelWidth / 2, frame->top() + frame->height() / 2 - kPanelHeight / 2);

    Popup popup;
    popup.view = view;
    popup.model = model;
    popup.isHistory = true;
    popup.openedAt = ++openCounter_;
    for (const QString& path : entry.recordingPaths) popup.recordings.push_back(QUrl::fromLocalFile(path));
    windows_.insert(key, popup);

    setupKeyboardMonitor();
    model->start();
    view->show();
    view->raise();
    view->requestActivate();
}

// The user closed a history panel: a playback of one of its recordings stops with it.
void FloatingCallWindowController::historyPanelClosed(const QString& key, bool closeView) {
    auto it = windows_.find(key);
    if (it == windows_.end()) return;
    QPointer<QQuickView> view = it->view;
    RecordingPlayer* player = playerGuard_ ? player_ : nullptr;
    if (player)
        for (const QUrl& u : std::as_const(it->recordings))
            if (player->isCurrent(u)) {
                player->stop();
                break;
            }
    forgetWindow(key);
    if (view) {
        if (closeView) view->close();  // already forgotten, so this close is not taken for the user's
        retire(view);
    }
}

// Pop-ups never stand over each other: a new one takes the first free place from the chosen
// corner (or the centre), first in the corner's column, under (or, from a bottom corner, over)
// the windows already there, then in the next column inwards. Where the area has such a place
// off the main window, the window takes that one, so the main window's tabs and gear stay in
// reach; only when none is left does a pop-up stand over the main window. A window keeps its
// place while the others open or close, so a button the user aims at does not move under the
// pointer; only a window that another one grows into moves on (see reflowColumn). When the
// screen has no free place left, a window is cascaded 28 points from the corner per slot.
std::optional<QPoint> FloatingCallWindowController::freePlaceInColumn(const Popup& popup, int x, bool offMain) const {
    const auto frame = visibleFrame ? visibleFrame() : std::nullopt;
    if (!frame || !popup.view) return std::nullopt;
    const QRect v = *frame;
    const int w = popup.view->width();
    const int h = popup.view->height();
    QList<QRect> taken;
    for (const Popup& other : windows_)
        if (!other.isHistory && other.view && other.view != popup.view) taken.push_back(other.view->geometry());
    const auto mainFrame = offMain && keepClearOf ? keepClearOf() : std::nullopt;
    const bool bottom = popup.position == PopupPosition::bottomLeft || popup.position == PopupPosition::bottomRight;
    const bool centre = popup.position == PopupPosition::center;
    // A place is free when it lies in the area and keeps a gap to every other window.
    const auto free = [&](const QRect& r) {
        if (!v.contains(r)) return false;
        const QRect spaced = r.adjusted(-kGap + 1, -kGap + 1, kGap - 1, kGap - 1);
        for (const QRect& t : taken)
            if (spaced.intersects(t)) return false;
        return !mainFrame || !r.intersects(*mainFrame);
    };
    // The column's first place, then the places next to each window already in it.
    QList<int> ys;
    ys.push_back(centre ? v.top() + v.height() / 2 - h / 2 : bottom ? v.top() + v.height() - h - kMargin : v.top() + kMargin);
    for (const QRect& t : taken) {
        if (t.right() < x || t.left() > x + w - 1) continue;
        if (!bottom || centre) ys.push_back(t.bottom() + 1 + kGap);
        if (bottom || centre) ys.push_back(t.top() - kGap - h);
    }
    if (mainFrame && mainFrame->right() >= x && mainFrame->left() <= x + w - 1) {
        // Clear of the main window: under or over it, in this column.
        ys.push_back(mainFrame->bottom() + 1 + kGap);
        ys.push_back(mainFrame->top() - kGap - h);
    }
    std::sort(ys.begin(), ys.end(), [&](int a, int b) { return bottom ? a > b : a < b; });
    for (const int y : ys)
        if (free(QRect(x, y, w, h))) return QPoint(x, y);
    return std::nullopt;
}

void FloatingCallWindowController::place(Popup& popup, int slot) const {
    const auto frame = visibleFrame ? visibleFrame() : std::nullopt;
    if (!frame || !popup.view) return;
    const QRect v = *frame;
    const int w = popup.view->width();
    const int h = popup.view->height();
    const bool right = popup.position == PopupPosition::topRight || popup.position == PopupPosition::bottomRight;
    const bool bottom = popup.position == PopupPosition::bottomLeft || popup.position == PopupPosition::bottomRight;
    const bool centre = popup.position == PopupPosition::center;
    const int columns = std::max(1, (v.width() - 2 * kMargin + kGap) / (w + kGap));
    const auto columnX = [&](int c) {
        if (centre) {
            // From the middle outwards: right, left, further right, further left.
            const int step = (c + 1) / 2 * (w + kGap) * (c % 2 == 1 ? 1 : -1);
            return v.left() + v.width() / 2 - w / 2 + step;
        }
        const int across = c * (w + kGap);
        return right ? v.left() + v.width() - w - kMargin - across : v.left() + kMargin + across;
    };
    const bool mainShown = keepClearOf && keepClearOf();
    for (const bool offMain : {true, false}) {
        if (offMain && !mainShown) continue;
        for (int c = 0; c < (centre ? 2 * columns + 1 : columns); ++c)
            if (const auto at = freePlaceInColumn(popup, columnX(c), offMain)) {
                popup.view->setPosition(*at);
                return;
            }
    }
    // No free place: cascaded from the corner, kept in the area.
    const int off = slot * kCascadeStep;
    const int leftX = v.left() + kMargin + off;
    const int rightX = std::max(v.left() + v.width() - w - kMargin - off, v.left());
    const int topY = std::min(v.top() + kMargin + off, std::max(v.top(), v.top() + v.height() - h));
    const int bottomY = std::max(v.top() + v.height() - h - kMargin - off, v.top());
    int x = right ? rightX : leftX;
    int y = bottom ? bottomY : topY;
    if (centre) {
        x = std::clamp(v.left() + v.width() / 2 - w / 2 + off, v.left(), std::max(v.left(), v.left() + v.width() - w));
        y = std::clamp(v.top() + v.height() / 2 - h / 2 + off, v.top(), std::max(v.top(), v.top() + v.height() - h));
    }
    popup.view->setPosition(x, y);
}

// A window in the middle grew into another: that one moves on to the next free place.
void FloatingCallWindowController::makeRoomAround(const QString& key) {
    const auto it = windows_.find(key);
    if (it == windows_.end() || !it->view) return;
    const QRect grown = it->view->geometry().adjusted(-kGap + 1, -kGap + 1, kGap - 1, kGap - 1);
    for (auto other = windows_.begin(); other != windows_.end(); ++other) {
        if (other.key() == key || other->isHistory || !other->view || !other->view->geometry().intersects(grown)) continue;
        tvplog::line(QStringLiteral("[Popup] Window for call ") + other.key() + QStringLiteral(" moves aside for ") + key);
        place(*other, other->slot);
    }
}

// The windows of a corner's column stand one after the other from the corner. When one grows,
// those after it move on, each just clear of the one before, and stay in the column while it
// has room for them; one the column has no room left for goes to the next free place. When it
// shrinks again, the windows it moved on come back up towards where they stood, each just clear
// of the one before, and one moved out of the column comes back once the column has room for it
// (a closing window moves nothing, as ever).
// Only a window some other one moved on comes back, and only as that one shrinks: a window
// never moves towards the corner on its own or while another opens, and one the user moved
// stays where the user put it.
void FloatingCallWindowController::reflowColumn(const QString& key, bool shrank) {
    const auto it = windows_.constFind(key);
    if (it == windows_.cend() || !it->view) return;
    if (it->position == PopupPosition::center) {
        makeRoomAround(key);
        return;
    }
    const auto frame = visibleFrame ? visibleFrame() : std::nullopt;
    const bool bottom = it->position == PopupPosition::bottomLeft || it->position == PopupPosition::bottomRight;
    const QRect grown = it->view->geometry();
    // The column's windows after this one, nearest first.
    QList<QString> after;
    for (auto other = windows_.cbegin(); other != windows_.cend(); ++other) {
        if (other.key() == key || other->isHistory || !other->view || other->position != it->position) continue;
        const QRect g = other->view->geometry();
        if (g.x() != grown.x() || (bottom ? g.bottom() > grown.bottom() : g.top() < grown.top())) continue;
        after.push_back(other.key());
    }
    std::sort(after.begin(), after.end(), [&](const QString& a, const QString& b) {
        const QRect ga = windows_.value(a).view->geometry(), gb = windows_.value(b).view->geometry();
        return bottom ? ga.bottom() > gb.bottom() : ga.top() < gb.top();
    });
    // Whether a place lies in the area and keeps a gap to every other window.
    const auto free = [&](const QString& self, const QRect& r) {
        if (frame && !frame->contains(r)) return false;
        const QRect spaced = r.adjusted(-kGap + 1, -kGap + 1, kGap - 1, kGap - 1);
        for (auto other = windows_.cbegin(); other != windows_.cend(); ++other)
            if (other.key() != self && !other->isHistory && other->view && spaced.intersects(other->view->geometry())) return false;
        return true;
    };
    // The window that shrank, and those after it that came back up in this pass: the windows
    // one of them moved on follow it.
    QSet<QString> returning{key};
    // How far the next window may reach: its top (its bottom, from a bottom corner).
    int edge = bottom ? grown.top() - kGap : grown.bottom() + 1 + kGap;
    for (const QString& k : after) {
        Popup& p = windows_[k];
        QRect g = p.view->geometry();
        if (movedByUser(p)) {
            p.restEdge.reset();
            p.homeColumn.reset();
            p.movedTo.reset();
        }
        if (bottom ? g.bottom() + 1 > edge : g.top() < edge) {
            const int stood = bottom ? g.bottom() : g.top();
            if (bottom)
                g.moveBottom(edge - 1);
            else
                g.moveTop(edge);
            if (frame && !frame->contains(g)) {
                tvplog::line(QStringLiteral("[Popup] Window for call ") + k + QStringLiteral(" has no room left in its column beside ") + key);
                place(p, p.slot);
                p.restEdge.reset();
                if (p.view->x() != grown.x()) {
                    p.homeColumn = grown.x();
                    p.movedTo = p.view->position();
                }
                continue;
            }
            tvplog::line(QStringLiteral("[Popup] Window for call ") + k + QStringLiteral(" moves on in its column for ") + key);
            if (!p.restEdge) p.restEdge = stood;
            p.pushedBy = key;
            p.view->setPosition(g.topLeft());
            p.movedTo = g.topLeft();
        } else if (shrank && p.restEdge && returning.contains(p.pushedBy)) {
            const int target = bottom ? std::min(*p.restEdge, edge - 1) : std::max(*p.restEdge, edge);
            QRect back = g;
            if (bottom)
                back.moveBottom(target);
            else
                back.moveTop(target);
            if ((bottom ? back.bottom() > g.bottom() : back.top() < g.top()) && free(k, back)) {
                tvplog::line(QStringLiteral("[Popup] Window for call ") + k + QStringLiteral(" comes back up in its column for ") + key);
                p.view->setPosition(back.topLeft());
                p.movedTo = back.topLeft();
                if (target == *p.restEdge) p.restEdge.reset();
                returning.insert(k);
                g = back;
            }
        }
        edge = bottom ? g.top() - kGap : g.bottom() + 1 + kGap;
    }
    if (shrank) returnToColumn(key, grown.x());
}

bool FloatingCallWindowController::movedByUser(const Popup& popup) {
    return popup.view && popup.movedTo && popup.view->position() != *popup.movedTo;
}

// As the window of `key` shrank: it, and the windows moved out of its column, go back to their
// columns where these have room for them again, the earliest opened first.
void FloatingCallWindowController::returnToColumn(const QString& key, int column) {
    QList<QString> out;
    for (auto other = windows_.begin(); other != windows_.end(); ++other) {
        if (!other->homeColumn || !other->view || (other.key() != key && *other->homeColumn != column)) continue;
        if (movedByUser(*other)) {
            other->homeColumn.reset();
            other->movedTo.reset();
            continue;
        }
        out.push_back(other.key());
    }
    std::sort(out.begin(), out.end(), [&](const QString& a, const QString& b) { return windows_[a].openedAt < windows_[b].openedAt; });
    for (const QString& k : out) {
        Popup& p = windows_[k];
        if (const auto at = freePlaceInColumn(p, *p.homeColumn, false)) {
            tvplog::line(QStringLiteral("[Popup] Window for call ") + k + QStringLiteral(" goes back to its column"));
            p.view->setPosition(*at);
            p.homeColumn.reset();
            p.movedTo.reset();
        }
    }
}

void FloatingCallWindowController::placeBeside(const QString& key, const QString& besideKey) {
    const auto it = windows_.constFind(key);
    const auto by = windows_.constFind(besideKey);
    if (it == windows_.cend() || by == windows_.cend() || !it->view || !by->view) return;
    const QRect source = by->view->geometry();
    const QRect self = it->view->geometry();
    // Inwards: to the left of a window on the right, to the right of one on the left or in the
    // centre; level with its top, or with its bottom for the bottom corners.
    const bool right = by->position == PopupPosition::topRight || by->position == PopupPosition::bottomRight;
    const bool bottom = by->position == PopupPosition::bottomLeft || by->position == PopupPosition::bottomRight;
    int x = right ? source.left() - kGap - self.width() : source.right() + 1 + kGap;
    const int y = bottom ? source.bottom() + 1 - self.height() : source.top();
    if (const auto frame = visibleFrame ? visibleFrame() : std::nullopt)
        x = std::clamp(x, frame->left(), std::max(frame->left(), frame->right() + 1 - self.width()));
    it->view->setPosition(x, y);
}

int FloatingCallWindowController::nextFreeSlot() const {
    QSet<int> used;
    for (const Popup& p : windows_)
        if (!p.isHistory) used.insert(p.slot);
    int slot = 0;
    while (used.contains(slot)) ++slot;
    return slot;
}

void FloatingCallWindowController::closePopup(const QString& keyRef, bool cancel) {
    const QString key = keyRef;  // the caller's text may live in the map entry removed below
    auto it = windows_.find(key);
    if (it == windows_.end()) return;
    if (it->isHistory) {
        historyPanelClosed(key, true);
        tvplog::line(QStringLiteral("[Popup] Closed window for call: ") + key);
        return;
    }
    if (cancel) cancelAttention();
    // Forgotten before it closes, so the close is not taken for the user's (which hangs up).
    QPointer<QQuickView> view = it->view;
    forgetWindow(key);
    if (view) {
        view->close();
        retire(view);
    }
    tvplog::line(QStringLiteral("[Popup] Closed window for call: ") + key);
}

void FloatingCallWindowController::forgetWindow(const QString& key) { windows_.remove(key); }

// The user closed the window (the desktop's close): its call is hung up, whichever call is
// current, and the window is forgotten.
void FloatingCallWindowController::windowClosedByUser(QString key) {
    tvplog::line(QStringLiteral("[Popup] Window closing for call: ") + key + QStringLiteral(" - hanging up call"));
    auto it = windows_.find(key);
    QPointer<QQuickView> view = it != windows_.end() ? it->view : nullptr;
    if (sip_) {
        std::optional<ActiveCall> found;
        for (const ActiveCall& c : sip_->activeCalls())
            if (c.id == key) {
                found = c;
                break;
            }
        if (!found)
            if (const auto c = sip_->incomingCall(); c && c->id == key) found = c;
        if (!found)
            if (const auto c = sip_->currentCall(); c && c->id == key) found = c;
        if (found) (void)sip_->hangup(*found);
    }
    forgetWindow(key);
    if (view) retire(view);
}

void FloatingCallWindowController::retire(QQuickView* view) {
    retired_.removeAll(QPointer<QQuickView>());
    retired_.push_back(view);
    // Once the window is gone (deleteLater has run), what its scene held goes back, at the
    // next turn of the event loop, off the call's path.
    connect(view, &QObject::destroyed, this, &FloatingCallWindowController::giveBackMemory, Qt::QueuedConnection);
    view->deleteLater();
}

// With no window open, the pop-ups' engine goes whole (its types, scripts and caches) and
// the next pop-up loads into a new one; otherwise only the script heap's garbage goes. Then
// the freed pages go back to the system, so a long session does not keep the peak of every
// burst of pop-ups.
void FloatingCallWindowController::giveBackMemory() {
    if (!engine_) return;
    for (const QPointer<QQuickView>& v : std::as_const(retired_))
        if (v) return;  // another one is still on its way out; its own turn comes
    if (windows_.isEmpty())
        engine_.reset();
    else
        engine_->collectGarbage();
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

void FloatingCallWindowController::resizePopup(const QString& key, double contentHeight) {
    auto it = windows_.find(key);
    if (it == windows_.end() || !it->view || it->isHistory) return;
    QQuickView* view = it->view;
    const auto frame = visibleFrame ? visibleFrame() : std::nullopt;
    const double target = fittedHeightExact(contentHeight);
    const int t = static_cast<int>(std::lround(target));
    const QRect old = view->geometry();
    if (std::abs(target - old.height()) < 1) return;
    int y = old.y();
    switch (it->position) {
    case PopupPosition::bottomLeft:
    case PopupPosition::bottomRight: y = old.y() + old.height() - t; break;  // the bottom edge stays
    case PopupPosition::center:
        // Its own middle stays: the first window's is the area's, a further one's beside or
        // under it.
        y = old.y() + old.height() / 2 - t / 2;
        if (frame) y = std::clamp(y, frame->top(), std::max(frame->top(), frame->top() + frame->height() - t));
        break;
    case PopupPosition::topLeft:
    case PopupPosition::topRight: break;  // the top edge stays
    }
    const bool wasWhereMoved = it->movedTo && !movedByUser(*it);
    view->setGeometry(old.x(), y, old.width(), t);
    if (wasWhereMoved) it->movedTo = view->position();  // the controller's own move, not the user's
    keepInArea(key, old.x());
    reflowColumn(key, t < old.height());
}

// A window of a corner's column that grew past the area's far edge (the last of a column
// opening its keypad) moves back towards its corner as far as it must, where that keeps it
// clear of the windows before it; otherwise it goes to the next free place, and comes back to
// its column when it shrinks.
void FloatingCallWindowController::keepInArea(const QString& key, int column) {
    const auto it = windows_.find(key);
    const auto frame = visibleFrame ? visibleFrame() : std::nullopt;
    if (it == windows_.end() || !it->view || !frame || it->position == PopupPosition::center) return;
    QRect g = it->view->geometry();
    if (frame->contains(g)) return;
    const bool bottom = it->position == PopupPosition::bottomLeft || it->position == PopupPosition::bottomRight;
    if (bottom)
        g.moveTop(std::max(frame->top(), std::min(g.top(), frame->bottom() + 1 - g.height())));
    else
        g.moveBottom(std::min(frame->bottom(), std::max(g.bottom(), frame->top() + g.height() - 1)));
    bool clear = frame->contains(g);
    const QRect spaced = g.adjusted(-kGap + 1, -kGap + 1, kGap - 1, kGap - 1);
    for (auto other = windows_.cbegin(); clear && other != windows_.cend(); ++other)
        if (other.key() != key && !other->isHistory && other->view && spaced.intersects(other->view->geometry())) clear = false;
    if (clear) {
        if (it->movedTo && !movedByUser(*it)) it->movedTo = g.topLeft();
        it->view->setPosition(g.topLeft());
        return;
    }
    tvplog::line(QStringLiteral("[Popup] Window for call ") + key + QStringLiteral(" has no room left in its column"));
    place(*it, it->slot);
    it->restEdge.reset();
    if (it->view->x() != column) {
        it->homeColumn = column;
        it->movedTo = it->view->position();
    }
}

double FloatingCallWindowController::fittedHeightExact(double contentHeight) const {
    if (const auto frame = visibleFrame ? visibleFrame() : std::nullopt)
        return std::max(1.0, std::min(contentHeight, double(frame->height() - 40)));
    return contentHeight > 860 ? 860 : std::max(contentHeight, 1.0);
}

int FloatingCallWindowController::fittedHeight(double contentHeight) const {
    return contentHeight > 0 ? static_cast<int>(std::lround(fittedHeightExact(contentHeight))) : 0;
}

void FloatingCallWindowController::requestAttention(QQuickView* view) {
    ++attentionRequests_;
    attentionRequestId_ = attentionRequests_;
    view->alert(0);  // until the window is activated
}

void FloatingCallWindowController::cancelAttention() {
    if (attentionRequestId_ == 0) return;
    attentionRequestId_ = 0;
    ++attentionCancels_;
}

void FloatingCallWindowController::setupKeyboardMonitor() {
    if (keyboardMonitor_ || !qApp) return;
    qApp->installEventFilter(this);
    keyboardMonitor_ = true;
    tvplog::line(QStringLiteral(" [Keyboard] DTMF monitor installed"));
}

// A digit, "*" or "#" typed into a pop-up window (not into its text field) goes to that
// pop-up's own call as a tone and not to the window.
bool FloatingCallWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::Close) return false;
    auto* window = qobject_cast<QQuickView*>(watched);
    if (!window) return false;
    for (auto it = windows_.cbegin(); it != windows_.cend(); ++it) {
        if (it->view != window) continue;
        if (event->type() == QEvent::Close) {
            if (it->isHistory)
                historyPanelClosed(it.key(), false);
            else
                windowClosedByUser(it.key());
            return false;
        }
        if (QQuickItem* focus = window->activeFocusItem(); focus && (focus->flags() & QQuickItem::ItemAcceptsInputMethod))
            return false;
        return it->model->keyTyped(static_cast<QKeyEvent*>(event)->text());
    }
    return false;
}

QQuickWindow* FloatingCallWindowController::window(const QString& key) const {
    const auto it = windows_.find(key);
    return it == windows_.end() ? nullptr : it->view.data();
}

CallPopupModel* FloatingCallWindowController::model(const QString& key) const {
    const auto it = windows_.find(key);
    return it == windows_.end() ? nullptr : it->model;
}

std::optional<int> FloatingCallWindowController::slotOf(const QString& key) const {
    const auto it = windows_.find(key);
    if (it == windows_.end() || it->isHistory) return std::nullopt;
    return it->slot;
}

#include "moc_popupcontroller.cpp"
