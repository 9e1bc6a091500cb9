#pragma once
// The accounts of KelvorManager and their registration. This part owns the accounts the engine
// holds (each with its stack's key and the server it talks to), the accounts that wait for a
// TCP or TLS stack to connect, each account's token (a registration asked for again makes the
// late steps of the earlier one do nothing), the back-off retries before the engine holds an
// account, the confirmations counted since a network recovery began, and the Contacts kept
// for the next run with the one read for each account being put on a stack. It rebinds the
// accounts after a network change and withdraws a binding an earlier run left behind. The
// stacks, the engine's generation, the published statuses, the INVITE screen and the lamps it
// reaches only through its Face.
#include <QHash>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "binding/c/enums.hpp"
#include "binding/events/event.hpp"
#include "calls/kelvorstackconfig.hpp"
#include "calls/sipmanager.hpp"
#include "clock/scheduler.hpp"
#include "settings/models/sipaccount.hpp"

class KelvorStack;
class RegisteredContacts;
struct UnregisterWatch;
class SettingsManager;
namespace Kelvor {
class Account;
}

class KelvorRegistrations {
public:
    // Registration retries before the engine holds the account: 5 s doubling up to 120 s.
    static constexpr std::chrono::seconds firstRetryDelay{5};
    static constexpr std::chrono::seconds longestRetryDelay{120};
    // The longest an engine account whose un-REGISTER went unanswered stays in the engine:
    // longer than the engine's un-REGISTER transaction lives (64 T1, 32 s).
    static constexpr std::chrono::seconds unbindingLimit{40};

    // An account the engine holds.
    struct Held {
        std::shared_ptr<Kelvor::Account> account;
        QString stackKey;
        QString domain;
        int port = 0;
        QString serverIP;
        // Its address of record and where its REGISTERs go.
        QString aor;
        QString registrarAddress;
    };

    // What the accounts need from the rest of the adapter.
    struct Face {
        std::function<bool()> initialized;
        std::function<SettingsManager*()> settings;
        // The engine's generation now: a step begun under an earlier one does nothing.
        std::function<int()> generation;
        // The stack installed under a key; none when there is none.
        std::function<std::shared_ptr<KelvorStack>(const QString& key)> stack;
        std::function<QString()> primaryKey;
        // The host the primary stack is bound to; 127.0.0.1 without a primary stack.
        std::function<std::string()> primaryHost;
        // The first UDP stack, in key order, bound to `host`, with its key.
        std::function<std::optional<std::pair<QString, std::shared_ptr<KelvorStack>>>(const std::string& host)>
            udpStackAt;
        std::function<StackConfig(KelvorTransport transport, std::optional<std::string> server,
                                  std::optional<std::string> towardHost)>
            stackConfig;
        // The TLS trust a link made now is made with (only its tlsAuthority and tlsPinDigest).
        std::function<StackConfig()> trust;
        std::function<void(std::shared_ptr<KelvorStack> stack, const QString& key, const KelvorNetwork& network)>
            installStack;
        // The machine's position toward a dotted IPv4 address; its link is down without a route.
        std::function<KelvorNetwork(const std::string& toward)> positionToward;
        // Moves the stack under `key` to `to` (its socket binds the new address) and keeps `to`
        // as what it was last told; the engine's verdict in a word. Throws when the stack
        // cannot move.
        std::function<QString(const QString& key, const KelvorNetwork& to)> moveStack;
        // Takes out the TCP or TLS stack under `key` when no account and no call uses it any
        // more (its pump stopped), for the caller to close; none when it is still in use.
        std::function<std::shared_ptr<KelvorStack>(const QString& key)> takeUnusedStreamStack;
        // The published registration state.
        std::function<void(const QUuid& accountId, const AccountStatus& status)> showStatus;
        std::function<QHash<QUuid, AccountStatus>()> statuses;
        std::function<void(const QHash<QUuid, AccountStatus>&)> showStatuses;
        std::function<void(const QString& state)> showOverall;
        std::function<void(const QString& error)> showError;
        // Rebuilds the INVITE screen's lists after the accounts changed.
        std::function<void()> updateInviteACL;
        // An account the engine holds was added or taken off (what the stacks' loops ring
        // arriving calls by follows the held accounts).
        std::function<void()> accountsChanged;
        // Subscribes the lamps that have no subscription yet.
        std::function<void()> subscribeLamps;
        // The machine and the engine; these may run off the main thread.
        std::function<std::vector<std::string>(const std::string& host)> resolveHostIPv4;
        std::function<std::optional<std::string>(const std::string& toward)> localIPv4;
        std::function<std::shared_ptr<KelvorStack>(const StackConfig&)> createStack;
        KelvorSrtp (*srtpPolicy)(SRTPMode mode) = nullptr;
        std::shared_ptr<KelvorScheduler> scheduler;
        std::weak_ptr<std::atomic<bool>> alive;
        // Posts work to the main thread from any thread; it runs only while `alive` does.
        void (*postWhileAlive)(const std::weak_ptr<std::atomic<bool>>& alive, std::function<void()> work) = nullptr;
    };

