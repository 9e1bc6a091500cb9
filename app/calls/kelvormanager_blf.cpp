// Busy lamps: one presence subscription per watched extension through the first account the
// engine holds, the lamp each subscription's state and presence give, and one timer that
// subscribes ended lamps again 30 s later.
#include "calls/kelvormanager.hpp"

#include "binding/calls/account.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/calls/subscriptions.hpp"
#include "calls/dialing.hpp"
#include "calls/enginecall.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QXmlStreamReader>

namespace {

const char* lampName(BLFStatus lamp) {
    switch (lamp) {
    case BLFStatus::available: return "available";
    case BLFStatus::busy: return "busy";
    case BLFStatus::ringing: return "ringing";
    case BLFStatus::offline: return "offline";
    case BLFStatus::unknown: return "unknown";
    }
    // Reached only by a value outside the listed ones, so the function returns text on every path.
    return "unknown";
}

// The accounts map is searched by exactly this text: no braces, upper case. An id written any
// other way would not be found there.
QString accountKey(const SIPAccount& account) { return account.id.toString(QUuid::WithoutBraces).toUpper(); }

}  // namespace

KelvorManager::BLFEngine KelvorManager::BLFEngine::system() {
    BLFEngine engine;
    // An account handle that this stack does not hold throws here. subscribeBLF catches it, logs
    // the failure for that extension and goes on with the next.
    engine.watch = [](KelvorStack& stack, std::uint64_t account, const std::string& target) -> std::uint64_t {
        const auto held = stack.account(account);
        if (!held) throw KelvorError(KelvorStatus::invalidHandle, "the account is not one of this stack's");
        // 0 seconds: the engine asks for an hour and follows the notifier's grant.
        return held->watchPresence(target, 0, std::nullopt)->handle();
    };
    // The map keeps bare subscription numbers, so each query builds a short-lived subscription
    // object around the number and the stack it belongs to.
    engine.state = [](KelvorStack& stack, std::uint64_t subscription) {
        return KelvorSubscription(stack, subscription, "presence").state();
    };
    engine.end = [](KelvorStack& stack, std::uint64_t subscription) {
        KelvorSubscription(stack, subscription, "presence").end();
    };
    return engine;
}

void KelvorManager::setBLFEngine(BLFEngine engine) { blfEngine = std::move(engine); }

// Null both when the account is no longer held and when its stack is gone. The pointer is borrowed
// from the stacks map, so use it at once and do not store it.
KelvorStack* KelvorManager::blfStack(const QString& accountId) const {
    const auto account = accounts.find(accountId);
    if (account == accounts.end()) return nullptr;
    const auto stack = stacks.find(account->second.stackKey);
    return stack == stacks.end() ? nullptr : stack->second.get();
}

// The order in the settings decides, not the order of the accounts map: with A and B configured
// and only B held, the answer is B. Once A is held too, the answer changes to A, which is what
// makes subscribeMissingBLF move lamps.
std::optional<QString> KelvorManager::firstHeldAccount() const {
    if (!settings) return std::nullopt;
    for (const auto& a : settings->accounts())
        if (accounts.contains(accountKey(a))) return accountKey(a);
    return std::nullopt;
}

// The stack is found through the account the subscription was made under, which need not be the
// first held one now. When that account or its stack is gone, there is nothing left to end it on
// and the call does nothing.
void KelvorManager::endBLFSubscription(const BLFSubscription& entry) {
    KelvorStack* stack = blfStack(entry.accountId);
    if (!stack || !blfEngine.end) return;
    try {
        blfEngine.end(*stack, entry.subscription);
    } catch (...) {
        // An old subscription that cannot be ended lapses on its own.
    }
}

