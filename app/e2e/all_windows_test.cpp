// Every window of the application, opened and used once with real X input under Xvfb and
// openbox, against the peers fixture's Kamailio and baresip answerer (201 is bob) and a SIPp
// caller: the main window's tabs, menus and banners, the feedback window, every page of the
// settings window with its sheets, menus and questions, an outgoing call's pop-up with its
// keypad and transfer panel, an incoming call's, a history entry's detail window and the
// question closing the main window during a call asks. Each control of each is clicked once
// where a click is harmless (no quitting, removing, sending or calling out), each menu, list
// or sheet a click opens is used the same way and closed again, and no window may log a QML
// warning or error ("is not installed", "ReferenceError", "TypeError", "Binding loop",
// "Cannot read property"), and no text, in any window (the call pop-ups, their transfer panel
// and the Missed tab of a phone no exchange provisioned included), may read below 4.5:1 as the
// screen draws it: its strongest pixel against the commonest colour around it, so a small
// caption's soft strokes count as drawn. Screenshots of each go to
// build/screenshots/e2e/all-windows-*.png.
// The test never skips: without the peers it fails, as a user would.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "sipp_process.hpp"

#include "calls/sipmanager.hpp"
#include "e2e/driver.hpp"
#include "e2e/flows.hpp"
#include "maintenance/feedbackmanager.hpp"
#include "maintenance/tests/portalstandin.hpp"
#include "maintenance/tests/updatetestsupport.hpp"
#include "maintenance/updatemanager.hpp"
#include "popups/popupcontroller.hpp"
#include "provisioning/adminpolicy.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "provisioning/tests/relaystandin.hpp"
#include "settings/models/callhistory.hpp"
#include "settings/store/files.hpp"
#include "settings/store/jsonfilestore.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/models/secret.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings-window/updatemanagersource.hpp"
#include "shell/appdelegate.hpp"
#include "shell/provisionintake.hpp"
#include "shell/application.hpp"
#include "shell/shellwindows.hpp"
#include "shell/singleinstance.hpp"
#include "state/appstate.hpp"
#include "testing/keyring.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QQuickWindow>
#include <QSet>
#include <QStyleHints>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

namespace all_windows_e2e_test {

using namespace talvane::e2e;
namespace interop = kelvor::interop;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

QString textOf(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

// How long a view may take to appear after the input that opens it: a wait that ends as soon
// as it appears, long enough for a machine busy with other test programs.
constexpr int kAppears = 10000;

bool shown(QQuickItem& item) {
    for (QQuickItem* at = &item; at; at = at->parentItem())
        if (!at->isVisible() || at->opacity() == 0) return false;
    return item.width() > 0 && item.height() > 0 && item.window() && item.window()->isVisible();
}

// What a person can click: buttons (switches, check boxes, menu items and tabs are buttons),
// pickers, text fields, sliders and the mouse areas views put under a row or a segment.
bool isControl(QQuickItem& item) {
    for (const char* kind : {"QQuickAbstractButton", "QQuickComboBox", "QQuickTextInput", "QQuickTextEdit",
                             "QQuickSpinBox", "QQuickSlider", "QQuickMouseArea"})
        if (item.inherits(kind)) return true;
    return false;
}
bool isPopupItem(QQuickItem& item) { return item.inherits("QQuickPopupItem"); }

// The controls under `root` in tree order; a control's own parts (a combo box's field, a spin
// box's buttons) are not controls of their own, nor is what lies in a popup (walked when open).
void controlsUnder(QQuickItem& root, QList<QPointer<QQuickItem>>& out, bool top = true) {
    for (QQuickItem* child : root.childItems()) {
        if (!child->isVisible() || isPopupItem(*child)) continue;
        if (isControl(*child)) {
            out << child;
            continue;
        }
        controlsUnder(*child, out, false);
    }
    (void)top;
}

// The popups open in the application's windows now (tool tips aside: they come and go with
// the pointer), each as its popup object.
QList<QObject*> openPopups() {
    QList<QObject*> out;
    std::function<void(QObject&)> visit = [&](QObject& node) {
        if (node.inherits("QQuickPopup") && !node.inherits("QQuickToolTip") && node.property("opened").toBool())
            out << &node;
        for (QObject* child : node.children())
            if (!child->isWindowType()) visit(*child);
    };
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (auto* quick = qobject_cast<QQuickWindow*>(window); quick && quick->isVisible()) visit(*quick);
    return out;
}
QQuickItem* popupFrame(QObject& popup) {
    QQuickItem* content = qvariant_cast<QQuickItem*>(popup.property("contentItem"));
    while (content && !isPopupItem(*content)) content = content->parentItem();
    return content;
}
QList<QQuickWindow*> shownWindows() {
    QList<QQuickWindow*> out;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (auto* quick = qobject_cast<QQuickWindow*>(window); quick && quick->isVisible()) out << quick;
    return out;
}

// ---- contrast, as the screen shows it

// WCAG's relative luminance and contrast ratio.
double luminance(QColor c) {
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(QColor a, QColor b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
QColor over(QColor top, double alpha, QColor below) {
    return QColor::fromRgbF(top.redF() * alpha + below.redF() * (1 - alpha), top.greenF() * alpha + below.greenF() * (1 - alpha),
                            top.blueF() * alpha + below.blueF() * (1 - alpha));
}

// The part of the item its clipping ancestors and its window let show, in window pixels.
QRectF visibleRect(QQuickItem& item) {
    QRectF rect = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
    for (QQuickItem* at = item.parentItem(); at; at = at->parentItem())
        if (at->clip()) rect &= at->mapRectToScene(QRectF(0, 0, at->width(), at->height()));
    if (QQuickWindow* window = item.window()) rect &= QRectF(0, 0, window->width(), window->height());
    return rect;
}

// The open popup of that object name, or null.
QObject* openPopupNamed(const QString& name) {
    for (QObject* popup : openPopups())
        if (popup->objectName() == name) return popup;
    return nullptr;
}

// The message box the application shows now (a question of the shell), or null.
QMessageBox* shownMessageBox() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
    return nullptr;
}

// The items under `root` whose object name starts with `prefix`, in tree order.
QList<QQuickItem*> itemsNamedLike(QQuickItem& root, const QString& prefix) {
    QList<QQuickItem*> out;
    std::function<void(QQuickItem&)> visit = [&](QQuickItem& item) {
        if (item.objectName().startsWith(prefix) && item.isVisible()) out << &item;
        for (QQuickItem* child : item.childItems()) visit(*child);
    };
    visit(root);
    return out;
}

// Every shown text of the window whose colour, as drawn over the background the screen shows
// under it (the commonest colour of its box), reads below 4.5:1 (3:1 for large text), each as
// "where: "text" #fg on #bg 2.20:1". Symbols of the icon font, disabled controls' texts and
// texts that show less than their whole box are left out.
QStringList lowContrast(QQuickWindow& window, const QImage& picture, const QString& where) {
    QStringList out;
    if (picture.isNull()) return out;
    const qreal ratio = window.devicePixelRatio();
    // What open popups cover is not seen; what lies in them is.
    QList<QQuickItem*> frames;
    for (QObject* popup : openPopups())
        if (QQuickItem* frame = popupFrame(*popup); frame && frame->window() == &window) frames << frame;
    const auto covered = [&](QQuickItem& item, const QRectF& rect) {
        for (QQuickItem* frame : frames) {
            bool inside = false;
            for (QQuickItem* at = &item; at && !inside; at = at->parentItem()) inside = at == frame;
            if (!inside && frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height())).intersects(rect)) return true;
        }
        return false;
    };
    std::function<void(QQuickItem&, double)> visit = [&](QQuickItem& item, double opacity) {
        if (!item.isVisible()) return;
        opacity *= item.opacity();
        if (opacity <= 0.01) return;
        for (QQuickItem* child : item.childItems()) visit(*child, opacity);
        const bool isText = item.inherits("QQuickText") || item.inherits("QQuickTextInput") || item.inherits("QQuickTextEdit");
        if (!isText || !item.isEnabled()) return;
        const QString text = item.property("text").toString().trimmed();
        if (text.isEmpty()) return;
        const QFont font = item.property("font").value<QFont>();
        if (font.family() == QLatin1String("Material Design Icons")) return;
        const QRectF full = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
        const QRectF shown = visibleRect(item);
        if (shown.isEmpty() || shown.width() * shown.height() < 0.9 * full.width() * full.height()) return;
        if (covered(item, shown)) return;
        const QRect box = QRectF(shown.x() * ratio, shown.y() * ratio, shown.width() * ratio, shown.height() * ratio)
                              .toAlignedRect() & picture.rect();
        if (box.width() < 2 || box.height() < 2) return;
        // The background: the commonest colour of the ring just around the box (a large glyph
        // may fill most of its own box).
        const QRect ring = box.adjusted(-1, -1, 1, 1) & picture.rect();
        QHash<QRgb, int> counts;
        for (int x = ring.left(); x <= ring.right(); ++x) {
            ++counts[picture.pixel(x, ring.top()) | 0xff000000u];
            ++counts[picture.pixel(x, ring.bottom()) | 0xff000000u];
        }
        for (int y = ring.top() + 1; y < ring.bottom(); ++y) {
            ++counts[picture.pixel(ring.left(), y) | 0xff000000u];
            ++counts[picture.pixel(ring.right(), y) | 0xff000000u];
        }
        QRgb commonest = 0;
        int most = -1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > most) {
                most = it.value();
                commonest = it.key();
            }
        const QColor background = QColor::fromRgb(commonest);
        const QColor declared = item.property("color").value<QColor>();
        const QColor laid = over(declared, declared.alphaF() * opacity, background);
        // The glyphs as the screen draws them: the pixel of the box that stands out most from
        // the background. A small text's strokes are thinner than a pixel and never reach the
        // colour they are drawn in, so the declared colour alone overstates them.
        QColor drawn = background;
        double strongest = 1.0;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) {
                const QColor pixel = QColor::fromRgb(picture.pixel(x, y) | 0xff000000u);
                if (const double c = contrast(pixel, background); c > strongest) {
                    strongest = c;
                    drawn = pixel;
                }
            }
        if (contrast(laid, background) < strongest) drawn = laid;
        const double pixels = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0;
        const bool large = pixels >= 24 || (pixels >= 18.66 && font.weight() >= QFont::Bold);
        const double ratioFound = contrast(drawn, background);
        // The screen's 8-bit channels move a pair's ratio by up to about 0.02 either way.
        if (ratioFound < (large ? 3.0 : 4.5) - 0.02)
            out << QStringLiteral("%1: \"%2\" %3 on %4 %5:1")
                       .arg(where, text.left(60), drawn.name(), background.name(), QString::number(ratioFound, 'f', 2));
    };
    // Under a modal popup the window is dimmed and out of use: only the popup is read.
    QQuickItem* top = window.contentItem();
    for (QObject* popup : openPopups())
        if (popup->property("modal").toBool())
            if (QQuickItem* frame = popupFrame(*popup); frame && frame->window() == &window) top = frame;
    double opacity = 1.0;
    for (QQuickItem* at = top->parentItem(); at; at = at->parentItem()) opacity *= at->opacity();
    visit(*top, opacity);
    return out;
}

// What names a control in the walk's log: its object name, else its text, else its kind.
QString nameOf(QQuickItem& item) {
    if (!item.objectName().isEmpty()) return item.objectName();
    const QString text = item.property("text").toString();
    if (!text.isEmpty() && !item.inherits("QQuickTextInput") && !item.inherits("QQuickTextEdit")) return u'"' + text + u'"';
    const QString icon = item.property("iconName").toString();
    if (!icon.isEmpty()) return QStringLiteral("icon ") + icon;
    return QString::fromLatin1(item.metaObject()->className()).section(u'_', 0, 0);
}

// Clicks every control of a view once, uses what each click opens (a popup, a sheet, a
// window) the same way and closes it again. `harmful` names the controls a click must not
// reach (it quits, removes, sends, calls out or leaves the view).
class Walk {
public:
    std::function<bool(QQuickItem&)> harmful;
    QStringList clicked;   // "where: control" for each click
    QStringList problems;  // what could not be done, in words
    QStringList shortfalls;  // texts below their contrast, as lowContrast says them
    QSet<QObject*> done;
    int shots = 0;