    // `contactsFile`: where the Contact each account last registered is kept (RegisteredContacts).
    KelvorRegistrations(Face face, const QString& contactsFile);

    // Puts the account on its stack (a new one when none fits) and registers it; an account
    // the engine holds already is taken off first.
    SIPResult<> add(const SIPAccount& account);
    // Takes the account off, its un-REGISTER first.
    void remove(const SIPAccount& account);
    // The engine's registration events.
    void registrationEvent(const KelvorEvent& event);

    // The engine's handle of an account the engine holds.
    std::optional<std::uint64_t> handleOf(const QUuid& accountId) const;
    // The account of an engine handle; the default or first stored account when none has it.
    QUuid accountOf(std::uint64_t engineAccount);
    // Why the TLS link of the account's stack was refused, as the account's status says it;
    // none while the link is up or was refused for no TLS reason.
    std::optional<QString> linkRefusalText(const QUuid& id);
    // The reason phrase of a SIP response's first line; none for no response line.
    static std::optional<QString> reasonPhrase(const std::optional<KelvorBytes>& message);

    // The engine's account under an account key (the account id, upper case, no braces).
    std::optional<Held> held(const QString& key) const;
    // The keys of the accounts the engine holds, in key order.
    QStringList heldKeys() const;
    // Whether an account the engine holds is on the stack under `stackKey`.
    bool anyOn(const QString& stackKey) const;
    std::vector<std::shared_ptr<Kelvor::Account>> engineAccounts() const;
    // The server the accounts on `stackKey` talk to (the last such account's), else the last
    // one any account talks to; none when no account knows its server's address.
    std::optional<QString> serverToward(const QString& stackKey) const;

    // ---- network recovery
    // Counts registration confirmations from now on.
    void countConfirmations() { confirmedSinceRecovery.clear(); }
    bool anyConfirmed() const { return !confirmedSinceRecovery.empty(); }
    // Every retry waiting for its time runs now, its count started again.
    void retryNow();
    // Registers every account again after the stacks took the new network: accounts on a
    // stack in `rebuiltStacks` re-register by themselves, forgotten ones are added anew.
    void rebind(const std::set<QString>& rebuiltStacks);

    // ---- TLS trust
    // The TLS trust of the network page changed to `trust` (its tlsAuthority and tlsPinDigest):
    // every TLS account whose link was made, or is being made, with another trust registers
    // again now, on a link made with this one. Other accounts are left alone.
    void retrust(const StackConfig& trust);
    // Closes each TCP or TLS stack that an account left for another stack once nothing holds
    // it any more: no account, no call, no un-REGISTER still out on it.
    void retireLeftStacks();

