/*
 * Loads one stored account into the shared form, writes the form back, and turns the account's
 * live registration state into a lamp, a title and a detail text. Setting an id or a change in the
 * store leads to storedAccountsChanged, which copies the account into account_ and fills the
 * fields from it. Saving goes the other way: the fields are laid over account_, stored through the
 * settings manager and then handed to the SIP manager to register or unregister. Until account_ is
 * set, saving, toggling and making default do nothing.
 */
#include "settings-window/accounteditormodel.hpp"

#include "calls/sipmanager.hpp"
#include "settings/store/settingsmanager.hpp"

AccountEditorModel::AccountEditorModel(QObject* parent) : AccountFormModel(parent) {
    // securityWarning depends on the engine and is announced through statusChanged, so a switch of
    // engine has to raise that signal.
    connect(this, &PageModel::engineChanged, this, &AccountEditorModel::statusChanged);
}

QString AccountEditorModel::accountIdText() const { return id_.isNull() ? QString() : id_.toString(QUuid::WithoutBraces); }

void AccountEditorModel::setAccountIdText(const QString& id) { setAccountId(QUuid::fromString(id)); }

void AccountEditorModel::setAccountId(const QUuid& id) {
    if (id == id_) return;
    id_ = id;
    // Dropping the old base first keeps saveAccount and setEnabled from writing to the previous
    // account when the new id is not in the store.
    account_.reset();
    showAdvanced_ = false;  // another account starts with the group closed
    storedAccountsChanged();
}

void AccountEditorModel::servicesReady() {
    if (settings())
        connect(settings(), &SettingsManager::accountsChanged, this, &AccountEditorModel::storedAccountsChanged,
                Qt::UniqueConnection);
    if (sip()) {
        connect(sip(), &SIPManager::accountStatusesChanged, this, &AccountEditorModel::statusChanged, Qt::UniqueConnection);
    }
    if (settings()) {
        // securityWarning reads the certificate check from the network settings, so statusChanged
        // makes the view ask for it again.
        connect(settings(), &SettingsManager::networkSettingsChanged, this, &AccountEditorModel::statusChanged,
                Qt::UniqueConnection);
        connect(settings(), &SettingsManager::secretsStorageChanged, this, &AccountEditorModel::secretsNoteChanged,
                Qt::UniqueConnection);
    }
    // An id set before the settings manager was there found nothing to load; this call fills the
    // form for it.
    storedAccountsChanged();
    emit secretsNoteChanged();
}

QString AccountEditorModel::secretsNote() const { return settings() ? settings()->secretsStorageNote() : QString(); }

void AccountEditorModel::storedAccountsChanged() {
    if (!settings() || id_.isNull()) return;
    std::optional<SIPAccount> stored;
    for (const auto& a : settings()->accounts())
        if (a.id == id_) stored = a;
    // A change of the stored account fills the form again; a deleted one leaves it be.
    if (!stored || (account_ && *stored == *account_)) return;
    // account_ and enabled_ are set before fill because fill emits formChanged, on which the view
    // reads passwordPlaceholder and enabled again.
    account_ = stored;
    enabled_ = stored->enabled;
    fill(*stored);
    emit accountChanged();
    emit statusChanged();
}

QString AccountEditorModel::passwordPlaceholder() const {
    return account_ && !account_->password.isEmpty() ? QStringLiteral("Saved (type to replace)") : QStringLiteral("Password");
}

void AccountEditorModel::saveAccount() {
    if (!account_ || !settings() || !valid()) return;
    // Built before forgetPassword runs: that call drops the typed password, and build would then
    // keep the stored one. An empty port text becomes 5060.
    SIPAccount edited = build(*account_, 5060);
    edited.enabled = enabled_;
    edited = edited.sanitized();
    forgetPassword();
    settings()->updateAccount(edited);
    if (!sip()) return;
    if (edited.enabled)
        (void)sip()->registerAccount(edited);  // a refusal shows in the status, not here
    else
        sip()->unregisterAccount(edited);
}

void AccountEditorModel::setEnabled(bool on) {
    if (!account_ || !settings()) return;
    enabled_ = on;
    SIPAccount copy = *account_;
    copy.enabled = on;
    settings()->updateAccount(copy);
    if (sip()) {
        if (on)
            (void)sip()->registerAccount(copy);
        else
            sip()->unregisterAccount(copy);
    }
    emit formChanged();
}

void AccountEditorModel::setAsDefault() {
    if (account_ && settings() && !account_->isDefault) settings()->setDefaultAccount(*account_);
}

std::optional<AccountStatus> AccountEditorModel::currentStatus() const {
    if (!sip() || id_.isNull()) return std::nullopt;
    // The hash is held in a local so that the iterator found in it stays valid until the status is
    // copied out.
    const auto statuses = sip()->accountStatuses();
    const auto it = statuses.constFind(id_);
    if (it == statuses.constEnd()) return std::nullopt;
    return *it;
}

QString AccountEditorModel::statusLamp() const {
    const auto status = currentStatus();
    if (!status) return QStringLiteral("gray");
    switch (status->state) {
    case RegistrationState::progress: return QStringLiteral("orange");
    case RegistrationState::ok: return QStringLiteral("green");
    case RegistrationState::failed: return QStringLiteral("red");
    case RegistrationState::none:
    case RegistrationState::cleared: break;
    }
    return QStringLiteral("gray");
}

QString AccountEditorModel::statusTitle() const {
    const auto status = currentStatus();
    if (!status) return QStringLiteral("Not registered");
    switch (status->state) {
    case RegistrationState::progress: return QStringLiteral("Registering…");
    case RegistrationState::ok: return QStringLiteral("Registered");
    case RegistrationState::failed: return QStringLiteral("Registration failed");
    case RegistrationState::none:
    case RegistrationState::cleared: break;
    }
    return QStringLiteral("Not registered");
}

QString AccountEditorModel::statusDetail() const {
    const auto status = currentStatus();
    if (!status) return QStringLiteral("No status reported yet — click Reconnect to attempt a registration.");
    switch (status->state) {
    case RegistrationState::progress: return QStringLiteral("Sending SIP REGISTER…");
    case RegistrationState::ok:
        return account_ ? QStringLiteral("Registered as ") + account_->username + u'@' + account_->domain : QString();
    case RegistrationState::failed:
        return status->error ? *status->error
                             : QStringLiteral("Check the credentials and the server address, then click Reconnect.");
    case RegistrationState::none:
    case RegistrationState::cleared: break;
    }
    return QStringLiteral("Not registered.");
}

// Goes by the stored transport: picking TLS in the form changes nothing here until the account is
// saved.
QString AccountEditorModel::securityWarning() const {
    // Only an engine that can skip the check (the Kelvor engine always checks) and only for
    // an account that reaches its server over TLS.
    if (!account_ || !settings() || account_->transport != TransportType::tls) return {};
    if (engine() == SIPEngine::kelvor || settings()->networkSettings().tlsVerifyCertificate) return {};
    return QStringLiteral("TLS certificate verification is off: the server's identity is not checked "
                          "(Settings → Network).");
}

#include "moc_accounteditormodel.cpp"
