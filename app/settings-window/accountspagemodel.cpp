/*
 * Builds the rows of the account list, keeps the selected id and removes the selected account.
 * rebuild joins the stored accounts, the registration statuses and the provisioning configuration
 * into rows and hands them to the list model, which signals either a change in place or a reset.
 * The selection is kept as an id and looked up when asked for, so it survives a rebuild. Removal
 * goes straight to the SIP manager and the store, or through deprovisioning first when a
 * provisioned session names the account.
 */
#include "settings-window/accountspagemodel.hpp"

#include "calls/sipmanager.hpp"
#include "settings/models/networktext.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QPointer>

// ---- the list

int AccountsListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: rows have no children, so a valid parent gives 0, as Qt's models expect.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant AccountsListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size()) return {};
    const Row& r = rows_[index.row()];
    switch (role) {
    case IdRole: return r.id.toString(QUuid::WithoutBraces);
    case Qt::DisplayRole:
    case TitleRole: return r.title;
    case UsernameRole: return r.username;
    case IsDefaultRole: return r.isDefault;
    case LampRole: return r.lamp;
    case OriginRole: return r.origin;
    default: return {};
    }
}

QHash<int, QByteArray> AccountsListModel::roleNames() const {
    return {{IdRole, "accountId"}, {TitleRole, "title"},   {UsernameRole, "username"},
            {IsDefaultRole, "isDefault"}, {LampRole, "lamp"}, {OriginRole, "origin"}};
}

void AccountsListModel::setRows(QList<Row> rows) {
    if (rows == rows_) return;
    if (rows.size() == rows_.size()) {
        // Same length: the rows changed in place (a lamp, a name), so the view keeps its selection.
        rows_ = std::move(rows);
        // There is at least one row here: two empty lists are equal and returned above, so the
        // last index is never -1.
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
        return;
    }
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// ---- the page

namespace {

// Uses the same colours as the editor's statusLamp; an account with no entry is gray, like one in
// the none or cleared state.
QString lampFor(const QHash<QUuid, AccountStatus>& statuses, const QUuid& id) {
    const auto it = statuses.constFind(id);
    if (it == statuses.constEnd()) return QStringLiteral("gray");
    switch (it->state) {
    case RegistrationState::ok: return QStringLiteral("green");
    case RegistrationState::progress: return QStringLiteral("orange");
    case RegistrationState::failed: return QStringLiteral("red");
    case RegistrationState::none:
    case RegistrationState::cleared: break;
    }
    return QStringLiteral("gray");
}

}  // namespace

AccountsPageModel::AccountsPageModel(QObject* parent) : PageModel(parent) {}

// Either function may be left empty; rebuild, sessionFor and deleteSelected test for that before
// calling. The rows are rebuilt at once because their origin comes from the configuration.
void AccountsPageModel::setProvisioning(Provisioning provisioning) {
    provisioning_ = std::move(provisioning);
    rebuild();
}

QString AccountsPageModel::lockedNotice() const { return settings() ? settings()->accountsLockedNote() : QString(); }

bool AccountsPageModel::retryingLocked() const { return settings() && settings()->accountsRetrying(); }

void AccountsPageModel::retryLocked() {
    if (settings()) settings()->retryLockedAccounts();
}

void AccountsPageModel::servicesReady() {
    if (settings()) {
        connect(settings(), &SettingsManager::accountsChanged, this, &AccountsPageModel::rebuild, Qt::UniqueConnection);
        connect(settings(), &SettingsManager::accountsLockChanged, this, &AccountsPageModel::lockChanged, Qt::UniqueConnection);
    }
    if (sip())
        connect(sip(), &SIPManager::accountStatusesChanged, this, &AccountsPageModel::rebuild, Qt::UniqueConnection);
    // The first fill: changes from before the connections were made would otherwise not reach the
    // list.
    rebuild();
    emit lockChanged();
}

std::optional<ProvisionedSession> AccountsPageModel::sessionFor(const QUuid& id) const {
    if (!provisioning_.currentConfig) return std::nullopt;
    const auto config = provisioning_.currentConfig();
    if (!config) return std::nullopt;
    for (const auto& s : config->sessions)
        if (s.provisionedAccountId == id) return s;
    return std::nullopt;
}

void AccountsPageModel::rebuild() {
    QList<AccountsListModel::Row> rows;
    if (settings()) {
        const auto statuses = sip() ? sip()->accountStatuses() : QHash<QUuid, AccountStatus>{};
        // Read once for the whole list rather than through sessionFor for each account.
        const auto config = provisioning_.currentConfig ? provisioning_.currentConfig() : std::nullopt;
        for (const auto& a : settings()->accounts()) {
            AccountsListModel::Row r;
            r.id = a.id;
            r.title = a.name.isEmpty() ? a.username : a.name;
            r.username = a.username;
            r.isDefault = a.isDefault;
            r.lamp = lampFor(statuses, a.id);
            if (config) {
                for (const auto& s : config->sessions) {
                    if (s.provisionedAccountId != a.id) continue;
                    // The session's own server name goes before the configuration's. With neither,
                    // the row says "From your administrator"; an account that no session names
                    // keeps an empty origin.
                    const QString source = s.serverName ? *s.serverName
                                           : config->serverName ? *config->serverName
                                                                : QStringLiteral("your administrator");
                    r.origin = QStringLiteral("From ") + source;
                    break;
                }
            }
            rows.push_back(r);
        }
    }
    list_.setRows(std::move(rows));
    // The selected id is the same, but hasSelectedAccount, selectedRow and removeTitle depend on
    // the accounts and rows, which may have changed.
    emit selectionChanged();
}

QString AccountsPageModel::selectedAccountId() const {
    return selectedId_.isNull() ? QString() : selectedId_.toString(QUuid::WithoutBraces);
}

void AccountsPageModel::setSelectedAccountId(const QString& id) {
    // An empty text clears the selection; so does one that is no UUID, since fromString gives null
    // for it.
    const QUuid uuid = id.isEmpty() ? QUuid() : QUuid::fromString(id);
    if (uuid == selectedId_) return;
    selectedId_ = uuid;
    emit selectionChanged();
}

std::optional<SIPAccount> AccountsPageModel::selectedAccount() const {
    if (selectedId_.isNull() || !settings()) return std::nullopt;
    for (const auto& a : settings()->accounts())
        if (a.id == selectedId_) return a;
    return std::nullopt;
}

int AccountsPageModel::selectedRow() const {
    const auto& rows = list_.rows();
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i].id == selectedId_) return i;
    return -1;
}

