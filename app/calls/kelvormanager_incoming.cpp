// Calls that arrive: the INVITE screen the engine asks before anything rings, the access
// list it works from, the 180 a stack's loop sends as the call arrives, and the handling of
// an admitted call (refusals, ringing what the loop left, taking).
#include "calls/kelvormanager.hpp"

#include "binding/calls/call.hpp"
#include "binding/c/c_interface.hpp"
#include "binding/statics/call_statics.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"
#include "calls/arrivalringing.hpp"
#include "calls/callertext.hpp"
#include "calls/enginecall.hpp"
#include "settings/models/networktext.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QDateTime>
#include <QStringList>
#include <QUuid>

#include <algorithm>

namespace {

QString incomingText(const std::string& text) { return QString::fromStdString(text); }
QString fromPeer(const std::optional<std::string>& text) {
    return text ? QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())) : QString();
}

}  // namespace

// ---- the INVITE screen

std::uint32_t KelvorManager::inviteScreenCallback(const kelvor_screen_request_t* request, void* policy) {
    if (!request || !policy) return 200;
    if (request->size < sizeof(kelvor_screen_request_t)) return 200;
    const std::string_view source = request->source ? std::string_view(request->source, request->source_len)
                                                    : std::string_view();
    const std::string_view message = request->message ? std::string_view(reinterpret_cast<const char*>(request->message),
                                                                         request->message_len)
                                                      : std::string_view();
    return static_cast<const InviteScreenPolicy*>(policy)->screen(source, message);
}

void KelvorManager::installInviteScreen(KelvorStack& stack) {
    // The list follows the configured accounts from the first stack on, not only from a
    // successful registration: an account whose server cannot be reached still keeps
    // strangers out.
    if (!inviteACLFollowsAccounts && settings) {
        inviteACLFollowsAccounts = true;
        connect(settings, &SettingsManager::accountsChanged, this, [this] { updateInviteACL(); });
        updateInviteACL();
    }
    try {
        // The stack's own loop may hold it at this moment: the screen waits its turn like
        // any other command instead of being dropped as busy.
        stack.command([&] { Kelvor::stackScreen(stack.handle(), &KelvorManager::inviteScreenCallback, &inviteScreen); });
    } catch (const std::exception& error) {
        tvplog::line(QStringLiteral("[ACL] The INVITE screen could not be installed: ") +
                     incomingText(EngineCall::describe(error)));
    }
}

void KelvorManager::updateInviteACL() {
    const QList<SIPAccount> all = settings ? settings->accounts() : QList<SIPAccount>();
    const InviteAccessSources sources = inviteAccessSources(all);
    // What is known without a look-up takes effect at once: the extensions, the literal
    // servers, and that sources are screened at all. The list never opens while the
    // servers' names are being (or fail to be) resolved. Meanwhile a name still configured
    // keeps the addresses of its last answer; a server no account names any more loses
    // its addresses now, not when (or if) the look-up comes back.
    InviteAccessList known = inviteAccessListBeforeLookup(sources);
    for (const auto& host : sources.hosts) {
        const auto last = aclLastAddresses.find(host);
        if (last == aclLastAddresses.end() || last->second.empty()) continue;
        known.serverIPs.insert(last->second.begin(), last->second.end());
        known.serverIPs.insert(host);
    }
    inviteScreen.replace(known);
    const int token = ++aclToken;
    auto resolve = environment.resolveHostIPv4;
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    environment.scheduler->offMain([this, alive, resolve, sources, token] {
        std::map<std::string, std::vector<std::string>> found;
        for (const auto& host : sources.hosts) {
            if (found.contains(host)) continue;
            try {
                found[host] = resolve ? resolve(host) : std::vector<std::string>();
            } catch (...) {
                found[host] = {};
            }
        }
        toMainWhileAlive(alive, [this, sources, found, token] {
            if (token != aclToken) return;
            // A name that fails to resolve this time keeps the addresses it had at its last
            // success: a passing resolver fault must not shut out the PBX we already know.
            std::map<std::string, std::vector<std::string>> addresses;
            for (const auto& [host, now] : found) {
                if (!now.empty()) {
                    addresses[host] = now;
                } else if (const auto before = aclLastAddresses.find(host); before != aclLastAddresses.end()) {
                    addresses[host] = before->second;
                }
            }
            aclLastAddresses = addresses;
            std::set<std::string> ips;
            for (const auto& [host, each] : addresses) {
                ips.insert(each.begin(), each.end());
                ips.insert(host);
            }
            InviteAccessList list = inviteAccessListBeforeLookup(sources);
            list.serverIPs = ips;
            QStringList extensions, logged;
            for (const auto& e : list.extensions) extensions << incomingText(e);
            for (const auto& a : ips) logged << incomingText(a);
            for (const auto& a : list.literalHosts)
                if (!ips.contains(a)) logged << incomingText(a);
            extensions.sort();
            logged.sort();
            tvplog::line(QStringLiteral("[ACL] Screening INVITEs: extensions=[") + extensions.join(u',') +
                         QStringLiteral("] ips=[") + logged.join(u',') + u']');
            inviteScreen.replace(std::move(list));
        });
    });
}

