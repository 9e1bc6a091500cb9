// The accounts part of KelvorManager: putting accounts on engine stacks, the back-off retries
// before the engine holds an account, taking accounts off, rebinding them after a network
// change, and the engine's registration events.
#include "calls/kelvorregistrations.hpp"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <tuple>

#include "binding/calls/account.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "calls/enginecall.hpp"
#include "calls/registeredcontacts.hpp"
#include "calls/unregisterwatch.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }
// This text form is the key of `accounts`. Lookups must build it the same way, and `QUuid(key)`
// turns it back into the id; a key that would not parse is skipped wherever the null check
// follows.
QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// The first non-empty piece between ':' characters, or empty.
QString firstPiece(const QString& text) {
    // "pbx.example.com:5070" gives "pbx.example.com", and ":5060" gives "5060" because empty
    // pieces are skipped. Text that is empty or holds only colons gives an empty result, which
    // `add` reads as "no proxy".
    const auto pieces = text.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.front();
}

QString errorText(const std::exception& error) {
    // The engine's and the binding's own error types are tried first for their `description()`.
    // Other exceptions fall back to `what()`.
    if (const auto* e = dynamic_cast<const KelvorError*>(&error)) return qtext(e->description());
    if (const auto* e = dynamic_cast<const KelvorBindingError*>(&error)) return qtext(e->description());
    return QString::fromUtf8(error.what());
}

// What a refused TLS link says about the server or this end, for the account's status.
std::optional<QString> refusalHeading(KelvorTlsFailure tls) {
    // No failure kind, or a value outside the enum, gives no heading. `linkRefusalText` then
    // returns nothing either, and the account shows the general failure text.
    switch (tls) {
        case KelvorTlsFailure::untrusted: return QStringLiteral("Server certificate not trusted");
        case KelvorTlsFailure::nameMismatch: return QStringLiteral("Server certificate is for another name");
        case KelvorTlsFailure::expired: return QStringLiteral("Server certificate expired");
        case KelvorTlsFailure::handshakeRefused: return QStringLiteral("TLS handshake refused");
        case KelvorTlsFailure::clientCertificateRequired: return QStringLiteral("Server requires a client certificate");
        case KelvorTlsFailure::clientCertificateRefused: return QStringLiteral("Client certificate refused");
        case KelvorTlsFailure::clientKeyUnavailable: return QStringLiteral("Client certificate key unavailable");
        case KelvorTlsFailure::clientCertificateExpired: return QStringLiteral("Client certificate expired");
        case KelvorTlsFailure::none: break;
    }
    return std::nullopt;
}

const char* stateName(KelvorRegistrationState s) {
    switch (s) {
        case KelvorRegistrationState::unknown: return "unknown";
        case KelvorRegistrationState::idle: return "idle";
        case KelvorRegistrationState::registering: return "registering";
        case KelvorRegistrationState::registered: return "registered";
        case KelvorRegistrationState::refreshing: return "refreshing";
        case KelvorRegistrationState::retrying: return "retrying";
        case KelvorRegistrationState::unregistered: return "unregistered";
        case KelvorRegistrationState::failed: return "failed";
        case KelvorRegistrationState::unverified: return "unverified";
        case KelvorRegistrationState::restored: return "restored";
        case KelvorRegistrationState::notRegistering: return "notRegistering";
    }
    return "?";
}

QString aorOf(const SIPAccount& account) { return "sip:" + account.username + "@" + account.domain; }

// Where an account's REGISTERs go: the server's address and port.
QString registrarAt(const QString& serverIP, int serverPort) {
    return (serverIP.contains(QLatin1Char(':')) ? QLatin1Char('[') + serverIP + QLatin1Char(']') : serverIP) +
           QLatin1Char(':') + QString::number(serverPort);
}

// Takes the account out of the engine (a busy stack is asked again; a closed one took its
// accounts with it), then closes the stream stack it was the last account of: nobody using
// it, its link would be reconnected for good.
void takeOut(const std::shared_ptr<Kelvor::Account>& account, const std::shared_ptr<KelvorStack>& stack,
             const std::shared_ptr<KelvorStack>& closing) {
    // A null stack does not count as closed, so removal is still tried. A removal that throws is
    // only logged, so that `closing` is closed either way. Callers run this off the main thread,
    // since it can wait on a busy stack.
    if (!stack || !stack->closed()) {
        try {
            Kelvor::retryingBusy([&] { account->remove(); });
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("[SIP] Removing account %1 failed: ").arg(account->handle()) +
                         errorText(error));
        }
    }
    if (closing) closing->close();
}

// The binding takes the password as plain text: the copy made for it is wiped after use.
void forget(std::optional<std::string>& secret) {
    // Resetting the optional would free the buffer with the password still in it, and an ordinary
    // memset just before that may be optimised away. The wipe therefore comes first and uses
    // `explicit_bzero`.
    if (secret) explicit_bzero(secret->data(), secret->size());
    secret.reset();
}

// The part of a TLS stack's key that names the trust its link was made with: "" for the
// platform's roots alone, else the kind and the first bytes of the trusted item's digest.
QString trustTag(const StackConfig& config) {
    // Four digest bytes become eight hex digits, so a tag looks like "#pin-0a1b2c3d". Changing
    // this format changes the stack keys, and `retrust` compares those tags as text.
    const auto tag = [](const char* kind, const std::vector<std::uint8_t>& bytes) {
        const QByteArray digest = QCryptographicHash::hash(
            QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())), QCryptographicHash::Sha256);
        return QLatin1Char('#') + QLatin1String(kind) + QString::fromLatin1(digest.left(4).toHex());
    };
    // The pin is looked at first: with a pin set, the tag does not depend on the authority, and
    // changing the authority alone does not send accounts to another stack.
    if (!config.tlsPinDigest.empty()) return tag("pin-", config.tlsPinDigest);
    if (!config.tlsAuthority.empty()) return tag("ca-", config.tlsAuthority);
    return {};
}

// The key of the stream stack a route to `serverAddress` ("host:port" as the account names
// it) goes on: its transport, the server and, for TLS, the trust its link is made with. A TLS
// link trusts what the network page held when its stack was made: trust added or changed
// since names another stack. Empty for UDP, whose stacks go by local address.
QString streamKey(TransportType transport, const QString& serverAddress, const StackConfig& trust) {
    // Examples are "tcp:pbx.example.com:5060" and "tls:pbx.example.com:5061#ca-1f2e3d4c". The
    // server is given by name and not by resolved address, so two names for one address get two
    // stacks, which a TLS link needs because its certificate is checked against the name.
    switch (transport) {
        case TransportType::udp: return {};
        case TransportType::tcp: return QStringLiteral("tcp:") + serverAddress;
        case TransportType::tls: return QStringLiteral("tls:") + serverAddress + trustTag(trust);
    }
    return {};
}

