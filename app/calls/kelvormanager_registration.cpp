// KelvorManager: putting accounts on engine stacks, the back-off retries before the engine
// holds an account, taking accounts off, and the engine's registration events.
#include "calls/kelvormanager.hpp"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <thread>

#include "binding/calls/account.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "calls/enginecall.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

namespace {

using namespace std::chrono_literals;

QString qtext(const std::string& text) { return QString::fromStdString(text); }
// The key format of the accounts map: upper case without braces. Lookups must go through this
// function, while QUuid(key) turns a key back into the id.
QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// The first non-empty piece between ':' characters, or empty.
QString firstPiece(const QString& text) {
    // "host:5070" gives "host", and so does ":host", because empty pieces are skipped.
    const auto pieces = text.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.front();
}

// The binding's two error types carry a fuller description than what(), so they are tried first;
// other exceptions give their plain text.
QString errorText(const std::exception& error) {
    if (const auto* e = dynamic_cast<const KelvorError*>(&error)) return qtext(e->description());
    if (const auto* e = dynamic_cast<const KelvorBindingError*>(&error)) return qtext(e->description());
    return QString::fromUtf8(error.what());
}

// What a refused TLS link says about the server or this end, for the account's status.
std::optional<QString> refusalHeading(KelvorTlsFailure tls) {
    switch (tls) {
        case KelvorTlsFailure::untrusted: return QStringLiteral("Server certificate not trusted");
        case KelvorTlsFailure::nameMismatch: return QStringLiteral("Server certificate is for another name");
        case KelvorTlsFailure::expired: return QStringLiteral("Server certificate expired");
        case KelvorTlsFailure::handshakeRefused: return QStringLiteral("TLS handshake refused");
        case KelvorTlsFailure::clientCertificateRequired: return QStringLiteral("Server requires a client certificate");
        case KelvorTlsFailure::clientCertificateRefused: return QStringLiteral("Client certificate refused");
        case KelvorTlsFailure::clientKeyUnavailable: return QStringLiteral("Client certificate key unavailable");
        case KelvorTlsFailure::clientCertificateExpired: return QStringLiteral("Client certificate expired");
        // No heading tells linkRefusalText that TLS was not the cause, and the caller falls back
        // to its general wording.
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

// True for the states in which a binding may still stand at the registrar, so an un-REGISTER is
// worth waiting for. An empty state equals none of them and gives false, which ends the wait when
// the account can no longer be asked.
bool awaitsUnregistration(std::optional<KelvorRegistrationState> s) {
    return s == KelvorRegistrationState::registered || s == KelvorRegistrationState::refreshing ||
           s == KelvorRegistrationState::registering || s == KelvorRegistrationState::restored;
}

// The binding takes the password as plain text: the copy made for it is wiped after use.
void forget(std::optional<std::string>& secret) {
    // A plain memset just before the string is freed could be optimized away; explicit_bzero is
    // not. It has to come before reset, which gives the buffer back.
    if (secret) explicit_bzero(secret->data(), secret->size());
    secret.reset();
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

void KelvorManager::publishStatus(const QUuid& accountId, RegistrationState state, std::optional<QString> error) {
    setAccountStatus(accountId, AccountStatus{accountId, state, std::move(error), std::nullopt});
}

// ---- registering

SIPResult<> KelvorManager::registerAccount(const SIPAccount& account) {
    // Success only says that the registration was started. The steps are: resolve the names off
    // the main thread, choose or create a stack in continueRegistration, then hand the account to
    // it in addEngineAccount. What fails on the way is shown in the account's status.
    if (!isInitialized()) return std::unexpected(SIPError::notInitialized());
    if (settings) settings->performPortKnock();
    const QUuid id = account.id;
    // This attempt takes the place of a waiting retry, whose timer would otherwise start another
    // registration in the middle of it.
    if (auto it = registrationRetries.find(id); it != registrationRetries.end()) {
        if (it->second) it->second->cancel();
        registrationRetries.erase(it);
    }
    // Registering again replaces the engine account instead of changing it. No stack is passed for
    // closing, so the old one stays open and can be used again. The entry is erased after the call
    // because removeEngineAccount reads it.
    if (auto it = accounts.find(idText(id)); it != accounts.end()) {
        removeEngineAccount(it->second);
        accounts.erase(it);
        updateArrivalRinging();
    }
    publishStatus(id, RegistrationState::progress, std::nullopt);

    AccountRoute route;
    route.transport = account.transport;
    route.port = account.port;
    const QString proxyHost = firstPiece(account.outboundProxy);
    if (!proxyHost.isEmpty()) {
        route.serverHost = proxyHost;
        // A proxy without a port of its own takes the account's port: proxy "host", proxy port 0
        // and account port 5061 give host and 5061.
        route.serverPort = account.outboundProxyPort >= 1 ? account.outboundProxyPort : account.port;
    } else {
        route.serverHost = account.domain;
        route.serverPort = account.port;
    }
    QString domainHost = firstPiece(account.domain);
    // A domain that splits into nothing is used as it stands.
    if (domainHost.isEmpty()) domainHost = account.domain;

    // Each registration of an account gets the next number. Work still under way from an earlier
    // one carries a lower number and is dropped in continueRegistration or stackConnected, so the
    // latest settings win.
    const int token = registrationTokens[id] + 1;
    registrationTokens[id] = token;
    const int generation = engineGeneration;
    auto resolve = environment.resolveHostIPv4;
    // Name resolution may block, so it is done off the main thread on copies. The lambda is
    // mutable because it fills in its own copy of the route.
    environment.scheduler->offMain([this, alive = std::weak_ptr(alive_), resolve, account, route, domainHost, proxyHost,
                                    token, generation, contacts = registeredContacts]() mutable {
        const std::optional<QString> earlier = contacts->last(account.id);
        const auto server = resolve(route.serverHost.toStdString());
        // The first address found is the one the account will use. If there is none, serverIP
        // stays empty and continueRegistration schedules a retry.
        if (!server.empty()) route.serverIP = qtext(server.front());
        // Addresses of the domain come first, then those of the proxy, each once: a, b and b, c
        // give a, b, c. They end up as the account's trusted peers.
        std::vector<std::string> peers;
        auto add = [&](const std::vector<std::string>& found) {
            for (const auto& a : found)
                if (std::find(peers.begin(), peers.end(), a) == peers.end()) peers.push_back(a);
        };
        add(resolve(domainHost.toStdString()));
        if (!proxyHost.isEmpty()) add(resolve(proxyHost.toStdString()));
        route.peers = std::move(peers);
        toMainWhileAlive(alive, [this, account, route, token, generation, earlier] {
            // The map is changed here, back on the main thread. Without an earlier contact an old
            // entry is removed, so that addEngineAccount does not withdraw something outdated.
            if (earlier) earlierContacts[account.id] = *earlier;
            else earlierContacts.erase(account.id);
            continueRegistration(account, route, token, generation);
        });
    });
    return {};
}

void KelvorManager::continueRegistration(const SIPAccount& account, const AccountRoute& route, int token,
                                         int generation) {
    // The world may have changed while the names were resolved: the engine may have been restarted
    // or closed, or the account registered again or taken off. In each case this result is out of
    // date and is dropped without a status.
    if (generation != engineGeneration || !isInitialized()) return;
    if (auto it = registrationTokens.find(account.id); it == registrationTokens.end() || it->second != token) return;
    if (!route.serverIP) {
        scheduleRegistrationRetry(account, QStringLiteral("Cannot resolve ") + route.serverHost);
        return;
    }
    const QString serverIP = *route.serverIP;

    // TCP and TLS stacks each belong to one server and are shared by the accounts that reach it
    // with the same host name and port, under a key such as "tls:host:5061".
    if (route.transport != TransportType::udp) {
        const QString serverAddress = route.serverHost + QLatin1Char(':') + QString::number(route.serverPort);
        const QString key = (route.transport == TransportType::tcp ? QStringLiteral("tcp:") : QStringLiteral("tls:")) +
                            serverAddress;
        // The link is named by the server's name (its certificate is checked against it); the
        // account's REGISTERs go to the address that name resolved to.
        const QString registrarAddress =
            (serverIP.contains(QLatin1Char(':')) ? QLatin1Char('[') + serverIP + QLatin1Char(']') : serverIP) +
            QLatin1Char(':') + QString::number(route.serverPort);
        PendingAccount pending{account, route.port, registrarAddress, serverIP, route.peers, token};
        // An account may be waiting in the list of another server from before its settings
        // changed. It is taken out of all lists first, so it waits in one at most.
        for (auto& [k, list] : pendingStacks)
            std::erase_if(list, [&](const PendingAccount& p) { return p.account.id == account.id; });
        // The link to this server already exists, so the account joins it straight away.
        if (auto it = stacks.find(key); it != stacks.end()) {
            addEngineAccount(account, key, it->second, route.port, registrarAddress, serverIP, route.peers);
            return;
        }
        // A connection for this key is already being made. Joining its list avoids a second link
        // to the same server; stackConnected adds all who wait.
        if (auto it = pendingStacks.find(key); it != pendingStacks.end()) {
            it->second.push_back(std::move(pending));
            return;
        }
        // The list is entered before the task starts, so that an account arriving in the meantime
        // finds it and does not open a link of its own.
        pendingStacks[key] = {std::move(pending)};
        const StackConfig config = stackConfig(
            route.transport == TransportType::tcp ? KelvorTransport::tcp : KelvorTransport::tls,
            serverAddress.toStdString(), serverIP.toStdString());
        // The generation is noted now, because the stack may be ready only after the engine was
        // closed and started again.
        const int noted = engineGeneration;
        auto create = environment.createStack;
        environment.scheduler->offMain([this, alive = std::weak_ptr(alive_), create, config, key, noted] {
            std::shared_ptr<KelvorStack> stack;
            std::optional<QString> error;
            try {
                stack = create(config);
            } catch (const std::exception& e) {
                error = errorText(e);
            }
            // With the manager gone nobody else would take this stack, so it is closed here, still
            // off the main thread.
            if (alive.expired()) {
                if (stack) stack->close();
                return;
            }
            // Success and failure come back the same way. A failure arrives as a null stack with
            // its text, and stackConnected then schedules the retries.
            toMainWhileAlive(alive, [this, stack, error, key, network = config.network, noted] {
                stackConnected(stack, error, key, network, noted);
            });
        });
        return;
    }

    // UDP: a stack per local address the server is reached from.
    std::optional<std::string> local = environment.localIPv4(serverIP.toStdString());
    // When no local address leads to the server, the address of the primary stack is used, or the
    // loopback address if there is no such stack.
    if (!local) {
        auto primary = stacks.find(primaryStackKey);
        local = hostPart(primary != stacks.end() ? primary->second->bindAddress() : std::string("127.0.0.1"));
    }
    const QString registrarAddress = serverIP + QLatin1Char(':') + QString::number(route.serverPort);
    const bool primaryInUse = std::any_of(accounts.begin(), accounts.end(),
                                          [&](const auto& entry) { return entry.second.stackKey == primaryStackKey; });
    for (const auto& [key, stack] : stacks) {
        if (stack->signalling() != KelvorTransport::udp) continue;
        const std::string bound = stack->bindAddress();
        if (bound.substr(0, bound.find(':')) == *local) {
            addEngineAccount(account, key, stack, route.port, registrarAddress, serverIP, route.peers);
            return;
        }
    }
    if (!primaryInUse && stacks.contains(primaryStackKey)) {
        // The binding offers no move of a running stack to another interface; the account
        // goes on the primary stack at its present address.
        tvplog::line(QStringLiteral("[KELVOR] Primary stack could not move to ") + qtext(*local) +
                     QStringLiteral(": the stack cannot change its address"));
        addEngineAccount(account, primaryStackKey, stacks.at(primaryStackKey), route.port, registrarAddress, serverIP,
                         route.peers);
        return;
    }
    // No running stack fits, so one is made for the local address that leads to this server.
    // Unlike a stream stack it is created right here and not in a task, so no waiting list is
    // needed.
    const StackConfig config = stackConfig(KelvorTransport::udp, std::nullopt, serverIP.toStdString());
    const QString key = QStringLiteral("udp@") + qtext(config.network.address.value_or("127.0.0.1"));
    std::shared_ptr<KelvorStack> stack;
    try {
        stack = environment.createStack(config);
    } catch (const std::exception& e) {
        scheduleRegistrationRetry(account, errorText(e));
        return;
    }
    // The stack must be installed before the account is added, since the account's entry refers to
    // its stack only by key and later lookups go through the stacks map.
    installStack(stack, key, config.network);
    addEngineAccount(account, key, stack, route.port, registrarAddress, serverIP, route.peers);
}

void KelvorManager::stackConnected(std::shared_ptr<KelvorStack> stack, std::optional<QString> error,
                                   const QString& key, const KelvorNetwork& network, int generation) {
    // The engine this stack was made for is no longer running. It must not be installed, so it is
    // closed off the main thread, and the waiting accounts are left alone.
    if (generation != engineGeneration || !isInitialized()) {
        if (stack) environment.scheduler->offMain([stack] { stack->close(); });
        return;
    }
    // The list is moved out and its key erased before anything else happens. If the key stayed, a
    // later registration would join a list that no connection is going to serve.
    std::vector<PendingAccount> waiting;
    if (auto it = pendingStacks.find(key); it != pendingStacks.end()) {
        waiting = std::move(it->second);
        pendingStacks.erase(it);
    }
    // While the link was being made, an account may have been registered anew, taken off, or added
    // to the engine another way. Its token or its entry in accounts shows that, and it is left
    // out.
    std::erase_if(waiting, [&](const PendingAccount& p) {
        auto t = registrationTokens.find(p.account.id);
        return t == registrationTokens.end() || t->second != p.token || accounts.contains(idText(p.account.id));
    });
    if (!stack) {
        // The shared link failed for all who waited, but each account gets its own retry with its
        // own back-off count.
        for (const auto& p : waiting) scheduleRegistrationRetry(p.account, error.value_or(QStringLiteral("?")));
        return;
    }
    installStack(stack, key, network);
    for (const auto& p : waiting)
        addEngineAccount(p.account, key, stack, p.port, p.registrarAddress, p.serverIP, p.peers);
}

// The order matters: the engine account is created, stored in accounts, freed of an earlier run's
// binding and only then registered. A failure before the store leaves no entry; a failure of
// registerBinding leaves the entry in place.
void KelvorManager::addEngineAccount(const SIPAccount& account, const QString& stackKey,
                                     const std::shared_ptr<KelvorStack>& stack, int port,
                                     const QString& registrarAddress, const QString& serverIP,
                                     const std::vector<std::string>& peers) {
    // The default port is left out of the registrar's address: port 5060 gives "sip:domain", port
    // 5070 gives "sip:domain:5070".
    const QString registrarHost =
        port == 5060 ? account.domain : account.domain + QLatin1Char(':') + QString::number(port);
    const NetworkSettings network = settings ? settings->networkSettings() : NetworkSettings{};
    // The setting is held between 1 and 120 seconds: 0 becomes 1 and 300 becomes 120. The engine
    // takes milliseconds, hence the factor below.
    const int keepalive = std::clamp(network.keepAliveInterval, 1, 120);

    KelvorStack::AccountOptions o;
    o.aor = ("sip:" + account.username + "@" + account.domain).toStdString();
    o.registrarAddress = registrarAddress.toStdString();
    o.serverNaptr = false;
    o.keepaliveMs = static_cast<std::uint64_t>(keepalive) * 1000;
    o.registrar = ("sip:" + registrarHost).toStdString();
    const QString display = account.name.isEmpty() ? account.username : account.name;
    if (!display.isEmpty()) o.displayName = display.toStdString();
    o.authUser = (account.authUsername.isEmpty() ? account.username : account.authUsername).toStdString();
    // Given even when empty: an extension without a secret answers its PBX's challenge with
    // the empty password.
    o.authPassword = std::string(account.password.utf8());
    o.expiresSeconds = 0;
    o.trustedPeers = peers;
    // Without a mode of its own the account keeps the default that AccountOptions starts with.
    if (account.srtpMode) o.srtp = srtpPolicy(*account.srtpMode);
    o.unsolicitedMwi = false;

    const QString id = idText(account.id);
    // Shared by the two engine calls that can throw. It shows the error in the account's status,
    // the overall state and the log, but schedules no retry; the timed retries are for failures
    // before the engine holds the account.
    auto fail = [&](const std::exception& error) {
        const QString text = errorText(error);
        setCurrentError(QStringLiteral("Failed to add account: ") + text);
        setOverallRegistrationState(QStringLiteral("Failed"));
        publishStatus(account.id, RegistrationState::failed, text);
        tvplog::line(QStringLiteral("Failed to add account: ") + text);
    };
    std::shared_ptr<Kelvor::Account> engineAccount;
    try {
        engineAccount = stack->addAccount(o);
    } catch (const std::exception& error) {
        // The password copy is wiped on both ways out, here before the failure is reported and
        // below after success. A new early return in between would need the same call.
        forget(o.authPassword);
        fail(error);
        return;
    }
    forget(o.authPassword);
    // Stored before registerBinding runs, because handleRegistrationEvent finds the account by its
    // handle in this map and treats an unknown handle as a removed account.
    accounts[id] = EngineAccount{engineAccount, stackKey, account.domain, port, serverIP};
    updateArrivalRinging();
    // The engine holds the account from now on, so a retry timer still waiting is no longer
    // wanted. The attempt count stays until a registration succeeds.
    if (auto it = registrationRetries.find(account.id); it != registrationRetries.end()) {
        if (it->second) it->second->cancel();
        registrationRetries.erase(it);
    }
    // The earlier contact is used once and erased before the attempt, so a failed withdrawal is
    // not repeated at the next registration.
    if (auto earlier = earlierContacts.find(account.id); earlier != earlierContacts.end()) {
        const std::string contact = earlier->second.toStdString();
        earlierContacts.erase(earlier);
        // A binding a run that ended without taking it back left at the registrar.
        if (contact != engineAccount->contact()) {
            // An equal contact is the binding this run is about to register itself and must not be
            // withdrawn. A failure here is only logged: the old binding is no reason to hold up
            // the new one.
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
    setOverallRegistrationState(QStringLiteral("Registering..."));
    tvplog::line(QStringLiteral("Account added on KELVOR stack '") + stackKey + QStringLiteral("' (handle %1) → ")
                     .arg(engineAccount->handle()) +
                 registrarAddress + QStringLiteral(" keep-alive %1s").arg(keepalive));
    updateInviteACL();
    subscribeMissingBLF();
}

// ---- taking accounts off

void KelvorManager::removeEngineAccount(const EngineAccount& entry, std::shared_ptr<KelvorStack> closing) {
    // The caller may erase its entry before the background task is done, so the task works on its
    // own copy of the pointer.
    auto account = entry.account;
    if (!account) {
        // Even without an engine account the stack handed over for closing has to be closed, as
        // the caller has already taken it out of the map.
        if (closing) environment.scheduler->offMain([closing] { closing->close(); });
        return;
    }
    std::shared_ptr<KelvorStack> stack;
    // The task holds this pointer only to keep the stack alive until the account is removed. When
    // the stack was taken out for closing it is no longer in the map, and closing keeps it alive
    // instead.
    if (auto it = stacks.find(entry.stackKey); it != stacks.end()) stack = it->second;
    std::optional<KelvorRegistrationState> state;
    try {
        state = account->registrationState();
    } catch (const std::exception&) {
    }
    // Judged from the state before the un-REGISTER goes out, because that call may change it. If
    // the state could not be read there is no waiting, yet the un-REGISTER is still tried.
    const bool wait = awaitsUnregistration(state);
    // A registration that failed or never began holds no binding at the registrar. Its
    // un-REGISTER would only be challenged and answered with the refused credentials, at the
    // moment the corrected account's REGISTER for the same address is challenged.
    const bool bound = !state || (*state != KelvorRegistrationState::failed && *state != KelvorRegistrationState::idle &&
                                  *state != KelvorRegistrationState::unregistered &&
                                  *state != KelvorRegistrationState::notRegistering);
    if (bound) {
        try {
            account->unregister();
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("[SIP] Un-REGISTER of account %1 failed: ").arg(account->handle()) +
                         errorText(error));
        }
    }
    // The wait can take seconds, so it happens off the main thread. By then the manager's maps no
    // longer need the account, and the task uses nothing but its own copies.
    environment.scheduler->offMain([account, stack, wait, closing] {
        // The un-REGISTER gets up to 3 s to be answered before the account leaves the engine.
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        if (wait) {
            while (Clock::now() - start < 3s) {
                std::optional<KelvorRegistrationState> s;
                try {
                    s = account->registrationState();
                } catch (const std::exception&) {
                    break;  // the account or its stack is already gone
                }
                // The state is asked every 50 ms, but the loop lasts at least 150 ms: an answer
                // after 40 ms ends it at about 150 ms, one after 1 s shortly after that, and none
                // at all after 3 s. An account that throws ends it at once.
                if (!awaitsUnregistration(s) && Clock::now() - start >= 150ms) break;
                std::this_thread::sleep_for(50ms);
            }
        }
        try {
            Kelvor::retryingBusy([&] { account->remove(); });
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("[SIP] Removing account %1 failed: ").arg(account->handle()) +
                         errorText(error));
        }
        // The link of a stream stack nobody uses would otherwise be reconnected for good.
        if (closing) closing->close();
    });
}

// Hands over a stream stack that nobody uses, taken out of the maps but still open; the caller has
// to close it. The primary stack and UDP stacks are never given up here. Callers must erase their
// own account first, or it would count as a user.
std::shared_ptr<KelvorStack> KelvorManager::takeUnusedStreamStack(const QString& key) {
    auto it = stacks.find(key);
    if (it == stacks.end() || key == primaryStackKey || !it->second ||
        it->second->signalling() == KelvorTransport::udp)
        return nullptr;
    const auto stack = it->second;
    if (std::any_of(accounts.begin(), accounts.end(), [&](const auto& a) { return a.second.stackKey == key; }))
        return nullptr;
    // A call may still run over the link after its account is gone, and closing the stack would
    // cut it off.
    if (std::any_of(engineCalls.begin(), engineCalls.end(),
                    [&](const auto& c) { return c.second && c.second->stack == stack; }))
        return nullptr;
    // The event thread is told to halt and then joined before its entry is erased, since
    // destroying a std::thread that is still joinable ends the program. After the join no more
    // events of this stack are read.
    if (auto pump = eventLoops.find(key); pump != eventLoops.end()) {
        pump->second->halt();
        if (pump->second->thread.joinable()) pump->second->thread.join();
        eventLoops.erase(pump);
    }
    stacks.erase(it);
    stackNetworks.erase(key);
    tvplog::line(QStringLiteral("[KELVOR] Stack '") + key + QStringLiteral("' closes: no account uses it"));
    return stack;
}

void KelvorManager::unregisterAccount(const SIPAccount& account) {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [SIP] unregisterAccount ignored — KELVOR not initialized"));
        return;
    }
    // This also raises the account's token, so a name lookup or connection still under way cannot
    // bring the account back after it was taken off.
    cancelRegistrationRetry(account.id);
    auto statuses = accountStatuses();
    statuses.remove(account.id);
    if (auto it = accounts.find(idText(account.id)); it != accounts.end()) {
        // The entry is copied because the erase destroys it. The erase must come first, as
        // takeUnusedStreamStack looks in accounts for remaining users of the stack.
        const EngineAccount entry = it->second;
        accounts.erase(it);
        updateArrivalRinging();
        // The stack is closed only after the account was removed from it, at the end of the same
        // background task. If others still use it, a null pointer is passed and it stays open.
        removeEngineAccount(entry, takeUnusedStreamStack(entry.stackKey));
        setAccountStatuses(statuses);
        // The overall state changes only with the last account; while others remain it keeps what
        // their events set.
        if (accounts.empty()) setOverallRegistrationState(QStringLiteral("Unregistered"));
        updateInviteACL();
    } else {
        setAccountStatuses(statuses);
    }
}

// ---- retries before the engine holds the account

void KelvorManager::cancelRegistrationRetry(const QUuid& accountId) {
    if (auto it = registrationRetries.find(accountId); it != registrationRetries.end()) {
        if (it->second) it->second->cancel();
        registrationRetries.erase(it);
    }
    registrationAttempts.erase(accountId);
    // The token is raised and not erased: starting again from 1 could match the number that an
    // older task still carries.
    registrationTokens[accountId] += 1;
}

void KelvorManager::scheduleRegistrationRetry(const SIPAccount& account, const QString& reason) {
    // The count before this failure picks the delay. With 5 s as the first delay, n = 0 gives 5 s,
    // n = 1 gives 10 s and n = 3 gives 40 s, until the cap takes over; from n = 8 on the factor
    // stays at 256.
    const int n = registrationAttempts[account.id];
    registrationAttempts[account.id] = n + 1;
    // 5 s doubling, capped; the shift stops growing long before it could overflow.
    const auto delay = std::min<std::chrono::seconds>(firstRetryDelay * (1LL << std::min(n, 8)), longestRetryDelay);
    const QString text = reason + QStringLiteral(" — retrying in %1s").arg(delay.count());
    publishStatus(account.id, RegistrationState::failed, text);
    setOverallRegistrationState(QStringLiteral("Failed"));
    tvplog::line(QStringLiteral("[SIP] Account ") + account.username + QLatin1Char('@') + account.domain +
                 QStringLiteral(": ") + text + QStringLiteral(" (attempt %1)").arg(n + 1));
    // A timer still waiting for this account is cancelled before the new one takes its place, so
    // one retry is pending per account.
    if (auto it = registrationRetries.find(account.id); it != registrationRetries.end() && it->second)
        it->second->cancel();
    const QUuid id = account.id;
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    // Only the id is kept. When the timer fires the account is read from the settings again, so
    // changes made during the delay are used.
    registrationRetries[id] = environment.scheduler->after(delay, [this, alive, id] {
        if (auto token = alive.lock(); token && token->load()) retryRegistration(id);
    });
}

void KelvorManager::retryRegistration(const QUuid& accountId) {
    registrationRetries.erase(accountId);
    // Nothing is done if the engine is closed or already holds the account, which may have been
    // added by another way while the timer ran.
    if (!isInitialized() || accounts.contains(idText(accountId)) || !settings) return;
    for (const SIPAccount& stored : settings->accounts()) {
        if (stored.id != accountId) continue;
        // An account disabled during the wait is not registered, and one that was deleted is not
        // found at all; in both cases the retries simply end.
        if (!stored.enabled) return;
        tvplog::line(QStringLiteral("[SIP] Retrying registration of ") + stored.username + QLatin1Char('@') +
                     stored.domain);
        (void)registerAccount(stored);
        return;
    }
}

// Empty both for an account the manager does not hold and for an entry without an engine account.
std::optional<std::uint64_t> KelvorManager::engineAccountHandle(const QUuid& accountId) const {
    const auto it = accounts.find(idText(accountId));
    if (it == accounts.end() || !it->second.account) return std::nullopt;
    return it->second.account->handle();
}

// Turns the engine's handle into the id of the stored account. An incoming call must belong to
// some account, so an unknown handle falls back to the default account, then to the first one
// stored, and without any to a new id. Handle 0 stands for no account and is not looked up.
QUuid KelvorManager::accountUUID(std::uint64_t engineAccount) {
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
    if (settings) {
        if (auto d = settings->defaultAccount()) return d->id;
        const auto list = settings->accounts();
        if (!list.isEmpty()) return list.front().id;
    }
    return QUuid::createUuid();
}

// ---- the engine's registration events

std::optional<QString> KelvorManager::reasonPhrase(const std::optional<KelvorBytes>& message) {
    if (!message) return std::nullopt;
    // The status line stands at the start of the message, so 256 bytes are enough and a long body
    // is not converted. A longer phrase is cut there.
    const auto size = std::min<std::size_t>(message->size(), 256);
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(message->data()), static_cast<qsizetype>(size));
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QString line;
    for (const QString& l : text.split(lineBreak))
        if (!l.isEmpty()) {
            line = l;
            break;
        }
    // For "SIP/2.0 403 Forbidden here" the spaces are found at 7 and 11, and the phrase is what
    // follows the second one: "Forbidden here". Its own spaces are kept.
    const int first = line.indexOf(QLatin1Char(' '));
    if (first < 0) return std::nullopt;
    const int second = line.indexOf(QLatin1Char(' '), first + 1);
    // Two spaces side by side would mean an empty status code, so such a line gives no phrase, as
    // does one with a single space.
    if (second < 0 || second == first + 1) return std::nullopt;
    // Only responses begin with the version. A request begins with its method and must not have
    // part of its line shown as a reason.
    if (!line.startsWith(QStringLiteral("SIP/2.0"))) return std::nullopt;
    const QString phrase = line.mid(second + 1).trimmed();
    if (phrase.isEmpty()) return std::nullopt;
    return phrase;
}

std::optional<QString> KelvorManager::linkRefusalText(const QUuid& id) {
    // A REGISTER that no response answered on a TCP or TLS stack whose link is down: the
    // link's own refusal says why (the server's certificate, most often), not "unreachable".
    const auto entry = accounts.find(idText(id));
    if (entry == accounts.end()) return std::nullopt;
    const auto stack = stacks.find(entry->second.stackKey);
    if (stack == stacks.end() || !stack->second) return std::nullopt;
    const auto refusal = stack->second->linkRefusal();
    if (!refusal) return std::nullopt;
    const auto heading = refusalHeading(refusal->tls);
    // A link that failed for a reason other than TLS has no heading; the caller then shows "Server
    // unreachable".
    if (!heading) return std::nullopt;
    return refusal->detail.empty() ? *heading : *heading + QStringLiteral(": ") + qtext(refusal->detail);
}

// Turns an engine event into the account's status, the overall state and the log. It also feeds
// the recovery, which waits for entries in confirmedSinceRecovery, and the store of contacts that
// a later run withdraws.
void KelvorManager::handleRegistrationEvent(const KelvorEvent& event) {
    if (!event.registrationData) return;
    const auto& data = *event.registrationData;
    // A state the binding has no name for is logged as its raw number; further down such an event
    // ends without changing anything.
    const QString state = data.state ? QString::fromLatin1(stateName(*data.state)) : QString::number(data.stateRaw);
    std::optional<QUuid> id;
    std::shared_ptr<Kelvor::Account> engineAccount;
    for (const auto& [key, entry] : accounts)
        if (entry.account && entry.account->handle() == event.account) {
            if (const QUuid u(key); !u.isNull()) id = u;
            engineAccount = entry.account;
            break;
        }
    // An account already taken off can still have events on the way, such as the answer to its
    // un-REGISTER. They are logged only, so that no status appears again for it.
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
            setOverallRegistrationState(QStringLiteral("Registered"));
            publishStatus(*id, RegistrationState::ok, std::nullopt);
            // The next failure starts again with the shortest delay, instead of going on from the
            // failures before this success.
            registrationAttempts.erase(*id);
            // A refresh or a restored registration also shows as registered, but only this state
            // counts as the confirmation the recovery waits for, and only here is the contact
            // noted.
            if (*data.state == S::registered) {
                confirmedSinceRecovery.insert(*id);
                // Kept for the next run, which withdraws it should this one never take it back.
                environment.scheduler->offMain([contacts = registeredContacts, account = *id,
                                                contact = qtext(engineAccount->contact())] {
                    contacts->note(account, contact);
                });
            }
            // The stored account is looked up for the log line alone; if it is gone from the
            // settings, the shorter line is written.
            std::optional<SIPAccount> stored;
            if (settings)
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
            // Refused credentials are told apart from other failures by the engine's cause 2 or by
            // status 401 or 407, so that the user is pointed to the name and password.
            if (data.failure == 2 || data.statusCode == 401 || data.statusCode == 407) {
                setOverallRegistrationState(QStringLiteral("Auth Failed"));
                const QString error = (phrase ? QStringLiteral("Auth failed: ") + *phrase
                                              : QStringLiteral("Auth failed (check username/password)")) +
                                      suffix;
                publishStatus(*id, RegistrationState::failed, error);
                tvplog::line(QStringLiteral("Registration auth failed: %1 ").arg(data.statusCode) + loggedPhrase);
            } else {
                setOverallRegistrationState(QStringLiteral("Failed"));
                QString error;
                // The link is asked for its reason only when no response came at all and the
                // engine gives cause 3; with a status code the server was reached and its answer
                // counts.
                const auto refused =
                    data.statusCode == 0 && data.failure == 3 ? linkRefusalText(*id) : std::nullopt;
                // The most exact text wins: the response, then the link's refusal, then a general
                // sentence. Status 503 with the phrase "Service Unavailable" while retrying reads
                // "503 Service Unavailable (retrying)".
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
            // Only a completed un-REGISTER makes the noted contact obsolete. An account that
            // merely does not register keeps it, so a binding left behind can still be withdrawn
            // later.
            if (*data.state == S::unregistered)
                environment.scheduler->offMain([contacts = registeredContacts, account = *id] { contacts->forget(account); });
            auto statuses = accountStatuses();
            statuses.remove(*id);
            setAccountStatuses(statuses);
            // Checked on the list after this account was removed: as long as another account is
            // registered, the overall state is left as it is.
            const bool anyOk = std::any_of(statuses.begin(), statuses.end(),
                                           [](const AccountStatus& s) { return s.state == RegistrationState::ok; });
            if (!anyOk) setOverallRegistrationState(QStringLiteral("Unregistered"));
            return;
        }
        case S::idle:
        case S::registering:
            setOverallRegistrationState(QStringLiteral("Registering..."));
            publishStatus(*id, RegistrationState::progress, std::nullopt);
            return;
        // Nothing is known about the account in this state, so the status shown before stays.
        case S::unknown: return;
    }
}
