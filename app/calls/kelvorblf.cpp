// Busy lamps: one presence subscription per watched extension through the first account the
// engine holds, the lamp each subscription's state and presence give, and one timer that
// subscribes ended lamps again 30 s later; subscription events keep or end a watched
// extension's subscription, presence events set the lamp it derives from.
#include "calls/kelvorblf.hpp"

#include "binding/calls/account.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/calls/subscriptions.hpp"
#include "calls/dialing.hpp"
#include "calls/enginecall.hpp"
#include "calls/sipmanager.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QXmlStreamReader>

#include <algorithm>

namespace {

// Lamp names for the log. The return after the switch answers a value outside the enumerators;
// without a default label a compiler can warn when a new lamp is not named here.
const char* lampName(BLFStatus lamp) {
    switch (lamp) {
    case BLFStatus::available: return "available";
    case BLFStatus::busy: return "busy";
    case BLFStatus::ringing: return "ringing";
    case BLFStatus::offline: return "offline";
    case BLFStatus::unknown: return "unknown";
    }
    return "unknown";
}

// The one spelling of an account id used here: the face is asked for accounts and stacks with it,
// and each subscription stores it. Comparing an id with braces or in lower case against a stored
// one would never match.
QString accountKey(const SIPAccount& account) { return account.id.toString(QUuid::WithoutBraces).toUpper(); }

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

// Fills the three calls through which this class reaches the engine. They take plain handles, so a
// subscription entry keeps only a number and a wrapper object is built again for each call.
KelvorBLF::Engine KelvorBLF::Engine::system() {
    Engine engine;
    engine.watch = [](KelvorStack& stack, std::uint64_t account, const std::string& target) -> std::uint64_t {
        const auto held = stack.account(account);
        // Thrown to the catch in subscribe, which logs it, clears that extension's lamp and goes
        // on with the next entry.
        if (!held) throw KelvorError(KelvorStatus::invalidHandle, "the account is not one of this stack's");
        // 0 seconds: the engine asks for an hour and follows the notifier's grant.
        return held->watchPresence(target, 0, std::nullopt)->handle();
    };
    engine.state = [](KelvorStack& stack, std::uint64_t subscription) {
        return KelvorSubscription(stack, subscription, "presence").state();
    };
    engine.end = [](KelvorStack& stack, std::uint64_t subscription) {
        KelvorSubscription(stack, subscription, "presence").end();
    };
    return engine;
}

// Follows the order of the configured accounts, so with A and B both held every new lamp goes
// through A, and through B only while A is not held. Gives nothing without settings or without a
// held account.
std::optional<QString> KelvorBLF::firstHeldAccount() const {
    SettingsManager* settings = face.settings();
    if (!settings) return std::nullopt;
    for (const auto& a : settings->accounts())
        if (face.heldAccount(accountKey(a))) return accountKey(a);
    return std::nullopt;
}

// Leaves the table alone: the caller removes the entry. When the account no longer has a stack
// there is nothing to send through, and the call does nothing.
void KelvorBLF::endSubscription(const Subscription& entry) {
    KelvorStack* stack = face.stackOf(entry.accountId);
    if (!stack || !engine.end) return;
    try {
        engine.end(*stack, entry.subscription);
    } catch (...) {
        // An old subscription that cannot be ended lapses on its own.
    }
}

// Reports only a real change: a busy lamp turns unknown and listeners hear of it, while one that
// is already unknown or was never shown stays as it is. Repeated failures for one extension
// therefore notify once.
void KelvorBLF::clearLamp(const QString& extension) {
    const auto shown = face.shownLamps();
    if (!shown.contains(extension) || shown.value(extension) == BLFStatus::unknown) return;
    face.showLamp(extension, BLFStatus::unknown);
    face.lampChanged(extension, BLFStatus::unknown);
}

// Subscribes each given extension anew, even one that already has a subscription. A failure ends
// only that entry's turn; its extension is then left without a subscription, so subscribeMissing
// picks it up the next time it runs.
void KelvorBLF::subscribe(const QList<BLFEntry>& entries) {
    if (!face.initialized()) {
        tvplog::line(QStringLiteral(" [BLF] Cannot subscribe - not initialized"));
        return;
    }
    tvplog::line(QStringLiteral("[BLF] Subscribing to %1 entries").arg(entries.size()));
    if (entries.isEmpty()) {
        tvplog::line(QStringLiteral(" [BLF] No entries to subscribe to"));
        return;
    }
    for (const auto& entry : entries) {
        const QString extension = entry.extension_;
        if (const auto old = subscriptions.find(extension); old != subscriptions.end()) {
            // Copied because erasing invalidates the iterator. The entry goes before the old
            // subscription is ended, so a late event for the old handle finds no match in
            // subscriptionEvent and cannot disturb the lamp or start the timer.
            const Subscription previous = old->second;
            subscriptions.erase(old);
            endSubscription(previous);
        }
        tvplog::line(QStringLiteral("[BLF] Processing entry: ") + escapedForLog(extension));
        const auto accountId = firstHeldAccount();
        const auto held = accountId ? face.heldAccount(*accountId) : std::nullopt;
        KelvorStack* stack = accountId ? face.stackOf(*accountId) : nullptr;
        if (!accountId || !held || !held->account || !stack) {
            tvplog::line(QStringLiteral(" [BLF] No registered account found for subscription"));
            clearLamp(extension);
            continue;
        }
        // Looked up only for the log line. The settings need no check here, since firstHeldAccount
        // gives an id only when they exist.
        QString user;
        for (const auto& a : face.settings()->accounts())
            if (accountKey(a) == *accountId) user = a.username;
        tvplog::line(QStringLiteral("[BLF] Using account ") + user +
                     QStringLiteral(" (KELVOR account %1)").arg(held->account->handle()));
        // The watched address is the extension at the held account's domain. An extension that
        // cannot form a valid URI is refused here, before the engine is asked.
        const auto target = sipUserUri(extension, held->domain);
        if (!target) {
            tvplog::line(QStringLiteral("BLF subscription refused for ") + escapedForLog(extension) + QStringLiteral(": ") +
                         target.error());
            clearLamp(extension);
            continue;
        }
        try {
            // Thrown into the catch below, so an engine without this call is handled like a
            // subscription that failed.
            if (!engine.watch) throw std::runtime_error("no presence subscriptions in this engine");
            const std::uint64_t handle = engine.watch(*stack, held->account->handle(), target->toStdString());
            // No presence is known yet, so the lamp is shown as unknown. refreshLamps compares
            // against that, and reports the first state that differs.
            subscriptions[extension] = Subscription{handle, *accountId, std::nullopt};
            face.showLamp(extension, BLFStatus::unknown);
            tvplog::line(QStringLiteral("BLF subscription for ") + escapedForLog(extension) +
                         QStringLiteral(" (subscription %1)").arg(handle));
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("BLF subscription failed for ") + escapedForLog(extension) + QStringLiteral(": ") +
                         QString::fromStdString(EngineCall::describe(error)));
            clearLamp(extension);
        }
    }
}

