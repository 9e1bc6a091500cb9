#include "shell/shellwindows.hpp"

#include "calls/commandhooks.hpp"
#include "calls/sipmanager.hpp"
#include "main-window/contactsmanager.hpp"
#include "pbx-crm/integrationmanager.hpp"
#include "pbx/amimanager.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "main-window/accountpill.hpp"
#include "main-window/mainviewmodel.hpp"
#include "maintenance/feedbackmanager.hpp"
#include "maintenance/updatemanager.hpp"
#include "settings-window/updatemanagersource.hpp"
#include "popups/popupcontroller.hpp"
#include "popups/recordingfiles.hpp"
#include "provisioning/adminpolicy.hpp"
#include "provisioning/branding.hpp"
#include "settings/log.hpp"
#include "settings/models/networktext.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/appdelegate.hpp"
#include "shell/callcontrol.hpp"
#include "shell/menubarviewmodel.hpp"
#include "state/appstate.hpp"
#include "ui/plainmessagebox.hpp"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>

// The main view's QML modules are static: imported here, where the window that loads them is.
Q_IMPORT_QML_PLUGIN(Talvane_MainWindowPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_UIPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_SettingsWindowPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_BrandingPlugin)

namespace {
QIcon trayIcon() {
    QIcon icon = QIcon::fromTheme(QStringLiteral("call-start"));
    if (!icon.isNull()) return icon;
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x2e, 0x9d, 0x44));
    p.setPen(Qt::NoPen);
    p.drawEllipse(4, 4, 56, 56);
    return QIcon(pixmap);
}

}  // namespace

ShellWindows::ShellWindows(QObject* parent) : QObject(parent) {}

ShellWindows::~ShellWindows() {
    // Tearing the windows down hides them; a hidden main window must not ask a delegate that
    // may already be gone to quit.
    if (main_) disconnect(main_, nullptr, this, nullptr);
    delete settings_;
    if (feedback_) {
        disconnect(feedback_, nullptr, this, nullptr);
        delete feedback_;
    }
    delete panel_;
    engine_.reset();
}

namespace {

// The main window first opens, left to the window manager, in the middle of the screen; where
// that reaches the column the call pop-ups take from a corner, it opens at the screen's other
// side instead, so the pop-ups stand beside it and not over its tabs and gear. Where it goes
// after that is the user's.
void placeAwayFromPopups(QWindow& window, PopupPosition popups) {
    if (popups == PopupPosition::center) return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    constexpr int margin = FloatingCallWindowController::kMargin;
    const int column = FloatingCallWindowController::kPanelWidth + margin + FloatingCallWindowController::kGap;
    const bool right = popups == PopupPosition::topRight || popups == PopupPosition::bottomRight;
    if ((area.width() - window.width()) / 2 >= column) return;
    const int x = right ? area.left() + margin : area.left() + area.width() - margin - window.width();
    const int y = area.top() + std::max(0, (area.height() - window.height()) / 2);
    window.setPosition(std::max(area.left(), x), y);
}

}  // namespace