// The trust tag a TLS stack key carries; none for a key of another transport.
std::optional<QString> trustTagOf(const QString& stackKey) {
    // None and empty mean different things here: none is a key that is not TLS, empty is a TLS key
    // trusting the platform's roots alone. The '#' stays in the result, so it compares directly
    // with what `trustTag` returns.
    if (!stackKey.startsWith(QLatin1String("tls:"))) return std::nullopt;
    const qsizetype at = stackKey.indexOf(QLatin1Char('#'));
    return at < 0 ? QString() : stackKey.mid(at);
}

const char* transportCapitals(TransportType t) {
    switch (t) {
        case TransportType::udp: return "UDP";
        case TransportType::tcp: return "TCP";
        case TransportType::tls: return "TLS";
    }
    return "UDP";
}

}  // namespace

// The contacts record is held by a shared pointer because worker jobs take their own reference and
// may outlive this object.
KelvorRegistrations::KelvorRegistrations(Face face, const QString& contactsFile)
    : face(std::move(face)), registeredContacts(std::make_shared<RegisteredContacts>(contactsFile)) {}

void KelvorRegistrations::publishStatus(const QUuid& accountId, RegistrationState state, std::optional<QString> error) {
    face.showStatus(accountId, AccountStatus{accountId, state, std::move(error), std::nullopt});
}

// ---- registering

SIPResult<> KelvorRegistrations::add(const SIPAccount& account) {
    // A successful return says only that registration has begun. Name resolution runs on a worker,
    // the rest goes on in `continueRegistration`, and later failures reach the user through the
    // published status rather than through this result.
    if (!face.initialized()) return std::unexpected(SIPError::notInitialized());
    if (auto* settings = face.settings()) settings->performPortKnock();
    const QUuid id = account.id;
    // A waiting retry would start the same account a second time. Its attempt count is kept,
    // because `retry` itself comes through here and the back-off has to go on growing over
    // repeated failures.
    if (auto it = retries.find(id); it != retries.end()) {
        if (it->second) it->second->cancel();
        retries.erase(it);
    }
    Route route;
    route.transport = account.transport;
    route.port = account.port;
    const QString proxyHost = firstPiece(account.outboundProxy);
    if (!proxyHost.isEmpty()) {
        route.serverHost = proxyHost;
        // A proxy port below 1 counts as not set: with proxy port 0 and account port 5060, the
        // route goes to the proxy's host on 5060.
        route.serverPort = account.outboundProxyPort >= 1 ? account.outboundProxyPort : account.port;
    } else {
        route.serverHost = account.domain;
        route.serverPort = account.port;
    }
    // The account is already held, so this is an edit or a renewed registration. The entry is
    // copied before it is erased, as `it` is invalid afterwards, and it is erased before
    // `leaveStack` asks whether the old stack is unused, so that the account does not count as its
    // own stack's user.
    if (auto it = accounts.find(idText(id)); it != accounts.end()) {
        const Held entry = it->second;
        accounts.erase(it);
        face.accountsChanged();
        // A stream stack the account does not come back to (its server, transport or TLS
        // trust changed) would otherwise stay, its link reconnected for good with nobody on it.
        const QString next = streamKey(route.transport, route.serverHost + QLatin1Char(':') + QString::number(route.serverPort),
                                       face.trust());
        // A changed password alone keeps the same key and the stack stays for the new
        // registration. Going from "tcp:a:5060" to "tcp:b:5060", or to UDP where `next` is empty,
        // lets the old stack go. For an old UDP stack the keys differ too, but `leaveStack`
        // returns null for it.
        removeEngineAccount(entry, next != entry.stackKey ? leaveStack(entry.stackKey) : nullptr);
    }
    publishStatus(id, RegistrationState::progress, std::nullopt);
    QString domainHost = firstPiece(account.domain);
    if (domainHost.isEmpty()) domainHost = account.domain;

    // Each start takes the next token, beginning with 1. Work still under way for an earlier start
    // carries the older number and is dropped by `continueRegistration` or `stackConnected`, so of
    // two quick edits only the last one registers.
    const int token = tokens[id] + 1;
    tokens[id] = token;
    const int generation = face.generation();
    auto resolve = face.resolveHostIPv4;
    // The worker part uses copies only; `this` is touched solely in the closures that are posted
    // back. Resolving names can block, which is why it happens here and not on the main thread.
    face.scheduler->offMain([this, alive = face.alive, post = face.postWhileAlive, resolve, account, route, domainHost,
                             proxyHost, token, generation, contacts = registeredContacts]() mutable {
        const std::optional<QString> earlier = contacts->last(account.id);
        const auto server = resolve(route.serverHost.toStdString());
        // Without an address `serverIP` stays unset, and `continueRegistration` turns that into a
        // back-off retry.
        if (!server.empty()) route.serverIP = qtext(server.front());
        std::vector<std::string> peers;
        auto add = [&](const std::vector<std::string>& found) {
            for (const auto& a : found)
                if (std::find(peers.begin(), peers.end(), a) == peers.end()) peers.push_back(a);
        };
        add(resolve(domainHost.toStdString()));
        if (!proxyHost.isEmpty()) add(resolve(proxyHost.toStdString()));
        route.peers = std::move(peers);
        post(alive, [this, account, route, token, generation, earlier] {
            // Either branch overwrites what an earlier start left, so `addEngineAccount` does not
            // withdraw a contact that the file no longer names.
            if (earlier) earlierContacts[account.id] = *earlier;
            else earlierContacts.erase(account.id);
            // An unresolved server gives an empty registrar, which matches no un-REGISTER under
            // way, so the work runs at once and schedules its retry.
            const QString registrar = route.serverIP ? registrarAt(*route.serverIP, route.serverPort) : QString();
            afterUnbinding(aorOf(account), registrar,
                           [this, account, route, token, generation] { continueRegistration(account, route, token, generation); });
        });
    });
    return {};
}

