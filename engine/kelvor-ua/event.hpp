#pragma once
// The events the user agent queues for its owner, in their declaration order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kelvor-base/alternative.hpp"
#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/endpoint/event.hpp"
#include "kelvor-core/locate/locate.hpp"
#include "kelvor-core/msg/uri.hpp"
#include "kelvor-ua/call_state.hpp"
#include "kelvor-ua/error.hpp"
#include "kelvor-ua/handles.hpp"
#include "kelvor-ua/hints.hpp"
#include "kelvor-ua/identity.hpp"
#include "kelvor-ua/reason_value.hpp"

namespace kelvor::ua {

// What a registrar's 2xx told the account.
struct RegistrarInfo {
    std::vector<std::string> service_route;
    std::optional<Uri> public_gruu;
    std::optional<Uri> temporary_gruu;
    std::vector<Uri> associated;
};

// A push announcement waiting for its INVITE.
struct Announcement {
    AnnouncementId id;
    AccountId account;
    Uri caller;  // the anonymous SIP URI when the application named nobody
    bool named = false;
    std::optional<std::string> call_id;
    Instant at;
};

enum class VerificationOutcome : std::uint8_t { Valid, Invalid, Absent };
enum class Attestation : std::uint8_t { A, B, C };
enum class VerificationFailure : std::uint8_t {
    NoIdentity, UnsupportedPpt, Malformed, UnsupportedAlgorithm, Stale, CertificateUnavailable,
    CertificateUnreadable, Untrusted, Expired, InvalidChain, BadSignature, NumberNotCovered, OrigMismatch,
    DestMismatch,
};
// "no Identity header field", "a stale PASSporT", ...
std::string_view words(VerificationFailure failure);

// This stack's verdict on a caller's Identity fields.
struct CallerVerification {
    struct Response {
        std::uint16_t code = 0;
        std::string reason;
        friend bool operator==(const Response&, const Response&) = default;
    };
    VerificationOutcome outcome = VerificationOutcome::Absent;
    std::optional<VerificationFailure> failure;  // none when Valid
    std::optional<std::string> detail;
    std::optional<Attestation> attestation;       // Valid only
    std::optional<std::string> orig;              // the signed calling number, Valid only
    std::optional<std::string> origid;            // lower-case UUID, Valid and signed only
    std::optional<std::string> certificate_url;   // of a PASSporT that was verified
    std::optional<Response> response;             // how a refusing account answers the call
    bool refused = false;
    friend bool operator==(const CallerVerification&, const CallerVerification&) = default;
};

// Who an incoming call is from, as read from its INVITE.
struct CallIdentity {
    std::string from_uri;
    std::string from_display;
    std::string to_uri;
    std::string call_id;
    identity::CallerIdentity caller;
    answering::Answering answering;
    // The caller verification's verdict, once the call was judged.
    std::shared_ptr<const CallerVerification> verification;
};


enum class Hold : std::uint8_t { None, Local, Remote, Both };
enum class CallEndReason : std::uint8_t {
    LocalHangup, RemoteHangup, Refused, Cancelled, Unreachable, ForkLost, Abandoned, Expired,
};


struct ProbeOutcome {
    enum class Kind : std::uint8_t { Answered, TimedOut, TransportFailed };
    Kind kind = Kind::TimedOut;
    StatusCode status{};   // Answered
    Duration round_trip;   // Answered
};

// Requesting: a SUBSCRIBE is out and no NOTIFY confirmed it; Retrying: waiting to start over.
enum class SubscriptionState : std::uint8_t { Requesting, Pending, Active, Retrying };
enum class SubscriptionEnd : std::uint8_t {
    Deactivated, Probation, Rejected, Timeout, GaveUp, NoResource, Invariant, Unstated,
    Unsubscribed, BadEvent, Refused, Redirected, Unreachable, NoNotify, Expired,
};
// The outcome of a conference document and a read presence document
// (kelvor-ua/documents/conference.hpp and presence.hpp).
enum class ConferenceUpdate : std::uint8_t;
struct Presence;
struct DialogInfo;
enum class PublishFailure : std::uint8_t { BadEvent, IntervalTooBrief, NoEntityTag, Refused, Unreachable };
// What became of a publication's last request. Published carries the entity tag, the
// granted expiry and the refresh interval; Failed its reason and status.
struct PublishEvent {
    enum class Kind : std::uint8_t { Published, Removed, Expired, Challenged, Failed };
    Kind kind = Kind::Published;
    std::string etag{};
    Duration expires{};
    Duration refresh_in{};
    PublishFailure reason = PublishFailure::Refused;
    std::optional<StatusCode> status{};
    friend bool operator==(const PublishEvent&, const PublishEvent&) = default;
};
enum class LifecycleState : std::uint8_t { Running, Suspending, Recovering, InterfaceLost, ResolutionLost, GaveUp };
enum class Rung : std::uint8_t { Distrust, Reregister, WantTransport, WantAddress, GiveUp };
enum class RecoveryFailure : std::uint8_t { Unreachable, NoTransport, Unresolved };

namespace event {
// The registration events carry the account's state as it stood when they were raised: the
// owner reads them later, when a mapping learned or a refresh sent may have moved it on.
struct Registering { AccountId account; RegistrationState state = RegistrationState::Registering; };
struct Registered {
    AccountId account;
    Duration expires;
    Duration refresh_in;
    OwnedMessage response;
    RegistrarInfo info;
    RegistrationState state = RegistrationState::Registered;
};
struct Refreshing { AccountId account; RegistrationState state = RegistrationState::Refreshing; };
struct RegistrationFailed {
    AccountId account;
    RegistrationFailure reason = RegistrationFailure::Rejected;
    std::optional<StatusCode> status;
    std::optional<Duration> retry_in;
    std::optional<OwnedMessage> response;
    RegistrationState state = RegistrationState::Failed;
};
struct Unregistered { AccountId account; RegistrationState state = RegistrationState::Unregistered; };
struct Unverified { AccountId account; RegistrationState state = RegistrationState::Unverified; };
struct CallAnnounced { CallHandle call; Announcement announcement; };
struct AnnouncedCallMissing { Announcement announcement; Duration waited; };
struct IncomingCall {
    CallHandle call;
    std::optional<AccountId> account;
    OwnedMessage request;
    std::shared_ptr<const CallIdentity> identity;
    std::optional<CallState> state = std::nullopt;
};
struct CertificateWanted { CallHandle call; std::string url; };
struct ChallengeDeclined {
    AccountId account;
    SocketAddr from;
    std::vector<std::string> realms;
    ChallengeRefusal why = ChallengeRefusal::NotTheAccountsServer;
};
struct TokenRequired { AccountId account; SocketAddr from; BearerChallenge challenge; };
struct CallerVerified {
    CallHandle call;
    std::optional<AccountId> account;
    std::shared_ptr<const CallerVerification> verification;
    OwnedMessage request;
};
struct CallProgress { CallHandle call; CallState state; StatusCode status; OwnedMessage response; bool answer_wanted = false; };
// A call event whose `state` is an optional CallState has it filled by the user agent as it
// raises the event, with the call's state then: the owner reads the event later, when the
// call may have moved on or be gone.
struct CallForked { CallHandle call; CallHandle sibling; std::optional<CallState> state = std::nullopt; };
// `state` is the call's when the answer was taken: a call hung up while it rang, whose
// answer came anyway, is ended at once, before anyone reads the event.
struct CallConfirmed {
    CallHandle call;
    std::optional<OwnedMessage> response;
    bool answer_wanted = false;
    CallState state = CallState::Confirmed;
};
struct SessionChanged {
    CallHandle call;
    Hold hold = Hold::None;
    // The descriptions in force; they may carry SDES keys, so they live in wiping storage.
    std::optional<std::shared_ptr<const WipingText>> local;
    std::optional<std::shared_ptr<const WipingText>> remote;
    std::optional<CallState> state = std::nullopt;
};
struct Reoffer { CallHandle call; OwnedMessage request; std::optional<CallState> state = std::nullopt; };
struct SessionChangeFailed {
    CallHandle call;
    std::optional<StatusCode> status;
    std::optional<Duration> retry_in;
    std::optional<OwnedMessage> response;
    std::optional<CallState> state = std::nullopt;
};
struct TransferRequested { CallHandle call; Uri target; bool attended = false; OwnedMessage request; };
struct TransferProgress { CallHandle call; StatusCode status; };
struct TransferDone { CallHandle call; StatusCode status; };
struct ReferralRequested {
    CallHandle referral;
    AccountId account;
    Uri target;
    bool attended = false;
    std::optional<std::string> referred_by;
    OwnedMessage request;
};
struct ReferralLapsed { CallHandle referral; StatusCode status; };
struct Subscribing { SubscriptionHandle subscription; AccountId account; };
struct Subscribed { SubscriptionHandle subscription; SubscriptionState state; Duration expires; Duration refresh_in; };
struct SubscriptionForked { SubscriptionHandle subscription; SubscriptionHandle sibling; };
// `info`: the dialog-info document the NOTIFY carried, once applied to the busy-lamp table.
struct Notified { SubscriptionHandle subscription; OwnedMessage request; std::shared_ptr<const DialogInfo> info; };
struct SubscriptionEnded {
    SubscriptionHandle subscription;
    SubscriptionEnd reason = SubscriptionEnd::Unstated;
    std::optional<StatusCode> status;
    std::optional<Duration> retry_in;
    std::optional<OwnedMessage> response;
};
struct MessageReceived { std::optional<AccountId> account; std::optional<CallHandle> call; OwnedMessage request; };
struct MessageSent { MessageHandle message; StatusCode status; std::optional<OwnedMessage> response; };
struct ServerProbed { ProbeHandle probe; AccountId account; ProbeOutcome outcome; };
struct MessagesWaitingUnasked {
    AccountId account;
    bool waiting = false;
    std::optional<std::string> message_account;
    std::uint32_t new_ = 0, old = 0, urgent_new = 0, urgent_old = 0;
};
struct MessagesWaiting {
    SubscriptionHandle subscription;
    bool waiting = false;
    std::optional<std::string> account;
    std::uint32_t new_ = 0, old = 0, urgent_new = 0, urgent_old = 0;
};
struct ConferenceChanged { SubscriptionHandle subscription; ConferenceUpdate update; };
struct PresenceChanged { SubscriptionHandle subscription; std::shared_ptr<const Presence> presence; };
struct Publication { PublicationHandle publication; AccountId account; PublishEvent event; };
struct CallReplaced { CallHandle call; CallHandle replaced; std::optional<CallState> state = std::nullopt; };
struct CallEnded {
    CallHandle call;
    CallEndReason reason = CallEndReason::LocalHangup;
    std::optional<StatusCode> status;
    std::optional<OwnedMessage> response;
    std::optional<OwnedMessage> request;
    std::vector<Reason> causes;
};
// An answer that waited for a PRACK could not be sent once the PRACK came; none: a later
// reliable provisional replaced the one it waited for.
struct AnswerFailed { CallHandle call; std::optional<UaError> error; };
struct DtmfSent { CallHandle call; char digit = 0; StatusCode status; std::optional<CallState> state = std::nullopt; };
struct DtmfReceived { CallHandle call; char digit = 0; std::optional<std::uint32_t> held_ms; };
struct TrickleIce { CallHandle call; std::shared_ptr<const std::string> body; };
struct Lifecycle { LifecycleState state; std::optional<Rung> rung; std::optional<Duration> next_in; };
struct LookupWanted { AccountId account; Query query; };
struct Located { AccountId account; std::vector<SocketAddr> targets; };
struct LocateFailed { AccountId account; LocateError reason; Duration retry_in; };
struct CallAddressWanted { CallHandle call; std::optional<CallState> state = std::nullopt; };
struct RecoveryGaveUp { Rung rung; RecoveryFailure reason; std::size_t unverified = 0; };
struct TransportWanted { TransportProtocol protocol; SocketAddr destination; std::size_t request_bytes = 0; std::uint32_t limit_bytes = 0; };
struct ResolveNeeded { DialogId dialog; Host host; std::optional<std::uint16_t> port; std::optional<TransportProtocol> protocol; };
struct FlowFailed { TransportId transport; };
struct Overloaded { std::uint64_t refused = 0; };
struct Unclaimed { Event event; };
}  // namespace event

struct UaEvent {
    using Variant = std::variant<
        event::Registering, event::Registered, event::Refreshing, event::RegistrationFailed, event::Unregistered,
        event::Unverified, event::CallAnnounced, event::AnnouncedCallMissing, event::IncomingCall,
        event::CertificateWanted, event::ChallengeDeclined, event::TokenRequired, event::CallerVerified,
        event::CallProgress, event::CallForked, event::CallConfirmed, event::SessionChanged, event::Reoffer,
        event::SessionChangeFailed, event::TransferRequested, event::TransferProgress, event::TransferDone,
        event::ReferralRequested, event::ReferralLapsed, event::Subscribing, event::Subscribed,
        event::SubscriptionForked, event::Notified, event::SubscriptionEnded, event::MessageReceived,
        event::MessageSent, event::ServerProbed, event::MessagesWaitingUnasked, event::MessagesWaiting,
        event::ConferenceChanged, event::PresenceChanged, event::Publication, event::CallReplaced, event::CallEnded,
        event::DtmfSent, event::AnswerFailed, event::DtmfReceived, event::TrickleIce, event::Lifecycle, event::LookupWanted,
        event::Located, event::LocateFailed, event::CallAddressWanted, event::RecoveryGaveUp,
        event::TransportWanted, event::ResolveNeeded, event::FlowFailed, event::Overloaded, event::Unclaimed>;
    Variant value;

    template <class T>
        requires is_alternative_v<std::remove_cvref_t<T>, Variant>
    UaEvent(T&& v) : value(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {}  // NOLINT: any variant stands as an event

    // Out of line: copying, moving or destroying this many alternatives inline costs every
    // file that handles one a large share of its compile time.
    UaEvent(const UaEvent&);
    UaEvent(UaEvent&&) noexcept;
    UaEvent& operator=(const UaEvent&);
    UaEvent& operator=(UaEvent&&) noexcept;
    ~UaEvent();

    std::size_t index() const noexcept { return value.index(); }
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&value); }
    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(value); }
};

static_assert(std::variant_size_v<UaEvent::Variant> == 54);

// The variant's name, as the debug form shows it.
std::string_view debug_name(const UaEvent& e) noexcept;

}  // namespace kelvor::ua