    // A screenshot of the window, kept under `name`, and its texts' contrast checked.
    void look(QQuickWindow& window, const QString& name) {
        // A frame drawn after what the items now say: a window used again (a history entry's
        // shows another entry) may still show the last one.
        // On top: what covers it on the screen is not what it shows.
        window.raise();
        bool drawn = false;
        const QMetaObject::Connection swap =
            QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] { drawn = true; }, Qt::DirectConnection);
        window.update();
        waitFor([&] { return drawn; }, 2000);
        QObject::disconnect(swap);
        QTest::qWait(50);
        const QImage picture = grab(window);
        screenshot(window, name);
        for (const QString& low : lowContrast(window, picture, name))
            if (!shortfalls.contains(low)) shortfalls << low;
    }

    // Walks `root`; false when the view went away under a click (the caller opens it again
    // and walks on: what was clicked is not clicked again).
    bool run(QQuickItem& root, const QString& where, int depth = 0) {
        const QPointer<QQuickItem> view(&root);
        QList<QPointer<QQuickItem>> controls;
        controlsUnder(root, controls);
        for (const QPointer<QQuickItem>& control : controls) {
            if (!view || !shown(*view)) return false;
            if (!control || done.contains(control) || !shown(*control) || !control->isEnabled()) continue;
            done.insert(control);
            if (harmful && harmfulHere(*control, root)) continue;
            const QString label = where + QStringLiteral(": ") + nameOf(*control);
            // A named control the view made again (a list's row after a change) had its click.
            if (!control->objectName().isEmpty() && clicked.contains(label)) continue;
            if (!scrollIntoView(*control)) {
                problems << label + QStringLiteral(" cannot be brought into view");
                continue;
            }
            const QList<QObject*> popupsBefore = openPopups();
            const QList<QQuickWindow*> windowsBefore = shownWindows();
            QQuickWindow* window = control->window();
            if (!click(*control)) {
                problems << label + QStringLiteral(" could not be clicked");
                continue;
            }
            clicked << label;
            QTest::qWait(120);
            for (QObject* popup : openPopups()) {
                if (popupsBefore.contains(popup)) continue;
                usePopup(*popup, *control, label, depth);
            }
            // A window that opens on a single click comes after the double-click interval, so
            // the click before this one may open its window now too: once one came, what else
            // comes is awaited, and the last opened (on top) is looked at first.
            const auto opened = [&] {
                QList<QQuickWindow*> out;
                for (QQuickWindow* shownWindow : shownWindows())
                    if (!windowsBefore.contains(shownWindow) && shownWindow != window) out.prepend(shownWindow);
                return out;
            };
            if (!opened().isEmpty()) QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
            for (QQuickWindow* newWindow : opened()) useWindow(*newWindow, label, depth);
        }
        return true;
    }

    // Closes a popup as a person does: Escape where it closes on Escape, else its Cancel,
    // Close or Done button; whether it went.
    bool closePopup(QObject& popup, QQuickWindow& window) {
        const QPointer<QObject> held(&popup);
        const auto gone = [&] { return !held || !held->property("opened").toBool(); };
        constexpr int kCloseOnEscape = 0x10;  // Popup.CloseOnEscape
        if (popup.property("closePolicy").toInt() & kCloseOnEscape) {
            press(window, Qt::Key_Escape);
            if (waitFor(gone, 3000)) return true;
        }
        if (QQuickItem* frame = popupFrame(popup)) {
            for (const char* way : {"Cancel", "Close", "Done", "OK", "Keep Calling", "Not Now"}) {
                QQuickItem* button = buttonWithText(*frame, QString::fromLatin1(way));
                if (!button) continue;
                click(*button);
                if (waitFor(gone, 3000)) return true;
            }
        }
        return gone();
    }

private:
    // The control, or a part of the view it lies in (a round call button's face), is harmful.
    bool harmfulHere(QQuickItem& control, QQuickItem& root) const {
        for (QQuickItem* at = &control; at && at != &root; at = at->parentItem())
            if (harmful(*at)) return true;
        return false;
    }

    static QQuickItem* buttonWithText(QQuickItem& under, const QString& text) {
        if (under.inherits("QQuickAbstractButton") && under.property("text").toString() == text && shown(under) &&
            under.isEnabled())
            return &under;
        for (QQuickItem* child : under.childItems())
            if (QQuickItem* found = buttonWithText(*child, text)) return found;
        return nullptr;
    }

    void usePopup(QObject& popup, QQuickItem& opener, const QString& label, int depth) {
        QQuickItem* frame = popupFrame(popup);
        QQuickWindow* window = frame ? frame->window() : nullptr;
        if (!frame || !window) return;
        const QPointer<QObject> held(&popup);
        const QPointer<QQuickItem> openedBy(&opener);
        const auto isOpen = [&] { return held && held->property("opened").toBool(); };
        QTest::qWait(250);  // the opening transition
        look(*window, QStringLiteral("all-windows-%1").arg(++shots, 3, 10, QLatin1Char('0')));
        // A menu's items and a sheet's controls, one level deep (a picker inside a sheet opens
        // and closes; what a picker's items do is the picker's own business). A menu closes
        // after each choice: it is opened again for the next.
        const bool pickerList = popup.parent() && popup.parent()->inherits("QQuickComboBox");
        if (depth == 0 && !pickerList) {
            for (int opening = 0; opening < 8; ++opening) {
                if (run(*frame, label + QStringLiteral(" >"), depth + 1) || !openedBy || !shown(*openedBy)) break;
                waitFor([&] { return !isOpen(); }, 2000);
                click(*openedBy);
                if (!waitFor(isOpen, kAppears)) break;
                QTest::qWait(250);
            }
        }
        if (isOpen() && !closePopup(*held, *window))
            problems << label + QStringLiteral(" opened a popup that neither Escape nor a Cancel/Close button closes");
    }

    void useWindow(QQuickWindow& opened, const QString& label, int depth) {
        const QPointer<QQuickWindow> held(&opened);
        waitFor([&] { return !held || held->isExposed(); }, kAppears);
        if (!held) return;
        QTest::qWait(250);
        look(opened, QStringLiteral("all-windows-%1").arg(++shots, 3, 10, QLatin1Char('0')));
        // The window's own controls are walked where the test opens it on purpose.
        (void)depth;
        opened.close();
        if (!waitFor([&] { return !held || !held->isVisible(); }, 3000))
            problems << label + QStringLiteral(" opened a window that does not close");
    }
};