void KelvorRegistrations::continueRegistration(const SIPAccount& account, const Route& route, int token,
                                               int generation) {
    // This may run long after `add`, once names are resolved and an earlier un-REGISTER has ended.
    // The engine may have been restarted or the account edited or removed meanwhile, so the
    // generation and the token are both checked before anything is changed.
    if (generation != face.generation() || !face.initialized()) return;
    if (auto it = tokens.find(account.id); it == tokens.end() || it->second != token) return;
    if (!route.serverIP) {
        scheduleRetry(account, QStringLiteral("Cannot resolve ") + route.serverHost);
        return;
    }
    const QString serverIP = *route.serverIP;

    if (route.transport != TransportType::udp) {
        const QString serverAddress = route.serverHost + QLatin1Char(':') + QString::number(route.serverPort);
        const StackConfig config = face.stackConfig(
            route.transport == TransportType::tcp ? KelvorTransport::tcp : KelvorTransport::tls,
            serverAddress.toStdString(), serverIP.toStdString());
        const QString key = streamKey(route.transport, serverAddress, config);
        // The link is named by the server's name (its certificate is checked against it); the
        // account's REGISTERs go to the address that name resolved to.
        const QString registrarAddress = registrarAt(serverIP, route.serverPort);
        Pending pending{account, route.port, registrarAddress, serverIP, route.peers, token};
        // An account waits for one stack at a time. If it was waiting for another server or
        // another trust, that older entry goes, and the stack being made there is closed on
        // arrival if nobody else waits for it.
        for (auto& [k, list] : pendingStacks)
            std::erase_if(list, [&](const Pending& p) { return p.account.id == account.id; });
        if (const auto stack = face.stack(key)) {
            addEngineAccount(account, key, stack, route.port, registrarAddress, serverIP, route.peers);
            return;
        }
        // A key in `pendingStacks` means that a stack for it is already being made. The account
        // joins the list instead of starting a second link to the same server.
        if (auto it = pendingStacks.find(key); it != pendingStacks.end()) {
            it->second.push_back(std::move(pending));
            return;
        }
        // Entered before the worker starts, so that the next account for this server finds the key
        // and joins.
        pendingStacks[key] = {std::move(pending)};
        // The generation is noted now and compared in `stackConnected`: a stack made for an engine
        // that has since ended must not be installed in the next one.
        const int noted = face.generation();
        auto create = face.createStack;
        face.scheduler->offMain([this, alive = face.alive, post = face.postWhileAlive, create, config, key, noted] {
            std::shared_ptr<KelvorStack> stack;
            std::optional<QString> error;
            // An exception must not leave the worker. Its text travels with the null stack to
            // `stackConnected`, which shows it as the reason for the retry.
            try {
                stack = create(config);
            } catch (const std::exception& e) {
                error = errorText(e);
            }
            // With the owner gone nobody is left to install or close the new stack, so it is
            // closed here.
            if (alive.expired()) {
                if (stack) stack->close();
                return;
            }
            post(alive, [this, stack, error, key, network = config.network, noted] {
                stackConnected(stack, error, key, network, noted);
            });
        });
        return;
    }

    // UDP: a stack per local address the server is reached from.
    std::optional<std::string> local = face.localIPv4(serverIP.toStdString());
    // When no local address toward the server is found, the primary host stands in, so `local` has
    // a value from here on.
    if (!local) local = face.primaryHost();
    const QString registrarAddress = registrarAt(serverIP, route.serverPort);
    const QString primaryKey = face.primaryKey();
    const bool primaryInUse = anyOn(primaryKey);
    // The order of choice is a stack already at this local address, then the idle primary stack,
    // then a new stack. Accounts reached from one local address thus share one UDP stack.
    if (const auto found = face.udpStackAt(*local)) {
        addEngineAccount(account, found->first, found->second, route.port, registrarAddress, serverIP, route.peers);
        return;
    }
    if (const auto primary = face.stack(primaryKey); !primaryInUse && primary) {
        // No account uses the primary stack: it moves to the address the server is reached
        // from, where its Contact is one the server can answer. Should it not move, the
        // account goes on it at its present address.
        const KelvorNetwork to = face.positionToward(serverIP.toStdString());
        try {
            // The move can throw. That is logged only, and the account is added below in both
            // cases.
            const QString verdict = face.moveStack(primaryKey, to);
            tvplog::line(QStringLiteral("[KELVOR] Primary stack moved to ") + qtext(primary->bindAddress()) +
                         QStringLiteral(" (") + (to.interfaceName ? qtext(*to.interfaceName) : QStringLiteral("?")) +
                         QStringLiteral(") to reach ") + serverIP + QStringLiteral(" → ") + verdict);
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("[KELVOR] Primary stack could not move to ") + qtext(*local) +
                         QStringLiteral(": ") + errorText(error));
        }
        addEngineAccount(account, primaryKey, primary, route.port, registrarAddress, serverIP, route.peers);
        return;
    }
    const StackConfig config = face.stackConfig(KelvorTransport::udp, std::nullopt, serverIP.toStdString());
    const QString key = QStringLiteral("udp@") + qtext(config.network.address.value_or("127.0.0.1"));
    std::shared_ptr<KelvorStack> stack;
    try {
        stack = face.createStack(config);
    } catch (const std::exception& e) {
        scheduleRetry(account, errorText(e));
        return;
    }
    // Installed before the account goes on it, because from then on the account knows its stack by
    // key alone and finds it through `face.stack`.
    face.installStack(stack, key, config.network);
    addEngineAccount(account, key, stack, route.port, registrarAddress, serverIP, route.peers);
}

void KelvorRegistrations::stackConnected(std::shared_ptr<KelvorStack> stack, std::optional<QString> error,
                                   const QString& key, const KelvorNetwork& network, int generation) {
    // The engine this stack was meant for has ended. Closing goes to a worker, as it does
    // elsewhere in this class, so the main thread does not wait for it.
    if (generation != face.generation() || !face.initialized()) {
        if (stack) face.scheduler->offMain([stack] { stack->close(); });
        return;
    }
    // The list is taken out of `pendingStacks` before it is worked on. An account that starts
    // later for the same key then finds either the installed stack or no entry, not a list that
    // has already been served.
    std::vector<Pending> waiting;
    if (auto it = pendingStacks.find(key); it != pendingStacks.end()) {
        waiting = std::move(it->second);
        pendingStacks.erase(it);
    }
    // Dropped are accounts whose token has moved on (edited, removed or started again since) and
    // accounts the engine already holds, which would otherwise be added twice.
    std::erase_if(waiting, [&](const Pending& p) {
        auto t = tokens.find(p.account.id);
        return t == tokens.end() || t->second != p.token || accounts.contains(idText(p.account.id));
    });
    if (!stack) {
        // Each waiting account gets its own back-off, since their attempt counts may differ.
        for (const auto& p : waiting) scheduleRetry(p.account, error.value_or(QStringLiteral("?")));
        return;
    }
    if (waiting.empty()) {
        // Every account that waited for it went elsewhere meanwhile (the trust changed again,
        // the account was edited or removed): nobody would use its link.
        tvplog::line(QStringLiteral("[KELVOR] Stack '") + key + QStringLiteral("' closes: no account uses it"));
        face.scheduler->offMain([stack] { stack->close(); });
        return;
    }
    face.installStack(stack, key, network);
    for (const auto& p : waiting)
        addEngineAccount(p.account, key, stack, p.port, p.registrarAddress, p.serverIP, p.peers);
}

