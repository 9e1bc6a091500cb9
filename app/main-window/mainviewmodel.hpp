#pragma once
// The decisions of the main window (MainView.qml): the one header field that is both the
// number to dial and the search text, the selected tab, the divider, the banners, the
// Missed badge and the busy-lamp pane. The view only lays these out.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class BLFGridModel;
class ContactsListModel;
class ContactsManager;
class ContactsTabModel;
class HistoryContactNameCache;
class HistoryListModel;
class MessagesListModel;
class ComposeMessageModel;
class QTimer;
class SIPManager;
struct SIPError;
class SettingsManager;

class MainViewModel : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("main-window/historylist.hpp")
    Q_MOC_INCLUDE("main-window/contactslist.hpp")
    Q_MOC_INCLUDE("main-window/blfgrid.hpp")
    Q_MOC_INCLUDE("main-window/messageslist.hpp")
    Q_MOC_INCLUDE("main-window/composemodel.hpp")
    QML_ELEMENT
    QML_UNCREATABLE("made by the application with its managers")

    Q_PROPERTY(QString dialNumber READ dialNumber WRITE setDialNumber NOTIFY dialNumberChanged)
    Q_PROPERTY(MainTab selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(QStringList tabTitles READ tabTitles CONSTANT)
    Q_PROPERTY(QVariantList dialerKeys READ dialerKeys CONSTANT)

    Q_PROPERTY(double dividerRatio READ dividerRatio NOTIFY dividerRatioChanged)
    Q_PROPERTY(bool dividerDragging READ dividerDragging NOTIFY dividerDraggingChanged)

    Q_PROPERTY(bool captureBannerVisible READ captureBannerVisible NOTIFY captureBannerVisibleChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    // Files of the application folder that could not be read and were moved aside, named
    // until the user dismisses the notice; empty when there are none.
    // The files kept aside by name, their folder shortened in the middle; the whole paths,
    // one a line, for the banner's tooltip.
    Q_PROPERTY(QString keptAsideNotice READ keptAsideNotice NOTIFY keptAsideNoticeChanged)
    Q_PROPERTY(QString keptAsidePaths READ keptAsidePaths NOTIFY keptAsideNoticeChanged)
    // The stored accounts are locked (their key is out of reach): what to do; empty otherwise.
    Q_PROPERTY(QString accountsLockedNotice READ accountsLockedNotice NOTIFY accountsLockedNoticeChanged)
    // Try Again is under way: the banner says so and its button waits.
    Q_PROPERTY(bool accountsRetrying READ accountsRetrying NOTIFY accountsLockedNoticeChanged)
    Q_PROPERTY(int errorHideInterval READ errorHideInterval WRITE setErrorHideInterval NOTIFY errorHideIntervalChanged)
    Q_PROPERTY(QString updateVersion READ updateVersion NOTIFY updateVersionChanged)
    Q_PROPERTY(QObject* updateManager READ updateManager WRITE setUpdateManager NOTIFY updateManagerChanged)
    // The bug and suggestion buttons of the header: only on the testing update channel.
    Q_PROPERTY(bool feedbackButtonsVisible READ feedbackButtonsVisible NOTIFY feedbackButtonsVisibleChanged)

    Q_PROPERTY(QObject* provisioningManager READ provisioningManager WRITE setProvisioningManager NOTIFY provisioningManagerChanged)
    Q_PROPERTY(bool missedBadgeVisible READ missedBadgeVisible NOTIFY missedBadgeChanged)
    Q_PROPERTY(int missedToday READ missedToday NOTIFY missedBadgeChanged)
    Q_PROPERTY(int missedStillOpen READ missedStillOpen NOTIFY missedBadgeChanged)

    Q_PROPERTY(bool hasBLFEntries READ hasBLFEntries NOTIFY hasBLFEntriesChanged)
    // The configured keys in stored order: name (the display name, else the extension), extension.
    Q_PROPERTY(QVariantList blfKeys READ blfKeys NOTIFY hasBLFEntriesChanged)

    // The lists of the tabs and the busy-lamp grid; the header field is their search text.
    Q_PROPERTY(HistoryListModel* historyList READ historyList CONSTANT)
    Q_PROPERTY(ContactsListModel* contactsList READ contactsList CONSTANT)
    Q_PROPERTY(BLFGridModel* blfGrid READ blfGrid CONSTANT)
    Q_PROPERTY(MessagesListModel* messagesList READ messagesList CONSTANT)
    Q_PROPERTY(ComposeMessageModel* compose READ compose CONSTANT)

public:
    enum class MainTab { dialer, history, contacts, messages, missed };
    Q_ENUM(MainTab)
    static constexpr int kErrorHideMs = 6'000;

    MainViewModel(SIPManager* sip, SettingsManager* settings, QObject* parent = nullptr);
    ~MainViewModel() override;

    QString dialNumber() const { return dialNumber_; }
    void setDialNumber(const QString& text);
    MainTab selectedTab() const { return selectedTab_; }
    void setSelectedTab(MainTab tab);
    static QStringList tabTitles();
    static QString tabTitle(MainTab tab);
    static QVariantList dialerKeys();

    double dividerRatio() const { return dividerRatio_; }
    bool dividerDragging() const { return dragging_; }

    bool captureBannerVisible() const;
    QString errorText() const;
    QString keptAsideNotice() const;
    QString keptAsidePaths() const;
    // The user has seen the notice: it is not shown again for these files.
    Q_INVOKABLE void dismissKeptAside();
    QString accountsLockedNotice() const;
    bool accountsRetrying() const;
    Q_INVOKABLE void retryLockedAccounts();
    int errorHideInterval() const;
    void setErrorHideInterval(int ms);  // tests shorten the 6 s
    QString updateVersion() const;
    QObject* updateManager() const { return updateManager_; }
    bool feedbackButtonsVisible() const;
    void setUpdateManager(QObject* manager);

    QObject* provisioningManager() const { return provisioningManager_; }
    void setProvisioningManager(QObject* manager);
    bool missedBadgeVisible() const;
    int missedToday() const { return missedToday_; }
    int missedStillOpen() const { return stillOpen_; }

    bool hasBLFEntries() const;
    QVariantList blfKeys() const;

    // Places a call to the header text exactly as typed (no dial rules, no account: call
    // control chooses), then empties the field whether or not the call was placed.
    Q_INVOKABLE void dial();
    Q_INVOKABLE void clearDialNumber();
    // The dial pad: appends the key's digit; removes the last character.
    Q_INVOKABLE void pressKey(const QString& digit);
    Q_INVOKABLE void backspace();

    // A drag of the divider `distance` pixels down (negative: up) from where it started, over a
    // content area `totalHeight` high. The first change of a drag notes the starting ratio.
    Q_INVOKABLE void dragDivider(double distance, double totalHeight);
    Q_INVOKABLE void endDividerDrag();

    Q_INVOKABLE void turnOffCapture();
    Q_INVOKABLE void updateNow();
    Q_INVOKABLE void dismissError();
    Q_INVOKABLE void refreshBLF();
    // The busy-lamp pane appeared: the shared 30 s refresh runs from now on.
    Q_INVOKABLE void startBLFRefreshTimer();
    Q_INVOKABLE void openSettings();
    // The header's bug and suggestion buttons: ask for the feedback dialog of that type.
    Q_INVOKABLE void reportBug();
    Q_INVOKABLE void suggestFeature();

    // The tabs' lists (made with the window; over ContactsManager::shared() when the
    // application made one, else over a contacts service of the window's own).
    HistoryListModel* historyList() const { return historyList_; }
    ContactsListModel* contactsList() const { return contactsList_; }
    BLFGridModel* blfGrid() const { return blfGrid_; }
    // Over MesvaniManager::shared(); without one the tab shows the not-configured notice.
    MessagesListModel* messagesList() const { return messagesList_; }
    // The compose window, opened from the Messages tab and the history's message action.
    ComposeMessageModel* compose() const { return compose_; }
    ContactsManager* contactsManager() const { return contacts_; }

signals:
    void dialNumberChanged();
    void selectedTabChanged();
    void dividerRatioChanged();
    void dividerDraggingChanged();
    void captureBannerVisibleChanged();
    void errorTextChanged();
    void keptAsideNoticeChanged();
    void accountsLockedNoticeChanged();
    void errorHideIntervalChanged();
    void updateVersionChanged();
    void updateManagerChanged();
    void feedbackButtonsVisibleChanged();
    void provisioningManagerChanged();
    void missedBadgeChanged();
    void hasBLFEntriesChanged();
    // The settings window should open (the header's settings button, the capture banner) on
    // its first page, or on `page` (a sidebar title) when one is named.
    void settingsRequested(const QString& page = QString());
    // The feedback dialog should open with this type ("bug" or "suggestion").
    void feedbackRequested(const QString& type);

private slots:
    void updateSourceChanged();
    void provisioningSourceChanged();

private:
    void onErrorChanged();
    void onErrorTimeout();
    void readMissedStats();
    void setDividerRatio(double ratio);
    void makeLists();

    QPointer<SIPManager> sip_;
    // What the banner says of a refused dial.
    QString refusalText(const SIPError& error) const;
    QPointer<SettingsManager> settings_;
    QPointer<QObject> updateManager_;
    QPointer<QObject> provisioningManager_;
    QList<QMetaObject::Connection> updateConnections_;
    QList<QMetaObject::Connection> provisioningConnections_;

    QString dialNumber_;
    MainTab selectedTab_ = MainTab::history;
    double dividerRatio_;
    bool dragging_ = false;
    double dragStartRatio_;
    QTimer* errorTimer_;
    QString timedError_;  // the message the running auto-hide was started for
    int missedToday_ = 0;
    int stillOpen_ = 0;
    bool missedKnown_ = false;

    // The tabs' lists and the busy-lamp grid.
    ContactsManager* contacts_ = nullptr;
    HistoryContactNameCache* names_ = nullptr;
    ContactsTabModel* contactsTab_ = nullptr;
    HistoryListModel* historyList_ = nullptr;
    ContactsListModel* contactsList_ = nullptr;
    BLFGridModel* blfGrid_ = nullptr;
    MessagesListModel* messagesList_ = nullptr;
    ComposeMessageModel* compose_ = nullptr;
};