// Subscribes the configured extensions that have no subscription, and moves those made through an
// account that is no longer the first held one. If B carried the lamps while A was not held, they
// go over to A on the first call after A is held.
void KelvorBLF::subscribeMissing() {
    SettingsManager* settings = face.settings();
    if (isPaused || !settings) return;
    const auto first = firstHeldAccount();
    QList<BLFEntry> missing;
    for (const auto& entry : settings->blfEntries()) {
        const auto it = subscriptions.find(entry.extension_);
        // With no account held, existing subscriptions are left alone, but extensions without one
        // still go to subscribe, which clears their lamps.
        if (it == subscriptions.end() || (first && it->second.accountId != *first)) missing.append(entry);
    }
    if (missing.isEmpty()) return;
    tvplog::line(QStringLiteral("[SIP] Subscribing %1 missing BLF entries").arg(missing.size()));
    subscribe(missing);
}

// Works out the lamp of one subscription, or of all when no handle is given, and reports those
// that differ from what is shown. The engine is asked for the state each time; only the last
// presence is kept here.
void KelvorBLF::refreshLamps(std::optional<std::uint64_t> only) {
    // Copied first: the callback may change the subscriptions.
    std::vector<std::pair<QString, BLFStatus>> changed;
    for (const auto& [extension, entry] : subscriptions) {
        if (only && entry.subscription != *only) continue;
        // Stays empty when the account's stack is gone or the engine throws, and an empty state
        // gives an unknown lamp.
        std::optional<KelvorSubscriptionState> state;
        if (KelvorStack* stack = face.stackOf(entry.accountId); stack && engine.state) {
            try {
                state = engine.state(*stack, entry.subscription);
            } catch (...) {
                state.reset();
            }
        }
        // While a subscription lives, the lamp is its last presence: active with busy gives busy,
        // active without any presence gives unknown. Retrying or ended gives offline whatever the
        // presence was.
        BLFStatus lamp = BLFStatus::unknown;
        if (state == KelvorSubscriptionState::requesting || state == KelvorSubscriptionState::pending ||
            state == KelvorSubscriptionState::active)
            lamp = entry.presence.value_or(BLFStatus::unknown);
        else if (state == KelvorSubscriptionState::retrying || state == KelvorSubscriptionState::ended)
            lamp = BLFStatus::offline;
        const auto shown = face.shownLamps();
        // An extension not shown at all counts as changed, so even an unknown lamp is reported the
        // first time.
        if (shown.contains(extension) && shown.value(extension) == lamp) continue;
        changed.emplace_back(extension, lamp);
    }
    for (const auto& [extension, lamp] : changed) {
        tvplog::line(QStringLiteral("[BLF] ") + escapedForLog(extension) + QStringLiteral(" → ") +
                     QString::fromLatin1(lampName(lamp)));
        // Stored before the listeners are told, so one that reads the lamps or causes another
        // refresh finds the new value and the same change is not reported twice.
        face.showLamp(extension, lamp);
        face.lampChanged(extension, lamp);
    }
}