void KelvorRegistrations::addEngineAccount(const SIPAccount& account, const QString& stackKey,
                                     const std::shared_ptr<KelvorStack>& stack, int port,
                                     const QString& registrarAddress, const QString& serverIP,
                                     const std::vector<std::string>& peers) {
    // The default SIP port is left out of the registrar's URI: "sip:example.com" for 5060, but
    // "sip:example.com:5070" for 5070. This URI carries the domain, whereas `registrarAddress` is
    // the numeric address that the requests are sent to.
    const QString registrarHost =
        port == 5060 ? account.domain : account.domain + QLatin1Char(':') + QString::number(port);
    auto* settings = face.settings();
    const NetworkSettings network = settings ? settings->networkSettings() : NetworkSettings{};
    // Keeps the interval within 1 to 120 seconds whatever the settings hold: 0 becomes 1 and 300
    // becomes 120. The engine takes milliseconds, so 120 is passed on as 120000.
    const int keepalive = std::clamp(network.keepAliveInterval, 1, 120);

    KelvorStack::AccountOptions o;
    const QString aor = aorOf(account);
    o.aor = aor.toStdString();
    o.registrarAddress = registrarAddress.toStdString();
    o.serverNaptr = false;
    o.keepaliveMs = static_cast<std::uint64_t>(keepalive) * 1000;
    o.registrar = ("sip:" + registrarHost).toStdString();
    // The display name falls back to the user name; if both are empty the option is left unset.
    const QString display = account.name.isEmpty() ? account.username : account.name;
    if (!display.isEmpty()) o.displayName = display.toStdString();
    o.authUser = (account.authUsername.isEmpty() ? account.username : account.authUsername).toStdString();
    // Given even when empty: an extension without a secret answers its PBX's challenge with
    // the empty password.
    o.authPassword = std::string(account.password.utf8());
    o.expiresSeconds = 0;
    o.trustedPeers = peers;
    // Without a mode on the account, `o.srtp` keeps the default that `AccountOptions` gives it.
    if (account.srtpMode) o.srtp = face.srtpPolicy(*account.srtpMode);
    o.unsolicitedMwi = false;

    const QString id = idText(account.id);
    // Shared by the two steps below that can throw. If `addAccount` fails, nothing has been
    // recorded; if `registerBinding` fails, the account stays in `accounts`, and a later `add`
    // takes it out before trying again.
    auto fail = [&](const std::exception& error) {
        const QString text = errorText(error);
        face.showError(QStringLiteral("Failed to add account: ") + text);
        face.showOverall(QStringLiteral("Failed"));
        publishStatus(account.id, RegistrationState::failed, text);
        tvplog::line(QStringLiteral("Failed to add account: ") + text);
    };
    std::shared_ptr<Kelvor::Account> engineAccount;
    try {
        engineAccount = stack->addAccount(o);
    } catch (const std::exception& error) {
        // The password copy has to be wiped on this path too, as the normal path's wipe is not
        // reached.
        forget(o.authPassword);
        fail(error);
        return;
    }
    forget(o.authPassword);
    // From here the account counts as held: `retry` leaves it alone, `anyOn` reports its stack as
    // used, and registration events with its handle find it.
    accounts[id] = Held{engineAccount, stackKey, account.domain, port, serverIP, aor, registrarAddress};
    // The stack has a user again, so `retireLeftStacks` must no longer look for a chance to close
    // it.
    leftStacks.erase(stackKey);
    face.accountsChanged();
    if (auto it = retries.find(account.id); it != retries.end()) {
        if (it->second) it->second->cancel();
        retries.erase(it);
    }
    if (auto earlier = earlierContacts.find(account.id); earlier != earlierContacts.end()) {
        const std::string contact = earlier->second.toStdString();
        // Taken out before use, so that the withdrawal is tried once and not again at the next
        // registration.
        earlierContacts.erase(earlier);
        // A binding a run that ended without taking it back left at the registrar.
        if (contact != engineAccount->contact()) {
            try {
                engineAccount->withdraw(contact);
                tvplog::line(QStringLiteral("[Registration] account %1 withdraws the binding an earlier run left")
                                 .arg(engineAccount->handle()));
            } catch (const std::exception& error) {
                tvplog::line(QStringLiteral("[Registration] account %1 cannot withdraw an earlier binding: ")
                                 .arg(engineAccount->handle()) +
                             errorText(error));
            }
        }
    }
    try {
        engineAccount->registerBinding();
    } catch (const std::exception& error) {
        fail(error);
        return;
    }
    face.showOverall(QStringLiteral("Registering..."));
    tvplog::line(QStringLiteral("Account added on KELVOR stack '") + stackKey + QStringLiteral("' (handle %1) → ")
                     .arg(engineAccount->handle()) +
                 registrarAddress + QStringLiteral(" keep-alive %1s").arg(keepalive));
    face.updateInviteACL();
    face.subscribeLamps();
}

// ---- taking accounts off

void KelvorRegistrations::afterUnbinding(const QString& aor, const QString& registrarAddress,
                                         std::function<void()> work) {
    const auto [from, to] = unbindings.equal_range(aor);
    if (std::none_of(from, to, [&](const auto& u) { return u.second->registrarAddress == registrarAddress; })) {
        // Older work still parked under this address of record is dropped, as the new work takes
        // its place.
        waitingRegistrations.erase(aor);
        work();
        return;
    }
    // One piece of work waits per address of record, and a newer one replaces it. `unbindingEnded`
    // starts it once no un-REGISTER to this registrar is left.
    waitingRegistrations[aor] = {registrarAddress, std::move(work)};
}

