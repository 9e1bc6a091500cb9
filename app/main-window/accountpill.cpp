/*
 * Turns the state of the SIP and settings managers into the texts, colours and menu entries of the
 * account pill. It keeps no copy: each getter asks the managers again, and one shared signal,
 * changed(), tells the bound properties to be read anew. User actions go the other way, into the
 * settings manager, or out as settingsRequested() for whoever shows the settings.
 */
#include "main-window/accountpill.hpp"

#include "calls/sipmanager.hpp"
#include "settings/models/networktext.hpp"
#include "settings/store/settingsmanager.hpp"

namespace {

// A provisioned account's name and extension are the provisioning service's text: one plain line.
QString labelOf(const SIPAccount& account) {
    return networktext::plain(account.name.isEmpty() ? account.username : account.name);
}

}  // namespace

// Either manager may be null, and the guarded pointers also turn null if one is destroyed later,
// so the getters test them on each call.
AccountPillModel::AccountPillModel(SIPManager* sip, SettingsManager* settings, QObject* parent)
    : QObject(parent), sip_(sip), settings_(settings) {
    if (sip_) connect(sip_, &SIPManager::accountStatusesChanged, this, &AccountPillModel::changed);
    if (settings_) {
        connect(settings_, &SettingsManager::accountsChanged, this, &AccountPillModel::changed);
        connect(settings_, &SettingsManager::dndAccountsChanged, this, &AccountPillModel::changed);
        connect(settings_, &SettingsManager::accountsLockChanged, this, &AccountPillModel::changed);
    }
}

QString AccountPillModel::statusOf(const QUuid& accountId) const {
    if (!sip_) return QStringLiteral("red");
    const auto statuses = sip_->accountStatuses();
    const auto found = statuses.constFind(accountId);
    // An account with no published status is shown like one that is not registered.
    if (found == statuses.cend()) return QStringLiteral("red");
    switch (found->state) {
    case RegistrationState::ok: return QStringLiteral("green");
    case RegistrationState::progress: return QStringLiteral("orange");
    case RegistrationState::none:
    case RegistrationState::failed:
    case RegistrationState::cleared: return QStringLiteral("red");
    }
    // Reached only by a value outside the states named in the switch.
    return QStringLiteral("red");
}

bool AccountPillModel::hasDefaultAccount() const { return settings_ && settings_->defaultAccount().has_value(); }

QString AccountPillModel::defaultLabel() const {
    const auto account = settings_ ? settings_->defaultAccount() : std::nullopt;
    if (account) return labelOf(*account);
    // Stored accounts that cannot be read now are not "no account".
    if (settings_ && settings_->accountsLocked()) return QStringLiteral("Accounts locked");
    if (settings_ && settings_->accountsOpening()) return QStringLiteral("Opening accounts…");
    return QStringLiteral("No account");
}

QString AccountPillModel::defaultStatus() const {
    const auto account = settings_ ? settings_->defaultAccount() : std::nullopt;
    // Gray means there is no default account; an account that exists but has no status yet is red.
    return account ? statusOf(account->id) : QStringLiteral("gray");
}

QVariantList AccountPillModel::accounts() const {
    QVariantList out;
    if (!settings_) return out;
    for (const SIPAccount& a : settings_->accounts())
        out.push_back(QVariantMap{{QStringLiteral("id"), a.id.toString(QUuid::WithoutBraces)},
                                  {QStringLiteral("label"), labelOf(a)},
                                  {QStringLiteral("status"), statusOf(a.id)},
                                  {QStringLiteral("isDefault"), a.isDefault}});
    return out;
}

bool AccountPillModel::hasAccounts() const { return settings_ && !settings_->accounts().isEmpty(); }

// One account with do-not-disturb on is enough: with one of three set, this is true and the
// tooltip offers to turn it off.
bool AccountPillModel::dndOn() const { return settings_ && settings_->isDNDEnabledForAnyAccount(); }

QString AccountPillModel::dndTooltip() const {
    return dndOn() ? QStringLiteral("Turn off Do Not Disturb")
                   : QStringLiteral("Turn on Do Not Disturb — incoming calls are declined");
}

void AccountPillModel::chooseAccount(const QString& id) {
    if (!settings_) return;
    // Takes the brace-less id that accounts() hands out. Text that is no UUID becomes the null id,
    // which matches no account with a real one, and then nothing is changed.
    const QUuid wanted(id);
    for (const SIPAccount& a : settings_->accounts()) {
        if (a.id == wanted) {
            // Emits nothing itself; the pill updates when the settings manager reports a change.
            settings_->setDefaultAccount(a);
            return;
        }
    }
}

void AccountPillModel::toggleDND() {
    if (settings_) settings_->toggleDNDForAllAccounts();
}

void AccountPillModel::manageAccounts() { emit settingsRequested(); }

#include "moc_accountpill.cpp"
