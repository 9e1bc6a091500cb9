// KelvorManager: the busy lamps' side of the event dispatch. Subscription events keep or
// end a watched extension's subscription; presence events set the lamp it derives from.
#include "calls/kelvormanager.hpp"

#include "settings/log.hpp"

#include <algorithm>

namespace {

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// added later without a name here. The results are string literals and stay valid after the call.
const char* subscriptionEndName(KelvorSubscriptionEnd reason) {
    switch (reason) {
        case KelvorSubscriptionEnd::unknown: return "unknown";
        case KelvorSubscriptionEnd::deactivated: return "deactivated";
        case KelvorSubscriptionEnd::probation: return "probation";
        case KelvorSubscriptionEnd::rejected: return "rejected";
        case KelvorSubscriptionEnd::timeout: return "timeout";
        case KelvorSubscriptionEnd::gaveUp: return "gaveUp";
        case KelvorSubscriptionEnd::noResource: return "noResource";
        case KelvorSubscriptionEnd::invariant: return "invariant";
        case KelvorSubscriptionEnd::unstated: return "unstated";
        case KelvorSubscriptionEnd::unsubscribed: return "unsubscribed";
        case KelvorSubscriptionEnd::badEvent: return "badEvent";
        case KelvorSubscriptionEnd::refused: return "refused";
        case KelvorSubscriptionEnd::redirected: return "redirected";
        case KelvorSubscriptionEnd::unreachable: return "unreachable";
        case KelvorSubscriptionEnd::noNotify: return "noNotify";
        case KelvorSubscriptionEnd::expired: return "expired";
    }
    return "unknown";
}

}  // namespace

// The first match wins, from the most urgent lamp down. A note "Ringing" with the activity
// onThePhone gives ringing, and "On the phone" with basic open gives busy, because open can hold
// during a call. A missing note becomes an empty text that matches no word, and an empty optional
// compares unequal to each value, so absent fields simply fall through to unknown.
BLFStatus KelvorManager::presenceLamp(const std::optional<std::string>& note, std::optional<KelvorActivity> activity,
                                      std::optional<KelvorBasic> basic) {
    const QString text = note ? QString::fromStdString(*note).toLower() : QString();
    if (text.contains(QStringLiteral("ring"))) return BLFStatus::ringing;
    if (text.contains(QStringLiteral("phone")) || text.contains(QStringLiteral("busy")) ||
        text.contains(QStringLiteral("call")) || activity == KelvorActivity::busy ||
        activity == KelvorActivity::onThePhone)
        return BLFStatus::busy;
    if (basic == KelvorBasic::open) return BLFStatus::available;
    if (basic == KelvorBasic::closed) return BLFStatus::offline;
    return BLFStatus::unknown;
}

// Decides whether an ended subscription is worth asking for again. The listed reasons stop it; a
// missing reason, and through the default an enumerator added later, leads to another attempt.
bool KelvorManager::resubscribesAfter(std::optional<KelvorSubscriptionEnd> reason) {
    if (!reason) return true;
    switch (*reason) {
        case KelvorSubscriptionEnd::rejected:
        case KelvorSubscriptionEnd::noResource:
        case KelvorSubscriptionEnd::invariant:
        case KelvorSubscriptionEnd::unsubscribed:
        case KelvorSubscriptionEnd::badEvent:
        case KelvorSubscriptionEnd::refused:
        case KelvorSubscriptionEnd::redirected: return false;
        default: return true;
    }
}

void KelvorManager::handleBLFSubscriptionEvent(const KelvorEvent& event) {
    if (!event.subscriptionData) return;
    const auto& data = *event.subscriptionData;
    // The map is keyed by the watched extension while events carry the subscription's handle,
    // hence the search by value. An event for a subscription no longer in the map is dropped.
    auto it = std::find_if(blfSubscriptions.begin(), blfSubscriptions.end(),
                           [&](const auto& entry) { return entry.second.subscription == data.subscription; });
    if (it == blfSubscriptions.end()) return;
    // The engine reports a watched party's NOTIFY with the request itself; its presence
    // document sets the lamp the same way a presence event does.
    if (event.kind == KelvorEventKind::notified && event.message)
        if (const auto lamp = notifiedPresenceLamp(*event.message)) it->second.presence = lamp;
    // While the subscription is being retried its last presence no longer counts, so it is cleared
    // before the refresh, even if this same event has just set it.
    if (data.state == KelvorSubscriptionState::retrying) {
        it->second.presence.reset();
        refreshBLFLamps(data.subscription);
        return;
    }
    if (data.state == KelvorSubscriptionState::ended) {
        // The key is copied first because erase invalidates the iterator, and the log line and
        // lamp update below still need it.
        const QString key = it->first;
        blfSubscriptions.erase(it);
        tvplog::line(QStringLiteral("[BLF] Subscription for ") + key + QStringLiteral(" ended (") +
                     QString::fromLatin1(data.reason ? subscriptionEndName(*data.reason) : "no reason") +
                     QStringLiteral(", SIP %1)").arg(data.statusCode));
        const auto shown = blfStatuses();
        // A lamp already shown as unknown is not announced again; a key with no shown status yet
        // does count as a change.
        if (!(shown.contains(key) && shown.value(key) == BLFStatus::unknown)) {
            setBlfStatus(key, BLFStatus::unknown);
            if (onBLFStateChanged) onBLFStateChanged(key, BLFStatus::unknown);
        }
        if (resubscribesAfter(data.reason)) scheduleBLFResubscribe();
        return;
    }
    refreshBLFLamps(data.subscription);
}

void KelvorManager::handleBLFPresenceEvent(const KelvorEvent& event) {
    if (!event.presenceData || event.presenceData->kind != KelvorPresenceKind::watched) return;
    const auto& data = *event.presenceData;
    auto it = std::find_if(blfSubscriptions.begin(), blfSubscriptions.end(),
                           [&](const auto& entry) { return entry.second.subscription == data.subscription; });
    if (it == blfSubscriptions.end()) return;
    // presenceLamp returns a lamp in every case, so a document that says nothing usable replaces
    // the earlier presence with unknown. The NOTIFY path above keeps the earlier one when it gets
    // no lamp.
    it->second.presence = presenceLamp(data.note, data.activity, data.basic);
    refreshBLFLamps(data.subscription);
}