void KelvorRegistrations::removeEngineAccount(const Held& entry, std::shared_ptr<KelvorStack> closing) {
    auto account = entry.account;
    // With no engine account there is nothing to unregister, and only the stack remains to be
    // closed.
    if (!account) {
        if (closing) face.scheduler->offMain([closing] { closing->close(); });
        return;
    }
    // A stream stack taken out for closing is no longer installed; its events still come.
    const std::shared_ptr<KelvorStack> stack = closing ? closing : face.stack(entry.stackKey);
    // Stays empty when the engine cannot tell the state. The account then counts as bound below,
    // so an un-REGISTER is still tried rather than a binding left behind.
    std::optional<KelvorRegistrationState> state;
    try {
        state = account->registrationState();
    } catch (const std::exception&) {
    }
    // A registration that failed or never began holds no binding at the registrar. Its
    // un-REGISTER would only be challenged and answered with the refused credentials, at the
    // moment the corrected account's REGISTER for the same address is challenged.
    const bool bound = !state || (*state != KelvorRegistrationState::failed && *state != KelvorRegistrationState::idle &&
                                  *state != KelvorRegistrationState::unregistered &&
                                  *state != KelvorRegistrationState::notRegistering);
    // Watched from before the un-REGISTER leaves, so its answer is not missed.
    const auto watch = bound ? watchUnregistration({account}, {stack}) : std::make_shared<UnregisterWatch>();
    if (bound) {
        try {
            account->unregister();
        } catch (const std::exception& error) {
            // Tells the watch that this un-REGISTER did not go out, so that nobody waits for an
            // answer to it.
            watch->sent(account, false);
            tvplog::line(QStringLiteral("[SIP] Un-REGISTER of account %1 failed: ").arg(account->handle()) +
                         errorText(error));
        }
    }
    // Takes the account out and closes its stream stack, once, whoever comes to it first.
    const auto left = std::make_shared<std::atomic<bool>>(false);
    // The worker below, the end of `linger` and `endUnbindings` share this closure and may reach
    // it from different threads. The atomic exchange lets the first one through and turns the
    // others into no-ops.
    std::function<void()> leave = [left, account, stack, closing] {
        if (!left->exchange(true)) takeOut(account, stack, closing);
    };
    std::shared_ptr<Unbinding> unbinding;
    // An unbinding is recorded only while an answer is outstanding. It has to be in the map before
    // this method returns, because `add` goes on to register the same address again and looks for
    // it in `afterUnbinding`.
    if (watch->stillWaiting() > 0) {
        unbinding = std::make_shared<Unbinding>();
        unbinding->registrarAddress = entry.registrarAddress;
        unbinding->watch = watch;
        unbinding->stack = stack;
        unbinding->leave = leave;
        unbindings.emplace(entry.aor, unbinding);
    }
    face.scheduler->offMain(
        [this, aor = entry.aor, unbinding, alive = face.alive, post = face.postWhileAlive, watch, leave] {
            // The un-REGISTER gets 3 s to be answered before the account leaves the engine.
            if (waitForUnregistration(*watch, 3.0, 0.15) || !unbinding) {
                leave();
                if (unbinding) post(alive, [this, aor, unbinding] { unbindingEnded(aor, unbinding); });
                return;
            }
            post(alive, [this, aor, unbinding] { linger(aor, unbinding); });
        });
}

// One still unanswered after that keeps its account in the engine until the un-REGISTER's
// transaction ends (its answer, or the engine giving up on it after 64 T1): taken out sooner,
// the engine would go on resending it with nobody to hear the answer, and a late copy would
// remove the binding a new REGISTER of the same Contact made meanwhile. Watched from the main
// thread, so no worker of the pool is held for it.
void KelvorRegistrations::linger(const QString& aor, const std::shared_ptr<Unbinding>& unbinding) {
    // The 3 seconds already spent by the worker are taken off, so the whole time is
    // `unbindingLimit` counted from the start of that wait.
    const auto until = face.scheduler->now() + (unbindingLimit - std::chrono::seconds(3));
    // The timer is stored inside the unbinding. A strong reference in its closure would make the
    // two keep each other alive.
    std::weak_ptr<Unbinding> weak = unbinding;
    unbinding->lingering = face.scheduler->every(std::chrono::milliseconds(100), [this, aor, weak, until] {
        const auto unbinding = weak.lock();
        if (!unbinding) return;
        const auto stack = unbinding->stack.lock();
        const bool gone = !stack || stack->closed();
        // Goes on waiting only while all three hold: an answer is outstanding, the stack is open,
        // and time is left. An answer, a closed stack or the limit each ends it within about 100
        // ms.
        if (unbinding->watch->stillWaiting() > 0 && !gone && face.scheduler->now() < until) return;
        unbinding->lingering.reset();
        // Taking the account out may wait for a busy stack, so it goes to a worker. Only then is
        // the unbinding reported as ended, so a waiting registration does not start while the old
        // account is still in the engine.
        face.scheduler->offMain([this, aor, unbinding, alive = face.alive, post = face.postWhileAlive] {
            unbinding->leave();
            post(alive, [this, aor, unbinding] { unbindingEnded(aor, unbinding); });
        });
    });
}

// For an end without waiting: accounts still hoping for an answer leave the engine now, and
// registrations parked behind them are dropped, not run. A worker that later reports one of these
// to `unbindingEnded` finds its entry gone.
void KelvorRegistrations::endUnbindings() {
    for (auto& [aor, unbinding] : unbindings) {
        unbinding->lingering.reset();
        face.scheduler->offMain(unbinding->leave);
    }
    unbindings.clear();
    waitingRegistrations.clear();
}

void KelvorRegistrations::unbindingEnded(const QString& aor, const std::shared_ptr<Unbinding>& unbinding) {
    auto [from, to] = unbindings.equal_range(aor);
    // Found by pointer, as several unbindings can share one address of record. The loop ends at
    // the erase because `it` is invalid after it.
    for (auto it = from; it != to; ++it)
        if (it->second == unbinding) {
            unbindings.erase(it);
            break;
        }
    const auto waiting = waitingRegistrations.find(aor);
    if (waiting != waitingRegistrations.end()) {
        // The range is read again, since the erased entry may have been its first. The work keeps
        // waiting while another un-REGISTER to the same registrar is out.
        std::tie(from, to) = unbindings.equal_range(aor);
        if (std::none_of(from, to, [&](const auto& u) { return u.second->registrarAddress == waiting->second.first; })) {
            // Moved out and erased before it runs: the work can reach back into this class, and
            // the entry must not be found again or its iterator used after that.
            auto work = std::move(waiting->second.second);
            waitingRegistrations.erase(waiting);
            work();
        }
    }
    // Comes after the waiting work on purpose: that work may put an account back on a stack listed
    // in `leftStacks`, which takes it off the list before this looks for stacks to close.
    retireLeftStacks();
}

bool KelvorRegistrations::unbindingOn(const std::shared_ptr<KelvorStack>& stack) const {
    // Compares the stack itself and not its key, so a newer stack installed under the same key is
    // not mistaken for the one an un-REGISTER is out on.
    return stack && std::any_of(unbindings.begin(), unbindings.end(),
                                [&](const auto& u) { return u.second->stack.lock() == stack; });
}

std::shared_ptr<KelvorStack> KelvorRegistrations::leaveStack(const QString& key) {
    // Returns the stack for the caller to close, or null. Null covers two cases: nothing to close
    // (no such stack, or UDP, which is not closed here), and a stack still needed, whose key is
    // then remembered.
    const auto stack = face.stack(key);
    if (!stack || stack->signalling() == KelvorTransport::udp) return nullptr;
    // Another account's un-REGISTER still out on it is let finish first.
    auto closing = unbindingOn(stack) ? nullptr : face.takeUnusedStreamStack(key);
    // The key is remembered even if another account is still on the stack. `retireLeftStacks` then
    // drops it from the list, and that account's own departure comes through here again.
    if (!closing) leftStacks.insert(key);
    return closing;
}

