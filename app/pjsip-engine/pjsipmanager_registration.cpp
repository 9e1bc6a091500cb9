// PJSIPManager: accounts handed to the engine, their registration state, and the INVITE
// access list rebuilt from the configured accounts.
#include "pjsipmanager.hpp"

#include "calls/invitescreen.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QStringList>

#include <climits>

namespace {

// The one spelling of an account id used as key in accounts: upper case, no braces. Lookups must
// go through it, and QUuid(key) reads it back.
QString keyOf(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Valid ids run from 0 to maxAccounts - 1; maxAccounts itself is already outside.
bool validEngineAccount(int index) { return index >= 0 && index < PJSIPManager::maxAccounts; }

// A NUL-terminated copy of an account text for the bridge, kept while the call runs.
QByteArray bridgeText(const QString& text) { return text.toUtf8(); }

// Translates the setting into the number put in the bridge's config. The switch has no default, so
// compilers can warn when a mode is added; the last return covers a value outside the enum.
int srtpModeNumber(SRTPMode mode) {
    switch (mode) {
    case SRTPMode::disabled: return 0;
    case SRTPMode::optional: return 1;
    case SRTPMode::mandatory: return 2;
    }
    return 0;
}

}  // namespace

// Gives the engine's index for an account, or nothing if it was not added or has been dropped.
std::optional<int> PJSIPManager::engineAccount(const QUuid& accountId) const {
    const auto it = accounts.find(keyOf(accountId));
    if (it == accounts.end()) return std::nullopt;
    return it->second;
}

// Adds the account to the engine, replacing an earlier registration of the same id. The returned
// error means just that the manager is not initialised; a refusal by the engine is published as
// the account's failed status and the call still returns success.
SIPResult<> PJSIPManager::registerAccount(const SIPAccount& account) {
    if (!isInitialized()) return std::unexpected(SIPError::notInitialized());
    // The knock goes out before the account is added, because an enabled account may register as
    // soon as the engine has it.
    if (settings) settings->performPortKnock();

    const QString key = keyOf(account.id);
    // The engine's old account is removed before the new one is added, so the same id is not held
    // twice.
    if (const auto held = accounts.find(key); held != accounts.end()) {
        if (validEngineAccount(held->second)) pjsip_bridge_remove_account(held->second);
        accounts.erase(held);
    }
    setAccountStatus(account.id, AccountStatus{account.id, RegistrationState::progress, std::nullopt, std::nullopt});

    // These byte arrays need names: config stores bare pointers into them, and a temporary would
    // be gone before the bridge reads it.
    const QByteArray username = bridgeText(account.username);
    // Without a separate login name the user name serves for both: username 201 and an empty
    // authUsername log in as 201.
    const QByteArray authUsername = bridgeText(account.authUsername.isEmpty() ? account.username : account.authUsername);
    const QByteArray domain = bridgeText(account.domain);
    const QByteArray transport = bridgeText(rawValue(account.transport).toLower());
    const QByteArray displayName = bridgeText(account.name.isEmpty() ? account.username : account.name);
    const QByteArray proxy = bridgeText(account.outboundProxy);
    // The password stays in wiped memory up to the bridge, which keeps its own copy.
    SecretText password = account.password;
    // The bridge reads a C string, so the terminator is added by hand. The length 1 is spelled out
    // because a view made from the bare literal would stop at the NUL and be empty.
    password.append(std::string_view("\0", 1));

    PJAccountConfig config{};
    config.username = username.constData();
    config.auth_username = authUsername.constData();
    config.password = password.utf8().data();
    config.domain = domain.constData();
    config.port = account.port;
    config.transport = transport.constData();
    config.display_name = displayName.constData();
    config.outbound_proxy = proxy.constData();
    config.outbound_proxy_port = account.outboundProxyPort;
    // A disabled account is still added to the engine, but without registering at once.
    config.register_on_add = account.enabled;
    config.srtp_mode = srtpModeNumber(settings ? settings->networkSettings().srtpMode : SRTPMode::optional);

    const int index = pjsip_bridge_add_account(&config);
    // Cleared straight after the call, ahead of the branches below, so no return path leaves the
    // text behind. config.password must not be read from here on.
    password.clear();
    if (index >= 0 && !validEngineAccount(index)) {
        // An id the engine cannot hold would be handed back to it on every later call.
        tvplog::line(QStringLiteral("[SIP] The engine gave account id %1, outside 0-%2; the account is not used")
                         .arg(index)
                         .arg(maxAccounts - 1));
    }
    // Catches both a negative result and an id past the range. The engine's error text is used
    // just for the negative one; for an id that is too large the engine reported no failure, so a
    // fixed text is given.
    if (!validEngineAccount(index)) {
        const QString why = index >= 0 ? QStringLiteral("Invalid account id from the engine")
                                       : QString::fromUtf8(pjsip_bridge_get_error());
        setCurrentError(QStringLiteral("Failed to add account: ") + why);
        setOverallRegistrationState(QStringLiteral("Failed"));
        setAccountStatus(account.id, AccountStatus{account.id, RegistrationState::failed, why, std::nullopt});
        tvplog::line(QStringLiteral("Failed to add account: ") + why);
        return {};
    }
    accounts[key] = index;
    setOverallRegistrationState(QStringLiteral("Registering..."));
    tvplog::line(QStringLiteral("Account added with PJSUA ID: %1").arg(index));
    // The access list is rebuilt after a successful add; the failed path returned earlier and
    // leaves it as it was.
    updateInviteACL();
    return {};
}

// Does nothing for an account the engine does not hold, so a repeated call is harmless.
void PJSIPManager::unregisterAccount(const SIPAccount& account) {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] unregisterAccount ignored — PJSIP not initialized"));
        return;
    }
    const auto held = accounts.find(keyOf(account.id));
    if (held == accounts.end()) return;
    if (validEngineAccount(held->second)) pjsip_bridge_remove_account(held->second);
    accounts.erase(held);
    setAccountStatus(account.id, std::nullopt);
    // The overall state changes just when the last account goes; while others remain it keeps its
    // value.
    if (accounts.empty()) setOverallRegistrationState(QStringLiteral("Unregistered"));
    updateInviteACL();
}

