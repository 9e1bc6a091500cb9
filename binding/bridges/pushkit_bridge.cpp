/*
 * Turns a push into a system call and later pairs that call with the engine's incoming call. A
 * push runs through `receive`, `handle` and `announce`, which queues a pending call; engine events
 * run through `matchIncomingCall`, which takes it off the queue again. Both paths share the queue
 * and the record of unmatched calls under one lock, because push and INVITE may come in either
 * order. A matched call is bound only once the host calls `resolve` on it.
 */
#include "binding/bridges/pushkit_bridge.hpp"

#include "binding/calls/account.hpp"

namespace {

// The pointer form of `any_cast` gives null on another type instead of throwing. The type must be
// exactly `std::string`: a value stored as `const char*` counts as absent.
std::optional<std::string> nonEmptyString(const std::map<std::string, std::any>& clear, const char* key) {
    const auto it = clear.find(key);
    if (it == clear.end()) return std::nullopt;
    const auto* text = std::any_cast<std::string>(&it->second);
    if (text == nullptr || text->empty()) return std::nullopt;
    return *text;
}

const std::string unknownCaller = "Unknown";

}  // namespace

VoipPushFields::VoipPushFields(const std::map<std::string, std::any>& clear)
    : callerId(nonEmptyString(clear, "caller")),
      callId(nonEmptyString(clear, "call-id")),
      displayName(nonEmptyString(clear, "name")) {}

// The fields are public and can be set without the parsing constructor, so an empty caller is
// checked for here too.
std::optional<VoipPush> VoipPushFields::push() const {
    if (!callerId || callerId->empty()) return std::nullopt;
    return VoipPush{*callerId, callId, displayName};
}

PushAnnouncing::Announced AccountPushAnnouncing::announce(const std::optional<std::string>& caller,
                                                         const std::optional<std::string>& callId) {
    const auto a = account_->announce(caller, callId);
    return Announced{a.announcement, a.call};
}

void AccountPushAnnouncing::refreshBinding() { account_->registerBinding(); }

std::optional<std::uint64_t> PendingCall::matchedCallHandle() const {
    std::lock_guard lock(state_);
    return resolvedHandle_;
}

// Records the handle only; the system call stays unbound until `resolve`.
void PendingCall::resolveLater(std::uint64_t callHandle) {
    std::lock_guard lock(state_);
    resolvedHandle_ = callHandle;
}

void PendingCall::resolve(const std::shared_ptr<Kelvor::Call>& call) { callKit_->bind(uuid_, call); }

// The constructor is private, out of reach of `make_shared`. The bridge must be owned by a shared
// pointer, as `handle` takes a weak one from it.
std::shared_ptr<PushKitBridge> PushKitBridge::create(std::shared_ptr<CallKitBridge> callKit, Clock clock) {
    return std::shared_ptr<PushKitBridge>(new PushKitBridge(std::move(callKit), std::move(clock)));
}

void PushKitBridge::receive(const std::optional<VoipPushFields>& fields, bool mustReport, PushAnnouncing* account,
                            std::function<void(PushOutcome)> outcome) {
    // With no duty to show a call, the push only renews the registration. A failure there is
    // dropped, since the outcome doesn't depend on it.
    if (!mustReport) {
        if (account) {
            try {
                account->refreshBinding();
            } catch (const std::exception&) {
            }
        }
        outcome(PushOutcome{PushOutcome::NotShown{fields ? fields->push() : std::nullopt}});
        return;
    }
    // A call has to be shown even when there is nothing to announce or no account to announce it
    // to, so one is shown and taken down.
    if (!fields || !account) {
        reportUnusable(fields ? fields->callerId : std::nullopt,
                       [outcome] { outcome(PushOutcome{PushOutcome::Unusable{}}); });
        return;
    }
    // A missing caller becomes an empty id, not "Unknown": the display text is chosen in `handle`,
    // and the empty id later lets the INVITE supply the caller.
    const VoipPush push{fields->callerId.value_or(""), fields->callId, fields->displayName};
    handle(push, *account, [outcome](std::shared_ptr<PendingCall> pending, std::exception_ptr error) {
        if (error || !pending) {
            outcome(PushOutcome{PushOutcome::Unusable{}});
        } else {
            outcome(PushOutcome{PushOutcome::Shown{std::move(pending)}});
        }
    });
}

// The account is captured by reference, so it must live until the provider has answered. The
// engine hears of the call only after the system accepted it; a refusal ends here with nothing
// queued.
void PushKitBridge::handle(const VoipPush& push, PushAnnouncing& account,
                           std::function<void(std::shared_ptr<PendingCall>, std::exception_ptr)> outcome) {
    const std::string shown = push.callerId.empty() ? unknownCaller : push.callerId;
    std::weak_ptr<PushKitBridge> weak = weak_from_this();
    callKit_->reportIncomingCall(shown, push.displayName,
                                 [weak, push, &account, outcome](std::optional<CallUuid> uuid, std::exception_ptr error) {
                                     if (error || !uuid) {
                                         outcome(nullptr, error);
                                         return;
                                     }
                                     auto bridge = weak.lock();
                                     if (!bridge) return;
                                     try {
                                         outcome(bridge->announce(push, *uuid, account), nullptr);
                                     } catch (...) {
                                         outcome(nullptr, std::current_exception());
                                     }
                                 });
}