// The question names the account as the user knows it: its name, or, without one, its
// address (the user name at the server), so no blank stands where the name would be.
QString AccountsPageModel::removeTitle() const {
    const auto account = selectedAccount();
    if (!account) return QStringLiteral("Remove account?");
    QString named = account->name.trimmed();
    if (named.isEmpty()) {
        const QString user = account->username.trimmed(), domain = account->domain.trimmed();
        named = user.isEmpty() || domain.isEmpty() ? user + domain : user + u'@' + domain;
    }
    named = networktext::plain(named);
    return named.isEmpty() ? QStringLiteral("Remove this account?") : QStringLiteral("Remove account ") + named + u'?';
}

void AccountsPageModel::deleteSelected() {
    const auto account = selectedAccount();
    if (!account || !settings()) return;
    // Deprovisioning needs both a session for this account and a function to call; otherwise the
    // account is removed directly below.
    if (const auto session = sessionFor(account->id); session && provisioning_.deprovision) {
        // The callback may run after this method has returned, so it holds guarded pointers, which
        // become null if a manager is destroyed, and its own copy of the account.
        QPointer<SettingsManager> store = settings();
        QPointer<SIPManager> sip = this->sip();
        const SIPAccount copy = *account;
        provisioning_.deprovision(session->sipExtension, QStringLiteral("user_logout"), [store, sip, copy] {
            // The connection may have kept an account it reused from a manual setup.
            if (!store) return;
            for (const auto& a : store->accounts()) {
                if (a.id != copy.id) continue;
                if (sip) sip->unregisterAccount(copy);
                store->deleteAccount(copy);
                return;
            }
        });
        setSelectedAccountId({});
        return;
    }
    // account is a copy, so it stays valid for both calls; the engine is told to unregister before
    // the store drops the account.
    if (sip()) sip()->unregisterAccount(*account);
    settings()->deleteAccount(*account);
    setSelectedAccountId({});
}

#include "moc_accountspagemodel.cpp"