// Finds the account for an engine index by searching the map backwards. An unknown index falls to
// the default account, then to the first configured one.
QUuid PJSIPManager::accountUUID(int engineAccountIndex) const {
    if (engineAccountIndex >= 0) {
        for (const auto& [key, index] : accounts)
            if (index == engineAccountIndex) {
                const QUuid id(key);
                if (!id.isNull()) return id;
            }
    }
    tvplog::line(QStringLiteral("[SIPManager] Unknown PJSIP account id %1 on incoming call — falling back")
                     .arg(engineAccountIndex));
    if (settings) {
        if (const auto fallback = settings->defaultAccount()) return fallback->id;
        if (const auto all = settings->accounts(); !all.isEmpty()) return all.first().id;
    }
    // With no account at all the caller still gets an id that is not null, but a random one that
    // matches no configured account.
    return QUuid::createUuid();
}

// Turns a SIP status code into the overall state and the account's status. Codes between 1 and 399
// other than 200 match no branch and change nothing, so 100 leaves the state as it was. An index
// that maps to no account still updates the overall state.
void PJSIPManager::handleRegistrationState(int accountId, int code, const QString& reason) {
    std::optional<QUuid> account;
    if (validEngineAccount(accountId))
        for (const auto& [key, index] : accounts)
            if (index == accountId) {
                if (const QUuid id(key); !id.isNull()) account = id;
                break;
            }
    const QString trimmed = reason.trimmed();
    const auto publish = [&](RegistrationState state, std::optional<QString> error) {
        if (account) setAccountStatus(*account, AccountStatus{*account, state, std::move(error), std::nullopt});
    };
    // Tested before the general branch, which would also take 401 and 407. Reason " Unauthorized "
    // becomes "Auth failed: Unauthorized".
    if (code == 401 || code == 407) {
        setOverallRegistrationState(QStringLiteral("Auth Failed"));
        publish(RegistrationState::failed, trimmed.isEmpty() ? QStringLiteral("Auth failed (check username/password)")
                                                             : QStringLiteral("Auth failed: ") + trimmed);
        tvplog::line(QStringLiteral("Registration auth failed: %1 ").arg(code) + escapedForLog(reason));
    } else if (code >= 400) {
        setOverallRegistrationState(QStringLiteral("Failed"));
        // Code 503 with an empty reason gives "Error 503"; with "Service Unavailable" it gives
        // "503 Service Unavailable".
        publish(RegistrationState::failed,
                trimmed.isEmpty() ? QStringLiteral("Error %1").arg(code) : QStringLiteral("%1 ").arg(code) + trimmed);
        tvplog::line(QStringLiteral("Registration failed: %1 ").arg(code) + escapedForLog(reason));
    } else if (code == 0) {
        setOverallRegistrationState(QStringLiteral("Registering..."));
        publish(RegistrationState::progress, std::nullopt);
    } else if (code == 200) {
        setOverallRegistrationState(QStringLiteral("Registered"));
        publish(RegistrationState::ok, std::nullopt);
        // Looked up for the log line alone; the status has been published already.
        std::optional<SIPAccount> known;
        if (account && settings)
            for (const auto& a : settings->accounts())
                if (a.id == *account) {
                    known = a;
                    break;
                }
        if (known)
            tvplog::line(QStringLiteral("Registered successfully — ") + known->username + u'@' + known->domain +
                         QStringLiteral(":%1 transport=").arg(known->port) + rawValue(known->transport));
        else
            tvplog::line(QStringLiteral("Registered successfully"));
    }
}

// Rebuilds both lists in full from the settings and resolves the host names anew on each call.
// Without settings both lists are pushed empty.
void PJSIPManager::updateInviteACL() {
    const QList<SIPAccount> all = settings ? settings->accounts() : QList<SIPAccount>();
    // The same reading of the accounts as the other engine's screen: user names, and the
    // host part of each domain and outbound proxy.
    const InviteAccessSources sources = inviteAccessSources(all);
    QStringList extensions;
    for (const auto& e : sources.extensions)
        // The bridge splits the list at commas: a name holding one would admit its pieces.
        if (!e.empty() && e.find(',') == std::string::npos) extensions << QString::fromStdString(e);
    // A set, so two hosts that resolve to the same address give it once, and the order does not
    // depend on the order of the accounts.
    std::set<std::string> addresses;
    for (const auto& host : sources.hosts)
        for (const auto& address : environment.resolveHostIPv4(host)) addresses.insert(address);
    QStringList ips;
    for (const auto& a : addresses) ips << QString::fromStdString(a);
    // Both texts are held in named variables so that their pointers stay good through the bridge
    // call.
    const QByteArray extensionText = extensions.join(u',').toUtf8();
    const QByteArray ipText = ips.join(u',').toUtf8();
    tvplog::line(QStringLiteral("[ACL] Pushing to bridge: extensions=[") + escapedForLog(QString::fromUtf8(extensionText)) +
                 QStringLiteral("] ips=[") + QString::fromUtf8(ipText) + u']');
    pjsip_bridge_set_invite_acl(extensionText.constData(), ipText.constData());
}