void ShellWindows::show(AppDelegate& delegate) {
    delegate_ = &delegate;
    engine_ = std::make_unique<QQmlApplicationEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    SettingsManager* store = &AppState::shared().settingsManager();
    if (sip_) {
        mainViewModel_ = new MainViewModel(sip_, store, this);
        // The Missed tab and its badge read the shared missed-calls board.
        mainViewModel_->setProvisioningManager(&ProvisioningManager::shared());
        // The update banner, "Update now" and the testing channel's feedback buttons.
        mainViewModel_->setUpdateManager(&UpdateManager::shared());
        pillModel_ = new AccountPillModel(sip_, store, this);
        // A call URL's number goes into the main view's dial field.
        connect(&delegate, &AppDelegate::dialNumberChanged, mainViewModel_,
                [this] { mainViewModel_->setDialNumber(delegate_->dialNumber()); });
        connect(mainViewModel_, &MainViewModel::settingsRequested, this, [this](const QString& page) { openSettings(page); });
        connect(pillModel_, &AccountPillModel::settingsRequested, this, [this] { openSettings(); });
        connect(mainViewModel_, &MainViewModel::feedbackRequested, this, [](const QString& type) {
            FeedbackManager::shared().openDialog(type == QLatin1String("suggestion") ? FeedbackType::suggestion : FeedbackType::bug);
        });
    }
    const QString version = QCoreApplication::applicationVersion().isEmpty() ? QStringLiteral("1.0.0")
                                                                             : QCoreApplication::applicationVersion();
    engine_->setInitialProperties({{QStringLiteral("shell"), QVariant::fromValue<QObject*>(&delegate)},
                                   {QStringLiteral("version"), version},
                                   {QStringLiteral("mainViewModel"), QVariant::fromValue<QObject*>(mainViewModel_)},
                                   {QStringLiteral("pillModel"), QVariant::fromValue<QObject*>(pillModel_)},
                                   {QStringLiteral("windows"), QVariant::fromValue<QObject*>(this)},
                                   {QStringLiteral("branding"), QVariant::fromValue<QObject*>(&BrandingManager::shared())}});
    engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Talvane/Shell/qml/MainScene.qml")));
    followFeedback();
    followUpdates();
    if (!engine_->rootObjects().isEmpty()) main_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    if (main_) {
        placeAwayFromPopups(*main_, store->callPopupSettings().position);
        main_->show();
        tvplog::line(QStringLiteral("[App] Main window shown"));
        // The moment the user first sees the window drawn, not merely mapped. A threaded
        // render loop may have queued more than one frame before this runs.
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = connect(main_, &QQuickWindow::frameSwapped, this, [this, once] {
            QObject::disconnect(*once);
            if (painted_) return;
            painted_ = true;
            tvplog::line(QStringLiteral("[App] First frame painted"));
            emit firstFramePainted();
        });
    }

    MenuBarActions actions;
    if (sip_) callcontrol::addMenuActions(actions, *sip_);
    // What opens another window leaves the panel closed behind it.
    actions.openMainWindow = [this] {
        hideMenuPanel();
        raiseMain();
    };
    actions.quit = [this] { delegate_->requestQuit(); };
    actions.openSettings = [this] {
        hideMenuPanel();
        openSettings();
    };
    actions.openRecordingsFolder = [this] {
        hideMenuPanel();
        RecordingFiles::openFolder(std::nullopt);
    };
    menu_ = new MenuBarViewModel(actions, QCoreApplication::applicationVersion(), this);
    // Durations advance with the clock, while the panel shows one.
    clock_ = new QTimer(this);
    clock_->setInterval(1000);
    connect(clock_, &QTimer::timeout, this, [this] { menu_->setNow(QDateTime::currentDateTime()); });
    refreshMenu();
    connect(store, &SettingsManager::accountsChanged, this, &ShellWindows::refreshMenu);
    connect(store, &SettingsManager::blfEntriesChanged, this, &ShellWindows::refreshMenu);
    connect(store, &SettingsManager::amiSettingsChanged, this, &ShellWindows::refreshMenu);
    if (sip_) {
        connect(sip_, &SIPManager::activeCallsChanged, this, &ShellWindows::refreshMenu);
        connect(sip_, &SIPManager::accountStatusesChanged, this, &ShellWindows::refreshMenu);
        connect(sip_, &SIPManager::blfStatusesChanged, this, &ShellWindows::refreshMenu);
    }

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        QGuiApplication::setQuitOnLastWindowClosed(false);
        tray_ = new QSystemTrayIcon(trayIcon(), this);
        tray_->setToolTip(QStringLiteral("Talvane Phone"));
        trayMenu_ = std::make_unique<QMenu>();
        trayMenu_->addAction(QStringLiteral("Open Phone"), this, [this] { raiseMain(); });
        trayMenu_->addAction(QStringLiteral("Quit"), this, [this] { delegate_->requestQuit(); });
        tray_->setContextMenu(trayMenu_.get());
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) toggleMenuPanel();
        });
        tray_->show();
        tvplog::line(QStringLiteral("[App] Tray icon shown"));
    } else {
        QGuiApplication::setQuitOnLastWindowClosed(false);
        tvplog::line(QStringLiteral("[App] No tray on this desktop — closing the main window quits"));
    }
    // Without a tray host, now (there never was one, or it has gone since), the main window is
    // the application, and closing it quits (through the engine's close), never leaving a
    // process without a window or an icon to bring it back.
    if (main_) {
        connect(main_, &QQuickWindow::visibleChanged, this, [this](bool visible) {
            if (visible || main_->property("hiddenByCommand").toBool() || trayHostPresent()) return;
            tvplog::line(tray_ ? QStringLiteral("[App] Main window closed — quitting, as the tray host has gone")
                               : QStringLiteral("[App] Main window closed — quitting, as this desktop has no tray"));
            delegate_->requestQuit();
        });
    }
}