std::shared_ptr<PendingCall> PushKitBridge::announce(const VoipPush& push, const CallUuid& uuid,
                                                     PushAnnouncing& account) {
    std::shared_ptr<PendingCall> pending;
    bool already = false;
    {
        // Held until the pending call is queued, so an incoming call handled on another thread
        // can't search the queue in between. The mutex is recursive, so an event delivered on this
        // same thread during the announcement can still enter `matchIncomingCall`.
        std::lock_guard lock(state_);
        PushAnnouncing::Announced announced;
        try {
            announced = account.announce(push.namesCaller() ? std::optional(push.callerId) : std::nullopt, push.callId);
        } catch (...) {
            // The system call is already on show and would stay there without an engine call; the
            // rethrown error reaches the outcome through `handle`.
            callKit_->takeDown(uuid, CallKitEndReason::failed);
            throw;
        }
        pending = std::make_shared<PendingCall>(uuid, push.callerId, push.displayName, announced.announcement, callKit_);
        if (announced.call) {
            // The engine already has the call: it may be shown already, as the INVITE's own.
            pending->resolveLater(*announced.call);
            // Tells whether the INVITE overtook the push. If call 7 matched nothing and was handed
            // to the application, and a push then resolves to call 7, the erase returns 1 and the
            // push's own system call is a duplicate. Erasing also uses the record up.
            const bool handedOver = handedToApplication_.erase(*announced.call) > 0;
            already = handedOver || callKit_->uuid(*announced.call).has_value();
        }
        // A duplicate isn't queued, as its incoming call event has already been dealt with.
        if (!already) pending_.push_back(pending);
    }
    try {
        account.refreshBinding();
    } catch (const std::exception&) {
    }
    // Ends only the duplicate shown for this push. The pending call is still returned, carrying
    // the engine's handle, so `receive` reports it as `Shown`.
    if (already) callKit_->takeDown(uuid, CallKitEndReason::failed);
    return pending;
}

// `done` runs whether or not the system accepted the call; only an accepted one needs taking down.
void PushKitBridge::reportUnusable(const std::optional<std::string>& callerId, std::function<void()> done) {
    auto callKit = callKit_;
    callKit_->reportIncomingCall(callerId.value_or(unknownCaller), std::nullopt,
                                 [callKit, done](std::optional<CallUuid> uuid, std::exception_ptr error) {
                                     if (!error && uuid) callKit->takeDown(*uuid, CallKitEndReason::failed);
                                     done();
                                 });
}

// Only an incoming call event can return a pending call. The other two kinds update the state: one
// notes which announcement a call belongs to, the other drops a pending call whose INVITE didn't
// come.
std::shared_ptr<PendingCall> PushKitBridge::matchIncomingCall(const KelvorEvent& event) {
    if (event.kind == KelvorEventKind::callAnnounced) {
        if (!event.announceData) return nullptr;
        std::lock_guard lock(state_);
        // Kept until the incoming call event for the same handle, which looks the announcement up
        // and removes it.
        announcedCalls_[event.call] = event.announceData->announcement;
        return nullptr;
    }
    if (event.kind == KelvorEventKind::announcedCallMissing) {
        if (!event.announceData) return nullptr;
        std::shared_ptr<PendingCall> missing;
        {
            std::lock_guard lock(state_);
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if ((*it)->announcement() == event.announceData->announcement) {
                    missing = *it;
                    // The erase invalidates the iterator, so the loop must stop here; `missing`
                    // keeps the pending call alive for the takedown after the lock is released.
                    pending_.erase(it);
                    break;
                }
            }
        }
        if (missing) callKit_->takeDown(missing->uuid(), CallKitEndReason::unanswered);
        return nullptr;
    }
    if (event.kind != KelvorEventKind::incomingCall) return nullptr;
    std::shared_ptr<PendingCall> match;
    {
        std::lock_guard lock(state_);
        std::optional<std::uint64_t> announcement;
        if (auto it = announcedCalls_.find(event.call); it != announcedCalls_.end()) {
            announcement = it->second;
            announcedCalls_.erase(it);
        }
        // Takes the oldest pending call that fits, so a later push with an equal match stays
        // queued.
        const auto take = [&](const std::function<bool(const PendingCall&)>& fits) {
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (fits(**it)) {
                    match = *it;
                    pending_.erase(it);
                    return;
                }
            }
        };
        // A handle the engine gave at announcement time is the surest match, so it is tried before
        // the announcement number.
        take([&](const PendingCall& p) { return p.matchedCallHandle() == event.call; });
        // The check that `announcement` is set matters: two empty optionals compare equal, so
        // without it a call with no announcement would take a pending call that has none either.
        if (!match && announcement) take([&](const PendingCall& p) { return p.announcement() == announcement; });
        if (!match) {
            const auto now = clock_();
            // Old records are cleared whenever a new one is added, which keeps the map small. One
            // made at 100 s is kept at 119 s and dropped at 120 s.
            std::erase_if(handedToApplication_, [&](const auto& entry) { return entry.second + handedOverFor <= now; });
            handedToApplication_[event.call] = now;
            return nullptr;
        }
    }
    match->resolveLater(event.call);
    std::optional<std::string> name = match->displayName();
    // The push's name takes precedence; the INVITE's only fills a gap.
    if (!name && event.callData) name = event.callData->callerName();
    auto& provider = callKit_->provider();
    // Corrects what the system shows. A push without a caller was shown as "Unknown" and now gets
    // the INVITE's URI, with a name if there is one; a push with a caller but no name gets just
    // the name. If it had both, nothing is reported.
    if (match->callerId().empty() && event.callData && event.callData->fromUri) {
        provider.reportCaller(match->uuid(), *event.callData->fromUri, name);
    } else if (!match->displayName() && name) {
        provider.reportCallerName(match->uuid(), *name);
    }
    return match;
}
