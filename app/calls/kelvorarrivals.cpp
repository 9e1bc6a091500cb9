// Arriving calls before the main thread hears of them: the INVITE screen the engine asks
// before anything rings, the access list it works from, and the 180 a stack's loop sends as
// the call arrives.
#include "calls/kelvorarrivals.hpp"

#include "binding/c/c_interface.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/call_statics.hpp"
#include "binding/statics/stack_statics.hpp"
#include "calls/arrivalringing.hpp"
#include "calls/enginecall.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QStringList>

#include <algorithm>
#include <set>

namespace {

QString arrivalText(const std::string& text) { return QString::fromStdString(text); }
QString arrivalPeerText(const std::optional<std::string>& text) {
    return text ? QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())) : QString();
}

}  // namespace

KelvorArrivals::KelvorArrivals(Face face) : face(std::move(face)), ringingCopy(std::make_shared<ArrivalRinging>()) {}

void KelvorArrivals::install(KelvorStack& stack) {
    installScreen(stack);
    installRinging(stack);
}

// ---- the INVITE screen

std::uint32_t KelvorArrivals::screenCallback(const kelvor_screen_request_t* request, void* policy) {
    if (!request || !policy) return 200;
    if (request->size < sizeof(kelvor_screen_request_t)) return 200;
    const std::string_view source = request->source ? std::string_view(request->source, request->source_len)
                                                    : std::string_view();
    const std::string_view message = request->message ? std::string_view(reinterpret_cast<const char*>(request->message),
                                                                         request->message_len)
                                                      : std::string_view();
    return static_cast<const InviteScreenPolicy*>(policy)->screen(source, message);
}

void KelvorArrivals::installScreen(KelvorStack& stack) {
    // The list follows the configured accounts from the first stack on, not only from a
    // successful registration: an account whose server cannot be reached still keeps
    // strangers out.
    if (!screenFollowsAccounts && face.settings()) {
        screenFollowsAccounts = true;
        face.followAccounts([this] { updateAccessList(); });
        updateAccessList();
    }
    try {
        // The stack's own loop may hold it at this moment: the screen waits its turn like
        // any other command instead of being dropped as busy.
        stack.command([&] { Kelvor::stackScreen(stack.handle(), &KelvorArrivals::screenCallback, &screen); });
    } catch (const std::exception& error) {
        tvplog::line(QStringLiteral("[ACL] The INVITE screen could not be installed: ") +
                     arrivalText(EngineCall::describe(error)));
    }
}

void KelvorArrivals::updateAccessList() {
    SettingsManager* settings = face.settings();
    const QList<SIPAccount> all = settings ? settings->accounts() : QList<SIPAccount>();
    const InviteAccessSources sources = inviteAccessSources(all);
    // What is known without a look-up takes effect at once: the extensions, the literal
    // servers, and that sources are screened at all. The list never opens while the
    // servers' names are being (or fail to be) resolved. Meanwhile a name still configured
    // keeps the addresses of its last answer; a server no account names any more loses
    // its addresses now, not when (or if) the look-up comes back.
    InviteAccessList known = inviteAccessListBeforeLookup(sources);
    for (const auto& host : sources.hosts) {
        const auto last = lastAddresses.find(host);
        if (last == lastAddresses.end() || last->second.empty()) continue;
        known.serverIPs.insert(last->second.begin(), last->second.end());
        known.serverIPs.insert(host);
    }
    screen.replace(known);
    const int token = ++lookupToken;
    auto resolve = face.resolveHostIPv4;
    face.scheduler->offMain([this, alive = face.alive, post = face.postWhileAlive, resolve, sources, token] {
        std::map<std::string, std::vector<std::string>> found;
        for (const auto& host : sources.hosts) {
            if (found.contains(host)) continue;
            try {
                found[host] = resolve ? resolve(host) : std::vector<std::string>();
            } catch (...) {
                found[host] = {};
            }
        }
        post(alive, [this, sources, found, token] {
            if (token != lookupToken) return;
            // A name that fails to resolve this time keeps the addresses it had at its last
            // success: a passing resolver fault must not shut out the PBX we already know.
            std::map<std::string, std::vector<std::string>> addresses;
            for (const auto& [host, now] : found) {
                if (!now.empty()) {
                    addresses[host] = now;
                } else if (const auto before = lastAddresses.find(host); before != lastAddresses.end()) {
                    addresses[host] = before->second;
                }
            }
            lastAddresses = addresses;
            std::set<std::string> ips;
            for (const auto& [host, each] : addresses) {
                ips.insert(each.begin(), each.end());
                ips.insert(host);
            }
            InviteAccessList list = inviteAccessListBeforeLookup(sources);
            list.serverIPs = ips;
            QStringList extensions, logged;
            for (const auto& e : list.extensions) extensions << arrivalText(e);
            for (const auto& a : ips) logged << arrivalText(a);
            for (const auto& a : list.literalHosts)
                if (!ips.contains(a)) logged << arrivalText(a);
            extensions.sort();
            logged.sort();
            tvplog::line(QStringLiteral("[ACL] Screening INVITEs: extensions=[") + extensions.join(u',') +
                         QStringLiteral("] ips=[") + logged.join(u',') + u']');
            screen.replace(std::move(list));
        });
    });
}

// ---- ringing a call as it arrives

void KelvorArrivals::installRinging(KelvorStack& stack) {
    if (!ringingFollowsSettings && face.settings()) {
        ringingFollowsSettings = true;
        face.followAccounts([this] { updateRinging(); });
        face.followRefusals([this] { updateRinging(); });
    }
    updateRinging();
    stack.onArrival([ringing = ringingCopy, number = face.callerNumber](KelvorStack& on, const KelvorEvent& arrival) {
        return ringOnArrival(*ringing, number, on, arrival);
    });
}

void KelvorArrivals::updateRinging() {
    // What refusesIncoming and the forced update's refusal read, as they read it.
    ArrivalRefusals refusals;
    refusals.all = face.refusesAll();
    if (SettingsManager* settings = face.settings()) {
        const QList<SIPAccount> configured = settings->accounts();
        const UuidSet dnd = settings->dndAccounts();
        const auto quiet = [&](const QUuid& id) {
            return dnd.contains(id) &&
                   std::any_of(configured.begin(), configured.end(), [&](const SIPAccount& a) { return a.id == id; });
        };
        for (const SIPAccount& a : configured) refusals.anyQuiet = refusals.anyQuiet || quiet(a.id);
        for (const auto& [id, handle] : face.heldAccounts()) {
            refusals.accounts.insert(handle);
            if (quiet(id)) refusals.quietAccounts.insert(handle);
        }
        refusals.blocked = settings->blockedNumbers();
    }
    ringingCopy->replace(std::move(refusals));
}

bool KelvorArrivals::ringOnArrival(const ArrivalRinging& ringing, QString (*callerNumber)(const QString&, const QString&),
                                   KelvorStack& stack, const KelvorEvent& arrival) {
    const CallEventData data = arrival.callData.value_or(CallEventData{});
    if (ringing.mayRefuse(arrival.account, callerNumber(arrivalPeerText(data.fromUri), arrivalPeerText(data.assertedUri))))
        return false;
    try {
        // On the loop itself: the 180 leaves with this turn's messages, no wake needed.
        Kelvor::retryingStackBusy([&] { Kelvor::callRing(stack.handle(), arrival.call, {}, stack.nowMs()); });
    } catch (const std::exception& error) {
        tvplog::line(QStringLiteral("[SIP] 180 Ringing not sent for call handle %1: ").arg(arrival.call) +
                     arrivalText(EngineCall::describe(error)));
    }
    return true;
}
