#include "settings-window/addaccountmodel.hpp"

#include "calls/sipmanager.hpp"
#include "settings/store/settingsmanager.hpp"

AddAccountModel::AddAccountModel(QObject* parent) : AccountFormModel(parent) { reset(); }

void AddAccountModel::reset() {
    name_.clear();
    username_.clear();
    domain_.clear();
    port_ = QStringLiteral("5060");
    transport_ = TransportType::udp;
    authUsername_.clear();
    outboundProxy_.clear();
    outboundProxyPort_.clear();
    showAdvanced_ = false;
    usernameTouched_ = domainTouched_ = false;
    forgetPassword();
    // The sheet has its own button; it never holds the window's Save.
    emit formChanged();
}

void AddAccountModel::add() {
    if (!canAdd() || !settings()) return;
    SIPAccount account;  // a new id, enabled, not default, not provisioned, no SRTP mode
    account = build(account, 5060);
    account.outboundProxyPort = 0;
    account = account.sanitized();
    settings()->addAccount(account);
    if (sip()) (void)sip()->registerAccount(account);  // a refusal shows in the account's status
    reset();
    emit finished();
}

void AddAccountModel::cancel() {
    reset();
    emit finished();
}

#include "moc_addaccountmodel.cpp"