void KelvorRegistrations::retireLeftStacks() {
    for (auto it = leftStacks.begin(); it != leftStacks.end();) {
        // A copy, because erasing the set's element would destroy the text that is used below.
        const QString key = *it;
        const auto stack = face.stack(key);
        // Gone already, or an account is on it again: nothing to retire.
        if (!stack || anyOn(key)) {
            it = leftStacks.erase(it);
            continue;
        }
        // Stays on the list and is looked at again when that un-REGISTER ends, through
        // `unbindingEnded`.
        if (unbindingOn(stack)) {
            ++it;
            continue;
        }
        // Still held by a call: kept until that call has left the list.
        auto closing = face.takeUnusedStreamStack(key);
        if (!closing) {
            ++it;
            continue;
        }
        it = leftStacks.erase(it);
        face.scheduler->offMain([closing] { closing->close(); });
    }
}

void KelvorRegistrations::remove(const SIPAccount& account) {
    if (!face.initialized()) {
        tvplog::line(QStringLiteral(" [SIP] unregisterAccount ignored — KELVOR not initialized"));
        return;
    }
    // Done even if the engine does not hold the account: it also moves the token on, so a name
    // lookup or a stack still being made for it leads to nothing.
    cancelRetry(account.id);
    // Works on a copy without this account; the copy is shown in both branches, so the status also
    // goes when the account was merely waiting for a retry.
    auto statuses = face.statuses();
    statuses.remove(account.id);
    if (auto it = accounts.find(idText(account.id)); it != accounts.end()) {
        const Held entry = it->second;
        accounts.erase(it);
        face.accountsChanged();
        // Its stream stack closes with it, or, while a call still holds it, once that call is gone.
        removeEngineAccount(entry, leaveStack(entry.stackKey));
        face.showStatuses(statuses);
        // The general status changes only with the last account held; otherwise it goes on
        // speaking for the others.
        if (accounts.empty()) face.showOverall(QStringLiteral("Unregistered"));
        face.updateInviteACL();
    } else {
        face.showStatuses(statuses);
    }
}

// ---- retries before the engine holds the account

void KelvorRegistrations::cancelRetryTimers() {
    // Stops the timers but keeps the entries, so that `retryNow` can still see which accounts were
    // waiting. `stopRetries` is the one that discards them.
    for (auto& [id, task] : retries)
        if (task) task->cancel();
}

void KelvorRegistrations::stopRetries() {
    for (auto& [id, task] : retries) {
        if (task) task->cancel();
        attempts.erase(id);
        // Moves the token on as well, so that a start already under way for this account is
        // dropped and does not register it after the stop.
        ++tokens[id];
    }
    retries.clear();
}

void KelvorRegistrations::retryNow() {
    // The ids are gathered first, because `retry` and the `add` it calls erase from `retries`,
    // which would break a loop over that map.
    std::vector<QUuid> retrying;
    for (auto& [id, task] : retries) {
        if (task) task->cancel();
        retrying.push_back(id);
    }
    for (const QUuid& id : retrying) {
        retries.erase(id);
        // The count starts over, so if this attempt fails too, the next delay is the first and
        // shortest one again.
        attempts.erase(id);
        retry(id);
    }
}

void KelvorRegistrations::cancelRetry(const QUuid& accountId) {
    if (auto it = retries.find(accountId); it != retries.end()) {
        if (it->second) it->second->cancel();
        retries.erase(it);
    }
    attempts.erase(accountId);
    // Accounts waiting in `pendingStacks` are not searched for here. Their token no longer
    // matches, and `stackConnected` sorts them out.
    tokens[accountId] += 1;
}

void KelvorRegistrations::scheduleRetry(const SIPAccount& account, const QString& reason) {
    // `n` counts the earlier failures, so it is 0 the first time and the factor is 1. After three
    // failures it is 8, giving 40 s; from the eighth on it stays at 256, or 1280 s, before
    // `longestRetryDelay` caps it.
    const int n = attempts[account.id];
    attempts[account.id] = n + 1;
    // 5 s doubling, capped; the shift stops growing long before it could overflow.
    const auto delay = std::min<std::chrono::seconds>(firstRetryDelay * (1LL << std::min(n, 8)), longestRetryDelay);
    const QString text = reason + QStringLiteral(" — retrying in %1s").arg(delay.count());
    publishStatus(account.id, RegistrationState::failed, text);
    face.showOverall(QStringLiteral("Failed"));
    tvplog::line(QStringLiteral("[SIP] Account ") + account.username + QLatin1Char('@') + account.domain +
                 QStringLiteral(": ") + text + QStringLiteral(" (attempt %1)").arg(n + 1));
    // One timer per account: the old one is cancelled before its entry is overwritten below.
    if (auto it = retries.find(account.id); it != retries.end() && it->second)
        it->second->cancel();
    const QUuid id = account.id;
    // The timer may fire after this object has ended. `this` is used only if the flag still exists
    // and is still true.
    std::weak_ptr<std::atomic<bool>> alive = face.alive;
    // Only the id is kept, not the account, so that the retry works with what the settings hold
    // when it fires.
    retries[id] = face.scheduler->after(delay, [this, alive, id] {
        if (auto token = alive.lock(); token && token->load()) retry(id);
    });
}

void KelvorRegistrations::retry(const QUuid& accountId) {
    // Its own entry goes first, so that `add` does not try to cancel the timer that is just
    // running.
    retries.erase(accountId);
    auto* settings = face.settings();
    // Nothing is done if the account came to be held in the meantime: calling `add` would take a
    // working registration out and start it anew.
    if (!face.initialized() || accounts.contains(idText(accountId)) || !settings) return;
    // The account is read from the settings again, so edits made during the wait take effect. One
    // that was deleted or disabled since is not started, and its chain of retries ends here.
    for (const SIPAccount& stored : settings->accounts()) {
        if (stored.id != accountId) continue;
        if (!stored.enabled) return;
        tvplog::line(QStringLiteral("[SIP] Retrying registration of ") + stored.username + QLatin1Char('@') +
                     stored.domain);
        (void)add(stored);
        return;
    }
}

// ---- the accounts the engine holds

std::optional<KelvorRegistrations::Held> KelvorRegistrations::held(const QString& key) const {
    const auto it = accounts.find(key);
    if (it == accounts.end()) return std::nullopt;
    // A copy, which stays valid for the caller when the account is later taken out of the map.
    return it->second;
}

QStringList KelvorRegistrations::heldKeys() const {
    QStringList keys;
    for (const auto& [key, _] : accounts) keys << key;
    return keys;
}

bool KelvorRegistrations::anyOn(const QString& stackKey) const {
    return std::any_of(accounts.begin(), accounts.end(),
                       [&](const auto& entry) { return entry.second.stackKey == stackKey; });
}

std::vector<std::shared_ptr<Kelvor::Account>> KelvorRegistrations::engineAccounts() const {
    std::vector<std::shared_ptr<Kelvor::Account>> all;
    // Entries without an engine account are left out, so callers need no null check.
    for (const auto& [key, account] : accounts)
        if (account.account) all.push_back(account.account);
    return all;
}