    // ---- the engine's end
    // Cancels the retries' timers (the adapter is going).
    void cancelRetryTimers();
    // Drops every retry and makes every registration under way do nothing.
    void stopRetries();
    // The adapter or its engine is going: the accounts kept for their un-REGISTERs leave now,
    // and registrations waiting for those un-REGISTERs are dropped.
    void endUnbindings();
    // Forgets the accounts waiting for a stack, and the accounts the engine held.
    void forgetWaiting() { pendingStacks.clear(); }
    void forgetAccounts() {
        accounts.clear();
        leftStacks.clear();
    }

private:
    struct Pending {
        SIPAccount account;
        int port = 0;
        QString registrarAddress;
        QString serverIP;
        std::vector<std::string> peers;
        int token = 0;
    };
    struct Route {
        TransportType transport = TransportType::udp;
        int port = 0;
        QString serverHost;
        int serverPort = 0;
        std::optional<QString> serverIP;
        std::vector<std::string> peers;
    };
    void publishStatus(const QUuid& accountId, RegistrationState state, std::optional<QString> error);
    void continueRegistration(const SIPAccount& account, const Route& route, int token, int generation);
    void stackConnected(std::shared_ptr<KelvorStack> stack, std::optional<QString> error, const QString& key,
                        const KelvorNetwork& network, int generation);
    void addEngineAccount(const SIPAccount& account, const QString& stackKey, const std::shared_ptr<KelvorStack>& stack,
                          int port, const QString& registrarAddress, const QString& serverIP,
                          const std::vector<std::string>& peers);
    // `closing`: the account's stream stack, closed once the account has left the engine.
    void removeEngineAccount(const Held& account, std::shared_ptr<KelvorStack> closing = nullptr);
    // Runs `work` once every un-REGISTER of an engine account of the same address of record to
    // the same registrar has ended, at once when none is out.
    void afterUnbinding(const QString& aor, const QString& registrarAddress, std::function<void()> work);
    struct Unbinding;
    void linger(const QString& aor, const std::shared_ptr<Unbinding>& unbinding);
    void unbindingEnded(const QString& aor, const std::shared_ptr<Unbinding>& unbinding);
    // The stream stack under `key` the account just taken off leaves for another: taken out
    // for closing when nothing else holds it, else kept to close once nothing does.
    std::shared_ptr<KelvorStack> leaveStack(const QString& key);
    // Whether an un-REGISTER is still out on `stack`.
    bool unbindingOn(const std::shared_ptr<KelvorStack>& stack) const;
    void scheduleRetry(const SIPAccount& account, const QString& reason);
    void retry(const QUuid& accountId);
    void cancelRetry(const QUuid& accountId);

    Face face;
    std::map<QString, Held> accounts;
    std::map<QString, std::vector<Pending>> pendingStacks;
    // Stream stacks an account left for another while a call or an un-REGISTER still held them.
    std::set<QString> leftStacks;
    std::map<QUuid, int> tokens;
    std::map<QUuid, KelvorScheduler::TaskPtr> retries;
    std::map<QUuid, int> attempts;
    std::set<QUuid> confirmedSinceRecovery;
    // The engine accounts taken off with their un-REGISTER out, by address of record. A
    // REGISTER of the same address of record to the same registrar (an account registered
    // afresh, or removed and added again) carries the same Contact, and waits until every such
    // un-REGISTER has ended: a registrar that took the REGISTER first would have the
    // un-REGISTER, or a late retransmission of it, remove the new binding (RFC 3261 §10.3), and
    // one with several workers may take the two in either order.
    struct Unbinding {
        QString registrarAddress;
        std::shared_ptr<UnregisterWatch> watch;
        std::weak_ptr<KelvorStack> stack;
        // Takes the account out of the engine and closes its stream stack (once).
        std::function<void()> leave;
        // Watches an un-REGISTER unanswered after 3 s until its transaction ends.
        KelvorScheduler::TaskPtr lingering;
    };
    std::multimap<QString, std::shared_ptr<Unbinding>> unbindings;
    // The registration waiting for them, by address of record: the registrar it goes to and
    // what goes on with it. A later one takes an earlier one's place (its token would make
    // the earlier one do nothing anyway).
    std::map<QString, std::pair<QString, std::function<void()>>> waitingRegistrations;
    // The Contact each account registered last, this run or an earlier one, and the one read
    // for an account being put on a stack: its REGISTER withdraws it when it is not the
    // account's Contact now (a run that crashed never took it back).
    std::shared_ptr<RegisteredContacts> registeredContacts;
    std::map<QUuid, QString> earlierContacts;
};