// ---- ringing a call as it arrives

void KelvorManager::installArrivalRinging(KelvorStack& stack) {
    if (!arrivalFollowsSettings && settings) {
        arrivalFollowsSettings = true;
        const auto update = [this] { updateArrivalRinging(); };
        connect(settings, &SettingsManager::accountsChanged, this, update);
        connect(settings, &SettingsManager::dndAccountsChanged, this, update);
        connect(settings, &SettingsManager::blockedNumbersChanged, this, update);
    }
    updateArrivalRinging();
    stack.onArrival([ringing = arrivalRinging](KelvorStack& on, const KelvorEvent& arrival) {
        return ringOnArrival(*ringing, on, arrival);
    });
}

void KelvorManager::updateArrivalRinging() {
    // What refusesIncoming and the forced update's refusal read, as they read it.
    ArrivalRefusals refusals;
    refusals.all = rejectNewCalls();
    if (settings) {
        const QList<SIPAccount> configured = settings->accounts();
        const UuidSet dnd = settings->dndAccounts();
        const auto quiet = [&](const QUuid& id) {
            return dnd.contains(id) &&
                   std::any_of(configured.begin(), configured.end(), [&](const SIPAccount& a) { return a.id == id; });
        };
        for (const SIPAccount& a : configured) refusals.anyQuiet = refusals.anyQuiet || quiet(a.id);
        for (const QString& key : registrations.heldKeys()) {
            const QUuid id(key);
            const auto entry = registrations.held(key);
            if (!entry || !entry->account || id.isNull()) continue;
            refusals.accounts.insert(entry->account->handle());
            if (quiet(id)) refusals.quietAccounts.insert(entry->account->handle());
        }
        refusals.blocked = settings->blockedNumbers();
    }
    arrivalRinging->replace(std::move(refusals));
}

bool KelvorManager::ringOnArrival(const ArrivalRinging& ringing, KelvorStack& stack, const KelvorEvent& arrival) {
    const CallEventData data = arrival.callData.value_or(CallEventData{});
    if (ringing.mayRefuse(arrival.account, callerNumber(fromPeer(data.fromUri), fromPeer(data.assertedUri))))
        return false;
    try {
        // On the loop itself: the 180 leaves with this turn's messages, no wake needed.
        Kelvor::retryingStackBusy([&] { Kelvor::callRing(stack.handle(), arrival.call, {}, stack.nowMs()); });
    } catch (const std::exception& error) {
        tvplog::line(QStringLiteral("[SIP] 180 Ringing not sent for call handle %1: ").arg(arrival.call) +
                     incomingText(EngineCall::describe(error)));
    }
    return true;
}

// ---- an admitted incoming call