bool ShellWindows::trayHostPresent() const { return tray_ && QSystemTrayIcon::isSystemTrayAvailable(); }

void ShellWindows::refreshMenu() {
    SettingsManager& store = AppState::shared().settingsManager();
    if (sip_) {
        menu_->setInput(callcontrol::menuInput(*sip_, store));
    } else {
        MenuBarInput in;
        in.accounts = store.accounts();
        for (const BLFEntry& e : store.blfEntries()) in.blfExtensions << e.extension_;
        in.amiEnabled = store.amiSettings().enabled;
        menu_->setInput(in);
    }
    followClock();
}

// The clock runs only while the panel is on screen with a call in it: a duration nobody sees
// wakes nothing. Shown again, the panel reads the time afresh before its first tick.
void ShellWindows::followClock() {
    const bool shown = panel_ && panel_->isVisible() && menu_->hasCall();
    if (shown == clock_->isActive()) return;
    if (!shown) {
        clock_->stop();
        return;
    }
    menu_->setNow(QDateTime::currentDateTime());
    clock_->start();
}

namespace {

// Closes the tray panel the way a menu closes: Escape, or a press anywhere but on the panel
// (the panel holds the pointer while it is open, so a press on another program or the
// desktop reaches it too, outside its own rectangle).
class PanelDismissal : public QObject {
public:
    PanelDismissal(QWindow* panel, std::function<void()> dismiss) : QObject(panel), panel_(panel), dismiss_(std::move(dismiss)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!panel_->isVisible() || !qobject_cast<QWindow*>(watched)) return false;
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            dismiss_();
            return true;
        }
        if (event->type() != QEvent::MouseButtonPress) return false;
        if (watched != panel_) {
            dismiss_();  // a press on another window of ours: it gets the press as well
            return false;
        }
        const QPointF at = static_cast<QMouseEvent*>(event)->position();
        if (QRectF(QPointF(0, 0), panel_->size()).contains(at)) return false;
        dismiss_();
        return true;
    }

private:
    QWindow* panel_;
    std::function<void()> dismiss_;
};

// Refuses a window's close while `refuse` says so (a critical release's update dialog).
class CloseGuard : public QObject {
public:
    CloseGuard(QWindow* window, std::function<bool()> refuse) : QObject(window), refuse_(std::move(refuse)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Close || !refuse_()) return false;
        event->ignore();
        return true;
    }

private:
    std::function<bool()> refuse_;
};

}  // namespace

void ShellWindows::toggleMenuPanel() {
    if (!panel_) {
        QQmlComponent component(engine_.get());
        component.loadUrl(QUrl(QStringLiteral("qrc:/qt/qml/Talvane/Shell/qml/MenuBarView.qml")));
        QObject* view = component.createWithInitialProperties({{QStringLiteral("menu"), QVariant::fromValue<QObject*>(menu_)}});
        if (!view) return;
        panel_ = new QQuickWindow();
        panel_->setFlags(Qt::Popup | Qt::FramelessWindowHint);
        auto* item = qobject_cast<QQuickItem*>(view);
        item->setParentItem(panel_->contentItem());
        view->setParent(panel_);
        panel_->resize(static_cast<int>(item->width()), static_cast<int>(item->implicitHeight()));
        connect(item, &QQuickItem::implicitHeightChanged, panel_, [this, item] {
            panel_->resize(static_cast<int>(item->width()), static_cast<int>(item->implicitHeight()));
            if (panel_->isVisible()) placeMenuPanel();
        });
        panelDismissal_ = new PanelDismissal(panel_, [this] { hideMenuPanel(); });
        connect(panel_, &QWindow::visibleChanged, this, &ShellWindows::followClock);
        QCoreApplication::instance()->installEventFilter(panelDismissal_);
    }
    if (panel_->isVisible()) {
        hideMenuPanel();
        return;
    }
    placeMenuPanel();
    panel_->show();
    panel_->requestActivate();
    // The pointer and the keys stay with the panel until it closes; the window system takes
    // a grab only once the window is mapped, so it is asked again a moment later if need be.
    if (!panel_->setMouseGrabEnabled(true) || !panel_->setKeyboardGrabEnabled(true)) {
        QTimer::singleShot(50, panel_, [this] {
            if (!panel_->isVisible()) return;
            panel_->setMouseGrabEnabled(true);
            panel_->setKeyboardGrabEnabled(true);
        });
    }
}

