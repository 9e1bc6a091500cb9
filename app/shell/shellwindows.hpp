#pragma once
// The application's windows: the main window ("main"), the tray icon with its menu panel, and
// the questions asked before a command acts. Where the desktop has no tray, the main window
// is the application's home and closing it quits.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class UpdateSource;
class AccountPillModel;
class AppDelegate;
class MainViewModel;
class MenuBarViewModel;
class SIPManager;
class QQmlApplicationEngine;
class QQuickWindow;
class QSystemTrayIcon;
class QMenu;
class QTimer;

class ShellWindows : public QObject {
    Q_OBJECT
public:
    explicit ShellWindows(QObject* parent = nullptr);
    ~ShellWindows() override;

    // The call control of the launch, when there is one: the main window then shows the main
    // view and the tray menu follows the calls and registrations. Set before show().
    void setCallControl(SIPManager* sip) { sip_ = sip; }

    // Creates the main window and, where a tray host exists, the tray icon and its panel.
    void show(AppDelegate& delegate);

    // Runs `work` once the main window's first frame is on screen (see afterFirstFrame in
    // AppDelegate::Services); at once when it already is or no window shows.
    void afterFirstFrame(std::function<void()> work);

    void raiseMain();
    void hideMain();
    // Opens the settings window over the main window, on its first page ("Accounts") or on
    // `page` (a sidebar title), or brings the open one forward as it is.
    void openSettings(const QString& page = QString());
    QQuickWindow* settingsWindow() const { return settings_; }
    // The feedback sheet, while the feedback service asks for it.
    QQuickWindow* feedbackWindow() const { return feedback_; }
    QQuickWindow* updateWindow() const { return update_; }
    // The update service the windows read (the update manager unless set). Set after show,
    // the update window follows it from then on; a settings window made already keeps the one
    // it was made with.
    void setUpdateSource(UpdateSource* source);
    // Asks the user a yes/no question without blocking; answer runs once.
    void confirm(const QString& question, std::function<void(bool)> answer);
    // The provisioning link's confirmation ("Apply" or "Cancel") and its outcome.
    void confirmProvision(std::function<void(bool)> answer);
    void showProvisionOutcome(const QString& outcome, std::function<void()> done);

    MenuBarViewModel* menu() const { return menu_; }
    MainViewModel* mainViewModel() const { return mainViewModel_; }
    QQuickWindow* mainWindow() const { return main_; }
    // A tray icon was made (a tray host was there at launch).
    bool hasTray() const { return tray_ != nullptr; }
    // The tray icon is in a tray host now: closing the main window keeps the application
    // there. A host that leaves during the launch takes that away.
    bool trayHostPresent() const;
    // The tray icon's panel, once it has been opened (null before).
    QQuickWindow* menuPanel() const { return panel_; }
    QSystemTrayIcon* tray() const { return tray_; }
    void hideMenuPanel();

    // The main window asks before it closes: whether closing it now would end a call (there
    // is no tray host now, so closing quits, and a call is up or ringing).
    Q_INVOKABLE bool closingEndsCalls() const;
    // The main window was closed and the application goes on: says where it went.
    Q_INVOKABLE void mainClosed();

signals:
    // The main window's first frame is on screen ("[App] First frame painted").
    void firstFramePainted();

private:
    void toggleMenuPanel();
    void placeMenuPanel();
    void refreshMenu();
    void followClock();

    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* main_ = nullptr;
    QQuickWindow* panel_ = nullptr;
    QQuickWindow* settings_ = nullptr;
    QQuickWindow* feedback_ = nullptr;
    void followFeedback();
    // The update service as the settings window and the update dialog read it.
    UpdateSource* updates_ = nullptr;
    QQuickWindow* update_ = nullptr;
    void followUpdates();
    QSystemTrayIcon* tray_ = nullptr;
    QObject* panelDismissal_ = nullptr;
    std::unique_ptr<QMenu> trayMenu_;
    MenuBarViewModel* menu_ = nullptr;
    QTimer* clock_ = nullptr;  // the panel's call duration
    AppDelegate* delegate_ = nullptr;
    SIPManager* sip_ = nullptr;
    MainViewModel* mainViewModel_ = nullptr;
    AccountPillModel* pillModel_ = nullptr;
    bool toldWhereItWent_ = false;
    bool painted_ = false;
};
