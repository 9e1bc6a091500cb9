#pragma once
// The editor of one stored account: its form, its live registration status, the Enabled
// toggle and "Set as Default Account". The form is saved when the window asks its pages to
// save and by "Reconnect"; leaving without saving drops it.
#include "settings-window/accountformmodel.hpp"
#include "settings/models/callmodels.hpp"

#include <QUuid>

#include <optional>

class AccountEditorModel : public AccountFormModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString accountId READ accountIdText WRITE setAccountIdText NOTIFY accountChanged)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY formChanged)
    Q_PROPERTY(bool isDefault READ isDefault NOTIFY accountChanged)
    // The account is provisioned: every apply of the administrator's configuration sets its
    // user name, password, server, port, transport and auth user name again.
    Q_PROPERTY(bool managedByProvisioning READ managedByProvisioning NOTIFY accountChanged)
    Q_PROPERTY(QString statusLamp READ statusLamp NOTIFY statusChanged)
    Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY statusChanged)
    Q_PROPERTY(QString statusDetail READ statusDetail NOTIFY statusChanged)
    // Said on the account while its TLS server's certificate goes unchecked.
    Q_PROPERTY(QString securityWarning READ securityWarning NOTIFY statusChanged)
    // Said on the account while its password is protected only by file permissions.
    Q_PROPERTY(QString secretsNote READ secretsNote NOTIFY secretsNoteChanged)

public:
    explicit AccountEditorModel(QObject* parent = nullptr);

    QString accountIdText() const;
    void setAccountIdText(const QString& id);
    void setAccountId(const QUuid& id);

    bool enabled() const { return enabled_; }
    // The toggle: stores the stored account with the new flag (not the form) and registers
    // or unregisters it.
    void setEnabled(bool on);
    bool isDefault() const { return account_ && account_->isDefault; }
    bool managedByProvisioning() const { return account_ && account_->isProvisioned; }
    QString statusLamp() const;
    QString statusTitle() const;
    QString statusDetail() const;
    QString securityWarning() const;
    QString secretsNote() const;
    QString passwordPlaceholder() const override;

    Q_INVOKABLE void saveAccount();
    Q_INVOKABLE void reconnect() { saveAccount(); }
    Q_INVOKABLE void setAsDefault();

signals:
    void accountChanged();
    void statusChanged();
    void secretsNoteChanged();

protected:
    void servicesReady() override;
    void saveRequested() override { saveAccount(); }

private:
    void storedAccountsChanged();
    std::optional<AccountStatus> currentStatus() const;

    QUuid id_;
    std::optional<SIPAccount> account_;  // as stored, the base of every save
    bool enabled_ = true;
};
