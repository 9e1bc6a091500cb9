#pragma once
// What the media engine reads of the user agent of its stack: its event queue, its
// accounts and calls with their states, and its diagnostic records. The user agent
// implements `UserAgentPort`; the engine holds no user agent of its own.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-media/error/media_error.hpp"

namespace kelvor::ua::quality_report {
struct CallQuality;
}

namespace kelvor {

// Text in wiping storage (the type the message builder writes secret bodies in):
// every description this end writes may carry SDES keys.
using WipingText = std::basic_string<char, std::char_traits<char>, crypto::WipingAllocator<char>>;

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
        AnswerFailed,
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
    std::optional<AccountId> account{};
    std::optional<CallHandle> call{};
    std::optional<RegistrationFailure> failure{};  // RegistrationFailed
    std::optional<CallEndReason> reason{};         // CallEnded
    char32_t key = 0;                            // DtmfReceived
    std::optional<std::uint32_t> duration_ms{};    // DtmfReceived
    // The session description the event's message carries (a multipart body's SDP
    // part), as bytes: the INVITE of IncomingCall, the response of CallProgress and
    // CallConfirmed, the request of Reoffer; TrickleIce's fragment. None when the
    // message has no SDP. Descriptions may carry SDES keys: wiping storage.
    std::optional<WipingText> body{};
    // CallConfirmed: the event carries the final response (false for an ACK).
    bool final_response = false;
    std::optional<CallHandle> sibling{};            // CallForked: the new branch
    std::optional<WipingText> local_body{};         // SessionChanged
    std::optional<WipingText> remote_body{};        // SessionChanged
    bool held_here = false;                       // SessionChanged
    bool will_retry = false;                      // SessionChangeFailed
    // For the log lines: a registration's lifetime and refresh (Registered), the SIP
    // status behind a failure or an end, and the retry a failed registration plans.
    std::optional<std::uint32_t> expires_s{};
    std::optional<std::uint32_t> refresh_in_s{};
    std::optional<std::uint16_t> status{};
    std::optional<std::uint32_t> retry_in_s{};
    // CallerVerified: the outcome's case name, the attestation letter, the failure's
    // text, and the status the call was refused with.
    std::optional<std::string> verification{};
    std::optional<char> attestation{};
    std::optional<std::string> verification_failure{};
    std::optional<std::uint16_t> refused_status{};

    bool operator==(const UaEvent&) const = default;
};

// Why the user agent refused an operation, in its own words.
struct UaRefusal {
    std::string text;
    // The user agent's refusal itself, when a real agent gave one.
    error::SignallingCause cause{};
    bool operator==(const UaRefusal&) const = default;
};

// Where a call's INVITE goes first: an address and the number of the stack transport
// it leaves on.
struct CallDestination {
    std::uint32_t transport = 0;
    SocketAddr address;
};

// A call to place, as the engine hands it to the user agent: the target and extra
// header fields the application gave, and the offer the engine wrote (in wiping
// storage: it may carry SDES keys).
struct CallRequest {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    WipingText offer;
    // The offer trickles ICE in full: `trickle-ice` goes in Require and Recv-Info.
    bool trickle = false;
    // Where the INVITE goes first in place of the account's route.
    std::optional<CallDestination> destination = std::nullopt;
    // Every branch of a forked INVITE that answers is kept as a call of its own.
    bool keep_all_forks = false;
};

// Who a call is with, as the INVITE that made it says: the From address and display
// name and the To address, as UTF-8 text, and whether the far end placed it.
struct CallParties {
    std::string from;
    std::optional<std::string> from_name;
    std::string to;
    bool incoming = false;
};