void KelvorManager::handleIncomingCallEvent(const KelvorEvent& event, const QString& stackKey) {
    const std::shared_ptr<KelvorStack> stack = stacks.find(stackKey);
    if (!stack) return;
    const CallEventData data = event.callData.value_or(CallEventData{});
    const QString uri = fromPeer(data.fromUri);
    QString name = fromPeer(data.fromDisplay);
    const QString pai = fromPeer(data.assertedUri);
    QString paiName = fromPeer(data.assertedDisplay);
    const QString diversion = fromPeer(data.divertedFrom);
    logRawIncoming(QString::number(event.account), uri, name, pai, paiName, diversion);
    // Display names are the caller's own choice: logged as they came, kept plain and short
    // from here on.
    name = networktext::name(name);
    paiName = networktext::name(paiName);

    const auto rejectIncoming = [&] {
        try {
            stack->rejectCall(event, 486);
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("[SIP] Rejecting call handle %1 with 486 failed: ").arg(event.call) +
                         incomingText(EngineCall::describe(error)));
        }
    };
    if (rejectNewCalls()) {
        tvplog::line(QStringLiteral("[SIPManager] Rejecting incoming call — forced update/downgrade pending"));
        rejectIncoming();
        return;
    }
    const Caller caller = incomingCaller(uri, name, pai, paiName);
    const QUuid accountId = accountUUID(event.account);
    if (refusesIncoming(caller.number, accountId)) {
        rejectIncoming();
        return;
    }

    const QString callId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    auto record = std::make_shared<EngineCall>(stack, event.call, event);
    callRecords.add(callId, record);
    callRecords.bind(event.call, callId);
    const std::string mediaHost = hostPart(stack->bindAddress());
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    record->queue.async([this, alive, record, mediaHost, callId] {
        const KelvorEvent& incoming = *record->incomingEvent;
        const std::uint64_t handle = incoming.call;
        // The stack's loop rang the call as it arrived, unless it was one this thread might
        // have refused: only such a call is rung here.
        if (!incoming.rungOnArrival) {
            try {
                // The loop may sleep until a deadline seconds away: the wake sends the 180 now.
                record->stack->waking([&] {
                    Kelvor::retryingStackBusy([&] {
                        Kelvor::callRing(record->stack->handle(), handle, {}, record->stack->nowMs());
                    });
                });
            } catch (const std::exception& error) {
                tvplog::line(QStringLiteral("[SIP] 180 Ringing not sent for call handle %1: ").arg(handle) +
                             incomingText(EngineCall::describe(error)));
            }
        }
        try {
            auto taken = record->stack->takeIncomingCall(incoming, mediaHost, 0, false);
            std::lock_guard guard(record->lock);
            record->call = std::move(taken);
        } catch (const std::exception& error) {
            const QString text = incomingText(EngineCall::describe(error));
            tvplog::line(QStringLiteral("[SIP] Incoming call handle %1 could not be taken: ").arg(handle) + text);
            {
                std::lock_guard guard(record->lock);
                record->takeFailed = true;
            }
            // The call's end names the 480 only when it went to the caller.
            std::uint32_t sent = 0;
            try {
                record->stack->rejectCall(incoming, 480);
                sent = 480;
            } catch (const std::exception&) {
            }
            toMainWhileAlive(alive, [this, callId, text, sent] {
                setCurrentError(QStringLiteral("Could not take the call: ") + text);
                endCall(callId, sent, QStringLiteral("Could not take the call: ") + text);
            });
        }
    });

    const ActiveCall call =
        incomingCallRecord(callId, caller, QDateTime::currentDateTime(),
                           accountId.isNull() ? std::nullopt : std::optional<QUuid>(accountId), pai, paiName, diversion);
    announceIncomingCall(call);
}

void KelvorManager::handleCallReplaced(const KelvorEvent& event) {
    // A dialog that takes a call over through Replaces: later events of the new dialog
    // reach the same call, and ending the call ends that dialog.
    if (!event.callData || event.callData->other == 0) return;
    const auto old = callRecords.callOf(event.callData->other);
    if (!old) return;
    const QString callId = *old;
    callRecords.bind(event.call, callId);
    if (const auto record = callRecords.find(callId)) {
        std::lock_guard guard(record->lock);
        record->replacement = event.call;
    }
    tvplog::line(QStringLiteral("[CallState] %1 continues on dialog %2").arg(callId).arg(event.call));
}