void KelvorManager::subscribeBLF(const QList<BLFEntry>& entries) {
    if (!isInitialized()) {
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
        if (const auto old = blfSubscriptions.find(extension); old != blfSubscriptions.end()) {
            // Copied before the erase, which destroys the map's own record. Taking the old record
            // out first keeps one subscription per extension; if a later step for this entry
            // fails, the extension has no record and subscribeMissingBLF finds it again.
            const BLFSubscription previous = old->second;
            blfSubscriptions.erase(old);
            endBLFSubscription(previous);
        }
        tvplog::line(QStringLiteral("[BLF] Processing entry: ") + escapedForLog(extension));
        const auto accountId = firstHeldAccount();
        const auto held = accountId ? accounts.find(*accountId) : accounts.end();
        KelvorStack* stack = accountId ? blfStack(*accountId) : nullptr;
        // An account can be in the map without an engine account behind it, so its presence there
        // is not enough; the handle is read from that object below.
        if (!accountId || held == accounts.end() || !held->second.account || !stack) {
            tvplog::line(QStringLiteral(" [BLF] No registered account found for subscription"));
            continue;
        }
        QString user;
        for (const auto& a : settings->accounts())
            if (accountKey(a) == *accountId) user = a.username;
        tvplog::line(QStringLiteral("[BLF] Using account ") + user +
                     QStringLiteral(" (KELVOR account %1)").arg(held->second.account->handle()));
        const auto target = sipUserUri(extension, held->second.domain);
        if (!target) {
            tvplog::line(QStringLiteral("BLF subscription refused for ") + escapedForLog(extension) + QStringLiteral(": ") +
                         target.error());
            continue;
        }
        try {
            // Thrown inside the try so that an engine without this function is logged like a
            // refused subscription and the loop continues.
            if (!blfEngine.watch) throw std::runtime_error("no presence subscriptions in this engine");
            const std::uint64_t handle = blfEngine.watch(*stack, held->second.account->handle(), target->toStdString());
            // No presence is stored yet, so the lamp stays unknown even while the subscription is
            // active, until a presence is recorded for it.
            blfSubscriptions[extension] = BLFSubscription{handle, *accountId, std::nullopt};
            setBlfStatus(extension, BLFStatus::unknown);
            tvplog::line(QStringLiteral("BLF subscription for ") + escapedForLog(extension) +
                         QStringLiteral(" (subscription %1)").arg(handle));
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("BLF subscription failed for ") + escapedForLog(extension) + QStringLiteral(": ") +
                         QString::fromStdString(EngineCall::describe(error)));
        }
    }
}

// Missing means no record at all, or a record under another account than the first held one. With
// a lamp subscribed under B and A now first, it is subscribed again under A. With no account held,
// existing records are left alone. A record that is still in the map under the first account is
// not renewed, whatever its state.
void KelvorManager::subscribeMissingBLF() {
    if (blfPaused || !settings) return;
    const auto first = firstHeldAccount();
    QList<BLFEntry> missing;
    for (const auto& entry : settings->blfEntries()) {
        const auto it = blfSubscriptions.find(entry.extension_);
        if (it == blfSubscriptions.end() || (first && it->second.accountId != *first)) missing.append(entry);
    }
    if (missing.isEmpty()) return;
    tvplog::line(QStringLiteral("[SIP] Subscribing %1 missing BLF entries").arg(missing.size()));
    subscribeBLF(missing);
}

void KelvorManager::refreshBLFLamps(std::uint64_t subscription) { refreshBLFLampsOf(subscription); }

void KelvorManager::refreshBLFLampsOf(std::optional<std::uint64_t> only) {
    // Copied first: the callback may change the subscriptions.
    std::vector<std::pair<QString, BLFStatus>> changed;
    for (const auto& [extension, entry] : blfSubscriptions) {
        if (only && entry.subscription != *only) continue;
        std::optional<KelvorSubscriptionState> state;
        if (KelvorStack* stack = blfStack(entry.accountId); stack && blfEngine.state) {
            try {
                state = blfEngine.state(*stack, entry.subscription);
            } catch (...) {
                // A state that cannot be read counts as none, which gives the unknown lamp below
                // rather than offline.
                state.reset();
            }
        }
        BLFStatus lamp = BLFStatus::unknown;
        // The stored presence shows only while the subscription lives. For example, a stored busy
        // shows as busy when active, but as offline once the subscription is retrying or ended.
        if (state == KelvorSubscriptionState::requesting || state == KelvorSubscriptionState::pending ||
            state == KelvorSubscriptionState::active)
            lamp = entry.presence.value_or(BLFStatus::unknown);
        else if (state == KelvorSubscriptionState::retrying || state == KelvorSubscriptionState::ended)
            lamp = BLFStatus::offline;
        const auto shown = blfStatuses();
        // The contains test lets an extension without a shown lamp be published even when its
        // first lamp is unknown.
        if (shown.contains(extension) && shown.value(extension) == lamp) continue;
        changed.emplace_back(extension, lamp);
    }
    for (const auto& [extension, lamp] : changed) {
        tvplog::line(QStringLiteral("[BLF] ") + escapedForLog(extension) + QStringLiteral(" → ") +
                     QString::fromLatin1(lampName(lamp)));
        // Set before the callback runs, so the callback is told of a lamp already handed to the
        // published list.
        setBlfStatus(extension, lamp);
        if (onBLFStateChanged) onBLFStateChanged(extension, lamp);
    }
}