class AllWindows : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peersRun()) << "KELVOR_PEERS_RUN is not set: the end-to-end test runs through ctest's peers "
                                   "fixture (Kamailio and baresip), and fails without them";
        ASSERT_TRUE(realInput()) << "the driver has no X display with XTEST: the test runs under xvfb-run";
        const QString folder = appfiles::applicationFolder();
        ASSERT_TRUE(appfiles::ensurePrivateFolder(folder));
        // A history with each kind of outcome, a contact and two busy-lamp keys (one for an
        // extension nobody has), as an earlier run would have left them.
        const auto entry = [](const QString& number, const QString& name, CallDirection direction, int minutesAgo,
                              double duration, bool answered, std::optional<QString> reason, bool rejected) {
            CallHistoryEntry e;
            e.remoteAddress = number;
            e.displayName = name;
            e.direction = direction;
            e.timestamp = QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo);
            e.duration = duration;
            e.wasAnswered = answered;
            e.failureReason = std::move(reason);
            e.wasRejected = rejected;
            return e.toJson();
        };
        const QJsonArray history{
            entry("201", "Bob", CallDirection::outgoing, 3, 65, true, std::nullopt, false),
            entry("0721000000", "", CallDirection::outgoing, 5, 0, false, QStringLiteral("486 Busy Here"), false),
            entry("0722000000", "Carol", CallDirection::incoming, 8, 0, false, std::nullopt, false),
            entry("0723000000", "Dan", CallDirection::incoming, 12, 0, false, std::nullopt, true),
            entry("299", "", CallDirection::outgoing, 20, 0, false, QStringLiteral("404 Not Found"), false),
        };
        write(folder + "/history.json", QJsonDocument(history).toJson(QJsonDocument::Compact));
        write(folder + "/address_book.json",
              R"([{"id":"e2e-bob","name":"Local Bob","phoneNumbers":["201"],"emails":["bob@example.org"]}])");
        write(folder + "/blf.json", R"([{"id":"6c1f1a52-3a8e-4bb5-9a39-1c2b8f0c2a01","extension_":"201","displayName":"Bob"},)"
                                    R"({"id":"6c1f1a52-3a8e-4bb5-9a39-1c2b8f0c2a02","extension_":"298","displayName":"Nobody"}])");
        if (HasFatalFailure()) return;
        // An account an earlier launch sealed under the keyring's key, and the keyring locked
        // since: the launch starts with its accounts locked.
        {
            SettingsManager store;
            SIPAccount erin;
            erin.name = QStringLiteral("Desk of erin");
            erin.username = QStringLiteral("erin");
            erin.password = SecretText::fromString(QStringLiteral("erinpw"));
            erin.domain = QStringLiteral("127.0.0.1");
            erin.port = 25060;
            store.addAccount(erin);
            KeychainManager& secure = KeychainManager::shared();
            ASSERT_TRUE(waitFor([&] { return !secure.keyBeingRead() && secure.pendingItems().isEmpty(); }, 20000))
                << "the keyring did not answer";
            ASSERT_FALSE(secure.keyUnavailable()) << secure.secretsStorageNote().toStdString();
        }
        ASSERT_TRUE(testsupport::lockKeyring()) << "the login keyring could not be locked";
        // A file an earlier launch could not read and kept aside.
        {
            const QString aside = folder + QStringLiteral("/address_book.json.unreadable-20260101T000000Z");
            write(aside, "not an address book at all");
            appstore::AppFolder app(folder);
            ASSERT_FALSE(app.prepare());
            app.recordKeptAside(aside);
        }
        // A tray host, there before the application as on a desktop; it leaves before the main
        // window is closed during a call.
        trayHost = std::make_unique<TrayHost>();
        ASSERT_TRUE(trayHost->started()) << "trayer could not be started (scripts/setup installs it)";
        ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, kAppears)) << "trayer took no tray";
        // The provisioning service and the agent relay are the stand-ins, under their test
        // authority: a provisioning link applied later connects the Missed tab to the board.
        ASSERT_TRUE(provtest::Certificates::shared().error.isEmpty()) << provtest::Certificates::shared().error.toStdString();
        provisioningService = std::make_unique<provtest::StandIn>();
        relay = std::make_unique<provtest::RelayStandIn>();
        ASSERT_TRUE(provisioningService->listening() && relay->port() != 0);
        ProvisioningManager::Endpoints endpoints = ProvisioningManager::defaultEndpoints();
        endpoints.serverBaseURL = provisioningService->base();
        endpoints.redemptionBaseURL = provisioningService->base();
        endpoints.portalBaseURL = provisioningService->base();
        endpoints.relayHost = QStringLiteral("localhost");
        endpoints.trustedRelaySuffixes.clear();
        endpoints.tls = provtest::clientTls();
        ProvisioningManager::setLaunchEndpoints(endpoints);
        QString error;
        ASSERT_EQ(SingleInstance::claim(&error), SingleInstance::Claim::first) << error.toStdString();
        app = std::make_unique<Application>(QStringList());
    }
    void TearDown() override {
        if (caller) caller->kill_now();
        if (!app) return;
        app->callControl().hangupAll();
        waitFor([&] { return app->callControl().activeCalls().isEmpty(); }, 5000);
        app->callControl().shutdown();
        app.reset();
    }
    static void write(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write(bytes);
    }

    QQuickWindow& mainWindow() { return *app->windows().mainWindow(); }

    // What the walk must not click anywhere: it would quit, remove, send, call out, change the
    // log's destination or close the window it is in (the test does those on purpose, where
    // it means to).
    static bool harmfulAnywhere(QQuickItem& control) {
        static const QSet<QString> names{
            QStringLiteral("quitButton"),          QStringLiteral("hangUpAndQuitButton"), QStringLiteral("callButton"),
            QStringLiteral("dialerCallButton"),    QStringLiteral("quickDialButton"),     QStringLiteral("cancelButton"),
            QStringLiteral("saveButton"),          QStringLiteral("feedbackSend"),        QStringLiteral("feedbackCancel"),
            QStringLiteral("removeAccountButton"), QStringLiteral("restartNow"),          QStringLiteral("openLogFolder"),
            QStringLiteral("openRecordings"),      QStringLiteral("openContactsSettings"), QStringLiteral("hangupButton"),
            QStringLiteral("endButton"),           QStringLiteral("composeSend"),         QStringLiteral("threadSend"),
            QStringLiteral("updateNowButton"),     QStringLiteral("updateNow"),           QStringLiteral("blfDeleteItem"),
            QStringLiteral("confirmRemoveButton"), QStringLiteral("reportBug"),           QStringLiteral("suggestFeature"),
            QStringLiteral("bugButton"),           QStringLiteral("suggestionButton"),    QStringLiteral("settingsButton"),
            QStringLiteral("dndButton"),           QStringLiteral("deleteBLFButton"),     QStringLiteral("removeRuleButton"),
            QStringLiteral("deleteIntegrationButton"), QStringLiteral("disconnectAll"),  QStringLiteral("removeTrust"),
            QStringLiteral("resetFeatureCodes"),   QStringLiteral("blindButton"),         QStringLiteral("attendedButton"),
            QStringLiteral("completeButton"),      QStringLiteral("rejectButton"),        QStringLiteral("answerButton"),
            QStringLiteral("declineButton"),       QStringLiteral("hangUpButton"),        QStringLiteral("closeButton"),
            QStringLiteral("keepButton"),          QStringLiteral("updateButton"),        QStringLiteral("messagingSignUp"),
            QStringLiteral("messagingSite"),       QStringLiteral("messagingApiKeys"),    QStringLiteral("messagingWhatsAppLink"),
            QStringLiteral("portalLink"),          QStringLiteral("guideLink"),           QStringLiteral("logFolderLink"),
            QStringLiteral("revealButton"),        QStringLiteral("openFolderButton"),    QStringLiteral("defaultCallApp"),
            QStringLiteral("addButton"),           QStringLiteral("confirmBLFButton"),    QStringLiteral("addRuleConfirm"),
            QStringLiteral("confirmAddIntegration"), QStringLiteral("contactSave"),      QStringLiteral("activationButton"),
            QStringLiteral("openContact"),         QStringLiteral("leadLink"),            QStringLiteral("cardLink"),
            QStringLiteral("linkButton"),          QStringLiteral("confirmTlsOffButton"), QStringLiteral("callBackButton"),
            QStringLiteral("handBack"),            QStringLiteral("thirdButton"),         QStringLiteral("composeClose"),
            QStringLiteral("composeCancel"),
        };
        static const QSet<QString> texts{
            QStringLiteral("Quit"),          QStringLiteral("Remove"),        QStringLiteral("Delete"),
            QStringLiteral("Send"),          QStringLiteral("Send Feedback"), QStringLiteral("Restart Now"),
            QStringLiteral("Update Now"),    QStringLiteral("Install"),       QStringLiteral("Open"),
            QStringLiteral("Disconnect"),    QStringLiteral("Delete Contact"), QStringLiteral("Hang Up and Quit"),
            QStringLiteral("Save"),
        };
        const QString name = control.objectName();
        if (names.contains(name) || name.startsWith(QStringLiteral("logLevel-")) ||
            name.startsWith(QStringLiteral("disconnect-")) || name.startsWith(QStringLiteral("confirmDisconnect")) ||
            name.startsWith(QStringLiteral("labelDelete-")) || name.startsWith(QStringLiteral("blfKey_")) || texts.contains(control.property("text").toString()))
            return true;
        // A row's call button: calls are placed where the test means to call.
        if (control.property("iconName").toString() == QLatin1String("phone")) return true;
        return false;
    }

    // Walks the view `find` gives until every control in it has had its click (a click may
    // take the view away: `reopen` brings it back), at most a few rounds.
    void walkAll(Walk& walk, const QString& where, const std::function<QQuickItem*()>& find,
                 const std::function<void()>& reopen = {}) {
        for (int round = 0; round < 6; ++round) {
            QQuickItem* view = find();
            if (!view && reopen) {
                reopen();
                view = find();
            }
            // A view the last click closed (its own Close) has had its walk.
            if (!view && round > 0) return;
            ASSERT_TRUE(view) << where.toStdString() << " is not shown";
            const int before = walk.clicked.size();
            const bool whole = walk.run(*view, where);
            if (whole && walk.clicked.size() == before) return;
        }
    }

    // The update service the windows follow: an installed build's, whose portal is the
    // stand-in (they go after the application, which reads them to its end).
    void followTestUpdates() {
        pki = std::make_unique<maintenancetest::TestPki>(maintenancetest::TestPki::make(QDir::homePath() + QStringLiteral("/portal-pki")));
        ASSERT_TRUE(pki->ok) << "openssl made no test authority";
        portal = std::make_unique<maintenancetest::PortalStandIn>(*pki);
        ASSERT_TRUE(portal->listening());
        UpdateManager::Environment e;
        e.serverBaseURL = portal->url();
        e.authorities = pki->authorities();
        e.currentVersion = QStringLiteral("1.0.0");
        e.installRoot = QDir::homePath() + QStringLiteral("/install/TalvanePhone");
        e.cacheDirectory = QDir::homePath() + QStringLiteral("/update-cache");
        e.calls = [this] { return &app->callControl(); };
        e.lockedNames = [] { return QStringList(); };
        e.updaterProgram = QStringLiteral("/bin/false");
        e.exitApplication = [] { ADD_FAILURE() << "the update service ended the application"; };
        updateService = std::make_unique<UpdateManager>(std::move(e));
        updateSource = std::make_unique<UpdateManagerSource>(*updateService);
        app->windows().setUpdateSource(updateSource.get());
    }

    // Opens the tray icon's panel with a click on the icon, once the tray host has drawn it.
    QQuickWindow* openTrayPanel() {
        QSystemTrayIcon* tray = app->windows().tray();
        if (!tray) {
            ADD_FAILURE() << "the application made no tray icon";
            return nullptr;
        }
        const auto iconDrawn = [&] {
            const QRect at = tray->geometry();
            if (!at.isValid() || at.isEmpty()) return false;
            const QImage square = QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), at.width(), at.height()).toImage();
            for (int y = 0; y < square.height(); ++y)
                for (int x = 0; x < square.width(); ++x)
                    if (square.pixel(x, y) != square.pixel(0, 0)) return true;
            return false;
        };
        if (!waitFor(iconDrawn, kAppears)) {
            ADD_FAILURE() << "the tray host never drew the icon";
            return nullptr;
        }
        // A click within the double-click time of the last one would be a double click.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 100);
        clickAt(tray->geometry().center());
        const auto panelShown = [&] { return app->windows().menuPanel() && app->windows().menuPanel()->isExposed(); };
        if (!waitFor(panelShown, kAppears)) {
            ADD_FAILURE() << "a click on the tray icon opened no panel";
            return nullptr;
        }
        QTest::qWait(300);
        return app->windows().menuPanel();
    }
    bool closeTrayPanel() {
        QQuickWindow* panel = app->windows().menuPanel();
        if (!panel || !panel->isVisible()) return true;
        press(*panel, Qt::Key_Escape);
        return waitFor([&] { return !app->windows().menuPanel() || !app->windows().menuPanel()->isVisible(); }, kAppears);
    }

    std::unique_ptr<provtest::StandIn> provisioningService;
    std::unique_ptr<provtest::RelayStandIn> relay;
    std::unique_ptr<TrayHost> trayHost;
    std::unique_ptr<maintenancetest::TestPki> pki;
    std::unique_ptr<maintenancetest::PortalStandIn> portal;
    std::unique_ptr<UpdateManager> updateService;
    std::unique_ptr<UpdateManagerSource> updateSource;
    std::unique_ptr<Application> app;
    std::unique_ptr<interop::SippProcess> caller;
};