// One timer serves all ended lamps, and a later end does not push it back: with ends at 0 s and 10
// s, both extensions are subscribed again at 30 s.
void KelvorBLF::scheduleResubscribe() {
    if (resubscribeTask) return;
    std::weak_ptr<std::atomic<bool>> alive = face.alive;
    resubscribeTask = face.scheduler->after(resubscribeDelay, [this, alive] {
        // Checked before any member is touched, since this object may be gone when the timer
        // fires; the token is held weakly so that the task does not keep it alive.
        if (auto token = alive.lock(); !token || !token->load()) return;
        // Cleared before anything else can return or subscribe, because scheduleResubscribe does
        // nothing while a task is set.
        resubscribeTask.reset();
        if (!face.initialized()) return;
        tvplog::line(QStringLiteral("[BLF] Subscribing ended lamps again"));
        subscribeMissing();
    });
}

// Only derives the lamps again from the subscriptions at hand; it subscribes nothing. When paused
// or not initialized, the lamps stay as last shown.
void KelvorBLF::refresh() {
    if (isPaused) {
        tvplog::line(QStringLiteral(" [BLF] Refresh skipped - paused for sleep/network"));
        return;
    }
    if (!face.initialized()) {
        tvplog::line(QStringLiteral(" [BLF] Refresh skipped - not initialized"));
        return;
    }
    tvplog::line(QStringLiteral("Refreshing BLF lamps..."));
    refreshLamps(std::nullopt);
}

// Reads the presence document in a NOTIFY's body. An empty result means there was nothing readable
// and the caller keeps the earlier presence, whereas an unknown lamp means a document was read
// that tells no state, and replaces it.
std::optional<BLFStatus> KelvorBLF::notifiedPresenceLamp(const KelvorBytes& message) {
    // A presence document is small; anything far beyond one is not read.
    static constexpr std::size_t largestDocument = 64 * 1024;
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
    // Headers end at the first empty line. A message without one, or with nothing after it,
    // carries no document.
    const auto blank = text.find("\r\n\r\n");
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view body = text.substr(blank + 4);
    if (body.empty() || body.size() > largestDocument) return std::nullopt;
    QXmlStreamReader xml(QByteArray(body.data(), static_cast<qsizetype>(body.size())));
    bool presence = false;
    std::optional<KelvorBasic> basic;
    std::optional<KelvorActivity> activity;
    std::optional<std::string> note;
    bool inActivities = false;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        // Closes the list again, so that elements after it are not taken for activities.
        if (token == QXmlStreamReader::EndElement && xml.name() == u"activities") inActivities = false;
        if (token != QXmlStreamReader::StartElement) continue;
        // The local name without its prefix, so "rpid:activities" and "activities" are treated
        // alike.
        const auto name = xml.name();
        if (name == u"presence") {
            presence = true;
        } else if (name == u"basic" && !basic) {
            // The first basic element wins, even if several tuples follow. Reading the text also
            // consumes the end tag, and a child element inside it is a parse error that discards
            // the document below.
            const QString value = xml.readElementText().trimmed().toLower();
            basic = value == u"open" ? KelvorBasic::open : value == u"closed" ? KelvorBasic::closed : KelvorBasic::unknown;
        } else if (name == u"note" && !note) {
            note = xml.readElementText().toStdString();
        } else if (name == u"activities") {
            inActivities = true;
        } else if (inActivities && !activity) {
            // Only the first activity counts: away followed by busy stays away, which presenceLamp
            // gives no weight, leaving the note and the basic status to decide.
            if (name == u"busy") activity = KelvorActivity::busy;
            else if (name == u"on-the-phone") activity = KelvorActivity::onThePhone;
            else if (name == u"away") activity = KelvorActivity::away;
            else activity = KelvorActivity::other;
        }
    }
    // A broken or cut-off document is dropped whole, so values read before the error never set a
    // lamp. XML without a presence element is dropped as well.
    if (!presence || xml.hasError()) return std::nullopt;
    return presenceLamp(note, activity, basic);
}