// Next to the tray icon, never over it: below an icon in the upper half of the screen, above
// one in the lower half, centred on it and kept on the screen.
void ShellWindows::placeMenuPanel() {
    QRect icon = tray_ ? tray_->geometry() : QRect();
    if (!icon.isValid() || icon.isEmpty()) icon = QRect(QCursor::pos(), QSize(1, 1));
    QPoint at(icon.center().x() - panel_->width() / 2, icon.bottom() + 1);
    if (QScreen* screen = QGuiApplication::screenAt(icon.center())) {
        const QRect whole = screen->geometry();
        const QRect area = screen->availableGeometry();
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - panel_->width())));
        if (icon.center().y() > whole.center().y()) at.setY(icon.top() - panel_->height());
    }
    panel_->setPosition(at);
}

void ShellWindows::hideMenuPanel() {
    if (!panel_ || !panel_->isVisible()) return;
    panel_->setKeyboardGrabEnabled(false);
    panel_->setMouseGrabEnabled(false);
    panel_->hide();
}

void ShellWindows::afterFirstFrame(std::function<void()> work) {
    auto pending = std::make_shared<std::function<void()>>(std::move(work));
    const auto run = [pending] {
        if (!*pending) return;
        auto work = std::move(*pending);
        *pending = nullptr;
        work();
    };
    // Asked for during the launch, before the window is made: decided once the loop turns.
    // Once painted, or with no window on screen to paint, the work waits for nothing more; a
    // window that never paints (a display that shows nothing) holds it back 2 s at most.
    QTimer::singleShot(0, this, [this, run] {
        if (painted_ || !main_ || !main_->isVisible()) {
            run();
            return;
        }
        // Queued: the frame's own turn of the loop ends (and the window is on screen) first.
        connect(this, &ShellWindows::firstFramePainted, this, run, Qt::QueuedConnection);
        QTimer::singleShot(2000, this, run);
    });
}

void ShellWindows::raiseMain() {
    if (!main_) return;
    main_->setProperty("hiddenByCommand", false);
    main_->show();
    main_->raise();
    main_->requestActivate();
}

void ShellWindows::hideMain() {
    if (!main_) return;
    main_->setProperty("hiddenByCommand", true);
    main_->hide();
}

void ShellWindows::confirm(const QString& question, std::function<void(bool)> answer) {
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Talvane Phone"), {}, QMessageBox::Yes | QMessageBox::No);
    plainbox::setTexts(*box, question);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setDefaultButton(QMessageBox::No);
    connect(box, &QMessageBox::finished, box, [box, answer = std::move(answer)](int) {
        answer(box->clickedButton() == box->button(QMessageBox::Yes));
    });
    box->open();
    raiseMain();
}

void ShellWindows::confirmProvision(std::function<void(bool)> answer) {
    raiseMain();
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Talvane Phone"), {});
    plainbox::setTexts(*box, QStringLiteral("Talvane Phone — Provisioning"),
                       QStringLiteral("A provisioning link wants to set up this computer. It adds an extension.\n\n"
                                      "Apply it only if you asked for it."));
    QPushButton* apply = box->addButton(QStringLiteral("Apply"), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, box, [box, apply, answer = std::move(answer)](int) {
        answer(box->clickedButton() == apply);
    });
    tvplog::line(QStringLiteral("[Provision] Asking the user before the provisioning link is applied"));
    box->open();
}

void ShellWindows::showProvisionOutcome(const QString& outcome, std::function<void()> done) {
    raiseMain();
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Talvane Phone"), {}, QMessageBox::Ok);
    // The outcome carries the provisioning service's text (the extension, its error message).
    plainbox::setTexts(*box, QStringLiteral("Talvane Phone — Provisioning"), networktext::plain(outcome));
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, box, [done = std::move(done)](int) { done(); });
    box->open();
}