TEST_F(AllWindows, EveryWindowPageSheetMenuAndDialogOpensUnderRealInputWithoutAQmlWarning) {
    QElapsedTimer took;
    took.start();
    ASSERT_TRUE(waitFor([&] { return app->windows().mainWindow() && app->windows().mainWindow()->isExposed(); }, kAppears))
        << "the main window did not come up";
    ASSERT_TRUE(waitFor([&] { return app->callControl().isInitialized(); }, kAppears)) << "the engine did not start";
    followTestUpdates();
    if (HasFatalFailure()) return;
    Walk walk;
    walk.harmful = harmfulAnywhere;

    std::cerr << "[" << took.elapsed() / 1000 << " s] the locked accounts" << std::endl;
    // ---- the launch began with the keyring locked and a file kept aside: the main window's
    // banners say so (Try Again leaves the accounts locked while the keyring is), the account
    // added meanwhile waits and the settings window says where, and once the keyring is
    // unlocked, Try Again brings the stored account back beside the new one.
    SettingsManager& store = AppState::shared().settingsManager();
    ASSERT_TRUE(waitFor([&] { return store.accountsLocked(); }, kAppears)) << "the accounts are not known to be locked";
    ASSERT_TRUE(waitForItem(QStringLiteral("accountsLockedBanner"), kAppears)) << "the main window says nothing of the locked accounts";
    ASSERT_TRUE(waitForItem(QStringLiteral("keptAsideBanner"), kAppears)) << "the main window says nothing of the file kept aside";
    QTest::qWait(300);
    walk.look(mainWindow(), QStringLiteral("all-windows-main-locked-and-kept-aside"));
    walkAll(walk, QStringLiteral("main/locked banner"), [&] { return findIn(mainWindow(), QStringLiteral("accountsLockedBanner")); });
    EXPECT_TRUE(waitFor([&] { return store.accountsLocked(); }, kAppears)) << "Try Again opened a locked keyring";
    walkAll(walk, QStringLiteral("main/kept-aside banner"), [&] { return findIn(mainWindow(), QStringLiteral("keptAsideBanner")); });
    const QString added = addAccount(*app, {QStringLiteral("Alice"), QStringLiteral("alice"), QStringLiteral("alicepw"),
                                            QStringLiteral("127.0.0.1"), QStringLiteral("25060")});
    ASSERT_TRUE(added.isEmpty()) << added.toStdString();
    QQuickWindow& settings = *app->windows().settingsWindow();
    ASSERT_TRUE(waitForItem(QStringLiteral("lockedAccounts"), kAppears)) << "the Accounts page says nothing of the locked accounts";
    QTest::qWait(300);
    walk.look(settings, QStringLiteral("all-windows-settings-accounts-locked"));
    // Above the other pages, the window says where the new account waits.
    if (QQuickItem* general = waitForItem(QStringLiteral("sidebar-General"), kAppears)) click(*general);
    EXPECT_TRUE(waitFor([&] { QQuickItem* banner = findIn(settings, QStringLiteral("secretsBanner")); return banner && shown(*banner); }, kAppears))
        << "the settings window does not say where the new account waits for the keyring";
    QTest::qWait(300);
    walk.look(settings, QStringLiteral("all-windows-settings-keyring-banner"));
    if (QQuickItem* accounts = waitForItem(QStringLiteral("sidebar-Accounts"), kAppears)) click(*accounts);
    ASSERT_TRUE(waitForItem(QStringLiteral("lockedAccounts"), kAppears)) << "back on Accounts, the locked accounts are not said";
    ASSERT_TRUE(testsupport::unlockKeyring()) << "the keyring could not be unlocked";
    if (QQuickItem* locked = findIn(settings, QStringLiteral("lockedAccounts")))
        if (QQuickItem* retry = findUnder(*locked, QStringLiteral("retryLockedAccountsButton")); retry && shown(*retry)) click(*retry);
    EXPECT_TRUE(waitFor([&] {
        return !store.accountsLocked() && findIn(settings, QStringLiteral("accountRow-erin")) &&
               findIn(settings, QStringLiteral("accountRow-alice"));
    }, kAppears)) << "the stored account did not come back beside the new one";
    EXPECT_TRUE(waitFor([&] { return !findIn(mainWindow(), QStringLiteral("accountsLockedBanner")); }, kAppears))
        << "the main window still says the accounts are locked";
    QTest::qWait(300);
    walk.look(settings, QStringLiteral("all-windows-settings-accounts-unlocked"));
    settings.close();
    ASSERT_TRUE(waitFor([&] { return !settings.isVisible(); }, kAppears));

    std::cerr << "[" << took.elapsed() / 1000 << " s] the tray panel" << std::endl;
    // ---- the tray icon's panel: the accounts and their state, the quick dial, Open Phone.
    if (QQuickWindow* panel = openTrayPanel()) {
        walk.look(*panel, QStringLiteral("all-windows-tray-panel"));
        walkAll(walk, QStringLiteral("tray panel"), [&]() -> QQuickItem* {
            QQuickWindow* shownPanel = app->windows().menuPanel();
            return shownPanel && shownPanel->isVisible() ? shownPanel->contentItem() : nullptr;
        }, [&] { openTrayPanel(); });
        EXPECT_TRUE(closeTrayPanel()) << "Escape left the tray panel open";
        EXPECT_TRUE(waitFor([&] { return mainWindow().isExposed(); }, kAppears)) << "the main window is gone";
    }
    const auto clickNamed = [&](QQuickWindow* in, const char* name) {
        QQuickItem* item = nullptr;
        waitFor([&] { return (item = in ? findIn(*in, QString::fromLatin1(name)) : find(QString::fromLatin1(name))) != nullptr; },
                kAppears);
        if (!item) {
            ADD_FAILURE() << "no " << name << " is shown";
            return false;
        }
        EXPECT_TRUE(scrollIntoView(*item)) << name << " cannot be brought into view";
        const bool hit = click(*item);
        EXPECT_TRUE(hit) << "the click at " << name << " did not reach it";
        return hit;
    };

    // ---- the main window: each tab and what it holds, the busy-lamp pane, the account pill.
    for (const char* tab : {"Dialer", "History", "Contacts", "Messages", "Missed"}) {
        const QString name = QStringLiteral("tab_") + QString::fromLatin1(tab);
        ASSERT_TRUE(clickNamed(&mainWindow(), qPrintable(name)));
        QTest::qWait(300);
        walk.look(mainWindow(), QStringLiteral("all-windows-main-%1").arg(QString::fromLatin1(tab).toLower()));
        walkAll(walk, QStringLiteral("main/") + QString::fromLatin1(tab),
                [&] { return findIn(mainWindow(), QStringLiteral("tabContent")); },
                [&] {
                    if (QQuickItem* again = findIn(mainWindow(), name)) click(*again);
                    QTest::qWait(300);
                });
        // The keypad's digits are in the field, which also filters the lists: cleared.
        if (QQuickItem* clear = findIn(mainWindow(), QStringLiteral("clearButton"))) click(*clear);
    }
    ASSERT_TRUE(clickNamed(&mainWindow(), "tab_Dialer"));
    walkAll(walk, QStringLiteral("main/BLF pane"), [&] { return findIn(mainWindow(), QStringLiteral("lowerPane")); });
    walkAll(walk, QStringLiteral("main/account pill"), [&] { return findIn(mainWindow(), QStringLiteral("accountPill")); });
    // Do Not Disturb on and off again: the calls below must ring.
    ASSERT_TRUE(clickNamed(&mainWindow(), "dndButton"));
    EXPECT_TRUE(waitFor([&] { return textOf(findIn(mainWindow(), QStringLiteral("dndState"))) == QLatin1String("ON"); }, kAppears));
    walk.look(mainWindow(), QStringLiteral("all-windows-main-dnd-on"));
    ASSERT_TRUE(clickNamed(&mainWindow(), "dndButton"));
    EXPECT_TRUE(waitFor([&] { return textOf(findIn(mainWindow(), QStringLiteral("dndState"))) == QLatin1String("OFF"); }, kAppears));

    std::cerr << "[" << took.elapsed() / 1000 << " s] an outgoing call's pop-up" << std::endl;
    // ---- an outgoing call's pop-up: bob (201) answers; the pop-up's controls, its keypad and
    // transfer panel; the main window's question when it is closed meanwhile; End.
    QQuickItem* dialField = findIn(mainWindow(), QStringLiteral("dialField"));
    ASSERT_TRUE(dialField);
    typeInto(*dialField, QStringLiteral("201"));
    press(mainWindow(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return app->callControl().currentCall().has_value(); }, kAppears)) << "Return placed no call";
    const QString outgoing = app->callControl().currentCall()->id;
    const auto stateOf = [&](const QString& id) {
        for (const ActiveCall& c : app->callControl().activeCalls())
            if (c.id == id) return c.state;
        return CallState::ended;
    };
    ASSERT_TRUE(waitFor([&] { return stateOf(outgoing) == CallState::connected; }, 20000)) << "bob did not answer";
    QQuickWindow* popup = nullptr;
    ASSERT_TRUE(waitFor([&] { return (popup = app->popups().window(outgoing)) && popup->isExposed(); }, kAppears));
    QTest::qWait(300);
    walk.look(*popup, QStringLiteral("all-windows-popup-connected"));
    walkAll(walk, QStringLiteral("popup/connected"), [&]() -> QQuickItem* {
        QQuickWindow* shownPopup = app->popups().window(outgoing);
        return shownPopup && shownPopup->isVisible() ? shownPopup->contentItem() : nullptr;
    });
    walk.look(*popup, QStringLiteral("all-windows-popup-after-walk"));
    // The transfer panel, its field empty (its placeholder shows) with the exchange's Cancel.
    if (!findIn(*app->popups().window(outgoing), QStringLiteral("transferPanel")))
        clickNamed(app->popups().window(outgoing), "xferButton");
    QQuickItem* transferField = waitForItem(QStringLiteral("transferField"), kAppears);
    ASSERT_TRUE(transferField) << "Xfer opened no transfer panel";
    if (!textOf(transferField).isEmpty()) {
        click(*transferField);
        press(*app->popups().window(outgoing), Qt::Key_A, Qt::ControlModifier);
        press(*app->popups().window(outgoing), Qt::Key_Backspace);
    }
    EXPECT_TRUE(waitFor([&] { return textOf(findIn(*app->popups().window(outgoing), QStringLiteral("transferField"))).isEmpty(); }, kAppears));
    EXPECT_TRUE(findIn(*app->popups().window(outgoing), QStringLiteral("cancelCodeButton"))) << "the panel offers no Cancel code";
    QTest::qWait(300);
    walk.look(*app->popups().window(outgoing), QStringLiteral("all-windows-popup-transfer"));
    clickNamed(app->popups().window(outgoing), "xferButton");
    EXPECT_TRUE(waitFor([&] { return !findIn(*app->popups().window(outgoing), QStringLiteral("transferPanel")); }, kAppears));
    // Held by the walk's click on Hold: resumed.
    if (stateOf(outgoing) == CallState::held) clickNamed(app->popups().window(outgoing), "holdButton");
    EXPECT_TRUE(waitFor([&] { return stateOf(outgoing) == CallState::connected; }, kAppears))
        << "the walk of the pop-up ended the call";
    std::cerr << "[" << took.elapsed() / 1000 << " s] the transfers" << std::endl;
    // A transfer to an address that names two servers is refused in the pop-up, in words, and
    // the call goes on; an attended one to bob starts a consultation (the first call held, the
    // consultation in a pop-up of its own), whose Cancel goes back to the first call.
    {
        QQuickWindow* first = app->popups().window(outgoing);
        ASSERT_TRUE(first);
        if (!findIn(*first, QStringLiteral("transferPanel"))) clickNamed(first, "xferButton");
        QQuickItem* field = waitForItem(QStringLiteral("transferField"), kAppears);
        ASSERT_TRUE(field) << "Xfer opened no transfer panel";
        // With the exchange's transfer codes (the default), and with SIP transfers.
        SettingsManager& store = AppState::shared().settingsManager();
        const FeatureCodes codes = store.featureCodes();
        for (const TransferMethod method : {codes.transferMethod, TransferMethod::sipRefer}) {
            FeatureCodes with = codes;
            with.transferMethod = method;
            store.setFeatureCodes(with);
            const bool refer = method == TransferMethod::sipRefer;
            typeInto(*field, QStringLiteral("1002@127.0.0.1@127.0.0.1"));
            ASSERT_TRUE(clickNamed(first, "blindButton"));
            QQuickItem* refusal = nullptr;
            EXPECT_TRUE(waitFor([&] { return (refusal = findIn(*first, QStringLiteral("transferError"))) && !textOf(refusal).isEmpty(); }, kAppears))
                << "the refused transfer said nothing";
            std::cerr << "the refused transfer: " << textOf(refusal).toStdString() << std::endl;
            if (refer) {
                EXPECT_TRUE(textOf(refusal).contains(QStringLiteral("Cannot transfer to '1002@127.0.0.1@127.0.0.1': it names more than one server")))
                    << textOf(refusal).toStdString();
            }
            QTest::qWait(300);
            walk.look(*first, QStringLiteral("all-windows-popup-transfer-refused-%1").arg(refer ? QStringLiteral("sip") : QStringLiteral("code")));
            if (refusal) {
                EXPECT_TRUE(wholeInView(*refusal)) << "the refusal is cut by the pop-up's edge";
            }
            EXPECT_EQ(stateOf(outgoing), CallState::connected) << "a refused transfer touched the call";
        }

        typeInto(*field, QStringLiteral("201"));
        ASSERT_TRUE(clickNamed(first, "attendedButton"));
        QString consultation;
        EXPECT_TRUE(waitFor([&] {
            for (const ActiveCall& c : app->callControl().activeCalls())
                if (c.id != outgoing && c.state == CallState::connected) consultation = c.id;
            return !consultation.isEmpty() && findIn(*first, QStringLiteral("completeButton"));
        }, 20000)) << "no consultation came up";
        if (!consultation.isEmpty()) {
            QQuickWindow* second = nullptr;
            EXPECT_TRUE(waitFor([&] { return (second = app->popups().window(consultation)) && second->isExposed(); }, kAppears))
                << "the consultation has no pop-up";
            QTest::qWait(300);
            walk.look(*first, QStringLiteral("all-windows-popup-consulting"));
            if (second) walk.look(*second, QStringLiteral("all-windows-popup-consultation"));
            ASSERT_TRUE(clickNamed(first, "cancelConsultButton"));
            EXPECT_TRUE(waitFor([&] { return stateOf(consultation) == CallState::ended && !findIn(*first, QStringLiteral("completeButton")); }, kAppears))
                << "Cancel left the consultation up";
            if (QQuickWindow* ended = app->popups().window(consultation)) {
                QTest::qWait(300);
                walk.look(*ended, QStringLiteral("all-windows-popup-consultation-ended"));
                if (QQuickItem* close = findIn(*ended, QStringLiteral("closeButton"))) click(*close);
            }
            QTest::qWait(300);
            walk.look(*first, QStringLiteral("all-windows-popup-consultation-cancelled"));
        }
        store.setFeatureCodes(codes);
        if (findIn(*first, QStringLiteral("transferPanel"))) clickNamed(first, "xferButton");
        if (stateOf(outgoing) == CallState::held) clickNamed(first, "holdButton");
        EXPECT_TRUE(waitFor([&] { return stateOf(outgoing) == CallState::connected; }, kAppears))
            << "the first call did not come back from the consultation";
    }
    // Bob's busy-lamp key in the main window, right-clicked while bob is on this call: its
    // menu (call, and pickup, listen, whisper and barge-in once the lamp shows bob busy) lies
    // inside the window, every item reachable, however near the window's edge the key is.
    {
        QQuickItem* key = findIn(mainWindow(), QStringLiteral("blfKey_201"));
        ASSERT_TRUE(key) << "the main window shows no key for 201";
        QObject* menu = nullptr;
        QElapsedTimer lamp;
        lamp.start();
        // Bob's state reaches the lamp through the exchange: until it does, the menu offers
        // the call alone. Asked again until it offers more, within a bound.
        for (;;) {
            ASSERT_TRUE(click(*key, Qt::RightButton));
            ASSERT_TRUE(waitFor([&] { return (menu = openPopupNamed(QStringLiteral("blfMenu"))) != nullptr; }, kAppears))
                << "a right click on bob's key opened no menu";
            QTest::qWait(250);
            QQuickItem* frame = popupFrame(*menu);
            if ((frame && itemsNamedLike(*frame, QStringLiteral("menuItem_")).size() > 1) || lamp.elapsed() > 15000) break;
            press(mainWindow(), Qt::Key_Escape);
            waitFor([&] { return !openPopupNamed(QStringLiteral("blfMenu")); }, 3000);
            QTest::qWait(500);
        }
        walk.look(mainWindow(), QStringLiteral("all-windows-main-blf-key-menu"));
        QQuickItem* frame = popupFrame(*menu);
        ASSERT_TRUE(frame);
        const QList<QQuickItem*> entries = itemsNamedLike(*frame, QStringLiteral("menuItem_"));
        QStringList texts;
        for (QQuickItem* entry : entries) {
            texts << entry->objectName().mid(9);
            EXPECT_TRUE(scrollIntoView(*entry) && wholeInView(*entry))
                << entry->objectName().toStdString() << " is cut by the window's edge and cannot be scrolled to";
        }
        std::cerr << "bob's key menu: " << texts.join(QStringLiteral(", ")).toStdString() << std::endl;
        walk.look(mainWindow(), QStringLiteral("all-windows-main-blf-key-menu-scrolled"));
        press(mainWindow(), Qt::Key_Escape);
        EXPECT_TRUE(waitFor([&] { return !openPopupNamed(QStringLiteral("blfMenu")); }, kAppears)) << "Escape left the key menu open";
    }
    // The tray panel during the call: its name, duration and controls.
    if (QQuickWindow* panel = openTrayPanel()) {
        EXPECT_TRUE(waitFor([&] { return findIn(*panel, QStringLiteral("callControls")) != nullptr; }, kAppears))
            << "the tray panel shows nothing of the call";
        walk.look(*panel, QStringLiteral("all-windows-tray-panel-in-call"));
        EXPECT_TRUE(closeTrayPanel()) << "Escape left the tray panel open";
    }
    // The tray host leaves the desktop: closing the main window now asks, as without a tray.
    trayHost->stop();
    ASSERT_TRUE(waitFor([&] { return !app->windows().trayHostPresent(); }, kAppears)) << "the tray host is still taken for there";
    mainWindow().close();
    ASSERT_TRUE(waitForItem(QStringLiteral("closeWithCallText"), kAppears)) << "closing the main window during a call asked nothing";
    QTest::qWait(300);
    walk.look(mainWindow(), QStringLiteral("all-windows-main-close-during-call"));
    walkAll(walk, QStringLiteral("main/close question"), [&]() -> QQuickItem* {
        QQuickItem* text = findIn(mainWindow(), QStringLiteral("closeWithCallText"));
        while (text && !isPopupItem(*text)) text = text->parentItem();
        return text;
    });
    EXPECT_TRUE(waitFor([&] { return !findIn(mainWindow(), QStringLiteral("closeWithCallText")); }, kAppears))
        << "Keep Calling left the question open";
    EXPECT_TRUE(mainWindow().isVisible());
    ASSERT_TRUE(clickNamed(app->popups().window(outgoing), "endButton"));
    ASSERT_TRUE(waitFor([&] { return stateOf(outgoing) == CallState::ended; }, kAppears)) << "End left the call up";
    if ((popup = app->popups().window(outgoing))) {
        QTest::qWait(300);
        walk.look(*popup, QStringLiteral("all-windows-popup-ended"));
        walkAll(walk, QStringLiteral("popup/ended"), [&]() -> QQuickItem* {
            QQuickWindow* shownPopup = app->popups().window(outgoing);
            return shownPopup && shownPopup->isVisible() ? shownPopup->contentItem() : nullptr;
        });
        if (QQuickWindow* still = app->popups().window(outgoing)) clickNamed(still, "closeButton");
        EXPECT_TRUE(waitFor([&] { return !app->popups().window(outgoing); }, kAppears)) << "Close left the ended pop-up open";
    }

    std::cerr << "[" << took.elapsed() / 1000 << " s] an incoming call's pop-up" << std::endl;
    // ---- an incoming call's pop-up (SIPp through Kamailio), answered and ended in it.
    ASSERT_TRUE(interop::SippProcess::installed()) << "SIPp (sip-tester) is not installed";
    const auto port = interop::free_udp_port();
    const auto media = interop::free_udp_port_pair();
    const auto control = interop::free_udp_port();
    ASSERT_TRUE(port && media && control);
    std::string error;
    caller = interop::SippProcess::start(
        {"127.0.0.1:25060", "-sf", std::string(TALVANE_E2E_SIPP) + "/call_with_name.xml", "-s", "alice", "-m", "1",
         "-nostdin", "-timeout", "60s", "-timeout_error", "-i", "127.0.0.1", "-p", std::to_string(*port), "-mp",
         std::to_string(*media), "-cp", std::to_string(*control), "-trace_msg", "-message_file", "messages.log",
         "-trace_err", "-error_file", "errors.log"},
        error);
    ASSERT_TRUE(caller) << error;
    ASSERT_TRUE(waitFor([&] { return app->callControl().incomingCall().has_value(); }, kAppears)) << caller->report();
    const QString incoming = app->callControl().incomingCall()->id;
    ASSERT_TRUE(waitFor([&] { return (popup = app->popups().window(incoming)) && popup->isExposed(); }, kAppears));
    QTest::qWait(300);
    walk.look(*popup, QStringLiteral("all-windows-popup-ringing"));
    walkAll(walk, QStringLiteral("popup/ringing"), [&]() -> QQuickItem* {
        QQuickWindow* shownPopup = app->popups().window(incoming);
        return shownPopup && shownPopup->isVisible() ? shownPopup->contentItem() : nullptr;
    });
    ASSERT_TRUE(clickNamed(app->popups().window(incoming), "answerButton"));
    ASSERT_TRUE(waitFor([&] { return stateOf(incoming) == CallState::connected; }, kAppears)) << caller->report();
    QTest::qWait(300);
    walk.look(*app->popups().window(incoming), QStringLiteral("all-windows-popup-answered"));
    ASSERT_TRUE(clickNamed(app->popups().window(incoming), "endButton"));
    EXPECT_TRUE(waitFor([&] { return caller->poll_exit().has_value(); }, 15000)) << caller->report();
    // Its ended pop-up is closed by its own Close, so it covers nothing below.
    if (QQuickWindow* ended = app->popups().window(incoming)) clickNamed(ended, "closeButton");
    EXPECT_TRUE(waitFor([&] { return !app->popups().window(incoming); }, kAppears)) << "Close left the ended pop-up open";

    std::cerr << "[" << took.elapsed() / 1000 << " s] a history entry's detail window" << std::endl;
    // ---- a history entry's detail window, from a click on its row.
    // A click that comes just as the closed pop-up's window goes was once lost (no tab switch
    // followed it): the tab is clicked again, as the Missed board test does.
    QQuickItem* rows = nullptr;
    for (int attempt = 0; attempt < 3 && !rows; ++attempt) {
        ASSERT_TRUE(clickNamed(&mainWindow(), "tab_History"));
        rows = waitForItem(QStringLiteral("historyRows"), 4000);
    }
    ASSERT_TRUE(rows) << "three clicks on the History tab did not show it";
    const QList<QQuickWindow*> before = shownWindows();
    QQuickItem* firstName = waitForItem(QStringLiteral("historyName"), kAppears);
    ASSERT_TRUE(firstName);
    click(*firstName);
    QQuickWindow* details = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (QQuickWindow* w : shownWindows())
            if (!before.contains(w) && w->isExposed()) details = w;
        return details != nullptr;
    }, kAppears)) << "a click on a history row opened no detail window";
    QTest::qWait(300);
    walk.look(*details, QStringLiteral("all-windows-history-details"));
    walkAll(walk, QStringLiteral("history details"), [&]() -> QQuickItem* {
        return shownWindows().contains(details) ? details->contentItem() : nullptr;
    });
    if (shownWindows().contains(details)) details->close();

    // ---- the compose window, from a history row's message button (shown under the pointer).
    QQuickItem* row = waitForItem(QStringLiteral("historyName"), kAppears);
    ASSERT_TRUE(row);
    hover(*row);
    QQuickItem* messageButton = nullptr;
    ASSERT_TRUE(waitFor([&] {
        QList<QQuickItem*> actions;
        std::function<void(QQuickItem&)> collect = [&](QQuickItem& item) {
            if (item.objectName() == QLatin1String("historyRowAction") && shown(item)) actions << &item;
            for (QQuickItem* child : item.childItems()) collect(*child);
        };
        collect(*mainWindow().contentItem());
        for (QQuickItem* action : actions)
            if (action->property("iconName").toString() == QLatin1String("message")) messageButton = action;
        return messageButton != nullptr;
    }, kAppears)) << "the row under the pointer shows no message button";
    ASSERT_TRUE(click(*messageButton));
    QQuickItem* composeView = waitForItem(QStringLiteral("composeView"), kAppears);
    ASSERT_TRUE(composeView) << "the message button opened no compose window";
    QTest::qWait(300);
    walk.look(*composeView->window(), QStringLiteral("all-windows-compose"));
    walkAll(walk, QStringLiteral("compose"), [&] { return find(QStringLiteral("composeView")); });
    ASSERT_TRUE(clickNamed(nullptr, "composeCancel")) << "the compose window went away under its walk";
    EXPECT_TRUE(waitFor([&] { return !find(QStringLiteral("composeView")); }, kAppears)) << "Cancel left the compose window open";

    std::cerr << "[" << took.elapsed() / 1000 << " s] the settings window" << std::endl;
    // ---- the settings window, each page and what its controls open.
    ASSERT_TRUE(clickNamed(&mainWindow(), "settingsButton"));
    ASSERT_TRUE(waitFor([&] { return settings.isExposed(); }, kAppears)) << "the gear opened no settings window";
    const auto pageItem = [&]() -> QQuickItem* {
        QQuickItem* loader = findIn(settings, QStringLiteral("pageLoader"));
        return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
    };
    for (const char* page : {"Activation", "Accounts", "BLF", "Dial Rules", "Phonebook", "PBX", "Integrations",
                             "Messaging", "Feature Codes", "Popup", "Network", "Audio", "General"}) {
        const QString title = QString::fromLatin1(page);
        const auto open = [&] {
            if (!settings.isVisible()) {
                if (QQuickItem* gear = findIn(mainWindow(), QStringLiteral("settingsButton"))) click(*gear);
                waitFor([&] { return settings.isExposed(); }, kAppears);
            }
            if (QQuickItem* entry = waitForItem(QStringLiteral("sidebar-") + title, kAppears)) click(*entry);
            waitFor([&] { QQuickItem* shownPage = pageItem(); return shownPage && shown(*shownPage); }, kAppears);
            QTest::qWait(200);
        };
        open();
        walk.look(settings, QStringLiteral("all-windows-settings-%1").arg(title.toLower().replace(u' ', u'-')));
        walkAll(walk, QStringLiteral("settings/") + title, [&]() -> QQuickItem* {
            QQuickItem* shownPage = settings.isVisible() ? pageItem() : nullptr;
            QQuickItem* entry = findIn(settings, QStringLiteral("sidebar-") + title);
            return shownPage && entry && entry->property("selected").toBool() ? shownPage : nullptr;
        }, open);
    }
    // The remove question of the Accounts page: Cancel keeps the account.
    const auto openPage = [&](const char* title) {
        if (QQuickItem* entry = waitForItem(QStringLiteral("sidebar-") + QString::fromLatin1(title), kAppears)) click(*entry);
        return waitFor([&] {
            QQuickItem* entry = findIn(settings, QStringLiteral("sidebar-") + QString::fromLatin1(title));
            return entry && entry->property("selected").toBool() && pageItem();
        }, kAppears);
    };
    ASSERT_TRUE(openPage("Accounts"));
    ASSERT_TRUE(clickNamed(&settings, "accountRow-alice"));
    ASSERT_TRUE(clickNamed(&settings, "removeAccountButton"));
    ASSERT_TRUE(waitForItem(QStringLiteral("confirmRemoveTitle"), kAppears)) << "removing asked nothing";
    QTest::qWait(300);
    walk.look(settings, QStringLiteral("all-windows-settings-remove-question"));
    ASSERT_TRUE(clickNamed(&settings, "confirmCancelButton"));
    EXPECT_TRUE(waitFor([&] { return !findIn(settings, QStringLiteral("confirmRemoveTitle")); }, kAppears));
    // The BLF page: a row's menu (right click), its Edit sheet, and the same sheet by a double click.
    ASSERT_TRUE(openPage("BLF"));
    QQuickItem* blfRow = waitForItem(QStringLiteral("blfRow-0"), kAppears);
    ASSERT_TRUE(blfRow);
    click(*blfRow, Qt::RightButton);
    ASSERT_TRUE(waitForItem(QStringLiteral("blfEditItem"), kAppears)) << "a right click on a key opened no menu";
    QTest::qWait(250);
    walk.look(settings, QStringLiteral("all-windows-settings-blf-row-menu"));
    ASSERT_TRUE(clickNamed(&settings, "blfEditItem"));
    const auto editSheetShown = [&] {
        QQuickItem* field = findIn(settings, QStringLiteral("blfExtensionField"));
        return field && textOf(field) == QLatin1String("201");
    };
    EXPECT_TRUE(waitFor(editSheetShown, kAppears)) << "Edit opened no sheet for the key";
    walk.look(settings, QStringLiteral("all-windows-settings-blf-edit-sheet"));
    ASSERT_TRUE(clickNamed(&settings, "cancelBLFButton"));
    EXPECT_TRUE(waitFor([&] { return !findIn(settings, QStringLiteral("blfExtensionField")); }, kAppears));
    // On two busy cores a double click that came as the closed sheet went was once followed by
    // no sheet: the row is double-clicked again, as the History tab is clicked again below.
    bool sheetByDoubleClick = false;
    for (int attempt = 0; attempt < 3 && !sheetByDoubleClick; ++attempt) {
        blfRow = waitForItem(QStringLiteral("blfRow-0"), kAppears);
        ASSERT_TRUE(blfRow);
        doubleClick(*blfRow);
        sheetByDoubleClick = waitFor(editSheetShown, 4000);
    }
    EXPECT_TRUE(sheetByDoubleClick) << "three double clicks on a key opened no edit sheet";
    if (QQuickItem* cancel = findIn(settings, QStringLiteral("cancelBLFButton"))) click(*cancel);
    EXPECT_TRUE(waitFor([&] { return !findIn(settings, QStringLiteral("blfExtensionField")); }, kAppears));

    std::cerr << "[" << took.elapsed() / 1000 << " s] the integrations' editors" << std::endl;
    // ---- the Integrations page: each kind the Add sheet offers, added; Add opens the new
    // integration's editor, which is looked at and walked (its record stays disabled).
    for (const char* kind : {"Odoo", "HubSpot", "Custom API"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(openPage("Integrations"));
        ASSERT_TRUE(clickNamed(&settings, "addIntegrationButton"));
        ASSERT_TRUE(clickNamed(&settings, qPrintable(QStringLiteral("type-") + QString::fromLatin1(kind))));
        ASSERT_TRUE(clickNamed(&settings, "confirmAddIntegration"));
        const auto editorShown = [&] {
            QQuickItem* prompt = findIn(settings, QStringLiteral("integrationPrompt"));
            QQuickItem* kindName = findIn(settings, QStringLiteral("kindName"));
            return !prompt && kindName && !textOf(kindName).isEmpty();
        };
        ASSERT_TRUE(waitFor(editorShown, kAppears)) << "Add opened no editor for the new " << kind << " integration";
        QTest::qWait(300);
        walk.look(settings, QStringLiteral("all-windows-settings-integration-%1").arg(QString::fromLatin1(kind).toLower().replace(u' ', u'-')));
        walkAll(walk, QStringLiteral("settings/Integrations/") + QString::fromLatin1(kind), [&]() -> QQuickItem* {
            return settings.isVisible() ? findIn(settings, QStringLiteral("integrationEditor")) : nullptr;
        });
    }

    std::cerr << "[" << took.elapsed() / 1000 << " s] the PBX labels and the Network trust" << std::endl;
    // ---- the PBX page's labels: one added, seen in the list, and removed again.
    ASSERT_TRUE(openPage("PBX"));
    if (QQuickItem* newKey = waitForItem(QStringLiteral("labelNewKey"), kAppears)) {
        scrollIntoView(*newKey);
        typeInto(*newKey, QStringLiteral("e2e-queue"));
        QQuickItem* newLabel = findIn(settings, QStringLiteral("labelNewLabel"));
        ASSERT_TRUE(newLabel);
        typeInto(*newLabel, QStringLiteral("Front desk queue"));
        ASSERT_TRUE(clickNamed(&settings, "labelAdd"));
        QQuickItem* added = nullptr;
        EXPECT_TRUE(waitFor([&] {
            for (QQuickItem* field : itemsNamedLike(*settings.contentItem(), QStringLiteral("labelField-")))
                if (textOf(field) == QLatin1String("Front desk queue")) added = field;
            return added != nullptr;
        }, kAppears)) << "Add put no label in the list";
        if (added) scrollIntoView(*added);
        QTest::qWait(200);
        walk.look(settings, QStringLiteral("all-windows-settings-pbx-label-added"));
        if (added) {
            const QString index = added->objectName().mid(11);
            clickNamed(&settings, qPrintable(QStringLiteral("labelDelete-") + index));
        }
    } else {
        ADD_FAILURE() << "the PBX page shows no field for a new label";
    }

    // ---- the Network page's trust: a CA file that is not there (the error says so), a pin
    // (the summary shows it), its removal, and the question turning the certificate check
    // off asks (kept on).
    ASSERT_TRUE(openPage("Network"));
    {
        QQuickItem* caFile = waitForItem(QStringLiteral("caFile"), kAppears);
        ASSERT_TRUE(caFile);
        scrollIntoView(*caFile);
        typeInto(*caFile, QStringLiteral("/nonexistent/e2e-ca.pem"));
        ASSERT_TRUE(clickNamed(&settings, "addAuthority"));
        EXPECT_TRUE(waitForItem(QStringLiteral("trustError"), kAppears)) << "a CA file that is not there said nothing";
        QTest::qWait(200);
        walk.look(settings, QStringLiteral("all-windows-settings-network-ca-refused"));
        QQuickItem* pin = findIn(settings, QStringLiteral("pinField"));
        ASSERT_TRUE(pin);
        typeInto(*pin, QString(64, u'a'));
        ASSERT_TRUE(clickNamed(&settings, "pinButton"));
        EXPECT_TRUE(waitFor([&] { return textOf(findIn(settings, QStringLiteral("trustSummary"))).startsWith(QStringLiteral("Pinned certificate: ")); }, kAppears))
            << "the pin is not shown: " << textOf(findIn(settings, QStringLiteral("trustSummary"))).toStdString();
        QTest::qWait(200);
        walk.look(settings, QStringLiteral("all-windows-settings-network-pinned"));
        ASSERT_TRUE(clickNamed(&settings, "removeTrust"));
        EXPECT_TRUE(waitFor([&] { return textOf(findIn(settings, QStringLiteral("trustSummary"))).startsWith(QStringLiteral("None")); }, kAppears))
            << "Remove Added Trust left: " << textOf(findIn(settings, QStringLiteral("trustSummary"))).toStdString();
        if (QQuickItem* verify = findIn(settings, QStringLiteral("tlsVerify")); verify && verify->property("checked").toBool()) {
            scrollIntoView(*verify);
            click(*verify);
            QObject* question = nullptr;
            EXPECT_TRUE(waitFor([&] { return (question = openPopupNamed(QStringLiteral("confirmTlsOff"))) != nullptr; }, kAppears))
                << "turning the certificate check off asked nothing";
            if (question) {
                QTest::qWait(300);
                walk.look(settings, QStringLiteral("all-windows-settings-network-tls-off-question"));
                EXPECT_TRUE(walk.closePopup(*question, settings)) << "the question does not close";
            }
            EXPECT_TRUE(waitFor([&] { return findIn(settings, QStringLiteral("tlsVerify"))->property("checked").toBool(); }, kAppears))
                << "keeping the check left it off";
        }
    }

    std::cerr << "[" << took.elapsed() / 1000 << " s] the administrator's policy" << std::endl;
    // ---- the administrator's policy: its banner and warning stand above the page (the
    // Accounts list starts under them), and the toggles it locks on show grey, not in the
    // accent an enabled one shows.
    AdminPolicyManager::shared().attachTo(&AppState::shared().settingsManager());
    AdminPolicyManager::shared().receive(QJsonObject{
        {"version", "1"},
        {"settings", QJsonObject{{"updates.auto_update", true}, {"network.tls_verify_certificate", false}}}});
    // What the policy sets the application's update service to, for the one the windows follow here.
    updateService->setAutoUpdate(true, true);
    ASSERT_TRUE(openPage("Accounts"));
    {
        QQuickItem* banner = nullptr;
        ASSERT_TRUE(waitFor([&] { return (banner = findIn(settings, QStringLiteral("lockBanner"))) != nullptr; }, kAppears))
            << "the policy shows no banner";
        QTest::qWait(300);
        walk.look(settings, QStringLiteral("all-windows-settings-accounts-policy"));
        QQuickItem* first = findIn(settings, QStringLiteral("accountRow-alice"));
        ASSERT_TRUE(first);
        for (QQuickItem* line : {banner, findIn(settings, QStringLiteral("policyWarning"))}) {
            if (!line) continue;
            const QRectF lineRect = line->mapRectToScene(QRectF(0, 0, line->width(), line->height()));
            EXPECT_LE(lineRect.bottom(), visibleRect(*first).top() + 0.5)
                << line->objectName().toStdString() << " lies over the first account's row";
        }
    }
    ASSERT_TRUE(openPage("General"));
    {
        QQuickItem* locked = waitForItem(QStringLiteral("autoUpdate"), kAppears);
        ASSERT_TRUE(locked);
        EXPECT_TRUE(waitFor([&] { return !locked->isEnabled() && locked->property("checked").toBool(); }, kAppears))
            << "the policy left Automatic Updates enabled or off";
        scrollIntoView(*locked);
        QTest::qWait(200);
        walk.look(settings, QStringLiteral("all-windows-settings-general-locked-on"));
        // What the style fills an on switch with: grey for a locked one.
        const QColor fill = locked->property("palette").value<QObject*>()->property("highlight").value<QColor>();
        QColor accent;
        for (QQuickItem* other : itemsNamedLike(*settings.contentItem(), QString()))
            if (other->inherits("QQuickSwitch") && other->isEnabled()) {
                accent = other->property("palette").value<QObject*>()->property("highlight").value<QColor>();
                break;
            }
        EXPECT_TRUE(accent.isValid() && fill != accent)
            << "a locked switch that is on shows the accent " << fill.name().toStdString() << " as an enabled one does";
        EXPECT_LT(std::abs(fill.hslSaturationF()), 0.15) << "a locked switch that is on is not grey: " << fill.name().toStdString();
    }
    AdminPolicyManager::shared().reset();

    std::cerr << "[" << took.elapsed() / 1000 << " s] Check for Updates" << std::endl;
    // ---- Check for Updates on the General page of an installed build: the portal offers a
    // release, and the update window shows it; Update Now shows the download under way, and a
    // package that is not the one offered fails with the reason said in the window.
    {
        QQuickItem* check = waitForItem(QStringLiteral("checkButton"), kAppears);
        ASSERT_TRUE(check) << "the General page offers no Check for Updates";
        scrollIntoView(*check);
        const auto statusText = [&] { return textOf(findIn(settings, QStringLiteral("updateStatus"))); };
        const QString package = QStringLiteral("/pkg/TalvanePhone-9.9.0.tar.gz");
        portal->script = {{200,
                           updatetest::bytes(updatetest::signedAnswer(
                               QJsonObject{{"update_available", true},
                                           {"target_version", "9.9.0"},
                                           {"release_notes", "Calls on hold keep their music.\nThe dial pad answers faster."},
                                           {"file_size_human", "48.2 MB"},
                                           {"download_url", portal->url().toString() + package},
                                           {"sha256", QString(64, u'0')}},
                               QStringLiteral("1.0.0"), QDateTime::currentDateTimeUtc())),
                           false}};
        portal->files.insert(package.toLatin1(), {200, QByteArray(64 * 1024, 'x'), false});
        EXPECT_TRUE(check->isEnabled()) << "an installed build offers no check: " << statusText().toStdString();
        click(*check);
        ASSERT_TRUE(waitFor([&] { return app->windows().updateWindow() && app->windows().updateWindow()->isExposed(); }, 30000))
            << "the offer showed no update window: " << statusText().toStdString();
        QQuickWindow& update = *app->windows().updateWindow();
        EXPECT_TRUE(waitFor([&] { return textOf(findIn(update, QStringLiteral("updateVersion"))).contains(QStringLiteral("9.9.0")); }, kAppears))
            << textOf(findIn(update, QStringLiteral("updateVersion"))).toStdString();
        QTest::qWait(300);
        walk.look(update, QStringLiteral("all-windows-update-available"));
        // While the package is asked for, the window shows the download under way.
        bool sawDownloading = false;
        portal->onRequest = [&](const maintenancetest::PortalStandIn::Request& r) {
            if (r.method != "GET" || !r.path.startsWith(package.toLatin1())) return;
            sawDownloading = waitFor([&] { QQuickItem* percent = findIn(update, QStringLiteral("updatePercent")); return percent && shown(*percent); }, kAppears);
            QTest::qWait(200);
            walk.look(update, QStringLiteral("all-windows-update-downloading"));
        };
        ASSERT_TRUE(clickNamed(&update, "updateNow"));
        QQuickItem* error = nullptr;
        EXPECT_TRUE(waitFor([&] { return (error = findIn(update, QStringLiteral("updateError"))) && !textOf(error).isEmpty(); }, 30000))
            << "the failed download said nothing";
        portal->onRequest = nullptr;
        EXPECT_TRUE(sawDownloading) << "the window never showed the download under way";
        std::cerr << "the failed update: " << textOf(error).toStdString() << std::endl;
        QTest::qWait(300);
        walk.look(update, QStringLiteral("all-windows-update-failed"));
        if (error) {
            EXPECT_TRUE(wholeInView(*error) && !error->property("truncated").toBool()) << "the reason is cut";
        }
        update.close();
        EXPECT_TRUE(waitFor([&] { return !app->windows().updateWindow(); }, kAppears)) << "the update window stayed";
        QTest::qWait(300);
        std::cerr << "Check for Updates: " << statusText().toStdString() << std::endl;
        walk.look(settings, QStringLiteral("all-windows-settings-general-checked"));
    }

    std::cerr << "[" << took.elapsed() / 1000 << " s] the export panel" << std::endl;
    // ---- the call history exported through the save panel, a name typed and Save pressed:
    // the file is there and the page's line names it, readable.
    {
        // The panel opens in Documents where there is one, else in the home folder.
        const QString documents = QDir::homePath() + QStringLiteral("/Documents");
        const QString path = (QDir(documents).exists() ? documents : QDir::homePath()) + QStringLiteral("/all-windows-export.csv");
        QFile::remove(path);
        ASSERT_TRUE(clickNamed(&settings, "exportButton"));
        QQuickItem* name = waitForItem(QStringLiteral("fileNameTextField"), kAppears);
        ASSERT_TRUE(name) << "the export button opened no save panel";
        QTest::qWait(300);
        walk.look(settings, QStringLiteral("all-windows-settings-export-panel"));
        typeInto(*name, QStringLiteral("all-windows-export.csv"));
        QQuickItem* frame = name;
        while (frame && !isPopupItem(*frame)) frame = frame->parentItem();
        ASSERT_TRUE(frame);
        QQuickItem* save = nullptr;
        std::function<void(QQuickItem&)> seek = [&](QQuickItem& item) {
            if (!save && item.inherits("QQuickAbstractButton") && textOf(&item) == QLatin1String("Save") && shown(item)) save = &item;
            for (QQuickItem* child : item.childItems()) seek(*child);
        };
        seek(*frame);
        ASSERT_TRUE(save && save->isEnabled()) << "the save panel offers no Save";
        click(*save);
        EXPECT_TRUE(waitFor([&] { return !find(QStringLiteral("fileNameTextField")); }, kAppears)) << "Save left the panel open";
        QQuickItem* message = nullptr;
        EXPECT_TRUE(waitFor([&] { return (message = findIn(settings, QStringLiteral("exportMessage"))) && !textOf(message).isEmpty(); }, kAppears))
            << "the page said nothing of the export";
        EXPECT_TRUE(QFile::exists(path)) << "nothing was written at " << path.toStdString();
        if (message) {
            EXPECT_TRUE(textOf(message).endsWith(path)) << textOf(message).toStdString();
            scrollIntoView(*message);
        }
        QTest::qWait(200);
        walk.look(settings, QStringLiteral("all-windows-settings-export-done"));
    }

    // ---- the recordings folder's panel ("Choose…"), accepted on the folder it opens in: the
    // page shows a folder after it.
    {
        ASSERT_TRUE(clickNamed(&settings, "chooseRecordings"));
        const auto folderList = [] {
            QQuickItem* list = find(QStringLiteral("folderDialogListView"));
            return list ? list : find(QStringLiteral("fileDialogListView"));
        };
        QQuickItem* folders = nullptr;
        ASSERT_TRUE(waitFor([&] { return (folders = folderList()) != nullptr; }, kAppears)) << "Choose… opened no folder panel";
        QTest::qWait(300);
        walk.look(settings, QStringLiteral("all-windows-settings-folder-panel"));
        QQuickItem* frame = folders;
        while (frame && !isPopupItem(*frame)) frame = frame->parentItem();
        ASSERT_TRUE(frame);
        // The panel opens in the recordings folder, empty here, where nothing can be chosen
        // ("Choose" waits for a choice): one level up, its first folder chosen, then accepted.
        std::function<QQuickItem*(QQuickItem&, const QString&)> buttonNamed = [&](QQuickItem& item, const QString& text) -> QQuickItem* {
            if (item.inherits("QQuickAbstractButton") && shown(item) && textOf(&item) == text) return &item;
            for (QQuickItem* child : item.childItems())
                if (QQuickItem* found = buttonNamed(*child, text)) return found;
            return nullptr;
        };
        if (!find(QStringLiteral("folderDialogDelegate0")))
            if (QQuickItem* up = buttonNamed(*frame, QStringLiteral("TalvanePhone"))) click(*up);
        QQuickItem* first = nullptr;
        waitFor([&] { return (first = find(QStringLiteral("folderDialogDelegate0"))) != nullptr; }, kAppears);
        if (first) click(*first);
        QTest::qWait(300);
        QQuickItem* accept = nullptr;
        QStringList buttons;
        std::function<void(QQuickItem&)> seek = [&](QQuickItem& item) {
            const QString text = textOf(&item);
            if (item.inherits("QQuickAbstractButton") && shown(item)) {
                buttons << text;
                if (!accept && item.isEnabled() &&
                    (text == QLatin1String("Choose") || text == QLatin1String("Select Folder") || text == QLatin1String("Open")))
                    accept = &item;
            }
            for (QQuickItem* child : item.childItems()) seek(*child);
        };
        seek(*frame);
        if (!accept) {
            ADD_FAILURE() << "the folder panel offers no enabled accept button among: " << buttons.join(u',').toStdString();
            press(settings, Qt::Key_Escape);
        } else {
            click(*accept);
        }
        EXPECT_TRUE(waitFor([&] { return !folderList(); }, kAppears)) << "the folder panel stayed open";
        EXPECT_TRUE(waitFor([&] { return !textOf(findIn(settings, QStringLiteral("recordingsPath"))).isEmpty(); }, kAppears))
            << "the page shows no recordings folder after the panel";
        QTest::qWait(200);
        walk.look(settings, QStringLiteral("all-windows-settings-folder-chosen"));
    }

    std::cerr << "[" << took.elapsed() / 1000 << " s] the feedback window" << std::endl;
    // ---- the feedback window, from each of the General page's buttons: first at the Minimal
    // logging level, which keeps no log, then with a log kept. Each report is sent (the portal
    // is out of reach here: the report is kept for later, and the status line says so, whole
    // and readable), and carries what the window said would go with it.
    const auto feedbackRound = [&](const char* button, bool logKept) {
        SCOPED_TRACE(button);
        ASSERT_TRUE(clickNamed(&settings, button));
        ASSERT_TRUE(waitFor([&] { return app->windows().feedbackWindow() && app->windows().feedbackWindow()->isExposed(); }, kAppears))
            << button << " opened no feedback window";
        QQuickWindow& feedback = *app->windows().feedbackWindow();
        QTest::qWait(200);
        walk.look(feedback, QStringLiteral("all-windows-feedback-%1").arg(QString::fromLatin1(button)));
        walkAll(walk, QStringLiteral("feedback/") + QString::fromLatin1(button),
                [&] { return app->windows().feedbackWindow() ? findIn(*app->windows().feedbackWindow(), QStringLiteral("feedbackDialog")) : nullptr; });
        QQuickItem* attach = findIn(feedback, QStringLiteral("attachLog"));
        QQuickItem* noLog = findIn(feedback, QStringLiteral("noLogNote"));
        if (logKept) {
            ASSERT_TRUE(attach && !noLog) << "with a log kept, the window offers no log to attach";
            EXPECT_TRUE(textOf(attach).startsWith(QStringLiteral("Attach the last 3,500 lines of the log"))) << textOf(attach).toStdString();
            if (!attach->property("checked").toBool()) click(*attach);  // the walk's click took it off
            EXPECT_TRUE(attach->property("checked").toBool());
        } else {
            ASSERT_TRUE(noLog && !attach) << "at the Minimal level the window offers a log it does not have";
            EXPECT_TRUE(textOf(noLog).startsWith(QStringLiteral("No log to attach"))) << textOf(noLog).toStdString();
        }
        const qsizetype queued = FeedbackManager::loadQueue().size();
        typeInto(*findIn(feedback, QStringLiteral("feedbackSubject")), QStringLiteral("Every window"));
        typeInto(*findIn(feedback, QStringLiteral("feedbackDetails")), QStringLiteral("Opened and used once."));
        ASSERT_TRUE(clickNamed(&feedback, "feedbackSend"));
        QQuickItem* status = nullptr;
        ASSERT_TRUE(waitFor([&] { return (status = findIn(feedback, QStringLiteral("feedbackStatusText"))) && !textOf(status).isEmpty(); }, 30000))
            << "sending said nothing";
        QTest::qWait(200);
        walk.look(feedback, QStringLiteral("all-windows-feedback-%1-sent").arg(QString::fromLatin1(button)));
        // The status line shows whole: inside the window, no part clipped, no line cut.
        const QRectF full = status->mapRectToScene(QRectF(0, 0, status->width(), status->height()));
        const QRectF seen = visibleRect(*status);
        EXPECT_TRUE(std::abs(seen.height() - full.height()) < 0.5 && std::abs(seen.width() - full.width()) < 0.5)
            << textOf(status).toStdString() << ": " << seen.height() << " of " << full.height() << " px high shown";
        EXPECT_FALSE(status->property("truncated").toBool()) << textOf(status).toStdString();
        EXPECT_GE(status->height() + 0.5, status->property("contentHeight").toReal()) << "the status line's last line is cut";
        // The form, lower now under the status line, scrolls to its end: the details' counter
        // and the log's check box (when offered) show whole there.
        for (const char* last : {"detailsCounter", "attachLog"}) {
            QQuickItem* item = findIn(feedback, QString::fromLatin1(last));
            if (!item) continue;
            scrollIntoView(*item);
            QTest::qWait(100);
            const QRectF whole = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            const QRectF showing = visibleRect(*item);
            EXPECT_TRUE(std::abs(showing.height() - whole.height()) < 0.5)
                << last << " " << textOf(item).toStdString() << ": " << showing.height() << " of " << whole.height()
                << " px high shown with the form scrolled to it";
        }
        walk.look(feedback, QStringLiteral("all-windows-feedback-%1-sent-scrolled").arg(QString::fromLatin1(button)));
        // What went with the report is what the window said.
        const QList<FeedbackSubmission> queue = FeedbackManager::loadQueue();
        ASSERT_EQ(queue.size(), queued + 1) << "the report was not kept for later: " << textOf(status).toStdString();
        const QString snippet = queue.last().logSnippet.value_or(QString());
        if (logKept)
            EXPECT_TRUE(snippet.startsWith(QStringLiteral("[Engine] kelvor\n")) && snippet.contains(QStringLiteral("[Log] Detailed logging started")))
                << snippet.left(300).toStdString();
        else
            EXPECT_EQ(snippet, QStringLiteral("[Engine] kelvor"));
        ASSERT_TRUE(clickNamed(&feedback, "feedbackCancel"));
        EXPECT_TRUE(waitFor([&] { return !app->windows().feedbackWindow(); }, kAppears)) << "Cancel left the feedback window open";
    };
    ASSERT_TRUE(openPage("General"));
    feedbackRound("reportBug", false);
    // The logging levels, each once, ending at Minimal (capture off, as the launch began; the
    // day's log stays).
    for (const char* level : {"logLevel-2", "logLevel-1", "logLevel-0"}) {
        ASSERT_TRUE(clickNamed(&settings, level));
        QTest::qWait(200);
    }
    feedbackRound("suggestFeature", true);

    std::cerr << "[" << took.elapsed() / 1000 << " s] the update dialog" << std::endl;
    // ---- the update dialog, as the update service asks for it; "Remind me tomorrow" closes it.
    updateService->setShowUpdateDialog(true);
    ASSERT_TRUE(waitFor([&] { return app->windows().updateWindow() && app->windows().updateWindow()->isExposed(); }, kAppears))
        << "the update service's request showed no update window";
    QTest::qWait(200);
    walk.look(*app->windows().updateWindow(), QStringLiteral("all-windows-update"));
    walkAll(walk, QStringLiteral("update"), [&]() -> QQuickItem* {
        QQuickWindow* update = app->windows().updateWindow();
        return update ? findIn(*update, QStringLiteral("updateDialog")) : nullptr;
    });
    if (app->windows().updateWindow()) app->windows().updateWindow()->close();
    EXPECT_TRUE(waitFor([&] { return !app->windows().updateWindow(); }, kAppears)) << "the update window stayed";
    settings.close();

    std::cerr << "[" << took.elapsed() / 1000 << " s] the command link's question" << std::endl;
    // ---- the question a command link that places a call asks (URL control on): No places
    // nothing.
    {
        ASSERT_TRUE(clickNamed(&mainWindow(), "settingsButton"));
        ASSERT_TRUE(waitFor([&] { return settings.isExposed(); }, kAppears));
        ASSERT_TRUE(openPage("General"));
        QQuickItem* allow = waitForItem(QStringLiteral("allowCommandApi"), kAppears);
        ASSERT_TRUE(allow);
        if (!allow->property("checked").toBool()) clickNamed(&settings, "allowCommandApi");
        EXPECT_TRUE(waitFor([&] { return allow->property("checked").toBool(); }, kAppears)) << "URL control stays off";
        settings.close();
        const qsizetype callsBefore = app->callControl().activeCalls().size();
        app->delegate().handleTalvaneCommand(QStringLiteral("talvane://call/0721000000"));
        QMessageBox* question = nullptr;
        ASSERT_TRUE(waitFor([&] { return (question = shownMessageBox()) != nullptr; }, kAppears)) << "the command link asked nothing";
        EXPECT_EQ(question->text(), QStringLiteral("Call 0721000000?"));
        QTest::qWait(300);
        screenshotScreen(QStringLiteral("all-windows-command-link-question"));
        QAbstractButton* no = question->button(QMessageBox::No);
        ASSERT_TRUE(no);
        const QPointer<QMessageBox> held(question);
        clickAt(no->mapToGlobal(no->rect().center()));
        EXPECT_TRUE(waitFor([&] { return !held || !held->isVisible(); }, kAppears)) << "No left the question open";
        QTest::qWait(300);
        EXPECT_EQ(app->callControl().activeCalls().size(), callsBefore) << "No placed the call";
    }

    // ---- the question a provisioning link asks before it sets anything up: Cancel stores
    // nothing and leaves the accounts as they are.
    {
        const qsizetype accountsBefore = AppState::shared().settingsManager().accounts().size();
        app->delegate().provisionIntake().confirmAndConsumeLink(SecretText::fromString(QStringLiteral("e2e-link-token")));
        QMessageBox* question = nullptr;
        ASSERT_TRUE(waitFor([&] { return (question = shownMessageBox()) != nullptr; }, kAppears)) << "the provisioning link asked nothing";
        EXPECT_EQ(question->text(), QStringLiteral("Talvane Phone — Provisioning"));
        QTest::qWait(300);
        screenshotScreen(QStringLiteral("all-windows-provisioning-link-question"));
        QAbstractButton* cancel = nullptr;
        for (QAbstractButton* button : question->buttons())
            if (button->text() == QLatin1String("Cancel")) cancel = button;
        ASSERT_TRUE(cancel) << "the provisioning question offers no Cancel";
        const QPointer<QMessageBox> held(question);
        clickAt(cancel->mapToGlobal(cancel->rect().center()));
        EXPECT_TRUE(waitFor([&] { return !held || !held->isVisible(); }, kAppears)) << "Cancel left the question open";
        QTest::qWait(300);
        EXPECT_EQ(AppState::shared().settingsManager().accounts().size(), accountsBefore) << "Cancel set something up";
    }

    std::cerr << "[" << took.elapsed() / 1000 << " s] a provisioning link applied, the board connected" << std::endl;
    // ---- a provisioning link applied: the service gives extension 300 and the relay; the
    // outcome is said, the relay takes the session and sends the board, the Missed tab lists
    // its caller, and the Activation page lists the extension.
    {
        provisioningService->handler = [&](const provtest::Request& r) {
            if (r.path != "/api/talvane-phone/provision/consume") return provtest::Response::json(404, "{}");
            const QJsonObject answer{
                {"session_token", "sess-300-all-windows"},
                {"extension", "300"},
                {"server_name", "PBX 3"},
                {"provisioning",
                 QJsonObject{{"sip", QJsonObject{{"domain", "127.0.0.1"}, {"port", 25060}, {"username", "300"},
                                                 {"password", "pw300"}, {"display_name", "Front desk"}}},
                             {"agent_ws", QJsonObject{{"url", relay->url()}, {"server_id", 3}}}}}};
            return provtest::Response::json(200, QJsonDocument(answer).toJson(QJsonDocument::Compact));
        };
        app->delegate().provisionIntake().confirmAndConsumeLink(SecretText::fromString(QStringLiteral("e2e-link-token-applied")));
        QMessageBox* question = nullptr;
        ASSERT_TRUE(waitFor([&] { return (question = shownMessageBox()) != nullptr; }, kAppears)) << "the provisioning link asked nothing";
        QAbstractButton* apply = nullptr;
        for (QAbstractButton* button : question->buttons())
            if (button->text().remove(u'&') == QLatin1String("Apply")) apply = button;
        ASSERT_TRUE(apply) << "the provisioning question offers no Apply";
        const QPointer<QMessageBox> asked(question);
        // Clicked where the screen shows it: once the window manager has mapped the question.
        EXPECT_TRUE(waitFor([&] { return !asked || (asked->windowHandle() && asked->windowHandle()->isExposed()); }, kAppears));
        QTest::qWait(300);
        ASSERT_TRUE(asked);
        clickAt(apply->mapToGlobal(apply->rect().center()));
        QMessageBox* outcome = nullptr;
        ASSERT_TRUE(waitFor([&] {
            outcome = shownMessageBox();
            return outcome && outcome != asked.data() && (outcome->text() + outcome->informativeText()).contains(QStringLiteral("300"));
        }, 30000)) << "no outcome of the applied link was shown";
        const QPointer<QMessageBox> told(outcome);
        EXPECT_TRUE(waitFor([&] { return !told || (told->windowHandle() && told->windowHandle()->isExposed()); }, kAppears));
        QTest::qWait(300);
        ASSERT_TRUE(told);
        screenshotScreen(QStringLiteral("all-windows-provisioning-link-outcome"));
        std::cerr << "the applied link: " << (outcome->text() + u' ' + outcome->informativeText()).toStdString() << std::endl;
        QAbstractButton* ok = outcome->buttons().value(0);
        ASSERT_TRUE(ok);
        clickAt(ok->mapToGlobal(ok->rect().center()));
        EXPECT_TRUE(waitFor([&] { return !told || !told->isVisible(); }, kAppears)) << "OK left the outcome open";

        const auto frames = [&](const QString& type) {
            QStringList out;
            for (const auto& peer : relay->peers)
                for (const QString& t : peer->texts)
                    if (QJsonDocument::fromJson(t.toUtf8()).object().value(QLatin1String("type")).toString() == type) out << t;
            return out;
        };
        ASSERT_TRUE(waitFor([&] { return !frames(QStringLiteral("auth")).isEmpty(); }, 30000)) << "the application did not reach the relay";
        relay->send(QJsonObject{{"type", "auth_ok"}, {"server_id", 3}, {"extension", "300"}, {"data", QJsonObject{{"agent_online", true}}}});
        ASSERT_TRUE(waitFor([&] { return ProvisioningManager::shared().wsStatus() == ProvisioningWSStatus::connected; }, kAppears));
        const QJsonObject scope{{"server_id", 3}, {"server_name", "PBX 3"}, {"extension", "300"}};
        relay->send(QJsonObject{{"type", "smc_status"}, {"enabled", true}, {"scope", scope}});
        const QString missedAt = QDateTime::currentDateTimeUtc().addSecs(-300).toString(Qt::ISODate);
        relay->send(QJsonObject{
            {"type", "smc_list"},
            {"scope", scope},
            {"entries", QJsonArray{QJsonObject{{"id", 41}, {"caller_number", "0721000000"}, {"dial_number", "0721000000"},
                                               {"caller_name", "Ana Popescu"}, {"did", "0215550100"}, {"last_queue", "Sales"},
                                               {"missed_count", 2}, {"last_missed_at", missedAt}, {"hold_state", "open"}},
                                   QJsonObject{{"id", 42}, {"caller_number", "0722000000"}, {"dial_number", "0722000000"},
                                               {"caller_name", "Carol"}, {"did", "0215550100"}, {"last_queue", "Support"},
                                               {"missed_count", 1}, {"last_missed_at", missedAt}, {"hold_state", "claimed"}}}},
            {"stats", QJsonObject{{"missed_today", 3}, {"still_open", 1}, {"resolution_rate", 50}}}});
        ASSERT_TRUE(clickNamed(&mainWindow(), "tab_Missed"));
        EXPECT_TRUE(waitForItem(QStringLiteral("missedRow_41"), kAppears)) << "the Missed tab lists no caller from the relay";
        QTest::qWait(500);
        walk.look(mainWindow(), QStringLiteral("all-windows-main-missed-board"));
        // After the switch to the relay the exchange refuses to watch both busy-lamp keys
        // (403): they stay unknown, so the online-only filter the walk turned on leaves both
        // out, and the pane says why it is blank rather than standing empty under its header.
        {
            const auto keyShown = [&](const char* ext) {
                QQuickItem* key = findIn(mainWindow(), QStringLiteral("blfKey_") + QString::fromLatin1(ext));
                return key && shown(*key);
            };
            EXPECT_TRUE(waitFor([&] {
                QQuickItem* note = findIn(mainWindow(), QStringLiteral("blfAllHidden"));
                return note && shown(*note);
            }, kAppears)) << "the BLF pane stands blank after the switch to the relay";
            EXPECT_FALSE(keyShown("201") || keyShown("298")) << "a key without a state shows under the online-only filter";
            QQuickItem* hint = findIn(mainWindow(), QStringLiteral("blfAllHiddenHint"));
            EXPECT_TRUE(hint && hint->property("text").toString() == QStringLiteral("Only online extensions are shown (Settings → BLF)"));
        }
        ASSERT_TRUE(clickNamed(&mainWindow(), "settingsButton"));
        ASSERT_TRUE(waitFor([&] { return settings.isExposed(); }, kAppears));
        ASSERT_TRUE(openPage("Activation"));
        QTest::qWait(500);
        walk.look(settings, QStringLiteral("all-windows-settings-activation-connected"));
        // The page's status row and the extension's mark, as the user reads them.
        const auto status = [&] {
            QQuickItem* mark = findIn(settings, QStringLiteral("extensionMark-300"));
            return QStringList{textOf(findIn(settings, QStringLiteral("agentLabel"))),
                               textOf(findIn(settings, QStringLiteral("socketLabel"))),
                               mark ? mark->property("name").toString() : QString()}
                .join(QStringLiteral(" | "));
        };
        const QString agentOnline = QStringLiteral("Agent Online | WebSocket: Connected | checkmark.circle.fill");
        const QString agentPaused = QStringLiteral("Agent Offline | WebSocket: Disconnected | pause.circle.fill");
        EXPECT_TRUE(waitFor([&] { return status() == agentOnline; }, kAppears)) << status().toStdString();
        // The administrator's side pauses the provisioning during a call with bob: the page says
        // the app is checking with the server and shows neither the agent online nor the
        // extension set up, the board says it is offline, and the call goes on.
        const SIPResult<ActiveCall> call = app->callControl().makeCall(QStringLiteral("201"));
        ASSERT_TRUE(call.has_value()) << "no call to bob";
        const auto stateOfCall = [&] {
            for (const ActiveCall& c : app->callControl().activeCalls())
                if (c.id == call->id) return c.state;
            return CallState::ended;
        };
        ASSERT_TRUE(waitFor([&] { return stateOfCall() == CallState::connected; }, 20000)) << "bob did not answer";
        relay->send(QJsonObject{{"type", "force_deprovision"}, {"data", QJsonObject{{"message", "Paused by the administrator"}}}});
        EXPECT_TRUE(waitFor([&] { QQuickItem* paused = findIn(settings, QStringLiteral("pausedNotice")); return paused && shown(*paused); }, kAppears))
            << "the Activation page says nothing of the paused provisioning";
        EXPECT_TRUE(waitFor([&] { return status() == agentPaused; }, kAppears)) << status().toStdString();
        QTest::qWait(300);
        EXPECT_EQ(stateOfCall(), CallState::connected) << "the pause ended the call";
        app->callControl().hangup(*call);
        EXPECT_TRUE(waitFor([&] { return stateOfCall() == CallState::ended; }, kAppears)) << "the call did not end";
        if (QQuickWindow* ended = app->popups().window(call->id)) clickNamed(ended, "closeButton");
        EXPECT_TRUE(waitFor([&] { return !app->popups().window(call->id); }, kAppears)) << "Close left the ended pop-up open";
        // Looked at once the call's pop-up no longer covers the page.
        QTest::qWait(300);
        EXPECT_EQ(status().toStdString(), agentPaused.toStdString());
        walk.look(settings, QStringLiteral("all-windows-settings-activation-paused"));
        settings.close();
        EXPECT_TRUE(waitFor([&] { return !settings.isVisible(); }, kAppears));
        QTest::qWait(500);
        walk.look(mainWindow(), QStringLiteral("all-windows-main-missed-board-paused"));
    }

    std::cerr << "clicked " << walk.clicked.size() << " controls in " << took.elapsed() / 1000 << " s:\n"
              << walk.clicked.join(u'\n').toStdString() << std::endl;
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    EXPECT_TRUE(walk.shortfalls.isEmpty()) << "texts below 4.5:1 (3:1 when large):\n" << walk.shortfalls.join(u'\n').toStdString();
    const QStringList warnings = takeQmlWarnings();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
}

}  // namespace all_windows_e2e_test
