#pragma once
// What the media engine reads of the user agent of its stack: its event queue, its
// accounts and calls with their states, and its diagnostic records. The user agent
// implements `UserAgentPort`; the engine holds no user agent of its own.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvor {

struct CallHandle {
    std::uint64_t value = 0;
    friend constexpr auto operator<=>(const CallHandle&, const CallHandle&) = default;
};

struct AccountId {
    std::uint64_t value = 0;
    friend constexpr auto operator<=>(const AccountId&, const AccountId&) = default;
};

enum class RegistrationFailure : std::uint8_t { Rejected, BadCredentials, Unreachable, Redirected, UnreachableContact };

enum class CallEndReason : std::uint8_t {
    LocalHangup,
    RemoteHangup,
    Refused,
    Cancelled,
    Unreachable,
    ForkLost,
    Abandoned,
    Expired,
};

enum class RegistrationState : std::uint8_t {
    Idle,
    Registering,
    Registered,
    Refreshing,
    Unverified,
    Retrying,
    Unregistered,
    Failed,
    Restored,
    NotRegistering,
};

enum class CallState : std::uint8_t {
    Calling,
    Incoming,
    Ringing,
    EarlyMedia,
    Confirmed,
    Consulting,
    Terminating,
    Terminated,
};

// One user-agent event with the fields the media engine reads; `kind` keeps the
// user agent's declaration order.
struct UaEvent {
    enum class Kind : std::uint8_t {
        Registering,
        Registered,
        Refreshing,
        RegistrationFailed,
        Unregistered,
        Unverified,
        CallAnnounced,
        AnnouncedCallMissing,
        IncomingCall,
        CertificateWanted,
        ChallengeDeclined,
        TokenRequired,
        CallerVerified,
        CallProgress,
        CallForked,
        CallConfirmed,
        SessionChanged,
        Reoffer,
        SessionChangeFailed,
        TransferRequested,
        TransferProgress,
        TransferDone,
        ReferralRequested,
        ReferralLapsed,
        Subscribing,
        Subscribed,
        SubscriptionForked,
        Notified,
        SubscriptionEnded,
        MessageReceived,
        MessageSent,
        ServerProbed,
        MessagesWaitingUnasked,
        MessagesWaiting,
        ConferenceChanged,
        PresenceChanged,
        Publication,
        CallReplaced,
        CallEnded,
        DtmfSent,
        DtmfReceived,
        TrickleIce,
        Lifecycle,
        LookupWanted,
        Located,
        LocateFailed,
        CallAddressWanted,
        RecoveryGaveUp,
        TransportWanted,
        ResolveNeeded,
        FlowFailed,
        Overloaded,
        Unclaimed,
    };
    Kind kind = Kind::Lifecycle;
    std::optional<AccountId> account;
    std::optional<CallHandle> call;
    std::optional<RegistrationFailure> failure;  // RegistrationFailed
    std::optional<CallEndReason> reason;         // CallEnded
    char32_t key = 0;                            // DtmfReceived
    std::optional<std::uint32_t> duration_ms;    // DtmfReceived

    bool operator==(const UaEvent&) const = default;
};

// A diagnostic record: its key (none for the stack-wide one), the decisions its ring
// still holds as the log prints them, oldest first, and how many the ring dropped.
struct DiagnosticRecord {
    std::optional<std::vector<std::uint8_t>> key;
    std::vector<std::string> decisions;
    std::uint64_t dropped = 0;
};

class UserAgentPort {
public:
    virtual ~UserAgentPort() = default;
    // Removes and gives the oldest event.
    virtual std::optional<UaEvent> take_event() = 0;
    virtual std::vector<AccountId> accounts() const = 0;
    virtual std::vector<CallHandle> calls() const = 0;
    virtual std::optional<std::string> address_of_record(AccountId account) const = 0;
    virtual std::optional<RegistrationState> registration_state(AccountId account) const = 0;
    virtual std::optional<CallState> call_state(CallHandle call) const = 0;
    // The stack-wide record first, then the per-call ones, in the user agent's order.
    virtual std::vector<DiagnosticRecord> diagnostics() const = 0;
};

}  // namespace kelvor
