#pragma once
// The account pill of the main window's header: the default account with its registration
// dot, the picker menu's entries and the do-not-disturb switch for all accounts.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class SIPManager;
class SettingsManager;
class QUuid;

class AccountPillModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application with its managers")

    Q_PROPERTY(bool hasDefaultAccount READ hasDefaultAccount NOTIFY changed)
    // The default account's name (its user name when the name is empty); without one,
    // "Accounts locked" while the stored accounts cannot be read, "Opening accounts…" while
    // their key is being read, else "No account".
    Q_PROPERTY(QString defaultLabel READ defaultLabel NOTIFY changed)
    // "green", "orange", "red", or "gray" when there is no account.
    Q_PROPERTY(QString defaultStatus READ defaultStatus NOTIFY changed)
    // One entry per account in stored order: id, label, status, isDefault.
    Q_PROPERTY(QVariantList accounts READ accounts NOTIFY changed)
    Q_PROPERTY(bool hasAccounts READ hasAccounts NOTIFY changed)
    Q_PROPERTY(bool dndOn READ dndOn NOTIFY changed)
    Q_PROPERTY(QString dndTooltip READ dndTooltip NOTIFY changed)

public:
    AccountPillModel(SIPManager* sip, SettingsManager* settings, QObject* parent = nullptr);

    bool hasDefaultAccount() const;
    QString defaultLabel() const;
    QString defaultStatus() const;
    QVariantList accounts() const;
    bool hasAccounts() const;
    bool dndOn() const;
    QString dndTooltip() const;

    // The dot colour of an account by its entry in the published registration statuses.
    QString statusOf(const QUuid& accountId) const;

    Q_INVOKABLE void chooseAccount(const QString& id);
    Q_INVOKABLE void toggleDND();
    Q_INVOKABLE void manageAccounts();

signals:
    void changed();
    void settingsRequested();

private:
    QPointer<SIPManager> sip_;
    QPointer<SettingsManager> settings_;
};