void KelvorManager::scheduleBLFResubscribe() {
    // One timer serves all lamps: if one ends at 0 s and another at 20 s, both are handled by the
    // run at 30 s.
    if (blfResubscribeTask) return;
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    blfResubscribeTask = environment.scheduler->after(blfResubscribeDelay, [this, alive] {
        // Must come before any member is touched, since the timer may fire after the manager is
        // gone.
        if (auto token = alive.lock(); !token || !token->load()) return;
        // Cleared before subscribing; otherwise the check at the top would block every later
        // schedule.
        blfResubscribeTask.reset();
        if (!isInitialized()) return;
        tvplog::line(QStringLiteral("[BLF] Subscribing ended lamps again"));
        subscribeMissingBLF();
    });
}

// Works the lamps out again from the subscriptions already held; it makes no new ones.
void KelvorManager::refreshBLF() {
    if (blfPaused) {
        tvplog::line(QStringLiteral(" [BLF] Refresh skipped - paused for sleep/network"));
        return;
    }
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [BLF] Refresh skipped - not initialized"));
        return;
    }
    tvplog::line(QStringLiteral("Refreshing BLF lamps..."));
    refreshBLFLampsOf(std::nullopt);
}

bool KelvorManager::isBLFPaused() const { return blfPaused || isPausedForNetwork; }

// Takes the whole message, headers included. None means no readable presence document, which
// differs from a document that yields the unknown lamp.
std::optional<BLFStatus> KelvorManager::notifiedPresenceLamp(const KelvorBytes& message) {
    // A presence document is small; anything far beyond one is not read.
    static constexpr std::size_t largestDocument = 64 * 1024;
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
    const auto blank = text.find("\r\n\r\n");
    if (blank == std::string_view::npos) return std::nullopt;
    // Skips the four bytes of the blank line: found at 200, the body starts at 204.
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
        // Tested before the filter below, which drops end elements. Without it, elements after the
        // activities would be taken for an activity.
        if (token == QXmlStreamReader::EndElement && xml.name() == u"activities") inActivities = false;
        if (token != QXmlStreamReader::StartElement) continue;
        const auto name = xml.name();
        if (name == u"presence") {
            presence = true;
        } else if (name == u"basic" && !basic) {
            // The first basic wins. Reading the text also consumes the end tag, and a nested
            // element raises a parser error that rejects the document at the end.
            const QString value = xml.readElementText().trimmed().toLower();
            basic = value == u"open" ? KelvorBasic::open : value == u"closed" ? KelvorBasic::closed : KelvorBasic::unknown;
        } else if (name == u"note" && !note) {
            note = xml.readElementText().toStdString();
        } else if (name == u"activities") {
            inActivities = true;
        } else if (inActivities && !activity) {
            // Only the first activity counts: busy followed by away gives busy. Names are compared
            // without their namespace prefix.
            if (name == u"busy") activity = KelvorActivity::busy;
            else if (name == u"on-the-phone") activity = KelvorActivity::onThePhone;
            else if (name == u"away") activity = KelvorActivity::away;
            else activity = KelvorActivity::other;
        }
    }
    // A document cut short is rejected whole, even if its note or status was already read.
    if (!presence || xml.hasError()) return std::nullopt;
    return presenceLamp(note, activity, basic);
}