// The Reason header a call is ended with (RFC 3326).
struct EndReason {
    std::string protocol = "SIP";
    std::uint16_t cause = 0;
    std::string text;
    bool operator==(const EndReason&) const = default;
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
    // The live calls, into `out` (emptied first): storage the caller keeps, so a caller
    // that reads them again and again allocates only when there are more than before.
    virtual void calls(std::vector<CallHandle>& out) const = 0;
    std::vector<CallHandle> calls() const {
        std::vector<CallHandle> out;
        calls(out);
        return out;
    }
    virtual std::optional<std::string> address_of_record(AccountId account) const = 0;
    virtual std::optional<RegistrationState> registration_state(AccountId account) const = 0;
    virtual std::optional<CallState> call_state(CallHandle call) const = 0;
    // The stack-wide record first, then the per-call ones, in the user agent's order.
    virtual std::vector<DiagnosticRecord> diagnostics() const = 0;

    // ---- Calls the media engine drives ----
    // A user agent that does not carry calls refuses them all; the defaults say so.
    virtual std::expected<CallHandle, UaRefusal> place(AccountId, const CallRequest&, Instant now);
    // Places the new call of a transfer `call`'s far end asked for (REFER).
    virtual std::expected<CallHandle, UaRefusal> accept_transfer(CallHandle call, const CallRequest&,
                                                                 Instant now);
    // The descriptions this end writes may carry SDES keys: they travel in wiping storage.
    // A 183 carrying the description.
    virtual std::expected<void, UaRefusal> ring(CallHandle, const WipingText& sdp, Instant now);
    // The 2xx, with the description or none.
    virtual std::expected<void, UaRefusal> answer(CallHandle, const std::optional<WipingText>& sdp,
                                                  Instant now);
    // Rejects an incoming call that is not yet answered.
    virtual void reject(CallHandle, std::uint16_t status, Instant now);
    virtual void hangup_for(CallHandle, const EndReason&, Instant now);
    virtual std::expected<void, UaRefusal> accept_reoffer(CallHandle, const WipingText& sdp, Instant now);
    virtual void reject_reoffer(CallHandle, std::uint16_t status, Instant now);
    // Re-offers the call's session (re-INVITE or UPDATE) with this description.
    virtual std::expected<void, UaRefusal> change_formats(CallHandle, const WipingText& sdp, Instant now);
    // None when the call is not known (or its first hop cannot be told).
    virtual std::optional<bool> placing_securely(AccountId, const CallRequest&) const;
    virtual std::optional<bool> call_signalling_secure(CallHandle) const;
    // The incoming INVITE lists 100rel in Supported or Require.
    virtual bool reliably(CallHandle) const;
    virtual std::optional<AccountId> call_account(CallHandle) const;
    // The user agent's session of the call already holds a local description.
    virtual bool has_local_description(CallHandle) const;
    // None when the user agent knows no identity for the call.
    virtual std::optional<CallParties> call_parties(CallHandle) const;
    // Whether the call's signalling runs over loopback: only then may its media go
    // to a loopback address. None when the user agent cannot tell.
    virtual std::optional<bool> signalling_on_loopback(CallHandle) const;
    // A SIPREC recording session: the offer and the metadata document in one body,
    // sent to `destination` (host:port, with its transport) when one is given.
    virtual std::expected<CallHandle, UaRefusal> place_recording(AccountId, const CallRequest&,
                                                                 const std::string& metadata,
                                                                 const std::optional<std::string>& destination,
                                                                 const std::optional<std::string>& transport,
                                                                 Instant now);
    // Ends the call as its state calls for (CANCEL, refusal or BYE), without a Reason.
    virtual void hangup(CallHandle, Instant now);
    // Re-offers a recording session with a new metadata document.
    virtual std::expected<void, UaRefusal> update_recording_metadata(CallHandle, const std::string& metadata,
                                                                     Instant now);
    // This end's current trickle ICE fragment (`application/trickle-ice-sdpfrag`) for
    // the far end, sent by INFO once the dialog can carry one; not waited for.
    virtual std::expected<void, UaRefusal> trickle_ice(CallHandle, const std::string& fragment, Instant now);
    // The end-of-call voice-quality report to the call's account's collector (also for
    // a call already ended): true when it went, false when there is nowhere to send it.
    virtual std::expected<bool, UaRefusal> send_quality_report(CallHandle, const ua::quality_report::CallQuality&,
                                                               Instant now);
};

}  // namespace kelvor