std::optional<QString> KelvorRegistrations::serverToward(const QString& stackKey) const {
    // An address from an account on this very stack is preferred; failing that, one from another
    // account will do. With several candidates the last in key order wins. None means that no held
    // account has a server address.
    std::optional<QString> target;
    for (const auto& [id, account] : accounts)
        if (account.stackKey == stackKey && !account.serverIP.isEmpty()) target = account.serverIP;
    if (!target)
        for (const auto& [id, account] : accounts)
            if (!account.serverIP.isEmpty()) target = account.serverIP;
    return target;
}

std::optional<std::uint64_t> KelvorRegistrations::handleOf(const QUuid& accountId) const {
    const auto it = accounts.find(idText(accountId));
    if (it == accounts.end() || !it->second.account) return std::nullopt;
    return it->second.account->handle();
}

QUuid KelvorRegistrations::accountOf(std::uint64_t engineAccount) {
    // Handle 0 is not looked up and goes straight to the fallback.
    if (engineAccount != 0) {
        for (const auto& [key, entry] : accounts) {
            if (entry.account && entry.account->handle() == engineAccount) {
                const QUuid id(key);
                if (!id.isNull()) return id;
            }
        }
    }
    tvplog::line(QStringLiteral("[SIPManager] Unknown KELVOR account handle %1 on incoming call — falling back")
                     .arg(engineAccount));
    // A call from an unknown handle still has to belong to some account: the default one, else the
    // first in the list. With neither, a new random id is returned, so callers get an id that is
    // not null but should not expect to find an account for it.
    if (auto* settings = face.settings()) {
        if (auto d = settings->defaultAccount()) return d->id;
        const auto list = settings->accounts();
        if (!list.isEmpty()) return list.front().id;
    }
    return QUuid::createUuid();
}

// ---- the engine's registration events

std::optional<QString> KelvorRegistrations::reasonPhrase(const std::optional<KelvorBytes>& message) {
    if (!message) return std::nullopt;
    // The status line comes first in the message, so 256 bytes are enough to look at, and a long
    // message is not converted as a whole.
    const auto size = std::min<std::size_t>(message->size(), 256);
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(message->data()), static_cast<qsizetype>(size));
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QString line;
    for (const QString& l : text.split(lineBreak))
        if (!l.isEmpty()) {
            line = l;
            break;
        }
    // In "SIP/2.0 403 Forbidden by policy" the spaces are at 7 and 11, and the phrase is what
    // follows the second one, "Forbidden by policy". "SIP/2.0 403" has no second space and gives
    // none, and so do two spaces in a row.
    const int first = line.indexOf(QLatin1Char(' '));
    if (first < 0) return std::nullopt;
    const int second = line.indexOf(QLatin1Char(' '), first + 1);
    if (second < 0 || second == first + 1) return std::nullopt;
    // A request line such as "REGISTER sip:example.com SIP/2.0" has two spaces as well, but is not
    // a response and has no phrase.
    if (!line.startsWith(QStringLiteral("SIP/2.0"))) return std::nullopt;
    const QString phrase = line.mid(second + 1).trimmed();
    if (phrase.isEmpty()) return std::nullopt;
    return phrase;
}

std::optional<QString> KelvorRegistrations::linkRefusalText(const QUuid& id) {
    // A REGISTER that no response answered on a TCP or TLS stack whose link is down: the
    // link's own refusal says why (the server's certificate, most often), not "unreachable".
    const auto entry = accounts.find(idText(id));
    // Each missing piece on the way (the held account, its stack, a refusal, a heading for it)
    // gives none, and the caller falls back to "Server unreachable".
    if (entry == accounts.end()) return std::nullopt;
    const auto stack = face.stack(entry->second.stackKey);
    if (!stack) return std::nullopt;
    const auto refusal = stack->linkRefusal();
    if (!refusal) return std::nullopt;
    const auto heading = refusalHeading(refusal->tls);
    if (!heading) return std::nullopt;
    return refusal->detail.empty() ? *heading : *heading + QStringLiteral(": ") + qtext(refusal->detail);
}