namespace {

// The window centred over `over` (the main window), kept on the screen that shows it; with
// `over` not on screen, centred on the primary screen (left to itself, a window opens at the
// screen's corner).
void placeOver(QWindow& window, const QWindow* over) {
    const bool shown = over && over->isVisible();
    const QScreen* screen = shown ? over->screen() : QGuiApplication::primaryScreen();
    if (!shown && !screen) return;
    const QRect frame = shown ? over->frameGeometry() : screen->availableGeometry();
    QRect placed(QPoint(0, 0), window.size());
    placed.moveCenter(frame.center());
    if (screen) {
        const QRect room = screen->availableGeometry();
        placed.moveRight(std::min(placed.right(), room.right()));
        placed.moveBottom(std::min(placed.bottom(), room.bottom()));
        placed.moveLeft(std::max(placed.left(), room.left()));
        placed.moveTop(std::max(placed.top(), room.top()));
    }
    window.setPosition(placed.topLeft());
}

// The item of that object name under `item` (itself included), in its visual tree.
QQuickItem* itemNamed(QQuickItem& item, const QString& name) {
    if (item.objectName() == name) return &item;
    for (QQuickItem* child : item.childItems())
        if (QQuickItem* found = itemNamed(*child, name)) return found;
    return nullptr;
}

// Shows `page` (a sidebar title) in the settings window; its first page when none is named.
void showSettingsPage(QQuickWindow& window, const QString& page) {
    QObject* view = itemNamed(*window.contentItem(), QStringLiteral("settingsView"));
    QObject* model = view ? view->property("windowModel").value<QObject*>() : nullptr;
    if (model) model->setProperty("selectedTab", page.isEmpty() ? QStringLiteral("Accounts") : page);
}

}  // namespace

void ShellWindows::openSettings(const QString& page) {
    if (!sip_ || !engine_) {
        tvplog::line(QStringLiteral("[App] Settings need call control, which this launch has not got"));
        return;
    }
    if (settings_) {
        // Open: brought forward as it is (a named page is shown). Closed: it opens again as
        // it did the first time, over the main window on its first page.
        if (!settings_->isVisible()) {
            showSettingsPage(*settings_, page);
            placeOver(*settings_, main_);
        } else if (!page.isEmpty()) {
            showSettingsPage(*settings_, page);
        }
        settings_->show();
        settings_->raise();
        settings_->requestActivate();
        return;
    }
    SettingsManager* store = &AppState::shared().settingsManager();
    QQmlComponent scene(engine_.get(), QUrl(QStringLiteral("qrc:/qt/qml/Talvane/Shell/qml/SettingsScene.qml")));
    // The services the PBX, Integrations and Phonebook pages hand their changes to.
    const QVariantMap services{{QStringLiteral("amiManager"), QVariant::fromValue<QObject*>(AMIManager::shared())},
                               {QStringLiteral("provisioningManager"), QVariant::fromValue<QObject*>(&ProvisioningManager::shared())},
                               {QStringLiteral("integrationManager"), QVariant::fromValue<QObject*>(IntegrationManager::shared())},
                               {QStringLiteral("contactsManager"), QVariant::fromValue<QObject*>(ContactsManager::shared())},
                               {QStringLiteral("commandHookManager"), QVariant::fromValue<QObject*>(&CommandHookManager::shared())},
                               {QStringLiteral("updateManager"), QVariant::fromValue<QObject*>(updates_)},
                               {QStringLiteral("branding"), QVariant::fromValue<QObject*>(&BrandingManager::shared())}};
    QObject* made = scene.createWithInitialProperties({{QStringLiteral("settingsManager"), QVariant::fromValue<QObject*>(store)},
                                                      {QStringLiteral("sipManager"), QVariant::fromValue<QObject*>(sip_)},
                                                      {QStringLiteral("services"), services},
                                                      {QStringLiteral("policy"), QVariant::fromValue<QObject*>(&AdminPolicyManager::shared())}});
    settings_ = qobject_cast<QQuickWindow*>(made);
    if (!settings_) {
        tvplog::line(QStringLiteral("[App] The settings window could not be made: ") + scene.errorString().trimmed());
        delete made;
        return;
    }
    if (!page.isEmpty()) showSettingsPage(*settings_, page);
    placeOver(*settings_, main_);
    settings_->show();
    tvplog::line(QStringLiteral("[App] Settings window shown"));
}

