#pragma once
// The tray menu's decisions: the status header, the first call with its buttons, the accounts,
// the AMI and BLF summaries, the quick-dial field and the footer. The view (MenuBarView.qml)
// only lays these out; the call control's state arrives as a MenuBarInput.
#include "settings/models/enums.hpp"
#include "settings/models/sipaccount.hpp"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariantList>

#include <functional>
#include <optional>

struct MenuBarCall {
    CallState state = CallState::idle;
    bool incoming = false;
    QString displayName;
    QString remoteAddress;
    std::optional<QDateTime> connectTime;
    bool isMuted = false;
};

struct MenuBarInput {
    QList<MenuBarCall> activeCalls;
    QHash<QUuid, RegistrationState> accountStatuses;
    QHash<QString, BLFStatus> blfStatuses;  // by extension
    QList<SIPAccount> accounts;
    QStringList blfExtensions;  // the stored BLF keys' extensions
    bool amiEnabled = false;
    bool amiConnected = false;
};

struct MenuBarActions {
    std::function<void()> answer;   // the incoming call
    std::function<void()> hangup;   // the current call, else the incoming one
    std::function<void()> toggleMute;
    std::function<void()> hold;
    std::function<void()> resume;
    std::function<void(const QString&)> makeCall;
    std::function<void()> openMainWindow;
    std::function<void()> openSettings;
    std::function<void()> openRecordingsFolder;
    std::function<void()> quit;
};

class MenuBarViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool hasCall READ hasCall NOTIFY changed)
    Q_PROPERTY(QString callIcon READ callIcon NOTIFY changed)
    Q_PROPERTY(QString callIconColor READ callIconColor NOTIFY changed)
    Q_PROPERTY(QString callName READ callName NOTIFY changed)
    Q_PROPERTY(QString callAddress READ callAddress NOTIFY changed)
    Q_PROPERTY(QString callDuration READ callDuration NOTIFY changed)
    // "controls" (hang up, mute, hold), "answer" (Answer, Decline) or "none".
    Q_PROPERTY(QString callButtons READ callButtons NOTIFY changed)
    Q_PROPERTY(QString muteIcon READ muteIcon NOTIFY changed)
    Q_PROPERTY(QString holdIcon READ holdIcon NOTIFY changed)
    // One map per shown account: name, color, label.
    Q_PROPERTY(QVariantList accountRows READ accountRows NOTIFY changed)
    Q_PROPERTY(QString moreAccounts READ moreAccounts NOTIFY changed)
    Q_PROPERTY(bool amiVisible READ amiVisible NOTIFY changed)
    Q_PROPERTY(bool amiConnected READ amiConnected NOTIFY changed)
    Q_PROPERTY(bool blfVisible READ blfVisible NOTIFY changed)
    Q_PROPERTY(int blfAvailable READ blfAvailable NOTIFY changed)
    Q_PROPERTY(int blfBusy READ blfBusy NOTIFY changed)
    Q_PROPERTY(int blfRinging READ blfRinging NOTIFY changed)
    Q_PROPERTY(bool showQuickDial READ showQuickDial NOTIFY quickDialChanged)
    Q_PROPERTY(QString quickDialNumber READ quickDialNumber WRITE setQuickDialNumber NOTIFY quickDialChanged)
    Q_PROPERTY(bool canQuickDial READ canQuickDial NOTIFY quickDialChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)

public:
    static constexpr int kShownAccounts = 5;

    explicit MenuBarViewModel(MenuBarActions actions, QString version, QObject* parent = nullptr);

    void setInput(MenuBarInput input);
    // The clock the durations are read against (the view ticks it every second).
    void setNow(QDateTime now);
    const MenuBarInput& input() const { return input_; }

    static QString formatDuration(const std::optional<QDateTime>& since, const QDateTime& now);
    static QString statusColorFor(RegistrationState state);
    static QString statusLabelFor(RegistrationState state);

    QString statusColor() const;
    QString statusText() const;
    bool hasCall() const { return !input_.activeCalls.isEmpty(); }
    QString callIcon() const;
    QString callIconColor() const;
    QString callName() const;
    QString callAddress() const;
    QString callDuration() const;
    QString callButtons() const;
    QString muteIcon() const;
    QString holdIcon() const;
    QVariantList accountRows() const;
    QString moreAccounts() const;
    bool amiVisible() const { return input_.amiEnabled; }
    bool amiConnected() const { return input_.amiConnected; }
    // The BLF row and its divider: only with a count to show under the heading (keys that
    // are offline, unknown or not watched are not counted).
    bool blfVisible() const { return blfAvailable() + blfBusy() + blfRinging() > 0; }
    int blfAvailable() const { return blfCount(BLFStatus::available); }
    int blfBusy() const { return blfCount(BLFStatus::busy); }
    int blfRinging() const { return blfCount(BLFStatus::ringing); }
    bool showQuickDial() const { return showQuickDial_; }
    QString quickDialNumber() const { return quickDialNumber_; }
    void setQuickDialNumber(const QString& number);
    bool canQuickDial() const { return !quickDialNumber_.isEmpty(); }
    QString versionText() const { return version_; }

    Q_INVOKABLE void answer();
    Q_INVOKABLE void decline();
    Q_INVOKABLE void hangup();
    Q_INVOKABLE void toggleMute();
    Q_INVOKABLE void toggleHold();
    Q_INVOKABLE void toggleQuickDial();
    Q_INVOKABLE void submitQuickDial();
    Q_INVOKABLE void openMainWindow();
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void openRecordingsFolder();
    Q_INVOKABLE void quit();

signals:
    void changed();
    void quickDialChanged();

private:
    int blfCount(BLFStatus status) const;
    static void call(const std::function<void()>& f) {
        if (f) f();
    }

    MenuBarActions actions_;
    QString version_;
    MenuBarInput input_;
    QDateTime now_ = QDateTime::currentDateTime();
    bool showQuickDial_ = false;
    QString quickDialNumber_;
};