void KelvorRegistrations::registrationEvent(const KelvorEvent& event) {
    if (!event.registrationData) return;
    const auto& data = *event.registrationData;
    // A state this binding has no name for is logged by its raw number. It is logged only: further
    // down such an event returns before it touches the status.
    const QString state = data.state ? QString::fromLatin1(stateName(*data.state)) : QString::number(data.stateRaw);
    std::optional<QUuid> id;
    std::shared_ptr<Kelvor::Account> engineAccount;
    for (const auto& [key, entry] : accounts)
        if (entry.account && entry.account->handle() == event.account) {
            if (const QUuid u(key); !u.isNull()) id = u;
            engineAccount = entry.account;
            break;
        }
    // Accounts leave `accounts` before their un-REGISTER is answered, so those answers end here.
    // They must not change the status, which may already belong to the same account's new
    // registration.
    if (!id) {
        tvplog::line(QStringLiteral("[Registration] account %1 (removed) → ").arg(event.account) + state);
        return;
    }
    const auto phrase = reasonPhrase(event.message);
    // The registrar's own words, as the log may show them.
    const QString loggedPhrase = escapedForLog(phrase.value_or(QString()));
    tvplog::line(QStringLiteral("[Registration] account %1 state=").arg(event.account) + state +
                 QStringLiteral(" sip=%1 ").arg(data.statusCode) + loggedPhrase);
    if (!data.state) return;
    using S = KelvorRegistrationState;
    switch (*data.state) {
        case S::registered:
        case S::refreshing:
        case S::restored: {
            face.showOverall(QStringLiteral("Registered"));
            publishStatus(*id, RegistrationState::ok, std::nullopt);
            // A success ends the back-off: a later failure to start begins with the first delay
            // again.
            attempts.erase(*id);
            // Refreshed and restored registrations show as registered too, but only this state
            // counts as confirmed for `rebind` and has its contact written down.
            if (*data.state == S::registered) {
                confirmedSinceRecovery.insert(*id);
                // Kept for the next run, which withdraws it should this one never take it back.
                face.scheduler->offMain([contacts = registeredContacts, account = *id,
                                                contact = qtext(engineAccount->contact())] {
                    contacts->note(account, contact);
                });
            }
            // Looked up for the log line alone. An account no longer in the settings is still
            // shown as registered.
            std::optional<SIPAccount> stored;
            if (auto* settings = face.settings())
                for (const auto& a : settings->accounts())
                    if (a.id == *id) stored = a;
            if (stored)
                tvplog::line(QStringLiteral("Registered successfully — ") + stored->username + QLatin1Char('@') +
                             stored->domain + QLatin1Char(':') + QString::number(stored->port) +
                             QStringLiteral(" transport=") + QString::fromLatin1(transportCapitals(stored->transport)));
            else
                tvplog::line(QStringLiteral("Registered successfully"));
            return;
        }
        case S::retrying:
        case S::failed:
        case S::unverified: {
            const QString suffix = *data.state == S::retrying ? QStringLiteral(" (retrying)") : QString();
            // These cases ask the user to check the credentials and not the network, so they are
            // kept apart from the other failures, whichever of the three states reported them.
            if (data.failure == 2 || data.statusCode == 401 || data.statusCode == 407) {
                face.showOverall(QStringLiteral("Auth Failed"));
                const QString error = (phrase ? QStringLiteral("Auth failed: ") + *phrase
                                              : QStringLiteral("Auth failed (check username/password)")) +
                                      suffix;
                publishStatus(*id, RegistrationState::failed, error);
                tvplog::line(QStringLiteral("Registration auth failed: %1 ").arg(data.statusCode) + loggedPhrase);
            } else {
                face.showOverall(QStringLiteral("Failed"));
                QString error;
                // The link's refusal is asked for only when there was no response at all; once a
                // response has come, its code says more.
                const auto refused =
                    data.statusCode == 0 && data.failure == 3 ? linkRefusalText(*id) : std::nullopt;
                // Code 403 with a phrase gives "403 Forbidden", without one "Error 403". In the
                // retrying state the suffix makes it "403 Forbidden (retrying)".
                if (data.statusCode != 0)
                    error = phrase ? QString::number(data.statusCode) + QLatin1Char(' ') + *phrase
                                   : QStringLiteral("Error %1").arg(data.statusCode);
                else if (refused)
                    error = *refused;
                else
                    error = data.failure == 3 ? QStringLiteral("Server unreachable")
                                              : QStringLiteral("Registration failed");
                publishStatus(*id, RegistrationState::failed, error + suffix);
                tvplog::line(QStringLiteral("Registration failed: %1 ").arg(data.statusCode) +
                             (refused ? escapedForLog(*refused) : loggedPhrase) + suffix);
            }
            return;
        }
        case S::unregistered:
        case S::notRegistering: {
            // The binding is gone, so the next run has nothing to withdraw. `notRegistering` does
            // not show that, and the stored contact is kept.
            if (*data.state == S::unregistered)
                face.scheduler->offMain([contacts = registeredContacts, account = *id] { contacts->forget(account); });
            auto statuses = face.statuses();
            statuses.remove(*id);
            face.showStatuses(statuses);
            // Looked at after this account's status is gone, so the general status turns to
            // "Unregistered" only if no other account is registered.
            const bool anyOk = std::any_of(statuses.begin(), statuses.end(),
                                           [](const AccountStatus& s) { return s.state == RegistrationState::ok; });
            if (!anyOk) face.showOverall(QStringLiteral("Unregistered"));
            return;
        }
        case S::idle:
        case S::registering:
            face.showOverall(QStringLiteral("Registering..."));
            publishStatus(*id, RegistrationState::progress, std::nullopt);
            return;
        case S::unknown: return;
    }
}

// ---- a change of the TLS trust

void KelvorRegistrations::retrust(const StackConfig& trust) {
    // Compared with the tag in each TLS key; TCP and UDP keys carry none and are passed over.
    // Going from the platform's roots to an authority changes the tag from "" to "#ca-" and
    // digits, so it counts as a change too.
    const QString now = trustTag(trust);
    // The ids are collected before anything is registered again, as `add` changes `accounts`. The
    // set keeps an account from being started twice.
    std::set<QUuid> stale;
    for (const auto& [key, entry] : accounts)
        if (const auto tag = trustTagOf(entry.stackKey); tag && *tag != now)
            if (const QUuid id(key); !id.isNull()) stale.insert(id);
    // Accounts still waiting for a stack made with the old trust count too. Their new start moves
    // the token on, and the old stack is not used for them when it arrives.
    for (const auto& [key, waiting] : pendingStacks)
        if (const auto tag = trustTagOf(key); tag && *tag != now)
            for (const Pending& p : waiting) stale.insert(p.account.id);
    auto* settings = face.settings();
    if (stale.empty() || !settings) return;
    for (const SIPAccount& stored : settings->accounts()) {
        if (!stale.contains(stored.id) || !stored.enabled) continue;
        tvplog::line(QStringLiteral("[SIP] TLS trust changed — registering ") + stored.username + QLatin1Char('@') +
                     stored.domain + QStringLiteral(" again with it"));
        (void)add(stored);
    }
}

// ---- after a network change

void KelvorRegistrations::rebind(const std::set<QString>& rebuiltStacks) {
    // An account whose stack already confirmed it since the recovery began stays shown as
    // registered: marking it in progress now would hold it there, as no other confirmation
    // comes until its next refresh.
    for (const auto& [key, account] : accounts) {
        const QUuid id(key);
        if (!id.isNull() && !confirmedSinceRecovery.contains(id)) publishStatus(id, RegistrationState::progress, std::nullopt);
    }
    // Only noted here and dealt with after the loop, since erasing from `accounts` or calling
    // `add` would invalidate the iteration.
    std::vector<QString> forgotten;
    for (const auto& [key, account] : accounts) {
        const std::uint64_t handle = account.account ? account.account->handle() : 0;
        // Stays empty when there is no engine account or the engine no longer knows it; both lead
        // to the account being added afresh.
        std::optional<KelvorRegistrationState> state;
        try {
            if (account.account) state = account.account->registrationState();
        } catch (const std::exception&) {
        }
        if (!state) {
            tvplog::line(QStringLiteral(" [SIP] Account %1 is invalid, will re-add").arg(handle));
            forgotten.push_back(key);
        } else if (rebuiltStacks.contains(account.stackKey)) {
            tvplog::line(QStringLiteral("[SIP] Account %1 re-registered by its stack (new address)").arg(handle));
        } else {
            try {
                // The account's stack kept its address, so no REGISTER comes from a rebuild and it
                // has to be asked for here. A failure is logged and the other accounts go on.
                account.account->registerBinding();
                tvplog::line(QStringLiteral("[SIP] Re-registering account %1").arg(handle));
            } catch (const std::exception& error) {
                tvplog::line(QStringLiteral("[SIP] Re-register of account %1 failed: %2")
                                 .arg(handle)
                                 .arg(qtext(EngineCall::describe(error))));
            }
        }
    }
    auto* settings = face.settings();
    for (const QString& key : forgotten) {
        // Erased directly and not through `removeEngineAccount`, as the engine has no usable
        // account left to send an un-REGISTER from. With the entry gone, `add` treats the account
        // as new; one that is disabled or deleted in the settings is simply dropped.
        accounts.erase(key);
        face.accountsChanged();
        if (!settings) continue;
        for (const SIPAccount& stored : settings->accounts())
            if (stored.id == QUuid(key) && stored.enabled) (void)add(stored);
    }
}
