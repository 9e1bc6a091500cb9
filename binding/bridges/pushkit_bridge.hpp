#pragma once
// Shows an incoming call the moment a VoIP push announces it, then finds the engine call
// the push was about when its INVITE arrives. Each usable push becomes a system call shown
// through the call-interface bridge, an announcement to the engine that a call is on its
// way, and a pending call that waits for the INVITE; a push that cannot lead to a call is
// shown and ended at once. Linux has no push service, so nothing in the application
// creates one.
#include <any>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "binding/bridges/callkit_bridge.hpp"
#include "binding/events/event.hpp"

namespace Kelvor {
class Account;
}

struct VoipPush {
    std::string callerId;
    std::optional<std::string> callId;
    std::optional<std::string> displayName;
    bool namesCaller() const { return !callerId.empty(); }
    friend bool operator==(const VoipPush&, const VoipPush&) = default;
};

// What a push's clear payload says; a value that is missing, no string or empty is absent.
struct VoipPushFields {
    std::optional<std::string> callerId;     // "caller"
    std::optional<std::string> callId;       // "call-id"
    std::optional<std::string> displayName;  // "name"

    VoipPushFields() = default;
    explicit VoipPushFields(const std::map<std::string, std::any>& clear);
    // None unless a caller is named.
    std::optional<VoipPush> push() const;
    friend bool operator==(const VoipPushFields&, const VoipPushFields&) = default;
};

// What the bridge needs of an account: telling the engine a call is expected (its
// announcement, or the call when the engine already has it), and registering afresh.
class PushAnnouncing {
public:
    struct Announced {
        std::optional<std::uint64_t> announcement;
        std::optional<std::uint64_t> call;
    };
    virtual ~PushAnnouncing() = default;
    virtual Announced announce(const std::optional<std::string>& caller, const std::optional<std::string>& callId) = 0;
    virtual void refreshBinding() = 0;
};

// An account of the binding as the bridge needs it.
class AccountPushAnnouncing final : public PushAnnouncing {
public:
    explicit AccountPushAnnouncing(std::shared_ptr<Kelvor::Account> account) : account_(std::move(account)) {}
    Announced announce(const std::optional<std::string>& caller, const std::optional<std::string>& callId) override;
    // Registers afresh, so the binding the push came through is still there after it.
    void refreshBinding() override;

private:
    std::shared_ptr<Kelvor::Account> account_;
};

class PendingCall {
public:
    PendingCall(CallUuid uuid, std::string callerId, std::optional<std::string> displayName,
                std::optional<std::uint64_t> announcement, std::shared_ptr<CallKitBridge> callKit)
        : uuid_(std::move(uuid)),
          callerId_(std::move(callerId)),
          displayName_(std::move(displayName)),
          announcement_(announcement),
          callKit_(std::move(callKit)) {}
    const CallUuid& uuid() const { return uuid_; }
    const std::string& callerId() const { return callerId_; }
    const std::optional<std::string>& displayName() const { return displayName_; }
    std::optional<std::uint64_t> announcement() const { return announcement_; }
    std::optional<std::uint64_t> matchedCallHandle() const;
    void resolveLater(std::uint64_t callHandle);
    // Binds the shown system call to the engine call.
    void resolve(const std::shared_ptr<Kelvor::Call>& call);

private:
    const CallUuid uuid_;
    const std::string callerId_;
    const std::optional<std::string> displayName_;
    const std::optional<std::uint64_t> announcement_;
    std::shared_ptr<CallKitBridge> callKit_;
    mutable std::mutex state_;
    std::optional<std::uint64_t> resolvedHandle_;
};

struct PushOutcome {
    struct Shown {
        std::shared_ptr<PendingCall> pending;
    };
    struct NotShown {
        std::optional<VoipPush> push;
    };
    struct Unusable {};
    std::variant<Shown, NotShown, Unusable> what;
};

class PushKitBridge : public std::enable_shared_from_this<PushKitBridge> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // An incoming call that matched no push is remembered this long, so that a push that
    // comes after its own INVITE does not show the call a second time.
    static constexpr std::chrono::seconds handedOverFor{20};

    static std::shared_ptr<PushKitBridge> create(std::shared_ptr<CallKitBridge> callKit,
                                                 Clock clock = std::chrono::steady_clock::now);

    // Never fails: a push that cannot be shown as a call is `unusable`.
    void receive(const std::optional<VoipPushFields>& fields, bool mustReport, PushAnnouncing* account,
                 std::function<void(PushOutcome)> outcome);
    void handle(const VoipPush& push, PushAnnouncing& account,
                std::function<void(std::shared_ptr<PendingCall>, std::exception_ptr)> outcome);
    void reportUnusable(const std::optional<std::string>& callerId, std::function<void()> done);
    // Takes what an engine event says about announced and incoming calls; the pending call
    // an incoming call belongs to, for the host to `resolve`.
    std::shared_ptr<PendingCall> matchIncomingCall(const KelvorEvent& event);

private:
    PushKitBridge(std::shared_ptr<CallKitBridge> callKit, Clock clock)
        : callKit_(std::move(callKit)), clock_(std::move(clock)) {}
    std::shared_ptr<PendingCall> announce(const VoipPush& push, const CallUuid& uuid, PushAnnouncing& account);

    std::shared_ptr<CallKitBridge> callKit_;
    Clock clock_;
    std::recursive_mutex state_;  // also held across each announcement, so pushes go one by one
    std::deque<std::shared_ptr<PendingCall>> pending_;
    std::map<std::uint64_t, std::uint64_t> announcedCalls_;
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> handedToApplication_;
};