// The feedback window comes up whenever the service asks for the dialog (the main window's
// buttons, the General page's) and goes when it stops asking or the user closes it.
void ShellWindows::followFeedback() {
    FeedbackManager& feedback = FeedbackManager::shared();
    connect(&feedback, &FeedbackManager::stateChanged, this, [this, &feedback] {
        if (!feedback.showFeedbackDialog()) {
            if (feedback_) feedback_->close();
            return;
        }
        if (feedback_) {
            feedback_->raise();
            feedback_->requestActivate();
            return;
        }
        if (!engine_) return;
        QQmlComponent scene(engine_.get(), QUrl(QStringLiteral("qrc:/qt/qml/Talvane/Shell/qml/FeedbackScene.qml")));
        QObject* made = scene.create();
        feedback_ = qobject_cast<QQuickWindow*>(made);
        if (!feedback_) {
            tvplog::line(QStringLiteral("[App] The feedback window could not be made: ") + scene.errorString().trimmed());
            delete made;
            return;
        }
        // Over the window it was asked from: the settings window's General page, else the main window.
        placeOver(*feedback_, settings_ && settings_->isVisible() ? static_cast<QWindow*>(settings_) : main_);
        // Closed by the user or after a report went: the service stops asking, the window goes.
        connect(feedback_, &QWindow::visibleChanged, this, [this, &feedback](bool shown) {
            if (shown || !feedback_) return;
            QQuickWindow* gone = feedback_;
            feedback_ = nullptr;
            feedback.closeDialog();
            gone->deleteLater();
        });
        feedback_->show();
    });
}

void ShellWindows::setUpdateSource(UpdateSource* source) {
    if (source == updates_) return;
    if (updates_) disconnect(updates_, &UpdateSource::changed, this, nullptr);
    if (update_) update_->close();
    updates_ = source;
    if (engine_) followUpdates();
}

// The update dialog comes up whenever the update service asks for it (a check found a release
// to offer) and goes when it stops asking. Closing it is "remind me tomorrow", except for a
// critical release, whose dialog stays until it is installed.
void ShellWindows::followUpdates() {
    if (!updates_) updates_ = new UpdateManagerSource(UpdateManager::shared(), this);
    connect(updates_, &UpdateSource::changed, this, [this] {
        if (!updates_->showUpdateDialog()) {
            if (update_) update_->close();
            return;
        }
        if (update_) return;
        if (!engine_) return;
        QQmlComponent scene(engine_.get(), QUrl(QStringLiteral("qrc:/qt/qml/Talvane/Shell/qml/UpdateScene.qml")));
        QObject* made = scene.createWithInitialProperties({{QStringLiteral("updateManager"), QVariant::fromValue<QObject*>(updates_)}});
        update_ = qobject_cast<QQuickWindow*>(made);
        if (!update_) {
            tvplog::line(QStringLiteral("[App] The update window could not be made: ") + scene.errorString().trimmed());
            delete made;
            return;
        }
        new CloseGuard(update_, [this] { return updates_->showUpdateDialog() && updates_->isCritical(); });
        connect(update_, &QWindow::visibleChanged, this, [this](bool shown) {
            if (shown || !update_) return;
            QQuickWindow* gone = update_;
            update_ = nullptr;
            if (updates_->showUpdateDialog()) updates_->dismissDialog();
            gone->deleteLater();
        });
        update_->show();
    });
}

bool ShellWindows::closingEndsCalls() const {
    if (trayHostPresent() || !sip_) return false;
    return !sip_->activeCalls().isEmpty() || sip_->incomingCall().has_value();
}

void ShellWindows::mainClosed() {
    if (!trayHostPresent()) return;  // without a tray host the close quits, and says so in the log
    tvplog::line(QStringLiteral("[App] Main window closed — still running in the tray"));
    if (toldWhereItWent_) return;
    toldWhereItWent_ = true;
    tray_->showMessage(QStringLiteral("Talvane Phone"),
                       QStringLiteral("Talvane Phone is still running. Open it again from its tray icon."),
                       QSystemTrayIcon::Information, 5000);
}

#include "moc_shellwindows.cpp"
