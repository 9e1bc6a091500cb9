#pragma once
// The "Accounts" page: every stored account with its registration lamp, the "Default" badge
// and where a provisioned account came from; the selection the editor follows; and removal,
// which takes an account out of the engine and the store (deprovisioning it first when a
// provisioned connection brought it).
#include "settings-window/pagemodel.hpp"
#include "settings/models/provisioning.hpp"
#include "settings/models/sipaccount.hpp"

#include <QAbstractListModel>
#include <QUuid>

#include <functional>
#include <optional>

class AccountsListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS

public:
    enum Role { IdRole = Qt::UserRole + 1, TitleRole, UsernameRole, IsDefaultRole, LampRole, OriginRole };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    struct Row {
        QUuid id;
        QString title, username, lamp, origin;
        bool isDefault = false;
        bool operator==(const Row&) const = default;
    };
    void setRows(QList<Row> rows);
    const QList<Row>& rows() const { return rows_; }

private:
    QList<Row> rows_;
};

class AccountsPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QAbstractListModel* accounts READ accounts CONSTANT)
    Q_PROPERTY(QString selectedAccountId READ selectedAccountId WRITE setSelectedAccountId NOTIFY selectionChanged)
    // The selection names a stored account: the editor is shown, else the placeholder.
    Q_PROPERTY(bool hasSelectedAccount READ hasSelectedAccount NOTIFY selectionChanged)
    Q_PROPERTY(int selectedRow READ selectedRow NOTIFY selectionChanged)
    Q_PROPERTY(bool canRemove READ canRemove NOTIFY selectionChanged)
    Q_PROPERTY(QString removeTitle READ removeTitle NOTIFY selectionChanged)
    // The stored accounts are there but locked (their key is out of reach): what to do; empty
    // otherwise. The list then shows them as locked, not as none.
    Q_PROPERTY(QString lockedNotice READ lockedNotice NOTIFY lockChanged)
    Q_PROPERTY(bool retryingLocked READ retryingLocked NOTIFY lockChanged)

public:
    explicit AccountsPageModel(QObject* parent = nullptr);

    // Provisioning, where the application has it: the current configuration, and the
    // deprovisioning of an extension (its `done` runs once the connection is gone).
    struct Provisioning {
        std::function<std::optional<ProvisioningConfig>()> currentConfig;
        std::function<void(const QString& extension, const QString& reason, std::function<void()> done)> deprovision;
    };
    void setProvisioning(Provisioning provisioning);
    // Tells the page that the provisioning configuration changed.
    void provisioningChanged() { rebuild(); }

    QAbstractListModel* accounts() { return &list_; }
    QString selectedAccountId() const;
    void setSelectedAccountId(const QString& id);
    bool hasSelectedAccount() const { return selectedAccount().has_value(); }
    int selectedRow() const;
    bool canRemove() const { return !selectedId_.isNull(); }
    QString removeTitle() const;

    Q_INVOKABLE void deleteSelected();
    QString lockedNotice() const;
    bool retryingLocked() const;
    Q_INVOKABLE void retryLocked();

signals:
    void selectionChanged();
    void lockChanged();

protected:
    void servicesReady() override;

private:
    void rebuild();
    std::optional<SIPAccount> selectedAccount() const;
    std::optional<ProvisionedSession> sessionFor(const QUuid& id) const;

    AccountsListModel list_;
    QUuid selectedId_;
    Provisioning provisioning_;
};