// The order decides. A note with "ring" comes first, so "Ringing call" is ringing although "call"
// alone means busy. Notes and activities come before the basic status, so an open extension that
// is on the phone shows busy, not available.
BLFStatus KelvorBLF::presenceLamp(const std::optional<std::string>& note, std::optional<KelvorActivity> activity,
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

// Decides whether an end starts the resubscribe timer. The listed reasons do not, while timeout,
// expired, no reason at all and any reason added later do. An extension that ended for a listed
// reason still counts as missing when subscribeMissing runs for another cause.
bool KelvorBLF::resubscribesAfter(std::optional<KelvorSubscriptionEnd> reason) {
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

// Keeps the table in step with the engine. The table is keyed by extension, so the entry is
// searched by handle, and events of replaced or foreign subscriptions are ignored.
void KelvorBLF::subscriptionEvent(const KelvorEvent& event) {
    if (!event.subscriptionData) return;
    const auto& data = *event.subscriptionData;
    auto it = std::find_if(subscriptions.begin(), subscriptions.end(),
                           [&](const auto& entry) { return entry.second.subscription == data.subscription; });
    if (it == subscriptions.end()) return;
    // The engine reports a watched party's NOTIFY with the request itself; its presence
    // document sets the lamp the same way a presence event does.
    if (event.kind == KelvorEventKind::notified && event.message)
        if (const auto lamp = notifiedPresenceLamp(*event.message)) it->second.presence = lamp;
    if (data.state == KelvorSubscriptionState::retrying) {
        // Forgotten so that an old busy does not return once the subscription is active again; the
        // lamp is then unknown until new presence arrives.
        it->second.presence.reset();
        refreshLamps(data.subscription);
        return;
    }
    if (data.state == KelvorSubscriptionState::ended) {
        // Copied because the erase destroys the map's own key. The entry is gone before listeners
        // are called, so a subscribeMissing run from there already sees the extension as missing.
        const QString key = it->first;
        subscriptions.erase(it);
        tvplog::line(QStringLiteral("[BLF] Subscription for ") + key + QStringLiteral(" ended (") +
                     QString::fromLatin1(data.reason ? subscriptionEndName(*data.reason) : "no reason") +
                     QStringLiteral(", SIP %1)").arg(data.statusCode));
        const auto shown = face.shownLamps();
        // Unlike clearLamp, this also reports an extension that was not shown before.
        if (!(shown.contains(key) && shown.value(key) == BLFStatus::unknown)) {
            face.showLamp(key, BLFStatus::unknown);
            face.lampChanged(key, BLFStatus::unknown);
        }
        if (resubscribesAfter(data.reason)) scheduleResubscribe();
        return;
    }
    refreshLamps(data.subscription);
}

void KelvorBLF::presenceEvent(const KelvorEvent& event) {
    if (!event.presenceData || event.presenceData->kind != KelvorPresenceKind::watched) return;
    const auto& data = *event.presenceData;
    auto it = std::find_if(subscriptions.begin(), subscriptions.end(),
                           [&](const auto& entry) { return entry.second.subscription == data.subscription; });
    if (it == subscriptions.end()) return;
    // Replaces the earlier presence even when the new one gives unknown. The state still has the
    // last word in refreshLamps: presence that arrives while the subscription is retrying leaves
    // the lamp offline.
    it->second.presence = presenceLamp(data.note, data.activity, data.basic);
    refreshLamps(data.subscription);
}
